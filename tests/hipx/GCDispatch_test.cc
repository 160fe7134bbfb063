// The gateway module as the client API reaches it: every envelope through the module manager to
// module 3, what the gateway peer receives on loopback, the fields written back into the caller's
// record, and the refused cases.
#include <gtest/gtest.h>

#include "DTFakeBackEnd.h"
#include "DTOSPTCP.h"
#include "GCEngineFixture.h"
#include "GatewayPeerProcess.h"
#include "MLHooks.h"
#include "QVDT.h"

namespace {

using namespace gctest;
using namespace std::chrono_literals;

// QuoteRec{7, 1.5, "abc"} as it travels: the number in four bytes, the double with its high byte
// first, the text length 3, and the three characters filled up with a zero to four bytes.
const char* kQuoteHex = "00000007" "3ff8000000000000" "00000003" "61626300";

// The engine created by its own start, with the application module beside it.
void StartEngine() {
    // A local static is initialised once, so the engine starts with the first test and then serves
    // the whole process. Settings, tables and counters therefore outlive a test, and each test has
    // to undo what it changes.
    static bool done = [] {
        MLInit();
        GHipx();
        MLRegisterModuleExt(kApp, const_cast<char*>("QVApiMainModule"), &AppDict(), nullptr, RecordCall, nullptr,
                            nullptr, nullptr);
        MLInitModule();
        TFSetLogHandler(CaptureTrace);
        return true;
    }();
    (void)done;
    // Runs for every test, unlike the block above, so counts of calls and trace lines begin at
    // zero each time.
    Calls().clear();
    TraceLines().clear();
}

// Sends an envelope the way a client does, through the module manager. The action and the calling
// module come last because most tests keep the defaults; tests of the engine's own calls pass
// kEngine as the caller.
long Call(long EntityID, void* Entity, EntityAction EA = EntityADD, long from = kApp) {
    return MLCallModule(from, kEngine, EA, EntityID, Entity, 0);
}

template <class Env>
void Head(Env& env, long sock, long ch) {
    env.SocketID = static_cast<unsigned long>(sock);
    env.ChannelID = static_cast<unsigned long>(ch);
    env.SType = GC_OSPTCP;
    // Starts as GC_INCOMING, so a test that later finds GC_OUTGOING in its record knows that the
    // engine wrote it during the send.
    env.Flow = GC_INCOMING;
}

// An envelope followed in memory by its object.
#pragma pack(push, 1)  // the object right after the envelope, where the engine reads it
template <class Env>
struct WithObject {
    Env env;
    QuoteRec obj;
};
#pragma pack(pop)

// Gives each test its own peer process, socket and channel on top of the shared engine. The three
// numbers kept here are what the tests use to address an envelope.
class Dispatch : public ::testing::Test {
protected:
    // Opens the connection with the same two envelopes a client would use. The socket has to come
    // first, because the channel request carries the number that the engine wrote back into the
    // socket record.
    void SetUp() override {
        StartEngine();
        prot = GCGetProtID(GC_OSPTCP);
        ASSERT_GT(prot, 0);
        GC_SOCKETRec s{};
        s.SType = GC_OSPTCP;
        std::strcpy(s.Address, "127.0.0.1");
        s.PortNo = static_cast<unsigned short>(peer.Port());
        ASSERT_EQ(Call(GC_SOCKET_ID, &s), 0);
        sock = static_cast<long>(s.SocketID);
        ASSERT_GT(sock, 0);
        GC_CHANNELRec ch{s.SocketID, 0, GC_OSPTCP, GC_OSPNGSR};
        ASSERT_EQ(Call(GC_CHANNEL_ID, &ch), 0);
        // Waits until the peer has seen the channel, so that a test never sends before the other
        // end is ready.
        ASSERT_FALSE(peer.Wait("CHOPEN").empty());
        chan = static_cast<long>(ch.ChannelID);
    }
    // Closes the socket and resets the process-wide settings that tests change, so the next test
    // starts from revision 2, service 0 and no message trace. The result of the close is ignored,
    // since one test has already closed its socket by then.
    void TearDown() override {
        GC_SOCKETRec s{GC_OSPTCP, static_cast<unsigned long>(sock), "", 0};
        Call(GC_SOCKET_ID, &s, EntityDEL);
        GCSetSibTraceOn(0);
        GCSetDefaultProtocolRevision(2);
        MLSetServiceID(0);
    }
    // Waits the full 300 ms when all is well, so it costs time on success. A test must first read
    // every message it expects, or a leftover one would count as an arrival.
    bool NothingArrives() { return peer.Wait("RECV", 300ms).empty(); }
    osptest::GatewayPeer peer{{"--listen", "0"}};
    long prot = 0, sock = 0, chan = 0;
};

TEST_F(Dispatch, AnOpenedSocketNamesTheCallerAsTheReceiverOfItsEvents) {
    // The caller of the open was kApp, and it must now stand as the receiver in the transport's
    // record of the socket.
    EXPECT_EQ(DTGetConnUPD(prot, sock, 99), kApp);
    // The channel type is stored under the combined number, with the channel above bit 16 and the
    // socket below it.
    EXPECT_EQ(GCGetConnType(prot, sock + (chan << 16)), GC_OSPNGSR);
}

// Shows two rules. A revision of 0 is replaced by the default, and any other is kept. The service
// signature goes out for three of the user types tried and stays 0 for type 1.
TEST_F(Dispatch, LoginsCarryTheDefaultRevisionAndTheServiceSignature) {
    MLSetServiceID(4711);
    const struct {
        unsigned long revision, defaultRevision;
        SIB_LOGINUSERTYPEEnum type;
        unsigned long sentRevision, sentSignature;
    } cases[] = {
        {0, 2, SIB_LoginINTERNALLINK, 2, 4711},
        {0, 0, SIB_LoginINTERNALLINK, 0, 4711},
        {3, 2, static_cast<SIB_LOGINUSERTYPEEnum>(1), 3, 0},
        {0, 2, SIB_LoginCONTROLLER, 2, 4711},
        {0, 2, SIB_LoginMASTER_SLAVE, 2, 4711},
    };
    for (const auto& c : cases) {
        // Puts both figures into one number to tell the rows apart: revision 3 with user type 1
        // shows as 31.
        SCOPED_TRACE(c.sentRevision * 10 + c.type);
        GCSetDefaultProtocolRevision(c.defaultRevision);
        GC_LOGIN_REQRec login{};
        Head(login, sock, chan);
        login.SIB.Revision = c.revision;
        login.SIB.UserType = c.type;
        login.SIB.CID = 12;
        std::strcpy(login.SIB.UserName, "trader");
        ASSERT_EQ(Call(GC_LOGIN_REQ_ID, &login), 0);
        EXPECT_EQ(login.Flow, GC_OUTGOING);
        // The filled values are written into the caller's record as well, not only into the
        // message.
        EXPECT_EQ(login.SIB.Revision, c.sentRevision);
        EXPECT_EQ(login.SIB.Signature, c.sentSignature);
        auto got = peer.Recv(SIB_LOGIN_REQ_ID);
        EXPECT_EQ(got["Revision"], std::to_string(c.sentRevision));
        EXPECT_EQ(got["Signature"], std::to_string(c.sentSignature));
        EXPECT_EQ(got["CID"], "12");
        EXPECT_EQ(got["UserName"], "trader");
    }
}

TEST_F(Dispatch, SubscriptionStartsAreNumberedAndRecordedOnce) {
    // The first two leave ReqID at 0, which asks the engine for a number; the third brings its
    // own. The expected numbers hold only while no earlier test in the process has sent a start
    // request without a number.
    GC_EXT_SUBSCRIBE_START_REQRec a{}, b{}, c{};
    for (auto* r : {&a, &b, &c}) {
        Head(*r, sock, chan);
        r->SIB.ClassID = kQuoteID;
    }
    c.SIB.ReqID = 7;
    ASSERT_EQ(Call(GC_EXT_SUBSCRIBE_START_REQ_ID, &a), 0);
    ASSERT_EQ(Call(GC_EXT_SUBSCRIBE_START_REQ_ID, &b), 0);
    ASSERT_EQ(Call(GC_EXT_SUBSCRIBE_START_REQ_ID, &c), 0);
    // The first of the process and the next; a request's own number is kept.
    EXPECT_EQ(a.SIB.ReqID, GC_FIRST_REQUEST_ID);
    EXPECT_EQ(b.SIB.ReqID, GC_FIRST_REQUEST_ID + 1);
    EXPECT_EQ(c.SIB.ReqID, 7u);
    // Reads the three messages in the order they were sent, which also shows that the numbering
    // did not reorder them.
    for (unsigned long id : {GC_FIRST_REQUEST_ID, GC_FIRST_REQUEST_ID + 1, 7UL}) {
        auto got = peer.Recv(SIB_EXT_SUBSCRIBE_START_REQ_ID);
        EXPECT_EQ(got["ReqID"], std::to_string(id));
        EXPECT_EQ(got["ClassID"], "500");
    }
    // Pending under its socket and number: the answer's handler will find it.
    GC_EXT_SUBSCRIBE_START_REQRec probe{};
    probe.SocketID = static_cast<unsigned long>(sock);
    probe.SIB.ReqID = 7;
    // The lookup needs only the socket and the request number and fills in the rest. It also takes
    // the entry out, which is why the add two lines below succeeds and puts it back for the
    // duplicate check.
    ASSERT_EQ(GetSubscribePending(&probe), 0);
    EXPECT_EQ(probe.SIB.ClassID, static_cast<unsigned long>(kQuoteID));
    ASSERT_EQ(AddSubscribePending(&c), 0);
    // The same number again on that socket: refused, nothing sent.
    GC_EXT_SUBSCRIBE_START_REQRec dup = c;
    // A second entry under the same socket and number would make the answer ambiguous, so the
    // request is refused before anything is sent.
    EXPECT_NE(Call(GC_EXT_SUBSCRIBE_START_REQ_ID, &dup), 0);
    EXPECT_EQ(TraceCount("AddSubscribePending  FAIL ReqID = 7"), 1);
    EXPECT_TRUE(NothingArrives());
}

// A request is entered as pending before it is sent, so a failed send has to take the entry out
// again. Otherwise it would wait for an answer that cannot come and block its number.
TEST_F(Dispatch, ARequestThatCannotLeaveIsNotLeftPending) {
    // A socket that does not exist: the send fails, so no answer can come.
    const long gone = sock + 40;
    GC_EXT_SUBSCRIBE_START_REQRec sub{};
    Head(sub, gone, 0);
    sub.SIB.ClassID = kQuoteID;
    sub.SIB.ReqID = 12;
    GC_QUERY_REQRec q{};
    Head(q, gone, 0);
    q.SIB.ReqID = 13;
    // The second round is the real check: an entry left from the first would turn the failure into
    // a duplicate, which the two trace counts at the end would show.
    for (int attempt = 0; attempt < 2; attempt++) {
        SCOPED_TRACE(attempt);
        // A retry with the same number fails the same way, not as a duplicate.
        EXPECT_NE(Call(GC_EXT_SUBSCRIBE_START_REQ_ID, &sub), 0);
        EXPECT_NE(Call(GC_QUERY_REQ_ID, &q), 0);
        // Works on a copy, because the lookup writes into the record it is given and sub is sent
        // again in the next round.
        GC_EXT_SUBSCRIBE_START_REQRec probe = sub;
        EXPECT_NE(GetSubscribePending(&probe), 0);
        PendingQueryRec pending{static_cast<unsigned long>(gone), q.SIB, 0};
        EXPECT_NE(GetQueryPending(&pending), 0);
    }
    EXPECT_EQ(TraceCount("AddSubscribePending  FAIL"), 0);
    EXPECT_EQ(TraceCount("AddQueryPending  FAIL"), 0);
    EXPECT_TRUE(NothingArrives());
}

TEST_F(Dispatch, QueriesArePendingAndRowsNeedAnActiveQuery) {
    WithObject<GC_QUERY_REQRec> q{};
    Head(q.env, sock, chan);
    q.env.SIB.QueryID = 31;
    q.env.SIB.ReqID = 32;
    q.env.SIB.ClassID = kQuoteID;
    // The template object follows the envelope in memory. The class in the envelope tells the
    // engine that it is there and how to encode it.
    q.obj = QuoteRec{7, 1.5, "abc"};
    ASSERT_EQ(Call(GC_QUERY_REQ_ID, &q), 0);
    auto got = peer.Recv(SIB_QUERY_REQ_ID);
    EXPECT_EQ(got["QueryID"], "31");
    EXPECT_EQ(got["objclass"], "500");
    EXPECT_EQ(got["obj"], kQuoteHex);
    // Gives only the socket and request number 32. The query number 31 and the module checked
    // below must therefore come from the table.
    PendingQueryRec pending{static_cast<unsigned long>(sock), {0, 32, 0, 0}, 0};
    ASSERT_EQ(GetQueryPending(&pending), 0);
    EXPECT_EQ(pending.ModuleID, static_cast<unsigned long>(kApp));
    EXPECT_EQ(pending.SIB.QueryID, 31u);

    // Without a template the request travels alone.
    GC_QUERY_REQRec plain{};
    Head(plain, sock, chan);
    plain.SIB.QueryID = 33;
    plain.SIB.ReqID = 34;
    ASSERT_EQ(Call(GC_QUERY_REQ_ID, &plain), 0);
    EXPECT_EQ(peer.Recv(SIB_QUERY_REQ_ID)["obj"], "");

    GC_QUERY_ROWS_REQRec rows{};
    Head(rows, sock, chan);
    rows.SIB.QueryKey = 5;
    rows.SIB.RowNumber = 10;
    // Rows can be asked for only under a query key that is active on this socket. Without one the
    // call ends with its own code, -9999, and leaves a trace line.
    EXPECT_EQ(Call(GC_QUERY_ROWS_REQ_ID, &rows), -9999);
    EXPECT_EQ(TraceCount("QUERY ROWS REQ FAIL GETACTIVEKEY SOKCETID=" + std::to_string(sock) + ", QUERYKEY=5"), 1);
    EXPECT_TRUE(NothingArrives());

    ActiveQueryRec active{static_cast<unsigned long>(sock), 5, static_cast<unsigned long>(kApp), 0};
    ASSERT_EQ(AddActiveQuery(&active), 0);
    // Asks twice, because a request for rows must not use up the active query: a client fetches a
    // long result in several steps.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(Call(GC_QUERY_ROWS_REQ_ID, &rows), 0);
        EXPECT_EQ(peer.Recv(SIB_QUERY_ROWS_REQ_ID)["RowNumber"], "10");
        // The module is left at 0 in the probe, so finding kApp afterwards proves that the stored
        // entry was read.
        ActiveQueryRec now{static_cast<unsigned long>(sock), 5, 0, 0};
        ASSERT_EQ(GetActiveQuery(&now), 0);  // still there, marked
        EXPECT_EQ(now.Flags, 1u);
        EXPECT_EQ(now.ModuleID, static_cast<unsigned long>(kApp));
    }
}

