// OSP over TCP: block compression against zlib's compress2 on the same blocks (the baseline);
// a 100-byte round trip through OSP (this process the client, a forked process the serving
// side) against a raw TCP ping-pong with the same wait; and one-way 100-byte messages packed in
// 32,760-byte blocks, compression off, against raw TCP in 32 KB writes; the round trip and the
// one-way flow also through the back end with tunnels (its raw tunnel).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "DTOSPTCPInternal.h"
#include "TCPUtil.h"

namespace {

// Blocks of trading-like text, 8 KB each, all different.
std::vector<std::string> Blocks() {
    std::vector<std::string> out;
    for (int b = 0; b < 16; ++b) {
        std::string s;
        for (int i = 0; s.size() < 8184; ++i)
            s += "ORD " + std::to_string(b * 1000 + i) + " BUY " + std::to_string(100 + i % 37) + " @ " +
                 std::to_string(99.5 + (i % 11) * 0.25) + "; ";
        s.resize(8184);
        out.push_back(s);
    }
    return out;
}

void BM_Compress2(benchmark::State& state) {
    const auto blocks = Blocks();
    std::vector<Bytef> out(compressBound(8184));
    size_t i = 0;
    for (auto _ : state) {
        const std::string& b = blocks[i++ % blocks.size()];
        uLongf len = out.size();
        compress2(out.data(), &len, reinterpret_cast<const Bytef*>(b.data()), b.size(), 1);
        benchmark::DoNotOptimize(len);
    }
}
BENCHMARK(BM_Compress2);

void BM_EncDecBufferCompress(benchmark::State& state) {
    const auto blocks = Blocks();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& b = blocks[i++ % blocks.size()];
        void* buf = const_cast<char*>(b.data());
        DTDWORD len = static_cast<DTDWORD>(b.size());
        benchmark::DoNotOptimize(osptcp::EncDecBuffer(DT_PROT_OSP, 1, 1, &buf, &len));
    }
}
BENCHMARK(BM_EncDecBufferCompress);

// --- Round trip ------------------------------------------------------------------------------

int Listener(int* port) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), len);
    listen(l, 4);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return l;
}

