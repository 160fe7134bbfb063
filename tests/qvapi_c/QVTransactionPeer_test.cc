// Transactions end to end: the library with the real gateway engine, logged in to the Python
// gateway peer on loopback. What the peer receives of each transaction, and the results and
// status answers it sends back reaching the host's callbacks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "GatewayPeerProcess.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVTransactionSupport.h"

namespace {

using namespace qvtxtest;

// Runs each test over a loopback conversation of its own: the fixture logs in, the test makes an
// identifier from that login, sends, and compares the fields the peer printed with what it sent.
// Where an answer is checked, the test then scripts the peer to give it and pumps the library
// until a callback has stored the outcome in a shared vector. The library is started once for the
// program, with the test classes joined between QVInitExt and QVStart. The fixture clears the
// vectors before each login, so the counts the tests wait for start at zero.
class Started : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(QVInitExt(nullptr, nullptr), 0);
        JoinClasses();
        ASSERT_EQ(QVStart(), 0);
    }
};
// The variable exists for its initializer, which registers the environment before the tests run.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Started);

// 1 stands for "no answer yet"; OnOpen overwrites it with the login's result, and 0 is success.
long gOpen = 1;
void OnOpen(long, long result, QVOpenResStruct*) { gOpen = result; }

struct Result {
    unsigned long reqID;
    QVSendTransactionResStruct res;
    TResult object;
};
std::vector<Result> gResults;
void OnResult(long, unsigned long reqID, QVSendTransactionResStruct* res) {
    Result r{reqID, *res, {}};
    // The result structure holds only a pointer to the object, so its bytes are copied while the
    // callback runs. The copy assumes a TResult, the one result class these tests ask for.
    if (res->ResultObject != nullptr) std::memcpy(&r.object, res->ResultObject, sizeof r.object);
    gResults.push_back(r);
}

std::vector<std::pair<QVTransactionID, QVQueryTransStatusStruct>> gStatuses;
void OnStatus(long, unsigned long, QVTransactionID* id, QVQueryTransStatusStruct* res) {
    gStatuses.push_back({*id, *res});
}

// The plain wire form of an object, as the peer prints it.
std::string Hex(unsigned long cls, const void* object) {
    char wire[1024];
    long len = sizeof wire;
    // len goes in as the buffer's capacity and comes back as the encoded length. A failed encoding
    // gives "?", which no hex text can equal, so the comparison fails.
    if (SKxMsg2NetBuff(GetModuleSkel(), nullptr, static_cast<long>(cls), const_cast<void*>(object), wire, &len, 0) != 0)
        return "?";
    std::string out;
    char b[3];
    for (long i = 0; i < len; i++) {
        // Without the cast, a byte 0x80 in a signed char would widen to ffffff80 and be cut to
        // "ff" by the three-byte buffer.
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(wire[i]));
        out += b;
    }
    return out;
}

class TransactionPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        gResults.clear();
        gStatuses.clear();
        gOpen = 1;
        const long port = peer.Port();
        ASSERT_GT(port, 0);
        // Set before the first wait, so that waiting on the peer also runs the library, whose
        // callbacks the tests wait for.
        peer.pump_step = [] { QVRun(); };
        QVRevision rev{1, 2, 3};
        conv = QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port), QVUserTrader,
                                     13, const_cast<char*>("trader"), const_cast<char*>("secret"), &rev, 99, OnOpen,
                                     OnBrokenIgnore, 1, nullptr, nullptr);
        ASSERT_GT(conv, 0);
        ASSERT_FALSE(peer.Recv(100).empty());
        peer.Cmd("login ok osid=11 serviceid=12 cid=13");
        ASSERT_TRUE(peer.PumpUntil([] { return gOpen != 1; }));
        ASSERT_EQ(gOpen, 0);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there may be no conversation to close.
        if (conv > 0) QVCloseConversation(conv);
    }
    QVTransactionID MakeID(unsigned long cls) {
        QVTransactionID id{};
        EXPECT_EQ(QVMakeTransactionIDExt(conv, cls, &id), 0);
        return id;
    }
    // The next transaction the peer receives; its identifier must be the one made for this login.
    std::map<std::string, std::string> Received(const QVTransactionID& id) {
        auto f = peer.Recv(98);
        // A field the peer did not print reads as an empty string here and fails its comparison.
        EXPECT_EQ(f["TID.OSID"], "11");
        EXPECT_EQ(f["TID.ServiceID"], "12");
        EXPECT_EQ(f["TID.CID"], "13");
        EXPECT_EQ(f["TID.UPD0"], std::to_string(id.TimeStamp[0]));
        EXPECT_EQ(f["TID.UPD1"], std::to_string(id.TimeStamp[1]));
        return f;
    }

    // Port 0 leaves the choice of a free port to the system; SetUp asks for the number. As a
    // member, the peer outlives TearDown, so the conversation closes first.
    osptest::GatewayPeer peer{{"--listen", "0"}};
    long conv = 0;
};

