// Decoding into a buffer the caller did not clear: every byte of the room ends as SKNetBuff2Msg
// leaves a cleared one, whether the class's plan writes every byte (nothing cleared) or not
// (padding, a room larger than the class, a last-true limit, a wire read through a copy).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "SKCodec.h"
#include "SKCodecInternal.h"
#include "SKFixture.h"
#include "SKInternal.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Every byte written by the plan: no padding, a text moved as its whole field.
struct Whole {
    int a;
    int b;
    char code[16];
    long c;
    unsigned long d[9];
};
// A gap after `a` that no value covers.
struct Gapped {
    int a;
    double d;
};

constexpr long kWhole = 8101, kGapped = 8102;

SkeletonPtr Dictionary() {
    return qvtest::BuildDictionary({
        {StructType, kWhole, "Whole", sizeof(Whole),
         {QVT_PRIM(Whole, a, TypeINT), QVT_PRIM(Whole, b, TypeINT), QVT_STR(Whole, code), QVT_PRIM(Whole, c, TypeLONG),
          QVT_PRIM(Whole, d, TypeULONG)}},
        {StructType, kGapped, "Gapped", sizeof(Gapped), {QVT_PRIM(Gapped, a, TypeINT), QVT_PRIM(Gapped, d, TypeDOUBLE)}},
    });
}

Bytes Wire(SkeletonPtr sk, long typeId, const void* entity) {
    Bytes wire(512);
    long len = static_cast<long>(wire.size());
    EXPECT_EQ(SKMsg2NetBuff(sk, nullptr, -typeId, const_cast<void*>(entity), wire.data(), &len), 0);
    wire.resize(static_cast<size_t>(len));
    return wire;
}

// The room as SKNetBuff2Msg leaves a cleared one, against the uncleared decoding into a room full
// of 0xEE; the wire at `offset` bytes into its buffer (4: aligned, 1: read through a copy).
void Compare(SkeletonPtr sk, long typeId, const Bytes& wire, size_t room, size_t offset, const char* what) {
    std::vector<long> store(wire.size() / sizeof(long) + 4);
    auto* src = reinterpret_cast<unsigned char*>(store.data()) + offset;
    std::memcpy(src, wire.data(), wire.size());
    Bytes want(room, 0), got(room, 0xEE);
    long type = typeId, len = static_cast<long>(room);
    ASSERT_EQ(SKNetBuff2Msg(sk, nullptr, &type, src, static_cast<long>(wire.size()), want.data(), &len), 0) << what;
    const long wantLen = len;
    type = typeId;
    len = static_cast<long>(room);
    ASSERT_EQ(qvsk::DecodeUncleared(sk, nullptr, &type, src, static_cast<long>(wire.size()), got.data(), &len), 0)
        << what;
    EXPECT_EQ(len, wantLen) << what;
    EXPECT_EQ(got, want) << what;
}

TEST(SKCodecUncleared, EveryByteOfTheRoomEndsAsAfterClearing) {
    SkeletonPtr sk = Dictionary();
    ASSERT_NE(sk, nullptr);
    Whole whole{};
    whole.a = -7;
    whole.b = 8;
    std::strcpy(whole.code, "ABC");
    whole.c = -123456;
    for (int i = 0; i < 9; ++i) whole.d[i] = 0xF0000000UL + static_cast<unsigned long>(i);
    Gapped gapped{};
    gapped.a = 5;
    gapped.d = 2.5;
    const Bytes wholeWire = Wire(sk, kWhole, &whole), gappedWire = Wire(sk, kGapped, &gapped);
    struct Case {
        const char* what;
        long typeId;
        const Bytes* wire;
        size_t room;
        size_t offset;
    };
    const Case cases[] = {
        {"every byte by the plan", kWhole, &wholeWire, sizeof(Whole), 0},
        {"a room larger than the class", kWhole, &wholeWire, sizeof(Whole) + 24, 0},
        {"a wire read through a copy", kWhole, &wholeWire, sizeof(Whole), 1},
        {"padding no value covers", kGapped, &gappedWire, sizeof(Gapped), 0},
        {"padding, through a copy", kGapped, &gappedWire, sizeof(Gapped), 3},
    };
    for (const Case& c : cases) Compare(sk, c.typeId, *c.wire, c.room, c.offset, c.what);
    // A last-true limit stops the decoding early: what follows it reads as cleared.
    SKSetLastTrueField(sk, nullptr, kWhole, offsetof(Whole, code));
    Compare(sk, kWhole, wholeWire, sizeof(Whole), 0, "a last-true limit");
    _SKDestroySkeleton(sk);
}

// The plans tell which class's objects they write whole.
TEST(SKCodecUncleared, APlanFillsAnObjectWithoutPadding) {
    SkeletonPtr sk = Dictionary();
    ASSERT_NE(sk, nullptr);
    const qvsk::codec::Plan* whole = qvsk::codec::PlanFor(sk, SKFindObj(sk, nullptr, kWhole));
    const qvsk::codec::Plan* gapped = qvsk::codec::PlanFor(sk, SKFindObj(sk, nullptr, kGapped));
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(gapped, nullptr);
    EXPECT_TRUE(whole->fills);
    EXPECT_FALSE(gapped->fills);
    _SKDestroySkeleton(sk);
}

// A class the dictionary does not hold decodes to nothing, successfully: the room reads cleared.
TEST(SKCodecUncleared, AnUnknownClassLeavesTheRoomCleared) {
    SkeletonPtr sk = Dictionary();
    ASSERT_NE(sk, nullptr);
    Whole whole{};
    whole.a = 1;
    const Bytes wire = Wire(sk, kWhole, &whole);
    Compare(sk, 9999, wire, 64, 0, "an unknown class");
    _SKDestroySkeleton(sk);
}

}  // namespace
