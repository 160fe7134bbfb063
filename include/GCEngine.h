/* The gateway engine's layer under its logic: the protocol-driver table and the service list, the
 * send layer through which every gateway message leaves, the OSP driver (connections, channels,
 * the receive demultiplexer, the message builders), the owner lookup of classes, the access and
 * routing hooks, and the tables of pending and active queries and subscriptions. */
#ifndef GCENGINE_H
#define GCENGINE_H

#include "DTList.h"
#include "DTTypes.h"
#include "GCMask.h"
#include "MLAdapters.h"
#include "ModuleManager.h"
#include "SKCodec.h"
#include "OSPFormat.h"
#include "Skeleton.h"
#include "hipx.h"

QV_BEGIN_DECLS

/* ---- Hooks toward peer modules ---------------------------------------------------------- */

typedef enum GA_CheckActionEnum {
    GA_Write = 0,
    GA_Read = 1,
    GA_Subscribe = 2,
    GA_Filter = 3,
    GA_ReadMultiCast = 4,
    EEGA_CheckAction = -99999
} GA_CheckActionEnum;

typedef enum GR_ActionEnum {
    GR_ClientToServer = 0,
    GR_ServerToClient = 1,
    GR_ClassAction = 2,
    EEGR_Action = -99999
} GR_ActionEnum;

typedef enum GR_ResultEnum { GR_NormalReply = 0, GR_HinibitReply = 1, EEGR_Result = -99999 } GR_ResultEnum;

/* Filter handles of the serving side; opaque here. */
typedef struct GCFilterDesc* FHandle;
typedef struct GCFilterFactoryDesc* FFHandle;

typedef struct QV_STAT_DATARec {
    unsigned long Min, Avg, Max;
} QV_STAT_DATARec;

typedef struct QV_STATISTICS_DETAILRec {
    unsigned long PlatformID, GroupID, ServiceID, ConnectionID;
    char UserName[33];
    char Host[33];
    unsigned long Date, TimeStart, TimeEnd, TimeConnOpen, TimeConnClose, NumTX;
    QV_STAT_DATARec TimeTX, SendQueueSize, ProbeTime, TimeDelay;
    unsigned long NumMsgSent, NumDataBytesSent, NumTotBytesSent, NumTotBytesRecv;
    char ConnClass[9];
    char ConnSignature[65];
} QV_STATISTICS_DETAILRec;

/* One logged user of the serving side. */
typedef struct GCUSERDESC {
    GC_USER_DESCRec U;
    SIB_TRANSIDRec TID;
    unsigned long NumTrans;
    unsigned long SubscribeKey;
    unsigned long FilterID;
    FFHandle FilterFactory;
    FHandle Filter;
    QV_STATISTICS_DETAILRec Stat;
} GCUSERDESC, GCUSERDESCRec, *GCUSERDESCPtr;

typedef long (*GACheckAccessProcPtr)(GA_CheckActionEnum Action, GCUSERDESCPtr User, long entityID, void* Entity);
typedef int (*GAIsValidUserProcPtr)(SIB_LOGIN_REQ_GARec* LR, DTUDWORD* MultiAccess);
typedef struct ProchipxaccRec {
    GACheckAccessProcPtr GACheckAccess;
    GAIsValidUserProcPtr GAIsValidUser;
} ProchipxaccRec, *ProchipxaccPtr;

typedef GR_ResultEnum (*GRRoutingProcPtr)(GR_ActionEnum GRAction, long ClassID, void* ClassValue, void* Data,
                                          long* ProtID, long* ConnID);
typedef struct ProcgrouterRec {
    GRRoutingProcPtr GRRouting;
} ProcgrouterRec, *ProcgrouterPtr;

typedef long (*TransClassWrapperProcPtr)(long ClassID);

/* 1 allowed (no access peer), 0 refused, or the access peer's answer (3: rebuild per user). */
QV_EXPORT long GCCheckAccess(GA_CheckActionEnum Action, GCUSERDESCPtr User, long entityID, void* Entity);
/* Without a router: GR_NormalReply for GR_ClientToServer, GR_HinibitReply otherwise. */
QV_EXPORT GR_ResultEnum GCRoute(GR_ActionEnum GRAction, long ClassID, void* ClassValue, void* Data, long* ProtID,
                                long* ConnID);
QV_EXPORT void* GCGAg(void);
QV_EXPORT void SetGAg(void* table);
QV_EXPORT int GCModuleID(void);
QV_EXPORT SkeletonPtr GCSkeleton(void);
QV_EXPORT int GCSibTraceOn(void);
QV_EXPORT void GCSetSibTraceOn(int on);
QV_EXPORT int GCCompression(void);
QV_EXPORT long GCSetTransClassWrapper(TransClassWrapperProcPtr f);

/* ---- Owner of a class ------------------------------------------------------------------- */

/* Action: 0 subscription requests, 1 class actions, 2 transactions, queries and the rest. The
 * engine's own module never owns a class here: its dictionary holds only gateway messages. */
QV_EXPORT long GCFindModuleByClassID(long ClassID, int Action, long Protocol, long ConnID);
QV_EXPORT long Unused_GCFindModuleByClassID(long ClassID, int WriteAction);
QV_EXPORT long GCFindModuleByClassName(char* ClassName);
QV_EXPORT SkeletonPtr GCFindParentSkeleton(long EntityID);
/* Records the module that opened a socket (user value 99 of the socket, and the copy that the
 * direct send reads under the direct-send lock). */
QV_EXPORT long GCSetConnModule(long Protocol, long ConnID, long ModuleID);

/* ---- Users (the serving side fills the registry; on a client it stays empty) ------------- */

/* Lookups: the user or null; *node (when given) is the user's list element, or null. Names
 * compare without regard to case; client identifiers are the combined form
 * ((ServiceID & 0xFFFF) << 16) + (CID & 0xFFFF).
 * Threads: the registry is the pump's (QVDT.h, Threads). A lookup (and GCFindChannelxSend,
 * GCUEUsers, GCUEUserGlobalInfo below) holds the pump for its length: inside a call that holds it,
 * it runs; on any thread while no other thread's call holds the pump, it takes the pump, runs and
 * gives it back (the pumping thread's own next call may be refused meanwhile, as for any call that
 * takes the pump); while another thread's call holds it, it is refused, touching nothing: null
 * with the node null (-1 for GCFindChannelxSend, GCUEUsers and GCUEUserGlobalInfo) and the
 * Warning line "CALL REFUSED: <lookup> MADE OFF THE PUMP'S THREAD NEEDS THE USERS, WHICH THE PUMP
 * OWNS". Which thread ran the last pass grants nothing.
 * The record answered, and its node, stay readable memory of a user record until GCStopNet, even
 * once another thread's pass has removed the user at once after the lookup: a removed user's
 * record is unlisted, kept unchanged (its filters cleared) and later serves a new login's record,
 * so the memory stays that of the most users logged in at once. Off the pump its fields may thus
 * change, or describe a later user, under the reader: read or copy what you need while holding
 * the pump (within the call that made the lookup) to be sure it is still that user's. A module
 * thread may also ask the users through the module manager (MLUpdateMeEntityExt of
 * GC_USER_DESC_ID), which the engine answers from the pump. */
