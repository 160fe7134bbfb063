// Timer instances on a test clock: identifiers, passes, removal of uninstalled timers,
// starvation, the next due time, and the arming of the real-time timer counted through the
// setitimer seam; the default instance and the real timer in forked children.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DGChild.h"
#include "DGInternal.h"
#include "Deamon.h"

using dgtest::RunInChild;

namespace {

unsigned long g_now = 0;
unsigned long TestClock() { return g_now; }

// Every setitimer call through the seam, with the period it set in ms.
std::vector<unsigned long> g_armed;
int CountingSetTimer(int which, const struct itimerval* v, struct itimerval*) {
    if (which == ITIMER_REAL)
        g_armed.push_back(static_cast<unsigned long>(v->it_interval.tv_sec) * 1000UL +
                          static_cast<unsigned long>(v->it_interval.tv_usec) / 1000UL);
    return 0;
}

void NoOpAlarm(int) {}

void SetAlarmHandler(void (*handler)(int)) {
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
}

// What ran, in order, as timer identifiers given as user data.
std::vector<long> g_ran;
void Record(LTUD ud) { g_ran.push_back(ud); }

// The instance under test, for timer procedures that act on it.
DGPtr g_self = nullptr;

class DGTimers : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000000;
        g_armed.clear();
        g_ran.clear();
        g_self = nullptr;
        dg::SetClockForTest(TestClock);
        dg::SetTimerSyscallForTest(CountingSetTimer);
        SetAlarmHandler(NoOpAlarm);
        h = static_cast<DGPtr>(DEAMONMakeHinstance());
        ASSERT_NE(nullptr, h);
    }
    void TearDown() override {
        DEAMONKillAllTimers(h);
        std::free(h);
        dg::SetClockForTest(nullptr);
        dg::SetTimerSyscallForTest(nullptr);
        SetAlarmHandler(SIG_DFL);
    }
    long Install(unsigned long ms, TimerHandlerProcPtr proc = Record, LTUD ud = 0) {
        return DEAMONInstallTimerHandlerEx(h, ms, proc, ud);
    }
    std::vector<long> ListIDs() const {
        std::vector<long> ids;
        for (TimerDataPtr t = h->LTimers; t; t = t->Next) ids.push_back(t->TimerID);
        return ids;
    }
    DGPtr h = nullptr;
};

TEST_F(DGTimers, NewInstanceDefaults) {
    EXPECT_EQ(LONGF, h->CurrentMSecs);
    EXPECT_EQ(1, h->timersOK);
    EXPECT_EQ(0, h->gtimerdisable);
    EXPECT_EQ(nullptr, h->LTimers);
}

// Identifiers are the smallest free positive number; an uninstalled timer keeps its number
// until a pass removes it.
TEST_F(DGTimers, IdentifiersAfterInstallUninstallAndPasses) {
    struct Step {
        char op;  // 'i' install, 'u' uninstall id, 'p' pass
        long arg;
        long expectID;  // for 'i'
    };
    const Step steps[] = {
        {'i', 100, 1}, {'i', 100, 2}, {'i', 100, 3}, {'u', 2, 0}, {'i', 100, 4},
        {'p', 0, 0},   {'i', 100, 2}, {'u', 1, 0},   {'u', 3, 0}, {'i', LONGF, 5},
    };
    for (const Step& s : steps) {
        if (s.op == 'i') {
            EXPECT_EQ(s.expectID, Install(static_cast<unsigned long>(s.arg))) << "after " << ListIDs().size();
        } else if (s.op == 'u') {
            DEAMONUninstallTimerHandlerEx(h, s.arg);
        } else {
            DEAMONMangTimers(h);
        }
    }
    // 1 and 3 are uninstalled, not yet removed; a pass removes the first it meets (3, nearer the
    // head) and frees its number, 1 waits for the next pass.
    EXPECT_EQ(6, Install(100));
    DEAMONMangTimers(h);
    EXPECT_EQ(3, Install(100));
    DEAMONMangTimers(h);
    EXPECT_EQ(1, Install(100));
}

