#pragma once
// Date and time text in the two forms the system reads and writes, the
// broken-down time, and the 32-bit millisecond tick.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Broken-down time (local or UTC, as the caller says).
struct SystemTime {
    uint16_t year = 0;
    uint16_t month = 0;
    uint16_t dayOfWeek = 0;
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

SystemTime GetLocalSystemTime();
SystemTime GetUtcSystemTime();
SystemTime TimeToLocalSystemTime(time_t t);
SystemTime TimeToUtcSystemTime(time_t t);
// The fields read as local time (daylight saving decided by the C library).
time_t LocalSystemTimeToTime(const SystemTime& st);
// localtime_r, cheaper when called again within the same minute.
void LocalTime(time_t t, struct tm& out);

// Order of the locale's short date: 1 year-month-day, 2 month-day-year,
// 3 day-month-year.
int GetLocaleDateOrder();

// Writes the date ("%04d-%02d-%02d" for order 1, "%02d-%02d-%04d" month first
// for 2 or day first for 3; 0 asks the locale) and/or the time ("HH:MM:SS",
// after a blank when the date was written). False, with `out` empty, for any
// other order.
bool FormatDateTime(std::string& out, bool withDate, bool withTime, const SystemTime& st,
                    int order);
std::string FormatDateTime(const SystemTime& st, int order);
// "YYYY-MM-DD HH:MM:SS".
std::string DateTimeToString(const SystemTime& st);
// Reads "Y-M-D H:M:S[.mmm]". No range checks; the day of week is not set and
// the milliseconds are left alone when the text has none.
bool StringToDateTime(std::string_view text, SystemTime& st);
// The instant named by UTC fields, in seconds since 1970; 0 for a year below 1900.
time_t UtcToTime(const SystemTime& utc);

// A monotonic millisecond count, kept as 32-bit unsigned (it wraps after 49.7
// days; compare ticks by unsigned difference).
uint32_t GetTickCount32();
