// Callbacks of QVRun that never return normally, against the gateway peer: one left by longjmp
// (how a C host or an embedded interpreter escapes an error), taken as ended when the loop that
// made the left pass makes it again (calls from anywhere else nest in it meanwhile), after which
// the thread's later calls run and its sockets close; one parked in a coroutine that another
// thread resumes, after which the pump is free for every thread again; and a callback that runs a
// coroutine whose stack is an array in a frame above the pass (as in makecontext(3)'s example),
// whose sends and closes nest in the running pass.
#include <gtest/gtest.h>

#include <atomic>
#include <csetjmp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "GatewayPeerProcess.h"
#include "HostCoroutine.h"
#include "LibraryStart.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVDT.h"
#include "TestPeers.h"

namespace {

const char kClasses[] = R"(
STRUCT COrder 9601
  LONG Qty
  DOUBLE Price
ENDSTRUCT
)";

std::vector<std::string> gLines;
void OnTrace(long, char* text) { gLines.emplace_back(text); }

std::jmp_buf gJump;
std::atomic<bool> gOpened{false};
std::atomic<int> gBroken{0};
bool gLeave = false;  // the open callback leaves by longjmp
void OnOpen(long, long result, QVOpenResStruct*) {
    gOpened = result == 0;
    if (gLeave) std::longjmp(gJump, 1);
}
void OnBroken(long, QVBrokenTypeEnum) { ++gBroken; }

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new qvapitest::PeerLibrary(kClasses, OnTrace));

long Open(osptest::GatewayPeer& peer, long port, QVOpenConversResProc onOpen = OnOpen) {
    QVRevision rev{1, 2, 3};
    gOpened = false;
    const long conv = QVOpenConversationExt("127.0.0.1", static_cast<unsigned short>(port), QVUserTrader, 7, "alice",
                                            "pw", &rev, 0, onOpen, OnBroken, 1, nullptr, nullptr);
    if (conv > 0 && !peer.Recv(100).empty()) peer.Cmd("login ok");
    return conv;
}

// Pumps until the open callback ran, at least one pass (the last one's result kept); the callback
// leaves by longjmp when asked to. Plain frames only between here and the jump: nothing with a
// destructor is skipped. Called from one place of the test, its QVRun is made from one place too:
// the pass that finds a left one there takes it as ended.
long gLastRun = 0;
bool PumpToOpenCallback(osptest::GatewayPeer& peer) {
    if (setjmp(gJump) != 0) return true;
    const auto end = qvtest::DeadlineIn(std::chrono::seconds(15));
    do {
        gLastRun = QVRun();
        peer.Pump(std::chrono::milliseconds(1), false);
    } while (!gOpened && std::chrono::steady_clock::now() < end);
    return gOpened;
}

TEST(LeftCallbacks, AfterALongjmpOutOfACallbackTheThreadPumpsAndItsSocketsClose) {
    if (!IsLibraryStarted()) {
        ASSERT_EQ(QVStart(), 0);
    }
    osptest::GatewayPeer peer{{"--listen", "0"}};
    peer.pump_step = [] { QVRun(); };
    const long port = peer.Port();
    ASSERT_GT(port, 0);
    const long first = Open(peer, port);
    ASSERT_GT(first, 0);
    gLeave = true;
    ASSERT_TRUE(PumpToOpenCallback(peer));
    gLeave = false;
    // From another place the left pass cannot be told from a running one: QVRun nests in it.
    EXPECT_EQ(QVRun(), QVInternalError);
    // The loop that made it makes it again: taken as ended, the thread pumps again.
    EXPECT_TRUE(PumpToOpenCallback(peer));
    EXPECT_EQ(gLastRun, 0);
    EXPECT_EQ(QVRun(), 0);
    EXPECT_GE(QVGetQueueSize(first, nullptr, nullptr), 0);
    // Its socket closes at the close, not at some call's end that never comes.
    EXPECT_EQ(QVCloseConversation(first), 0);
    EXPECT_FALSE(peer.Wait("EOF", std::chrono::seconds(5)).empty());
    // A new conversation logs in.
    const long second = Open(peer, port);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(peer.PumpUntil([] { return gOpened.load(); }));
    // A longjmp out of a callback again, then a shutdown: every socket closes.
    const long third = Open(peer, port);
    ASSERT_GT(third, 0);
    gLeave = true;
    ASSERT_TRUE(PumpToOpenCallback(peer));
    gLeave = false;
    // The shutdown nests in the left pass: its sockets close once the loop takes that as ended.
    EXPECT_EQ(QVShutdown(), 0);
    EXPECT_TRUE(PumpToOpenCallback(peer));
    EXPECT_EQ(gLastRun, QVInitError);
    EXPECT_FALSE(peer.Wait("EOF", std::chrono::seconds(5)).empty());
    EXPECT_FALSE(peer.Wait("EOF", std::chrono::seconds(5)).empty());
    EXPECT_EQ(QVStart(), 0);
    EXPECT_EQ(QVRun(), 0);
}

using Coroutine = qvtest::HostCoroutine;

Coroutine* gParking = nullptr;
void OnOpenParks(long, long result, QVOpenResStruct*) {
    gOpened = result == 0;
    if (gParking != nullptr) std::exchange(gParking, nullptr)->Stop();
}

// What another thread's calls answer.
long OnAnotherThread(const std::function<long()>& call) {
    long rc = 0;
    std::thread([&] { rc = call(); }).join();
    return rc;
}

