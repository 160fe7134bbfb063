// Building the gateway dictionary: the class filter, the key, independent builds, and memory
// running out at each allocation of the build in turn (nothing half-built, nothing leaked).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "AllocSeam.h"
#include "SKCodec.h"
#include "hipx.h"

namespace {

struct Call {
    long id;
    std::string name;
};
std::vector<Call> gCalls;

int Record(long id, char* name) {
    gCalls.push_back({id, name});
    return 1;
}
int RefuseAll(long, char*) { return 0; }
int OnlyIdentified(long id, char*) { return id != 0; }
int NoUserDesc(long, char* name) { return std::strcmp(name, "GC_USER_DESC") != 0; }

std::vector<std::string> Names(SkeletonPtr sk) {
    std::vector<std::string> out;
    for (unsigned long p = 0; p < sk->NumObjs; p++) out.push_back(sk->Obj[p]->ObjName);
    return out;
}

// Every count in the dictionary is backed by its table, every class is found by its name and
// identifier, and the identifier table is sorted with one row per class.
void ExpectWhole(SkeletonPtr sk) {
    ASSERT_EQ(std::memcmp(&sk->Signature, "SK01", 4), 0);
    if (sk->NumObjs == 0) return;
    ASSERT_NE(sk->Obj, nullptr);
    ASSERT_NE(sk->ST, nullptr);
    std::set<long> positions;
    for (unsigned long r = 0; r < sk->NumObjs; r++) {
        if (r > 0) {
            EXPECT_LE(sk->ST[r - 1].TypeID, sk->ST[r].TypeID);
        }
        positions.insert(sk->ST[r].Position);
        ASSERT_LT(static_cast<unsigned long>(sk->ST[r].Position), sk->NumObjs);
        EXPECT_EQ(sk->Obj[sk->ST[r].Position]->TypeID, sk->ST[r].TypeID);
    }
    EXPECT_EQ(positions.size(), sk->NumObjs);
    for (unsigned long p = 0; p < sk->NumObjs; p++) {
        ObjPtr o = sk->Obj[p];
        ASSERT_NE(o, nullptr) << p;
        ASSERT_NE(o->ObjName, nullptr) << p;
        ASSERT_GT(o->NumFields, 0u) << o->ObjName;
        ASSERT_NE(o->Field, nullptr) << o->ObjName;
        for (unsigned long i = 0; i < o->NumFields; i++) {
            EXPECT_NE(o->Field[i].FieldName, nullptr) << o->ObjName;
            EXPECT_NE(o->Field[i].FieldType, nullptr) << o->ObjName;
        }
        EXPECT_EQ(SKFindObj(sk, o->ObjName, 0), o) << o->ObjName;
        if (o->TypeID != 0) {
            EXPECT_EQ(SKFindObj(sk, nullptr, o->TypeID), o) << o->ObjName;
        }
        for (unsigned long k = 0; k < o->NumKeys; k++) {
            EXPECT_NE(o->Keys[k].KeyName, nullptr);
            EXPECT_EQ(o->Keys[k].NumSegs, 2u);
            EXPECT_NE(o->Keys[k].Segs, nullptr);
        }
    }
}

TEST(GCBuild, FilterIsAskedOncePerClassInBuildOrder) {
    gCalls.clear();
    SkeletonPtr sk = xInitSkeletonhipx(Record);
    ASSERT_NE(sk, nullptr);
    ASSERT_EQ(gCalls.size(), 141u);
    const std::vector<std::string> built = Names(sk);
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
    EXPECT_EQ(std::memcmp(&sk->Signature, "SK01", 4), 0);
    EXPECT_EQ(sk->NumObjs, 0u);
    EXPECT_EQ(SKFindObj(sk, const_cast<char*>("GC_USER_DESC"), 0), nullptr);
    EXPECT_EQ(SKFindObj(sk, nullptr, 100), nullptr);
    _SKDestroySkeleton(sk);
}

TEST(GCBuild, OnlyIdentifiedClassesTakeDensePositions) {
    SkeletonPtr full = InitSkeletonhipx();
    SkeletonPtr sk = xInitSkeletonhipx(OnlyIdentified);
    ASSERT_EQ(sk->NumObjs, 110u);
    std::vector<std::string> expected;
    for (unsigned long p = 0; p < full->NumObjs; p++)
        if (full->Obj[p]->TypeID != 0) expected.push_back(full->Obj[p]->ObjName);
    EXPECT_EQ(Names(sk), expected);
    ExpectWhole(sk);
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
    EXPECT_STREQ(sk->Obj[73]->ObjName, "GC_FLOWTYPE");
    EXPECT_STREQ(sk->Obj[74]->ObjName, "GCACTIVESUBSCRIBE");
    for (unsigned long p = 0; p < sk->NumObjs; p++) EXPECT_EQ(sk->Obj[p]->NumKeys, 0u);
    _SKDestroySkeleton(sk);
}

TEST(GCBuild, TwoBuildsAreIndependent) {
    SkeletonPtr a = InitSkeletonhipx();
    SkeletonPtr b = InitSkeletonhipx();
    ASSERT_NE(a, b);
    EXPECT_EQ(Names(a), Names(b));
    _SKDestroySkeleton(a);
    GC_LOGIN_REQRec r{};
    std::strcpy(r.SIB.UserName, "trader");
    char out[512];
    long len = sizeof out;
    ASSERT_EQ(SKxMsg2NetBuff(b, nullptr, GC_LOGIN_REQ_ID, &r, out, &len, 0), 0);
    EXPECT_EQ(len, 16 + 32 + 8);  // header, empty login, "trader" as 4 + 8 bytes
    EXPECT_EQ(SKFindObj(b, const_cast<char*>("GC_USER_DESC"), 0)->NumKeys, 1u);
    _SKDestroySkeleton(b);
}

// Memory runs out at the n-th allocation of the build, for every n: the result is null (no
// descriptor), empty (no tables) or whole with at most the one class or key that the failure
// hit left out. Leaks show under the address sanitizer.
TEST(GCBuild, AllocationFailureAtEveryStepLeavesNothingHalfBuilt) {
    allocseam::Reset();
    SkeletonPtr sk = InitSkeletonhipx();
    const long total = allocseam::Count();
    ASSERT_NE(sk, nullptr);
    const std::vector<std::string> all = Names(sk);
    _SKDestroySkeleton(sk);
    ASSERT_GT(total, 141 * 3);

    std::set<std::string> dropped;
    int withoutKey = 0;
    for (long n = 1; n <= total; n++) {
        allocseam::FailAt(n);
        sk = InitSkeletonhipx();
        allocseam::FailAt(0);
        if (n == 1) {
            EXPECT_EQ(sk, nullptr);
            continue;
        }
        ASSERT_NE(sk, nullptr) << n;
        ExpectWhole(sk);
        if (n <= 3) {
            EXPECT_EQ(sk->NumObjs, 0u) << n;
        } else {
            const std::vector<std::string> got = Names(sk);
            EXPECT_GE(got.size(), all.size() - 1) << n;
            // The classes built are the build order less at most one.
            size_t j = 0;
            for (const std::string& name : all) {
                if (j < got.size() && got[j] == name) {
                    j++;
                } else {
                    dropped.insert(name);
                }
            }
            EXPECT_EQ(j, got.size()) << n;
            ObjPtr user = SKFindObj(sk, const_cast<char*>("GC_USER_DESC"), 0);
            if (user != nullptr && user->NumKeys == 0) withoutKey++;
        }
        _SKDestroySkeleton(sk);
    }
    // Every class was hit by some failure, and so was the key.
    EXPECT_EQ(dropped.size(), all.size());
    EXPECT_GT(withoutKey, 0);
}

}  // namespace
