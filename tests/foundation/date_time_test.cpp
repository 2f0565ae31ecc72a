/*
 * Checks the date and time helpers against fixed values: formatting a SystemTime in each field
 * order, parsing the stored "date time[.ms]" text, converting UTC fields to and from time_t, and
 * the local conversions against localtime_r. Local times are taken in several POSIX TZ zones, set
 * one at a time through ScopedTimeZone. Two last checks cover the C locale's date order and the
 * unsigned wrap that tick differences rely on.
 */
#include "foundation/date_time.h"

#include <gtest/gtest.h>

#include "support/scoped_time_zone.h"

namespace {

// Fills only the date and time fields; milliseconds and anything else keep whatever SystemTime's
// own initialisation gives them.
SystemTime Make(int y, int mo, int d, int h, int mi, int s) {
    SystemTime st;
    st.year = static_cast<uint16_t>(y);
    st.month = static_cast<uint16_t>(mo);
    st.day = static_cast<uint16_t>(d);
    st.hour = static_cast<uint16_t>(h);
    st.minute = static_cast<uint16_t>(mi);
    st.second = static_cast<uint16_t>(s);
    return st;
}

}  // namespace

// Order 1 is year-month-day, 2 month-day-year and 3 day-month-year; any other order returns false
// and leaves the text empty, and the "stale" prefill shows the output is cleared rather than left
// as it was.
TEST(DateTimeTest, FormatsInEachOrder) {
    const SystemTime st = Make(2024, 3, 7, 9, 5, 0);
    struct Case {
        int order;
        bool ok;
        const char* text;
    } cases[] = {{1, true, "2024-03-07 09:05:00"},
                 {2, true, "03-07-2024 09:05:00"},
                 {3, true, "07-03-2024 09:05:00"},
                 {4, false, ""},
                 {-1, false, ""}};
    for (const auto& c : cases) {
        std::string text = "stale";
        EXPECT_EQ(FormatDateTime(text, true, true, st, c.order), c.ok) << c.order;
        EXPECT_EQ(text, c.text) << c.order;
    }
    // With the date part switched off the order is not consulted: order 4, refused above, still
    // formats the time alone.
    std::string timeOnly;
    EXPECT_TRUE(FormatDateTime(timeOnly, false, true, st, 4));
    EXPECT_EQ(timeOnly, "09:05:00");
    EXPECT_EQ(DateTimeToString(st), "2024-03-07 09:05:00");
}

// Date and time must be split by whitespace, and more than one space is accepted; a 'T', a missing
// day or missing seconds fail. The milliseconds field is written only when a fraction is present,
// which the preset 99 shows.
TEST(DateTimeTest, ParsesTheStoredForm) {
    struct Case {
        const char* text;
        bool ok;
        int second;
        int milliseconds;
    } cases[] = {
        {"2024-03-07 09:05:00.250", true, 0, 250},
        {"2024-03-07 09:05:07", true, 7, 99},  // milliseconds left as the caller set them
        {"2024-03-07  09:05:00", true, 0, 99},
        {"2024-03-07T09:05:00", false, 0, 99},
        {"2024-03 09:05:00", false, 0, 99},
        {"2024-03-07 09:05", false, 0, 99},
        {"", false, 0, 99},
    };
    for (const auto& c : cases) {
        SystemTime st;
        st.milliseconds = 99;
        EXPECT_EQ(StringToDateTime(c.text, st), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(st.year, 2024);
            EXPECT_EQ(st.month, 3);
            EXPECT_EQ(st.day, 7);
            EXPECT_EQ(st.hour, 9);
            EXPECT_EQ(st.minute, 5);
            EXPECT_EQ(st.second, c.second) << c.text;
            EXPECT_EQ(st.milliseconds, c.milliseconds) << c.text;
        }
    }
}

