// Subscriptions under the gateway engine stand-in: the start, stop and refresh envelopes and
// their refusals, the start and stop answers, and updates delivered as the gateway delivers them
// (plain, masked, diff-masked, unmatched keys, idle and reset marks), including host callbacks that
// close their conversation in the middle of a delivery. Conversations are registered directly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GCMask.h"
#include "GatewayStub.h"
#include "HostTraceLines.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVConversation.h"
#include "QVRegistry.h"
#include "QVStats.h"
#include "QVSubscribe.h"
#include "hipx.h"
#include "mrk.h"

namespace {

using qvapitest::gLines;
using qvapitest::Traced;
using qvtest::GatewayRecords;
using qvtest::GatewayScript;

// These numbers have to agree with the ones declared in kClasses below, since the tests use them
// to name classes the parser knows only from that text. The first is the class most tests
// subscribe to, the second serves as a different class that must not be reached, and the third has
// a key too long for a start envelope.
constexpr long kTick = 5101;
constexpr long kOther = 5102;
constexpr long kLongKey = 5103;
constexpr long kMissing = 5199;  // in no dictionary

// The order of fields matters as well as their types: change masks count positions in declaration
// order, so Code is 0, Bid 1, Ask 2 and Qty 3 for the first class, and the diff-mask tests set
// bits by those numbers. Key 1 of the first class is Code alone, which is why the key values built
// from a tick differ only in that string.
const char kClasses[] = R"(
STRUCT TTick 5101
  STRING Code[11]
  LONG Bid
  LONG Ask
  LONG Qty
ENDSTRUCT
KEY TTick k 1 KEYUNIQUE
  Code KEYTYPE(STRING,KEYA)
ENDKEY
STRUCT TOther 5102
  LONG v
ENDSTRUCT
STRUCT TLongKey 5103
  STRING a[150]
ENDSTRUCT
KEY TLongKey k 1 KEYUNIQUE
  a KEYTYPE(STRING,KEYA)
ENDKEY
)";

// Host-side layout of class 5101, with one byte more than the declared 11 characters for the
// terminator. The tests take field offsets from it with offsetof and compare whole objects by
// bytes, so it must follow the dictionary text field by field. The start-up check compares only
// the total size; swapping two of the long fields would pass it and still break the mask tests.
struct TTick {
    char Code[12];
    long Bid;
    long Ask;
    long Qty;
};

// Holds 150 characters and a terminator, matching the declaration in the dictionary text. Filled
// up, its key no longer fits the 128 bytes a start envelope has for a key value.
struct TLongKey {
    char a[151];
};

// Runs once, ahead of all tests. The order counts: the trace collector is handed over at
// initialisation so that gLines can be filled, the classes are parsed and added to the dictionary
// next, and the API is started last, when every class the tests subscribe to is known.
class Started : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(QVInitExt(qvapitest::Collect, nullptr), 0);
        // The parser is handed a pointer to non-const characters, so the constant text is first
        // copied into a string of its own.
        std::string text(kClasses);
        ParseErrorRec err{};
        SkeletonPtr sk = QVParseD(text.data(), 1, nullptr, nullptr, &err);
        ASSERT_NE(sk, nullptr) << err.error << " line " << err.lineNum;
        ASSERT_EQ(QVExtendClass(sk), 0);
        ObjPtr tick = SKFindObj(GetModuleSkel(), nullptr, kTick);
        ASSERT_NE(tick, nullptr);
        // Compares the size the dictionary worked out with the size the compiler gave the host
        // structure. Were they to differ, the offsets and lengths used by the update tests would
        // describe another object than the one delivered.
        ASSERT_EQ(tick->ObjSize, sizeof(TTick));
        ASSERT_EQ(QVStart(), 0);
    }
};
// The initialiser of this variable does the registration, before main runs the tests. GoogleTest
// takes ownership of the environment and deletes it, so nothing here may free it.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Started);

// Registers a conversation the way a completed open leaves it.
unsigned long gNextSocket = 700;
// Each call takes a new socket number, so what earlier tests left registered cannot be mistaken
// for this test's conversation. The defaults are the ones a start needs: layer 2, because layer 1
// is refused, and a channel of its own. In 0x30002 the low half is 2; when the channel is 0 the
// send and receive channels 5 and 6 are used instead.
unsigned long AddConversation(int layer = 2, unsigned long channel = 0x30002) {
    ConversDesc c{};
    c.SocketID = gNextSocket++;
    c.ChannelID = channel;
    c.send = 5;
    c.recvN = 6;
    c.Stype = GC_OSPTCP;
    c.IXOLayer = layer;
    c.Completed = 1;
    AddConversDesc(&c, "test");
    return c.SocketID;
}
// Looks the conversation up afresh on each call instead of keeping a pointer, because closing it
// removes the record. After a close the result is null, which several tests check; the others
// dereference it directly and so may be used only while the conversation is registered.
ConversDesc* Conv(unsigned long socket) { return GetConversDesc(socket, nullptr, "test"); }

// One call of the answer callback. The result structure is kept by value, because the callback
// receives only a pointer to it and the tests look at it after the call has returned.
struct Answer {
    long conv;
    unsigned long reqID;
    long result;
    QVSubscribeResStruct res;
};
// One call of the notify callback. Copying the result structure copies its pointers but not what
// they point to, so the tick and the two field answers are taken while the callback is still
// running.
struct Notice {
    long conv;
    unsigned long reqID;
    QVEventTypeEnum event;
    QVNotifySubscribeResStruct res;
    TTick object;         // a copy of the object when there was one of the tick class
    // Stays at -1 when the update carried no change mask, which keeps "no mask" apart from 0, a
    // mask that leaves the field unmarked, and 1, a mask that marks it.
    long changedBid = -1; // QVIsFieldChanged of two fields, asked inside the callback
    long changedAsk = -1;
};
std::vector<Answer> gAnswers;
std::vector<Notice> gNotices;
void OnAnswer(long conv, unsigned long reqID, long result, QVSubscribeResStruct* res) {
    gAnswers.push_back({conv, reqID, result, *res});
}
// The object is copied only for the tick class: other classes, such as the server status used
// further down, have another size and layout, and copying the size of a tick from them could read
// past their end. Marks arrive with no object at all, hence the null test, and the field questions
// are put only when there is a mask to ask.
void OnNotify(long conv, unsigned long reqID, QVEventTypeEnum event, QVNotifySubscribeResStruct* res) {
    Notice n{conv, reqID, event, *res, {}};
    if (res->MarketObject != nullptr && res->ClassID == kTick) std::memcpy(&n.object, res->MarketObject, sizeof n.object);
    if (res->DiffMask != nullptr) {
        n.changedBid = QVIsFieldChanged(offsetof(TTick, Bid), res->DiffMask);
        n.changedAsk = QVIsFieldChanged(offsetof(TTick, Ask), res->DiffMask);
    }
    gNotices.push_back(n);
}

// Starts a subscription with defaults for whatever a test does not care about. The class version
// 3, the time stamp {20240305, 9} and key number 1 are fixed here and expected again in the
// envelope. Two numbers must be kept apart: reqID is the host's own and comes back in its
// callbacks, while the value returned is the subscription identifier, above 0 on success, on which
// the start answer is matched.
long Start(unsigned long conv, long classID = kTick, QVMask mask = nullptr, QVKeyValue* k1 = nullptr,
           QVKeyValue* k2 = nullptr, QVQueryTypeEnum qtype = QVQueryAll, QVSubscribeFlowEnum flow = QVFlowAll,
           unsigned long reqID = 77, unsigned long filter = 0) {
    unsigned long ts[2] = {20240305, 9};
    return QVStartSubscribeClassExt(static_cast<long>(conv), QVComunicationModeDefault, flow,
                                    static_cast<unsigned long>(classID), 3, ts, qtype, 1, k1, k2, OnAnswer, OnNotify,
                                    reqID, filter, mask);
}

// Returns the recorded envelopes of one class, read as T. The type and the identifier are passed
// separately, so the caller has to name a pair that belongs together.
template <typename T>
std::vector<T> Sent(long classID) {
    return qvtest::GatewaySent<T>(classID);
}

