// Date and time values that depend on the local time zone. This program runs once in each zone of
// the table below (TZ=UTC, Europe/Rome, and the two with daylight-saving time in winter or during
// Ramadan: Europe/Dublin, Africa/Casablanca); the expected values follow the zone it runs in.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "SKTime.h"

namespace {

char* C(const char* s) {
    return const_cast<char*>(s);
}

// Per-zone expectations: the start instant and the local wall-clock offset of two moments.
struct Zone {
    const char* tz;
    time_t start;            // local 1980-01-01 00:00:00
    const char* summerText;  // TDATE text of 2024-07-15 23:30:00 UTC
    unsigned long summerTime;  // TIME of 2024-07-15 10:00:00 UTC
    int summerDay;             // local day of 2024-07-15 23:30:00 UTC
    const char* startText;     // TDATE text of the start instant
    const char* start1999Text; // TDATE text of the start instant plus 19 years and 5 days
    long laterShift;           // change of the standard offset since 1980 seen by dates from 2019 on
};

const Zone kZones[] = {
    {"UTC", 315532800, "15-07-2024 23:30:00", 10 * 3600, 15, "01-01-80 00:00:00", "01-01-99 00:00:00", 0},
    {"Europe/Rome", 315529200, "16-07-2024 01:30:00", 12 * 3600, 16, "01-01-80 00:00:00", "01-01-99 00:00:00", 0},
    // Irish standard time is the summer's +01; winter is its daylight-saving season (+00), so the
    // standard-time midnight that starts 1980 is 23:00 of the wall clock.
    {"Europe/Dublin", 315529200, "16-07-2024 00:30:00", 11 * 3600, 16, "31-12-79 23:00:00", "31-12-98 23:00:00",
     0},
    // Morocco moved its standard time from +00 to +01 in 2018 and keeps +00 during Ramadan as its
    // daylight-saving time: later standard midnights lie one hour nearer to the start.
    {"Africa/Casablanca", 315532800, "16-07-2024 00:30:00", 11 * 3600, 16, "01-01-80 00:00:00",
     "01-01-99 00:00:00", -3600},
};

const Zone* CurrentZone() {
    const char* tz = std::getenv("TZ");
    for (const Zone& z : kZones)
        if (tz != nullptr && std::strcmp(tz, z.tz) == 0) return &z;
    return nullptr;
}

class SKTimeZone : public ::testing::Test {
protected:
    void SetUp() override {
        zone = CurrentZone();
        if (zone == nullptr) GTEST_SKIP() << "run with TZ set to a zone of the table";
    }
    const Zone* zone = nullptr;
};

constexpr time_t kSummerNight = 1721086200;  // 2024-07-15 23:30:00 UTC
constexpr time_t kSummerMorning = 1721037600; // 2024-07-15 10:00:00 UTC

TEST_F(SKTimeZone, StartInstantIsLocal1980) {
    EXPECT_EQ(SKDate2TT(0), zone->start);
    EXPECT_EQ(SKTDate2TT(0), zone->start);
    EXPECT_EQ(SKTime2TT(3600), zone->start + 3600);
    EXPECT_EQ(SKTT2TDate(zone->start + 42), 42UL);
    EXPECT_EQ(SKTT2TDate(kSummerNight), static_cast<unsigned long>(kSummerNight - zone->start));
    EXPECT_EQ(SKTDate2TT(SKTT2TDate(kSummerNight)), kSummerNight);
}

// DATE counts from standard-time midnights, so whole days apart in every zone here.
TEST_F(SKTimeZone, DatesFromParts) {
    const unsigned long day = 86400;
    const unsigned long days1980To2024 = 16071;  // 1980-01-01 .. 2024-01-01
    EXPECT_EQ(SKYMD2Date(1980, 1, 1), 0UL);
    const unsigned long shift = static_cast<unsigned long>(zone->laterShift);
    EXPECT_EQ(SKYMD2Date(2024, 1, 1), days1980To2024 * day + shift);
    EXPECT_EQ(SKYMD2Date(2024, 3, 15), (days1980To2024 + 74) * day + shift);
    EXPECT_EQ(SKYMD2Date(2024, 7, 15), (days1980To2024 + 196) * day + shift);  // in summer time too
    EXPECT_EQ(SKYMD2Date(2024, 0, 15), SKYMD2Date(2024, 1, 15));
    EXPECT_EQ(SKYMD2Date(124, 3, 15), SKYMD2Date(2024, 3, 15));
    EXPECT_EQ(SKYMD2Date(2020, 2, 31), SKYMD2Date(2020, 3, 2));  // normalised
    EXPECT_EQ(SKString2Date(C("31-02-2020")), SKYMD2Date(2020, 3, 2));
    EXPECT_EQ(SKString2Date(C("15/03/99")), SKYMD2Date(1999, 3, 15));
    EXPECT_EQ(SKString2Date(C("15-03-2024")), SKYMD2Date(2024, 3, 15));
}

TEST_F(SKTimeZone, TimesFromParts) {
    EXPECT_EQ(SKHMS2Time(0, 0, 0), 0UL);
    EXPECT_EQ(SKHMS2Time(9, 30, 0), 34200UL);
    EXPECT_EQ(SKHMS2Time(23, 59, 59), 86399UL);
    EXPECT_EQ(SKHMS2Time(25, 0, 0), 90000UL);  // normalised into the next day
    EXPECT_EQ(SKString2Time(C("09:30:00")), 34200UL);
    EXPECT_EQ(SKString2Time(C("09.30")), 34200UL);
}

TEST_F(SKTimeZone, FromSystemTime) {
    EXPECT_EQ(SKTT2Time(kSummerMorning), zone->summerTime);
    EXPECT_EQ(SKTT2Date(kSummerNight), SKYMD2Date(2024, 7, zone->summerDay));
    EXPECT_EQ(SKTT2Date(SKDate2TT(SKYMD2Date(2024, 7, 15))), SKYMD2Date(2024, 7, 15));
    // The wall-clock day of the start instant: 1 January 1980, or 31 December 1979 in Dublin.
    const bool startOnNewYearsEve = std::strncmp(zone->startText, "31-12-79", 8) == 0;
    EXPECT_EQ(SKTT2Date(zone->start), startOnNewYearsEve ? 0UL - 86400UL : 0UL);
}

TEST_F(SKTimeZone, Writers) {
    char buf[64];
    EXPECT_STREQ(SKDate2String(buf, sizeof buf, 0), "01-01-1980");
    EXPECT_STREQ(SKDate2String(buf, sizeof buf, SKString2Date(nullptr)), "01-01-1980");
    EXPECT_STREQ(SKDate2String(buf, sizeof buf, SKYMD2Date(2024, 3, 15)), "15-03-2024");
    EXPECT_STREQ(SKDate2String(buf, sizeof buf, SKYMD2Date(2024, 7, 15)), "15-07-2024");
    EXPECT_STREQ(SKTime2String(buf, sizeof buf, SKHMS2Time(9, 30, 0)), "09:30:00");
    EXPECT_STREQ(SKTDate2String(buf, sizeof buf, SKTT2TDate(kSummerNight)), zone->summerText);
    EXPECT_STREQ(SKTDate2String(buf, sizeof buf, 0), zone->startText);
    EXPECT_STREQ(SKTDate2String(buf, sizeof buf, SKTT2TDate(zone->start + (19 * 365 + 5) * 86400)),
                 zone->start1999Text);
    EXPECT_EQ(SKDate2String(nullptr, 64, 0), nullptr);
    EXPECT_EQ(SKTDate2String(nullptr, 64, 0), nullptr);
}

TEST_F(SKTimeZone, TDateWithoutSeparatorsHasNoMiddleBlank) {
    char buf[64];
    SKSetDateSeparator(0);
    SKSetTimeSeparator(0);
    SKTDate2String(buf, sizeof buf, SKTT2TDate(kSummerMorning));
    SKSetDateSeparator('-');
    SKSetTimeSeparator(':');
    char hours[32];
    std::snprintf(hours, sizeof hours, "%02lu0000", zone->summerTime / 3600);
    std::string expect = std::string("15072024") + hours;
    EXPECT_EQ(buf, expect);
    SKSetTimeSeparator(0);
    SKTDate2String(buf, sizeof buf, SKTT2TDate(kSummerMorning));
    SKSetTimeSeparator(':');
    EXPECT_EQ(std::string(buf).substr(10, 1), " ");
}

// The clocks agree with the system's local breakdown of a reading taken just before or after.
TEST_F(SKTimeZone, Clocks) {
    auto ldateAt = [](time_t t) {
        struct tm tm {};
        localtime_r(&t, &tm);
        return SKYMD2LDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    };
    auto secondsAt = [](time_t t) {
        struct tm tm {};
        localtime_r(&t, &tm);
        return tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
    };
    time_t before = time(nullptr);
    SKLDate ldate = SKGetLDateNow();
    SKLTime ltime = SKGetLTimeNow();
    SKETime etime = SKGetETimeNow();
    unsigned long both[2] = {0, 0};
    SKGetLDateAndETimeNow(&both[0], &both[1]);
    time_t after = time(nullptr);

    EXPECT_TRUE(ldate == ldateAt(before) || ldate == ldateAt(after));
    EXPECT_TRUE(both[0] == ldateAt(before) || both[0] == ldateAt(after));
    for (unsigned long v : {etime, both[1]}) {
        long secs = static_cast<long>(v / 100000000 * 3600 + v / 1000000 % 100 * 60 + v / 10000 % 100);
        EXPECT_GE(secs, secondsAt(before) - (secondsAt(after) < secondsAt(before) ? 86400 : 0));
        EXPECT_LE(v / 1000000 % 100, 59UL);
        EXPECT_LE(v % 10000, 9999UL);
        EXPECT_LT(v, 2400000000UL);
    }
    EXPECT_LT(ltime, 24000000UL);
    EXPECT_LE(ltime % 100, 99UL);
    SKGetLDateAndETimeNow(nullptr, nullptr);
    unsigned long only = 0;
    SKGetLDateAndETimeNow(&only, nullptr);
    EXPECT_NE(only, 0UL);
}

// Days from 1970-01-01 to a civil date, from the proleptic calendar alone (no zone involved).
long DaysFromCivil(int y, int m, int d) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    return static_cast<long>(timegm(&tm) / 86400);
}

