// What clients without a login may make a serving engine hold, with the gateway peer as the
// clients: the user limit holds at each login; sockets without a login are capped, closed at the
// login deadline, and a flood of them, from one address or many, loses its own sockets first (those
// still negotiating are GCServeNegotiatingBounds_test's). The tests run in their order: the module
// is created once per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GCEngineFixture.h"
#include "GCInternal.h"
#include "GCServeFixture.h"
#include "GCServePendingOwner.h"
#include "GCServeSide.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "QVDT.h"
#include "TCPUtil.h"
#include "../qvapi_c/HostHeap.h"

namespace {

using namespace gctest;
using namespace gcserve;
using namespace gcserve::pending;
using namespace std::chrono_literals;

TEST(ServeLoginBounds, TheModuleListens) { ServeThePendingOwner(); }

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
TEST(ServeLoginBounds, TheUserLimitHoldsAtEachLogin) {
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
TEST(ServeLoginBounds, SocketsWithoutALoginAreCapped) {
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
TEST(ServeLoginBounds, ASocketWithoutALoginIsClosedAtTheDeadline) {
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
TEST(ServeLoginBounds, AFloodOfSocketsClosesOnlyItsOwn) {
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
TEST(ServeLoginBounds, ManyAddressesHoldingOneEachLoseTheirOldestNotANewcomer) {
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

}  // namespace
