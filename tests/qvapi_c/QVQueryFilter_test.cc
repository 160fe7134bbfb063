// Queries and filters under the gateway engine stand-in: the request envelopes and their
// refusals, the answers matched to their requests (oldest first among equal ones), rows with and
// without objects, extended rows and the end mark, paging after the end mark, and the destroy
// answer arriving by either road. Conversations are registered directly.
#include <gtest/gtest.h>

#include <functional>

#include "AllocSeam.h"

#include <cstring>
#include <string>
#include <vector>

#include "GatewayStub.h"
#include "HostTraceLines.h"
#include "LibraryStart.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVRegistry.h"
#include "hipx.h"

namespace {

using qvapitest::gLines;
using qvapitest::Traced;
using qvtest::GatewayRecords;
using qvtest::GatewayScript;

// kRow is the class that kClasses declares. kMissing is declared nowhere, so a create that names
// it must be refused with QVInvalidClassIDError.
constexpr long kRow = 5201;
constexpr long kMissing = 5299;

// TRow below must follow this text field by field: the tests copy and compare sizeof(TRow) bytes
// as the object's image, so a field changed here has to change there too.
const char kClasses[] = R"(
STRUCT TRow 5201
  STRING Name[15]
  LONG Price
ENDSTRUCT
)";

struct TRow {
    // STRING Name[15] takes 16 bytes: 15 characters and the closing zero.
    char Name[16];
    long Price;
};

class Started : public ::testing::Environment {
  public:
    // Runs once, before the first test, so the library and its list of conversations live on from
    // one test to the next. That is why each test registers conversations of its own.
    void SetUp() override {
        qvapitest::StartLibrary(kClasses, qvapitest::Collect);
    }
};
// Registered while statics are initialised, before any test runs. The framework takes ownership of
// the object and deletes it.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Started);

// Counts up and is never set back, so requests that one test leaves pending cannot be matched by
// the answers of a later test.
unsigned long gNextSocket = 900;
// Registers a conversation without opening a connection. The default layer 2 is accepted by
// queries and filters; tests pass 1 to get QVInvalidRevision. The channel number set here must
// come back in the request envelopes, which the pager test checks.
unsigned long AddConversation(int layer = 2) {
    ConversDesc c{};
    c.SocketID = gNextSocket++;
    c.ChannelID = 0x50004;
    c.Stype = GC_OSPTCP;
    c.IXOLayer = layer;
    c.Completed = 1;
    AddConversDesc(&c, "test");
    return c.SocketID;
}
// Looks the entry up again at each use. The callers use the result without a null check, so the
// socket must be one that AddConversation returned.
ConversDesc* Conv(unsigned long socket) { return GetConversDesc(socket, nullptr, "test"); }

// T has to be the record type that belongs to classID, as nothing here ties the two together. The
// result is in sending order: front is the oldest request of that class since SetUp, back the
// newest.
template <typename T>
std::vector<T> Sent(long classID) {
    return qvtest::GatewaySent<T>(classID);
}

// What the host's callbacks saw, in order, as text.
std::vector<std::string> gCalls;
// A copy of what one row callback was given. The pointers inside row are kept to be compared with
// null; the data they pointed to is read from info and object, which were copied during the
// callback.
struct Row {
    QVQueryNotifyStruct row;
    long info[2];
    TRow object;
};
std::vector<Row> gRows;
void OnCreate(long conv, unsigned long reqID, QVQueryCreateResStruct* r) {
    gCalls.push_back("create " + std::to_string(conv) + " " + std::to_string(reqID) + " key=" +
                     std::to_string(r->QueryKey) + " result=" + std::to_string(r->Result) + " count=" +
                     std::to_string(r->CanComputeRowNumber) + " rows=" + std::to_string(r->RowNumber) + " ttl=" +
                     std::to_string(r->TimeToLive) + " follows=" + std::to_string(r->ResultSetFollows));
}
void OnRow(long, QVQueryNotifyStruct* row) {
    // Info and object start as zeros, so a row without them shows zeros and not the values of an
    // earlier row.
    Row r{*row, {0, 0}, {}};
    if (row->Info != nullptr) std::memcpy(r.info, row->Info, sizeof r.info);
    // Copies a whole TRow whatever the class ID says, so rows sent with an object in these tests
    // must be of class kRow.
    if (row->Entity != nullptr) std::memcpy(&r.object, row->Entity, sizeof r.object);
    gRows.push_back(r);
}
void OnRows(long, unsigned long reqID, unsigned long key, QVQueryRowsEnum result) {
    gCalls.push_back("rows " + std::to_string(reqID) + " key=" + std::to_string(key) + " result=" +
                     std::to_string(result));
}
void OnDestroy(long, unsigned long reqID, unsigned long key, QVQueryDestroyEnum result) {
    gCalls.push_back("destroy " + std::to_string(reqID) + " key=" + std::to_string(key) + " result=" +
                     std::to_string(result));
}
void OnFilterCreate(long, unsigned long reqID, unsigned long id, QVFilterCreateEnum result) {
    gCalls.push_back("fcreate " + std::to_string(reqID) + " id=" + std::to_string(id) + " result=" +
                     std::to_string(result));
}
void OnFilterSet(long, unsigned long reqID, unsigned long id, QVFilterSetEnum result) {
    gCalls.push_back("fset " + std::to_string(reqID) + " id=" + std::to_string(id) + " result=" +
                     std::to_string(result));
}
void OnFilterDestroy(long, unsigned long reqID, unsigned long id, QVFilterDestroyEnum result) {
    gCalls.push_back("fdestroy " + std::to_string(reqID) + " id=" + std::to_string(id) + " result=" +
                     std::to_string(result));
}

