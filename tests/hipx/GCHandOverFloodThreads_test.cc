// Modules' threads that give the engine calls without pause while clients come and go. What they
// hand over waits for the pump within a bound, which is thus all one pass runs for them, in the
// order given, so that the pump still reads and serves its clients between passes: each client
// logs in, receives the replies the threads address to its number, and hangs up, however fast the
// threads give. Nobody waits on the hand-over: past the bound a call is refused at once with its
// line, the pumping thread's own too. Also under AddressSanitizer and ThreadSanitizer. The tests
// run in their order: the engine is made once; each resets the counters it reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GCEngineFixture.h"
#include "GCInternal.h"
#include "GCServeFixture.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "QVDT.h"
#include "TestPeers.h"

namespace {

using namespace gctest;
using namespace gcserve;
using namespace std::chrono_literals;

// The engine's refusals, which it traces on the thread that was refused: those on the pumping
// thread apart.
std::atomic<int> gRefusedLines{0}, gRefusedOnThePump{0};
std::thread::id gPump;
void CountRefusals(char*, TFErrorType, unsigned int, char* text, int, unsigned long, char*) {
    if (text == nullptr || std::strstr(text, "CALL REFUSED") == nullptr) return;
    gRefusedLines++;
    if (std::this_thread::get_id() == gPump) gRefusedOnThePump++;
}

ProchipxaccRec gAccessTable{CheckWrite, AcceptLogin};

// The handler of the class the threads flood with, run on the pump with each call: work of a
// fixed amount, counted in steps rather than time (about 150 us here), as a module's handler may
// cost, so that a pass running tens of thousands of such calls would keep the pump from its
// clients for seconds, where one running the hand-over's bound keeps it for a fraction of one.
constexpr long kHandlerSteps = 500000;
std::atomic<long> gHandled{0};
std::atomic<long> gSlowSteps{0};  // set: the steps instead
// A lock of the module's own that the handler takes while gTakeModuleLock is set, as a module's
// GC_REPLY handler or the statistics' may.
std::mutex gModuleLock;
std::atomic<bool> gTakeModuleLock{false};
long HandleLock(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    std::unique_lock<std::mutex> own(gModuleLock, std::defer_lock);
    if (gTakeModuleLock) own.lock();
    volatile long sink = 0;
    const long steps = gSlowSteps.load() != 0 ? gSlowSteps.load() : kHandlerSteps;
    for (long i = 0; i < steps; i++) sink = sink + i;
    gHandled.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// A reply to that client number, its text the one given.
long GiveReply(unsigned long cid, const char* text) {
    GC_REPLYRec r{};
    r.SIB.CID = cid;
    std::snprintf(r.SIB.EString, sizeof r.SIB.EString, "%s", text);
    return MLExtCallModule(kOwner, kEngine, EntityADD, GC_REPLY_ID, &r, 0, nullptr, nullptr);
}

// The engine's number of a user logged in under that name (0: none).
unsigned long CidOf(const std::string& name) {
    GCUSERDESCPtr u = GCFindUserByName(const_cast<char*>(name.c_str()));
    return u != nullptr ? u->U.CID : 0;
}

// The replies the engine took and sent, counted by their class's handler on the pump.
std::atomic<long> gReplies{0};

// Each test counts from zero.
void ResetCounters() {
    gRefusedLines = 0;
    gRefusedOnThePump = 0;
    gHandled = 0;
    gReplies = 0;
}
long CountReply(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gReplies.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Pumps while busy holds, for at most a minute (scaled).
void PumpWhile(const std::function<bool()>& busy) {
    const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(60s);
    while (busy() && std::chrono::steady_clock::now() < end) DTRun();
}

// A lock of a class no module has (again): done (0), so the handlers of its class run.
long GiveLock() {
    GC_CLASS_LOCKRec lock{4242, 1};
    return MLExtCallModule(kOwner, kEngine, EntityADD, GC_CLASS_LOCK_ID, &lock, 0, nullptr, nullptr);
}

// ---- The modules' threads: calls back to back, without pause -----------------------------------
// Each thread gives, in turns of kTurn calls, a reply to the client logged in now (when there is
// one) and class locks, counting those taken and those refused (past the hand-over's bound), and
// pauses a moment after a refusal.
class Flood {
public:
    static constexpr int kTurn = 64;

    explicit Flood(int threads) {
        for (int i = 0; i < threads; i++) threads_.emplace_back([this] { Run(); });
    }
    ~Flood() { Stop(); }
    void Aim(unsigned long cid, const std::string& text) {
        const std::lock_guard<std::mutex> hold(m_);
        cid_ = cid;
        text_ = text;
    }
    // Stops the threads: none waits on the pump, so none needs a pass to end.
    void Stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    long Given() const { return given_.load(); }
    long Taken() const { return taken_.load(); }
    long Refused() const { return refused_.load(); }

private:
    void Run() {
        char text[32] = "";
        while (!stop_) {
            unsigned long live = 0;
            {
                const std::lock_guard<std::mutex> hold(m_);
                live = cid_;
                std::snprintf(text, sizeof text, "%s", text_.c_str());
            }
            for (int n = 0; n < kTurn && !stop_; n++) {
                // Handed over, or refused at once with a line past the bound: then, as a module
                // should, it lets the pump's next pass make room before it gives again.
                const long rc = n == 0 && live != 0 ? GiveReply(live, text) : GiveLock();
                given_.fetch_add(1, std::memory_order_relaxed);
                (rc == -1 ? refused_ : taken_).fetch_add(1, std::memory_order_relaxed);
                if (rc == -1) std::this_thread::sleep_for(1ms);
            }
        }
    }

    std::mutex m_;
    unsigned long cid_ = 0;
    std::string text_;
    std::atomic<bool> stop_{false};
    std::atomic<long> given_{0}, taken_{0}, refused_{0};
    std::vector<std::thread> threads_;
};

// The last lines a peer said, cut short, for a failure's message.
std::string LastLines(const std::vector<std::string>& seen) {
    std::string out;
    for (size_t i = seen.size() > 8 ? seen.size() - 8 : 0; i < seen.size(); i++) out += seen[i].substr(0, 160) + "\n";
    return out;
}

TEST(HandOverFloodThreads, TheModuleListens) {
    gPump = std::this_thread::get_id();
    ASSERT_NO_FATAL_FAILURE(StartEngine(CountRefusals, true));
    ASSERT_NO_FATAL_FAILURE(RegisterOwnerAndAccess(&gAccessTable));
    MLSetModuleHandler(kOwner, kEngine, GC_CLASS_LOCK_ID, HandleLock);
    MLSetModuleHandler(kOwner, kEngine, GC_REPLY_ID, CountReply);
    Listen();
}

// What one pass runs for other threads is what waits, at most the hand-over's bound: a thread
// that gives more is refused at once, each with its line. One pass runs what waits, in the order
// given; the pumping thread's own call between passes comes after what was handed over before it.
TEST(HandOverFloodThreads, APassRunsAtMostTheBoundInTheOrderGiven) {
    ResetCounters();
    constexpr size_t kMore = 5, kAll = hipx::kHandOverBound + kMore;
    Client c;
    ASSERT_TRUE(c.Login("sharer", 501));
    const unsigned long cid = CidOf("sharer");
    ASSERT_NE(cid, 0u);
    gReplies = 0;
    // Nothing pumps meanwhile: the thread is never made to wait, so it is joined without a pass.
    std::vector<long> rcs;
    std::thread([&] {
        for (size_t i = 1; i <= kAll; i++) rcs.push_back(GiveReply(cid, ("n" + std::to_string(i)).c_str()));
    }).join();
    std::vector<long> expected(hipx::kHandOverBound, ML_NO_DIRECT_RESULT);
    expected.resize(kAll, -1);
    EXPECT_EQ(rcs, expected);
    EXPECT_EQ(gRefusedLines.load(), static_cast<int>(kMore));
    ASSERT_EQ(hipx::AnswersAwaitingThePump(), hipx::kHandOverBound);
    EXPECT_EQ(gReplies.load(), 0);
    DTRun();
    EXPECT_EQ(gReplies.load(), static_cast<long>(hipx::kHandOverBound)) << "one pass ran other than what waited";
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), 0u);
    for (size_t i = 1; i <= hipx::kHandOverBound; i++) {
        const auto got = c.peer.Recv(SIB_REPLY_ID);
        ASSERT_FALSE(got.empty()) << "reply " << i;
        ASSERT_EQ(got.at("EString"), "n" + std::to_string(i));
    }
    // The pumping thread's own call between passes still comes after what was handed over before it.
    std::thread([&] {
        for (size_t i = 1; i <= kMore; i++) GiveReply(cid, ("m" + std::to_string(i)).c_str());
    }).join();
    ASSERT_EQ(hipx::AnswersAwaitingThePump(), kMore);
    EXPECT_EQ(GiveReply(cid, "own"), 0);
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), 0u);
    for (size_t i = 1; i <= kMore; i++) ASSERT_EQ(c.peer.Recv(SIB_REPLY_ID).at("EString"), "m" + std::to_string(i));
    EXPECT_EQ(c.peer.Recv(SIB_REPLY_ID).at("EString"), "own");
    c.peer.Cmd("disconnect");
    ASSERT_TRUE(c.peer.PumpUntil([] { return CidOf("sharer") == 0; }, 30s));
}

