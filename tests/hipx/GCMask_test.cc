// The masked codec: mask positions, the three wire forms byte for byte, the decoders' checks of
// what they are given, and the limits of the zero-mask header.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "GCMask.h"
#include "GCMaskFixture.h"
#include "QVXdr.h"
#include "SKCodec.h"

using namespace maskfx;

namespace {

class GCMaskTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sk_ = Build(); }
    static SkeletonPtr sk_;

    // The encoding of obj in a form, with ample room; empty and the result in *r on failure.
    Bytes Encode(long id, void* obj, MaskType form, const unsigned char* mask, int withId = 0, long* r = nullptr) {
        std::vector<unsigned char> out(1028 + 80000, 0xEE);
        long len = static_cast<long>(out.size());
        long res = SKMaskMsg2NetBuff(sk_, nullptr, id, obj, out.data(), &len, withId, const_cast<unsigned char*>(mask),
                                     form, 0, SENDING, EntityADD);
        if (r != nullptr) *r = res;
        if (res != 0) return {};
        out.resize(static_cast<size_t>(len));
        return out;
    }
};

SkeletonPtr GCMaskTest::sk_ = nullptr;

const Bytes kNoBytes{};
const Bytes kDouble2_5{0x40, 0x04, 0, 0, 0, 0, 0, 0};
const Bytes kDouble1{0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
const Bytes kDouble6{0x40, 0x18, 0, 0, 0, 0, 0, 0};
const Bytes kDouble7{0x40, 0x1C, 0, 0, 0, 0, 0, 0};
const Bytes kDouble8{0x40, 0x20, 0, 0, 0, 0, 0, 0};

TEST_F(GCMaskTest, PlainMaskedFormLeavesOutExactlyTheExcludedPosition) {
    // a 0, s 1, p[0].x 2, p[0].y 3, p[1].x 4, p[1].y 5, d[0] 6, d[1] 7, d[2] 8.
    Nested n{};
    n.a = 1;
    std::strcpy(n.s, "s");
    n.p[0] = {2, 3};
    n.p[1] = {4, 5};
    n.d[0] = 6.0;
    n.d[1] = 7.0;
    n.d[2] = 8.0;
    const std::vector<Bytes> items = {Word(1),  Cat({Word(1), {0x73, 0, 0, 0}}), Word(2), Word(3), Word(4), Word(5),
                                      kDouble6, kDouble7,                          kDouble8};
    for (unsigned excluded = 0; excluded < items.size(); ++excluded) {
        Bytes want;
        for (unsigned p = 0; p < items.size(); ++p) {
            if (p != excluded) want = Cat({want, items[p]});
        }
        auto mask = MaskOf({excluded});
        EXPECT_EQ(Encode(kNestedID, &n, NONMASKED, mask.data()), want) << "position " << excluded;
    }
    // The class without the nested field: d starts at 2.
    Simple s{};
    s.a = 1;
    s.d[0] = 6.0;
    s.d[1] = 7.0;
    s.d[2] = 8.0;
    const std::vector<Bytes> simple = {Word(1), Word(0), kDouble6, kDouble7, kDouble8};
    for (unsigned excluded = 0; excluded < simple.size(); ++excluded) {
        Bytes want;
        for (unsigned p = 0; p < simple.size(); ++p) {
            if (p != excluded) want = Cat({want, simple[p]});
        }
        auto mask = MaskOf({excluded});
        EXPECT_EQ(Encode(kSimpleID, &s, NONMASKED, mask.data()), want) << "position " << excluded;
    }
}

TEST_F(GCMaskTest, GoldenEncodings) {
    Simple zeroButOne{};
    zeroButOne.d[1] = 2.5;
    Simple plain{};
    plain.a = 7;
    std::strcpy(plain.s, "hi");
    plain.d[0] = 1.0;
    plain.d[1] = 2.5;
    Simple allZero{};
    Types negZero{};
    negZero.f = -0.0f;
    Types nan{};
    nan.f = std::numeric_limits<float>::quiet_NaN();
    // Longs wider than the wire's 32 bits, where a long can hold them.
    Types big{};
    big.l = static_cast<long>(1LL << 40);
    Types bigU{};
    bigU.ul = static_cast<unsigned long>(1ULL << 40);
    auto none = MaskOf({});
    auto first = MaskOf({0});
    auto second = MaskOf({1});
    auto farBit = MaskOf({300}, 64);
    struct Case {
        const char* name;
        long id;
        void* obj;
        MaskType form;
        const unsigned char* mask;
        int withId;
        Bytes want;
    };
    std::vector<Case> cases = {
        {"one non-zero double, no mask", kSimpleID, &zeroButOne, MASKED, nullptr, 0,
         Cat({Word(1), {0x08, 0, 0, 0}, kDouble2_5})},
        {"with its type id", kSimpleID, &zeroButOne, MASKED, nullptr, 1,
         Cat({Word(1), {0x08, 0, 0, 0}, Word(kSimpleID), kDouble2_5})},
        {"position 0 excluded moves the zero-mask bit", kSimpleID, &zeroButOne, MASKED, first.data(), 0,
         Cat({Word(1), {0x04, 0, 0, 0}, kDouble2_5})},
        {"plain masked, s excluded", kSimpleID, &plain, NONMASKED, second.data(), 0,
         Cat({Word(7), kDouble1, kDouble2_5, Bytes(8, 0)})},
        {"plain masked, nothing excluded", kSimpleID, &plain, NONMASKED, none.data(), 0,
         Cat({Word(7), Word(2), {'h', 'i', 0, 0}, kDouble1, kDouble2_5, Bytes(8, 0)})},
        {"all zero", kSimpleID, &allZero, MASKED, nullptr, 0, Word(0)},
        {"float -0.0 counts as zero", kTypesID, &negZero, MASKED, nullptr, 0, Word(0)},
        {"float NaN is sent", kTypesID, &nan, MASKED, nullptr, 0, Cat({Word(1), {0x02, 0, 0, 0}, Word(0x7FC00000)})},
        {"mask bit 300 excludes nothing", kSimpleID, &plain, NONMASKED, farBit.data(), 0,
         Cat({Word(7), Word(2), {'h', 'i', 0, 0}, kDouble1, kDouble2_5, Bytes(8, 0)})},
    };
    if constexpr (sizeof(long) > 4) {
        cases.push_back({"LONG 2^40", kTypesID, &big, MASKED, nullptr, 0, Cat({Word(1), {0x04, 0, 0, 0}, Word(0xFFFFFFFF)})});
        cases.push_back({"ULONG 2^40", kTypesID, &bigU, MASKED, nullptr, 0, Cat({Word(1), {0x08, 0, 0, 0}, Word(0xFFFFFFFF)})});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.id, c.obj, c.form, c.mask, c.withId), c.want) << c.name;
    }
}

