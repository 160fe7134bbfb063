// Transactions under the gateway engine stand-in: the field check through the real encoder, the
// identifier sequence with a clock of the test's, the envelope the gateway receives, the refusals
// of a send, the results and status answers delivered as the gateway delivers them, and the fast
// classes' store across a conversation's open and close.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "QVManagers.h"
#include "QVTransactionSupport.h"
#include "SKTime.h"

namespace {

using namespace qvtxtest;
using qvapitest::Collect;
using qvapitest::gLines;
using qvapitest::Traced;

class Started : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(QVInitExt(Collect, nullptr), 0);
        JoinClasses();
        ASSERT_EQ(QVStart(), 0);
    }
};
// Registration happens in this initializer, before the tests run, and GoogleTest owns the
// environment from then on. Collect is passed as the trace procedure so that Traced can search the
// library's lines.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Started);

// What the host's callbacks received.
struct Result {
    long conv;
    unsigned long reqID;
    QVSendTransactionResStruct res;
    TResult object;
};
std::vector<Result> gResults;
void OnResult(long conv, unsigned long reqID, QVSendTransactionResStruct* res) {
    Result r{conv, reqID, *res, {}};
    // Copied during the callback because res keeps only a pointer. The object member stays zeroed
    // when the answer brought none, and the copy assumes the TResult class.
    if (res->ResultObject != nullptr) std::memcpy(&r.object, res->ResultObject, sizeof r.object);
    gResults.push_back(r);
}

struct Status {
    long conv;
    unsigned long reqID;
    QVTransactionID id;
    // Of the entity pointer inside this copy, the tests check only that it is not null; the object
    // behind it is not kept.
    QVQueryTransStatusStruct res;
};
std::vector<Status> gStatuses;
void OnStatus(long conv, unsigned long reqID, QVTransactionID* id, QVQueryTransStatusStruct* res) {
    gStatuses.push_back({conv, reqID, *id, *res});
}

// The clock is shared by all tests in the program and moves only when a test or SetUp moves it, so
// a whole run of identifiers can be made within one second.
time_t gNow = 1700000000;
time_t TestClock() { return gNow; }

class Transaction : public ::testing::Test {
  protected:
    void SetUp() override {
        gResults.clear();
        gStatuses.clear();
        gLines.clear();
        // The gateway must be in place before the login: it hands out the socket number, and
        // AnswerLogin records in it the ids that later sends are compared with.
        UseTxGateway(gw);
        QVSetTransactionClockForTest(TestClock);
        // The library's identifier sequence lives on between tests. Moving to a later second lets
        // each test start with a second whose numbers are unused.
        gNow += 10;
        conv = OpenLoggedIn();
        ASSERT_GT(conv, 0);
        // The conversation number and the socket number are the same value here; two variables
        // save casts between the signed and unsigned forms.
        socket = static_cast<unsigned long>(conv);
    }
    void TearDown() override {
        OP_NoVal.store(0);
        // Several tests end the conversation themselves, so it is looked up first. The close comes
        // before the handler is removed because it calls the gateway, and the handler must go
        // before gw is destroyed, since it reaches gw through a global pointer.
        if (GetConversDesc(socket, nullptr, "test") != nullptr) QVCloseConversation(conv);
        qvtest::GatewayScript().handler = nullptr;
        QVSetTransactionClockForTest(nullptr);
    }
    // Passing 0 means the fixture's conversation. The identifier is made for kOrder but the tests
    // send the fast classes with it too, so it is tied to the login and not to the class. EXPECT
    // is used because ASSERT cannot return from a function with a value.
    QVTransactionID MakeID(long c = 0) {
        QVTransactionID id{};
        EXPECT_EQ(QVMakeTransactionIDExt(c != 0 ? c : conv, kOrder, &id), 0);
        return id;
    }
    // 42 is the request number that results of these sends are expected to carry back. As in
    // MakeID, a conversation of 0 selects the fixture's own.
    long Send(QVTransactionID* id, void* object, unsigned long cls = kOrder, QVMask mask = nullptr,
              QVSendTransactionResProcExt proc = OnResult, long c = 0) {
        return QVSendTransactionExt(c != 0 ? c : conv, id, QVEntityADD, cls, 1, object, proc, 0, mask, 42);
    }
    // Every field passes the encoder's check, the date and both times sitting at the end of their
    // ranges, so a test can spoil one field and know the refusal comes from it.
    TOrder GoodOrder() { return TOrder{5, 1, 10.5, 1.5f, 20231231, 23595999, 235959999}; }

    TxGateway gw;
    long conv = 0;
    unsigned long socket = 0;
};

/* ---- Field check ---- */

TEST_F(Transaction, FieldValuesAreCheckedByTheEncoderAndARefusedSendLeavesNothing) {
    // The rows sit on both sides of each limit. 20231301 has month 13, 12605900 has minute 60 and
    // 12596000 has second 60. The enum accepts up to 1000 and, below zero, -1 and -9999 but not
    // -2. A double of 4294967296 is refused while the same float passes: 4294967295 has no exact
    // float and rounds to 4294967296. The row "float above" works out to 4294968320.
    struct Row {
        const char* what;
        void (*set)(TOrder&);
        // The send's answer while checking is on; -40 is how a failed field check reaches the
        // host.
        long want;
    } rows[] = {
        {"enum 1000", [](TOrder& o) { o.Side = 1000; }, 0},
        {"enum 1001", [](TOrder& o) { o.Side = 1001; }, -40},
        {"enum -1", [](TOrder& o) { o.Side = -1; }, 0},
        {"enum -2", [](TOrder& o) { o.Side = -2; }, -40},
        {"enum -9999", [](TOrder& o) { o.Side = -9999; }, 0},
        {"enum -99999", [](TOrder& o) { o.Side = -99999; }, -40},
        {"ldate 20231231", [](TOrder& o) { o.Day = 20231231; }, 0},
        {"ldate 20231301", [](TOrder& o) { o.Day = 20231301; }, -40},
        {"ldate 20231232", [](TOrder& o) { o.Day = 20231232; }, -40},
        {"ldate 99991231", [](TOrder& o) { o.Day = 99991231; }, 0},
        {"ldate 100000101", [](TOrder& o) { o.Day = 100000101; }, -40},
        {"ldate 0", [](TOrder& o) { o.Day = 0; }, 0},
        {"ltime 23595999", [](TOrder& o) { o.At = 23595999; }, 0},
        {"ltime 24000000", [](TOrder& o) { o.At = 24000000; }, -40},
        {"ltime 12605900", [](TOrder& o) { o.At = 12605900; }, -40},
        {"ltime 12596000", [](TOrder& o) { o.At = 12596000; }, -40},
        {"mtime 235959999", [](TOrder& o) { o.AtMs = 235959999; }, 0},
        {"mtime 236000000", [](TOrder& o) { o.AtMs = 236000000; }, -40},
        {"mtime 240000000", [](TOrder& o) { o.AtMs = 240000000; }, -40},
        {"double 4294967295", [](TOrder& o) { o.Price = 4294967295.0; }, 0},
        {"double 4294967296", [](TOrder& o) { o.Price = 4294967296.0; }, -40},
        {"double -1e12", [](TOrder& o) { o.Price = -1e12; }, 0},
        {"float 4294967296", [](TOrder& o) { o.Ratio = 4294967296.0f; }, 0},
        {"float above", [](TOrder& o) { o.Ratio = 4294967296.0f * 1.0000002f; }, -40},
        {"float 1e20", [](TOrder& o) { o.Ratio = 1e20f; }, -40},
    };
    // The whole table runs twice. With OP_NoVal set, every value must be accepted, including those
    // refused in the first pass.
    for (bool noval : {false, true}) {
        OP_NoVal.store(noval ? 1 : 0);
        for (const Row& r : rows) {
            gLines.clear();
            TOrder o = GoodOrder();
            r.set(o);
            QVTransactionID id = MakeID();
            const long want = noval ? 0 : r.want;
            EXPECT_EQ(Send(&id, &o), want) << r.what << " noval " << noval;
            // The trace line must appear exactly when the send is refused, so an accepted value
            // that still logs a complaint fails as well.
            EXPECT_EQ(Traced("Malformed Transaction Object [classid:9501, classname:TOrder"), want != 0) << r.what;
            ConversDesc* c = GetConversDesc(socket, nullptr, "test");
            ASSERT_NE(c, nullptr);
            // A request is pending if and only if its send was accepted; a record left behind by a
            // refused one would wait for an answer that never comes.
            EXPECT_EQ(FindTransDesc(c, Wire(id)) != nullptr, want == 0) << r.what;
            if (want == 0) {
                // Answering takes the request off the list, so the rows do not pile up pending
                // transactions.
                AnswerTransaction(socket, Wire(id), kOrder);
                continue;
            }
            // The refused transaction's identifier is unknown to a later answer.
            gResults.clear();
            AnswerTransaction(socket, Wire(id), kOrder);
            EXPECT_TRUE(gResults.empty()) << r.what;
            EXPECT_TRUE(Traced("ERROR: TransactionResManager: Transaction request not found:")) << r.what;
        }
    }
}

