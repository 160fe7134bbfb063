/* The client interface of the library: what a host application calls and the callbacks it
 * passes. Compiles as C and as C++.
 *
 * How a host runs it. One thread, the pumping thread, makes every call except those named under
 * "Threads" below: QVInitExt, then the host's classes (QVParseD, QVExtendClass), then QVStart,
 * then QVOpenConversationExt and a loop of QVRun passes with a wait between them (see QVRun and
 * QVSelect), and at the end QVShutdown. Every callback of the host runs inside a call, on the
 * thread that made that call: inside QVRun on the pumping thread, or inside the call that ends a
 * conversation (QVCloseConversation, QVShutdown) or a send that breaks its connection, on the
 * thread that made it (a host that lets a second thread close under a lock of its own gets that
 * conversation's callbacks on that thread; README, "A strategy thread's calls").
 *
 * Threads. The library starts no thread of its own. Another thread may call only
 * QVMakeTransactionIDExt (for any class) and QVSendTransactionExt for the fast classes 30014 and
 * 30016 (fast transactions: written straight to the socket rather than queued for the next QVRun
 * pass; the library's dictionary does not hold them, so the host joins them, with the layout its
 * server gives them, as any class of its own: examples/txsender.c joins "STRUCT FastOrder 30014 /
 * LONG Qty / DOUBLE Price", the demo gateway's layout for both classes); their results still
 * arrive inside QVRun on the pumping thread. The trace calls (QVTrace, QVTraceAppl,
 * QVTraceMiddle) may be called from any thread, and the trace procedure runs on the thread that
 * wrote the line: on the sending thread for a fast send's lines, on the pumping thread for the
 * rest. Every other call belongs on the pumping thread.
 * The calls marked "Holds the pump" below touch what the pumping thread owns (the conversations,
 * their requests, the transport's connections and queues): each holds the pump while it runs,
 * with the callbacks and trace lines it runs, which may call again on that thread. Such a call
 * made from another thread (on Windows, another fibre) while one holds the pump is refused at
 * once and touches nothing: QVPumpHeldError (-41), with the Error line "<call>: called while
 * another thread's call runs, refused: take one lock of the host's around every call into the
 * library, the pumping thread's included, or hand the call to the pumping thread to run after its
 * QVRun" (QVShutdown so refused closes nothing). The pump is one owner word: the outermost call of
 * a thread takes it with one compare-and-swap, calls nested in it only count, and its end gives it
 * back with a release store, so between calls the pump belongs to no thread: a host may start on
 * one thread and pump on another, or hand the pump over where its threads take turns, and a host
 * that pumps on one thread pays one uncontended atomic instruction per outermost call.
 * A callback must return: a longjmp across the library's frames is undefined in C++. A host that
 * does it anyway gets this: the calls it left are never ended (no address proves that a call was
 * left); the thread's later calls nest in them (QVRun answers -2, as inside a pass), every other
 * thread is refused with -41, and a QVShutdown made there closes every conversation's socket at
 * once (what the left calls still hold is never freed).
 * The pump is free only between the pumping thread's calls, so a second thread that calls and
 * retries is refused most of the time: hand its calls to the pumping thread instead (README, "A
 * strategy thread's calls"; examples/strategy.c).
 *
 * Pointers. A text or structure a callback receives is valid only until the callback returns:
 * copy what you keep. A pointer the host passes in is read during the call only, unless its
 * comment says otherwise (QVExtendClass takes the dictionary). */
#ifndef QVAPI_H
#define QVAPI_H

#include "QVTypes.h"
#include "ModuleManager.h"
#include "Skeleton.h"
#include "SKParse.h"

QV_BEGIN_DECLS

/* ---- API trace, error names and version ---------------------------------------------------- */

/* Level of a trace line and of the threshold; a line below the threshold is dropped unless it
 * is an error. */
typedef enum QVTraceLevelEnum {
    QVLevel_Undef = 0,
    QVLevel_Full = 1,
    QVLevel_Normal = 2,
    QVLevel_Warning = 3,
    QVLevel_Error = 4
} QVTraceLevelEnum;

/* What a trace line is about; each source has its own daily file in LOGS. */
typedef enum QVTraceSourceEnum {
    QVSource_Unused = 0,      /* the host's middle trace, "mdl" or the name QVSetTraceMiddle gave */
    QVSource_QVP = 1,         /* the module manager's debug text, "qvp" */
    QVSource_API = 2,         /* the client interface, "api" */
    QVSource_FlowControl = 3, /* the transport's flow-control text, "fc" */
    QVSource_DataTransfert = 4, /* the transport's debug text, "dt" */
    QVSource_Application = 5  /* the host's application trace, "app" */
} QVTraceSourceEnum;

/* The host's trace callback: eventInfo is (level << 8) + source (QVGetTraceInfo splits it); text
 * is valid during the call. It runs on the thread that wrote the line (see "Threads" above). */
typedef void (*QVLibraryTraceProc)(long eventInfo, char* text);

/* A transaction identifier; the host owns it. */
typedef struct QVTransactionID {
    unsigned long BusinessServiceID;
    unsigned long ClientServiceID;
    unsigned long ClientID;
    unsigned long TimeStamp[2]; /* second of making, sequence within that second */
} QVTransactionID;

struct SIB_TRANSIDRec;

/* The error codes of the public functions: a result of 0 or above is success. QVGetErrorString
 * gives each its name as spelled here, except -38 to -41, which it names "QVERROR". -21 is not
 * used. */
