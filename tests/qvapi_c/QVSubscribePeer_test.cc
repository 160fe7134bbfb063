// Subscriptions, queries and filters end to end through the public interface: the library with
// the real gateway engine, a conversation to the gateway test peer on loopback, and everything
// the host sees inside QVRun: answers, images, idle, plain, masked and incremental updates, stop,
// refused starts, key ranges, filters named by a subscription, refresh, and a query paged to its
// end and past it, then destroyed.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GatewayPeerProcess.h"
#include "LibraryStart.h"
#include "QVApi.h"
#include "QuoteClass.h"

namespace {

using qvapitest::kQuote;
using qvapitest::PQuote;
// A class whose objects are far larger than a quote and its change mask.
constexpr unsigned long kBig = 5502;
constexpr const char* kBigClass = R"(
STRUCT PBig 5502
  STRING Text[300]
ENDSTRUCT
)";

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new qvapitest::PeerLibrary(std::string(qvapitest::kQuoteClasses) + kBigClass, nullptr, kQuote, sizeof(PQuote)));

// What the host's callbacks saw.
struct Seen {
    std::vector<long> opens;
    struct Answer {
        unsigned long reqID;
        long result;
        QVSubscribeResStruct res;
    };
    std::vector<Answer> answers;
    struct Notice {
        unsigned long reqID;
        QVEventTypeEnum event;
        QVNotifySubscribeResStruct res;
        PQuote obj;
        long pxChanged, nameChanged;
        PQuote merged;
        unsigned char changes[64];  // all the bytes of the change mask, when there is one
    };
    std::vector<Notice> notices;
    std::vector<std::string> calls;
    std::vector<QVQueryNotifyStruct> rows;
    std::vector<PQuote> rowObjects;
};
Seen gSeen;
PQuote gLocal;  // the host's copy that changed fields are applied to

void OnOpen(long conv, long result, QVOpenResStruct*) { gSeen.opens.push_back(result == 0 ? conv : result); }
void OnBroken(long, QVBrokenTypeEnum) {}
void OnAnswer(long, unsigned long reqID, long result, QVSubscribeResStruct* res) {
    gSeen.answers.push_back({reqID, result, *res});
}
void OnNotify(long, unsigned long reqID, QVEventTypeEnum event, QVNotifySubscribeResStruct* res) {
    Seen::Notice n{reqID, event, *res, {}, -1, -1, {}, {}};
    if (res->MarketObject != nullptr && res->ClassID == kQuote) std::memcpy(&n.obj, res->MarketObject, sizeof n.obj);
    if (res->DiffMask != nullptr) {
        std::memcpy(n.changes, res->DiffMask->mask, sizeof n.changes);
        n.pxChanged = QVIsFieldChanged(offsetof(PQuote, Px), res->DiffMask);
        n.nameChanged = QVIsFieldChanged(offsetof(PQuote, Name), res->DiffMask);
        QVUpdateMarketObject(reinterpret_cast<char*>(&gLocal), static_cast<char*>(res->MarketObject), res->DiffMask);
        n.merged = gLocal;
    }
    gSeen.notices.push_back(n);
}
void OnQueryCreate(long, unsigned long reqID, QVQueryCreateResStruct* r) {
    gSeen.calls.push_back("create " + std::to_string(reqID) + " key=" + std::to_string(r->QueryKey) + " result=" +
                          std::to_string(r->Result) + " count=" + std::to_string(r->CanComputeRowNumber) + " rows=" +
                          std::to_string(r->RowNumber) + " follows=" + std::to_string(r->ResultSetFollows));
}
void OnRow(long, QVQueryNotifyStruct* row) {
    gSeen.rows.push_back(*row);
    PQuote q{};
    if (row->Entity != nullptr) std::memcpy(&q, row->Entity, sizeof q);
    gSeen.rowObjects.push_back(q);
}
void OnRows(long, unsigned long reqID, unsigned long key, QVQueryRowsEnum result) {
    gSeen.calls.push_back("rows " + std::to_string(reqID) + " key=" + std::to_string(key) + " result=" +
                          std::to_string(result));
}
void OnDestroy(long, unsigned long reqID, unsigned long key, QVQueryDestroyEnum result) {
    gSeen.calls.push_back("destroy " + std::to_string(reqID) + " key=" + std::to_string(key) + " result=" +
                          std::to_string(result));
}
void OnFilterCreate(long, unsigned long reqID, unsigned long id, QVFilterCreateEnum result) {
    gSeen.calls.push_back("fcreate " + std::to_string(reqID) + " id=" + std::to_string(id) + " result=" +
                          std::to_string(result));
}
void OnFilterSet(long, unsigned long reqID, unsigned long id, QVFilterSetEnum result) {
    gSeen.calls.push_back("fset " + std::to_string(reqID) + " id=" + std::to_string(id) + " result=" +
                          std::to_string(result));
}

