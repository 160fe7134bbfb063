// Dual conversations under the gateway engine stand-in: the open of both halves by service with
// its one answer to the host, the calls refused on a pair, close and loss with their one broken
// notification, and every request kind sent on the half of its class or record, its answers
// relayed under the pair's identifier and its relay record living exactly as long as it must.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QVConversation.h"
#include "QVDual.h"
#include "QVTransactionSupport.h"
#include "vunrt.h"

namespace {

using namespace qvtxtest;
using qvapitest::gLines;
using qvapitest::Traced;
using qvtest::GatewayScript;

// Class 9501 goes to the first half, 30014 and 9502 to the second; others to the first.
const char kRouting[] = "# test routing\n9501=FIRST\n30014=SECOND\n9502=SECOND\n";

// The static initialiser registers the environment before main, so its set-up precedes the first
// test.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new RoutedStart("qvdualstub", kRouting, qvapitest::Collect));

// One call of the open callback. The fields are copied out of the result structure, so nothing
// here depends on how long that structure lives.
struct Opened {
    long conv;
    long result;
    unsigned long clientID;
    unsigned long reqID;
};
std::vector<Opened> gOpens;
// Pairs of conversation identifier and reason. Tests check the size as well as the content,
// because a pair must report its end once and not once per half.
std::vector<std::pair<long, QVBrokenTypeEnum>> gBrokens;
void OnOpen(long conv, long result, QVOpenResStruct* res) { gOpens.push_back({conv, result, res->ClientID, res->ReqID}); }
void OnBroken(long conv, QVBrokenTypeEnum t) { gBrokens.push_back({conv, t}); }

std::vector<unsigned long> gCreated;  // sockets made, in order
std::vector<std::string> gLookups;    // services looked up, in order
// Stands in for the sending of a service lookup: it notes the service asked for and reports
// success with 0. The answer comes later, when a test calls Resolve.
long LookupSender(unsigned long, VUN_JNV_NAMERec* req) {
    gLookups.emplace_back(req->TypeOfService);
    return 0;
}

// What the host's request callbacks saw, as text.
std::vector<std::string> gCalls;
// Callbacks of different kinds write to the same list, so one comparison checks their order,
// identifiers and number together.
void Call(const std::string& s) { gCalls.push_back(s); }
std::string N(long v) { return std::to_string(v); }
void OnTx(long conv, unsigned long req, QVSendTransactionResStruct* r) {
    Call("tx " + N(conv) + " " + N(static_cast<long>(req)) + " status=" + N(r->TransactionStatus));
}
// Two outcomes are kept apart: rc is the code passed to the callback, and status tells a start
// from a stop.
void OnSub(long conv, unsigned long req, long rc, QVSubscribeResStruct* r) {
    Call("sub " + N(conv) + " " + N(static_cast<long>(req)) + " rc=" + N(rc) + " status=" + N(r->SubscribeStatus));
}
void OnNotify(long conv, unsigned long req, QVEventTypeEnum ev, QVNotifySubscribeResStruct*) {
    Call("notify " + N(conv) + " " + N(static_cast<long>(req)) + " event=" + N(ev));
}
void OnQueryCreate(long conv, unsigned long req, QVQueryCreateResStruct* r) {
    Call("qcreate " + N(conv) + " " + N(static_cast<long>(req)) + " result=" + N(r->Result));
}
// The row callback is given no request identifier, so the text carries the query key instead.
void OnRow(long conv, QVQueryNotifyStruct* row) { Call("row " + N(conv) + " key=" + N(static_cast<long>(row->QueryKey))); }
void OnRows(long conv, unsigned long req, unsigned long key, QVQueryRowsEnum r) {
    Call("rows " + N(conv) + " " + N(static_cast<long>(req)) + " key=" + N(static_cast<long>(key)) + " r=" + N(r));
}
void OnQueryDestroy(long conv, unsigned long req, unsigned long key, QVQueryDestroyEnum r) {
    Call("qdestroy " + N(conv) + " " + N(static_cast<long>(req)) + " key=" + N(static_cast<long>(key)) + " r=" + N(r));
}
void OnFilterCreate(long conv, unsigned long req, unsigned long id, QVFilterCreateEnum r) {
    Call("fcreate " + N(conv) + " " + N(static_cast<long>(req)) + " id=" + N(static_cast<long>(id)) + " r=" + N(r));
}
void OnFilterSet(long conv, unsigned long req, unsigned long id, QVFilterSetEnum r) {
    Call("fset " + N(conv) + " " + N(static_cast<long>(req)) + " id=" + N(static_cast<long>(id)) + " r=" + N(r));
}
void OnFilterDestroy(long conv, unsigned long req, unsigned long id, QVFilterDestroyEnum r) {
    Call("fdestroy " + N(conv) + " " + N(static_cast<long>(req)) + " id=" + N(static_cast<long>(id)) + " r=" + N(r));
}

// Returns the immediate result of the call; the outcome of the logins arrives through OnOpen. The
// first half logs in with client and the second with client + 1, so 7 gives 7 and 8. The casts are
// there because the call takes non-const strings.
long OpenDual(unsigned long client, unsigned long reqID, const char* service = "FIRST|SECOND") {
    QVRevision rev{1, 2, 3};
    return QVOpenConversationExt(const_cast<char*>("ap.example"), 7000, QVUserTrader, client,
                                 const_cast<char*>("trader"), const_cast<char*>("secret"), &rev, 99, OnOpen, OnBroken,
                                 reqID, const_cast<char*>(service), nullptr);
}

// A null descriptor means that the library no longer knows the socket, which is how tests see that
// a half is really gone.
bool Registered(unsigned long socket) { return GetConversDesc(socket, nullptr, "test") != nullptr; }

// Injects the deletion of the socket's record, which the library takes as the loss of that half's
// connection.
void Lose(unsigned long socket) {
    GC_SOCKETRec s{};
    s.SocketID = socket;
    qvtest::GatewayInjectAnswer(GC_SOCKET_ID, &s, static_cast<long>(socket), 0, EntityDEL);
}

// Answers the login of one half. On success the identifiers are built from the socket number, so
// for socket 12 they are 112 and 212, and a test can tell from a transaction identifier which half
// made it.
void LoginResult(unsigned long socket, unsigned long cid, SIB_LOGINRESULTEnum result) {
    if (result == SIB_LoginOK) {
        const SIB_TRANSIDRec ids{100 + socket, 200 + socket, cid, {0, 0}};
        AnswerLogin(socket, 2, &ids);
        return;
    }
    // A refused login carries no identifiers, so the answer is built directly with the wanted
    // result code.
    GC_LOGIN_RESRec res{};
    res.SocketID = socket;
    res.SIB.Result = result;
    res.SIB.Revision = 2;
    qvtest::GatewayInjectAnswer(GC_LOGIN_RES_ID, &res, static_cast<long>(socket), 1);
}

// A half's lookup answered: its access-point login and the address of the service; the real
// conversation opened there.
unsigned long Resolve(unsigned long lookup, const char* name) {
    // The lookup socket has to be logged in before the name answer means anything; that answer
    // then makes the library open a second socket, to the service itself.
    AnswerLogin(lookup);
    VUN_JNV_NAMERec ans{};
    std::strcpy(ans.Protocol, "ZUB");
    std::strcpy(ans.ClassOfService, "ACCESS_POINT");
    std::strcpy(ans.TypeOfService, name);
    std::strcpy(ans.ServiceName, "PRX");
    std::strcpy(ans.Info, "127.0.0.1|7100");
    // The handler installed by SetUp appends each accepted socket to gCreated. Comparing sizes
    // gives 0 when the answer opened nothing, instead of returning an older socket by mistake.
    const size_t before = gCreated.size();
    QVSendTransactionResStruct res{};
    res.ResultClassID = VUN_JNV_NAME_ID;
    res.ResultObject = &ans;
    ServiceTxResponse(static_cast<long>(lookup), 0, &res);
    return gCreated.size() > before ? gCreated.back() : 0;
}

// conv is the identifier the host was given, which equals that of one half. Zeros mean that the
// opening did not get that far.
struct PairIds {
    unsigned long first = 0, second = 0;
    long conv = 0;
};

// Each test starts with empty records and a running library. The usual path is OpenPair, then host
// calls on conv, then answers injected on the socket of one half.
class Dual : public ::testing::Test {
  protected:
    void SetUp() override {
        gOpens.clear();
        gBrokens.clear();
        gCreated.clear();
        gLookups.clear();
        gCalls.clear();
        gLines.clear();
        UseTxGateway(gw);
        // The gateway is reached through the global pointer, since the lambda captures nothing.
        // The socket number is read after Handle has run, and a refused add is left out of
        // gCreated.
        GatewayScript().handler = [](long c, EntityAction a, void* e) {
            const long r = gTxGateway->Handle(c, a, e);
            if (c == GC_SOCKET_ID && a == EntityADD && r == 0) gCreated.push_back(static_cast<GC_SOCKETRec*>(e)->SocketID);
            return r;
        };
        QVSetLookupSender(LookupSender);
        OP_BLev.store(QVLevel_Full);
    }
    void TearDown() override {
        // A test may itself have shut the library down, so the state is checked first. QVStart is
        // needed in both cases, for the next test expects a started library.
        OP_BLev.store(QVLevel_Error);
        // Whatever a test left open goes; the library starts again for the next.
        if (GetLibState() == IxoStarted) QVShutdown();
        ASSERT_EQ(QVStart(), 0);
        QVSetLookupSender(nullptr);
        // The handler leads to gw, a member of this fixture, so it is removed before the fixture
        // is destroyed.
        GatewayScript().handler = nullptr;
    }

