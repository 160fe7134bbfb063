// Module worker threads: creation with a large enough stack, the worker's turn (queue pump,
// timer pass, stop check), and the stop functions. The start record has two shares, the
// worker's and the handle's (given back by the first stop made on another thread than the
// worker's own), and each stop under way holds one more; when the last goes the record ends and
// waits in a pool for a later worker. A record therefore never serves another worker while its
// handle may still be stopped: a worker that stops itself keeps its handle its creator's. Records
// are never freed, so that a stop on another thread can always read the record it was handed.
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "Apt.h"
#include "AptSync.h"
#include "DGInternal.h"
#include "ModuleManager.h"

namespace apt {

namespace {

constexpr size_t kMinStack = 1048576;
constexpr int kIdleWaitMs = 1000;

pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_timerKey;
bool g_keyMade = false;

void MakeKey() { g_keyMade = pthread_key_create(&g_timerKey, nullptr) == 0; }

// The start record with what only this file uses after it. Plain C members keep it
// standard-layout, so the handle (the address of params) is the address of the record.
struct Worker {
    AptParams params;
    int holders;            // the handle, the worker and each stop under way; under g_records
    int stopped;            // the first stop joined or detached the thread; under g_records
    int detached;           // that stop detached it; under g_records
    int underway;           // stops that have not returned; under g_records
    int given;              // a stop from another thread gave the handle back; under g_records
    int ended;              // every share gone: the record waits in the pool; under g_records
    int gone;               // the worker has done its last step; under mutex
    DGPtr timers;           // the worker's own instance, freed at the worker's end
    pthread_mutex_t mutex;  // with wake: the wait of a worker that has no module queue, and the
    pthread_cond_t wake;    // wait of a stop for a worker another stop detached
};

// The shares of every record, every record ever made, and the ended records, oldest first, that
// later workers reuse.
std::mutex g_records;
std::vector<Worker*>& g_all = *new std::vector<Worker*>;   // never destroyed, as the records
std::deque<Worker*>& g_pool = *new std::deque<Worker*>;

Worker* FromHandle(void* Handle) { return reinterpret_cast<Worker*>(Handle); }

std::atomic_ref<long> Running(Worker* w) { return std::atomic_ref<long>(w->params.running); }
std::atomic_ref<unsigned long> Tag(Worker* w) { return std::atomic_ref<unsigned long>(w->params.tag); }
// Written by the creator once the thread exists, read by a stop the worker may make of itself.
std::atomic_ref<pthread_t> Self(Worker* w) { return std::atomic_ref<pthread_t>(w->params.self); }

// A record for a new worker: the oldest ended one, else a new one; null when memory runs out.
Worker* TakeRecord() {
    {
        std::lock_guard<std::mutex> lock(g_records);
        if (!g_pool.empty()) {
            Worker* w = g_pool.front();
            g_pool.pop_front();
            return w;
        }
    }
    auto* w = static_cast<Worker*>(std::calloc(1, sizeof(Worker)));
    if (!w) return nullptr;
    std::lock_guard<std::mutex> lock(g_records);
    try {
        g_all.push_back(w);
    } catch (const std::bad_alloc&) {
        std::free(w);
        return nullptr;
    }
    InitWaitable(&w->mutex, &w->wake);  // made once: a stale stop may still take them
    return w;
}

// Gives up shares, under g_records; the last one ends the record and pools it.
void LetGoLocked(Worker* w, int shares) {
    w->holders -= shares;
    if (w->holders != 0) return;
    w->ended = 1;
    try {
        g_pool.push_back(w);
    } catch (const std::bad_alloc&) {
        // kept out of the pool: never reused
    }
}

void LetGo(Worker* w) {
    std::lock_guard<std::mutex> lock(g_records);
    LetGoLocked(w, 1);
}

// The worker's last step: its instance goes, and a stop waiting for a detached worker returns.
void Finish(Worker* w) {
    if (w->timers) {
        DEAMONKillAllTimers(w->timers);
        std::free(w->timers);
        w->timers = nullptr;
    }
    pthread_mutex_lock(&w->mutex);
    w->gone = 1;
    pthread_cond_broadcast(&w->wake);
    pthread_mutex_unlock(&w->mutex);
    LetGo(w);
}

// The wait of one turn: the time to the worker's next due timer, or 1000 ms when none is due
// within a second.
int TurnWait(DGPtr timers) {
    unsigned long sec = 0, usec = 0;
    if (DEAMONNextTimerIntervalEx(timers, &sec, &usec) != 0 || sec >= 1) return kIdleWaitMs;
    return static_cast<int>(usec / 1000);
}

// A worker whose user procedure registered no queued module has no queue to wait on; it
// sleeps for the turn's wait instead of spinning, and a stop wakes it.
void IdleWait(Worker* w, int ms) {
    struct timespec deadline = DeadlineIn(ms);
    pthread_mutex_lock(&w->mutex);
    while (Running(w).load() && pthread_cond_timedwait(&w->wake, &w->mutex, &deadline) == 0) {
    }
    pthread_mutex_unlock(&w->mutex);
}

void Turn(Worker* w, bool hasQueue) {
    int wait = TurnWait(w->timers);
    if (w->params.QueueProc) {
        int asked = w->params.QueueProc(nullptr);
        if (asked != 0) wait = asked;
    }
    if (!hasQueue) {
        IdleWait(w, wait);
    } else if (w->params.QueueProc) {
        // Pumps until a pump finds nothing, or a stop comes in under steady traffic.
        while (MLWaitCall(wait) == 0 && Running(w).load()) {
        }
    } else {
        MLWaitCall(wait);
    }
    DEAMONMangTimers(w->timers);
    if (DEAMONQuitting()) Running(w).store(0);
}

// Takes the worker's modules out of service once they have exited: thread identifiers are
// reused, and a later worker with this one's identifier would otherwise run their steps again.
void RetireModules() {
    pthread_t self = pthread_self();
    for (int i = 0;; ++i) {
        MLPtr m = MLGetPtr(i);
        if (!m) break;
        bool registered = std::atomic_ref<MLPtr>(m->check).load(std::memory_order_relaxed) == m;
        pthread_t owner = std::atomic_ref<pthread_t>(m->ThrID).load(std::memory_order_relaxed);
        if (registered && pthread_equal(owner, self)) MLRemove(m);
    }
}

void* Body(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    if (!w || Tag(w).load() != APT_TAG) return nullptr;
    // Known before any host code runs here: a stop the worker makes of itself must not join.
    Self(w).store(pthread_self());
    // The instance comes before the user procedure, so that the timers it installs through
    // AptGetDH are the worker's, never the default instance's, which is the loop thread's.
    w->timers = static_cast<DGPtr>(DEAMONMakeHinstance());
    // The real-time timer belongs to the whole process: a worker arms it only when the host
    // asked for real timers and something handles SIGALRM.
    if (w->timers && !dg::WorkersMayArm()) dg::TimerDisable(w->timers).store(1);
    if (g_keyMade) pthread_setspecific(g_timerKey, w->timers);
    if (!w->params.userProc || w->params.userProc(w->params.userParams) != nullptr) {
        RetireModules();
        if (g_keyMade) pthread_setspecific(g_timerKey, nullptr);
        Finish(w);
        return nullptr;
    }
    MLStart(2);
    bool hasQueue = MLGetObscure() != nullptr;
    while (Running(w).load()) Turn(w, hasQueue);
    MLStop(2);
    RetireModules();
    if (g_keyMade) pthread_setspecific(g_timerKey, nullptr);
    Finish(w);
    return nullptr;
}

void* Create(void* (*proc)(void*), void* argv, int (*queueProc)(void*)) {
    pthread_once(&g_keyOnce, MakeKey);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return nullptr;
    size_t stack = 0;
    if (pthread_attr_getstacksize(&attr, &stack) != 0 ||
        (stack < kMinStack && pthread_attr_setstacksize(&attr, kMinStack) != 0)) {
        pthread_attr_destroy(&attr);
        return nullptr;
    }
    Worker* w = TakeRecord();
    if (!w) {
        pthread_attr_destroy(&attr);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_records);
        w->params.userProc = proc;
        w->params.userParams = argv;
        Running(w).store(1);
        w->params.QueueProc = queueProc;
        Self(w).store(pthread_t{});
        w->holders = 2;
        w->stopped = 0;
        w->detached = 0;
        w->underway = 0;
        w->given = 0;
        w->ended = 0;
        w->gone = 0;  // no waiter yet: the record was unused
        Tag(w).store(APT_TAG);
    }
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, Body, w);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        {
            std::lock_guard<std::mutex> lock(g_records);
            w->holders = 1;
        }
        LetGo(w);
        return nullptr;
    }
    Self(w).store(tid);
    return &w->params;
}

