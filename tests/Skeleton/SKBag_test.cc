// Bag areas: layout, insertion with reuse of free entries, deletion, compaction, and the
// realignment of an area that was copied to an address of another alignment.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "SKCodec.h"
#include "SKFixture.h"

namespace {

using qvtest::FieldSpec;
using qvtest::Prim;

struct Pair {
    int a;
    double d;
};

// Identifiers of the bag class "TBag".
constexpr int kInt = 1, kDouble = 2, kLong = 3, kChars8 = 4, kChars12 = 5, kChars16 = 6, kShort = 7, kText = 8,
              kPair = 9, kChars4 = 10, kLongLong = 11;
constexpr int kAreaSize = 128;

class BagTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<FieldSpec> many;
        for (int id = 1; id <= 300; ++id) many.push_back(Prim(("m" + std::to_string(id)).c_str(), TypeCHAR, id));
        sk_ = qvtest::BuildDictionary({
            {StructType, 610, "TPair", sizeof(Pair), {QVT_PRIM(Pair, a, TypeINT), QVT_PRIM(Pair, d, TypeDOUBLE)}},
            {BagType, 600, "TBag", kAreaSize,
             {Prim("i", TypeINT, kInt), Prim("d", TypeDOUBLE, kDouble), Prim("l", TypeLONG, kLong),
              Prim("c8", TypeCHAR, kChars8, 8), Prim("c12", TypeCHAR, kChars12, 12),
              Prim("c16", TypeCHAR, kChars16, 16), Prim("s", TypeSHORT, kShort), qvtest::Str("t", kText, 20),
              qvtest::Sub("p", "TPair", kPair, sizeof(Pair)), Prim("c4", TypeCHAR, kChars4, 4),
              Prim("ll", TypeLONG_LONG, kLongLong)}},
            {BagType, 601, "TMany", 4096, many},
        });
        ASSERT_NE(sk_, nullptr);
        bag_ = SKFindObj(sk_, nullptr, 600);
        many_ = SKFindObj(sk_, nullptr, 601);
        ASSERT_NE(bag_, nullptr);
        ASSERT_NE(many_, nullptr);
        std::memset(buf_, 0, sizeof buf_);
    }
    void TearDown() override { _SKDestroySkeleton(sk_); }

    unsigned char* Ins(unsigned char* area, int id, int size = kAreaSize) {
        return SKInsBagField(area, id, bag_, size, sk_);
    }
    template <class T>
    void Put(unsigned char* area, int id, T v) {
        unsigned char* p = Ins(area, id);
        ASSERT_NE(p, nullptr) << id;
        std::memcpy(p, &v, sizeof v);
    }
    template <class T>
    static T Get(unsigned char* area, int id) {
        T v{};
        unsigned char* p = SKGetBagField(area, id);
        EXPECT_NE(p, nullptr) << id;
        if (p != nullptr) std::memcpy(&v, p, sizeof v);
        return v;
    }
    // The header of a set-up area: the first byte without bit 7.
    static unsigned char* Header(unsigned char* area) {
        unsigned char* h = area;
        while (*h & 0x80) ++h;
        return h;
    }

    SkeletonPtr sk_ = nullptr;
    ObjPtr bag_ = nullptr;
    ObjPtr many_ = nullptr;
    alignas(64) unsigned char buf_[8192];
};

TEST_F(BagTest, FirstInsertionSetsTheAreaUp) {
    unsigned char* area = buf_;  // 64-aligned, so the pad is a whole alignment
    unsigned char* p = Ins(area, kInt);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(area[0], 8 + 128);  // the bag's alignment: its widest field, 8
    for (int k = 0; k < 8; ++k) EXPECT_EQ(area[k], 0x88);
    unsigned char* h = area + 8;
    EXPECT_EQ(h[0], 0);  // free entries
    EXPECT_EQ(h[1], 1);  // present
    int16_t size;
    std::memcpy(&size, h + 2, 2);
    EXPECT_EQ(size, kAreaSize - 8);
    EXPECT_EQ(p, area + kAreaSize - 4);  // the value at the end of the usable space
    EXPECT_EQ(SKGetBagNumFields(area), 1);
    EXPECT_EQ(SKGetBagFieldKeyID(area, 0), kInt);
}