// Plays the gateway's answer to a create. prog is the running number taken from the request, not
// the number the host chose: the library finds the waiting query by it. The key is new to the
// library at this point and names the query from then on. RowNumber 3 and TimeToLive 60 are fixed,
// hence "rows=3 ttl=60" in the expected texts.
void AnswerCreate(unsigned long conv, unsigned long prog, unsigned long key, SIB_QUERYRESULTEnum result,
                  SIB_FLAGEnum count = SIB_Yes, SIB_FLAGEnum follows = SIB_Yes) {
    GC_QUERY_RESRec a{};
    a.SocketID = conv;
    a.SIB.QueryKey = key;
    a.SIB.Result = result;
    a.SIB.CanComputeRowNumber = count;
    a.SIB.RowNumber = 3;
    a.SIB.TimeToLive = 60;
    a.SIB.ReqID = prog;
    a.SIB.ResultSetFollows = follows;
    qvtest::GatewayInjectAnswer(GC_QUERY_RES_ID, &a, static_cast<long>(conv), 4);
}

// A row as the gateway delivers it: the envelope with the object behind it.
struct RowBuffer {
    GC_QUERY_ROWRec env;
    TRow object;
};
// The extended envelope carries the time stamp and the delete mark itself, where a plain row gets
// its stamp through the arguments of the injecting call.
struct RowExtBuffer {
    GC_QUERY_ROW_EXTRec env;
    TRow object;
};

// A null name makes a row without an object: the class ID is 0, and the library must then hand out
// a null Entity even though the buffer is as long as before. The 9 and the 2 passed below reach
// the host as info[1] and info[0]. A null ts reaches it as a zero time stamp. The name must fit in
// 15 characters.
void SendRow(unsigned long conv, unsigned long key, unsigned long seq, const char* name, const unsigned long* ts) {
    RowBuffer b{};
    b.env.SocketID = conv;
    b.env.SIB.QueryKey = key;
    b.env.SIB.SequenceNumber = seq;
    b.env.SIB.ClassID = name != nullptr ? kRow : 0;
    if (name != nullptr) std::strcpy(b.object.Name, name);
    // Derived from the sequence number so that a row can be told by its object: row 1 has price
    // 10.
    b.object.Price = static_cast<long>(seq) * 10;
    qvtest::GatewayInjectRow(GC_QUERY_ROW_ID, &b, 9, static_cast<long>(conv), 4, 2, ts, sizeof b);
}

// Passes no stamp and a class action of 0 in the call, so the 777 and 8 that the host sees can
// come from nowhere but the envelope.
void SendRowExt(unsigned long conv, unsigned long key, unsigned long seq, const char* name) {
    RowExtBuffer b{};
    b.env.SocketID = conv;
    b.env.SIB.TS.DateTime = 777;
    b.env.SIB.TS.Prog = 8;
    b.env.SIB.Delete = 1;
    b.env.SIB.QueryKey = key;
    b.env.SIB.SequenceNumber = seq;
    b.env.SIB.ClassID = kRow;
    std::strcpy(b.object.Name, name);
    qvtest::GatewayInjectRow(GC_QUERY_ROW_EXT_ID, &b, 0, static_cast<long>(conv), 4, 0, nullptr, sizeof b);
}

// The end mark reaches the host through the row callback, as a row with EOQ 1, no object and row
// number 0.
void SendEOQ(unsigned long conv, unsigned long key) {
    GC_QUERY_EOQRec e{};
    e.SocketID = conv;
    e.SIB.QueryKey = key;
    qvtest::GatewayInjectRow(GC_QUERY_EOQ_ID, &e, 0, static_cast<long>(conv), 4, 0, nullptr);
}

// Sets no request number, so the library has to match the answer by query key, and by age among
// requests with the same key.
void AnswerRows(unsigned long conv, unsigned long key, SIB_QUERYROWSRESULTEnum result) {
    GC_QUERY_ROWS_RESRec a{};
    a.SocketID = conv;
    a.SIB.QueryKey = key;
    a.SIB.Result = result;
    qvtest::GatewayInjectAnswer(GC_QUERY_ROWS_RES_ID, &a, static_cast<long>(conv), 4);
}

// Returned by value so that a test can inject the same answer twice, once by each road.
GC_QUERY_DESTROY_RESRec DestroyAnswer(unsigned long conv, unsigned long key) {
    GC_QUERY_DESTROY_RESRec a{};
    a.SocketID = conv;
    a.SIB.QueryKey = key;
    a.SIB.Result = SIB_DestroyOK;
    return a;
}

