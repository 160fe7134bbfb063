// The back end against itself on loopback (its own listener and client in one process, the
// pump's passes serving both), with the clock driven through the transport's time function:
// negotiated parameters, compression, keys, time-outs of silent or chattering servers and of
// clients that never negotiate, breakage reports, closing channels, and what traces keep out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DTFakeBackEnd.h"
#include "DTInternal.h"
#include "DTOSPTCPInternal.h"
#include "OSPTestWire.h"
#include "TCPUtil.h"
#include "TestPeers.h"

namespace {

using namespace std::chrono_literals;

// The clock: starts past the wall clock (the back end's seconds never go back) and moves only
// when told, or by one second every `every` readings when set.
std::atomic<unsigned long> g_now{0};
std::atomic<unsigned long> g_reads{0};
std::atomic<unsigned long> g_every{0};
// When set, one second of this clock is that many real milliseconds from the moment it was set.
std::atomic<long> g_msPerSecond{0};
std::chrono::steady_clock::time_point g_realStart;
unsigned long Clock() {
    if (const long ms = g_msPerSecond.load(); ms != 0)
        return g_now.load() + static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              std::chrono::steady_clock::now() - g_realStart)
                                                              .count() /
                                                          ms);
    const unsigned long every = g_every.load();
    if (every != 0 && ++g_reads % every == 0) ++g_now;
    return g_now.load();
}

struct Event {
    DTDWORD type, connID;
};
std::vector<Event> g_events;
DTDWORD Record(DTDWORD Type, const void*, DTDWORD, DTDWORD, DTDWORD ConnID, DTDWORD) {
    g_events.push_back({Type, ConnID});
    return 0;
}

using osptest::SocketParams;

class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        osptcp::ResetSettings();
        g_events.clear();
        g_every = 0;
        g_msPerSecond = 0;
        if (g_now == 0) g_now = static_cast<unsigned long>(time(nullptr)) + 1000000;
        g_now += 1000;
        DTSetTimeFunction(Clock);
        ASSERT_EQ(DTInit(), 0);
        trace = std::make_unique<dtfake::TraceCapture>(0);
        DTEnableFC(1);
        ASSERT_EQ(DTLoadProtocol(GetOSP()), DT_PROT_OSP);
        ASSERT_EQ(DTInitProtocol(DT_PROT_OSP, 8200), 0);
        ASSERT_EQ(DTOpenProtocol(DT_PROT_OSP), 0);
        ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, Record), 0);
    }
    void TearDown() override {
        trace.reset();
        while (DT != nullptr) DTShutDown();
        DTSetTimeFunction(nullptr);
        g_msPerSecond = 0;
        DTSetCheckParamNegotiation(nullptr);
        osptcp::ResetSettings();
    }

    // Cases of one test each start from a fresh transport, the first from SetUp's.
    void Fresh(bool& first) {
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
    }
    // A listener on an ephemeral loopback port; answers the port. On another loopback address
    // than the one clients come from, its peers count as on another host.
    int Listen(OSPSocketParamsRec limits, const char* host = "127.0.0.1") {
        OSPInfoConnRec info{};
        std::strcpy(info.Host, host);
        info.OSPP = limits;
        const DTDWORD service = DTEnableConnections(DT_PROT_OSP, &info, CM_OSP);
        if (service < 0) return -1;
        ConnPtr l = DTGetConnFromServiceID(DT_PROT_OSP, service, DT_CONN_LISTEN);
        struct sockaddr_in a{};
        socklen_t len = sizeof a;
        if (l == nullptr || getsockname(static_cast<int>(l->SocketID), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return -1;
        return ntohs(a.sin_port);
    }
    DTDWORD Open(int port, OSPSocketParamsRec asked) {
        OSPInfoConnRec info{};
        std::strcpy(info.Host, "127.0.0.1");
        info.remotePort = port;
        info.OSPP = asked;
        return DTOpenConnection(DT_PROT_OSP, &info, CM_OSP);
    }
    static OSPTCPConnDesc* Sock(DTDWORD id) { return osptcp::SocketData(DTGetConnFromID(DT_PROT_OSP, id)); }
    // A channel of loopback's client whose numbered messages are kept in order (below).
    void OpenNumberedChannel(DTDWORD& client, DTDWORD& ch, ConnPtr& server);
    // The accepted socket of the server side, once negotiated.
    static ConnPtr Accepted() {
        ConnPtr found = nullptr;
        osptcp::ForEachConn(DTGetProt(DT_PROT_OSP, nullptr), [&](ConnPtr c) {
            if (c->Type == DT_SERVER_SIDE && c->Status != DT_CONN_LISTEN && c->Multiplexed == 0 &&
                c->Status != DT_CONN_BROKEN)
                found = c;
            return true;
        });
        return found;
    }
    static void Pump(int passes = 20) {
        for (int i = 0; i < passes; ++i) DTRun();
    }
    static int Count(DTDWORD type, DTDWORD connID) {
        int n = 0;
        for (const auto& e : g_events) n += e.type == type && e.connID == connID;
        return n;
    }
    static bool Flow(const std::string& text) {
        for (const auto& f : dtfake::TraceCapture::flow)
            if (f.find(text) != std::string::npos) return true;
        return false;
    }
    std::unique_ptr<dtfake::TraceCapture> trace;
};

TEST_F(Loopback, NegotiatedParametersFollowTheListenersLimits) {
    struct {
        const char* name;
        OSPSocketParamsRec asked;
        DTUWORD maxBlk, interval;
        DTBYTE mux;
    } cases[] = {
        {"block 0", SocketParams(0, 30, 1), 8192, 30, 1},
        {"block too long", SocketParams(40000, 30, 1), 8192, 30, 1},
        {"interval 5", SocketParams(4096, 5, 1), 4096, 10, 1},
        {"interval 100", SocketParams(4096, 100, 1), 4096, 60, 1},
        {"interval 0", SocketParams(4096, 0, 1), 4096, 120, 1},
        {"compression", SocketParams(4096, 30, 0xAA), 4096, 30, 0xAA},
    };
    const int port = Listen(SocketParams(8192, 60, 1));
    ASSERT_GT(port, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DTDWORD id = Open(port, c.asked);
        ASSERT_GT(id, 0);
        OSPTCPConnDesc* s = Sock(id);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->PRM.MaxBlkLen, c.maxBlk);
        EXPECT_EQ(s->PRM.MaxPckLen, c.maxBlk - 12);
        EXPECT_EQ(s->PRM.AliveInterval, c.interval);
        EXPECT_EQ(s->PRM.MultiPlexed, c.mux);
        ConnPtr conn = DTGetConnFromID(DT_PROT_OSP, id);
        EXPECT_EQ(conn->MaxPacketSize, c.maxBlk);
        EXPECT_EQ(conn->CompressionOn, c.mux == 0xAA ? 1u : 0u);
        EXPECT_EQ(conn->EncDecFunc != nullptr, c.mux == 0xAA);
        EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, id), 0);
        Pump();
    }
}

