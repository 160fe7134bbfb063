// The XDR wire codec against libtirpc itself: every expected byte string below is produced by
// direct libtirpc calls on the known layout of the fixture, never by the codec.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QVXdr.h"
#include "SKCodec.h"
#include "SKCodecFixture.h"

using namespace codecfx;

namespace {

using Bytes = std::vector<unsigned char>;

// ---- the oracle: raw libtirpc calls --------------------------------------------------------

int ClampLong(long v) { return v < INT_MIN || v > INT_MAX ? -1 : static_cast<int>(v); }
u_int ClampULong(unsigned long v) { return v > 0xFFFFFFFFUL ? 0xFFFFFFFFu : static_cast<u_int>(v); }

// One item of the expected wire: the entity offset that the last-true limit tests, and the
// libtirpc calls that code it.
struct Item {
    unsigned long off;
    bool limited;  // false for the bag, which the limit does not reach
    std::function<void(XDR*)> code;
};

struct BagValues {
    int i = 42;
    std::string text = "bagtext";
    double d = 6.5;
    int color = kBlue;
    short shorts[3] = {1, -2, 3};
    Inner inner{7, -8, 9.25, kGreen};
    char chars[5] = {'v', 'w', 'x', 'y', 'z'};
};

void PutInner(XDR* x, Inner in) {
    xdr_int(x, &in.a);
    xdr_short(x, &in.s);
    xdr_double(x, &in.d);
    xdr_enum(x, reinterpret_cast<enum_t*>(&in.color));
}

// The bag entries in identifier order; `unknownId` adds one entry the class does not know.
void PutBag(XDR* x, const BagValues& v, int unknownId = 0) {
    std::vector<std::pair<int, std::function<void(XDR*)>>> entries = {
        {kBagInt, [&](XDR* s) { int i = v.i; xdr_int(s, &i); }},
        {kBagText, [&](XDR* s) { char* p = const_cast<char*>(v.text.c_str()); xdr_string(s, &p, 12); }},
        {kBagDouble, [&](XDR* s) { double d = v.d; xdr_double(s, &d); }},
        {kBagColor, [&](XDR* s) { int c = v.color; xdr_enum(s, reinterpret_cast<enum_t*>(&c)); }},
        {kBagShorts, [&](XDR* s) { for (short e : v.shorts) xdr_short(s, &e); }},
        {kBagInner, [&](XDR* s) { PutInner(s, v.inner); }},
        {kBagChars, [&](XDR* s) { xdr_opaque(s, const_cast<char*>(v.chars), 5); }},
    };
    if (unknownId != 0) {
        entries.insert(entries.begin() + 3, {unknownId, [](XDR* s) { int a = 1, b = 2; xdr_int(s, &a); xdr_int(s, &b); }});
    }
    int count = static_cast<int>(entries.size());
    xdr_int(x, &count);
    for (auto& [id, code] : entries) {
        u_int at = xdr_getpos(x);
        u_int header = static_cast<u_int>(id) << 16;
        xdr_u_int(x, &header);
        u_int start = xdr_getpos(x);
        code(x);
        u_int end = xdr_getpos(x);
        header |= end - start;
        xdr_setpos(x, at);
        xdr_u_int(x, &header);
        xdr_setpos(x, end);
    }
}

std::vector<Item> GoldenItems(const Golden& g, const BagValues& bag) {
    auto o = [](size_t off) { return static_cast<unsigned long>(off); };
    std::vector<Item> it;
    auto add = [&](size_t off, std::function<void(XDR*)> f) { it.push_back({o(off), true, std::move(f)}); };
    add(offsetof(Golden, i), [&](XDR* x) { int v = g.i; xdr_int(x, &v); });
    add(offsetof(Golden, ui), [&](XDR* x) { u_int v = g.ui; xdr_u_int(x, &v); });
    add(offsetof(Golden, s), [&](XDR* x) { short v = g.s; xdr_short(x, &v); });
    add(offsetof(Golden, us), [&](XDR* x) { u_short v = g.us; xdr_u_short(x, &v); });
    add(offsetof(Golden, l), [&](XDR* x) { int v = ClampLong(g.l); xdr_int(x, &v); });
    add(offsetof(Golden, ul), [&](XDR* x) { u_int v = ClampULong(g.ul); xdr_u_int(x, &v); });
    add(offsetof(Golden, f), [&](XDR* x) { float v = g.f; xdr_float(x, &v); });
    add(offsetof(Golden, d), [&](XDR* x) { double v = g.d; xdr_double(x, &v); });
    add(offsetof(Golden, by), [&](XDR* x) { xdr_opaque(x, (char*)&g.by, 1); });
    add(offsetof(Golden, c), [&](XDR* x) { xdr_opaque(x, (char*)&g.c, 1); });
    add(offsetof(Golden, uc), [&](XDR* x) { xdr_opaque(x, (char*)&g.uc, 1); });
    add(offsetof(Golden, b), [&](XDR* x) { xdr_opaque(x, (char*)&g.b, 1); });
    add(offsetof(Golden, str), [&](XDR* x) { char* p = (char*)g.str; xdr_string(x, &p, 10); });
    const unsigned long Golden::*dates[] = {&Golden::date, &Golden::time, &Golden::tdate, &Golden::ltime,
                                           &Golden::ldate, &Golden::mtime, &Golden::dtime};
    for (auto m : dates) {
        add(reinterpret_cast<const char*>(&(g.*m)) - reinterpret_cast<const char*>(&g),
            [&g, m](XDR* x) { u_int v = ClampULong(g.*m); xdr_u_int(x, &v); });
    }
    add(offsetof(Golden, dec), [&](XDR* x) {
        for (int k = 0; k < 4; ++k) {
            int w;
            std::memcpy(&w, g.dec + 4 * k, 4);
            xdr_int(x, &w);
        }
    });
    for (int k = 0; k < 3; ++k) add(offsetof(Golden, ints) + 4 * k, [&g, k](XDR* x) { int v = g.ints[k]; xdr_int(x, &v); });
    for (int k = 0; k < 2; ++k) {
        size_t base = offsetof(Golden, inner) + sizeof(Inner) * k;
        add(base + offsetof(Inner, a), [&g, k](XDR* x) { int v = g.inner[k].a; xdr_int(x, &v); });
        add(base + offsetof(Inner, s), [&g, k](XDR* x) { short v = g.inner[k].s; xdr_short(x, &v); });
        add(base + offsetof(Inner, d), [&g, k](XDR* x) { double v = g.inner[k].d; xdr_double(x, &v); });
        add(base + offsetof(Inner, color), [&g, k](XDR* x) { enum_t v = g.inner[k].color; xdr_enum(x, &v); });
    }
    add(offsetof(Golden, color), [&](XDR* x) { enum_t v = g.color; xdr_enum(x, &v); });
    for (int k = 0; k < 2; ++k) add(offsetof(Golden, colors) + 4 * k, [&g, k](XDR* x) { enum_t v = g.colors[k]; xdr_enum(x, &v); });
    add(offsetof(Golden, choice), [&](XDR* x) {
        int i;
        float f;
        std::memcpy(&i, &g.choice, 4);
        std::memcpy(&f, &g.choice, 4);
        xdr_int(x, &i);
        xdr_float(x, &f);
        xdr_opaque(x, (char*)g.choice.asText, 8);
    });
    const unsigned long items = std::min(g.items_Len, 4UL);
    add(offsetof(Golden, items_Len), [items](XDR* x) { u_int v = static_cast<u_int>(items); xdr_u_int(x, &v); });
    for (unsigned long k = 0; k < items; ++k) add(offsetof(Golden, items) + 2 * k, [&g, k](XDR* x) { short v = g.items[k]; xdr_short(x, &v); });
    const unsigned long note = std::min(g.note_Len, 6UL);
    add(offsetof(Golden, note_Len), [note](XDR* x) { u_int v = static_cast<u_int>(note); xdr_u_int(x, &v); });
    add(offsetof(Golden, note), [&g, note](XDR* x) { xdr_opaque(x, (char*)g.note, static_cast<u_int>(note)); });
    it.push_back({o(offsetof(Golden, bag)), false, [&bag](XDR* x) { PutBag(x, bag); }});
    return it;
}

// Runs the libtirpc calls of the items into a fresh memory stream.
Bytes Oracle(const std::vector<Item>& items, long typeId, bool limitOn = false, unsigned long limit = 0) {
    std::vector<char> buf(8192);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    if (typeId != 0) {
        int id = static_cast<int>(typeId);
        xdr_int(&x, &id);
    }
    for (const Item& i : items) {
        if (limitOn && i.limited && i.off > limit) continue;
        i.code(&x);
    }
    Bytes out(buf.begin(), buf.begin() + xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// ---- the fixture ----------------------------------------------------------------------------

class CodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        sk_ = BuildCodecDictionary();
        ASSERT_NE(sk_, nullptr);
        bagClass_ = SKFindObj(sk_, nullptr, kBagID);
        ASSERT_NE(bagClass_, nullptr);
        SKSetField2NetCheckValueFun(nullptr);
        Fill(g_);
    }
    void TearDown() override {
        SKSetField2NetCheckValueFun(nullptr);
        _SKDestroySkeleton(sk_);
    }

    template <class T>
    void PutBagValue(unsigned char* area, int id, const T& v) {
        unsigned char* p = SKInsBagField(area, id, bagClass_, sizeof g_.bag, sk_);
        ASSERT_NE(p, nullptr) << id;
        std::memcpy(p, &v, sizeof v);
    }
    void FillBag(unsigned char* area, const BagValues& v) {
        // Inserted out of identifier order on purpose: the wire follows identifier order.
        PutBagValue(area, kBagInner, v.inner);
        PutBagValue(area, kBagInt, v.i);
        PutBagValue(area, kBagShorts, v.shorts);
        char text[12] = {};
        std::memcpy(text, v.text.c_str(), std::min(v.text.size(), sizeof text - 1));
        PutBagValue(area, kBagText, text);
        PutBagValue(area, kBagColor, v.color);
        PutBagValue(area, kBagChars, v.chars);
        PutBagValue(area, kBagDouble, v.d);
    }
    void Fill(Golden& g) {
        std::memset(&g, 0, sizeof g);
        g.i = -123456;
        g.ui = 0xDEADBEEF;
        g.s = -2;
        g.us = 65000;
        g.l = -70000;
        g.ul = 4000000000UL;
        g.f = 1.5f;
        g.d = -2.25;
        g.by = 0xAB;
        g.c = 'x';
        g.uc = 200;
        g.b = 1;
        std::strcpy(g.str, "hello");
        g.date = 20261214;
        g.time = 123456;
        g.tdate = 7;
        g.ltime = 86399999;
        g.ldate = 3;
        g.mtime = 1234567;
        g.dtime = 99;
        g.p = &g;
        for (int k = 0; k < 16; ++k) g.dec[k] = static_cast<unsigned char>(0xF0 + k);
        g.ll = -5;
        g.ull = 7;
        g.ints[0] = 1;
        g.ints[1] = -2;
        g.ints[2] = 3;
        g.inner[0] = Inner{11, -12, 13.5, kBlue};
        g.inner[1] = Inner{21, 22, -23.5, kGreen};
        g.color = kGreen;
        g.colors[0] = kRed;
        g.colors[1] = kBlue;
        std::memcpy(g.choice.asText, "ABCDEFGH", 8);
        g.items_Len = 2;
        g.items[0] = 100;
        g.items[1] = -200;
        g.items[2] = 300;
        g.items[3] = 400;
        g.note_Len = 3;
        std::memcpy(g.note, "abcdef", 6);
        FillBag(g.bag, bag_);
    }

    Bytes Encode(Golden& g, long typeId, int* result = nullptr, size_t cap = 8192, size_t shift = 0) {
        std::vector<unsigned char> buf(cap + 8);
        long len = static_cast<long>(cap);
        int r = SKMsg2NetBuff(sk_, nullptr, typeId, &g, buf.data() + shift, &len);
        if (result != nullptr) *result = r;
        else EXPECT_EQ(r, 0);
        return Bytes(buf.begin() + shift, buf.begin() + shift + len);
    }

    // Decodes into an entity that starts as `dst`; the wire is copied at `shift` bytes from an
    // aligned start so that both ways to the stream are taken.
    int Decode(const Bytes& wire, Golden& dst, long* typeId, size_t shift = 0, long* used = nullptr,
               int force = 0) {
        std::vector<unsigned char> in(wire.size() + 8);
        std::memcpy(in.data() + shift, wire.data(), wire.size());
        long len = sizeof dst;
        int r = SKNetBuff2MsgExt(sk_, nullptr, typeId, in.data() + shift, static_cast<long>(wire.size()), &dst, &len,
                                 force);
        if (used != nullptr) *used = len;
        return r;
    }

    void ExpectBag(unsigned char* area, const BagValues& v) {
        ASSERT_EQ(SKGetBagNumFields(area), 7);
        auto at = [&](int id) { return SKGetBagField(area, id); };
        EXPECT_EQ(LoadAs<int>(at(kBagInt)), v.i);
        EXPECT_STREQ(reinterpret_cast<char*>(at(kBagText)), v.text.c_str());
        EXPECT_EQ(LoadAs<double>(at(kBagDouble)), v.d);
        EXPECT_EQ(LoadAs<int>(at(kBagColor)), v.color);
        EXPECT_EQ(std::memcmp(at(kBagShorts), v.shorts, sizeof v.shorts), 0);
        Inner in = LoadAs<Inner>(at(kBagInner));
        EXPECT_EQ(in.a, v.inner.a);
        EXPECT_EQ(in.s, v.inner.s);
        EXPECT_EQ(in.d, v.inner.d);
        EXPECT_EQ(in.color, v.inner.color);
        EXPECT_EQ(std::memcmp(at(kBagChars), v.chars, 5), 0);
    }
    template <class T>
    static T LoadAs(const unsigned char* p) {
        T v{};
        if (p != nullptr) std::memcpy(&v, p, sizeof v);
        return v;
    }

    // Every coded field of a decoded Golden equals the source, as the wire can carry it.
    void ExpectDecoded(const Golden& got, const Golden& want) {
        EXPECT_EQ(got.i, want.i);
        EXPECT_EQ(got.ui, want.ui);
        EXPECT_EQ(got.s, want.s);
        EXPECT_EQ(got.us, want.us);
        EXPECT_EQ(got.l, ClampLong(want.l));
        EXPECT_EQ(got.ul, ClampULong(want.ul));
        EXPECT_EQ(got.f, want.f);
        EXPECT_EQ(got.d, want.d);
        EXPECT_EQ(got.by, want.by);
        EXPECT_EQ(got.c, want.c);
        EXPECT_EQ(got.uc, want.uc);
        EXPECT_EQ(got.b, want.b);
        EXPECT_STREQ(got.str, want.str);
        EXPECT_EQ(got.date, want.date);
        EXPECT_EQ(got.time, want.time);
        EXPECT_EQ(got.tdate, want.tdate);
        EXPECT_EQ(got.ltime, want.ltime);
        EXPECT_EQ(got.ldate, want.ldate);
        EXPECT_EQ(got.mtime, want.mtime);
        EXPECT_EQ(got.dtime, want.dtime);
        EXPECT_EQ(std::memcmp(got.dec, want.dec, 16), 0);
        EXPECT_EQ(std::memcmp(got.ints, want.ints, sizeof want.ints), 0);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(got.inner[k].a, want.inner[k].a);
            EXPECT_EQ(got.inner[k].s, want.inner[k].s);
            EXPECT_EQ(got.inner[k].d, want.inner[k].d);
            EXPECT_EQ(got.inner[k].color, want.inner[k].color);
        }
        EXPECT_EQ(got.color, want.color);
        EXPECT_EQ(got.colors[0], want.colors[0]);
        EXPECT_EQ(got.colors[1], want.colors[1]);
        EXPECT_EQ(std::memcmp(got.choice.asText, want.choice.asText, 8), 0);
        const unsigned long items = std::min(want.items_Len, 4UL);
        EXPECT_EQ(got.items_Len, items);
        EXPECT_EQ(std::memcmp(got.items, want.items, 2 * items), 0);
        const unsigned long note = std::min(want.note_Len, 6UL);
        EXPECT_EQ(got.note_Len, note);
        EXPECT_EQ(std::memcmp(got.note, want.note, note), 0);
    }