// Plays the server's answer to a start. The subscription is found by the identifier that Start
// returned, and key is the number the server gives it: from then on updates, marks and stop
// answers name the subscription by key and not by identifier. Version 12 and the reset flag are
// fixed so that tests can tell answer values from request values.
void AnswerStart(unsigned long conv, long id, unsigned long key, SIB_SUBSCRIBERESULTEnum result = SIB_SubscribeOK,
                 long classID = kTick) {
    GC_EXT_SUBSCRIBE_START_RESRec a{};
    a.SocketID = conv;
    a.SIB.ClassID = static_cast<unsigned long>(classID);
    a.SIB.ClassVER = 12;
    a.SIB.Result = result;
    a.SIB.ResetClass = 1;
    a.SIB.SubscribeKey = key;
    a.SIB.ReqID = static_cast<unsigned long>(id);
    qvtest::GatewayInjectAnswer(GC_EXT_SUBSCRIBE_START_RES_ID, &a, static_cast<long>(conv), 2);
}

// A stop answer names its subscription by key alone, so the subscription must have had its start
// answer with that same key before. No class version is filled in, which leaves it at 0 for the
// host to see.
void AnswerStop(unsigned long conv, unsigned long key, SIB_SUBSCRIBERESULTEnum result = SIB_SubscribeOK) {
    GC_EXT_SUBSCRIBE_STOP_RESRec a{};
    a.SocketID = conv;
    a.SIB.ClassID = kTick;
    a.SIB.Result = result;
    a.SIB.SubscribeKey = key;
    qvtest::GatewayInjectAnswer(GC_EXT_SUBSCRIBE_STOP_RES_ID, &a, static_cast<long>(conv), 2);
}

// An update as the gateway's class-action handlers deliver it: the object, then (diff-masked)
// the mask's length in positions and a 64-byte mask area.
struct UpdateBuffer {
    TTick tick;
    long bits;
    // With 64 bytes there is room for 512 positions; the count in front says how many of them the
    // update claims to use.
    unsigned char mask[GC_CHANGE_MASK_BITS / 8];
};

// Builds the two parameter arrays that travel with an object. The first holds the two time stamp
// parts and the key; the second holds the socket, the channel 2, the masked flag at index 3 and
// the diff-mask flag at index 6. The flags are independent, so an update can be masked without a
// diff mask. The full buffer is passed either way. A diff argument must point to a full-size mask
// array, because all of its bytes are copied whatever diffBits says.
void Update(unsigned long conv, unsigned long key, const TTick& t, EntityAction action = EntityADD, int masked = 0,
            const unsigned char* diff = nullptr, long diffBits = 0, long classID = kTick) {
    UpdateBuffer b{};
    b.tick = t;
    if (diff != nullptr) {
        b.bits = diffBits;
        std::memcpy(b.mask, diff, sizeof b.mask);
    }
    LTUD p1[4] = {20240305, 42, static_cast<LTUD>(key), 0};
    LTUD p2[8] = {static_cast<LTUD>(conv), 2, 0, masked, 0, 0, diff != nullptr ? 1 : 0, 0};
    qvtest::GatewayInjectUpdate(classID, &b, sizeof b, p1, p2, action);
}

// Starts from a zeroed object and copies at most 11 characters, so Code ends in a zero even when
// the given text is longer.
TTick Tick(const char* code, long bid, long ask, long qty) {
    TTick t{};
    std::strncpy(t.Code, code, sizeof t.Code - 1);
    t.Bid = bid;
    t.Ask = ask;
    t.Qty = qty;
    return t;
}

// Clears what the callbacks, the trace collector and the gateway recorded, but not the API's own
// state: conversations and subscriptions of earlier tests stay registered. Tests stay apart
// because each works on socket numbers of its own.
class Subscribe : public ::testing::Test {
  protected:
    void SetUp() override {
        gAnswers.clear();
        gNotices.clear();
        gLines.clear();
        GatewayRecords().clear();
        GatewayScript().results.clear();
        GatewayScript().handler = nullptr;
    }
    // Runs also when a failed ASSERT leaves a test early. A handler may capture locals of the test
    // by reference, so it must not outlive it, and the trace level goes back to Error because a
    // higher one would add lines to the next test's trace.
    void TearDown() override {
        GatewayScript().handler = nullptr;
        OP_BLev.store(QVLevel_Error);
    }
};

/* ---- Start, stop, refresh ---- */

TEST_F(Subscribe, StartEnvelopeCarriesTheRequestAsTheGatewayNeedsIt) {
    // The channel is chosen so that its halves differ: 0x40007 is 4 in the high half and 7 in the
    // low one. The envelope carries the whole number outside and only the 7 inside, and the checks
    // below could not tell the two apart with a smaller value.
    const unsigned long conv = AddConversation(2, 0x40007);
    QVMask mask = QVCreateMask(kTick);
    ASSERT_NE(mask, nullptr);
    ASSERT_EQ(QVAddFieldToMask(mask, const_cast<char*>("Ask")), 0);
    TTick lo = Tick("AAA", 0, 0, 0), hi = Tick("MMM", 0, 0, 0);
    QVKeyValue k1{}, k2{};
    ASSERT_EQ(QVMakeKeyValue(kTick, &lo, 1, 0, &k1), 0);
    ASSERT_EQ(QVMakeKeyValue(kTick, &hi, 1, 0, &k2), 0);
    // The expected key bytes come from the same conversion the API offers for the wire form, so
    // the test checks that the envelope carries that form with its exact length, not what the form
    // looks like.
    char net1[128], net2[128];
    unsigned long len1 = 0, len2 = 0;
    ASSERT_EQ(KeyValueToNetFormat(kTick, 1, &k1, net1, sizeof net1, &len1), 0);
    ASSERT_EQ(KeyValueToNetFormat(kTick, 1, &k2, net2, sizeof net2, &len2), 0);

    // Each row pairs a flow and a query type of the host interface with their wire counterparts,
    // and varies mask, keys and filter along with them. The mask does not depend on the flow: rows
    // without one must send zeros.
    const struct {
        QVSubscribeFlowEnum flow;
        SIB_FLOWSUBSCRIBETYPEEnum wireFlow;
        QVQueryTypeEnum qtype;
        SIB_QUERYTYPEEnum wireQType;
        bool withMask;
        bool withKeys;
        unsigned long filter;
    } rows[] = {
        {QVFlowAll, SIB_SubscribeFlowAll, QVQueryAll, SIB_QTypeAll, false, false, 0},
        {QVFlowLast, SIB_SubscribeFlowLast, QVQueryEQ, SIB_QTypeEQ, false, true, 0},
        {QVZeroMaskedFlowAll, SIB_SubscribeMaskedFlowAll, QVQueryBW, SIB_QTypeBW, true, true, 31},
        {QVDiffMaskedFlowAll, SIB_SubscribeMaskedIncFlowAll, QVQueryGT, SIB_QTypeGT, true, false, 0},
        // A flow the enumeration does not name (yet within its type) goes out as all.
        {static_cast<QVSubscribeFlowEnum>(7), SIB_SubscribeFlowAll, QVQueryLT, SIB_QTypeLT, false, false, 0},
    };
    // All rows run on one conversation, which therefore gathers five subscriptions. The records
    // are emptied each time so that exactly one envelope belongs to the row, and the subscription
    // is looked up by the identifier of this round.
    for (const auto& r : rows) {
        GatewayRecords().clear();
        const long id = Start(conv, kTick, r.withMask ? mask : nullptr, r.withKeys ? &k1 : nullptr,
                              r.withKeys ? &k2 : nullptr, r.qtype, r.flow, 88, r.filter);
        ASSERT_GT(id, 0);
        const auto sent = Sent<GC_EXT_SUBSCRIBE_START_REQRec>(GC_EXT_SUBSCRIBE_START_REQ_ID);
        ASSERT_EQ(sent.size(), 1u);
        const auto& e = sent[0];
        EXPECT_EQ(e.SocketID, conv);
        EXPECT_EQ(e.ChannelID, 0x40007u);
        EXPECT_EQ(e.SType, GC_OSPTCP);
        EXPECT_EQ(e.SIB.ReqID, static_cast<unsigned long>(id)) << "the start answer is matched on it";
        EXPECT_EQ(e.SIB.ChannelID, 7u);
        EXPECT_EQ(e.SIB.FType, r.wireFlow);
        EXPECT_EQ(e.SIB.QType, r.wireQType);
        EXPECT_EQ(e.SIB.ClassID, static_cast<unsigned long>(kTick));
        EXPECT_EQ(e.SIB.ClassVER, 3u);
        EXPECT_EQ(e.SIB.TS.DateTime, 20240305u);
        EXPECT_EQ(e.SIB.TS.Prog, 9u);
        EXPECT_EQ(e.SIB.FilterID, r.filter);
        EXPECT_EQ(e.SIB.KeyNo, 1u);
        EXPECT_EQ(e.SIB.SessionID, 0u);
        const unsigned char zero[32] = {};
        // The second comparison keeps the first one meaningful: if the mask built from the field
        // Ask were all zeros, an envelope in which no mask had been filled in would pass the first
        // check as well.
        if (r.withMask) {
            EXPECT_EQ(std::memcmp(e.SIB.SubMask, GetMaskArray(mask), 32), 0);
            EXPECT_NE(std::memcmp(e.SIB.SubMask, zero, 32), 0);
        } else {
            EXPECT_EQ(std::memcmp(e.SIB.SubMask, zero, 32), 0);
        }
        // The lengths are asserted, not just expected, because they bound the byte comparisons
        // that follow. Key1 and Key2 are the lower and upper value of a range for the row that
        // queries between them.
        if (r.withKeys) {
            ASSERT_EQ(e.SIB.Key1Len, len1);
            ASSERT_EQ(e.SIB.Key2Len, len2);
            EXPECT_EQ(std::memcmp(e.SIB.Key1Value, net1, len1), 0);
            EXPECT_EQ(std::memcmp(e.SIB.Key2Value, net2, len2), 0);
        } else {
            EXPECT_EQ(e.SIB.Key1Len, 0u);
            EXPECT_EQ(e.SIB.Key2Len, 0u);
        }
        // The match structure's first member selects the search by subscription identifier, which
        // is why only the identifier is filled in. Until its start answer the subscription is
        // recorded but not opened, and it keeps the host's number 88 beside its own identifier.
        const SubscrDesc* s = FindSubscrDesc(Conv(conv)->SubscriptionList, SubscrMatch{kSubscrID, 0, 0, 0, id, 0});
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->masked, r.withMask ? 1 : 0);
        EXPECT_EQ(s->Opened, 0);
        EXPECT_EQ(s->ReqID, 88);
    }
    QVDestroyMask(mask);
}

