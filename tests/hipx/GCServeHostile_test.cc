// A serving engine against hostile clients: the gateway peer connects as a client that joins
// another's application key, sends what only a server sends, logs in several times on one socket,
// hangs up with a transaction pending while another client takes its socket number, stops reading
// behind a second connection of its key or floods requests without reading, or claims the special
// signature. The tests run in their order: the module is created once per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "../qvapi_c/HostHeap.h"
#include "GCEngineFixture.h"
#include "GCInternal.h"
#include "GCServeFixture.h"
#include "GCServeTrans.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "QVDT.h"

namespace {

using namespace gctest;
using namespace gcserve;
using namespace std::chrono_literals;

// ---- The owner of class 500: each test sets what it does with a call --------------------------
struct Owner {
    long answer = 0;
    int calls = 0;
    LTUD conn[8] = {};
    std::function<void(LTUD*)> during;  // runs inside a transaction's call
};
Owner& TheOwner() {
    static Owner o;
    return o;
}
long OwnerCall(long, long, EntityAction EA, long EntityID, void*, long, LTUD*, LTUD* Param2) {
    if (EntityID != kQuoteID || EA == EntityUSR) return 0;
    TheOwner().calls++;
    if (Param2 != nullptr) std::memcpy(TheOwner().conn, Param2, sizeof TheOwner().conn);
    if (TheOwner().during) {
        auto during = std::move(TheOwner().during);
        TheOwner().during = nullptr;
        during(Param2);
    }
    return TheOwner().answer;
}

// ---- The access module: writes answered as each test sets ----------------------------------------
ProchipxaccRec gAccessTable{CheckWrite, AcceptLogin};

// What the engine delivered of the classes a server sends.
int& Delivered() {
    static int n = 0;
    return n;
}
long SeeDelivery(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    Delivered()++;
    return 0;
}

std::string Tid(unsigned long cid, unsigned long upd0, unsigned long upd1) {
    return " osid=" + std::to_string(MLGetOSID()) + " serviceid=" + std::to_string(MLGetServiceID()) +
           " cid=" + std::to_string(cid) + " upd0=" + std::to_string(upd0) + " upd1=" + std::to_string(upd1);
}
std::string TidFields(unsigned long cid, unsigned long upd0, unsigned long upd1) {
    return " TID.OSID=" + std::to_string(MLGetOSID()) + " TID.ServiceID=" + std::to_string(MLGetServiceID()) +
           " TID.CID=" + std::to_string(cid) + " TID.UPD0=" + std::to_string(upd0) +
           " TID.UPD1=" + std::to_string(upd1);
}
const std::string kObject = " obj=u32:5,dbl:1.5,str9:FIVE";

long Prot() { return GCGetProtID(GC_OSPTCP); }

// Pumps until the user of that name has gone (its socket's end was seen).
bool UserGone(Client& any, const char* name) {
    return any.peer.PumpUntil([name] { return GCFindUserByName(const_cast<char*>(name)) == nullptr; });
}

// The engine started without a port, then listening on one the kernel gives: a port picked
// free and bound later may be another process's by then on a busy machine. The port is read back
// from the listening socket.
void ListenOnAKernelPort() {
    {
        gctest::Args args({});
        MLInitModule();
    }
    GC_SERVICESRec any{};
    any.SType = GC_OSPTCP;
    ASSERT_EQ(MLExtCallModule(kOwner, kEngine, EntityADD, GC_SERVICES_ID, &any, 0, nullptr, nullptr), 0);
    for (DTDWORD id = 1; id < 4096 && ListenPort() == 0; id++) {
        ConnPtr c = DTGetConnFromID(Prot(), id);
        if (c == nullptr || c->Status != DT_CONN_LISTEN) continue;
        sockaddr_in a{};
        socklen_t len = sizeof a;
#if defined(_WIN32)
        const SOCKET sd = static_cast<SOCKET>(c->SocketID);
#else
        const int sd = static_cast<int>(c->SocketID);
#endif
        ASSERT_EQ(getsockname(sd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        ListenPort() = ntohs(a.sin_port);
    }
    ASSERT_NE(ListenPort(), 0) << "no listening socket";
}

TEST(ServeHostile, TheModuleListens) {
    ASSERT_NO_FATAL_FAILURE(StartEngine(CaptureTrace));
    ASSERT_NO_FATAL_FAILURE(RegisterOwnerAndAccess(&gAccessTable, OwnerCall));
    for (long cls : {GC_CLASS_IDLE_ID, GC_EXT_CLASS_IDLE_ID, GC_RESET_CLASS_ID, GC_EXT_RESET_CLASS_ID,
                     GC_CLASS_TRANS_RES_ID, GC_SUBSCRIBE_RES_ID, GC_LOGIN_RES_ID})
        MLSetModuleHandler(kOwner, kEngine, cls, SeeDelivery);
    ListenOnAKernelPort();
}

// A transaction left pending by a client that hung up is answered to nobody, even when the next
// client holds the same socket number and is logged in.
TEST(ServeHostile, APendingAnswerNeverReachesTheNextHolderOfTheSocket) {
    TheOwner() = Owner{};
    TheOwner().answer = ML_NO_DIRECT_RESULT;
    SIB_TRANSIDRec tid{MLGetOSID(), MLGetServiceID(), 71, {6, 1}};
    long socket = 0;
    {
        Client owner;
        ASSERT_TRUE(owner.Login("leaver", 71));
        owner.peer.Cmd("trans98 class=500 ca=0 resclass=500 reqid=8" + Tid(71, 6, 1) + kObject);
        ASSERT_TRUE(owner.peer.PumpUntil([] { return TheOwner().calls == 1; }));
        socket = static_cast<long>(TheOwner().conn[0]);
        ASSERT_NE(GetTransPendingClassImage(&tid, nullptr), nullptr);
        owner.peer.Cmd("disconnect");
        ASSERT_TRUE(UserGone(owner, "leaver"));
        // Until the transport has let the number go.
        ASSERT_TRUE(owner.peer.PumpUntil([&] { return DTGetConnFromID(Prot(), socket) == nullptr; }));
    }
    // Clients connect until one holds the number: another test's sockets may come free below it
    // in any order, and the transport gives the lowest free number first.
    std::vector<std::unique_ptr<Client>> clients;
    GCUSERDESCPtr N = nullptr;
    std::string nextName;
    for (unsigned long i = 0; i < 32 && N == nullptr; i++) {
        clients.push_back(std::make_unique<Client>());
        nextName = "next" + std::to_string(i);
        ASSERT_TRUE(clients.back()->Login(nextName, 7200 + i));
        N = GCFindUserByConn(Prot(), socket, nullptr);
    }
    ASSERT_NE(N, nullptr) << "no client came to hold the socket number " << socket;
    EXPECT_EQ(nextName, N->U.UserName);
    Client& next = *clients.back();
    // The owner closes it: the close is done, and nobody gets the answer.
    struct {
        GC_CLOSE_TRANSRec ct;
        QuoteRec obj;
    } close{{0, tid, kQuoteID}, {8, 8.5, "SECRET"}};
    Delivered() = 0;
    EXPECT_EQ(MLExtCallModule(kOwner, kEngine, EntityADD, GC_CLOSE_TRANS_ID, &close, 0, nullptr, nullptr), 0);
    EXPECT_EQ(GetTransPendingClassImage(&tid, nullptr), nullptr);
    EXPECT_TRUE(next.peer.Wait("RECV 113", 300ms).empty());
    EXPECT_EQ(Delivered(), 0);
}

// A socket that joined a logged user's application key has not logged in: its transactions are
// not that user's, and the user goes with its own socket whoever else holds the key.
TEST(ServeHostile, AJoinedKeyIsNotALogin) {
    Client victim;
    ASSERT_TRUE(victim.Login("victim", 51));
    GCUSERDESCPtr V = GCFindUserByName(const_cast<char*>("victim"));
    ASSERT_NE(V, nullptr);
    const unsigned long key = V->U.ApplKey;
    Client joiner(ListenPort(), {"--key", std::to_string(key)});
    ASSERT_GE(joiner.channel, 0) << "the engine grants a key its accepted sockets hold";
    TheOwner() = Owner{};
    WriteAnswer() = 1;
    const auto r = joiner.Ask("trans112 class=500 ca=0" + Tid(51, 1, 1) + kObject, 113);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.at("Result"), "1");
    EXPECT_EQ(r.at("ReasonCode"), std::to_string(GC_TX_NO_USER));
    EXPECT_EQ(TheOwner().calls, 0);
    // Its logoff finds nobody to log off.
    EXPECT_EQ(joiner.Ask("msg 110 CID=51", 111).at("Result"), "1");
    EXPECT_NE(GCFindUserByName(const_cast<char*>("victim")), nullptr);
    // The victim's own transaction is still its own.
    EXPECT_EQ(victim.Ask("trans112 class=500 ca=0" + Tid(51, 1, 2) + kObject, 113).at("Result"), "0");
    EXPECT_EQ(TheOwner().calls, 1);
    // The victim hangs up: its user goes though the joined socket keeps the key.
    victim.peer.Cmd("disconnect");
    EXPECT_TRUE(UserGone(joiner, "victim"));
    EXPECT_EQ(joiner.Ask("trans112 class=500 ca=0" + Tid(51, 1, 3) + kObject, 113).at("ReasonCode"),
              std::to_string(GC_TX_NO_USER));
}

// What only a server sends is dropped on a socket a client opened to us: nothing reaches the
// owner of the class or the modules that watch the answers, logged in or not.
TEST(ServeHostile, AClientCannotSendWhatAServerSends) {
    WriteAnswer() = 0;  // the access module refuses everything
    for (bool logged : {false, true}) {
        Client c;
        if (logged) {
            ASSERT_TRUE(c.Login("pusher", 52));
        }
        TheOwner() = Owner{};
        Delivered() = 0;
        TraceLines().clear();
        const std::vector<std::string> sends = {
            "image class=500 key=0" + kObject,                  // 124: an object added
            "update class=500 key=0 ca=2" + kObject,            // 124: rewritten
            "update class=500 key=0 ca=1" + kObject,            // 124: deleted
            "masked class=500 key=0 form=masked" + kObject,     // 92
            "msg 104 ClassID=500",                              // 104
            "msg 106 ClassID=500", "msg 125 ClassID=500",       // idles
            "msg 108 ClassID=500", "msg 126 ClassID=500",       // resets
            "msg 113 ClassID=500" + TidFields(52, 9, 9),        // a transaction answer
            "msg 101 CID=52", "msg 103 ClassID=500",            // answers
        };
        for (const std::string& s : sends) c.peer.Cmd(s);
        // The last one's drop closes the batch: the socket is read in order.
        ASSERT_TRUE(c.peer.PumpUntil([&] { return TraceCount("is sent only by a server") >= static_cast<int>(sends.size()); }))
            << TraceCount("is sent only by a server");
        EXPECT_EQ(Delivered(), 0);
        // The socket still serves what a client may send.
        EXPECT_EQ(c.Ask("trans112 class=500 ca=0" + Tid(52, 2, logged ? 2 : 1) + kObject, 113).at("Result"), "1");
        EXPECT_EQ(TheOwner().calls, 0);
    }
    WriteAnswer() = 1;
}

// A router that takes every request and passes every answer back.
GR_ResultEnum RouteAll(GR_ActionEnum action, long, void*, void*, long*, long*) {
    return action == GR_ClientToServer ? GR_HinibitReply : GR_NormalReply;
}

// Another user's pending transaction cannot be closed by an answer a client forges.
TEST(ServeHostile, AForgedAnswerClosesNobodysTransaction) {
    Client victim;
    ASSERT_TRUE(victim.Login("routedvictim", 53));
    Client forger;
    ASSERT_TRUE(forger.Login("forger", 54));
    static ProcgrouterRec router{RouteAll};
    const int savedID = GCG.ModuleID[3];
    ProcgrouterPtr savedTable = GCG.GRo;
    GCG.ModuleID[3] = 13;
    GCG.GRo = &router;
    victim.peer.Cmd("trans112 class=500 ca=0" + Tid(53, 4, 1) + kObject);
    SIB_TRANSIDRec tid{MLGetOSID(), MLGetServiceID(), 53, {4, 1}};
    EXPECT_TRUE(victim.peer.PumpUntil([&] { return GetTransPendingClassImage(&tid, nullptr) != nullptr; }));
    TraceLines().clear();
    forger.peer.Cmd("msg 113 ClassID=500 ReasonCode=0" + TidFields(53, 4, 1));
    EXPECT_TRUE(forger.peer.PumpUntil([] { return TraceCount("is sent only by a server") > 0; }));
    EXPECT_NE(GetTransPendingClassImage(&tid, nullptr), nullptr);
    EXPECT_TRUE(victim.peer.Wait("RECV 113", 200ms).empty());
    EXPECT_TRUE(forger.peer.Wait("RECV 113", 100ms).empty());
    // The router's own answer still closes it.
    GC_CLASS_TRANS_RESRec routed{};
    routed.SIB.TID = tid;
    EXPECT_EQ(GCCloseTransFromGRouter(&routed), 0);
    GCG.ModuleID[3] = savedID;
    GCG.GRo = savedTable;
}

// One user per socket: each login there replaces the one before, and the socket's end takes the
// last; every name and client number is free again.
TEST(ServeHostile, OneUserPerSocket) {
    Client c;
    const struct {
        const char* user;
        unsigned long cid;
    } logins[] = {{"first", 61}, {"second", 62}, {"third", 63}};
    for (size_t i = 0; i < std::size(logins); i++) {
        ASSERT_TRUE(c.Login(logins[i].user, logins[i].cid)) << logins[i].user;
        for (size_t j = 0; j < std::size(logins); j++) {
            const bool there = GCFindUserByName(const_cast<char*>(logins[j].user)) != nullptr;
            EXPECT_EQ(there, j == i) << logins[i].user << " then " << logins[j].user;
        }
    }
    EXPECT_EQ(gGCUserGlobalInfo()->NumUsers, 1u);
    // A login the registry refuses leaves the socket's user as it was.
    EXPECT_FALSE(c.Login("THIRD", 64));
    EXPECT_NE(GCFindUserByName(const_cast<char*>("third")), nullptr);
    Client other;
    c.peer.Cmd("disconnect");
    EXPECT_TRUE(UserGone(other, "third"));
    EXPECT_EQ(gGCUserGlobalInfo()->NumUsers, 0u);
    for (const auto& l : logins) {
        Client again;
        EXPECT_TRUE(again.Login(l.user, l.cid)) << l.user;
    }
}

// The same when the hang-up went unseen: the close itself checks that the socket is still the
// requester's.
TEST(ServeHostile, ACloseChecksTheSocketIsStillTheRequesters) {
    Client c;
    ASSERT_TRUE(c.Login("checked", 73));
    GCUSERDESCPtr U = GCFindUserByName(const_cast<char*>("checked"));
    ASSERT_NE(U, nullptr);
    struct Case {
        const char* what;
        unsigned long cid, userID;
        bool answered;
    } cases[] = {
        {"its own user", U->U.CID, U->U.UserID, true},
        {"another user", 9999, 9999, false},
        {"no user on a socket a client opened", 0, 0, false},
    };
    for (const Case& k : cases) {
        TheOwner() = Owner{};
        TheOwner().answer = ML_NO_DIRECT_RESULT;
        static unsigned long upd = 1;
        const unsigned long u1 = ++upd;
        c.peer.Cmd("trans112 class=500 ca=0" + Tid(73, 7, u1) + kObject);
        ASSERT_TRUE(c.peer.PumpUntil([] { return TheOwner().calls == 1; }));
        SIB_TRANSIDRec tid{MLGetOSID(), MLGetServiceID(), 73, {7, u1}};
        // The pending record keeps the requester as it was: here it is made another one.
        GC_CLASS_TRANS_RESRec res{};
        res.SIB.TID = tid;
        GC_CLOSE_TRANSRec none{0, tid, 0};
        GC_CLASS_TRANS_RESRec saved{};
        saved.SIB.TID = tid;
        ASSERT_EQ(GetTransPendingEXT(&saved, &none, nullptr), 0);
        GCUSERDESCRec who{};
        who.U.CID = k.cid;
        who.U.UserID = k.userID;
        QuoteRec object{5, 1.5, "FIVE"};
        ASSERT_EQ(AddTransPending(&saved, &object, sizeof object, &who, kOwner, const_cast<char*>("Quote"), GCTimeStamp{}, 0),
                  0);
        GC_CLOSE_TRANSRec ct{0, tid, 0};
        EXPECT_EQ(MLExtCallModule(kOwner, kEngine, EntityADD, GC_CLOSE_TRANS_ID, &ct, 0, nullptr, nullptr), 0) << k.what;
        EXPECT_EQ(!c.peer.Wait("RECV 113", k.answered ? 5000ms : 300ms).empty(), k.answered) << k.what;
    }
}

// A transaction served while its owner runs the pump for another keeps its own result.
TEST(ServeHostile, ANestedTransactionKeepsTheOuterResult) {
    Client outer;
    ASSERT_TRUE(outer.Login("outer", 81));
    Client inner;
    ASSERT_TRUE(inner.Login("inner", 82));
    TheOwner() = Owner{};
    TheOwner().answer = 42;
    TheOwner().during = [&inner](LTUD* conn) {
        auto* desc = LentPointer<TXResDescRec>(conn[3]);
        auto* obj = static_cast<QuoteRec*>(std::calloc(1, sizeof(QuoteRec)));
        *obj = QuoteRec{9, 9.5, "OUTER"};
        desc->Close.ReasonCode = 42;
        desc->Close.ResClassID = kQuoteID;
        desc->ClassImage = obj;
        inner.peer.Cmd("trans112 class=500 ca=0" + Tid(82, 8, 1) + kObject);
        inner.peer.PumpUntil([] { return TheOwner().calls == 2; });
    };
    const auto r = outer.Ask("trans112 class=500 ca=0" + Tid(81, 8, 1) + kObject, 113);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.at("ReasonCode"), "42");
    EXPECT_EQ(r.at("ResClassID"), "500");
    ASSERT_NE(r.find("obj"), r.end());
    EXPECT_NE(r.at("obj").find("4f55544552"), std::string::npos) << r.at("obj");  // "OUTER"
    EXPECT_EQ(inner.peer.Recv(113).at("ReasonCode"), "42");
}

// ---- Secrets: what is left of a password once it has been delivered ------------------------------
struct SecretSight {
    std::string delivered;                     // the old password as the watcher received it
    const SIB_CHANGE_PWD_REQRec* record = nullptr;  // the record it was handed
    int rawWithSecret = 0;                     // received messages still holding a password after the engine
    int rawSeen = 0;
};
SecretSight& Sight() {
    static SecretSight s;
    return s;
}
long SeePasswordChange(long, long, EntityAction, long, void* Entity, long, LTUD*, LTUD*) {
    Sight().record = static_cast<const SIB_CHANGE_PWD_REQRec*>(Entity);
    Sight().delivered = Sight().record->OldPassword;
    return 0;
}
// Runs after the engine's own interposer: the received message as the engine left it.
DTDWORD AfterTheEngine(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD, DTDWORD, DTDWORD) {
    if (Type == DT_EVENT_DATA && Data != nullptr && DataLen > 0) {
        const std::string bytes(static_cast<const char*>(Data), static_cast<size_t>(DataLen));
        Sight().rawSeen++;
        for (const char* secret : {"oldsecret", "newsecret", "loginsecret"})
            if (bytes.find(secret) != std::string::npos) Sight().rawWithSecret++;
    }
    return Type;
}

TEST(ServeHostile, PasswordsAreWipedOnceDelivered) {
    MLSetModuleHandler(kOwner, kEngine, SIB_CHANGE_PWD_REQ_ID, SeePasswordChange);
    ASSERT_EQ(DTSetInterposeProtGetMessage(Prot(), -1, AfterTheEngine), 0);
    Sight() = SecretSight{};
    Client c;
    EXPECT_EQ(c.Ask("login100 user=secretive cid=91 pwd=loginsecret", 101).at("Result"), "0");
    c.peer.Cmd("msg 117 ReqID=1 UserName=secretive OldPassword=oldsecret NewPassword=newsecret");
    ASSERT_TRUE(c.peer.PumpUntil([] { return Sight().record != nullptr; }));
    EXPECT_EQ(Sight().delivered, "oldsecret");
    EXPECT_EQ(Sight().record->OldPassword[0], '\0');
    EXPECT_EQ(Sight().record->NewPassword[0], '\0');
    EXPECT_EQ(Sight().record->UserName, std::string("secretive"));
    EXPECT_GE(Sight().rawSeen, 2);
    EXPECT_EQ(Sight().rawWithSecret, 0);
    DTResetInterposeProtGetMessage(Prot(), -1, AfterTheEngine);
}

// ---- A user's messages go to the socket it logged in on -------------------------------------------
GCUSERDESCPtr UserNamed(const char* name) { return GCFindUserByName(const_cast<char*>(name)); }

// Two users share an application key when the second logged in on a socket that joined the
// first's: each one's connections are those of the socket it logged in on, and killing the second
// closes its own socket alone.
TEST(ServeHostile, AKillClosesOnlyTheSocketTheUserLoggedInOn) {
    Client holder;
    ASSERT_TRUE(holder.Login("keyholder", 61));
    GCUSERDESCPtr H = UserNamed("keyholder");
    ASSERT_NE(H, nullptr);
    const unsigned long key = H->U.ApplKey;
    Client joiner(ListenPort(), {"--key", std::to_string(key)});
    ASSERT_GE(joiner.channel, 0);
    ASSERT_TRUE(joiner.Login("keyjoiner", 62));
    ASSERT_NE(UserNamed("keyjoiner"), nullptr);
    EXPECT_EQ(UserNamed("keyjoiner")->U.ApplKey, key);
    // Counted on its own socket: one socket and its send-and-receive channel each.
    for (const char* name : {"keyholder", "keyjoiner"}) {
        ASSERT_EQ(GCChangeUserChannels(UserNamed(name), -1, -1), 0);
        GCUSERDESCPtr u = UserNamed(name);
        ASSERT_NE(u, nullptr) << name;
        EXPECT_EQ(u->U.NumSockets, 1u) << name;
        EXPECT_EQ(u->U.NumSRCh, 1u) << name;
    }
    // The user delete a module sends kills the joiner.
    GC_USER_DESCRec who = UserNamed("keyjoiner")->U;
    EXPECT_EQ(MLExtCallModule(kOwner, kEngine, EntityDEL, GC_USER_DESC_ID, &who, 0, nullptr, nullptr), 0);
    EXPECT_FALSE(joiner.peer.Wait("EOF").empty());
    EXPECT_TRUE(UserGone(holder, "keyjoiner"));
    // The key holder keeps its socket, its login and its count, and is served.
    ASSERT_NE(UserNamed("keyholder"), nullptr);
    ASSERT_EQ(GCChangeUserChannels(UserNamed("keyholder"), -1, -1), 0);
    ASSERT_NE(UserNamed("keyholder"), nullptr);
    EXPECT_EQ(UserNamed("keyholder")->U.NumSockets, 1u);
    TheOwner() = Owner{};
    WriteAnswer() = 1;
    const auto r = holder.Ask("trans112 class=500 ca=0" + Tid(61, 1, 1) + kObject, 113);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.at("Result"), "0");
    EXPECT_EQ(TheOwner().calls, 1);
    EXPECT_TRUE(holder.peer.Wait("EOF", 300ms).empty());
    // Killed in turn, the key holder goes with its socket.
    who = UserNamed("keyholder")->U;
    EXPECT_EQ(MLExtCallModule(kOwner, kEngine, EntityDEL, GC_USER_DESC_ID, &who, 0, nullptr, nullptr), 0);
    EXPECT_FALSE(holder.peer.Wait("EOF").empty());
    EXPECT_TRUE(UserGone(holder, "keyholder"));
}