    SkeletonPtr sk_ = nullptr;
    ObjPtr bagClass_ = nullptr;
    BagValues bag_;
    Golden g_;
};

// ---- golden vectors -------------------------------------------------------------------------

TEST_F(CodecTest, EncodesEveryTypeAsLibtirpcDoes) {
    Bytes want = Oracle(GoldenItems(g_, bag_), kGoldenID);
    EXPECT_EQ(Encode(g_, kGoldenID), want);
    // Negative TypeID: the same fields without the leading class identifier.
    EXPECT_EQ(Encode(g_, -kGoldenID), Bytes(want.begin() + 4, want.end()));
}

TEST_F(CodecTest, ItemByItemPathWritesTheSameBytes) {
    // A buffer that is not aligned to 4 bytes has no inline window: one XDR call per item.
    Bytes want = Oracle(GoldenItems(g_, bag_), kGoldenID);
    for (size_t shift : {1, 2, 3}) EXPECT_EQ(Encode(g_, kGoldenID, nullptr, 8192, shift), want) << shift;
}

TEST_F(CodecTest, DecodesTheOracleBytesBothWays) {
    Bytes wire = Oracle(GoldenItems(g_, bag_), kGoldenID);
    for (size_t shift : {0, 1, 2, 3}) {
        Golden got;
        std::memset(&got, 0x5A, sizeof got);
        got.p = &got;
        long tid = 0, used = 0;
        ASSERT_EQ(Decode(wire, got, &tid, shift, &used), 0) << shift;
        EXPECT_EQ(tid, kGoldenID);
        EXPECT_EQ(used, static_cast<long>(wire.size()));
        ExpectDecoded(got, g_);
        ExpectBag(got.bag, bag_);
        // Not on the wire: pointers and 64-bit integers keep what the entity held.
        EXPECT_EQ(got.p, &got);
        long long ll;
        std::memset(&ll, 0x5A, sizeof ll);
        EXPECT_EQ(got.ll, ll);
        EXPECT_EQ(std::memcmp(&got.ull, &ll, sizeof ll), 0);
    }
}

TEST_F(CodecTest, EncodeDecodeEncodeIsStable) {
    Golden got{};
    long tid = 0;
    Bytes wire = Encode(g_, kGoldenID);
    ASSERT_EQ(Decode(wire, got, &tid), 0);
    EXPECT_EQ(Encode(got, kGoldenID), wire);
}

// ---- the long rule ----------------------------------------------------------------------------

struct LongCase {
    long l;
    unsigned long ul;
    uint32_t wireL, wireUL;
    long backL;
    unsigned long backUL;
};

class LongRule : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongRule, ClampsToThirtyTwoBitsAndSignExtends) {
    struct L {
        long l;
        unsigned long ul;
        unsigned long lt;  // LTIME: a date/time travels as ULONG
    };
    SkeletonPtr sk = qvtest::BuildDictionary(
        {{StructType, 900, "Longs", sizeof(L),
          {QVT_PRIM(L, l, TypeLONG), QVT_PRIM(L, ul, TypeULONG), QVT_PRIM(L, lt, TypeLTIME)}}});
    const LongCase& c = GetParam();
    L in{c.l, c.ul, c.ul};
    unsigned char buf[64];
    long len = sizeof buf;
    ASSERT_EQ(SKMsg2NetBuff(sk, nullptr, -900, &in, buf, &len), 0);
    ASSERT_EQ(len, 12);
    uint32_t w[3];
    std::memcpy(w, buf, sizeof w);
    EXPECT_EQ(ntohl(w[0]), c.wireL);
    EXPECT_EQ(ntohl(w[1]), c.wireUL);
    EXPECT_EQ(ntohl(w[2]), c.wireUL);
    L out{};
    long tid = 900, used = sizeof out;
    ASSERT_EQ(SKNetBuff2Msg(sk, nullptr, &tid, buf, len, &out, &used), 0);
    EXPECT_EQ(out.l, c.backL);
    EXPECT_EQ(out.ul, c.backUL);
    EXPECT_EQ(out.lt, c.backUL);
    _SKDestroySkeleton(sk);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LongRule,
    ::testing::Values(LongCase{-2, 5, 0xFFFFFFFE, 5, -2, 5},
                      LongCase{2147483647L, 4294967295UL, 0x7FFFFFFF, 0xFFFFFFFF, 2147483647L, 4294967295UL},
                      LongCase{-2147483648L, 0, 0x80000000, 0, -2147483648L, 0}));
#if LONG_MAX > 2147483647L
// Values a 64-bit long holds beyond what the wire's 32 bits carry (a 32-bit long has none).
INSTANTIATE_TEST_SUITE_P(
    Wide, LongRule,
    ::testing::Values(LongCase{2147483648L, 4294967296UL, 0xFFFFFFFF, 0xFFFFFFFF, -1, 4294967295UL},
                      LongCase{-2147483649L, ULONG_MAX, 0xFFFFFFFF, 0xFFFFFFFF, -1, 4294967295UL},
                      LongCase{LONG_MIN, 0x100000005UL, 0xFFFFFFFF, 0xFFFFFFFF, -1, 4294967295UL}));
#endif

// ---- last-true limit and hook -----------------------------------------------------------------

TEST_F(CodecTest, FieldLimitCodesUpToTheFieldAtTheLimit) {
    const unsigned long limit = offsetof(Golden, ints);  // ints[0] is coded, ints[1] is not
    SKSetLastTrueField(sk_, nullptr, kGoldenID, limit);
    EXPECT_EQ(SKGetLastTrueFieldPub(sk_, nullptr, kGoldenID), 0x000000UL | limit);
    Bytes want = Oracle(GoldenItems(g_, bag_), kGoldenID, true, limit);
    Bytes wire = Encode(g_, kGoldenID);
    EXPECT_EQ(wire, want);

    // The decoder with the same limit leaves what lies beyond it as the entity held it.
    Golden got;
    std::memset(&got, 0x11, sizeof got);
    std::memset(got.bag, 0, sizeof got.bag);
    long tid = 0;
    ASSERT_EQ(Decode(wire, got, &tid), 0);
    EXPECT_EQ(got.ints[0], g_.ints[0]);
    EXPECT_EQ(got.ints[1], 0x11111111);
    EXPECT_EQ(got.inner[0].a, 0x11111111);
    EXPECT_EQ(got.color, 0x11111111);
    EXPECT_EQ(got.dtime, g_.dtime);
    ExpectBag(got.bag, bag_);
}

TEST_F(CodecTest, LimitValueWord) {
    SKSetLastTrueField(sk_, nullptr, kGoldenID, 0);
    EXPECT_EQ(SKGetLastTrueFieldPub(sk_, nullptr, kGoldenID), 0UL);
    EXPECT_EQ(Encode(g_, kGoldenID), Oracle(GoldenItems(g_, bag_), kGoldenID));  // field limit 0: none

    SKSetLastTrueByte(sk_, nullptr, kGoldenID, 0);
    EXPECT_EQ(SKGetLastTrueFieldPub(sk_, nullptr, kGoldenID), 0xF00000UL);
    EXPECT_EQ(Encode(g_, kGoldenID), Oracle(GoldenItems(g_, bag_), kGoldenID, true, 0));  // byte limit 0: active

    SKSetLastTrueField(sk_, nullptr, kGoldenID, 0x123456);  // bits 0 to 19 kept
    EXPECT_EQ(SKGetLastTrueFieldPub(sk_, nullptr, kGoldenID), 0x023456UL);
    EXPECT_EQ(SKGetLastTrueFieldPub(sk_, nullptr, 77777), 0UL);
    SKSetLastTrueField(sk_, nullptr, 77777, 8);  // unknown class: ignored
}

TEST_F(CodecTest, ByteLimitCutsAnOpaqueField) {
    const unsigned long limit = offsetof(Golden, note) + 2;
    SKSetLastTrueByte(sk_, nullptr, kGoldenID, limit);
    std::vector<Item> items = GoldenItems(g_, bag_);
    for (Item& i : items) {
        if (i.off == offsetof(Golden, note)) i.code = [this](XDR* x) { xdr_opaque(x, g_.note, 2); };
    }
    Bytes wire = Encode(g_, kGoldenID);
    EXPECT_EQ(wire, Oracle(items, kGoldenID, true, limit));
    // The decoder reads the field's full bound: the bytes not sent come back as zeros.
    Golden got{};
    long tid = 0;
    ASSERT_EQ(Decode(wire, got, &tid), 0);
    EXPECT_EQ(got.note_Len, 3UL);
    EXPECT_EQ(std::string(got.note, 3), std::string("ab\0", 3));
    ExpectBag(got.bag, bag_);
}

struct HookCall {
    long typeId;
    DerivedType kind;
    std::string cls, type, field;
    PrimitiveType ptype;
    void* value;
};
std::vector<HookCall> g_calls;
std::string g_refuse;  // field name the hook refuses
int g_refusal = 0;

int RecordingHook(long tid, DerivedType kind, char* cls, char* type, PrimitiveType pt, char* field, void* value) {
    g_calls.push_back({tid, kind, cls, type, field, pt, value});
    return g_refuse == field ? g_refusal : 0;
}

