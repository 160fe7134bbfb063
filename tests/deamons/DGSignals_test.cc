// The daemon loop in forked children: start and end notices, stop signals with and without a
// stop procedure, SIGALRM waking the host's wait for due timers, and the fault report.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "DGChild.h"
#include "Deamon.h"

using dgtest::Report;
using dgtest::RunInChild;

namespace {

int g_turn = 0;
int g_raiseAt = 0;     // the turn whose wait raises g_signal
int g_signal = 0;
int g_quitAt = 0;      // the turn whose wait sets the quit flag
bool g_stopProc = false;
bool g_callUnixStop = false;

void Say(const char* fmt, int n) {
    char line[64];
    std::snprintf(line, sizeof line, fmt, n);
    Report(line);
}

void StopProc() { Report("stop "); }

void Events(DEAMONEvents e, LTUD ud) {
    if (e == DEAMONEventEnd) {
        Say("end%d ", static_cast<int>(ud));
        return;
    }
    Say("start%d ", static_cast<int>(ud));
    if (g_stopProc) DEAMONInstallStopProc(StopProc);
    if (g_callUnixStop) DEAMONSetCallUnixStop();
}

void Wait(long after) {
    if (after) {
        Say("p%d ", g_turn);
        return;
    }
    ++g_turn;
    Say("w%d ", g_turn);
    if (g_turn == g_raiseAt) raise(g_signal);
    if (g_turn == g_quitAt) DEAMONStopDef();
    if (g_turn > 20) DEAMONStopDef();  // a loop that ignores its stop still ends
}

int RunLoop(int raiseAt, int sig, int quitAt, bool stopProc, bool callUnixStop) {
    g_raiseAt = raiseAt;
    g_signal = sig;
    g_quitAt = quitAt;
    g_stopProc = stopProc;
    g_callUnixStop = callUnixStop;
    DEAMONStart(const_cast<char*>("loop"), nullptr, 0);  // makes the default instance
    DEAMONInstallServerWait(Wait);
    DEAMONStart(const_cast<char*>("loop"), Events, 7);
    Report("returned");
    return 0;
}

TEST(DGLoop, StopSignalsWithoutStopProcedureEndTheLoopAfterTheTurn) {
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        auto r = RunInChild([sig] { return RunLoop(3, sig, 0, false, false); });
        EXPECT_TRUE(r.ExitedWith(0)) << "signal " << sig;
        EXPECT_EQ("start7 w1 p1 w2 p2 w3 p3 end7 returned", r.report) << "signal " << sig;
    }
}

// A stop procedure installed but not asked for: the signal still ends the loop.
TEST(DGLoop, StopProcedureWithoutCallUnixStopIsNotCalled) {
    auto r = RunInChild([] { return RunLoop(2, SIGTERM, 0, true, false); });
    EXPECT_EQ("start7 w1 p1 w2 p2 end7 returned", r.report);
}

// With the stop procedure asked for, the next turn calls it and the loop goes on until the
// quit flag is set.
TEST(DGLoop, StopSignalCallsTheStopProcedureAndTheLoopGoesOn) {
    auto r = RunInChild([] { return RunLoop(2, SIGTERM, 5, true, true); });
    EXPECT_TRUE(r.ExitedWith(0));
    EXPECT_EQ("start7 w1 p1 w2 p2 stop w3 p3 w4 p4 w5 p5 end7 returned", r.report);
}

