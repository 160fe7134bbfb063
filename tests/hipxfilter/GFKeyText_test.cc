// Key texts and filter values: each primitive type written and read back, keys of several
// segments, the records that add, delete and reset keys, and the XDR form of a whole value.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "GFFixture.h"

namespace {

using namespace gftest;

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

template <typename T>
std::string BytesOf(T v) {
    return Bytes(&v, sizeof v);
}

// More than 32 bits where a long holds them.
constexpr long kBigLong = sizeof(long) > 4 ? static_cast<long>(123456789012LL) : 2123456789L;

TEST(KeyText, EachTypeWrittenAndReadBack) {
    struct Case {
        PrimitiveType type;
        std::string bytes;  // the segment
        std::string text;   // its text
        std::string back;   // what reading the text stores
    } cases[] = {
        {TypeNONE, BytesOf(-7L), "-7", BytesOf(-7L)},
        {TypeLONG, BytesOf(kBigLong), std::to_string(kBigLong), BytesOf(kBigLong)},
        {TypeINT, BytesOf(-42), "-42", BytesOf(-42)},
        {TypeUINT, BytesOf(4294967295U), "4294967295", BytesOf(4294967295U)},
        {TypeSHORT, BytesOf(static_cast<short>(-5)), "-5", BytesOf(static_cast<short>(-5))},
        {TypeUSHORT, BytesOf(static_cast<unsigned short>(65535)), "65535", BytesOf(static_cast<unsigned short>(65535))},
        {TypeULONG, BytesOf(ULONG_MAX), std::to_string(ULONG_MAX), BytesOf(ULONG_MAX)},
        {TypeLDATE, BytesOf(20261215UL), "20261215", BytesOf(20261215UL)},
        {TypeMTIME, BytesOf(235959999UL), "235959999", BytesOf(235959999UL)},
        {TypeFLOAT, BytesOf(1.5f), "1.500000", BytesOf(1.5f)},
        {TypeDOUBLE, BytesOf(-2.25), "-2.250000", BytesOf(-2.25)},
        {TypeBYTE, "\xC8", "-56", "\xC8"},  // 200 as a signed byte, and back
        {TypeUCHAR, "\xC8", "200", "\xC8"},
        {TypeBOOLEAN, "\x01", "1", "\x01"},
        {TypeCHAR, "x", "x", "x"},
        {TypeSTRING, std::string("AB\0\0", 4), "AB", std::string("AB\0\0", 4)},
        // A short segment holds the low-order bytes of the number.
        {TypeINT, std::string("\x2A\x00", 2), "42", std::string("\x2A\x00", 2)},
    };
    for (const Case& c : cases) {
        std::string seg = c.bytes;
        char text[64];
        std::memset(text, '#', sizeof text);
        const int n = GFSKKeySeg2String(text, sizeof text, seg.data(), static_cast<int>(seg.size()), c.type, nullptr);
        ASSERT_EQ(n, static_cast<int>(c.text.size())) << c.type << " " << c.text;
        EXPECT_EQ(std::string(text, static_cast<size_t>(n) + 1), c.text + '\0') << c.type;
        std::string back(c.back.size(), '\0');
        EXPECT_EQ(GFSKString2KeySeg(back.data(), static_cast<int>(back.size()), text, n, c.type, nullptr), 0) << c.type;
        EXPECT_EQ(back, c.back) << c.type << " " << c.text;
    }
}

TEST(KeyText, TheLongestNumberTextsReadBackWhole) {
    // Fixed-point texts of the largest values run far past a short number: each reads back as
    // the value written, not as the number its first characters make.
    struct Case {
        PrimitiveType type;
        std::string bytes;
    } cases[] = {
        {TypeFLOAT, BytesOf(3.4e38f)},
        {TypeFLOAT, BytesOf(-1e30f)},
        {TypeDOUBLE, BytesOf(1.7e308)},
        {TypeDOUBLE, BytesOf(1e63)},
    };
    for (const Case& c : cases) {
        std::string seg = c.bytes;
        char text[400];
        const int n = GFSKKeySeg2String(text, sizeof text, seg.data(), static_cast<int>(seg.size()), c.type, nullptr);
        ASSERT_GT(n, 30) << c.type;
        std::string back(c.bytes.size(), '\0');
        EXPECT_EQ(GFSKString2KeySeg(back.data(), static_cast<int>(back.size()), text, n, c.type, nullptr), 0);
        EXPECT_EQ(back, c.bytes) << c.type << " " << text;
    }
}

TEST(KeyText, UnsupportedTypesAndBadArgumentsFail) {
    char seg[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    char text[32];
    for (PrimitiveType t : {TypeTDATE, TypePOINTER, TypeDECNUM, TypeLONG_LONG, TypeULONG_LONG}) {
        EXPECT_EQ(GFSKKeySeg2String(text, sizeof text, seg, sizeof seg, t, nullptr), -1) << t;
        EXPECT_EQ(GFSKString2KeySeg(seg, sizeof seg, text, 1, t, nullptr), 1) << t;
    }
    EXPECT_EQ(GFSKKeySeg2String(nullptr, 8, seg, 4, TypeINT, nullptr), 1);
    EXPECT_EQ(GFSKKeySeg2String(text, 8, nullptr, 4, TypeINT, nullptr), 1);
    EXPECT_EQ(GFSKString2KeySeg(nullptr, 8, text, 1, TypeINT, nullptr), 1);
    EXPECT_EQ(GFSKString2KeySeg(seg, 8, nullptr, 1, TypeINT, nullptr), 1);
    EXPECT_EQ(GFSKKeySeg2String(text, 0, seg, 4, TypeINT, nullptr), -1);
    // A number that cannot be read stores 0 and the read still succeeds.
    int v = 99;
    char junk[] = "zz";
    EXPECT_EQ(GFSKString2KeySeg(reinterpret_cast<char*>(&v), sizeof v, junk, 2, TypeINT, nullptr), 0);
    EXPECT_EQ(v, 0);
}

TEST(KeyText, AnEnumerationClassReadsAndWritesAsALong) {
    static SkeletonPtr sk = qvtest::BuildDictionary({qvtest::Enum("Side", {"BUY", "SELL"})});
    ObjPtr side = SKFindObj(sk, const_cast<char*>("Side"), 0);
    ASSERT_NE(side, nullptr);
    long value = 1;
    char text[16];
    // Given as a string type, the enumeration class still wins.
    EXPECT_EQ(GFSKKeySeg2String(text, sizeof text, reinterpret_cast<char*>(&value), sizeof value, TypeSTRING, side), 1);
    EXPECT_STREQ(text, "1");
    long back = 0;
    char one[] = "1";
    EXPECT_EQ(GFSKString2KeySeg(reinterpret_cast<char*>(&back), sizeof back, one, 1, TypeSTRING, side), 0);
    EXPECT_EQ(back, 1);
}

// The room is dlen bytes with the terminator: a text never writes past it.
TEST(KeyText, ASegmentNeverWritesPastItsRoom) {
    struct Case {
        PrimitiveType type;
        std::string bytes;
        int room;
        int want;
    } cases[] = {
        {TypeSTRING, "ABCD", 5, 4}, {TypeSTRING, "ABCD", 4, -1}, {TypeSTRING, "ABCD", 1, -1},
        {TypeINT, BytesOf(-42), 4, 3}, {TypeINT, BytesOf(-42), 3, -1},
        {TypeDOUBLE, BytesOf(1.0), 9, 8}, {TypeDOUBLE, BytesOf(1.0), 8, -1},
        {TypeCHAR, "x", 2, 1}, {TypeCHAR, "x", 1, -1},
    };
    for (const Case& c : cases) {
        std::string seg = c.bytes;
        std::vector<char> out(static_cast<size_t>(c.room) + 8, '#');
        EXPECT_EQ(GFSKKeySeg2String(out.data(), c.room, seg.data(), static_cast<int>(seg.size()), c.type, nullptr), c.want)
            << c.type << " room " << c.room;
        for (size_t i = static_cast<size_t>(c.room); i < out.size(); i++) ASSERT_EQ(out[i], '#') << c.type << " " << i;
    }
}

TEST(KeyText, TwoSegmentKeyWrittenAndReadBack) {
    KeyedRec r = Keyed(42, "ABC");
    char text[64];
    int len = -1;
    ASSERT_EQ(GFSKKey2String(KeyedObj(), kKeyedID, 1, reinterpret_cast<char*>(&r), text, &len, sizeof text), 0);
    EXPECT_STREQ(text, "42;ABC");
    EXPECT_EQ(len, 6);
    // Read back into an object whose fourth code byte is set: only the token's bytes are stored.
    KeyedRec back{};
    back.Code[3] = 'Z';
    char* rest = nullptr;
    char src[] = "42;ABC";
    ASSERT_EQ(GFSKString2Key(KeyedObj(), kKeyedID, 1, src, reinterpret_cast<char*>(&back), &rest), 0);
    EXPECT_EQ(back.Num, 42);
    EXPECT_EQ(std::string(back.Code, 4), "ABCZ");
    EXPECT_EQ(rest, nullptr);
    // The rest of the text after the token that follows the key.
    char more[] = "7;XY\tnext!A!1";
    ASSERT_EQ(GFSKString2Key(KeyedObj(), kKeyedID, 1, more, reinterpret_cast<char*>(&back), &rest), 0);
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "A!1");
}

TEST(KeyText, KeyConversionFailures) {
    KeyedRec r = Keyed(42, "ABC");
    char text[64];
    int len = 0;
    char* obj = reinterpret_cast<char*>(&r);
    EXPECT_EQ(GFSKKey2String(nullptr, kKeyedID, 1, obj, text, &len, sizeof text), 1);
    EXPECT_EQ(GFSKKey2String(KeyedObj(), kKeyedID, 9, obj, text, &len, sizeof text), 3);
    // A string segment whose first byte is zero writes no text.
    KeyedRec empty = Keyed(42, "");
    EXPECT_EQ(GFSKKey2String(KeyedObj(), kKeyedID, 1, reinterpret_cast<char*>(&empty), text, &len, sizeof text), -1);
    // A string holding a separator would read back as another key.
    for (const char* code : {"A;B", "A!B", "A\tB"}) {
        KeyedRec sep = Keyed(1, code);
        EXPECT_EQ(GFSKKey2String(KeyedObj(), kKeyedID, 1, reinterpret_cast<char*>(&sep), text, &len, sizeof text), -1)
            << code;
    }
    // "42;ABC" takes 8 bytes while written (each segment keeps one for its separator): one short
    // fails and writes nothing past the room.
    std::vector<char> room(16, '#');
    EXPECT_EQ(GFSKKey2String(KeyedObj(), kKeyedID, 1, obj, room.data(), &len, 7), -1);
    for (size_t i = 7; i < room.size(); i++) EXPECT_EQ(room[i], '#') << i;
    EXPECT_EQ(GFSKKey2String(KeyedObj(), kKeyedID, 1, obj, room.data(), &len, 8), 0);
    EXPECT_EQ(std::string(room.data()), "42;ABC");

    KeyedRec into{};
    char* rest = nullptr;
    char two[] = "42;ABC";
    EXPECT_EQ(GFSKString2Key(nullptr, kKeyedID, 1, two, reinterpret_cast<char*>(&into), &rest), 1);
    EXPECT_EQ(GFSKString2Key(KeyedObj(), kKeyedID, 7, two, reinterpret_cast<char*>(&into), &rest), 2);
    // Fewer tokens than segments.
    char one[] = "42";
    EXPECT_EQ(GFSKString2Key(KeyedObj(), kKeyedID, 1, one, reinterpret_cast<char*>(&into), &rest), 3);
}

TEST(KeyText, ASegmentOutsideItsObjectIsRefused) {
    struct Small {
        int n;
    };
    static SkeletonPtr sk = qvtest::BuildDictionary({{StructType, 900, "Small", sizeof(Small), {qvtest::Prim("n", TypeINT, 0)}}},
                                             {{"Small", 1, "Far", 1, {qvtest::Seg(TypeINT, 64, 4)}}});
    ObjPtr obj = SKFindObj(sk, nullptr, 900);
    Small s{5};
    char text[32];
    int len = 0;
    EXPECT_EQ(GFSKKey2String(obj, 900, 1, reinterpret_cast<char*>(&s), text, &len, sizeof text), -1);
    char* rest = nullptr;
    char src[] = "7";
    EXPECT_EQ(GFSKString2Key(obj, 900, 1, src, reinterpret_cast<char*>(&s), &rest), -1);
    EXPECT_EQ(s.n, 5);
}

TEST(KeyText, Records) {
    KeyedRec r = Keyed(42, "ABC");
    char dst[64];
    int len = 0;
    ASSERT_EQ(FilterAddKey(KeyedDict(), dst, &len, sizeof dst, kKeyedID, &r, 1), 0);
    EXPECT_EQ(std::string(dst), "A!1!42;ABC\t");
    EXPECT_EQ(len, 11);
    ASSERT_EQ(FilterDelKey(KeyedDict(), dst, &len, sizeof dst, kKeyedID, &r, 1), 0);
    EXPECT_EQ(std::string(dst), "D!1!42;ABC\t");
    EXPECT_EQ(FilterAddKey(KeyedDict(), dst, &len, 16, kKeyedID, &r, 1), -1);
    EXPECT_EQ(FilterAddKey(KeyedDict(), dst, &len, sizeof dst, 12345, &r, 1), -2);
    EXPECT_EQ(FilterAddKey(KeyedDict(), dst, &len, sizeof dst, kKeyedID, &r, 9), 3);
    // A key that does not fit leaves the prefix and its length.
    KeyedRec wide = Keyed(-2147483647 - 1, "ABCD");
    std::memset(dst, '#', sizeof dst);
    EXPECT_EQ(FilterAddKey(KeyedDict(), dst, &len, 17, kKeyedID, &wide, 1), -1);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(std::string(dst, 4), "A!1!");
    for (size_t i = 17; i < sizeof dst; i++) EXPECT_EQ(dst[i], '#') << i;
    ASSERT_EQ(FilterAddKey(KeyedDict(), dst, &len, 24, kKeyedID, &wide, 1), 0);
    EXPECT_EQ(std::string(dst), "A!1!-2147483648;ABCD\t");
    EXPECT_EQ(FilterReset(dst, &len, 3), 0);
    EXPECT_EQ(std::string(dst), "R\t");
    EXPECT_EQ(len, 2);
    EXPECT_EQ(FilterReset(dst, &len, 2), -1);
}

TEST(KeyText, Mystrsep) {
    char text[] = "A!1!42;ABC\t!";
    char* p = text;
    std::vector<std::string> tokens;
    while (p != nullptr) tokens.emplace_back(mystrsep(&p, "!\t"));
    EXPECT_EQ(tokens, (std::vector<std::string>{"A", "1", "42;ABC", "", ""}));
    EXPECT_EQ(mystrsep(&p, "!"), nullptr);
}

TEST(FilterEncode, Cases) {
    struct Case {
        std::string text;
        int srcLen, room;
        int rc;
        std::string bytes;  // written; empty when nothing may be
    } cases[] = {
        {"R\t", 1017, 1024, 0, std::string("\0\0\0\2R\t\0\0", 8)},
        {"", 1017, 1024, 0, std::string("\0\0\0\0", 4)},
        {"ABCD", 4, 8, 0, std::string("\0\0\0\4ABCD", 8)},
        {"ABCDE", 4, 1024, -1, ""},  // longer than SrcLen
        {"ABCD", 4, 7, -1, ""},      // longer than the room
        {"ABCDE", 8, 11, -1, ""},    // the padding does not fit
        {"A", -1, 1024, -1, ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        char dst[1040];
        std::memset(dst, '#', sizeof dst);
        int len = 99;
        EXPECT_EQ(FilterEncode(text.data(), c.srcLen, dst, &len, c.room), c.rc) << c.text;
        EXPECT_EQ(len, static_cast<int>(c.bytes.size())) << c.text;
        EXPECT_EQ(std::string(dst, c.bytes.size()), c.bytes) << c.text;
        EXPECT_EQ(dst[c.bytes.size()], '#') << c.text;
    }
    int len = 99;
    char dst[8];
    EXPECT_EQ(FilterEncode(nullptr, 4, dst, &len, 8), -1);
    EXPECT_EQ(len, 0);
}

}  // namespace
