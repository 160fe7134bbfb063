// Process-wide state of the module runtime driven from two threads at once: module names
// replaced while other threads look modules up, the class dispatcher changed while another
// thread dispatches, the hook slots, identity values and adapter settings set while modules
// read them, and the queue signal moved onto a queue that other threads are writing to. Run
// under ThreadSanitizer, each case reports a race when its state is not read and written safely.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MLAdapters.h"
#include "MLDispatcher.h"
#include "MLHooks.h"
#include "MLTestModules.h"

using namespace mltest;

namespace {

constexpr int kRounds = 2000;

// One case: what a first thread keeps changing and what a second thread keeps reading.
struct RaceCase {
    const char* name;
    std::function<void(int round)> change;
    std::function<void(int round)> read;
};

void RunBoth(const RaceCase& c) {
    std::atomic<bool> go{false};
    std::thread changer([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) c.change(i);
    });
    std::thread reader([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) c.read(i);
    });
    go.store(true);
    changer.join();
    reader.join();
}

using MLRaceTest = MLTest;

long NoteDispatch(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return 0; }
long OtherDispatch(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return 0; }
long InstallTimer(unsigned long, MLTimerHandlerProcPtr, LTUD) { return 7; }
void ExitProc() {}
long DumpClass(long, long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return 3; }

TEST_F(MLRaceTest, NamesReplacedWhileOtherThreadsLookModulesUp) {
    TestModule& named = Add(1200, "RaceA");
    char a[] = "RaceA", b[] = "RaceB";
    RaceCase c{"MLSetName against lookups by name",
               [&](int i) { MLSetName(named.m, i % 2 ? a : b); },
               [&](int) {
                   MLPtr found = MLFind(0, a);
                   if (!found) found = MLFind(0, b);
                   EXPECT_TRUE(found == nullptr || found == named.m);
                   MLFindModuleByName(b);
               }};
    RunBoth(c);
}

// A peer reads a module's name by its identifier while it is renamed: it sees one name or the
// other, whole.
TEST_F(MLRaceTest, NamesReadByIdentifierWhileTheModuleIsRenamed) {
    TestModule& named = Add(1202, "NameA");
    char a[] = "NameA", b[] = "NameB";
    RaceCase c{"MLSetName against MLGetModuleName",
               [&](int i) { MLSetName(named.m, i % 2 ? a : b); },
               [&](int) {
                   const char* seen = MLGetModuleName(1202);
                   ASSERT_NE(seen, nullptr);
                   EXPECT_TRUE(std::strcmp(seen, a) == 0 || std::strcmp(seen, b) == 0) << seen;
               }};
    RunBoth(c);
}

// Debug lines of a module carry its name while another thread renames it: each line starts with
// one name or the other, whole.
TEST_F(MLRaceTest, DebugLinesOfAModuleWhileItIsRenamed) {
    TestModule& named = Add(1203, "DebugA");
    char a[] = "DebugA", b[] = "DebugB", text[] = "line";
    struct Line {
        const char* name;
        std::function<void()> write;
    };
    const Line lines[] = {{"MLDebug", [&] { MLDebug(named.m, text); }},
                          {"MLModuleDebg", [&] { MLModuleDebg(1203, text); }}};
    for (const Line& l : lines) {
        SCOPED_TRACE(l.name);
        DebugCapture::Get().Clear();
        RaceCase c{"MLSetName against a debug line", [&](int i) { MLSetName(named.m, i % 2 ? a : b); },
                   [&](int) { l.write(); }};
        RunBoth(c);
        const std::vector<std::string> seen = DebugCapture::Get().Lines();
        EXPECT_EQ(seen.size(), static_cast<size_t>(kRounds));
        for (const std::string& line : seen)
            ASSERT_TRUE(line == "DebugA: line" || line == "DebugB: line") << line;
    }
}

TEST_F(MLRaceTest, ARegistrationReplacingAModuleWhileOtherThreadsLookItUp) {
    Add(1201, "Replaced");
    char name[] = "Replaced";
    RaceCase c{"MLRegister replace path against lookups by name",
               [&](int) {
                   MLRegister(1201, name, &sk_, nullptr, TestModule::Action, nullptr, nullptr, nullptr, nullptr,
                              ML_REG_SYNCRO);
               },
               [&](int) { EXPECT_EQ(1201, MLFindModuleByName(name)); }};
    RunBoth(c);
}

TEST_F(MLRaceTest, LookupsByIdentifierWhileTheTableAndIdentifiersChange) {
    TestModule& stable = Add(1250, "Stable");
    TestModule& moving = Add(1260, "Moving");
    RaceCase c{"registration, identifier change and removal against lookups by identifier",
               [&](int i) {
                   MLRegister(i % 2 ? 1261 : 1260, const_cast<char*>("Moving"), &sk_, TestModule::Init,
                              TestModule::Action, nullptr, nullptr, nullptr, &moving, ML_REG_REPLACE);
                   std::string name = "Comer" + std::to_string(i % 40);
                   MLPtr m = MLRegister(1300 + i % 40, name.data(), &sk_, nullptr, TestModule::Action, nullptr,
                                        nullptr, nullptr, nullptr, ML_REG_REPLACE);
                   if (i % 3 == 0 && m) ml::TakeOutOfTable(m);
               },
               [&](int i) {
                   EXPECT_EQ(stable.m, ml::FindByID(1250)) << "a module that never changes is always found";
                   MLPtr m = ml::FindByID(i % 2 ? 1260 : 1261);
                   EXPECT_TRUE(m == nullptr || m == moving.m);
                   ml::FindByID(1300 + i % 40);
               }};
    RunBoth(c);
}

