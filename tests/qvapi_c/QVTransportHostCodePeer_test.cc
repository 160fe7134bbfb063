// The transport's host procedures seen from the public interface, against the gateway test peer:
// the debug and flow-control procedures (every transport line runs the host's code on the thread
// that writes it) and the negotiation check hook may close the conversation or shut the library
// down while the conversation is being opened or closed; and a gateway that floods instead of
// answering a channel request costs the host a bounded amount of memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GatewayPeerProcess.h"
#include "HostHeap.h"
#include "LibraryStart.h"
#include "OSPFormat.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVDT.h"

namespace {

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new qvapitest::PeerLibrary);

std::vector<long> gOpenResults;
std::vector<std::pair<long, QVBrokenTypeEnum>> gBroken;
void OnOpen(long, long result, QVOpenResStruct*) { gOpenResults.push_back(result); }
void OnBroken(long conv, QVBrokenTypeEnum type) { gBroken.push_back({conv, type}); }

long Registered() { return QVEnumConversation([](long, int) {}); }

// The host's procedures: at the first transport line (debug or flow) that holds gAt, they run
// gAct once; gActed keeps what it answered. Every line also samples the heap.
std::string gAt;
std::function<long()> gAct;
long gConv = 0;  // the conversation being closed
std::vector<long> gActed;
size_t gPeak = 0;
void OnLine(const char* line) {
    gPeak = std::max(gPeak, qvtest::HeapInUse());
    if (gAct && !gAt.empty() && std::strstr(line, gAt.c_str()) != nullptr) {
        const auto act = std::move(gAct);
        gAct = nullptr;
        gActed.push_back(act());
    }
}
void OnDebug(DTDWORD, char* line) { OnLine(line); }
void OnFlow(char* line) { OnLine(line); }

class HostCodePeer : public ::testing::Test {
  protected:
    void SetUp() override {
        gOpenResults.clear();
        gBroken.clear();
        gActed.clear();
        gAct = nullptr;
        gAt.clear();
        DTSetDebugProc(OnDebug);
        DTSetFlowControlProc(OnFlow);
        DTSetDebugLevel(0);
    }
    void TearDown() override {
        gAct = nullptr;
        DTSetDebugProc(nullptr);
        DTSetFlowControlProc(nullptr);
        DTSetCheckParamNegotiation(nullptr);
        qvapitest::EndConversations();
    }
    static long Open(long port) {
        QVRevision rev{1, 2, 3};
        return QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port), QVUserTrader, 7,
                                     const_cast<char*>("alice"), const_cast<char*>("pw"), &rev, 0, OnOpen, OnBroken, 5,
                                     nullptr, nullptr);
    }
    // Logs in to a fresh gateway peer and closes the conversation, the host's procedures set to
    // run act at the first line that holds text; the close's result (1 when the login failed).
    static long CloseActingAt(const char* text, std::function<long()> act) {
        osptest::GatewayPeer peer{{"--listen", "0"}};
        peer.pump_step = [] { QVRun(); };
        gOpenResults.clear();
        gBroken.clear();
        gActed.clear();
        const long conv = LoggedIn(peer);
        if (conv <= 0) return 1;
        gConv = conv;
        gAt = text;
        gAct = std::move(act);
        return QVCloseConversation(conv);
    }
    // Opens and logs in; the conversation, or 0.
    static long LoggedIn(osptest::GatewayPeer& peer) {
        const long conv = Open(peer.Port());
        if (conv <= 0 || peer.Recv(100).empty()) return 0;
        peer.Cmd("login ok");
        if (!peer.PumpUntil([] { return !gOpenResults.empty(); }) || gOpenResults[0] != 0) return 0;
        return conv;
    }
};

// Lines of a conversation's close: its channel's close request and wait, the wait's answer, and
// the socket's close.
const char* const kCloseLines[] = {"SEND:CH CLOSE REQUIRED", "START SYNC REQUEST", "Sync Message Received",
                                   "FINITA SYNC REQUEST",    "XXXX:CH CLOSED",      "XXXX:SOCKET CLOSE"};

// A close of the same conversation asked for from a line of its close is refused with -4, never
// run inside it: the close completes once, the host hears of it once.
TEST_F(HostCodePeer, ACloseAskedForAtALineOfTheSameCloseIsRefused) {
    for (const char* text : kCloseLines) {
        SCOPED_TRACE(text);
        EXPECT_EQ(CloseActingAt(text, [] { return QVCloseConversation(gConv); }), 0);
        ASSERT_EQ(gActed.size(), 1u);
        EXPECT_EQ(gActed[0], QVCloseError);
        ASSERT_EQ(gBroken.size(), 1u);
        EXPECT_EQ(gBroken[0].second, QVConnectionClosed);
        EXPECT_EQ(Registered(), 0);
    }
}

