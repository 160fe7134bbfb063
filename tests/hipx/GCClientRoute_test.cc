// What the engine keeps between class actions of a class on a socket (the owner module, its
// dictionary and class, the subscription) follows every change that makes it stale, in the middle
// of a burst of updates from the gateway peer on loopback: a subscription stopped and one started
// again with its key, a module replaced by one with another dictionary, a class joined to a
// module's dictionary, a socket closed and its number reused by another module, the class
// action's handler replaced, a class hook installed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SKParse.h"

#include "GCClientRoad.h"
#include "GCInternal.h"
#include "MLHooks.h"
#include "Procbasedati.h"
#include "QVDT.h"

namespace {

using namespace gcfake;

// Trade classes (ULONG Id, ULONG Seq), one per test since the modules of a test stay registered;
// the client module holds none of them.
constexpr long kReplacedID = 600, kJoinedID = 602, kReplicaID = 604, kWrappedID = 606;

struct TradeRec {
    unsigned long Id;
    unsigned long Seq;
};

std::string Trade(long id) {
    return "STRUCT Trade" + std::to_string(id) + " " + std::to_string(id) + "\n  ULONG Id\n  ULONG Seq\nENDSTRUCT\n";
}
const char* const kOther = "STRUCT Other 601\n  ULONG A\nENDSTRUCT\n";

SkeletonPtr Parse(const std::string& text, SkeletonPtr into = nullptr) {
    std::string t = text;
    ParseErrorRec err{};
    return SKParseD(t.data(), 1, nullptr, into, &err);
}

// A class action as a module beside the client module got it.
struct Hit {
    long module;
    long classID;
    TradeRec trade;
    std::vector<LTUD> conn;  // the connection block
};
std::vector<Hit> gHits;
std::function<void(const Hit&)> gAfterHit;

long ModuleAction(MLPtr me, MLPtr, MLAction, long id, void* entity, long, void* param, int len) {
    Hit h{MLGetID(me), id, {}, {}};
    if (entity != nullptr && id != kQuoteID) std::memcpy(&h.trade, entity, sizeof h.trade);
    // The module manager's block: an 8-byte length of the first part, the first part, the second.
    if (param != nullptr && len >= static_cast<int>(sizeof(MLParamLenWord))) {
        MLParamLenWord first = 0;
        std::memcpy(&first, param, sizeof first);
        const long rest = len - static_cast<long>(sizeof first) - first;
        h.conn.resize(rest > 0 ? static_cast<size_t>(rest) / sizeof(LTUD) : 0);
        if (!h.conn.empty())
            std::memcpy(h.conn.data(), static_cast<const char*>(param) + sizeof first + first, h.conn.size() * sizeof(LTUD));
    }
    gHits.push_back(h);
    if (gAfterHit) {
        const auto after = gAfterHit;  // it may replace itself
        after(gHits.back());
    }
    return 0;
}

// A module of the pump's thread, called directly, over a dictionary held in *dict.
MLPtr Register(long id, const char* name, SkeletonPtr* dict, int flags = ML_REG_SYNCRO) {
    return MLRegister(id, const_cast<char*>(name), dict, nullptr, ModuleAction, nullptr, nullptr, nullptr, nullptr,
                      static_cast<MLRegisterType>(flags));
}

std::vector<long> OwnersOf(long classID) {
    std::vector<long> out;
    for (const Hit& h : gHits)
        if (h.classID == classID) out.push_back(h.module);
    return out;
}

class ClientRoute : public ClientRoad {
protected:
    void SetUp() override {
        ClientRoad::SetUp();
        gHits.clear();
        gAfterHit = nullptr;
    }
    void TearDown() override {
        gAfterHit = nullptr;
        ClientRoad::TearDown();
    }
    // A subscription of the client module on the socket's channel, granted with key.
    void Subscribe(unsigned long key, unsigned char mask0, long on = 0) {
        GC_EXT_SUBSCRIBE_START_REQRec req{};
        req.SocketID = static_cast<unsigned long>((on != 0 ? on : conn) & 0xFFFF);
        req.ChannelID = static_cast<unsigned long>((on != 0 ? on : conn) >> 16);
        req.SType = GC_OSPTCP;
        req.SIB.ClassID = kQuoteID;
        req.SIB.FType = SIB_SubscribeFlowAll;
        req.SIB.SubMask[0] = mask0;
        ASSERT_EQ(CallEngine(EntityADD, GC_EXT_SUBSCRIBE_START_REQ_ID, &req), 0);
        ASSERT_FALSE(peer.Recv(SIB_EXT_SUBSCRIBE_START_REQ_ID).empty());
        const size_t before = DeliveriesOf(GC_EXT_SUBSCRIBE_START_RES_ID).size();
        peer.Cmd("sub ok key=" + std::to_string(key));
        ASSERT_TRUE(Delivered(GC_EXT_SUBSCRIBE_START_RES_ID, before + 1));
    }
    bool Hits(long classID, size_t n) {
        return peer.PumpUntil([&] { return OwnersOf(classID).size() >= n; });
    }
    // n updates of a Trade class with Seq 1..n, sent at once.
    void TradeBurst(long classID, int n) {
        for (int i = 1; i <= n; ++i)
            peer.Cmd("update key=1 class=" + std::to_string(classID) + " keyid=1 ca=0 obj=u32:7,u32:" + std::to_string(i));
    }
};

// A stop answer between updates of a masked subscription, then the same key granted again
// without a mask, then with it: each update is decoded with the subscription in force when it
// arrives (a kept subscription that was stopped would be a record already freed).
TEST_F(ClientRoute, ASubscriptionStoppedAndStartedAgainWithItsKey) {
    constexpr unsigned char kNoPx = 0x02;
    Subscribe(5, kNoPx);
    const std::string quote = "obj=key:u32:7,dbl:1.5,str9:abc";
    auto masked = [&](int n) { peer.Cmd("update key=5 keyid=1 ca=0 mask=02 count=" + std::to_string(n) + " " + quote); };
    auto whole = [&](int n) { peer.Cmd("update key=5 keyid=1 ca=0 count=" + std::to_string(n) + " " + quote); };
    // Each stop request is answered in the middle of a burst.
    auto stop = [&] {
        GC_EXT_SUBSCRIBE_STOP_REQRec req{};
        req.SocketID = static_cast<unsigned long>(sock);
        req.ChannelID = static_cast<unsigned long>(conn >> 16);
        req.SType = GC_OSPTCP;
        req.SIB.ClassID = kQuoteID;
        req.SIB.SubscribeKey = 5;
        ASSERT_EQ(CallEngine(EntityADD, GC_EXT_SUBSCRIBE_STOP_REQ_ID, &req), 0);
        ASSERT_FALSE(peer.Recv(SIB_EXT_SUBSCRIBE_STOP_REQ_ID).empty());
    };
    masked(10);
    ASSERT_TRUE(Delivered(kQuoteID, 10));
    stop();
    masked(10);
    peer.Cmd("stopres key=5 result=0");
    whole(10);
    ASSERT_TRUE(Delivered(kQuoteID, 30));
    Subscribe(5, 0);  // the same key, no mask
    whole(10);
    stop();
    whole(5);
    peer.Cmd("stopres key=5 result=0");
    whole(5);
    ASSERT_TRUE(Delivered(kQuoteID, 50));
    Subscribe(5, kNoPx);  // and under the mask again
    masked(10);
    ASSERT_TRUE(Delivered(kQuoteID, 60));
    const auto got = DeliveriesOf(kQuoteID);
    ASSERT_EQ(got.size(), 60u);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const bool underMask = i < 20 || i >= 50;
        ASSERT_GE(got[i].p2.size(), 8u);
        EXPECT_EQ(got[i].p2[3], underMask ? 1 : 0);
        QuoteRec q{};
        std::memcpy(&q, got[i].entity.data(), std::min(got[i].entity.size(), sizeof q));
        EXPECT_EQ(q.Id, 7u);
        EXPECT_EQ(q.Px, underMask ? 0.0 : 1.5);
        EXPECT_STREQ(q.Name, "abc");
    }
    EXPECT_EQ(LineCount("NET2MSG"), 0);
}

