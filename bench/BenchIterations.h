// A fixed iteration count for a benchmark when QV_BENCH_ITERATIONS names one: instruction counts
// under callgrind then do not depend on how long the runs took. Otherwise Google Benchmark chooses.
#ifndef BENCH_BENCHITERATIONS_H
#define BENCH_BENCHITERATIONS_H

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace qvbench {

inline void FixedIterations(benchmark::internal::Benchmark* b) {
    const char* v = std::getenv("QV_BENCH_ITERATIONS");
    const long n = v != nullptr ? std::atol(v) : 0;
    if (n > 0) b->Iterations(n);
}

}  // namespace qvbench

#endif
