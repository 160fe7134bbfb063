// Timing statistics: each figure is kept over one minute and written to the API trace when the
// first QVRun pass after that minute ends.
#include "QVStats.h"

#include <cstdint>
#include <ctime>

#include "QVApiInt.h"
#include "SKTime.h"

namespace {

constexpr qv_tim_t kMinuteNs = 60000000000ULL;
// The minimum starts above any duration, so that a minute of slow passes reports its real minimum.
constexpr qv_tim_t kMinStart = static_cast<qv_tim_t>(INT64_MAX);

qv_tim_t SystemClock() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qv_tim_t>(ts.tv_sec) * 1000000000ULL + static_cast<qv_tim_t>(ts.tv_nsec);
}

QVMonotonicClock gClock = SystemClock;
qv_tim_t gOffset = 0;
qv_tim_t trun_last_minute = 0;

struct Stat {
    const char* name;
    qv_tim_t tmin = kMinStart;
    qv_tim_t tmax = 0;
    qv_tim_t ttot = 0;
    long tnum = 0;
    long tmax_time = 0;

    void Add(qv_tim_t last) {
        tnum++;
        if (last < tmin) tmin = last;
        if (last > tmax) {
            tmax = last;
            tmax_time = static_cast<long>(SKGetLTimeNow());
        }
        ttot += last;
    }
    // The average is worked out here, once a minute, rather than by every pass.
    void Report() {
        const qv_tim_t tavg = tnum != 0 ? ttot / static_cast<qv_tim_t>(tnum) : 0;
        QVTrace(QVSource_API, QVLevel_Warning,
                "QVAPI-STATS %-15s [nanoSec]   < Min ={% 14lld}, Max ={% 14lld}, Ave ={% 14lld} Num ={% 10ld} Tot ={% "
                "14lld} MaxTime ={%ld} >",
                name, static_cast<long long>(tnum != 0 ? tmin : 0), static_cast<long long>(tmax),
                static_cast<long long>(tavg), tnum, static_cast<long long>(ttot), tnum != 0 ? tmax_time : 0L);
        tmin = kMinStart;
        tnum = 0;
        ttot = 0;
        tmax = 0;
    }
};

Stat gRun{"QVRun"};
Stat gTx{"TxClbk"};
Stat gNtfy{"SbsNtfyClbk"};

}  // namespace

void TIM_InitTimers(void) {
    qv_tim_t t = 0;
    for (int i = 0; i < 200; i++) TIM_MARK(&t);
    gOffset = 0;
    TIM_MARK(&trun_last_minute);
}

void TIM_MARK(qv_tim_t* T) { *T = gClock() + gOffset; }

qv_tim_t TIM_DIFF(qv_tim_t t1, qv_tim_t t2) { return t2 - t1; }

void trun_min_max_avg_upd(qv_tim_t last) { gRun.Add(last); }
void tx_min_max_avg_upd(qv_tim_t last) { gTx.Add(last); }
void ntfy_min_max_avg_upd(qv_tim_t last) { gNtfy.Add(last); }

namespace {
bool MinuteElapsedAt(qv_tim_t now) {
    return static_cast<std::int64_t>(now - trun_last_minute) > static_cast<std::int64_t>(kMinuteNs - 1);
}
}  // namespace

int cur_minute_elapsed(void) {
    qv_tim_t now = 0;
    TIM_MARK(&now);
    return MinuteElapsedAt(now) ? 1 : 0;
}

void QVRunStatsPass(qv_tim_t t1, qv_tim_t t2) {
    trun_min_max_avg_upd(TIM_DIFF(t1, t2));
    // The pass's own end mark tells the minute: no third clock read per pass.
    if (!MinuteElapsedAt(t2)) return;
    gRun.Report();
    gTx.Report();
    gNtfy.Report();
    trun_last_minute = t2;
}

void QVSetMonotonicClock(QVMonotonicClock clock) { gClock = clock != nullptr ? clock : SystemClock; }
