// Who a serving engine's answers go to. For every request the engine keeps for a later answer (a
// query and the rows, end and destroy answer that follow it, a transaction's status, a password
// change, a pending transaction), the asker hangs up and another client takes its socket number before the answer: the new client receives
// nothing of it, and the dropped answer is counted. The gateway peer connects as the clients; the
// owner module answers through the engine as a serving module does. The tests run in their order:
// the module is created once per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GCEngineFixture.h"
#include "GCInternal.h"
#include "GCServeFixture.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "QVDT.h"

namespace {

using namespace gctest;
using namespace gcserve;
using namespace std::chrono_literals;

long Prot() { return GCGetProtID(GC_OSPTCP); }

// ---- The owner module: what it was handed of each request class --------------------------------
struct Handed {
    unsigned long socket = 0, channel = 0;
    GC_SERVICETYPEEnum stype{};
    unsigned long reqID = 0;            // the number the module was handed for the request
    std::vector<unsigned long> reqIDs;  // every one so far
    std::vector<LTUD> block;       // the connection block it came with (empty: none)
    std::string user;              // the user its block lends, during the call
    unsigned long current = 0;     // the engine's current socket during the call
    int count = 0;
};
std::map<long, Handed>& HandedOf() {
    static std::map<long, Handed> h;
    return h;
}

template <class Env>
void Record(long cls, const Env& env, unsigned long reqID, LTUD* block) {
    Handed& h = HandedOf()[cls];
    h.socket = env.SocketID;
    h.channel = env.ChannelID;
    h.stype = env.SType;
    h.reqID = reqID;
    h.reqIDs.push_back(reqID);
    h.block.clear();
    h.user.clear();
    if (block != nullptr) {
        h.block.assign(block, block + 4);
        if (const auto* u = LentPointer<GCUSERDESCRec>(block[3])) h.user = u->U.UserName;
    }
    h.current = GCGetCurrentSocketID();
    h.count++;
}

long SeeRequest(long, long, EntityAction, long EntityID, void* Entity, long, LTUD*, LTUD* Param2) {
    switch (EntityID) {
        case GC_QUERY_REQ_ID: {
            const auto& e = *static_cast<GC_QUERY_REQRec*>(Entity);
            Record(EntityID, e, e.SIB.ReqID, nullptr);
            break;
        }
        case GC_TRANS_STATUS_REQ_ID: {
            const auto& e = *static_cast<GC_TRANS_STATUS_REQRec*>(Entity);
            Record(EntityID, e, e.SIB.ReqID, nullptr);
            break;
        }
        case GC_TRANS_STATUS_RES_ID: {
            // An answer from upstream, delivered after a router passed it on.
            const auto& e = *static_cast<GC_TRANS_STATUS_RESRec*>(Entity);
            Record(EntityID, e, e.SIB.ReqID, nullptr);
            break;
        }
        case GC_QUERY_ROWS_REQ_ID: {
            const auto& e = *static_cast<GC_QUERY_ROWS_REQRec*>(Entity);
            Record(EntityID, e, e.SIB.QueryKey, nullptr);
            break;
        }
        case SIB_CHANGE_PWD_REQ_ID: {
            // The bare record: where it came from is in the block alone.
            GC_CHANGE_PWD_REQRec e{};
            if (Param2 != nullptr) {
                e.SocketID = static_cast<unsigned long>(Param2[0]);
                e.ChannelID = static_cast<unsigned long>(Param2[1]);
                e.SType = static_cast<GC_SERVICETYPEEnum>(Param2[2]);
            }
            Record(EntityID, e, static_cast<SIB_CHANGE_PWD_REQRec*>(Entity)->ReqID, Param2);
            break;
        }
        default:
            break;
    }
    return 0;
}

// The owner of class 500: a transaction waits for its close.
long OwnerCall(long, long, EntityAction EA, long EntityID, void*, long, LTUD*, LTUD* Param2) {
    if (EntityID != kQuoteID || EA == EntityUSR) return 0;
    if (Param2 != nullptr) {
        Handed& h = HandedOf()[GC_CLASS_TRANS_REQ_ID];
        h.socket = static_cast<unsigned long>(Param2[0]);
        h.count++;
    }
    return ML_NO_DIRECT_RESULT;
}
ProchipxaccRec gAccessTable{CheckWrite, AcceptLogin};

// A subscription's image: the owner has no records, only the image's end.
long OwnerImage(long MyModuleID, long ModuleID, long EntityID, long KeyID, LTUD UPD) {
    MLUpdateMeEntityReply(MyModuleID, ModuleID, EntityID, nullptr, KeyID, nullptr, UPD);
    return 0;
}

std::string Tid(unsigned long cid, unsigned long upd0, unsigned long upd1) {
    return " osid=" + std::to_string(MLGetOSID()) + " serviceid=" + std::to_string(MLGetServiceID()) +
           " cid=" + std::to_string(cid) + " upd0=" + std::to_string(upd0) + " upd1=" + std::to_string(upd1);
}

template <class Env>
Env AnswerTo(const Handed& h) {
    return AnswerEnvelope<Env>(h);
}
long Answer(long cls, void* env) { return MLExtCallModule(kOwner, kEngine, EntityADD, cls, env, 0, nullptr, nullptr); }

// The socket a logged-in user's messages go to (0: none).
long SocketOf(const std::string& name) {
    GCUSERDESCPtr U = GCFindUserByName(const_cast<char*>(name.c_str()));
    DTDWORD prot = 0, conn = 0;
    return U != nullptr && hipx::UserSendChannel(*U, &prot, &conn) ? static_cast<long>(conn & 0xFFFF) : 0;
}

// A client connected, and the socket the engine accepted for it (0: none seen).
struct Connected {
    std::unique_ptr<Client> client;
    long socket = 0;
};
Connected Connect(long port = ListenPort(), const std::vector<std::string>& more = {}) {
    const auto before = AcceptedSockets(Prot());
    Connected c{std::make_unique<Client>(port, more)};
    c.client->peer.PumpUntil([&] {
        for (const DTDWORD id : AcceptedSockets(Prot()))
            if (std::find(before.begin(), before.end(), id) == before.end()) c.socket = static_cast<long>(id);
        return c.socket != 0;
    });
    return c;
}

// Clients let go, each waited for until the engine has released its socket.
void LetGo(std::vector<Connected>& clients) {
    for (Connected& c : clients) {
        c.client->peer.Cmd("disconnect");
        const long socket = c.socket;
        EXPECT_TRUE(c.client->peer.PumpUntil([socket] { return DTGetConnFromID(Prot(), socket) == nullptr; }));
    }
    clients.clear();
}

// The asker hangs up and its number is free again; the next client logs in and holds it. Which
// free number a new client gets is the transport's choice: clients are connected until one holds
// the asker's, those before it let go. The asker's peer process stays until the caller lets it
// go (it may be pumping further up).
std::unique_ptr<Client> TakeOver(Client& asker, const char* askerName, long socket, const std::string& nextName,
                                 unsigned long cid) {
    asker.peer.Cmd("disconnect");
    EXPECT_TRUE(asker.peer.PumpUntil([askerName] { return GCFindUserByName(const_cast<char*>(askerName)) == nullptr; }));
    EXPECT_TRUE(asker.peer.PumpUntil([socket] { return DTGetConnFromID(Prot(), socket) == nullptr; }));
    std::vector<Connected> others;
    constexpr int kTries = 32;
    for (int i = 0; i < kTries; i++) {
        Connected next = Connect();
        if (next.socket == socket) {
            LetGo(others);
            EXPECT_TRUE(next.client->Login(nextName, cid));
            return std::move(next.client);
        }
        // Held while the next tries, so that its number is not given out again.
        others.push_back(std::move(next));
    }
    ADD_FAILURE() << "no new client was given socket " << socket;
    LetGo(others);
    return std::make_unique<Client>();
}

TEST(ServeAnswers, TheModuleListens) {
    ASSERT_NO_FATAL_FAILURE(StartEngineWithTimers());
    ASSERT_NO_FATAL_FAILURE(RegisterOwnerAndAccess(&gAccessTable, OwnerCall, OwnerImage));
    for (long cls : {GC_QUERY_REQ_ID, GC_TRANS_STATUS_REQ_ID, SIB_CHANGE_PWD_REQ_ID, GC_QUERY_ROWS_REQ_ID,
                     GC_TRANS_STATUS_RES_ID})
        MLSetModuleHandler(kOwner, kEngine, cls, SeeRequest);
    Listen();
}

// A socket's identity: the next client on a number is another connection, and a stamp of the
// first is no longer the one, whoever logs in there.
TEST(ServeAnswers, ANumberTakenAgainIsAnotherConnection) {
    auto first = std::make_unique<Client>();
    ASSERT_TRUE(first->Login("first", 301));
    GCUSERDESCPtr U = GCFindUserByName(const_cast<char*>("first"));
    ASSERT_NE(U, nullptr);
    DTDWORD prot = 0, conn = 0;
    ASSERT_TRUE(hipx::UserSendChannel(*U, &prot, &conn));
    const long socket = static_cast<long>(conn & 0xFFFF);
    const hipx::Requester was = hipx::RequesterOf(Prot(), socket);
    EXPECT_NE(was.conn.serial, 0u);
    EXPECT_EQ(was.userID, U->U.UserID);
    EXPECT_TRUE(hipx::StillRequester(was));
    // The same connection logged in as nobody is no longer the same asker.
    hipx::Requester other = was;
    other.userID = other.cid = 999;
    EXPECT_FALSE(hipx::StillRequester(other));
    auto next = TakeOver(*first, "first", socket, "first", 301);
    const hipx::Requester now = hipx::RequesterOf(Prot(), socket);
    EXPECT_NE(now.conn.serial, was.conn.serial);
    EXPECT_TRUE(hipx::StillRequester(now));
    // Even under the same name and client number.
    EXPECT_FALSE(hipx::StillRequester(was));
}

// Every request kept for a later answer: answered to its asker while it is there; once it has
// hung up and another client holds its number, the answer reaches nobody and is counted.
struct Kept {
    const char* what;
    long wireClass;                                   // what the client would receive
    // The request of a client logged in with a client number, and its answer; n names the request.
    std::function<void(Client&, unsigned long cid, unsigned long n)> ask;
    long handedClass;  // what the owner is handed of it
    std::function<long(const Handed&, unsigned long cid, unsigned long n)> answer;
    bool counted = true;  // a dropped answer (a subscription goes with its socket: nothing is left to drop)
};

// A query answered with key n, so that what follows it may name the key.
void OpenQuery(Client& c, unsigned long, unsigned long n) {
    HandedOf().erase(GC_QUERY_REQ_ID);
    c.peer.Cmd("queryreq id=7 reqid=" + std::to_string(n) + " class=500 objclass=500 obj=u32:5,dbl:1.5,str9:FIVE");
    ASSERT_TRUE(c.peer.PumpUntil([] { return HandedOf()[GC_QUERY_REQ_ID].count == 1; }));
    auto res = AnswerTo<GC_QUERY_RESRec>(HandedOf()[GC_QUERY_REQ_ID]);
    res.SIB.ReqID = HandedOf()[GC_QUERY_REQ_ID].reqID;
    res.SIB.QueryKey = n;
    ASSERT_EQ(Answer(GC_QUERY_RES_ID, &res), 0);
    ASSERT_EQ(c.peer.Recv(SIB_QUERY_RES_ID).at("QueryKey"), std::to_string(n));
}

// The answer to the request the module was handed.
template <class Env, long cls>
long NumberedAnswer(const Handed& h, unsigned long, unsigned long) {
    auto res = AnswerTo<Env>(h);
    res.SIB.ReqID = h.reqID;
    return Answer(cls, &res);
}

// A row of query n carrying a quote.
template <class Env, long cls>
long RowAnswer(const Handed& h, unsigned long, unsigned long n) {
    struct {
        Env env;
        QuoteRec obj;
    } row{AnswerTo<Env>(h), {n, 2.5, "ROW"}};
    row.env.SIB.QueryKey = n;
    row.env.SIB.ClassID = kQuoteID;
    return Answer(cls, &row);
}

// The end of query n's rows.
long EndAnswer(const Handed& h, unsigned long, unsigned long n) {
    auto eoq = AnswerTo<GC_QUERY_EOQRec>(h);
    eoq.SIB.QueryKey = n;
    return Answer(GC_QUERY_EOQ_ID, &eoq);
}

const Kept kKept[] = {
    {"a query's answer", SIB_QUERY_RES_ID,
     [](Client& c, unsigned long, unsigned long n) {
         c.peer.Cmd("queryreq id=7 reqid=" + std::to_string(n) + " class=500 objclass=500 obj=u32:5,dbl:1.5,str9:FIVE");
     },
     GC_QUERY_REQ_ID,
     [](const Handed& h, unsigned long, unsigned long n) {
         auto res = AnswerTo<GC_QUERY_RESRec>(h);
         res.SIB.ReqID = h.reqID;
         res.SIB.QueryKey = n;
         return Answer(GC_QUERY_RES_ID, &res);
     }},
    {"a query's row", SIB_QUERY_ROW_ID, OpenQuery, GC_QUERY_REQ_ID, RowAnswer<GC_QUERY_ROWRec, GC_QUERY_ROW_ID>},
    {"a query's extended row", SIB_QUERY_ROW_EXT_ID, OpenQuery, GC_QUERY_REQ_ID,
     RowAnswer<GC_QUERY_ROW_EXTRec, GC_QUERY_ROW_EXT_ID>},
    {"a query's end", SIB_QUERY_EOQ_ID, OpenQuery, GC_QUERY_REQ_ID, EndAnswer},
    {"a query's destroy answer", SIB_QUERY_DESTROY_RES_ID, OpenQuery, GC_QUERY_REQ_ID,
     [](const Handed& h, unsigned long, unsigned long n) {
         auto res = AnswerTo<GC_QUERY_DESTROY_RESRec>(h);
         res.SIB.QueryKey = n;
         res.SIB.ReqID = n;
         return Answer(GC_QUERY_DESTROY_RES_ID, &res);
     }},
    {"a transaction's status", SIB_TRANS_STATUS_RES_ID,
     [](Client& c, unsigned long cid, unsigned long n) {
         c.peer.Cmd("statusreq reqid=" + std::to_string(n) + Tid(cid, 1, n));
     },
     GC_TRANS_STATUS_REQ_ID, NumberedAnswer<GC_TRANS_STATUS_RESRec, GC_TRANS_STATUS_RES_ID>},
    {"a password change's answer", SIB_CHANGE_PWD_RES_ID,
     [](Client& c, unsigned long cid, unsigned long n) {
         c.peer.Cmd("msg 117 ReqID=" + std::to_string(n) + " UserName=asker" + std::to_string(cid) +
                    " OldPassword=old NewPassword=new");
     },
     SIB_CHANGE_PWD_REQ_ID, NumberedAnswer<GC_CHANGE_PWD_RESRec, GC_CHANGE_PWD_RES_ID>},
    {"a subscription's update", SIB_EXT_CLASS_ACTION_ID,
     [](Client& c, unsigned long, unsigned long) {
         ASSERT_EQ(c.Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(c.channel), 121).at("Result"), "0");
         // Its image ends before the updates flow.
         TickTimers();
         ASSERT_FALSE(c.peer.Recv(SIB_EXT_CLASS_IDLE_ID).empty());
         Handed& h = HandedOf()[GC_EXT_SUBSCRIBE_START_REQ_ID];
         h.socket = static_cast<unsigned long>(AcceptedSockets(Prot()).back());
         h.count++;
     },
     GC_EXT_SUBSCRIBE_START_REQ_ID,
     [](const Handed&, unsigned long, unsigned long n) {
         QuoteRec q{n, 3.5, "LIVE"};
         LTUD ts[2] = {static_cast<LTUD>(n), 1};
         return GCNotifyUpdate(kEngine, kOwner, EntityADD, kQuoteID, &q, 1, ts, nullptr);
     },
     false},
    {"a pending transaction's close", SIB_CLASS_TRANS_RES_ID,
     [](Client& c, unsigned long cid, unsigned long n) {
         c.peer.Cmd("trans98 class=500 ca=0 reqid=" + std::to_string(n) + Tid(cid, 9, n) + " obj=u32:5,dbl:1.5,str9:FIVE");
     },
     GC_CLASS_TRANS_REQ_ID,
     [](const Handed&, unsigned long cid, unsigned long n) {
         GC_CLOSE_TRANSRec ct{0, SIB_TRANSIDRec{MLGetOSID(), MLGetServiceID(), cid, {9, n}}, 0};
         return Answer(GC_CLOSE_TRANS_ID, &ct);
     }},
};