TEST_F(GCMaskTest, PlainFormWithoutMaskIsThePlainEncoder) {
    All a{};
    a.i = -5;
    a.l = -3;
    a.d = 1.5;
    std::strcpy(a.str, "text");
    a.pts[2].y = 9;
    a.colors[1] = 2;
    for (int withId : {0, 1}) {
        std::vector<unsigned char> want(4096), got(4096);
        long wantLen = 4096, gotLen = 4096;
        ASSERT_EQ(SKxMsg2NetBuff(sk_, nullptr, kAllID, &a, want.data(), &wantLen, withId), 0);
        ASSERT_EQ(SKMaskMsg2NetBuff(sk_, nullptr, kAllID, &a, got.data(), &gotLen, withId, nullptr, NONMASKED, 0,
                                    SENDING, EntityADD),
                  0);
        want.resize(static_cast<size_t>(wantLen));
        got.resize(static_cast<size_t>(gotLen));
        EXPECT_EQ(got, want);
        // With a mask that excludes nothing, the plain masked form is the same bytes here.
        auto none = MaskOf({});
        EXPECT_EQ(Encode(kAllID, &a, NONMASKED, none.data(), withId), want);
    }
}

// Decoding into a buffer filled with 0xAB, which must stay where nothing arrives.
struct Decoded {
    long result;
    long consumed;
    std::vector<unsigned char> out;
};

Decoded DecodeInto(SkeletonPtr sk, long id, const Bytes& wire, const unsigned char* mask, int zeroMask, size_t room,
                   long lenSrc = -2) {
    Decoded d{0, static_cast<long>(room), std::vector<unsigned char>(room + 16, 0xAB)};
    long typeId = id;
    d.result = SKMaskNetBuff2Msg(sk, nullptr, &typeId, const_cast<unsigned char*>(wire.data()),
                                 lenSrc == -2 ? static_cast<long>(wire.size()) : lenSrc, d.out.data(), &d.consumed,
                                 const_cast<unsigned char*>(mask), zeroMask);
    return d;
}

