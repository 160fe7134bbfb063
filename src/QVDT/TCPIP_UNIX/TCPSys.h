// The one place where the socket back ends meet the system's socket calls, plus the few
// things they share: the IPv4 name look-up seam, the traffic counters, the OSP block header
// and the private directory of local sockets.
#ifndef QVDT_TCPSYS_H
#define QVDT_TCPSYS_H

#if defined(_WIN32)
#include "TCPSysWin.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>

#include "QVDT.h"
#include "QVServices.h"

namespace qvtcp {

// Name to IPv4 address (network order); true when found. The default asks the system's
// thread-safe resolver; tests install their own so that no DNS is ever asked.
using LookupProc = bool (*)(const char* name, in_addr* out);
bool LookupIPv4(const char* name, in_addr* out);
// Installs a look-up; null restores the system's. Answers the previous one.
LookupProc SetLookupIPv4(LookupProc proc);

// First address of a name look-up, else the dotted parse; false when neither works.
bool ResolveIPv4(const char* host, in_addr* out);

// Path of the local socket of a port, in the user's private directory ($XDG_RUNTIME_DIR,
// else /tmp/qvapi30-<uid>, made with mode 0700). False, with a trace, when the directory
// is a link, belongs to another user, is open to others, or the path does not fit.
bool LocalSocketAddress(int port, sockaddr_un* addr, socklen_t* len);

// Closes a socket of the transport: the peer is told at once (shut down both ways); the
// descriptor goes when the transport's outermost call returns (at once outside any call), so
// that its number is not given to another socket while a call that held it still runs. Answers
// the shut down's result and, for a close made now, the close's (0 for one that waits).
struct ClosedSocket {
    int shut, shutErr, close, closeErr;
};
ClosedSocket CloseWithCall(int sd);

// The socket calls the systems name or report differently. SocketErrno is the error of the
// last failed socket call in errno's terms; ConnectStarted tells a non-blocking connect under
// way from a failed one.
#if defined(_WIN32)
int CloseSocket(int sd);
int SocketErrno();
int SetNonBlocking(int sd, bool on);
int BeginNonBlocking(int sd, int* saved);
int EndNonBlocking(int sd, int saved);
int PollSockets(pollfd* fds, size_t n, int timeout_ms);
long BytesWaiting(int sd);
inline bool ConnectStarted(int err) { return err == EINPROGRESS || err == EWOULDBLOCK; }
#else
inline int CloseSocket(int sd) { return close(sd); }
inline int SocketErrno() { return errno; }
inline int SetNonBlocking(int sd, bool on) {
    int on_ = on ? 1 : 0;
    return ioctl(sd, FIONBIO, &on_);
}
// Non-blocking for a while (a connect with a time-out), then the mode the socket had.
inline int BeginNonBlocking(int sd, int* saved) {
    *saved = fcntl(sd, F_GETFL);
    if (*saved < 0) return -1;
    return fcntl(sd, F_SETFL, *saved | O_NONBLOCK);
}
inline int EndNonBlocking(int sd, int saved) { return fcntl(sd, F_SETFL, saved); }
inline int PollSockets(pollfd* fds, size_t n, int timeout_ms) { return poll(fds, n, timeout_ms); }
inline long BytesWaiting(int sd) {
    int n = 0;
    return ioctl(sd, FIONREAD, &n) != 0 ? -1 : n;
}
inline bool ConnectStarted(int err) { return err == EINPROGRESS; }
#endif

// Every socket the library makes or accepts is the library's alone: a host's child processes
// never inherit it (close-on-exec; on Windows a handle that is not inheritable), so a listener's
// port is free once the host ends, whatever its children do. -1 on failure, the error in
// SocketErrno.
#if defined(_WIN32)
int NewSocket(int family, int type, int protocol);
int AcceptSocket(int sd, sockaddr* peer, socklen_t* len);
#else
inline int NewSocket(int family, int type, int protocol) { return socket(family, type | SOCK_CLOEXEC, protocol); }
inline int AcceptSocket(int sd, sockaddr* peer, socklen_t* len) { return accept4(sd, peer, len, SOCK_CLOEXEC); }
#endif

// send and recv with the POSIX argument types.
#if defined(_WIN32)
inline ssize_t Send(int sd, const void* data, size_t len, int flags) {
    const int n = len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(len);
    return ::send(static_cast<SOCKET>(sd), static_cast<const char*>(data), n, flags);
}
inline ssize_t Recv(int sd, void* data, size_t len, int flags) {
    const int n = len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(len);
    return ::recv(static_cast<SOCKET>(sd), static_cast<char*>(data), n, flags);
}
#else
inline ssize_t Send(int sd, const void* data, size_t len, int flags) { return ::send(sd, data, len, flags); }
inline ssize_t Recv(int sd, void* data, size_t len, int flags) { return ::recv(sd, data, len, flags); }
#endif

// A poll entry for a socket number.
inline pollfd PollEntry(int sd, short events) {
    pollfd p{};
    p.fd = sd;
    p.events = events;
    return p;
}

// True when the peer has shut its side down: what is waiting is all that will ever come.
bool PeerClosed(int sd);

// Traffic counters of a connection, when it has them: one send of n bytes, one read of n.
void CountSent(ConnPtr conn, unsigned long n);
void CountReceived(ConnPtr conn, unsigned long n);

// The OSP block header: bytes after the header (the whole first word), packet count,
// compressed flag.
struct BlockHeader {
    unsigned long BlockLen;
    unsigned long NumPackets;
    unsigned long Compressed;
};
BlockHeader ReadBlockHeader(const unsigned char* data);

// An OSP block reader's read-ahead: its body read also asks for the start of the next block's
// header, so that a read that comes back short tells that the socket is drained (no further
// read to find it empty). At most a header less one byte is kept, so a kept start never makes a
// block by itself: the rest always comes from the socket, and the socket's readiness stays the
// test of whether a block can be read.
struct BlockReadAhead {
    static constexpr unsigned kMost = 7;
    char Bytes[kMost];
    unsigned Len;            // kept bytes, read before the next block's first
    bool Drained;            // the reader's last call ended on a read that emptied the socket
    unsigned long Taken;     // bytes taken from the socket, all calls together
};

// The OSP block reader of the selected kind (blocking or not, as RecvOSPMsg) with a
// read-ahead: every reader of one socket passes the same one, so that no byte read ahead is
// lost whichever reads next.
int RecvOSPBlockAhead(int ns, char* Msg, DTDWORD* Len, DTDWORD* NMsg, DTDWORD* Step, DTDWORD* ActRead,
                      DTDWORD MaxLen, ConnPtr Conn, BlockReadAhead* ahead);

// True when the selected OSP block reader gives a partial header a time (the blocking one) and a
// socket's reader state (Step, LenMsg) holds a partial header past it: the socket is read even
// when nothing came, so that the reader ends it.
bool BlockHeaderOverdue(DTDWORD Step, DTDWORD Len);

// Why the last client connect (MakeConnection) of this thread failed, or NotOSP when it was made
// but the peer gave no OSP answer to the session negotiation, for the caller that tells the
// user; taking it clears it.
// Proxy: the connection to the SOCKS proxy was made, and the proxy's exchange failed.
enum class ConnectFailureKind { None, Unresolved, Refused, TimedOut, Other, NotOSP, Proxy };
struct ConnectFailure {
    ConnectFailureKind kind;
    int err;        // the socket error, for Other; the SOCKS result code, for Proxy
    int timeoutMs;  // the wait that ran out, for TimedOut
};
ConnectFailure TakeConnectFailure();
void NoteNotOSP();

// Why a client connection was found lost, kept on the connection's own record (its protocol's,
// by its number) from the read, write or supervision that found it until the caller that tells
// the user takes it, however many are lost at once; it goes with the record. Accepted sockets
// keep none: nothing tells their losses. The first cause found stays, but for a write's broken
// pipe, which says only that the socket takes no more: the peer may have closed first and the
// write provoked the reset. A later cause (the read's, which meets the peer's close or reset in
// the order the peer sent them) replaces it; alone it tells a reset. A read that breaks notes its
// cause for its socket (NoteReadBreak), which the back end, knowing the connection, turns into
// the loss of that connection (NoteLossOfRead); a write that fails tells its error
// (NoteLossOfWrite). Only the pump touches the record: a host thread's direct write keeps its
// cause with the direct-send record, under that record's lock, and the pump takes it in before
// any cause it notes itself, and when it closes the socket (TakeInDirectLoss).
enum class LossKind { None, PeerClosed, Reset, SocketError, KeepAlive };
struct Loss {
    LossKind kind;
    int err;             // the socket error, for SocketError
    long seconds;        // the silence, for KeepAlive
    bool byBrokenPipe;   // a write's broken pipe found it: a later cause replaces it
};
// The cause a write's error tells.
Loss LossOfWrite(int err);
// The same for a write on socket sd, which is looked at without taking anything from it: a write
// that fails after the peer's close (its broken pipe, or the reset the write provoked) tells the
// peer's close.
Loss LossOfWriteOn(int sd, int err);
// The cause that stays when later is found after first.
Loss KeptLoss(const Loss& first, const Loss& later);
void NoteReadBreak(int sd, int err);  // err 0: the peer closed
void NoteLossOfRead(ConnPtr conn, int sd);
void NoteLossOfWrite(ConnPtr conn, int err);
void NoteLoss(ConnPtr conn, const Loss& loss);
// The cause a host thread's direct write kept for socket sd of the socket connection socketConn,
// taken (none when it kept none, or kept it for another socket).
Loss TakeDirectLoss(DTDWORD socketConn, long sd);
void TakeInDirectLoss(ConnPtr conn);
Loss TakeLoss(DTDWORD prot, DTDWORD conn);
// A record taken for a new connection keeps nothing of an earlier one.
void ForgetLoss(ConnPtr conn);

}  // namespace qvtcp

#endif
