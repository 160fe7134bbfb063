// Tests of the date and time values that do not depend on the time zone: the decimal packings,
// their parts, differences, separators, writers (within the caller's length) and parsers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>

#include "SKTime.h"

namespace {

// The parsers take char*, while the tests hold literals and const char* fields. Literals must not
// be written to, so use this cast only for functions that read the text.
char* C(const char* s) {
    return const_cast<char*>(s);
}

// Each packing puts its parts side by side as decimal digits: 2024 * 10000 + 3 * 100 + 15 gives
// 20240315. The time forms differ in the width of the fraction: two digits for LTIME, three for
// MTIME, four for DTIME and ETIME.
TEST(SKTimePacking, PacksAndParts) {
    EXPECT_EQ(SKYMD2LDate(2024, 3, 15), 20240315UL);
    EXPECT_EQ(SKHMS2LTime(12, 34, 56, 78), 12345678UL);
    EXPECT_EQ(SKHMS2MTime(12, 34, 56, 789), 123456789UL);
    EXPECT_EQ(SKHMS2DTime(12, 34, 56, 7890), 1234567890UL);
    EXPECT_EQ(SKHMS2ETime(23, 59, 59, 9999), 2359599999UL);
    // Dividing by ten drops the last fraction digit, which turns the ten-thousandths of an ETIME
    // into the thousandths of an MTIME.
    EXPECT_EQ(SKHMS2ETime(23, 59, 59, 9999) / 10, SKHMS2MTime(23, 59, 59, 999));
    // No range check: parts pack as they come, negative ones wrapping in the unsigned width.
    EXPECT_EQ(SKYMD2LDate(2020, 2, 31), 20200231UL);
    // Nothing is carried: 61 minutes stay in the minute digits instead of adding an hour.
    EXPECT_EQ(SKHMS2LTime(25, 61, 0, 0), 25610000UL);
    EXPECT_EQ(SKHMS2ETime(0, 0, 0, -1), ULONG_MAX);

    EXPECT_EQ(SKDayOfLDate(20240315), 15);
    EXPECT_EQ(SKMonthOfLDate(20240315), 3);
    EXPECT_EQ(SKYearOfLDate(20240315), 2024);
    // The parts are cut out by decimal position alone, so 99 and 13 come back although no calendar
    // has them.
    EXPECT_EQ(SKDayOfLDate(20241399), 99);
    EXPECT_EQ(SKMonthOfLDate(20241399), 13);
}

// One call of a difference function. The operands are passed as from, then to, and the result is
// to minus from.
struct DiffCase {
    const char* what;
    long (*fn)(unsigned long, unsigned long);
    unsigned long from, to;
    // Signed, since a later from gives a negative result.
    long expect;
};

// GoogleTest finds this overload through the namespace of the parameter type and uses it in
// failure messages; without it the case would be shown as raw bytes.
void PrintTo(const DiffCase& c, std::ostream* os) {
    *os << c.what;
}

// Adds nothing to the base; it ties the parameter type to the suite name that TEST_P and the
// instantiation share.
class SKTimeDiff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(SKTimeDiff, ToMinusFrom) {
    const DiffCase& c = GetParam();
    EXPECT_EQ(c.fn(c.from, c.to), c.expect);
}

// Operands are packed digits, so they must be unpacked before subtracting: 23:00:00.0000 to
// 23:59:59.9999 is 3599 seconds and 9999 ticks, thus 35999999. The functions in seconds cut each
// operand first, so 10:00:00.9999 to 10:00:01.0000 counts as 1 although one tick lies between
// them. Cases are named by index because test names may not hold the blanks found in the
// descriptions.
INSTANTIATE_TEST_SUITE_P(
    Cases, SKTimeDiff,
    ::testing::Values(
        DiffCase{"ETIME last hour in ten-thousandths", SKDiffETimeDM, 2300000000UL, 2359599999UL, 35999999},
        DiffCase{"ETIME one tick back", SKDiffETimeDM, 1000000000UL, 959599999UL, -1},
        DiffCase{"ETIME seconds drop the fraction", SKDiffETime, 1000009999UL, 1000010000UL, 1},
        DiffCase{"ETIME an hour", SKDiffETime, 1000000000UL, 1100000000UL, 3600},
        DiffCase{"LTIME hundredths dropped", SKDiffLTime, 12000001UL, 12000099UL, 0},
        DiffCase{"LTIME in hundredths", SKDiffLTimeCent, 12000001UL, 12000099UL, 98},
        DiffCase{"LTIME no wrap at midnight", SKDiffLTime, 23595999UL, 0UL, -86399},
        DiffCase{"LTIME a day in hundredths", SKDiffLTimeCent, 0UL, 24000000UL, 8640000},
        DiffCase{"equal", SKDiffETimeDM, 1234567890UL, 1234567890UL, 0},
        // Values from the wire may be far out of range: the result wraps, nothing overflows.
        DiffCase{"out of range both", SKDiffETimeDM, ULONG_MAX, ULONG_MAX, 0},
        DiffCase{"out of range LTIME", SKDiffLTimeCent, ULONG_MAX, ULONG_MAX, 0}),
    [](const ::testing::TestParamInfo<DiffCase>& i) { return "Case" + std::to_string(i.index); });

// Pairs opposite extremes, where the spread is widest. The results are discarded because no
// particular value is promised for them.
TEST(SKTimeDiff, OutOfRangeOperandsDoNotOverflow) {
    // Only that nothing undefined happens (the sanitizer build checks it).
    (void)SKDiffETimeDM(0, ULONG_MAX);
    (void)SKDiffLTimeCent(ULONG_MAX, 0);
    (void)SKDiffETime(ULONG_MAX, 1);
    (void)SKDiffLTime(1, ULONG_MAX);
}

using Writer = char* (*)(char*, int, unsigned long);

// One call of a writer with the exact text it must leave in a roomy buffer.
struct WriteCase {
    const char* what;
    Writer fn;
    unsigned long value;
    const char* expect;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.what;
}

class SKTimeWrite : public ::testing::TestWithParam<WriteCase> {};

// Checks the contract the writers share: the caller's buffer comes back as the result, so a call
// can be nested in another, and a null buffer yields null.
TEST_P(SKTimeWrite, WritesTheForm) {
    const WriteCase& c = GetParam();
    char buf[64];
    EXPECT_EQ(c.fn(buf, sizeof buf, c.value), buf);
    EXPECT_STREQ(buf, c.expect);
    EXPECT_EQ(c.fn(nullptr, sizeof buf, c.value), nullptr);
}

// The LTIME writer chooses its form by size. 24000000 is still written as an LTIME, but 24000001
// is taken as the ten digits 0024000001 of a DTIME and becomes 00:24:00:0001.
INSTANTIATE_TEST_SUITE_P(
    Cases, SKTimeWrite,
    ::testing::Values(WriteCase{"LDATE", SKLDate2String, 20240315UL, "15-03-2024"},
                      WriteCase{"LDATE out of range parts", SKLDate2String, 20241399UL, "99-13-2024"},
                      WriteCase{"LDATE zero", SKLDate2String, 0UL, "00-00-0000"},
                      WriteCase{"LTIME", SKLTime2String, 12345678UL, "12:34:56:78"},
                      WriteCase{"LTIME at the DTIME limit", SKLTime2String, 24000000UL, "24:00:00:00"},
                      WriteCase{"LTIME above it is a DTIME", SKLTime2String, 24000001UL, "00:24:00:0001"},
                      WriteCase{"MTIME", SKMTime2String, 123456789UL, "12:34:56:789"},
                      WriteCase{"DTIME", SKDTime2String, 1234567890UL, "12:34:56:7890"},
                      WriteCase{"ETIME late", SKETime2String, 2359599999UL, "23:59:59:9999"},
                      WriteCase{"ETIME midnight", SKETime2String, 0UL, "00:00:00:0000"}),
    [](const ::testing::TestParamInfo<WriteCase>& i) { return "Case" + std::to_string(i.index); });

// Every writer, with values the wire can carry, stays within the length it is given.
TEST(SKTimeWriteBounds, NeverPastLen) {
    const Writer writers[] = {SKLDate2String, SKDate2String,  SKTime2String,  SKTDate2String,
                              SKLTime2String, SKMTime2String, SKDTime2String, SKETime2String};
    // Ordinary values sit beside ones with far more digits than a form has room for, up to the
    // largest unsigned long.
    const unsigned long values[] = {0UL, 20240315UL, 2359599999UL, 1UL << 40, LONG_MAX, ULONG_MAX};
    for (Writer w : writers) {
        for (unsigned long v : values) {
            // The length includes the terminator: 1 leaves room for nothing else, 11 just fits a
            // ten-character date, and 0 and -1 must write nothing.
            for (int len : {-1, 0, 1, 5, 8, 11, 40}) {
                SCOPED_TRACE(::testing::Message() << "value " << v << " len " << len);
                char buf[64];
                // The filler makes a stray write visible in the bytes beyond the limit.
                std::memset(buf, 'X', sizeof buf);
                EXPECT_EQ(w(buf, len, v), buf);
                // A negative length counts as zero, so the whole buffer is then checked for
                // untouched filler.
                const int limit = len > 0 ? len : 0;
                for (int i = limit; i < static_cast<int>(sizeof buf); i++) ASSERT_EQ(buf[i], 'X') << "byte " << i;
                if (len > 0) {
                    // The search is bounded by len, so a missing terminator is reported instead of
                    // being looked for past the buffer.
                    EXPECT_NE(std::memchr(buf, '\0', static_cast<size_t>(len)), nullptr);
                }
            }
        }
    }
}

TEST(SKTimeWriteBounds, ShortLengthCutsTheText) {
    char buf[16];
    std::memset(buf, 'X', sizeof buf);
    // Six bytes hold five characters and the terminator, so the year is lost and index 6 keeps its
    // filler.
    SKLDate2String(buf, 6, 20240315);
    EXPECT_STREQ(buf, "15-03");
    EXPECT_EQ(buf[6], 'X');
}

class SKTimeSeparators : public ::testing::Test {
protected:
    // The separators are shared by later calls in the process, and other tests expect the
    // defaults. TearDown also runs after a failed assertion, so a broken test doesn't spoil the
    // next.
    void TearDown() override {
        SKSetDateSeparator('-');
        SKSetTimeSeparator(':');
    }
};

// The calls depend on their order, as each setter must return what the one before it installed.
// Zero means no separator at all, not a blank.
TEST_F(SKTimeSeparators, SetReturnsThePreviousAndChangesTheForms) {
    char buf[32];
    EXPECT_EQ(SKSetDateSeparator('/'), '-');
    EXPECT_STREQ(SKLDate2String(buf, sizeof buf, 20240315), "15/03/2024");
    EXPECT_EQ(SKSetDateSeparator(0), '/');
    EXPECT_STREQ(SKLDate2String(buf, sizeof buf, 20240315), "15032024");
    EXPECT_EQ(SKSetTimeSeparator('.'), ':');
    EXPECT_STREQ(SKLTime2String(buf, sizeof buf, 12345678), "12.34.56.78");
    EXPECT_STREQ(SKMTime2String(buf, sizeof buf, 123456789), "12.34.56.789");
    EXPECT_EQ(SKSetTimeSeparator(0), '.');
    EXPECT_STREQ(SKDTime2String(buf, sizeof buf, 1234567890), "1234567890");
    EXPECT_EQ(SKSetTimeSeparator(':'), 0);
    // Parsers accept any character at a separator position.
    EXPECT_EQ(SKString2LDate(C("15x03y2024")), 20240315UL);
}

using Parser = unsigned long (*)(char*);

// One parser call: the text it reads and the packed value it must return.
struct ParseCase {
    const char* what;
    Parser fn;
    const char* text;
    unsigned long expect;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.what;
}

class SKTimeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SKTimeParse, ReadsTheFixedForm) {
    const ParseCase& c = GetParam();
    EXPECT_EQ(c.fn(C(c.text)), c.expect);
}

