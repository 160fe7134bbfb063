// The loss line of a conversation whose end a host thread's fast send meets before the pump does:
// the send goes straight to the socket from the second thread, its write fails there first, and
// the pump's read finds the end after it. The line names what the gateway did first: an orderly
// close that the send then provoked into a reset reads as the close; a reset reads as a reset.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GatewayPeerProcess.h"
#include "LibraryStart.h"
#include "QVApi.h"
#include "QVDT.h"
#include "TestPeers.h"

namespace {

constexpr unsigned long kFast = 30014;
const char kClasses[] = R"(
STRUCT CFastOrder 30014
  LONG Qty
  DOUBLE Price
ENDSTRUCT
)";
struct CFastOrder {
    long Qty;
    double Price;
};

// Trace lines may come from either thread.
std::mutex gLinesMutex;
std::vector<std::string> gLines;
void Keep(long, char* text) {
    const std::lock_guard<std::mutex> lock(gLinesMutex);
    gLines.emplace_back(text);
}
bool Said(const std::string& text) {
    const std::lock_guard<std::mutex> lock(gLinesMutex);
    for (const std::string& l : gLines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new qvapitest::PeerLibrary(kClasses, Keep));

long gOpened = 1;  // the open's result; 1 until it comes
bool gBroken = false;
void OnOpen(long, long result, QVOpenResStruct*) { gOpened = result; }
void OnBroken(long, QVBrokenTypeEnum) { gBroken = true; }
void OnResult(long, unsigned long, QVSendTransactionResStruct*) {}

// Fast sends from a second thread until one fails: what it answered (0 when none failed in time).
long SendFromAnotherThreadUntilOneFails(long conv) {
    long r = 0;
    std::thread sender([&] {
        const auto deadline = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(15));
        CFastOrder o{3, 4.5};
        for (unsigned long i = 1; r == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
            QVTransactionID id{};
            r = QVMakeTransactionIDExt(conv, kFast, &id);
            if (r == 0) r = QVSendTransactionExt(conv, &id, QVEntityADD, kFast, 1, &o, OnResult, 0, nullptr, i);
            // The peer's answer to the first write (its reset) is on its way back.
            if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    sender.join();
    return r;
}

TEST(LossCause, TheLineNamesWhatTheGatewayDidFirstWhenAHostThreadsSendMeetsTheEnd) {
    const struct {
        const char* command;
        const char* why;
    } rows[] = {
        {"disconnect", "the gateway closed the connection"},
        {"hardreset", "the connection was reset"},
    };
    QVSetTraceMode(Keep, QVLevel_Warning, 0, 0, 0, 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        osptest::GatewayPeer peer{{"--listen", "0"}};
        peer.pump_step = [] { QVRun(); };
        const long port = peer.Port();
        ASSERT_GT(port, 0);
        gOpened = 1;
        gBroken = false;
        QVRevision rev{1, 2, 3};
        const long conv = QVOpenConversationExt("127.0.0.1", static_cast<unsigned short>(port), QVUserTrader, 7,
                                                "alice", "pw", &rev, 0, OnOpen, OnBroken, 5, nullptr, nullptr);
        ASSERT_GT(conv, 0);
        ASSERT_FALSE(peer.Recv(100).empty());
        peer.Cmd("login ok");
        ASSERT_TRUE(peer.PumpUntil([] { return gOpened != 1; }));
        ASSERT_EQ(gOpened, 0);
        const int sd = static_cast<int>(QVGetConversationSocket(conv));
        ASSERT_GT(sd, 0);
        peer.Cmd(row.command);
        // The gateway's end has reached the socket, and nothing of the library has read it.
        pollfd p{sd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, qvtest::ScaledMs(15000)), 1);
        EXPECT_EQ(SendFromAnotherThreadUntilOneFails(conv), QVInvalidConvIdError);
        ASSERT_TRUE(peer.PumpUntil([] { return gBroken; }));
        const std::string line = "Conversation " + std::to_string(conv) + " lost: ";
        EXPECT_TRUE(Said(line + row.why));
    }
    QVSetTraceMode(Keep, QVLevel_Error, 0, 0, 0, 0);
}

}  // namespace