// A local wall-clock moment as the system sees it (daylight saving decided by the zone).
time_t LocalMoment(int y, int m, int d, int h, int mi, int s) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

struct Moment {
    int y, m, d, h, mi, s;
};

// The zone's standard offset in a year, read from the system: the offset of a noon of that year
// that the zone does not mark as daylight saving. Zones change their standard offset (Morocco
// moved to +01 in 2018 and back later), so the tables follow the installed zone data.
long StandardOffset(int y) {
    for (int m = 1; m <= 12; ++m) {
        struct tm tm {};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = 1;
        tm.tm_hour = 12;
        tm.tm_isdst = -1;
        const time_t when = mktime(&tm);
        struct tm local {};
        localtime_r(&when, &local);
        if (local.tm_isdst == 0) return local.tm_gmtoff;
    }
    return 0;
}

// Year ends, leap days, the days on which daylight saving starts or ends in Rome and Dublin, and
// days of winter time in Dublin and of Ramadan time in Casablanca.
const Moment kMoments[] = {
    {1980, 1, 1, 0, 0, 0},    {1980, 2, 29, 12, 0, 0},  {1999, 12, 31, 23, 59, 59}, {2000, 1, 1, 0, 0, 0},
    {2000, 2, 29, 6, 7, 8},   {2024, 3, 31, 0, 30, 0},  {2024, 3, 31, 3, 30, 0},    {2024, 3, 31, 23, 59, 59},
    {2024, 6, 21, 12, 0, 0},  {2024, 10, 27, 0, 15, 0}, {2024, 10, 27, 4, 0, 0},    {2024, 12, 31, 23, 0, 0},
    {2038, 1, 19, 3, 14, 8},  {2099, 7, 1, 0, 0, 1},    {2024, 1, 15, 0, 0, 0},     {2024, 3, 15, 9, 30, 0},
    {2024, 4, 1, 0, 0, 0},    {2024, 11, 30, 23, 59, 59},
};

