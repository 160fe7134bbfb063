// The class dispatcher: fan-out order, duplicate pairs, changes of the table during a walk,
// nested dispatches and the user data of the running procedure.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "MLDispatcher.h"

namespace {

// What the procedures saw, in call order.
struct Call {
    std::string who;
    LTUD ud;        // MLDispatcherGetUserData inside the call
    long entity;
};
std::vector<Call> gCalls;

// Every test uses classes of its own: the dispatcher table lives as long as the process.
long NewClass() {
    static long next = 5000;
    return next += 10;
}

void Record(const char* who, long EntityID) { gCalls.push_back({who, MLDispatcherGetUserData(), EntityID}); }

long ProcA(long, long, EntityAction, long EntityID, void*, long, LTUD*, LTUD*) {
    Record("A", EntityID);
    return 0;
}
long ProcB(long, long, EntityAction, long EntityID, void*, long, LTUD*, LTUD*) {
    Record("B", EntityID);
    return 0;
}

// The two procedures in the order the dispatcher sorts them: ascending address.
struct Ordered {
    NotifyEntityProc first, second;
    const char *firstName, *secondName;
};
Ordered ByAddress() {
    const bool aFirst = reinterpret_cast<uintptr_t>(&ProcA) < reinterpret_cast<uintptr_t>(&ProcB);
    return aFirst ? Ordered{ProcA, ProcB, "A", "B"} : Ordered{ProcB, ProcA, "B", "A"};
}

std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const Call& c : gCalls) out.push_back(c.who);
    return out;
}

void* UD(LTUD v) { return reinterpret_cast<void*>(v); }

long Dispatch(long EntityID) { return MLDispatcherEntity(1, 2, EntityADD, EntityID, nullptr, 0, nullptr, nullptr); }

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override { gCalls.clear(); }
    void TearDown() override { MLSetDefaultNotifyHandler(nullptr); }
};

TEST_F(Dispatcher, FanOutRunsEveryProcedureInAddressOrderWhateverTheRegistrationOrder) {
    const Ordered o = ByAddress();
    for (bool secondFirst : {false, true}) {
        SCOPED_TRACE(secondFirst);
        gCalls.clear();
        const long cls = NewClass();
        MLDispatcherRegister(cls, secondFirst ? o.second : o.first, nullptr);
        MLDispatcherRegister(cls, secondFirst ? o.first : o.second, nullptr);
        EXPECT_EQ(Dispatch(cls), 0);
        EXPECT_EQ(Names(), (std::vector<std::string>{o.firstName, o.secondName}));
    }
}

TEST_F(Dispatcher, EntriesOfOneProcedureRunInUserDataOrderAndPairsAreUnique) {
    const long cls = NewClass();
    MLDispatcherRegister(cls, ProcA, UD(30));
    MLDispatcherRegister(cls, ProcA, UD(10));
    MLDispatcherRegister(cls, ProcA, UD(30));  // the same pair again: still one entry
    MLDispatcherRegister(cls, ProcA, UD(20));
    Dispatch(cls);
    ASSERT_EQ(gCalls.size(), 3u);
    EXPECT_EQ(gCalls[0].ud, 10);
    EXPECT_EQ(gCalls[1].ud, 20);
    EXPECT_EQ(gCalls[2].ud, 30);
}

TEST_F(Dispatcher, OnlyTheProceduresOfTheDispatchedClassRun) {
    const long cls = NewClass(), other = NewClass();
    MLDispatcherRegister(cls, ProcA, nullptr);
    MLDispatcherRegister(other, ProcB, nullptr);
    Dispatch(other);
    EXPECT_EQ(Names(), std::vector<std::string>{"B"});
}

TEST_F(Dispatcher, ClassesCompareByTheirLow32Bits) {
    const long cls = NewClass();
    const long wide = cls + (1L << 32);
    MLDispatcherRegister(wide, ProcA, nullptr);
    Dispatch(cls);
    EXPECT_EQ(Names(), std::vector<std::string>{"A"});
}

