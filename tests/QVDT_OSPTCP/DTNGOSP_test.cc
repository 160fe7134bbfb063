// The OSP back end with tunnels on loopback: protocol discovery of accepted peers (the raw
// tunnel's 52-byte request, longer requests, silence, no tunnel, heads no tunnel settles on),
// and client opens against the library's own tunnelled server in another process and against the
// Python OSP peer, including a server that never answers. The clock is the transport's time
// function; the client's one-second answer waits go through the back end's wait seam. Also the
// HTTP tunnel's two legs under a host that closes either at its lines or from its loop.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes its allocator holds for the program.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "ActAtALine.h"
#include "DTFakeBackEnd.h"
#include "DTHTTPTunnel.h"
#include "HTTPTunnel.h"
#include "HTTPTunnelHarness.h"
#include "DTOSPTCPInternal.h"
#include "OSPPeerProcess.h"
#include "OpenDescriptors.h"
#include "OSPTestWire.h"
#include "TCPUtil.h"
#include "TestPeers.h"

namespace {

using namespace std::chrono_literals;

std::atomic<unsigned long> g_now{0};
// While a test stalls it, the clock moves a second every thousand readings: a loop that spins
// until a deadline of the clock ends, and shows in the count of readings.
std::atomic<bool> g_stalling{false};
std::atomic<unsigned long> g_clockReads{0};
unsigned long Clock() {
    if (g_stalling.load() && ++g_clockReads % 1000 == 0) ++g_now;
    return g_now.load();
}

OSPSocketParamsRec Params(DTUWORD maxBlk, DTBYTE mux) {
    OSPSocketParamsRec p{};
    p.MaxBlkLen = maxBlk;
    p.MaxPckLen = maxBlk - 12;
    p.MultiPlexed = mux;
    p.Alive = 1;
    p.AliveInterval = 60;
    return p;
}

// A socket-open request as a raw peer sends it; a proxy string makes it a version-2 request.
std::string Request(const char* proxy) {
    OSPSocketParamsRec p = Params(4096, 1);
    std::strncpy(p.ProxyString, proxy, sizeof p.ProxyString - 1);
    DTDWORD len = 0;
    auto* req = static_cast<char*>(DTMakeOSPParamNegotiationReq(&p, 0, &len));
    return req != nullptr ? std::string(req, static_cast<size_t>(len)) : std::string();
}

// A request carrying the negotiation check's extra bytes.
long CheckBytes(char* buffer, long* count, int mode) {
    if (mode == 0) {
        std::memcpy(buffer, "CHECKBYTES!!", 12);
        *count = 12;
    }
    return 0;
}
std::string CheckedRequest() {
    DTSetCheckParamNegotiation(CheckBytes);
    const std::string r = Request("");
    DTSetCheckParamNegotiation(nullptr);
    return r;
}

int ConnectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closed the socket (end of data or reset) within the limit, with nothing
// sent before.
bool ClosedUnanswered(int fd, std::chrono::milliseconds limit) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char b[256];
    return recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0;
}

// A tunnel that never makes up its mind, counting what it was shown.
int g_maybeCalls = 0;
int g_maybeLongest = 0;
DTDetectResult AlwaysMaybe(ConnPtr, char*, int len) {
    ++g_maybeCalls;
    if (len > g_maybeLongest) g_maybeLongest = len;
    return DTDetectMaybe;
}

int g_waits = 0;
int CountedWait(int) {
    ++g_waits;
    return 0;
}

// Starts the transport with this back end, listening or not.
void StartTransport() {
    ASSERT_EQ(DTInit(), 0);
    ASSERT_EQ(DTLoadProtocol(GetNGOSP()), DT_PROT_OSP);
    ASSERT_EQ(DTInitProtocol(DT_PROT_OSP, 8200), 0);
    ASSERT_EQ(DTOpenProtocol(DT_PROT_OSP), 0);
}

