/* Socket utilities shared by every socket back end of the transport: readiness tests,
 * options, the bind host, address look-up, listening, accepting, the client connect with a
 * time-out and an optional SOCKS hand-off, UDP and multicast sockets, and closing.
 * Results: 0 or a socket number on success, -1 on failure, unless a function says otherwise. */
#ifndef TCPUTIL_H
#define TCPUTIL_H

#include "DTTypes.h"
#include "QVTypes.h"

QV_BEGIN_DECLS

struct sockaddr;
struct sockaddr_in;

/* Address families of the Domain arguments. */
#define DT_DOMAIN_LOCAL 1 /* AF_UNIX stream socket in the user's private directory */
#define DT_DOMAIN_TCP 2   /* AF_INET stream socket */

/* Readiness of one socket: 1 ready, 0 not. Any socket number works. */
QV_EXPORT int WaitToSend(int sd);     /* writable within 1 s */
QV_EXPORT int ReadyToSend(int sd);    /* writable now */
QV_EXPORT int WaitToRecv(int sd);     /* readable within 1 s */
QV_EXPORT int ReadyToRecv(int sd);    /* readable now */
QV_EXPORT int ConnectPending(int sd); /* a listener has a connection to accept */
QV_EXPORT int PendingExcept(int sd);  /* exceptional condition (out-of-band data) */
QV_EXPORT int SckIsGood(int sd);      /* 0 only when the socket cannot be tested */

/* Connection state. */
QV_EXPORT long NumBytesToRead(int sd);
QV_EXPORT int ConnectionIsDown(int sd);
QV_EXPORT char* SocketError(int err); /* "%d-%s" in a static buffer each call overwrites */

/* Options: 0 or -1. */
QV_EXPORT int SetSocketAsync(int sd, int Asyn);
QV_EXPORT int SetSockFast(int sd);
QV_EXPORT int SetSocketReuseAddress(int sd, int OnOff);
QV_EXPORT int SetSocketLinger(int sd, int OnOff);
QV_EXPORT int SetSockBSize(int sd, int Len);
QV_EXPORT int SetSocketDelay(int sd);
QV_EXPORT int SetSockReuseAddress(int sd, int Value);
QV_EXPORT void DTSetFastConn(int fastflag);

/* Platform set-up. */
QV_EXPORT int StartSockLib(void);
QV_EXPORT int StopSockLib(void);
QV_EXPORT void SetSigPipe(void);

/* Bind host of new TCP sockets: the local address listeners and client sockets bind to (none:
 * every interface). A host that must serve one interface only sets it before it starts
 * listening; DTTCPSetHostBindAny(1) ignores it and any address a caller gives. */
QV_EXPORT void DTTCPSetHostBind(const char* Host);
QV_EXPORT void DTTCPSetHostBindAny(int Any);
QV_EXPORT const char* DTGetHostBind(const char* Host);

/* Addresses; IPv4 values in network order. */
QV_EXPORT void BuildDotAddr(char* Host, const void* Data);
QV_EXPORT unsigned long ResolveHost(const char* host);
QV_EXPORT int GetSocketAddr(int skt, struct sockaddr_in* addr);

/* Servers and clients. Every socket made or accepted here, and every file the library opens, is
 * close-on-exec (on Windows not inheritable): a child process the host runs holds none of them,
 * so a listener's port is free again once the host closes it or ends. */
QV_EXPORT int MakeServerConnection(int Domain, const char* LHost, int PortID, char* HostName);
QV_EXPORT int AcceptClientConnection(int Domain, int sd, int BSize, char* HostName);
QV_EXPORT int MakeConnection(int Domain, const char* nodeID, int portID, int BSize, char* HostName);
QV_EXPORT int dcc_connect_tout(int fd, const struct sockaddr* addr, int size, int time_to_wait);
QV_EXPORT int SetNextMakeConnectionSync(void);
/* The SOCKS proxy, and its use by the next MakeConnection only. A failure at the proxy is the
 * debug line "SOCKS ERROR: ..." (level 5); a conversation opened through it
 * (QVOpenConversationExt) also writes "QVOpenConversation: <host>:<port>: SOCKS ERROR <code> -
 * <text>" at Warning level, the proxy's answer with its code's text (SocksErrorDesc). */
QV_EXPORT void DTSetSOCKSProxy(const char* UserName, const char* Password, const char* ProxyHost, int ProxyPort,
                               int IsV5);
QV_EXPORT void DTUseSOCKSProxy(void);

/* UDP and multicast. */
QV_EXPORT int CreateUDPSocket(void);
QV_EXPORT int MakeMCASTConnection(const char* intf, const char* host, int port, unsigned long* mcastaddr,
                                  unsigned short* mcastport);
