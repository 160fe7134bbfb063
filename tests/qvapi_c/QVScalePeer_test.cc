// Many conversations at once through the public interface: 100 conversations to one gateway test
// peer on loopback, 10 subscriptions each, and a stream of updates (1,000,000 in all unless
// QV_SCALE_UPDATES says fewer) whose objects carry a sequence number per subscription. The host
// checks that none is lost, duplicated or out of order, prints its heap per conversation and per
// subscription, and checks that closing every conversation gives all of that heap back.
#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/allocator_interface.h>
#endif

#include "GatewayPeerProcess.h"
#include "QVApi.h"

namespace {

constexpr unsigned long kSeqClass = 5701;
constexpr int kConversations = 100;
constexpr int kSubscriptions = 10;  // per conversation
const char kClasses[] = R"(
STRUCT SeqUpdate 5701
  ULONG Key
  ULONG Seq
ENDSTRUCT
)";
struct SeqUpdate {
    unsigned long Key;
    unsigned long Seq;
};

// Bytes of heap in use by the process.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

long Setting(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atol(v) > 0 ? std::atol(v) : fallback;
}

// One subscription as the host tracks it; its request id is its index + 1.
struct Sub {
    long conv = 0, id = 0;
    unsigned long key = 0;     // the gateway's subscription key, carried in each object
    unsigned long next = 1;    // the sequence number expected next
    bool started = false;
};
std::vector<Sub> gSubs;
std::vector<long> gOpened;  // conversation id, or the failing result, per open callback
long gUpdates = 0, gLost = 0, gBackwards = 0, gForeign = 0, gBroken = 0;

void OnOpen(long conv, long result, QVOpenResStruct*) { gOpened.push_back(result == 0 ? conv : result); }
void OnBroken(long, QVBrokenTypeEnum) { ++gBroken; }
void OnAnswer(long, unsigned long reqID, long result, QVSubscribeResStruct*) {
    if (reqID >= 1 && reqID <= gSubs.size() && result == 0) gSubs[reqID - 1].started = true;
}
void OnNotify(long conv, unsigned long reqID, QVEventTypeEnum event, QVNotifySubscribeResStruct* res) {
    if (event != QVClassInstance) return;
    ++gUpdates;
    if (reqID < 1 || reqID > gSubs.size() || res->MarketObject == nullptr) {
        ++gForeign;
        return;
    }
    Sub& s = gSubs[reqID - 1];
    const auto* u = static_cast<const SeqUpdate*>(res->MarketObject);
    if (s.conv != conv || s.id != res->SubscriptionID || u->Key != s.key) {
        ++gForeign;
        return;
    }
    if (u->Seq > s.next) gLost += static_cast<long>(u->Seq - s.next);
    if (u->Seq < s.next) {
        ++gBackwards;  // duplicated or out of order
        return;
    }
    s.next = u->Seq + 1;
}

class Scale : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(QVInitExt(nullptr, nullptr), 0);
        std::string text(kClasses);
        ParseErrorRec err{};
        SkeletonPtr sk = QVParseD(text.data(), 1, nullptr, nullptr, &err);
        ASSERT_NE(sk, nullptr) << err.error;
        ASSERT_EQ(QVExtendClass(sk), 0);
        ObjPtr o = QVFindObj(QVGetModuleSkel(), nullptr, kSeqClass);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(o->ObjSize, sizeof(SeqUpdate));
        ASSERT_EQ(QVStart(), 0);
    }
};

