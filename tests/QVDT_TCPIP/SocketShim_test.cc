// The socket calls that Linux and Winsock name or report differently, seen through the socket
// utilities and the framers over real loopback sockets: readiness and byte counts, a write that
// would block, a reset peer reported as broken, an orderly close, a refused connect, a socket
// number that is no socket, and a poll over more sockets than one Winsock set holds.
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TCPTestSupport.h"
#include "TestPeers.h"

using namespace tcptest;

namespace {

// Winsock works only between a start and a stop; the platform layer's start is a no-op on Linux.
const bool g_socketsStarted = StartSockLib() == 0;

// Owns both ends of one loopback connection for the length of a test. A member of -1 means there
// is nothing to close: a test that closes an end itself must set it to -1, or the destructor
// closes that number a second time.
struct Pair {
    int client = -1, server = -1;
    Pair() {
        auto p = TcpPair();
        client = p.first;
        server = p.second;
    }
    ~Pair() {
        if (client >= 0) qvtcp::CloseSocket(client);
        if (server >= 0) qvtcp::CloseSocket(server);
    }
    // A copy would hold the same two socket numbers, and each would be closed twice.
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

// Makes one send call and does not loop, so a short count or a negative result reaches the caller,
// which compares it with the full length. On Linux MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would end the test program.
int SendAll(int sd, const std::string& data) {
    return static_cast<int>(qvtcp::Send(sd, data.data(), data.size(), MSG_NOSIGNAL));
}

TEST(SocketShim, ReadinessAndCountsFollowTheTraffic) {
    ASSERT_TRUE(g_socketsStarted);
    Pair p;
    ASSERT_GE(p.client, 0);
    ASSERT_GE(p.server, 0);
    EXPECT_EQ(ReadyToSend(p.client), 1);
    EXPECT_EQ(ReadyToRecv(p.server), 0);
    EXPECT_EQ(NumBytesToRead(p.server), 0);
    EXPECT_EQ(SckIsGood(p.server), 1);
    ASSERT_EQ(SendAll(p.client, "twelve bytes"), 12);
    // The bytes cross the loopback on their own time, so the count is polled until all 12 are
    // there. The checks below can then be made once, without waiting.
    ASSERT_TRUE(WaitFor([&] { return NumBytesToRead(p.server) == 12; }));
    EXPECT_EQ(ReadyToRecv(p.server), 1);
    EXPECT_EQ(WaitToRecv(p.server), 1);
    EXPECT_EQ(ConnectionIsDown(p.server), 0);
}

TEST(SocketShim, AnEmptyNonBlockingReadWouldBlock) {
    Pair p;
    ASSERT_EQ(SetSocketAsync(p.server, 1), 0);
    char b[8];
    EXPECT_LT(qvtcp::Recv(p.server, b, sizeof b, 0), 0);
    // Read straight after the failed call, before another socket call can replace the error.
    const int err = qvtcp::SocketErrno();
    EXPECT_TRUE(err == EWOULDBLOCK || err == EAGAIN) << err;
}

TEST(SocketShim, TheOSPWriterAnswersNotWritableWhenTheBuffersAreFull) {
    Pair p;
    ASSERT_EQ(SetSocketAsync(p.client, 1), 0);
    const std::string block(65536, 'x');
    int rc = 0;
    const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(10));
    // Nobody reads the server end, so the 64 KB blocks pile up until the buffers are full. The
    // loop goes on only while the writer answers 0; if the time runs out first, rc is still 0 and
    // the check fails.
    while (rc == 0 && std::chrono::steady_clock::now() < end) {
        unsigned long sent = 0;
        rc = SendOSPMsg(p.client, block.data(), static_cast<int>(block.size()), &sent, nullptr);
    }
    EXPECT_EQ(rc, -1);
}

TEST(SocketShim, AResetPeerIsABrokenConnection) {
    Pair p;
    ASSERT_EQ(SetSocketAsync(p.server, 1), 0);
    linger l{};
    // Lingering on with a time of zero makes the close send a reset instead of an orderly end.
    l.l_onoff = 1;
    l.l_linger = 0;
    ASSERT_EQ(setsockopt(p.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l), 0);
    ASSERT_EQ(qvtcp::CloseSocket(p.client), 0);
    p.client = -1;
    // The reset must have arrived before the first write: a write ahead of it could succeed with
    // 0, which the last check refuses.
    ASSERT_TRUE(WaitFor([&] { return ReadyToRecv(p.server) == 1; }));
    // Linux reports the reset itself once (ECONNRESET), then the broken pipe; Winsock reports
    // the reset, which is the broken connection.
    std::vector<int> results;
    const char data[4] = {'a', 'b', 'c', 'd'};
    // Stops at the first -2, with five tries at most. On Linux the results can be ECONNRESET, then
    // -2; each one before the -2 must be a positive error number.
    for (int i = 0; i < 5 && (results.empty() || results.back() != -2); ++i) {
        unsigned long sent = 0;
        results.push_back(SendOSPMsg(p.server, data, sizeof data, &sent, nullptr));
    }
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), -2);
    for (int r : results) EXPECT_TRUE(r == -2 || r > 0) << r;
}

