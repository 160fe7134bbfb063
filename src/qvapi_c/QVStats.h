// Timing statistics of the client API: monotonic time marks, and per-minute figures of the QVRun
// passes and of the host's extended transaction-result and subscription-notify callbacks.
#ifndef QVAPI_QVSTATS_H
#define QVAPI_QVSTATS_H

#include <cstdint>

#include "QVRegistry.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

void TIM_InitTimers(void);
void TIM_MARK(qv_tim_t* T);
// Nanoseconds from t1 to t2.
qv_tim_t TIM_DIFF(qv_tim_t t1, qv_tim_t t2);

// Test seam: the monotonic clock in nanoseconds; null restores the system clock.
using QVMonotonicClock = qv_tim_t (*)(void);
void QVSetMonotonicClock(QVMonotonicClock clock);

namespace qvstats {

extern QVMonotonicClock gClock QV_LOCAL_DATA;
// The processor's constant-rate counter times the callbacks (see QVApi.h).
extern bool gCounter QV_LOCAL_DATA;

#if defined(__x86_64__) || defined(__i386__)
// The fence keeps the read after everything before it, as the monotonic clock's own read does:
// for pairing the counter with the clock.
inline qv_tim_t ReadTicks() {
    _mm_lfence();
    return static_cast<qv_tim_t>(__rdtsc());
}
// Without the fence, for the callbacks' marks: waiting for the work before a mark to finish cost
// more than the mark itself on the update road, and it moves a figure by a few tens of cycles
// at most, the time the processor overlaps the mark with the work around it.
inline qv_tim_t ReadTicksLoose() { return static_cast<qv_tim_t>(__rdtsc()); }
#else
inline qv_tim_t ReadTicks() { return 0; }
inline qv_tim_t ReadTicksLoose() { return 0; }
#endif

// One minute's figures in one unit: nanoseconds, or ticks of the counter, which are turned into
// nanoseconds when the minute is reported, by the rate measured then.
struct Figures {
    qv_tim_t tmin = static_cast<qv_tim_t>(INT64_MAX);  // above any duration
    qv_tim_t tmax = 0;
    qv_tim_t ttot = 0;
    long tnum = 0;
    long tmax_time = 0;

    void Add(qv_tim_t last) {
        tnum++;
        if (last < tmin) tmin = last;
        if (last > tmax) NewMax(last);
        ttot += last;
    }
    // Out of line: it reads the local time, which a stream of samples rarely needs.
    void NewMax(qv_tim_t last);
};

}  // namespace qvstats

// A host callback's figures: those timed by the clock and those timed by the counter.
struct CallbackStat {
    qvstats::Figures clock;
    qvstats::Figures counter;
};
extern CallbackStat gTxStat QV_LOCAL_DATA;
extern CallbackStat gNtfyStat QV_LOCAL_DATA;

// Runs a host callback (`call()`) timed into a statistic, by marks cheaper than two TIM_MARKs
// where the processor allows (see QVApi.h). The way of the first mark is kept for the second:
// the callback may initialise the timers.
template <typename Call>
inline void TIM_CALLBACK(CallbackStat& stat, Call&& call) {
    if (qvstats::gCounter) {
        const qv_tim_t start = qvstats::ReadTicksLoose();
        call();
        stat.counter.Add(qvstats::ReadTicksLoose() - start);
    } else {
        const qv_tim_t start = qvstats::gClock();
        call();
        stat.clock.Add(qvstats::gClock() - start);
    }
}

void trun_min_max_avg_upd(qv_tim_t last);
// Adds one QVRun pass and, once a minute, writes the three statistics lines and starts a new minute.
void QVRunStatsPass(qv_tim_t t1, qv_tim_t t2);

#endif
