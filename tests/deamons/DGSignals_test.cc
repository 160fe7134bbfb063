// The daemon loop in forked children: start and end notices, stop signals with and without a
// stop procedure, SIGALRM waking the host's wait for due timers (also a blocking call the system
// would resume), and the fault report with its removal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "DGChild.h"
#include "Deamon.h"
#include "TestPeers.h"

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

namespace {

// The host's wait in a blocking call that the system would resume after a restarting handler:
// a 20 ms timer still runs and SIGTERM still ends the loop, because the signals end the call.
enum class HostCall { Read, Recv, Accept, Waitpid };
enum class Trigger { Timer20ms, Sigterm };

HostCall g_call = HostCall::Read;
int g_waitFd = -1;
pid_t g_waitChild = -1;
int g_hostTicks = 0;
bool g_ended = false;

void BlockedWait(long after) {
    if (after) return;
    char c;
    switch (g_call) {
    case HostCall::Read:
        (void)read(g_waitFd, &c, 1);
        break;
    case HostCall::Recv:
        (void)recv(g_waitFd, &c, 1, 0);
        break;
    case HostCall::Accept: {
        int s = accept(g_waitFd, nullptr, nullptr);
        if (s >= 0) close(s);
        break;
    }
    case HostCall::Waitpid:
        (void)waitpid(g_waitChild, nullptr, 0);
        break;
    }
}

void HostTick(LTUD) {
    if (++g_hostTicks == 3) DEAMONStopDef();
}

void HostEvents(DEAMONEvents e, LTUD ud) {
    if (e == DEAMONEventEnd) {
        g_ended = true;
        return;
    }
    if (static_cast<Trigger>(ud) == Trigger::Timer20ms) DEAMONInstallTimerHandler(20, HostTick, 0);
}

// Something the host's call waits on that never comes; false when it cannot be made.
bool PrepareWait(HostCall call) {
    int fds[2];
    switch (call) {
    case HostCall::Read:
        if (pipe(fds) != 0) return false;
        g_waitFd = fds[0];  // the write end stays open and silent
        return true;
    case HostCall::Recv:
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
        g_waitFd = fds[0];
        return true;
    case HostCall::Accept: {
        g_waitFd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return g_waitFd >= 0 && bind(g_waitFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               listen(g_waitFd, 1) == 0;
    }
    case HostCall::Waitpid:
        g_waitChild = fork();
        if (g_waitChild == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            alarm(qvtest::ScaledSeconds(30));  // never outlives a stuck test for long
            pause();
            _exit(0);
        }
        return g_waitChild > 0;
    }
    return false;
}

// SIGTERM to this process in 50 ms, from a timer of its own.
bool SigtermIn50ms() {
    struct sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGTERM;
    timer_t t;
    if (timer_create(CLOCK_MONOTONIC, &ev, &t) != 0) return false;
    struct itimerspec in{};
    in.it_value.tv_nsec = 50 * 1000000L;
    return timer_settime(t, 0, &in, nullptr) == 0;
}

TEST(DGLoop, SignalsEndTheHostsBlockingCall) {
    const struct {
        const char* name;
        HostCall call;
    } calls[] = {
        {"read", HostCall::Read},
        {"recv", HostCall::Recv},
        {"accept", HostCall::Accept},
        {"waitpid", HostCall::Waitpid},
    };
    for (const auto& c : calls) {
        for (Trigger trigger : {Trigger::Timer20ms, Trigger::Sigterm}) {
            auto r = RunInChild(
                [&c, trigger] {
                    g_call = c.call;
                    if (!PrepareWait(c.call)) return 10;
                    auto t0 = std::chrono::steady_clock::now();
                    DEAMONStart(const_cast<char*>("blocked"), nullptr, 0);
                    DEAMONInstallServerWait(BlockedWait);
                    if (trigger == Trigger::Sigterm && !SigtermIn50ms()) return 11;
                    DEAMONStart(const_cast<char*>("blocked"), HostEvents, static_cast<LTUD>(trigger));
                    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - t0)
                                  .count();
                    if (g_waitChild > 0) kill(g_waitChild, SIGKILL);
                    if (!g_ended) return 1;
                    if (trigger == Trigger::Timer20ms && g_hostTicks != 3) return 2;
                    if (ms > 1000) return 3;
                    return 0;
                },
                3000);
            EXPECT_TRUE(r.ExitedWith(0)) << c.name << (trigger == Trigger::Sigterm ? " SIGTERM" : " timer")
                                         << ": finished " << r.finished << " status " << r.status;
        }
    }
}

// Without a fault report procedure the loop no longer catches faults: SIGSEGV gets back the
// handler it had, whether the procedure is removed inside a turn or between turns.
void HostSegv(int) {
    Report("host ");
    _exit(3);
}
bool g_hostHandler = false;
bool g_removeBetweenTurns = false;
int g_faultTurn = 0;
void RemovingWait(long after) {
    if (after) return;
    ++g_faultTurn;
    struct sigaction sa;
    sigaction(SIGSEGV, nullptr, &sa);
    void (*expectBefore)(int) = g_hostHandler ? HostSegv : SIG_DFL;
    if (g_faultTurn == 1) {
        if (sa.sa_handler == expectBefore) Report("not-caught ");
        DEAMONCatchError(nullptr);
        if (g_removeBetweenTurns) return;
    }
    sigaction(SIGSEGV, nullptr, &sa);
    if (sa.sa_handler != expectBefore) Report("not-restored ");
    raise(SIGSEGV);
    Report("survived ");
}

TEST(DGLoop, RemovedFaultReportRestoresThePreviousHandler) {
    const struct {
        bool hostHandler;
        bool betweenTurns;
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& c : cases) {
        auto r = RunInChild([&c] {
            g_hostHandler = c.hostHandler;
            g_removeBetweenTurns = c.betweenTurns;
            signal(SIGSEGV, c.hostHandler ? HostSegv : SIG_DFL);  // also over a sanitizer's own
            DEAMONStart(const_cast<char*>("fault"), nullptr, 0);
            DEAMONInstallServerWait(RemovingWait);
            DEAMONStart(const_cast<char*>("fault"), FaultEvents, 0);
            return 0;
        });
        std::string what = std::string(c.hostHandler ? "host handler" : "default") +
                           (c.betweenTurns ? ", between turns" : ", inside a turn");
        if (c.hostHandler) {
            EXPECT_TRUE(r.ExitedWith(3)) << what << ": status " << r.status;
            EXPECT_EQ("host ", r.report) << what;
        } else {
            EXPECT_TRUE(r.KilledBy(SIGSEGV)) << what << ": status " << r.status;
            EXPECT_EQ("", r.report) << what;
        }
    }
}

}  // namespace
