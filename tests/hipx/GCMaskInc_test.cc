// The incremental form: which values an update carries (changed ones and the key), the change
// mask and count its decoder reports, and round trips of every form over random objects.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "GCInternal.h"
#include "GCMask.h"
#include "GCMaskFixture.h"

using namespace maskfx;

namespace {

class GCMaskIncTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sk_ = Build(); }
    static SkeletonPtr sk_;
};

SkeletonPtr GCMaskIncTest::sk_ = nullptr;

const Bytes kDouble2_5{0x40, 0x04, 0, 0, 0, 0, 0, 0};

// id 3, sym "ABC", px 1.0, f 1.0, raw "wxyz", qty 9, tag zero.
Keyed Base() {
    Keyed k{};
    k.id = 3;
    std::strcpy(k.sym, "ABC");
    k.px = 1.0;
    k.f = 1.0f;
    std::memcpy(k.raw, "wxyz", 4);
    k.qty = 9;
    return k;
}

// The incremental encoding of now against before, or {} with the result in *r.
Bytes EncodeInc(SkeletonPtr sk, const Keyed& now, const Keyed& before, SendType send, EntityAction ea,
                const unsigned char* mask = nullptr, unsigned long key = kKeyedKey, long* r = nullptr) {
    Keyed pair[2] = {now, before};
    std::vector<unsigned char> out(2048);
    long len = static_cast<long>(out.size());
    long res = SKMaskMsg2NetBuff(sk, nullptr, kKeyedID, pair, out.data(), &len, 0, const_cast<unsigned char*>(mask),
                                 MASKEDINC, key, send, ea);
    if (r != nullptr) *r = res;
    if (res != 0) return {};
    out.resize(static_cast<size_t>(len));
    return out;
}

const Bytes kId3 = Word(3);
const Bytes kSymABC = Cat({Word(3), {'A', 'B', 'C', 0}});

TEST_F(GCMaskIncTest, UpdatesCarryTheKeyAndWhatChanged) {
    const Keyed before = Base();
    Keyed pxChanged = before;
    pxChanged.px = 2.5;
    Keyed rawChanged = before;
    rawChanged.px = 9.0;
    std::memcpy(rawChanged.raw, "wxyQ", 4);
    Keyed download = Base();
    download.px = 2.5;
    download.f = 0.0f;
    std::memset(download.raw, 0, 4);
    download.qty = 0;
    std::memcpy(download.tag, "t", 1);
    Keyed nanNow = before, nanBefore = before;
    nanNow.f = nanBefore.f = std::numeric_limits<float>::quiet_NaN();
    Keyed posZero = before, negZero = before;
    posZero.f = 0.0f;
    negZero.f = -0.0f;
    auto firstOut = MaskOf({0});
    struct Case {
        const char* name;
        Keyed now, before;
        SendType send;
        EntityAction ea;
        const unsigned char* mask;
        Bytes want;
    } cases[] = {
        {"a rewrite changing one DOUBLE", pxChanged, before, SENDING, EntityRWT, nullptr,
         Cat({Word(1), {0x07, 0, 0, 0}, kId3, kSymABC, kDouble2_5})},
        {"an initial image: every value but the all-zero byte field", download, Keyed{}, DOWNLOADING, EntityADD,
         nullptr, Cat({Word(1), {0x6F, 0, 0, 0}, kId3, kSymABC, kDouble2_5, Word(0), Word(0), {'t', 0, 0, 0}})},
        {"a delete: the key and the byte field that differs", rawChanged, before, SENDING, EntityDEL, nullptr,
         Cat({Word(1), {0x13, 0, 0, 0}, kId3, kSymABC, {'w', 'x', 'y', 'Q'}})},
        {"a kill: the same", rawChanged, before, SENDING, EntityKIL, nullptr,
         Cat({Word(1), {0x13, 0, 0, 0}, kId3, kSymABC, {'w', 'x', 'y', 'Q'}})},
        {"a delete with nothing else changed: the key only", pxChanged, before, SENDING, EntityDEL, nullptr,
         Cat({Word(1), {0x03, 0, 0, 0}, kId3, kSymABC})},
        {"NaN in both images travels", nanNow, nanBefore, SENDING, EntityRWT, nullptr,
         Cat({Word(1), {0x0B, 0, 0, 0}, kId3, kSymABC, Word(0x7FC00000)})},
        {"0.0 against -0.0 does not", posZero, negZero, SENDING, EntityRWT, nullptr,
         Cat({Word(1), {0x03, 0, 0, 0}, kId3, kSymABC})},
        {"an excluded key field does not travel", pxChanged, before, SENDING, EntityRWT, firstOut.data(),
         Cat({Word(1), {0x03, 0, 0, 0}, kSymABC, kDouble2_5})},
    };
    for (const Case& c : cases) EXPECT_EQ(EncodeInc(sk_, c.now, c.before, c.send, c.ea, c.mask), c.want) << c.name;
}

