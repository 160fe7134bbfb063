// The daemon library's process-wide state reached from several threads: a loop on a thread of
// its own woken by the signals the main thread takes, the quit request and the real-time timer
// switch read by worker turns, the pending counter raised off the loop's thread, and the daemon
// name read while other threads rename it. What runs the loop or starts workers runs in a
// forked child.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Apt.h"
#include "DGChild.h"
#include "Deamon.h"

// A race found in a forked child ends the child at once, so its parent sees the failure.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }

using dgtest::RunInChild;

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits up to limitMs for cond to hold.
template <typename Cond>
bool Eventually(Cond cond, long limitMs = 3000) {
    auto t0 = Clock::now();
    while (!cond()) {
        if (ElapsedMs(t0) > limitMs) return false;
        SleepMs(1);
    }
    return true;
}

std::atomic<bool> g_loopStarted{false};
std::atomic<int> g_ticks{0};
int g_waitMs = 0;               // the host's wait on the loop's thread
std::atomic<int> g_waitsBegun{0};

void HostWait(long after) {
    if (after) return;
    g_waitsBegun.fetch_add(1);
    poll(nullptr, 0, g_waitMs);
}

// Sends SIGTERM to this process (taken by the calling thread, the process's first) once the
// loop's thread is inside its wait: ThreadSanitizer defers a signal that reaches a thread
// outside a blocking call and was seen to lose it there.
void SigtermDuringTheLoopsWait() {
    while (g_waitsBegun.load() == 0) poll(nullptr, 0, 1);
    poll(nullptr, 0, 20);
    kill(getpid(), SIGTERM);
}

void TickThrice(LTUD) {
    if (g_ticks.fetch_add(1) + 1 == 3) DEAMONStopDef();
}

// A stop procedure that ends the loop, for stop signals asked to call it.
bool g_withStopProc = false;
std::atomic<int> g_stopCalls{0};
Clock::time_point g_t0;
std::atomic<long> g_stopMs{-1};
void StopAndEnd() {
    g_stopCalls.fetch_add(1);
    g_stopMs.store(ElapsedMs(g_t0));
    DEAMONStopDef();
}

// User data: a timer interval to install at the start, 0 for none.
void LoopEvents(DEAMONEvents e, LTUD ud) {
    if (e != DEAMONEventStart) return;
    if (ud) DEAMONInstallTimerHandler(static_cast<unsigned long>(ud), TickThrice, 0);
    if (g_withStopProc) {
        DEAMONInstallStopProc(StopAndEnd);
        DEAMONSetCallUnixStop();
    }
    g_loopStarted.store(true);
}

// Runs the daemon loop on a thread of its own; the host waits waitMs in each turn.
std::thread StartLoopThread(int waitMs, LTUD timerMs) {
    g_loopStarted.store(false);
    g_waitsBegun.store(0);
    g_waitMs = waitMs;
    return std::thread([timerMs] {
        DEAMONStart(const_cast<char*>("thread"), nullptr, 0);
        DEAMONInstallServerWait(HostWait);
        DEAMONStart(const_cast<char*>("thread"), LoopEvents, timerMs);
    });
}

// The real-time timer and a stop signal go to the main thread, which waits with a long
// time-out; the loop's own wait of 2 s still ends at once. A stop signal asked to call the
// stop procedure calls it once, at once (the loop then ends after its next wait).
TEST(DGLoopThread, SignalsWakeALoopOnASecondThread) {
    const struct {
        const char* name;
        bool bySigterm;
        bool stopProc;
    } cases[] = {
        {"20 ms timer", false, false},
        {"SIGTERM", true, false},
        {"SIGTERM to the stop procedure", true, true},
    };
    for (const auto& c : cases) {
        auto r = RunInChild(
            [&c] {
                const bool bySigterm = c.bySigterm;
                g_withStopProc = c.stopProc;
                int ended[2];
                if (pipe(ended) != 0) return 10;
                auto t0 = Clock::now();
                g_t0 = t0;
                std::thread loop = StartLoopThread(2000, bySigterm ? 0 : 20);
                std::atomic<long> loopMs{-1};
                std::thread joiner([&] {
                    loop.join();
                    loopMs.store(ElapsedMs(t0));
                    char c = 1;
                    (void)write(ended[1], &c, 1);
                });
                while (!g_loopStarted.load()) poll(nullptr, 0, 1);
                if (bySigterm) SigtermDuringTheLoopsWait();
                struct pollfd p = {ended[0], POLLIN, 0};
                while (poll(&p, 1, 10000) != 1) {
                }
                joiner.join();
                if (!bySigterm && g_ticks.load() != 3) return 1;
                if (g_stopCalls.load() != (c.stopProc ? 1 : 0)) return 3;
                long wokenMs = c.stopProc ? g_stopMs.load() : loopMs.load();
                return wokenMs < 1500 ? 0 : 2;  // a whole wait of 2 s otherwise
            },
            15000);
        EXPECT_TRUE(r.ExitedWith(0)) << c.name << ": status " << r.status;
    }
}

// Workers without modules that turn every millisecond, counting their turns.
std::atomic<int> g_workerTurns{0};
void* NoModules(void*) { return nullptr; }
int EveryMs(void*) {
    g_workerTurns.fetch_add(1);
    return 1;
}

bool TurnsStopped() {
    int before = g_workerTurns.load();
    SleepMs(50);
    return g_workerTurns.load() == before;
}