// A module earlier in the table than the owner is registered again over a dictionary that holds
// the class: from the next update on, it owns the class.
TEST_F(ClientRoute, AModuleReplacedByOneHoldingTheClassTakesItOver) {
    static SkeletonPtr before = Parse(kOther), after = Parse(kOther + Trade(kReplacedID)),
                       holder = Parse(Trade(kReplacedID));
    ASSERT_NE(Register(65101, "RouteFirst", &before), nullptr);
    ASSERT_NE(Register(65102, "RouteHolder", &holder), nullptr);
    Subscribe(1, 0);
    gAfterHit = [&](const Hit& h) {
        if (h.trade.Seq == 5) {
            ASSERT_NE(Register(65101, "RouteFirst", &after), nullptr);  // replaces it
        }
    };
    TradeBurst(kReplacedID, 12);
    ASSERT_TRUE(Hits(kReplacedID, 12));
    const auto owners = OwnersOf(kReplacedID);
    for (size_t i = 0; i < owners.size(); ++i) EXPECT_EQ(owners[i], i < 5 ? 65102 : 65101) << i;
    for (size_t i = 0; i < gHits.size(); ++i) EXPECT_EQ(gHits[i].trade.Seq, i + 1);
}

// The class joined to the dictionary of a module earlier in the table, as a host extends its
// dictionary: that module owns the class from the next update on.
TEST_F(ClientRoute, AClassJoinedToAnEarlierModuleMovesTheClassToIt) {
    static SkeletonPtr first = Parse(kOther), holder = Parse(Trade(kJoinedID));
    ASSERT_NE(Register(65111, "RouteJoinFirst", &first), nullptr);
    ASSERT_NE(Register(65112, "RouteJoinHolder", &holder), nullptr);
    Subscribe(1, 0);
    gAfterHit = [&](const Hit& h) {
        if (h.trade.Seq != 5) return;
        SkeletonPtr joined = Parse(Trade(kJoinedID), first);
        ASSERT_NE(joined, nullptr);
        first = joined;
        MLSkeletonExtended(65111, 1);
    };
    TradeBurst(kJoinedID, 12);
    ASSERT_TRUE(Hits(kJoinedID, 12));
    const auto owners = OwnersOf(kJoinedID);
    for (size_t i = 0; i < owners.size(); ++i) EXPECT_EQ(owners[i], i < 5 ? 65112 : 65111) << i;
}

