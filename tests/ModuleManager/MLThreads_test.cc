// The module manager across real threads: the direct-or-queued rule by recorded owner, queued
// and synchronous calls, the expired synchronous wait, handler records on other threads sharing
// one copy, step notices between threads, concurrent direct calls with handlers, and the waits of
// MLSetSignal for deliveries of the procedure it replaces.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MLTestModules.h"
#include "TestPeers.h"

using namespace mltest;

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Waits up to two seconds for cond to hold.
bool Eventually(const std::function<bool()>& cond) {
    auto t0 = Clock::now();
    while (!cond()) {
        if (ElapsedMs(t0) > 2000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class MLThreadTest : public MLTest {
protected:
    // Registers a test module from inside a worker's setup.
    TestModule& Prepare() {
        modules_.push_back(std::make_unique<TestModule>());
        return *modules_.back();
    }
    void RegisterHere(TestModule& t, long id, const char* name, int flags = ML_REG_SYNCRO) {
        t.m = MLRegister(id, const_cast<char*>(name), &sk_, TestModule::Init, TestModule::Action, TestModule::Result,
                         nullptr, nullptr, &t, static_cast<MLRegisterType>(flags));
        ASSERT_NE(nullptr, t.m);
    }
};

TEST_F(MLThreadTest, ModulesOfOneOwnerCallEachOtherDirectlyOnAnyThread) {
    TestModule& a = Add(1000, "HostA");
    TestModule& b = Add(1001, "HostB");
    ASSERT_EQ(0, MLStart(3));
    int queued = MLCount(a.m);
    std::thread::id ranOn, handlerOn;
    b.action = [&](MLPtr, MLAction, long, void*, long, void*, int) -> long {
        ranOn = std::this_thread::get_id();
        return 0;
    };
    auto handler = [](MLPtr, MLPtr, MLAction, long, void*, long, void*, int, long, void* ud) -> long {
        *static_cast<std::thread::id*>(ud) = std::this_thread::get_id();
        return 0;
    };
    ASSERT_EQ(0, MLSetHandler(a.m, b.m, kOrder, handler, &handlerOn));
    long rc = -5;
    std::thread other([&] {
        rc = MLCall(a.m, b.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_SYNCRO, nullptr);
        EXPECT_EQ(1, MLWaitCall(0)) << "a thread that registered nothing has no queue";
        EXPECT_EQ(nullptr, MLGetObscure());
        EXPECT_EQ(-1, MLCheck(0, nullptr));
        EXPECT_EQ(0, MLStop(0)) << "nothing of this thread to stop";
    });
    std::thread::id otherId = other.get_id();
    other.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(otherId, ranOn);
    EXPECT_EQ(otherId, handlerOn);
    EXPECT_EQ(queued, MLCount(a.m)) << "no record was queued";
}

TEST_F(MLThreadTest, QueuedCallRunsOnTheOwnerAndTheAnswerReturnsToTheCaller) {
    TestModule& w = Prepare();
    std::thread::id ranOn;
    w.action = [&](MLPtr caller, MLAction a, long cls, void* entity, long key, void*, int plen) -> long {
        ranOn = std::this_thread::get_id();
        EXPECT_STREQ("Main", MLGetName(caller));
        EXPECT_EQ(MLRWT, a);
        EXPECT_EQ(kQuote, cls);
        EXPECT_EQ(9, static_cast<Entity*>(entity)->value);
        EXPECT_EQ(4, key);
        EXPECT_EQ(16, plen);
        return 33;
    };
    Worker worker([&] { RegisterHere(w, 1010, "Remote"); });
    TestModule& m = Add(1011, "Main");
    std::vector<long> answers;
    m.result = [&](MLPtr other, long cls, void*, long result) {
        EXPECT_EQ(w.m, other);
        EXPECT_EQ(kQuote, cls);
        answers.push_back(result);
    };
    Entity e{9, 0, 0};
    LTUD block[2] = {8, 1};
    EXPECT_EQ(ML_NO_DIRECT_RESULT,
              MLCall(m.m, w.m, MLRWT, kQuote, &e, sizeof e, 4, block, sizeof block, ML_CALL_NORMAL, nullptr));
    EXPECT_EQ(0, MLWaitCall(2000));
    EXPECT_EQ((std::vector<long>{33}), answers);
    EXPECT_EQ(worker.Id(), ranOn);
}

TEST_F(MLThreadTest, SynchronousCallWaitsAndCopiesTheEntityBack) {
    TestModule& w = Prepare();
    w.action = [&](MLPtr, MLAction, long, void* entity, long, void*, int) -> long {
        static_cast<Entity*>(entity)->value *= 2;
        return 44;
    };
    Worker worker([&] { RegisterHere(w, 1020, "Doubler"); });
    TestModule& m = Add(1021, "Asker");
    for (int i = 1; i <= 3; ++i) {
        Entity e{i, 0, 0};
        EXPECT_EQ(44, MLCall(m.m, w.m, MLADD, kOrder, &e, sizeof e, 0, nullptr, 0, ML_CALL_SYNCRO, nullptr));
        EXPECT_EQ(2 * i, e.value);
    }
    EXPECT_EQ(0, MLCount(m.m)) << "the answers were taken, nothing is left in the caller's queue";
    w.action = [](MLPtr, MLAction, long, void*, long, void*, int) -> long { return ML_NO_RESULT_NO_HANDLERS; };
    EXPECT_EQ(ML_NO_DIRECT_RESULT, MLCall(m.m, w.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_SYNCRO, nullptr));
}

TEST_F(MLThreadTest, ExpiredSynchronousCallReturnsAtOnceAndTheLateAnswerIsReleased) {
    ml::SetSyncDeadlineForTest(50);
    std::mutex gate;
    gate.lock();
    std::atomic<int> started{0}, finished{0};
    TestModule& w = Prepare();
    w.action = [&](MLPtr, MLAction, long, void* entity, long, void*, int) -> long {
        if (started.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> wait(gate);  // held until the caller has given up
            static_cast<Entity*>(entity)->value = 1000;
        }
        finished.fetch_add(1);
        return 55;
    };
    Worker worker([&] { RegisterHere(w, 1030, "Slow"); });
    TestModule& m = Add(1031, "Impatient");
    int results = 0;
    m.result = [&](MLPtr, long, void*, long) { ++results; };

    long liveBefore = ml::LiveRecords();
    // An unrelated record already waits in the caller's own queue.
    MLCall(nullptr, m.m, MLADD, kTrade, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    ASSERT_EQ(1, MLCount(m.m));

    Entity e{7, 0, 0};
    auto t0 = Clock::now();
    EXPECT_EQ(-1, MLCall(m.m, w.m, MLADD, kOrder, &e, sizeof e, 0, nullptr, 0, ML_CALL_SYNCRO, nullptr));
    long waited = ElapsedMs(t0);
    EXPECT_GE(waited, 40);
    EXPECT_LT(waited, 1500) << "the caller returns once its deadline passed";
    EXPECT_EQ(7, e.value);
    EXPECT_EQ(1, MLCount(m.m)) << "the unrelated record was neither consumed nor dropped";
    bool failedText = false;
    for (const auto& l : DebugCapture::Get().Lines())
        failedText |= l.rfind("MODULELIB: MLCall : SYNCRO CALL FAILED (Impatient Slow 0 ", 0) == 0;
    EXPECT_TRUE(failedText);

    gate.unlock();
    ASSERT_TRUE(Eventually([&] { return finished.load() == 1; }));
    // The next synchronous call gets its own answer, not the late one.
    Entity f{1, 0, 0};
    ml::SetSyncDeadlineForTest(0);
    EXPECT_EQ(55, MLCall(m.m, w.m, MLADD, kOrder, &f, sizeof f, 0, nullptr, 0, ML_CALL_SYNCRO, nullptr));
    EXPECT_EQ(1, MLCount(m.m)) << "the late answer was released, not queued back";
    EXPECT_EQ(0, MLWaitCall(0));
    EXPECT_EQ(1, MLWaitCall(0));
    EXPECT_EQ(0, results) << "no result procedure ran for the abandoned call";
    // The callee's thread lets go of each answered record just after the caller wakes.
    EXPECT_TRUE(Eventually([&] { return ml::LiveRecords() == liveBefore; }))
        << "every record of the test was freed, the late answer too";
}

TEST_F(MLThreadTest, ThreadsCallingSynchronouslyForOneModuleEachGetTheirOwnAnswer) {
    // Each synchronous call waits on its own record: threads calling for the same module never
    // take or clear each other's answers, so every call gets its callee's result, well inside
    // the deadline, and no record is left behind.
    ml::SetSyncDeadlineForTest(5000);
    TestModule& w = Prepare();
    w.action = [](MLPtr, MLAction, long, void* entity, long, void*, int) -> long {
        static_cast<Entity*>(entity)->value *= 2;
        return 44;
    };
    Worker worker([&] { RegisterHere(w, 1032, "Shared"); });
    TestModule& m = Add(1033, "ManyHands");
    long liveBefore = ml::LiveRecords();
    constexpr int kCalls = 100;
    auto caller = [&](int base) {
        for (int i = 0; i < kCalls; ++i) {
            Entity e{base + i, 0, 0};
            EXPECT_EQ(44, MLCall(m.m, w.m, MLADD, kOrder, &e, sizeof e, 0, nullptr, 0, ML_CALL_SYNCRO, nullptr));
            EXPECT_EQ(2 * (base + i), e.value);
        }
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) callers.emplace_back(caller, 1000 * (t + 1));
    for (auto& t : callers) t.join();
    worker.Stop();
    EXPECT_EQ(liveBefore, ml::LiveRecords()) << "every answer was taken";
}

TEST_F(MLThreadTest, TwoSynchronousCallsForOneModuleBothSucceedWhileTheFirstStillWaits) {
    // The first call's callee is held until the second call has been answered: with one answer
    // slot per module the second call took the first one's slot and the first waited in vain.
    ml::SetSyncDeadlineForTest(5000);
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    TestModule& w = Prepare();
    w.action = [&](MLPtr, MLAction, long, void* entity, long, void*, int) -> long {
        const int v = static_cast<Entity*>(entity)->value;
        runs.fetch_add(1);
        if (v == 1)
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 100 + v;
    };
    // Two callee threads, so the second call runs while the first is held.
    TestModule& w2 = Prepare();
    w2.action = w.action;
    Worker worker([&] { RegisterHere(w, 1038, "Held"); });
    Worker worker2([&] { RegisterHere(w2, 1039, "Free"); });
    TestModule& m = Add(1043, "TwoHands");
    long first = 0;
    std::thread a([&] {
        Entity e{1, 0, 0};
        first = MLCall(m.m, w.m, MLADD, kOrder, &e, sizeof e, 0, nullptr, 0, ML_CALL_SYNCRO, nullptr);
    });
    ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
    Entity e2{2, 0, 0};
    EXPECT_EQ(102, MLCall(m.m, w2.m, MLADD, kOrder, &e2, sizeof e2, 0, nullptr, 0, ML_CALL_SYNCRO, nullptr));
    release.store(true);
    a.join();
    EXPECT_EQ(101, first) << "the first call got its own answer, not a failure at its deadline";
}

TEST_F(MLThreadTest, AStaleModuleAnswerSlotNeitherBlocksNorChangesANewCall) {
    // The module's own answer field is no longer the place of answers: whatever it holds, a new
    // synchronous call gets its own answer and leaves the field as it was.
    ml::SetSyncDeadlineForTest(2000);
    TestModule& w = Prepare();
    std::atomic<int> runs{0};
    w.action = [&](MLPtr, MLAction, long, void*, long, void*, int) -> long { return 40 + runs.fetch_add(1); };
    Worker worker([&] { RegisterHere(w, 1034, "SlotCallee"); });
    TestModule& m = Add(1037, "SlotCaller");
    MLArgDesc pending{};
    pthread_mutex_lock(&m.m->Mutx);
    m.m->SyncResp = &pending;
    pthread_mutex_unlock(&m.m->Mutx);
    long liveBefore = ml::LiveRecords();
    EXPECT_EQ(40, MLCall(m.m, w.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_SYNCRO, nullptr));
    EXPECT_TRUE(Eventually([&] { return ml::LiveRecords() == liveBefore; })) << "its answer was taken and freed";
    pthread_mutex_lock(&m.m->Mutx);
    EXPECT_EQ(&pending, m.m->SyncResp);
    m.m->SyncResp = nullptr;
    pthread_mutex_unlock(&m.m->Mutx);
    EXPECT_EQ(41, MLCall(m.m, w.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_SYNCRO, nullptr));
}

TEST_F(MLThreadTest, SynchronousCallEndsWhenTheCalleeReachesExitBeforeRunningIt) {
    std::atomic<bool> open{false};
    TestModule& w = Prepare();
    std::atomic<int> runs{0};
    w.action = [&](MLPtr, MLAction, long, void*, long, void*, int) -> long {
        if (runs.fetch_add(1) == 0) {
            while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            MLSetStatus(w.m, MLStepEXIT);
        }
        return 0;
    };
    Worker worker([&] { RegisterHere(w, 1035, "Exiting"); });
    TestModule& m = Add(1036, "Waiter");
    // The first call occupies the worker; the synchronous one waits behind it.
    EXPECT_EQ(ML_NO_DIRECT_RESULT, MLCall(m.m, w.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        open.store(true);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(-1, MLCall(m.m, w.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_SYNCRO, nullptr));
    EXPECT_LT(ElapsedMs(t0), 5000) << "no need to wait for the deadline";
    opener.join();
    EXPECT_EQ(1, runs.load()) << "a call to a module in EXIT is dropped unrun";
}

// MLStop(0) waits only for the modules of its thread that can still move through their own
// notices: a synchronous module never gets its own step changes back, and a module without a
// step procedure never changes its status, so waiting for them never ended.
TEST_F(MLThreadTest, StopWithoutFlagsReturnsBesideModulesThatCannotMove) {
    struct Case {
        const char* what;
        int flags;
        bool withInit;
    } cases[] = {
        {"synchronous module", ML_REG_SYNCRO, true},
        {"module without Init", ML_REG_NORMAL, false},
    };
    long id = 1090;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestModule& stays = Prepare();
        TestModule& moves = Prepare();
        auto done = std::make_shared<std::atomic<int>>(-1);
        const long stayID = id++, moveID = id++;
        std::thread worker([&, done, stayID, moveID] {
            stays.m = MLRegister(stayID, const_cast<char*>(c.what), &sk_, c.withInit ? TestModule::Init : nullptr,
                                 TestModule::Action, nullptr, nullptr, nullptr, &stays,
                                 static_cast<MLRegisterType>(c.flags));
            RegisterHere(moves, moveID, "Mover", ML_REG_NORMAL);
            done->store(MLStop(0));
        });
        auto t0 = Clock::now();
        while (done->load() == -1 && ElapsedMs(t0) < 8000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done->load() == -1) {
            worker.detach();  // stuck in MLStop for good: fail rather than hang
            FAIL() << "MLStop(0) did not return";
        }
        worker.join();
        EXPECT_EQ(0, done->load());
        EXPECT_EQ(MLStepEXIT, MLGetStep(moves.m)) << "the asynchronous module stepped to EXIT";
        EXPECT_EQ(nullptr, MLFind(moveID, nullptr)) << "and was retired";
        EXPECT_NE(nullptr, MLFind(stayID, nullptr)) << "the one that cannot move stays registered";
    }
}

struct SeenByHandler {
    std::mutex mu;
    std::vector<std::thread::id> threads;
    std::vector<void*> entities;
    std::vector<int> values;
    std::vector<long> results;
};

long RecordHandler(MLPtr, MLPtr, MLAction, long, void* entity, long, void*, int, long result, void* ud) {
    auto* s = static_cast<SeenByHandler*>(ud);
    std::lock_guard<std::mutex> lock(s->mu);
    s->threads.push_back(std::this_thread::get_id());
    s->entities.push_back(entity);
    s->values.push_back(static_cast<Entity*>(entity)->value);
    s->results.push_back(result);
    return 0;
}

TEST_F(MLThreadTest, HandlerRecordsOnAnotherThreadShareOneCopy) {
    TestModule& owner = Add(1040, "Owner");
    SeenByHandler seen;
    TestModule& h1 = Prepare();
    TestModule& h2 = Prepare();
    Worker worker([&] {
        RegisterHere(h1, 1041, "Far1");
        RegisterHere(h2, 1042, "Far2");
        MLSetStatus(h1.m, MLStepRUN);
        MLSetStatus(h2.m, MLStepRUN);
        ASSERT_EQ(0, MLSetHandler(h1.m, owner.m, kOrder, RecordHandler, &seen));
        ASSERT_EQ(0, MLSetHandler(h2.m, owner.m, kOrder, RecordHandler, &seen));
        while (MLWaitCall(0) == 0) {
        }
    });
    long liveBefore = ml::LiveRecords();
    Entity e{5, 0, 0};
    EXPECT_EQ(0, MLCall(owner.m, owner.m, MLADD, kOrder, &e, sizeof e, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    e.value = 99;  // the handlers work on the fan-out's copy
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(seen.mu);
        return seen.values.size() == 2;
    }));
    std::thread::id workerId = worker.Id();
    worker.Stop();
    EXPECT_EQ(workerId, seen.threads[0]);
    EXPECT_EQ(workerId, seen.threads[1]);
    EXPECT_EQ((std::vector<int>{5, 5}), seen.values);
    EXPECT_EQ(liveBefore, ml::LiveRecords()) << "both handler records and their shared copy were freed";
    EXPECT_EQ(seen.entities[0], seen.entities[1]) << "one shared copy";
    EXPECT_NE(static_cast<void*>(&e), seen.entities[0]);
}

TEST_F(MLThreadTest, QueuedCallFanOutSharesTheRunRecordsCopy) {
    TestModule& w = Prepare();
    Worker worker([&] { RegisterHere(w, 1050, "Callee"); });
    TestModule& m = Add(1051, "Caller");
    TestModule& h = Add(1052, "Listener");
    MLSetStatus(h.m, MLStepRUN);
    MLSetStatus(m.m, MLStepRUN);
    while (MLWaitCall(0) == 0) {
    }
    SeenByHandler seen;
    ASSERT_EQ(0, MLSetHandler(h.m, w.m, kTrade, RecordHandler, &seen));
    void* answerEntity = nullptr;
    long answer = 0;
    m.result = [&](MLPtr, long, void* entity, long result) {
        answerEntity = entity;
        answer = result;
    };
    w.action = [](MLPtr, MLAction, long, void* entity, long, void*, int) -> long {
        static_cast<Entity*>(entity)->value = 6;
        return ML_NO_DIRECT_RESULT;
    };
    Entity e{5, 0, 0};
    EXPECT_EQ(ML_NO_DIRECT_RESULT,
              MLCall(m.m, w.m, MLADD, kTrade, &e, sizeof e, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    ASSERT_EQ(0, MLWaitCall(2000));  // the handler record comes first
    ASSERT_EQ(0, MLWaitCall(2000));  // then the answer
    ASSERT_EQ(1u, seen.values.size());
    EXPECT_EQ(6, seen.values[0]);
    EXPECT_EQ(ML_NO_DIRECT_RESULT, seen.results[0]);
    EXPECT_EQ(ML_NO_DIRECT_RESULT, answer);
    EXPECT_EQ(answerEntity, seen.entities[0]) << "the handler record used the queued call's copy";
    EXPECT_EQ(5, e.value);
}

TEST_F(MLThreadTest, SynchronousCallersOwnHandlerRecordWaitsAtTheHeadOfItsQueue) {
    TestModule& w = Prepare();
    Worker worker([&] { RegisterHere(w, 1060, "Callee6"); });
    TestModule& m = Add(1061, "Caller6");
    MLSetStatus(m.m, MLStepRUN);
    MLCall(nullptr, m.m, MLADD, kQuote, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);  // unrelated, first
    SeenByHandler seen;
    ASSERT_EQ(0, MLSetHandler(m.m, w.m, kOrder, RecordHandler, &seen));
    w.action = [](MLPtr, MLAction, long, void*, long, void*, int) -> long { return 0; };
    Entity e{8, 0, 0};
    EXPECT_EQ(0, MLCall(m.m, w.m, MLADD, kOrder, &e, sizeof e, 0, nullptr, 0, ML_CALL_SYNCRO, nullptr));
    EXPECT_EQ(2, MLCount(m.m));
    EXPECT_TRUE(seen.values.empty());
    ASSERT_EQ(0, MLWaitCall(0));
    ASSERT_EQ(1u, seen.values.size()) << "the handler record was put ahead of the unrelated one";
    EXPECT_EQ(8, seen.values[0]);
    EXPECT_EQ(0, MLWaitCall(0));
    EXPECT_EQ(1u, seen.values.size());
}

TEST_F(MLThreadTest, AsynchronousModuleOnAWorkerStepsAndTellsTheOthers) {
    TestModule& b = Add(1070, "Watcher");
    TestModule& a = Prepare();
    std::thread worker([&] {
        RegisterHere(a, 1071, "Stepper", ML_REG_NORMAL);
        EXPECT_EQ(0, MLStart(0));
        while (MLGetStep(a.m) != MLStepRUN)
            if (MLWaitCall(1000) != 0) break;
        EXPECT_EQ(0, MLStop(0));
    });
    worker.join();
    EXPECT_EQ(MLStepEXIT, MLGetStep(a.m));
    EXPECT_EQ(nullptr, MLFind(1071, nullptr)) << "retired by MLStop";
    EXPECT_EQ(5, MLCount(b.m));
    while (MLWaitCall(0) == 0) {
    }
    EXPECT_EQ((std::vector<std::string>{"notice Stepper EXPORT", "notice Stepper SETUP", "notice Stepper RUN",
                                        "notice Stepper SHUTDOWN", "notice Stepper EXIT"}),
              b.Log());
}

TEST_F(MLThreadTest, ConcurrentDirectCallsWithHandlersChangingUnderneath) {
    MLSetMutexCallHandler();
    TestModule& owner = Add(1080, "Busy");
    TestModule& h = Add(1081, "Counter");
    TestModule& h2 = Add(1082, "Counter2");
    ASSERT_EQ(0, MLStart(3));
    std::atomic<long> calls{0}, handled{0};
    owner.action = [&](MLPtr, MLAction, long, void*, long, void*, int) -> long {
        calls.fetch_add(1);
        return 0;
    };
    auto count = [](MLPtr, MLPtr, MLAction, long, void*, long, void*, int, long, void* ud) -> long {
        static_cast<std::atomic<long>*>(ud)->fetch_add(1);
        return 0;
    };
    ASSERT_EQ(0, MLSetHandler(h.m, owner.m, kOrder, count, &handled));
    ASSERT_EQ(0, MLSetHandler(h.m, owner.m, kTrade, count, &handled));
    constexpr int kThreads = 4, kCalls = 2000;
    std::vector<std::thread> threads;
    std::atomic<bool> done{false};
    std::atomic<long> extra{0};
    std::thread changer([&] {
        while (!done.load()) {
            MLSetHandler(h2.m, owner.m, kOrder, count, &extra);
            MLSetHandler(h.m, owner.m, kOrder, count, &handled);
        }
    });
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                long cls = (i + t) % 2 ? kOrder : kTrade;
                ASSERT_EQ(0, MLCall(h.m, owner.m, MLADD, cls, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
            }
        });
    for (auto& t : threads) t.join();
    done.store(true);
    changer.join();
    EXPECT_EQ(kThreads * kCalls, calls.load());
    EXPECT_EQ(kThreads * kCalls, handled.load());
}

// The queue signal of MLSetSignal, counted per kind and thread; the procedure counts the queue,
// which it could not while the queue's lock were held.
struct SignalsSeen {
    std::mutex mu;
    std::thread::id on;
    int forReaders = 0, forWriters = 0, elsewhere = 0, uncounted = 0;
};
SignalsSeen g_seen;
void SeeSignal(PTQ_PPtr q, PTQ_PSignalTypeEnum who, int, void*) {
    int n = 0;
    const bool counted = PTQ_PCount(&n, q) == 0;
    std::lock_guard<std::mutex> lock(g_seen.mu);
    if (!counted) ++g_seen.uncounted;
    if (std::this_thread::get_id() != g_seen.on) ++g_seen.elsewhere;
    ++(who == PTQ_PSignalForReaders ? g_seen.forReaders : g_seen.forWriters);
}

// A host writes and reads a module's queue through PTQ_PWrite and PTQ_PRead from threads that own
// no module, and from the owner: every write and every read delivers the signal, on the thread
// that made it.
TEST_F(MLThreadTest, EveryDirectWriteAndReadOfTheSignalledQueueSignalsOnItsOwnThread) {
    TestModule& a = Add(1100, "Signalled");
    PTQ_PPtr q = a.m->Thr->queue;
    ASSERT_EQ(0, MLSetSignal(SeeSignal));
    struct Case {
        const char* who;
        bool ownThread;  // the queue's owner thread, else a thread without a module
        int writes, reads;
    };
    const Case cases[] = {{"three writes from a thread without a module", false, 3, 0},
                          {"their three reads there", false, 0, 3},
                          {"400 writes and reads there", false, 400, 400},
                          {"writes and reads on the owner thread", true, 5, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        {
            std::lock_guard<std::mutex> lock(g_seen.mu);
            g_seen.forReaders = g_seen.forWriters = g_seen.elsewhere = g_seen.uncounted = 0;
        }
        auto run = [&] {
            g_seen.mu.lock();
            g_seen.on = std::this_thread::get_id();
            g_seen.mu.unlock();
            static char byte = 'x';
            for (int i = 0; i < c.writes; ++i) EXPECT_EQ(0, PTQ_PWrite(q, &byte, 1, 0, 0));
            for (int i = 0; i < c.reads; ++i) {
                void* msg = nullptr;
                size_t len = 0;
                EXPECT_EQ(0, PTQ_PRead(q, &msg, &len, nullptr, 0));
            }
        };
        if (c.ownThread) {
            run();
        } else {
            std::thread(run).join();
        }
        std::lock_guard<std::mutex> lock(g_seen.mu);
        EXPECT_EQ(c.writes, g_seen.forReaders);
        EXPECT_EQ(c.reads, g_seen.forWriters);
        EXPECT_EQ(0, g_seen.elsewhere);
        EXPECT_EQ(0, g_seen.uncounted);
    }
    MLSetSignal(nullptr);
    PTQ_PSetSignal(q, nullptr, PTQ_PSignalForBoth, 0, nullptr);
}

// The plain debug procedure holds no lock of the manager while it runs, so lines of two threads
// without a module record run in it at once (as the header says): each call here waits inside the
// procedure until the other has come in too. A procedure serialised under a lock would never see
// both, and ends its wait after ten seconds instead of hanging the test.
std::atomic<int> g_insideDebug{0};
std::atomic<int> g_sawBoth{0};
void MeetInDebug(char*) {
    g_insideDebug.fetch_add(1);
    const auto deadline = Clock::now() + qvtest::Scaled(std::chrono::seconds(10));
    while (g_insideDebug.load() < 2 && Clock::now() < deadline) std::this_thread::yield();
    if (g_insideDebug.load() >= 2) g_sawBoth.fetch_add(1);
}

TEST_F(MLThreadTest, ThePlainDebugProcedureRunsOnSeveralThreadsAtOnce) {
    MLSetDebugProc(MeetInDebug);
    for (int round = 0; round < 20; ++round) {
        g_insideDebug.store(0);
        g_sawBoth.store(0);
        auto line = [] { MLDebug(nullptr, const_cast<char*>("line from a thread without a module")); };
        std::thread a(line), b(line);
        a.join();
        b.join();
        ASSERT_EQ(2, g_sawBoth.load()) << "round " << round;
    }
    MLSetDebugProc(DebugCapture::Proc);
}

// A signal procedure that stays a while in each delivery and tells, on leaving, whether its host
// had withdrawn it meanwhile: a delivery counts the round it entered in, the host marks a round
// withdrawn once its MLSetSignal has returned.
std::atomic<int> g_lingering{0};
std::atomic<int> g_round{0};
std::atomic<int> g_withdrawnRound{-1};
std::atomic<int> g_lateLeaves{0};
void LingeringSignal(PTQ_PPtr, PTQ_PSignalTypeEnum, int, void*) {
    const int round = g_round.load();
    g_lingering.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (g_withdrawnRound.load() >= round) g_lateLeaves.fetch_add(1);
    g_lingering.fetch_sub(1);
}
void QuietSignal(PTQ_PPtr, PTQ_PSignalTypeEnum, int, void*) {}

// Once MLSetSignal has withdrawn or replaced a procedure, no delivery of it runs on another
// thread: the host may free what it used.
TEST_F(MLThreadTest, ReplacingTheSignalProcedureWaitsForItsDeliveriesOnOtherThreads) {
    TestModule& a = Add(1101, "Withdrawn");
    PTQ_PPtr q = a.m->Thr->queue;
    struct Case {
        const char* name;
        PTQ_PExtSignalFun next;
    };
    const Case cases[] = {{"withdrawn (null)", nullptr}, {"replaced by another procedure", QuietSignal}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_lateLeaves.store(0);
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            static char byte = 'x';
            while (!stop.load()) {
                PTQ_PWrite(q, &byte, 1, 0, 0);
                void* msg = nullptr;
                size_t len = 0;
                PTQ_PRead(q, &msg, &len, nullptr, 0);
            }
        });
        for (int round = 0; round < 5; ++round) {
            g_round.store(g_round.load() + 1);
            ASSERT_EQ(0, MLSetSignal(LingeringSignal));
            ASSERT_TRUE(Eventually([] { return g_lingering.load() > 0; }));
            ASSERT_EQ(0, MLSetSignal(c.next));
            g_withdrawnRound.store(g_round.load());
        }
        stop.store(true);
        writer.join();
        EXPECT_EQ(0, g_lateLeaves.load()) << "deliveries still ran after the procedure was replaced";
    }
    MLSetSignal(nullptr);
    PTQ_PSetSignal(q, nullptr, PTQ_PSignalForBoth, 0, nullptr);
}

// Procedures that replace themselves on two threads at once: neither replacement waits for the
// other's delivery, which is itself replacing, so both return at once and go on.
std::atomic<int> g_selfReplaced{0};
void ReplacesItself(PTQ_PPtr, PTQ_PSignalTypeEnum, int, void*) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (MLSetSignal(ReplacesItself) == 0) g_selfReplaced.fetch_add(1);
}

TEST_F(MLThreadTest, SignalProceduresReplacingThemselvesOnTwoThreadsAtOnceDoNotWaitForEachOther) {
    TestModule& one = Prepare();
    TestModule& two = Prepare();
    std::atomic<PTQ_PPtr> queues[2] = {nullptr, nullptr};
    std::atomic<int> done{0};
    auto side = [&](int i) {
        RegisterHere(i == 0 ? one : two, 1102 + i, i == 0 ? "SelfReplacingA" : "SelfReplacingB");
        queues[i].store((i == 0 ? one : two).m->Thr->queue);
        if (i == 0) MLSetSignal(ReplacesItself);
        while (!queues[0].load() || !queues[1].load()) std::this_thread::yield();
        static char byte = 'y';
        for (int n = 0; n < 300; ++n) {
            for (auto& qa : queues) {
                PTQ_PWrite(qa.load(), &byte, 1, 0, 0);
                void* msg = nullptr;
                size_t len = 0;
                PTQ_PRead(qa.load(), &msg, &len, nullptr, 0);
            }
        }
        done.fetch_add(1);
    };
    auto t0 = Clock::now();
    std::thread a(side, 0), b(side, 1);
    a.join();
    b.join();
    EXPECT_EQ(2, done.load());
    EXPECT_GT(g_selfReplaced.load(), 0);
    EXPECT_LT(ElapsedMs(t0), 9000) << "a replacement waited for the other thread's";
    for (const std::string& line : DebugCapture::Get().Lines())
        EXPECT_EQ(std::string::npos, line.find("still runs")) << line;
    MLSetSignal(nullptr);
    for (auto& qa : queues) PTQ_PSetSignal(qa.load(), nullptr, PTQ_PSignalForBoth, 0, nullptr);
}

// A delivery of the signal procedure that a thread leaves by longjmp never ends: the replacement
// after it waits the synchronous deadline for it and gives up, once. Later replacements do not
// wait for it again, whichever slot their epoch falls in.
thread_local std::jmp_buf* tEscape = nullptr;
void LeavesByLongjmp(PTQ_PPtr, PTQ_PSignalTypeEnum, int, void*) {
    if (tEscape != nullptr) std::longjmp(*tEscape, 1);
}

TEST_F(MLThreadTest, ADeliveryLeftByLongjmpIsWaitedForByOneReplacementOnly) {
    ml::SetSyncDeadlineForTest(200);
    TestModule& a = Add(1104, "SignalLeft");
    PTQ_PPtr q = a.m->Thr->queue;
    ASSERT_EQ(0, MLSetSignal(LeavesByLongjmp));
    std::thread([q] {
        static char byte = 'z';
        std::jmp_buf escape;
        if (setjmp(escape) == 0) {
            tEscape = &escape;
            PTQ_PWrite(q, &byte, 1, 0, 0);
            ADD_FAILURE() << "the signal procedure did not run";
        }
        tEscape = nullptr;
        void* msg = nullptr;
        size_t len = 0;
        EXPECT_EQ(0, PTQ_PRead(q, &msg, &len, nullptr, 0));
    }).join();
    DebugCapture::Get().Clear();
    const PTQ_PExtSignalFun next[] = {QuietSignal, LeavesByLongjmp, QuietSignal, nullptr, QuietSignal, nullptr};
    std::vector<long> waited;
    for (PTQ_PExtSignalFun f : next) {
        const auto t0 = Clock::now();
        ASSERT_EQ(0, MLSetSignal(f));
        waited.push_back(ElapsedMs(t0));
    }
    int gaveUp = 0;
    for (const std::string& line : DebugCapture::Get().Lines())
        if (line.find("still runs on another thread") != std::string::npos) ++gaveUp;
    std::string ms;
    for (long w : waited) ms += std::to_string(w) + " ";
    EXPECT_EQ(1, gaveUp) << "replacements waited (ms): " << ms;
    ml::SetSyncDeadlineForTest(0);
    MLSetSignal(nullptr);
    PTQ_PSetSignal(q, nullptr, PTQ_PSignalForBoth, 0, nullptr);
}

}  // namespace
