// Subscriptions on the client road, end to end: the fake client API module subscribes through the
// engine to the gateway peer on loopback; the answers keep the pending and active subscription
// tables; every class action reaches the owner module in its class, action, key, blocks and bytes
// (plain, under a field mask, whole, masked, incremental with its change mask); idle and reset
// with their twins; acknowledgements on guaranteed receive channels only; a peer that vanishes
// mid-image; hostile bodies.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "SKParse.h"

#include "GCClientRoad.h"
#include "GCInternal.h"
#include "QVDT.h"

namespace {

using namespace gcfake;
using namespace std::chrono_literals;

constexpr unsigned long kTail = sizeof(long) + 64;  // the change mask's length word and the mask

// Subscriptions the class-action rows use: plain, under a field mask that excludes Px (position
// 1), incremental, incremental under the same mask.
constexpr unsigned long kPlainKey = 1, kMaskedKey = 2, kIncKey = 3, kIncMaskedKey = 4;
constexpr unsigned char kNoPx = 0x02;

template <class Rec>
Rec As(const std::string& bytes) {
    Rec r{};
    std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
    return r;
}

std::string Word(unsigned long v) {
    char out[9];
    std::snprintf(out, sizeof out, "%08lx", v & 0xFFFFFFFFUL);
    return out;
}

class ClientSubscribe : public ClientRoad {
protected:
    void SetUp() override {
        ClientRoad::SetUp();
        RecordTail(kQuoteID, kTail);
    }
    void TearDown() override {
        GCG.DoubleNotify = 0;
        ClientRoad::TearDown();
    }
    // An extended subscription start as the client API sends it; the request's ReqID as sent.
    unsigned long StartRequest(int ftype, unsigned char mask0) {
        GC_EXT_SUBSCRIBE_START_REQRec req{};
        req.SocketID = static_cast<unsigned long>(sock);
        req.ChannelID = static_cast<unsigned long>(conn >> 16);
        req.SType = GC_OSPTCP;
        req.SIB.ClassID = kQuoteID;
        req.SIB.FType = static_cast<SIB_FLOWSUBSCRIBETYPEEnum>(ftype);
        req.SIB.SubMask[0] = mask0;
        EXPECT_EQ(CallEngine(EntityADD, GC_EXT_SUBSCRIBE_START_REQ_ID, &req), 0);
        auto got = peer.Recv(SIB_EXT_SUBSCRIBE_START_REQ_ID);
        return got.count("ReqID") ? std::stoul(got["ReqID"]) : 0;
    }
    // A subscription granted with key.
    void Subscribe(unsigned long key, int ftype, unsigned char mask0) {
        StartRequest(ftype, mask0);
        const size_t before = DeliveriesOf(GC_EXT_SUBSCRIBE_START_RES_ID).size();
        peer.Cmd("sub ok key=" + std::to_string(key));
        ASSERT_TRUE(Delivered(GC_EXT_SUBSCRIBE_START_RES_ID, before + 1));
    }
    const ActiveSubscribeRec* Active(unsigned long key) {
        ActiveSubscribeRec probe{};
        probe.SocketID = static_cast<unsigned long>(sock);
        probe.SubscribeKey = key;
        return GetActiveSubscribe(&probe);
    }
    bool Pending(unsigned long reqID) {
        GC_EXT_SUBSCRIBE_START_REQRec probe{};
        probe.SocketID = static_cast<unsigned long>(sock);
        probe.SIB.ReqID = reqID;
        if (GetSubscribePending(&probe) != 0) return false;
        AddSubscribePending(&probe);  // put back what the probe took
        return true;
    }
    // Pumps a while; true when nothing of the class arrived meanwhile.
    bool NoneOf(long classID, std::chrono::milliseconds span = 300ms) {
        const size_t before = DeliveriesOf(classID).size();
        peer.Pump(span);
        return DeliveriesOf(classID).size() == before;
    }
    // A marker image through the plain subscription, to prove the connection still serves.
    bool ImagesStillServed() {
        const size_t before = DeliveriesOf(kQuoteID).size();
        peer.Cmd("image key=1 keyid=1 obj=u32:99,dbl:0,str9:alive");
        return Delivered(kQuoteID, before + 1);
    }
    void ExpectConnWords(const Delivery& d, long on) {
        ASSERT_GE(d.p2.size(), 8u);  // a block of eight words (a 64-byte part holds sixteen 4-byte ones)
        EXPECT_EQ(d.p2[0], on & 0xFFFF);
        EXPECT_EQ(d.p2[1], on >> 16);
        EXPECT_EQ(d.p2[2], GC_OSPTCP);
    }
};

TEST_F(ClientSubscribe, StartAnswersKeepThePendingAndActiveTables) {
    const struct {
        const char* answer;
        int ftype;
        unsigned char mask0;
        bool active;
    } cases[] = {
        {"sub ok key=21", SIB_SubscribeFlowAll, 0, true},
        {"sub ok key=22", SIB_SubscribeMaskedIncFlowAll, kNoPx, true},
        {"sub no key=23", SIB_SubscribeFlowAll, kNoPx, false},
    };
    unsigned long key = 21;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Reset();
        const unsigned long reqID = StartRequest(c.ftype, c.mask0);
        EXPECT_TRUE(Pending(reqID));
        peer.Cmd(c.answer);
        ASSERT_TRUE(Delivered(GC_EXT_SUBSCRIBE_START_RES_ID));
        EXPECT_FALSE(Pending(reqID));  // consumed whatever the answer
        const ActiveSubscribeRec* a = Active(key);
        ASSERT_EQ(a != nullptr, c.active);
        if (a != nullptr) {
            EXPECT_EQ(a->SubscribeFType, c.ftype);
            EXPECT_EQ(a->UseSubMask, c.mask0 != 0 ? 1 : 0);
            EXPECT_EQ(a->SubMask[0], c.mask0);
        }
        const auto got = DeliveriesOf(GC_EXT_SUBSCRIBE_START_RES_ID);
        ASSERT_EQ(got.size(), 1u);
        const auto env = As<GC_EXT_SUBSCRIBE_START_RESRec>(got[0].entity);
        EXPECT_EQ(env.SocketID, static_cast<unsigned long>(sock));
        EXPECT_EQ(env.ChannelID, static_cast<unsigned long>(conn >> 16));
        EXPECT_EQ(env.Flow, GC_INCOMING);
        EXPECT_EQ(env.SIB.ClassID, static_cast<unsigned long>(kQuoteID));
        EXPECT_EQ(env.SIB.SubscribeKey, key);
        EXPECT_EQ(env.SIB.ReqID, reqID);
        EXPECT_EQ(env.SIB.Result, c.active ? SIB_SubscribeOK : SIB_SubscribeNO);
        ExpectConnWords(got[0], conn);
        EXPECT_TRUE(DeliveriesOf(GC_SUBSCRIBE_RES_ID).empty());  // no twin without DoubleNotify
        key++;
    }
}

