// Fixed iteration counts for instruction counts: with QV_BENCH_ITERATIONS=n in the environment, a
// benchmark that applies qvbench::Counted runs exactly n iterations, once (no repetitions), so that
// scripts/instructions.sh can divide what callgrind counts by a known number. Without it the
// benchmark runs as registered.
#ifndef BENCH_BENCHITERATIONS_H
#define BENCH_BENCHITERATIONS_H

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace qvbench {

// The count asked for, 0 when none (or not a positive number).
inline long FixedIterations() {
    const char* v = std::getenv("QV_BENCH_ITERATIONS");
    if (v == nullptr) return 0;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return end != v && *end == '\0' && n > 0 ? n : 0;
}

// Applied last in a registration (->Apply(qvbench::Counted)), so that it overrides the repetitions
// and times set before it.
inline void Counted(benchmark::internal::Benchmark* b) {
    if (const long n = FixedIterations(); n > 0) b->Iterations(n)->Repetitions(1);
}

}  // namespace qvbench

#endif
