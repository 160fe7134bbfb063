// Waiting on descriptors: the host's own sets on socket pairs (descriptors above 1024 included),
// the library's waits without conversations, the connect time-out setter and the queue sizes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "GatewayStub.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVRegistry.h"
#include "QVServices.h"

namespace {

// A connected stream pair: a byte written to fd[1] makes fd[0] readable. The destructor closes
// both ends, so each test gives its descriptors back even when an ASSERT returns early.
struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
};

class Started : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(QVInitExt(nullptr, nullptr), 0);
        ASSERT_EQ(QVStart(), 0);
    }
};
// Registered during static initialization, so SetUp runs once before the first test; googletest
// owns the object and deletes it.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Started);

TEST(QVSelect, ExtKeepsOnlyReadyDescriptorsInOrder) {
    Pair a, b, c;
    // Element 0 holds the count and the descriptors follow it; the call rewrites the array in
    // place.
    unsigned int r[4] = {3, static_cast<unsigned>(a.fd[0]), static_cast<unsigned>(b.fd[0]),
                         static_cast<unsigned>(c.fd[0])};
    ASSERT_EQ(write(c.fd[1], "x", 1), 1);
    ASSERT_EQ(write(a.fd[1], "x", 1), 1);
    // Only a and c hold a byte, so {3, a, b, c} comes back as {2, a, c}: c moves up into b's slot.
    EXPECT_EQ(QVSelectExt(r, nullptr, nullptr, 0, 0), 2);
    EXPECT_EQ(r[0], 2u);
    EXPECT_EQ(r[1], static_cast<unsigned>(a.fd[0]));
    EXPECT_EQ(r[2], static_cast<unsigned>(c.fd[0]));

    unsigned int r2[3] = {2, static_cast<unsigned>(a.fd[0]), static_cast<unsigned>(b.fd[0])};
    char ch;
    // With its byte read, a is no longer readable and the read set must come back empty. The empty
    // buffer of b.fd[1] makes it writable, so the result over both sets is 0 + 1.
    ASSERT_EQ(read(a.fd[0], &ch, 1), 1);
    unsigned int w[2] = {1, static_cast<unsigned>(b.fd[1])};
    EXPECT_EQ(QVSelectExt(r2, w, nullptr, 0, 0), 1);
    EXPECT_EQ(r2[0], 0u);
    EXPECT_EQ(w[0], 1u);
    EXPECT_EQ(w[1], static_cast<unsigned>(b.fd[1]));
}

TEST(QVSelect, ExtWaitsOnDescriptorsAbove1024) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max < 1600) GTEST_SKIP() << "descriptor limit below 1600";
    // dup2 to 1500 fails unless the soft limit is above 1500; it can be raised no further than the
    // hard limit.
    rl.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    Pair p;
    ASSERT_EQ(dup2(p.fd[0], 1500), 1500);
    unsigned int r[2] = {1, 1500};
    EXPECT_EQ(QVSelectExt(r, nullptr, nullptr, 0, 0), 0);
    ASSERT_EQ(write(p.fd[1], "x", 1), 1);
    // The call that found nothing has rewritten the set, so it is filled again before the next
    // one.
    r[0] = 1;
    r[1] = 1500;
    EXPECT_EQ(QVSelectExt(r, nullptr, nullptr, 1, 0), 1);
    EXPECT_EQ(r[1], 1500u);
    close(1500);
}

TEST(QVSelect, ExtWaitsTheTimeGivenAndZeroPolls) {
    Pair p;
    unsigned int r[2] = {1, static_cast<unsigned>(p.fd[0])};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QVSelectExt(r, nullptr, nullptr, 0, 30000), 0);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(25));
    EXPECT_EQ(r[0], 0u);
    EXPECT_EQ(QVSelect(0, 0), 0);
}

TEST(QVSelect, LibraryWaitsWithoutConversationsReturnAtOnce) {
    // A full second against the 5 ms bound below: a wait really made would show.
    QVSetSelectTimeout(1, 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QVSocketSelect(), 0);
    EXPECT_EQ(QVConversationSocketSelect(12345), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5));
    EXPECT_EQ(QVEnumConversation([](long, int) { FAIL(); }), 0);
    EXPECT_EQ(QVEnumConversationSocket([](long, int, long) { FAIL(); }), 0);
    EXPECT_EQ(QVEnumConversationSockets([](long, int) { FAIL(); }), 0);
    EXPECT_EQ(QVGetConversationSocket(12345), -1);
}

// With no socket to wait on the library's waits answer 0 at once whatever the set wait, a
// negative one included: the wait is never asked of the system.
TEST(QVSelect, ANegativeWaitWithoutConversationsAnswersZero) {
    // The last pair is negative only as a sum: -5 s + 999999 us = -4.000001 s.
    const std::pair<long, long> waits[] = {{-1, 0}, {0, -1}, {-5, 999999}};
    for (auto [sec, usec] : waits) {
        QVSetSelectTimeout(sec, usec);
        EXPECT_EQ(QVSocketSelect(), 0) << sec << "/" << usec;
        EXPECT_EQ(QVConversationSocketSelect(12345), 0) << sec << "/" << usec;
    }
    QVSetSelectTimeout(0, 0);
}

TEST(QVSelect, ConnectionTimeOutBelowTwoRestoresTheDefault) {
    // Each value below 2 follows a larger one, so the 1 read back must come from that call: 5 then
    // 1, 7 then 0, 2 then -3.
    const std::pair<long, unsigned long> rows[] = {{5, 5}, {1, 1}, {7, 7}, {0, 1}, {2, 2}, {-3, 1}};
    for (auto [given, want] : rows) {
        EXPECT_EQ(QVSetConnectionTimeOut(given), 0);
        EXPECT_EQ(TimeoutConnect, want) << given;
    }
}

TEST(QVSelect, QueueSizeOfAConversation) {
    EXPECT_EQ(QVGetQueueSize(4242, nullptr, nullptr), -15);
    ConversDesc c{};
    c.SocketID = 4242;
    AddConversDesc(&c, "test");
    // Starting at -1 shows that the zeros were written by the call.
    long snd = -1, rcv = -1;
    EXPECT_EQ(QVGetQueueSize(4242, nullptr, nullptr), 0);
    EXPECT_EQ(QVGetQueueSize(4242, &snd, &rcv), 0);
    EXPECT_EQ(snd, 0);
    EXPECT_EQ(rcv, 0);
    // Makes 4242 unknown again, which the first check relies on when the tests are repeated in one
    // process.
    DeleteConversDesc(4242, "test");
}

}  // namespace