TEST_F(ClientSubscribe, AStopAnswerRemovesTheActiveSubscription) {
    Subscribe(31, SIB_SubscribeFlowAll, kNoPx);
    ASSERT_NE(Active(31), nullptr);
    GC_EXT_SUBSCRIBE_STOP_REQRec stop{};
    stop.SocketID = static_cast<unsigned long>(sock);
    stop.ChannelID = static_cast<unsigned long>(conn >> 16);
    stop.SType = GC_OSPTCP;
    stop.SIB.ClassID = kQuoteID;
    stop.SIB.SubscribeKey = 31;
    ASSERT_EQ(CallEngine(EntityADD, GC_EXT_SUBSCRIBE_STOP_REQ_ID, &stop), 0);
    ASSERT_FALSE(peer.Recv(SIB_EXT_SUBSCRIBE_STOP_REQ_ID).empty());
    peer.Cmd("stopres key=31 result=1");  // removed whatever the result
    ASSERT_TRUE(Delivered(GC_EXT_SUBSCRIBE_STOP_RES_ID));
    EXPECT_EQ(Active(31), nullptr);
    const auto env = As<GC_EXT_SUBSCRIBE_STOP_RESRec>(DeliveriesOf(GC_EXT_SUBSCRIBE_STOP_RES_ID)[0].entity);
    EXPECT_EQ(env.SIB.SubscribeKey, 31u);
    EXPECT_EQ(env.SIB.Result, SIB_SubscribeNO);
}

