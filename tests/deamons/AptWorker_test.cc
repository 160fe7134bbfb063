// Module worker threads: the module steps of a worker's life, the stop within one turn, the
// timer that bounds a turn's wait, the queue procedure, a worker that ends by itself, the stop
// functions and their handles, two stops of one worker at once, and records reused by later
// workers.
#include "../qvapi_c/HostHeap.h"
#include "AptTestModules.h"

#include <memory>

using namespace apttest;

namespace {

// Runs one warm rounds, then rounds more, and expects the heap to have grown by less than bound.
void ExpectHeapLevel(const std::function<void()>& one, int warm, int rounds, size_t bound) {
    for (int i = 0; i < warm; ++i) one();
    const size_t before = qvtest::HeapInUse();
    for (int i = 0; i < rounds; ++i) one();
    const size_t after = qvtest::HeapInUse();
    EXPECT_LT(after, before + bound) << "grew by " << (after - before) << " bytes";
}

const std::vector<MLStep> kLife = {MLStepSTART, MLStepEXPORT, MLStepSETUP, MLStepRUN,
                                   MLStepKILL,  MLStepSHUTDOWN, MLStepEXIT};

TEST(AptWorker, IdleWorkerRunsItsModulesAndStopsWithinASecond) {
    Probe p;
    void* h = AptCreate(StartProc, &p);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(Eventually([&] { return p.Reached(MLStepRUN); }));
    auto t0 = Clock::now();
    EXPECT_EQ(0, AptStop(h));
    EXPECT_LT(ElapsedMs(t0), 1500);
    EXPECT_EQ(kLife, p.Steps());
    EXPECT_TRUE(p.ended.load());  // the stop waited for the thread's end
    std::lock_guard<std::mutex> lock(p.mu);
    EXPECT_GE(p.stack, 1048576U);
    ASSERT_NE(nullptr, p.dh);
    EXPECT_NE(DEAMONGetDefaultHinstance(), p.dh);  // the worker's own instance
    EXPECT_EQ(1, p.dhDisabled);  // the host never turned real-time timers on
}

TEST(AptWorker, TimerBoundsEachWait) {
    Probe p;
    p.timerMs = 200;
    void* h = AptCreate(StartProc, &p);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(Eventually(
        [&] {
            std::lock_guard<std::mutex> lock(p.mu);
            return p.ticks.size() >= 5;
        },
        4000));
    EXPECT_EQ(0, AptStop(h));
    std::lock_guard<std::mutex> lock(p.mu);
    for (size_t i = 1; i < p.ticks.size(); ++i) {
        long gap = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(p.ticks[i] - p.ticks[i - 1]).count());
        EXPECT_GE(gap, 150) << "tick " << i;
        EXPECT_LE(gap, 500) << "tick " << i;  // a one-second turn would leave gaps of 1000 ms
    }
}