// Both forms of the transaction request carry the object behind the envelope, encoded by the class
// named in the envelope.
TEST_F(Dispatch, TransactionsTravelWithTheirObject) {
    WithObject<GC_EXT_CLASS_TRANS_REQRec> t{};
    Head(t.env, sock, chan);
    t.env.SIB.ClassID = kQuoteID;
    t.env.SIB.CA = SIB_EActionRWT;
    t.env.SIB.TID.CID = 4;
    t.env.SIB.ReqID = 99;
    t.obj = QuoteRec{7, 1.5, "abc"};
    ASSERT_EQ(Call(GC_EXT_CLASS_TRANS_REQ_ID, &t), 0);
    EXPECT_EQ(t.env.Flow, GC_OUTGOING);
    auto got = peer.Recv(SIB_EXT_CLASS_TRANS_REQ_ID);
    EXPECT_EQ(got["ClassID"], "500");
    EXPECT_EQ(got["CA"], "2");
    EXPECT_EQ(got["ReqID"], "99");
    EXPECT_EQ(got["obj"], kQuoteHex);

    WithObject<GC_CLASS_TRANS_REQRec> plain{};
    Head(plain.env, sock, chan);
    plain.env.SIB.ClassID = kQuoteID;
    plain.obj = t.obj;
    ASSERT_EQ(Call(GC_CLASS_TRANS_REQ_ID, &plain), 0);
    EXPECT_EQ(peer.Recv(SIB_CLASS_TRANS_REQ_ID)["obj"], kQuoteHex);

    // No connection and a client identifier: nobody is registered on a client.
    t.env.SocketID = 0;
    t.env.ChannelID = 0;
    t.env.SType = static_cast<GC_SERVICETYPEEnum>(-1);
    // With no socket and a client identifier for the service type, the engine would have to look
    // for a registered user. It finds none and reports -1, leaving the socket number in the
    // envelope untouched.
    EXPECT_EQ(Call(GC_EXT_CLASS_TRANS_REQ_ID, &t), -1);
    EXPECT_EQ(t.env.SocketID, 0u);
    EXPECT_TRUE(NothingArrives());
}

