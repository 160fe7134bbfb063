// OSP over TCP against raw TCP, two processes on loopback (this one and a forked one, each pinned
// to its own CPU of the allowed set): block compression against compress2 on the same blocks; a
// round trip of 100 and 1000 bytes with both sides waiting in poll (the serving side's CPU per
// round trip reported); one-way 100-byte messages joined into 32,760-byte blocks on 1, 20 and 200
// connections against raw 32 KB writes (the receiver's CPU per message reported); compressed
// one-way against a raw sender and receiver that reuse one zlib stream each; a slow host's peak
// memory on 200 connections with and without a receive limit; and the round trip and one-way
// flow through the back end with tunnels.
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
#include <zlib.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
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

// --- Two processes -----------------------------------------------------------------------------

// Pins this process and a forked one to two different CPUs of the allowed set (taskset), so
// that the two ends never share a core; no-op with fewer than two CPUs allowed.
int g_cpus[2] = {-1, -1};
void ChooseCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < 2; ++c)
        if (CPU_ISSET(c, &set)) g_cpus[n++] = c;
    if (n < 2) g_cpus[0] = g_cpus[1] = -1;
}
void PinTo(int which) {
    if (g_cpus[which] < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(g_cpus[which], &set);
    sched_setaffinity(0, sizeof set, &set);
}
void PinBack() {
    if (g_cpus[0] < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(g_cpus[0], &set);
    CPU_SET(g_cpus[1], &set);
    sched_setaffinity(0, sizeof set, &set);
}

int Listener(int* port) {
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

int ConnectLoopback(int port) {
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
};
volatile sig_atomic_t g_stop = 0;

double CpuSeconds() {
    struct rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
// The receiver's CPU time when its first message came: what it spent on setting up (accepting,
// negotiating) is left out of its cost per message.
double g_cpuAtFirst = -1;
void FirstMessage() {
    if (g_cpuAtFirst < 0) g_cpuAtFirst = CpuSeconds();
}

// The forked side: serve runs until SIGTERM, then the report goes back through the pipe.
struct Child {
    pid_t pid = -1;
    int report = -1;
};
Child Fork(const std::function<long()>& serve) {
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
        if (write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    c.report = fds[0];
    PinTo(0);
    return c;
}
Report Stop(Child& c) {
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
bool ReadAll(int s, char* b, size_t n) {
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

bool WriteAll(int s, const char* b, size_t n) {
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
long RawSink(int l, int n, const std::function<void(int, const char*, size_t)>& take = nullptr) {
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

// --- Round trip ------------------------------------------------------------------------------
// Both sides wait with poll, then read: the raw pair with plain reads and writes, the OSP pair
// with the pump (DTRun) after each wake-up.

void BM_RawTCPRoundTrip(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    ChooseCpus();
    int port = 0;
    const int l = Listener(&port);
    Child child = Fork([&] {
        const int s = accept(l, nullptr, nullptr);
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> b(size);
        long n = 0;
        while (!g_stop && ReadAll(s, b.data(), size) && WriteAll(s, b.data(), size)) {
            FirstMessage();
            ++n;
        }
        return n;
    });
    close(l);
    const int s = ConnectLoopback(port);
    std::vector<char> b(size, 'r');
    for (auto _ : state) {
        if (!WriteAll(s, b.data(), size) || !ReadAll(s, b.data(), size)) {
            state.SkipWithError("raw round trip failed");
            break;
        }
    }
    close(s);
    const Report r = Stop(child);
    state.counters["server_ns_per_rt"] = r.messages > 0 ? r.cpuSeconds * 1e9 / static_cast<double>(r.messages) : 0;
}
BENCHMARK(BM_RawTCPRoundTrip)->Arg(100)->Arg(1000)->UseRealTime();

long g_got = 0;
DTDWORD Echo(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD, DTDWORD ConnID, DTDWORD) {
    if (Type == DT_EVENT_DATA) {
        FirstMessage();
        ++g_got;
        DTSendMessage(DT_PROT_OSP, ConnID, const_cast<void*>(Data), DataLen, nullptr, 0, 0);
    }
    return 0;
}
DTDWORD Count(DTDWORD Type, const void*, DTDWORD, DTDWORD, DTDWORD, DTDWORD) {
    if (Type == DT_EVENT_DATA) {
        FirstMessage();
        ++g_got;
    }
    return 0;
}
// The slow host: every message costs it about 5 microseconds; a limit, when set, is given to
// every connection that is established.
DTUDWORD g_limit = 0;
DTDWORD SlowCount(DTDWORD Type, const void*, DTDWORD, DTDWORD, DTDWORD ConnID, DTDWORD) {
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

unsigned long g_fdsFor = ~0UL;
bool StartOSP(DTInterposeGetMessageProcPtr proc) {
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
std::vector<struct pollfd> g_fds;
DTDWORD AddFd(DTDWORD, DTDWORD ConnID, unsigned long) {
    const DTDWORD sd = DTGetSocketByConn(DT_PROT_OSP, ConnID);
    if (sd >= 0 && sd != ConnID) g_fds.push_back({static_cast<int>(sd), POLLIN, 0});
    return 0;
}
// One turn of a host's loop: wait for any socket of the transport (at most ms), then the pump.
// The host takes the sockets again when the connections change.
void PollThenRun(int ms) {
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
Child StartOSPServer(DTInterposeGetMessageProcPtr proc, int* port, bool compress = false) {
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
std::vector<DTDWORD> OpenOSPChannels(int port, DTInterposeGetMessageProcPtr proc, int n, std::vector<DTDWORD>* socks,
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

Report StopOSPServer(Child& child) {
    const Report r = Stop(child);
    while (DT != nullptr) DTShutDown();
    return r;
}

void BM_OSPRoundTrip(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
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
BENCHMARK(BM_OSPRoundTrip)->Arg(100)->Arg(1000)->UseRealTime();

// --- One-way flows -------------------------------------------------------------------------------
// 100-byte messages joined into 32,760-byte blocks on n connections, against raw TCP in 32 KB
// writes on n connections; the receiver's CPU time per message is reported (receiver_ns_per_msg,
// a raw 100-byte unit counting as a message).

constexpr size_t kRawWrite = 32768;
// 100-byte messages a 32,760-byte block holds: each adds its 12-byte packet header.
constexpr int kMessagesPerBlock = (32760 - OSP_BLOCK_HEADER_LEN) / (100 + OSP_PACKET_HEADER_LEN);

void SetReceiverCounters(benchmark::State& state, const Report& r, double units) {
    state.counters["receiver_ns_per_msg"] = units > 0 ? r.cpuSeconds * 1e9 / units : 0;
    state.counters["receiver_rss_MB"] = static_cast<double>(r.maxRssKB) / 1024.0;
}

void BM_RawTCPOneWay(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    ChooseCpus();
    int port = 0;
    const int l = Listener(&port);
    Child child = Fork([&] { return RawSink(l, n); });
    close(l);
    std::vector<int> ss;
    for (int i = 0; i < n; ++i) ss.push_back(ConnectLoopback(port));
    std::vector<char> b(kRawWrite, 'x');
    for (auto _ : state) {
        for (int s : ss)
            if (!WriteAll(s, b.data(), b.size())) {
                state.SkipWithError("raw write failed");
                break;
            }
    }
    const double bytes = static_cast<double>(state.iterations()) * n * kRawWrite;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    for (int s : ss) close(s);
    const Report r = Stop(child);
    SetReceiverCounters(state, r, static_cast<double>(r.messages) / 100.0);
}
BENCHMARK(BM_RawTCPOneWay)->Arg(1)->Arg(20)->Arg(200)->UseRealTime();

DTDWORD Ignore(DTDWORD, const void*, DTDWORD, DTDWORD, DTDWORD, DTDWORD) { return 0; }

// Trading-like 100-byte texts, all different (they compress as such traffic does).
std::string Text(long i) {
    std::string s = "ORD " + std::to_string(i) + " BUY " + std::to_string(100 + i % 37) + " @ " +
                    std::to_string(99.5 + static_cast<double>(i % 11) * 0.25) + " ACC " + std::to_string(i * 7919 % 100003) +
                    "; ";
    while (s.size() < 100) s += "X";
    s.resize(100);
    return s;
}

// One iteration: on each connection a block's worth of messages queued without a write (so they
// are joined into one block), then the pump runs; while a connection has more than two blocks
// waiting, the sender waits for its socket, as a sender keeping its queues short does.
void OSPOneWay(benchmark::State& state, int n, bool compress, DTInterposeGetMessageProcPtr sink, DTUDWORD limit) {
    ChooseCpus();
    g_got = 0;
    g_limit = limit;
    int port = 0;
    Child child = StartOSPServer(sink, &port, compress);
    std::vector<DTDWORD> socks;
    const std::vector<DTDWORD> chs = OpenOSPChannels(port, Ignore, n, &socks, compress);
    std::vector<ConnPtr> conns;
    for (DTDWORD s : socks) conns.push_back(DTGetConnFromID(DT_PROT_OSP, s));
    std::vector<std::string> texts;
    for (int i = 0; i < 4096; ++i) texts.push_back(Text(i));
    long next = 0;
    for (auto _ : state) {
        if (chs.empty()) {
            state.SkipWithError("no OSP connection");
            break;
        }
        bool failed = false;
        for (size_t c = 0; c < chs.size() && !failed; ++c)
            for (int i = 0; i < kMessagesPerBlock && !failed; ++i) {
                std::string& m = texts[static_cast<size_t>(next++ % 4096)];
                failed = DTSendMessage(DT_PROT_OSP, chs[c], m.data(), 100, nullptr, 0, -1) != 0;
            }
        DTRun();
        for (size_t c = 0; c < conns.size() && !failed; ++c) {
            while (!failed && DTGetNumElems(conns[c]->LSnd) > 2) {
                struct pollfd p = {static_cast<int>(conns[c]->SocketID), POLLOUT, 0};
                poll(&p, 1, 1000);
                DTRun();
                failed = conns[c]->Status == DT_CONN_BROKEN;
            }
        }
        if (failed) {
            state.SkipWithError("OSP send failed");
            break;
        }
    }
    const double messages = static_cast<double>(state.iterations()) * n * kMessagesPerBlock;
    state.SetBytesProcessed(static_cast<int64_t>(messages * 100));
    // Whatever is still queued goes out before the receiver is asked what it took.
    for (int i = 0; i < 2000; ++i) {
        bool queued = false;
        for (ConnPtr c : conns) queued = queued || DTGetNumElems(c->LSnd) > 0;
        if (!queued) break;
        PollThenRun(1);
    }
    usleep(200000);
    const Report r = StopOSPServer(child);
    SetReceiverCounters(state, r, static_cast<double>(r.messages));
    state.counters["delivered_share"] = messages > 0 ? static_cast<double>(r.messages) / messages : 0;
}

void BM_OSPOneWay(benchmark::State& state) { OSPOneWay(state, static_cast<int>(state.range(0)), false, Count, 0); }
BENCHMARK(BM_OSPOneWay)->Arg(1)->Arg(20)->Arg(200)->UseRealTime();

// --- Compressed one-way --------------------------------------------------------------------------
// The raw baseline packs 32 KB of the same texts with one deflate stream reused (reset per
// chunk, level 1) and the receiver unpacks them with one inflate stream reused.

void BM_RawZlibOneWay(benchmark::State& state) {
    ChooseCpus();
    int port = 0;
    const int l = Listener(&port);
    Child child = Fork([&] {
        z_stream in{};
        inflateInit(&in);
        static Bytef out[65536];
        std::string pending;
        long units = 0;
        const long got = RawSink(l, 1, [&](int, const char* b, size_t n) {
            pending.append(b, n);
            while (pending.size() >= 4) {
                const uint32_t len = (static_cast<uint8_t>(pending[0]) << 24) | (static_cast<uint8_t>(pending[1]) << 16) |
                                     (static_cast<uint8_t>(pending[2]) << 8) | static_cast<uint8_t>(pending[3]);
                if (pending.size() < 4 + len) break;
                inflateReset(&in);
                in.next_in = reinterpret_cast<Bytef*>(pending.data() + 4);
                in.avail_in = len;
                in.next_out = out;
                in.avail_out = sizeof out;
                inflate(&in, Z_FINISH);
                units += static_cast<long>(in.total_out) / 100;
                pending.erase(0, 4 + len);
            }
        });
        (void)got;
        inflateEnd(&in);
        return units * 100;
    });
    close(l);
    const int s = ConnectLoopback(port);
    z_stream d{};
    deflateInit(&d, 1);
    std::string chunk;
    for (int i = 0; static_cast<int>(chunk.size()) < static_cast<int>(kRawWrite) - 100; ++i) chunk += Text(i);
    std::vector<Bytef> out(compressBound(chunk.size()) + 4);
    // Different texts each time, as the OSP flow sends: chunks made before the run.
    std::vector<std::string> chunks(16, chunk);
    long next = 0;
    for (auto& c : chunks)
        for (size_t i = 0; i + 100 <= c.size(); i += 100) std::memcpy(c.data() + i, Text(next++ % 4096).data(), 100);
    size_t turn = 0;
    for (auto _ : state) {
        std::string& cur = chunks[turn++ % chunks.size()];
        deflateReset(&d);
        d.next_in = reinterpret_cast<Bytef*>(cur.data());
        d.avail_in = static_cast<uInt>(chunk.size());
        d.next_out = out.data() + 4;
        d.avail_out = static_cast<uInt>(out.size() - 4);
        deflate(&d, Z_FINISH);
        const uint32_t len = static_cast<uint32_t>(d.total_out);
        out[0] = static_cast<Bytef>(len >> 24);
        out[1] = static_cast<Bytef>(len >> 16);
        out[2] = static_cast<Bytef>(len >> 8);
        out[3] = static_cast<Bytef>(len);
        if (!WriteAll(s, reinterpret_cast<char*>(out.data()), len + 4)) {
            state.SkipWithError("raw write failed");
            break;
        }
    }
    deflateEnd(&d);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
    close(s);
    usleep(200000);
    const Report r = Stop(child);
    SetReceiverCounters(state, r, static_cast<double>(r.messages) / 100.0);
}
BENCHMARK(BM_RawZlibOneWay)->UseRealTime();

void BM_OSPCompressedOneWay(benchmark::State& state) { OSPOneWay(state, 1, true, Count, 0); }
BENCHMARK(BM_OSPCompressedOneWay)->UseRealTime();

// --- Memory of a receiver that falls behind ------------------------------------------------------
// 200 busy connections into a host that spends about 5 us on each message, with no receive
// limit (0) and with a limit of 2 blocks per connection; receiver_rss_MB is its peak.
void BM_OSPSlowHost(benchmark::State& state) { OSPOneWay(state, 200, false, SlowCount, static_cast<DTUDWORD>(state.range(0))); }
BENCHMARK(BM_OSPSlowHost)->Arg(0)->Arg(2)->Iterations(20)->UseRealTime();

// The same two flows through the back end with tunnels.
template <void (*Flow)(benchmark::State&)>
void ThroughTunnels(benchmark::State& state) {
    g_backEnd = GetNGOSP;
    Flow(state);
    g_backEnd = GetOSP;
}
void BM_NGOSPRoundTrip(benchmark::State& state) { ThroughTunnels<BM_OSPRoundTrip>(state); }
BENCHMARK(BM_NGOSPRoundTrip)->Arg(100)->UseRealTime();
void BM_NGOSPOneWay(benchmark::State& state) { ThroughTunnels<BM_OSPOneWay>(state); }
BENCHMARK(BM_NGOSPOneWay)->Arg(1)->UseRealTime();

}  // namespace
