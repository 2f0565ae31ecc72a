/*
 * Keeps one target's delivery status as a plain record: Serialize writes the ID, the last
 * execution time and the last error code under the type name, and Deserialize reads them back only
 * from a node of that name. The time helpers convert between seconds since 1970, the stored UTC
 * text and local text for display.
 */
#include "delivery/alarm_event_publisher_item_status.h"

#include "data/serialization_info.h"
#include "delivery/alarm_time.h"
#include "foundation/date_time.h"
#include "foundation/string_util.h"

void CAlarmEventPublisherItemStatus::Serialize(CSerializationInfo& info) const {
    info.SetName(GetTypeName());
    info.AddValue("ID", id_);
    info.AddValue("LastDateTimeExecuted", lastDateTimeExecuted_);
    info.AddValue("LastErrorCode", lastErrorCode_);
}

void CAlarmEventPublisherItemStatus::Deserialize(const CSerializationInfo& info) {
    // A node of another type leaves every field as it was, so a file holding some other record
    // does not reset the status.
    if (!EqualsNoCase(info.GetName(), GetTypeName())) {
        return;
    }
    id_ = info.GetInt("id");
    lastDateTimeExecuted_ = info.GetString("lastdatetimeexecuted");
    lastErrorCode_ = info.GetInt("lasterrorcode");
}

void CAlarmEventPublisherItemStatus::SetLastDateTimeExecutedValue(int64_t value) {
    // The local breakdown converted back to UTC is the UTC breakdown of the
    // same instant; milliseconds are not kept.
    SystemTime utc = TimeToUtcSystemTime(static_cast<time_t>(value));
    utc.milliseconds = 0;
    lastDateTimeExecuted_ = DateTimeToString(utc);
}

std::string CAlarmEventPublisherItemStatus::GetLastDateTimeExecutedLocal() const {
    SystemTime utc;
    // Empty or unparsable text, or a parsed time outside IsValidAlarmDateTime's ranges (month 13,
    // for example), gives the empty text rather than a normalised date.
    if (!StringToDateTime(lastDateTimeExecuted_, utc) || !IsValidAlarmDateTime(utc)) {
        return std::string();
    }
    // The UTC breakdown goes to seconds and then to a local breakdown, so the shown time follows
    // the machine's current time zone.
    return DateTimeToString(TimeToLocalSystemTime(UtcToTime(utc)));
}

bool CAlarmEventPublisherItemStatus::operator==(const CAlarmEventPublisherItemStatus& other) const {
    return id_ == other.id_ && lastDateTimeExecuted_ == other.lastDateTimeExecuted_ &&
           lastErrorCode_ == other.lastErrorCode_;
}
