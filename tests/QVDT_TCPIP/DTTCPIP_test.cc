// Plain TCP and TCP stream back ends over loopback: framing on the wire, delivery as whole
// messages, partial writes finished by the send pass, the keep-alive with a fixed clock,
// over-long messages both ways, and the stream's one-read-one-message rule.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DTBackEndSupport.h"
#include "ActAtALine.h"
#include "DTFakeBackEnd.h"
#include "DTTCPIP.h"
#include "QVDT.h"
#include "TestPeers.h"

namespace {

using backendtest::Count;
using backendtest::Pattern;
using backendtest::PumpUntil;
using backendtest::Seen;

unsigned long g_now = 1700000000;
unsigned long FixedClock() { return g_now; }

// A raw loopback listener standing for a peer that is not this library.
struct RawPeer {
    int listener = -1;
    int conn = -1;
    int port = 0;
    RawPeer() { listener = tcptest::Listener(4, &port); }
    ~RawPeer() {
        if (conn >= 0) close(conn);
        close(listener);
    }
    // Resets the connection (not a close: the library's next write fails with the reset itself)
    // and waits until the library's socket sd sees it.
    bool Reset(int sd) {
        const linger reset{1, 0};
        if (setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0) return false;
        close(conn);
        conn = -1;
        pollfd p{sd, POLLIN, 0};
        return poll(&p, 1, qvtest::ScaledMs(5000)) == 1;
    }
    bool Accept() {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, qvtest::ScaledMs(5000)) != 1) return false;
        conn = accept(listener, nullptr, nullptr);
        return conn >= 0;
    }
    // Whatever arrives within the time (stretched on a loaded machine), up to n bytes.
    std::string Read(size_t n, int ms = 5000) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::milliseconds(ms));
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{conn, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            char buf[65536];
            const ssize_t r = recv(conn, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
};

class PlainTCP : public ::testing::Test {
protected:
    void Start(DTDWORD protocol, DTDWORD rcvMax) {
        ASSERT_EQ(DTInit(), 0);
        trace = std::make_unique<dtfake::TraceCapture>(0);
        Seen().clear();
        prot = protocol;
        ASSERT_EQ(DTLoadProtocol(protocol == DT_PROT_TCP ? GetTCPIP() : GetTCPSTREAM()), protocol);
        ASSERT_EQ(DTInitProtocol(protocol, rcvMax), 0);
        ASSERT_EQ(DTOpenProtocol(protocol), 0);
        ASSERT_EQ(DTSetInterposeProtGetMessage(protocol, -1, backendtest::Record), 0);
    }
    void TearDown() override {
        DTSetTimeFunction(nullptr);
        trace.reset();
        while (DT != nullptr) DTShutDown();
    }
    DTDWORD Connect(int port, DTDWORD mode = 0) {
        TCPInfoConnRec info{};
        info.remotePort = port;
        std::strcpy(info.Host, "127.0.0.1");
        return DTOpenConnection(prot, &info, mode);
    }
    // A connection of the library to the raw peer, accepted there.
    DTDWORD Connected(RawPeer& peer, DTDWORD mode = 0) {
        const DTDWORD id = Connect(peer.port, mode);
        EXPECT_GT(id, 0);
        EXPECT_TRUE(peer.Accept());
        return id;
    }
    // A listener on a port free a moment ago; answers its service.
    // A port the kernel handed out and let go may be another program's again by the listen, on a
    // busy machine: a few fresh ones are tried.
    DTDWORD Listen(int* port) {
        DTDWORD service = static_cast<DTDWORD>(-1);
        for (int attempt = 0; attempt < 20 && service == static_cast<DTDWORD>(-1); attempt++) {
            {
                RawPeer probe;
                *port = probe.port;
            }
            TCPInfoConnRec info{};
            info.remotePort = *port;
            service = DTEnableConnections(prot, &info, 0);
        }
        return service;
    }
    // Reads what the peer gets while the pump runs, until n bytes.
    bool Collect(RawPeer& peer, size_t n, std::string& wire, int ms = 5000) {
        return PumpUntil([&] { wire += peer.Read(n - wire.size(), 10); return wire.size() >= n; }, ms);
    }
    DTDWORD prot = 0;
    std::unique_ptr<dtfake::TraceCapture> trace;
};

TEST_F(PlainTCP, HundredBytesGoOutAsHundredAndFour) {
    Start(DT_PROT_TCP, 1000);
    RawPeer peer;
    const DTDWORD id = Connected(peer);
    EXPECT_EQ(DTGetSocketByConn(prot, id), id);  // the connection is its socket
    std::string body = Pattern(100);
    ASSERT_EQ(DTSendMessage(prot, id, body.data(), 100, nullptr, 0, 0), 0);
    std::string wire;
    ASSERT_TRUE(Collect(peer, 104, wire));
    EXPECT_EQ(wire, std::string("\0\0\0\x64", 4) + body);
    EXPECT_EQ(dtfake::TraceCapture::Count("*** TCP: Send Len 100"), 1);
    // And the other way: one frame is one message.
    const std::string frame = std::string("\0\0\0\x64", 4) + Pattern(100);
    ASSERT_EQ(send(peer.conn, frame.data(), frame.size(), 0), 104);
    ASSERT_TRUE(PumpUntil([&] { return Count(DT_EVENT_DATA) == 1; }));
    EXPECT_EQ(Seen().back().data, Pattern(100));
    EXPECT_EQ(Seen().back().connID, id);
}

TEST_F(PlainTCP, ListenerServiceIsItsPortAcceptedConnectionsInheritIt) {
    Start(DT_PROT_TCP, 1000);
    int port = 0;
    const DTDWORD service = Listen(&port);
    ASSERT_EQ(service, port);
    const DTDWORD client = Connect(port);
    ASSERT_GT(client, 0);
    ASSERT_TRUE(PumpUntil([&] { return Count(DT_EVENT_ESTABLISHED) == 1; }));
    const DTDWORD accepted = Seen().back().connID;
    EXPECT_EQ(DTGetServiceIDFromConn(prot, accepted), port);
    EXPECT_EQ(DTGetSocketByConn(prot, accepted), accepted);
    std::string body = Pattern(300);
    ASSERT_EQ(DTSendMessage(prot, client, body.data(), 300, nullptr, 0, 0), 0);
    ASSERT_TRUE(PumpUntil([&] { return Count(DT_EVENT_DATA) == 1; }));
    EXPECT_EQ(Seen().back().data, body);
    EXPECT_EQ(Seen().back().connID, accepted);
}

// A message the socket cannot take at once is finished by later send passes and reported
// sent once, when its last byte is out.
TEST_F(PlainTCP, PartialWriteFinishedByTheSendPassReportedOnce) {
    // More than the sender's socket buffer can grow to (4 MB here) and the peer's window together.
    const size_t size = 16 << 20;
    Start(DT_PROT_TCP, static_cast<DTDWORD>(size));
    RawPeer peer;
    // A small receive window, set before the accept so that the connection starts with it: the
    // loopback buffers could otherwise take the whole message at once.
    const int window = 64 * 1024;
    ASSERT_EQ(setsockopt(peer.listener, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    const DTDWORD id = Connected(peer);
    std::string body = Pattern(size);
    ASSERT_EQ(DTSendMessage(prot, id, body.data(), static_cast<DTDWORD>(size), nullptr, 0, 0), 0);
    for (int i = 0; i < 5; ++i) DTRun();  // the peer reads nothing yet: the socket fills up
    EXPECT_EQ(dtfake::TraceCapture::Count("*** TCP: Send Len"), 0);
    std::string wire;
    ASSERT_TRUE(Collect(peer, size + 4, wire, 20000));
    EXPECT_EQ(wire.substr(4), body);
    EXPECT_EQ(dtfake::TraceCapture::Count("*** TCP: Send Len " + std::to_string(size)), 1);
}

TEST_F(PlainTCP, KeepAliveEmptyFrameAfterFifteenSecondsCloseAfterHundredTwenty) {
    g_now = 1700000000;
    DTSetTimeFunction(FixedClock);
    Start(DT_PROT_TCP, 1000);
    RawPeer peer;
    const DTDWORD id = Connected(peer, TCP_CM_KEEPALIVE);
    for (int i = 0; i < 3; ++i) DTRun();
    g_now += 15;
    for (int i = 0; i < 3; ++i) DTRun();
    EXPECT_EQ(peer.Read(4, 50), "");  // not more than 15 seconds yet
    g_now += 1;
    ASSERT_TRUE(PumpUntil([&] { return dtfake::TraceCapture::Count("SEND IDLE 0 Conn " + std::to_string(id)) == 1; }));
    EXPECT_EQ(peer.Read(4), std::string(4, '\0'));
    // An empty frame from the peer counts as incoming data and queues nothing.
    ASSERT_EQ(send(peer.conn, "\0\0\0\0", 4, 0), 4);
    ASSERT_TRUE(PumpUntil([&] { return dtfake::TraceCapture::Count("RECV IDLE Conn " + std::to_string(id)) == 1; }));
    EXPECT_EQ(Count(DT_EVENT_DATA), 0);
    g_now += 120;
    for (int i = 0; i < 3; ++i) DTRun();
    EXPECT_EQ(dtfake::TraceCapture::Count("TIME OUT SECURE SESSION"), 0);
    g_now += 1;
    ASSERT_TRUE(PumpUntil([&] { return Count(DT_EVENT_BROKEN) == 1; }));
    EXPECT_EQ(dtfake::TraceCapture::Count("TIME OUT SECURE SESSION Conn " + std::to_string(id)), 1);
}

// Host code at a line of a read, a send, a break, a close or the disposal of a broken record
// may close that line's connection, close it and run the pump (which disposes of its record), or
// end the transport: the pass that wrote the line reads nothing of what went (the sanitizer build
// watches), the host's attention procedure is handed no record that went, and the connection is
// reported broken at most once.
TEST_F(PlainTCP, HostCodeAtALineMayCloseItsConnectionOrEndTheTransport) {
    struct Scenario {
        const char* line;
        std::function<void(RawPeer&, DTDWORD)> drive;
    };
    const auto frame = [](RawPeer& peer, DTDWORD) {
        const std::string f = std::string("\0\0\0\x0a", 4) + Pattern(10);
        ASSERT_EQ(send(peer.conn, f.data(), f.size(), 0), 14);
    };
    const auto hangUp = [](RawPeer& peer, DTDWORD) {
        close(peer.conn);
        peer.conn = -1;
    };
    const std::vector<Scenario> scenarios = {
        {"Message too Long",
         [](RawPeer& peer, DTDWORD) {
             const std::string f = std::string("\0\0\x13\x88", 4) + Pattern(100);  // 5000 bytes announced
             ASSERT_EQ(send(peer.conn, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
         }},
        {"*** TCP: Ricevuti", frame},
        {"RECV IDLE", [](RawPeer& peer, DTDWORD) { ASSERT_EQ(send(peer.conn, "\0\0\0\0", 4, 0), 4); }},
        {"TCP: Recv Detect", hangUp},
        {"TCP CloseConnection", hangUp},
        {"--User Msg:CONNECTION BROKEN", hangUp},
        {"*** TCP: Send Len",
         [this](RawPeer&, DTDWORD id) {
             std::string body = Pattern(10);
             ASSERT_EQ(DTSendMessage(prot, id, body.data(), 10, nullptr, 0, 0), 0);
         }},
        {"TCP: Send Detect",
         [this](RawPeer& peer, DTDWORD id) {
             ASSERT_TRUE(peer.Reset(static_cast<int>(DTGetSocketByConn(prot, id))));
             // The first write answers the reset itself, the next one a broken pipe.
             std::string body = Pattern(10);
             for (int i = 0; i < 2; ++i) DTSendMessage(prot, id, body.data(), 10, nullptr, 0, 0);
         }},
        {"DISTRUTTA CONNESSIONE", hangUp},
    };
    // The host's attention procedure reads the record it is handed.
    static DTDWORD attended;
    const DTAttentionProcPtr attend = [](ProtPtr, ConnPtr conn, DTDWORD) -> DTDWORD {
        attended = conn->ConnID;
        return 0;
    };
    enum Act { kClose, kCloseAndPump, kEnd };
    for (const auto& sc : scenarios) {
        for (const Act act : {kClose, kCloseAndPump, kEnd}) {
            SCOPED_TRACE(std::string(sc.line) + (act == kClose ? ": close" : act == kEnd ? ": end" : ": close, pump"));
            Start(DT_PROT_TCP, 1000);
            RawPeer peer;
            DTInstallAttention(attend);
            attended = 0;
            const DTDWORD id = Connected(peer, TCP_CM_KEEPALIVE);
            for (int i = 0; i < 3; ++i) DTRun();
            const DTDWORD protocol = prot;
            qvtest::ArmLineAct(sc.line, [act, protocol, id] {
                if (act == kEnd) {
                    DTShutDown();
                    return;
                }
                DTCloseConnection(protocol, id);
                for (int i = 0; act == kCloseAndPump && i < 3; ++i) DTRun();
            });
            sc.drive(peer, id);
            EXPECT_TRUE(PumpUntil([] { return qvtest::g_lineAct.hits == 1 || DT == nullptr; }, 3000));
            for (int i = 0; i < 3 && DT != nullptr; ++i) DTRun();
            EXPECT_EQ(qvtest::g_lineAct.hits, 1);
            EXPECT_LE(Count(DT_EVENT_BROKEN), 1);
            EXPECT_TRUE(attended == 0 || attended == id) << attended;
            TearDown();
        }
    }
}

// A connection the host closes at the line of a failed write or read ("Detect") was closed by the
// host, not broken: no broken event follows for it.
TEST_F(PlainTCP, AConnectionClosedAtADetectLineIsNotReportedBroken) {
    struct Scenario {
        const char* line;
        std::function<void(RawPeer&, DTDWORD)> drive;
    };
    const std::vector<Scenario> scenarios = {
        {"TCP: Send Detect",
         [this](RawPeer& peer, DTDWORD id) {
             ASSERT_TRUE(peer.Reset(static_cast<int>(DTGetSocketByConn(prot, id))));
             std::string body = Pattern(10);
             for (int i = 0; i < 2; ++i) DTSendMessage(prot, id, body.data(), 10, nullptr, 0, 0);
         }},
        {"TCP: Recv Detect",
         [](RawPeer& peer, DTDWORD) {
             close(peer.conn);
             peer.conn = -1;
         }},
    };
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.line);
        Start(DT_PROT_TCP, 1000);
        RawPeer peer;
        const DTDWORD id = Connected(peer);
        for (int i = 0; i < 3; ++i) DTRun();
        const DTDWORD protocol = prot;
        qvtest::ArmLineAct(sc.line, [protocol, id] { DTCloseConnection(protocol, id); });
        sc.drive(peer, id);
        EXPECT_TRUE(PumpUntil([] { return qvtest::g_lineAct.hits == 1; }, 3000));
        for (int i = 0; i < 3; ++i) DTRun();
        EXPECT_EQ(Count(DT_EVENT_BROKEN), 0);
        TearDown();
    }
}

// The peer resets its connection, and the next write fails with the writer's own line ("send"),
// written inside the write: host code there closes the connection (its data and its queue go)
// and the write's caller still marks the block it wrote. Both framings, and the connection then
// closes once, its peer told and nothing left behind.
TEST_F(PlainTCP, AConnectionClosedAtTheWritersOwnFailedWriteLine) {
    for (const DTDWORD protocol : {DTDWORD{DT_PROT_TCP}, DTDWORD{DT_PROT_TCPSTREAM}}) {
        for (const bool pump : {false, true}) {
            SCOPED_TRACE(std::string(protocol == DT_PROT_TCP ? "plain" : "stream") + (pump ? ", pumps" : ""));
            Start(protocol, 1000);
            RawPeer peer;
            const DTDWORD id = Connected(peer);
            const int sd = static_cast<int>(DTGetSocketByConn(prot, id));
            ASSERT_GE(sd, 0);
            ASSERT_TRUE(peer.Reset(sd));
            qvtest::ArmLineAct("send", [protocol, id, pump] {
                EXPECT_EQ(DTCloseConnection(protocol, id), 0);
                for (int i = 0; pump && i < 3; ++i) DTRun();
            });
            std::string body = Pattern(200);
            DTSendMessage(prot, id, body.data(), 200, nullptr, 0, 0);
            EXPECT_EQ(qvtest::g_lineAct.hits, 1);
            for (int i = 0; i < 3; ++i) DTRun();
            EXPECT_EQ(DTGetConnFromID(prot, id), nullptr);
            // The socket's number went with the call: nothing of it is left open.
            EXPECT_EQ(fcntl(sd, F_GETFD), -1);
            TearDown();
        }
    }
}

// A write error's "send" line runs host code, which may change errno: each writer answers the
// socket's error all the same.
TEST(PlainTCPWriters, AnErrorIsTheSocketsWhateverTheSendLineDoesToErrno) {
    using Writer = int (*)(int, const char*, int, char*, unsigned long*, int);
    ASSERT_EQ(DTInit(), 0);  // lines reach the host while the transport is started
    for (const Writer write : {Writer{SendMsg}, Writer{SendStrm}}) {
        SCOPED_TRACE(write == SendMsg ? "framed" : "stream");
        qvtest::ArmLineAct("send", [] { errno = ENOENT; });
        char work[16];
        unsigned long sent = 0;
        EXPECT_EQ(write(-1, "abc", 3, work, &sent, 0), EBADF);
        EXPECT_EQ(qvtest::g_lineAct.hits, 1);
        DTSetDebugProc(nullptr);
        DTSetFlowControlProc(nullptr);
    }
    DTShutDown();
}

// The accept's lines run host code, which may close the listener and run the pump (which
// disposes of the listener's record): the accept reads nothing of it, and the connection it
// makes keeps the listener's service.
TEST_F(PlainTCP, AListenerClosedAtAnAcceptsLineLeavesItsServiceToTheAccepted) {
    Start(DT_PROT_TCP, 1000);
    int port = 0;
    const DTDWORD service = Listen(&port);
    ASSERT_EQ(service, port);
    const DTDWORD protocol = prot;
    qvtest::ArmLineAct("ACCEPT CLIENT SOCKET", [protocol, service] {
        DTDisableConnections(protocol, service);
        for (int i = 0; i < 3; ++i) DTRun();
    });
    ASSERT_GT(Connect(port), 0);
    ASSERT_TRUE(PumpUntil([&] { return Count(DT_EVENT_ESTABLISHED) == 1; }));
    EXPECT_EQ(qvtest::g_lineAct.hits, 1);
    EXPECT_EQ(DTGetServiceIDFromConn(prot, Seen().back().connID), port);
    EXPECT_EQ(DTGetConnFromServiceID(prot, service, DT_CONN_LISTEN), nullptr);
}

// The lines of a protocol's init, open, close and shutdown run host code, which may shut the
// protocol down and unload it: the call reads nothing of the unloaded record.
TEST_F(PlainTCP, HostCodeAtAProtocolsLinesMayUnloadIt) {
    const auto unload = [] {
        DTCloseProtocol(DT_PROT_TCP);
        DTShutDownProtocol(DT_PROT_TCP);
        DTUnloadProtocol(DT_PROT_TCP);
    };
    struct Case {
        const char* line;
        int steps;  // init, open, close, shutdown: how many of them run
    };
    for (const Case& k : {Case{"TCP InitProtocol", 1}, Case{"DT OPENPROTOCOL", 2}, Case{"DT CLOSEPROTOCOL", 3},
                          Case{"DT SHUTDOWNPROTOCOL", 4}}) {
        SCOPED_TRACE(k.line);
        ASSERT_EQ(DTInit(), 0);
        ASSERT_EQ(DTLoadProtocol(GetTCPIP()), DT_PROT_TCP);
        qvtest::ArmLineAct(k.line, unload);
        DTInitProtocol(DT_PROT_TCP, 1000);
        if (k.steps > 1) DTOpenProtocol(DT_PROT_TCP);
        if (k.steps > 2) DTCloseProtocol(DT_PROT_TCP);
        if (k.steps > 3) DTShutDownProtocol(DT_PROT_TCP);
        EXPECT_EQ(qvtest::g_lineAct.hits, 1);
        EXPECT_EQ(DTGetProt(DT_PROT_TCP, nullptr), nullptr);
        TearDown();
    }
}

// A message longer than the work buffer can hold is dropped, not left at the head of the
// queue: the next one goes out.
TEST_F(PlainTCP, OverLongOutgoingMessageDroppedTheNextGoesOut) {
    Start(DT_PROT_TCP, 1000);
    RawPeer peer;
    const DTDWORD id = Connected(peer);
    std::string big = Pattern(1001), small = "next";
    ASSERT_EQ(DTSendMessage(prot, id, big.data(), 1001, nullptr, 0, 0), 0);
    ASSERT_EQ(DTSendMessage(prot, id, small.data(), 4, nullptr, 0, 0), 0);
    std::string wire;
    ASSERT_TRUE(Collect(peer, 8, wire));
    EXPECT_EQ(wire, std::string("\0\0\0\x04next", 8));
    EXPECT_EQ(dtfake::TraceCapture::Count("TCP: Send SKIPPED"), 1);
    EXPECT_EQ(DTGetSndQueueSize(prot, id), 0U);
}

// A frame announcing more than the receive buffer holds breaks the connection before any of
// its body is read.
TEST_F(PlainTCP, OverLongIncomingFrameRefused) {
    Start(DT_PROT_TCP, 1000);
    RawPeer peer;
    const DTDWORD id = Connected(peer);
    const std::string frame = std::string("\0\0\x13\x88", 4) + Pattern(5000);  // 5000 bytes announced
    ASSERT_EQ(send(peer.conn, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(PumpUntil([&] { return Count(DT_EVENT_BROKEN) == 1; }));
    EXPECT_EQ(Count(DT_EVENT_DATA), 0);
    EXPECT_EQ(Seen().back().connID, id);
    EXPECT_EQ(dtfake::TraceCapture::Count("TCP: Recv Detect"), 1);
}

// Socket numbers past 32767 still name their connection: every descriptor below is taken, so
// the library's socket gets a number that a 16-bit field would turn negative.
TEST_F(PlainTCP, SocketNumbersPastSixteenBits) {
    constexpr int kHigh = 32768;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < static_cast<rlim_t>(kHigh + 64))
        GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " is below " << kHigh + 64;
    const rlim_t saved = lim.rlim_cur;
    lim.rlim_cur = kHigh + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    Start(DT_PROT_TCP, 1000);
    RawPeer peer;
    std::vector<int> taken;
    for (int fd; (fd = dup(0)) >= 0 && fd < kHigh;) taken.push_back(fd);
    const DTDWORD id = Connect(peer.port);
    for (int fd : taken) close(fd);
    ASSERT_GE(id, kHigh);
    ASSERT_TRUE(peer.Accept());
    std::string body = Pattern(10);
    ASSERT_EQ(DTSendMessage(prot, id, body.data(), 10, nullptr, 0, 0), 0);
    std::string wire;
    ASSERT_TRUE(Collect(peer, 14, wire));
    EXPECT_EQ(wire.substr(4), body);
    lim.rlim_cur = saved;
    setrlimit(RLIMIT_NOFILE, &lim);
}

TEST_F(PlainTCP, StreamSendsTheBytesAloneEachReadIsOneMessage) {
    Start(DT_PROT_TCPSTREAM, 1000);
    RawPeer peer;
    const DTDWORD id = Connected(peer);
    std::string body = Pattern(100);
    ASSERT_EQ(DTSendMessage(prot, id, body.data(), 100, nullptr, 0, 0), 0);
    std::string wire;
    ASSERT_TRUE(Collect(peer, 100, wire));
    EXPECT_EQ(wire, body);
    EXPECT_EQ(peer.Read(1, 100), "");  // exactly 100 bytes
    // 200 bytes, read, then 100 more: two messages.
    ASSERT_EQ(send(peer.conn, Pattern(200).data(), 200, 0), 200);
    ASSERT_TRUE(PumpUntil([&] { return Count(DT_EVENT_DATA) == 1; }));
    ASSERT_EQ(send(peer.conn, Pattern(100).data(), 100, 0), 100);
    ASSERT_TRUE(PumpUntil([&] { return Count(DT_EVENT_DATA) == 2; }));
    EXPECT_EQ(Seen()[0].data, Pattern(200));
    EXPECT_EQ(Seen()[1].data, Pattern(100));
    // The peer closes: broken.
    close(peer.conn);
    peer.conn = -1;
    ASSERT_TRUE(PumpUntil([&] { return Count(DT_EVENT_BROKEN) == 1; }));
    EXPECT_EQ(dtfake::TraceCapture::Count("TCP: Recv Detect"), 1);
}

}  // namespace
