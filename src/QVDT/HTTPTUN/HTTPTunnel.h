// Internals of the HTTP tunnel: the state of one leg and the tunnel's procedures, shared with
// the tunnelled back end and the tests.
#ifndef QVDT_HTTPTUN_HTTPTUNNEL_H
#define QVDT_HTTPTUN_HTTPTUNNEL_H

#include <sys/socket.h>

#include "DTHTTPTunnel.h"

namespace qvdt::http {

inline constexpr DTDWORD kTunnelID = 187;
inline constexpr int kBufferSize = 17408;           // the padding of a whole body is built here
inline constexpr int kDefaultContentLength = 16384;
inline constexpr int kMinContentLength = 8;        // a key record and one empty data record

// Role bits of a leg.
inline constexpr int kServing = 1;
inline constexpr int kClient = 2;
inline constexpr int kWrites = 4;
inline constexpr int kReads = 8;

// The state of one leg (a connection's TunnelData). The downstream leg carries the server's
// blocks in GET response bodies; the upstream leg receives the socket of each POST.
struct httpTunnelData {
    DTTunnelDataType TunnelDataType;
    char RemoteHost[128];
    int RemotePort;
    char ActualHost[128];
    int ActualPort;
    // The tunnel's key, which a POST or a reopening GET must name. It is not the downstream
    // leg's connection identifier, which a second client could guess and so take over the
    // leg or write into the tunnel: it is drawn from the system's random source, non-zero, of
    // 16 bits since that is all the key record carries, and unique among the protocol's
    // tunnels; and the request naming it must come from the peer address that opened the
    // tunnel (Peer).
    long Key;
    int ConnType;
    int ContentLength;
    ConnPtr ConnOther;
    char Buffer[kBufferSize];
    int BufferLength;
    int BufferPos;
    int BytesToSoR;  // upstream: bytes of the current record still to read
    int BytesSoR;    // downstream: body bytes written; upstream: record bytes read
    int Closed;      // 1 while the leg has no socket
    char* ProxyAuth;
    httpTunnelInfoRec TunnelInfo;
    sockaddr_storage Peer;  // the address of the peer whose GET opened the tunnel
    // The piece of a response being written (a head, a data record or the padding), kept in
    // Buffer until the socket has taken all of it: a peer that reads slowly must not hold the
    // pump, so a write takes what the socket takes and the next call goes on.
    int PutLength;  // bytes of the piece, 0 when none is under way
    int PutSent;    // bytes of it already written
    int PutPiece;
    // When the peer last took bytes of the response (milliseconds of the transport's clock): as
    // the socket took them, and after a finished body, as the kernel handed its last bytes on.
    unsigned long PutProgress;
    // The socket of a finished body, shut for writing, kept while the kernel still holds bytes of
    // it for the peer, so that a peer reading that tail slowly is seen taking it; -1 when none.
    int Draining;
    int DrainLeft;  // its bytes not yet taken at the last look
};
using httpTunnelDataPtr = httpTunnelData*;

void* HTTPSetTunnelInfo(void* info, int release);
void* HTTPCreate(ConnPtr conn);
DTDetectResult HTTPDetect(ConnPtr conn, char* buf, int len);
int HTTPConnect(ConnPtr conn, void* info, int infoLen, void* tunnelInfo);
DTIOResult HTTPGet(ConnPtr conn, char* buf, DTDWORD* len);
DTIOResult HTTPPut(ConnPtr conn, char* buf, int len, int sync);
void HTTPDestroy(ConnPtr conn, void* state);

// One short wait of a synchronous write for room on a socket, or of time alone when there is no
// socket to wait on (a descriptor below 0: the downstream leg between the peer's GETs). The
// synchronous sends of the tunnelled back end wait this way between their tries, which run the
// pump: they never spin. Replaceable for tests; null restores the default.
using WriteWaitFn = void (*)(int fd);
WriteWaitFn SetWriteWait(WriteWaitFn fn);
void WriteWait(int fd);

// Of the leg that writes a connection's blocks: when its peer last took bytes of a response
// (seconds of the transport's clock; 0 without a state), a finished body's tail still in the
// kernel counting as it goes; and whether a block's record is partly written there, so that the
// next write, of whatever block, goes on with that record first.
unsigned long LastTaken(ConnPtr conn);
bool RecordUnderway(ConnPtr conn);

// Of a connection through this tunnel: the socket its reads wait on (the reading leg's, a POST's)
// and the one its writes go to (the writing leg's); -1 where the leg has none.
void LegSockets(ConnPtr conn, int* reads, int* writes);

// Socket helpers on a leg's SocketID.
int HTTPSocketSend(ConnPtr conn, const char* buf, int len);
// One write of what the socket takes now: the count (0 when it takes nothing), -1 on a failure.
int HTTPSocketSendSome(ConnPtr conn, const char* buf, int len);
int HTTPSocketGet(ConnPtr conn, char* buf, int len);
int HTTPSocketWait(ConnPtr conn, int rd, int wr, unsigned long seconds);

// The block compressor of a connection through this tunnel (a DTEncDecFuncPtr): Encode non-zero
// compresses at level 1 whatever the gain, 0 decompresses; on success the buffer and length
// are replaced by a buffer of the compressor's own (valid until its next call) and 1 is
// answered; a zlib error leaves them and answers 0.
DTDWORD HTTPEncDecBuffer(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD Encode, void** Buffer, DTDWORD* LenBuffer);
// Clears the compressor's buffer (kCompressionAreaSize bytes), which keeps the last block it
// expanded until its next call: for a message with a secret.
inline constexpr unsigned long kCompressionAreaSize = 32812;
void HTTPForgetCompressed();
const unsigned char* HTTPCompressionArea();

// Clears what the receiving leg of a tunnelled connection keeps of the records it has handed
// on, all but the part of a record still being read: for a message with a secret. A
// connection of no HTTP tunnel is left alone.
void HTTPForgetReceived(ConnPtr conn);

// How many bytes the back end's receive buffer of a connection holds; a record longer than
// that is refused. The tunnelled back end installs its own; the default is the protocol's
// RCVMaxSize. Null restores the default.
using RecvCapacityFn = DTDWORD (*)(ConnPtr conn);
void SetRecvCapacity(RecvCapacityFn fn);

}  // namespace qvdt::http

#endif