class QueryFilter : public ::testing::Test {
  protected:
    // Clears the recorded texts, rows, trace lines and requests, and the scripted results with
    // them: a result left unused by one test would otherwise be taken for a call of the next.
    void SetUp() override {
        gCalls.clear();
        gRows.clear();
        gLines.clear();
        GatewayRecords().clear();
        GatewayScript().results.clear();
        GatewayScript().handler = nullptr;
    }
    // The handlers capture locals of the test body by reference. Those are gone by now, so the
    // handler must not stay in place for a later call, also when an assertion ended the test
    // early.
    void TearDown() override { GatewayScript().handler = nullptr; }
};

// The running number the create request carried.
unsigned long LastProg() {
    // Gives 0 when no create has gone out. Otherwise it is the number to pass to AnswerCreate for
    // the newest create.
    const auto q = Sent<GC_QUERY_REQRec>(GC_QUERY_REQ_ID);
    return q.empty() ? 0 : q.back().SIB.ReqID;
}

/* ---- Queries ---- */

TEST_F(QueryFilter, PagerCreatesPagesToTheEndAndPagesAgainThenDestroys) {
    const unsigned long conv = AddConversation();
    const long c = static_cast<long>(conv);
    TRow tmpl{};
    std::strcpy(tmpl.Name, "TEMPLATE");
    std::vector<unsigned char> behind;
    // The recorded request is read back as the envelope alone, so the object behind it has to be
    // copied here, while the call is running and the buffer is in place. env + 1 is the first byte
    // after the envelope.
    GatewayScript().handler = [&](long cls, EntityAction, void* env) -> long {
        if (cls == GC_QUERY_REQ_ID) {
            auto* p = reinterpret_cast<unsigned char*>(static_cast<GC_QUERY_REQRec*>(env) + 1);
            behind.assign(p, p + sizeof(TRow));
        }
        return 0;
    };
    ASSERT_EQ(QVQueryCreate(c, 4001, 31, kRow, &tmpl, OnCreate, OnRow), 0);
    const auto q = Sent<GC_QUERY_REQRec>(GC_QUERY_REQ_ID);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].SocketID, conv);
    EXPECT_EQ(q[0].ChannelID, 0x50004u);
    EXPECT_EQ(q[0].Flow, GC_OUTGOING);
    EXPECT_EQ(q[0].SIB.QueryID, 4001u);
    EXPECT_EQ(q[0].SIB.ClassID, static_cast<unsigned long>(kRow));
    EXPECT_EQ(q[0].SIB.SessionID, 0u);
    ASSERT_EQ(behind.size(), sizeof tmpl);
    EXPECT_EQ(std::memcmp(behind.data(), &tmpl, sizeof tmpl), 0);
    // The answer must carry this number, while the callback must show the host's own number, 31.
    // The text checked below proves that the library translates one into the other.
    const unsigned long prog = q[0].SIB.ReqID;

    AnswerCreate(conv, prog, 55, SIB_QueryOK);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0], "create " + std::to_string(conv) + " 31 key=55 result=0 count=1 rows=3 ttl=60 follows=1");

    // Four deliveries cover the forms of a row: with object and stamp, with neither, extended, and
    // the end mark. Each adds one entry to gRows, in the order sent.
    const unsigned long ts[2] = {20240305, 17};
    SendRow(conv, 55, 1, "ONE", ts);
    SendRow(conv, 55, 2, nullptr, nullptr);
    SendRowExt(conv, 55, 3, "THREE");
    SendEOQ(conv, 55);
    ASSERT_EQ(gRows.size(), 4u);
    const Row& one = gRows[0];
    EXPECT_EQ(one.row.QueryKey, 55u);
    EXPECT_EQ(one.row.RowNumber, 1u);
    EXPECT_EQ(one.row.ClassID, kRow);
    ASSERT_NE(one.row.Entity, nullptr);
    EXPECT_STREQ(one.object.Name, "ONE");
    EXPECT_EQ(one.object.Price, 10);
    EXPECT_EQ(one.row.TimeStamp[0], 20240305u);
    EXPECT_EQ(one.row.TimeStamp[1], 17u);
    EXPECT_EQ(one.row.ClassVersion, 0u);
    EXPECT_EQ(one.info[0], 2);  // class action
    EXPECT_EQ(one.info[1], 9);  // key identifier
    EXPECT_EQ(one.row.InfoSize, static_cast<int>(2 * sizeof(long)));
    EXPECT_EQ(one.row.EOQ, 0);
    EXPECT_EQ(gRows[1].row.Entity, nullptr);
    EXPECT_EQ(gRows[1].row.ClassID, 0);
    EXPECT_EQ(gRows[1].row.TimeStamp[0], 0u);
    const Row& ext = gRows[2];
    EXPECT_STREQ(ext.object.Name, "THREE");
    EXPECT_EQ(ext.row.TimeStamp[0], 777u);
    EXPECT_EQ(ext.row.TimeStamp[1], 8u);
    EXPECT_EQ(ext.row.Delete, 1u);
    EXPECT_EQ(ext.info[0], 0);
    const Row& eoq = gRows[3];
    EXPECT_EQ(eoq.row.EOQ, 1);
    EXPECT_EQ(eoq.row.RowNumber, 0u);
    EXPECT_EQ(eoq.row.Entity, nullptr);

    // Another page after the end mark.
    ASSERT_EQ(QVQueryRows(c, 55, 32, 1, 2, OnRows), 0);
    const auto pages = Sent<GC_QUERY_ROWS_REQRec>(GC_QUERY_ROWS_REQ_ID);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].SIB.QueryKey, 55u);
    EXPECT_EQ(pages[0].SIB.FirstRow, 1u);
    EXPECT_EQ(pages[0].SIB.RowNumber, 2u);
    EXPECT_EQ(pages[0].Flow, GC_OUTGOING);
    // The end mark did not close the query: the page is answered, and the row after it is
    // delivered as the fifth.
    AnswerRows(conv, 55, SIB_RowsQueryOK);
    SendRow(conv, 55, 1, "ONE", nullptr);
    EXPECT_EQ(gRows.size(), 5u);

    ASSERT_EQ(QVQueryDestroy(c, 55, 33, OnDestroy), 0);
    const auto d = Sent<GC_QUERY_DESTROY_REQRec>(GC_QUERY_DESTROY_REQ_ID);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].SIB.QueryKey, 55u);
    EXPECT_EQ(d[0].SIB.ReqID, 33u);
    auto answer = DestroyAnswer(conv, 55);
    qvtest::GatewayInjectAnswer(GC_QUERY_DESTROY_RES_ID, &answer, c, 4);
    // The first text was checked in full above and is repeated from gCalls itself, so this
    // comparison is about the two later texts and about nothing else having been called.
    const std::vector<std::string> expected = {gCalls[0], "rows 32 key=55 result=0", "destroy 33 key=55 result=0"};
    EXPECT_EQ(gCalls, expected);
    EXPECT_EQ(Conv(conv)->QueryList, nullptr);
    // With the query gone from the list, a row for its key is traced and dropped, and the count
    // stays at 5.
    SendRow(conv, 55, 1, "LATE", nullptr);
    EXPECT_EQ(gRows.size(), 5u);
    EXPECT_TRUE(Traced("ERROR: CallQueryNotify: Request not found: 55 -1"));
}