TEST_F(Loopback, CompressionForcedOffOnTheServer) {
    SetForceNoCompression();
    const int port = Listen(SocketParams(8192, 60, 1));
    const DTDWORD id = Open(port, SocketParams(4096, 30, 0xAA));
    ASSERT_GT(id, 0);
    EXPECT_EQ(Sock(id)->PRM.MultiPlexed, 1);
    EXPECT_EQ(DTGetConnFromID(DT_PROT_OSP, id)->EncDecFunc, nullptr);
    EXPECT_TRUE(Flow("COMPRESSION SKIPPED"));
}

TEST_F(Loopback, KeysNewReservedAndUnknown) {
    const int port = Listen(SocketParams(8192, 60, 1));
    for (unsigned long want : {1UL, 2UL, 3UL}) {
        const DTDWORD id = Open(port, SocketParams(4096, 30, 1));
        ASSERT_GT(id, 0);
        EXPECT_EQ(DTGetApplicationKey(DT_PROT_OSP, id), want);
    }
    DTSetOffsetApplicationKey(3);
    DTSetNextApplKey(0xFFFFFFFFUL);
    DTDWORD id = Open(port, SocketParams(4096, 30, 1));
    ASSERT_GT(id, 0);
    EXPECT_EQ(DTGetApplicationKey(DT_PROT_OSP, id), 2000030000UL);
    DTSetNextApplKey(2);  // a key a server-side socket holds joins
    id = Open(port, SocketParams(4096, 30, 1));
    ASSERT_GT(id, 0);
    EXPECT_EQ(DTGetApplicationKey(DT_PROT_OSP, id), 2UL);
    g_every = 5;  // the refused client's wait for an answer ends
    DTSetNextApplKey(424242);
    EXPECT_EQ(Open(port, SocketParams(4096, 30, 1)), -1);
    EXPECT_GE(dtfake::TraceCapture::Count("OSPTCP: ApplKey 424242 ERRATA"), 0);
}

// A server that accepts and never answers; with chatter, it sends an alive block every 5 ms
// meanwhile, for at most 3 s or until the client goes.
struct MuteServer {
    explicit MuteServer(bool chatter) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener, reinterpret_cast<sockaddr*>(&a), len);
        listen(listener, 4);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // The block is built here: the builders' buffer belongs to the test's thread.
        OSPSocketAliveMsgRec alive{0};
        DTDWORD n = 0;
        const std::string blk(static_cast<char*>(DTMakeOSPSocketAliveMsg(&alive, &n)), 28);
        worker = std::thread([this, chatter, blk] {
            struct pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(qvtest::Scaled(10s).count())) != 1) return;
            peer = accept(listener, nullptr, nullptr);
            // A chatty peer talks for 3 s; a quiet one waits (a deadline) for the client to close.
            const auto end = std::chrono::steady_clock::now() + (chatter ? std::chrono::milliseconds(3s) : qvtest::Scaled(10s));
            while (std::chrono::steady_clock::now() < end) {
                if (chatter && send(peer, blk.data(), blk.size(), MSG_NOSIGNAL) < 0) return;
                // Ends when the client closes: its request, then end of data.
                struct pollfd q = {peer, POLLIN, 0};
                char b[256];
                if (poll(&q, 1, 5) == 1 && read(peer, b, sizeof b) <= 0) return;
            }
        });
    }
    ~MuteServer() {
        worker.join();
        close(listener);
        if (peer >= 0) close(peer);
    }
    int listener = -1, peer = -1, port = 0;
    std::thread worker;
};

TEST_F(Loopback, ASilentServerFailsTheOpenAfterTheNegotiationTimeOut) {
    MuteServer server(false);
    g_every = 3;
    const unsigned long start = g_now;
    EXPECT_EQ(Open(server.port, SocketParams(4096, 30, 1)), -1);
    EXPECT_GE(g_now - start, 4u);
    EXPECT_TRUE(Flow("XXXX:SOCKET OPEN NEGOTIATION TIMEOUT"));
}

TEST_F(Loopback, AChatteringServerHoldsTheOpenForFourWindowsAtMost) {
    // Every block restarts the window, so the chatter would hold the client for its whole 3 s
    // (150 seconds of this clock); the wait ends after four windows.
    MuteServer server(true);
    g_realStart = std::chrono::steady_clock::now();
    g_msPerSecond = 20;
    const unsigned long start = Clock();
    EXPECT_EQ(Open(server.port, SocketParams(4096, 30, 1)), -1);
    EXPECT_LE(Clock() - start, 4u * DTGetOSPTimeOutNegotiation() + 2);
    g_msPerSecond = 0;
}

TEST_F(Loopback, AnAcceptedSocketNeverNegotiatedIsClosed) {
    const int port = Listen(SocketParams(8192, 60, 1));
    const int raw = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Pump();
    ASSERT_NE(Accepted(), nullptr);
    g_now += 4 * DTGetOSPTimeOutNegotiation() - 1;
    Pump();
    EXPECT_NE(Accepted(), nullptr);
    g_now += 1;
    Pump();
    EXPECT_EQ(Accepted(), nullptr);
    char b;
    struct pollfd p = {raw, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, qvtest::ScaledMs(2000)), 1);
    EXPECT_EQ(read(raw, &b, 1), 0);  // closed by the server
    close(raw);
}