std::vector<DTDWORD> AcceptedSockets() { return gcserve::AcceptedSockets(Prot()); }

// The owner's reply to the user of that client number, with that text.
long ReplyTo(unsigned long cid, const std::string& text) {
    GC_REPLYRec r{};
    r.SIB.CID = cid;
    std::snprintf(r.SIB.EString, sizeof r.SIB.EString, "%s", text.c_str());
    return MLExtCallModule(kOwner, kEngine, EntityADD, GC_REPLY_ID, &r, 0, nullptr, nullptr);
}

// A client logged in as that user, and a second connection that joined its key and reads.
struct UserWithJoiner {
    Client user;
    unsigned long cid = 0;
    DTDWORD prot = 0, conn = 0;  // the user's sending channel
    std::unique_ptr<Client> joiner;
    UserWithJoiner(const char* name, unsigned long number) {
        GCUSERDESCPtr U = user.Login(name, number) ? UserNamed(name) : nullptr;
        if (U == nullptr || !hipx::UserSendChannel(*U, &prot, &conn)) return;
        cid = U->U.CID;
        joiner = std::make_unique<Client>(ListenPort(), std::vector<std::string>{"--key", std::to_string(U->U.ApplKey)});
        if (joiner->channel < 0) joiner.reset();
    }
};

