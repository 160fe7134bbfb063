// The module manager's host code on the queued roads, swept: a callee owned by a worker thread
// runs its action and response procedure there, and the caller's result procedure and a class
// handler of a module of the calling thread come back through that thread's pump. Each of them
// does each thing a host may do there (remove its module or the others, register its module
// again or a new one, call again, write a line, pump, step its thread's modules to their end);
// each pair must end without a sanitizer report or a hang, and the manager must still serve a
// fresh pair of modules, direct and across threads, after it.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "MLTestModules.h"

using namespace mltest;

namespace {

Entity gEntity{7, 0, 0};

class QueuedSweep;

struct Act {
    const char* name;
    std::function<void(QueuedSweep&, MLPtr me)> run;  // me: the module whose procedure runs
};

struct Site {
    const char* name;
    std::function<void(QueuedSweep&)> arm;  // makes the chosen procedure run the act
    MLCallType flags;                       // of the call from the caller to the callee
};

class QueuedSweep : public MLTest {
public:
    TestModule* a = nullptr;  // the caller, on this thread
    TestModule* b = nullptr;  // the callee, on the worker
    TestModule* h = nullptr;  // has a class handler on the callee, on this thread
    const Act* act = nullptr;
    std::atomic<bool> armed{false};
    std::atomic<bool> fired{false};
    std::atomic<long> nextId{2000};

    void Fire(MLPtr me) {
        if (!armed.exchange(false)) return;
        act->run(*this, me);
        fired.store(true);
    }

    TestModule& Prepare() {
        std::lock_guard<std::mutex> lock(mu_);
        modules_.push_back(std::make_unique<TestModule>());
        return *modules_.back();
    }

    // Registers a test module on the calling thread and steps it to RUN.
    MLPtr RegisterHere(TestModule& t, const char* name, MLActionProc req = nullptr, MLNotifyProc res = nullptr) {
        t.m = MLRegister(nextId++, const_cast<char*>(name), &sk_, TestModule::Init, TestModule::Action,
                         TestModule::Result, req, res, &t, ML_REG_SYNCRO);
        EXPECT_NE(nullptr, t.m);
        MLStartOne(t.m);
        return t.m;
    }

    void Replace(MLPtr m) {
        MLRegister(MLGetID(m), MLGetName(m), &sk_, TestModule::Init, TestModule::Action, TestModule::Result, m->Req,
                   m->Res, TestModule::Of(m), ML_REG_SYNCRO);
    }

    // Pumps this thread until the act has run, within a bound, then drains what is left.
    void PumpUntilFired() {
        for (int i = 0; i < 4000 && !fired.load(); ++i) MLWaitCall(5);
        while (MLWaitCall(0) == 0) {
        }
    }