// Each answer and notice with DoubleNotify off and on: the envelope, then its twin of the other
// subscription generation.
TEST_F(ClientSubscribe, AnswersIdleAndResetWithAndWithoutTheirTwins) {
    Subscribe(kPlainKey, SIB_SubscribeFlowAll, 0);
    const std::string cls = Word(kQuoteID);
    const struct {
        const char* name;
        std::string command;
        long first, twin;
    } cases[] = {
        {"start answer 103", "raw 103 " + Word(0) + Word(0) + Word(0) + cls + Word(4) + Word(0) + "01000000" + Word(41) + Word(0) + Word(0),
         GC_SUBSCRIBE_RES_ID, GC_EXT_SUBSCRIBE_START_RES_ID},
        {"stop answer 103", "raw 103 " + Word(1) + Word(0) + Word(0) + cls + Word(4) + Word(0) + "00000000" + Word(41) + Word(0) + Word(0),
         GC_SUBSCRIBE_RES_ID, GC_EXT_SUBSCRIBE_STOP_RES_ID},
        {"idle 106", "raw 106 " + cls, GC_CLASS_IDLE_ID, GC_EXT_CLASS_IDLE_ID},
        {"idle 125", "idle key=1", GC_EXT_CLASS_IDLE_ID, GC_CLASS_IDLE_ID},
        {"reset 108", "raw 108 " + cls + Word(4), GC_RESET_CLASS_ID, GC_EXT_RESET_CLASS_ID},
        {"reset 126", "reset key=1", GC_EXT_RESET_CLASS_ID, GC_RESET_CLASS_ID},
    };
    for (int doubleNotify : {0, 1}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (doubleNotify ? " twin" : ""));
            GCG.DoubleNotify = doubleNotify;
            Reset();
            peer.Cmd(c.command);
            ASSERT_TRUE(Delivered(c.first));
            peer.Pump(100ms);
            ASSERT_EQ(Deliveries().size(), doubleNotify ? 2u : 1u);
            EXPECT_EQ(Deliveries()[0].classID, c.first);
            ExpectConnWords(Deliveries()[0], conn);
            if (!doubleNotify) continue;
            const Delivery& twin = Deliveries()[1];
            EXPECT_EQ(twin.classID, c.twin);
            ExpectConnWords(twin, conn);
            // The twin carries the class and what the other generation has of the record.
            const auto head = As<GC_EXT_CLASS_IDLERec>(twin.entity);
            EXPECT_EQ(head.SocketID, static_cast<unsigned long>(sock));
            EXPECT_EQ(head.Flow, GC_INCOMING);
            if (c.twin == GC_SUBSCRIBE_RES_ID) {
                const auto t = As<GC_SUBSCRIBE_RESRec>(twin.entity);
                EXPECT_EQ(t.SIB.ClassID, static_cast<unsigned long>(kQuoteID));
                EXPECT_EQ(t.SIB.SType, c.first == GC_EXT_SUBSCRIBE_STOP_RES_ID ? SIB_SubscribeSTOP : SIB_SubscribeSTART);
            } else if (c.twin == GC_EXT_SUBSCRIBE_START_RES_ID) {
                const auto t = As<GC_EXT_SUBSCRIBE_START_RESRec>(twin.entity);
                EXPECT_EQ(t.SIB.ClassID, static_cast<unsigned long>(kQuoteID));
                EXPECT_EQ(t.SIB.ClassVER, 4u);
                EXPECT_EQ(t.SIB.ResetClass, 1);
                EXPECT_EQ(t.SIB.SubscribeKey, 41u);
                EXPECT_EQ(t.SIB.ReqID, 0u);
            } else if (c.twin == GC_EXT_SUBSCRIBE_STOP_RES_ID) {
                const auto t = As<GC_EXT_SUBSCRIBE_STOP_RESRec>(twin.entity);
                EXPECT_EQ(t.SIB.ClassID, static_cast<unsigned long>(kQuoteID));
                EXPECT_EQ(t.SIB.SubscribeKey, 41u);
            } else if (c.twin == GC_EXT_CLASS_IDLE_ID || c.twin == GC_EXT_RESET_CLASS_ID) {
                const auto t = As<GC_EXT_RESET_CLASSRec>(twin.entity);
                EXPECT_EQ(t.SIB.ClassID, static_cast<unsigned long>(kQuoteID));
                EXPECT_EQ(t.SIB.ClassVER, c.twin == GC_EXT_RESET_CLASS_ID ? 4u : 0u);
                EXPECT_EQ(t.SIB.SubscribeKey, 0u);
            } else {
                EXPECT_EQ(As<GC_CLASS_IDLERec>(twin.entity).SIB.ClassID, static_cast<unsigned long>(kQuoteID));
            }
        }
    }
}

// What the owner module receives of each class action.
struct ActionCase {
    const char* name;
    std::string command;
    bool delivered;
    EntityAction action;
    QuoteRec object;
    LTUD stamp[3];    // date-time, sequence, subscription key
    LTUD masked;      // connection word 3
    LTUD changeMask;  // connection word 6
    long maskLen;     // the appended change mask: its length word (positions walked, excluded ones
    unsigned char changed;  // too) and first byte (a bit per position whose value arrived)
    const char* trace;  // a line that the drop writes, or null
};

