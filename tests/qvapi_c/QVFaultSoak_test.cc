// Faults at random points, many times over, through the public interface: the gateway test peer
// drops the connection, stalls, or sends a truncated block somewhere in the login, the
// subscription image, the update stream or a burst of transactions, and the host opens a new
// conversation each time. Every transaction sent gets exactly one result (status 5 when lost with
// its connection), every conversation one open callback and at most one broken callback, and the
// heap comes back to where it was. Seeded: the seed is printed, and QV_SOAK_SEED=<seed> repeats a
// run (QV_SOAK_ITERATIONS sets how many faults, 200 by default).
//
// The heap is read at the start of each of the first iterations after a warm-up and of each of
// the last, and the lowest figures of the two stretches are compared: a conversation that leaks
// raises every later figure, while memory the library holds from one conversation into the
// next raises only the figures it happens to be held at. The transport's stock of block memory
// kept for reuse (32 KB a block, which a loaded run fills further, late) is not counted, nor are
// its receive records kept for reuse (as many as the longest queue the pump met, which a loaded
// machine lengthens, late): they are freed before every reading. Nor is what the allocator keeps
// for reuse by this thread: glibc counts the chunks of its per-thread cache as in use, and which
// sizes a run leaves there follows how the reads were cut, which a loaded machine changes, so the
// cache is filled before every reading and each counts it full.
// The test's own records are sized before the first reading, so that they take no heap while it
// is measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "DTInternal.h"
#include "GatewayPeerProcess.h"
#include "HostHeap.h"
#include "LibraryStart.h"
#include "QVApi.h"

namespace {

constexpr unsigned long kQuote = 5801, kOrder = 5802;
constexpr long kNoSuchConversation = -15;  // what a call on a conversation that is gone returns
const char kClasses[] = R"(
STRUCT SoakQuote 5801
  ULONG Id
  DOUBLE Px
ENDSTRUCT
STRUCT SoakOrder 5802
  LONG Qty
  DOUBLE Price
ENDSTRUCT
)";
struct SoakOrder {
    long Qty;
    double Price;
};

unsigned long Setting(const char* name, unsigned long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoul(v, nullptr, 10) : fallback;
}

// What the callbacks saw, by conversation opened and by transaction request id. One conversation
// is open at a time; the transport may give a later one the number of an earlier one.
struct Conv {
    long id = 0;
    int opens = 0, broken = 0;
    long openResult = 1;
};
std::vector<Conv> gConvs;
long gStray = 0;  // callbacks for another conversation than the current one
Conv* Current(long conv) {
    if (gConvs.empty() || gConvs.back().id != conv) {
        ++gStray;
        return nullptr;
    }
    return &gConvs.back();
}
struct Tx {
    int results = 0;
    int status = -1;
    int wanted = -1;  // the status its result must carry, -1 for a request never sent
};
std::vector<Tx> gTxs;  // by request id
long gAnswered = 0, gSent = 0;  // requests with a result, requests sent
long gNotices = 0, gSubAnswers = 0;

void OnOpen(long conv, long result, QVOpenResStruct*) {
    if (Conv* c = Current(conv)) {
        c->opens++;
        c->openResult = result;
    }
}
void OnBroken(long conv, QVBrokenTypeEnum) {
    if (Conv* c = Current(conv)) c->broken++;
}
void OnResult(long, unsigned long reqID, QVSendTransactionResStruct* res) {
    if (reqID >= gTxs.size()) {
        ++gStray;
        return;
    }
    Tx& t = gTxs[reqID];
    if (t.results++ == 0) ++gAnswered;
    t.status = static_cast<int>(res->TransactionStatus);
}
void OnAnswer(long, unsigned long, long, QVSubscribeResStruct*) { ++gSubAnswers; }
void OnNotify(long, unsigned long, QVEventTypeEnum event, QVNotifySubscribeResStruct*) {
    if (event == QVClassInstance || event == QVClassIdle) ++gNotices;
}

