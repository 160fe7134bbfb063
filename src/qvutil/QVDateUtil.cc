// Calendar helpers on the packed date and time values: the local offset from UTC, leap years,
// day arithmetic on LDATE (by the calendar alone, through the system's local time, and through
// the 64-bit calendar time), sums of times of day, conversions and fixed-position texts.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "QVTime64.h"
#include "QVUtil.h"
#include "QVUtilInternal.h"

namespace {

constexpr int QVmonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days before each month of a common year.
constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int LocalUTC_offset = 0;
int LocalDaylightSavingTime = 0;
std::once_flag LocalUTC_offset_once_control;

struct Ymd {
    long y, m, d;
};

Ymd Split(SKLDate date) {
    return {static_cast<long>(date / 10000), static_cast<long>(date / 100 % 100), static_cast<long>(date % 100)};
}

SKLDate Pack(long y, long m, long d) {
    return static_cast<SKLDate>(y * 10000 + m * 100 + d);
}

SKLDate PackTm(const struct tm& t) {
    return Pack(t.tm_year + 1900L, t.tm_mon + 1L, t.tm_mday);
}

SKMTime PackMTime(long h, long m, long s, long ms) {
    return static_cast<SKMTime>(h * 10000000 + m * 100000 + s * 1000 + ms);
}

// Local midnight of the date read in standard time (daylight-saving flag clear), at hour.
struct tm Midnight(SKLDate date, int hour) {
    const Ymd v = Split(date);
    struct tm t {};
    t.tm_year = static_cast<int>(v.y - 1900);
    t.tm_mon = static_cast<int>(v.m - 1);
    t.tm_mday = static_cast<int>(v.d);
    t.tm_hour = hour;
    t.tm_isdst = 0;
    return t;
}

// The day count of the calendar: year * 365 + day + the months before + leap days before.
long long DayNumber(long long y, long long m, long long d) {
    const long long ly = m <= 2 ? y - 1 : y;
    const long long idx = m < 1 ? 0 : (m > 12 ? 11 : m - 1);
    return y * 365 + d + kDaysBefore[idx] + ly / 4 - ly / 100 + ly / 400;
}

Ymd FromDayNumber(long long n) {
    long long y = n / 365;
    while (y > 0 && DayNumber(y, 1, 1) > n) y--;
    while (DayNumber(y + 1, 1, 1) <= n) y++;
    long long doy = n - DayNumber(y, 1, 1);  // 0-based
    int m = 1;
    while (m < 12 && doy >= QVdaysInCurrentMonth(static_cast<int>(y), m)) doy -= QVdaysInCurrentMonth(static_cast<int>(y), m++);
    return {static_cast<long>(y), m, static_cast<long>(doy + 1)};
}

// Months outside 1-12 and days outside the month carried into the larger units first.
long long DayNumberOf(SKLDate date) {
    const Ymd v = Split(date);
    // The month field of a packed date is 0 to 99: month 0 is December of the year before.
    const long long y = v.y + (v.m + 11) / 12 - 1;
    const long long m = (v.m + 11) % 12 + 1;
    return DayNumber(y, m, 1) + v.d - 1;
}

// Local noon of the date, the daylight-saving flag left to the system. Day arithmetic through the
// system's clock starts here rather than at midnight: every change of a zone's offset (daylight
// saving in summer or in winter, as in Dublin or Casablanca, and changes of the standard offset)
// is a matter of hours, so whole days added to noon land on noon of the right date, give or take
// those hours, and never cross a date boundary. A standard-time midnight would, where the
// daylight-saving offset is negative or the standard offset changes between the two dates.
time_t LocalNoon(SKLDate date) {
    struct tm t = Midnight(date, 12);
    t.tm_isdst = -1;
    return mktime(&t);
}

// The days between two moments built at the same wall time of two dates: whole days give or take
// the hours by which the zone's offset changed between the dates (Casablanca's standard time moved
// in 1984, 1986 and 2018), so the count is rounded to the nearest day, returned sign-extended.
unsigned long WholeDays(int64_t seconds) {
    return static_cast<unsigned long>(static_cast<long>((seconds + (seconds < 0 ? -43200 : 43200)) / 86400));
}

QVTime64_T Midnight64(SKLDate date) {
    const int offset = QVgetLocalUTC_offset(nullptr);
    struct tm t = Midnight(date, offset > 0 ? offset : 0);
    return QV_mktime64(&t);
}

// atol over the characters gathered from fixed positions: each field takes up to its width from
// the text, never past its terminator, right-aligned in that width as "%w.ws" writes it.
struct Field {
    size_t pos, width;
};

template <size_t N>
long ReadFields(const char* s, const Field (&fields)[N]) {
    if (s == nullptr) return 0;
    size_t len = 0;
    for (const Field& f : fields) len = std::max(len, f.pos + f.width);
    len = strnlen(s, len);
    char text[32];
    size_t out = 0;
    for (const Field& f : fields) {
        const size_t have = f.pos < len ? std::min(f.width, len - f.pos) : 0;
        for (size_t i = have; i < f.width; i++) text[out++] = ' ';
        std::memcpy(text + out, s + f.pos, have);
        out += have;
    }
    text[out] = '\0';
    return std::strtol(text, nullptr, 10);
}

long ReadNumber(const char* s) {
    return s == nullptr ? 0 : std::strtol(s, nullptr, 10);
}

// The packed value of a number read, scaled in the unsigned arithmetic of the packed types.
unsigned long Scaled(long n, unsigned long scale) {
    return static_cast<unsigned long>(n) * scale;
}

}  // namespace