TEST_F(CodecTest, HookSeesCheckedTypesAndChangesNothingWhenItAccepts) {
    g_calls.clear();
    g_refuse.clear();
    SKSetField2NetCheckValueFun(RecordingHook);
    EXPECT_EQ(Encode(g_, kGoldenID), Oracle(GoldenItems(g_, bag_), kGoldenID));
    std::vector<std::string> seen;
    for (const HookCall& c : g_calls) seen.push_back(c.cls + "." + c.field);
    const std::vector<std::string> want = {"CxGolden.f",     "CxGolden.d",     "CxGolden.ltime", "CxGolden.ldate",
                                           "CxGolden.mtime", "CxInner.d",      "CxInner.color",  "CxInner.d",
                                           "CxInner.color",  "CxGolden.color", "CxGolden.colors", "CxGolden.colors",
                                           "CxChoice.asFloat"};
    EXPECT_EQ(seen, want);  // nothing from inside the bag
    // An enumeration in a nested structure: the nested class, TypeNONE, the enumeration's name.
    const HookCall& c = g_calls[6];
    EXPECT_EQ(c.typeId, kInnerID);
    EXPECT_EQ(c.kind, StructType);
    EXPECT_EQ(c.type, "CxColor");
    EXPECT_EQ(c.ptype, TypeNONE);
    EXPECT_EQ(c.value, &g_.inner[0].color);
    EXPECT_EQ(g_calls[0].ptype, TypeFLOAT);
    EXPECT_EQ(g_calls[0].value, &g_.f);

    // Never called when decoding.
    g_calls.clear();
    Bytes wire = Oracle(GoldenItems(g_, bag_), kGoldenID);
    Golden got{};
    long tid = 0;
    ASSERT_EQ(Decode(wire, got, &tid), 0);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(CodecTest, HookRefusalStopsTheEncodingBeforeTheValue) {
    SKSetField2NetCheckValueFun(RecordingHook);
    g_refuse = "f";
    g_refusal = 7;
    for (size_t shift : {0, 1}) {
        int r = 0;
        Bytes wire = Encode(g_, kGoldenID, &r, 8192, shift);
        EXPECT_EQ(r, 7);
        std::vector<Item> before;
        for (const Item& i : GoldenItems(g_, bag_)) {
            if (i.off < offsetof(Golden, f)) before.push_back(i);
        }
        EXPECT_EQ(wire, Oracle(before, kGoldenID)) << shift;  // everything before f, nothing after
    }
    g_refuse.clear();
}

// ---- length fields ----------------------------------------------------------------------------

TEST_F(CodecTest, LengthFieldAboveCapacitySendsTheCapacity) {
    g_.items_Len = 5;   // capacity 4
    g_.note_Len = 99;   // capacity 6
    Bytes wire = Encode(g_, kGoldenID);
    EXPECT_EQ(wire, Oracle(GoldenItems(g_, bag_), kGoldenID));  // the oracle sends min(value, 4)
    EXPECT_EQ(g_.items_Len, 5UL);                               // the entity keeps its value
    EXPECT_EQ(g_.note_Len, 99UL);
    Golden got{};
    long tid = 0;
    ASSERT_EQ(Decode(wire, got, &tid), 0);
    EXPECT_EQ(got.items_Len, 4UL);
    EXPECT_EQ(got.note_Len, 6UL);
    EXPECT_EQ(std::memcmp(got.items, g_.items, sizeof got.items), 0);
}

TEST_F(CodecTest, WireLengthAboveCapacityDecodesTheCapacity) {
    // A wire length of 10 before four elements: the decoder reads 4 and stays in step.
    g_.items_Len = 4;
    std::vector<Item> items = GoldenItems(g_, bag_);
    for (Item& i : items) {
        if (i.off == offsetof(Golden, items_Len)) i.code = [](XDR* x) { u_int v = 10; xdr_u_int(x, &v); };
    }
    Golden got{};
    long tid = 0;
    ASSERT_EQ(Decode(Oracle(items, kGoldenID), got, &tid), 0);
    EXPECT_EQ(got.items_Len, 4UL);
    EXPECT_EQ(std::memcmp(got.items, g_.items, sizeof got.items), 0);
    ExpectBag(got.bag, bag_);
}

// ---- class identifier on the wire -------------------------------------------------------------

TEST_F(CodecTest, ClassIdentifierOnTheWire) {
    Bytes withId = Encode(g_, kGoldenID);
    Bytes without = Encode(g_, -kGoldenID);
    Golden got{};

    long tid = kGoldenID;  // caller names the class: the wire has no identifier
    long used = 0;
    ASSERT_EQ(Decode(without, got, &tid, 0, &used), 0);
    EXPECT_EQ(used, static_cast<long>(without.size()));
    ExpectDecoded(got, g_);

    // forceTypeId: the wire's identifier is skipped and the caller's class decoded.
    Bytes other = withId;
    other[3] = 0x63;  // an identifier of no class
    tid = kGoldenID;
    got = Golden{};
    ASSERT_EQ(Decode(other, got, &tid, 0, &used, 1), 0);
    EXPECT_EQ(tid, kGoldenID);
    ExpectDecoded(got, g_);

    // An identifier of no class decodes nothing.
    tid = 0;
    got = Golden{};
    EXPECT_EQ(Decode(other, got, &tid), 0);
    EXPECT_EQ(tid, (kGoldenID & ~0xFFL) | 0x63);
    EXPECT_EQ(got.i, 0);
}

TEST_F(CodecTest, ArgumentAndClassResults) {
    unsigned char buf[64];
    long len = sizeof buf;
    EXPECT_EQ(SKMsg2NetBuff(sk_, nullptr, 0, &g_, buf, &len), -1);
    EXPECT_EQ(len, 64);
    EXPECT_EQ(SKxMsg2NetBuff(sk_, nullptr, 0, &g_, buf, &len, 1), -1);
    // A class that is not there: 0, nothing coded.
    len = sizeof buf;
    EXPECT_EQ(SKxMsg2NetBuff(sk_, nullptr, 4242, &g_, buf, &len, 0), 0);
    EXPECT_EQ(len, 0);

    long tid = 0, dlen = sizeof(Golden);
    Golden got{};
    EXPECT_EQ(SKNetBuff2Msg(sk_, nullptr, &tid, nullptr, 10, &got, &dlen), -1);
    EXPECT_EQ(SKNetBuff2Msg(sk_, nullptr, &tid, buf, 0, &got, &dlen), -1);
    EXPECT_EQ(SKNetBuff2Msg(sk_, nullptr, nullptr, buf, 10, &got, &dlen), -1);
}

TEST_F(CodecTest, EnumerationClassAtTheTop) {
    // Enumerations have TypeID 0; one joined with an identifier gives 1 both ways.
    SkeletonPtr sk = qvtest::BuildDictionary({{EnumType, 77, "Numbered", 4, {qvtest::Prim("A", TypeINT, 0)}}});
    int v = 1;
    unsigned char buf[16];
    long len = sizeof buf;
    EXPECT_EQ(SKMsg2NetBuff(sk, nullptr, 77, &v, buf, &len), 1);
    EXPECT_EQ(len, 4);
    long tid = 77, dlen = 4;
    EXPECT_EQ(SKNetBuff2Msg(sk, nullptr, &tid, buf, 4, &v, &dlen), 1);
    _SKDestroySkeleton(sk);
}

// ---- short wires and malformed wires ----------------------------------------------------------

TEST_F(CodecTest, ShortWireDecodesTheMissingTailAsZeros) {
    Bytes wire = Oracle(GoldenItems(g_, bag_), kGoldenID);
    const size_t cut = 4 + 4 * 6 + 8;  // identifier, i..f, d
    Bytes head(wire.begin(), wire.begin() + cut);
    for (size_t shift : {0, 1}) {
        Golden got;
        std::memset(&got, 0x33, sizeof got);
        std::memset(got.bag, 0, sizeof got.bag);
        long tid = 0;
        ASSERT_EQ(Decode(head, got, &tid, shift), 0);
        EXPECT_EQ(got.d, g_.d);
        EXPECT_EQ(got.by, 0);
        EXPECT_STREQ(got.str, "");
        EXPECT_EQ(got.inner[1].d, 0.0);
        EXPECT_EQ(got.items_Len, 0UL);
        EXPECT_EQ(SKGetBagNumFields(got.bag), 0);
    }
}

TEST_F(CodecTest, WireTextLongerThanItsFieldFailsTheDecode) {
    std::vector<Item> items = GoldenItems(g_, bag_);
    for (Item& i : items) {
        if (i.off == offsetof(Golden, str)) {
            i.code = [](XDR* x) { char t[] = "elevenchars"; char* p = t; xdr_string(x, &p, 64); };
        }
    }
    Bytes wire = Oracle(items, kGoldenID);
    for (size_t shift : {0, 1}) {
        Golden got;
        std::memset(&got, 0x44, sizeof got);
        long tid = 0;
        EXPECT_EQ(Decode(wire, got, &tid, shift), -1);
        EXPECT_EQ(got.b, g_.b);            // before the text: decoded
        const unsigned long filled = ~0UL / 0xFF * 0x44;  // every byte 0x44, whatever long's width
        EXPECT_EQ(got.date, filled);  // after it: never read from a shifted place
        EXPECT_EQ(got.items_Len, filled);
    }
}

TEST_F(CodecTest, WireTextFillingItsFieldStaysInsideIt) {
    std::strcpy(g_.str, "");
    std::memcpy(g_.str, "0123456789", 10);  // no terminator in the field
    std::vector<Item> items = GoldenItems(g_, bag_);
    for (Item& i : items) {
        if (i.off == offsetof(Golden, str)) {
            i.code = [](XDR* x) { char t[] = "0123456789"; char* p = t; xdr_string(x, &p, 10); };
        }
    }
    Bytes wire = Oracle(items, kGoldenID);
    EXPECT_EQ(Encode(g_, kGoldenID), wire);  // the encoder reads no further than the field
    Golden got;
    std::memset(&got, 0x55, sizeof got);
    long tid = 0;
    ASSERT_EQ(Decode(wire, got, &tid), 0);
    EXPECT_EQ(std::memcmp(got.str, "0123456789", 10), 0);
    // The padding after the field is untouched.
    auto* raw = reinterpret_cast<unsigned char*>(&got);
    for (size_t k = offsetof(Golden, str) + 10; k < offsetof(Golden, date); ++k) EXPECT_EQ(raw[k], 0x55) << k;
    EXPECT_EQ(got.date, g_.date);
}

TEST_F(CodecTest, DecoderRefusesAClassLargerThanTheBuffer) {
    Bytes wire = Oracle(GoldenItems(g_, bag_), kGoldenID);
    std::vector<unsigned char> small(sizeof(Golden) - 1, 0x66);
    long tid = 0, len = static_cast<long>(small.size());
    EXPECT_EQ(SKNetBuff2Msg(sk_, nullptr, &tid, wire.data(), static_cast<long>(wire.size()), small.data(), &len), -1);
    for (unsigned char b : small) ASSERT_EQ(b, 0x66);
}

TEST_F(CodecTest, EncodeIntoATooSmallBufferFails) {
    Bytes full = Oracle(GoldenItems(g_, bag_), kGoldenID);
    for (size_t shift : {0, 1}) {
        for (size_t cap = 0; cap < full.size(); ++cap) {
            int r = 0;
            Bytes got = Encode(g_, kGoldenID, &r, cap, shift);
            ASSERT_EQ(r, -1) << cap;
            ASSERT_LE(got.size(), cap);
        }
        int r = 1;
        EXPECT_EQ(Encode(g_, kGoldenID, &r, full.size(), shift), full);
        EXPECT_EQ(r, 0);
    }
}

// ---- bags on the wire -------------------------------------------------------------------------

TEST_F(CodecTest, BagFieldUnknownToTheClassIsSkipped) {
    std::vector<Item> items = GoldenItems(g_, bag_);
    items.back().code = [this](XDR* x) { PutBag(x, bag_, 45); };
    Golden got{};
    long tid = 0;
    ASSERT_EQ(Decode(Oracle(items, kGoldenID), got, &tid), 0);
    ExpectBag(got.bag, bag_);
}

TEST_F(CodecTest, BagCountMatchesTheEntriesCoded) {
    // A POINTER and a LONG beyond the wire's 32 bits cannot travel in a bag: the encoder says
    // so, leaves them out, and the count still matches, so the rest of the wire decodes. Where
    // long is 32 bits (Windows) every LONG fits the wire: only the POINTER is left out, and the
    // LONG is put in below.
    constexpr bool kWideLong = sizeof(long) > 4;
    void* ptr = &g_;
    PutBagValue(g_.bag, kBagPointer, ptr);
    if (kWideLong) PutBagValue(g_.bag, kBagLong, std::numeric_limits<long>::max());
    ASSERT_EQ(SKGetBagNumFields(g_.bag), kWideLong ? 9 : 8);
    int r = 0;
    Bytes wire = Encode(g_, kGoldenID, &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(wire, Oracle(GoldenItems(g_, bag_), kGoldenID));
    Golden got{};
    long tid = 0;
    ASSERT_EQ(Decode(wire, got, &tid), 0);
    ExpectBag(got.bag, bag_);

    // In range, the LONG travels.
    long small = -9;
    if (kWideLong)
        std::memcpy(SKGetBagField(g_.bag, kBagLong), &small, sizeof small);
    else
        PutBagValue(g_.bag, kBagLong, small);
    SKDelBagField(g_.bag, kBagPointer);
    wire = Encode(g_, kGoldenID, &r);
    EXPECT_EQ(r, 0);
    got = Golden{};
    tid = 0;
    ASSERT_EQ(Decode(wire, got, &tid), 0);
    long back = 0;
    std::memcpy(&back, SKGetBagField(got.bag, kBagLong), sizeof back);
    EXPECT_EQ(back, -9);
}

// A placed bag field is read by its type whatever length its header gives; the length only
// serves to skip a field that cannot be placed. The second field follows the first's value.
TEST_F(CodecTest, BagEntryIsReadByItsTypeWhateverItsHeaderLength) {
    for (u_int headerLen : {0u, 2u, 4u, 8u, 0xFFFFu}) {
        SCOPED_TRACE(headerLen);
        std::vector<Item> items = GoldenItems(g_, bag_);
        items.back().code = [headerLen](XDR* x) {
            int count = 2;
            xdr_int(x, &count);
            u_int header = (static_cast<u_int>(kBagInt) << 16) | headerLen;
            xdr_u_int(x, &header);
            int a = 5;
            xdr_int(x, &a);
            header = (static_cast<u_int>(kBagDouble) << 16) | 8;
            xdr_u_int(x, &header);
            double d = -1.5;
            xdr_double(x, &d);
        };
        Bytes wire = Oracle(items, kGoldenID);
        Golden got{};
        long tid = 0, used = 0;
        ASSERT_EQ(Decode(wire, got, &tid, 0, &used), 0);
        EXPECT_EQ(used, static_cast<long>(wire.size()));
        ASSERT_EQ(SKGetBagNumFields(got.bag), 2);
        int v = 0;
        std::memcpy(&v, SKGetBagField(got.bag, kBagInt), 4);
        EXPECT_EQ(v, 5);
        double d = 0;
        std::memcpy(&d, SKGetBagField(got.bag, kBagDouble), 8);
        EXPECT_EQ(d, -1.5);
    }
}

// A bag area whose header or entries reach outside the field is never read outside it: the
// encoder sends it as an empty bag and reports the loss.
TEST_F(CodecTest, CorruptBagAreaIsSentEmpty) {
    struct Corruption {
        const char* what;
        std::function<void(unsigned char* header)> apply;
    } cases[] = {
        {"size beyond the field", [](unsigned char* h) { int16_t v = 30000; std::memcpy(h + 2, &v, 2); }},
        {"entry beyond the size", [](unsigned char* h) { int16_t v = 0x7000; std::memcpy(h + 6, &v, 2); }},
        {"entry before the entries", [](unsigned char* h) { int16_t v = 1; std::memcpy(h + 6, &v, 2); }},
        {"negative entry", [](unsigned char* h) { int16_t v = -40; std::memcpy(h + 6, &v, 2); }},
    };
    // The entity sits one byte off its alignment, so the area would also be moved back in place.
    std::vector<unsigned char> store(sizeof(Golden) + 16);
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.what);
        Golden g = g_;
        unsigned char* hdr = SKGetBagField(g.bag, kBagInt) != nullptr ? g.bag + 1 : nullptr;
        ASSERT_NE(hdr, nullptr);
        while ((*hdr & 0x80) != 0) ++hdr;
        c.apply(hdr);
        unsigned char* shifted = store.data() + 1;
        std::memcpy(shifted, &g, sizeof g);
        std::vector<unsigned char> buf(8192);
        long len = static_cast<long>(buf.size());
        EXPECT_EQ(SKMsg2NetBuff(sk_, nullptr, kGoldenID, shifted, buf.data(), &len), -1);
        Golden got{};
        long tid = 0;
        ASSERT_EQ(Decode(Bytes(buf.begin(), buf.begin() + len), got, &tid), 0);
        EXPECT_EQ(SKGetBagNumFields(got.bag), 0);
        EXPECT_EQ(got.i, g.i);
    }
}

// ---- keys ---------------------------------------------------------------------------------------

Bytes KeyOracle(int i, long l, const char* s, short sh, double d, int segments, u_int textMax = 10) {
    std::vector<char> buf(256);
    XDR x;
    xdrmem_create(&x, buf.data(), 256, XDR_ENCODE);
    int lv = ClampLong(l);
    char* p = const_cast<char*>(s);
    if (segments > 0) xdr_int(&x, &i);
    if (segments > 1) xdr_int(&x, &lv);
    if (segments > 2) xdr_string(&x, &p, textMax);
    if (segments > 3) xdr_short(&x, &sh);
    if (segments > 4) xdr_double(&x, &d);
    return Bytes(buf.begin(), buf.begin() + xdr_getpos(&x));
}

std::vector<char> NativeKey(int i, long l, const char* s, short sh, double d) {
    std::vector<char> k(kGoldenKeySize, 0);
    std::memcpy(k.data(), &i, 4);
    std::memcpy(k.data() + 4, &l, sizeof l);
    std::strncpy(k.data() + 4 + sizeof l, s, 10);
    std::memcpy(k.data() + 14 + sizeof l, &sh, 2);
    std::memcpy(k.data() + 16 + sizeof l, &d, 8);
    return k;
}

TEST_F(CodecTest, KeyValueMatchesLibtirpc) {
    for (long l : {-3L, static_cast<long>(1LL << 33)}) {  // 0 where long is 32 bits
        std::vector<char> native = NativeKey(-9, l, "KEY", -4, 2.5);
        Bytes want = KeyOracle(-9, l, "KEY", -4, 2.5, 5);
        for (size_t shift : {0, 1}) {
            std::vector<char> out(128 + shift);
            long len = 128;
            ASSERT_EQ(SKKey2NetKey(sk_, kGoldenID, kGoldenKey, native.data(), static_cast<long>(native.size()),
                                   out.data() + shift, &len),
                      0);
            EXPECT_EQ(Bytes(out.begin() + shift, out.begin() + shift + len), want);

            std::vector<char> in(want.size() + shift);
            std::memcpy(in.data() + shift, want.data(), want.size());
            std::vector<char> back(kGoldenKeySize, 0x77);
            long used = 0, real = 0;
            ASSERT_EQ(SKNetKey2Key(sk_, kGoldenID, kGoldenKey, in.data() + shift, static_cast<long>(want.size()),
                                   back.data(), &used, &real),
                      0);
            EXPECT_EQ(used, static_cast<long>(want.size()));
            EXPECT_EQ(real, static_cast<long>(kGoldenKeySize));
            EXPECT_EQ(back, NativeKey(-9, ClampLong(l), "KEY", -4, 2.5));
        }
    }
}

TEST_F(CodecTest, KeyWithOnlyItsLeadingSegments) {
    std::vector<char> native = NativeKey(12, 34, "X", 0, 0);
    char out[64];
    long len = sizeof out;
    ASSERT_EQ(SKKey2NetKey(sk_, kGoldenID, kGoldenKey, native.data(), 4, out, &len), 0);
    EXPECT_EQ(Bytes(out, out + len), KeyOracle(12, 34, "", 0, 0, 1));
    len = sizeof out;
    ASSERT_EQ(SKKey2NetKey(sk_, kGoldenID, kGoldenKey, native.data(), 4 + sizeof(long), out, &len), 0);
    EXPECT_EQ(Bytes(out, out + len), KeyOracle(12, 34, "", 0, 0, 2));

    Bytes one = KeyOracle(12, 0, "", 0, 0, 1);
    std::vector<char> back(kGoldenKeySize, 0);
    long used = 0, real = 0;
    ASSERT_EQ(SKNetKey2Key(sk_, kGoldenID, kGoldenKey, reinterpret_cast<char*>(one.data()), 4, back.data(), &used,
                           &real),
              0);
    EXPECT_EQ(used, 4);
    EXPECT_EQ(real, 4);
}

