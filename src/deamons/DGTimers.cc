// Timer instances and their timers: installation with the smallest free identifier, passes
// that run the due timers, the next due time and the arming of the real-time interval timer.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "DGInternal.h"

namespace dg {

namespace {

unsigned long WallClockMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<unsigned long>(tv.tv_sec) * 1000UL + static_cast<unsigned long>(tv.tv_usec) / 1000UL;
}

std::atomic<ClockProc> g_clock{WallClockMs};
std::atomic<SetTimerProc> g_setTimer{setitimer};
std::atomic<DGPtr> g_default{nullptr};
std::mutex g_defaultMutex;
// Set once the host turned real-time timers on with DEAMONSetRealTimerFlag(0) or
// DEAMONSetFlags(default, 0).
std::atomic<bool> g_hostEnabledRealTimers{false};

DGPtr Instance(void* h) { return static_cast<DGPtr>(h); }

// A timer with what only this file sees: the procedure that lets go of its user data when the
// timer is freed, however that comes (a pass removing it, DEAMONKillAllTimers, the loop's end).
struct TimerRecord {
    TimerDataDesc desc;
    ReleaseProc release;
};
static_assert(offsetof(TimerRecord, desc) == 0, "a TimerDataPtr is the address of its record");

TimerRecord* Record(TimerDataPtr t) { return reinterpret_cast<TimerRecord*>(t); }

// Frees a timer already out of its list, then lets go of its user data.
void FreeTimer(TimerDataPtr t) {
    const ReleaseProc release = Record(t)->release;
    const LTUD data = t->UserData;
    std::free(t);
    if (release) release(data);
}

bool Finite(const TimerDataDesc* t) { return t->Proc && t->IntervalTime != LONGF; }

// The shortest remaining interval of dg's finite timers at now; LONGF when none waits.
unsigned long NextDue(DGPtr dg, unsigned long now) {
    unsigned long shortest = LONGF;
    for (TimerDataPtr t = dg->LTimers; t; t = t->Next) {
        if (!Finite(t)) continue;
        unsigned long elapsed = now - t->LastActivation;
        unsigned long remaining;
        if (elapsed >= t->IntervalTime)
            remaining = t->LastActivation != 0 ? t->IntervalTime : 0;  // about to run, or never run
        else
            remaining = t->IntervalTime - elapsed;
        shortest = std::min(shortest, remaining);
    }
    return shortest;
}

// Sets the process's real-time timer to a period of ms (0 clears it); explicitZero keeps a 0
// period as 0 instead of the 1 microsecond that keeps an armed timer running.
void SetRealTimer(DGPtr dg, unsigned long ms, bool explicitZero) {
    struct itimerval v{};
    v.it_interval.tv_sec = static_cast<time_t>(ms / 1000);
    v.it_interval.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (v.it_interval.tv_sec == 0 && v.it_interval.tv_usec == 0 && !explicitZero) v.it_interval.tv_usec = 1;
    v.it_value = v.it_interval;
    if (TimerDisable(dg).load() || !AlarmHandled()) return;
    g_setTimer.load()(ITIMER_REAL, &v, nullptr);
}

void Arm(DGPtr dg, unsigned long shortest) {
    if (shortest == 0) shortest = 1;
    if (shortest >= LONGF || !dg->timersOK || shortest == dg->CurrentMSecs) return;
    dg->CurrentMSecs = shortest;
    SetRealTimer(dg, shortest, false);
}

TimerDataPtr FindTimer(DGPtr dg, long id) {
    for (TimerDataPtr t = dg->LTimers; t; t = t->Next)
        if (t->TimerID == id) return t;
    return nullptr;
}

// Takes t out of dg's list; the list may have changed since t was reached (timer procedures
// install at the head), so the predecessor is looked up.
void Unlink(DGPtr dg, TimerDataPtr t) {
    TimerDataPtr* link = &dg->LTimers;
    while (*link && *link != t) link = &(*link)->Next;
    if (*link) *link = t->Next;
}

void MoveToHead(DGPtr dg, TimerDataPtr t) {
    if (dg->LTimers == t) return;
    Unlink(dg, t);
    t->Next = dg->LTimers;
    dg->LTimers = t;
}

// The smallest positive identifier no timer of dg holds.
long FreeID(DGPtr dg) {
    std::vector<long> ids;
    for (TimerDataPtr t = dg->LTimers; t; t = t->Next) ids.push_back(t->TimerID);
    std::sort(ids.begin(), ids.end());
    long id = 1;
    for (long used : ids) {
        if (used == id) ++id;
        else if (used > id) break;
    }
    return id;
}

DGPtr NewInstance() {
    auto* dg = static_cast<DGPtr>(std::calloc(1, sizeof(DGDesc)));
    if (!dg) return nullptr;
    dg->CurrentMSecs = LONGF;
    dg->timersOK = 1;
    if (DGPtr def = g_default.load()) dg->gtimerdisable = TimerDisable(def).load();
    return dg;
}

}  // namespace