extern "C" {

// ---- Calendar facts

int QVgetLocalUTC_offset(int* p_local_isdst) {
    std::call_once(LocalUTC_offset_once_control, [] {
        const time_t now = time(nullptr);
        struct tm utc {}, local {};
        gmtime_r(&now, &utc);
        localtime_r(&now, &local);
        utc.tm_isdst = 0;  // read back as local standard time
        LocalDaylightSavingTime = local.tm_isdst;
        const double diff = std::difftime(mktime(&local), mktime(&utc));
        LocalUTC_offset = static_cast<int>(std::ceil(diff / 3600.0));
    });
    if (p_local_isdst != nullptr) *p_local_isdst = LocalDaylightSavingTime;
    return LocalUTC_offset;
}

int QVisLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 1 : 0;
}

int QVdaysInCurrentYear(int y) {
    return QVisLeapYear(y) ? 366 : 365;
}

int QVdaysInCurrentMonth(int y, int m) {
    if (m < 1 || m > 12) return 0;  // no such month
    return QVmonthDays[m - 1] + (m == 2 ? QVisLeapYear(y) : 0);
}

// ---- Day arithmetic

SKLDate QVfastAddLDateDays(SKLDate date, int days) {
    if (days == 0) return date;
    const Ymd v = FromDayNumber(DayNumberOf(date) + days);
    return Pack(v.y, v.m, v.d);
}

SKLDate QVAddLDateDays(SKLDate date, int days) {
    const time_t start = LocalNoon(date);
    if (start == static_cast<time_t>(-1)) return 0;
    // The product is taken in 32 bits, as the count is bounded to +-24855 days; wrapping is
    // explicit so that a larger count is a wrong date, not undefined behaviour.
    const int32_t shift = static_cast<int32_t>(static_cast<uint32_t>(days) * 86400u);
    const time_t sum = start + shift;
    struct tm out;
    if (localtime_r(&sum, &out) == nullptr) return 0;
    return PackTm(out);
}

SKLDate QVAddLDateDays_t64(SKLDate date, int days) {
    const QVTime64_T t = Midnight64(date) + static_cast<QVTime64_T>(days) * 86400;
    struct tm out;
    // East of UTC the moment built is UTC midnight; west of it, local midnight.
    const bool east = QVgetLocalUTC_offset(nullptr) >= 0;
    if ((east ? QV_gmtime64_r(&t, &out) : QV_localtime64_r(&t, &out)) == nullptr) return 0;
    return PackTm(out);
}

unsigned long QVfastDiffLDates(SKLDate higherDate, SKLDate lowerDate) {
    const Ymd h = Split(higherDate), l = Split(lowerDate);
    return static_cast<unsigned long>(DayNumber(h.y, h.m, h.d) - DayNumber(l.y, l.m, l.d));
}

unsigned long QVDiffLDates(SKLDate higherDate, SKLDate lowerDate) {
    const time_t th = LocalNoon(higherDate);
    if (th == static_cast<time_t>(-1)) return 0;
    const time_t tl = LocalNoon(lowerDate);
    // The difference is taken as a 32-bit count of seconds (spans below about 68 years).
    return WholeDays(static_cast<int32_t>(static_cast<uint32_t>(th - tl)));
}

