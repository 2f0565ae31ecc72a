/*
 * Checks CAlarmEventPublisherItemStatus, which holds a target ID, the time of the last execution
 * as text and the last error code. Serialize writes them under the type's node name, and
 * Deserialize reads lowercase keys only from a node whose name equals that type name, ignoring
 * case. The time can be set from epoch seconds, which stores UTC text, and its local form is
 * derived from that text through the process time zone.
 */
#include "delivery/alarm_event_publisher_item_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "data/serialization_info.h"
#include "support/scoped_time_zone.h"

namespace {

CAlarmEventPublisherItemStatus MakeStatus() {
    CAlarmEventPublisherItemStatus status;
    status.SetID(3);
    status.SetLastDateTimeExecuted("2024-03-07 09:05:00");
    status.SetLastErrorCode(4);
    return status;
}

}  // namespace

// A default status has zero ID and code and empty time text; serialization writes ID, time and
// code in that order.
TEST(AlarmEventPublisherItemStatusTest, DefaultsAndValues) {
    const CAlarmEventPublisherItemStatus empty;
    EXPECT_EQ(empty.GetID(), 0);
    EXPECT_EQ(empty.GetLastDateTimeExecuted(), "");
    EXPECT_EQ(empty.GetLastErrorCode(), 0);
    EXPECT_STREQ(empty.GetTypeName(), "AlarmEventPubItemStatus");

    CSerializationInfo info;
    MakeStatus().Serialize(info);
    EXPECT_EQ(info.GetName(), "AlarmEventPubItemStatus");
    const std::vector<CSerializationInfo::Property> expected = {
        {"ID", "3"}, {"LastDateTimeExecuted", "2024-03-07 09:05:00"}, {"LastErrorCode", "4"}};
    EXPECT_EQ(info.GetProperties(), expected);
}

// The node name decides whether anything is read: the type name in any case reads all three
// values, while another or an empty name leaves the record alone, so the ID set beforehand stays
// 99.
TEST(AlarmEventPublisherItemStatusTest, ReadsOnlyANodeOfItsOwnType) {
    struct Case {
        const char* nodeName;
        bool read;
    } cases[] = {{"AlarmEventPubItemStatus", true},
                 {"alarmeventpubitemstatus", true},
                 {"AlarmEvent", false},
                 {"", false}};
    for (const auto& c : cases) {
        CSerializationInfo info;
        info.SetName(c.nodeName);
        info.AddValue("id", 3);
        info.AddValue("lastdatetimeexecuted", "2024-03-07 09:05:00");
        info.AddValue("lasterrorcode", 4);
        CAlarmEventPublisherItemStatus status;
        status.SetID(99);
        status.Deserialize(info);
        if (c.read) {
            EXPECT_EQ(status, MakeStatus()) << c.nodeName;
        } else {
            EXPECT_EQ(status.GetID(), 99) << c.nodeName;
            EXPECT_EQ(status.GetLastDateTimeExecuted(), "") << c.nodeName;
        }
    }
}

// The UTC text depends only on the epoch value, and the local text follows the zone's offset at
// that instant. In the CET zone with its daylight rule a summer instant is two hours ahead and a
// winter one one hour; EST5 is five hours behind.
TEST(AlarmEventPublisherItemStatusTest, StoresUtcAndShowsLocalTime) {
    struct Case {
        const char* tz;
        int64_t value;
        const char* utc;
        const char* local;
    } cases[] = {
        {"KST-9", 1709769900, "2024-03-07 00:05:00", "2024-03-07 09:05:00"},
        {"UTC0", 1709769900, "2024-03-07 00:05:00", "2024-03-07 00:05:00"},
        // Summer time in a zone with daylight saving: UTC+2.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1719828000, "2024-07-01 10:00:00", "2024-07-01 12:00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1709769900, "2024-03-07 00:05:00", "2024-03-07 01:05:00"},
        // West of Greenwich the local day is the previous one.
        {"EST5", 1709769900, "2024-03-07 00:05:00", "2024-03-06 19:05:00"},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.tz);
        CAlarmEventPublisherItemStatus status;
        status.SetLastDateTimeExecutedValue(c.value);
        EXPECT_EQ(status.GetLastDateTimeExecuted(), c.utc) << c.tz;
        EXPECT_EQ(status.GetLastDateTimeExecutedLocal(), c.local) << c.tz;
    }
}

// The local text is empty whenever the stored time does not parse: empty, free text, a date
// without time, a T separator, a time before 1900, or a field out of range.
TEST(AlarmEventPublisherItemStatusTest, LocalTextOfNoOrBadTimeIsEmpty) {
    ScopedTimeZone zone("KST-9");
    for (const char* text : {"", "garbage", "2024-03-07", "2024-03-07T09:05:00",
                             "1899-12-31 23:59:59", "2024-13-07 09:05:00", "2024-03-07 25:00:00"}) {
        CAlarmEventPublisherItemStatus status;
        status.SetLastDateTimeExecuted(text);
        EXPECT_EQ(status.GetLastDateTimeExecutedLocal(), "") << text;
    }
}
