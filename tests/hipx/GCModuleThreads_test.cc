// The engine's own calls on the pump thread beside fast transactions that a host thread sends
// through the module manager: the permission of a self-call belongs to the thread that gave it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "GCEngineFixture.h"
#include "GatewayPeerProcess.h"
#include "MLHooks.h"
#include "PRArgs.h"
#include "DTOSPTCP.h"
#include "QVDT.h"

namespace {

using namespace gctest;
using namespace std::chrono_literals;

// Picks the two classes that take the fast path. The test installs it with DTSetSend_xQVAPI before
// the modules start.
int FastClasses(long id) { return id == kFastA || id == kFastB; }

std::mutex gTraceMutex;
// Atomic because the test body reads the counters without taking gTraceMutex; the mutex only keeps
// handler calls from overlapping.
std::atomic<int> gListenFail{0}, gListenOK{0};
void CountListens(char*, TFErrorType, unsigned int, char* text, int, unsigned long, char*) {
    std::lock_guard<std::mutex> lock(gTraceMutex);
    // A null text becomes an empty line and is dropped. The search includes the colon and the
    // space, so a "LISTEN-RETRY: " line is not counted.
    const std::string line = text != nullptr ? text : "";
    if (line.find("LISTEN: ") == std::string::npos) return;
    (line.find(" FAIL") != std::string::npos ? gListenFail : gListenOK)++;
}

// The object follows the request record in one block, because MLCallModule gets a single pointer
// for both.
struct FastEnvelope {
    GC_EXT_CLASS_TRANS_REQRec env;
    QuoteRec obj;
};

TEST(ModuleThreads, SelfCallsOnThePumpBesideFastTransactionsFromAHostThread) {
    constexpr int kPasses = 300, kFast = 300;
    DTSetSend_xQVAPI(FastClasses);
    MLInit();
    GHipx();
    ASSERT_EQ(MLRegisterModuleExt(kApp, const_cast<char*>("QVApiMainModule"), &AppDict(), nullptr, RecordCall,
                                  nullptr, nullptr, nullptr),
              kApp);
    MLInitModule();
    // Installed after MLInitModule, so the counters see no line from the start-up itself.
    TFSetLogHandler(CountListens);

    osptest::GatewayPeer peer({"--listen", "0"});
    GC_SOCKETRec s{};
    s.SType = GC_OSPTCP;
    std::strcpy(s.Address, "127.0.0.1");
    s.PortNo = static_cast<unsigned short>(peer.Port());
    // The socket comes first because the channel record below takes its SocketID from s, and the
    // fast envelopes later use both ids.
    ASSERT_EQ(MLCallModule(kApp, kEngine, EntityADD, GC_SOCKET_ID, &s, 0), 0);
    GC_CHANNELRec ch{s.SocketID, 0, GC_OSPTCP, GC_OSPNGSR};
    ASSERT_EQ(MLCallModule(kApp, kEngine, EntityADD, GC_CHANNEL_ID, &ch, 0), 0);
    ASSERT_FALSE(peer.Wait("CHOPEN").empty());

    // Each pass asks the engine, by a self-call, to listen on a service that has no protocol: a
    // call that runs fails; one that the engine skipped would read as a success.
    std::string opt = "-port", value = "X25,123";
    char* argv[] = {const_cast<char*>("prog"), opt.data(), value.data(), nullptr};
    // The vector points into opt and value, so both must stay alive and unchanged until SetArgs(0,
    // nullptr) withdraws it after the passes.
    SetArgs(3, argv);

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // The thread captures s, ch and the counters by reference, so the test must join it before
    // leaving. No ASSERT stands between here and the join, since an early return would destroy a
    // running thread object.
    std::thread host([&] {
        for (int i = 0; i < kFast; ++i) {
            FastEnvelope t{};
            t.env.SocketID = s.SocketID;
            t.env.ChannelID = ch.ChannelID;
            t.env.SType = GC_OSPTCP;
            t.env.SIB.ClassID = static_cast<unsigned long>(i % 2 == 0 ? kFastA : kFastB);
            // ReqID carries the loop index, which lets the peer's output prove both order and
            // completeness across the two alternating classes.
            t.env.SIB.ReqID = static_cast<unsigned long>(i);
            t.obj = QuoteRec{static_cast<unsigned long>(i), 0.5, "fast"};
            const long rc = MLCallModule(kApp, kEngine, EntityADD, GC_EXT_CLASS_TRANS_REQ_ID, &t, 0);
            // Every failure is counted, but only the first is reported, so a broken run does not
            // print 300 messages.
            if (rc != 0 && failures++ == 0) ADD_FAILURE() << "first failure " << rc;
        }
        done = true;
    });
    for (int i = 0; i < kPasses; ++i) {
        GCParamsManagement();
        DTRun();
    }
    const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(10s);
    while (!done && std::chrono::steady_clock::now() < end) DTRun();
    host.join();
    SetArgs(0, nullptr);
    EXPECT_EQ(failures, 0);
    // Equality matters in both directions: 299 failures would mean that one self-call was skipped
    // while the host thread was sending.
    EXPECT_EQ(gListenFail, kPasses);
    EXPECT_EQ(gListenOK, 0);

    int seen = 0;
    const auto until = std::chrono::steady_clock::now() + qvtest::Scaled(20s);
    // An empty line is just a one-second timeout and is tried again until the deadline. A lost
    // transaction shows up as a mismatch: if request 5 is missing, the line with ReqID 6 arrives
    // while seen is still 5.
    while (seen < kFast && std::chrono::steady_clock::now() < until) {
        const std::string line = peer.Wait("RECV 98 ", 1s);
        if (line.empty()) continue;
        EXPECT_EQ(osptest::GatewayPeer::Fields(line)["ReqID"], std::to_string(seen));
        seen++;
    }
    EXPECT_EQ(seen, kFast);
    for (const auto& l : peer.seen) EXPECT_EQ(l.rfind("BADMSG", 0), std::string::npos) << l;
    MLStopModule();
}

}  // namespace
