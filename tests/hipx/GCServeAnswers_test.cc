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
            // Its number free again before the next case's asker connects, so that the next case's
            // takeover finds the asker's number the lowest free one (the order of closes varies).
            const long gone = static_cast<long>(second.socket & 0xFFFF);
            ASSERT_TRUE(next->peer.PumpUntil([gone] { return DTGetConnFromID(Prot(), gone) == nullptr; }));
        }
    }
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
        GC_SOCKETRec s{};
        s.SType = GC_OSPTCP;
        std::strcpy(s.Address, "127.0.0.1");
        s.PortNo = static_cast<unsigned short>(upstream.Port());
        ASSERT_EQ(MLCallModule(kOwner, kEngine, EntityADD, GC_SOCKET_ID, &s, 0), 0);
        ASSERT_EQ(s.SocketID, gone.socket) << "the opened connection should take the asker's number";
        GC_CHANNELRec ch{s.SocketID, 0, GC_OSPTCP, GC_OSPNGSR};
        ASSERT_EQ(MLCallModule(kOwner, kEngine, EntityADD, GC_CHANNEL_ID, &ch, 0), 0);
        ASSERT_FALSE(upstream.Wait("CHOPEN").empty());
        Handed there = gone;
        there.channel = ch.ChannelID;
        const unsigned long dropped = hipx::DroppedAnswers();
        EXPECT_EQ(k.answer(there, 1000 + a), 0);
        EXPECT_EQ(hipx::DroppedAnswers(), dropped + 1);
        EXPECT_TRUE(upstream.Wait("RECV " + std::to_string(k.wireClass) + " ", 300ms).empty())
            << "the gone asker's answer went upstream";
        GC_SOCKETRec close{GC_OSPTCP, s.SocketID, "", 0};
        MLCallModule(kOwner, kEngine, EntityDEL, GC_SOCKET_ID, &close, 0);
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
