// The socket calls of the Windows build: Winsock's closesocket and ioctlsocket, its error codes
// in errno's terms, and poll over select (Winsock's WSAPoll refuses POLLPRI and does not report
// a failed connect). Local sockets are not offered.
#include <cstring>

#include "TCPSys.h"

namespace qvtcp {

namespace {

// Winsock's sets hold this many sockets: a longer list is tested in slices.
constexpr size_t kSetSize = FD_SETSIZE;

int PollSlice(pollfd* fds, size_t n, int timeout_ms) {
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    for (size_t i = 0; i < n; ++i) {
        fds[i].revents = 0;
        if (fds[i].fd == INVALID_SOCKET) continue;
        if ((fds[i].events & POLLIN) != 0) FD_SET(fds[i].fd, &rd);
        if ((fds[i].events & POLLOUT) != 0) FD_SET(fds[i].fd, &wr);
        // Winsock reports urgent data, and also a non-blocking connect that failed, here.
        if ((fds[i].events & (POLLPRI | POLLOUT)) != 0) FD_SET(fds[i].fd, &ex);
    }
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int r = select(0, &rd, &wr, &ex, timeout_ms < 0 ? nullptr : &tv);
    if (r == SOCKET_ERROR) return -1;
    int ready = 0;
    for (size_t i = 0; i < n; ++i) {
        pollfd& p = fds[i];
        if (FD_ISSET(p.fd, &rd)) p.revents |= POLLIN;
        if (FD_ISSET(p.fd, &wr)) p.revents |= POLLOUT;
        if (FD_ISSET(p.fd, &ex)) p.revents |= (p.events & POLLPRI) != 0 ? POLLPRI : POLLERR;
        if (p.revents != 0) ++ready;
    }
    return ready;
}

// Whether a single socket is one Winsock knows: select fails for the whole set otherwise.
bool IsSocket(SOCKET s) {
    int type = 0;
    int len = sizeof type;
    return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

}  // namespace

namespace {

// A socket handle a child process created by the host does not inherit; -1 (closed) when it
// cannot be made so.
int Private(SOCKET s) {
    if (s == INVALID_SOCKET) return -1;
    if (SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0) == 0) {
        const int err = WSAGetLastError();
        closesocket(s);
        WSASetLastError(err != 0 ? err : WSAEINVAL);
        return -1;
    }
    return static_cast<int>(s);
}

}  // namespace

int NewSocket(int family, int type, int protocol) { return Private(socket(family, type, protocol)); }

int AcceptSocket(int sd, sockaddr* peer, socklen_t* len) {
    int n = static_cast<int>(*len);
    const SOCKET s = accept(static_cast<SOCKET>(sd), peer, &n);
    *len = static_cast<socklen_t>(n);
    return Private(s);
}

int CloseSocket(int sd) { return closesocket(static_cast<SOCKET>(sd)) == 0 ? 0 : -1; }

int SocketErrno() {
    const int e = WSAGetLastError();
    switch (e) {
        case WSAEWOULDBLOCK: return EWOULDBLOCK;
        case WSAEINPROGRESS: return EINPROGRESS;
        case WSAEALREADY: return EALREADY;
        case WSAEINTR: return EINTR;
        case WSAEBADF:
        case WSAENOTSOCK: return EBADF;
        case WSAEINVAL: return EINVAL;
        case WSAEFAULT: return EFAULT;
        case WSAEACCES: return EACCES;
        case WSAEMFILE: return EMFILE;
        case WSAENOBUFS: return ENOBUFS;
        case WSAEADDRINUSE: return EADDRINUSE;
        case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
        case WSAECONNREFUSED: return ECONNREFUSED;
        case WSAETIMEDOUT: return ETIMEDOUT;
        case WSAENOTCONN: return ENOTCONN;
        case WSAEMSGSIZE: return EMSGSIZE;
        case WSAEHOSTUNREACH: return EHOSTUNREACH;
        case WSAENETUNREACH: return ENETUNREACH;
        // A reset, aborted or shut-down connection is a broken one, as EPIPE is on Linux.
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENETRESET:
        case WSAESHUTDOWN: return EPIPE;
        default: return e;
    }
}

int SetNonBlocking(int sd, bool on) {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(static_cast<SOCKET>(sd), FIONBIO, &mode) == 0 ? 0 : -1;
}

// Winsock cannot tell a socket's mode: the socket handed in is taken to be blocking, as a new
// one is.
int BeginNonBlocking(int sd, int* saved) {
    *saved = 0;
    return SetNonBlocking(sd, true);
}

int EndNonBlocking(int sd, int saved) { return SetNonBlocking(sd, saved != 0); }

int PollSockets(pollfd* fds, size_t n, int timeout_ms) {
    // Winsock's select refuses empty sets; poll over nothing only waits.
    if (n == 0) {
        Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
        return 0;
    }
    if (n == 1 && !IsSocket(fds[0].fd)) {
        fds[0].revents = POLLNVAL;
        return 1;
    }
    // Only one slice may wait: the others are tested as they are.
    int total = 0;
    for (size_t from = 0; from < n; from += kSetSize) {
        const size_t count = n - from < kSetSize ? n - from : kSetSize;
        const int r = PollSlice(fds + from, count, from == 0 && n <= kSetSize ? timeout_ms : 0);
        if (r < 0) return -1;
        total += r;
    }
    return total;
}

long BytesWaiting(int sd) {
    u_long n = 0;
    return ioctlsocket(static_cast<SOCKET>(sd), FIONREAD, &n) == 0 ? static_cast<long>(n) : -1;
}

bool LocalSocketAddress(int port, sockaddr_un*, socklen_t*) {
    DTDebg(5, "local socket for port %d: not offered on Windows", port);
    return false;
}

// Winsock marks a peer's orderly close as a hang-up when all it sent has been read; with bytes
// still waiting the close cannot be seen, and the peer counts as open.
bool PeerClosed(int sd) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(sd);
    p.events = POLLRDNORM;
    return WSAPoll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace qvtcp
