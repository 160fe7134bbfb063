// Calendar helpers that need no time zone: leap years, calendar day arithmetic, sums of times of
// day, reorderings, the fixed-position parsers (short texts included) and the formatters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QVUtil.h"

namespace {

TEST(QVDate, LeapYearsAndMonths) {
    // The second column does double duty: it is the expected flag and the extra day, so 1900
    // expects 0 and 365 while 2000 expects 1 and 366. Centuries count as leap years when 400
    // divides them.
    const int leap[][2] = {{1900, 0}, {2000, 1}, {2024, 1}, {2023, 0}, {2100, 0}, {2400, 1}};
    for (const auto& l : leap) {
        EXPECT_EQ(QVisLeapYear(l[0]), l[1]) << l[0];
        EXPECT_EQ(QVdaysInCurrentYear(l[0]), 365 + l[1]) << l[0];
    }
    EXPECT_EQ(QVdaysInCurrentMonth(2024, 2), 29);
    EXPECT_EQ(QVdaysInCurrentMonth(2023, 2), 28);
    EXPECT_EQ(QVdaysInCurrentMonth(2023, 12), 31);
    EXPECT_EQ(QVdaysInCurrentMonth(2023, 4), 30);
    EXPECT_EQ(QVdaysInCurrentMonth(2023, 0), 0);  // no such month: nothing read outside the table
    EXPECT_EQ(QVdaysInCurrentMonth(2023, 13), 0);
}

TEST(QVDate, FastAddAndDiff) {
    // With zero days even 20230400 comes back as given, not turned into 20230331. Otherwise month
    // 13 of 2023 is January 2024, day 0 of January 2023 is 31 December 2022, and month 0 is
    // December 2022, so 20230001 plus one day is 20221202.
    const struct {
        SKLDate date;
        int days;
        SKLDate result;
    } add[] = {
        {20230401, 365, 20240331}, {20240229, 1, 20240301}, {20240301, -1, 20240229}, {20231231, 1, 20240101},
        {20230401, 0, 20230401},   {20230400, 0, 20230400}, {20000101, -1, 19991231}, {21000228, 1, 21000301},
        {20000228, 1, 20000229},   {19700101, 2932896, 99991231}, {99991231, -2932896, 19700101},
        // Not dates: the month or day is carried into the larger units.
        {20231301, 1, 20240102},   {20230100, 1, 20230101}, {20230001, 1, 20221202},
    };
    for (const auto& a : add) EXPECT_EQ(QVfastAddLDateDays(a.date, a.days), a.result) << a.date << " + " << a.days;
    EXPECT_EQ(QVfastDiffLDates(20240301, 20240228), 2u);
    // The difference is unsigned, so an earlier first date gives a wrapped value; casting it back
    // to long, as the loop below does, recovers -365.
    EXPECT_EQ(QVfastDiffLDates(20230101, 20240101), static_cast<unsigned long>(-365L));
    EXPECT_EQ(QVfastDiffLDates(20240101, 20230101), 365u);
    EXPECT_EQ(QVfastDiffLDates(20010101, 20000101), 366u);
    // The adder and the difference are inverse over many years.
    for (SKLDate d = 19000101; d < 21000101; d = QVfastAddLDateDays(d, 97))
        for (int n : {1, -1, 365, -365, 10000, -10000})
            ASSERT_EQ(static_cast<long>(QVfastDiffLDates(QVfastAddLDateDays(d, n), d)), n) << d << " + " << n;
}

TEST(QVDate, SumsOfTimes) {
    EXPECT_EQ(QVsumMTime(235959999, 1), 0u);
    // Times are HHMMSSmmm numbers and the sum wraps at midnight: 10:00 plus 20:00 is 30 hours,
    // hence 06:00, or 60000000.
    EXPECT_EQ(QVsumMTime(100000000, 200000000), 60000000u);
    EXPECT_EQ(QVsumMTime(10959500, 500), 11000000u);
    // Whole days drop out in both directions. 90061001 ms is one day plus 1 h 1 min 1.001 s, so
    // midnight becomes 10101001; 01:00 less 3600001 ms lands one millisecond before midnight.
    const struct {
        SKMTime t;
        int ms;
        SKMTime result;
    } msec[] = {{0, -1, 235959999}, {235959999, 1, 0}, {93000000, 1500, 93001500}, {93000000, -86400000, 93000000},
                {10000000, -3600001, 235959999}, {0, 90061001, 10101001}};
    for (const auto& m : msec) EXPECT_EQ(QVsumMSecToMTime(m.t, m.ms), m.result) << m.t << " " << m.ms;
    EXPECT_EQ(QVaddSecToMTime(235959000, 1), 0u);
    EXPECT_EQ(QVaddSecToMTime(0, -1), 235959000u);
    EXPECT_EQ(QVaddSecToMTime(120000000, 86400 * 3 + 60), 120100000u);
    EXPECT_EQ(QVaddSecToMTime(120000000, -86400 * 3 - 60), 115900000u);
}

TEST(QVDate, CountsAndReorderings) {
    EXPECT_EQ(QV_LTime2iHundthsOfSecSinceMdn(23595999), 8639999);
    // A full day stays 24:00 in hundredths of a second, whereas the same span in milliseconds,
    // checked below, wraps to 0.
    EXPECT_EQ(QV_iHundthsOfSecSinceMdn2LTime(8640000), 24000000u);
    EXPECT_EQ(QV_iHundthsOfSecSinceMdn2LTime(8639999), 23595999u);
    EXPECT_EQ(QV_iMillisecSinceMdn2MTime(86400000), 0u);
    EXPECT_EQ(QV_iMillisecSinceMdn2MTime(86399999), 235959999u);
    EXPECT_EQ(QV_MTime2iMillisecSinceMdn(235959999), 86399999u);
    EXPECT_EQ(QV_MTime2iMillisecSinceMdn(1000000000), 360000000u);  // hours taken whole
    EXPECT_EQ(QV_iMMDDYYYY2LDate(12312023), 20231231u);
    EXPECT_EQ(QV_LDate2iMMDDYYYY(20231231), 12312023);
    EXPECT_EQ(QV_lHHMM2LTime(930), 9300000u);
}

TEST(QVDate, TimeTConversions) {
    EXPECT_EQ(QVtime_t2MTime(3661), 10101000u);
    // Only the time of day survives: 365 whole days added to 3661 s still give 01:01:01.
    EXPECT_EQ(QVtime_t2MTime(86400 * 365 + 3661), 10101000u);
    // This form carries four fraction digits, one more than the millisecond form: 01:01:01 is 1 01
    // 01 0000. Converting back drops the fraction, so 9999 does not round up to the next second.
    EXPECT_EQ(QVtime_t2ETime(3661), 101010000u);
    EXPECT_EQ(QVMTime2time_t(10101999), 3661);
    EXPECT_EQ(QVETime2time_t(101019999), 3661);
    EXPECT_EQ(QV_UTCtime_t2LDate(0), 19700101u);
    EXPECT_EQ(QV_UTCtime_t2LDate(951782400), 20000229u);
    const SKLDate today = QVGetLDateUTC_GMTNow();
    EXPECT_GE(today, 20240101u);
    EXPECT_LT(QVGetLTimeUTC_GMTNow(), 24000000u);
    // The last two digits are hundredths of a second, which this clock reading leaves at zero.
    EXPECT_EQ(QVGetLTimeUTC_GMTNow() % 100, 0u);
}

TEST(QVDate, Parsers) {
    const struct {
        SKLDate (*parse)(char*);
        const char* text;
        SKLDate value;
    } dates[] = {
        {QV_sDDcMMcYYYY2LDate, "31/12/2023", 20231231},
        {QV_sDDcMMcYYYY2LDate, "31-12-2023", 20231231},
        {QV_sMMcDDcYYYY2LDate, "12/31/2023", 20231231},
        {QV_sYYYYcMMcDD2LDate, "2023-12-31", 20231231},
        {QV_sYYYYMM2LDate, "202312", 20231200},
        {QV_sYYYYMMDD2LDate, "20231231", 20231231},
        {QV_sYYYYMMDDHHMMSSsss2LDate, "20231231093005123", 20231231},
        // Short texts give fewer digits: "%w.ws" right-aligns what is there, the reading stops at
        // the first blank.
        {QV_sDDcMMcYYYY2LDate, "31/12/23", 231231},
        {QV_sDDcMMcYYYY2LDate, "31/12", 1231},
        {QV_sYYYYcMMcDD2LDate, "2023-1", 2023},
        {QV_sYYYYcMMcDD2LDate, "", 0},
        {QV_sYYYYMMDDHHMMSSsss2LDate, "2023", 2023},
        {QV_sYYYYMMDD2LDate, nullptr, 0},
    };
    // The parsers take char*, so the cast is needed; the texts are literals and must not be
    // written to.
    for (const auto& d : dates) EXPECT_EQ(d.parse(const_cast<char*>(d.text)), d.value) << (d.text ? d.text : "null");
    const struct {
        SKMTime (*parse)(char*);
        const char* text;
        SKMTime value;
    } times[] = {
        {QV_sHHcMM2MTime, "09:30", 93000000},
        {QV_sHHcMMcSS2MTime, "09:30:05", 93005000},
        {QV_sHHMMSS2MTime, "093005", 93005000},
        {QV_sYYYYMMDDHHMMSSsss2MTime, "20231231093005123", 93005123},
        {QV_sHHcMM2MTime, "09", 900000},
        {QV_sHHcMMcSS2MTime, "09:3", 9000},
        {QV_sYYYYMMDDHHMMSSsss2MTime, "2023123", 0},
        {QV_sYYYYMMDDHHMMSSsss2MTime, "20231231", 0},
        {QV_sHHcMM2MTime, nullptr, 0},
    };
    // A lone "09" reads as 9 and is then scaled by the format's fixed factor: 900000 for HHcMM,
    // and 9000 for "09:3" with seconds.
    for (const auto& t : times) EXPECT_EQ(t.parse(const_cast<char*>(t.text)), t.value) << (t.text ? t.text : "null");
}

TEST(QVDate, ParsersReadNothingPastTheTerminator) {
    // Each text in an exactly sized heap block: a read past its terminator is caught by the
    // address sanitizer, and a following 9 would change the value otherwise.
    using DateParser = SKLDate (*)(char*);
    const DateParser dateParsers[] = {QV_sDDcMMcYYYY2LDate, QV_sMMcDDcYYYY2LDate, QV_sYYYYcMMcDD2LDate,
                                      QV_sYYYYMM2LDate, QV_sYYYYMMDD2LDate, QV_sYYYYMMDDHHMMSSsss2LDate};
    using TimeParser = SKMTime (*)(char*);
    const TimeParser timeParsers[] = {QV_sHHcMM2MTime, QV_sHHcMMcSS2MTime, QV_sHHMMSS2MTime,
                                      QV_sYYYYMMDDHHMMSSsss2MTime};
    const std::string full = "12345678901234567";
    // Lengths 0 to 17 put the terminator at each position of the longest format,
    // YYYYMMDDHHMMSSsss. The results are discarded here, since only the reading matters.
    for (size_t len = 0; len <= full.size(); len++) {
        std::vector<char> text(full.begin(), full.begin() + static_cast<long>(len));
        text.push_back('\0');
        for (DateParser p : dateParsers) (void)p(text.data());
        for (TimeParser p : timeParsers) (void)p(text.data());
    }
    // The 9s sit at offsets 3 and 4, where the minutes belong; a parser jumping there would read
    // 0999 instead of 9.
    std::vector<char> padded = {'0', '9', '\0', '9', '9', '\0'};
    EXPECT_EQ(QV_sHHcMM2MTime(padded.data()), 900000u);  // "09" then nothing, not the 99 behind
}

TEST(QVDate, Formatters) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(QV_MTime2sHHc1MMc2SS(buf, 93005123, ':', ':'), "09:30:05");
    // Eight characters and the terminator fill offsets 0 to 8, so the x at 9 shows that nothing
    // was written beyond them.
    EXPECT_EQ(buf[9], 'x');
    // Oversized hours keep their last two digits: 123 45 67 891 prints 23. The date formatter
    // below likewise cuts year 12345 to 2345.
    EXPECT_STREQ(QV_MTime2sHHc1MMc2SS(buf, 1234567891, '.', '-'), "23.45-67");
    EXPECT_EQ(QV_MTime2sHHc1MMc2SS(nullptr, 1, ':', ':'), nullptr);
    std::memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(QVLDate2MMc1DDc2YYYY(buf, 20231231, '/', '/'), "12/31/2023");
    EXPECT_EQ(buf[11], 'x');
    EXPECT_STREQ(QVLDate2MMc1DDc2YYYY(buf, 123451231, '/', '-'), "12/31-2345");
}

}  // namespace
