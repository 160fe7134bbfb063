// Tick rounding, comparisons at a number of decimals, whole numbers through text, digit counts,
// floored modulo and ISIN check digits (against a Luhn routine of the test's own), with the
// warnings the ISIN functions trace.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "QVUtil.h"
#include "QVUtilTrace.h"

namespace {

// Lets literals go to parameters declared char*. The cast is sound only for arguments the callee
// reads, since writing into a literal is undefined behaviour.
char* C(const char* s) {
    return const_cast<char*>(s);
}

// Prices within a tenth of a tick of a multiple count as that multiple. 1.49 is 5.96 ticks, so
// rounding down gives 6 ticks, 1.5, while 1.47 at 5.88 ticks falls to 1.25. Nearest rounding leans
// up by the same tenth: 1.37 is 5.48 ticks and becomes 6. Down means towards minus infinity, so
// -1.30 goes to -1.5.
TEST(QVRound, TableOfTheQuarterTick) {
    const struct {
        double price;
        QVUT_ROUND_TYPE type;
        double result;
    } cases[] = {
        {1.30, QVUT_ROUND_DOWN, 1.25}, {1.49, QVUT_ROUND_DOWN, 1.5},   {1.47, QVUT_ROUND_DOWN, 1.25},
        {1.26, QVUT_ROUND_UP, 1.25},   {1.30, QVUT_ROUND_UP, 1.5},     {1.37, QVUT_ROUND_ROUND, 1.5},
        {1.34, QVUT_ROUND_ROUND, 1.25}, {-1.30, QVUT_ROUND_DOWN, -1.5}, {-1.30, QVUT_ROUND_UP, -1.25},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(QVRound(c.price, 0.25, c.type), c.result) << c.price << " " << c.type;
    // A zero or negative tick gives the price back untouched, hence the exact comparison.
    for (double tick : {0.0, -0.25}) {
        EXPECT_EQ(QVRound(1.3, tick, QVUT_ROUND_DOWN), 1.3);
        EXPECT_EQ(QVRound(1.3, tick, QVUT_ROUND_UP), 1.3);
        EXPECT_EQ(QVroundToTick(1.3, tick, 2, QVUT_ROUND_DOWN), 1.3);
    }
    // The value 3 is none of the three rounding kinds, and the price comes back as it was.
    EXPECT_EQ(QVRound(1.3, 0.25, static_cast<QVUT_ROUND_TYPE>(3)), 1.3);
    EXPECT_EQ(QVroundToTick(1.3, 0.25, 1, static_cast<QVUT_ROUND_TYPE>(3)), 1.3);
    // No tolerance here: 5.96 ticks are cut to 5, where QVRound down gives 6.
    EXPECT_DOUBLE_EQ(QVSimpleRoundPrice(1.49, 0.25), 1.25);
}

TEST(QVRound, TickVariants) {
    EXPECT_DOUBLE_EQ(QVroundDownToTick(1.3, 0.25, 0), 1.5);
    EXPECT_DOUBLE_EQ(QVroundUpToTick(1.3, 0.25, 0), 1.25);
    EXPECT_DOUBLE_EQ(QVroundDownToTick(1.3, 0.25, 1), 1.25);
    EXPECT_DOUBLE_EQ(QVroundDownToTick(1.49, 0.25, 1), 1.5);
    EXPECT_DOUBLE_EQ(QVroundDownToTick(1.49, 0.25, 2), 1.25);
    EXPECT_DOUBLE_EQ(QVroundToTick(1.37, 0.25, 1, QVUT_ROUND_ROUND), 1.5);
    EXPECT_DOUBLE_EQ(QVroundToTick(1.26, 0.25, 1, QVUT_ROUND_UP), 1.25);
    // Above 10 decimals the tolerance stays 10^-10 of a tick.
    for (double v : {1.2500000000001, 1.3, 1.4999999999999}) {
        EXPECT_EQ(QVroundDownToTick(v, 0.25, 11), QVroundDownToTick(v, 0.25, 10)) << v;
        // 4000000000 does not fit a signed 32-bit int, so a count handled as one would turn
        // negative instead of being held at 10.
        EXPECT_EQ(QVroundUpToTick(v, 0.25, 4000000000u), QVroundUpToTick(v, 0.25, 10)) << v;
    }
    // With the tenth-of-a-tick tolerance these agree with the QVRound family.
    for (double v = 0.0; v < 5.0; v += 0.0137) {
        EXPECT_EQ(QVroundDownToTick(v, 0.05, 1), QVRoundDoubleDown(v, 0.05)) << v;
        EXPECT_EQ(QVroundUpToTick(v, 0.05, 1), QVRoundDoubleUp(v, 0.05)) << v;
    }
}

// Dividing k * tick by tick can land a hair beside k, and a plain floor or ceiling would then move
// the price by a whole tick. The tolerance has to absorb that for each k, and the result must be
// the same double, not just a close one.
TEST(QVRound, ExactMultiplesStayPut) {
    const QVUT_ROUND_TYPE types[] = {QVUT_ROUND_DOWN, QVUT_ROUND_UP, QVUT_ROUND_ROUND};
    for (double tick : {0.25, 0.01, 0.05, 0.5}) {
        for (long k = 0; k <= 1000000; k++) {
            const double price = static_cast<double>(k) * tick;
            for (QVUT_ROUND_TYPE type : types) {
                ASSERT_EQ(QVRound(price, tick, type), price) << k << " x " << tick << " type " << type;
                // At k 0 the negated price is -0.0, which compares equal to 0.0, so the sign of a
                // zero result is not tested.
                ASSERT_EQ(QVRound(-price, tick, type), -price) << -k << " x " << tick << " type " << type;
            }
            // The tick variants, at the decimals a price of that tick carries.
            for (unsigned n : {1u, 2u, 4u})
                for (QVUT_ROUND_TYPE type : types)
                    ASSERT_EQ(QVroundToTick(price, tick, n, type), price) << k << " x " << tick << " n " << n;
        }
    }
}

TEST(QVRound, BetweenMultiplesTakesAnAdjacentOne) {
    for (double tick : {0.25, 0.01, 0.05, 0.5}) {
        for (long k = -2000; k <= 2000; k++) {
            for (double f : {0.05, 0.3, 0.5, 0.7, 0.95}) {
                const double price = (static_cast<double>(k) + f) * tick;
                // Both neighbours are built as a whole number times the tick, so the exact
                // comparisons below also require the library to return that very product.
                const double lo = static_cast<double>(k) * tick, hi = static_cast<double>(k + 1) * tick;
                const double down = QVRound(price, tick, QVUT_ROUND_DOWN), up = QVRound(price, tick, QVUT_ROUND_UP);
                const double round = QVRound(price, tick, QVUT_ROUND_ROUND);
                ASSERT_EQ(down, f > 0.9 ? hi : lo) << price;
                ASSERT_EQ(up, f < 0.1 ? lo : hi) << price;
                ASSERT_EQ(round, f > 0.4 ? hi : lo) << price;
            }
        }
    }
}

TEST(QVNumCompare, Doublecmp) {
    const struct {
        double a, b;
        unsigned long precision;
        long result;
    } cases[] = {
        {1.004, 1.0, 2, 0}, {1.006, 1.0, 2, 1},  {1.0, 1.006, 2, -1}, {1.00005, 1.0, 0, 0},
        {1.0002, 1.0, 0, 1}, {1.0, 1.0, 99, 0}, {1.0, 2.0, ULONG_MAX, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(QVdoublecmp(c.a, c.b, c.precision), c.result) << c.a << " " << c.b;
}

// Each value is taken at its own number of decimals before the two are compared: 1.004 at 2 is
// 1.00 and equals 1.000 at 3. A small negative that rounds to zero, such as -0.001 at 2, must
// equal zero although its text may carry a minus sign.
TEST(QVNumCompare, DoubcmpWP) {
    const struct {
        double a;
        long pa;
        double b;
        long pb;
        long result;
    } cases[] = {
        {-0.001, 2, 0.0, 2, 0}, {1.004, 2, 1.0, 3, 0},  {1.006, 2, 1.0, 2, 1},   {1.0, 2, 1.006, 2, -1},
        {0.0, 2, -0.004, 2, 0}, {-0.006, 2, 0.0, 2, -1}, {1.0, 0, 1.0, 3, 0},     {2.0, 0, 1.5, 1, 1},
        {0.0, 25, -1e-30, 25, 0},
        // Texts longer than their buffers compare as values.
        {1.0, 600, 1.0, 600, 0}, {1.0, 600, 2.0, 2, -1}, {1e300, 300, 1.0, 2, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVdoubcmpWP(c.a, c.pa, c.b, c.pb), c.result) << c.a << "/" << c.pa << " " << c.b << "/" << c.pb;
}

// QVCompareDouble rounds both values to the last argument's decimals, so 1.2344 and 1.2346 become
// 1.234 and 1.235 and differ. QVCompareDoubleEx cuts instead: 1.2341 and 1.2349 are both 1.234 at
// 3. A NaN gives 0, so a result of 0 does not prove that the values are equal numbers.
TEST(QVNumCompare, CompareDouble) {
    EXPECT_EQ(QVCompareDouble(1.2341, 1.2344, 3, 3), 0);
    EXPECT_EQ(QVCompareDouble(1.2344, 1.2346, 3, 3), -1);
    EXPECT_EQ(QVCompareDouble(1.234, 1.2349, 3, 3), -1);
    EXPECT_EQ(QVCompareDouble(1.2349, 1.234, 3, 3), 1);
    EXPECT_EQ(QVCompareDouble(-1.2344, -1.2346, 3, 3), 1);
    EXPECT_EQ(QVCompareDouble(1.24, 1.2449, 4, 2), 0);
    EXPECT_EQ(QVCompareDouble(std::nan(""), std::nan(""), 3, 3), 0);
    EXPECT_EQ(QVCompareDoubleEx(1.2341, 1.2349, 3), 0);
    EXPECT_EQ(QVCompareDoubleEx(1.2341, 1.2351, 3), -1);
    EXPECT_EQ(QVCompareDoubleEx(1.236, 1.2351, 2), 0);
    EXPECT_EQ(QVCompareDoubleEx(2.0, 1.0, 0), 1);
    EXPECT_EQ(QVCompareDoubleEx(std::nan(""), 1.0, 2), 0);
}

// Random values within the stated limits (0 to 9 rounded decimals, at most 9 more in the scale)
// against exact decimal arithmetic: each value is a whole number N of units of 10^-(cfrsgn+2), so
// its rounding to cfrsgn decimals, half away from zero, is read off N's digits. Values keep at most
// 15 digits and no exact tie, so the double nearest each decimal rounds as the decimal does.
TEST(QVNumCompare, CompareDoubleAgreesWithDecimalArithmeticAcrossTheLimits) {
    // Scaled by 10^18, 9.26 passes the 9.22e18 limit of a signed 64-bit integer while 8.76 stays
    // under it. The order must hold across that limit.
    EXPECT_EQ(QVCompareDouble(-9.26, -8.76, 18, 9), -1);
    EXPECT_EQ(QVCompareDouble(-8.76, -9.26, 18, 9), 1);
    EXPECT_EQ(QVCompareDouble(9.26, 9.26, 18, 9), 0);
    // The fixed seed repeats the same draws on each run of a build, so a failure can be
    // reproduced.
    std::mt19937_64 rng(20240115);
    // Gives 0 to n - 1, and n must be positive. The slight bias of the modulo does not matter
    // here.
    auto below = [&](long long n) { return static_cast<long long>(rng() % static_cast<unsigned long long>(n)); };
    long long pow10[16] = {1};
    for (int i = 1; i < 16; i++) pow10[i] = pow10[i - 1] * 10;
    // N / 10^(cfrsgn+2) as the nearest double, and its whole number at cfrsgn decimals.
    struct Value {
        double d;
        long long whole;
    };
    // With n -12367 and cfrsgn 3 the value is -0.12367. The last two digits, 67, are above 50, so
    // 123 becomes 124 and whole is -124, standing for -0.124. Both n and the power of ten are
    // exact as doubles, so the one division gives the nearest double.
    auto decimal = [&](long long n, int cfrsgn) {
        const long long mag = n < 0 ? -n : n, rest = mag % 100;
        const long long whole = mag / 100 + (rest > 50 ? 1 : 0);
        return Value{static_cast<double>(n) / static_cast<double>(pow10[cfrsgn + 2]), n < 0 ? -whole : whole};
    };
    auto noTie = [](long long n) { return (n < 0 ? -n : n) % 100 != 50; };
    for (int i = 0; i < 100000; i++) {
        const int cfrsgn = static_cast<int>(below(10));
        const int ndec = cfrsgn + static_cast<int>(below(13)) - 3;  // ndec - cfrsgn from -3 to 9
        const int digits = 1 + static_cast<int>(below(15));
        const long long n1 = (below(2) ? -1 : 1) * below(pow10[digits]);
        // The second value: independent, a few units away, or the same rounded whole number.
        long long n2 = 0;
        // The second choice stays within 200 units, two steps of the last rounded decimal, and so
        // often crosses a rounding boundary. The third keeps n1's digits above the last two and
        // its sign, then adds 0 to 49: from 1234 it draws 1200 to 1249, all rounding to 12.
        switch (below(3)) {
            case 0: n2 = (below(2) ? -1 : 1) * below(pow10[digits]); break;
            case 1: n2 = n1 + below(401) - 200; break;
            default: n2 = n1 - n1 % 100 + (n1 < 0 ? -1 : 1) * below(50); break;
        }
        // A tie is skipped because its nearest double may lie on either side of it. The range
        // check is for n2 only, as adding up to 200 to a 15-digit n1 can make 16 digits.
        if (!noTie(n1) || !noTie(n2) || n2 <= -pow10[15] || n2 >= pow10[15]) continue;
        const Value a = decimal(n1, cfrsgn), b = decimal(n2, cfrsgn);
        const int want = a.whole > b.whole ? 1 : (a.whole < b.whole ? -1 : 0);
        ASSERT_EQ(QVCompareDouble(a.d, b.d, ndec, cfrsgn), want)
            << std::setprecision(17) << a.d << " " << b.d << " ndec " << ndec << " cfrsgn " << cfrsgn;
    }
}

// Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. Values outside the range of
// long stop at LONG_MAX or LONG_MIN.
TEST(QVNumWhole, Round2long) {
    const struct {
        double d;
        long l;
    } cases[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {0.5, 0}, {1.5, 2}, {-0.4, 0}, {1e15 + 0.5, 1000000000000000},
                 {9.2e18, 9200000000000000000L}, {1e20, LONG_MAX}, {-1e40, LONG_MIN}, {1e300, LONG_MAX}};
    for (const auto& c : cases) EXPECT_EQ(QVround2long(c.d), c.l) << c.d;
    // The same rounding returned as a double, so large values pass through instead of stopping at
    // the limits of long.
    EXPECT_EQ(QVround2verylong(2.5), 2.0);
    EXPECT_EQ(QVround2verylong(1e20), 1e20);
    EXPECT_EQ(QVround2verylong(1e300), 1e300);  // beyond the 31-character text
    EXPECT_EQ(QVround2verylong(-1e300), -1e300);
}

TEST(QVNumWhole, DigitsAndModulo) {
    const struct {
        double d;
        // The position of the first non-zero decimal, counted from 1 after the point: 0.05 gives 2
        // and 12.25 gives 1. No such decimal gives 0.
        long pos;
    } fsdd[] = {{0.05, 2}, {0.5, 1}, {12.25, 1}, {3.0, 0}, {1.0, 0}, {0.0, 0}, {-0.005, 3}, {12.75, 1}};
    for (const auto& c : fsdd) EXPECT_EQ(QVfsdd_pos(c.d), c.pos) << c.d;
    // The arguments are the base and the digit count: 10^3 - 1 and 2^8 - 1.
    EXPECT_EQ(QVmax_long_with_digits(10, 3), 999);
    EXPECT_EQ(QVmax_long_with_digits(2, 8), 255);

    const struct {
        double d;
        // A minus sign counts among the integer digits, so -12.5 has 3, and so does the zero
        // before the point in 0.125. Trailing zero decimals are not counted.
        long max_ndec, nint, ndec;
    } digits[] = {{-12.5, 3, 3, 1}, {7, 2, 1, 0}, {0.125, 5, 1, 3}, {100, 0, 3, 0}};
    for (const auto& c : digits) {
        long nint = -1, ndec = -1;
        QVsignif_digit_no(&nint, &ndec, c.d, c.max_ndec);
        EXPECT_EQ(nint, c.nint) << c.d;
        EXPECT_EQ(ndec, c.ndec) << c.d;
    }
    QVsignif_digit_no(nullptr, nullptr, 1.5, 2);
    long nint = -1, ndec = -1;
    QVsignif_digit_no(&nint, &ndec, 1e200, 2);  // longer than its 128-byte text: nothing written
    EXPECT_EQ(nint, -1);
    EXPECT_EQ(ndec, -1);

    // Columns are dividend, divisor and result. The result takes the divisor's sign, unlike the %
    // operator: -7 % 3 is -1, while the floored value is -7 + 9 = 2.
    const long mod[][3] = {{-7, 3, 2}, {7, -3, -2}, {7, 3, 1}, {-7, -3, -1}, {6, 3, 0}, {-6, 3, 0}};
    for (const auto& m : mod) EXPECT_EQ(QVknuthModule(m[0], m[1]), m[2]) << m[0] << " mod " << m[1];
}

// Unused bytes up to the size are zeroed and those beyond it stay. A number that fills the size is
// cut and gets no terminator, as with 1234 in 4 bytes.
TEST(QVNumWhole, Long2str) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    QVlong2str(buf, 6, -42);
    EXPECT_EQ(std::string(buf, 8), std::string("-42\0\0\0xx", 8));
    std::memset(buf, 'x', sizeof buf);
    QVlong2str(buf, 4, 123456);
    EXPECT_EQ(std::string(buf, 8), "1234xxxx");
}

// ---- ISIN

// The Luhn check digit of an ISIN's first 11 characters, written independently of the library:
// letters expand to two digits, then every second digit from the right is doubled.
int Luhn(const std::string& first11) {
    std::string digits;
    // A becomes 10 and Z 35. Upper-casing first gives a country written "fr" the value of "FR".
    for (char c : first11) digits += std::isdigit(static_cast<unsigned char>(c)) ? std::string(1, c) : std::to_string(std::toupper(c) - 'A' + 10);
    int sum = 0;
    for (size_t i = 0; i < digits.size(); i++) {
        int d = digits[digits.size() - 1 - i] - '0';
        // Doubling starts at the rightmost digit because the check digit will be appended after
        // it. A two-digit product adds its digits: 7 doubles to 14 and counts 5.
        if (i % 2 == 0) d = (d * 2) % 10 + (d * 2) / 10;
        sum += d;
    }
    // For US037833100 the digits 3028037833100 sum to 45, giving 5. The outer modulo turns 10 into
    // 0 when the sum is a multiple of ten.
    return (10 - sum % 10) % 10;
}

// Collects the trace lines of the utilities while it lives.
class TraceCapture {
public:
    // Clearing matters because the lines are static and would otherwise still hold those of an
    // earlier test.
    TraceCapture() { previous_ = QVUtilSetTraceProc(&Collect); lines().clear(); }
    ~TraceCapture() { QVUtilSetTraceProc(previous_); }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }

private:
    // The arguments are formatted at once, since a va_list is usable only during the call. Fields
    // are joined by bars, as in "7|QVUT|2|1|text", and the text is cut at 511 characters.
    static int Collect(TFHandle tfh, char* sign4, TFErrorType type, unsigned int id4, char* fmt, va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, args);
        lines().push_back(std::to_string(tfh) + "|" + sign4 + "|" + std::to_string(type) + "|" + std::to_string(id4) +
                          "|" + text);
        return 0;
    }
    QVUtilTraceProc previous_;
};

// A short code is padded with zeros on the left to nine characters, after outer blanks are
// removed: B03MLX2 becomes 00B03MLX2. The buffer needs 13 bytes, 12 characters and the terminator.
TEST(QVISIN, KnownCodes) {
    char isin[13];
    EXPECT_STREQ(QVsComputeISINCode(isin, C("US"), C("037833100")), "US0378331005");
    EXPECT_STREQ(QVsComputeISINCode(isin, C("DE"), C("000BAY001")), "DE000BAY0017");
    EXPECT_STREQ(QViComputeISINCode(isin, C("US"), 37833100), "US0378331005");
    EXPECT_STREQ(QVsComputeISINCode(isin, C("US"), C("  37833100 ")), "US0378331005");
    EXPECT_STREQ(QVsComputeISINCode(isin, C("GB"), C("B03MLX2")), "GB00B03MLX29");
}

TEST(QVISIN, CheckDigitAgreesWithLuhn) {
    const char* countries[] = {"US", "DE", "IT", "GB", "XS", "fr"};
    unsigned x = 12345;
    for (const char* country : countries) {
        for (int i = 0; i < 2000; i++) {
            std::string nsin;
            // Lengths run from 1 to 9, so the padding goes from eight zeros down to none.
            const int len = 1 + i % 9;
            for (int j = 0; j < len; j++) {
                // Unsigned arithmetic wraps by definition, so the sequence is the same on each
                // run. The higher bits are used because the low bits of such a generator repeat
                // quickly.
                x = x * 1103515245u + 12345u;
                const unsigned r = (x >> 16) % 36;
                nsin += static_cast<char>(r < 10 ? '0' + r : 'A' + r - 10);
            }
            char isin[13];
            ASSERT_EQ(QVsComputeISINCode(isin, C(country), nsin.data()), isin);
            const std::string first11 = std::string(country) + std::string(9 - nsin.size(), '0') + nsin;
            ASSERT_EQ(std::string(isin, 11), first11);
            ASSERT_EQ(isin[11] - '0', Luhn(first11)) << first11;
            ASSERT_EQ(isin[12], '\0');
        }
    }
}

TEST(QVISIN, RefusalsLeaveOutputAndTraceAWarning) {
    TraceCapture trace;
    // The handle appears as the first field of each trace line.
    modulefilehandle = 7;
    char isin[13] = "untouched!!";
    QVsComputeISINCode(isin, C("USA"), C("1"));
    QViComputeISINCode(isin, C("US"), 0);  // fine: "US0000000000" + digit
    // The valid call above has overwritten the buffer, so the marker text is put back before the
    // remaining refusals.
    std::strcpy(isin, "untouched!!");
    QVsComputeISINCode(isin, C("US"), C("1234567890"));
    QVsComputeISINCode(isin, nullptr, C("1"));
    QVsComputeISINCode(nullptr, C("US"), C("1"));
    EXPECT_STREQ(isin, "untouched!!");
    // Reset before the ASSERT below, which leaves the function when it fails and would carry 7
    // into later tests. Another test expects -1 in its trace line.
    modulefilehandle = -1;
    const auto& l = TraceCapture::lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "7|QVUT|2|1|QVsComputeISINCode:\tISO3166CountryCode <USA> not 2 char code!!");
    EXPECT_EQ(l[1], "7|QVUT|2|1|QVsComputeISINCode:\tthe string <1234567890> cannot represent the nine intermediate "
                    "string of an ISINCode");
    EXPECT_NE(l[2].find("QVsComputeISINCode:\twrong parameter(s) [NSIN=<"), std::string::npos);
}

// The bad character stays in the code as given, and only the check digit treats it as 0. The
// result is still produced, with one warning.
TEST(QVISIN, InvalidCharacterCountsAsZeroWithAWarning) {
    TraceCapture trace;
    char isin[13];
    QVsComputeISINCode(isin, C("US"), C("12-4"));
    const std::string first11 = "US000001204";  // '-' counts as 0
    EXPECT_EQ(std::string(isin, 11), "US0000012-4");
    EXPECT_EQ(isin[11] - '0', Luhn(first11));
    ASSERT_EQ(TraceCapture::lines().size(), 1u);
    EXPECT_EQ(TraceCapture::lines()[0], "-1|QVUT|2|1|QVgetISINchNumVal:\tthe char <-> cannot represent an ISIN code component");
}

TEST(QVISIN, NoInstalledProcedureDropsLines) {
    // With no procedure installed a refusal must still leave the buffer alone. The checks are
    // EXPECTs, so the previous procedure is restored even when one fails.
    QVUtilTraceProc previous = QVUtilSetTraceProc(nullptr);
    char isin[13] = "same";
    QVsComputeISINCode(isin, C("USA"), C("1"));
    EXPECT_STREQ(isin, "same");
    QVUtilSetTraceProc(previous);
}

}  // namespace
