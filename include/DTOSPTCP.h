/* The OSP-over-TCP back end (protocol 160): its open parameters, its settings, and direct-send
 * mode, through which a host thread writes a fast transaction onto an OSP socket at once. */
#ifndef DTOSPTCP_H
#define DTOSPTCP_H

#include "DTTypes.h"
#include "OSPFormat.h"

QV_BEGIN_DECLS

/* Open parameter of DTOpenConnection and DTEnableConnections for protocol 160. */
typedef struct OSPInfoConnDesc {
    int InternalLink; /* 0 TCP, else a local stream socket */
    DTDWORD remotePort;
    char Host[256];
    OSPSocketParamsRec OSPP;
} OSPInfoConnDesc, OSPInfoConnRec, *OSPInfoConnPtr;

typedef ProtPtr (*GetOSPProcPtr)(void);
typedef int (*DTIsClassID_xQVAPIProcPtr)(long ClassID);

/* The back end's table of operations, and a replacement getter. */
QV_EXPORT ProtPtr GetOSP(void);
QV_EXPORT void SetGetOSP(GetOSPProcPtr Proc);
/* The back end with tunnels and protocol discovery (same identifier; a process loads one). */
QV_EXPORT ProtPtr GetNGOSP(void);

/* Application keys and compression. */
QV_EXPORT void DTSetNextApplKey(unsigned long ApplKey);
QV_EXPORT void DTSetOffsetApplicationKey(unsigned long OffSetApplKey);
QV_EXPORT void SetForceNoCompression(void);
QV_EXPORT char* DTGetProxyString(DTDWORD TProtocol, DTDWORD ConnID);
/* Wipes the bytes of blocks already handed on that the socket of ConnID keeps in its receive
 * buffer (a block still being read keeps its part), so that a delivered message that carried a
 * secret leaves no copy there. Nothing for a socket that is not open or not of this back end. */
QV_EXPORT void DTForgetReceivedBlocks(DTDWORD TProtocol, DTDWORD ConnID);

/* Supervision. */
QV_EXPORT void DTSetAliveIntervalFactor(long factor);
QV_EXPORT void DTSetCheckIntervalTimeoutMultiplier(long multiplier);
QV_EXPORT void DTSetOSPProbeSendCount(long ospprobesendcount);

/* Counters of the receive pass: reads seen (whole blocks and would-block), whole blocks. */
QV_EXPORT extern unsigned long __RealRead;
QV_EXPORT extern unsigned long __NBlocks;

/* Direct-send mode. */
QV_EXPORT void DTSetSend_xQVAPI(DTIsClassID_xQVAPIProcPtr proc);
QV_EXPORT int DTGetSend_xQVAPI(long ClassID);
QV_EXPORT int DT_xQVAPI_Hash_Create(void);
QV_EXPORT int DTSend_xQVAPI_mutex_init(void);
QV_EXPORT void DTSend_xQVAPI_lock(void);
QV_EXPORT void DTSend_xQVAPI_unlock(void);
QV_EXPORT void DTSetData_xQVAPI(DTDWORD TProtocol, DTDWORD ConnID, long socketID, int sending, long MaxPacketSize);
QV_EXPORT int DTGetData_xQVAPI(DTDWORD TProtocol, DTDWORD ConnID, long* socketID, int* sending, long* MaxPacketSize);
/* Ends every send still waiting on the socket of ConnID after the wait slice it is in (20 ms),
 * as at its time-out but with -30: for a conversation that is closing. */
QV_EXPORT void DTCancelSend_xQVAPI(DTDWORD ConnID);
/* Called with the lock held (once). Writes one block whole: 0, -30 for a closed connection, a
 * socket that failed (reset, closed by the peer) or a wait ended by DTCancelSend_xQVAPI, -6 for a
 * block above the packet size, -3 without memory, -20 when the socket did not take the block
 * within the negotiation time-out (nothing
 * of it written then, unless the socket took part of it: that socket is shut down, as after a
 * cancelled wait). Every wait for the socket or for the back end's half-written block releases
 * the lock, so the pump never waits for this sender's peer. */
QV_EXPORT DTDWORD DTSendMessage_xQVAPI(DTDWORD TProtocol, DTDWORD ConnID, void* Data, DTDWORD DataLen, void* Params,
                                       DTDWORD ParamsLen, DTWORD Urgent);
QV_EXPORT int SendOSPMsg_xQVAPI(int sd, char* Buffer, int Len, unsigned long* BytesSent);

QV_END_DECLS

#endif
