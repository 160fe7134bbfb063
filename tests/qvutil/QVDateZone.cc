// Calendar arithmetic in the zone this process runs in (TZ is set per test entry to a POSIX rule,
// or to a zone of the installed zone data whose daylight-saving time runs in winter or during
// Ramadan): the three day adders agree with each other and with an independent day count for every
// day of 1902-2037, differences stay whole days across daylight-saving changes and changes of the
// standard offset, and the local offset is that of standard time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "CivilDays.h"
#include "QVUtil.h"

namespace {

struct Zone {
    const char* tz;
    int offset;  // hours of standard time, rounded up
};

const Zone kZones[] = {
    {"UTC0", 0},
    {"CET-1CEST,M3.5.0,M10.5.0/3", 1},
    {"EST5EDT,M3.2.0,M11.1.0", -5},
    {"IST-5:30", 6},
    // Standard time +01 since 1968, winter (+00) its daylight-saving season.
    {"Europe/Dublin", 1},
    // Standard time +01 since 2018 (+00 before, +01 in 1984-1985), Ramadan at +00 its daylight
    // saving.
    {"Africa/Casablanca", 1},
};

// The zone data is installed when a named zone knows its winter abbreviation (a missing zone
// reads as UTC).
bool ZoneDataPresent(const char* tz) {
    if (std::strchr(tz, '/') == nullptr) return true;
    const time_t winter = 1705320000;  // 2024-01-15 12:00 UTC
    struct tm local;
    localtime_r(&winter, &local);
    return std::strcmp(local.tm_zone, "UTC") != 0;
}

const Zone* CurrentZone() {
    const char* tz = std::getenv("TZ");
    for (const Zone& z : kZones)
        if (tz != nullptr && std::strcmp(tz, z.tz) == 0) return &z;
    return nullptr;
}

SKLDate LDate(const civil::Date& d) {
    return static_cast<SKLDate>(d.y * 10000 + d.m * 100 + d.d);
}

class QVDateZone : public ::testing::Test {
protected:
    void SetUp() override {
        zone = CurrentZone();
        if (zone == nullptr) GTEST_SKIP() << "run with TZ set to one of the zones of kZones";
        tzset();
        ASSERT_TRUE(ZoneDataPresent(zone->tz)) << "no zone data for " << zone->tz << " (package tzdata)";
    }
    const Zone* zone = nullptr;
};

TEST_F(QVDateZone, LocalOffsetIsStandardTimeRoundedUp) {
    int isdst = -1;
    EXPECT_EQ(QVgetLocalUTC_offset(&isdst), zone->offset);
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    EXPECT_EQ(isdst, local.tm_isdst);
    EXPECT_EQ(QVgetLocalUTC_offset(nullptr), zone->offset);
}

TEST_F(QVDateZone, ThreeAddersAgreeEveryDay) {
    const int64_t first = civil::DaysFromCivil(1902, 1, 1), last = civil::DaysFromCivil(2037, 12, 31);
    for (int64_t day = first; day <= last; day++) {
        const SKLDate date = LDate(civil::CivilFromDays(day));
        for (int n : {0, 1, -1, 365, -365, 10000, -10000}) {
            const SKLDate want = LDate(civil::CivilFromDays(day + n));
            ASSERT_EQ(QVfastAddLDateDays(date, n), want) << date << " + " << n;
            ASSERT_EQ(QVAddLDateDays(date, n), want) << date << " + " << n;
            ASSERT_EQ(QVAddLDateDays_t64(date, n), want) << date << " + " << n;
        }
    }
}

// Dates where a zone's clock is off its standard time or its standard offset changed: Dublin's
// winter, the days either side of its changes, Casablanca's Ramadan of 2024 and its change of
// standard time in 2018, the spring and autumn changes of the POSIX rules.
TEST_F(QVDateZone, WholeDaysLandOnTheirDateInEverySeason) {
    const struct {
        SKLDate date;
        int days;
        SKLDate want;
    } cases[] = {
        {20240115, 0, 20240115},  {20240115, 1, 20240116},  {20240115, -1, 20240114}, {20241231, 1, 20250101},
        {20240330, 1, 20240331},  {20240331, 1, 20240401},  {20241026, 2, 20241028},  {20241028, -2, 20241026},
        {20240309, 2, 20240311},  {20241102, 2, 20241104},  {20240320, 0, 20240320},  {20240320, 30, 20240419},
        {20181027, 2, 20181029},  {20181029, -2, 20181027}, {20170101, 3650, 20261230}, {20261230, -3650, 20170101},
        {19840315, 1, 19840316},  {19840316, -1, 19840315}, {19671231, 1500, 19720208}, {19720208, -1500, 19671231},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVAddLDateDays(c.date, c.days), c.want) << c.date << " + " << c.days;
        EXPECT_EQ(QVAddLDateDays_t64(c.date, c.days), c.want) << c.date << " + " << c.days;
        EXPECT_EQ(QVfastAddLDateDays(c.date, c.days), c.want) << c.date << " + " << c.days;
        EXPECT_EQ(static_cast<long>(QVDiffLDates(c.want, c.date)), c.days) << c.want << " - " << c.date;
        EXPECT_EQ(static_cast<long>(QVDiffLDates_t64(c.want, c.date)), c.days) << c.want << " - " << c.date;
    }
}

