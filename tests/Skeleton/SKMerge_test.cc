// Change-mask numbering, the merge of changed fields, the changed-field query and the invocation
// text.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "SKCodec.h"
#include "SKField.h"
#include "SKCodecFixture.h"
#include "SKFixture.h"

using namespace qvtest;

namespace {

// With the usual alignment a is at 0, b at 4 and c at 16. The CHAR array takes a single bit as a
// whole, so three fields give bits 0, 1 and 2.
struct Flat {  // INT a, CHAR b[8], DOUBLE c
    int a;
    char b[8];
    double c;
};

// A SHORT array takes one bit per element, while a text takes one bit in all: s has bits 0 to 2
// and t has bit 3.
struct Arr {  // SHORT s[3], STRING t[16]
    short s[3];
    char t[16];
};

struct Leg {
    int id;
    int qty;
};

// Covers the numbering rules in one class: the two legs give two bits apiece (1 to 4), side gives
// one per element (5 to 7), raw one for its six bytes (8). ll and ptr take none, so tail follows
// directly with bit 9.
struct Deep {
    short hdr;
    Leg legs[2];
    int side[3];  // enumeration-typed array
    unsigned char raw[6];
    long long ll;
    void* ptr;
    int tail;
};

// The bag sits between two INT fields, so a bag counted as more or less than one bit would shift z
// away from bit 2.
struct WithBag {
    int a;
    unsigned char bag[16];
    int z;
};

// Target of the invocation text tests. It mixes an integer, both floating types, a text, an
// enumeration and an array, so one class reaches the different conversions.
struct Inv {
    int Qty;
    double Px;
    float F;
    char Name[6];
    int Side;
    short Arr[3];
};

// The tests look classes up by the type ids 1 to 6. Leg, Side and Bag have none of their own here
// because the other classes refer to them by name. Broken names a class that is not in the
// dictionary, on purpose. The caller destroys the result.
SkeletonPtr BuildMergeFixture() {
    return BuildDictionary({
        {StructType, 1, "Flat", sizeof(Flat),
         {QVT_PRIM(Flat, a, TypeINT), QVT_PRIM(Flat, b, TypeCHAR), QVT_PRIM(Flat, c, TypeDOUBLE)}},
        {StructType, 2, "Arr", sizeof(Arr), {QVT_PRIM(Arr, s, TypeSHORT), QVT_STR(Arr, t)}},
        Enum("Side", {"Buy", "Sell", "Cross"}),
        {StructType, 0, "Leg", sizeof(Leg), {QVT_PRIM(Leg, id, TypeINT), QVT_PRIM(Leg, qty, TypeINT)}},
        {StructType, 3, "Deep", sizeof(Deep),
         {QVT_PRIM(Deep, hdr, TypeSHORT), QVT_SUB(Deep, legs, "Leg", 2), QVT_SUB(Deep, side, "Side", 3),
          QVT_PRIM(Deep, raw, TypeBYTE), QVT_PRIM(Deep, ll, TypeLONG_LONG), QVT_PRIM(Deep, ptr, TypePOINTER),
          QVT_PRIM(Deep, tail, TypeINT)}},
        {BagType, 0, "Bag", 16, {Prim("k1", TypeINT, 1), Prim("k2", TypeINT, 2)}},
        {StructType, 4, "WithBag", sizeof(WithBag),
         {QVT_PRIM(WithBag, a, TypeINT), QVT_SUB(WithBag, bag, "Bag", 1), QVT_PRIM(WithBag, z, TypeINT)}},
        {StructType, 5, "Inv", sizeof(Inv),
         {QVT_PRIM(Inv, Qty, TypeINT), QVT_PRIM(Inv, Px, TypeDOUBLE), QVT_PRIM(Inv, F, TypeFLOAT), QVT_STR(Inv, Name),
          QVT_SUB(Inv, Side, "Side", 1), QVT_PRIM(Inv, Arr, TypeSHORT)}},
        {StructType, 6, "Broken", 8, {Sub("x", "Missing", 0, 8, 1)}},
    });
}

// Each test gets its own dictionary, which lets a test change a class in place or rely on its
// field cache still being empty.
class MergeTest : public ::testing::Test {
protected:
    void SetUp() override { SK = BuildMergeFixture(); }
    void TearDown() override { _SKDestroySkeleton(SK); }

    // Mask bytes with the given bit positions set.
    static std::vector<unsigned char> Mask(std::initializer_list<int> bits, size_t bytes = 8) {
        // Bit b is in byte b / 8 with value 1 << (b % 8), so bit 19 sets 0x08 in byte 2. The
        // caller must pass enough bytes: nothing here checks b against the size, and bit 19 needs
        // three.
        std::vector<unsigned char> m(bytes, 0);
        for (int b : bits) m[b / 8] |= static_cast<unsigned char>(1u << (b % 8));
        return m;
    }

    // maskLen counts bits, not bytes: the default 64 matches the 8 bytes that Mask makes. The mask
    // is taken by value so that a temporary can be passed and still give a writable pointer.
    long Changed(unsigned long offset, long typeId, std::vector<unsigned char> mask, long maskLen = 64) {
        return IsThisFieldChanged(offset, typeId, mask.data(), maskLen, SK);
    }