// Parts are read at fixed positions, whatever the separators. In "5-3-2024" the day is "5-", the
// month "-2" and the year "24", so 240000 - 200 + 5 gives 239805. A missing part counts as zero,
// which makes "15-03" 315. A short fraction isn't scaled: "5" means five hundredths in an LTIME
// but five thousandths in an MTIME.
INSTANTIATE_TEST_SUITE_P(
    Cases, SKTimeParse,
    ::testing::Values(
        ParseCase{"LDATE slashes", SKString2LDate, "15/03/2024", 20240315UL},
        ParseCase{"LDATE dots", SKString2LDate, "15.03.2024", 20240315UL},
        ParseCase{"LDATE text after the form", SKString2LDate, "15-03-20241999", 20240315UL},
        // Fixed positions: day 5, month "-2", year 24; the packing wraps.
        ParseCase{"LDATE unpadded", SKString2LDate, "5-3-2024", 239805UL},
        ParseCase{"LDATE short", SKString2LDate, "15-03", 315UL},
        ParseCase{"LDATE empty", SKString2LDate, "", 0UL},
        ParseCase{"LDATE letters", SKString2LDate, "ab-cd-efgh", 0UL},
        ParseCase{"LDATE blanks before digits", SKString2LDate, " 1- 2-2024", 20240201UL},
        ParseCase{"LTIME", SKString2LTime, "12:34:56:78", 12345678UL},
        ParseCase{"LTIME fraction read as written", SKString2LTime, "12:34:56:5", 12345605UL},
        ParseCase{"LTIME without fraction", SKString2LTime, "12:34:56", 12345600UL},
        ParseCase{"MTIME", SKString2MTime, "12:34:56:789", 123456789UL},
        ParseCase{"MTIME fraction read as written", SKString2MTime, "12:34:56:5", 123456005UL},
        ParseCase{"DTIME", SKString2DTime, "12:34:56:7890", 1234567890UL},
        ParseCase{"DTIME late", SKString2DTime, "23:59:59:9999", 2359599999UL},
        ParseCase{"DTIME cut at 13 characters", SKString2DTime, "12:34:56:789012", 1234567890UL}),
    [](const ::testing::TestParamInfo<ParseCase>& i) { return "Case" + std::to_string(i.index); });

