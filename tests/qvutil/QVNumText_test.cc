// Number text conversions and the field appenders.
#include "QVNumText.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Runs one converter and checks its contract: the returned length equals the text's length and the
// terminator stands right there. The buffer is filled with x so that a missing terminator is not
// hidden by zeros. T is deduced from the argument, which is converted to the converter's own
// parameter type at the call.
template <typename F, typename T>
std::string conv(F f, T v, int* n = nullptr) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    int r = f(v, buf);
    if (n) *n = r;
    EXPECT_EQ(buf[r], '\0');
    EXPECT_EQ(static_cast<size_t>(r), std::strlen(buf));
    return buf;
}

// Same length check for the floating-point writers; the flag selects qv_dtoa2, so one table can
// drive both.
std::string dtoa(double v, int prec, bool two = false) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    int r = two ? qv_dtoa2(v, buf, prec) : qv_dtoa(v, buf, prec);
    EXPECT_EQ(static_cast<size_t>(r), std::strlen(buf)) << buf;
    return buf;
}

TEST(QVNumText, IntegerExtremes) {
    int n = 0;
    EXPECT_EQ(conv(qv_itoa10, 0, &n), "0");
    EXPECT_EQ(n, 1);
    // The magnitude of the smallest value does not fit its own signed type, so plain negation
    // would overflow. The length includes the sign: 1 + 10 digits gives 11, and 1 + 19 gives 20
    // for the 64-bit minimum.
    EXPECT_EQ(conv(qv_itoa10, INT32_MIN, &n), "-2147483648");
    EXPECT_EQ(n, 11);
    EXPECT_EQ(conv(qv_itoa10, INT32_MAX), "2147483647");
    EXPECT_EQ(conv(qv_itoa10, -7), "-7");
    EXPECT_EQ(conv(qv_uitoa10, UINT32_MAX, &n), "4294967295");
    EXPECT_EQ(n, 10);
    EXPECT_EQ(conv(qv_usitoa10, uint16_t{65535}, &n), "65535");
    EXPECT_EQ(n, 5);
    EXPECT_EQ(conv(qv_sitoa10, int16_t{-32768}, &n), "-32768");
    EXPECT_EQ(n, 6);
    EXPECT_EQ(conv(qv_sitoa10, int16_t{0}), "0");
    EXPECT_EQ(conv(qv_litoa10, INT64_MIN, &n), "-9223372036854775808");
    EXPECT_EQ(n, 20);
    EXPECT_EQ(conv(qv_litoa10, INT64_MAX), "9223372036854775807");
    EXPECT_EQ(conv(qv_ulitoa10, UINT64_MAX, &n), "18446744073709551615");
    EXPECT_EQ(n, 20);
}

// Every integer converter agrees with printf over a sweep of powers, neighbours and signs.
TEST(QVNumText, IntegerSweepMatchesPrintf) {
    char ref[64];
    for (int bit = 0; bit < 64; ++bit) {
        for (int64_t d = -2; d <= 2; ++d) {
            // Unsigned arithmetic makes the wrap well defined: bit 0 with d = -2 is 1 - 2, which
            // is UINT64_MAX and, as signed, -1.
            const uint64_t u = (uint64_t{1} << bit) + static_cast<uint64_t>(d);
            const int64_t s = static_cast<int64_t>(u);
            std::snprintf(ref, sizeof ref, "%" PRIu64, u);
            EXPECT_EQ(conv(qv_ulitoa10, u), ref);
            std::snprintf(ref, sizeof ref, "%" PRId64, s);
            EXPECT_EQ(conv(qv_litoa10, s), ref);
            // Negating INT64_MIN would overflow, so that one value is left out.
            if (s != INT64_MIN) {
                std::snprintf(ref, sizeof ref, "%" PRId64, -s);
                EXPECT_EQ(conv(qv_litoa10, -s), ref);
            }
            // The narrower types see the low bits of the same pattern: bit 31 with d = 0 becomes
            // INT32_MIN, while bit 40 with d = 2 is just 2.
            std::snprintf(ref, sizeof ref, "%" PRId32, static_cast<int32_t>(u));
            EXPECT_EQ(conv(qv_itoa10, static_cast<int32_t>(u)), ref);
            std::snprintf(ref, sizeof ref, "%" PRIu32, static_cast<uint32_t>(u));
            EXPECT_EQ(conv(qv_uitoa10, static_cast<uint32_t>(u)), ref);
            std::snprintf(ref, sizeof ref, "%d", static_cast<int16_t>(u));
            EXPECT_EQ(conv(qv_sitoa10, static_cast<int16_t>(u)), ref);
            std::snprintf(ref, sizeof ref, "%u", static_cast<unsigned>(static_cast<uint16_t>(u)));
            EXPECT_EQ(conv(qv_usitoa10, static_cast<uint16_t>(u)), ref);
        }
    }
}

