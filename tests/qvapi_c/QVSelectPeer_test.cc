// The library's waits and enumerations over a real OSP connection to the Python OSP peer on
// loopback, in place of a conversation: one socket and one channel, the set wait kept across
// calls, a socket moved to a descriptor above 1024 still waited on, what QVSelectExt watches,
// and which waits hold the pump.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DTOSPTCP.h"
#include "GatewayStub.h"
#include "OSPPeerProcess.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVDT.h"
#include "TestPeers.h"

namespace {

using Clock = std::chrono::steady_clock;

class PeerSelect : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_OSP_PEER", QV_OSP_PEER_SCRIPT, 0);
        ASSERT_EQ(QVInitExt(nullptr, nullptr), 0);
        ASSERT_EQ(QVStart(), 0);
        // What the gateway engine does with the protocol at its start.
        ASSERT_EQ(DTInitProtocol(GetTCPProtocol(), 32768 + 8), 0);
        ASSERT_EQ(DTOpenProtocol(GetTCPProtocol()), 0);
    }
    void SetUp() override {
        peer = std::make_unique<osptest::PeerProcess>(std::vector<std::string>{"--listen", "0"});
        const std::string ready = peer->Wait("READY");
        ASSERT_FALSE(ready.empty());
        OSPInfoConnRec info{};
        std::strcpy(info.Host, "127.0.0.1");
        info.remotePort = std::stol(ready.substr(6));
        info.OSPP.MaxBlkLen = 8192;
        info.OSPP.MaxPckLen = 8192 - 12;
        info.OSPP.MultiPlexed = 1;
        info.OSPP.Alive = 1;
        info.OSPP.AliveInterval = 120;
        conv = DTOpenConnection(GetTCPProtocol(), &info, CM_OSP);
        ASSERT_GT(conv, 0);
        channel = DTOpenChannel(GetTCPProtocol(), conv, CM_OSPNGSR, nullptr);
        ASSERT_GT(channel, 0xFFFF);
        ASSERT_FALSE(peer->Wait("CHOPEN").empty());
    }
    void TearDown() override {
        QVSetSelectTimeout(1, 0);
        DTCloseConnection(GetTCPProtocol(), conv);
        peer.reset();
    }
    std::unique_ptr<osptest::PeerProcess> peer;
    DTDWORD conv = 0;
    DTDWORD channel = 0;
};

long gSeen = 0;

TEST_F(PeerSelect, EnumerationsSeeOneSocketAndItsChannel) {
    gSeen = 0;
    EXPECT_EQ(QVEnumConversation([](long id, int) { gSeen = id; }), 1);
    EXPECT_EQ(gSeen, static_cast<long>(conv));
    EXPECT_EQ(QVEnumConversationSocket([](long, int, long socket) { gSeen = socket; }), 2);
    EXPECT_EQ(gSeen, QVGetConversationSocket(conv));
    EXPECT_GT(QVGetConversationSocket(conv), 0);
}

// A host procedure that enumerates again leaves the enumeration that called it whole.
long gInner = 0;
TEST_F(PeerSelect, EnumerationInsideAnEnumerationKeepsBothCounts) {
    gSeen = 0;
    gInner = 0;
    EXPECT_EQ(QVEnumConversation([](long id, int) {
                  gInner = QVEnumConversationSocket([](long, int, long) {});
                  gSeen = id;
              }),
              1);
    EXPECT_EQ(gInner, 2);
    EXPECT_EQ(gSeen, static_cast<long>(conv));
}

TEST_F(PeerSelect, SetWaitHoldsAcrossCallsAndZeroPolls) {
    QVSetSelectTimeout(0, 40000);
    for (int i = 0; i < 3; i++) {
        const auto t0 = Clock::now();
        EXPECT_EQ(QVSocketSelect(), 0);
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(35)) << i;
    }
    QVSetSelectTimeout(0, 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(QVSocketSelect(), 0);
    EXPECT_EQ(QVConversationSocketSelect(conv), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(30));
}