void SetClockForTest(ClockProc proc) { g_clock.store(proc ? proc : WallClockMs); }
void SetTimerSyscallForTest(SetTimerProc proc) { g_setTimer.store(proc ? proc : setitimer); }
unsigned long NowMs() { return g_clock.load()(); }

DGPtr Default() { return g_default.load(); }

DGPtr EnsureDefault(bool timersOK) {
    std::lock_guard<std::mutex> lock(g_defaultMutex);
    DGPtr dg = g_default.load();
    if (dg) return dg;
    dg = NewInstance();
    if (!dg) return nullptr;
    dg->timersOK = timersOK ? 1 : 0;
    g_default.store(dg);
    return dg;
}

bool AlarmHandled() {
    struct sigaction sa;
    if (sigaction(SIGALRM, nullptr, &sa) != 0) return false;
    if (sa.sa_flags & SA_SIGINFO) return true;
    return sa.sa_handler != SIG_DFL;
}

bool WorkersMayArm() {
    DGPtr def = g_default.load();
    return g_hostEnabledRealTimers.load() && def && !TimerDisable(def).load() && AlarmHandled();
}

void ArmNext(DGPtr dg, unsigned long now) { Arm(dg, NextDue(dg, now)); }

void Disarm(DGPtr dg) {
    if (dg->CurrentMSecs != LONGF && dg->CurrentMSecs != 0) SetRealTimer(dg, 0, true);
    dg->CurrentMSecs = LONGF;
}

long InstallTimerOwning(void* Hinstance, unsigned long TimeInterval, TimerHandlerProcPtr Proc, LTUD UserData,
                        ReleaseProc release) {
    DGPtr dg = Instance(Hinstance);
    if (!dg || !Proc) return -1;
    auto* r = static_cast<TimerRecord*>(std::calloc(1, sizeof(TimerRecord)));
    if (!r) return -1;
    r->release = release;
    TimerDataPtr t = &r->desc;
    t->TimerID = FreeID(dg);
    t->IntervalTime = TimeInterval;
    t->LastActivation = 0;
    t->UserData = UserData;
    t->Proc = Proc;
    if (TimeInterval == LONGF) {
        TimerDataPtr* link = &dg->LTimers;
        while (*link) link = &(*link)->Next;
        *link = t;
    } else {
        t->Next = dg->LTimers;
        dg->LTimers = t;
        ArmNext(dg, NowMs());
    }
    return t->TimerID;
}

bool KeepTimerData(void* Hinstance, long TimerID, LTUD UserData) {
    DGPtr dg = Instance(Hinstance);
    TimerDataPtr t = dg ? FindTimer(dg, TimerID) : nullptr;
    if (!t || t->UserData != UserData) return false;
    Record(t)->release = nullptr;
    return true;
}

}  // namespace dg

using namespace dg;