// The gateway sends an object behind every create that names a class: without a template it
// finds a blank image there, inside the request's buffer.
TEST_F(QueryFilter, CreateWithAClassAndNoTemplateCarriesABlankImage) {
    const unsigned long conv = AddConversation();
    std::vector<unsigned char> behind;
    GatewayScript().handler = [&](long cls, EntityAction, void* env) -> long {
        if (cls == GC_QUERY_REQ_ID) {
            auto* p = reinterpret_cast<unsigned char*>(static_cast<GC_QUERY_REQRec*>(env) + 1);
            behind.assign(p, p + sizeof(TRow));
        }
        return 0;
    };
    ASSERT_EQ(QVQueryCreate(static_cast<long>(conv), 1, 2, kRow, nullptr, OnCreate, OnRow), 0);
    ASSERT_EQ(behind.size(), sizeof(TRow));
    // Compares every byte with zero, so leftovers of an earlier use of the buffer would show.
    EXPECT_EQ(behind, std::vector<unsigned char>(sizeof(TRow), 0));
}

TEST_F(QueryFilter, CreateFlagsComeOutOneForTheWiresZero) {
    const unsigned long conv = AddConversation();
    const struct {
        SIB_FLAGEnum count, follows;
        // The two cases set the flags opposite to each other, so flags that were swapped or both
        // taken from one field would fail.
        const char* shown;
    } rows[] = {{SIB_Yes, SIB_No, "count=1 rows=3 ttl=60 follows=0"}, {SIB_No, SIB_Yes, "count=0 rows=3 ttl=60 follows=1"}};
    for (const auto& r : rows) {
        gCalls.clear();
        ASSERT_EQ(QVQueryCreate(static_cast<long>(conv), 1, 2, 0, nullptr, OnCreate, OnRow), 0);
        // Both rounds give the key 60 while the first query is still listed. The running number
        // keeps the answers apart.
        AnswerCreate(conv, LastProg(), 60, SIB_QueryOK, r.count, r.follows);
        ASSERT_EQ(gCalls.size(), 1u);
        EXPECT_NE(gCalls[0].find(r.shown), std::string::npos) << gCalls[0];
    }
}

TEST_F(QueryFilter, RefusedCreateEndsTheQuery) {
    const unsigned long conv = AddConversation();
    ASSERT_EQ(QVQueryCreate(static_cast<long>(conv), 1, 41, kRow, nullptr, OnCreate, OnRow), 0);
    // A refused create still calls the host, with the result and the key as sent, but the query
    // leaves the list. Key 70 is therefore unknown when the row below arrives.
    AnswerCreate(conv, LastProg(), 70, SIB_WrongQueryID);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_NE(gCalls[0].find(" 41 key=70 result=2"), std::string::npos);
    EXPECT_EQ(Conv(conv)->QueryList, nullptr);
    SendRow(conv, 70, 1, "X", nullptr);
    EXPECT_TRUE(gRows.empty());
    EXPECT_TRUE(Traced("ERROR: CallQueryNotify: Request not found: 70 -1"));
    // An answer to no create.
    AnswerCreate(conv, 987654, 71, SIB_QueryOK);
    EXPECT_EQ(gCalls.size(), 1u);
    EXPECT_TRUE(Traced("ERROR: QueryCreateManager: Request not found: -1 987654"));
}

