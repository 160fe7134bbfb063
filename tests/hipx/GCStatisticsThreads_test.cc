// Transactions measured on two host threads while the engine's thread closes periods: every
// transaction is counted in exactly one period record, and nothing races (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "GCEngineFixture.h"

namespace {

using namespace gctest;

std::atomic<unsigned long> g_reported{0};
std::atomic<unsigned long> g_failed{0};

long Sink(long, long, EntityAction EA, long EntityID, void* Entity, long, LTUD*, LTUD*) {
    if (EA != EntityUSR || EntityID != GC_STAT_PERIOD_MSG || Entity == nullptr) return 0;
    QV_STATISTICSRec r;
    std::memcpy(&r, Entity, sizeof r);
    g_reported += r.NumTX;
    g_failed += r.TimeRecvDelay.Min;
    return 0;
}

TEST(StatisticsThreads, TransactionsFromTwoThreadsAreCountedOnceAcrossPeriods) {
    SetUpEngine();
    ASSERT_EQ(MLRegisterModule(GC_STAT_MODULE, const_cast<char*>("Statistics"), &GatewayDict(), nullptr, Sink,
                               nullptr, nullptr),
              GC_STAT_MODULE);
    ResetInitialStatistics();
    constexpr int kPerThread = 20000;
    std::atomic<int> running{2};
    auto work = [&](int seed) {
        for (int i = 0; i < kPerThread; i++) {
            const GCTimeStamp start{100, 0}, end{100, static_cast<long>((i + seed) % 5000)};
            GCUpdStatisticsTXUsecExt(nullptr, start, end, i % 4 == 0);
            GCUpdStatisticsTimeSendGap(static_cast<unsigned long>(i % 100));
        }
        running--;
    };
    std::thread a(work, 1), b(work, 2);
    unsigned long period = 10;
    while (running.load() > 0) {
        STAT_DETAILSRec s{};
        s.TimeStart = period++;
        s.TimerInterval = 1;
        GCGenStatistics(&s);
        while (MLWaitCall(0) == 0) {
        }
    }
    a.join();
    b.join();
    STAT_DETAILSRec last{};
    last.TimeStart = period;
    GCGenStatistics(&last);
    while (MLWaitCall(0) == 0) {
    }
    EXPECT_EQ(g_reported.load(), 2UL * kPerThread);
    EXPECT_EQ(g_failed.load(), 2UL * kPerThread / 4);
}

}  // namespace
