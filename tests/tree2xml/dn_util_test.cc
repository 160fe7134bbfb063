// Decimal text to and from the 16-byte DECNUM fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Tree2Xml.h"

namespace {

// Each text goes through Xml2TreeDN_String2DN into a 16-byte field and back through
// Xml2TreeDN_DN2String, and the two texts are compared; one test looks at the stored bytes
// instead. The field starts as 0xAA bytes, so a byte that the conversion left alone would not pass
// for zero. The count that DN2String returns must equal the length of its text.
std::string RoundTrip(const char* text) {
    unsigned char field[16];
    std::memset(field, 0xAA, sizeof field);
    Xml2TreeDN_String2DN(field, text);
    char out[64];
    int n = Xml2TreeDN_DN2String(field, out);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(out));
    return out;
}

TEST(DecimalText, WrittenBackAsStored) {
    // Zeros at the end go only from a fraction without exponent: 2.00 keeps its bare point as
    // "2.", while 100 and 1.50E+3 stay whole.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"12.5000", "12.5"},  {"2.00", "2."},       {"0.000", "0."},        {"100", "100"},
        {"1.50E+3", "1.50E+3"}, {"1.0E+10", "1.0E+10"}, {"1.0E-20", "1.0E-20"}, {"", "0"},
        {"abc", "NaN"},       {"-0.50", "-0.5"},    {"1E+2", "1E+2"},       {"0.1", "0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(RoundTrip(c.in), c.out);
    }
    // Null is stored as zero, like the empty text.
    EXPECT_EQ(RoundTrip(nullptr), "0");
}

TEST(DecimalText, StoredInTheDenselyPackedEncoding) {
    unsigned char field[16];
    Xml2TreeDN_String2DN(field, "1");
    // 0x2208 0000 ... 0001 as a 128-bit number, in the machine's byte order.
    unsigned char expect[16] = {};
    uint16_t top = 0x2208;
    uint8_t low = 1;
    unsigned one = 1;
    // A first byte of 1 means low byte first, so 0x2208 ends the field as 08 22.
    if (*reinterpret_cast<unsigned char*>(&one) == 1) {
        expect[0] = low;
        expect[15] = static_cast<unsigned char>(top >> 8);
        expect[14] = static_cast<unsigned char>(top & 0xFF);
    } else {
        expect[15] = low;
        expect[0] = static_cast<unsigned char>(top >> 8);
        expect[1] = static_cast<unsigned char>(top & 0xFF);
    }
    EXPECT_EQ(std::memcmp(field, expect, 16), 0);
}

TEST(DecimalText, DigitsSettingDoesNotLimitTheConversion) {
    // The conversion works at the decimal128 precision whatever the context digits say.
    Tree2XmlSetDNDigits(5);
    EXPECT_EQ(RoundTrip("1234567.891"), "1234567.891");
    // The setting is process-wide, so it must not stay at 5 for later tests.
    Tree2XmlSetDNDigits(34);
}

}  // namespace