TEST_F(Subscribe, WithoutItsOwnChannelAStartNamesTheConversationsChannels) {
    // Channel 0 stands for a conversation without a channel of its own. The envelope then carries
    // the numbers 5 and 6 that AddConversation sets as send and receive channel.
    const unsigned long conv = AddConversation(2, 0);
    ASSERT_GT(Start(conv), 0);
    const auto sent = Sent<GC_EXT_SUBSCRIBE_START_REQRec>(GC_EXT_SUBSCRIBE_START_REQ_ID);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ChannelID, 5u);      // the send channel
    EXPECT_EQ(sent[0].SIB.ChannelID, 6u);  // the receive channel
}

TEST_F(Subscribe, RefusedStartsAndTheIdentifiersTheyUse) {
    const unsigned long conv = AddConversation();
    const unsigned long layer1 = AddConversation(1);
    QVMask otherMask = QVCreateMask(kOther);
    TLongKey big{};
    std::memset(big.a, 'x', 150);
    QVKeyValue bigKey{};
    ASSERT_EQ(QVMakeKeyValue(kLongKey, &big, 1, 0, &bigKey), 0);

    // The identifiers show which refusals use one up. With first = n, the four refusals after it
    // take none; the long key takes n+1 and the two failed sends n+2 and n+3. The start that meets
    // the clash takes n+4, so the last start must return n+5. Moving a check to the other side of
    // the point where identifiers are taken changes these numbers.
    const long first = Start(conv);
    ASSERT_GT(first, 0);
    // Refused before an identifier is taken.
    EXPECT_EQ(Start(999999), QVInvalidConvIdError);
    EXPECT_EQ(Start(layer1), QVInvalidRevision);
    EXPECT_EQ(Start(conv, kTick, otherMask), QVInvalidMask);
    EXPECT_EQ(Start(conv, kMissing), QVInvalidClassIDError);
    // Refused after: each of these uses one.
    GatewayRecords().clear();
    // Refused while the envelope is still being filled, so the gateway must not have been called
    // at all; the next line checks that.
    EXPECT_EQ(Start(conv, kLongKey, nullptr, &bigKey), QVTransportError);  // wire form past the 128-byte field
    EXPECT_TRUE(GatewayRecords().empty());
    GatewayScript().results = {-1};
    EXPECT_EQ(Start(conv), QVGenericError);
    GatewayScript().results = {1};  // any answer but 0 means nothing went out
    EXPECT_EQ(Start(conv), QVGenericError);
    // Occupies by hand the identifier the next start will take. It has another class on purpose:
    // an identifier must be unique within the conversation whatever class it belongs to.
    SubscrDesc clash{};
    clash.classID = kOther;
    clash.IXOLayer = 2;
    clash.SubscribeID = first + 4;
    ASSERT_EQ(InstallSubscrDesc(&Conv(conv)->SubscriptionList, &clash), 0);
    EXPECT_EQ(Start(conv), QVDoubleSubscription);
    EXPECT_EQ(Start(conv), first + 5);
    // Nothing recorded for the refused ones: the first, the clash and the last.
    int n = 0;
    for (DTLPtr e = Conv(conv)->SubscriptionList; e != nullptr; e = e->NextList) n++;
    EXPECT_EQ(n, 3);
    QVDestroyMask(otherMask);
}

TEST_F(Subscribe, SupersededStartIsRefused) {
    // The old call is refused before its arguments matter: the conversation 1 is not one this test
    // registered and the callbacks are null, yet the answer is the one for a superseded call.
    EXPECT_EQ(QVStartSubscribeClass(1, QVComunicationModeDefault, QVFlowAll, kTick, 0, nullptr, 0, QVQueryAll, 0,
                                    nullptr, nullptr, nullptr, nullptr, nullptr),
              -39);
    EXPECT_TRUE(Traced("QVStartSubscribeClass() is superseded from QVApi 3.5.0 - Use QVStartSubscribeClassExt()"));
}

// Two stops go out for one subscription, which is possible because sending a stop does not remove
// it; only the stop answer does. The first leaves before the server's key is known and the second
// after it.
TEST_F(Subscribe, StopSendsTheServersKeyAndRefusesWhatItDoesNotKnow) {
    const unsigned long conv = AddConversation(2, 0x20003);
    const long id = Start(conv);
    ASSERT_GT(id, 0);
    GatewayRecords().clear();
    // Before the start answer the key is still 0.
    EXPECT_EQ(QVStopSubscribeClass(static_cast<long>(conv), kTick, id), 0);
    AnswerStart(conv, id, 0x515);
    EXPECT_EQ(QVStopSubscribeClass(static_cast<long>(conv), kTick, id), 0);
    const auto stops = Sent<GC_EXT_SUBSCRIBE_STOP_REQRec>(GC_EXT_SUBSCRIBE_STOP_REQ_ID);
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0].SIB.SubscribeKey, 0u);
    EXPECT_EQ(stops[1].SIB.SubscribeKey, 0x515u);
    for (const auto& s : stops) {
        EXPECT_EQ(s.SocketID, conv);
        EXPECT_EQ(s.ChannelID, 0x20003u);
        EXPECT_EQ(s.SIB.ClassID, static_cast<unsigned long>(kTick));
        EXPECT_EQ(s.SIB.ReqID, 0u);
    }
    // The first three rows are refused by lookup: the class must fit as well as the identifier,
    // and the conversation must exist. The last two are found and sent, and any gateway answer
    // other than 0, negative or positive, becomes an internal error. The scripted answer is set
    // anew in each round, so one that a refused row left unused does not carry over.
    const struct {
        long conv;
        unsigned long classID;
        long id;
        long result;  // the gateway's answer to a stop that is sent
        long expected;
    } rows[] = {
        {static_cast<long>(conv), kOther, id, 0, QVNoSubscribedClassError},
        {static_cast<long>(conv), kTick, id + 1000, 0, QVNoSubscribedClassError},
        {999999, kTick, id, 0, QVInvalidConvIdError},
        {static_cast<long>(conv), kTick, id, -1, QVInternalError},
        {static_cast<long>(conv), kTick, id, 2, QVInternalError},
    };
    for (const auto& r : rows) {
        GatewayScript().results = {r.result};
        EXPECT_EQ(QVStopSubscribeClass(r.conv, r.classID, r.id), r.expected) << r.classID << " " << r.id;
    }
    // The subscription stays until its stop answer.
    EXPECT_NE(FindSubscrDesc(Conv(conv)->SubscriptionList, SubscrMatch{kSubscrID, 0, 0, 0, id, 0}), nullptr);
}

