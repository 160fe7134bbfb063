/* The client interface of the trading gateway library: life cycle, contexts, conversations,
 * transactions, subscriptions, queries, filters, masks and keys, dictionary access, hash tables,
 * time functions and the trace. A C header; every callback runs on the thread that called the
 * library function causing it (QVRun for answers and updates). */
#ifndef QVAPI_H
#define QVAPI_H

#include "QVTypes.h"
#include "Skeleton.h"
#include "SKParse.h"

QV_BEGIN_DECLS

/* ---- Public types ---- */

/* Error codes of the public functions; 0 or above is success. */
typedef enum QVErrorEnum {
    QVDoubleInitError = -1,
    QVInternalError = -2,
    QVInitError = -3,
    QVCloseError = -4,
    QVInvalidIPAddress = -5,
    QVInvalidIPPort = -6,
    QVNoServer = -7,
    QVTransportError = -8,
    QVInvalidUserType = -9,
    QVInvalidUserName = -10,
    QVInvalidPassword = -11,
    QVInvalidRevision = -12,
    QVInvalidCID = -13,
    QVAlreadyLog = -14,
    QVInvalidConvIdError = -15,
    QVGenericError = -16,
    QVInvalidSubscribeTypeError = -17,
    QVInvalidClassIDError = -18,
    QVDoubleSubscription = -19,
    QVNoSubscribedClassError = -20,
    QVMemoryFullError = -22,
    QVInvalidServerStatus = -23,
    QVInvalidArgument = -24,
    QVUnresolvedService = -25,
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
    QVNewPasswordTooMuchEasy = -37
} QVErrorEnum;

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

typedef enum QVTraceLevelEnum {
    QVLevel_Undef = 0,
    QVLevel_Full = 1,
    QVLevel_Normal = 2,
    QVLevel_Warning = 3,
    QVLevel_Error = 4
} QVTraceLevelEnum;

typedef enum QVTraceSourceEnum {
    QVSource_Unused = 0,
    QVSource_QVP = 1,
    QVSource_API = 2,
    QVSource_FlowControl = 3,
    QVSource_DataTransfert = 4,
    QVSource_Application = 5
} QVTraceSourceEnum;

/* Two words: a date-time and a sequence number. */
typedef unsigned long QVTimeStamp[2];

typedef struct QVRevision {
    unsigned long Major;
    unsigned long Minor;
    unsigned long Release;
} QVRevision;

typedef struct QVTransactionID {
    unsigned long BusinessServiceID;
    unsigned long ClientServiceID;
    unsigned long ClientID;
    unsigned long TimeStamp[2];
} QVTransactionID;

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
typedef void (*QVLibraryTraceProc)(long eventInfo, char* text);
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

QV_END_DECLS

#endif