    // Opens a pair and logs both halves in, the first half's login answered first.
    PairIds OpenPair(unsigned long reqID = 40) {
        PairIds p;
        gCreated.clear();
        EXPECT_EQ(OpenDual(7, reqID), 0);
        // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in
        // this function. The check below stops before a missing socket is read.
        EXPECT_EQ(gCreated.size(), 2u);
        if (gCreated.size() != 2) return p;
        // The two lookup sockets are noted first, because Resolve adds the sockets of the real
        // conversations to the same list.
        const unsigned long l1 = gCreated[0], l2 = gCreated[1];
        p.first = Resolve(l1, "FIRST");
        p.second = Resolve(l2, "SECOND");
        // The first half answers first, so the host is given the identifier of the second: in
        // tests that use this function p.conv equals p.second.
        LoginResult(p.first, 7, SIB_LoginOK);
        LoginResult(p.second, 8, SIB_LoginOK);
        EXPECT_EQ(gOpens.size(), 1u);
        if (!gOpens.empty()) p.conv = gOpens.back().conv;
        // The open has been checked here, so tests start with an empty list and count just their
        // own opens.
        gOpens.clear();
        return p;
    }

    TxGateway gw;
};

TEST_F(Dual, BothHalvesLogInAndTheHostHearsOnceWithTheHalfThatAnsweredSecond) {
    for (bool firstAnswersFirst : {true, false}) {
        SCOPED_TRACE(firstAnswersFirst);
        gOpens.clear();
        gCreated.clear();
        gLookups.clear();
        ASSERT_EQ(OpenDual(7, 40), 0);
        ASSERT_EQ(gCreated.size(), 2u);
        const unsigned long first = Resolve(gCreated[0], "FIRST");
        const unsigned long second = Resolve(gCreated[1], "SECOND");
        EXPECT_EQ(gLookups, (std::vector<std::string>{"FIRST", "SECOND"}));
        // The halves log in with the host's client identifier and the next one.
        const auto logins = qvtest::GatewaySent<GC_LOGIN_REQRec>(GC_LOGIN_REQ_ID);
        // Two logins belong to the lookups and two to the services. The service logins come last,
        // so they are read from the end of the list.
        ASSERT_GE(logins.size(), 4u);
        EXPECT_EQ(logins[logins.size() - 2].SIB.CID, 7u);
        EXPECT_EQ(logins[logins.size() - 1].SIB.CID, 8u);
        if (firstAnswersFirst) {
            LoginResult(first, 7, SIB_LoginOK);
            // One successful login is not enough for an answer; the host has to wait until both
            // halves are in.
            EXPECT_TRUE(gOpens.empty());
            LoginResult(second, 8, SIB_LoginOK);
        } else {
            LoginResult(second, 8, SIB_LoginOK);
            EXPECT_TRUE(gOpens.empty());
            LoginResult(first, 7, SIB_LoginOK);
        }
        ASSERT_EQ(gOpens.size(), 1u);
        // The pair takes the identifier of the half whose login completed it.
        const long conv = static_cast<long>(firstAnswersFirst ? second : first);
        EXPECT_EQ(gOpens[0].conv, conv);
        EXPECT_EQ(gOpens[0].result, 0);
        // The host sees its own client identifier, 7, even when the half that completed the open
        // logged in with 8.
        EXPECT_EQ(gOpens[0].clientID, 7u);
        EXPECT_EQ(gOpens[0].reqID, 40u);
        // Either half's identifier finds the pair.
        long a = 0, b = 0;
        // The halves come back in service order whichever identifier is asked with, and whichever
        // half answered first.
        ASSERT_TRUE(VoskHalves(static_cast<long>(first), &a, &b));
        EXPECT_EQ(a, static_cast<long>(first));
        EXPECT_EQ(b, static_cast<long>(second));
        ASSERT_TRUE(VoskHalves(static_cast<long>(second), &a, &b));
        EXPECT_EQ(VoskShownConvId(static_cast<long>(first)), conv);
        // Ending the pair also frees request identifier 40, which the second round opens with
        // again.
        EXPECT_EQ(QVCloseConversation(conv), 0);
        EXPECT_EQ(gBrokens.size(), 1u);
        gBrokens.clear();
    }
}

TEST_F(Dual, CallsThatCannotServeAPairAnswerMinus38ForEitherHalf) {
    const PairIds p = OpenPair();
    // One of these is the identifier the host holds and the other is not, yet both have to be
    // recognised as belonging to a pair.
    for (unsigned long half : {p.first, p.second}) {
        gLines.clear();
        const long id = static_cast<long>(half);
        EXPECT_EQ(QVGetConversationSocket(id), -38);
        EXPECT_TRUE(Traced("QVGetConversationSocket is not available on VOSK conversations"));
        QVTransactionID tid{};
        EXPECT_EQ(QVMakeTransactionID(id, &tid), -38);
        EXPECT_TRUE(Traced("QVMakeTransactionID: cannot manage VOSK ConversationID, use QVMakeTransactionIDExt instead."));
        // The null argument makes no difference here: the call is refused because the conversation
        // is dual.
        EXPECT_EQ(QVQueryTransactionStatus(id, 1, &tid, nullptr, 0), -38);
        EXPECT_TRUE(Traced("QVQueryTransactionStatus: this feature is not available on VOSK conversations"));
    }
}

TEST_F(Dual, AFailedHalfEndsThePairWithOneAnswer) {
    // answerIsFirst tells whose identifier the failed open must carry, which is that of the
    // refused half and not that of the half that answered last.
    struct Row {
        SIB_LOGINRESULTEnum first, second;
        bool secondAnswersFirst;
        bool answerIsFirst;
        long result;
    };
    // The first two rows differ in order alone and expect the same answer. In the last row both
    // logins are refused: the first half's code is reported, and the second refusal adds no
    // further answer.
    const Row rows[] = {
        {SIB_LoginInvalPWD, SIB_LoginOK, false, true, QVInvalidPassword},
        {SIB_LoginInvalPWD, SIB_LoginOK, true, true, QVInvalidPassword},
        {SIB_LoginOK, SIB_LoginInvalUSR, false, false, QVInvalidUserName},
        {SIB_LoginInvalPWD, SIB_LoginInvalUSR, false, true, QVInvalidPassword},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(N(r.first) + "/" + N(r.second) + (r.secondAnswersFirst ? " second first" : ""));
        gOpens.clear();
        gBrokens.clear();
        gCreated.clear();
        gLines.clear();
        // The same request identifier serves all rows, so a pair left behind by one row would make
        // the next open fail.
        ASSERT_EQ(OpenDual(7, 41), 0);
        const unsigned long first = Resolve(gCreated[0], "FIRST");
        const unsigned long second = Resolve(gCreated[1], "SECOND");
        if (r.secondAnswersFirst) {
            LoginResult(second, 8, r.second);
            LoginResult(first, 7, r.first);
        } else {
            LoginResult(first, 7, r.first);
            LoginResult(second, 8, r.second);
        }
        ASSERT_EQ(gOpens.size(), 1u);
        EXPECT_EQ(gOpens[0].conv, static_cast<long>(r.answerIsFirst ? first : second));
        EXPECT_EQ(gOpens[0].result, r.result);
        EXPECT_EQ(gOpens[0].clientID, 7u);
        // The half that logged in is closed, silently; nothing of the pair is left.
        EXPECT_FALSE(Registered(first));
        EXPECT_FALSE(Registered(second));
        EXPECT_TRUE(gBrokens.empty());
        // This line would show that closing the surviving half looked for a pair that had already
        // been removed.
        EXPECT_FALSE(Traced("VoskNotifyBrokenProc: voskConvDesc not found"));
        long a = 0, b = 0;
        EXPECT_FALSE(VoskHalves(static_cast<long>(first), &a, &b));
        // The search by request identifier is made under the lock that guards the pairs.
        lockVosk();
        EXPECT_EQ(getVoskConvDescByReqId(41), nullptr);
        unlockVosk();
    }
}

TEST_F(Dual, AHalfLostAfterItsLoginWhileTheOtherOpensFailsTheOpenOnce) {
    for (bool loseFirst : {true, false}) {
        SCOPED_TRACE(loseFirst ? "first lost" : "second lost");
        gOpens.clear();
        gBrokens.clear();
        gCreated.clear();
        gLines.clear();
        ASSERT_EQ(OpenDual(7, 46), 0);
        const unsigned long first = Resolve(gCreated[0], "FIRST");
        const unsigned long second = Resolve(gCreated[1], "SECOND");
        const unsigned long lost = loseFirst ? first : second;
        const unsigned long other = loseFirst ? second : first;
        // The lost half keeps the client identifier of its place in the pair: 7 for the first, 8
        // for the second.
        LoginResult(lost, loseFirst ? 7 : 8, SIB_LoginOK);
        Lose(lost);
        // The loss by itself tells the host nothing yet. The failure is reported when the other
        // half has answered its login.
        EXPECT_TRUE(gOpens.empty());
        LoginResult(other, loseFirst ? 8 : 7, SIB_LoginOK);
        // The host never holds a pair with a dead half: the open fails, naming the lost half.
        ASSERT_EQ(gOpens.size(), 1u);
        EXPECT_EQ(gOpens[0].conv, static_cast<long>(lost));
        // The lost half had logged in successfully, so there is no login code to pass on and the
        // general error is given.
        EXPECT_EQ(gOpens[0].result, QVGenericError);
        EXPECT_FALSE(Registered(first));
        EXPECT_FALSE(Registered(second));
        EXPECT_TRUE(gBrokens.empty());
        EXPECT_FALSE(Traced("VoskNotifyBrokenProc: voskConvDesc not found"));
        lockVosk();
        EXPECT_EQ(getVoskConvDescByReqId(46), nullptr);
        unlockVosk();
    }
}

TEST_F(Dual, SecondHalfRefusedInsideTheOpenGivesItsCodeAndNoCallbackEver) {
    // The first half can use 65535, but the second would need 65535 + 1 = 65536, which is refused.
    // The host learns this from the return value, so a later callback would be a second answer.
    EXPECT_EQ(OpenDual(65535, 42), QVInvalidCID);
    ASSERT_EQ(gCreated.size(), 1u);  // the second half never started
    EXPECT_TRUE(Traced("QVOpenConversationAttempt returned error(-13) over VOSK conversation #2"));
    const unsigned long first = Resolve(gCreated[0], "FIRST");
    // The first half was already on its way when the open failed. Its late login has to end with
    // the socket closed and the host not called.
    LoginResult(first, 65535, SIB_LoginOK);
    EXPECT_TRUE(gOpens.empty());
    EXPECT_FALSE(Registered(first));
    EXPECT_TRUE(gBrokens.empty());
    lockVosk();
    EXPECT_EQ(getVoskConvDescByReqId(42), nullptr);
    unlockVosk();
}

TEST_F(Dual, RefusedOpensStartNoHalf) {
    struct Row {
        const char* service;
        const char* line;
    };
    // The names in the first row are well formed, but no routing file exists for that pair. The
    // other two rows fail earlier, while the service string is taken apart.
    const Row rows[] = {
        {"FIRST|THIRD", "_loadVoskDispatcherMap: loading dispatcher file"},
        {"FIRST|", "getNewQVVoskConvDescriptorStruct: 2# [strtok failure]"},
        {"../FIRST|SECOND", "getNewQVVoskConvDescriptorStruct: 1# servname invalid: ../FIRST"},
    };
    for (const Row& r : rows) {
        gLines.clear();
        gCreated.clear();
        // The three refusals share the code -2, so the trace line is what tells the reasons apart.
        EXPECT_EQ(OpenDual(7, 43, r.service), -2) << r.service;
        EXPECT_TRUE(gCreated.empty());
        EXPECT_TRUE(Traced(r.line)) << r.line;
        EXPECT_TRUE(Traced("Attempt opening VOSK conversation"));
    }
    // A request identifier held by a pair, opening or open, is refused.
    ASSERT_EQ(OpenDual(7, 44), 0);
    // Emptied after the first open, so that a socket found below could come from the refused
    // second open alone.
    gCreated.clear();
    gLines.clear();
    EXPECT_EQ(OpenDual(7, 44), -2);
    EXPECT_TRUE(gCreated.empty());
    EXPECT_TRUE(Traced("ReqID specified is already bound with an opening VOSK conversation"));
}

TEST_F(Dual, ALostHalfClosesTheOtherAndTheHostHearsOnce) {
    for (bool loseFirst : {true, false}) {
        gBrokens.clear();
        // Each round opens with request identifier 40, so the second round also shows that a lost
        // pair gives its identifier back.
        const PairIds p = OpenPair();
        Lose(loseFirst ? p.first : p.second);
        EXPECT_FALSE(Registered(p.first));
        EXPECT_FALSE(Registered(p.second));
        ASSERT_EQ(gBrokens.size(), 1u);
        // The host knows the pair as p.conv, and that is reported even when the other half was the
        // one lost.
        EXPECT_EQ(gBrokens[0].first, p.conv);
        EXPECT_EQ(gBrokens[0].second, QVConnectionLost);
        // A later notice of either half is no pair's any more.
        Lose(p.first);
        Lose(p.second);
        EXPECT_EQ(gBrokens.size(), 1u);
    }
}

TEST_F(Dual, CloseOnThePairClosesBothHalvesWithOneBrokenCallback) {
    const PairIds p = OpenPair();
    EXPECT_EQ(QVCloseConversation(p.conv), 0);
    EXPECT_FALSE(Registered(p.first));
    EXPECT_FALSE(Registered(p.second));
    ASSERT_EQ(gBrokens.size(), 1u);
    EXPECT_EQ(gBrokens[0].first, p.conv);
    EXPECT_EQ(gBrokens[0].second, QVConnectionClosed);
    // The identifier became invalid with the first close, so closing again is an error and not a
    // silent success.
    EXPECT_EQ(QVCloseConversation(p.conv), QVInvalidConvIdError);
    // The request identifier is free again.
    const PairIds q = OpenPair();
    EXPECT_NE(q.conv, 0);
}

// Calls back into the library while it is still ending the pair. The shutdown must neither close
// the halves again nor report the break a second time.
void ShutDownOnBreak(long conv, QVBrokenTypeEnum t) {
    gBrokens.push_back({conv, t});
    QVShutdown();
}

TEST_F(Dual, ShutdownInsideThePairsBrokenCallbackEnds) {
    for (bool lose : {false, true}) {
        gBrokens.clear();
        gCreated.clear();
        QVRevision rev{1, 2, 3};
        // Opened here directly because OpenDual passes OnBroken, and this test needs the callback
        // that shuts the library down.
        ASSERT_EQ(QVOpenConversationExt(const_cast<char*>("ap.example"), 7000, QVUserTrader, 7,
                                        const_cast<char*>("trader"), const_cast<char*>("secret"), &rev, 99, OnOpen,
                                        ShutDownOnBreak, 45, const_cast<char*>("FIRST|SECOND"), nullptr),
                  0);
        const unsigned long first = Resolve(gCreated[0], "FIRST");
        const unsigned long second = Resolve(gCreated[1], "SECOND");
        LoginResult(first, 7, SIB_LoginOK);
        LoginResult(second, 8, SIB_LoginOK);
        ASSERT_EQ(gOpens.size(), 1u);
        // Emptied for the next round, which again expects exactly one open.
        gOpens.clear();
        if (lose)
            Lose(first);
        else
            QVCloseConversation(static_cast<long>(second));
        // Exactly one call shows that the shutdown inside the callback did not lead to another
        // callback for the same pair.
        ASSERT_EQ(gBrokens.size(), 1u);
        EXPECT_EQ(gBrokens[0].second, lose ? QVConnectionLost : QVConnectionClosed);
        // The shutdown has finished by the time control is back here, although it was begun from
        // inside a callback.
        EXPECT_EQ(GetLibState(), IxoInitialized);
        EXPECT_FALSE(Registered(first));
        EXPECT_FALSE(Registered(second));
        // The next round opens a new pair and needs the library running again.
        ASSERT_EQ(QVStart(), 0);
    }
}

TEST_F(Dual, EnumerationMeetsAPairOnce) {
    const PairIds p = OpenPair();
    // A lambda converts to a plain function pointer when it captures nothing, so the list is
    // static and has to be emptied by hand.
    static std::vector<std::pair<long, int>> seen;
    seen.clear();
    auto proc = [](long conv, int size) { seen.push_back({conv, size}); };
    // The second half met reports the pair when the first had nothing queued.
    EXPECT_EQ(VoskEnumConversation(static_cast<long>(p.first), 0, proc), 1);
    EXPECT_EQ(VoskEnumConversation(static_cast<long>(p.second), 3, proc), 0);
    EXPECT_EQ(seen, (std::vector<std::pair<long, int>>{{static_cast<long>(p.second), 3}}));
    // The first half met reports it when it has data queued, and the second then not.
    seen.clear();
    // Here the half met first has 5 queued and is reported at once. The 2 queued on the other half
    // then cause no second report.
    EXPECT_EQ(VoskEnumConversation(static_cast<long>(p.second), 5, proc), 1);
    EXPECT_EQ(VoskEnumConversation(static_cast<long>(p.first), 2, proc), 0);
    EXPECT_EQ(seen, (std::vector<std::pair<long, int>>{{static_cast<long>(p.second), 5}}));
    // An identifier that belongs to no pair gives -1, and the callback is not called.
    EXPECT_EQ(VoskEnumConversation(12345, 0, proc), -1);
}

TEST_F(Dual, APairEndedBetweenItsHalvesLeavesNoEnumerationMarkForTheNext) {
    static std::vector<std::pair<long, int>> seen;
    auto proc = [](long conv, int size) { seen.push_back({conv, size}); };
    const PairIds p = OpenPair();
    // The enumeration meets the first half; the pair ends before it meets the second.
    EXPECT_EQ(VoskEnumConversation(static_cast<long>(p.first), 0, proc), 1);
    EXPECT_EQ(QVCloseConversation(p.conv), 0);
    // The freed identifiers serve a new pair, which is met afresh.
    const PairIds q = OpenPair();
    // The test needs the identifier to be used again: with a different one a leftover mark could
    // not be mistaken for the new pair's.
    ASSERT_EQ(q.conv, p.conv);
    seen.clear();
    // A mark left by the ended pair would make this count as the second meeting and give 0 instead
    // of 1.
    EXPECT_EQ(VoskEnumConversation(static_cast<long>(q.first), 0, proc), 1);
    EXPECT_EQ(VoskEnumConversation(static_cast<long>(q.second), 3, proc), 0);
    EXPECT_EQ(seen, (std::vector<std::pair<long, int>>{{static_cast<long>(q.second), 3}}));
}

TEST_F(Dual, TransactionsGoToTheHalfOfTheirClassAndAnswerUnderThePair) {
    const PairIds p = OpenPair();
    TOrder order{};
    order.Qty = 5;
    TFastOrder fast{3, 1.5};
    struct Row {
        unsigned long classID;
        void* object;
        unsigned long half;
    };
    // The routing file sends the first of these classes to FIRST and the other two to SECOND, so
    // both halves are used.
    const Row rows[] = {{kOrder, &order, p.first}, {kFastOrder, &fast, p.second}, {kResult, &order, p.second}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.classID);
        gCalls.clear();
        QVTransactionID tid{};
        ASSERT_EQ(QVMakeTransactionIDExt(p.conv, r.classID, &tid), 0);
        // The identifier carries the ids of the half that sends it.
        EXPECT_EQ(tid.BusinessServiceID, 100 + r.half);
        EXPECT_EQ(tid.ClientID, r.half == p.first ? 7u : 8u);
        // Discards what the gateway collected before, so that the next call returns just the
        // transaction sent below.
        gw.TakeNew();
        ASSERT_EQ(QVSendTransactionExt(p.conv, &tid, QVEntityADD, r.classID, 1, r.object, OnTx, 0, nullptr, 9), 0);
        const auto sent = gw.TakeNew();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].env.SocketID, r.half);
        // A second send of the same identifier while the first is pending is refused.
        EXPECT_EQ(QVSendTransactionExt(p.conv, &tid, QVEntityADD, r.classID, 1, r.object, OnTx, 0, nullptr, 9), -24);
        gLines.clear();
        AnswerTransaction(r.half, Wire(tid), r.classID);
        // The callback names the pair and the host's own request number, 9, whichever half
        // answered.
        EXPECT_EQ(gCalls, std::vector<std::string>{"tx " + N(p.conv) + " 9 status=0"});
        EXPECT_TRUE(Traced("CALL VoskQVSendTransactionResProcExt"));
        EXPECT_TRUE(Traced("RETURN VoskQVSendTransactionResProcExt"));
        // The record went with the answer: a repeated answer reaches nobody.
        gLines.clear();
        AnswerTransaction(r.half, Wire(tid), r.classID);
        EXPECT_EQ(gCalls.size(), 1u);

    }
    QVTransactionID tid{};
    ASSERT_EQ(QVMakeTransactionIDExt(p.conv, kOrder, &tid), 0);
    // The null callback is refused before a record is made, which is why the same identifier can
    // be used in the sends below.
    EXPECT_EQ(QVSendTransactionExt(p.conv, &tid, QVEntityADD, kOrder, 1, &order, nullptr, 0, nullptr, 9), -24);
    EXPECT_TRUE(Traced("User callbacks cannot be null"));
    // A send that fails on its half leaves no record: the identifier serves again.
    gw.sendResult = -1;
    EXPECT_EQ(QVSendTransactionExt(p.conv, &tid, QVEntityADD, kOrder, 1, &order, OnTx, 0, nullptr, 9), -2);
    gw.sendResult = 0;
    // A record left by the failed send would make this call answer -24, as the repeated send did
    // above.
    EXPECT_EQ(QVSendTransactionExt(p.conv, &tid, QVEntityADD, kOrder, 1, &order, OnTx, 0, nullptr, 9), 0);
    // A pending transaction hears of its half's close under the pair's identifier.
    gCalls.clear();
    EXPECT_EQ(QVCloseConversation(p.conv), 0);
    // This is the send just accepted, still without an answer when the pair closes. The host is
    // told through the transaction's own callback.
    EXPECT_EQ(gCalls, std::vector<std::string>{"tx " + N(p.conv) + " 9 status=" + N(QVTransConversationClosed)});
}