TEST(SocketShim, AnOrderlyCloseIsSeenAsDown) {
    Pair p;
    // Ends the traffic but keeps the descriptor open, so Pair still closes it. The server then
    // turns readable with zero bytes waiting, which is how the end of a stream shows.
    ASSERT_EQ(shutdown(p.client, SHUT_RDWR), 0);
    ASSERT_TRUE(WaitFor([&] { return ReadyToRecv(p.server) == 1; }));
    EXPECT_EQ(NumBytesToRead(p.server), 0);
    EXPECT_EQ(ConnectionIsDown(p.server), 1);
    EXPECT_TRUE(qvtcp::PeerClosed(p.server));
}

TEST(SocketShim, ConnectWithATimeOutToAListenerAndToAClosedPort) {
    int port = 0;
    const int l = Listener(4, &port);
    ASSERT_GE(l, 0);
    struct Case {
        int port;
        int expected;
    };
    // Listening and closing at once yields a port number that was valid but has no listener left,
    // so the connect is refused.
    const int closedPort = [] {
        int p = 0;
        const int s = Listener(1, &p);
        qvtcp::CloseSocket(s);
        return p;
    }();
    for (const Case& c : {Case{port, 0}, Case{closedPort, -1}}) {
        // A fresh socket for each case: the one connected in the first round cannot be connected
        // again.
        const int sd = static_cast<int>(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        ASSERT_GE(sd, 0);
        sockaddr_in a = Loopback(c.port);
        EXPECT_EQ(dcc_connect_tout(sd, reinterpret_cast<sockaddr*>(&a), sizeof a, 5000), c.expected) << c.port;
        qvtcp::CloseSocket(sd);
    }
    qvtcp::CloseSocket(l);
}

TEST(SocketShim, ANumberThatIsNoSocketCannotBeTested) {
    constexpr int kNoSocket = 999999;
    EXPECT_EQ(SckIsGood(kNoSocket), 0);
    EXPECT_EQ(ReadyToRecv(kNoSocket), 1);  // an error answers "ready": the read then finds it
    pollfd p = qvtcp::PollEntry(kNoSocket, POLLIN);
    // The invalid entry counts as an answered one, so the result is 1 and not an error; the reason
    // is in revents.
    EXPECT_EQ(qvtcp::PollSockets(&p, 1, 0), 1);
    EXPECT_NE(p.revents & POLLNVAL, 0);
}

TEST(SocketShim, OnePollOverMoreSocketsThanOneSetHolds) {
    constexpr size_t kPairs = 70;  // past Winsock's 64-socket sets
    // Pair can be neither copied nor moved, so the vector holds pointers to them.
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<pollfd> fds;
    for (size_t i = 0; i < kPairs; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        ASSERT_GE(pairs.back()->server, 0);
        fds.push_back(qvtcp::PollEntry(pairs.back()->server, POLLIN));
    }
    // One index below 64 and one above it: a poll done in sets of 64 has to report from its first
    // set and from its second.
    for (size_t hot : {size_t{3}, size_t{66}}) ASSERT_EQ(SendAll(pairs[hot]->client, "x"), 1);
    // The poll below has a timeout of 0, so both bytes must already have arrived.
    ASSERT_TRUE(WaitFor([&] { return NumBytesToRead(pairs[66]->server) == 1 && NumBytesToRead(pairs[3]->server) == 1; }));
    ASSERT_EQ(qvtcp::PollSockets(fds.data(), fds.size(), 0), 2);
    for (size_t i = 0; i < kPairs; ++i) EXPECT_EQ((fds[i].revents & POLLIN) != 0, i == 3 || i == 66) << i;
}

TEST(SocketShim, FramedMessagesThroughTheServerAndClientCalls) {
    // Port 0 lets the system choose a free port; getsockname then tells which one the client must
    // use.
    const int l = MakeServerConnection(DT_DOMAIN_TCP, "127.0.0.1", 0, nullptr);
    ASSERT_GE(l, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    char host[64] = {};
    const int c = MakeConnection(DT_DOMAIN_TCP, "127.0.0.1", ntohs(a.sin_port), 0, host);
    ASSERT_GE(c, 0);
    EXPECT_STREQ(host, "127.0.0.1");
    int s = -1;
    ASSERT_TRUE(WaitFor([&] { return (s = AcceptClientConnection(DT_DOMAIN_TCP, l, 0, nullptr)) >= 0; }));
    const std::string msg = "a framed message";
    // Room for the 4-byte length in front of the 16-byte message, 20 bytes in all.
    std::vector<char> tmp(msg.size() + 4);
    unsigned long sent = 0;
    int rc = -1;
    // Answers of -1 and -3 are tried again with the same buffer and the same sent count, which is
    // why both live outside the lambda.
    ASSERT_TRUE(WaitFor([&] {
        rc = SendMsg(c, msg.data(), static_cast<int>(msg.size()), tmp.data(), &sent, 0);
        return rc != -1 && rc != -3;
    }));
    ASSERT_EQ(rc, 0);
    std::array<char, 64> in{};
    // Kept across the calls for the same reason: a read that answers -1 is repeated with the state
    // it left here.
    DTDWORD got = 0, step = 0, actRead = 0;
    ASSERT_TRUE(WaitFor([&] { return (rc = RecvMsg(s, in.data(), &got, &step, &actRead, in.size())) != -1; }));
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(in.data(), static_cast<size_t>(got)), msg);
    KillSocket(c);
    ASSERT_TRUE(WaitFor([&] { return ConnectionIsDown(s) == 1; }));
    KillSocket(s);
    KillSocket(l);
}

}  // namespace