    SkeletonPtr SK = nullptr;
};

// ---------------------------------------------------------------- numbering

struct BitCase {
    long typeId;
    unsigned long offset;
    // Position counted over the whole mask, not within a byte; the test derives the byte and the
    // expected answer from it.
    int bit;  // -1: no bit
};

TEST_F(MergeTest, NumberingTable) {
    // Offsets come from offsetof and sizeof, so the rows hold whatever padding the platform puts
    // between the fields.
    const BitCase cases[] = {
        {1, offsetof(Flat, a), 0},
        {1, offsetof(Flat, b), 1},
        {1, offsetof(Flat, c), 2},
        {2, offsetof(Arr, s), 0},
        {2, offsetof(Arr, s) + 2, 1},
        {2, offsetof(Arr, s) + 4, 2},
        {2, offsetof(Arr, t), 3},
        {3, offsetof(Deep, hdr), 0},
        {3, offsetof(Deep, legs), 1},  // a structure's start: its first leaf
        {3, offsetof(Deep, legs) + offsetof(Leg, qty), 2},
        {3, offsetof(Deep, legs) + sizeof(Leg), 3},
        {3, offsetof(Deep, legs) + sizeof(Leg) + offsetof(Leg, qty), 4},
        {3, offsetof(Deep, side), 5},
        {3, offsetof(Deep, side) + 4, 6},
        {3, offsetof(Deep, side) + 8, 7},
        {3, offsetof(Deep, raw), 8},
        {3, offsetof(Deep, ll), -1},
        {3, offsetof(Deep, ptr), -1},
        {3, offsetof(Deep, tail), 9},
        {4, offsetof(WithBag, a), 0},
        {4, offsetof(WithBag, bag), 1},
        {4, offsetof(WithBag, z), 2},
    };
    // Two checks pin a bit down: the query must answer when only that bit is set, and must give 0
    // when all the others are set. For Deep.tail, bit 9, the first mask has 0x02 in byte 1 and the
    // expected answer is 1 << 1 = 2.
    for (const BitCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.typeId) + " @" + std::to_string(c.offset));
        std::vector<unsigned char> all(8, 0xFF);
        if (c.bit < 0) {
            // With the whole mask set, 0 can only mean that the offset has no bit, not that its
            // bit happened to be clear.
            EXPECT_EQ(Changed(c.offset, c.typeId, all), 0);
            continue;
        }
        EXPECT_EQ(Changed(c.offset, c.typeId, Mask({c.bit})), 1L << (c.bit % 8));
        std::vector<unsigned char> others = all;
        // Clears just the expected bit, so an answer taken from a neighbouring bit shows up as
        // non-zero.
        others[c.bit / 8] &= static_cast<unsigned char>(~(1u << (c.bit % 8)));
        EXPECT_EQ(Changed(c.offset, c.typeId, others), 0);
    }
}

TEST_F(MergeTest, QueryAnswers) {
    // The value of the bit within its byte.
    EXPECT_EQ(Changed(offsetof(Flat, c), 1, Mask({2})), 4);
    // An offset inside an element matches nothing.
    EXPECT_EQ(Changed(offsetof(Arr, s) + 3, 2, Mask({0, 1, 2, 3})), 0);
    // The CHAR array is one element, so only its first byte matches, unlike the SHORT array, where
    // offsets 2 and 4 match too.
    EXPECT_EQ(Changed(offsetof(Flat, b) + 1, 1, Mask({0, 1, 2})), 0);
    // The walk ends at MaskLen: the third field has no bit.
    EXPECT_EQ(Changed(offsetof(Flat, c), 1, Mask({0, 1, 2}), 2), 0);
    // Length 2 admits bits 0 and 1, so b is the last field that can still answer, with the value
    // 2.
    EXPECT_EQ(Changed(offsetof(Flat, b), 1, Mask({0, 1, 2}), 2), 2);
    // Class missing, no mask, no dictionary.
    EXPECT_EQ(Changed(0, 99, Mask({0})), 0);
    // Both calls would give 1 with all arguments present, since field a at offset 0 has bit 0 set.
    EXPECT_EQ(IsThisFieldChanged(0, 1, nullptr, 8, SK), 0);
    EXPECT_EQ(IsThisFieldChanged(0, 1, Mask({0}).data(), 8, nullptr), 0);
    // A class-typed field whose class is missing takes no bit.
    EXPECT_EQ(Changed(0, 6, std::vector<unsigned char>(8, 0xFF)), 0);
}

TEST_F(MergeTest, BitsBeyondTheFirstByte) {
    // A class of 20 INT fields: field i is bit i, in byte i / 8.
    ClassSpec wide{StructType, 77, "Wide", 80, {}};
    // Field i lies at byte 4 * i, so the bit number and the offset can both be computed from i in
    // the loop below.
    for (int i = 0; i < 20; ++i) {
        std::string n = "f" + std::to_string(i);
        wide.fields.push_back(Prim(n.c_str(), TypeINT, 4 * i));
    }
    SkeletonPtr W = BuildDictionary({wide});
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        // Three bytes hold 24 bits, enough for the 20 fields. Field 19 at offset 76 uses bit 3 of
        // byte 2, so the expected answer is 8, not 1 << 19.
        std::vector<unsigned char> m = Mask({i}, 3);
        EXPECT_EQ(IsThisFieldChanged(4 * i, 77, m.data(), 24, W), 1L << (i % 8));
    }
    std::vector<unsigned char> m = Mask({19}, 3);
    // Bit 19 is set in the buffer, but a length of 19 ends at bit 18. The limit is exact to the
    // bit and is not rounded up to a full byte.
    EXPECT_EQ(IsThisFieldChanged(76, 77, m.data(), 19, W), 0);
    _SKDestroySkeleton(W);
}

