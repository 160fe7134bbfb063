// Dual conversations end to end: the library with the real gateway engine opens both halves by
// service through a Python access point on loopback, each half logged in to a Python gateway
// peer of its own; requests reach the peer of their class and answers come back under the pair.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "GatewayPeerProcess.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVTransactionSupport.h"

namespace {

using namespace qvtxtest;

const char kRouting[] = "9501=FIRST\n30014=SECOND\n9502=SECOND\n";

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new RoutedStart("qvdualpeer", kRouting, nullptr));

struct Opened {
    long conv;
    long result;
    unsigned long clientID;
};
std::vector<Opened> gOpens;
std::vector<std::pair<long, QVBrokenTypeEnum>> gBrokens;

// Which end callback asks for a shutdown (none by default), and what each of those calls answered.
enum class ShutdownFrom { kNone, kNotice, kClosedResult, kBroken };
ShutdownFrom gShutdownFrom = ShutdownFrom::kNone;
std::vector<long> gShutdowns;
void ShutdownIfFrom(ShutdownFrom road) {
    if (gShutdownFrom == road) gShutdowns.push_back(QVShutdown());
}

void OnOpen(long conv, long result, QVOpenResStruct* res) { gOpens.push_back({conv, result, res->ClientID}); }
void OnBroken(long conv, QVBrokenTypeEnum t) {
    gBrokens.push_back({conv, t});
    ShutdownIfFrom(ShutdownFrom::kBroken);
}

std::vector<std::string> gCalls;
std::string N(long v) { return std::to_string(v); }
void OnTx(long conv, unsigned long req, QVSendTransactionResStruct* r) {
    gCalls.push_back("tx " + N(conv) + " " + N(static_cast<long>(req)) + " status=" + N(r->TransactionStatus));
    if (r->TransactionStatus == QVTransConversationClosed) ShutdownIfFrom(ShutdownFrom::kClosedResult);
}
void OnSub(long conv, unsigned long req, long rc, QVSubscribeResStruct* r) {
    gCalls.push_back("sub " + N(conv) + " " + N(static_cast<long>(req)) + " rc=" + N(rc) + " status=" +
                     N(r->SubscribeStatus));
}
void OnNotify(long, unsigned long, QVEventTypeEnum event, QVNotifySubscribeResStruct*) {
    if (event == QVConnectionBroken) ShutdownIfFrom(ShutdownFrom::kNotice);
}
void OnQueryCreate(long conv, unsigned long req, QVQueryCreateResStruct* r) {
    gCalls.push_back("qcreate " + N(conv) + " " + N(static_cast<long>(req)) + " result=" + N(r->Result));
}
void OnRow(long, QVQueryNotifyStruct*) {}
void OnRows(long, unsigned long, unsigned long, QVQueryRowsEnum) {}
void OnQueryDestroy(long, unsigned long, unsigned long, QVQueryDestroyEnum) {}
void OnFilterCreate(long conv, unsigned long req, unsigned long id, QVFilterCreateEnum r) {
    gCalls.push_back("fcreate " + N(conv) + " " + N(static_cast<long>(req)) + " id=" + N(static_cast<long>(id)) +
                     " r=" + N(r));
}
void OnFilterSet(long conv, unsigned long req, unsigned long id, QVFilterSetEnum r) {
    gCalls.push_back("fset " + N(conv) + " " + N(static_cast<long>(req)) + " id=" + N(static_cast<long>(id)) +
                     " r=" + N(r));
}
void OnFilterDestroy(long conv, unsigned long req, unsigned long id, QVFilterDestroyEnum r) {
    gCalls.push_back("fdestroy " + N(conv) + " " + N(static_cast<long>(req)) + " id=" + N(static_cast<long>(id)) +
                     " r=" + N(r));
}

