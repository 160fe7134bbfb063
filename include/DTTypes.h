/* Records of the data transport: the process-wide descriptor, the tables of operations that
 * back ends and tunnels fill, connections, queue units, interposers and traffic counters.
 * Field order is part of the interface: back ends and tools read these records directly. */
#ifndef DTTYPES_H
#define DTTYPES_H

#include "DTHash.h"
#include "DTList.h"
#include "QVTypes.h"

QV_BEGIN_DECLS

typedef struct DTDesc DTDesc, DTRec, *DTPtr;
typedef struct ProtDesc ProtDesc, ProtRec, *ProtPtr;
typedef struct ConnDesc ConnDesc, ConnRec, *ConnPtr;
typedef struct RcvDesc RcvDesc, RcvRec, *RcvPtr;
typedef struct SndDesc SndDesc, SndRec, *SndPtr;
typedef struct DTTunnel DTTunnel, *DTTunnelPtr;

/* Connection status. */
#define DT_CONN_FREE 1
#define DT_CONN_LISTEN 2
#define DT_CONN_NEGOTIATE 3
#define DT_CONN_OPEN 4
#define DT_CONN_READING 5
#define DT_CONN_BROKEN 6

/* Connection side. */
#define DT_SERVER_SIDE 1
#define DT_CLIENT_SIDE 2

/* Connection mode bits. */
#define CM_JOINMSG 0x4
#define CM_OSP 0x10000
#define CM_OSPGSEND 0x20000
#define CM_OSPGRECV 0x40000
#define CM_OSPNGSEND 0x80000
#define CM_OSPNGRECV 0x100000
#define CM_OSPNGSR 0x200000

/* Types of received messages and connection events. */
#define DT_EVENT_ESTABLISHED 1
#define DT_EVENT_BROKEN 2
#define DT_EVENT_DATA 3
#define DT_EVENT_STATUS 4

/* Protocol identifiers of the back ends. */
#define DT_PROT_TCP 1
#define DT_PROT_OSP 160
#define DT_PROT_OSPMC 161
#define DT_PROT_TCPSTREAM 187

typedef enum { DTIOBroken = 0, DTIORetry = 1, DTIOPending = 2, DTIODone = 3 } DTIOResult;
typedef enum { DTDetectNO = 0, DTDetectDESTROY = 1, DTDetectYes = 2, DTDetectMaybe = 3 } DTDetectResult;

/* Hooks of the descriptor. */
typedef RcvPtr (*DTGetRcvProcPtr)(ConnPtr conn, DTDWORD Status, DTLPtr* elem);
typedef SndPtr (*DTGetSndProcPtr)(ConnPtr conn, DTDWORD Status, DTLPtr* elem);
typedef ConnPtr (*DTGetConnProcPtr)(ProtPtr prot, DTDWORD Status, DTDWORD Type, DTLPtr* elem);
typedef DTDWORD (*DTAttentionProcPtr)(ProtPtr prot, ConnPtr conn, DTDWORD event);
typedef void (*DTSetErrorProcPtr)(DTDWORD code, char* text);
typedef void (*DTDebugProcPtr)(DTDWORD level, char* text);
typedef void (*DTFlowControlProcPtr)(char* text);
typedef void (*DTNotifBlockProcPtr)(DTDWORD ConnID, DTUWORD packets, DTUWORD blocklen);
typedef DTDWORD (*DTInterposeGetMessageProcPtr)(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD TProtocol,
                                                DTDWORD ConnID, DTDWORD key);
typedef DTDWORD (*DTEnumProcPtr)(DTDWORD TProtocol, DTDWORD ConnID, unsigned long UserData);
typedef unsigned long (*DTTimeFunc)(void);

/* Block compressor of a connection: replaces the buffer and its length and answers non-zero when it did. */
typedef DTDWORD (*DTEncDecFuncPtr)(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD Encode, void** Buffer, DTDWORD* LenBuffer);