int Listen() {
    OSPInfoConnRec info{};
    std::strcpy(info.Host, "127.0.0.1");
    info.OSPP = Params(8192, 1);
    const DTDWORD service = DTEnableConnections(DT_PROT_OSP, &info, CM_OSP);
    if (service < 0) return -1;
    ConnPtr l = DTGetConnFromServiceID(DT_PROT_OSP, service, DT_CONN_LISTEN);
    struct sockaddr_in a{};
    socklen_t len = sizeof a;
    if (l == nullptr || getsockname(static_cast<int>(l->SocketID), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

DTDWORD Open(int port, DTBYTE mux) {
    OSPInfoConnRec info{};
    std::strcpy(info.Host, "127.0.0.1");
    info.remotePort = port;
    info.OSPP = Params(4096, mux);
    return DTOpenConnection(DT_PROT_OSP, &info, CM_OSP);
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        osptcp::ResetSettings();
        if (g_now == 0) g_now = static_cast<unsigned long>(time(nullptr)) + 1000000;
        g_now += 1000;
        DTSetTimeFunction(Clock);
        StartTransport();
        trace = std::make_unique<dtfake::TraceCapture>(0);
        prot = DTGetProt(DT_PROT_OSP, nullptr);
        port = Listen();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        trace.reset();
        while (DT != nullptr) DTShutDown();
        DTSetTimeFunction(nullptr);
        osptcp::ResetSettings();
    }
    // One receive pass of the back end.
    void Pass() { prot->IdleProc(prot, prot->DT); }
    // Connects a raw peer and runs passes until the back end holds its accepted socket.
    ConnPtr AcceptRaw() {
        fd = ConnectTo(port);
        for (const auto end = qvtest::DeadlineIn(std::chrono::seconds(2));
             Accepted() == nullptr && std::chrono::steady_clock::now() < end;) {
            Pass();
            poll(nullptr, 0, 1);
        }
        return Accepted();
    }
    ConnPtr Accepted() {
        ConnPtr found = nullptr;
        osptcp::ForEachConn(prot, [&](ConnPtr c) {
            if (c->Type == DT_SERVER_SIDE && c->Status != DT_CONN_LISTEN && c->Status != DT_CONN_BROKEN &&
                c->Multiplexed == 0)
                found = c;
            return true;
        });
        return found;
    }
    // Writes all of data and waits until the back end's socket can read it all.
    void Write(const std::string& data) {
        ASSERT_EQ(send(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        poll(nullptr, 0, 20);
    }
    ProtPtr prot = nullptr;
    int port = -1;
    int fd = -1;
    std::unique_ptr<dtfake::TraceCapture> trace;
};

TEST_F(Discovery, AVersionOneRequestIsAnsweredAndOpenInTheSamePass) {
    ConnPtr c = AcceptRaw();
    ASSERT_NE(c, nullptr);
    Pass();  // nothing to read yet: discovery waits
    ASSERT_EQ(c->Status, DT_CONN_NEGOTIATE);
    EXPECT_EQ(osptcp::SocketData(c)->WaitDetection, 1u);
    const std::string req = Request("");
    ASSERT_EQ(req.size(), 52u);
    Write(req);
    Pass();
    EXPECT_EQ(c->Status, DT_CONN_OPEN);
    EXPECT_EQ(osptcp::SocketData(c)->WaitDetection, 0u);
    EXPECT_EQ(osptcp::SocketData(c)->WaitNegotiation, 0u);
    ASSERT_NE(c->TunnelData, nullptr);
    EXPECT_EQ(*static_cast<DTTunnelDataType*>(c->TunnelData), TunnelData_OSP);
    EXPECT_EQ(c->GetProc, ngosp::OSPTCPGet);
    // The answer is a socket-open response with a key.
    const std::string head = osptest::ReadFor(fd, 8, 2s);
    ASSERT_EQ(head.size(), 8u);
    const uint32_t blk = osptest::Word(head.data()) & 0xFFFF;
    const std::string body = osptest::ReadFor(fd, blk, 2s);
    const std::string answer = head + body;
    OSPSocketParamsRec got{};
    unsigned long key = 0;
    EXPECT_EQ(DTGetOSPParamNegotiationRes(&got, &key, const_cast<char*>(answer.data()), static_cast<DTDWORD>(answer.size())), 0);
    EXPECT_EQ(key, 1UL);
    EXPECT_EQ(got.MaxBlkLen, 4096);
}

// The host's attention hook may refuse a peer on its established event, or end the transport
// there: the receive pass that answered the negotiation touches nothing of what went.
enum class OnEstablished { CloseTheConnection, EndTheTransport };
OnEstablished g_onEstablished = OnEstablished::CloseTheConnection;
int g_established = 0;
DTDWORD RefuseOnEstablished(ProtPtr, ConnPtr conn, DTDWORD event) {
    if (event != DT_EVENT_ESTABLISHED || conn->Multiplexed != 0) return 0;
    ++g_established;
    if (g_onEstablished == OnEstablished::CloseTheConnection) {
        DTCloseConnection(conn->TProtocol, conn->ConnID);
    } else {
        while (DT != nullptr) DTShutDown();
    }
    return 0;
}

TEST_F(Discovery, AHookThatRefusesThePeerOnItsEstablishedEvent) {
    for (const OnEstablished what : {OnEstablished::CloseTheConnection, OnEstablished::EndTheTransport}) {
        SCOPED_TRACE(what == OnEstablished::CloseTheConnection ? "closes the connection" : "ends the transport");
        if (DT == nullptr) {
            StartTransport();
            prot = DTGetProt(DT_PROT_OSP, nullptr);
            port = Listen();
            ASSERT_GT(port, 0);
        }
        g_onEstablished = what;
        g_established = 0;
        DTInstallAttention(RefuseOnEstablished);
        ConnPtr c = AcceptRaw();
        ASSERT_NE(c, nullptr);
        Write(Request(""));
        Pass();
        EXPECT_EQ(g_established, 1);
        // The peer got its answer, then saw its socket closed.
        const std::string head = osptest::ReadFor(fd, 8, 2s);
        ASSERT_EQ(head.size(), 8u);
        const std::string body = osptest::ReadFor(fd, osptest::Word(head.data()) & 0xFFFF, 2s);
        EXPECT_TRUE(ClosedUnanswered(fd, 2s));
        close(fd);
        fd = -1;
        if (what == OnEstablished::EndTheTransport) {
            EXPECT_EQ(DT, nullptr);
            continue;
        }
        EXPECT_EQ(Accepted(), nullptr);
        for (int i = 0; i < 3; ++i) DTRun();
        EXPECT_EQ(g_established, 1);
        EXPECT_EQ(Accepted(), nullptr);
    }
}

TEST_F(Discovery, LongerOrMalformedHeadsAreClosedUnanswered) {
    struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"version-2 request", Request("proxy.example:8080")},
        {"a request with the check bytes", CheckedRequest()},
        {"52 bytes that are no request", std::string(52, '\x07')},
        {"an HTTP head", "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(40, 'x')},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_GE(k.bytes.size(), 52u);
        ConnPtr c = AcceptRaw();
        ASSERT_NE(c, nullptr);
        Write(k.bytes);
        Pass();
        EXPECT_EQ(Accepted(), nullptr);
        EXPECT_TRUE(ClosedUnanswered(fd, 2s));
        close(fd);
        fd = -1;
    }
}

// Connections of the protocol still holding a tunnel's state.
int WithTunnelState(ProtPtr prot) {
    int n = 0;
    osptcp::ForEachConn(prot, [&](ConnPtr c) {
        n += c->TunnelData != nullptr ? 1 : 0;
        return true;
    });
    return n;
}

// Host code at a line of discovery or of its deadline, or of a tunnel's detection (the HTTP
// tunnel's refusal of other bytes, the raw tunnel's acceptance, the making of the HTTP tunnel's
// state), may close the accepted socket and run the pump (which disposes of its record), or end
// the transport: the pass reads nothing of what went (the sanitizer build watches), offers the
// bytes to no other tunnel and leaves no tunnel's state behind.
TEST_F(Discovery, HostCodeAtALineOfDiscoveryMayCloseTheSocketOrEndTheTransport) {
    struct Case {
        const char* line;
        std::string bytes;
        unsigned long advance;
        bool http = false;  // the HTTP tunnel attached after the raw one
    };
    const std::vector<Case> cases = {
        {"DISCOVERING PROTOCOL", std::string(52, '\x07'), 0},
        {"DISCOVERING RETURN", std::string(52, '\x07'), 0},
        {"Negoziazione TIMEOUT", "", 4 * DTGetOSPTimeOutNegotiation()},
        {"Tunnel NOT DETECTED", "GARBAGE" + std::string(45, 'x'), 0, true},
        {"OSPTCP Detected", Request(""), 0, true},
        {"OSPHTTP: Creating connection", "GET /index.html?crap=1+0 HTTP/1.0\r\n\r\n", 0, true},
    };
    bool first = true;
    for (const auto& k : cases) {
        for (const bool end : {false, true}) {
            SCOPED_TRACE(std::string(k.line) + (end ? ": end" : ": close"));
            if (!first) {
                TearDown();
                SetUp();
            }
            first = false;
            if (k.http) {
                ASSERT_EQ(DTLoadTunnel(GetHTTPTunnel()), 187);
                ASSERT_EQ(DTUseTunnel(DT_PROT_OSP, 187), 0);
            }
            ConnPtr c = AcceptRaw();
            ASSERT_NE(c, nullptr);
            const DTDWORD id = c->ConnID;
            qvtest::ArmLineAct(k.line, [end, id] {
                if (end) {
                    DTShutDown();
                    return;
                }
                DTCloseConnection(DT_PROT_OSP, id);
                for (int i = 0; i < 3; ++i) DTRun();
            });
            if (!k.bytes.empty()) Write(k.bytes);
            g_now += k.advance;
            for (int i = 0; i < 3 && DT != nullptr; ++i) DTRun();
            EXPECT_EQ(qvtest::g_lineAct.hits, 1);
            if (!end) {
                EXPECT_EQ(Accepted(), nullptr);
                EXPECT_EQ(WithTunnelState(prot), 0);
            }
            close(fd);
            fd = -1;
        }
    }
}

// The init's line runs host code, which may shut the protocol down and unload it: the init
// fails and reads nothing of the unloaded record (the sanitizer build watches).
TEST(TunnelledProtocol, AnInitWhoseProtocolIsUnloadedAtItsLineFails) {
    ASSERT_EQ(DTInit(), 0);
    ASSERT_EQ(DTLoadProtocol(GetNGOSP()), DT_PROT_OSP);
    qvtest::ArmLineAct("OSPTCP: InitProtocol", [] {
        DTShutDownProtocol(DT_PROT_OSP);
        DTUnloadProtocol(DT_PROT_OSP);
    });
    EXPECT_LT(DTInitProtocol(DT_PROT_OSP, 8200), 0);
    EXPECT_EQ(qvtest::g_lineAct.hits, 1);
    EXPECT_EQ(DTGetProt(DT_PROT_OSP, nullptr), nullptr);
    DTSetDebugProc(nullptr);
    DTSetFlowControlProc(nullptr);
    while (DT != nullptr) DTShutDown();
}

TEST_F(Discovery, ASilentPeerWaitsAndIsClosedAtTheDeadline) {
    ConnPtr c = AcceptRaw();
    ASSERT_NE(c, nullptr);
    const unsigned long limit = 4 * DTGetOSPTimeOutNegotiation();
    g_now += limit - 1;
    for (int i = 0; i < 5; ++i) Pass();
    EXPECT_EQ(Accepted(), c);
    EXPECT_EQ(c->Status, DT_CONN_NEGOTIATE);
    g_now += 1;
    Pass();
    EXPECT_EQ(Accepted(), nullptr);
    EXPECT_TRUE(ClosedUnanswered(fd, 2s));
}

TEST_F(Discovery, APeerStuckInNegotiationIsClosedAtTheDeadline) {
    // A tunnel recognised, but its request never completes: the raw tunnel's hand-over is taken
    // by a tunnel whose reads never finish.
    static DTTunnel stuck{};
    stuck.TunnelID = 98;
    stuck.DetectProc = [](ConnPtr, char*, int) { return DTDetectYes; };
    stuck.GetProc = [](ConnPtr, char*, DTDWORD*) { return DTIOPending; };
    ASSERT_EQ(DTLoadTunnel(&stuck), 98);
    TunProtInfoPtr raw = static_cast<TunProtInfoPtr>(prot->LTunnelInfo->Data);
    raw->Tunn = &stuck;  // the only attachment now
    ConnPtr c = AcceptRaw();
    ASSERT_NE(c, nullptr);
    Write("x");
    Pass();
    EXPECT_EQ(osptcp::SocketData(c)->WaitDetection, 0u);
    EXPECT_EQ(osptcp::SocketData(c)->WaitNegotiation, 1u);
    g_now += 4 * DTGetOSPTimeOutNegotiation() - 1;
    Pass();
    EXPECT_EQ(Accepted(), c);
    g_now += 1;
    Pass();
    EXPECT_EQ(Accepted(), nullptr);
    EXPECT_TRUE(ClosedUnanswered(fd, 2s));
    raw->Tunn = DTGetTunnel(0, nullptr);
}

// Past the bound of sockets still negotiating, the one given up is closed at its next pass here
// too, long before the deadline (the clock stands still): the oldest go, the newest stay.
TEST_F(Discovery, SocketsPastTheNegotiatingBoundAreClosedAtTheirNextPass) {
    constexpr int kOver = 5, kPeers = OSPTCP_MAX_NEGOTIATING + kOver;
    const auto held = [this] {
        int n = 0;
        osptcp::ForEachConn(prot, [&](ConnPtr c) {
            n += c->Type == DT_SERVER_SIDE && c->Status == DT_CONN_NEGOTIATE && c->Multiplexed == 0;
            return true;
        });
        return n;
    };
    std::vector<int> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(ConnectTo(port));
        ASSERT_GE(peers.back(), 0);
        // Accepted one by one, in order.
        for (int k = 0; k < 2000 && osptcp::ProtData(prot)->LastAcceptOrder < static_cast<unsigned long>(i + 1); ++k) {
            Pass();
            poll(nullptr, 0, 1);
        }
    }
    for (int i = 0; i < 3; ++i) Pass();
    EXPECT_EQ(held(), OSPTCP_MAX_NEGOTIATING);
    for (int i = 0; i < kPeers; ++i) {
        if (i < kOver) {
            EXPECT_TRUE(ClosedUnanswered(peers[static_cast<size_t>(i)], 2s)) << i;
        }
        close(peers[static_cast<size_t>(i)]);
    }
}

TEST_F(Discovery, AHeadLongerThanTheBufferIsDestroyed) {
    static DTTunnel undecided{};
    undecided.TunnelID = 99;
    undecided.DetectProc = AlwaysMaybe;
    ASSERT_EQ(DTLoadTunnel(&undecided), 99);
    ASSERT_EQ(DTUseTunnel(DT_PROT_OSP, 99), 0);
    g_maybeCalls = g_maybeLongest = 0;
    ConnPtr c = AcceptRaw();
    ASSERT_NE(c, nullptr);
    const DTUDWORD room = osptcp::SocketData(c)->RCVBuffSize;
    Write(std::string(room + 100, 'A'));
    for (int i = 0; i < 200 && Accepted() != nullptr; ++i) {
        Pass();
        poll(nullptr, 0, 1);
    }
    EXPECT_EQ(Accepted(), nullptr);
    // Every byte judged one at a time, never one past the room for the terminating NUL.
    EXPECT_EQ(g_maybeLongest, static_cast<int>(room) - 1);
    EXPECT_EQ(g_maybeCalls, static_cast<int>(room) - 1);
}

TEST_F(Discovery, NoTunnelAttachedClosesEveryPeerAndOpensNothing) {
    DTLPtr kept = prot->LTunnelInfo;
    prot->LTunnelInfo = nullptr;
    ConnPtr c = AcceptRaw();
    if (c != nullptr) Pass();
    EXPECT_EQ(Accepted(), nullptr);
    EXPECT_TRUE(ClosedUnanswered(fd, 2s));
    EXPECT_EQ(Open(port, 1), -1);
    prot->LTunnelInfo = kept;
}

// --- Client side ------------------------------------------------------------------------------

// The library's own tunnelled server in a child process; it serves until its pipe closes.
struct ServerChild {
    pid_t pid = -1;
    int port = -1;
    int ctl = -1;
    ServerChild() {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(up[0]);
            close(down[1]);
            DTInit();
            DTLoadProtocol(GetNGOSP());
            DTInitProtocol(DT_PROT_OSP, 8200);
            DTOpenProtocol(DT_PROT_OSP);
            const int p = Listen();
            if (write(up[1], &p, sizeof p) != sizeof p) _exit(1);
            const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(20s);
            for (;;) {
                struct pollfd q = {down[0], POLLIN, 0};
                if (poll(&q, 1, 1) > 0 || std::chrono::steady_clock::now() > end) break;
                DTRun();
            }
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        ctl = down[1];
        struct pollfd q = {up[0], POLLIN, 0};
        if (poll(&q, 1, qvtest::ScaledMs(10000)) > 0 && read(up[0], &port, sizeof port) != sizeof port) port = -1;
        close(up[0]);
    }
    ~ServerChild() {
        if (ctl >= 0) close(ctl);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

class Client : public ::testing::Test {
protected:
    void TearDown() override {
        ngosp::SetAnswerWait(nullptr);
        DTSetDebugProc(nullptr);
        DTSetFlowControlProc(nullptr);
        DTSetTimeFunction(nullptr);
        while (DT != nullptr) DTShutDown();
        osptcp::ResetSettings();
    }
};

TEST_F(Client, OpensThroughTheRawTunnelToTheLibrarysOwnServer) {
    for (DTBYTE mux : {DTBYTE{1}, DTBYTE{0xAA}}) {
        SCOPED_TRACE(mux);
        ServerChild server;
        ASSERT_GT(server.port, 0);
        StartTransport();
        const DTDWORD id = Open(server.port, mux);
        ASSERT_GT(id, 0);
        ConnPtr c = DTGetConnFromID(DT_PROT_OSP, id);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->PutProc, ngosp::OSPTCPPut);
        EXPECT_EQ(c->CompressionOn, mux == 0xAA ? 1u : 0u);
        EXPECT_EQ(c->EncDecFunc != nullptr, mux == 0xAA);
        EXPECT_EQ(DTGetApplicationKey(DT_PROT_OSP, id), 1UL);
        // The next pass opens it; a channel negotiated through the tunnel proves both directions.
        DTRun();
        EXPECT_EQ(c->Status, DT_CONN_OPEN);
        EXPECT_GT(DTOpenChannel(DT_PROT_OSP, id, CM_OSP, nullptr), 0);
        EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, id), 0);
        while (DT != nullptr) DTShutDown();
    }
}

struct Data {
    DTDWORD connID;
    std::string bytes;
};
std::vector<Data> g_data;
DTDWORD RecordData(DTDWORD Type, const void* D, DTDWORD Len, DTDWORD, DTDWORD ConnID, DTDWORD) {
    if (Type == DT_EVENT_DATA) g_data.push_back({ConnID, std::string(static_cast<const char*>(D), static_cast<size_t>(Len))});
    return 0;
}

TEST_F(Client, CarriesAChannelsMessagesBothWaysWithThePythonPeer) {
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        osptest::PeerProcess peer({"--listen", "0"});
        const std::string ready = peer.Wait("READY", 15s, false);
        ASSERT_FALSE(ready.empty());
        StartTransport();
        g_data.clear();
        ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, RecordData), 0);
        const DTDWORD id = Open(std::stoi(ready.substr(6)), compress ? 0xAA : 1);
        ASSERT_GT(id, 0);
        const std::string neg = peer.Wait("NEGOTIATED");
        EXPECT_NE(neg.find(compress ? " 170 " : " 1 1 "), std::string::npos) << neg;
        const DTDWORD ch = DTOpenChannel(DT_PROT_OSP, id, CM_OSPNGSR, nullptr);
        ASSERT_GT(ch, 0xFFFF);
        ASSERT_EQ(peer.Wait("CHOPEN"), "CHOPEN " + std::to_string(ch >> 16) + " 0 2");
        constexpr int kCount = 500;
        const int kSize = compress ? 1000 : 100;  // compressed blocks need bodies over 255 bytes
        peer.Cmd("expect " + std::to_string(ch >> 16) + " " + std::to_string(kCount) + " " + std::to_string(kSize));
        for (int i = 0; i < kCount; ++i) {
            std::string m = osptest::Numbered(i, kSize);
            ASSERT_EQ(DTSendMessage(DT_PROT_OSP, ch, m.data(), kSize, nullptr, 0, 0), 0) << i;
            if (i % 100 == 0) peer.Pump(0ms);
        }
        ASSERT_EQ(peer.Wait("RECEIVED"), "RECEIVED " + std::to_string(ch >> 16) + " " + std::to_string(kCount));
        peer.Cmd("send " + std::to_string(ch >> 16) + " " + std::to_string(kCount) + " " + std::to_string(kSize));
        ASSERT_TRUE(peer.PumpUntil([&] { return g_data.size() >= static_cast<size_t>(kCount); })) << g_data.size();
        int wrong = 0;
        for (size_t i = 0; i < g_data.size(); ++i)
            wrong += g_data[i].connID != ch || g_data[i].bytes != osptest::Numbered(static_cast<uint32_t>(i), kSize);
        EXPECT_EQ(wrong, 0);
        peer.Cmd("stats");
        const std::string stats = peer.Wait("STATS");
        EXPECT_NE(stats.find("mismatches=0"), std::string::npos) << stats;
        EXPECT_EQ(stats.find("compressed=0") == std::string::npos, compress) << stats;
        EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, id), 0);
        EXPECT_EQ(peer.Wait("EOF"), "EOF");
        while (DT != nullptr) DTShutDown();
    }
}

// How the peer and this side ended up with the channels host code opened in a pass.
struct OpenedInAPass {
    DTDWORD inTime = 0;  // the open before the pass's deadline
    DTDWORD late = 0;    // the open after it
    int peerChannels = 0;  // channels the peer opened
    int delivered = 0;     // the peer's messages that reached the host, of 50 on each
    int protocolErrors = 0;
    void Report() const {
        std::printf("[ figures  ] open past the pass's deadline: result %ld, channels the peer opened %d, "
                    "messages delivered %d of %d, protocol errors %d\n",
                    static_cast<long>(late), peerChannels, delivered, 50 * peerChannels, protocolErrors);
    }
};

