// Routing of what the gateway module delivers: each answer class reaches exactly its manager and
// the generic handler; accepted requests come back to the client API's own handlers; query rows
// reach the row entries with their parameter block; market-information updates reach their
// handler. The managers here record their calls in place of the library's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GatewayStub.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVManagers.h"
#include "hipx.h"
#include "mrk.h"

namespace {

struct Seen {
    std::string manager;
    long classID;
    long socket;
    long channel;
};
std::vector<Seen> gSeen;
std::vector<std::string> gLines;

void Collect(long, char* text) { gLines.emplace_back(text); }

// Reads the socket from element 0 and the channel from element 1 of the second parameter block. A
// missing block is logged as -1, which no test injects, so it cannot pass for a delivered number.
// The 0 returned is what the injecting tests expect back.
long Record(const char* name, long entityID, LTUD* param2) {
    gSeen.push_back({name, entityID, param2 != nullptr ? param2[0] : -1, param2 != nullptr ? param2[1] : -1});
    return 0;
}

// Holds a copy of the entity info, so the tests can look at it after the delivery has returned.
// The flag hasTs keeps a missing time stamp apart from one whose two values are zero.
struct Row {
    std::string name;
    EntityInfo info;
    unsigned long ts[2];
    bool hasTs;
};
std::vector<Row> gRows;

}  // namespace

