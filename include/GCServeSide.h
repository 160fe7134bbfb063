/* The serving side of the gateway engine: forced flow types read from "forcesub.txt", the
 * handlers' common subscription processing and its helpers. On a client nothing here runs
 * unless a peer sends a serving request and a serving module is registered. */
#ifndef GCSERVESIDE_H
#define GCSERVESIDE_H

#include "GCEngine.h"
#include "Procbasedati.h"

QV_BEGIN_DECLS

/* ---- Forced flow types ------------------------------------------------------------------ */

/* (Re)creates the table and reads "forcesub.txt" of the current directory. */
QV_EXPORT void subHashForceInit(void);
/* The per-row procedure of the load-file reader: rows of SIB_EXT_SUBSCRIBE_START_REQ are added
 * and counted; always 0. */
QV_EXPORT int LoadProc(long user, long TypeID, long KeyID, void* entity);
/* Adds a copy of the row unless its class is already there (the first row of a class wins). */
QV_EXPORT void subHashForceAdd(SIB_EXT_SUBSCRIBE_START_REQRec* req);
/* 1 with the forced flow type in *flowtype (when given) for a forced class; else 0. */
QV_EXPORT int subHashForceFound(long ClassID, SIB_FLOWSUBSCRIBETYPEEnum* flowtype);

/* ---- Subscriptions served ---------------------------------------------------------------- */

/* One (owner module, class) that has had a subscriber; lives for the process. */
typedef struct SubscribeEntityDesc {
    long ModuleID;
    long ClassID;
    long NUsers;
    DTLPtr LUsers; /* SubscribeUserRec copies, in subscriber order */
    unsigned long LastUpdateTimeStamp[2];
    unsigned long ClassVER;
    unsigned long NumClassAction;
    unsigned long NumClassSend;
    unsigned long TimeStatistic;
} SubscribeEntityRec, *SubscribeEntityPtr;

/* The image pump of one subscription. */
typedef struct SubscribeReqDisp {
    unsigned long Start;
    long TimerID;
    unsigned long Protocol;
    unsigned long ConnID;
    long ModuleID;
    long ClassID;
    unsigned long TimeStamp[2];
    long KeyID;
    DTLPtr MySelf;
    unsigned long FlowType; /* 0 all, 1 last */
    unsigned long IdleOK;
    ProcbasedatiPtr ProcP;
    unsigned long MaxBlockClass;
    unsigned long FastTimer;
    unsigned long SubscribeKey;
    SubscribeUserPtr SU;
    long ActLen;
    char ActKey[128];
    SubscribeEntityPtr SE;
    unsigned long NumClassAction;
    unsigned long NumClassSend;
    unsigned long NumDBRead;
    unsigned long TimeStatistic;
    unsigned long SubsLastOnTime;
    FHandle Filter;
    unsigned long TimerInterval;
} SubscribeReqDispRec;

QV_EXPORT int GCSetSubscribeEntity(long ModuleID, long ClassID, unsigned long ClassVER);
QV_EXPORT SubscribeEntityPtr GCGetSubscribeEntity(long ModuleID, long ClassID);
/* The subscribe key, 0 when nothing was installed. */
QV_EXPORT unsigned long GCInstallUpdateEntity(long Protocol, long ConnID, long ModuleID, long* TimeStamp,
                                              SubscribeFilterInfoPtr SubFI, unsigned long ProtocolVer, FHandle f);
QV_EXPORT int GCSetSubscribeUserE(DTDWORD Protocol, DTDWORD ConnID, long ModuleID, long ClassID,
                                  SubscribeFilterInfoPtr REQ, SubscribeReqDispPtr D, unsigned long ProtocolVer,
                                  unsigned char* SubMask, unsigned long Flags);
QV_EXPORT SubscribeUserPtr GCGetSubscribeUserE(long ModuleID, long ClassID, unsigned long SubscribeKey, DTLPtr* node);
QV_EXPORT int GCResetSubscribeUserE(long ModuleID, unsigned long ClassID, long SubscribeKey);
QV_EXPORT int GCResetAllSubscribeUserE(DTDWORD Protocol, DTDWORD ConnID);
QV_EXPORT long GCUninstallUpdateEntity(long ModuleID, long ClassID, unsigned long SubscribeKey);
QV_EXPORT void GCUninstallAllUpdateEntity(long Protocol, long ConnID);
QV_EXPORT long GCRemoveFilterFromSubscribe(FHandle Filter);
QV_EXPORT long GCNotifyUpdate(long MyModuleID, long ModuleID, EntityAction EAction, long ClassID, void* Entity,
                              long KeyID, LTUD* TS, LTUD* Param2);
QV_EXPORT void TimerMangSubscribeReq(LTUD UserData);
QV_EXPORT void BDTimerMangSubscribeReq(LTUD UserData);
QV_EXPORT int TrasformKeys(long ModuleID, SubscribeFilterInfoPtr RRR);
QV_EXPORT long FilterSubscribe(KeyPtr KPtr, SubscribeFilterInfoPtr REQ, void* Entity, char* RetKey, long* RetKeyLen);
QV_EXPORT long CheckTimeStampOK(unsigned long* SubTS, unsigned long* RecTS);
QV_EXPORT unsigned long SLOWTimerValue(void);
QV_EXPORT void AdjTimerValue(SubscribeReqDispPtr D, int aligned);
QV_EXPORT int Aligned(SubscribeReqDispPtr D);
QV_EXPORT unsigned long GetFirstUniqueKeyID(long ModuleID, long ClassID, ObjPtr* optr);
QV_EXPORT long MaxBlockingClass(unsigned long ModuleID, long ClassID, unsigned long MaxPackSize);
QV_EXPORT void GCDisableTraceOutOfsubscripionSeq(void);

/* ---- Subscription requests served ----------------------------------------------------- */

typedef int (*GCChangeFlowTypeProc)(unsigned long ClassID, SIB_FLOWSUBSCRIBETYPEEnum requested,
                                    SIB_FLOWSUBSCRIBETYPEEnum* newtype);
/* Nonzero: a start whose time stamp is no longer in the record store resets the subscriber. */
QV_EXPORT extern long _GCDontAcceptInvalidTS;
QV_EXPORT void GCSetGCChangeFlowTypeProc(GCChangeFlowTypeProc f);
/* MsgID 102, 120 or 122; ResetClass and ClassVER may be null. Word 0 of UserBlock gets the
 * address of the subscription's user value, word 3 of ConnBlock the connection's user, both as
 * held words (MLHoldPointer): where a long cannot hold an address they are handles that the
 * caller gives back with MLReleaseWord. */
QV_EXPORT void _GCMMsgSubscribeReq(long Protocol, long ConnID, long MsgID, void* Msg, long LenMsg, int* Result,
                                   unsigned char* ResetClass, unsigned long* SubscribeKey, unsigned long* ClassVER,
                                   long* UserBlock, long* ConnBlock);
QV_EXPORT long ValidTimeStamp(long ClassID, SIB_TIMESTAMPRec* TS);
QV_EXPORT int MaskedIncEnabled(unsigned long ClassID);
QV_EXPORT int IsExportedToBasedati(unsigned long ClassID);

QV_END_DECLS

#endif