class Peer : public ::testing::Test {
  protected:
    void SetUp() override {
        gSeen = Seen{};
        Open(peer, "alice", &conv);
    }
    // A conversation opened to peer p as user and logged in: *opened, or a failure.
    static void Open(osptest::GatewayPeer& p, const char* user, long* opened) {
        p.pump_step = [] { QVRun(); };
        const long port = p.Port();
        ASSERT_GT(port, 0);
        QVRevision rev{1, 0, 0};
        const size_t before = gSeen.opens.size();
        const long c = QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port),
                                             QVUserTrader, 7, const_cast<char*>(user), const_cast<char*>("pw"), &rev, 0,
                                             OnOpen, OnBroken, 1, nullptr, nullptr);
        ASSERT_GT(c, 0);
        ASSERT_FALSE(p.Recv(100).empty());
        p.Cmd("login ok");
        ASSERT_TRUE(p.PumpUntil([before] { return gSeen.opens.size() > before; }));
        ASSERT_EQ(gSeen.opens.back(), c);
        *opened = c;
    }
    // Id and Name travel, Px does not.
    static QVMask IdAndName() {
        QVMask mask = QVCreateMask(kQuote);
        EXPECT_EQ(QVAddFieldToMask(mask, const_cast<char*>("Id")), 0);
        EXPECT_EQ(QVAddFieldToMask(mask, const_cast<char*>("Name")), 0);
        return mask;
    }
    void TearDown() override {
        if (conv > 0) QVCloseConversation(conv);
    }
    bool Until(const std::function<bool()>& cond) { return peer.PumpUntil(cond); }
    size_t Notices() const { return gSeen.notices.size(); }
    // Sends a peer command that brings one notice, and checks what the notice says of the
    // subscription, its mask of changes (-1: none) and the object; the notice, for more.
    const Seen::Notice* NoticeOf(const char* command, long id, int isMasked, long pxChanged, long nameChanged,
                                 const PQuote& obj) {
        const size_t before = Notices();
        peer.Cmd(command);
        if (!Until([this, before] { return Notices() > before; })) {
            ADD_FAILURE() << "no notice";
            return nullptr;
        }
        const auto& n = gSeen.notices.back();
        EXPECT_EQ(n.res.SubscriptionID, id);
        EXPECT_EQ(n.res.IsMasked, isMasked);
        EXPECT_EQ(n.res.DiffMask != nullptr, pxChanged >= 0);
        EXPECT_EQ(n.pxChanged, pxChanged);
        EXPECT_EQ(n.nameChanged, nameChanged);
        EXPECT_EQ(n.obj.Id, obj.Id);
        EXPECT_EQ(n.obj.Px, obj.Px);
        EXPECT_STREQ(n.obj.Name, obj.Name);
        return &n;
    }
    long Subscribe(QVSubscribeFlowEnum flow, QVMask mask = nullptr, unsigned long reqID = 1,
                   QVQueryTypeEnum qtype = QVQueryAll, QVKeyValue* k1 = nullptr, QVKeyValue* k2 = nullptr,
                   unsigned long filter = 0) {
        return QVStartSubscribeClassExt(conv, QVComunicationModeDefault, flow, kQuote, 0, nullptr, qtype, 1, k1, k2,
                                        OnAnswer, OnNotify, reqID, filter, mask);
    }
    // A plain flow and an incremental one under mask, answered with keys key and key + 1.
    void PlainAndIncremental(QVMask mask, int key, long* plain, long* inc) {
        const size_t before = gSeen.answers.size();
        long* const ids[] = {plain, inc};
        const QVSubscribeFlowEnum flows[] = {QVFlowAll, QVDiffMaskedFlowAll};
        for (int i = 0; i < 2; ++i) {
            const long id = Subscribe(flows[i], mask, 90 + static_cast<unsigned long>(key + i));
            ASSERT_GT(id, 0);
            ASSERT_FALSE(peer.Recv(120).empty());
            peer.Cmd("sub ok key=" + std::to_string(key + i));
            *ids[i] = id;
        }
        ASSERT_TRUE(Until([before] { return gSeen.answers.size() >= before + 2; }));
    }
    osptest::GatewayPeer peer{{"--listen", "0"}};
    long conv = 0;
};