// Used outside the unnamed namespace, because the library has to link to these functions by name.
// The macro argument serves as both the function's name and the logged text, so the two cannot
// drift apart.
#define RECORDING_MANAGER(name)                                                                          \
    long name(long, long, EntityAction, long entityID, void*, long, LTUD*, LTUD* param2) {               \
        return Record(#name, entityID, param2);                                                          \
    }

RECORDING_MANAGER(LoginResHandler)
RECORDING_MANAGER(SubsResponseManager)
RECORDING_MANAGER(IdleManager)
RECORDING_MANAGER(TransactionResManager)
RECORDING_MANAGER(SocketHandler)
RECORDING_MANAGER(ResetClassHandler)
RECORDING_MANAGER(SubsStartManagerExt)
RECORDING_MANAGER(SubsStopManagerExt)
RECORDING_MANAGER(IdleManagerExt)
RECORDING_MANAGER(ResetClassHandlerExt)
RECORDING_MANAGER(FilterCreateManager)
RECORDING_MANAGER(FilterSetManager)
RECORDING_MANAGER(FilterDestroyManager)
RECORDING_MANAGER(QueryCreateManager)
RECORDING_MANAGER(QueryDestroyManager)
RECORDING_MANAGER(QueryRowsManager)
RECORDING_MANAGER(TransStatusManager)
RECORDING_MANAGER(MarketInfoHandler)

long QueryRowManagerM40(EntityAction, long, void*, long, unsigned long* TS, EntityInfo* ei) {
    // Null pointers are logged as zeros here, and only hasTs tells whether the time stamp was
    // there.
    gRows.push_back({"row", ei != nullptr ? *ei : EntityInfo{}, {TS != nullptr ? TS[0] : 0, TS != nullptr ? TS[1] : 0},
                     TS != nullptr});
    return 0;
}
// This entry has no time stamp parameter, so its log entry has zeros and hasTs false.
long QueryRowExtManagerM40(EntityAction, long, void*, long, EntityInfo* ei) {
    gRows.push_back({"rowext", ei != nullptr ? *ei : EntityInfo{}, {0, 0}, false});
    return 0;
}
long QueryEOQManagerM40(long, void*, long) {
    gRows.push_back({"eoq", {}, {0, 0}, false});
    return 0;
}

namespace {

class QVApiRouting : public ::testing::Test {
protected:
    // The trace callback is set before init, at the normal level, because the tests recognise the
    // generic handler by its trace lines.
    static void SetUpTestSuite() {
        QVSetTraceMode(Collect, QVLevel_Normal, 0, 0, 0, 0);
        ASSERT_EQ(QVInitExt(nullptr, nullptr), 0);
        ASSERT_EQ(QVStart(), 0);
    }
    void SetUp() override {
        gSeen.clear();
        gLines.clear();
        gRows.clear();
        qvtest::GatewayRecords().clear();
        qvtest::GatewayScript() = {};
    }
    // Gives a zeroed buffer of the class's size as the gateway reports it, with 64 bytes of room
    // behind it. The caller must keep the vector alive during the injection, since only its data
    // pointer is passed on.
    std::vector<unsigned char> Envelope(long classID) {
        std::vector<unsigned char> e(qvtest::GatewayClassSize(classID) + 64, 0);
        return e;
    }
};

TEST_F(QVApiRouting, EachAnswerClassReachesExactlyItsManagerAndTheGenericHandler) {
    const struct {
        long classID;
        const char* manager;
        const char* className;
    } rows[] = {
        {158, "LoginResHandler", "GC_LOGIN_RES"},
        {160, "SubsResponseManager", "GC_SUBSCRIBE_RES"},
        {161, "IdleManager", "GC_CLASS_IDLE"},
        {163, "TransactionResManager", "GC_CLASS_TRANS_RES"},
        {155, "SocketHandler", "GC_SOCKET"},
        {169, "ResetClassHandler", "GC_RESET_CLASS"},
        {175, "SubsStartManagerExt", "GC_EXT_SUBSCRIBE_START_RES"},
        {177, "SubsStopManagerExt", "GC_EXT_SUBSCRIBE_STOP_RES"},
        {180, "IdleManagerExt", "GC_EXT_CLASS_IDLE"},
        {181, "ResetClassHandlerExt", "GC_EXT_RESET_CLASS"},
        {183, "FilterCreateManager", "GC_FILTER_CREATE_RES"},
        {185, "FilterSetManager", "GC_FILTER_SET_RES"},
        {187, "FilterDestroyManager", "GC_FILTER_DESTROY_RES"},
        {192, "QueryCreateManager", "GC_QUERY_RES"},
        {197, "QueryDestroyManager", "GC_QUERY_DESTROY_RES"},
        {149, "QueryRowsManager", "GC_QUERY_ROWS_RES"},
        {94, "TransStatusManager", "GC_TRANS_STATUS_RES"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.manager);
        gSeen.clear();
        gLines.clear();
        auto env = Envelope(r.classID);
        EXPECT_EQ(qvtest::GatewayInjectAnswer(r.classID, env.data(), 41, 7), 0);
        // Exactly one entry is required: none would mean a lost answer, two a class wired to more
        // than one manager. It is an ASSERT because the next lines read element 0.
        ASSERT_EQ(gSeen.size(), 1u);
        EXPECT_EQ(gSeen[0].manager, r.manager);
        EXPECT_EQ(gSeen[0].classID, r.classID);
        EXPECT_EQ(gSeen[0].socket, 41);
        EXPECT_EQ(gSeen[0].channel, 7);
        // Builds the text the generic handler traces, for example GC_LOGIN_RES(158) for the first
        // row.
        const std::string traced = std::string(r.className) + "(" + std::to_string(r.classID) + ")";
        int generic = 0;
        // Each matching line adds 1, so a handler called twice for one answer fails as surely as
        // one not called.
        for (const std::string& l : gLines) generic += l.find(traced) != std::string::npos;
        EXPECT_EQ(generic, 1) << traced;
    }
}

// Class 191 is a request, so no manager is tied to it when it arrives as an answer; it must still
// be traced once and leave gSeen empty.
TEST_F(QVApiRouting, AGatewayClassWithoutManagerReachesOnlyTheGenericHandler) {
    auto env = Envelope(GC_QUERY_REQ_ID);
    EXPECT_EQ(qvtest::GatewayInjectAnswer(GC_QUERY_REQ_ID, env.data(), 3, 1), 0);
    EXPECT_TRUE(gSeen.empty());
    int generic = 0;
    for (const std::string& l : gLines) generic += l.find("GC_QUERY_REQ(191)") != std::string::npos;
    EXPECT_EQ(generic, 1);
}

// Only a result of exactly 0 counts as accepted: 1 and 72754409 are refused just like the negative
// codes, so a test for "not negative" would echo too much.
TEST_F(QVApiRouting, AcceptedRequestsAreEchoedAndRefusedOnesAreNot) {
    const struct {
        long result;
        size_t echoes;
    } rows[] = {{0, 1}, {1, 0}, {-1, 0}, {72754409, 0}, {-9999, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.result);
        gSeen.clear();
        qvtest::GatewayRecords().clear();
        // One scripted result for the one call below, which must come back to the caller
        // unchanged.
        qvtest::GatewayScript().results = {r.result};
        GC_SOCKETRec sock{};
        sock.SocketID = 12;
        std::strcpy(sock.Address, "127.0.0.1");
        sock.PortNo = 4000;
        EXPECT_EQ(MyMLCallModule(kQVApiModuleID, kGatewayModuleID, EntityKIL, GC_SOCKET_ID, &sock, 0), r.result);
        // The request reaches the gateway in every row, refused or not; the result decides only
        // about the echo.
        ASSERT_EQ(qvtest::GatewayRecords().size(), 1u);
        const qvtest::GatewayEnvelope& rec = qvtest::GatewayRecords()[0];
        EXPECT_EQ(rec.classID, GC_SOCKET_ID);
        EXPECT_EQ(rec.action, EntityKIL);
        ASSERT_EQ(rec.bytes.size(), sizeof sock);
        // Compares the whole record, so the class must travel to the gateway byte for byte.
        EXPECT_EQ(std::memcmp(rec.bytes.data(), &sock, sizeof sock), 0);
        EXPECT_EQ(gSeen.size(), r.echoes);
        // A refused request leaves gSeen empty, so element 0 may be read only for the accepted
        // row.
        if (r.echoes == 1) {
            EXPECT_EQ(gSeen[0].manager, "SocketHandler");
        }
    }
}

TEST_F(QVApiRouting, QueryRowsReachTheirEntriesWithTheParameterBlock) {
    const unsigned long ts[2] = {777, 3};
    auto row = Envelope(GC_QUERY_ROW_ID);
    // The numbers after the buffer are key 9, socket 41, channel 7 and action 2, all different so
    // that a swapped field shows.
    EXPECT_EQ(qvtest::GatewayInjectRow(GC_QUERY_ROW_ID, row.data(), 9, 41, 7, 2, ts), 0);
    auto ext = Envelope(GC_QUERY_ROW_EXT_ID);
    EXPECT_EQ(qvtest::GatewayInjectRow(GC_QUERY_ROW_EXT_ID, ext.data(), 0, 41, 7, 0, nullptr), 0);
    auto eoq = Envelope(GC_QUERY_EOQ_ID);
    EXPECT_EQ(qvtest::GatewayInjectRow(GC_QUERY_EOQ_ID, eoq.data(), 0, 41, 7, 0, nullptr), 0);
    // The log also keeps the order: row, extended row, end of query, one entry for each injection.
    ASSERT_EQ(gRows.size(), 3u);
    EXPECT_EQ(gRows[0].name, "row");
    EXPECT_EQ(gRows[0].info.SocketID, 41);
    EXPECT_EQ(gRows[0].info.ChannelID, 7);
    EXPECT_EQ(gRows[0].info.CAction, 2);
    EXPECT_EQ(gRows[0].info.CKeyID, 9);
    // The two elements after the five longs are the row's time stamp; no class version travels.
    EXPECT_EQ(gRows[0].info.ClassVer, 0u);
    ASSERT_TRUE(gRows[0].hasTs);
    EXPECT_EQ(gRows[0].ts[0], 777u);
    EXPECT_EQ(gRows[0].ts[1], 3u);
    EXPECT_EQ(gRows[1].name, "rowext");
    EXPECT_EQ(gRows[2].name, "eoq");
}

// With a null time stamp the row must still arrive with its socket 5 and key 4, and the entry must
// receive a null pointer rather than a block of zeros.
TEST_F(QVApiRouting, QueryRowWithoutTimeStampLeavesTheClassVersionZero) {
    auto row = Envelope(GC_QUERY_ROW_ID);
    EXPECT_EQ(qvtest::GatewayInjectRow(GC_QUERY_ROW_ID, row.data(), 4, 5, 6, 1, nullptr), 0);
    ASSERT_EQ(gRows.size(), 1u);
    EXPECT_EQ(gRows[0].info.SocketID, 5);
    EXPECT_EQ(gRows[0].info.CKeyID, 4);
    EXPECT_EQ(gRows[0].info.ClassVer, 0u);
    EXPECT_FALSE(gRows[0].hasTs);
}

TEST_F(QVApiRouting, MarketInformationUpdatesReachTheirHandler) {
    for (long cls : {MRK_PREFS_ID, MRK_SERVER_STATUS_ID}) {
        gSeen.clear();
        // Takes the object size from the module's dictionary, so the buffer fits whichever of the
        // two classes is sent.
        ObjPtr o = SKFindObj(GetModuleSkel(), nullptr, cls);
        ASSERT_NE(o, nullptr);
        std::vector<unsigned char> obj(o->ObjSize, 0);
        LTUD p1[4] = {0, 0, 0, 0};
        // Record reads the first two elements, so 21 is expected as the socket; the rest stays
        // zero.
        LTUD p2[8] = {21, 22, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(qvtest::GatewayInjectUpdate(cls, obj.data(), obj.size(), p1, p2), 0);
        ASSERT_EQ(gSeen.size(), 1u) << cls;
        EXPECT_EQ(gSeen[0].manager, "MarketInfoHandler");
        EXPECT_EQ(gSeen[0].classID, cls);
        EXPECT_EQ(gSeen[0].socket, 21);
    }
}

}  // namespace