TEST_F(Transaction, FieldCheckCodesByTypeAndNoValidationSwitch) {
    // Calls the encoder's checker without a send, because a send folds these detailed codes into
    // the single answer -40. The names and the class number are the same for every call; only the
    // type and value change.
    auto check = [](PrimitiveType t, const void* v) {
        return Field2NetCheckValue(9501, static_cast<DerivedType>(0), const_cast<char*>("TOrder"),
                                   const_cast<char*>("T"), t, const_cast<char*>("f"), const_cast<void*>(v));
    };
    // The float here is 8589934592, twice the accepted limit, while the double is the first whole
    // number refused. Neither NaN counts as out of range, so both must give 0.
    const float fbig = 4294967296.0f * 2, fnan = __builtin_nanf("");
    const double dbig = 4294967296.0, dnan = __builtin_nan("");
    const unsigned long date = 20231301, ltime = 24000000, mtime = 236000000, plain = 99999999;
    const int en = 1001;
    EXPECT_EQ(check(TypeFLOAT, &fbig), 72754408);
    EXPECT_EQ(check(TypeFLOAT, &fnan), 0);
    EXPECT_EQ(check(TypeDOUBLE, &dbig), 72754407);
    EXPECT_EQ(check(TypeDOUBLE, &dnan), 0);
    EXPECT_EQ(check(TypeLDATE, &date), 72754409);
    EXPECT_EQ(check(TypeLTIME, &ltime), 72754410);
    EXPECT_EQ(check(TypeMTIME, &mtime), 72754411);
    // An enum value is passed as TypeNONE, and 1001 is one above the accepted limit. An unsigned
    // long is not checked at all, so 99999999 passes although it is no date, and a null value
    // pointer also gives 0.
    EXPECT_EQ(check(TypeNONE, &en), 72754412);
    EXPECT_EQ(check(TypeULONG, &plain), 0);
    EXPECT_EQ(check(TypeNONE, nullptr), 0);
    OP_NoVal.store(1);
    gLines.clear();
    // With the switch set, the same bad enum value gives 0 and leaves no trace line.
    EXPECT_EQ(check(TypeNONE, &en), 0);
    EXPECT_TRUE(gLines.empty());
}

/* ---- Identifiers ---- */

TEST_F(Transaction, IdentifiersShareOneSequenceAndNeverRepeat) {
    const long other = OpenLoggedIn();
    ASSERT_GT(other, 0);
    // Moves to a second that has given out no numbers, so the first identifier below must be
    // number 1.
    gNow += 100;
    QVTransactionID a{}, b{};
    ASSERT_EQ(QVMakeTransactionID(conv, &a), 0);
    ASSERT_EQ(QVMakeTransactionID(other, &b), 0);
    // The first half of the time stamp is the clock's second in the library's own form, and the
    // second half is a running number within that second. The other conversation gets 2, not 1,
    // because the sequence belongs to the library and not to the conversation.
    EXPECT_EQ(a.TimeStamp[0], SKTT2TDate(gNow));
    EXPECT_EQ(a.TimeStamp[1], 1u);
    EXPECT_EQ(b.TimeStamp[1], 2u);
    // The other three parts come from the login answer. On socket 1 they are 101, 201 and 301, and
    // on socket 2 the last of them is 302.
    EXPECT_EQ(a.BusinessServiceID, LoginIds(socket).OSID);
    EXPECT_EQ(a.ClientServiceID, LoginIds(socket).ServiceID);
    EXPECT_EQ(a.ClientID, LoginIds(socket).CID);
    EXPECT_EQ(b.ClientID, LoginIds(static_cast<unsigned long>(other)).CID);

    // A null identifier answers 0 and takes no number; the extended call names it as a bad
    // argument (-24 and an Error line), on a conversation that does not exist too, and takes none
    // either.
    EXPECT_EQ(QVMakeTransactionID(conv, nullptr), 0);
    for (const long c : {conv, 987654L}) {
        gLines.clear();
        EXPECT_EQ(QVMakeTransactionIDExt(c, kOrder, nullptr), QVInvalidArgument) << c;
        EXPECT_TRUE(Traced("QVMakeTransactionIDExt: null TransactionID, refused")) << c;
    }
    ASSERT_EQ(QVMakeTransactionID(conv, &a), 0);
    // Number 3 directly follows the 2 given above, which shows that the three null calls in
    // between used up nothing.
    EXPECT_EQ(a.TimeStamp[1], 3u);

    // The clock stepped back five seconds: the last second's sequence goes on.
    const time_t last = gNow;
    gNow -= 5;
    // Seeded with the identifier just made, so a repeat of that one is caught too.
    std::set<std::pair<unsigned long, unsigned long>> seen{{a.TimeStamp[0], a.TimeStamp[1]}};
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(QVMakeTransactionID(conv, &a), 0);
        EXPECT_TRUE(seen.insert({a.TimeStamp[0], a.TimeStamp[1]}).second);
        // The stamp must keep the later second although the clock now reads five seconds less.
        // Falling back to the earlier time could hand out pairs that were already used.
        EXPECT_EQ(a.TimeStamp[0], SKTT2TDate(last));
    }

    // 65535 in one second, then -2 until the second changes.
    gNow = last + 1;
    QVTransactionID id{};
    for (unsigned long i = 1; i <= 65535; i++) {
        ASSERT_EQ(QVMakeTransactionIDExt(conv, kOrder, &id), 0);
        ASSERT_EQ(id.TimeStamp[1], i);
    }
    const QVTransactionID kept = id;
    // A marker value: if the refused calls below wrote anything into the identifier, 12345 would
    // be gone.
    id.TimeStamp[1] = 12345;
    EXPECT_EQ(QVMakeTransactionIDExt(conv, kOrder, &id), -2);
    // The other conversation is refused in the same second although it made none of these 65535
    // identifiers, since the limit applies to the shared sequence.
    EXPECT_EQ(QVMakeTransactionIDExt(other, kOrder, &id), -2);
    EXPECT_EQ(id.TimeStamp[1], 12345u);
    EXPECT_EQ(id.TimeStamp[0], kept.TimeStamp[0]);
    gNow += 1;
    ASSERT_EQ(QVMakeTransactionIDExt(conv, kOrder, &id), 0);
    EXPECT_EQ(id.TimeStamp[1], 1u);
    EXPECT_EQ(id.TimeStamp[0], SKTT2TDate(gNow));

    // An unknown conversation answers -15 even though the current second still has numbers to
    // give.
    EXPECT_EQ(QVMakeTransactionIDExt(9999, kOrder, &id), -15);
    EXPECT_EQ(QVMakeTransactionID(9999, &id), -15);
    QVCloseConversation(other);
}