// A DOUBLE element is 8 bytes wide on every platform (a long is 4 on some): element k of an
// array starts at 8 * k and the merge moves exactly those 8 bytes.
TEST_F(MergeTest, DoubleArrayElementsAreEightBytes) {
    // The INT after the array shows whether the walk steps over all 24 bytes: it must be found at
    // its own offset with bit 3.
    struct Px {
        double v[3];
        int tail;
    };
    SkeletonPtr D = BuildDictionary({{StructType, 78, "Px", sizeof(Px),
                                      {QVT_PRIM(Px, v, TypeDOUBLE), QVT_PRIM(Px, tail, TypeINT)}}});
    // Elements start at 0, 8 and 16. Stepping by 4 would put element 1 at offset 4, and the query
    // for offset 8 would then meet the wrong bit.
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        std::vector<unsigned char> m = Mask({k});
        EXPECT_EQ(IsThisFieldChanged(8 * k, 78, m.data(), 8, D), 1L << k);
    }
    std::vector<unsigned char> tailBit = Mask({3});
    EXPECT_EQ(IsThisFieldChanged(offsetof(Px, tail), 78, tailBit.data(), 8, D), 8);
    Px oldE{{1, 2, 3}, 4}, newE{{10, 20, 30}, 40};
    // Only the middle element is chosen, so a move that is too wide or starts too early would
    // damage v[0] or v[2], which are checked below.
    std::vector<unsigned char> m = Mask({1});
    EXPECT_EQ(FillOldEntity(reinterpret_cast<char*>(&oldE), 78, &newE, m.data(), 8, D), 0);
    EXPECT_EQ(oldE.v[0], 1.0);
    EXPECT_EQ(oldE.v[1], 20.0);
    EXPECT_EQ(oldE.v[2], 3.0);
    EXPECT_EQ(oldE.tail, 4);
    _SKDestroySkeleton(D);
}

// ---------------------------------------------------------------- merge

TEST_F(MergeTest, MergesOnlyTheFieldsWhoseBitIsSet) {
    // All three fields differ between the two entities, so a field moved by mistake is visible.
    Flat oldE{1, "old", 1.0}, newE{2, "new", 2.0};
    std::vector<unsigned char> m = Mask({2});
    EXPECT_EQ(FillOldEntity(reinterpret_cast<char*>(&oldE), 1, &newE, m.data(), 8, SK), 0);
    EXPECT_EQ(oldE.a, 1);
    EXPECT_STREQ(oldE.b, "old");
    EXPECT_EQ(oldE.c, 2.0);

    // The second merge works on the result of the first. Bit 2 is now clear, yet c keeps the 2.0
    // it already received, because a merge writes only the chosen fields.
    m = Mask({0, 1});
    EXPECT_EQ(FillOldEntity(reinterpret_cast<char*>(&oldE), 1, &newE, m.data(), 8, SK), 0);
    EXPECT_EQ(oldE.a, 2);
    EXPECT_STREQ(oldE.b, "new");
}

TEST_F(MergeTest, MaskLengthEndsTheWalk) {
    Flat oldE{1, "old", 1.0}, newE{2, "new", 2.0};
    // All three bits are set but the merge gets length 2, so a and b move and c keeps its stored
    // 1.0.
    std::vector<unsigned char> m = Mask({0, 1, 2});
    FillOldEntity(reinterpret_cast<char*>(&oldE), 1, &newE, m.data(), 2, SK);
    EXPECT_EQ(oldE.a, 2);
    EXPECT_STREQ(oldE.b, "new");
    EXPECT_EQ(oldE.c, 1.0);
}

// A text field moves like a bounded string copy: the terminator is included and the rest of the
// field is not cleared. Code that compares merged entities byte for byte has to allow for such
// leftovers.
TEST_F(MergeTest, TextMovesUpToItsTerminator) {
    Arr oldE{}, newE{};
    std::strcpy(oldE.t, "longer-text");
    std::strcpy(newE.t, "abc");
    std::vector<unsigned char> m = Mask({3});
    FillOldEntity(reinterpret_cast<char*>(&oldE), 2, &newE, m.data(), 8, SK);
    EXPECT_STREQ(oldE.t, "abc");
    EXPECT_STREQ(oldE.t + 4, "er-text");  // the stored bytes after the new terminator stay
    // A text without terminator moves the whole field, no more.
    Arr full{};
    // The field has no terminator at all, so only its length of 16 can stop the copy.
    std::memset(full.t, 'z', sizeof full.t);
    FillOldEntity(reinterpret_cast<char*>(&oldE), 2, &full, m.data(), 8, SK);
    // Both strings are built with a given length, because a plain string comparison would run past
    // the end of the unterminated field.
    EXPECT_EQ(std::string(oldE.t, sizeof oldE.t), std::string(16, 'z'));
    EXPECT_EQ(oldE.s[2], 0);
}

TEST_F(MergeTest, NestedArraysEnumerationsAndSkippedTypes) {
    Deep oldE{}, newE{};
    // Non-zero filling in all fields makes unwanted moves visible against the zeroed oldE. The
    // side elements then get distinct values, so a mix-up between them shows as well.
    std::memset(&newE, 0x11, sizeof newE);
    newE.side[0] = 1;
    newE.side[1] = 2;
    newE.side[2] = 3;
    // legs[1].qty (bit 4), side[1] (bit 6), raw (bit 8), tail (bit 9).
    std::vector<unsigned char> m = Mask({4, 6, 8, 9});
    FillOldEntity(reinterpret_cast<char*>(&oldE), 3, &newE, m.data(), 16, SK);
    // The expectation starts from zero and receives just the four chosen elements. Comparing the
    // whole object then also catches moves nobody asked for, such as legs[0] or the id beside
    // legs[1].qty.
    Deep expect{};
    expect.legs[1].qty = newE.legs[1].qty;
    expect.side[1] = 2;
    std::memcpy(expect.raw, newE.raw, sizeof expect.raw);
    expect.tail = newE.tail;
    EXPECT_EQ(std::memcmp(&oldE, &expect, sizeof oldE), 0);

    // Every bit set: everything but the LONG_LONG and the pointer moves.
    Deep all{};
    // Set bits cannot select ll or ptr, since those fields have no number. A pointer from the
    // fresh entity therefore never replaces the stored one here.
    std::vector<unsigned char> full(8, 0xFF);
    FillOldEntity(reinterpret_cast<char*>(&all), 3, &newE, full.data(), 64, SK);
    EXPECT_EQ(all.ll, 0);
    EXPECT_EQ(all.ptr, nullptr);
    EXPECT_EQ(all.side[2], 3);
    EXPECT_EQ(all.tail, newE.tail);
    EXPECT_EQ(all.legs[0].id, newE.legs[0].id);
}