// Whether the client received anything of that class before the answer to a request of its own
// that the engine answers at once: what was sent it earlier came before.
bool ReceivedBeforeAFence(Client& c, long wireClass) {
    EXPECT_FALSE(c.Ask("filterreq set id=9 val=41", SIB_FILTER_SET_RES_ID).empty());
    const std::string line = "RECV " + std::to_string(wireClass) + " ";
    return std::any_of(c.peer.seen.begin(), c.peer.seen.end(), [&line](const std::string& l) { return l.rfind(line, 0) == 0; });
}

TEST(ServeAnswers, AKeptRequestIsAnsweredOnlyToItsAsker) {
    unsigned long cid = 400;
    for (const Kept& k : kKept) {
        SCOPED_TRACE(k.what);
        cid++;
        const std::string name = "asker" + std::to_string(cid);
        auto asker = std::make_unique<Client>();
        ASSERT_TRUE(asker->Login(name, cid));
        const auto handed = [&](unsigned long n) {
            HandedOf().clear();
            k.ask(*asker, cid, n);
            EXPECT_TRUE(asker->peer.PumpUntil([&k] { return HandedOf()[k.handedClass].count >= 1; }));
            return HandedOf()[k.handedClass];
        };
        // While the asker is there, the answer is its.
        unsigned long dropped = hipx::DroppedAnswers();
        const Handed there = handed(2 * cid);
        EXPECT_EQ(k.answer(there, cid, 2 * cid), 0);
        EXPECT_FALSE(asker->peer.Recv(static_cast<int>(k.wireClass)).empty());
        EXPECT_EQ(hipx::DroppedAnswers(), dropped);
        // Once it has gone and another client holds its number, the answer is done and goes to nobody.
        const Handed gone = handed(2 * cid + 1);
        const std::string nextName = "next" + std::to_string(cid);
        auto next = TakeOver(*asker, name.c_str(), static_cast<long>(gone.socket & 0xFFFF), nextName, cid + 5000);
        dropped = hipx::DroppedAnswers();
        EXPECT_EQ(k.answer(gone, cid, 2 * cid + 1), 0);
        EXPECT_EQ(hipx::DroppedAnswers(), dropped + (k.counted ? 1 : 0));
        EXPECT_FALSE(ReceivedBeforeAFence(*next, k.wireClass));
        next->peer.Cmd("disconnect");
        ASSERT_TRUE(next->peer.PumpUntil([&nextName] { return GCFindUserByName(const_cast<char*>(nextName.c_str())) == nullptr; }));
    }
}

// The next client's request with the same number as a hung-up asker's is another request: the
// module is handed two numbers, and the answer to the first goes to nobody, the second's to the
// next client, whichever comes first.
TEST(ServeAnswers, AnEarlierAskersAnswerIsNotTakenForTheNextOnesOfTheSameNumber) {
    for (const bool earlierFirst : {true, false}) {
        SCOPED_TRACE(earlierFirst ? "the earlier asker's answer first" : "the next one's answer first");
        const unsigned long a = earlierFirst ? 501 : 503, b = a + 1;
        auto asker = std::make_unique<Client>();
        ASSERT_TRUE(asker->Login("early" + std::to_string(a), a));
        HandedOf().clear();
        asker->peer.Cmd("statusreq reqid=77" + Tid(a, 1, 1));
        ASSERT_TRUE(asker->peer.PumpUntil([] { return HandedOf()[GC_TRANS_STATUS_REQ_ID].count == 1; }));
        const Handed first = HandedOf()[GC_TRANS_STATUS_REQ_ID];
        auto next = TakeOver(*asker, ("early" + std::to_string(a)).c_str(), static_cast<long>(first.socket),
                             "late" + std::to_string(b), b);
        next->peer.Cmd("statusreq reqid=77" + Tid(b, 1, 1));
        ASSERT_TRUE(next->peer.PumpUntil([] { return HandedOf()[GC_TRANS_STATUS_REQ_ID].count == 2; }));
        const Handed second = HandedOf()[GC_TRANS_STATUS_REQ_ID];
        EXPECT_NE(first.reqID, second.reqID);
        auto earlier = AnswerTo<GC_TRANS_STATUS_RESRec>(first);
        earlier.SIB.ReqID = first.reqID;
        earlier.SIB.ReasonCode = 1;  // the first asker's
        auto later = AnswerTo<GC_TRANS_STATUS_RESRec>(second);
        later.SIB.ReqID = second.reqID;
        later.SIB.ReasonCode = 2;  // the next one's
        if (earlierFirst) {
            ASSERT_EQ(Answer(GC_TRANS_STATUS_RES_ID, &earlier), 0);
        }
        ASSERT_EQ(Answer(GC_TRANS_STATUS_RES_ID, &later), 0);
        if (!earlierFirst) {
            ASSERT_EQ(Answer(GC_TRANS_STATUS_RES_ID, &earlier), 0);
        }
        const auto got = next->peer.Recv(SIB_TRANS_STATUS_RES_ID);
        EXPECT_EQ(got.at("ReasonCode"), "2");
        EXPECT_EQ(got.at("ReqID"), "77");
        next->peer.seen.clear();
        EXPECT_FALSE(ReceivedBeforeAFence(*next, SIB_TRANS_STATUS_RES_ID));
        next->peer.Cmd("disconnect");
    }
}

// A password change reaches the modules as a login does, with the sender's connection block and
// as the current socket; the module's answer goes back to that connection, and only to it.
TEST(ServeAnswers, APasswordChangeComesFromItsSocketAndIsAnsweredThere) {
    Client other;
    ASSERT_TRUE(other.Login("bystander", 701));
    Client c;
    ASSERT_TRUE(c.Login("changer", 702));
    DTDWORD prot = 0, conn = 0;
    ASSERT_TRUE(hipx::UserSendChannel(*GCFindUserByName(const_cast<char*>("changer")), &prot, &conn));
    HandedOf().clear();
    c.peer.Cmd("msg 117 ReqID=31 UserName=changer OldPassword=old NewPassword=new");
    ASSERT_TRUE(c.peer.PumpUntil([] { return HandedOf()[SIB_CHANGE_PWD_REQ_ID].count == 1; }));
    const Handed h = HandedOf()[SIB_CHANGE_PWD_REQ_ID];
    ASSERT_EQ(h.block.size(), 4u) << "no connection block";
    EXPECT_EQ(static_cast<unsigned long>(h.block[0]), static_cast<unsigned long>(conn & 0xFFFF));
    EXPECT_EQ(static_cast<unsigned long>(h.block[1]), static_cast<unsigned long>(conn >> 16));
    EXPECT_EQ(h.block[2], static_cast<LTUD>(GC_OSPTCP));
    EXPECT_EQ(h.user, "changer");
    EXPECT_EQ(h.current, static_cast<unsigned long>(conn & 0xFFFF));
    // The module is handed the engine's number for the request; the client gets its own back.
    EXPECT_NE(h.reqID, 31u);
    auto res = AnswerTo<GC_CHANGE_PWD_RESRec>(h);
    res.SIB.ReqID = h.reqID;
    res.SIB.Result = SIB_ChangePwdInvalidOldPwd;
    ASSERT_EQ(Answer(GC_CHANGE_PWD_RES_ID, &res), 0);
    const auto got = c.peer.Recv(SIB_CHANGE_PWD_RES_ID);
    EXPECT_EQ(got.at("ReqID"), "31");
    EXPECT_EQ(got.at("Result"), std::to_string(SIB_ChangePwdInvalidOldPwd));
    EXPECT_FALSE(ReceivedBeforeAFence(other, SIB_CHANGE_PWD_RES_ID));
    // A second answer of the same request has nobody left to go to.
    const unsigned long dropped = hipx::DroppedAnswers();
    ASSERT_EQ(Answer(GC_CHANGE_PWD_RES_ID, &res), 0);
    c.peer.seen.clear();
    EXPECT_FALSE(ReceivedBeforeAFence(c, SIB_CHANGE_PWD_RES_ID));
    EXPECT_EQ(hipx::DroppedAnswers(), dropped + 1);
}

}  // namespace