typedef enum QVErrorCodeEnum {
    QVDoubleInitError = -1,           /* QVInitExt called again */
    QVInternalError = -2,             /* a request the engine refused, or a failed start or pass; a
                                         call refused for its thread answers QVPumpHeldError */
    QVInitError = -3,                 /* the library is not in the state the call needs */
    QVCloseError = -4,                /* nothing to shut down or close, or a close already running */
    QVInvalidIPAddress = -5,          /* no host, or a host text over 64 characters */
    QVInvalidIPPort = -6,             /* port 0 */
    QVNoServer = -7,                  /* no connection made, or no OSP server answered on it (the
                                         trace says why at Warning level) */
    QVTransportError = -8,
    QVInvalidUserType = -9,           /* QVUserUnused */
    QVInvalidUserName = -10,          /* the server refused the user, or a name over 32 characters */
    QVInvalidPassword = -11,
    QVInvalidRevision = -12,          /* the server refused the protocol revision */
    QVInvalidCID = -13,               /* ClientID 0 or above 65535, or refused by the server */
    QVAlreadyLog = -14,               /* the user is already logged in */
    QVInvalidConvIdError = -15,       /* no such conversation */
    QVGenericError = -16,             /* the connection ended before the login completed, and others */
    QVInvalidSubscribeTypeError = -17,
    QVInvalidClassIDError = -18,      /* a class the API dictionary does not hold */
    QVDoubleSubscription = -19,
    QVNoSubscribedClassError = -20,
    QVMemoryFullError = -22,
    QVInvalidServerStatus = -23,      /* the server's market is not ready */
    QVInvalidArgument = -24,          /* a null or out-of-range argument (a null object or identifier,
                                         an unknown action), with an Error line naming it */
    QVUnresolvedService = -25,        /* an open by service: the access point does not know it */
    QVInvalidMask = -26,
    QVExceedSession = -27,
    QVInvalidProfile = -28,
    QVInvalidFilter = -29,
    QVAccountNotActive = -30,
    QVTooManyTradersConnected = -31,
    QVPasswordExpired = -32,
    QVNotPrivilegeChangePassword = -33,
    QVNewPasswordRepeated = -34,
    QVInsufficientNewPasswordLength = -35,
    QVInvalidNewPasswordCharacters = -36,
    QVNewPasswordTooMuchEasy = -37,
    QVInvalidVoskConv = -38,          /* not available on a dual conversation; named "QVERROR" */
    QVSupersededError = -39,          /* a superseded entry point; named "QVERROR" */
    QVMalformedObject = -40,          /* a field value refused before sending; named "QVERROR" */
    QVPumpHeldError = -41             /* called from another thread (fibre) while a call of the
                                         pumping thread holds the pump: refused at once, nothing
                                         done; the call may be made again later, or handed to the
                                         pumping thread (README, "A strategy thread's calls");
                                         named "QVERROR" */
} QVErrorCodeEnum;

/* The name of an error code; "QVOK" for any code of 0 or above, "QVERROR" for an unnamed one. */
QV_EXPORT const char* QVGetErrorString(long code);
/* The library's version text, for example "QVApi30.V.3.7.3d1...-QV-LX5_64". */
QV_EXPORT const char* QVGetLibraryVersion(void);

/* Replaces every trace setting at once, the procedure included: TraceProc takes the place of the
 * one given to QVInitExt, and NULL drops that one (no host procedure then; pass it again to keep
 * it). Options: 1 InOut, 2 FC, 4 DT, 8 DataIn, 16 DataOut,
 * 32 Appl. WriteFile 1 writes the daily files LOGS/<source>_YYYYMMDD.log under the current
 * directory, the newest OldLogs + 1 kept per source, flushed every Flush lines (0 or 1: every
 * line). Until this is called (or _QVApi.ini's "-tracelev" sets it), the threshold is Error: the
 * procedure given here or to QVInitExt receives Error lines only, and no file is written.
 * Returns 0. */
QV_EXPORT long QVSetTraceMode(QVLibraryTraceProc TraceProc, QVTraceLevelEnum Level, long Options, int WriteFile,
                              int OldLogs, int Flush);
/* Splits an event word of the trace callback; a null pointer is skipped. Returns 0. */
QV_EXPORT long QVGetTraceInfo(long eventInfo, QVTraceSourceEnum* source, QVTraceLevelEnum* level);
/* The host's own lines: application (when option Appl is on) and middle (when switched on). */
QV_EXPORT void QVTraceAppl(QVTraceLevelEnum level, const char* format, ...) QV_PRINTF(2, 3);
QV_EXPORT void QVTraceMiddle(QVTraceLevelEnum level, const char* format, ...) QV_PRINTF(2, 3);
/* FileName (at most 63 characters; a longer one is refused) names the middle trace's files. */
QV_EXPORT void QVSetTraceMiddle(const char* FileName, int on);
QV_EXPORT int QVGetTraceMiddle(void);

/* The library functions below are exported by the Linux build only. */
#if !defined(_WIN32) || defined(QVAPI30_BUILD)
#  if defined(_WIN32)
#    define QVAPI_LINUX_EXPORT
#  else
#    define QVAPI_LINUX_EXPORT QV_EXPORT
#  endif

/* The values of a parameter of a parameter file (parsed once per file name and kept): 0, or
 * -24 when the file cannot be read or has no such parameter. */
QVAPI_LINUX_EXPORT long QVGetFileParam(const char* FileName, const char* ParamName, int* NumValues, char*** Values);

QVAPI_LINUX_EXPORT void QVTrace(QVTraceSourceEnum source, QVTraceLevelEnum level, const char* format, ...)
    QV_PRINTF(3, 4);
/* Hands a finished line to the host's trace callback, when one is set. */
QVAPI_LINUX_EXPORT void QVTraceFunc(QVTraceSourceEnum source, QVTraceLevelEnum level, char* text);
/* Keeps the first host callback given; a different later one is refused with a warning. */
QVAPI_LINUX_EXPORT void SetUserTraceProc(QVLibraryTraceProc tp);
/* Reads "_QVApi.ini" of the current directory: 0, or -1 when there is none. */
QVAPI_LINUX_EXPORT int QVApiInitFile(void);
QVAPI_LINUX_EXPORT void StartFCDTHandlers(void);
QVAPI_LINUX_EXPORT void ModuleDebugProc(char* text);
QVAPI_LINUX_EXPORT int IsAPIInOut(void);
QVAPI_LINUX_EXPORT int Get_BLev(void);
QVAPI_LINUX_EXPORT int IsLevFull(void);
QVAPI_LINUX_EXPORT const char* GetLevelStr(int level);
QVAPI_LINUX_EXPORT void DumpTID(struct SIB_TRANSIDRec* tid);
/* out receives "TID[" and five 8-digit hexadecimal words "]": 46 bytes. */
QVAPI_LINUX_EXPORT void DumpTID_AsHIPX(QVTransactionID* tid, char* out);
QVAPI_LINUX_EXPORT unsigned int rol(unsigned int value);
QVAPI_LINUX_EXPORT void mirrorMask(char* mask);