// A record store bound in the middle of a burst, for which the class is a replica: it takes the
// class actions from the next update on (the store answers at each one), and gives them back when
// unbound.
long ReplicaOnly(long ClassID) { return ClassID == kReplicaID ? 0 : -1; }

TEST_F(ClientRoute, ARecordStoreBoundTakesItsReplicasFromTheNextUpdate) {
    static SkeletonPtr store = Parse(Trade(kReplicaID)), holder = Parse(Trade(kReplicaID));
    ASSERT_EQ(MLFind(1, nullptr), nullptr);
    ASSERT_NE(Register(1, "RouteRecordStore", &store), nullptr);
    ASSERT_NE(Register(65131, "RouteReplicaHolder", &holder), nullptr);
    Subscribe(1, 0);
    static ProcbasedatiRec bd{};
    bd.BDTableIsMaster = ReplicaOnly;
    gAfterHit = [&](const Hit& h) {
        if (h.trade.Seq == 4) GCG.BDg = &bd;
        if (h.trade.Seq == 8) GCG.BDg = nullptr;
    };
    TradeBurst(kReplicaID, 12);
    const bool all = Hits(kReplicaID, 12);
    GCG.BDg = nullptr;
    ASSERT_TRUE(all);
    const auto owners = OwnersOf(kReplicaID);
    for (size_t i = 0; i < owners.size(); ++i) EXPECT_EQ(owners[i], i < 4 || i >= 8 ? 65131 : 1) << i;
}

// The socket closed and its number given to a socket that another module opens: the class then
// belongs to the module that opened the socket, not to the one that opened the closed one.
TEST_F(ClientRoute, ASocketClosedAndItsNumberReusedByAnotherModule) {
    static SkeletonPtr quotes = Parse("STRUCT Quote 500\n  ULONG Id\n  DOUBLE Px\n  STRING Name[9]\nENDSTRUCT\n");
    ASSERT_NE(Register(65121, "RouteOpener", &quotes), nullptr);
    Subscribe(1, 0);
    const std::string quote = "obj=key:u32:7,dbl:1.5,str9:abc";
    peer.Cmd("update key=1 keyid=1 ca=0 count=5 " + quote);
    ASSERT_TRUE(Delivered(kQuoteID, 5));  // the client module opened the socket: it owns Quote
    EXPECT_TRUE(OwnersOf(kQuoteID).empty());

    const long closed = sock;
    GC_SOCKETRec s{};
    s.SType = GC_OSPTCP;
    s.SocketID = static_cast<unsigned long>(sock);
    ASSERT_EQ(CallEngine(EntityDEL, GC_SOCKET_ID, &s), 0);
    EXPECT_FALSE(peer.Wait("EOF").empty() && peer.Wait("CLOSED", std::chrono::milliseconds(1)).empty());
    // The other module opens a socket through the engine: the number comes back.
    GC_SOCKETRec again{};
    again.SType = GC_OSPTCP;
    std::strcpy(again.Address, "127.0.0.1");
    again.PortNo = static_cast<unsigned short>(port);
    ASSERT_EQ(MLCallModule(65121, kEngine, EntityADD, GC_SOCKET_ID, &again, 0), 0);
    sock = static_cast<long>(again.SocketID);
    ASSERT_EQ(sock, closed) << "the transport gave another number";
    ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
    conn = OpenChannel(sock, GC_OSPNGSR);
    ASSERT_GT(conn, 0);
    ASSERT_FALSE(peer.Wait("CHOPEN").empty());
    Reset();
    Subscribe(1, 0);
    peer.Cmd("update key=1 keyid=1 ca=0 count=5 " + quote);
    ASSERT_TRUE(Hits(kQuoteID, 5));
    peer.Pump(std::chrono::milliseconds(100));
    EXPECT_TRUE(DeliveriesOf(kQuoteID).empty());
    for (const Hit& h : gHits) {
        ASSERT_GE(h.conn.size(), 3u);
        EXPECT_EQ(h.conn[0], sock);
    }
}

