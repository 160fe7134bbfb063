// One QVRun pass over idle connections against a bare DTRun pass over the same connections, in
// the same run: what the client API adds to the transport's pass (state test, two clock marks,
// the statistics update and the per-minute test). The connections are idle connections of a
// scripted transport back end standing in for OSP, so the pass measures the library, not sockets.
#include <benchmark/benchmark.h>

#include <memory>

#include "DTFakeBackEnd.h"
#include "GatewayStub.h"
#include "QVApi.h"
#include "QVDT.h"

namespace {

constexpr DTDWORD kOSP = 160;

struct Library {
    std::unique_ptr<dtfake::FakeBackEnd> fake;
    long open = 0;
    Library() {
        QVInitExt(nullptr, nullptr);
        qvtest::GatewayScript().skipTransport = true;
        DTInit();
        fake = std::make_unique<dtfake::FakeBackEnd>(kOSP);
        fake->LoadInitOpen(32768);
        QVStart();
    }
    void Connections(long n) {
        for (; open < n; open++) DTOpenConnection(kOSP, nullptr, CM_OSP);
    }
};

Library& Lib() {
    static Library lib;
    return lib;
}

void BM_DTRun(benchmark::State& state) {
    Lib().Connections(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(DTRun());
}

void BM_QVRun(benchmark::State& state) {
    Lib().Connections(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(QVRun());
}

// Each pair at the same connection count: 1, then 100.
BENCHMARK(BM_DTRun)->Arg(1);
BENCHMARK(BM_QVRun)->Arg(1);
BENCHMARK(BM_DTRun)->Arg(100);
BENCHMARK(BM_QVRun)->Arg(100);

}  // namespace