namespace {

// What one connection may leave awaiting an answer is bounded: past it, its oldest requests are
// forgotten (their answers, should they still come, are dropped), its newest keep theirs.
TEST(ServeAnswers, AConnectionsAwaitedRequestsAreBounded) {
    constexpr int kBound = 512, kSent = 600;
    Client c;
    ASSERT_TRUE(c.Login("manyasks", 801));
    HandedOf().clear();
    c.peer.Cmd("repeat n=" + std::to_string(kSent) + " statusreq reqid=5" + Tid(801, 1, 5));
    ASSERT_TRUE(c.peer.PumpUntil([] { return HandedOf()[GC_TRANS_STATUS_REQ_ID].count == kSent; }));
    const unsigned long dropped = hipx::DroppedAnswers();
    auto res = AnswerTo<GC_TRANS_STATUS_RESRec>(HandedOf()[GC_TRANS_STATUS_REQ_ID]);
    for (const unsigned long n : HandedOf()[GC_TRANS_STATUS_REQ_ID].reqIDs) {
        res.SIB.ReqID = n;
        ASSERT_EQ(Answer(GC_TRANS_STATUS_RES_ID, &res), 0);
    }
    EXPECT_EQ(hipx::DroppedAnswers(), dropped + (kSent - kBound));
    c.peer.seen.clear();
    ReceivedBeforeAFence(c, SIB_TRANS_STATUS_RES_ID);
    EXPECT_EQ(std::count_if(c.peer.seen.begin(), c.peer.seen.end(),
                            [](const std::string& l) { return l.rfind("RECV 96 ", 0) == 0; }),
              kBound);
}

// The bound counts what still awaits an answer: requests answered one round after another never
// push a later one's record out, however many the connection makes in all.
TEST(ServeAnswers, AnsweredRequestsLeaveRoomUnderTheBound) {
    constexpr int kRound = 300, kRounds = 3;
    Client c;
    ASSERT_TRUE(c.Login("roundasks", 802));
    const unsigned long dropped = hipx::DroppedAnswers();
    for (int round = 1; round <= kRounds; round++) {
        HandedOf().clear();
        c.peer.Cmd("repeat n=" + std::to_string(kRound) + " statusreq reqid=6" + Tid(802, 1, 6));
        ASSERT_TRUE(c.peer.PumpUntil([] { return HandedOf()[GC_TRANS_STATUS_REQ_ID].count == kRound; }));
        auto res = AnswerTo<GC_TRANS_STATUS_RESRec>(HandedOf()[GC_TRANS_STATUS_REQ_ID]);
        for (const unsigned long n : HandedOf()[GC_TRANS_STATUS_REQ_ID].reqIDs) {
            res.SIB.ReqID = n;
            ASSERT_EQ(Answer(GC_TRANS_STATUS_RES_ID, &res), 0);
        }
    }
    EXPECT_EQ(hipx::DroppedAnswers(), dropped);
}

}  // namespace

namespace {

// Every request kept for a later answer, asked with the same request number by a hung-up asker
// and by the next client of its socket number, and by nobody on a connection the host then opens
// with that number: whichever order the module answers in, each answer reaches only the
// connection whose request it answers. mark tells the answers apart (a query's rows: its key).
struct Own {
    const char* what;
    long wireClass, handedClass;
    const char* field;  // what the client receives of mark
    std::function<void(Client&, unsigned long cid, unsigned long n, unsigned long mark)> ask;
    std::function<long(const Handed&, unsigned long mark)> answer;
};

template <class Env, long cls, class Field>
long MarkedAnswer(const Handed& h, unsigned long mark, Field field) {
    auto res = AnswerTo<Env>(h);
    res.SIB.ReqID = h.reqID;
    field(res.SIB, mark);
    return Answer(cls, &res);
}

const Own kOwn[] = {
    {"a query's answer", SIB_QUERY_RES_ID, GC_QUERY_REQ_ID, "QueryKey",
     [](Client& c, unsigned long, unsigned long n, unsigned long) {
         c.peer.Cmd("queryreq id=7 reqid=" + std::to_string(n) + " class=500 objclass=500 obj=u32:5,dbl:1.5,str9:FIVE");
     },
     [](const Handed& h, unsigned long mark) {
         return MarkedAnswer<GC_QUERY_RESRec, GC_QUERY_RES_ID>(h, mark, [](auto& sib, unsigned long m) { sib.QueryKey = m; });
     }},
    {"a query's row", SIB_QUERY_ROW_ID, GC_QUERY_REQ_ID, "QueryKey",
     [](Client& c, unsigned long, unsigned long n, unsigned long mark) {
         // Opened at once under the module's key, mark: its rows come later.
         HandedOf().erase(GC_QUERY_REQ_ID);
         c.peer.Cmd("queryreq id=7 reqid=" + std::to_string(n) + " class=500 objclass=500 obj=u32:5,dbl:1.5,str9:FIVE");
         ASSERT_TRUE(c.peer.PumpUntil([] { return HandedOf()[GC_QUERY_REQ_ID].count == 1; }));
         const long rc = MarkedAnswer<GC_QUERY_RESRec, GC_QUERY_RES_ID>(
             HandedOf()[GC_QUERY_REQ_ID], mark, [](auto& sib, unsigned long m) { sib.QueryKey = m; });
         ASSERT_EQ(rc, 0);
         ASSERT_EQ(c.peer.Recv(SIB_QUERY_RES_ID).at("QueryKey"), std::to_string(mark));
     },
     [](const Handed& h, unsigned long mark) { return RowAnswer<GC_QUERY_ROWRec, GC_QUERY_ROW_ID>(h, 0, mark); }},
    {"a transaction's status", SIB_TRANS_STATUS_RES_ID, GC_TRANS_STATUS_REQ_ID, "ReasonCode",
     [](Client& c, unsigned long cid, unsigned long n, unsigned long) {
         c.peer.Cmd("statusreq reqid=" + std::to_string(n) + Tid(cid, 1, n));
     },
     [](const Handed& h, unsigned long mark) {
         return MarkedAnswer<GC_TRANS_STATUS_RESRec, GC_TRANS_STATUS_RES_ID>(
             h, mark, [](auto& sib, unsigned long m) { sib.ReasonCode = m; });
     }},
    {"a password change's answer", SIB_CHANGE_PWD_RES_ID, SIB_CHANGE_PWD_REQ_ID, "Result",
     [](Client& c, unsigned long cid, unsigned long n, unsigned long) {
         c.peer.Cmd("msg 117 ReqID=" + std::to_string(n) + " UserName=own" + std::to_string(cid) +
                    " OldPassword=old NewPassword=new");
     },
     [](const Handed& h, unsigned long mark) {
         return MarkedAnswer<GC_CHANGE_PWD_RESRec, GC_CHANGE_PWD_RES_ID>(
             h, mark, [](auto& sib, unsigned long m) { sib.Result = static_cast<SIB_CHANGEPWDRESULTEnum>(m); });
     }},
};

// How many messages of that class the client received before a fence, the last one's field.
int ReceivedOf(Client& c, long wireClass, const char* field, std::string* value) {
    c.peer.seen.clear();
    EXPECT_FALSE(c.Ask("filterreq set id=9 val=41", SIB_FILTER_SET_RES_ID).empty());
    const std::string line = "RECV " + std::to_string(wireClass) + " ";
    int n = 0;
    for (const std::string& l : c.peer.seen) {
        if (l.rfind(line, 0) != 0) continue;
        n++;
        const size_t at = l.find(std::string(" ") + field + "=");
        if (at != std::string::npos && value != nullptr)
            *value = l.substr(at + std::strlen(field) + 2, l.find(' ', at + 1) - at - std::strlen(field) - 2);
    }
    return n;
}

TEST(ServeAnswers, EachAnswerFindsItsOwnRequestWhateverTheOrder) {
    unsigned long cid = 900;
    constexpr unsigned long kSameNumber = 5;
    for (const Own& k : kOwn) {
        for (const bool askersFirst : {true, false}) {
            SCOPED_TRACE(std::string(k.what) + (askersFirst ? ": the gone asker's answer first" : ": the next one's first"));
            const unsigned long a = ++cid, b = cid + 5000, markA = 1, markB = 2;
            const std::string aName = "own" + std::to_string(a), bName = "own" + std::to_string(b);
            auto asker = std::make_unique<Client>();
            ASSERT_TRUE(asker->Login(aName, a));
            const auto handed = [&k](Client& c, unsigned long id, unsigned long mark) {
                HandedOf().erase(k.handedClass);
                k.ask(c, id, kSameNumber, mark);
                EXPECT_TRUE(c.peer.PumpUntil([&k] { return HandedOf()[k.handedClass].count >= 1; }));
                return HandedOf()[k.handedClass];
            };
            const Handed first = handed(*asker, a, markA + 10 * a);
            auto next = TakeOver(*asker, aName.c_str(), static_cast<long>(first.socket & 0xFFFF), bName, b);
            const Handed second = handed(*next, b, markB + 10 * b);
            ASSERT_EQ(second.socket, first.socket);
            const unsigned long dropped = hipx::DroppedAnswers();
            if (askersFirst) {
                EXPECT_EQ(k.answer(first, markA + 10 * a), 0);
            }
            EXPECT_EQ(k.answer(second, markB + 10 * b), 0);
            if (!askersFirst) {
                EXPECT_EQ(k.answer(first, markA + 10 * a), 0);
            }
            std::string got;
            EXPECT_EQ(ReceivedOf(*next, k.wireClass, k.field, &got), 1);
            EXPECT_EQ(got, std::to_string(markB + 10 * b)) << "the next client received the gone asker's answer";
            EXPECT_EQ(hipx::DroppedAnswers(), dropped + 1);
            next->peer.Cmd("disconnect");
            ASSERT_TRUE(next->peer.PumpUntil([&bName] { return GCFindUserByName(const_cast<char*>(bName.c_str())) == nullptr; }));
            // Its number free again before the next case's asker connects.
            const long gone = static_cast<long>(second.socket & 0xFFFF);
            ASSERT_TRUE(next->peer.PumpUntil([gone] { return DTGetConnFromID(Prot(), gone) == nullptr; }));
        }
    }
}

// A connection this process opened to an upstream peer, with a channel that sends and receives.
struct HostOpened {
    GC_SOCKETRec socket{};
    unsigned long channel = 0;
};

void CloseHostOpened(GC_SOCKETRec s) { MLCallModule(kOwner, kEngine, EntityDEL, GC_SOCKET_ID, &s, 0); }

// Which free number a connection gets is the transport's choice: connections are opened until
// one's number satisfies wanted, the others then closed. Its channel is open when it returns;
// socket 0: none did.
HostOpened OpenUpstream(osptest::GatewayPeer& upstream, const std::function<bool(unsigned long)>& wanted) {
    HostOpened h;
    GC_SOCKETRec s{};
    s.SType = GC_OSPTCP;
    std::strcpy(s.Address, "127.0.0.1");
    s.PortNo = static_cast<unsigned short>(upstream.Port());
    std::vector<GC_SOCKETRec> others;
    for (int i = 0; i < 32 && h.socket.SocketID == 0; i++) {
        GC_SOCKETRec open = s;
        EXPECT_EQ(MLCallModule(kOwner, kEngine, EntityADD, GC_SOCKET_ID, &open, 0), 0);
        if (wanted(open.SocketID)) h.socket = open;
        else others.push_back(open);
    }
    for (const GC_SOCKETRec& o : others) CloseHostOpened(o);
    if (h.socket.SocketID == 0) return h;
    GC_CHANNELRec ch{h.socket.SocketID, 0, GC_OSPTCP, GC_OSPNGSR};
    EXPECT_EQ(MLCallModule(kOwner, kEngine, EntityADD, GC_CHANNEL_ID, &ch, 0), 0);
    EXPECT_FALSE(upstream.Wait("CHOPEN").empty());
    h.channel = ch.ChannelID;
    return h;
}

// A connection this process opens may take a hung-up asker's number: the module's late answer to
// the asker reaches nobody there either.
TEST(ServeAnswers, ALateAnswerNeverGoesOverAConnectionTheHostOpened) {
    unsigned long cid = 950;
    for (const Own& k : kOwn) {
        SCOPED_TRACE(k.what);
        const unsigned long a = ++cid;
        const std::string aName = "up" + std::to_string(a);
        auto asker = std::make_unique<Client>();
        ASSERT_TRUE(asker->Login(aName, a));
        HandedOf().erase(k.handedClass);
        k.ask(*asker, a, 5, 1000 + a);
        ASSERT_TRUE(asker->peer.PumpUntil([&k] { return HandedOf()[k.handedClass].count >= 1; }));
        const Handed gone = HandedOf()[k.handedClass];
        asker->peer.Cmd("disconnect");
        ASSERT_TRUE(asker->peer.PumpUntil([&gone] { return DTGetConnFromID(Prot(), static_cast<DTDWORD>(gone.socket)) == nullptr; }));
        osptest::GatewayPeer upstream({"--listen", "0"});
        const HostOpened up = OpenUpstream(upstream, [&gone](unsigned long n) { return n == gone.socket; });
        ASSERT_EQ(up.socket.SocketID, gone.socket) << "no opened connection took the asker's number";
        Handed there = gone;
        there.channel = up.channel;
        const unsigned long dropped = hipx::DroppedAnswers();
        EXPECT_EQ(k.answer(there, 1000 + a), 0);
        EXPECT_EQ(hipx::DroppedAnswers(), dropped + 1);
        EXPECT_TRUE(upstream.Wait("RECV " + std::to_string(k.wireClass) + " ", 300ms).empty())
            << "the gone asker's answer went upstream";
        CloseHostOpened(up.socket);
    }
}

// With the ledger full of one peer's requests, another peer's requests still find their room:
// the address holding the most gives up its oldest, and every answer to the other peer goes out.
TEST(ServeAnswers, APeersFloodLeavesAnotherPeerItsRoom) {
    constexpr int kTotal = 64, kFlood = 3 * kTotal, kVictim = 20;
    hipx::SetAnswerLedgerBounds(kTotal, hipx::kAnswerLedgerPerConnection);
    Client flooder;
    ASSERT_TRUE(flooder.Login("flooder", 1101));
    Client victim(ListenPort(), {"--source", "127.0.0.2"});
    ASSERT_TRUE(victim.Login("victim", 1102));
    HandedOf().clear();
    flooder.peer.Cmd("repeat n=" + std::to_string(kFlood) + " statusreq reqid=5" + Tid(1101, 1, 5));
    ASSERT_TRUE(flooder.peer.PumpUntil([] { return HandedOf()[GC_TRANS_STATUS_REQ_ID].count == kFlood; }));
    const Handed flood = HandedOf()[GC_TRANS_STATUS_REQ_ID];
    HandedOf().clear();
    victim.peer.Cmd("repeat n=" + std::to_string(kVictim) + " statusreq reqid=6" + Tid(1102, 1, 6));
    ASSERT_TRUE(victim.peer.PumpUntil([] { return HandedOf()[GC_TRANS_STATUS_REQ_ID].count == kVictim; }));
    const Handed asked = HandedOf()[GC_TRANS_STATUS_REQ_ID];
    // The flood goes on while the victim waits.
    HandedOf().clear();
    flooder.peer.Cmd("repeat n=" + std::to_string(kFlood) + " statusreq reqid=5" + Tid(1101, 1, 5));
    ASSERT_TRUE(flooder.peer.PumpUntil([] { return HandedOf()[GC_TRANS_STATUS_REQ_ID].count == kFlood; }));
    EXPECT_LE(hipx::AnswerLedgerSize(), static_cast<size_t>(kTotal));
    auto res = AnswerTo<GC_TRANS_STATUS_RESRec>(asked);
    for (const unsigned long n : asked.reqIDs) {
        res.SIB.ReqID = n;
        ASSERT_EQ(Answer(GC_TRANS_STATUS_RES_ID, &res), 0);
    }
    EXPECT_EQ(ReceivedOf(victim, SIB_TRANS_STATUS_RES_ID, "ReqID", nullptr), kVictim);
    // The flooder's oldest were forgotten: their answers are dropped, counted and traced.
    const unsigned long dropped = hipx::DroppedAnswers();
    auto old = AnswerTo<GC_TRANS_STATUS_RESRec>(flood);
    old.SIB.ReqID = flood.reqIDs.front();
    ASSERT_EQ(Answer(GC_TRANS_STATUS_RES_ID, &old), 0);
    EXPECT_EQ(hipx::DroppedAnswers(), dropped + 1);
    EXPECT_GE(TraceCount("ANSWER DROPPED: GC_TRANS_STATUS_RES"), 1);
    hipx::SetAnswerLedgerBounds(hipx::kAnswerLedgerTotal, hipx::kAnswerLedgerPerConnection);
}

}  // namespace

