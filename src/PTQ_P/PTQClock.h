// Internal clock and deadline helpers of the queues, with a seam so that tests can stand the
// millisecond-since-midnight clock at any moment (for example just before midnight).
#pragma once

#include <pthread.h>
#include <time.h>

namespace ptq {

using ClockProc = long (*)();

// Replaces the millisecond clock; null restores the wall clock.
void SetClockForTest(ClockProc proc);

// Milliseconds since midnight UTC (or the test clock).
long MillisNow();

// B - A, or B + (86400000 - A) when one midnight was crossed.
long MillisDiff(long a, long b);

// The deadline timeout ms after the wall-clock moment sec/usec, nanoseconds carried into 0..999999999.
void DeadlineFrom(long sec, long usec, int timeout, struct timespec* ts);

// Waits on cond until signalled or until timeoutMs from now (a positive value).
int TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, long timeoutMs);

}  // namespace ptq
