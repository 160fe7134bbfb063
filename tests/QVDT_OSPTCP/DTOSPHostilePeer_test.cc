// The back end against a peer that breaks, floods or lies, on loopback with the Python peer:
// a write that fails at each step that can send (alive, probe echo, channel answer, negotiation
// answer, the synchronous wait, a reply sent while messages are dispatched) breaks the socket
// once, leaves nothing open and touches no freed memory, whatever the host's hook does on the
// break; hostile grants (channel 0 or a number twice, an alive interval of 0) and floods (probes
// never read, data before the socket-open answer) are bounded or refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../DTAlloc.h"
#include "DTOSPTCPInternal.h"
#include "OSPPeerProcess.h"
#include "OpenDescriptors.h"
#include "OSPTestWire.h"

namespace {

using namespace std::chrono_literals;

// The clock runs in real time from far past the wall clock (the back end's seconds never go
// back), and a test may move it on: the waits still end, and supervision can be brought due.
const auto g_realStart = std::chrono::steady_clock::now();
const unsigned long g_base = static_cast<unsigned long>(time(nullptr)) + 3000000;
unsigned long g_skip = 0;
unsigned long Clock() {
    const auto real = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_realStart);
    return g_base + g_skip + static_cast<unsigned long>(real.count());
}

struct Event {
    DTDWORD type, connID;
};
std::vector<Event> g_events;
bool g_replyOnData = false;

DTDWORD Record(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD TProtocol, DTDWORD ConnID, DTDWORD) {
    g_events.push_back({Type, ConnID});
    // A host that answers every message at once: the answer is written during the dispatch.
    if (Type == DT_EVENT_DATA && g_replyOnData && ConnID > 0xFFFF)
        DTSendMessage(TProtocol, ConnID, const_cast<void*>(Data), DataLen, nullptr, 0, 0);
    return 0;
}

// What the host's attention hook does when a connection breaks.
enum class OnBreak { Nothing, ClosesTheConnection, ClosesTheProtocol };
OnBreak g_onBreak = OnBreak::Nothing;
int g_hookBreaks = 0;  // breaks the hook heard of (those queued for the dispatch may go with the protocol)
DTDWORD Attention(ProtPtr prot, ConnPtr conn, DTDWORD event) {
    if (event != DT_EVENT_BROKEN) return 0;
    ++g_hookBreaks;
    if (g_onBreak == OnBreak::ClosesTheConnection) DTCloseConnection(prot->TProtocol, conn->ConnID);
    if (g_onBreak == OnBreak::ClosesTheProtocol) DTCloseProtocol(prot->TProtocol);
    return 0;
}

// The write that fails: blocks holding that control PDU alone, or (0) blocks of data.
int g_failPdu = -1;
int g_failed = 0;
// Once the first write (the socket-open request) is made, the n-th allocation from then on
// fails (0: none); the buffers' resize to the granted block size is among them.
long g_failAllocAfterOpenRequest = 0;
int FailChosenWrite(ConnPtr, const char* block, int len) {
    if (g_failAllocAfterOpenRequest > 0) {
        qvdt::FailAllocationAfter(g_failAllocAfterOpenRequest);
        g_failAllocAfterOpenRequest = 0;
    }
    if (g_failPdu < 0) return 0;
    const DTUDWORD pdu = DTGetOSPFlowPacketType(const_cast<char*>(block), len);
    if (pdu != static_cast<DTUDWORD>(g_failPdu)) return 0;
    ++g_failed;
    return -2;  // the peer is gone
}

