// Two processes on loopback for the transport benchmarks: a forked serving side pinned to its own
// CPU, the library's OSP transport on both ends with a host loop of poll, then the pump, and the
// OSP round trip itself, so that every benchmark program that compares against the transport's
// round trip measures it with this same code.
#ifndef BENCH_OSPPAIR_H
#define BENCH_OSPPAIR_H

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DTOSPTCPInternal.h"
#include "TCPUtil.h"

namespace osppair {
// --- Two processes -----------------------------------------------------------------------------

// Pins this process and a forked one to two different CPUs of the allowed set (taskset), so
// that the two ends never share a core; no-op with fewer than two CPUs allowed.
inline int g_cpus[2] = {-1, -1};
inline void ChooseCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < 2; ++c)
        if (CPU_ISSET(c, &set)) g_cpus[n++] = c;
    if (n < 2) g_cpus[0] = g_cpus[1] = -1;
}
inline void PinTo(int which) {
    if (g_cpus[which] < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(g_cpus[which], &set);
    sched_setaffinity(0, sizeof set, &set);
}
inline void PinBack() {
    if (g_cpus[0] < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(g_cpus[0], &set);
    CPU_SET(g_cpus[1], &set);
    sched_setaffinity(0, sizeof set, &set);
}

inline int Listener(int* port) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), len);
    listen(l, 512);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return l;
}