/* One trace line for an entity crossing the interface. In: 1 incoming, 2 outgoing, 3 a gateway
 * answer. KeyID is not used. */
QVAPI_LINUX_EXPORT void QVTraceEntity(EntityAction Action, int In, long socket, long channel, SkeletonPtr SK,
                                      long ClassID, void* Entity, long KeyID, char* TraceNote);
/* A compact one-line rendering of an entity into ScanStr (8192 bytes); "(NULL)" for no entity. */
QVAPI_LINUX_EXPORT char* Entity2Str(char* ScanStr, SkeletonPtr SK, long EntityID, void* Entity);
/* Appends one field to the compact rendering: the field procedure of Entity2Str. */
QVAPI_LINUX_EXPORT void QVApiScanProc(char* ScanStr, PrimitiveType Type, char* Name, void* Elem, long* LenScanStr,
                                      long* ActNFields, long* ScanNFields);
#endif

/* ---- end of the API trace block ------------------------------------------------------------ */

/* ---- Types of the interface ------------------------------------------------------------- */

typedef enum QVUserTypeEnum {
    QVUserUnused = 0,
    QVUserTrader = 1,
    QVUserAutoTrader = 2,
    QVUserMonitor = 3,
    QVUserView = 4,
    QVUserController = 5,
    QVUserMasterSlave = 6
} QVUserTypeEnum;

typedef enum QVComunicationModeEnum { QVComunicationModeDefault = 0 } QVComunicationModeEnum;

typedef enum QVClassActionEnum { QVEntityADD = 0, QVEntityDEL = 1, QVEntityRWT = 2, QVEntityKIL = 3 } QVClassActionEnum;

typedef enum QVSubscribeFlowEnum {
    QVFlowLast = 0,
    QVFlowAll = 1,
    QVZeroMaskedFlowLast = 2,
    QVZeroMaskedFlowAll = 3,
    QVDiffMaskedFlowAll = 4
} QVSubscribeFlowEnum;

typedef enum QVQueryTypeEnum {
    QVQueryAll = 0,
    QVQuerySet = 1,
    QVQueryEQ = 2,
    QVQueryLT = 3,
    QVQueryGT = 4,
    QVQueryBW = 5,
    QVQueryPast = 6,
    QVQueryOnTime = 7
} QVQueryTypeEnum;

typedef enum QVSubscribeStatusEnum { QVSubscribeStart = 0, QVSubscribeStop = 1 } QVSubscribeStatusEnum;

typedef enum QVEventTypeEnum { QVClassInstance = 0, QVConnectionBroken = 1, QVClassIdle = 2 } QVEventTypeEnum;

/* Why a conversation ended. A lost one (QVConnectionLost) also gets one Warning line
 * "Conversation <id> lost: <cause>", the cause its own socket met first: "the gateway closed the
 * connection" (also when a send meets the close first: a write after the gateway's close fails
 * with a broken pipe, the reset an earlier write provoked there, and is told as the close), "the
 * connection was reset" (a reset that came first, met by the pump's read or by a send), a socket
 * error's text, "nothing from the gateway for <s> s (keep-alive time-out)", or "the gateway closed
 * its channel". */
typedef enum QVBrokenTypeEnum { QVConnectionLost = 0, QVConnectionClosed = 1 } QVBrokenTypeEnum;

typedef enum QVSendTransactionStatusEnum {
    QVTransOK = 0,
    QVTransNO = 1,
    QVTransInvalSessionID = 2,
    QVTransInvalidTID = 3,
    QVTransPending = 4,
    QVTransConversationClosed = 5
} QVSendTransactionStatusEnum;

typedef enum QVQueryTransStatusEnum {
    QVTransStatusOK = 0,
    QVTransStatusNO = 1,
    QVTransStatusInvalSessionID = 2,
    QVTransStatusInvalidTID = 3,
    QVTransStatusPending = 4
} QVQueryTransStatusEnum;

typedef enum QVQueryCreateEnum {
    QVQueryOK = 0,
    QVQueryBadParameters = 1,
    QVQueryWrongQueryID = 2,
    QVQueryGenericError = 3
} QVQueryCreateEnum;

typedef enum QVQueryRowsEnum {
    QVQueryRowsOK = 0,
    QVQueryRowsWrongFirstRow = 1,
    QVQueryRowsWrongRowNumber = 2,
    QVQueryRowsWrongQueryID = 3,
    QVQueryRowsGenericError = 4
} QVQueryRowsEnum;

typedef enum QVQueryDestroyEnum { QVDestroyOK = 0, QVDestroyWrongQueryID = 1, QVDestroyError = 2 } QVQueryDestroyEnum;

/* A create answered 6 (a value already used) has no name of its own. */
typedef enum QVFilterCreateEnum {
    QVFilterCreateOK = 0,
    QVFilterCreateSyntaxError = 1,
    QVFilterCreateInvalidFilterLen = 2,
    QVFilterCreateInvalidClassID = 3,
    QVFilterCreateInvalidFilterType = 4,
    QVFilterCreateNotImplemented = 5
} QVFilterCreateEnum;

typedef enum QVFilterSetEnum {
    QVFilterSetOK = 0,
    QVFilterSetSyntaxError = 1,
    QVFilterSetInvalidFilterID = 2,
    QVFilterSetInvalidFilterLen = 3,
    QVFilterSetAlreadySet = 4
} QVFilterSetEnum;

