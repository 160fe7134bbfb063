// 64-bit UTC conversions against an independent day count, safe years, and the text line.
#include "QVTime64.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CivilDays.h"
#include "QVTime64Internal.h"

namespace {

using civil::CivilFromDays;
using civil::DaysFromCivil;
using civil::FloorDiv;
using Civil = civil::Date;

using civil::Tm;

// One instant checked both ways against the independent formula.
void CheckInstant(QVTime64_T t) {
    // Floor division keeps rest within 0 to 86399 before the epoch too: t = -1 gives day -1 and
    // rest 86399, where truncating division would give day 0 and rest -1.
    const QVInt64 days = FloorDiv(t, 86400);
    const QVInt64 rest = t - days * 86400;
    const Civil c = CivilFromDays(days);
    struct tm out;
    ASSERT_NE(QV_gmtime64_r(&t, &out), nullptr) << t;
    // Widened before the addition because tm_year reaches INT_MAX in ExtremesOfTheRange, where
    // adding 1900 as an int would overflow.
    ASSERT_EQ(QVInt64{out.tm_year} + 1900, c.y) << t;
    ASSERT_EQ(out.tm_mon + 1, c.m) << t;
    ASSERT_EQ(out.tm_mday, c.d) << t;
    ASSERT_EQ(QVInt64{out.tm_hour} * 3600 + out.tm_min * 60 + out.tm_sec, rest) << t;
    ASSERT_EQ(out.tm_wday, civil::WeekDay(days)) << t;
    ASSERT_EQ(out.tm_yday, days - DaysFromCivil(c.y, 1, 1)) << t;
    ASSERT_EQ(out.tm_isdst, 0);
    ASSERT_EQ(QV_timegm64(&out), t) << t;
}

void Sweep(QVTime64_T from, QVTime64_T to, QVTime64_T step) {
    for (QVTime64_T t = from; t <= to; t += step) {
        CheckInstant(t);
        // A failed ASSERT leaves only CheckInstant, so without this check the loop would go on and
        // report the same fault for thousands of instants.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// A prime that shares no factor with the 86400 seconds of a day, so successive samples keep
// landing on different times of day.
constexpr QVTime64_T kStep = 7919;
constexpr QVTime64_T k2p40 = QVTime64_T{1} << 40;

TEST(QVTime64, RoundTripAgainstDayCountAcrossRange) {
    if (std::getenv("QVTIME64_FULL_SWEEP") != nullptr) {
        // Every 7919th second of the whole range (minutes): on request only.
        Sweep(-k2p40, k2p40, kStep);
        return;
    }
    // The whole range at a coarse prime stride, then every 7919th second around the places
    // where the arithmetic changes path: the epoch, 2008, the 32-bit limits, year 0, year 10000,
    // and the two ends.
    Sweep(-k2p40, k2p40, kStep * 10007);
    // Each window reaches 1 << 25 seconds, about 388 days, to either side, so it includes a change
    // of year. The last two centres are moved inwards by that amount to keep their windows within
    // -2^40 to 2^40.
    const QVTime64_T centres[] = {0,           1199145600,   INT32_MAX,     INT32_MIN,     -62167219200,
                                  253402300800, -k2p40 + (1 << 25), k2p40 - (1 << 25)};
    for (QVTime64_T c : centres) Sweep(c - (1 << 25), c + (1 << 25), kStep);
}

TEST(QVTime64, EveryLeapDayOfNegativeYearsRoundTrips) {
    for (QVInt64 y = -2000; y <= 0; y += 4) {
        // Passes over century years such as -1900 that have no 29 February; -2000, -1600 and 0
        // stay in.
        if (!qvtime64::IsLeap(y)) continue;
        struct tm d = Tm(y, 2, 29, 12);
        QVTime64_T t = QV_timegm64(&d);
        EXPECT_EQ(t, DaysFromCivil(y, 2, 29) * 86400 + 12 * 3600) << y;
        CheckInstant(t);
    }
}

TEST(QVTime64, ExtremesOfTheRange) {
    // The first and last second whose year fits tm_year.
    const QVTime64_T first = DaysFromCivil(QVInt64{INT_MIN} + 1900, 1, 1) * 86400;
    // Summed in 64 bits, since INT_MAX + 1900 does not fit an int; 86399 leads from the start of
    // 31 December to its last second.
    const QVTime64_T last = DaysFromCivil(QVInt64{INT_MAX} + 1900, 12, 31) * 86400 + 86399;
    CheckInstant(first);
    CheckInstant(last);
    const QVTime64_T beyond[] = {INT64_MAX, INT64_MIN, last + 1, first - 1};
    for (QVTime64_T t : beyond) {
        struct tm out;
        // Cleared before each call so that an EOVERFLOW left by an earlier one cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(QV_gmtime64_r(&t, &out), nullptr) << t;
        EXPECT_EQ(errno, EOVERFLOW);
        errno = 0;
        EXPECT_EQ(QV_localtime64_r(&t, &out), nullptr) << t;
        EXPECT_EQ(errno, EOVERFLOW);
    }
}

TEST(QVTime64, SafeYearKeepsCalendar) {
    for (QVInt64 y = -10000; y <= 10000; y++) {
        const int s = qvtime64::SafeYear(y);
        // All of 1971 to 2037 lies between 0 and INT32_MAX with more than two weeks to spare, so a
        // zone offset cannot push a safe year out of 32-bit time.
        ASSERT_GE(s, 1971) << y;
        ASSERT_LE(s, 2037) << y;
        ASSERT_EQ(qvtime64::IsLeap(s), qvtime64::IsLeap(y)) << y;
        // Equal leap status and an equal weekday on 1 January give every date of both years the
        // same weekday and day of the year. 2100, for example, is no leap year and starts on a
        // Friday, as 2027 does.
        ASSERT_EQ(civil::WeekDay(DaysFromCivil(s, 1, 1)), civil::WeekDay(DaysFromCivil(y, 1, 1))) << y << " -> " << s;
        ASSERT_EQ(qvtime64::SecondsBetweenYears(y, s), (DaysFromCivil(y, 1, 1) - DaysFromCivil(s, 1, 1)) * 86400) << y;
    }
    const struct {
        QVInt64 year;
        int safe;
    } cases[] = {{2100, 2027}, {2400, 2028}, {1900, 1979}, {2038, 2010}, {1970, 1998}, {1971, 1971}, {2037, 2037}};
    for (const auto& c : cases) EXPECT_EQ(qvtime64::SafeYear(c.year), c.safe) << c.year;
}

TEST(QVTime64, TimegmEdgeCases) {
    // Fields outside their range must carry into the next larger one: minute -1 of 10 May is 23:59
    // on 9 May (86340), and day 0 of March is the last of February. Tm takes a 1-based month, so 0
    // is December of the year before and -12 the December before that.
    const struct {
        struct tm date;
        QVTime64_T expected;
    } cases[] = {
        {Tm(2038, 1, 19, 3, 14, 8), 2147483648LL},
        {Tm(1901, 12, 13, 20, 45, 51), -2147483649LL},
        {Tm(10000, 1, 1), 253402300800LL},
        {Tm(1970, 1, 1), 0},
        {Tm(2021, 3, 0), DaysFromCivil(2021, 2, 28) * 86400},
        {Tm(2024, 2, 30), DaysFromCivil(2024, 3, 1) * 86400},
        {Tm(2024, 5, 10, 0, -1), DaysFromCivil(2024, 5, 9) * 86400 + 86340},
        {Tm(2024, 5, 10, 0, 0, -1), DaysFromCivil(2024, 5, 9) * 86400 + 86399},
        {Tm(2024, 5, 10, 25), DaysFromCivil(2024, 5, 11) * 86400 + 3600},
        {Tm(2024, 5, 10, -1), DaysFromCivil(2024, 5, 9) * 86400 + 23 * 3600},
        {Tm(2024, 13, 1), DaysFromCivil(2025, 1, 1) * 86400},
        {Tm(2024, 0, 1), DaysFromCivil(2023, 12, 1) * 86400},
        {Tm(2024, -11, 1), DaysFromCivil(2023, 1, 1) * 86400},
        {Tm(2024, -12, 1), DaysFromCivil(2022, 12, 1) * 86400},
        {Tm(2024, 1, 1000000), (DaysFromCivil(2024, 1, 1) + 999999) * 86400},
        {Tm(2024, 1, -1000000), (DaysFromCivil(2024, 1, 1) - 1000001) * 86400},
        {Tm(2024, 1, 1, 0, 0, 60), DaysFromCivil(2024, 1, 1) * 86400 + 60},  // a leap second stays
    };
    for (const auto& c : cases) {
        const struct tm before = c.date;
        EXPECT_EQ(QV_timegm64(&c.date), c.expected) << asctime(&c.date);
        // The system's mktime normalises its argument in place; here the carried fields must not
        // be written back.
        EXPECT_EQ(std::memcmp(&before, &c.date, sizeof before), 0) << "argument changed";
    }
}

TEST(QVTime64, GmtimeEdgeCases) {
    QVTime64_T t = -1;
    struct tm out;
    ASSERT_NE(QV_gmtime64_r(&t, &out), nullptr);
    EXPECT_EQ(out.tm_year, 69);
    EXPECT_EQ(out.tm_mon, 11);
    EXPECT_EQ(out.tm_mday, 31);
    EXPECT_EQ(out.tm_hour * 3600 + out.tm_min * 60 + out.tm_sec, 86399);
    EXPECT_EQ(out.tm_wday, 3);
    EXPECT_EQ(out.tm_yday, 364);
    t = 0;
    ASSERT_NE(QV_gmtime64_r(&t, &out), nullptr);
    EXPECT_EQ(out.tm_year, 70);
    EXPECT_EQ(out.tm_mday, 1);
    EXPECT_EQ(out.tm_wday, 4);
    EXPECT_EQ(QV_gmtime64(&t), QV_gmtime64(&t));  // one process-wide area
}

TEST(QVTime64, CleanYearMovesByWholeYears) {
    // Months count from 1, so 1 to 12 stay, 0 to -11 fall in the year before and -12 starts the
    // one before that. Truncating division alone would leave month 0 in 2024.
    const int cases[][3] = {{2024, 1, 2024}, {2024, 12, 2024}, {2024, 13, 2025}, {2024, 0, 2023},
                            {2024, -11, 2023}, {2024, -12, 2022}, {2024, 25, 2026}};
    for (const auto& c : cases) EXPECT_EQ(cleanYear(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

TEST(QVTime64, AsctimeLine) {
    char buf[64];
    struct tm d = Tm(2020, 1, 1);
    // Tm leaves the weekday at 0, and the line prints the field as given, so Wednesday is set by
    // hand.
    d.tm_wday = 3;
    ASSERT_NE(QV_asctime64_r(&d, buf), nullptr);
    EXPECT_STREQ(buf, "Wed Jan  1 00:00:00 2020\n");
    EXPECT_STREQ(QV_asctime64(&d), "Wed Jan  1 00:00:00 2020\n");
    d.tm_year = 12345 - 1900;
    EXPECT_STREQ(QV_asctime64(&d), "Wed Jan  1 00:00:00 12345\n");
    d.tm_wday = 7;
    EXPECT_EQ(QV_asctime64_r(&d, buf), nullptr);
    d.tm_wday = -1;
    EXPECT_EQ(QV_asctime64_r(&d, buf), nullptr);
    // Valid again, so that the month alone causes the next refusal.
    d.tm_wday = 0;
    d.tm_mon = 12;
    EXPECT_EQ(QV_asctime64_r(&d, buf), nullptr);
}

TEST(QVTime64, AsctimeStaticAreaRefusesALongerLine) {
    // Fields far out of range would write more than the 35-byte area holds.
    struct tm d = Tm(2020, 1, 1);
    // INT_MIN takes 11 characters, which brings the line to about 50 bytes against 26 for an
    // ordinary one. QV_asctime64_r is given no buffer size, so its caller must provide the room,
    // here 96 bytes.
    d.tm_mday = INT_MIN;
    d.tm_hour = INT_MIN;
    d.tm_year = INT_MIN;
    EXPECT_EQ(QV_asctime64(&d), nullptr);
    char buf[96];
    EXPECT_NE(QV_asctime64_r(&d, buf), nullptr);
}

}  // namespace
