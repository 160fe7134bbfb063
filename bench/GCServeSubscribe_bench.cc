// A subscription started and stopped by a client's request on one connection while other
// connections hold some thousands of subscriptions of the same class: the start (its bound's
// count, its new key, its place among the class's subscribers) and the stop cost the same however
// many the others hold. The run without others is the baseline.
#include <benchmark/benchmark.h>

#include "GCBenchNet.h"
#include "GCServeSide.h"

namespace {

using namespace gcbench;

constexpr unsigned long kFarProtocol = 4242;  // the others' sockets: a protocol nobody serves
constexpr int kFarSockets = 40;

void BM_StartStopBesideOthers(benchmark::State& state) {
    Net net;
    // The socket is one the engine opened: a serving peer module lets it serve requests.
    GCG.ModuleID[4] = static_cast<int>(kApp);
    GCSetSubscribeEntity(kApp, kWideID, 0);
    hipx::SetNextSubscribeKey(2000000);
    SubscribeFilterInfoRec others{};
    others.ClassID = kWideID;
    for (long i = 0; i < state.range(0); i++)
        GCSetSubscribeUserE(kFarProtocol, static_cast<DTDWORD>(1 + i % kFarSockets), kApp, kWideID, &others, nullptr, 2,
                            nullptr, 0);
    const unsigned long key = 1;
    SIB_EXT_SUBSCRIBE_START_REQRec start{};
    start.ClassID = kWideID;
    start.ChannelID = net.chan;
    SIB_EXT_SUBSCRIBE_STOP_REQRec stop{};
    stop.ClassID = kWideID;
    stop.SubscribeKey = key;
    bool checked = false;
    for (auto _ : state) {
        hipx::SetNextSubscribeKey(key);
        GCMMsgExtSubscribeStartReq(static_cast<long>(net.prot), static_cast<long>(net.conn), &start, sizeof start);
        if (!checked) {
            checked = true;
            if (hipx::SubscriptionsOfSocket(static_cast<long>(net.prot), static_cast<long>(net.conn)) != 1) {
                state.SkipWithError("the start was refused");
                break;
            }
        }
        GCMMsgExtSubscribeStopReq(static_cast<long>(net.prot), static_cast<long>(net.conn), &stop, sizeof stop);
        net.DropQueued();
        net.Drain(state);
    }
    for (int s = 1; s <= kFarSockets; s++) GCResetAllSubscribeUserE(kFarProtocol, static_cast<DTDWORD>(s));
    GCG.ModuleID[4] = -1;
    state.counters["others"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_StartStopBesideOthers)->Arg(0)->Arg(1000)->Arg(10000)->Arg(40000);

}  // namespace