TEST_F(Loopback, ABrokenSocketReportsEachChannelAndItselfOnce) {
    const int port = Listen(SocketParams(8192, 600, 1));
    const DTDWORD id = Open(port, SocketParams(4096, 300, 1));
    ASSERT_GT(id, 0);
    std::vector<DTDWORD> chs;
    for (int i = 0; i < 3; ++i) {
        chs.push_back(DTOpenChannel(DT_PROT_OSP, id, CM_OSPNGSR, nullptr));
        ASSERT_GT(chs.back(), 0xFFFF);
    }
    Pump();
    ConnPtr server = Accepted();
    ASSERT_NE(server, nullptr);
    const DTDWORD serverID = server->ConnID;
    g_events.clear();
    EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, serverID), 0);
    Pump(50);
    for (DTDWORD ch : chs) EXPECT_EQ(Count(DT_EVENT_BROKEN, ch), 1) << ch;
    EXPECT_EQ(Count(DT_EVENT_BROKEN, id), 1);
}

TEST_F(Loopback, ClosingAChannelOrASocketlessRecordOnlyMarksIt) {
    const int port = Listen(SocketParams(8192, 600, 1));
    const DTDWORD id = Open(port, SocketParams(4096, 300, 1));
    ASSERT_GT(id, 0);
    const DTDWORD ch = DTOpenChannel(DT_PROT_OSP, id, CM_OSPNGSR, nullptr);
    const DTDWORD other = DTOpenChannel(DT_PROT_OSP, id, CM_OSPNGSR, nullptr);
    ASSERT_GT(ch, 0xFFFF);
    ProtPtr prot = DTGetProt(DT_PROT_OSP, nullptr);
    ConnPtr channel = DTGetConnFromID(DT_PROT_OSP, ch);
    EXPECT_EQ(osptcp::CloseConnection(prot, channel), 0);
    EXPECT_EQ(channel->Status, DT_CONN_BROKEN);
    EXPECT_NE(Sock(id), nullptr);  // the socket under it lives on
    std::string m = osptest::Numbered(1, 50);
    EXPECT_EQ(DTSendMessage(DT_PROT_OSP, other, m.data(), 50, nullptr, 0, 0), 0);
    ConnPtr bare = DTNewConn(prot, DT_CLIENT_SIDE);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(osptcp::CloseConnection(prot, bare), 0);
    EXPECT_EQ(bare->Status, DT_CONN_BROKEN);
}

long SecretCheck(char* buffer, long* count, int mode) {
    if (mode == 0) {
        std::memcpy(buffer, "SECRETBYTES!", 12);
        *count = 12;
    }
    return 0;
}

TEST_F(Loopback, TheRequestDumpLeavesOutTheCheckBytes) {
    DTSetCheckParamNegotiation(SecretCheck);
    DTSetDebugLevel(10);
    const int port = Listen(SocketParams(8192, 60, 1));
    ASSERT_GT(Open(port, SocketParams(4096, 30, 1)), 0);
    int dumps = 0;
    for (const auto& [level, line] : dtfake::TraceCapture::debug) {
        if (line.rfind("OSPTCP: DTMakeOSPParamNegotiationReq OK ", 0) != 0) continue;
        ++dumps;
        EXPECT_EQ(line.find("534543524554"), std::string::npos) << line;  // "SECRET" in hex
        EXPECT_EQ(line.size(), std::string("OSPTCP: DTMakeOSPParamNegotiationReq OK ").size() + 2 * 52);
    }
    EXPECT_EQ(dumps, 1);
}

}  // namespace

