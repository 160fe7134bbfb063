// Listening, accepting, the client connect with a time-out and the optional SOCKS hand-off,
// and the UDP and multicast sockets.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "QVThreadOwn.h"
#include "Socks.h"
#include "TCPSys.h"
#include "TCPUtil.h"

namespace {

// The three strings are heap copies owned by this record: DTSetSOCKSProxy makes them and frees the
// previous ones. A ProxyPort of 0 means that no proxy is set.
struct SOCKSParams {
    char* UserName;
    char* Password;
    char* ProxyHost;
    int ProxyPort;
    int IsV5;
};

SOCKSParams SOCKS{};
// Good for one connection: DTUseSOCKSProxy sets it and the next MakeConnection clears it, whether
// or not that call succeeds.
int SOCKSEnabled = 0;
// Also good for one connection. It makes the next TCP MakeConnection skip TuneTCP, and is cleared
// only when that call gets past its bind.
int _NextConnSync = 0;

// Either address family of a stream socket.
union SockAddr {
    // Gives the family and the generic pointer for bind and connect, whichever of the other
    // members was filled in.
    sockaddr any;
    sockaddr_in in;
    sockaddr_un un;
};

const char* Text(const char* s) { return s != nullptr ? s : ""; }

// Why the last connect failed, until its caller takes it: the caller's fibre's on Windows, should
// a line between move it to another thread.
qvtcp::ConnectFailure& LastFailure() { return qvthread::CallOwn<qvtcp::ConnectFailure>(); }

// Returns -1 so that a caller can record the reason and fail in one statement.
int Failed(qvtcp::ConnectFailureKind kind, int err = 0, int timeoutMs = 0) {
    LastFailure() = qvtcp::ConnectFailure{kind, err, timeoutMs};
    return -1;
}

// The bind host, when there is one and it resolves, replaces the wildcard local address.
void ApplyBindHost(const char* bindhost, sockaddr_in* addr, const char* who) {
    in_addr a{};
    // A name that does not resolve is passed over without an error, and the socket stays on the
    // wildcard address.
    if (bindhost == nullptr || !qvtcp::ResolveIPv4(bindhost, &a)) return;
    addr->sin_addr = a;
    DTDebg(0, "%s DTTCPHostBind %s", who, bindhost);
}

void Forget(char*& s) {
    std::free(s);
    s = nullptr;
}

// The copy comes from strdup, so it must be released with free, as Forget does.
char* Copy(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

// The options of a new TCP connection; the socket is killed on failure.
bool TuneTCP(int sd, int BSize, bool with_buffer) {
    if (SetSocketDelay(sd) != 0) return KillSocket(sd), false;
    SetSockFast(sd);
    // AcceptClientConnection passes false for with_buffer because it has already set the buffer
    // size on the listener; MakeConnection passes true.
    if (SetSocketLinger(sd, 0) != 0 || (with_buffer && SetSockBSize(sd, BSize) != 0) ||
        SetSockReuseAddress(sd, 1) != 0) {
        KillSocket(sd);
        return false;
    }
    return true;
}

// The argument what is a format that must take the error number and then its text, in that order.
// The error is read first because the trace and the close may overwrite it. Returns -1 for the
// caller to pass on.
int CloseWithTrace(int sd, const char* what) {
    int err = qvtcp::SocketErrno();
    DTDebg(0, what, err, std::strerror(err));
    qvtcp::CloseSocket(sd);
    return -1;
}

}  // namespace

namespace qvtcp {
ConnectFailure TakeConnectFailure() {
    // Taking the failure also resets it, so a second call gets the empty value and not an old
    // reason.
    return std::exchange(LastFailure(), ConnectFailure{});
}
void NoteNotOSP() { Failed(ConnectFailureKind::NotOSP); }

namespace {
// A read's failure, held between NoteReadBreak and NoteLossOfRead. The descriptor ties it to its
// socket; an err of 0 stands for the end of data.
struct ReadBreak {
    int sd = -1;
    int err = 0;
};
ReadBreak& LastReadBreak() { return qvthread::CallOwn<ReadBreak>(); }

// The kind of loss a socket error tells. Windows reports a reset as a broken pipe (see SocketErrno).
LossKind KindOf(int err) {
    return err == 0 ? LossKind::PeerClosed : err == ECONNRESET || err == EPIPE ? LossKind::Reset : LossKind::SocketError;
}

// The record that keeps a connection's cause: its socket's, on the side whose losses are told.
ConnPtr Keeper(ConnPtr conn) {
    // A multiplexed connection has its loss kept on its parent, whose socket it shares. When the
    // result is not a client-side record this gives null, and the callers then do nothing.
    if (conn != nullptr && conn->Multiplexed != 0) conn = conn->ParentConn;
    return conn != nullptr && conn->Type == DT_CLIENT_SIDE ? conn : nullptr;
}
// KeptOn and KeepOn are each other's inverse over the four loss fields of the record; a field
// added to Loss has to be added to both.
Loss KeptOn(const ConnDesc& c) {
    return Loss{static_cast<LossKind>(c.LossKind), static_cast<int>(c.LossError), static_cast<long>(c.LossSeconds),
                c.LossByBrokenPipe != 0};
}
void KeepOn(ConnDesc& c, const Loss& loss) {
    c.LossKind = static_cast<DTDWORD>(loss.kind);
    c.LossError = loss.err;
    c.LossSeconds = static_cast<DTDWORD>(loss.seconds);
    c.LossByBrokenPipe = loss.byBrokenPipe ? 1 : 0;
}
// What a host thread's direct write kept came before later, which the pump finds now.
void NoteAfterDirect(ConnDesc& c, const Loss& later) {
    const Loss direct = TakeDirectLoss(c.ConnID & 0xFFFF, static_cast<long>(c.SocketID));
    // Folded in order of time: what the record holds, then the direct write's loss, then the new
    // one. With nothing held, a direct broken pipe and a later PeerClosed, the first step gives
    // the broken pipe and the second replaces it with PeerClosed.
    KeepOn(c, KeptLoss(KeptLoss(KeptOn(c), direct), later));
}
}  // namespace

// The last field marks a broken pipe as provisional: KeptLoss lets a later finding replace it.
Loss LossOfWrite(int err) { return Loss{KindOf(err), err, 0, err == EPIPE}; }

Loss LossOfWriteOn(int sd, int err) {
    Loss loss = LossOfWrite(err);
#if !defined(_WIN32)
    // Only a broken pipe needs the look at the socket, and a negative descriptor means there is
    // none to look at.
    if (err != EPIPE || sd < 0) return loss;
    // A write after the peer's close fails with a broken pipe: the reset that an earlier write
    // provoked there is told so (a reset that came first fails the first write with a reset). The
    // end of data, readable without taking anything, says the peer closed first. Data still
    // unread before it leaves that to the read that reaches it; an error read here is a reset,
    // which nothing later replaces.
    char byte = 0;
    // MSG_PEEK leaves the byte for the real read, and MSG_DONTWAIT keeps this from blocking on a
    // quiet socket.
    const ssize_t n = Recv(sd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Loss{LossKind::PeerClosed, 0, 0, false};
    const int peeked = n < 0 ? SocketErrno() : 0;
    if (n < 0 && peeked != EAGAIN && peeked != EWOULDBLOCK && peeked != EINTR) loss.byBrokenPipe = false;
#else
    (void)sd;
#endif
    return loss;
}

// The first loss wins, except when it is empty or a provisional broken pipe. An empty later loss
// never erases one already kept. For example, a reset followed by PeerClosed stays a reset, while
// a broken pipe followed by PeerClosed becomes PeerClosed.
Loss KeptLoss(const Loss& first, const Loss& later) {
    if (first.kind == LossKind::None || (first.byBrokenPipe && later.kind != LossKind::None)) return later;
    return first;
}

void NoteReadBreak(int sd, int err) { LastReadBreak() = ReadBreak{sd, err}; }

void NoteLossOfRead(ConnPtr conn, int sd) {
    // Emptied before the descriptor is compared, so a note left by another socket is dropped here
    // and cannot be charged to a later connection.
    const ReadBreak b = std::exchange(LastReadBreak(), ReadBreak{});
    if (b.sd != sd) return;
    NoteLoss(conn, Loss{KindOf(b.err), b.err, 0, false});
}

void NoteLossOfWrite(ConnPtr conn, int err) {
    // Needed because KindOf reads 0 as the peer's close, which for a write only means that nothing
    // failed.
    if (err == 0) return;
    const ConnPtr c = Keeper(conn);
    // Without a keeper the descriptor is -1, so no socket is peeked at and NoteLoss then drops the
    // result.
    NoteLoss(conn, LossOfWriteOn(c != nullptr ? static_cast<int>(c->SocketID) : -1, err));
}

void NoteLoss(ConnPtr conn, const Loss& loss) {
    ConnPtr c = Keeper(conn);
    if (c != nullptr && loss.kind != LossKind::None) NoteAfterDirect(*c, loss);
}

void TakeInDirectLoss(ConnPtr conn) {
    // The empty loss adds nothing itself; the call only merges what a direct write left behind.
    if (ConnPtr c = Keeper(conn)) NoteAfterDirect(*c, Loss{});
}

void ForgetLoss(ConnPtr conn) {
    // Clears the record it is given, not its keeper's: for a multiplexed connection the loss kept
    // on the parent stays.
    if (conn != nullptr) KeepOn(*conn, Loss{});
}

// Reading clears the loss, so it is told once; a second call gets an empty one. Losses from direct
// writes are seen only if TakeInDirectLoss or NoteLoss has merged them before.
Loss TakeLoss(DTDWORD prot, DTDWORD conn) {
    ConnPtr c = Keeper(DTGetConnFromID(prot, conn));
    if (c == nullptr) return Loss{};
    const Loss loss = KeptOn(*c);
    KeepOn(*c, Loss{});
    return loss;
}
}  // namespace qvtcp

extern "C" {

// Returns a listening descriptor owned by the caller, or -1 with the socket already killed.
// HostName is written only for the TCP domain.
int MakeServerConnection(int Domain, const char* LHost, int PortID, char* HostName) {
    SockAddr addr{};
    socklen_t len = 0;
    if (Domain == DT_DOMAIN_LOCAL) {
        if (!qvtcp::LocalSocketAddress(PortID, &addr.un, &len)) return -1;
        DTDebg(0, "MakeServerConnection AF_UNIX %s", addr.un.sun_path);
    } else if (Domain == DT_DOMAIN_TCP) {
        addr.in.sin_family = AF_INET;
        addr.in.sin_port = htons(static_cast<uint16_t>(PortID));
        addr.in.sin_addr.s_addr = htonl(INADDR_ANY);
        ApplyBindHost(DTGetHostBind(LHost), &addr.in, "MakeServerConnection");
        len = sizeof addr.in;
        // Comes after ApplyBindHost so that HostName shows the address really bound, not the
        // wildcard it started from.
        BuildDotAddr(HostName, &addr.in.sin_addr);
        DTDebg(0, "MakeServerConnection AF_INET %s %d", Text(LHost), PortID);
    } else {
        return -1;
    }
    int sd = qvtcp::NewSocket(addr.any.sa_family, SOCK_STREAM, Domain == DT_DOMAIN_TCP ? IPPROTO_TCP : 0);
    if (sd < 0) {
        DTDebg(5, "socket ERROR: sd=%d - %s", sd, SocketError(qvtcp::SocketErrno()));
        return -1;
    }
    // Has to come before bind, where the option takes effect; it lets a restarted server bind its
    // port while old connections are still in TIME_WAIT.
    if (Domain == DT_DOMAIN_TCP && SetSockReuseAddress(sd, 1) != 0) {
        KillSocket(sd);
        return -1;
    }
    if (bind(sd, &addr.any, len) != 0) {
        DTDebg(5, "bind ERROR: sd=%d - %s", sd, SocketError(qvtcp::SocketErrno()));
        KillSocket(sd);
        return -1;
    }
    if (listen(sd, 128) != 0) {
        DTDebg(5, "listen ERROR: sd=%d - %s", sd, SocketError(qvtcp::SocketErrno()));
        KillSocket(sd);
        return -1;
    }
    DTDebg(5, "OPEN SERVER SOCKET %d", sd);
    return sd;
}

int AcceptClientConnection(int Domain, int sd, int BSize, char* HostName) {
    // Set on the listener before accept, since an accepted socket takes its buffer size from there
    // and TCP settles window scaling during the handshake. A failure here kills the listener
    // itself, not just this one connection.
    if (Domain == DT_DOMAIN_TCP && SetSockBSize(sd, BSize) != 0) {
        KillSocket(sd);
        return -1;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int ns = qvtcp::AcceptSocket(sd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (ns < 0) {
        // A listener that does not block answers that no peer waits.
        const int err = qvtcp::SocketErrno();
        if (err != EAGAIN && err != EWOULDBLOCK) DTDebg(5, "accept ERROR: sd=%d - %s", sd, SocketError(err));
        return -1;
    }
    // Stays zero for a peer that is not AF_INET, so a local connection is traced as 0.0.0.0.
    sockaddr_in in{};
    if (peer.ss_family == AF_INET) std::memcpy(&in, &peer, sizeof in);
    BuildDotAddr(HostName, &in.sin_addr);
    const auto* b = reinterpret_cast<const unsigned char*>(&in.sin_addr);
    DTDebg(10, "*** ACCEPT *** [sin_family=%d,sin_port=%d,sin_addr=(%u.%u.%u.%u)]", peer.ss_family, in.sin_port, b[0],
          b[1], b[2], b[3]);
    if (SetSocketAsync(ns, 1) != 0) {
        KillSocket(ns);
        return -1;
    }
    // TuneTCP has already killed ns when it returns false, so killing it again here would close a
    // descriptor that may have been reused.
    if (Domain == DT_DOMAIN_TCP && !TuneTCP(ns, BSize, false)) return -1;
    DTDebg(5, "ACCEPT CLIENT SOCKET %d", ns);
    return ns;
}

// Returns a connected descriptor, or -1 with the socket closed. Where a reason is known it is left
// for TakeConnectFailure. With a proxy, host and port name the proxy up to the connect, and nodeID
// and portID are used only in the SOCKS request.
int MakeConnection(int Domain, const char* nodeID, int portID, int BSize, char* HostName) {
    LastFailure() = qvtcp::ConnectFailure{};
    bool proxy = SOCKS.ProxyPort != 0 && SOCKSEnabled != 0;
    // Cleared before any early return, so a failed attempt cannot send the next, unrelated
    // connection through the proxy.
    SOCKSEnabled = 0;
    const char* host = proxy ? SOCKS.ProxyHost : nodeID;
    int port = proxy ? SOCKS.ProxyPort : portID;

    SockAddr remote{};
    socklen_t len = 0;
    sockaddr_in local{};
    if (Domain == DT_DOMAIN_LOCAL) {
        if (!qvtcp::LocalSocketAddress(port, &remote.un, &len)) return -1;
        DTDebg(0, "MakeConnection AF_UNIX %s", remote.un.sun_path);
    } else if (Domain == DT_DOMAIN_TCP) {
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        ApplyBindHost(DTGetHostBind(nullptr), &local, "MakeConnection");
        remote.in.sin_family = AF_INET;
        // When the lookup fails, a dotted address is still accepted through inet_pton; only when
        // both fail is the host reported as unresolved.
        if (host == nullptr || !qvtcp::LookupIPv4(host, &remote.in.sin_addr)) {
            DTDebg(0, "gethostbyname or addr");
            if (host == nullptr || inet_pton(AF_INET, host, &remote.in.sin_addr) != 1)
                return Failed(qvtcp::ConnectFailureKind::Unresolved);
        }
        remote.in.sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof remote.in;
        BuildDotAddr(HostName, &remote.in.sin_addr);
        DTDebg(0, "MakeConnection AF_INET %s %d", host, port);
    } else {
        return -1;
    }

    int sd = qvtcp::NewSocket(remote.any.sa_family, SOCK_STREAM, Domain == DT_DOMAIN_TCP ? IPPROTO_TCP : 0);
    if (sd < 0) {
        DTDebg(5, "socket: sd=%d - %s", sd, SocketError(qvtcp::SocketErrno()));
        return -1;
    }
    if (Domain == DT_DOMAIN_TCP) {
        // The local port is 0, so the system picks one; the bind only fixes the source address.
        if (bind(sd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            int err = qvtcp::SocketErrno();
            qvtcp::CloseSocket(sd);
            DTDebg(0, "bind ERROR %d", err);
            return -1;
        }
        if (_NextConnSync != 0)
            _NextConnSync = 0;
        else if (!TuneTCP(sd, BSize, true))
            return -1;
    }

    // Seconds to milliseconds, capped to what poll can take: 30 gives 30000, while 3000000 would
    // give 3000000000 and is cut to INT_MAX.
    unsigned long ms = TimeoutConnect * 1000UL;
    const int wait = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    if (dcc_connect_tout(sd, &remote.any, static_cast<int>(len), wait) != 0) {
        // Copied at once, because the trace and the close below may change errno.
        const int err = errno;
        if (err == ETIMEDOUT)
            Failed(qvtcp::ConnectFailureKind::TimedOut, err, wait);
        else
            Failed(err == ECONNREFUSED ? qvtcp::ConnectFailureKind::Refused : qvtcp::ConnectFailureKind::Other, err);
        DTDebg(5, "connect ERROR TIMEOUT: sd=%d", sd);
        int rc = qvtcp::CloseSocket(sd);
        DTDebg(5, "CLOSE: sd=%d RetCode=%d - %s", sd, rc, SocketError(rc != 0 ? qvtcp::SocketErrno() : 0));
        return -1;
    }
    if (SetSocketAsync(sd, 1) != 0) {
        KillSocket(sd);
        return -1;
    }
    DTDebg(5, "OPEN CLIENT SOCKET %d", sd);
    if (!proxy) return sd;

    long code = SocksConnect(sd, SOCKS.IsV5 != 0 ? SOCKS_VERSION_5 : SOCKS_VERSION_4A, nodeID,
                             static_cast<unsigned short>(portID & 0xFFFF), SOCKS.UserName, SOCKS.Password);
    if (code != 0) {
        // The proxy's answer, for the caller that tells the user why.
        Failed(qvtcp::ConnectFailureKind::Proxy, static_cast<int>(code));
        DTDebg(5, "SOCKS ERROR: sd=%d RetCode=%ld - %s", sd, code, SocksErrorDesc(code));
        KillSocket(sd);
        return -1;
    }
    return sd;
}

// Connects in non-blocking mode so that the wait can be bounded, then puts the old mode back.
// Returns 0 or -1.
int dcc_connect_tout(int fd, const struct sockaddr* addr, int size, int time_to_wait) {
    int flags = 0;
    if (qvtcp::BeginNonBlocking(fd, &flags) != 0) return -1;
    int rc = -1;
    // On failure errno tells why: ETIMEDOUT when the wait ran out, else the connect's error.
    int saved = 0;
    if (connect(fd, addr, static_cast<socklen_t>(size)) == 0) {
        rc = 0;
    } else if (const int started = qvtcp::SocketErrno(); qvtcp::ConnectStarted(started)) {
        pollfd p = qvtcp::PollEntry(fd, POLLOUT);
        int n;
        // A negative time is turned into 0, because poll would take it as a wait without end.
        do n = qvtcp::PollSockets(&p, 1, time_to_wait < 0 ? 0 : time_to_wait);
        while (n < 0 && qvtcp::SocketErrno() == EINTR);
        if (n == 0) {
            DTDebg(0, "connect timed out on fd %d", fd);
            saved = ETIMEDOUT;
        } else if (n > 0) {
            int err = 0;
            socklen_t el = sizeof err;
            // Writable only means that the attempt has ended. SO_ERROR tells how: 0 is a
            // connection, anything else is the reason it failed.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &el) == 0 && err == 0)
                rc = 0;
            else
                saved = err != 0 ? err : qvtcp::SocketErrno();
        } else {
            saved = qvtcp::SocketErrno();
        }
    } else {
        saved = started;
    }
    // On success the current errno is kept, so that restoring it below leaves the caller's value
    // as it was before EndNonBlocking.
    if (rc == 0) saved = errno;
    qvtcp::EndNonBlocking(fd, flags);
    // Set last, since EndNonBlocking may itself change errno, which MakeConnection reads to tell a
    // time-out from a refusal.
    errno = saved;
    return rc;
}

int SetNextMakeConnectionSync(void) {
    _NextConnSync = 1;
    return 0;
}

// Only stores the settings; a connection uses them after DTUseSOCKSProxy. The strings are copied,
// so the caller keeps its own.
void DTSetSOCKSProxy(const char* UserName, const char* Password, const char* ProxyHost, int ProxyPort, int IsV5) {
    Forget(SOCKS.UserName);
    Forget(SOCKS.Password);
    Forget(SOCKS.ProxyHost);
    SOCKS.UserName = Copy(UserName);
    SOCKS.Password = Copy(Password);
    SOCKS.ProxyHost = Copy(ProxyHost);
    SOCKS.ProxyPort = ProxyPort;
    SOCKS.IsV5 = IsV5;
}

void DTUseSOCKSProxy(void) { SOCKSEnabled = 1; }

int CreateUDPSocket(void) {
    int sd = qvtcp::NewSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sd < 0) {
        const int err = qvtcp::SocketErrno();
        DTDebg(0, "CreateUDPSocket : socket failed with error (%d) %s", err, std::strerror(err));
        return -1;
    }
    // Allows several sockets to bind the same address and port, as when more than one receiver
    // listens to a multicast group.
    int on = 1;
    if (setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return CloseWithTrace(sd, "CreateUDPSocket : setsockopt SO_REUSEADDR failed with error (%d) %s");
    return sd;
}

// Makes a receiving socket joined to the group on the given interface. The address and port are
// handed back in network byte order, and are written before the socket exists, so they are set
// even when the call returns -1.
int MakeMCASTConnection(const char* intf, const char* host, int port, unsigned long* mcastaddr,
                        unsigned short* mcastport) {
    uint16_t nport = htons(static_cast<uint16_t>(port));
    in_addr group{}, itf{};
    group.s_addr = static_cast<in_addr_t>(ResolveHost(host));
    itf.s_addr = static_cast<in_addr_t>(ResolveHost(intf));
    if (mcastport != nullptr) *mcastport = nport;
    if (mcastaddr != nullptr) *mcastaddr = group.s_addr;
    DTDebg(0, "MakeMCASTConnection(intf=%s[%d],host=%s[%d],port=%d[%d])", Text(intf), static_cast<int>(itf.s_addr),
          Text(host), static_cast<int>(group.s_addr), port, nport);
    int sd = CreateUDPSocket();
    if (sd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = nport;
    // On Unix, binding to the group's address rather than the wildcard keeps out datagrams sent to
    // the same port at other addresses.
    addr.sin_addr = group;
    if (bind(sd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return CloseWithTrace(sd, "MakeMCASTConnection : bind failed with error (%d) %s");
    ip_mreq mreq{};
    mreq.imr_multiaddr = group;
    mreq.imr_interface = itf;
    // The membership belongs to the socket and ends when it is closed, so leaving the group takes
    // no separate step.
    if (setsockopt(sd, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&mreq), sizeof mreq) != 0)
        return CloseWithTrace(sd, "MakeMCASTConnection : setsockopt IP_ADD_MEMBERSHIP failed with error (%d) %s");
    return sd;
}

// Makes a sending socket on the given interface. It is never connected to the host, so the caller
// sends to the address and port returned in mcastaddr and mcastport. All four results are in
// network byte order.
int MakeUDPConnection(const char* intf, const char* host, int port, int ttl, unsigned long* sndaddr,
                      unsigned short* sndport, unsigned long* mcastaddr, unsigned short* mcastport) {
    uint16_t nport = htons(static_cast<uint16_t>(port));
    in_addr dest{}, itf{};
    dest.s_addr = static_cast<in_addr_t>(ResolveHost(host));
    itf.s_addr = static_cast<in_addr_t>(ResolveHost(intf));
    if (mcastport != nullptr) *mcastport = nport;
    if (mcastaddr != nullptr) *mcastaddr = dest.s_addr;
    DTDebg(0, "MakeUDPConnection(intf=%s[%d],host=%s[%d],port=%d[%d],ttl=%d)", Text(intf),
          static_cast<int>(itf.s_addr), Text(host), static_cast<int>(dest.s_addr), port, nport, ttl);
    int sd = CreateUDPSocket();
    if (sd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = itf;
    if (bind(sd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return CloseWithTrace(sd, "MakeUDPConnection : bind failed with error (%d) %s");
    sockaddr_in own{};
    // The bind left the port at 0 for the system to choose, so the real one can only be read back
    // after it.
    GetSocketAddr(sd, &own);
    if (sndaddr != nullptr) *sndaddr = own.sin_addr.s_addr;
    if (sndport != nullptr) *sndport = own.sin_port;
    if (setsockopt(sd, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&itf), sizeof itf) != 0)
        return CloseWithTrace(sd, "MakeUDPConnection : setsockopt IP_MULTICAST_IF failed with error (%d) %s");
    // The option takes a single byte here, so ttl has to lie between 0 and 255; 300 would be cut
    // to 44.
    unsigned char t = static_cast<unsigned char>(ttl);
    if (setsockopt(sd, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&t), sizeof t) != 0) {
        // Traced here and not through CloseWithTrace, whose format has no place for the ttl.
        int err = qvtcp::SocketErrno();
        DTDebg(0, "MakeUDPConnection : setsockopt IP_MULTICAST_TTL (%d) failed with error (%d) %s", ttl, err,
              std::strerror(err));
        qvtcp::CloseSocket(sd);
        return -1;
    }
    return sd;
}

}  // extern "C"