// A key value that ends inside a segment (a prefix subscription's text) codes that segment
// whole, from the bytes given and zeros after them; nothing past the given bytes is read.
TEST_F(CodecTest, KeyEndingInsideASegmentCodesItWhole) {
    struct Case {
        const char* what;
        std::vector<char> given;  // exactly the bytes handed over
        Bytes want;
    };
    std::vector<char> full = NativeKey(12, 34, "ABCDEFGH", 0, 0);
    const size_t textAt = 4 + sizeof(long);
    int partialInt = 0;
    std::memcpy(&partialInt, full.data(), 2);
    const Case cases[] = {
        {"text prefix", std::vector<char>(full.begin(), full.begin() + textAt + 2), KeyOracle(12, 34, "AB", 0, 0, 3)},
        {"text prefix with its end", std::vector<char>(full.begin(), full.begin() + textAt + 3),
         KeyOracle(12, 34, "ABC", 0, 0, 3)},
        {"inside the first number", std::vector<char>(full.begin(), full.begin() + 2),
         KeyOracle(partialInt, 0, "", 0, 0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char out[64];
        long len = sizeof out;
        std::vector<char> exact = c.given;  // ASan sees a read past it
        const long given = static_cast<long>(exact.size());
        ASSERT_EQ(SKKey2NetKey(sk_, kGoldenID, kGoldenKey, exact.data(), given, out, &len), 0);
        EXPECT_EQ(Bytes(out, out + len), c.want);
    }
}

TEST_F(CodecTest, KeyResults) {
    std::vector<char> native = NativeKey(1, 2, "A", 3, 4);
    char out[64];
    long len = sizeof out;
    EXPECT_EQ(SKKey2NetKey(sk_, 4242, kGoldenKey, native.data(), 10, out, &len), 1);
    EXPECT_EQ(SKKey2NetKey(sk_, kGoldenID, 9, native.data(), 10, out, &len), 1);
    EXPECT_EQ(SKKey2NetKey(sk_, kGoldenID, kGoldenKey, nullptr, 10, out, &len), -1);
    EXPECT_EQ(SKKey2NetKey(sk_, kGoldenID, kGoldenKey, native.data(), 0, out, &len), -1);
    len = 6;  // too small for the key: an error, not a half key
    EXPECT_EQ(SKKey2NetKey(sk_, kGoldenID, kGoldenKey, native.data(), static_cast<long>(native.size()), out, &len),
              -1);
    long used = 0;
    EXPECT_EQ(SKNetKey2Key(sk_, kGoldenID, kGoldenKey, out, 0, native.data(), &used, nullptr), -1);
    EXPECT_EQ(SKNetKey2Key(sk_, kGoldenID, 9, out, 4, native.data(), &used, nullptr), 1);

    // A text longer than its segment is refused and nothing is written past the segment.
    Bytes bad = KeyOracle(1, 2, "ELEVENCHARS", 3, 4, 5, 64);
    std::vector<char> back(kGoldenKeySize + 8, 0x5C);
    EXPECT_EQ(SKNetKey2Key(sk_, kGoldenID, kGoldenKey, reinterpret_cast<char*>(bad.data()),
                           static_cast<long>(bad.size()), back.data(), &used, nullptr),
              -1);
    for (size_t k = 4 + sizeof(long) + 10; k < back.size(); ++k) EXPECT_EQ(back[k], 0x5C) << k;
}

TEST(XdrDecnum, FourIntsInMemoryOrder) {
    unsigned char dec[16];
    for (int k = 0; k < 16; ++k) dec[k] = static_cast<unsigned char>(k * 17);
    char a[16], b[16];
    XDR x, y;
    xdrmem_create(&x, a, 16, XDR_ENCODE);
    xdrmem_create(&y, b, 16, XDR_ENCODE);
    ASSERT_NE(xdr_DECNUM(&x, dec), 0);
    for (int k = 0; k < 4; ++k) {
        int w;
        std::memcpy(&w, dec + 4 * k, 4);
        xdr_int(&y, &w);
    }
    EXPECT_EQ(std::memcmp(a, b, 16), 0);
    EXPECT_EQ(xdr_getpos(&x), 16u);
    unsigned char back[16] = {};
    XDR z;
    xdrmem_create(&z, a, 16, XDR_DECODE);
    ASSERT_NE(xdr_DECNUM(&z, back), 0);
    EXPECT_EQ(std::memcmp(back, dec, 16), 0);
    XDR full;
    xdrmem_create(&full, a, 12, XDR_ENCODE);
    EXPECT_EQ(xdr_DECNUM(&full, dec), 0);
}

// ---- compiled classes -------------------------------------------------------------------------
// The codec compiles a class without length fields or bags into a flat list of runs and keeps it
// with its dictionary for every thread; the walk stays in charge when a limit or a hook is set. These tests hold the two to
// the same bytes and results, and check that no compiled form outlives what it was built from.

Bytes EncodeAt(SkeletonPtr sk, long typeId, const void* src, size_t cap, size_t shift, int* result) {
    std::vector<unsigned char> buf(cap + 8, 0xEE);
    long len = static_cast<long>(cap);
    *result = SKMsg2NetBuff(sk, nullptr, typeId, const_cast<void*>(src), buf.data() + shift, &len);
    return Bytes(buf.begin() + shift, buf.begin() + shift + len);
}

struct DecodeOutcome {
    int result;
    long used;
    Bytes entity;
    bool operator==(const DecodeOutcome&) const = default;
};

DecodeOutcome DecodeAt(SkeletonPtr sk, long typeId, const Bytes& wire, size_t n, size_t shift, size_t size) {
    std::vector<unsigned char> in(n + 8);
    std::memcpy(in.data() + shift, wire.data(), n);
    DecodeOutcome out{0, static_cast<long>(size), Bytes(size, 0x5A)};
    long tid = typeId;
    out.result =
        SKNetBuff2Msg(sk, nullptr, &tid, in.data() + shift, static_cast<long>(n), out.entity.data(), &out.used);
    return out;
}

// A field limit past the end of the entity codes everything but keeps the class on the walk; a
// field limit of 0 means no limit again.
void KeepOnWalk(SkeletonPtr sk, long typeId, bool on) { SKSetLastTrueField(sk, nullptr, typeId, on ? 0xFFFFF : 0); }

// Bytes of a pseudo-random pattern: texts without terminators, `long` values out of range.
Bytes Pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (unsigned char& c : b) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<unsigned char>(seed >> 16);
    }
    return b;
}

TEST_F(CodecTest, PlainClassEncodesAsLibtirpcDoes) {
    g_.items_Len = 4;  // a plain count: all of items and note travel
    g_.note_Len = 6;
    std::vector<Item> items = GoldenItems(g_, bag_);
    items.pop_back();
    const Bytes want = Oracle(items, kPlainID);
    for (size_t shift : {0, 1, 2, 3}) {
        int r = 1;
        EXPECT_EQ(EncodeAt(sk_, kPlainID, &g_, 8192, shift, &r), want) << shift;
        EXPECT_EQ(r, 0);
        Golden got;
        std::memset(&got, 0x5A, sizeof got);
        long tid = 0, used = 0;
        ASSERT_EQ(Decode(want, got, &tid, shift, &used), 0);
        EXPECT_EQ(tid, kPlainID);
        EXPECT_EQ(used, static_cast<long>(want.size()));
        ExpectDecoded(got, g_);
    }
}

// Every buffer size, both ways to the stream, every prefix of the wire: the same bytes, lengths,
// results and decoded entities whichever way the class is coded.
TEST_F(CodecTest, CompiledAndWalkedClassesAgree) {
    struct Case {
        long typeId;
        size_t size;
    };
    for (const Case& c : {Case{kPlainID, sizeof(Golden)}, Case{kWideID, sizeof(Wide)}, Case{kInnerID, sizeof(Inner)},
                          Case{kChoiceID, sizeof(Choice)}, Case{kLegID, sizeof(Leg)}}) {
        SCOPED_TRACE(c.typeId);
        for (unsigned seed : {1u, 2u}) {
            const Bytes entity = Pattern(c.size, seed);
            int r = 0;
            const Bytes full = EncodeAt(sk_, c.typeId, entity.data(), 8192, 0, &r);
            ASSERT_EQ(r, 0);
            for (size_t shift : {0, 1}) {
                for (size_t cap = 0; cap <= full.size(); ++cap) {
                    int rPlan = 0, rWalk = 0;
                    Bytes plan = EncodeAt(sk_, c.typeId, entity.data(), cap, shift, &rPlan);
                    KeepOnWalk(sk_, c.typeId, true);
                    Bytes walk = EncodeAt(sk_, c.typeId, entity.data(), cap, shift, &rWalk);
                    KeepOnWalk(sk_, c.typeId, false);
                    ASSERT_EQ(plan, walk) << cap << " " << shift;
                    ASSERT_EQ(rPlan, rWalk) << cap << " " << shift;
                }
                for (size_t n = 1; n <= full.size(); ++n) {
                    DecodeOutcome plan = DecodeAt(sk_, c.typeId, full, n, shift, c.size);
                    KeepOnWalk(sk_, c.typeId, true);
                    DecodeOutcome walk = DecodeAt(sk_, c.typeId, full, n, shift, c.size);
                    KeepOnWalk(sk_, c.typeId, false);
                    ASSERT_EQ(plan, walk) << n << " " << shift;
                }
            }
            // A malformed text length in the middle of the wire: the same failure both ways.
            Bytes bad = full;
            for (size_t at = 0; at + 4 <= bad.size(); at += 4) {
                Bytes w = bad;
                w[at] = 0x7F;
                DecodeOutcome plan = DecodeAt(sk_, c.typeId, w, w.size(), 0, c.size);
                KeepOnWalk(sk_, c.typeId, true);
                DecodeOutcome walk = DecodeAt(sk_, c.typeId, w, w.size(), 0, c.size);
                KeepOnWalk(sk_, c.typeId, false);
                ASSERT_EQ(plan, walk) << at;
            }
        }
    }
}

// The small reproducible generator the layouts below draw from.
class Seeded {
protected:
    explicit Seeded(unsigned seed) : seed_(seed) {}
    unsigned Next() {
        seed_ = seed_ * 1103515245u + 12345u;
        return seed_ >> 8;
    }

private:
    unsigned seed_;
};

// Random layouts: every primitive type, scalar arrays shorter and longer than the plan spreads
// out value by value, texts and opaques of every length modulo 4, nested structure arrays,
// unions of overlapping members, length fields, and entities larger than one plan segment. The
// compiled form and the walk give the same bytes, results and decoded entities, for every
// output size and every prefix of the wire.
class RandomLayout : Seeded {
public:
    explicit RandomLayout(unsigned seed) : Seeded(seed), lengthFields_(seed % 4 == 0) {}

    SkeletonPtr Build(long topId, unsigned long* topSize) {
        using namespace qvtest;
        std::vector<ClassSpec> cls;
        cls.push_back(Enum("RColor", {"A", "B", "C"}));
        ClassSpec inner = Struct(1, "RInner", 4, false);
        cls.push_back(inner);
        ClassSpec uni = Struct(2, "RUnion", 4, true);
        cls.push_back(uni);
        ClassSpec top{StructType, topId, "RTop", 0, {}};
        unsigned long off = 0;
        const int fields = 4 + static_cast<int>(Next() % 60);
        for (int k = 0; k < fields; ++k) {
            const std::string name = "f" + std::to_string(k);
            switch (Next() % 6) {
                case 0:
                    Place(top, Sub(name.c_str(), "RInner", 0, 0, 1 + Next() % 3), inner.size, 8, &off);
                    break;
                case 1:
                    Place(top, Sub(name.c_str(), "RUnion", 0, 0, 1 + Next() % 2), uni.size, 8, &off);
                    break;
                case 2:
                    Place(top, Sub(name.c_str(), "RColor", 0, 0, 1 + Next() % 3), 4, 4, &off);
                    break;
                default:
                    AddPrim(top, name, &off);
                    break;
            }
        }
        // Now and then a large array, so that the entity spreads over several plan segments.
        if (Next() % 2 == 0) AddArray(top, "big", TypeINT, 600 + Next() % 400, &off);
        top.size = (off + 7) & ~7UL;
        *topSize = top.size;
        cls.push_back(top);
        return BuildDictionary(cls);
    }

private:
    // A field of `elemSize` bytes per element at the next offset aligned to `align`.
    static void Place(qvtest::ClassSpec& c, qvtest::FieldSpec f, unsigned long elemSize, unsigned long align,
                      unsigned long* off) {
        *off = (*off + align - 1) / align * align;
        f.offset = c.kind == UnionType ? 0 : *off;
        if (f.derived) f.len = elemSize * f.numElems;
        c.fields.push_back(f);
        if (c.kind != UnionType) *off += f.len;
    }

    void AddArray(qvtest::ClassSpec& c, const std::string& name, PrimitiveType t, unsigned long n,
                  unsigned long* off) {
        Place(c, qvtest::Prim(name.c_str(), t, 0, n), AS[t].size, AS[t].align, off);
    }

    void AddPrim(qvtest::ClassSpec& c, const std::string& name, unsigned long* off) {
        static constexpr PrimitiveType kScalars[] = {
            TypeINT,  TypeUINT,  TypeSHORT, TypeUSHORT, TypeLONG,  TypeULONG,  TypeFLOAT,   TypeDOUBLE,
            TypeDATE, TypeTIME,  TypeTDATE, TypeLTIME,  TypeLDATE, TypeMTIME,  TypeDTIME,   TypeDECNUM,
            TypePOINTER, TypeLONG_LONG, TypeULONG_LONG};
        switch (Next() % 5) {
            case 0:  // a text
                Place(c, qvtest::Str(name.c_str(), 0, 1 + Next() % 40), 1, 1, off);
                return;
            case 1: {  // an opaque
                static constexpr PrimitiveType kOpaque[] = {TypeBYTE, TypeCHAR, TypeUCHAR, TypeBOOLEAN};
                AddArray(c, name, kOpaque[Next() % 4], 1 + Next() % 40, off);
                return;
            }
            case 2:  // a scalar array, around the length up to which the plan spreads values out
                AddArray(c, name, kScalars[Next() % std::size(kScalars)], 2 + Next() % 14, off);
                return;
            case 3:
                if (lengthFields_ && c.kind != UnionType && Next() % 3 == 0) {  // a length field, its array
                    qvtest::FieldSpec len = qvtest::Prim((name + "_Len").c_str(), TypeULONG, 0);
                    len.type = "@" + name;
                    Place(c, len, sizeof(long), sizeof(long), off);
                    AddArray(c, name, TypeSHORT, 1 + Next() % 6, off);
                    return;
                }
                [[fallthrough]];
            default:
                AddArray(c, name, kScalars[Next() % std::size(kScalars)], 1, off);
                return;
        }
    }

    qvtest::ClassSpec Struct(long id, const char* name, int fields, bool isUnion) {
        qvtest::ClassSpec c{isUnion ? UnionType : StructType, id, name, 0, {}};
        unsigned long off = 0, size = 0;
        for (int k = 0; k < fields; ++k) {
            AddPrim(c, "m" + std::to_string(k), &off);
            size = std::max(size, c.fields.back().len);
        }
        c.size = ((isUnion ? size : off) + 7) & ~7UL;
        return c;
    }

    bool lengthFields_;  // only in some layouts: any of them keeps the class on the walk
};

// The compiled form and the walk of a class give the same bytes, results and decoded entities
// for every output size and every prefix of the wire near its ends, and a sample between (every
// size when `step` is 1), both aligned and not; also for a wire of random bytes.
void ExpectCompiledAsWalked(SkeletonPtr sk, long id, const Bytes& entity, unsigned seed, size_t step) {
    const size_t size = entity.size();
    int r = 0;
    const Bytes full = EncodeAt(sk, id, entity.data(), 1 << 16, 0, &r);
    ASSERT_EQ(r, 0);
    for (size_t shift : {0, 1}) {
        for (size_t cap = 0; cap <= full.size(); cap += cap < 64 || cap + 64 > full.size() ? 1 : step) {
            int rPlan = 0, rWalk = 0;
            Bytes plan = EncodeAt(sk, id, entity.data(), cap, shift, &rPlan);
            KeepOnWalk(sk, id, true);
            Bytes walk = EncodeAt(sk, id, entity.data(), cap, shift, &rWalk);
            KeepOnWalk(sk, id, false);
            ASSERT_EQ(plan, walk) << cap << " " << shift;
            ASSERT_EQ(rPlan, rWalk) << cap << " " << shift;
        }
        for (size_t n = 1; n <= full.size(); n += n < 64 || n + 64 > full.size() ? 1 : step) {
            DecodeOutcome plan = DecodeAt(sk, id, full, n, shift, size);
            KeepOnWalk(sk, id, true);
            DecodeOutcome walk = DecodeAt(sk, id, full, n, shift, size);
            KeepOnWalk(sk, id, false);
            ASSERT_EQ(plan, walk) << n << " " << shift;
        }
    }
    // A wire of random bytes (texts with lengths out of range, any values): the same outcome.
    const Bytes noise = Pattern(full.size(), seed + 1000);
    DecodeOutcome plan = DecodeAt(sk, id, noise, noise.size(), 0, size);
    KeepOnWalk(sk, id, true);
    DecodeOutcome walk = DecodeAt(sk, id, noise, noise.size(), 0, size);
    KeepOnWalk(sk, id, false);
    EXPECT_EQ(plan, walk);
}

TEST(CodecPlans, RandomLayoutsCompiledAndWalkedAgree) {
    constexpr long kTop = 900;
    for (unsigned seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        unsigned long size = 0;
        SkeletonPtr sk = RandomLayout(seed).Build(kTop, &size);
        ASSERT_NE(sk, nullptr);
        const Bytes entity = Pattern(size, seed);
        // Every output size near the ends of the wire, a sample between.
        int r = 0;
        const size_t wire = EncodeAt(sk, kTop, entity.data(), 1 << 16, 0, &r).size();
        ExpectCompiledAsWalked(sk, kTop, entity, seed, wire > 400 ? 7 : 1);
        _SKDestroySkeleton(sk);
    }
}

