// Helpers of the socket tests: captured trace lines, a name look-up that never asks DNS,
// loopback TCP pairs and a bounded wait.
#ifndef QVDT_TCPIP_TESTSUPPORT_H
#define QVDT_TCPIP_TESTSUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QVDT.h"
#include "TCPSys.h"
#include "TCPUtil.h"
#include "TestPeers.h"

namespace tcptest {

// Every transport debug line, whatever its level, while alive.
class TraceCapture {
public:
    TraceCapture() {
        static const bool started = DTInit() == 0;
        EXPECT_TRUE(started);
        Take();
        DTSetDebugLevel(0);
        DTSetDebugProc(&Sink);
    }
    ~TraceCapture() { DTSetDebugProc(nullptr); }
    static std::vector<std::pair<long, std::string>> Take() {
        std::lock_guard<std::mutex> g(Mutex());
        return std::exchange(Lines(), {});
    }
    // The level of the first line equal to text, -1 when none.
    static long LevelOf(const std::string& text) {
        std::lock_guard<std::mutex> g(Mutex());
        for (auto& [level, line] : Lines())
            if (line == text) return level;
        return -1;
    }

    // The level of the first line that contains text, -1 when none.
    static long LevelOfPart(const std::string& text) {
        std::lock_guard<std::mutex> g(Mutex());
        for (auto& [level, line] : Lines())
            if (line.find(text) != std::string::npos) return level;
        return -1;
    }

private:
    static std::mutex& Mutex() { static std::mutex m; return m; }
    static std::vector<std::pair<long, std::string>>& Lines() {
        static std::vector<std::pair<long, std::string>> v;
        return v;
    }
    static void Sink(DTDWORD level, char* text) {
        std::lock_guard<std::mutex> g(Mutex());
        Lines().emplace_back(level, text);
    }
};

// Names the tests know: "peer.test" and the machine's own name are 127.0.0.1; nothing else
// resolves, so no test ever reaches a name server.
inline bool FakeLookup(const char* name, in_addr* out) {
    char self[256] = {};
    gethostname(self, sizeof self - 1);
    if (std::strcmp(name, "peer.test") == 0 || std::strcmp(name, self) == 0) {
        out->s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    return false;
}

class FakeLookupScope {
public:
    FakeLookupScope() : previous_(qvtcp::SetLookupIPv4(&FakeLookup)) {}
    ~FakeLookupScope() { qvtcp::SetLookupIPv4(previous_); }

private:
    qvtcp::LookupProc previous_;
};

// A loopback TCP listener on an ephemeral port of 127.0.0.1, with the given backlog.
inline int Listener(int backlog, int* port) {
    int l = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, backlog) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return l;
}

inline sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket connected (or, with flags SOCK_NONBLOCK, connecting) to 127.0.0.1:port.
inline int ConnectLoopback(int port, int flags = 0) {
    int c = static_cast<int>(socket(AF_INET, SOCK_STREAM | flags, 0));
    sockaddr_in a = Loopback(port);
    int rc = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (flags == 0) {
        EXPECT_EQ(rc, 0);
    }
    return c;
}

// A connected loopback TCP pair: first the client end, then the accepted end.
inline std::pair<int, int> TcpPair() {
    int port = 0;
    int l = Listener(4, &port);
    int c = ConnectLoopback(port);
    int s = static_cast<int>(accept(l, nullptr, nullptr));
    qvtcp::CloseSocket(l);
    return {c, s};
}

// Polls cond every millisecond until it holds or the deadline (stretched on a loaded machine) passes.
template <class Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds deadline = std::chrono::milliseconds(3000)) {
    auto end = std::chrono::steady_clock::now() + qvtest::Scaled(deadline);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace tcptest

#endif