TEST_F(DGTimers, FiniteTimersGoToTheHeadLongfToTheEnd) {
    Install(100);
    Install(LONGF);
    Install(200);
    EXPECT_EQ((std::vector<long>{3, 1, 2}), ListIDs());
}

// The pass that removes an uninstalled timer runs none of the timers after it.
TEST_F(DGTimers, PassEndsAtARemoval) {
    long a = Install(100, Record, 1);  // list: c, b, a
    long b = Install(100, Record, 2);
    Install(100, Record, 3);
    DEAMONUninstallTimerHandlerEx(h, b);
    DEAMONMangTimers(h);
    EXPECT_EQ((std::vector<long>{3}), g_ran);
    EXPECT_EQ(1, h->interruptNow);
    EXPECT_EQ((std::vector<long>{3, a}), ListIDs());
    DEAMONMangTimers(h);  // the same instant: c is not due, a never ran
    EXPECT_EQ((std::vector<long>{3, 1}), g_ran);
    EXPECT_EQ(0, h->interruptNow);
}

TEST_F(DGTimers, DueTimersRunAndOthersWait) {
    Install(100, Record, 100);
    Install(250, Record, 250);
    Install(LONGF, Record, 0);
    DEAMONMangTimers(h);  // everything new runs
    EXPECT_EQ((std::vector<long>{250, 100, 0}), g_ran);
    g_ran.clear();
    g_now += 99;
    DEAMONMangTimers(h);
    EXPECT_EQ((std::vector<long>{0}), g_ran);  // only LONGF, on every pass
    g_ran.clear();
    g_now += 1;
    DEAMONMangTimers(h);
    EXPECT_EQ((std::vector<long>{100, 0}), g_ran);
    g_ran.clear();
    g_now += 150;
    DEAMONMangTimers(h);
    EXPECT_EQ((std::vector<long>{250, 100, 0}), g_ran);
}

void Starve(LTUD ud) {
    g_ran.push_back(ud);
    DEAMONSetStarvationEx(g_self, 0);
}

TEST_F(DGTimers, StarvationMovesTheTimerToTheHead) {
    g_self = h;
    Install(100, Record, 1);
    long starving = Install(100, Starve, 2);
    Install(100, Record, 3);  // list: 3, 2, 1
    DEAMONMangTimers(h);
    EXPECT_EQ((std::vector<long>{starving, 3, 1}), ListIDs());
    EXPECT_EQ(0, h->CurrTimerStarvation);
    EXPECT_EQ(0, DEAMONGetCurrentTimerIDEx(h));
}

long g_seenID = -1;
void SeeCurrent(LTUD) { g_seenID = DEAMONGetCurrentTimerIDEx(g_self); }

TEST_F(DGTimers, CurrentTimerIDWhileItsProcedureRuns) {
    g_self = h;
    Install(100);
    long id = Install(100, SeeCurrent);
    DEAMONMangTimers(h);
    EXPECT_EQ(id, g_seenID);
    EXPECT_EQ(0, DEAMONGetCurrentTimerIDEx(h));
}

TEST_F(DGTimers, NextTimerInterval) {
    struct Case {
        const char* name;
        unsigned long interval;  // 0: no timer
        bool runFirst;
        unsigned long advance;
        long rc;
        unsigned long sec, usec;
    };
    const Case cases[] = {
        {"nearest due in 1500 ms", 1500, true, 0, 0, 1, 500000},
        {"never run", 1500, false, 0, 0, 0, 1000},
        {"no timer", 0, false, 0, -1, 77, 77},
        {"only a LONGF timer", LONGF, true, 0, -1, 77, 77},
        {"400 ms gone of 1500", 1500, true, 400, 0, 1, 100000},
        {"overdue counts a full interval", 1500, true, 5000, 0, 1, 500000},
    };
    for (const Case& c : cases) {
        DEAMONKillAllTimers(h);
        if (c.interval) Install(c.interval);
        if (c.runFirst) DEAMONMangTimers(h);
        g_now += c.advance;
        unsigned long sec = 77, usec = 77;
        EXPECT_EQ(c.rc, DEAMONNextTimerIntervalEx(h, &sec, &usec)) << c.name;
        EXPECT_EQ(c.sec, sec) << c.name;
        EXPECT_EQ(c.usec, usec) << c.name;
    }
    unsigned long sec = 0;
    EXPECT_EQ(-1, DEAMONNextTimerIntervalEx(h, &sec, nullptr));
    EXPECT_EQ(-1, DEAMONNextTimerIntervalEx(nullptr, &sec, &sec));
}