TEST(DGLoop, StartWithoutEventProcedureInstallsHandlersAndReturns) {
    auto r = RunInChild([] {
        DEAMONStart(const_cast<char*>("first"), nullptr, 0);
        auto* def = static_cast<DGPtr>(DEAMONGetDefaultHinstance());
        if (!def || def->timersOK != 0 || def->CurrentMSecs != LONGF) return 1;
        for (int sig : {SIGALRM, SIGINT, SIGQUIT, SIGTERM}) {
            struct sigaction sa;
            sigaction(sig, nullptr, &sa);
            if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN || (sa.sa_flags & SA_RESETHAND)) return 2;
        }
        DEAMONStart(const_cast<char*>("second"), nullptr, 0);
        if (std::string(DEAMONGetName()) != "first") return 3;  // set only when none is set yet
        // The handlers only record: the process lives on and the quit flag reads set.
        raise(SIGTERM);
        raise(SIGALRM);
        raise(SIGALRM);
        if (!DEAMONQuitting()) return 4;
        if (DEAMONTimersPending() != 2) return 5;
        // A stop procedure is cleared by each start, and DEAMONStop prefers it to the quit flag.
        DEAMONStart(const_cast<char*>("third"), nullptr, 0);
        if (DEAMONQuitting()) return 6;
        DEAMONInstallStopProc(StopProc);
        DEAMONStop();
        if (DEAMONQuitting()) return 7;
        DEAMONStart(const_cast<char*>("third"), nullptr, 0);
        DEAMONStop();
        if (!DEAMONQuitting()) return 8;
        return 0;
    });
    EXPECT_TRUE(r.ExitedWith(0)) << "status " << r.status;
    EXPECT_EQ("stop ", r.report);
}

// SIGALRM interrupts the host's wait when a timer falls due; the loop frees its timers at the end.
int g_ticks = 0;
bool g_sawPending = false;
void Tick(LTUD) {
    if (++g_ticks == 3) DEAMONStopDef();
}
void TimerEvents(DEAMONEvents e, LTUD) {
    if (e == DEAMONEventStart) {
        DEAMONInstallTimerHandler(20, Tick, 0);
        DEAMONMangTimers(DEAMONGetDefaultHinstance());  // a pass from the start notice does nothing
        if (g_ticks != 0) Report("ran-in-start ");
    }
}
void BlockingWait(long after) {
    if (after) return;
    poll(nullptr, 0, 2000);
    if (DEAMONTimersPending() > 0) g_sawPending = true;
}

TEST(DGLoop, AlarmWakesTheHostWaitForDueTimers) {
    auto r = RunInChild([] {
        auto t0 = std::chrono::steady_clock::now();
        DEAMONStart(const_cast<char*>("timers"), nullptr, 0);
        DEAMONInstallServerWait(BlockingWait);
        DEAMONStart(const_cast<char*>("timers"), TimerEvents, 0);
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        unsigned long minimum = 0, count = 9;
        DEAMONStatistics(&minimum, &count);
        if (g_ticks != 3) return 1;
        if (ms > 1500) return 2;  // each wait would otherwise last its full 2 s
        if (!g_sawPending) return 3;
        if (count != 0 || minimum != LONGF) return 4;
        struct itimerval v{};
        getitimer(ITIMER_REAL, &v);
        if (v.it_interval.tv_sec != 0 || v.it_interval.tv_usec != 0) return 5;  // disarmed with the loop
        return 0;
    });
    EXPECT_TRUE(r.ExitedWith(0)) << "status " << r.status;
    EXPECT_EQ("", r.report);
}

// A memory-access fault in a turn is reported with 11 and ends the process; the loop never
// resumes from it.
void FaultReport(long sig) { Say("fault%d ", static_cast<int>(sig)); }
void FaultyWait(long after) {
    if (after) {
        Report("resumed ");
        return;
    }
    raise(SIGSEGV);
}
void FaultEvents(DEAMONEvents, LTUD) { DEAMONCatchError(FaultReport); }

TEST(DGLoop, CaughtFaultIsReportedAndEndsTheProcess) {
    auto r = RunInChild([] {
        DEAMONStart(const_cast<char*>("fault"), nullptr, 0);
        DEAMONInstallServerWait(FaultyWait);
        DEAMONStart(const_cast<char*>("fault"), FaultEvents, 0);
        return 0;
    });
    EXPECT_TRUE(r.KilledBy(SIGSEGV)) << "status " << r.status;
    EXPECT_EQ("fault11 ", r.report);
}

}  // namespace
