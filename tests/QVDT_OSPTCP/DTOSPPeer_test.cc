// The back end against the independent Python peer over loopback: negotiation plain and
// compressed, a channel, ten thousand numbered messages each way checked to the byte, probes
// echoed, an orderly close, and the peer's faults (vanishing mid-block, malformed blocks,
// garbage, compressed blocks nobody asked for).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DTFakeBackEnd.h"
#include "DTOSPTCP.h"
#include "OSPPeerProcess.h"
#include "OSPTestWire.h"

namespace {

using namespace std::chrono_literals;

using osptest::Event;
// Both names are shorthand for the shared event list and the procedure that SetUp installs. Count
// and Trace read that list, so a test that loops over several connections clears it for each case;
// otherwise the counts of one case would run into the next.
std::vector<Event>& g_events = osptest::Events();
const auto Record = osptest::RecordEvent;

// The bool parameter says whether compression is asked for. It exists just for the TEST_P below;
// the derived fixtures use TEST_F, have no parameter to read and pass the choice to Connect
// themselves.
class PeerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        g_events.clear();
        ASSERT_EQ(DTInit(), 0);
        ASSERT_EQ(DTLoadProtocol(GetOSP()), DT_PROT_OSP);
        ASSERT_EQ(DTInitProtocol(DT_PROT_OSP, 32768 + 8), 0);
        ASSERT_EQ(DTOpenProtocol(DT_PROT_OSP), 0);
        // Installed before any connection is opened, so that the opening events are recorded too.
        ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, Record), 0);
    }
    // Runs even when an ASSERT in SetUp or the test body stopped halfway. Looping until DT is null
    // leaves nothing of the transport for the next test's DTInit.
    void TearDown() override {
        while (DT != nullptr) DTShutDown();
    }

    // Starts a serving peer and connects to it; answers the socket connection or -1.
    DTDWORD Connect(osptest::PeerProcess& peer, bool compress, DTUWORD maxBlk = 32760) {
        const std::string ready = peer.Wait("READY");
        if (ready.empty()) return -1;
        // Zeroed first, so that fields not set below go in as zero.
        OSPInfoConnRec info{};
        std::strcpy(info.Host, "127.0.0.1");
        // Skips the six characters of "READY ": the line "READY 40123" gives port 40123. The peers
        // listen on "0", so the port is known from this line alone.
        info.remotePort = std::stol(ready.substr(6));
        info.OSPP.MaxBlkLen = maxBlk;
        // A packet's header is three 4-byte words (type, channel, length), 12 bytes that the block
        // must hold as well: blocks of 8192 leave packets of 8180.
        info.OSPP.MaxPckLen = maxBlk - 12;
        // 0xAA asks for compressed blocks and 1 for plain ones; the peer reports the first in
        // decimal, as 170.
        info.OSPP.MultiPlexed = compress ? 0xAA : 1;
        info.OSPP.Alive = 1;
        info.OSPP.AliveInterval = 120;
        return DTOpenConnection(DT_PROT_OSP, &info, CM_OSP);
    }

    // One "type@connection" entry for each event in order of arrival, for failure messages.
    static std::string Trace() {
        std::string t;
        for (const auto& e : g_events) t += std::to_string(e.type) + "@" + std::to_string(e.connID) + " ";
        return t;
    }
    // Matches the id exactly: a socket and a channel on it have different ids, so an event told to
    // both is counted separately for each.
    int Count(DTDWORD type, DTDWORD connID) {
        int n = 0;
        for (const auto& e : g_events) n += e.type == type && e.connID == connID;
        return n;
    }
};

