// A masked trace line must cost next to nothing; a written one is compared with fprintf of the
// same stamped line to a file in the same temporary directory, flushed as often.
#include <benchmark/benchmark.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "BenchTempDir.h"
#include "TFTrace.h"

namespace {

// The directory is made on the first call and kept until the process exits, so the trace and the
// fprintf baseline share it.
qvbench::TempDir& TheDir() {
    static qvbench::TempDir dir("tfbench");
    return dir;
}

// TheDir runs before the static handle is initialised, so the directory exists before TFCreate is
// called. Later calls return the same handle.
TFHandle Trace() {
    TheDir();
    static TFHandle h = TFCreate(const_cast<char*>("bench"), 0, 1);
    return h;
}

// The floor for the masked case: noinline keeps a real call with its arguments, and ClobberMemory
// keeps the body from being optimised away.
__attribute__((noinline)) int EmptyCall(TFHandle, const char*, int, unsigned, const char*, int, const char*) {
    benchmark::ClobberMemory();
    return 0;
}

void BM_EmptyCall(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(EmptyCall(3, "BNCH", 1, 1, "value %d %s", 42, "text"));
}
BENCHMARK(BM_EmptyCall);

void BM_TFLogErrorMasked(benchmark::State& state) {
    const TFHandle h = Trace();
    // Set once ahead of the loop, so only the TFLogError calls are timed.
    TFSetTraceMask(25);
    for (auto _ : state)
        benchmark::DoNotOptimize(TFLogError(h, const_cast<char*>("BNCH"), TFEInfo, 1, const_cast<char*>("value %d %s"), 42, "text"));
}
BENCHMARK(BM_TFLogErrorMasked);

// Sets no mask itself, so it runs under whatever mask is in force.
void BM_TFLogErrorWritten(benchmark::State& state) {
    const TFHandle h = Trace();
    for (auto _ : state)
        benchmark::DoNotOptimize(TFLogError(h, const_cast<char*>("BNCH"), TFEFLow, 1, const_cast<char*>("value %d %s"), 42, "text"));
}
BENCHMARK(BM_TFLogErrorWritten);

void BM_FprintfSameLine(benchmark::State& state) {
    TheDir();
    std::FILE* fp = std::fopen("baseline.log", "w");
    int rows = 0;
    for (auto _ : state) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        std::tm local{};
        const std::time_t seconds = now.tv_sec;
        localtime_r(&seconds, &local);
        std::fprintf(fp, "%02d:%02d:%02d.%03d|FLOBNCH%04d|value %d %s\n", local.tm_hour, local.tm_min, local.tm_sec,
                     static_cast<int>(now.tv_usec / 1000), 1, 42, "text");
        // 120 rows flush twice here, and fclose writes the last 20 outside the timed loop.
        if (++rows == 50) {  // the trace's default counted flush
            std::fflush(fp);
            rows = 0;
        }
    }
    std::fclose(fp);
}
BENCHMARK(BM_FprintfSameLine);

}  // namespace