// Waits until a worker that an earlier stop detached has done its last step.
void AwaitEnd(Worker* w) {
    pthread_mutex_lock(&w->mutex);
    while (!w->gone) pthread_cond_wait(&w->wake, &w->mutex);
    pthread_mutex_unlock(&w->mutex);
}

// Only the first stop of a worker waits for it or detaches it. A later one (another thread's, or
// the worker's own modules stopping it while the first waits in the join) only asks again:
// joining or detaching a second time would join a detached thread. The handle's share is given
// back by the first stop made on a thread other than the worker's, however many the worker made
// of itself, so that the record serves no later worker while its creator may still stop it.
// Each stop holds a share of its own while it runs, so the record stays the worker's until every
// stop under way has returned. A stop that comes after another has returned finds nothing to
// stop: -1, though it still gives the handle back and, if it would join, waits for a worker that
// stopped itself.
int Stop(void* Handle, ExitAptProcPtr funz, bool join) {
    Worker* w = FromHandle(Handle);
    if (!w) return -1;
    const bool fromWorker = pthread_equal(Self(w).load(), pthread_self()) != 0;
    bool first = false, late = false, give = false, awaitDetached = false;
    {
        std::lock_guard<std::mutex> lock(g_records);
        if (Tag(w).load() != APT_TAG) return -1;
        if (w->ended) return 0;  // a spent handle: nothing of it is left to stop
        late = w->stopped && w->underway == 0;
        first = w->stopped == 0;
        w->stopped = 1;
        give = !fromWorker && !w->given;
        if (give) w->given = 1;
        awaitDetached = give && join && w->detached;
        if (first && (!join || fromWorker)) w->detached = 1;
        ++w->underway;
        ++w->holders;
    }
    pthread_t tid = Self(w).load();
    if (!late) {
        pthread_mutex_lock(&w->mutex);
        Running(w).store(0);
        pthread_cond_broadcast(&w->wake);
        pthread_mutex_unlock(&w->mutex);
        if (funz) funz();
    }
    if (first) {
        // A worker that stops itself cannot wait for its own end.
        if (join && !fromWorker)
            pthread_join(tid, nullptr);
        else
            pthread_detach(tid);
    }
    if (awaitDetached) AwaitEnd(w);
    {
        // In one step, so that a stop coming now finds either a stop under way or a spent handle.
        std::lock_guard<std::mutex> lock(g_records);
        --w->underway;
        LetGoLocked(w, give ? 2 : 1);  // this stop's share, and the handle's
    }
    return late ? -1 : 0;
}

}  // namespace

}  // namespace apt

using namespace apt;

extern "C" {

void* AptCreate(void* (*AptProc)(void*), void* argv) { return Create(AptProc, argv, nullptr); }

void* AptCreateExt(void* (*AptProc)(void*), void* argv, int (*QueueProc)(void*)) {
    return Create(AptProc, argv, QueueProc);
}

int AptStop(void* Handle) { return Stop(Handle, nullptr, true); }

int AptStopExt(void* Handle, ExitAptProcPtr funz) { return Stop(Handle, funz, true); }

int AptStopExt2(void* Handle, int executejoin) { return Stop(Handle, nullptr, executejoin != 0); }

void* AptGetDH(void) {
    pthread_once(&g_keyOnce, MakeKey);
    void* mine = g_keyMade ? pthread_getspecific(g_timerKey) : nullptr;
    return mine ? mine : DEAMONGetDefaultHinstance();
}

}