TEST_F(DGTimers, ArmedWithTheShortestIntervalAfterAPass) {
    Install(100);
    Install(250);
    ASSERT_FALSE(g_armed.empty());
    EXPECT_EQ(1UL, g_armed.back());  // a new timer is due at once
    DEAMONMangTimers(h);
    EXPECT_EQ(100UL, g_armed.back());
    EXPECT_EQ(100UL, h->CurrentMSecs);
}

// Once the set of timers is steady, a pass at each due time makes no setitimer call.
TEST_F(DGTimers, SteadyTimersCostNoSystemCallPerPass) {
    Install(100);
    Install(200);
    Install(LONGF);
    DEAMONMangTimers(h);
    size_t settled = g_armed.size();
    for (int i = 0; i < 20; ++i) {
        g_now += 100;
        DEAMONMangTimers(h);
    }
    EXPECT_EQ(settled, g_armed.size());
    EXPECT_EQ(100UL, h->CurrentMSecs);
}

TEST_F(DGTimers, LongfTimersNeverArm) {
    Install(LONGF);
    DEAMONMangTimers(h);
    DEAMONMangTimers(h);
    EXPECT_TRUE(g_armed.empty());
    EXPECT_EQ(LONGF, h->CurrentMSecs);
}

TEST_F(DGTimers, SetTimerInterval) {
    long id = Install(100);
    DEAMONMangTimers(h);
    size_t before = g_armed.size();
    EXPECT_EQ(id, DEAMONSetTimerIntervalEx(h, id, 100));  // the same interval changes nothing
    EXPECT_EQ(before, g_armed.size());
    g_now += 30;
    EXPECT_EQ(id, DEAMONSetTimerIntervalEx(h, id, 400));
    EXPECT_EQ(g_now, h->LTimers->LastActivation);  // its period restarts from now
    EXPECT_EQ(400UL, g_armed.back());
    EXPECT_EQ(-1, DEAMONSetTimerIntervalEx(h, 99, 100));
    EXPECT_EQ(-1, DEAMONSetTimerIntervalEx(nullptr, id, 100));
}

TEST_F(DGTimers, DisabledRealTimersStillRunDueTimers) {
    DEAMONSetFlags(h, 1);
    EXPECT_EQ(0UL, h->CurrentMSecs);
    Install(100, Record, 1);
    DEAMONMangTimers(h);
    g_now += 100;
    DEAMONMangTimers(h);
    EXPECT_TRUE(g_armed.empty());
    EXPECT_EQ((std::vector<long>{1, 1}), g_ran);
    DEAMONSetFlags(h, 0);  // enabling arms at once
    ASSERT_EQ(1U, g_armed.size());
    EXPECT_EQ(100UL, g_armed.back());
}

// SIGALRM's default action ends the process: nothing arms the timer while it is in place.
TEST_F(DGTimers, NoArmingWithoutAnAlarmHandler) {
    SetAlarmHandler(SIG_DFL);
    Install(100);
    DEAMONMangTimers(h);
    EXPECT_TRUE(g_armed.empty());
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGALRM, &ignore, nullptr);
    g_now += 50;  // a new shortest interval: arming is tried again and may proceed
    DEAMONMangTimers(h);
    EXPECT_FALSE(g_armed.empty());
}

