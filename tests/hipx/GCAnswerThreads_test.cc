// A module that answers from a thread of its own while the pump records the requests it hands
// on: every answer finds its own request and the client's own number, and the ledger is left
// empty. The answers' checks take turns with the pump (they look connections up). Built under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "GCInternal.h"
#include "GCScriptedNet.h"

namespace {

using namespace gctest;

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
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<unsigned long, unsigned long>> handed;  // (the engine's number, the client's)
    bool done = false;
    unsigned long went = 0, right = 0;
    std::thread module([&] {
        for (;;) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return done || !handed.empty(); });
            if (handed.empty()) return;
            const auto [number, client] = handed.front();
            handed.pop_front();
            lock.unlock();
            cv.notify_all();
            unsigned long back = 0;
            // The answer's check looks the connection up, which only the pump's holder may do: the
            // module's thread takes turns with the pump's.
            if (TakingTurns([&] {
                    return hipx::AnswerMayGo(hipx::Awaited::TransStatus, kProt, sock, number, true, 0, &back, "T");
                }))
                went++;
            if (back == client) right++;
        }
    });
    for (unsigned long i = 1; i <= kRequests; i++) {
        // The client's numbers repeat: only the engine's tell the requests apart.
        const unsigned long n =
            TakingTurns([&] { return hipx::AwaitAnswer(hipx::Awaited::TransStatus, kProt, sock, 1000 + i % 7); });
        {
            // Within the connection's bound of requests awaiting an answer.
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return handed.size() < 256; });
            handed.emplace_back(n, 1000 + i % 7);
        }
        cv.notify_all();
    }
    {
        const std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    module.join();
    EXPECT_EQ(went, kRequests);
    EXPECT_EQ(right, kRequests);
    EXPECT_EQ(hipx::AnswerLedgerSize(), 0u);
}

}  // namespace