TEST_F(QueryFilter, PendingPagesAreAnsweredOldestFirst) {
    const unsigned long conv = AddConversation();
    const long c = static_cast<long>(conv);
    ASSERT_EQ(QVQueryCreate(c, 1, 2, 0, nullptr, OnCreate, OnRow), 0);
    AnswerCreate(conv, LastProg(), 80, SIB_QueryOK);
    gCalls.clear();
    ASSERT_EQ(QVQueryRows(c, 80, 101, 1, 10, OnRows), 0);
    ASSERT_EQ(QVQueryRows(c, 80, 102, 11, 10, OnRows), 0);
    // Three answers meet two requests with the same key: the first goes to 101, the second to 102
    // with its own result, and the third finds nothing waiting and is traced without a callback.
    AnswerRows(conv, 80, SIB_RowsQueryOK);
    AnswerRows(conv, 80, SIB_RowsWrongFirstRow);
    AnswerRows(conv, 80, SIB_RowsQueryOK);
    const std::vector<std::string> expected = {"rows 101 key=80 result=0", "rows 102 key=80 result=1"};
    EXPECT_EQ(gCalls, expected);
    EXPECT_TRUE(Traced("ERROR: QueryRowsManager: Request not found: 201 80"));
}

// A rows callback may ask for the next page at once.
long gPagerConv = 0;
int gPages = 0;
// Asks again from inside the callback with the same key and the next number. The answered request
// must no longer count as waiting then, or the next answer would go to it again. Starting from
// request 1, the callback asks for 2 and 3 and stops when gPages reaches 3.
void PageAgain(long conv, unsigned long reqID, unsigned long key, QVQueryRowsEnum result) {
    OnRows(conv, reqID, key, result);
    if (++gPages < 3) QVQueryRows(gPagerConv, key, reqID + 1, 1, 1, PageAgain);
}

TEST_F(QueryFilter, RowsCallbackMayAskForTheNextPage) {
    const unsigned long conv = AddConversation();
    gPagerConv = static_cast<long>(conv);
    gPages = 0;
    // Key 90 was never created here: the library sends a page request without looking for the
    // query, and leaves that judgement to the gateway.
    ASSERT_EQ(QVQueryRows(gPagerConv, 90, 1, 1, 1, PageAgain), 0);
    // Each answer makes the callback queue the request that the next round answers, so the loop
    // works with one request waiting at a time.
    for (int i = 0; i < 3; i++) AnswerRows(conv, 90, SIB_RowsQueryOK);
    const std::vector<std::string> expected = {"rows 1 key=90 result=0", "rows 2 key=90 result=0",
                                               "rows 3 key=90 result=0"};
    EXPECT_EQ(gCalls, expected);
    EXPECT_EQ(Conv(conv)->RequestList, nullptr);
}

TEST_F(QueryFilter, DestroyAnswerCountsOnceByEitherRoad) {
    const unsigned long conv = AddConversation();
    const long c = static_cast<long>(conv);
    ASSERT_EQ(QVQueryCreate(c, 1, 2, 0, nullptr, OnCreate, OnRow), 0);
    AnswerCreate(conv, LastProg(), 95, SIB_QueryOK);
    gCalls.clear();
    ASSERT_EQ(QVQueryDestroy(c, 95, 5, OnDestroy), 0);
    auto answer = DestroyAnswer(conv, 95);
    // As a request of the module, then through the dispatcher.
    qvtest::GatewayInjectRow(GC_QUERY_DESTROY_RES_ID, &answer, 0, c, 4, 0, nullptr, sizeof answer);
    // The first road has already ended the query, so the same answer by the second one must not
    // call the host again.
    qvtest::GatewayInjectAnswer(GC_QUERY_DESTROY_RES_ID, &answer, c, 4);
    const std::vector<std::string> expected = {"destroy 5 key=95 result=0"};
    EXPECT_EQ(gCalls, expected);
    // A destroy of a key never created is sent; its answer finds no query and calls nobody.
    ASSERT_EQ(QVQueryDestroy(c, 96, 6, OnDestroy), 0);
    answer = DestroyAnswer(conv, 96);
    qvtest::GatewayInjectAnswer(GC_QUERY_DESTROY_RES_ID, &answer, c, 4);
    EXPECT_EQ(gCalls, expected);
    EXPECT_TRUE(Traced("ERROR: QueryDestroyManager: Query not found: 96 -1"));
}

