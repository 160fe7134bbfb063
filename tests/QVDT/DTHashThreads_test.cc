// Hash tables shared by threads the way hosts share a table that is mostly read: walks under a
// readers' lock on two threads at once, changes under the writers' lock. A walk that only reads
// leaves the table as it was, so the table then resizes, adds, deletes and is freed as usual.
// Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "DTHash.h"
#include "OverlappingWalks.h"

namespace {

constexpr int kSteady = 64;  // pairs that stay throughout

char* Key(const std::string& s) { return const_cast<char*>(s.c_str()); }
void* Data(long v) { return reinterpret_cast<void*>(v); }

struct Seen {
    int steady = 0;
    const std::function<void()>* visited = nullptr;
};

int CountSteady(DTHashPtr, char* key, void*, void* ud) {
    auto* seen = static_cast<Seen*>(ud);
    (*seen->visited)();
    if (std::string(key).rfind("steady", 0) == 0) ++seen->steady;
    return 0;
}

TEST(HashThreads, TwoReadOnlyWalksAtOnceUnderAReadersLockLeaveTheTableAsItWas) {
    DTHashPtr h = DTHashCreate(31, 1, 1);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < kSteady; ++i) ASSERT_EQ(DTHashAdd(h, Key("steady" + std::to_string(i)), Data(i + 1)), 0);
    std::atomic<int> wrongWalks{0}, wrongEdits{0};
    qvtest::OverlappingWalks walks;
    walks.Run(
        300,
        [&](int role, const std::function<void()>& visited) {
            Seen seen;
            seen.visited = &visited;
            const int r = role == 0 ? DTHashEnum(h, CountSteady, &seen) : DTHashEnumSafe(h, CountSteady, &seen);
            if (r != 0 || seen.steady != kSteady) wrongWalks.fetch_add(1);
        },
        [&](int round) {
            // Each edit moves the walks of its own thread only; here there are none.
            if (DTHashAdd(h, Key("edit" + std::to_string(round)), Data(round + 1)) != 0) wrongEdits.fetch_add(1);
            if (round > 0 && DTHashDel(h, Key("edit" + std::to_string(round - 1))) != 0) wrongEdits.fetch_add(1);
            if (round % 10 == 9 && DTHashResize(h, round % 20 == 9 ? 37 : 31) != 0) wrongEdits.fetch_add(1);
        });
    EXPECT_EQ(wrongWalks.load(), 0);
    EXPECT_EQ(wrongEdits.load(), 0);
    // One thread alone: nothing of the walks is left on the table.
    EXPECT_EQ(DTHashResize(h, 101), 0);
    EXPECT_EQ(DTHashAdd(h, Key("alone"), Data(7)), 0);
    EXPECT_EQ(DTHashDel(h, Key("alone")), 0);
    EXPECT_EQ(DTHashDel(h, Key("edit299")), 0);
    EXPECT_EQ(DTHashEnum(h, nullptr, nullptr), kSteady);
    int numslot = 0;
    EXPECT_EQ(DTHashStat(h, &numslot, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(numslot, 101);
    EXPECT_EQ(DTHashDestroy(h), 0);  // freed now: the leak check of the sanitizer build sees to it
}

}  // namespace
