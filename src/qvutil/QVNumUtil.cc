// Numeric helpers: comparisons of doubles at a number of decimals, whole numbers through
// fixed-point text, significant digits, floored division and modulo, and ISIN check digits.
// Built with -ffp-contract=off, like the tick rounding.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QVUtil.h"
#include "QVUtilInternal.h"

namespace {

constexpr unsigned long dieci[10] = {1UL,      10UL,      100UL,      1000UL,      10000UL,
                                     100000UL, 1000000UL, 10000000UL, 100000000UL, 1000000000UL};

constexpr double QV_POW_PRECISION[16] = {0.0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                         1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15};

constexpr double QV_neg_zero_resolver[20] = {-5e-1,  -5e-2,  -5e-3,  -5e-4,  -5e-5,  -5e-6,  -5e-7,
                                             -5e-8,  -5e-9,  -5e-10, -5e-11, -5e-12, -5e-13, -5e-14,
                                             -5e-15, -5e-16, -5e-17, -5e-18, -5e-19, -5e-20};

// Index into the powers of ten, kept inside the table.
unsigned long Dieci(long i) {
    return dieci[i < 0 ? 0 : (i > 9 ? 9 : i)];
}

// Truncation toward zero; NaN and values beyond the range give INT64_MIN, as the processor's
// own conversion does, without the undefined conversion.
int64_t Trunc64(double d) {
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<int64_t>(d);
}

// The whole number of d rounded to cfrsgn decimals and scaled to ndec ones. The scaling takes up
// to 10^9 on a 64-bit value, so it is done in 128 bits: a price of 9.26 at 9 and 18 decimals
// would overflow 64 bits and compare with the wrong sign.
__int128 NewDouble2Long(double d, int ndec, int cfrsgn) {
    const double scaled = static_cast<double>(Dieci(cfrsgn)) * d;
    const __int128 l = Trunc64(d >= 0 ? scaled + 0.5 : scaled - 0.5);
    if (ndec - cfrsgn >= 0) return l * Dieci(ndec - cfrsgn);
    return l;
}

template <typename T>
int Sign3(T a, T b) {
    return a > b ? 1 : (a < b ? -1 : 0);
}

double NegZeroThreshold(long p) {
    if (p >= 0 && p <= 19) return QV_neg_zero_resolver[p];
    return -5.0 * std::pow(10.0, -static_cast<double>(p + 1));
}

// "%.*f" of d, with room for padding up to `decimals` decimals; false when the text is longer
// than the 511 characters it may have.
bool FixedText(char (&buf)[512], double d, long precision) {
    const int n = std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(precision), d);
    return n >= 0 && n < static_cast<int>(sizeof buf);
}

bool PadDecimals(char (&buf)[512], long have, long want) {
    size_t len = std::strlen(buf);
    if (have <= 0 && want > 0) {
        if (len + 1 >= sizeof buf) return false;
        buf[len++] = '.';
        have = 0;
    }
    for (; have < want; have++) {
        if (len + 1 >= sizeof buf) return false;
        buf[len++] = '0';
    }
    buf[len] = '\0';
    return true;
}

int ISINCharValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    qvutil::Trace(TFEWarning, "QVgetISINchNumVal:\tthe char <%c> cannot represent an ISIN code component", c);
    return 0;
}

int QVModuleComplement(int i, int module) {
    return (module - i % module) % module;
}

// The Luhn check digit over the decimal digits of the 11 character values.
int QVComputeISINCodeKey(const char* first11) {
    std::string digits;
    for (int i = 0; i < 11; i++) digits += std::to_string(ISINCharValue(first11[i]));
    int sum = 0;
    bool doubled = true;  // the rightmost digit is position 1, an odd one
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, doubled = !doubled) {
        int v = *it - '0';
        if (doubled) v = v * 2 / 10 + v * 2 % 10;
        sum += v;
    }
    return QVModuleComplement(sum, 10);
}

}  // namespace

namespace qvutil {

long KnuthDiv(long value, unsigned long divider) {
    if (value >= 0) return static_cast<long>(static_cast<unsigned long>(value) / divider);
    return -QVround2long(std::ceil(-static_cast<double>(value) / static_cast<double>(divider)));
}

}  // namespace qvutil

