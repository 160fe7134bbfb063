// Direct-send mode end to end, from two threads: the pump thread sends 4 KB blocks through the
// queue and runs the pump, another thread direct-sends fast-transaction messages on the same
// socket; the Python peer checks every block header and every byte of both streams.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "DTOSPTCP.h"
#include "OSPPeerProcess.h"
#include "OSPTestWire.h"
#include "TestPeers.h"

namespace {

using namespace std::chrono_literals;

int FastClasses(long id) { return id == 30014 || id == 30016; }
DTDWORD Drop(DTDWORD, const void*, DTDWORD, DTDWORD, DTDWORD, DTDWORD) { return 0; }

// The transport started with the fast-transaction classes set, a socket to the peer and two
// channels on it: one for the pump's queued blocks, one for direct sends.
struct Channels {
    DTDWORD sock = 0, queued = 0, direct = 0;
};
void OpenTwoChannels(osptest::PeerProcess& peer, int maxBlk, unsigned char multiplexed, Channels* out) {
    DTSetSend_xQVAPI(FastClasses);  // before the table is fetched: every slot takes the lock
    ASSERT_EQ(DTInit(), 0);
    ASSERT_EQ(DTLoadProtocol(GetOSP()), DT_PROT_OSP);
    ASSERT_EQ(DTInitProtocol(DT_PROT_OSP, maxBlk + 8), 0);
    ASSERT_EQ(DTOpenProtocol(DT_PROT_OSP), 0);
    ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, Drop), 0);
    const std::string ready = peer.Wait("READY");
    ASSERT_FALSE(ready.empty());
    OSPInfoConnRec info{};
    std::strcpy(info.Host, "127.0.0.1");
    info.remotePort = std::stol(ready.substr(6));
    info.OSPP.MaxBlkLen = maxBlk;
    info.OSPP.MultiPlexed = multiplexed;
    info.OSPP.Alive = 1;
    info.OSPP.AliveInterval = 120;
    out->sock = DTOpenConnection(DT_PROT_OSP, &info, CM_OSP);
    ASSERT_GT(out->sock, 0);
    out->queued = DTOpenChannel(DT_PROT_OSP, out->sock, CM_OSPNGSR, nullptr);
    out->direct = DTOpenChannel(DT_PROT_OSP, out->sock, CM_OSPNGSR, nullptr);
    ASSERT_GT(out->queued, 0xFFFF);
    ASSERT_GT(out->direct, 0xFFFF);
}

TEST(DirectSendPeer, PumpBlocksAndDirectMessagesReachThePeerIntact) {
    constexpr int kBlocks = 300, kDirect = 600, kBlockMsg = 4096 - 20, kMax = 8192;
    osptest::PeerProcess peer({"--listen", "0", "--maxblk", std::to_string(kMax)});
    Channels ch;
    ASSERT_NO_FATAL_FAILURE(OpenTwoChannels(peer, kMax, 0xAA, &ch));  // direct-sent blocks still go plain
    const DTDWORD sock = ch.sock, queued = ch.queued, direct = ch.direct;
    peer.Cmd("expect " + std::to_string(queued >> 16) + " " + std::to_string(kBlocks) + " " + std::to_string(kBlockMsg));
    peer.Cmd("expect " + std::to_string(direct >> 16) + " " + std::to_string(kDirect) + " 100");
    peer.Pump(20ms);

    std::atomic<bool> sent{false};
    std::atomic<int> failures{0};
    std::thread pump([&] {
        for (int i = 0; i < kBlocks; ++i) {
            std::string m = osptest::Numbered(i, kBlockMsg);
            if (DTSendMessage(DT_PROT_OSP, queued, m.data(), kBlockMsg, nullptr, 0, 0) != 0) ++failures;
            DTRun();
        }
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(10s);
        while (!sent && std::chrono::steady_clock::now() < end) DTRun();
        for (int i = 0; i < 200; ++i) DTRun();
    });
    std::thread fast([&] {
        for (int i = 0; i < kDirect; ++i) {
            if (DTGetSend_xQVAPI(i % 2 == 0 ? 30014 : 30016) != 1) ++failures;
            std::string m = osptest::Numbered(i, 100);
            DTSend_xQVAPI_lock();
            if (DTSendMessage_xQVAPI(DT_PROT_OSP, direct, m.data(), 100, nullptr, 0, 0) != 0) ++failures;
            DTSend_xQVAPI_unlock();
        }
        sent = true;
    });
    fast.join();
    const std::string first = peer.Wait("RECEIVED", 15s, false);
    const std::string second = peer.Wait("RECEIVED", 15s, false);
    pump.join();
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(second.empty());
    EXPECT_EQ(failures, 0);
    peer.Cmd("stats");
    const std::string stats = peer.Wait("STATS");
    EXPECT_NE(stats.find("bad=0"), std::string::npos) << stats;
    EXPECT_NE(stats.find("mismatches=0"), std::string::npos) << stats;

    std::string big(kMax - 19, 'x');
    DTSend_xQVAPI_lock();
    EXPECT_EQ(DTSendMessage_xQVAPI(DT_PROT_OSP, direct, big.data(), kMax - 19, nullptr, 0, 0), -6);
    EXPECT_EQ(DTSendMessage_xQVAPI(DT_PROT_OSP, direct, big.data(), kMax - 20, nullptr, 0, 0), 0);
    DTSend_xQVAPI_unlock();
    EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, sock), 0);
    DTSend_xQVAPI_lock();
    EXPECT_EQ(DTSendMessage_xQVAPI(DT_PROT_OSP, direct, big.data(), 10, nullptr, 0, 0), -30);
    DTSend_xQVAPI_unlock();
    while (DT != nullptr) DTShutDown();
}

