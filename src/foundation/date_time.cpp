/*
 * Converts between time_t, struct tm and SystemTime, and formats and parses SystemTime as text.
 * Local conversions in both directions go through thread_local caches built on MinuteCache, which
 * reuse one local minute's answer for any second within it while the cache is fresh.
 * GetLocaleDateOrder reads the locale's date format to decide whether year, month or day comes
 * first, and FormatDateTime writes in that order. DateTimeToString writes year first, which is the
 * layout StringToDateTime reads back.
 */
#include "foundation/date_time.h"

#include <langinfo.h>

#include <chrono>
#include <cstdlib>

#include "foundation/str_list.h"
#include "foundation/string_util.h"

namespace {

SystemTime FromTm(const struct tm& tm, int milliseconds) {
    SystemTime st;
    st.year = static_cast<uint16_t>(tm.tm_year + 1900);
    st.month = static_cast<uint16_t>(tm.tm_mon + 1);
    st.dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    st.day = static_cast<uint16_t>(tm.tm_mday);
    st.hour = static_cast<uint16_t>(tm.tm_hour);
    st.minute = static_cast<uint16_t>(tm.tm_min);
    st.second = static_cast<uint16_t>(tm.tm_sec);
    st.milliseconds = static_cast<uint16_t>(milliseconds);
    return st;
}

struct tm ToTm(const SystemTime& st) {
    struct tm tm {};
    tm.tm_year = st.year - 1900;
    tm.tm_mon = st.month - 1;
    tm.tm_mday = st.day;
    tm.tm_hour = st.hour;
    tm.tm_min = st.minute;
    tm.tm_sec = st.second;
    // -1 lets mktime work out whether daylight saving applies at that local time.
    tm.tm_isdst = -1;
    return tm;
}

// localtime_r and mktime both take a lock of the whole process, and mktime
// also looks at the zone file on every call: too much for every request and
// log line. Their answers hold for a whole local minute, so each thread keeps
// its last one, for at most a second (a changed zone file is seen as soon as
// before) and only while $TZ is what it was.
class MinuteCache {
  public:
    bool Fresh() const {
        const char* zone = std::getenv("TZ");
        return filled_ && std::chrono::steady_clock::now() - filledAt_ < std::chrono::seconds(1) &&
               (zone == nullptr ? !zoneSet_ : zoneSet_ && zone_ == zone);
    }
    void Filled() {
        const char* zone = std::getenv("TZ");
        filled_ = true;
        filledAt_ = std::chrono::steady_clock::now();
        zoneSet_ = zone != nullptr;
        zone_ = zoneSet_ ? zone : "";
    }

  private:
    bool filled_ = false;
    std::chrono::steady_clock::time_point filledAt_;
    bool zoneSet_ = false;  // $TZ when filled
    std::string zone_;
};

}  // namespace

void LocalTime(time_t t, struct tm& out) {
    struct Cache : MinuteCache {
        time_t minuteStart = 0;
        struct tm local {};  // of minuteStart
    };
    thread_local Cache cache;
    // With minuteStart at 960 and t = 1015, the cached minute is reused with tm_sec = 55; t = 1020
    // is past the minute and goes to localtime_r.
    if (t >= cache.minuteStart && t - cache.minuteStart < 60 && cache.Fresh()) {
        out = cache.local;
        out.tm_sec = static_cast<int>(t - cache.minuteStart);
        return;
    }
    localtime_r(&t, &out);
    // A leap second reports tm_sec 60, and t - 60 is then not the start of its minute, so such
    // answers are not cached.
    if (out.tm_sec < 60) {  // not a leap second
        cache.minuteStart = t - out.tm_sec;
        cache.local = out;
        cache.local.tm_sec = 0;
        cache.Filled();
    }
}

namespace {

SystemTime Now(bool local) {
    const auto now = std::chrono::system_clock::now();
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    struct tm tm {};
    if (local) {
        LocalTime(seconds, tm);
    } else {
        gmtime_r(&seconds, &tm);
    }
    return FromTm(tm, ms);
}

}  // namespace

SystemTime GetLocalSystemTime() {
    return Now(true);
}
SystemTime GetUtcSystemTime() {
    return Now(false);
}

SystemTime TimeToLocalSystemTime(time_t t) {
    struct tm tm {};
    LocalTime(t, tm);
    return FromTm(tm, 0);
}

SystemTime TimeToUtcSystemTime(time_t t) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    return FromTm(tm, 0);
}

