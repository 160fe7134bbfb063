// Bursts of record calls (MLCallModuleRec), as the update road makes them: a call whose caller,
// callee and class were seen before runs without deciding again, so every change those
// decisions rest on, made between two calls, by the action or by a handler, must show in the
// call it happens in or in the next one.
#include <algorithm>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MLAdapters.h"
#include "MLTestModules.h"

using namespace mltest;

namespace {

const std::string kLib = "MODULELIB: ";

// What the business handlers heard, in order: "<handler> c<class>".
std::vector<std::string> g_heard;
long g_traced = 0;

long Heard(const char* who, long cls) {
    g_heard.push_back(std::string(who) + " c" + std::to_string(cls));
    return 0;
}
long Listen(long, long, EntityAction, long cls, void*, long, LTUD*, LTUD*) { return Heard("L", cls); }
long ListenToo(long, long, EntityAction, long cls, void*, long, LTUD*, LTUD*) { return Heard("L2", cls); }

long CountTrace(long, long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return ++g_traced, 0; }

// A callee with one business listener on a class, a caller, and the record the caller sends,
// with the modules it found at the current module generation.
struct Burst {
    TestModule* owner = nullptr;
    TestModule* caller = nullptr;
    TestModule* listener = nullptr;
    TestModule* second = nullptr;  // a module that may set a handler of its own
    long cls = kOrder;
    Entity entity{};
    int actions = 0;
    std::function<void()> inAction;   // once, in the next action
    std::function<void()> inHandler;  // once, in the next call of the listener

    MLCallRec Record() { return RecordFrom(caller->m); }
    MLCallRec RecordFrom(MLPtr from) {
        MLCallRec call(from->ID, owner->m->ID, from, owner->m, MLModulesGenerationNow(), EntityADD, cls, &entity,
                       sizeof entity, 7);
        std::fill(std::begin(call.First), std::end(call.First), 0);
        std::fill(std::begin(call.Second), std::end(call.Second), 0);
        return call;
    }
};
Burst* g_burst = nullptr;

// What one call of a burst's record gave and ran.
struct Seen {
    long result;
    int actions;
    std::vector<std::string> heard;
    long traced;
    bool operator==(const Seen&) const = default;
};

// The listener, running what the burst asks of it once.
long ListenAndChange(long my, long other, EntityAction ea, long cls, void* e, long key, LTUD* p1, LTUD* p2) {
    if (auto change = std::exchange(g_burst->inHandler, nullptr)) change();
    return Listen(my, other, ea, cls, e, key, p1, p2);
}

class RecordCallTest : public MLTest {
protected:
    void SetUp() override {
        MLTest::SetUp();
        g_heard.clear();
        g_traced = 0;
    }
    void TearDown() override {
        g_burst = nullptr;
        MLTest::TearDown();
    }

    // Registers the burst's modules from identifier base on, all in RUN, the listener on cls.
    Burst MakeBurst(long base, long cls = kOrder, SkeletonPtr* sk = nullptr) {
        Burst b;
        b.owner = &Add(base, ("Owner" + std::to_string(base)).c_str(), ML_REG_SYNCRO, sk);
        b.caller = &Add(base + 1, ("Caller" + std::to_string(base)).c_str());
        b.listener = &Add(base + 2, ("Listener" + std::to_string(base)).c_str());
        b.second = &Add(base + 3, ("Second" + std::to_string(base)).c_str());
        b.cls = cls;
        EXPECT_EQ(0, MLStart(3));
        MLSetModuleHandler(base + 2, base, cls, ListenAndChange);
        return b;
    }

    // Points the owner's action at the burst, which must outlive the calls.
    static void Drive(Burst& b) {
        g_burst = &b;
        b.owner->action = [&b](MLPtr, MLAction, long, void*, long, void*, int) -> long {
            ++b.actions;
            if (auto change = std::exchange(b.inAction, nullptr)) change();
            return 0;
        };
    }

