// Timing statistics: each figure is kept over one minute and written to the API trace when the
// first QVRun pass after that minute ends.
#include "QVStats.h"

#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "QVApiInt.h"
#include "SKTime.h"

namespace {

constexpr qv_tim_t kMinuteNs = 60000000000ULL;

qv_tim_t SystemClock() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qv_tim_t>(ts.tv_sec) * 1000000000ULL + static_cast<qv_tim_t>(ts.tv_nsec);
}

}  // namespace

namespace qvstats {
QVMonotonicClock gClock = SystemClock;
bool gCounter = false;
}  // namespace qvstats

using qvstats::Figures;
using qvstats::gClock;
using qvstats::gCounter;
using qvstats::ReadTicks;

namespace {

qv_tim_t trun_last_minute = 0;

// The host's callbacks are timed on every update, so their marks come from the processor's
// time-stamp counter where it runs at one rate whatever the core's speed and sleep (a read costs
// a fraction of a monotonic clock read). A minute's figures stay in its ticks until the minute is
// reported: they are turned into nanoseconds then, by its rate measured against the monotonic
// clock over the time since the timers were set up, once that spans a second. Elsewhere, or with a
// test clock, callbacks are timed by the monotonic clock itself.
constexpr qv_tim_t kRateSpan = 1000000000;  // the least span of a rate
constexpr qv_tim_t kPairTicks = 200000;  // a counter-clock pair read further apart was interrupted
qv_tim_t gTicks0 = 0;                    // counter and clock where the rate's measure starts
qv_tim_t gNs0 = 0;
// Nanoseconds a tick in 32.32 fixed point, 0 until measured.
std::uint64_t gNsPerTickQ32 = 0;
constexpr double kQ32 = 4294967296.0;

#if defined(__x86_64__) || defined(__i386__)
bool InvariantCounter() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(0x80000007, &a, &b, &c, &d) != 0 && (d & (1U << 8)) != 0;
}
#else
bool InvariantCounter() { return false; }
#endif

// The counter and the clock at one moment: the clock read between two counter reads, paired with
// their midpoint; false when the two were far apart (the thread was stopped between them).
bool ReadPair(qv_tim_t* ticks, qv_tim_t* ns) {
    const qv_tim_t before = ReadTicks();
    *ns = SystemClock();
    const qv_tim_t after = ReadTicks();
    *ticks = before + (after - before) / 2;
    return after - before < kPairTicks;
}

// ticks * scale / 2^32, rounded, without overflow for any span a minute's figures can take.
qv_tim_t TicksToNs(std::uint64_t ticks, std::uint64_t scale) {
#if defined(__SIZEOF_INT128__)
    return static_cast<qv_tim_t>((static_cast<unsigned __int128>(ticks) * scale + (1ULL << 31)) >> 32);
#else
    return static_cast<qv_tim_t>(static_cast<double>(ticks) * static_cast<double>(scale) / kQ32 + 0.5);
#endif
}

// A few tries at an uninterrupted pair; the last rate stays when none comes or the span is short.
void MeasureRate() {
    for (int i = 0; i < 3; i++) {
        qv_tim_t ticks = 0, ns = 0;
        if (!ReadPair(&ticks, &ns)) continue;
        if (ticks <= gTicks0 || ns < gNs0 + kRateSpan) return;
        const double nsPerTick = static_cast<double>(ns - gNs0) / static_cast<double>(ticks - gTicks0);
        gNsPerTickQ32 = static_cast<std::uint64_t>(nsPerTick * kQ32 + 0.5);
        return;
    }
}

// One statistic's line, from its figures in nanoseconds.
void Report(const char* name, const Figures& f) {
    const qv_tim_t tavg = f.tnum != 0 ? f.ttot / static_cast<qv_tim_t>(f.tnum) : 0;
    QVTrace(QVSource_API, QVLevel_Warning,
            "QVAPI-STATS %-15s [nanoSec]   < Min ={% 14lld}, Max ={% 14lld}, Ave ={% 14lld} Num ={% 10ld} Tot ={% "
            "14lld} MaxTime ={%ld} >",
            name, static_cast<long long>(f.tnum != 0 ? f.tmin : 0), static_cast<long long>(f.tmax),
            static_cast<long long>(tavg), f.tnum, static_cast<long long>(f.ttot), f.tnum != 0 ? f.tmax_time : 0L);
}

// The counter's figures join the clock's once the counter has a rate; until then they wait for
// the next minute's line rather than being lost.
void ReportCallbacks(const char* name, CallbackStat& stat) {
    Figures all = stat.clock;
    const Figures& ticks = stat.counter;
    const bool join = ticks.tnum != 0 && gNsPerTickQ32 != 0;
    if (join) {
        const qv_tim_t tmin = TicksToNs(ticks.tmin, gNsPerTickQ32);
        const qv_tim_t tmax = TicksToNs(ticks.tmax, gNsPerTickQ32);
        all.tnum += ticks.tnum;
        all.ttot += TicksToNs(ticks.ttot, gNsPerTickQ32);
        if (tmin < all.tmin) all.tmin = tmin;
        if (tmax > all.tmax) {
            all.tmax = tmax;
            all.tmax_time = ticks.tmax_time;
        }
    }
    Report(name, all);
    stat.clock = Figures{};
    if (join) stat.counter = Figures{};
}

Figures gRun;

}  // namespace

CallbackStat gTxStat;
CallbackStat gNtfyStat;

void qvstats::Figures::NewMax(qv_tim_t last) {
    tmax = last;
    tmax_time = static_cast<long>(SKGetLTimeNow());
}

void TIM_InitTimers(void) {
    gCounter = gClock == SystemClock && InvariantCounter();
    // A few tries at an uninterrupted pair; without one the counter is not used.
    for (int i = 0; gCounter && i < 3; i++) {
        if (ReadPair(&gTicks0, &gNs0)) break;
        if (i == 2) gCounter = false;
    }
    qv_tim_t t = 0;
    for (int i = 0; i < 200; i++) TIM_MARK(&t);
    TIM_MARK(&trun_last_minute);
}

void TIM_MARK(qv_tim_t* T) { *T = gClock(); }

qv_tim_t TIM_DIFF(qv_tim_t t1, qv_tim_t t2) { return t2 - t1; }

void trun_min_max_avg_upd(qv_tim_t last) { gRun.Add(last); }

namespace {
bool MinuteElapsedAt(qv_tim_t now) {
    return static_cast<std::int64_t>(now - trun_last_minute) > static_cast<std::int64_t>(kMinuteNs - 1);
}
}  // namespace

void QVRunStatsPass(qv_tim_t t1, qv_tim_t t2) {
    trun_min_max_avg_upd(TIM_DIFF(t1, t2));
    // The pass's own end mark tells the minute: no third clock read per pass.
    if (!MinuteElapsedAt(t2)) return;
    if (gTxStat.counter.tnum != 0 || gNtfyStat.counter.tnum != 0) MeasureRate();
    Report("QVRun", gRun);
    gRun = Figures{};
    ReportCallbacks("TxClbk", gTxStat);
    ReportCallbacks("SbsNtfyClbk", gNtfyStat);
    trun_last_minute = t2;
}

void QVSetMonotonicClock(QVMonotonicClock clock) {
    gClock = clock != nullptr ? clock : SystemClock;
    // A test clock times the callbacks too; the system clock gets the counter back at the next
    // initialisation. Figures the counter took meanwhile keep their unit.
    if (gClock != SystemClock) gCounter = false;
}
