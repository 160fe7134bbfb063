// Registration, and a class dispatch's note of the pairs it called, that run out of memory, the
// heap failed at a chosen allocation.
#include "AllocSeam.h"
#include "MLDispatcher.h"
#include "MLState.h"
#include "MLTestModules.h"

using namespace mltest;

namespace {

long OtherAction(MLPtr, MLPtr, MLAction, long, void*, long, void*, int) { return 0; }

using RegistrationMemoryTest = MLTest;

// A replacement whose handler lists cannot be had leaves the module it would replace as it was:
// its action, dictionary and lists.
TEST_F(RegistrationMemoryTest, AReplacementWithoutMemoryLeavesTheModuleAsItWas) {
    TestModule& first = Add(9, "Alpha");
    ASSERT_NE(first.m, nullptr);
    const auto action = first.m->Action;
    EntityHandlerPtr lists = first.m->EH;
    const int count = first.m->NumEH;
    ASSERT_NE(lists, nullptr);
    using qvtest::Prim;
    SkeletonPtr* other = OwnDictionary(qvtest::BuildDictionary({
        {StructType, kOrder, "Order", sizeof(Entity), {Prim("value", TypeINT, 0)}},
        {StructType, kTrade, "Trade", sizeof(Entity), {Prim("value", TypeINT, 0)}},
    }));
    bool failedThere = false;
    // The name's copy comes first, then the lists: fail each allocation in turn until the lists'.
    for (long n = 1; n <= 4 && !failedThere; ++n) {
        DebugCapture::Get().Clear();
        allocseam::FailAt(n);
        MLPtr again = MLRegister(9, const_cast<char*>("Alpha"), other, nullptr, OtherAction, nullptr, nullptr, nullptr,
                                 &first, ML_REG_SYNCRO);
        allocseam::Reset();
        failedThere = DebugCapture::Get().Has("MODULELIB: MLRegister: NO MEMORY (2)");
        if (again != nullptr) break;
    }
    ASSERT_TRUE(failedThere) << "no allocation reached the handler lists";
    EXPECT_EQ(first.m->Action, action);
    EXPECT_EQ(first.m->EH, lists);
    EXPECT_EQ(first.m->NumEH, count);
    EXPECT_EQ(first.m->SK, &sk_);
    EXPECT_EQ(MLFind(9, nullptr), first.m);
}

// A dispatch of more pairs than it notes in its own frame, on a thread with no spare buffer yet,
// whose note of them cannot grow: every pair found runs once, the one registered meanwhile misses
// that dispatch (it might have been one called already), and a debug line says so. The next
// dispatch calls them all.
std::vector<LTUD> gCalled;
constexpr LTUD kPairs = 17;  // one more than a dispatch notes in its frame
constexpr LTUD kLate = 100;
long NotesItsCall(long, long, EntityAction, long EntityID, void*, long, LTUD*, LTUD*) {
    const LTUD ud = MLDispatcherGetUserData();
    gCalled.push_back(ud);
    if (ud == kPairs) MLDispatcherRegister(EntityID, NotesItsCall, reinterpret_cast<void*>(kLate));
    return 0;
}

TEST_F(RegistrationMemoryTest, ADispatchWithoutMemoryToNoteItsCallsCallsEachPairFoundOnce) {
    const long cls = 7001;
    std::vector<LTUD> all;
    for (LTUD ud = 1; ud <= kPairs; ++ud) {
        MLDispatcherRegister(cls, NotesItsCall, reinterpret_cast<void*>(ud));
        all.push_back(ud);
    }
    gCalled.clear();
    std::thread([&] {
        allocseam::FailAt(1);  // the note's first growth
        MLDispatcherEntity(1, 2, EntityADD, cls, nullptr, 0, nullptr, nullptr);
        allocseam::Reset();
    }).join();
    EXPECT_EQ(gCalled, all);
    EXPECT_TRUE(DebugCapture::Get().Has(
        "MODULELIB: MLDispatcherEntity: no memory to note the pairs called; those registered meanwhile miss this "
        "dispatch"));
    gCalled.clear();
    MLDispatcherEntity(1, 2, EntityADD, cls, nullptr, 0, nullptr, nullptr);
    all.push_back(kLate);
    EXPECT_EQ(gCalled, all);
    for (LTUD ud : all) MLDispatcherUnregister(cls, NotesItsCall, reinterpret_cast<void*>(ud));
}

// Once a thread has dispatched a class, its next dispatches of it allocate nothing, whether the
// row fits the note a dispatch keeps in its own frame or takes one of the thread's spare buffers,
// and whether a procedure of the class dispatches another class (a row as long) inside it.
long gCounted = 0;
long Counts(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return ++gCounted; }
// Dispatches the next class of the chain.
long DispatchesTheNextClass(long, long, EntityAction, long EntityID, void*, long, LTUD*, LTUD*) {
    return MLDispatcherEntity(1, 2, EntityADD, EntityID + 1, nullptr, 0, nullptr, nullptr);
}

TEST_F(RegistrationMemoryTest, ASteadyDispatchAllocatesNothing) {
    struct Case {
        LTUD pairs;  // counting pairs on each class of the chain
        long depth;  // classes in the chain: 1 a flat dispatch, more nested ones
    };
    const Case cases[] = {{3, 1}, {40, 1}, {3, 2}, {17, 2}, {40, 2}, {40, 4}};
    long base = 7100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pairs << " pairs, " << c.depth << " classes deep");
        const long first = base;
        base += 10;
        for (long cls = first; cls < first + c.depth; ++cls) {
            for (LTUD ud = 1; ud <= c.pairs; ++ud) MLDispatcherRegister(cls, Counts, reinterpret_cast<void*>(ud));
            if (cls + 1 < first + c.depth) MLDispatcherRegister(cls, DispatchesTheNextClass, nullptr);
        }
        gCounted = 0;
        MLDispatcherEntity(1, 2, EntityADD, first, nullptr, 0, nullptr, nullptr);
        allocseam::Reset();
        constexpr int kWarm = 1000;
        for (int i = 0; i < kWarm; ++i) MLDispatcherEntity(1, 2, EntityADD, first, nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(0, allocseam::Count());
        allocseam::Reset();
        EXPECT_EQ(static_cast<long>((kWarm + 1) * c.pairs) * c.depth, gCounted);
        for (long cls = first; cls < first + c.depth; ++cls) {
            for (LTUD ud = 1; ud <= c.pairs; ++ud) MLDispatcherUnregister(cls, Counts, reinterpret_cast<void*>(ud));
            MLDispatcherUnregister(cls, DispatchesTheNextClass, nullptr);
        }
    }
}

