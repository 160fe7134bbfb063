// A GC_EXT_CLASS_TRANS_REQ with an object of 40 fields, sent through the module manager to the
// gateway module and on to the bytes the scripted transport writes, against the encodes of header
// and object plus the transport send of the same bytes; heap allocations per message counted.
#include <benchmark/benchmark.h>

#include <cstring>

#include "AllocSeam.h"
#include "GCBenchNet.h"

namespace {

using namespace gcbench;

void BM_EncodeAndSendBaseline(benchmark::State& state) {
    Net net;
    alignas(8) static char buf[32768];
    long allocs = 0;
    for (auto _ : state) {
        allocseam::Reset();
        long head = sizeof buf;
        SKxMsg2NetBuff(GCSkeleton(), nullptr, SIB_EXT_CLASS_TRANS_REQ_ID, &net.e.env.SIB, buf, &head, 1);
        long obj = static_cast<long>(sizeof buf) - head;
        SKxMsg2NetBuff(WideDict(), nullptr, kWideID, &net.e.obj, buf + head, &obj, 0);
        benchmark::DoNotOptimize(DTSendMessage(net.prot, net.conn, buf, static_cast<DTDWORD>(head + obj), nullptr, 0, 0));
        allocs += allocseam::Count();
        net.Drain(state);
    }
    state.counters["allocs/msg"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EncodeAndSendBaseline);

void BM_TransactionThroughTheModule(benchmark::State& state) {
    Net net;
    long allocs = 0;
    for (auto _ : state) {
        allocseam::Reset();
        net.e.env.SocketID = net.sock;
        net.e.env.ChannelID = net.chan;
        net.e.env.SType = GC_OSPTCP;
        benchmark::DoNotOptimize(MLCallModule(kApp, kEngine, EntityADD, GC_EXT_CLASS_TRANS_REQ_ID, &net.e, 0));
        allocs += allocseam::Count();
        net.Drain(state);
    }
    state.counters["allocs/msg"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TransactionThroughTheModule);

// The send layer alone, without the module manager and the dispatcher: where the time goes.
void BM_TransactionThroughTheSendLayer(benchmark::State& state) {
    Net net;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GCSendExtTransaction(static_cast<long>(net.prot), static_cast<long>(net.conn), &net.e.env.SIB));
        net.Drain(state);
    }
}
BENCHMARK(BM_TransactionThroughTheSendLayer);

}  // namespace