TEST_P(PeerTest, NegotiatesOpensAChannelAndExchangesTenThousandMessagesEachWay) {
    const bool compress = GetParam();
    osptest::PeerProcess peer({"--listen", "0", "--maxblk", "32760"});
    const DTDWORD sock = Connect(peer, compress);
    ASSERT_GT(sock, 0);
    const std::string neg = peer.Wait("NEGOTIATED");
    ASSERT_FALSE(neg.empty());
    EXPECT_NE(neg.find(compress ? " 170 " : " 1 1 "), std::string::npos) << neg;
    const DTDWORD ch = DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr);
    // A channel's id holds its channel number in the high 16 bits and its socket in the low 16, so
    // it is above 0xFFFF: 0x00030005 is channel 3 on socket 5. The peer knows just the channel
    // number, hence the shifts by 16 in its commands and answers.
    ASSERT_GT(ch, 0xFFFF);
    ASSERT_EQ(peer.Wait("CHOPEN"), "CHOPEN " + std::to_string(ch >> 16) + " 0 2");

    // Each message goes out at once in a block of its own: compressed blocks need bodies over
    // 255 bytes.
    constexpr int kCount = 10000;
    const int kSize = compress ? 1000 : 100;
    // Sent ahead of the messages, so that the peer knows the count and size to check them against.
    peer.Cmd("expect " + std::to_string(ch >> 16) + " " + std::to_string(kCount) + " " + std::to_string(kSize));
    for (int i = 0; i < kCount; ++i) {
        std::string m = osptest::Numbered(i, kSize);
        ASSERT_EQ(DTSendMessage(DT_PROT_OSP, ch, m.data(), kSize, nullptr, 0, 0), 0) << i;
        // Runs at i = 0, 500 and so on to 9500, twenty times in all, so that traffic keeps moving
        // during the long send loop.
        if (i % 500 == 0) peer.Pump(0ms);
    }
    ASSERT_EQ(peer.Wait("RECEIVED"), "RECEIVED " + std::to_string(ch >> 16) + " " + std::to_string(kCount));

    peer.Cmd("send " + std::to_string(ch >> 16) + " " + std::to_string(kCount) + " " + std::to_string(kSize));
    ASSERT_TRUE(peer.PumpUntil([&] { return Count(DT_EVENT_DATA, ch) == kCount; })) << Count(DT_EVENT_DATA, ch);
    // The expected number advances with each data event, so a lost, doubled or reordered message
    // also makes those after it count as wrong, not just itself.
    int seq = 0, wrong = 0;
    for (const auto& e : g_events)
        if (e.type == DT_EVENT_DATA && e.connID == ch) wrong += e.data != osptest::Numbered(seq++, kSize);
    EXPECT_EQ(wrong, 0);

    peer.Cmd("stats");
    const std::string stats = peer.Wait("STATS");
    EXPECT_NE(stats.find("mismatches=0"), std::string::npos) << stats;
    // Compares two truths: with compression the count must be something other than 0, and without
    // it must be 0. This shows that blocks really were compressed, not merely that compression was
    // agreed.
    EXPECT_EQ(stats.find("compressed=0") == std::string::npos, compress) << stats;

    peer.Cmd("probe");
    EXPECT_EQ(peer.Wait("PROBE_ECHO"), "PROBE_ECHO ok");

    // Channel first, then socket: the peer must see the channel's close request before the end of
    // the stream.
    EXPECT_EQ(DTCloseChannel(DT_PROT_OSP, ch), 0);
    EXPECT_FALSE(peer.Wait("CHCLOSE").empty());
    EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, sock), 0);
    EXPECT_EQ(peer.Wait("EOF"), "EOF");
}

INSTANTIATE_TEST_SUITE_P(Plain, PeerTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Compressed, PeerTest, ::testing::Values(true));

class PeerFaults : public PeerTest {};

// "CH" in a command stands for the channel's number, which is known only once the channel is open.
struct FaultCase {
    const char* command;
    bool survives;  // the connection is kept (the block only dropped)
};

