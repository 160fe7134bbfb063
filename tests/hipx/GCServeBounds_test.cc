// What one client may make a serving engine hold, with the gateway peer as the client: a user's
// transactions waiting for their owner's close meet a bound, which what it left behind when it
// hung up still counts, and a flood of them holds no more than the bound's memory; and a query
// request costs the same however many users are logged in. The subscriptions' bound is
// GCServeSubscribeBounds_test's, the sockets' without a login GCServeLoginBounds_test's: each
// program ends well within the time a loaded machine gives it. The tests run in their order: the
// module is created once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "GCEngineFixture.h"
#include "GCInternal.h"
#include "GCServeFixture.h"
#include "GCServePendingOwner.h"
#include "GCServeSide.h"
#include "GCServeTrans.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "QVDT.h"


#include "../qvapi_c/HostHeap.h"

namespace {

using qvtest::HeapInUse;
using qvtest::kHeapKnown;
using namespace gctest;
using namespace gcserve;
using namespace gcserve::pending;
using namespace std::chrono_literals;

void DropTrace(char*, TFErrorType, unsigned int, char*, int, unsigned long, char*) {}

TEST(ServeBounds, TheModuleListens) { ServeThePendingOwner(); }


// A user's transactions waiting for their close stop at the bound: the next is refused at once,
// each close makes room for one, another user has its own, and what a user left pending when it
// hung up still counts when it logs in again, until its owner closes it.
TEST(ServeBounds, AUsersPendingTransactionsStopAtTheBound) {
    SetOptions({"-maxpendingtx", "4"});
    ASSERT_EQ(hipx::MaxPendingTransactionsPerUser(), 4);
    OwnerCalls() = 0;
    TraceLines().clear();
    auto a = std::make_unique<Client>();
    ASSERT_TRUE(a->Login("pender", 31));
    for (unsigned long i = 1; i <= 7; i++) a->peer.Cmd("trans112 class=500 ca=0" + Tid(31, i) + kObject);
    for (unsigned long i = 5; i <= 7; i++) {
        const auto r = a->peer.Recv(113);
        ASSERT_FALSE(r.empty()) << i;
        EXPECT_EQ(r.at("Result"), "1") << i;
        EXPECT_EQ(r.at("ReasonCode"), std::to_string(GC_TX_ACCESS_DENIED)) << i;
        EXPECT_EQ(r.at("TID.UPD1"), std::to_string(i));
    }
    EXPECT_EQ(OwnerCalls(), 4);
    EXPECT_EQ(TraceCount("TRANS REFUSED CID:31 CLASS:500 PENDING 4 LIMIT 4"), 3);
    // A close makes room for one more.
    ASSERT_EQ(Close(31, 1), 0);
    EXPECT_EQ(a->peer.Recv(113).at("Result"), "0");
    a->peer.Cmd("trans112 class=500 ca=0" + Tid(31, 8) + kObject);
    EXPECT_EQ(a->Ask("trans112 class=500 ca=0" + Tid(31, 9) + kObject, 113).at("TID.UPD1"), "9");
    EXPECT_EQ(OwnerCalls(), 5);
    EXPECT_TRUE(Pending(31, 8));
    // Another user has its own bound.
    Client b;
    ASSERT_TRUE(b.Login("otherpender", 32));
    b.peer.Cmd("trans112 class=500 ca=0" + Tid(32, 1) + kObject);
    ASSERT_TRUE(b.peer.PumpUntil([] { return OwnerCalls() == 6; }));
    // The user hangs up: what it left pending waits for the owner, and still counts when the same
    // user (names compare as the registry compares them) logs in again.
    a->peer.Cmd("disconnect");
    ASSERT_TRUE(b.peer.PumpUntil([] { return GCFindUserByName(const_cast<char*>("pender")) == nullptr; }));
    a = std::make_unique<Client>();
    ASSERT_TRUE(a->Login("PENDER", 31));
    EXPECT_EQ(a->Ask("trans112 class=500 ca=0" + Tid(31, 10) + kObject, 113).at("ReasonCode"),
              std::to_string(GC_TX_ACCESS_DENIED));
    for (unsigned long i : {2, 3, 4, 8}) EXPECT_EQ(Close(31, i), 0) << i;
    EXPECT_TRUE(a->peer.Wait("RECV 113", 300ms).empty()) << "answers of the socket that hung up go to nobody";
    a->peer.Cmd("trans112 class=500 ca=0" + Tid(31, 11) + kObject);
    ASSERT_TRUE(a->peer.PumpUntil([] { return OwnerCalls() == 7; }));
    EXPECT_TRUE(Pending(31, 11));
    EXPECT_EQ(Close(31, 11), 0);
    EXPECT_EQ(Close(32, 1), 0);
    EXPECT_EQ(a->peer.Recv(113).at("Result"), "0");
    EXPECT_EQ(b.peer.Recv(113).at("Result"), "0");
}

// A flood of transactions that the owner keeps pending holds no more than the bound's records,
// and the owner's closes give every byte back, also those of a client that hung up.
TEST(ServeBounds, AFloodOfPendingTransactionsHoldsOnlyTheBound) {
    SetOptions({"-maxpendingtx", "8"});
    constexpr unsigned long kFlood = 1000;
    OwnerCalls() = 0;
    auto a = std::make_unique<Client>();
    ASSERT_TRUE(a->Login("flooder", 33));
    // Warm: the engine's own buffers and tables are made by the first transactions.
    a->peer.Cmd("trans112 class=500 ca=0" + Tid(33, 1) + kObject);
    ASSERT_TRUE(a->peer.PumpUntil([] { return OwnerCalls() == 1; }));
    ASSERT_EQ(Close(33, 1), 0);
    ASSERT_EQ(a->peer.Recv(113).at("Result"), "0");
    // The test's own copy of every trace line would be counted too.
    TFSetLogHandler(DropTrace);
    auto forgetSeen = [&a] { std::vector<std::string>().swap(a->peer.seen); };
    forgetSeen();
    const size_t before = HeapInUse();
    for (unsigned long i = 2; i < 2 + kFlood; i++) a->peer.Cmd("trans112 class=500 ca=0" + Tid(33, i) + kObject);
    for (unsigned long i = 0; i < kFlood - 8; i++) ASSERT_EQ(a->peer.Recv(113).at("ReasonCode"), "10002") << i;
    EXPECT_EQ(OwnerCalls(), 9);
    forgetSeen();
    const size_t held = HeapInUse() - before;
    // About 1.1 KB a pending transaction: unbounded, the flood would hold some 1.1 MB. The rest is
    // the test's own reading of the answers.
    if (kHeapKnown) {
        EXPECT_LT(held, 200u * 1024u) << held;
    }
    a->peer.Cmd("disconnect");
    Client other;
    ASSERT_TRUE(other.peer.PumpUntil([] { return GCFindUserByName(const_cast<char*>("flooder")) == nullptr; }));
    for (unsigned long i = 2; i < 10; i++) EXPECT_EQ(Close(33, i), 0) << i;
    a.reset();
    if (kHeapKnown) {
        EXPECT_LT(HeapInUse(), before + 16u * 1024u);
    }
    TFSetLogHandler(CaptureTrace);
    SetOptions({});
}

// The best of three rounds of n query requests read off that socket, in microseconds a request.
double QueryMicros(long prot, long sock, int n) {
    double best = 1e18;
    SIB_QUERY_REQRec req{};
    req.QueryID = 50;
    for (int round = 0; round < 3; round++) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++) {
            req.ReqID++;
            GCMMsgQueryReq(prot, sock, &req, sizeof req);
        }
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
        if (us < best) best = us;
    }
    return best;
}

