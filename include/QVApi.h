/* The client interface of the library: what a host application calls and the callbacks it
 * passes. Compiles as C and as C++. */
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

/* The host's trace callback: eventInfo is (level << 8) + source; text is valid during the call. */
typedef void (*QVLibraryTraceProc)(long eventInfo, char* text);

/* A transaction identifier; the host owns it. */
typedef struct QVTransactionID {
    unsigned long BusinessServiceID;
    unsigned long ClientServiceID;
    unsigned long ClientID;
    unsigned long TimeStamp[2]; /* second of making, sequence within that second */
} QVTransactionID;

struct SIB_TRANSIDRec;

/* The name of an error code; "QVOK" for any code of 0 or above, "QVERROR" for an unnamed one. */
QV_EXPORT const char* QVGetErrorString(long code);
/* The library's version text, for example "QVApi30.V.3.7.3d1...-QV-LX5_64". */
QV_EXPORT const char* QVGetLibraryVersion(void);

/* Replaces every trace setting at once. Options: 1 InOut, 2 FC, 4 DT, 8 DataIn, 16 DataOut,
 * 32 Appl. Returns 0. */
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

typedef struct QVOpenResStruct {
    char* UserName;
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

/* Callbacks of the host. */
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
/* Hash visitor: answers 0 to go on. */
typedef int (*QVHashEnumFun)(QVHashPtr table, char* key, void* data, void* ud);

/* ---- Life cycle, dictionary, contexts, masks and keys, hash tables and time ---- */

QV_EXPORT long QVInitExt(QVLibraryTraceProc proc, QVContext context);
QV_EXPORT long QVInit(QVLibraryTraceProc proc);
QV_EXPORT long QVStart(void);
/* One pass of the pump: reads what the servers sent and runs the callbacks it brings, all on the
 * calling thread. 0; -3 unless started; -2 when the transport pass fails. A callback of a pass
 * must not pump: QVRun called from inside QVRun (from any callback, the trace procedure included)
 * returns -2 at once, reads nothing and runs no callback; the pass that called the callback goes
 * on and delivers everything, in order, once the callback has returned. */
QV_EXPORT long QVRun(void);
QV_EXPORT long QVShutdown(void);
QV_EXPORT int QVDTIsClassID_xQVAPI(long ClassID);

QV_EXPORT long QVExtendClass(SkeletonPtr SK);
QV_EXPORT long QVExtendClassByLibrary(char* Path, char* LibraryName, char** LibraryVersion);
QV_EXPORT SkeletonPtr QVGetModuleSkel(void);
QV_EXPORT SkeletonPtr GetSkeleton(void);
QV_EXPORT SkeletonPtr QVGetHIPXSkel(void);
QV_EXPORT ObjPtr QVFindObj(SkeletonPtr SK, char* Name, long TypeID);

QV_EXPORT QVContext QVCreateContext(void);
QV_EXPORT long QVSetContextAttribute(QVContext Context, long attribute, char* value);
QV_EXPORT void QVDestroyContext(QVContext Context);

QV_EXPORT long QVMakeKeyValue(long ClassID, void* Entity, long keyId, long NumFields, QVKeyValue* KeyValue);
QV_EXPORT int QVCompareTS(unsigned long* TS1, unsigned long* TS2);
QV_EXPORT QVMask QVCreateMask(unsigned long ClassID);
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
QV_EXPORT SkeletonPtr QVParseD(char* source, int sourceMemory, SKInitFilterProcPtr filterProc, SkeletonPtr SKorg,
                               ParseErrorPtr parseError);
QV_EXPORT unsigned long QVSKGetETimeNow(void);
QV_EXPORT long QVSKDiffETimeDM(unsigned long fromtime, unsigned long totime);


/* ---- Transactions ---------------------------------------------------------------------------- */

/* Makes an identifier for a transaction of the conversation: its three ids, the second of making
 * and a sequence within that second (at most 65535 a second in the process). Any thread. */
QV_EXPORT long QVMakeTransactionIDExt(long ConversationID, unsigned long ClassID, QVTransactionID* TransactionID);
QV_EXPORT long QVMakeTransactionID(long ConversationID, QVTransactionID* TransactionID);
/* Sends a transaction; 0 means the gateway took it, the outcome comes to ResProc inside QVRun.
 * MarketObjectMask may be null. Classes 30014 and 30016 may be sent from any thread; every other
 * class on the thread that runs QVRun. -40: a field value was refused before sending. */
QV_EXPORT long QVSendTransactionExt(long ConversationID, QVTransactionID* TransID, QVClassActionEnum Action,
                                    unsigned long ClassID, unsigned long KeyID, void* MarketObject,
                                    QVSendTransactionResProcExt ResProc, long ResClassRequired,
                                    QVMask MarketObjectMask, unsigned long ReqID);
/* Superseded: returns -39 and sends nothing. */
QV_EXPORT long QVSendTransaction(long ConversationID, QVTransactionID TransactionID, QVClassActionEnum Action,
                                 unsigned long ClassID, unsigned long KeyID, void* MarketObject,
                                 QVSendTransactionResProc ResProc, QVSendTransactionResStruct* ResStruct);
/* Asks the server for the state of a transaction; the answer comes to ResProc inside QVRun. */
QV_EXPORT long QVQueryTransactionStatus(long ConversationID, unsigned long ReqID, QVTransactionID* TransID,
                                        QVQueryTransStatusProc ResProc, long ResClassRequired);

/* ---- Conversations: open, close, polling ---------------------------------------------------- */

/* Opens a conversation: the identifier (above 0) of a direct open, 0 when an open by service has
 * started, or a negative code. The open callback tells later, inside QVRun, whether it opened. */
QV_EXPORT long QVOpenConversationExt(char* IPAddress, unsigned short IPPort, QVUserTypeEnum UserType,
                                     unsigned long ClientID, char* UserName, char* Password,
                                     QVRevision* ApplRevision, unsigned long ApplSignature,
                                     QVOpenConversResProc OpenResProc, QVNotifyBrokenProc BrokenProc,
                                     unsigned long ReqID, char* Service, QVContext Context);
/* Superseded: returns -39. */
QV_EXPORT long QVOpenConversation(char* IPAddress, unsigned short IPPort, QVUserTypeEnum UserType,
                                  unsigned long ClientID, char* UserName, char* Password,
                                  QVRevision* ApplRevision, unsigned long ApplSignature,
                                  QVOpenConversResProc OpenResProc, QVOpenResStruct* res,
                                  QVNotifyBrokenProc BrokenProc);
/* Closes a conversation; its broken callback (QVConnectionClosed) runs before this returns. */
QV_EXPORT long QVCloseConversation(long ConversationID);

QV_EXPORT long QVGetConversationSocket(long ConversationID);
QV_EXPORT long QVEnumConversation(QVConversationProc proc);
QV_EXPORT long QVEnumConversationSocket(QVConversationSocketProc proc);
/* Wait on every conversation socket, or on those of one conversation, for the set wait: 0, or -2
 * when the wait fails. A set wait with a negative part (QVSetSelectTimeout(-1, 0), or a negative
 * microsecond count) is refused as select refuses it: -2 at once, without waiting. */
QV_EXPORT long QVSocketSelect(void);
QV_EXPORT long QVConversationSocketSelect(long ConversationID);
QV_EXPORT long QVSelect(unsigned int sec, unsigned int usec);
/* Each array holds its count in element 0 and the descriptors after it; on return only the ready
 * descriptors remain, in their order. Descriptors of any number are watched (on Windows the
 * first 64 distinct sockets). */
QV_EXPORT long QVSelectExt(unsigned int* r, unsigned int* w, unsigned int* e, unsigned int sec,
                           unsigned int usec);
/* The wait of QVSocketSelect and QVConversationSocketSelect; neither part may be negative. */
QV_EXPORT void QVSetSelectTimeout(long Sec, long uSec);
/* The local address the transport binds its sockets to; this library's transport binds the
 * outgoing connections of conversations to it as well. */
QV_EXPORT void QVSetHostBind(char* Host);
#if !defined(_WIN32) || defined(QVAPI30_BUILD)
QVAPI_LINUX_EXPORT long QVEnumConversationSockets(QVSocketProc proc);
/* Connect time-out of later connections in seconds; below 2 restores the default. */
QVAPI_LINUX_EXPORT long QVSetConnectionTimeOut(long MaxSecs);
QVAPI_LINUX_EXPORT long QVGetQueueSize(long ConversationID, long* SendQueueSize, long* RecvQueueSize);
#endif


/* ---- Subscriptions, queries and filters ---------------------------------------------------- */

/* Starts a subscription: its identifier (above 0) or a negative code. The answer and every update
 * reach the two callbacks inside QVRun. ClassTimeStamp, the key values and the mask may be null. */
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

/* Queries: the key comes with the create answer; rows and the end mark reach QueryNotifyProc. */
QV_EXPORT long QVQueryCreate(long ConversationID, unsigned long QueryID, unsigned long ReqID, unsigned long ClassID,
                             void* Entity, QVQueryCreateProc QueryCreateProc, QVQueryNotifyProc QueryNotifyProc);
QV_EXPORT long QVQueryRows(long ConversationID, unsigned long QueryKey, unsigned long ReqID, unsigned long FirstRow,
                           unsigned long RowNumber, QVQueryRowsProc QueryRowsProc);
QV_EXPORT long QVQueryDestroy(long ConversationID, unsigned long QueryKey, unsigned long ReqID,
                              QVQueryDestroyProc QueryDestroyProc);

/* Filters: a definition of at most 1024 bytes; a value (NUL-terminated) of at most FilterLen
 * characters, FilterLen at most 1017. The filter identifier comes with the create answer. */
QV_EXPORT long QVFilterCreate(long ConversationID, unsigned long ReqID, unsigned long ClassID,
                              unsigned long FilterType, unsigned long FilterDefinitionLen, char* FilterDefinition,
                              QVFilterCreateProc FilterCreateProc);
QV_EXPORT long QVFilterSet(long ConversationID, unsigned long FilterID, unsigned long ReqID, unsigned long FilterLen,
                           char* FilterVal, QVFilterSetProc FilterSetProc);
QV_EXPORT long QVFilterDestroy(long ConversationID, unsigned long FilterID, unsigned long ReqID,
                               QVFilterDestroyProc FilterDestroyProc);


QV_END_DECLS

#endif