TEST_F(Scale, HundredConversationsThousandSubscriptionsEveryUpdateInOrder) {
    setenv("QV_GW_PEER", QV_GW_PEER_SCRIPT, 0);
    const long total = Setting("QV_SCALE_UPDATES", 1000000);
    const long perSub = total / (kConversations * kSubscriptions);
    ASSERT_GT(perSub, 0);
    osptest::GatewayPeer peer{{"--listen", "0"}};
    peer.pump_step = [] { QVRun(); };
    const long port = peer.Port();
    ASSERT_GT(port, 0);
    gSubs.assign(kConversations * kSubscriptions, Sub{});

    // One conversation at a time, its subscriptions right after its login: the peer answers
    // the newest request on its newest connection.
    const size_t heapBefore = HeapInUse();
    size_t convHeap = 0, subHeap = 0;
    std::vector<long> convs;
    for (int c = 0; c < kConversations; c++) {
        const size_t h0 = HeapInUse();
        QVRevision rev{1, 0, 0};
        const long conv = QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port),
                                                QVUserTrader, c + 1, const_cast<char*>("scale"),
                                                const_cast<char*>("pw"), &rev, 0, OnOpen, OnBroken, 1, nullptr, nullptr);
        ASSERT_GT(conv, 0) << "conversation " << c;
        ASSERT_FALSE(peer.Recv(100).empty()) << "conversation " << c;
        peer.Cmd("login ok");
        ASSERT_TRUE(peer.PumpUntil([&] { return gOpened.size() == convs.size() + 1; }));
        ASSERT_EQ(gOpened.back(), conv);
        convs.push_back(conv);
        const size_t h1 = HeapInUse();
        for (int k = 1; k <= kSubscriptions; k++) {
            const unsigned long req = static_cast<unsigned long>(c * kSubscriptions + k);
            Sub& s = gSubs[req - 1];
            s.conv = conv;
            s.key = static_cast<unsigned long>(k);
            s.id = QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVFlowAll, kSeqClass, 0, nullptr,
                                            QVQueryAll, 0, nullptr, nullptr, OnAnswer, OnNotify, req, 0, nullptr);
            ASSERT_GT(s.id, 0);
            ASSERT_FALSE(peer.Recv(120).empty());
            peer.Cmd("sub ok key=" + std::to_string(k));
            ASSERT_TRUE(peer.PumpUntil([&] { return gSubs[req - 1].started; }));
        }
        const size_t h2 = HeapInUse();
        convHeap += h1 - h0;
        subHeap += h2 - h1;
    }
    const size_t heapOpen = HeapInUse();

    const auto t0 = std::chrono::steady_clock::now();
    peer.Cmd("seqfeed keys=" + std::to_string(kSubscriptions) + " n=" + std::to_string(perSub));
    const long expected = perSub * kConversations * kSubscriptions;
    // Bounded by progress: the stream fails when nothing arrives for a while.
    long seenAt = -1;
    while (gUpdates < expected && gLost == 0) {
        if (gUpdates == seenAt) break;
        seenAt = gUpdates;
        peer.PumpUntil([&] { return gUpdates >= expected || gUpdates > seenAt + 50000; },
                       std::chrono::seconds(20));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(gUpdates, expected);
    EXPECT_EQ(gLost, 0);
    EXPECT_EQ(gBackwards, 0);
    EXPECT_EQ(gForeign, 0);
    EXPECT_EQ(gBroken, 0);
    for (const Sub& s : gSubs) {
        ASSERT_EQ(s.next, static_cast<unsigned long>(perSub) + 1) << "subscription " << s.id;
    }
    std::printf("%ld updates to %d subscriptions on %d conversations in %.2f s (%.0f updates/s)\n", gUpdates,
                kConversations * kSubscriptions, kConversations, secs, static_cast<double>(gUpdates) / secs);
    std::printf("host heap: %.0f bytes per conversation, %.0f bytes per subscription (%zu bytes in all)\n",
                static_cast<double>(convHeap) / kConversations,
                static_cast<double>(subHeap) / (kConversations * kSubscriptions), heapOpen - heapBefore);

    // Closing every conversation gives back what the conversations and subscriptions held (each
    // is told closed through its broken callback).
    for (long conv : convs) EXPECT_EQ(QVCloseConversation(conv), 0);
    std::printf("DEBUG heap after stream before close %+ld\n", static_cast<long>(HeapInUse()) - static_cast<long>(heapBefore));
    for (int i = 0; i < 50; i++) peer.Pump(std::chrono::milliseconds(1));
    std::printf("DEBUG heap after 50 %+ld\n", static_cast<long>(HeapInUse()) - static_cast<long>(heapBefore));
    for (int i = 0; i < 500; i++) peer.Pump(std::chrono::milliseconds(1));
    std::printf("DEBUG heap after 550 %+ld\n", static_cast<long>(HeapInUse()) - static_cast<long>(heapBefore));
    EXPECT_EQ(gBroken, kConversations);
    const size_t heapAfter = HeapInUse();
    std::printf("host heap after closing every conversation: %+ld bytes against before the first open\n",
                static_cast<long>(heapAfter) - static_cast<long>(heapBefore));
    EXPECT_LE(heapAfter, heapBefore + (heapOpen - heapBefore) / 100)
        << "closing kept more than 1 % of what the conversations held";
}

}  // namespace
