// Updates through the whole receive path: the C++ feeder (bench/GatewayFeeder.h) on loopback
// writes blocks of one pre-encoded update of a 200-byte class from memory, as the gateway test
// peer encoded it, and QVRun reads, decodes and delivers them to the host's notify callback. The
// baseline, in the same run, decodes the same object's wire form with SKNetBuff2Msg. With 1 and
// with 100 subscriptions on the conversation (the updates go to the newest).
#include <benchmark/benchmark.h>

#include <string>

#include "FeederHost.h"
#include "QVApi.h"
#include "SKCodec.h"

namespace {

using namespace benchfeed;

constexpr long kBlocks = 40;  // update blocks per iteration

void BM_DecodeObject(benchmark::State& state) {
    if (!TheHost().ok) return state.SkipWithError("no library");
    // The object's wire form as the feeder's update blocks carry it: after the 124 record.
    const std::string& blk = TheFixture().blocks.at("update_plain");
    constexpr size_t kObject = 8 + 12 + 4 + 7 * 4;  // block and packet headers, class id, record
    const size_t len = Word(blk.data() + 8 + 8) - 4 - 7 * 4;
    std::string wire = blk.substr(kObject, len);
    char out[1024];
    long type0 = kQuote, len0 = sizeof out;
    if (SKNetBuff2Msg(QVGetModuleSkel(), nullptr, &type0, wire.data(), static_cast<long>(wire.size()), out, &len0) != 0)
        return state.SkipWithError("the object does not decode");
    for (auto _ : state) {
        long type = kQuote, outLen = sizeof out;
        benchmark::DoNotOptimize(SKNetBuff2Msg(QVGetModuleSkel(), nullptr, &type, wire.data(),
                                               static_cast<long>(wire.size()), out, &outLen));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeObject)->Repetitions(5)->ReportAggregatesOnly(true);

// One iteration: kBlocks blocks written by the feeder and delivered through QVRun.
void BM_UpdatesThroughQVRun(benchmark::State& state) {
    Host& h = TheHost();
    if (!h.ok) return state.SkipWithError("no library");
    while (h.subscriptions < state.range(0))
        if (h.Subscribe(nullptr) == 0) return state.SkipWithError("subscription refused");
    Feeder().Form("update_plain", static_cast<uint32_t>(h.subscriptions));
    const long per = kBlocks * Feeder().UpdatesPerBlock();
    for (auto _ : state) {
        const long want = gDelivered + per;
        Feeder().Stream(kBlocks);
        if (!PumpUntil([&] { return gDelivered >= want; })) return state.SkipWithError("the updates did not arrive");
    }
    state.SetItemsProcessed(state.iterations() * per);
}
BENCHMARK(BM_UpdatesThroughQVRun)->Arg(1)->Arg(100)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