TEST_F(ClientSubscribe, ClassActionsReachTheOwnerInTheirForm) {
    Subscribe(kPlainKey, SIB_SubscribeFlowAll, 0);
    Subscribe(kMaskedKey, SIB_SubscribeFlowAll, kNoPx);
    Subscribe(kIncKey, SIB_SubscribeMaskedIncFlowAll, 0);
    Subscribe(kIncMaskedKey, SIB_SubscribeMaskedIncFlowAll, kNoPx);
    const std::string quote = "obj=key:u32:7,dbl:1.5,str9:abc";
    const ActionCase cases[] = {
        {"image", "image key=1 keyid=1 ts=20240102 prog=5 " + quote, true, EntityADD, {7, 1.5, "abc"}, {20240102, 5, 1}, 0, 0, 0, 0, nullptr},
        {"rewrite", "update key=1 keyid=1 ca=2 " + quote, true, EntityRWT, {7, 1.5, "abc"}, {0, 0, 1}, 0, 0, 0, 0, nullptr},
        {"delete", "update key=1 keyid=1 ca=1 " + quote, true, EntityDEL, {7, 1.5, "abc"}, {0, 0, 1}, 0, 0, 0, 0, nullptr},
        {"kill", "update key=1 keyid=1 ca=3 " + quote, true, EntityKIL, {7, 1.5, "abc"}, {0, 0, 1}, 0, 0, 0, 0, nullptr},
        {"kill without object", "update key=1 keyid=1 ca=3", false, EntityKIL, {}, {}, 0, 0, 0, 0, nullptr},
        {"124 under the field mask", "update key=2 keyid=1 ca=0 ts=9 prog=8 mask=02 " + quote, true, EntityADD, {7, 0, "abc"}, {9, 8, 2}, 1, 0, 0, 0, nullptr},
        {"124 whole (bit 31)", "update key=0x80000002 keyid=1 ca=0 " + quote, true, EntityADD, {7, 1.5, "abc"}, {0, 0, 2}, 0, 0, 0, 0, nullptr},
        {"124 without subscription", "update key=77 keyid=1 ca=0 " + quote, true, EntityADD, {7, 1.5, "abc"}, {0, 0, 77}, 0, 0, 0, 0, nullptr},
        // A plain flow gets whole objects: the masked form comes with the mask of what came.
        {"92 masked", "masked key=2 keyid=1 form=masked ca=0 ts=3 prog=4 mask=02 " + quote, true, EntityADD, {7, 0, "abc"}, {3, 4, 2}, 1, 1, 3, 0x05, nullptr},
        {"92 incremental on a plain flow", "masked key=1 form=inc keyid=1 ca=2 obj=key:u32:7,dbl:2.5,str9:abc prev=key:u32:7,dbl:1.5,str9:abc",
         true, EntityRWT, {7, 2.5, ""}, {0, 0, 1}, 1, 1, 3, 0x03, nullptr},
        {"92 whole", "masked key=2 keyid=1 form=masked whole ca=0 " + quote, true, EntityADD, {7, 1.5, "abc"}, {0, 0, 2}, 0, 0, 0, 0, nullptr},
        {"92 incremental", "masked key=3 form=inc keyid=1 ca=2 ts=6 obj=key:u32:7,dbl:2.5,str9:abc prev=key:u32:7,dbl:1.5,str9:abc",
         true, EntityRWT, {7, 2.5, ""}, {6, 0, 3}, 0, 1, 3, 0x03, nullptr},
        {"92 incremental under the mask", "masked key=4 form=inc keyid=1 ca=2 mask=02 obj=key:u32:7,dbl:2.5,str9:xyz prev=key:u32:7,dbl:1.5,str9:abc",
         true, EntityRWT, {7, 0, "xyz"}, {0, 0, 4}, 1, 1, 3, 0x05, nullptr},
        {"action 7", "update key=1 keyid=1 ca=7 " + quote, false, EntityADD, {}, {}, 0, 0, 0, 0, "CLASS-ACTION FAIL ACTION 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        RecordTail(kQuoteID, kTail);
        peer.Cmd(c.command);
        if (!c.delivered) {
            EXPECT_TRUE(NoneOf(kQuoteID));
            if (c.trace != nullptr) {
                EXPECT_EQ(LineCount(c.trace), 1);
            }
            EXPECT_EQ(LineCount("NET2MSG"), 0);  // an empty body fails without a line
            EXPECT_TRUE(ImagesStillServed());
            continue;
        }
        ASSERT_TRUE(Delivered(kQuoteID));
        const Delivery d = DeliveriesOf(kQuoteID)[0];
        EXPECT_EQ(d.route, Route::Action);
        EXPECT_EQ(d.from, kEngine);
        EXPECT_EQ(d.action, c.action);
        EXPECT_EQ(d.key, 1);
        ASSERT_EQ(d.p1.size(), 8u);
        EXPECT_EQ(d.p1[0], c.stamp[0]);
        EXPECT_EQ(d.p1[1], c.stamp[1]);
        EXPECT_EQ(d.p1[2], c.stamp[2]);
        for (int w = 3; w < 8; w++) EXPECT_EQ(d.p1[w], 0);
        ExpectConnWords(d, conn);
        EXPECT_EQ(d.p2[3], c.masked);
        EXPECT_EQ(d.p2[4], 0);
        EXPECT_EQ(d.p2[5], 0);
        EXPECT_EQ(d.p2[6], c.changeMask);
        EXPECT_EQ(d.p2[7], 0);
        ASSERT_EQ(d.entity.size(), sizeof(QuoteRec) + kTail);
        const auto got = As<QuoteRec>(d.entity);
        EXPECT_EQ(got.Id, c.object.Id);
        EXPECT_EQ(got.Px, c.object.Px);
        EXPECT_STREQ(got.Name, c.object.Name);
        if (c.changeMask != 0) {
            long len = 0;
            std::memcpy(&len, d.entity.data() + sizeof(QuoteRec), sizeof len);
            EXPECT_EQ(len, c.maskLen);
            EXPECT_EQ(static_cast<unsigned char>(d.entity[sizeof(QuoteRec) + sizeof len]), c.changed);
        }
        EXPECT_TRUE(DeliveriesOf(GC_CLASS_ACTION_ACK_ID).empty());  // not a guaranteed receive channel
    }
}

// Class actions, idles and resets are acknowledged on a guaranteed receive channel only: the
// answer goes to the peer and is shown to the modules as sent.
TEST_F(ClientSubscribe, AcknowledgementsOnlyOnAGuaranteedReceiveChannel) {
    Subscribe(kPlainKey, SIB_SubscribeFlowAll, 0);
    const struct {
        const char* command;
        long ackWire, ackEnvelope;
    } cases[] = {
        {"image key=1 keyid=1 ts=11 prog=12 obj=key:u32:7,dbl:1.5,str9:abc", SIB_CLASS_ACTION_ACK_ID, GC_CLASS_ACTION_ACK_ID},
        {"update key=1 keyid=1 ca=9 obj=key:u32:7,dbl:1.5,str9:abc", SIB_CLASS_ACTION_ACK_ID, GC_CLASS_ACTION_ACK_ID},
        {"idle key=1", SIB_CLASS_IDLE_ACK_ID, GC_CLASS_IDLE_ACK_ID},
        {"reset key=1", SIB_RESET_CLASS_ACK_ID, GC_RESET_CLASS_ACK_ID},
    };
    for (GC_CHANNELTYPEEnum kind : {GC_OSPNGSR, GC_OSPGRECV}) {
        long on = conn;
        if (kind == GC_OSPGRECV) {
            on = OpenChannel(sock, GC_OSPGRECV);  // the peer sends on the newest channel
            ASSERT_GT(on, 0);
            ASSERT_FALSE(peer.Wait("CHOPEN").empty());
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.command) + (kind == GC_OSPGRECV ? " guaranteed" : ""));
            Reset();
            peer.Cmd(c.command);
            if (kind != GC_OSPGRECV) {
                EXPECT_TRUE(peer.Recv(c.ackWire, 300ms).empty());
                EXPECT_TRUE(DeliveriesOf(c.ackEnvelope).empty());
                continue;
            }
            auto ack = peer.Recv(c.ackWire);
            ASSERT_FALSE(ack.empty());
            EXPECT_EQ(ack["ClassID"], std::to_string(kQuoteID));
            if (c.ackWire == SIB_CLASS_ACTION_ACK_ID && std::string(c.command).find("ts=11") != std::string::npos) {
                EXPECT_EQ(ack["TS.DateTime"], "11");
                EXPECT_EQ(ack["TS.Prog"], "12");
            }
            ASSERT_TRUE(Delivered(c.ackEnvelope));
            const Delivery d = DeliveriesOf(c.ackEnvelope)[0];
            const auto env = As<GC_CLASS_IDLE_ACKRec>(d.entity);
            EXPECT_EQ(env.Flow, GC_OUTGOING);
            EXPECT_EQ(env.SIB.ClassID, static_cast<unsigned long>(kQuoteID));
            ExpectConnWords(d, on);
        }
    }
}

