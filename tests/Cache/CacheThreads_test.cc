// The sorted cache shared by threads the way hosts share one that is mostly read: walks under a
// readers' lock on two threads at once, changes under the writers' lock. Each walk's place is its
// own thread's, so the walks leave the cache as it was and it sorts and frees as usual. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "Cache.h"
#include "OverlappingWalks.h"

namespace {

constexpr long kSteady = 64;  // elements that stay throughout: 0 to 63

int CmpLong(CacheHeadPtr, CKeyPtr key, CKeyPtr elem) {
    const long a = *static_cast<long*>(key), b = *static_cast<long*>(elem);
    return a < b ? -1 : (a > b ? 1 : 0);
}

struct Seen {
    long steady = 0;
    const std::function<void()>* visited = nullptr;
};

int CountSteady(CacheHeadPtr, CKeyPtr elem, void* ud) {
    auto* seen = static_cast<Seen*>(ud);
    (*seen->visited)();
    if (*static_cast<long*>(elem) < kSteady) ++seen->steady;
    return 0;
}

TEST(CacheThreads, TwoReadOnlyWalksAtOnceUnderAReadersLockLeaveTheCacheAsItWas) {
    CacheHeadPtr c = CacheHeadCreate(0, sizeof(long), CmpLong, nullptr);
    ASSERT_NE(c, nullptr);
    for (long i = 0; i < kSteady; ++i) ASSERT_NE(CacheSortedAdd(c, &i), nullptr);
    std::atomic<int> wrongWalks{0}, wrongEdits{0};
    qvtest::OverlappingWalks walks;
    walks.Run(
        300,
        [&](int, const std::function<void()>& visited) {
            Seen seen;
            seen.visited = &visited;
            CacheEnum(c, CountSteady, &seen);
            if (seen.steady != kSteady) wrongWalks.fetch_add(1);
        },
        [&](int round) {
            long added = 1000 + round, gone = 999 + round;
            if (CacheSortedAdd(c, &added) == nullptr) wrongEdits.fetch_add(1);
            if (round > 0 && CacheSortedDel(c, &gone) != nullptr) wrongEdits.fetch_add(1);
            CacheSort(c);  // refused only while a walk of the cache runs on the sorting thread
        });
    EXPECT_EQ(wrongWalks.load(), 0);
    EXPECT_EQ(wrongEdits.load(), 0);
    EXPECT_EQ(c->NumElem, kSteady + 1);
    EXPECT_EQ(CacheHeadDestroy(c), nullptr);  // freed now: the leak check of the sanitizer build sees to it
}

}  // namespace