// Host code inside a pass (the debug procedure at the line of a probe the pass read) opens a
// channel, which sets the pass's deadline for every wait, lets the clock pass that deadline and,
// while the peer reads nothing for a moment, opens another. The second cannot wait for its answer: it is refused before anything is sent,
// so that the peer opens only the channels this side holds, and each carries the peer's 50
// messages to the host. An open between passes then has its own wait, and its channel works too.
TEST_F(Client, AnOpenPastThePassDeadlineIsRefusedUnsentSoBothEndsAgree) {
    osptest::PeerProcess peer({"--listen", "0"});
    const std::string ready = peer.Wait("READY", 15s, false);
    ASSERT_FALSE(ready.empty());
    g_now = static_cast<unsigned long>(time(nullptr)) + 2000000;
    DTSetTimeFunction(Clock);
    StartTransport();
    g_data.clear();
    ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, RecordData), 0);
    const DTDWORD id = Open(std::stoi(ready.substr(6)), 1);
    ASSERT_GT(id, 0);
    ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
    OpenedInAPass seen;
    qvtest::ArmLineAct("RECV:PROBE", [&] {
        seen.inTime = DTOpenChannel(DT_PROT_OSP, id, CM_OSPNGSR, nullptr);
        // The peer reads nothing more for a while: an answer to a request made now cannot be
        // there by the time this side looks for it.
        peer.Cmd("pauseread");
        peer.Wait("PAUSED", 15s, false);
        g_now += DTGetOSPTimeOutNegotiation() + 1;
        seen.late = DTOpenChannel(DT_PROT_OSP, id, CM_OSPNGSR, nullptr);
    });
    peer.Cmd("probe");
    ASSERT_TRUE(peer.PumpUntil([] { return qvtest::g_lineAct.hits != 0; }));
    DTSetDebugProc(nullptr);
    DTSetFlowControlProc(nullptr);
    peer.Cmd("resumeread");
    ASSERT_FALSE(peer.Wait("RESUMED").empty());
    EXPECT_GT(seen.inTime, 0xFFFF);
    EXPECT_LT(seen.late, 0);
    const DTDWORD between = DTOpenChannel(DT_PROT_OSP, id, CM_OSPNGSR, nullptr);
    EXPECT_GT(between, 0xFFFF);
    peer.Cmd("stats");
    ASSERT_FALSE(peer.Wait("STATS").empty());
    std::vector<int> peerChannels;
    for (const std::string& l : peer.seen)
        if (l.rfind("CHOPEN ", 0) == 0) peerChannels.push_back(std::stoi(l.substr(7)));
    seen.peerChannels = static_cast<int>(peerChannels.size());
    for (const int ch : peerChannels) peer.Cmd("send " + std::to_string(ch) + " 50 100");
    const size_t all = 50 * peerChannels.size();
    peer.PumpUntil([&] { return g_data.size() >= all; }, 5s);
    peer.Cmd("stats");
    ASSERT_FALSE(peer.Wait("STATS").empty());
    for (const std::string& l : peer.seen) seen.protocolErrors += l.rfind("PROTOERR", 0) == 0;
    // The channels this side holds, in the order they opened.
    std::vector<int> held;
    for (const DTDWORD ch : {seen.inTime, seen.late, between})
        if (ch > 0xFFFF) held.push_back(static_cast<int>(ch >> 16));
    for (const Data& d : g_data)
        seen.delivered += std::find(held.begin(), held.end(), static_cast<int>(d.connID >> 16)) != held.end();
    seen.Report();
    EXPECT_EQ(peerChannels, held);
    EXPECT_EQ(seen.delivered, 100);
    EXPECT_EQ(seen.protocolErrors, 0);
}

// The raw tunnel, with a write that can be made to fail: the n-th write once armed answers
// broken, as a socket whose peer vanished would.
int g_putsUntilFailure = 0;  // 0: never fails
DTIOResult FailingPut(ConnPtr conn, char* buf, int len, int sync) {
    if (g_putsUntilFailure > 0 && --g_putsUntilFailure == 0) return DTIOBroken;
    return ngosp::OSPTCPPut(conn, buf, len, sync);
}

std::vector<DTDWORD> g_broken;
DTDWORD RecordBroken(DTDWORD Type, const void*, DTDWORD, DTDWORD, DTDWORD ConnID, DTDWORD) {
    if (Type == DT_EVENT_BROKEN) g_broken.push_back(ConnID);
    return 0;
}

// Starts the transport, opens a connection to the peer through the raw tunnel with the failing
// write, records broken events and runs passes until the connection is open; its identifier.
DTDWORD OpenThroughFailingWrites(osptest::PeerProcess& peer) {
    const std::string ready = peer.Wait("READY", 15s, false);
    if (ready.empty()) return -1;
    StartTransport();
    ProtPtr prot = DTGetProt(DT_PROT_OSP, nullptr);
    auto* raw = static_cast<TunProtInfoPtr>(prot->LTunnelInfo->Data);
    static DTTunnel failing{};
    failing = *raw->Tunn;
    failing.PutProc = FailingPut;
    raw->Tunn = &failing;
    g_putsUntilFailure = 0;
    g_broken.clear();
    if (DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, RecordBroken) != 0) return -1;
    const DTDWORD id = Open(std::stoi(ready.substr(6)), 1);
    if (id <= 0 || peer.Wait("NEGOTIATED").empty()) return -1;
    for (int i = 0; i < 3; ++i) DTRun();
    ConnPtr c = DTGetConnFromID(DT_PROT_OSP, id);
    return c != nullptr && c->Status == DT_CONN_OPEN ? id : -1;
}

// The peer's command has been carried out, and what it wrote is in the socket, with no pass run.
void Settle(osptest::PeerProcess& peer, const std::string& command) {
    peer.Cmd(command);
    // A closed peer has no connection left to report on: its own event says it is done.
    const bool closes = command == "shutdown";
    if (!closes) peer.Cmd("stats");
    peer.Wait(closes ? "SHUTDOWN" : "STATS", 15s, false);
    poll(nullptr, 0, 50);
}

// After a break: the socket broke once, no connection is left open, and the passes that
// follow dispose of its record.
void ExpectBrokenOnceAndDisposed(DTDWORD id) {
    for (int i = 0; i < 5; ++i) DTRun();
    EXPECT_EQ(DTGetConnFromID(DT_PROT_OSP, id), nullptr);
    EXPECT_EQ(std::count(g_broken.begin(), g_broken.end(), id), 1);
    int open = 0;
    osptcp::ForEachConn(DTGetProt(DT_PROT_OSP, nullptr), [&](ConnPtr x) {
        open += x->Status == DT_CONN_OPEN;
        return true;
    });
    EXPECT_EQ(open, 0);
}

// A block read while a channel open waits for its answer breaks the socket: the wait ends at
// once with a failed open, the socket is never marked open again, and its record is disposed.
TEST_F(Client, ThePeerBreaksDuringASynchronousWait) {
    struct Case {
        const char* name;
        const char* command;  // what the peer does before the open is asked
        int failingPut;       // the write that fails, counted from the open's request
    };
    const Case cases[] = {
        {"a compressed block on a plain connection", "compressed 1 300", 0},
        {"a probe whose echo cannot be written", "probe", 2},
        {"the peer closes", "shutdown", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        osptest::PeerProcess peer({"--listen", "0", "--channels", "silent"});
        const DTDWORD id = OpenThroughFailingWrites(peer);
        ASSERT_GT(id, 0);
        ConnPtr c = DTGetConnFromID(DT_PROT_OSP, id);
        Settle(peer, k.command);
        g_putsUntilFailure = k.failingPut;
        EXPECT_LT(DTOpenChannel(DT_PROT_OSP, id, CM_OSP, nullptr), 0);
        EXPECT_NE(c->Status, DT_CONN_OPEN);
        EXPECT_EQ(c->PPD, nullptr);
        ExpectBrokenOnceAndDisposed(id);
        while (DT != nullptr) DTShutDown();
    }
}

std::atomic<unsigned long> g_start{0};

// A gateway that floods instead of answering a channel open, through the tunnel: the wait queues
// no more than its bound of the unrelated blocks (one message each) at any time, reads nothing
// more, and ends with its time-out.
TEST_F(Client, AFloodInsteadOfAChannelAnswerIsQueuedOnlyUpToTheWaitsBound) {
    osptest::PeerProcess peer({"--listen", "0", "--channel-flood", "open", "--flood-blocks", "3000"});
    const std::string ready = peer.Wait("READY", 15s, false);
    ASSERT_FALSE(ready.empty());
    StartTransport();
    // The back end's seconds never go back, and an earlier test's clock ran ahead: the real clock,
    // moved past that, lets the wait's window run out.
    if (g_now == 0) g_now = static_cast<unsigned long>(time(nullptr)) + 1000000;
    g_now += 1000;
    g_start = static_cast<unsigned long>(time(nullptr));
    DTSetTimeFunction([]() -> unsigned long { return g_now + static_cast<unsigned long>(time(nullptr)) - g_start; });
    const unsigned long before = DTGetOSPTimeOutNegotiation();
    DTSetOSPTimeOutNegotiation(1);
    const DTDWORD id = Open(std::stoi(ready.substr(6)), 1);
    ASSERT_GT(id, 0);
    ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
    for (int i = 0; i < 3; ++i) DTRun();
    EXPECT_LT(DTOpenChannel(DT_PROT_OSP, id, CM_OSP, nullptr), 0);
    DTSetOSPTimeOutNegotiation(before);
    DTSetTimeFunction(nullptr);
    EXPECT_FALSE(peer.Wait("DATAFLOOD").empty());
    ConnPtr c = DTGetConnFromID(DT_PROT_OSP, id);
    ASSERT_NE(c, nullptr);
    EXPECT_GT(c->MaxNumRcv, 0u);
    EXPECT_LE(c->MaxNumRcv, static_cast<DTUDWORD>(osptcp::kMaxBlocksQueuedInWait));
}

// A write that fails inside the back end's passes, answering a probe or sending an alive,
// breaks the socket once and ends nothing else.
TEST_F(Client, ThePeerBreaksDuringAPass) {
    struct Case {
        const char* name;
        const char* command;   // what the peer does first
        unsigned long seconds; // how far the clock moves before the pass
    };
    const Case cases[] = {
        {"probe echo", "probe", 0},
        {"alive send", "stats", 31},  // half the granted 60-second interval
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (g_now == 0) g_now = static_cast<unsigned long>(time(nullptr)) + 1000000;
        g_now += 1000;
        DTSetTimeFunction(Clock);
        osptest::PeerProcess peer({"--listen", "0"});
        const DTDWORD id = OpenThroughFailingWrites(peer);
        ASSERT_GT(id, 0);
        Settle(peer, k.command);
        g_now += k.seconds;
        g_putsUntilFailure = 1;
        DTRun();
        EXPECT_EQ(g_putsUntilFailure, 0);  // the write was tried, and failed
        ExpectBrokenOnceAndDisposed(id);
        while (DT != nullptr) DTShutDown();
        DTSetTimeFunction(nullptr);
    }
}

TEST_F(Client, ASilentServerIsGivenUpAfterElevenWaits) {
    osptest::PeerProcess peer({"--listen", "0", "--silent"});
    const std::string ready = peer.Wait("READY", 15s, false);
    ASSERT_FALSE(ready.empty());
    StartTransport();
    g_waits = 0;
    ngosp::SetAnswerWait(CountedWait);
    EXPECT_EQ(Open(std::stoi(ready.substr(6)), 1), -1);
    EXPECT_EQ(g_waits, 11);
    // Nothing is left open on the client side.
    int open = 0;
    osptcp::ForEachConn(DTGetProt(DT_PROT_OSP, nullptr), [&](ConnPtr c) {
        open += c->Status != DT_CONN_BROKEN && c->Status != DT_CONN_FREE;
        EXPECT_EQ(c->TunnelData, nullptr);
        return true;
    });
    EXPECT_EQ(open, 0);
}

}  // namespace

namespace {

std::string Hex(const char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The back end's passes, for the tunnel client's run.
struct Passes {
    void Pump() { DTRun(); }
};

// The tunnel client's steps that open the OSP connection through the tunnel: the socket-open
// request posted, the server's answer read from the downstream leg.
std::vector<std::string> NegotiationSteps() {
    const std::string req = Request("");
    OSPSocketParamsRec granted = Params(4096, 1);
    DTDWORD len = 0;
    auto* res = static_cast<char*>(DTMakeOSPParamNegotiationRes(0, &granted, 1, &len));
    if (res == nullptr) return {};
    return {"send:" + Hex(req.data(), req.size()), "recv:" + Hex(res, static_cast<size_t>(len))};
}

TEST_F(Discovery, TheHTTPTunnelIsDiscoveredNegotiatesAndClosesBothLegs) {
    if (!httptest::Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    ASSERT_EQ(DTLoadTunnel(GetHTTPTunnel()), 187);
    ASSERT_EQ(DTUseTunnel(DT_PROT_OSP, 187), 0);
    std::vector<std::string> steps = NegotiationSteps();
    ASSERT_EQ(steps.size(), 2u);
    steps.insert(steps.begin(), "open");
    g_now += 1;  // the server's clock, not a wait
    httptest::Client client(port, steps);
    Passes passes;
    ASSERT_TRUE(client.RunWith(passes)) << client.output;
    EXPECT_EQ(client.exitCode, 0) << client.output;
    ConnPtr down = Accepted();
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->Status, DT_CONN_OPEN);
    ASSERT_NE(down->TunnelData, nullptr);
    EXPECT_EQ(*static_cast<DTTunnelDataType*>(down->TunnelData), TunnelData_HTTP);
    ConnPtr up = static_cast<qvdt::http::httpTunnelDataPtr>(down->TunnelData)->ConnOther;
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->Status, DT_CONN_READING);
    // Closing the back end's connection ends the tunnel's upstream leg with it.
    EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, down->ConnID), 0);
    EXPECT_EQ(up->Status, DT_CONN_BROKEN);
    EXPECT_EQ(up->TunnelData, nullptr);
}

