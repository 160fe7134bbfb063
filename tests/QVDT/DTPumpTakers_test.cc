// Threads that take the pump from one another. A call refused for its thread writes its line with
// the refused hold taken off, so a debug procedure that calls the transport at that line is one
// more caller, refused while the holder's call runs. A taker that finds the holder inside a call is
// refused with no system call, and the holder never waits for a taker. The kernel's barrier
// refused (before the first take or after), a thread that ends or is cancelled holding the pump:
// never two holders. Also under ThreadSanitizer.
//
// The cases that filter system calls (a trap on membarrier that counts it, holds it or refuses it)
// run in a child process each: a filter cannot be taken off, and whether the kernel took the
// registration is asked once per process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#if defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/membarrier.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#endif

#include "DTFakeBackEnd.h"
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

// A thread that holds the pump inside a hold (a layer above's, as the client's calls take it)
// from Enter until Leave.
class Holder {
public:
    Holder()
        : thread_([this] {
              entered_.store(DTEnterPump() == 1 ? 1 : -1);
              while (!leave_.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
              if (entered_.load() == 1) DTLeavePump();
          }) {}
    ~Holder() { Leave(); }
    bool Entered() {
        WaitFor([this] { return entered_.load() != 0; });
        return entered_.load() == 1;
    }
    void Leave() {
        leave_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<int> entered_{0};
    std::atomic<bool> leave_{false};
    std::thread thread_;
};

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

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))

// ---- A trap on membarrier's barrier (or its registration) -----------------------------------

std::atomic<int> g_barriers{0};   // trapped calls
std::atomic<bool> g_holdIt{false};  // a trapped call waits while set
std::atomic<int> g_held{0};       // trapped calls waiting
std::atomic<long> g_answer{0};    // what a trapped call answers: 0 (done) or -EPERM

void OnTrapped(int, siginfo_t*, void* context) {
    g_barriers.fetch_add(1);
    if (g_holdIt.load()) {
        g_held.fetch_add(1);
        while (g_holdIt.load()) {
        }
        g_held.fetch_sub(1);
    }
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    uc->uc_mcontext.gregs[REG_RAX] = g_answer.load();
#else
    uc->uc_mcontext.regs[0] = static_cast<unsigned long long>(g_answer.load());
#endif
}

// Every membarrier call of this process with command cmd traps into OnTrapped from now on.
bool TrapMembarrier(unsigned cmd) {
    struct sigaction sa {};
    sa.sa_sigaction = OnTrapped;
    sa.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &sa, nullptr) != 0) return false;
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#else
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_membarrier, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, cmd, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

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

TEST(PumpTakers, ATakerThatFindsTheHolderInACallIsRefusedWithNoSystemCall) {
    Held(InChild([]() -> std::string {
                  CHECK_OR_SAY(TrapMembarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED), "no filter");
                  Transport t;
                  Holder holder;
                  CHECK_OR_SAY(holder.Entered(), "the holder did not take the pump");
                  const int before = g_barriers.load();
                  for (int i = 0; i < 1000; ++i) CHECK_OR_SAY(Call(t.conn) == kRefused, "ran beside the holder");
                  const int made = g_barriers.load() - before;
                  CHECK_OR_SAY(made == 0, std::to_string(made) + " barriers made by 1000 refused calls");
                  holder.Leave();
                  // The holder in no call: the pump is taken from it, through the barrier.
                  CHECK_OR_SAY(Call(t.conn) == 1, "refused once the holder left");
                  return "";
              }));
}

TEST(PumpTakers, TheHolderNeverWaitsForATaker) {
    Held(InChild([]() -> std::string {
                  CHECK_OR_SAY(TrapMembarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED), "no filter");
                  Transport t;
                  // The pumping thread: it takes the pump from this one, and from its second call on
                  // keeps it between its calls.
                  std::atomic<int> asked{0};
                  std::atomic<int> done{0};
                  std::atomic<DTDWORD> result{0};
                  std::thread pumping([&] {
                      for (int i = 1; i <= 2; ++i) {
                          while (asked.load() < i) std::this_thread::yield();
                          if (i == 1) Call(t.conn);
                          result.store(Call(t.conn));
                          done.store(i);
                      }
                  });
                  asked.store(1);
                  const bool first = WaitFor([&] { return done.load() == 1; });
                  // A taker finds the pumping thread in no call and stops inside its barrier.
                  g_holdIt.store(true);
                  std::atomic<DTDWORD> taken{0};
                  std::thread taker([&] { taken.store(Call(t.conn)); });
                  const bool stopped = WaitFor([] { return g_held.load() == 1; });
                  // The pumping thread's next call runs meanwhile.
                  asked.store(2);
                  const bool ran = WaitFor([&] { return done.load() == 2; });
                  g_holdIt.store(false);
                  pumping.join();
                  taker.join();
                  CHECK_OR_SAY(first, "the pumping thread's first call never returned");
                  CHECK_OR_SAY(stopped, "the taker made no barrier");
                  CHECK_OR_SAY(ran, "the pumping thread's call waited for the taker");
                  CHECK_OR_SAY(result.load() == 1, "the pumping thread's call was refused");
                  // The taker then found the pump free of calls and took it, or was refused.
                  CHECK_OR_SAY(taken.load() == 1 || taken.load() == kRefused, "the taker's call failed");
                  return "";
              }));
}