// The row of the last class dispatched, or its absence, is looked up again once the table changed.
TEST_F(Dispatcher, AClassDispatchedAgainAfterTheTableChangedFindsItsRowAnew) {
    const long cls = NewClass();
    MLDispatcherRegister(cls, ProcA, nullptr);
    Dispatch(cls);
    MLDispatcherRegister(cls - 5, ProcB, nullptr);  // a row ahead of it: the rows after it move
    gCalls.clear();
    Dispatch(cls);
    EXPECT_EQ(Names(), std::vector<std::string>{"A"});

    const long later = NewClass();
    gCalls.clear();
    Dispatch(later);  // no row yet
    EXPECT_TRUE(gCalls.empty());
    MLDispatcherRegister(later, ProcB, nullptr);
    Dispatch(later);
    EXPECT_EQ(Names(), std::vector<std::string>{"B"});
}

TEST_F(Dispatcher, RowsOfNegativeAndPositiveClassesStaySeparate) {
    const long cls = NewClass();
    for (long id : {-cls, cls, -(cls + 1), cls + 1}) MLDispatcherRegister(id, ProcA, UD(id));
    for (long id : {-cls, cls, -(cls + 1), cls + 1}) {
        gCalls.clear();
        Dispatch(id);
        ASSERT_EQ(gCalls.size(), 1u) << id;
        EXPECT_EQ(gCalls[0].ud, id);
    }
}

// Registers one pair on each of classes whose differences do not fit in 32 bits, then removes
// them; gives how many dispatches did not reach exactly their own row's pairs.
int MissedExtremeRows() {
    const long ids[] = {INT_MAX, INT_MIN, -1, 0, 1, INT_MAX - 1, INT_MIN + 1, INT_MIN + 7};
    for (long id : ids) MLDispatcherRegister(id, ProcA, UD(id));
    int missed = 0;
    for (long id : ids) {
        gCalls.clear();
        Dispatch(id);
        if (gCalls.size() != 1 || gCalls[0].ud != id) ++missed;
    }
    for (long id : ids) MLDispatcherUnregister(id, ProcA, UD(id));
    for (long id : ids) {
        gCalls.clear();
        Dispatch(id);
        if (!gCalls.empty()) ++missed;
    }
    return missed;
}

// Run in a fresh process, so that the table holds only these rows and the order of the other
// tests cannot hide a wrong comparison.
TEST(DispatcherFreshTable, ExtremeClassIdentifiersEachFindTheirOwnRow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(MissedExtremeRows()), ::testing::ExitedWithCode(0), "");
}

// User data of one procedure runs in ascending signed order, extremes included, and each pair
// can be found again to be removed.
TEST_F(Dispatcher, ExtremeUserDataKeepsTheOrderAndEveryPairIsFoundAgain) {
    const long cls = NewClass();
    const LTUD uds[] = {LONG_MAX, 0, LONG_MIN, -1, 1, LONG_MIN + 1, LONG_MAX - 1};
    for (LTUD ud : uds) MLDispatcherRegister(cls, ProcA, UD(ud));
    for (LTUD ud : uds) MLDispatcherRegister(cls, ProcA, UD(ud));  // no second entry for any
    Dispatch(cls);
    std::vector<LTUD> seen;
    for (const Call& c : gCalls) seen.push_back(c.ud);
    EXPECT_EQ(seen, (std::vector<LTUD>{LONG_MIN, LONG_MIN + 1, -1, 0, 1, LONG_MAX - 1, LONG_MAX}));
    for (LTUD ud : uds) MLDispatcherUnregister(cls, ProcA, UD(ud));
    gCalls.clear();
    Dispatch(cls);
    EXPECT_TRUE(gCalls.empty());
}

long gDefaultCalls = 0;
long DefaultProc(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    ++gDefaultCalls;
    Record("default", 0);
    return 0;
}