TEST(LeftCallbacks, ACoroutineParkedInACallbackAndResumedOnAnotherThreadGivesThePumpBack) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow a coroutine moved between threads";
#endif
    if (!IsLibraryStarted()) {
        ASSERT_EQ(QVStart(), 0);
    }
    osptest::GatewayPeer peer{{"--listen", "0"}};
    const long port = peer.Port();
    ASSERT_GT(port, 0);
    QVRevision rev{1, 2, 3};
    gOpened = false;
    const long conv = QVOpenConversationExt("127.0.0.1", static_cast<unsigned short>(port), QVUserTrader, 7, "alice",
                                            "pw", &rev, 0, OnOpenParks, OnBroken, 1, nullptr, nullptr);
    ASSERT_GT(conv, 0);
    ASSERT_FALSE(peer.Recv(100).empty());
    peer.Cmd("login ok");
    Coroutine co;
    gParking = &co;
    co.Enter([&peer] {
        for (const auto end = qvtest::DeadlineIn(std::chrono::seconds(15));
             !gOpened && std::chrono::steady_clock::now() < end;) {
            QVRun();
            peer.Pump(std::chrono::milliseconds(1), false);
        }
    });
    ASSERT_TRUE(gOpened.load());
    ASSERT_TRUE(co.Stopped());
    // Parked inside the pass: the pump stays with this thread meanwhile.
    EXPECT_EQ(OnAnotherThread([conv] { return QVGetQueueSize(conv, nullptr, nullptr); }), QVPumpHeldError);
    // Another thread resumes it: the callback, the pass and the coroutine end there.
    std::thread([&co] { co.Resume(); }).join();
    ASSERT_FALSE(co.Stopped());
    // The pump is given back through the state that took it: any thread's calls run.
    EXPECT_GE(OnAnotherThread([conv] { return QVGetQueueSize(conv, nullptr, nullptr); }), 0);
    EXPECT_EQ(OnAnotherThread([] { return QVRun(); }), 0);
    EXPECT_EQ(QVRun(), 0);
    EXPECT_EQ(QVCloseConversation(conv), 0);
    EXPECT_FALSE(peer.Wait("EOF", std::chrono::seconds(5)).empty());
    EXPECT_EQ(QVShutdown(), 0);
}

// What a coroutine calls from inside the open callback, and what the peer sees of it.
struct FromACoroutine {
    const char* name;
    long (*call)(long conv);
    const char* peerSees;
};

struct COrder {
    long Qty;
    double Price;
};
constexpr unsigned long kOrder = 9601;
void OnOrderResult(long, unsigned long, QVSendTransactionResStruct*) {}

Coroutine* gInCallback = nullptr;
const FromACoroutine* gCase = nullptr;
long gCalled = 1;
void OnOpenRunsCoroutine(long conv, long result, QVOpenResStruct*) {
    gOpened = result == 0;
    if (gInCallback != nullptr) std::exchange(gInCallback, nullptr)->Enter([conv] { gCalled = gCase->call(conv); });
}

class CoroutineInCallback : public ::testing::TestWithParam<FromACoroutine> {};

// Whether the peer said a line that starts so, already or within a few seconds.
bool PeerSaid(osptest::GatewayPeer& peer, const std::string& prefix) {
    for (const std::string& line : peer.seen)
        if (line.rfind(prefix, 0) == 0) return true;
    return !peer.Wait(prefix, std::chrono::seconds(5)).empty();
}

TEST_P(CoroutineInCallback, ACoroutineOnAStackInAnOuterFrameNestsInTheRunningPass) {
    if (!IsLibraryStarted()) {
        ASSERT_EQ(QVStart(), 0);
    }
    osptest::GatewayPeer peer{{"--listen", "0"}};
    peer.pump_step = [] { QVRun(); };
    // The coroutine's stack lies in this frame, above the pass whose callback enters it.
    alignas(16) char stack[256 * 1024];
    Coroutine co(stack, sizeof stack);
    gInCallback = &co;
    gCase = &GetParam();
    gCalled = 1;
    ASSERT_GT(Open(peer, peer.Port(), OnOpenRunsCoroutine), 0);
    EXPECT_TRUE(peer.PumpUntil([] { return gOpened.load(); }));
    EXPECT_FALSE(co.Stopped());
    EXPECT_EQ(gCalled, 0);
    EXPECT_TRUE(PeerSaid(peer, GetParam().peerSees));
    // Nothing of the pass was taken as ended: later passes run, another thread's call takes the pump.
    EXPECT_EQ(QVRun(), 0);
    EXPECT_EQ(OnAnotherThread([] { return QVRun(); }), 0);
    EXPECT_EQ(QVShutdown(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SendAndClose, CoroutineInCallback,
    ::testing::Values(FromACoroutine{"Send",
                                     [](long conv) -> long {
                                         COrder o{3, 4.5};
                                         QVTransactionID id{};
                                         if (QVMakeTransactionIDExt(conv, kOrder, &id) != 0) return -100;
                                         return QVSendTransactionExt(conv, &id, QVEntityADD, kOrder, 1, &o,
                                                                     OnOrderResult, 0, nullptr, 1);
                                     },
                                     "RECV 98 "},
                      FromACoroutine{"Close", [](long conv) -> long { return QVCloseConversation(conv); }, "EOF"}),
    [](const ::testing::TestParamInfo<FromACoroutine>& info) { return std::string(info.param.name); });

}  // namespace
