// A module that answers from a thread of its own while the pump records the requests it hands
// on: every answer finds its own request and the client's own number, and the ledger is left
// empty. The answers' checks take turns with the pump (they look connections up). Built under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "GCInternal.h"
#include "GCLightLock.h"
#include "GCScriptedNet.h"

namespace {

using namespace gctest;

// A module's own thread, running what the pump hands it in order; at most room items wait.
template <class T>
class ModuleThread {
public:
    ModuleThread(size_t room, std::function<void(const T&)> run) : room_(room), thread_([this, run] { Loop(run); }) {}
    void Hand(const T& item) {
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [this] { return waiting_.size() < room_; });
            waiting_.push_back(item);
        }
        cv_.notify_all();
    }
    // Everything handed has run.
    void Finish() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ~ModuleThread() { Finish(); }

private:
    void Loop(const std::function<void(const T&)>& run) {
        for (;;) {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [this] { return done_ || !waiting_.empty(); });
            if (waiting_.empty()) return;
            const T item = waiting_.front();
            waiting_.pop_front();
            lock.unlock();
            cv_.notify_all();
            run(item);
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> waiting_;
    bool done_ = false;
    const size_t room_;
    std::thread thread_;  // last: started once the rest is made
};

class AnswerThreads : public ScriptedNet {
protected:
    void SetUp() override {
        ScriptedNet::SetUp();
        GC_SERVICESRec svc{GC_OSPTCP, "", 0};
        ASSERT_EQ(GCEnableConnections(&svc), 0);
        sock = fake.Accept(GCFindProtocol(GC_OSPTCP, nullptr)->GCService);
        DTRun();
        SIB_LOGIN_REQ_GARec lr{};
        std::strcpy(lr.SIB.UserName, "threaded");
        lr.SIB.CID = lr.TID.CID = 77;
        SIB_LOGINRESULTEnum rc = SIB_LoginOK;
        ASSERT_EQ(GCAddUser(&lr, kProt, sock, 0, &rc), 0);
    }
    void TearDown() override {
        GC_USER_DESCRec who{};
        who.CID = who.UserID = 77;
        GCRemoveUser(&who);
        GC_SERVICESRec svc{GC_OSPTCP, "", 0};
        GCDisableConnections(&svc, 1);
        ScriptedNet::TearDown();
    }
    DTDWORD sock = 0;
};

// What f answers, run holding the pump, waited for while the other thread holds it.
template <class F>
auto TakingTurns(F f) {
    while (DTEnterPump() == 0) std::this_thread::yield();
    const auto r = f();
    DTLeavePump();
    return r;
}

TEST_F(AnswerThreads, AModuleThreadAnswersWhileThePumpRecords) {
    constexpr unsigned long kRequests = 4000;
    unsigned long went = 0, right = 0;
    // (the engine's number, the client's); within the connection's bound of requests awaiting an answer.
    ModuleThread<std::pair<unsigned long, unsigned long>> module(256, [&](const auto& handed) {
        unsigned long back = 0;
        // The answer's check looks the connection up, which only the pump's holder may do: the
        // module's thread takes turns with the pump's.
        if (TakingTurns([&] {
                return hipx::AnswerMayGo(hipx::Awaited::TransStatus, kProt, sock, handed.first, true, 0, &back, "T");
            }))
            went++;
        if (back == handed.second) right++;
    });
    for (unsigned long i = 1; i <= kRequests; i++) {
        // The client's numbers repeat: only the engine's tell the requests apart.
        const unsigned long n =
            TakingTurns([&] { return hipx::AwaitAnswer(hipx::Awaited::TransStatus, kProt, sock, 1000 + i % 7); });
        module.Hand({n, 1000 + i % 7});
    }
    module.Finish();
    EXPECT_EQ(went, kRequests);
    EXPECT_EQ(right, kRequests);
    EXPECT_EQ(hipx::AnswerLedgerSize(), 0u);
}

// A module thread sends each open query's row and end while the pump opens further queries and
// notes the client's rows requests: a query whose rows were asked for stays past its end, the
// others end there, and every row reaches its asker.
TEST_F(AnswerThreads, AModuleThreadEndsQueriesWhileThePumpOpensThem) {
    constexpr unsigned long kQueries = 2000;
    unsigned long rows = 0, ends = 0;
    // The checks look the connection up, which only the pump's holder may do: the threads take turns.
    ModuleThread<unsigned long> module(64, [&](const unsigned long& key) {
        if (TakingTurns([&] { return hipx::AnswerMayGo(hipx::Awaited::OpenQuery, kProt, sock, key, false, 0, nullptr, "R"); }))
            rows++;
        if (TakingTurns([&] {
                return hipx::AnswerMayGo(hipx::Awaited::OpenQuery, kProt, sock, key, false, 0, nullptr, "E", true);
            }))
            ends++;
    });
    for (unsigned long key = 1; key <= kQueries; key++) {
        const unsigned long n =
            TakingTurns([&] { return hipx::AwaitAnswer(hipx::Awaited::Query, kProt, sock, 5); });
        unsigned long back = 0;
        ASSERT_TRUE(TakingTurns(
            [&] { return hipx::AnswerMayGo(hipx::Awaited::Query, kProt, sock, n, true, key, &back, "Q"); }));
        if (key % 2 == 0) TakingTurns([&] { hipx::NoteRowsAsked(kProt, sock, key); return 0; });
        module.Hand(key);
    }
    module.Finish();
    EXPECT_EQ(rows, kQueries);
    EXPECT_EQ(ends, kQueries);
    // Those whose rows were asked for stay, within the connection's bound (the oldest of them gave
    // way to the queries still open then): the newest still gets its rows; destroy answers end them.
    EXPECT_LE(hipx::AnswerLedgerSize(), hipx::kAnswerLedgerPerConnection);
    EXPECT_TRUE(hipx::AnswerMayGo(hipx::Awaited::OpenQuery, kProt, sock, kQueries, false, 0, nullptr, "R"));
    for (unsigned long key = 2; key <= kQueries; key += 2)
        hipx::AnswerMayGo(hipx::Awaited::OpenQuery, kProt, sock, key, true, 0, nullptr, "D");
    EXPECT_EQ(hipx::AnswerLedgerSize(), 0u);
}

// The lock of the ledger and of the identities: threads that find it taken sleep until it is given
// back, and every section runs alone, also while one holder keeps it long enough for the others to
// wait.
TEST(AnswerLock, EverySectionRunsAloneAndEveryWaiterGetsIt) {
    constexpr int kThreads = 4, kEach = 20000;
    hipx::LightLock lock;
    long inside = 0, most = 0, total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                const std::lock_guard<hipx::LightLock> hold(lock);
                most = std::max(most, ++inside);
                total++;
                // Now and then a long section: the others find it taken and sleep.
                if (i % 5000 == t) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                inside--;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(total, static_cast<long>(kThreads) * kEach);
    EXPECT_EQ(most, 1);
}

}  // namespace
