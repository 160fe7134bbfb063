// The incremental decoder's merge with a record store: module 1 publishes a table whose
// GetEQRecord gives the stored record of a key, and the positions that did not arrive take its
// values. The store is looked up once per process, so it is registered before any decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "GCMask.h"
#include "GCMaskFixture.h"
#include "MLHooks.h"
#include "Procbasedati.h"

using namespace maskfx;

namespace {

SkeletonPtr gDict = nullptr;
Keyed gStored{};
int gLookups = 0;

long StoredEQ(long typeId, long keyId, void* record) {
    ++gLookups;
    if (typeId != kKeyedID || keyId != kKeyedKey) return 1;
    Keyed asked;
    std::memcpy(&asked, record, sizeof asked);
    if (asked.id != gStored.id || std::strncmp(asked.sym, gStored.sym, sizeof asked.sym) != 0) return 1;
    std::memcpy(record, &gStored, sizeof gStored);
    return 0;
}

ProcbasedatiRec gStore = [] {
    ProcbasedatiRec r{};
    r.GetEQRecord = StoredEQ;
    return r;
}();

class GCMaskMergeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        MLInit();
        gDict = Build();
        ASSERT_NE(MLRegister(1, const_cast<char*>("RecordStore"), &gDict, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &gStore, ML_REG_SYNCRO),
                  nullptr);
        gStored = Keyed{};
        gStored.id = 3;
        std::strcpy(gStored.sym, "ABC");
        gStored.px = 1.0;
        gStored.f = 4.0f;
        std::memcpy(gStored.raw, "wxyz", 4);
        gStored.qty = 9;
        std::memcpy(gStored.tag, "old", 3);
    }
};

// An update of key (id, sym) carrying px 2.5 only, besides the key.
Bytes PxUpdate(int id, const unsigned char* mask = nullptr) {
    Keyed pair[2] = {};
    pair[0].id = pair[1].id = id;
    std::strcpy(pair[0].sym, "ABC");
    std::strcpy(pair[1].sym, "ABC");
    pair[0].px = 2.5;
    std::vector<unsigned char> out(2048);
    long len = static_cast<long>(out.size());
    EXPECT_EQ(SKMaskMsg2NetBuff(gDict, nullptr, kKeyedID, pair, out.data(), &len, 0, const_cast<unsigned char*>(mask),
                                MASKEDINC, kKeyedKey, SENDING, EntityRWT),
              0);
    out.resize(static_cast<size_t>(len));
    return out;
}

Keyed DecodeUpdate(const Bytes& wire, const unsigned char* mask, std::vector<unsigned char>* full) {
    Keyed out{};
    long typeId = kKeyedID, room = sizeof out, maskLen = 0;
    full->assign(64, 0);
    EXPECT_EQ(SKMaskIncNetBuff2Msg(gDict, nullptr, &typeId, const_cast<unsigned char*>(wire.data()),
                                   static_cast<long>(wire.size()), &out, &room, const_cast<unsigned char*>(mask), 1,
                                   kKeyedKey, EntityRWT, full->data(), &maskLen),
              0);
    return out;
}

TEST_F(GCMaskMergeTest, PositionsThatDidNotArriveTakeTheStoredValues) {
    std::vector<unsigned char> full;
    const int before = gLookups;
    Keyed got = DecodeUpdate(PxUpdate(3), nullptr, &full);
    EXPECT_EQ(gLookups, before + 1);
    EXPECT_EQ(full[0], 0x07);  // what arrived: the key and px
    EXPECT_EQ(got.id, 3);
    EXPECT_STREQ(got.sym, "ABC");
    EXPECT_EQ(got.px, 2.5);  // arrived: kept
    EXPECT_EQ(got.f, 4.0f);  // from the store
    EXPECT_EQ(std::memcmp(got.raw, "wxyz", 4), 0);
    EXPECT_EQ(got.qty, 9);
    EXPECT_EQ(std::memcmp(got.tag, "old", 4), 0);
}