TEST_F(TransactionPeer, ResultsWithoutAndWithAResultObject) {
    TOrder o{5, 1, 10.5, 1.5f, 20231231, 23595999, 235959999};
    QVTransactionID a = MakeID(kOrder);
    ASSERT_EQ(QVSendTransactionExt(conv, &a, QVEntityADD, kOrder, 1, &o, OnResult, 0, nullptr, 21), 0);
    auto f = Received(a);
    EXPECT_EQ(f["ClassID"], "9501");
    EXPECT_EQ(f["MaskedRequest"], "0");
    EXPECT_EQ(f["ReqID"], "21");
    EXPECT_EQ(f["obj"], Hex(kOrder, &o));
    peer.Cmd("tx result=0 reason=0");
    ASSERT_TRUE(peer.PumpUntil([] { return gResults.size() == 1; }));
    EXPECT_EQ(gResults[0].reqID, 21u);
    EXPECT_EQ(gResults[0].res.TransactionStatus, QVTransOK);
    EXPECT_EQ(gResults[0].res.ResultObject, nullptr);
    EXPECT_EQ(gResults[0].res.TransactionID.TimeStamp[1], a.TimeStamp[1]);

    QVTransactionID b = MakeID(kOrder);
    ASSERT_EQ(QVSendTransactionExt(conv, &b, QVEntityRWT, kOrder, 1, &o, OnResult, 9502, nullptr, 22), 0);
    Received(b);
    // The scripted object matches TResult field by field: -7 for Code and a 16-byte string for
    // Text.
    peer.Cmd("tx result=1 reason=5 resclass=9502 obj=i32:-7,str16:rejected");
    ASSERT_TRUE(peer.PumpUntil([] { return gResults.size() == 2; }));
    const Result& r = gResults[1];
    EXPECT_EQ(r.reqID, 22u);
    EXPECT_EQ(r.res.TransactionStatus, QVTransNO);
    EXPECT_EQ(r.res.MarketReasonCode, 5);
    EXPECT_EQ(r.res.ResultClassID, static_cast<long>(kResult));
    EXPECT_EQ(r.object.Code, -7);
    EXPECT_STREQ(r.object.Text, "rejected");
    EXPECT_EQ(r.res.TransactionID.TimeStamp[1], b.TimeStamp[1]);
}

// The mask names Price alone, yet the peer must print the same bytes as for the whole order: the
// mask travels beside the object and does not cut it down.
TEST_F(TransactionPeer, AMaskedTransactionArrivesWithItsObjectIntact) {
    TOrder o{7, 0, 99.25, 2.5f, 20240229, 12000000, 120000000};
    QVMask mask = QVCreateMask(kOrder);
    ASSERT_EQ(QVAddFieldToMask(mask, const_cast<char*>("Price")), 0);
    QVTransactionID id = MakeID(kOrder);
    ASSERT_EQ(QVSendTransactionExt(conv, &id, QVEntityRWT, kOrder, 1, &o, OnResult, 0, mask, 23), 0);
    auto f = Received(id);
    EXPECT_EQ(f["MaskedRequest"], "1");
    EXPECT_EQ(f["obj"], Hex(kOrder, &o));
    QVDestroyMask(mask);
}

TEST_F(TransactionPeer, AFastTransactionGoesStraightToThePeerAndIsAnswered) {
    TFastOrder o{3, 4.5};
    QVTransactionID id = MakeID(kFastOrder);
    ASSERT_EQ(QVSendTransactionExt(conv, &id, QVEntityADD, kFastOrder, 1, &o, OnResult, 0, nullptr, 24), 0);
    auto f = Received(id);
    EXPECT_EQ(f["ClassID"], "30014");
    EXPECT_EQ(f["obj"], Hex(kFastOrder, &o));
    peer.Cmd("tx result=0 reason=0");
    ASSERT_TRUE(peer.PumpUntil([] { return gResults.size() == 1; }));
    EXPECT_EQ(gResults[0].reqID, 24u);
    // The answer script names no class, so the class checked here has to come from the request.
    EXPECT_EQ(gResults[0].res.ClassID, kFastOrder);
    EXPECT_EQ(gResults[0].res.TransactionID.TimeStamp[1], id.TimeStamp[1]);
}

TEST_F(TransactionPeer, AStatusRequestIsAnsweredWithItsIdentifier) {
    QVTransactionID id = MakeID(kOrder);
    ASSERT_EQ(QVQueryTransactionStatus(conv, 31, &id, OnStatus, 0), 0);
    auto f = peer.Recv(95);
    EXPECT_EQ(f["TID.CID"], "13");
    EXPECT_EQ(f["TID.UPD1"], std::to_string(id.TimeStamp[1]));
    EXPECT_EQ(f["ReqID"], "31");
    peer.Cmd("txstatus result=4 reason=2");
    // The scripted result 4 must reach the host as QVTransStatusPending, with the identifier and
    // reason code beside it.
    ASSERT_TRUE(peer.PumpUntil([] { return gStatuses.size() == 1; }));
    EXPECT_EQ(gStatuses[0].first.TimeStamp[1], id.TimeStamp[1]);
    EXPECT_EQ(gStatuses[0].first.ClientID, 13u);
    EXPECT_EQ(gStatuses[0].second.Result, QVTransStatusPending);
    EXPECT_EQ(gStatuses[0].second.ReasonCode, 2);
}

}  // namespace
