// The byte-order stream in its two variants: the dictionary stream and the binary-trace stream
// with the forms that binary trace files hold.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "SKCodec.h"
#include "SKFixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One field for each way the streams treat a type: integers in byte order, FLOAT and DOUBLE raw,
// text, a CHAR array longer than 32 bytes, enumerations as array and as single value, and types
// that one or both variants leave out. chars directly follows text, and text directly follows d,
// so a reader that oversteps text on either side damages a field that the tests compare.
struct Rec {
    int i;
    short s;
    long l;
    unsigned long ul;
    float f;
    double d;
    char text[8];
    char chars[40];
    int colors[3];  // Color
    int color;      // Color
    void* p;
    unsigned char dec[16];
    long long ll;
    unsigned long long ull;
    unsigned char flag;  // BOOLEAN
};

constexpr long kRecID = 700;

// Each test gets a newly built dictionary and a refilled r_, so a test may change either, as the
// LastUsed and full-text tests do, without touching the next.
class ByteStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order of this field list is the order of the values in the stream, and the skip
        // argument counts from its end. A field added here shifts the expected layouts and the
        // offset 26 of the text.
        sk_ = qvtest::BuildDictionary(
            {qvtest::Enum("Color", {"Red", "Green", "Blue"}),
             {StructType, kRecID, "Rec", sizeof(Rec),
              {QVT_PRIM(Rec, i, TypeINT), QVT_PRIM(Rec, s, TypeSHORT), QVT_PRIM(Rec, l, TypeLONG),
               QVT_PRIM(Rec, ul, TypeULONG), QVT_PRIM(Rec, f, TypeFLOAT), QVT_PRIM(Rec, d, TypeDOUBLE),
               QVT_STR(Rec, text), QVT_PRIM(Rec, chars, TypeCHAR), QVT_SUB(Rec, colors, "Color", 3),
               QVT_SUB(Rec, color, "Color", 1), QVT_PRIM(Rec, p, TypePOINTER), QVT_PRIM(Rec, dec, TypeDECNUM),
               QVT_PRIM(Rec, ll, TypeLONG_LONG), QVT_PRIM(Rec, ull, TypeULONG_LONG),
               QVT_PRIM(Rec, flag, TypeBOOLEAN)}}});
        ASSERT_NE(sk_, nullptr);
        // Clears the tail of text as well, which the dictionary stream copies whole: "abc" is
        // followed by five zero bytes.
        std::memset(&r_, 0, sizeof r_);
        // 16909060 is 0x01020304, so each byte of the stream shows its position.
        r_.i = 16909060;
        r_.s = 0x0506;
        r_.l = -2;
        r_.ul = static_cast<unsigned long>(4294967301ULL);  // 5 where long is 32 bits
        r_.f = 0.5f;
        r_.d = 1.25;
        std::strcpy(r_.text, "abc");
        // Runs A to Z and then A to N, with no terminator. The trace stream's cut at 32 bytes
        // keeps the values up to index 31, an F.
        for (int k = 0; k < 40; ++k) r_.chars[k] = static_cast<char>('A' + k % 26);
        r_.colors[0] = 2;
        r_.colors[1] = 0;
        r_.colors[2] = 1;
        r_.color = 2;
        // Not null, so a reader that wrongly carried the pointer would be noticed.
        r_.p = &r_;
        r_.dec[0] = 9;
        r_.ll = 0x0102030405060708LL;
        r_.ull = 11;
        r_.flag = 1;
    }
    void TearDown() override { _SKDestroySkeleton(sk_); }

    using Coder = int (*)(SkeletonPtr, char*, long, void*, void*, long*, long);
    // Encodes r_ and returns just the bytes reported through len. The encoder must set len even
    // when it writes nothing, because it gives the end of the returned range. The check is an
    // EXPECT because gtest's ASSERT macros need a function returning void.
    Bytes Write(Coder enc, long skip = 0) {
        unsigned char buf[512];
        long len = -7;
        EXPECT_EQ(enc(sk_, nullptr, kRecID, &r_, buf, &len, skip), 0);
        return Bytes(buf, buf + len);
    }

    SkeletonPtr sk_ = nullptr;
    Rec r_;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The first n bytes of v as they lie in memory, for values that are not byte-swapped. An array
// binds by reference and keeps its size, so Raw(r_.chars) gives 40 bytes; n must not exceed
// sizeof(T).
template <class T>
Bytes Raw(const T& v, size_t n = sizeof(T)) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    return Bytes(p, p + n);
}