TEST_F(GCMaskTest, DecodingTakesOnlyWhatTravels) {
    const Bytes oneDouble = Cat({Word(1), {0x08, 0, 0, 0}, kDouble2_5});
    Decoded d = DecodeInto(sk_, kSimpleID, oneDouble, nullptr, 1, sizeof(Simple));
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.consumed, 16);
    Simple s;
    std::memcpy(&s, d.out.data(), sizeof s);
    EXPECT_EQ(s.d[1], 2.5);
    EXPECT_EQ(s.a, static_cast<int>(0xABABABAB));  // did not travel: untouched
    for (size_t j = sizeof(Simple); j < d.out.size(); ++j) EXPECT_EQ(d.out[j], 0xAB);

    // The all-zero object leaves the output as it was.
    Decoded z = DecodeInto(sk_, kSimpleID, Word(0), nullptr, 1, sizeof(Simple));
    EXPECT_EQ(z.result, 0);
    EXPECT_EQ(z.consumed, 4);
    EXPECT_EQ(z.out, std::vector<unsigned char>(sizeof(Simple) + 16, 0xAB));

    // The type id read from the wire.
    long typeId = 0;
    const Bytes withId = Cat({Word(1), {0x08, 0, 0, 0}, Word(kSimpleID), kDouble2_5});
    std::vector<unsigned char> out(sizeof(Simple), 0);
    long len = static_cast<long>(out.size());
    EXPECT_EQ(SKMaskNetBuff2Msg(sk_, nullptr, &typeId, const_cast<unsigned char*>(withId.data()),
                                static_cast<long>(withId.size()), out.data(), &len, nullptr, 1),
              0);
    EXPECT_EQ(typeId, kSimpleID);
    EXPECT_EQ(len, 20);
}

TEST_F(GCMaskTest, DecodersRefuseBadHeadersAndArguments) {
    const std::vector<unsigned char> untouched(sizeof(Simple) + 16, 0xAB);
    const Bytes oneDouble = Cat({Word(1), {0x08, 0, 0, 0}, kDouble2_5});
    struct Case {
        const char* name;
        Bytes wire;
        long lenSrc;  // -2: the wire's length
        size_t room;
    } cases[] = {
        {"zero-mask count 2000", Cat({Word(2000), Bytes(64, 0xFF)}), -2, sizeof(Simple)},
        {"zero-mask count -1", Cat({Word(0xFFFFFFFF), Bytes(64, 0xFF)}), -2, sizeof(Simple)},
        {"source length -4", oneDouble, -4, sizeof(Simple)},
        {"source length 0", oneDouble, 0, sizeof(Simple)},
        {"class larger than the room", oneDouble, -2, sizeof(Simple) - 1},
        {"count word cut short", Bytes{0, 0}, -2, sizeof(Simple)},
        {"mask bytes cut short", Cat({Word(8), Bytes(4, 0xFF)}), -2, sizeof(Simple)},
    };
    for (const Case& c : cases) {
        Decoded d = DecodeInto(sk_, kSimpleID, c.wire, nullptr, 1, c.room, c.lenSrc);
        EXPECT_EQ(d.result, -1) << c.name;
        EXPECT_EQ(d.out, std::vector<unsigned char>(c.room + 16, 0xAB)) << c.name;
    }
    // A null type pointer, source or room.
    long typeId = kSimpleID, len = sizeof(Simple);
    std::vector<unsigned char> out(sizeof(Simple));
    auto* src = const_cast<unsigned char*>(oneDouble.data());
    EXPECT_EQ(SKMaskNetBuff2Msg(sk_, nullptr, nullptr, src, 16, out.data(), &len, nullptr, 1), -1);
    EXPECT_EQ(SKMaskNetBuff2Msg(sk_, nullptr, &typeId, nullptr, 16, out.data(), &len, nullptr, 1), -1);
    EXPECT_EQ(SKMaskNetBuff2Msg(sk_, nullptr, &typeId, src, 16, out.data(), nullptr, nullptr, 1), -1);
    EXPECT_EQ(SKMaskNetBuff2Msg(sk_, nullptr, &typeId, src, -4, out.data(), &len, nullptr, 0), -1);
}

TEST_F(GCMaskTest, SourceEndingBeforeTheAnnouncedValuesFails) {
    // The zero mask announces d[1]; the value is cut to 4 of its 8 bytes.
    const Bytes cut = Cat({Word(1), {0x08, 0, 0, 0}, {0x40, 0x04, 0, 0}});
    EXPECT_EQ(DecodeInto(sk_, kSimpleID, cut, nullptr, 1, sizeof(Simple)).result, -1);
    // Plain masked: a and d[0] present, d[1] and d[2] missing.
    auto second = MaskOf({1});
    const Bytes shortPlain = Cat({Word(7), kDouble1});
    EXPECT_EQ(DecodeInto(sk_, kSimpleID, shortPlain, second.data(), 0, sizeof(Simple)).result, -1);
    // A text longer than its field.
    auto none = MaskOf({});
    const Bytes longText = Cat({Word(7), Word(9), Bytes(12, 'x'), Bytes(24, 0)});
    EXPECT_EQ(DecodeInto(sk_, kSimpleID, longText, none.data(), 0, sizeof(Simple)).result, -1);
}

