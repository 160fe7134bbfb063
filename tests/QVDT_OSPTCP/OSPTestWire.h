// Helpers of the OSP back end's tests: numbered messages (the same form the Python peer sends
// and checks), big-endian words, and a pair of connected local sockets.
#ifndef TESTS_QVDT_TCPIP_UNIX_OSPTESTWIRE_H
#define TESTS_QVDT_TCPIP_UNIX_OSPTESTWIRE_H

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace osptest {

// Message seq of a run: its number as a big-endian word, then byte k = (seq + k) mod 256.
inline std::string Numbered(uint32_t seq, size_t size) {
    std::string m(size, '\0');
    for (size_t i = 0; i < 4 && i < size; ++i) m[i] = static_cast<char>(seq >> (24 - 8 * i));
    for (size_t k = 0; k + 4 < size; ++k) m[k + 4] = static_cast<char>((seq + k) & 0xFF);
    return m;
}

inline uint32_t Word(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Two connected stream sockets; the first non-blocking, as the back end's sockets are.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fd[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0) {
            a = fd[0];
            b = fd[1];
            fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
        }
    }
    ~SocketPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// Reads exactly n bytes from fd, waiting at most until the deadline; fewer at end of data or
// when the deadline passes.
inline std::string ReadFor(int fd, size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        const ssize_t got = read(fd, buf, want);
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

}  // namespace osptest

#endif
