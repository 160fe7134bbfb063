// Reading the debug text back into an entity, and the value converter behind it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "SKText.h"
#include "SKTextFixture.h"

namespace {

using namespace txfix;

// A small class: INT Qty, STRING[10] Name, enumeration Side, BYTE[3] B, TDATE T, STRING[5] Short.
struct Small {
    // Field order matters here: the reader hands text items to fields by position, so this struct,
    // the spec list in SmallDictionary and the texts in the tests must all keep the same sequence.
    int32_t Qty;
    char Name[10];
    int32_t Side;
    unsigned char B[3];
    unsigned long T;
    char Short[5];
};

SkeletonPtr SmallDictionary() {
    using namespace qvtest;
    // Small is registered under type id 7, the id Parse passes. Side refers to the enumeration
    // TxSide by name and occupies four bytes, matching its int32_t member.
    return BuildDictionary({Enum("TxSide", {"FxBuy", "FxSell", "FxCross"}),
                            ClassSpec{StructType, 7, "Small", sizeof(Small),
                                      {QVT_PRIM(Small, Qty, TypeINT), QVT_STR(Small, Name),
                                       Sub("Side", "TxSide", offsetof(Small, Side), 4), QVT_PRIM(Small, B, TypeBYTE),
                                       QVT_PRIM(Small, T, TypeTDATE), QVT_STR(Small, Short)}}});
}

// The entity sits between guard bytes, so a write outside it shows.
struct Guarded {
    unsigned char before[32];
    Small s;
    unsigned char after[32];
};

// Owns one dictionary and one guarded entity per test. The guard check sits in TearDown, so each
// test built on this fixture gets it without asking, the malformed texts included.
class Text2Entity : public ::testing::Test {
protected:
    void SetUp() override {
        SK = SmallDictionary();
        // The whole block is painted first and the entity cleared second; in the other order the
        // paint would overwrite the zeros and the tests would start from 0x5A fields.
        std::memset(&g, 0x5A, sizeof g);
        std::memset(&g.s, 0, sizeof g.s);
    }
    void TearDown() override {
        for (unsigned char c : g.before) EXPECT_EQ(c, 0x5A);
        for (unsigned char c : g.after) EXPECT_EQ(c, 0x5A);
        _SKDestroySkeleton(SK);
    }
    void Parse(const char* text) {
        // BTString2Entity takes a writable char pointer, so a literal is copied first; data() of
        // the copy is still zero-terminated.
        std::string copy(text);
        BTString2Entity(SK, 7, &g.s, copy.data());
    }
    SkeletonPtr SK = nullptr;
    Guarded g;
};

TEST_F(Text2Entity, SetsFieldsInOrder) {
    // An item is a name, a colon and a value in round or square brackets, with nothing between one
    // item and the next.
    Parse("Qty:(100)Name:[abc]");
    EXPECT_EQ(g.s.Qty, 100);
    EXPECT_STREQ(g.s.Name, "abc");
}

TEST_F(Text2Entity, ItemNamesPlayNoPart) {
    // Small has no field Foo, yet 7 lands in Qty, because the first item feeds the first field
    // whatever it is called.
    Parse("Foo:(7)");
    EXPECT_EQ(g.s.Qty, 7);
}

TEST_F(Text2Entity, NestedBracketsArriveWhole) {
    // Brackets are matched by depth. Stopping at the first closing bracket would cut Name to "a[b"
    // and leave "c]" in front of the Side item.
    Parse("Qty:(1)Name:[a[b]c]Side:[FxSell]");
    EXPECT_STREQ(g.s.Name, "a[b]c");
    EXPECT_EQ(g.s.Side, 1);
}

TEST_F(Text2Entity, EnumerationByNameOrNumber) {
    Parse("Qty:(1)Name:[x]Side:[FxCross]");
    EXPECT_EQ(g.s.Side, 2);
    // A number is stored as it stands, even though the members of TxSide run just from 0 to 2. The
    // entity is not cleared between these parses, so the 0 expected below for an unknown name must
    // have been written over this 7.
    Parse("Qty:(1)Name:[x]Side:[7]");
    EXPECT_EQ(g.s.Side, 7);
    Parse("Qty:(1)Name:[x]Side:[NotAMember]");
    EXPECT_EQ(g.s.Side, 0);
}

TEST_F(Text2Entity, ShortStringGetsNoTerminator) {
    // The marker sits in the last byte, where a terminator would go if the value were cut to four
    // characters. The result shows 'e' there instead, so all five bytes hold text and the check
    // has to give the length explicitly.
    g.s.Short[4] = 'q';
    // An array takes one item per element: the three D items fill B[0] to B[2], and T and S then
    // line up with their fields.
    Parse("A:(1)B:[x]C:[FxBuy]D:(1)D:(2)D:(3)T:(5)S:[abcdefgh]");
    EXPECT_EQ(std::string(g.s.Short, 5), "abcde");
}

TEST_F(Text2Entity, FewerItemsLeaveTheRest) {
    g.s.B[0] = 9;
    std::strcpy(g.s.Short, "keep");
    // Two items feed Qty and Name. Side, B, T and Short get no item and keep what they held, so a
    // caller wanting defaults must set them before parsing.
    Parse("Qty:(5)Name:[n]");
    EXPECT_EQ(g.s.Qty, 5);
    EXPECT_EQ(g.s.B[0], 9);
    EXPECT_STREQ(g.s.Short, "keep");
}

TEST_F(Text2Entity, TDateIsConsumedButKept) {
    g.s.T = 77;
    // The T item has to be used up although its value is dropped; otherwise "123" would move on to
    // Short and "ok" would be left over.
    Parse("Qty:(1)Name:[n]Side:[FxBuy]B:(1)B:(2)B:(3)T:(123)Short:[ok]");
    EXPECT_EQ(g.s.T, 77u);
    EXPECT_STREQ(g.s.Short, "ok");
    EXPECT_EQ(g.s.B[0], 1);
    EXPECT_EQ(g.s.B[1], 2);
    EXPECT_EQ(g.s.B[2], 3);
}

TEST_F(Text2Entity, NullTextChangesNothing) {
    g.s.Qty = 3;
    BTString2Entity(SK, 7, &g.s, nullptr);
    EXPECT_EQ(g.s.Qty, 3);
    char text[] = "Qty:(9)";
    // A missing entity, an unknown class id and a missing dictionary each return without storing
    // the 9, so Qty keeps its 3.
    BTString2Entity(SK, 7, nullptr, text);
    BTString2Entity(SK, 999, &g.s, text);
    BTString2Entity(nullptr, 7, &g.s, text);
    EXPECT_EQ(g.s.Qty, 3);
}

TEST_F(Text2Entity, NonNumberStoresZero) {
    // Starting from 3 tells a stored zero apart from a field left alone.
    g.s.Qty = 3;
    Parse("Qty:(abc)");
    EXPECT_EQ(g.s.Qty, 0);
}

// Malformed texts: nothing is written outside the entity (the guard bytes of the fixture) and the
// parse stops at the text's end.
class Text2EntityMalformed : public Text2Entity, public ::testing::WithParamInterface<const char*> {};

TEST_P(Text2EntityMalformed, StaysInside) {
    // Refills the entity but not its guards, so the parse starts on fields with no zero byte in
    // them. The real assertions run in TearDown, which is why the body ends in a bare SUCCEED.
    std::memset(&g.s, 0x11, sizeof g.s);
    Parse(GetParam());
    SUCCEED();
}

INSTANTIATE_TEST_SUITE_P(
    Text2Entity, Text2EntityMalformed,
    ::testing::Values("", ":", "::::", "Qty:", "Qty:(", "Qty:(1", "Qty:[abc", "Qty:x(1)Name:[a]", "((((",
                      "Qty:(1))))Name:[[[]]", "A:(1)B:[0123456789012345678901234567890]C:[x]D:(1)D:(2)D:(3)",
                      "A:(1)B:[x]C:[x]D:(1)D:(2)D:(3)T:(1)S:[xyz]E:(1)F:(2)G:(3)H:(4)I:(5)J:(6)",
                      "A:(99999999999999999999999999)B:[]C:[-99999999999999999999]D:(-1)D:(256)D:(1e9)"));

TEST_F(Text2Entity, MalformedItemIsPassedOver) {
    Parse("Qty:x(5)Name:[ok]");
    // The item without a bracket sets nothing; the next item feeds the next field asked for.
    EXPECT_EQ(g.s.Qty, 0);
    EXPECT_STREQ(g.s.Name, "ok");
    // Name still holds "ok" from the first parse; without this reset the empty Name expected below
    // could not show that the unclosed value was dropped.
    std::memset(&g.s, 0, sizeof g.s);
    // A value that never closes ends the parse.
    Parse("Qty:(5)Name:[ok");
    EXPECT_EQ(g.s.Qty, 5);
    EXPECT_STREQ(g.s.Name, "");
}

TEST_F(Text2Entity, OverlongValueIsSkippedAndTheNextItemFeedsTheNextField) {
    // The 3000 character value uses up Name's turn without storing anything, so FxSell still
    // reaches Side and gives 1 instead of sliding into Name.
    std::string text = "Qty:(1)Name:[" + std::string(3000, 'v') + "]Side:[FxSell]";
    Parse(text.c_str());
    EXPECT_EQ(g.s.Qty, 1);
    EXPECT_STREQ(g.s.Name, "");
    EXPECT_EQ(g.s.Side, 1);
    // 2047 characters are still converted (and cut to the field).
    text = "Qty:(1)Name:[" + std::string(2047, 'w') + "]";
    Parse(text.c_str());
    // The ten bytes are all 'w' with no terminator, hence the explicit length.
    EXPECT_EQ(std::string(g.s.Name, 10), std::string(10, 'w'));
}

// ---- the value converter ----

struct ConvCase {
    // One row of the conversion table. A result of 0 means converted and 1 means refused; for
    // refused rows the expected bytes are the untouched 0xEE fill.
    PrimitiveType type;
    int dlen;
    const char* text;
    std::vector<unsigned char> bytes;  // expected destination (dlen bytes, from a 0xEE fill)
    int result;
};

std::vector<unsigned char> Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    return std::vector<unsigned char>(b, b + n);
}
template <typename T>
std::vector<unsigned char> Of(T v) {
    // Takes the value's bytes in the host's own order, so these rows need no byte order spelled
    // out.
    return Bytes(&v, sizeof v);
}