TEST_F(Peer, MarketDataFromImageToStop) {
    const long id = Subscribe(QVFlowAll, nullptr, 11);
    ASSERT_GT(id, 0);
    const auto start = peer.Recv(120);
    ASSERT_FALSE(start.empty());
    EXPECT_EQ(start.at("ReqID"), std::to_string(id));
    EXPECT_EQ(start.at("ClassID"), std::to_string(kQuote));
    peer.Cmd("sub ok key=7");
    ASSERT_TRUE(Until([] { return !gSeen.answers.empty(); }));
    EXPECT_EQ(gSeen.answers[0].reqID, 11u);
    EXPECT_EQ(gSeen.answers[0].result, 0);
    EXPECT_EQ(gSeen.answers[0].res.SubscriptionID, id);

    peer.Cmd("image key=7 keyid=1 n=3 ts=20240305 prog=4 obj=u32:5,dbl:1.5,str9:abc");
    peer.Cmd("idle key=7");
    peer.Cmd("update key=7 ca=2 obj=u32:5,dbl:2.5,str9:abd");
    ASSERT_TRUE(Until([this] { return Notices() >= 5; }));
    for (int i = 0; i < 3; i++) {
        const auto& n = gSeen.notices[i];
        EXPECT_EQ(n.event, QVClassInstance);
        EXPECT_EQ(n.res.EntityAction, QVEntityADD);
        EXPECT_EQ(n.res.SubscriptionID, id);
        EXPECT_EQ(n.res.TimeStamp[0], 20240305u);
        EXPECT_EQ(n.res.TimeStamp[1], 4u);
        EXPECT_EQ(n.res.LenMarketObject, sizeof(PQuote));
        EXPECT_EQ(n.res.IsMasked, 0);
        EXPECT_EQ(n.obj.Id, 5u);
        EXPECT_EQ(n.obj.Px, 1.5);
        EXPECT_STREQ(n.obj.Name, "abc");
    }
    EXPECT_EQ(gSeen.notices[3].event, QVClassIdle);
    EXPECT_EQ(gSeen.notices[4].res.EntityAction, QVEntityRWT);
    EXPECT_EQ(gSeen.notices[4].obj.Px, 2.5);

    ASSERT_EQ(QVStopSubscribeClass(conv, kQuote, id), 0);
    const auto stop = peer.Recv(122);
    ASSERT_FALSE(stop.empty());
    EXPECT_EQ(stop.at("SubscribeKey"), "7");
    peer.Cmd("stopres key=7 result=0");
    ASSERT_TRUE(Until([] { return gSeen.answers.size() >= 2; }));
    EXPECT_EQ(gSeen.answers[1].res.SubscribeStatus, QVSubscribeStop);
    EXPECT_EQ(gSeen.answers[1].result, 0);
    // Gone: a second stop is refused locally.
    EXPECT_EQ(QVStopSubscribeClass(conv, kQuote, id), -20);
}

