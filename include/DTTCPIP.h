/* Back ends for peers that do not speak OSP: plain TCP (protocol 1), messages framed by a
 * 4-byte big-endian length with an optional keep-alive of empty frames, and TCP stream
 * (protocol 187), raw bytes where each read is one message. */
#ifndef DTTCPIP_H
#define DTTCPIP_H

#include <time.h>

#include "DTTypes.h"

QV_BEGIN_DECLS

/* The parameter of DTOpenConnection (host and port to connect to) and DTEnableConnections
 * (port to listen on, bind host or empty for any) of both back ends. */
typedef struct TCPInfoConnDesc {
    DTDWORD remotePort;
    char Host[256];
} TCPInfoConnDesc, TCPInfoConnRec, *TCPInfoConnPtr;

/* Per-socket data of a connection (its PPD). */
typedef struct TCPConnDesc {
    int sd; /* the socket, -1 before there is one */
    char* RCVBuff;
    DTDWORD RCVBuffSize;
    DTDWORD Step;
    DTDWORD ActRead;
    DTDWORD LenMsg;
    time_t LastSendTime; /* seconds of DTTime: the last complete send */
    time_t LastRecvTime; /* the last time data was found waiting */
    char* SNDBuff;
    DTDWORD SNDBuffSize;
    DTUDWORD ActSend;     /* bytes of the frame being written already out */
    DTUDWORD SendPending; /* 0 none, 1 a message, 2 an empty keep-alive frame partly written */
} TCPConnDesc, *TCPConnPtr;

typedef struct TCPProtDesc {
    DTDWORD Filler;
} TCPProtDesc, *TCPProtPtr;

/* Connection mode bit: keep-alive (an empty frame after 15 s without a send, closed after
 * 120 s without incoming data); plain TCP only. */
#define TCP_CM_KEEPALIVE 0x2

QV_EXPORT ProtPtr GetTCPIP(void);
QV_EXPORT ProtPtr GetTCPSTREAM(void);

/* The stream back end's writer and reader, with the contracts of the framed ones but no
 * length on the wire: the writer sends the bytes as they are, each read is one message. */
QV_EXPORT int SendStrm(int sd, const char* Buffer, int Len, char* TmpBuffer, unsigned long* BytesSent, int Urgent);
QV_EXPORT int RecvStrm(int ns, char* Msg, DTDWORD* Len, DTDWORD* Step, DTDWORD* ActRead, DTDWORD MaxSize);

QV_END_DECLS

#endif
