// The class dispatcher with two fibres on one thread (Windows fibres; ucontext coroutines on
// Linux), as a single-thread fibre scheduler runs them: one stops inside a dispatch procedure, the
// other then registers, removes, sets the default handler and dispatches, and each call returns
// (a nested call would); the first then goes on with its walk. A fibre that stops inside a
// procedure and is resumed on another thread goes on with its walk there and lets the dispatcher
// go from there. And one call more than the fibres the dispatcher notes is refused, not waited.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>
#include <thread>
#include <vector>

#include "Watchdog.h"
#include "MLDispatcher.h"

#if defined(_WIN32)
#include "HostFibres.h"
#else
#include "HostCoroutine.h"
#endif

namespace {

#if defined(_WIN32)
using Fibre = qvfibres::HostFibre;
// Runs body on a thread that is a fibre.
void OnFibreThread(const std::function<void()>& body) {
    qvfibres::FibreThread t;
    t.Run(body);
}
#else
using Fibre = qvtest::HostCoroutine;
void OnFibreThread(const std::function<void()>& body) { body(); }
#endif

using qvtest::Watchdog;

constexpr long kParked = 771001;  // its procedure stops the fibre
constexpr long kOther = 771002;   // dispatched by the other fibre

Fibre* gParking = nullptr;
int gParkedAfter = 0;  // walks that went on after their fibre stopped
int gOtherCalls = 0;
int gDefaultCalls = 0;

// One procedure registered twice for a parking class: with user data 1 it stops its fibre, with
// 2 (which the walk reaches after 1, whatever the procedures' addresses) it counts and notes its
// thread.
std::thread::id gAfterOn;  // where the parked walk went on last
long Parks(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    if (MLPointerOfWord(MLDispatcherGetUserData()) == reinterpret_cast<void*>(1)) {
        gParking->Stop();
    } else {
        ++gParkedAfter;
        gAfterOn = std::this_thread::get_id();
    }
    return 0;
}
void RegisterParking(long cls) {
    for (LTUD ud : {1, 2}) MLDispatcherRegister(cls, Parks, reinterpret_cast<void*>(ud));
}
void UnregisterParking(long cls) {
    for (LTUD ud : {1, 2}) MLDispatcherUnregister(cls, Parks, reinterpret_cast<void*>(ud));
}
long Other(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    ++gOtherCalls;
    return 0;
}
long Default(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    ++gDefaultCalls;
    return 0;
}

long Dispatch(long cls) { return MLDispatcherEntity(1, 2, EntityADD, cls, nullptr, 0, nullptr, nullptr); }

// Each call of the second fibre, while the first is stopped inside a procedure of a dispatch.
struct Call {
    const char* name;
    std::function<void()> make;
};
const Call kCalls[] = {
    {"MLDispatcherRegister", [] { MLDispatcherRegister(kOther, Other, nullptr); }},
    {"MLDispatcherEntity", [] { EXPECT_EQ(Dispatch(kOther), 0); }},
    {"MLSetDefaultNotifyHandler", [] { MLSetDefaultNotifyHandler(Default); }},
    {"MLDispatcherEntity with a default handler", [] { EXPECT_EQ(Dispatch(kOther), 0); }},
    {"MLSetDefaultNotifyHandler to none", [] { MLSetDefaultNotifyHandler(nullptr); }},
    {"MLDispatcherUnregister", [] { MLDispatcherUnregister(kOther, Other, nullptr); }},
};

TEST(DispatcherFibres, AFibreOfTheThreadWhereAnotherStoppedInsideAProcedureEntersAsANestedCall) {
    RegisterParking(kParked);
    OnFibreThread([] {
        Fibre f;
        ASSERT_TRUE(f.Made());
        gParking = &f;
        long rc = 1;
        f.Enter([&] { rc = Dispatch(kParked); });
        ASSERT_TRUE(f.Stopped()) << "the procedure did not stop its fibre";
        for (const Call& c : kCalls) {
            Watchdog dog(c.name);
            c.make();
        }
        EXPECT_EQ(gOtherCalls, 2);
        EXPECT_EQ(gDefaultCalls, 1);
        // The first fibre's walk goes on after the table changed under it.
        f.Resume();
        EXPECT_FALSE(f.Stopped());
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(gParkedAfter, 1);
    });
    // Nothing is held any more: this thread dispatches too.
    Watchdog dog("a dispatch after both fibres");
    EXPECT_EQ(Dispatch(kOther), 0);
    EXPECT_EQ(gOtherCalls, 2);  // unregistered
    UnregisterParking(kParked);
}

#if defined(_WIN32)
// A fibre stops inside a procedure on thread a and is resumed on thread b: the walk ends there and
// lets the dispatcher go, so that a, b and a third thread dispatch again; while it was stopped a
// thread that is not where it stopped waited for it rather than running beside it.
TEST(DispatcherFibres, AFibreMovedToAnotherThreadInsideAProcedureLetsTheDispatcherGoThere) {
    constexpr long kMoved = 771003;
    RegisterParking(kMoved);
    gParkedAfter = 0;
    qvfibres::FibreThread a, b;
    qvfibres::HostFibre f;
    ASSERT_TRUE(f.Made());
    gParking = &f;
    long rc = 1;
    a.Run([&] { f.Enter([&] { rc = Dispatch(kMoved); }); });
    ASSERT_TRUE(f.Stopped());
    // A third thread's dispatch waits for the stopped walk.
    std::atomic<bool> done{false};
    std::thread other([&] {
        Dispatch(kOther);
        done.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load()) << "a dispatch ran beside a walk stopped on another thread";
    std::thread::id bId;
    {
        Watchdog dog("the moved walk, and the dispatch that waited for it,");
        b.Run([&] {
            bId = std::this_thread::get_id();
            f.Resume();
        });
        other.join();
    }
    EXPECT_FALSE(f.Stopped());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(gParkedAfter, 1);
    EXPECT_EQ(gAfterOn, bId) << "the walk did not go on on the thread that resumed it";
    Watchdog dog("dispatches on both threads after the move");
    for (qvfibres::FibreThread* t : {&a, &b}) t->Run([] { EXPECT_EQ(Dispatch(kOther), 0); });
    UnregisterParking(kMoved);
}
#endif

// Fibres of one thread each stopped inside a dispatch procedure, as many as the dispatcher notes
// (64 on Windows): one call more from that thread is refused at once, with -1 and a debug line,
// rather than waiting for fibres only that thread can resume; the stopped walks then go on and
// end in any order, and the dispatcher serves again. On Linux the coroutines are one caller's:
// the call nests and runs.
std::atomic<int> gRefusedLines{0};
void CountRefusals(char* line) {
    if (std::strstr(line, "too many fibres of this thread inside the class dispatcher") != nullptr)
        gRefusedLines.fetch_add(1);
}

constexpr int kHolders = 64;

TEST(DispatcherFibres, OneFibreMoreThanTheDispatcherNotesIsRefusedAtOnce) {
    constexpr long kCrowded = 771004;
    RegisterParking(kCrowded);
    gParkedAfter = 0;
    gOtherCalls = 0;
    gRefusedLines.store(0);
    MLDispatcherRegister(kOther, Other, nullptr);
    MLSetDebugProc(CountRefusals);
    OnFibreThread([] {
        std::vector<std::unique_ptr<Fibre>> fibres;
        std::vector<long> rc(kHolders, 1);
        for (int i = 0; i < kHolders; ++i) {
            fibres.push_back(std::make_unique<Fibre>());
            Fibre& f = *fibres.back();
            ASSERT_TRUE(f.Made());
            gParking = &f;
            Watchdog dog("a fibre entering beside the stopped ones");
            f.Enter([&rc, i] { rc[i] = Dispatch(kCrowded); });
            ASSERT_TRUE(f.Stopped()) << "fibre " << i;
        }
        {
            Watchdog dog("one call more");
#if defined(_WIN32)
            EXPECT_EQ(Dispatch(kOther), -1);
            EXPECT_EQ(gOtherCalls, 0);
            EXPECT_EQ(gRefusedLines.load(), 1);
#else
            EXPECT_EQ(Dispatch(kOther), 0);
            EXPECT_EQ(gOtherCalls, 1);
            EXPECT_EQ(gRefusedLines.load(), 0);
#endif
        }
        // Every other one first, then the rest backwards.
        Watchdog dog("the stopped walks");
        for (int i = 0; i < kHolders; i += 2) fibres[i]->Resume();
        for (int i = kHolders - 1; i > 0; i -= 2) fibres[i]->Resume();
        for (int i = 0; i < kHolders; ++i) {
            EXPECT_FALSE(fibres[i]->Stopped()) << "fibre " << i;
            EXPECT_EQ(rc[i], 0) << "fibre " << i;
        }
        EXPECT_EQ(gParkedAfter, kHolders);
    });
    MLSetDebugProc(nullptr);
    Watchdog dog("a dispatch once every fibre has left");
    const int before = gOtherCalls;
    EXPECT_EQ(Dispatch(kOther), 0);
    EXPECT_EQ(gOtherCalls, before + 1);
    MLDispatcherUnregister(kOther, Other, nullptr);
    UnregisterParking(kCrowded);
}

}  // namespace