QV_EXPORT GCUSERDESCPtr GCFindUserByName(char* name);
QV_EXPORT GCUSERDESCPtr GCFindUserByID(long UserID, DTLPtr* node);
QV_EXPORT GCUSERDESCPtr GCFindUserByCID(unsigned long cid, DTLPtr* node);
QV_EXPORT GCUSERDESCPtr GCFindUserByCID_ID(unsigned long cid, unsigned long UserID, DTLPtr* node);
QV_EXPORT GCUSERDESCPtr GCFindUserByApplKey(long key, DTLPtr* node);
QV_EXPORT GCUSERDESCPtr GCFindUserByConn(long Protocol, long ConnID, DTLPtr* node);
/* The user's first server-side sending channel: 0 with it written, -1 when there is none. */
QV_EXPORT int GCFindChannelxSend(DTDWORD ApplKey, DTDWORD* Protocol, DTDWORD* ConnID);

/* A SIB_LOGINRESULTEnum value; *MultiAccess (when given) = 1 for the multi-access user types. */
QV_EXPORT int GCIsValidUser(SIB_LOGIN_REQ_GARec* LR, DTUDWORD* MultiAccess);
/* 0 with the user registered and announced; -1 with *returncode the refusal. */
QV_EXPORT int GCAddUser(SIB_LOGIN_REQ_GARec* LG, DTDWORD Protocol, DTDWORD ConnID, DTUDWORD MultiAccess,
                        SIB_LOGINRESULTEnum* returncode);
QV_EXPORT int GCRemoveUser(GC_USER_DESCPtr U);
/* Recounts the user's connections; a user with no socket left is removed. */
QV_EXPORT int GCChangeUserChannels(GCUSERDESCPtr U, long Protocol, long ConnID);
/* The connection visitor of the recount: UserData is the user record. */
QV_EXPORT DTDWORD CountChannels(DTDWORD TProtocol, DTDWORD ConnID, unsigned long UserData);
/* Removes the subscriptions and subscription pumps of a connection; 0. */
QV_EXPORT long RemoveSubscribesForUser(long Protocol, long ConnID);
/* 1 when one more user may log in. */
QV_EXPORT int GCCheckMaxUsers(void);
/* For an access module: the user record's identity, subscribe key, filter and factory. */
QV_EXPORT void GetGAUserInfo(void* User, GC_USER_DESCPtr U, unsigned long* SubscribeKey, unsigned long* FilterID,
                             FFHandle* FilterFactory, FHandle* Filter);
/* The answers to a module that asks for the counters (151) or the users (152). */
QV_EXPORT long GCUEUserGlobalInfo(long MyModuleID, long ModuleID, long EntityID, int KeyID, NotifyEntityProc Proc,
                                  LTUD UPD);
QV_EXPORT long GCUEUsers(long MyModuleID, long ModuleID, long EntityID, int KeyID, NotifyEntityProc Proc, LTUD UPD);
QV_EXPORT GCUSERGLOBALINFOPtr gGCUserGlobalInfo(void);
QV_EXPORT DTLPtr* gLUsers(void);
/* The send-queue watchdog's tick (CheckUsersPerformance asks for it once).
 * Threads, for every timer procedure of the engine (this one, the login deadline's check, the
 * image pumps TimerMangSubscribeReq and BDTimerMangSubscribeReq, the listen retry
 * TryOpenPortProc): the engine installs them in the host's timer service through its gate, and a
 * tick runs where the pump is held, or on the thread that ran the last pass while no other
 * thread's call holds it. A service that ticks on any other thread (a timer thread of its own,
 * SIGEV_THREAD) has the tick handed to the pump, which runs it at the start of its next pass:
 * at most one tick of a timer waits, a tick whose timer was uninstalled meanwhile is not run, and
 * a tick of a procedure the engine did not install is refused with a "CALL REFUSED" line. Such a
 * host must pump for its timers to run. An interval of 4,294,967,295 ms (LONGF, Deamon.h) means
 * "on every pass": the image pumps are installed with it, and a timer service that reads it as
 * about 49 days never runs them, so no subscriber of the record store gets its image. */
QV_EXPORT void CheckUsersPerformanceTimer(LTUD UserData);
/* The locked class's list element, or null. */
QV_EXPORT DTLPtr GCGetLock(long ClassID);
/* In place; null gives null. */
QV_EXPORT char* UpperCase(char* s);
/* Hexadecimal text of at most 2048 bytes in a buffer that the next call reuses; null when it
 * cannot be had. */
QV_EXPORT char* HexDump(long len, char* data);

/* ---- Filters of the serving side: one factory per user holds its filters by identifier ---- */

typedef int (*FilterDestroyProcPtr)(FHandle fh, void* UPD);
QV_EXPORT FFHandle CreateFilterFactory(void);
QV_EXPORT FHandle CreateFilter(FFHandle ff, unsigned long* FilterId, unsigned long FilterType, char* data);
QV_EXPORT FHandle GetFilter(FFHandle ff, unsigned long FilterId);
QV_EXPORT unsigned long GetFilterID(FHandle fh);
QV_EXPORT unsigned long GetFilterType(FHandle fh);
QV_EXPORT char* GetFilterData(FHandle fh);
QV_EXPORT unsigned long GetFilterSubscribeKey(FHandle fh);
QV_EXPORT int SetFilterSubscribeKey(FHandle fh, unsigned long SubscribeKey);
QV_EXPORT void* GetFilterUPD(FHandle fh);
QV_EXPORT int SetFilterUPD(FHandle fh, void* UPD, FilterDestroyProcPtr proc);
QV_EXPORT int DestroyFilter(FFHandle ff, FHandle fh);
QV_EXPORT int DestroyFilterFactory(FFHandle ff);

/* ---- Statistics sent to the platform's statistics module (2001) --------------------------- */

typedef struct GCTimeStamp {
    long tv_sec;
    long tv_usec;
} GCTimeStamp;

typedef struct QV_STATISTICSRec {
    unsigned long PlatformID, GroupID, ServiceID, Date, TimeStart, TimeEnd, NumTX;
    QV_STAT_DATARec TimeTX, NumClientConn, TimeSendGap, TimeRecvDelay;
} QV_STATISTICSRec, *QV_STATISTICSPtr;

/* The figures of one connection and the period tick. */
typedef struct STAT_DETAILSRec {
    long Protocol, ConnID;
    unsigned long TimeStart, TimerInterval, TimeConnOpen, QueueSize, unused1, unused2, unused3;
    unsigned long MinProbeTime, MaxProbeTime, AvgProbeTime, unused4, unused5, unused6;
    unsigned long NumMsgSent, NumDataBytesSent, NumTotBytesSent, NumTotBytesRecv;
} STAT_DETAILSRec, *STAT_DETAILSPtr;

/* Message identifiers of the records. */
#define GC_STAT_PERIOD_MSG 4505
#define GC_STAT_CONN_MSG 4506
#define GC_STAT_CONN_END_MSG (-4506)
#define GC_STAT_MODULE 2001