int ConnectLoopback(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

// Forks a raw peer that serves the accepted socket with serve, then exits; answers the child
// and, in *sock, this side's connected socket.
pid_t ForkRawPeer(void (*serve)(int), int* sock) {
    int port = 0;
    const int l = Listener(&port);
    const pid_t child = fork();
    if (child == 0) {
        serve(accept(l, nullptr, nullptr));
        _exit(0);
    }
    close(l);
    *sock = ConnectLoopback(port);
    return child;
}

void BM_RawTCPRoundTrip(benchmark::State& state) {
    int s = -1;
    const pid_t child = ForkRawPeer([](int s) {
        int on = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char b[100];
        for (;;) {
            size_t got = 0;
            while (got < sizeof b) {
                // Spins as the OSP side's pump does: a 0-second test, then a read.
                struct pollfd p = {s, POLLIN, 0};
                if (poll(&p, 1, 0) == 0) continue;
                const ssize_t n = read(s, b + got, sizeof b - got);
                if (n <= 0) _exit(0);
                got += static_cast<size_t>(n);
            }
            if (write(s, b, sizeof b) != sizeof b) _exit(0);
        }
    }, &s);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char b[100] = {};
    for (auto _ : state) {
        if (write(s, b, sizeof b) != sizeof b) break;
        size_t got = 0;
        while (got < sizeof b) {
            struct pollfd p = {s, POLLIN, 0};
            poll(&p, 1, 1000);  // the same wait as the OSP side: poll, then read
            const ssize_t n = read(s, b + got, sizeof b - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    close(s);
    waitpid(child, nullptr, 0);
}
BENCHMARK(BM_RawTCPRoundTrip)->UseRealTime();

DTDWORD g_lastConn = 0;
int g_got = 0;
DTDWORD Echo(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD, DTDWORD ConnID, DTDWORD) {
    if (Type == DT_EVENT_DATA) DTSendMessage(DT_PROT_OSP, ConnID, const_cast<void*>(Data), DataLen, nullptr, 0, 0);
    return 0;
}
DTDWORD Count(DTDWORD Type, const void*, DTDWORD, DTDWORD, DTDWORD ConnID, DTDWORD) {
    if (Type == DT_EVENT_DATA) {
        ++g_got;
        g_lastConn = ConnID;
    }
    return 0;
}

// The back end both sides load: the plain one, or the one with tunnels.
ProtPtr (*g_backEnd)() = GetOSP;

bool StartOSP(DTInterposeGetMessageProcPtr proc) {
    SetNewRecvOSPMessage();
    return DTInit() == 0 && DTLoadProtocol(g_backEnd()) == DT_PROT_OSP && DTInitProtocol(DT_PROT_OSP, 32768) == 0 &&
           DTOpenProtocol(DT_PROT_OSP) == 0 && DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, proc) == 0;
}

// Both ends on loopback: 32,760-byte blocks, no compression, alive blocks rare.
OSPInfoConnRec BenchInfo(int port) {
    OSPInfoConnRec info{};
    std::strcpy(info.Host, "127.0.0.1");
    info.remotePort = port;
    info.OSPP.MaxBlkLen = 32760;
    info.OSPP.MultiPlexed = 1;
    info.OSPP.AliveInterval = 600;
    return info;
}

// Forks the serving side: the library's listener, the pump spinning, proc given every event.
// Answers the child and the listener's port (0 when it did not start).
pid_t StartOSPServer(DTInterposeGetMessageProcPtr proc, int* port) {
    *port = 0;
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(pipefd[0]);
        if (!StartOSP(proc)) _exit(1);
        OSPInfoConnRec info = BenchInfo(0);
        const DTDWORD service = DTEnableConnections(DT_PROT_OSP, &info, CM_OSP);
        ConnPtr l = DTGetConnFromServiceID(DT_PROT_OSP, service, DT_CONN_LISTEN);
        struct sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(static_cast<int>(l->SocketID), reinterpret_cast<sockaddr*>(&a), &len);
        const int listenPort = ntohs(a.sin_port);
        if (write(pipefd[1], &listenPort, sizeof listenPort) != sizeof listenPort) _exit(1);
        close(pipefd[1]);
        for (;;) {
            DTRun();
            if (getppid() == 1) _exit(0);
            struct pollfd p = {-1, 0, 0};
            poll(&p, 0, 0);
        }
    }
    close(pipefd[1]);
    if (read(pipefd[0], port, sizeof *port) != sizeof *port) *port = 0;
    close(pipefd[0]);
    return child;
}

// This process's side: the socket to the forked server (32,760-byte blocks, no compression) and
// a channel on it; answers the channel, or -1.
DTDWORD OpenOSPChannel(int port, DTInterposeGetMessageProcPtr proc, DTDWORD* sock) {
    *sock = -1;
    if (port == 0 || !StartOSP(proc)) return -1;
    OSPInfoConnRec info = BenchInfo(port);
    *sock = DTOpenConnection(DT_PROT_OSP, &info, CM_OSP);
    return *sock > 0 ? DTOpenChannel(DT_PROT_OSP, *sock, CM_OSPNGSR, nullptr) : -1;
}

void StopOSPServer(pid_t child) {
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    while (DT != nullptr) DTShutDown();
}

void BM_OSPRoundTrip(benchmark::State& state) {
    int port = 0;
    const pid_t child = StartOSPServer(Echo, &port);
    DTDWORD sock = -1;
    const DTDWORD ch = OpenOSPChannel(port, Count, &sock);
    const int sd = static_cast<int>(DTGetSocketByConn(DT_PROT_OSP, sock));
    char b[100] = {};
    for (auto _ : state) {
        if (ch < 0) break;
        const int want = g_got + 1;
        DTSendMessage(DT_PROT_OSP, ch, b, sizeof b, nullptr, 0, 0);
        while (g_got < want) {
            struct pollfd p = {sd, POLLIN, 0};
            poll(&p, 1, 1000);  // poll, then run the pump
            DTRun();
        }
    }
    StopOSPServer(child);
}
BENCHMARK(BM_OSPRoundTrip)->UseRealTime();

// --- One-way throughput ----------------------------------------------------------------------

constexpr size_t kRawWrite = 32768;
// 100-byte messages a 32,760-byte block holds: each adds its 12-byte packet header.
constexpr int kMessagesPerBlock = (32760 - OSP_BLOCK_HEADER_LEN) / (100 + OSP_PACKET_HEADER_LEN);

void BM_RawTCPOneWay(benchmark::State& state) {
    int s = -1;
    const pid_t child = ForkRawPeer([](int s) {
        static char b[65536];
        while (read(s, b, sizeof b) > 0) {
        }
    }, &s);
    std::vector<char> b(kRawWrite, 'x');
    for (auto _ : state) {
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = write(s, b.data() + done, b.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done < b.size()) {
            state.SkipWithError("raw write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRawWrite));
    close(s);
    waitpid(child, nullptr, 0);
}
BENCHMARK(BM_RawTCPOneWay)->UseRealTime();

DTDWORD Ignore(DTDWORD, const void*, DTDWORD, DTDWORD, DTDWORD, DTDWORD) { return 0; }

// One iteration: a block's worth of messages queued without a write (so they are joined into one
// block), then the pump runs; while more than two blocks
// wait, the sender waits for the socket to take more, as a sender keeping its queue short does.
void BM_OSPOneWay(benchmark::State& state) {
    int port = 0;
    const pid_t child = StartOSPServer(Ignore, &port);
    DTDWORD sock = -1;
    const DTDWORD ch = OpenOSPChannel(port, Ignore, &sock);
    ConnPtr conn = ch > 0 ? DTGetConnFromID(DT_PROT_OSP, sock) : nullptr;
    const int sd = static_cast<int>(DTGetSocketByConn(DT_PROT_OSP, sock));
    char msg[100] = {};
    for (auto _ : state) {
        if (conn == nullptr) {
            state.SkipWithError("no OSP connection");
            break;
        }
        bool failed = false;
        for (int i = 0; i < kMessagesPerBlock && !failed; ++i)
            failed = DTSendMessage(DT_PROT_OSP, ch, msg, sizeof msg, nullptr, 0, -1) != 0;  // joined, written by the pump
        DTRun();
        while (!failed && DTGetNumElems(conn->LSnd) > 2) {
            struct pollfd p = {sd, POLLOUT, 0};
            poll(&p, 1, 1000);
            DTRun();
            failed = conn->Status == DT_CONN_BROKEN;
        }
        if (failed) {
            state.SkipWithError("OSP send failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessagesPerBlock * sizeof msg));
    state.counters["wire_bytes_per_iter"] = (kMessagesPerBlock * (100 + OSP_PACKET_HEADER_LEN)) + OSP_BLOCK_HEADER_LEN;
    StopOSPServer(child);
}
BENCHMARK(BM_OSPOneWay)->UseRealTime();

// The same two flows through the back end with tunnels.
template <void (*Flow)(benchmark::State&)>
void ThroughTunnels(benchmark::State& state) {
    g_backEnd = GetNGOSP;
    Flow(state);
    g_backEnd = GetOSP;
}
void BM_NGOSPRoundTrip(benchmark::State& state) { ThroughTunnels<BM_OSPRoundTrip>(state); }
BENCHMARK(BM_NGOSPRoundTrip)->UseRealTime();
void BM_NGOSPOneWay(benchmark::State& state) { ThroughTunnels<BM_OSPOneWay>(state); }
BENCHMARK(BM_NGOSPOneWay)->UseRealTime();

}  // namespace
