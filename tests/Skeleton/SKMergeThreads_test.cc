// Change-mask merges on two threads at once: both meet the classes of a fresh dictionary together,
// so they build and publish its bit tables and field caches side by side. Built also under
// ThreadSanitizer (label "threads").
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "SKField.h"
#include "SKFixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Job {
    long typeId;
    unsigned long size;
    Bytes mask;
    Bytes fresh;
    Bytes stored;
    Bytes merged;  // what the plain walk gives, on another copy of the dictionary
    long firstChanged;  // the walk's answer for the element at offset 0
};

std::vector<Job> Jobs(SkeletonPtr reference) {
    std::mt19937 rng(7);
    std::vector<Job> jobs;
    for (unsigned long k = 0; k < reference->NumObjs; ++k) {
        ObjPtr cls = reference->Obj[k];
        if (cls->Type == EnumType || cls->Type == BagType || cls->TypeID == 0 || cls->ObjSize == 0) continue;
        Job j{cls->TypeID, cls->ObjSize, Bytes(cls->ObjSize + 1), Bytes(cls->ObjSize), Bytes(cls->ObjSize), {}, 0};
        for (auto& b : j.mask) b = static_cast<unsigned char>(rng() & rng());  // about a quarter of the bits
        for (auto& b : j.fresh) b = rng() % 7 == 0 ? 0 : static_cast<unsigned char>(rng());
        for (auto& b : j.stored) b = static_cast<unsigned char>(rng());
        j.merged = j.stored;
        FillOldEntityWalk(reinterpret_cast<char*>(j.merged.data()), j.typeId, j.fresh.data(), j.mask.data(),
                          static_cast<long>(j.size * 8), reference);
        j.firstChanged = IsThisFieldChangedWalk(0, j.typeId, j.mask.data(), static_cast<long>(j.size * 8), reference);
        jobs.push_back(std::move(j));
    }
    return jobs;
}

// Threads that share a dictionary look classes up under a lock, as the client interface does.
std::mutex g_lookupLock;
ObjPtr LockedFind(SkeletonPtr sk, char* name, long typeId) {
    std::lock_guard<std::mutex> hold(g_lookupLock);
    return _SKFindObj(sk, name, typeId);
}

TEST(SKMergeThreads, TwoThreadsMergeTheSameFreshClasses) {
    SkeletonPtr reference = qvtest::BuildLargeFixture();
    const std::vector<Job> jobs = Jobs(reference);
    _SKDestroySkeleton(reference);
    ASSERT_FALSE(jobs.empty());

    SKSetPersFindObj(LockedFind);
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SkeletonPtr sk = qvtest::BuildLargeFixture();  // no class of it tabled yet
        std::atomic<int> wrong{0};
        std::barrier start(2);
        auto work = [&] {
            start.arrive_and_wait();
            for (const Job& j : jobs) {
                Bytes entity = j.stored;
                FillOldEntity(reinterpret_cast<char*>(entity.data()), j.typeId, const_cast<unsigned char*>(j.fresh.data()),
                              const_cast<unsigned char*>(j.mask.data()), static_cast<long>(j.size * 8), sk);
                if (entity != j.merged) ++wrong;
                if (IsThisFieldChanged(0, j.typeId, const_cast<unsigned char*>(j.mask.data()),
                                       static_cast<long>(j.size * 8), sk) != j.firstChanged)
                    ++wrong;
            }
        };
        std::thread other(work);
        work();
        other.join();
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
        _SKDestroySkeleton(sk);
    }
    SKSetPersFindObj(nullptr);
}

}  // namespace
