// A gateway that misbehaves toward the client road: malformed messages, in-process classes on the
// wire, and the requests of the serving side sent to a client. Each is traced and delivers
// nothing, installs no subscription, and the connection goes on serving.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "GCClientRoad.h"
#include "GCEngineFixture.h"
#include "GCInternal.h"
#include "QVDT.h"

namespace {

using namespace gcfake;
using namespace std::chrono_literals;

// The engine's own lines (the connections' flow lines start with the connection's name).
int EngineLinesWith(const std::string& text) {
    int n = 0;
    for (const auto& l : Lines()) n += l.rfind("(", 0) != 0 && l.find(text) != std::string::npos;
    return n;
}

class ClientHostile : public ClientRoad {
protected:
    // A subscription to the quote class, so that the forms acting on a subscribed class take it.
    void Subscribe() {
        auto sub = RequestOn<GC_EXT_SUBSCRIBE_START_REQRec>(conn);
        sub.SIB.ClassID = kQuoteID;
        sub.SIB.ReqID = 9;
        ASSERT_EQ(CallEngine(EntityADD, GC_EXT_SUBSCRIBE_START_REQ_ID, &sub), 0);
        ASSERT_FALSE(peer.Recv(SIB_EXT_SUBSCRIBE_START_REQ_ID).empty());
        peer.Cmd("sub ok key=1");
        ASSERT_TRUE(StillServing(1));
    }
    bool HasSubscription(unsigned long key) {
        ActiveSubscribeRec s{};
        s.SocketID = static_cast<unsigned long>(sock);
        s.SubscribeKey = key;
        return GetActiveSubscribe(&s) != nullptr;
    }
};

TEST_F(ClientHostile, EveryMalformedMessageIsTracedAndDeliversNothing) {
    Subscribe();
    const bool subscribed = HasSubscription(1);
    const struct {
        const char* command;
        const char* trace;          // in an engine line; "" any engine line
        std::set<long> mayDeliver;  // envelopes a sound handler still delivers
    } cases[] = {
        {"hostile truncated", "truncated or malformed", {}},
        {"hostile envelope 155", "is no gateway message", {}},
        {"hostile envelope 156", "is no gateway message", {}},
        {"hostile envelope 158", "is no gateway message", {}},
        {"hostile envelope 160", "is no gateway message", {}},
        {"hostile envelope 163", "is no gateway message", {}},
        {"hostile envelope 165", "is no gateway message", {}},
        {"hostile envelope 171", "is no gateway message", {}},
        {"hostile enumclass", "is no gateway message", {}},
        {"hostile unknownclass", "is no gateway message", {}},
        {"hostile action 7", "", {}},
        {"hostile action -1", "", {}},
        {"hostile bodyclass", "", {GC_CLASS_TRANS_RES_ID}},  // the answer without its object
        {"hostile rowclass", "", {}},
        {"hostile zeromask 2000", "", {}},
        {"hostile zeromask -1", "", {}},
        {"hostile fullstring", "", {GC_REPLY_ID}},  // the text within its field
        {"hostile keylen 129", "refused", {}},
        {"hostile keylen 0", "refused", {}},
        // A request of the serving side sent to a client.
        {"sub120 class=500 reqid=77", "refused", {}},
        {"sub102 class=500 reqid=78", "refused", {}},
    };
    unsigned long tag = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Reset();
        peer.Cmd(c.command);
        ASSERT_TRUE(StillServing(++tag));
        EXPECT_GE(EngineLinesWith(c.trace), 1);
        for (const auto& d : Deliveries())
            EXPECT_TRUE(d.classID == GC_CHANGE_PWD_RES_ID || c.mayDeliver.count(d.classID) == 1) << d.classID;
        EXPECT_EQ(HasSubscription(1), subscribed);
        EXPECT_FALSE(HasSubscription(0));
    }
    EXPECT_EQ(peer.Wait("BADMSG", 100ms), "");
}