#pragma pack(push, 1)  // the object right after the envelope, where the engine reads it
template <class Env>
struct WithQuote {
    Env env;
    QuoteRec obj;
};
#pragma pack(pop)

// A connection that joined a logged user's key and never logged in gets nothing of the user's:
// the owner's reply, a class action for the user, a transaction for the user's client number all
// reach the user's own socket.
TEST(ServeHostile, AUsersMessagesGoToTheSocketItLoggedInOn) {
    UserWithJoiner two("ownsocket", 55);
    ASSERT_TRUE(two.joiner);
    Client& victim = two.user;
    Client& joiner = *two.joiner;
    const unsigned long cid = two.cid;
    const SIB_TRANSIDRec tid{MLGetOSID(), 0, 55, {9, 1}};
    const struct {
        const char* what;
        int cls;
        std::function<long()> send;
    } sends[] = {
        {"a reply", SIB_REPLY_ID, [&] { return ReplyTo(cid, "FOR-THE-VICTIM"); }},
        {"a class action for the user", SIB_EXT_CLASS_ACTION_ID,
         [&] {
             WithQuote<GC_EXT_CLASS_ACTION_TIDRec> a{};
             a.env.TID = tid;
             a.env.SIB.ClassID = kQuoteID;
             a.obj = QuoteRec{5, 5.5, "PRIVATE"};
             return MLExtCallModule(kOwner, kEngine, EntityADD, GC_EXT_CLASS_ACTION_TID_ID, &a, 0, nullptr, nullptr);
         }},
        {"a transaction for the user's client number", SIB_EXT_CLASS_TRANS_REQ_ID,
         [&] {
             WithQuote<GC_EXT_CLASS_TRANS_REQRec> t{};
             t.env.SType = static_cast<GC_SERVICETYPEEnum>(-1);
             t.env.SIB.TID = tid;
             t.env.SIB.ClassID = kQuoteID;
             t.obj = QuoteRec{6, 6.5, "PRIVATE"};
             return MLExtCallModule(kOwner, kEngine, EntityADD, GC_EXT_CLASS_TRANS_REQ_ID, &t, 0, nullptr, nullptr);
         }},
    };
    for (const auto& s : sends) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.send(), 0);
        const auto got = victim.peer.Recv(s.cls, 5000ms);
        EXPECT_FALSE(got.empty());
        EXPECT_TRUE(joiner.peer.Wait("RECV", 300ms).empty());
    }
    // Without the user, nothing goes anywhere.
    victim.peer.Cmd("disconnect");
    ASSERT_TRUE(UserGone(joiner, "ownsocket"));
    EXPECT_EQ(ReplyTo(cid, "NOBODY"), -1);
    EXPECT_TRUE(joiner.peer.Wait("RECV", 300ms).empty());
}

