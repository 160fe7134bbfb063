// The class dispatcher with two fibres on one thread (Windows fibres; ucontext coroutines on
// Linux), as a single-thread fibre scheduler runs them: one stops inside a dispatch procedure, the
// other then registers, removes, sets the default handler and dispatches, and each call returns
// (a nested call would); the first then goes on with its walk. And a fibre that stops inside a
// procedure and is resumed on another thread lets the dispatcher go from there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "Watchdog.h"
#include "MLDispatcher.h"

#if defined(_WIN32)
#include "HostFibres.h"
#else
#include <ucontext.h>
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
// A coroutine of the calling thread, with HostFibre's calls.
class Fibre {
public:
    Fibre() : stack_(256 * 1024) {}
    bool Made() const { return true; }
    void Enter(std::function<void()> job) {
        job_ = std::move(job);
        running_ = true;
        getcontext(&own_);
        own_.uc_stack.ss_sp = stack_.data();
        own_.uc_stack.ss_size = stack_.size();
        own_.uc_link = nullptr;
        makecontext(&own_, reinterpret_cast<void (*)()>(&Fibre::Main), 0);
        current_ = this;
        swapcontext(&back_, &own_);
    }
    void Stop() { swapcontext(&own_, &back_); }
    void Resume() { swapcontext(&back_, &own_); }
    bool Stopped() const { return running_; }

private:
    static void Main() {
        Fibre* f = current_;
        f->job_();
        f->running_ = false;
        setcontext(&f->back_);
    }
    static inline Fibre* current_ = nullptr;
    std::vector<char> stack_;
    ucontext_t own_{}, back_{};
    bool running_ = false;
    std::function<void()> job_;
};
void OnFibreThread(const std::function<void()>& body) { body(); }
#endif

using qvtest::Watchdog;

constexpr long kParked = 771001;  // its procedure stops the fibre
constexpr long kOther = 771002;   // dispatched by the other fibre

Fibre* gParking = nullptr;
int gParkedAfter = 0;  // calls of the parked class's second procedure
int gOtherCalls = 0;
int gDefaultCalls = 0;

long StopHere(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gParking->Stop();
    return 0;
}
long AfterStop(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    ++gParkedAfter;
    return 0;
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
    MLDispatcherRegister(kParked, StopHere, nullptr);
    MLDispatcherRegister(kParked, AfterStop, nullptr);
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
    MLDispatcherUnregister(kParked, StopHere, nullptr);
    MLDispatcherUnregister(kParked, AfterStop, nullptr);
}

#if defined(_WIN32)
// A fibre stops inside a procedure on thread a and is resumed on thread b: the walk ends there and
// lets the dispatcher go, so that a, b and a third thread dispatch again; while it was stopped a
// thread that is not where it stopped waited for it rather than running beside it.
TEST(DispatcherFibres, AFibreMovedToAnotherThreadInsideAProcedureLetsTheDispatcherGoThere) {
    constexpr long kMoved = 771003;
    MLDispatcherRegister(kMoved, StopHere, nullptr);
    MLDispatcherRegister(kMoved, AfterStop, nullptr);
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
    {
        Watchdog dog("the moved walk, and the dispatch that waited for it,");
        b.Run([&] { f.Resume(); });
        other.join();
    }
    EXPECT_FALSE(f.Stopped());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(gParkedAfter, 1);
    Watchdog dog("dispatches on both threads after the move");
    for (qvfibres::FibreThread* t : {&a, &b}) t->Run([] { EXPECT_EQ(Dispatch(kOther), 0); });
    MLDispatcherUnregister(kMoved, StopHere, nullptr);
    MLDispatcherUnregister(kMoved, AfterStop, nullptr);
}
#endif

}  // namespace
