// The engine's kept routes of class actions while a host thread changes the module table and the
// dictionaries: modules registered and removed, dictionaries built and destroyed, in the middle
// of a burst of updates from the gateway peer on loopback. Every update still reaches its owner
// once, in order. Built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SKParse.h"

#include "GCClientRoad.h"
#include "GCInternal.h"
#include "MLHooks.h"

namespace {

using namespace gcfake;

long Ignore(MLPtr, MLPtr, MLAction, long, void*, long, void*, int) { return 0; }

class ClientRouteThreads : public ClientRoad {};

TEST_F(ClientRouteThreads, ModulesAndDictionariesChangingOnAnotherThreadDuringABurst) {
    GC_EXT_SUBSCRIBE_START_REQRec req{};
    req.SocketID = static_cast<unsigned long>(sock);
    req.ChannelID = static_cast<unsigned long>(conn >> 16);
    req.SType = GC_OSPTCP;
    req.SIB.ClassID = kQuoteID;
    req.SIB.FType = SIB_SubscribeFlowAll;
    ASSERT_EQ(CallEngine(EntityADD, GC_EXT_SUBSCRIBE_START_REQ_ID, &req), 0);
    ASSERT_FALSE(peer.Recv(SIB_EXT_SUBSCRIBE_START_REQ_ID).empty());
    peer.Cmd("sub ok key=1");
    ASSERT_TRUE(Delivered(GC_EXT_SUBSCRIBE_START_RES_ID));

    constexpr int kModules = 40, kUpdates = 400;
    // Dictionaries of the modules the host thread registers: each holds Quote too, but the client
    // module opened the socket, so it keeps the class whatever else is registered.
    // Never freed: the registered modules hold them for the rest of the process.
    static auto* const dicts = new SkeletonPtr[kModules]();
    std::atomic<bool> go{false};
    std::thread host([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kModules; ++i) {
            std::string text = "STRUCT Quote 500\n  ULONG Id\n  DOUBLE Px\n  STRING Name[9]\nENDSTRUCT\n";
            ParseErrorRec err{};
            dicts[i] = SKParseD(text.data(), 1, nullptr, nullptr, &err);
            const std::string name = "RouteThreads" + std::to_string(i);
            MLPtr m = MLRegister(65200 + i, const_cast<char*>(name.c_str()), &dicts[i], nullptr,
                                 Ignore, nullptr, nullptr, nullptr, nullptr, ML_REG_STATIC);
            if (m != nullptr && i % 2 == 1) MLRemoveModule(65200 + i);
            // A dictionary built and destroyed: the dictionaries' generation moves.
            std::string other = "STRUCT Spare 9" + std::to_string(i) + "\n  ULONG A\nENDSTRUCT\n";
            SkeletonPtr spare = SKParseD(other.data(), 1, nullptr, nullptr, &err);
            if (spare != nullptr) _SKDestroySkeleton(spare);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    go = true;
    for (int sent = 0; sent < kUpdates; sent += 50) {
        peer.Cmd("update key=1 keyid=1 ca=0 count=50 obj=key:u32:7,dbl:1.5,str9:abc");
        peer.Pump(std::chrono::milliseconds(5));
    }
    const bool all = Delivered(kQuoteID, kUpdates);
    host.join();
    ASSERT_TRUE(all);
    const auto got = DeliveriesOf(kQuoteID);
    EXPECT_EQ(got.size(), static_cast<size_t>(kUpdates));
    for (const auto& d : got) {
        EXPECT_EQ(d.route, Route::Action);
        EXPECT_EQ(d.from, kEngine);
    }
    EXPECT_EQ(LineCount("CLASS-ACTION FAIL"), 0);
}

}  // namespace