// The watchdog measures the socket a user logged in on: a second connection joining its key, which
// reads, does not hide the first one's stalled queue.
TEST(ServeHostile, AStalledReaderCannotHideBehindASecondConnectionOfItsKey) {
    UserWithJoiner two("stalled", 56);
    ASSERT_TRUE(two.joiner);
    Client& stalled = two.user;
    Client& reader = *two.joiner;
    const unsigned long cid = two.cid;
    const DTDWORD prot = two.prot, conn = two.conn;
    stalled.peer.Cmd("pauseread rcvbuf=4096");
    ASSERT_FALSE(stalled.peer.Wait("PAUSED").empty());
    const int savedBound = GCG.MaxQueueSize;
    GCG.MaxQueueSize = 16;
    const std::string text(1000, 'r');
    // More than the socket's buffers take, then the queue grows.
    for (int i = 0; i < 40000 && GCGetClientQueueSize(prot, conn) <= GCMaxQueueSize(); i++)
        ASSERT_EQ(ReplyTo(cid, text), 0);
    ASSERT_GT(GCGetClientQueueSize(prot, conn), GCMaxQueueSize());
    TraceLines().clear();
    CheckUsersPerformanceTimer(0);
    EXPECT_EQ(TraceCount("MAX QUEUE LIMIT REACHED BY " + std::to_string(cid)), 1);
    EXPECT_TRUE(UserGone(reader, "stalled"));
    // The reading connection stays.
    EXPECT_EQ(reader.Ask("msg 110 CID=56", 111).at("Result"), "1");
    GCG.MaxQueueSize = savedBound;
}