TEST_F(MergeTest, BagFieldMovesAsOneArea) {
    WithBag oldE{}, newE{};
    std::memset(&newE, 0x22, sizeof newE);
    // Bit 1 stands for all 16 bytes of the bag although its class has two keys. If keys were
    // numbered one by one, z would not be bit 2 and part of the area would stay zero.
    std::vector<unsigned char> m = Mask({1});
    FillOldEntity(reinterpret_cast<char*>(&oldE), 4, &newE, m.data(), 8, SK);
    EXPECT_EQ(oldE.a, 0);
    EXPECT_EQ(std::vector<unsigned char>(oldE.bag, oldE.bag + 16), std::vector<unsigned char>(16, 0x22));
    EXPECT_EQ(oldE.z, 0);
}

// An enumeration or bag class at the top has no fields to walk: the query gives -1 for an
// enumeration and 0 for a bag, and the merge moves nothing.
TEST(MergeTop, EnumerationAndBagClasses) {
    ClassSpec en = Enum("Level", {"Low", "High"});
    // The merge and the query find a class by its type id, so the enumeration needs one to be used
    // at the top.
    en.typeId = 54;
    SkeletonPtr SK = BuildDictionary({en, {BagType, 55, "Bag2", 16, {Prim("k1", TypeINT, 1), Prim("k2", TypeINT, 9)}}});
    std::vector<unsigned char> m(8, 0xFF);
    // -1 is a separate answer from the 0 that means unchanged or not found, so callers that test
    // only for non-zero would take it as changed.
    EXPECT_EQ(IsThisFieldChanged(0, 54, m.data(), 64, SK), -1);
    EXPECT_EQ(IsThisFieldChanged(1, 55, m.data(), 64, SK), 0);
    for (long typeId : {54L, 55L}) {
        // The stored bytes are zero and the fresh ones are not, so a single moved byte would fail
        // the comparison.
        unsigned char oldE[16] = {}, newE[16];
        std::memset(newE, 0x33, sizeof newE);
        EXPECT_EQ(FillOldEntity(reinterpret_cast<char*>(oldE), typeId, newE, m.data(), 64, SK), 0);
        EXPECT_EQ(std::vector<unsigned char>(oldE, oldE + 16), std::vector<unsigned char>(16, 0));
    }
    _SKDestroySkeleton(SK);
}

// A byte limit is an offset within the entity: a byte field moves only the part that lies before
// it. Here a is at 0, b covers 4 to 11 and c covers 12 to 15.
TEST_F(MergeTest, ByteModeLimitCutsByteFields) {
    struct Lim {
        int a;
        char b[8];
        char c[4];
    };
    SkeletonPtr L = BuildDictionary({{StructType, 9, "Lim", sizeof(Lim),
                                      {QVT_PRIM(Lim, a, TypeINT), QVT_PRIM(Lim, b, TypeCHAR),
                                       QVT_PRIM(Lim, c, TypeCHAR)}}});
    ObjPtr obj = SKFindObj(L, nullptr, 9);
    Lim newE;
    std::memset(&newE, 'n', sizeof newE);
    // One byte is enough for three bits. The merge below is given length 8, which is the most this
    // buffer can serve.
    std::vector<unsigned char> m(1, 0x07);

    enum Mode { None, Field, Byte };
    struct Case {
        Mode mode;
        unsigned long limit;
        // Expected count is the limit less the field's offset, held between 0 and the field's
        // size: limit 6 gives 6 - 4 = 2 for b, and limit 14 gives all 8 for b and 14 - 12 = 2 for
        // c.
        int bBytes;  // bytes of b moved
        int cBytes;
    };
    const Case cases[] = {
        {None, 0, 8, 4},
        {Field, 6, 8, 4},  // a field limit does not cut
        {Byte, 6, 2, 0},   // b moves 4..5, c nothing
        {Byte, 12, 8, 0},  // c starts at the limit
        {Byte, 14, 8, 2},
        {Byte, 0, 0, 0},   // a limit at 0 moves no byte field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        // Drops the limit left by the previous row, as the class keeps it between calls. The first
        // and last rows show that having no limit differs from a byte limit of 0.
        obj->UAccess = 0;
        if (c.mode == Field) SKSetLastTrueField(L, nullptr, 9, c.limit);
        if (c.mode == Byte) SKSetLastTrueByte(L, nullptr, 9, c.limit);
        Lim oldE;
        std::memset(&oldE, 'o', sizeof oldE);
        FillOldEntity(reinterpret_cast<char*>(&oldE), 9, &newE, m.data(), 8, L);
        EXPECT_EQ(oldE.a, newE.a);  // numbers are not cut
        // Moved bytes are 'n' and kept ones 'o', so the expected text is a run of the one followed
        // by a run of the other, always 8 bytes in total.
        EXPECT_EQ(std::string(oldE.b, 8), std::string(c.bBytes, 'n') + std::string(8 - c.bBytes, 'o'));
        EXPECT_EQ(std::string(oldE.c, 4), std::string(c.cBytes, 'n') + std::string(4 - c.cBytes, 'o'));
    }
    _SKDestroySkeleton(L);
}