// Null text gives the same zero as empty text, so a caller can't tell either from a real zero
// value.
TEST(SKTimeParse, NullTextIsZero) {
    EXPECT_EQ(SKString2LDate(nullptr), 0UL);
    EXPECT_EQ(SKString2Date(nullptr), 0UL);
    EXPECT_EQ(SKString2Time(nullptr), 0UL);
    EXPECT_EQ(SKString2LTime(nullptr), 0UL);
    EXPECT_EQ(SKString2MTime(nullptr), 0UL);
    EXPECT_EQ(SKString2DTime(nullptr), 0UL);
}

TEST(SKTimeParse, WrittenFormsReadBack) {
    char buf[32];
    for (unsigned long v : {19800101UL, 20240315UL, 99991231UL})
        EXPECT_EQ(SKString2LDate(SKLDate2String(buf, sizeof buf, v)), v);
    // These values stay below 24000000, above which the LTIME writer changes to the DTIME form and
    // the text would not read back.
    for (unsigned long v : {0UL, 12345678UL, 23595999UL}) EXPECT_EQ(SKString2LTime(SKLTime2String(buf, sizeof buf, v)), v);
    for (unsigned long v : {0UL, 123456789UL, 235959999UL})
        EXPECT_EQ(SKString2MTime(SKMTime2String(buf, sizeof buf, v)), v);
    // The DTIME parser reads what the ETIME writer produced, as both use the same ten-digit
    // layout.
    for (unsigned long v : {0UL, 1234567890UL, 2359599999UL})
        EXPECT_EQ(SKString2DTime(SKETime2String(buf, sizeof buf, v)), v);
}

}  // namespace
