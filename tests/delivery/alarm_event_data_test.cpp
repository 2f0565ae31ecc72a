/*
 * Checks CAlarmEventData: its defaults and field-by-field equality, how Serialize names the node
 * and writes capitalised keys in a fixed order, how Deserialize reads the same keys in lowercase,
 * and how GetEventTimeValue turns the event time text into epoch seconds, reading it as local
 * time.
 */
#include "delivery/alarm_event_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "data/serialization_info.h"
#include "support/scoped_time_zone.h"

namespace {

CAlarmEventData MakeEvent() {
    CAlarmEventData event;
    event.SetDeviceKey("CAM-A");
    event.SetAlarmDeviceAddress("10.0.0.5");
    event.SetAlarmChannel(2);
    event.SetAlarm(true);
    event.SetEventTime("2024-03-07 09:05:00");
    return event;
}

}  // namespace

TEST(AlarmEventDataTest, DefaultsAndEquality) {
    const CAlarmEventData empty;
    EXPECT_EQ(empty.GetDeviceKey(), "");
    EXPECT_EQ(empty.GetAlarmDeviceAddress(), "");
    EXPECT_EQ(empty.GetAlarmChannel(), 0);
    EXPECT_FALSE(empty.GetAlarm());
    EXPECT_EQ(empty.GetEventTime(), "");
    EXPECT_STREQ(empty.GetTypeName(), "AlarmEvent");

    const CAlarmEventData event = MakeEvent();
    CAlarmEventData copy = event;
    EXPECT_EQ(copy, event);
    // Equality compares the device key with case, so changing only its case makes the copies
    // differ.
    copy.SetDeviceKey("cam-a");
    EXPECT_FALSE(copy == event);
}

// Deserialize finds keys written all in lowercase, so rebuilding the expected pairs with
// lowercased names reads back an event equal to the original.
TEST(AlarmEventDataTest, WritesCapitalisedKeysAndReadsLowercaseOnes) {
    CSerializationInfo info;
    MakeEvent().Serialize(info);
    EXPECT_EQ(info.GetName(), "AlarmEvent");
    const std::vector<CSerializationInfo::Property> expected = {
        {"DeviceKey", "CAM-A"},
        {"AlarmDeviceAddress", "10.0.0.5"},
        {"AlarmChannel", "2"},
        {"Alarm", "1"},
        {"EventTime", "2024-03-07 09:05:00"}};
    EXPECT_EQ(info.GetProperties(), expected);

    CSerializationInfo lower;
    for (const auto& [name, value] : expected) {
        std::string key = name;
        for (char& ch : key) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        lower.AddValue(key, value);
    }
    CAlarmEventData read;
    read.Deserialize(lower);
    EXPECT_EQ(read, MakeEvent());
}

// Under KST-9, a POSIX zone nine hours east of UTC, 09:05 local is 00:05 UTC, and that instant is
// the expected value. Runs of blanks between date and time are accepted and a fractional part is
// ignored; empty text, a time before 1900, a T separator, free text and any field out of range all
// give 0.
TEST(AlarmEventDataTest, EventTimeValueReadsLocalTime) {
    ScopedTimeZone zone("KST-9");
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {
        {"2024-03-07 09:05:00", 1709769900},       // 00:05:00 UTC
        {"2024-03-07  09:05:00.250", 1709769900},  // runs of blanks, milliseconds
        {"", 0},
        {"1899-12-31 23:59:59", 0},
        {"2024-03-07T09:05:00", 0},
        {"not a time", 0},
        {"2024-13-01 00:00:00", 0},  // fields out of range
        {"2024-03-00 00:00:00", 0},
        {"2024-03-07 24:00:00", 0},
        {"2024-03-07 09:60:00", 0},
        {"2024-03-07 09:05:60", 0},
    };
    for (const auto& c : cases) {
        CAlarmEventData event;
        event.SetEventTime(c.text);
        EXPECT_EQ(event.GetEventTimeValue(), c.value) << c.text;
    }
}