// A class-typed field without a type name has no layout to walk: it takes no bit and is never
// moved, and the fields after it keep their numbering as if it were a missing class.
TEST_F(MergeTest, ClassFieldWithoutTypeNameTakesNoBit) {
    // The name is removed before the first query on this dictionary, so the numbering is not taken
    // from an earlier walk that still knew Leg.
    ObjPtr deep = SKFindObj(SK, nullptr, 3);
    FieldPtr legs = &deep->Field[1];
    char* saved = legs->FieldType;
    legs->FieldType = nullptr;
    std::vector<unsigned char> all(8, 0xFF);
    EXPECT_EQ(Changed(offsetof(Deep, legs), 3, all), 0);
    // Without the four bits of legs, side starts at 1 instead of 5 and tail falls from 9 to 5. The
    // expected answers are therefore 1 << 1 = 2 and 1 << 5 = 32.
    EXPECT_EQ(Changed(offsetof(Deep, side), 3, Mask({1})), 2);
    EXPECT_EQ(Changed(offsetof(Deep, tail), 3, Mask({5})), 32);
    Deep oldE{}, newE;
    std::memset(&newE, 0x11, sizeof newE);
    FillOldEntity(reinterpret_cast<char*>(&oldE), 3, &newE, all.data(), 64, SK);
    EXPECT_EQ(oldE.legs[0].id, 0);
    EXPECT_EQ(oldE.legs[1].qty, 0);
    EXPECT_EQ(oldE.tail, newE.tail);
    // The pointer goes back before TearDown destroys the dictionary. The checks above are EXPECT,
    // which carry on after a failure; an ASSERT would return early and skip this line.
    legs->FieldType = saved;
}

TEST_F(MergeTest, WalkFillsTheFieldCache) {
    ObjPtr deep = SKFindObj(SK, nullptr, 3);
    // Finding the class must not fill the cache by itself; otherwise the checks after the query
    // would prove nothing about the walk.
    ASSERT_EQ(deep->vObj, nullptr);
    EXPECT_EQ(Changed(offsetof(Deep, tail), 3, Mask({9})), 2);
    ASSERT_NE(deep->vObj, nullptr);
    // The cache is indexed like the field array: entry 1 belongs to legs and entry 2 to side,
    // while entry 0 stays null because hdr is a primitive.
    EXPECT_STREQ(deep->vObj[1]->ObjName, "Leg");
    EXPECT_STREQ(deep->vObj[2]->ObjName, "Side");
    EXPECT_EQ(deep->vObj[0], nullptr);
}

// The merge also returns 0 when it succeeds, so the return value cannot tell whether anything ran.
// The untouched oldE at the end is the real check.
TEST_F(MergeTest, MergeIgnoresMissingArguments) {
    Flat oldE{1, "old", 1.0}, newE{2, "new", 2.0};
    std::vector<unsigned char> m(8, 0xFF);
    EXPECT_EQ(FillOldEntity(reinterpret_cast<char*>(&oldE), 99, &newE, m.data(), 8, SK), 0);
    EXPECT_EQ(FillOldEntity(reinterpret_cast<char*>(&oldE), 1, &newE, m.data(), 0, SK), 0);
    EXPECT_EQ(FillOldEntity(reinterpret_cast<char*>(&oldE), 1, &newE, nullptr, 8, SK), 0);
    EXPECT_EQ(FillOldEntity(reinterpret_cast<char*>(&oldE), 1, &newE, m.data(), 8, nullptr), 0);
    EXPECT_EQ(FillOldEntity(nullptr, 1, &newE, m.data(), 8, SK), 0);
    EXPECT_EQ(oldE.a, 1);
    EXPECT_EQ(oldE.c, 1.0);
}

// ---------------------------------------------------------------- the shared numbering vectors

struct VectorFile {
    std::vector<ClassSpec> classes;
    // where is either '@' with a byte offset or a field path, and a negative position means that
    // the element takes no bit. line is kept only to name the source line in a failure.
    struct Bit {
        int line;
        long typeId;
        std::string where;
        int position;
    };
    std::vector<Bit> bits;
};

// Reads one declaration per line. Order in the file matters: a field joins the class declared
// last, and a class used as a field type must come earlier, since its size is looked up by name
// and an unknown name throws.
VectorFile ReadVectors(const std::filesystem::path& file) {
    // Has to come before the loop over AS below, which compares the type words of the file with
    // the names in that table.
    setAS();
    VectorFile v;
    std::map<std::string, unsigned long> sizes;
    std::ifstream in(file);
    // Fatal assertions need a function that returns void, so this one can only record the failure
    // and go on. Callers must cope with an empty result.
    EXPECT_TRUE(in.good()) << file;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        // Cutting the line at '#' turns a pure comment into an empty line, which the failed read
        // of kind below then skips.
        if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream is(line);
        std::string kind;
        if (!(is >> kind)) continue;
        if (kind == "enum") {
            std::string name, value;
            is >> name;
            std::vector<std::string> values;
            while (is >> value) values.push_back(value);
            v.classes.push_back(Enum(name.c_str(), values));
            // Enumerations have no size in the file; as field types they count 4 bytes per
            // element.
            sizes[name] = 4;
        } else if (kind == "class" || kind == "union") {
            ClassSpec c{kind == "class" ? StructType : UnionType, 0, "", 0, {}};
            is >> c.name >> c.typeId >> c.size;
            v.classes.push_back(c);
            sizes[c.name] = c.size;
        } else if (kind == "bag") {
            ClassSpec c{BagType, 0, "", 0, {}};
            is >> c.name >> c.size;
            v.classes.push_back(c);
            sizes[c.name] = c.size;
        } else if (kind == "field") {
            std::string name, type;
            unsigned long offset = 0, count = 0;
            is >> name >> type >> offset >> count;
            // TypeLAST serves as the mark for "no primitive of that name", which sends the field
            // to the class branch below.
            PrimitiveType t = TypeLAST;
            for (int i = 1; i < TypeLAST; ++i)
                if (type == AS[i].typeName) t = PrimitiveType(i);
            // Texts, primitives and class types need different specifications. For a class the
            // total size is computed: two elements of an 8-byte class give 16.
            FieldSpec f = t == TypeSTRING ? Str(name.c_str(), offset, count)
                          : t != TypeLAST ? Prim(name.c_str(), t, offset, count)
                                          : Sub(name.c_str(), type.c_str(), offset, count * sizes.at(type), count);
            EXPECT_FALSE(v.classes.empty()) << "line " << n;
            // The check above does not stop the function, so back() still needs its own guard when
            // a field comes before any class.
            if (!v.classes.empty()) v.classes.back().fields.push_back(f);
        } else if (kind == "bit") {
            VectorFile::Bit b{n, 0, "", 0};
            is >> b.typeId >> b.where >> b.position;
            v.bits.push_back(b);
        } else {
            ADD_FAILURE() << "line " << n << ": unknown line kind " << kind;
        }
        // Reading enumeration values goes on until extraction fails at the end of the line, so a
        // failure together with eof is normal there. A failure before the end means a malformed
        // line.
        EXPECT_FALSE(is.fail() && !is.eof()) << "line " << n;
    }
    return v;
}

