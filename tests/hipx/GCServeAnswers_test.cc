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
    unsigned long reqID = 0;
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
    Env e{};
    e.SocketID = h.socket;
    e.ChannelID = h.channel;
    e.SType = h.stype;
    return e;
}
long Answer(long cls, void* env) { return MLExtCallModule(kOwner, kEngine, EntityADD, cls, env, 0, nullptr, nullptr); }

// The asker hangs up and its number is free again; the next client logs in and holds it. The
// asker's peer process stays until the caller lets it go (it may be pumping further up).
std::unique_ptr<Client> TakeOver(Client& asker, const char* askerName, long socket, const std::string& nextName,
                                 unsigned long cid) {
    asker.peer.Cmd("disconnect");
    EXPECT_TRUE(asker.peer.PumpUntil([askerName] { return GCFindUserByName(const_cast<char*>(askerName)) == nullptr; }));
    EXPECT_TRUE(asker.peer.PumpUntil([socket] { return DTGetConnFromID(Prot(), socket) == nullptr; }));
    auto next = std::make_unique<Client>();
    EXPECT_TRUE(next->Login(nextName, cid));
    GCUSERDESCPtr N = GCFindUserByConn(Prot(), socket, nullptr);
    EXPECT_TRUE(N != nullptr && nextName == N->U.UserName) << "the next client should hold socket " << socket;
    return next;
}

TEST(ServeAnswers, TheModuleListens) {
    ASSERT_NO_FATAL_FAILURE(StartEngineWithTimers());
    ASSERT_NO_FATAL_FAILURE(RegisterOwnerAndAccess(&gAccessTable, OwnerCall, OwnerImage));
    for (long cls : {GC_QUERY_REQ_ID, GC_TRANS_STATUS_REQ_ID, SIB_CHANGE_PWD_REQ_ID})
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
    res.SIB.ReqID = n;
    res.SIB.QueryKey = n;
    ASSERT_EQ(Answer(GC_QUERY_RES_ID, &res), 0);
    ASSERT_EQ(c.peer.Recv(SIB_QUERY_RES_ID).at("QueryKey"), std::to_string(n));
}

// The answer to request n.
template <class Env, long cls>
long NumberedAnswer(const Handed& h, unsigned long, unsigned long n) {
    auto res = AnswerTo<Env>(h);
    res.SIB.ReqID = n;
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

const Kept kKept[] = {
    {"a query's answer", SIB_QUERY_RES_ID,
     [](Client& c, unsigned long, unsigned long n) {
         c.peer.Cmd("queryreq id=7 reqid=" + std::to_string(n) + " class=500 objclass=500 obj=u32:5,dbl:1.5,str9:FIVE");
     },
     GC_QUERY_REQ_ID,
     [](const Handed& h, unsigned long, unsigned long n) {
         auto res = AnswerTo<GC_QUERY_RESRec>(h);
         res.SIB.ReqID = n;
         res.SIB.QueryKey = n;
         return Answer(GC_QUERY_RES_ID, &res);
     }},
    {"a query's row", SIB_QUERY_ROW_ID, OpenQuery, GC_QUERY_REQ_ID, RowAnswer<GC_QUERY_ROWRec, GC_QUERY_ROW_ID>},
    {"a query's extended row", SIB_QUERY_ROW_EXT_ID, OpenQuery, GC_QUERY_REQ_ID,
     RowAnswer<GC_QUERY_ROW_EXTRec, GC_QUERY_ROW_EXT_ID>},
    {"a query's end", SIB_QUERY_EOQ_ID, OpenQuery, GC_QUERY_REQ_ID,
     [](const Handed& h, unsigned long, unsigned long n) {
         auto eoq = AnswerTo<GC_QUERY_EOQRec>(h);
         eoq.SIB.QueryKey = n;
         return Answer(GC_QUERY_EOQ_ID, &eoq);
     }},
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

// The same asker's later request with the same number is not answered with the earlier one's
// answer meant for a client that hung up: the first answer of a number goes to the first asker.
TEST(ServeAnswers, AnEarlierAskersAnswerIsNotTakenForTheNextOnesOfTheSameNumber) {
    auto asker = std::make_unique<Client>();
    ASSERT_TRUE(asker->Login("early", 501));
    HandedOf().clear();
    asker->peer.Cmd("statusreq reqid=77" + Tid(501, 1, 1));
    ASSERT_TRUE(asker->peer.PumpUntil([] { return HandedOf()[GC_TRANS_STATUS_REQ_ID].count == 1; }));
    const Handed first = HandedOf()[GC_TRANS_STATUS_REQ_ID];
    auto next = TakeOver(*asker, "early", static_cast<long>(first.socket), "late", 502);
    next->peer.Cmd("statusreq reqid=77" + Tid(502, 1, 1));
    ASSERT_TRUE(next->peer.PumpUntil([] { return HandedOf()[GC_TRANS_STATUS_REQ_ID].count == 2; }));
    auto res = AnswerTo<GC_TRANS_STATUS_RESRec>(first);
    res.SIB.ReqID = 77;
    res.SIB.ReasonCode = 1;  // the first asker's
    ASSERT_EQ(Answer(GC_TRANS_STATUS_RES_ID, &res), 0);
    EXPECT_FALSE(ReceivedBeforeAFence(*next, SIB_TRANS_STATUS_RES_ID));
    res.SIB.ReasonCode = 2;  // the next one's
    ASSERT_EQ(Answer(GC_TRANS_STATUS_RES_ID, &res), 0);
    EXPECT_EQ(next->peer.Recv(SIB_TRANS_STATUS_RES_ID).at("ReasonCode"), "2");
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
    EXPECT_EQ(h.reqID, 31u);
    auto res = AnswerTo<GC_CHANGE_PWD_RESRec>(h);
    res.SIB.ReqID = 31;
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
    res.SIB.ReqID = 5;
    for (int i = 0; i < kSent; i++) ASSERT_EQ(Answer(GC_TRANS_STATUS_RES_ID, &res), 0);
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
        res.SIB.ReqID = 6;
        for (int i = 0; i < kRound; i++) ASSERT_EQ(Answer(GC_TRANS_STATUS_RES_ID, &res), 0);
    }
    EXPECT_EQ(hipx::DroppedAnswers(), dropped);
}

}  // namespace
