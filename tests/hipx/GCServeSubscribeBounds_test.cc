// The subscriptions one connection may make a serving engine hold, with the gateway peer as the
// client: the bound holds exactly, whatever sequence of starts, stops, refusals, logoffs and closes
// came before, and a start costs the same however many subscriptions the other connections hold.
// The tests run in their order: the module is created once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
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


namespace {

using namespace gctest;
using namespace gcserve;
using namespace gcserve::pending;

TEST(ServeSubscribeBounds, TheModuleListens) { ServeThePendingOwner(); }

// ---- Subscriptions of a connection: the bound at its limit after any sequence -------------------

// The subscriptions of the socket counted the long way, over every subscriber of every class.
long Recount(unsigned long prot, unsigned long conn) {
    long n = 0;
    SubscribeEntityPtr e = GCGetSubscribeEntity(kOwner, kQuoteID);
    for (DTLPtr u = e != nullptr ? e->LUsers : nullptr; u != nullptr; u = u->NextList) {
        const auto* su = static_cast<SubscribeUserPtr>(u->Data);
        n += su->Protocol == prot && (su->ConnID & 0xFFFF) == (conn & 0xFFFF);
    }
    return n;
}

// One client of the table: its live keys, and its socket once a start has shown it.
struct Subscriber {
    std::unique_ptr<Client> c;
    std::deque<std::string> keys;
    unsigned long prot = 0, conn = 0;
    bool known = false;
    int cid = 0;
};

int NextCid() {
    static int cid = 100;
    return ++cid;
}

void Login(Subscriber& s) {
    s.cid = NextCid();
    ASSERT_TRUE(s.c->Login("sub" + std::to_string(s.cid), static_cast<unsigned long>(s.cid)));
}

void Connect(Subscriber& s) {
    s.c = std::make_unique<Client>();
    s.keys.clear();
    s.known = false;
    Login(s);
}

// The socket's end seen, its subscriptions gone; then a new connection in its place.
void Reconnect(Subscriber& s, Client& watcher) {
    const unsigned long prot = s.prot, conn = s.conn;
    const bool known = s.known;
    ASSERT_TRUE(watcher.peer.PumpUntil([&] { return !known || Recount(prot, conn) == 0; }));
    Connect(s);
}

// S start, X stop the oldest, B a start refused for its channel, F the other client stops one of
// ours, K a stop of a key nobody holds, L logoff and login again, C hang up, G the user killed,
// O the other client starts (its own bound).
TEST(ServeSubscribeBounds, TheSubscriptionBoundHoldsExactlyAfterAnySequence) {
    constexpr long kLimit = 3;
    SetOptions({"-maxsubs", std::to_string(kLimit)});
    const char* sequences[] = {
        "SSSS", "SSSXSS", "SSSCSSSS", "SBSBSSB", "SSFSSS", "SSLSSL", "SSSXXXSSSS", "SSKSSK", "SSGSSSS", "SOOOSSOS",
        "SSSXCSSSXSS",
    };
    // Each sequence starts from none: the clients stop what the one before left.
    Subscriber a, o;
    Connect(a);
    Connect(o);
    for (const char* seq : sequences) {
        SCOPED_TRACE(seq);
        long other = 0;
        for (const char* p = seq; *p != '\0'; p++) {
            SCOPED_TRACE(std::string("at ") + *p + " " + std::to_string(p - seq));
            const std::string ch = " channel=" + std::to_string(a.c->channel);
            switch (*p) {
                case 'S': {
                    const auto r = a.c->Ask("sub120 class=500 ftype=0 qtype=0" + ch, 121);
                    ASSERT_FALSE(r.empty());
                    const bool room = static_cast<long>(a.keys.size()) < kLimit;
                    EXPECT_EQ(r.at("Result"), room ? "0" : "1");
                    if (r.at("Result") == "0") {
                        a.keys.push_back(r.at("SubscribeKey"));
                        if (!a.known) {
                            SubscribeUserPtr su = GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(a.keys.back()), nullptr);
                            ASSERT_NE(su, nullptr);
                            a.prot = su->Protocol;
                            a.conn = su->ConnID;
                            a.known = true;
                        }
                    }
                    break;
                }
                case 'X':
                    ASSERT_FALSE(a.keys.empty());
                    EXPECT_EQ(a.c->Ask("stop122 class=500 key=" + a.keys.front(), 123).at("Result"), "0");
                    a.keys.pop_front();
                    break;
                case 'B':
                    EXPECT_EQ(a.c->Ask("sub120 class=500 ftype=0 qtype=0 channel=777", 121).at("Result"), "2");
                    break;
                case 'F':
                    ASSERT_FALSE(a.keys.empty());
                    EXPECT_EQ(o.c->Ask("stop122 class=500 key=" + a.keys.front(), 123).at("Result"), "2");
                    break;
                case 'K':
                    EXPECT_EQ(a.c->Ask("stop122 class=500 key=1999999", 123).at("Result"), "2");
                    break;
                case 'L':
                    EXPECT_EQ(a.c->Ask("msg 110 CID=" + std::to_string(a.cid), 111).at("Result"), "0");
                    Login(a);
                    break;
                case 'C':
                    a.c->peer.Cmd("disconnect");
                    Reconnect(a, *o.c);
                    break;
                case 'G': {
                    GCUSERDESCPtr U = a.known ? GCFindUserByConn(static_cast<long>(a.prot), static_cast<long>(a.conn), nullptr)
                                              : nullptr;
                    ASSERT_NE(U, nullptr);
                    GC_USER_DESCRec who = U->U;
                    EXPECT_EQ(GCKillUser(&who), 0);
                    Reconnect(a, *o.c);
                    break;
                }
                case 'O': {
                    const auto r =
                        o.c->Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(o.c->channel), 121);
                    EXPECT_EQ(r.at("Result"), other < kLimit ? "0" : "1");
                    if (r.at("Result") == "0") {
                        other++;
                        o.keys.push_back(r.at("SubscribeKey"));
                    }
                    break;
                }
                default: FAIL() << *p;
            }
            if (a.known) {
                EXPECT_EQ(hipx::SubscriptionsOfSocket(static_cast<long>(a.prot), static_cast<long>(a.conn)),
                          static_cast<long>(a.keys.size()));
                EXPECT_EQ(Recount(a.prot, a.conn), static_cast<long>(a.keys.size()));
            }
        }
        for (Subscriber* s : {&a, &o}) {
            for (const std::string& key : s->keys)
                EXPECT_EQ(s->c->Ask("stop122 class=500 key=" + key, 123).at("Result"), "0");
            s->keys.clear();
            if (s->known) {
                EXPECT_EQ(hipx::SubscriptionsOfSocket(static_cast<long>(s->prot), static_cast<long>(s->conn)), 0);
            }
        }
    }
    SetOptions({});
}