// A start procedure with a non-null result: the worker ends without starting any module, and
// the creator's later stop finds its record intact.
TEST(AptWorker, StartProcedureResultEndsTheWorkerAndALaterStopIsClean) {
    Probe p;
    p.endAtOnce = true;
    void* h = AptCreate(StartProc, &p);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(Eventually([&] { return p.ended.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the thread's last instruction
    auto t0 = Clock::now();
    EXPECT_EQ(0, AptStop(h));
    EXPECT_LT(ElapsedMs(t0), 200);
    EXPECT_TRUE(p.Steps().empty());
}

TEST(AptWorker, NoStartProcedure) {
    void* h = AptCreate(nullptr, nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, AptStop(h));
}

TEST(AptWorker, StopsRefuseNullAndInvalidHandles) {
    AptParams stale{};
    stale.tag = 0;
    for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(&stale)}) {
        EXPECT_EQ(-1, AptStop(h));
        EXPECT_EQ(-1, AptStopExt(h, [] {}));
        EXPECT_EQ(-1, AptStopExt2(h, 1));
    }
}

std::atomic<int> g_exitCalls{0};
void CountExit() { g_exitCalls.fetch_add(1); }

TEST(AptWorker, StopExtCallsItsProcedureOnce) {
    Probe p;
    void* h = AptCreate(StartProc, &p);
    ASSERT_TRUE(Eventually([&] { return p.Reached(MLStepRUN); }));
    EXPECT_EQ(0, AptStopExt(h, CountExit));
    EXPECT_EQ(1, g_exitCalls.load());
    EXPECT_EQ(kLife, p.Steps());
}

// Without the join the stop returns at once; the worker still ends and frees its record.
TEST(AptWorker, StopWithoutJoinReturnsAtOnce) {
    Probe p;
    void* h = AptCreate(StartProc, &p);
    ASSERT_TRUE(Eventually([&] { return p.Reached(MLStepRUN); }));
    auto t0 = Clock::now();
    EXPECT_EQ(0, AptStopExt2(h, 0));
    EXPECT_LT(ElapsedMs(t0), 200);
    ASSERT_TRUE(Eventually([&] { return p.ended.load(); }));
    EXPECT_EQ(kLife, p.Steps());
}

// A worker without a module queue waits its turns instead of spinning, and a stop wakes it.
TEST(AptWorker, WorkerWithoutModulesNeitherSpinsNorDelaysItsStop) {
    Probe p;
    p.registerModule = false;
    void* h = AptCreateExt(StartProcWithQueue, &p, QueueProc);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(Eventually([&] { return p.queueCalls.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(p.queueCalls.load(), 2);
    auto t0 = Clock::now();
    EXPECT_EQ(0, AptStop(h));
    EXPECT_LT(ElapsedMs(t0), 300);
}

TEST(AptWorker, QueueProcedureResultReplacesTheWait) {
    Probe p;
    p.queueWaitMs = 20;
    void* h = AptCreateExt(StartProcWithQueue, &p, QueueProc);
    ASSERT_NE(nullptr, h);
    auto t0 = Clock::now();
    ASSERT_TRUE(Eventually([&] { return p.queueCalls.load() >= 10; }, 3000));
    EXPECT_LT(ElapsedMs(t0), 1000);
    EXPECT_EQ(0, AptStop(h));
    EXPECT_EQ(kLife, p.Steps());
}

// The default instance's quit flag ends every worker at the end of its turn.
TEST(AptWorker, QuittingDaemonEndsWorkers) {
    Probe p;
    void* h = AptCreate(StartProc, &p);
    ASSERT_TRUE(Eventually([&] { return p.Reached(MLStepRUN); }));
    DEAMONSetRealTimerFlag(1);  // makes the default instance
    DEAMONStopDef();
    EXPECT_TRUE(Eventually([&] { return p.ended.load(); }, 2500));
    EXPECT_EQ(0, AptStop(h));
    EXPECT_EQ(kLife, p.Steps());
    static_cast<DGPtr>(DEAMONGetDefaultHinstance())->deamonQuit = 0;
}

TEST(AptWorker, GetDHOutsideAWorkerIsTheDefaultInstance) {
    EXPECT_EQ(DEAMONGetDefaultHinstance(), AptGetDH());
}

}  // namespace

namespace {

// Thread identifiers are reused: a worker's modules leave service when it ends, so a later
// worker never runs their steps again.
TEST(AptWorker, EndedWorkersModulesLeaveService) {
    Probe first;
    void* h1 = AptCreate(StartProc, &first);
    ASSERT_TRUE(Eventually([&] { return first.Reached(MLStepRUN); }));
    EXPECT_EQ(0, AptStopExt2(h1, 1));
    ASSERT_NE(nullptr, first.module);
    EXPECT_NE(first.module, first.module->check);
    for (int i = 0; i < 3; ++i) {
        Probe next;
        next.endAtOnce = i == 0;  // also a worker whose start procedure ends it
        next.queueWaitMs = 20;
        void* h = AptCreateExt(StartProcWithQueue, &next, QueueProc);
        ASSERT_TRUE(Eventually([&] { return next.ended.load() || next.Reached(MLStepRUN); }));
        EXPECT_EQ(0, AptStop(h));
        if (i == 0) {
            EXPECT_NE(next.module, next.module->check);
        }
    }
    EXPECT_EQ(kLife, first.Steps());
}

}  // namespace

namespace {

void* RegistersNothing(void*) { return nullptr; }
void* EndsAtOnce(void* arg) { return arg; }

// Fresh workers (stopped right after their creation) of each kind, each stopped by two threads
// at the same moment: both stops answer 0, and neither reads a record the other let go.
TEST(AptWorker, TwoThreadsStoppingOneFreshWorkerAtOnceBothAnswerZero) {
    struct Kind {
        const char* name;
        void* (*proc)(void*);
    };
    const Kind kinds[] = {{"no start procedure", nullptr},
                          {"a start procedure that registers nothing", RegistersNothing},
                          {"a start procedure that ends the worker", EndsAtOnce}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        for (int round = 0; round < 100; ++round) {
            void* h = AptCreate(k.proc, &round);
            ASSERT_NE(nullptr, h);
            std::atomic<int> ready{0};
            int results[2] = {-7, -7};
            auto stopper = [&](int i) {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                results[i] = AptStop(h);
            };
            std::thread a(stopper, 0), b(stopper, 1);
            a.join();
            b.join();
            ASSERT_EQ(0, results[0]);
            ASSERT_EQ(0, results[1]);
        }
    }
}

// Workers one after another take the records of those that ended: the heap stays level.
TEST(AptWorker, WorkersOneAfterAnotherKeepTheHeapLevel) {
    auto one = [] {
        void* h = AptCreate(RegistersNothing, nullptr);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(0, AptStop(h));
    };
    ExpectHeapLevel(one, 20, 1000, 64 * 1024);
}

}  // namespace

namespace {

// A queue procedure that stops its own worker once, without the join, as soon as its handle is
// published.
std::atomic<void*> g_selfHandle{nullptr};
std::atomic<int> g_selfStop{99};
int StopsItselfOnce(void*) {
    void* h = g_selfHandle.load();
    if (h && g_selfStop.load() == 99) g_selfStop.store(AptStopExt2(h, 0));
    return 1;
}

// One worker that stops itself and has ended; its handle.
void* EndedBySelfStop(Probe& p) {
    g_selfStop.store(99);
    g_selfHandle.store(nullptr);
    void* h = AptCreateExt(StartProc, &p, StopsItselfOnce);
    EXPECT_NE(nullptr, h);
    g_selfHandle.store(h);
    EXPECT_TRUE(Eventually([&] { return p.ended.load(); }));
    EXPECT_EQ(0, g_selfStop.load());
    return h;
}

// A worker that stopped itself has ended, yet its handle stays its creator's: workers made after
// it never take its record, and the creator's one stop reaches none of them but answers -1.
TEST(AptWorker, AHandleOfAWorkerThatStoppedItselfNeverNamesALaterWorker) {
    Probe self;
    void* h = EndedBySelfStop(self);
    ASSERT_EQ(kLife, self.Steps());
    std::vector<std::unique_ptr<Probe>> later;
    std::vector<void*> handles;
    for (int i = 0; i < 32; ++i) {
        later.push_back(std::make_unique<Probe>());
        Probe& p = *later.back();
        handles.push_back(AptCreate(StartProc, &p));
        ASSERT_NE(nullptr, handles.back());
        ASSERT_TRUE(Eventually([&] { return p.Reached(MLStepRUN); }));
        EXPECT_NE(h, handles.back()) << "worker " << i << " took the record of a handle not given back";
    }
    EXPECT_EQ(-1, AptStop(h));
    for (size_t i = 0; i < later.size(); ++i) {
        EXPECT_FALSE(later[i]->Reached(MLStepKILL)) << "worker " << i << " was stopped through another's handle";
        EXPECT_EQ(0, AptStop(handles[i]));
        EXPECT_EQ(kLife, later[i]->Steps());
    }
}

// A worker that stopped itself is still at work when its creator's stop comes: the stop answers
// -1 (nothing left to stop) but, joining, returns only once the worker has taken its modules
// through their last step.
std::atomic<int> g_lingerStop{99};
int StopsItselfAndLingers(void*) {
    void* h = g_selfHandle.load();
    if (!h || g_lingerStop.load() != 99) return 1;
    g_lingerStop.store(AptStopExt2(h, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 1;
}

TEST(AptWorker, TheCreatorsStopOfAWorkerThatStoppedItselfWaitsForItsEnd) {
    Probe p;
    g_selfHandle.store(nullptr);
    void* h = AptCreateExt(StartProc, &p, StopsItselfAndLingers);
    ASSERT_NE(nullptr, h);
    g_selfHandle.store(h);
    ASSERT_TRUE(Eventually([] { return g_lingerStop.load() != 99; }));
    EXPECT_EQ(0, g_lingerStop.load());
    EXPECT_EQ(-1, AptStop(h));
    EXPECT_EQ(kLife, p.Steps());
    // The thread itself may still be leaving (it was detached): its exit touches the probe.
    EXPECT_TRUE(Eventually([&] { return p.ended.load(); }));
}

// The creator's stop of a worker that stopped itself gives the record back: such workers one
// after another keep the heap level.
TEST(AptWorker, WorkersThatStopThemselvesKeepTheHeapLevelOnceTheirCreatorsStop) {
    auto one = [] {
        Probe p;
        p.registerModule = false;
        void* h = EndedBySelfStop(p);
        EXPECT_EQ(-1, AptStop(h));
    };
    ExpectHeapLevel(one, 10, 300, 32 * 1024);
}

}  // namespace

namespace {

// Workers one after another, each registering the same module and ending: each leaves what it
// took (its thread's record and queue, the module's descriptor) for the next, so 2,000 of them
// keep the heap level.
TEST(AptWorker, WorkersThatRegisterAModuleKeepTheHeapLevel) {
    const long id = NextModuleID();
    auto one = [id] {
        Probe p;
        p.id = id;
        p.name = "levelled";
        p.endAtOnce = true;
        void* h = AptCreate(StartProc, &p);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(0, AptStop(h));
        ASSERT_NE(nullptr, p.module);
    };
    ExpectHeapLevel(one, 20, 2000, 64 * 1024);
}

}  // namespace

namespace {

// A worker's thread record goes to the next worker once the first has ended: a request queued
// later to the first worker's removed module is refused, never run by the next worker's pump.
TEST(AptWorker, ARemovedModuleOfAnEndedWorkerIsNotServedByTheNextWorker) {
    Probe first;
    void* h1 = AptCreate(StartProc, &first);
    ASSERT_TRUE(Eventually([&] { return first.Reached(MLStepRUN); }));
    EXPECT_EQ(0, AptStop(h1));
    ASSERT_NE(nullptr, first.module);
    first.reqThread.store(pthread_t{});
    Probe next;
    next.queueWaitMs = 5;
    void* h2 = AptCreateExt(StartProcWithQueue, &next, QueueProc);
    ASSERT_TRUE(Eventually([&] { return next.Reached(MLStepRUN); }));
    for (int i = 0; i < 3; ++i) {
        long rc = MLCall(nullptr, first.module, static_cast<MLAction>(EntityUSR), 1, nullptr, 0, 0, nullptr, 0,
                         ML_CALL_REQ, nullptr);
        EXPECT_EQ(ML_CALL_REFUSED, rc);
    }
    // The next worker pumps its queue empty; the removed module's request procedure never ran.
    ASSERT_TRUE(Eventually([&] { return MLCount(next.module) == 0; }));
    const int turns = next.queueCalls.load();
    ASSERT_TRUE(Eventually([&] { return next.queueCalls.load() >= turns + 2; }));
    EXPECT_TRUE(pthread_equal(pthread_t{}, first.reqThread.load()));
    EXPECT_EQ(0, AptStop(h2));
}

}  // namespace

namespace {

// Two stops of one worker from two other threads: the first (b) gives the handle back and
// returns while the second (a) is still inside its exit procedure. Workers created meanwhile
// never take the record that a still uses; a answers 0 once let out, and every later worker stops
// through its own handle.
std::atomic<int> g_bInside{0}, g_aInside{0}, g_letAOut{0};
void StopBWaitsForA() {
    g_bInside.store(1);
    while (g_aInside.load() == 0) std::this_thread::yield();
}
void StopAWaitsToBeLetOut() {
    g_aInside.store(1);
    while (g_letAOut.load() == 0) std::this_thread::yield();
}

TEST(AptWorker, AWorkerCreatedWhileAnotherThreadsStopIsInsideItsExitProcedureTakesAnotherRecord) {
    g_bInside.store(0);
    g_aInside.store(0);
    g_letAOut.store(0);
    void* h = AptCreate(RegistersNothing, nullptr);
    ASSERT_NE(nullptr, h);
    int b = -7, a = -7;
    std::thread stopB([&] { b = AptStopExt(h, StopBWaitsForA); });
    ASSERT_TRUE(Eventually([] { return g_bInside.load() != 0; }));
    std::thread stopA([&] { a = AptStopExt(h, StopAWaitsToBeLetOut); });
    stopB.join();  // b joined the worker and gave the handle back; a is still inside
    EXPECT_EQ(0, b);
    ASSERT_EQ(1, g_aInside.load());
    // More workers at once than records made before: a pooled record would be reached.
    std::vector<void*> later;
    for (int i = 0; i < 128; ++i) {
        later.push_back(AptCreate(RegistersNothing, nullptr));
        ASSERT_NE(nullptr, later.back());
        EXPECT_NE(h, later.back()) << "worker " << i << " took the record of a stop still under way";
    }
    g_letAOut.store(1);
    stopA.join();
    EXPECT_EQ(0, a);
    for (void* w : later) EXPECT_EQ(0, AptStop(w));
}

}  // namespace

namespace {

// What a stop answers after another stop of the handle has returned: -1 while the worker, which
// that stop detached, has not ended; 0 once it has and the handle is spent.
std::atomic<int> g_inTurn{0}, g_endTurn{0};
int HeldInItsTurn(void*) {
    g_inTurn.store(1);
    while (g_endTurn.load() == 0) std::this_thread::yield();
    return 1;
}

TEST(AptWorker, AStopAfterAnotherReturnedAnswersMinusOneUntilTheWorkerEndedThenZero) {
    g_inTurn.store(0);
    g_endTurn.store(0);
    Probe p;
    p.registerModule = false;
    void* h = AptCreateExt(StartProc, &p, HeldInItsTurn);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(Eventually([] { return g_inTurn.load() != 0; }));
    EXPECT_EQ(0, AptStopExt2(h, 0)) << "the first stop, detaching";
    EXPECT_EQ(-1, AptStopExt2(h, 0)) << "the worker is still in its turn";
    EXPECT_EQ(-1, AptStop(h)) << "nor does a joining stop wait for a worker another stop detached";
    g_endTurn.store(1);
    ASSERT_TRUE(Eventually([&] { return p.ended.load(); }));
    EXPECT_EQ(0, AptStop(h)) << "spent";
}

}  // namespace