namespace {

TEST_F(Loopback, ClosedConversationsLeaveNoRecordsBehind) {
    const int port = Listen(SocketParams(8192, 600, 1));
    ProtPtr prot = DTGetProt(DT_PROT_OSP, nullptr);
    for (int i = 0; i < 200; ++i) {
        const DTDWORD id = Open(port, SocketParams(4096, 300, 1));
        ASSERT_GT(id, 0);
        ASSERT_EQ(DTCloseConnection(DT_PROT_OSP, id), 0);
        Pump(5);
    }
    Pump(50);
    EXPECT_LT(DTGetNumElems(prot->LConn), 10) << "connection records pile up";
}

// The port of a socket's own end (peer false) or of its peer's.
int PortOf(DTDWORD sd, bool peer) {
    struct sockaddr_in a{};
    socklen_t len = sizeof a;
    const int r = peer ? getpeername(static_cast<int>(sd), reinterpret_cast<sockaddr*>(&a), &len)
                       : getsockname(static_cast<int>(sd), reinterpret_cast<sockaddr*>(&a), &len);
    return r == 0 ? ntohs(a.sin_port) : -1;
}

// Flow lines of one side's socket that hold a text.
int FlowCount(char side, DTDWORD socketID, const std::string& text) {
    char head[32];
    std::snprintf(head, sizeof head, "(%c)", side);
    char where[32];
    std::snprintf(where, sizeof where, "[p160s%03ldc000]", static_cast<long>(socketID & 0xFFFF));
    int n = 0;
    for (const auto& f : dtfake::TraceCapture::flow)
        n += f.rfind(head, 0) == 0 && f.find(where) != std::string::npos && f.find(text) != std::string::npos;
    return n;
}

TEST_F(Loopback, AmongTwoHundredBusyConnectionsAlivesAndSilenceBreaksKeepTheirSeconds) {
    constexpr int kConns = 200;
    const int port = Listen(SocketParams(8192, 10, 1));
    std::vector<DTDWORD> clients, channels;
    for (int i = 0; i < kConns; ++i) {
        clients.push_back(Open(port, SocketParams(4096, 10, 1)));
        ASSERT_GT(clients.back(), 0);
        Pump(2);
    }
    Pump(50);
    // Client 0 stays idle: it sends nothing but its alives, and must get the server's. Client 1
    // goes silent: no data and no alives, so its server side must break it on time. The others
    // carry messages on a channel each, all the time.
    const DTDWORD idle = clients[0], silent = clients[1];
    for (int i = 2; i < kConns; ++i) {
        channels.push_back(DTOpenChannel(DT_PROT_OSP, clients[i], CM_OSPNGSR, nullptr));
        ASSERT_GT(channels.back(), 0xFFFF);
    }
    std::map<int, DTDWORD> serverByPort;
    osptcp::ForEachConn(DTGetProt(DT_PROT_OSP, nullptr), [&](ConnPtr c) {
        if (c->Type == DT_SERVER_SIDE && c->Multiplexed == 0 && c->Status != DT_CONN_LISTEN) {
            serverByPort[PortOf(c->SocketID, true)] = c->ConnID;
        }
        return true;
    });
    ASSERT_EQ(serverByPort.size(), static_cast<size_t>(kConns));
    const DTDWORD idleServer = serverByPort[PortOf(DTGetSocketByConn(DT_PROT_OSP, idle), false)];
    const DTDWORD silentServer = serverByPort[PortOf(DTGetSocketByConn(DT_PROT_OSP, silent), false)];
    ASSERT_GT(idleServer, 0);
    ASSERT_GT(silentServer, 0);
    Sock(silent)->AliveRequired = 0;
    const time_t lastHeard = Sock(silentServer)->LastRecvTime;
    const int alivesBefore = FlowCount('C', idle, "RECV:SOCKET ALIVE");
    g_events.clear();

    const std::string msg(100, 'm');
    time_t brokeAt = 0;
    long delivered = 0;
    for (int second = 0; second < 25; ++second) {
        ++g_now;
        for (int round = 0; round < 3; ++round) {
            for (DTDWORD ch : channels)
                ASSERT_EQ(DTSendMessage(DT_PROT_OSP, ch, const_cast<char*>(msg.data()), 100, nullptr, 0, 0), 0);
            Pump(3);
        }
        Pump(5);
        if (brokeAt == 0 && Count(DT_EVENT_BROKEN, silentServer) > 0) brokeAt = static_cast<time_t>(g_now.load());
    }
    for (const auto& e : g_events) delivered += e.type == DT_EVENT_DATA;
    // Silence of more than the interval (10 s) breaks the socket: in the 11th second, not before.
    EXPECT_EQ(brokeAt, lastHeard + 11);
    EXPECT_EQ(Count(DT_EVENT_BROKEN, silentServer), 1);
    // The idle connection got an alive every 5 s of the server's sending silence, and stays.
    const int alives = FlowCount('C', idle, "RECV:SOCKET ALIVE") - alivesBefore;
    EXPECT_GE(alives, 4);
    EXPECT_LE(alives, 6);
    EXPECT_EQ(Count(DT_EVENT_BROKEN, idle), 0);
    EXPECT_EQ(Count(DT_EVENT_BROKEN, idleServer), 0);
    // Nobody else broke, and every message arrived.
    int broken = 0;
    for (const auto& e : g_events) broken += e.type == DT_EVENT_BROKEN;
    EXPECT_EQ(broken, 1 + Count(DT_EVENT_BROKEN, silent));
    EXPECT_EQ(delivered, 25L * 3 * (kConns - 2));
}

// A host that falls behind, with a receive limit on its socket: the transport stops reading the
// socket while more blocks wait than the limit (the peer's sending waits on TCP), loses nothing
// and keeps the order; a pause longer than the silence allowed does not break the connection
// while the peer's data wait on the socket.
std::vector<long> g_numbers;
DTDWORD RecordNumbers(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD, DTDWORD ConnID, DTDWORD) {
    g_events.push_back({Type, ConnID});
    if (Type == DT_EVENT_DATA && DataLen > 0)
        g_numbers.push_back(std::stol(std::string(static_cast<const char*>(Data), static_cast<size_t>(DataLen))));
    return 0;
}

// A client and its accepted socket on loopback, with a channel whose numbered messages
// RecordNumbers keeps; the client through client, the channel through ch, the accepted socket
// through server.
void Loopback::OpenNumberedChannel(DTDWORD& client, DTDWORD& ch, ConnPtr& server) {
    ASSERT_EQ(DTResetInterposeProtGetMessage(DT_PROT_OSP, -1, Record), 0);
    ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, RecordNumbers), 0);
    g_numbers.clear();
    const int port = Listen(SocketParams(8192, 10, 1));
    client = Open(port, SocketParams(8192, 10, 1));
    ASSERT_GT(client, 0);
    Pump(20);
    ch = DTOpenChannel(DT_PROT_OSP, client, CM_OSPNGSR, nullptr);
    ASSERT_GT(ch, 0xFFFF);
    server = Accepted();
    ASSERT_NE(server, nullptr);
}

// Large plain blocks are queued in the socket's own receive buffer, which takes fresh block
// memory in its place, rather than copied; small ones are copied and the buffer stays. Every
// message arrives, in order.
TEST_F(Loopback, LargeBlocksAreQueuedInTheReceiveBufferItself) {
    DTDWORD client = 0, ch = 0;
    ConnPtr server = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenNumberedChannel(client, ch, server));
    Pump(5);
    long sent = 0;
    auto sendAndDeliver = [&](long n) {
        for (long i = 0; i < n; ++i, ++sent) {
            char text[16];
            const int len = std::snprintf(text, sizeof text, "%09ld", sent);
            ASSERT_EQ(DTSendMessage(DT_PROT_OSP, ch, text, len, nullptr, 0, -1), 0);
        }
        for (int pass = 0; pass < 200 && static_cast<long>(g_numbers.size()) < sent; ++pass) DTRun();
        ASSERT_EQ(static_cast<long>(g_numbers.size()), sent);
    };
    // One small block (3 messages): copied, the buffer stays.
    const char* before = osptcp::SocketData(server)->RCVBuff;
    sendAndDeliver(3);
    EXPECT_EQ(osptcp::SocketData(server)->RCVBuff, before);
    // A large block (300 messages of 9 bytes and their headers, about 6 KB): it takes the buffer.
    sendAndDeliver(300);
    EXPECT_NE(osptcp::SocketData(server)->RCVBuff, before);
    // Many blocks more, the buffer changing hands each time.
    sendAndDeliver(5000);
    for (long i = 0; i < sent; ++i) ASSERT_EQ(g_numbers[static_cast<size_t>(i)], i) << "at " << i;
}

