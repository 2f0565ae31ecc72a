#pragma once
// Range check shared by the alarm records' time conversions.

#include "foundation/date_time.h"

// True when the broken-down time names a real calendar instant the records
// convert: year 1900 or later, month 1-12, day 1-31, hour 0-23, minute and
// second 0-59. Anything else converts to "no time" instead of being
// normalised into some other date.
inline bool IsValidAlarmDateTime(const SystemTime& st) {
    constexpr int kFirstYear = 1900;
    return st.year >= kFirstYear && st.month >= 1 && st.month <= 12 && st.day >= 1 &&
           st.day <= 31 && st.hour <= 23 && st.minute <= 59 && st.second <= 59;
}