// A client that never logs in and never reads, flooding requests, is cut once its answers pass the
// queue bound; what the server holds for it stays under a bound meanwhile.
TEST(ServeHostile, AFloodFromAClientThatNeitherLogsInNorReadsIsCutAtTheQueueBound) {
    const std::vector<DTDWORD> before = AcceptedSockets();
    // Its small receive buffer is set before the connect: shrunk on the open socket, it made the
    // kernel ignore the server's window updates until a retransmission, which stalled the flood's
    // own sends for up to minutes.
    Client flooder(ListenPort(), {"--rcvbuf", "4096"});
    DTDWORD sock = 0;
    for (DTDWORD s : AcceptedSockets())
        if (std::find(before.begin(), before.end(), s) == before.end()) sock = s;
    ASSERT_NE(sock, 0);
    flooder.peer.Cmd("pauseread");
    ASSERT_FALSE(flooder.peer.Wait("PAUSED").empty());
    const int savedBound = GCG.MaxQueueSize;
    GCG.MaxQueueSize = 16;  // blocks of at most 8 KB
    constexpr size_t kHeld = 2u << 20;
    const size_t start = qvtest::HeapInUse();
    size_t peak = 0;
    TraceLines().clear();
    // 200,000 creates of 40 bytes: some 7 MB of answers if nothing cut the socket.
    flooder.peer.Cmd("repeat n=200000 filterreq create class=500 type=0 def=A");
    const bool cut = flooder.peer.PumpUntil(
        [&] {
            const size_t now = qvtest::HeapInUse();
            if (now > start) peak = std::max(peak, now - start);
            return DTGetConnFromID(Prot(), sock) == nullptr || peak > kHeld;
        },
        60s);  // the cut comes within seconds, a loaded sanitizer run's too
    EXPECT_TRUE(cut);
    EXPECT_EQ(DTGetConnFromID(Prot(), sock), nullptr);
    EXPECT_LT(peak, kHeld) << "bytes held at the most";
    RecordProperty("PeakHeldBytes", std::to_string(peak));
    EXPECT_EQ(TraceCount("MAX QUEUE LIMIT REACHED BY SOCKET " + std::to_string(sock) + " WITHOUT LOGIN"), 1);
    GCG.MaxQueueSize = savedBound;
}