QV_EXPORT void GCSetTimeScale(int scale);
QV_EXPORT QV_STATISTICSPtr gGCStatistics(void);
QV_EXPORT void ResetUserStatistics(QV_STATISTICS_DETAILRec* SD, GCUSERDESCPtr U, long ConnID);
QV_EXPORT void GCGetTimeStamp(GCTimeStamp* ts);
QV_EXPORT unsigned long GCTimeStamp2MTime(GCTimeStamp ts);
QV_EXPORT void HIPXDisableTXUserStatistics(void);
QV_EXPORT void GCUpdStatisticsTX(GCUSERDESCPtr U, unsigned long start, unsigned long now);
QV_EXPORT void GCUpdStatisticsTXUsec(GCUSERDESCPtr U, GCTimeStamp start, GCTimeStamp now);
QV_EXPORT void GCUpdStatisticsTXUsecExt(GCUSERDESCPtr U, GCTimeStamp start, GCTimeStamp now, int is_failedtx);
QV_EXPORT void GCUpdStatisticsUSER(GCUSERDESCPtr U, int add, long TProtocol, long ConnID);
QV_EXPORT void GCUpdStatisticsTimeSendGap(unsigned long Diff);
QV_EXPORT void GCGenStatistics(STAT_DETAILSRec* stats);
/* 0 with out filled for a server-side socket; 1 otherwise. */
QV_EXPORT int GetLastStat(long TProtocol, long ConnID, STAT_DETAILSRec* out);
/* The MTIME n seconds after mtime, wrapping past midnight, milliseconds dropped. */
QV_EXPORT unsigned long AddSec(unsigned long mtime, long n);
QV_EXPORT void lock_gGCStatistics(void);
QV_EXPORT void unlock_gGCStatistics(void);

/* ---- Drivers, services and the send layer ----------------------------------------------- */

typedef void (*MangMsgProcPtr)(long Protocol, long ConnID, void* Msg, long LenMsg);

typedef DTDWORD (*GCInitProcPtr)(DTDWORD moduleID, DTDWORD step);
typedef DTDWORD (*GCLoadProtocolProcPtr)(GC_SERVICETYPEEnum type, DTDWORD* prot, DTDWORD* service);
typedef DTDWORD (*GCEnableConnProcPtr)(GC_SERVICESPtr SS);
typedef DTDWORD (*GCDisableConnProcPtr)(GC_SERVICESPtr SS, DTDWORD Reset);
typedef DTDWORD (*GCSocketProcPtr)(GC_SOCKETPtr SKT);
typedef DTDWORD (*GCChannelProcPtr)(GC_CHANNELPtr CH);
typedef DTDWORD (*GCSendEntityProcPtr)(DTDWORD Protocol, DTDWORD ConnID, DTDWORD EntityID, void* Entity,
                                       DTDWORD Now);
typedef DTDWORD (*GCSendActionEntityProcPtr)(DTDWORD Protocol, long ConnID, EntityAction EA, long ModuleID,
                                             long EntityID, void* Entity, long KeyID, long* TS,
                                             unsigned char* SubMask);
typedef DTDWORD (*GCSendExtActionEntityProcPtr)(DTDWORD Protocol, long ConnID, EntityAction EA, long ModuleID,
                                                long EntityID, void* Entity, long KeyID, long* TS,
                                                unsigned long ClassVER, unsigned long SubscribeKey,
                                                unsigned char* SubMask);
typedef DTDWORD (*GCSendMaskedIncActionEntityProcPtr)(DTDWORD Protocol, long ConnID, EntityAction EA,
                                                      long ModuleID, long EntityID, void* Entity, long KeyID,
                                                      long* TS, unsigned long ClassVER, unsigned long SubscribeKey,
                                                      unsigned char* SubMask, SendType typeofsend);
typedef DTDWORD (*GCSendTransactionProcPtr)(long Protocol, long ConnID, void* Entity);
typedef DTDWORD (*GCSendPDUProcPtr)(DTDWORD Protocol, long ConnID, char* PDU, unsigned long LenPDU);
typedef char* (*GCMakeActionEntityPDUProcPtr)(EntityAction EA, long ModuleID, long EntityID, void* Entity,
                                              long KeyID, long* TS, unsigned long* LenMsg, unsigned char* SubMask);
typedef char* (*GCMakeExtActionEntityPDUProcPtr)(EntityAction EA, long ModuleID, long EntityID, void* Entity,
                                                 long KeyID, long* TS, unsigned long* LenMsg, unsigned long ClassVER,
                                                 unsigned long SubscribeKey, unsigned char* SubMask);
typedef DTDWORD (*GCSendHeadBodyProcPtr)(DTDWORD Protocol, long ConnID, unsigned long HeadEntityID, void* HeadEntity,
                                         unsigned long BodyEntityID, void* BodyEntity);

/* One driver per gateway service type; the 21 operations in this order. */
typedef struct GCDrvrStruct {
    GC_SERVICETYPEEnum ServiceType;
    GCInitProcPtr InitProc;
    GCLoadProtocolProcPtr LoadProcol;
    GCEnableConnProcPtr EnableConn;
    GCDisableConnProcPtr DisableConn;
    GCSocketProcPtr OpenConn;
    GCSocketProcPtr CloseConn;
    GCChannelProcPtr OpenCh;
    GCChannelProcPtr CloseCh;
    GCSendEntityProcPtr SendEntity;
    GCSendActionEntityProcPtr SendActionEntity;
    GCSendExtActionEntityProcPtr SendExtActionEntity;
    GCSendExtActionEntityProcPtr SendExtMaskedActionEntity;
    GCSendMaskedIncActionEntityProcPtr SendMaskedIncActionEntity;
    GCSendTransactionProcPtr SendTransaction;
    GCSendTransactionProcPtr SendExtTransaction;
    GCSendPDUProcPtr SendPDU;
    GCMakeActionEntityPDUProcPtr MakeActionEntityPDU;
    GCMakeExtActionEntityPDUProcPtr MakeExtActionEntityPDU;
    GCMakeExtActionEntityPDUProcPtr MakeExtMaskedActionEntityPDU;
    GCMakeExtActionEntityPDUProcPtr MakeMaskedIncActionEntityPDU;
    GCSendHeadBodyProcPtr SendHeadBody;
} GCDrvrStruct, *GCDrvrPtr;

typedef struct ServicesDesc {
    GC_SERVICESRec SS;
    DTDWORD GCProtocol;
    DTDWORD GCService;
} ServicesDesc, ServicesRec, *ServicesPtr;

QV_EXPORT int InstallLowLevelProtocol(GCDrvrPtr drv);
QV_EXPORT GCDrvrPtr GCGetDRVR(int type);
QV_EXPORT void CallAllDrvrs(long moduleID, long step);