// --- The HTTP tunnel's legs closed by the host ------------------------------------------------

// The heap in use: the sanitizer's allocator in its build, else the C library's.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// A live tunnel's writing leg (the back end's connection) and its reading leg.
struct Legs {
    ConnPtr down = nullptr;
    ConnPtr up = nullptr;
};
Legs TunnelLegs(ProtPtr prot) {
    Legs l;
    osptcp::ForEachConn(prot, [&](ConnPtr c) {
        auto* s = static_cast<qvdt::http::httpTunnelDataPtr>(c->TunnelData);
        if (c->Status != DT_CONN_BROKEN && s != nullptr && s->TunnelDataType == TunnelData_HTTP &&
            (s->ConnType & qvdt::http::kWrites) != 0)
            l = {c, s->ConnOther};
        return true;
    });
    return l;
}

// A host's debug procedure that closes a leg of the live tunnel at a line (its nth, or every
// one), and may run the pump there; it counts the POSTs the tunnel took.
struct LegAct {
    std::string text;
    int nth = 1;
    bool every = false;
    bool up = false;
    bool pump = false;
    int seen = 0;
    int acted = 0;
    int posts = 0;
};
LegAct g_leg;

void CloseTunnelLeg(bool up) {
    const Legs l = TunnelLegs(DTGetProt(DT_PROT_OSP, nullptr));
    ConnPtr c = up ? l.up : l.down;
    if (c == nullptr) return;
    ++g_leg.acted;
    DTCloseConnection(DT_PROT_OSP, c->ConnID);
}

void LegLine(DTDWORD, char* line) {
    if (std::strstr(line, "Tunnel Client POST detected") != nullptr) ++g_leg.posts;
    if (g_leg.text.empty() || std::strstr(line, g_leg.text.c_str()) == nullptr) return;
    if (++g_leg.seen != g_leg.nth && !g_leg.every) return;
    CloseTunnelLeg(g_leg.up);
    for (int i = 0; g_leg.pump && i < 3; ++i) DTRun();
}

void ArmLegAct(LegAct act) {
    g_leg = std::move(act);
    DTSetDebugProc(LegLine);
    DTSetDebugLevel(0);
}

// The back end's passes for the tunnel client's run, with what a host does between them: close
// the reading leg once the tunnel took so many POSTs, keep blocks queued on the writing leg (its
// socket's send buffer made small, so that a peer that reads nothing stalls it), and move the
// clock past the write's time-out when a piece of a response stalls.
struct TunnelHost {
    explicit TunnelHost(ProtPtr p) : prot(p) {}
    void Pump() {
        DTRun();
        if (closeAfterPosts > 0 && g_leg.posts >= closeAfterPosts) {
            closeAfterPosts = 0;
            CloseTunnelLeg(true);
        }
        for (int i = 0; volume > 0 && i < 4; ++i) {
            const Legs l = TunnelLegs(prot);
            if (l.down == nullptr || l.down->Status != DT_CONN_OPEN || l.down->NumSnd >= 4) break;
            if (!small) {
                const int size = 4096;
                setsockopt(static_cast<int>(l.down->SocketID), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
                small = true;
            }
            // The back end's own asynchronous send, whose write may run the lines' host code.
            prot->IcSendMsgProc(l.down, block.data(), static_cast<int>(block.size()), nullptr, 1);
        }
        const Legs l = TunnelLegs(prot);
        auto* s = l.down != nullptr ? static_cast<qvdt::http::httpTunnelDataPtr>(l.down->TunnelData) : nullptr;
        if (stallClock && s != nullptr && s->PutLength != 0 && s->PutSent < s->PutLength) g_now += 5;
    }
    ProtPtr prot;
    int closeAfterPosts = 0;
    int volume = 0;
    bool stallClock = false;
    bool small = false;
    std::string block = std::string(4000, '\x55');
};

class HTTPLegs : public Discovery {
protected:
    void SetUp() override {
        Discovery::SetUp();
        ASSERT_EQ(DTLoadTunnel(GetHTTPTunnel()), 187);
        ASSERT_EQ(DTUseTunnel(DT_PROT_OSP, 187), 0);
        negotiate = NegotiationSteps();
        ASSERT_EQ(negotiate.size(), 2u);
        DTDWORD len = 0;
        OSPSocketAliveMsgRec a{};
        auto* msg = static_cast<char*>(DTMakeOSPSocketAliveMsg(&a, &len));
        ASSERT_NE(msg, nullptr);
        alive = Hex(msg, static_cast<size_t>(len));
        g_now += 1;  // the server's clock, not a wait
    }
    void TearDown() override {
        g_leg = {};
        Discovery::TearDown();
    }
    // A few passes after the client ended, and then nothing of a tunnel is left.
    void ExpectNothingLeft() {
        for (int i = 0; i < 5; ++i) DTRun();
        EXPECT_EQ(Accepted(), nullptr);
        EXPECT_EQ(TunnelLegs(prot).down, nullptr);
        EXPECT_EQ(WithTunnelState(prot), 0);
    }
    std::vector<std::string> negotiate;
    std::string alive;
};

// The reading leg, closed from the host's loop or at a line of the tunnel (running the pump
// there or not), or by the tunnel itself after the peer's record of a wrong type, takes the
// tunnel with it while the peer keeps posting: every later POST is closed unanswered and the
// writing leg ends, reported broken to the host once it was established; nothing reads the
// closed leg again (the sanitizer build watches).
TEST_F(HTTPLegs, ClosingTheReadingLegEndsTheTunnelWhileThePeerKeepsPosting) {
    if (!httptest::Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    struct Case {
        const char* name;
        const char* line;
        int nth;
        bool pump;
        int afterPosts;  // from the host's loop: once the tunnel took this many POSTs
        bool negotiated;
        bool badRecord = false;  // the peer posts a record of type 2 before the others
    };
    const Case cases[] = {
        {"from the host's loop", "", 0, false, 3, true},
        {"at the line of a POST", "Tunnel Client POST detected", 3, false, 0, true},
        {"at the line of a POST, running the pump", "Tunnel Client POST detected", 3, true, 0, true},
        {"at the tunnel's detection line", "(Redirect on connection", 1, false, 0, false},
        {"at the tunnel's detection line, running the pump", "(Redirect on connection", 1, true, 0, false},
        {"by the tunnel, after a record of a wrong type", "", 0, false, 0, true, true},
    };
    bool first = true;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        ArmLegAct({k.line, k.nth, false, true, k.pump});
        g_broken.clear();
        ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, RecordBroken), 0);
        TunnelHost host(prot);
        host.closeAfterPosts = k.afterPosts;
        std::vector<std::string> steps{"open"};
        if (k.negotiated) steps.insert(steps.end(), negotiate.begin(), negotiate.end());
        if (k.badRecord) steps.insert(steps.end(), {"send:" + alive, "rawpost:key:0200010002"});
        steps.insert(steps.end(), {"posts:5:" + alive, "broken"});
        httptest::Client client(port, steps);
        ASSERT_TRUE(client.RunWith(host)) << client.output;
        EXPECT_EQ(client.exitCode, 0) << client.output;
        EXPECT_EQ(g_leg.acted, k.badRecord ? 0 : 1);
        // Before the close the POSTs went through (the socket-open request, an alive), none after.
        const size_t at = client.output.find("posts ");
        ASSERT_NE(at, std::string::npos) << client.output;
        const std::string marks = client.output.substr(at + 6, 5);
        const size_t answered = marks.find_first_not_of('a');
        EXPECT_EQ(marks.find_first_not_of('u', answered), std::string::npos) << client.output;
        // The close comes with the third POST (the line's) or after it (the loop's).
        const bool alivePassed = k.negotiated && !k.badRecord;
        EXPECT_EQ(answered == 1 || (answered == 2 && k.afterPosts != 0), alivePassed) << client.output;
        EXPECT_EQ(answered, alivePassed ? answered : 0u) << client.output;
        EXPECT_EQ(client.output.rfind("key ", 0), 0u) << client.output;
        const std::string head = client.output.substr(0, at);
        const std::string afterKey = k.badRecord ? " length 16384\nanswer \n" : " length 16384\n";
        EXPECT_EQ(head.find(afterKey), head.size() - afterKey.size()) << client.output;
        EXPECT_EQ(client.output.substr(at + 11), "\nbroken\nok\n");
        ExpectNothingLeft();
        EXPECT_EQ(g_broken.size(), k.negotiated ? 1u : 0u);
    }
}

// A host that closes every new tunnel's connection at its detection line: each closed tunnel
// leaves nothing behind (both legs' states and the reading leg's record), and no state is made
// again on the closed connection.
TEST_F(HTTPLegs, AConnectionClosedAtItsDetectionLineLeavesNoMemoryBehind) {
    if (!httptest::Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    ArmLegAct({"Tunnel DETECTED on connection", 1, true, false, false});
    TunnelHost host(prot);
    auto tunnels = [&](int n) {
        httptest::Client client(port, {"opens:" + std::to_string(n)});
        ASSERT_TRUE(client.RunWith(host)) << client.output;
        EXPECT_EQ(client.output, "opens " + std::to_string(n) + "\nok\n");
        for (int i = 0; i < 5; ++i) DTRun();
    };
    tunnels(1);  // what the first tunnel makes for good (lists, the key's draw) is not counted
    const size_t before = HeapInUse();
    tunnels(6);
    const size_t after = HeapInUse();
    EXPECT_EQ(g_leg.acted, 7);
    EXPECT_LT(after, before + sizeof(qvdt::http::httpTunnelData)) << "grew by " << after - before;
    ExpectNothingLeft();
}

// A peer that reads nothing while blocks are queued (the write's time-out) or resets the
// downstream leg (the write's error): a host that closes either leg at the write's line ends
// the tunnel, and nothing of it is used again.
TEST_F(HTTPLegs, ALegClosedAtTheWritesTimeOutOrErrorLine) {
    if (!httptest::Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    struct Case {
        const char* line;
        bool up;
    };
    const Case cases[] = {
        {"OSPHTTP: HTTP Send TIMEOUT", false},
        {"OSPHTTP: HTTP Send TIMEOUT", true},
        {"OSPHTTP: HTTP Send ERROR", false},
        {"OSPHTTP: HTTP Send ERROR", true},
    };
    bool first = true;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.line) + (k.up ? ": reading leg" : ": writing leg"));
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        const bool timeout = std::strstr(k.line, "TIMEOUT") != nullptr;
        ArmLegAct({k.line, 1, false, k.up, true});
        g_broken.clear();
        ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, RecordBroken), 0);
        TunnelHost host(prot);
        host.volume = 1;
        host.stallClock = timeout;
        std::vector<std::string> steps{"opensmall"};
        steps.insert(steps.end(), negotiate.begin(), negotiate.end());
        const std::vector<std::string> rest =
            timeout ? std::vector<std::string>{"pause:1", "ends"} : std::vector<std::string>{"holdpost", "pause:0.3", "reset", "pause:0.3"};
        steps.insert(steps.end(), rest.begin(), rest.end());
        httptest::Client client(port, steps);
        ASSERT_TRUE(client.RunWith(host)) << client.output;
        EXPECT_EQ(client.exitCode, 0) << client.output;
        for (const auto end = qvtest::DeadlineIn(std::chrono::seconds(1));
             g_leg.acted == 0 && std::chrono::steady_clock::now() < end;) {
            host.Pump();
            poll(nullptr, 0, 2);
        }
        EXPECT_EQ(g_leg.acted, 1);
        host.volume = 0;
        ExpectNothingLeft();
        // The host that closed the back end's connection is not told it broke; closed with the
        // reading leg, it broke.
        EXPECT_EQ(g_broken.size(), k.up ? 1u : 0u);
    }
}

// The tunnel's synchronous writes wait here: each wait is a second of the clock.
int g_writeWaits = 0;
void SecondLongWait(int) {
    ++g_writeWaits;
    ++g_now;
}

// A tunnel client's steps that open the tunnel (first: "open" or "opensmall"), negotiate without
// alive supervision (the channels' own time-out is what runs), stop fetching responses when asked,
// and open that many channels; none when a request could not be built. Each block is built where
// the last one was: it is copied out first.
std::vector<std::string> TunnelSteps(const std::string& first, bool noreget, int channels) {
    OSPSocketParamsRec params = Params(4096, 1);
    params.Alive = 0;
    DTDWORD len = 0;
    auto* req = static_cast<char*>(DTMakeOSPParamNegotiationReq(&params, 0, &len));
    if (req == nullptr) return {};
    std::vector<std::string> steps{first, "send:" + Hex(req, static_cast<size_t>(len)), "recvany"};
    if (noreget) steps.push_back("noreget");
    OSPOpenChannelReqRec open{NGChannel, SRFlow};
    auto* chreq = static_cast<char*>(DTMakeOSPOpenChannelReq(&open, &len));
    if (chreq == nullptr) return {};
    const std::string channel = "send:" + Hex(chreq, static_cast<size_t>(len));
    for (int i = 0; i < channels; ++i) steps.insert(steps.end(), {channel, "recvany"});
    return steps;
}