TEST_F(GCMaskTest, ZeroMaskPastItsAreaFailsWithoutWritingPastTheBuffers) {
    // 9000 non-zero values need zero-mask positions up to 8999: the header holds 0 to 8191.
    std::vector<Huge> h(1);
    for (double& v : h[0].v) v = 1.0;
    const size_t room = 1028 + sizeof(Huge);
    std::vector<unsigned char> out(room);
    long len = static_cast<long>(room);
    EXPECT_EQ(SKMaskMsg2NetBuff(sk_, nullptr, kHugeID, h.data(), out.data(), &len, 0, nullptr, MASKED, 0, SENDING,
                                EntityADD),
              -1);
    // 8192 values still fit: positions 0 to 8191, n = 1024.
    for (size_t j = 8192; j < 9000; ++j) h[0].v[j] = 0.0;
    len = static_cast<long>(room);
    ASSERT_EQ(SKMaskMsg2NetBuff(sk_, nullptr, kHugeID, h.data(), out.data(), &len, 0, nullptr, MASKED, 0, SENDING,
                                EntityADD),
              0);
    EXPECT_EQ(len, 4 + 1024 + 8192 * 8);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Word(1024));
    // And the decoder takes them back.
    std::vector<Huge> back(1);
    long typeId = kHugeID, backLen = sizeof(Huge);
    ASSERT_EQ(SKMaskNetBuff2Msg(sk_, nullptr, &typeId, out.data(), len, back.data(), &backLen, nullptr, 1), 0);
    EXPECT_EQ(std::memcmp(back.data(), h.data(), sizeof(Huge)), 0);
}

TEST_F(GCMaskTest, RoomOneByteTooSmallFailsInEveryForm) {
    Keyed k{};
    k.id = 3;
    std::strcpy(k.sym, "ABC");
    k.px = 2.5;
    Keyed pair[2] = {k, Keyed{}};  // the earlier image follows the entity
    auto none = MaskOf({});
    struct Case {
        const char* name;
        MaskType form;
        const unsigned char* mask;
        long extra;  // room the form needs beyond its bytes
    } cases[] = {
        {"plain", NONMASKED, nullptr, 0},
        {"plain masked", NONMASKED, none.data(), 0},
        {"masked", MASKED, nullptr, 1028},
        {"incremental", MASKEDINC, nullptr, 1028},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> big(4096);
        long len = static_cast<long>(big.size());
        ASSERT_EQ(SKMaskMsg2NetBuff(sk_, nullptr, kKeyedID, pair, big.data(), &len, 1,
                                    const_cast<unsigned char*>(c.mask), c.form, kKeyedKey, SENDING, EntityADD),
                  0)
            << c.name;
        // The header moves up to join the values: the values' room is what counts.
        const long bodyLen = c.extra == 0 ? len : len - 4 - static_cast<long>(big[3] + 3) / 4 * 4;
        const long exact = c.extra + bodyLen;
        std::vector<unsigned char> tight(static_cast<size_t>(exact - 1));
        long tightLen = exact - 1;
        EXPECT_EQ(SKMaskMsg2NetBuff(sk_, nullptr, kKeyedID, pair, tight.data(), &tightLen, 1,
                                    const_cast<unsigned char*>(c.mask), c.form, kKeyedKey, SENDING, EntityADD),
                  -1)
            << c.name;
        std::vector<unsigned char> fits(static_cast<size_t>(exact));
        long fitsLen = exact;
        EXPECT_EQ(SKMaskMsg2NetBuff(sk_, nullptr, kKeyedID, pair, fits.data(), &fitsLen, 1,
                                    const_cast<unsigned char*>(c.mask), c.form, kKeyedKey, SENDING, EntityADD),
                  0)
            << c.name;
        EXPECT_EQ(fitsLen, len) << c.name;
    }
    // Masked forms without room for the header area, and without a class identifier.
    std::vector<unsigned char> small(1027);
    long len = 1027;
    EXPECT_EQ(SKMaskMsg2NetBuff(sk_, nullptr, kKeyedID, pair, small.data(), &len, 0, nullptr, MASKED, 0, SENDING,
                                EntityADD),
              -1);
    len = 1027;
    EXPECT_EQ(SKMaskMsg2NetBuff(sk_, nullptr, 0, pair, small.data(), &len, 0, nullptr, MASKED, 0, SENDING, EntityADD),
              -1);
}