TEST_F(PeerFaults, EachFaultBreaksOnceOrIsDroppedAndASecondConnectionIsServed) {
    const FaultCase cases[] = {
        {"malformed CH", true},  {"junkblock 40 7", true}, {"vanish CH 400", false},
        {"overlong", false},     {"garbage 64 3", false},  {"compressed CH 3000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        g_events.clear();
        osptest::PeerProcess peer({"--listen", "0"});
        // Opened without compression, which is what makes the "compressed" case a fault.
        const DTDWORD sock = Connect(peer, false, 8192);
        ASSERT_GT(sock, 0);
        ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
        const DTDWORD ch = DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr);
        ASSERT_GT(ch, 0xFFFF);
        std::string cmd = c.command;
        if (auto at = cmd.find("CH"); at != std::string::npos) cmd.replace(at, 2, std::to_string(ch >> 16));
        peer.Cmd(cmd);
        // A surviving connection gives no event to wait for, so a fixed time is allowed for a
        // wrong break to show.
        peer.Pump(300ms);
        if (c.survives) {
            EXPECT_EQ(Count(DT_EVENT_BROKEN, sock), 0);
            // Ten messages arriving on the same channel show that reading found the next block's
            // start again after the dropped one.
            peer.Cmd("send " + std::to_string(ch >> 16) + " 10 64");
            EXPECT_TRUE(peer.PumpUntil([&] { return Count(DT_EVENT_DATA, ch) == 10; }));
            EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, sock), 0);
        } else {
            // The wait ends at the first break; the further 100 ms lets a second report arrive,
            // which the exact count below would catch.
            EXPECT_TRUE(peer.PumpUntil([&] { return Count(DT_EVENT_BROKEN, sock) >= 1; }, 5s));
            peer.Pump(100ms);
            EXPECT_EQ(Count(DT_EVENT_BROKEN, sock), 1) << Trace();
            EXPECT_EQ(Count(DT_EVENT_BROKEN, ch), 1);
        }
        // The transport still serves a new conversation.
        osptest::PeerProcess second({"--listen", "0"});
        // Uses the same transport, with no shutdown or new DTInit after the fault.
        const DTDWORD again = Connect(second, false, 8192);
        ASSERT_GT(again, 0);
        EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, again), 0);
        peer.Pump(10ms);
    }
}

TEST_F(PeerFaults, ACompressedBlockThatDoesNotExpandBreaksTheConnection) {
    dtfake::TraceCapture trace(10);
    osptest::PeerProcess peer({"--listen", "0"});
    // Compression is agreed here, so the break comes from the failed expansion and not from an
    // unrequested compressed block.
    const DTDWORD sock = Connect(peer, true, 8192);
    ASSERT_GT(sock, 0);
    ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
    peer.Cmd("badcompressed");
    EXPECT_TRUE(peer.PumpUntil([&] { return Count(DT_EVENT_BROKEN, sock) >= 1; }, 5s));
    peer.Pump(100ms);
    EXPECT_EQ(Count(DT_EVENT_BROKEN, sock), 1);
    EXPECT_EQ(dtfake::TraceCapture::Count("OSPTCP: PROTOCOL ERROR ON ConnID=" + std::to_string(sock)), 1);
    EXPECT_EQ(peer.Wait("EOF"), "EOF");
}

// A channel's close on a socket whose peer has stopped reading and whose queue is full returns
// at once rather than after the send's time-out; the close request waits in the queue and
// reaches the peer once it reads again. (An orderly close to a reading peer, which waits for
// the peer's answer, is the exchange test's.)
TEST_F(PeerFaults, ACloseToAPeerThatStoppedReadingReturnsAtOnce) {
    // The small receive buffer makes the unread data back up into the sender's queue sooner.
    osptest::PeerProcess peer({"--listen", "0", "--rcvbuf", "4096"});
    const DTDWORD sock = Connect(peer, false, 8192);
    ASSERT_GT(sock, 0);
    ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
    const DTDWORD ch = DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr);
    ASSERT_GT(ch, 0xFFFF);
    ASSERT_FALSE(peer.Wait("CHOPEN").empty());
    peer.Cmd("pauseread");
    // Sending before the peer confirms the pause could let it read part of the data.
    ASSERT_FALSE(peer.Wait("PAUSED").empty());
    // Far more than the two sides' socket buffers hold.
    constexpr int kCount = 3000, kSize = 1000;
    // Three million bytes of message data in all. Each send must still answer 0, since what the
    // socket cannot take waits in the queue.
    for (int i = 0; i < kCount; ++i) {
        std::string m = osptest::Numbered(i, kSize);
        ASSERT_EQ(DTSendMessage(DT_PROT_OSP, ch, m.data(), kSize, nullptr, 0, 0), 0) << i;
        if (i % 100 == 0) peer.Pump(1ms);
    }
    peer.Pump(100ms);

    const auto closing = std::chrono::steady_clock::now();
    DTCloseChannel(DT_PROT_OSP, ch);
    const auto took = std::chrono::steady_clock::now() - closing;
    EXPECT_LT(took, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(Count(DT_EVENT_BROKEN, sock), 0);

    peer.Cmd("resumeread");
    // The close request stands behind the queued messages, so the peer must read those first;
    // hence the longer wait.
    EXPECT_EQ(peer.Wait("CHCLOSE", 30s), "CHCLOSE " + std::to_string(ch >> 16));
    EXPECT_EQ(Count(DT_EVENT_BROKEN, sock), 0);
    EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, sock), 0);
}