    static Seen Call(Burst& b, MLCallRec call) {
        g_heard.clear();
        g_traced = 0;
        b.actions = 0;
        const long rc = MLCallModuleRec(call);
        return Seen{rc, b.actions, g_heard, g_traced};
    }
};

std::ostream& operator<<(std::ostream& os, const std::vector<std::string>& v) {
    os << "{";
    for (const std::string& s : v) os << " " << s;
    return os << " }";
}

void PrintTo(const Seen& s, std::ostream* os) {
    *os << "result " << s.result << ", actions " << s.actions << ", heard " << s.heard << ", traced " << s.traced;
}

enum class When { kBetween, kInAction, kInHandler };

// Two calls settle the burst; the change comes before, in the action or in the handler of the
// third; the third and the fourth show it.
TEST_F(RecordCallTest, EveryChangeOfWhatACallDecidedByShowsAtOnce) {
    using Change = std::function<void(Burst&)>;
    const Seen normal{0, 1, {"L c10"}, 0};
    const Seen refused{ML_CALL_REFUSED, 0, {}, 0};
    const Seen silent{0, 1, {}, 0};
    const Seen traced{0, 1, {"L c10"}, 1};
    const Seen both{0, 1, {"L c10", "L2 c10"}, 0};
    struct Case {
        const char* what;
        When when;
        Change change;
        Seen third, fourth;
    } cases[] = {
        {"the listener leaves RUN", When::kBetween, [](Burst& b) { MLSetStatus(b.listener->m, MLStepEXPORT); },
         silent, silent},
        {"the listener leaves RUN", When::kInAction, [](Burst& b) { MLSetStatus(b.listener->m, MLStepEXPORT); },
         silent, silent},
        {"the callee exits", When::kBetween, [](Burst& b) { MLSetStatus(b.owner->m, MLStepEXIT); }, refused,
         refused},
        {"the caller exits", When::kBetween, [](Burst& b) { MLSetStatus(b.caller->m, MLStepEXIT); }, refused,
         refused},
        {"a trace is set", When::kBetween, [](Burst&) { MLSetModuleTraceProc(CountTrace); }, traced, traced},
        {"a trace is set", When::kInAction, [](Burst&) { MLSetModuleTraceProc(CountTrace); }, traced, traced},
        {"the listener's handler is cleared", When::kInAction,
         [](Burst& b) { MLSetHandler(b.listener->m, b.owner->m, b.cls, nullptr, nullptr); }, silent, silent},
        {"a second handler is set", When::kInAction,
         [](Burst& b) { MLSetModuleHandler(b.second->m->ID, b.owner->m->ID, b.cls, ListenToo); }, both, both},
        {"a second handler is set", When::kInHandler,
         [](Burst& b) { MLSetModuleHandler(b.second->m->ID, b.owner->m->ID, b.cls, ListenToo); }, both, both},
    };
    long base = 5000;
    for (const Case& c : cases) {
        const char* when[] = {"between calls", "in the action", "in the handler"};
        SCOPED_TRACE(testing::Message() << c.what << ", " << when[static_cast<int>(c.when)]);
        ml::ResetForTest();
        MLSetModuleTraceProc(nullptr);
        Burst b = MakeBurst(base += 10);
        Drive(b);
        const MLCallRec call = b.Record();
        for (int i = 0; i < 2; ++i) ASSERT_EQ(normal, Call(b, call));
        switch (c.when) {
            case When::kBetween: c.change(b); break;
            case When::kInAction: b.inAction = [&] { c.change(b); }; break;
            case When::kInHandler: b.inHandler = [&] { c.change(b); }; break;
        }
        EXPECT_EQ(c.third, Call(b, call));
        EXPECT_EQ(c.fourth, Call(b, call));
    }
}

// An action that takes the callee's dictionary away, through its own dictionary pointer and
// without telling the manager, leaves the call without handlers, silently, as a callee without
// dictionary has none.
TEST_F(RecordCallTest, AnActionThatTakesTheCalleesDictionaryAwayRunsNoHandler) {
    SkeletonPtr* own = OwnDictionary(qvtest::BuildDictionary(
        {{StructType, kOrder, "Order", sizeof(Entity), {qvtest::Prim("value", TypeINT, 0)}}}));
    const SkeletonPtr kept = *own;
    Burst b = MakeBurst(5200, kOrder, own);
    Drive(b);
    const MLCallRec call = b.Record();
    for (int i = 0; i < 2; ++i) ASSERT_EQ((Seen{0, 1, {"L c10"}, 0}), Call(b, call));
    DebugCapture::Get().Clear();
    b.inAction = [&] { *own = nullptr; };
    EXPECT_EQ((Seen{0, 1, {}, 0}), Call(b, call));
    EXPECT_EQ((Seen{0, 1, {}, 0}), Call(b, call));
    EXPECT_TRUE(DebugCapture::Get().Lines().empty());
    *own = kept;  // destroyed with the test
}

// The action's result decides the fan-out and the answer on every call of a burst.
TEST_F(RecordCallTest, TheActionsResultDecidesEachCallsHandlersAndAnswer) {
    struct Case {
        long action;
        Seen seen;
    } cases[] = {
        {0, {0, 1, {"L c10"}, 0}},
        {ML_NO_DIRECT_RESULT, {ML_NO_DIRECT_RESULT, 1, {"L c10"}, 0}},
        {ML_NO_RESULT_NO_HANDLERS, {ML_NO_DIRECT_RESULT, 1, {}, 0}},
        {5, {5, 1, {}, 0}},
    };
    Burst b = MakeBurst(5300);
    g_burst = &b;
    long result = 0;
    b.owner->action = [&](MLPtr, MLAction, long, void*, long, void*, int) -> long { return ++b.actions, result; };
    const MLCallRec call = b.Record();
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", action result " << c.action);
            result = c.action;
            for (int i = 0; i < 2; ++i) EXPECT_EQ(c.seen, Call(b, call));
        }
}

