// Pseudo sockets created, reported on and deleted from four host threads while the period report
// flushes them: the pool, its identifiers and the connected-user count stay whole (run under
// ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "GCEngineFixture.h"
#include "GCServeTrans.h"
#include "MLAdapters.h"

namespace {

using namespace gctest;

std::mutex g_sinkMutex;
long g_open = 0, g_closed = 0;

long Sink(long, long, EntityAction EA, long EntityID, void*, long, LTUD*, LTUD*) {
    if (EA != EntityUSR) return 0;
    std::lock_guard<std::mutex> hold(g_sinkMutex);
    if (EntityID == GC_STAT_CONN_END_MSG) g_closed++;
    if (EntityID == GC_STAT_CONN_MSG) g_open++;
    return 0;
}

TEST(PseudoSocketThreads, FourThreadsCreateReportAndDeleteWhileThePeriodFlushes) {
    SetUpEngine();
    ASSERT_EQ(MLRegisterModule(GC_STAT_MODULE, const_cast<char*>("Statistics"), &GatewayDict(), nullptr, Sink, nullptr, nullptr),
              GC_STAT_MODULE);
    ResetInitialStatistics();
    constexpr int kThreads = 4, kRounds = 300;
    std::atomic<long> maxID{0};
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
        while (!stop.load()) flushAllPseudoSocket();
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++)
        workers.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                GCPseudoSocketPtr ps = GCCreatePseudoSocketStat("T", "u", "h", "s", 0, nullptr, nullptr);
                ASSERT_NE(ps, nullptr);
                long id = ps->ConnID, seen = maxID.load();
                while (id > seen && !maxID.compare_exchange_weak(seen, id)) {
                }
                GCReportTxPseudoSocketStats(ps, 1000, i % 2);
                ASSERT_EQ(GCDeletePseudoSocketStat(ps, 0), 0);
            }
        });
    // The records are queued to the statistics module's thread, this one.
    for (auto& w : workers) {
        while (MLWaitCall(0) == 0) {
        }
        w.join();
    }
    stop = true;
    flusher.join();
    while (MLWaitCall(0) == 0) {
    }
    // Records are reused: never more identifiers than pseudo sockets were in use at once.
    EXPECT_GE(maxID.load(), 10001);
    EXPECT_LE(maxID.load(), 10000 + kThreads);
    std::lock_guard<std::mutex> hold(g_sinkMutex);
    EXPECT_EQ(g_closed, kThreads * kRounds);
    EXPECT_GE(g_open, kThreads * kRounds);
    // Every one counted in was counted out.
    lock_gGCStatistics();
    const unsigned long maxConn = gGCStatistics()->NumClientConn.Max, minConn = gGCStatistics()->NumClientConn.Min;
    unlock_gGCStatistics();
    EXPECT_LE(maxConn, static_cast<unsigned long>(kThreads));
    EXPECT_EQ(minConn, 0u);
}

}  // namespace