TEST_F(Transaction, AClientIdAbove65535CannotMakeIdentifiers) {
    // The fixture's login has a small client id, so it is replaced by one completed by hand. conv
    // and socket are reassigned so that TearDown closes the new conversation.
    QVCloseConversation(conv);
    QVRevision rev{1, 2, 3};
    conv = QVOpenConversationExt(const_cast<char*>("gw.example"), 7000, QVUserTrader, 7, const_cast<char*>("trader"),
                                 const_cast<char*>("secret"), &rev, 99, OnOpenIgnore, OnBrokenIgnore, 1, nullptr,
                                 nullptr);
    ASSERT_GT(conv, 0);
    socket = static_cast<unsigned long>(conv);
    // 65536 is the first client id that does not fit in 16 bits.
    SIB_TRANSIDRec ids{1, 2, 65536, {0, 0}};
    AnswerLogin(socket, 2, &ids);
    QVTransactionID id{};
    // The login itself succeeds with such an id; it is the making of an identifier that refuses,
    // with -13.
    EXPECT_EQ(QVMakeTransactionID(conv, &id), -13);
}

/* ---- The envelope ---- */

TEST_F(Transaction, EnvelopeCarriesRecordMaskAndObject) {
    QVMask mask = QVCreateMask(kOrder);
    ASSERT_NE(mask, nullptr);
    ASSERT_EQ(QVAddFieldToMask(mask, const_cast<char*>("Price")), 0);
    // The same send is made without and with the mask, so the two envelopes differ only in the
    // mask flag, the mask bytes and the identifier.
    for (bool masked : {false, true}) {
        TOrder o = GoodOrder();
        QVTransactionID id = MakeID();
        gw.sent.clear();
        // The key 3, result class 9502 and request number 77 are distinct values, so a field
        // written to the wrong place in the envelope shows up.
        ASSERT_EQ(QVSendTransactionExt(conv, &id, QVEntityRWT, kOrder, 3, &o, OnResult, 9502, masked ? mask : nullptr,
                                       77),
                  0);
        auto sent = gw.Sent();
        ASSERT_EQ(sent.size(), 1u);
        const GC_EXT_CLASS_TRANS_REQRec& env = sent[0].env;
        const ConversDesc* c = GetConversDesc(socket, nullptr, "test");
        EXPECT_EQ(env.SocketID, socket);
        // The envelope carries the conversation's ChannelID when it has one and its send channel
        // otherwise.
        EXPECT_EQ(env.ChannelID, c->ChannelID != 0 ? c->ChannelID : c->send);
        EXPECT_EQ(env.SType, c->Stype);
        EXPECT_EQ(env.Flow, GC_OUTGOING);
        EXPECT_EQ(env.SIB.ClassID, kOrder);
        EXPECT_EQ(env.SIB.KeyID, 3u);
        EXPECT_EQ(env.SIB.CA, SIB_EActionRWT);
        const SIB_TRANSIDRec want = Wire(id);
        EXPECT_TRUE(EqTID(env.SIB.TID, want));
        EXPECT_EQ(env.SIB.ResClassRequired, 9502u);
        EXPECT_EQ(env.SIB.MaskedRequest, masked ? 1u : 0u);
        EXPECT_EQ(env.SIB.SessionID, 0u);
        EXPECT_EQ(env.SIB.ReqID, 77u);
        // The 32 mask bytes lie between the record and the object and are present only when the
        // flag is set. If flag and layout disagreed, the gateway would read the object from the
        // wrong place.
        EXPECT_EQ(sent[0].mask.size(), masked ? 32u : 0u);
        if (masked) {
            EXPECT_EQ(std::memcmp(sent[0].mask.data(), GetMaskArray(mask), 32), 0);
        }
        // The whole object follows in both passes; the mask does not shorten it.
        ASSERT_EQ(sent[0].object.size(), sizeof o);
        EXPECT_EQ(std::memcmp(sent[0].object.data(), &o, sizeof o), 0);
        AnswerTransaction(socket, want, kOrder);
    }
    QVDestroyMask(mask);
}

/* ---- Refusals ---- */