// The open channel of that number on a socket, or null.
ConnPtr ChannelOf(ProtPtr prot, ConnPtr socket, int number) {
    ConnPtr found = nullptr;
    osptcp::ForEachConn(prot, [&](ConnPtr c) {
        if (c->Multiplexed != 0 && c->ParentConn == socket && c->Status != DT_CONN_BROKEN && (c->ConnID >> 16) == number)
            found = c;
        return found == nullptr;
    });
    return found;
}

// The channels of the protocol open and not used yet.
int UnusedChannels(ProtPtr prot) {
    int n = 0;
    osptcp::ForEachConn(prot, [&](ConnPtr c) {
        n += c->Multiplexed != 0 && c->Status != DT_CONN_BROKEN && c->TimeOpen != 0;
        return true;
    });
    return n;
}

// A peer that opened channels through the tunnel and then fetches no further response (its next
// GET never comes), while a block waits on the downstream leg: the channels, unused, are closed
// after 240 s, and each close's request cannot be written. One wait of the synchronous write's
// length breaks the socket, so its other channels close without waiting, all in one pass, and the
// waits are waits, not a loop reading the clock.
TEST_F(HTTPLegs, UnusedChannelsOfAPeerThatSendsNoGetCostOnePassOneWait) {
    if (!httptest::Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    constexpr int kChannels = 8;
    OSPSocketParamsRec params = Params(4096, 1);
    params.Alive = 0;  // no silence supervision: the channels' own time-out is what runs
    DTDWORD len = 0;
    auto* req = static_cast<char*>(DTMakeOSPParamNegotiationReq(&params, 0, &len));
    ASSERT_NE(req, nullptr);
    std::vector<std::string> steps{"open", "send:" + Hex(req, static_cast<size_t>(len)), "recvany", "noreget"};
    OSPOpenChannelReqRec open{NGChannel, SRFlow};
    auto* chreq = static_cast<char*>(DTMakeOSPOpenChannelReq(&open, &len));
    ASSERT_NE(chreq, nullptr);
    const std::string channel = "send:" + Hex(chreq, static_cast<size_t>(len));
    for (int i = 0; i < kChannels; ++i) steps.push_back(channel);
    for (int i = 0; i < kChannels; ++i) steps.push_back("recvany");
    steps.push_back("pause:1");
    g_broken.clear();
    ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, RecordBroken), 0);
    struct StallHost {
        ProtPtr prot;
        int phase = 0;
        std::string block = std::string(16000, '\x33');  // more than the body has room for
        unsigned long elapsed = 0, reads = 0;
        int passes = 0, waits = 0;
        void Pump() {
            DTRun();
            const Legs l = TunnelLegs(prot);
            if (phase == 0 && UnusedChannels(prot) == kChannels && l.down != nullptr && l.down->LSnd == nullptr) {
                // The body is padded and ended; the block waits for the next GET, half on its way.
                prot->IcSendMsgProc(l.down, block.data(), static_cast<int>(block.size()), nullptr, 1);
                phase = 1;
                return;
            }
            if (phase != 1 || l.down == nullptr || l.down->SocketID != -1) return;
            SndPtr head = osptcp::HeadSnd(l.down);
            if (head == nullptr || head->Status != 2) return;
            phase = 2;
            g_now += 241;
            const unsigned long from = g_now;
            g_writeWaits = 0;
            g_clockReads = 0;
            const qvdt::http::WriteWaitFn saved = qvdt::http::SetWriteWait(SecondLongWait);
            g_stalling = true;
            while (passes < 64 && UnusedChannels(prot) > 0) {
                DTRun();
                ++passes;
            }
            g_stalling = false;
            qvdt::http::SetWriteWait(saved);
            elapsed = g_now - from;
            reads = g_clockReads;
            waits = g_writeWaits;
        }
    } host{prot};
    httptest::Client client(port, steps);
    ASSERT_TRUE(client.RunWith(host)) << client.output;
    EXPECT_EQ(client.exitCode, 0) << client.output;
    ASSERT_EQ(host.phase, 2) << "the channels were not left waiting";
    EXPECT_EQ(UnusedChannels(prot), 0);
    EXPECT_EQ(host.passes, 1);
    EXPECT_LE(host.elapsed, DTGetOSPTimeOutNegotiation() + 1) << "seconds the closes held the pump";
    EXPECT_GE(host.waits, 1);
    EXPECT_LT(host.reads, 1000u) << "the wait read the clock in a loop";
    for (int i = 0; i < 3; ++i) DTRun();
    EXPECT_EQ(g_broken.size(), kChannels + 1u) << "every channel and the socket reported broken";
}

// Every live tunnel's writing leg.
std::vector<ConnPtr> WritingLegs(ProtPtr prot) {
    std::vector<ConnPtr> legs;
    osptcp::ForEachConn(prot, [&](ConnPtr c) {
        auto* s = static_cast<qvdt::http::httpTunnelDataPtr>(c->TunnelData);
        if (c->Status != DT_CONN_BROKEN && s != nullptr && s->TunnelDataType == TunnelData_HTTP &&
            (s->ConnType & qvdt::http::kWrites) != 0)
            legs.push_back(c);
        return true;
    });
    return legs;
}

// Tunnels whose peers each opened one channel through them and then fetch no further response,
// while a block waits, partly written, on each downstream leg: a close of such a channel cannot
// write its request. The negotiation time-out is short, to keep the tests quick, and given back.
class SilentTunnels : public HTTPLegs {
protected:
    void SetUp() override {
        HTTPLegs::SetUp();
        saved = DTGetOSPTimeOutNegotiation();
        DTSetOSPTimeOutNegotiation(2);
    }
    void TearDown() override {
        DTSetOSPTimeOutNegotiation(saved);
        HTTPLegs::TearDown();
    }
    // Queues a block on each new tunnel's writing leg once its channel is open: the body is
    // padded and ended, and the block waits for the next GET, half on its way.
    struct QueueOnNewTunnels {
        ProtPtr prot;
        std::vector<DTDWORD> queued;
        // More than the body has room for after its first records, less than a body holds.
        std::string block = std::string(16370, '\x33');
        void Pump() {
            DTRun();
            if (UnusedChannels(prot) != static_cast<int>(queued.size()) + 1) return;
            for (ConnPtr c : WritingLegs(prot)) {
                if (std::find(queued.begin(), queued.end(), c->ConnID) != queued.end() || c->LSnd != nullptr) continue;
                prot->IcSendMsgProc(c, block.data(), static_cast<int>(block.size()), nullptr, 1);
                queued.push_back(c->ConnID);
            }
        }
    };
    // Blocks on every writing leg, partly written, whose peer fetches nothing more.
    int Stalled() {
        int n = 0;
        for (ConnPtr c : WritingLegs(prot)) {
            const SndPtr head = osptcp::HeadSnd(c);
            n += c->SocketID == -1 && head != nullptr && head->Status == 2;
        }
        return n;
    }
    // Opens that many such tunnels, one peer after the other; each channel is unused.
    void OpenSilentTunnels(int tunnels) {
        g_broken.clear();
        ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, RecordBroken), 0);
        OSPSocketParamsRec params = Params(4096, 1);
        params.Alive = 0;  // no silence supervision: the channels' own time-out is what runs
        DTDWORD len = 0;
        auto* req = static_cast<char*>(DTMakeOSPParamNegotiationReq(&params, 0, &len));
        ASSERT_NE(req, nullptr);
        const std::string negotiate = "send:" + Hex(req, static_cast<size_t>(len));
        OSPOpenChannelReqRec open{NGChannel, SRFlow};
        auto* chreq = static_cast<char*>(DTMakeOSPOpenChannelReq(&open, &len));
        ASSERT_NE(chreq, nullptr);
        const std::string channel = "send:" + Hex(chreq, static_cast<size_t>(len));
        QueueOnNewTunnels host{prot, {}};
        for (int i = 0; i < tunnels; ++i) {
            httptest::Client client(port, {"open", negotiate, "recvany", "noreget", channel, "recvany", "pause:0.3"});
            ASSERT_TRUE(client.RunWith(host)) << client.output;
            ASSERT_EQ(client.exitCode, 0) << client.output;
            ASSERT_EQ(host.queued.size(), static_cast<size_t>(i + 1));
        }
        for (const auto end = qvtest::DeadlineIn(std::chrono::seconds(1));
             Stalled() < tunnels && std::chrono::steady_clock::now() < end;) {
            DTRun();
            poll(nullptr, 0, 5);
        }
        ASSERT_EQ(Stalled(), tunnels);
        ASSERT_EQ(UnusedChannels(prot), tunnels);
    }
    // Runs what may wait with each of the tunnel's waits a second of the clock; the seconds taken.
    template <class Fn>
    unsigned long Timed(Fn&& fn) {
        const unsigned long from = g_now;
        g_writeWaits = 0;
        const qvdt::http::WriteWaitFn savedWait = qvdt::http::SetWriteWait(SecondLongWait);
        g_stalling = true;
        fn();
        g_stalling = false;
        qvdt::http::SetWriteWait(savedWait);
        return g_now - from;
    }
    unsigned long saved = 0;

public:
    void Pump() { DTRun(); }
};

// The channels of such tunnels, unused, all expire in one pass. The pass waits for one socket, as
// the Part's wait for a socket is; every further close that would wait breaks its socket at once
// with its line, so the pass takes about one wait, not one a tunnel; every socket and channel is
// reported broken.
TEST_F(SilentTunnels, UnusedChannelsExpiringInOnePassCostOneWait) {
    if (!httptest::Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    for (const int tunnels : {2, 10}) {
        SCOPED_TRACE(std::to_string(tunnels) + " tunnels");
        if (tunnels != 2) {
            TearDown();
            SetUp();
        }
        const unsigned long T = DTGetOSPTimeOutNegotiation();
        OpenSilentTunnels(tunnels);
        if (HasFatalFailure()) return;
        g_now += 241;
        const unsigned long elapsed = Timed([] { DTRun(); });
        EXPECT_EQ(UnusedChannels(prot), 0);
        EXPECT_LE(elapsed, T + 1) << "seconds the closes held the pump";
        EXPECT_GE(g_writeWaits, 1);
        EXPECT_EQ(dtfake::TraceCapture::Count("this pass already waited for another peer: socket broken"), tunnels - 1);
        for (int i = 0; i < 3; ++i) DTRun();
        EXPECT_EQ(g_broken.size(), 2u * static_cast<size_t>(tunnels)) << "every channel and socket reported broken";
        EXPECT_TRUE(WritingLegs(prot).empty());
    }
}

// Tunnels whose peers took the last body within the negotiation time-out and then paused before
// fetching the next (its block waits, partly on its way): their unused channels expire in one pass.
// The pass waits about one time-out; each socket took bytes within the time-out, so it is not
// broken: its close request is queued behind the block, and both reach the peer once it fetches
// again.
TEST_F(SilentTunnels, ASocketThatTookBytesWithinTheTimeOutKeepsItsCloseQueued) {
    if (!httptest::Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    constexpr int kTunnels = 2;
    const unsigned long T = DTGetOSPTimeOutNegotiation();
    g_broken.clear();
    ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, RecordBroken), 0);
    std::vector<std::string> steps = TunnelSteps("open", true, 1);
    ASSERT_FALSE(steps.empty());
    steps.insert(steps.end(), {"pause:3", "reget", "closes:answer:0.5"});
    std::vector<std::unique_ptr<httptest::Client>> clients;
    for (int i = 0; i < kTunnels; ++i) clients.push_back(std::make_unique<httptest::Client>(port, steps));
    // Each tunnel's block (one data packet, more than the body has room for after its first
    // records) queued once its channel is open and nothing else waits on it.
    std::vector<DTDWORD> queued;
    std::string block(16370, '\x33');
    const uint32_t words[5] = {htonl(16370 - 8), htonl(1), htonl(4), htonl(1), htonl(16370 - 20)};
    std::memcpy(block.data(), words, sizeof words);
    const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(20s);
    while (Stalled() < kTunnels && std::chrono::steady_clock::now() < end) {
        DTRun();
        for (ConnPtr c : WritingLegs(prot)) {
            if (ChannelOf(prot, c, 1) == nullptr || c->LSnd != nullptr ||
                std::find(queued.begin(), queued.end(), c->ConnID) != queued.end())
                continue;
            prot->IcSendMsgProc(c, const_cast<char*>(block.data()), static_cast<int>(block.size()), nullptr, 1);
            queued.push_back(c->ConnID);
        }
        for (auto& c : clients) c->Poll();
        poll(nullptr, 0, 2);
    }
    ASSERT_EQ(Stalled(), kTunnels);
    const std::vector<ConnPtr> legs = WritingLegs(prot);
    std::vector<DTDWORD> channels;
    for (ConnPtr c : legs) {
        ConnPtr ch = ChannelOf(prot, c, 1);
        ch->TimeOpen = static_cast<DTUDWORD>(osptcp::SECS() - 241);
        channels.push_back(ch->ConnID);
    }
    osptcp::NewSupervisionEpoch();  // the next pass walks every connection, in this second still
    const unsigned long elapsed = Timed([] { DTRun(); });
    EXPECT_EQ(UnusedChannels(prot), 0);
    EXPECT_LE(elapsed, T + 1) << "seconds the closes held the pump";
    EXPECT_EQ(dtfake::TraceCapture::Count("queued behind what waits"), kTunnels);
    EXPECT_EQ(dtfake::TraceCapture::Count("socket broken"), 0);
    for (auto& c : clients) {
        EXPECT_TRUE(c->RunWith(*this, 20s));
        EXPECT_EQ(c->exitCode, 0) << c->output;
        EXPECT_NE(c->output.find("closes 1\n"), std::string::npos) << c->output;
    }
    std::sort(channels.begin(), channels.end());
    std::sort(g_broken.begin(), g_broken.end());
    EXPECT_EQ(g_broken, channels) << "only the closed channels reported";
    EXPECT_EQ(WritingLegs(prot).size(), static_cast<size_t>(kTunnels));
}