class ConvTable : public ::testing::TestWithParam<ConvCase> {};

TEST_P(ConvTable, Converts) {
    const ConvCase& c = GetParam();
    // Eight spare bytes follow the destination; they must still read 0xEE afterwards, which
    // catches a write past dlen.
    std::vector<unsigned char> dst(static_cast<size_t>(c.dlen) + 8, 0xEE);
    std::string src(c.text);
    EXPECT_EQ(DSString2KeySeg(reinterpret_cast<char*>(dst.data()), c.dlen, src.data(), static_cast<int>(src.size()),
                              c.type, nullptr),
              c.result);
    // The comparison covers as many bytes as the row lists, so a refused row may name a single
    // 0xEE instead of the full dlen.
    std::vector<unsigned char> got(dst.begin(), dst.begin() + static_cast<long>(c.bytes.size()));
    EXPECT_EQ(got, c.bytes) << c.text;
    for (size_t i = static_cast<size_t>(c.dlen); i < dst.size(); i++) EXPECT_EQ(dst[i], 0xEE);
}

// The destination length selects the rule for bytes: TypeBYTE of length 1 parses a number, 258
// becoming 0x02 (258 - 256), while length 3 copies characters. TypeSTRING adds one terminator if
// there is room and does not pad further: "abc" in 5 bytes leaves the fifth at 0xEE, and "abcdef"
// in 3 has none. The last row expects 0x02, 0x01 for 258 (0x0102), which holds on a little-endian
// host.
INSTANTIATE_TEST_SUITE_P(
    DSString2KeySeg, ConvTable,
    ::testing::Values(
        ConvCase{TypeINT, 4, "-12", Of<int32_t>(-12), 0}, ConvCase{TypeINT, 4, " 42x", Of<int32_t>(42), 0},
        ConvCase{TypeINT, 4, "junk", Of<int32_t>(0), 0}, ConvCase{TypeUINT, 4, "4000000000", Of<uint32_t>(4000000000u), 0},
        ConvCase{TypeSHORT, 2, "-32768", Of<int16_t>(-32768), 0}, ConvCase{TypeUSHORT, 2, "65535", Of<uint16_t>(65535), 0},
        ConvCase{TypeLONG, 8, "-9000000000", Of<long>(-9000000000L), 0},
        ConvCase{TypeLONG_LONG, 8, "5", Of<long>(5), 0},
        ConvCase{TypeULONG, 8, "18446744073709551615", Of<unsigned long>(18446744073709551615UL), 0},
        ConvCase{TypeFLOAT, 4, "1.500000", Of<float>(1.5f), 0}, ConvCase{TypeDOUBLE, 8, "-0.125000", Of<double>(-0.125), 0},
        ConvCase{TypeDOUBLE, 8, "+2.5e3", Of<double>(2500.0), 0}, ConvCase{TypeDOUBLE, 8, "x", Of<double>(0.0), 0},
        ConvCase{TypeDATE, 8, "1234", Of<unsigned long>(1234), 0}, ConvCase{TypeMTIME, 8, "123456789", Of<unsigned long>(123456789), 0},
        ConvCase{TypeBOOLEAN, 1, "-1", {0xFF}, 0}, ConvCase{TypeBYTE, 1, "258", {0x02}, 0},
        ConvCase{TypeBYTE, 3, "abcdef", {'a', 'b', 'c'}, 0}, ConvCase{TypeUCHAR, 4, "ab", {'a', 'b', 0xEE, 0xEE}, 0},
        ConvCase{TypeCHAR, 2, "xyz", {'x', 'y'}, 0},
        ConvCase{TypeSTRING, 5, "abc", {'a', 'b', 'c', 0, 0xEE}, 0}, ConvCase{TypeSTRING, 3, "abcdef", {'a', 'b', 'c'}, 0},
        ConvCase{TypeSTRING, 1, "", {0}, 0},
        ConvCase{TypeTDATE, 8, "5", {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, 1},
        ConvCase{TypePOINTER, 8, "5", {0xEE}, 1}, ConvCase{TypeDECNUM, 16, "5", {0xEE}, 1},
        ConvCase{static_cast<PrimitiveType>(31), 4, "5", {0xEE}, 1},
        // a destination narrower than the value takes its first bytes only
        ConvCase{TypeLONG, 2, "258", {0x02, 0x01}, 0}));

TEST(DSString2KeySeg, EnumerationAndMissingPointers) {
    SkeletonPtr sk = SmallDictionary();
    ObjPtr en = SKFindObj(sk, const_cast<char*>("TxSide"), 0);
    ASSERT_NE(en, nullptr);
    int32_t v = -1;
    char name[] = "FxSell", num[] = "12";
    // With an enumeration passed in, a member name or a number is accepted, and the conversion
    // works under TypeINT here and under TypeNONE below.
    EXPECT_EQ(DSString2KeySeg(reinterpret_cast<char*>(&v), 4, name, 6, TypeINT, en), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(DSString2KeySeg(reinterpret_cast<char*>(&v), 4, num, 2, TypeNONE, en), 0);
    EXPECT_EQ(v, 12);
    // A null destination, a null source and a zero destination length are each refused with 1; v
    // keeping its 12 shows that nothing was stored on the way.
    EXPECT_EQ(DSString2KeySeg(nullptr, 4, num, 2, TypeINT, nullptr), 1);
    EXPECT_EQ(DSString2KeySeg(reinterpret_cast<char*>(&v), 4, nullptr, 2, TypeINT, nullptr), 1);
    EXPECT_EQ(DSString2KeySeg(reinterpret_cast<char*>(&v), 0, num, 2, TypeINT, nullptr), 1);
    EXPECT_EQ(v, 12);
    // Only slen characters are read: "12" with slen 1 is 1.
    EXPECT_EQ(DSString2KeySeg(reinterpret_cast<char*>(&v), 4, num, 1, TypeINT, nullptr), 0);
    EXPECT_EQ(v, 1);
    _SKDestroySkeleton(sk);
}

// ---- round trip through the application-log debug text ----

TEST(Text2EntityRoundTrip, RestoresEveryTypeTheTextCarries) {
    SkeletonPtr sk = BuildTextFixture();
    // No field masked here, so that the text fields come back too.
    const TFIsPasswordFieldFunc old = TFSetIsPasswordFieldFunc([](const char*) { return 0; });
    TxRec in = Sample();
    // These values replace zeros and small numbers from Sample with signs and extremes. Quarters
    // and halves are exact in binary, so the floating-point fields can be compared with plain
    // equality.
    in.Flt = -0.25f;
    in.Long = -9000000000L;
    in.ULong = 18446744073709551615UL;
    in.Side = 1;
    in.N[1] = -2;
    in.LL = -5;
    const std::string text = BTEntity2String(sk, kTxRecId, &in);
    TxRec out;
    // Starting from zeros makes any field the text does not carry read as zero in the checks
    // below.
    std::memset(&out, 0, sizeof out);
    BTString2Entity(sk, kTxRecId, &out, const_cast<char*>(text.c_str()));
    TFSetIsPasswordFieldFunc(old);

    EXPECT_EQ(out.Qty, in.Qty);
    EXPECT_EQ(out.UQty, in.UQty);
    EXPECT_EQ(out.Short, in.Short);
    EXPECT_EQ(out.UShort, in.UShort);
    EXPECT_EQ(out.Long, in.Long);
    EXPECT_EQ(out.ULong, in.ULong);
    EXPECT_EQ(out.Flt, in.Flt);
    EXPECT_EQ(out.Dbl, in.Dbl);
    // Compared as raw memory because the first byte is 0, which would end a string comparison at
    // once.
    EXPECT_EQ(0, std::memcmp(out.Bytes, in.Bytes, sizeof in.Bytes));
    EXPECT_EQ(out.UC, in.UC);
    EXPECT_EQ(out.Flag, in.Flag);
    EXPECT_STREQ(out.Code, in.Code);
    EXPECT_STREQ(out.Name, in.Name);
    EXPECT_STREQ(out.Password, in.Password);
    EXPECT_EQ(std::string(out.NewPassword, 2), "np");
    EXPECT_STREQ(out.MRKPWD, in.MRKPWD);
    EXPECT_STREQ(out.password, in.password);
    EXPECT_EQ(out.Day, in.Day);
    EXPECT_EQ(out.LTime, in.LTime);
    EXPECT_EQ(out.MTime, in.MTime);
    EXPECT_EQ(out.Sub.A, in.Sub.A);
    EXPECT_EQ(out.Sub.B, in.Sub.B);
    EXPECT_EQ(out.Side, in.Side);
    EXPECT_EQ(0, std::memcmp(out.N, in.N, sizeof in.N));
    EXPECT_EQ(out.LL, in.LL);
    // Not carried by the text: TDATE, POINTER, DECNUM, and the long arrays written as a marker.
    EXPECT_EQ(out.TDate, 0u);
    for (unsigned char b : out.Blob) EXPECT_EQ(b, 0);
    for (char c : out.Text) EXPECT_EQ(c, 0);
    // And the text of the restored entity is the text it came from, but for TDATE.
    const std::string from = "TDate:(99)", to = "TDate:(0)";
    std::string expected = text;
    // The search must succeed: replace throws on a position of npos, so the literal has to follow
    // the TDate value set in Sample.
    expected.replace(expected.find(from), from.size(), to);
    // The first override was already undone, and the second text must be written unmasked too or
    // it would differ from the first in the password fields.
    TFSetIsPasswordFieldFunc([](const char*) { return 0; });
    const std::string again = BTEntity2String(sk, kTxRecId, &out);
    TFSetIsPasswordFieldFunc(old);
    EXPECT_EQ(again, expected);
    _SKDestroySkeleton(sk);
}

TEST(Text2EntityRoundTrip, MaskedFieldsStayMasked) {
    SkeletonPtr sk = BuildTextFixture();
    TxRec in = Sample();
    const std::string text = BTEntity2String(sk, kTxRecId, &in);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    TxRec out;
    std::memset(&out, 0, sizeof out);
    BTString2Entity(sk, kTxRecId, &out, const_cast<char*>(text.c_str()));
    // The mask is ordinary text to the reader, so the field comes back as four 0xA5 bytes, not the
    // six characters of the source value.
    EXPECT_STREQ(out.Password, "\xA5\xA5\xA5\xA5");
    EXPECT_STREQ(out.Name, "abc");
    _SKDestroySkeleton(sk);
}

}  // namespace
