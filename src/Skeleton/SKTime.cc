// Date and time values: the seconds-from-1980 types (DATE, TIME, TDATE), the decimal packings
// (LDATE, LTIME, MTIME, DTIME, ETIME), the clocks, differences, separators, writers and parsers.
//
// Packed values may come from the wire with any bits set, so every split and difference is done
// in unsigned arithmetic (no signed overflow) and every writer stays within the caller's length.
#include "SKTime.h"

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Local 1980-01-01 00:00:00 with the daylight-saving flag clear, computed once per process.
std::atomic<time_t> gStart{0};

time_t SKStartTime() {
    time_t start = gStart.load(std::memory_order_relaxed);
    if (start == 0) {
        struct tm tm {};
        tm.tm_mday = 1;
        tm.tm_mon = 0;
        tm.tm_year = 80;
        start = mktime(&tm);
        gStart.store(start, std::memory_order_relaxed);
    }
    return start;
}

// Offsets from the start instant, wrapping rather than overflowing for values out of range.
unsigned long SinceStart(time_t t) {
    return static_cast<unsigned long>(t) - static_cast<unsigned long>(SKStartTime());
}

time_t FromStart(unsigned long value) {
    return static_cast<time_t>(static_cast<unsigned long>(SKStartTime()) + value);
}

// A broken-down local time with only the given parts set, daylight-saving flag clear.
unsigned long MakeLocal(int year, int mon, int mday, int hour, int min, int sec) {
    struct tm tm {};
    tm.tm_year = year;
    tm.tm_mon = mon;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = 0;
    return SinceStart(mktime(&tm));
}

// Local breakdown of start + value; a value the system cannot break down gives all zeros.
struct tm LocalOf(unsigned long value) {
    struct tm tm {};
    time_t t = FromStart(value);
    if (localtime_r(&t, &tm) == nullptr) tm = {};
    return tm;
}

// The breakdown of start + value in local standard time, the time DATE and TIME values are made
// in (daylight-saving flag clear). Where the clock is on daylight-saving time the wall time is
// moved by the zone's own difference, which mktime measures: positive in most zones, negative
// where winter is the daylight-saving season (Europe/Dublin, Africa/Casablanca).
struct tm StandardOf(unsigned long value) {
    struct tm tm = LocalOf(value);
    if (tm.tm_isdst <= 0) return tm;
    const time_t t = FromStart(value);
    struct tm standard = tm;
    standard.tm_isdst = 0;
    const time_t asStandard = mktime(&standard);
    if (asStandard == static_cast<time_t>(-1)) return tm;
    // The wall time moved by the difference, in calendar arithmetic that involves no zone.
    using namespace std::chrono;
    const sys_days day{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
    const sys_seconds wall = day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec} +
                             seconds{static_cast<long long>(t - asStandard)};
    const sys_days moved = floor<days>(wall);
    const year_month_day ymd{moved};
    const hh_mm_ss<seconds> hms{wall - moved};
    struct tm out = tm;
    out.tm_year = static_cast<int>(ymd.year()) - 1900;
    out.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    out.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    out.tm_hour = static_cast<int>(hms.hours().count());
    out.tm_min = static_cast<int>(hms.minutes().count());
    out.tm_sec = static_cast<int>(hms.seconds().count());
    out.tm_isdst = 0;
    return out;
}

char gDateSep[2] = {'-', 0};
char gTimeSep[2] = {':', 0};

int SetSeparator(char (&sep)[2], int c) {
    int previous = sep[0];
    sep[0] = static_cast<char>(c);
    return previous;
}

// The parts of a packed time: value / unit0, then each remainder by the next unit.
struct Parts {
    long h, m, s, f;
};

Parts Split(unsigned long v, unsigned long hourUnit, unsigned long minUnit, unsigned long secUnit) {
    return Parts{static_cast<long>(v / hourUnit), static_cast<long>(v % hourUnit / minUnit),
                 static_cast<long>(v % minUnit / secUnit), static_cast<long>(v % secUnit)};
}

constexpr unsigned long kLTime[] = {1000000, 10000, 100};
constexpr unsigned long kMTime[] = {10000000, 100000, 1000};
constexpr unsigned long kDTime[] = {100000000, 1000000, 10000};

// What an hour, a minute, a second and one unit of the fraction count in a difference.
struct Weights {
    unsigned long hour, min, sec, frac;
};

// totime minus fromtime, each the weighted sum of its parts; summed unsigned so that values far
// out of range wrap instead of overflowing.
long DiffIn(unsigned long fromtime, unsigned long totime, const unsigned long (&units)[3], Weights w) {
    auto weigh = [&](unsigned long v) {
        return v / units[0] * w.hour + v % units[0] / units[1] * w.min + v % units[1] / units[2] * w.sec +
               v % units[2] * w.frac;
    };
    return static_cast<long>(weigh(totime) - weigh(fromtime));
}

// snprintf bounded by the caller's length; nothing is written for a length of 0 or less.
template <typename... Args>
char* Write(char* dst, int len, const char* fmt, Args... args) {
    if (dst == nullptr) return nullptr;
    if (len > 0) std::snprintf(dst, static_cast<size_t>(len), fmt, args...);
    return dst;
}