TEST_F(GCMaskTest, ElementsLieWhereTheDictionaryPutsThem) {
    // The dictionary spaces ULONG elements 16 bytes apart: u[0] and u[2] are the two values.
    Spaced s{};
    s.u[0] = 11;
    s.u[1] = 99;  // not an element
    s.u[2] = 22;
    s.after = 5;
    auto none = MaskOf({});
    EXPECT_EQ(Encode(kSpacedID, &s, NONMASKED, none.data()), Cat({Word(11), Word(22), Word(5)}));
    Decoded d = DecodeInto(sk_, kSpacedID, Cat({Word(11), Word(22), Word(5)}), none.data(), 0, sizeof(Spaced));
    ASSERT_EQ(d.result, 0);
    Spaced back;
    std::memcpy(&back, d.out.data(), sizeof back);
    EXPECT_EQ(back.u[0], 11UL);
    EXPECT_EQ(back.u[2], 22UL);
    EXPECT_EQ(back.u[1], static_cast<unsigned long>(0xABABABABABABABABULL));
    EXPECT_EQ(GetSizeFromType(TypeLONG), static_cast<int>(sizeof(long)));
    EXPECT_EQ(GetSizeFromType(TypeDATE), static_cast<int>(sizeof(long)));
    EXPECT_EQ(GetSizeFromType(TypeSHORT), 2);
    EXPECT_EQ(GetSizeFromType(TypeNONE), 4);
    EXPECT_EQ(GetSizeFromType(TypeDOUBLE), 8);
    EXPECT_EQ(GetSizeFromType(TypeSTRING), 0);
}

TEST_F(GCMaskTest, LastTrueByteCutAppliesToBothDirections) {
    // Limit at offset 8: raw (4..12) is cut to its first 4 bytes, b (12) is beyond it.
    SKSetLastTrueByte(sk_, nullptr, kCutID, 8);
    EXPECT_EQ(SKGetLastTrueField(sk_, nullptr, kCutID), 0xF00008UL);
    Cut c{};
    c.a = 1;
    std::memcpy(c.raw, "ABCDEFGH", 8);
    c.b = 9;
    auto none = MaskOf({});
    const Bytes want = Cat({Word(1), {'A', 'B', 'C', 'D'}});
    EXPECT_EQ(Encode(kCutID, &c, NONMASKED, none.data()), want);
    Decoded d = DecodeInto(sk_, kCutID, want, none.data(), 0, sizeof(Cut));
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.consumed, 8);
    Cut back;
    std::memcpy(&back, d.out.data(), sizeof back);
    EXPECT_EQ(back.a, 1);
    EXPECT_EQ(std::memcmp(back.raw, "ABCD\xAB\xAB\xAB\xAB", 8), 0);
    EXPECT_EQ(back.b, static_cast<int>(0xABABABAB));
    // The masked form cuts alike.
    const Bytes masked = Cat({Word(1), {0x03, 0, 0, 0}, Word(1), {'A', 'B', 'C', 'D'}});
    EXPECT_EQ(Encode(kCutID, &c, MASKED, nullptr), masked);
    EXPECT_EQ(DecodeInto(sk_, kCutID, masked, nullptr, 1, sizeof(Cut)).consumed, 16);
}

int RefuseThirteen(long, DerivedType, char*, char*, PrimitiveType t, char*, void* v) {
    if (t == TypeDOUBLE) {
        double d;
        std::memcpy(&d, v, sizeof d);
        return d == 13.0 ? 77 : 0;
    }
    if (t == TypeULONG) {
        unsigned long u;
        std::memcpy(&u, v, sizeof u);
        return u == 13 ? 78 : 0;
    }
    return 0;
}

TEST_F(GCMaskTest, ValueCheckGivesOneVerdictOnEveryPath) {
    SKSetField2NetCheckValueFun(RefuseThirteen);
    Simple s{};
    s.d[2] = 13.0;  // a DOUBLE: checked by every encoder
    Types t{};
    t.ul = 13;  // a ULONG: checked by none
    auto none = MaskOf({});
    for (MaskType form : {NONMASKED, MASKED}) {
        long r = 0;
        Encode(kSimpleID, &s, form, form == NONMASKED ? none.data() : nullptr, 0, &r);
        EXPECT_EQ(r, 77) << form;
        Encode(kTypesID, &t, form, form == NONMASKED ? none.data() : nullptr, 0, &r);
        EXPECT_EQ(r, 0) << form;
    }
    std::vector<unsigned char> out(256);
    long len = 256;
    EXPECT_EQ(SKxMsg2NetBuff(sk_, nullptr, kSimpleID, &s, out.data(), &len, 0), 77);
    len = 256;
    EXPECT_EQ(SKxMsg2NetBuff(sk_, nullptr, kTypesID, &t, out.data(), &len, 0), 0);
    // A refused value that is zero does not travel in the masked form, so it is never checked.
    s.d[2] = 0.0;
    long r = 0;
    Encode(kSimpleID, &s, MASKED, nullptr, 0, &r);
    EXPECT_EQ(r, 0);
    SKSetField2NetCheckValueFun(nullptr);
}

TEST_F(GCMaskTest, ClassesThatCannotBeCodedHere) {
    BagHolder b{};
    b.a = 1;
    long r = 0;
    Encode(kBagHolderID, &b, MASKED, nullptr, 0, &r);
    EXPECT_EQ(r, -1);  // a bag's fields are key identifiers, not offsets
    // An unknown class codes nothing and succeeds; an enumeration class answers 1.
    Simple s{};
    EXPECT_EQ(Encode(999, &s, MASKED, nullptr), Word(0));
    Encode(0, &s, MASKED, nullptr, 0, &r);
    EXPECT_EQ(r, -1);
}

}  // namespace

