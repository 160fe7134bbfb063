// The module manager's host code, swept: every way the manager runs host code on the calling
// thread (step procedures and notices, actions direct and queued, class handlers, request and
// response procedures, the trace, debug, flow-control and class-dump procedures, the class
// dispatcher's procedures, the queue's signal procedure, the adapter layer's business
// procedures) is made to do each thing a host may do there: remove its module or the others,
// register a module anew or in its own place, call again, write a line, drop the procedures,
// pump the queue, step every module to its end. Each pair must end without a sanitizer report
// or a hang, and the manager must still serve a fresh pair of modules after it.
#include <functional>
#include <string>
#include <vector>

#include "MLAdapters.h"
#include "MLDispatcher.h"
#include "MLHooks.h"
#include "MLTestModules.h"

using namespace mltest;

namespace {

class HostCodeSweep;
HostCodeSweep* gSweep = nullptr;

struct Act {
    const char* name;
    std::function<void(HostCodeSweep&, MLPtr me)> run;  // me: the module whose procedure runs, or null
};

struct Site {
    const char* name;
    std::function<void(HostCodeSweep&)> arm;      // makes the chosen procedure run the act
    std::function<void(HostCodeSweep&)> trigger;  // makes the manager run it
};

Entity gEntity{7, 0, 0};

long TraceProc(long, long, long, EntityAction, long, void*, long, LTUD*, LTUD*);
void PlainDebug(char* text);
void ExtDebug(char*, int, unsigned int, char*, va_list);
long FlowProc(MLFCAction, ExportMode, long, long, EntityAction, long, void*, long, LTUD*, LTUD*);
long DispatchProc(long, long, EntityAction, long, void*, long, LTUD*, LTUD*);
constexpr long kBusinessID = 880;  // a module of business procedures (the adapter layer)
long BusinessInit(long, long);
long BusinessAction(long, long, EntityAction, long, void*, long, LTUD*, LTUD*);
long BusinessUpdate(long, long, long, long, NotifyEntityProc);

class HostCodeSweep : public MLTest {
public:
    TestModule* a = nullptr;  // the caller
    TestModule* b = nullptr;  // the callee, with request and response procedures
    TestModule* h = nullptr;  // has a class handler on the callee
    TestModule* p = nullptr;  // a bystander
    const Act* act = nullptr;
    bool armed = false;
    int depth = 0;
    long nextId = 900;

    // Runs the act once, from the first procedure that the site armed.
    void Fire(MLPtr me) {
        if (!armed || depth > 0) return;
        armed = false;
        ++depth;
        act->run(*this, me);
        --depth;
    }

    void Pump() {
        for (int i = 0; i < 100000 && MLWaitCall(0) == 0; ++i) {
        }
    }

    long Call(MLCallType flags = ML_CALL_SYNCRO) {
        return MLCall(a->m, b->m, MLADD, kOrder, &gEntity, sizeof gEntity, 1, nullptr, 0, flags, nullptr);
    }

    // A call from no module, queued to the callee's thread (this one), then the pump.
    void QueueToCallee(MLCallType flags) {
        MLCall(nullptr, b->m, MLADD, kOrder, &gEntity, sizeof gEntity, 1, nullptr, 0, flags, nullptr);
        Pump();
    }

    TestModule& Fresh(const char* name) { return Add(nextId++, name); }

    void RegisterBusiness() {
        MLRegisterModule(kBusinessID, const_cast<char*>("Business"), &sk_, BusinessInit, BusinessAction,
                         BusinessUpdate, nullptr);
    }

    // Registers a module again in its own place, with the procedures it had.
    void Replace(MLPtr m) {
        if (MLGetID(m) == kBusinessID) {
            RegisterBusiness();
            return;
        }
        auto* t = TestModule::Of(m);
        MLRegister(MLGetID(m), MLGetName(m), &sk_, TestModule::Init, TestModule::Action, TestModule::Result,
                   m->Req, m->Res, t, ML_REG_SYNCRO);
    }