QV_EXPORT ServicesPtr AddProtocol(int SType);
QV_EXPORT ServicesPtr GCAddProtocol(int SType);
QV_EXPORT long RemoveProtocol(int SType);
QV_EXPORT void RemoveAllProtocols(void);
QV_EXPORT long GCStartNet(void);
QV_EXPORT long GCStopNet(void);
QV_EXPORT ServicesPtr GCFindProtocol(int SType, DTLPtr* node);
QV_EXPORT ServicesPtr GCFindProtocolByID(long protocol, DTLPtr* node);
QV_EXPORT long GCGetProtID(int SType);
QV_EXPORT GC_SERVICETYPEEnum GCGetServiceType(long protocol);
QV_EXPORT GC_CHANNELTYPEEnum GCGetConnType(long protocol, long conn);

typedef void (*InstallAnothProtocolPtr)(int started);
QV_EXPORT void GCSetInstallAnothProto(InstallAnothProtocolPtr f);
QV_EXPORT InstallAnothProtocolPtr GCGetInstallAnothProto(void);

QV_EXPORT long GCInstallMsgHandler(long ClassID, MangMsgProcPtr proc);
/* Receive handlers that the driver does not install (a host may): the address-service answer,
 * relayed as GC_ADDRESS_SERVICE_RES, and the address-service request, which is left unanswered. */
QV_EXPORT void GCMMsgAddrServiceRes(long Protocol, long ConnID, void* Msg, long LenMsg);
QV_EXPORT void GCMMsgAddrServiceReq(long Protocol, long ConnID, void* Msg, long LenMsg);
QV_EXPORT void GCSetNetMsg(char* msg);
QV_EXPORT char* GCNetMsg(void);
QV_EXPORT void GCSetNetMsgLen(unsigned long len);
QV_EXPORT unsigned long GCNetMsgLen(void);
QV_EXPORT long GetCurrentSocketID(void);
QV_EXPORT long* GetCurrentTS(void);

QV_EXPORT long GCEnableConnections(GC_SERVICESPtr SS);
QV_EXPORT long GCDisableConnections(GC_SERVICESPtr SS, long Reset);
QV_EXPORT long GCOpenConnection(GC_SOCKETPtr SKT);
QV_EXPORT long GCCloseConnection(GC_SOCKETPtr SKT);
QV_EXPORT long GCOpenChannel(GC_CHANNELPtr CH);
QV_EXPORT long GCCloseChannel(GC_CHANNELPtr CH);
/* Sends the record as given: a module's answer to a client's request goes through ActionEntity,
 * which checks the asker and gives the client its own ReqID back; this call does neither. */
QV_EXPORT long GCSendEntity(long Protocol, long ConnID, long EntityID, void* Entity, long Now);
QV_EXPORT long GCSendHeadBody(DTDWORD Protocol, long ConnID, unsigned long HeadEntityID, void* HeadEntity,
                              unsigned long BodyEntityID, void* BodyEntity);
QV_EXPORT long GCSendTransaction(long Protocol, long ConnID, void* Entity);
QV_EXPORT long GCSendExtTransaction(long Protocol, long ConnID, void* Entity);
QV_EXPORT long GCSendActionEntity(long Protocol, long ConnID, EntityAction EA, long ModuleID, long EntityID,
                                  void* Entity, long KeyID, long* TS, unsigned long SubscribeKey, void* UPD,
                                  unsigned long ProtocolVer, unsigned long ClassVER, unsigned char* SubMask,
                                  FHandle Filter, unsigned long Flags, SendType typeofsend);
QV_EXPORT long GCSendPDU(long ModuleID, EntityAction EA, long KeyID, long* TS, DTDWORD Protocol, long ConnID,
                         long EntityID, void* Entity, char* PDU, unsigned long* LenPDU, unsigned long SubscribeKey,
                         void* UPD, unsigned long ProtocolVer, unsigned long ClassVER, unsigned char* SubMask,
                         FHandle Filter, unsigned long Flags);
QV_EXPORT char* GCMakeActionEntityPDU(long ModuleID, EntityAction EA, long EntityID, void* Entity, long KeyID,
                                      long* TS, unsigned long* LenMsg, unsigned long ProtocolVer,
                                      unsigned long ClassVER, unsigned long SubscribeKey, unsigned char* SubMask,
                                      unsigned long Flags);
QV_EXPORT long MakeClassActionSubscribeKeyOfs(void);
/* -1, nothing written, for a message too short to hold the key. */
QV_EXPORT long GCSetClassActionSubscribeKey(char* PDU, unsigned long LenPDU, unsigned long SubscribeKey);
QV_EXPORT long GCPartialBlock(long Protocol, long ConnID, long* SStatus);
QV_EXPORT long GCGetClientQueueSize(long Protocol, long ConnID);
QV_EXPORT long GCIsValidChannelxSubscribe(long Protocol, long ConnID, long ChannelID);
QV_EXPORT void* GCGetBigBuffer(int size);
QV_EXPORT int STRCPY(char* dst, char* src, int n);
QV_EXPORT void ForceSmartAccessRetCode3(int on);
QV_EXPORT extern long LastGAccessErrCode;

/* ---- The OSP driver --------------------------------------------------------------------- */

/* Connection modes of the channel kinds. */
#define GC_MODE_OSP 0x10000
#define GC_MODE_GSEND 0x20000
#define GC_MODE_GRECV 0x40000
#define GC_MODE_NGSEND 0x80000
#define GC_MODE_NGRECV 0x100000
#define GC_MODE_NGSR 0x200000

/* Open parameter of the X.25 variant of the OSP transport. */
typedef struct X25InfoConnDesc {
    char SName[33];
    char SZone[33];
    char UName[33];
    char UPasswd[33];
    int TypeConnection;
    char X25Nua[64];
    char X25LinkName[64];
    char X25Params[64];
    short X25ParamsLen;
    OSPSocketParamsRec OSPP;
} X25InfoConnDesc, X25InfoConnRec, *X25InfoConnPtr;

/* Block lengths travel in 16 bits: longer settings are cut to this. */
#define GC_MAX_NEGOTIATE_BLKLEN 32768UL

QV_EXPORT void SetMaxBlockLen(unsigned long len);
QV_EXPORT void GCSetEnableMaxNegotiateBlkLen(unsigned long len);
QV_EXPORT void GCForceAliveInterval(long AliveInterval, long MinAliveInterval);
QV_EXPORT void ForceAliveTimeoutClientRequest(long seconds);
QV_EXPORT long GetAliveTimeoutClientRequest(void);
QV_EXPORT void GCSetNextProxyString(char* proxy);

QV_EXPORT GCDrvrPtr OSPDRVR(void);
QV_EXPORT GCDrvrPtr OSPX25DRVR(void);
QV_EXPORT DTDWORD GCOSPInit(DTDWORD MyModuleID, DTDWORD actionId);
QV_EXPORT DTDWORD GCOSPLoadProtocol(GC_SERVICETYPEEnum ServiceType, DTDWORD* Protocol, DTDWORD* PacketSize);
QV_EXPORT DTDWORD GCOSPEnableConnections(GC_SERVICESPtr SS);
QV_EXPORT DTDWORD GCOSPDisableConnections(GC_SERVICESPtr SS, DTDWORD Reset);
QV_EXPORT DTDWORD GCOSPKillConn(DTDWORD TProtocol, DTDWORD ConnID, unsigned long UserData);
QV_EXPORT DTDWORD GCOSPOpenConnection(GC_SOCKETPtr SKT);
QV_EXPORT DTDWORD GCOSPCloseConnection(GC_SOCKETPtr SKT);
QV_EXPORT DTDWORD GCOSPOpenChannel(GC_CHANNELPtr CH);
QV_EXPORT DTDWORD GCOSPCloseChannel(GC_CHANNELPtr CH);
QV_EXPORT DTDWORD GCOSPInterposeGetMessage(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD TProtocol,
                                           DTDWORD ConnID, DTDWORD ServiceID);