/* Tunnel operations. */
typedef void (*DTDestroyProcPtr)(ConnPtr conn, void* state);
typedef void* (*DTCreateProcPtr)(ConnPtr conn);
typedef void* (*DTSetTunnelInfoProcPtr)(void* info, int release);
typedef DTDetectResult (*DTDetectProcPtr)(ConnPtr conn, char* buffer, int len);
typedef int (*DTConnectProcPtr)(ConnPtr conn, void* addr, int addrlen, void* info);
typedef DTIOResult (*DTGetProcPtr)(ConnPtr conn, char* buffer, DTDWORD* len);
typedef DTIOResult (*DTPutProcPtr)(ConnPtr conn, char* buffer, int len, int flags);

/* Back-end operations; 0 is success. */
typedef DTDWORD (*DTProtProcPtr)(ProtPtr prot);
typedef DTDWORD (*DTProtDataProcPtr)(ProtPtr prot, void* data);
typedef DTDWORD (*DTProtConnProcPtr)(ProtPtr prot, ConnPtr conn);
typedef DTDWORD (*DTProtChannelProcPtr)(ProtPtr prot, ConnPtr channel, void* data);
typedef DTDWORD (*DTProtIdleProcPtr)(ProtPtr prot, DTPtr dt);
typedef DTDWORD (*DTProtSendProcPtr)(ProtPtr prot, ConnPtr conn, SndPtr snd);
typedef DTDWORD (*DTIcSendMsgProcPtr)(ConnPtr conn, char* buffer, int len, unsigned long* sent, int async);

typedef struct UPDDesc {
    DTDWORD UPDid;
    DTDWORD Value;
} UPDDesc, UPDRec, *UPDPtr;

typedef struct ConnStat {
    DTUDWORD NumRecvInd;
    DTUDWORD NumSendInd;
    DTUDWORD NumBytesSent;
    DTUDWORD NumBytesRecv;
    DTUDWORD NumSend;
    DTUDWORD NumRecv;
    DTUDWORD NumBytesApplSent;
    DTUDWORD NumBytesApplRecv;
    DTUDWORD CompressTime;
    DTUDWORD UncompressTime;
} ConnStat, ConnStatRec, *ConnStatPtr;

typedef struct InterpProtDesc {
    DTDWORD ServiceID; /* -1: every service */
    DTInterposeGetMessageProcPtr Proc;
} InterpProtDesc, InterpProtRec, *InterpProtPtr;

struct DTTunnel {
    DTDWORD TunnelID;
    DTDestroyProcPtr DestroyProc;
    DTCreateProcPtr CreateProc;
    DTSetTunnelInfoProcPtr SetTunnelInfoProc;
    DTDetectProcPtr DetectProc;
    DTConnectProcPtr ConnectProc;
    DTGetProcPtr GetProc;
    DTPutProcPtr PutProc;
};

typedef struct TunProtInfoRec {
    DTTunnelPtr Tunn;
    void* Info;
} TunProtInfoRec, *TunProtInfoPtr;

struct DTDesc {
    DTLPtr LProtocols; /* most recently loaded first */
    DTLPtr LRcv;
    DTLPtr LRcvLast;
    DTUDWORD NumRcv;
    DTGetRcvProcPtr DTGetRcvProc;
    DTGetSndProcPtr DTGetSndProc;
    DTGetConnProcPtr DTGetConnProc;
    DTAttentionProcPtr DTAttentionProc;
    DTAttentionProcPtr UserAttentionProc;
    DTUDWORD NumInterposeGetMessage;
    DTBYTE InitOK;
    DTDWORD EnableCalls;
    DTSetErrorProcPtr DTSetDependentErrorProc;
    DTUDWORD NumErrors;
    DTDWORD Errors[4];
    char ErrStr[256];
    DTUDWORD MaxNumRcv;
    DTDebugProcPtr DebugProc;
    DTFlowControlProcPtr DTFlowControlProc;
    DTUDWORD MsgTimeIn;
    DTUDWORD StopDestroy;
    DTUDWORD TraceLevel;
    DTUDWORD FCEnabled;
    DTUDWORD DTIdleCount;
    DTUDWORD DTStackIdleCount;
    DTUDWORD DTIdleCountMax;
    DTUDWORD DTStackIdleCountMax;
    DTUDWORD DTIdleTime;
    DTUDWORD DTInterposeTime;
    DTLPtr LTunnels;
    DTNotifBlockProcPtr DTNotifBlockProc;
    int NotifyRecvDelay;
};

