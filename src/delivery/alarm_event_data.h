#pragma once
// CAlarmEventData: one alarm as it travels from the alarm endpoint through the
// event publisher to the event sender, for one camera device key.
//
// Type name "AlarmEvent"; values "DeviceKey", "AlarmDeviceAddress",
// "AlarmChannel", "Alarm" ("1"/"0"), "EventTime", in that order. A plain value:
// copy it freely; guard a shared instance with the owner's lock.

#include <cstdint>
#include <string>

#include "data/serializable.h"

class CAlarmEventData : public CSerializable {
  public:
    static constexpr const char* kTypeName = "AlarmEvent";

    CAlarmEventData() = default;

    const char* GetTypeName() const override { return kTypeName; }
    void Serialize(CSerializationInfo& info) const override;
    void Deserialize(const CSerializationInfo& info) override;

    const std::string& GetDeviceKey() const { return deviceKey_; }
    void SetDeviceKey(std::string deviceKey) { deviceKey_ = std::move(deviceKey); }
    const std::string& GetAlarmDeviceAddress() const { return alarmDeviceAddress_; }
    void SetAlarmDeviceAddress(std::string address) { alarmDeviceAddress_ = std::move(address); }
    int GetAlarmChannel() const { return alarmChannel_; }
    void SetAlarmChannel(int channel) { alarmChannel_ = channel; }
    // True: the alarm is raised; false: cleared.
    bool GetAlarm() const { return alarm_; }
    void SetAlarm(bool alarm) { alarm_ = alarm; }
    // The event time as reported, normally local "YYYY-MM-DD HH:MM:SS".
    const std::string& GetEventTime() const { return eventTime_; }
    void SetEventTime(std::string eventTime) { eventTime_ = std::move(eventTime); }

    // The event time read as local time, in seconds since 1970; 0 when it is
    // not a date-time, its year is below 1900 or a field is out of range.
    int64_t GetEventTimeValue() const;

    bool operator==(const CAlarmEventData& other) const;

  private:
    std::string deviceKey_;
    std::string alarmDeviceAddress_;
    int alarmChannel_ = 0;
    bool alarm_ = false;
    std::string eventTime_;
};
