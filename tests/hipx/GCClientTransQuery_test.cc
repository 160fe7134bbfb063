// Transaction, query, filter and reply answers on the client road, end to end: the fake client API
// module sends its requests through the engine to the gateway peer on loopback, and each answer
// comes back as its envelope (with the result object or the row's object behind it), to the
// engine's handlers or, for query rows and ends, to the asking module as a request. Bodies of
// another class than announced, cut short or of no known class never reach anybody as objects.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "GCClientRoad.h"
#include "GCEnvelopes.h"
#include "GCInternal.h"
#include "QVDT.h"

namespace {

using namespace gcfake;
using namespace std::chrono_literals;

// Quote {7, 1.5, "abc"} as the peer writes it.
const char* kQuoteObj = "obj=u32:7,dbl:1.5,str9:abc";

template <class Rec>
Rec As(const Delivery& d) {
    Rec r{};
    EXPECT_GE(d.entity.size(), sizeof r);
    std::memcpy(&r, d.entity.data(), std::min(d.entity.size(), sizeof r));
    return r;
}

// The object that stands behind an envelope of type Env in a delivery.
template <class Env>
QuoteRec QuoteBehind(const Delivery& d) {
    QuoteRec q{};
    EXPECT_EQ(d.entity.size(), sizeof(Env) + sizeof q);
    if (d.entity.size() >= sizeof(Env) + sizeof q) std::memcpy(&q, d.entity.data() + sizeof(Env), sizeof q);
    return q;
}

void ExpectQuote(const QuoteRec& q) {
    EXPECT_EQ(q.Id, 7u);
    EXPECT_EQ(q.Px, 1.5);
    EXPECT_STREQ(q.Name, "abc");
}

class ClientTransQuery : public ClientRoad {
protected:
    void SetUp() override {
        ClientRoad::SetUp();
        GCSetSibTraceOn(1);
    }
    void TearDown() override {
        GCSetSibTraceOn(0);
        ClientRoad::TearDown();
    }
    template <class Env>
    Env Head() {
        Env env{};
        env.SocketID = static_cast<unsigned long>(conn & 0xFFFF);
        env.ChannelID = static_cast<unsigned long>(conn >> 16);
        env.SType = GC_OSPTCP;
        env.Flow = GC_OUTGOING;
        return env;
    }
    // A transaction on a Quote whose identifier's client part is cid, as the client API sends it.
    void SendTransaction(unsigned long cid) {
        struct {
            GC_EXT_CLASS_TRANS_REQRec env;
            QuoteRec quote;
        } req{Head<GC_EXT_CLASS_TRANS_REQRec>(), {7, 1.5, "abc"}};
        req.env.SIB.ClassID = kQuoteID;
        req.env.SIB.KeyID = 1;
        req.env.SIB.CA = SIB_EActionADD;
        req.env.SIB.TID = {5, 6, cid, {8, 9}};
        req.env.SIB.ReqID = 30;
        ASSERT_EQ(CallEngine(EntityADD, GC_EXT_CLASS_TRANS_REQ_ID, &req), 0);
        ASSERT_FALSE(peer.Recv(SIB_EXT_CLASS_TRANS_REQ_ID).empty());
    }
    void AskStatus(unsigned long cid) {
        auto req = Head<GC_TRANS_STATUS_REQRec>();
        req.SIB.TID = {5, 6, cid, {8, 9}};
        req.SIB.ReqID = 30;
        ASSERT_EQ(CallEngine(EntityADD, GC_TRANS_STATUS_REQ_ID, &req), 0);
        ASSERT_FALSE(peer.Recv(SIB_TRANS_STATUS_REQ_ID).empty());
    }
    // A query request whose answer the peer gives with the command `answer`.
    void CreateQuery(unsigned long reqID, const std::string& answer) {
        auto req = Head<GC_QUERY_REQRec>();
        req.SIB.QueryID = 3;
        req.SIB.ReqID = reqID;
        ASSERT_EQ(CallEngine(EntityADD, GC_QUERY_REQ_ID, &req), 0);
        ASSERT_FALSE(peer.Recv(SIB_QUERY_REQ_ID).empty());
        peer.Cmd(answer);
    }
    long AskRows(unsigned long key) {
        auto req = Head<GC_QUERY_ROWS_REQRec>();
        req.SIB.QueryKey = key;
        req.SIB.RowNumber = 2;
        return CallEngine(EntityADD, GC_QUERY_ROWS_REQ_ID, &req);
    }
    // Every message the peer sent before has been handled once an answer sent after it is in:
    // the connection still serves, in order.
    void Settle() { ASSERT_TRUE(StillServing(++tag)); }
    // The connection block of a local delivery: socket, channel, service type, then zeros.
    void ExpectConnBlock(const std::vector<LTUD>& block) {
        ASSERT_GE(block.size(), 3u);
        EXPECT_EQ(block[0], conn & 0xFFFF);
        EXPECT_EQ(block[1], conn >> 16);
        EXPECT_EQ(block[2], GC_OSPTCP);
        for (size_t i = 3; i < block.size(); i++) EXPECT_EQ(block[i], 0) << i;
    }
    // The one envelope of the class delivered to the engine's handlers, its head and block checked.
    template <class Env>
    Env OneRelayed(long classID) {
        const auto got = DeliveriesOf(classID);
        EXPECT_EQ(got.size(), 1u);
        if (got.empty()) return Env{};
        EXPECT_EQ(got[0].route, Route::Handler);
        EXPECT_EQ(got[0].from, kEngine);
        ExpectConnBlock(got[0].p2);
        const auto env = As<Env>(got[0]);
        ExpectHead(env);
        return env;
    }
    template <class Env>
    void ExpectHead(const Env& env) {
        EXPECT_EQ(env.SocketID, static_cast<unsigned long>(conn & 0xFFFF));
        EXPECT_EQ(env.ChannelID, static_cast<unsigned long>(conn >> 16));
        EXPECT_EQ(env.SType, GC_OSPTCP);
        EXPECT_EQ(env.Flow, GC_INCOMING);
    }
    unsigned long tag = 0;
};

// ---- Transactions ------------------------------------------------------------------------------

TEST_F(ClientTransQuery, TransactionResultsAndStatusAnswersWithAndWithoutTheirObject) {
    const struct {
        const char* name;
        bool status;  // the answer to a status question, else to a transaction
        std::string answer;
        bool object;        // the Quote stands behind the envelope
        const char* trace;  // a line the engine writes, or null
        bool echoes = true;  // the answer carries the request's identifiers
    } cases[] = {
        {"no object", false, "tx result=1 reason=42", false, nullptr},
        {"an object", false, std::string("tx result=0 resclass=500 ") + kQuoteObj, true, nullptr},
        {"an object of another class", false, "tx result=0 resclass=500 objclass=705 obj=u32:7,str17:abc", false,
         "TRANS RES FAIL BODY OF CLASSID 500 NAMES CLASSID 705"},
        {"an object cut short", false, "tx result=0 resclass=500 obj=u32:7", false,
         "TRANS RES FAIL NET2BUFF CLASSID 500"},
        {"an object of a class nobody has", false, "tx result=0 resclass=4242 obj=u32:7", false,
         "TRANS RES FAIL GETSKELETON MODULE -1"},
        {"a hostile body", false, "hostile bodyclass 500", false,
         "TRANS RES FAIL BODY OF CLASSID 500 NAMES CLASSID 501", false},
        {"status without object", true, "txstatus result=4 reason=0", false, nullptr},
        {"status with an object", true, std::string("txstatus result=0 resclass=500 ") + kQuoteObj, true, nullptr},
        {"status with an object of another class", true, "txstatus result=0 resclass=500 objclass=707 obj=u32:7,i32:1",
         false, "TRANS_STATUS_RES FAIL BODY OF CLASSID 500 NAMES CLASSID 707"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        const long envClass = c.status ? GC_TRANS_STATUS_RES_ID : GC_CLASS_TRANS_RES_ID;
        if (c.status)
            AskStatus(0x12345);
        else
            SendTransaction(0x12345);
        if (c.object) RecordTail(envClass, sizeof(QuoteRec));
        peer.Cmd(c.answer);
        ASSERT_TRUE(Delivered(envClass));
        Settle();
        const auto got = DeliveriesOf(envClass);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].route, Route::Handler);
        EXPECT_EQ(got[0].from, kEngine);
        EXPECT_EQ(got[0].action, EntityADD);
        ExpectConnBlock(got[0].p2);
        // The status answer has the layout of the transaction result.
        const auto env = As<GC_CLASS_TRANS_RESRec>(got[0]);
        ExpectHead(env);
        EXPECT_EQ(env.SIB.ClassID, c.status ? 0u : static_cast<unsigned long>(kQuoteID));
        if (c.echoes) {
            EXPECT_EQ(env.SIB.TID.CID, 0x2345u);  // cut to 16 bits
            EXPECT_EQ(env.SIB.TID.OSID, 5u);
            EXPECT_EQ(env.SIB.ReqID, 30u);
        }
        if (c.object) {
            EXPECT_EQ(env.SIB.ResClassID, static_cast<unsigned long>(kQuoteID));
            ExpectQuote(QuoteBehind<GC_CLASS_TRANS_RESRec>(got[0]));
        } else {
            // No object behind the envelope: nothing may send a reader looking for one.
            EXPECT_EQ(env.SIB.ResClassID, 0u);
            EXPECT_EQ(got[0].entity.size(), sizeof env);
        }
        if (c.trace != nullptr) {
            EXPECT_EQ(LineCount(c.trace), 1) << c.trace;
        }
        // The status question names no class, so its answer has none.
        EXPECT_EQ(LineCount(c.status ? "RECV: SIB_TRANS_STATUS_RES_ID ClassID=0"
                                     : "RECV: SIB_CLASS_TRANS_RES_ID ClassID=500"),
                  1);
    }
}

