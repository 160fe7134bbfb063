// A trace line below the threshold must cost no more than a call; a written line is compared
// with fprintf of the same stamped line to the same file, flushed as often.
#include <benchmark/benchmark.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "BenchTempDir.h"
#include "QVApiInt.h"

namespace {

qvbench::TempDir& TheDir() {
    static qvbench::TempDir dir("qvapibench");
    return dir;
}

__attribute__((noinline)) void EmptyCall(QVTraceSourceEnum, QVTraceLevelEnum, const char*, int, const char*) {
    benchmark::ClobberMemory();
}

void BM_EmptyCall(benchmark::State& state) {
    for (auto _ : state) EmptyCall(QVSource_API, QVLevel_Normal, "value %d %s", 42, "text");
}
BENCHMARK(BM_EmptyCall);

void BM_QVTraceBelowThreshold(benchmark::State& state) {
    TheDir();
    QVSetTraceMode(nullptr, QVLevel_Error, 0, 1, 0, 0);
    for (auto _ : state) QVTrace(QVSource_API, QVLevel_Normal, "value %d %s", 42, "text");
}
BENCHMARK(BM_QVTraceBelowThreshold);

void Written(benchmark::State& state) {
    TheDir();
    QVSetTraceMode(nullptr, QVLevel_Error, 0, 1, 0, static_cast<int>(state.range(0)));
    for (auto _ : state) QVTrace(QVSource_API, QVLevel_Error, "value %d %s", 42, "text");
    FlushAllTraceFiles();
}

void Fprintf(benchmark::State& state) {
    TheDir();
    std::FILE* fp = std::fopen("LOGS/baseline.log", "a");
    if (fp == nullptr) fp = std::fopen("baseline.log", "a");
    const long flush = state.range(0);
    long rows = 0;
    for (auto _ : state) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        std::tm local{};
        const std::time_t seconds = now.tv_sec;
        localtime_r(&seconds, &local);
        std::fprintf(fp, "%02d:%02d:%02d.%03d %s - value %d %s\n", local.tm_hour, local.tm_min, local.tm_sec,
                     static_cast<int>(now.tv_usec / 1000), "ERR", 42, "text");
        if (++rows >= flush) {
            std::fflush(fp);
            rows = 0;
        }
    }
    std::fclose(fp);
}

void BM_QVTraceWritten(benchmark::State& state) { Written(state); }
void BM_FprintfSameLine(benchmark::State& state) { Fprintf(state); }
// Flushed after every line (the default) and after every 50th.
BENCHMARK(BM_QVTraceWritten)->Arg(1)->Arg(50);
BENCHMARK(BM_FprintfSameLine)->Arg(1)->Arg(50);

}  // namespace
