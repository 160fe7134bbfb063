// A second host thread sends fast transactions back to back while the pumping thread closes the
// conversation (or shuts the library down) inside one of its callbacks, logged in to the Python
// gateway peer on loopback. Each callback runs inside the class dispatcher, which the fast sends'
// own delivery to the library goes through too: the close must return, and so must the sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "Watchdog.h"
#include "GatewayPeerProcess.h"
#include "QVApi.h"
#include "QVTransactionSupport.h"
#include "TestPeers.h"

namespace {

using namespace qvtxtest;

class Started : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(QVInitExt(nullptr, nullptr), 0);
        JoinClasses();
        ASSERT_EQ(QVStart(), 0);
    }
};
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Started);

long gOpen = 1;
void OnOpen(long, long result, QVOpenResStruct*) { gOpen = result; }

// What the callback that ends the session does, and what came of it.
std::atomic<long> gConv{0};
bool gShutdown = false;         // QVShutdown instead of QVCloseConversation
std::atomic<bool> gCloseOnFastResult{false};
std::atomic<int> gEnded{0};     // 1: the close (or shutdown) inside the callback returned
long gEndRc = 1;

void EndHere() {
    if (gEnded.load() != 0) return;
    gEnded.store(-1);  // running
    gEndRc = gShutdown ? QVShutdown() : QVCloseConversation(gConv.load());
    gEnded.store(1);
}

void OnFastResult(long, unsigned long, QVSendTransactionResStruct*) {
    if (gCloseOnFastResult.load()) EndHere();
}
void OnStatusEnd(long, unsigned long, QVTransactionID*, QVQueryTransStatusStruct*) { EndHere(); }
void OnBrokenEnd(long, QVBrokenTypeEnum) { EndHere(); }

using qvtest::Watchdog;

// How the callback that ends the session is brought about on the pump, the sender thread sending.
struct Trigger {
    const char* name;
    std::function<void(osptest::GatewayPeer&, long conv)> start;
    long endRc = 0;  // what the close inside the callback answers
};

const Trigger kTriggers[] = {
    {"a fast transaction's result",
     [](osptest::GatewayPeer& peer, long) {
         gCloseOnFastResult.store(true);
         peer.Cmd("tx result=0 reason=0");
     }},
    {"a status answer",
     [](osptest::GatewayPeer& peer, long conv) {
         QVTransactionID id{};
         ASSERT_EQ(QVMakeTransactionIDExt(conv, kOrder, &id), 0);
         ASSERT_EQ(QVQueryTransactionStatus(conv, 8, &id, OnStatusEnd, 0), 0);
         ASSERT_FALSE(peer.Recv(95).empty());
         peer.Cmd("txstatus result=0 reason=0");
     }},
    // The end of a lost conversation completes its pending transactions before its broken
    // callback, whose close is refused: the close is already running.
    {"the broken callback of a lost conversation",
     [](osptest::GatewayPeer& peer, long) { peer.Cmd("hardreset"); }, QVCloseError},
};

// Logs in, starts the sender, brings the callback about and pumps until the close inside it has
// returned; then the sender must stop too.
void RunCase(const Trigger& t, bool shutdown) {
    SCOPED_TRACE(t.name);
    gOpen = 1;
    gEnded.store(0);
    gEndRc = 1;
    gShutdown = shutdown;
    gCloseOnFastResult.store(false);
    osptest::GatewayPeer peer{{"--listen", "0"}};
    const long port = peer.Port();
    ASSERT_GT(port, 0);
    peer.pump_step = [] { QVRun(); };
    QVRevision rev{1, 2, 3};
    const long conv = QVOpenConversationExt("127.0.0.1", static_cast<unsigned short>(port), QVUserTrader, 13,
                                            "trader", "secret", &rev, 99, OnOpen, OnBrokenEnd, 1, nullptr, nullptr);
    ASSERT_GT(conv, 0);
    gConv.store(conv);
    ASSERT_FALSE(peer.Recv(100).empty());
    peer.Cmd("login ok osid=11 serviceid=12 cid=13");
    ASSERT_TRUE(peer.PumpUntil([] { return gOpen != 1; }));
    ASSERT_EQ(gOpen, 0);

    std::atomic<bool> stop{false};
    std::atomic<long> accepted{0};
    std::thread sender([&] {
        TFastOrder order{1, 1.0};
        while (!stop.load()) {
            QVTransactionID id{};
            if (QVMakeTransactionIDExt(conv, kFastOrder, &id) != 0) continue;
            if (QVSendTransactionExt(conv, &id, QVEntityADD, kFastOrder, 1, &order, OnFastResult, 0, nullptr, 1) == 0)
                accepted.fetch_add(1);
        }
    });
    {
        Watchdog dog("the close inside the callback, or the pump around it,");
        // Sends in flight before the callback comes.
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(15));
        while (accepted.load() < 20 && std::chrono::steady_clock::now() < end) QVRun();
        EXPECT_GE(accepted.load(), 20) << "the sender's transactions were not taken";
        t.start(peer, conv);
        EXPECT_TRUE(peer.PumpUntil([] { return gEnded.load() == 1; })) << "the callback never came";
    }
    {
        Watchdog dog("the sender thread");
        stop.store(true);
        sender.join();
    }
    EXPECT_EQ(gEndRc, shutdown ? 0 : t.endRc);
    if (!shutdown && t.endRc == 0) {
        EXPECT_FALSE(peer.Wait("EOF").empty());
    }
}

TEST(CloseInCallbackWhileAThreadSends, EachCallbackKindClosesAndBothThreadsGoOn) {
    for (const Trigger& t : kTriggers) RunCase(t, false);
}

// Last: the library is not started again.
TEST(CloseInCallbackWhileAThreadSends, ShutdownInsideATransactionResultReturns) { RunCase(kTriggers[0], true); }

}  // namespace