// id is the request number taken from the message that was sent, not the host's own. key is the
// subscription key chosen by the test in place of the server.
void AnswerStart(unsigned long socket, long id, unsigned long key, unsigned long classID,
                 SIB_SUBSCRIBERESULTEnum result = SIB_SubscribeOK) {
    GC_EXT_SUBSCRIBE_START_RESRec a{};
    a.SocketID = socket;
    a.SIB.ClassID = classID;
    a.SIB.Result = result;
    a.SIB.SubscribeKey = key;
    a.SIB.ReqID = static_cast<unsigned long>(id);
    qvtest::GatewayInjectAnswer(GC_EXT_SUBSCRIBE_START_RES_ID, &a, static_cast<long>(socket), 2);
}

// The stop answer carries no request number; the subscription is found by the key given in its
// start answer.
void AnswerStop(unsigned long socket, unsigned long key, unsigned long classID) {
    GC_EXT_SUBSCRIBE_STOP_RESRec a{};
    a.SocketID = socket;
    a.SIB.ClassID = classID;
    a.SIB.Result = SIB_SubscribeOK;
    a.SIB.SubscribeKey = key;
    qvtest::GatewayInjectAnswer(GC_EXT_SUBSCRIBE_STOP_RES_ID, &a, static_cast<long>(socket), 2);
}