std::filesystem::path NumberingFile() {
    return std::filesystem::path(QV_TEST_DATA_DIR) / "changemask" / "numbering.txt";
}

TEST(ChangeMaskVectors, NumberingMatchesTheSharedFile) {
    VectorFile v = ReadVectors(NumberingFile());
    // Without this an unreadable file would give no bits, and the loop below would pass without
    // checking anything.
    ASSERT_FALSE(v.bits.empty());
    SkeletonPtr SK = BuildDictionary(v.classes);
    for (const VectorFile::Bit& b : v.bits) {
        SCOPED_TRACE("line " + std::to_string(b.line) + ": " + b.where);
        ObjPtr obj = SKFindObj(SK, nullptr, b.typeId);
        ASSERT_NE(obj, nullptr);
        long offset = 0;
        // "@12" is taken as byte offset 12. Anything else is a path that SKParseFieldName resolves
        // against the class, writing the result into offset.
        if (b.where[0] == '@') {
            offset = std::stol(b.where.substr(1));
        } else {
            // The parser takes a writable char pointer and b is const, so it gets a copy of the
            // path.
            std::string path = b.where;
            ASSERT_NE(SKParseFieldName(path.data(), SK, obj->ObjName, 0, &offset, nullptr, nullptr, nullptr), nullptr);
        }
        // 64 bytes match the length of 512 bits passed to the calls below.
        std::vector<unsigned char> all(64, 0xFF);
        if (b.position < 0) {
            EXPECT_EQ(IsThisFieldChanged(offset, b.typeId, all.data(), 512, SK), 0);
            continue;
        }
        std::vector<unsigned char> one(64, 0);
        one[b.position / 8] = static_cast<unsigned char>(1u << (b.position % 8));
        EXPECT_EQ(IsThisFieldChanged(offset, b.typeId, one.data(), 512, SK), 1L << (b.position % 8));
        std::vector<unsigned char> others = all;
        // All bits are set here, so the exclusive or with the single-bit mask clears just that
        // one.
        others[b.position / 8] ^= one[b.position / 8];
        EXPECT_EQ(IsThisFieldChanged(offset, b.typeId, others.data(), 512, SK), 0);

        // The merge with that one bit moves the element's first byte and nothing before it.
        std::vector<unsigned char> oldE(obj->ObjSize, 0), newE(obj->ObjSize, 0xAB);
        FillOldEntity(reinterpret_cast<char*>(oldE.data()), b.typeId, newE.data(), one.data(), 512, SK);
        EXPECT_EQ(oldE[offset], 0xAB);
        // Only the bytes before the element are checked, as the file gives its position but not
        // its width.
        for (long i = 0; i < offset; ++i) ASSERT_EQ(oldE[i], 0) << "byte " << i;
    }
    _SKDestroySkeleton(SK);
}

// ---------------------------------------------------------------- invocation text

struct Unknown {
    long typeId;
    std::string name, value;
    char* out;
    long max;
    PrimitiveType type;
};
// Collect is a plain function with no context argument, so its results go to a global. Tests that
// use it clear it first, or entries from an earlier test would be counted.
std::vector<Unknown> g_unknown;

void Collect(long TypeID, char* name, char* value, char* OutBuff, long MaxLen, PrimitiveType type) {
    // The braces fill Unknown in the order of its members, so reordering those would mix up the
    // values.
    g_unknown.push_back({TypeID, name, value, OutBuff, MaxLen, type});
}

TEST_F(MergeTest, InvocationFillsNamedFields) {
    Inv e;
    // 0x7F in all bytes means that a field left alone cannot pass for a converted one.
    std::memset(&e, 0x7F, sizeof e);
    // Items are separated by the byte 1 and the decimal sign is a comma, so "1,25" must become
    // 1.25. An octal escape takes up to three digits, so a name starting with 0 to 7 could not
    // directly follow \1 in such a literal.
    char text[] = "Qty=5\1Px=1,25\1Nope=x";
    char out[4];
    g_unknown.clear();
    SKInvokeString2EntityExt(SK, 5, &e, text, Collect, out, sizeof out);
    EXPECT_EQ(e.Qty, 5);
    EXPECT_EQ(e.Px, 1.25);
    ASSERT_EQ(g_unknown.size(), 1u);
    EXPECT_EQ(g_unknown[0].typeId, 5);
    EXPECT_EQ(g_unknown[0].name, "Nope");
    EXPECT_EQ(g_unknown[0].value, "x");
    // The output buffer and its size are handed through to the procedure unchanged, and an unknown
    // name comes with TypeNONE.
    EXPECT_EQ(g_unknown[0].out, out);
    EXPECT_EQ(g_unknown[0].max, 4);
    EXPECT_EQ(g_unknown[0].type, TypeNONE);
}