// A set wait with a negative part is refused at once, as select refuses it, by both waits. Should
// a wait block, the peer's data ends it after a few seconds, so that the test fails instead of
// hanging.
TEST_F(PeerSelect, ANegativeWaitIsRefusedAtOnce) {
    struct Case {
        long sec, usec;
    };
    const Case cases[] = {{-1, 0}, {0, -1}, {1, -2000000}, {-5, 999999}, {-1, -1}};
    for (const Case& c : cases) {
        for (int which = 0; which < 2; which++) {
            QVSetSelectTimeout(c.sec, c.usec);
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            std::thread rescue([&] {
                std::unique_lock<std::mutex> lock(m);
                if (!cv.wait_for(lock, qvtest::Scaled(std::chrono::seconds(3)), [&] { return done; }))
                    peer->Cmd("send " + std::to_string(channel >> 16) + " 1 100");
            });
            const auto t0 = Clock::now();
            const long rc = which == 0 ? QVSocketSelect() : QVConversationSocketSelect(conv);
            const auto took = Clock::now() - t0;
            {
                std::lock_guard<std::mutex> lock(m);
                done = true;
            }
            cv.notify_one();
            rescue.join();
            EXPECT_EQ(rc, QVInternalError) << c.sec << "/" << c.usec << " wait " << which;
            EXPECT_LT(took, std::chrono::milliseconds(500)) << c.sec << "/" << c.usec << " wait " << which;
            if (took >= std::chrono::milliseconds(500)) {
                // The rescue's data: read it away for the next case.
                for (int i = 0; i < 20; i++) QVRun();
            }
        }
    }
    // A valid wait after them waits again.
    QVSetSelectTimeout(0, 20000);
    const auto t0 = Clock::now();
    EXPECT_EQ(QVSocketSelect(), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(15));
}

// A set wait too long for the system's wait, up to the largest the host can give, waits the
// longest it can: without overflow, and ending as soon as a socket is ready.
TEST_F(PeerSelect, AHugeWaitEndsWhenASocketIsReady) {
    peer->Cmd("send " + std::to_string(channel >> 16) + " 1 100");
    QVSetSelectTimeout(5, 0);
    ASSERT_EQ(QVSocketSelect(), 0);
    struct Case {
        long sec, usec;
    };
    const Case cases[] = {{LONG_MAX, 0},         {LONG_MAX, LONG_MAX}, {0, LONG_MAX},           {LONG_MAX / 1000, 999999},
                          {LONG_MAX / 1000 + 1, 0}, {2147484, 0},       {2147483, 647999}, {2147483, LONG_MAX}};
    for (const Case& c : cases) {
        QVSetSelectTimeout(c.sec, c.usec);
        for (int which = 0; which < 2; which++) {
            const auto t0 = Clock::now();
            EXPECT_EQ(which == 0 ? QVSocketSelect() : QVConversationSocketSelect(conv), 0)
                << c.sec << "/" << c.usec << " wait " << which;
            EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << c.sec << "/" << c.usec << " wait " << which;
        }
    }
}

TEST_F(PeerSelect, ASocketAbove1024IsWaitedOn) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max < 1600) GTEST_SKIP() << "descriptor limit below 1600";
    rl.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    ConnPtr c = DTGetConnFromID(GetTCPProtocol(), conv);
    ASSERT_NE(c, nullptr);
    const DTDWORD original = c->SocketID;
    ASSERT_EQ(dup2(static_cast<int>(original), 1500), 1500);
    c->SocketID = 1500;
    EXPECT_EQ(QVGetConversationSocket(conv), 1500);
    QVSetSelectTimeout(10, 0);
    peer->Cmd("send " + std::to_string(channel >> 16) + " 1 100");
    const auto t0 = Clock::now();
    EXPECT_EQ(QVSocketSelect(), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    c->SocketID = original;
    close(1500);
}

