// Pseudo sockets as a host front end uses them: identifiers and slots of the pool, the open and
// closing records a statistics module (2001) receives, transaction reports, the pool's growth,
// and the refusal of a handle that is not in use. The tests run in their order: the pool is the
// process's.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "GCEngineFixture.h"
#include "GCServeTrans.h"
#include "MLAdapters.h"

namespace {

using namespace gctest;

struct Sent {
    long message;
    QV_STATISTICS_DETAILRec rec;
};
std::vector<Sent>& Records() {
    static std::vector<Sent> r;
    return r;
}
std::vector<std::string>& Events() {
    static std::vector<std::string> e;
    return e;
}

long Sink(long, long, EntityAction EA, long EntityID, void* Entity, long, LTUD*, LTUD*) {
    if (EA != EntityUSR || Entity == nullptr || (EntityID != GC_STAT_CONN_MSG && EntityID != GC_STAT_CONN_END_MSG))
        return 0;
    Sent s{EntityID, {}};
    std::memcpy(&s.rec, Entity, sizeof s.rec);
    Records().push_back(s);
    Events().push_back("record " + std::to_string(EntityID));
    return 0;
}

void Refresh(GCPseudoSocketPtr ps, void* ud, unsigned long period) {
    Events().push_back("refresh " + std::to_string(ps->ConnID) + " " + std::to_string(period));
    if (ud != nullptr) {
        STAT_DETAILSRec sd{};
        sd.NumMsgSent = 5;
        GCIncrementPseudoSocketStats(ps, &sd);
    }
}

// The records are queued to the statistics module's thread, this one: delivered here.
void Drain() {
    while (MLWaitCall(0) == 0) {
    }
}

class PseudoSocket : public ::testing::Test {
protected:
    void SetUp() override {
        SetUpEngine();
        static bool once = MLRegisterModule(GC_STAT_MODULE, const_cast<char*>("Statistics"), &GatewayDict(), nullptr, Sink, nullptr, nullptr) == GC_STAT_MODULE;
        ASSERT_TRUE(once);
        GCSetTimeScale(1000);
        Records().clear();
        Events().clear();
    }
    static GCPseudoSocketPtr Create(GCPseudoSocketStatRefresh_fn cb = nullptr, void* ud = nullptr) {
        return GCCreatePseudoSocketStat("FIX", "trader", "host1", "sig", 0, cb, ud);
    }
};

TEST_F(PseudoSocket, IdentifiersAreGivenReusedAndKeptAcrossSlots) {
    GCPseudoSocketPtr a = Create(Refresh);
    ASSERT_NE(a, nullptr);
    Drain();
    EXPECT_EQ(a->ConnID, 10001);
    EXPECT_EQ(a->Idx, 0);
    // One open record at once, naming the pseudo socket; its callback is not asked yet.
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0].message, GC_STAT_CONN_MSG);
    EXPECT_EQ(Records()[0].rec.ConnectionID, 10001u);
    EXPECT_STREQ(Records()[0].rec.UserName, "trader");
    EXPECT_STREQ(Records()[0].rec.ConnClass, "FIX");
    EXPECT_EQ(Records()[0].rec.TimeConnClose, 0u);
    EXPECT_EQ(Events(), std::vector<std::string>{"record 4506"});
    Events().clear();
    ASSERT_EQ(GCDeletePseudoSocketStat(a, 123456789), 0);
    Drain();
    // The refresh first, then one closing record with the close time.
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_EQ(Events()[0].rfind("refresh 10001 ", 0), 0u);
    EXPECT_EQ(Events()[1], "record -4506");
    EXPECT_EQ(Records().back().rec.TimeConnClose, 123456789u);

    GCPseudoSocketPtr b = Create(), c = Create(), d = Create();
    ASSERT_TRUE(b != nullptr && c != nullptr && d != nullptr);
    EXPECT_EQ(b->ConnID, 10001);  // the released record again
    EXPECT_EQ(c->ConnID, 10002);
    EXPECT_EQ(d->ConnID, 10003);
    ASSERT_EQ(GCDeletePseudoSocketStat(b, 0), 0);
    EXPECT_EQ(d->Idx, 0);  // the last one in use moved into the first slot
    EXPECT_EQ(c->Idx, 1);
    EXPECT_EQ(c->ConnID, 10002);
    EXPECT_EQ(d->ConnID, 10003);
    // A double delete and a handle never given are refused and move nothing.
    EXPECT_EQ(GCDeletePseudoSocketStat(b, 0), -1);
    GCPseudoSocketDesc stranger{};
    EXPECT_EQ(GCDeletePseudoSocketStat(&stranger, 0), -1);
    EXPECT_EQ(GCDeletePseudoSocketStat(nullptr, 0), -1);
    EXPECT_EQ(d->Idx, 0);
    EXPECT_EQ(c->Idx, 1);
    EXPECT_EQ(GCDeletePseudoSocketStat(c, 0), 0);
    EXPECT_EQ(GCDeletePseudoSocketStat(d, 0), 0);
}

TEST_F(PseudoSocket, ConnectedUsersCountThemUnderTheStatisticsFigures) {
    ResetInitialStatistics();
    GCPseudoSocketPtr a = Create(), b = Create();
    EXPECT_EQ(gGCStatistics()->NumClientConn.Max, 2u);
    EXPECT_EQ(GCDeletePseudoSocketStat(a, 0), 0);
    EXPECT_EQ(GCDeletePseudoSocketStat(b, 0), 0);
    EXPECT_EQ(gGCStatistics()->NumClientConn.Min, 0u);
    EXPECT_EQ(gGCStatistics()->NumClientConn.Max, 2u);
}