// A field check that refuses doubles: any result other than 0 stops the encoding. QuoteRec holds
// the double 1.5, so every object these tests send is refused while the check is in place.
int RefuseDouble(long, DerivedType, char*, char*, PrimitiveType t, char*, void*) { return t == TypeDOUBLE ? 77 : 0; }

TEST_F(Dispatch, ClassActionsFromTheEnvelopeConnection) {
    WithObject<GC_CLASS_ACTIONRec> a{};
    Head(a.env, sock, chan);
    a.env.SIB.ClassID = kQuoteID;
    a.env.SIB.KeyID = 1;
    a.env.SIB.CA = SIB_EActionDEL;
    a.env.SIB.TS = {20240102, 3};
    a.obj = QuoteRec{7, 1.5, "abc"};
    ASSERT_EQ(Call(GC_CLASS_ACTION_ID, &a), 0);
    // Reads each message before sending the next, so the final check for silence is not disturbed
    // by an earlier one.
    auto v1 = peer.Recv(SIB_CLASS_ACTION_ID);
    EXPECT_EQ(v1["CA"], "1");
    EXPECT_EQ(v1["TS.DateTime"], "20240102");
    EXPECT_EQ(v1["obj"], kQuoteHex);

    WithObject<GC_EXT_CLASS_ACTIONRec> e{};
    Head(e.env, sock, chan);
    e.env.SIB.ClassID = kQuoteID;
    e.env.SIB.CA = SIB_EActionADD;
    e.obj = a.obj;
    ASSERT_EQ(Call(GC_EXT_CLASS_ACTION_ID, &e), 0);
    auto v2 = peer.Recv(SIB_EXT_CLASS_ACTION_ID);
    EXPECT_EQ(v2["SubscribeKey"], "0");
    EXPECT_EQ(v2["obj"], kQuoteHex);

    // A value that the field check refuses: nothing is sent, and the caller hears of it.
    GCSetField2NetCheckValueFun(RefuseDouble);
    EXPECT_EQ(Call(GC_EXT_CLASS_ACTION_ID, &e), -1);
    EXPECT_EQ(Call(GC_CLASS_ACTION_ID, &a), -1);
    // The check function is shared by the whole process. Left in place, it would refuse the
    // objects of all later tests.
    GCSetField2NetCheckValueFun(nullptr);
    EXPECT_TRUE(NothingArrives());
}

