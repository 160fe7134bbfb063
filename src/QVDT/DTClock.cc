// Clocks of the transport: wall-clock milliseconds, the time of day as HHMMSSffff, the
// replaceable seconds clock and its never-decreasing variant; the wall clock has a test seam.
#include <atomic>
#include <ctime>

#include "DTInternal.h"

namespace qvdt {
namespace {

bool SystemClock(struct timespec* now) { return clock_gettime(CLOCK_REALTIME, now) == 0; }

std::atomic<WallClockFn> g_wallClock{SystemClock};
std::atomic<DTTimeFunc> g_timeFunc{nullptr};
std::atomic<time_t> g_maxSecs{0};

void NoteReplacedClock() {
    const bool replaced = g_timeFunc.load() != nullptr || g_wallClock.load() != SystemClock;
    g_clockReplaced.store(replaced);
#if defined(CLOCK_REALTIME_COARSE)
    // No second is all ones: every test of SecondsMayHaveTurned asks LookedAt.
    if (replaced) g_secondsLookedAt.store(~0ULL, std::memory_order_relaxed);
#elif defined(__x86_64__) || defined(__i386__)
    // Half the counter's range away: every test of SecondsMayHaveTurned asks LookedAt.
    if (replaced) g_secondsLookedAt.store(__builtin_ia32_rdtsc() + (1ULL << 63), std::memory_order_relaxed);
#endif
}

}  // namespace

std::atomic<bool> g_clockReplaced{false};
std::atomic<unsigned long long> g_secondsLookedAt{0};

bool LookedAt(unsigned long long now) {
    if (!g_clockReplaced.load(std::memory_order_relaxed)) g_secondsLookedAt.store(now, std::memory_order_relaxed);
    return true;
}

void SetWallClock(WallClockFn clock) {
    g_wallClock.store(clock != nullptr ? clock : SystemClock);
    NoteReplacedClock();
}

DTUDWORD BudgetMilliSecs() {
    // The dispatch reads the clock before every message; the coarse clock (a few ms of
    // resolution) is ample for a 100 ms budget and far cheaper. A test clock is read as such.
    const WallClockFn clock = g_wallClock.load();
    struct timespec now{};
    if (clock == SystemClock ? clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 : !clock(&now)) return 0;
    return static_cast<DTUDWORD>(now.tv_sec) * 1000UL + static_cast<DTUDWORD>(now.tv_nsec / 1000000);
}

DTUDWORD TransportMilliSecs() {
    // A time function counts whole seconds only: its seconds, in milliseconds.
    if (DTTimeFunc f = g_timeFunc.load(); f != nullptr) return static_cast<DTUDWORD>(f()) * 1000UL;
    return BudgetMilliSecs();
}

void ResetOSPSECS() { g_maxSecs.store(0); }

}  // namespace qvdt

using namespace qvdt;

extern "C" {

DTUDWORD OSPGetMilliSecs(void) {
    struct timespec now{};
    if (!g_wallClock.load()(&now)) return 0;
    return static_cast<DTUDWORD>(now.tv_sec) * 1000UL + static_cast<DTUDWORD>(now.tv_nsec / 1000000);
}

DTUDWORD OSPGetESecs(void) {
    struct timespec now{};
    if (!g_wallClock.load()(&now)) return 0;
    // Every received block is stamped: the local time of day is worked out once a second (a
    // change of the local offset, as at a change of summer time, falls on a whole second).
    thread_local time_t second = -1;
    thread_local DTUDWORD ofSecond = 0;
    if (now.tv_sec != second) {
        struct tm local{};
        const time_t secs = now.tv_sec;
        if (localtime_r(&secs, &local) == nullptr) return 0;
        // Unsigned arithmetic: from 21:47:48.3648 on the value passes 2^31.
        ofSecond = static_cast<DTUDWORD>(local.tm_hour) * 100000000UL + static_cast<DTUDWORD>(local.tm_min) * 1000000UL +
                   static_cast<DTUDWORD>(local.tm_sec) * 10000UL;
        second = secs;
    }
    return ofSecond + static_cast<DTUDWORD>(now.tv_nsec / 100000);
}

unsigned long DTTime(void) {
    if (DTTimeFunc f = g_timeFunc.load(); f != nullptr) return f();
    // The pump reads the seconds several times a pass; the coarse clock (a few ms of
    // resolution) is ample for seconds and far cheaper. A test clock is read as such.
    const WallClockFn clock = g_wallClock.load();
    struct timespec now{};
    if (clock == SystemClock ? clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 : !clock(&now)) return 0;
    return static_cast<unsigned long>(now.tv_sec);
}

void DTSetTimeFunction(DTTimeFunc func) {
    g_timeFunc.store(func);
    NoteReplacedClock();
}

time_t OSPSECS(void) {
    const auto now = static_cast<time_t>(DTTime());
    time_t seen = g_maxSecs.load();
    // Keep the largest value returned; a lagging source gets that value back.
    while (now > seen && !g_maxSecs.compare_exchange_weak(seen, now)) {
    }
    return now > seen ? now : seen;
}

}  // extern "C"