// Returns a positive subscription number, which the stop and refresh calls take, or a negative
// error. The default callbacks can be replaced to test the refusal of a null one.
long Start(long conv, unsigned long classID, unsigned long reqID, QVSubscribeResProcExt res = OnSub,
           QVNotifySubscribeResProcExt notify = OnNotify) {
    return QVStartSubscribeClassExt(conv, static_cast<QVComunicationModeEnum>(0), static_cast<QVSubscribeFlowEnum>(0),
                                    classID, 0, nullptr, static_cast<QVQueryTypeEnum>(0), 0, nullptr, nullptr, res,
                                    notify, reqID, 0, nullptr);
}

TEST_F(Dual, SubscriptionsByClassAndTheirRecordsUntilTheStopAnswer) {
    const PairIds p = OpenPair();
    const long s1 = Start(p.conv, kOrder, 1);
    // A subscription is identified by request and class together, so request 1 may be used on both
    // halves at once.
    const long s2 = Start(p.conv, kResult, 1);  // the same request on another class
    ASSERT_GT(s1, 0);
    ASSERT_GT(s2, 0);
    const auto starts = qvtest::GatewaySent<GC_EXT_SUBSCRIBE_START_REQRec>(GC_EXT_SUBSCRIBE_START_REQ_ID);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].SocketID, p.first);
    EXPECT_EQ(starts[1].SocketID, p.second);
    gLines.clear();
    EXPECT_EQ(Start(p.conv, kOrder, 1), -24);
    EXPECT_TRUE(Traced("ReqID+ClassID specified is already bound with an VOSK subscription on this conversation"));
    EXPECT_EQ(Start(p.conv, kOrder, 2, OnSub, nullptr), -24);
    EXPECT_TRUE(Traced("User callbacks cannot be null"));
    // A start its half refuses leaves no record: the same request is refused the same way again.
    EXPECT_EQ(Start(p.conv, 9999, 3), QVInvalidClassIDError);
    EXPECT_EQ(Start(p.conv, 9999, 3), QVInvalidClassIDError);

    // The request numbers are read back from the messages sent, since the library puts its own
    // there.
    AnswerStart(p.first, starts[0].SIB.ReqID, 61, kOrder);
    AnswerStart(p.second, starts[1].SIB.ReqID, 62, kResult);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"sub " + N(p.conv) + " 1 rc=0 status=" + N(QVSubscribeStart),
                                                "sub " + N(p.conv) + " 1 rc=0 status=" + N(QVSubscribeStart)}));
    gCalls.clear();
    gLines.clear();
    // The class leads to the other half, where s1 is not known. The trace therefore hints at a
    // wrong class.
    EXPECT_EQ(QVStopSubscribeClass(p.conv, kResult, s1), -2);
    EXPECT_TRUE(Traced("hint: ClassID[9502] passed is the same used when subscription has been created?"));
    EXPECT_EQ(QVStopSubscribeClass(p.conv, kOrder, 999), -2);
    EXPECT_TRUE(Traced("_QVStopSubscribeClass: voskSubscrDesc not found"));
    ASSERT_EQ(QVStopSubscribeClass(p.conv, kOrder, s1), 0);
    const auto stops = qvtest::GatewaySent<GC_EXT_SUBSCRIBE_STOP_REQRec>(GC_EXT_SUBSCRIBE_STOP_REQ_ID);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].SocketID, p.first);
    // The stop answer reaches the host, and ends the record.
    AnswerStop(p.first, 61, kOrder);
    EXPECT_EQ(gCalls, std::vector<std::string>{"sub " + N(p.conv) + " 1 rc=0 status=" + N(QVSubscribeStop)});
    // With the record gone the subscription number is unknown, both to a second stop and to a
    // refresh.
    EXPECT_EQ(QVStopSubscribeClass(p.conv, kOrder, s1), -2);
    EXPECT_EQ(QVRefreshEntity(p.conv, kOrder, s1, nullptr, 0), -2);
    // The same request and class are accepted again because the stop answer removed the old
    // record.
    ASSERT_GT(Start(p.conv, kOrder, 1), 0);
    // The other subscription hears of its half's close through its relay.
    gCalls.clear();
    QVCloseConversation(p.conv);
    // The two are the subscription to kResult and the one to kOrder started just above, which has
    // not even had its start answer. Both use request 1, so their texts are equal and are counted.
    EXPECT_EQ(std::count(gCalls.begin(), gCalls.end(),
                         "notify " + N(p.conv) + " 1 event=" + N(QVConnectionBroken)),
              2);
}