// A record store that knows one table version and time stamp; class 501 is a master table.
long IsMaster(long ClassID) { return ClassID == 501; }
unsigned long TableVersion(long) { return 9; }
unsigned long* TableTimeStamp(long) {
    // Static, because the caller receives a pointer to the array and reads it after the function
    // has returned.
    static unsigned long ts[2] = {20240105, 6};
    return ts;
}

// With a record store bound, a start request for a whole class gets the stored version and time
// stamp, so the other side can tell what the client already has.
TEST_F(Dispatch, ABoundRecordStoreFillsWholeClassSubscriptions) {
    ProcbasedatiRec store{};
    store.BDTableIsMaster = IsMaster;
    store.BDGetTableVersion = TableVersion;
    store.BDGetTableTimeStamp = TableTimeStamp;
    // The engine keeps a pointer to this local store, so it has to be cleared again before the
    // test returns.
    GCG.BDg = &store;
    // Each row changes one condition. The first is filled; the second is a master table and the
    // third is not for the whole class, so both go out with zeros.
    const struct {
        unsigned long classID;
        SIB_QUERYTYPEEnum qtype;
        const char* version;
        const char* date;
    } cases[] = {{500, SIB_QTypeAll, "9", "20240105"},
                 {501, SIB_QTypeAll, "0", "0"},
                 {500, static_cast<SIB_QUERYTYPEEnum>(1), "0", "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.classID << " " << c.qtype);
        GC_EXT_SUBSCRIBE_START_REQRec ext{};
        Head(ext, sock, chan);
        ext.SIB.ClassID = c.classID;
        ext.SIB.QType = c.qtype;
        ASSERT_EQ(Call(GC_EXT_SUBSCRIBE_START_REQ_ID, &ext), 0);
        auto got = peer.Recv(SIB_EXT_SUBSCRIBE_START_REQ_ID);
        EXPECT_EQ(got["ClassVER"], c.version);
        EXPECT_EQ(got["TS.DateTime"], c.date);
        GC_SUBSCRIBE_REQRec sub{};
        Head(sub, sock, chan);
        sub.SIB.ClassID = c.classID;
        sub.SIB.QType = c.qtype;
        ASSERT_EQ(Call(GC_SUBSCRIBE_REQ_ID, &sub), 0);
        EXPECT_EQ(peer.Recv(SIB_SUBSCRIBE_REQ_ID)["ClassVER"], c.version);
        // The older request follows the same rule, and the caller finds the version in its own
        // record too.
        EXPECT_EQ(sub.SIB.ClassVER, std::stoul(c.version));
    }
    // A stop request is not filled.
    GC_SUBSCRIBE_REQRec stop{};
    Head(stop, sock, chan);
    stop.SIB.SType = static_cast<SIB_SUBSCRIBETYPEEnum>(1);
    stop.SIB.ClassID = 500;
    ASSERT_EQ(Call(GC_SUBSCRIBE_REQ_ID, &stop), 0);
    EXPECT_EQ(peer.Recv(SIB_SUBSCRIBE_REQ_ID)["ClassVER"], "0");
    GCG.BDg = nullptr;
}

// The envelopes that send their wire record alone, each with a field the peer must see.
TEST_F(Dispatch, EveryPlainRequestReachesThePeer) {
    // Every record below carries a number of its own, from 41 to 57, or a text. A message built
    // from the wrong envelope would then show a wrong value and not pass by chance.
    GC_EXT_SUBSCRIBE_STOP_REQRec stop{};
    stop.SIB.ClassID = kQuoteID;
    stop.SIB.SubscribeKey = 41;
    GC_FILTER_CREATE_REQRec fcreate{};
    fcreate.SIB.ClassID = kQuoteID;
    std::strcpy(fcreate.SIB.FilterDefinition, "Px_1");
    // The length is given beside the text and matches it: "Px_1" has four characters.
    fcreate.SIB.FilterDefinitionLen = 4;
    GC_FILTER_SET_REQRec fset{};
    fset.SIB.FilterID = 42;
    GC_FILTER_DESTROY_REQRec fdestroy{};
    fdestroy.SIB.FilterID = 43;
    GC_QUERY_DESTROY_REQRec qdestroy{};
    qdestroy.SIB.QueryKey = 44;
    WithObject<GC_CLASS_ACTION_REQRec> careq{};
    careq.env.SIB.ClassID = kQuoteID;
    careq.env.SIB.SubscribeKey = 45;
    careq.obj = QuoteRec{7, 1.5, "abc"};
    GC_CHANGE_PWD_REQRec pwd{};
    pwd.SIB.ReqID = 46;
    std::strcpy(pwd.SIB.UserName, "u");
    GC_TRANS_STATUS_REQRec status{};
    status.SIB.ReqID = 47;
    status.SIB.TID.CID = 3;
    GC_LOGIN_EXT_REQRec loginExt{};
    loginExt.SIB.ReqID = 48;
    GC_ADDRESS_SERVICE_REQRec addr{};
    addr.SIB.ReqID = 49;
    GC_SUBSCRIBE_REQRec sub{};
    sub.SIB.ClassID = kQuoteID;
    sub.SIB.SubscribeKey = 50;
    GC_QUERY_RESRec qres{};
    qres.SIB.QueryKey = 51;
    GC_QUERY_EOQRec eoq{};
    eoq.SIB.QueryKey = 52;
    GC_QUERY_DESTROY_RESRec qdres{};
    qdres.SIB.QueryKey = 53;
    WithObject<GC_QUERY_ROWRec> row{};
    row.env.SIB.QueryKey = 54;
    row.env.SIB.ClassID = kQuoteID;
    row.obj = careq.obj;
    WithObject<GC_QUERY_ROW_EXTRec> rowExt{};
    rowExt.env.SIB.QueryKey = 55;
    rowExt.env.SIB.ClassID = kQuoteID;
    rowExt.obj = careq.obj;
    WithObject<GC_TRANS_STATUS_RESRec> sres{};
    sres.env.SIB.ReqID = 56;
    sres.env.SIB.ResClassID = kQuoteID;
    sres.obj = careq.obj;
    // The same answer without a result class. ResClassID decides whether an object follows, so
    // this one must arrive with an empty object.
    GC_TRANS_STATUS_RESRec sresAlone{};
    sresAlone.SIB.ReqID = 57;

    const struct {
        long gc;
        void* env;
        long sib;
        const char* field;
        const char* value;
        // An empty string is a stronger claim than null: it requires that the message carries no
        // object, while null leaves the object unchecked.
        const char* obj;  // null: no object
    } cases[] = {
        {GC_EXT_SUBSCRIBE_STOP_REQ_ID, &stop, SIB_EXT_SUBSCRIBE_STOP_REQ_ID, "SubscribeKey", "41", nullptr},
        {GC_FILTER_CREATE_REQ_ID, &fcreate, SIB_FILTER_CREATE_REQ_ID, "FilterDefinition", "Px_1", nullptr},
        {GC_FILTER_SET_REQ_ID, &fset, SIB_FILTER_SET_REQ_ID, "FilterID", "42", nullptr},
        {GC_FILTER_DESTROY_REQ_ID, &fdestroy, SIB_FILTER_DESTROY_REQ_ID, "FilterID", "43", nullptr},
        {GC_QUERY_DESTROY_REQ_ID, &qdestroy, SIB_QUERY_DESTROY_REQ_ID, "QueryKey", "44", nullptr},
        {GC_CLASS_ACTION_REQ_ID, &careq, SIB_CLASS_ACTION_REQ_ID, "SubscribeKey", "45", kQuoteHex},
        {GC_CHANGE_PWD_REQ_ID, &pwd, SIB_CHANGE_PWD_REQ_ID, "ReqID", "46", nullptr},
        {GC_TRANS_STATUS_REQ_ID, &status, SIB_TRANS_STATUS_REQ_ID, "ReqID", "47", nullptr},
        {GC_LOGIN_EXT_REQ_ID, &loginExt, SIB_LOGIN_EXT_REQ_ID, "ReqID", "48", nullptr},
        {GC_ADDRESS_SERVICE_REQ_ID, &addr, SIB_ADDRESS_SERVICE_REQ_ID, "ReqID", "49", nullptr},
        {GC_SUBSCRIBE_REQ_ID, &sub, SIB_SUBSCRIBE_REQ_ID, "SubscribeKey", "50", nullptr},
        {GC_QUERY_RES_ID, &qres, SIB_QUERY_RES_ID, "QueryKey", "51", nullptr},
        {GC_QUERY_EOQ_ID, &eoq, SIB_QUERY_EOQ_ID, "QueryKey", "52", nullptr},
        {GC_QUERY_DESTROY_RES_ID, &qdres, SIB_QUERY_DESTROY_RES_ID, "QueryKey", "53", nullptr},
        {GC_QUERY_ROW_ID, &row, SIB_QUERY_ROW_ID, "QueryKey", "54", kQuoteHex},
        {GC_QUERY_ROW_EXT_ID, &rowExt, SIB_QUERY_ROW_EXT_ID, "QueryKey", "55", kQuoteHex},
        {GC_TRANS_STATUS_RES_ID, &sres, SIB_TRANS_STATUS_RES_ID, "ReqID", "56", kQuoteHex},
        {GC_TRANS_STATUS_RES_ID, &sresAlone, SIB_TRANS_STATUS_RES_ID, "ReqID", "57", ""},
    };
    // Has to be on before the first send, as the trace lines counted at the end are written during
    // the sends.
    GCSetSibTraceOn(1);
    dtfake::TraceCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gc);
        auto* head = static_cast<GC_QUERY_EOQRec*>(c.env);  // every one starts with the common head
        Head(*head, sock, chan);
        ASSERT_EQ(Call(c.gc, c.env), 0);
        // Checked through the common head, so every envelope in the table proves that its
        // direction was switched on the way out.
        EXPECT_EQ(head->Flow, GC_OUTGOING);
        auto got = peer.Recv(static_cast<int>(c.sib));
        EXPECT_EQ(got[c.field], c.value);
        if (c.obj != nullptr) {
            EXPECT_EQ(got["obj"], c.obj);
        }
    }
    // No send in the table may leave this process-wide flag set, or it would affect the sends that
    // follow.
    EXPECT_EQ(GCOSPSendHeadBodyUrgent, 0);
    // With the message trace on, each send is written to the flow trace with its result.
    auto flowHas = [](const std::string& text) {
        int n = 0;
        for (const auto& l : dtfake::TraceCapture::flow) n += l.find(text) != std::string::npos;
        return n;
    };
    EXPECT_EQ(flowHas("SEND: SIB_FILTER_SET_REQ_ID FilterID=42 RET=0"), 1);
    // SType was left at 0, which the trace shows as START.
    EXPECT_EQ(flowHas("SEND: SIB_SUBSCRIBE_REQ_ID Class=500 (START) RET=0"), 1);
    EXPECT_EQ(flowHas("SEND: GC_CLASS_ACTION_REQ_ID ClassID=500 RET=0"), 1);
    // Two answers of this kind were sent, but only one has ResClassID 500, so the count is 1.
    EXPECT_EQ(flowHas("SEND: SIB_TRANS_STATUS_RES_ID ClassID=0 ResClassID=500 RET=0"), 1);
    EXPECT_EQ(flowHas("SEND: GC_QUERY_EOQ_ID QueryKey=52 RET=0"), 1);
    EXPECT_EQ(flowHas("SEND: SIB_TRANS_STATUS_REQ_ID RET=0"), 1);
}