// A client's login with the special signature never makes our own outgoing connection of the
// same key its own; a login over that connection still does.
TEST(ServeHostile, ALoginOnAnAcceptedSocketNeverTakesOurOwnConnection) {
    Client client;
    ASSERT_EQ(client.Ask("login100 user=tilde cid=57 sig=126", 101).at("Result"), "0");
    GCUSERDESCPtr T = UserNamed("tilde");
    ASSERT_NE(T, nullptr);
    const unsigned long key = T->U.ApplKey;
    // The gateway we connect to gives our connection the same key.
    osptest::GatewayPeer upstream({"--listen", "0", "--next-key", std::to_string(key)});
    GC_SOCKETRec s{};
    s.SType = GC_OSPTCP;
    std::strcpy(s.Address, "127.0.0.1");
    s.PortNo = static_cast<unsigned short>(upstream.Port());
    ASSERT_EQ(MLExtCallModule(kOwner, kEngine, EntityADD, GC_SOCKET_ID, &s, 0, nullptr, nullptr), 0);
    const long ours = static_cast<long>(s.SocketID);
    ASSERT_EQ(DTGetApplicationKey(Prot(), ours), key);
    GC_CHANNELRec ch{s.SocketID, 0, GC_OSPTCP, GC_OSPNGSR};
    ASSERT_EQ(MLExtCallModule(kOwner, kEngine, EntityADD, GC_CHANNEL_ID, &ch, 0, nullptr, nullptr), 0);
    ASSERT_FALSE(upstream.Wait("CHOPEN").empty());
    EXPECT_EQ(GCFindUserByConn(Prot(), ours, nullptr), nullptr);
    // The gateway's transaction is served as a server's, not refused as the client's.
    TheOwner() = Owner{};
    WriteAnswer() = 1;
    upstream.Cmd("trans112 class=500 ca=0" + Tid(99, 3, 1) + kObject);
    const auto r = upstream.Recv(113);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.at("ReasonCode"), "0");
    EXPECT_EQ(TheOwner().calls, 1);
    // A login that came over our own connection is special.
    upstream.Cmd("login100 user=upstream cid=58 sig=126");
    ASSERT_EQ(upstream.Recv(101).at("Result"), "0");
    GCUSERDESCPtr U = GCFindUserByConn(Prot(), ours, nullptr);
    ASSERT_NE(U, nullptr);
    EXPECT_STREQ(U->U.UserName, "upstream");
    GC_SOCKETRec gone{GC_OSPTCP, s.SocketID, "", 0};
    EXPECT_EQ(MLExtCallModule(kOwner, kEngine, EntityDEL, GC_SOCKET_ID, &gone, 0, nullptr, nullptr), 0);
}

}  // namespace

