// What one connection may make a serving engine hold, whatever name it logs in under, with the
// gateway peer as the client: a connection that logs in with an empty name, and one that logs in
// again under a new name before each bound is reached, are held to every bound (transactions
// waiting for their owner's close, filters, subscriptions); and what connections that hung up
// left pending is bounded too. The tests run in their order: the module is created once per
// process.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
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

namespace {

using namespace gctest;
using namespace gcserve;
using namespace gcserve::pending;

constexpr long kBound = 4;

// The access module lets every login, write and filter through.
long AllowAll(GA_CheckActionEnum Action, GCUSERDESCPtr, long, void*) { return Action == GA_Filter ? 0 : 1; }
ProchipxaccRec gAccessTable{AllowAll, AcceptLogin};

long Prot() { return GCGetProtID(GC_OSPTCP); }

TEST(ServeConnBounds, TheModuleListens) {
    ASSERT_NO_FATAL_FAILURE(StartEngineWithTimers());
    ASSERT_NO_FATAL_FAILURE(RegisterOwnerAndAccess(&gAccessTable, OwnerCall, OwnerUpdate));
    const std::string bound = std::to_string(kBound);
    Listen({"-maxpendingtx", bound, "-maxfilters", bound, "-maxsubs", bound});
}

// One connection of the table: its client, its socket, the client number of its latest login,
// and the transactions it left pending.
struct Conn {
    std::unique_ptr<Client> c = std::make_unique<Client>();
    DTDWORD sock = Newest(Prot());
    unsigned long cid = 0;
    std::vector<std::pair<unsigned long, unsigned long>> pending;
};

unsigned long NextCid() {
    static unsigned long cid = 400;
    return ++cid;
}

// A request the bound counts, sent as the connection's n-th: whether the engine took it.
using Ask = std::function<bool(Conn&, unsigned long n)>;
// What the engine holds of that kind for the connection, its earlier logins' included.
using Held = std::function<long(Conn&)>;

bool AskTransaction(Conn& k, unsigned long n) {
    const int calls = OwnerCalls(), refused = TraceCount("TRANS REFUSED");
    k.c->peer.Cmd("trans112 class=500 ca=0" + Tid(k.cid, n) + kObject);
    // Taken: the owner keeps it pending and nothing is answered; refused: answered at once.
    EXPECT_TRUE(k.c->peer.PumpUntil([&] { return OwnerCalls() > calls || TraceCount("TRANS REFUSED") > refused; }));
    if (OwnerCalls() == calls) return false;
    k.pending.emplace_back(k.cid, n);
    return true;
}
long HeldTransactions(Conn& k) {
    long n = 0;
    for (const auto& [cid, upd] : k.pending) n += Pending(cid, upd) ? 1 : 0;
    return n;
}

bool AskFilter(Conn& k, unsigned long) {
    return k.c->Ask("filterreq create class=500 type=0 def=A", SIB_FILTER_CREATE_RES_ID).at("Result") == "0";
}
// Every user's filters: those of a user the connection logged in as before count too.
long HeldFilters(Conn&) {
    long n = 0;
    for (DTLPtr e = *gLUsers(); e != nullptr; e = e->NextList)
        n += hipx::FilterCount(static_cast<GCUSERDESCPtr>(e->Data)->FilterFactory);
    return n;
}

bool AskSubscription(Conn& k, unsigned long) {
    return k.c->Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(k.c->channel),
                    SIB_EXT_SUBSCRIBE_START_RES_ID)
               .at("Result") == "0";
}
long HeldSubscriptions(Conn& k) { return hipx::SubscriptionsOfSocket(Prot(), static_cast<long>(k.sock)); }

// Logs the connection in under that name with a new client number.
void LogIn(Conn& k, const std::string& name) {
    k.cid = NextCid();
    ASSERT_TRUE(k.c->Login(name, k.cid)) << name;
}

