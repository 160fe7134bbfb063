// Threads that take the pump from one another through its owner word. A call refused for its
// thread writes its line with the refused hold taken off, so a debug procedure that calls the
// transport at that line is one more caller, refused while the holder's call runs. A taker that
// finds the holder inside a call is refused at once, and the holder never waits for it; a thread
// that went idle never blocks a take; three threads taking and giving never hold it together; a
// thread that ends or is cancelled holding the pump keeps it. Also under ThreadSanitizer.
//
// The cases that leave the pump with a thread run in a child process each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#endif

#include "DTFakeBackEnd.h"
#include "PumpHolder.h"
#include "QVDT.h"
#include "TestPeers.h"

namespace {

using dtfake::FakeBackEnd;
using Clock = std::chrono::steady_clock;

constexpr DTDWORD kProt = 77;
constexpr DTDWORD kRefused = static_cast<DTDWORD>(-1);

// One call that holds the pump: 1 when it ran (the connection's send queue is empty), -1 when it
// was refused for another thread's call.
DTDWORD Call(DTDWORD conn) { return DTPartialBlock(kProt, conn, nullptr); }

// Waits for a condition up to 10 s (stretched on a loaded machine), in short steps.
bool WaitFor(const std::function<bool()>& done) {
    const auto until = Clock::now() + qvtest::Scaled(std::chrono::seconds(10));
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

using Holder = PumpHolder;

// ---- The refusal's line: host code at it is one more caller ---------------------------------

DTDWORD g_conn = 0;
thread_local int t_atLine = 0;   // lines of this thread's refusals seen
thread_local DTDWORD t_nested = 0;
thread_local int t_nestedOnPump = 0;
thread_local int t_nestedSent = 0;
thread_local std::string t_line;
char g_bytes[] = "abc";

// The debug procedure calls the transport from the refusal's line: a lookup of the pump and a
// send, each a call of this thread.
void CallAtTheLine(DTDWORD, char* text) {
    if (std::strstr(text, ": called while another thread's call of the transport runs, refused") == nullptr) return;
    ++t_atLine;
    t_line = text;
    t_nested = Call(g_conn);
    t_nestedOnPump = DTOnPumpThread();
    if (DTSendMessage(kProt, g_conn, g_bytes, 3, nullptr, 0, -1) == 0) ++t_nestedSent;
}

TEST(PumpTakers, TheRefusalsLineIsWrittenWithTheRefusedHoldTakenOff) {
    ASSERT_EQ(DTInit(), 0);
    {
        FakeBackEnd fake(kProt);
        ASSERT_EQ(fake.LoadInitOpen(32768), kProt);
        g_conn = DTOpenConnection(kProt, nullptr, 0);
        ASSERT_NE(g_conn, 0u);
        DTSetDebugProc(CallAtTheLine);
        {
            Holder holder;
            ASSERT_TRUE(holder.Entered());
            t_atLine = 0;
            t_nestedSent = 0;
            EXPECT_EQ(Call(g_conn), kRefused);
            EXPECT_EQ(t_atLine, 1);
            EXPECT_EQ(t_line,
                      "DTPartialBlock: called while another thread's call of the transport runs, refused: take one "
                      "lock of the host's around every call into the library, the pumping thread's included, or hand "
                      "the call to the pumping thread to run after its DTRun");
            // At its line the thread holds no pump: its own calls there are refused too, and
            // touch nothing while the holder's call runs.
            EXPECT_EQ(t_nested, kRefused);
            EXPECT_EQ(t_nestedOnPump, 0);
            EXPECT_EQ(t_nestedSent, 0);
        }
        // The holder's passes run meanwhile: what the line's calls did runs only between them
        // (the thread sanitizer watches the send queue and the pass).
        std::atomic<bool> stop{false};
        std::thread pump([&stop] {
            while (!stop.load()) DTRun();
        });
        for (int i = 0; i < 2000; ++i) Call(g_conn);
        stop.store(true);
        pump.join();
        DTSetDebugProc(nullptr);
        EXPECT_EQ(DTFlushConnection(kProt, g_conn, 3), 0);
        EXPECT_EQ(Call(g_conn), 1u);
    }
    DTShutDown();
}

#if defined(__linux__)

// Runs a case in a child process: what it answers is empty when it held, else what went wrong.
std::string InChild(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string wrong = body();
        const ssize_t n = write(fds[1], wrong.data(), wrong.size());
        _exit(n == static_cast<ssize_t>(wrong.size()) ? 0 : 3);
    }
    close(fds[1]);
    std::string wrong;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) wrong.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        wrong += " (the child ended with status " + std::to_string(status) + ")";
    return wrong;
}

