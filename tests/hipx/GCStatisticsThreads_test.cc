// Transactions measured on two host threads while the engine's thread closes periods: every
// transaction is counted in exactly one period record, and nothing races (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "GCEngineFixture.h"
#include "GCServeTrans.h"
#include "QVDT.h"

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

TEST(StatisticsThreads, UsersComeAndGoWhileAnOwnersThreadClosesTheirTransactions) {
    SetUpEngine();
    auto login = [](const char* name, unsigned long cid) {
        SIB_LOGIN_REQ_GARec lg{};
        std::strcpy(lg.SIB.UserName, name);
        lg.SIB.CID = cid;
        SIB_LOGINRESULTEnum rc = SIB_LoginOK;
        return GCAddUser(&lg, 160, static_cast<DTDWORD>(0x7000 + cid), 0, &rc);
    };
    ASSERT_EQ(login("steady", 90), 0);
    GCUSERDESCPtr steady = GCFindUserByName(const_cast<char*>("steady"));
    ASSERT_NE(steady, nullptr);
    // A closed transaction finds its user by application key: the users that come and go have
    // none (0), the one that stays its own, so only its count is known.
    constexpr unsigned long kSteadyKey = 0x5555;
    steady->U.ApplKey = kSteadyKey;
    const GCUSERDESCRec template_ = *steady;
    constexpr int kEach = 2000;
    constexpr unsigned long kComing = 80;  // cids 80..83 come and go; 90 stays
    std::atomic<bool> churning{true};
    // The owner's thread closes transactions of the coming and going users and of the one that stays.
    unsigned long closedSteady = 0;
    std::thread owner([&] {
        for (int i = 0; i < kEach; i++) {
            const unsigned long cid = i % 5 == 4 ? 90 : kComing + static_cast<unsigned long>(i % 5);
            GCUSERDESCRec copy = template_;
            copy.U.CID = copy.U.UserID = cid;
            copy.U.ApplKey = cid == 90 ? kSteadyKey : 0;
            GC_CLASS_TRANS_RESRec res{};
            res.SIB.TID = SIB_TRANSIDRec{1, 2, cid, {4, static_cast<unsigned long>(i + 1)}};
            if (AddTransPending(&res, nullptr, 0, &copy, -1, nullptr, GCTimeStamp{200, 0}, 0) != 0) continue;
            GC_CLOSE_TRANSRec ct{0, res.SIB.TID, 0};
            GC_CLASS_TRANS_RESRec back{};
            back.SIB.TID = res.SIB.TID;
            EXPECT_EQ(GetTransPendingEXT(&back, &ct, nullptr), 0);
            closedSteady += cid == 90;
        }
        churning = false;
    });
    // The engine's thread: the other users logged in and out meanwhile, each add and free of a list
    // entry beside the owner's look-ups.
    const char* names[] = {"churn0", "churn1", "churn2", "churn3"};
    // Each round holds the pump, as the engine's pass does: the owner's thread takes it only for
    // its own transport look-ups, and a round waits for those rather than being refused.
    for (int n = 0; churning.load() || n < 4; n++) {
        const int k = n % 4;
        while (DTEnterPump() == 0) std::this_thread::yield();
        ASSERT_EQ(login(names[k], kComing + static_cast<unsigned long>(k)), 0);
        GCUSERDESCPtr u = GCFindUserByName(const_cast<char*>(names[k]));
        ASSERT_NE(u, nullptr);
        GC_USER_DESCRec who = u->U;
        EXPECT_EQ(GCRemoveUser(&who), 0);
        DTLeavePump();
    }
    owner.join();
    steady = GCFindUserByName(const_cast<char*>("steady"));
    ASSERT_NE(steady, nullptr);
    lock_gGCStatistics();
    const unsigned long counted = steady->Stat.NumTX;
    unlock_gGCStatistics();
    EXPECT_EQ(counted, closedSteady);
    EXPECT_EQ(closedSteady, static_cast<unsigned long>(kEach / 5));
    for (const char* name : names) EXPECT_EQ(GCFindUserByName(const_cast<char*>(name)), nullptr);
    GC_USER_DESCRec who = steady->U;
    EXPECT_EQ(GCRemoveUser(&who), 0);
}

}  // namespace