enum Phase { kLogin, kImage, kUpdates, kTransactions };
enum Fault { kDrop, kStall, kTruncate };
const char* const kPhaseNames[] = {"login", "image", "updates", "transactions"};
const char* const kFaultNames[] = {"drop", "stall", "truncated block"};

class Soak : public ::testing::Test {
  protected:
    // The library is started once for the process (a repeated run starts it no second time).
    static void SetUpTestSuite() {
        static bool started = false;
        if (started) return;
        started = true;
        setenv("QV_GW_PEER", QV_GW_PEER_SCRIPT, 0);
        qvapitest::StartLibrary(kClasses);
    }

    // The command that ends the phase with the fault: the connection dropped, or cut inside the
    // block that the given command sends.
    std::string Breaking(Fault f, const std::string& command) {
        if (f == kDrop) return "disconnect";
        return "cut bytes=" + std::to_string(1 + rng() % 200) + " " + command;
    }
    std::string Stall() { return "stall ms=" + std::to_string(5 + rng() % 40); }
    bool Until(const std::function<bool()>& cond) { return peer.PumpUntil(cond, std::chrono::seconds(10)); }
    // The heap in use once the peer's event lines kept so far are dropped, without the block
    // memory and the receive records the transport keeps for reuse: bounded stocks, which the
    // most blocks ever in flight at once on this (the pump's) thread set, and a loaded machine
    // lets more pile up.
    size_t Heap() {
        peer.seen.clear();
        peer.seen.shrink_to_fit();
        if (!qvtest::kHeapKnown) return 0;
        qvdt::DrainRecycledRecords();
        FillAllocatorCache();
        return qvtest::HeapInUse() - qvdt::KeptBlockMemory();
    }
    // Takes and gives back more chunks of every size the allocator caches per thread (up to 1 KB
    // in steps of 16 bytes, 7 of each by default) than the cache holds: it is full afterwards,
    // whatever the run left in it.
    static void FillAllocatorCache() {
        // Called through pointers the compiler cannot see through, so that no pair is left out.
        static void* (*volatile const take)(size_t) = std::malloc;
        static void (*volatile const give)(void*) = std::free;
        constexpr int kSizes = 64, kEach = 16;
        void* taken[kSizes][kEach];
        for (int i = 0; i < kSizes; i++)
            for (void*& p : taken[i]) p = take(24 + 16 * static_cast<size_t>(i));
        for (auto& size : taken)
            for (void* p : size) give(p);
    }

    std::mt19937_64 rng;
    osptest::GatewayPeer peer{{"--listen", "0"}};
    unsigned long nextReq = 1;
};