// Collects calls the engine must turn down: null records, actions that do not fit the class,
// identifiers it does not accept from a client, and requests for users or transactions that do not
// exist. Each returns -1, and the connection stays usable.
TEST_F(Dispatch, RefusedCallsSendNothing) {
    GC_SOCKETRec s{GC_OSPTCP, static_cast<unsigned long>(sock), "", 0};
    GC_CHANNELRec ch{static_cast<unsigned long>(sock), static_cast<unsigned long>(chan), GC_OSPTCP, GC_OSPNGSR};
    GC_SERVICESRec svc{GC_OSPTCP, "", 0};
    GC_USER_DESCRec user{};
    GC_CLOSE_TRANSRec close{};
    GC_REPLYRec reply{};
    reply.SIB.CID = 5;
    GC_CLASS_ACTION_TIDRec byUser{};
    GC_EXT_CLASS_ACTION_TIDRec byUserExt{};
    GC_CLASS_LOCKRec lock{7, 0};  // unlocking a class that is not locked
    GC_SUBSCRIBE_RESRec answer{};
    const struct {
        long gc;
        void* env;
        EntityAction ea;
    } cases[] = {
        {GC_SOCKET_ID, nullptr, EntityDEL},     {GC_SOCKET_ID, &s, EntityEXP},
        {GC_CHANNEL_ID, nullptr, EntityADD},    {GC_CHANNEL_ID, &ch, EntityEXP},
        {GC_SERVICES_ID, nullptr, EntityADD},   {GC_SERVICES_ID, &svc, EntityEXP},
        {GC_USER_DESC_ID, nullptr, EntityDEL},  {GC_USER_DESC_ID, &user, EntityEXP},
        {GC_USER_DESC_ID, &user, EntityADD},    {GC_USER_DESC_ID, &user, EntityDEL},
        {GC_SOCKET_ID, &s, GETAction},          {GC_CHANNEL_ID, &ch, EntityUSR},
        {GC_ADDRESS_SERVICE_RES_ID, &answer, EntityADD},
        {GC_SUBSCRIBE_RES_ID, &answer, EntityADD},
        {92, &answer, EntityADD},               {200, &answer, EntityADD},
        {GC_LOGIN_RES_ID, &answer, EntityADD},
        {GC_CLOSE_TRANS_ID, &close, EntityADD}, {GC_REPLY_ID, &reply, EntityADD},
        {GC_CLASS_ACTION_TID_ID, &byUser, EntityADD},
        {GC_EXT_CLASS_ACTION_TID_ID, &byUserExt, EntityADD},
        {GC_CLASS_LOCK_ID, &lock, EntityADD},
        {GC_LOGIN_REQ_ID, nullptr, EntityADD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gc << " action " << c.ea);
        EXPECT_EQ(Call(c.gc, c.env, c.ea), -1);
    }
    // The exception: this class is accepted with 0, yet it too sends nothing to the peer.
    GCUSERGLOBALINFORec info{};
    info.MaxNumUsers = 9;
    EXPECT_EQ(Call(GCUSERGLOBALINFO_ID, &info), 0);
    EXPECT_TRUE(NothingArrives());
    // After all refusals the channel must still be open in its mode; a refused action on the
    // socket or channel must not have closed it.
    EXPECT_EQ(DTGetConnectionMode(prot, sock + (chan << 16)) & GC_MODE_NGSR, GC_MODE_NGSR);
}