TEST_F(ByteStreamTest, DictionaryStreamLayout) {
    // 99 bytes in all. The POINTER, DECNUM and ULONG_LONG fields have no entry here, since they
    // add nothing to the stream.
    const Bytes want = Concat({
        {0x01, 0x02, 0x03, 0x04},                  // INT 16909060
        {0x05, 0x06},                              // SHORT
        {0xFF, 0xFF, 0xFF, 0xFE},                  // LONG -2
        {0x00, 0x00, 0x00, 0x05},                  // ULONG 4294967301: the low 32 bits
        Raw(r_.f), Raw(r_.d),                      // host order, raw
        Raw(r_.text),                              // the whole field
        Raw(r_.chars),                             // 40 bytes
        {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1},      // three enumeration values: 12 bytes
        {0, 0, 0, 2},                              // one: 4 bytes
        Raw(r_.ll),                                // LONG_LONG raw
        {0x01},                                    // BOOLEAN raw
    });
    EXPECT_EQ(Write(xSKMsg2Stream), want);
    long len = 0;
    unsigned char buf[512];
    EXPECT_EQ(SKMsg2Stream(sk_, nullptr, kRecID, &r_, buf, &len), 0);
    EXPECT_EQ(Bytes(buf, buf + len), want);
}

TEST_F(ByteStreamTest, TraceStreamLayout) {
    // 105 bytes in all. The text's length 4 counts the terminator, and the enumeration array takes
    // 3 * 12 = 36 bytes where the dictionary stream takes 12.
    const Bytes want = Concat({
        {0x01, 0x02, 0x03, 0x04},
        {0x05, 0x06},
        {0xFF, 0xFF, 0xFF, 0xFE},
        {0x00, 0x00, 0x00, 0x05},
        Raw(r_.f), Raw(r_.d),
        {0x00, 0x04, 'a', 'b', 'c', 0x00},         // length-prefixed text
        Raw(r_.chars, 32),                         // cut to 32 bytes
        {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1,       // three values, written three times over
         0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1,
         0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1},
        {0, 0, 0, 2},
        {0x01},                                    // no LONG_LONG
    });
    EXPECT_EQ(Write(xBTMsg2Stream), want);
}

TEST_F(ByteStreamTest, TraceTextFillingItsField) {
    std::memcpy(r_.text, "ABCDEFGH", 8);  // no terminator
    Bytes w = Write(xBTMsg2Stream);
    // The sizes of the INT, SHORT, LONG, ULONG, FLOAT and DOUBLE before the text: 26.
    const size_t at = 4 + 2 + 4 + 4 + 4 + 8;
    // The length stays at the field's 8 bytes and the terminator takes the last of them, so the H
    // is lost.
    EXPECT_EQ(Bytes(w.begin() + at, w.begin() + at + 10), (Bytes{0, 8, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 0}));
}

TEST_F(ByteStreamTest, RoundTripsBothVariants) {
    struct Variant {
        Coder write, read;
        bool trace;
    };
    for (Variant v : {Variant{xSKMsg2Stream, xSKStream2Msg, false}, Variant{xBTMsg2Stream, xBTStream2Msg, true}}) {
        Bytes w = Write(v.write);
        Rec got;
        // A recognizable pattern, so that fields the stream does not carry can be told from fields
        // that were read as zero.
        std::memset(&got, 0x3C, sizeof got);
        long used = 0;
        ASSERT_EQ(v.read(sk_, nullptr, kRecID, w.data(), &got, &used, 0), 0);
        // The reader must consume exactly what the writer produced, including the repeated
        // enumeration values of the trace stream.
        EXPECT_EQ(used, static_cast<long>(w.size()));
        EXPECT_EQ(got.i, r_.i);
        EXPECT_EQ(got.s, r_.s);
        EXPECT_EQ(got.l, -2);
        // Only the low 32 bits travelled. The reader must also clear the upper half of a 64-bit
        // long, which held the fill pattern.
        EXPECT_EQ(got.ul, 5UL);
        EXPECT_EQ(got.f, r_.f);
        EXPECT_EQ(got.d, r_.d);
        EXPECT_STREQ(got.text, "abc");
        EXPECT_EQ(std::memcmp(got.chars, r_.chars, v.trace ? 32 : 40), 0);
        EXPECT_EQ(std::memcmp(got.colors, r_.colors, sizeof got.colors), 0);
        EXPECT_EQ(got.color, r_.color);
        EXPECT_EQ(got.flag, 1);
        // Not carried: DECNUM, POINTER, ULONG_LONG (and LONG_LONG in the trace) keep their bytes.
        Rec fill;
        std::memset(&fill, 0x3C, sizeof fill);
        EXPECT_EQ(std::memcmp(&got.p, &fill.p, sizeof got.p), 0);
        EXPECT_EQ(std::memcmp(got.dec, fill.dec, 16), 0);
        EXPECT_EQ(got.ull, fill.ull);
        EXPECT_EQ(got.ll, v.trace ? fill.ll : r_.ll);
    }
}

TEST_F(ByteStreamTest, SkipsTheLastFieldsOfTheTopClass) {
    Bytes all = Write(xSKMsg2Stream);
    Bytes less = Write(xSKMsg2Stream, 2);  // BOOLEAN and ULONG_LONG left out
    // Two fields are skipped but just one byte is missing, as ULONG_LONG adds none: 98 of 99 bytes
    // remain.
    EXPECT_EQ(less, Bytes(all.begin(), all.end() - 1));
    // A skip beyond the 15 fields gives an empty stream and still the result 0, which Write
    // checks.
    EXPECT_TRUE(Write(xSKMsg2Stream, 99).empty());
}

