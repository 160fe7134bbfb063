/* The class dispatcher: a process-wide table from class identifier to any number of
 * (procedure, user data) pairs. A module installs MLDispatcherEntity as its single class
 * handler; every notification is then passed to each pair registered for its class.
 *
 * Each dispatch calls, once each, every pair registered for its class when it began and every pair
 * registered while it runs, unless removed before its turn; the pairs present at its start run in
 * the row's order (procedure address, then user data), those registered meanwhile after them. A
 * pair that was called and is then removed and registered again is not called again by that
 * dispatch. A procedure may dispatch again, of the same class too: the nested dispatch calls the
 * whole row itself and the outer one still calls, once, the pairs it had not called (those the
 * nested one registered included).
 *
 * Threads. Any thread may call each function. A dispatch holds the dispatcher for its whole walk,
 * so that the dispatches and table changes of different threads come one at a time; its
 * procedures may register, remove and dispatch again (a nested call), and the walk survives the
 * change. On Windows the dispatcher is held by the calling fibre: a procedure may move the fibre
 * to another thread, and the walk ends and lets go there. Another fibre of the thread on which
 * every holding fibre stopped (inside a procedure) enters as a nested call would rather than wait
 * for fibres only its own thread can resume; a call from a thread where no holder stopped waits.
 * Two promises are given up there: such a call runs while the stopped walk is unfinished, and a
 * holding fibre moved to another thread runs beside it. A library call that waits inside a
 * procedure for another thread (a close of a conversation waiting for a fast send still in flight)
 * lets the dispatcher go meanwhile: other threads' dispatches and changes may run before the
 * procedure returns. MLDispatcherEntity answers -1, and the other calls do nothing, with a debug
 * line, when 64 fibres of the thread hold the dispatcher already. */
#ifndef MLDISPATCHER_H
#define MLDISPATCHER_H

#include "MLAdapters.h"

QV_BEGIN_DECLS

/* One registered pair of a class, and one row per class, as the table is described; the dispatcher
 * keeps its own, where nothing marks an entry: each dispatch keeps in its own frame what it has
 * called, so Processed is never set. */
typedef struct NotifyDesc {
    char Processed;
    NotifyEntityProc Proc;
    LTUD UserData;
} NotifyDesc, NotifyRec, *NotifyPtr;

typedef struct DispatcherDesc {
    long EntityID;
    long NProcs;
    NotifyPtr Procs;
} DispatcherDesc, DispatcherRec, *DispatcherPtr;

QV_EXPORT void MLDispatcherRegister(long EntityID, NotifyEntityProc Proc, void* UserData);
QV_EXPORT void MLDispatcherUnregister(long EntityID, NotifyEntityProc Proc, void* UserData);
QV_EXPORT void MLSetDefaultNotifyHandler(NotifyEntityProc DefNotifHandler);
QV_EXPORT long MLDispatcherEntity(long MyModuleID, long moduleID, EntityAction EAction, long EntityID,
                                  void* Entity, long KeyID, LTUD* Param1, LTUD* Param2);
QV_EXPORT LTUD MLDispatcherGetUserData(void);

QV_END_DECLS

#endif