TEST_F(Transaction, RefusalsSendNothingAndRecordNothing) {
    // A second live login supplies an identifier that is well formed but carries ids that do not
    // belong to the fixture's conversation.
    const long other = OpenLoggedIn();
    ASSERT_GT(other, 0);
    TOrder o = GoodOrder();
    QVTransactionID mine = MakeID();
    QVTransactionID theirs = MakeID(other);
    QVTransactionID* none = nullptr;
    // A bad argument answers -24 with an Error line naming it, on either path, whatever the
    // conversation; the gateway's and the lookups' refusals keep their codes.
    struct Row {
        // Each row gives the arguments, the gateway's scripted answer, the expected return,
        // whether the gateway sees the envelope, and the trace line expected, if any. The rows for
        // 72754406 and 72754413 lie just outside the field check's codes, so they give the general
        // -2 and not -40.
        const char* what;
        QVTransactionID* id;
        int action;
        unsigned long cls;
        void* object;
        long gatewayResult;
        long want;
        bool reachesGateway;
        const char* line;
    } rows[] = {
        {"ids of another conversation", &theirs, 0, kOrder, &o, 0, -2, false, nullptr},
        {"class not in dictionary", &mine, 0, 9599, &o, 0, -18, false, nullptr},
        {"null object", &mine, 0, kOrder, nullptr, 0, -24, false, "QVSendTransactionExt: null MarketObject, refused"},
        {"action 4", &mine, 4, kOrder, &o, 0, -24, false, "QVSendTransactionExt: Action 4 is none of 0 to 3, refused"},
        {"action -1", &mine, -1, kOrder, &o, 0, -24, false, "QVSendTransactionExt: Action -1 is none of 0 to 3, refused"},
        {"null identifier", none, 0, kOrder, &o, 0, -24, false, "QVSendTransactionExt: null TransID, refused"},
        {"fast, null object", &mine, 0, kFastOrder, nullptr, 0, -24, false,
         "QVSendTransactionExt: null MarketObject, refused"},
        {"fast, action 9", &mine, 9, kFastOrder, &o, 0, -24, false,
         "QVSendTransactionExt: Action 9 is none of 0 to 3, refused"},
        {"fast, null identifier", none, 0, kFastOrder, &o, 0, -24, false, "QVSendTransactionExt: null TransID, refused"},
        {"gateway result 1", &mine, 0, kOrder, &o, 1, -2, true, nullptr},
        {"gateway result -1", &mine, 0, kOrder, &o, -1, -2, true, nullptr},
        {"gateway 72754406", &mine, 0, kOrder, &o, 72754406, -2, true, nullptr},
        {"gateway 72754413", &mine, 0, kOrder, &o, 72754413, -2, true, nullptr},
    };
    for (const Row& r : rows) {
        gw.sent.clear();
        gLines.clear();
        gw.sendResult = r.gatewayResult;
        // The rows share the identifier mine, which works only because a refused send leaves no
        // record; a request still pending would block the next use of it.
        EXPECT_EQ(QVSendTransactionExt(conv, r.id, static_cast<QVClassActionEnum>(r.action), r.cls, 1, r.object,
                                       OnResult, 0, nullptr, 1),
                  r.want)
            << r.what;
        // When the gateway itself refuses, it has seen the envelope once, yet the conversation
        // must still end with nothing pending. The earlier refusals must not reach it at all.
        EXPECT_EQ(gw.sent.size(), r.reachesGateway ? 1u : 0u) << r.what;
        EXPECT_EQ(GetConversDesc(socket, nullptr, "test")->TransactionNum, 0) << r.what;
        if (r.line != nullptr) {
            EXPECT_TRUE(Traced(r.line)) << r.what;
        }
    }
    // A bad argument is named before the conversation is looked at: on one that does not exist too.
    gLines.clear();
    EXPECT_EQ(QVSendTransactionExt(987654, &mine, QVEntityADD, kOrder, 1, nullptr, OnResult, 0, nullptr, 1), -24);
    EXPECT_TRUE(Traced("QVSendTransactionExt: null MarketObject, refused"));
    // These six codes, 72754407 to 72754412, are the ones the field checker gives. Each must come
    // out of the send as -40 and leave nothing pending.
    for (long code = 72754407; code <= 72754412; code++) {
        gw.sendResult = code;
        EXPECT_EQ(Send(&mine, &o), -40) << code;
        EXPECT_EQ(GetConversDesc(socket, nullptr, "test")->TransactionNum, 0) << code;
    }
    gw.sendResult = 0;
    EXPECT_EQ(Send(&mine, &o, kOrder, nullptr, OnResult, 9999), -15);
    // The older call sends nothing whatever its arguments: it answers -39 and traces which call to
    // use in its place.
    EXPECT_EQ(QVSendTransaction(conv, mine, QVEntityADD, kOrder, 1, &o, nullptr, nullptr), -39);
    EXPECT_TRUE(Traced("QVSendTransaction() is superseded from QVApi 3.5.0 - Use QVSendTransactionExt()"));

    // An identifier still pending is not sent again: its answer could not tell the two apart.
    ASSERT_EQ(Send(&mine, &o), 0);
    gw.sent.clear();
    EXPECT_EQ(Send(&mine, &o), -2);
    // The repeat is stopped before the gateway, and the count stays at 1, so the first request is
    // neither replaced nor doubled.
    EXPECT_TRUE(gw.sent.empty());
    EXPECT_EQ(GetConversDesc(socket, nullptr, "test")->TransactionNum, 1);
    QVCloseConversation(other);
}

TEST_F(Transaction, ALayerOneConversationRefusesTransactionsAndStatusRequests) {
    // Revision 1 in the login answer makes this a layer-one conversation; the fixture's own login
    // uses 2.
    const long old = OpenLoggedIn(OnOpenIgnore, 1);
    ASSERT_GT(old, 0);
    TOrder o = GoodOrder();
    TFastOrder f{1, 2.0};
    QVTransactionID id{};
    // Identifiers can still be made on such a conversation, so the refusals below come from the
    // sends and the query, not from a bad identifier.
    ASSERT_EQ(QVMakeTransactionID(old, &id), 0);
    gw.sent.clear();
    EXPECT_EQ(Send(&id, &o, kOrder, nullptr, OnResult, old), -12);
    // A fast class answers -15 where an ordinary one answers -12. It is the same code a fast send
    // gets before the login has completed or after the close.
    EXPECT_EQ(Send(&id, &f, kFastOrder, nullptr, OnResult, old), -15);
    EXPECT_EQ(QVQueryTransactionStatus(old, 1, &id, OnStatus, 0), -12);
    EXPECT_TRUE(gw.sent.empty());
    EXPECT_TRUE(gw.statusRequests.empty());
    QVCloseConversation(old);
}

/* ---- Results ---- */

TEST_F(Transaction, ResultsReachTheRightRequest) {
    TOrder o = GoodOrder();
    QVTransactionID a = MakeID(), b = MakeID();
    ASSERT_EQ(Send(&a, &o), 0);
    // Sent with a different action and request number from the first, so that mixing up the two
    // requests would be visible in the results.
    ASSERT_EQ(QVSendTransactionExt(conv, &b, QVEntityDEL, kOrder, 1, &o, OnResult, 0, nullptr, 43), 0);
    EXPECT_EQ(GetConversDesc(socket, nullptr, "test")->TransactionNum, 2);

    // Answered in the other order; the second carries a result object.
    TResult obj{-7, "rejected"};
    AnswerTransaction(socket, Wire(b), kOrder, SIB_TransNO, &obj, 55);
    AnswerTransaction(socket, Wire(a), kOrder);
    ASSERT_EQ(gResults.size(), 2u);
    const Result& rb = gResults[0];
    EXPECT_EQ(rb.conv, conv);
    EXPECT_EQ(rb.reqID, 43u);
    EXPECT_EQ(rb.res.TransactionStatus, QVTransNO);
    EXPECT_EQ(rb.res.MarketReasonCode, 55);
    EXPECT_EQ(rb.res.ClassID, kOrder);
    // The action reported is the one in the answer, which AnswerTransaction sets to RWT, and not
    // the DEL that was sent. The time stamp 777 and 8 also comes from the answer.
    EXPECT_EQ(rb.res.EntityAction, QVEntityRWT);
    EXPECT_EQ(rb.res.TransactionID.TimeStamp[1], b.TimeStamp[1]);
    EXPECT_EQ(rb.res.TransactionID.ClientID, b.ClientID);
    EXPECT_EQ(rb.res.TimeStamp[0], 777u);
    EXPECT_EQ(rb.res.TimeStamp[1], 8u);
    EXPECT_EQ(rb.res.ResultClassID, static_cast<long>(kResult));
    EXPECT_EQ(rb.object.Code, -7);
    EXPECT_STREQ(rb.object.Text, "rejected");
    const Result& ra = gResults[1];
    EXPECT_EQ(ra.reqID, 42u);
    EXPECT_EQ(ra.res.TransactionStatus, QVTransOK);
    EXPECT_EQ(ra.res.ResultObject, nullptr);
    EXPECT_EQ(ra.res.TransactionID.TimeStamp[1], a.TimeStamp[1]);
    // Each answer takes its request off the list, so two sends and two answers leave none.
    EXPECT_EQ(GetConversDesc(socket, nullptr, "test")->TransactionNum, 0);

    // A second answer with the same identifier finds nothing.
    gLines.clear();
    AnswerTransaction(socket, Wire(a), kOrder);
    EXPECT_EQ(gResults.size(), 2u);
    EXPECT_TRUE(Traced("ERROR: TransactionResManager: Transaction request not found:"));
}

