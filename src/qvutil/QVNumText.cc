// Decimal text of integers and doubles without formatted output or locale, and the typed
// name=[value] appenders that the entity trace text and host code share.
#include "QVNumText.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

// Scale factors by number of decimals.
constexpr double qv_pow10[10] = {1.0,      10.0,      100.0,      1000.0,      10000.0,
                                 100000.0, 1000000.0, 10000000.0, 100000000.0, 1000000000.0};
// The largest magnitude written in digit form.
constexpr double thres_max = 2147483647.0;

void strreverse(char* begin, char* end) {
    while (end > begin) {
        char c = *end;
        *end-- = *begin;
        *begin++ = c;
    }
}

// Digits of an unsigned magnitude, least significant first; returns the next free position.
template <typename U>
char* writeDigitsReversed(U v, char* p) {
    do {
        *p++ = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return p;
}

template <typename T>
int itoa10(T value, char* str) {
    using U = std::make_unsigned_t<T>;
    // Magnitude in unsigned arithmetic, so that the most negative value converts too.
    const bool neg = std::is_signed_v<T> && value < 0;
    const U mag = neg ? static_cast<U>(U(0) - static_cast<U>(value)) : static_cast<U>(value);
    char* p = writeDigitsReversed(mag, str);
    if (neg) *p++ = '-';
    *p = '\0';
    strreverse(str, p - 1);
    return static_cast<int>(p - str);
}

// Magnitudes beyond the digit form, and infinities: the text "%e" gives, built without printf.
int dtoaExponent(double value, char* str) {
    char tmp[32];
    auto res = std::to_chars(tmp, tmp + sizeof tmp, value, std::chars_format::scientific, 6);
    const int n = static_cast<int>(res.ptr - tmp);
    std::memcpy(str, tmp, static_cast<size_t>(n));
    str[n] = '\0';
    return n;
}

// trimZeros: qv_dtoa2's shorter fraction.
int dtoa(double value, char* str, int prec, bool trimZeros) {
    if (std::isnan(value)) {
        std::memcpy(str, "nan", 4);
        return 3;
    }
    if (prec < 0) prec = 0;
    if (prec > 9) prec = 9;
    bool neg = false;
    if (value < 0.0) {
        neg = true;
        value = -value;
    }
    // Range first: nothing above thres_max (infinity included) is converted to an integer.
    if (!(value <= thres_max)) return dtoaExponent(neg ? -value : value, str);

    // A magnitude of at most thres_max with a fraction has a whole part of at most 2147483646, so
    // no rounding carry below takes it past 2147483647.
    uint32_t whole = static_cast<uint32_t>(static_cast<int32_t>(value));
    const double scaled = (value - static_cast<double>(whole)) * qv_pow10[prec];
    uint32_t frac = static_cast<uint32_t>(scaled);
    const double rem = scaled - frac;
    if (rem > 0.5 || (rem == 0.5 && (frac == 0 || (frac & 1)))) {
        ++frac;
        if (prec > 0 && frac >= qv_pow10[prec]) {
            frac = 0;
            ++whole;
        }
    }

    char* p = str;
    if (prec == 0) {
        const double diff = value - static_cast<double>(whole);
        if (diff > 0.5 || (diff == 0.5 && (whole & 1))) ++whole;
    } else {
        int count = prec;
        if (trimZeros) {
            while (frac != 0 && frac % 10 == 0) {
                frac /= 10;
                --count;
            }
            if (frac == 0) count = 0;
        }
        if (count > 0) {
            while (count-- > 0) {
                *p++ = static_cast<char>('0' + frac % 10);
                frac /= 10;
            }
            *p++ = '.';
        }
    }
    p = writeDigitsReversed(whole, p);
    if (neg) *p++ = '-';
    *p = '\0';
    strreverse(str, p - 1);
    return static_cast<int>(p - str);
}

char* appendText(char* dst, const char* s) {
    if (s == nullptr) s = "";
    const size_t n = std::strlen(s);
    std::memcpy(dst, s, n);
    return dst + n;
}

// Name "=[" value "]": the value text comes from conv, written in place.
template <typename Conv>
char* appendItem(char* dst, const char* name, Conv conv) {
    char* p = appendText(dst, name);
    *p++ = '=';
    *p++ = '[';
    p += conv(p);
    *p++ = ']';
    *p = '\0';
    return p;
}

}  // namespace

