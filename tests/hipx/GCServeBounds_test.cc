// What one client may make a serving engine hold, with the gateway peer as the client: a user's
// transactions waiting for their owner's close meet a bound, which what it left behind when it
// hung up still counts; a connection's subscriptions meet theirs exactly, whatever sequence of
// starts, stops, refusals, logoffs and closes came before; and a start costs the same however
// many subscriptions the other connections hold. The tests run in their order: the module is
// created once per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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
#include "TCPUtil.h"
#include "DTOSPTCPInternal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../qvapi_c/HostHeap.h"

namespace {

using qvtest::HeapInUse;
using qvtest::kHeapKnown;
using namespace gctest;
using namespace gcserve;
using namespace gcserve::pending;
using namespace std::chrono_literals;

void DropTrace(char*, TFErrorType, unsigned int, char*, int, unsigned long, char*) {}

void SetOptions(const std::vector<std::string>& args) {
    Args a(args);
    GCParamsManagement();
}

TEST(ServeBounds, TheModuleListens) {
    gcserve::StartEngineWithTimers();
    ASSERT_EQ(MLRegisterModuleExt(kOwner, const_cast<char*>("Owner"), &AppDict(), nullptr, OwnerCall, OwnerUpdate,
                                  nullptr, nullptr),
              kOwner);
    Listen();
}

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
TEST(ServeBounds, TheSubscriptionBoundHoldsExactlyAfterAnySequence) {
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

TEST(ServeBounds, AStartCostsTheSameWhateverTheOthersHold) {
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

// ---- Users and sockets without a login ---------------------------------------------------------

long Prot() { return GCGetProtID(GC_OSPTCP); }

// A client whose socket the test knows: the one accepted while it connected.
struct Known {
    std::unique_ptr<Client> c;
    DTDWORD sock = 0;
};
Known Connect() {
    Known k;
    k.c = std::make_unique<Client>();
    k.sock = Newest(Prot());
    return k;
}
bool Open(DTDWORD sock) {
    ConnPtr c = DTGetConnFromID(Prot(), sock);
    return c != nullptr && c->Status != DT_CONN_BROKEN;
}
// Ends the clients, the youngest first: an older peer holds no copy of a younger one's input
// then, so each ends as soon as its input closes.
void EndYoungestFirst(std::vector<Known>& clients) {
    while (!clients.empty()) clients.pop_back();
}
// Pumps until the engine has seen every earlier client go.
void NobodyLoggedIn(Client& any) {
    ASSERT_TRUE(any.peer.PumpUntil([] { return gGCUserGlobalInfo()->NumUsers == 0; }));
}

// The user limit holds at each login, not only when a connection is made: connections made while
// there was room are all accepted, and their logins stop at the limit (SIB_LoginExceedSession),
// except a login that replaces its socket's own user; a logoff makes room again.
TEST(ServeBounds, TheUserLimitHoldsAtEachLogin) {
    constexpr int kClients = 5;
    constexpr unsigned long kLimit = 2;
    std::vector<Known> clients;
    for (int i = 0; i < kClients; i++) clients.push_back(Connect());
    NobodyLoggedIn(*clients[0].c);
    GCUSERGLOBALINFORec limit{};
    limit.MaxNumUsers = kLimit;
    sGCUserGlobalInfo(&limit);
    for (int i = 0; i < kClients; i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(clients[static_cast<size_t>(i)].sock, 0u);
        const auto r = clients[static_cast<size_t>(i)].c->Ask(
            "login100 user=limited" + std::to_string(i) + " cid=" + std::to_string(200 + i), 101);
        EXPECT_EQ(r.at("Result"), i < static_cast<int>(kLimit) ? "0" : std::to_string(SIB_LoginExceedSession));
    }
    EXPECT_EQ(gGCUserGlobalInfo()->NumUsers, kLimit);
    // A logged-in socket's new login replaces its user: no user more.
    EXPECT_EQ(clients[1].c->Ask("login100 user=renamed cid=221", 101).at("Result"), "0");
    EXPECT_EQ(gGCUserGlobalInfo()->NumUsers, kLimit);
    // A logoff makes room for one waiting socket's login.
    EXPECT_EQ(clients[0].c->Ask("msg 110 CID=200", 111).at("Result"), "0");
    EXPECT_TRUE(clients[4].c->Login("limited4", 204));
    EXPECT_FALSE(clients[3].c->Login("limited3", 203));
    limit.MaxNumUsers = 0;
    sGCUserGlobalInfo(&limit);
    EXPECT_TRUE(clients[3].c->Login("limited3", 203));
    EndYoungestFirst(clients);
}

// The sockets without a login are capped: each new one past the cap closes the oldest of them,
// so a flood of connections that never log in holds only the cap's sockets; sockets with a user
// are not touched, and the newest may still log in.
TEST(ServeBounds, SocketsWithoutALoginAreCapped) {
    constexpr long kCap = 3;
    constexpr int kFlood = 24;
    SetOptions({"-maxnologin", std::to_string(kCap)});
    Known user = Connect();
    NobodyLoggedIn(*user.c);
    ASSERT_TRUE(user.c->Login("capper", 230));
    // The earlier tests' sockets gone, this one's alone is left.
    ASSERT_TRUE(user.c->peer.PumpUntil([] { return AcceptedSockets(Prot()).size() == 1; }));
    const std::vector<DTDWORD> before = AcceptedSockets(Prot());
    TraceLines().clear();
    // One more process's sockets, none logged in: the first with it, the rest opened after it.
    Client flood;
    const size_t heap = qvtest::HeapInUse();
    for (int i = 1; i < kFlood; i++) {
        flood.peer.Cmd("connect");
        ASSERT_FALSE(flood.peer.Wait("OPENED ").empty()) << i;
    }
    std::vector<DTDWORD> held;
    ASSERT_TRUE(flood.peer.PumpUntil([&] {
        held.clear();
        for (DTDWORD s : AcceptedSockets(Prot()))
            if (std::find(before.begin(), before.end(), s) == before.end()) held.push_back(s);
        return held.size() <= static_cast<size_t>(kCap);
    })) << held.size() << " sockets without a login held";
    EXPECT_EQ(held.size(), static_cast<size_t>(kCap));
    EXPECT_EQ(TraceCount("SOCKETS WITHOUT LOGIN PAST 3: SOCKET"), kFlood - kCap);
    std::printf("%d sockets without a login, cap %ld: %ld bytes held\n", kFlood, kCap,
                static_cast<long>(qvtest::HeapInUse()) - static_cast<long>(heap));
    EXPECT_TRUE(Open(user.sock));
    // The newest socket is among those kept: it logs in.
    EXPECT_TRUE(flood.Login("flooded", 231));
    SetOptions({});
}

// The login deadline's clock, moved by the test: the transport's seconds and some more.
long& ClockAhead() {
    static long ahead = 0;
    return ahead;
}
time_t MovedClock() { return OSPSECS() + ClockAhead(); }

// A socket without a login is closed at the login deadline, counted from its negotiation or from
// the logoff that left it without a user; the timer's tick or a new connection closes it. A
// socket with a user is kept.
TEST(ServeBounds, ASocketWithoutALoginIsClosedAtTheDeadline) {
    // The clock moves by far more than the test's own run may take.
    constexpr long kDeadline = 1000;
    SetOptions({"-logindeadline", std::to_string(kDeadline)});
    TraceLines().clear();
    ClockAhead() = 0;
    hipx::SetLoginClock(MovedClock);
    Known idle = Connect(), user = Connect(), leaver = Connect();
    ASSERT_TRUE(user.c->Login("stayer", 240));
    ASSERT_TRUE(leaver.c->Login("leaver", 241));
    ClockAhead() = 600;
    TickTimers();
    EXPECT_TRUE(Open(idle.sock));
    EXPECT_EQ(leaver.c->Ask("msg 110 CID=241", 111).at("Result"), "0");
    ClockAhead() = 1200;
    TickTimers();
    EXPECT_FALSE(Open(idle.sock)) << "past its deadline";
    EXPECT_TRUE(Open(leaver.sock)) << "its deadline runs from its logoff";
    EXPECT_TRUE(Open(user.sock));
    EXPECT_EQ(TraceCount("LOGIN DEADLINE PASSED: SOCKET " + std::to_string(idle.sock) + " WITHOUT LOGIN"), 1);
    // No tick: the next connection's arrival closes what is past its deadline.
    ClockAhead() = 1800;
    Known late = Connect();
    EXPECT_FALSE(Open(leaver.sock));
    EXPECT_TRUE(Open(late.sock));
    EXPECT_TRUE(Open(user.sock));
    hipx::SetLoginClock(nullptr);
    SetOptions({});
}

// Past the cap of sockets without a login, the address holding the most loses its oldest: a
// flood from one address never closes the socket of a client of another address that has yet to
// log in, however long it has waited.
TEST(ServeBounds, AFloodOfSocketsClosesOnlyItsOwn) {
    constexpr long kCap = 3;
    constexpr int kFlood = 12;
    SetOptions({"-maxnologin", std::to_string(kCap)});
    hipx::SetLoginClock(nullptr);
    {
        Known any = Connect();
        NobodyLoggedIn(*any.c);
    }
    // The other address's client: negotiated, its login still to come.
    Client other(ListenPort(), {"--source", "127.0.0.2"});
    const DTDWORD otherSock = Newest(Prot());
    ASSERT_STREQ(DTGetConnHostName(Prot(), otherSock), "127.0.0.2");
    TraceLines().clear();
    Client flood;
    for (int i = 1; i < kFlood; i++) {
        flood.peer.Cmd("connect");
        ASSERT_FALSE(flood.peer.Wait("OPENED ").empty()) << i;
    }
    ASSERT_TRUE(flood.peer.PumpUntil([] { return TraceCount("SOCKETS WITHOUT LOGIN PAST 3: SOCKET") >= kFlood - kCap + 1; }))
        << TraceCount("SOCKETS WITHOUT LOGIN PAST 3: SOCKET") << " closed";
    EXPECT_TRUE(Open(otherSock)) << "the flood closed another address's client";
    EXPECT_TRUE(other.Login("patient", 260));
    SetOptions({});
}

// The host text of a socket clients opened to us.
std::string HostOf(DTDWORD sock) {
    const char* h = DTGetConnHostName(static_cast<DTDWORD>(Prot()), sock);
    return h != nullptr ? h : "";
}
// The open sockets clients opened to us from that address.
int FromAddress(const std::string& host) {
    int n = 0;
    for (DTDWORD s : AcceptedSockets(Prot())) n += HostOf(s) == host;
    return n;
}

// Past the cap, among addresses that hold equally many, the socket that has waited longest goes,
// whatever its address: a peer holding one socket without a login on each of as many addresses
// as the cap never closes a newcomer, though the newcomer's address sorts before every one of
// them. The peer's oldest socket goes instead.
TEST(ServeBounds, ManyAddressesHoldingOneEachLoseTheirOldestNotANewcomer) {
    constexpr int kAddresses = 128;
    SetOptions({"-maxnologin", std::to_string(kAddresses)});
    hipx::SetLoginClock(nullptr);
    Known pump = Connect();
    ASSERT_TRUE(pump.c->Login("watcher", 270));
    ASSERT_TRUE(pump.c->peer.PumpUntil([] { return AcceptedSockets(Prot()).size() == 1; }))
        << AcceptedSockets(Prot()).size() << " sockets left of the earlier tests";
    // One socket on each of 127.0.1.1 to 127.0.1.128, none logged in: the cap is reached.
    Client flood(ListenPort(), {"--source", "127.0.1.1"});
    for (int i = 2; i <= kAddresses; i++) {
        flood.peer.Cmd("connect source=127.0.1." + std::to_string(i));
        ASSERT_FALSE(flood.peer.Wait("OPENED ").empty()) << i;
    }
    ASSERT_TRUE(flood.peer.PumpUntil([] { return AcceptedSockets(Prot()).size() == kAddresses + 1; }))
        << AcceptedSockets(Prot()).size() << " sockets";
    TraceLines().clear();
    // The newcomer, from an address whose text sorts first.
    Client newcomer(ListenPort(), {"--source", "127.0.0.2"});
    ASSERT_TRUE(newcomer.peer.PumpUntil([] { return TraceCount("SOCKETS WITHOUT LOGIN PAST 128: SOCKET") >= 1; }));
    EXPECT_EQ(FromAddress("127.0.0.2"), 1) << "the newcomer was closed for a share its address did not exceed";
    EXPECT_EQ(FromAddress("127.0.1.1"), 0) << "the oldest socket was kept";
    EXPECT_EQ(TraceCount("SOCKETS WITHOUT LOGIN PAST 128: SOCKET"), 1);
    EXPECT_TRUE(newcomer.Login("newcomer", 271));
    SetOptions({});
}

// The server's sockets still negotiating, of one address or (null) of all.
int Negotiating(const char* host = nullptr) {
    int n = 0;
    for (DTDWORD id = 1; id < 4096; id++) {
        ConnPtr c = DTGetConnFromID(Prot(), id);
        n += c != nullptr && c->Type == DT_SERVER_SIDE && c->Status == DT_CONN_NEGOTIATE &&
             (host == nullptr || std::strcmp(c->Host, host) == 0);
    }
    return n;
}

// Sockets of ours that connect and send nothing, each accepted before the next is made: the
// bound gives up the oldest, and sockets accepted in one pass would share their age.
struct SilentSockets {
    Client& pump;
    std::vector<int> fds;
    std::vector<bool> closed;

    explicit SilentSockets(Client& p) : pump(p) {}
    ~SilentSockets() {
        for (int fd : fds) CloseTestSocket(fd);
    }
    SilentSockets(const SilentSockets&) = delete;
    SilentSockets& operator=(const SilentSockets&) = delete;

    // How many the server has given up (their peer sees the end).
    int Closed() {
        int n = 0;
        for (size_t i = 0; i < fds.size(); i++) {
            char b;
            if (!closed[i]) closed[i] = recv(fds[i], &b, 1, 0) == 0;
            n += closed[i];
        }
        return n;
    }
    // A new one from that local address (null: any); false when it could not be made or was not
    // accepted in time. Accepted, it is either still negotiating or given up at once.
    bool Add(const char* source = nullptr) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(ListenPort()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (source != nullptr) inet_pton(AF_INET, source, &from.sin_addr);
        if ((source != nullptr && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ||
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            CloseTestSocket(fd);
            return false;
        }
        SetSocketAsync(fd, 1);
        fds.push_back(fd);
        closed.push_back(false);
        const int made = static_cast<int>(fds.size());
        return pump.peer.PumpUntil([&] { return Negotiating() + Closed() == made; }, 10s);
    }
};

// Whether every silent socket made since then is still well within the negotiation's time-out
// (16 s from its accept), after which the server gives it up for its silence.
bool WithinNegotiation(std::chrono::steady_clock::time_point first) {
    return std::chrono::steady_clock::now() - first < 12s;
}

// Of the sockets from index from on, the oldest went and the newest stay: exactly gone of them
// went when the run stayed within the negotiation's time-out; else the ones that went are still
// the oldest (a time-out closes them in the order of their accepts, and one it closed elsewhere,
// the slow client's, leaves the bound one fewer to give up).
void ExpectOldestGone(const std::vector<bool>& closed, size_t from, int gone, bool exact) {
    for (size_t i = from; i < closed.size(); i++) {
        if (exact) {
            EXPECT_EQ(closed[i], static_cast<int>(i - from) < gone) << i;
        } else if (i + 1 < closed.size() && closed[i + 1]) {
            EXPECT_TRUE(closed[i]) << i << ": an older socket kept while a newer one went";
        }
    }
}

// Sockets accepted but still negotiating (a peer that connects and sends nothing) are counted
// from their accept: past the bound, the oldest of the address that holds the most is given up at
// once, long before the negotiation's time-out; the newest stay.
TEST(ServeBounds, SocketsStillNegotiatingAreBoundedFromTheirAccept) {
    constexpr int kBound = OSPTCP_MAX_NEGOTIATING, kSilent = kBound + 40;
    Known pump = Connect();
    ASSERT_TRUE(pump.c->peer.PumpUntil([] { return Negotiating() == 0; }, 20s)) << Negotiating();
    SilentSockets silent(*pump.c);
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < kSilent; i++) ASSERT_TRUE(silent.Add()) << i;
    ASSERT_TRUE(pump.c->peer.PumpUntil(
        [&] { return silent.Closed() >= kSilent - kBound && Negotiating() <= kBound; }, 5s))
        << Negotiating() << " sockets still negotiating";
    // The oldest went, the newest stay. A machine so loaded that making them took near the
    // negotiation's time-out (16 s) sees the oldest of those kept time out too: still the oldest.
    ExpectOldestGone(silent.closed, 0, kSilent - kBound, WithinNegotiation(first));
}

// Past the bound of sockets still negotiating, the oldest of the address that holds the most is
// given up, not the oldest of all: a client of another address whose negotiation is slow to come
// keeps its socket while one address floods the listener with sockets that send nothing.
TEST(ServeBounds, AFloodStillNegotiatingGivesUpItsOwnNotAnotherAddresssOlderSocket) {
    constexpr int kBound = OSPTCP_MAX_NEGOTIATING, kFlood = kBound + 40;
    Known pump = Connect();
    // The earlier tests' silent sockets gone first: none is still negotiating.
    ASSERT_TRUE(pump.c->peer.PumpUntil([] { return Negotiating() == 0; }, 20s)) << Negotiating();
    SilentSockets silent(*pump.c);
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(silent.Add("127.0.0.3"));  // the slow client, first
    for (int i = 0; i < kFlood; i++) ASSERT_TRUE(silent.Add("127.0.0.2")) << i;
    // The flood past the bound (the slow client holds one place): as many sockets go.
    ASSERT_TRUE(pump.c->peer.PumpUntil([&] { return silent.Closed() >= kFlood + 1 - kBound; }, 5s));
    const bool inTime = WithinNegotiation(first);
    // Past the negotiation's time-out the slow client's socket goes for its own silence.
    if (inTime) {
        EXPECT_FALSE(silent.closed[0]) << "the slow client's socket was given up for another address's flood";
        EXPECT_EQ(Negotiating("127.0.0.3"), 1);
    }
    ExpectOldestGone(silent.closed, 1, kFlood + 1 - kBound, inTime);
}

}  // namespace