    void Build() {
        ml::ResetForTest();
        a = &Fresh("Caller");
        b = &Fresh("Callee");
        b->m = MLRegister(MLGetID(b->m), MLGetName(b->m), &sk_, TestModule::Init, TestModule::Action,
                          TestModule::Result, TestModule::Action, TestModule::Result, b, ML_REG_SYNCRO);
        h = &Fresh("Handler");
        p = &Fresh("Bystander");
        for (TestModule* t : {a, b, h, p}) MLStartOne(t->m);
        ASSERT_EQ(0, MLSetHandler(h->m, b->m, kOrder, TestModule::Result, nullptr));
        RegisterBusiness();
        MLInitOneModule(kBusinessID);
        Pump();
    }

    // Every procedure a host may install on the manager, taken off.
    static void DropProcedures() {
        MLSetDebugProc(nullptr);
        MLSetDebugProcExt(nullptr);
        MLSetModuleTraceProc(nullptr);
        MLSetFlowControlProc(nullptr);
        MLSetModuleDumpClassProc(nullptr);
        MLSetDefaultNotifyHandler(nullptr);
        MLDispatcherUnregister(kOrder, DispatchProc, nullptr);
        MLSetSignal(nullptr);
    }

    void Restore() {
        DropProcedures();
        MLSetDebugProc(DebugCapture::Proc);
        Pump();
    }

