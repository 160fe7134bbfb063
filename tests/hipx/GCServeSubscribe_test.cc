// The subscription tables of the serving side without a network: key ranges, time stamps, the
// records sent per tick and the pump's pace, what installs nothing, and the START and STOP that
// other modules hear.
#include <gtest/gtest.h>

#include <cstring>

#include "GCEngineFixture.h"

namespace {

using namespace gctest;

// Calls the subscription table functions directly and compares their results with tables of cases.
// SetUp701 registers two modules that share RecordCall as their handler: one whose classes have
// chosen lengths, for the blocking arithmetic, and one whose quote class serves the filter and
// subscriber tests. The tests share process-wide state, so the ones that change unwrapped or
// GCG.BDg put it back to 0 or null before they end.
constexpr long kSized = 701;

// Static because the registration below receives this pointer's address, which must stay valid
// after the call returns.
SkeletonPtr& SizedDict() {
    static SkeletonPtr sk = qvtest::BuildDictionary({{StructType, 10, "Ten", 10, {qvtest::Str("T", 0, 10)}},
                                                     {StructType, 100, "Hundred", 100, {qvtest::Str("T", 0, 100)}},
                                                     {StructType, 2000, "Big", 2000, {qvtest::Str("T", 0, 2000)}}},
                                                    {});
    return sk;
}

// The static initialiser registers both modules on the first call only, while SetUpEngine runs on
// every call, so a test can start with this whatever ran before it.
void SetUp701() {
    static bool done = [] {
        SetUpEngine();
        MLRegisterModuleExt(kSized, const_cast<char*>("Sized"), &SizedDict(), nullptr, RecordCall, nullptr, nullptr,
                            nullptr);
        MLRegisterModuleExt(kApp, const_cast<char*>("QVApiMainModule"), &AppDict(), nullptr, RecordCall, nullptr, nullptr,
                            nullptr);
        return true;
    }();
    (void)done;
    SetUpEngine();
}

// 0 means the record is later than the subscriber's stamp, 1 that it is equal or older. The first
// word decides before the second: {6, 9} against {5, 99} gives 1 although 99 is greater than 9.
TEST(ServeTables, CheckTimeStampOK) {
    struct Case {
        unsigned long sub[2], rec[2];
        long want;
    } cases[] = {{{5, 2}, {5, 3}, 0}, {{5, 3}, {5, 3}, 1}, {{5, 3}, {5, 2}, 1}, {{5, 0}, {6, 0}, 0}, {{6, 9}, {5, 99}, 1}};
    for (Case& c : cases) EXPECT_EQ(CheckTimeStampOK(c.sub, c.rec), c.want) << c.sub[0] << "." << c.sub[1];
}

// The wanted values follow pack size over class length, halved while unwrapped is 0 and held
// between 1 and 20. 1000 / 100 gives 10, or 5 when halved; 1000 / 2000 gives 0, raised to 1; 4096
// / 10 gives 409, cut to 20. An unknown class gets 20 as well.
TEST(ServeTables, MaxBlockingClass) {
    SetUp701();
    struct Case {
        long classID;
        unsigned long pack;
        unsigned long unwrappedOn;
        long want;
    } cases[] = {{100, 1000, 0, 5}, {100, 1000, 1, 10}, {2000, 1000, 0, 1}, {10, 4096, 0, 20},
                 {10, 4096, 1, 20},  {999, 1000, 0, 20}, {100, 0, 0, 1}};
    for (const Case& c : cases) {
        unwrapped = c.unwrappedOn;
        EXPECT_EQ(MaxBlockingClass(kSized, c.classID, c.pack), c.want) << c.classID << " " << c.pack << " " << c.unwrappedOn;
    }
    unwrapped = 0;
    EXPECT_EQ(MaxBlockingClass(4242, 100, 1000), 20);  // no such module
}

TEST(ServeTables, SLOWTimerValue) {
    unwrapped = 0;
    EXPECT_EQ(SLOWTimerValue(), 4294967295UL);
    unwrapped = 1;
    EXPECT_EQ(SLOWTimerValue(), 400UL);  // the client's network load is 0
    unwrapped = 0;
}

// A record store that extracts the quote's number as its key.
long Extract(long, long, void* Record, void* Key) {
    // Works because the number is the first member of QuoteRec; moving it would make the filter
    // compare other bytes.
    std::memcpy(Key, Record, sizeof(unsigned long));
    return sizeof(unsigned long);
}

TEST(ServeTables, FilterSubscribe) {
    SetUp701();
    ProcbasedatiRec bd{};
    bd.BDExtractRecordKey = Extract;
    ObjPtr obj = SKFindObj(AppDict(), nullptr, kQuoteID);
    ASSERT_NE(obj, nullptr);
    KeyPtr key = SKGetKeyByID(obj, 1);
    ASSERT_NE(key, nullptr);
    auto req = [](SIB_QUERYTYPEEnum q, unsigned long k1, unsigned long k2) {
        SubscribeFilterInfoRec r{};
        r.QType = q;
        r.ClassID = kQuoteID;
        r.KeyNo = 1;
        r.Key1Len = r.Key2Len = sizeof(unsigned long);
        std::memcpy(r.Key1Value, &k1, sizeof k1);
        std::memcpy(r.Key2Value, &k2, sizeof k2);
        return r;
    };
    // 0 lets the record through, -1 holds it back. GT and LT exclude the key itself, BW includes
    // both ends (3 and 7 pass, 2 and 8 do not), and All and ONTIME ignore the keys.
    struct Case {
        SIB_QUERYTYPEEnum q;
        unsigned long k1, k2, rec;
        long want;
    } cases[] = {
        {SIB_QTypeGT, 5, 0, 5, -1}, {SIB_QTypeGT, 5, 0, 6, 0},  {SIB_QTypeSET, 5, 0, 5, 0}, {SIB_QTypeSET, 5, 0, 6, -1},
        {SIB_QTypeEQ, 5, 0, 5, 0},  {SIB_QTypeLT, 5, 0, 4, 0},  {SIB_QTypeLT, 5, 0, 5, -1}, {SIB_QTypeBW, 3, 7, 2, -1},
        {SIB_QTypeBW, 3, 7, 3, 0},  {SIB_QTypeBW, 3, 7, 7, 0},  {SIB_QTypeBW, 3, 7, 8, -1}, {SIB_QTypeAll, 3, 7, 99, 0},
        {SIB_QTypeONTIME, 3, 7, 99, 0},
    };
    // bd lives on this test's stack, so the global must be cleared before the test returns. The
    // ASSERTs that could leave early all come before this line.
    GCG.BDg = &bd;
    for (const Case& c : cases) {
        SubscribeFilterInfoRec r = req(c.q, c.k1, c.k2);
        QuoteRec q{c.rec, 0, ""};
        EXPECT_EQ(FilterSubscribe(key, &r, &q, nullptr, nullptr), c.want) << c.q << " " << c.k1 << " " << c.rec;
    }
    // Without a record store everything matches.
    GCG.BDg = nullptr;
    // Record 1 would fail GT 5 if its key were compared, so the 0 below shows that the comparison
    // is skipped.
    SubscribeFilterInfoRec r = req(SIB_QTypeGT, 5, 0);
    QuoteRec q{1, 0, ""};
    EXPECT_EQ(FilterSubscribe(key, &r, &q, nullptr, nullptr), 0);
}

TEST(ServeTables, RangesWithoutTheirKeysInstallNothing) {
    SetUp701();
    SubscribeFilterInfoRec r{};
    r.QType = SIB_QTypeBW;
    r.ClassID = kQuoteID;
    r.Key1Len = 4;
    long ts[2] = {0, 0};
    // No such connection, then a range request without its second key: nothing either way.
    EXPECT_EQ(GCInstallUpdateEntity(1, 1, kApp, ts, &r, 2, nullptr), 0UL);
    r.Key2Len = 0;
    EXPECT_EQ(GCGetSubscribeEntity(kApp, kQuoteID), nullptr);
}

TEST(ServeTables, FirstAndLastSubscriberAreAnnounced) {
    SetUp701();
    EXPECT_EQ(GCSetSubscribeEntity(kApp, kQuoteID, 4), 0);
    EXPECT_EQ(GCSetSubscribeEntity(kApp, kQuoteID, 4), -1);  // exists
    SubscribeFilterInfoRec r{};
    r.ClassID = kQuoteID;
    hipx::SetNextSubscribeKey(0);
    ASSERT_EQ(GCSetSubscribeUserE(1, 7, kApp, kQuoteID, &r, nullptr, 2, nullptr, 0), 0);
    SubscribeUserPtr u = GCGetSubscribeUserE(kApp, kQuoteID, 1, nullptr);  // 0 skipped
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(GCGetSubscribeEntity(kApp, kQuoteID)->NUsers, 1);
    // Drops what the set-up above recorded, so that the counts below cover the two resets alone.
    // The second reset finds no key 1 and must not add another STOP.
    Calls().clear();
    EXPECT_EQ(GCResetSubscribeUserE(kApp, kQuoteID, 1), 0);
    EXPECT_EQ(GCResetSubscribeUserE(kApp, kQuoteID, 1), -1);
    auto announced = [](SIB_SUBSCRIBETYPEEnum type) {
        int n = 0;
        for (const Call& c : Calls())
            if (c.classID == GCACTIVESUBSCRIBE_ID) {
                // The recorded entity is raw bytes, so it is copied into a typed record before its
                // fields are read.
                GCACTIVESUBSCRIBERec a;
                std::memcpy(&a, c.entity.data(), sizeof a);
                n += a.Type == type && a.ClassID == static_cast<unsigned long>(kQuoteID);
            }
        return n;
    };
    EXPECT_EQ(announced(SIB_SubscribeSTOP), 1);
    EXPECT_EQ(announced(SIB_SubscribeSTART), 0);
    // A new first subscriber of the existing class: START again.
    Calls().clear();
    // The class outlives its last subscriber, hence -1, yet the call still announces START: the
    // return value alone does not tell whether other modules were notified.
    EXPECT_EQ(GCSetSubscribeEntity(kApp, kQuoteID, 4), -1);
    EXPECT_EQ(announced(SIB_SubscribeSTART), 1);
}

}  // namespace
