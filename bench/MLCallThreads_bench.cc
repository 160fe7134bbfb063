// Direct MLCall with a one-handler fan-out as threads come in: on one thread alone (the
// baseline), after modules were registered on other threads, and with 1, 2 and 4 threads each
// calling modules of its own (per-thread cost against the single thread).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "MLBenchProcs.h"
#include "ModuleManager.h"
#include "SKFixture.h"

namespace {

using namespace mlbench;

SkeletonPtr& Dictionary() {
    static SkeletonPtr sk = [] {
        using qvtest::Prim;
        return qvtest::BuildDictionary({{StructType, kOrder, "Order", sizeof(Entity), {Prim("value", TypeINT, 0)}}});
    }();
    return sk;
}

std::atomic<long> g_nextId{1000};

// A callee and a listener with a handler on the callee's class, registered from this thread.
struct Pair {
    MLPtr callee;
    MLPtr listener;
    long sum = 0;
    Pair() {
        MLInit();
        const long id = g_nextId.fetch_add(2);
        std::string a = "Callee" + std::to_string(id), b = "Listener" + std::to_string(id);
        callee = MLRegister(id, a.data(), &Dictionary(), nullptr, Action, nullptr, nullptr, nullptr, nullptr,
                            ML_REG_SYNCRO);
        listener = MLRegister(id + 1, b.data(), &Dictionary(), nullptr, Action, nullptr, nullptr, nullptr, nullptr,
                              ML_REG_SYNCRO);
        MLSetStatus(listener, MLStepRUN);
        MLSetHandler(listener, callee, kOrder, Handler, &sum);
    }
};

void CallLoop(benchmark::State& state, Pair& p) {
    Entity e{0, 0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            MLCall(p.listener, p.callee, MLADD, kOrder, &e, sizeof e, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    }
    benchmark::DoNotOptimize(p.sum);
}

// Runs first: no module has been registered from another thread yet.
void BM_DirectAlone(benchmark::State& state) {
    static Pair p;
    CallLoop(state, p);
}
BENCHMARK(BM_DirectAlone);

// The same calls once modules live on other threads (from here on for the whole process).
void BM_DirectWithModulesOnOtherThreads(benchmark::State& state) {
    static Pair p;
    static bool others = [] {
        for (int k = 0; k < 2; ++k) std::thread([] { static thread_local Pair other; }).join();
        return true;
    }();
    benchmark::DoNotOptimize(others);
    CallLoop(state, p);
}
BENCHMARK(BM_DirectWithModulesOnOtherThreads);

// Each benchmark thread calls modules that it registered itself.
void BM_DirectOwnModulesPerThread(benchmark::State& state) {
    thread_local Pair p;
    CallLoop(state, p);
}
BENCHMARK(BM_DirectOwnModulesPerThread)->Threads(1)->Threads(2)->Threads(4);

}  // namespace
