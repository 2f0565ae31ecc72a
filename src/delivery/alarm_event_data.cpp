/*
 * Turns an alarm into a named serialization tree and back, reads its event time as epoch seconds,
 * and compares two alarms field by field. Serialize writes mixed-case value names, while
 * Deserialize looks them up in lowercase.
 */
#include "delivery/alarm_event_data.h"

#include "data/serialization_info.h"
#include "delivery/alarm_time.h"
#include "foundation/date_time.h"

void CAlarmEventData::Serialize(CSerializationInfo& info) const {
    info.SetName(GetTypeName());
    info.AddValue("DeviceKey", deviceKey_);
    info.AddValue("AlarmDeviceAddress", alarmDeviceAddress_);
    info.AddValue("AlarmChannel", alarmChannel_);
    info.AddBool("Alarm", alarm_);
    info.AddValue("EventTime", eventTime_);
}

void CAlarmEventData::Deserialize(const CSerializationInfo& info) {
    // The names are lowercase because the XML reader stores leaf elements under lowercased names.
    deviceKey_ = info.GetString("devicekey");
    alarmDeviceAddress_ = info.GetString("alarmdeviceaddress");
    alarmChannel_ = info.GetInt("alarmchannel");
    alarm_ = info.GetBool("alarm");
    eventTime_ = info.GetString("eventtime");
}

int64_t CAlarmEventData::GetEventTimeValue() const {
    SystemTime local;
    if (!StringToDateTime(eventTime_, local) || !IsValidAlarmDateTime(local)) {
        return 0;
    }
    const time_t value = LocalSystemTimeToTime(local);
    // mktime reports a time it cannot represent as -1.
    return value == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(value);
}

bool CAlarmEventData::operator==(const CAlarmEventData& other) const {
    // Event times are compared as text, so the same instant written in two different ways counts
    // as unequal.
    return deviceKey_ == other.deviceKey_ && alarmDeviceAddress_ == other.alarmDeviceAddress_ &&
           alarmChannel_ == other.alarmChannel_ && alarm_ == other.alarm_ &&
           eventTime_ == other.eventTime_;
}