class HostilePeer : public ::testing::Test {
protected:
    void SetUp() override {
        osptcp::ResetSettings();
        g_events.clear();
        g_replyOnData = false;
        g_onBreak = OnBreak::Nothing;
        g_failPdu = -1;
        g_failed = 0;
        g_failAllocAfterOpenRequest = 0;
        g_hookBreaks = 0;
        DTSetTimeFunction(Clock);
        ASSERT_EQ(DTInit(), 0);
        ASSERT_EQ(DTLoadProtocol(GetOSP()), DT_PROT_OSP);
        ASSERT_EQ(DTInitProtocol(DT_PROT_OSP, 32768 + 8), 0);
        ASSERT_EQ(DTOpenProtocol(DT_PROT_OSP), 0);
        ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, Record), 0);
        DTInstallAttention(Attention);
        osptcp::SetWriteFault(FailChosenWrite);
    }
    void TearDown() override {
        osptcp::SetWriteFault(nullptr);
        qvdt::FailAllocationAfter(0);
        while (DT != nullptr) DTShutDown();
        osptcp::ResetSettings();
    }

    static OSPInfoConnRec Info(int port, DTUWORD interval = 120) {
        return osptest::ConnInfo("127.0.0.1", port, osptest::SocketParams(8192, interval, 1));
    }
    // Connects to a serving peer; the socket connection or -1.
    static DTDWORD Connect(osptest::PeerProcess& peer, DTUWORD interval = 120) {
        const std::string ready = peer.Wait("READY");
        if (ready.empty()) return -1;
        OSPInfoConnRec info = Info(std::stoi(ready.substr(6)), interval);
        return DTOpenConnection(DT_PROT_OSP, &info, CM_OSP);
    }
    // A listener of this side on an ephemeral port; the port.
    static int Listen() {
        OSPInfoConnRec info = Info(0, 600);
        const DTDWORD service = DTEnableConnections(DT_PROT_OSP, &info, CM_OSP);
        ConnPtr l = service >= 0 ? DTGetConnFromServiceID(DT_PROT_OSP, service, DT_CONN_LISTEN) : nullptr;
        struct sockaddr_in a{};
        socklen_t len = sizeof a;
        if (l == nullptr || getsockname(static_cast<int>(l->SocketID), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return -1;
        return ntohs(a.sin_port);
    }
    static int Count(DTDWORD type, DTDWORD connID) {
        int n = 0;
        for (const auto& e : g_events) n += e.type == type && e.connID == connID;
        return n;
    }
    static int Count(DTDWORD type) {
        int n = 0;
        for (const auto& e : g_events) n += e.type == type;
        return n;
    }
    // Connections of the protocol still open (status 4 or 5); none when the protocol is closed.
    static int StillOpen() {
        ProtPtr p = DTGetProt(DT_PROT_OSP, nullptr);
        int n = 0;
        if (p != nullptr && p->Status == 2)
            osptcp::ForEachConn(p, [&](ConnPtr c) {
                n += c->Status == DT_CONN_OPEN || c->Status == DT_CONN_READING;
                return true;
            });
        return n;
    }
    static ConnPtr Conn(DTDWORD id) { return DTGetConnFromID(DT_PROT_OSP, id); }
    static bool ProtocolOpen() {
        ProtPtr p = DT != nullptr ? DTGetProt(DT_PROT_OSP, nullptr) : nullptr;
        return p != nullptr && p->Status == 2;
    }
};

// A block of one control packet on channel 0: the PDU identifier and nothing else.
std::string ControlBlockHex(uint32_t pdu) {
    char hex[64];
    std::snprintf(hex, sizeof hex, "%08x%08x%08x%08x%08x%08x", 16u, 1u, 1u, 0u, 4u, pdu);
    return hex;
}

// ---------------------------------------------------------------------------------------------
// The peer breaks during X: the write at that step fails.

struct BreakCase {
    const char* during;
    int pdu;              // the control PDU whose write fails (0: a data block)
    int socketBreaks;     // broken events the host hears of the socket (none when it never knew it)
    // Of those, the ones delivered to its receivers: an open that failed answers for its socket
    // itself, so the break of that socket, heard by the event hook, is not delivered after it.
    int delivered = socketBreaks;
};

class PeerBreaksDuring : public HostilePeer, public ::testing::WithParamInterface<OnBreak> {};

TEST_P(PeerBreaksDuring, EachStepThatSendsBreaksOnceAndLeavesNothingOpen) {
    const BreakCase cases[] = {
        {"alive send", SOCKET_ALIVE_ID, 1},
        {"probe echo", OSP_PROBE_ID, 1},
        {"channel answer", OSP_OPEN_CHANNEL_RES_ID, 1},
        {"negotiation answer", SOCKET_OPEN_RES_ID, 0},
        {"synchronous wait", OSP_PROBE_ID, 1, 0},
        {"dispatch", 0, 1},
        {"channel close answer", OSP_CLOS_CHANNEL_RES_ID, 1},
        {"protocol error answer", OSP_PROTOCOL_ERROR_ID, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.during);
        TearDown();
        SetUp();
        g_onBreak = GetParam();
        const std::string during = c.during;
        DTDWORD sock = -1;
        if (during == "alive send") {
            osptest::PeerProcess peer({"--listen", "0", "--alive-interval", "10"});
            sock = Connect(peer, 10);
            ASSERT_GT(sock, 0);
            ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
            peer.Pump(20ms);
            g_failPdu = c.pdu;
            g_skip += 5;  // an alive is due every 10 / 2 seconds
            // The receive pass itself sends it, then must not read the socket it broke.
            osptcp::MangConn(DTGetProt(DT_PROT_OSP, nullptr));
            EXPECT_EQ(g_failed, 1);
            peer.Pump(100ms);
            EXPECT_EQ(peer.Wait("EOF", 5s), "EOF");
        } else if (during == "probe echo" || during == "dispatch") {
            osptest::PeerProcess peer({"--listen", "0"});
            sock = Connect(peer);
            ASSERT_GT(sock, 0);
            ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
            const DTDWORD ch = DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr);
            ASSERT_GT(ch, 0xFFFF);
            g_failPdu = c.pdu;
            if (during == "dispatch") {
                g_replyOnData = true;
                peer.Cmd("send " + std::to_string(ch >> 16) + " 5 64");
            } else {
                peer.Cmd("probe");
            }
            EXPECT_TRUE(peer.PumpUntil([&] { return g_failed > 0; }, 5s));
            EXPECT_EQ(peer.Wait("EOF", 5s), "EOF");
            if (g_onBreak == OnBreak::Nothing) {
                EXPECT_EQ(Count(DT_EVENT_BROKEN, ch), 1);
            }
        } else if (during == "channel close answer" || during == "protocol error answer") {
            osptest::PeerProcess peer({"--listen", "0"});
            sock = Connect(peer);
            ASSERT_GT(sock, 0);
            ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
            const DTDWORD ch = DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr);
            ASSERT_GT(ch, 0xFFFF);
            g_failPdu = c.pdu;
            if (during == "channel close answer") {
                peer.Cmd("close " + std::to_string(ch >> 16));
            } else {
                peer.Cmd("raw " + ControlBlockHex(0x7abc));  // a PDU nobody knows
            }
            // A hook that closes the protocol on the channel's break leaves no socket to answer on.
            EXPECT_TRUE(peer.PumpUntil([&] { return g_failed > 0 || !ProtocolOpen(); }, 5s));
            EXPECT_EQ(peer.Wait("EOF", 5s), "EOF");
        } else if (during == "channel answer" || during == "negotiation answer") {
            const int port = Listen();
            ASSERT_GT(port, 0);
            g_failPdu = c.pdu;
            osptest::PeerProcess peer({"--connect", "127.0.0.1:" + std::to_string(port)});
            if (during == "channel answer") {
                ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
                peer.Cmd("open 0 2");
            }
            EXPECT_TRUE(peer.PumpUntil([&] { return g_failed > 0; }, 5s));
            EXPECT_EQ(peer.Wait("EOF", 5s), "EOF");
            peer.Pump(50ms);
            for (const auto& e : g_events)
                if (e.type == DT_EVENT_ESTABLISHED && e.connID <= 0xFFFF) sock = e.connID;
            if (during == "negotiation answer") {
                EXPECT_EQ(sock, -1);  // never established
            }
        } else {
            // The server sends a probe before its socket-open answer: the echo is written while
            // the open waits, and fails.
            osptest::PeerProcess peer({"--listen", "0", "--probes-before-answer", "1"});
            g_failPdu = c.pdu;
            EXPECT_EQ(Connect(peer), -1);
            EXPECT_EQ(g_failed, 1);
            EXPECT_FALSE(peer.Wait("EOF", 5s).empty());
            for (const auto& e : g_events)
                if (e.type == DT_EVENT_BROKEN && e.connID <= 0xFFFF) sock = e.connID;
        }
        osptest::PeerProcess idle({"--listen", "0"});
        idle.Pump(200ms);
        // Exactly one break is heard of the socket, and none of anything that never existed. A
        // hook that closes the protocol hears of the first break only: the rest went with it.
        if (g_onBreak == OnBreak::ClosesTheProtocol) {
            EXPECT_EQ(g_hookBreaks, c.socketBreaks);
            EXPECT_EQ(ProtocolOpen(), c.socketBreaks == 0);
        } else {
            EXPECT_EQ(sock > 0 ? Count(DT_EVENT_BROKEN, sock) : 0, c.delivered);
        }
        for (const auto& e : g_events) EXPECT_LE(Count(DT_EVENT_BROKEN, e.connID), 1) << e.connID;
        EXPECT_EQ(StillOpen(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(HostDoesNothing, PeerBreaksDuring, ::testing::Values(OnBreak::Nothing));
INSTANTIATE_TEST_SUITE_P(HostClosesTheConnection, PeerBreaksDuring, ::testing::Values(OnBreak::ClosesTheConnection));
INSTANTIATE_TEST_SUITE_P(HostClosesTheProtocol, PeerBreaksDuring, ::testing::Values(OnBreak::ClosesTheProtocol));

// A block whose probe echo breaks the socket is not queued: the broken connection gets no
// receive record and counts no received bytes.
TEST_F(HostilePeer, ABlockWhoseAnswerBrokeTheSocketIsNotQueued) {
    {
        osptest::PeerProcess peer({"--listen", "0"});
        const DTDWORD sock = Connect(peer);
        ASSERT_GT(sock, 0);
        ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
        ConnPtr c = Conn(sock);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(c->Stat, nullptr);
        const DTUDWORD before = c->Stat->NumBytesApplRecv;
        g_failPdu = OSP_PROBE_ID;
        peer.Cmd("probe");
        ProtPtr prot = DTGetProt(DT_PROT_OSP, nullptr);
        for (int i = 0; i < 500 && g_failed == 0; ++i) {
            {
                // The records stay while the pass holds them: what it left on them is seen.
                const osptcp::HoldRecords hold;
                osptcp::MangConn(prot);
                if (g_failed > 0) {
                    EXPECT_EQ(c->Stat != nullptr ? c->Stat->NumBytesApplRecv : before, before);
                    int blocks = 0;  // only the break is reported
                    for (DTLPtr e = DT->LRcv; e != nullptr; e = e->NextList) {
                        const auto* r = static_cast<const RcvRec*>(e->Data);
                        blocks += r->ConnID == sock && r->Type == DT_EVENT_DATA;
                    }
                    EXPECT_EQ(blocks, 0);
                }
            }
            peer.Pump(10ms);
        }
        EXPECT_EQ(g_failed, 1);
        EXPECT_EQ(peer.Wait("EOF", 5s), "EOF");
        EXPECT_EQ(StillOpen(), 0);
    }
}

// The buffers of a socket are resized to the granted block size once the negotiation is
// answered: whichever allocation fails from the request on, an open that fails closes its
// socket, and one that succeeds closes it when asked; no descriptor is left behind.
TEST_F(HostilePeer, AnOpenWhoseBuffersCannotBeResizedClosesItsSocket) {
    int failedOpens = 0;
    for (long n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        osptest::PeerProcess peer({"--listen", "0"});
        const std::string ready = peer.Wait("READY");
        ASSERT_FALSE(ready.empty());
        const int descriptors = OpenDescriptors();
        g_failAllocAfterOpenRequest = n;
        OSPInfoConnRec info = Info(std::stoi(ready.substr(6)));
        const DTDWORD sock = DTOpenConnection(DT_PROT_OSP, &info, CM_OSP);
        g_failAllocAfterOpenRequest = 0;
        qvdt::FailAllocationAfter(0);
        if (sock < 0) {
            ++failedOpens;
            EXPECT_EQ(Count(DT_EVENT_BROKEN), 0);  // the host never knew the connection
        } else {
            EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, sock), 0);
        }
        EXPECT_EQ(OpenDescriptors(), descriptors);
        EXPECT_EQ(peer.Wait("EOF", 5s), "EOF");  // the peer sees the socket end
        EXPECT_EQ(StillOpen(), 0);
    }
    EXPECT_GT(failedOpens, 0);
}

// The host's hook closes the whole protocol when an alive write breaks the socket, in the
// receive pass and in the supervision pass: both stop there, touching no record of it again.
TEST_F(HostilePeer, AHookThatClosesTheProtocolOnABrokenAliveEndsThePass) {
    for (const bool receivePass : {true, false}) {
        SCOPED_TRACE(receivePass ? "receive pass" : "supervision pass");
        TearDown();
        SetUp();
        g_onBreak = OnBreak::ClosesTheProtocol;
        osptest::PeerProcess peer({"--listen", "0", "--alive-interval", "10"});
        const DTDWORD sock = Connect(peer, 10);
        ASSERT_GT(sock, 0);
        // A second connection after it in the walk, whose record goes too.
        osptest::PeerProcess other({"--listen", "0", "--alive-interval", "600"});
        ASSERT_GT(Connect(other, 600), 0);
        peer.Pump(20ms);
        g_failPdu = SOCKET_ALIVE_ID;
        g_skip += 5;
        ProtPtr prot = DTGetProt(DT_PROT_OSP, nullptr);
        if (receivePass) {
            osptcp::MangConn(prot);
        } else {
            osptcp::AliveConn(prot);
        }
        EXPECT_EQ(g_failed, 1);
        EXPECT_NE(prot->Status, 2);
        EXPECT_EQ(peer.Wait("EOF", 5s), "EOF");
        EXPECT_EQ(other.Wait("EOF", 5s), "EOF");
    }
}

// The server answers the socket-open request with 300 probes and hangs up: the echoes written
// while the open waits meet a closed socket. The open fails, once, and nothing stays open.
TEST_F(HostilePeer, ProbesInsteadOfTheSocketOpenAnswerThenAHangUpFailTheOpen) {
    osptest::PeerProcess peer({"--listen", "0", "--probes-before-answer", "300", "--close-before-answer"});
    EXPECT_EQ(Connect(peer), -1);
    peer.Pump(200ms);
    EXPECT_LE(Count(DT_EVENT_BROKEN), 1);
    EXPECT_EQ(StillOpen(), 0);
}

// ---------------------------------------------------------------------------------------------
// Hostile grants and floods.

TEST_F(HostilePeer, AGrantedAliveIntervalBelowTheMinimumIsRaised) {
    struct {
        int granted;
        DTUWORD taken;
    } cases[] = {{0, 120}, {1, 10}, {9, 10}, {10, 10}, {30, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.granted);
        osptest::PeerProcess peer({"--listen", "0", "--grant-interval", std::to_string(c.granted)});
        const DTDWORD sock = Connect(peer, 30);
        ASSERT_GT(sock, 0);
        ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
        EXPECT_EQ(osptcp::SocketData(Conn(sock))->PRM.AliveInterval, c.taken);
        // An interval of 0 or 1 taken as it is sends an alive on every pass.
        peer.Pump(300ms);
        peer.Cmd("stats");
        const std::string stats = peer.Wait("STATS");
        EXPECT_NE(stats.find("alives=0"), std::string::npos) << stats;
        EXPECT_EQ(Count(DT_EVENT_BROKEN, sock), 0);
        EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, sock), 0);
    }
}