// A host's own close of such a channel, between passes, still has the Part's wait for its socket,
// and so has the next one: the bound is on what a pass spends, not on the host's calls.
TEST_F(SilentTunnels, AHostsOwnClosesBetweenPassesEachWaitForTheirSocket) {
    if (!httptest::Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    const unsigned long T = DTGetOSPTimeOutNegotiation();
    OpenSilentTunnels(2);
    if (HasFatalFailure()) return;
    std::vector<DTDWORD> channels;
    osptcp::ForEachConn(prot, [&](ConnPtr c) {
        if (c->Multiplexed != 0 && c->Status != DT_CONN_BROKEN) channels.push_back(c->ConnID);
        return true;
    });
    ASSERT_EQ(channels.size(), 2u);
    for (const DTDWORD ch : channels) {
        SCOPED_TRACE(ch);
        const unsigned long elapsed = Timed([&] { DTCloseChannel(DT_PROT_OSP, ch); });
        EXPECT_GE(elapsed, T) << "the close gave up before its wait";
        EXPECT_LE(elapsed, T + 1);
        EXPECT_GE(g_writeWaits, 1);
        DTRun();
    }
    EXPECT_EQ(dtfake::TraceCapture::Count("this pass already waited for another peer"), 0);
    EXPECT_EQ(Stalled(), 0);
}

// A host whose debug procedure runs the pump at every line written while the transport shuts
// down (not again inside its own pass).
bool g_pumpAtLines = false;
bool g_inNestedPump = false;
int g_nestedPumps = 0;
void PumpAtTheLine(DTDWORD, char*) {
    if (!g_pumpAtLines || g_inNestedPump) return;
    g_inNestedPump = true;
    ++g_nestedPumps;
    DTRun();
    g_inNestedPump = false;
}

// Tunnels open when the transport shuts down, under a host that runs the pump at the shutdown's
// lines: the nested passes dispose of the closed connections and the closed tunnels' other legs
// while the shutdown walks the list. Every tunnel is still closed through the back end: its
// socket closed (the peer sees each leg end), nothing of it left in memory or among the process's
// descriptors.
TEST_F(HTTPLegs, AShutdownWhoseLinesRunThePumpClosesEveryTunnel) {
    if (!httptest::Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    constexpr int kTunnels = 24;
    const int descriptors = OpenDescriptors();
    const size_t heap = HeapInUse();
    struct ShutDownWhenOpen {
        ProtPtr prot;
        bool done = false;
        void Pump() {
            if (done) return;
            DTRun();
            int tunnels = 0;
            osptcp::ForEachConn(prot, [&](ConnPtr c) {
                auto* s = static_cast<qvdt::http::httpTunnelDataPtr>(c->TunnelData);
                if (c->Status != DT_CONN_BROKEN && s != nullptr && s->TunnelDataType == TunnelData_HTTP &&
                    (s->ConnType & qvdt::http::kWrites) != 0)
                    ++tunnels;
                return true;
            });
            if (tunnels < kTunnels) return;
            // The key records must have left before the end: the client counts its tunnels by them.
            for (int i = 0; i < 20; ++i) DTRun();
            g_nestedPumps = 0;
            DTSetDebugProc(PumpAtTheLine);
            DTSetDebugLevel(0);
            g_pumpAtLines = true;
            while (DT != nullptr) DTShutDown();
            g_pumpAtLines = false;
            done = true;
        }
    } host{prot};
    int left = -1;
    {
        httptest::Client client(port, {"hold:" + std::to_string(kTunnels)});
        EXPECT_TRUE(client.RunWith(host)) << client.output;
        EXPECT_TRUE(host.done);
        EXPECT_GT(g_nestedPumps, 0) << "the host ran the pump inside the shutdown";
        EXPECT_EQ(client.output,
                  "held " + std::to_string(kTunnels) + "\nended " + std::to_string(kTunnels) + "\nok\n");
    }
    trace.reset();
    left = OpenDescriptors() - descriptors;
    // The listener went with the transport too.
    EXPECT_EQ(left, -1) << "descriptors left open";
    const size_t after = HeapInUse();
    EXPECT_LT(after, heap + 4096) << "grew by " << after - heap;
}

// Host code that opens a connection at each line of a close, up to a bound far past any number of
// times a close walk could start again: while the connections are being closed for good (a
// shutdown that ends the transport, the protocol's close) those opens are refused, so the walk
// ends having closed every connection through its back end and no socket stays open.
struct OpenAtEachClose {
    static inline int port = 0;
    static inline int opens = 0, refused = 0, closes = 0;
    static constexpr int kBound = 6000;
    static void Line(DTDWORD, char* line) {
        if (std::strstr(line, "Chiusa Connessione") == nullptr || opens >= kBound) return;
        ++closes;
        ++opens;
        if (Open(port, 1) == -1) ++refused;
    }
};

TEST(CloseWalk, OpensAtTheCloseLinesAreRefusedSoNoSocketIsLeftOpen) {
    constexpr int kConnections = 10;
    for (const bool shutDown : {true, false}) {
        SCOPED_TRACE(shutDown ? "DTShutDown" : "DTCloseProtocol");
        osptest::PeerProcess peer({"--listen", "0"});
        const std::string ready = peer.Wait("READY", 15s, false);
        ASSERT_FALSE(ready.empty());
        const int port = std::stoi(ready.substr(6));
        StartTransport();
        const int before = OpenDescriptors();
        for (int i = 0; i < kConnections; ++i) ASSERT_GT(Open(port, 1), 0);
        EXPECT_EQ(OpenDescriptors(), before + kConnections);
        OpenAtEachClose::port = port;
        OpenAtEachClose::opens = OpenAtEachClose::refused = OpenAtEachClose::closes = 0;
        DTSetDebugLevel(0);
        DTSetDebugProc(OpenAtEachClose::Line);
        if (shutDown) {
            EXPECT_EQ(DTShutDown(), 0);
            EXPECT_EQ(DT, nullptr);
        } else {
            EXPECT_EQ(DTCloseProtocol(DT_PROT_OSP), 0);
            EXPECT_NE(DT, nullptr) << "the transport stays up";
        }
        DTSetDebugProc(nullptr);
        EXPECT_EQ(OpenAtEachClose::closes, kConnections) << "one close line a connection";
        EXPECT_EQ(OpenAtEachClose::refused, OpenAtEachClose::opens);
        EXPECT_EQ(OpenDescriptors(), before) << "sockets left open";
        while (DT != nullptr) DTShutDown();
    }
}

}  // namespace

namespace {

// The raw tunnel's reads and writes on a socket pair: a block the socket takes in parts is
// finished by later writes and only then done; a block that arrives in parts is done once whole;
// the peer's close breaks.
TEST(RawTunnel, BlocksInPartsBothWays) {
    osptest::SocketPair pair;
    ASSERT_GE(pair.a, 0);
    int small = 4096;
    setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<char> rbuf(70000);
    OSPTCPConnDesc sock{};
    sock.sd = pair.a;
    sock.RCVBuff = rbuf.data();
    sock.RCVBuffSize = static_cast<DTUDWORD>(rbuf.size());
    ConnRec conn{};
    conn.Type = DT_CLIENT_SIDE;
    conn.PPD = &sock;
    conn.SocketID = pair.a;
    conn.TunnelData = ngosp::OSPTCPCreate(&conn);
    ASSERT_NE(conn.TunnelData, nullptr);
    auto* st = static_cast<ngosp::NGOSPTCPTunnelDesc*>(conn.TunnelData);
    EXPECT_EQ(st->TunnelDataType, TunnelData_OSP);
    EXPECT_EQ(st->WaitNegotiation, 0u);  // client side: nothing handed over

    // A 60000-byte block: the first write cannot take it all.
    std::string block(8, '\0');
    const std::string body = osptest::Numbered(7, 60000 - 8);
    block[0] = static_cast<char>(0x00);
    block[1] = static_cast<char>(0x00);
    block[2] = static_cast<char>(body.size() >> 8);
    block[3] = static_cast<char>(body.size() & 0xFF);
    block[5] = 1;  // one packet
    block += body;
    DTIOResult r = ngosp::OSPTCPPut(&conn, block.data(), static_cast<int>(block.size()), 0);
    EXPECT_EQ(r, DTIOPending);
    EXPECT_GT(st->BytesSent, 0u);
    EXPECT_LT(st->BytesSent, block.size());
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(5s);
    while (r == DTIOPending && std::chrono::steady_clock::now() < end) {
        seen += osptest::ReadFor(pair.b, 65536, 5ms);
        r = ngosp::OSPTCPPut(&conn, block.data(), static_cast<int>(block.size()), 0);
    }
    EXPECT_EQ(r, DTIODone);
    EXPECT_EQ(st->BytesSent, 0u);
    seen += osptest::ReadFor(pair.b, block.size() - seen.size(), 2s);
    EXPECT_EQ(seen, block);

    // The same block back in two halves.
    const size_t half = block.size() / 2;
    ASSERT_EQ(write(pair.b, block.data(), half), static_cast<ssize_t>(half));
    poll(nullptr, 0, 10);
    EXPECT_EQ(ngosp::OSPTCPGet(&conn, nullptr, nullptr), DTIOPending);
    ASSERT_EQ(write(pair.b, block.data() + half, block.size() - half), static_cast<ssize_t>(block.size() - half));
    DTIOResult g = DTIOPending;
    for (int i = 0; i < 100 && g == DTIOPending; ++i) {
        poll(nullptr, 0, 1);
        g = ngosp::OSPTCPGet(&conn, nullptr, nullptr);
    }
    EXPECT_EQ(g, DTIODone);
    EXPECT_EQ(std::string(rbuf.data(), sock.LenMsg), block);

    close(pair.b);
    pair.b = -1;
    g = DTIOPending;
    for (int i = 0; i < 100 && g == DTIOPending; ++i) g = ngosp::OSPTCPGet(&conn, nullptr, nullptr);
    EXPECT_EQ(g, DTIOBroken);
    ngosp::OSPTCPDestroy(&conn, conn.TunnelData);
}

}  // namespace

namespace {

// --- Clients that stall while the supervision closes their unused channels ----------------------

// These cases stall real peers for real seconds against the negotiation time-out: the transport's
// clock follows the real one, from a base past every clock an earlier case read (the back end's
// seconds never go back).
std::atomic<long> g_realBase{0};
unsigned long RealClock() { return static_cast<unsigned long>(g_realBase.load() + time(nullptr)); }
void UseRealClock() {
    g_realBase = static_cast<long>(g_now.load()) + 1000 - static_cast<long>(time(nullptr));
    DTSetTimeFunction(RealClock);
}
void LeaveRealClock() {
    g_now = RealClock() + 1000;
    DTSetTimeFunction(Clock);
}

// The open sockets the back end accepted, in the order of its walks.
std::vector<ConnPtr> OpenSockets(ProtPtr prot) {
    std::vector<ConnPtr> v;
    osptcp::ForEachConn(prot, [&](ConnPtr c) {
        if (c->Multiplexed == 0 && c->Type == DT_SERVER_SIDE && c->Status == DT_CONN_OPEN && osptcp::SocketData(c) != nullptr)
            v.push_back(c);
        return true;
    });
    return v;
}


// Whether the block in front of the socket's queue is partly written: the socket took no more.
bool BackedUp(ConnPtr socket) {
    const SndPtr head = osptcp::HeadSnd(socket);
    return head != nullptr && head->Status == 2;
}

// What one round of stalling clients showed: the longest pass, the breaks, the messages lost.
struct StallRound {
    double longestPass = 0;  // seconds
    long lost = 0;
    // The figures, for the record of a run.
    void Report() const {
        long sockets = 0;
        for (const DTDWORD id : g_broken) sockets += id <= 0xFFFF;
        std::printf("[ figures  ] longest pass %.2f s, sockets broken %ld, messages lost %ld\n", longestPass, sockets, lost);
        ::testing::Test::RecordProperty("longest_pass_ms", static_cast<int>(longestPass * 1000));
        ::testing::Test::RecordProperty("messages_lost", static_cast<int>(lost));
    }
};

constexpr int kStallingClients = 4;
constexpr int kStreamed = 1000;  // messages of 1000 bytes to each client
// The clients' stalls, in seconds, each under the negotiation time-out of 4 s.
constexpr double kStalls[kStallingClients] = {2.0, 2.6, 3.2, 3.8};

// Pumps until cond holds, timing every pass; false at the (scaled) deadline.
template <class Cond>
bool PumpTimed(Cond cond, double& longest, std::chrono::seconds limit, const std::function<void()>& between = {}) {
    const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(limit);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        const auto t0 = std::chrono::steady_clock::now();
        DTRun();
        longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (between) between();
        poll(nullptr, 0, 1);
    }
    return true;
}

// Clients that each opened two channels and read a stream on the first; the second is unused.
// Each client stops reading for a while under the negotiation time-out, the back end's sockets
// fill, and then the unused channels all expire in one pass: every close has to wait for a
// socket that does not read. Every client resumes within the time-out: it keeps its socket and
// receives every message; the pass ends within about one time-out.
class StallingClients : public Discovery {
protected:
    void SetUp() override {
        Discovery::SetUp();
        UseRealClock();
        g_broken.clear();
        ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, RecordBroken), 0);
    }
    void TearDown() override {
        LeaveRealClock();
        Discovery::TearDown();
    }
    // The HTTP tunnel attached, and a tunnel client's steps that open it and that many channels.
    std::vector<std::string> TunnelOpening(int channels) {
        EXPECT_EQ(DTLoadTunnel(GetHTTPTunnel()), 187);
        EXPECT_EQ(DTUseTunnel(DT_PROT_OSP, 187), 0);
        return TunnelSteps("opensmall", false, channels);
    }
    // Raw OSP peers, each opening that many channels. The processes start together; each peer
    // connects and opens its channels once the one before it has, so that the n-th socket the
    // back end accepted is the n-th peer's.
    void StartPeers(std::vector<std::unique_ptr<osptest::PeerProcess>>& peers, int n, int channels,
                    const std::vector<std::string>& extra = {}) {
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> args{"--connect", "127.0.0.1:" + std::to_string(port), "--deferred", "--rcvbuf", "4096"};
            args.insert(args.end(), extra.begin(), extra.end());
            peers.push_back(std::make_unique<osptest::PeerProcess>(args));
        }
        for (auto& p : peers) ASSERT_FALSE(p->Wait("READY", 60s).empty()) << "a peer did not start";
        for (int i = 0; i < n; ++i) {
            osptest::PeerProcess& p = *peers[static_cast<size_t>(i)];
            p.Cmd("connect");
            ASSERT_FALSE(p.Wait("NEGOTIATED").empty()) << "client " << i << ": " << ::testing::PrintToString(p.seen);
            for (int ch = 1; ch <= channels; ++ch) {
                p.Cmd("open 0 2");
                ASSERT_EQ(p.Wait("OPENED").rfind("OPENED 0 " + std::to_string(ch) + " ", 0), 0u);
            }
        }
    }
    // Pumps, taking what the clients print, until each client's tunnel has that many channels
    // open; the tunnels' writing legs, none when they did not come up.
    std::vector<ConnPtr> TunnelsUp(std::vector<std::unique_ptr<httptest::Client>>& clients, int channels) {
        std::vector<ConnPtr> legs;
        double longest = 0;
        const bool up = PumpTimed(
            [&] {
                legs = WritingLegs(prot);
                return legs.size() == clients.size() &&
                       std::all_of(legs.begin(), legs.end(), [&](ConnPtr s) { return ChannelOf(prot, s, channels) != nullptr; });
            },
            longest, 60s, [&] { PollAll(clients); });
        EXPECT_TRUE(up) << (clients.empty() ? std::string() : clients[0]->output);
        return up ? legs : std::vector<ConnPtr>{};
    }
    static void PollAll(std::vector<std::unique_ptr<httptest::Client>>& clients) {
        for (auto& c : clients) c->Poll();
    }
    // The sockets' send buffers made small, and the stream queued on each first channel.
    void QueueStreams(const std::vector<ConnPtr>& sockets) {
        for (ConnPtr s : sockets) {
            const int size = 4096;
            setsockopt(static_cast<int>(s->SocketID), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            ConnPtr ch = ChannelOf(prot, s, 1);
            ASSERT_NE(ch, nullptr);
            for (int i = 0; i < kStreamed; ++i) {
                std::string m = osptest::Numbered(static_cast<uint32_t>(i), 1000);
                ASSERT_EQ(DTSendMessage(DT_PROT_OSP, ch->ConnID, m.data(), 1000, nullptr, 0, 0), 0) << i;
            }
        }
    }
    // The host was told of the unused channels' close (a channel closed by the supervision is
    // reported broken), and of nothing else: no socket broke, no streaming channel.
    void ExpectOnlyUnusedClosed(const std::vector<ConnPtr>& sockets, int number = 2) {
        std::vector<DTDWORD> unused;
        for (ConnPtr s : sockets) unused.push_back(s->ConnID + (number << 16));
        std::sort(unused.begin(), unused.end());
        std::vector<DTDWORD> broken = g_broken;
        std::sort(broken.begin(), broken.end());
        EXPECT_EQ(broken, unused);
    }
    // Every socket backed up: the second channels expire, and the passes run until they closed.
    void ExpireUnused(const std::vector<ConnPtr>& sockets, StallRound& round, const std::function<void()>& between) {
        ASSERT_TRUE(PumpTimed([&] { return std::all_of(sockets.begin(), sockets.end(), BackedUp); }, round.longestPass, 10s,
                              between))
            << "the sockets did not fill";
        round.longestPass = 0;
        for (ConnPtr s : sockets) {
            ConnPtr unused = ChannelOf(prot, s, 2);
            ASSERT_NE(unused, nullptr);
            ASSERT_NE(unused->TimeOpen, 0u);
            unused->TimeOpen = static_cast<DTUDWORD>(osptcp::SECS() - 241);
        }
        ASSERT_TRUE(PumpTimed([&] { return UnusedChannels(prot) == 0; }, round.longestPass, 60s, between));
    }
};

