// Host code where the daemon runtime runs it, doing each thing it may do there: every timer
// kind of the loop's default instance (and the loop's notices, wait and stop procedure), a
// private instance's timers driven by the host, and a worker's user, queue and timer procedures
// and its modules' steps. After each: the sanitizers silent, nothing left unreachable, no hang,
// and the runtime still serving.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "AptTestModules.h"
#include "DGChild.h"
#include "DGInternal.h"
#include "HostActs.h"

using dgtest::Report;
using dgtest::RunInChild;
using hostacts::Act;

namespace {

// ---------------------------------------------------------------------------------------------
// The daemon loop, in a forked child per case.

enum class LoopSite { FiniteTimer, LongfTimer, StartNotice, EndNotice, WaitBefore, WaitAfter, StopProc };
struct LoopSiteName {
    LoopSite site;
    const char* name;
};
constexpr LoopSiteName kLoopSites[] = {
    {LoopSite::FiniteTimer, "a finite timer"}, {LoopSite::LongfTimer, "a LONGF timer"},
    {LoopSite::StartNotice, "the start notice"}, {LoopSite::EndNotice, "the end notice"},
    {LoopSite::WaitBefore, "the wait before a pass"}, {LoopSite::WaitAfter, "the wait after a pass"},
    {LoopSite::StopProc, "the stop procedure"},
};

LoopSite g_site;
Act g_act;
bool g_armed = false;  // the case's act is still to come
int g_turn = 0;
long g_a = 0, g_b = 0, g_l = 0;  // the list runs A, B, then the LONGF L

void Here(LoopSite site, long self, long other) {
    if (!g_armed || site != g_site) return;
    g_armed = false;
    hostacts::Do(g_act, DEAMONGetDefaultHinstance(), self, other);
}

void TimerA(LTUD) { Here(LoopSite::FiniteTimer, DEAMONGetCurrentTimerID(), g_b); }
void TimerB(LTUD) {}
void TimerL(LTUD) { Here(LoopSite::LongfTimer, DEAMONGetCurrentTimerID(), g_a); }
void SweepStop() { Here(LoopSite::StopProc, g_a, g_b); }

void SweepEvents(DEAMONEvents e, LTUD) {
    if (e == DEAMONEventEnd) {
        Here(LoopSite::EndNotice, g_a, g_b);
        return;
    }
    g_b = DEAMONInstallTimerHandler(1, TimerB, 0);
    g_a = DEAMONInstallTimerHandler(1, TimerA, reinterpret_cast<LTUD>(hostacts::g_siteData));
    g_l = DEAMONInstallTimerHandler(LONGF, TimerL, 0);
    DEAMONInstallStopProc(SweepStop);
    Here(LoopSite::StartNotice, g_a, g_b);
}

// Four turns at most; the second calls the stop procedure.
void SweepWait(long after) {
    if (after) {
        Here(LoopSite::WaitAfter, g_a, g_b);
        return;
    }
    ++g_turn;
    if (g_turn == 2) DEAMONStop();
    Here(LoopSite::WaitBefore, g_a, g_b);
    if (g_turn >= 4) DEAMONStopDef();
}

// Runs the loop with the host's wait and event procedure; real-time timers off, so that passes
// come from the loop's turns alone, and the module manager's lines counted.
void RunLoopWith(ServerWaitProcPtr wait, EventProcedurePtr events) {
    DEAMONSetRealTimerFlag(1);
    MLSetDebugProc(hostacts::CountLine);
    DEAMONStart(const_cast<char*>("sweep"), nullptr, 0);
    DEAMONInstallServerWait(wait);
    DEAMONStart(const_cast<char*>("sweep"), events, 0);
}

// Runs the loop in a child; the child's report ends with what after() gives once the loop has
// returned, and the child fails when anything is left unreachable.
dgtest::ChildResult LoopInChild(ServerWaitProcPtr wait, EventProcedurePtr events, std::string (*after)()) {
    return RunInChild([=] {
        RunLoopWith(wait, events);
        Report(after().c_str());
        return hostacts::Leaks() != 0 ? 3 : 0;
    });
}

void AgainTimer(LTUD) {
    Report("again ");
    DEAMONStopDef();
}
void AgainEvents(DEAMONEvents e, LTUD) {
    if (e == DEAMONEventStart) DEAMONInstallTimerHandler(1, AgainTimer, 0);
}

int LoopCase(LoopSite site, Act act) {
    hostacts::g_siteData = std::malloc(16);
    g_site = site;
    g_act = act;
    g_armed = true;
    RunLoopWith(SweepWait, SweepEvents);
    if (g_armed) Report("not reached ");
    std::free(hostacts::g_siteData);
    hostacts::g_siteData = nullptr;
    g_turn = 0;
    DEAMONStart(const_cast<char*>("again"), AgainEvents, 0);
    if (hostacts::g_refusedStarts > 0) Report("refused ");
    if (hostacts::Leaks() != 0) Report("leaked ");
    return 0;
}

TEST(DGHostSweep, LoopSitesDoEachAct) {
    for (const LoopSiteName& s : kLoopSites) {
        for (const hostacts::ActName& a : hostacts::kActs) {
            SCOPED_TRACE(std::string(s.name) + " " + a.name);
            auto r = RunInChild([&] { return LoopCase(s.site, a.act); });
            EXPECT_TRUE(r.ExitedWith(0)) << "status " << r.status << " report " << r.report;
            // A nested loop is refused wherever it is asked for: each site runs inside the loop.
            EXPECT_EQ(a.act == Act::NestedStart ? "again refused " : "again ", r.report);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// The nested loop a timer procedure asks for is refused with a line: the timer after it, which
// the running pass holds, is neither freed nor skipped, and the loop goes on to its own end.
int g_bRuns = 0;
void CountB(LTUD) { ++g_bRuns; }
void StartsALoop(LTUD) { DEAMONStart(const_cast<char*>("nested"), hostacts::NestedEvents, 0); }
void StartingTimerEvents(DEAMONEvents e, LTUD) {
    if (e == DEAMONEventEnd) {
        Report(("end b" + std::to_string(g_bRuns) + " ").c_str());
        return;
    }
    // Every pass runs both, the one that starts a loop first.
    DEAMONInstallTimerHandler(LONGF, StartsALoop, 0);
    DEAMONInstallTimerHandler(LONGF, CountB, 0);
}
void ThreeTurns(long after) {
    if (!after && ++g_turn >= 3) DEAMONStopDef();
}

TEST(DGHostSweep, ATimerStartingALoopIsRefused) {
    auto r = LoopInChild(ThreeTurns, StartingTimerEvents,
                         [] { return "refused" + std::to_string(hostacts::g_refusedStarts); });
    EXPECT_TRUE(r.ExitedWith(0)) << r.status << " " << r.report;
    EXPECT_EQ("end b3 refused3", r.report);
}

// A start without an event procedure while the loop runs would clear its stop procedure and
// quit flag under it: refused too, and the stop procedure installed before it still serves.
void StopAndRestart() {
    Report("stop ");
    DEAMONStopDef();
}
void RestartingWait(long after) {
    if (after) return;
    ++g_turn;
    if (g_turn == 1) DEAMONStart(const_cast<char*>("again"), nullptr, 0);
    if (g_turn == 2) DEAMONStop();
    if (g_turn > 5) DEAMONStopDef();
}
void InstallsStopProc(DEAMONEvents e, LTUD) {
    if (e == DEAMONEventStart) DEAMONInstallStopProc(StopAndRestart);
}

TEST(DGHostSweep, AStartWithoutNoticesInsideTheLoopIsRefused) {
    auto r = LoopInChild(RestartingWait, InstallsStopProc, [] {
        return "turns" + std::to_string(g_turn) + " refused" + std::to_string(hostacts::g_refusedStarts);
    });
    EXPECT_TRUE(r.ExitedWith(0)) << r.status << " " << r.report;
    EXPECT_EQ("stop turns2 refused1", r.report);
}

// A stop procedure that asks for a stop itself, every time: the nested stop is the plain one,
// and the loop ends after the turn.
int g_stopCalls = 0;
void StopsAgain() {
    ++g_stopCalls;
    DEAMONStop();
}
void StopsAtTheFirstTurn(long after) {
    if (after) return;
    if (++g_turn == 1) DEAMONStop();
    if (g_turn > 5) DEAMONStopDef();
}
void InstallsStopsAgain(DEAMONEvents e, LTUD) {
    if (e == DEAMONEventStart) DEAMONInstallStopProc(StopsAgain);
}

TEST(DGHostSweep, AStopProcedureAskingForAStopEndsTheLoop) {
    auto r = LoopInChild(StopsAtTheFirstTurn, InstallsStopsAgain,
                         [] { return "turns" + std::to_string(g_turn) + " calls" + std::to_string(g_stopCalls); });
    EXPECT_TRUE(r.ExitedWith(0)) << r.status << " " << r.report;
    EXPECT_EQ("turns1 calls1", r.report);
}

// What the refusal of a nested start leaves to hosts: a default timer that runs passes of a
// private instance, then a second loop after the first, on another thread.
DGPtr g_driven = nullptr;
int g_drivenRuns = 0;
void DrivenTick(LTUD) { ++g_drivenRuns; }
void DrivesThePrivateInstance(LTUD) {
    DEAMONMangTimers(g_driven);
    if (g_drivenRuns > 0) DEAMONStopDef();
}
void DrivingEvents(DEAMONEvents e, LTUD) {
    if (e == DEAMONEventStart) DEAMONInstallTimerHandler(1, DrivesThePrivateInstance, 0);
}
void BoundedTurns(long after) {
    if (!after && ++g_turn > 10000000) DEAMONStopDef();  // only should the timers never run
}

TEST(DGHostSweep, LoopsThatAreNotNestedStillRun) {
    auto r = RunInChild([] {
        g_driven = static_cast<DGPtr>(DEAMONMakeHinstance());
        DEAMONInstallTimerHandlerEx(g_driven, 1, DrivenTick, 0);
        RunLoopWith(BoundedTurns, DrivingEvents);
        Report(("private" + std::to_string(g_drivenRuns > 0 ? 1 : 0) + " ").c_str());
        g_turn = 0;
        std::thread([] { DEAMONStart(const_cast<char*>("second"), AgainEvents, 0); }).join();
        Report(("refused" + std::to_string(hostacts::g_refusedStarts)).c_str());
        DEAMONKillAllTimers(g_driven);
        std::free(g_driven);
        return hostacts::Leaks() != 0 ? 3 : 0;
    });
    EXPECT_TRUE(r.ExitedWith(0)) << r.status << " " << r.report;
    EXPECT_EQ("private1 again refused0", r.report);
}

// ---------------------------------------------------------------------------------------------
// A private instance whose passes the host drives, in this process.

int g_privateRuns = 0;
DGPtr g_private = nullptr;
bool g_privateArmed = false;
Act g_privateAct;
long g_pa = 0, g_pb = 0;
void PrivateHere(long other) {
    ++g_privateRuns;
    if (!g_privateArmed) return;
    g_privateArmed = false;
    hostacts::Do(g_privateAct, g_private, DEAMONGetCurrentTimerIDEx(g_private), other);
}
void PrivateA(LTUD) { PrivateHere(g_pb); }
void PrivateB(LTUD) {}
void PrivateL(LTUD) { PrivateHere(g_pa); }

TEST(DGHostSweep, PrivateInstanceTimersDoEachAct) {
    const TimerHandlerProcPtr kinds[] = {PrivateA, PrivateL};
    for (TimerHandlerProcPtr acting : kinds) {
        for (const hostacts::ActName& a : hostacts::kActs) {
            if (a.act == Act::NestedStart || a.act == Act::StopLoop || a.act == Act::Stop)
                continue;  // the default instance's
            SCOPED_TRACE(std::string(acting == PrivateA ? "a finite timer " : "a LONGF timer ") + a.name);
            g_private = static_cast<DGPtr>(DEAMONMakeHinstance());
            ASSERT_NE(nullptr, g_private);
            hostacts::g_siteData = std::malloc(16);
            auto data = reinterpret_cast<LTUD>(hostacts::g_siteData);
            g_pb = DEAMONInstallTimerHandlerEx(g_private, 1, PrivateB, 0);
            g_pa = DEAMONInstallTimerHandlerEx(g_private, 1, PrivateA, acting == PrivateA ? data : 0);
            DEAMONInstallTimerHandlerEx(g_private, LONGF, PrivateL, acting == PrivateL ? data : 0);
            g_privateArmed = true;
            g_privateAct = a.act;
            g_privateRuns = 0;
            for (int i = 0; i < 4; i++) DEAMONMangTimers(g_private);
            EXPECT_FALSE(g_privateArmed);
            // Still serving: a new timer runs within a few passes.
            hostacts::g_installedRuns = 0;
            DEAMONInstallTimerHandlerEx(g_private, LONGF, hostacts::InstalledTimer, 0);
            for (int i = 0; i < 8 && hostacts::g_installedRuns == 0; i++) DEAMONMangTimers(g_private);
            EXPECT_GT(hostacts::g_installedRuns, 0);
            DEAMONKillAllTimers(g_private);
            std::free(g_private);
            std::free(hostacts::g_siteData);
            hostacts::g_siteData = nullptr;
            EXPECT_EQ(0, hostacts::Leaks());
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Workers, in this process: their user, queue and timer procedures and their module's steps.

enum class WorkerSite { UserProc, QueueProc, Timer, KillStep };
enum class WorkerAct { StopSelf, StopSelfNoJoin, StopOther, CreateNew, NestedPass, KillAll, InstallNew,
                       UninstallSelf, Line, QuitDaemon };
struct WorkerActName {
    WorkerAct act;
    const char* name;
};
constexpr WorkerActName kWorkerActs[] = {
    {WorkerAct::StopSelf, "stops itself"},
    {WorkerAct::StopSelfNoJoin, "stops itself without waiting"},
    {WorkerAct::StopOther, "stops another worker"},
    {WorkerAct::CreateNew, "creates a worker"},
    {WorkerAct::NestedPass, "runs a nested pass"},
    {WorkerAct::KillAll, "kills all timers"},
    {WorkerAct::InstallNew, "installs anew"},
    {WorkerAct::UninstallSelf, "uninstalls its timer"},
    {WorkerAct::Line, "writes a line"},
    {WorkerAct::QuitDaemon, "ends the daemon"},
};

struct WorkerCase {
    WorkerSite site;
    WorkerAct act;
    std::atomic<void*> handle{nullptr};  // this worker's, published once AptCreate returned
    void* other = nullptr;               // a second worker to stop
    std::atomic<void*> created{nullptr};
    std::atomic<bool> fired{false};
    std::atomic<bool> ended{false};
    std::atomic<int> stopResult{99};
    long moduleID = apttest::NextModuleID();
    std::string moduleName = "sweep" + std::to_string(moduleID);
    long timerID = 0;
};
thread_local WorkerCase* t_case = nullptr;

struct EndWatch {
    WorkerCase* c = nullptr;
    ~EndWatch() {
        if (c) c->ended.store(true);
    }
};

void* IdleWorker(void*) { return nullptr; }

void WorkerHere(WorkerSite site) {
    WorkerCase* c = t_case;
    if (!c || c->site != site || c->fired.load()) return;
    void* h = nullptr;
    for (int i = 0; i < 3000 && !(h = c->handle.load()); i++) usleep(1000);
    void* dh = AptGetDH();
    switch (c->act) {
        case WorkerAct::StopSelf: c->stopResult.store(AptStop(h)); break;
        case WorkerAct::StopSelfNoJoin: c->stopResult.store(AptStopExt2(h, 0)); break;
        case WorkerAct::StopOther: c->stopResult.store(AptStop(c->other)); break;
        case WorkerAct::CreateNew: c->created.store(AptCreate(IdleWorker, nullptr)); break;
        case WorkerAct::NestedPass: DEAMONMangTimers(dh); break;
        case WorkerAct::KillAll: DEAMONKillAllTimers(dh); break;
        case WorkerAct::InstallNew: DEAMONInstallTimerHandlerEx(dh, 3, hostacts::InstalledTimer, 0); break;
        case WorkerAct::UninstallSelf: DEAMONUninstallTimerHandlerEx(dh, c->timerID); break;
        case WorkerAct::Line: MLDebug(nullptr, const_cast<char*>("worker line %d"), 2); break;
        case WorkerAct::QuitDaemon: DEAMONStopDef(); break;
    }
    c->fired.store(true);
}

void WorkerTimer(LTUD) { WorkerHere(WorkerSite::Timer); }

long SweepInit(MLPtr me, MLStep, MLPtr caller, MLStep step) {
    if (caller != me) return 0;
    WorkerCase* c = t_case;
    if (step == MLStepRUN && c) c->timerID = DEAMONInstallTimerHandlerEx(AptGetDH(), 5, WorkerTimer, 0);
    if (step == MLStepKILL) WorkerHere(WorkerSite::KillStep);
    return 0;
}
long SweepAction(MLPtr, MLPtr, MLAction, long, void*, long, void*, int) { return 0; }

void* SweepUser(void* arg) {
    auto* c = static_cast<WorkerCase*>(arg);
    t_case = c;
    static thread_local EndWatch watch;
    watch.c = c;
    MLRegister(c->moduleID, c->moduleName.data(), nullptr, SweepInit, SweepAction, nullptr, nullptr, nullptr, c,
               ML_REG_SYNCRO);
    WorkerHere(WorkerSite::UserProc);
    return nullptr;
}
int SweepQueue(void*) {
    WorkerHere(WorkerSite::QueueProc);
    return 5;
}

bool Waits(const std::function<bool()>& cond) { return apttest::Eventually(cond, 5000); }

void RunWorkerCase(WorkerSite site, WorkerAct act) {
    WorkerCase c;
    c.site = site;
    c.act = act;
    if (act == WorkerAct::StopOther) c.other = AptCreate(IdleWorker, nullptr);
    DEAMONSetRealTimerFlag(1);  // a default instance whose quit flag ends the workers
    void* h = AptCreateExt(SweepUser, &c, site == WorkerSite::QueueProc ? SweepQueue : nullptr);
    ASSERT_NE(nullptr, h);
    c.handle.store(h);
    bool selfStop = act == WorkerAct::StopSelf || act == WorkerAct::StopSelfNoJoin;
    if (site == WorkerSite::KillStep) {
        // The creator's stop waits in the join while the worker's module acts at its KILL step.
        EXPECT_EQ(0, AptStop(h));
        EXPECT_TRUE(c.ended.load());
    } else {
        ASSERT_TRUE(Waits([&] { return c.fired.load(); }));
        // A worker that stopped itself first owns its end: its handle goes with it.
        if (selfStop)
            EXPECT_TRUE(Waits([&] { return c.ended.load(); }));
        else
            EXPECT_EQ(0, AptStop(h));
    }
    EXPECT_TRUE(c.fired.load());
    if (act == WorkerAct::StopSelf || act == WorkerAct::StopSelfNoJoin || act == WorkerAct::StopOther) {
        EXPECT_EQ(0, c.stopResult.load());
    }
    if (c.other != nullptr && act != WorkerAct::StopOther) AptStop(c.other);
    if (void* made = c.created.load()) {
        EXPECT_EQ(0, AptStop(made));
    }
    dg::QuitFlag(dg::Default()).store(0);
    // Ended workers leave nothing behind; a new one starts and stops.
    EXPECT_TRUE(Waits([&] { return c.ended.load(); }));
    void* again = AptCreate(IdleWorker, nullptr);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(0, AptStop(again));
}

TEST(DGHostSweep, WorkerSitesDoEachAct) {
    struct SiteName {
        WorkerSite site;
        const char* name;
    };
    const SiteName sites[] = {{WorkerSite::UserProc, "the user procedure"},
                              {WorkerSite::QueueProc, "the queue procedure"},
                              {WorkerSite::Timer, "a worker's timer"},
                              {WorkerSite::KillStep, "a module's KILL step"}};
    for (const SiteName& s : sites) {
        for (const WorkerActName& a : kWorkerActs) {
            SCOPED_TRACE(std::string(s.name) + " " + a.name);
            RunWorkerCase(s.site, a.act);
            // A stopped worker may still be leaving (self-stopped, detached): its record goes
            // with its last instruction.
            usleep(2000);
            EXPECT_EQ(0, hostacts::Leaks());
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// The creator's stop waits for the worker while the worker's own module stops it again at its
// KILL step: the second stop neither detaches the thread nor lets go of the record.
TEST(DGHostSweep, AStopFromTheWorkerWhileTheCreatorJoinsIsOnlyAsked) {
    for (int round = 0; round < 3; round++) {
        WorkerCase c;
        c.site = WorkerSite::KillStep;
        c.act = WorkerAct::StopSelf;
        void* h = AptCreate(SweepUser, &c);
        ASSERT_NE(nullptr, h);
        c.handle.store(h);
        EXPECT_EQ(0, AptStop(h));
        EXPECT_TRUE(c.ended.load());  // the creator's stop waited for the thread's end
        EXPECT_TRUE(c.fired.load());
        EXPECT_EQ(0, c.stopResult.load());
    }
}

// The user procedure's timers are the worker's: they run in the worker's passes, and the
// default instance (the loop thread's) is left alone.
std::atomic<void*> g_userDH{nullptr};
std::atomic<int> g_userTimerRuns{0};
void UserTimer(LTUD) { g_userTimerRuns.fetch_add(1); }
void* InstallsInTheUserProcedure(void*) {
    g_userDH.store(AptGetDH());
    DEAMONInstallTimerHandlerEx(AptGetDH(), LONGF, UserTimer, 0);
    return nullptr;
}

TEST(DGHostSweep, TheUserProcedureInstallsOnTheWorkersInstance) {
    DEAMONSetRealTimerFlag(1);  // a default instance the user procedure must not reach
    void* h = AptCreate(InstallsInTheUserProcedure, nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(Waits([] { return g_userTimerRuns.load() > 0; }));
    EXPECT_EQ(0, AptStop(h));
    EXPECT_NE(nullptr, g_userDH.load());
    EXPECT_NE(DEAMONGetDefaultHinstance(), g_userDH.load());
    unsigned long timers = 0;
    DEAMONStatistics(nullptr, &timers);
    EXPECT_EQ(0u, timers);
}

// A second stop from another thread while the first is under way (its procedure runs between
// the stop's request and its wait) answers at once without waiting or letting go.
void* g_twice = nullptr;
std::atomic<int> g_secondStop{99};
void StopAgainFromAnotherThread() {
    std::thread other([] { g_secondStop.store(AptStopExt2(g_twice, 1)); });
    other.join();
}

TEST(DGHostSweep, ASecondStopFromAnotherThreadOnlyAsks) {
    WorkerCase c;
    c.site = WorkerSite::UserProc;
    c.act = WorkerAct::Line;
    g_twice = AptCreate(SweepUser, &c);
    ASSERT_NE(nullptr, g_twice);
    c.handle.store(g_twice);
    ASSERT_TRUE(Waits([&] { return c.fired.load(); }));
    EXPECT_EQ(0, AptStopExt(g_twice, StopAgainFromAnotherThread));
    EXPECT_EQ(0, g_secondStop.load());
    EXPECT_TRUE(c.ended.load());
}

}  // namespace