QV_EXPORT int MAction2SIBAction(int EA);
QV_EXPORT int SIBAction2MAction(int SA);

/* The sending slots. */
QV_EXPORT DTDWORD GCOSPSendEntity(DTDWORD Protocol, DTDWORD ConnID, DTDWORD EntityID, void* Entity, DTDWORD Now);
QV_EXPORT DTDWORD GCOSPSendActionEntity(DTDWORD Protocol, long ConnID, EntityAction EA, long ModuleID, long EntityID,
                                        void* Entity, long KeyID, long* TS, unsigned char* SubMask);
QV_EXPORT DTDWORD GCOSPSendExtActionEntity(DTDWORD Protocol, long ConnID, EntityAction EA, long ModuleID,
                                           long EntityID, void* Entity, long KeyID, long* TS, unsigned long ClassVER,
                                           unsigned long SubscribeKey, unsigned char* SubMask);
QV_EXPORT DTDWORD GCOSPSendExtMaskedActionEntity(DTDWORD Protocol, long ConnID, EntityAction EA, long ModuleID,
                                                 long EntityID, void* Entity, long KeyID, long* TS,
                                                 unsigned long ClassVER, unsigned long SubscribeKey,
                                                 unsigned char* SubMask);
QV_EXPORT DTDWORD GCOSPSendMaskedIncActionEntity(DTDWORD Protocol, long ConnID, EntityAction EA, long ModuleID,
                                                 long EntityID, void* Entity, long KeyID, long* TS,
                                                 unsigned long ClassVER, unsigned long SubscribeKey,
                                                 unsigned char* SubMask, SendType typeofsend);
QV_EXPORT char* GCOSPMakeActionEntityPDU(EntityAction EA, long ModuleID, long EntityID, void* Entity, long KeyID,
                                         long* TS, unsigned long* LenMsg, unsigned char* SubMask);
QV_EXPORT char* GCOSPMakeExtActionEntityPDU(EntityAction EA, long ModuleID, long EntityID, void* Entity, long KeyID,
                                            long* TS, unsigned long* LenMsg, unsigned long ClassVER,
                                            unsigned long SubscribeKey, unsigned char* SubMask);
QV_EXPORT char* GCOSPMakeExtMaskedActionEntityPDU(EntityAction EA, long ModuleID, long EntityID, void* Entity,
                                                  long KeyID, long* TS, unsigned long* LenMsg,
                                                  unsigned long ClassVER, unsigned long SubscribeKey,
                                                  unsigned char* SubMask);
QV_EXPORT char* GCOSPMakeMaskedIncActionEntityPDU(EntityAction EA, long ModuleID, long EntityID, void* Entity,
                                                  long KeyID, long* TS, unsigned long* LenMsg,
                                                  unsigned long ClassVER, unsigned long SubscribeKey,
                                                  unsigned char* SubMask);
QV_EXPORT DTDWORD GCOSPSendPDU(DTDWORD Protocol, long ConnID, char* PDU, unsigned long LenPDU);
QV_EXPORT DTDWORD GCOSPSendHeadBody(DTDWORD Protocol, long ConnID, unsigned long HeadEntityID, void* HeadEntity,
                                    unsigned long BodyEntityID, void* BodyEntity);
QV_EXPORT DTDWORD GCOSPSendTransaction(long Protocol, long ConnID, void* Entity);
QV_EXPORT DTDWORD GCOSPSendExtTransaction(long Protocol, long ConnID, void* Entity);
QV_EXPORT long GCOSPSendExtTransaction_xQVAPI(long Protocol, long ConnID, void* Entity);
QV_EXPORT void GCSetField2NetCheckValueFun(SKField2NetCheckValueFun f);
QV_EXPORT extern short OSPSendUrgent;
QV_EXPORT extern long GCOSPSendHeadBodyUrgent;

/* ---- Pending and active queries --------------------------------------------------------- */

typedef struct PendingQueryRec {
    unsigned long SocketID;
    SIB_QUERY_REQRec SIB;
    unsigned long ModuleID;
} PendingQueryRec, *PendingQueryPtr;

typedef struct QUERY_PEN_HASHKEY {
    unsigned long SocketID;
    unsigned long ReqID;
} QUERY_PEN_HASHKEY;

typedef struct ActiveQueryRec {
    unsigned long SocketID;
    unsigned long QueryKey;
    unsigned long ModuleID;
    unsigned long Flags;
} ActiveQueryRec, *ActiveQueryPtr;

typedef struct QUERY_ACT_HASHKEY {
    unsigned long SocketID;
    unsigned long QueryKey;
} QUERY_ACT_HASHKEY;

QV_EXPORT long AddQueryPending(PendingQueryPtr q);
QV_EXPORT long GetQueryPending(PendingQueryPtr q);
QV_EXPORT long RemQueryPendingByKey(QUERY_PEN_HASHKEY* key);
QV_EXPORT long AddActiveQuery(ActiveQueryPtr q);
QV_EXPORT long GetActiveQuery(ActiveQueryPtr q);
QV_EXPORT long RemActiveQuery(ActiveQueryPtr q);
QV_EXPORT long RemActiveQueryByKey(QUERY_ACT_HASHKEY* key);
QV_EXPORT long ClearQueryInfo(unsigned long SocketID);

/* ---- Pending and active subscriptions, subscriber order --------------------------------- */

typedef struct REQ_HASHKEY {
    unsigned long SocketID;
    unsigned long ReqID;
} REQ_HASHKEY;

typedef struct ActiveSubscribeRec {
    unsigned long SocketID;
    unsigned long SubscribeKey;
    unsigned char SubMask[32];
    int SubscribeFType;
    int UseSubMask;
} ActiveSubscribeRec, *ActiveSubscribePtr;

typedef struct SUB_HASHKEY {
    unsigned long SocketID;
    unsigned long SubKey;
} SUB_HASHKEY;

typedef struct SubscribeFilterInfo {
    SIB_FLOWSUBSCRIBETYPEEnum FType;
    SIB_QUERYTYPEEnum QType;
    long ClassID;
    unsigned long SubscribeKey;
    unsigned long KeyNo;
    unsigned long Key1Len;
    char Key1Value[128];
    unsigned long Key2Len;
    char Key2Value[128];
    unsigned char SubMask[32];
} SubscribeFilterInfoRec, *SubscribeFilterInfoPtr;

typedef struct SubscribeReqDisp* SubscribeReqDispPtr;