TEST_F(QueryFilter, RefusedQueryRequests) {
    const unsigned long conv = AddConversation();
    const unsigned long layer1 = AddConversation(1);
    const long c = static_cast<long>(conv);
    EXPECT_EQ(QVQueryCreate(999999, 1, 2, 0, nullptr, OnCreate, OnRow), QVInvalidConvIdError);
    EXPECT_EQ(QVQueryCreate(static_cast<long>(layer1), 1, 2, 0, nullptr, OnCreate, OnRow), QVInvalidRevision);
    EXPECT_EQ(QVQueryCreate(c, 1, 2, kMissing, nullptr, OnCreate, OnRow), QVInvalidClassIDError);
    EXPECT_EQ(QVQueryRows(static_cast<long>(layer1), 1, 2, 1, 1, OnRows), QVInvalidRevision);
    EXPECT_EQ(QVQueryDestroy(999999, 1, 2, OnDestroy), QVInvalidConvIdError);
    // These refusals come from the library's own checks, before anything is handed to the gateway.
    EXPECT_TRUE(GatewayRecords().empty());
    // The gateway refuses a page of a query it does not hold: nothing is recorded.
    for (long result : {-9999L, 1L}) {
        // One scripted result for each of the three calls. A negative and a positive value are
        // both tried, because anything other than zero here must come out as QVInternalError and
        // leave no entry behind.
        GatewayScript().results = {result, result, result};
        EXPECT_EQ(QVQueryCreate(c, 1, 2, 0, nullptr, OnCreate, OnRow), QVInternalError);
        EXPECT_EQ(QVQueryRows(c, 1, 2, 1, 1, OnRows), QVInternalError);
        EXPECT_EQ(QVQueryDestroy(c, 1, 2, OnDestroy), QVInternalError);
    }
    EXPECT_EQ(Conv(conv)->QueryList, nullptr);
    EXPECT_EQ(Conv(conv)->RequestList, nullptr);
}

// Entries of a request or query list.
long Entries(DTLPtr list) {
    long n = 0;
    for (; list != nullptr; list = list->NextList) n++;
    return n;
}

// Memory running out at each allocation in turn: a request either reports a failure, or is
// recorded for its answer. It is never reported as sent with nothing waiting for the answer.
TEST_F(QueryFilter, ARequestThatCannotBeRecordedIsNotReportedAsSent) {
    const unsigned long conv = AddConversation();
    const long c = static_cast<long>(conv);
    struct Case {
        const char* name;
        // A pointer to the member and not to the list, because the head changes as entries are
        // added and has to be read again in each round.
        DTLPtr ConversDesc::*list;
        std::function<long()> call;
    } cases[] = {
        {"query create", &ConversDesc::QueryList, [&] { return QVQueryCreate(c, 1, 2, kRow, nullptr, OnCreate, OnRow); }},
        {"filter create", &ConversDesc::RequestList,
         [&] { return QVFilterCreate(c, 7, kRow, 2, 3, const_cast<char*>("a>1"), OnFilterCreate); }},
    };
    for (const Case& k : cases) {
        long failures = 0;
        // Round n lets allocation n fail. The loop ends with the first round in which the call
        // made fewer than n allocations and so ran without a failure. The bound of 1000 stops it
        // should that never happen.
        for (long n = 1;; n++) {
            SCOPED_TRACE(std::string(k.name) + " failing at allocation " + std::to_string(n));
            ASSERT_LT(n, 1000);
            const long before = Entries(Conv(conv)->*k.list);
            allocseam::Reset();
            allocseam::FailAt(n);
            const long rc = k.call();
            // Switched off before the checks, as the test framework and the strings allocate
            // memory too.
            allocseam::FailAt(0);
            const bool reached = allocseam::Count() >= n;
            // Success is allowed even when an allocation failed, provided the entry is there. Such
            // entries stay in the list, which is why the count is taken afresh in each round.
            if (rc == 0) {
                EXPECT_EQ(Entries(Conv(conv)->*k.list), before + 1);
            } else {
                failures++;
                EXPECT_LT(rc, 0);
                EXPECT_EQ(Entries(Conv(conv)->*k.list), before);
            }
            if (!reached) break;
        }
        // Without at least one failed round the loop would have proved nothing.
        EXPECT_GT(failures, 0) << k.name;
    }
}

// The same for a subscription start: once its request has gone out, a start that cannot be
// recorded answers memory full, never a double subscription that would leave the host waiting.
TEST_F(QueryFilter, ASubscriptionStartThatCannotBeRecordedAnswersMemoryFull) {
    const unsigned long conv = AddConversation();
    const long c = static_cast<long>(conv);
    long sentUnrecorded = 0;
    for (long n = 1;; n++) {
        SCOPED_TRACE("failing at allocation " + std::to_string(n));
        ASSERT_LT(n, 1000);
        const long before = Entries(Conv(conv)->SubscriptionList);
        // Earlier rounds leave their requests in the records, so whether this round sent one shows
        // as growth in the count.
        const size_t sentBefore = Sent<GC_EXT_SUBSCRIBE_START_REQRec>(GC_EXT_SUBSCRIBE_START_REQ_ID).size();
        allocseam::Reset();
        allocseam::FailAt(n);
        const long rc = QVStartSubscribeClassExt(c, QVComunicationModeDefault, QVFlowAll, kRow, 0, nullptr, QVQueryAll,
                                                 1, nullptr, nullptr, nullptr, nullptr, 1, 0, nullptr);
        allocseam::FailAt(0);
        const bool reached = allocseam::Count() >= n;
        const bool sent = Sent<GC_EXT_SUBSCRIBE_START_REQRec>(GC_EXT_SUBSCRIBE_START_REQ_ID).size() > sentBefore;
        // A start reports success with a positive number, where the query and filter calls report
        // it with 0.
        if (rc > 0) {
            EXPECT_EQ(Entries(Conv(conv)->SubscriptionList), before + 1);
        } else {
            EXPECT_NE(rc, QVDoubleSubscription);
            EXPECT_EQ(Entries(Conv(conv)->SubscriptionList), before);
            // The exact code is required once the request is out. A failure before that may be
            // reported by another one, as long as it is not the double subscription.
            if (sent) {
                EXPECT_EQ(rc, QVMemoryFullError);
                sentUnrecorded++;
            }
        }
        if (!reached) break;
    }
    EXPECT_GT(sentUnrecorded, 0) << "a start sent but not recorded was tried";
}