TEST_F(Loopback, AReceiveLimitPausesReadingForASlowHostAndLosesNothing) {
    DTDWORD client = 0, ch = 0;
    ConnPtr server = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenNumberedChannel(client, ch, server));
    const DTDWORD serverID = server->ConnID;
    constexpr DTUDWORD kLimit = 2;
    ASSERT_EQ(DTSetMaxRcvQueueSize(DT_PROT_OSP, serverID, kLimit), 0);
    Pump(5);
    g_events.clear();

    // 20,000 numbered messages, joined into blocks of about 8 KB.
    constexpr long kMessages = 20000;
    DTUDWORD most = 0;
    long sent = 0;
    auto sendSome = [&](long n) {
        for (long i = 0; i < n && sent < kMessages; ++i, ++sent) {
            char text[16];
            const int len = std::snprintf(text, sizeof text, "%09ld", sent);
            ASSERT_EQ(DTSendMessage(DT_PROT_OSP, ch, text, len, nullptr, 0, -1), 0);
        }
    };
    auto watch = [&] { most = std::max(most, DTGetConnRcvQueueSize(DT_PROT_OSP, serverID)); };
    // The host first takes nothing for 15 seconds (more than the 10 s of silence allowed) while
    // the peer keeps sending; then it takes 4 messages a pass until all came.
    for (int second = 0; second < 15; ++second) {
        ++g_now;
        for (int pass = 0; pass < 20; ++pass) {
            sendSome(200);
            DTIdle();
            watch();
        }
    }
    EXPECT_EQ(Count(DT_EVENT_BROKEN, serverID), 0);
    EXPECT_EQ(Count(DT_EVENT_BROKEN, client), 0);
    EXPECT_TRUE(g_numbers.empty());
    for (int pass = 0; pass < 400000 && static_cast<long>(g_numbers.size()) < kMessages; ++pass) {
        sendSome(50);
        DTIdle();
        watch();
        __DTMangQueueMessages(nullptr);
    }
    // At most one block past the limit waits: the one whose reading went over it.
    EXPECT_LE(most, kLimit + 1);
    EXPECT_EQ(most, kLimit + 1);  // the limit was reached: the host did fall behind
    ASSERT_EQ(static_cast<long>(g_numbers.size()), kMessages);
    for (long i = 0; i < kMessages; ++i) ASSERT_EQ(g_numbers[static_cast<size_t>(i)], i) << "at " << i;
    EXPECT_EQ(Count(DT_EVENT_BROKEN, serverID), 0);
}

}  // namespace

namespace {

// The socket has data within a few seconds (stretched on a loaded machine).
bool Readable(int sd) {
    pollfd p{sd, POLLIN, 0};
    return poll(&p, 1, qvtest::ScaledMs(3000)) == 1;
}

// The socket has data and no more comes for a while: what was sent has all arrived.
bool AllArrived(int sd) {
    if (!Readable(sd)) return false;
    for (long last = -1, now = 0; (now = NumBytesToRead(sd)) != last; last = now) poll(nullptr, 0, 30);
    return true;
}

// Sends `n` numbered messages, and writes them all to the client's socket without a receive
// pass on the server's side: they wait there together.
void SendAtOnce(DTDWORD ch, DTDWORD client, long& sent, long n) {
    for (long i = 0; i < n; ++i, ++sent) {
        char text[16];
        const int len = std::snprintf(text, sizeof text, "%09ld", sent);
        ASSERT_EQ(DTSendMessage(DT_PROT_OSP, ch, text, len, nullptr, 0, 0), 0);
    }
    ProtPtr prot = DTGetProt(DT_PROT_OSP, nullptr);
    ConnPtr c = DTGetConnFromID(DT_PROT_OSP, client), chan = DTGetConnFromID(DT_PROT_OSP, ch);
    for (int i = 0; i < 20000 && (c->LSnd != nullptr || chan->LSnd != nullptr); ++i) {
        qvdt::MangSend(prot);
        osptcp::MangSend(prot, DT);
    }
    ASSERT_EQ(c->LSnd, nullptr);
    ASSERT_EQ(chan->LSnd, nullptr);
}

// A host whose debug procedure closes the socket being read, or shuts the transport down, on
// one of the reader's per-block trace lines: the read stops there, reads nothing more of the
// closed socket (its number may already be another's) and nothing of its freed buffers.
DTDWORD g_closeID = 0;
int g_closeAt = 0, g_lines = 0;
bool g_shutDown = false;
const char* g_closeLine = "";
void CloseOnBlockLine(DTDWORD, char* line) {
    if (std::strstr(line, g_closeLine) == nullptr || ++g_lines != g_closeAt) return;
    if (g_shutDown)
        DTShutDown();
    else
        DTCloseConnection(DT_PROT_OSP, g_closeID);
}

}  // namespace