char* WriteTime(char* dst, int len, unsigned long v, const unsigned long (&units)[3], const char* fmt) {
    Parts p = Split(v, units[0], units[1], units[2]);
    return Write(dst, len, fmt, p.h, gTimeSep, p.m, gTimeSep, p.s, gTimeSep, p.f);
}

// Reads a number as atoi does: leading blanks, a sign, digits up to the first non-digit.
int ReadPart(const char* p) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') p++;
    int value = 0;
    for (; *p >= '0' && *p <= '9'; p++) value = value * 10 + (*p - '0');
    return negative ? -value : value;
}

// The fixed forms: parts at 0, 3, 6 (and 9), separators at 2, 5 (and 8), the text cut at count.
struct Fixed {
    int part[4];
};

Fixed ReadFixed(const char* src, int count, int parts) {
    char work[16] = {};
    for (int i = 0; i < count && src[i] != '\0'; i++) work[i] = src[i];
    for (int i = 1; i < parts; i++) work[3 * i - 1] = '\0';
    work[count] = '\0';
    Fixed f{};
    for (int i = 0; i < parts; i++) f.part[i] = ReadPart(work + 3 * i);
    return f;
}

unsigned long U(int v) {
    return static_cast<unsigned long>(static_cast<long>(v));
}

// HH?MM?SS?f of count characters, packed by one of the clock packings.
using ClockPacking = unsigned long (*)(unsigned long, unsigned long, unsigned long, unsigned long);

unsigned long ReadClock(const char* src, int count, ClockPacking pack) {
    if (src == nullptr) return 0;
    Fixed f = ReadFixed(src, count, 4);
    return pack(U(f.part[0]), U(f.part[1]), U(f.part[2]), U(f.part[3]));
}

void NowLocal(struct tm* tm, long* usec) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    if (localtime_r(&secs, tm) == nullptr) *tm = {};
    *usec = tv.tv_usec;
}

}  // namespace