TEST_F(QVDateZone, SixtyFourBitAdderServesAnyYear) {
    const struct {
        SKLDate date;
        int days;
    } cases[] = {{15821015, -1}, {10101, 1}, {99991231, -1}, {18500301, -1}, {24000228, 1}, {30000101, 2000000}};
    for (const auto& c : cases) {
        const int64_t day = civil::DaysFromCivil(c.date / 10000, c.date / 100 % 100, c.date % 100);
        const SKLDate want = LDate(civil::CivilFromDays(day + c.days));
        EXPECT_EQ(QVAddLDateDays_t64(c.date, c.days), want) << c.date << " + " << c.days;
        EXPECT_EQ(QVfastAddLDateDays(c.date, c.days), want) << c.date << " + " << c.days;
        EXPECT_EQ(static_cast<long>(QVDiffLDates_t64(want, c.date)), c.days) << c.date;
    }
}

TEST_F(QVDateZone, YearsUpTo1900AreCalendarYearsToo) {
    // The broken-down year is always counted from 1900, so 1850 is not read as the year 3750.
    EXPECT_EQ(QVAddLDateDays(18500301, -1), 18500228u);
    EXPECT_EQ(QVAddLDateDays(19000228, 1), 19000301u);
    EXPECT_EQ(static_cast<long>(QVDiffLDates(18500301, 18500201)), 28);
    EXPECT_EQ(static_cast<long>(QVDiffLDates(19010101, 19000101)), 365);
}

TEST_F(QVDateZone, DifferencesAreWholeDaysAcrossDaylightSaving) {
    // Spans over the spring and autumn changes of both rules, and over no change.
    const struct {
        SKLDate higher, lower;
        long days;
    } cases[] = {
        {20240401, 20240330, 2}, {20241028, 20241026, 2}, {20240311, 20240309, 2}, {20241104, 20241102, 2},
        {20241231, 20240101, 365}, {20240101, 20241231, -365}, {20240331, 20240331, 0}, {19700101, 19691231, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<long>(QVDiffLDates(c.higher, c.lower)), c.days) << c.higher << " - " << c.lower;
        EXPECT_EQ(static_cast<long>(QVDiffLDates_t64(c.higher, c.lower)), c.days) << c.higher << " - " << c.lower;
        EXPECT_EQ(static_cast<long>(QVfastDiffLDates(c.higher, c.lower)), c.days) << c.higher << " - " << c.lower;
    }
    for (int64_t day = civil::DaysFromCivil(1971, 1, 1); day < civil::DaysFromCivil(2037, 1, 1); day += 3) {
        const SKLDate lower = LDate(civil::CivilFromDays(day));
        for (int n : {1, 7, 200}) {
            const SKLDate higher = LDate(civil::CivilFromDays(day + n));
            ASSERT_EQ(static_cast<long>(QVDiffLDates(higher, lower)), n) << higher << " - " << lower;
            ASSERT_EQ(static_cast<long>(QVDiffLDates_t64(higher, lower)), n) << higher << " - " << lower;
        }
    }
}

TEST_F(QVDateZone, TimeTConversions) {
    EXPECT_EQ(QVtime_t2MTime(3661), 10101000u);  // no zone applied
    for (SKLDate d : {20240101UL, 20240331UL, 20240701UL, 20241027UL, 20241103UL, 19700101UL}) {
        const time_t t = QVLDate2time_t(d);
        struct tm local;
        ASSERT_NE(localtime_r(&t, &local), nullptr);
        EXPECT_EQ(local.tm_hour, 0) << d;
        EXPECT_EQ(local.tm_min, 0) << d;
        EXPECT_EQ(QVtime_t2LDate(t), d);
    }
    EXPECT_EQ(QVtime_t2LDate(0), zone->offset < 0 ? 19691231u : 19700101u);
}

}  // namespace