// Module threads fill the hand-over while another thread's call (a monitor's enumeration) holds
// the pump. The pumping thread's own call between passes, which cannot take the pump, is handed
// over like theirs: past the bound it is refused at once with its line, while the pump is still
// held, never left waiting for room only its own next pass would make. Once the monitor lets go,
// one pass runs what waits: every call given was run or refused with a line.
TEST(HandOverFloodThreads, ThePumpingThreadIsNeverMadeToWaitOnTheHandOver) {
    ResetCounters();
    constexpr size_t kBound = 16;
    constexpr int kThreads = 4;
    DTRun();  // this thread pumps
    hipx::SetHandOverBoundForTest(kBound, size_t{1} << 30);  // the count is the bound that binds here
    long own = 0;
    bool timedOut = false;
    {
        PumpHeldElsewhere monitor;
        ASSERT_TRUE(monitor.Taken());
        Flood flood(kThreads);
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(60s);
        while (hipx::AnswersAwaitingThePump() < kBound && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(hipx::AnswersAwaitingThePump(), kBound);
        own = GiveLock();
        EXPECT_EQ(own, -1);
        flood.Stop();
        timedOut = monitor.TimedOut();
        EXPECT_EQ(flood.Taken(), static_cast<long>(kBound)) << "calls taken while the pump was held";
        EXPECT_EQ(gRefusedLines.load(), flood.Refused() + 1);
    }
    EXPECT_FALSE(timedOut) << "the pumping thread's call returned only once the pump had run";
    EXPECT_EQ(gRefusedOnThePump.load(), 1);
    DTRun();
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), 0u);
    EXPECT_EQ(gHandled.load(), static_cast<long>(kBound));
    hipx::SetHandOverBoundForTest(0, 0);
}