TEST_F(Subscribe, RefreshSendsTheRecordAndTheObject) {
    const unsigned long conv = AddConversation(2, 0x20003);
    const unsigned long layer1 = AddConversation(1);
    const long id = Start(conv);
    ASSERT_GT(id, 0);
    AnswerStart(conv, id, 0x616);
    // A start for this class would be refused, so the subscription is installed directly. That
    // lets the refresh get past the subscription lookup and fail on the class being absent from
    // the dictionary, a different error from that of a subscription not found.
    SubscrDesc missing{};
    missing.classID = kMissing;
    missing.IXOLayer = 2;
    missing.SubscribeID = 424242;
    ASSERT_EQ(InstallSubscrDesc(&Conv(conv)->SubscriptionList, &missing), 0);
    std::vector<unsigned char> behind;
    // The object follows directly behind the envelope in memory, at the address one record past
    // it, so it is copied here while the gateway call is running. The lambda refers to a local
    // vector, and it is taken out again once the bytes have been checked.
    GatewayScript().handler = [&](long c, EntityAction, void* env) -> long {
        if (c == GC_CLASS_ACTION_REQ_ID) {
            auto* p = reinterpret_cast<unsigned char*>(static_cast<GC_CLASS_ACTION_REQRec*>(env) + 1);
            behind.assign(p, p + sizeof(TTick));
        }
        return 0;
    };
    TTick t = Tick("XYZ", 1, 2, 3);
    GatewayRecords().clear();
    ASSERT_EQ(QVRefreshEntity(static_cast<long>(conv), kTick, id, &t, 1), 0);
    const auto sent = Sent<GC_CLASS_ACTION_REQRec>(GC_CLASS_ACTION_REQ_ID);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].SocketID, conv);
    EXPECT_EQ(sent[0].ChannelID, 0x20003u);
    EXPECT_EQ(sent[0].SIB.ClassID, static_cast<unsigned long>(kTick));
    EXPECT_EQ(sent[0].SIB.KeyID, 1u);
    EXPECT_EQ(sent[0].SIB.SubscribeKey, 0x616u);
    ASSERT_EQ(behind.size(), sizeof t);
    EXPECT_EQ(std::memcmp(behind.data(), &t, sizeof t), 0);

    GatewayScript().handler = nullptr;
    GatewayRecords().clear();
    // Each row breaks one condition of an otherwise valid refresh, so the error tells which check
    // refused it. None may reach the gateway, which is confirmed after the loop for all of them
    // together.
    const struct {
        long conv;
        unsigned long classID;
        long id;
        void* entity;
        long result;
        long expected;
    } rows[] = {
        {static_cast<long>(layer1), kTick, id, &t, 0, QVInvalidRevision},
        {999999, kTick, id, &t, 0, QVInvalidConvIdError},
        {static_cast<long>(conv), kOther, id, &t, 0, QVNoSubscribedClassError},
        {static_cast<long>(conv), kMissing, 424242, &t, 0, QVInvalidClassIDError},
        {static_cast<long>(conv), kTick, id, nullptr, 0, QVInvalidArgument},
    };
    for (const auto& r : rows) EXPECT_EQ(QVRefreshEntity(r.conv, r.classID, r.id, r.entity, 1), r.expected);
    EXPECT_TRUE(GatewayRecords().empty()) << "nothing sent for a refused refresh";
    // Here the refresh itself is valid and is sent; only the gateway's answer differs. As with a
    // stop, a positive answer counts as a failure just like a negative one.
    for (long result : {-1L, 3L}) {
        GatewayScript().results = {result};
        EXPECT_EQ(QVRefreshEntity(static_cast<long>(conv), kTick, id, &t, 1), QVInternalError);
    }
}

/* ---- Answers ---- */

TEST_F(Subscribe, StartAnswerOpensTheSubscriptionItNames) {
    const unsigned long conv = AddConversation();
    // The two subscriptions share a class but differ in flow, query type and host number, so an
    // answer given to the wrong one would show in any of those fields.
    const long a = Start(conv, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowLast, 501);
    const long b = Start(conv, kTick, nullptr, nullptr, nullptr, QVQueryGT, QVFlowAll, 502);
    ASSERT_GT(b, a);
    // The second is answered first: matched on the identifier, not on the class.
    AnswerStart(conv, b, 0x22);
    AnswerStart(conv, a, 0x11, SIB_SubscribeNO);
    ASSERT_EQ(gAnswers.size(), 2u);
    EXPECT_EQ(gAnswers[0].conv, static_cast<long>(conv));
    EXPECT_EQ(gAnswers[0].reqID, 502u);
    EXPECT_EQ(gAnswers[0].result, 0);
    EXPECT_EQ(gAnswers[0].res.SubscriptionID, b);
    EXPECT_EQ(gAnswers[0].res.ClassID, static_cast<unsigned long>(kTick));
    EXPECT_EQ(gAnswers[0].res.SubscribeStatus, QVSubscribeStart);
    EXPECT_EQ(gAnswers[0].res.ResetClass, 1);
    // Version 12 comes from the answer, not the 3 that Start asked for. Flow and query type go the
    // other way: AnswerStart fills in neither, so what the host sees there is what was recorded
    // when the subscription was started.
    EXPECT_EQ(gAnswers[0].res.ClassVersion, 12u);
    EXPECT_EQ(gAnswers[0].res.SubscribeFlowEnum, QVFlowAll);
    EXPECT_EQ(gAnswers[0].res.QueryType, QVQueryGT);
    EXPECT_EQ(gAnswers[1].reqID, 501u);
    EXPECT_EQ(gAnswers[1].result, QVNoSubscribedClassError);
    EXPECT_EQ(gAnswers[1].res.SubscribeFlowEnum, QVFlowLast);
    // A refused subscription stays, opened, with its key.
    const SubscrDesc* refused = FindSubscrDesc(Conv(conv)->SubscriptionList, SubscrMatch{kSubscrID, 0, 0, 0, a, 0});
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->Opened, 1);
    EXPECT_EQ(refused->SubscribeKey, 0x11);
    // An answer for no subscription is only traced.
    AnswerStart(conv, b + 100, 0x33);
    EXPECT_EQ(gAnswers.size(), 2u);
    EXPECT_TRUE(Traced("Internal error: SubsResponseManager: subscription not found [5101]"));
}

// The stop answer carries a bad status here, and the subscription is removed all the same: the
// status changes only the result given to the host. The query type and identifier in the callback
// still come from the subscription, so they must be read before it is deleted.
TEST_F(Subscribe, StopAnswerRemovesTheSubscriptionAndTellsTheHost) {
    const unsigned long conv = AddConversation();
    const long id = Start(conv, kTick, nullptr, nullptr, nullptr, QVQueryEQ, QVFlowAll, 600);
    AnswerStart(conv, id, 0x44);
    // Updates still reach it until the stop answer.
    ASSERT_EQ(QVStopSubscribeClass(static_cast<long>(conv), kTick, id), 0);
    Update(conv, 0x44, Tick("A", 1, 1, 1));
    ASSERT_EQ(gNotices.size(), 1u);
    gAnswers.clear();
    AnswerStop(conv, 0x44, SIB_SubscribeBAD);
    ASSERT_EQ(gAnswers.size(), 1u);
    EXPECT_EQ(gAnswers[0].reqID, 600u);
    EXPECT_EQ(gAnswers[0].result, QVNoSubscribedClassError);
    EXPECT_EQ(gAnswers[0].res.SubscribeStatus, QVSubscribeStop);
    EXPECT_EQ(gAnswers[0].res.SubscriptionID, id);
    EXPECT_EQ(gAnswers[0].res.QueryType, QVQueryEQ);
    EXPECT_EQ(gAnswers[0].res.ClassVersion, 0u);
    EXPECT_EQ(FindSubscrDesc(Conv(conv)->SubscriptionList, SubscrMatch{kSubscrID, 0, 0, 0, id, 0}), nullptr);
    // A second stop answer of the same key finds nothing.
    AnswerStop(conv, 0x44);
    EXPECT_EQ(gAnswers.size(), 1u);
    // The trace prints the key in decimal: 0x44 is 68.
    EXPECT_TRUE(Traced("Internal error: SubsResponseManagerExt: subscription not found: key [68]"));
}

/* ---- Updates ---- */

