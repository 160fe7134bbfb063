// Many conversations at once through the public interface: 100 conversations to one gateway test
// peer on loopback, 10 subscriptions each, and a stream of updates (1,000,000 in all unless
// QV_SCALE_UPDATES says fewer) whose objects carry a sequence number per subscription. The host
// checks that none is lost, duplicated or out of order, prints its heap per conversation and per
// subscription, and checks that closing every conversation gives all of that heap back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "GatewayPeerProcess.h"
#include "HostHeap.h"
#include "LibraryStart.h"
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
    // The library is started once for the process (a repeated run starts it no second time).
    static void SetUpTestSuite() {
        static bool started = false;
        if (started) return;
        started = true;
        setenv("QV_GW_PEER", QV_GW_PEER_SCRIPT, 0);
        qvapitest::StartLibrary(kClasses, nullptr, kSeqClass, sizeof(SeqUpdate));
    }

    // The heap in use once the peer's event lines kept so far are dropped: only the library's
    // and the callbacks' own records count.
    size_t Heap() {
        peer.seen.clear();
        peer.seen.shrink_to_fit();
        return qvtest::HeapInUse();
    }

    // Heap figures of one round, in bytes.
    struct Round {
        size_t perConversation = 0, perSubscription = 0, open = 0, afterClose = 0;
        double seconds = 0;
    };

    // 100 conversations of 10 subscriptions each, perSub updates on each subscription, every one
    // checked, then every conversation closed.
    void RunRound(long perSub, Round& r) {
        gSubs.assign(kConversations * kSubscriptions, Sub{});
        gOpened.clear();
        gOpened.reserve(kConversations);
        gUpdates = gLost = gBackwards = gForeign = gBroken = 0;
        std::vector<long> convs;
        convs.reserve(kConversations);
        const size_t heapBefore = Heap();
        size_t convHeap = 0, subHeap = 0;
        // One conversation at a time, its subscriptions right after its login: the peer answers
        // on its newest connection, each subscription as it arrives with the next key.
        for (int c = 0; c < kConversations; c++) {
            const size_t h0 = Heap();
            QVRevision rev{1, 0, 0};
            const long conv = QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port),
                                                    QVUserTrader, c + 1, const_cast<char*>("scale"),
                                                    const_cast<char*>("pw"), &rev, 0, OnOpen, OnBroken, 1, nullptr,
                                                    nullptr);
            ASSERT_GT(conv, 0) << "conversation " << c;
            ASSERT_FALSE(peer.Recv(100).empty()) << "conversation " << c;
            peer.Cmd("login ok");
            peer.Cmd("subeach");
            ASSERT_TRUE(peer.PumpUntil([&] { return gOpened.size() == convs.size() + 1; }));
            ASSERT_EQ(gOpened.back(), conv);
            convs.push_back(conv);
            const size_t h1 = Heap();
            for (int k = 1; k <= kSubscriptions; k++) {
                const unsigned long req = static_cast<unsigned long>(c * kSubscriptions + k);
                Sub& s = gSubs[req - 1];
                s.conv = conv;
                s.key = static_cast<unsigned long>(k);
                s.id = QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVFlowAll, kSeqClass, 0, nullptr,
                                                QVQueryAll, 0, nullptr, nullptr, OnAnswer, OnNotify, req, 0, nullptr);
                ASSERT_GT(s.id, 0);
            }
            const size_t first = static_cast<size_t>(c * kSubscriptions);
            ASSERT_TRUE(peer.PumpUntil([&] {
                for (int k = 0; k < kSubscriptions; k++)
                    if (!gSubs[first + k].started) return false;
                return true;
            }));
            const size_t h2 = Heap();
            convHeap += h1 - h0;
            subHeap += h2 - h1;
        }
        r.open = Heap() - heapBefore;
        r.perConversation = convHeap / kConversations;
        r.perSubscription = subHeap / (kConversations * kSubscriptions);

        const auto t0 = std::chrono::steady_clock::now();
        peer.Cmd("seqfeed keys=" + std::to_string(kSubscriptions) + " n=" + std::to_string(perSub));
        const long expected = perSub * kConversations * kSubscriptions;
        // Bounded by progress: the stream has failed when nothing arrives for a while.
        for (long seenAt = -1; gUpdates < expected && gUpdates != seenAt;) {
            seenAt = gUpdates;
            peer.PumpUntil([&] { return gUpdates >= expected || gUpdates > seenAt + 50000; },
                           std::chrono::seconds(20));
        }
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(gUpdates, expected);
        EXPECT_EQ(gLost, 0);
        EXPECT_EQ(gBackwards, 0);
        EXPECT_EQ(gForeign, 0);
        EXPECT_EQ(gBroken, 0);
        for (const Sub& s : gSubs) {
            ASSERT_EQ(s.next, static_cast<unsigned long>(perSub) + 1) << "subscription " << s.id;
        }

        // Each conversation closed is told so through its broken callback.
        for (long conv : convs) EXPECT_EQ(QVCloseConversation(conv), 0);
        for (int i = 0; i < 50; i++) peer.Pump(std::chrono::milliseconds(1));
        EXPECT_EQ(gBroken, kConversations);
        r.afterClose = Heap();
    }

    osptest::GatewayPeer peer{{"--listen", "0"}};
    long port = 0;
};

// The transport keeps a bounded stock of its buffers for reuse, filled by the first round's
// stream: a second round of the same conversations and subscriptions must end with no more heap
// in use than the first, or closing kept something of each conversation.
TEST_F(Scale, HundredConversationsThousandSubscriptionsEveryUpdateInOrder) {
    const long total = Setting("QV_SCALE_UPDATES", 1000000);
    const long perSub = total / (kConversations * kSubscriptions);
    ASSERT_GT(perSub, 0);
    peer.pump_step = [] { QVRun(); };
    port = peer.Port();
    ASSERT_GT(port, 0);

    Round first, second;
    RunRound(perSub, first);
    ASSERT_FALSE(HasFailure());
    std::printf("%ld updates to %d subscriptions on %d conversations in %.2f s (%.0f updates/s)\n", gUpdates,
                kConversations * kSubscriptions, kConversations, first.seconds,
                static_cast<double>(gUpdates) / first.seconds);
    std::printf("host heap: %zu bytes per conversation, %zu bytes per subscription (%zu bytes for all of them)\n",
                first.perConversation, first.perSubscription, first.open);
    RunRound(10, second);
    ASSERT_FALSE(HasFailure());
    const long growth = static_cast<long>(second.afterClose) - static_cast<long>(first.afterClose);
    std::printf("host heap after closing a second round against after the first: %+ld bytes\n", growth);
    EXPECT_LE(growth, static_cast<long>(first.open / 100)) << "closing kept more than 1 % of what the conversations held";
}

}  // namespace