TEST_F(HostilePeer, AGrantedChannelNumberThatIsZeroOrAlreadyInUseFailsTheOpen) {
    {
        osptest::PeerProcess peer({"--listen", "0", "--grant-channel", "0"});
        const DTDWORD sock = Connect(peer);
        ASSERT_GT(sock, 0);
        // A new socket is negotiating until a receive pass opens it; the answer waits of the
        // connect and of the channel open make such a pass only when an answer is late (on a
        // busy machine both can be early), so one is made here.
        osptcp::MangConn(DTGetProt(DT_PROT_OSP, nullptr));
        ASSERT_EQ(Conn(sock)->Status, DT_CONN_OPEN);
        EXPECT_EQ(DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr), -1);
        ASSERT_NE(Conn(sock), nullptr);
        EXPECT_EQ(Conn(sock)->Status, DT_CONN_OPEN);  // the socket itself is untouched
        EXPECT_EQ(StillOpen(), 1);
        EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, sock), 0);
    }
    osptest::PeerProcess peer({"--listen", "0", "--grant-channel", "5"});
    const DTDWORD sock = Connect(peer);
    ASSERT_GT(sock, 0);
    const DTDWORD first = DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr);
    ASSERT_EQ(first, (5 << 16) + sock);
    ASSERT_FALSE(peer.Wait("CHOPEN").empty());
    EXPECT_EQ(DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr), -1);
    ASSERT_FALSE(peer.Wait("CHOPEN").empty());
    // The first channel still carries its messages, and only it answers to its identifier.
    EXPECT_NE(Conn(first)->Status, DT_CONN_BROKEN);
    peer.Cmd("expect 5 3 64");
    for (int i = 0; i < 3; ++i) {
        std::string m = osptest::Numbered(i, 64);
        ASSERT_EQ(DTSendMessage(DT_PROT_OSP, first, m.data(), 64, nullptr, 0, 0), 0);
    }
    EXPECT_EQ(peer.Wait("RECEIVED"), "RECEIVED 5 3");
    peer.Cmd("send 5 4 64");
    EXPECT_TRUE(peer.PumpUntil([&] { return Count(DT_EVENT_DATA, first) == 4; }, 5s));
    int holders = 0;
    osptcp::ForEachConn(DTGetProt(DT_PROT_OSP, nullptr), [&](ConnPtr c) {
        holders += c->ConnID == first && c->Status != DT_CONN_BROKEN;
        return true;
    });
    EXPECT_EQ(holders, 1);
}

