// Channel requests whose waits meet host code, against the Python OSP peer over loopback, through
// both back ends (plain and tunnelled): a close asked for by the attention hook while another
// close waits on the same socket, each wait taking its own answer, and one request per channel;
// an open answered after its wait gave up; and a request written in two parts, with the answers
// to the peer held behind it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DTFakeBackEnd.h"
#include "DTOSPTCP.h"
#include "DTOSPTCPInternal.h"
#include "OSPPeerProcess.h"
#include "OSPTestWire.h"

namespace {

using namespace std::chrono_literals;

struct BackEnd {
    const char* name;
    ProtPtr (*get)();
};
const BackEnd kBackEnds[] = {{"plain", GetOSP}, {"tunnelled", GetNGOSP}};

// What the attention hook does at the first channel the peer opens: close that channel.
DTDWORD g_closeAtNewChannel = 0;
DTDWORD g_nestedResult = 1;
int g_nestedCloses = 0;
DTDWORD CloseAtNewChannel(ProtPtr prot, ConnPtr conn, DTDWORD event) {
    if (event != DT_EVENT_ESTABLISHED || conn->Multiplexed == 0 || g_nestedCloses != 0) return 0;
    ++g_nestedCloses;
    g_nestedResult = DTCloseChannel(prot->TProtocol, g_closeAtNewChannel);
    return 0;
}

class ChannelWaits : public ::testing::TestWithParam<BackEnd> {
protected:
    void SetUp() override {
        osptcp::ResetSettings();
        ASSERT_EQ(DTInit(), 0);
        ASSERT_EQ(DTLoadProtocol(GetParam().get()), DT_PROT_OSP);
        ASSERT_EQ(DTInitProtocol(DT_PROT_OSP, 32768 + 8), 0);
        ASSERT_EQ(DTOpenProtocol(DT_PROT_OSP), 0);
        g_closeAtNewChannel = 0;
        g_nestedResult = 1;
        g_nestedCloses = 0;
        DTInstallAttention(CloseAtNewChannel);
        trace = std::make_unique<dtfake::TraceCapture>(0);
    }
    void TearDown() override {
        DTSetOSPTimeOutNegotiation(4);
        trace.reset();
        while (DT != nullptr) DTShutDown();
        osptcp::ResetSettings();
    }
    static DTDWORD Connect(osptest::PeerProcess& peer) {
        const std::string ready = peer.Wait("READY", 15s, false);
        if (ready.empty()) return -1;
        OSPInfoConnRec info = osptest::ConnInfo("127.0.0.1", std::stoi(ready.substr(6)), osptest::SocketParams(8192, 120, 1));
        return DTOpenConnection(DT_PROT_OSP, &info, CM_OSP);
    }
    // The peer's lines of one kind about one channel.
    static int Lines(const osptest::PeerProcess& peer, const std::string& kind, DTDWORD channel) {
        const std::string line = kind + " " + std::to_string(channel >> 16);
        return static_cast<int>(std::count(peer.seen.begin(), peer.seen.end(), line));
    }
    std::unique_ptr<dtfake::TraceCapture> trace;
};

// The peer opens a channel while this side's close of channel A waits for its answer: the
// attention hook at the new channel closes a channel of the same socket, B or A itself. Each
// close ends with its own answer, and the peer is asked once per channel.
TEST_P(ChannelWaits, ACloseInsideAnotherClosesWaitTakesItsOwnAnswer) {
    for (const bool same : {false, true}) {
        SCOPED_TRACE(same ? "the hook closes the channel under close" : "the hook closes another channel");
        TearDown();
        SetUp();
        osptest::PeerProcess peer({"--listen", "0"});
        const DTDWORD sock = Connect(peer);
        ASSERT_GT(sock, 0);
        ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
        const DTDWORD a = DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr);
        const DTDWORD b = DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr);
        ASSERT_GT(a, 0xFFFF);
        ASSERT_GT(b, 0xFFFF);
        g_closeAtNewChannel = same ? a : b;
        // The peer's open request waits in the socket, unread, when the close of A begins.
        peer.Cmd("open 0 2");
        pollfd p{static_cast<int>(DTGetSocketByConn(DT_PROT_OSP, sock)), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 15000), 1);
        dtfake::TraceCapture::Clear();
        EXPECT_EQ(DTCloseChannel(DT_PROT_OSP, a), 0);
        EXPECT_EQ(g_nestedCloses, 1);
        EXPECT_EQ(g_nestedResult, 0);
        EXPECT_EQ(dtfake::TraceCapture::Count("CloseChannel INVALID RESPONSE"), 0);
        EXPECT_EQ(dtfake::TraceCapture::Count("CloseChannelNegotiation TIMEOUT"), 0);
        ASSERT_FALSE(peer.Wait("OPENED").empty());
        peer.Cmd("stats");
        ASSERT_FALSE(peer.Wait("STATS").empty());
        EXPECT_EQ(Lines(peer, "CHCLOSE", a), 1);
        EXPECT_EQ(Lines(peer, "CHCLOSE", b), same ? 0 : 1);
        EXPECT_EQ(DTGetConnFromID(DT_PROT_OSP, a), nullptr);
        if (same) {
            EXPECT_EQ(DTCloseChannel(DT_PROT_OSP, b), 0);
        }
        EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, sock), 0);
    }
}