typedef enum QVFilterDestroyEnum { QVFilterDestroyOK = 0, QVFilterDestroyInvalidFilterID = 1 } QVFilterDestroyEnum;

/* Two words: a date-time and a sequence number. */
typedef unsigned long QVTimeStamp[2];

typedef struct QVRevision {
    unsigned long Major;
    unsigned long Minor;
    unsigned long Release;
} QVRevision;

/* A key of a class: its segments as they lie in memory, one after another. */
typedef struct QVKeyValue {
    char buffer[256];
    long len;
} QVKeyValue;

/* Opaque handles. */
typedef struct QVCTX* QVContext;
typedef struct MSK* QVMask;
typedef struct DIFFMSK* QVDiffMask;
typedef struct DTHashDesc* QVHashPtr;

/* The changed-field mask of a diff-masked update. */
struct DIFFMSK {
    unsigned long ClassID;
    long len;
    unsigned char* mask;
};

/* What the open callback receives; the structure and UserName are valid only during the call. */
typedef struct QVOpenResStruct {
    char* UserName; /* the name the server logged in (the host's, or "QVApi-<ClientID>d" for none) */
    unsigned long BusinessServiceID;
    unsigned long ClientServiceID;
    unsigned long ClientID;
    unsigned long SystemDate;
    unsigned long SystemTime;
    QVRevision MarketRevision;
    unsigned long ReqID;
    unsigned long QVID;
    unsigned long Environment;
} QVOpenResStruct;

/* A transaction's result: valid only during the callback, ResultObject (the server's answer
 * object of class ResultClassID, or null when there is none) included. */
typedef struct QVSendTransactionResStruct {
    QVSendTransactionStatusEnum TransactionStatus;
    long MarketReasonCode;
    unsigned long ClassID;
    unsigned long KeyID;
    QVClassActionEnum EntityAction;
    QVTransactionID TransactionID;
    QVTimeStamp TimeStamp;
    long ResultClassID;
    void* ResultObject;
} QVSendTransactionResStruct;

/* A status answer: valid only during the callback, ResEntity (null when ResClassID is 0) included. */
typedef struct QVQueryTransStatusStruct {
    QVQueryTransStatusEnum Result;
    long ReasonCode;
    unsigned long ClassID;
    unsigned long KeyID;
    QVClassActionEnum ClassAction;
    QVTimeStamp TimeStamp;
    unsigned long ResClassID;
    void* ResEntity;
} QVQueryTransStatusStruct;

typedef struct QVSubscribeResStruct {
    unsigned long ClassID;
    QVSubscribeStatusEnum SubscribeStatus;
    int ResetClass;
    unsigned long ClassVersion;
    QVSubscribeFlowEnum SubscribeFlowEnum;
    QVQueryTypeEnum QueryType;
    long SubscriptionID;
} QVSubscribeResStruct;

/* One update of a subscription: MarketObject and DiffMask are valid only during the callback.
 * LenMarketObject is the size of the class in the API dictionary (the object's layout, not the
 * bytes that travelled), 0 when there is no object or the class is not in the dictionary. */
typedef struct QVNotifySubscribeResStruct {
    QVClassActionEnum EntityAction;
    unsigned long ClassID;
    long KeyID;
    QVTimeStamp TimeStamp;
    void* MarketObject;
    unsigned long LenMarketObject;
    long SubscriptionID;
    int IsMasked;
    QVDiffMask DiffMask;
} QVNotifySubscribeResStruct;

typedef struct QVQueryCreateResStruct {
    unsigned long QueryKey;
    QVQueryCreateEnum Result;
    int CanComputeRowNumber;
    unsigned long RowNumber;
    unsigned long TimeToLive;
    int ResultSetFollows;
} QVQueryCreateResStruct;

/* One row of a query: the structure, Entity (the row's object, null on the end mark) and Info
 * (two longs: the row's action and key identifier) are valid only during the callback. */
typedef struct QVQueryNotifyStruct {
    unsigned long QueryKey;
    unsigned long RowNumber;
    long ClassID;
    void* Entity;
    unsigned long ClassVersion;
    QVTimeStamp TimeStamp;
    unsigned long Delete;
    void* Info;
    int InfoSize;
    int EOQ;
} QVQueryNotifyStruct;

/* Callbacks of the host. Each runs inside the call that runs it, on that call's thread (see the top
 * of this file); every pointer it receives, the QVTransactionID* of the status callback included,
 * is valid only during it. */
typedef void (*QVOpenConversResProc)(long ConversationID, long ResultCode, QVOpenResStruct* res);
typedef void (*QVNotifyBrokenProc)(long ConversationID, QVBrokenTypeEnum BrokenType);
typedef void (*QVSendTransactionResProc)(long ConversationID, QVSendTransactionResStruct* result);
typedef void (*QVSendTransactionResProcExt)(long ConversationID, unsigned long ReqID,
                                            QVSendTransactionResStruct* result);
typedef void (*QVQueryTransStatusProc)(long ConversationID, unsigned long ReqID, QVTransactionID* TransactionID,
                                       QVQueryTransStatusStruct* result);
typedef void (*QVSubscribeResProc)(long ConversationID, long ResultCode, QVSubscribeResStruct* res);
typedef void (*QVSubscribeResProcExt)(long ConversationID, unsigned long ReqID, long ResultCode,
                                      QVSubscribeResStruct* res);
typedef void (*QVNotifySubscribeResProc)(long ConversationID, QVEventTypeEnum event, QVNotifySubscribeResStruct* res);
typedef void (*QVNotifySubscribeResProcExt)(long ConversationID, unsigned long ReqID, QVEventTypeEnum event,
                                            QVNotifySubscribeResStruct* res);
typedef void (*QVQueryCreateProc)(long ConversationID, unsigned long ReqID, QVQueryCreateResStruct* res);
typedef void (*QVQueryNotifyProc)(long ConversationID, QVQueryNotifyStruct* row);
typedef void (*QVQueryRowsProc)(long ConversationID, unsigned long ReqID, unsigned long QueryKey,
                                QVQueryRowsEnum result);