TEST_F(Soak, FaultsAtRandomPointsAndReopen) {
    const unsigned long seed = Setting("QV_SOAK_SEED", std::random_device{}());
    const unsigned long iterations = Setting("QV_SOAK_ITERATIONS", 200);
    std::printf("fault soak: seed %lu, %lu iterations (QV_SOAK_SEED=%lu repeats this run)\n", seed, iterations, seed);
    std::fflush(stdout);
    rng.seed(seed);
    peer.pump_step = [] { QVRun(); };
    const long port = peer.Port();
    ASSERT_GT(port, 0);
    // The heap from the end of the warm-up, when the transport's stock of buffers for reuse and
    // the library's tables have reached their sizes, and over the last iterations: the lowest
    // figure of each stretch. The warm-up begins with every fault in every phase once, in order,
    // so that what the library makes at the first use of a road (a send buffer kept for the next
    // transaction, say) is there before the first reading however the seed falls.
    const unsigned long warmUp = std::min(20ul, iterations / 4);
    const unsigned long sweep = std::min(4ul * 3, warmUp);
    const unsigned long stretch = std::max(1ul, std::min(10ul, iterations / 4));
    const unsigned long lateFrom = iterations - stretch;
    size_t heapEarly = SIZE_MAX, heapLate = SIZE_MAX;
    constexpr unsigned long kMostPerBurst = 16;
    gTxs.assign(kMostPerBurst * iterations + 1, Tx{});
    gConvs.reserve(iterations);
    int counts[4][3] = {};

    for (unsigned long it = 0; it < iterations; it++) {
        if (it >= warmUp && it < warmUp + stretch) heapEarly = std::min(heapEarly, Heap());
        if (it >= lateFrom) heapLate = std::min(heapLate, Heap());
        const auto phase = static_cast<Phase>(it < sweep ? it % 4 : rng() % 4);
        const auto fault = static_cast<Fault>(it < sweep ? it / 4 : rng() % 3);

        const int point = static_cast<int>(rng() % 8);  // how far into the phase the fault comes
        counts[phase][fault]++;
        SCOPED_TRACE("seed " + std::to_string(seed) + " iteration " + std::to_string(it) + ": " + kFaultNames[fault] +
                     " in the " + kPhaseNames[phase] + " at point " + std::to_string(point));
        QVRevision rev{1, 0, 0};
        const long conv = QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port),
                                                QVUserTrader, 1, const_cast<char*>("soak"), const_cast<char*>("pw"),
                                                &rev, 0, OnOpen, OnBroken, 1, nullptr, nullptr);
        ASSERT_GT(conv, 0);
        gConvs.push_back(Conv{conv});
        const Conv& cur = gConvs.back();
        ASSERT_FALSE(peer.Recv(100).empty());
        bool broken = fault != kStall;  // whether the peer ends this connection

        if (phase == kLogin) {
            if (fault == kStall) peer.Cmd(Stall());
            peer.Cmd(fault == kStall ? "login ok" : Breaking(fault, "login ok"));
            ASSERT_TRUE(Until([&] { return cur.opens > 0; }));
            EXPECT_EQ(cur.openResult == 0, fault == kStall) << "open result " << cur.openResult;
        } else {
            peer.Cmd("login ok");
            ASSERT_TRUE(Until([&] { return cur.opens > 0; }));
            ASSERT_EQ(cur.openResult, 0);
        }

        if (phase == kImage || phase == kUpdates) {
            const long before = gSubAnswers;
            const long sub = QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVFlowAll, kQuote, 0, nullptr,
                                                      QVQueryAll, 0, nullptr, nullptr, OnAnswer, OnNotify, 1, 0,
                                                      nullptr);
            ASSERT_GT(sub, 0);
            ASSERT_FALSE(peer.Recv(120).empty());
            peer.Cmd("sub ok key=3");
            ASSERT_TRUE(Until([&] { return gSubAnswers > before; }));
            const std::string image = "image key=3 keyid=1 obj=u32:1,dbl:1.5 n=";
            const std::string update = "update key=3 ca=2 obj=u32:1,dbl:2.5 count=";
            if (phase == kImage) {
                peer.Cmd(image + std::to_string(point * 3));
                if (fault == kStall) {
                    peer.Cmd(Stall());
                    peer.Cmd(image + "5");
                    peer.Cmd("idle key=3");
                } else {
                    peer.Cmd(Breaking(fault, image + "4"));
                }
            } else {
                peer.Cmd(image + "5");
                peer.Cmd("idle key=3");
                peer.Cmd(update + std::to_string(point * 20));
                if (fault == kStall) {
                    peer.Cmd(Stall());
                    peer.Cmd(update + "20");
                } else {
                    peer.Cmd(Breaking(fault, update + "3"));
                }
            }
            if (fault == kStall) {
                const long target = gNotices + (phase == kImage ? point * 3 + 6 : 6 + point * 20 + 20);
                EXPECT_TRUE(Until([&] { return gNotices >= target; })) << gNotices << " of " << target;
            }
        }

        if (phase == kTransactions) {
            peer.Cmd("txqueue");
            ASSERT_FALSE(peer.Wait("ARMED").empty());
            const int burst = 4 + static_cast<int>(rng() % (kMostPerBurst - 4));
            const int answered = fault == kStall ? burst : std::min(point, burst);
            for (int i = 0; i < burst; i++) {
                SoakOrder o{i + 1, 10.0 + i};
                QVTransactionID id{};
                ASSERT_EQ(QVMakeTransactionIDExt(conv, kOrder, &id), 0);
                const unsigned long req = nextReq++;
                ASSERT_EQ(QVSendTransactionExt(conv, &id, QVEntityADD, kOrder, 1, &o, OnResult, 0, nullptr, req), 0);
                gTxs[req].wanted = i < answered ? QVTransOK : QVTransConversationClosed;
                ++gSent;
            }
            ASSERT_FALSE(peer.Wait("QUEUED " + std::to_string(burst)).empty());
            if (fault == kStall) {
                peer.Cmd("txanswer n=" + std::to_string(answered / 2));
                peer.Cmd(Stall());
                peer.Cmd("txanswer n=" + std::to_string(burst));
            } else {
                peer.Cmd("txanswer n=" + std::to_string(answered));
                // A truncated block carries the next answer, which never arrives whole.
                peer.Cmd(Breaking(fault, "txanswer n=1"));
            }
            if (fault == kStall) {
                EXPECT_TRUE(Until([&] { return gAnswered == gSent; }));
            }
        }

        if (broken) {
            // The host learns of the loss by itself; then the conversation is gone.
            EXPECT_TRUE(Until([&] {
                return cur.broken > 0 || (cur.opens > 0 && cur.openResult != 0);
            }));
            EXPECT_TRUE(Until([&] { return gAnswered == gSent; }));
            EXPECT_EQ(QVCloseConversation(conv), kNoSuchConversation);
        } else {
            EXPECT_EQ(QVCloseConversation(conv), 0);
            EXPECT_TRUE(Until([&] { return gAnswered == gSent; }));
        }
        ASSERT_FALSE(HasFatalFailure());
    }

    for (size_t i = 0; i < gConvs.size(); i++) {
        EXPECT_EQ(gConvs[i].opens, 1) << "conversation " << gConvs[i].id << " of iteration " << i;
        EXPECT_LE(gConvs[i].broken, 1) << "conversation " << gConvs[i].id << " of iteration " << i;
    }
    EXPECT_EQ(gStray, 0) << "callbacks for a conversation already gone";
    ASSERT_EQ(gAnswered, gSent);
    int lost = 0;
    for (size_t req = 0; req < gTxs.size(); req++) {
        const Tx& t = gTxs[req];
        if (t.wanted < 0 && t.results == 0) continue;
        EXPECT_EQ(t.results, 1) << "transaction " << req;
        EXPECT_EQ(t.status, t.wanted) << "transaction " << req;
        lost += t.wanted == QVTransConversationClosed;
    }
    std::printf("fault soak: %zu conversations, %ld transactions (%d lost with their connection)\n", gConvs.size(),
                gSent, lost);
    for (int p = 0; p < 4; p++)
        std::printf("  %-12s drop %d, stall %d, truncated %d\n", kPhaseNames[p], counts[p][kDrop], counts[p][kStall],
                    counts[p][kTruncate]);
    // The last close's own reading joins the late stretch.
    for (int i = 0; i < 50; i++) peer.Pump(std::chrono::milliseconds(1));
    heapLate = std::min(heapLate, Heap());
    const long growth = static_cast<long>(heapLate) - static_cast<long>(heapEarly);
    std::printf("host heap, lowest of the last %lu iterations against lowest of iterations %lu to %lu: %+ld bytes\n",
                stretch, warmUp, warmUp + stretch - 1, growth);
    EXPECT_LT(growth, static_cast<long>(64 * std::max(1ul, lateFrom - warmUp)))
        << "the conversations ended left heap behind";
}

}  // namespace
