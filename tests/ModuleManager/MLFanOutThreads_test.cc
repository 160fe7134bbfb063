// The class-handler fan-out reads the handler lists without the lock while no list changes. A
// second thread adds, replaces and clears a handler while the pumping thread fans out a stream of
// direct calls: once a change has returned and the pump has learnt of it, no fan-out may run what
// the change took away, nor miss what it added.
#include <atomic>
#include <cstdint>
#include <thread>

#include "MLTestModules.h"

using namespace mltest;

namespace {

// What the pump saw of the changing handler in one fan-out.
struct Seen {
    long ud = 0;  // the state the handler was set in (odd), 0 when it did not run
    long count = 0;
};
thread_local Seen tSeen;

long Changing(MLPtr, MLPtr, MLAction, long, void*, long, void*, int, long, void* ud) {
    tSeen.ud = static_cast<long>(reinterpret_cast<std::intptr_t>(ud));
    ++tSeen.count;
    return 0;
}

long Steady(MLPtr, MLPtr, MLAction, long, void*, long, void*, int, long, void* ud) {
    static_cast<std::atomic<long>*>(ud)->fetch_add(1, std::memory_order_relaxed);
    return 0;
}

using MLFanOutThreadsTest = MLTest;

TEST_F(MLFanOutThreadsTest, ChangesFromAnotherThreadShowInTheNextFanOut) {
    TestModule& callee = Add(2900, "Pumped");
    TestModule& steady = Add(2901, "Steady");
    TestModule& changing = Add(2902, "Changing");
    ASSERT_EQ(0, MLStart(3));
    std::atomic<long> steadyRuns{0};
    ASSERT_EQ(0, MLSetHandler(steady.m, callee.m, kTrade, Steady, &steadyRuns));
    // The state of the changing handler: odd = set with the state as its user data, even = cleared.
    std::atomic<long> published{0};  // the last state whose change returned
    std::atomic<long> started{0};    // the last state whose change began
    std::atomic<bool> stop{false};
    std::atomic<long> fanOuts{0};  // the pump's fan-outs so far
    constexpr long kStates = 4000;
    std::thread changer([&] {
        for (long s = 1; s <= kStates && !stop.load(); ++s) {
            started.store(s);
            if (s % 2 == 1)
                EXPECT_EQ(0, MLSetHandler(changing.m, callee.m, kTrade, Changing, reinterpret_cast<void*>(s)));
            else
                EXPECT_EQ(0, MLSetHandler(changing.m, callee.m, kTrade, nullptr, nullptr));
            // Leave the pump a few fan-outs in each state: counted, not guessed from a number of yields,
            // which on a shared machine took from a fraction of a second to minutes.
            const long seen = fanOuts.load();
            published.store(s, std::memory_order_release);
            while (fanOuts.load() < seen + 3 && !stop.load()) std::this_thread::yield();
        }
    });
    long stale = 0, missed = 0, calls = 0;
    while (published.load(std::memory_order_acquire) < kStates) {
        const long before = published.load(std::memory_order_acquire);
        tSeen = Seen{};
        MLCall(callee.m, callee.m, MLADD, kTrade, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
        ++calls;
        fanOuts.fetch_add(1);
        const long after = started.load();
        // A state older than the one known before the call is one a finished change replaced.
        if (tSeen.count != 0 && tSeen.ud < before) ++stale;
        // A handler set before the call, with no change begun until after it, must have run.
        if (before % 2 == 1 && after == before && tSeen.count == 0) ++missed;
    }
    stop.store(true);
    changer.join();
    EXPECT_EQ(0, stale) << "a fan-out ran a handler replaced or cleared before it started";
    EXPECT_EQ(0, missed) << "a fan-out missed a handler set before it started";
    EXPECT_EQ(calls, steadyRuns.load());
}

}  // namespace