// QVSelectExt watches the descriptors it is given and nothing else: with data waiting on the
// conversation's socket, QVSelect sees it, QVSelectExt over an idle pipe alone waits its whole
// wait and finds nothing, and with the socket added (QVGetConversationSocket) finds the socket.
TEST_F(PeerSelect, QVSelectExtWatchesOnlyWhatItIsGiven) {
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    peer->Cmd("send " + std::to_string(channel >> 16) + " 1 100");
    EXPECT_EQ(QVSelect(10, 0), 1) << "the data is there";
    const auto sock = static_cast<unsigned int>(QVGetConversationSocket(conv));
    const auto pipeIn = static_cast<unsigned int>(wake[0]);
    struct Case {
        const char* what;
        std::vector<unsigned int> given;
        unsigned int sec, usec;
        long want;
        std::vector<unsigned int> ready;
    } cases[] = {
        {"the pipe alone", {pipeIn}, 0, 200000, 0, {}},
        {"the pipe and the conversation's socket", {pipeIn, sock}, 10, 0, 1, {sock}},
        {"the socket and the pipe", {sock, pipeIn}, 10, 0, 1, {sock}},
    };
    for (const Case& c : cases) {
        unsigned int r[4] = {static_cast<unsigned int>(c.given.size())};
        for (size_t i = 0; i < c.given.size(); i++) r[i + 1] = c.given[i];
        const auto t0 = Clock::now();
        EXPECT_EQ(QVSelectExt(r, nullptr, nullptr, c.sec, c.usec), c.want) << c.what;
        if (c.want == 0) {
            EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(150)) << c.what << ": its whole wait";
        }
        ASSERT_EQ(r[0], c.ready.size()) << c.what;
        for (size_t i = 0; i < c.ready.size(); i++) EXPECT_EQ(r[i + 1], c.ready[i]) << c.what;
    }
    // The pipe written: it is found too, in its place.
    ASSERT_EQ(write(wake[1], "x", 1), 1);
    unsigned int r[3] = {2, sock, pipeIn};
    EXPECT_EQ(QVSelectExt(r, nullptr, nullptr, 10, 0), 2);
    EXPECT_EQ(r[0], 2u);
    EXPECT_EQ(r[1], sock);
    EXPECT_EQ(r[2], pipeIn);
    for (int i = 0; i < 20; i++) QVRun();
    close(wake[0]);
    close(wake[1]);
}

// While one thread waits in QVSelectExt the pump is free: another thread's calls that hold it
// run. While one waits in QVSelect they are refused with QVPumpHeldError. Each wait is ended by
// what it watches (the pipe, the peer's data), after the other thread has called a fixed number
// of times from the moment the wait was about to begin.
TEST_F(PeerSelect, QVSelectExtHoldsNoPumpWhileItWaitsAndQVSelectDoes) {
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    for (const bool ext : {true, false}) {
        SCOPED_TRACE(ext ? "QVSelectExt" : "QVSelect");
        std::atomic<bool> waiting{false}, done{false};
        std::thread waiter([&] {
            waiting.store(true);
            if (ext) {
                unsigned int r[2] = {1, static_cast<unsigned int>(wake[0])};
                QVSelectExt(r, nullptr, nullptr, 30, 0);
            } else {
                // Refused while this thread's test calls hold the pump: it asks again.
                while (QVSelect(30, 0) == QVPumpHeldError) std::this_thread::yield();
            }
            done.store(true);
        });
        while (!waiting.load()) std::this_thread::yield();
        long ran = 0, refused = 0;
        // QVSelect: until a call is refused (the waiter may take a while to start on a loaded
        // machine); QVSelectExt: a fixed number of calls.
        for (int i = 0; i < (ext ? 2000 : 200000) && !done.load(); i++) {
            const long rc = QVEnumConversation([](long, int) {});
            (rc == QVPumpHeldError ? refused : ran)++;
            if (!ext && refused > 0) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (ext) {
            ASSERT_EQ(write(wake[1], "x", 1), 1);
        } else {
            peer->Cmd("send " + std::to_string(channel >> 16) + " 1 100");
        }
        waiter.join();
        if (ext) {
            EXPECT_EQ(refused, 0);
            EXPECT_GT(ran, 0);
            char b[8];
            EXPECT_EQ(read(wake[0], b, sizeof b), 1);
        } else {
            EXPECT_GT(refused, 0) << "QVSelect holds the pump while it waits";
        }
        for (int i = 0; i < 20; i++) QVRun();
    }
    close(wake[0]);
    close(wake[1]);
}

}  // namespace
