// Building the gateway dictionary: the class filter, the key, independent builds, and memory
// running out at each allocation of the build in turn (nothing half-built, nothing leaked).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "DictCheck.h"
#include "SKCodec.h"
#include "hipx.h"

namespace {

struct Call {
    long id;
    std::string name;
};
std::vector<Call> gCalls;

// A nonzero answer keeps the class, so this filter logs each question and still lets the whole
// dictionary be built.
int Record(long id, char* name) {
    gCalls.push_back({id, name});
    return 1;
}
int RefuseAll(long, char*) { return 0; }
int OnlyIdentified(long id, char*) { return id != 0; }
int NoUserDesc(long, char* name) { return std::strcmp(name, "GC_USER_DESC") != 0; }

using dictcheck::ClassNames;
using dictcheck::ExpectWhole;

TEST(GCBuild, FilterIsAskedOncePerClassInBuildOrder) {
    // The log is global, so a repeated run in the same process would otherwise add to the earlier
    // count.
    gCalls.clear();
    SkeletonPtr sk = xInitSkeletonhipx(Record);
    ASSERT_NE(sk, nullptr);
    ASSERT_EQ(gCalls.size(), 141u);
    const std::vector<std::string> built = ClassNames(sk);
    // Call i can be held against position i only because nothing was refused; one refusal would
    // shift the positions after it.
    for (size_t i = 0; i < gCalls.size(); i++) {
        EXPECT_EQ(gCalls[i].name, built[i]);
        EXPECT_EQ(gCalls[i].id, sk->Obj[i]->TypeID);
    }
    EXPECT_EQ(gCalls[0].name, "SIB_LOGINUSERTYPE");
    EXPECT_EQ(gCalls[1].id, 100);
    EXPECT_EQ(gCalls[140].name, "GC_CHANGE_PWD_RES");
    EXPECT_EQ(gCalls[140].id, 99);
    _SKDestroySkeleton(sk);
}

TEST(GCBuild, RefusingEverythingLeavesAnEmptyDictionary) {
    SkeletonPtr sk = xInitSkeletonhipx(RefuseAll);
    ASSERT_NE(sk, nullptr);
    // The signature is compared as four raw bytes, with no terminator.
    EXPECT_EQ(std::memcmp(&sk->Signature, "SK01", 4), 0);
    EXPECT_EQ(sk->NumObjs, 0u);
    EXPECT_EQ(SKFindObj(sk, const_cast<char*>("GC_USER_DESC"), 0), nullptr);
    EXPECT_EQ(SKFindObj(sk, nullptr, 100), nullptr);
    _SKDestroySkeleton(sk);
}

TEST(GCBuild, OnlyIdentifiedClassesTakeDensePositions) {
    SkeletonPtr full = InitSkeletonhipx();
    SkeletonPtr sk = xInitSkeletonhipx(OnlyIdentified);
    // 110 of the 141 classes have a nonzero id, so the filter refuses 31.
    ASSERT_EQ(sk->NumObjs, 110u);
    std::vector<std::string> expected;
    // Walking the full build by position gives the expected names in build order, which the
    // filtered build must keep.
    for (unsigned long p = 0; p < full->NumObjs; p++)
        if (full->Obj[p]->TypeID != 0) expected.push_back(full->Obj[p]->ObjName);
    EXPECT_EQ(ClassNames(sk), expected);
    ExpectWhole(sk);
    // ST runs by ascending id and not by build position: entry 0 holds 90 and entry 109 holds 199,
    // although in a full build id 100 sits at position 1 and 99 comes last.
    for (long r = 0; r < 110; r++) EXPECT_EQ(sk->ST[r].TypeID, 90 + r);
    // Fields of enumeration or sub-record type are kept, with no class to encode them by.
    ObjPtr login = SKFindObj(sk, nullptr, SIB_LOGIN_REQ_ID);
    EXPECT_STREQ(login->Field[2].FieldType, "SIB_LOGINUSERTYPE");
    EXPECT_EQ(SKFindObj(sk, login->Field[2].FieldType, 0), nullptr);
    EXPECT_EQ(SKFindObj(sk, const_cast<char*>("GC_USER_DESC"), 0)->NumKeys, 1u);
    _SKDestroySkeleton(sk);
    _SKDestroySkeleton(full);
}

TEST(GCBuild, RefusedUserClassHasNoKeyAndLaterPositionsShift) {
    SkeletonPtr sk = xInitSkeletonhipx(NoUserDesc);
    ASSERT_EQ(sk->NumObjs, 140u);
    ExpectWhole(sk);
    EXPECT_EQ(SKFindObj(sk, const_cast<char*>("GC_USER_DESC"), 0), nullptr);
    EXPECT_EQ(SKFindObj(sk, nullptr, GC_USER_DESC_ID), nullptr);
    // The refused class leaves no gap: its neighbours stand side by side at 73 and 74.
    EXPECT_STREQ(sk->Obj[73]->ObjName, "GC_FLOWTYPE");
    EXPECT_STREQ(sk->Obj[74]->ObjName, "GCACTIVESUBSCRIBE");
    // The user class carries the dictionary's only key, so without it every class must report
    // none.
    for (unsigned long p = 0; p < sk->NumObjs; p++) EXPECT_EQ(sk->Obj[p]->NumKeys, 0u);
    _SKDestroySkeleton(sk);
}

TEST(GCBuild, TwoBuildsAreIndependent) {
    SkeletonPtr a = InitSkeletonhipx();
    SkeletonPtr b = InitSkeletonhipx();
    ASSERT_NE(a, b);
    EXPECT_EQ(ClassNames(a), ClassNames(b));
    // The first dictionary goes before the second is used, so storage shared between them would
    // show up in the encoding and key checks below.
    _SKDestroySkeleton(a);
    GC_LOGIN_REQRec r{};
    std::strcpy(r.SIB.UserName, "trader");
    char out[512];
    // On entry the length is the room in the buffer; after the call it is the bytes written, here
    // 56.
    long len = sizeof out;
    ASSERT_EQ(SKxMsg2NetBuff(b, nullptr, GC_LOGIN_REQ_ID, &r, out, &len, 0), 0);
    EXPECT_EQ(len, 16 + 32 + 8);  // header, empty login, "trader" as 4 + 8 bytes
    EXPECT_EQ(SKFindObj(b, const_cast<char*>("GC_USER_DESC"), 0)->NumKeys, 1u);
    _SKDestroySkeleton(b);
}

// Memory runs out at each allocation of the build in turn.
TEST(GCBuild, AllocationFailureAtEveryStepLeavesNothingHalfBuilt) {
    const dictcheck::FailureSweep sweep = dictcheck::SweepAllocationFailures(InitSkeletonhipx);
    // More than 423 allocations, over three per class, show that the sweep went deep into the
    // build and did not stop early.
    EXPECT_GT(sweep.allocations, 141 * 3);
    // Every class was hit by some failure, and so was the key.
    EXPECT_EQ(sweep.dropped.size(), 141u);
    EXPECT_GT(sweep.buildsMissingAKey, 0);
}

}  // namespace
