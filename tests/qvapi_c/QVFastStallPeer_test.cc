// Fast transactions from a second host thread to a gateway peer that has stopped reading, with a
// small receive buffer: the pump thread's passes stay short while the socket is full (the sender
// waits for the socket without the lock the pump takes), a send the socket never takes fails in
// bounded time with nothing written, and once the peer reads again every send that answered 0
// arrives whole, once and in order, on a connection that still works; a close while a send waits
// for the full socket ends that send at once rather than at its time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "GatewayPeerProcess.h"
#include "QVApi.h"
#include "QVTransactionSupport.h"
#include "TestPeers.h"

namespace {

using namespace qvtxtest;
using Clock = std::chrono::steady_clock;

class Started : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(QVInitExt(nullptr, nullptr), 0);
        JoinClasses();
        ASSERT_EQ(QVStart(), 0);
    }
};
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Started);

std::atomic<long> gOpen{1};
void OnOpen(long, long result, QVOpenResStruct*) { gOpen = result; }
std::atomic<int> gBroken{0};
void OnBroken(long, QVBrokenTypeEnum) { gBroken++; }
std::atomic<int> gResults{0};
void OnResult(long, unsigned long, QVSendTransactionResStruct*) { gResults++; }

// Logs in on the peer, which then stops reading.
void LogInAndPause(osptest::GatewayPeer& peer, long* conv) {
    const long port = peer.Port();
    ASSERT_GT(port, 0);
    peer.pump_step = [] { QVRun(); };
    gOpen = 1;
    QVRevision rev{1, 2, 3};
    *conv = QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port), QVUserTrader, 13,
                                  const_cast<char*>("trader"), const_cast<char*>("secret"), &rev, 99, OnOpen, OnBroken,
                                  1, nullptr, nullptr);
    ASSERT_GT(*conv, 0);
    ASSERT_FALSE(peer.Recv(100).empty());
    peer.Cmd("login ok osid=11 serviceid=12 cid=13");
    ASSERT_TRUE(peer.PumpUntil([] { return gOpen != 1; }));
    ASSERT_EQ(gOpen, 0);
    peer.Cmd("pauseread");
    ASSERT_FALSE(peer.Wait("PAUSED").empty());
}

