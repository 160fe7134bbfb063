// The session answers on the client road, end to end: the fake client API module logs in through
// the engine to the gateway peer on loopback, and every answer comes back as its envelope with the
// connection block; the layer-1 fallback after an invalid revision; the relays of logoff,
// password, added-service and address-service answers; their trace lines.
#include <gtest/gtest.h>

#include <cstring>

#include "GCClientRoad.h"
#include "GCInternal.h"
#include "QVDT.h"

namespace {

using namespace gcfake;
using namespace std::chrono_literals;

template <class Rec>
Rec As(const Delivery& d) {
    Rec r{};
    EXPECT_EQ(d.entity.size(), sizeof r);
    std::memcpy(&r, d.entity.data(), std::min(d.entity.size(), sizeof r));
    return r;
}

class ClientSession : public ClientRoad {
protected:
    void SetUp() override {
        ClientRoad::SetUp();
        GCSetSibTraceOn(1);
    }
    void TearDown() override {
        GCSetSibTraceOn(0);
        GCSetDefaultProtocolRevision(2);
        ClientRoad::TearDown();
    }
    // Sends a login request on the connection, as the client API does.
    long Login(long on, unsigned long revision, unsigned long cid, unsigned long reqID) {
        auto req = RequestOn<GC_LOGIN_REQRec>(on);
        req.SIB.Revision = revision;
        req.SIB.UserType = SIB_LoginTRADER;
        req.SIB.CID = cid;
        std::strcpy(req.SIB.UserName, "trader");
        std::strcpy(req.SIB.Password, "secret");
        req.SIB.ReqID = reqID;
        return CallEngine(EntityADD, GC_LOGIN_REQ_ID, &req);
    }
    // The connection block of an envelope on conn: socket, channel, service type, then zeros.
    void ExpectBlock(const Delivery& d, long on) {
        ASSERT_GE(d.p2.size(), 4u);
        EXPECT_EQ(d.p2[0], on & 0xFFFF);
        EXPECT_EQ(d.p2[1], on >> 16);
        EXPECT_EQ(d.p2[2], GC_OSPTCP);
        EXPECT_EQ(d.p2[3], 0);
        for (LTUD w : d.p1) EXPECT_EQ(w, 0);
    }
    // Every envelope starts with the same head.
    static GC_LOGIN_RESRec HeadOf(const Delivery& d) {
        GC_LOGIN_RESRec head{};
        std::memcpy(&head, d.entity.data(), std::min(d.entity.size(), offsetof(GC_LOGIN_RESRec, SIB)));
        return head;
    }
    template <class Rec>
    void ExpectHead(const Rec& env, long on) {
        EXPECT_EQ(env.SocketID, static_cast<unsigned long>(on & 0xFFFF));
        EXPECT_EQ(env.ChannelID, static_cast<unsigned long>(on >> 16));
        EXPECT_EQ(env.SType, GC_OSPTCP);
        EXPECT_EQ(env.Flow, GC_INCOMING);
    }
};

TEST_F(ClientSession, LoginResultsAreDeliveredUnchangedWithTheWholeClientID) {
    const struct {
        const char* answer;
        unsigned long result;
    } cases[] = {{"login ok", 0}, {"login result=1", 1}, {"login result=21", 21}, {"login result=99", 99}};
    unsigned long reqID = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Reset();
        ASSERT_EQ(Login(conn, 2, 70000, ++reqID), 0);
        const auto req = peer.Recv(SIB_LOGIN_REQ_ID);
        EXPECT_EQ(req.at("CID"), "70000");
        EXPECT_EQ(req.at("UserName"), "trader");
        peer.Cmd(std::string(c.answer) + " osid=7 serviceid=8 date=20260102 time=10203040 qvid=3 env=4");
        ASSERT_TRUE(Delivered(GC_LOGIN_RES_ID));
        const auto got = DeliveriesOf(GC_LOGIN_RES_ID);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].route, Route::Handler);
        EXPECT_EQ(got[0].from, kEngine);
        EXPECT_EQ(got[0].action, EntityADD);
        EXPECT_EQ(got[0].key, 0);
        ExpectBlock(got[0], conn);
        const auto env = As<GC_LOGIN_RESRec>(got[0]);
        ExpectHead(env, conn);
        EXPECT_EQ(hipx::ReceivedEnum(env.SIB.Result), static_cast<long>(c.result));
        EXPECT_EQ(env.SIB.CID, 70000u);
        EXPECT_EQ(env.SIB.Revision, 2u);
        EXPECT_STREQ(env.SIB.UserName, "trader");
        EXPECT_EQ(env.SIB.OSID, 7u);
        EXPECT_EQ(env.SIB.ServiceID, 8u);
        EXPECT_EQ(env.SIB.SystemDate, 20260102u);
        EXPECT_EQ(env.SIB.SystemTime, 10203040u);
        EXPECT_EQ(env.SIB.QVID, 3u);
        EXPECT_EQ(env.SIB.Environment, 4u);
        EXPECT_EQ(env.SIB.ReqID, reqID);
        EXPECT_EQ(LineCount("RECV: SIB_LOGIN_RES_ID CID=70000"), 1);
        // Without a router the answer goes nowhere else.
        EXPECT_EQ(LineCount("SEND: SIB_LOGIN_RES_ID"), 0);
    }
    EXPECT_EQ(peer.Wait("RECV 101", 200ms), "");
}

