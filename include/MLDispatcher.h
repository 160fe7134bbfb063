/* The class dispatcher: a process-wide table from class identifier to any number of
 * (procedure, user data) pairs. A module installs MLDispatcherEntity as its single class
 * handler; every notification is then passed to each pair registered for its class. */
#ifndef MLDISPATCHER_H
#define MLDISPATCHER_H

#include "MLAdapters.h"

QV_BEGIN_DECLS

/* One registered pair of a class. */
typedef struct NotifyDesc {
    char Processed;         /* set while a dispatch has called this entry */
    NotifyEntityProc Proc;
    LTUD UserData;
} NotifyDesc, NotifyRec, *NotifyPtr;

/* One row per class, rows sorted ascending by EntityID, entries by Proc then UserData. */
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