    void CheckUsable() {
        TestModule& x = Prepare();
        TestModule& z = Prepare();
        TestModule& y = Prepare();
        RegisterHere(x, "AfterCaller");
        RegisterHere(z, "AfterHandler");
        int actions = 0, handled = 0;
        y.action = [&](MLPtr, MLAction, long, void*, long, void*, int) {
            ++actions;
            return 0L;
        };
        z.result = [&](MLPtr, long, void*, long) { ++handled; };
        {
            Worker w([&] { RegisterHere(y, "AfterCallee"); });
            ASSERT_EQ(0, MLSetHandler(z.m, y.m, kOrder, TestModule::Result, nullptr));
            EXPECT_EQ(0, MLCall(x.m, y.m, MLADD, kOrder, &gEntity, sizeof gEntity, 1, nullptr, 0, ML_CALL_SYNCRO,
                                nullptr));
            for (int i = 0; i < 4000 && handled == 0; ++i) MLWaitCall(5);
        }
        EXPECT_EQ(1, actions);
        EXPECT_EQ(1, handled);
    }

private:
    std::mutex mu_;
};

MLPtr Other(QueuedSweep& s, MLPtr me) { return me == s.a->m ? s.b->m : s.a->m; }

const std::vector<Act>& Acts() {
    static const std::vector<Act> acts = {
        {"nothing", [](QueuedSweep&, MLPtr) {}},
        {"remove its module", [](QueuedSweep&, MLPtr me) { MLRemove(me); }},
        {"remove the others",
         [](QueuedSweep& s, MLPtr me) {
             for (TestModule* t : {s.a, s.b, s.h})
                 if (t->m != me) MLRemove(t->m);
         }},
        {"register its module again", [](QueuedSweep& s, MLPtr me) { s.Replace(me); }},
        {"register a new module", [](QueuedSweep& s, MLPtr) { s.RegisterHere(s.Prepare(), "Newcomer"); }},
        {"call again",
         [](QueuedSweep& s, MLPtr me) {
             MLCall(me, Other(s, me), MLADD, kOrder, &gEntity, sizeof gEntity, 1, nullptr, 0, ML_CALL_NORMAL, nullptr);
         }},
        {"write a line", [](QueuedSweep&, MLPtr me) { MLDebug(me, const_cast<char*>("host %d"), 1); }},
        {"pump its queue", [](QueuedSweep&, MLPtr) { MLWaitCall(0); }},
        {"step its thread's modules to their end", [](QueuedSweep&, MLPtr) { MLStop(3); }},
    };
    return acts;
}

void ArmCalleeAction(QueuedSweep& s) {
    s.b->action = [&s](MLPtr, MLAction, long, void*, long, void*, int) {
        s.Fire(s.b->m);
        return 0L;
    };
}

const std::vector<Site>& Sites() {
    static const std::vector<Site> sites = {
        {"action on the callee's thread", ArmCalleeAction, ML_CALL_NORMAL},
        {"synchronous action on the callee's thread", ArmCalleeAction, ML_CALL_SYNCRO},
        {"response procedure on the callee's thread",
         [](QueuedSweep& s) { s.b->result = [&s](MLPtr, long, void*, long) { s.Fire(s.b->m); }; },
         static_cast<MLCallType>(ML_CALL_RES)},
        {"result procedure of the caller",
         [](QueuedSweep& s) { s.a->result = [&s](MLPtr, long, void*, long) { s.Fire(s.a->m); }; }, ML_CALL_NORMAL},
        {"class handler queued to its module's thread",
         [](QueuedSweep& s) { s.h->result = [&s](MLPtr, long, void*, long) { s.Fire(s.h->m); }; }, ML_CALL_NORMAL},
    };
    return sites;
}

TEST_F(QueuedSweep, EveryQueuedProcedureMayDoWhatAHostDoesThere) {
    for (const Site& site : Sites()) {
        for (const Act& act_ : Acts()) {
            SCOPED_TRACE(std::string(site.name) + ": " + act_.name);
            ml::ResetForTest();
            a = &Prepare();
            h = &Prepare();
            b = &Prepare();
            RegisterHere(*a, "Caller");
            RegisterHere(*h, "Handler");
            act = &act_;
            fired.store(false);
            {
                Worker w([&] { RegisterHere(*b, "Callee", TestModule::Action, TestModule::Result); });
                ASSERT_EQ(0, MLSetHandler(h->m, b->m, kOrder, TestModule::Result, nullptr));
                site.arm(*this);
                armed.store(true);
                MLCall(a->m, b->m, MLADD, kOrder, &gEntity, sizeof gEntity, 1, nullptr, 0, site.flags, nullptr);
                PumpUntilFired();
            }
            EXPECT_TRUE(fired.load()) << "the procedure ran";
            armed.store(false);
            while (MLWaitCall(0) == 0) {
            }
            for (TestModule* t : {a, b, h}) {
                t->action = nullptr;
                t->result = nullptr;
            }
            CheckUsable();
        }
    }
}

}  // namespace
