// A message with a synchronous answer to a module on a worker thread, round trip, against a
// raw mutex and condition-variable ping-pong between two threads in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Apt.h"
#include "ModuleManager.h"

namespace {

constexpr long kModule = 4242;
std::atomic<bool> g_running{false};

long Action(MLPtr, MLPtr, MLAction, long, void*, long, void*, int) { return 0; }
long Init(MLPtr me, MLStep, MLPtr caller, MLStep step) {
    if (me == caller && step == MLStepRUN) g_running.store(true);
    return 0;
}

// Copies the request into the answer and ends the message.
long Echo(MLPtr, MLPtr, MLAction, long, void*, long, void* param, int paramLen) {
    void* ctx = AptGetMessageContext(param, paramLen);
    void* in = nullptr;
    void* out = nullptr;
    int inLen = 0;
    int* outLen = nullptr;
    if (AptGetMessageContextAttrib(ctx, nullptr, &in, &inLen, &out, &outLen) != 0) return 1;
    std::memcpy(out, in, static_cast<size_t>(inLen));
    *outLen = inLen;
    AptEndMessageContext(ctx);
    return 0;
}

void* Start(void*) {
    MLRegister(kModule, const_cast<char*>("echo"), nullptr, Init, Action, nullptr, Echo, nullptr, nullptr,
               ML_REG_SYNCRO);
    return nullptr;
}

void BM_WorkerSyncMessageRoundTrip(benchmark::State& state) {
    g_running.store(false);
    void* h = AptCreate(Start, nullptr);
    while (!g_running.load()) std::this_thread::yield();
    long request = 0, answer = 0;
    int len = 0;
    for (auto _ : state) {
        ++request;
        if (AptSendMessageSync(kModule, 1, &request, sizeof request, &answer, &len) != 0 || answer != request) {
            state.SkipWithError("no answer");
            break;
        }
    }
    AptStop(h);
}
BENCHMARK(BM_WorkerSyncMessageRoundTrip)->UseRealTime();

// Baseline: the same hand-over, one request and one answer, over a bare mutex and conditions.
struct PingPong {
    std::mutex mu;
    std::condition_variable wake, done;
    long request = 0, answer = 0;
    bool quit = false;

    void Serve() {
        std::unique_lock<std::mutex> lock(mu);
        while (true) {
            wake.wait(lock, [this] { return quit || request != answer; });
            if (quit) break;
            answer = request;
            done.notify_one();
        }
    }
    void Ask() {
        std::unique_lock<std::mutex> lock(mu);
        ++request;
        wake.notify_one();
        done.wait(lock, [this] { return answer == request; });
    }
    void End() {
        {
            std::lock_guard<std::mutex> lock(mu);
            quit = true;
        }
        wake.notify_one();
    }
};

void BM_BaselineMutexCondPingPong(benchmark::State& state) {
    PingPong p;
    std::thread server([&p] { p.Serve(); });
    for (auto _ : state) p.Ask();
    p.End();
    server.join();
}
BENCHMARK(BM_BaselineMutexCondPingPong)->UseRealTime();

}  // namespace