TEST_F(Transaction, ManyPendingAnswersFindTheirOwnRequests) {
    // Recorded directly: two with one identifier (the newest answers first), and a thousand others.
    ConversDesc* c = GetConversDesc(socket, nullptr, "test");
    QVTransactionID twice = MakeID();
    // A send refuses an identifier that is still pending, so the pair is put in the list directly
    // to check how duplicates are resolved.
    for (unsigned long req : {1ul, 2ul}) {
        TransDesc t{Wire(twice), static_cast<long>(kOrder), nullptr, OnResult, req, 0};
        ASSERT_NE(InstallTransDesc(c, &t), nullptr);
    }
    std::vector<QVTransactionID> others;
    for (unsigned long i = 0; i < 1000; i++) {
        others.push_back(MakeID());
        // Request numbers run from 100 to 1099, clear of the 1 and 2 used by the pair.
        TransDesc t{Wire(others.back()), static_cast<long>(kOrder), nullptr, OnResult, 100 + i, 0};
        ASSERT_NE(InstallTransDesc(c, &t), nullptr);
    }
    // Answers run from the newest request to the oldest. The decrement inside the condition lets
    // the unsigned index reach 0 and stop without wrapping round.
    for (size_t i = others.size(); i-- > 0;) AnswerTransaction(socket, Wire(others[i]), kOrder);
    AnswerTransaction(socket, Wire(twice), kOrder);
    AnswerTransaction(socket, Wire(twice), kOrder);
    ASSERT_EQ(gResults.size(), 1002u);
    // The first result belongs to request 1099 and the thousandth to request 100, each matched by
    // its own identifier.
    for (size_t i = 0; i < 1000; i++) EXPECT_EQ(gResults[i].reqID, 100 + (999 - i));
    // Of two requests with one identifier, the later is answered first and the earlier on the next
    // answer; a third answer finds none left.
    EXPECT_EQ(gResults[1000].reqID, 2u);
    EXPECT_EQ(gResults[1001].reqID, 1u);
    gLines.clear();
    AnswerTransaction(socket, Wire(twice), kOrder);
    EXPECT_TRUE(Traced("ERROR: TransactionResManager: Transaction request not found:"));
    EXPECT_EQ(GetConversDesc(socket, nullptr, "test")->TransactionNum, 0);
}

TEST_F(Transaction, AnAnswerWithAnotherLoginsIdsLeavesTheRequestPending) {
    TOrder o = GoodOrder();
    QVTransactionID id = MakeID();
    ASSERT_EQ(Send(&id, &o), 0);
    SIB_TRANSIDRec foreign = Wire(id);
    // Only the client id is changed. The time stamp still matches the pending request, so matching
    // on that alone would wrongly complete it.
    foreign.CID += 1;
    AnswerTransaction(socket, foreign, kOrder);
    EXPECT_TRUE(gResults.empty());
    EXPECT_TRUE(Traced("ERROR: in TransactionResManager: Unidentified Transaction Response on conv.:"));
    EXPECT_TRUE(Traced(" - DUMP: [BusinessServiceID, ClientServiceID, CID, ClassID] = ["));
    EXPECT_EQ(GetConversDesc(socket, nullptr, "test")->TransactionNum, 1);
    // The genuine answer must still find its request, which shows that the foreign one did not use
    // it up.
    AnswerTransaction(socket, Wire(id), kOrder);
    ASSERT_EQ(gResults.size(), 1u);
    EXPECT_EQ(gResults[0].res.TransactionID.TimeStamp[1], id.TimeStamp[1]);
}

TEST_F(Transaction, ANullCallbackConsumesItsAnswerSilently) {
    TOrder o = GoodOrder();
    QVTransactionID id = MakeID();
    // A null result procedure is accepted by the send; the request is still recorded and must be
    // removed when its answer comes.
    ASSERT_EQ(Send(&id, &o, kOrder, nullptr, nullptr), 0);
    gLines.clear();
    AnswerTransaction(socket, Wire(id), kOrder);
    EXPECT_TRUE(gResults.empty());
    // The request is known and merely has nobody to tell, so this must not be traced as an answer
    // without a request.
    EXPECT_FALSE(Traced("ERROR"));
    EXPECT_EQ(GetConversDesc(socket, nullptr, "test")->TransactionNum, 0);
}

// A close the gateway refuses keeps the conversation; when the conversation's fast entry is made
// again, a second refused close must not drop what the first one kept. Each pending fast
// transaction of both sets gets its closed result when the conversation finally ends.
TEST_F(Transaction, SecondRefusedCloseKeepsTheFirstClosesFastTransactions) {
    // The handler captures nothing and so reads its counter from a static, which is set anew here
    // because it would outlive a single run of the test.
    static int refusals;
    refusals = 2;
    qvtest::GatewayScript().handler = [](long c, EntityAction a, void* e) -> long {
        // The close asks the gateway to end the socket with EntityKIL. Answering 1 twice refuses
        // the first two closes and lets the third through.
        if (c == GC_SOCKET_ID && a == EntityKIL && refusals > 0) {
            refusals--;
            return 1;
        }
        return gTxGateway->Handle(c, a, e);
    };
    TFastOrder f{3, 4.5};
    QVTransactionID a = MakeID();
    ASSERT_EQ(Send(&a, &f, kFastOrder), 0);
    ASSERT_EQ(QVCloseConversation(conv), QVInternalError);
    // Makes the fast entry again by hand. Without it the second fast send would have no entry to
    // be recorded in.
    ASSERT_EQ(UpdateConversFastTXHash(conv, GetConversDesc(socket, nullptr, "test"), 0), 0);
    QVTransactionID b = MakeID();
    ASSERT_EQ(Send(&b, &f, kFastOrder), 0);
    ASSERT_EQ(QVCloseConversation(conv), QVInternalError);
    // A refused close has not ended the conversation, so neither transaction may be reported as
    // closed yet.
    EXPECT_TRUE(gResults.empty());
    ASSERT_EQ(QVCloseConversation(conv), 0);
    ASSERT_EQ(gResults.size(), 2u);
    // The transaction of the newer entry is reported first, then the one kept since the first
    // refused close.
    EXPECT_EQ(gResults[0].res.TransactionID.TimeStamp[1], b.TimeStamp[1]);
    EXPECT_EQ(gResults[1].res.TransactionID.TimeStamp[1], a.TimeStamp[1]);
    for (const Result& r : gResults) EXPECT_EQ(r.res.TransactionStatus, QVTransConversationClosed);
}

