// The HTTP tunnel's serving side: detection of a peer's GET and POST heads, the downstream leg
// that writes the server's blocks as records of GET response bodies padded to their announced
// length, the upstream leg that reads one record per POST, and the tunnel's teardown.
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../DTInternal.h"
#include "HTTPTunnel.h"
#include "HTTPWire.h"
#include "QVDT.h"

namespace qvdt::http {
namespace {

constexpr char kPostAnswer[] = "HTTP/1.0 200 OK\r\n";
constexpr int kRecordPrefix = 3;
// A head or a body piece must go out within this; counted in milliseconds, as whole seconds
// would cut it short by up to one.
constexpr DTUDWORD kWriteMs = 4000;
constexpr int kPollSliceMs = 100;           // one wait of a retried write
constexpr int kKeyDraws = 64;               // draws of a key before giving up on a crowded protocol

// The pieces of a response body.
constexpr int kHeadPiece = 1;     // the head and the key record
constexpr int kRecordPiece = 2;   // a data record
constexpr int kPaddingPiece = 3;  // the padding that ends the body

DTDWORD DefaultCapacity(ConnPtr conn) {
    ProtPtr prot = DTGetProt(conn->TProtocol, nullptr);
    return prot != nullptr ? static_cast<DTDWORD>(prot->RCVMaxSize) : 0;
}

std::atomic<RecvCapacityFn> g_capacity{DefaultCapacity};

void WaitOneSlice(int fd) {
    if (fd < 0) {
        poll(nullptr, 0, kPollSliceMs);
        return;
    }
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, kPollSliceMs);
}

std::atomic<WriteWaitFn> g_writeWait{WaitOneSlice};

httpTunnelDataPtr StateOf(ConnPtr conn) {
    return conn != nullptr ? static_cast<httpTunnelDataPtr>(conn->TunnelData) : nullptr;
}

bool IsHTTP(const void* state) {
    return state != nullptr && static_cast<const httpTunnelData*>(state)->TunnelDataType == TunnelData_HTTP;
}

// The settings of the protocol's attachment of this tunnel, zero when there are none.
httpTunnelInfoRec AttachedSettings(ConnPtr conn) {
    httpTunnelInfoRec info{};
    TunProtInfoPtr ti = DTGetProtTunnelInfo(conn->TProtocol, kTunnelID, nullptr);
    if (ti != nullptr && ti->Info != nullptr) info = *static_cast<httpTunnelInfoPtr>(ti->Info);
    return info;
}

httpTunnelDataPtr NewState(ConnPtr conn) {
    auto* s = static_cast<httpTunnelDataPtr>(std::calloc(1, sizeof(httpTunnelData)));
    if (s == nullptr) return nullptr;
    s->Draining = -1;
    s->TunnelDataType = TunnelData_HTTP;
    s->TunnelInfo = AttachedSettings(conn);
    return s;
}

// Stops watching a finished body's tail: the kernel still sends what it holds.
void EndDrain(httpTunnelDataPtr s) {
    if (s->Draining < 0) return;
    close(s->Draining);
    s->Draining = -1;
}

void FreeState(httpTunnelDataPtr s) {
    if (s == nullptr) return;
    EndDrain(s);
    std::free(s->ProxyAuth);
    std::free(s);
}

void HTTPClearSocket(ConnPtr conn) {
    if (conn->SocketID == -1) return;
    shutdown(static_cast<int>(conn->SocketID), SHUT_RDWR);
    close(static_cast<int>(conn->SocketID));
    conn->SocketID = -1;
}

// Bytes the kernel still holds of what was written on a socket (sent but not acknowledged, or
// not sent), -1 when it cannot tell.
int Unsent(int fd) {
#if defined(SIOCOUTQ)
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
#else
    (void)fd;
    return -1;
#endif
}

// A finished body: the peer sees its end, and the socket is kept while the kernel holds bytes of
// it, so that the peer's reading of that tail counts as progress (the response is fetched).
void EndBody(ConnPtr leg, httpTunnelDataPtr s) {
    const int fd = static_cast<int>(leg->SocketID);
    const int left = Unsent(fd);
    if (left <= 1) {  // all handed on, but perhaps the end's mark itself: nothing to watch
        HTTPClearSocket(leg);
        return;
    }
    EndDrain(s);
    shutdown(fd, SHUT_WR);
    leg->SocketID = -1;
    s->Draining = fd;
    s->DrainLeft = left;
}

// A look at a finished body's tail: each fall of what the kernel holds is the peer taking bytes.
// Once nothing is left (but the end's mark), or the peer took nothing for a write's time-out, the
// socket is no longer watched; nor once it failed (a reset drops what it held, taken by no one).
void WatchDrain(httpTunnelDataPtr s) {
    if (s->Draining < 0) return;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(s->Draining, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        EndDrain(s);
        return;
    }
    const int left = Unsent(s->Draining);
    const DTUDWORD now = TransportMilliSecs();
    if (left >= 0 && left < s->DrainLeft) {
        s->DrainLeft = left;
        s->PutProgress = now;
    }
    if (left <= 1 || now - s->PutProgress >= kWriteMs) EndDrain(s);
}

// Whether the record is still the connection of that identifier: after a line, whose host code
// may have closed it (its tunnel state destroyed) and let the pump dispose of it.
bool StillThere(DTDWORD tp, DTDWORD id, ConnPtr held) {
    return qvdt::Held(DTGetProt(tp, nullptr), tp, held, id) != nullptr;
}

// Closes a leg through the back end, which runs the leg's destroy when it still has a state. The
// back end's connection (the writing leg) closed so was not closed by its host: once established,
// it breaks, and the host is told as of any break.
void CloseLeg(ConnPtr other) {
    const DTDWORD tp = other->TProtocol, id = other->ConnID;
    DTDebg(1, "OSPHTTP: Closing OTHER connection %d", static_cast<int>(id));
    if (!StillThere(tp, id, other)) return;
    ProtPtr prot = DTGetProt(tp, nullptr);
    if (prot == nullptr || prot->CloseConnectionProc == nullptr) return;
    const bool established = other->Status == DT_CONN_OPEN;
    prot->CloseConnectionProc(prot, other);
    // The close runs host code (its channels' breaks), which may have closed the protocol or
    // let the pump dispose of the record.
    if (established && StillThere(tp, id, other) && (prot = DTGetProt(tp, nullptr)) != nullptr)
        DTAttention(prot, other, DT_EVENT_BROKEN);
}

// Closes the other leg, and with it the whole tunnel. The caller's state is gone afterwards.
void CloseOther(ConnPtr conn) {
    httpTunnelDataPtr s = StateOf(conn);
    if (s != nullptr && s->ConnOther != nullptr) CloseLeg(s->ConnOther);
}

// The upstream leg of a new tunnel: a ghost connection of the protocol without a socket, whose
// procedures are the tunnel's, holding the downstream leg's key.
ConnPtr CreateOtherConn(ConnPtr conn) {
    ProtPtr prot = DTGetProt(conn->TProtocol, nullptr);
    httpTunnelDataPtr down = StateOf(conn);
    if (prot == nullptr || DT == nullptr || DT->DTGetConnProc == nullptr || down == nullptr) return nullptr;
    auto* s = static_cast<httpTunnelDataPtr>(std::calloc(1, sizeof(httpTunnelData)));
    if (s == nullptr) return nullptr;
    s->Draining = -1;
    if (down->ProxyAuth != nullptr && (s->ProxyAuth = strdup(down->ProxyAuth)) == nullptr) {
        std::free(s);
        return nullptr;
    }
    ConnPtr other = DT->DTGetConnProc(prot, DT_CONN_FREE, DT_SERVER_SIDE, nullptr);
    if (other == nullptr) {
        FreeState(s);
        return nullptr;
    }
    s->TunnelDataType = TunnelData_HTTP;
    s->ConnType = kServing | kReads;
    s->Key = down->Key;
    s->ConnOther = conn;
    s->Closed = 1;
    s->TunnelInfo = down->TunnelInfo;
    std::memcpy(s->RemoteHost, down->RemoteHost, sizeof s->RemoteHost);
    std::memcpy(s->ActualHost, down->ActualHost, sizeof s->ActualHost);
    s->RemotePort = down->RemotePort;
    s->ActualPort = down->ActualPort;
    s->Peer = down->Peer;
    other->Status = DT_CONN_READING;
    other->ConnID = DTMakeUnusedConnID(conn->TProtocol);
    other->GetProc = HTTPGet;
    other->PutProc = HTTPPut;
    other->DestroyProc = HTTPDestroy;
    other->GhostConnection = 1;
    other->SocketID = -1;
    other->TunnelData = s;
    down->ConnOther = other;
    return other;
}

// The downstream leg of the protocol's tunnel with this key, or null. Only a serving
// downstream leg owns a key: the upstream leg, or another tunnel's state, never answers.
ConnPtr TunnelWithKey(DTDWORD TProtocol, long key) {
    ProtPtr prot = DTGetProt(TProtocol, nullptr);
    if (prot == nullptr || key == 0) return nullptr;
    for (DTLPtr e = prot->LConn; e != nullptr; e = e->NextList) {
        auto* c = static_cast<ConnPtr>(e->Data);
        httpTunnelDataPtr s = StateOf(c);
        if (IsHTTP(s) && (s->ConnType & kWrites) != 0 && (s->ConnType & kServing) != 0 && s->Key == key) return c;
    }
    return nullptr;
}

// A key no tunnel of the protocol holds, from the system's random source; 0 when none could
// be had.
long NewKey(ConnPtr conn) {
    for (int draw = 0; draw < kKeyDraws; ++draw) {
        unsigned short k = 0;
        if (getrandom(&k, sizeof k, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof k)) return 0;
        if (k != 0 && TunnelWithKey(conn->TProtocol, k) == nullptr) return k;
    }
    return 0;
}

// The address of the peer of a leg's socket; false when it has none.
bool PeerOf(ConnPtr conn, sockaddr_storage* peer) {
    *peer = sockaddr_storage{};
    socklen_t len = sizeof *peer;
    return conn->SocketID != -1 && getpeername(static_cast<int>(conn->SocketID), reinterpret_cast<sockaddr*>(peer), &len) == 0;
}

// The same host: the port differs with every request.
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr,
                           sizeof(in6_addr)) == 0;
    return a.ss_family == AF_UNIX;
}