/* ---- Filters ---- */

TEST_F(QueryFilter, FilterDefinitionIsSentWholeUpToItsLimit) {
    const unsigned long conv = AddConversation();
    const long c = static_cast<long>(conv);
    // The same text of 1025 characters serves both sides of the limit: with length 1024 its first
    // part is sent, with length 1025 it is refused.
    std::string def(1025, 'd');
    ASSERT_EQ(QVFilterCreate(c, 7, kRow, 2, 1024, def.data(), OnFilterCreate), 0);
    EXPECT_EQ(QVFilterCreate(c, 7, kRow, 2, 1025, def.data(), OnFilterCreate), QVInvalidFilter);
    EXPECT_EQ(QVFilterCreate(c, 7, kRow, 2, 5, nullptr, OnFilterCreate), QVInvalidFilter);
    // A text shorter than its length: the copy stops at its end.
    char shortDef[] = "ab";
    ASSERT_EQ(QVFilterCreate(c, 8, kRow, 2, 900, shortDef, OnFilterCreate), 0);
    const auto sent = Sent<GC_FILTER_CREATE_REQRec>(GC_FILTER_CREATE_REQ_ID);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].SocketID, conv);
    EXPECT_EQ(sent[0].Flow, GC_OUTGOING);
    EXPECT_EQ(sent[0].SIB.ClassID, static_cast<unsigned long>(kRow));
    EXPECT_EQ(sent[0].SIB.FilterType, 2u);
    EXPECT_EQ(sent[0].SIB.FilterDefinitionLen, 1024u);
    // Read as a zero-terminated text, so this also checks that a zero follows the 1024th
    // character.
    EXPECT_EQ(std::string(sent[0].SIB.FilterDefinition), std::string(1024, 'd'));
    EXPECT_EQ(sent[1].SIB.ReqID, sent[0].SIB.ReqID + 1) << "a refused create takes no number";
    EXPECT_STREQ(sent[1].SIB.FilterDefinition, "ab");
    EXPECT_EQ(sent[1].SIB.FilterDefinition[3], '\0');
    // Answers by running number, with the result unchanged (6 has no name).
    GC_FILTER_CREATE_RESRec a{};
    a.SocketID = conv;
    a.SIB.FilterID = 4444;
    a.SIB.Result = static_cast<SIB_FILTERCREATERESULTEnum>(6);
    // Answered newest first on purpose. Filter creates are matched by running number, so host
    // request 8 is called before 7.
    a.SIB.ReqID = sent[1].SIB.ReqID;
    qvtest::GatewayInjectAnswer(GC_FILTER_CREATE_RES_ID, &a, c, 4);
    a.SIB.Result = SIB_FilterOK;
    a.SIB.FilterID = 4443;
    a.SIB.ReqID = sent[0].SIB.ReqID;
    qvtest::GatewayInjectAnswer(GC_FILTER_CREATE_RES_ID, &a, c, 4);
    const std::vector<std::string> expected = {"fcreate 8 id=4444 result=6", "fcreate 7 id=4443 result=0"};
    EXPECT_EQ(gCalls, expected);
}