// Repeated groups of fields, the layout of arrays of structures and market data records, which the
// compiled form codes as values at a period: groups of 1 to 20 fields of every kind coded from
// places (scalars, opaques of every size, a union member, texts), repeated from 2 times to past one
// segment's span, as flat fields or as an array of a group structure, and with the period broken
// in the middle (a field left out and the groups after it moved). Compiled and walked alike.
struct GroupCase {
    unsigned seed;
    int fields;   // per group
    int reps;
    bool text;    // a STRING in each group
    int breakAt;  // the repetition that leaves out its first field and moves the rest, or -1
    bool nested;  // the groups as an array of a group structure (else flat fields)
    bool withUnion;
};

class GroupLayout : Seeded {
public:
    explicit GroupLayout(const GroupCase& c) : Seeded(c.seed), c_(c) {}

    SkeletonPtr Build(long topId, unsigned long* topSize) {
        using namespace qvtest;
        std::vector<ClassSpec> cls;
        ClassSpec uni{UnionType, 3, "GUnion", 8,
                      {Prim("i", TypeINT, 0), Prim("d", TypeDOUBLE, 0), Prim("c", TypeCHAR, 0, 8)}};
        cls.push_back(uni);
        // One group's fields and their offsets within the group.
        std::vector<FieldSpec> group;
        unsigned long off = 0;
        for (int k = 0; k < c_.fields; ++k) {
            const std::string name = "m" + std::to_string(k);
            if (c_.text && k == c_.fields / 2) {
                group.push_back(Placed(Str(name.c_str(), 0, 5 + Next() % 20), 1, &off));
            } else if (c_.withUnion && k == c_.fields - 1) {
                group.push_back(Placed(Sub(name.c_str(), "GUnion", 0, 8, 1), 8, &off));
            } else {
                group.push_back(Scalar(name, &off));
            }
        }
        const unsigned long groupSize = (off + 7) & ~7UL;
        ClassSpec top{StructType, topId, "GTop", 0, {}};
        if (c_.nested) {
            ClassSpec g{StructType, 4, "GGroup", groupSize, group};
            cls.push_back(g);
            // Two arrays of groups, the second after a gap, so that one period breaks into another.
            const unsigned long n1 = c_.breakAt >= 0 ? static_cast<unsigned long>(c_.breakAt) : c_.reps;
            top.fields.push_back(Sub("g", "GGroup", 0, groupSize * n1, n1));
            unsigned long end = groupSize * n1;
            if (c_.breakAt >= 0) {
                top.fields.push_back(Prim("gap", TypeINT, end));
                end += 8;
                const unsigned long n2 = c_.reps - n1;
                top.fields.push_back(Sub("h", "GGroup", end, groupSize * n2, n2));
                end += groupSize * n2;
            }
            top.size = end;
        } else {
            unsigned long base = 0;
            for (int r = 0; r < c_.reps; ++r) {
                for (size_t k = 0; k < group.size(); ++k) {
                    if (r == c_.breakAt && k == 0) continue;
                    FieldSpec f = group[k];
                    f.name += "_" + std::to_string(r);
                    f.offset += base;
                    top.fields.push_back(f);
                }
                base += groupSize + (r == c_.breakAt ? 8 : 0);
            }
            top.size = base;
        }
        *topSize = top.size;
        cls.push_back(top);
        return BuildDictionary(cls);
    }

private:
    static qvtest::FieldSpec Placed(qvtest::FieldSpec f, unsigned long align, unsigned long* off) {
        *off = (*off + align - 1) / align * align;
        f.offset = *off;
        *off += f.len;
        return f;
    }

    qvtest::FieldSpec Scalar(const std::string& name, unsigned long* off) {
        static constexpr PrimitiveType kScalars[] = {TypeINT,  TypeUINT, TypeSHORT, TypeUSHORT, TypeLONG,
                                                     TypeULONG, TypeFLOAT, TypeDOUBLE, TypeDATE,  TypeLTIME,
                                                     TypeMTIME, TypeDECNUM};
        static constexpr unsigned long kOpaque[] = {4, 8, 12, 16, 1, 6, 10, 13, 20};
        if (Next() % 4 == 0) {
            const unsigned long n = kOpaque[Next() % std::size(kOpaque)];
            return Placed(qvtest::Prim(name.c_str(), TypeCHAR, 0, n), 1, off);
        }
        const PrimitiveType t = kScalars[Next() % std::size(kScalars)];
        return Placed(qvtest::Prim(name.c_str(), t, 0, 1), AS[t].align, off);
    }

    GroupCase c_;
};

TEST(CodecPlans, RepeatedGroupsCompiledAndWalkedAgree) {
    std::vector<GroupCase> cases;
    unsigned seed = 1;
    // Periods 1 to 20, at counts around the shortest progression and longer.
    for (int fields : {1, 2, 3, 4, 5, 7, 8, 10, 13, 16, 17, 20}) {
        for (int reps : {2, 3, 4, 9, 40}) cases.push_back({seed++, fields, reps, false, -1, (reps + fields) % 2 == 0, false});
    }
    cases.push_back({seed++, 10, 40, true, -1, false, false});   // more texts than a segment takes
    cases.push_back({seed++, 6, 12, true, -1, true, false});
    cases.push_back({seed++, 10, 40, false, 17, false, false});  // broken in the middle
    cases.push_back({seed++, 4, 60, false, 1, true, false});
    cases.push_back({seed++, 3, 40, false, 38, false, false});
    cases.push_back({seed++, 8, 30, false, -1, false, true});    // a union member in each group
    cases.push_back({seed++, 5, 30, true, 11, true, true});
    cases.push_back({seed++, 1, 3000, false, -1, true, false});  // past one segment's span
    cases.push_back({seed++, 10, 220, false, 150, false, false});
    constexpr long kTop = 920;
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "seed " << c.seed << " fields " << c.fields << " reps " << c.reps);
        unsigned long size = 0;
        SkeletonPtr sk = GroupLayout(c).Build(kTop, &size);
        ASSERT_NE(sk, nullptr);
        Bytes entity = Pattern(size, c.seed);
        int r = 0;
        const size_t wire = EncodeAt(sk, kTop, entity.data(), 1 << 16, 0, &r).size();
        ExpectCompiledAsWalked(sk, kTop, entity, c.seed, wire > 2000 ? 5 : 1);
        // The whole wire (led by its TypeID) decodes to an entity that encodes to the same wire.
        const Bytes full = EncodeAt(sk, kTop, entity.data(), 1 << 16, 0, &r);
        DecodeOutcome whole = DecodeAt(sk, 0, full, full.size(), 0, size);
        EXPECT_EQ(whole.result, 0);
        EXPECT_EQ(whole.used, static_cast<long>(full.size()));
        EXPECT_EQ(EncodeAt(sk, kTop, whole.entity.data(), 1 << 16, 0, &r), full);
        _SKDestroySkeleton(sk);
    }
}

// Arrays longer than one compiled step holds and wires longer than one segment spans, many
// texts between short values: compiled and walked alike, whole and cut near every boundary.
TEST(CodecPlans, LongArraysAndManyTextsAgree) {
    using namespace qvtest;
    constexpr long kId = 910;
    ClassSpec c{StructType, kId, "RLong", 0, {}};
    unsigned long off = 0;
    c.fields.push_back(Prim("many", TypeINT, off, 70000));
    off += 4 * 70000;
    c.fields.push_back(Str("t0", off, 16));
    off += 16;
    c.fields.push_back(Prim("dbl", TypeDOUBLE, off, 9000));
    off += 8 * 9000;
    for (int k = 0; k < 40; ++k) {  // more texts than one segment takes
        c.fields.push_back(Str(("s" + std::to_string(k)).c_str(), off, 8 + k % 20));
        off += 8 + k % 20;
        off = (off + 3) & ~3UL;
        c.fields.push_back(Prim(("i" + std::to_string(k)).c_str(), TypeINT, off));
        off += 4;
    }
    c.size = (off + 7) & ~7UL;
    SkeletonPtr sk = BuildDictionary({c});
    ASSERT_NE(sk, nullptr);
    Bytes entity = Pattern(c.size, 7);
    // Texts of every length up to their field, some filling it.
    for (const FieldSpec& f : c.fields) {
        if (f.type != "STRING") continue;
        const unsigned long len = (f.offset * 7) % (f.len + 1);
        std::memset(entity.data() + f.offset, 'x', len);
        if (len < f.len) entity[f.offset + len] = 0;
    }
    int r = 0;
    const Bytes full = EncodeAt(sk, -kId, entity.data(), 1 << 20, 0, &r);
    ASSERT_EQ(r, 0);
    std::vector<size_t> cuts;
    for (size_t at : {size_t{0}, size_t{4} * 70000, size_t{4} * 70000 + 24, full.size() - 600}) {
        for (size_t d = 0; d < 300 && at + d <= full.size(); d += 1) cuts.push_back(at + d);
    }
    for (size_t d = 0; d < 300 && d <= full.size(); ++d) cuts.push_back(full.size() - d);
    for (size_t cap : cuts) {
        int rPlan = 0, rWalk = 0;
        Bytes plan = EncodeAt(sk, -kId, entity.data(), cap, 0, &rPlan);
        KeepOnWalk(sk, kId, true);
        Bytes walk = EncodeAt(sk, -kId, entity.data(), cap, 0, &rWalk);
        KeepOnWalk(sk, kId, false);
        ASSERT_EQ(plan, walk) << cap;
        ASSERT_EQ(rPlan, rWalk) << cap;
        if (cap == 0) continue;
        DecodeOutcome dPlan = DecodeAt(sk, kId, full, cap, 0, c.size);
        KeepOnWalk(sk, kId, true);
        DecodeOutcome dWalk = DecodeAt(sk, kId, full, cap, 0, c.size);
        KeepOnWalk(sk, kId, false);
        ASSERT_EQ(dPlan, dWalk) << cap;
    }
    DecodeOutcome whole = DecodeAt(sk, kId, full, full.size(), 0, c.size);
    EXPECT_EQ(whole.result, 0);
    EXPECT_EQ(whole.used, static_cast<long>(full.size()));
    int again = 1;
    EXPECT_EQ(EncodeAt(sk, -kId, whole.entity.data(), 1 << 20, 0, &again), full);
    _SKDestroySkeleton(sk);
}

// Every ordered pair of single values of the six kinds coded at one dispatch: six small classes,
// one per first kind, each holding that kind followed by each kind in turn, apart so that no two
// merge into a run. Compiled and walked alike, whole and cut at every size.
TEST(CodecPlans, PairsOfSingleValuesAgree) {
    using namespace qvtest;
    const PrimitiveType kinds[] = {TypeINT, TypeSHORT, TypeUSHORT, TypeLONG, TypeULONG, TypeDOUBLE};
    for (PrimitiveType first : kinds) {
        SCOPED_TRACE(first);
        constexpr long kId = 930;
        ClassSpec c{StructType, kId, "Pairs", 0, {}};
        unsigned long off = 0;
        for (PrimitiveType second : kinds) {
            for (PrimitiveType t : {first, second}) {
                c.fields.push_back(Prim(("f" + std::to_string(c.fields.size())).c_str(), t, off));
                off += 16;
            }
        }
        c.size = off;
        SkeletonPtr sk = BuildDictionary({c});
        ASSERT_NE(sk, nullptr);
        const Bytes entity = Pattern(c.size, static_cast<unsigned>(first));
        int r = 0;
        const Bytes full = EncodeAt(sk, kId, entity.data(), 1024, 0, &r);
        ASSERT_EQ(r, 0);
        for (size_t cap = 0; cap <= full.size(); ++cap) {
            int rPlan = 0, rWalk = 0;
            Bytes plan = EncodeAt(sk, kId, entity.data(), cap, 0, &rPlan);
            KeepOnWalk(sk, kId, true);
            Bytes walk = EncodeAt(sk, kId, entity.data(), cap, 0, &rWalk);
            KeepOnWalk(sk, kId, false);
            ASSERT_EQ(plan, walk) << cap;
            ASSERT_EQ(rPlan, rWalk) << cap;
        }
        for (size_t n = 1; n <= full.size(); ++n) {
            DecodeOutcome plan = DecodeAt(sk, kId, full, n, 0, c.size);
            KeepOnWalk(sk, kId, true);
            DecodeOutcome walk = DecodeAt(sk, kId, full, n, 0, c.size);
            KeepOnWalk(sk, kId, false);
            ASSERT_EQ(plan, walk) << n;
        }
        _SKDestroySkeleton(sk);
    }
}

// The usual call takes the class this thread looked up last, or one it looked up a little
// earlier, straight to its plan when every condition for the plan holds. With each condition
// failing in turn, a class coded right after it was looked up (where the shortcut is tried) and
// right after another class was (the shortcut through the earlier classes) gives what it gives
// once this thread has looked up enough other classes to forget it (where the full path
// decides), and the condition has its own effect.
struct ShortRec {
    int a;
    double b;
    char t[16];
    char s[12];
    short g;
    long h;
};

std::atomic<bool> g_swapLookup{false};
ObjPtr g_swapTo = nullptr;
constexpr long kShortA = 960, kShortB = 961, kShortEnum = 962;

// The default lookup, except that while switched on, class A is answered with a class of another
// dictionary (which has no plan there); the default lookup still runs and leaves A as the last
// class found.
ObjPtr SwappingFind(SkeletonPtr sk, char* name, long typeId) {
    ObjPtr found = _SKFindObj(sk, name, typeId);
    return typeId == kShortA && g_swapLookup.load() ? g_swapTo : found;
}

struct CallOutcome {
    int result;
    long len;
    Bytes bytes;
    bool operator==(const CallOutcome&) const = default;
};