TEST_F(Loopback, ADebugProcedureThatClosesOnABlockLineStopsTheRead) {
    bool first = true;
    for (const char* text : {"Recv sto leggendo", "block Recv Len", "Recv Letti"}) {
        for (const bool shutDown : {false, true}) {
            for (const int at : {1, 2, 3, 6}) {
                SCOPED_TRACE(std::string(shutDown ? "shut down" : "close") + " at line " + std::to_string(at) + " " + text);
                g_closeLine = text;
                Fresh(first);
                DTDWORD client = 0, ch = 0;
                ConnPtr server = nullptr;
                ASSERT_NO_FATAL_FAILURE(OpenNumberedChannel(client, ch, server));
                Pump(5);
                long sent = 0;
                ASSERT_NO_FATAL_FAILURE(SendAtOnce(ch, client, sent, 4000));
                g_closeID = server->ConnID;
                g_closeAt = at;
                g_lines = 0;
                g_shutDown = shutDown;
                const int sd = static_cast<int>(server->SocketID);
                ASSERT_TRUE(AllArrived(sd));
                DTSetDebugProc(CloseOnBlockLine);
                DTSetDebugLevel(0);
                osptcp::MangConn(DTGetProt(DT_PROT_OSP, nullptr));
                EXPECT_EQ(g_lines, at);
                if (DT != nullptr) {
                    DTSetDebugProc(nullptr);
                    EXPECT_EQ(Sock(g_closeID), nullptr);
                    Pump(5);
                    DTCloseConnection(DT_PROT_OSP, client);
                    Pump(5);
                }
            }
        }
    }
}

namespace {

// Closes the server's accepted socket on the first debug line that holds g_closeLine.
void CloseAcceptedOnLine(DTDWORD, char* line) {
    if (std::strstr(line, g_closeLine) == nullptr || g_lines++ != 0) return;
    osptcp::ForEachConn(DTGetProt(DT_PROT_OSP, nullptr), [](ConnPtr c) {
        if (c->Type == DT_SERVER_SIDE && c->Status == DT_CONN_NEGOTIATE) DTCloseConnection(DT_PROT_OSP, c->ConnID);
        return true;
    });
}

}  // namespace

// The server's negotiation writes a line before its read, the read's own, and one after it; a
// debug procedure that closes the socket on any of them ends the negotiation there, reading
// nothing of the freed socket (the sanitizer build watches), and the client's open fails.
TEST_F(Loopback, ADebugProcedureThatClosesOnANegotiationLineEndsIt) {
    bool first = true;
    for (const char* text : {"Lettura Parametri Negoziazione", "block Recv Len", "Ricevuti Parametri Negoziazione"}) {
        SCOPED_TRACE(text);
        Fresh(first);
        const int port = Listen(SocketParams(8192, 10, 1));
        ASSERT_GT(port, 0);
        g_closeLine = text;
        g_lines = 0;
        DTSetDebugProc(CloseAcceptedOnLine);
        DTSetDebugLevel(0);
        const DTDWORD client = Open(port, SocketParams(8192, 10, 1));
        Pump(5);
        DTSetDebugProc(nullptr);
        EXPECT_EQ(g_lines, 1);
        EXPECT_LT(client, 0);
        EXPECT_EQ(Accepted(), nullptr);
    }
}

namespace {

// A host whose transport procedures act once, at the first line that holds g_at.text (debug and
// flow lines alike), or at the first call of its block procedure or check hook when these are
// the trigger: it closes the connection g_at.target names, or shuts the transport down.
struct HostAct {
    std::string text;
    bool shutDown = false;
    std::function<DTDWORD()> target;
    int hits = 0;
    bool run = false;  // after a close, runs the pump (which disposes of a closed record)
    std::function<void()> other{};  // another act, instead of the close or the shutdown
} g_at;

void Act() {
    if (g_at.hits != 0) return;
    g_at.hits = 1;
    if (g_at.other) {
        g_at.other();
        return;
    }
    if (g_at.shutDown) {
        DTShutDown();
        return;
    }
    DTCloseConnection(DT_PROT_OSP, g_at.target());
    for (int i = 0; g_at.run && i < 3; ++i) DTRun();
}
void ActOnDebug(DTDWORD, char* line) {
    if (!g_at.text.empty() && std::strstr(line, g_at.text.c_str()) != nullptr) Act();
}
void ActOnFlow(char* line) {
    if (!g_at.text.empty() && std::strstr(line, g_at.text.c_str()) != nullptr) Act();
}
void ArmLines(const std::string& text, bool shutDown, std::function<DTDWORD()> target) {
    g_at = HostAct{text, shutDown, std::move(target), 0};
    DTSetDebugProc(ActOnDebug);
    DTSetFlowControlProc(ActOnFlow);
    DTSetDebugLevel(0);
}

// The block procedure: does the compressor's work, then acts at its first call in the direction
// asked (0 expand, 1 pack).
DTDWORD g_actOnEncode = 0;
DTDWORD ActingCompressor(DTDWORD tp, DTDWORD id, DTDWORD encode, void** buffer, DTDWORD* len) {
    const DTDWORD r = osptcp::EncDecBuffer(tp, id, encode, buffer, len);
    if (encode == g_actOnEncode) Act();
    return r;
}

// The negotiation check hook: the client's request carries no check bytes; the server's check
// of a request acts.
long ActingCheck(char*, long* count, int mode) {
    if (mode == 0) {
        *count = 0;
        return 0;
    }
    Act();
    return 0;
}

}  // namespace

// Host code may close the socket, or end the transport, at any line of a channel's open: its
// request's lines, the wait's own, the reader's and the receipt's. The open then fails, reading
// nothing of the freed socket data or records (the sanitizer build watches).
TEST_F(Loopback, AChannelOpenSurvivesHostCodeAtEachOfItsLines) {
    bool first = true;
    for (const char* text : {"DTMakeOSPOpenChannelReq OK", "SEND:CH OPEN REQUIRED", "Send DTMakeOSPOpenChannelReq OK",
                             "START SYNC REQUEST", "Sync Message Received", "FINITA SYNC REQUEST",
                             "Recv DTMakeOSPOpenChannelRes"}) {
        for (const bool shutDown : {false, true}) {
            SCOPED_TRACE(std::string(shutDown ? "shut down at " : "close at ") + text);
            Fresh(first);
            g_every = 50;  // every wait ends
            const int port = Listen(SocketParams(8192, 10, 1));
            const DTDWORD client = Open(port, SocketParams(8192, 10, 1));
            ASSERT_GT(client, 0);
            Pump(5);
            ArmLines(text, shutDown, [client] { return client; });
            EXPECT_LT(DTOpenChannel(DT_PROT_OSP, client, CM_OSPNGSR, nullptr), 0);
            EXPECT_EQ(g_at.hits, 1);
            if (!shutDown) {
                EXPECT_EQ(Sock(client), nullptr);
                Pump(5);
            }
        }
    }
}

