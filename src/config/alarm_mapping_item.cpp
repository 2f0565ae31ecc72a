/*
 * Writes and reads one alarm-mapping row as four named values. The table is written as one child
 * node per row through the shared record-list helpers.
 */
#include "config/alarm_mapping_item.h"

#include "config/alarm_record_list.h"
#include "data/serialization_info.h"

void CAlarmMappingItem::Serialize(CSerializationInfo& info) const {
    info.SetName(GetTypeName());
    // Writes the values in the table format's fixed order: ID, address, channel, device key.
    info.AddValue("ID", id_);
    info.AddValue("AlarmDeviceAddress", alarmDeviceAddress_);
    info.AddValue("AlarmChannel", alarmChannel_);
    info.AddValue("DeviceKey", deviceKey_);
}

void CAlarmMappingItem::Deserialize(const CSerializationInfo& info) {
    id_ = info.GetInt("id");
    alarmDeviceAddress_ = info.GetString("alarmdeviceaddress");
    alarmChannel_ = info.GetInt("alarmchannel");
    deviceKey_ = info.GetString("devicekey");
}

// Rows with the same address, channel and key but different IDs are not equal.
bool CAlarmMappingItem::operator==(const CAlarmMappingItem& other) const {
    return id_ == other.id_ && alarmDeviceAddress_ == other.alarmDeviceAddress_ &&
           alarmChannel_ == other.alarmChannel_ && deviceKey_ == other.deviceKey_;
}

void CAlarmMappingItems::Serialize(CSerializationInfo& info) const {
    info.SetName(GetTypeName());
    SerializeRecordList(items_, info);
}

// Clears the current rows first, so a node with no children gives an empty table.
void CAlarmMappingItems::Deserialize(const CSerializationInfo& info) {
    DeserializeRecordList(info, items_);
}