// prog is the request number read from the message sent; it ties the answer to its query, for
// which the host has no key yet.
void AnswerQueryCreate(unsigned long socket, unsigned long prog, unsigned long key, SIB_QUERYRESULTEnum result) {
    GC_QUERY_RESRec a{};
    a.SocketID = socket;
    a.SIB.QueryKey = key;
    a.SIB.Result = result;
    a.SIB.ReqID = prog;
    qvtest::GatewayInjectAnswer(GC_QUERY_RES_ID, &a, static_cast<long>(socket), 4);
}

TEST_F(Dual, QueriesLiveFromTheirCreateToTheirDestroyAnswer) {
    const PairIds p = OpenPair();
    ASSERT_EQ(QVQueryCreate(p.conv, 1, 3, kResult, nullptr, OnQueryCreate, OnRow), 0);
    // Request 3 is still waiting for its create answer, so it cannot be given to another query.
    EXPECT_EQ(QVQueryCreate(p.conv, 1, 3, kResult, nullptr, OnQueryCreate, OnRow), -24);
    ASSERT_EQ(QVQueryCreate(p.conv, 1, 4, kOrder, nullptr, OnQueryCreate, OnRow), 0);
    const auto sent = qvtest::GatewaySent<GC_QUERY_REQRec>(GC_QUERY_REQ_ID);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].SocketID, p.second);
    EXPECT_EQ(sent[1].SocketID, p.first);
    // A failed create: the host hears, and the query is gone.
    AnswerQueryCreate(p.second, sent[0].SIB.ReqID, 50, SIB_BadParameters);
    EXPECT_EQ(gCalls, std::vector<std::string>{"qcreate " + N(p.conv) + " 3 result=1"});
    gLines.clear();
    EXPECT_EQ(QVQueryRows(p.conv, 50, 5, 1, 10, OnRows), -2);
    EXPECT_TRUE(Traced("_QVQueryRows: voskQueryDesc not found; hint: check if QueryKey is valid"));
    EXPECT_EQ(QVQueryDestroy(p.conv, 50, 5, OnQueryDestroy), -2);
    EXPECT_TRUE(Traced("_QVQueryDestroy: voskQueryDesc not found; hint: check if QueryKey is valid"));
    // A created one pages and is destroyed on its own half.
    gCalls.clear();
    AnswerQueryCreate(p.first, sent[1].SIB.ReqID, 51, SIB_QueryOK);
    ASSERT_EQ(QVQueryRows(p.conv, 51, 6, 1, 10, OnRows), 0);
    const auto rows = qvtest::GatewaySent<GC_QUERY_ROWS_REQRec>(GC_QUERY_ROWS_REQ_ID);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].SocketID, p.first);
    // The result field stays zero, which the host sees as r=0. No request number is set either,
    // yet the callback is given the 6 of the rows call.
    GC_QUERY_ROWS_RESRec ra{};
    ra.SocketID = p.first;
    ra.SIB.QueryKey = 51;
    qvtest::GatewayInjectAnswer(GC_QUERY_ROWS_RES_ID, &ra, static_cast<long>(p.first), 4);
    ASSERT_EQ(QVQueryDestroy(p.conv, 51, 7, OnQueryDestroy), 0);
    GC_QUERY_DESTROY_RESRec da{};
    da.SocketID = p.first;
    da.SIB.QueryKey = 51;
    da.SIB.ReqID = 7;
    da.SIB.Result = SIB_DestroyOK;
    qvtest::GatewayInjectAnswer(GC_QUERY_DESTROY_RES_ID, &da, static_cast<long>(p.first), 4);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"qcreate " + N(p.conv) + " 4 result=0",
                                                "rows " + N(p.conv) + " 6 key=51 r=0",
                                                "qdestroy " + N(p.conv) + " 7 key=51 r=0"}));
    // The destroy answer removed the record, so the key that worked before is now refused.
    EXPECT_EQ(QVQueryRows(p.conv, 51, 8, 1, 10, OnRows), -2);
    // An answer for a query the pair no longer has is traced and reaches nobody.
    gCalls.clear();
    gLines.clear();
    // The same answer is injected a second time, when its query has already been removed.
    qvtest::GatewayInjectAnswer(GC_QUERY_DESTROY_RES_ID, &da, static_cast<long>(p.first), 4);
    EXPECT_TRUE(gCalls.empty());
    // The request identifier of a finished query serves again.
    EXPECT_EQ(QVQueryCreate(p.conv, 1, 3, kResult, nullptr, OnQueryCreate, OnRow), 0);
}