extern "C" {

long QVdoublecmp(double d1, double d2, unsigned long precision) {
    const double res = d1 - d2;
    const double half = QV_POW_PRECISION[precision > 15 ? 15 : precision] / 2;
    if (std::fabs(res) < half) return 0;
    if (std::fabs(std::fabs(res) - half) < QV_POW_PRECISION[precision > 11 ? 15 : precision + 4]) return 0;
    return res > 0 ? 1 : -1;
}

long QVdoubcmpWP(double d1, long precision1, double d2, long precision2) {
    // A value that would be written as zero with a minus sign counts as zero.
    if (d1 <= 0 && d2 >= 0) {
        if (d1 > NegZeroThreshold(precision1)) d1 = 0.0;
    } else if (d2 <= 0 && d1 >= 0) {
        if (d2 > NegZeroThreshold(precision2)) d2 = 0.0;
    }
    char t1[512], t2[512];
    bool fits = FixedText(t1, d1, precision1) && FixedText(t2, d2, precision2);
    if (fits && precision1 < precision2) fits = PadDecimals(t1, precision1, precision2);
    if (fits && precision2 < precision1) fits = PadDecimals(t2, precision2, precision1);
    // Texts longer than their buffers compare as values rather than as cut texts.
    if (!fits) return Sign3(d1, d2);
    if (std::strcmp(t1, t2) == 0) return 0;
    return d1 > d2 ? 1 : -1;
}

int QVCompareDouble(double d1, double d2, int ndec, int cfrsgn) {
    return Sign3(NewDouble2Long(d1, ndec, cfrsgn), NewDouble2Long(d2, ndec, cfrsgn));
}

int QVCompareDoubleEx(double a, double b, int ndec) {
    const double tick = 1.0 / static_cast<double>(Dieci(ndec));
    return Sign3(QVSimpleRoundPrice(a, tick), QVSimpleRoundPrice(b, tick));
}

long QVround2long(double d) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%.0f", d);
    // Longer texts are beyond the range of long: the reading of the whole text would saturate.
    if (n < 0 || n >= static_cast<int>(sizeof text)) return d > 0 ? LONG_MAX : LONG_MIN;
    return std::strtol(text, nullptr, 10);
}

double QVround2verylong(double d) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%.0f", d);
    // A value too long for the text has no fraction left to round.
    if (n < 0 || n >= static_cast<int>(sizeof text)) return std::nearbyint(d);
    return std::strtod(text, nullptr);
}

long QVfsdd_pos(double d) {
    double v = std::fabs(d);
    if (v > 1) {
        const double frac = v - static_cast<double>(QVround2long(v));
        v = frac >= 0 ? frac : v - std::trunc(v);
    }
    if (v == 0) return 0;
    return QVround2long(std::ceil(std::log10(1.0 / v)));
}

long QVmax_long_with_digits(int base, long digits) {
    return QVround2long(std::pow(static_cast<double>(base), static_cast<double>(digits)) - 1.0);
}

void QVsignif_digit_no(long* nint, long* ndec, double d, long max_ndec) {
    char text[128];
    const int n = std::snprintf(text, sizeof text, "%.*f", static_cast<int>(max_ndec), d);
    if (n < 0 || n >= static_cast<int>(sizeof text)) return;  // a cut text has no digits to count
    char* last = nullptr;
    char dot[] = ".";
    char* intPart = QVStrTok_r(text, dot, &last);
    char* decPart = QVStrTok_r(nullptr, dot, &last);
    if (nint != nullptr) *nint = intPart == nullptr ? 0 : static_cast<long>(std::strlen(intPart));
    if (ndec != nullptr) {
        long count = 0;
        if (decPart != nullptr) {
            QVdropfinalch0(decPart, std::strlen(decPart) + 1);
            count = static_cast<long>(std::strlen(decPart));
        }
        *ndec = count;
    }
}

long QVknuthModule(long value, long module) {
    const double v = static_cast<double>(value), m = static_cast<double>(module);
    return value - QVround2long(m * std::floor(v / m));
}

char* QVlong2str(char* buf, size_t buf_size, long l) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld", l);
    std::strncpy(buf, text, buf_size);
    return buf;
}

char* QVsComputeISINCode(char* ISINCode, char* ISO3166CountryCode, char* NSIN) {
    if (ISINCode == nullptr || ISO3166CountryCode == nullptr || NSIN == nullptr) {
        qvutil::Trace(TFEWarning,
                      "QVsComputeISINCode:\twrong parameter(s) [NSIN=<%p>; ISO3166CountryCode=<%p>; ISINCode=<%p>]",
                      static_cast<void*>(NSIN), static_cast<void*>(ISO3166CountryCode), static_cast<void*>(ISINCode));
        return ISINCode;
    }
    // Trimmed whole, so that blanks around a long number cannot push its digits out.
    std::string nsin = NSIN;
    nsin.erase(0, nsin.find_first_not_of(' '));
    nsin.erase(nsin.find_last_not_of(' ') + 1);
    if (std::strlen(ISO3166CountryCode) != 2) {
        qvutil::Trace(TFEWarning, "QVsComputeISINCode:\tISO3166CountryCode <%s> not 2 char code!!", ISO3166CountryCode);
        return ISINCode;
    }
    if (nsin.size() > 9) {
        qvutil::Trace(TFEWarning,
                      "QVsComputeISINCode:\tthe string <%s> cannot represent the nine intermediate string of an ISINCode",
                      nsin.c_str());
        return ISINCode;
    }
    char code[16];
    std::snprintf(code, sizeof code, "%.2s%.*s%s", ISO3166CountryCode, static_cast<int>(9 - nsin.size()), "000000000",
                  nsin.c_str());
    std::memcpy(ISINCode, code, 11);
    ISINCode[11] = static_cast<char>('0' + QVComputeISINCodeKey(code));
    ISINCode[12] = '\0';
    return ISINCode;
}

char* QViComputeISINCode(char* ISINCode, char* ISO3166CountryCode, int NSIN) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", NSIN);
    return QVsComputeISINCode(ISINCode, ISO3166CountryCode, text);
}

}  // extern "C"