TEST_F(PseudoSocket, TheFiguresSetAddedAndReported) {
    GCPseudoSocketPtr ps = Create();
    STAT_DETAILSRec sd{};
    sd.QueueSize = 7;
    sd.MinProbeTime = 1;
    sd.AvgProbeTime = 2;
    sd.MaxProbeTime = 3;
    sd.NumMsgSent = 10;
    sd.NumTotBytesRecv = 100;
    GCIncrementPseudoSocketStats(ps, &sd);
    GCIncrementPseudoSocketStats(ps, &sd);
    EXPECT_EQ(ps->qvstat.NumMsgSent, 20u);
    EXPECT_EQ(ps->qvstat.NumTotBytesRecv, 200u);
    EXPECT_EQ(ps->qvstat.SendQueueSize.Avg, 7u);
    EXPECT_EQ(ps->qvstat.ProbeTime.Max, 3u);
    GCSetPseudoSocketStats(ps, &sd);
    EXPECT_EQ(ps->qvstat.NumMsgSent, 10u);
    // No transaction and two failures: only the failure count moves.
    const QV_STATISTICS_DETAILRec before = ps->qvstat;
    const unsigned long globalTX = gGCStatistics()->NumTX;
    GCReportTxPseudoSocketStatsBulk(ps, 0, 0, 0, 0, 2);
    EXPECT_EQ(ps->qvstat.SendQueueSize.Min, before.SendQueueSize.Min + 2);
    EXPECT_EQ(ps->qvstat.TimeTX.Avg, before.TimeTX.Avg);
    EXPECT_EQ(ps->qvstat.TimeTX.Min, before.TimeTX.Min);  // no time sampled from a batch without one
    EXPECT_EQ(ps->qvstat.NumTX, 0u);
    // Microseconds at the millisecond scale; the engine users still feed the period's figures.
    GCReportTxPseudoSocketStats(ps, 4000, 0);
    GCReportTxPseudoSocketStatsBulk(ps, 1000, 9000, 2000, 3, 1);
    EXPECT_EQ(ps->qvstat.NumTX, 4u);
    EXPECT_EQ(ps->qvstat.TimeTX.Min, 1u);
    EXPECT_EQ(ps->qvstat.TimeTX.Max, 9u);
    EXPECT_EQ(ps->qvstat.TimeTX.Avg, 4u + 6u);
    EXPECT_EQ(ps->qvstat.SendQueueSize.Min, before.SendQueueSize.Min + 3);
    EXPECT_EQ(gGCStatistics()->NumTX, globalTX);
    // The period's flush sends the mean and starts again.
    Drain();
    Records().clear();
    flushAllPseudoSocket();
    Drain();
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0].rec.TimeTX.Avg, 10u / 4u);
    EXPECT_EQ(Records()[0].rec.NumTX, 4u);
    EXPECT_EQ(ps->qvstat.NumTX, 0u);
    EXPECT_EQ(GCDeletePseudoSocketStat(ps, 0), 0);
}

TEST_F(PseudoSocket, ThePeriodReportFlushesEveryPseudoSocketAfterItsRefresh) {
    int marker = 0;
    GCPseudoSocketPtr a = Create(Refresh, &marker), b = Create(Refresh);
    Drain();
    Events().clear();
    Records().clear();
    STAT_DETAILSRec s{};
    s.TimeStart = 424242;
    s.TimerInterval = 30;
    GCGenStatistics(&s);
    Drain();
    std::vector<std::string> flushes;
    for (const auto& e : Events())
        if (e != "record 4505") flushes.push_back(e);
    EXPECT_EQ(flushes, (std::vector<std::string>{"refresh " + std::to_string(a->ConnID) + " 30",
                                                 "refresh " + std::to_string(b->ConnID) + " 30", "record 4506",
                                                 "record 4506"}));
    ASSERT_EQ(Records().size(), 2u);
    EXPECT_EQ(Records()[0].rec.NumMsgSent, 5u);  // what the refresh added went out
    EXPECT_EQ(GCDeletePseudoSocketStat(a, 0), 0);
    EXPECT_EQ(GCDeletePseudoSocketStat(b, 0), 0);
}

TEST_F(PseudoSocket, The129thInUseGrowsThePool) {
    std::vector<GCPseudoSocketPtr> all;
    std::set<long> ids;
    for (int i = 0; i < 128; i++) all.push_back(Create());
    EXPECT_EQ(hipx::PseudoSocketPoolSize(), 128);
    all.push_back(Create());
    EXPECT_EQ(hipx::PseudoSocketPoolSize(), 256);
    for (GCPseudoSocketPtr ps : all) {
        ASSERT_NE(ps, nullptr);
        ids.insert(ps->ConnID);
    }
    EXPECT_EQ(ids.size(), all.size());
    EXPECT_EQ(all.back()->Idx, 128);
    for (GCPseudoSocketPtr ps : all) EXPECT_EQ(GCDeletePseudoSocketStat(ps, 0), 0);
}

TEST_F(PseudoSocket, ReportsFeedThePeriodOnceEngineUsersNoLonger) {
    GCPseudoSocketPtr ps = Create();
    ResetInitialStatistics();
    HIPXDisableTXUserStatistics();
    GCReportTxPseudoSocketStatsBulk(ps, 1000, 5000, 3000, 2, 1);
    EXPECT_EQ(gGCStatistics()->NumTX, 2u);
    EXPECT_EQ(gGCStatistics()->TimeTX.Min, 1u);
    EXPECT_EQ(gGCStatistics()->TimeTX.Max, 5u);
    EXPECT_EQ(gGCStatistics()->TimeTX.Avg, 6u);
    EXPECT_EQ(ps->qvstat.NumTX, 2u);
    EXPECT_EQ(GCDeletePseudoSocketStat(ps, 0), 0);
}

}  // namespace