TEST_F(Peer, MaskedAndIncrementalUpdates) {
    // Id and Name travel, Px does not.
    QVMask mask = QVCreateMask(kQuote);
    ASSERT_EQ(QVAddFieldToMask(mask, const_cast<char*>("Id")), 0);
    ASSERT_EQ(QVAddFieldToMask(mask, const_cast<char*>("Name")), 0);
    const long masked = Subscribe(QVZeroMaskedFlowAll, mask, 21);
    ASSERT_FALSE(peer.Recv(120).empty());
    peer.Cmd("sub ok key=8");
    ASSERT_TRUE(Until([] { return gSeen.answers.size() >= 1; }));
    peer.Cmd("masked key=8 form=masked ca=0 mask=02 obj=u32:6,dbl:9.5,str9:msk");
    ASSERT_TRUE(Until([this] { return Notices() >= 1; }));
    EXPECT_EQ(gSeen.notices[0].res.SubscriptionID, masked);
    EXPECT_EQ(gSeen.notices[0].res.IsMasked, 1);
    EXPECT_EQ(gSeen.notices[0].obj.Id, 6u);
    EXPECT_EQ(gSeen.notices[0].obj.Px, 0.0) << "a masked-out field never arrives";
    EXPECT_STREQ(gSeen.notices[0].obj.Name, "msk");
    // The whole object on the same subscription is not masked.
    peer.Cmd("masked key=8 form=masked whole ca=2 obj=u32:6,dbl:9.5,str9:msk");
    ASSERT_TRUE(Until([this] { return Notices() >= 2; }));
    EXPECT_EQ(gSeen.notices[1].res.IsMasked, 0);
    EXPECT_EQ(gSeen.notices[1].obj.Px, 9.5);

    const long inc = Subscribe(QVDiffMaskedFlowAll, nullptr, 22);
    ASSERT_FALSE(peer.Recv(120).empty());
    peer.Cmd("sub ok key=9");
    ASSERT_TRUE(Until([] { return gSeen.answers.size() >= 2; }));
    gLocal = PQuote{5, 1.5, "abc"};
    peer.Cmd("masked key=9 form=inc keyid=1 ca=2 obj=key:u32:5,dbl:2.5,str9:abc prev=key:u32:5,dbl:1.5,str9:abc");
    ASSERT_TRUE(Until([this] { return Notices() >= 3; }));
    const auto& n = gSeen.notices[2];
    EXPECT_EQ(n.res.SubscriptionID, inc);
    ASSERT_NE(n.res.DiffMask, nullptr);
    EXPECT_EQ(n.pxChanged, 1);
    EXPECT_EQ(n.nameChanged, 0);
    EXPECT_EQ(n.merged.Px, 2.5);
    EXPECT_STREQ(n.merged.Name, "abc");
    QVDestroyMask(mask);
}

// A plain subscription expects whole objects. The masked and the incremental forms, which a server
// should not send it, reach the host marked masked with the mask of the fields that came, so the
// host never takes a missing field for a zero; an object flagged whole comes whole.
TEST_F(Peer, PlainSubscriptionMarksMaskedFormsMasked) {
    const long id = Subscribe(QVFlowAll, nullptr, 91);
    ASSERT_GT(id, 0);
    ASSERT_FALSE(peer.Recv(120).empty());
    peer.Cmd("sub ok key=10");
    ASSERT_TRUE(Until([] { return !gSeen.answers.empty(); }));
    const struct {
        const char* command;
        int isMasked;
        long pxChanged, nameChanged;  // -1: no change mask
        PQuote obj, merged;
    } cases[] = {
        {"image key=10 keyid=1 obj=u32:5,dbl:1.5,str9:abc", 0, -1, -1, {5, 1.5, "abc"}, {5, 1.5, "abc"}},
        // Px changed: the key and Px come, Name does not.
        {"masked key=10 form=inc keyid=1 ca=2 obj=key:u32:5,dbl:2.5,str9:abc prev=key:u32:5,dbl:1.5,str9:abc", 1, 1,
         0, {5, 2.5, ""}, {5, 2.5, "abc"}},
        // The masked form: a zero Px does not travel.
        {"masked key=10 form=masked keyid=1 ca=2 obj=u32:5,dbl:0,str9:xyz", 1, 0, 1, {5, 0, "xyz"}, {5, 2.5, "xyz"}},
        // Every value of an image that downloads.
        {"masked key=10 form=inc keyid=1 ca=0 obj=key:u32:6,dbl:4.5,str9:new", 1, 1, 1, {6, 4.5, "new"}, {6, 4.5, "new"}},
        {"masked key=10 form=masked whole keyid=1 ca=2 obj=u32:5,dbl:3.5,str9:abc", 0, -1, -1, {5, 3.5, "abc"}, {}},
    };
    gLocal = PQuote{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto* n = NoticeOf(c.command, id, c.isMasked, c.pxChanged, c.nameChanged, c.obj);
        ASSERT_NE(n, nullptr);
        if (n->res.DiffMask != nullptr) {
            EXPECT_EQ(n->merged.Px, c.merged.Px);
            EXPECT_STREQ(n->merged.Name, c.merged.Name);
        } else {
            gLocal = n->obj;  // a whole object replaces the host's copy
        }
    }
}