// Seconds that move on by one at every reading, from the wall clock on: a wait bounded by the
// negotiation time-out ends after a few readings instead of seconds.
std::atomic<unsigned long> g_steps{0};
unsigned long SteppingClock() { return static_cast<unsigned long>(time(nullptr)) + ++g_steps; }

TEST(DirectSendPeer, ASenderOnThePumpThreadFacingAHalfWrittenBlockGivesUpAtTheDeadline) {
    constexpr int kMax = 32768, kMsg = 30000;
    osptest::PeerProcess peer({"--listen", "0", "--maxblk", std::to_string(kMax)});
    Channels ch;
    ASSERT_NO_FATAL_FAILURE(OpenTwoChannels(peer, kMax, 1, &ch));
    const DTDWORD sock = ch.sock, queued = ch.queued, direct = ch.direct;
    int small = 4096;
    setsockopt(static_cast<int>(DTGetSocketByConn(DT_PROT_OSP, sock)), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    peer.Cmd("pauseread");
    ASSERT_FALSE(peer.Wait("PAUSED").empty());

    // The pump writes until its head block is only partly out and the socket takes no more.
    int blocks = 0;
    long sd = 0, maxPacket = 0;
    int sending = 0;
    const auto until = std::chrono::steady_clock::now() + qvtest::Scaled(10s);
    while (sending == 0 && std::chrono::steady_clock::now() < until) {
        std::string m = osptest::Numbered(blocks, kMsg);
        ASSERT_EQ(DTSendMessage(DT_PROT_OSP, queued, m.data(), kMsg, nullptr, 0, 0), 0);
        ++blocks;
        DTRun();
        DTSend_xQVAPI_lock();
        DTGetData_xQVAPI(DT_PROT_OSP, sock, &sd, &sending, &maxPacket);
        DTSend_xQVAPI_unlock();
    }
    ASSERT_EQ(sending, 1) << "no block stayed half written";

    // This thread runs the pump, so the block cannot be finished while it waits: the direct send
    // fails at the deadline, writing nothing.
    DTSetTimeFunction(SteppingClock);
    const auto start = std::chrono::steady_clock::now();
    std::string m = osptest::Numbered(0, 100);
    DTSend_xQVAPI_lock();
    const DTDWORD rc = DTSendMessage_xQVAPI(DT_PROT_OSP, direct, m.data(), 100, nullptr, 0, 0);
    DTSend_xQVAPI_unlock();
    const auto spent = std::chrono::steady_clock::now() - start;
    DTSetTimeFunction(nullptr);
    EXPECT_EQ(rc, -20);
    EXPECT_LT(spent, 3s);

    // The pump then finishes its blocks: the peer gets every one whole, and nothing else.
    peer.Cmd("expect " + std::to_string(queued >> 16) + " " + std::to_string(blocks) + " " + std::to_string(kMsg));
    peer.Cmd("resumeread");
    EXPECT_FALSE(peer.Wait("RECEIVED", 15s).empty());
    peer.Cmd("stats");
    const std::string stats = peer.Wait("STATS");
    EXPECT_NE(stats.find("bad=0"), std::string::npos) << stats;
    EXPECT_NE(stats.find("mismatches=0"), std::string::npos) << stats;
    // Its packets: the two channel opens and the pump's blocks; no direct message among them.
    EXPECT_NE(stats.find("packets=" + std::to_string(blocks + 2) + " "), std::string::npos) << stats;
    while (DT != nullptr) DTShutDown();
}

// A direct send whose block the socket takes only in part, from a second thread, to a peer that
// has stopped reading: the sender waits for the socket with the lock released, so the pump's
// passes stay short, and the pump writes none of its queued blocks into the half-written one.
// When the peer reads again every block of both streams arrives whole.
TEST(DirectSendPeer, AHalfWrittenDirectBlockKeepsThePumpOffTheSocketWithoutStoppingIt) {
    constexpr int kMax = 32768, kDirectMsg = 30000, kDirect = 6, kBlocks = 40, kBlockMsg = 4096 - 20;
    osptest::PeerProcess peer({"--listen", "0", "--maxblk", std::to_string(kMax), "--rcvbuf", "4096"});
    Channels ch;
    ASSERT_NO_FATAL_FAILURE(OpenTwoChannels(peer, kMax, 1, &ch));
    const DTDWORD sock = ch.sock, queued = ch.queued, direct = ch.direct;
    int small = 4096;
    setsockopt(static_cast<int>(DTGetSocketByConn(DT_PROT_OSP, sock)), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    peer.Cmd("expect " + std::to_string(queued >> 16) + " " + std::to_string(kBlocks) + " " + std::to_string(kBlockMsg));
    peer.Cmd("expect " + std::to_string(direct >> 16) + " " + std::to_string(kDirect) + " " + std::to_string(kDirectMsg));
    peer.Cmd("pauseread");
    ASSERT_FALSE(peer.Wait("PAUSED").empty());

    std::atomic<int> failures{0}, done{0};
    std::atomic<bool> inSend{false};
    std::thread fast([&] {
        for (int i = 0; i < kDirect; ++i) {
            std::string m = osptest::Numbered(i, kDirectMsg);
            inSend = true;
            DTSend_xQVAPI_lock();
            if (DTSendMessage_xQVAPI(DT_PROT_OSP, direct, m.data(), kDirectMsg, nullptr, 0, 0) != 0) ++failures;
            DTSend_xQVAPI_unlock();
            inSend = false;
            ++done;
        }
    });
    // The pump thread queues its blocks and runs passes; once the sender has waited a while on the
    // full socket, the peer reads again.
    std::chrono::nanoseconds longest{0};
    int queuedSoFar = 0;
    bool resumed = false;
    auto waitingSince = std::chrono::steady_clock::now();
    const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(20s);
    while ((done < kDirect || DTGetSndQueueSize(DT_PROT_OSP, sock) != 0) && std::chrono::steady_clock::now() < end) {
        if (queuedSoFar < kBlocks) {
            std::string m = osptest::Numbered(queuedSoFar, kBlockMsg);
            if (DTSendMessage(DT_PROT_OSP, queued, m.data(), kBlockMsg, nullptr, 0, 0) != 0) ++failures;
            ++queuedSoFar;
        }
        const auto t0 = std::chrono::steady_clock::now();
        DTRun();
        const auto took = std::chrono::steady_clock::now() - t0;
        if (took > longest) longest = took;
        if (!inSend) waitingSince = std::chrono::steady_clock::now();
        if (!resumed && std::chrono::steady_clock::now() - waitingSince > 300ms) {
            peer.Cmd("resumeread");
            resumed = true;
        }
        std::this_thread::sleep_for(1ms);
    }
    fast.join();
    EXPECT_TRUE(resumed) << "the direct sender never waited on the full socket";
    EXPECT_EQ(failures, 0);
    EXPECT_LT(longest, 500ms);
    EXPECT_FALSE(peer.Wait("RECEIVED", 15s).empty());
    EXPECT_FALSE(peer.Wait("RECEIVED", 15s).empty());
    peer.Cmd("stats");
    const std::string stats = peer.Wait("STATS");
    EXPECT_NE(stats.find("bad=0"), std::string::npos) << stats;
    EXPECT_NE(stats.find("mismatches=0"), std::string::npos) << stats;
    while (DT != nullptr) DTShutDown();
}

}  // namespace