std::string HexOf(const std::string& text) {
    std::string out;
    char b[3];
    for (unsigned char c : text) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

std::vector<std::pair<long, int>> gEnumerated;
void OnEnum(long conv, int size) { gEnumerated.push_back({conv, size}); }
std::vector<long> gEnumSockets;
void OnEnumSocket(long conv, int, long) { gEnumSockets.push_back(conv); }

class DualPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        gOpens.clear();
        gBrokens.clear();
        gCalls.clear();
        gShutdownFrom = ShutdownFrom::kNone;
        gShutdowns.clear();
        for (auto* p : {&ap, &first, &second}) p->pump_step = [] { QVRun(); };
        apPort = ap.Port();
        firstPort = first.Port();
        secondPort = second.Port();
        ASSERT_GT(apPort, 0);
        ASSERT_GT(firstPort, 0);
        ASSERT_GT(secondPort, 0);
    }
    void TearDown() override {
        gShutdownFrom = ShutdownFrom::kNone;
        if (GetLibState() == IxoStarted) QVShutdown();
        ASSERT_EQ(QVStart(), 0);
    }

    long Open(unsigned long client) {
        QVRevision rev{1, 2, 3};
        return QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(apPort), QVUserTrader,
                                     client, const_cast<char*>("trader"), const_cast<char*>("secret"), &rev, 99,
                                     OnOpen, OnBroken, 40, const_cast<char*>("FIRST|SECOND"), nullptr);
    }

    // The access point answers the lookup on its newest connection: the service it was asked for
    // is found at the port of that service's peer. Returns the service asked for.
    std::string AnswerLookup() {
        ap.Cmd("login ok osid=1 serviceid=2");
        auto f = ap.Recv(98);
        const bool isFirst = f["obj"].find(HexOf("FIRST")) != std::string::npos;
        const std::string name = isFirst ? "FIRST" : "SECOND";
        const long port = isFirst ? firstPort : secondPort;
        ap.Cmd("tx result=0 reason=0 resclass=4217 obj=str65:ZUB,str257:ACCESS_POINT,str65:" + name +
               ",str1025:PRX,str1025:127.0.0.1|" + N(port));
        // The lookup conversation ends once the half is on its way.
        EXPECT_FALSE(ap.Wait("EOF").empty());
        return name;
    }

    // Opens a pair: both lookups answered, then each half's login as the table says.
    void OpenWith(unsigned long client, const std::string& firstLogin, const std::string& secondLogin) {
        ASSERT_EQ(Open(client), 0);
        ASSERT_FALSE(ap.Recv(100).empty());
        ASSERT_FALSE(ap.Recv(100).empty());
        // The newest lookup is the second half's.
        EXPECT_EQ(AnswerLookup(), "SECOND");
        auto login2 = second.Recv(100);
        EXPECT_EQ(login2["CID"], N(static_cast<long>(client) + 1));
        EXPECT_EQ(AnswerLookup(), "FIRST");
        auto login1 = first.Recv(100);
        EXPECT_EQ(login1["CID"], N(static_cast<long>(client)));
        first.Cmd(firstLogin);
        second.Cmd(secondLogin);
    }

    // The host's subscription to kResult under ReqID 3, carried by the second half.
    static long Subscribe(long conv, QVSubscribeResProcExt res = OnSub, QVNotifySubscribeResProcExt notify = OnNotify) {
        return QVStartSubscribeClassExt(conv, static_cast<QVComunicationModeEnum>(0), static_cast<QVSubscribeFlowEnum>(0),
                                        kResult, 0, nullptr, static_cast<QVQueryTypeEnum>(0), 0, nullptr, nullptr, res,
                                        notify, 3, 0, nullptr);
    }
    // That subscription started and answered under server key 5: its identifier, or 0.
    long SubscribedOnSecond(long conv, QVSubscribeResProcExt res = OnSub,
                            QVNotifySubscribeResProcExt notify = OnNotify) {
        const long sub = Subscribe(conv, res, notify);
        if (sub <= 0 || second.Recv(120).empty()) return 0;
        second.Cmd("sub ok key=5");
        return second.PumpUntil([] { return gCalls.size() == 1; }) ? sub : 0;
    }

    long OpenPair() {
        OpenWith(7, "login ok osid=21 serviceid=22 cid=7", "login ok osid=31 serviceid=32 cid=8");
        EXPECT_TRUE(ap.PumpUntil([] { return !gOpens.empty(); }));
        if (gOpens.empty()) return 0;
        EXPECT_EQ(gOpens.size(), 1u);
        EXPECT_EQ(gOpens[0].result, 0);
        EXPECT_EQ(gOpens[0].clientID, 7u);
        return gOpens[0].conv;
    }

    osptest::GatewayPeer ap{{"--listen", "0"}};
    osptest::GatewayPeer first{{"--listen", "0"}};
    osptest::GatewayPeer second{{"--listen", "0"}};
    long apPort = 0, firstPort = 0, secondPort = 0;
};