namespace {

// ---- The ledger where many addresses meet, where a query ends, and on the routed path -------------

// How many messages of that class the client received before a fence; each must carry that
// value in that field.
int ReceivedWith(Client& c, long wireClass, const std::string& field, const std::string& value) {
    c.peer.seen.clear();
    EXPECT_FALSE(c.Ask("filterreq set id=9 val=41", SIB_FILTER_SET_RES_ID).empty());
    const std::string line = "RECV " + std::to_string(wireClass) + " ";
    int n = 0;
    for (const std::string& l : c.peer.seen) {
        if (l.rfind(line, 0) != 0) continue;
        n++;
        EXPECT_NE((l + " ").find(" " + field + "=" + value + " "), std::string::npos) << l;
    }
    return n;
}

// n queries of a client, all with its request number reqID, each answered at once under its own
// key (firstKey on); every answer that reaches the client carries its own number. *answered: how
// many reached it (null: all must). What the module was handed: where to send the rows.
Handed OpenQueries(Client& c, int n, unsigned long reqID, unsigned long firstKey, int* answered = nullptr) {
    HandedOf().erase(GC_QUERY_REQ_ID);
    c.peer.Cmd("repeat n=" + std::to_string(n) + " queryreq id=7 reqid=" + std::to_string(reqID) +
               " class=500 objclass=500 obj=u32:5,dbl:1.5,str9:FIVE");
    EXPECT_TRUE(c.peer.PumpUntil([n] { return HandedOf()[GC_QUERY_REQ_ID].count == n; }));
    const Handed h = HandedOf()[GC_QUERY_REQ_ID];
    auto res = AnswerTo<GC_QUERY_RESRec>(h);
    unsigned long key = firstKey;
    for (const unsigned long number : h.reqIDs) {
        res.SIB.ReqID = number;
        res.SIB.QueryKey = key++;
        EXPECT_EQ(Answer(GC_QUERY_RES_ID, &res), 0);
    }
    const int got = ReceivedWith(c, SIB_QUERY_RES_ID, "ReqID", std::to_string(reqID));
    if (answered != nullptr) *answered = got;
    else EXPECT_EQ(got, n);
    return h;
}

// One row for each of the keys, and how many of them the client received.
int RowsReceived(Client& c, const Handed& h, unsigned long firstKey, int n) {
    for (int i = 0; i < n; i++)
        EXPECT_EQ((RowAnswer<GC_QUERY_ROWRec, GC_QUERY_ROW_ID>(h, 0, firstKey + static_cast<unsigned long>(i))), 0);
    return ReceivedOf(c, SIB_QUERY_ROW_ID, "QueryKey", nullptr);
}

// Waits until the engine has released every socket of earlier clients but this one's: what the
// ledger holds is then this client's and what gone connections left.
bool OnlyConnection(Client& c) {
    return c.peer.PumpUntil([] { return AcceptedSockets(Prot()).size() == 1; });
}

std::string Loopback(int host) { return "127.0.0." + std::to_string(host); }

// The ledger's bounds for one test, the defaults back at its end however it ends.
struct LedgerBounds {
    LedgerBounds(size_t total, size_t perConnection) { hipx::SetAnswerLedgerBounds(total, perConnection); }
    ~LedgerBounds() { hipx::SetAnswerLedgerBounds(hipx::kAnswerLedgerTotal, hipx::kAnswerLedgerPerConnection); }
};

// A peer on many addresses: on each, one connection logs in, opens its queries, which the module
// answers at once, and hangs up. Its records can only drop late rows: they give way to a live
// client's requests, which all keep their room and whose rows all arrive, with the client's own
// number on every answer.
TEST(ServeAnswers, GoneConnectionsQueriesGiveWayToALiveClients) {
    constexpr int kTotal = 64, kAddresses = 8, kEach = 16, kVictim = 20;
    const LedgerBounds bounds(kTotal, hipx::kAnswerLedgerPerConnection);
    size_t liveBefore = 0;
    {
        Client flood(ListenPort(), {"--source", Loopback(20)});
        ASSERT_TRUE(OnlyConnection(flood));
        liveBefore = hipx::AnswerLedgerSize(true);
        for (int i = 0; i < kAddresses; i++) {
            if (i > 0) {
                flood.peer.Cmd("connect source=" + Loopback(20 + i));
                ASSERT_FALSE(flood.peer.Wait("OPENED ").empty());
            }
            const std::string name = "gone" + std::to_string(i);
            ASSERT_TRUE(flood.Login(name, 1200 + static_cast<unsigned long>(i)));
            // Keys of its own: a query opened under a key ends a gone one of that key on the socket.
            const Handed h = OpenQueries(flood, kEach, 9, 1 + static_cast<unsigned long>(i * kEach));
            flood.peer.Cmd("disconnect");
            ASSERT_TRUE(flood.peer.PumpUntil([&h] { return DTGetConnFromID(Prot(), h.socket) == nullptr; }));
        }
    }
    EXPECT_EQ(hipx::AnswerLedgerSize(true), liveBefore) << "a gone connection's records still count as live";
    EXPECT_EQ(hipx::AnswerLedgerSize(), static_cast<size_t>(kTotal)) << "the flood should fill the ledger";
    Client victim(ListenPort(), {"--source", Loopback(2)});
    ASSERT_TRUE(victim.Login("livevictim", 1300));
    const Handed asked = OpenQueries(victim, kVictim, 6, 1);
    EXPECT_LE(hipx::AnswerLedgerSize(), static_cast<size_t>(kTotal));
    EXPECT_EQ(RowsReceived(victim, asked, 1, kVictim), kVictim);
}

// A flood from many live addresses takes the room of the address holding the most: a client that
// holds no more than its address's share of the ledger keeps every request, and the flood's
// answers each reach only their own connection with its own number.
TEST(ServeAnswers, ALiveClientsShareHoldsAgainstAFloodFromManyAddresses) {
    constexpr int kTotal = 64, kAddresses = 4, kEach = 32, kVictim = 10;
    const LedgerBounds bounds(kTotal, hipx::kAnswerLedgerPerConnection);
    Client victim(ListenPort(), {"--source", Loopback(3)});
    ASSERT_TRUE(victim.Login("sharevictim", 1400));
    const Handed asked = OpenQueries(victim, kVictim, 6, 1);
    std::vector<std::unique_ptr<Client>> flood;
    std::vector<Handed> floodHanded;
    for (int i = 0; i < kAddresses; i++) {
        flood.push_back(std::make_unique<Client>(ListenPort(), std::vector<std::string>{"--source", Loopback(40 + i)}));
        ASSERT_TRUE(flood.back()->Login("liveflood" + std::to_string(i), 1410 + static_cast<unsigned long>(i)));
        int answered = 0;
        floodHanded.push_back(OpenQueries(*flood.back(), kEach, 8, 1, &answered));
        EXPECT_GT(answered, 0);
    }
    EXPECT_LE(hipx::AnswerLedgerSize(), static_cast<size_t>(kTotal));
    EXPECT_EQ(RowsReceived(victim, asked, 1, kVictim), kVictim);
    // Each flooding connection keeps its newest, never another's: the rows of its newest key reach
    // it alone.
    for (int i = 0; i < kAddresses; i++) {
        EXPECT_EQ((RowAnswer<GC_QUERY_ROWRec, GC_QUERY_ROW_ID>(floodHanded[static_cast<size_t>(i)], 0, kEach)), 0);
        std::string key;
        EXPECT_EQ(ReceivedOf(*flood[static_cast<size_t>(i)], SIB_QUERY_ROW_ID, "QueryKey", &key), 1);
        EXPECT_EQ(key, std::to_string(kEach));
    }
}

// When the ledger is full and two live addresses hold as many records, neither the asker's, the
// one whose oldest record is oldest gives way: the elder client loses its first query, the younger
// keeps all of its own.
TEST(ServeAnswers, OfAddressesHoldingAsManyTheOneWithTheOldestRecordGivesWay) {
    constexpr int kEach = 6;
    // Rounds with addresses of their own, so that the address records are made in other orders
    // and at other places in memory: only their age may decide.
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const unsigned long cid = 1450 + 3 * static_cast<unsigned long>(round);
        auto younger = std::make_unique<Client>(ListenPort(), std::vector<std::string>{"--source", Loopback(60 + 3 * round)});
        auto elder = std::make_unique<Client>(ListenPort(), std::vector<std::string>{"--source", Loopback(61 + 3 * round)});
        ASSERT_TRUE(younger->Login("tieyounger" + std::to_string(round), cid));
        ASSERT_TRUE(elder->Login("tieelder" + std::to_string(round), cid + 1));
        // Round by round, the elder's records are made before or after the younger's address is known.
        const Handed elderHanded = OpenQueries(*elder, kEach, 9, 1);
        const Handed youngerHanded = OpenQueries(*younger, kEach, 9, 1);
        {
            // Full as it stands: the next request makes room for itself, gone connections' records first.
            const LedgerBounds bounds(hipx::AnswerLedgerSize(true), hipx::kAnswerLedgerPerConnection);
            Client asker(ListenPort(), {"--source", Loopback(62 + 3 * round)});
            ASSERT_TRUE(asker.Login("tieasker" + std::to_string(round), cid + 2));
            OpenQueries(asker, 1, 9, 1);
        }
        EXPECT_EQ(RowsReceived(*elder, elderHanded, 1, 1), 0) << "the elder's oldest query was kept";
        EXPECT_EQ(RowsReceived(*younger, youngerHanded, 1, 1), 1) << "the younger address gave way";
        EXPECT_EQ(RowsReceived(*elder, elderHanded, 2, 1), 1);
    }
}