extern "C" {

SKTDate SKTT2TDate(time_t T) {
    return SinceStart(T);
}

time_t SKTDate2TT(unsigned long tdate) {
    return FromStart(tdate);
}

time_t SKDate2TT(unsigned long date) {
    return FromStart(date);
}

time_t SKTime2TT(unsigned long time) {
    return FromStart(time);
}

SKDate SKTT2Date(time_t T) {
    struct tm tm {};
    if (localtime_r(&T, &tm) == nullptr) tm = {};
    return MakeLocal(tm.tm_year, tm.tm_mon, tm.tm_mday, 0, 0, 0);
}

SKTime SKTT2Time(time_t T) {
    struct tm tm {};
    if (localtime_r(&T, &tm) == nullptr) tm = {};
    return MakeLocal(80, 0, 1, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

SKDate SKYMD2Date(int y, int m, int d) {
    return MakeLocal(y > 1900 ? y - 1900 : y, m > 0 ? m - 1 : m, d, 0, 0, 0);
}

SKTime SKHMS2Time(int h, int m, int s) {
    return MakeLocal(80, 0, 1, h, m, s);
}

SKLDate SKYMD2LDate(unsigned long year, unsigned long month, unsigned long day) {
    return year * 10000 + month * 100 + day;
}

SKLTime SKHMS2LTime(unsigned long hour, unsigned long min, unsigned long sec, unsigned long csec) {
    return hour * kLTime[0] + min * kLTime[1] + sec * kLTime[2] + csec;
}

SKMTime SKHMS2MTime(unsigned long hour, unsigned long min, unsigned long sec, unsigned long msec) {
    return hour * kMTime[0] + min * kMTime[1] + sec * kMTime[2] + msec;
}

SKLTime SKHMS2DTime(unsigned long hour, unsigned long min, unsigned long sec, unsigned long dsec) {
    return hour * kDTime[0] + min * kDTime[1] + sec * kDTime[2] + dsec;
}

SKETime SKHMS2ETime(int hour, int min, int sec, int dm) {
    return SKHMS2DTime(U(hour), U(min), U(sec), U(dm));
}

int SKDayOfLDate(SKLDate ldate) {
    return static_cast<int>(ldate % 100);
}

int SKMonthOfLDate(SKLDate ldate) {
    return static_cast<int>(ldate % 10000 / 100);
}

int SKYearOfLDate(SKLDate ldate) {
    return static_cast<int>(ldate / 10000);
}

SKLDate SKGetLDateNow(void) {
    time_t now = time(nullptr);
    struct tm tm {};
    if (localtime_r(&now, &tm) == nullptr) tm = {};
    return SKYMD2LDate(U(tm.tm_year + 1900), U(tm.tm_mon + 1), U(tm.tm_mday));
}

SKLTime SKGetLTimeNow(void) {
    struct tm tm;
    long usec;
    NowLocal(&tm, &usec);
    return SKHMS2LTime(U(tm.tm_hour), U(tm.tm_min), U(tm.tm_sec), static_cast<unsigned long>(usec / 10000));
}

SKETime SKGetETimeNow(void) {
    struct tm tm;
    long usec;
    NowLocal(&tm, &usec);
    return SKHMS2ETime(tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(usec / 100));
}

void SKGetLDateAndETimeNow(unsigned long* ldate, unsigned long* etime) {
    struct tm tm;
    long usec;
    NowLocal(&tm, &usec);
    if (etime != nullptr) *etime = SKHMS2ETime(tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(usec / 100));
    if (ldate != nullptr) *ldate = SKYMD2LDate(U(tm.tm_year + 1900), U(tm.tm_mon + 1), U(tm.tm_mday));
}

long SKDiffLTime(SKLTime fromtime, SKLTime totime) {
    return DiffIn(fromtime, totime, kLTime, Weights{3600, 60, 1, 0});
}

long SKDiffLTimeCent(SKLTime fromtime, SKLTime totime) {
    return DiffIn(fromtime, totime, kLTime, Weights{360000, 6000, 100, 1});
}

long SKDiffETime(SKETime fromtime, SKETime totime) {
    return DiffIn(fromtime, totime, kDTime, Weights{3600, 60, 1, 0});
}

long SKDiffETimeDM(SKETime fromtime, SKETime totime) {
    return DiffIn(fromtime, totime, kDTime, Weights{36000000, 600000, 10000, 1});
}

int SKSetDateSeparator(int sep) {
    return SetSeparator(gDateSep, sep);
}

int SKSetTimeSeparator(int sep) {
    return SetSeparator(gTimeSep, sep);
}

char* SKLDate2String(char* dst, int len, SKLDate ldate) {
    return Write(dst, len, "%02ld%s%02ld%s%04ld", static_cast<long>(ldate % 100), gDateSep,
                 static_cast<long>(ldate % 10000 / 100), gDateSep, static_cast<long>(ldate / 10000));
}

char* SKDate2String(char* dst, int len, SKDate date) {
    if (dst == nullptr) return nullptr;
    struct tm tm = StandardOf(date);
    return Write(dst, len, "%02d%s%02d%s%04d", tm.tm_mday, gDateSep, tm.tm_mon + 1, gDateSep, tm.tm_year + 1900);
}

char* SKTime2String(char* dst, int len, SKTime time) {
    if (dst == nullptr) return nullptr;
    struct tm tm = StandardOf(time);
    return Write(dst, len, "%02d%s%02d%s%02d", tm.tm_hour, gTimeSep, tm.tm_min, gTimeSep, tm.tm_sec);
}

char* SKTDate2String(char* dst, int len, SKTDate tdate) {
    if (dst == nullptr) return nullptr;
    struct tm tm = LocalOf(tdate);
    // Years before 2000 as counted from 1900 (two digits), later ones in full.
    int year = tm.tm_year < 100 ? tm.tm_year : tm.tm_year + 1900;
    const char* middle = gDateSep[0] == '\0' && gTimeSep[0] == '\0' ? "" : " ";
    return Write(dst, len, "%02d%s%02d%s%02d%s%02d%s%02d%s%02d", tm.tm_mday, gDateSep, tm.tm_mon + 1, gDateSep,
                 year, middle, tm.tm_hour, gTimeSep, tm.tm_min, gTimeSep, tm.tm_sec);
}

char* SKLTime2String(char* dst, int len, SKLTime ltime) {
    if (ltime > 24000000UL) return SKDTime2String(dst, len, ltime);
    return WriteTime(dst, len, ltime, kLTime, "%02ld%s%02ld%s%02ld%s%02ld");
}

char* SKMTime2String(char* dst, int len, SKMTime mtime) {
    return WriteTime(dst, len, mtime, kMTime, "%02ld%s%02ld%s%02ld%s%03ld");
}

char* SKDTime2String(char* dst, int len, SKLTime dtime) {
    return WriteTime(dst, len, dtime, kDTime, "%02ld%s%02ld%s%02ld%s%04ld");
}

char* SKETime2String(char* dst, int len, SKETime etime) {
    return SKDTime2String(dst, len, etime);
}

SKLDate SKString2LDate(char* src) {
    if (src == nullptr) return 0;
    Fixed f = ReadFixed(src, 10, 3);
    return SKYMD2LDate(U(f.part[2]), U(f.part[1]), U(f.part[0]));
}

SKDate SKString2Date(char* src) {
    if (src == nullptr) return 0;
    Fixed f = ReadFixed(src, 10, 3);
    return SKYMD2Date(f.part[2], f.part[1], f.part[0]);
}

SKTime SKString2Time(char* src) {
    if (src == nullptr) return 0;
    Fixed f = ReadFixed(src, 8, 3);
    return SKHMS2Time(f.part[0], f.part[1], f.part[2]);
}

SKLTime SKString2LTime(char* src) {
    return ReadClock(src, 11, SKHMS2LTime);
}

SKMTime SKString2MTime(char* src) {
    return ReadClock(src, 12, SKHMS2MTime);
}

SKLTime SKString2DTime(char* src) {
    return ReadClock(src, 13, SKHMS2DTime);
}

}  // extern "C"