// A fast send whose gateway call runs a close (refused, while an earlier refused close's entry is
// kept) and then fails reports that failure to the host: the conversation's end must not give the
// same transaction a closed result as well.
TEST_F(Transaction, AFastSendFailingBelowASecondRefusedCloseGetsNoClosedResult) {
    static int refusals;
    static long closeConv;
    static bool closeInSend;
    // Two refusals are needed: one for the direct close below, which sets an entry aside, and one
    // for the close made from inside the send.
    refusals = 2;
    closeConv = conv;
    closeInSend = false;
    qvtest::GatewayScript().handler = [](long c, EntityAction a, void* e) -> long {
        if (c == GC_SOCKET_ID && a == EntityKIL && refusals > 0) {
            refusals--;
            return 1;
        }
        if (c == GC_EXT_CLASS_TRANS_REQ_ID && closeInSend) {
            // Cleared before the close, so that the trap fires for one send only and the test can
            // tell afterwards that it was reached.
            closeInSend = false;
            EXPECT_EQ(QVCloseConversation(closeConv), QVInternalError);
            // The send fails after the close has already moved its record along with the entry, so
            // the library has to find and remove it there.
            return 1;
        }
        return gTxGateway->Handle(c, a, e);
    };
    TFastOrder f{3, 4.5};
    QVTransactionID a = MakeID();
    ASSERT_EQ(Send(&a, &f, kFastOrder), 0);
    ASSERT_EQ(QVCloseConversation(conv), QVInternalError);
    ASSERT_EQ(UpdateConversFastTXHash(conv, GetConversDesc(socket, nullptr, "test"), 0), 0);
    QVTransactionID b = MakeID();
    closeInSend = true;
    // This error return is the only report the host may get for b. The final close must therefore
    // yield one result, for a alone.
    EXPECT_NE(Send(&b, &f, kFastOrder), 0);
    EXPECT_FALSE(closeInSend);
    EXPECT_TRUE(gResults.empty());
    ASSERT_EQ(QVCloseConversation(conv), 0);
    ASSERT_EQ(gResults.size(), 1u);
    EXPECT_EQ(gResults[0].res.TransactionID.TimeStamp[1], a.TimeStamp[1]);
    EXPECT_EQ(gResults[0].res.TransactionStatus, QVTransConversationClosed);
}

// A send whose gateway call breaks the connection, so that the conversation ends inside the call,
// gets exactly one outcome: a failed send its error return alone (the host may send it again), a
// send the gateway took its closed result alone. A transaction pending before it gets its closed
// result once either way.
TEST_F(Transaction, ASendEndingItsConversationInsideTheCallGetsOneOutcome) {
    struct Case {
        unsigned long cls;
        long gatewayAnswer;
    };
    // Covers an ordinary and a fast send that fail, then an ordinary and a fast one that the
    // gateway takes. A nonzero answer marks the failing cases.
    const Case cases[] = {{kOrder, 1}, {kFastOrder, 1}, {kOrder, 0}, {kFastCancel, 0}};
    static unsigned long loseSocket;
    static long answer;
    static bool loseInSend;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "class " << k.cls << " answer " << k.gatewayAnswer);
        // The previous case ended its conversation and set conv to 0, so every case after the
        // first needs a login of its own.
        if (conv == 0) {
            conv = OpenLoggedIn();
            ASSERT_GT(conv, 0);
            socket = static_cast<unsigned long>(conv);
        }
        gResults.clear();
        loseSocket = socket;
        answer = k.gatewayAnswer;
        loseInSend = false;
        qvtest::GatewayScript().handler = [](long c, EntityAction a, void* e) -> long {
            if (c == GC_EXT_CLASS_TRANS_REQ_ID && loseInSend) {
                loseInSend = false;
                GC_SOCKETRec s{};
                s.SocketID = loseSocket;
                // Reports the socket as gone while the send is still on the stack. The
                // conversation's end and its closed results therefore run before the send learns
                // the gateway's answer.
                qvtest::GatewayInjectAnswer(GC_SOCKET_ID, &s, static_cast<long>(loseSocket), 0, EntityDEL);
                return answer;
            }
            return gTxGateway->Handle(c, a, e);
        };
        TOrder o = GoodOrder();
        TFastOrder f{3, 4.5};
        TFastCancel x{7};
        void* object = k.cls == kOrder ? static_cast<void*>(&o)
                                       : k.cls == kFastOrder ? static_cast<void*>(&f) : static_cast<void*>(&x);
        QVTransactionID before = MakeID(), id = MakeID();
        // Sent before the trap is armed, so it is already pending when the connection breaks.
        ASSERT_EQ(Send(&before, object, k.cls), 0);
        loseInSend = true;
        const long rc = Send(&id, object, k.cls);
        EXPECT_FALSE(loseInSend);
        EXPECT_EQ(GetConversDesc(socket, nullptr, "test"), nullptr);
        int forSend = 0, forBefore = 0;
        for (const Result& r : gResults) {
            EXPECT_EQ(r.res.TransactionStatus, QVTransConversationClosed);
            // Results are told apart by sequence number, which is enough because both identifiers
            // were made from the same shared sequence.
            if (r.res.TransactionID.TimeStamp[1] == id.TimeStamp[1]) forSend++;
            if (r.res.TransactionID.TimeStamp[1] == before.TimeStamp[1]) forBefore++;
        }
        EXPECT_EQ(forBefore, 1);
        // In the failing cases the return code is the outcome and no result may come; in the
        // others the send answers 0 and its closed result has already run inside the call.
        if (k.gatewayAnswer != 0) {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(forSend, 0);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(forSend, 1);
        }
        // Rules out a result that belongs to neither transaction.
        EXPECT_EQ(gResults.size(), static_cast<size_t>(forBefore + forSend));
        // Marks the conversation as gone, so that the next case opens another and TearDown does
        // not close this one.
        conv = 0;
        socket = 0;
        qvtest::GatewayScript().handler = [](long c, EntityAction a, void* e) { return gTxGateway->Handle(c, a, e); };
    }
}

// A result callback that sends the next transaction on the same conversation.
long gChainConv = 0;
int gChained = 0;
void OnResultSendsAgain(long conv, unsigned long, QVSendTransactionResStruct*) {
    // Only the first call sends, so the chain stops after one further transaction.
    if (gChained++ > 0) return;
    QVTransactionID id{};
    TOrder o{1, 0, 1.0, 1.0f, 20240101, 0, 0};
    QVMakeTransactionID(conv, &id);
    // Despite its name, the variable keeps the return code of the nested send. That send reports
    // to OnResult, not to this callback.
    gChainConv = QVSendTransactionExt(conv, &id, QVEntityADD, kOrder, 1, &o, OnResult, 0, nullptr, 9);
}

TEST_F(Transaction, ACallbackMaySendOnItsConversation) {
    TOrder o = GoodOrder();
    QVTransactionID id = MakeID();
    gChained = 0;
    ASSERT_EQ(Send(&id, &o, kOrder, nullptr, OnResultSendsAgain), 0);
    AnswerTransaction(socket, Wire(id), kOrder);
    EXPECT_EQ(gChainConv, 0);
    // One request pending shows that the answered one was removed and the nested one recorded. The
    // zero code alone would not, since 0 is also the variable's starting value.
    EXPECT_EQ(GetConversDesc(socket, nullptr, "test")->TransactionNum, 1);
}

