// Fast transactions from a second host thread while the pump thread answers them, closes the
// conversation and opens a new one on the same socket number with another login: no send may
// reach a login other than the one its identifier was made for, every accepted send is answered
// exactly once (by its result or by the close), and the identifiers never repeat.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "QVTransactionSupport.h"

namespace {

using namespace qvtxtest;

std::mutex gMutex;
std::map<std::pair<unsigned long, unsigned long>, int> gAnswers;  // identifier -> answers
int gClosedAnswers = 0;

void OnResult(long, unsigned long, QVSendTransactionResStruct* res) {
    std::lock_guard<std::mutex> lock(gMutex);
    gAnswers[{res->TransactionID.TimeStamp[0], res->TransactionID.TimeStamp[1]}]++;
    if (res->TransactionStatus == QVTransConversationClosed) gClosedAnswers++;
}

void StartOnce() {
    static bool started = false;
    if (started) return;
    started = true;
    ASSERT_EQ(QVInitExt(nullptr, nullptr), 0);
    JoinClasses();
    ASSERT_EQ(QVStart(), 0);
}

TEST(TransactionThreads, FastSendsFromASecondThreadWhileThePumpClosesAndReopens) {
    StartOnce();
    TxGateway gw;
    UseTxGateway(gw);

    std::atomic<long> current{0};
    std::atomic<bool> stop{false};
    std::set<std::pair<unsigned long, unsigned long>> accepted;
    int sends = 0, refused = 0;
    std::thread sender([&] {
        TFastOrder order{1, 1.0};
        TFastCancel cancel{2};
        for (int i = 0; !stop.load(); i++) {
            const long conv = current.load();
            if (conv <= 0) continue;
            QVTransactionID id{};
            const unsigned long cls = i % 2 == 0 ? kFastOrder : kFastCancel;
            if (QVMakeTransactionIDExt(conv, cls, &id) != 0) continue;
            void* object = cls == kFastOrder ? static_cast<void*>(&order) : static_cast<void*>(&cancel);
            const long rc = QVSendTransactionExt(conv, &id, QVEntityADD, cls, 1, object, OnResult, 0, nullptr, 1);
            sends++;
            if (rc == 0)
                accepted.insert({id.TimeStamp[0], id.TimeStamp[1]});
            else
                refused++;
            // Either sent, or refused because the conversation closed or changed its login.
            EXPECT_TRUE(rc == 0 || rc == -15 || rc == -2) << rc;
            // About 10,000 a second.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });

    unsigned long logins = 0;
    std::set<std::pair<unsigned long, unsigned long>> pumpAccepted;
    for (int round = 0; round < 40; round++) {
        QVRevision rev{1, 2, 3};
        const long conv = QVOpenConversationExt(const_cast<char*>("gw.example"), 7000, QVUserTrader, 7,
                                                const_cast<char*>("trader"), const_cast<char*>("secret"), &rev, 99,
                                                OnOpenIgnore, OnBrokenIgnore, 1, nullptr, nullptr);
        ASSERT_GT(conv, 0);
        // Every login on the reused socket number has ids of its own.
        ++logins;
        const SIB_TRANSIDRec ids{1000 + logins, 2000 + logins, logins, {0, 0}};
        AnswerLogin(static_cast<unsigned long>(conv), 2, &ids);
        current.store(conv);
        for (int pass = 0; pass < 50; pass++) {
            QVRun();
            // The pump thread sends fast transactions on the same conversation too.
            QVTransactionID id{};
            TFastCancel cancel{3};
            if (QVMakeTransactionIDExt(conv, kFastCancel, &id) == 0 &&
                QVSendTransactionExt(conv, &id, QVEntityADD, kFastCancel, 1, &cancel, OnResult, 0, nullptr, 2) == 0)
                pumpAccepted.insert({id.TimeStamp[0], id.TimeStamp[1]});
            // Answer what the gateway has taken so far, as the server would.
            for (const SentTx& tx : gw.TakeNew())
                AnswerTransaction(tx.env.SocketID, tx.env.SIB.TID, tx.env.SIB.ClassID);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_EQ(QVCloseConversation(conv), 0);
    }
    stop.store(true);
    sender.join();

    EXPECT_EQ(gw.foreignSends, 0);
    EXPECT_GT(accepted.size(), 0u);
    std::lock_guard<std::mutex> lock(gMutex);
    EXPECT_GT(pumpAccepted.size(), 0u);
    for (const auto& id : pumpAccepted) EXPECT_TRUE(accepted.insert(id).second) << "identifier issued twice";
    for (const auto& id : accepted) EXPECT_EQ(gAnswers[id], 1) << id.first << "/" << id.second;
    size_t total = 0;
    for (const auto& [id, n] : gAnswers) total += static_cast<size_t>(n);
    EXPECT_EQ(total, accepted.size());
    std::printf("sends %d accepted %zu refused %d closed-answers %d\n", sends, accepted.size(), refused,
                gClosedAnswers);
}

// A fast send from a second thread whose gateway call breaks the connection and fails: the
// conversation ends on that thread, inside the call, and its closed results run there; the send
// answers its failure and the close gives the failed transaction no closed result, while the one
// pending before it gets its closed result once.
TEST(TransactionThreads, AFailedFastSendEndingItsConversationOnASecondThreadGetsOneOutcome) {
    StartOnce();
    TxGateway gw;
    UseTxGateway(gw);
    const long conv = OpenLoggedIn();
    ASSERT_GT(conv, 0);
    static unsigned long loseSocket;
    static std::atomic<bool> loseInSend;
    loseSocket = static_cast<unsigned long>(conv);
    loseInSend = false;
    qvtest::GatewayScript().handler = [](long c, EntityAction a, void* e) -> long {
        if (c == GC_EXT_CLASS_TRANS_REQ_ID && loseInSend.exchange(false)) {
            GC_SOCKETRec s{};
            s.SocketID = loseSocket;
            qvtest::GatewayInjectAnswer(GC_SOCKET_ID, &s, static_cast<long>(loseSocket), 0, EntityDEL);
            return 1;
        }
        return gTxGateway->Handle(c, a, e);
    };
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gAnswers.clear();
    }
    TFastOrder order{1, 1.0};
    QVTransactionID before{}, id{};
    ASSERT_EQ(QVMakeTransactionIDExt(conv, kFastOrder, &before), 0);
    ASSERT_EQ(QVMakeTransactionIDExt(conv, kFastOrder, &id), 0);
    ASSERT_EQ(QVSendTransactionExt(conv, &before, QVEntityADD, kFastOrder, 1, &order, OnResult, 0, nullptr, 1), 0);
    long rc = 0;
    loseInSend = true;
    std::thread sender(
        [&] { rc = QVSendTransactionExt(conv, &id, QVEntityADD, kFastOrder, 1, &order, OnResult, 0, nullptr, 2); });
    sender.join();
    qvtest::GatewayScript().handler = nullptr;
    EXPECT_FALSE(loseInSend.load());
    EXPECT_NE(rc, 0);
    EXPECT_EQ(GetConversDesc(static_cast<unsigned long>(conv), nullptr, "test"), nullptr);
    std::lock_guard<std::mutex> lock(gMutex);
    EXPECT_EQ((gAnswers[{before.TimeStamp[0], before.TimeStamp[1]}]), 1);
    EXPECT_EQ((gAnswers[{id.TimeStamp[0], id.TimeStamp[1]}]), 0);
}

// The layer-1 fallback of a login whose revision the server refused changes the conversation's
// protocol layer and send channel while a second thread makes transaction identifiers on it: the
// thread reads both under the registry lock, so the fallback writes them under it (the race
// detector build watches).
TEST(TransactionThreads, LayerOneFallbackWhileASecondThreadMakesIdentifiers) {
    StartOnce();
    TxGateway gw;
    UseTxGateway(gw);
    for (int round = 0; round < 20; round++) {
        QVRevision rev{1, 2, 3};
        const long conv = QVOpenConversationExt(const_cast<char*>("gw.example"), 7000, QVUserTrader, 7,
                                                const_cast<char*>("trader"), const_cast<char*>("secret"), &rev, 99,
                                                OnOpenIgnore, OnBrokenIgnore, 1, nullptr, nullptr);
        ASSERT_GT(conv, 0);
        std::atomic<bool> stop{false};
        std::atomic<int> made{0};
        std::thread maker([&] {
            while (!stop.load()) {
                QVTransactionID id{};
                if (QVMakeTransactionIDExt(conv, kFastOrder, &id) == 0) made++;
            }
        });
        while (made.load() == 0) std::this_thread::yield();
        GC_LOGIN_RESRec res{};
        res.SocketID = static_cast<unsigned long>(conv);
        res.SIB.Result = SIB_LoginInvalVER;
        res.SIB.Revision = 2;
        qvtest::GatewayInjectAnswer(GC_LOGIN_RES_ID, &res, conv, 1);
        for (int pass = 0; pass < 5; pass++) QVRun();
        stop.store(true);
        maker.join();
        ConversIds ids{};
        ASSERT_TRUE(CopyConversIds(static_cast<unsigned long>(conv), &ids));
        EXPECT_EQ(ids.IXOLayer, 1);
        ASSERT_EQ(QVCloseConversation(conv), 0);
    }
}

}  // namespace
