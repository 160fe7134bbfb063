// Waiting helpers shared by the worker files: conditions on the monotonic clock and their
// deadlines, so that a change of the wall clock neither stretches nor cuts a bounded wait.
#pragma once

#include <pthread.h>
#include <time.h>

namespace apt {

inline void InitWaitable(pthread_mutex_t* mutex, pthread_cond_t* cond) {
    pthread_mutex_init(mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

// The monotonic time ms milliseconds from now.
inline struct timespec DeadlineIn(int ms) {
    struct timespec d;
    clock_gettime(CLOCK_MONOTONIC, &d);
    d.tv_sec += ms / 1000;
    d.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (d.tv_nsec >= 1000000000L) {
        d.tv_nsec -= 1000000000L;
        ++d.tv_sec;
    }
    return d;
}

}  // namespace apt