// The debug line is host code: a debug procedure that removes the pair whose turn it is keeps
// that pair from running in the dispatch.
long gClass = 0;
void RemovesTheLastPair(char* text) {
    DebugCapture::Proc(text);
    MLDispatcherUnregister(gClass, NotesItsCall, reinterpret_cast<void*>(kPairs));
}

TEST_F(RegistrationMemoryTest, APairTheDebugLineRemovesDoesNotRun) {
    const long cls = 7002;
    gClass = cls;
    std::vector<LTUD> all;
    for (LTUD ud = 1; ud <= kPairs; ++ud) {
        MLDispatcherRegister(cls, NotesItsCall, reinterpret_cast<void*>(ud));
        if (ud != kPairs) all.push_back(ud);
    }
    gCalled.clear();
    MLSetDebugProc(RemovesTheLastPair);
    std::thread([&] {
        allocseam::FailAt(1);  // the note's first growth, at the last pair's turn
        MLDispatcherEntity(1, 2, EntityADD, cls, nullptr, 0, nullptr, nullptr);
        allocseam::Reset();
    }).join();
    MLSetDebugProc(DebugCapture::Proc);
    EXPECT_EQ(gCalled, all);
    for (LTUD ud : all) MLDispatcherUnregister(cls, NotesItsCall, reinterpret_cast<void*>(ud));
}

}  // namespace