TEST_F(BagTest, ClassAlignmentOneStillAlignsValues) {
    bag_->Align = 1;  // as the definition language builds bag classes
    unsigned char* area = buf_ + 3;
    Put(area, kInt, 5);
    Put(area, kDouble, 2.5);
    Put(area, kShort, static_cast<short>(-3));
    EXPECT_EQ(area[0], 0x81);
    EXPECT_EQ(area[1] & 0x80, 0);  // one pad byte, then the header
    for (auto [id, align] : {std::pair{kInt, 4}, {kDouble, 8}, {kShort, 2}}) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(SKGetBagField(area, id)) % align, 0u) << id;
    }
}

TEST_F(BagTest, PresentFieldKeepsItsPlace) {
    unsigned char* area = buf_;
    Put(area, kDouble, 1.25);
    Put(area, kInt, 9);
    std::vector<unsigned char> before(area, area + kAreaSize);
    unsigned char* again = Ins(area, kDouble);
    EXPECT_EQ(again, SKGetBagField(area, kDouble));
    EXPECT_EQ(std::vector<unsigned char>(area, area + kAreaSize), before);
}

TEST_F(BagTest, EntriesStayInIdentifierOrder) {
    unsigned char* area = buf_;
    for (int id : {kText, kInt, kPair, kShort, kDouble}) ASSERT_NE(Ins(area, id), nullptr);
    std::vector<int> ids;
    for (int k = 0; k < SKGetBagNumFields(area); ++k) ids.push_back(SKGetBagFieldKeyID(area, k));
    EXPECT_EQ(ids, (std::vector<int>{kInt, kDouble, kShort, kText, kPair}));
    EXPECT_EQ(SKGetBagFieldKeyID(area, 5), 0);
    EXPECT_EQ(SKGetBagFieldKeyID(area, -1), 0);
}

TEST_F(BagTest, DeletedFieldIsReinsertedInItsOldPlace) {
    unsigned char* area = buf_;
    Put(area, kInt, 1);
    Put(area, kDouble, 2.0);
    unsigned char* old = SKGetBagField(area, kInt);
    EXPECT_EQ(SKDelBagField(area, kInt), kInt);
    EXPECT_EQ(SKGetBagField(area, kInt), nullptr);
    EXPECT_EQ(SKDelBagField(area, kInt), 0);
    EXPECT_EQ(SKGetBagNumFields(area), 1);
    EXPECT_EQ(Header(area)[0], 1);  // one free entry
    EXPECT_EQ(Ins(area, kInt), old);
    EXPECT_EQ(Header(area)[0], 0);
    EXPECT_EQ(Get<double>(area, kDouble), 2.0);
}

TEST_F(BagTest, FreedPlaceServesAFieldOfTheSameAlignmentAndLength) {
    unsigned char* area = buf_;
    Put(area, kDouble, 3.5);
    Put(area, kInt, 4);
    unsigned char* old = SKGetBagField(area, kDouble);
    ASSERT_EQ(SKDelBagField(area, kDouble), kDouble);
    EXPECT_EQ(Ins(area, kLongLong), old);  // LONG_LONG: alignment 8, 8 bytes, as DOUBLE
    EXPECT_EQ(SKGetBagField(area, kLongLong), old);
    EXPECT_EQ(SKGetBagField(area, kDouble), nullptr);
}

TEST_F(BagTest, FreedPlaceOfTheSmallestLargerLength) {
    unsigned char* area = buf_;
    for (int id : {kChars16, kChars8, kInt}) ASSERT_NE(Ins(area, id), nullptr);
    unsigned char* sixteen = SKGetBagField(area, kChars16);
    SKDelBagField(area, kChars16);
    SKDelBagField(area, kChars8);
    EXPECT_EQ(Ins(area, kChars12), sixteen);  // 8 is too short, 16 is the smallest that fits
}

