// Module manager call paths: a direct MLCall with a one-handler fan-out (ns per call and heap
// allocations per call) against a plain call through a function pointer, and a synchronous
// queued call round trip between two threads against a raw mutex and condition ping-pong.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "MLBenchProcs.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "SKFixture.h"

// Counts every heap allocation of the process, so that the direct path can show it makes none.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// The constant initial value needs no run-time constructor, so the counter is usable even by
// allocations made while other static objects are still being built.
static std::atomic<long> g_allocs{0};
// This definition takes the place of the C library's malloc for the program and forwards to the
// library's internal entry, because calling malloc here would recurse. Relaxed order is enough, as
// the counter guards no other data.
extern "C" void* malloc(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t s) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, s);
}
// A realloc counts as one allocation even when the block is resized in place.
extern "C" void* realloc(void* p, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

using namespace mlbench;

// The dictionary is built once and the pointer is returned by value. Callers keep it in a static
// of their own because MLRegister is given the address of that variable, which has to outlive a
// single benchmark run.
SkeletonPtr Dictionary() {
    static SkeletonPtr sk = [] {
        using qvtest::Prim;
        return qvtest::BuildDictionary({{StructType, kOrder, "Order", sizeof(Entity), {Prim("value", TypeINT, 0)}},
                                        {StructType, 11, "Trade", sizeof(Entity), {Prim("value", TypeINT, 0)}}});
    }();
    return sk;
}


void BM_DirectCallOneHandler(benchmark::State& state) {
    static SkeletonPtr sk = Dictionary();
    static long sum = 0;
    static MLPtr callee = nullptr, listener = nullptr;
    // The function may be entered several times with different iteration counts. The static
    // pointers keep the modules registered once, and sum is static too because the handler is
    // given its address.
    if (!callee) {
        MLInit();
        callee = MLRegister(100, const_cast<char*>("Callee"), &sk, nullptr, Action, nullptr, nullptr, nullptr, nullptr,
                            ML_REG_SYNCRO);
        listener = MLRegister(101, const_cast<char*>("Listener"), &sk, nullptr, Action, nullptr, nullptr, nullptr,
                              nullptr, ML_REG_SYNCRO);
        MLSetStatus(listener, MLStepRUN);
        MLSetHandler(listener, callee, kOrder, Handler, &sum);
    }
    Entity e{0, 0};
    // Read after registration, so that setup allocations stay out of the result. The counter
    // covers the whole process, so allocations on other threads during the loop would be included.
    long before = g_allocs.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            MLCall(listener, callee, MLADD, kOrder, &e, sizeof e, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    }
    // The difference is spread over all iterations: 500 allocations in 1000 calls would show as
    // 0.5.
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_DirectCallOneHandler);

// Baseline: the same two procedures called through pointers, with nothing around them.
void BM_BaselineCallThroughPointer(benchmark::State& state) {
    // Volatile pointers are reloaded on each use, which stops the compiler from seeing the targets
    // and inlining the two procedures.
    MLActionProc volatile action = Action;
    MLNotifyProc volatile handler = Handler;
    long sum = 0;
    Entity e{0, 0};
    for (auto _ : state) {
        long rc = action(nullptr, nullptr, MLADD, kOrder, &e, 0, nullptr, 0);
        // The handler runs after the action and adds the value just raised, so three iterations
        // add 1, 2 and 3 and leave sum at 6.
        handler(nullptr, nullptr, MLADD, kOrder, &e, 0, nullptr, 0, rc, &sum);
        benchmark::DoNotOptimize(rc);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_BaselineCallThroughPointer);

// Lookup of a module by identifier, as every call by identifier makes it twice: the last of 32
// registered modules, through the public query that does nothing else.
void BM_ModuleByIdentifier(benchmark::State& state) {
    static SkeletonPtr sk = Dictionary();
    static bool ready = false;
    if (!ready) {
        MLInit();
        // Identifiers 300 to 331 are registered in rising order, which makes the 331 queried below
        // the last of them.
        for (long id = 300; id < 332; ++id) {
            std::string name = "Lookup" + std::to_string(id);
            MLRegister(id, const_cast<char*>(name.c_str()), &sk, nullptr, Action, nullptr, nullptr, nullptr, nullptr,
                       ML_REG_SYNCRO);
        }
        ready = true;
    }
    long before = g_allocs.load();
    for (auto _ : state) benchmark::DoNotOptimize(MLGetModuleData(331));
    state.counters["allocs_per_lookup"] =
        benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ModuleByIdentifier);

// Set by StopAction and polled by the worker's loop, which ends only once it is true.
std::atomic<bool> g_stopWorker{false};

long StopAction(MLPtr, MLPtr, MLAction, long, void*, long, void*, int) {
    g_stopWorker.store(true);
    return 0;
}

void BM_QueuedSynchronousRoundTrip(benchmark::State& state) {
    static SkeletonPtr sk = Dictionary();
    static MLPtr caller = nullptr;
    MLInit();
    static int round = 0;
    // Each run starts a new worker thread and module, so the round number gives it a fresh
    // identifier and name: the first is 201, "Worker1".
    ++round;
    std::string name = "Worker" + std::to_string(round);
    std::mutex mu;
    std::condition_variable cv;
    MLPtr worker = nullptr;
    // The flag is still true from the previous run's stop. It must be cleared before the thread
    // starts, or the worker would leave its loop without serving calls.
    g_stopWorker.store(false);
    std::thread t([&] {
        // The module is registered on the worker thread itself, the same thread that then waits
        // for calls.
        MLPtr w = MLRegister(200 + round, const_cast<char*>(name.c_str()), &sk, nullptr, Action, nullptr, StopAction,
                             nullptr, nullptr, ML_REG_SYNCRO);
        {
            std::lock_guard<std::mutex> lock(mu);
            worker = w;
        }
        cv.notify_one();
        while (!g_stopWorker.load()) MLWaitCall(-1);
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate covers a worker that registered and notified before this wait began; a
        // bare wait would then miss the signal and hang.
        cv.wait(lock, [&] { return worker != nullptr; });
    }
    if (!caller)
        caller = MLRegister(199, const_cast<char*>("RoundTripCaller"), &sk, nullptr, Action, nullptr, nullptr, nullptr,
                            nullptr, ML_REG_SYNCRO);
    Entity e{0, 0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            MLCall(caller, worker, MLADD, kOrder, &e, sizeof e, 0, nullptr, 0, ML_CALL_SYNCRO, nullptr));
    }
    // Sent after the timed loop so that StopAction ends the worker's loop. The join must come
    // next, as the thread uses this function's locals by reference, and the module is removed only
    // when its thread has finished.
    MLCall(caller, worker, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_REQ, nullptr);
    t.join();
    MLRemove(worker);
}
// The caller sleeps while the worker answers, and its CPU time would leave that wait out, so wall
// time is used.
BENCHMARK(BM_QueuedSynchronousRoundTrip)->UseRealTime();

// Baseline: one request and one answer between two threads over a raw mutex and two conditions.
void BM_BaselineMutexCondRoundTrip(benchmark::State& state) {
    std::mutex mu;
    std::condition_variable toWorker, toCaller;
    int request = 0, answer = 0;
    bool stop = false;
    std::thread t([&] {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            // Unequal numbers mean a request is pending. With request 1 and answer 0 the worker
            // wakes, sets answer to 1 and signals, which makes the caller's own predicate true.
            toWorker.wait(lock, [&] { return request != answer || stop; });
            if (stop) return;
            answer = request;
            toCaller.notify_one();
        }
    });
    for (auto _ : state) {
        // The lock is held from raising the request until the wait releases it, so the worker
        // cannot read a half-made change or signal before the caller is waiting.
        std::unique_lock<std::mutex> lock(mu);
        ++request;
        toWorker.notify_one();
        toCaller.wait(lock, [&] { return answer == request; });
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        // Set under the mutex so that the worker cannot test its predicate, miss the change and
        // then sleep through the notification.
        stop = true;
    }
    toWorker.notify_one();
    t.join();
}
BENCHMARK(BM_BaselineMutexCondRoundTrip)->UseRealTime();

}  // namespace