TEST_F(Subscribe, UpdateReachesTheSubscriptionOfItsKeyWithItsParts) {
    const unsigned long conv = AddConversation();
    const long a = Start(conv, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 11);
    const long b = Start(conv, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 12);
    AnswerStart(conv, a, 0x100);
    AnswerStart(conv, b, 0x200);
    const struct {
        EntityAction action;
        QVClassActionEnum shown;
    } rows[] = {{EntityADD, QVEntityADD}, {EntityRWT, QVEntityRWT}, {EntityDEL, QVEntityDEL}, {EntityKIL, QVEntityKIL}};
    for (const auto& r : rows) {
        gNotices.clear();
        Update(conv, 0x200, Tick("BBB", 10, 11, 12), r.action);
        ASSERT_EQ(gNotices.size(), 1u);
        const Notice& n = gNotices[0];
        EXPECT_EQ(n.conv, static_cast<long>(conv));
        EXPECT_EQ(n.reqID, 12u);
        EXPECT_EQ(n.event, QVClassInstance);
        EXPECT_EQ(n.res.EntityAction, r.shown);
        EXPECT_EQ(n.res.SubscriptionID, b);
        EXPECT_EQ(n.res.ClassID, static_cast<unsigned long>(kTick));
        EXPECT_EQ(n.res.TimeStamp[0], 20240305u);
        EXPECT_EQ(n.res.TimeStamp[1], 42u);
        EXPECT_EQ(n.res.LenMarketObject, sizeof(TTick));
        EXPECT_EQ(n.res.IsMasked, 0);
        EXPECT_EQ(n.res.DiffMask, nullptr);
        EXPECT_STREQ(n.object.Code, "BBB");
        EXPECT_EQ(n.object.Qty, 12);
    }
    // An action the interface has no name for is dropped.
    gNotices.clear();
    Update(conv, 0x200, Tick("BBB", 1, 1, 1), EntityEXP);
    EXPECT_TRUE(gNotices.empty());
}

// A conversation whose layer changes (its login answered at another revision) finds the
// subscription of an update the other way from then on: by its channel at layer 1, where none of
// this one is (the subscription has channel 5, the updates come on 2). What the updates before the
// change found is not used again.
TEST_F(Subscribe, AnUpdateAfterTheConversationsLayerChangedIsLookedUpAgain) {
    // The low half of the channel is 5 while Update delivers on 2. At layer 2 that does not
    // matter, as the key decides; at layer 1 the channel is what is compared, and the lookup must
    // fail.
    const unsigned long conv = AddConversation(2, 0x30005);
    const long id = Start(conv);
    AnswerStart(conv, id, 0x910);
    Update(conv, 0x910, Tick("L", 1, 2, 3));
    // The second identical update is there to run with whatever the first one's lookup has left
    // behind, so that a stale result would exist when the layer changes.
    Update(conv, 0x910, Tick("L", 1, 2, 3));
    ASSERT_EQ(gNotices.size(), 2u);
    ConversIds ids{};
    ASSERT_TRUE(CopyConversIds(conv, &ids));
    ids.IXOLayer = 1;
    // The identifiers are copied out, changed and written back through the registry's own call
    // instead of setting the layer in the record directly. The remembered lookup has to be dropped
    // on this path, in both directions: the last update, back at layer 2, must be delivered again
    // with Bid 7.
    UpdateConversIds(Conv(conv), ids);
    gNotices.clear();
    gLines.clear();
    Update(conv, 0x910, Tick("L", 4, 5, 6));
    EXPECT_TRUE(gNotices.empty());
    EXPECT_TRUE(Traced("Error: DispatcherEntity: Subscription not found [5101] [2]"));
    ids.IXOLayer = 2;
    UpdateConversIds(Conv(conv), ids);
    Update(conv, 0x910, Tick("L", 7, 8, 9));
    ASSERT_EQ(gNotices.size(), 1u);
    EXPECT_EQ(gNotices[0].object.Bid, 7);
}

// IsMasked depends on the subscription and the update together. An unmarked update is whole for
// all three. A marked one is masked for the plain and the masked subscription, but for the
// zero-masked flow without a mask of its own, key 0x302, it is still shown as 0.
TEST_F(Subscribe, MaskedOnlyWhenTheSubscriptionAndTheUpdateSaySo) {
    const unsigned long conv = AddConversation();
    QVMask mask = QVCreateMask(kTick);
    const long plain = Start(conv);
    const long masked = Start(conv, kTick, mask);
    const long zeroMasked = Start(conv, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVZeroMaskedFlowAll);
    AnswerStart(conv, plain, 0x300);
    AnswerStart(conv, masked, 0x301);
    AnswerStart(conv, zeroMasked, 0x302);
    // A plain flow expects whole objects: one the gateway marks as short of fields is masked
    // there even without a mask of the subscription's own.
    const struct {
        unsigned long key;
        int flag;
        int expected;
    } rows[] = {{0x300, 0, 0}, {0x300, 1, 1}, {0x301, 0, 0}, {0x301, 1, 1}, {0x302, 0, 0}, {0x302, 1, 0}};
    for (const auto& r : rows) {
        gNotices.clear();
        Update(conv, r.key, Tick("C", 1, 2, 3), EntityADD, r.flag);
        ASSERT_EQ(gNotices.size(), 1u);
        EXPECT_EQ(gNotices[0].res.IsMasked, r.expected) << r.key << " " << r.flag;
    }
    QVDestroyMask(mask);
}

TEST_F(Subscribe, DiffMaskMarksTheChangedFieldsAndMergesThemOnly) {
    const unsigned long conv = AddConversation();
    const long id = Start(conv, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVDiffMaskedFlowAll);
    AnswerStart(conv, id, 0x400);
    // Positions: Code 0, Bid 1, Ask 2, Qty 3. Bid and Qty changed.
    unsigned char diff[GC_CHANGE_MASK_BITS / 8] = {0x0a};
    UpdateBuffer b{};
    b.tick = Tick("", 150, 0, 70);
    b.bits = 4;
    std::memcpy(b.mask, diff, sizeof diff);
    QVNotifySubscribeResStruct seen{};
    TTick local = Tick("DDD", 100, 101, 50);
    long merged = -99;
    std::vector<std::pair<size_t, long>> changed;
    // The notify procedure is a plain function pointer, which a lambda with captures cannot
    // become. This static is the bridge: the captureless lambda installed below calls it, and it
    // in turn reaches the test's locals by reference, so it may be called only while this test
    // runs.
    static std::function<void(QVNotifySubscribeResStruct*)> inside;
    inside = [&](QVNotifySubscribeResStruct* res) {
        seen = *res;
        // The last offset lies one byte inside Bid. Bid is marked as changed, yet the answer must
        // be 0, because only the offset at which a field begins names it.
        for (size_t off : {offsetof(TTick, Code), offsetof(TTick, Bid), offsetof(TTick, Ask), offsetof(TTick, Qty),
                           offsetof(TTick, Bid) + 1})
            changed.push_back({off, QVIsFieldChanged(off, res->DiffMask)});
        merged = QVUpdateMarketObject(reinterpret_cast<char*>(&local), static_cast<char*>(res->MarketObject),
                                      res->DiffMask);
        EXPECT_EQ(QVUpdateMarketObject(nullptr, static_cast<char*>(res->MarketObject), res->DiffMask),
                  QVInvalidArgument);
        EXPECT_EQ(QVUpdateMarketObject(reinterpret_cast<char*>(&local), nullptr, res->DiffMask), QVInvalidArgument);
        EXPECT_EQ(QVUpdateMarketObject(reinterpret_cast<char*>(&local), static_cast<char*>(res->MarketObject), nullptr),
                  QVInvalidMask);
    };
    SubscrDesc* s = FindSubscrDesc(Conv(conv)->SubscriptionList, SubscrMatch{kSubscrID, 0, 0, 0, id, 0});
    ASSERT_NE(s, nullptr);
    // Replaces the procedure that Start recorded, so this update goes to the lambda and not into
    // gNotices. The masked flag at index 3 and the diff flag at index 6 are both set in the
    // parameters below.
    s->NotifyProcExt = [](long, unsigned long, QVEventTypeEnum, QVNotifySubscribeResStruct* res) { inside(res); };
    LTUD p1[4] = {1, 2, 0x400, 0};
    LTUD p2[8] = {static_cast<LTUD>(conv), 2, 0, 1, 0, 0, 1, 0};
    qvtest::GatewayInjectUpdate(kTick, &b, sizeof b, p1, p2, EntityRWT);
    ASSERT_NE(seen.DiffMask, nullptr);
    EXPECT_EQ(seen.DiffMask->ClassID, static_cast<unsigned long>(kTick));
    EXPECT_EQ(seen.DiffMask->len, 4);
    const std::vector<std::pair<size_t, long>> expected = {{offsetof(TTick, Code), 0}, {offsetof(TTick, Bid), 1},
                                                           {offsetof(TTick, Ask), 0},  {offsetof(TTick, Qty), 1},
                                                           {offsetof(TTick, Bid) + 1, 0}};
    EXPECT_EQ(changed, expected);
    EXPECT_EQ(merged, 0);
    // Bid goes from 100 to 150 and Qty from 50 to 70, while Code and Ask keep their old values.
    // The three refused merges inside the callback must have changed nothing either.
    EXPECT_STREQ(local.Code, "DDD");
    EXPECT_EQ(local.Bid, 150);
    EXPECT_EQ(local.Ask, 101);
    EXPECT_EQ(local.Qty, 70);
    EXPECT_EQ(QVIsFieldChanged(0, nullptr), QVInvalidMask);
}