TEST_F(Transaction, ClosingCompletesPendingTransactionsOfBothKinds) {
    TOrder o = GoodOrder();
    TFastOrder f{3, 4.5};
    QVTransactionID a = MakeID(), b = MakeID(), c = MakeID();
    ASSERT_EQ(Send(&a, &o), 0);
    ASSERT_EQ(Send(&b, &f, kFastOrder), 0);
    ASSERT_EQ(Send(&c, &f, kFastCancel), 0);
    ConversFastTXDesc entry{};
    ASSERT_EQ(GetConversFastTXHash(conv, &entry), 0);
    // Only the two fast transactions are counted in the store; the ordinary one waits in the
    // conversation's list.
    EXPECT_EQ(entry.TransactionNum, 2);
    ASSERT_EQ(QVCloseConversation(conv), 0);
    ASSERT_EQ(gResults.size(), 3u);
    for (const Result& r : gResults) {
        EXPECT_EQ(r.res.TransactionStatus, QVTransConversationClosed);
        // No server gave a reason for these results, and the close marks that with -1.
        EXPECT_EQ(r.res.MarketReasonCode, -1);
    }
    // Fast transactions are completed before ordinary ones and the newest first: c, then b, then
    // a.
    EXPECT_EQ(gResults[0].res.TransactionID.TimeStamp[1], c.TimeStamp[1]);
    EXPECT_EQ(gResults[0].res.ClassID, kFastCancel);
    EXPECT_EQ(gResults[1].res.TransactionID.TimeStamp[1], b.TimeStamp[1]);
    EXPECT_EQ(gResults[2].res.TransactionID.TimeStamp[1], a.TimeStamp[1]);
    // The close also removes the fast entry, so later lookups fail.
    EXPECT_NE(GetConversFastTXHash(conv, &entry), 0);
    // Nothing is sent on the closed conversation, and a late answer is dropped quietly.
    gw.sent.clear();
    EXPECT_EQ(Send(&b, &f, kFastOrder), -15);
    EXPECT_TRUE(gw.sent.empty());
    gLines.clear();
    AnswerTransaction(socket, Wire(b), kFastOrder);
    EXPECT_FALSE(Traced("ERROR"));
}

/* ---- Fast classes ---- */

long gInsideOpen = 1;
// Runs while the login answer is still being handled. gInsideOpen starts at 1, so a callback that
// never ran cannot pass for one whose send was refused.
void OnOpenSendsFast(long conv, long result, QVOpenResStruct*) {
    if (result != 0) return;
    QVTransactionID id{};
    TFastOrder f{1, 1.0};
    QVMakeTransactionID(conv, &id);
    gInsideOpen = QVSendTransactionExt(conv, &id, QVEntityADD, kFastOrder, 1, &f, OnResult, 0, nullptr, 1);
}

TEST_F(Transaction, FastClassesUseTheStoreFromTheCompletedLoginToTheClose) {
    gw.sent.clear();
    const long fresh = OpenLoggedIn(OnOpenSendsFast);
    ASSERT_GT(fresh, 0);
    // Even with a successful login result in hand, a fast send from within the open callback is
    // refused with -15 and nothing reaches the gateway. A host has to wait until the callback has
    // returned.
    EXPECT_EQ(gInsideOpen, -15);
    EXPECT_TRUE(gw.sent.empty());

    TFastOrder f{2, 2.0};
    QVTransactionID a{}, b{};
    ASSERT_EQ(QVMakeTransactionIDExt(fresh, kFastOrder, &a), 0);
    ASSERT_EQ(QVMakeTransactionIDExt(fresh, kFastOrder, &b), 0);
    ASSERT_EQ(Send(&a, &f, kFastOrder, nullptr, OnResult, fresh), 0);
    ASSERT_EQ(Send(&b, &f, kFastOrder, nullptr, OnResult, fresh), 0);
    ConversFastTXDesc entry{};
    ASSERT_EQ(GetConversFastTXHash(fresh, &entry), 0);
    EXPECT_EQ(entry.TransactionNum, 2);
    // The entry carries a copy of the login's ids, which lets a fast send be tied to its login
    // through the store.
    EXPECT_EQ(entry.OSID, LoginIds(static_cast<unsigned long>(fresh)).OSID);
    // Fast answers come from the store, not the conversation's own list.
    EXPECT_EQ(GetConversDesc(static_cast<unsigned long>(fresh), nullptr, "test")->TransactionNum, 0);
    // Answered in the reverse order of sending, so taking the oldest or the next pending request
    // would give the wrong result first.
    AnswerTransaction(static_cast<unsigned long>(fresh), Wire(b), kFastOrder);
    AnswerTransaction(static_cast<unsigned long>(fresh), Wire(a), kFastOrder);
    ASSERT_EQ(gResults.size(), 2u);
    EXPECT_EQ(gResults[0].res.TransactionID.TimeStamp[1], b.TimeStamp[1]);
    EXPECT_EQ(gResults[1].res.TransactionID.TimeStamp[1], a.TimeStamp[1]);
    ASSERT_EQ(GetConversFastTXHash(fresh, &entry), 0);
    EXPECT_EQ(entry.TransactionNum, 0);
    // A fast answer pending nowhere is reported.
    gLines.clear();
    AnswerTransaction(static_cast<unsigned long>(fresh), Wire(a), kFastOrder);
    EXPECT_TRUE(Traced("Internal error: UninstallTransDesc: handler not found:"));
    EXPECT_TRUE(Traced("ERROR: TransactionResManager: Transaction request not found:"));
    // A refused fast send leaves nothing in the store.
    gw.sendResult = 72754407;
    EXPECT_EQ(Send(&a, &f, kFastOrder, nullptr, OnResult, fresh), -40);
    gw.sendResult = 0;
    ASSERT_EQ(GetConversFastTXHash(fresh, &entry), 0);
    EXPECT_EQ(entry.TransactionNum, 0);
    QVCloseConversation(fresh);
}

TEST_F(Transaction, AFastSendNeverRecordsIntoALaterLoginOnTheSameSocket) {
    // A sender copied the entry; the conversation closed and a new login took the socket number.
    ConversFastTXDesc copy{};
    // This copy plays the part of a sender that has read the entry but not yet recorded its
    // transaction.
    ASSERT_EQ(GetConversFastTXHash(conv, &copy), 0);
    QVTransactionID id = MakeID();
    ASSERT_EQ(QVCloseConversation(conv), 0);
    const long again = OpenLoggedIn();
    // The gateway gives out the lowest free socket number, so the new login gets the one just
    // closed and the number alone cannot tell the two logins apart.
    ASSERT_EQ(again, conv);
    SIB_TRANSIDRec other = LoginIds(socket);
    other.CID += 1000;
    // Logs the same socket in with different ids. With a client id of 301 on socket 1, the new one
    // is 1301.
    AnswerLogin(socket, 2, &other);
    ConversFastTXDesc now{};
    ASSERT_EQ(GetConversFastTXHash(again, &now), 0);
    // The serial changes with each login and is what separates an old copy of the entry from the
    // current one.
    EXPECT_NE(now.Serial, copy.Serial);
    const TransDesc t{Wire(id), static_cast<long>(kFastOrder), nullptr, OnResult, 1, 0};
    FastTXHold hold;
    // The outdated serial makes the store answer 1, record nothing and give no hold, so the sender
    // cannot leave a transaction with the wrong login.
    EXPECT_EQ(InstallFastTXTransDesc(again, &t, &hold, copy.Serial), 1);
    EXPECT_EQ(hold, nullptr);
    ASSERT_EQ(InstallFastTXTransDesc(again, &t, &hold, now.Serial), 0);
    // With the current serial the record goes in. Ending the send with its identifier takes it out
    // again, as after a failed send, and the count returns to 0.
    EndFastTXSend(&hold, &t.TID);
    ASSERT_EQ(GetConversFastTXHash(again, &now), 0);
    EXPECT_EQ(now.TransactionNum, 0);
}

