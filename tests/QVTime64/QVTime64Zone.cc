// Local-time conversions against the system's own, in the zone this process runs in (TZ is set
// per test entry to a POSIX rule). The system applies the rule from 1970 on, so it is the
// reference itself from 1970; before 1970 the reference is the system's conversion in the safe
// year, moved back by the independent day count.
#include "QVTime64.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "CivilDays.h"
#include "QVTime64Internal.h"

namespace {

std::string Zone() {
    const char* tz = std::getenv("TZ");
    return tz == nullptr ? "" : tz;
}

using civil::Tm;

class QVTime64Zone : public ::testing::Test {
protected:
    void SetUp() override {
        if (Zone().empty()) GTEST_SKIP() << "run with TZ set to a POSIX zone rule";
        tzset();
    }
};

int64_t UtcYear(QVTime64_T t) {
    return civil::CivilFromDays(civil::FloorDiv(t, 86400)).y;
}

// Seconds that move 1 January of year to 1 January of its safe year.
int64_t ToSafeYear(int64_t year) {
    return (civil::DaysFromCivil(qvtime64::SafeYear(year), 1, 1) - civil::DaysFromCivil(year, 1, 1)) * 86400;
}

// The expected local breakdown of t: clock fields, flag and offset from the system (in the safe
// year before 1970), calendar fields from the independent day count of the local instant.
struct tm Reference(QVTime64_T t) {
    const int64_t year = UtcYear(t);
    const time_t sys = static_cast<time_t>(year < 1970 ? t + ToSafeYear(year) : t);
    struct tm want;
    EXPECT_NE(localtime_r(&sys, &want), nullptr);
    const int64_t days = civil::FloorDiv(t + want.tm_gmtoff, 86400);
    const civil::Date d = civil::CivilFromDays(days);
    want.tm_year = static_cast<int>(d.y - 1900);
    want.tm_mon = static_cast<int>(d.m - 1);
    want.tm_mday = static_cast<int>(d.d);
    want.tm_wday = static_cast<int>(civil::WeekDay(days));
    want.tm_yday = static_cast<int>(days - civil::DaysFromCivil(d.y, 1, 1));
    return want;
}

// QV_mktime64 outside the window: the system's mktime, in the safe year before 1970.
QVTime64_T ReferenceMktime(struct tm date) {
    const int64_t year = int64_t{date.tm_year} + 1900;
    if (year >= 1970) return static_cast<QVTime64_T>(mktime(&date));
    date.tm_year = qvtime64::SafeYear(year) - 1900;
    return static_cast<QVTime64_T>(mktime(&date)) - ToSafeYear(year);
}

void ExpectSameBreakdown(const struct tm& got, const struct tm& want, long long t) {
    ASSERT_EQ(got.tm_year, want.tm_year) << t;
    ASSERT_EQ(got.tm_mon, want.tm_mon) << t;
    ASSERT_EQ(got.tm_mday, want.tm_mday) << t;
    ASSERT_EQ(got.tm_hour, want.tm_hour) << t;
    ASSERT_EQ(got.tm_min, want.tm_min) << t;
    ASSERT_EQ(got.tm_sec, want.tm_sec) << t;
    ASSERT_EQ(got.tm_wday, want.tm_wday) << t;
    ASSERT_EQ(got.tm_yday, want.tm_yday) << t;
    ASSERT_EQ(got.tm_isdst, want.tm_isdst) << t;
    ASSERT_EQ(got.tm_gmtoff, want.tm_gmtoff) << t;
}

TEST_F(QVTime64Zone, MktimeEqualsSystemInsideWindow) {
    // Every local date of the window at a prime stride of seconds, both daylight flags.
    for (QVTime64_T t = INT32_MIN + 2 * 86400LL; t < INT32_MAX - 2 * 86400LL; t += 7919LL * 131) {
        time_t tt = static_cast<time_t>(t);
        struct tm local;
        ASSERT_NE(localtime_r(&tt, &local), nullptr);
        for (int isdst : {-1, 0, 1}) {
            struct tm a = local, b = local;
            a.tm_isdst = b.tm_isdst = isdst;
            ASSERT_EQ(QV_mktime64(&a), static_cast<QVTime64_T>(mktime(&b))) << t << " isdst " << isdst;
        }
    }
    // The hours around the daylight-saving changes (the first two weeks of the month or its last
    // week), which exist twice or not at all.
    for (int year = 1902; year <= 2037; year++)
        for (int mon : {3, 10, 11})
            for (int mday = 1; mday <= 31; mday += mday == 14 ? 10 : 1)
                for (int hour = 1; hour < 4; hour++)
                    for (int isdst : {-1, 0, 1}) {
                        struct tm a = Tm(year, mon, mday, hour, 30, 0, isdst), b = a;
                        ASSERT_EQ(QV_mktime64(&a), static_cast<QVTime64_T>(mktime(&b)))
                            << year << "-" << mon << "-" << mday << " " << hour << " isdst " << isdst;
                    }
}

TEST_F(QVTime64Zone, MktimeAndLocaltimeOutsideWindow) {
    // Years -3000 to 12000: the safe-year mapping must give what the system gives itself.
    for (long long year = -3000; year <= 12000; year += 37) {
        for (int mon : {1, 3, 7, 10, 12}) {
            struct tm a = Tm(year, mon, mon == 12 ? 31 : 15, mon == 12 ? 23 : 12, 30, 15);
            QVTime64_T t = ReferenceMktime(a);
            ASSERT_EQ(QV_mktime64(&a), t) << year << "-" << mon;
            struct tm got;
            ASSERT_NE(QV_localtime64_r(&t, &got), nullptr);
            ExpectSameBreakdown(got, Reference(t), t);
            if (HasFatalFailure()) return;
        }
    }
}

TEST_F(QVTime64Zone, LocaltimeEqualsSystemAcrossRange) {
    const QVTime64_T k2p40 = QVTime64_T{1} << 40;
    for (QVTime64_T t = -k2p40; t <= k2p40; t += 7919LL * 100003) {
        struct tm got;
        ASSERT_NE(QV_localtime64_r(&t, &got), nullptr) << t;
        ExpectSameBreakdown(got, Reference(t), t);
        if (HasFatalFailure()) return;
    }
    // Around New Year, where the zone moves the local date into the other year.
    for (long long year : {-2001LL, 1LL, 1969LL, 1970LL, 2037LL, 2038LL, 2100LL, 9999LL}) {
        struct tm d = Tm(year, 1, 1);
        const QVTime64_T midnight = QV_timegm64(&d);
        for (QVTime64_T t = midnight - 12 * 3600; t <= midnight + 12 * 3600; t += 1800) {
            struct tm got;
            ASSERT_NE(QV_localtime64_r(&t, &got), nullptr);
            ExpectSameBreakdown(got, Reference(t), t);
            if (HasFatalFailure()) return;
        }
    }
}

TEST_F(QVTime64Zone, FarYearsShiftFromTheirSafeYear) {
    for (long long year : {1000LL, 3000LL}) {
        struct tm far = Tm(year, 1, 1);
        const int safe = qvtime64::SafeYear(year);
        struct tm near = Tm(safe, 1, 1);
        EXPECT_EQ(QV_mktime64(&far), QV_mktime64(&near) + qvtime64::SecondsBetweenYears(year, safe)) << year;
        EXPECT_EQ(QV_timelocal64(&far), QV_mktime64(&far));
    }
}

TEST_F(QVTime64Zone, CtimeIsTheLineOfTheLocalBreakdown) {
    const QVTime64_T times[] = {0, 1700000000, -62167219200LL, 253402300799LL};
    for (QVTime64_T t : times) {
        struct tm local;
        ASSERT_NE(QV_localtime64_r(&t, &local), nullptr);
        char want[64], got[64];
        ASSERT_NE(QV_asctime64_r(&local, want), nullptr);
        ASSERT_NE(QV_ctime64_r(&t, got), nullptr);
        EXPECT_STREQ(got, want);
        EXPECT_STREQ(QV_ctime64(&t), want);
        ExpectSameBreakdown(*QV_localtime64(&t), local, t);
    }
}

}  // namespace