// A query ends at its end of query unless its client asked for rows, as the client's own table
// does: one-shot queries past the connection's bound never push out a standing query, and of
// those whose rows were asked for and that ended, the oldest give way first.
TEST(ServeAnswers, AnEndedQueryGivesWayBeforeAStandingOne) {
    constexpr int kBound = 16, kOneShot = kBound + 8;
    const LedgerBounds bounds(hipx::kAnswerLedgerTotal, kBound);
    struct Case {
        const char* what;
        bool rowsAsked;
    };
    for (const Case& k : {Case{"one-shot queries", false}, Case{"queries whose rows were asked for", true}}) {
        SCOPED_TRACE(k.what);
        Client c;
        ASSERT_TRUE(c.Login(k.rowsAsked ? "pager" : "oneshot", k.rowsAsked ? 1501 : 1500));
        constexpr unsigned long kStanding = 1;
        const Handed standing = OpenQueries(c, 1, 3, kStanding);
        for (unsigned long key = kStanding + 1; key <= kStanding + kOneShot; key++) {
            const Handed h = OpenQueries(c, 1, 4, key);
            if (k.rowsAsked) {
                HandedOf().erase(GC_QUERY_ROWS_REQ_ID);
                c.peer.Cmd("rowsreq key=" + std::to_string(key) + " first=1 n=1");
                ASSERT_TRUE(c.peer.PumpUntil([] { return HandedOf()[GC_QUERY_ROWS_REQ_ID].count == 1; }));
            }
            ASSERT_EQ((RowAnswer<GC_QUERY_ROWRec, GC_QUERY_ROW_ID>(h, 0, key)), 0);
            ASSERT_EQ(EndAnswer(h, 0, key), 0);
            ASSERT_EQ(c.peer.Recv(SIB_QUERY_EOQ_ID).at("QueryKey"), std::to_string(key));
        }
        EXPECT_EQ(RowsReceived(c, standing, kStanding, 1), 1) << "the standing query's row was lost";
        const unsigned long newest = kStanding + kOneShot;
        const unsigned long dropped = hipx::DroppedAnswers();
        EXPECT_EQ(RowsReceived(c, standing, newest, 1), k.rowsAsked ? 1 : 0)
            << "a row after the end of a query whose rows were not asked for went out";
        EXPECT_EQ(hipx::DroppedAnswers(), dropped + (k.rowsAsked ? 0 : 1));
        c.peer.Cmd("disconnect");
        ASSERT_TRUE(c.peer.PumpUntil([&standing] { return DTGetConnFromID(Prot(), standing.socket) == nullptr; }));
    }
}

// A query's rows follow one another, and the check finds the query of the row before it at once:
// once its end or its destroy answer has taken the query out, the next row under its key goes
// nowhere, however recently a row of it went; a query opened under the key again gets its rows.
TEST(ServeAnswers, ARowAfterItsQueryWentGoesNowhereThoughTheRowBeforeItWent) {
    struct Case {
        const char* what;
        std::function<void(Client&, const Handed&, unsigned long key)> end;
    };
    const Case cases[] = {
        {"its end of query",
         [](Client& c, const Handed& h, unsigned long key) {
             ASSERT_EQ(EndAnswer(h, 0, key), 0);
             ASSERT_EQ(c.peer.Recv(SIB_QUERY_EOQ_ID).at("QueryKey"), std::to_string(key));
         }},
        {"its destroy answer",
         [](Client& c, const Handed& h, unsigned long key) {
             auto res = AnswerTo<GC_QUERY_DESTROY_RESRec>(h);
             res.SIB.QueryKey = key;
             ASSERT_EQ(Answer(GC_QUERY_DESTROY_RES_ID, &res), 0);
             ASSERT_EQ(c.peer.Recv(SIB_QUERY_DESTROY_RES_ID).at("QueryKey"), std::to_string(key));
         }},
    };
    unsigned long cid = 1600;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Client c;
        ASSERT_TRUE(c.Login("rows" + std::to_string(cid), cid));
        cid++;
        constexpr unsigned long kKey = 33;
        const Handed h = OpenQueries(c, 1, 6, kKey);
        EXPECT_EQ(RowsReceived(c, h, kKey, 1), 1);
        k.end(c, h, kKey);
        const unsigned long dropped = hipx::DroppedAnswers();
        EXPECT_EQ(RowsReceived(c, h, kKey, 1), 0) << "a row went out after its query was taken out";
        EXPECT_EQ(hipx::DroppedAnswers(), dropped + 1);
        const Handed again = OpenQueries(c, 1, 7, kKey);
        EXPECT_EQ(RowsReceived(c, again, kKey, 1), 1) << "the query opened again under the key lost its row";
        c.peer.Cmd("disconnect");
        ASSERT_TRUE(c.peer.PumpUntil([&h] { return DTGetConnFromID(Prot(), h.socket) == nullptr; }));
    }
}

// The channel a connection clients opened sends on.
unsigned long ChannelOf(long socket) {
    GCUSERDESCPtr U = GCFindUserByConn(Prot(), socket, nullptr);
    DTDWORD prot = 0, conn = 0;
    return U != nullptr && hipx::UserSendChannel(*U, &prot, &conn) ? (conn >> 16) & 0xFFFF : 0;
}

// A router passes a status request on to its upstream gateway under the engine's number; the
// upstream answers it, and the router names who receives the answer. It goes only to the
// connection that asked, with the client's own number, once.
long RoutedProt = 0, RoutedConn = 0;
GR_ResultEnum RouteToNamed(GR_ActionEnum action, long, void*, void*, long* prot, long* conn) {
    if (action != GR_ServerToClient) return GR_NormalReply;  // a login is the engine's own
    *prot = RoutedProt;
    *conn = RoutedConn;
    return GR_NormalReply;
}

TEST(ServeAnswers, ARoutedStatusAnswerReachesOnlyItsAskerWithItsOwnNumber) {
    Client bystander;
    ASSERT_TRUE(bystander.Login("routebystander", 1601));
    auto asker = std::make_unique<Client>();
    ASSERT_TRUE(asker->Login("routeasker", 1600));
    osptest::GatewayPeer upstream({"--listen", "0"});
    GC_SOCKETRec s{};
    s.SType = GC_OSPTCP;
    std::strcpy(s.Address, "127.0.0.1");
    s.PortNo = static_cast<unsigned short>(upstream.Port());
    ASSERT_EQ(MLCallModule(kOwner, kEngine, EntityADD, GC_SOCKET_ID, &s, 0), 0);
    GC_CHANNELRec ch{s.SocketID, 0, GC_OSPTCP, GC_OSPNGSR};
    ASSERT_EQ(MLCallModule(kOwner, kEngine, EntityADD, GC_CHANNEL_ID, &ch, 0), 0);
    ASSERT_FALSE(upstream.Wait("CHOPEN").empty());
    // The router in place for this test alone, however it ends.
    struct Routing {
        int savedID = GCG.ModuleID[3];
        ProcgrouterPtr savedTable = GCG.GRo;
        Routing() {
            static ProcgrouterRec router{RouteToNamed};
            GCG.ModuleID[3] = 13;
            GCG.GRo = &router;
        }
        ~Routing() {
            GCG.ModuleID[3] = savedID;
            GCG.GRo = savedTable;
        }
    } const routing;
    // The asker's request, passed upstream as the router would; each upstream answer is routed to
    // the connection named.
    const auto ask = [&](Client& c, unsigned long cid) {
        HandedOf().erase(GC_TRANS_STATUS_REQ_ID);
        c.peer.Cmd("statusreq reqid=5" + Tid(cid, 1, 5));
        EXPECT_TRUE(c.peer.PumpUntil([] { return HandedOf()[GC_TRANS_STATUS_REQ_ID].count == 1; }));
        const Handed h = HandedOf()[GC_TRANS_STATUS_REQ_ID];
        GC_TRANS_STATUS_REQRec up{};
        up.SocketID = s.SocketID;
        up.ChannelID = ch.ChannelID;
        up.SType = GC_OSPTCP;
        up.SIB.ReqID = h.reqID;
        EXPECT_EQ(MLCallModule(kOwner, kEngine, EntityADD, GC_TRANS_STATUS_REQ_ID, &up, 0), 0);
        EXPECT_EQ(upstream.Recv(SIB_TRANS_STATUS_REQ_ID)["ReqID"], std::to_string(h.reqID));
        return h;
    };
    // The router names a connection by its socket and the channel it sends on.
    const auto routeTo = [&](Client& waiter, long socket, int reason) {
        RoutedProt = Prot();
        RoutedConn = socket + (static_cast<long>(ChannelOf(socket)) << 16);
        const int delivered = HandedOf()[GC_TRANS_STATUS_RES_ID].count;
        upstream.Cmd("txstatus result=0 reason=" + std::to_string(reason));
        // Delivered to the modules once the router has had it.
        EXPECT_TRUE(waiter.peer.PumpUntil(
            [delivered] { return HandedOf()[GC_TRANS_STATUS_RES_ID].count == delivered + 1; }));
    };
    const Handed h = ask(*asker, 1600);
    const long askerSocket = static_cast<long>(h.socket);
    const long bystanderSocket = SocketOf("routebystander");
    const size_t live = hipx::AnswerLedgerSize(true);
    // Named another connection: it receives nothing, the answer is dropped, the request still waits.
    unsigned long dropped = hipx::DroppedAnswers();
    routeTo(bystander, bystanderSocket, 1);
    EXPECT_TRUE(bystander.peer.PumpUntil([dropped] { return hipx::DroppedAnswers() == dropped + 1; }));
    EXPECT_FALSE(ReceivedBeforeAFence(bystander, SIB_TRANS_STATUS_RES_ID));
    EXPECT_EQ(hipx::AnswerLedgerSize(true), live);
    // Named the asker: its own number, and its request is done.
    routeTo(*asker, askerSocket, 7);
    auto got = asker->peer.Recv(SIB_TRANS_STATUS_RES_ID);
    EXPECT_EQ(got["ReqID"], "5");
    EXPECT_EQ(got["ReasonCode"], "7");
    EXPECT_EQ(hipx::AnswerLedgerSize(true), live - 1);
    // The same answer again has nobody left to go to.
    dropped = hipx::DroppedAnswers();
    routeTo(*asker, askerSocket, 8);
    EXPECT_TRUE(asker->peer.PumpUntil([dropped] { return hipx::DroppedAnswers() == dropped + 1; }));
    asker->peer.seen.clear();
    EXPECT_FALSE(ReceivedBeforeAFence(*asker, SIB_TRANS_STATUS_RES_ID));
    // An asker that hung up, its number taken by another client: the answer routed there is dropped.
    const Handed again = ask(*asker, 1600);
    auto next = TakeOver(*asker, "routeasker", static_cast<long>(again.socket), "routenext", 1602);
    dropped = hipx::DroppedAnswers();
    routeTo(*next, static_cast<long>(again.socket), 9);
    EXPECT_TRUE(next->peer.PumpUntil([dropped] { return hipx::DroppedAnswers() == dropped + 1; }));
    EXPECT_FALSE(ReceivedBeforeAFence(*next, SIB_TRANS_STATUS_RES_ID));
    GC_SOCKETRec close{GC_OSPTCP, s.SocketID, "", 0};
    MLCallModule(kOwner, kEngine, EntityDEL, GC_SOCKET_ID, &close, 0);
}