// classID picks the type of answer. The result is a long because the three answers have different
// result types. prog matters for a create alone; set and destroy answers are matched by the filter
// identifier.
void AnswerFilter(long classID, unsigned long socket, unsigned long id, long result, unsigned long prog = 0) {
    if (classID == GC_FILTER_CREATE_RES_ID) {
        GC_FILTER_CREATE_RESRec a{};
        a.SocketID = socket;
        a.SIB.FilterID = id;
        a.SIB.Result = static_cast<SIB_FILTERCREATERESULTEnum>(result);
        a.SIB.ReqID = prog;
        qvtest::GatewayInjectAnswer(classID, &a, static_cast<long>(socket), 4);
    } else if (classID == GC_FILTER_SET_RES_ID) {
        GC_FILTER_SET_RESRec a{};
        a.SocketID = socket;
        a.SIB.FilterID = id;
        a.SIB.Result = static_cast<SIB_FILTERSETRESULTEnum>(result);
        qvtest::GatewayInjectAnswer(classID, &a, static_cast<long>(socket), 4);
    } else {
        GC_FILTER_DESTROY_RESRec a{};
        a.SocketID = socket;
        a.SIB.FilterID = id;
        a.SIB.Result = static_cast<SIB_FILTERDESTROYRESULTEnum>(result);
        qvtest::GatewayInjectAnswer(classID, &a, static_cast<long>(socket), 4);
    }
}