// For each bound, a connection that logs in with an empty name, and one that logs in again under
// a new name whenever one request more would reach the bound, each asking three times the bound:
// the engine never holds more than the bound for the connection.
TEST(ServeConnBounds, EveryBoundHoldsWhateverNameTheConnectionLogsInUnder) {
    const struct {
        const char* what;
        Ask ask;
        Held held;
    } bounds[] = {
        {"pending transactions", AskTransaction, HeldTransactions},
        {"filters", AskFilter, HeldFilters},
        {"subscriptions", AskSubscription, HeldSubscriptions},
    };
    for (const auto& b : bounds) {
        for (const bool renamed : {false, true}) {
            SCOPED_TRACE(std::string(b.what) + (renamed ? ", a new name before each bound" : ", an empty name"));
            TraceLines().clear();
            Conn k;
            ASSERT_NE(k.sock, 0u);
            ASSERT_NO_FATAL_FAILURE(LogIn(k, renamed ? "renamed" + std::to_string(k.cid + 1) : ""));
            long sinceLogin = 0, taken = 0;
            for (unsigned long n = 1; n <= 3 * kBound; n++) {
                if (renamed && sinceLogin == kBound - 1) {
                    ASSERT_NO_FATAL_FAILURE(LogIn(k, "renamed" + std::to_string(k.cid + 1)));
                    sinceLogin = 0;
                }
                if (b.ask(k, n)) {
                    sinceLogin++;
                    taken++;
                }
                ASSERT_LE(b.held(k), kBound) << "after request " << n << ", " << taken << " taken";
            }
            // The bound is reached, not undercut: an empty name is no way around it either.
            if (!renamed) {
                EXPECT_EQ(b.held(k), kBound);
            }
            for (const auto& [cid, upd] : k.pending) Close(cid, upd);
            k.c->peer.Cmd("disconnect");
            ASSERT_TRUE(k.c->peer.PumpUntil([&k] { return DTGetConnFromID(Prot(), k.sock) == nullptr; }));
        }
    }
}

// Clients that hang up with transactions pending and come back on a new connection under a new
// name, again and again: what they left behind waits for the owner's close only up to one
// connection's bound, the oldest released first (traced; its close then finds nothing), so the
// server never holds more than that however often they come back.
TEST(ServeConnBounds, WhatHungUpConnectionsLeftPendingIsBounded) {
    constexpr int kRounds = 4;
    TraceLines().clear();
    std::vector<std::pair<unsigned long, unsigned long>> issued;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE(round);
        Conn k;
        ASSERT_NO_FATAL_FAILURE(LogIn(k, "leaver" + std::to_string(round)));
        for (unsigned long n = 1; n <= static_cast<unsigned long>(kBound); n++) ASSERT_TRUE(AskTransaction(k, n));
        // One more is refused: the connection's bound.
        EXPECT_FALSE(AskTransaction(k, kBound + 1));
        k.c->peer.Cmd("disconnect");
        ASSERT_TRUE(k.c->peer.PumpUntil([&k] { return DTGetConnFromID(Prot(), k.sock) == nullptr; }));
        issued.insert(issued.end(), k.pending.begin(), k.pending.end());
        long held = 0;
        for (const auto& [cid, upd] : issued) held += Pending(cid, upd) ? 1 : 0;
        EXPECT_EQ(held, kBound);
    }
    EXPECT_EQ(TraceCount("TRANS PENDING RELEASED, REQUESTER GONE"), (kRounds - 1) * kBound);
    // The released ones' closes find nothing; the last connection's are still closed.
    for (size_t i = 0; i < issued.size(); i++)
        EXPECT_EQ(Close(issued[i].first, issued[i].second), i < issued.size() - kBound ? -1 : 0) << i;
}

// An empty name is a name like any other: what a user without a name left pending when it hung up
// still counts for the next user without a name, until the owner closes it.
TEST(ServeConnBounds, AnEmptyNameCountsLikeAnyOtherName) {
    TraceLines().clear();
    std::vector<std::pair<unsigned long, unsigned long>> left;
    {
        Conn k;
        ASSERT_NO_FATAL_FAILURE(LogIn(k, ""));
        for (unsigned long n = 1; n <= static_cast<unsigned long>(kBound); n++) ASSERT_TRUE(AskTransaction(k, n));
        k.c->peer.Cmd("disconnect");
        ASSERT_TRUE(k.c->peer.PumpUntil([&k] { return DTGetConnFromID(Prot(), k.sock) == nullptr; }));
        left = k.pending;
    }
    Conn k;
    ASSERT_NO_FATAL_FAILURE(LogIn(k, ""));
    EXPECT_FALSE(AskTransaction(k, 1));
    ASSERT_EQ(Close(left[0].first, left[0].second), 0);
    EXPECT_TRUE(AskTransaction(k, 2));
    for (size_t i = 1; i < left.size(); i++) EXPECT_EQ(Close(left[i].first, left[i].second), 0);
    for (const auto& [cid, upd] : k.pending) EXPECT_EQ(Close(cid, upd), 0);
}

}  // namespace
