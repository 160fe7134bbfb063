// The host side of the benchmarks against the C++ feeder: the bench classes (laid out as
// bench/feeder_fixture.py describes them to the peer), the library started, one conversation to
// the feeder, subscriptions, and a host loop of poll on the conversation's socket, then QVRun.
#ifndef BENCH_FEEDERHOST_H
#define BENCH_FEEDERHOST_H

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <string>

#include "FastOrder.h"
#include "GatewayFeeder.h"
#include "QVApi.h"

namespace benchfeed {

inline constexpr unsigned long kQuote = 5701, kOrder = 5702, kFast = 30014;
struct Order {
    char Account[16];
    long Qty;
    double Price;
    unsigned long U[8];
};

inline const char* kClasses =
    "STRUCT BQuote 5701\n  STRING Code[15]\n"
    "  ULONG F0\n  ULONG F1\n  ULONG F2\n  ULONG F3\n  ULONG F4\n  ULONG F5\n  ULONG F6\n  ULONG F7\n"
    "  ULONG F8\n  ULONG F9\n  ULONG F10\n  ULONG F11\n  ULONG F12\n  ULONG F13\n  ULONG F14\n  ULONG F15\n"
    "  ULONG F16\n  ULONG F17\n  ULONG F18\n  ULONG F19\n  ULONG F20\n  ULONG F21\n  ULONG F22\nENDSTRUCT\n"
    "STRUCT BOrder 5702\n  STRING Account[15]\n  LONG Qty\n  DOUBLE Price\n"
    "  ULONG U0\n  ULONG U1\n  ULONG U2\n  ULONG U3\n  ULONG U4\n  ULONG U5\n  ULONG U6\n  ULONG U7\nENDSTRUCT\n"
    "STRUCT TFastOrder 30014\n  LONG Qty\n  DOUBLE Price\n  STRING Account[15]\n  LONG Flags[8]\nENDSTRUCT\n";

inline GatewayFeeder& Feeder() {
    static GatewayFeeder f;
    return f;
}

// --- The host side ------------------------------------------------------------------------------

inline long gConv = 0;
inline void OnOpen(long conv, long result, QVOpenResStruct*) { gConv = result == 0 ? conv : -1; }
inline std::atomic<long> gBroken{0};
inline void OnBroken(long, QVBrokenTypeEnum) { gBroken++; }
inline long gSubAnswers = 0, gSubFailed = 0;
inline void OnSubAnswer(long, unsigned long, long result, QVSubscribeResStruct*) {
    gSubAnswers++;
    gSubFailed += result != 0;
}
inline long gDelivered = 0;
inline void OnNotify(long, unsigned long, QVEventTypeEnum event, QVNotifySubscribeResStruct*) {
    if (event == QVClassInstance) gDelivered++;
}
inline long gResults = 0, gResultsNotOK = 0;
inline void OnResult(long, unsigned long, QVSendTransactionResStruct* res) {
    gResults++;
    gResultsNotOK += res == nullptr || res->TransactionStatus != QVTransOK;
}

// One turn of a host's loop: wait for the conversation's socket (at most ms), then one pass.
inline void PollThenRun(int ms) {
    pollfd p{static_cast<int>(QVGetConversationSocket(gConv)), POLLIN, 0};
    if (p.fd >= 0) poll(&p, 1, ms);
    QVRun();
}

template <class Done>
inline bool PumpUntil(Done done, int64_t limitNs = 10'000'000'000) {
    const int64_t until = NowNs() + limitNs;
    while (!done()) {
        if (NowNs() > until || gConv <= 0) return false;
        PollThenRun(10);
    }
    return true;
}

inline bool StartLibrary() {
    std::string text = kClasses;
    ParseErrorRec err{};
    if (QVInitExt(nullptr, nullptr) != 0 || QVExtendClass(QVParseD(text.data(), 1, nullptr, nullptr, &err)) != 0 ||
        QVStart() != 0) {
        std::fprintf(stderr, "library not started: %s\n", err.error);
        return false;
    }
    return true;
}

inline bool OpenConversation(int port) {
    QVRevision rev{1, 0, 0};
    gConv = 0;
    const long conv = QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port),
                                            QVUserTrader, 7, const_cast<char*>("bench"), const_cast<char*>("pw"), &rev,
                                            0, OnOpen, OnBroken, 1, nullptr, nullptr);
    if (conv <= 0) return false;
    const int64_t until = NowNs() + 10'000'000'000;
    // The pass first: the login leaves in the pass after the open, not on anything read.
    for (;;) {
        QVRun();
        if (gConv != 0 || NowNs() > until) break;
        pollfd p{static_cast<int>(QVGetConversationSocket(conv)), POLLIN, 0};
        if (p.fd >= 0) poll(&p, 1, 10);
    }
    return gConv > 0;
}