// The downstream leg that a POST or a reopening GET with this key names, when the request
// comes from the peer that opened the tunnel; else null with a trace.
ConnPtr DownstreamLeg(ConnPtr conn, int key, const char* what) {
    ConnPtr leg = TunnelWithKey(conn->TProtocol, key);
    if (leg == nullptr) {
        DTDebg(1, "OSPHTTP: Error getting connection by HTTP key %d%s", key, what);
        return nullptr;
    }
    sockaddr_storage peer;
    if (!PeerOf(conn, &peer) || !SameHost(peer, StateOf(leg)->Peer)) {
        DTDebg(1, "OSPHTTP: HTTP key %d%s refused on connection %d: not the peer that opened the tunnel", key, what,
               static_cast<int>(conn->ConnID));
        return nullptr;
    }
    return leg;
}

void TakeSocket(ConnPtr to, ConnPtr from) {
    // A leg that still holds a socket loses it: the newer request replaces it.
    HTTPClearSocket(to);
    to->SocketID = from->SocketID;
    from->SocketID = -1;
}

// A connection named by identifiers read before a line: its other leg is closed while the record
// is still that connection (the line's host code may have closed it or let the pump dispose of it).
DTIOResult BrokenAfterLine(DTDWORD tp, DTDWORD id, ConnPtr conn) {
    if (StillThere(tp, id, conn)) CloseOther(conn);
    return DTIOBroken;
}