// Every field of the UTC SystemTime counts, and a year before 1970 gives 0 rather than a negative
// time; the last two lines convert the same instant back and format it.
TEST(DateTimeTest, UtcFieldsNameTheirInstant) {
    EXPECT_EQ(UtcToTime(Make(1970, 1, 1, 0, 0, 0)), 0);
    EXPECT_EQ(UtcToTime(Make(2024, 3, 7, 9, 5, 0)), 1709802300);
    EXPECT_EQ(UtcToTime(Make(1899, 12, 31, 0, 0, 0)), 0);
    const SystemTime back = TimeToUtcSystemTime(1709802300);
    EXPECT_EQ(DateTimeToString(back), "2024-03-07 09:05:00");
}

// The conversions keep their last minute per thread: they must still agree
// with the C library second by second, across a daylight saving switch, and
// at once after the zone changes.
TEST(DateTimeTest, LocalConversionsAgreeWithTheCLibrary) {
    // The list steps through the minute around a daylight saving switch: +59 is the last second of
    // the old offset, +60 and +61 the first of the new. The +30 entry and the repeated first entry
    // come after later times, so a minute kept from a different offset must not be reused for
    // them.
    constexpr time_t kBeforeSwitch = 1711846740;  // 2024-03-31 00:59:00 UTC: CET ends at 01:00
    const time_t times[] = {kBeforeSwitch,      kBeforeSwitch + 1,  kBeforeSwitch + 59,
                            kBeforeSwitch + 60, kBeforeSwitch + 61, kBeforeSwitch + 30,
                            1709802300,         1709802300 + 86400, kBeforeSwitch};
    // A zone with no offset, a fixed whole-hour offset, one with daylight saving rules, and one
    // whose offset is not a whole hour.
    for (const char* zone : {"UTC0", "KST-9", "CET-1CEST,M3.5.0,M10.5.0/3", "NPT-5:45"}) {
        const ScopedTimeZone scoped(zone);
        for (const time_t t : times) {
            struct tm expected {};
            localtime_r(&t, &expected);
            struct tm got {};
            LocalTime(t, got);
            // mktime must give t back, which holds only when the date fields are right as well,
            // not just the hour, minute and second compared below.
            EXPECT_EQ(std::mktime(&got), t) << zone << " " << t;
            EXPECT_EQ(got.tm_hour, expected.tm_hour) << zone << " " << t;
            EXPECT_EQ(got.tm_min, expected.tm_min) << zone << " " << t;
            EXPECT_EQ(got.tm_sec, expected.tm_sec) << zone << " " << t;
            EXPECT_EQ(got.tm_isdst, expected.tm_isdst) << zone << " " << t;
            EXPECT_EQ(got.tm_gmtoff, expected.tm_gmtoff) << zone << " " << t;

            // The SystemTime form must agree on the hour and convert back to the same second.
            const SystemTime local = TimeToLocalSystemTime(t);
            EXPECT_EQ(local.hour, expected.tm_hour) << zone << " " << t;
            EXPECT_EQ(LocalSystemTimeToTime(local), t) << zone << " " << t;
        }
    }
}

// The C locale's date format puts the month first, which is order 2 in FormatDateTime's numbering.
TEST(DateTimeTest, LocaleDateOrderFollowsTheDateFormat) {
    // The C locale writes %m/%d/%y: month first.
    EXPECT_EQ(GetLocaleDateOrder(), 2);
}

// 0x10 - 0xFFFFFFF0 wraps to 0x20 in uint32_t arithmetic, so a later tick minus an earlier one
// stays right across the wrap; two reads in a row must then differ by less than 1000.
TEST(DateTimeTest, TickWrapsAsUnsignedDifference) {
    const uint32_t before = 0xFFFFFFF0u;
    const uint32_t after = 0x10u;
    EXPECT_EQ(after - before, 0x20u);
    const uint32_t a = GetTickCount32();
    const uint32_t b = GetTickCount32();
    EXPECT_LT(b - a, 1000u);
}