// ---- What a client can claim about itself -----------------------------------------------------
// Every field by which a client describes itself, claimed at its most privileged value on a socket
// it opened to us, with the access module there (accepting every login as an ordinary user) and
// without one: it gains no exemption from the queue bound, no check skipped, no other user's
// answers or key.

// The engine runs without its access module while one lives.
struct NoAccessModule {
    int saved = GCG.ModuleID[2];
    explicit NoAccessModule(bool without) {
        if (without) GCG.ModuleID[2] = -1;
    }
    ~NoAccessModule() { GCG.ModuleID[2] = saved; }
};

std::string Claimed(const std::string& name, unsigned long cid, const std::string& claim) {
    return "login100 user=" + name + " cid=" + std::to_string(cid) + " " + claim;
}
std::string LoginResult(Client& c, const std::string& login) {
    const auto r = c.Ask(login, 101);
    return r.count("Result") != 0 ? r.at("Result") : "none";
}

// Stalls the user's reading, fills its queue past the bound with replies and runs the watchdog:
// whether the user was cut.
bool CutAtTheQueueBound(Client& user, unsigned long cid, Client& pumper, const char* name) {
    GCUSERDESCPtr U = UserNamed(name);
    DTDWORD prot = 0, conn = 0;
    if (U == nullptr || !hipx::UserSendChannel(*U, &prot, &conn)) return false;
    user.peer.Cmd("pauseread rcvbuf=4096");
    if (user.peer.Wait("PAUSED").empty()) return false;
    const int savedBound = GCG.MaxQueueSize;
    GCG.MaxQueueSize = 16;
    const std::string text(1000, 'q');
    for (int i = 0; i < 40000 && GCGetClientQueueSize(prot, conn) <= GCMaxQueueSize(); i++)
        if (ReplyTo(cid, text) != 0) break;
    const bool filled = GCGetClientQueueSize(prot, conn) > GCMaxQueueSize();
    CheckUsersPerformanceTimer(0);
    GCG.MaxQueueSize = savedBound;
    return filled && UserGone(pumper, name);
}

// A claim the engine accepts, as an ordinary user's: the login is taken, and the user is held to
// every check and bound a trader is.
TEST(ServeHostile, AClaimedTypeOrSignatureGrantsNothing) {
    const struct {
        const char* field;
        std::string claim;
    } claims[] = {
        {"user type: internal link", "usertype=0"},
        {"user type: controller", "usertype=5"},
        {"user type: master-slave", "usertype=6"},
        {"signature: special", "sig=126"},
        {"user type and signature at once", "usertype=0 sig=126 softrev=4294967295"},
    };
    unsigned long cid = 300;
    Client pumper;
    for (bool without : {false, true}) {
        const NoAccessModule mode(without);
        for (const auto& k : claims) {
            SCOPED_TRACE(std::string(k.field) + (without ? ", no access module" : ", access module"));
            const std::string name = "claimer" + std::to_string(cid);
            const unsigned long mine = ++cid;
            Client claimer;
            ASSERT_EQ(LoginResult(claimer, Claimed(name, mine, k.claim)), "0");
            GCUSERDESCPtr U = UserNamed(name.c_str());
            ASSERT_NE(U, nullptr);
            EXPECT_EQ(U->U.MultiAccess, 0u);
            EXPECT_FALSE(hipx::IsServerLink(*U));
            // The same name once more, on another socket: already logged in.
            {
                Client again;
                EXPECT_EQ(LoginResult(again, Claimed(name, ++cid, k.claim)), std::to_string(SIB_LoginALREADYLOG));
            }
            // No client number: refused.
            {
                Client none;
                EXPECT_EQ(LoginResult(none, Claimed(name + "x", 0, k.claim)), std::to_string(SIB_LoginInvalidCID));
            }
            // A transaction under another client number: refused before its owner sees it.
            TheOwner() = Owner{};
            WriteAnswer() = 1;
            const auto r = claimer.Ask("trans112 class=500 ca=0" + Tid(9999, 1, 1) + kObject, 113);
            ASSERT_FALSE(r.empty());
            EXPECT_EQ(r.at("ReasonCode"), std::to_string(GC_TX_INVALID_TID));
            EXPECT_EQ(TheOwner().calls, 0);
            // Its queue past the bound: cut as any user's.
            EXPECT_TRUE(CutAtTheQueueBound(claimer, mine, pumper, name.c_str()));
        }
    }
}

// A claim on another user's identity is refused, and the user keeps its socket.
TEST(ServeHostile, AClaimedIdentityOfAnotherUserIsRefused) {
    Client victim;
    ASSERT_TRUE(victim.Login("idvictim", 340));
    const struct {
        const char* field;
        std::string login;
        int result;
    } claims[] = {
        {"client number of a logged user", Claimed("idthief", 340, "usertype=0"), SIB_LoginInvalidCID},
        {"no client number", Claimed("idthief", 0, "usertype=6"), SIB_LoginInvalidCID},
        {"user name of a logged user", Claimed("idvictim", 341, "usertype=5"), SIB_LoginALREADYLOG},
        {"user name in other letters", Claimed("IDVICTIM", 342, "usertype=0"), SIB_LoginALREADYLOG},
        {"revision above the engine's", Claimed("idthief", 343, "revision=3 usertype=0"), SIB_LoginInvalVER},
    };
    for (bool without : {false, true}) {
        const NoAccessModule mode(without);
        for (const auto& k : claims) {
            SCOPED_TRACE(std::string(k.field) + (without ? ", no access module" : ", access module"));
            Client thief;
            EXPECT_EQ(LoginResult(thief, k.login), std::to_string(k.result));
            EXPECT_EQ(GCFindUserByName(const_cast<char*>("idthief")), nullptr);
            GCUSERDESCPtr V = UserNamed("idvictim");
            ASSERT_NE(V, nullptr);
            EXPECT_EQ(V->U.CID, 340u);
        }
    }
    // The victim is still served on its own socket.
    EXPECT_EQ(victim.Ask("trans112 class=500 ca=0" + Tid(340, 1, 1) + kObject, 113).at("ReasonCode"), "0");
}