TEST_F(GCMaskIncTest, KeyThatIsNoKeyOfTheClassFails) {
    long r = 0;
    EXPECT_TRUE(EncodeInc(sk_, Base(), Base(), SENDING, EntityRWT, nullptr, 2, &r).empty());
    EXPECT_EQ(r, -1);
    // The class has no key at all.
    Simple s[2] = {};
    std::vector<unsigned char> out(2048);
    long len = 2048;
    EXPECT_EQ(SKMaskMsg2NetBuff(sk_, nullptr, kSimpleID, s, out.data(), &len, 0, nullptr, MASKEDINC, 1, SENDING,
                                EntityRWT),
              -1);
    EXPECT_EQ(FindKeyIndex(nullptr, 1), -1);
}

TEST_F(GCMaskIncTest, KeyHelpers) {
    SegmentDesc segs[2] = {{TypeINT << 16, 0, 4}, {TypeSTRING << 16, 4, 8}};
    KeyDesc key{1, nullptr, 12, 1, 2, segs, 0};
    struct Case {
        long offset;
        int index;
        int want;
    } cases[] = {{0, 0, 1}, {4, 0, 1}, {4, 1, 1}, {8, 0, 0}, {0, 2, 0}, {4, 2, 0}};
    for (const Case& c : cases) {
        int idx = c.index;
        EXPECT_EQ(IsPartOfKey(c.offset, &idx, &key), c.want) << c.offset << " " << c.index;
    }
    KeyDesc none{1, nullptr, 0, 1, 0, nullptr, 0};
    int idx = 0;
    EXPECT_EQ(IsPartOfKey(0, &idx, &none), 0);
}

struct IncDecoded {
    long result;
    long consumed;
    long maskLen;
    std::vector<unsigned char> out;
    std::vector<unsigned char> fullMask;
};

IncDecoded DecodeInc(SkeletonPtr sk, long id, const Bytes& wire, const unsigned char* mask, size_t room) {
    IncDecoded d{0, static_cast<long>(room), 0, std::vector<unsigned char>(room, 0), std::vector<unsigned char>(64, 0)};
    long typeId = id;
    d.result = SKMaskIncNetBuff2Msg(sk, nullptr, &typeId, const_cast<unsigned char*>(wire.data()),
                                    static_cast<long>(wire.size()), d.out.data(), &d.consumed,
                                    const_cast<unsigned char*>(mask), 1, kKeyedKey, EntityRWT, d.fullMask.data(),
                                    &d.maskLen);
    return d;
}

TEST_F(GCMaskIncTest, DecoderReportsWhatArrivedByMaskPosition) {
    // Position 0 excluded: sym and px arrive as zero-mask bits 0 and 1, positions 1 and 2.
    auto firstOut = MaskOf({0});
    Keyed pxChanged = Base();
    pxChanged.px = 2.5;
    const Bytes wire = EncodeInc(sk_, pxChanged, Base(), SENDING, EntityRWT, firstOut.data());
    IncDecoded d = DecodeInc(sk_, kKeyedID, wire, firstOut.data(), sizeof(Keyed));
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.consumed, static_cast<long>(wire.size()));
    EXPECT_EQ(d.fullMask[0], 0x06);
    EXPECT_EQ(d.maskLen, 7);  // every position, the excluded one too
    Keyed back;
    std::memcpy(&back, d.out.data(), sizeof back);
    EXPECT_EQ(back.id, 0);
    EXPECT_STREQ(back.sym, "ABC");
    EXPECT_EQ(back.px, 2.5);
    EXPECT_EQ(back.qty, 0);
}