// Raw OSP clients: the Python peer, reading through a small buffer; each is told its stall once
// its socket's place in the back end's walk is known, the shortest to the socket walked first, so
// that each later close meets a socket that still does not read.
TEST_F(StallingClients, RawOSPClientsKeepTheirSocketsAndEveryMessage) {
    std::vector<std::unique_ptr<osptest::PeerProcess>> peers;
    StartPeers(peers, kStallingClients, 2);
    if (HasFatalFailure()) return;
    for (auto& p : peers) {
        p->Cmd("expect 1 " + std::to_string(kStreamed) + " 1000");
        p->Cmd("stats");
        ASSERT_FALSE(p->Wait("STATS").empty());
    }
    const std::vector<ConnPtr> sockets = OpenSockets(prot);
    ASSERT_EQ(sockets.size(), static_cast<size_t>(kStallingClients));
    // Each peer's socket: the one whose channels it opened; the peers opened one after the other,
    // so the n-th socket to become open is the n-th peer's. The walk order is the sockets' list.
    std::vector<int> peerOfSocket(kStallingClients);
    {
        std::vector<std::pair<DTDWORD, int>> byID;
        for (int i = 0; i < kStallingClients; ++i) byID.push_back({sockets[i]->ConnID, i});
        // Identifiers are the smallest free numbers, handed out in the order of acceptance.
        std::sort(byID.begin(), byID.end());
        for (int n = 0; n < kStallingClients; ++n) peerOfSocket[byID[n].second] = n;
    }
    QueueStreams(sockets);
    if (HasFatalFailure()) return;
    for (int w = 0; w < kStallingClients; ++w) {
        char secs[16];
        std::snprintf(secs, sizeof secs, "%.1f", kStalls[w]);
        peers[peerOfSocket[w]]->Cmd(std::string("pauseread ") + secs);
    }
    StallRound round;
    ExpireUnused(sockets, round, {});
    if (HasFatalFailure()) return;
    for (int i = 0; i < kStallingClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        // The whole stream, or the end of the socket.
        osptest::PeerProcess& p = *peers[i];
        std::string line;
        do line = p.Wait("", 30s);
        while (!line.empty() && line.rfind("RECEIVED", 0) != 0 && line != "EOF");
        EXPECT_EQ(line, "RECEIVED 1 " + std::to_string(kStreamed));
        const bool told = std::find(p.seen.begin(), p.seen.end(), "CHCLOSE 2") != p.seen.end() ||
                          (line != "EOF" && p.Wait("CHCLOSE", 15s) == "CHCLOSE 2");
        EXPECT_TRUE(told) << "the close request reached the client";
        p.Cmd("stats");
        const std::string stats = p.Wait("STATS");
        EXPECT_NE(stats.find("mismatches=0"), std::string::npos) << stats;
        const size_t at = stats.find("expected=");
        round.lost += kStreamed - (at != std::string::npos ? std::stol(stats.substr(at + 9)) : 0);
    }
    round.Report();
    EXPECT_EQ(round.lost, 0);
    ExpectOnlyUnusedClosed(sockets);
    EXPECT_EQ(OpenSockets(prot).size(), static_cast<size_t>(kStallingClients));
    EXPECT_LE(round.longestPass, DTGetOSPTimeOutNegotiation() + 1.0) << "seconds the closes held the pump";
}

// HTTP tunnel clients, reading through the smallest buffers; each stalls once it has read a few
// messages, for the time the table gives in the order they were started.
TEST_F(StallingClients, HTTPTunnelClientsKeepTheirTunnelsAndEveryMessage) {
    if (!httptest::Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    const std::vector<std::string> opening = TunnelOpening(2);
    ASSERT_FALSE(opening.empty());
    std::vector<std::unique_ptr<httptest::Client>> clients;
    double longest = 0;
    for (int i = 0; i < kStallingClients; ++i) {
        char stall[64];
        std::snprintf(stall, sizeof stall, "stream:%d:1000:50:%.1f", kStreamed, kStalls[i]);
        std::vector<std::string> steps = opening;
        steps.push_back(stall);
        clients.push_back(std::make_unique<httptest::Client>(port, steps));
    }
    const auto pollAll = [&] { PollAll(clients); };
    const std::vector<ConnPtr> sockets = TunnelsUp(clients, 2);
    ASSERT_EQ(sockets.size(), static_cast<size_t>(kStallingClients));
    QueueStreams(sockets);
    if (HasFatalFailure()) return;
    StallRound round;
    const auto stalled = [&] {
        return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->output.find("stalled") != std::string::npos; });
    };
    ASSERT_TRUE(PumpTimed(stalled, longest, 20s, pollAll));
    ExpireUnused(sockets, round, pollAll);
    if (HasFatalFailure()) return;
    double after = 0;
    EXPECT_TRUE(PumpTimed([&] { return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->Poll(); }); }, after,
                          30s, pollAll));
    for (auto& c : clients) {
        EXPECT_EQ(c->exitCode, 0) << c->output;
        EXPECT_NE(c->output.find("stream " + std::to_string(kStreamed) + " closes 1 mismatches 0\n"), std::string::npos)
            << c->output;
        const size_t at = c->output.find("stream ");
        round.lost += kStreamed - (at != std::string::npos ? std::stol(c->output.substr(at + 7)) : 0);
    }
    round.Report();
    EXPECT_EQ(round.lost, 0);
    ExpectOnlyUnusedClosed(sockets);
    EXPECT_LE(round.longestPass, DTGetOSPTimeOutNegotiation() + 1.0) << "seconds the closes held the pump";
}

// Peers that read a channel's close request and never answer it, N of them, raw OSP clients or
// HTTP tunnel clients, whose unused channels all expire in one pass: the pass waits for their
// answers together, so it takes about one negotiation time-out whatever N, not one a peer. Every
// channel closes and every peer was asked; no socket breaks.
TEST_F(StallingClients, PeersThatNeverAnswerACloseCostThePassOneTimeOut) {
    const bool http = httptest::Client::Available();
    bool first = true;
    for (const bool tunnel : {true, false}) {
        for (const int n : {1, 2, 4, 8}) {
            if (tunnel && !http) continue;
            SCOPED_TRACE(std::to_string(n) + (tunnel ? " HTTP tunnel clients" : " raw OSP clients"));
            if (!first) {
                TearDown();
                SetUp();
            }
            first = false;
            std::vector<std::unique_ptr<osptest::PeerProcess>> peers;
            std::vector<std::unique_ptr<httptest::Client>> clients;
            double longest = 0;
            const auto pollAll = [&] { PollAll(clients); };
            std::vector<ConnPtr> sockets;
            if (tunnel) {
                std::vector<std::string> steps = TunnelOpening(1);
                ASSERT_FALSE(steps.empty());
                steps.push_back("closes:ignore:1");
                for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<httptest::Client>(port, steps));
                sockets = TunnelsUp(clients, 1);
                ASSERT_EQ(sockets.size(), static_cast<size_t>(n));
            } else {
                StartPeers(peers, n, 1, {"--channels", "noclose"});
                if (HasFatalFailure()) return;
                sockets = OpenSockets(prot);
                ASSERT_EQ(sockets.size(), static_cast<size_t>(n));
            }
            for (ConnPtr s : sockets) ChannelOf(prot, s, 1)->TimeOpen = static_cast<DTUDWORD>(osptcp::SECS() - 241);
            longest = 0;
            ASSERT_TRUE(PumpTimed([&] { return UnusedChannels(prot) == 0; }, longest, 120s, pollAll));
            std::printf("[ figures  ] %d %s: longest pass %.2f s\n", n, tunnel ? "HTTP tunnel clients" : "raw OSP clients", longest);
            EXPECT_LE(longest, DTGetOSPTimeOutNegotiation() + 1.0) << "seconds the closes held the pump";
            ExpectOnlyUnusedClosed(sockets, 1);
            EXPECT_EQ(OpenSockets(prot).size(), static_cast<size_t>(n)) << "sockets left open";
            for (auto& p : peers) EXPECT_EQ(p->Wait("CHCLOSE_UNANSWERED", 10s), "CHCLOSE_UNANSWERED 1");
            for (auto& c : clients) {
                EXPECT_TRUE(PumpTimed([&] { return c->Poll(); }, longest, 30s));
                EXPECT_NE(c->output.find("closes 1\n"), std::string::npos) << c->output;
            }
        }
    }
}

