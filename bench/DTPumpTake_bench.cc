// The pump beside a second thread that calls the transport and retries what is refused (the
// README's "must retry the refused ones"): the pumping thread's passes a second with no second
// thread, with one asking 1,000 calls a second and with one that retries without pause; and how
// many of the second thread's calls got through. Then one hand-over: a call that takes the pump
// from another thread that held it last and is in no call, between threads taking turns and from
// a thread that kept it. The passes are DTRun over idle connections of a scripted back end, so the
// figures are the pump's, not a socket's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "DTFakeBackEnd.h"
#include "QVDT.h"

namespace {

constexpr DTDWORD kProt = 160;

struct Transport {
    std::unique_ptr<dtfake::FakeBackEnd> fake;
    DTDWORD conn = 0;
    long open = 0;
    Transport() {
        DTInit();
        fake = std::make_unique<dtfake::FakeBackEnd>(kProt);
        fake->LoadInitOpen(32768);
        conn = DTOpenConnection(kProt, nullptr, CM_OSP);
        open = 1;
    }
    // A longer pass: the pump is in a call for more of its time.
    void Connections(long n) {
        for (; open < n; open++) DTOpenConnection(kProt, nullptr, CM_OSP);
    }
};

Transport& Pump() {
    static Transport t;
    return t;
}

// One call of the second thread: 1 when it ran, -1 when refused for another thread's call.
bool OneCall() { return DTPartialBlock(kProt, Pump().conn, nullptr) >= 0; }

// The second thread (the first argument): none (0), one asking a call every millisecond and
// retrying each until it goes (1), one retrying without pause (2). While paused it asks nothing.
class Second {
public:
    explicit Second(long mode) {
        if (mode != 0) thread_ = std::thread([this, mode] { Loop(mode); });
    }
    ~Second() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    long Through() const { return through_.load(); }
    long Refused() const { return refused_.load(); }
    void Pause(bool paused) { paused_.store(paused); }

private:
    void Loop(long mode) {
        auto next = std::chrono::steady_clock::now();
        while (!stop_.load(std::memory_order_relaxed)) {
            if (paused_.load(std::memory_order_relaxed)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                next = std::chrono::steady_clock::now();
                continue;
            }
            if (mode == 1) {
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
            while (!OneCall()) {
                refused_.fetch_add(1, std::memory_order_relaxed);
                if (stop_.load(std::memory_order_relaxed)) return;
                std::this_thread::yield();
            }
            through_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<long> through_{0};
    std::atomic<long> refused_{0};
    std::thread thread_;
};

void BM_PassesBesideARetryingThread(benchmark::State& state) {
    Pump().Connections(state.range(1));
    DTRun();  // the pump this thread's before the second one starts
    const Second second(state.range(0));
    const auto start = std::chrono::steady_clock::now();
    long refusedHere = 0;
    for (auto _ : state) {
        // The pump's own pass may be refused while the second thread's call runs: it is not a pass.
        while (DTRun() == static_cast<DTDWORD>(-1)) ++refusedHere;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations());
    state.counters["through_per_s"] = static_cast<double>(second.Through()) / secs;
    state.counters["refused_per_s"] = static_cast<double>(second.Refused()) / secs;
    state.counters["pump_refused"] = static_cast<double>(refusedHere);
}

// The share of the pump's passes kept beside the second thread (kept: passes with it asking,
// over passes with it paused), measured in alternate slices of 50 ms so that a load that drifts
// over the run weighs on both alike; and the second thread's calls that got through a second.
void BM_PassesKeptBesideARetryingThread(benchmark::State& state) {
    Pump().Connections(state.range(1));
    DTRun();
    Second second(state.range(0));
    double passes[2] = {0, 0};
    double secs[2] = {0, 0};
    long through = 0;
    for (auto _ : state) {
        for (int slice = 0; slice < 20; ++slice) {
            const int beside = slice % 2;
            second.Pause(beside == 0);
            const long before = second.Through();
            const auto start = std::chrono::steady_clock::now();
            const auto until = start + std::chrono::milliseconds(50);
            long n = 0;
            while (std::chrono::steady_clock::now() < until) {
                for (int k = 0; k < 16; ++k) {
                    if (DTRun() != static_cast<DTDWORD>(-1)) ++n;
                }
            }
            passes[beside] += static_cast<double>(n);
            secs[beside] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (beside != 0) through += second.Through() - before;
        }
    }
    second.Pause(false);
    state.counters["kept"] = (passes[1] / secs[1]) / (passes[0] / secs[0]);
    state.counters["through_per_s"] = static_cast<double>(through) / secs[1];
}

// One hand-over: the other thread makes its calls (the first argument: 1 or 2 calls in a row;
// either way each gives the pump back at its end), then this one's call takes the pump; only that
// call is timed.
void BM_HandOver(benchmark::State& state) {
    Pump();
    const long calls = state.range(0);
    std::atomic<int> turn{0};  // 1: the other thread's calls; 2: done
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) {
            if (turn.load(std::memory_order_acquire) != 1) {
                std::this_thread::yield();
                continue;
            }
            for (long i = 0; i < calls; ++i)
                while (!OneCall()) std::this_thread::yield();
            turn.store(2, std::memory_order_release);
        }
    });
    for (auto _ : state) {
        turn.store(1, std::memory_order_release);
        while (turn.load(std::memory_order_acquire) != 2) std::this_thread::yield();
        const auto t0 = std::chrono::steady_clock::now();
        const bool ran = OneCall();
        const auto t1 = std::chrono::steady_clock::now();
        if (!ran) state.SkipWithError("the hand-over was refused: the other thread is in no call");
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    stop.store(true);
    other.join();
}

// The same call when the pump is this thread's already: what a hand-over adds.
void BM_CallOnItsOwnPump(benchmark::State& state) {
    Pump();
    for (auto _ : state) benchmark::DoNotOptimize(OneCall());
}

// The second argument: the connections the pass goes over (1, then 100: a longer pass).
BENCHMARK(BM_PassesBesideARetryingThread)->ArgsProduct({{0, 1, 2}, {1}})->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PassesBesideARetryingThread)->ArgsProduct({{0, 1, 2}, {100}})->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PassesKeptBesideARetryingThread)->ArgsProduct({{1, 2}, {1, 100}})->Iterations(1)->UseRealTime();
BENCHMARK(BM_HandOver)->Arg(1)->Arg(2)->UseManualTime()->Iterations(20000);
BENCHMARK(BM_CallOnItsOwnPump);

}  // namespace