TEST_F(GCMaskIncTest, BodyWithOnlyTheKeyStopsWhereTheBitsRunOut) {
    // MkAll's first two positions (i, ui) arrive; 8 bits were sent, so the walk stops at the start
    // of the first field past position 7.
    const Bytes wire = Cat({Word(1), {0x03, 0, 0, 0}, Word(5), Word(6)});
    IncDecoded d = DecodeInc(sk_, kAllID, wire, nullptr, sizeof(All));
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.fullMask[0], 0x03);
    for (size_t j = 1; j < d.fullMask.size(); ++j) EXPECT_EQ(d.fullMask[j], 0);
    EXPECT_EQ(d.maskLen, 8);
    All back;
    std::memcpy(&back, d.out.data(), sizeof back);
    EXPECT_EQ(back.i, 5);
    EXPECT_EQ(back.ui, 6u);
    EXPECT_EQ(back.d, 0.0);
}

TEST_F(GCMaskIncTest, ChangeCountsPast512AreCountedNeverWritten) {
    // 8192 values arrive of MkHuge's 9000 positions.
    Bytes wire = Cat({Word(1024), Bytes(1024, 0xFF)});
    for (int j = 0; j < 8192; ++j) wire.insert(wire.end(), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
    std::vector<Huge> out(1);
    std::vector<unsigned char> fullMask(64, 0);  // exactly the 512 bits: ASan sees any write past them
    long typeId = kHugeID, len = sizeof(Huge), maskLen = 0;
    ASSERT_EQ(SKMaskIncNetBuff2Msg(sk_, nullptr, &typeId, wire.data(), static_cast<long>(wire.size()), out.data(),
                                   &len, nullptr, 1, 0, EntityRWT, fullMask.data(), &maskLen),
              0);
    EXPECT_EQ(maskLen, 9000);
    EXPECT_EQ(fullMask, std::vector<unsigned char>(64, 0xFF));
    EXPECT_EQ(out[0].v[8191], 1.0);
    EXPECT_EQ(out[0].v[8192], 0.0);
}

TEST_F(GCMaskIncTest, DecoderRefusesWhatTheMaskedDecoderRefuses) {
    std::vector<unsigned char> out(sizeof(Keyed), 0xAB);
    long typeId = kKeyedID, len = sizeof(Keyed), maskLen = 0;
    Bytes bad = Cat({Word(2000), Bytes(16, 0)});
    EXPECT_EQ(SKMaskIncNetBuff2Msg(sk_, nullptr, &typeId, bad.data(), static_cast<long>(bad.size()), out.data(), &len,
                                   nullptr, 1, kKeyedKey, EntityRWT, nullptr, &maskLen),
              -1);
    EXPECT_EQ(SKMaskIncNetBuff2Msg(sk_, nullptr, &typeId, bad.data(), 0, out.data(), &len, nullptr, 1, kKeyedKey,
                                   EntityRWT, nullptr, &maskLen),
              -1);
    EXPECT_EQ(out, std::vector<unsigned char>(sizeof(Keyed), 0xAB));
    EXPECT_EQ(maskLen, 0);
}

// ---- Round trips of random objects in every form ----

template <class T>
void Fill(std::mt19937& rng, T* v, int zeroPercent) {
    std::uniform_int_distribution<int> pct(0, 99);
    auto pick = [&](auto value) { return pct(rng) < zeroPercent ? decltype(value){} : value; };
    std::uniform_int_distribution<int> i32(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    std::uniform_int_distribution<unsigned> u32;
    std::uniform_int_distribution<int> text('a', 'z');
    if constexpr (std::is_same_v<T, All>) {
        All& a = *v;
        a = All{};
        a.i = pick(i32(rng));
        a.ui = pick(u32(rng));
        a.s = pick(static_cast<short>(i32(rng)));
        a.us = pick(static_cast<unsigned short>(u32(rng)));
        a.l = pick(static_cast<long>(i32(rng)));
        a.ul = pick(static_cast<unsigned long>(u32(rng)));
        a.f = pick(static_cast<float>(i32(rng)) / 7.0f);
        a.d = pick(static_cast<double>(i32(rng)) / 3.0);
        for (auto& b : a.by) b = pick(static_cast<unsigned char>(u32(rng)));
        for (auto& c : a.c) c = pick(static_cast<char>(u32(rng)));
        for (auto& c : a.uc) c = pick(static_cast<unsigned char>(u32(rng)));
        a.b = pick(static_cast<unsigned char>(u32(rng) & 1));
        const int len = pick(static_cast<int>(u32(rng) % 10));
        for (int j = 0; j < len; ++j) a.str[j] = static_cast<char>(text(rng));
        for (unsigned long* t : {&a.date, &a.time, &a.tdate, &a.ltime, &a.ldate, &a.mtime, &a.dtime}) {
            *t = pick(static_cast<unsigned long>(u32(rng)));
        }
        for (int j = 0; j < 4; ++j) a.dec[j * 4] = pick(static_cast<unsigned char>(u32(rng)));
        a.color = pick(static_cast<int>(u32(rng) % 3));
        for (int& c : a.colors) c = pick(static_cast<int>(u32(rng) % 3));
        for (Point& p : a.pts) p = {pick(static_cast<short>(i32(rng))), pick(static_cast<short>(i32(rng)))};
        for (double& d : a.arr) d = pick(static_cast<double>(i32(rng)) * 0.25);
    }
}

TEST_F(GCMaskIncTest, RandomObjectsSurviveEveryFormWithRandomMasks) {
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<unsigned> bit(0, 60);
    for (int round = 0; round < 400; ++round) {
        All src[2];
        Fill(rng, &src[0], round % 3 == 0 ? 70 : 20);
        Fill(rng, &src[1], 50);
        std::vector<unsigned char> mask(32, 0);
        const unsigned excluded = round % 4 == 0 ? 0 : bit(rng) % 8;
        for (unsigned j = 0; j < excluded; ++j) {
            const unsigned p = bit(rng);
            mask[p / 8] = static_cast<unsigned char>(mask[p / 8] | (1u << (p % 8)));
        }
        for (MaskType form : {NONMASKED, MASKED, MASKEDINC}) {
            std::vector<unsigned char> wire(1028 + 4096);
            long len = static_cast<long>(wire.size());
            ASSERT_EQ(SKMaskMsg2NetBuff(sk_, nullptr, kAllID, src, wire.data(), &len, round & 1, mask.data(), form, 0,
                                        round % 5 == 0 ? DOWNLOADING : SENDING, EntityRWT),
                      form == MASKEDINC ? -1 : 0);  // MkAll has no key: the incremental form refuses it
            if (form == MASKEDINC) continue;
            // Decoded into a cleared object and encoded again: the same bytes, so every included
            // position holds the source's value.
            All back{};
            long typeId = (round & 1) != 0 ? 0 : kAllID, room = sizeof(All);
            ASSERT_EQ(SKMaskNetBuff2Msg(sk_, nullptr, &typeId, wire.data(), len, &back, &room, mask.data(),
                                        form != NONMASKED),
                      0);
            EXPECT_EQ(typeId, kAllID);
            EXPECT_EQ(room, len);
            std::vector<unsigned char> again(1028 + 4096);
            long againLen = static_cast<long>(again.size());
            ASSERT_EQ(SKMaskMsg2NetBuff(sk_, nullptr, kAllID, &back, again.data(), &againLen, round & 1, mask.data(),
                                        form, 0, SENDING, EntityRWT),
                      0);
            ASSERT_EQ(againLen, len) << "round " << round << " form " << form;
            EXPECT_EQ(std::memcmp(again.data(), wire.data(), static_cast<size_t>(len)), 0)
                << "round " << round << " form " << form;
        }
    }
}

// What the incremental decoder reports of a masked wire: the values, the change mask and count,
// and the bytes read. The reference is the field walk itself, run on the body after the header.
struct Reported {
    long result = 0;
    All out{};
    std::vector<unsigned char> changes = std::vector<unsigned char>(GC_CHANGE_MASK_BITS / 8, 0);
    long count = 0;
    long consumed = 0;
};

Reported ByTheWalk(SkeletonPtr sk, const Bytes& wire, const unsigned char* mask) {
    Reported r;
    uint32_t n = 0;
    std::memcpy(&n, wire.data(), 4);
    n = ntohl(n);
    std::vector<unsigned char> zm(1028, 0);
    std::memcpy(zm.data(), wire.data() + 4, n);
    const size_t head = 4 + (n + 3) / 4 * 4;
    Bytes body(wire.begin() + static_cast<long>(head), wire.end());
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(body.data()), static_cast<u_int>(body.size()), XDR_DECODE);
    unsigned long pos = 0, zpos = 0;
    long zbits = 8 * static_cast<long>(n);
    r.result = _MaskIncMsg2NetBuff(&x, sk, nullptr, 0, nullptr, kAllID, &r.out, nullptr, 1, 0, nullptr,
                                   const_cast<unsigned char*>(mask), &pos, zm.data(), &zpos, &zbits, nullptr, SENDING,
                                   EntityRWT, r.changes.data(), &r.count);
    r.consumed = static_cast<long>(head + xdr_getpos(&x));
    return r;
}

// The entry's report; engine: the engine's own entry, whose change mask and count are written, not
// added to (what they held before is 0xAB and 777 here), the mask as far as its count reaches.
Reported ByTheEntry(SkeletonPtr sk, const Bytes& wire, const unsigned char* mask, bool engine) {
    Reported r;
    std::fill(r.changes.begin(), r.changes.end(), engine ? 0xAB : 0);
    if (engine) r.count = 777;
    long typeId = kAllID;
    r.consumed = sizeof(All);
    auto* const w = const_cast<unsigned char*>(wire.data());
    const long len = static_cast<long>(wire.size());
    r.result = engine ? hipx::DecodeWithChanges(sk, &typeId, w, len, &r.out, &r.consumed,
                                                const_cast<unsigned char*>(mask), r.changes.data(), &r.count)
                      : SKMaskIncNetBuff2Msg(sk, nullptr, &typeId, w, len, &r.out, &r.consumed,
                                             const_cast<unsigned char*>(mask), 1, 0, EntityRWT, r.changes.data(),
                                             &r.count);
    return r;
}

// A masked wire under a field mask, decoded by the incremental decoder (first through the full
// decoding, then, the mask's class kept, by the masked decoder's lean path) and by the engine's
// entry: each reports what the walk reports: values, change mask, count (which stops at the first
// field start once every zero-mask bit received is walked, before excluded fields after the last
// value), bytes read. Objects with every value set, many zero, and masks with none, some and
// trailing positions excluded (MkAll: pointers and 64-bit fields without positions, nested
// points, arrays, texts, bytes, enumerations).
TEST_F(GCMaskIncTest, MaskedWireUnderAFieldMaskReportsWhatTheWalkReports) {
    std::mt19937 rng(87);
    std::uniform_int_distribution<unsigned> bit(0, 45);
    for (int round = 0; round < 300; ++round) {
        All src{};
        Fill(rng, &src, round % 3 == 0 ? 0 : (round % 3 == 1 ? 30 : 80));
        std::vector<unsigned char> mask(32, 0);
        const unsigned excluded = round % 5 == 0 ? 0 : 1 + bit(rng) % 10;
        for (unsigned j = 0; j < excluded; ++j) {
            const unsigned p = round % 7 == 0 ? 45 - j : bit(rng);  // some rounds: the last positions
            mask[p / 8] = static_cast<unsigned char>(mask[p / 8] | (1u << (p % 8)));
        }
        std::vector<unsigned char> wire(1028 + 4096);
        long len = static_cast<long>(wire.size());
        ASSERT_EQ(SKMaskMsg2NetBuff(sk_, nullptr, kAllID, &src, wire.data(), &len, 0, mask.data(), MASKED, 0, SENDING,
                                    EntityRWT),
                  0);
        wire.resize(static_cast<size_t>(len));
        const Reported want = ByTheWalk(sk_, wire, mask.data());
        ASSERT_EQ(want.result, 0);
        const bool excludes = excluded != 0;
        for (int call = 0; call < (excludes ? 4 : 2); ++call) {
            const bool engine = call >= 2;
            SCOPED_TRACE(testing::Message() << "round " << round << " call " << call);
            const Reported got = ByTheEntry(sk_, wire, mask.data(), engine);
            ASSERT_EQ(got.result, 0);
            EXPECT_EQ(std::memcmp(&got.out, &want.out, sizeof(All)), 0);
            EXPECT_EQ(got.count, want.count);
            EXPECT_EQ(got.consumed, want.consumed);
            const long bits = std::min<long>(want.count, GC_CHANGE_MASK_BITS);
            if (!engine) {
                EXPECT_EQ(got.changes, want.changes);
                continue;
            }
            for (long p = 0; p < bits; ++p) {
                ASSERT_EQ((got.changes[p / 8] >> (p % 8)) & 1, (want.changes[p / 8] >> (p % 8)) & 1) << "position " << p;
            }
        }
    }
}

TEST_F(GCMaskIncTest, RandomUpdatesRebuildTheObject) {
    // The earlier image plus the update gives the new object on every position.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coin(0, 1);
    for (int round = 0; round < 300; ++round) {
        Keyed before = Base(), now = Base();
        before.px = coin(rng) ? 1.5 : 0.0;
        now.px = coin(rng) ? 1.5 : -2.0;
        now.f = coin(rng) ? 1.0f : 3.0f;
        now.qty = coin(rng) ? 9 : -7;
        if (coin(rng)) std::memcpy(now.raw, "abcd", 4);
        if (coin(rng)) std::memcpy(now.tag, "TAG", 3);
        const Bytes wire = EncodeInc(sk_, now, before, SENDING, EntityRWT);
        ASSERT_FALSE(wire.empty());
        Keyed back = before;
        long typeId = kKeyedID, room = sizeof(Keyed), maskLen = 0;
        std::vector<unsigned char> full(64, 0);
        ASSERT_EQ(SKMaskIncNetBuff2Msg(sk_, nullptr, &typeId, const_cast<unsigned char*>(wire.data()),
                                       static_cast<long>(wire.size()), &back, &room, nullptr, 1, kKeyedKey, EntityRWT,
                                       full.data(), &maskLen),
                  0);
        EXPECT_EQ(std::memcmp(&back, &now, sizeof(Keyed)), 0) << "round " << round;
        EXPECT_EQ(full[0] & 0x03, 0x03);  // the key always arrives
    }
}

}  // namespace