TEST_F(Subscribe, ChangedFieldMaskLengthIsBoundedByTheDecodersMask) {
    const unsigned long conv = AddConversation();
    const long id = Start(conv);
    AnswerStart(conv, id, 0x410);
    const unsigned char all[GC_CHANGE_MASK_BITS / 8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The count comes with the update and cannot be taken as it is. A negative one must leave
    // nothing marked, so Bid reads 0 although its bit is set; one past the limit, such as 513, is
    // held to at most 512, and Bid at position 1 still reads 1.
    for (long lie : {-5L, 1L << 40, static_cast<long>(GC_CHANGE_MASK_BITS) + 1}) {
        gNotices.clear();
        Update(conv, 0x410, Tick("E", 1, 2, 3), EntityADD, 1, all, lie);
        ASSERT_EQ(gNotices.size(), 1u);
        ASSERT_NE(gNotices[0].res.DiffMask, nullptr);
        EXPECT_GE(gNotices[0].res.DiffMask->len, 0);
        EXPECT_LE(gNotices[0].res.DiffMask->len, static_cast<long>(GC_CHANGE_MASK_BITS));
        EXPECT_EQ(gNotices[0].changedBid, lie < 0 ? 0 : 1);
    }
}

// None of these starts is answered, so no subscription has the key 0x999 and the update falls back
// to the class. Both tick subscriptions get it, in the order they were started, and the one of the
// other class does not. With flag 1 the mask 0x02 marks position 1, which is Bid.
TEST_F(Subscribe, UnmatchedKeyGoesToEverySubscriptionOfTheClass) {
    const unsigned long conv = AddConversation();
    QVMask mask = QVCreateMask(kTick);
    const long a = Start(conv, kTick, mask, nullptr, nullptr, QVQueryAll, QVFlowAll, 1);
    const long other = Start(conv, kOther);
    const long b = Start(conv, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 2);
    (void)other;
    OP_BLev.store(QVLevel_Normal);
    for (int flag : {0, 1}) {
        gNotices.clear();
        const unsigned char diff[GC_CHANGE_MASK_BITS / 8] = {0x02};
        Update(conv, 0x999, Tick("F", 5, 6, 7), EntityADD, flag, flag ? diff : nullptr, 4);
        ASSERT_EQ(gNotices.size(), 2u);
        EXPECT_EQ(gNotices[0].res.SubscriptionID, a);
        EXPECT_EQ(gNotices[1].res.SubscriptionID, b);
        for (const Notice& n : gNotices) {
            // Whatever the subscription, a masked update is never shown as whole.
            EXPECT_EQ(n.res.IsMasked, flag);
            EXPECT_EQ(n.changedBid, flag ? 1 : -1);
            EXPECT_EQ(n.object.Bid, 5);
        }
    }
    // 0x999 is 2457 in decimal. The trace level is raised to Normal before the updates so that
    // this line is looked for at that threshold.
    EXPECT_TRUE(Traced("SUBSCRIBEKEY [2457] NOT FOUND BUT SUBSCRIPTION ON CLASSID [5101] FOUND"));
    QVDestroyMask(mask);
}

// A notify callback that closes its conversation in the middle of a fan-out: the walk stops, no
// later subscription gets the update, and nothing of the freed records is read.
long gCloseConv = 0;
// Counts only object deliveries, since the event is tested first. Closing calls the same procedure
// again with the broken-connection event; without these two conditions that nested call, or a
// later delivery, would close the conversation once more.
int gCloseCalls = 0;
void CloseOnNotify(long conv, unsigned long reqID, QVEventTypeEnum event, QVNotifySubscribeResStruct* res) {
    OnNotify(conv, reqID, event, res);
    if (event == QVClassInstance && gCloseCalls++ == 0) QVCloseConversation(gCloseConv);
}

// The key matches nothing, so the update fans out to three subscriptions and the first callback
// closes the conversation. One object delivery is expected, not three, and three broken-connection
// events: the subscription whose callback is still running is told as well.
TEST_F(Subscribe, NotifyCallbackMayCloseItsConversationDuringAFanOut) {
    const unsigned long conv = AddConversation();
    gCloseConv = static_cast<long>(conv);
    gCloseCalls = 0;
    unsigned long ts[2] = {0, 0};
    long ids[3];
    for (long& id : ids)
        id = QVStartSubscribeClassExt(static_cast<long>(conv), QVComunicationModeDefault, QVFlowAll, kTick, 0, ts,
                                      QVQueryAll, 0, nullptr, nullptr, OnAnswer, CloseOnNotify, 5, 0, nullptr);
    Update(conv, 0x7777, Tick("G", 1, 1, 1));
    EXPECT_EQ(Conv(conv), nullptr);
    int instances = 0, broken = 0;
    for (const Notice& n : gNotices) {
        if (n.event == QVClassInstance) instances++;
        if (n.event == QVConnectionBroken) broken++;
    }
    EXPECT_EQ(instances, 1);
    EXPECT_EQ(broken, 3);
}

// Same close, but on the direct path, where one subscription was found by its key. The second
// update proves the conversation is truly gone: it stops at the socket lookup with a trace line,
// and nothing left over from the first update is used.
TEST_F(Subscribe, NotifyCallbackMayCloseItsConversationOnAMatchedUpdate) {
    const unsigned long conv = AddConversation();
    gCloseConv = static_cast<long>(conv);
    gCloseCalls = 0;
    const long id = QVStartSubscribeClassExt(static_cast<long>(conv), QVComunicationModeDefault, QVFlowAll, kTick, 0,
                                             nullptr, QVQueryAll, 0, nullptr, nullptr, OnAnswer, CloseOnNotify, 5, 0,
                                             nullptr);
    AnswerStart(conv, id, 0x55);
    Update(conv, 0x55, Tick("H", 1, 1, 1));
    EXPECT_EQ(Conv(conv), nullptr);
    Update(conv, 0x55, Tick("H", 1, 1, 1));
    EXPECT_TRUE(Traced("Internal error: DispatcherEntity: socket not found"));
}

TEST_F(Subscribe, IdleAndResetMarksReachTheSubscriptionOfTheirKey) {
    const unsigned long conv = AddConversation();
    const long id = Start(conv, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 808);
    AnswerStart(conv, id, 0x66);
    // The idle mark reaches the host as an event of its own. The reset mark looks like an object
    // delivery whose action is a kill and whose object is null, with the class version, 17, in the
    // first time stamp part. A host callback must therefore test the object pointer even for
    // object events.
    GC_EXT_CLASS_IDLERec idle{};
    idle.SocketID = conv;
    idle.SIB.ClassID = kTick;
    idle.SIB.SubscribeKey = 0x66;
    qvtest::GatewayInjectAnswer(GC_EXT_CLASS_IDLE_ID, &idle, static_cast<long>(conv), 2);
    GC_EXT_RESET_CLASSRec reset{};
    reset.SocketID = conv;
    reset.SIB.ClassID = kTick;
    reset.SIB.ClassVER = 17;
    reset.SIB.SubscribeKey = 0x66;
    qvtest::GatewayInjectAnswer(GC_EXT_RESET_CLASS_ID, &reset, static_cast<long>(conv), 2);
    ASSERT_EQ(gNotices.size(), 2u);
    EXPECT_EQ(gNotices[0].event, QVClassIdle);
    EXPECT_EQ(gNotices[0].reqID, 808u);
    EXPECT_EQ(gNotices[0].res.SubscriptionID, id);
    EXPECT_EQ(gNotices[0].res.ClassID, static_cast<unsigned long>(kTick));
    EXPECT_EQ(gNotices[0].res.MarketObject, nullptr);
    EXPECT_EQ(gNotices[1].event, QVClassInstance);
    EXPECT_EQ(gNotices[1].res.EntityAction, QVEntityKIL);
    EXPECT_EQ(gNotices[1].res.MarketObject, nullptr);
    EXPECT_EQ(gNotices[1].res.LenMarketObject, 0u);
    EXPECT_EQ(gNotices[1].res.IsMasked, 0);
    EXPECT_EQ(gNotices[1].res.DiffMask, nullptr);
    EXPECT_EQ(gNotices[1].res.TimeStamp[0], 17u);
    // Marks of another key are traced, not delivered.
    idle.SIB.SubscribeKey = 0x67;
    qvtest::GatewayInjectAnswer(GC_EXT_CLASS_IDLE_ID, &idle, static_cast<long>(conv), 2);
    EXPECT_EQ(gNotices.size(), 2u);
    EXPECT_TRUE(Traced("Error: IdleManager: Subscription not found [5101] [2]"));
}

TEST_F(Subscribe, IdleOfMarketInformationIsSilent) {
    // A layer-1 conversation without any subscription: the idle marks of these two classes find
    // nobody to notify, and unlike the mark of an unknown key in the test above they must leave no
    // trace line either.
    const unsigned long conv = AddConversation(1);
    for (long cls : {MRK_SERVER_STATUS_ID, MRK_PREFS_ID}) {
        GC_CLASS_IDLERec idle{};
        idle.SocketID = conv;
        idle.SIB.ClassID = static_cast<unsigned long>(cls);
        qvtest::GatewayInjectAnswer(GC_CLASS_IDLE_ID, &idle, static_cast<long>(conv), 6);
    }
    EXPECT_TRUE(gNotices.empty());
    EXPECT_TRUE(gLines.empty());
}

// A host subscription to the market-information classes takes their handler over; a layer-1
// conversation opened after it still completes when they arrive.
std::vector<long> gOpened;
// Records the conversation number for a successful open and the error code otherwise, so a single
// value shows both that the open completed and how.
void OnOpen(long conv, long result, QVOpenResStruct*) { gOpened.push_back(result == 0 ? conv : result); }

TEST_F(Subscribe, MarketInformationSubscriptionKeepsLayerOneOpensCompleting) {
    const unsigned long conv = AddConversation();
    const long id = Start(conv, MRK_SERVER_STATUS_ID);
    ASSERT_GT(id, 0);
    ASSERT_GT(Start(conv, MRK_PREFS_ID), 0);
    AnswerStart(conv, id, 0x70, SIB_SubscribeOK, MRK_SERVER_STATUS_ID);
    // Unlike one from AddConversation, this conversation is not marked as completed and has an
    // open procedure, so the open is still pending. The server status and preferences records
    // addressed to its socket must finish it, with exactly one call for the two.
    ConversDesc c{};
    c.SocketID = gNextSocket++;
    c.IXOLayer = 1;
    c.OpenProc = OnOpen;
    AddConversDesc(&c, "test");
    gOpened.clear();
    MRK_SERVER_STATUSRec st{};
    st.MarketType = static_cast<NAM_SERVICEEnum>(1);
    st.ServerStatus = static_cast<NAM_SERVERSTATUSEnum>(3);
    MRK_PREFSRec pr{};
    pr.MarketDate = 20240305;
    LTUD p1[4] = {0, 0, 0, 0};
    LTUD p2[8] = {static_cast<LTUD>(c.SocketID), 1, 0, 0, 0, 0, 0, 0};
    qvtest::GatewayInjectUpdate(MRK_SERVER_STATUS_ID, &st, sizeof st, p1, p2);
    qvtest::GatewayInjectUpdate(MRK_PREFS_ID, &pr, sizeof pr, p1, p2);
    ASSERT_EQ(gOpened.size(), 1u);
    EXPECT_EQ(gOpened[0], static_cast<long>(c.SocketID));
    // And the host's own subscription gets its update.
    LTUD q1[4] = {0, 0, 0x70, 0};
    LTUD q2[8] = {static_cast<LTUD>(conv), 2, 0, 0, 0, 0, 0, 0};
    qvtest::GatewayInjectUpdate(MRK_SERVER_STATUS_ID, &st, sizeof st, q1, q2);
    ASSERT_EQ(gNotices.size(), 1u);
    EXPECT_EQ(gNotices[0].res.SubscriptionID, id);
    EXPECT_EQ(gNotices[0].res.LenMarketObject, sizeof st);
}

}  // namespace