TEST_F(Dual, FiltersKeepTheirRecordUntilADestroySucceeds) {
    const PairIds p = OpenPair();
    char def[] = "Qty>1";
    ASSERT_EQ(QVFilterCreate(p.conv, 4, kOrder, 1, 5, def, OnFilterCreate), 0);
    // Request 4 has not been answered yet and already blocks a second create with the same number.
    EXPECT_EQ(QVFilterCreate(p.conv, 4, kOrder, 1, 5, def, OnFilterCreate), -24);
    ASSERT_EQ(QVFilterCreate(p.conv, 5, kResult, 1, 5, def, OnFilterCreate), 0);
    const auto creates = qvtest::GatewaySent<GC_FILTER_CREATE_REQRec>(GC_FILTER_CREATE_REQ_ID);
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].SocketID, p.first);
    EXPECT_EQ(creates[1].SocketID, p.second);
    AnswerFilter(GC_FILTER_CREATE_RES_ID, p.first, 77, SIB_FilterOK, creates[0].SIB.ReqID);
    // Both servers may give the same identifier: a request naming it is ambiguous.
    AnswerFilter(GC_FILTER_CREATE_RES_ID, p.second, 77, SIB_FilterOK, creates[1].SIB.ReqID);
    char val[] = "3";
    // A set call names no class, so the identifier alone has to tell the half. 77 exists on both
    // and gives -24; 78 exists on neither and gives -2.
    EXPECT_EQ(QVFilterSet(p.conv, 77, 8, 1, val, OnFilterSet), -24);
    EXPECT_EQ(QVFilterSet(p.conv, 78, 8, 1, val, OnFilterSet), -2);
    EXPECT_EQ(QVFilterDestroy(p.conv, 77, 9, OnFilterDestroy), -24);
    // A refused destroy keeps the filter: it is set and destroyed afterwards.
    gCalls.clear();
    ASSERT_EQ(QVFilterCreate(p.conv, 6, kOrder, 1, 5, def, OnFilterCreate), 0);
    const auto c3 = qvtest::GatewaySent<GC_FILTER_CREATE_REQRec>(GC_FILTER_CREATE_REQ_ID);
    // back() is the create sent last, the one for request 6, since the list still holds the two
    // earlier ones.
    AnswerFilter(GC_FILTER_CREATE_RES_ID, p.first, 90, SIB_FilterOK, c3.back().SIB.ReqID);
    ASSERT_EQ(QVFilterDestroy(p.conv, 90, 10, OnFilterDestroy), 0);
    // The refusal reaches the host as r=1, and the record stays because the filter still exists on
    // the server.
    AnswerFilter(GC_FILTER_DESTROY_RES_ID, p.first, 90, SIB_FilterDestroyINVALIDFILTERID);
    ASSERT_EQ(QVFilterSet(p.conv, 90, 11, 1, val, OnFilterSet), 0);
    AnswerFilter(GC_FILTER_SET_RES_ID, p.first, 90, SIB_FilterSetOK);
    ASSERT_EQ(QVFilterDestroy(p.conv, 90, 12, OnFilterDestroy), 0);
    AnswerFilter(GC_FILTER_DESTROY_RES_ID, p.first, 90, SIB_FilterDestroyOK);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"fcreate " + N(p.conv) + " 6 id=90 r=0",
                                                "fdestroy " + N(p.conv) + " 10 id=90 r=1",
                                                "fset " + N(p.conv) + " 11 id=90 r=0",
                                                "fdestroy " + N(p.conv) + " 12 id=90 r=0"}));
    // The second destroy succeeded and removed the record, so 90 is now unknown.
    EXPECT_EQ(QVFilterSet(p.conv, 90, 13, 1, val, OnFilterSet), -2);
    // Its creation's request identifier serves again; a failed create frees it too.
    ASSERT_EQ(QVFilterCreate(p.conv, 6, kOrder, 1, 5, def, OnFilterCreate), 0);
    const auto c4 = qvtest::GatewaySent<GC_FILTER_CREATE_REQRec>(GC_FILTER_CREATE_REQ_ID);
    // Identifier 0 with result 1 is a failed create. The next create with request 6 is accepted,
    // where a kept record would give -24.
    AnswerFilter(GC_FILTER_CREATE_RES_ID, p.first, 0, 1, c4.back().SIB.ReqID);
    EXPECT_EQ(QVFilterCreate(p.conv, 6, kOrder, 1, 5, def, OnFilterCreate), 0);
}