// One input with the text expected from both writers: fixed decimals in text, trailing zeros
// removed in text2.
struct DtoaCase {
    double value;
    int prec;
    const char* text;
    const char* text2;  // qv_dtoa2
};

class DtoaTable : public ::testing::TestWithParam<DtoaCase> {};

TEST_P(DtoaTable, Writes) {
    const DtoaCase& c = GetParam();
    EXPECT_EQ(dtoa(c.value, c.prec), c.text) << c.value << " prec " << c.prec;
    EXPECT_EQ(dtoa(c.value, c.prec, true), c.text2) << c.value << " prec " << c.prec;
}

// Precision is held to 0 through 9, so -3 acts as 0 and 12 as 9. Magnitudes above 2147483647
// switch to exponent form with six decimals whatever the precision, which is why 2147483647.5 at
// precision 0 gives 2.147484e+09. Negative zero loses its sign, but a tiny negative number that
// rounds to zero keeps it.
INSTANTIATE_TEST_SUITE_P(
    QVNumText, DtoaTable,
    ::testing::Values(
        DtoaCase{1.5, 6, "1.500000", "1.5"}, DtoaCase{100.0, 6, "100.000000", "100"},
        DtoaCase{12.345, 2, "12.35", "12.35"}, DtoaCase{0.999, 2, "1.00", "1"},
        // ties to even with no decimals
        DtoaCase{2.5, 0, "2", "2"}, DtoaCase{3.5, 0, "4", "4"}, DtoaCase{2.7, 0, "3", "3"},
        DtoaCase{0.5, 0, "0", "0"}, DtoaCase{-2.5, 0, "-2", "-2"},
        // one decimal: a tie on an even kept digit stays, on zero or odd goes up
        DtoaCase{0.25, 1, "0.2", "0.2"}, DtoaCase{0.35, 1, "0.4", "0.4"}, DtoaCase{0.05, 1, "0.1", "0.1"},
        DtoaCase{0.95, 1, "1.0", "1"}, DtoaCase{0.9999995, 6, "1.000000", "1"},
        // precision clamped
        DtoaCase{2.5, -3, "2", "2"}, DtoaCase{0.123456789012, 12, "0.123456789", "0.123456789"},
        DtoaCase{1.0, 9, "1.000000000", "1"},
        // signs
        DtoaCase{-0.0, 6, "0.000000", "0"}, DtoaCase{-0.0000001, 6, "-0.000000", "-0"},
        DtoaCase{-1.25, 3, "-1.250", "-1.25"}, DtoaCase{0.0, 0, "0", "0"},
        // edges of the digit form
        DtoaCase{2147483647.0, 2, "2147483647.00", "2147483647"},
        DtoaCase{-2147483647.0, 0, "-2147483647", "-2147483647"},
        // the largest magnitude in digit form is a whole number, so rounding never carries past it
        DtoaCase{2147483646.9999998, 6, "2147483647.000000", "2147483647"},
        DtoaCase{2147483646.5, 0, "2147483646", "2147483646"},
        DtoaCase{2147483647.5, 0, "2.147484e+09", "2.147484e+09"},
        DtoaCase{2147483648.0, 2, "2.147484e+09", "2.147484e+09"},
        DtoaCase{3000000000.0, 6, "3.000000e+09", "3.000000e+09"},
        DtoaCase{-3000000000.0, 6, "-3.000000e+09", "-3.000000e+09"},
        DtoaCase{1e300, 2, "1.000000e+300", "1.000000e+300"},
        DtoaCase{-1.7976931348623157e308, 2, "-1.797693e+308", "-1.797693e+308"},
        DtoaCase{std::numeric_limits<double>::infinity(), 6, "inf", "inf"},
        DtoaCase{-std::numeric_limits<double>::infinity(), 6, "-inf", "-inf"},
        DtoaCase{std::nan(""), 6, "nan", "nan"}, DtoaCase{-std::nan(""), 2, "nan", "nan"},
        // trailing zeros of qv_dtoa2 only below the point
        DtoaCase{10.1, 3, "10.100", "10.1"}, DtoaCase{1000.0, 1, "1000.0", "1000"},
        DtoaCase{0.000001, 6, "0.000001", "0.000001"}, DtoaCase{5e-10, 9, "0.000000001", "0.000000001"}));