    // A fresh caller, callee and handler module after the act: the call, its class handler and
    // a queued call all work.
    void CheckUsable() {
        TestModule& x = Fresh("AfterCaller");
        TestModule& y = Fresh("AfterCallee");
        TestModule& z = Fresh("AfterHandler");
        for (TestModule* t : {&x, &y, &z}) MLStartOne(t->m);
        ASSERT_EQ(0, MLSetHandler(z.m, y.m, kOrder, TestModule::Result, nullptr));
        int actions = 0, handled = 0;
        y.action = [&](MLPtr, MLAction, long, void*, long, void*, int) {
            ++actions;
            return 0L;
        };
        z.result = [&](MLPtr, long, void*, long) { ++handled; };
        EXPECT_EQ(0, MLCall(x.m, y.m, MLADD, kOrder, &gEntity, sizeof gEntity, 1, nullptr, 0, ML_CALL_SYNCRO, nullptr));
        EXPECT_EQ(1, actions);
        EXPECT_EQ(1, handled);
        MLCall(nullptr, y.m, MLADD, kOrder, &gEntity, sizeof gEntity, 1, nullptr, 0, ML_CALL_NORMAL, nullptr);
        Pump();
        EXPECT_EQ(2, actions) << "a queued call is run by the pump";
    }

protected:
    void SetUp() override {
        MLTest::SetUp();
        gSweep = this;
    }
    void TearDown() override {
        Restore();
        gSweep = nullptr;
        MLTest::TearDown();
    }
};

long TraceProc(long, long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gSweep->Fire(nullptr);
    return 0;
}
void PlainDebug(char* text) {
    DebugCapture::Proc(text);
    gSweep->Fire(nullptr);
}
void ExtDebug(char*, int, unsigned int, char*, va_list) { gSweep->Fire(nullptr); }
long FlowProc(MLFCAction, ExportMode, long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gSweep->Fire(nullptr);
    return 0;
}
long DispatchProc(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gSweep->Fire(nullptr);
    return 0;
}
void SignalProc(PTQ_PPtr, PTQ_PSignalTypeEnum, int, void*) { gSweep->Fire(nullptr); }

void ArmCalleeAction(HostCodeSweep& s) {
    s.b->action = [&s](MLPtr, MLAction, long, void*, long, void*, int) {
        s.Fire(s.b->m);
        return 0L;
    };
}

long BusinessInit(long, long) {
    gSweep->Fire(MLFind(kBusinessID, nullptr));
    return 0;
}
long BusinessAction(long MyModuleID, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gSweep->Fire(MLFind(MyModuleID, nullptr));
    return 0;
}
long BusinessUpdate(long MyModuleID, long, long, long, NotifyEntityProc) {
    gSweep->Fire(MLFind(MyModuleID, nullptr));
    return 0;
}
long BusinessHandler(long MyModuleID, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gSweep->Fire(MLFind(MyModuleID, nullptr));
    return 0;
}

// The module a procedure belongs to, or the caller where host code runs for no module.
MLPtr Own(HostCodeSweep& s, MLPtr me) { return me ? me : s.a->m; }

const std::vector<Act>& Acts() {
    static const std::vector<Act> acts = {
        {"nothing", [](HostCodeSweep&, MLPtr) {}},
        {"remove its module", [](HostCodeSweep& s, MLPtr me) { MLRemove(Own(s, me)); }},
        {"remove the others",
         [](HostCodeSweep& s, MLPtr me) {
             for (TestModule* t : {s.a, s.b, s.h, s.p})
                 if (t->m != Own(s, me)) MLRemove(t->m);
         }},
        {"register its module again", [](HostCodeSweep& s, MLPtr me) { s.Replace(Own(s, me)); }},
        {"register the callee again", [](HostCodeSweep& s, MLPtr) { s.Replace(s.b->m); }},
        {"register a new module", [](HostCodeSweep& s, MLPtr) { MLStartOne(s.Fresh("Newcomer").m); }},
        {"drop the class handler",
         [](HostCodeSweep& s, MLPtr) { MLSetHandler(s.h->m, s.b->m, kOrder, nullptr, nullptr); }},
        {"call again", [](HostCodeSweep& s, MLPtr) { s.Call(); }},
        {"call queued and pump", [](HostCodeSweep& s, MLPtr) { s.QueueToCallee(ML_CALL_NORMAL); }},
        {"write a line", [](HostCodeSweep& s, MLPtr me) { MLDebug(Own(s, me), const_cast<char*>("host %d"), 1); }},
        {"drop every procedure",
         [](HostCodeSweep& s, MLPtr) {
             HostCodeSweep::DropProcedures();
             MLSetHandler(s.h->m, s.b->m, kOrder, nullptr, nullptr);
         }},
        {"step every module to its end", [](HostCodeSweep&, MLPtr) { MLStop(3); }},
    };
    return acts;
}

const std::vector<Site>& Sites() {
    static const std::vector<Site> sites = {
        {"step procedure",
         [](HostCodeSweep& s) {
             s.b->init = [&s](MLPtr, MLStep) {
                 s.Fire(s.b->m);
                 return 0L;
             };
         },
         [](HostCodeSweep& s) { MLStartOne(s.b->m); }},
        {"status notice",
         [](HostCodeSweep& s) {
             s.b->init = [&s](MLPtr caller, MLStep) {
                 if (caller != s.b->m) s.Fire(s.b->m);
                 return 0L;
             };
         },
         [](HostCodeSweep& s) {
             MLSetStatus(s.a->m, MLStepSETUP);
             s.Pump();
         }},
        {"action",
         ArmCalleeAction,
         [](HostCodeSweep& s) { s.Call(); }},
        {"class handler", [](HostCodeSweep& s) { s.h->result = [&s](MLPtr, long, void*, long) { s.Fire(s.h->m); }; },
         [](HostCodeSweep& s) { s.Call(); }},
        {"request procedure",
         ArmCalleeAction,
         [](HostCodeSweep& s) { s.Call(ML_CALL_REQ); }},
        {"response procedure",
         [](HostCodeSweep& s) { s.b->result = [&s](MLPtr, long, void*, long) { s.Fire(s.b->m); }; },
         [](HostCodeSweep& s) { s.Call(ML_CALL_RES); }},
        {"queued action",
         ArmCalleeAction,
         [](HostCodeSweep& s) { s.QueueToCallee(ML_CALL_NORMAL); }},
        {"queued request",
         ArmCalleeAction,
         [](HostCodeSweep& s) { s.QueueToCallee(ML_CALL_REQ); }},
        {"trace procedure", [](HostCodeSweep&) { MLSetModuleTraceProc(TraceProc); },
         [](HostCodeSweep& s) { s.Call(); }},
        {"plain debug procedure", [](HostCodeSweep&) { MLSetDebugProc(PlainDebug); },
         [](HostCodeSweep& s) { MLDebug(s.a->m, const_cast<char*>("outer %s"), "line"); }},
        {"formatting debug procedure", [](HostCodeSweep&) { MLSetDebugProcExt(ExtDebug); },
         [](HostCodeSweep& s) { MLModuleDebg(MLGetID(s.a->m), const_cast<char*>("outer %s"), "line"); }},
        {"flow-control procedure", [](HostCodeSweep&) { MLSetFlowControlProc(FlowProc); },
         [](HostCodeSweep& s) {
             MLFC(MLFCEnter, static_cast<ExportMode>(0), MLGetID(s.a->m), MLGetID(s.b->m), EntityADD, kOrder, &gEntity,
                  1, nullptr, nullptr);
         }},
        {"class-dump procedure", [](HostCodeSweep&) { MLSetModuleDumpClassProc(TraceProc); },
         [](HostCodeSweep& s) {
             MLModuleDumpClass(MLGetID(s.a->m), MLGetID(s.b->m), kOrder, EntityADD, &gEntity, sizeof gEntity);
         }},
        {"dispatcher procedure", [](HostCodeSweep&) { MLDispatcherRegister(kOrder, DispatchProc, nullptr); },
         [](HostCodeSweep& s) {
             MLDispatcherEntity(MLGetID(s.a->m), MLGetID(s.b->m), EntityADD, kOrder, &gEntity, 1, nullptr, nullptr);
         }},
        {"business step procedure", [](HostCodeSweep&) {}, [](HostCodeSweep&) { MLInitOneModule(kBusinessID); }},
        {"business action", [](HostCodeSweep&) {},
         [](HostCodeSweep& s) { MLCallModule(MLGetID(s.a->m), kBusinessID, EntityADD, kOrder, &gEntity, 1); }},
        {"business class handler",
         [](HostCodeSweep& s) { MLSetModuleHandler(kBusinessID, MLGetID(s.b->m), kOrder, BusinessHandler); },
         [](HostCodeSweep& s) { s.Call(); }},
        {"business update procedure", [](HostCodeSweep&) {},
         [](HostCodeSweep& s) { MLUpdateMeEntity(MLGetID(s.a->m), kBusinessID, kOrder, 1, DispatchProc); }},
        {"queue signal procedure", [](HostCodeSweep&) { MLSetSignal(SignalProc); },
         [](HostCodeSweep& s) { s.QueueToCallee(ML_CALL_NORMAL); }},
        {"default notify handler", [](HostCodeSweep&) { MLSetDefaultNotifyHandler(DispatchProc); },
         [](HostCodeSweep& s) {
             MLDispatcherEntity(MLGetID(s.a->m), MLGetID(s.b->m), EntityADD, kOrder, &gEntity, 1, nullptr, nullptr);
         }},
    };
    return sites;
}

TEST_F(HostCodeSweep, EveryProcedureMayDoWhatAHostDoesThere) {
    for (const Site& site : Sites()) {
        for (const Act& a : Acts()) {
            SCOPED_TRACE(std::string(site.name) + ": " + a.name);
            Build();
            act = &a;
            site.arm(*this);
            armed = true;
            site.trigger(*this);
            EXPECT_FALSE(armed) << "the procedure ran";
            armed = false;
            for (TestModule* t : {this->a, b, h, p}) {
                t->init = nullptr;
                t->action = nullptr;
                t->result = nullptr;
            }
            Restore();
            CheckUsable();
        }
    }
}

}  // namespace