// Whether a connection acknowledges is remembered per connection; a socket closed and opened
// again on the same descriptor, whose channel of the same number now only sends and receives,
// acknowledges nothing: the memory of the closed one is not used.
TEST_F(ClientSubscribe, AReopenedConnectionIsNotAnsweredFromTheClosedOnesMemory) {
    Subscribe(kPlainKey, SIB_SubscribeFlowAll, 0);
    const long guaranteed = OpenChannel(sock, GC_OSPGRECV);  // the peer sends on the newest channel
    ASSERT_GT(guaranteed, 0);
    ASSERT_FALSE(peer.Wait("CHOPEN").empty());
    const char* image = "image key=1 keyid=1 obj=key:u32:7,dbl:1.5,str9:abc";
    for (int i = 0; i < 2; ++i) {
        Reset();
        peer.Cmd(image);
        ASSERT_FALSE(peer.Recv(SIB_CLASS_ACTION_ACK_ID).empty());
    }

    GC_SOCKETRec s{};
    s.SType = GC_OSPTCP;
    s.SocketID = static_cast<unsigned long>(sock);
    ASSERT_EQ(CallEngine(EntityDEL, GC_SOCKET_ID, &s), 0);
    peer.Pump(100ms);  // the transport lets the closed socket go
    const long again = OpenSocket(port);
    ASSERT_GT(again, 0);
    sock = again;
    conn = OpenChannel(sock, GC_OSPNGSR);
    ASSERT_GT(conn, 0);
    ASSERT_FALSE(peer.Wait("CHOPEN").empty());
    const long plain = OpenChannel(sock, GC_OSPNGSR);
    ASSERT_GT(plain, 0);
    ASSERT_FALSE(peer.Wait("CHOPEN").empty());
    if (plain != guaranteed)
        GTEST_SKIP() << "the new socket took another descriptor or channel number: " << plain << " for " << guaranteed;
    Subscribe(kPlainKey, SIB_SubscribeFlowAll, 0);
    Reset();
    peer.Cmd(image);
    ASSERT_TRUE(Delivered(kQuoteID));
    EXPECT_TRUE(peer.Recv(SIB_CLASS_ACTION_ACK_ID, 300ms).empty());
    EXPECT_TRUE(DeliveriesOf(GC_CLASS_ACTION_ACK_ID).empty());
}