// A logoff leaves the connection with nobody logged in: a module's late answer to the user that
// asked reaches nobody, and is counted.
TEST(ServeAnswers, AnAnswerToAUserThatLoggedOffGoesToNobody) {
    Client c;
    ASSERT_TRUE(c.Login("loggedoff", 1700));
    HandedOf().erase(GC_TRANS_STATUS_REQ_ID);
    c.peer.Cmd("statusreq reqid=5" + Tid(1700, 1, 5));
    ASSERT_TRUE(c.peer.PumpUntil([] { return HandedOf()[GC_TRANS_STATUS_REQ_ID].count == 1; }));
    const Handed h = HandedOf()[GC_TRANS_STATUS_REQ_ID];
    c.peer.Cmd("msg 110 CID=1700 UserName=loggedoff ReqID=3");
    ASSERT_TRUE(c.peer.PumpUntil([] { return GCFindUserByName(const_cast<char*>("loggedoff")) == nullptr; }));
    ASSERT_NE(DTGetConnFromID(Prot(), h.socket), nullptr) << "the logoff closed the socket";
    const unsigned long dropped = hipx::DroppedAnswers();
    ASSERT_EQ((NumberedAnswer<GC_TRANS_STATUS_RESRec, GC_TRANS_STATUS_RES_ID>(h, 0, 0)), 0);
    EXPECT_EQ(hipx::DroppedAnswers(), dropped + 1);
    c.peer.seen.clear();
    EXPECT_FALSE(ReceivedBeforeAFence(c, SIB_TRANS_STATUS_RES_ID));
}

// A connection's end takes its records out of the ledger's live ones; its open queries are kept
// apart, only to drop their late rows, until the ledger needs their room.
TEST(ServeAnswers, AHangUpTakesItsRecordsOutOfTheLedger) {
    constexpr int kStatus = 10, kQueries = 3;
    Client c;
    ASSERT_TRUE(OnlyConnection(c));
    const size_t live = hipx::AnswerLedgerSize(true), all = hipx::AnswerLedgerSize();
    ASSERT_TRUE(c.Login("hangsup", 1800));
    HandedOf().erase(GC_TRANS_STATUS_REQ_ID);
    c.peer.Cmd("repeat n=" + std::to_string(kStatus) + " statusreq reqid=5" + Tid(1800, 1, 5));
    ASSERT_TRUE(c.peer.PumpUntil([] { return HandedOf()[GC_TRANS_STATUS_REQ_ID].count == kStatus; }));
    // Keys no earlier query of the socket number had: opening one ends a gone query of that key.
    const Handed h = OpenQueries(c, kQueries, 6, 1800);
    EXPECT_EQ(hipx::AnswerLedgerSize(true), live + kStatus + kQueries);
    c.peer.Cmd("disconnect");
    ASSERT_TRUE(c.peer.PumpUntil([&h] { return DTGetConnFromID(Prot(), h.socket) == nullptr; }));
    EXPECT_EQ(hipx::AnswerLedgerSize(true), live);
    EXPECT_EQ(hipx::AnswerLedgerSize(), all + kQueries);
}

// However the ledger came to forget a query, a connection the host opens on the asker's number
// never carries the query's late rows, and carries the host's own rows of every other key: the
// ledger pushed the query out for a flood's room after its client hung up, or for the client's
// own next queries while it was still connected (opened or not answered yet), the client hung up
// before the module answered it, or its user logged off before the answer (which was dropped).
// Each way forgets a query of a key of its own, so that one way's kept key never stands for
// another's. The module then sends a row of the query's key there, the host a row of its own, and
// the query's end, after which its key is no longer kept.
struct Forgetting {
    const char* what;
    // The asker logged in as name (cid) asks a query that the module keys key; the asker has hung
    // up when it returns.
    std::function<void(Client& asker, const std::string& name, unsigned long cid, unsigned long key)> forget;
};

// The query's answer the module gives, to a request it was handed.
void AnswerQuery(const Handed& h, unsigned long key) {
    auto res = AnswerTo<GC_QUERY_RESRec>(h);
    res.SIB.ReqID = h.reqID;
    res.SIB.QueryKey = key;
    ASSERT_EQ(Answer(GC_QUERY_RES_ID, &res), 0);
}

Handed AskQuery(Client& c) {
    HandedOf().erase(GC_QUERY_REQ_ID);
    c.peer.Cmd("queryreq id=7 reqid=3 class=500 objclass=500 obj=u32:5,dbl:1.5,str9:FIVE");
    EXPECT_TRUE(c.peer.PumpUntil([] { return HandedOf()[GC_QUERY_REQ_ID].count == 1; }));
    return HandedOf()[GC_QUERY_REQ_ID];
}

void HangUp(Client& c, const std::string& name, unsigned long socket) {
    c.peer.Cmd("disconnect");
    EXPECT_TRUE(c.peer.PumpUntil([&name] { return GCFindUserByName(const_cast<char*>(name.c_str())) == nullptr; }));
    EXPECT_TRUE(c.peer.PumpUntil([socket] { return DTGetConnFromID(Prot(), static_cast<DTDWORD>(socket)) == nullptr; }));
}

constexpr int kSmallLedger = 16, kSmallShare = 4;

// The client's own next queries, answered at once under keys of their own, push its oldest
// record out while it is connected.
void PushOutByItsOwn(Client& asker, unsigned long key) {
    hipx::SetAnswerLedgerBounds(kSmallLedger, kSmallShare);
    OpenQueries(asker, kSmallShare, 4, 200000 + key * 100);
    hipx::SetAnswerLedgerBounds(kSmallLedger, hipx::kAnswerLedgerPerConnection);
}

const Forgetting kForgetting[] = {
    {"its open query pushed out for a flood's room after it hung up",
     [](Client& asker, const std::string& name, unsigned long, unsigned long key) {
         const Handed h = AskQuery(asker);
         AnswerQuery(h, key);
         ASSERT_EQ(asker.peer.Recv(SIB_QUERY_RES_ID).at("QueryKey"), std::to_string(key));
         HangUp(asker, name, h.socket);
         ASSERT_GT(hipx::AnswerLedgerSize(), hipx::AnswerLedgerSize(true)) << "the gone query was not kept";
         EXPECT_FALSE(hipx::QueryKeyForgotten(Prot(), h.socket, key)) << "kept while the ledger still held it";
         // A live client's flood, more than the ledger holds: what gone connections left gives way first.
         Client flood(ListenPort(), {"--source", Loopback(40)});
         ASSERT_TRUE(flood.Login("flood" + name, 3000 + key));
         int answered = 0;
         OpenQueries(flood, 2 * kSmallLedger, 4, 100000 + key * 100, &answered);
         EXPECT_EQ(hipx::AnswerLedgerSize(), hipx::AnswerLedgerSize(true)) << "a gone query is left";
         flood.peer.Cmd("disconnect");
     }},
    {"its open query pushed out by its own next queries while it was connected",
     [](Client& asker, const std::string& name, unsigned long, unsigned long key) {
         const Handed h = AskQuery(asker);
         AnswerQuery(h, key);
         ASSERT_EQ(asker.peer.Recv(SIB_QUERY_RES_ID).at("QueryKey"), std::to_string(key));
         PushOutByItsOwn(asker, key);
         EXPECT_TRUE(hipx::QueryKeyForgotten(Prot(), h.socket, key)) << "not kept while its client was connected";
         HangUp(asker, name, h.socket);
     }},
    {"its query not answered yet pushed out by its own next queries while it was connected",
     [](Client& asker, const std::string& name, unsigned long, unsigned long key) {
         const Handed h = AskQuery(asker);
         PushOutByItsOwn(asker, key);
         const unsigned long dropped = hipx::DroppedAnswers();
         AnswerQuery(h, key);
         EXPECT_EQ(hipx::DroppedAnswers(), dropped + 1);
         HangUp(asker, name, h.socket);
     }},
    {"its query unanswered when it hung up",
     [](Client& asker, const std::string& name, unsigned long, unsigned long key) {
         const Handed h = AskQuery(asker);
         HangUp(asker, name, h.socket);
         const unsigned long dropped = hipx::DroppedAnswers();
         AnswerQuery(h, key);
         EXPECT_EQ(hipx::DroppedAnswers(), dropped + 1);
     }},
    {"its answer dropped after its user logged off",
     [](Client& asker, const std::string& name, unsigned long cid, unsigned long key) {
         const Handed h = AskQuery(asker);
         asker.peer.Cmd("msg 110 CID=" + std::to_string(cid) + " UserName=" + name + " ReqID=3");
         ASSERT_TRUE(asker.peer.PumpUntil([&name] { return GCFindUserByName(const_cast<char*>(name.c_str())) == nullptr; }));
         const unsigned long dropped = hipx::DroppedAnswers();
         AnswerQuery(h, key);
         EXPECT_EQ(hipx::DroppedAnswers(), dropped + 1);
         HangUp(asker, name, h.socket);
     }},
};

// Where rows go on a connection the host opened.
Handed On(const HostOpened& up) {
    Handed there;
    there.socket = up.socket.SocketID;
    there.channel = up.channel;
    there.stype = GC_OSPTCP;
    return there;
}

// A key the host uses for its own rows: none of the tests' queries has it.
constexpr unsigned long kHostsOwnKey = 4242;

// On the host's connection: the forgotten query's row goes nowhere, counted, with the line that
// names the host's connection; the host's own row goes.
void OnlyTheForgottenRowIsDropped(osptest::GatewayPeer& upstream, const HostOpened& up, unsigned long key) {
    const Handed there = On(up);
    const unsigned long dropped = hipx::DroppedAnswers();
    const int lines = TraceCount("A CONNECTION THIS PROCESS OPENED: THE KEY IS A FORGOTTEN QUERY'S");
    EXPECT_EQ((RowAnswer<GC_QUERY_ROWRec, GC_QUERY_ROW_ID>(there, 0, key)), 0);
    EXPECT_EQ(hipx::DroppedAnswers(), dropped + 1);
    EXPECT_EQ(TraceCount("A CONNECTION THIS PROCESS OPENED: THE KEY IS A FORGOTTEN QUERY'S"), lines + 1);
    EXPECT_EQ((RowAnswer<GC_QUERY_ROWRec, GC_QUERY_ROW_ID>(there, 0, kHostsOwnKey)), 0);
    EXPECT_EQ(hipx::DroppedAnswers(), dropped + 1) << "the host's own row was dropped";
    // What reaches the upstream peer, in order: the host's own row, and not the forgotten one.
    EXPECT_EQ(upstream.Recv(SIB_QUERY_ROW_ID).at("QueryKey"), std::to_string(kHostsOwnKey))
        << "the forgotten query's row went upstream, or the host's own did not";
}

TEST(ServeAnswers, AForgottenQuerysLateRowNeverGoesOverAConnectionTheHostOpened) {
    const LedgerBounds bounds(kSmallLedger, hipx::kAnswerLedgerPerConnection);
    unsigned long cid = 1900;
    for (const Forgetting& f : kForgetting) {
        SCOPED_TRACE(f.what);
        const unsigned long key = ++cid;
        const std::string name = "forgets" + std::to_string(cid);
        unsigned long socket = 0;
        {
            Client asker;
            ASSERT_TRUE(OnlyConnection(asker));
            ASSERT_TRUE(asker.Login(name, cid));
            socket = static_cast<unsigned long>(SocketOf(name));
            ASSERT_NE(socket, 0UL);
            f.forget(asker, name, cid, key);
            if (HasFatalFailure()) return;
        }
        ASSERT_TRUE(hipx::QueryKeyForgotten(Prot(), socket, key));
        osptest::GatewayPeer upstream({"--listen", "0"});
        const HostOpened up = OpenUpstream(upstream, [socket](unsigned long n) { return n == socket; });
        ASSERT_EQ(up.socket.SocketID, socket) << "no opened connection took the asker's number";
        OnlyTheForgottenRowIsDropped(upstream, up, key);
        // The query's end is its last: its key is the host's again.
        EXPECT_EQ(EndAnswer(On(up), 0, key), 0);
        EXPECT_FALSE(hipx::QueryKeyForgotten(Prot(), socket, key));
        EXPECT_EQ((RowAnswer<GC_QUERY_ROWRec, GC_QUERY_ROW_ID>(On(up), 0, key)), 0);
        EXPECT_EQ(upstream.Recv(SIB_QUERY_ROW_ID).at("QueryKey"), std::to_string(key));
        CloseHostOpened(up.socket);
    }
}