TEST_F(Dispatcher, DefaultHandlerRunsFirstAndAloneWithoutRowOrEntries) {
    const long registered = NewClass(), emptied = NewClass(), unknown = NewClass();
    MLDispatcherRegister(registered, ProcA, nullptr);
    MLDispatcherRegister(emptied, ProcB, nullptr);
    MLDispatcherUnregister(emptied, ProcB, nullptr);
    MLSetDefaultNotifyHandler(DefaultProc);

    EXPECT_EQ(Dispatch(registered), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"default", "A"}));
    gCalls.clear();
    EXPECT_EQ(Dispatch(emptied), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{"default"});
    gCalls.clear();
    EXPECT_EQ(Dispatch(unknown), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{"default"});

    MLSetDefaultNotifyHandler(nullptr);
    gCalls.clear();
    Dispatch(unknown);
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(Dispatcher, UnregisterOfAMissingPairChangesNothing) {
    const long cls = NewClass();
    MLDispatcherUnregister(cls, ProcA, nullptr);  // no row
    MLDispatcherRegister(cls, ProcA, UD(1));
    MLDispatcherUnregister(cls, ProcA, UD(2));  // other user data
    MLDispatcherUnregister(cls, ProcB, UD(1));  // other procedure
    Dispatch(cls);
    EXPECT_EQ(Names(), std::vector<std::string>{"A"});
}

// --- Changes of the table during a walk ---

long gRegisterClass = 0;
long RegistersB(long, long, EntityAction, long EntityID, void*, long, LTUD*, LTUD*) {
    Record("registersB", EntityID);
    MLDispatcherRegister(gRegisterClass, ProcB, nullptr);
    return 0;
}

TEST_F(Dispatcher, APairRegisteredDuringTheWalkRunsInTheSameDispatchOnce) {
    gRegisterClass = NewClass();
    MLDispatcherRegister(gRegisterClass, RegistersB, nullptr);
    Dispatch(gRegisterClass);
    EXPECT_EQ(Names(), (std::vector<std::string>{"registersB", "B"}));
    gCalls.clear();
    Dispatch(gRegisterClass);  // now both are in the row; registering again changes nothing
    EXPECT_EQ(gCalls.size(), 2u);
}

// With user data 10 it registers itself again with user data 5, which sorts before it: the
// walk starts again from the first entry, so the new pair still runs in this dispatch.
long gLowerClass = 0;
long RegistersLower(long, long, EntityAction, long EntityID, void*, long, LTUD*, LTUD*) {
    Record("lower", EntityID);
    if (MLDispatcherGetUserData() == 10) MLDispatcherRegister(gLowerClass, RegistersLower, UD(5));
    return 0;
}

TEST_F(Dispatcher, APairRegisteredBeforeTheRunningOneRunsAfterTheRestart) {
    gLowerClass = NewClass();
    MLDispatcherRegister(gLowerClass, RegistersLower, UD(10));
    Dispatch(gLowerClass);
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(gCalls[0].ud, 10);
    EXPECT_EQ(gCalls[1].ud, 5);
    gCalls.clear();
    Dispatch(gLowerClass);  // both in the row now, in their order
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(gCalls[0].ud, 5);
    EXPECT_EQ(gCalls[1].ud, 10);
}

long UnregistersLater(long, long, EntityAction, long EntityID, void*, long, LTUD*, LTUD*) {
    Record("first", EntityID);
    MLDispatcherUnregister(EntityID, UnregistersLater, UD(2));
    return 0;
}

TEST_F(Dispatcher, APairRemovedBeforeItsTurnIsNotCalled) {
    const long cls = NewClass();
    // Same procedure, user data 1 runs before user data 2; the first removes the second.
    MLDispatcherRegister(cls, UnregistersLater, UD(1));
    MLDispatcherRegister(cls, UnregistersLater, UD(2));
    Dispatch(cls);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].ud, 1);
}

// Registers enough new classes to move the row array while the walk holds a row of it.
long gGrowBase = 0;
long GrowsTable(long, long, EntityAction, long EntityID, void*, long, LTUD*, LTUD*) {
    Record("grows", EntityID);
    for (long i = 0; i < 300; ++i) MLDispatcherRegister(gGrowBase + i, ProcA, nullptr);
    return 0;
}

TEST_F(Dispatcher, TheWalkSurvivesTheTableMovingUnderIt) {
    const long cls = NewClass();
    gGrowBase = 100000;
    MLDispatcherRegister(cls, GrowsTable, UD(1));
    MLDispatcherRegister(cls, ProcB, UD(2));
    Dispatch(cls);
    std::vector<std::string> names = Names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"B", "grows"}));
    gCalls.clear();
    Dispatch(gGrowBase + 299);
    EXPECT_EQ(Names(), std::vector<std::string>{"A"});
}