void UninstallSelf(LTUD ud) { DEAMONUninstallTimerHandlerEx(g_self, ud); }
void InstallAnother(LTUD) { DEAMONInstallTimerHandlerEx(g_self, 100, Record, 9); }
void KillAll(LTUD) { DEAMONKillAllTimers(g_self); }
void NestedPass(LTUD ud) {
    g_ran.push_back(ud);
    DEAMONMangTimers(g_self);
}

// Timer procedures may change their own instance while its pass walks the list.
TEST_F(DGTimers, ProceduresChangeTheListDuringAPass) {
    g_self = h;
    Install(100, Record, 1);
    long self = Install(100, UninstallSelf, 0);
    h->LTimers->UserData = self;
    Install(100, InstallAnother);
    DEAMONMangTimers(h);
    EXPECT_EQ((std::vector<long>{1}), g_ran);  // the new timer went to the head, behind the walk
    g_now += 100;
    DEAMONMangTimers(h);  // 9 and the installer run, then the pass ends removing the uninstalled one
    EXPECT_EQ((std::vector<long>{1, 9}), g_ran);

    DEAMONKillAllTimers(h);
    Install(100, Record, 1);
    Install(100, KillAll);
    Install(100, NestedPass, 5);
    DEAMONMangTimers(h);  // the nested pass does nothing; killing all from inside frees nothing under the walk
    EXPECT_EQ((std::vector<long>{1, 9, 5}), g_ran);
    for (int i = 0; i < 4; ++i) DEAMONMangTimers(h);
    EXPECT_EQ(nullptr, h->LTimers);
}

TEST_F(DGTimers, NullInstanceAndProcedure) {
    EXPECT_EQ(-1, DEAMONInstallTimerHandlerEx(nullptr, 100, Record, 0));
    EXPECT_EQ(-1, Install(100, nullptr));
    EXPECT_EQ(0, DEAMONGetCurrentTimerIDEx(nullptr));
    DEAMONMangTimers(nullptr);
    DEAMONKillAllTimers(nullptr);
    DEAMONUninstallTimerHandlerEx(nullptr, 1);
    DEAMONSetStarvationEx(nullptr, 1);
    DEAMONSetFlags(nullptr, 1);
    EXPECT_EQ(-1, DEAMONInstallStopProcEx(nullptr, [] {}));
    EXPECT_EQ(-1, DEAMONInstallStopProcEx(h, nullptr));
    EXPECT_EQ(-1, DEAMONSetCallUnixStopEx(nullptr));
    EXPECT_EQ(0, DEAMONSetCallUnixStopEx(h));
}

// Without a default instance its operations do nothing; DEAMONSetRealTimerFlag makes one.
TEST(DGDefault, OperationsBeforeAndAfterTheDefaultInstance) {
    auto r = RunInChild([] {
        g_ran.clear();
        if (DEAMONGetDefaultHinstance() != nullptr) return 1;
        unsigned long a = 7, b = 7;
        if (DEAMONInstallTimerHandler(100, Record, 0) != -1 || DEAMONSetTimerInterval(1, 5) != -1 ||
            DEAMONNextTimerInterval(&a, &b) != -1 || DEAMONGetCurrentTimerID() != 0 || DEAMONQuitting() != 0 ||
            DEAMONTimersPending() != 0)
            return 2;
        DEAMONStatistics(&a, &b);
        DEAMONSetPending();
        DEAMONStopDef();
        DEAMONUninstallTimerHandler(1);
        if (a != 7 || b != 7) return 3;
        if (std::string(DEAMONGetName()) != "DEAMON") return 4;
        DEAMONSetName(const_cast<char*>("feed"));
        if (std::string(DEAMONGetName()) != "feed") return 5;

        DEAMONSetRealTimerFlag(1);
        auto* def = static_cast<DGPtr>(DEAMONGetDefaultHinstance());
        if (!def || def->gtimerdisable != 1 || def->timersOK != 1) return 6;
        auto* made = static_cast<DGPtr>(DEAMONMakeHinstance());
        if (made->gtimerdisable != 1) return 7;  // instances made afterwards inherit the setting
        long id1 = DEAMONInstallTimerHandler(100, Record, 0);
        long id2 = DEAMONInstallTimerHandler(LONGF, Record, 0);
        DEAMONMangTimers(def);
        DEAMONStatistics(&a, &b);
        if (id1 != 1 || id2 != 2 || a != 100 || b != 2) return 8;
        DEAMONSetPending();
        DEAMONSetPending();
        if (DEAMONTimersPending() != 2) return 9;
        DEAMONStopDef();
        if (!DEAMONQuitting()) return 10;
        struct itimerval v{};
        getitimer(ITIMER_REAL, &v);
        if (v.it_interval.tv_sec != 0 || v.it_interval.tv_usec != 0) return 11;  // never armed
        if (g_ran.size() != 2) return 12;
        return 0;
    });
    EXPECT_TRUE(r.ExitedWith(0)) << "status " << r.status;
}