// DATE is whole days after the start, midnights read in standard time: the civil day count times
// 86400, moved by the change of the zone's standard offset where it has changed since 1980.
TEST_F(SKTimeZone, DateAndTimeOfLocalMoments) {
    const long start = DaysFromCivil(1980, 1, 1);
    for (const Moment& t : kMoments) {
        SCOPED_TRACE(::testing::Message() << t.y << "-" << t.m << "-" << t.d << " " << t.h << ":" << t.mi);
        const unsigned long date = static_cast<unsigned long>((DaysFromCivil(t.y, t.m, t.d) - start) * 86400L +
                                                              (StandardOffset(1980) - StandardOffset(t.y)));
        const unsigned long time = static_cast<unsigned long>(t.h * 3600 + t.mi * 60 + t.s);
        const time_t when = LocalMoment(t.y, t.m, t.d, t.h, t.mi, t.s);
        EXPECT_EQ(SKYMD2Date(t.y, t.m, t.d), date);
        EXPECT_EQ(SKTT2Date(when), date);
        EXPECT_EQ(SKTT2Time(when), time);
        EXPECT_EQ(SKHMS2Time(t.h, t.mi, t.s), time);
        EXPECT_EQ(SKTT2TDate(when), static_cast<unsigned long>(when - zone->start));

        char expect[64];
        char buf[64];
        std::snprintf(expect, sizeof expect, "%02d-%02d-%04d", t.d, t.m, t.y);
        EXPECT_STREQ(SKDate2String(buf, sizeof buf, date), expect);
        EXPECT_EQ(SKString2Date(expect), date);
        std::snprintf(expect, sizeof expect, "%02d:%02d:%02d", t.h, t.mi, t.s);
        EXPECT_STREQ(SKTime2String(buf, sizeof buf, time), expect);
        EXPECT_EQ(SKString2Time(expect), time);
        // The TDATE year: counted from 1900 before 2000, in full from 2000 on.
        std::snprintf(expect, sizeof expect, "%02d-%02d-%02d %02d:%02d:%02d", t.d, t.m,
                      t.y < 2000 ? t.y - 1900 : t.y, t.h, t.mi, t.s);
        EXPECT_STREQ(SKTDate2String(buf, sizeof buf, SKTT2TDate(when)), expect);
    }
}

// Before the start instant the seconds wrap in the unsigned width and the writers show the day.
TEST_F(SKTimeZone, BeforeTheStartWraps) {
    char buf[64];
    EXPECT_EQ(SKYMD2Date(1979, 12, 31), 0UL - 86400UL);
    EXPECT_STREQ(SKDate2String(buf, sizeof buf, SKYMD2Date(1979, 12, 31)), "31-12-1979");
    EXPECT_EQ(SKHMS2Time(-1, 0, 0), 0UL - 3600UL);
    EXPECT_STREQ(SKTime2String(buf, sizeof buf, SKHMS2Time(-1, 0, 0)), "23:00:00");
    EXPECT_EQ(SKTT2TDate(zone->start - 1), ULONG_MAX);
}

// The start instant is kept for the life of the process, whatever happens to the zone later.
TEST_F(SKTimeZone, StartInstantSurvivesAZoneChange) {
    const time_t start = SKDate2TT(0);
    const std::string saved = std::getenv("TZ");
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    EXPECT_EQ(SKDate2TT(0), start);
    setenv("TZ", saved.c_str(), 1);
    tzset();
}

}  // namespace