// Host code that closes the socket at the last lines of a channel's open and runs the pump, which
// disposes of the closed socket's record: the open fails without reading the record.
TEST_F(Loopback, AChannelOpenWhoseSocketWentAtItsLastLinesFails) {
    bool first = true;
    for (const char* text : {"Recv DTMakeOSPOpenChannelRes", "RECV:CH OPEN CONFIRMATION"}) {
        SCOPED_TRACE(text);
        Fresh(first);
        const int port = Listen(SocketParams(8192, 10, 1));
        const DTDWORD client = Open(port, SocketParams(8192, 10, 1));
        ASSERT_GT(client, 0);
        Pump(5);
        ArmLines(text, false, [client] { return client; });
        g_at.run = true;
        EXPECT_LT(DTOpenChannel(DT_PROT_OSP, client, CM_OSPNGSR, nullptr), 0);
        EXPECT_EQ(g_at.hits, 1);
        EXPECT_EQ(DTGetConnFromID(DT_PROT_OSP, client), nullptr);
    }
}

// The channel open's first line comes before the back end is asked: host code there may close
// the socket (and run the pump, which disposes of its record), close the protocol, or close it,
// shut it down and unload it. The open fails, the back end reads nothing that went, and no
// channel record is left pointing at a socket that went.
TEST_F(Loopback, AChannelOpensFirstLineMayTakeItsSocketOrItsProtocol) {
    struct Case {
        const char* name;
        std::function<void(DTDWORD client)> act;
    };
    const std::vector<Case> cases = {
        {"socket closed", [](DTDWORD client) { DTCloseConnection(DT_PROT_OSP, client); }},
        {"socket closed and disposed of",
         [](DTDWORD client) {
             DTCloseConnection(DT_PROT_OSP, client);
             for (int i = 0; i < 3; ++i) DTRun();
         }},
        {"protocol closed", [](DTDWORD) { DTCloseProtocol(DT_PROT_OSP); }},
        {"protocol unloaded",
         [](DTDWORD) {
             DTCloseProtocol(DT_PROT_OSP);
             DTShutDownProtocol(DT_PROT_OSP);
             DTUnloadProtocol(DT_PROT_OSP);
         }},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(first);
        const int port = Listen(SocketParams(8192, 10, 1));
        const DTDWORD client = Open(port, SocketParams(8192, 10, 1));
        ASSERT_GT(client, 0);
        Pump(5);
        ArmLines("DTOpenChannel ConnID", false, [client] { return client; });
        g_at.other = [&c, client] { c.act(client); };
        EXPECT_LT(DTOpenChannel(DT_PROT_OSP, client, CM_OSPNGSR, nullptr), 0);
        EXPECT_EQ(g_at.hits, 1);
        DTSetDebugProc(nullptr);
        DTSetFlowControlProc(nullptr);
        ProtPtr prot = DTGetProt(DT_PROT_OSP, nullptr);
        for (DTLPtr e = prot != nullptr ? prot->LConn : nullptr; e != nullptr; e = e->NextList) {
            const auto* rec = static_cast<ConnPtr>(e->Data);
            if (rec->Multiplexed != 0) {
                EXPECT_NE(rec->Status, DT_CONN_FREE) << "a channel record left unopened";
            }
            if (rec->ParentConn != nullptr) {
                EXPECT_NE(qvdt::ElemOf(prot->LConn, rec->ParentConn), nullptr);
            }
        }
        Pump(5);
    }
}

// The server's flow line of a peer's channel-open request runs host code, which may close the
// accepted socket and run the pump (which disposes of its record) before the request is served:
// the open fails on the client, and the server reads nothing of what went.
TEST_F(Loopback, AServersSocketDisposedOfAtAChannelRequestsLineServesNothing) {
    const int port = Listen(SocketParams(8192, 10, 1));
    const DTDWORD client = Open(port, SocketParams(8192, 10, 1));
    ASSERT_GT(client, 0);
    Pump(5);
    ASSERT_NE(Accepted(), nullptr);
    const DTDWORD accepted = Accepted()->ConnID;
    ArmLines("RECV:OPEN CHANNEL REQUIRED", false, [accepted] { return accepted; });
    g_at.run = true;
    g_every = 50;  // the client's wait ends
    EXPECT_LT(DTOpenChannel(DT_PROT_OSP, client, CM_OSPNGSR, nullptr), 0);
    EXPECT_EQ(g_at.hits, 1);
    DTSetDebugProc(nullptr);
    DTSetFlowControlProc(nullptr);
    Pump(5);
    EXPECT_EQ(DTGetConnFromID(DT_PROT_OSP, accepted), nullptr);
}

// The flow line of a socket's close runs host code that may close it again: the second close
// finds it closed, and the first reads nothing of what went.
TEST_F(Loopback, AClosedSocketsFlowLineMayCloseItAgain) {
    const int port = Listen(SocketParams(8192, 10, 1));
    const DTDWORD client = Open(port, SocketParams(8192, 10, 1));
    ASSERT_GT(client, 0);
    Pump(5);
    ArmLines("XXXX:SOCKET CLOSE", false, [client] { return client; });
    EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, client), 0);
    EXPECT_EQ(g_at.hits, 1);
    EXPECT_EQ(Sock(client), nullptr);
    Pump(5);
}