TEST_F(BagTest, UnknownIdentifier) {
    unsigned char* area = buf_;
    EXPECT_EQ(Ins(area, 77), nullptr);
    EXPECT_EQ(area[0], 0);  // a failed first insertion leaves the area empty
    EXPECT_EQ(SKGetBagFieldKeyID2Name(77, bag_), nullptr);
    EXPECT_STREQ(SKGetBagFieldKeyID2Name(kPair, bag_), "p");
    EXPECT_EQ(SKGetBagFieldName2KeyID(const_cast<char*>("c12"), bag_), kChars12);
    EXPECT_EQ(SKGetBagFieldName2KeyID(const_cast<char*>("nope"), bag_), 0);
    EXPECT_EQ(SKGetBagFieldName2KeyID(nullptr, bag_), 0);
}

TEST_F(BagTest, NotABag) {
    unsigned char area[32] = {0x08, 1, 2, 3};  // first byte without bit 7
    EXPECT_EQ(Ins(area, kInt, sizeof area), nullptr);
    EXPECT_EQ(SKGetBagField(area, kInt), nullptr);
    EXPECT_EQ(SKDelBagField(area, kInt), 0);
    EXPECT_EQ(SKGetBagNumFields(area), 0);
    EXPECT_EQ(SKGetBagFieldKeyID(area, 0), 0);
    unsigned char zero[32] = {};
    EXPECT_EQ(SKGetBagNumFields(zero), 0);
    EXPECT_EQ(SKGetBagField(nullptr, kInt), nullptr);
    unsigned char badPad[32] = {0x84, 0x82, 0, 0};  // pad bytes of two alignments
    EXPECT_EQ(SKGetBagNumFields(badPad), 0);
    unsigned char tooBig[8] = {0xC1};  // alignment 65
    EXPECT_EQ(SKGetBagNumFields(tooBig), 0);
}

// An entry whose value offset lies outside the values the header describes (past its size,
// among the entries, or negative) makes the area no bag: every operation answers null or 0 and
// nothing is read or moved outside the area.
TEST_F(BagTest, EntryOutsideTheAreaIsNoBag) {
    for (int16_t off : {int16_t{kAreaSize}, int16_t{0x7000}, int16_t{4}, int16_t{-8}}) {
        SCOPED_TRACE(off);
        std::memset(buf_, 0, sizeof buf_);
        unsigned char* area = buf_ + 1;  // off its alignment: an access would move it
        Put(area, kInt, 5);
        Put(area, kDouble, 2.5);
        unsigned char* h = Header(area);
        std::memcpy(h + 4 + 4 + 2, &off, 2);  // the second entry's value offset
        EXPECT_EQ(SKGetBagNumFields(area), 0);
        EXPECT_EQ(SKGetBagField(area, kInt), nullptr);
        EXPECT_EQ(SKGetBagField(area, kDouble), nullptr);
        EXPECT_EQ(SKGetBagFieldKeyID(area, 0), 0);
        EXPECT_EQ(SKDelBagField(area, kInt), 0);
        EXPECT_EQ(Ins(area, kShort), nullptr);
    }
}

TEST_F(BagTest, MovedAreaRealignsAndKeepsItsValues) {
    unsigned char* area = buf_ + 1;
    Put(area, kDouble, -7.75);
    Put(area, kInt, 123);
    Put(area, kShort, static_cast<short>(-5));
    Put(area, kPair, Pair{9, 0.5});
    std::array<char, 20> text{};
    std::memcpy(text.data(), "moving text", 12);
    Put(area, kText, text);
    for (int to = 0; to < 16; ++to) {
        unsigned char* dst = buf_ + 256 + (kAreaSize + 32) * to + to;
        std::memcpy(dst, area, kAreaSize);
        EXPECT_EQ(Get<double>(dst, kDouble), -7.75) << to;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(Header(dst)) % 8, 0u) << to;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(SKGetBagField(dst, kDouble)) % 8, 0u) << to;
        EXPECT_EQ(Get<int>(dst, kInt), 123);
        EXPECT_EQ(Get<short>(dst, kShort), -5);
        Pair p = Get<Pair>(dst, kPair);
        EXPECT_EQ(p.a, 9);
        EXPECT_EQ(p.d, 0.5);
        EXPECT_STREQ(reinterpret_cast<char*>(SKGetBagField(dst, kText)), "moving text");
        // It goes on working where it now is.
        Put(dst, kChars4, 0x01020304);
        EXPECT_EQ(Get<int>(dst, kChars4), 0x01020304);
        area = dst;
    }
}