namespace {

// The server numbers subscriptions per connection: two conversations may hold the same class
// and key, and each update goes to the one of its own conversation, also as keys change.
TEST_F(Subscribe, SameKeyOnTwoConversationsStaysApart) {
    // Both conversations use the same class and key, and the first update goes to the conversation
    // registered second. A search by class and key alone could not get both deliveries right.
    const unsigned long one = AddConversation();
    const unsigned long two = AddConversation();
    const long a = Start(one, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 1);
    const long b = Start(two, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 2);
    AnswerStart(one, a, 0x900);
    AnswerStart(two, b, 0x900);
    Update(two, 0x900, Tick("T2", 2, 2, 2));
    Update(one, 0x900, Tick("T1", 1, 1, 1));
    ASSERT_EQ(gNotices.size(), 2u);
    EXPECT_EQ(gNotices[0].res.SubscriptionID, b);
    EXPECT_EQ(gNotices[0].conv, static_cast<long>(two));
    EXPECT_EQ(gNotices[1].res.SubscriptionID, a);
    EXPECT_EQ(gNotices[1].conv, static_cast<long>(one));
    // After the stop answer of the first, its key reaches only the fan-out of its conversation.
    AnswerStop(one, 0x900);
    const long c = Start(one, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 3);
    AnswerStart(one, c, 0x901);
    gNotices.clear();
    // The updates alternate between the conversations again, the first with its new key and the
    // second with its unchanged one, so anything remembered for one must not answer for the other.
    Update(one, 0x901, Tick("T3", 3, 3, 3));
    Update(two, 0x900, Tick("T4", 4, 4, 4));
    ASSERT_EQ(gNotices.size(), 2u);
    EXPECT_EQ(gNotices[0].res.SubscriptionID, c);
    EXPECT_EQ(gNotices[1].res.SubscriptionID, b);
}

}  // namespace