typedef void (*QVQueryDestroyProc)(long ConversationID, unsigned long ReqID, unsigned long QueryKey,
                                   QVQueryDestroyEnum result);
typedef void (*QVFilterCreateProc)(long ConversationID, unsigned long ReqID, unsigned long FilterID,
                                   QVFilterCreateEnum result);
typedef void (*QVFilterSetProc)(long ConversationID, unsigned long ReqID, unsigned long FilterID,
                                QVFilterSetEnum result);
typedef void (*QVFilterDestroyProc)(long ConversationID, unsigned long ReqID, unsigned long FilterID,
                                    QVFilterDestroyEnum result);
typedef void (*QVConversationProc)(long ConversationID, int sendQueueSize);
typedef void (*QVConversationSocketProc)(long ConversationID, int sendQueueSize, long socket);
typedef void (*QVSocketProc)(long socket, int sendQueueSize);
/* Hash visitor: answers 0 to go on. It may add, find, change and delete pairs (every other pair is
   still visited once), walk again or destroy the table (the walk then ends); QVHashResize while a
   walk of the table runs gives -5 and changes nothing. A visitor that does not return (left by
   longjmp, a coroutine never resumed) leaves its walk counted as running: the table stays usable,
   but resizes give -5 and a destroy no longer frees it; nothing is read or written through the
   walk left. */
typedef int (*QVHashEnumFun)(QVHashPtr table, char* key, void* data, void* ud);

/* ---- Life cycle, dictionary, contexts, masks and keys, hash tables and time ---- */

/* Initialises the library once per process: 0, -1 when called again, -2 when its tables cannot be
 * made. proc (may be null) receives the trace lines that pass the threshold: Error only until
 * QVSetTraceMode lowers it. context (may be null) may carry attribute 1000, the largest block
 * the transport sends. Reads "_QVApi.ini" of the current directory when there is one. */
QV_EXPORT long QVInitExt(QVLibraryTraceProc proc, QVContext context);
/* Superseded: returns -39. */
QV_EXPORT long QVInit(QVLibraryTraceProc proc);
/* Starts the gateway engine and the transport: 0, -3 unless initialised (or when already
 * started), -2 when the start fails. Classes must be joined before it. The engine opens its daily
 * trace file "module_DD-MM.YY.log" here, in the current directory unless TFSetWorkingDirectory
 * (TFTrace.h) named another before the first QVStart. After a QVShutdown it only starts again. */
QV_EXPORT long QVStart(void);
/* One pass of the library: reads what the sockets hold, runs the callbacks it completes, sends what
 * is queued, and returns without waiting: 0, -3 when not started (before QVStart or after
 * QVShutdown), -2 when the transport's pass failed (traced at Error level). A host loops
 * "QVRun(); wait" until its own work is done or QVRun returns -3. The wait is QVSelect, which
 * returns when a conversation socket is readable or the wait ends; or QVSelectExt, which watches
 * only the descriptors it is given, so a host that waits on its own descriptors there adds the
 * conversations' sockets itself (QVGetConversationSocket). A pass may leave received messages
 * undelivered or messages unsent, and some steps of an open make no socket readable: while an
 * open or a request is pending, keep the wait short (a few milliseconds), or call QVRun again at
 * once while QVGetQueueSize is above 0.
 * A callback of a pass must not pump: QVRun called from inside QVRun (from any callback, the
 * trace procedure included) returns -2 at once, reads nothing and runs no callback; the pass that
 * called the callback goes on and delivers everything, in order, once the callback has returned.
 * Passes never overlap: QVRun called from another thread while a pass runs returns
 * QVPumpHeldError (-41) at once, reading nothing (one thread pumps; see "Threads" above); so does
 * QVRun called while another thread's call holds the pump (a close, a send, a wait), with the
 * line of a refused call. Holds the pump. */
QV_EXPORT long QVRun(void);
/* Timing statistics. Once a minute, when the first QVRun pass after it ends, the API trace gets
 * three Warning lines "QVAPI-STATS <name> [nanoSec] < Min, Max, Ave, Num, Tot, MaxTime >" covering
 * that minute: "QVRun" the passes of QVRun, "TxClbk" the calls of the extended transaction-result
 * callbacks, "SbsNtfyClbk" the calls of the extended subscription-notify callbacks (the plain
 * callbacks are not timed). Figures are nanoseconds; MaxTime is the local time (HHMMSS and
 * hundredths) of the maximum. Passes are timed by the monotonic clock (1 ns resolution on Linux).
 * Callbacks are timed by the processor's time-stamp counter where it runs at one constant rate
 * (x86), from the first callback after QVInitExt on; a minute's counter figures are turned into
 * nanoseconds when its lines are written, by the counter's rate measured against the monotonic
 * clock over the time since QVInitExt (the rate is off by well under 0.1 %): resolution 1 ns.
 * Elsewhere callbacks are timed by the monotonic clock as well. Each callback figure includes the
 * reading of its two marks (some 10-40 ns); the counter's marks do not wait for the work before
 * them to finish, which moves a figure by a few tens of processor cycles at most. */
/* Closes every conversation (their callbacks run inside it) and returns to the initialised state:
 * 0, -4 when not started or already shutting down. Called inside a broken callback it returns 0
 * and runs when that callback has returned. Called nested in another call of its thread (a
 * callback, or after a longjmp left one), the conversations' sockets close at once all the same.
 * Holds the pump: from another thread while a call holds it, QVPumpHeldError (-41), nothing
 * closed. */
QV_EXPORT long QVShutdown(void);
QV_EXPORT int QVDTIsClassID_xQVAPI(long ClassID);

/* Joins a dictionary's classes to the API dictionary; only between QVInitExt and the first QVStart
 * (or after QVShutdown). On 0 the library has taken SK: it is freed, and the host must neither
 * use nor destroy it afterwards. On a negative result (-3 wrong state, -24 not a dictionary, -22
 * out of memory) the host still owns it. */