namespace {

TEST_F(GCMaskTest, EverythingExcludedEncodesToNothingWhichNoDecoderTakes) {
    // The plain masked form of an object whose every position is excluded, without its type id,
    // is empty; an empty source is refused, so such an update cannot be sent.
    Simple s{};
    s.a = 1;
    auto all = MaskOf({0, 1, 2, 3, 4});
    EXPECT_EQ(Encode(kSimpleID, &s, NONMASKED, all.data()), kNoBytes);
    // With its type id it is the id alone, which decodes to nothing changed.
    const Bytes idOnly = Encode(kSimpleID, &s, NONMASKED, all.data(), 1);
    EXPECT_EQ(idOnly, Word(kSimpleID));
    std::vector<unsigned char> out(sizeof(Simple), 0xAB);
    long typeId = 0, len = sizeof(Simple);
    EXPECT_EQ(SKMaskNetBuff2Msg(sk_, nullptr, &typeId, const_cast<unsigned char*>(idOnly.data()), 4, out.data(), &len,
                                all.data(), 0),
              0);
    EXPECT_EQ(typeId, kSimpleID);
    EXPECT_EQ(out, std::vector<unsigned char>(sizeof(Simple), 0xAB));
}

}  // namespace

namespace {

// Two layouts under one class identifier, in dictionaries of their own.
struct TwoInts {
    int a;
    int b;
};
struct ShortDouble {
    short a;
    double d;
};
constexpr long kRelaidID = 4711;

SkeletonPtr IntsDictionary() {
    return qvtest::BuildDictionary({{StructType, kRelaidID, "Relaid", sizeof(TwoInts),
                                     {qvtest::Prim("a", TypeINT, offsetof(TwoInts, a)),
                                      qvtest::Prim("b", TypeINT, offsetof(TwoInts, b))}}});
}

SkeletonPtr ShortDoubleDictionary() {
    return qvtest::BuildDictionary({{StructType, kRelaidID, "Relaid", sizeof(ShortDouble),
                                     {qvtest::Prim("a", TypeSHORT, offsetof(ShortDouble, a)),
                                      qvtest::Prim("d", TypeDOUBLE, offsetof(ShortDouble, d))}}});
}

Bytes MaskedOf(SkeletonPtr sk, void* obj) {
    std::vector<unsigned char> out(2048);
    long len = static_cast<long>(out.size());
    if (SKMaskMsg2NetBuff(sk, nullptr, kRelaidID, obj, out.data(), &len, 0, nullptr, MASKED, 0, SENDING, EntityADD) !=
        0) {
        return {};
    }
    out.resize(static_cast<size_t>(len));
    return out;
}

}  // namespace

// A class's layout is learnt once and kept; the same identifier in another dictionary, or in one
// built after the first was destroyed, is coded by its own layout.
TEST(GCMaskLayouts, EachDictionaryCodesByItsOwnLayoutAlsoAfterARebuild) {
    TwoInts ints{7, 9};
    ShortDouble sd{};
    sd.a = 3;
    sd.d = 1.0;
    const Bytes intsWire = Cat({Word(1), Bytes{0x03, 0, 0, 0}, Word(7), Word(9)});
    const Bytes sdWire = Cat({Word(1), Bytes{0x03, 0, 0, 0}, Word(3), kDouble1});

    SkeletonPtr first = IntsDictionary();
    SkeletonPtr second = ShortDoubleDictionary();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(MaskedOf(first, &ints), intsWire);
        EXPECT_EQ(MaskedOf(second, &sd), sdWire);
    }
    _SKDestroySkeleton(first);
    _SKDestroySkeleton(second);

    for (int round = 0; round < 8; ++round) {
        SkeletonPtr sk = round % 2 == 0 ? ShortDoubleDictionary() : IntsDictionary();
        if (round % 2 == 0) {
            EXPECT_EQ(MaskedOf(sk, &sd), sdWire);
            std::vector<unsigned char> out(sizeof(ShortDouble), 0xAB);
            long typeId = kRelaidID, len = static_cast<long>(out.size());
            Bytes wire = sdWire;
            ASSERT_EQ(SKMaskNetBuff2Msg(sk, nullptr, &typeId, wire.data(), static_cast<long>(wire.size()), out.data(),
                                        &len, nullptr, 1),
                      0);
            ShortDouble back;
            std::memcpy(&back, out.data(), sizeof back);
            EXPECT_EQ(back.a, 3);
            EXPECT_EQ(back.d, 1.0);
        } else {
            EXPECT_EQ(MaskedOf(sk, &ints), intsWire);
        }
        _SKDestroySkeleton(sk);
    }
}