// The identifiers are read before the put's first line: a failed write may have written one.
DTIOResult PutFailed(DTDWORD tp, DTDWORD id, ConnPtr conn, DTDWORD legID, int result) {
    DTDebg(1, "OSPHTTP: HTTPPUT Socket ERROR on connection %d (Result=%d(%d))", static_cast<int>(legID), result, errno);
    return BrokenAfterLine(tp, id, conn);
}

DTIOResult GetFailed(ConnPtr conn, int result) {
    const DTDWORD tp = conn->TProtocol, id = conn->ConnID;
    DTDebg(1, "OSPHTTP: HTTPGET Socket ERROR on connection %d (Result=%d(%d))", static_cast<int>(id), result, errno);
    return BrokenAfterLine(tp, id, conn);
}

DTIOResult MissingState(ConnPtr conn) {
    DTDebg(1, "OSPHTTP: HTTPPUT Tunnel Data not present! Connection %d destroyed.",
           conn != nullptr ? static_cast<int>(conn->ConnID) : -1);
    return DTIOBroken;
}

// A finished POST gets the bare answer. Its closing byte is dropped and its socket closed when
// the byte is there already; else the socket stays on the leg, closed for writing, until the
// byte or the peer's close arrives: the pass does not wait for a peer, and closing with the
// byte still to come could reset the answer away.
void AnswerPost(ConnPtr up) {
    const DTDWORD tp = up->TProtocol, id = up->ConnID;
    // A failed send writes a line, whose host code may have closed the leg or let the pump dispose of it.
    if (HTTPSocketSend(up, kPostAnswer, static_cast<int>(sizeof kPostAnswer - 1)) != 0 && !StillThere(tp, id, up)) return;
    if (HTTPSocketWait(up, 1, 0, 0) == 0) {
        shutdown(static_cast<int>(up->SocketID), SHUT_WR);
        return;
    }
    char closing = 0;
    HTTPSocketGet(up, &closing, 1);
    HTTPClearSocket(up);
}