QV_EXPORT long QVExtendClass(SkeletonPtr SK);
/* Path (may be null) and LibraryName are only read (the types stay char*); *LibraryVersion, when
 * LibraryVersion is not null, receives the plug-in's version text. */
QV_EXPORT long QVExtendClassByLibrary(char* Path, char* LibraryName, char** LibraryVersion);
QV_EXPORT SkeletonPtr QVGetModuleSkel(void);
QV_EXPORT SkeletonPtr GetSkeleton(void);
QV_EXPORT SkeletonPtr QVGetHIPXSkel(void);
/* Name is only read (the type stays char*). */
QV_EXPORT ObjPtr QVFindObj(SkeletonPtr SK, char* Name, long TypeID);

QV_EXPORT QVContext QVCreateContext(void);
/* The value is copied; it is only read (the type stays char*: a C++ host casts a literal). */
QV_EXPORT long QVSetContextAttribute(QVContext Context, long attribute, char* value);
QV_EXPORT void QVDestroyContext(QVContext Context);

/* Builds a key value of an object of the class, for the key ranges of a subscription: keyId is
 * the identifier of one of the class's keys (1 for its first key), whose segments are copied from
 * Entity in order; NumFields 1 or more takes only the first NumFields segments (at most all of
 * them), 0 or less all of them. 0; -18 class unknown; -2 the class has no key keyId. */
QV_EXPORT long QVMakeKeyValue(long ClassID, void* Entity, long keyId, long NumFields, QVKeyValue* KeyValue);
QV_EXPORT int QVCompareTS(unsigned long* TS1, unsigned long* TS2);
/* A field mask of a class of the API dictionary, every field left out until QVAddFieldToMask
 * names it; null when the class is not in the dictionary (or memory ran out). */
QV_EXPORT QVMask QVCreateMask(unsigned long ClassID);
/* Adds a field to the mask: 0; -24 (QVInvalidArgument) for a null mask, a null or empty Field, a
 * field the mask's class does not have, or one past the 256 positions a mask holds; -3 before
 * QVInitExt. Field, the dotted path of a field (Leg.Price, Legs[2].Price), is only read (the type
 * stays char*). */
QV_EXPORT long QVAddFieldToMask(QVMask Mask, char* Field);
QV_EXPORT void QVDestroyMask(QVMask Mask);

QV_EXPORT QVHashPtr QVHashCreate(unsigned long numslot, int keymalloc, int casesens);
QV_EXPORT QVHashPtr QVHashCreateEx(unsigned long numslot, int keymalloc, int casesens, int keylen);
QV_EXPORT int QVHashDestroy(QVHashPtr table);
QV_EXPORT int QVHashAdd(QVHashPtr table, void* key, void* data);
QV_EXPORT int QVHashDel(QVHashPtr table, void* key);
QV_EXPORT void* QVHashFind(QVHashPtr table, void* key);
QV_EXPORT int QVHashSetData(QVHashPtr table, void* key, void* data);
QV_EXPORT int QVHashStat(QVHashPtr table, int* numslot, int* numelem, int* numhit, int* collmin, int* collmax,
                         unsigned long* memsize, unsigned long* keysize);
QV_EXPORT int QVHashEnum(QVHashPtr table, QVHashEnumFun fun, void* ud);
QV_EXPORT int QVHashEnumSafe(QVHashPtr table, QVHashEnumFun fun, void* ud);
QV_EXPORT int QVHashResize(QVHashPtr table, unsigned long numslot);
QV_EXPORT int QVHashGetError(void);
QV_EXPORT void* QVHashGetNext(QVHashPtr table, void* key);
/* Builds a dictionary from its definition: source is the definition text when sourceMemory is not 0,
 * else a file name; it is only read (the type stays char*: a C++ host passes a writable copy or a
 * cast). filterProc (may be null: all classes) chooses the classes kept; with SKorg (may be null)
 * they are joined into it; parseError (may be null) receives the error text and line. The
 * dictionary, or null on an error. Give it to QVExtendClass, which takes it. */
QV_EXPORT SkeletonPtr QVParseD(char* source, int sourceMemory, SKInitFilterProcPtr filterProc, SkeletonPtr SKorg,
                               ParseErrorPtr parseError);
QV_EXPORT unsigned long QVSKGetETimeNow(void);
QV_EXPORT long QVSKDiffETimeDM(unsigned long fromtime, unsigned long totime);


/* ---- Transactions ---------------------------------------------------------------------------- */

/* Makes an identifier for a transaction of the conversation: its three ids, the second of making
 * and a sequence within that second (at most 65535 a second in the process): 0; -3 not started;
 * -15 no such conversation; -24 a null TransactionID (with an Error line; nothing made, the
 * sequence does not advance); -2 the 65536th of one second. Any thread, for any class: it holds
 * no pump and is never refused for its thread. QVMakeTransactionID (no class; -38 on a dual
 * conversation) answers 0 for a null TransactionID and makes nothing. */
QV_EXPORT long QVMakeTransactionIDExt(long ConversationID, unsigned long ClassID, QVTransactionID* TransactionID);
QV_EXPORT long QVMakeTransactionID(long ConversationID, QVTransactionID* TransactionID);
/* Sends a transaction; 0 means the gateway took it, the outcome comes to ResProc inside QVRun.
 * KeyID names the key of the class (one of its key identifiers, 1 for its first key) by which the
 * server finds the object to change; it travels as given. ResClassRequired is the class in which
 * the host asks the server to return a result object with the answer, 0 for none; whether one
 * comes is the server's to say (the result's ResultClassID and ResultObject, null without one).
 * MarketObjectMask may be null. Classes 30014 and 30016 may be sent from any thread; every other
 * class on the thread that runs QVRun: holds the pump (QVPumpHeldError, -41, from another thread
 * while the pump is held). -40: a field value was refused before sending. -24 (with an Error line,
 * from any thread, before the conversation is looked at): a null MarketObject or TransID, an Action
 * outside QVEntityADD to QVEntityKIL. */
