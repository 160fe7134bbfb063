// Readiness tests, connection state, options, SIGPIPE and closing, over real loopback sockets,
// also at a descriptor number beyond the 1024 that a select set could hold.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>

#include "TCPTestSupport.h"

using namespace tcptest;

namespace {

constexpr int kHigh = 1500;

// The answers of WaitToSend, ReadyToSend, WaitToRecv, ReadyToRecv, ConnectPending,
// PendingExcept, SckIsGood and ConnectionIsDown.
using Answers = std::array<int, 8>;

Answers Ask(int sd) {
    return {WaitToSend(sd),     ReadyToSend(sd),   WaitToRecv(sd), ReadyToRecv(sd),
            ConnectPending(sd), PendingExcept(sd), SckIsGood(sd),  ConnectionIsDown(sd)};
}

struct ReadinessCase {
    const char* name;
    // Prepares the pair (client end, accepted end) and answers the descriptor to test.
    std::function<int(int client, int server)> prepare;
    Answers expected;
};

bool RaiseDescriptorLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
    if (r.rlim_cur > kHigh) return true;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max <= kHigh) return false;
    r.rlim_cur = kHigh + 1;
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

const ReadinessCase kCases[] = {
    {"fresh", [](int c, int) { return c; }, {1, 1, 0, 0, 0, 0, 1, 0}},
    {"readable",
     [](int c, int s) {
         EXPECT_EQ(send(s, "abc", 3, 0), 3);
         EXPECT_TRUE(WaitFor([&] { return NumBytesToRead(c) == 3; }));
         return c;
     },
     {1, 1, 1, 1, 1, 0, 1, 0}},
    {"out-of-band",
     [](int c, int s) {
         EXPECT_EQ(send(s, "!", 1, MSG_OOB), 1);
         EXPECT_TRUE(WaitFor([&] { return PendingExcept(c) == 1; }));
         return c;
     },
     {1, 1, 0, 0, 0, 1, 1, 0}},  // the urgent byte alone does not make it readable
    {"peer-closed",
     [](int c, int s) {
         close(s);
         EXPECT_TRUE(WaitFor([&] { return ReadyToRecv(c) == 1; }));
         return c;
     },
     {1, 1, 1, 1, 1, 0, 1, 1}},
    // A select error: ready for the send and receive tests, not for the others.
    {"closed",
     [](int c, int) {
         close(c);
         return c;
     },
     {1, 1, 1, 1, 0, 1, 0, 0}},
};

class Readiness : public ::testing::TestWithParam<bool> {};

TEST_P(Readiness, TableOverEveryKindOfDescriptor) {
    bool high = GetParam();
    if (high && !RaiseDescriptorLimit()) GTEST_SKIP() << "descriptor limit below " << kHigh;
    for (const ReadinessCase& tc : kCases) {
        SCOPED_TRACE(tc.name);
        auto [c, s] = TcpPair();
        if (high) {
            ASSERT_EQ(dup2(c, kHigh), kHigh);
            close(c);
            c = kHigh;
        }
        int sd = tc.prepare(c, s);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Ask(sd), tc.expected);
        // Only the receive wait on a quiet socket may take its second.
        EXPECT_LT(SecondsSince(start), tc.expected[2] == 0 ? 3.0 : 0.5);
        if (tc.expected[2] == 0) {
            EXPECT_GE(SecondsSince(start), 0.9);
        }
        close(c);
        close(s);
    }
}

INSTANTIATE_TEST_SUITE_P(LowAndHigh, Readiness, ::testing::Values(false, true));

TEST(ReadinessTest, NegativeSocketAnswersTheErrorColumnAtOnce) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask(-1), (Answers{1, 1, 1, 1, 0, 1, 0, 0}));
    EXPECT_LT(SecondsSince(start), 0.5);
}

TEST(ReadinessTest, ListenerWithAConnectionToAccept) {
    int port = 0;
    int l = Listener(4, &port);
    ASSERT_GE(l, 0);
    EXPECT_EQ(ConnectPending(l), 0);
    int c = ConnectLoopback(port);
    EXPECT_TRUE(WaitFor([&] { return ConnectPending(l) == 1; }));
    close(c);
    close(l);
}

TEST(SocketStateTest, SocketErrorText) {
    EXPECT_STREQ(SocketError(EPIPE), (std::to_string(EPIPE) + "-" + std::strerror(EPIPE)).c_str());
    EXPECT_EQ(NumBytesToRead(-1), 0);
}

int IntOption(int sd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(sd, level, name, &v, &len);
    return v;
}