// --- Nested dispatches ---

// One procedure registered three times for a class, with user data 10, 20 and 30 (so they run in
// that order); the pair whose user data is `nests` dispatches the class again once, and inside
// that nested dispatch pair 20 registers or removes a pair. Every dispatch calls every pair it
// found or that was registered while it ran, whatever the nested one did.
struct NestCase {
    const char* name;
    LTUD nests;
    LTUD registers;  // registered by pair 20 inside the nested dispatch; 0 for none
    LTUD removes;    // removed by pair 20 inside the nested dispatch; 0 for none
    std::vector<LTUD> calls;  // user data of each call, in order
};
const NestCase* gNest = nullptr;
int gNestDepth = 0;
// The pair whose user data is `nests` (ud, read before) dispatches the class again, once.
void NestOnce(LTUD ud, LTUD nests, long my, long other, EntityAction ea, long EntityID, void* e, long key, LTUD* p1,
              LTUD* p2) {
    if (ud != nests || gNestDepth != 0) return;
    ++gNestDepth;
    MLDispatcherEntity(my, other, ea, EntityID, e, key, p1, p2);
    --gNestDepth;
}
long Nests(long my, long other, EntityAction ea, long EntityID, void* e, long key, LTUD* p1, LTUD* p2) {
    Record("nests", EntityID);
    const LTUD ud = MLDispatcherGetUserData();
    NestOnce(ud, gNest->nests, my, other, ea, EntityID, e, key, p1, p2);
    if (ud == 20 && gNestDepth == 1 && gNest->registers != 0)
        MLDispatcherRegister(EntityID, Nests, UD(gNest->registers));
    if (ud == 20 && gNestDepth == 1 && gNest->removes != 0) MLDispatcherUnregister(EntityID, Nests, UD(gNest->removes));
    return 0;
}

TEST_F(Dispatcher, ANestedDispatchOfTheSameClassLeavesTheOuterWalkToCallEveryPairItHadNotReached) {
    const NestCase cases[] = {
        {"the first nests", 10, 0, 0, {10, 10, 20, 30, 20, 30}},
        {"the second nests", 20, 0, 0, {10, 20, 10, 20, 30, 30}},
        {"the last nests", 30, 0, 0, {10, 20, 30, 10, 20, 30}},
        // A pair registered meanwhile runs in both, after the pairs each found at its start.
        {"the first nests, the nested dispatch registers a pair sorted last", 10, 40, 0,
         {10, 10, 20, 30, 40, 20, 30, 40}},
        {"the first nests, the nested dispatch registers a pair sorted first", 10, 5, 0,
         {10, 10, 20, 30, 5, 20, 30, 5}},
        {"the second nests, the nested dispatch registers a pair sorted first", 20, 5, 0,
         {10, 20, 10, 20, 30, 5, 30, 5}},
        {"the first nests, the nested dispatch removes the last pair", 10, 0, 30, {10, 10, 20, 20}},
    };
    for (const NestCase& c : cases) {
        SCOPED_TRACE(c.name);
        gCalls.clear();
        gNest = &c;
        gNestDepth = 0;
        const long cls = NewClass();
        for (LTUD ud : {10, 20, 30}) MLDispatcherRegister(cls, Nests, UD(ud));
        Dispatch(cls);
        std::vector<LTUD> uds;
        for (const Call& call : gCalls) uds.push_back(call.ud);
        EXPECT_EQ(uds, c.calls);
        for (LTUD ud : {5, 10, 20, 30, 40}) MLDispatcherUnregister(cls, Nests, UD(ud));
    }
}

long gInnerClass = 0;
std::vector<LTUD> gSeenByOuter;
long OuterReadsUserData(long my, long other, EntityAction ea, long, void* e, long key, LTUD* p1, LTUD* p2) {
    gSeenByOuter.push_back(MLDispatcherGetUserData());
    MLDispatcherEntity(my, other, ea, gInnerClass, e, key, p1, p2);
    gSeenByOuter.push_back(MLDispatcherGetUserData());
    return 0;
}