// The same with a mask of the subscription's own (Id and Name travel, Px does not): the masked
// form still reaches the host masked and with the mask of the fields that came, the first time
// and once the decoder keeps the class under that mask; Px, masked out, never came.
TEST_F(Peer, PlainSubscriptionWithItsMaskMarksMaskedFormsMasked) {
    QVMask mask = QVCreateMask(kQuote);
    ASSERT_EQ(QVAddFieldToMask(mask, const_cast<char*>("Id")), 0);
    ASSERT_EQ(QVAddFieldToMask(mask, const_cast<char*>("Name")), 0);
    const long id = Subscribe(QVFlowAll, mask, 92);
    QVDestroyMask(mask);
    ASSERT_GT(id, 0);
    ASSERT_FALSE(peer.Recv(120).empty());
    peer.Cmd("sub ok key=11");
    ASSERT_TRUE(Until([] { return !gSeen.answers.empty(); }));
    const struct {
        const char* command;
        int isMasked;
        long pxChanged, nameChanged;  // -1: no change mask
        PQuote obj;
    } cases[] = {
        {"masked key=11 form=masked ca=2 mask=02 obj=u32:6,dbl:9.5,str9:msk", 1, 0, 1, {6, 0, "msk"}},
        {"masked key=11 form=masked ca=2 mask=02 obj=u32:6,dbl:9.5,str9:msk", 1, 0, 1, {6, 0, "msk"}},
        // An empty Name does not travel in the masked form.
        {"masked key=11 form=masked ca=2 mask=02 obj=u32:7,dbl:9.5,str9:", 1, 0, 0, {7, 0, ""}},
        {"masked key=11 form=masked whole ca=2 obj=u32:8,dbl:3.5,str9:all", 0, -1, -1, {8, 3.5, "all"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_NE(NoticeOf(c.command, id, c.isMasked, c.pxChanged, c.nameChanged, c.obj), nullptr);
    }
}

// The change mask handed to the host is its own in all of its 64 bytes: an update decoded on another
// conversation just before (a far larger object, in the same receive buffer) leaves nothing in it.
// Both subscriptions with a mask of their own, the plain flow and the incremental one, each the
// first time and once the decoder keeps the class under that mask.
TEST_F(Peer, AChangeMaskHoldsNothingOfAnotherConversationsUpdate) {
    QVMask mask = IdAndName();
    long plain = 0, inc = 0;
    PlainAndIncremental(mask, 13, &plain, &inc);
    QVDestroyMask(mask);
    ASSERT_GT(inc, 0);

    osptest::GatewayPeer other{{"--listen", "0"}};
    long convA = 0;
    Open(other, "bob", &convA);
    ASSERT_GT(convA, 0);
    ASSERT_GT(QVStartSubscribeClassExt(convA, QVComunicationModeDefault, QVFlowAll, kBig, 0, nullptr, QVQueryAll, 1,
                                       nullptr, nullptr, OnAnswer, OnNotify, 95, 0, nullptr),
              0);
    ASSERT_FALSE(other.Recv(120).empty());
    other.Cmd("sub ok key=5");
    ASSERT_TRUE(other.PumpUntil([] { return gSeen.answers.size() >= 3; }));

    const std::string big = "update key=5 ca=2 obj=str300:" + std::string(299, 'x');
    const struct {
        const char* command;
        long id;
    } cases[] = {
        {"masked key=13 form=masked ca=2 mask=02 obj=u32:6,dbl:9.5,str9:msk", plain},
        {"masked key=14 form=inc keyid=1 ca=2 mask=02 obj=key:u32:6,dbl:9.5,str9:abc "
         "prev=key:u32:6,dbl:9.5,str9:abd",
         inc},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.command) + " round " + std::to_string(round));
            const size_t before = Notices();
            other.Cmd(big);
            ASSERT_TRUE(other.PumpUntil([before] { return gSeen.notices.size() > before; }));
            ASSERT_EQ(gSeen.notices.back().res.ClassID, kBig);
            peer.Cmd(c.command);
            ASSERT_TRUE(Until([before] { return gSeen.notices.size() > before + 1; }));
            const auto& n = gSeen.notices.back();
            EXPECT_EQ(n.res.SubscriptionID, c.id);
            EXPECT_EQ(n.res.IsMasked, 1);
            ASSERT_NE(n.res.DiffMask, nullptr);
            EXPECT_EQ(n.nameChanged, 1);
            // The class has three positions: only the first byte can hold a bit.
            const unsigned char zero[63] = {};
            EXPECT_EQ(std::memcmp(n.changes + 1, zero, sizeof zero), 0)
                << "byte 1 holds " << static_cast<int>(n.changes[1]);
        }
    }
    QVCloseConversation(convA);
}