TEST(CodecPlans, UsualCallShortcutAgreesWithTheFullPath) {
    using namespace qvtest;
    ClassSpec a{StructType, kShortA, "ShortA", sizeof(ShortRec), {}};
    a.fields = {QVT_PRIM(ShortRec, a, TypeINT),    QVT_PRIM(ShortRec, b, TypeDOUBLE), QVT_PRIM(ShortRec, t, TypeCHAR),
                QVT_STR(ShortRec, s),              QVT_PRIM(ShortRec, g, TypeSHORT),  QVT_PRIM(ShortRec, h, TypeLONG)};
    ClassSpec b{StructType, kShortB, "ShortB", sizeof(ShortRec), {Prim("x", TypeDOUBLE, 0, sizeof(ShortRec) / 8)}};
    ClassSpec e = Enum("ShortEnum", {"One", "Two"});
    e.typeId = kShortEnum;
    SkeletonPtr sk = BuildDictionary({a, b, e});
    SkeletonPtr other = BuildDictionary({ClassSpec{b.kind, kShortA, "ShortA", b.size, b.fields}});
    ASSERT_NE(sk, nullptr);
    ASSERT_NE(other, nullptr);
    // More classes than a thread remembers besides its last one.
    std::vector<ClassSpec> fillers;
    for (long k = 0; k < 4; ++k) fillers.push_back({StructType, 970 + k, "Filler" + std::to_string(k), 8, {}});
    SkeletonPtr filler = BuildDictionary(fillers);
    ASSERT_NE(filler, nullptr);
    const auto forget = [&] {
        for (long k = 0; k < 4; ++k) ASSERT_NE(SKFindObj(filler, nullptr, 970 + k), nullptr);
    };
    g_swapTo = SKFindObj(other, nullptr, kShortA);
    ASSERT_NE(g_swapTo, nullptr);

    Bytes entity = Pattern(sizeof(ShortRec), 11);
    entity[offsetof(ShortRec, s) + 5] = 0;
    int r = 1;
    const Bytes full = EncodeAt(sk, -kShortA, entity.data(), 1024, 0, &r);
    ASSERT_EQ(r, 0);
    const Bytes asB = EncodeAt(sk, -kShortB, entity.data(), 1024, 0, &r);
    const Bytes withId = EncodeAt(sk, kShortA, entity.data(), 1024, 0, &r);
    ASSERT_NE(asB, full);

    const auto encode = [&](long typeId, const void* src, size_t cap, size_t shift) {
        CallOutcome o{0, 0, {}};
        o.bytes = EncodeAt(sk, typeId, src, cap, shift, &o.result);
        o.len = static_cast<long>(o.bytes.size());
        return o;
    };
    const auto decode = [&](long typeId, const Bytes& wire, size_t n, size_t shift, size_t size, int force = -1) {
        CallOutcome o{0, static_cast<long>(size), Bytes(size, 0x5A)};
        std::vector<unsigned char> in(n + 8);
        std::memcpy(in.data() + shift, wire.data(), n);
        long tid = typeId;
        o.result = force < 0 ? SKNetBuff2Msg(sk, nullptr, &tid, in.data() + shift, static_cast<long>(n),
                                             o.bytes.data(), &o.len)
                             : SKNetBuff2MsgExt(sk, nullptr, &tid, in.data() + shift, static_cast<long>(n),
                                                o.bytes.data(), &o.len, force);
        o.len = o.len * 1000 + tid % 1000;  // the TypeID read, where it is read
        return o;
    };
    const auto none = [](bool) {};
    const auto limit = [&](bool on) { SKSetLastTrueField(sk, nullptr, kShortA, on ? offsetof(ShortRec, s) : 0); };
    const auto hook = [](bool on) {
        const SKField2NetCheckValueFun refuseDoubles = [](long, DerivedType, char*, char*, PrimitiveType t, char*,
                                                         void*) { return t == TypeDOUBLE ? 7 : 0; };
        SKSetField2NetCheckValueFun(on ? refuseDoubles : nullptr);
    };
    const auto lookup = [&](bool on) {
        if (!on) {
            g_swapLookup = false;
            SKSetPersFindObj(nullptr);
            return;
        }
        SKSetPersFindObj(SwappingFind);
        int warm = 1;
        ASSERT_EQ(EncodeAt(sk, -kShortA, entity.data(), 1024, 0, &warm), full);  // A's plan, A last
        g_swapLookup = true;
    };
    // Padding and what follows a text's end do not travel: the entities as decoded.
    const Bytes decoded = decode(kShortA, full, full.size(), 0, sizeof(ShortRec)).bytes;
    const Bytes decodedB = decode(kShortB, asB, asB.size(), 0, sizeof(ShortRec)).bytes;
    ASSERT_NE(decoded, decodedB);

    struct Case {
        const char* name;
        std::function<void(bool)> condition;
        std::function<CallOutcome()> call;
        std::function<void(const CallOutcome&)> effect;
    };
    const size_t size = sizeof(ShortRec);
    const std::vector<Case> cases = {
        {"encode, every condition holds", none, [&] { return encode(-kShortA, entity.data(), 1024, 0); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.bytes, full); }},
        {"encode with the TypeID", none, [&] { return encode(kShortA, entity.data(), 1024, 0); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.bytes, withId); }},
        {"encode, limit set", limit, [&] { return encode(-kShortA, entity.data(), 1024, 0); },
         [&](const CallOutcome& o) { EXPECT_LT(o.bytes.size(), full.size()); }},
        {"encode, hook set", hook, [&] { return encode(-kShortA, entity.data(), 1024, 0); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.result, 7); }},
        {"encode, other lookup", lookup, [&] { return encode(-kShortA, entity.data(), 1024, 0); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.bytes, asB); }},
        {"encode, unknown class", none, [&] { return encode(kShortA + 100, entity.data(), 1024, 0); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.result, 0); EXPECT_EQ(o.len, 4); }},
        {"encode, enumeration", none, [&] { return encode(-kShortEnum, entity.data(), 1024, 0); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.result, 1); }},
        {"encode, buffer too short for the whole text field", none,
         [&] { return encode(-kShortA, entity.data(), full.size(), 0); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.bytes, full); }},
        {"encode, short buffer", none, [&] { return encode(-kShortA, entity.data(), full.size() - 4, 0); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.result, -1); }},
        {"encode, short buffer with the TypeID", none, [&] { return encode(kShortA, entity.data(), 2, 0); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.result, -1); EXPECT_EQ(o.len, 0); }},
        {"encode, buffer not aligned", none, [&] { return encode(-kShortA, entity.data(), 1024, 1); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.bytes, full); }},
        {"encode, no entity", none, [&] { return encode(-kShortA, nullptr, 1024, 0); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.result, -1); }},
        {"decode, every condition holds", none, [&] { return decode(kShortA, full, full.size(), 0, size); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.bytes, decoded); }},
        {"decode, limit set", limit, [&] { return decode(kShortA, full, full.size(), 0, size); },
         [&](const CallOutcome& o) { EXPECT_NE(o.bytes, decoded); }},
        {"decode, other lookup", lookup, [&] { return decode(kShortA, asB, asB.size(), 0, size); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.bytes, decodedB); }},
        {"decode, unknown class", none, [&] { return decode(kShortA + 100, full, full.size(), 0, size); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.result, 0); }},
        {"decode, enumeration", none, [&] { return decode(kShortEnum, full, full.size(), 0, size); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.result, 1); }},
        {"decode, short wire", none, [&] { return decode(kShortA, full, full.size() - 4, 0, size); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.result, 0); }},
        {"decode, entity buffer too small", none, [&] { return decode(kShortA, full, full.size(), 0, size - 1); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.result, -1); }},
        {"decode, TypeID from the wire", none, [&] { return decode(0, withId, withId.size(), 0, size); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.bytes, decoded); EXPECT_EQ(o.len % 1000, kShortA % 1000); }},
        {"decode, TypeID given and on the wire", none, [&] { return decode(kShortA, withId, withId.size(), 0, size, 1); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.bytes, decoded); }},
        {"decode, TypeID given, wire shorter than it", none, [&] { return decode(kShortA, withId, 2, 0, size, 1); },
         [&](const CallOutcome& o) { EXPECT_NE(o.bytes, decoded); }},
        {"decode, wire not aligned", none, [&] { return decode(kShortA, full, full.size(), 1, size); },
         [&](const CallOutcome& o) { EXPECT_EQ(o.bytes, decoded); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A's plan built and A looked up last, then the condition.
        int warm = 1;
        ASSERT_EQ(EncodeAt(sk, -kShortA, entity.data(), 1024, 0, &warm), full);
        ASSERT_EQ(decode(kShortA, full, full.size(), 0, size).bytes, decoded);
        c.condition(true);
        const CallOutcome shortcut = c.call();
        ASSERT_NE(SKFindObj(sk, nullptr, kShortB), nullptr);  // B looked up last
        const CallOutcome earlier = c.call();
        ASSERT_NE(SKFindObj(sk, nullptr, kShortB), nullptr);
        forget();
        const CallOutcome fullPath = c.call();
        c.condition(false);
        EXPECT_EQ(shortcut, fullPath);
        EXPECT_EQ(earlier, fullPath);
        c.effect(shortcut);
    }
    _SKDestroySkeleton(filler);
    _SKDestroySkeleton(other);
    _SKDestroySkeleton(sk);
}

// A lookup procedure installed by the host is asked exactly once per call, whether the usual call
// codes the class or hands it to the full path (a class without a plan yet, a limit, a buffer too
// small, a wire not in place), with two classes coded in turn.
std::atomic<int> g_asked{0};
ObjPtr CountingFind(SkeletonPtr sk, char* name, long typeId) {
    ++g_asked;
    return _SKFindObj(sk, name, typeId);
}

TEST(CodecPlans, InstalledLookupIsAskedOncePerCall) {
    using namespace qvtest;
    struct Hdr {
        long a, b;
        unsigned long c;
    };
    SkeletonPtr sk = BuildDictionary(
        {{StructType, 980, "OnceHdr", sizeof(Hdr),
          {QVT_PRIM(Hdr, a, TypeLONG), QVT_PRIM(Hdr, b, TypeLONG), QVT_PRIM(Hdr, c, TypeULONG)}},
         {StructType, 981, "OnceObj", sizeof(ShortRec),
          {QVT_PRIM(ShortRec, a, TypeINT), QVT_PRIM(ShortRec, b, TypeDOUBLE), QVT_STR(ShortRec, s)}}});
    ASSERT_NE(sk, nullptr);
    const Bytes entity = Pattern(sizeof(ShortRec), 5);
    SKSetPersFindObj(CountingFind);
    for (int round = 0; round < 3; ++round) {  // the first round builds the plans
        SCOPED_TRACE(round);
        for (long id : {980L, 981L}) {
            for (bool limit : {false, true}) {
                SKSetLastTrueField(sk, nullptr, id, limit ? 8 : 0);
                const size_t size = id == 980 ? sizeof(Hdr) : sizeof(ShortRec);
                int r = 1;
                g_asked = 0;
                const Bytes wire = EncodeAt(sk, -id, entity.data(), 256, 0, &r);
                EXPECT_EQ(g_asked.load(), 1) << id << " encode";
                g_asked = 0;
                EncodeAt(sk, id, entity.data(), 256, 1, &r);
                EXPECT_EQ(g_asked.load(), 1) << id << " encode, not aligned";
                for (size_t shift : {0, 1}) {
                    for (size_t room : {size, size - 1}) {
                        g_asked = 0;
                        DecodeAt(sk, id, wire, wire.size(), shift, room);
                        EXPECT_EQ(g_asked.load(), 1) << id << " decode " << shift << " " << room;
                    }
                }
                SKSetLastTrueField(sk, nullptr, id, 0);
            }
        }
    }
    SKSetPersFindObj(nullptr);
    _SKDestroySkeleton(sk);
}

// A message header and its object decoded in turn, as the update road decodes them, through the
// shortcut of the classes a thread looked up a little earlier: at every length of their wires,
// with values at random, with the TypeID given or on the wire too, with the default lookup and
// an installed one, and with the object's text length refused, each call gives what the full
// path gives (this thread having forgotten both classes) byte for byte: result, length read and
// entity.
TEST(CodecPlans, ClassesDecodedInTurnAgreeWithTheFullPathAtEveryLength) {
    using namespace qvtest;
    struct Hdr {
        long kind;
        unsigned long key;
        long stamp[2];
        unsigned long flags[3];
    };
    struct Quote {
        char code[15];
        unsigned long v[23];
    };
    ClassSpec hdr{StructType, 990, "TurnHdr", sizeof(Hdr),
                  {QVT_PRIM(Hdr, kind, TypeLONG), QVT_PRIM(Hdr, key, TypeULONG), Prim("stamp", TypeLONG, offsetof(Hdr, stamp), 2),
                   Prim("flags", TypeULONG, offsetof(Hdr, flags), 3)}};
    ClassSpec quote{StructType, 991, "TurnQuote", sizeof(Quote),
                    {Str("code", offsetof(Quote, code), 15), Prim("v", TypeULONG, offsetof(Quote, v), 23)}};
    std::vector<ClassSpec> classes{hdr, quote};
    for (long k = 0; k < 4; ++k) classes.push_back({StructType, 992 + k, "TurnFiller" + std::to_string(k), 8, {}});
    SkeletonPtr sk = BuildDictionary(classes);
    ASSERT_NE(sk, nullptr);
    const auto forget = [&] {
        for (long k = 0; k < 4; ++k) ASSERT_NE(SKFindObj(sk, nullptr, 992 + k), nullptr);
    };
    const auto decode = [&](long id, const Bytes& wire, size_t n, size_t size, bool force) {
        DecodeOutcome o{0, static_cast<long>(size), Bytes(size, 0x5A)};
        Bytes in(n + 4);
        std::memcpy(in.data(), wire.data(), n);
        long tid = id;
        o.result = SKNetBuff2MsgExt(sk, nullptr, &tid, in.data(), static_cast<long>(n), o.entity.data(), &o.used,
                                    force ? 1 : 0);
        return o;
    };
    for (bool installed : {false, true}) {
        SKSetPersFindObj(installed ? CountingFind : nullptr);
        for (unsigned seed = 1; seed <= 6; ++seed) {
            // Values at random, a text of any length (seeds 5 and 6: none short of the field).
            Bytes h = Pattern(sizeof(Hdr), seed), q = Pattern(sizeof(Quote), seed + 100);
            if (seed < 5) q[offsetof(Quote, code) + seed * 3] = 0;
            int r = 1;
            for (bool force : {false, true}) {
                const Bytes hw = EncodeAt(sk, force ? 990 : -990, h.data(), 512, 0, &r);
                ASSERT_EQ(r, 0);
                Bytes qw = EncodeAt(sk, force ? 991 : -991, q.data(), 512, 0, &r);
                ASSERT_EQ(r, 0);
                std::vector<Bytes> quotes{qw};
                // The text's length word refused: one past the field, and the largest.
                for (uint32_t bad : {16u, 0xFFFFFFFFu}) {
                    Bytes b = qw;
                    const uint32_t be = htonl(bad);
                    std::memcpy(b.data() + (force ? 4 : 0), &be, 4);
                    quotes.push_back(b);
                }
                for (const Bytes& w : quotes) {
                    for (size_t n = 1; n <= w.size() + 8; ++n) {
                        SCOPED_TRACE(std::to_string(installed) + " " + std::to_string(seed) + " " +
                                     std::to_string(force) + " " + std::to_string(n));
                        const size_t hn = std::min(n, hw.size());
                        Bytes wq = w;
                        wq.resize(std::max(n, w.size()));
                        for (size_t room : {sizeof(Quote), sizeof(Quote) - 1}) {
                            // The shortcut: the header, then the object, each found a little earlier.
                            decode(990, hw, hn, sizeof(Hdr), force);
                            decode(991, wq, n, room, force);
                            const DecodeOutcome th = decode(990, hw, hn, sizeof(Hdr), force);
                            const DecodeOutcome tq = decode(991, wq, n, room, force);
                            forget();
                            const DecodeOutcome fh = decode(990, hw, hn, sizeof(Hdr), force);
                            forget();
                            const DecodeOutcome fq = decode(991, wq, n, room, force);
                            EXPECT_EQ(th, fh);
                            EXPECT_EQ(tq, fq);
                        }
                    }
                }
            }
        }
    }
    SKSetPersFindObj(nullptr);
    _SKDestroySkeleton(sk);
}

// A class that this thread looked up a little earlier and that changes in place meanwhile (its
// fields sorted by offset while another class was decoded last) is decoded by its new layout.
TEST(CodecPlans, ClassDecodedInTurnFollowsAChangeInPlace) {
    using namespace qvtest;
    struct Two {
        int x, y;
    };
    SkeletonPtr sk = BuildDictionary({{StructType, 1000, "ChgHdr", sizeof(Two),
                                       {QVT_PRIM(Two, y, TypeINT), QVT_PRIM(Two, x, TypeINT)}},
                                      {StructType, 1001, "ChgBody", sizeof(Two),
                                       {QVT_PRIM(Two, x, TypeINT), QVT_PRIM(Two, y, TypeINT)}}});
    ASSERT_NE(sk, nullptr);
    const Bytes wire{0, 0, 0, 1, 0, 0, 0, 2};
    const auto read = [&](long id) {
        const DecodeOutcome d = DecodeAt(sk, id, wire, wire.size(), 0, sizeof(Two));
        EXPECT_EQ(d.result, 0);
        Two t;
        std::memcpy(&t, d.entity.data(), sizeof t);
        return std::pair<int, int>{t.x, t.y};
    };
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(read(1000), (std::pair<int, int>{2, 1}));
        EXPECT_EQ(read(1001), (std::pair<int, int>{1, 2}));
    }
    _SKSortFieldsByOffset(SKFindObj(sk, nullptr, 1000));
    ASSERT_NE(SKFindObj(sk, nullptr, 1001), nullptr);  // the body last, the header a little earlier
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(read(1000), (std::pair<int, int>{1, 2}));
        EXPECT_EQ(read(1001), (std::pair<int, int>{1, 2}));
    }
    _SKDestroySkeleton(sk);
}