// A started transport with one connection, the pump with this thread (its last holder).
struct Transport {
    FakeBackEnd fake{kProt};
    DTDWORD conn = 0;
    Transport() {
        DTInit();
        fake.LoadInitOpen(32768);
        conn = DTOpenConnection(kProt, nullptr, 0);
        Call(conn);
    }
    ~Transport() { DTShutDown(); }
};

// The child's case held: else what went wrong there.
void Held(const std::string& wrong) { EXPECT_TRUE(wrong.empty()) << wrong; }

#define CHECK_OR_SAY(cond, what) \
    do {                         \
        if (!(cond)) return what; \
    } while (0)

// ---- The owner word: taken free, refused while held, never two holders ---------------------

TEST(PumpTakers, ATakerThatFindsTheHolderInACallIsRefusedAndTheHolderNeverWaits) {
    Held(InChild([]() -> std::string {
        Transport t;
        Holder holder;
        CHECK_OR_SAY(holder.Entered(), "the holder did not take the pump");
        for (int i = 0; i < 1000; ++i) CHECK_OR_SAY(Call(t.conn) == kRefused, "ran beside the holder");
        holder.Leave();
        CHECK_OR_SAY(Call(t.conn) == 1, "refused once the holder left");
        return "";
    }));
}

// A thread that held the pump and went idle (alive, in no call of the transport) never blocks
// another thread's take, however it held it last.
struct IdleHolder {
    const char* name;
    std::function<void(DTDWORD conn)> hold;
};

class PumpTakersIdle : public ::testing::TestWithParam<IdleHolder> {};

