// The direct form of fast transactions from a host thread while the pump thread sends 4 KB class
// actions on the same socket through the queue: the gateway peer receives every message whole.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DTOSPTCP.h"
#include "GCEngineFixture.h"
#include "GatewayPeerProcess.h"
#include "QVDT.h"

namespace {

using namespace gctest;
using namespace std::chrono_literals;

// Names the classes that take the direct form. kBigID is not among them, so the class actions
// below go through the queue.
int FastClasses(long id) { return id == kFastA || id == kFastB; }

// The sender gets only the address of this record, so the object has to follow the head directly.
struct FastRequest {
    SIB_EXT_CLASS_TRANS_REQRec head;
    QuoteRec obj;
};

TEST(DirectSend, FastTransactionsFromAHostThreadAndPumpBlocksArriveWhole) {
    constexpr int kBlocks = 150, kFast = 300;
    SetUpEngine();
    DTSetSend_xQVAPI(FastClasses);
    ASSERT_EQ(InstallLowLevelProtocol(OSPDRVR()), 0);
    ASSERT_EQ(GCStartNet(), 0);
    CallAllDrvrs(kEngine, 1);
    const long prot = GCGetProtID(GC_OSPTCP);
    osptest::GatewayPeer peer({"--listen", "0"});
    const long port = peer.Port();
    ASSERT_GT(port, 0);
    GC_SOCKETRec s{};
    s.SType = GC_OSPTCP;
    std::strcpy(s.Address, "127.0.0.1");
    s.PortNo = static_cast<unsigned short>(port);
    ASSERT_EQ(GCOpenConnection(&s), 0);
    const long sock = static_cast<long>(s.SocketID);
    // Records which module owns the socket's classes; the direct form needs it to find the
    // description of the object.
    GCSetConnModule(prot, sock, kApp);
    GC_CHANNELRec ch{s.SocketID, 0, GC_OSPTCP, GC_OSPNGSR};
    ASSERT_EQ(GCOpenChannel(&ch), 0);
    ASSERT_FALSE(peer.Wait("CHOPEN").empty());
    // A connection number holds the channel above bit 16 and the socket below: channel 1 on socket
    // 2 is 65538.
    const long conn = static_cast<long>((ch.ChannelID << 16) + s.SocketID);

    std::atomic<bool> sent{false};
    // Atomic because both threads count their failures here.
    std::atomic<int> failures{0};
    std::string big(kBigSize, '\0');
    std::memset(big.data(), 'b', 4000);
    std::thread fast([&] {
        for (int i = 0; i < kFast; ++i) {
            FastRequest r{};
            r.head.ClassID = static_cast<unsigned long>(i % 2 == 0 ? kFastA : kFastB);
            r.head.ReqID = static_cast<unsigned long>(i);
            r.obj = QuoteRec{static_cast<unsigned long>(i), 0.5, "fast"};
            if (GCSendExtTransaction(prot, conn, &r) != 0) ++failures;
        }
        sent = true;
    });
    // Each block is queued and then pumped by this thread, while the other one writes to the same
    // socket.
    for (int i = 0; i < kBlocks; ++i) {
        if (GCOSPSendActionEntity(prot, conn, EntityADD, kApp, kBigID, big.data(), 1, nullptr, nullptr) != 0) ++failures;
        DTRun();
    }
    // Keeps pumping after the last block until the other thread has finished, or the time is up.
    const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(10s);
    while (!sent && std::chrono::steady_clock::now() < end) DTRun();
    fast.join();
    EXPECT_EQ(failures, 0);

    int actions = 0, fastSeen = 0, lastReq = -1;
    bool ordered = true;
    const auto until = std::chrono::steady_clock::now() + qvtest::Scaled(20s);
    while ((actions < kBlocks || fastSeen < kFast) && std::chrono::steady_clock::now() < until) {
        const std::string line = peer.Wait("RECV", 1s);
        if (line.empty()) continue;
        auto f = osptest::GatewayPeer::Fields(line);
        if (line.rfind("RECV 104 ", 0) == 0) {
            actions++;
            // The peer prints two hex digits for each byte, so 4 + 4000 bytes make 8008
            // characters.
            EXPECT_EQ(f["obj"].size(), 2 * (4 + 4000u));
        } else if (line.rfind("RECV 98 ", 0) == 0) {
            const int req = std::stoi(f["ReqID"]);
            // Starting from -1, the numbers must run 0, 1, 2 and so on. One gap or swap leaves the
            // flag false for good. The actions in between do not matter, because only fast
            // requests are compared with each other.
            ordered = ordered && req == lastReq + 1;
            lastReq = req;
            EXPECT_EQ(f["ClassID"], std::to_string(req % 2 == 0 ? kFastA : kFastB));
            fastSeen++;
        }
    }
    EXPECT_EQ(actions, kBlocks);
    EXPECT_EQ(fastSeen, kFast);
    EXPECT_TRUE(ordered);
    // A message cut or mixed with another would show up as a BADMSG line, even if the counts came
    // out right.
    for (const auto& l : peer.seen) EXPECT_EQ(l.rfind("BADMSG", 0), std::string::npos) << l;
    GCStopNet();
    while (DT != nullptr) DTShutDown();
}

}  // namespace