// Runs of plain words and of `long`-wide values, of every length from 1 to 19 (coded some values
// at a time, the rest one by one), with values at the edges of the word's range: each value
// travels as it does alone (a `long` out of range as all ones), decodes back sign- or
// zero-extended, and the walk, the plan and an unaligned buffer agree.
TEST(CodecPlans, RunsOfWordsCodeEachValueAsItTravelsAlone) {
    using namespace qvtest;
    // Written as 64-bit values: where long has 32 bits (Windows) the wider ones wrap to the long
    // they become, and what the test expects follows from that long.
    constexpr int64_t kEdges[] = {0, 1, -1, INT32_MAX, INT32_MIN, 0x7FFFFFFFLL + 1, -0x80000000LL - 1,
                                  0xFFFFFFFFLL, 0x100000000LL, LONG_MAX, LONG_MIN, 123456789, -98765, 0x80000000LL};
    constexpr size_t kEdgeCount = std::size(kEdges);
    constexpr PrimitiveType kTypes[] = {TypeINT, TypeLONG, TypeULONG};
    std::vector<ClassSpec> cls;
    for (int t = 0; t < 3; ++t) {
        for (unsigned long n = 1; n <= 19; ++n) {
            const unsigned long step = kTypes[t] == TypeINT ? 4 : sizeof(long);
            cls.push_back({StructType, static_cast<long>(1100 + t * 100 + n), "Run" + std::to_string(t) + "_" + std::to_string(n),
                           4 + step * n + 4, {Prim("head", TypeINT, 0), Prim("run", kTypes[t], step == 4 ? 4 : 8, n)}});
            cls.back().size = (step == 4 ? 4 : 8) + step * n;
        }
    }
    SkeletonPtr sk = BuildDictionary(cls);
    ASSERT_NE(sk, nullptr);
    for (int t = 0; t < 3; ++t) {
        const unsigned long step = kTypes[t] == TypeINT ? 4 : sizeof(long), at = step == 4 ? 4 : 8;
        for (unsigned long n = 1; n <= 19; ++n) {
            for (size_t rot = 0; rot < kEdgeCount; rot += 3) {
                SCOPED_TRACE(std::to_string(t) + " " + std::to_string(n) + " " + std::to_string(rot));
                const long id = 1100 + t * 100 + static_cast<long>(n);
                Bytes entity(at + step * n, 0);
                entity[0] = 0x42;
                Bytes want{0, 0, 0, 0x42};
                Bytes back = entity;  // as decoded: the padding before the run is not written
                for (unsigned long k = 4; k < at; ++k) back[k] = 0x5A;
                for (unsigned long k = 0; k < n; ++k) {
                    const long v = static_cast<long>(kEdges[(rot + k) % kEdgeCount]);
                    uint32_t word;
                    if (kTypes[t] == TypeINT) {
                        const int32_t i = static_cast<int32_t>(v);
                        std::memcpy(entity.data() + at + 4 * k, &i, 4);
                        word = static_cast<uint32_t>(i);
                        std::memcpy(back.data() + at + 4 * k, &i, 4);
                    } else if (kTypes[t] == TypeLONG) {
                        std::memcpy(entity.data() + at + step * k, &v, sizeof v);
                        word = v < INT32_MIN || v > INT32_MAX ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
                        const long d = static_cast<int32_t>(word);
                        std::memcpy(back.data() + at + step * k, &d, sizeof d);
                    } else {
                        const unsigned long u = static_cast<unsigned long>(v);
                        std::memcpy(entity.data() + at + step * k, &u, sizeof u);
                        word = u > 0xFFFFFFFFUL ? 0xFFFFFFFFu : static_cast<uint32_t>(u);
                        const unsigned long d = word;
                        std::memcpy(back.data() + at + step * k, &d, sizeof d);
                    }
                    for (int b = 3; b >= 0; --b) want.push_back(static_cast<uint8_t>(word >> (8 * b)));
                }
                for (bool walk : {false, true}) {
                    KeepOnWalk(sk, id, walk);
                    for (size_t shift : {0, 1}) {
                        int r = 1;
                        EXPECT_EQ(EncodeAt(sk, -id, entity.data(), 512, shift, &r), want) << walk << shift;
                        EXPECT_EQ(r, 0);
                        const DecodeOutcome d = DecodeAt(sk, id, want, want.size(), shift, entity.size());
                        EXPECT_EQ(d.result, 0);
                        EXPECT_EQ(d.used, static_cast<long>(want.size()));
                        EXPECT_EQ(d.entity, back) << walk << shift;
                    }
                    KeepOnWalk(sk, id, false);
                }
            }
        }
    }
    _SKDestroySkeleton(sk);
}

// Texts of every length in fields of several sizes, each followed by an INT, against libtirpc:
// the length word, the text, zero padding, and the next value; decoding gives the text followed
// by zeros and never writes outside the field. Also with the output buffer cut at every size.
TEST(CodecTexts, EveryLengthInFieldsOfSeveralSizes) {
    using namespace qvtest;
    constexpr unsigned long kCaps[] = {1, 7, 8, 10, 13, 16, 33, 64, 65};
    std::vector<ClassSpec> cls;
    for (unsigned long cap : kCaps) {
        const unsigned long after = (8 + cap + 3) & ~3UL;  // the INT after the field
        cls.push_back({StructType, static_cast<long>(600 + cap), "Txt" + std::to_string(cap), after + 8,
                       {Prim("head", TypeINT, 0), Str("text", 8, cap), Prim("tail", TypeINT, after)}});
    }
    SkeletonPtr sk = BuildDictionary(cls);
    for (unsigned long cap : kCaps) {
        const long id = static_cast<long>(600 + cap);
        const unsigned long after = (8 + cap + 3) & ~3UL, size = after + 8;
        // Letters, or bytes of 0x80 and above (a zero-byte scan must not take them for zeros).
        for (bool high : {false, true}) {
            for (unsigned long len = 0; len <= cap; ++len) {
                SCOPED_TRACE(std::to_string(cap) + " " + std::to_string(len) + (high ? " high" : ""));
                Bytes entity(size, 0);
                entity[0] = 0x11;
                // The text, its terminator when it is shorter than the field, then bytes left behind.
                const auto textByte = [&](unsigned long k) -> uint8_t {
                    return high ? 0x80 + (k * 37) % 128 : 'a' + k % 26;
                };
                const uint8_t left = high ? 0xFF : 'z';
                for (unsigned long k = 0; k < cap; ++k) entity[8 + k] = k < len ? textByte(k) : k == len ? 0 : left;
                entity[after] = 0x22;
                Bytes want(4 * 3 + ((len + 3) & ~3UL));
                XDR x;
                xdrmem_create(&x, reinterpret_cast<char*>(want.data()), static_cast<u_int>(want.size()), XDR_ENCODE);
                int head = 0x11, tail = 0x22;
                std::string text(reinterpret_cast<char*>(entity.data()) + 8, len);
                char* t = text.data();
                ASSERT_TRUE(xdr_int(&x, &head) && xdr_string(&x, &t, static_cast<u_int>(cap)) && xdr_int(&x, &tail));
                for (size_t shift : {0, 1}) {
                    int r = 1;
                    EXPECT_EQ(EncodeAt(sk, -id, entity.data(), 4096, shift, &r), want) << shift;
                    EXPECT_EQ(r, 0);
                    // Cut short: what fits of the same bytes, as the item-by-item stream writes it.
                    for (size_t cut = 0; cut < want.size(); ++cut) {
                        Bytes got = EncodeAt(sk, -id, entity.data(), cut, shift, &r);
                        ASSERT_LE(got.size(), cut);
                        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << cut;
                    }
                    DecodeOutcome d = DecodeAt(sk, id, want, want.size(), shift, size);
                    EXPECT_EQ(d.result, 0);
                    EXPECT_EQ(d.used, static_cast<long>(want.size()));
                    Bytes field(d.entity.begin() + 8, d.entity.begin() + 8 + static_cast<long>(cap));
                    Bytes expect(cap, 0);
                    std::memcpy(expect.data(), text.data(), len);
                    EXPECT_EQ(field, expect);
                    for (unsigned long k = 8 + cap; k < after; ++k) EXPECT_EQ(d.entity[k], 0x5A) << k;
                    EXPECT_EQ(d.entity[after], 0x22);
                }
            }
        }
    }
    _SKDestroySkeleton(sk);
}

// Records of three 16-byte texts between other values, coded in one pass with and without a
// 40-byte opaque among them (which takes them off the shortest way): every length of each text,
// letters or bytes of 0x80 and above, compiled and walked alike, whole and cut at every size.
TEST(CodecTexts, SixteenByteFieldsAgreeWithTheWalk) {
    using namespace qvtest;
    std::vector<ClassSpec> cls;
    for (long id : {620, 621}) {
        ClassSpec c{StructType, id, "Txt16x" + std::to_string(id), 0, {}};
        unsigned long off = 0;
        for (int k = 0; k < 3; ++k) {
            c.fields.push_back(Prim(("i" + std::to_string(k)).c_str(), TypeINT, off));
            c.fields.push_back(Str(("t" + std::to_string(k)).c_str(), off + 4, 16));
            off += 20;
        }
        if (id == 621) {
            c.fields.push_back(Prim("raw", TypeBYTE, off, 40));
            off += 40;
        }
        c.fields.push_back(Prim("tail", TypeDOUBLE, off));
        c.size = off + 8;
        cls.push_back(c);
    }
    SkeletonPtr sk = BuildDictionary(cls);
    ASSERT_NE(sk, nullptr);
    for (const ClassSpec& c : cls) {
        for (bool high : {false, true}) {
            for (unsigned long len = 0; len <= 16; ++len) {
                SCOPED_TRACE(c.name + " " + std::to_string(len) + (high ? " high" : ""));
                Bytes entity = Pattern(c.size, static_cast<unsigned>(len));
                for (int k = 0; k < 3; ++k) {  // lengths len, 16 - len and (len + 5) % 17
                    const unsigned long n = k == 0 ? len : k == 1 ? 16 - len : (len + 5) % 17;
                    unsigned char* t = entity.data() + 4 + 20 * k;
                    for (unsigned long b = 0; b < n; ++b) {
                        t[b] = static_cast<unsigned char>(high ? 0x80 + (b * 29 + k) % 128 : 'a' + (b + k) % 26);
                    }
                    if (n < 16) t[n] = 0;
                }
                int r = 1;
                const Bytes full = EncodeAt(sk, -c.typeId, entity.data(), 4096, 0, &r);
                ASSERT_EQ(r, 0);
                for (size_t cap = 0; cap <= full.size(); ++cap) {
                    int rPlan = 0, rWalk = 0;
                    Bytes plan = EncodeAt(sk, -c.typeId, entity.data(), cap, 0, &rPlan);
                    KeepOnWalk(sk, c.typeId, true);
                    Bytes walk = EncodeAt(sk, -c.typeId, entity.data(), cap, 0, &rWalk);
                    KeepOnWalk(sk, c.typeId, false);
                    ASSERT_EQ(plan, walk) << cap;
                    ASSERT_EQ(rPlan, rWalk) << cap;
                    if (cap == 0) continue;
                    DecodeOutcome dPlan = DecodeAt(sk, c.typeId, full, cap, 0, c.size);
                    KeepOnWalk(sk, c.typeId, true);
                    DecodeOutcome dWalk = DecodeAt(sk, c.typeId, full, cap, 0, c.size);
                    KeepOnWalk(sk, c.typeId, false);
                    ASSERT_EQ(dPlan, dWalk) << cap;
                }
            }
        }
    }
    _SKDestroySkeleton(sk);
}

TEST_F(CodecTest, LimitAndHookSetBetweenCallsApply) {
    g_.items_Len = 4;
    g_.note_Len = 6;
    std::vector<Item> items = GoldenItems(g_, bag_);
    items.pop_back();
    const Bytes full = Oracle(items, kPlainID);
    int r = 1;
    ASSERT_EQ(EncodeAt(sk_, kPlainID, &g_, 8192, 0, &r), full);

    const unsigned long limit = offsetof(Golden, d);
    SKSetLastTrueField(sk_, nullptr, kPlainID, limit);
    EXPECT_EQ(EncodeAt(sk_, kPlainID, &g_, 8192, 0, &r), Oracle(items, kPlainID, true, limit));
    ObjPtr plain = SKFindObj(sk_, nullptr, kPlainID);
    plain->UAccess = 0;
    EXPECT_EQ(EncodeAt(sk_, kPlainID, &g_, 8192, 0, &r), full);

    SKSetField2NetCheckValueFun([](long, DerivedType, char*, char*, PrimitiveType t, char*, void*) {
        return t == TypeFLOAT ? 7 : 0;
    });
    std::vector<Item> before(items.begin(), items.begin() + 6);  // i, ui, s, us, l, ul
    EXPECT_EQ(EncodeAt(sk_, kPlainID, &g_, 8192, 0, &r), Oracle(before, kPlainID));
    EXPECT_EQ(r, 7);
    SKSetField2NetCheckValueFun(nullptr);
    EXPECT_EQ(EncodeAt(sk_, kPlainID, &g_, 8192, 0, &r), full);
    EXPECT_EQ(r, 0);
}

// Dictionaries destroyed and rebuilt with another layout under the same name and TypeID (the
// allocator is free to hand back the same addresses): each encode follows the live layout.
TEST(CodecPlans, RebuiltDictionaryIsCodedByItsOwnLayout) {
    using namespace qvtest;
    struct Two {
        int x, y;
    };
    struct Mixed {
        short s;
        double d;
        char t[6];
    };
    const ClassSpec two{StructType, 600, "CxRe", sizeof(Two), {QVT_PRIM(Two, x, TypeINT), QVT_PRIM(Two, y, TypeINT)}};
    const ClassSpec mixed{StructType, 600, "CxRe", sizeof(Mixed),
                          {QVT_PRIM(Mixed, s, TypeSHORT), QVT_PRIM(Mixed, d, TypeDOUBLE), QVT_STR(Mixed, t)}};
    Two a{5, -6};
    Mixed b{-7, 2.5, "ab"};
    Bytes wantA, wantB;
    {
        char buf[64];
        XDR x;
        xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
        xdr_int(&x, &a.x);
        xdr_int(&x, &a.y);
        wantA.assign(buf, buf + xdr_getpos(&x));
        xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
        xdr_short(&x, &b.s);
        xdr_double(&x, &b.d);
        char* t = b.t;
        xdr_string(&x, &t, 6);
        wantB.assign(buf, buf + xdr_getpos(&x));
    }
    for (int round = 0; round < 8; ++round) {
        const bool useTwo = round % 2 == 0;
        SkeletonPtr sk = BuildDictionary({useTwo ? two : mixed});
        ASSERT_NE(sk, nullptr);
        for (int again = 0; again < 2; ++again) {
            int r = 1;
            Bytes got = useTwo ? EncodeAt(sk, -600, &a, 256, 0, &r) : EncodeAt(sk, -600, &b, 256, 0, &r);
            EXPECT_EQ(got, useTwo ? wantA : wantB) << round;
            EXPECT_EQ(r, 0);
        }
        _SKDestroySkeleton(sk);
    }
}

// A builder that changes a class in place (here: sorting its fields) is seen by the next encode.
TEST(CodecPlans, ClassChangedByABuilderIsRecompiled) {
    using namespace qvtest;
    struct Two {
        int x, y;
    };
    SkeletonPtr sk = BuildDictionary({{StructType, 601, "CxBack", sizeof(Two),
                                       {QVT_PRIM(Two, y, TypeINT), QVT_PRIM(Two, x, TypeINT)}}});
    ASSERT_NE(sk, nullptr);
    Two v{1, 2};
    int r = 1;
    EXPECT_EQ(EncodeAt(sk, -601, &v, 64, 0, &r), (Bytes{0, 0, 0, 2, 0, 0, 0, 1}));
    _SKSortFieldsByOffset(SKFindObj(sk, nullptr, 601));
    EXPECT_EQ(EncodeAt(sk, -601, &v, 64, 0, &r), (Bytes{0, 0, 0, 1, 0, 0, 0, 2}));
    _SKDestroySkeleton(sk);
}

// A nested class missing from the dictionary codes nothing until it is added.
TEST(CodecPlans, NestedClassAddedLaterIsCoded) {
    using namespace qvtest;
    struct In {
        int v;
    };
    struct Out {
        int a;
        In in;
        int b;
    };
    SkeletonPtr sk = BuildDictionary({{StructType, 602, "CxOut", sizeof(Out),
                                       {QVT_PRIM(Out, a, TypeINT), QVT_SUB(Out, in, "CxLater", 1),
                                        QVT_PRIM(Out, b, TypeINT)}}});
    SkeletonPtr src = BuildDictionary({{StructType, 603, "CxLater", sizeof(In), {QVT_PRIM(In, v, TypeINT)}}});
    ASSERT_NE(sk, nullptr);
    ASSERT_NE(src, nullptr);
    Out o{1, {2}, 3};
    int r = 1;
    for (int k = 0; k < 2; ++k) EXPECT_EQ(EncodeAt(sk, -602, &o, 64, 0, &r), (Bytes{0, 0, 0, 1, 0, 0, 0, 3}));
    ASSERT_EQ(AddObj2Skeleton(src, SKFindObj(src, nullptr, 603), &sk), 0);
    EXPECT_EQ(EncodeAt(sk, -602, &o, 64, 0, &r), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));
    _SKDestroySkeleton(src);
    _SKDestroySkeleton(sk);
}