QV_EXPORT long QVSendTransactionExt(long ConversationID, QVTransactionID* TransID, QVClassActionEnum Action,
                                    unsigned long ClassID, unsigned long KeyID, void* MarketObject,
                                    QVSendTransactionResProcExt ResProc, long ResClassRequired,
                                    QVMask MarketObjectMask, unsigned long ReqID);
/* Superseded: returns -39 and sends nothing. */
QV_EXPORT long QVSendTransaction(long ConversationID, QVTransactionID TransactionID, QVClassActionEnum Action,
                                 unsigned long ClassID, unsigned long KeyID, void* MarketObject,
                                 QVSendTransactionResProc ResProc, QVSendTransactionResStruct* ResStruct);
/* Asks the server for the state of a transaction; the answer comes to ResProc inside QVRun. Holds
 * the pump. */
QV_EXPORT long QVQueryTransactionStatus(long ConversationID, unsigned long ReqID, QVTransactionID* TransID,
                                        QVQueryTransStatusProc ResProc, long ResClassRequired);

/* ---- Conversations: open, close, polling ---------------------------------------------------- */

/* Opens a conversation: connects (synchronously, within the connect time-out), sends the login
 * and returns the identifier (above 0) of a direct open, 0 when an open by service has started,
 * or a negative code (-7 when no connection was made or no OSP server answered on it: the trace
 * says why at Warning level). The open callback tells later, inside QVRun, whether the login
 * succeeded: 0, or the code of the refusal (see QVErrorCodeEnum); its ConversationID is the one
 * returned here.
 *   UserType   the kind of user the server logs in (not QVUserUnused).
 *   ClientID   this client's number at the server, 1 to 65535; two sessions of one user differ in it.
 *   UserName, Password   may be null or empty (an empty user logs in as "QVApi-<ClientID>d").
 *   ApplRevision   may be null; ApplSignature is sent to the server as the login's signature.
 *   OpenResProc, BrokenProc   may be null; BrokenProc runs once when a logged-in conversation ends.
 *   ReqID      the host's tag for this open, given back in QVOpenResStruct.ReqID.
 *   Service    null or empty for a direct open, else the service to open through the access point
 *              at IPAddress; Context may be null. The texts are only read.
 * Holds the pump. */
QV_EXPORT long QVOpenConversationExt(const char* IPAddress, unsigned short IPPort, QVUserTypeEnum UserType,
                                     unsigned long ClientID, const char* UserName, const char* Password,
                                     QVRevision* ApplRevision, unsigned long ApplSignature,
                                     QVOpenConversResProc OpenResProc, QVNotifyBrokenProc BrokenProc,
                                     unsigned long ReqID, const char* Service, QVContext Context);
/* Superseded: returns -39. */
QV_EXPORT long QVOpenConversation(char* IPAddress, unsigned short IPPort, QVUserTypeEnum UserType,
                                  unsigned long ClientID, char* UserName, char* Password,
                                  QVRevision* ApplRevision, unsigned long ApplSignature,
                                  QVOpenConversResProc OpenResProc, QVOpenResStruct* res,
                                  QVNotifyBrokenProc BrokenProc);
/* Closes a conversation; its broken callback (QVConnectionClosed) runs before this returns. It
 * waits for the conversation's fast sends still in flight on other threads (so that none reaches a
 * later connection), also inside a callback: the class dispatcher that runs the callback is let go
 * meanwhile (see MLDispatcher.h), so the sends finish. Holds the pump. */
QV_EXPORT long QVCloseConversation(long ConversationID);

/* The socket of a conversation: its descriptor; -3 not started; -38 a dual-conversation pair;
 * -1 for an unknown conversation (one whose connection is gone); -15 (QVInvalidConvIdError) for
 * one that has ended, from the moment its end is known: its broken callback included, and before the callback for a connection
 * the library has found lost, whose descriptor it has already closed. A host that watches the
 * descriptor in its own wait drops it there. The three hold the pump (the procedure runs inside
 * the call). */
QV_EXPORT long QVGetConversationSocket(long ConversationID);
QV_EXPORT long QVEnumConversation(QVConversationProc proc);
QV_EXPORT long QVEnumConversationSocket(QVConversationSocketProc proc);
/* Wait on every conversation socket, or on those of one conversation, for the set wait: 0, or -2
 * when the wait fails. With no socket to wait on (no conversation, an unknown one) both answer 0
 * at once, whatever the set wait. Otherwise a set wait with a negative part
 * (QVSetSelectTimeout(-1, 0), or a negative microsecond count) is refused as select refuses it:
 * -2 at once, without waiting. Both hold the pump while they wait. */
QV_EXPORT long QVSocketSelect(void);
QV_EXPORT long QVConversationSocketSelect(long ConversationID);
/* Waits until a conversation socket is readable (or writable while it has messages queued) or
 * sec/usec have passed: the number of ready sockets, 0 when the wait ended, -1 when the system
 * wait failed (errno says why). With no conversation open it just waits. Call QVRun after it.
 * Holds the pump while it waits (QVPumpHeldError, -41, when another thread's call holds it).
 * It watches the conversations' sockets only: a host that must also wake for its own
 * descriptors uses QVSelectExt. */
QV_EXPORT long QVSelect(unsigned int sec, unsigned int usec);
/* Waits on the descriptors it is given and on nothing else: not on the conversations' sockets.
 * A host that wakes its pump through its own descriptor (a pipe another thread writes to) and
 * must still wake for what arrives adds each conversation's socket (QVGetConversationSocket, on
 * the pumping thread, refreshed when conversations open or end) to r; without them an update
 * waits the whole of sec/usec. Each array holds its count in element 0 and the descriptors after
 * it; on return only the ready descriptors remain, in their order, and the result is their number
 * (0 when the wait ended, -1 when the system wait failed). Descriptors of any number are watched
 * (on Windows the first 64 distinct sockets). It touches nothing of the library and does not hold
 * the pump while it waits: it may be called from any thread, and other threads' calls run while
 * it waits. */