// The library, one conversation to the feeder, and the subscriptions opened so far.
struct Host {
    bool ok = false;
    long subscriptions = 0;
    unsigned long plainKey = 0;
    unsigned long maskedKeys[5] = {};  // by flow
    QVTransactionID tid{};
    Host() {
        if (!Feeder().ok() || !StartLibrary()) return;
        ok = OpenConversation(Feeder().Port());
        if (!ok) {
            std::fprintf(stderr, "no conversation to the feeder\n");
            return;
        }
        ok = QVMakeTransactionIDExt(gConv, kOrder, &tid) == 0;
    }
    // The plain subscription the update flows go to (opened on first use; keys are numbered by
    // the feeder from 1), and a masked one of each flow (the plain flow's by default), which leaves
    // out F1, F4, ... F22 as the fixture's masked updates do.
    unsigned long PlainKey() {
        if (plainKey == 0) plainKey = Subscribe(nullptr);
        return plainKey;
    }
    unsigned long MaskedKey(QVSubscribeFlowEnum flow = QVFlowAll) {
        unsigned long& key = maskedKeys[static_cast<size_t>(flow) % std::size(maskedKeys)];
        if (key != 0) return key;
        // A new mask leaves every field out: the fields named here are the ones that travel.
        QVMask mask = QVCreateMask(kQuote);
        QVAddFieldToMask(mask, const_cast<char*>("Code"));
        for (int f = 0; f < 23; f++) {
            if (f % 3 == 1) continue;
            std::string name = "F" + std::to_string(f);
            QVAddFieldToMask(mask, name.data());
        }
        key = Subscribe(mask, flow);
        QVDestroyMask(mask);
        return key;
    }
    // Opens one subscription to the quote class; its key at the feeder, 0 on failure.
    unsigned long Subscribe(QVMask mask, QVSubscribeFlowEnum flow = QVFlowAll) {
        const long before = gSubAnswers;
        if (QVStartSubscribeClassExt(gConv, QVComunicationModeDefault, flow, kQuote, 0, nullptr, QVQueryAll, 0,
                                     nullptr, nullptr, OnSubAnswer, OnNotify, 1, 0, mask) <= 0)
            return 0;
        if (!PumpUntil([&] { return gSubAnswers > before; }) || gSubFailed != 0) return 0;
        return static_cast<unsigned long>(++subscriptions);
    }
    // The next transaction identifier of the conversation, made once and then counted on, so
    // that a run is not held to the identifiers one second of the clock allows.
    QVTransactionID NextID() {
        if (++tid.TimeStamp[1] > 0xFFFF) {
            tid.TimeStamp[1] = 1;
            tid.TimeStamp[0]++;
        }
        return tid;
    }
    // This process's resident size in KB.
    static long ResidentKB() {
        long pages = 0, resident = 0;
        FILE* f = std::fopen("/proc/self/statm", "r");
        if (f == nullptr) return 0;
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
        return resident * (sysconf(_SC_PAGESIZE) / 1024);
    }
};

inline Host& TheHost() {
    static Host h;
    return h;
}

}  // namespace benchfeed

#endif
