// Transactions measured on two host threads while the engine's thread closes periods: every
// transaction is counted in exactly one period record, and nothing races (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "GCEngineFixture.h"
#include "GCServeTrans.h"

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

TEST(StatisticsThreads, AnOwnersThreadClosesTransactionsWhileTheEngineMeasuresTheSameUser) {
    SetUpEngine();
    // A user on a connection of no transport: found by the application key that such a connection has.
    SIB_LOGIN_REQ_GARec login{};
    std::strcpy(login.SIB.UserName, "measured");
    login.SIB.CID = 77;
    SIB_LOGINRESULTEnum rc = SIB_LoginOK;
    ASSERT_EQ(GCAddUser(&login, 160, 0x7777, 0, &rc), 0);
    GCUSERDESCPtr U = GCFindUserByName(const_cast<char*>("measured"));
    ASSERT_NE(U, nullptr);
    const GCUSERDESCRec saved = *U;
    constexpr int kEach = 2000;
    // The owner's thread: each transaction recorded as pending, then closed there.
    std::thread owner([&] {
        for (int i = 0; i < kEach; i++) {
            GC_CLASS_TRANS_RESRec res{};
            res.SIB.TID = SIB_TRANSIDRec{1, 2, 77, {3, static_cast<unsigned long>(i + 1)}};
            const GCTimeStamp start{200, 0};
            GCUSERDESCRec copy = saved;
            if (AddTransPending(&res, nullptr, 0, &copy, -1, nullptr, start, 0) != 0) continue;
            GC_CLOSE_TRANSRec ct{i % 2, res.SIB.TID, 0};
            GC_CLASS_TRANS_RESRec back{};
            back.SIB.TID = res.SIB.TID;
            EXPECT_EQ(GetTransPendingEXT(&back, &ct, nullptr), 0);
        }
    });
    for (int i = 0; i < kEach; i++) GCUpdStatisticsTXUsecExt(U, GCTimeStamp{100, 0}, GCTimeStamp{100, 10}, 0);
    owner.join();
    lock_gGCStatistics();
    const unsigned long counted = U->Stat.NumTX, failed = U->Stat.SendQueueSize.Min;
    unlock_gGCStatistics();
    EXPECT_EQ(counted, 2UL * kEach);
    EXPECT_EQ(failed, static_cast<unsigned long>(kEach / 2));
    GC_USER_DESCRec who = U->U;
    EXPECT_EQ(GCRemoveUser(&who), 0);
}

}  // namespace