TEST_F(Dispatcher, UserDataIsThatOfTheInnermostRunningProcedure) {
    const long outer = NewClass();
    gInnerClass = NewClass();
    gSeenByOuter.clear();
    MLDispatcherRegister(outer, OuterReadsUserData, UD(42));
    MLDispatcherRegister(gInnerClass, ProcA, UD(7));
    EXPECT_EQ(MLDispatcherGetUserData(), 0);
    Dispatch(outer);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].ud, 7);
    // 42 before the nested dispatch; 0 for the rest of the outer procedure after it.
    EXPECT_EQ(gSeenByOuter, (std::vector<LTUD>{42, 0}));
    EXPECT_EQ(MLDispatcherGetUserData(), 0);
}

// A change inside a nested dispatch makes the outer walk look its row up again: the pair that
// the inner procedure registers on the outer class still runs in the outer dispatch.
long gOuterClass = 0;
long InnerRegistersOnOuter(long, long, EntityAction, long EntityID, void*, long, LTUD*, LTUD*) {
    Record("inner", EntityID);
    MLDispatcherRegister(gOuterClass, ProcB, UD(99));
    return 0;
}
long OuterDispatchesInner(long my, long other, EntityAction ea, long EntityID, void* e, long key, LTUD* p1,
                          LTUD* p2) {
    Record("outer", EntityID);
    MLDispatcherEntity(my, other, ea, gInnerClass, e, key, p1, p2);
    return 0;
}

TEST_F(Dispatcher, AChangeInANestedDispatchIsSeenByTheOuterWalk) {
    gOuterClass = NewClass();
    gInnerClass = NewClass();
    MLDispatcherRegister(gOuterClass, OuterDispatchesInner, nullptr);
    MLDispatcherRegister(gInnerClass, InnerRegistersOnOuter, nullptr);
    Dispatch(gOuterClass);
    ASSERT_EQ(gCalls.size(), 3u);
    EXPECT_EQ(gCalls[0].who, "outer");
    EXPECT_EQ(gCalls[1].who, "inner");
    EXPECT_EQ(gCalls[2].who, "B");
    EXPECT_EQ(gCalls[2].ud, 99);
}

// --- Pairs removed and registered again ---

// One procedure registered with user data 10, 20 and 30. When the pair `churns` runs (in the
// dispatch at depth `depth`), it removes the pair `target` and registers it again, which gives
// that pair a new registration; the pair `nests` dispatches the class again once. Whatever the
// churn, each dispatch calls each pair at most once. A churn that kept a dispatch going stops
// after kChurnCap calls, so that the fault shows as a count rather than a hang.
struct ChurnCase {
    const char* name;
    LTUD churns, target;
    LTUD nests;  // 0: no nested dispatch
    int depth;   // where the churn happens: 0 the outer dispatch, 1 the nested one
    std::vector<LTUD> calls;
};
constexpr size_t kChurnCap = 1000;
const ChurnCase* gChurn = nullptr;
long Churns(long my, long other, EntityAction ea, long EntityID, void* e, long key, LTUD* p1, LTUD* p2) {
    Record("churns", EntityID);
    const LTUD ud = MLDispatcherGetUserData();
    NestOnce(ud, gChurn->nests, my, other, ea, EntityID, e, key, p1, p2);
    if (ud == gChurn->churns && gNestDepth == gChurn->depth && gCalls.size() < kChurnCap) {
        MLDispatcherUnregister(EntityID, Churns, UD(gChurn->target));
        MLDispatcherRegister(EntityID, Churns, UD(gChurn->target));
    }
    return 0;
}