// Each thread remembers the last few classes it coded, so that a header and an object coded in
// turn are both found without a search. What it remembers of a class never outlives a change:
// the class changed in place while another was coded last, dictionaries rebuilt with the classes'
// layouts swapped (the allocator may hand back the same addresses), and more classes in rotation
// than are remembered, decoded as well as encoded.
TEST(CodecPlans, ClassesCodedInTurnFollowEveryChange) {
    using namespace qvtest;
    struct Two {
        int x, y;
    };
    struct Mixed {
        short s;
        double d;
        char t[6];
    };
    auto word = [](uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    int r = 1;

    {  // the earlier class changed in place while the other one was coded last
        SkeletonPtr sk = BuildDictionary({{StructType, 620, "CxHdr", sizeof(Two),
                                           {QVT_PRIM(Two, y, TypeINT), QVT_PRIM(Two, x, TypeINT)}},
                                          {StructType, 621, "CxBody", sizeof(Two),
                                           {QVT_PRIM(Two, x, TypeINT), QVT_PRIM(Two, y, TypeINT)}}});
        ASSERT_NE(sk, nullptr);
        ObjPtr hdr = SKFindObj(sk, nullptr, 620);
        ASSERT_NE(hdr, nullptr);
        const Two v{1, 2};
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(EncodeAt(sk, -620, &v, 64, 0, &r), cat({word(2), word(1)}));
            EXPECT_EQ(EncodeAt(sk, -621, &v, 64, 0, &r), cat({word(1), word(2)}));
        }
        _SKSortFieldsByOffset(hdr);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(EncodeAt(sk, -620, &v, 64, 0, &r), cat({word(1), word(2)}));
            EXPECT_EQ(EncodeAt(sk, -621, &v, 64, 0, &r), cat({word(1), word(2)}));
        }
        _SKDestroySkeleton(sk);
    }

    {  // dictionaries rebuilt with the two layouts swapped between the two TypeIDs
        const Two a{5, -6};
        const Mixed b{-7, 2.5, "ab"};
        const Bytes wantA = cat({word(5), word(static_cast<uint32_t>(-6))});
        Bytes wantB;
        {
            char buf[64];
            XDR x;
            xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
            Mixed m = b;
            xdr_short(&x, &m.s);
            xdr_double(&x, &m.d);
            char* t = m.t;
            xdr_string(&x, &t, 6);
            wantB.assign(buf, buf + xdr_getpos(&x));
        }
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(round);
            const bool swapped = round % 2 != 0;
            const ClassSpec two{StructType, swapped ? 631 : 630, swapped ? "CxSecond" : "CxFirst", sizeof(Two),
                                {QVT_PRIM(Two, x, TypeINT), QVT_PRIM(Two, y, TypeINT)}};
            const ClassSpec mixed{StructType, swapped ? 630 : 631, swapped ? "CxFirst" : "CxSecond", sizeof(Mixed),
                                  {QVT_PRIM(Mixed, s, TypeSHORT), QVT_PRIM(Mixed, d, TypeDOUBLE), QVT_STR(Mixed, t)}};
            SkeletonPtr sk = BuildDictionary({two, mixed});
            ASSERT_NE(sk, nullptr);
            for (int k = 0; k < 3; ++k) {
                for (long id : {630L, 631L}) {
                    const bool isTwo = (id == 630) != swapped;
                    const Bytes got = isTwo ? EncodeAt(sk, -id, &a, 256, 0, &r) : EncodeAt(sk, -id, &b, 256, 0, &r);
                    EXPECT_EQ(got, isTwo ? wantA : wantB) << id;
                    EXPECT_EQ(r, 0);
                    const Bytes& wire = isTwo ? wantA : wantB;
                    const size_t size = isTwo ? sizeof(Two) : sizeof(Mixed);
                    const DecodeOutcome d = DecodeAt(sk, id, wire, wire.size(), 0, size);
                    EXPECT_EQ(d.result, 0) << id;
                    EXPECT_EQ(d.used, static_cast<long>(wire.size())) << id;
                    if (isTwo) {
                        Two back;
                        std::memcpy(&back, d.entity.data(), sizeof back);
                        EXPECT_EQ(back.x, a.x);
                        EXPECT_EQ(back.y, a.y);
                    } else {
                        Mixed back;
                        std::memcpy(&back, d.entity.data(), sizeof back);
                        EXPECT_EQ(back.s, b.s);
                        EXPECT_EQ(back.d, b.d);
                        EXPECT_STREQ(back.t, b.t);
                    }
                }
            }
            _SKDestroySkeleton(sk);
        }
    }

    {  // more classes in rotation than a thread remembers; then one more joins the dictionary
        struct Six {
            int v[6];
        };
        std::vector<ClassSpec> classes;
        for (int k = 0; k < 6; ++k) {
            ClassSpec c{StructType, 640 + k, "CxRot" + std::to_string(k), sizeof(Six), {}};
            for (int f = 0; f <= k; ++f) {
                c.fields.push_back(Prim(("v" + std::to_string(f)).c_str(), TypeINT, f * sizeof(int)));
            }
            classes.push_back(c);
        }
        SkeletonPtr sk = BuildDictionary({classes.begin(), classes.end() - 1});
        ASSERT_NE(sk, nullptr);
        const Six v{{10, 11, 12, 13, 14, 15}};
        auto want = [&](int k) {
            Bytes b;
            for (int f = 0; f <= k; ++f) b = cat({b, word(static_cast<uint32_t>(v.v[f]))});
            return b;
        };
        for (int turn = 0; turn < 4; ++turn) {
            for (int k = 0; k < 5; ++k) {
                EXPECT_EQ(EncodeAt(sk, -(640 + k), &v, 64, 0, &r), want(k)) << k;
                EXPECT_EQ(SKFindObj(sk, nullptr, 650 + k), nullptr);  // a miss remembers nothing
            }
            EXPECT_EQ(SKFindObj(sk, nullptr, 645), nullptr);
        }
        SkeletonPtr more = BuildDictionary({classes.back()});
        ASSERT_NE(more, nullptr);
        ASSERT_EQ(AddObj2Skeleton(more, SKFindObj(more, nullptr, 645), &sk), 0);
        for (int turn = 0; turn < 2; ++turn) {
            for (int k = 0; k < 6; ++k) EXPECT_EQ(EncodeAt(sk, -(640 + k), &v, 64, 0, &r), want(k)) << k;
        }
        _SKDestroySkeleton(more);
        _SKDestroySkeleton(sk);
    }
}

// A class field whose type name is missing names no class: it codes nothing, even when the
// dictionary holds classes of TypeID 0 that a lookup without a name would return.
TEST(CodecPlans, ClassFieldWithoutTypeNameCodesNothing) {
    using namespace qvtest;
    struct In {
        int v;
    };
    struct Out {
        int a;
        In in;
        int b;
    };
    SkeletonPtr sk = BuildDictionary({Enum("CxAnyEnum", {"E0", "E1"}),
                                      {StructType, 604, "CxNoName", sizeof(Out),
                                       {QVT_PRIM(Out, a, TypeINT), QVT_SUB(Out, in, "CxAnyEnum", 1),
                                        QVT_PRIM(Out, b, TypeINT)}}});
    ASSERT_NE(sk, nullptr);
    ObjPtr out = SKFindObj(sk, nullptr, 604);
    ASSERT_NE(out, nullptr);
    free(out->Field[1].FieldType);
    out->Field[1].FieldType = nullptr;
    Out o{1, {1}, 3};
    int r = 1;
    EXPECT_EQ(EncodeAt(sk, -604, &o, 64, 0, &r), (Bytes{0, 0, 0, 1, 0, 0, 0, 3}));
    _SKDestroySkeleton(sk);
}

std::mutex g_lookupLock;
ObjPtr LockedFind(SkeletonPtr sk, char* name, long typeId) {
    std::lock_guard<std::mutex> hold(g_lookupLock);
    return _SKFindObj(sk, name, typeId);
}

// Threads keep their own compiled forms: concurrent encodes and decodes give the same bytes. The
// dictionary lookup itself is shared, so the threads go through a locked one, as hosts do.
TEST_F(CodecTest, ThreadsCodeTheSameBytes) {
    SKSetPersFindObj(LockedFind);
    g_.items_Len = 4;
    g_.note_Len = 6;
    const Bytes wide = Pattern(sizeof(Wide), 3);
    int r = 0;
    const Bytes wantPlain = EncodeAt(sk_, kPlainID, &g_, 8192, 0, &r);
    const Bytes wantWide = EncodeAt(sk_, kWideID, wide.data(), 8192, 0, &r);
    const DecodeOutcome back = DecodeAt(sk_, kWideID, wantWide, wantWide.size(), 0, sizeof(Wide));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 300; ++k) {
                int res = 0;
                if (EncodeAt(sk_, kPlainID, &g_, 8192, 0, &res) != wantPlain) ++mismatches;
                if (EncodeAt(sk_, kWideID, wide.data(), 8192, 0, &res) != wantWide) ++mismatches;
                if (!(DecodeAt(sk_, kWideID, wantWide, wantWide.size(), 0, sizeof(Wide)) == back)) ++mismatches;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    SKSetPersFindObj(nullptr);
    EXPECT_EQ(mismatches.load(), 0);
}

// ---- classes that do not fit --------------------------------------------------------------------

// A bag class holds key identifiers in place of offsets: at the top of a message it is refused by
// every coder, and nothing is written into the entity.
TEST(CodecClassChecks, BagClassAtTheTopIsRefused) {
    SkeletonPtr sk = qvtest::BuildDictionary({{BagType, 77, "B", 1, {qvtest::Prim("x", TypeINT, 20000)}}});
    struct Guarded {
        unsigned char entity[1];
        unsigned char after[64];
    };
    Guarded g{};
    std::memset(&g, 0x3C, sizeof g);
    unsigned char wire[256];
    for (size_t k = 0; k < sizeof wire; ++k) wire[k] = static_cast<unsigned char>(k);
    long len = sizeof wire;
    EXPECT_EQ(SKMsg2NetBuff(sk, nullptr, 77, &g, wire, &len), -1);
    long tid = 77;
    len = sizeof g.entity;
    EXPECT_EQ(SKNetBuff2Msg(sk, nullptr, &tid, wire, sizeof wire, &g, &len), -1);
    tid = 77;
    len = 20000 + 64;  // even a buffer large enough for the offsets is not written
    EXPECT_EQ(SKNetBuff2Msg(sk, nullptr, &tid, wire, sizeof wire, &g, &len), -1);
    KeepOnWalk(sk, 77, true);
    len = sizeof g.entity;
    tid = 77;
    EXPECT_EQ(SKNetBuff2Msg(sk, nullptr, &tid, wire, sizeof wire, &g, &len), -1);
    using StreamFn = int (*)(SkeletonPtr, char*, long, void*, void*, long*);
    const StreamFn streams[] = {SKMsg2Stream, SKStream2Msg, BTMsg2Stream, BTStream2Msg};
    for (StreamFn fn : streams) {
        len = 0;
        EXPECT_EQ(fn(sk, nullptr, 77, &g, wire, &len), -1);
    }
    for (unsigned char b : g.entity) EXPECT_EQ(b, 0x3C);
    for (unsigned char b : g.after) EXPECT_EQ(b, 0x3C);
    _SKDestroySkeleton(sk);
}

// The join keeps the first dictionary's "Nested" of 64 bytes, so the second one's holders of two
// 8-byte elements (and its bag's field of 8) now name a class of 64. Every coder refuses the
// field rather than code 64 bytes into its 8. The wires are the second dictionary's own.
SkeletonPtr ClashingJoin(Bytes* wire, Bytes* bagWire) {
    SkeletonPtr second = ClashHolders();
    ClashHolder h{1, {{2, 3}, {4, 5}}, 6};
    int r = 0;
    *wire = EncodeAt(second, -kClashHolderID, &h, 256, 0, &r);
    EXPECT_EQ(r, 0);
    ClashBagHolder b{};
    b.a = 9;
    ObjPtr bagClass = SKFindObj(second, const_cast<char*>("NBag"), 0);
    EXPECT_NE(SKInsBagField(b.bag, kClashBagField, bagClass, sizeof b.bag, second), nullptr);
    *bagWire = EncodeAt(second, -kClashBagHolderID, &b, 256, 0, &r);
    EXPECT_EQ(r, 0);
    return SKJoinSkeleton(ClashBigNested(), second);
}

TEST(CodecClassChecks, NestedClassLargerThanItsFieldIsRefused) {
    Bytes wire, bagWire;
    SkeletonPtr sk = ClashingJoin(&wire, &bagWire);
    ASSERT_NE(sk, nullptr);
    ASSERT_EQ(SKFindObj(sk, const_cast<char*>("Nested"), 0)->ObjSize, 64UL);
    for (bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "walk" : "plan");
        KeepOnWalk(sk, kClashHolderID, walk);
        KeepOnWalk(sk, kClashBagHolderID, walk);
        ClashHolder h{1, {{2, 3}, {4, 5}}, 6};
        int r = 0;
        EncodeAt(sk, kClashHolderID, &h, 256, 0, &r);
        EXPECT_EQ(r, -1);
        DecodeOutcome d = DecodeAt(sk, kClashHolderID, wire, wire.size(), 0, sizeof(ClashHolder));
        EXPECT_EQ(d.result, -1);
        // Bag values: the bag's field of the clashing class.
        ClashBagHolder b{};
        ObjPtr bagClass = SKFindObj(sk, const_cast<char*>("NBag"), 0);
        ASSERT_NE(SKInsBagField(b.bag, kClashBagField, bagClass, sizeof b.bag, sk), nullptr);
        EncodeAt(sk, kClashBagHolderID, &b, 256, 0, &r);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(DecodeAt(sk, kClashBagHolderID, bagWire, bagWire.size(), 0, sizeof(ClashBagHolder)).result, -1);
    }
    // The byte-order streams.
    ClashHolder h{1, {{2, 3}, {4, 5}}, 6};
    unsigned char stream[256];
    long len = 0;
    EXPECT_EQ(SKMsg2Stream(sk, nullptr, kClashHolderID, &h, stream, &len), -1);
    EXPECT_EQ(SKStream2Msg(sk, nullptr, kClashHolderID, stream, &h, &len), -1);
    EXPECT_EQ(BTMsg2Stream(sk, nullptr, kClashHolderID, &h, stream, &len), -1);
    _SKDestroySkeleton(sk);
}

// Decoding in place (the wire inside the entity's buffer) reads every wire byte before the entity
// overwrites it.
TEST_F(CodecTest, DecodingOverItsOwnWire) {
    Leg leg{7, 99.25, 123456, "MTA", {3, -4}};
    for (size_t wireAt : {size_t{0}, size_t{4}, size_t{8}}) {
        SCOPED_TRACE(wireAt);
        alignas(8) unsigned char buf[sizeof(Leg) + 64] = {};
        long len = sizeof buf - static_cast<long>(wireAt);
        ASSERT_EQ(SKMsg2NetBuff(sk_, nullptr, -kLegID, &leg, buf + wireAt, &len), 0);
        long tid = kLegID, size = sizeof(Leg);
        ASSERT_EQ(SKNetBuff2Msg(sk_, nullptr, &tid, buf + wireAt, len, buf, &size), 0);
        Leg got;
        std::memcpy(&got, buf, sizeof got);
        EXPECT_EQ(got.id, leg.id);
        EXPECT_EQ(got.px, leg.px);
        EXPECT_EQ(got.qty, leg.qty);
        EXPECT_STREQ(got.venue, leg.venue);
        EXPECT_EQ(got.flags[0], leg.flags[0]);
        EXPECT_EQ(got.flags[1], leg.flags[1]);
    }
}

}  // namespace
