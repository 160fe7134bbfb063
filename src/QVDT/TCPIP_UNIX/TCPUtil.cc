// Single-socket readiness tests, connection state, options, the bind host, addresses and
// closing. The readiness tests use poll, so any socket number works, and answer as a select
// on the one socket would, including its error answers.
#include "TCPUtil.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>

#include "../DTInternal.h"
#include "TCPSys.h"

namespace {

char* _DTTCPHostBind = nullptr;
int _DTTCPHostBindAny = 0;
int gfast = 1;
int _TimeOutKilling = 0;
#if !defined(_WIN32)
struct sigaction gPreviousSigPipe;
#endif

// 1 ready, 0 not, -1 the test itself failed (errno says why). Events as select sees them:
// an error or hang-up makes a socket readable, an error makes it writable. An interrupted wait
// waits again for what is left of its time: a storm of signals must not end it early, where
// its error answer ("ready") would spin the caller.
int PollOne(int sd, short events, int timeout_ms) {
    if (sd < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd p = qvtcp::PollEntry(sd, events);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    errno = 0;
    int n = qvtcp::PollSockets(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR && timeout_ms > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        n = qvtcp::PollSockets(&p, 1, static_cast<int>(left.count()));
    }
    if (n <= 0) return n;
    if ((p.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    short seen = events;
    if ((events & POLLIN) != 0) seen |= POLLERR | POLLHUP;
    if ((events & POLLOUT) != 0) seen |= POLLERR;
    return (p.revents & seen) != 0 ? 1 : 0;
}

// The answer of a test whose failure means "ready" (1) or "not" (0).
int Answer(int sd, short events, int timeout_ms, int on_error) {
    int r = PollOne(sd, events, timeout_ms);
    return r < 0 ? on_error : r;
}

int SetIntOption(int sd, int level, int name, int value, const char* label) {
    if (setsockopt(sd, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        DTDebg(10, "setsockopt %s: sd=%d - %s", label, sd, SocketError(qvtcp::SocketErrno()));
        return -1;
    }
    return 0;
}

#if !defined(_WIN32)
void SigPipeHandler(int) {}
#endif

}  // namespace

namespace {

// The transport core closes connections whose socket this test finds gone (DTCleanDirtySck):
// the check is in place as soon as the socket layer is part of the program.
[[maybe_unused]] const bool g_socketCheckInstalled = [] {
    qvdt::SetSocketValidCheck([](DTDWORD sd) { return SckIsGood(static_cast<int>(sd)) != 0; });
    return true;
}();

}  // namespace

extern "C" {

int WaitToSend(int sd) { return Answer(sd, POLLOUT, 1000, 1); }
int ReadyToSend(int sd) { return Answer(sd, POLLOUT, 0, 1); }
int WaitToRecv(int sd) { return Answer(sd, POLLIN, 1000, 1); }
int ReadyToRecv(int sd) { return Answer(sd, POLLIN, 0, 1); }
int ConnectPending(int sd) { return Answer(sd, POLLIN, 0, 0); }
int PendingExcept(int sd) { return Answer(sd, POLLPRI, 0, 1); }

int SckIsGood(int sd) {
    if (PollOne(sd, POLLIN, 0) >= 0) return 1;
    return errno == EINTR ? 1 : 0;
}

long NumBytesToRead(int sd) {
    const long n = qvtcp::BytesWaiting(sd);
    return n < 0 ? 0 : n;
}

int ConnectionIsDown(int sd) { return PollOne(sd, POLLIN, 0) == 1 && NumBytesToRead(sd) == 0 ? 1 : 0; }

char* SocketError(int err) {
    static char text[256];
    std::snprintf(text, sizeof text, "%d-%s", err, std::strerror(err));
    return text;
}

int SetSocketAsync(int sd, int Asyn) {
    if (qvtcp::SetNonBlocking(sd, Asyn != 0) != 0) {
        DTDebg(10, "ioctl FIONBIO: sd=%d - %s", sd, SocketError(qvtcp::SocketErrno()));
        return -1;
    }
    return 0;
}

int SetSockFast(int sd) {
    if (gfast == 0) return 0;
    return SetIntOption(sd, IPPROTO_TCP, TCP_NODELAY, gfast, "TCP_NODELAY");
}

int SetSocketReuseAddress(int sd, int OnOff) {
    return SetIntOption(sd, SOL_SOCKET, SO_REUSEADDR, OnOff, "SO_REUSEADDR");
}

int SetSocketLinger(int sd, int OnOff) {
    linger l{};
    l.l_onoff = OnOff != 0 ? 1 : 0;
    l.l_linger = OnOff != 0 ? 120 : 0;
    if (setsockopt(sd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) != 0) {
        DTDebg(10, "setsockopt SO_LINGER: sd=%d - %s", sd, SocketError(qvtcp::SocketErrno()));
        return -1;
    }
    return 0;
}

// Linux keeps its own buffer sizes, Nagle setting and listener address reuse.
int SetSockBSize(int, int) { return 0; }
int SetSocketDelay(int) { return 0; }
int SetSockReuseAddress(int, int) { return 0; }

void DTSetFastConn(int fastflag) { gfast = fastflag; }

#if defined(_WIN32)
// Winsock is started and stopped by the platform layer; it raises no signal on a broken pipe.
void SetSigPipe(void) {}
#else
int StartSockLib(void) { return 0; }
int StopSockLib(void) { return 0; }

void SetSigPipe(void) {
    struct sigaction sa {};
    sa.sa_handler = SigPipeHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, &gPreviousSigPipe);
}
#endif

void DTTCPSetHostBind(const char* Host) {
    std::free(_DTTCPHostBind);
    _DTTCPHostBind = Host != nullptr ? strdup(Host) : nullptr;
}

void DTTCPSetHostBindAny(int Any) { _DTTCPHostBindAny = Any; }

const char* DTGetHostBind(const char* Host) {
    if (_DTTCPHostBindAny != 0) return nullptr;
    if (Host != nullptr && Host[0] != '\0') return Host;
    return _DTTCPHostBind;
}

void BuildDotAddr(char* Host, const void* Data) {
    if (Host == nullptr) return;
    const auto* b = static_cast<const unsigned char*>(Data);
    std::sprintf(Host, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

unsigned long ResolveHost(const char* host) {
    in_addr a{};
    return qvtcp::ResolveIPv4(host, &a) ? a.s_addr : 0;
}

int GetSocketAddr(int skt, struct sockaddr_in* addr) {
    socklen_t len = sizeof *addr;
    if (getsockname(skt, reinterpret_cast<sockaddr*>(addr), &len) != 0) return 1;
    char name[256];
    if (gethostname(name, sizeof name) != 0) return 1;
    name[sizeof name - 1] = '\0';
    in_addr a{};
    if (!qvtcp::LookupIPv4(name, &a)) return 1;
    addr->sin_addr = a;
    return 0;
}

}  // extern "C"

namespace qvtcp {

ClosedSocket CloseWithCall(int sd) {
    ClosedSocket r{};
    if ((r.shut = shutdown(sd, SHUT_RDWR)) != 0) r.shutErr = SocketErrno();
    if (qvdt::CallRunning()) {
        qvdt::ReleaseLater([](void* s) { CloseSocket(static_cast<int>(reinterpret_cast<intptr_t>(s))); },
                           reinterpret_cast<void*>(static_cast<intptr_t>(sd)), true);
    } else if ((r.close = CloseSocket(sd)) != 0) {
        r.closeErr = SocketErrno();
    }
    return r;
}

}  // namespace qvtcp

extern "C" {

int KillSocket(int sd) {
    if (_TimeOutKilling != 0) (void)!qvtcp::Send(sd, "KILL", 4, MSG_NOSIGNAL);
    const qvtcp::ClosedSocket r = qvtcp::CloseWithCall(sd);
    const int rs = r.shut, es = r.shutErr, rc = r.close, ec = r.closeErr;
    char shut[256];
    std::snprintf(shut, sizeof shut, "%s", SocketError(es));
    DTDebg(5, "SHUTDOWN: sd=%d RetCode=%d - %s CLOSE: sd=%d RetCode=%d - %s", sd, rs, shut, sd, rc, SocketError(ec));
    return rc;
}

void DTTCPTimeOutKilling(int OnOff) { _TimeOutKilling = OnOff; }

}  // extern "C"