// ---- A start's cost does not grow with the others' subscriptions --------------------------------

// Microseconds of the fastest of three rounds of n starts and stops on the client's socket,
// each handled as the receive pass hands it over.
double StartStopMicros(unsigned long prot, unsigned long conn, unsigned long channel, int n) {
    double best = 1e18;
    for (int round = 0; round < 3; round++) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++) {
            const unsigned long key = 1500000UL + static_cast<unsigned long>(i);
            hipx::SetNextSubscribeKey(key);
            SIB_EXT_SUBSCRIBE_START_REQRec start{};
            start.ClassID = kQuoteID;
            start.ChannelID = channel;
            GCMMsgExtSubscribeStartReq(static_cast<long>(prot), static_cast<long>(conn), &start, sizeof start);
            SIB_EXT_SUBSCRIBE_STOP_REQRec stop{};
            stop.ClassID = kQuoteID;
            stop.SubscribeKey = key;
            GCMMsgExtSubscribeStopReq(static_cast<long>(prot), static_cast<long>(conn), &stop, sizeof stop);
        }
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
        if (us < best) best = us;
    }
    return best;
}

TEST(ServeSubscribeBounds, AStartCostsTheSameWhateverTheOthersHold) {
    constexpr int kOthers = 40000, kSockets = 40, kStarts = 300;
    Client a;
    ASSERT_TRUE(a.Login("coster", 90));
    const auto r = a.Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(a.channel), 121);
    ASSERT_EQ(r.at("Result"), "0");
    SubscribeUserPtr su = GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(r.at("SubscribeKey")), nullptr);
    ASSERT_NE(su, nullptr);
    const unsigned long prot = su->Protocol, conn = su->ConnID, channel = static_cast<unsigned long>(a.channel);
    // The answers are not read: they wait in the socket and the queue.
    a.peer.Cmd("pauseread");
    ASSERT_FALSE(a.peer.Wait("PAUSED").empty());
    const double alone = StartStopMicros(prot, conn, channel, kStarts);
    // The others: subscribers of the same class on sockets of a protocol nobody serves.
    constexpr unsigned long kFarProt = 4242;
    hipx::SetNextSubscribeKey(2000000);
    SubscribeFilterInfoRec fi{};
    fi.ClassID = kQuoteID;
    for (int i = 0; i < kOthers; i++)
        ASSERT_EQ(GCSetSubscribeUserE(kFarProt, static_cast<DTDWORD>(1 + i % kSockets), kOwner, kQuoteID, &fi, nullptr, 2,
                                      nullptr, 0),
                  0);
    EXPECT_EQ(hipx::SubscriptionsOfSocket(kFarProt, 1), kOthers / kSockets);
    const double crowded = StartStopMicros(prot, conn, channel, kStarts);
    for (int s = 1; s <= kSockets; s++) GCResetAllSubscribeUserE(kFarProt, static_cast<DTDWORD>(s));
    EXPECT_EQ(hipx::SubscriptionsOfSocket(kFarProt, 1), 0);
    EXPECT_EQ(hipx::SubscriptionsOfSocket(static_cast<long>(prot), static_cast<long>(conn)), 1);
    // Walking the others' subscriptions made each start some hundred times dearer; the margin is
    // wide since a loaded machine stretches a single round several times over.
    EXPECT_LT(crowded, 10 * alone + 50) << "alone " << alone << " us, with " << kOthers << " others " << crowded << " us";
    std::printf("start and stop: %.1f us alone, %.1f us with %d others held\n", alone, crowded, kOthers);
}

}  // namespace