// ---- Runs of like values against the field-by-field walk ----
namespace {

constexpr long kRunsID = 760;
constexpr int kRunTexts = 60;  // more than one 56-position chunk of texts
constexpr int kRunShorts = 61;

struct Runs {
    int a[3];  // three positions, so that every later run starts inside a mask byte
    char t[kRunTexts][8];
    unsigned char raw[5][6];  // byte fields with padding
    short s[kRunShorts];
    char longText[2][70];  // texts too long to be moved whole
    double d[3];
};

SkeletonPtr RunsDictionary() {
    using namespace qvtest;
    ClassSpec c{StructType, kRunsID, "MkRuns", sizeof(Runs), {}};
    c.fields.push_back(Prim("a", TypeINT, offsetof(Runs, a), 3));
    for (int k = 0; k < kRunTexts; ++k) {
        c.fields.push_back(Str(("t" + std::to_string(k)).c_str(), offsetof(Runs, t) + 8 * k, 8));
    }
    for (int k = 0; k < 5; ++k) {
        c.fields.push_back(Prim(("r" + std::to_string(k)).c_str(), TypeBYTE, offsetof(Runs, raw) + 6 * k, 6));
    }
    c.fields.push_back(Prim("s", TypeSHORT, offsetof(Runs, s), kRunShorts));
    for (int k = 0; k < 2; ++k) {
        c.fields.push_back(Str(("lt" + std::to_string(k)).c_str(), offsetof(Runs, longText) + 70 * k, 70));
    }
    c.fields.push_back(Prim("d", TypeDOUBLE, offsetof(Runs, d), 3));
    return BuildDictionary({c}, {});
}

// Position p of a Runs object made zero (zero true) or given a value derived from seed.
void SetPosition(Runs& r, int p, bool zero, unsigned seed) {
    const int v = zero ? 0 : static_cast<int>(seed % 1000) + 1;
    if (p < 3) {
        r.a[p] = v;
        return;
    }
    p -= 3;
    if (p < kRunTexts) {
        // Lengths 0 to 8: an exactly full field has no terminator.
        std::memset(r.t[p], 0, 8);
        for (int j = 0; j < (zero ? 0 : 1 + static_cast<int>(seed % 8)); ++j) r.t[p][j] = static_cast<char>('A' + j);
        return;
    }
    p -= kRunTexts;
    if (p < 5) {
        std::memset(r.raw[p], 0, 6);
        if (!zero) r.raw[p][seed % 6] = static_cast<unsigned char>(v);
        return;
    }
    p -= 5;
    if (p < kRunShorts) {
        r.s[p] = static_cast<short>(zero ? 0 : -v);
        return;
    }
    p -= kRunShorts;
    if (p < 2) {
        std::memset(r.longText[p], 0, 70);
        if (!zero) std::memset(r.longText[p], 'x', 1 + seed % 70);
        return;
    }
    r.d[p - 2] = zero ? 0.0 : v * 0.5;
}
constexpr int kRunsPositions = 3 + kRunTexts + 5 + kRunShorts + 2 + 3;

// The masked form as the field-by-field walk writes it on a stream of its own.
Bytes WalkedMaskedForm(SkeletonPtr sk, Runs& r) {
    std::vector<unsigned char> zero(GC_MASK_HEADER_ROOM, 0);
    std::vector<unsigned char> body(8192);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(body.data()), static_cast<u_int>(body.size()), XDR_ENCODE);
    unsigned long pos = 0, zpos = 0;
    long high = -1;
    EXPECT_EQ(_MaskMsg2NetBuff(&x, sk, nullptr, 0, nullptr, kRunsID, &r, 0, 0, nullptr, nullptr, &pos, zero.data(),
                               &zpos, &high),
              0);
    const unsigned long n = high < 0 ? 0 : static_cast<unsigned long>(high) / 8 + 1;
    Bytes out = Word(static_cast<uint32_t>(n));
    out.insert(out.end(), zero.begin(), zero.begin() + static_cast<long>((n + 3) / 4 * 4));
    out.insert(out.end(), body.begin(), body.begin() + xdr_getpos(&x));
    return out;
}