// A shutdown asked for from a line of a close ends every conversation, this one once; both calls
// return 0.
TEST_F(HostCodePeer, AShutdownAskedForAtALineOfACloseEndsTheConversationOnce) {
    for (const char* text : kCloseLines) {
        SCOPED_TRACE(text);
        EXPECT_EQ(CloseActingAt(text, [] { return QVShutdown(); }), 0);
        ASSERT_EQ(gActed.size(), 1u);
        EXPECT_EQ(gActed[0], 0);
        EXPECT_EQ(gBroken.size(), 1u);
        ASSERT_EQ(QVStart(), 0);
        EXPECT_EQ(Registered(), 0);
    }
}

// The dispatch's line before its first message runs host code: a close of the message's
// conversation, or a shutdown, asked for there takes the message off the queue, and the dispatch
// goes on with the queue as it now is.
TEST_F(HostCodePeer, ACloseOrAShutdownAtTheDispatchsFirstLine) {
    for (const bool shutDown : {false, true}) {
        SCOPED_TRACE(shutDown ? "shut down" : "close");
        osptest::GatewayPeer peer{{"--listen", "0"}};
        peer.pump_step = [] { QVRun(); };
        gOpenResults.clear();
        gBroken.clear();
        gActed.clear();
        gConv = LoggedIn(peer);
        ASSERT_GT(gConv, 0);
        QVRun();
        gAt = "QUEUE: START";
        gAct = shutDown ? std::function<long()>([] { return QVShutdown(); })
                        : std::function<long()>([] { return QVCloseConversation(gConv); });
        peer.Cmd("reply cid=7 text=hello");
        EXPECT_TRUE(peer.PumpUntil([] { return !gActed.empty(); }));
        ASSERT_EQ(gActed.size(), 1u);
        EXPECT_EQ(gActed[0], 0);
        EXPECT_EQ(gBroken.size(), 1u);
        qvapitest::EndConversations();
        EXPECT_EQ(Registered(), 0);
    }
}

// A negotiation check hook that shuts the library down while the conversation's socket is being
// opened: the open ends, and the host is answered what its open callback heard.
TEST_F(HostCodePeer, AnOpenWhoseCheckHookShutsTheLibraryDownAnswersWhatItsCallbackHeard) {
    osptest::GatewayPeer peer{{"--listen", "0"}};
    peer.pump_step = [] { QVRun(); };
    static int calls = 0;
    calls = 0;
    DTSetCheckParamNegotiation([](char*, long* count, int) -> long {
        *count = 0;
        if (calls++ == 0) gActed.push_back(QVShutdown());
        return 0;
    });
    const long conv = Open(peer.Port());
    DTSetCheckParamNegotiation(nullptr);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(gActed.size(), 1u);
    EXPECT_EQ(gActed[0], 0);
    EXPECT_EQ(conv, QVGenericError);
    for (long r : gOpenResults) EXPECT_EQ(r, QVGenericError);
    EXPECT_TRUE(gBroken.empty());
    ASSERT_EQ(QVStart(), 0);
    EXPECT_EQ(Registered(), 0);
}

// While a channel request waits for its answer, the blocks a gateway sends instead are queued for
// the host only up to the wait's bound; the wait then reads no more and ends with its time-out.
// The bound: 256 blocks, each holding at most a block's memory of 32 KB, with room for the rest.
constexpr size_t kFloodBound = 256 * 33 * 1024 + 2 * 1024 * 1024;

TEST_F(HostCodePeer, AGatewayFloodingInsteadOfOpeningTheChannelCostsABoundedHeap) {
    osptest::GatewayPeer peer{{"--listen", "0", "--channel-flood", "open", "--flood-blocks", "3000"}};
    peer.pump_step = [] { QVRun(); };
    const size_t before = qvtest::HeapInUse();
    gPeak = before;
    EXPECT_LT(Open(peer.Port()), 0);
    EXPECT_FALSE(peer.Wait("DATAFLOOD").empty());
    EXPECT_LT(gPeak - before, kFloodBound);
    EXPECT_TRUE(gOpenResults.empty());
    EXPECT_EQ(Registered(), 0);
}

TEST_F(HostCodePeer, AGatewayFloodingInsteadOfClosingTheChannelCostsABoundedHeap) {
    osptest::GatewayPeer peer{{"--listen", "0", "--channel-flood", "close", "--flood-blocks", "3000"}};
    peer.pump_step = [] { QVRun(); };
    const long conv = LoggedIn(peer);
    ASSERT_GT(conv, 0);
    const size_t before = qvtest::HeapInUse();
    gPeak = before;
    EXPECT_EQ(QVCloseConversation(conv), 0);
    EXPECT_FALSE(peer.Wait("DATAFLOOD").empty());
    EXPECT_LT(gPeak - before, kFloodBound);
    EXPECT_EQ(gBroken.size(), 1u);
    EXPECT_EQ(Registered(), 0);
}

}  // namespace