TEST_F(ByteStreamTest, Results) {
    // Smaller than a full Rec stream, which is enough because the calls here are expected to write
    // nothing.
    unsigned char buf[64];
    long len = 1234;
    // Class identifier 0 is refused with -1 and len keeps its old value, unlike the cases below,
    // which set it to 0.
    EXPECT_EQ(SKMsg2Stream(sk_, nullptr, 0, &r_, buf, &len), -1);
    EXPECT_EQ(len, 1234);
    EXPECT_EQ(BTStream2Msg(sk_, nullptr, 0, buf, &r_, &len), -1);
    EXPECT_EQ(len, 1234);
    // An unknown class: 0 and nothing written; an enumeration class: 1 and nothing written.
    EXPECT_EQ(SKMsg2Stream(sk_, nullptr, 4242, &r_, buf, &len), 0);
    EXPECT_EQ(len, 0);
    len = 99;
    int v = 1;
    SkeletonPtr sk = qvtest::BuildDictionary({{EnumType, 71, "Numbered", 4, {qvtest::Prim("A", TypeINT, 0)}}});
    EXPECT_EQ(SKMsg2Stream(sk, nullptr, 71, &v, buf, &len), 1);
    EXPECT_EQ(len, 0);
    len = 99;
    EXPECT_EQ(BTMsg2Stream(sk, nullptr, 71, &v, buf, &len), 1);
    EXPECT_EQ(len, 0);
    _SKDestroySkeleton(sk);
    // The trace variant takes a null entity as nothing to do.
    len = 99;
    EXPECT_EQ(BTMsg2Stream(sk_, nullptr, kRecID, nullptr, buf, &len), 0);
    EXPECT_EQ(len, 0);
}

TEST_F(ByteStreamTest, TraceLookupSetsLastUsed) {
    // Cleared first, so that the value checked below can only come from the lookup.
    sk_->LastUsed = nullptr;
    EXPECT_EQ(BTGetObj(sk_, nullptr, kRecID)->TypeID, kRecID);
    EXPECT_EQ(sk_->LastUsed->TypeID, kRecID);
    EXPECT_EQ(BTGetObj(sk_, nullptr, 4242), nullptr);
    EXPECT_EQ(sk_->LastUsed, nullptr);  // a miss is remembered too
    EXPECT_EQ(BTGetObj(nullptr, nullptr, kRecID), nullptr);
}

// The offset of the text in a trace stream of Rec.
constexpr size_t kTextAt = 4 + 2 + 4 + 4 + 4 + 8;

TEST_F(ByteStreamTest, TraceTextOfLengthZeroReadsAsEmpty) {
    Bytes w = Write(xBTMsg2Stream);
    // Replace the text "abc" (00 04 a b c 00) by a zero length.
    Bytes z(w.begin(), w.begin() + kTextAt);
    z.push_back(0);
    z.push_back(0);
    // Resumes behind the six bytes of the old text, its length, "abc" and terminator, so the
    // stream is 4 bytes shorter: 101.
    z.insert(z.end(), w.begin() + kTextAt + 6, w.end());
    Rec got;
    std::memset(&got, 0x3C, sizeof got);
    long used = 0;
    ASSERT_EQ(BTStream2Msg(sk_, nullptr, kRecID, z.data(), &got, &used), 0);
    EXPECT_EQ(used, static_cast<long>(z.size()));
    EXPECT_STREQ(got.text, "");
    // A terminator placed at length - 1 would land at text[-1], the last byte of d.
    EXPECT_EQ(got.d, r_.d);  // the byte before the field is untouched
    EXPECT_EQ(got.color, r_.color);
}

TEST_F(ByteStreamTest, TraceTextLongerThanItsFieldKeepsTheFieldsAfterIt) {
    Bytes w = Write(xBTMsg2Stream);
    Bytes z(w.begin(), w.begin() + kTextAt);
    const char longer[] = "twelve chars";  // 12 + terminator into an 8-byte field
    z.push_back(0);
    z.push_back(13);
    z.insert(z.end(), longer, longer + 13);
    // The stream is now 105 - 6 + 15 = 114 bytes. The reader must step over all 13 text bytes
    // although it stores 8, or the fields that follow would be read from the wrong place.
    z.insert(z.end(), w.begin() + kTextAt + 6, w.end());
    Rec got;
    std::memset(&got, 0, sizeof got);
    long used = 0;
    ASSERT_EQ(BTStream2Msg(sk_, nullptr, kRecID, z.data(), &got, &used), 0);
    EXPECT_EQ(used, static_cast<long>(z.size()));
    EXPECT_STREQ(got.text, "twelve ");  // cut to the field and terminated inside it
    // Storing all 13 bytes would have overwritten the first five of chars.
    EXPECT_EQ(std::memcmp(got.chars, r_.chars, 32), 0);
    EXPECT_EQ(got.color, r_.color);
    EXPECT_EQ(got.flag, 1);
}

}  // namespace