TEST_F(ClientSession, WithTheMessageTraceOffNoFlowLineIsWritten) {
    GCSetSibTraceOn(0);
    ASSERT_EQ(Login(conn, 2, 5, 1), 0);
    peer.Recv(SIB_LOGIN_REQ_ID);
    peer.Cmd("login ok");
    ASSERT_TRUE(Delivered(GC_LOGIN_RES_ID));
    EXPECT_EQ(LineCount("RECV: SIB_LOGIN_RES_ID"), 0);
}

// The client API's answer to an invalid revision: the layer-1 channel pair, a login at revision 0,
// then the subscriptions to the two market-information classes, whose objects arrive as additions.
TEST_F(ClientSession, AnInvalidRevisionFallsBackToLayer1) {
    long sendConn = -1, recvConn = -1;
    OnDelivery(GC_LOGIN_RES_ID, [&](const Delivery& d) -> long {
        const auto res = As<GC_LOGIN_RESRec>(d);
        if (res.SIB.Result == SIB_LoginInvalVER) {
            EXPECT_EQ(CloseChannel(conn), 0);
            sendConn = OpenChannel(sock, GC_OSPGSEND);
            recvConn = OpenChannel(sock, GC_OSPNGRECV);
            GCSetDefaultProtocolRevision(0);
            return Login(sendConn, 0, res.SIB.CID, res.SIB.ReqID + 1);
        }
        for (long cls : {kMarketInfoID, kMarketStateID}) {
            auto sub = RequestOn<GC_SUBSCRIBE_REQRec>(sendConn);
            sub.SIB.SType = SIB_SubscribeSTART;
            sub.SIB.ClassID = static_cast<unsigned long>(cls);
            sub.SIB.ReqID = static_cast<unsigned long>(cls);
            EXPECT_EQ(CallEngine(EntityADD, GC_SUBSCRIBE_REQ_ID, &sub), 0);
        }
        return 0;
    });
    ASSERT_EQ(Login(conn, 2, 12, 1), 0);
    EXPECT_EQ(peer.Recv(SIB_LOGIN_REQ_ID).at("Revision"), "2");
    peer.Cmd("login invalidrev");
    ASSERT_FALSE(peer.Wait("CHCLOSE").empty());
    const auto again = peer.Recv(SIB_LOGIN_REQ_ID);
    EXPECT_EQ(again.at("Revision"), "0");
    EXPECT_EQ(again.at("CID"), "12");
    EXPECT_EQ(again.at("ReqID"), "2");
    ASSERT_GT(sendConn, 0);
    ASSERT_GT(recvConn, 0);
    EXPECT_EQ(GCGetConnType(GCGetProtID(GC_OSPTCP), sendConn), GC_OSPGSEND);
    EXPECT_EQ(GCGetConnType(GCGetProtID(GC_OSPTCP), recvConn), GC_OSPNGRECV);
    peer.Cmd("login layer1");
    for (long cls : {kMarketInfoID, kMarketStateID}) {
        const auto sub = peer.Recv(SIB_SUBSCRIBE_REQ_ID);
        EXPECT_EQ(sub.at("ClassID"), std::to_string(cls));
        EXPECT_EQ(sub.at("SType"), "0");
    }
    // The market information arrives as layer-1 class actions, each an addition for its owner.
    peer.Cmd("image class=705 keyid=1 obj=ulong:1,str17:XETRA");
    peer.Cmd("image class=707 keyid=1 obj=ulong:1,i32:2");
    ASSERT_TRUE(peer.PumpUntil([] { return DeliveriesOf(kMarketStateID).size() == 1; }));
    for (long cls : {kMarketInfoID, kMarketStateID}) {
        const auto got = DeliveriesOf(cls);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].route, Route::Action);
        EXPECT_EQ(got[0].from, kEngine);
        EXPECT_EQ(got[0].action, EntityADD);
    }
    const auto mi = As<MarketInfoRec>(DeliveriesOf(kMarketInfoID)[0]);
    EXPECT_EQ(mi.Market, 1u);
    EXPECT_STREQ(mi.Name, "XETRA");
    const auto ms = As<MarketStateRec>(DeliveriesOf(kMarketStateID)[0]);
    EXPECT_EQ(ms.Market, 1u);
    EXPECT_EQ(ms.State, 2);

    const auto answers = DeliveriesOf(GC_LOGIN_RES_ID);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(As<GC_LOGIN_RESRec>(answers[0]).SIB.Result, SIB_LoginInvalVER);
    const auto layer1 = As<GC_LOGIN_RESRec>(answers[1]);
    EXPECT_EQ(layer1.SIB.Result, SIB_LoginOK);
    EXPECT_EQ(layer1.SIB.Revision, 1u);
    // The layer-1 answer arrives on the receive channel.
    ExpectHead(layer1, recvConn);
    ExpectBlock(answers[1], recvConn);
}