// Values k / 2^m are exact, and so is their fraction times 10^prec (at most 20 + 30 bits), so
// qv_dtoa's rounding must agree with printf's exact rounding (ties to even) everywhere.
TEST(QVNumText, ExactValuesMatchPrintf) {
    char ref[64], got[64];
    // The largest whole part needs 31 bits and the finest fraction 20, together 51, so w + frac
    // fits a double's 53 bits without rounding. Adding a fraction below 1 also stays under the
    // exponent form's threshold.
    const double wholes[] = {0.0, 1.0, 7.0, 1234.0, 65536.0, 99999999.0, 2147483000.0};
    int checked = 0;
    for (double w : wholes) {
        for (int m : {1, 2, 3, 5, 8, 13, 20}) {
            const double step = std::ldexp(1.0, -m);
            // Up to m = 8 each fraction is tried; for 13 and 20 a sample of 257 stands in. The
            // factor 4093 is odd, so the samples do not repeat modulo 2^m, and they spread over
            // the interval: for m = 13, k = 3 gives 12279 - 8192 = 4087.
            const int n = m <= 8 ? (1 << m) : 257;
            for (int k = 0; k < n; ++k) {
                const double frac = (m <= 8 ? k : (k * 4093) % (1 << m)) * step;
                for (double v : {w + frac, -(w + frac)}) {
                    for (int prec = 0; prec <= 9; ++prec) {
                        std::snprintf(ref, sizeof ref, "%.*f", prec, v);
                        // printf keeps the sign of negative zero and qv_dtoa does not, so the
                        // reference is rewritten for that one value.
                        if (v == 0.0 && std::signbit(v)) std::snprintf(ref, sizeof ref, "%.*f", prec, 0.0);
                        const int r = qv_dtoa(v, got, prec);
                        ASSERT_STREQ(got, ref) << "value " << v << " prec " << prec;
                        ASSERT_EQ(r, static_cast<int>(std::strlen(ref)));
                        ++checked;
                    }
                }
            }
        }
    }
    // Guards against loops that silently test nothing. The lists above give 816 fractions, times 7
    // whole parts, 2 signs and 10 precisions: 114240 checks.
    EXPECT_GT(checked, 10000);
}

TEST(QVNumText, ExponentFormMatchesPrintf) {
    char ref[64], got[64];
    // 2^31 is just past the digit form, and even its lower neighbour from nextafter is still above
    // 2147483647. Growing by 1.7 carries the exponent from two digits to three.
    double v = 2147483648.0;
    for (int i = 0; i < 600; ++i, v *= 1.7) {
        if (std::isinf(v)) break;
        for (double s : {v, -v, std::nextafter(v, 0.0)}) {
            std::snprintf(ref, sizeof ref, "%e", s);
            // The precision 3 has no effect here: the text must equal plain %e with its six
            // decimals. The longest case is a sign, eight characters of mantissa and e+ with three
            // digits, 14 in total.
            EXPECT_EQ(qv_dtoa(s, got, 3), static_cast<int>(std::strlen(ref)));
            EXPECT_STREQ(got, ref);
            EXPECT_LE(std::strlen(got), 14u);
        }
    }
}