// A close waits for an HTTP tunnel client's answer that never comes, while a peer waits on the
// listener that no pass can accept (no descriptor is left for it): the tunnel's socket and the
// listener stay readable through the whole wait, which still sleeps between its reads instead of
// spinning.
TEST_F(StallingClients, ACloseWaitBesideSocketsThatStayReadableDoesNotSpin) {
    if (!httptest::Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    std::vector<std::string> steps = TunnelOpening(1);
    ASSERT_FALSE(steps.empty());
    steps.push_back("closes:ignore:1");
    std::vector<std::unique_ptr<httptest::Client>> clients;
    clients.push_back(std::make_unique<httptest::Client>(port, steps));
    const auto pollAll = [&] { PollAll(clients); };
    const std::vector<ConnPtr> sockets = TunnelsUp(clients, 1);
    ASSERT_EQ(sockets.size(), 1u);
    const int waiting = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(waiting, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Every descriptor below the lowest free one is taken: an accept fails for want of one.
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const rlimit tight{static_cast<rlim_t>(lowestFree), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (ConnPtr s : sockets) ChannelOf(prot, s, 1)->TimeOpen = static_cast<DTUDWORD>(osptcp::SECS() - 241);
    double longest = 0;
    const bool closed = PumpTimed([&] { return UnusedChannels(prot) == 0; }, longest, 120s, pollAll);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    setrlimit(RLIMIT_NOFILE, &old);
    close(waiting);
    ASSERT_TRUE(closed);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
    std::printf("[ figures  ] close wait beside a listener that stays readable: %.2f s of CPU in %.2f s\n", cpu, longest);
    EXPECT_GE(longest, DTGetOSPTimeOutNegotiation() - 1.0) << "the close waited for its answer";
    EXPECT_LT(cpu, 0.25 * longest) << "seconds of CPU the wait spent";
}

// HTTP tunnel clients that answer a close request at once: the answer comes in a POST of its
// own (a new connection to accept, its head to discover, its body to read), and the wait sees
// each step as it comes, not a second later. The unused channels of four such clients, expiring
// in one pass, all close with their answers, and the pass takes a fraction of a time-out.
TEST_F(StallingClients, AnHTTPTunnelsCloseAnswerIsSeenAsItArrives) {
    if (!httptest::Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    constexpr int kClients = 4;
    std::vector<std::string> steps = TunnelOpening(1);
    ASSERT_FALSE(steps.empty());
    steps.push_back("closes:answer:1");
    std::vector<std::unique_ptr<httptest::Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<httptest::Client>(port, steps));
    const auto pollAll = [&] { PollAll(clients); };
    const std::vector<ConnPtr> sockets = TunnelsUp(clients, 1);
    ASSERT_EQ(sockets.size(), static_cast<size_t>(kClients));
    double longest = 0;
    for (ConnPtr s : sockets) ChannelOf(prot, s, 1)->TimeOpen = static_cast<DTUDWORD>(osptcp::SECS() - 241);
    ASSERT_TRUE(PumpTimed([&] { return UnusedChannels(prot) == 0; }, longest, 120s, pollAll));
    std::printf("[ figures  ] %d HTTP tunnel clients answering at once: longest pass %.2f s\n", kClients, longest);
    const auto& flow = dtfake::TraceCapture::flow;
    EXPECT_EQ(std::count_if(flow.begin(), flow.end(), [](const std::string& l) { return l.find("RECV:CH CLOSE CONFIRMATION") != std::string::npos; }),
              kClients)
        << "closes answered in their wait";
    EXPECT_EQ(dtfake::TraceCapture::Count("CloseChannelNegotiation TIMEOUT"), 0);
    EXPECT_LT(longest, 2.0) << "seconds the closes held the pump";
    ExpectOnlyUnusedClosed(sockets, 1);
    for (auto& c : clients) {
        EXPECT_TRUE(PumpTimed([&] { return c->Poll(); }, longest, 30s));
        EXPECT_NE(c->output.find("closes 1\n"), std::string::npos) << c->output;
    }
}

// An HTTP tunnel client that reads slowly but steadily (1 KB every half second, through the
// smallest buffers) while the supervision closes its unused channel. The response body it reads
// went to the kernel whole and its leg ended; the close waits, until the pass's deadline, for the
// next GET. The client taking the body's tail from the kernel is progress: it keeps its tunnel and
// every message, and the close reaches it behind the stream.
TEST_F(StallingClients, AnHTTPTunnelClientReadingSlowlyKeepsItsTunnelAndEveryMessage) {
    if (!httptest::Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    constexpr int kMessages = 300;
    constexpr int kSize = 60;
    std::vector<std::string> steps = TunnelOpening(2);
    ASSERT_FALSE(steps.empty());
    steps.push_back("readrate:1024:0.5");
    steps.push_back("stream:" + std::to_string(kMessages) + ":" + std::to_string(kSize) + ":0:0");
    std::vector<std::unique_ptr<httptest::Client>> clients;
    clients.push_back(std::make_unique<httptest::Client>(port, steps));
    const auto pollAll = [&] { PollAll(clients); };
    const std::vector<ConnPtr> sockets = TunnelsUp(clients, 2);
    ASSERT_EQ(sockets.size(), 1u);
    ConnPtr leg = sockets[0];
    const std::vector<DTDWORD> unusedOnly{leg->ConnID + (2 << 16)};
    // Room in the kernel for a whole body: it ends, with its leg, long before the client read it.
    const int room = 1 << 16;
    setsockopt(static_cast<int>(leg->SocketID), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ConnPtr streaming = ChannelOf(prot, leg, 1);
    ASSERT_NE(streaming, nullptr);
    for (int i = 0; i < kMessages; ++i) {
        std::string m = osptest::Numbered(static_cast<uint32_t>(i), kSize);
        ASSERT_EQ(DTSendMessage(DT_PROT_OSP, streaming->ConnID, m.data(), kSize, nullptr, 0, 0), 0) << i;
    }
    double longest = 0;
    ASSERT_TRUE(PumpTimed([&] { return leg->SocketID == -1; }, longest, 10s, pollAll)) << "the first body did not end";
    // The client has read a fifth of that body's 8 s when the channel expires: the pass's wait
    // ends while it still reads.
    const auto later = std::chrono::steady_clock::now() + 1600ms;
    ASSERT_TRUE(PumpTimed([&] { return std::chrono::steady_clock::now() >= later; }, longest, 10s, pollAll));
    ConnPtr unused = ChannelOf(prot, leg, 2);
    ASSERT_NE(unused, nullptr);
    unused->TimeOpen = static_cast<DTUDWORD>(osptcp::SECS() - 241);
    StallRound round;
    ASSERT_TRUE(PumpTimed([&] { return UnusedChannels(prot) == 0; }, round.longestPass, 30s, pollAll));
    EXPECT_TRUE(PumpTimed([&] { return clients[0]->Poll(); }, longest, 40s, pollAll));
    const std::string& out = clients[0]->output;
    EXPECT_EQ(clients[0]->exitCode, 0) << out;
    EXPECT_NE(out.find("stream " + std::to_string(kMessages) + " closes 1 mismatches 0\n"), std::string::npos) << out;
    const size_t at = out.find("stream ");
    round.lost = kMessages - (at != std::string::npos ? std::stol(out.substr(at + 7)) : 0);
    round.Report();
    EXPECT_EQ(round.lost, 0);
    EXPECT_EQ(dtfake::TraceCapture::Count("queued behind what waits"), 1) << "the close did wait for the next GET";
    EXPECT_EQ(g_broken, unusedOnly) << "only the unused channel closed";
    EXPECT_LE(round.longestPass, DTGetOSPTimeOutNegotiation() + 1.0) << "seconds the close held the pump";
}

// While a pass waits for the answer of a peer that never answers, other HTTP tunnel clients keep
// being served: each step of their POSTs (a connection to accept, a head to discover, a body that
// follows its head on a tunnel's reading leg) wakes the wait, and the pass it runs serves it then,
// not a second later.
TEST_F(StallingClients, OtherTunnelsAreServedWhileAPassWaitsForASilentPeer) {
    if (!httptest::Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    // One other client: nothing of a second one wakes the wait in its stead.
    constexpr int kBusy = 1;
    const double T = static_cast<double>(DTGetOSPTimeOutNegotiation());
    // Long enough to cover the wait wherever it falls, however slow the machine.
    const double postSeconds = static_cast<double>(qvtest::Scaled(std::chrono::seconds(3)).count()) / 1000.0 + T;
    char post[32];
    // The silent peer keeps its tunnel, unanswering, past the wait.
    std::vector<std::string> silent = TunnelOpening(1);
    ASSERT_FALSE(silent.empty());
    std::snprintf(post, sizeof post, "closes:ignore:%.1f", postSeconds);
    silent.push_back(post);
    OSPSocketAliveMsgRec alive{};
    DTDWORD len = 0;
    auto* msg = static_cast<char*>(DTMakeOSPSocketAliveMsg(&alive, &len));
    ASSERT_NE(msg, nullptr);
    std::vector<std::string> busy = TunnelSteps("open", false, 0);
    ASSERT_FALSE(busy.empty());
    std::snprintf(post, sizeof post, "postfor:%.1f:0.01:", postSeconds);
    busy.push_back(post + Hex(msg, static_cast<size_t>(len)));
    std::vector<std::unique_ptr<httptest::Client>> clients;
    clients.push_back(std::make_unique<httptest::Client>(port, silent));
    const std::vector<ConnPtr> waiting = TunnelsUp(clients, 1);
    ASSERT_EQ(waiting.size(), 1u);
    for (int i = 0; i < kBusy; ++i) clients.push_back(std::make_unique<httptest::Client>(port, busy));
    const auto pollAll = [&] { PollAll(clients); };
    double longest = 0;
    ASSERT_TRUE(PumpTimed([&] { return OpenSockets(prot).size() == kBusy + 1u; }, longest, 20s, pollAll));
    // The busy clients under way: they post as soon as their tunnels are open.
    const auto later = std::chrono::steady_clock::now() + 500ms;
    ASSERT_TRUE(PumpTimed([&] { return std::chrono::steady_clock::now() >= later; }, longest, 10s, pollAll));
    ChannelOf(prot, waiting[0], 1)->TimeOpen = static_cast<DTUDWORD>(osptcp::SECS() - 241);
    // The longest pass, on the wall clock the clients stamp their answers with.
    double from = 0, to = 0;
    const auto wall = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
    const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(30s);
    while (UnusedChannels(prot) != 0 && std::chrono::steady_clock::now() < end) {
        const double t0 = wall();
        DTRun();
        const double t1 = wall();
        if (t1 - t0 > to - from) from = t0, to = t1;
        pollAll();
        poll(nullptr, 0, 1);
    }
    ASSERT_EQ(UnusedChannels(prot), 0);
    EXPECT_GE(to - from, T - 1.0) << "the close waited for its answer";
    // What broke by the wait's end: the busy clients hang up once they have posted, and the pass
    // that notices may come before or after they are seen to end.
    const std::vector<DTDWORD> brokenByTheWaitsEnd = g_broken;
    ASSERT_TRUE(PumpTimed([&] { return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->Poll(); }); },
                          longest, 60s, pollAll));
    int posts = 0, before = 0;
    double first = from;  // the first answer of all
    double gap = 0;  // the longest a busy client waited for an answer within the wait
    for (int i = 1; i <= kBusy; ++i) {
        const std::string& out = clients[static_cast<size_t>(i)]->output;
        EXPECT_EQ(clients[static_cast<size_t>(i)]->exitCode, 0) << out;
        const size_t at = out.find("postfor ");
        ASSERT_NE(at, std::string::npos) << out;
        std::istringstream times(out.substr(at + 8));
        int count = 0;
        times >> count;
        double last = from, t = 0;
        for (int k = 0; k < count && times >> t; ++k) {
            first = std::min(first, t);
            before += t < from;
            if (t < from || t > to) continue;
            ++posts;
            gap = std::max(gap, t - last);
            last = t;
        }
        gap = std::max(gap, to - last);
    }
    const double rate = posts / (to - from);
    std::printf("[ figures  ] before the wait %.1f posts a second; during a %.2f s wait for a silent peer: %d posts, %.1f a second, "
                "longest wait for an answer %.2f s\n",
                from > first ? before / (from - first) : 0.0, to - from, posts, rate, gap);
    EXPECT_GE(rate, 10.0) << "posts a second of the other tunnels during the wait";
    EXPECT_LT(gap, 0.5) << "seconds a post of another tunnel waited";
    g_broken = brokenByTheWaitsEnd;
    ExpectOnlyUnusedClosed(waiting, 1);
}

}  // namespace