// The answers the client API registers no manager for: each relayed as its envelope.
TEST_F(ClientSession, AnswersAreRelayedAsTheirEnvelopes) {
    GCInstallMsgHandler(SIB_ADDRESS_SERVICE_RES_ID, GCMMsgAddrServiceRes);
    const std::string fullService(33, 'S');
    const struct {
        std::string command;
        long envelope;
        std::string trace;
        std::function<void(const Delivery&)> check;
    } cases[] = {
        {"msg 111 Result=2 OSID=3 ServiceID=4 CID=70000 UserName=bob ReqID=5", GC_LOGOFF_RES_ID,
         "RECV: SIB_LOGOFF_RES_ID CID=4464",
         [](const Delivery& d) {
             const auto e = As<GC_LOGOFF_RESRec>(d);
             EXPECT_EQ(e.SIB.Result, SIB_LogoffInvalidSessionID);
             EXPECT_EQ(e.SIB.OSID, 3u);
             EXPECT_EQ(e.SIB.ServiceID, 4u);
             EXPECT_EQ(e.SIB.CID, 4464u);  // cut to 16 bits
             EXPECT_STREQ(e.SIB.UserName, "bob");
             EXPECT_EQ(e.SIB.ReqID, 5u);
         }},
        {"msg 118 ReqID=7 Result=8", GC_CHANGE_PWD_RES_ID, "RECV: SIB_CHANGE_PWD_RES_ID REQID=7 Result=8",
         [](const Delivery& d) {
             const auto e = As<GC_CHANGE_PWD_RESRec>(d);
             EXPECT_EQ(e.SIB.ReqID, 7u);
             EXPECT_EQ(e.SIB.Result, SIB_ChangePwdNewPasswordTooMuchEasy);
         }},
        // A result beyond the enumeration is relayed and traced as the word it is.
        {"msg 118 ReqID=12 Result=1113538884", GC_CHANGE_PWD_RES_ID, "RECV: SIB_CHANGE_PWD_RES_ID REQID=12 Result=1113538884",
         [](const Delivery& d) {
             const auto e = As<GC_CHANGE_PWD_RESRec>(d);
             EXPECT_EQ(e.SIB.ReqID, 12u);
             EXPECT_EQ(hipx::ReceivedEnum(e.SIB.Result), 1113538884);
         }},
        {"msg 116 Service=quotes Result=1 SessionID=9 ReqID=10", GC_ADD_SERVICE_RES_ID,
         "RECV: SIB_ADD_SERVICE_RES Service = quotes",
         [](const Delivery& d) {
             const auto e = As<GC_ADD_SERVICE_RESRec>(d);
             EXPECT_STREQ(e.SIB.Service, "quotes");
             EXPECT_EQ(e.SIB.Result, SIB_AddServiceInvalUSR);
             EXPECT_EQ(e.SIB.SessionID, 9u);
             EXPECT_EQ(e.SIB.ReqID, 10u);
         }},
        {"msg 119 ReqID=11 Result=1 Services0.Service=-2 Services0.Address=10.1.2.3 Services0.Port=8080"
         " Services19.Address=last Services19.Port=1",
         GC_ADDRESS_SERVICE_RES_ID, "RECV: SIB_ADDRESS_SERVICE_RES_ID REQID=11 Result=1",
         [](const Delivery& d) {
             const auto e = As<GC_ADDRESS_SERVICE_RESRec>(d);
             EXPECT_EQ(e.SIB.ReqID, 11u);
             EXPECT_EQ(e.SIB.Result, SIB_AddrServiceBAD);
             EXPECT_EQ(e.SIB.Services[0].Service, -2);
             EXPECT_STREQ(e.SIB.Services[0].Address, "10.1.2.3");
             EXPECT_EQ(e.SIB.Services[0].Port, 8080u);
             EXPECT_STREQ(e.SIB.Services[19].Address, "last");
             EXPECT_EQ(e.SIB.Services[19].Port, 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Reset();
        peer.Cmd(c.command);
        ASSERT_TRUE(Delivered(c.envelope));
        const auto got = DeliveriesOf(c.envelope);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].route, Route::Handler);
        EXPECT_EQ(got[0].action, EntityADD);
        EXPECT_EQ(got[0].key, 0);
        ExpectBlock(got[0], conn);
        ExpectHead(HeadOf(got[0]), conn);
        c.check(got[0]);
        EXPECT_EQ(LineCount(c.trace), 1);
    }
    GCInstallMsgHandler(SIB_ADDRESS_SERVICE_RES_ID, nullptr);
}

}  // namespace