TEST_F(BagTest, FullAreaCompactsDroppingFreeEntries) {
    const int size = 64;  // header 4 after 8 pad bytes: 56 usable
    unsigned char* area = buf_;
    ASSERT_NE(Ins(area, kChars16, size), nullptr);
    std::memcpy(SKGetBagField(area, kChars16), "ABCDEFGHIJKLMNOP", 16);
    ASSERT_NE(Ins(area, kChars12, size), nullptr);
    ASSERT_NE(Ins(area, kDouble, size), nullptr);
    std::memcpy(SKGetBagField(area, kDouble), "\1\2\3\4\5\6\7\10", 8);
    ASSERT_EQ(SKDelBagField(area, kChars12), kChars12);
    // The 4 bytes take the freed 12; then the 8 bytes find no room below the values and the
    // entries, so the bag is rebuilt without its free entries.
    unsigned char* p = SKInsBagField(area, kChars4, bag_, size, sk_);
    ASSERT_NE(p, nullptr);
    p = SKInsBagField(area, kChars8, bag_, size, sk_);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(SKGetBagNumFields(area), 4);
    EXPECT_EQ(std::memcmp(SKGetBagField(area, kChars16), "ABCDEFGHIJKLMNOP", 16), 0);
    EXPECT_EQ(std::memcmp(SKGetBagField(area, kDouble), "\1\2\3\4\5\6\7\10", 8), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(SKGetBagField(area, kDouble)) % 8, 0u);
}

TEST_F(BagTest, FailedCompactionLeavesTheAreaUnchanged) {
    const int size = 48;  // 40 usable
    unsigned char* area = buf_;
    ASSERT_NE(Ins(area, kChars16, size), nullptr);
    ASSERT_NE(Ins(area, kChars8, size), nullptr);
    ASSERT_EQ(SKDelBagField(area, kChars8), kChars8);
    std::vector<unsigned char> before(area, area + size);
    EXPECT_EQ(SKInsBagField(area, kText, bag_, size, sk_), nullptr);  // 20 bytes never fit
    EXPECT_EQ(std::vector<unsigned char>(area, area + size), before);
}

TEST_F(BagTest, TheTwoHundredFiftySixthFieldIsRefused) {
    unsigned char* area = buf_;
    const int size = 4096;
    for (int id = 1; id <= 255; ++id) ASSERT_NE(SKInsBagField(area, id, many_, size, sk_), nullptr) << id;
    EXPECT_EQ(SKInsBagField(area, 256, many_, size, sk_), nullptr);
    EXPECT_EQ(SKGetBagNumFields(area), 255);
    EXPECT_EQ(SKGetBagFieldKeyID(area, 254), 255);
}

TEST_F(BagTest, FreeEntriesStopAtOneHundredTwentySeven) {
    unsigned char* area = buf_;
    const int size = 4096;
    for (int id = 1; id <= 130; ++id) ASSERT_NE(SKInsBagField(area, id, many_, size, sk_), nullptr);
    for (int id = 1; id <= 130; ++id) ASSERT_EQ(SKDelBagField(area, id), id);
    unsigned char* h = Header(area);
    EXPECT_EQ(h[0], 127);
    EXPECT_EQ(h[1], 0);
    // The most recently freed comes back first.
    unsigned char* last = SKInsBagField(area, 130, many_, size, sk_);
    EXPECT_NE(last, nullptr);
    EXPECT_EQ(h[0], 126);
}

}  // namespace