// A connection the host holds already keeps its own rows when a flood pushes out the gone query
// of an earlier client on its number: only that query's rows are dropped there.
TEST(ServeAnswers, AFloodThatPushesOutAGoneQueryLeavesTheHostsOpenConnectionItsRows) {
    const LedgerBounds bounds(kSmallLedger, hipx::kAnswerLedgerPerConnection);
    constexpr unsigned long kCid = 1950, kKey = 1950;
    const std::string name = "gonebefore";
    unsigned long socket = 0;
    {
        Client asker;
        ASSERT_TRUE(OnlyConnection(asker));
        ASSERT_TRUE(asker.Login(name, kCid));
        socket = static_cast<unsigned long>(SocketOf(name));
        const Handed h = AskQuery(asker);
        AnswerQuery(h, kKey);
        ASSERT_EQ(asker.peer.Recv(SIB_QUERY_RES_ID).at("QueryKey"), std::to_string(kKey));
        HangUp(asker, name, socket);
    }
    osptest::GatewayPeer upstream({"--listen", "0"});
    const HostOpened up = OpenUpstream(upstream, [socket](unsigned long n) { return n == socket; });
    ASSERT_EQ(up.socket.SocketID, socket) << "no opened connection took the asker's number";
    {
        Client flood(ListenPort(), {"--source", Loopback(41)});
        ASSERT_TRUE(flood.Login("floodafter", kCid + 1));
        int answered = 0;
        OpenQueries(flood, 2 * kSmallLedger, 4, 300000, &answered);
        flood.peer.Cmd("disconnect");
    }
    ASSERT_TRUE(hipx::QueryKeyForgotten(Prot(), socket, kKey));
    OnlyTheForgottenRowIsDropped(upstream, up, kKey);
    CloseHostOpened(up.socket);
}

// A forgotten query's key is kept while its rows may still come: past its end only when its client
// had asked for rows, then until its destroy answer; a query that opens the key on the number
// again ends it too. The keys kept are bounded: past the bound the oldest goes.
TEST(ServeAnswers, AForgottenQuerysKeyIsKeptWhileItsRowsMayStillCome) {
    struct Case {
        const char* what;
        bool rowsAsked;
        bool keptPastItsEnd;
    };
    const LedgerBounds bounds(hipx::kAnswerLedgerTotal, kSmallShare);
    unsigned long cid = 1960;
    for (const Case& k : {Case{"a one-shot query", false, false}, Case{"a query whose rows were asked for", true, true}}) {
        SCOPED_TRACE(k.what);
        const unsigned long key = ++cid;
        Client c;
        ASSERT_TRUE(c.Login("kept" + std::to_string(cid), cid));
        const Handed h = OpenQueries(c, 1, 3, key);
        if (k.rowsAsked) {
            HandedOf().erase(GC_QUERY_ROWS_REQ_ID);
            c.peer.Cmd("rowsreq key=" + std::to_string(key) + " first=1 n=1");
            ASSERT_TRUE(c.peer.PumpUntil([] { return HandedOf()[GC_QUERY_ROWS_REQ_ID].count == 1; }));
        }
        OpenQueries(c, kSmallShare, 4, 400000 + key * 100);
        ASSERT_TRUE(hipx::QueryKeyForgotten(Prot(), h.socket, key));
        const unsigned long dropped = hipx::DroppedAnswers();
        EXPECT_EQ(EndAnswer(h, 0, key), 0);
        EXPECT_EQ(hipx::QueryKeyForgotten(Prot(), h.socket, key), k.keptPastItsEnd);
        auto destroyed = AnswerTo<GC_QUERY_DESTROY_RESRec>(h);
        destroyed.SIB.QueryKey = key;
        EXPECT_EQ(Answer(GC_QUERY_DESTROY_RES_ID, &destroyed), 0);
        EXPECT_FALSE(hipx::QueryKeyForgotten(Prot(), h.socket, key));
        EXPECT_EQ(hipx::DroppedAnswers(), dropped + 2) << "the forgotten query's end or destroy answer went out";
        // Pushed out again, then opened again by a new query of the client.
        OpenQueries(c, 1, 5, key);
        OpenQueries(c, kSmallShare, 4, 500000 + key * 100);
        ASSERT_TRUE(hipx::QueryKeyForgotten(Prot(), h.socket, key));
        OpenQueries(c, 1, 6, key);
        EXPECT_FALSE(hipx::QueryKeyForgotten(Prot(), h.socket, key)) << "a new query of the key left it forgotten";
        EXPECT_EQ(RowsReceived(c, h, key, 1), 1) << "the new query of the key lost its row";
        c.peer.Cmd("disconnect");
        ASSERT_TRUE(c.peer.PumpUntil([&h] { return DTGetConnFromID(Prot(), h.socket) == nullptr; }));
    }
}

TEST(ServeAnswers, TheForgottenQueriesKeysAreBounded) {
    constexpr size_t kBound = 8;
    struct Bound {
        Bound() { hipx::SetForgottenQueryKeysBound(kBound); }
        ~Bound() { hipx::SetForgottenQueryKeysBound(hipx::kForgottenQueryKeys); }
    } bound;
    const LedgerBounds bounds(hipx::kAnswerLedgerTotal, kSmallShare);
    // Keys earlier tests left are another address's: the bound takes from the fullest, not the
    // oldest of all.
    hipx::ForgetForgottenQueries();
    Client c;
    ASSERT_TRUE(c.Login("manyforgotten", 1970));
    // Each round forgets kSmallShare queries of its own keys; the oldest round's are gone first.
    constexpr unsigned long kFirst = 600000;
    constexpr int kRounds = 5;
    Handed h;
    for (int i = 0; i <= kRounds; i++) h = OpenQueries(c, kSmallShare, 4, kFirst + static_cast<unsigned long>(i) * kSmallShare);
    EXPECT_EQ(hipx::ForgottenQueryKeys(), kBound);
    const unsigned long newestForgotten = kFirst + (kRounds - 1) * kSmallShare + kSmallShare - 1;
    for (unsigned long key = kFirst; key <= newestForgotten; key++)
        EXPECT_EQ(hipx::QueryKeyForgotten(Prot(), h.socket, key), key + kBound > newestForgotten) << key;
    // Keys whose query ended free their room: as many forgotten again are all kept.
    for (unsigned long key = newestForgotten + 1 - kBound; key <= newestForgotten; key++) EXPECT_EQ(EndAnswer(h, 0, key), 0);
    EXPECT_EQ(hipx::ForgottenQueryKeys(), 0u);
    constexpr unsigned long kAgain = 700000;
    for (int i = 0; i < 3 * static_cast<int>(kBound) / kSmallShare; i++)
        OpenQueries(c, kSmallShare, 4, kAgain + static_cast<unsigned long>(i) * kSmallShare);
    EXPECT_EQ(hipx::ForgottenQueryKeys(), kBound);
    c.peer.Cmd("disconnect");
    ASSERT_TRUE(c.peer.PumpUntil([&h] { return DTGetConnFromID(Prot(), h.socket) == nullptr; }));
}

// What the host sends on a connection it opened under a key no query opened is its own business:
// on a number where queries were forgotten, a key none of them had goes.
TEST(ServeAnswers, AHostsOwnRowGoesOverAConnectionItOpened) {
    osptest::GatewayPeer upstream({"--listen", "0"});
    const HostOpened up = OpenUpstream(upstream, [](unsigned long) { return true; });
    ASSERT_NE(up.socket.SocketID, 0UL);
    const unsigned long dropped = hipx::DroppedAnswers();
    EXPECT_EQ((RowAnswer<GC_QUERY_ROWRec, GC_QUERY_ROW_ID>(On(up), 0, kHostsOwnKey)), 0);
    EXPECT_EQ(hipx::DroppedAnswers(), dropped);
    EXPECT_EQ(upstream.Recv(SIB_QUERY_ROW_ID).at("QueryKey"), std::to_string(kHostsOwnKey));
    CloseHostOpened(up.socket);
}


// One connection's flood of queries the module opens and never ends, more than the engine keeps of
// forgotten queries' keys in all: each way of forgetting leaves its key kept, and a connection the
// host opens on that number still never carries the gone client's late row.
TEST(ServeAnswers, OneConnectionsFloodNeverPushesOutAnotherConnectionsKeptKey) {
    const LedgerBounds bounds(kSmallLedger, hipx::kAnswerLedgerPerConnection);
    hipx::ForgetForgottenQueries();
    struct Victim {
        const char* what;
        unsigned long socket, key;
    };
    std::vector<Victim> victims;
    unsigned long cid = 2000;
    for (const Forgetting& f : kForgetting) {
        SCOPED_TRACE(f.what);
        const unsigned long key = ++cid;
        const std::string name = "victim" + std::to_string(cid);
        Client asker;
        ASSERT_TRUE(OnlyConnection(asker));
        ASSERT_TRUE(asker.Login(name, cid));
        const unsigned long socket = static_cast<unsigned long>(SocketOf(name));
        f.forget(asker, name, cid, key);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(hipx::QueryKeyForgotten(Prot(), socket, key));
        victims.push_back({f.what, socket, key});
    }
    // What may be kept beside the flood's own: the keys kept now, and gone connections' queries
    // that the flood pushes out of the ledger.
    const size_t before = hipx::ForgottenQueryKeys() + hipx::AnswerLedgerSize() - hipx::AnswerLedgerSize(true);
    {
        constexpr int kFlood = static_cast<int>(hipx::kForgottenQueryKeys) + 664;
        Client flood(ListenPort(), {"--source", Loopback(50)});
        ASSERT_TRUE(flood.Login("keysflood", 2100));
        int answered = 0;
        OpenQueries(flood, kFlood, 4, 10000000, &answered);
        // What the flood keeps is its own share.
        EXPECT_LE(hipx::ForgottenQueryKeys(), before + hipx::kForgottenQueryKeysPerConnection);
        for (const Victim& v : victims) EXPECT_TRUE(hipx::QueryKeyForgotten(Prot(), v.socket, v.key)) << v.what;
        flood.peer.Cmd("disconnect");
    }
    for (const Victim& v : victims) {
        SCOPED_TRACE(v.what);
        osptest::GatewayPeer upstream({"--listen", "0"});
        const HostOpened up = OpenUpstream(upstream, [&v](unsigned long n) { return n == v.socket; });
        ASSERT_EQ(up.socket.SocketID, v.socket) << "no opened connection took the victim's number";
        OnlyTheForgottenRowIsDropped(upstream, up, v.key);
        EXPECT_EQ(EndAnswer(On(up), 0, v.key), 0);
        CloseHostOpened(up.socket);
    }
}