TEST_F(QueryFilter, FilterValueIsEncodedWithinItsBound) {
    const unsigned long conv = AddConversation();
    const long c = static_cast<long>(conv);
    std::string v1017(1017, 'v');
    std::string v5 = "hello";
    // On the wire the value is a length of 4 bytes, the text, and zeros up to a multiple of 4.
    // "hello" takes 4 + 5 = 9 bytes, sent as 12; 1017 characters take 1021, sent as 1024. A bound
    // of 1018 is refused even for a short text.
    const struct {
        unsigned long filterLen;
        char* value;
        long expected;
        unsigned long wireLen;  // when sent
    } rows[] = {
        {1017, v1017.data(), 0, 1024},
        {5, v5.data(), 0, 12},
        {1018, v5.data(), QVInvalidFilter, 0},
        {4, v5.data(), QVInvalidFilter, 0},  // longer than its bound
        {3000, nullptr, 0, 0},               // no value: sent empty
    };
    for (const auto& r : rows) {
        GatewayRecords().clear();
        EXPECT_EQ(QVFilterSet(c, 12, 3, r.filterLen, r.value, OnFilterSet), r.expected) << r.filterLen;
        const auto sent = Sent<GC_FILTER_SET_REQRec>(GC_FILTER_SET_REQ_ID);
        if (r.expected != 0) {
            EXPECT_TRUE(sent.empty()) << "nothing sent for a refused value";
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].SIB.FilterID, 12u);
        EXPECT_EQ(sent[0].SIB.ReqID, 3u);
        EXPECT_EQ(sent[0].SIB.FilterLen, r.wireLen);
        // Without a value the length sent is 0, whatever bound was given, and there is nothing to
        // decode.
        if (r.value == nullptr) continue;
        // Read as unsigned bytes, since a signed char would spoil the shifts for values above 127.
        // The length stands with its highest byte first.
        const auto* w = reinterpret_cast<const unsigned char*>(sent[0].SIB.FilterVal);
        const unsigned long n = (w[0] << 24) | (w[1] << 16) | (w[2] << 8) | w[3];
        EXPECT_EQ(n, std::strlen(r.value));
        EXPECT_EQ(std::memcmp(w + 4, r.value, n), 0);
        for (unsigned long i = 4 + n; i < r.wireLen; i++) EXPECT_EQ(w[i], 0) << "padding";
    }
}

TEST_F(QueryFilter, PendingSetsAreAnsweredOldestFirstAndDestroyByFilter) {
    const unsigned long conv = AddConversation();
    const long c = static_cast<long>(conv);
    char value[] = "x";
    ASSERT_EQ(QVFilterSet(c, 20, 201, 5, value, OnFilterSet), 0);
    ASSERT_EQ(QVFilterSet(c, 20, 202, 5, value, OnFilterSet), 0);
    ASSERT_EQ(QVFilterDestroy(c, 20, 203, OnFilterDestroy), 0);
    const auto d = Sent<GC_FILTER_DESTROY_REQRec>(GC_FILTER_DESTROY_REQ_ID);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].SIB.FilterID, 20u);
    EXPECT_EQ(d[0].SIB.ReqID, 203u);
    EXPECT_EQ(d[0].Flow, GC_OUTGOING);
    GC_FILTER_SET_RESRec s{};
    s.SocketID = conv;
    s.SIB.FilterID = 20;
    s.SIB.Result = SIB_FilterSetOK;
    qvtest::GatewayInjectAnswer(GC_FILTER_SET_RES_ID, &s, c, 4);
    s.SIB.Result = SIB_FilterSetALREADYSET;
    qvtest::GatewayInjectAnswer(GC_FILTER_SET_RES_ID, &s, c, 4);
    // The third set answer has no set left to go to. The destroy waiting for the same filter must
    // not be taken for it, and is answered by its own kind of answer below.
    qvtest::GatewayInjectAnswer(GC_FILTER_SET_RES_ID, &s, c, 4);
    GC_FILTER_DESTROY_RESRec x{};
    x.SocketID = conv;
    x.SIB.FilterID = 20;
    x.SIB.Result = SIB_FilterDestroyINVALIDFILTERID;
    qvtest::GatewayInjectAnswer(GC_FILTER_DESTROY_RES_ID, &x, c, 4);
    const std::vector<std::string> expected = {"fset 201 id=20 result=0", "fset 202 id=20 result=4",
                                               "fdestroy 203 id=20 result=1"};
    EXPECT_EQ(gCalls, expected);
    EXPECT_TRUE(Traced("ERROR: FilterSetManager: Request not found: 101 20"));
}

TEST_F(QueryFilter, RefusedFilterRequests) {
    const unsigned long conv = AddConversation();
    const unsigned long layer1 = AddConversation(1);
    const long c = static_cast<long>(conv);
    char def[] = "a=1";
    EXPECT_EQ(QVFilterCreate(999999, 1, kRow, 1, 3, def, OnFilterCreate), QVInvalidConvIdError);
    EXPECT_EQ(QVFilterCreate(static_cast<long>(layer1), 1, kRow, 1, 3, def, OnFilterCreate), QVInvalidRevision);
    EXPECT_EQ(QVFilterSet(static_cast<long>(layer1), 1, 1, 3, def, OnFilterSet), QVInvalidRevision);
    EXPECT_EQ(QVFilterDestroy(static_cast<long>(layer1), 1, 1, OnFilterDestroy), QVInvalidRevision);
    EXPECT_TRUE(GatewayRecords().empty());
    // Taken in order by the three calls below: 1, -1 and 2 must each give QVInternalError, and no
    // request may stay waiting for an answer.
    GatewayScript().results = {1, -1, 2};
    EXPECT_EQ(QVFilterCreate(c, 1, kRow, 1, 3, def, OnFilterCreate), QVInternalError);
    EXPECT_EQ(QVFilterSet(c, 1, 1, 3, def, OnFilterSet), QVInternalError);
    EXPECT_EQ(QVFilterDestroy(c, 1, 1, OnFilterDestroy), QVInternalError);
    EXPECT_EQ(Conv(conv)->RequestList, nullptr);
}

}  // namespace