inline int ConnectLoopback(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// What a forked receiver reports when told to stop: its CPU time and what it received.
struct Report {
    double cpuSeconds = 0;
    long messages = 0;
    long maxRssKB = 0;
    long waits = 0;  // voluntary context switches: the times it slept for want of work
};
inline volatile sig_atomic_t g_stop = 0;

inline double CpuSeconds() {
    struct rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
// The receiver's CPU time when its first message came: what it spent on setting up (accepting,
// negotiating) is left out of its cost per message.
inline double g_cpuAtFirst = -1;
inline void FirstMessage() {
    if (g_cpuAtFirst < 0) g_cpuAtFirst = CpuSeconds();
}

// The forked side: serve runs until SIGTERM, then the report goes back through the pipe.
struct Child {
    pid_t pid = -1;
    int report = -1;
};
inline Child Fork(const std::function<long()>& serve) {
    int fds[2];
    Child c;
    if (pipe(fds) != 0) return c;
    c.pid = fork();
    if (c.pid == 0) {
        close(fds[0]);
        PinTo(1);
        g_cpuAtFirst = -1;  // not the parent's
        struct sigaction sa{};
        sa.sa_handler = [](int) { g_stop = 1; };
        sigaction(SIGTERM, &sa, nullptr);
        const long n = serve();
        struct rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        Report r;
        r.cpuSeconds = CpuSeconds() - (g_cpuAtFirst < 0 ? 0 : g_cpuAtFirst);
        r.messages = n;
        r.maxRssKB = ru.ru_maxrss;
        r.waits = ru.ru_nvcsw;
        if (write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    c.report = fds[0];
    PinTo(0);
    return c;
}
inline Report Stop(Child& c) {
    Report r;
    if (c.pid <= 0) return r;
    kill(c.pid, SIGTERM);
    if (read(c.report, &r, sizeof r) != sizeof r) r = Report{};
    close(c.report);
    waitpid(c.pid, nullptr, 0);
    c.pid = -1;
    PinBack();
    return r;
}

// Reads until n bytes came, waiting with poll before each read; false at end of data.
inline bool ReadAll(int s, char* b, size_t n) {
    size_t got = 0;
    while (got < n) {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        const ssize_t r = read(s, b + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

inline bool WriteAll(int s, const char* b, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(s, b + done, n - done);
        if (w < 0 && errno == EAGAIN) {
            struct pollfd p = {s, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Raw receiver of n connections: accepts them, then polls them all and reads whatever comes.
inline long RawSink(int l, int n, const std::function<void(int, const char*, size_t)>& take = nullptr) {
    std::vector<struct pollfd> fds;
    for (int i = 0; i < n; ++i) fds.push_back({accept(l, nullptr, nullptr), POLLIN, 0});
    static char b[65536];
    long bytes = 0;
    while (!g_stop) {
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (auto& p : fds) {
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t r = read(p.fd, b, sizeof b);
            if (r <= 0) {
                p.fd = -1;
                continue;
            }
            FirstMessage();
            bytes += r;
            if (take) take(p.fd, b, static_cast<size_t>(r));
        }
    }
    return bytes;
}

inline long g_got = 0;
inline DTDWORD Echo(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD, DTDWORD ConnID, DTDWORD) {
    if (Type == DT_EVENT_DATA) {
        FirstMessage();
        ++g_got;
        DTSendMessage(DT_PROT_OSP, ConnID, const_cast<void*>(Data), DataLen, nullptr, 0, 0);
    }
    return 0;
}
inline DTDWORD Count(DTDWORD Type, const void*, DTDWORD, DTDWORD, DTDWORD, DTDWORD) {
    if (Type == DT_EVENT_DATA) {
        FirstMessage();
        ++g_got;
    }
    return 0;
}
// The slow host: every message costs it about 5 microseconds; a limit, when set, is given to
// every connection that is established.
inline DTUDWORD g_limit = 0;
inline DTDWORD SlowCount(DTDWORD Type, const void*, DTDWORD, DTDWORD, DTDWORD ConnID, DTDWORD) {
    if (Type == DT_EVENT_ESTABLISHED && g_limit != 0 && ConnID <= 0xFFFF) DTSetMaxRcvQueueSize(DT_PROT_OSP, ConnID, g_limit);
    if (Type == DT_EVENT_DATA) {
        FirstMessage();
        ++g_got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    return 0;
}

// The back end both sides load: the plain one, or the one with tunnels.
ProtPtr (*g_backEnd)() = GetOSP;

inline unsigned long g_fdsFor = ~0UL;
inline bool StartOSP(DTInterposeGetMessageProcPtr proc) {
    SetNewRecvOSPMessage();
    g_fdsFor = ~0UL;
    return DTInit() == 0 && DTLoadProtocol(g_backEnd()) == DT_PROT_OSP && DTInitProtocol(DT_PROT_OSP, 32768) == 0 &&
           DTOpenProtocol(DT_PROT_OSP) == 0 && DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, proc) == 0;
}

// Both ends on loopback: 32,760-byte blocks, compression as asked, alive blocks rare.
OSPInfoConnRec BenchInfo(int port, bool compress = false) {
    OSPInfoConnRec info{};
    std::strcpy(info.Host, "127.0.0.1");
    info.remotePort = port;
    info.OSPP.MaxBlkLen = 32760;
    info.OSPP.MultiPlexed = compress ? 0xAA : 1;
    info.OSPP.Alive = 1;
    info.OSPP.AliveInterval = 600;
    return info;
}

// The sockets of the transport, for a host's poll.
inline std::vector<struct pollfd> g_fds;
inline DTDWORD AddFd(DTDWORD, DTDWORD ConnID, unsigned long) {
    const DTDWORD sd = DTGetSocketByConn(DT_PROT_OSP, ConnID);
    if (sd >= 0 && sd != ConnID) g_fds.push_back({static_cast<int>(sd), POLLIN, 0});
    return 0;
}
// One turn of a host's loop: wait for any socket of the transport (at most ms), then the pump.
// The host takes the sockets again when the connections change.
inline void PollThenRun(int ms) {
    ProtPtr p = DTGetProt(DT_PROT_OSP, nullptr);
    const unsigned long conns = p != nullptr ? static_cast<unsigned long>(DTGetNumElems(p->LConn)) : 0;
    if (conns != g_fdsFor) {
        g_fds.clear();
        DTEnumForSelect(DT_PROT_OSP, AddFd, 0);
        g_fdsFor = conns;
    }
    poll(g_fds.data(), g_fds.size(), ms);
    DTRun();
}

// Forks the serving side: the library's listener, then a host loop (poll, then the pump) with
// proc given every event. Answers the child and the listener's port.
// A serve loop, when given, runs in place of the host loop once the listener is up.
inline Child StartOSPServer(DTInterposeGetMessageProcPtr proc, int* port, bool compress = false,
                            const std::function<void()>& serve = nullptr) {
    *port = 0;
    int pipefd[2];
    if (pipe(pipefd) != 0) return Child{};
    Child child = Fork([&]() -> long {
        close(pipefd[0]);
        if (!StartOSP(proc)) _exit(1);
        OSPInfoConnRec info = BenchInfo(0, compress);
        const DTDWORD service = DTEnableConnections(DT_PROT_OSP, &info, CM_OSP);
        ConnPtr l = DTGetConnFromServiceID(DT_PROT_OSP, service, DT_CONN_LISTEN);
        struct sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(static_cast<int>(l->SocketID), reinterpret_cast<sockaddr*>(&a), &len);
        const int listenPort = ntohs(a.sin_port);
        if (write(pipefd[1], &listenPort, sizeof listenPort) != sizeof listenPort) _exit(1);
        close(pipefd[1]);
        if (serve)
            serve();
        else
            for (long pass = 0; !g_stop && (++pass % 4096 != 0 || getppid() != 1);) PollThenRun(100);
        return g_got;
    });
    close(pipefd[1]);
    if (read(pipefd[0], port, sizeof *port) != sizeof *port) *port = 0;
    close(pipefd[0]);
    return child;
}

// This process's side: n sockets to the forked server and a channel on each; answers the
// channels (empty when one could not be opened) and, in socks, the sockets.
inline std::vector<DTDWORD> OpenOSPChannels(int port, DTInterposeGetMessageProcPtr proc, int n, std::vector<DTDWORD>* socks,
                                     bool compress = false) {
    std::vector<DTDWORD> chs;
    if (port == 0 || !StartOSP(proc)) return chs;
    for (int i = 0; i < n; ++i) {
        OSPInfoConnRec info = BenchInfo(port, compress);
        const DTDWORD sock = DTOpenConnection(DT_PROT_OSP, &info, CM_OSP);
        const DTDWORD ch = sock > 0 ? DTOpenChannel(DT_PROT_OSP, sock, CM_OSPNGSR, nullptr) : -1;
        if (ch < 0) return {};
        socks->push_back(sock);
        chs.push_back(ch);
    }
    return chs;
}

inline Report StopOSPServer(Child& child) {
    const Report r = Stop(child);
    while (DT != nullptr) DTShutDown();
    return r;
}
// The OSP round trip of size-byte messages: a forked echoing server, one channel to it, each
// iteration one message out and its echo back through the pump.
inline void OSPRoundTrip(benchmark::State& state, size_t size) {
    ChooseCpus();
    int port = 0;
    Child child = StartOSPServer(Echo, &port);
    std::vector<DTDWORD> socks;
    const std::vector<DTDWORD> chs = OpenOSPChannels(port, Count, 1, &socks);
    g_got = 0;
    std::vector<char> b(size, 'o');
    for (auto _ : state) {
        if (chs.empty()) {
            state.SkipWithError("no OSP connection");
            break;
        }
        const long want = g_got + 1;
        DTSendMessage(DT_PROT_OSP, chs[0], b.data(), static_cast<DTDWORD>(size), nullptr, 0, 0);
        while (g_got < want) PollThenRun(1000);
    }
    const Report r = StopOSPServer(child);
    state.counters["server_ns_per_rt"] = r.messages > 0 ? r.cpuSeconds * 1e9 / static_cast<double>(r.messages) : 0;
}

}  // namespace osppair

#endif