typedef struct SubscribeUserDesc {
    unsigned long SubscribeKey;
    unsigned long Protocol;
    unsigned long ConnID;
    unsigned long DownLoading;
    unsigned long Skipped;
    SubscribeFilterInfoRec REQ;
    KeyPtr Key;
    SubscribeReqDispPtr D;
    void* UPD;
    unsigned long ProtocolVer;
    unsigned long StopType;
    unsigned long StopTS;
    unsigned char SubMask[32];
    unsigned long Flags;
} SubscribeUserDesc, SubscribeUserRec, *SubscribeUserPtr;

QV_EXPORT long AddSubscribePending(GC_EXT_SUBSCRIBE_START_REQRec* req);
QV_EXPORT long GetSubscribePending(GC_EXT_SUBSCRIBE_START_REQRec* req);
QV_EXPORT long RemSubscribePendingByKey(REQ_HASHKEY* key);
QV_EXPORT long AddActiveSubscribe(ActiveSubscribePtr s);
QV_EXPORT ActiveSubscribePtr GetActiveSubscribe(ActiveSubscribePtr s);
QV_EXPORT long RemActiveSubscribe(ActiveSubscribePtr s);
QV_EXPORT long RemActiveSubscribeByKey(SUB_HASHKEY* key);
QV_EXPORT long ClearSubscribeMaskInfo(unsigned long SocketID);
QV_EXPORT DTLPtr DTAddUserOrdered(DTLPtr* head, SubscribeUserPtr user);

/* ---- The module: globals, steps, options, listening, and the outgoing action dispatcher --- */

typedef long (*SubscribePassProcPtr)(void* Subscription, long Force);
typedef long (*SubClassWrapperProcPtr)(long ClassID, long Kind);

/* The one slot that the module publishes; null entity and 0 here. */
typedef long (*GCGetCurrentFilterProcPtr)(unsigned long SubscribeKey, long ClassID, void** Entity);
typedef struct ProchipxRec {
    GCGetCurrentFilterProcPtr GCGetCurrentFilter;
} ProchipxRec, *ProchipxPtr;
QV_EXPORT extern ProchipxRec _GC;
QV_EXPORT long _GCGetCurrentFilter(unsigned long SubscribeKey, long ClassID, void** Entity);

/* A listen that failed, retried by a module-runtime timer. */
typedef struct TryOpenPortDesc {
    long TimerID;
    GC_SERVICESRec S;
} TryOpenPortDesc, TryOpenPortRec, *TryOpenPortPtr;

QV_EXPORT extern unsigned long _GCDefaultProtocolRevision;
QV_EXPORT extern unsigned long unwrapped;
QV_EXPORT extern long txalert;
QV_EXPORT extern unsigned long HinibitAutoListen;
QV_EXPORT extern int IsAp;
QV_EXPORT extern char* MyInternalAddress;
QV_EXPORT extern char* MyPublicAddress;
QV_EXPORT extern SubClassWrapperProcPtr SubClassWrap;
/* Whether a class is subscribed incrementally (asked for class actions that the record store
 * owns); null unless a host sets it. */
typedef int (*IsSubscribedIncProc)(unsigned long ClassID);
QV_EXPORT extern IsSubscribedIncProc IsSubscribedInc;