TEST(QVNumText, DtoaNeverLongerThanDocumented) {
    char got[64];
    // 21 characters are a sign, ten digits, the point and nine decimals; a caller's buffer needs
    // one more for the terminator.
    EXPECT_EQ(qv_dtoa(-2147483646.5, got, 9), 21);
    EXPECT_STREQ(got, "-2147483646.500000000");
    EXPECT_EQ(qv_dtoa(-2147483647.0, got, 9), 21);
    EXPECT_STREQ(got, "-2147483647.000000000");
}

TEST(QVNumText, TypedAppendersWriteItems) {
    char buf[128] = {};
    char qty[] = "Qty", name[] = "Name";
    // Each appender returns the position of its terminator, so passing that pointer on makes the
    // next item overwrite it and continue the text.
    char* p = myAppendFieldInt32(buf, qty, -5);
    EXPECT_STREQ(buf, "Qty=[-5]");
    EXPECT_EQ(p, buf + std::strlen(buf));
    p = myAppendFieldString(p, name, "abc");
    p = myAppendFieldUInt32(p, qty, 4000000000u);
    p = myAppendFieldInt16(p, qty, -32768);
    p = myAppendFieldUInt16(p, qty, 65535);
    p = myAppendFieldDouble(p, qty, 0.25);
    EXPECT_STREQ(buf, "Qty=[-5]Name=[abc]Qty=[4000000000]Qty=[-32768]Qty=[65535]Qty=[0.250000]");
    EXPECT_EQ(*p, '\0');
}

TEST(QVNumText, AppendFieldOverloads) {
    char buf[256] = {};
    char n[] = "Qty";
    char* p = buf;
    // The int, short and unsigned overloads print like doubles with six decimals, unlike the long
    // ones, which print whole numbers.
    p = appendField(p, n, 5);
    p = appendField(p, n, static_cast<short>(-3));
    p = appendField(p, n, static_cast<unsigned short>(7));
    p = appendField(p, n, 8u);
    p = appendField(p, n, 1.5);
    // 4294967297 is 2^32 + 1, so its low half is 1. Below, 0x1FFFFFFFF has 32 set low bits, which
    // read as unsigned give 4294967295.
    p = appendField(p, n, 4294967297L);           // low 32 bits, signed
    p = appendField(p, n, -1L);
    p = appendField(p, n, 0x1FFFFFFFFUL);          // low 32 bits, unsigned
    p = appendField(p, n, static_cast<const char*>("x"));
    EXPECT_STREQ(buf,
                 "Qty=[5.000000]Qty=[-3.000000]Qty=[7.000000]Qty=[8.000000]Qty=[1.500000]"
                 "Qty=[1]Qty=[-1]Qty=[4294967295]Qty=[x]");
    EXPECT_EQ(p, buf + std::strlen(buf));
}

TEST(QVNumText, AppendFieldSkipsZeroAndEmpty) {
    char buf[16];
    std::memset(buf, 'z', sizeof buf);
    char n[] = "F";
    // A skipped field returns the pointer unchanged and writes nothing, not even a terminator, as
    // the later scan for z confirms. The suffixes and casts pick the overload being tested.
    EXPECT_EQ(appendField(buf, n, 0.0), buf);
    EXPECT_EQ(appendField(buf, n, -0.0), buf);
    EXPECT_EQ(appendField(buf, n, 0), buf);
    EXPECT_EQ(appendField(buf, n, 0u), buf);
    EXPECT_EQ(appendField(buf, n, static_cast<short>(0)), buf);
    EXPECT_EQ(appendField(buf, n, static_cast<unsigned short>(0)), buf);
    EXPECT_EQ(appendField(buf, n, 0L), buf);
    EXPECT_EQ(appendField(buf, n, 0UL), buf);
    EXPECT_EQ(appendField(buf, n, static_cast<const char*>("")), buf);
    EXPECT_EQ(appendField(buf, n, static_cast<const char*>(nullptr)), buf);
    for (char c : buf) EXPECT_EQ(c, 'z');
    // A long whose low 32 bits are 0 is not zero: it is written.
    EXPECT_NE(appendField(buf, n, 4294967296L), buf);
    EXPECT_STREQ(buf, "F=[0]");
    // A NaN is not equal to 0.0: it is written.
    EXPECT_NE(appendField(buf, n, std::nan("")), buf);
    EXPECT_STREQ(buf, "F=[nan]");
}

}  // namespace