// A call from the engine to itself succeeds but does not send, unless GCSetCallMeOK allowed it
// beforehand. The permission is used up by the next call, whoever makes it.
TEST_F(Dispatch, TheEnginesOwnCallsNeedItsPermission) {
    GC_QUERY_EOQRec eoq{};
    Head(eoq, sock, chan);
    eoq.SIB.QueryKey = 61;
    // The return value is 0 although nothing leaves, so a caller cannot tell from it whether the
    // message was sent.
    EXPECT_EQ(Call(GC_QUERY_EOQ_ID, &eoq, EntityADD, kEngine), 0);
    EXPECT_TRUE(NothingArrives());
    // The direction is unchanged, which shows that the envelope was not prepared for sending
    // either.
    EXPECT_EQ(eoq.Flow, GC_INCOMING);
    // The module's handlers on the class still saw it.
    ASSERT_EQ(Call(GC_QUERY_EOQ_ID, &eoq), 0);
    EXPECT_EQ(peer.Recv(SIB_QUERY_EOQ_ID)["QueryKey"], "61");
    // A permission serves one call: a permitted self-call, then an unpermitted one.
    GCSetCallMeOK(1);
    eoq.SIB.QueryKey = 62;
    ASSERT_EQ(Call(GC_QUERY_EOQ_ID, &eoq, EntityADD, kEngine), 0);
    EXPECT_EQ(peer.Recv(SIB_QUERY_EOQ_ID)["QueryKey"], "62");
    eoq.SIB.QueryKey = 63;
    EXPECT_EQ(Call(GC_QUERY_EOQ_ID, &eoq, EntityADD, kEngine), 0);
    EXPECT_TRUE(NothingArrives());
    // A permission taken by another module's call is gone too.
    GCSetCallMeOK(1);
    ASSERT_EQ(Call(GC_QUERY_EOQ_ID, &eoq), 0);
    EXPECT_FALSE(peer.Recv(SIB_QUERY_EOQ_ID).empty());
    EXPECT_EQ(Call(GC_QUERY_EOQ_ID, &eoq, EntityADD, kEngine), 0);
    EXPECT_TRUE(NothingArrives());
}

