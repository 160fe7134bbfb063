// The handler-position cache of a callee under direct calls from several threads. The modules
// are registered on one thread only and MLSetMutexCallHandler is never called, as on the client
// road where other host threads make direct calls: each thread must still find the handlers of
// the class it called, never those of the class another thread called a moment before.
#include <atomic>
#include <thread>
#include <vector>

#include "MLTestModules.h"

using namespace mltest;

namespace {

struct Mismatches {
    std::atomic<long> wrong{0};
    std::atomic<long> handled{0};
};

// The handler of one class: its user data names the class it was registered on.
struct OnClass {
    long cls;
    Mismatches* seen;
};

long CheckClass(MLPtr, MLPtr, MLAction, long EntityID, void*, long, void*, int, long, void* ud) {
    auto* on = static_cast<OnClass*>(ud);
    on->seen->handled.fetch_add(1);
    if (EntityID != on->cls) on->seen->wrong.fetch_add(1);
    return 0;
}

using MLPositionCacheTest = MLTest;

TEST_F(MLPositionCacheTest, DirectCallsFromManyThreadsRunTheHandlersOfTheirOwnClass) {
    ASSERT_FALSE(ml::g_otherThread.load()) << "this program registers on one thread only";
    TestModule& callee = Add(1300, "Callee");
    TestModule& listener = Add(1301, "Listener");
    ASSERT_EQ(0, MLStart(3));
    Mismatches seen;
    OnClass onOrder{kOrder, &seen}, onTrade{kTrade, &seen}, onQuote{kQuote, &seen};
    ASSERT_EQ(0, MLSetHandler(listener.m, callee.m, kOrder, CheckClass, &onOrder));
    ASSERT_EQ(0, MLSetHandler(listener.m, callee.m, kTrade, CheckClass, &onTrade));
    ASSERT_EQ(0, MLSetHandler(listener.m, callee.m, kQuote, CheckClass, &onQuote));
    constexpr int kThreads = 4, kCalls = 5000;
    const long classes[] = {kOrder, kTrade, kQuote};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                long cls = classes[(i + t) % 3];
                MLCall(listener.m, callee.m, MLADD, cls, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(kThreads * kCalls, seen.handled.load());
    EXPECT_EQ(0, seen.wrong.load()) << "a handler ran for another class";
    ASSERT_FALSE(ml::g_otherThread.load());
}

}  // namespace