TEST_F(Transaction, AJoinIsRefusedWhileAFastSendReadsTheDictionary) {
    // The stages keep the order fixed: the sender sets 1 once it holds the lock, and the main
    // thread sets 2 once it has tried to extend.
    std::atomic<int> stage{0};
    std::thread sender([&] {
        // The lock is held until the thread's function ends, which covers the wait for stage 2.
        auto lock = LockDictionaryForSend();
        stage.store(1);
        while (stage.load() != 2) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    {
        // The guard does not wait for the sender; it returns at once and says through Owns whether
        // the dictionary may be extended.
        const DictionaryExtendGuard guard;
        EXPECT_FALSE(guard.Owns());
    }
    stage.store(2);
    // Joining first makes certain that the sender's lock is released, so the second attempt cannot
    // fail by timing.
    sender.join();
    const DictionaryExtendGuard guard;
    EXPECT_TRUE(guard.Owns());
}

/* ---- Status requests ---- */

TEST_F(Transaction, StatusRequestsAndAnswers) {
    QVTransactionID id = MakeID();
    gw.statusRequests.clear();
    ASSERT_EQ(QVQueryTransactionStatus(conv, 31, &id, OnStatus, 9502), 0);
    ASSERT_EQ(gw.statusRequests.size(), 1u);
    // A reference into the gateway's vector, valid until the next status request is added, so the
    // checks on it come before any further query.
    const GC_TRANS_STATUS_REQRec& req = gw.statusRequests[0];
    const ConversDesc* c = GetConversDesc(socket, nullptr, "test");
    EXPECT_EQ(req.SocketID, socket);
    EXPECT_EQ(req.ChannelID, c->ChannelID != 0 ? c->ChannelID : c->send);
    EXPECT_EQ(req.Flow, GC_OUTGOING);
    EXPECT_TRUE(EqTID(req.SIB.TID, Wire(id)));
    EXPECT_EQ(req.SIB.ResClassRequired, 9502u);
    EXPECT_EQ(req.SIB.ReqID, 31u);

    // The result object follows the record directly in one buffer, which is how the gateway
    // delivers it.
    std::vector<unsigned char> buf(sizeof(GC_TRANS_STATUS_RESRec) + sizeof(TResult));
    GC_TRANS_STATUS_RESRec res{};
    res.SocketID = socket;
    res.SIB.Result = SIB_TransPending;
    res.SIB.ReasonCode = 12;
    res.SIB.ClassID = kOrder;
    res.SIB.KeyID = 2;
    res.SIB.CA = SIB_EActionKIL;
    res.SIB.TS = SIB_TIMESTAMPRec{99, 3};
    res.SIB.TID = Wire(id);
    res.SIB.ResClassID = kResult;
    TResult obj{4, "open"};
    std::memcpy(buf.data(), &res, sizeof res);
    std::memcpy(buf.data() + sizeof res, &obj, sizeof obj);
    // The record leaves ReqID at 0, so this answer is matched by its identifier alone.
    qvtest::GatewayInjectAnswer(GC_TRANS_STATUS_RES_ID, buf.data(), static_cast<long>(socket), 1);
    ASSERT_EQ(gStatuses.size(), 1u);
    const Status& s = gStatuses[0];
    EXPECT_EQ(s.conv, conv);
    EXPECT_EQ(s.reqID, 31u);
    EXPECT_EQ(s.id.TimeStamp[1], id.TimeStamp[1]);
    EXPECT_EQ(s.id.BusinessServiceID, id.BusinessServiceID);
    EXPECT_EQ(s.res.Result, QVTransStatusPending);
    EXPECT_EQ(s.res.ReasonCode, 12);
    EXPECT_EQ(s.res.ClassAction, QVEntityKIL);
    EXPECT_EQ(s.res.TimeStamp[0], 99u);
    EXPECT_EQ(s.res.ResClassID, kResult);
    ASSERT_NE(s.res.ResEntity, nullptr);

    // Answered twice: the second finds nothing.
    gLines.clear();
    qvtest::GatewayInjectAnswer(GC_TRANS_STATUS_RES_ID, buf.data(), static_cast<long>(socket), 1);
    EXPECT_EQ(gStatuses.size(), 1u);
    EXPECT_TRUE(Traced("ERROR: TransStatusManager: Request not found."));

    // Refusals record nothing.
    gw.sendResult = -1;
    // The gateway has seen this request and refused it. The host gets -2, and the record made for
    // it must not stay behind.
    EXPECT_EQ(QVQueryTransactionStatus(conv, 1, &id, OnStatus, 0), -2);
    gw.sendResult = 0;
    EXPECT_EQ(QVQueryTransactionStatus(conv, 1, nullptr, OnStatus, 0), -24);
    EXPECT_EQ(QVQueryTransactionStatus(9999, 1, &id, OnStatus, 0), -15);
    gLines.clear();
    // Repeats the earlier answer after the three refusals. Had any of them left a request with
    // this identifier, the answer would find it and the trace line would be missing.
    qvtest::GatewayInjectAnswer(GC_TRANS_STATUS_RES_ID, buf.data(), static_cast<long>(socket), 1);
    EXPECT_TRUE(Traced("ERROR: TransStatusManager: Request not found."));
}

// Two status requests about one transaction: each answer reaches the request whose number it
// carries back, in whatever order the answers come; an answer without a number takes the newest.
TEST_F(Transaction, StatusAnswersFindTheirOwnRequestByNumber) {
    QVTransactionID id = MakeID();
    ASSERT_EQ(QVQueryTransactionStatus(conv, 41, &id, OnStatus, 0), 0);
    ASSERT_EQ(QVQueryTransactionStatus(conv, 42, &id, OnStatus, 0), 0);
    ASSERT_EQ(QVQueryTransactionStatus(conv, 43, &id, OnStatus, 0), 0);
    // Builds answers that differ only in request number and result, since all three requests share
    // one identifier.
    const auto answer = [&](unsigned long reqID, SIB_TRANSRESULTEnum result) {
        GC_TRANS_STATUS_RESRec res{};
        res.SocketID = socket;
        res.SIB.Result = result;
        res.SIB.TID = Wire(id);
        res.SIB.ReqID = reqID;
        qvtest::GatewayInjectAnswer(GC_TRANS_STATUS_RES_ID, &res, static_cast<long>(socket), 1);
    };
    answer(41, SIB_TransPending);
    ASSERT_EQ(gStatuses.size(), 1u);
    EXPECT_EQ(gStatuses[0].reqID, 41u);
    EXPECT_EQ(gStatuses[0].res.Result, QVTransStatusPending);
    // With 41 already answered, 42 and 43 are pending; an answer without a number goes to 43, the
    // newer of the two.
    answer(0, SIB_TransPending);
    ASSERT_EQ(gStatuses.size(), 2u);
    EXPECT_EQ(gStatuses[1].reqID, 43u);
    // The remaining request is still found by its own number after the answer without one.
    answer(42, SIB_TransPending);
    ASSERT_EQ(gStatuses.size(), 3u);
    EXPECT_EQ(gStatuses[2].reqID, 42u);
}

}  // namespace