TEST(SocketOptionsTest, EachSetterAndItsFailureTrace) {
    auto [c, s] = TcpPair();
    EXPECT_EQ(SetSocketAsync(c, 1), 0);
    EXPECT_NE(fcntl(c, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(SetSocketAsync(c, 0), 0);
    EXPECT_EQ(fcntl(c, F_GETFL) & O_NONBLOCK, 0);

    EXPECT_EQ(SetSockFast(c), 0);
    EXPECT_EQ(IntOption(c, IPPROTO_TCP, TCP_NODELAY), 1);
    DTSetFastConn(0);
    EXPECT_EQ(SetSockFast(s), 0);
    EXPECT_EQ(IntOption(s, IPPROTO_TCP, TCP_NODELAY), 0);
    DTSetFastConn(1);

    EXPECT_EQ(SetSocketReuseAddress(c, 1), 0);
    EXPECT_EQ(IntOption(c, SOL_SOCKET, SO_REUSEADDR), 1);

    EXPECT_EQ(SetSocketLinger(c, 1), 0);
    linger l{};
    socklen_t len = sizeof l;
    getsockopt(c, SOL_SOCKET, SO_LINGER, &l, &len);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 120);
    EXPECT_EQ(SetSocketLinger(c, 0), 0);
    getsockopt(c, SOL_SOCKET, SO_LINGER, &l, &len);
    EXPECT_EQ(l.l_onoff, 0);

    EXPECT_EQ(SetSockBSize(c, 1), 0);
    EXPECT_EQ(SetSocketDelay(c), 0);
    EXPECT_EQ(SetSockReuseAddress(c, 1), 0);
    EXPECT_EQ(StartSockLib(), 0);
    EXPECT_EQ(StopSockLib(), 0);
    close(c);
    close(s);

    struct Failure {
        std::function<int()> call;
        const char* format;
    } failures[] = {
        {[] { return SetSocketAsync(-1, 1); }, "ioctl FIONBIO: sd=-1 - %s"},
        {[] { return SetSockFast(-1); }, "setsockopt TCP_NODELAY: sd=-1 - %s"},
        {[] { return SetSocketReuseAddress(-1, 1); }, "setsockopt SO_REUSEADDR: sd=-1 - %s"},
        {[] { return SetSocketLinger(-1, 1); }, "setsockopt SO_LINGER: sd=-1 - %s"},
    };
    for (const Failure& f : failures) {
        TraceCapture trace;
        EXPECT_EQ(f.call(), -1);
        char expected[512];
        std::snprintf(expected, sizeof expected, f.format, SocketError(EBADF));
        EXPECT_EQ(TraceCapture::LevelOf(expected), 10) << expected;
    }
}

TEST(SocketOptionsTest, SigPipeMakesAWriteToAGonePeerFailWithEpipe) {
    SetSigPipe();
    auto [c, s] = TcpPair();
    close(s);
    ssize_t n = 0;
    // The first write may still be taken before the reset arrives.
    EXPECT_TRUE(WaitFor([&] {
        n = write(c, "x", 1);
        return n < 0;
    }));
    EXPECT_EQ(errno, EPIPE);
    close(c);
}

// Reads until end of data within a deadline.
std::string Drain(int sd) {
    std::string got;
    char buf[64];
    WaitFor([&] {
        ssize_t n = recv(sd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        return n == 0 || (n < 0 && errno != EAGAIN);
    });
    return got;
}

TEST(KillSocketTest, WritesExactlyKillOnlyWhenAsked) {
    for (int killing : {1, 0}) {
        DTTCPTimeOutKilling(killing);
        auto [c, s] = TcpPair();
        TraceCapture trace;
        EXPECT_EQ(KillSocket(c), 0);
        EXPECT_EQ(Drain(s), killing != 0 ? "KILL" : "");
        auto lines = TraceCapture::Take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, 5);
        EXPECT_EQ(lines[0].second, "SHUTDOWN: sd=" + std::to_string(c) + " RetCode=0 - 0-Success CLOSE: sd=" +
                                       std::to_string(c) + " RetCode=0 - 0-Success");
        close(s);
    }
    DTTCPTimeOutKilling(0);
}

// A storm of signals (an interval timer's, no restart of interrupted calls) during a one-second
// wait: the wait answers "not ready" once its second is over, never "ready" at an interrupted
// poll, which would have its caller read or write nothing and wait again at once. Both waits:
// for data to read, and for room to write on a socket whose peer does not read.
struct StormCase {
    const char* name;
    int (*wait)(int);
    bool fillFirst;
};

class SignalStorm : public ::testing::TestWithParam<StormCase> {};

TEST_P(SignalStorm, DoesNotEndTheWaitAsReady) {
    struct sigaction on{}, before{};
    on.sa_handler = [](int) {};
    sigemptyset(&on.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &on, &before), 0);
    auto [c, s] = TcpPair();
    if (GetParam().fillFirst) {
        // Fill the socket and its peer's receive side until nothing more is taken.
        ASSERT_EQ(fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK), 0);
        static char chunk[65536];
        while (send(c, chunk, sizeof chunk, MSG_NOSIGNAL) > 0) {
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    }
    itimerval every{{0, 2000}, {0, 2000}}, off{};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
    const int r = GetParam().wait(c);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &before, nullptr);
    EXPECT_EQ(r, 0);
    close(c);
    close(s);
}

INSTANTIATE_TEST_SUITE_P(Waits, SignalStorm,
                         ::testing::Values(StormCase{"WaitToRecv", WaitToRecv, false},
                                           StormCase{"WaitToSend", WaitToSend, true}),
                         [](const ::testing::TestParamInfo<StormCase>& i) { return std::string(i.param.name); });

}  // namespace