// Fills all three tables for one socket, pending subscriptions, pending queries and active
// queries, then closes the socket and finds each of them empty for it.
TEST_F(Dispatch, ClosingASocketForgetsItsRequests) {
    GC_EXT_SUBSCRIBE_START_REQRec sub{};
    Head(sub, sock, chan);
    sub.SIB.ReqID = 9;
    ASSERT_EQ(Call(GC_EXT_SUBSCRIBE_START_REQ_ID, &sub), 0);
    GC_QUERY_REQRec q{};
    Head(q, sock, chan);
    q.SIB.ReqID = 10;
    ASSERT_EQ(Call(GC_QUERY_REQ_ID, &q), 0);
    ActiveQueryRec active{static_cast<unsigned long>(sock), 11, 0, 0};
    ASSERT_EQ(AddActiveQuery(&active), 0);
    // Waits for the last request at the peer, so the socket is closed only after the requests have
    // arrived.
    peer.Recv(SIB_QUERY_REQ_ID);

    GC_SOCKETRec s{GC_OSPTCP, static_cast<unsigned long>(sock), "", 0};
    ASSERT_EQ(Call(GC_SOCKET_ID, &s, EntityDEL), 0);
    // The peer may report the end in either way, so the check fails only if neither line appears.
    // The second wait is short because the first has already given the peer its time.
    EXPECT_FALSE(peer.Wait("EOF").empty() && peer.Wait("CLOSED", 1ms).empty());
    // -1 means that the transport no longer knows the connection.
    EXPECT_EQ(DTGetConnectionMode(prot, sock), -1);
    EXPECT_NE(GetSubscribePending(&sub), 0);
    PendingQueryRec pending{static_cast<unsigned long>(sock), q.SIB, 0};
    EXPECT_NE(GetQueryPending(&pending), 0);
    EXPECT_NE(GetActiveQuery(&active), 0);
    // Closing again finds nothing.
    EXPECT_EQ(Call(GC_SOCKET_ID, &s, EntityDEL), -1);
}

// Opens its own socket instead of using the fixture, since the open itself is under test and needs
// another service type.
TEST(DispatchOpen, ACompressedSocketAsksForCompressionAndIsStoredAsPlain) {
    StartEngine();
    osptest::GatewayPeer peer{{"--listen", "0"}};
    GC_SOCKETRec s{};
    s.SType = GC_XOSPTCP;
    std::strcpy(s.Address, "127.0.0.1");
    s.PortNo = static_cast<unsigned short>(peer.Port());
    ASSERT_EQ(Call(GC_SOCKET_ID, &s), 0);
    EXPECT_EQ(s.SType, GC_OSPTCP);
    EXPECT_NE(peer.Wait("OPENREQ").find(" 170 "), std::string::npos);
    // The owner is found under the protocol of the plain type, so code that looks up the socket
    // later need not know that it was opened as compressed.
    EXPECT_EQ(DTGetConnUPD(GCGetProtID(GC_OSPTCP), static_cast<long>(s.SocketID), 99), kApp);
    EXPECT_EQ(Call(GC_SOCKET_ID, &s, EntityDEL), 0);
    // Nobody listens: the connect fails and nothing is recorded.
    GC_SOCKETRec dead{};
    dead.SType = GC_OSPTCP;
    std::strcpy(dead.Address, "127.0.0.1");
    dead.PortNo = 1;
    EXPECT_NE(Call(GC_SOCKET_ID, &dead), 0);
}