TEST(FastStallPeer, PassesStayShortWhileASecondThreadSendsToAServerThatStoppedReading) {
    osptest::GatewayPeer peer{{"--listen", "0", "--rcvbuf", "4096"}};
    long conv = 0;
    ASSERT_NO_FATAL_FAILURE(LogInAndPause(peer, &conv));

    // The second thread sends until a send fails: the socket has stayed full for the time a peer
    // is given to take a block.
    std::atomic<bool> done{false};
    std::vector<unsigned long> accepted;  // UPD1 of each send that answered 0, in order
    int refused = 0;
    std::chrono::nanoseconds refusalTook{0};
    std::thread sender([&] {
        TFastOrder order{1, 1.0};
        const auto end = Clock::now() + qvtest::Scaled(std::chrono::seconds(30));
        while (refused == 0 && Clock::now() < end) {
            QVTransactionID id{};
            if (QVMakeTransactionIDExt(conv, kFastOrder, &id) != 0) continue;
            order.Qty++;
            const auto t0 = Clock::now();
            const long rc = QVSendTransactionExt(conv, &id, QVEntityADD, kFastOrder, 1, &order, OnResult, 0, nullptr, 5);
            if (rc == 0) {
                accepted.push_back(id.TimeStamp[1]);
            } else {
                EXPECT_EQ(rc, QVInternalError);
                refused++;
                refusalTook = Clock::now() - t0;
            }
        }
        done.store(true);
    });

    // The pump thread meanwhile: no pass may wait for the peer.
    std::chrono::nanoseconds longestPass{0};
    int passes = 0;
    while (!done.load()) {
        const auto t0 = Clock::now();
        QVRun();
        const auto took = Clock::now() - t0;
        if (took > longestPass) longestPass = took;
        passes++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sender.join();

    std::printf("accepted %zu, refusal after %lld ms, %d passes, longest %lld us\n", accepted.size(),
                static_cast<long long>(refusalTook.count() / 1000000), passes,
                static_cast<long long>(longestPass.count() / 1000));
    ASSERT_EQ(refused, 1) << "the socket never filled";
    EXPECT_GT(accepted.size(), 0u);
    // Far under the seconds a send may wait for the socket.
    EXPECT_LT(longestPass, std::chrono::milliseconds(500)) << passes << " passes";
    EXPECT_LT(refusalTook, std::chrono::seconds(10));

    // Reading again, the peer finds whole blocks only: every accepted send, once, in order.
    peer.Cmd("resumeread");
    for (size_t i = 0; i < accepted.size(); i++) {
        auto f = peer.Recv(98);
        ASSERT_FALSE(f.empty()) << "transaction " << i << " of " << accepted.size() << " missing";
        EXPECT_EQ(f["TID.UPD1"], std::to_string(accepted[i])) << i;
        EXPECT_EQ(f["ClassID"], "30014");
    }
    peer.Cmd("stats");
    const std::string stats = peer.Wait("STATS");
    EXPECT_NE(stats.find(" bad=0"), std::string::npos) << stats;
    for (const std::string& line : peer.seen) {
        EXPECT_EQ(line.rfind("BADMSG", 0), std::string::npos) << line;
        EXPECT_EQ(line.rfind("BADBLOCK", 0), std::string::npos) << line;
        EXPECT_EQ(line.rfind("BROKEN", 0), std::string::npos) << line;
    }

    // The conversation still works: a fast transaction now goes out and is answered.
    EXPECT_EQ(gBroken, 0);
    QVTransactionID id{};
    ASSERT_EQ(QVMakeTransactionIDExt(conv, kFastOrder, &id), 0);
    TFastOrder last{99, 2.0};
    const int before = gResults;
    ASSERT_EQ(QVSendTransactionExt(conv, &id, QVEntityADD, kFastOrder, 1, &last, OnResult, 0, nullptr, 6), 0);
    auto f = peer.Recv(98);
    EXPECT_EQ(f["TID.UPD1"], std::to_string(id.TimeStamp[1]));
    peer.Cmd("tx result=0 reason=0");
    EXPECT_TRUE(peer.PumpUntil([&] { return gResults > before; }));
    EXPECT_EQ(QVCloseConversation(conv), 0);
}

TEST(FastStallPeer, ACloseEndsASendWaitingForTheFullSocket) {
    osptest::GatewayPeer peer{{"--listen", "0", "--rcvbuf", "4096"}};
    long conv = 0;
    ASSERT_NO_FATAL_FAILURE(LogInAndPause(peer, &conv));

    // The second thread sends until a send fails; the steady-clock time its send began, 0 between.
    std::atomic<long long> sendingSince{0};
    std::atomic<long> failedWith{0};
    std::atomic<long long> failedAt{0};
    std::thread sender([&] {
        TFastOrder order{1, 1.0};
        const auto end = Clock::now() + qvtest::Scaled(std::chrono::seconds(30));
        while (Clock::now() < end) {
            QVTransactionID id{};
            if (QVMakeTransactionIDExt(conv, kFastOrder, &id) != 0) break;
            order.Qty++;
            sendingSince = Clock::now().time_since_epoch().count();
            const long rc = QVSendTransactionExt(conv, &id, QVEntityADD, kFastOrder, 1, &order, OnResult, 0, nullptr, 5);
            sendingSince = 0;
            if (rc != 0) {
                failedAt = Clock::now().time_since_epoch().count();
                failedWith = rc;
                break;
            }
        }
    });

    // The pump thread waits until a send has waited for the socket a while, then closes.
    const auto giveUp = Clock::now() + qvtest::Scaled(std::chrono::seconds(20));
    for (;;) {
        const long long since = sendingSince.load();
        if (since != 0 && Clock::now() - Clock::time_point(Clock::duration(since)) > std::chrono::milliseconds(300))
            break;
        if (failedWith != 0 || Clock::now() > giveUp) break;
        QVRun();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(failedWith, 0) << "the send failed before the close";
    const auto closing = Clock::now();
    EXPECT_EQ(QVCloseConversation(conv), 0);
    const auto closeTook = Clock::now() - closing;
    sender.join();
    ASSERT_NE(failedAt, 0) << "no send waited for the socket";
    const auto sendEnded = Clock::time_point(Clock::duration(failedAt.load())) - closing;
    std::printf("close took %lld ms, the waiting send ended %lld ms after it began\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(closeTook).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(sendEnded).count()));
    // A send made while its conversation closes: the conversation is gone.
    EXPECT_EQ(failedWith, QVInvalidConvIdError);
    // A wait slice is 20 ms; the send's own time-out is 4 s. The rest of the close (its channel's
    // close told to the peer that does not read) is not measured here.
    EXPECT_LT(sendEnded, std::chrono::milliseconds(1000));
}

}  // namespace
