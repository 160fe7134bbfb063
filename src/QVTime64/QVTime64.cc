// 64-bit calendar time: UTC conversions by arithmetic in the proleptic Gregorian calendar, local
// conversions through the system's mktime/localtime_r, with years outside the system's window
// moved onto a "safe" year of the same calendar and shifted back by the exact seconds between.
#include "QVTime64.h"

#include <cerrno>
#include <climits>
#include <cstdio>

#include "LVersion.h"
#include "QVTime64Internal.h"

namespace {

constexpr int days_in_month[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};
constexpr short julian_days_by_month[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};
constexpr int length_of_year[2] = {365, 366};
constexpr QVInt64 years_in_gregorian_cycle = 400;
constexpr QVInt64 days_in_gregorian_cycle = 146097;
constexpr QVInt64 seconds_in_gregorian_cycle = 12622780800LL;
constexpr const char* wday_name[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* mon_name[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int safe_years_high[28] = {2016, 2017, 2018, 2019, 2020, 2021, 2022, 2023, 2024, 2025,
                                     2026, 2027, 2028, 2029, 2030, 2031, 2032, 2033, 2034, 2035,
                                     2036, 2037, 2010, 2011, 2012, 2013, 2014, 2015};
constexpr int safe_years_low[28] = {1996, 1997, 1998, 1971, 1972, 1973, 1974, 1975, 1976, 1977,
                                    1978, 1979, 1980, 1981, 1982, 1983, 1984, 1985, 1986, 1987,
                                    1988, 1989, 1990, 1991, 1992, 1993, 1994, 1995};

// The window of the system's mktime, as year since 1900, month 0-11, day, hour, minute, second.
struct DateKey {
    QVInt64 year, mon, mday, hour, min, sec;
};
constexpr DateKey QV_SYSTEM_MKTIME_MIN = {1, 11, 13, 12, 45, 52};
constexpr DateKey QV_SYSTEM_MKTIME_MAX = {138, 0, 18, 19, 14, 7};

struct tm Static_Return_Date;
char Static_Return_String[35];

char kBanner[] = LV_BANNER("LIB", "QVTime64", 1, 0, 2, 8, "06/03/2020");

int Leap(QVYear fullYear) {
    return qvtime64::IsLeap(fullYear) ? 1 : 0;
}

// Floored quotient, so that carries from negative fields borrow from the larger unit.
QVInt64 FloorDiv(QVInt64 a, QVInt64 b) {
    QVInt64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Moves whole units of v above hi (or below lo) into carry, as repeated subtraction would.
void CarryAbove(QVInt64& v, QVInt64 hi, QVInt64 unit, QVInt64& carry) {
    if (v > hi) {
        QVInt64 k = (v - hi - 1) / unit + 1;
        v -= k * unit;
        carry += k;
    }
}
void BorrowBelow(QVInt64& v, QVInt64 lo, QVInt64 unit, QVInt64& carry) {
    if (v < lo) {
        QVInt64 k = (lo - v - 1) / unit + 1;
        v += k * unit;
        carry -= k;
    }
}

// Days in the twelve months that start with month m (1-12) of year y.
int TwelveMonthsFrom(QVYear y, int m) {
    return length_of_year[Leap(m <= 2 ? y : y + 1)];
}

int cmp_date(const DateKey& a, const DateKey& b) {
    const QVInt64 l[6] = {a.year, a.mon, a.mday, a.hour, a.min, a.sec};
    const QVInt64 r[6] = {b.year, b.mon, b.mday, b.hour, b.min, b.sec};
    for (int i = 0; i < 6; i++)
        if (l[i] != r[i]) return l[i] < r[i] ? -1 : 1;
    return 0;
}

bool date_in_safe_range(const struct tm& d) {
    DateKey k = {d.tm_year, d.tm_mon, d.tm_mday, d.tm_hour, d.tm_min, d.tm_sec};
    return cmp_date(k, QV_SYSTEM_MKTIME_MIN) >= 0 && cmp_date(k, QV_SYSTEM_MKTIME_MAX) <= 0;
}

bool is_exception_century(QVYear y) {
    return y % 100 == 0 && y % 400 != 0;
}

// Years from 2000 count one fewer exception century after 2000: the year difference drops by
// one before the divisions (not the offset by one after them).
QVInt64 cycle_offset(QVYear year) {
    QVInt64 d = year - 2000;
    if (year > 2000) d--;
    return (d / 100 - d / 400) * 16;
}

bool FitsInt(QVInt64 v) {
    return v >= INT_MIN && v <= INT_MAX;
}

}  // namespace

namespace qvtime64 {

bool IsLeap(QVYear y) {
    return y % 400 == 0 || (y % 4 == 0 && y % 100 != 0);
}

int SafeYear(QVYear year) {
    if (year >= 1971 && year <= 2037) return static_cast<int>(year);
    QVInt64 n = year + cycle_offset(year);
    if (year <= 1970) n -= 8;
    if (is_exception_century(year)) n += 11;
    if (is_exception_century(year - 1)) n += 17;
    n %= 28;
    if (n < 0) n += 28;
    return year <= 1970 ? safe_years_low[n] : safe_years_high[n];
}

QVInt64 SecondsBetweenYears(QVYear left, QVYear right) {
    const int direction = left > right ? 1 : -1;
    QVInt64 seconds = 0;
    if (left > 2400) {
        QVInt64 cycles = (left - 2400) / years_in_gregorian_cycle;
        left -= cycles * years_in_gregorian_cycle;
        seconds += cycles * seconds_in_gregorian_cycle;
    } else if (left < 1600) {
        QVInt64 cycles = (left - 1600) / years_in_gregorian_cycle;
        left -= cycles * years_in_gregorian_cycle;
        seconds += cycles * seconds_in_gregorian_cycle;
    }
    while (left != right) {
        seconds += direction * QVInt64{length_of_year[Leap(right)]} * 86400;
        right += direction;
    }
    return seconds;
}

// The calendar used here is the proleptic Gregorian one for every year, the years before 1 too,
// so that a leap day of a negative year normalises to itself and QV_timegm64 stays the inverse
// of QV_gmtime64_r over the whole range.
void CleanDateTime(struct tm* date) {
    QVInt64 year = QVInt64{date->tm_year} + 1900, mon = QVInt64{date->tm_mon} + 1;
    QVInt64 day = date->tm_mday, hour = date->tm_hour, min = date->tm_min, sec = date->tm_sec;
    BorrowBelow(sec, 0, 60, min);  // seconds above 59 (a leap second) stay
    CarryAbove(hour, 23, 24, day);
    BorrowBelow(min, 0, 60, hour);
    CarryAbove(min, 59, 60, hour);
    BorrowBelow(hour, 0, 24, day);
    CarryAbove(hour, 23, 24, day);
    // Month first into 1-12: the same as walking the days through the unclean months.
    const QVInt64 years = FloorDiv(mon - 1, 12);
    year += years;
    mon -= years * 12;
    // Whole 400-year cycles, then whole years, then months.
    if (day > days_in_gregorian_cycle || day < -days_in_gregorian_cycle) {
        QVInt64 cycles = day / days_in_gregorian_cycle;
        day -= cycles * days_in_gregorian_cycle;
        year += cycles * years_in_gregorian_cycle;
    }
    while (day > TwelveMonthsFrom(year, static_cast<int>(mon))) {
        day -= TwelveMonthsFrom(year, static_cast<int>(mon));
        year++;
    }
    while (day < 1 - TwelveMonthsFrom(year - 1, static_cast<int>(mon))) {
        day += TwelveMonthsFrom(year - 1, static_cast<int>(mon));
        year--;
    }
    while (day < 1) {
        if (--mon < 1) {
            mon = 12;
            year--;
        }
        day += days_in_month[Leap(year)][mon - 1];
    }
    while (day > days_in_month[Leap(year)][mon - 1]) {
        day -= days_in_month[Leap(year)][mon - 1];
        if (++mon > 12) {
            mon = 1;
            year++;
        }
    }
    date->tm_year = static_cast<int>(year - 1900);
    date->tm_mon = static_cast<int>(mon - 1);
    date->tm_mday = static_cast<int>(day);
    date->tm_hour = static_cast<int>(hour);
    date->tm_min = static_cast<int>(min);
    date->tm_sec = static_cast<int>(sec);
}

}  // namespace qvtime64

using qvtime64::CleanDateTime;
using qvtime64::SafeYear;
using qvtime64::SecondsBetweenYears;

extern "C" {

int cleanYear(int y, int m) {
    return static_cast<int>(y + FloorDiv(QVInt64{m} - 1, 12));
}

QVTime64_T QV_timegm64(const struct tm* date) {
    struct tm d = *date;
    CleanDateTime(&d);
    QVInt64 y = d.tm_year;
    QVInt64 days = 0;
    if (y > 100 || y < -300) {
        QVInt64 cycles = (y - 100) / years_in_gregorian_cycle;
        y -= cycles * years_in_gregorian_cycle;
        days = cycles * days_in_gregorian_cycle;
    }
    if (y > 70) {
        for (QVInt64 year = 70; year < y; year++) days += length_of_year[Leap(year + 1900)];
    } else if (y < 70) {
        for (QVInt64 year = 69; year >= y; year--) days -= length_of_year[Leap(year + 1900)];
    }
    days += julian_days_by_month[Leap(y + 1900)][d.tm_mon] + d.tm_mday - 1;
    return days * 86400 + QVInt64{d.tm_hour} * 3600 + QVInt64{d.tm_min} * 60 + d.tm_sec;
}

struct tm* QV_gmtime64_r(const QVTime64_T* in_time, struct tm* p) {
    QVInt64 time = *in_time;
    int sec = static_cast<int>(time % 60);
    time /= 60;
    int min = static_cast<int>(time % 60);
    time /= 60;
    int hour = static_cast<int>(time % 24);
    QVInt64 days = time / 24;
    if (sec < 0) {
        sec += 60;
        min--;
    }
    if (min < 0) {
        min += 60;
        hour--;
    }
    if (hour < 0) {
        hour += 24;
        days--;
    }
    int wday = static_cast<int>((days + 4) % 7);
    if (wday < 0) wday += 7;

    QVYear year = 70;  // years since 1900
    if (days >= 13879) {
        year = 108;
        days -= 13879;
    }
    int mon;
    if (days >= 0) {
        QVInt64 cycles = days / days_in_gregorian_cycle;
        days -= cycles * days_in_gregorian_cycle;
        year += cycles * years_in_gregorian_cycle;
        while (days >= length_of_year[Leap(year + 1900)]) {
            days -= length_of_year[Leap(year + 1900)];
            year++;
        }
        mon = 0;
        while (days >= days_in_month[Leap(year + 1900)][mon]) days -= days_in_month[Leap(year + 1900)][mon++];
    } else {
        year--;
        // N cycles move the year by +400N and the days by -146097N: both sides of the count
        // must move the same way, whatever the sign of N.
        QVInt64 cycles = days / days_in_gregorian_cycle + 1;
        days -= cycles * days_in_gregorian_cycle;
        year += cycles * years_in_gregorian_cycle;
        while (days < -length_of_year[Leap(year + 1900)]) {
            days += length_of_year[Leap(year + 1900)];
            year--;
        }
        mon = 11;
        while (days < -days_in_month[Leap(year + 1900)][mon]) days += days_in_month[Leap(year + 1900)][mon--];
        days += days_in_month[Leap(year + 1900)][mon];
    }
    if (!FitsInt(year)) {
        errno = EOVERFLOW;
        return nullptr;
    }
    p->tm_year = static_cast<int>(year);
    p->tm_mday = static_cast<int>(days) + 1;
    p->tm_yday = julian_days_by_month[Leap(year + 1900)][mon] + static_cast<int>(days);
    p->tm_sec = sec;
    p->tm_min = min;
    p->tm_hour = hour;
    p->tm_mon = mon;
    p->tm_wday = wday;
    p->tm_isdst = 0;
    return p;
}

QVTime64_T QV_mktime64(const struct tm* input) {
    struct tm d = *input;
    CleanDateTime(&d);
    if (date_in_safe_range(d)) return static_cast<QVTime64_T>(mktime(&d));
    const QVYear year = QVInt64{d.tm_year} + 1900;
    d.tm_year = SafeYear(year) - 1900;
    QVTime64_T t = static_cast<QVTime64_T>(mktime(&d));
    return t + SecondsBetweenYears(year, QVInt64{d.tm_year} + 1900);
}

QVTime64_T QV_timelocal64(const struct tm* date) {
    return QV_mktime64(date);
}

struct tm* QV_localtime64_r(const QVTime64_T* time, struct tm* local_tm) {
    struct tm gm;
    if (QV_gmtime64_r(time, &gm) == nullptr) return nullptr;
    const QVYear orig_year = gm.tm_year;
    const QVYear full = orig_year + 1900;
    if (full < 1970 || full > 2037) gm.tm_year = SafeYear(full) - 1900;
    const time_t safe_time = static_cast<time_t>(QV_timegm64(&gm));
    struct tm safe_date;
    if (localtime_r(&safe_time, &safe_date) == nullptr) return nullptr;
    QVYear year = orig_year;
    // The zone may move the date across 1 January, into the year before or after.
    if (safe_date.tm_mon - gm.tm_mon == 11) year--;
    if (safe_date.tm_mon - gm.tm_mon == -11) year++;
    if (!FitsInt(year)) {
        errno = EOVERFLOW;
        return nullptr;
    }
    *local_tm = safe_date;
    local_tm->tm_year = static_cast<int>(year);
    if (!qvtime64::IsLeap(year + 1900) && local_tm->tm_yday == 365) local_tm->tm_yday = 364;
    return local_tm;
}

char* QV_asctime64_r(const struct tm* date, char* result) {
    if (date->tm_wday < 0 || date->tm_wday > 6 || date->tm_mon < 0 || date->tm_mon > 11) return nullptr;
    // Room for every field at its widest; the caller's buffer holds the text it asks for.
    char line[96];
    std::snprintf(line, sizeof line, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n", wday_name[date->tm_wday],
                  mon_name[date->tm_mon], date->tm_mday, date->tm_hour, date->tm_min, date->tm_sec,
                  static_cast<long long>(date->tm_year) + 1900);
    char* out = result;
    for (const char* s = line; (*out++ = *s++) != '\0';) {
    }
    return result;
}

char* QV_ctime64_r(const QVTime64_T* time, char* result) {
    struct tm date;
    if (QV_localtime64_r(time, &date) == nullptr) return nullptr;
    return QV_asctime64_r(&date, result);
}

struct tm* QV_localtime64(const QVTime64_T* time) {
    tzset();
    return QV_localtime64_r(time, &Static_Return_Date);
}

struct tm* QV_gmtime64(const QVTime64_T* time) {
    return QV_gmtime64_r(time, &Static_Return_Date);
}

char* QV_asctime64(const struct tm* date) {
    // The process-wide area is 35 bytes: a longer line (fields far out of range) is refused, not
    // written past it.
    char line[96];
    if (QV_asctime64_r(date, line) == nullptr) return nullptr;
    if (std::snprintf(Static_Return_String, sizeof Static_Return_String, "%s", line) >=
        static_cast<int>(sizeof Static_Return_String))
        return nullptr;
    return Static_Return_String;
}

char* QV_ctime64(const QVTime64_T* time) {
    tzset();
    struct tm* date = QV_localtime64(time);
    return date == nullptr ? nullptr : QV_asctime64(date);
}

void QVTime64_version(void) {
    LVRegister(kBanner);
}

}  // extern "C"
