// Internal view of the daemon library for its files and tests: the clock and real-time timer
// seams, the default instance, the signal flags the handlers store to, and what the worker
// threads ask of the timers.
#pragma once

#include <signal.h>
#include <sys/time.h>

#include <atomic>

#include "Deamon.h"

namespace dg {

// Milliseconds since the epoch from the wall clock.
using ClockProc = unsigned long (*)();
// Sets the real-time interval timer (the signature of setitimer).
using SetTimerProc = int (*)(int which, const struct itimerval* value, struct itimerval* old);

// Test seams: null restores the real clock / the real setitimer.
void SetClockForTest(ClockProc proc);
void SetTimerSyscallForTest(SetTimerProc proc);

unsigned long NowMs();

// The default instance, or null; created on demand with timersOK as given.
DGPtr Default();
DGPtr EnsureDefault(bool timersOK);

// Whether SIGALRM has a handler (or is ignored): arming the real-time timer while it has its
// default action would end the process at the first expiry.
bool AlarmHandled();

// Whether a worker's own instance may arm the real-time timer: only when the host turned real
// timers on explicitly and a SIGALRM handler exists.
bool WorkersMayArm();

// Computes the next due time of dg at now and arms the real-time timer with it.
void ArmNext(DGPtr dg, unsigned long now);

// Disarms the real-time timer when dg armed it.
void Disarm(DGPtr dg);

// Flags the signal handlers store to; nothing else is written from a handler. Atomics, not
// volatile ints: worker and host threads read them while the loop's thread writes them.
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free flags");
extern std::atomic<int> g_alarms;          // SIGALRM count
extern std::atomic<int> g_quitRequest;     // a stop signal asked the loop to end
extern std::atomic<int> g_stopProcRequest; // a stop signal asked for the stop procedure
extern std::atomic<int> g_stopCallsProc;   // stop signals go to the stop procedure

// The SIGALRM count when the default instance's last pass began.
extern std::atomic<int> g_alarmBase;

// The fields of an instance that other threads reach while its owner runs: the quit flag and
// the real-time timer switch of the default instance (read by every worker turn), and the
// pending counter (DEAMONSetPending from any thread).
inline std::atomic_ref<int> QuitFlag(DGPtr dg) { return std::atomic_ref<int>(dg->deamonQuit); }
inline std::atomic_ref<int> TimerDisable(DGPtr dg) { return std::atomic_ref<int>(dg->gtimerdisable); }
inline std::atomic_ref<int> Pending(DGPtr dg) { return std::atomic_ref<int>(dg->interruptNow); }
// Read by a DEAMONStart from any thread while the loop's thread runs a pass.
inline std::atomic_ref<int> TimerRunning(DGPtr dg) { return std::atomic_ref<int>(dg->timerRunning); }

// Lets go of a timer's user data when the timer is freed.
using ReleaseProc = void (*)(LTUD UserData);

// DEAMONInstallTimerHandlerEx with a release procedure: the timer owns its user data, and
// release runs once the timer is freed, however that comes (a pass removing it after anyone
// uninstalled it, DEAMONKillAllTimers, the end of the loop). Nothing else runs it.
long InstallTimerOwning(void* Hinstance, unsigned long TimeInterval, TimerHandlerProcPtr Proc, LTUD UserData,
                        ReleaseProc release);
// Takes the user data back from the timer TimerID holding UserData (its freeing will no longer
// release it); false when no timer of the instance has that identifier and data.
bool KeepTimerData(void* Hinstance, long TimerID, LTUD UserData);

// Keeps g_stopCallsProc in step with the default instance's stop procedure and flag.
void SyncStopMirror();

}  // namespace dg