// A module thread gives calls while it holds a lock of its own that the pump's run of a handed
// call needs (its handler takes it). It is refused at once past the bound, never made to wait for
// room while holding the lock, so it finishes and lets go, and the pump goes on.
TEST(HandOverFloodThreads, AGiverHoldingALockTheHandedCallNeedsNeverFreezesThePump) {
    ResetCounters();
    constexpr size_t kBound = 16, kCalls = 3 * kBound;
    DTRun();  // this thread pumps
    hipx::SetHandOverBoundForTest(kBound, size_t{1} << 30);
    gTakeModuleLock = true;
    std::atomic<bool> done{false};
    long taken = 0, refused = 0;
    std::thread module([&] {
        const std::lock_guard<std::mutex> own(gModuleLock);
        for (size_t i = 0; i < kCalls; i++) (GiveLock() == -1 ? refused : taken)++;
        done = true;
    });
    PumpWhile([&] { return !done.load(); });
    EXPECT_TRUE(done.load()) << "the module's thread did not finish while the pump ran";
    module.join();
    PumpWhile([] { return hipx::AnswersAwaitingThePump() != 0; });
    gTakeModuleLock = false;
    EXPECT_EQ(taken + refused, static_cast<long>(kCalls));
    EXPECT_GE(taken, static_cast<long>(kBound));
    EXPECT_EQ(gHandled.load(), taken);
    EXPECT_EQ(gRefusedLines.load(), refused);
    hipx::SetHandOverBoundForTest(0, 0);
}

