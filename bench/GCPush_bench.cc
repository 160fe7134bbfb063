// One class action of 40 fields pushed to 100 live subscribers of one connection: the push builds
// the message once and patches each subscriber's key, against the send layer encoding it for each
// subscriber, and against 100 bare transport sends of the built bytes with the push's own
// urgency (so that all three join their messages into blocks the same way). Heap allocations per
// push counted.
#include <benchmark/benchmark.h>

#include "AllocSeam.h"
#include "GCBenchNet.h"
#include "GCServeSide.h"

namespace {

using namespace gcbench;

constexpr int kSubscribers = 100;

// 100 plain extended subscribers of the wide class, keys 1..100, live from the start.
struct Subscribed {
    explicit Subscribed(Net& net) {
        static bool done = [&] {
            GCSetSubscribeEntity(kApp, kWideID, 0);
            hipx::SetNextSubscribeKey(1);
            SubscribeFilterInfoRec r{};
            r.ClassID = kWideID;
            for (int i = 0; i < kSubscribers; i++)
                GCSetSubscribeUserE(net.prot, net.conn, kApp, kWideID, &r, nullptr, 2, nullptr, 0);
            return true;
        }();
        (void)done;
    }
};

long g_ts[2] = {1, 1};

void BM_PushBuiltOnce(benchmark::State& state) {
    Net net;
    Subscribed subs(net);
    LTUD ts[2] = {1, 1};
    long allocs = 0;
    for (auto _ : state) {
        allocseam::Reset();
        GCNotifyUpdate(kEngine, kApp, EntityADD, kWideID, &net.e.obj, 1, ts, nullptr);
        allocs += allocseam::Count();
        net.DropQueued();
        net.Drain(state);
    }
    state.counters["allocs/push"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    state.counters["subscribers"] = kSubscribers;
}
BENCHMARK(BM_PushBuiltOnce);

void BM_EncodePerSubscriberBaseline(benchmark::State& state) {
    Net net;
    for (auto _ : state) {
        for (unsigned long key = 1; key <= kSubscribers; key++)
            GCSendActionEntity(net.prot, net.conn, EntityADD, kApp, kWideID, &net.e.obj, 1, g_ts, key, nullptr, 2, 0,
                               nullptr, nullptr, 0, SENDING);
        net.DropQueued();
        net.Drain(state);
    }
}
BENCHMARK(BM_EncodePerSubscriberBaseline);

void BM_BareSendsBaseline(benchmark::State& state) {
    Net net;
    unsigned long len = 0;
    char* pdu = GCMakeActionEntityPDU(kApp, EntityADD, kWideID, &net.e.obj, 1, g_ts, &len, 2, 0, 1, nullptr, 0);
    std::vector<char> bytes(pdu, pdu + len);
    for (auto _ : state) {
        // Sent as the push sends: joined into the open block, written when the block is full.
        for (int i = 0; i < kSubscribers; i++)
            benchmark::DoNotOptimize(DTSendMessage(net.prot, net.conn, bytes.data(), static_cast<DTDWORD>(bytes.size()),
                                                   nullptr, 0, OSPSendUrgent));
        net.DropQueued();
        net.Drain(state);
    }
}
BENCHMARK(BM_BareSendsBaseline);

}  // namespace