// A handler of the host's own put on the extended class action in the middle of a burst: from the
// next update on it gets them, and the client module none.
std::vector<unsigned long> gHandled;  // the Seq of each update the host's handler got
void HostClassAction(long, long, void* Msg, long LenMsg) {
    const auto& rec = *static_cast<SIB_EXT_CLASS_ACTIONRec*>(Msg);
    QuoteRec q{};
    if (hipx::ReceivedMsgLen >= static_cast<unsigned long>(LenMsg) + 4)
        q.Id = static_cast<unsigned long>(hipx::ReadWord(hipx::ReceivedMsg + LenMsg));
    gHandled.push_back(rec.KeyID * 1000 + q.Id);
}

TEST_F(ClientRoute, AClassActionHandlerReplacedTakesTheNextUpdate) {
    Subscribe(1, 0);
    gHandled.clear();
    int seen = 0;
    OnDelivery(kQuoteID, [&](const Delivery&) {
        if (++seen == 5) GCInstallMsgHandler(SIB_EXT_CLASS_ACTION_ID, HostClassAction);
        return 0L;
    });
    for (int i = 1; i <= 12; ++i)
        peer.Cmd("update key=1 keyid=" + std::to_string(i) + " ca=0 obj=key:u32:7,dbl:1.5,str9:abc");
    const bool all = peer.PumpUntil([&] { return gHandled.size() >= 7; });
    GCInstallMsgHandler(SIB_EXT_CLASS_ACTION_ID, GCMMsgExtClassAction);
    ASSERT_TRUE(all);
    peer.Pump(std::chrono::milliseconds(50));
    const auto got = DeliveriesOf(kQuoteID);
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].key, static_cast<long>(i + 1));
    ASSERT_EQ(gHandled.size(), 7u);
    for (size_t i = 0; i < gHandled.size(); ++i) EXPECT_EQ(gHandled[i], (i + 6) * 1000 + 7);
}

// A class hook installed in the middle of a burst, which gives the updates of Quote to a module's
// class of the same layout: from the next update on that module gets them; removed, they come back.
long WrapQuote(long ClassID, long) { return ClassID == kQuoteID ? kWrappedID : ClassID; }

TEST_F(ClientRoute, AClassHookInstalledMapsTheNextUpdate) {
    static SkeletonPtr holder =
        Parse("STRUCT Wrapped 606\n  ULONG Id\n  DOUBLE Px\n  STRING Name[9]\nENDSTRUCT\n");
    ASSERT_NE(Register(65141, "RouteWrapHolder", &holder), nullptr);
    Subscribe(1, 0);
    int seen = 0;
    OnDelivery(kQuoteID, [&](const Delivery&) {
        if (++seen == 5) GCSetSubClassWrapper(WrapQuote);
        return 0L;
    });
    gAfterHit = [&](const Hit&) {
        if (OwnersOf(kWrappedID).size() == 4) GCSetSubClassWrapper(nullptr);
    };
    for (int i = 1; i <= 12; ++i)
        peer.Cmd("update key=1 keyid=" + std::to_string(i) + " ca=0 obj=key:u32:7,dbl:1.5,str9:abc");
    const bool all = peer.PumpUntil([&] { return DeliveriesOf(kQuoteID).size() + gHits.size() >= 12; });
    GCSetSubClassWrapper(nullptr);
    ASSERT_TRUE(all);
    const auto got = DeliveriesOf(kQuoteID);
    ASSERT_EQ(got.size(), 8u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].key, static_cast<long>(i < 5 ? i + 1 : i + 5)) << i;
    ASSERT_EQ(OwnersOf(kWrappedID).size(), 4u);
    for (const Hit& h : gHits) EXPECT_EQ(h.trade.Id, 7u);
}

}  // namespace