TEST_F(DualPeer, EveryRequestKindReachesThePeerOfItsClassAndAnswersUnderThePair) {
    const long conv = OpenPair();
    ASSERT_GT(conv, 0);

    // Transactions: 9501 to the first peer, the fast class 30014 to the second.
    TOrder order{5, 1, 10.5, 1.5f, 20231231, 23595999, 235959999};
    QVTransactionID a{};
    ASSERT_EQ(QVMakeTransactionIDExt(conv, kOrder, &a), 0);
    EXPECT_EQ(a.BusinessServiceID, 21u);
    ASSERT_EQ(QVSendTransactionExt(conv, &a, QVEntityADD, kOrder, 1, &order, OnTx, 0, nullptr, 21), 0);
    EXPECT_EQ(first.Recv(98)["TID.OSID"], "21");
    first.Cmd("tx result=0 reason=0");
    ASSERT_TRUE(first.PumpUntil([] { return gCalls.size() == 1; }));
    TFastOrder fast{3, 2.5};
    QVTransactionID b{};
    ASSERT_EQ(QVMakeTransactionIDExt(conv, kFastOrder, &b), 0);
    EXPECT_EQ(b.BusinessServiceID, 31u);
    ASSERT_EQ(QVSendTransactionExt(conv, &b, QVEntityADD, kFastOrder, 1, &fast, OnTx, 0, nullptr, 22), 0);
    EXPECT_EQ(second.Recv(98)["TID.OSID"], "31");
    second.Cmd("tx result=1 reason=4");
    ASSERT_TRUE(second.PumpUntil([] { return gCalls.size() == 2; }));
    EXPECT_EQ(gCalls, (std::vector<std::string>{"tx " + N(conv) + " 21 status=0", "tx " + N(conv) + " 22 status=1"}));

    // A subscription on the second peer, its stop answer reaching the host.
    gCalls.clear();
    const long sub = QVStartSubscribeClassExt(conv, static_cast<QVComunicationModeEnum>(0),
                                              static_cast<QVSubscribeFlowEnum>(0), kResult, 0, nullptr,
                                              static_cast<QVQueryTypeEnum>(0), 0, nullptr, nullptr, OnSub, OnNotify, 3,
                                              0, nullptr);
    ASSERT_GT(sub, 0);
    EXPECT_EQ(second.Recv(120)["ClassID"], "9502");
    second.Cmd("sub ok key=5");
    ASSERT_TRUE(second.PumpUntil([] { return gCalls.size() == 1; }));
    ASSERT_EQ(QVStopSubscribeClass(conv, kResult, sub), 0);
    ASSERT_FALSE(second.Recv(122).empty());
    second.Cmd("stopres key=5 result=0");
    ASSERT_TRUE(second.PumpUntil([] { return gCalls.size() == 2; }));
    EXPECT_EQ(gCalls, (std::vector<std::string>{"sub " + N(conv) + " 3 rc=0 status=" + N(QVSubscribeStart),
                                                "sub " + N(conv) + " 3 rc=0 status=" + N(QVSubscribeStop)}));
    EXPECT_EQ(QVStopSubscribeClass(conv, kResult, sub), -2);

    // A query on the first peer that fails: its key is unknown afterwards.
    gCalls.clear();
    ASSERT_EQ(QVQueryCreate(conv, 1, 4, kOrder, nullptr, OnQueryCreate, OnRow), 0);
    ASSERT_FALSE(first.Recv(135).empty());
    first.Cmd("query bad");
    ASSERT_TRUE(first.PumpUntil([] { return gCalls.size() == 1; }));
    EXPECT_EQ(gCalls[0], "qcreate " + N(conv) + " 4 result=" + N(QVQueryBadParameters));
    EXPECT_EQ(QVQueryRows(conv, 0, 5, 1, 10, OnRows), -2);
    EXPECT_EQ(QVQueryDestroy(conv, 0, 5, OnQueryDestroy), -2);

    // A filter on the second peer survives a refused destroy.
    gCalls.clear();
    char def[] = "Code>1";
    ASSERT_EQ(QVFilterCreate(conv, 6, kResult, 1, 6, def, OnFilterCreate), 0);
    ASSERT_FALSE(second.Recv(127).empty());
    second.Cmd("filtercreate id=77 result=0");
    ASSERT_TRUE(second.PumpUntil([] { return gCalls.size() == 1; }));
    ASSERT_EQ(QVFilterDestroy(conv, 77, 7, OnFilterDestroy), 0);
    ASSERT_FALSE(second.Recv(131).empty());
    second.Cmd("filterdestroy result=1");
    ASSERT_TRUE(second.PumpUntil([] { return gCalls.size() == 2; }));
    char val[] = "2";
    ASSERT_EQ(QVFilterSet(conv, 77, 8, 1, val, OnFilterSet), 0);
    ASSERT_FALSE(second.Recv(129).empty());
    second.Cmd("filterset result=0");
    ASSERT_TRUE(second.PumpUntil([] { return gCalls.size() == 3; }));
    EXPECT_EQ(gCalls, (std::vector<std::string>{"fcreate " + N(conv) + " 6 id=77 r=0",
                                                "fdestroy " + N(conv) + " 7 id=77 r=1",
                                                "fset " + N(conv) + " 8 id=77 r=0"}));

    // The enumerations: the pair once; its two sockets both under its identifier.
    gEnumerated.clear();
    gEnumSockets.clear();
    EXPECT_EQ(QVEnumConversation(OnEnum), 1);
    ASSERT_EQ(gEnumerated.size(), 1u);
    EXPECT_GE(QVEnumConversationSocket(OnEnumSocket), 2);
    EXPECT_EQ(gEnumSockets, (std::vector<long>{conv, conv}));
    EXPECT_EQ(QVConversationSocketSelect(conv), 0);

    // The close: one broken notification.
    EXPECT_EQ(QVCloseConversation(conv), 0);
    ASSERT_EQ(gBrokens.size(), 1u);
    EXPECT_EQ(gBrokens[0], std::make_pair(conv, QVConnectionClosed));
}

