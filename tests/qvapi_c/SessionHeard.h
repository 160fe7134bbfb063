// What a sweep's host heard of its conversations through the callbacks of a whole session (the
// opens and ends of each conversation, and counts of the answers, updates, query calls, rows and
// transaction results), and a fixture that drives the session against the gateway test peer
// while its conversation lives.
#ifndef QV_TESTS_QVAPI_C_SESSIONHEARD_H
#define QV_TESTS_QVAPI_C_SESSIONHEARD_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "GatewayPeerProcess.h"
#include "QVApi.h"
#include "QuoteClass.h"

namespace qvapitest {

struct Heard {
    int opens = 0;
    long openResult = 1;
    int ends = 0;
};
inline std::map<long, Heard> gHeard;
inline size_t gAnswers = 0, gNotices = 0, gQueryCalls = 0, gRows = 0, gResults = 0;

inline void OnOpen(long conv, long result, QVOpenResStruct*) {
    Heard& h = gHeard[conv];
    h.opens++;
    h.openResult = result;
}
inline void OnBroken(long conv, QVBrokenTypeEnum) { gHeard[conv].ends++; }
inline void OnAnswer(long, unsigned long, long, QVSubscribeResStruct*) { gAnswers++; }
inline void OnNotify(long, unsigned long, QVEventTypeEnum, QVNotifySubscribeResStruct*) { gNotices++; }
inline void OnQueryCreate(long, unsigned long, QVQueryCreateResStruct*) { gQueryCalls++; }
inline void OnRow(long, QVQueryNotifyStruct*) { gRows++; }
inline void OnDestroy(long, unsigned long, unsigned long, QVQueryDestroyEnum) { gQueryCalls++; }
inline void OnResult(long, unsigned long, QVSendTransactionResStruct*) { gResults++; }

// Each open and each end heard of at most once, and a refused open without an end. (A close
// between the login's answer and the open callback ends what the host never heard open: its end
// alone is told.)
inline void ExpectEachHeardOnce() {
    for (const auto& [conv, h] : gHeard) {
        SCOPED_TRACE("conversation " + std::to_string(conv));
        EXPECT_LE(h.opens, 1);
        EXPECT_LE(h.ends, 1);
        if (h.opens == 1 && h.openResult != 0) {
            EXPECT_EQ(h.ends, 0) << "a refused open has no end";
        }
    }
}

class PeerSession : public ::testing::Test {
  protected:
    // The conversation is neither refused nor ended, as the host's callbacks tell.
    static bool HeardAlive(long conv) {
        const auto it = gHeard.find(conv);
        return it == gHeard.end() || (it->second.ends == 0 && (it->second.opens == 0 || it->second.openResult == 0));
    }
    virtual bool Alive(long conv) { return HeardAlive(conv); }
    // Pumps until cond holds or the conversation ends; whether it is still there with cond true.
    // The deadline only bounds a wait for what never comes: on a loaded machine (a sanitizer build
    // beside other builds) a login took more than 5 s, and once more than 10 s at a load of 50.
    bool Until(long conv, const std::function<bool()>& cond) {
        peer.PumpUntil([&] { return cond() || !Alive(conv); }, qvtest::Scaled(std::chrono::seconds(30)));
        return Alive(conv) && cond();
    }
    // The next message of class cls the peer receives whose field has that value (an earlier
    // run's messages, left behind by its end, are passed over), while the conversation lives.
    std::map<std::string, std::string> Recv(long conv, int cls, const char* field = nullptr,
                                            const std::string& value = "") {
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(10));
        while (Alive(conv) && std::chrono::steady_clock::now() < end) {
            auto m = peer.Recv(cls, std::chrono::milliseconds(20));
            if (!m.empty() && (field == nullptr || m[field] == value)) return m;
        }
        return {};
    }

    // A quote added by a transaction, the peer's answer to it, and its result at the host: true
    // when the result came while the conversation lived.
    bool Transaction(long conv) {
        QVTransactionID id{};
        if (QVMakeTransactionIDExt(conv, kQuote, &id) != 0) return false;
        PQuote o{9, 9.5, "tx"};
        if (QVSendTransactionExt(conv, &id, QVEntityADD, kQuote, 1, &o, OnResult, 0, nullptr, 71) != 0) return false;
        if (Recv(conv, 98, "ReqID", "71").empty()) return false;
        peer.Cmd("tx result=0 reason=0");
        const size_t results = gResults + 1;
        return Until(conv, [results] { return gResults >= results; });
    }

    osptest::GatewayPeer peer{{"--listen", "0"}};
    long port = 0;
};

}  // namespace qvapitest

#endif