TEST_F(GCMaskMergeTest, NoMergeWhenTheFieldMaskExcludesSomething) {
    // The change bits count included positions only: with an exclusion they would name other
    // fields than the merge's walk, so the values stay as decoded.
    auto qtyOut = MaskOf({5});
    std::vector<unsigned char> full;
    const int before = gLookups;
    Keyed got = DecodeUpdate(PxUpdate(3, qtyOut.data()), qtyOut.data(), &full);
    EXPECT_EQ(gLookups, before);
    EXPECT_EQ(got.px, 2.5);
    EXPECT_EQ(got.f, 0.0f);
    EXPECT_EQ(got.qty, 0);
    // A mask that excludes nothing still merges.
    auto none = MaskOf({});
    got = DecodeUpdate(PxUpdate(3, none.data()), none.data(), &full);
    EXPECT_EQ(got.qty, 9);
}

TEST_F(GCMaskMergeTest, NoStoredRecordLeavesTheDecodedValues) {
    std::vector<unsigned char> full;
    Keyed got = DecodeUpdate(PxUpdate(4), nullptr, &full);
    EXPECT_EQ(got.id, 4);
    EXPECT_EQ(got.px, 2.5);
    EXPECT_EQ(got.f, 0.0f);
    EXPECT_EQ(got.qty, 0);
}

TEST_F(GCMaskMergeTest, MergeWalkNumbersNestedElementsLikeTheCodec) {
    // a 0, s 1, p[0].x 2, p[0].y 3, p[1].x 4, p[1].y 5, d 6..8; bits 1, 4 and 7 arrived.
    Nested stored{};
    stored.a = 10;
    std::strcpy(stored.s, "old");
    stored.p[0] = {20, 30};
    stored.p[1] = {40, 50};
    stored.d[0] = 60;
    stored.d[1] = 70;
    stored.d[2] = 80;
    Nested now{};
    std::strcpy(now.s, "new");
    now.p[1].x = 4;
    now.d[1] = 7;
    unsigned char inc[1028] = {};
    inc[0] = 0x92;  // bits 1, 4, 7
    unsigned long pos = 0;
    EXPECT_EQ(FillChangedFields(reinterpret_cast<char*>(&stored), reinterpret_cast<char*>(&now), nullptr, 0, 9, inc,
                                &pos, kNestedID, nullptr, gDict),
              0);
    EXPECT_EQ(pos, 9u);
    EXPECT_EQ(now.a, 10);
    EXPECT_STREQ(now.s, "new");
    EXPECT_EQ(now.p[0].x, 20);
    EXPECT_EQ(now.p[0].y, 30);
    EXPECT_EQ(now.p[1].x, 4);
    EXPECT_EQ(now.p[1].y, 50);
    EXPECT_EQ(now.d[0], 60);
    EXPECT_EQ(now.d[1], 7);
    EXPECT_EQ(now.d[2], 80);
    // Bits at or past IncLen count as clear: with IncLen 5, d[1] takes the stored value too.
    now.d[1] = 7;
    pos = 0;
    FillChangedFields(reinterpret_cast<char*>(&stored), reinterpret_cast<char*>(&now), nullptr, 0, 5, inc, &pos,
                      kNestedID, nullptr, gDict);
    EXPECT_EQ(now.d[1], 70);
    EXPECT_EQ(now.p[1].x, 4);
    // An enumeration class answers 1 and touches nothing.
    ObjPtr color = SKFindObj(gDict, const_cast<char*>("MkColor"), 0);
    ASSERT_NE(color, nullptr);
    pos = 0;
    EXPECT_EQ(FillChangedFields(reinterpret_cast<char*>(&stored), reinterpret_cast<char*>(&now), nullptr, 0, 9, inc,
                                &pos, 0, const_cast<char*>("MkColor"), gDict),
              1);
}

}  // namespace
