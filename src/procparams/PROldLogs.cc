// The holiday calendar (with Easter Monday) and the removal of daily log files older than a
// number of trading days.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "DL.h"
#include "PRArgs.h"
#include "PRInternal.h"

namespace {

long gKeepDays = 4;
int gCalendarDays = 0;
long gShortCalendar = 1;
std::atomic<std::time_t (*)()> gClock{nullptr};

constexpr std::time_t kDay = 86400;
// 1 January 1990 UTC: no daily log name carries an earlier date (two-digit years 90-99 are the
// 1990s, the others this century).
constexpr std::time_t kEarliestLogDay = 631152000;

std::time_t Now() {
    std::time_t (*clock)() = gClock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : std::time(nullptr);
}

std::tm Local(std::time_t t) {
    std::tm day{};
    localtime_r(&t, &day);
    return day;
}

bool IsEasterMonday(const std::tm& day) {
    if (day.tm_wday != 1) return false;
    int month = 0, mday = 0;
    PREasterSunday(day.tm_year + 1900, &month, &mday);
    if (month == 0) return false;
    if (month == 3 && mday == 31) {
        month = 4;
        mday = 1;
    } else {
        mday++;
    }
    return day.tm_mon + 1 == month && day.tm_mday == mday;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int month, int year) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

bool Digits(const char* text, std::size_t count) {
    for (std::size_t i = 0; i < count; i++)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

int Two(const char* text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

struct LogDate {
    int year, month, day;
};

// The date of a daily log name NAME_DD-MM.YY.log or NAME_DD-MM.YY_HHMM.log; false for any other
// name, so that nothing else in the directory is ever taken for an old log.
bool DailyLogDate(const char* name, LogDate* date) {
    std::size_t length = std::strlen(name);
    static const char kSuffix[] = ".log";
    if (length < 4 || std::strcmp(name + length - 4, kSuffix) != 0) return false;
    length -= 4;
    static const std::size_t kDate = 9;  // _DD-MM.YY
    if (length >= kDate + 5 && name[length - 5] == '_' && Digits(name + length - 4, 4)) {
        const int hour = Two(name + length - 4), minute = Two(name + length - 2);
        if (hour > 23 || minute > 59) return false;
        length -= 5;
    }
    if (length < kDate) return false;
    const char* d = name + length - kDate;
    if (d[0] != '_' || d[3] != '-' || d[6] != '.' || !Digits(d + 1, 2) || !Digits(d + 4, 2) || !Digits(d + 7, 2))
        return false;
    const int yy = Two(d + 7);
    date->year = yy < 90 ? 2000 + yy : 1900 + yy;
    date->month = Two(d + 4);
    date->day = Two(d + 1);
    return date->month >= 1 && date->month <= 12 && date->day >= 1 && date->day <= DaysIn(date->month, date->year);
}

struct Listing {
    std::vector<std::string> old;
};

// The listing being filled: the walk calls back synchronously on this thread, and a pointer
// never travels in the walk's LTUD (32 bits on Windows).
thread_local Listing* gListing = nullptr;

long Visit(const char*, const char* FileName, LTUD) {
    Listing* listing = gListing;
    LogDate date;
    if (!DailyLogDate(FileName, &date)) return 0;
    const std::tm limit = PRLimitDay(Now(), gKeepDays);
    if (std::make_tuple(date.year, date.month, date.day) <
        std::make_tuple(limit.tm_year + 1900, limit.tm_mon + 1, limit.tm_mday))
        listing->old.emplace_back(FileName);
    return 0;
}

}  // namespace

void PREasterSunday(int year, int* month, int* day) {
    if (year <= 1583) {
        *month = *day = 0;
        return;
    }
    const int a = year % 19, b = year / 100, n = year % 100, d = b / 4, e = b % 4;
    const int f = (b + 8) / 25, g = (b - f + 1) / 3;
    const int h = (19 * a + b - d - g + 15) % 30, i = n / 4, k = n % 4;
    const int L = (32 + 2 * e + 2 * i - h - k) % 7, m = (a + 11 * h + 22 * L) / 451;
    *month = (h + L - 7 * m + 114) / 31;
    *day = ((h + L - 7 * m + 114) % 31) + 1;
}

bool PRIsHoliday(const std::tm& day) {
    const int month = day.tm_mon + 1, mday = day.tm_mday;
    if (day.tm_wday == 0 || day.tm_wday == 6) return true;
    if ((month == 1 && mday == 1) || (month == 12 && mday == 25)) return true;
    if (gShortCalendar != 0) return false;
    static const int kLong[][2] = {{1, 6}, {4, 25}, {5, 1}, {8, 15}, {11, 1}, {12, 8}, {12, 26}};
    for (const auto& h : kLong)
        if (month == h[0] && mday == h[1]) return true;
    return IsEasterMonday(day);
}

std::tm PRLimitDay(std::time_t now, long NumDays) {
    // Every step goes back at least a day, so this many steps reach a local day before any date a
    // log name can carry, in any zone: a greater count saturates there, where no file is old, and
    // a count up to LONG_MAX returns at once instead of stepping (and wrapping the clock) for ever.
    const long reach = now > kEarliestLogDay ? static_cast<long>((now - kEarliestLogDay) / kDay) + 2 : 2;
    if (NumDays >= reach) return Local(now - reach * kDay);
    std::time_t t = now;
    if (gCalendarDays != 0) return Local(t - std::max(NumDays, 0L) * kDay);
    for (long i = 0; i < NumDays; i++) {
        t -= kDay;
        while (PRIsHoliday(Local(t))) t -= kDay;
    }
    return Local(t);
}

void PRSetClock(std::time_t (*now)()) { gClock.store(now, std::memory_order_release); }

extern "C" {

long RemoveOldLogs(char* Directory, long NumOldLogs) {
    gKeepDays = NumOldLogs < 1 ? 4 : NumOldLogs;
    Listing listing;
    gListing = &listing;
    const long listed = DLEnumFiles(Directory, 0, Visit);
    gListing = nullptr;
    if (listed != 0) return listed;
    for (const std::string& name : listing.old)
        if (DLRemove(Directory, name.c_str()) != 0) return -1;
    return 0;
}

void SetLastTraceDayFesta(int withFesta) { gCalendarDays = withFesta; }

void LogMsgSetCalendarioTarget(long CalendarioTarget) { gShortCalendar = CalendarioTarget; }

}  // extern "C"