QV_EXPORT void GHipx(void);
QV_EXPORT long GClientProc(long MyModuleID, long actionId);
/* The gateway module's action entry: an envelope another module gives the engine goes out on a
 * connection. Who receives it:
 * - An answer to a client's request (a query's answer, rows, end and destroy answer, a
 *   transaction's status, a password change's answer; a pending transaction's close) goes only to
 *   the connection that asked, while it is still open and logged in as it was when it asked; else
 *   it goes to nobody (the call returns 0), is counted and traced ("ANSWER DROPPED"). The socket
 *   number in the envelope only names that connection: a client that took the number since, or a
 *   connection this process opened since, is never sent it.
 * - A module is handed a query, a transaction status request and a password change with a
 *   request number of the engine's own (0x40000000 to 0x7FFFFFFF) in place of the client's
 *   ReqID; its answer names that number, which finds the one request it answers, and the client
 *   receives its own ReqID back (the caller's envelope keeps the engine's). A query's rows, end
 *   and destroy answer name the key the module's answer gave; a module must not give one socket
 *   the same key for two queries whose rows may still come. On a connection this process opened,
 *   an answer that names no number of the engine's (and rows of a key no query opened) is the
 *   host's own business and goes out as given, but for the key of a query the engine forgot while
 *   its rows may still come (an open query pushed out of the ledger, or a query's answer dropped
 *   because its asker had gone or changed, or its request had been pushed out): until that
 *   query's end (unless its client had asked for rows) or destroy answer, a row, end or destroy
 *   answer of that key on that socket number is the forgotten query's, whoever holds the number
 *   then, and goes nowhere. On a connection this process opened that is the one answer of the
 *   host's own the engine drops; like any dropped answer the call returns 0 and it is counted,
 *   with the line "ANSWER DROPPED: <envelope> OF QUERY KEY <key> ON SOCKET <n>, A CONNECTION THIS
 *   PROCESS OPENED: THE KEY IS A FORGOTTEN QUERY'S, WHOSE ROWS MAY STILL COME". Another query
 *   that opens the key on the number ends the forgotten one's; none is kept past GCStopNet.
 * - A kept key is charged to the connection whose query it was (to the connection on the number
 *   when the answer came, or to the number itself once nobody held it, for a query whose request
 *   had gone before its answer) and to its peer address, each with a share: 4,096 keys of one
 *   connection, 16,384 of one address (past either, that share's own oldest goes), 65,536 in
 *   all (past it the oldest of the address holding the most goes, the asker's own among those
 *   holding as many). So one connection's or one address's flood of queries the module opens and
 *   never ends pushes out only its own kept keys, never another connection's, while fewer than
 *   five addresses are full. A key forgotten again counts as the newest. A kept key costs about
 *   140 bytes (its entry, three chain links, a share's count), so one connection holds at most
 *   about 560 KB of them, one address about 2.2 MB, all of them about 9 MB.
 * - A kept key lapses, and rows of it are then the host's own again on a connection this process
 *   opened, in two ways: when a module hears of its socket's end, that is when a module other
 *   than the engine has a class handler of its own on the engine's GC_SOCKET (MLSetModuleHandler;
 *   the client interface's generic dispatcher, set on every class, does not count), the keys
 *   and the open queries of the connection lapse at the end's GC_SOCKET delete (such a module
 *   must stop the socket's queries then: a row it sends after is taken for whoever holds the
 *   number); and ten minutes after it was kept (for a gone connection's open query, after its
 *   connection went), whoever hears.
 * - A transaction status request (GC_TRANS_STATUS_REQ) reaches the modules only through class
 *   handlers on the engine's GC_TRANS_STATUS_REQ_ID, never through a module's action: a module
 *   that answers them sets one (MLSetModuleHandler(itsID, the engine's ID, GC_TRANS_STATUS_REQ_ID,
 *   proc)) and answers through this entry with GC_TRANS_STATUS_RES naming the ReqID it was
 *   handed. A request no module has a handler for (the client interface's generic dispatcher
 *   does not count) is delivered all the same and traced "TRANS STATUS REQ <ReqID> ON SOCKET <n>
 *   TAKEN BY NO MODULE: ..."; its client is never answered.
 * - The requests awaiting an answer are kept in a ledger shared by peer address: a request until
 *   its answer, a query until its end of query (GC_QUERY_EOQ) unless the client asked for rows
 *   (SIB_QUERY_ROWS_REQ; then until its destroy answer). 512 per connection: past it the
 *   connection's oldest is forgotten, a query past its end before one whose rows may still come.
 *   262,144 in all: past it the open queries of connections that have gone (kept only so that
 *   their late rows are dropped, whoever holds the socket number then) give way first, oldest
 *   first; then the live address holding the most (the asker's own among those holding as many)
 *   forgets its oldest. A connection's end takes its other requests out at once. So a live
 *   client keeps every request while its address holds fewer than the ledger's size over the
 *   number of addresses with live requests: a flood from many addresses that stay connected
 *   still lowers that share. No request is refused: the client whose request was forgotten
 *   simply never receives its answer, which is dropped and counted when the module gives it.
 *   Each check of an answer costs the same whatever the number of users and records.
 * - A transaction status request a router passes upstream carries the engine's number too: the
 *   upstream answer goes only to the connection the router names if that is the one that asked,
 *   with the client's ReqID, once.
 * - GCSendEntity sends a record as given to the connection named: no asker check and no mapping
 *   of the engine's numbers. A module answers a client's request through this entry (the module
 *   call), never through GCSendEntity, which would hand the client the engine's number.
 * - Threads. Every procedure the engine registers with the module manager or the host's timer
 *   service (this entry, its step, update and image procedures UpdateEntityExt and
 *   GCNotifyUpdateMe, the class handler GCNotifyUpdate it installs on an owner's classes, its
 *   timer procedures) opens with one gate, which applies this entry's rule below: the module
 *   manager runs a call and its class handlers on whatever thread makes it when the modules share
 *   an owner thread, so a module's feed thread, worker or timer thread reaches them directly. A
 *   procedure's call handed over is copied (the object, and only the words of the parameter
 *   parts the procedure reads: GCNotifyUpdate's time stamp of two, GCNotifyUpdateMe's time stamp
 *   and its user data word; never more than the module manager's call gave) and made again on the
 *   pump in the same queue as the envelopes, in the order given; refused are
 *   the statistics period's update (its details live for the call only) and the plain
 *   UpdateEntity (its answers come within the call); a step takes the pump from any thread while
 *   no other thread's call holds it, and is refused otherwise. The module manager steps only the
 *   calling thread's modules (MLAdapters.h): MLStopModule (or MLInitModule) called on a thread
 *   other than the one that registered the engine never reaches the engine's step, so the network
 *   is neither started nor stopped by it; step the engine on its registering thread.
 *   Any envelope may be given on any thread, and it runs only where the pump is held,
 *   since what the engine does reads and changes what only the pump's holder may touch (QVDT.h,
 *   Threads): connections, users, the tables of requests. Inside a call that holds the pump (a
 *   pass of DTRun, a handler it runs, a client call) it runs as it always has: within the call,
 *   the handlers of its class inside it, the call returning its result (for an answer, 0 also when
 *   it goes to nobody). On the thread that ran the last pass (before any pass: any thread) while no
 *   other thread's call holds the pump, the call takes the pump for its length, after running what
 *   other threads handed over before it, which goes first (which thread ran the last pass is a
 *   routing choice only: the take is the transport's, refused while another thread's call holds
 *   the pump). On any other thread, or while another thread's call holds the pump:
 *   - it is handed to the pump: the envelope and the object after it (sized by the caller's
 *     dictionary, else by the first module's that has the class) are copied, and the pump runs
 *     them at the start of its next pass (DTIdle, DTRun), in the order given, running the handlers
 *     of the class there. A host does nothing more than pump; one that sleeps between passes runs
 *     them when it next pumps. The call returns ML_NO_DIRECT_RESULT at once through the module
 *     manager (ML_NO_RESULT_NO_HANDLERS to a direct caller of ActionEntity), or -1 with a line
 *     "CALL REFUSED" when it cannot be taken: no memory, an object of a class no module knows (its
 *     send would fail too), or the network not started or stopped (GCStartNet to GCStopNet: the
 *     pump would never run it), or past the hand-over's bound: while 1,024 calls, or 4 MiB of
 *     their copies, wait for the pump, a call given is refused at once with the line "CALL
 *     REFUSED: <what> GIVEN OFF THE PUMP'S THREAD WHILE <n> CALLS (<bytes> BYTES) WAIT FOR THE
 *     PUMP". No thread ever waits on the hand-over (a giver that waited might be the pumping
 *     thread, whose own next pass alone makes room, or hold a lock the pump's run of a handed call
 *     needs): a giver refused so gives the call again after the pump's next pass, or drops it. A
 *     pass thus runs at most 1,024 calls of other threads before it reads and serves its
 *     connections, however fast modules give, and never depends on a giver. The handlers of a
 *     handed envelope's class see empty parameter parts (the entry reads none, and their length is
 *     not known to it). A null record, and an action the envelope's case does not take, are
 *     refused at once (-1), as on the pump.
 *     Given up off the pump, where such a call once ran on the caller's thread: the caller does not
 *     learn how it went (a broken connection, a full queue, a user or a query not found is not
 *     seen; an answer whose asker has gone is counted and traced as ever), it is done at the pump's
 *     next pass rather than within the call, and the caller's envelope is left as given (no Flow,
 *     channel, Revision or Signature written back). What still waits when the network stops is
 *     dropped and traced ("CALL DROPPED").
 *   - refused where its caller needs what only running it gives: an open (GC_SOCKET, GC_CHANNEL
 *     and GC_SERVICES with EntityADD or EntityRWT: the connection, channel or listener it opens)
 *     and a subscription start that leaves its request number to the engine
 *     (GC_EXT_SUBSCRIBE_START_REQ with ReqID 0). Nothing is done; -1 and the line "CALL REFUSED:
 *     <envelope> MADE OFF THE PUMP'S THREAD NEEDS <what>". Make them on the pump.
 *   - run there: a transaction of a direct-send class (GC_EXT_CLASS_TRANS_REQ, DTOSPTCP.h) that
 *     names its connection goes straight to the socket under the direct-send lock, as the client's
 *     fast sends do from any thread.
 * - A reply (GC_REPLY), a class action addressed by client (GC_CLASS_ACTION_TID,
 *   GC_EXT_CLASS_ACTION_TID) and a transaction sent without a connection go to whichever user is
 *   logged in with that client number when the call is made. Routing by number trusts the access
 *   module to tie client numbers to names: without one, any client may log in under a number
 *   another user held before it and receive what is addressed to that number from then on. */
QV_EXPORT long ActionEntity(long MyModuleID, long ModuleID, EntityAction EAction, long EntityID, void* Entity,
                            long KeyID, LTUD* TID, LTUD* Param2);
