// Helpers of the OSP back end's tests: numbered messages (the same form the Python peer sends
// and checks), big-endian words, and a pair of connected local sockets (on Windows, which has no
// socket pairs, a loopback TCP pair).
#ifndef TESTS_QVDT_TCPIP_UNIX_OSPTESTWIRE_H
#define TESTS_QVDT_TCPIP_UNIX_OSPTESTWIRE_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "DTOSPTCP.h"
#include "TCPSys.h"
#include "TestPeers.h"

namespace osptest {

// Message seq of a run: its number as a big-endian word, then byte k = (seq + k) mod 256.
inline std::string Numbered(uint32_t seq, size_t size) {
    std::string m(size, '\0');
    for (size_t i = 0; i < 4 && i < size; ++i) m[i] = static_cast<char>(seq >> (24 - 8 * i));
    for (size_t k = 0; k + 4 < size; ++k) m[k + 4] = static_cast<char>((seq + k) & 0xFF);
    return m;
}

// Socket parameters: packets the block less its 12-byte header, alive messages on.
inline OSPSocketParamsRec SocketParams(DTUWORD maxBlk, DTUWORD interval, DTBYTE mux) {
    OSPSocketParamsRec p{};
    p.MaxBlkLen = maxBlk;
    p.MaxPckLen = maxBlk > 12 ? maxBlk - 12 : 0;
    p.MultiPlexed = mux;
    p.Alive = 1;
    p.AliveInterval = interval;
    return p;
}

// What opens a connection to host:port with the given parameters, or enables a listener on host
// (port 0: the kernel's choice).
inline OSPInfoConnRec ConnInfo(const char* host, DTDWORD port, const OSPSocketParamsRec& params) {
    OSPInfoConnRec info{};
    std::strncpy(info.Host, host, sizeof info.Host - 1);
    info.remotePort = port;
    info.OSPP = params;
    return info;
}

inline uint32_t Word(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Two connected stream sockets; the first non-blocking, as the back end's sockets are.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
#if defined(_WIN32)
        // Winsock counts its users: the pair is one of them while it lives.
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        const int l = static_cast<int>(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // A small receive buffer on the far end (inherited from the listener), so that, as with
        // a local pair, the sender's own buffer size decides when the pair is full.
        int rcvbuf = 4096;
        if (l >= 0) setsockopt(l, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
        if (l >= 0 && bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(l, 1) == 0 &&
            getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            a = static_cast<int>(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
            if (a >= 0 && connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                b = static_cast<int>(accept(l, nullptr, nullptr));
            int on = 1;
            if (b >= 0) setsockopt(a, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        }
        if (l >= 0) qvtcp::CloseSocket(l);
        if (b < 0 && a >= 0) {
            qvtcp::CloseSocket(a);
            a = -1;
        }
#else
        int fd[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0) {
            a = fd[0];
            b = fd[1];
        }
#endif
        if (a >= 0) qvtcp::SetNonBlocking(a, true);
    }
    ~SocketPair() {
        if (a >= 0) qvtcp::CloseSocket(a);
        if (b >= 0) qvtcp::CloseSocket(b);
#if defined(_WIN32)
        if (started) WSACleanup();
#endif
    }
#if defined(_WIN32)
    bool started = false;
#endif
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// Reads exactly n bytes from fd, waiting at most until the deadline (stretched on a loaded
// machine); fewer at end of data or when the deadline passes.
inline std::string ReadFor(int fd, size_t n, std::chrono::milliseconds limit) {
    const auto end = qvtest::DeadlineIn(limit);
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p = qvtcp::PollEntry(fd, POLLIN);
        if (qvtcp::PollSockets(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        const ssize_t got = qvtcp::Recv(fd, buf, want, 0);
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

}  // namespace osptest

#endif