// A finished POST still waiting on the leg for its closing byte is closed once the byte or the
// peer's close has come.
void EndAnsweredPost(ConnPtr up) {
    if (HTTPSocketWait(up, 1, 0, 0) == 0) return;
    char closing = 0;
    HTTPSocketGet(up, &closing, 1);
    HTTPClearSocket(up);
}

}  // namespace

void SetRecvCapacity(RecvCapacityFn fn) { g_capacity.store(fn != nullptr ? fn : DefaultCapacity); }

int HTTPSocketSend(ConnPtr conn, const char* buf, int len) {
    const DTUDWORD start = TransportMilliSecs();
    int sent = 0;
    while (sent < len) {
        const ssize_t n = send(static_cast<int>(conn->SocketID), buf + sent, static_cast<size_t>(len - sent),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            DTDebg(1, "OSPHTTP: HTTP Send ERROR on connection %d (Result=%d(%d))", static_cast<int>(conn->ConnID),
                   static_cast<int>(n), errno);
            return -1;
        }
        if (TransportMilliSecs() - start >= kWriteMs) {
            DTDebg(1, "OSPHTTP: HTTP Send TIMEOUT on connection %d", static_cast<int>(conn->ConnID));
            return -2;
        }
        // Retried as soon as the socket takes more; the slice only spares a busy loop.
        struct pollfd p{static_cast<int>(conn->SocketID), POLLOUT, 0};
        poll(&p, 1, kPollSliceMs);
    }
    return 0;
}