QV_EXPORT int MakeUDPConnection(const char* intf, const char* host, int port, int ttl, unsigned long* sndaddr,
                                unsigned short* sndport, unsigned long* mcastaddr, unsigned short* mcastport);

/* Closing. */
QV_EXPORT int KillSocket(int sd);
QV_EXPORT void DTTCPTimeOutKilling(int OnOff);

/* Message framers over a connected non-blocking socket.
 * Writers: -1 not writable (or urgent data sent out of band), 0 written (the count this call
 * wrote is in *BytesSent; the caller passes its running count back to resume), -3 would block,
 * -2 peer gone, or a positive error number. SendOSPMsg instead adds to its counter.
 * Readers keep their progress in the caller's Step/ActRead/Len (and NMsg): -1 nothing complete
 * yet, 0 a whole message in Msg, -2 broken or malformed stream (state reset), -3 (RecvMsg) a
 * frame of length 0. MaxLen is the capacity of Msg.
 * No reader waits: each call makes at most one read of a header and one of a body. A header that
 * came in part is kept in Msg (Step 9) and completed by later calls, which answer -1 meanwhile;
 * while Step is 9, Len holds the time the header began (the length is not known yet). Every
 * reader but RecvOSPMsgNOBLOCK gives a partial header a time, as many seconds as the one-second
 * waits it once made in the call (RecvOSPMsg_OK 4, RecvShortLenMsg 2, RecvFrameMsg 8,
 * RecvAsciiHdrMsg 37): a call after that, with the header still partial, answers -2 with its
 * line, whether or not the socket is readable. So a caller keeps calling a socket whose Step is
 * 9, readable or not, to have it ended; RecvOSPMsg_OK goes on to the body in the call that
 * completes the header. RecvMsg leaves a partial length in the socket. */
QV_EXPORT int SendMsg(int sd, const char* Buffer, int Len, char* TmpBuffer, unsigned long* BytesSent, int Urgent);
QV_EXPORT int SendShortLenMsg(int sd, const char* Buffer, int Len, char* TmpBuffer, unsigned long* BytesSent,
                              int Urgent);
QV_EXPORT int SendAsciiHdrMsg(int sd, const char* Buffer, int Len, char* TmpBuffer, unsigned long* BytesSent,
                              int Urgent);
QV_EXPORT int SendFrameMsg(int sd, const char* Buffer, int Len, char* TmpBuffer, unsigned long* BytesSent,
                           int Urgent);
QV_EXPORT int SendOSPMsg(int sd, const char* Buffer, int Len, unsigned long* BytesSent, ConnPtr Conn);

QV_EXPORT int RecvMsg(int ns, char* Msg, DTDWORD* Len, DTDWORD* Step, DTDWORD* ActRead, DTDWORD MaxLen);
QV_EXPORT int RecvShortLenMsg(int ns, char* Msg, DTDWORD* Len, DTDWORD* Step, DTDWORD* ActRead, DTDWORD MaxLen,
                              ConnPtr Conn);
QV_EXPORT int RecvAsciiHdrMsg(int ns, char* Msg, DTDWORD* Len, DTDWORD* Step, DTDWORD* ActRead);
QV_EXPORT int RecvFrameMsg(int ns, char* Msg, DTDWORD* Len, DTDWORD* Step, DTDWORD* ActRead);

typedef int (*RecvOSPMsgProcPtr)(int ns, char* Msg, DTDWORD* Len, DTDWORD* NMsg, DTDWORD* Step, DTDWORD* ActRead,
                                 DTDWORD MaxLen, ConnPtr Conn);
QV_EXPORT int RecvOSPMsg_OK(int ns, char* Msg, DTDWORD* Len, DTDWORD* NMsg, DTDWORD* Step, DTDWORD* ActRead,
                            DTDWORD MaxLen, ConnPtr Conn);
QV_EXPORT int RecvOSPMsgNOBLOCK(int ns, char* Msg, DTDWORD* Len, DTDWORD* NMsg, DTDWORD* Step, DTDWORD* ActRead,
                                DTDWORD MaxLen, ConnPtr Conn);
/* The selected OSP reader: RecvOSPMsg_OK until SetNewRecvOSPMessage. */
QV_EXPORT int RecvOSPMsg(int ns, char* Msg, DTDWORD* Len, DTDWORD* NMsg, DTDWORD* Step, DTDWORD* ActRead,
                         DTDWORD MaxLen, ConnPtr Conn);
QV_EXPORT void SetNewRecvOSPMessage(void);
QV_EXPORT void SetOldRecvOSPMessage(void);

/* Decimal text of the first BuffSize characters (blanks and a sign accepted). */
QV_EXPORT long Buff2Num(const char* Buff, int BuffSize);

QV_END_DECLS

#endif