// An application key joined at open: the joiner logs in before the key's owner does. The key then
// leads to neither of them (neither to the joiner's socket), and each one's closed transactions
// count for itself.
TEST(ServeHostile, AJoinedKeyLeadsToNoOtherSocketsUser) {
    for (bool without : {false, true}) {
        SCOPED_TRACE(without ? "no access module" : "access module");
        const NoAccessModule mode(without);
        const unsigned long base = without ? 360 : 350;
        const std::string ownerName = "keyowner" + std::to_string(base), joinerName = "keyjoin" + std::to_string(base);
        Client owner;
        // The owner's socket holds the key the joiner asks for: the newest key given.
        unsigned long key = 0;
        for (DTDWORD s : AcceptedSockets()) key = std::max(key, DTGetApplicationKey(Prot(), s));
        ASSERT_NE(key, 0u);
        Client joiner(ListenPort(), {"--key", std::to_string(key)});
        ASSERT_GE(joiner.channel, 0);
        ASSERT_TRUE(joiner.Login(joinerName, base + 1, 0));
        ASSERT_TRUE(owner.Login(ownerName, base, 0));
        ASSERT_EQ(UserNamed(ownerName.c_str())->U.ApplKey, key) << "the owner's key";
        ASSERT_EQ(UserNamed(joinerName.c_str())->U.ApplKey, key);
        EXPECT_EQ(GCFindUserByApplKey(static_cast<long>(key), nullptr), nullptr);
        DTDWORD prot = 0, conn = 0;
        EXPECT_EQ(GCFindChannelxSend(static_cast<DTDWORD>(key), &prot, &conn), -1);
        // The owner's transaction, closed later by its owner module: counted for the owner.
        TheOwner() = Owner{};
        TheOwner().answer = ML_NO_DIRECT_RESULT;
        owner.peer.Cmd("trans98 class=500 ca=0 resclass=500 reqid=3" + Tid(base, 4, 1) + kObject);
        ASSERT_TRUE(owner.peer.PumpUntil([] { return TheOwner().calls == 1; }));
        const unsigned long ownerTX = UserNamed(ownerName.c_str())->Stat.NumTX;
        const unsigned long joinerTX = UserNamed(joinerName.c_str())->Stat.NumTX;
        GC_CLOSE_TRANSRec close{0, SIB_TRANSIDRec{MLGetOSID(), MLGetServiceID(), base, {4, 1}}, 0};
        EXPECT_EQ(MLExtCallModule(kOwner, kEngine, EntityADD, GC_CLOSE_TRANS_ID, &close, 0, nullptr, nullptr), 0);
        EXPECT_FALSE(owner.peer.Recv(113).empty());
        EXPECT_EQ(UserNamed(ownerName.c_str())->Stat.NumTX, ownerTX + 1);
        EXPECT_EQ(UserNamed(joinerName.c_str())->Stat.NumTX, joinerTX);
        EXPECT_TRUE(joiner.peer.Wait("RECV", 300ms).empty());
        // Once the joiner has gone, the key leads to the owner alone.
        joiner.peer.Cmd("disconnect");
        ASSERT_TRUE(UserGone(owner, joinerName.c_str()));
        EXPECT_EQ(GCFindUserByApplKey(static_cast<long>(key), nullptr), UserNamed(ownerName.c_str()));
        ASSERT_EQ(GCFindChannelxSend(static_cast<DTDWORD>(key), &prot, &conn), 0);
        DTDWORD ownProt = 0, ownConn = 0;
        ASSERT_TRUE(hipx::UserSendChannel(*UserNamed(ownerName.c_str()), &ownProt, &ownConn));
        EXPECT_EQ(conn, ownConn);
    }
}

// The access module's answer is what makes a server link: one it grants multi-access keeps its
// long queue and its peers' transaction identifiers.
int GrantLinks(SIB_LOGIN_REQ_GARec* LR, DTUDWORD* MultiAccess) {
    if (MultiAccess != nullptr) *MultiAccess = std::strncmp(LR->SIB.UserName, "reallink", 8) == 0 ? 1 : 0;
    return SIB_LoginOK;
}
TEST(ServeHostile, AServerLinkIsWhatTheAccessModuleGrants) {
    gAccessTable.GAIsValidUser = GrantLinks;
    Client pumper;
    Client link;
    EXPECT_EQ(LoginResult(link, Claimed("reallink", 0, "usertype=0")), "0");
    GCUSERDESCPtr L = UserNamed("reallink");
    ASSERT_NE(L, nullptr);
    EXPECT_EQ(L->U.MultiAccess, 1u);
    EXPECT_TRUE(hipx::IsServerLink(*L));
    // A granted link's name may log in again.
    {
        Client second;
        EXPECT_EQ(LoginResult(second, Claimed("reallink", 0, "usertype=0")), "0");
    }
    TheOwner() = Owner{};
    WriteAnswer() = 1;
    EXPECT_EQ(link.Ask("trans112 class=500 ca=0" + Tid(9998, 1, 1) + kObject, 113).at("ReasonCode"), "0");
    EXPECT_EQ(TheOwner().calls, 1);
    gAccessTable.GAIsValidUser = AcceptLogin;
    link.peer.Cmd("disconnect");
    EXPECT_TRUE(UserGone(pumper, "reallink"));
}