TEST(GCMaskRuns, RunsStartingInsideMaskBytesAndAcrossChunksCodeAsTheWalk) {
    SkeletonPtr sk = RunsDictionary();
    struct Pattern {
        const char* name;
        bool (*zero)(int p);
    } patterns[] = {
        {"every value", [](int) { return false; }},
        {"every third zero", [](int p) { return p % 3 == 0; }},
        {"the last value zero (shorter header)", [](int p) { return p >= kRunsPositions - 30; }},
        {"only the first value", [](int p) { return p != 0; }},
        {"nothing", [](int) { return true; }},
        {"scattered", [](int p) { return (p * 7919) % 5 < 2; }},
    };
    for (const Pattern& pat : patterns) {
        Runs r{};
        for (int p = 0; p < kRunsPositions; ++p) SetPosition(r, p, pat.zero(p), static_cast<unsigned>(p * 37 + 11));
        const Bytes expected = WalkedMaskedForm(sk, r);
        std::vector<unsigned char> out(GC_MASK_HEADER_ROOM + 8192, 0xEE);
        long len = static_cast<long>(out.size());
        ASSERT_EQ(SKMaskMsg2NetBuff(sk, nullptr, kRunsID, &r, out.data(), &len, 0, nullptr, MASKED, 0, SENDING,
                                    EntityADD),
                  0)
            << pat.name;
        out.resize(static_cast<size_t>(len));
        EXPECT_EQ(out, expected) << pat.name;

        // Back again: what travelled lands, what did not keeps what the output held.
        Runs back;
        std::memset(&back, 0, sizeof back);
        long typeId = kRunsID, backLen = sizeof back;
        ASSERT_EQ(SKMaskNetBuff2Msg(sk, nullptr, &typeId, out.data(), len, &back, &backLen, nullptr, 1), 0)
            << pat.name;
        EXPECT_EQ(backLen, len) << pat.name;
        EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0) << pat.name;

        // One byte short of the room the form needs, and a source one byte short.
        const long need = GC_MASK_HEADER_ROOM + len - 4 - static_cast<long>((out[3] + 3) / 4 * 4);
        std::vector<unsigned char> tight(static_cast<size_t>(need - 1));
        long tightLen = need - 1;
        EXPECT_EQ(SKMaskMsg2NetBuff(sk, nullptr, kRunsID, &r, tight.data(), &tightLen, 0, nullptr, MASKED, 0, SENDING,
                                    EntityADD),
                  -1)
            << pat.name;
        if (len > 4) {
            typeId = kRunsID;
            backLen = sizeof back;
            EXPECT_EQ(SKMaskNetBuff2Msg(sk, nullptr, &typeId, out.data(), len - 1, &back, &backLen, nullptr, 1), -1)
                << pat.name;
        }
    }
    _SKDestroySkeleton(sk);
}

TEST(GCMaskRuns, ATextLongerThanItsFieldInARunIsRefused) {
    SkeletonPtr sk = RunsDictionary();
    Runs r{};
    for (int p = 0; p < kRunsPositions; ++p) SetPosition(r, p, false, static_cast<unsigned>(p));
    std::vector<unsigned char> out(GC_MASK_HEADER_ROOM + 8192);
    long len = static_cast<long>(out.size());
    ASSERT_EQ(SKMaskMsg2NetBuff(sk, nullptr, kRunsID, &r, out.data(), &len, 0, nullptr, MASKED, 0, SENDING, EntityADD),
              0);
    const size_t headLen = 4 + (out[3] + 3u) / 4 * 4;
    // The first text follows the three words of a: its length word says 9 for an 8-byte field.
    const size_t at = headLen + 12;
    ASSERT_EQ(out[at + 3], 4);  // "ABCD"
    out[at + 3] = 9;
    Runs back{};
    long typeId = kRunsID, backLen = sizeof back;
    EXPECT_EQ(SKMaskNetBuff2Msg(sk, nullptr, &typeId, out.data(), len, &back, &backLen, nullptr, 1), -1);
    _SKDestroySkeleton(sk);

    // The same in a short class, whose runs are all decoded in one pass: a 0, s 1, d 2..4.
    SkeletonPtr simple = Build();
    Simple obj{1, "ABC", {1.0, 2.0, 3.0}};
    std::vector<unsigned char> wire(GC_MASK_HEADER_ROOM + 256);
    long wireLen = static_cast<long>(wire.size());
    ASSERT_EQ(SKMaskMsg2NetBuff(simple, nullptr, kSimpleID, &obj, wire.data(), &wireLen, 0, nullptr, MASKED, 0,
                                SENDING, EntityADD),
              0);
    wire.resize(static_cast<size_t>(wireLen));
    ASSERT_EQ(wire, Cat({Word(1), Bytes{0x1F, 0, 0, 0}, Word(1), Word(3), Bytes{'A', 'B', 'C', 0}, kDouble1,
                         Bytes{0x40, 0, 0, 0, 0, 0, 0, 0}, Bytes{0x40, 0x08, 0, 0, 0, 0, 0, 0}}));
    wire[15] = 9;  // the text's length word
    Simple into{};
    typeId = kSimpleID;
    backLen = sizeof into;
    EXPECT_EQ(SKMaskNetBuff2Msg(simple, nullptr, &typeId, wire.data(), wireLen, &into, &backLen, nullptr, 1), -1);
    _SKDestroySkeleton(simple);
}

}  // namespace