// The kind of a class action's connection, seen before the owner module is called, serves for the
// acknowledgement after the call only while no connection went meanwhile: once the guaranteed
// receive channel is closed and gone, it is asked anew and acknowledges nothing, and a channel
// opened since is found as it is.
TEST_F(ClientSubscribe, TheConnectionKindSeenBeforeTheCallIsAskedAnewOnceAConnectionWent) {
    const long prot = GCGetProtID(GC_OSPTCP);
    const long guaranteed = OpenChannel(sock, GC_OSPGRECV);
    ASSERT_GT(guaranteed, 0);
    ASSERT_FALSE(peer.Wait("CHOPEN").empty());
    const hipx::ConnSeen seen = hipx::SeeConn(prot, guaranteed);
    ASSERT_EQ(seen.kind, GC_OSPGRECV);
    EXPECT_EQ(hipx::KindNow(prot, guaranteed, seen), GC_OSPGRECV);
    ASSERT_EQ(CloseChannel(guaranteed), 0);
    ASSERT_TRUE(peer.PumpUntil([&] { return DTRemovalGeneration() != seen.removals; }));
    EXPECT_EQ(hipx::KindNow(prot, guaranteed, seen), static_cast<GC_CHANNELTYPEEnum>(-1));
    // Under the new generation, what is seen holds again.
    const hipx::ConnSeen now = hipx::SeeConn(prot, conn);
    EXPECT_EQ(now.kind, GC_OSPNGSR);
    EXPECT_EQ(hipx::KindNow(prot, conn, now), GC_OSPNGSR);
}

TEST_F(ClientSubscribe, APeerVanishingMidImageEndsTheSocketOnce) {
    Subscribe(kPlainKey, SIB_SubscribeFlowAll, 0);
    Subscribe(kMaskedKey, SIB_SubscribeFlowAll, kNoPx);
    const unsigned long pendingReq = StartRequest(SIB_SubscribeFlowAll, 0);
    Reset();
    peer.Cmd("image key=1 keyid=1 n=40 obj=key:u32:7,dbl:1.5,str9:abc");
    peer.Cmd("vanish");
    ASSERT_TRUE(peer.PumpUntil([&] {
        for (const auto& d : DeliveriesOf(GC_SOCKET_ID))
            if (d.action == EntityDEL) return true;
        return false;
    }));
    peer.Pump(300ms);
    size_t deletes = 0, afterDelete = 0;
    bool gone = false;
    for (const auto& d : Deliveries()) {
        if (d.classID == GC_SOCKET_ID && d.action == EntityDEL) {
            deletes++;
            gone = true;
        } else if (gone && d.classID == kQuoteID) {
            afterDelete++;
        }
    }
    EXPECT_EQ(deletes, 1u);
    EXPECT_EQ(afterDelete, 0u);
    EXPECT_LE(DeliveriesOf(kQuoteID).size(), 40u);
    EXPECT_EQ(Active(kPlainKey), nullptr);
    EXPECT_EQ(Active(kMaskedKey), nullptr);
    EXPECT_FALSE(Pending(pendingReq));
}

