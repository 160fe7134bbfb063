/* OSP over UDP multicast (protocol 161): every block sent is one datagram to a group, every
 * datagram received on the group one block. No session, channels, keep-alive or listeners. */
#ifndef DTMCAST_H
#define DTMCAST_H

#include "DTTypes.h"

QV_BEGIN_DECLS

/* The parameter of DTOpenConnection: a sending member (SendOnMultiCast non-zero, with its
 * time-to-live) or a receiving one, the group's address and port, the local interface. */
typedef struct OSPMCASTInfoConnDesc {
    int SendOnMultiCast;
    int ttl;
    DTDWORD remotePort;
    char Host[256];
    char Interface[256];
} OSPMCASTInfoConnDesc, *OSPMCASTInfoConnPtr;

/* Per-socket data of a connection (its PPD); addresses and ports in network order. */
typedef struct OSPMCASTConnDesc {
    DTDWORD SendOn;
    DTDWORD sd;
    DTDWORD sndaddr;
    DTDWORD sndport;
    DTDWORD mcastaddr;
    DTDWORD mcastport;
    char* RCVBuff;
    DTDWORD RCVBuffSize;
    char* SNDBuff;
    DTDWORD SNDBuffSize;
} OSPMCASTConnDesc, *OSPMCASTConnPtr;

typedef struct OSPMCASTProtDesc {
    DTDWORD Dummy;
} OSPMCASTProtDesc, *OSPMCASTProtPtr;

QV_EXPORT ProtPtr GetOSPMCAST(void);

QV_END_DECLS

#endif