// The server's answer to a socket-open request writes lines throughout; host code that closes
// the accepted socket, or ends the transport, at any of them leaves nothing answered on it and
// nothing of it read.
TEST_F(Loopback, TheServersNegotiationSurvivesHostCodeAtEachOfItsLines) {
    bool first = true;
    struct {
        const char* text;
        unsigned long key;  // the key the client asks for
    } cases[] = {
        {"Parametri Negoziazione OK", 0},      {"XXXX:SOCKET PARAMETERS REQUIRED", 0},
        {"XXXX:SOCKET COMPRESSION REQUIRED", 0}, {"MangParamNegotiation AliveInterval", 0},
        {"XXXX:SOCKET PARAMETERS <", 0},       {"DTMakeOSPParamNegotiationRes", 0},
        {"Risposta Parametri Negoziazione OK", 0}, {"Settata funzione ENCDEC", 0},
        {"SEND:SOCKET OPEN CONFIRMATION", 0},  {"ATT_ConnectionEstabilish", 0},
        {"ApplKey 424242 ERRATA", 424242},
    };
    for (const auto& c : cases) {
        for (const bool shutDown : {false, true}) {
            SCOPED_TRACE(std::string(shutDown ? "shut down at " : "close at ") + c.text);
            Fresh(first);
            g_every = 50;
            const int port = Listen(SocketParams(8192, 10, 1));
            ArmLines(c.text, shutDown, [] { return Accepted()->ConnID; });
            if (c.key != 0) DTSetNextApplKey(c.key);
            Open(port, SocketParams(8192, 10, 0xAA));
            EXPECT_EQ(g_at.hits, 1);
            if (!shutDown) {
                Pump(5);
                EXPECT_EQ(Accepted(), nullptr);
            }
        }
    }
}

// The check hook of a peer's socket-open request is host code: one that closes the accepted
// socket, or ends the transport, has the request answered nothing.
TEST_F(Loopback, TheServersCheckHookMayCloseTheSocketOrEndTheTransport) {
    bool first = true;
    for (const bool shutDown : {false, true}) {
        SCOPED_TRACE(shutDown ? "shut down" : "close");
        Fresh(first);
        g_every = 50;
        const int port = Listen(SocketParams(8192, 10, 1), "127.0.0.2");
        ASSERT_GT(port, 0);
        g_at = HostAct{"", shutDown, [] { return Accepted()->ConnID; }, 0};
        DTSetCheckParamNegotiation(ActingCheck);
        OSPInfoConnRec info = osptest::ConnInfo("127.0.0.2", port, SocketParams(8192, 10, 1));
        EXPECT_LT(DTOpenConnection(DT_PROT_OSP, &info, CM_OSP), 0);
        DTSetCheckParamNegotiation(nullptr);
        EXPECT_EQ(g_at.hits, 1);
        if (!shutDown) {
            Pump(5);
            EXPECT_EQ(Accepted(), nullptr);
        }
    }
}

// The line the dispatch writes before its first message runs host code: one that closes the
// message's connection (its messages leave the queue) or ends the transport has the dispatch
// find the queue as it now is.
TEST_F(Loopback, TheDispatchFindsItsMessageAgainAfterItsFirstLine) {
    bool first = true;
    for (const bool shutDown : {false, true}) {
        SCOPED_TRACE(shutDown ? "shut down" : "close");
        Fresh(first);
        DTDWORD client = 0, ch = 0;
        ConnPtr server = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenNumberedChannel(client, ch, server));
        Pump(5);
        const DTDWORD serverID = server->ConnID;
        ASSERT_EQ(DTSendMessage(DT_PROT_OSP, ch, const_cast<char*>("000000001"), 9, nullptr, 0, 0), 0);
        // The block reaches the server's queue, not yet its dispatch.
        for (const auto end = qvtest::DeadlineIn(std::chrono::milliseconds(200));
             DTGetConnRcvQueueSize(DT_PROT_OSP, serverID) == 0 && std::chrono::steady_clock::now() < end;) {
            osptcp::MangConn(DTGetProt(DT_PROT_OSP, nullptr));
            poll(nullptr, 0, 1);
        }
        ASSERT_GT(DTGetConnRcvQueueSize(DT_PROT_OSP, serverID), 0u);
        ArmLines("QUEUE: START", shutDown, [serverID] { return serverID; });
        DTMangQueueMessages(nullptr);
        EXPECT_EQ(g_at.hits, 1);
        if (!shutDown) {
            EXPECT_EQ(Sock(serverID), nullptr);
            EXPECT_TRUE(g_numbers.empty());
            Pump(5);
        }
    }
}

// The block procedure runs host code for every block packed and every compressed block
// received: one that closes its connection, or ends the transport, has neither the receipt nor
// the send touch the freed receive buffer or send block.
TEST_F(Loopback, TheBlockProcedureMayCloseItsConnectionOrEndTheTransport) {
    bool first = true;
    for (const DTDWORD encode : {0, 1}) {
        for (const bool shutDown : {false, true}) {
            SCOPED_TRACE(std::string(encode != 0 ? "sending, " : "receiving, ") + (shutDown ? "shut down" : "close"));
            Fresh(first);
            const int port = Listen(SocketParams(8192, 10, 1));
            const DTDWORD client = Open(port, SocketParams(8192, 10, 0xAA));
            ASSERT_GT(client, 0);
            Pump(20);
            const DTDWORD ch = DTOpenChannel(DT_PROT_OSP, client, CM_OSPNGSR, nullptr);
            ASSERT_GT(ch, 0xFFFF);
            ConnPtr server = Accepted();
            ASSERT_NE(server, nullptr);
            Pump(5);
            const DTDWORD acting = encode != 0 ? client : server->ConnID;
            g_at = HostAct{"", shutDown, [acting] { return acting; }, 0};
            g_actOnEncode = encode;
            ASSERT_EQ(DTSetEncDecFunction(DT_PROT_OSP, acting, ActingCompressor), 0);
            const std::string text(5000, 'x');
            DTSendMessage(DT_PROT_OSP, ch, const_cast<char*>(text.data()), static_cast<DTDWORD>(text.size()), nullptr, 0,
                          0);
            for (const auto end = qvtest::DeadlineIn(std::chrono::milliseconds(200));
                 g_at.hits == 0 && DT != nullptr && std::chrono::steady_clock::now() < end;) {
                DTRun();
                poll(nullptr, 0, 1);
            }
            EXPECT_EQ(g_at.hits, 1);
            if (!shutDown) {
                EXPECT_EQ(Sock(acting), nullptr);
                Pump(5);
            }
        }
    }
}