extern "C" {

int qv_itoa10(int32_t value, char* str) { return itoa10(value, str); }
int qv_uitoa10(uint32_t value, char* str) { return itoa10(value, str); }
int qv_sitoa10(int16_t value, char* str) { return itoa10(value, str); }
int qv_usitoa10(uint16_t value, char* str) { return itoa10(value, str); }
int qv_litoa10(int64_t value, char* str) { return itoa10(value, str); }
int qv_ulitoa10(uint64_t value, char* str) { return itoa10(value, str); }

int qv_dtoa(double value, char* str, int prec) { return dtoa(value, str, prec, false); }
int qv_dtoa2(double value, char* str, int prec) { return dtoa(value, str, prec, true); }

char* myAppendFieldString(char* dst, char* Name, const char* value) {
    return appendItem(dst, Name, [value](char* p) { return static_cast<int>(appendText(p, value) - p); });
}
char* myAppendFieldInt16(char* dst, char* Name, int16_t value) {
    return appendItem(dst, Name, [value](char* p) { return qv_sitoa10(value, p); });
}
char* myAppendFieldUInt16(char* dst, char* Name, uint16_t value) {
    return appendItem(dst, Name, [value](char* p) { return qv_usitoa10(value, p); });
}
char* myAppendFieldInt32(char* dst, char* Name, int32_t value) {
    return appendItem(dst, Name, [value](char* p) { return qv_itoa10(value, p); });
}
char* myAppendFieldUInt32(char* dst, char* Name, uint32_t value) {
    return appendItem(dst, Name, [value](char* p) { return qv_uitoa10(value, p); });
}
char* myAppendFieldDouble(char* dst, char* Name, double value) {
    return appendItem(dst, Name, [value](char* p) { return qv_dtoa(value, p, 6); });
}

}  // extern "C"

char* appendField(char* buff, char* fieldName, unsigned short fieldValue) {
    return fieldValue == 0 ? buff : myAppendFieldDouble(buff, fieldName, fieldValue);
}
char* appendField(char* buff, char* fieldName, short fieldValue) {
    return fieldValue == 0 ? buff : myAppendFieldDouble(buff, fieldName, fieldValue);
}
char* appendField(char* buff, char* fieldName, unsigned int fieldValue) {
    return fieldValue == 0 ? buff : myAppendFieldDouble(buff, fieldName, fieldValue);
}
char* appendField(char* buff, char* fieldName, int fieldValue) {
    return fieldValue == 0 ? buff : myAppendFieldDouble(buff, fieldName, fieldValue);
}
char* appendField(char* buff, char* fieldName, double fieldValue) {
    return fieldValue == 0.0 ? buff : myAppendFieldDouble(buff, fieldName, fieldValue);
}
char* appendField(char* buff, char* fieldName, unsigned long fieldValue) {
    return fieldValue == 0 ? buff : myAppendFieldUInt32(buff, fieldName, static_cast<uint32_t>(fieldValue));
}
char* appendField(char* buff, char* fieldName, long fieldValue) {
    return fieldValue == 0 ? buff : myAppendFieldInt32(buff, fieldName, static_cast<int32_t>(fieldValue));
}
char* appendField(char* buff, char* fieldName, const char* fieldValue) {
    return (fieldValue == nullptr || fieldValue[0] == '\0') ? buff : myAppendFieldString(buff, fieldName, fieldValue);
}
