// Shared checks of generated dictionaries (see DictCheck.h).
#include "DictCheck.h"

#include <gtest/gtest.h>

#include <cstring>

#include "AllocSeam.h"

namespace dictcheck {

// Names come in table order, which the failure sweep relies on. Each class must have a name, since
// a std::string cannot be made from null.
std::vector<std::string> ClassNames(SkeletonPtr sk) {
    std::vector<std::string> out;
    for (unsigned long p = 0; p < sk->NumObjs; p++) out.push_back(sk->Obj[p]->ObjName);
    return out;
}

namespace {

unsigned long KeyCount(SkeletonPtr sk) {
    unsigned long n = 0;
    for (unsigned long p = 0; p < sk->NumObjs; p++) n += sk->Obj[p]->NumKeys;
    return n;
}

}  // namespace

void ExpectWhole(SkeletonPtr sk) {
    ASSERT_EQ(std::memcmp(&sk->Signature, "SK01", 4), 0);
    // An empty dictionary may have null tables, as after a failed table allocation, so nothing
    // below applies to it.
    if (sk->NumObjs == 0) return;
    ASSERT_NE(sk->Obj, nullptr);
    ASSERT_NE(sk->ST, nullptr);
    std::set<long> positions;
    for (unsigned long r = 0; r < sk->NumObjs; r++) {
        // Equal neighbours are allowed, because several classes can share the identifier 0.
        if (r > 0) {
            EXPECT_LE(sk->ST[r - 1].TypeID, sk->ST[r].TypeID);
        }
        positions.insert(sk->ST[r].Position);
        // The cast turns a negative position into a huge one, so one comparison checks both ends
        // before Obj is indexed.
        ASSERT_LT(static_cast<unsigned long>(sk->ST[r].Position), sk->NumObjs);
        EXPECT_EQ(sk->Obj[sk->ST[r].Position]->TypeID, sk->ST[r].TypeID);
    }
    // As many different positions as rows means each class has exactly one row: positions 0, 0, 2
    // would leave a set of two for three classes.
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
        // 0 stands for no identifier, so such a class can be found only by name.
        if (o->TypeID != 0) {
            EXPECT_EQ(SKFindObj(sk, nullptr, o->TypeID), o) << o->ObjName;
        }
        for (unsigned long k = 0; k < o->NumKeys; k++) {
            const KeyDesc& key = o->Keys[k];
            EXPECT_NE(key.KeyName, nullptr) << o->ObjName;
            ASSERT_GT(key.NumSegs, 0u) << o->ObjName;
            ASSERT_NE(key.Segs, nullptr) << o->ObjName;
            unsigned long size = 0;
            for (unsigned long s = 0; s < key.NumSegs; s++) size += key.Segs[s].Len;
            EXPECT_EQ(key.KeySize, size) << o->ObjName;
        }
    }
}

FailureSweep SweepAllocationFailures(SkeletonPtr (*build)()) {
    FailureSweep sweep;
    allocseam::Reset();
    SkeletonPtr sk = build();
    sweep.allocations = allocseam::Count();
    if (sk == nullptr) {
        ADD_FAILURE() << "the build fails without a failing allocation";
        return sweep;
    }
    // The names are copied into strings, so they outlive the dictionary destroyed below.
    const std::vector<std::string> all = ClassNames(sk);
    const unsigned long keys = KeyCount(sk);
    _SKDestroySkeleton(sk);

    for (long n = 1; n <= sweep.allocations; n++) {
        allocseam::FailAt(n);
        sk = build();
        // Disarmed at once, so a countdown the build did not use up cannot hit a later allocation.
        allocseam::FailAt(0);
        if (n == 1) {
            EXPECT_EQ(sk, nullptr);
            continue;
        }
        if (sk == nullptr) {
            ADD_FAILURE() << "no dictionary when allocation " << n << " fails";
            continue;
        }
        ExpectWhole(sk);
        if (n <= 3) {
            EXPECT_EQ(sk->NumObjs, 0u) << n;  // one of the two tables
        } else {
            const std::vector<std::string> got = ClassNames(sk);
            // With 10 classes in all, 9 pass and 8 do not.
            EXPECT_GE(got.size() + 1, all.size()) << n;
            // The classes built are the build order less at most one.
            size_t j = 0;
            // From A, B, C with A, C built, B is recorded as dropped and j ends at 2. A class out
            // of order would leave j short.
            for (const std::string& name : all) {
                if (j < got.size() && got[j] == name) {
                    j++;
                } else {
                    sweep.dropped.insert(name);
                }
            }
            EXPECT_EQ(j, got.size()) << n;
            // All classes are there but a key is gone, so the failure hit a key's allocation.
            if (got.size() == all.size() && KeyCount(sk) < keys) sweep.buildsMissingAKey++;
        }
        _SKDestroySkeleton(sk);
    }
    return sweep;
}

}  // namespace dictcheck