TEST_F(MLRaceTest, ProcessWideSlotsSetWhileOtherThreadsReadThem) {
    const RaceCase cases[] = {
        {"dispatcher changed during dispatches",
         [](int i) {
             // New rows move the row array; entries come and go in an existing row.
             MLDispatcherRegister(90000 + i, NoteDispatch, nullptr);
             if (i % 2)
                 MLDispatcherRegister(9001, OtherDispatch, reinterpret_cast<void*>(static_cast<long>(i)));
             else
                 MLDispatcherUnregister(9001, OtherDispatch, reinterpret_cast<void*>(static_cast<long>(i - 1)));
         },
         [](int) {
             MLDispatcherEntity(1, 2, EntityADD, 9001, nullptr, 0, nullptr, nullptr);
             EXPECT_EQ(0, MLDispatcherGetUserData()) << "outside a dispatch of this thread";
         }},
        {"hook slots",
         [](int i) {
             MLSetInstallTimerHandlerProc(i % 2 ? InstallTimer : nullptr);
             MLSetExitProc(i % 2 ? ExitProc : nullptr);
             MLSetModuleDumpClassProc(i % 2 ? DumpClass : nullptr);
             MLSetTimerIntervalHandlerProc(nullptr);
         },
         [](int) {
             long t = MLInstallTimerHandler(10, nullptr, 0);
             EXPECT_TRUE(t == 7 || t == -1);
             MLExit();
             long d = MLModuleDumpClass(1, 2, 3, EntityADD, nullptr, 0);
             EXPECT_TRUE(d == 3 || d == 0);
             EXPECT_EQ(-1, MLSetTimerInterval(1, 10));
         }},
        {"identity values and action data",
         [](int i) {
             MLSetOSID(static_cast<unsigned long>(i));
             MLSetServiceID(static_cast<unsigned long>(i));
             MLSetProfile(static_cast<unsigned int>(i));
         },
         [](int) {
             EXPECT_LT(MLGetOSID(), static_cast<unsigned long>(kRounds));
             EXPECT_LT(MLGetServiceID(), static_cast<unsigned long>(kRounds));
             EXPECT_LT(MLGetProfile(), static_cast<unsigned int>(kRounds));
             MLGetActionData();
         }},
        {"adapter settings",
         [](int i) { MLSetOverlapRegister(i % 2); },
         [](int) {
             char name[] = "Overlapping";
             EXPECT_EQ(1202, MLRegisterModule(1202, name, nullptr, nullptr, nullptr, nullptr, nullptr));
             MLGetStatus();
         }},
    };
    for (const RaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunBoth(c);
    }
    MLSetOverlapRegister(0);
    MLSetInstallTimerHandlerProc(nullptr);
    MLSetExitProc(nullptr);
    MLSetModuleDumpClassProc(nullptr);
}

std::atomic<long> gCalls[3];
long CountFirst(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gCalls[0].fetch_add(1);
    return 0;
}
long CountSecond(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gCalls[1].fetch_add(1);
    return 0;
}
long CountThird(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gCalls[2].fetch_add(1);
    EXPECT_EQ(33, MLDispatcherGetUserData()) << "the user data of this thread's running procedure";
    return 0;
}

// Two threads dispatching one class at once: each dispatch calls every procedure of the class
// exactly once. The marks of a row once served both dispatches, so one could skip procedures
// that the other had marked.
TEST_F(MLRaceTest, ConcurrentDispatchesOfOneClassEachCallEveryProcedure) {
    constexpr long kClass = 9100;
    MLDispatcherRegister(kClass, CountFirst, nullptr);
    MLDispatcherRegister(kClass, CountSecond, nullptr);
    MLDispatcherRegister(kClass, CountThird, reinterpret_cast<void*>(33L));
    for (auto& c : gCalls) c.store(0);
    RaceCase c{"two dispatchers",
               [](int) { MLDispatcherEntity(1, 2, EntityADD, kClass, nullptr, 0, nullptr, nullptr); },
               [](int) { MLDispatcherEntity(1, 2, EntityADD, kClass, nullptr, 0, nullptr, nullptr); }};
    RunBoth(c);
    for (auto& n : gCalls) EXPECT_EQ(2 * kRounds, n.load());
}

std::atomic<long> gSignals{0};
void CountSignal(PTQ_PPtr, PTQ_PSignalTypeEnum, int, void*) { gSignals.fetch_add(1); }

// The signal procedure moved onto a thread's queue while another thread writes calls into it.
TEST_F(MLRaceTest, TheQueueSignalMovedOntoALiveQueue) {
    TestModule& target = Add(1203, "Signalled");
    std::atomic<int> runs{0};
    target.action = [&](MLPtr, MLAction, long, void*, long, void*, int) -> long {
        runs.fetch_add(1);
        return 0;
    };
    std::atomic<bool> done{false};
    gSignals.store(0);
    ASSERT_EQ(0, MLSetSignal(CountSignal));
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i)
            MLCall(nullptr, target.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
        done.store(true);
    });
    while (!done.load()) {
        EXPECT_EQ(0, MLSetSignal(CountSignal));
        MLWaitCall(0);
    }
    writer.join();
    while (MLWaitCall(0) == 0) {
    }
    EXPECT_EQ(kRounds, runs.load()) << "every queued call ran once";
    EXPECT_GT(gSignals.load(), 0);
    MLSetSignal(nullptr);
}

}  // namespace