QV_EXPORT long UpdateEntityExt(long MyModuleID, long ModuleID, long EntityID, long KeyID, LTUD UPD);
QV_EXPORT long UpdateEntity(long MyModuleID, long ModuleID, long EntityID, long KeyID, NotifyEntityProc Proc);
QV_EXPORT long GCNotifyUpdateMe(long MyModuleID, long ModuleID, EntityAction EAction, long ClassID, void* Entity,
                                long KeyID, LTUD* TS, LTUD* Param2);
QV_EXPORT void GCSetDefaultProtocolRevision(unsigned long ver);
QV_EXPORT void GCSetAPInfo(int ap, char* intaddr, char* pubaddr);
/* Reads the engine's settings from the argument vector a host stored with the module runtime
 * (SetArgs); run at the RUN step, and again by a host that changes them. Each, with its default
 * (a bound whose value is missing or not a positive number keeps its default):
 *   -port <n>              listen on that port (repeatable)                       none
 *   -any                   the listeners take no public or internal address          off
 *   -ap                    listen as an access point (the public address too)        off
 *   -publicaddress <a>, -jnvnetinterface <a>  the addresses an access point gives   none
 *   -mqs <blocks>          send-queue blocks of one accepted socket before it is cut 1024
 *   -maxsubs <n>           subscriptions of one connection's socket                  1024
 *   -maxfilters <n>        live filters of one user                                  32
 *   -maxpendingtx <n>      transactions awaiting their close, per connection/user    1024
 *   -logindeadline <s>     seconds an accepted socket may stay without a login       30
 *   -maxnologin <n>        accepted sockets without a login at once (past it the      128
 *                          oldest socket among the addresses holding the most goes)
 *   -txalert <ms>          round trips slower than this are recorded                 0 (off)
 *   -lastno <blocks>       queued blocks past which a live subscriber goes back to    5
 *                          its image pump
 *   -blklen <bytes>        the block length offered in the negotiation               8 KB
 *   -cpe, -nocmp           compression asked for / refused                           off
 *   -nodoublenotify        class-idle only in the subscriber's own generation        off
 *   -unwrapped             image pumps paced by the network load                     off
 *   -malint, -aliveintv, -minaliveintv, -probeintv, -factalint  alive supervision   the transport's
 *   -fc sib                the message trace on                                      off
 * Where "-port" listens: when both a public and an internal address are known (-publicaddress,
 * -jnvnetinterface, GCSetAPInfo) and "-any" is absent, on the internal address (an access point
 * also on the public one); otherwise on the bind host the host set with DTTCPSetHostBind (TCPUtil.h)
 * before the start, and without one on every interface, as the engine does by default. A host
 * that must not serve every interface sets its bind host; DTTCPSetHostBindAny(1) puts every
 * listener back on every interface. The line "LISTEN: -addr <address> -port <value> OK" names the
 * address the listener is bound to, "ANY" for every interface (also for an address that names no
 * interface of this machine, which the bind ignores).
 * -mqs's watchdog, -logindeadline's check and the image pumps tick only where the host installs a
 * timer service (MLSetInstallTimerHandlerProc): without one, a stalled reader and a socket that
 * never logs in are cut only by their next request and by -maxnologin.
 * The one bound on the number of connections is MaxNumUsers, set by a GCUSERGLOBALINFO record and
 * not by an option (0, the default: none): past that many users logged in each new connection is
 * closed and a login is refused (SIB_LoginExceedSession).
 * The key filter (GCKeyFilter.h) reads -maxfilterkeys (10,000) and -maxfilterkeybytes (256 KB).
 * The sockets without a login and those still negotiating are bounded by address: past either
 * bound the socket that goes is the oldest among the addresses that hold the most, whatever the
 * address, so a socket goes only for a share its address exceeds, and a flood from one address
 * gives up its own sockets while it holds more than any other. A flood from many addresses, one
 * socket each, cannot be told from clients but by age: renewing its sockets faster than a client
 * negotiates or logs in, it has that client's socket closed as the oldest, and while it lasts it
 * holds the bounds' places; a host that faces such peers limits connections per address in front
 * of the engine.
 * Besides these, fixed: an accepted socket still negotiating holds its buffers from the accept,
 * and at most 128 such sockets are kept (past it the oldest among the addresses holding the most is
 * closed); the answer ledger below keeps 512 requests per connection, 262,144 in all. */
QV_EXPORT void GCParamsManagement(void);
QV_EXPORT long GCAutomaticConnections(GC_SERVICESPtr S);
/* The listen retry's timer procedure; its thread rule is the watchdog's (CheckUsersPerformanceTimer). */
QV_EXPORT void TryOpenPortProc(LTUD UserData);

QV_EXPORT int GCModuleBaseDatiID(void);
QV_EXPORT int GCModuleAccessID(void);
QV_EXPORT int GCModuleRouterID(void);
QV_EXPORT int GCModuleTransID(void);
QV_EXPORT SkeletonPtr GCSkeletonBD(void);
QV_EXPORT void* GCBDg(void);
/* Kept per thread: a self-call is allowed on the thread that set it. */
QV_EXPORT void GCSetCallMeOK(int ok);
QV_EXPORT int GCShortCircuit(void);
QV_EXPORT int GCDoubleNotify(void);
QV_EXPORT int GCMaxQueueSize(void);
QV_EXPORT SubscribePassProcPtr GetSubscribePass(void);
QV_EXPORT long GetForceSubscribePass(void);
QV_EXPORT void SetSubscribePass(SubscribePassProcPtr Sp, long force);
QV_EXPORT void SetSubIxo2(unsigned long v);
QV_EXPORT unsigned long GetSubIxo2(void);
QV_EXPORT void GCSetClosePending(void);
QV_EXPORT int GCGetClosePending(void);
QV_EXPORT long GCSetSubClassWrapper(SubClassWrapperProcPtr f);
QV_EXPORT unsigned long GCGetCurrentSocketID(void);
QV_EXPORT unsigned int IsSubStop(void);
QV_EXPORT unsigned long GetMyCurrentSubscribeKey(void);

/* The serving side's registry, pending transactions, class locks and statistics; empty on a
 * client: nothing recorded, -1 where nothing is found. */
QV_EXPORT void ResetInitialStatistics(void);
QV_EXPORT long GCKillUser(GC_USER_DESCPtr U);
QV_EXPORT long GCSetLock(long ClassID, unsigned long lock);
QV_EXPORT long GetTransPendingEXT(GC_CLASS_TRANS_RESPtr RES, GC_CLOSE_TRANSPtr CT, long* tosendentity);
/* Closes the pending transaction of an answer that a router passes back: R then holds the
 * requester's answer with the router's result. 0, or -1 when nothing is pending under its TID. */
QV_EXPORT long GCCloseTransFromGRouter(GC_CLASS_TRANS_RESPtr R);
QV_EXPORT void sGCUserGlobalInfo(GCUSERGLOBALINFOPtr R);
QV_EXPORT int GCGetMaxBlockLast(void);
QV_EXPORT void GCSetMaxBlockLast(int n);
QV_EXPORT void CheckUsersPerformance(void);

/* The first request identifier that the engine gives a subscription start. */
#define GC_FIRST_REQUEST_ID 268435456UL

QV_END_DECLS

#endif
