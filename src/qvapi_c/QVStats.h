// Timing statistics of the client API: monotonic time marks, and per-minute figures of the QVRun
// passes and of the host's extended transaction-result and subscription-notify callbacks.
#ifndef QVAPI_QVSTATS_H
#define QVAPI_QVSTATS_H

#include "QVRegistry.h"

void TIM_InitTimers(void);
void TIM_MARK(qv_tim_t* T);
// Nanoseconds from t1 to t2.
qv_tim_t TIM_DIFF(qv_tim_t t1, qv_tim_t t2);

// The timing of a host callback, cheaper than two TIM_MARKs where the processor allows (see
// QVApi.h): START just before the call, END just after it gives the nanoseconds between.
struct CallbackTimer {
    bool ticks;  // marked by the processor's counter
    qv_tim_t mark;
};
CallbackTimer TIM_CALLBACK_START(void);
qv_tim_t TIM_CALLBACK_END(CallbackTimer start);

void trun_min_max_avg_upd(qv_tim_t last);
void tx_min_max_avg_upd(qv_tim_t last);
void ntfy_min_max_avg_upd(qv_tim_t last);
// 1 when more than a minute has passed since the last report.
int cur_minute_elapsed(void);
// Adds one QVRun pass and, once a minute, writes the three statistics lines and starts a new minute.
void QVRunStatsPass(qv_tim_t t1, qv_tim_t t2);

// Test seam: the monotonic clock in nanoseconds; null restores the system clock.
using QVMonotonicClock = qv_tim_t (*)(void);
void QVSetMonotonicClock(QVMonotonicClock clock);

#endif