// An update whose key names no subscription goes to every subscription of its class, and is
// marked as it would be on the key of any of them: masked, with the mask of the fields that came,
// so a host that keeps Name does not overwrite it with the empty text of a field that never came.
// The whole object still comes whole.
TEST_F(Peer, AnUpdateOfAnUnknownKeyIsMarkedMaskedForEverySubscription) {
    long plain = 0, inc = 0;
    PlainAndIncremental(nullptr, 15, &plain, &inc);
    ASSERT_GT(inc, 0);
    const struct {
        const char* command;
        int isMasked;
        long pxChanged, nameChanged;  // -1: no change mask
        PQuote obj;
    } cases[] = {
        // Px changed: the key and Px come, Name does not.
        {"masked key=99 form=inc keyid=1 ca=2 obj=key:u32:5,dbl:2.5,str9:keep prev=key:u32:5,dbl:1.5,str9:keep", 1, 1,
         0, {5, 2.5, ""}},
        {"masked key=99 form=masked keyid=1 ca=2 obj=u32:5,dbl:0,str9:nm", 1, 0, 1, {5, 0, "nm"}},
        {"masked key=99 form=masked whole keyid=1 ca=2 obj=u32:5,dbl:3.5,str9:all", 0, -1, -1, {5, 3.5, "all"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const size_t before = Notices();
        peer.Cmd(c.command);
        ASSERT_TRUE(Until([before] { return gSeen.notices.size() >= before + 2; }));
        const long ids[] = {plain, inc};
        for (size_t i = 0; i < 2; ++i) {
            const auto& n = gSeen.notices[before + i];
            EXPECT_EQ(n.res.SubscriptionID, ids[i]);
            EXPECT_EQ(n.res.IsMasked, c.isMasked);
            EXPECT_EQ(n.res.DiffMask != nullptr, c.pxChanged >= 0);
            EXPECT_EQ(n.pxChanged, c.pxChanged);
            EXPECT_EQ(n.nameChanged, c.nameChanged);
            EXPECT_EQ(n.obj.Px, c.obj.Px);
            EXPECT_STREQ(n.obj.Name, c.obj.Name);
        }
    }
}

TEST_F(Peer, RefusedStartKeepsTheSubscription) {
    const long id = Subscribe(QVFlowAll, nullptr, 31);
    ASSERT_FALSE(peer.Recv(120).empty());
    peer.Cmd("sub no");
    ASSERT_TRUE(Until([] { return !gSeen.answers.empty(); }));
    EXPECT_EQ(gSeen.answers[0].result, -20);
    EXPECT_EQ(gSeen.answers[0].res.SubscriptionID, id);
    // Still known: it can be stopped.
    EXPECT_EQ(QVStopSubscribeClass(conv, kQuote, id), 0);
    EXPECT_FALSE(peer.Recv(122).empty());
}

TEST_F(Peer, KeyRangesFilterAndRefresh) {
    PQuote lo{3, 0, ""}, hi{9, 0, ""};
    QVKeyValue k1{}, k2{};
    ASSERT_EQ(QVMakeKeyValue(kQuote, &lo, 1, 0, &k1), 0);
    ASSERT_EQ(QVMakeKeyValue(kQuote, &hi, 1, 0, &k2), 0);
    const struct {
        QVQueryTypeEnum qtype;
        bool second;
        const char* wire;
    } rows[] = {{QVQueryEQ, false, "2"}, {QVQueryBW, true, "5"}};
    for (const auto& r : rows) {
        ASSERT_GT(Subscribe(QVFlowAll, nullptr, 41, r.qtype, &k1, r.second ? &k2 : nullptr), 0);
        const auto start = peer.Recv(120);
        ASSERT_FALSE(start.empty());
        EXPECT_EQ(start.at("QType"), r.wire);
        EXPECT_EQ(start.at("KeyNo"), "1");
        EXPECT_EQ(start.at("Key1Len"), "4");
        EXPECT_EQ(start.at("Key1Value").substr(0, 8), "00000003");
        EXPECT_EQ(start.at("Key2Len"), r.second ? "4" : "0");
        if (r.second) {
            EXPECT_EQ(start.at("Key2Value").substr(0, 8), "00000009");
        }
    }

    char def[] = "Px > 1";
    ASSERT_EQ(QVFilterCreate(conv, 51, kQuote, 1, 6, def, OnFilterCreate), 0);
    const auto fc = peer.Recv(127);
    ASSERT_FALSE(fc.empty());
    EXPECT_EQ(fc.at("FilterDefinitionLen"), "6");
    peer.Cmd("filtercreate id=31 result=0");
    char value[] = "2";
    ASSERT_TRUE(Until([] { return !gSeen.calls.empty(); }));
    ASSERT_EQ(QVFilterSet(conv, 31, 52, 10, value, OnFilterSet), 0);
    ASSERT_FALSE(peer.Recv(129).empty());
    peer.Cmd("filterset result=0");
    ASSERT_TRUE(Until([] { return gSeen.calls.size() >= 2; }));
    const std::vector<std::string> expected = {"fcreate 51 id=31 result=0", "fset 52 id=31 result=0"};
    EXPECT_EQ(gSeen.calls, expected);
    const long filtered = Subscribe(QVFlowAll, nullptr, 53, QVQueryAll, nullptr, nullptr, 31);
    const auto start = peer.Recv(120);
    ASSERT_FALSE(start.empty());
    EXPECT_EQ(start.at("FilterID"), "31");
    peer.Cmd("sub ok key=12");
    ASSERT_TRUE(Until([] { return !gSeen.answers.empty(); }));
    EXPECT_EQ(gSeen.answers[0].res.SubscriptionID, filtered);

    PQuote q{5, 0, "abc"};
    ASSERT_EQ(QVRefreshEntity(conv, kQuote, filtered, &q, 1), 0);
    const auto refresh = peer.Recv(147);
    ASSERT_FALSE(refresh.empty());
    EXPECT_EQ(refresh.at("SubscribeKey"), "12");
    peer.Cmd("update key=12 ca=2 obj=u32:5,dbl:7.5,str9:abc");
    ASSERT_TRUE(Until([this] { return Notices() >= 1; }));
    EXPECT_EQ(gSeen.notices[0].res.SubscriptionID, filtered);
    EXPECT_EQ(gSeen.notices[0].obj.Px, 7.5);
}

TEST_F(Peer, PagerToTheEndAndPastIt) {
    ASSERT_EQ(QVQueryCreate(conv, 900, 61, kQuote, nullptr, OnQueryCreate, OnRow), 0);
    ASSERT_FALSE(peer.Recv(135).empty());
    // The wire's 0 is yes.
    peer.Cmd("query ok key=44 rows=3 follows=0");
    ASSERT_TRUE(Until([] { return !gSeen.calls.empty(); }));
    EXPECT_EQ(gSeen.calls[0], "create 61 key=44 result=0 count=1 rows=3 follows=1");
    peer.Cmd("row key=44 seq=1 class=5501 obj=u32:1,dbl:1.5,str9:one");
    peer.Cmd("row0 key=44 seq=2");
    peer.Cmd("rowext key=44 seq=3 class=5501 obj=u32:3,dbl:3.5,str9:three delete=1 ts=9 prog=2");
    peer.Cmd("eoq key=44");
    ASSERT_TRUE(Until([] { return gSeen.rows.size() >= 4; }));
    EXPECT_EQ(gSeen.rows[0].RowNumber, 1u);
    EXPECT_EQ(gSeen.rowObjects[0].Id, 1u);
    EXPECT_STREQ(gSeen.rowObjects[0].Name, "one");
    EXPECT_EQ(gSeen.rows[1].Entity, nullptr);
    EXPECT_EQ(gSeen.rows[2].Delete, 1u);
    EXPECT_EQ(gSeen.rows[2].TimeStamp[0], 9u);
    EXPECT_EQ(gSeen.rows[2].TimeStamp[1], 2u);
    EXPECT_STREQ(gSeen.rowObjects[2].Name, "three");
    EXPECT_EQ(gSeen.rows[3].EOQ, 1);
    EXPECT_EQ(gSeen.rows[3].RowNumber, 0u);
    EXPECT_EQ(gSeen.rows[3].Entity, nullptr);

    // Another page after the end mark.
    ASSERT_EQ(QVQueryRows(conv, 44, 62, 1, 1, OnRows), 0);
    const auto page = peer.Recv(137);
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.at("QueryKey"), "44");
    peer.Cmd("rowsres key=44 result=0");
    peer.Cmd("row key=44 seq=1 class=5501 obj=u32:1,dbl:1.5,str9:one");
    ASSERT_TRUE(Until([] { return gSeen.rows.size() >= 5 && gSeen.calls.size() >= 2; }));
    EXPECT_EQ(gSeen.calls[1], "rows 62 key=44 result=0");

    ASSERT_EQ(QVQueryDestroy(conv, 44, 63, OnDestroy), 0);
    ASSERT_FALSE(peer.Recv(140).empty());
    peer.Cmd("destroyres key=44 result=0");
    ASSERT_TRUE(Until([] { return gSeen.calls.size() >= 3; }));
    EXPECT_EQ(gSeen.calls[2], "destroy 63 key=44 result=0");
}

// A query is kept at its end mark whether or not rows were asked for, and every end mark the
// server sends reaches the host: a second end before any rows request, then a page and its own end,
// then the destroy, whose answer reaches the host's callback.
TEST_F(Peer, EndMarksBeforeAnyRowsRequestKeepTheQuery) {
    ASSERT_EQ(QVQueryCreate(conv, 900, 81, kQuote, nullptr, OnQueryCreate, OnRow), 0);
    ASSERT_FALSE(peer.Recv(135).empty());
    peer.Cmd("query ok key=47 rows=1 follows=0");
    ASSERT_TRUE(Until([] { return !gSeen.calls.empty(); }));
    peer.Cmd("row key=47 seq=1 class=5501 obj=u32:1,dbl:1.5,str9:one");
    peer.Cmd("eoq key=47");
    peer.Cmd("eoq key=47");
    ASSERT_TRUE(Until([] { return gSeen.rows.size() >= 3; }));
    EXPECT_EQ(gSeen.rows[1].EOQ, 1);
    EXPECT_EQ(gSeen.rows[2].EOQ, 1);
    ASSERT_EQ(QVQueryRows(conv, 47, 82, 1, 1, OnRows), 0);
    ASSERT_FALSE(peer.Recv(137).empty());
    peer.Cmd("rowsres key=47 result=0");
    peer.Cmd("eoq key=47");
    ASSERT_TRUE(Until([] { return gSeen.rows.size() >= 4 && gSeen.calls.size() >= 2; }));
    EXPECT_EQ(gSeen.rows[3].EOQ, 1);
    ASSERT_EQ(QVQueryDestroy(conv, 47, 83, OnDestroy), 0);
    ASSERT_FALSE(peer.Recv(140).empty());
    peer.Cmd("destroyres key=47 result=0");
    ASSERT_TRUE(Until([] { return gSeen.calls.size() >= 3; }));
    EXPECT_EQ(gSeen.calls[2], "destroy 83 key=47 result=0");
    // Gone after the destroy answer: a page is refused.
    EXPECT_EQ(QVQueryRows(conv, 47, 84, 1, 1, OnRows), -2);
}

TEST_F(Peer, RefusedQueryIsGone) {
    ASSERT_EQ(QVQueryCreate(conv, 901, 71, 0, nullptr, OnQueryCreate, OnRow), 0);
    const auto req = peer.Recv(135);
    ASSERT_FALSE(req.empty());
    peer.Cmd("msg 136 QueryKey=46 Result=2 ReqID=" + req.at("ReqID"));
    ASSERT_TRUE(Until([] { return !gSeen.calls.empty(); }));
    EXPECT_EQ(gSeen.calls[0], "create 71 key=46 result=2 count=1 rows=0 follows=1");
    // The engine holds no query of that key: a page is refused.
    EXPECT_EQ(QVQueryRows(conv, 46, 72, 1, 1, OnRows), -2);
}

}  // namespace