// Four module threads give calls back to back, a reply to the client's number among them, while
// clients in turn log in, stay until the replies the threads address to their number reach them,
// and hang up. Every round completes, each step within a bounded wait (where a pass running tens
// of thousands of the threads' calls would leave the client's channel unopened at its deadline);
// a call of the threads past the bound is refused at once with its line, the pumping thread's
// calls never.
TEST(HandOverFloodThreads, ClientsAreServedWhileModuleThreadsFlood) {
    ResetCounters();
    constexpr int kThreads = 4, kRounds = 6, kRepliesEach = 3;
    Flood flood(kThreads);
    // The threads fill the hand-over before the first client comes.
    const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(30s);
    while (flood.Given() < static_cast<long>(4 * hipx::kHandOverBound) && std::chrono::steady_clock::now() < end)
        DTRun();
    ASSERT_GE(flood.Given(), static_cast<long>(4 * hipx::kHandOverBound));
    int done = 0;
    for (int round = 1; round <= kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "flooded" + std::to_string(round);
        // The peer's own waits (its negotiation, its requests' answers) scale with the test's:
        // the pump's passes are what this test loads, and a loaded machine lengthens them.
        Client me(ListenPort(), {"--wait", std::to_string(qvtest::Scaled(60s).count() / 1000)});
        ASSERT_GE(me.channel, 0) << "the client's channel did not open; the peer said last:\n" << LastLines(me.peer.seen);
        me.peer.Cmd("login100 user=" + name + " cid=" + std::to_string(600 + round) + " usertype=1");
        const auto login = me.peer.Recv(SIB_LOGIN_RES_ID, 30s);
        ASSERT_FALSE(login.empty()) << "no login answer; calls waiting " << hipx::AnswersAwaitingThePump()
                                    << "; the peer said last:\n"
                                    << LastLines(me.peer.seen);
        ASSERT_EQ(login.at("Result"), "0");
        const unsigned long cid = CidOf(name);
        ASSERT_NE(cid, 0u);
        flood.Aim(cid, name);
        for (int i = 0; i < kRepliesEach; i++) {
            const auto got = me.peer.Recv(SIB_REPLY_ID, 30s);
            ASSERT_FALSE(got.empty()) << "reply " << i << " did not come; the peer said last:\n" << LastLines(me.peer.seen);
            EXPECT_EQ(got.at("EString"), name);
        }
        flood.Aim(0, "");
        me.peer.Cmd("disconnect");
        ASSERT_TRUE(me.peer.PumpUntil([&] { return CidOf(name) == 0; }, 30s)) << "the hang-up was not seen";
        done++;
    }
    const long given = flood.Given();
    flood.Stop();
    RecordProperty("calls_given_by_the_threads", std::to_string(given));
    EXPECT_EQ(done, kRounds);
    EXPECT_EQ(gRefusedLines.load(), flood.Refused()) << "a refusal without its line, or a line without a refusal";
    EXPECT_EQ(gRefusedOnThePump.load(), 0);
    Client last;
    EXPECT_TRUE(last.peer.PumpUntil([] { return hipx::AnswersAwaitingThePump() == 0; }, 60s));
}

}  // namespace