// One malformed message per form, each from the peer on the serving connection: a trace, nothing
// delivered to the owner, and the connection serves the next image.
TEST_F(ClientSubscribe, HostileClassActionsAreDroppedAndTheConnectionServes) {
    Subscribe(kPlainKey, SIB_SubscribeFlowAll, 0);
    Subscribe(kMaskedKey, SIB_SubscribeFlowAll, kNoPx);
    Subscribe(kIncKey, SIB_SubscribeMaskedIncFlowAll, 0);
    const std::string cls = Word(kQuoteID);
    const std::string head104 = cls + Word(1) + Word(0) + Word(0) + Word(0);
    const auto ext = [&](unsigned long key) { return head104 + Word(0) + Word(key); };
    const struct {
        const char* name;
        std::string command;
        const char* trace;
    } cases[] = {
        {"104 body cut in a double", "raw 104 " + head104 + "00000007" + "3ff8", "NET2MSG"},
        {"104 string longer than its field", "raw 104 " + head104 + "00000007" + "3ff8000000000000" + "00000040" + std::string(128, 'a'), "NET2MSG"},
        {"124 garbage", "raw 124 " + ext(1) + "ffffffffffffffff", "NET2MSG"},
        {"124 unknown class", "raw 124 " + Word(9999) + Word(1) + Word(0) + Word(0) + Word(0) + Word(0) + Word(1) + "00000001", "GETSKELETON"},
        {"92 zero mask count negative", "raw 92 " + ext(2) + "ffffffff00000000", "NET2MSG"},
        {"92 zero mask count huge", "raw 92 " + ext(2) + "7fffffff00000000", "NET2MSG"},
        {"92 incremental cut", "raw 92 " + ext(3) + "00000001" + "07000000" + "0000", "NET2MSG"},
        {"92 hostile zeromask", "hostile zeromask 5000", "NET2MSG"},
        {"124 hostile action", "hostile action 6", "CLASS-ACTION FAIL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        peer.Cmd(c.command);
        peer.PumpUntil([&] { return LineCount(c.trace) > 0; }, 3s);
        EXPECT_GE(LineCount(c.trace), 1);
        EXPECT_TRUE(DeliveriesOf(kQuoteID).empty());
        EXPECT_TRUE(ImagesStillServed());
    }
}

// Answers, notices and acknowledgements cut short: the message is refused whole, nothing of it is
// delivered and no subscription changes.
TEST_F(ClientSubscribe, TruncatedAnswersAndNoticesAreDropped) {
    Subscribe(kPlainKey, SIB_SubscribeFlowAll, 0);
    for (long cls : {SIB_SUBSCRIBE_RES_ID, SIB_EXT_SUBSCRIBE_START_RES_ID, SIB_EXT_SUBSCRIBE_STOP_RES_ID,
                     SIB_CLASS_ACTION_ACK_ID, SIB_CLASS_IDLE_ID, SIB_EXT_CLASS_IDLE_ID, SIB_RESET_CLASS_ID,
                     SIB_EXT_RESET_CLASS_ID}) {
        SCOPED_TRACE(cls);
        Reset();
        peer.Cmd("raw " + std::to_string(cls) + " 0000");
        peer.PumpUntil([] { return LineCount("truncated or malformed") > 0; }, 3s);
        EXPECT_EQ(LineCount("truncated or malformed"), 1);
        EXPECT_TRUE(Deliveries().empty());
        EXPECT_NE(Active(kPlainKey), nullptr);
        EXPECT_TRUE(ImagesStillServed());
    }
}

// Enumerations in answers and class actions that carry a word their type cannot hold: the answers
// are relayed with the word as it came (their twins too), the class action is dropped for its
// unknown action, and the connection serves on.
TEST_F(ClientSubscribe, EnumerationWordsBeyondTheirTypeAreReadAsTheWordsTheyAre) {
    Subscribe(kPlainKey, SIB_SubscribeFlowAll, 0);
    GCG.DoubleNotify = 1;
    const long huge = 0x7fffffff;
    const std::string word = " Result=0x7fffffff ClassID=500";
    const struct {
        const char* name;
        std::string command;
        long envClass;
        size_t resultAt;  // where the result stands in the envelope
    } cases[] = {
        {"subscription answer", "msg " + std::to_string(SIB_SUBSCRIBE_RES_ID) + " SType=0x7fffffff" + word,
         GC_SUBSCRIBE_RES_ID, offsetof(GC_SUBSCRIBE_RESRec, SIB) + offsetof(SIB_SUBSCRIBE_RESRec, Result)},
        {"start answer", "msg " + std::to_string(SIB_EXT_SUBSCRIBE_START_RES_ID) + word + " ReqID=999",
         GC_EXT_SUBSCRIBE_START_RES_ID,
         offsetof(GC_EXT_SUBSCRIBE_START_RESRec, SIB) + offsetof(SIB_EXT_SUBSCRIBE_START_RESRec, Result)},
        {"stop answer", "msg " + std::to_string(SIB_EXT_SUBSCRIBE_STOP_RES_ID) + word + " SubscribeKey=999",
         GC_EXT_SUBSCRIBE_STOP_RES_ID,
         offsetof(GC_EXT_SUBSCRIBE_STOP_RESRec, SIB) + offsetof(SIB_EXT_SUBSCRIBE_STOP_RESRec, Result)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        peer.Cmd(c.command);
        ASSERT_TRUE(Delivered(c.envClass));
        const auto got = DeliveriesOf(c.envClass);
        int32_t result = 0;
        ASSERT_GE(got[0].entity.size(), c.resultAt + sizeof result);
        std::memcpy(&result, got[0].entity.data() + c.resultAt, sizeof result);
        EXPECT_EQ(result, huge);
        EXPECT_EQ(DeliveriesOf(GC_SUBSCRIBE_RES_ID).size(), 1u);  // the answer or its twin
    }
    Reset();
    peer.Cmd("hostile action 2147483647");
    peer.PumpUntil([] { return LineCount("CLASS-ACTION FAIL ACTION") > 0; }, 3s);
    EXPECT_EQ(LineCount("CLASS-ACTION FAIL ACTION 2147483647"), 1);
    EXPECT_TRUE(DeliveriesOf(kQuoteID).empty());
    EXPECT_NE(Active(kPlainKey), nullptr);
    EXPECT_TRUE(ImagesStillServed());
}

// A class far larger than any fixed decoding buffer, owned by a module of its own.
constexpr long kBigOwner = 65031;
constexpr long kBigID = 600;

struct BigRec {
    unsigned long Id;
    char Text[70001];
};

struct BigSeen {
    EntityAction action;
    unsigned long id;
    std::string text;
    LTUD changeMask;
    long maskLen;
};

std::vector<BigSeen>& BigDeliveries() {
    static std::vector<BigSeen> seen;
    return seen;
}

long BigAction(long, long, EntityAction EA, long EntityID, void* Entity, long, LTUD*, LTUD* conn) {
    if (EntityID != kBigID || Entity == nullptr) return 0;
    const auto* big = static_cast<const BigRec*>(Entity);
    BigSeen s{EA, big->Id, std::string(big->Text, strnlen(big->Text, sizeof big->Text)), conn[6], 0};
    if (s.changeMask == 1) std::memcpy(&s.maskLen, reinterpret_cast<const char*>(Entity) + sizeof(BigRec), sizeof s.maskLen);
    BigDeliveries().push_back(s);
    return 0;
}

void RegisterBigOwner() {
    static SkeletonPtr dict = nullptr;  // the module manager keeps its address
    static const bool registered = [] {
        std::string text = "STRUCT Big 600\n  ULONG Id\n  STRING Text[70001]\nENDSTRUCT\n"
                           "KEY Big ById 1 KEYUNIQUE\n  Id KEYTYPE(ULONG,KEYA)\nENDKEY\n";
        ParseErrorRec err{};
        dict = SKParseD(text.data(), 1, nullptr, nullptr, &err);
        MLRegisterModuleExt(kBigOwner, const_cast<char*>("BigOwner"), &dict, nullptr, BigAction, nullptr, nullptr,
                            nullptr);
        MLInitOneModule(kBigOwner);
        return true;
    }();
    (void)registered;
    ASSERT_NE(dict, nullptr);
    ASSERT_EQ(SKFindObj(dict, nullptr, kBigID)->ObjSize, sizeof(BigRec));
    BigDeliveries().clear();
}

// The decoding buffer grows to the owner's class whatever its size (and to the change mask after
// it), in every form; a smaller class after it is cleared over its own size only.
TEST_F(ClientSubscribe, AClassLargerThanAnyFixedBufferIsDecodedInEveryForm) {
    RegisterBigOwner();
    Subscribe(kPlainKey, SIB_SubscribeFlowAll, 0);
    for (unsigned long key : {9UL, 10UL}) {
        ActiveSubscribeRec s{};
        s.SocketID = static_cast<unsigned long>(sock);
        s.SubscribeKey = key;
        s.SubscribeFType = key == 10 ? SIB_SubscribeMaskedIncFlowAll : SIB_SubscribeFlowAll;
        ASSERT_EQ(AddActiveSubscribe(&s), 0);
    }
    const std::string big = "class=600 keyid=1 obj=key:u32:5,str70001:abc";
    const struct {
        const char* name;
        std::string command;
        LTUD changeMask;
    } cases[] = {
        {"104", "raw 104 " + Word(kBigID) + Word(1) + Word(0) + Word(0) + Word(0) + "00000005" "00000003" "61626300", 0},
        {"124", "update key=77 ca=0 " + big, 0},
        {"92 masked", "masked key=9 form=masked ca=0 " + big, 1},
        {"92 incremental", "masked key=10 form=inc ca=0 " + big, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BigDeliveries().clear();
        peer.Cmd(c.command);
        ASSERT_TRUE(peer.PumpUntil([] { return !BigDeliveries().empty(); }));
        const BigSeen& got = BigDeliveries()[0];
        EXPECT_EQ(got.action, EntityADD);
        EXPECT_EQ(got.id, 5u);
        EXPECT_EQ(got.text, "abc");
        EXPECT_EQ(got.changeMask, c.changeMask);
        if (c.changeMask != 0) {
            EXPECT_EQ(got.maskLen, 2);
        }
        EXPECT_EQ(LineCount("CLASS-ACTION FAIL"), 0);
    }
    EXPECT_TRUE(ImagesStillServed());
    const auto marker = As<QuoteRec>(DeliveriesOf(kQuoteID).back().entity);
    EXPECT_STREQ(marker.Name, "alive");
}

// A header that claims more bytes than its message holds leaves an empty body: nothing is decoded
// or delivered, and nothing is read before or after the message.
TEST_F(ClientSubscribe, AHeaderLongerThanItsMessageLeavesAnEmptyBody) {
    Subscribe(kPlainKey, SIB_SubscribeFlowAll, 0);
    Reset();
    std::vector<char> message(8, 0);
    char* const outer = GCNetMsg();
    const unsigned long outerLen = GCNetMsgLen();
    GCSetNetMsg(message.data());
    GCSetNetMsgLen(message.size());
    SIB_EXT_CLASS_ACTIONRec header{};
    header.ClassID = kQuoteID;
    header.KeyID = 1;
    header.SubscribeKey = kPlainKey;
    GCMMsgExtClassAction(GCGetProtID(GC_OSPTCP), conn, &header, 40);
    GCSetNetMsg(outer);
    GCSetNetMsgLen(outerLen);
    EXPECT_TRUE(DeliveriesOf(kQuoteID).empty());
    EXPECT_EQ(LineCount("NET2MSG"), 0);  // an empty body fails without a line
}

}  // namespace