namespace {

// A stream of updates of one subscription finds its conversation and subscription once: a stop,
// or a close whose socket number comes back with a new conversation, shows in the next update.
size_t Instances() {
    // Counts object deliveries and leaves out the broken-connection events that a close adds to
    // the same list. A reset mark would be counted too, as it arrives under the same event.
    size_t n = 0;
    for (const Notice& x : gNotices) n += x.event == QVClassInstance ? 1 : 0;
    return n;
}

TEST_F(Subscribe, ABurstLosesItsSubscriptionAtItsStop) {
    const unsigned long conv = AddConversation();
    const long id = Start(conv, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 61);
    AnswerStart(conv, id, 0x950);
    for (int i = 0; i < 3; i++) Update(conv, 0x950, Tick("S", i, i, i));
    ASSERT_EQ(Instances(), 3u);
    AnswerStop(conv, 0x950);
    // The start answer and the stop answer. The stop must have been accepted before the burst is
    // repeated, or its silence would prove nothing. No other subscription of the class exists
    // here, so the fall-back to the class has nobody to deliver to.
    ASSERT_EQ(gAnswers.size(), 2u);
    gNotices.clear();
    for (int i = 0; i < 3; i++) Update(conv, 0x950, Tick("S", i, i, i));
    EXPECT_EQ(Instances(), 0u) << "a stopped subscription still got updates";
}

TEST_F(Subscribe, ABurstFollowsItsSocketNumberToTheNextConversation) {
    const unsigned long socket = AddConversation();
    const long first = Start(socket, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 71);
    AnswerStart(socket, first, 0x960);
    for (int i = 0; i < 3; i++) Update(socket, 0x960, Tick("R", i, i, i));
    ASSERT_EQ(Instances(), 3u);
    QVCloseConversation(static_cast<long>(socket));
    ASSERT_EQ(Conv(socket), nullptr);
    // The same number again, for another conversation with a subscription under the same key.
    ConversDesc c{};
    c.SocketID = socket;
    c.ChannelID = 0x30002;
    c.send = 5;
    c.recvN = 6;
    c.Stype = GC_OSPTCP;
    c.IXOLayer = 2;
    c.Completed = 1;
    AddConversDesc(&c, "test");
    // A subscription of another key first: the records freed by the close are not simply made again.
    const long other = Start(socket, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 73);
    AnswerStart(socket, other, 0x961);
    const long second = Start(socket, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 72);
    AnswerStart(socket, second, 0x960);
    gNotices.clear();
    for (int i = 0; i < 3; i++) Update(socket, 0x960, Tick("R", i, i, i));
    ASSERT_EQ(Instances(), 3u);
    for (const Notice& n : gNotices) {
        EXPECT_EQ(n.reqID, 72u);
        EXPECT_EQ(n.res.SubscriptionID, second);
    }
    QVCloseConversation(static_cast<long>(socket));
}

TEST_F(Subscribe, CallsAndCallbacksAreFramedWhenAsked) {
    const unsigned long conv = AddConversation();
    OP_BLev.store(QVLevel_Normal);
    // This switch turns on the lines written around each API call and callback. TearDown does not
    // reset it, so it is switched off again before the checks, and the collected lines are
    // examined afterwards.
    OP_APIInOut.store(1);
    const long id = Start(conv, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 321);
    AnswerStart(conv, id, 0x800);
    Update(conv, 0x800, Tick("I", 1, 2, 3));
    OP_APIInOut.store(0);
    for (const char* line : {"--> QVStartSubscribeClassExt(", "<-- QVStartSubscribeClassExt: (",
                             "CALL SUBSCR_OPEN_PROC_EXT #", "RETURN SUBSCR_OPEN_PROC_EXT #",
                             "CALL SUBSCR_NOTIFY_PROC_EXT #", "RETURN SUBSCR_NOTIFY_PROC_EXT #"})
        EXPECT_TRUE(Traced(line)) << line;
    // The line starts with the host's number and the conversation; 5101 is the class, and 20240305
    // and 42 are the time stamp parts that Update sends.
    const std::string notify = "(321 " + std::to_string(conv) + " 0 (0 5101 0 20240305 42 ";
    EXPECT_TRUE(Traced(notify)) << notify;
}

// The plain procedure of an update runs before the extended one and may switch the framing lines
// on or off: the extended call of that same update is framed as the switch stands when the plain
// one has returned.
int gFramingFromPlain = 0;
TEST_F(Subscribe, TheExtendedCallIsFramedAsThePlainOneLeftTheSwitch) {
    const unsigned long conv = AddConversation();
    const long id = Start(conv, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 324);
    AnswerStart(conv, id, 0x830);
    SubscrDesc* s = FindSubscrDesc(Conv(conv)->SubscriptionList, SubscrMatch{kSubscrID, 0, 0, 0, id, 0});
    ASSERT_NE(s, nullptr);
    // A lambda used as a plain function pointer cannot capture, so the value it is to store is
    // kept at namespace scope and set before each update. The extended procedure that Start
    // recorded stays in place beside it.
    s->NotifyProc = [](long, QVEventTypeEnum, QVNotifySubscribeResStruct*) { OP_APIInOut.store(gFramingFromPlain); };
    OP_BLev.store(QVLevel_Normal);
    const std::string extended = "(324 " + std::to_string(conv) + " 0 (0 5101 0 20240305 42 ";
    // Both texts must stand on the same line; found on separate lines they would not show that the
    // framed call is the one for this subscription.
    auto framedExtended = [&] {
        for (const std::string& l : gLines)
            if (l.find("CALL SUBSCR_NOTIFY_PROC_EXT #") != std::string::npos && l.find(extended) != std::string::npos)
                return true;
        return false;
    };
    // With the switch off at first, the plain call is not framed and turns it on, so the extended
    // one is. The second round is the reverse. The # in the searched text matters: it keeps the
    // plain procedure's name from matching the extended one's line.
    for (int before : {0, 1}) {
        gFramingFromPlain = 1 - before;
        OP_APIInOut.store(before);
        gLines.clear();
        gNotices.clear();
        Update(conv, 0x830, Tick("L", before, 2, 3));
        OP_APIInOut.store(0);
        ASSERT_EQ(gNotices.size(), 1u) << before;
        EXPECT_EQ(gNotices[0].res.SubscriptionID, id);
        EXPECT_EQ(Traced("CALL SUBSCR_NOTIFY_PROC #"), before == 1) << before;
        EXPECT_EQ(framedExtended(), gFramingFromPlain == 1) << before;
        EXPECT_EQ(Traced("RETURN SUBSCR_NOTIFY_PROC_EXT #"), gFramingFromPlain == 1) << before;
    }
}

// Each update's extended callback is timed once, between the clock reads just around it: with a
// clock that moves 7 ns a read, three updates report 3 calls of 7 ns each in the minute's line.
qv_tim_t gStatsNow = 0;
// What each read adds to the clock. At 0 the clock stands still, which lets the test set the time
// by hand around the calls of QVRun.
qv_tim_t gStatsStep = 0;
qv_tim_t StatsClock() {
    // Returns the time before advancing it, so two reads in a row differ by exactly one step. Any
    // further read between the two around a callback would show as 14 instead of 7.
    const qv_tim_t t = gStatsNow;
    gStatsNow += gStatsStep;
    return t;
}

TEST_F(Subscribe, EachUpdateCountsOnceInTheNotifyStatistics) {
    const unsigned long conv = AddConversation();
    const long id = Start(conv, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 323);
    AnswerStart(conv, id, 0x820);
    QVSetMonotonicClock(StatsClock);
    OP_BLev.store(QVLevel_Warning);
    // Far past the system clock's minute that initialisation began: the first pass reports and
    // starts a minute of this clock.
    gStatsNow = 1000000000000000000ULL;
    QVRun();
    gLines.clear();
    gNotices.clear();
    // The clock moves only while the updates are delivered. It is then stopped and set 60000000000
    // ns ahead, one minute, so that the next QVRun closes the period and writes its line. Three
    // calls of 7 ns give a minimum, maximum and average of 7 and a total of 21.
    gStatsStep = 7;
    for (int i = 0; i < 3; i++) Update(conv, 0x820, Tick("K", i, i, i));
    gStatsStep = 0;
    gStatsNow += 60000000000ULL;
    QVRun();
    QVSetMonotonicClock(nullptr);
    EXPECT_EQ(Instances(), 3u);
    std::string line;
    // Keeps the last matching line, and stays empty if there is none, in which case the search
    // below fails as well. The padding inside the expected text is part of the line's format.
    for (const std::string& l : gLines)
        if (l.find("QVAPI-STATS SbsNtfyClbk") != std::string::npos) line = l;
    EXPECT_NE(line.find("Min ={             7}, Max ={             7}, Ave ={             7} Num ={         3} "
                        "Tot ={            21}"),
              std::string::npos)
        << line;
}

// The update road skips the entity dump's call when no dump can be written: the dump still comes
// at the Normal threshold with incoming data asked for, and never below it.
TEST_F(Subscribe, AnUpdateIsDumpedOnlyWhenIncomingDataIsTracedAtNormal) {
    const unsigned long conv = AddConversation();
    const long id = Start(conv, kTick, nullptr, nullptr, nullptr, QVQueryAll, QVFlowAll, 322);
    AnswerStart(conv, id, 0x810);
    // Ties the dump to this conversation: the text holds the action, the socket number and the
    // channel 2 on which Update delivers.
    const std::string dump = "E_ADD INC(" + std::to_string(conv) + "-2) ";
    gNotices.clear();
    OP_DataIn.store(1);
    Update(conv, 0x810, Tick("J", 1, 2, 3));
    // Read before the level is raised, because the trace lines pile up and the second update's
    // dump would answer for the first. Both updates must still reach the host, with or without a
    // dump.
    const bool dumpedAtError = Traced(dump);
    OP_BLev.store(QVLevel_Normal);
    Update(conv, 0x810, Tick("J", 2, 3, 4));
    const bool dumpedAtNormal = Traced(dump);
    // Switched off before the checks, since TearDown puts back only the trace level and the
    // handler.
    OP_DataIn.store(0);
    EXPECT_FALSE(dumpedAtError);
    EXPECT_TRUE(dumpedAtNormal) << dump;
    EXPECT_EQ(Instances(), 2u);
}

}  // namespace