// An open whose wait ran out before the peer (not reading for a while) answered: the peer opens
// the channel all the same once it reads the request, and this side, which holds no such channel,
// closes it again there as the late answer comes, so that both ends agree. A later open works.
TEST_P(ChannelWaits, AnOpenAnsweredAfterItsWaitHasItsChannelClosedAgain) {
    osptest::PeerProcess peer({"--listen", "0"});
    const DTDWORD sock = Connect(peer);
    ASSERT_GT(sock, 0);
    ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
    peer.Cmd("pauseread");
    ASSERT_FALSE(peer.Wait("PAUSED", 15s, false).empty());
    DTSetOSPTimeOutNegotiation(1);
    EXPECT_LT(DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr), 0);
    DTSetOSPTimeOutNegotiation(4);
    peer.Cmd("resumeread");
    const std::string opened = peer.Wait("CHOPEN");
    ASSERT_FALSE(opened.empty());
    const DTDWORD late = sock + (static_cast<DTDWORD>(std::stol(opened.substr(7))) << 16);
    EXPECT_EQ(peer.Wait("CHCLOSE"), "CHCLOSE " + std::to_string(late >> 16));
    EXPECT_EQ(DTGetConnFromID(DT_PROT_OSP, late), nullptr);
    EXPECT_EQ(dtfake::TraceCapture::Count("answered after its wait"), 1);
    const DTDWORD ch = DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr);
    EXPECT_GT(ch, 0xFFFF);
    peer.Cmd("stats");
    ASSERT_FALSE(peer.Wait("STATS").empty());
    for (const std::string& l : peer.seen) EXPECT_NE(l.rfind("PROTOERR", 0), 0u) << l;
    EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, sock), 0);
}

// The tunnel's write of a channel request, made to go in two parts: its first bytes, then nothing
// while the passes between the tries read what waits on the socket, then the rest. Every other
// write goes through the raw tunnel as ever.
struct SplitWrite {
    bool armed = false;
    int sent = 0;   // bytes of the request written
    int tries = 0;  // tries while it was partly written
};
SplitWrite g_split;
DTIOResult SplitPut(ConnPtr conn, char* buf, int len, int sync) {
    if (!g_split.armed || sync == 0) return ngosp::OSPTCPPut(conn, buf, len, sync);
    const int sd = static_cast<int>(conn->SocketID);
    if (g_split.sent == 0) {
        g_split.sent = static_cast<int>(send(sd, buf, 10, 0));
        return DTIOPending;
    }
    pollfd p{sd, POLLIN, 0};
    if (++g_split.tries < 3 || poll(&p, 1, 0) != 0) return DTIOPending;
    const ssize_t rest = send(sd, buf + g_split.sent, static_cast<size_t>(len - g_split.sent), 0);
    g_split.armed = false;
    return rest == len - g_split.sent ? DTIODone : DTIOBroken;
}

// A close request that the tunnel takes in two parts, while the peer's probe waits on the socket:
// the probe's echo, which the passes between the parts answer at once, waits until the request's
// last byte is out, so that the peer reads both whole; the close completes and the echo arrives.
TEST(ChannelRequestWrite, AnAnswerWaitsBehindARequestTheTunnelTookInPart) {
    osptcp::ResetSettings();
    ASSERT_EQ(DTInit(), 0);
    ASSERT_EQ(DTLoadProtocol(GetNGOSP()), DT_PROT_OSP);
    ASSERT_EQ(DTInitProtocol(DT_PROT_OSP, 32768 + 8), 0);
    ASSERT_EQ(DTOpenProtocol(DT_PROT_OSP), 0);
    osptest::PeerProcess peer({"--listen", "0"});
    const std::string ready = peer.Wait("READY", 15s, false);
    ASSERT_FALSE(ready.empty());
    OSPInfoConnRec info = osptest::ConnInfo("127.0.0.1", std::stoi(ready.substr(6)), osptest::SocketParams(8192, 120, 1));
    const DTDWORD sock = DTOpenConnection(DT_PROT_OSP, &info, CM_OSP);
    ASSERT_GT(sock, 0);
    ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
    const DTDWORD ch = DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr);
    ASSERT_GT(ch, 0xFFFF);
    ConnPtr c = DTGetConnFromID(DT_PROT_OSP, sock);
    ASSERT_NE(c, nullptr);
    c->PutProc = SplitPut;
    peer.Cmd("probe");
    pollfd p{static_cast<int>(c->SocketID), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 15000), 1);
    g_split = SplitWrite{};
    g_split.armed = true;
    EXPECT_EQ(DTCloseChannel(DT_PROT_OSP, ch), 0);
    EXPECT_GE(g_split.tries, 3);
    EXPECT_FALSE(g_split.armed) << "the request was written whole";
    EXPECT_EQ(peer.Wait("CHCLOSE"), "CHCLOSE " + std::to_string(ch >> 16));
    EXPECT_EQ(peer.Wait("PROBE_ECHO"), "PROBE_ECHO ok");
    for (const std::string& l : peer.seen) {
        EXPECT_NE(l.rfind("BADBLOCK", 0), 0u) << l;
        EXPECT_NE(l.rfind("BROKEN", 0), 0u) << l;
        EXPECT_NE(l.rfind("EOF", 0), 0u) << l;
    }
    EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, sock), 0);
    while (DT != nullptr) DTShutDown();
    osptcp::ResetSettings();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ChannelWaits, ::testing::ValuesIn(kBackEnds),
                         [](const ::testing::TestParamInfo<BackEnd>& i) { return std::string(i.param.name); });

}  // namespace
