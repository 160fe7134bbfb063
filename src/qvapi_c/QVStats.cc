// Timing statistics: each figure is kept over one minute and written to the API trace when the
// first QVRun pass after that minute ends.
#include "QVStats.h"

#include <cstdint>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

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
qv_tim_t trun_last_minute = 0;

// The host's callbacks are timed on every update, so their marks come from the processor's
// time-stamp counter where it runs at one rate whatever the core's speed and sleep (a read costs
// half of a monotonic clock read), turned into nanoseconds by its rate measured against the
// monotonic clock over the time since the timers were set up: measured again every tenth of a
// second of QVRun passes in the first minute and at each report after it, and used once it spans
// a second. Until then, elsewhere, or with a test clock, callbacks are timed by the monotonic
// clock itself.
constexpr qv_tim_t kRateSpan = 1000000000;      // the least span of a rate the callbacks use
constexpr qv_tim_t kRateEvery = 100000000;      // how often the rate is measured in the first minute
constexpr qv_tim_t kPairTicks = 200000;         // a counter-clock pair read further apart was interrupted
bool gCounter = false;  // the counter can time callbacks here
bool gTicks = false;    // it does: its rate is known
qv_tim_t gTicks0 = 0;   // counter and clock where the rate's measure starts
qv_tim_t gNs0 = 0;
qv_tim_t gMeasured = 0;  // clock at the last measure
// Nanoseconds a tick in 32.32 fixed point: an update's callback figure is then one multiply and
// one shift, not a round trip through floating point.
std::uint64_t gNsPerTickQ32 = 0;
constexpr double kQ32 = 4294967296.0;

#if defined(__x86_64__) || defined(__i386__)
bool InvariantCounter() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(0x80000007, &a, &b, &c, &d) != 0 && (d & (1U << 8)) != 0;
}
// The fence keeps the read after everything before it, as the monotonic clock's own read does.
qv_tim_t ReadTicks() {
    _mm_lfence();
    return static_cast<qv_tim_t>(__rdtsc());
}
#else
bool InvariantCounter() { return false; }
qv_tim_t ReadTicks() { return 0; }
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

// ticks * scale / 2^32, rounded, without overflow for any span a callback can take.
qv_tim_t TicksToNs(std::uint64_t ticks, std::uint64_t scale) {
#if defined(__SIZEOF_INT128__)
    return static_cast<qv_tim_t>((static_cast<unsigned __int128>(ticks) * scale + (1ULL << 31)) >> 32);
#else
    return static_cast<qv_tim_t>(static_cast<double>(ticks) * static_cast<double>(scale) / kQ32 + 0.5);
#endif
}

void MeasureRate() {
    qv_tim_t ticks = 0, ns = 0;
    if (!ReadPair(&ticks, &ns)) return;
    gMeasured = ns;
    if (ticks <= gTicks0 || ns - gNs0 < kRateSpan) return;
    const double nsPerTick = static_cast<double>(ns - gNs0) / static_cast<double>(ticks - gTicks0);
    gNsPerTickQ32 = static_cast<std::uint64_t>(nsPerTick * kQ32 + 0.5);
    gTicks = true;
}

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
    gTicks = false;
    gCounter = gClock == SystemClock && InvariantCounter();
    // A few tries at an uninterrupted pair; without one the counter is not used.
    for (int i = 0; gCounter && i < 3; i++) {
        if (ReadPair(&gTicks0, &gNs0)) break;
        if (i == 2) gCounter = false;
    }
    gMeasured = gNs0;
    qv_tim_t t = 0;
    for (int i = 0; i < 200; i++) TIM_MARK(&t);
    TIM_MARK(&trun_last_minute);
}

void TIM_MARK(qv_tim_t* T) { *T = gClock(); }

qv_tim_t TIM_DIFF(qv_tim_t t1, qv_tim_t t2) { return t2 - t1; }

CallbackTimer TIM_CALLBACK_START(void) {
    // The way of the first mark is kept for the second: the callback may initialise the timers.
    return gTicks ? CallbackTimer{true, ReadTicks()} : CallbackTimer{false, gClock()};
}

qv_tim_t TIM_CALLBACK_END(CallbackTimer start) {
    if (!start.ticks) return gClock() - start.mark;
    return TicksToNs(ReadTicks() - start.mark, gNsPerTickQ32);
}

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
    if (gCounter && t2 - gNs0 < kMinuteNs && t2 - gMeasured >= kRateEvery) MeasureRate();
    // The pass's own end mark tells the minute: no third clock read per pass.
    if (!MinuteElapsedAt(t2)) return;
    if (gCounter) MeasureRate();
    gRun.Report();
    gTx.Report();
    gNtfy.Report();
    trun_last_minute = t2;
}

void QVSetMonotonicClock(QVMonotonicClock clock) {
    gClock = clock != nullptr ? clock : SystemClock;
    // A test clock times the callbacks too; the system clock gets the counter back at the next
    // initialisation.
    if (gClock != SystemClock) gCounter = gTicks = false;
}
