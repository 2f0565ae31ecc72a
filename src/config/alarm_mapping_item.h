#pragma once
// CAlarmMappingItem: one row of the alarm-mapping table, which maps an alarm
// device's (address, channel) to a camera's device key; CAlarmMappingItems:
// the table, an ordered list of rows.
//
// Type names "AlarmMappingItem" and "AlarmMappingItems"; row values "ID",
// "AlarmDeviceAddress", "AlarmChannel", "DeviceKey", in that order. The list
// writes its rows as child nodes in order. Plain values: copy them freely;
// guard a shared instance with the owner's lock.

#include <string>
#include <vector>

#include "data/serializable.h"

class CAlarmMappingItem : public CSerializable {
  public:
    static constexpr const char* kTypeName = "AlarmMappingItem";

    CAlarmMappingItem() = default;

    const char* GetTypeName() const override { return kTypeName; }
    void Serialize(CSerializationInfo& info) const override;
    void Deserialize(const CSerializationInfo& info) override;

    // Row ID, unique among rows (counter "ALARMMAPPING_ID").
    int GetID() const { return id_; }
    void SetID(int id) { id_ = id; }
    const std::string& GetAlarmDeviceAddress() const { return alarmDeviceAddress_; }
    void SetAlarmDeviceAddress(std::string address) { alarmDeviceAddress_ = std::move(address); }
    int GetAlarmChannel() const { return alarmChannel_; }
    void SetAlarmChannel(int channel) { alarmChannel_ = channel; }
    const std::string& GetDeviceKey() const { return deviceKey_; }
    void SetDeviceKey(std::string deviceKey) { deviceKey_ = std::move(deviceKey); }

    // All four fields equal; texts compared case-sensitively.
    bool operator==(const CAlarmMappingItem& other) const;

  private:
    int id_ = 0;
    std::string alarmDeviceAddress_;
    int alarmChannel_ = 0;
    std::string deviceKey_;
};

class CAlarmMappingItems : public CSerializable {
  public:
    static constexpr const char* kTypeName = "AlarmMappingItems";

    CAlarmMappingItems() = default;

    const char* GetTypeName() const override { return kTypeName; }
    // Sets the node name and writes each row into a child node, in order.
    void Serialize(CSerializationInfo& info) const override;
    // Replaces the rows with one row per child node, in order.
    void Deserialize(const CSerializationInfo& info) override;

    std::vector<CAlarmMappingItem>& GetItems() { return items_; }
    const std::vector<CAlarmMappingItem>& GetItems() const { return items_; }
    void SetItems(std::vector<CAlarmMappingItem> items) { items_ = std::move(items); }

    // Same length and equal rows in order.
    bool operator==(const CAlarmMappingItems& other) const { return items_ == other.items_; }

  private:
    std::vector<CAlarmMappingItem> items_;
};