// A nested call for another class of the callee may take over the thread's copy of the running
// call's class: the running call still runs its own class's handler.
TEST_F(RecordCallTest, ANestedCallForAnotherClassLeavesTheRunningCallItsOwnHandler) {
    // Classes 10 and 26 share a slot of the thread's copies, whatever the callee.
    constexpr long kOther = kOrder ^ 16;
    SkeletonPtr* own = OwnDictionary(qvtest::BuildDictionary(
        {{StructType, kOrder, "Order", sizeof(Entity), {qvtest::Prim("value", TypeINT, 0)}},
         {StructType, kOther, "Other", sizeof(Entity), {qvtest::Prim("value", TypeINT, 0)}}}));
    Burst b = MakeBurst(5400, kOrder, own);
    MLSetModuleHandler(b.second->m->ID, b.owner->m->ID, kOther, ListenToo);
    Drive(b);
    const MLCallRec call = b.Record();
    Burst nested = b;
    nested.cls = kOther;
    MLCallRec other = nested.Record();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        b.inAction = [&] { MLCallModuleRec(other); };
        EXPECT_EQ((Seen{0, 2, {"L2 c26", "L c10"}, 0}), Call(b, call));
    }
}

// A record naming modules found at an older module generation is looked up again, even when
// the modules it names were called a moment ago with a current record.
TEST_F(RecordCallTest, AStaleRecordIsLookedUpAgainAfterItsModulesWereCalled) {
    Burst decoy = MakeBurst(5500);
    Drive(decoy);
    const MLCallRec current = decoy.Record();
    MLCallRec stale = current;
    stale.ModuleID = 5511;  // not registered yet: the record is older than its callee
    TestModule& late = Add(5511, "Late5511");
    MLStartOne(late.m);
    int lateActions = 0;
    late.action = [&](MLPtr, MLAction, long, void*, long, void*, int) -> long { return ++lateActions, 0; };
    const MLCallRec fresh = decoy.Record();  // at the generation the late module brought
    for (int i = 0; i < 2; ++i) ASSERT_EQ((Seen{0, 1, {"L c10"}, 0}), Call(decoy, fresh));
    EXPECT_EQ((Seen{0, 0, {}, 0}), Call(decoy, stale));
    EXPECT_EQ(1, lateActions);
}

// Whether a call runs here is decided per caller: a caller owned by another thread queues its
// call to the callee's thread even right after this thread's own caller ran its calls directly.
TEST_F(RecordCallTest, ACallerOfAnotherThreadQueuesWhereTheCalleesOwnCallerRanDirectly) {
    TestModule* remote = nullptr;
    std::thread([&] { remote = &Add(5610, "Remote5610"); }).join();
    ASSERT_NE(nullptr, remote);
    MLSetStatus(remote->m, MLStepRUN);
    Burst b = MakeBurst(5600);
    Drive(b);
    while (MLWaitCall(0) == 0) {  // the step notices of the start
    }
    const MLCallRec own = b.Record();
    const MLCallRec fromRemote = b.RecordFrom(remote->m);
    for (int i = 0; i < 2; ++i) ASSERT_EQ((Seen{0, 1, {"L c10"}, 0}), Call(b, own));
    EXPECT_EQ((Seen{ML_NO_DIRECT_RESULT, 0, {}, 0}), Call(b, fromRemote));
    EXPECT_EQ(1, MLCount(b.owner->m));
    g_heard.clear();
    EXPECT_EQ(0, MLWaitCall(0));
    EXPECT_EQ(1, b.actions);
    EXPECT_EQ(std::vector<std::string>{"L c10"}, g_heard);
}

}  // namespace