int HTTPSocketSendSome(ConnPtr conn, const char* buf, int len) {
    const ssize_t n = send(static_cast<int>(conn->SocketID), buf, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    DTDebg(1, "OSPHTTP: HTTP Send ERROR on connection %d (Result=%d(%d))", static_cast<int>(conn->ConnID), static_cast<int>(n), errno);
    return -1;
}

int HTTPSocketGet(ConnPtr conn, char* buf, int len) {
    const ssize_t n = recv(static_cast<int>(conn->SocketID), buf, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

int HTTPSocketWait(ConnPtr conn, int rd, int wr, unsigned long seconds) {
    // poll, not select: a socket numbered past FD_SETSIZE must not write outside an fd_set.
    struct pollfd p{static_cast<int>(conn->SocketID), static_cast<short>((rd != 0 ? POLLIN : 0) | (wr != 0 ? POLLOUT : 0)),
                    0};
    const int timeout = seconds == 0xFFFFFFFFUL ? -1 : static_cast<int>(seconds > 2000000UL ? 2000000000UL : seconds * 1000);
    const int r = poll(&p, 1, timeout);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    if ((p.revents & POLLNVAL) != 0) return -1;
    // As select does, an error or hang-up counts as ready: the next call finds out which.
    if (rd != 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) return 1;
    if (wr != 0 && (p.revents & (POLLOUT | POLLHUP | POLLERR)) != 0) return 2;
    return 0;
}

void* HTTPSetTunnelInfo(void* info, int release) {
    if (release != 0) {
        std::free(info);
        return nullptr;
    }
    if (info == nullptr) return nullptr;
    const auto* in = static_cast<const httpTunnelInfoRec*>(info);
    // A whole body's padding is built in the leg's work buffer, and a key record and one empty
    // data record must fit a body: other lengths would write past the buffer or send a body
    // longer than it announces.
    if (in->ContentLength != 0 && (in->ContentLength < kMinContentLength || in->ContentLength > kBufferSize)) {
        DTDebg(1, "OSPHTTP: ContentLength %d refused (0 or %d to %d)", in->ContentLength, kMinContentLength, kBufferSize);
        return nullptr;
    }
    auto* copy = static_cast<httpTunnelInfoPtr>(std::calloc(1, sizeof(httpTunnelInfoRec)));
    if (copy == nullptr) return nullptr;
    // Same record type on both sides: the fields copy whole, and stay terminated.
    std::memcpy(copy->Host, in->Host, sizeof copy->Host);
    copy->Host[sizeof copy->Host - 1] = '\0';
    std::memcpy(copy->Authorization, in->Authorization, sizeof copy->Authorization);
    copy->Authorization[sizeof copy->Authorization - 1] = '\0';
    copy->Port = in->Port;
    copy->ContentLength = in->ContentLength;
    return copy;
}

void* HTTPCreate(ConnPtr conn) {
    void* state = nullptr;
    if (conn != nullptr) {
        if (conn->TunnelData == nullptr) conn->TunnelData = NewState(conn);
        state = conn->TunnelData;
    }
    // The line runs host code, which may close the connection (its destroy then frees the state)
    // or let the pump dispose of it: the connection is not read after it; the caller looks it up.
    DTDebg(1, "OSPHTTP: Creating connection");
    return state;
}

int HTTPConnect(ConnPtr conn, void*, int, void*) {
    DTDebg(1, "OSPHTTP: Connection on connection %d", conn != nullptr ? static_cast<int>(conn->ConnID) : -1);
    DTDebg(1, "OSPHTTP: Client Side DISABLED");
    return -1;
}

DTDetectResult HTTPDetect(ConnPtr conn, char* buf, int len) {
    if (conn == nullptr || buf == nullptr || len < 0) return DTDetectNO;
    buf[len] = '\0';  // discovery leaves room for it
    int key = 0, isGet = 0, contentLength = 0;
    const int head = parseHTTPRequest(buf, &key, &isGet, &contentLength);
    if (head < 0) {
        DTDebg(1, "OSPHTTP: Tunnel NOT DETECTED on connection %d", static_cast<int>(conn->ConnID));
        return DTDetectNO;
    }
    if (head == 0) return DTDetectMaybe;

    if (isGet == 0) {
        // A POST: its socket goes to the upstream leg of the tunnel it names.
        ConnPtr down = DownstreamLeg(conn, key, " during client POST");
        httpTunnelDataPtr ds = StateOf(down);
        if (ds != nullptr && ds->ConnOther != nullptr) {
            ConnPtr up = ds->ConnOther;
            httpTunnelDataPtr us = StateOf(up);
            if (us != nullptr) {
                TakeSocket(up, conn);
                us->ContentLength = contentLength;
                us->BytesToSoR = kRecordPrefix;
                us->BytesSoR = 0;
                us->Closed = 0;
                DTDebg(1, "OSPHTTP: Tunnel Client POST detected on connection %d", static_cast<int>(up->ConnID));
            }
        }
        return DTDetectDESTROY;
    }
    if (key != 0) {
        // The peer reopens the downstream leg after a finished body.
        if (ConnPtr down = DownstreamLeg(conn, key, ""); down != nullptr) {
            httpTunnelDataPtr ds = StateOf(down);
            TakeSocket(down, conn);
            // The peer fetches the next response: it took the last one.
            EndDrain(ds);
            ds->PutProgress = TransportMilliSecs();
            ds->BytesSoR = 0;  // the new response starts with its head
            ds->PutLength = ds->PutSent = 0;  // and nothing of the old one goes on in it
            ds->Closed = 0;
            down->GhostConnection = 0;
            DTDebg(1, "OSPHTTP: Tunnel GET Reconnect on connection %d during client GET", static_cast<int>(down->ConnID));
        }
        return DTDetectDESTROY;
    }

    // A new tunnel: this connection becomes its downstream leg.
    httpTunnelDataPtr s = NewState(conn);
    if (s == nullptr) return DTDetectDESTROY;
    s->ConnType = kServing | kWrites;
    s->Key = NewKey(conn);
    if (s->Key == 0 || !PeerOf(conn, &s->Peer)) {
        DTDebg(1, "OSPHTTP: Tunnel refused on connection %d: %s", static_cast<int>(conn->ConnID),
               s->Key == 0 ? "no key could be drawn" : "the peer has no address");
        FreeState(s);
        return DTDetectDESTROY;
    }
    s->ContentLength = s->TunnelInfo.ContentLength != 0 ? s->TunnelInfo.ContentLength : kDefaultContentLength;
    conn->TunnelData = s;
    // The lines below run host code, which may close this connection before discovery takes the
    // tunnel: its close then frees the state, and the reading leg once made, through the destroy.
    conn->DestroyProc = HTTPDestroy;
    const DTDWORD tp = conn->TProtocol, id = conn->ConnID;
    auto ours = [&] { return StillThere(tp, id, conn) && conn->TunnelData == s; };
    const DTUDWORD start = TransportMilliSecs();
    DTIOResult r;
    while ((r = HTTPPut(conn, nullptr, 0, 0)) == DTIOPending && ours() && TransportMilliSecs() - start < kWriteMs)
        HTTPSocketWait(conn, 0, 1, 1);
    if (!ours()) return DTDetectDESTROY;
    const char* failure = r == DTIOBroken    ? "OSPHTTP: Tunnel DETECTED CONNECTION BROKEN sending http header with key to client"
                          : r != DTIODone ? "OSPHTTP: Tunnel DETECTED TIMEOUT sending http header with key to client"
                                          : nullptr;
    ConnPtr up = failure == nullptr ? CreateOtherConn(conn) : nullptr;
    if (up == nullptr) {
        // Discovery discards the connection without the tunnel's destroy: the state goes here,
        // before the line.
        conn->TunnelData = nullptr;
        conn->DestroyProc = nullptr;
        FreeState(s);
        if (failure != nullptr) DTDebg(1, "%s", failure);
        return DTDetectDESTROY;
    }
    conn->GhostConnection = 0;
    DTDebg(1, "OSPHTTP: Tunnel DETECTED on connection %d (Redirect on connection %d)", static_cast<int>(id),
           static_cast<int>(up->ConnID));
    // The line's host code may have closed either leg, and with it the tunnel: then it is not taken.
    return ours() ? DTDetectYes : DTDetectDESTROY;
}

namespace {
DTIOResult PutSome(ConnPtr conn, char* buf, int len);
}  // namespace

WriteWaitFn SetWriteWait(WriteWaitFn fn) { return g_writeWait.exchange(fn != nullptr ? fn : WaitOneSlice); }

void WriteWait(int fd) { g_writeWait.load()(fd); }

DTIOResult HTTPPut(ConnPtr conn, char* buf, int len, int sync) {
    const DTIOResult r = PutSome(conn, buf, len);
    // A synchronous write waits a slice for room before its caller tries again: the caller's loop
    // runs the pump between its tries and must not spin a core meanwhile. A pending write ran no
    // host code, so the connection is still the one given.
    if (r == DTIOPending && sync != 0) {
        httpTunnelDataPtr own = StateOf(conn);
        ConnPtr leg = own == nullptr || (own->ConnType & kWrites) != 0 ? conn : own->ConnOther;
        WriteWait(leg != nullptr ? static_cast<int>(leg->SocketID) : -1);
    }
    return r;
}

namespace {

// One try of a write through the downstream leg: what the socket takes now.
DTIOResult PutSome(ConnPtr conn, char* buf, int len) {
    httpTunnelDataPtr own = StateOf(conn);
    if (own == nullptr) return MissingState(conn);
    ConnPtr leg = (own->ConnType & kWrites) != 0 ? conn : own->ConnOther;
    httpTunnelDataPtr s = StateOf(leg);
    if (s == nullptr) return MissingState(conn);
    const int length = s->ContentLength;
    const DTDWORD tp = conn->TProtocol, id = conn->ConnID, legID = leg->ConnID;
    if (buf == nullptr || len < 0) len = 0;
    for (;;) {
        if (leg->SocketID == -1) {  // waiting for the peer's next GET
            WatchDrain(s);
            return DTIOPending;
        }
        if (s->PutLength == 0 && len > length - 8) {
            DTDebg(1, "OSPHTTP: HTTPUT Send data on connection %d failed (DataLength > ContentLength): %d>%d",
                   static_cast<int>(conn->ConnID), len, length - 8);
            return DTIODone;
        }
        const int ready = HTTPSocketWait(leg, 0, 1, 0);
        if (ready < 0) return PutFailed(tp, id, conn, legID, ready);
        if (s->PutLength == 0) {
            if (ready == 0) return DTIOPending;
            const int room = length - s->BytesSoR - 4;
            if (room > 0 && room > len) {
                if (s->BytesSoR == 0) {
                    s->PutLength = AddHeaderServer(static_cast<int>(s->Key), s->Buffer, length);
                    s->PutPiece = kHeadPiece;
                    s->BytesSoR = kRecordPrefix;
                } else if (len == 0) {
                    return DTIODone;
                } else {
                    // Prefix and data in one piece: two small writes would wait on each other.
                    s->Buffer[0] = 1;
                    s->Buffer[1] = static_cast<char>((len >> 8) & 0xFF);
                    s->Buffer[2] = static_cast<char>(len & 0xFF);
                    std::memcpy(s->Buffer + kRecordPrefix, buf, static_cast<size_t>(len));
                    s->PutLength = kRecordPrefix + len;
                    s->PutPiece = kRecordPiece;
                    s->BytesSoR += kRecordPrefix + len;
                }
            } else {
                // The record does not fit: the body is padded to its announced length and
                // closed; the block goes out in the next response.
                s->PutLength = length - s->BytesSoR;
                std::memset(s->Buffer, 2, static_cast<size_t>(s->PutLength));
                s->PutPiece = kPaddingPiece;
            }
            s->PutSent = 0;
            s->PutProgress = TransportMilliSecs();
        }
        if (ready != 0) {
            const int n = HTTPSocketSendSome(leg, s->Buffer + s->PutSent, s->PutLength - s->PutSent);
            if (n < 0) return PutFailed(tp, id, conn, legID, n);
            if (n > 0) s->PutProgress = TransportMilliSecs();
            s->PutSent += n;
        }
        if (s->PutSent < s->PutLength) {
            if (TransportMilliSecs() - s->PutProgress < kWriteMs) return DTIOPending;
            DTDebg(1, "OSPHTTP: HTTP Send TIMEOUT on connection %d", static_cast<int>(legID));
            return PutFailed(tp, id, conn, legID, -2);
        }
        const int piece = s->PutPiece;
        s->PutLength = s->PutSent = 0;
        if (piece == kRecordPiece) return DTIODone;
        if (piece == kHeadPiece) {
            if (len == 0) return DTIODone;
            continue;  // the data goes after the new head
        }
        EndBody(leg, s);
        s->BytesSoR = 0;
        s->Closed = 1;
        leg->GhostConnection = 1;
        return DTIOPending;
    }
}

}  // namespace

namespace {
httpTunnelDataPtr WritingState(ConnPtr conn) {
    httpTunnelDataPtr own = StateOf(conn);
    if (!IsHTTP(own)) return nullptr;
    httpTunnelDataPtr s = (own->ConnType & kWrites) != 0 ? own : StateOf(own->ConnOther);
    return IsHTTP(s) ? s : nullptr;
}
}  // namespace

unsigned long LastTaken(ConnPtr conn) {
    httpTunnelDataPtr s = WritingState(conn);
    if (s == nullptr) return 0;
    WatchDrain(s);
    return s->PutProgress / 1000;
}

void LegSockets(ConnPtr conn, int* reads, int* writes) {
    *reads = *writes = -1;
    httpTunnelDataPtr own = StateOf(conn);
    if (!IsHTTP(own)) return;
    ConnPtr up = (own->ConnType & kReads) != 0 ? conn : own->ConnOther;
    ConnPtr down = (own->ConnType & kWrites) != 0 ? conn : own->ConnOther;
    if (up != nullptr) *reads = static_cast<int>(up->SocketID);
    if (down != nullptr) *writes = static_cast<int>(down->SocketID);
}

bool RecordUnderway(ConnPtr conn) {
    const httpTunnelData* s = WritingState(conn);
    return s != nullptr && s->PutLength != 0 && s->PutPiece == kRecordPiece;
}

DTIOResult HTTPGet(ConnPtr conn, char* buf, DTDWORD* len) {
    httpTunnelDataPtr own = StateOf(conn);
    if (own == nullptr) return MissingState(conn);
    ConnPtr up = (own->ConnType & kReads) != 0 ? conn : own->ConnOther;
    httpTunnelDataPtr t = StateOf(up);
    if (t == nullptr) return MissingState(conn);
    const DTDWORD tp = conn->TProtocol, id = conn->ConnID;
    int last = 0;
    if (up->SocketID != -1 && t->Closed != 0) {
        EndAnsweredPost(up);
    } else if (up->SocketID != -1) {
        // A readiness test only: a POST whose body is slow must not hold the whole pump.
        last = HTTPSocketWait(up, 1, 0, 0);
        if (last == 0) return DTIOPending;
        while (last == 1) {
            const bool prefix = t->BytesToSoR != 0 && t->BytesSoR < kRecordPrefix;
            const int n = t->BytesToSoR == 0 ? 0 : HTTPSocketGet(up, t->Buffer + t->BytesSoR, t->BytesToSoR);
            if (t->BytesToSoR != 0 && n <= 0) {
                last = n;
                break;  // the peer closed or the read failed
            }
            t->BytesSoR += n;
            t->BytesToSoR -= n;
            if (prefix) {
                if (t->BytesSoR < kRecordPrefix) return DTIOPending;
                if (t->Buffer[0] != 1) {
                    DTDebg(1, "OSPHTTP: HTTPGET Errore Reading Data Type");
                    return BrokenAfterLine(tp, id, conn);
                }
                t->BytesToSoR = (static_cast<unsigned char>(t->Buffer[1]) << 8) | static_cast<unsigned char>(t->Buffer[2]);
                // The record must fit the work buffer after its prefix and the back end's
                // receive buffer it is copied into.
                const DTDWORD capacity = g_capacity.load()(conn);
                if (t->BytesToSoR > kBufferSize - kRecordPrefix || t->BytesToSoR > capacity) {
                    DTDebg(1, "OSPHTTP: HTTPGET record of %d bytes refused on connection %d (at most %d)", t->BytesToSoR,
                           static_cast<int>(conn->ConnID),
                           static_cast<int>(capacity < kBufferSize - kRecordPrefix ? capacity : kBufferSize - kRecordPrefix));
                    return BrokenAfterLine(tp, id, conn);
                }
                // Straight on with the data when it is there already.
                last = t->BytesToSoR == 0 ? 1 : HTTPSocketWait(up, 1, 0, 0);
                if (last == 0) return DTIOPending;
                continue;
            }
            if (t->BytesToSoR != 0) return DTIOPending;
            *len = t->BytesSoR - kRecordPrefix;
            std::memcpy(buf, t->Buffer + kRecordPrefix, static_cast<size_t>(*len));
            t->BytesToSoR = t->BytesSoR = 0;
            t->Closed = 1;
            up->GhostConnection = 1;
            AnswerPost(up);
            return DTIODone;
        }
    }
    if (t->Closed == 0) return GetFailed(conn, last);
    // No POST attached: make sure the downstream socket still lives.
    if (up != conn && own->Closed == 0 && conn->SocketID != -1) {
        const int ready = HTTPSocketWait(conn, 0, 1, 0);
        if (ready < 0) return DTIOBroken;
        if (ready == 2 && send(static_cast<int>(conn->SocketID), "", 0, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return DTIOBroken;
    }
    return DTIOPending;
}

void HTTPForgetReceived(ConnPtr conn) {
    httpTunnelDataPtr own = StateOf(conn);
    if (!IsHTTP(own)) return;
    ConnPtr up = (own->ConnType & kReads) != 0 ? conn : own->ConnOther;
    httpTunnelDataPtr t = StateOf(up);
    if (!IsHTTP(t)) return;
    // The bytes of a record still arriving stay, and so does a response piece being written
    // from the same buffer.
    const int kept = std::max(t->BytesToSoR != 0 ? t->BytesSoR : 0, t->PutLength);
    if (kept < kBufferSize) explicit_bzero(t->Buffer + kept, static_cast<size_t>(kBufferSize - kept));
}

void HTTPDestroy(ConnPtr conn, void* state) {
    DTDebg(1, "OSPHTTP: Destroy connection %d", conn != nullptr ? static_cast<int>(conn->ConnID) : -1);
    if (conn == nullptr) return;
    HTTPClearSocket(conn);
    auto* s = static_cast<httpTunnelDataPtr>(state);
    ConnPtr other = s != nullptr ? s->ConnOther : nullptr;
    if (other != nullptr) {
        HTTPClearSocket(other);
        if (other->TunnelData != nullptr && other->TunnelData != s) FreeState(StateOf(other));
        other->TunnelData = nullptr;  // its own destroy cannot run again: its state is gone
    }
    FreeState(s);
    if (conn->TunnelData == s) conn->TunnelData = nullptr;
    // Last, as this leg is not touched again: the other leg's close runs host code (its line, the
    // breaks of its channels), which may close or dispose of anything.
    if (other != nullptr) CloseLeg(other);
}

}  // namespace qvdt::http

extern "C" DTTunnelPtr GetHTTPTunnel(void) {
    using namespace qvdt::http;
    static DTTunnel httpTunnel{kTunnelID,  HTTPDestroy, HTTPCreate, HTTPSetTunnelInfo, HTTPDetect,
                               HTTPConnect, HTTPGet,    HTTPPut};
    return &httpTunnel;
}