struct ProtDesc {
    DTDWORD TProtocol;
    DTDWORD Status; /* 0 loaded or shut down, 1 initialised, 2 open */
    DTUDWORD RCVMaxSize;
    void* PPD;
    DTLPtr UPD;
    DTLPtr LConn;
    DTBYTE InitOK;
    DTBYTE OpenOK;
    DTProtProcPtr InitProtocolProc;
    DTProtProcPtr ShutDownProtocolProc;
    DTProtProcPtr OpenProtocolProc;
    DTProtProcPtr CloseProtocolProc;
    DTProtDataProcPtr EnableConnectionsProc;
    DTProtConnProcPtr DisableConnectionsProc;
    DTProtDataProcPtr OpenConnectionProc;
    DTProtConnProcPtr CloseConnectionProc;
    DTProtChannelProcPtr OpenChannelProc;
    DTProtConnProcPtr CloseChannelProc;
    DTProtIdleProcPtr IdleProc;
    DTProtSendProcPtr SendProc;
    DTPtr DT;
    DTLPtr LInterpose;
    DTProtIdleProcPtr AliveProc;
    DTHashPtr HashConn;
    DTIcSendMsgProcPtr IcSendMsgProc;
    DTLPtr LTunnelInfo;
    DTUDWORD TotRecvDelay;
    DTUDWORD MinRecvDelay;
    DTUDWORD MaxRecvDelay;
    DTUDWORD AvgRecvDelay;
    DTUDWORD NumRecvDelay;
};

struct ConnDesc {
    DTDWORD Type;
    DTBYTE OnLine;
    DTDWORD TProtocol;
    DTDWORD Status;
    DTDWORD ConnID; /* channel x 65536 + socket number */
    void* PPD;
    DTLPtr UPD;
    DTLPtr LSnd;
    DTLPtr LSndLast;
    DTUDWORD NumSnd;
    DTUDWORD NumRcv;
    DTLPtr LInterpose;
    DTDWORD ServiceID;
    DTDWORD ConnMode;
    DTDWORD MaxPacketSize;
    DTUDWORD MaxNumRcv;
    DTUDWORD MaxNumSnd;
    DTUDWORD MinProbeTime;
    DTUDWORD TotProbeTime;
    DTUDWORD MaxProbeTime;
    DTUDWORD NumProbe;
    DTBYTE Multiplexed;
    ConnDesc* ParentConn;
    unsigned long ApplKey;
    DTUDWORD AckWaiting;
    char Host[32];
    DTUDWORD TimeOpen;
    DTBYTE StopDestroy;
    DTUWORD LastCHIDUsed;
    DTUWORD GhostConnection;
    DTDWORD SocketID;
    DTUDWORD MaxRcv;
    ConnStatPtr Stat;
    DTEncDecFuncPtr EncDecFunc;
    DTUDWORD CompressionOn;
    DTDWORD RedirectGet;
    DTDWORD RedirectPut;
    DTGetProcPtr GetProc;
    DTPutProcPtr PutProc;
    DTDestroyProcPtr DestroyProc;
    void* TunnelData;
    DTUDWORD RealTimeOpen;
    DTUDWORD AveProbeTime;
    DTUDWORD WindowFull;
    DTUDWORD WindowSize;
    /* Why a client connection was found lost, kept by its back end on the record until the loss
       is told, and gone with the record: the kind (0 none), the socket error, the silence of a
       keep-alive, and 1 when a write's broken pipe found it (a later read's cause replaces it). */
    DTDWORD LossKind;
    DTDWORD LossError;
    DTDWORD LossSeconds;
    DTDWORD LossByBrokenPipe;
};

struct RcvDesc {
    DTDWORD TProtocol;
    DTDWORD Status; /* 1 waiting */
    DTDWORD Type;
    DTDWORD ConnID;
    DTDWORD DataLen;
    void* Data;
    void* PPD;
    DTUDWORD TimeIn;
};

struct SndDesc {
    DTDWORD TProtocol;
    DTDWORD Status; /* 0 building, 1 ready, 2 partly written, 3 done */
    DTDWORD ConnID;
    DTDWORD DataLen;
    void* Data;
    void* PPD;
    DTDWORD ParamsLen;
    void* SendParams;
};

QV_END_DECLS

#endif