TEST_F(DualPeer, AHalfLostClosesTheOtherWithOneNotification) {
    const long conv = OpenPair();
    ASSERT_GT(conv, 0);
    first.Cmd("disconnect");
    ASSERT_TRUE(first.PumpUntil([] { return !gBrokens.empty(); }));
    EXPECT_EQ(gBrokens[0], std::make_pair(conv, QVConnectionLost));
    EXPECT_FALSE(second.Wait("EOF").empty());
    EXPECT_EQ(gBrokens.size(), 1u);
    QVTransactionID id{};
    EXPECT_EQ(QVMakeTransactionIDExt(conv, kOrder, &id), QVInvalidConvIdError);
}

// The first half is lost while the second holds a subscription and a transaction waiting for its
// answer: the first's end closes the second from inside its own broken callback. A shutdown that
// any callback of the nested end asks for answers 0 and runs once the outermost end returns; a
// second call then finds nothing to shut down.
class DualPeerShutdown : public DualPeer, public ::testing::WithParamInterface<ShutdownFrom> {};

TEST_P(DualPeerShutdown, AskedDuringTheNestedEndOfAPairRunsOnceTheOutermostReturns) {
    const long conv = OpenPair();
    ASSERT_GT(conv, 0);
    const long sub = SubscribedOnSecond(conv);
    ASSERT_GT(sub, 0);
    TFastOrder fast{3, 2.5};
    QVTransactionID id{};
    ASSERT_EQ(QVMakeTransactionIDExt(conv, kFastOrder, &id), 0);
    ASSERT_EQ(QVSendTransactionExt(conv, &id, QVEntityADD, kFastOrder, 1, &fast, OnTx, 0, nullptr, 22), 0);
    ASSERT_FALSE(second.Recv(98).empty());
    gShutdownFrom = GetParam();
    first.Cmd("disconnect");
    ASSERT_TRUE(first.PumpUntil([] { return !gBrokens.empty(); }));
    EXPECT_EQ(gShutdowns, std::vector<long>{0});
    EXPECT_EQ(gBrokens.size(), 1u);
    EXPECT_EQ(GetLibState(), IxoInitialized);
    EXPECT_EQ(QVShutdown(), QVCloseError);
    EXPECT_FALSE(second.Wait("EOF").empty());
}

INSTANTIATE_TEST_SUITE_P(EachCallback, DualPeerShutdown,
                         ::testing::Values(ShutdownFrom::kNotice, ShutdownFrom::kClosedResult, ShutdownFrom::kBroken));

// A stopped subscription's ReqID and class start again before the server has answered the stop:
// the stop answer still reaches the host, under the stopped subscription's identifier, and the new
// subscription goes on after it, up to its own stop.
std::vector<long> gNotified;
void OnNotifyKept(long, unsigned long, QVEventTypeEnum event, QVNotifySubscribeResStruct* res) {
    if (event == QVClassInstance) gNotified.push_back(res->SubscriptionID);
}
std::vector<long> gSubIds;
void OnSubKept(long conv, unsigned long req, long rc, QVSubscribeResStruct* r) {
    OnSub(conv, req, rc, r);
    gSubIds.push_back(r->SubscriptionID);
}