// Worker turns read the quit request while the loop's start clears it, a stop signal or
// DEAMONStopDef sets it, and the loop takes it; the workers end by themselves with the loop.
TEST(DGShared, QuitRequestReadByWorkerTurns) {
    auto r = RunInChild([] {
        for (bool bySigterm : {true, false, true}) {
            DEAMONStart(const_cast<char*>("quit"), nullptr, 0);  // clears what the last round left
            void* workers[] = {AptCreateExt(NoModules, nullptr, EveryMs), AptCreateExt(NoModules, nullptr, EveryMs)};
            if (!workers[0] || !workers[1]) return 1;
            int base = g_workerTurns.load();
            if (!Eventually([base] { return g_workerTurns.load() > base + 4; })) return 2;
            std::thread loop = StartLoopThread(100, 0);
            if (!Eventually([] { return g_loopStarted.load(); })) return 3;
            if (bySigterm)
                SigtermDuringTheLoopsWait();
            else
                DEAMONStopDef();
            loop.join();
            if (!DEAMONQuitting()) return 4;
            if (!Eventually(TurnsStopped)) return 5;
            for (void* w : workers)
                if (AptStop(w) != 0) return 6;
        }
        return 0;
    });
    EXPECT_TRUE(r.ExitedWith(0)) << "status " << r.status;
}

// The default instance's real-time timer switch flips while workers start (their instances
// inherit it) and turn; the last setting holds for the instances made afterwards.
TEST(DGShared, TimerFlagSwitchedWhileWorkersStartAndTurn) {
    auto r = RunInChild([] {
        std::atomic<bool> stop{false};
        std::thread flipper([&stop] {
            for (int i = 0; !stop.load(); ++i) DEAMONSetRealTimerFlag(i & 1);
        });
        while (!DEAMONGetDefaultHinstance()) SleepMs(1);
        for (int i = 0; i < 8; ++i) {
            void* w = AptCreateExt(NoModules, nullptr, EveryMs);
            if (!w) return 1;
            int base = g_workerTurns.load();
            if (!Eventually([base] { return g_workerTurns.load() > base + 2; })) return 2;
            if (AptStop(w) != 0) return 3;
        }
        stop.store(true);
        flipper.join();
        for (int disable : {1, 0}) {
            DEAMONSetRealTimerFlag(disable);
            auto* made = static_cast<DGPtr>(DEAMONMakeHinstance());
            int inherited = made->gtimerdisable;
            std::free(made);
            if (inherited != disable) return 4;
        }
        return 0;
    });
    EXPECT_TRUE(r.ExitedWith(0)) << "status " << r.status;
}

// Host threads raise the pending counter while the loop's passes clear it; with the loop ended
// no raise is lost.
TEST(DGShared, PendingRaisedFromOffTheLoopThread) {
    auto r = RunInChild([] {
        constexpr int kRaises = 100000;
        auto raiseMany = [] {
            for (int i = 0; i < kRaises; ++i) {
                DEAMONSetPending();
                if (DEAMONTimersPending() < 0) std::abort();
            }
        };
        std::thread loop = StartLoopThread(0, 0);
        if (!Eventually([] { return g_loopStarted.load(); })) return 1;
        std::thread a(raiseMany), b(raiseMany);
        a.join();
        b.join();
        DEAMONStopDef();
        loop.join();
        int before = DEAMONTimersPending();
        std::thread c(raiseMany), d(raiseMany);
        c.join();
        d.join();
        return DEAMONTimersPending() - before == 2 * kRaises ? 0 : 2;
    });
    EXPECT_TRUE(r.ExitedWith(0)) << "status " << r.status;
}

// A text DEAMONGetName gave stays readable whatever renames follow; a name set again is the
// same kept text, and no name gives the stand-in back.
TEST(DGName, TextStaysReadableAfterRenames) {
    const char* names[] = {"alpha", "beta", "alpha", "a much longer daemon name than the others", "", "beta"};
    std::vector<const char*> given;
    for (const char* n : names) {
        DEAMONSetName(const_cast<char*>(n));
        given.push_back(DEAMONGetName());
    }
    DEAMONSetName(nullptr);
    EXPECT_STREQ("DEAMON", DEAMONGetName());
    DEAMONSetName(const_cast<char*>("gamma"));
    for (size_t i = 0; i < given.size(); ++i) EXPECT_STREQ(names[i], given[i]) << "rename " << i;
    EXPECT_EQ(given[0], given[2]);
    EXPECT_EQ(given[1], given[5]);
    EXPECT_STREQ("gamma", DEAMONGetName());
}

// Two threads rename the daemon while a third reads the name's text.
TEST(DGName, RenamedFromTwoThreadsWhileRead) {
    std::atomic<bool> stop{false};
    auto renameMany = [](const char* prefix) {
        char name[32];
        for (int i = 0; i < 20000; ++i) {
            std::snprintf(name, sizeof name, "%s-%d", prefix, i % 8);
            DEAMONSetName(name);
        }
    };
    std::atomic<int> bad{0};
    DEAMONSetName(const_cast<char*>("left-0"));
    std::thread reader([&] {
        while (!stop.load()) {
            std::string text = DEAMONGetName();
            if (text.rfind("left-", 0) != 0 && text.rfind("right-", 0) != 0) bad.fetch_add(1);
        }
    });
    std::thread left(renameMany, "left"), right(renameMany, "right");
    left.join();
    right.join();
    stop.store(true);
    reader.join();
    EXPECT_EQ(0, bad.load());
    std::string last = DEAMONGetName();
    EXPECT_TRUE(last == "left-7" || last == "right-7") << last;
}

}  // namespace