TEST_F(Dispatcher, APairRemovedAndRegisteredAgainRunsAtMostOncePerDispatch) {
    const ChurnCase cases[] = {
        {"a pair does it to itself", 10, 10, 0, 0, {10, 20, 30}},
        {"the last pair does it to itself", 30, 30, 0, 0, {10, 20, 30}},
        {"a pair does it to one called before it", 20, 10, 0, 0, {10, 20, 30}},
        // Not called yet: the pair is one registered meanwhile, called after the others.
        {"a pair does it to one it has not reached", 10, 20, 0, 0, {10, 30, 20}},
        // The nested dispatch calls each pair once, and so does the outer one: there the pair the
        // nested one registered again is one registered meanwhile, called after the others.
        {"a pair does it to itself in a nested dispatch", 20, 20, 10, 1, {10, 10, 20, 30, 30, 20}},
        {"a pair does it to itself in the dispatch it nests in", 20, 20, 20, 0, {10, 20, 10, 20, 30, 30}},
    };
    for (const ChurnCase& c : cases) {
        SCOPED_TRACE(c.name);
        gChurn = &c;
        gNestDepth = 0;
        const long cls = NewClass();
        for (LTUD ud : {10, 20, 30}) MLDispatcherRegister(cls, Churns, UD(ud));
        for (int round = 0; round < 2; ++round) {  // the churn leaves the row as it was
            gCalls.clear();
            EXPECT_EQ(Dispatch(cls), 0);
            std::vector<LTUD> uds;
            for (const Call& call : gCalls) uds.push_back(call.ud);
            EXPECT_EQ(uds, c.calls) << "dispatch " << round;
        }
        for (LTUD ud : {10, 20, 30}) MLDispatcherUnregister(cls, Churns, UD(ud));
    }
}

// More pairs than a dispatch notes in its own frame, each removing and registering itself again:
// each runs once, and the dispatch after reuses what the first one needed to note them.
long ChurnsItself(long, long, EntityAction, long EntityID, void*, long, LTUD*, LTUD*) {
    Record("self", EntityID);
    const LTUD ud = MLDispatcherGetUserData();
    if (gCalls.size() < kChurnCap) {
        MLDispatcherUnregister(EntityID, ChurnsItself, UD(ud));
        MLDispatcherRegister(EntityID, ChurnsItself, UD(ud));
    }
    return 0;
}

TEST_F(Dispatcher, ALongRowOfPairsRegisteringThemselvesAgainRunsEachOnce) {
    const long cls = NewClass();
    std::vector<LTUD> all;
    for (LTUD ud = 1; ud <= 100; ++ud) {
        MLDispatcherRegister(cls, ChurnsItself, UD(ud));
        all.push_back(ud);
    }
    for (int round = 0; round < 3; ++round) {
        gCalls.clear();
        Dispatch(cls);
        std::vector<LTUD> uds;
        for (const Call& call : gCalls) uds.push_back(call.ud);
        EXPECT_EQ(uds, all) << "dispatch " << round;
    }
    for (LTUD ud : all) MLDispatcherUnregister(cls, ChurnsItself, UD(ud));
}

// The arguments reach every procedure unchanged.
struct Args {
    long my, other;
    EntityAction ea;
    long entity;
    void* e;
    long key;
    LTUD *p1, *p2;
};
std::vector<Args> gArgs;
long KeepsArgs(long my, long other, EntityAction ea, long EntityID, void* e, long key, LTUD* p1, LTUD* p2) {
    gArgs.push_back({my, other, ea, EntityID, e, key, p1, p2});
    return 0;
}

TEST_F(Dispatcher, ProceduresReceiveTheEightArgumentsUnchanged) {
    const long cls = NewClass();
    gArgs.clear();
    MLDispatcherRegister(cls, KeepsArgs, UD(1));
    MLDispatcherRegister(cls, KeepsArgs, UD(2));
    int entity = 0;
    LTUD p1[1] = {5}, p2[1] = {6};
    EXPECT_EQ(MLDispatcherEntity(65030, 3, EntityDEL, cls, &entity, 9, p1, p2), 0);
    ASSERT_EQ(gArgs.size(), 2u);
    for (const Args& a : gArgs) {
        EXPECT_EQ(a.my, 65030);
        EXPECT_EQ(a.other, 3);
        EXPECT_EQ(a.ea, EntityDEL);
        EXPECT_EQ(a.entity, cls);
        EXPECT_EQ(a.e, &entity);
        EXPECT_EQ(a.key, 9);
        EXPECT_EQ(a.p1, p1);
        EXPECT_EQ(a.p2, p2);
    }
}

}  // namespace