TEST_P(PumpTakersIdle, AThreadThatHeldThePumpAndWentIdleNeverBlocksAnothersTake) {
    const auto hold = GetParam().hold;
    Held(InChild([hold]() -> std::string {
        Transport t;
        std::atomic<int> turn{0};
        std::atomic<bool> leave{false};
        std::thread idle([&] {
            for (int i = 0; i < 20; ++i) {
                hold(t.conn);
                turn.store(2 * i + 1);
                while (turn.load() != 2 * i + 2) std::this_thread::yield();
            }
            while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        for (int i = 0; i < 20; ++i) {
            while (turn.load() != 2 * i + 1) std::this_thread::yield();
            const DTDWORD mine = Call(t.conn);
            turn.store(2 * i + 2);
            if (mine != 1) {
                leave.store(true);
                idle.join();
                return "turn " + std::to_string(i) + ": refused while the last holder idles";
            }
        }
        leave.store(true);
        idle.join();
        return "";
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Holds, PumpTakersIdle,
    ::testing::Values(IdleHolder{"ACall", [](DTDWORD conn) { Call(conn); }},
                      IdleHolder{"TwoCallsInARow", [](DTDWORD conn) { Call(conn), Call(conn); }},
                      IdleHolder{"ALayerAbovesHold", [](DTDWORD) {
                                     if (DTEnterPump() == 1) DTLeavePump();
                                 }},
                      IdleHolder{"APass", [](DTDWORD) { DTRun(); }}),
    [](const ::testing::TestParamInfo<IdleHolder>& info) { return std::string(info.param.name); });

// Three threads enumerate the connections back to back, each refused and trying again: what the
// enumeration's procedure touches (a plain count, watched by the thread sanitizer) is never
// touched by two at once, and every enumeration that ran is counted.
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
long g_visits = 0;  // plain: only a holder of the pump touches it

DTDWORD CountVisit(DTDWORD, DTDWORD, unsigned long) {
    if (g_inside.fetch_add(1) != 0) g_overlaps.fetch_add(1);
    ++g_visits;
    g_inside.fetch_sub(1);
    return 0;
}

TEST(PumpTakers, ThreeThreadsTakingAndGivingNeverHoldThePumpTogether) {
    ASSERT_EQ(DTInit(), 0);
    {
        FakeBackEnd fake(kProt);
        ASSERT_EQ(fake.LoadInitOpen(32768), kProt);
        for (int i = 0; i < 3; ++i) ASSERT_GT(DTOpenConnection(kProt, nullptr, 0), 0);
        g_visits = 0;
        g_overlaps.store(0);
        constexpr int kEach = 20000;
        std::atomic<long> ran{0};
        std::atomic<long> refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
                for (int done = 0; done < kEach;) {
                    if (DTEnum(kProt, CountVisit, 0) == kRefused) {
                        refused.fetch_add(1);
                        continue;
                    }
                    ran.fetch_add(1);
                    ++done;
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(g_overlaps.load(), 0);
        EXPECT_EQ(ran.load(), 3 * kEach);
        // Each enumeration visits the three connections.
        EXPECT_EQ(g_visits, 3 * 3 * kEach);
        EXPECT_EQ(Call(1), 1) << "the pump is free again";
    }
    DTShutDown();
}

// ---- Threads that end holding the pump, or between their calls -----------------------------

enum class End { kReturns, kIsCancelled };

struct Ending {
    const char* name;
    End end;
};

class PumpTakersEnding : public ::testing::TestWithParam<Ending> {};

// A thread that ends inside its hold keeps the pump for good: every other thread's call is then
// refused, as while its call ran.
TEST_P(PumpTakersEnding, AThreadThatEndsInsideItsHoldKeepsThePump) {
    const End end = GetParam().end;
    Held(InChild([end]() -> std::string {
                  Transport t;
                  std::atomic<bool> entered{false};
                  pthread_t thread{};
                  auto body = +[](void* arg) -> void* {
                      auto* in = static_cast<std::atomic<bool>*>(arg);
                      if (DTEnterPump() != 1) return nullptr;
                      in->store(true);
                      for (;;) pause();  // a cancellation point
                  };
                  auto returns = +[](void* arg) -> void* {
                      auto* in = static_cast<std::atomic<bool>*>(arg);
                      if (DTEnterPump() == 1) in->store(true);
                      return nullptr;
                  };
                  CHECK_OR_SAY(pthread_create(&thread, nullptr, end == End::kReturns ? returns : body, &entered) == 0,
                               "no thread");
                  CHECK_OR_SAY(WaitFor([&] { return entered.load(); }), "the thread did not take the pump");
                  if (end == End::kIsCancelled) pthread_cancel(thread);
                  pthread_join(thread, nullptr);
                  for (int i = 0; i < 100; ++i)
                      CHECK_OR_SAY(Call(t.conn) == kRefused, "ran beside the ended holder");
                  return "";
              }));
}

INSTANTIATE_TEST_SUITE_P(Ends, PumpTakersEnding,
                         ::testing::Values(Ending{"Returns", End::kReturns}, Ending{"IsCancelled", End::kIsCancelled}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// Threads that take the pump and end between their calls while this thread keeps asking for it:
// each end leaves the pump free.
TEST(PumpTakers, ThreadsThatEndBetweenTheirCallsLeaveThePumpFree) {
    Held(InChild([]() -> std::string {
                  Transport t;
                  std::atomic<bool> stop{false};
                  std::atomic<int> ran{0};
                  std::thread asker([&] {
                      while (!stop.load())
                          if (Call(t.conn) == 1) ran.fetch_add(1);
                  });
                  int theirs = 0;
                  for (int i = 0; i < 200; ++i) {
                      std::thread([&] {
                          for (int k = 0; k < 5; ++k)
                              if (Call(t.conn) == 1) ++theirs;
                      }).join();
                  }
                  stop.store(true);
                  asker.join();
                  // With every other thread gone, the pump is free (or the asker's, which ended too).
                  CHECK_OR_SAY(Call(t.conn) == 1, "the pump stayed with a thread that ended");
                  CHECK_OR_SAY(theirs + ran.load() > 0, "no call ran");
                  return "";
              }));
}

#endif

}  // namespace
