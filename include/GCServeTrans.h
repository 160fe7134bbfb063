/* The serving side's transactions, queries and pseudo sockets: the table of transactions waiting
 * for their owner's close, the identifier check, the close's trace, callback and alert, the
 * engine's own description queries, and the statistics records of connections that another front
 * end of the process serves. On a client nothing here runs unless a peer sends such a request. */
#ifndef GCSERVETRANS_H
#define GCSERVETRANS_H

#include "GCEngine.h"
#include "TFTrace.h"

QV_BEGIN_DECLS

/* ---- Transactions served -------------------------------------------------------------- */

/* Result codes of a refused transaction (ReasonCode with Result SIB_TransNO). */
#define GC_TX_NO_DECODE 10000L      /* the owner has no dictionary, or the object does not decode;
                                     * the record store (module 1) never owns a transaction: a
                                     * class only it serves is refused with this */
#define GC_TX_NO_USER 10001L        /* no user on a connection that this process did not open */
#define GC_TX_ACCESS_DENIED 10002L  /* the access peer refused the write, or the user has as many
                                     * transactions waiting for their close as it may */
#define GC_TX_ALREADY_PENDING 10003L /* a transaction of the same identifier waits for its close */
#define GC_TX_INVALID_TID 10004L    /* the identifier is not valid for the user */

/* One transaction waiting for its close; the table owns the record and its three copies. */
typedef struct TXPendingDesc {
    GC_CLASS_TRANS_RESPtr RES; /* the answer prepared at the request */
    void* ClassImage;          /* the request object */
    GCUSERDESCPtr U;           /* the requester as it was (all zeros without a user) */
    long ModuleID;
    char ClassName[128];
    GCTimeStamp starttime;
    unsigned long tosendclass;
} TXPendingRec, *TXPendingPtr;

/* What an owner or the access peer may fill while a request is handled; ClassImage (allocated by
 * whoever fills it with malloc) is released by the engine after the answer. */
typedef struct TXResDescRec {
    GC_CLOSE_TRANSRec Close;
    void* ClassImage;
} TXResDescRec, *TXResDescPtr;

/* The record of a transaction slower than the alert threshold, sent to the monitoring module. */
typedef struct QV_TX_ALERTRec {
    unsigned long PrimaryID, GroupID, ServiceID;
    char OperatorID[33];
    unsigned long RoundTrip; /* milliseconds */
    unsigned long EntityID;
    unsigned long TID[5];
    char Entity[1025];
    long ReasonCode;
    unsigned long Date, Time;
} QV_TX_ALERTRec;
#define GC_TX_ALERT_MSG 4508L

typedef int (*GCCloseTXCallBackPtr)(void* Info, char* UserName);

/* Nonzero: every identifier passes the check. */
QV_EXPORT extern unsigned long EnableAllTID;

/* 0, or -1 (nothing recorded: out of memory, or the identifier already pending). */
QV_EXPORT long AddTransPending(GC_CLASS_TRANS_RESPtr RES, void* ClassImage, long ClassLen, GCUSERDESCPtr U,
                               long moduleid, char* Name, GCTimeStamp starttime, unsigned long tosendclass);
/* The saved request object (and its class) of a pending transaction, or null. Valid until the
 * transaction is closed. */
QV_EXPORT void* GetTransPendingClassImage(SIB_TRANSIDPtr TID, long* ClassID);
/* Always 0: the trace of a close, then the callback and the alert. */
QV_EXPORT int GCTraceTx(TXPendingPtr Pending, GCTimeStamp now, GC_CLOSE_TRANSPtr CT, SkeletonPtr SK);
QV_EXPORT void ManageTXAlert(void* Info, char* UserName, SkeletonPtr SK);
/* Milliseconds from one HHMMSSmmm time of day to another; negative across midnight. */
QV_EXPORT long diffmtime(unsigned long fromtime, unsigned long totime);
/* 1 when the user may use the identifier; a valid one becomes the user's last seen. */
QV_EXPORT long GCTIDisOK(SIB_TRANSIDPtr TID, GCUSERDESCPtr U);
QV_EXPORT void GCSetCloseTxCallBack(GCCloseTXCallBackPtr f);
QV_EXPORT EntityAction GetCurrentEntityAction(void);
QV_EXPORT TXResDescRec* GetCurrentTXResDesc(void);

/* ---- Description queries ---------------------------------------------------------------- */

/* 0 when the query (1: one class, 2: all classes) was answered here; 1 for any other. */
QV_EXPORT int GCQueryDispatch(SIB_QUERY_REQRec* Req, long LenMsg, long Protocol, long ConnID);

/* ---- Pseudo sockets ----------------------------------------------------------------------- */

typedef struct GCPseudoSocketDesc* GCPseudoSocketPtr;
typedef void (*GCPseudoSocketStatRefresh_fn)(GCPseudoSocketPtr ps, void* ud, unsigned long period);
typedef struct GCPseudoSocketDesc {
    long ConnID;
    int Idx;
    QV_STATISTICS_DETAILRec qvstat;
    char ConnClass[9];
    char UserName[33];
    char Host[33];
    char ConnSignature[65];
    unsigned long TimeConnOpen, TimeConnClose;
    GCPseudoSocketStatRefresh_fn refresh_cb;
    void* refresh_cb_ud;
} GCPseudoSocketDesc;

/* Null when no record can be had. */
QV_EXPORT GCPseudoSocketPtr GCCreatePseudoSocketStat(const char* ConnClass, const char* UserName, const char* Host,
                                                     const char* ConnSignature, unsigned long TimeConnOpen,
                                                     GCPseudoSocketStatRefresh_fn refresh_cb, void* refresh_cb_ud);
/* 0, or -1 for a handle that is not a pseudo socket in use (nothing changes). */
QV_EXPORT int GCDeletePseudoSocketStat(GCPseudoSocketPtr ps, unsigned long TimeConnClose);
QV_EXPORT void GCIncrementPseudoSocketStats(GCPseudoSocketPtr ps, STAT_DETAILSPtr sd);
QV_EXPORT void GCSetPseudoSocketStats(GCPseudoSocketPtr ps, STAT_DETAILSPtr sd);
QV_EXPORT void GCReportTxPseudoSocketStats(GCPseudoSocketPtr ps, unsigned long t_usec, int isFailed);
QV_EXPORT void GCReportTxPseudoSocketStatsBulk(GCPseudoSocketPtr ps, unsigned long min_usec, unsigned long max_usec,
                                               unsigned long avg_usec, unsigned long num_tx,
                                               unsigned long num_failed_tx);
QV_EXPORT void ResetUserStatisticsPS(GCPseudoSocketPtr ps);

QV_END_DECLS

#endif