// Items without "=" are skipped one by one: the next well-formed item is read, and no name that
// reaches the procedure spans a separator.
TEST_F(MergeTest, InvocationSkipsEveryItemWithoutEquals) {
    Inv e{};
    char text[] = "a\1b\1Qty=7\1c\1d\1Nope=1";
    g_unknown.clear();
    SKInvokeString2EntityExt(SK, 5, &e, text, Collect, nullptr, 0);
    EXPECT_EQ(e.Qty, 7);
    // Exactly one call is expected: the four items without "=" must not reach the procedure,
    // neither alone nor joined to the name that follows them.
    ASSERT_EQ(g_unknown.size(), 1u);
    EXPECT_EQ(g_unknown[0].name, "Nope");
    EXPECT_EQ(g_unknown[0].value, "1");
}

// Compares member by member because Inv can have padding, which a comparison of raw memory would
// include. Name is compared over all six bytes, so whatever follows the terminator counts too.
void ExpectSame(const Inv& a, const Inv& b) {
    EXPECT_EQ(a.Qty, b.Qty);
    EXPECT_EQ(a.Px, b.Px);
    EXPECT_EQ(a.F, b.F);
    EXPECT_EQ(std::string(a.Name, sizeof a.Name), std::string(b.Name, sizeof b.Name));
    EXPECT_EQ(a.Side, b.Side);
    EXPECT_EQ(std::vector<short>(a.Arr, a.Arr + 3), std::vector<short>(b.Arr, b.Arr + 3));
}

TEST_F(MergeTest, InvocationTypesAndItems) {
    struct Case {
        const char* text;
        Inv expect;
    };
    // Each field starts with a recognisable value, so a row shows both what its text sets and that
    // the other fields stay as they were.
    Inv base{7, 7.0, 7.0f, "zzzzz", 7, {7, 7, 7}};
    // Copies base and applies one change, so a row states only its difference from the starting
    // entity.
    auto with = [&](auto f) {
        Inv e = base;
        f(e);
        return e;
    };
    // An enumeration accepts a name or a number: Cross is the third value of Side and gives 2,
    // while "1" is taken as it is. Name has 6 bytes, so 5 characters and the terminator fit.
    const Case cases[] = {
        {"F=2,5", with([](Inv& e) { e.F = 2.5f; })},
        {"Name=abcdefgh", with([](Inv& e) { std::strcpy(e.Name, "abcde"); })},  // length less one
        {"Side=Cross", with([](Inv& e) { e.Side = 2; })},
        {"Side=1", with([](Inv& e) { e.Side = 1; })},
        {"Arr[2]=9\1Arr[0]=-4", with([](Inv& e) { e.Arr[2] = 9, e.Arr[0] = -4; })},
        {"Arr[3]=9", base},                                      // no such element: skipped
        {"Qty=abc", with([](Inv& e) { e.Qty = 0; })},            // zeroed, unreadable: 0
        {"junk\1Qty=7", with([](Inv& e) { e.Qty = 7; })},        // text before a separator skipped
        {"a\1b\1Qty=7", with([](Inv& e) { e.Qty = 7; })},        // every item without "=" skipped
        {"Qty=7\1Px", with([](Inv& e) { e.Qty = 7; })},          // a last item without "="
        {"Qty=7\1\1Px=2", with([](Inv& e) { e.Qty = 7, e.Px = 2; })},
        {"Qty=7\1", with([](Inv& e) { e.Qty = 7; })},
        {"=5", base},
        {"", base},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Inv e = base;
        // The call needs a writable buffer and the table holds literals, so the text is copied for
        // each row.
        std::string text = c.text;
        SKInvokeString2Entity(SK, 5, &e, text.data());
        ExpectSame(e, c.expect);
    }
}

// ---------------------------------------------------------------- table against walk

// Merges and queries through each class's bit table give what the plain walk of its fields gives:
// random entities (texts ending anywhere), masks of every density and length, with no limit and
// with a byte-mode and a field-mode limit, on every class of a dictionary.
void ExpectTableMatchesWalk(SkeletonPtr sk, unsigned seed) {
    // A fixed seed makes the run repeatable. Adding or removing a draw changes all the data that
    // follows it.
    std::mt19937 rng(seed);
    // About one byte in zeroOneIn is forced to zero, so that texts end at varied places; otherwise
    // a random byte is zero only once in 256.
    auto bytes = [&](size_t n, int zeroOneIn) {
        std::vector<unsigned char> v(n);
        for (auto& b : v) b = rng() % zeroOneIn == 0 ? 0 : static_cast<unsigned char>(rng());
        return v;
    };
    for (unsigned long k = 0; k < sk->NumObjs; ++k) {
        ObjPtr cls = sk->Obj[k];
        // The calls below look classes up by type id, so a class without one cannot be reached.
        // Enumerations and bags have no fields to walk at the top.
        if (cls->Type == EnumType || cls->Type == BagType || cls->TypeID == 0 || cls->ObjSize == 0) continue;
        SCOPED_TRACE(cls->ObjName);
        const unsigned long saved = cls->UAccess;
        const unsigned long size = cls->ObjSize;
        // Exceeds eight bits per byte of the class by 16, so the longest mask runs past the last
        // field: 24 bytes give 208 bits.
        const long most = static_cast<long>(size * 8 + 16);
        for (int limitMode = 0; limitMode < 3; ++limitMode) {
            cls->UAccess = 0;
            // The remainder is taken by size + 1, so the limit can lie anywhere from 0 up to the
            // very end of the entity.
            if (limitMode == 1) SKSetLastTrueByte(sk, nullptr, cls->TypeID, rng() % (size + 1));
            if (limitMode == 2) SKSetLastTrueField(sk, nullptr, cls->TypeID, rng() % (size + 1));
            for (int density : {1, 2, 20, 0}) {  // one bit in `density` set; 0: none
                // 1, 7 and 9 fall on both sides of a byte boundary, where bit and byte arithmetic
                // tends to differ. The random length lies between 1 and most.
                for (long maskLen : {1L, 7L, 9L, static_cast<long>(rng() % most) + 1, most}) {
                    // The mask is filled up to most whatever maskLen is, so bits beyond the length
                    // are set too and both ways must ignore them.
                    std::vector<unsigned char> mask(static_cast<size_t>(most / 8 + 1));
                    for (long b = 0; b < most; ++b)
                        if (density != 0 && rng() % density == 0) mask[b / 8] |= static_cast<unsigned char>(1u << (b % 8));
                    const std::vector<unsigned char> fresh = bytes(size, 5);
                    const std::vector<unsigned char> stored = bytes(size, 3);
                    // Both start from the same stored bytes and the whole entities are compared,
                    // which also covers bytes that neither should touch.
                    std::vector<unsigned char> byTable = stored, byWalk = stored;
                    FillOldEntity(reinterpret_cast<char*>(byTable.data()), cls->TypeID,
                                  const_cast<unsigned char*>(fresh.data()), mask.data(), maskLen, sk);
                    FillOldEntityWalk(reinterpret_cast<char*>(byWalk.data()), cls->TypeID,
                                      const_cast<unsigned char*>(fresh.data()), mask.data(), maskLen, sk);
                    ASSERT_EQ(byTable, byWalk) << "mask length " << maskLen << ", one bit in " << density;
                    if (limitMode != 0) continue;  // the query does not look at the limit
                    // Runs over all byte offsets, including those inside elements and the one just
                    // past the end, where both ways must give the same answer.
                    for (unsigned long off = 0; off <= size; ++off)
                        ASSERT_EQ(IsThisFieldChanged(off, cls->TypeID, mask.data(), maskLen, sk),
                                  IsThisFieldChangedWalk(off, cls->TypeID, mask.data(), maskLen, sk))
                            << "offset " << off << ", mask length " << maskLen;
                }
            }
        }
        // The limit belongs to the class, so the old value is put back for whatever uses the
        // dictionary next.
        cls->UAccess = saved;
    }
}

