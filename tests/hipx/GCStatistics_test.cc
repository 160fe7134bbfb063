// The engine's statistics with a clock the test sets: transaction times at both scales, pump
// passes, the period report, and the records of a user connection as a statistics module (2001)
// receives them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "GCScriptedNet.h"

namespace {

using namespace gctest;

// Times of day here are packed decimal, HHMMSSmmm: 10 * 10000000 + 15 * 100000 + 0 * 1000 + 250
// gives 101500250. The expectations on TimeStart, TimeEnd and TimeConnClose below rely on this
// form.
constexpr unsigned long kNow = 101500250;  // 10:15:00.250
constexpr unsigned long kToday = 20240315;

// Plain functions, since the engine is handed their addresses as its clock; a clock that stands
// still lets start and end times be compared exactly.
unsigned long FixedNow() { return kNow; }
unsigned long FixedToday() { return kToday; }

// One record as the sink received it. Only one of the two bodies is filled, chosen by message; the
// other stays zeroed.
struct Record {
    long message;
    QV_STATISTICSRec period;
    QV_STATISTICS_DETAILRec conn;
};
// Shared by all tests of the fixture and appended to only while the message queue is run, so it
// must be drained and cleared between tests.
std::vector<Record> g_records;

// Copies each record out by value, so that a test can examine it after the call has returned.
// Every user message other than the period one is read as a connection record, which covers both
// the start and the end of a connection.
long Sink(long, long, EntityAction EA, long EntityID, void* Entity, long, LTUD*, LTUD*) {
    if (EA != EntityUSR || Entity == nullptr) return 0;
    Record r{EntityID, {}, {}};
    if (EntityID == GC_STAT_PERIOD_MSG)
        std::memcpy(&r.period, Entity, sizeof r.period);
    else
        std::memcpy(&r.conn, Entity, sizeof r.conn);
    g_records.push_back(r);
    return 0;
}

GCTimeStamp At(long sec, long usec) { return GCTimeStamp{sec, usec}; }

// The arguments run min, avg, max, with the average in the middle.
void ExpectData(const QV_STAT_DATARec& d, unsigned long min, unsigned long avg, unsigned long max) {
    EXPECT_EQ(d.Min, min);
    EXPECT_EQ(d.Avg, avg);
    EXPECT_EQ(d.Max, max);
}

// Runs the engine on a scripted transport with a fixed clock and a sink for its records. The
// clock, time scale, module registration and period record are global to the process, so SetUp and
// TearDown put them into a known state around each test.
class Statistics : public ScriptedNet {
protected:
    void SetUp() override {
        ScriptedNet::SetUp();
        // A static initialiser registers the module on the first SetUp only, and later tests reuse
        // the stored result. A failed registration therefore fails each following test at the
        // assertion too.
        static bool once = [] {
            return MLRegisterModule(GC_STAT_MODULE, const_cast<char*>("Statistics"), &GatewayDict(), nullptr, Sink,
                                    nullptr, nullptr) == GC_STAT_MODULE;
        }();
        ASSERT_TRUE(once);
        hipx::SetStatisticsClock(FixedNow, FixedToday);
        GCSetTimeScale(1000);
        ResetInitialStatistics();
        // A period runs, so that the test's own begins afresh.
        Period(1);
        // Called only to run the queue; its result is dropped. It must come before the clear, or
        // the record of the period just begun would arrive later and be counted by the test.
        Of(0);
        g_records.clear();
    }
    void TearDown() override {
        // Closes the listener that AcceptedSocket may have opened, so that it doesn't outlast the
        // test.
        GC_SERVICESRec svc{GC_OSPTCP, "", 0};
        GCDisableConnections(&svc, 1);
        hipx::SetStatisticsClock(nullptr, nullptr);
        GCSetTimeScale(1000);
        ScriptedNet::TearDown();
    }
    // The period tick of the statistics service, for a connection of nobody.
    static void Period(unsigned long start, long conn = 0, unsigned long interval = 60) {
        STAT_DETAILSRec s{};
        s.Protocol = kProt;
        s.ConnID = conn;
        s.TimeStart = start;
        s.TimerInterval = interval;
        GCGenStatistics(&s);
    }
    // The one period record that a new period's tick sends.
    static QV_STATISTICSRec Report(unsigned long start, unsigned long interval = 60) {
        const size_t before = Of(GC_STAT_PERIOD_MSG).size();
        Period(start, 0, interval);
        const auto sent = Of(GC_STAT_PERIOD_MSG);
        EXPECT_EQ(sent.size(), before + 1);
        return sent.size() > before ? sent.back().period : QV_STATISTICSRec{};
    }
    // A socket that a listener accepted, of the server side.
    DTDWORD AcceptedSocket() {
        // The service must be enabled before the scripted accept, which needs its listener, and
        // DTRun then lets the engine take up the new connection.
        GC_SERVICESRec svc{GC_OSPTCP, "", 0};
        EXPECT_EQ(GCEnableConnections(&svc), 0);
        const DTDWORD sock = fake.Accept(GCFindProtocol(GC_OSPTCP, nullptr)->GCService);
        DTRun();
        return sock;
    }
    // The records sent so far, once the sink's queue has run.
    static std::vector<Record> Of(long message) {
        // Runs queued calls until none is left. Records are copied and not consumed, so counts
        // grow over a whole test.
        while (MLWaitCall(0) == 0) {
        }
        std::vector<Record> out;
        for (const Record& r : g_records)
            if (r.message == message) out.push_back(r);
        return out;
    }
};

TEST_F(Statistics, TransactionTimesAtTheMillisecondScale) {
    GCUSERDESCRec user{};
    // The reset prepares the running minimum; in a merely zeroed record, a minimum of 0 could
    // never rise to the 2 expected below.
    ResetUserStatistics(&user.Stat, &user, 9);
    GCUpdStatisticsTXUsec(&user, At(100, 500000), At(100, 502000));
    // Crosses a second boundary: 101.003 s - 100.999 s is 4 ms. The final 1 marks the transaction
    // as failed.
    GCUpdStatisticsTXUsecExt(&user, At(100, 999000), At(101, 3000), 1);
    // An answer stamped before its request counts as no time at all.
    GCUpdStatisticsTXUsec(nullptr, At(200, 0), At(199, 0));
    const QV_STATISTICSRec& g = *gGCStatistics();
    EXPECT_EQ(g.NumTX, 3u);
    EXPECT_EQ(g.TimeTX.Min, 0u);
    EXPECT_EQ(g.TimeTX.Max, 4u);
    EXPECT_EQ(user.Stat.NumTX, 2u);
    ExpectData(user.Stat.TimeTX, 2, 6, 4);  // summed until the report
    EXPECT_EQ(user.Stat.SendQueueSize.Min, 1u);  // failed transactions of the user
    const QV_STATISTICSRec p = Report(1234560);
    EXPECT_EQ(p.NumTX, 3u);
    // The three times 2, 4 and 0 ms add up to 6, and the report divides by the 3 transactions to
    // give 2.
    ExpectData(p.TimeTX, 0, 2, 4);
    EXPECT_EQ(p.TimeRecvDelay.Min, 1u);  // the failed transactions of the period
}

TEST_F(Statistics, TwoAndFourMillisecondsAverageThree) {
    GCUpdStatisticsTXUsec(nullptr, At(10, 0), At(10, 2000));
    GCUpdStatisticsTX(nullptr, 101500000, 101500004);  // MTIME stamps, 4 ms apart
    ExpectData(Report(1234560).TimeTX, 2, 3, 4);
}

TEST_F(Statistics, AtScaleOneTheRecordHoldsTheRunningMeanInMicroseconds) {
    GCSetTimeScale(0);  // 0 means 1
    // The mean is carried forward as a truncated integer: (2000 + 4000) / 2 = 3000, then (3000 * 2
    // + 3001) / 3 = 3000, then (3000 * 3 + 7) / 4 = 2251. Dividing the exact sum 9008 by 4 would
    // give 2252, so the last row tells the two methods apart.
    const struct {
        long usec;
        unsigned long min, avg, max;
    } samples[] = {{2000, 2000, 2000, 2000}, {4000, 2000, 3000, 4000}, {3001, 2000, 3000, 4000}, {7, 7, 2251, 4000}};
    for (const auto& s : samples) {
        SCOPED_TRACE(s.usec);
        GCUpdStatisticsTXUsec(nullptr, At(50, 0), At(50, s.usec));
        ExpectData(gGCStatistics()->TimeTX, s.min, s.avg, s.max);
    }
    EXPECT_EQ(Report(1234560).TimeTX.Avg, 2251u);  // not divided again
}

TEST_F(Statistics, APeriodWithoutSamplesSendsMinimumsOfZero) {
    const QV_STATISTICSRec p = Report(1234560, 30);
    EXPECT_EQ(p.TimeTX.Min, 0u);
    EXPECT_EQ(p.TimeSendGap.Min, 0u);
    EXPECT_EQ(p.NumClientConn.Min, p.NumClientConn.Avg);
    EXPECT_NE(p.NumClientConn.Min, ~0UL);
    EXPECT_EQ(p.NumTX, 0u);
    EXPECT_EQ(p.Date, kToday);
    // The tick's start counts tenths of a millisecond and the record holds milliseconds, so
    // 1234560 becomes 123456.
    EXPECT_EQ(p.TimeStart, 123456u);
    EXPECT_EQ(p.TimeEnd, 153000u);  // 00:01:23.456 + 30 s, without the milliseconds
    // The same period again gives no second record.
    Period(1234560, 0, 30);
    EXPECT_EQ(Of(GC_STAT_PERIOD_MSG).size(), 1u);
    // While it runs, the record keeps the raw start to know it.
    EXPECT_EQ(gGCStatistics()->TimeStart, 1234560u);
}

TEST_F(Statistics, PumpPassesAreAveragedAtTheReport) {
    GCUpdStatisticsTimeSendGap(20);
    GCUpdStatisticsTimeSendGap(45);
    // The report divides by ten and truncates: 20 gives 2, 45 gives 4, and the mean 65 / 2 = 32
    // gives 3.
    ExpectData(Report(1234560).TimeSendGap, 2, 3, 4);
    // The next period starts with no pass.
    ExpectData(Report(1234570).TimeSendGap, 0, 0, 0);
}

TEST(StatisticsTime, AddSecWrapsPastMidnightAndDropsTheMilliseconds) {
    // The rows cover a carry past midnight, a carry into the minute, zero, a full day that returns
    // to the same time, a negative step back over midnight, and a carry through seconds and
    // minutes into the hour (09:59:59.999 + 1 s is 10:00:00.000).
    const struct {
        unsigned long mtime;
        long n;
        unsigned long expected;
    } cases[] = {
        {235959123, 2, 1000},        {120000500, 60, 120100000}, {0, 0, 0},
        {235959000, 86400, 235959000}, {1000, -2, 235959000},     {95959999, 1, 100000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mtime << " + " << c.n);
        EXPECT_EQ(AddSec(c.mtime, c.n), c.expected);
    }
}

TEST(StatisticsTime, TimeStampsTurnIntoTimesOfDay) {
    GCTimeStamp a{}, b{};
    GCGetTimeStamp(&a);
    GCGetTimeStamp(&b);
    EXPECT_GT(a.tv_sec, 1600000000);
    EXPECT_GE(b.tv_sec * 1000000 + b.tv_usec, a.tv_sec * 1000000 + a.tv_usec);
    EXPECT_LT(a.tv_usec, 1000000);
    // This test reads the real clock, so the expected value is built from the same stamp through
    // local time, with the microseconds cut to whole milliseconds.
    const time_t t = static_cast<time_t>(a.tv_sec);
    struct tm local{};
    localtime_r(&t, &local);
    const unsigned long expected =
        static_cast<unsigned long>(local.tm_hour) * 10000000 + static_cast<unsigned long>(local.tm_min) * 100000 +
        static_cast<unsigned long>(local.tm_sec) * 1000 + static_cast<unsigned long>(a.tv_usec / 1000);
    EXPECT_EQ(GCTimeStamp2MTime(a), expected);
}

TEST_F(Statistics, AUserConnectionSendsItsStartAndItsEnd) {
    const DTDWORD sock = AcceptedSocket();
    // An opening time of 0 is the epoch, whose local time of day depends on the time zone; the
    // test computes it below instead of assuming midnight.
    fake.Conn(sock)->RealTimeOpen = 0;
    GCUSERDESCRec user{};
    std::strcpy(user.U.UserName, "alice");
    std::strcpy(user.U.HostName, "host-a");
    user.U.Revision = 3;
    user.U.SoftwareRevision = static_cast<unsigned long>(0x1FFFFFFFFULL);  // more than 32 bits where a long holds them
    user.U.ApplKey = 0xAB;
    user.U.Signature = 126;
    // Earlier activity may already have raised this count, so the test compares against a
    // baseline.
    const unsigned long connectedBefore = gGCStatistics()->NumClientConn.Max;
    GCUpdStatisticsUSER(&user, 1, kProt, sock);
    auto starts = Of(GC_STAT_CONN_MSG);
    ASSERT_EQ(starts.size(), 1u);
    const QV_STATISTICS_DETAILRec& s = starts[0].conn;
    EXPECT_EQ(s.ConnectionID, static_cast<unsigned long>(sock));
    EXPECT_STREQ(s.UserName, "alice");
    EXPECT_STREQ(s.Host, "host-a");
    EXPECT_STREQ(s.ConnClass, "ZUB");
    // Four groups of eight hex digits: Revision, SoftwareRevision cut to its low 32 bits, ApplKey
    // and Signature (126 is 7e).
    EXPECT_STREQ(s.ConnSignature, "00000003:ffffffff:000000ab:0000007e");
    EXPECT_EQ(s.TimeStart, kNow);
    EXPECT_EQ(s.TimeEnd, kNow);
    EXPECT_EQ(s.Date, kToday);
    const time_t epoch = 0;
    struct tm open{};
    localtime_r(&epoch, &open);
    EXPECT_EQ(s.TimeConnOpen, static_cast<unsigned long>(open.tm_hour * 10000000 + open.tm_min * 100000 + open.tm_sec * 1000));
    EXPECT_EQ(s.TimeConnClose, 0u);
    EXPECT_EQ(s.TimeTX.Min, 0u);
    // The running record starts again now.
    EXPECT_EQ(user.Stat.TimeStart, kNow);
    // The running minimum restarts at the largest value so that the first sample replaces it,
    // while the record sent above shows 0 for it.
    EXPECT_EQ(user.Stat.TimeTX.Min, ~0UL);
    // A second start sends nothing more but counts the user.
    GCUpdStatisticsUSER(&user, 1, kProt, sock);
    EXPECT_EQ(Of(GC_STAT_CONN_MSG).size(), 1u);
    EXPECT_EQ(gGCStatistics()->NumClientConn.Max, connectedBefore + 2);

    // The longer time comes first, so the minimum has to fall from 6 to 2 afterwards; the average
    // is (6 + 2) / 2 = 4.
    GCUpdStatisticsTXUsec(&user, At(1, 0), At(1, 6000));
    GCUpdStatisticsTXUsec(&user, At(1, 0), At(1, 2000));
    GCUpdStatisticsUSER(&user, 0, kProt, sock);
    const auto ends = Of(GC_STAT_CONN_END_MSG);
    ASSERT_EQ(ends.size(), 1u);
    const QV_STATISTICS_DETAILRec& e = ends[0].conn;
    EXPECT_EQ(e.ConnectionID, static_cast<unsigned long>(sock));
    EXPECT_EQ(e.TimeConnClose, kNow);
    EXPECT_EQ(e.TimeEnd, kNow);
    EXPECT_EQ(e.NumTX, 2u);
    ExpectData(e.TimeTX, 2, 4, 6);
    GCUpdStatisticsUSER(&user, 0, kProt, sock);
}

TEST_F(Statistics, AClientConnectionOrAMissingOneSendsNoRecord) {
    const long client = OpenSocket();
    ASSERT_GT(client, 0);
    GCUSERDESCRec user{};
    // A connection that does not exist starts nothing.
    GCUpdStatisticsUSER(&user, 1, kProt, 4321);
    EXPECT_EQ(user.Stat.ConnectionID, 0u);
    GCUpdStatisticsUSER(&user, 1, kProt, client);
    // The client connection does give a start record; it is the end, further down, that sends
    // none.
    EXPECT_EQ(Of(GC_STAT_CONN_MSG).size(), 1u);
    STAT_DETAILSRec f{};
    EXPECT_EQ(GetLastStat(kProt, client, &f), 1);
    GCUpdStatisticsUSER(&user, 0, kProt, client);
    EXPECT_TRUE(Of(GC_STAT_CONN_END_MSG).empty());
    GCUpdStatisticsUSER(nullptr, 1, kProt, client);
}

TEST_F(Statistics, ThePeriodReportSendsTheRecordOfALoggedUsersConnection) {
    const DTDWORD sock = AcceptedSocket();
    fake.Conn(sock)->ApplKey = 77;
    SIB_LOGIN_REQ_GARec lr{};
    std::strcpy(lr.SIB.UserName, "carol");
    lr.SIB.UserType = SIB_LoginTRADER;
    lr.SIB.CID = 3;
    SIB_LOGINRESULTEnum rc;
    ASSERT_EQ(GCAddUser(&lr, kProt, sock, 0, &rc), 0);
    EXPECT_EQ(Of(GC_STAT_CONN_MSG).size(), 1u);  // its start
    STAT_DETAILSRec s{};
    s.Protocol = kProt;
    s.ConnID = sock;
    // Divided by ten this is 101500000, and 120 seconds later is 101700000, the two times expected
    // in the record.
    s.TimeStart = 1015000000;  // 10:15:00.0000
    s.TimerInterval = 120;
    s.QueueSize = 4;
    s.MinProbeTime = 1;
    s.AvgProbeTime = 2;
    s.MaxProbeTime = 3;
    s.NumMsgSent = 10;
    s.NumTotBytesRecv = 99;
    // One tick does two things: its new start closes the running period, and its ConnID names a
    // logged-in user's connection, whose record is sent with the transport figures given here.
    GCGenStatistics(&s);
    ASSERT_EQ(Of(GC_STAT_PERIOD_MSG).size(), 1u);
    const auto sent = Of(GC_STAT_CONN_MSG);
    // The login's start record and the periodic one share a message number, so the periodic one is
    // the second.
    ASSERT_EQ(sent.size(), 2u);
    const QV_STATISTICS_DETAILRec& r = sent[1].conn;
    EXPECT_STREQ(r.UserName, "carol");
    EXPECT_EQ(r.TimeStart, 101500000u);
    EXPECT_EQ(r.TimeEnd, 101700000u);
    EXPECT_EQ(r.SendQueueSize.Avg, 4u);
    ExpectData(r.ProbeTime, 1, 2, 3);
    EXPECT_EQ(r.TimeDelay.Max, 3u);
    EXPECT_EQ(r.NumMsgSent, 10u);
    EXPECT_EQ(r.NumTotBytesRecv, 99u);
    EXPECT_EQ(r.TimeConnClose, 0u);
    // The same period again: only the connection's record.
    GCGenStatistics(&s);
    EXPECT_EQ(Of(GC_STAT_PERIOD_MSG).size(), 1u);
    EXPECT_EQ(Of(GC_STAT_CONN_MSG).size(), 3u);
    // The engine's user list outlasts the test, so the user is removed here. The description is
    // copied first, so that the argument does not point into the entry being removed.
    GC_USER_DESCRec who = GCFindUserByCID(3, nullptr)->U;
    EXPECT_EQ(GCRemoveUser(&who), 0);
}

// Last: there is no way back.
TEST_F(Statistics, DisabledUserTransactionsNoLongerFeedThePeriod) {
    GCUSERDESCRec user{};
    ResetUserStatistics(&user.Stat, &user, 1);
    // The switch holds for the whole process, so a test placed after this one would find user
    // transactions missing from its period. From here a transaction with a user counts only for
    // that user, and one without a user still counts for the period.
    HIPXDisableTXUserStatistics();
    GCUpdStatisticsTXUsec(&user, At(1, 0), At(1, 2000));
    EXPECT_EQ(gGCStatistics()->NumTX, 0u);
    EXPECT_EQ(user.Stat.NumTX, 1u);
    GCUpdStatisticsTXUsec(nullptr, At(1, 0), At(1, 2000));
    EXPECT_EQ(gGCStatistics()->NumTX, 1u);
}

}  // namespace