// A long run of like values is coded a chunk of positions at a time: values on both sides of
// every chunk's edge, and runs of absent ones across edges, arrive where they were and are the
// only ones reported changed, whether the run starts on a byte of the zero mask or inside one.
struct Offset {
    short lead[3];
    double v[600];
};
constexpr long kOffsetID = 4712;

TEST(GCMaskChunks, SparseValuesAcrossChunkEdgesArriveInPlace) {
    SkeletonPtr sk = qvtest::BuildDictionary({{StructType, kOffsetID, "MkOffset", sizeof(Offset),
                                               {qvtest::Prim("lead", TypeSHORT, offsetof(Offset, lead), 3),
                                                qvtest::Prim("v", TypeDOUBLE, offsetof(Offset, v), 600)}}});
    // Positions: lead 0..2, v[i] at 3 + i.
    const std::vector<int> present = {1, 3, 4, 57, 58, 59, 60, 114, 115, 116, 170, 171, 300, 511, 512, 514, 602};
    std::vector<Offset> src(1);
    for (int p : present) {
        if (p < 3) src[0].lead[p] = static_cast<short>(p + 1);
        else src[0].v[p - 3] = 1.5 + p;
    }
    std::vector<unsigned char> wire(1028 + 8 * present.size() + 64);
    long wlen = static_cast<long>(wire.size());
    ASSERT_EQ(SKMaskMsg2NetBuff(sk, nullptr, kOffsetID, src.data(), wire.data(), &wlen, 0, nullptr, MASKED, 0, SENDING,
                                EntityADD),
              0);
    for (int inc = 0; inc < 2; ++inc) {
        SCOPED_TRACE(inc != 0 ? "incremental decoder" : "masked decoder");
        std::vector<Offset> out(1);
        for (short& l : out[0].lead) l = -2;
        for (double& d : out[0].v) d = -2.0;  // what did not arrive stays as it was
        std::vector<unsigned char> fullMask(64, 0);
        long typeId = kOffsetID, len = sizeof(Offset), maskLen = 0;
        const long r = inc != 0 ? SKMaskIncNetBuff2Msg(sk, nullptr, &typeId, wire.data(), wlen, out.data(), &len,
                                                       nullptr, 1, 0, EntityRWT, fullMask.data(), &maskLen)
                                : SKMaskNetBuff2Msg(sk, nullptr, &typeId, wire.data(), wlen, out.data(), &len, nullptr, 1);
        ASSERT_EQ(r, 0);
        EXPECT_EQ(len, wlen);
        for (int p = 0; p < 603; ++p) {
            const bool sent = std::find(present.begin(), present.end(), p) != present.end();
            if (p < 3) {
                ASSERT_EQ(out[0].lead[p], sent ? p + 1 : -2) << "position " << p;
            } else {
                ASSERT_EQ(out[0].v[p - 3], sent ? 1.5 + p : -2.0) << "position " << p;
            }
            if (inc != 0 && p < 512) {
                ASSERT_EQ(((fullMask[p / 8] >> (p % 8)) & 1) != 0, sent) << "change bit " << p;
            }
        }
    }
    _SKDestroySkeleton(sk);
}