struct TableCase {
    // Names the dictionary in the test's name and in failure output.
    const char* name;
    SkeletonPtr (*build)();
};

// GoogleTest finds this by argument type; without it a parameter would be printed as raw bytes.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class MergeTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(MergeTableTest, TableAndWalkAgree) {
    // The dictionary is built inside the test, not when the suite is registered, so each case
    // starts fresh and owns what it builds.
    SkeletonPtr sk = GetParam().build();
    ASSERT_NE(sk, nullptr);
    ExpectTableMatchesWalk(sk, 25);
    // Classes changed in place after a dictionary operation are tabled again.
    ASSERT_EQ(SKJoinSkeleton(sk, BuildMergeFixture()), sk);
    // The first pass has already built tables for the old classes, so a table left stale by the
    // join would disagree with the walk here. A different seed gives new data.
    ExpectTableMatchesWalk(sk, 26);
    _SKDestroySkeleton(sk);
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Dictionaries, MergeTableTest,
                         ::testing::Values(TableCase{"merge", BuildMergeFixture},
                                           TableCase{"large", [] { return BuildLargeFixture(); }},
                                           TableCase{"numbering", [] {
                                               return BuildDictionary(ReadVectors(NumberingFile()).classes);
                                           }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The calls share one buffer, and its final comparison shows that a call which cannot run leaves
// the text alone as well as the entity.
TEST_F(MergeTest, InvocationLeavesTheEntityWhenItCannotRun) {
    Inv e{};
    e.Qty = 3;
    std::string text = "Qty=5";
    SKInvokeString2Entity(SK, 99, &e, text.data());  // no such class
    SKInvokeString2Entity(nullptr, 5, &e, text.data());
    SKInvokeString2Entity(SK, 5, &e, nullptr);
    SKInvokeString2Entity(SK, 5, nullptr, text.data());
    EXPECT_EQ(e.Qty, 3);
    EXPECT_EQ(text, "Qty=5");
    // Without a procedure unknown names are skipped.
    std::string unknown = "Nope=1\1Qty=8";
    // The unknown item comes first, so Qty becomes 8 only if reading goes on after the skipped
    // name.
    SKInvokeString2EntityExt(SK, 5, &e, unknown.data(), nullptr, nullptr, 0);
    EXPECT_EQ(e.Qty, 8);
}

}  // namespace

namespace {

// After a join kept a 64-byte "Nested" while "Holder" has 8-byte elements, a merge moves the holder's
// field as one block within its own bytes, never walking the larger class past the entity.
TEST(MergeTop, NestedClassLargerThanItsFieldStaysInsideTheField) {
    SkeletonPtr sk = SKJoinSkeleton(codecfx::ClashBigNested(), codecfx::ClashHolders());
    ASSERT_NE(sk, nullptr);
    ASSERT_EQ(SKFindObj(sk, const_cast<char*>("Nested"), 0)->ObjSize, 64UL);
    // The table and the plain walk reach the field by separate code, so both are held to the same
    // bound.
    for (bool table : {true, false}) {
        SCOPED_TRACE(table ? "table" : "walk");
        // Exactly the holder's bytes on the heap: ASan reports any access past them.
        auto oldE = std::make_unique<codecfx::ClashHolder>();
        auto newE = std::make_unique<codecfx::ClashHolder>();
        *oldE = codecfx::ClashHolder{1, {{2, 3}, {4, 5}}, 6};
        *newE = codecfx::ClashHolder{7, {{8, 9}, {10, 11}}, 12};
        std::vector<unsigned char> all(32, 0xFF);  // every bit set: every field merged
        auto fill = table ? FillOldEntity : FillOldEntityWalk;
        EXPECT_EQ(fill(reinterpret_cast<char*>(oldE.get()), codecfx::kClashHolderID, newE.get(), all.data(),
                       static_cast<long>(all.size()), sk),
                  0);
        // All bytes must have arrived: staying inside the field must not mean moving less than the
        // field.
        EXPECT_EQ(std::memcmp(oldE.get(), newE.get(), sizeof *oldE), 0);
    }
    _SKDestroySkeleton(sk);
}

}  // namespace
