// The queues' millisecond clock and deadlines.
#include "PTQClock.h"

#include <sys/time.h>

#include <atomic>

#include "PTQ_P.h"

namespace ptq {

namespace {
std::atomic<ClockProc> g_clock{nullptr};
constexpr long kDayMs = 86400000L;

// Counts from midnight UTC and starts again each day: 86399 s and 999000 us give 86399999, one
// millisecond later 0.
long WallMillis() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long>(tv.tv_sec % 86400) * 1000L + static_cast<long>(tv.tv_usec) / 1000L;
}
}  // namespace

void SetClockForTest(ClockProc proc) { g_clock.store(proc); }

long MillisNow() {
    ClockProc p = g_clock.load(std::memory_order_relaxed);
    return p ? p() : WallMillis();
}

// With a = 86399900 and b = 50 the result is 50 + 100 = 150. Holds for spans shorter than a day,
// as the clock carries no date.
long MillisDiff(long a, long b) { return b < a ? b + (kDayMs - a) : b - a; }

int TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, long timeoutMs) {
    struct timespec ts;
    // The deadline comes from the wall clock even under a test clock, because conditions with
    // default attributes measure against real time.
    PTQ_PMakeTimeOut(&ts, static_cast<int>(timeoutMs));
    return pthread_cond_timedwait(cond, mutex, &ts);
}

}  // namespace ptq

extern "C" {

long PTQ_PGetMillisecNow(void) { return ptq::MillisNow(); }

void PTQ_PMakeTimeOut(struct timespec* ts, int timeout) {
    if (!ts) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    ptq::DeadlineFrom(tv.tv_sec, tv.tv_usec, timeout, ts);
}

void PTQMakeTimeOut(struct timespec* ts, int timeout) { PTQ_PMakeTimeOut(ts, timeout); }

}

namespace ptq {

// 10 s and 900000 us plus 1250 ms make 11 s and 1150000000 ns, carried to 12 s and 150000000 ns.
// pthread_cond_timedwait rejects nanoseconds outside the carried range.
void DeadlineFrom(long sec0, long usec, int timeout, struct timespec* ts) {
    long long sec = sec0 + timeout / 1000;
    long long nsec = static_cast<long long>(usec) * 1000LL + static_cast<long long>(timeout % 1000) * 1000000LL;
    while (nsec >= 1000000000LL) {
        nsec -= 1000000000LL;
        ++sec;
    }
    while (nsec < 0) {
        nsec += 1000000000LL;
        --sec;
    }
    ts->tv_sec = static_cast<time_t>(sec);
    ts->tv_nsec = static_cast<long>(nsec);
}

}  // namespace ptq