unsigned long QVDiffLDates_t64(SKLDate higherDate, SKLDate lowerDate) {
    return WholeDays(Midnight64(higherDate) - Midnight64(lowerDate));
}

// ---- Sums of times of day

SKMTime QVsumMTime(SKMTime t1, SKMTime t2) {
    unsigned long ms = t1 % 1000 + t2 % 1000;
    unsigned long s = t1 / 1000 % 100 + t2 / 1000 % 100 + ms / 1000;
    unsigned long m = t1 / 100000 % 100 + t2 / 100000 % 100 + s / 60;
    unsigned long h = t1 / 10000000 % 100 + t2 / 10000000 % 100 + m / 60;
    return PackMTime(static_cast<long>(h % 24), static_cast<long>(m % 60), static_cast<long>(s % 60),
                     static_cast<long>(ms % 1000));
}

SKMTime QVsumMSecToMTime(SKMTime t, int mSec) {
    long ms = static_cast<long>(t % 1000) + mSec;
    long s = static_cast<long>(t / 1000 % 100) + qvutil::KnuthDiv(ms, 1000);
    long m = static_cast<long>(t / 100000 % 100) + qvutil::KnuthDiv(s, 60);
    long h = static_cast<long>(t / 10000000 % 100) + qvutil::KnuthDiv(m, 60);
    return PackMTime(QVknuthModule(h, 24), QVknuthModule(m, 60), QVknuthModule(s, 60), QVknuthModule(ms, 1000));
}

SKMTime QVaddSecToMTime(SKMTime t, time_t sec) {
    long long ms = static_cast<long long>(QV_MTime2iMillisecSinceMdn(t)) + static_cast<long long>(sec % 86400) * 1000;
    if (ms < 0) ms += 86400000;
    return QV_iMillisecSinceMdn2MTime(static_cast<unsigned long>(ms));
}

// ---- Counts since midnight and reorderings

int QV_LTime2iHundthsOfSecSinceMdn(SKLTime Time) {
    const long hh = static_cast<long>(Time / 1000000 % 100), mm = static_cast<long>(Time / 10000 % 100);
    const long ss = static_cast<long>(Time / 100 % 100), cc = static_cast<long>(Time % 100);
    return static_cast<int>(((hh * 60 + mm) * 60 + ss) * 100 + cc);
}

SKLTime QV_iHundthsOfSecSinceMdn2LTime(int Time) {
    const long cc = Time % 100, secs = Time / 100;
    const long ss = secs % 60, mins = secs / 60;
    const long mm = mins % 60, hh = mins / 60;
    return static_cast<SKLTime>(hh * 1000000 + mm * 10000 + ss * 100 + cc);
}

SKMTime QV_iMillisecSinceMdn2MTime(unsigned long msecsSinceMidnight) {
    const unsigned long ms = msecsSinceMidnight % 1000, secs = msecsSinceMidnight / 1000;
    return PackMTime(static_cast<long>(secs / 3600 % 24), static_cast<long>(secs / 60 % 60),
                     static_cast<long>(secs % 60), static_cast<long>(ms));
}

unsigned long QV_MTime2iMillisecSinceMdn(SKMTime mtime) {
    return mtime / 10000000 * 3600000 + mtime / 100000 % 100 * 60000 + mtime / 1000 % 100 * 1000 + mtime % 1000;
}

SKLDate QV_iMMDDYYYY2LDate(int Date) {
    const long year = Date % 10000, md = Date / 10000;
    return Pack(year, md / 100, md % 100);
}

int QV_LDate2iMMDDYYYY(SKLDate Date) {
    const Ymd v = Split(Date);
    return static_cast<int>(v.m * 1000000 + v.d * 10000 + v.y);
}

SKLTime QV_lHHMM2LTime(long HHMM) {
    return Scaled(HHMM, 10000);
}

// ---- Conversions with time_t

SKMTime QVtime_t2MTime(time_t time) {
    return PackMTime(static_cast<long>(time / 3600 % 24), static_cast<long>(time / 60 % 60),
                     static_cast<long>(time % 60), 0);
}