// A refusal shows as -1 at the level where it happens: the first server fails the connection
// itself, the second accepts the connection and fails the channel.
TEST_F(PeerFaults, ARefusingOrSilentServerFailsTheOpen) {
    osptest::PeerProcess refusing({"--listen", "0", "--refuse"});
    EXPECT_EQ(Connect(refusing, false), -1);
    osptest::PeerProcess noResources({"--listen", "0", "--channels", "noresources"});
    const DTDWORD sock = Connect(noResources, false);
    ASSERT_GT(sock, 0);
    EXPECT_EQ(DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr), -1);
}

}  // namespace

namespace {

// Supervision with the clock in the test's hand: it starts past the wall clock (the back end's
// seconds never go back) and moves only when told.
unsigned long g_clock = 0;
unsigned long ManualClock() { return g_clock; }

// Tests move g_clock and then pump for a few real milliseconds, so minutes of supervised silence
// pass at once.
class Supervision : public PeerTest {
protected:
    void SetUp() override {
        // The start is set once per process; each later test goes on 1000 seconds from where the
        // last one stopped, so the clock never runs backwards between tests.
        if (g_clock == 0) g_clock = static_cast<unsigned long>(time(nullptr)) + 2000000;
        g_clock += 1000;
        // Must precede the base SetUp, so that the transport starts on the manual clock and takes
        // no time from the wall clock.
        DTSetTimeFunction(ManualClock);
        PeerTest::SetUp();
        trace = std::make_unique<dtfake::TraceCapture>(0);
        DTEnableFC(1);
    }
    void TearDown() override {
        trace.reset();
        PeerTest::TearDown();
        DTSetTimeFunction(nullptr);
        // The alive test leaves the multiplier at 3, which would stretch the time-outs of later
        // tests.
        DTSetCheckIntervalTimeoutMultiplier(1);
    }
    static bool Flow(const std::string& text) {
        for (const auto& f : dtfake::TraceCapture::flow)
            if (f.find(text) != std::string::npos) return true;
        return false;
    }
    // Held by pointer because it is made after the base SetUp and released before the base
    // TearDown, unlike a plain member.
    std::unique_ptr<dtfake::TraceCapture> trace;
};

TEST_F(Supervision, AliveAtHalfTheIntervalAndABreakAfterTheSilence) {
    // The break comes once the silence exceeds interval times multiplier: with 10 seconds and 3, a
    // silence of 30 is still allowed and 31 breaks.
    struct {
        long multiplier, survivesAt, brokenAt;
    } cases[] = {{1, 10, 11}, {3, 30, 31}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.multiplier);
        g_events.clear();
        dtfake::TraceCapture::Clear();
        DTSetCheckIntervalTimeoutMultiplier(c.multiplier);
        osptest::PeerProcess peer({"--listen", "0", "--alive-interval", "10"});
        const std::string ready = peer.Wait("READY");
        OSPInfoConnRec info{};
        std::strcpy(info.Host, "127.0.0.1");
        info.remotePort = std::stol(ready.substr(6));
        info.OSPP.MaxBlkLen = 8192;
        info.OSPP.MultiPlexed = 1;
        info.OSPP.Alive = 1;
        info.OSPP.AliveInterval = 10;
        const DTDWORD sock = DTOpenConnection(DT_PROT_OSP, &info, CM_OSP);
        ASSERT_GT(sock, 0);
        ASSERT_NE(peer.Wait("NEGOTIATED").find(" 10 -"), std::string::npos);
        peer.Pump(20ms);
        // Taken after the pump, so that traffic from the opening is already handled when the
        // silence is measured.
        const unsigned long start = g_clock;
        g_clock = start + 5;
        EXPECT_FALSE(peer.Wait("ALIVE").empty());  // every 10 / 2 seconds of sending silence
        g_clock = start + c.survivesAt;
        peer.Pump(50ms);
        EXPECT_EQ(Count(DT_EVENT_BROKEN, sock), 0);
        g_clock = start + c.brokenAt;
        EXPECT_TRUE(peer.PumpUntil([&] { return Count(DT_EVENT_BROKEN, sock) == 1; }, 5s));
        // AliveValue is the silence in seconds when the break came, 11 or 31 here.
        const std::string line = "XXXX:RECV ALIVE TIMEOUT < AliveInterval=10,MULTIPLIER=" + std::to_string(c.multiplier) +
                                 ",AliveValue=" + std::to_string(c.brokenAt) + " >";
        EXPECT_TRUE(Flow(line)) << line;
        EXPECT_EQ(peer.Wait("EOF"), "EOF");
    }
}

