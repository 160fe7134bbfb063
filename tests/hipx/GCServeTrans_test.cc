// Transactions served end to end: the engine module listens, the gateway peer connects as a client
// and sends plain and extended transactions; an owner module answers them at once or later, an
// access module checks the writes, a statistics module receives the alerts. The tests run in
// their order: the module is created once per process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GCEngineFixture.h"
#include "GCServeFixture.h"
#include "GCServeTrans.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "QVDT.h"

namespace {

using namespace gctest;
using namespace gcserve;
using namespace std::chrono_literals;

// ---- The owner of class 500: its answer is set by each test --------------------------------
struct Owner {
    long answer = 0;
    int calls = 0;
    SIB_TRANSIDRec lastTID{};
    QuoteRec lastObject{};
    int resultsSeen = 0;  // 163 delivered to it
};
Owner& TheOwner() {
    static Owner o;
    return o;
}
long OwnerCall(long, long, EntityAction EA, long EntityID, void* Entity, long, LTUD* Param1, LTUD*) {
    if (EntityID == kQuoteID && EA != EntityUSR) {
        TheOwner().calls++;
        if (Param1 != nullptr) std::memcpy(&TheOwner().lastTID, Param1, sizeof TheOwner().lastTID);
        if (Entity != nullptr) std::memcpy(&TheOwner().lastObject, Entity, sizeof TheOwner().lastObject);
        return TheOwner().answer;
    }
    return 0;
}
long SeeResult(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    TheOwner().resultsSeen++;
    return 0;
}

// ---- The access module: the write check answers what the test sets ------------------------
// A user named "origin" gets an identifier origin of its own at login; one named "link" is made a
// server link (multi-access), whatever type it named.
int IsValid(SIB_LOGIN_REQ_GARec* LR, DTUDWORD* MultiAccess) {
    if (MultiAccess != nullptr) *MultiAccess = std::strcmp(LR->SIB.UserName, "link") == 0 ? 1 : 0;
    if (std::strcmp(LR->SIB.UserName, "origin") == 0) LR->TID = SIB_TRANSIDRec{7, 9, 0, {0, 0}};
    return SIB_LoginOK;
}
ProchipxaccRec gAccessTable{CheckWrite, IsValid};

// ---- The statistics module: the alerts it receives -------------------------------------------
std::vector<QV_TX_ALERTRec>& Alerts() {
    static std::vector<QV_TX_ALERTRec> a;
    return a;
}
long StatSink(long, long, EntityAction EA, long EntityID, void* Entity, long, LTUD*, LTUD*) {
    if (EA == EntityUSR && EntityID == GC_TX_ALERT_MSG && Entity != nullptr) {
        QV_TX_ALERTRec r;
        std::memcpy(&r, Entity, sizeof r);
        Alerts().push_back(r);
    }
    return 0;
}
void Drain() {
    while (MLWaitCall(0) == 0) {
    }
}

// ---- The transaction trace lines: tag, level and text ---------------------------------------
struct Line {
    std::string tag;
    TFErrorType level;
    std::string text;
};
std::vector<Line>& Lines() {
    static std::vector<Line> l;
    return l;
}
void CaptureWithTag(char* sign4, TFErrorType type, unsigned int id4, char* text, int action, unsigned long cls, char* e) {
    Lines().push_back({sign4 != nullptr ? sign4 : "", type, text != nullptr ? text : ""});
    CaptureTrace(sign4, type, id4, text, action, cls, e);
}
int TXLines(TFErrorType level) {
    int n = 0;
    for (const Line& l : Lines()) n += l.tag == "GCTX" && l.level == level;
    return n;
}

// The transaction identifier words of the engine's own origin.
std::string Tid(unsigned long cid, unsigned long upd0, unsigned long upd1, unsigned long osid = MLGetOSID(),
                unsigned long service = MLGetServiceID()) {
    return " osid=" + std::to_string(osid) + " serviceid=" + std::to_string(service) + " cid=" + std::to_string(cid) +
           " upd0=" + std::to_string(upd0) + " upd1=" + std::to_string(upd1);
}
const std::string kObject = " obj=u32:5,dbl:1.5,str9:FIVE";

TEST(ServeTrans, TheModuleListens) {
    ASSERT_NO_FATAL_FAILURE(StartEngine(CaptureWithTag));
    ASSERT_NO_FATAL_FAILURE(RegisterOwnerAndAccess(&gAccessTable, OwnerCall));
    static SkeletonPtr none = nullptr;
    ASSERT_EQ(MLRegisterModule(GC_STAT_MODULE, const_cast<char*>("Statistics"), &none, nullptr, StatSink, nullptr, nullptr),
              GC_STAT_MODULE);
    MLSetModuleHandler(kOwner, kEngine, GC_CLASS_TRANS_RES_ID, SeeResult);
    Listen({"-txalert", "500"});
    EXPECT_EQ(txalert, 500);
}

TEST(ServeTrans, AnsweredAtOnceByTheOwner) {
    Client c;
    ASSERT_TRUE(c.Login("now", 41));
    TheOwner() = Owner{};
    Lines().clear();
    const auto r = c.Ask("trans112 class=500 ca=0 keyid=1" + Tid(41, 100, 1) + kObject, 113);
    EXPECT_EQ(r.at("Result"), "0");
    EXPECT_EQ(r.at("ReasonCode"), "0");
    EXPECT_EQ(r.at("TID.UPD0"), "100");
    EXPECT_EQ(TheOwner().calls, 1);
    EXPECT_EQ(TheOwner().lastObject.Id, 5u);
    EXPECT_STREQ(TheOwner().lastObject.Name, "FIVE");
    EXPECT_EQ(TheOwner().lastTID.UPD[0], 100u);
    EXPECT_EQ(TheOwner().resultsSeen, 1);  // the answer delivered locally as 163
    EXPECT_EQ(TXLines(TFEInfo), 1);        // one "GCTX" line, OK
    GCUSERDESCPtr U = GCFindUserByName(const_cast<char*>("now"));
    ASSERT_NE(U, nullptr);
    EXPECT_EQ(U->NumTrans, 1u);
    // The extended form echoes its request number.
    const auto e = c.Ask("trans98 class=500 ca=0 reqid=77" + Tid(41, 100, 2) + kObject, 113);
    EXPECT_EQ(e.at("Result"), "0");
    EXPECT_EQ(e.at("ReqID"), "77");
    // The owner's own refusal is its reason; a failed transaction is traced KO.
    TheOwner().answer = 42;
    const auto no = c.Ask("trans112 class=500 ca=0" + Tid(41, 100, 3) + kObject, 113);
    EXPECT_EQ(no.at("Result"), "1");
    EXPECT_EQ(no.at("ReasonCode"), "42");
    EXPECT_EQ(TXLines(TFEWarning), 1);
}

TEST(ServeTrans, RefusalsCarryTheirReason) {
    Client anonymous;
    Client c;
    ASSERT_TRUE(c.Login("refusals", 42));
    TheOwner() = Owner{};
    struct Case {
        Client* who;
        long access;
        std::string cmd, reason;
    } cases[] = {
        {&anonymous, 1, "trans112 class=500 ca=0" + Tid(42, 1, 1) + kObject, "10001"},  // nobody logged in
        {&c, 0, "trans112 class=500 ca=0" + Tid(42, 1, 2) + kObject, "10002"},
        {&c, -7, "trans112 class=500 ca=0" + Tid(42, 1, 3) + kObject, "7"},
        {&c, 1, "trans112 class=999 ca=0" + Tid(42, 1, 4) + kObject, "10000"},         // nobody owns the class
        {&c, 1, "trans112 class=500 ca=0" + Tid(42, 1, 5), "10000"},                   // no object
        {&c, 1, "trans112 class=500 ca=0" + Tid(42, 1, 6) + " obj=u32:5,dbl:1,u32:4000000", "10000"},  // a text longer than the message
        {&c, 1, "trans112 class=500 ca=9" + Tid(42, 1, 10) + kObject, "10000"},        // no such class action
        {&c, 1, "trans112 class=500 ca=0" + Tid(43, 1, 7) + kObject, "10004"},         // another client's identifier
        {&c, 1, "trans112 class=500 ca=0" + Tid(42, 0, 8) + kObject, "10004"},         // no time stamp
        {&c, 1, "trans112 class=500 ca=0" + Tid(42, 1, 9, 12345) + kObject, "10004"},  // another origin
    };
    for (const Case& k : cases) {
        WriteAnswer() = k.access;
        const auto r = k.who->Ask(k.cmd, 113);
        EXPECT_EQ(r.at("Result"), "1") << k.cmd;
        EXPECT_EQ(r.at("ReasonCode"), k.reason) << k.cmd;
    }
    WriteAnswer() = 1;
    EXPECT_EQ(TheOwner().calls, 0);
}

// An internal link the access module granted passes the identifier check; one that only named the
// type is held to its own identifiers.
TEST(ServeTrans, AnInternalLinkPassesTheIdentifierCheck) {
    const struct {
        const char* name;
        unsigned long cid;
        const char* reason;
        int calls;
    } cases[] = {{"claimedlink", 43, "10004", 0}, {"link", 44, "0", 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        ASSERT_TRUE(c.Login(k.name, k.cid, SIB_LoginINTERNALLINK));
        TheOwner() = Owner{};
        const auto r = c.Ask("trans112 class=500 ca=0" + Tid(99, 0, 0, 1, 2) + kObject, 113);
        EXPECT_EQ(r.at("ReasonCode"), k.reason);
        EXPECT_EQ(TheOwner().calls, k.calls);
    }
}

TEST(ServeTrans, AnOriginOfItsOwnTakesOnlyLaterIdentifiers) {
    Client c;
    ASSERT_TRUE(c.Login("origin", 45));
    TheOwner() = Owner{};
    const std::string obj = kObject;
    struct Step {
        std::string tid, result;
    } steps[] = {
        {Tid(45, 5, 1, 7, 9), "0"},
        {Tid(45, 5, 1, 7, 9), "1"},   // the same pair again
        {Tid(45, 9, 9, 8, 9), "1"},   // another origin: refused, and the pair stays
        {Tid(45, 6, 1, 7, 9), "0"},   // later than the last valid one
        {Tid(45, 5, 2, 7, 9), "1"},   // earlier
    };
    for (const Step& s : steps) {
        const auto r = c.Ask("trans112 class=500 ca=0" + s.tid + obj, 113);
        EXPECT_EQ(r.at("Result"), s.result) << s.tid;
        if (s.result != "0") {
            EXPECT_EQ(r.at("ReasonCode"), "10004") << s.tid;
        }
    }
    EXPECT_EQ(TheOwner().calls, 2);
}

TEST(ServeTrans, APendingTransactionIsAnsweredByItsClose) {
    Client c;
    ASSERT_TRUE(c.Login("later", 46));
    TheOwner() = Owner{};
    TheOwner().answer = ML_NO_DIRECT_RESULT;
    c.peer.Cmd("trans98 class=500 ca=0 resclass=500 reqid=8" + Tid(46, 3, 1) + kObject);
    ASSERT_TRUE(c.peer.PumpUntil([] { return TheOwner().calls == 1; }));
    EXPECT_TRUE(c.peer.Wait("RECV 113", 200ms).empty());
    SIB_TRANSIDRec tid = TheOwner().lastTID;
    long cls = 0;
    auto* saved = static_cast<QuoteRec*>(GetTransPendingClassImage(&tid, &cls));
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(cls, kQuoteID);
    EXPECT_EQ(saved->Id, 5u);
    // The same identifier again while it waits: refused before its owner sees it.
    const auto dup = c.Ask("trans98 class=500 ca=0 reqid=9" + Tid(46, 3, 1) + kObject, 113);
    EXPECT_EQ(dup.at("Result"), "1");
    EXPECT_EQ(dup.at("ReasonCode"), std::to_string(GC_TX_ALREADY_PENDING));
    EXPECT_EQ(TheOwner().calls, 1);
    // The owner closes it with a result object: the requester gets it with its request number.
    struct {
        GC_CLOSE_TRANSRec ct;
        QuoteRec obj;
    } close{{0, tid, kQuoteID}, {8, 8.5, "EIGHT"}};
    Lines().clear();
    EXPECT_EQ(MLExtCallModule(kOwner, kEngine, EntityADD, GC_CLOSE_TRANS_ID, &close, 0, nullptr, nullptr), 0);
    const auto res = c.peer.Recv(113);
    ASSERT_FALSE(res.empty());
    EXPECT_EQ(res.at("Result"), "0");
    EXPECT_EQ(res.at("ReqID"), "8");
    EXPECT_EQ(res.at("ResClassID"), "500");
    EXPECT_NE(res.find("obj"), res.end());
    EXPECT_EQ(TXLines(TFEInfo), 1);
    EXPECT_EQ(GetTransPendingClassImage(&tid, nullptr), nullptr);
    // Closed once: a second close finds nothing.
    EXPECT_NE(MLExtCallModule(kOwner, kEngine, EntityADD, GC_CLOSE_TRANS_ID, &close, 0, nullptr, nullptr), 0);
    // The identifier is free again.
    TheOwner().answer = 0;
    EXPECT_EQ(c.Ask("trans98 class=500 ca=0" + Tid(46, 3, 2) + kObject, 113).at("Result"), "0");
}

// A router that takes every request it is offered.
GR_ResultEnum TakeAll(GR_ActionEnum, long, void*, void*, long*, long*) { return GR_HinibitReply; }

TEST(ServeTrans, ARequestTheRouterTakesIsRecordedAndItsAnswerClosesIt) {
    Client c;
    ASSERT_TRUE(c.Login("routed", 47));
    TheOwner() = Owner{};
    static ProcgrouterRec router{TakeAll};
    const int savedID = GCG.ModuleID[3];
    ProcgrouterPtr savedTable = GCG.GRo;
    GCG.ModuleID[3] = 13;
    GCG.GRo = &router;
    c.peer.Cmd("trans112 class=500 ca=0" + Tid(47, 4, 1) + kObject);
    SIB_TRANSIDRec tid{MLGetOSID(), MLGetServiceID(), 47, {4, 1}};
    EXPECT_TRUE(c.peer.PumpUntil([&] { return GetTransPendingClassImage(&tid, nullptr) != nullptr; }));
    EXPECT_EQ(TheOwner().calls, 0);  // the router decides, not the owner
    // The router's answer closes it: the requester's answer comes back with the router's result.
    GC_CLASS_TRANS_RESRec routed{};
    routed.SIB.TID = tid;
    routed.SIB.ReasonCode = 5;
    routed.SIB.ResClassID = kQuoteID;
    EXPECT_EQ(GCCloseTransFromGRouter(&routed), 0);
    EXPECT_EQ(routed.SIB.Result, SIB_TransNO);
    EXPECT_EQ(routed.SIB.ReasonCode, 5);
    EXPECT_EQ(routed.SIB.ResClassID, static_cast<unsigned long>(kQuoteID));
    EXPECT_EQ(routed.SIB.ClassID, static_cast<unsigned long>(kQuoteID));
    EXPECT_EQ(GCCloseTransFromGRouter(&routed), -1);
    GCG.ModuleID[3] = savedID;
    GCG.GRo = savedTable;
}

TEST(ServeTrans, SlowTransactionsRaiseOneAlert) {
    struct Case {
        unsigned long from, to;
        bool alert;
    } cases[] = {
        {101500000, 101500600, true},   // 600 ms
        {101500000, 101500500, false},  // 500 ms: not above the threshold
        {235959800, 400, true},         // 600 ms across midnight
        {235959900, 400, false},        // 500 ms across midnight
    };
    char user[] = "slow";
    for (const Case& k : cases) {
        Drain();  // an earlier test's slow transaction may still have its alert queued
        Alerts().clear();
        QuoteRec q{3, 3.5, "SLOW"};
        TFTXInfoRec info{};
        info.reqTimeStamp = k.from;
        info.resTimeStamp = k.to;
        info.reqClassId = kQuoteID;
        info.reqClassImage = &q;
        ManageTXAlert(&info, user, AppDict());
        Drain();
        ASSERT_EQ(Alerts().size(), k.alert ? 1u : 0u) << k.from << " " << k.to;
        if (k.alert) {
            EXPECT_EQ(Alerts()[0].RoundTrip, 600u);
            EXPECT_STREQ(Alerts()[0].OperatorID, "slow");
            EXPECT_EQ(Alerts()[0].EntityID, static_cast<unsigned long>(kQuoteID));
            EXPECT_NE(std::string(Alerts()[0].Entity).find("SLOW"), std::string::npos);
        }
    }
    // The measure itself keeps its day edge.
    EXPECT_LT(diffmtime(235959999, 1000), 0);
    EXPECT_EQ(diffmtime(101500000, 101501250), 1250);
}

TEST(ServeTrans, AClosedPendingTransactionIsTracedAndAlerted) {
    // A close 600 ms after the arrival, and one at once.
    for (long late : {600000L, 0L}) {
        Alerts().clear();
        Lines().clear();
        GCTimeStamp now{};
        GCGetTimeStamp(&now);
        GCTimeStamp start = now;
        start.tv_usec -= late;
        while (start.tv_usec < 0) {
            start.tv_usec += 1000000;
            start.tv_sec--;
        }
        GC_CLASS_TRANS_RESRec res{};
        res.SIB.ClassID = kQuoteID;
        res.SIB.TID = SIB_TRANSIDRec{1, 2, 3, {4, static_cast<unsigned long>(late + 1)}};
        QuoteRec q{1, 1.0, "ONE"};
        GCUSERDESCRec user{};
        std::strcpy(user.U.UserName, "closer");
        ASSERT_EQ(AddTransPending(&res, &q, sizeof q, &user, kOwner, const_cast<char*>("Quote"), start, 0), 0);
        GC_CLOSE_TRANSRec ct{late != 0 ? 3L : 0L, res.SIB.TID, 0};
        GC_CLASS_TRANS_RESRec back{};
        back.SIB.TID = res.SIB.TID;
        ASSERT_EQ(GetTransPendingEXT(&back, &ct, nullptr), 0);
        Drain();
        EXPECT_EQ(Alerts().size(), late != 0 ? 1u : 0u);
        EXPECT_EQ(TXLines(late != 0 ? TFEWarning : TFEInfo), 1);
    }
}

TEST(ServeTrans, TheCloseCallbackSeesEveryClose) {
    static int seen = 0;
    static std::string name;
    GCSetCloseTxCallBack([](void* info, char* user) {
        seen++;
        name = user;
        return static_cast<TFTXInfoPtr>(info)->reqClassId == static_cast<unsigned long>(kQuoteID) ? 0 : 1;
    });
    Client c;
    ASSERT_TRUE(c.Login("callback", 48));
    TheOwner() = Owner{};
    EXPECT_EQ(c.Ask("trans112 class=500 ca=0" + Tid(48, 1, 1) + kObject, 113).at("Result"), "0");
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(name, "callback");
    GCSetCloseTxCallBack(nullptr);
    EXPECT_EQ(GetCurrentEntityAction(), TraceAction);
    EXPECT_NE(GetCurrentTXResDesc(), nullptr);
}

}  // namespace