TEST_F(HostilePeer, DataBlocksBeforeTheSocketOpenAnswerAreBounded) {
    {
        // A few are queued, and the open succeeds.
        osptest::PeerProcess peer({"--listen", "0", "--blocks-before-answer", "5"});
        const DTDWORD sock = Connect(peer);
        EXPECT_GT(sock, 0);
        EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, sock), 0);
    }
    osptest::PeerProcess peer({"--listen", "0", "--blocks-before-answer", "5000"});
    EXPECT_EQ(Connect(peer), -1);
    EXPECT_LE(DTGetRcvQueueSize(), static_cast<DTUDWORD>(osptcp::kMaxBlocksBeforeOpenAnswer) + 8);
    EXPECT_FALSE(peer.Wait("EOF", 10s).empty());
    EXPECT_EQ(StillOpen(), 0);
}

TEST_F(HostilePeer, ControlAnswersForAPeerThatNeverReadsAreBounded) {
    osptest::PeerProcess peer({"--listen", "0", "--rcvbuf", "4096"});
    const DTDWORD sock = Connect(peer);
    ASSERT_GT(sock, 0);
    ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
    peer.Cmd("pauseread");
    ASSERT_FALSE(peer.Wait("PAUSED").empty());
    peer.Cmd("probeflood 100000");
    // The echoes cannot go out; past the bound the socket is not read, so the flood stalls.
    peer.Pump(3000ms);
    ConnPtr c = Conn(sock);
    ASSERT_NE(c, nullptr);
    EXPECT_LE(c->NumSnd, osptcp::kControlBacklogLimit + 64);
    EXPECT_EQ(c->Status == DT_CONN_OPEN || c->Status == DT_CONN_READING, true);
    // Once the peer reads again, everything is answered and the socket is read again.
    peer.Cmd("resumeread");
    EXPECT_FALSE(peer.Wait("FLOODED", 30s).empty());
    EXPECT_TRUE(peer.PumpUntil([&] { return Conn(sock) != nullptr && Conn(sock)->NumSnd == 0; }, 30s));
    // Every probe was echoed: reading stopped, nothing was dropped.
    std::string stats;
    for (const auto end = qvtest::DeadlineIn(std::chrono::seconds(30));
         stats.find("probes=100000 ") == std::string::npos && std::chrono::steady_clock::now() < end;) {
        peer.Cmd("stats");
        stats = peer.Wait("STATS", 5s);
        peer.Pump(100ms);
    }
    EXPECT_NE(stats.find("probes=100000 "), std::string::npos) << stats;
    EXPECT_EQ(Count(DT_EVENT_BROKEN, sock), 0);
}

}  // namespace
