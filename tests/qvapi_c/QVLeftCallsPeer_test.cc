// Callbacks of QVRun that never return normally, against the gateway peer: one left by longjmp
// (how a C host or an embedded interpreter escapes an error), after which the thread's later
// calls run and its sockets close; and one parked in a coroutine that another thread resumes,
// after which the pump is free for every thread again.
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

long Open(osptest::GatewayPeer& peer, long port) {
    QVRevision rev{1, 2, 3};
    gOpened = false;
    const long conv = QVOpenConversationExt("127.0.0.1", static_cast<unsigned short>(port), QVUserTrader, 7, "alice",
                                            "pw", &rev, 0, OnOpen, OnBroken, 1, nullptr, nullptr);
    if (conv > 0 && !peer.Recv(100).empty()) peer.Cmd("login ok");
    return conv;
}

// Pumps until the open callback ran; it leaves by longjmp when asked to. Plain frames only
// between here and the jump: nothing with a destructor is skipped.
bool PumpToOpenCallback(osptest::GatewayPeer& peer) {
    if (setjmp(gJump) != 0) return true;
    for (int i = 0; i < 15000 && !gOpened; ++i) {
        QVRun();
        peer.Pump(std::chrono::milliseconds(1), false);
    }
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
    // The pass left by the jump is taken as ended: the thread pumps again.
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
    EXPECT_EQ(QVShutdown(), 0);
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
        for (int i = 0; i < 15000 && !gOpened; ++i) {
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

}  // namespace