// Filled from the answering loop of the test and read after it, so the sending thread does not
// touch this list.
std::vector<long> gFastConvs;
void OnFastTx(long conv, unsigned long, QVSendTransactionResStruct*) { gFastConvs.push_back(conv); }

// Fast transactions sent on the pair by a second thread while the pump thread answers them.
TEST_F(Dual, FastTransactionsFromASecondThreadGoToTheirHalfAndAnswerUnderThePair) {
    const PairIds p = OpenPair();
    gFastConvs.clear();
    constexpr int kCount = 300;
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    // The thread uses the test's local variables by reference, so it is joined before they go out
    // of scope.
    std::thread sender([&] {
        for (int i = 0; i < kCount; i++) {
            QVTransactionID tid{};
            // A failure is skipped without a word, as sent is not raised and the count checked at
            // the end comes out too low.
            if (QVMakeTransactionIDExt(p.conv, kFastOrder, &tid) != 0) continue;
            TFastOrder o{i, 1.0};
            if (QVSendTransactionExt(p.conv, &tid, QVEntityADD, kFastOrder, 1, &o, OnFastTx, 0, nullptr,
                                     static_cast<unsigned long>(i)) == 0)
                sent++;
        }
        done = true;
    });
    std::vector<SentTx> all;
    for (;;) {
        // done is read before the queue is emptied. Read afterwards, it could turn true after the
        // last transactions were queued but not yet taken, and the loop would end without
        // answering them.
        const bool last = done.load();
        for (SentTx& tx : gw.TakeNew()) {
            // The answer goes back on the socket and with the identifier of the message that was
            // sent, as a server would do it.
            AnswerTransaction(tx.env.SocketID, tx.env.SIB.TID, kFastOrder);
            all.push_back(std::move(tx));
        }
        if (last) break;
        std::this_thread::yield();
    }
    sender.join();
    EXPECT_EQ(sent.load(), kCount);
    ASSERT_EQ(all.size(), static_cast<size_t>(kCount));
    for (const SentTx& tx : all) EXPECT_EQ(tx.env.SocketID, p.second);
    // The transactions left on the second half, but the callbacks have to name the pair, 300 times
    // the same identifier.
    EXPECT_EQ(gFastConvs, std::vector<long>(kCount, p.conv));
    EXPECT_EQ(gw.foreignSends, 0);
    // Every record went with its answer.
    lockVosk();
    // The lock is held while the descriptor and its map are read. numelem starts at -1, so a
    // descriptor that is not found fails the last check instead of passing as an empty map.
    QVVoskConvDescStruct* d = getVoskConvDescByConvId(p.conv);
    int numslot = 0, numelem = -1, hit = 0, cmin = 0, cmax = 0;
    unsigned long mem = 0, keys = 0;
    if (d != nullptr) QVHashStat(d->TxIdTransDescMap, &numslot, &numelem, &hit, &cmin, &cmax, &mem, &keys);
    unlockVosk();
    EXPECT_EQ(numelem, 0);
}

}  // namespace