// The real interval timer, read back with getitimer.
TEST(DGRealTimer, ArmedIntervalReadsBackThroughGetitimer) {
    auto r = RunInChild([] {
        SetAlarmHandler(NoOpAlarm);
        auto* h = static_cast<DGPtr>(DEAMONMakeHinstance());
        DEAMONInstallTimerHandlerEx(h, 100, Record, 0);
        DEAMONInstallTimerHandlerEx(h, 250, Record, 0);
        DEAMONMangTimers(h);
        struct itimerval v{};
        getitimer(ITIMER_REAL, &v);
        if (v.it_interval.tv_sec != 0 || v.it_interval.tv_usec != 100000) return 1;
        DEAMONSetTimerIntervalEx(h, 1, 1500);
        DEAMONSetTimerIntervalEx(h, 2, 2500);
        getitimer(ITIMER_REAL, &v);
        // The 1.5 s timer is due 1.5 s after its own change, so what has passed since (a loaded
        // machine may take milliseconds between the two calls) comes off the armed interval.
        const long armedMs = v.it_interval.tv_sec * 1000L + v.it_interval.tv_usec / 1000;
        if (armedMs > 1500 || armedMs < 1400) return 2;
        return 0;
    });
    EXPECT_TRUE(r.ExitedWith(0)) << "status " << r.status;
}

// With SIGALRM at its default action, a process with due timers lives on.
TEST(DGRealTimer, NoAlarmHandlerNoRealTimerNoDeath) {
    auto r = RunInChild([] {
        auto* h = static_cast<DGPtr>(DEAMONMakeHinstance());
        DEAMONInstallTimerHandlerEx(h, 5, Record, 0);
        DEAMONMangTimers(h);
        usleep(50000);
        struct itimerval v{};
        getitimer(ITIMER_REAL, &v);
        return v.it_value.tv_sec == 0 && v.it_value.tv_usec == 0 ? 0 : 1;
    });
    EXPECT_TRUE(r.ExitedWith(0)) << "status " << r.status;
}

// A worker's own instance arms the process's real-time timer only when the host turned real
// timers on and something handles SIGALRM.
TEST(DGRealTimer, WorkersArmOnlyWhenTheHostAsked) {
    auto r = RunInChild([] {
        if (dg::WorkersMayArm()) return 1;  // no default instance
        DEAMONSetRealTimerFlag(1);
        SetAlarmHandler(NoOpAlarm);
        if (dg::WorkersMayArm()) return 2;  // turned off
        DEAMONSetRealTimerFlag(0);
        if (!dg::WorkersMayArm()) return 3;
        SetAlarmHandler(SIG_DFL);
        if (dg::WorkersMayArm()) return 4;  // nothing would catch the signal
        return 0;
    });
    EXPECT_TRUE(r.ExitedWith(0)) << "status " << r.status;
}

}  // namespace