namespace {

using namespace gcfake;

std::vector<GC_LOGIN_RESRec>& Routed() {
    static std::vector<GC_LOGIN_RESRec> seen;
    return seen;
}
// A router that sends every login answer back where it came from.
GR_ResultEnum RouteBack(GR_ActionEnum action, long classID, void* value, void*, long*, long*) {
    if (action != GR_ServerToClient || classID != GC_LOGIN_RES_ID) return GR_HinibitReply;
    Routed().push_back(*static_cast<GC_LOGIN_RESRec*>(value));
    return GR_NormalReply;
}

TEST_F(ClientSession, ARouterThatAsksGetsTheLoginAnswerPassedOn) {
    ProcgrouterRec router{RouteBack};
    GCG.GRo = &router;
    Routed().clear();
    ASSERT_EQ(Login(conn, 2, 70000, 3), 0);
    peer.Recv(SIB_LOGIN_REQ_ID);
    peer.Cmd("login result=4");
    const auto back = peer.Recv(SIB_LOGIN_RES_ID);
    GCG.GRo = nullptr;
    EXPECT_EQ(back.at("Result"), "4");
    EXPECT_EQ(back.at("CID"), "70000");
    EXPECT_EQ(back.at("ReqID"), "3");
    ASSERT_EQ(Routed().size(), 1u);
    EXPECT_EQ(Routed()[0].SIB.CID, 70000u);
    ExpectHead(Routed()[0], conn);
    EXPECT_EQ(DeliveriesOf(GC_LOGIN_RES_ID).size(), 1u);
    EXPECT_EQ(LineCount("SEND: SIB_LOGIN_RES_ID CID=70000 Result=4 RET=0"), 1);
}

// A text that fills its whole field has no terminator: the trace line prints the field and no more.
TEST_F(ClientSession, AServiceNameFillingItsFieldIsPrintedWithinIt) {
    const std::string full(33, 'S');
    peer.Cmd("msg 116 full Service=" + full + " ReqID=4");
    ASSERT_TRUE(StillServing(999));
    const std::string tail = "RECV: SIB_ADD_SERVICE_RES Service = " + full;
    int lines = 0;
    for (const auto& l : Lines())
        lines += l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    EXPECT_EQ(lines, 1);
    // The record itself is relayed as received.
    const auto got = DeliveriesOf(GC_ADD_SERVICE_RES_ID);
    ASSERT_EQ(got.size(), 1u);
    const auto env = As<GC_ADD_SERVICE_RESRec>(got[0]);
    EXPECT_EQ(std::string(env.SIB.Service, sizeof env.SIB.Service), full);
    EXPECT_EQ(env.SIB.ReqID, 4u);
}

// The gateway socket holds a bounded receive queue: a host that falls behind stops the reading of
// the socket instead of growing its memory (nothing is dropped: the transport's own tests show
// it); its channel carries none of its own.
TEST_F(ClientSession, TheGatewaySocketsReceiveQueueIsBounded) {
    ServicesPtr svc = GCFindProtocol(GC_OSPTCP, nullptr);
    ASSERT_NE(svc, nullptr);
    ConnPtr socket = DTGetConnFromID(svc->GCProtocol, static_cast<DTDWORD>(sock));
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->MaxRcv, 8u);
    ASSERT_EQ(Login(conn, 2, 70000, 1), 0);
    ASSERT_FALSE(peer.Recv(SIB_LOGIN_REQ_ID).empty());
    peer.Cmd("login ok");
    ASSERT_TRUE(Delivered(GC_LOGIN_RES_ID));
}

}  // namespace