extern "C" {

void* DEAMONMakeHinstance(void) { return NewInstance(); }

void* DEAMONGetDefaultHinstance(void) { return Default(); }

long DEAMONInstallTimerHandlerEx(void* Hinstance, unsigned long TimeInterval, TimerHandlerProcPtr Proc,
                                 LTUD UserData) {
    return InstallTimerOwning(Hinstance, TimeInterval, Proc, UserData, nullptr);
}

void DEAMONUninstallTimerHandlerEx(void* Hinstance, long TimerID) {
    DGPtr dg = Instance(Hinstance);
    if (!dg) return;
    if (TimerDataPtr t = FindTimer(dg, TimerID)) t->Proc = nullptr;
}

long DEAMONSetTimerIntervalEx(void* Hinstance, long TimerID, unsigned long TimeInterval) {
    DGPtr dg = Instance(Hinstance);
    TimerDataPtr t = dg ? FindTimer(dg, TimerID) : nullptr;
    if (!t) return -1;
    if (t->IntervalTime != TimeInterval) {
        unsigned long now = NowMs();
        t->IntervalTime = TimeInterval;
        t->LastActivation = now;
        ArmNext(dg, now);
    }
    return TimerID;
}

long DEAMONNextTimerIntervalEx(void* Hinstance, unsigned long* sec, unsigned long* usec) {
    DGPtr dg = Instance(Hinstance);
    if (!dg || !sec || !usec) return -1;
    unsigned long shortest = NextDue(dg, NowMs());
    if (shortest >= LONGF) return -1;
    if (shortest == 0) {
        *sec = 0;
        *usec = 1000;
    } else {
        *sec = shortest / 1000;
        *usec = (shortest % 1000) * 1000;
    }
    return 0;
}

void DEAMONMangTimers(void* Hinstance) {
    DGPtr dg = Instance(Hinstance);
    if (!dg) return;
    unsigned long now = NowMs();
    ArmNext(dg, now);
    if (dg::TimerRunning(dg).load() || !dg->timersOK) return;
    Pending(dg).store(0);
    if (dg == Default()) g_alarmBase.store(g_alarms.load());
    dg::TimerRunning(dg).store(1);
    for (TimerDataPtr t = dg->LTimers, next; t; t = next) {
        next = t->Next;
        if (!t->Proc) {
            // The timers after a removal wait for the next pass.
            Unlink(dg, t);
            FreeTimer(t);
            Pending(dg).fetch_add(1);
            break;
        }
        if (t->LastActivation != 0 && t->IntervalTime != LONGF && now - t->LastActivation < t->IntervalTime)
            continue;
        t->LastActivation = now;
        dg->CurrTimerStarvation = 0;
        dg->CurrentTimerID = t->TimerID;
        t->Proc(t->UserData);
        if (dg->CurrTimerStarvation) MoveToHead(dg, t);
        dg->CurrTimerStarvation = 0;
        dg->CurrentTimerID = 0;
    }
    dg::TimerRunning(dg).store(0);
    // The timers that just ran restart their periods: arm for what is due next from here.
    ArmNext(dg, now);
}

void DEAMONKillAllTimers(void* Hinstance) {
    DGPtr dg = Instance(Hinstance);
    if (!dg) return;
    if (dg::TimerRunning(dg).load()) {
        // Called from a timer procedure: the pass still walks the list, so the timers are only
        // uninstalled; later passes remove them.
        for (TimerDataPtr t = dg->LTimers; t; t = t->Next) t->Proc = nullptr;
        return;
    }
    // The list is emptied first: a release runs with every timer already gone from it.
    TimerDataPtr t = dg->LTimers;
    dg->LTimers = nullptr;
    for (TimerDataPtr next; t; t = next) {
        next = t->Next;
        FreeTimer(t);
    }
}

long DEAMONGetCurrentTimerIDEx(void* Hinstance) {
    DGPtr dg = Instance(Hinstance);
    return dg ? dg->CurrentTimerID : 0;
}

void DEAMONSetStarvationEx(void* Hinstance, long /*TimerID*/) {
    if (DGPtr dg = Instance(Hinstance)) dg->CurrTimerStarvation = 1;
}

long DEAMONInstallTimerHandler(unsigned long TimeInterval, TimerHandlerProcPtr Proc, LTUD UserData) {
    return DEAMONInstallTimerHandlerEx(Default(), TimeInterval, Proc, UserData);
}

void DEAMONUninstallTimerHandler(long TimerID) { DEAMONUninstallTimerHandlerEx(Default(), TimerID); }

long DEAMONSetTimerInterval(long TimerID, unsigned long TimeInterval) {
    return DEAMONSetTimerIntervalEx(Default(), TimerID, TimeInterval);
}

long DEAMONNextTimerInterval(unsigned long* sec, unsigned long* usec) {
    return DEAMONNextTimerIntervalEx(Default(), sec, usec);
}

long DEAMONGetCurrentTimerID(void) { return DEAMONGetCurrentTimerIDEx(Default()); }

void DEAMONSetStarvation(long TimerID) { DEAMONSetStarvationEx(Default(), TimerID); }

void DEAMONStatistics(unsigned long* minimum, unsigned long* numtimers) {
    DGPtr dg = Default();
    if (!dg) return;
    unsigned long shortest = LONGF, n = 0;
    for (TimerDataPtr t = dg->LTimers; t; t = t->Next) {
        shortest = std::min(shortest, t->IntervalTime);
        ++n;
    }
    if (minimum) *minimum = shortest;
    if (numtimers) *numtimers = n;
}

int DEAMONTimersPending(void) {
    DGPtr dg = Default();
    if (!dg) return 0;
    return Pending(dg).load() + (g_alarms.load() - g_alarmBase.load());
}

void DEAMONSetPending(void) {
    if (DGPtr dg = Default()) Pending(dg).fetch_add(1);
}

void DEAMONSetFlags(void* Hinstance, int DisableRealTimers) {
    DGPtr dg = Instance(Hinstance);
    if (!dg) return;
    if (DisableRealTimers) {
        // Whatever is armed stays armed; the armed interval reads 0 so that enabling arms again.
        TimerDisable(dg).store(DisableRealTimers);
        dg->CurrentMSecs = 0;
        return;
    }
    TimerDisable(dg).store(0);
    if (dg == Default()) g_hostEnabledRealTimers.store(true);
    dg->CurrentMSecs = 0;  // passes run while disabled may have moved it: arm whatever is due
    ArmNext(dg, NowMs());
}

void DEAMONSetRealTimerFlag(int disable) { DEAMONSetFlags(EnsureDefault(true), disable); }

void DEAMONSetInteractiveLog(long /*Value*/) {}

void DEAMONDebg(char* /*fmt*/, ...) {}

}
