/* Millisecond timers and the daemon loop that runs them: timer instances (a process-wide
 * default one and any number of private ones), timer passes, the real-time interval timer
 * that wakes the host when a timer falls due, and the loop with its start/end notices and
 * stop signals. */
#ifndef DEAMON_H
#define DEAMON_H

#include "QVTypes.h"

QV_BEGIN_DECLS

/* An interval that runs on every pass and never arms the real-time timer; as a shortest
 * interval it means that no timer waits. */
#define LONGF 4294967295UL

typedef enum DEAMONEvents { DEAMONEventStart = 0, DEAMONEventEnd = 1 } DEAMONEvents;

typedef void (*EventProcedurePtr)(DEAMONEvents Event, LTUD UserData);
typedef void (*TimerHandlerProcPtr)(LTUD UserData);
typedef void (*ServerWaitProcPtr)(long AfterPass); /* 0 before a timer pass, 1 after it */
typedef void (*CatchErrorProcPtr)(long Signal);
typedef void (*StopProcPtr)(void);

/* One timer. */
typedef struct TimerDataDesc {
    long TimerID;                /* 1 or more */
    struct TimerDataDesc* Next;
    unsigned long IntervalTime;  /* ms */
    unsigned long LastActivation; /* ms since the epoch when its procedure last started; 0 = never */
    TimerHandlerProcPtr Proc;    /* null: uninstalled, a later pass removes it */
    LTUD UserData;
} TimerDataDesc, *TimerDataPtr;

/* One daemon instance; the void* Hinstance of the functions below points to one. */
typedef struct DGDesc {
    int deamonQuit;
    int timerRunning;
    int timersOK;
    int interruptNow;
    EventProcedurePtr EventProcedure;
    LTUD EventProcedureUserData;
    TimerDataPtr LTimers;
    unsigned long CurrentMSecs; /* the armed interval; LONGF = not armed */
    ServerWaitProcPtr ServerWaitProc;
    CatchErrorProcPtr CatchErrorProc;
    int gtimerdisable;
    long CurrentTimerID;
    StopProcPtr StopProc;
    int CurrTimerStarvation;
    int unixDeamonQuit;
    int callUnixStopProc;
} DGDesc, *DGPtr;

/* Instances. A private instance belongs to whoever made it: it is released with
 * DEAMONKillAllTimers and then free(), never while one of its passes runs (not from its own timer
 * procedures). A worker's instance (AptGetDH) and the default one are never freed by the host. */
QV_EXPORT void* DEAMONMakeHinstance(void);
QV_EXPORT void* DEAMONGetDefaultHinstance(void);

/* The loop, its stop and its host procedures (default instance). The loop may run on any
 * thread: SIGALRM and the stop signals another thread takes are passed on to it. They are not
 * restarted system calls: a blocking call in the host's wait ends with EINTR when a timer falls
 * due or a stop signal comes, as do blocking calls of the process's other threads.
 * One loop at a time: a DEAMONStart made while a DEAMONStart is under way (from a timer, the
 * start or end notice, the host's wait or stop procedure, another thread) or while a timer pass
 * of the default instance runs is refused; it changes nothing, writes a module manager debug
 * line and returns at once. */
QV_EXPORT void DEAMONStart(char* DName, EventProcedurePtr Proc, LTUD UserData);
/* The stop procedure when one is installed, else DEAMONStopDef; from inside the stop procedure it
 * is DEAMONStopDef. */
QV_EXPORT void DEAMONStop(void);
QV_EXPORT void DEAMONStopDef(void);
QV_EXPORT int DEAMONQuitting(void);
QV_EXPORT int DEAMONInstallStopProcEx(void* Hinstance, StopProcPtr Proc);
QV_EXPORT int DEAMONInstallStopProc(StopProcPtr Proc);
QV_EXPORT int DEAMONSetCallUnixStopEx(void* Hinstance);
QV_EXPORT int DEAMONSetCallUnixStop(void);
QV_EXPORT void DEAMONInstallServerWait(ServerWaitProcPtr Proc);
/* The loop's turns catch memory-access faults while a procedure is installed; null removes
 * it and gives SIGSEGV back the handler it had before. */
QV_EXPORT void DEAMONCatchError(CatchErrorProcPtr Proc);
/* The daemon name, "DEAMON" while none is set. The text stays readable for the life of the
 * process, also after a later DEAMONSetName (every distinct name set is kept); never write
 * into it. */
QV_EXPORT char* DEAMONGetName(void);
QV_EXPORT void DEAMONSetName(char* DName);

/* Timers of an instance. */
QV_EXPORT long DEAMONInstallTimerHandlerEx(void* Hinstance, unsigned long TimeInterval, TimerHandlerProcPtr Proc,
                                           LTUD UserData);
QV_EXPORT void DEAMONUninstallTimerHandlerEx(void* Hinstance, long TimerID);
QV_EXPORT long DEAMONSetTimerIntervalEx(void* Hinstance, long TimerID, unsigned long TimeInterval);
QV_EXPORT long DEAMONNextTimerIntervalEx(void* Hinstance, unsigned long* sec, unsigned long* usec);
QV_EXPORT void DEAMONMangTimers(void* Hinstance);
QV_EXPORT void DEAMONKillAllTimers(void* Hinstance);
QV_EXPORT long DEAMONGetCurrentTimerIDEx(void* Hinstance);
QV_EXPORT void DEAMONSetStarvationEx(void* Hinstance, long TimerID);

/* The same on the default instance. */
QV_EXPORT long DEAMONInstallTimerHandler(unsigned long TimeInterval, TimerHandlerProcPtr Proc, LTUD UserData);
QV_EXPORT void DEAMONUninstallTimerHandler(long TimerID);
QV_EXPORT long DEAMONSetTimerInterval(long TimerID, unsigned long TimeInterval);
QV_EXPORT long DEAMONNextTimerInterval(unsigned long* sec, unsigned long* usec);
QV_EXPORT long DEAMONGetCurrentTimerID(void);
QV_EXPORT void DEAMONSetStarvation(long TimerID);

/* Figures and flags. */
QV_EXPORT void DEAMONStatistics(unsigned long* minimum, unsigned long* numtimers);
QV_EXPORT int DEAMONTimersPending(void);
QV_EXPORT void DEAMONSetPending(void);
QV_EXPORT void DEAMONSetRealTimerFlag(int disable);
QV_EXPORT void DEAMONSetFlags(void* Hinstance, int DisableRealTimers);
QV_EXPORT void DEAMONSetInteractiveLog(long Value);
QV_EXPORT void DEAMONDebg(char* fmt, ...);

QV_END_DECLS

#endif
