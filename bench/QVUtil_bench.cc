// Tick rounding against a plain std::round formulation, and the LDATE day adders against a
// plain timegm/gmtime_r formulation, in the same run (for information: neither is a hot path).
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <vector>

#include "QVUtil.h"

namespace {

// Times each rounding or day-adding function over a fixed table of 1024 pseudo-random inputs, one
// call per iteration. The tables come from constant seeds, so functions of the same kind see the
// same inputs in the same order. EachPrice and EachDate build their table before the timed loop,
// leaving only the lookup and the call to be measured.
std::vector<double> Prices() {
    std::vector<double> v;
    unsigned x = 777;
    for (int i = 0; i < 1024; i++) {
        x = x * 1103515245u + 12345u;
        v.push_back(static_cast<double>(x % 1000000) / 100.0);
    }
    return v;
}

std::vector<SKLDate> Dates() {
    std::vector<SKLDate> v;
    unsigned x = 99;
    for (int i = 0; i < 1024; i++) {
        x = x * 1103515245u + 12345u;
        // Dates are packed as YYYYMMDD: the first x, 1873839200, gives 19501124. Days stop at 28,
        // so each one exists in every month, February included.
        v.push_back(static_cast<SKLDate>((1950 + x % 80) * 10000 + (1 + x / 80 % 12) * 100 + 1 + x / 1000 % 28));
    }
    return v;
}

template <typename F>
void EachPrice(benchmark::State& state, F f) {
    const std::vector<double> prices = Prices();
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index and works only while the table holds exactly 1024 entries, a
        // power of two.
        benchmark::DoNotOptimize(f(prices[i++ & 1023]));
    }
}

template <typename F>
void EachDate(benchmark::State& state, F f) {
    const std::vector<SKLDate> dates = Dates();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(dates[i++ & 1023]));
    }
}

void BM_StdRoundBaseline(benchmark::State& state) {
    // 8658.06 / 0.05 is about 173161.2, which rounds to 173161 ticks, or 8658.05.
    EachPrice(state, [](double p) { return std::round(p / 0.05) * 0.05; });
}
void BM_QVRound(benchmark::State& state) {
    EachPrice(state, [](double p) { return QVRound(p, 0.05, QVUT_ROUND_ROUND); });
}
void BM_QVroundToTick(benchmark::State& state) {
    EachPrice(state, [](double p) { return QVroundToTick(p, 0.05, 4, QVUT_ROUND_ROUND); });
}

SKLDate TimegmAdd(SKLDate date, int days) {
    struct tm t {};
    t.tm_year = static_cast<int>(date / 10000) - 1900;
    t.tm_mon = static_cast<int>(date / 100 % 100) - 1;
    t.tm_mday = static_cast<int>(date % 100);
    // timegm works in UTC, so a day is always 86400 seconds. Month ends carry over by themselves:
    // 20240215 plus 30 days gives 20240316.
    const time_t sum = timegm(&t) + static_cast<time_t>(days) * 86400;
    gmtime_r(&sum, &t);
    return static_cast<SKLDate>((t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday);
}

void BM_TimegmAddBaseline(benchmark::State& state) {
    EachDate(state, [](SKLDate d) { return TimegmAdd(d, 30); });
}
void BM_QVAddLDateDays(benchmark::State& state) {
    EachDate(state, [](SKLDate d) { return QVAddLDateDays(d, 30); });
}
void BM_QVfastAddLDateDays(benchmark::State& state) {
    EachDate(state, [](SKLDate d) { return QVfastAddLDateDays(d, 30); });
}
void BM_QVAddLDateDays_t64(benchmark::State& state) {
    EachDate(state, [](SKLDate d) { return QVAddLDateDays_t64(d, 30); });
}

// Each baseline is registered ahead of the functions compared with it.
BENCHMARK(BM_StdRoundBaseline);
BENCHMARK(BM_QVRound);
BENCHMARK(BM_QVroundToTick);
BENCHMARK(BM_TimegmAddBaseline);
BENCHMARK(BM_QVAddLDateDays);
BENCHMARK(BM_QVfastAddLDateDays);
BENCHMARK(BM_QVAddLDateDays_t64);

}  // namespace