// The requests of the serving side on a connection this process opened: refused unless a serving
// peer module is registered (then they reach their handlers).
TEST_F(ClientHostile, ServingRequestsOnOurOwnConnectionAreRefusedWithoutAServingModule) {
    const struct {
        const char* command;
        long cls;
    } cases[] = {
        {"login90 user=x", SIB_LOGIN_EXT_REQ_ID},
        {"trans98 class=500 ca=0 obj=u32:1,dbl:1.5,str9:abc", SIB_EXT_CLASS_TRANS_REQ_ID},
        {"login100 user=x", SIB_LOGIN_REQ_ID},
        {"sub102 class=500", SIB_SUBSCRIBE_REQ_ID},
        {"msg 110 CID=1", SIB_LOGOFF_REQ_ID},
        {"trans112 class=500 ca=0 obj=u32:1,dbl:1.5,str9:abc", SIB_CLASS_TRANS_REQ_ID},
        {"sub120 class=500", SIB_EXT_SUBSCRIBE_START_REQ_ID},
        {"stop122 class=500 key=1", SIB_EXT_SUBSCRIBE_STOP_REQ_ID},
        {"filterreq create class=500 type=1 def=x", SIB_FILTER_CREATE_REQ_ID},
        {"filterreq set id=1 val=00", SIB_FILTER_SET_REQ_ID},
        {"filterreq destroy id=1", SIB_FILTER_DESTROY_REQ_ID},
        {"queryreq id=1 class=500", SIB_QUERY_REQ_ID},
        {"rowsreq key=1 first=0 n=5", SIB_QUERY_ROWS_REQ_ID},
        {"destroyreq key=1", SIB_QUERY_DESTROY_REQ_ID},
        {"actionreq147 class=500 keyid=1 skey=1 obj=u32:1,dbl:1.5,str9:abc", SIB_CLASS_ACTION_REQ_ID},
    };
    unsigned long tag = 200;
    for (int serving : {0, 1}) {
        // A transactions module stands for any serving peer module.
        GCG.ModuleID[4] = serving ? 21 : -1;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.command << (serving ? " with a serving module" : ""));
            Reset();
            peer.Cmd(c.command);
            ASSERT_TRUE(StillServing(++tag));
            const std::string refused = "request class " + std::to_string(c.cls) + " on ";
            EXPECT_EQ(EngineLinesWith(refused), serving ? 0 : 1);
            // Served: every request reaches its handler.
            if (serving) {
                EXPECT_EQ(EngineLinesWith("has no handler yet"), 0);
                EXPECT_GE(Deliveries().size(), 1u);
                continue;
            }
            EXPECT_EQ(EngineLinesWith("class " + std::to_string(c.cls) + " on"), 1);
            EXPECT_EQ(Deliveries().size(), 1u);
        }
    }
    GCG.ModuleID[4] = -1;
}

// A login refused on our own connection still has its secrets wiped from the received request.
TEST_F(ClientHostile, ALoginRefusedOnOurOwnConnectionIsWipedAllTheSame) {
    GCG.ModuleID[4] = -1;
    const long prot = GCGetProtID(GC_OSPTCP);
    auto zero = [](const char* field, size_t n) { return std::string(field, n).find_first_not_of('\0') == std::string::npos; };
    SIB_LOGIN_REQRec plain{};
    std::strcpy(plain.UserName, "wipe");
    std::strcpy(plain.Password, "s3cret");
    Reset();
    GCMMsgLogin(prot, conn, &plain, sizeof plain);
    EXPECT_EQ(EngineLinesWith("request class " + std::to_string(SIB_LOGIN_REQ_ID) + " on "), 1);
    EXPECT_STREQ(plain.UserName, "wipe");
    EXPECT_TRUE(zero(plain.Password, sizeof plain.Password));
    SIB_LOGIN_EXT_REQRec ext{};
    std::strcpy(ext.UserName, "wipe");
    std::strcpy(ext.Password, "s3cret");
    std::strcpy(ext.NewPassword, "n3w");
    std::strcpy(ext.EncryptedPassword, "ABCDEF");
    std::strcpy(ext.NewEncryptedPassword, "012345");
    std::strcpy(ext.AuthToken, "t0ken");
    GCMMsgLoginExt(prot, conn, &ext, sizeof ext);
    EXPECT_EQ(EngineLinesWith("request class " + std::to_string(SIB_LOGIN_EXT_REQ_ID) + " on "), 1);
    EXPECT_STREQ(ext.UserName, "wipe");
    EXPECT_TRUE(zero(ext.Password, sizeof ext.Password));
    EXPECT_TRUE(zero(ext.NewPassword, sizeof ext.NewPassword));
    EXPECT_TRUE(zero(ext.EncryptedPassword, sizeof ext.EncryptedPassword));
    EXPECT_TRUE(zero(ext.NewEncryptedPassword, sizeof ext.NewEncryptedPassword));
    EXPECT_TRUE(zero(ext.AuthToken, sizeof ext.AuthToken));
    EXPECT_TRUE(Deliveries().empty());
}

// On a connection a gateway opened to this process the same requests are not refused.
TEST(ServingSide, RequestsOnAnAcceptedConnectionPass) {
    Start();
    const long port = gctest::FreePort();
    GC_SERVICESRec s{GC_OSPTCP, "#AUTOMATIC#", static_cast<unsigned short>(port)};
    ASSERT_EQ(CallEngine(EntityADD, GC_SERVICES_ID, &s), 0);
    {
        osptest::GatewayPeer client({"--connect", "127.0.0.1:" + std::to_string(port)});
        ASSERT_FALSE(client.Wait("OPENED").empty());
        client.Cmd("sub120 class=500");
        // Served and answered (no channel named: a bad subscription).
        const auto answer = client.Recv(121);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer.at("Result"), "2");
        EXPECT_EQ(EngineLinesWith("refused"), 0);
    }
    GC_SERVICESRec stop{GC_OSPTCP, "", 0};
    CallEngine(EntityDEL, GC_SERVICES_ID, &stop);
    Reset();
}

}  // namespace