SKETime QVtime_t2ETime(time_t time) {
    return static_cast<SKETime>(QVtime_t2MTime(time) * 10);
}

time_t QVMTime2time_t(SKMTime time) {
    return static_cast<time_t>(time / 10000000 % 100 * 3600 + time / 100000 % 100 * 60 + time / 1000 % 100);
}

time_t QVETime2time_t(SKETime time) {
    return QVMTime2time_t(time / 10);
}

SKLDate QVtime_t2LDate(time_t time) {
    struct tm t {};
    localtime_r(&time, &t);
    return PackTm(t);
}

SKLDate QV_UTCtime_t2LDate(time_t UTCtime) {
    struct tm t {};
    gmtime_r(&UTCtime, &t);
    return PackTm(t);
}

time_t QVLDate2time_t(SKLDate date) {
    struct tm t = Midnight(date, 0);
    t.tm_isdst = -1;
    return mktime(&t);
}

SKLTime QVGetLTimeUTC_GMTNow(void) {
    const time_t now = time(nullptr);
    return QVtime_t2MTime(now) / 10;
}

SKLDate QVGetLDateUTC_GMTNow(void) {
    return QV_UTCtime_t2LDate(time(nullptr));
}

// ---- Fixed-position parsers

SKMTime QV_sHHcMM2MTime(char* s) {
    return Scaled(ReadFields(s, {Field{0, 2}, Field{3, 2}}), 100000);
}

SKMTime QV_sHHcMMcSS2MTime(char* s) {
    return Scaled(ReadFields(s, {Field{0, 2}, Field{3, 2}, Field{6, 2}}), 1000);
}

SKMTime QV_sHHMMSS2MTime(char* s) {
    return Scaled(ReadNumber(s), 1000);
}

SKLDate QV_sDDcMMcYYYY2LDate(char* s) {
    return static_cast<SKLDate>(ReadFields(s, {Field{6, 4}, Field{3, 2}, Field{0, 2}}));
}

SKLDate QV_sMMcDDcYYYY2LDate(char* s) {
    return static_cast<SKLDate>(ReadFields(s, {Field{6, 4}, Field{0, 2}, Field{3, 2}}));
}

SKLDate QV_sYYYYcMMcDD2LDate(char* s) {
    return static_cast<SKLDate>(ReadFields(s, {Field{0, 4}, Field{5, 2}, Field{8, 2}}));
}

SKLDate QV_sYYYYMM2LDate(char* s) {
    return Scaled(ReadNumber(s), 100);
}

SKLDate QV_sYYYYMMDD2LDate(char* s) {
    return static_cast<SKLDate>(ReadNumber(s));
}

SKMTime QV_sYYYYMMDDHHMMSSsss2MTime(char* s) {
    // A text shorter than its date part has no time digits.
    if (s == nullptr || strnlen(s, 8) < 8) return 0;
    return static_cast<SKMTime>(ReadNumber(s + 8));
}

SKLDate QV_sYYYYMMDDHHMMSSsss2LDate(char* s) {
    char date[9] = {};
    if (s != nullptr) std::memcpy(date, s, strnlen(s, 8));
    return static_cast<SKLDate>(ReadNumber(date));
}

// ---- Formatters

// Three fields of at most 2, 2 and width digits with two separators, and the terminator.
char* WriteTriple(char* dst, int a, char c1, int b, char c2, int c, int width) {
    char text[48];
    const int n = std::snprintf(text, sizeof text, "%02d%c%02d%c%0*d", a, c1, b, c2, width, c);
    std::memcpy(dst, text, static_cast<size_t>(n) + 1);
    return dst;
}

char* QV_MTime2sHHc1MMc2SS(char* dst, SKMTime mtime, char c1, char c2) {
    if (dst == nullptr) return nullptr;
    return WriteTriple(dst, static_cast<int>(mtime / 10000000 % 100), c1, static_cast<int>(mtime / 100000 % 100), c2,
                       static_cast<int>(mtime / 1000 % 100), 2);
}

char* QVLDate2MMc1DDc2YYYY(char* MMc1DDc2YYYY, SKLDate ldate, char c1, char c2) {
    const Ymd v = Split(ldate);
    return WriteTriple(MMc1DDc2YYYY, static_cast<int>(v.m), c1, static_cast<int>(v.d), c2, static_cast<int>(v.y % 10000), 4);
}

}  // extern "C"