TEST_F(DualPeer, AStoppedSubscriptionStartsAgainBeforeItsStopIsAnswered) {
    const long conv = OpenPair();
    ASSERT_GT(conv, 0);
    gNotified.clear();
    gSubIds.clear();
    const long old = SubscribedOnSecond(conv, OnSubKept, OnNotifyKept);
    ASSERT_GT(old, 0);
    ASSERT_EQ(QVStopSubscribeClass(conv, kResult, old), 0);
    ASSERT_FALSE(second.Recv(122).empty());
    const long renewed = Subscribe(conv, OnSubKept, OnNotifyKept);
    ASSERT_GT(renewed, 0);
    EXPECT_NE(renewed, old);
    ASSERT_FALSE(second.Recv(120).empty());
    second.Cmd("stopres key=5 result=0");
    second.Cmd("sub ok key=6");
    ASSERT_TRUE(second.PumpUntil([] { return gCalls.size() == 3; }));
    const std::string req = "sub " + N(conv) + " 3 rc=0 status=";
    EXPECT_EQ(gCalls, (std::vector<std::string>{req + N(QVSubscribeStart), req + N(QVSubscribeStop),
                                                req + N(QVSubscribeStart)}));
    EXPECT_EQ(gSubIds, (std::vector<long>{old, old, renewed}));
    second.Cmd("update key=6 ca=2 obj=u32:7,str16:six");
    ASSERT_TRUE(second.PumpUntil([] { return !gNotified.empty(); }));
    EXPECT_EQ(gNotified, std::vector<long>{renewed});
    ASSERT_EQ(QVStopSubscribeClass(conv, kResult, renewed), 0);
    ASSERT_FALSE(second.Recv(122).empty());
    second.Cmd("stopres key=6 result=0");
    ASSERT_TRUE(second.PumpUntil([] { return gCalls.size() == 4; }));
    EXPECT_EQ(gCalls.back(), req + N(QVSubscribeStop));
    EXPECT_EQ(gSubIds.back(), renewed);
    EXPECT_EQ(QVStopSubscribeClass(conv, kResult, renewed), -2);
}

// A pair that ends while a stop waits for its answer takes the stopped subscription's record with
// it (the leak check of the sanitizer build watches).
TEST_F(DualPeer, APairEndingWhileAStopWaitsForItsAnswerFreesItsRecord) {
    const long conv = OpenPair();
    ASSERT_GT(conv, 0);
    const long sub = SubscribedOnSecond(conv);
    ASSERT_GT(sub, 0);
    ASSERT_EQ(QVStopSubscribeClass(conv, kResult, sub), 0);
    ASSERT_FALSE(second.Recv(122).empty());
    EXPECT_EQ(QVCloseConversation(conv), 0);
    EXPECT_EQ(gBrokens.size(), 1u);
    EXPECT_EQ(gCalls.size(), 1u);
}

TEST_F(DualPeer, AFailedHalfEndsTheOpenWithItsCodeAndClosesTheOther) {
    OpenWith(7, "login result=1", "login ok osid=31 serviceid=32 cid=8");
    ASSERT_TRUE(ap.PumpUntil([] { return !gOpens.empty(); }));
    EXPECT_EQ(gOpens[0].result, QVInvalidPassword);
    EXPECT_EQ(gOpens[0].clientID, 7u);
    EXPECT_FALSE(second.Wait("EOF").empty());
    EXPECT_EQ(gOpens.size(), 1u);
    EXPECT_TRUE(gBrokens.empty());
}

TEST_F(DualPeer, ClientIdentifierOfTheLastNumberFailsTheSecondHalfInsideTheOpen) {
    EXPECT_EQ(Open(65535), QVInvalidCID);
    ASSERT_FALSE(ap.Recv(100).empty());
    EXPECT_EQ(AnswerLookup(), "FIRST");
    EXPECT_EQ(first.Recv(100)["CID"], "65535");
    first.Cmd("login ok osid=21 serviceid=22 cid=65535");
    // The first half is closed when its answer comes; the host hears nothing.
    EXPECT_FALSE(first.Wait("EOF").empty());
    EXPECT_TRUE(gOpens.empty());
    EXPECT_TRUE(gBrokens.empty());
}

}  // namespace
