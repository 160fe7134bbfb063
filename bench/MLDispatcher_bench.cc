// One dispatch through the class dispatcher (a few hundred classes, three procedures on the
// class) against a std::unordered_map of procedure vectors; and a business call through the
// identifier layer (block built, modules looked up, action adapter) against the raw module call.
#include <benchmark/benchmark.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include "BenchIterations.h"
#include "MLAdapters.h"
#include "MLDispatcher.h"
#include "SKFixture.h"

namespace {

// The procedures of both dispatch benchmarks write here, so their calls have an effect that the
// compiler must keep.
long gSink = 0;
long Proc1(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return ++gSink; }
long Proc2(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return gSink += 2; }
long Proc3(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return gSink += 3; }

constexpr long kClasses = 300;
// The hot class is 1300, index 150 of the 300 even identifiers from 1000 to 1598, so it sits in
// the middle of the registered range.
constexpr long kHot = 1000 + 2 * 150;

using Entry = std::pair<NotifyEntityProc, LTUD>;
std::unordered_map<long, std::vector<Entry>>& Baseline() {
    static std::unordered_map<long, std::vector<Entry>> map;
    return map;
}

// The library may enter a benchmark function several times, and both dispatch benchmarks call
// this. Without the flag a second pass would append the procedures again, and the baseline would
// run six per class instead of three.
void Fill() {
    static bool done = false;
    if (done) return;
    done = true;
    for (long i = 0; i < kClasses; ++i) {
        const long cls = 1000 + 2 * i;
        for (auto proc : {Proc1, Proc2, Proc3}) {
            MLDispatcherRegister(cls, proc, nullptr);
            Baseline()[cls].emplace_back(proc, 0);
        }
    }
}

void BM_Dispatch(benchmark::State& state) {
    Fill();
    long entity = 0;
    for (auto _ : state) benchmark::DoNotOptimize(MLDispatcherEntity(1, 2, EntityADD, kHot, &entity, 0, nullptr, nullptr));
}
BENCHMARK(BM_Dispatch)->Apply(qvbench::Counted);

void BM_DispatchBaselineUnorderedMap(benchmark::State& state) {
    Fill();
    long entity = 0;
    for (auto _ : state) {
        // The lookup is repeated in each iteration on purpose, since finding the class is part of
        // the cost being compared.
        auto it = Baseline().find(kHot);
        if (it != Baseline().end())
            for (const Entry& e : it->second) e.first(1, 2, EntityADD, kHot, &entity, 0, nullptr, nullptr);
        benchmark::DoNotOptimize(gSink);
    }
}
BENCHMARK(BM_DispatchBaselineUnorderedMap);

long Business(long, long, EntityAction, long, void*, long, LTUD* p1, LTUD*) { return p1 ? 0 : 1; }
long RawAction(MLPtr, MLPtr, MLAction, long, void*, long, void* Param, int) { return Param ? 0 : 1; }

SkeletonPtr gDict = nullptr;
MLPtr gCaller = nullptr;
MLPtr gRaw = nullptr;

void Modules() {
    // The dictionary pointer doubles as the flag that the modules are registered, so later runs
    // and the other benchmark reuse them.
    if (gDict) return;
    MLInit();
    gDict = qvtest::BuildDictionary({{StructType, 100, "Quote", 24, {}}});
    MLRegisterModuleExt(3, const_cast<char*>("BenchGateway"), &gDict, nullptr, Business, nullptr, nullptr, nullptr);
    MLRegisterModuleExt(65030, const_cast<char*>("BenchClient"), &gDict, nullptr, Business, nullptr, nullptr, nullptr);
    // Registered directly with its own action, so a call to it does not pass through Business or
    // the identifier-layer registration used above.
    gRaw = MLRegister(4, const_cast<char*>("BenchRaw"), &gDict, nullptr, RawAction, nullptr, nullptr, nullptr, nullptr,
                      ML_REG_SYNCRO);
    // The raw call takes module pointers rather than identifiers, so the caller is looked up once
    // here, outside the timed loop.
    gCaller = MLFind(65030, nullptr);
}

void BM_CallModule(benchmark::State& state) {
    Modules();
    long entity[3] = {};
    for (auto _ : state) benchmark::DoNotOptimize(MLCallModule(65030, 3, EntityADD, 100, entity, 0));
}
BENCHMARK(BM_CallModule);

void BM_CallModuleBaselineRawCall(benchmark::State& state) {
    Modules();
    long entity[3] = {};
    // Seventeen elements of 8 bytes give the 136 passed as the block size. The block is built once
    // before the loop, which leaves block building out of the baseline's time.
    long long block[17] = {64};
    for (auto _ : state)
        benchmark::DoNotOptimize(MLCall(gCaller, gRaw, MLADD, 100, entity, 24, 0, block, 136, ML_CALL_SYNCRO, nullptr));
}
BENCHMARK(BM_CallModuleBaselineRawCall);

}  // namespace