// A query request finds the user logged in on its socket at the same cost however many users
// logged in before it.
TEST(ServeBounds, AQueryRequestCostsTheSameWhateverTheUsersLoggedIn) {
    constexpr int kOthers = 10000, kRequests = 300;
    const long prot = GCGetProtID(GC_OSPTCP);
    // A client logged in on its socket, its answers not read; the user there is the one asked for.
    const auto asking = [prot](Client& c, const std::string& name, unsigned long cid) {
        EXPECT_TRUE(c.Login(name, cid));
        const long sock = static_cast<long>(Newest(prot));
        GCUSERDESCPtr u = GCFindUserByConn(prot, sock, nullptr);
        EXPECT_TRUE(u != nullptr && u->U.CID == cid);
        c.peer.Cmd("pauseread");
        EXPECT_FALSE(c.peer.Wait("PAUSED").empty());
        return sock;
    };
    Client a;
    const long alone = asking(a, "alone", 95);
    const size_t held = hipx::AnswerLedgerSize();
    const double aloneUs = QueryMicros(prot, alone, kRequests);
    // Each request was read and handed to the owner, a record kept for its answer.
    ASSERT_GT(hipx::AnswerLedgerSize(), held);
    // The others: users logged in on sockets of a protocol nobody serves (multi-access users, so
    // that their names are not compared as they log in), before the next client.
    constexpr DTDWORD kFarProt = 4242;
    SIB_LOGINRESULTEnum rc = SIB_LoginOK;
    for (int i = 0; i < kOthers; i++) {
        SIB_LOGIN_REQ_GARec lr{};
        std::snprintf(lr.SIB.UserName, sizeof lr.SIB.UserName, "other%d", i);
        lr.SIB.UserType = SIB_LoginTRADER;
        lr.SIB.CID = lr.TID.CID = static_cast<unsigned long>(1000 + i);
        ASSERT_EQ(GCAddUser(&lr, kFarProt, static_cast<DTDWORD>(1 + i % 60000), 1, &rc), 0) << i;
    }
    Client b;
    const long crowded = asking(b, "crowded", 96);
    const double crowdedUs = QueryMicros(prot, crowded, kRequests);
    GC_USER_DESCRec who{};
    for (int i = kOthers - 1; i >= 0; i--) {
        who.CID = who.UserID = static_cast<unsigned long>(1000 + i);
        GCRemoveUser(&who);
    }
    // Walking the users made each request some hundred times dearer; the margin is wide since a
    // loaded machine stretches a single round several times over.
    EXPECT_LT(crowdedUs, 10 * aloneUs + 50)
        << "alone " << aloneUs << " us, after " << kOthers << " users " << crowdedUs << " us";
    std::printf("query request: %.1f us alone, %.1f us after %d users logged in\n", aloneUs, crowdedUs, kOthers);
}

}  // namespace
