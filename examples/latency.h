/* Latency samples of the example hosts: a fixed table of microsecond samples and their
 * percentiles, so that each example can end with one readable summary line. */
#ifndef QV_EXAMPLES_LATENCY_H
#define QV_EXAMPLES_LATENCY_H
#include <stdlib.h>
#include <time.h>

#define LATENCY_SAMPLES 16384

typedef struct Latencies { double us[LATENCY_SAMPLES]; int n; } Latencies;

/* Microseconds on the given clock. */
static inline double NowMicros(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static inline void AddLatency(Latencies* l, double us) {
    if (l->n < LATENCY_SAMPLES) l->us[l->n++] = us;
}

static int CompareDouble(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

/* The p-th percentile (0..100) of the samples; sorts them. 0 when there are none. */
static inline double Percentile(Latencies* l, double p) {
    if (l->n == 0) return 0;
    qsort(l->us, (size_t)l->n, sizeof l->us[0], CompareDouble);
    int i = (int)(p / 100.0 * l->n);
    return l->us[i < l->n ? i : l->n - 1];
}
#endif