QV_EXPORT long QVSelectExt(unsigned int* r, unsigned int* w, unsigned int* e, unsigned int sec,
                           unsigned int usec);
/* The wait of QVSocketSelect and QVConversationSocketSelect; neither part may be negative. */
QV_EXPORT void QVSetSelectTimeout(long Sec, long uSec);
/* The local address the transport binds its sockets to; this library's transport binds the
 * outgoing connections of conversations to it as well. */
QV_EXPORT void QVSetHostBind(const char* Host);
#if !defined(_WIN32) || defined(QVAPI30_BUILD)
/* Holds the pump (the procedure runs inside the call). */
QVAPI_LINUX_EXPORT long QVEnumConversationSockets(QVSocketProc proc);
/* Connect time-out of later connections in seconds; below 2 restores the default. */
QVAPI_LINUX_EXPORT long QVSetConnectionTimeOut(long MaxSecs);
/* Messages waiting in the conversation's send queue and received ones not yet delivered (either
 * pointer may be null): their sum, -3 when not started, -15 for no such conversation. Above 0,
 * call QVRun again before waiting. Holds the pump. */
QVAPI_LINUX_EXPORT long QVGetQueueSize(long ConversationID, long* SendQueueSize, long* RecvQueueSize);
#endif


/* ---- Subscriptions, queries and filters ---------------------------------------------------- */

/* Starts a subscription: its identifier (above 0) or a negative code. The answer and every update
 * reach the two callbacks inside QVRun. ClassTimeStamp, the key values and the mask may be null.
 * ClassVersion is the version of the class the host knows, 0 for none: it goes to the server as
 * given, with ClassTimeStamp, and the start answer's QVSubscribeResStruct gives the server's own.
 * KeyID names the class's key that KeyValue1 and KeyValue2 (QVMakeKeyValue) bound. FilterID is
 * a filter made on this conversation (its identifier from QVFilterCreate's answer), 0 for none;
 * a layer-1 conversation refuses any other with -12, and an unknown one gets the answer -20.
 * This call and the two after it hold the pump. */
QV_EXPORT long QVStartSubscribeClassExt(long ConversationID, QVComunicationModeEnum ComunicationMode,
                                        QVSubscribeFlowEnum SubscribeFlow, unsigned long ClassID,
                                        unsigned long ClassVersion, unsigned long* ClassTimeStamp,
                                        QVQueryTypeEnum QueryType, unsigned long KeyID, QVKeyValue* KeyValue1,
                                        QVKeyValue* KeyValue2, QVSubscribeResProcExt SubscribeResProc,
                                        QVNotifySubscribeResProcExt NotifyResProc, unsigned long ReqID,
                                        unsigned long FilterID, QVMask SubscrMask);
/* Superseded: returns -39. */
QV_EXPORT long QVStartSubscribeClass(long ConversationID, QVComunicationModeEnum ComunicationMode,
                                     QVSubscribeFlowEnum SubscribeFlow, unsigned long ClassID,
                                     unsigned long ClassVersion, unsigned long* ClassTimeStamp,
                                     long NotifyConversationID, QVQueryTypeEnum QueryType, unsigned long KeyID,
                                     QVKeyValue* KeyValue1, QVKeyValue* KeyValue2, QVSubscribeResProc SubscrResProc,
                                     QVSubscribeResStruct* ResStruct, QVNotifySubscribeResProc NotifyResProc);
/* Asks the server to end a subscription; its result callback tells when it has (QVSubscribeStop). */
QV_EXPORT long QVStopSubscribeClass(long ConversationID, unsigned long ClassID, long SubscriptionID);
/* Asks the server to send the object of Entity's key again as an update of the subscription. */
QV_EXPORT long QVRefreshEntity(long ConversationID, unsigned long ClassID, long SubscriptionID, void* Entity,
                               unsigned long KeyID);
/* 1 when the field at byte Offset of the class is marked changed, 0 when not, -26 for no mask. */
QV_EXPORT long QVIsFieldChanged(unsigned long Offset, QVDiffMask DiffMask);
/* Copies the fields marked changed from the received object onto the host's copy: 0, -24 for a
 * null object, -26 for no mask. */
QV_EXPORT long QVUpdateMarketObject(char* CurrentMarketObject, char* DiffMarketObject, QVDiffMask DiffMask);

/* Queries: the key comes with the create answer; rows and the end mark reach QueryNotifyProc. The
 * three hold the pump. */
QV_EXPORT long QVQueryCreate(long ConversationID, unsigned long QueryID, unsigned long ReqID, unsigned long ClassID,
                             void* Entity, QVQueryCreateProc QueryCreateProc, QVQueryNotifyProc QueryNotifyProc);
QV_EXPORT long QVQueryRows(long ConversationID, unsigned long QueryKey, unsigned long ReqID, unsigned long FirstRow,
                           unsigned long RowNumber, QVQueryRowsProc QueryRowsProc);
QV_EXPORT long QVQueryDestroy(long ConversationID, unsigned long QueryKey, unsigned long ReqID,
                              QVQueryDestroyProc QueryDestroyProc);

/* Filters: a definition of at most 1024 bytes; a value (NUL-terminated) of at most FilterLen
 * characters, FilterLen at most 1017. The filter identifier comes with the create answer. The
 * definition and the value are only read (the types stay char*). The three hold the pump. */
QV_EXPORT long QVFilterCreate(long ConversationID, unsigned long ReqID, unsigned long ClassID,
                              unsigned long FilterType, unsigned long FilterDefinitionLen, char* FilterDefinition,
                              QVFilterCreateProc FilterCreateProc);
QV_EXPORT long QVFilterSet(long ConversationID, unsigned long FilterID, unsigned long ReqID, unsigned long FilterLen,
                           char* FilterVal, QVFilterSetProc FilterSetProc);
QV_EXPORT long QVFilterDestroy(long ConversationID, unsigned long FilterID, unsigned long ReqID,
                               QVFilterDestroyProc FilterDestroyProc);


QV_END_DECLS

#endif