TEST_F(Supervision, AChannelThePeerOpenedAndNeverUsedIsClosedAfter240Seconds) {
    OSPInfoConnRec info{};
    std::strcpy(info.Host, "127.0.0.1");
    info.OSPP.MaxBlkLen = 8192;
    info.OSPP.MultiPlexed = 1;
    info.OSPP.Alive = 1;
    // Well above the 241 seconds the clock moves, so the alive time-out cannot break the
    // connection before the unused-channel rule applies.
    info.OSPP.AliveInterval = 600;
    const DTDWORD service = DTEnableConnections(DT_PROT_OSP, &info, CM_OSP);
    ASSERT_GE(service, 0);
    ConnPtr listener = DTGetConnFromServiceID(DT_PROT_OSP, service, DT_CONN_LISTEN);
    struct sockaddr_in a{};
    socklen_t len = sizeof a;
    // No port was set in info, so the one the system chose is read from the listening socket.
    ASSERT_EQ(getsockname(static_cast<int>(listener->SocketID), reinterpret_cast<sockaddr*>(&a), &len), 0);
    osptest::PeerProcess peer({"--connect", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "--alive-interval", "600"});
    ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
    peer.Cmd("open 0 2");
    const std::string opened = peer.Wait("OPENED");
    ASSERT_EQ(opened.rfind("OPENED 0 ", 0), 0u) << opened;
    peer.Pump(20ms);
    DTDWORD ch = -1;
    // The peer opened this channel, so its id on this side is learnt from the established event;
    // the test above 0xFFFF passes over the socket's own.
    for (const auto& e : g_events)
        if (e.type == DT_EVENT_ESTABLISHED && e.connID > 0xFFFF) ch = e.connID;
    ASSERT_GT(ch, 0xFFFF);
    const unsigned long start = g_clock;
    // The limit itself is still allowed: at 240 seconds the channel stays, at 241 it is closed.
    g_clock = start + 240;
    peer.Pump(50ms);
    EXPECT_EQ(Count(DT_EVENT_BROKEN, ch), 0);
    g_clock = start + 241;
    EXPECT_FALSE(peer.Wait("CHCLOSE").empty());
    peer.Pump(20ms);
    EXPECT_EQ(Count(DT_EVENT_BROKEN, ch), 1);
    EXPECT_TRUE(Flow("XXXX:CH UNUSED"));
}

}  // namespace