// The kept keys' shares, made small: a connection's push-outs take its own oldest, those of the
// connections of one address their address's oldest, and past the bound on all the address
// holding the most gives way; a key of another address is never taken while its address holds
// fewer.
TEST(ServeAnswers, AConnectionsAndAnAddresssPushOutsTakeOnlyTheirOwnKeptKeys) {
    constexpr size_t kAll = 12, kPerAddress = 6, kPerConnection = 4;
    struct Shares {
        Shares() { hipx::SetForgottenQueryKeysBounds(kAll, kPerAddress, kPerConnection, hipx::kForgottenQueryKeysLapseMs); }
        ~Shares() {
            hipx::SetForgottenQueryKeysBounds(hipx::kForgottenQueryKeys, hipx::kForgottenQueryKeysPerAddress,
                                              hipx::kForgottenQueryKeysPerConnection, hipx::kForgottenQueryKeysLapseMs);
        }
    } shares;
    const LedgerBounds bounds(hipx::kAnswerLedgerTotal, kSmallShare);
    hipx::ForgetForgottenQueries();
    // The victim's query, answered after it hung up: its key is kept.
    constexpr unsigned long kVictimKey = 2201;
    unsigned long victimSocket = 0;
    {
        Client asker;
        ASSERT_TRUE(asker.Login("sharevictim", 2200));
        const Handed h = AskQuery(asker);
        victimSocket = h.socket;
        HangUp(asker, "sharevictim", h.socket);
        AnswerQuery(h, kVictimKey);
    }
    ASSERT_TRUE(hipx::QueryKeyForgotten(Prot(), victimSocket, kVictimKey));
    // Each flooder forgets 10 keys of its own (firstKey on); kept: its newest within its shares.
    struct Flooder {
        int host;
        unsigned long firstKey;
        size_t keptAfter;       // how many of its keys are kept once all have flooded
        size_t firstKeptAfter;  // how many of the first's are kept once it has flooded
    };
    // Each forgets 6 (the ledger holds 4 of its 10 when the module answers), of which its share
    // is kept; the second of address .60 takes the first's oldest for the address's share; the
    // fourth takes the bound past all: the fullest address, .60, pays (the first's keys first)
    // until the addresses hold as many, then the asker's own.
    const Flooder kFlooders[] = {
        {60, 3300, 0, kPerConnection},
        {60, 3400, kPerConnection, kPerAddress - kPerConnection},
        {61, 3500, kPerConnection, kPerAddress - kPerConnection},
        {62, 3600, kPerConnection - 1, 0},
    };
    std::vector<std::unique_ptr<Client>> held;
    std::vector<unsigned long> sockets;
    constexpr int kEach = 10;
    for (const Flooder& f : kFlooders) {
        held.push_back(std::make_unique<Client>(ListenPort(), std::vector<std::string>{"--source", Loopback(f.host)}));
        ASSERT_TRUE(held.back()->Login("sharer" + std::to_string(f.firstKey), f.firstKey));
        int answered = 0;
        const Handed h = OpenQueries(*held.back(), kEach, 4, f.firstKey, &answered);
        EXPECT_EQ(answered, kSmallShare);
        sockets.push_back(h.socket);
        size_t first = 0;
        for (unsigned long k = kFlooders[0].firstKey; k < kFlooders[0].firstKey + kEach; k++)
            first += hipx::QueryKeyForgotten(Prot(), sockets[0], k);
        EXPECT_EQ(first, f.firstKeptAfter) << "after the flood from .0." << f.host;
    }
    const auto keptOf = [&](size_t i) {
        size_t n = 0;
        for (unsigned long k = kFlooders[i].firstKey; k < kFlooders[i].firstKey + kEach; k++)
            n += hipx::QueryKeyForgotten(Prot(), sockets[i], k);
        return n;
    };
    EXPECT_TRUE(hipx::QueryKeyForgotten(Prot(), victimSocket, kVictimKey)) << "another connection's flood took it";
    EXPECT_EQ(hipx::ForgottenQueryKeys(), kAll);
    for (size_t i = 0; i < sockets.size(); i++) {
        EXPECT_EQ(keptOf(i), kFlooders[i].keptAfter) << i;
        // What a connection keeps is its newest: kept keys go oldest first.
        const unsigned long newest = kFlooders[i].firstKey + kEach - 1 - kSmallShare;
        if (kFlooders[i].keptAfter != 0) {
            EXPECT_TRUE(hipx::QueryKeyForgotten(Prot(), sockets[i], newest)) << i;
        }
    }
    for (auto& c : held) c->peer.Cmd("disconnect");
    for (const unsigned long socket : sockets)
        ASSERT_TRUE(held.front()->peer.PumpUntil([socket] { return DTGetConnFromID(Prot(), socket) == nullptr; }));
    hipx::ForgetForgottenQueries();
}

// A key forgotten again is the newest again: the shares take the oldest by when each was last
// forgotten, not when it first was.
TEST(ServeAnswers, AKeyForgottenAgainIsTheNewestKept) {
    constexpr size_t kPerConnection = 4;
    struct Shares {
        Shares() {
            hipx::SetForgottenQueryKeysBounds(hipx::kForgottenQueryKeys, hipx::kForgottenQueryKeysPerAddress,
                                              kPerConnection, hipx::kForgottenQueryKeysLapseMs);
        }
        ~Shares() {
            hipx::SetForgottenQueryKeysBounds(hipx::kForgottenQueryKeys, hipx::kForgottenQueryKeysPerAddress,
                                              hipx::kForgottenQueryKeysPerConnection, hipx::kForgottenQueryKeysLapseMs);
        }
    } shares;
    const LedgerBounds bounds(hipx::kAnswerLedgerTotal, 1);
    hipx::ForgetForgottenQueries();
    Client c;
    ASSERT_TRUE(c.Login("forgottentwice", 2600));
    // The ledger holds one record of the client: each query pushes the one before out. A, B and C
    // opened in turn leave A and B kept; a query asked pushes C out too, and one more that query
    // before its answer, which then opens A again for nobody: A is forgotten a second time.
    constexpr unsigned long kA = 2601, kB = 2602, kC = 2603, kD = 2604;
    const Handed h = OpenQueries(c, 1, 4, kA);
    OpenQueries(c, 1, 4, kB);
    OpenQueries(c, 1, 4, kC);
    const Handed first = AskQuery(c);
    const Handed second = AskQuery(c);
    AnswerQuery(first, kA);
    AnswerQuery(second, kD);
    ASSERT_EQ(c.peer.Recv(SIB_QUERY_RES_ID).at("QueryKey"), std::to_string(kD));
    // Kept, oldest first: B, C, A. Three more forgotten (D and two of their own) leave room for
    // one of the three: A, forgotten last.
    for (unsigned long k = kD + 1; k <= kD + 3; k++) OpenQueries(c, 1, 4, k);
    EXPECT_TRUE(hipx::QueryKeyForgotten(Prot(), h.socket, kA)) << "the key forgotten again went by its first stamp";
    EXPECT_FALSE(hipx::QueryKeyForgotten(Prot(), h.socket, kB));
    EXPECT_FALSE(hipx::QueryKeyForgotten(Prot(), h.socket, kC));
    for (unsigned long k = kD; k <= kD + 2; k++) EXPECT_TRUE(hipx::QueryKeyForgotten(Prot(), h.socket, k)) << k;
    c.peer.Cmd("disconnect");
    ASSERT_TRUE(c.peer.PumpUntil([&h] { return DTGetConnFromID(Prot(), h.socket) == nullptr; }));
    hipx::ForgetForgottenQueries();
}

// A kept key names the socket number and the transport protocol its query came on: a row of it on
// another number, or of the same number under another protocol, is not that query's.
TEST(ServeAnswers, AKeptKeyIsItsOwnNumbersAndProtocols) {
    const LedgerBounds bounds(hipx::kAnswerLedgerTotal, 1);
    hipx::ForgetForgottenQueries();
    Client c;
    ASSERT_TRUE(c.Login("keptwhere", 2700));
    constexpr unsigned long kKey = 2701;
    const Handed h = OpenQueries(c, 1, 4, kKey);
    OpenQueries(c, 1, 4, kKey + 1);
    ASSERT_TRUE(hipx::QueryKeyForgotten(Prot(), h.socket, kKey));
    struct Where {
        const char* what;
        long protocol;
        unsigned long socket;
    };
    for (const Where& w : {Where{"another number", Prot(), h.socket + 1}, Where{"another protocol", Prot() + 1, h.socket}})
        EXPECT_FALSE(hipx::QueryKeyForgotten(w.protocol, w.socket, kKey)) << w.what;
    // A host's connection on another number carries its own row of the key.
    osptest::GatewayPeer upstream({"--listen", "0"});
    const HostOpened up = OpenUpstream(upstream, [&h](unsigned long n) { return n != h.socket; });
    ASSERT_NE(up.socket.SocketID, 0UL);
    const unsigned long dropped = hipx::DroppedAnswers();
    EXPECT_EQ((RowAnswer<GC_QUERY_ROWRec, GC_QUERY_ROW_ID>(On(up), 0, kKey)), 0);
    EXPECT_EQ(hipx::DroppedAnswers(), dropped) << "a row of the key on another number was taken for the kept query's";
    EXPECT_EQ(upstream.Recv(SIB_QUERY_ROW_ID).at("QueryKey"), std::to_string(kKey));
    CloseHostOpened(up.socket);
    c.peer.Cmd("disconnect");
    ASSERT_TRUE(c.peer.PumpUntil([&h] { return DTGetConnFromID(Prot(), h.socket) == nullptr; }));
    hipx::ForgetForgottenQueries();
}

// A kept key lapses: past the stated time, and when a module that hears of its socket's end
// (through its own handler on the engine's GC_SOCKET) is told of it; the host's own rows of those
// keys then go over the connection it opens on the number.
int SocketsGoneHeard = 0;
long HearSocketGone(long, long, EntityAction EA, long, void*, long, LTUD*, LTUD*) {
    if (EA == EntityDEL) SocketsGoneHeard++;
    return 0;
}

TEST(ServeAnswers, AKeptKeyLapses) {
    struct Case {
        const char* what;
        bool heard;  // a module hears of the socket's end
    };
    const LedgerBounds bounds(hipx::kAnswerLedgerTotal, 1);
    unsigned long cid = 2800;
    for (const Case& k : {Case{"past the stated time", false}, Case{"told to the module", true}}) {
        SCOPED_TRACE(k.what);
        hipx::ForgetForgottenQueries();
        const unsigned long key = cid * 10;
        const std::string name = "lapses" + std::to_string(++cid);
        if (k.heard) MLSetModuleHandler(kOwner, kEngine, GC_SOCKET_ID, HearSocketGone);
        SocketsGoneHeard = 0;
        unsigned long socket = 0;
        {
            Client asker;
            ASSERT_TRUE(OnlyConnection(asker));
            ASSERT_TRUE(asker.Login(name, cid));
            // Key open, then key + 1 open and key forgotten for its room; key + 1 stays open.
            const Handed h = OpenQueries(asker, 1, 4, key);
            OpenQueries(asker, 1, 4, key + 1);
            socket = h.socket;
            ASSERT_TRUE(hipx::QueryKeyForgotten(Prot(), socket, key));
            HangUp(asker, name, socket);
        }
        if (k.heard) {
            EXPECT_GT(SocketsGoneHeard, 0);
            MLSetModuleHandler(kOwner, kEngine, GC_SOCKET_ID, nullptr);
        } else {
            // Kept through the end of a socket no module hears of, until the time.
            EXPECT_TRUE(hipx::QueryKeyForgotten(Prot(), socket, key));
            hipx::SetForgottenQueryKeysBounds(hipx::kForgottenQueryKeys, hipx::kForgottenQueryKeysPerAddress,
                                              hipx::kForgottenQueryKeysPerConnection, 0);
        }
        EXPECT_FALSE(hipx::QueryKeyForgotten(Prot(), socket, key));
        osptest::GatewayPeer upstream({"--listen", "0"});
        const HostOpened up = OpenUpstream(upstream, [socket](unsigned long n) { return n == socket; });
        ASSERT_EQ(up.socket.SocketID, socket) << "no opened connection took the asker's number";
        const unsigned long dropped = hipx::DroppedAnswers();
        for (const unsigned long own : {key, key + 1}) {
            EXPECT_EQ((RowAnswer<GC_QUERY_ROWRec, GC_QUERY_ROW_ID>(On(up), 0, own)), 0);
            EXPECT_EQ(upstream.Recv(SIB_QUERY_ROW_ID).at("QueryKey"), std::to_string(own)) << "the host's own row was dropped";
        }
        EXPECT_EQ(hipx::DroppedAnswers(), dropped);
        CloseHostOpened(up.socket);
        hipx::SetForgottenQueryKeysBounds(hipx::kForgottenQueryKeys, hipx::kForgottenQueryKeysPerAddress,
                                          hipx::kForgottenQueryKeysPerConnection, hipx::kForgottenQueryKeysLapseMs);
    }
}

// A transaction status request reaches the modules only through their class handlers on the
// engine's class: with none, the serving side says so in a line naming the request.
TEST(ServeAnswers, AStatusRequestNoModuleTakesIsNamed) {
    struct Case {
        const char* what;
        bool handled;
    };
    const std::string line = "TAKEN BY NO MODULE";
    Client c;
    ASSERT_TRUE(c.Login("statusnobody", 2900));
    unsigned long reqID = 2900;
    for (const Case& k : {Case{"a module's handler takes it", true}, Case{"no module takes it", false}}) {
        SCOPED_TRACE(k.what);
        MLSetModuleHandler(kOwner, kEngine, GC_TRANS_STATUS_REQ_ID, k.handled ? SeeRequest : nullptr);
        HandedOf().erase(GC_TRANS_STATUS_REQ_ID);
        const int before = TraceCount(line);
        const int named = TraceCount("TRANS STATUS REQ " + std::to_string(++reqID) + " ON SOCKET");
        c.peer.Cmd("statusreq reqid=" + std::to_string(reqID) + Tid(2900, 1, reqID));
        if (k.handled) {
            ASSERT_TRUE(c.peer.PumpUntil([] { return HandedOf()[GC_TRANS_STATUS_REQ_ID].count == 1; }));
            EXPECT_EQ(TraceCount(line), before);
        } else {
            ASSERT_TRUE(c.peer.PumpUntil([&] { return TraceCount(line) == before + 1; }));
            EXPECT_EQ(TraceCount("TRANS STATUS REQ " + std::to_string(reqID) + " ON SOCKET"), named + 1);
        }
    }
    MLSetModuleHandler(kOwner, kEngine, GC_TRANS_STATUS_REQ_ID, SeeRequest);
}

}  // namespace