time_t LocalSystemTimeToTime(const SystemTime& st) {
    struct Cache : MinuteCache {
        SystemTime minute;  // the fields up to the minute
        time_t value = -1;  // of minute, second 0
    };
    thread_local Cache cache;
    SystemTime minute = st;
    minute.second = 0;
    minute.milliseconds = 0;
    minute.dayOfWeek = 0;
    const auto sameMinute = [](const SystemTime& a, const SystemTime& b) {
        return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
               a.minute == b.minute;
    };
    // If 12:34:20 was looked up as v, 12:34:45 returns v - 20 + 45 with no mktime call. Seconds of
    // 60 or more always go to mktime.
    if (st.second < 60 && cache.value != -1 && sameMinute(minute, cache.minute) && cache.Fresh()) {
        return cache.value + st.second;
    }
    struct tm tm = ToTm(st);
    const time_t value = mktime(&tm);
    // Cached only when mktime left the seconds as given, so no normalisation moved the time; a
    // failed mktime (-1) is returned but not cached.
    if (value != -1 && st.second < 60 && tm.tm_sec == st.second) {
        cache.minute = minute;
        cache.value = value - st.second;
        cache.Filled();
    }
    return value;
}

int GetLocaleDateOrder() {
    // The first of year, month or day in the locale's date format decides.
    const std::string_view format = nl_langinfo(D_FMT);
    for (size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        size_t k = i + 1;
        // E, O and - modifiers are skipped so that %Ey or %-d still count by their letter.
        while (k < format.size() && (format[k] == 'E' || format[k] == 'O' || format[k] == '-')) {
            ++k;
        }
        if (k >= format.size()) {
            break;
        }
        // 1 means year first, 2 month first and 3 day first; %F is year-month-day and %D is
        // month/day/year. For "%d.%m.%Y" the answer is 3.
        switch (format[k]) {
            case 'Y':
            case 'y':
            case 'F':
                return 1;
            case 'm':
            case 'D':
                return 2;
            case 'd':
            case 'e':
                return 3;
            default:
                // Any other conversion, such as %%, is passed over, so its letter is not read
                // again as a new %.
                i = k;
        }
    }
    // A format with none of these letters gives month first.
    return 2;
}

bool FormatDateTime(std::string& out, bool withDate, bool withTime, const SystemTime& st,
                    int order) {
    out.clear();
    if (withDate) {
        if (order == 0) {
            order = GetLocaleDateOrder();
        }
        // Years take four digits and the other fields two; an order outside 1 to 3 returns false
        // with out left empty.
        switch (order) {
            case 1:
                out = FormatString("%04d-%02d-%02d", st.year, st.month, st.day);
                break;
            case 2:
                out = FormatString("%02d-%02d-%04d", st.month, st.day, st.year);
                break;
            case 3:
                out = FormatString("%02d-%02d-%04d", st.day, st.month, st.year);
                break;
            default:
                return false;
        }
    }
    if (withTime) {
        out += FormatString("%s%02d:%02d:%02d", withDate ? " " : "", st.hour, st.minute, st.second);
    }
    return true;
}

std::string FormatDateTime(const SystemTime& st, int order) {
    std::string text;
    FormatDateTime(text, true, true, st, order);
    return text;
}

std::string DateTimeToString(const SystemTime& st) {
    // Order 1 keeps the text independent of the locale, in the year-month-day layout that
    // StringToDateTime reads.
    return FormatDateTime(st, 1);
}

bool StringToDateTime(std::string_view text, SystemTime& st) {
    CStrList parts;
    // Exactly one space between date and time; anything else is rejected before st is touched.
    if (parts.Split(text, " ") != 2) {
        return false;
    }
    CStrList date;
    CStrList time;
    if (date.Split(parts[0], "-") != 3 || time.Split(parts[1], ":") != 3) {
        return false;
    }
    auto number = [](const std::string& piece) {
        // atol yields 0 for a piece that is not a number, so such a piece becomes zero instead of
        // failing the parse.
        return static_cast<uint16_t>(std::atol(piece.c_str()));
    };
    st.year = number(date[0]);
    st.month = number(date[1]);
    st.day = number(date[2]);
    st.hour = number(time[0]);
    st.minute = number(time[1]);
    // Seconds may carry a fraction after a dot; without one, milliseconds keep whatever st held.
    if (time[2].find('.') != std::string::npos) {
        CStrList seconds;
        seconds.Split(time[2], ".");
        st.second = seconds.GetCount() > 0 ? number(seconds[0]) : 0;
        st.milliseconds = seconds.GetCount() > 1 ? number(seconds[1]) : 0;
    } else {
        st.second = number(time[2]);
    }
    return true;
}

time_t UtcToTime(const SystemTime& utc) {
    if (utc.year < 1900) {
        return 0;
    }
    struct tm tm = ToTm(utc);
    // timegm reads the fields as UTC, so no local zone or daylight saving shifts the result.
    tm.tm_isdst = 0;
    return timegm(&tm);
}

uint32_t GetTickCount32() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // The count wraps to 0 after 2^32 ms, about 49.7 days, and the steady clock's origin is
    // unspecified, so only the difference between two ticks has meaning.
    return static_cast<uint32_t>(ms.count());
}
