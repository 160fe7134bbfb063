// Callbacks of QVRun that never return normally, against the gateway peer: one left by longjmp
// (how a C host or an embedded interpreter escapes an error) is never taken as ended: the thread's
// later calls nest in it (QVRun answers as inside a pass, another thread is refused), and a
// QVShutdown made there closes its sockets at once; one parked in a coroutine that another thread
// resumes, after which the pump is free for every thread again; and a callback that runs a
// coroutine whose stack is an array in a frame above the pass (as in makecontext(3)'s example),
// whose sends and closes nest in the running pass.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "GatewayPeerProcess.h"
#include "HostCoroutine.h"
#include "LibraryStart.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "OpenDescriptors.h"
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
// destructor is skipped.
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

// The case runs in a child process: its thread stays inside the left pass for good. 0 when every
// check held, else the number of the first that failed.
int LeftPassNestsForGood() {
    if (!IsLibraryStarted() && QVStart() != 0) return 1;
    osptest::GatewayPeer peer{{"--listen", "0"}};
    peer.pump_step = [] { QVRun(); };
    const long port = peer.Port();
    if (port <= 0) return 2;
    const int before = OpenDescriptors();
    const long first = Open(peer, port);
    if (first <= 0) return 3;
    gLeave = true;
    if (!PumpToOpenCallback(peer)) return 4;
    gLeave = false;
    // The thread's later calls nest in the left pass, from wherever they are made: QVRun answers
    // as from a callback of QVRun, the pass made again from its very place too.
    if (QVRun() != QVInternalError) return 5;
    if (!PumpToOpenCallback(peer) || gLastRun != QVInternalError) return 6;
    long other = 0;
    std::thread([&] { other = QVGetQueueSize(first, nullptr, nullptr); }).join();
    if (other != QVPumpHeldError) return 7;
    if (QVGetQueueSize(first, nullptr, nullptr) < 0) return 8;
    // A shutdown made there closes the conversation's socket at once.
    if (QVShutdown() != 0) return 9;
    if (peer.Wait("EOF", std::chrono::seconds(5)).empty()) return 10;
    if (OpenDescriptors() != before) return 11;
    return 0;
}

TEST(LeftCallbacks, AfterALongjmpOutOfACallbackTheThreadsCallsNestAndAShutdownClosesItsSockets) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(LeftPassNestsForGood()), ::testing::ExitedWithCode(0), "");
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
    // Nothing of the pass is left: later passes run, another thread's call takes the pump.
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