// A refused taker asks for the pump: the holder's next call gives it back at its end, and the
// taker's next try takes it free, with no barrier. Threads that take turns hand it over free too.
TEST(PumpTakers, ARefusedTakerGetsThePumpFreeAfterTheHoldersNextCall) {
    Held(InChild([]() -> std::string {
        CHECK_OR_SAY(TrapMembarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED), "no filter");
        Transport t;  // this thread keeps the pump between its calls
        const int before = g_barriers.load();
        {
            Holder holder;
            CHECK_OR_SAY(holder.Entered(), "the holder did not take the pump");
        }
        // The holder thread took the pump from this one through the barrier and is gone; this
        // thread's calls take it free again, and keep it.
        CHECK_OR_SAY(Call(t.conn) == 1 && Call(t.conn) == 1, "refused with the holder gone");
        CHECK_OR_SAY(g_barriers.load() == before + 1, "not one barrier to take the pump from a thread in no call");
        std::atomic<bool> inHold{false};
        std::atomic<bool> leave{false};
        std::thread taker([&] {
            while (!inHold.load()) std::this_thread::yield();
            const DTDWORD refused = Call(t.conn);
            leave.store(true);
            while (inHold.load()) std::this_thread::yield();
            // The holder has made its next call since: the pump is free.
            const DTDWORD ran = Call(t.conn);
            inHold.store(refused == kRefused && ran == 1);
        });
        CHECK_OR_SAY(DTEnterPump() == 1, "this thread's hold refused");
        inHold.store(true);
        while (!leave.load()) std::this_thread::yield();
        DTLeavePump();
        CHECK_OR_SAY(Call(t.conn) == 1, "the holder's next call refused");
        inHold.store(false);
        taker.join();
        CHECK_OR_SAY(inHold.load(), "the taker was not refused, then given the pump");
        CHECK_OR_SAY(g_barriers.load() == before + 1, "a barrier made to hand the pump over to an asking taker");
        // Turns: each thread's call finds the pump free.
        for (int i = 0; i < 20; ++i) {
            DTDWORD other = 0;
            std::thread([&] { other = Call(t.conn); }).join();
            CHECK_OR_SAY(other == 1 && Call(t.conn) == 1, "a turn refused");
        }
        CHECK_OR_SAY(g_barriers.load() == before + 1, "a barrier made between threads taking turns");
        return "";
    }));
}

// The kernel refuses the barrier after it took the registration (a filter installed later): the
// taker cannot see the holder's count, so it is refused and the pump is never taken on it; the
// holder's next call takes it back and gives it back at its end, as every holder's from then on.
TEST(PumpTakers, ABarrierRefusedAfterTheRegistrationNeverTakesThePump) {
    Held(InChild([]() -> std::string {
                  Transport t;  // registered: this thread keeps the pump between its calls
                  g_answer.store(-EPERM);
                  CHECK_OR_SAY(TrapMembarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED), "no filter");
                  DTDWORD other = 0;
                  std::thread([&] { other = Call(t.conn); }).join();
                  CHECK_OR_SAY(other == kRefused, "taken on a refused barrier");
                  CHECK_OR_SAY(Call(t.conn) == 1, "the holder's own call was refused");
                  // From now on the pump goes back after each call: taken from free, no barrier.
                  const int before = g_barriers.load();
                  for (int i = 0; i < 20; ++i) {
                      std::thread([&] { other = Call(t.conn); }).join();
                      CHECK_OR_SAY(other == 1, "a call of another thread refused with the pump free");
                      CHECK_OR_SAY(Call(t.conn) == 1, "this thread's call refused with the pump free");
                  }
                  CHECK_OR_SAY(g_barriers.load() == before, "a barrier asked for with the pump free");
                  return "";
              }));
}

// The kernel refuses the registration: no thread keeps the pump between its calls, and a taker
// that finds a holder is refused at once, with no barrier.
TEST(PumpTakers, ARegistrationRefusedLeavesThePumpFreeBetweenCalls) {
    Held(InChild([]() -> std::string {
                  g_answer.store(-EPERM);
                  CHECK_OR_SAY(TrapMembarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED), "no filter");
                  Transport t;
                  DTDWORD other = 0;
                  for (int i = 0; i < 20; ++i) {
                      std::thread([&] { other = Call(t.conn); }).join();
                      CHECK_OR_SAY(other == 1, "a call of another thread refused with the pump free");
                      CHECK_OR_SAY(Call(t.conn) == 1, "this thread's call refused with the pump free");
                  }
                  Holder holder;
                  CHECK_OR_SAY(holder.Entered(), "the holder did not take the pump");
                  for (int i = 0; i < 100; ++i) CHECK_OR_SAY(Call(t.conn) == kRefused, "ran beside the holder");
                  holder.Leave();
                  CHECK_OR_SAY(Call(t.conn) == 1, "refused once the holder left");
                  return "";
              }));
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

// Threads that take the pump, keep it and end while this thread keeps asking for it: each end
// leaves the pump free, and a taker reading an ending thread's word reads live memory (the address
// sanitizer watches).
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