// A driver that reports a connection the transport does not know, and records its closes.
std::vector<unsigned long>& ClosedSockets() {
    // A function-local static, because the driver's close function is a plain function without a
    // place of its own to keep the numbers.
    static std::vector<unsigned long> closed;
    return closed;
}
// Reports success with a number the transport has never given out. The open therefore gets past
// the driver and fails only when the engine tries to record the owner.
DTDWORD OpenUnknown(GC_SOCKETPtr skt) {
    skt->SocketID = 999;
    return 0;
}
DTDWORD RecordClose(GC_SOCKETPtr skt) {
    ClosedSockets().push_back(skt->SocketID);
    return 0;
}

TEST(DispatchOpen, ASocketWhoseOwnerCannotBeRecordedIsClosedAgain) {
    StartEngine();
    // A copy of the real driver with only open and close exchanged, so it is installed under the
    // same service type and the rest behaves as usual.
    GCDrvrStruct driver = *OSPDRVR();
    driver.OpenConn = OpenUnknown;
    driver.CloseConn = RecordClose;
    ASSERT_EQ(InstallLowLevelProtocol(&driver), 0);
    GC_SOCKETRec s{};
    s.SType = GC_OSPTCP;
    std::strcpy(s.Address, "127.0.0.1");
    s.PortNo = 9;
    EXPECT_EQ(Call(GC_SOCKET_ID, &s), -1);
    // Exactly one close, and for the number the open returned: without it the connection would
    // stay open with nobody to receive its events.
    EXPECT_EQ(ClosedSockets(), std::vector<unsigned long>{999});
    // Puts the real driver back, since the replacement would make every later open in this process
    // return 999.
    InstallLowLevelProtocol(OSPDRVR());
}

// The pending-transaction table belongs to the serving side: a table of one entry stands in.
GC_CLASS_TRANS_RESRec gPending{};
// Set for each row of the test below: whether an entry exists, and whether the original request
// wanted the result object back.
long gToSend = 0;
bool gHave = false;
long FakePending(GC_CLASS_TRANS_RESPtr RES, GC_CLOSE_TRANSPtr, long* tosendentity) {
    if (!gHave) return -1;
    // Keeps the caller's transaction identifier across the copy, because gPending has none of its
    // own. The test sees it again as TID.CID 6 in the answer.
    const SIB_TRANSIDRec tid = RES->SIB.TID;
    *RES = gPending;
    RES->SIB.TID = tid;
    *tosendentity = gToSend;
    return 0;
}

TEST_F(Dispatch, ClosingATransactionAnswersAndDeliversTheResult) {
    // Replaces the lookup for the whole process, so the last line of the test has to restore
    // GetTransPendingEXT.
    hipx::TransPendingLookup = FakePending;
    // Registers the application for the answer's class, so that the delivery inside the client
    // shows up in Calls() beside the message on the wire.
    MLSetModuleHandler(kApp, kEngine, GC_CLASS_TRANS_RES_ID, RecordCall);
    // The closing envelope names no socket. The answer goes to the connection stored with the
    // pending request, which is this one.
    Head(gPending, sock, chan);
    gPending.SIB.ClassID = kQuoteID;
    gPending.SIB.ReqID = 77;
    // The result is "0" for reason 0 and "1" for reason 5. The object goes along only if a result
    // class is given and either the reason is not 0 or the request asked for it, as the last two
    // rows show.
    const struct {
        bool have;
        long reason;
        unsigned long resClass;
        long toSend;
        long rc;
        const char* result;  // null: nothing sent
        bool body;
    } cases[] = {
        {false, 0, 0, 0, -1, nullptr, false},
        {true, 0, 0, 0, 0, "0", false},
        {true, 5, 0, 0, 0, "1", false},
        {true, 5, kQuoteID, 0, 0, "1", true},
        {true, 0, kQuoteID, 1, 0, "0", true},  // the request asked for the result object
        {true, 0, kQuoteID, 0, 0, "0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reason << " " << c.resClass << " " << c.toSend);
        gHave = c.have;
        gToSend = c.toSend;
        Calls().clear();
        WithObject<GC_CLOSE_TRANSRec> close{};
        close.env.ReasonCode = c.reason;
        close.env.TID.CID = 6;
        close.env.ResClassID = c.resClass;
        close.obj = QuoteRec{7, 1.5, "abc"};
        EXPECT_EQ(Call(GC_CLOSE_TRANS_ID, &close), c.rc);
        if (c.result == nullptr) {
            EXPECT_TRUE(NothingArrives());
            // Without a pending entry there is no message to compare, and the remaining checks
            // would wait in vain.
            continue;
        }
        auto got = peer.Recv(SIB_CLASS_TRANS_RES_ID);
        EXPECT_EQ(got["Result"], c.result);
        EXPECT_EQ(got["ReasonCode"], std::to_string(c.reason));
        EXPECT_EQ(got["ReqID"], "77");
        EXPECT_EQ(got["TID.CID"], "6");
        EXPECT_EQ(got["obj"], c.body ? kQuoteHex : "");
        // Each answer must reach the application once, carrying the socket and channel of the
        // original request as its first two values.
        int delivered = 0;
        for (const auto& call : Calls())
            if (call.classID == GC_CLASS_TRANS_RES_ID) {
                delivered++;
                EXPECT_EQ(call.p2[0], static_cast<LTUD>(sock));
                EXPECT_EQ(call.p2[1], static_cast<LTUD>(chan));
            }
        EXPECT_EQ(delivered, 1);
    }
    hipx::TransPendingLookup = GetTransPendingEXT;
}

}  // namespace