// A router that passes every answer back where it came from.
GR_ResultEnum RouteBack(GR_ActionEnum action, long, void*, void*, long*, long*) {
    return action == GR_ServerToClient ? GR_NormalReply : GR_HinibitReply;
}

TEST_F(ClientTransQuery, ARouterThatAsksGetsTheAnswersPassedOn) {
    ProcgrouterRec router{RouteBack};
    const struct {
        const char* name;
        std::function<void()> ask;
        std::string answer;
        int back;  // the wire class the peer gets back
        std::map<std::string, std::string> fields;
        const char* trace;
    } cases[] = {
        {"a result with its object", [&] { SendTransaction(0x12345); },
         std::string("tx result=0 reason=3 resclass=500 ") + kQuoteObj, SIB_CLASS_TRANS_RES_ID,
         {{"ReasonCode", "3"}, {"TID.CID", "9029"}, {"ResClassID", "500"}, {"objclass", "500"},
          {"obj", "000000073ff80000000000000000000361626300"}},
         "TRANS RES FAIL GCCLOSE TRANS FROM GRouter"},
        {"a status answer", [&] { AskStatus(7); }, "txstatus result=4", SIB_TRANS_STATUS_RES_ID,
         {{"Result", "4"}, {"TID.CID", "7"}, {"ResClassID", "0"}, {"obj", ""}}, nullptr},
        {"a reply", [] {}, "reply cid=7 text=passed%20on", SIB_REPLY_ID, {{"CID", "7"}, {"EString", "passed%20on"}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        c.ask();
        GCG.GRo = &router;
        peer.Cmd(c.answer);
        const auto back = peer.Recv(c.back);
        GCG.GRo = nullptr;
        for (const auto& [k, v] : c.fields) EXPECT_EQ(back.count(k) ? back.at(k) : "(none)", v) << k;
        if (c.trace != nullptr) {
            EXPECT_EQ(LineCount(c.trace), 1) << c.trace;
        }
        Settle();
        // The client gets its answer as well.
        EXPECT_EQ(DeliveriesOf(hipx::EnvelopeOfRecord(c.back)).size(), 1u);
    }
}

TEST_F(ClientTransQuery, AStatusQuestionFromTheGatewayIsRefusedOnTheClientsOwnConnection) {
    peer.Cmd("statusreq cid=7 reqid=3");
    Settle();
    EXPECT_TRUE(DeliveriesOf(GC_TRANS_STATUS_REQ_ID).empty());
    EXPECT_EQ(LineCount("RECV: request class 95 on"), 1);
    EXPECT_EQ(LineCount("RECV: SIB_TRANS_STATUS_REQ_ID"), 0);
}

// ---- Queries -----------------------------------------------------------------------------------

TEST_F(ClientTransQuery, QueryAnswersOpenTheQueryOnlyWhenGoodAndOnlyForARequestSent) {
    // A good answer: delivered, and its rows reach the asking module.
    CreateQuery(40, "query ok key=9 rows=3");
    ASSERT_TRUE(Delivered(GC_QUERY_RES_ID));
    auto got = DeliveriesOf(GC_QUERY_RES_ID);
    EXPECT_EQ(got[0].route, Route::Handler);
    ExpectConnBlock(got[0].p2);
    auto env = As<GC_QUERY_RESRec>(got[0]);
    ExpectHead(env);
    EXPECT_EQ(env.SIB.QueryKey, 9u);
    EXPECT_EQ(env.SIB.Result, SIB_QueryOK);
    EXPECT_EQ(env.SIB.RowNumber, 3u);
    EXPECT_EQ(env.SIB.ReqID, 40u);
    ActiveQueryPtr q = hipx::FindActiveQuery(static_cast<unsigned long>(sock), 9);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->ModuleID, static_cast<unsigned long>(kClient));

    // The same answer again: its request was answered already, so nobody gets it.
    peer.Cmd("query ok key=10 rows=3");
    Settle();
    EXPECT_EQ(DeliveriesOf(GC_QUERY_RES_ID).size(), 1u);
    EXPECT_EQ(LineCount("QUERY RES FAIL GETQUERYPENDING SOCKETID=" + std::to_string(sock) + ", REQID=40"), 1);
    EXPECT_EQ(hipx::FindActiveQuery(static_cast<unsigned long>(sock), 10), nullptr);

    // A refusal: delivered, but no query opens, so its rows go nowhere.
    CreateQuery(41, "query bad key=11");
    ASSERT_TRUE(Delivered(GC_QUERY_RES_ID, 2));
    env = As<GC_QUERY_RESRec>(DeliveriesOf(GC_QUERY_RES_ID)[1]);
    EXPECT_EQ(env.SIB.Result, SIB_BadParameters);
    EXPECT_EQ(hipx::FindActiveQuery(static_cast<unsigned long>(sock), 11), nullptr);
    peer.Cmd(std::string("row key=11 seq=0 class=500 ") + kQuoteObj);
    Settle();
    EXPECT_TRUE(DeliveriesOf(GC_QUERY_ROW_ID).empty());
    EXPECT_EQ(LineCount("QUERY ROW FAIL  GETACTIVEQUERY SOCKETID=" + std::to_string(sock) + ", QUERYKEY=11"), 1);
    EXPECT_EQ(LineCount("RECV: SIB_QUERY_RES QueryKey = 9 ReqID = 40 Result = 0 RowNumber = 3 TimeToLive = 0"), 1);
}

TEST_F(ClientTransQuery, RowsGoToTheAskingModuleAsRequestsWithTheirBlocks) {
    CreateQuery(42, "query ok key=9 rows=4");
    ASSERT_TRUE(Delivered(GC_QUERY_RES_ID));
    const LTUD s = conn & 0xFFFF, ch = conn >> 16;
    const struct {
        const char* name;
        std::string command;
        long envClass;
        unsigned long classID;  // in the envelope; 0: no object behind it
        std::vector<LTUD> first, second;
    } cases[] = {
        {"a row", std::string("row key=9 seq=1 class=500 ") + kQuoteObj, GC_QUERY_ROW_ID, kQuoteID,
         {s, ch, GC_OSPTCP, 0, 0}, {}},
        {"an extended row", std::string("rowext key=9 seq=2 class=500 delete=1 ts=20 prog=4 ") + kQuoteObj,
         GC_QUERY_ROW_EXT_ID, kQuoteID, {s, ch, GC_OSPTCP, 0, 0}, {}},
        {"a past class action", std::string("row124 key=9 seq=3 action=2 keyid=1 ts=20 prog=5 class=500 ") + kQuoteObj,
         GC_QUERY_ROW_ID, kQuoteID, {s, ch, GC_OSPTCP, SIB_EActionRWT, 1}, {20, 5}},
        {"a row of class 0", "row0 key=9 seq=4", GC_QUERY_ROW_ID, 0, {s, ch, GC_OSPTCP, 0, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        if (c.classID != 0) RecordTail(c.envClass, sizeof(QuoteRec));
        peer.Cmd(c.command);
        ASSERT_TRUE(Delivered(c.envClass));
        Settle();
        const auto got = DeliveriesOf(c.envClass);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].route, Route::Request);
        EXPECT_EQ(got[0].from, kEngine);
        EXPECT_EQ(got[0].action, EntityADD);
        EXPECT_EQ(got[0].p1, c.first);
        EXPECT_EQ(got[0].p2, c.second);
        if (c.envClass == GC_QUERY_ROW_EXT_ID) {
            const auto env = As<GC_QUERY_ROW_EXTRec>(got[0]);
            ExpectHead(env);
            EXPECT_EQ(env.SIB.QueryKey, 9u);
            EXPECT_EQ(env.SIB.SequenceNumber, 2u);
            EXPECT_EQ(env.SIB.Delete, 1u);
            EXPECT_EQ(env.SIB.TS.DateTime, 20u);
            EXPECT_EQ(env.SIB.TS.Prog, 4u);
            EXPECT_EQ(env.SIB.ClassID, c.classID);
            ExpectQuote(QuoteBehind<GC_QUERY_ROW_EXTRec>(got[0]));
            continue;
        }
        const auto env = As<GC_QUERY_ROWRec>(got[0]);
        ExpectHead(env);
        EXPECT_EQ(env.SIB.QueryKey, 9u);
        EXPECT_EQ(env.SIB.ClassID, c.classID);
        if (c.classID != 0)
            ExpectQuote(QuoteBehind<GC_QUERY_ROWRec>(got[0]));
        else
            EXPECT_EQ(got[0].entity.size(), sizeof env);
    }
}

// A module that runs the pump while it holds a delivered answer or row gets the next one in
// another buffer: what it holds stays as it was delivered.
TEST_F(ClientTransQuery, AnAnswerOrRowHeldWhileItsModulePumpsStaysAsDelivered) {
    CreateQuery(42, "query ok key=9 rows=4");
    ASSERT_TRUE(Delivered(GC_QUERY_RES_ID));
    const std::string other = "obj=u32:8,dbl:2.5,str9:xyz";
    const struct {
        const char* name;
        long envClass;
        bool transaction;  // a transaction is sent first, which the answers echo
        std::string first, second;
    } cases[] = {
        {"transaction results", GC_CLASS_TRANS_RES_ID, true, std::string("tx result=0 resclass=500 ") + kQuoteObj,
         "tx result=0 resclass=500 " + other},
        {"query rows", GC_QUERY_ROW_ID, false, std::string("row key=9 seq=1 class=500 ") + kQuoteObj,
         "row key=9 seq=2 class=500 " + other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        if (c.transaction) SendTransaction(0x12345);
        RecordTail(c.envClass, sizeof(QuoteRec));
        bool pumped = false, intact = false;
        OnDelivery(c.envClass, [&](const Delivery& d) -> long {
            if (pumped) return 0;
            pumped = true;
            peer.Cmd(c.second);
            EXPECT_TRUE(Delivered(c.envClass, 2));
            intact = std::memcmp(d.live, d.entity.data(), d.entity.size()) == 0;
            return 0;
        });
        peer.Cmd(c.first);
        ASSERT_TRUE(Delivered(c.envClass, 2));
        Settle();
        EXPECT_TRUE(pumped);
        EXPECT_TRUE(intact);
        const auto got = DeliveriesOf(c.envClass);
        ASSERT_EQ(got.size(), 2u);
        QuoteRec inner{};
        ASSERT_GE(got[1].entity.size(), sizeof inner);
        std::memcpy(&inner, got[1].entity.data() + got[1].entity.size() - sizeof inner, sizeof inner);
        EXPECT_EQ(inner.Id, 8u);
        EXPECT_STREQ(inner.Name, "xyz");
    }
}

TEST_F(ClientTransQuery, TheQueryOutlivesItsEndUntilItsDestroyAnswer) {
    CreateQuery(43, "query ok key=9 rows=4");
    ASSERT_TRUE(Delivered(GC_QUERY_RES_ID));
    const std::string noEnd = "QUERY EOQ FAIL  REMACTIVEKEY QUERYKEY 9";

    // The end reaches the module as a request with the connection block; so does a second one,
    // before any rows request: the query stays.
    peer.Cmd("eoq key=9");
    ASSERT_TRUE(Delivered(GC_QUERY_EOQ_ID));
    auto ends = DeliveriesOf(GC_QUERY_EOQ_ID);
    EXPECT_EQ(ends[0].route, Route::Request);
    EXPECT_EQ(ends[0].from, kEngine);
    ExpectConnBlock(ends[0].p2);
    EXPECT_EQ(As<GC_QUERY_EOQRec>(ends[0]).SIB.QueryKey, 9u);
    peer.Cmd("eoq key=9");
    ASSERT_TRUE(Delivered(GC_QUERY_EOQ_ID, 2));
    Settle();
    EXPECT_EQ(DeliveriesOf(GC_QUERY_EOQ_ID).size(), 2u);
    EXPECT_EQ(LineCount(noEnd), 0);

    // Paging on: the rows request still goes out, its rows and a new end arrive.
    ASSERT_EQ(AskRows(9), 0);
    EXPECT_EQ(peer.Recv(SIB_QUERY_ROWS_REQ_ID).at("QueryKey"), "9");
    peer.Cmd("rowsres key=9 result=0");
    peer.Cmd("row0 key=9 seq=5");
    peer.Cmd("eoq key=9");
    ASSERT_TRUE(Delivered(GC_QUERY_EOQ_ID, 3));
    EXPECT_EQ(OneRelayed<GC_QUERY_ROWS_RESRec>(GC_QUERY_ROWS_RES_ID).SIB.QueryKey, 9u);
    EXPECT_EQ(LineCount("RECV: SIB_QUERY_ROWS_RES QueryKey = 9"), 1);
    EXPECT_EQ(DeliveriesOf(GC_QUERY_ROW_ID).size(), 1u);
    EXPECT_EQ(LineCount(noEnd), 0);

    // The destroy answer finds the query, once; after it nothing of the query is delivered.
    auto req = Head<GC_QUERY_DESTROY_REQRec>();
    req.SIB.QueryKey = 9;
    req.SIB.ReqID = 44;
    ASSERT_EQ(CallEngine(EntityADD, GC_QUERY_DESTROY_REQ_ID, &req), 0);
    ASSERT_FALSE(peer.Recv(SIB_QUERY_DESTROY_REQ_ID).empty());
    peer.Cmd("destroyres result=0");
    ASSERT_TRUE(Delivered(GC_QUERY_DESTROY_RES_ID));
    peer.Cmd("destroyres result=0");
    peer.Cmd("row0 key=9 seq=6");
    peer.Cmd("eoq key=9");
    Settle();
    const auto env = OneRelayed<GC_QUERY_DESTROY_RESRec>(GC_QUERY_DESTROY_RES_ID);
    EXPECT_EQ(env.SIB.QueryKey, 9u);
    EXPECT_EQ(env.SIB.ReqID, 44u);
    EXPECT_EQ(DeliveriesOf(GC_QUERY_ROW_ID).size(), 1u);
    EXPECT_EQ(DeliveriesOf(GC_QUERY_EOQ_ID).size(), 3u);
    EXPECT_EQ(LineCount("QUERY DESTROY FAIL  REMACTIVEKEY SOCKETID=" + std::to_string(sock) + ", QUERYKEY=9"), 1);
    EXPECT_EQ(LineCount(noEnd), 1);
    // With the query gone the gateway refuses to ask for its rows.
    EXPECT_EQ(AskRows(9), -9999);
}

TEST_F(ClientTransQuery, HostileRowsAreTracedNotDeliveredAndTheConnectionServesOn) {
    CreateQuery(45, "query ok key=9 rows=4");
    ASSERT_TRUE(Delivered(GC_QUERY_RES_ID));
    const struct {
        std::string command;
        std::string trace;
    } cases[] = {
        {"row key=9 seq=0 class=500 objclass=705 obj=u32:7,str17:abc",
         "QUERY ROW FAIL BODY OF CLASSID 500 NAMES CLASSID 705"},
        {"rowext key=9 seq=0 class=500 objclass=707 obj=u32:7,i32:1",
         "QUERY ROW EXT FAIL BODY OF CLASSID 500 NAMES CLASSID 707"},
        {"row key=9 seq=0 class=500 obj=u32:7", "QUERY ROW FAIL NET2BUFF CLASSID 500"},
        {"rowext key=9 seq=0 class=500 obj=u32:7,dbl:1.5", "QUERY ROW EXT FAIL NET2BUFF CLASSID 500"},
        {"row key=9 seq=0 class=4242 obj=u32:7", "QUERY ROW FAIL GETSKELETON MODULE -1"},
        {"row124 key=9 seq=0 action=2 class=500 obj=u32:7", "QUERY ROW FAIL NET2BUFF CLASSID 500"},
        {"row124 key=9 seq=0 action=2 class=4242 obj=u32:7", "QUERY ROW FAIL GETSKELETON MODULE -1"},
        {"raw 138 00000009000000000000007c0000007c00000001", "QUERY ROW FAIL NET2BUFF CLASSID 124"},
        {"hostile rowclass 500", "QUERY ROW FAIL BODY OF CLASSID 500 NAMES CLASSID 501"},
        {"hostile fullstring", "REPLY FAIL TEXT WITHOUT END CID=1 EString=" + std::string(1025, 'A')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Reset();
        peer.Cmd(c.command);
        Settle();
        EXPECT_TRUE(DeliveriesOf(GC_QUERY_ROW_ID).empty());
        EXPECT_TRUE(DeliveriesOf(GC_QUERY_ROW_EXT_ID).empty());
        EXPECT_TRUE(DeliveriesOf(GC_REPLY_ID).empty());
        EXPECT_EQ(LineCount(c.trace), 1) << c.trace;
    }
    // The query itself is untouched: a good row still arrives.
    peer.Cmd(std::string("row key=9 seq=1 class=500 ") + kQuoteObj);
    EXPECT_TRUE(Delivered(GC_QUERY_ROW_ID));
}

// ---- Filters and replies -----------------------------------------------------------------------

TEST_F(ClientTransQuery, FilterAnswersAreRelayed) {
    const auto create = [&] {
        auto r = Head<GC_FILTER_CREATE_REQRec>();
        r.SIB.ClassID = kQuoteID;
        r.SIB.ReqID = 52;
        return CallEngine(EntityADD, GC_FILTER_CREATE_REQ_ID, &r);
    };
    const auto set = [&] {
        auto r = Head<GC_FILTER_SET_REQRec>();
        r.SIB.FilterID = 4;
        r.SIB.ReqID = 52;
        return CallEngine(EntityADD, GC_FILTER_SET_REQ_ID, &r);
    };
    const auto destroy = [&] {
        auto r = Head<GC_FILTER_DESTROY_REQRec>();
        r.SIB.FilterID = 4;
        r.SIB.ReqID = 52;
        return CallEngine(EntityADD, GC_FILTER_DESTROY_REQ_ID, &r);
    };
    const struct {
        const char* name;
        std::function<long()> send;
        int wireRequest;
        long answerClass;
        const char* answer;
        unsigned long result;
        const char* trace;
    } cases[] = {
        {"create", create, SIB_FILTER_CREATE_REQ_ID, GC_FILTER_CREATE_RES_ID, "filtercreate id=4 result=0", 0,
         "RECV: SIB_CREATE_FILTER_RES_ID FilterID = 4 -- Result = OK"},
        {"set", set, SIB_FILTER_SET_REQ_ID, GC_FILTER_SET_RES_ID, "filterset result=2", 2,
         "RECV: SIB_FILTER_SET_RES_ID FilterID = 4 -- Result BAD"},
        {"destroy", destroy, SIB_FILTER_DESTROY_REQ_ID, GC_FILTER_DESTROY_RES_ID, "filterdestroy result=1", 1,
         "RECV: SIB_DESTROY_FILTER_RES_ID FilterID = 4 -- Result = BAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        ASSERT_EQ(c.send(), 0);
        ASSERT_FALSE(peer.Recv(c.wireRequest).empty());
        peer.Cmd(c.answer);
        ASSERT_TRUE(Delivered(c.answerClass));
        const auto env = OneRelayed<GC_FILTER_SET_RESRec>(c.answerClass);  // the three answers share their layout
        EXPECT_EQ(env.SIB.FilterID, 4u);
        EXPECT_EQ(static_cast<unsigned long>(env.SIB.Result), c.result);
        EXPECT_EQ(env.SIB.ReqID, 52u);
        EXPECT_EQ(LineCount(c.trace), 1) << c.trace;
    }
}

TEST_F(ClientTransQuery, ARepliedTextOf1024CharactersArrivesWhole) {
    const std::string text(1024, 'r');
    peer.Cmd("reply cid=7 text=" + text);
    ASSERT_TRUE(Delivered(GC_REPLY_ID));
    const auto env = OneRelayed<GC_REPLYRec>(GC_REPLY_ID);
    EXPECT_EQ(env.SIB.CID, 7u);
    EXPECT_EQ(std::string(env.SIB.EString), text);
    EXPECT_EQ(LineCount("RECV: SIB_REPLY_ID CID=7 EString=" + text), 1);
}

}  // namespace
