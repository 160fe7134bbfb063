// OSP over TCP against raw TCP, two processes on loopback (this one and a forked one, each pinned
// to its own CPU of the allowed set): block compression against compress2 on the same blocks; a
// round trip of 100 and 1000 bytes with both sides waiting in poll (the serving side's CPU per
// round trip reported); one-way 100-byte messages joined into 32,760-byte blocks on 1, 20 and 200
// connections against raw 32 KB writes (the receiver's CPU per message reported); the same
// receiver in step with its sender, one block at a time, for its instruction count; compressed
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

#include "BenchIterations.h"
#include "DTOSPTCPInternal.h"
#include "OSPPair.h"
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

using namespace osppair;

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

void BM_OSPRoundTrip(benchmark::State& state) { OSPRoundTrip(state, static_cast<size_t>(state.range(0))); }
BENCHMARK(BM_OSPRoundTrip)->Arg(100)->Arg(1000)->UseRealTime()->Apply(qvbench::Counted);

// --- One-way flows -------------------------------------------------------------------------------
// 100-byte messages joined into 32,760-byte blocks on n connections, against raw TCP in 32 KB
// writes on n connections; the receiver's CPU time per message is reported (receiver_ns_per_msg,
// a raw 100-byte unit counting as a message), and per 32 KB written how often each side slept and
// the sender's system time: a run where the receiver sleeps after most blocks is one where the
// sender pays a wake-up with most writes.

constexpr size_t kRawWrite = 32768;
// 100-byte messages a 32,760-byte block holds: each adds its 12-byte packet header.
constexpr int kMessagesPerBlock = (32760 - OSP_BLOCK_HEADER_LEN) / (100 + OSP_PACKET_HEADER_LEN);

void SetReceiverCounters(benchmark::State& state, const Report& r, double units) {
    state.counters["receiver_ns_per_msg"] = units > 0 ? r.cpuSeconds * 1e9 / units : 0;
    state.counters["receiver_rss_MB"] = static_cast<double>(r.maxRssKB) / 1024.0;
}

// What the sender asked of the system over the timed loop, per 32 KB written (a raw write, a
// joined block): how often it slept (voluntary context switches: in poll or a blocked write,
// waiting for the receiver) and its system time (the writes, and the loopback's delivery and
// wake-ups, which the sending side pays for); beside it how often the receiver slept.
class SenderUsage {
public:
    SenderUsage() : start_(Now()) {}
    void Stop() { end_ = Now(); }
    void SetCounters(benchmark::State& state, const Report& r, double writes) const {
        if (writes <= 0) return;
        const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
        state.counters["sender_waits_per_write"] = static_cast<double>(end_.ru_nvcsw - start_.ru_nvcsw) / writes;
        state.counters["sender_sys_us_per_write"] = (secs(end_.ru_stime) - secs(start_.ru_stime)) * 1e6 / writes;
        state.counters["receiver_waits_per_write"] = static_cast<double>(r.waits) / writes;
    }

private:
    static struct rusage Now() {
        struct rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return ru;
    }
    struct rusage start_, end_{};
};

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
    SenderUsage usage;
    for (auto _ : state) {
        for (int s : ss)
            if (!WriteAll(s, b.data(), b.size())) {
                state.SkipWithError("raw write failed");
                break;
            }
    }
    usage.Stop();
    const double bytes = static_cast<double>(state.iterations()) * n * kRawWrite;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    for (int s : ss) close(s);
    const Report r = Stop(child);
    SetReceiverCounters(state, r, static_cast<double>(r.messages) / 100.0);
    usage.SetCounters(state, r, static_cast<double>(state.iterations()) * n);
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

// A block's worth of the texts above, queued on a channel without a write (so that they are
// joined into one block), taking the texts in turn.
struct BlockTexts {
    std::vector<std::string> texts;
    long next = 0;
    BlockTexts() {
        for (int i = 0; i < 4096; ++i) texts.push_back(Text(i));
    }
    // False when a send failed.
    bool Queue(DTDWORD ch) {
        for (int i = 0; i < kMessagesPerBlock; ++i) {
            std::string& m = texts[static_cast<size_t>(next++ % 4096)];
            if (DTSendMessage(DT_PROT_OSP, ch, m.data(), 100, nullptr, 0, -1) != 0) return false;
        }
        return true;
    }
};

// One iteration: on each connection a block's worth of messages queued without a write (so they
// are joined into one block), then the pump runs; while a connection has more than two blocks
// waiting, the sender waits for its socket, as a sender keeping its queues short does. One
// round runs untimed first, its blocks sent and given time to arrive: the first block of each
// connection takes fresh memory on both sides (block buffers, socket buffers), which on 200
// connections took longer than the run's minimum time, so that the run timed that start-up
// alone, in one iteration, and not the flow.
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
    BlockTexts texts;
    // One round; false when a send failed.
    auto round = [&] {
        bool failed = false;
        for (size_t c = 0; c < chs.size() && !failed; ++c) failed = !texts.Queue(chs[c]);
        DTRun();
        for (size_t c = 0; c < conns.size() && !failed; ++c) {
            while (!failed && DTGetNumElems(conns[c]->LSnd) > 2) {
                struct pollfd p = {static_cast<int>(conns[c]->SocketID), POLLOUT, 0};
                poll(&p, 1, 1000);
                DTRun();
                failed = conns[c]->Status == DT_CONN_BROKEN;
            }
        }
        return !failed;
    };
    // Whatever is still queued goes out.
    auto drain = [&] {
        for (int i = 0; i < 2000; ++i) {
            bool queued = false;
            for (ConnPtr c : conns) queued = queued || DTGetNumElems(c->LSnd) > 0;
            if (!queued) break;
            PollThenRun(1);
        }
        usleep(200000);
    };
    const bool warm = !chs.empty() && round();
    if (warm) drain();
    SenderUsage usage;
    for (auto _ : state) {
        if (!warm) {
            state.SkipWithError(chs.empty() ? "no OSP connection" : "OSP send failed");
            break;
        }
        if (!round()) {
            state.SkipWithError("OSP send failed");
            break;
        }
    }
    usage.Stop();
    const double messages = static_cast<double>(state.iterations()) * n * kMessagesPerBlock;
    state.SetBytesProcessed(static_cast<int64_t>(messages * 100));
    // Everything goes out before the receiver is asked what it took.
    drain();
    const Report r = StopOSPServer(child);
    SetReceiverCounters(state, r, static_cast<double>(r.messages));
    usage.SetCounters(state, r, static_cast<double>(state.iterations()) * n);
    const double sent = messages + (warm ? static_cast<double>(n) * kMessagesPerBlock : 0);
    state.counters["delivered_share"] = sent > 0 ? static_cast<double>(r.messages) / sent : 0;
}

void BM_OSPOneWay(benchmark::State& state) { OSPOneWay(state, static_cast<int>(state.range(0)), false, Count, 0); }
BENCHMARK(BM_OSPOneWay)->Arg(1)->Arg(20)->Arg(200)->UseRealTime()->Apply(qvbench::Counted);

// --- The receiver's cost per message, the same on every run -------------------------------------
// What the instruction budgets count of a one-way receiver (ReceiveBlocks alone). In the flow above
// how many messages one read takes depends on how far the sender ran ahead, so the receiver's
// passes per message, and its instructions, moved with the machine's load. Here the two sides go
// in step: the sender queues one block, writes it all, and says so through a pipe; the receiver
// waits for that word in the kernel, so the whole block is in its socket when its pump runs, runs
// the pump until the block's messages came, and answers through another pipe. One pass of the pump
// then reads one whole block, whatever the load.

[[gnu::noinline]] void ReceiveBlocks(int go, int ack) {
    char word = 0;
    for (long want = g_got + kMessagesPerBlock; read(go, &word, 1) == 1; want += kMessagesPerBlock) {
        while (g_got < want && !g_stop) PollThenRun(1000);
        if (write(ack, &word, 1) != 1) return;
    }
}

void BM_OSPReceiveInStep(benchmark::State& state) {
    ChooseCpus();
    g_got = 0;
    int go[2], ack[2];
    if (pipe(go) != 0 || pipe(ack) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    int port = 0;
    Child child = StartOSPServer(Count, &port, false, [&] {
        close(go[1]);
        close(ack[0]);
        // Accepting and negotiating: the host loop runs until the sender's word that its channel
        // is open, which comes before any block.
        struct pollfd ready = {go[0], POLLIN, 0};
        while (!g_stop && poll(&ready, 1, 0) == 0) PollThenRun(10);
        char word = 0;
        if (read(go[0], &word, 1) == 1) ReceiveBlocks(go[0], ack[1]);
    });
    close(go[0]);
    close(ack[1]);
    std::vector<DTDWORD> socks;
    const std::vector<DTDWORD> chs = OpenOSPChannels(port, Ignore, 1, &socks);
    ConnPtr conn = chs.empty() ? nullptr : DTGetConnFromID(DT_PROT_OSP, socks[0]);
    char ready = 'r';
    if (write(go[1], &ready, 1) != 1) conn = nullptr;
    BlockTexts texts;
    // One block out, written whole, and taken by the receiver; false when that failed.
    auto block = [&] {
        if (conn == nullptr || !texts.Queue(chs[0])) return false;
        DTRun();
        while (DTGetNumElems(conn->LSnd) > 0 && conn->Status != DT_CONN_BROKEN) {
            struct pollfd p = {static_cast<int>(conn->SocketID), POLLOUT, 0};
            poll(&p, 1, 1000);
            DTRun();
        }
        char word = 'b';
        return conn->Status != DT_CONN_BROKEN && write(go[1], &word, 1) == 1 && read(ack[0], &word, 1) == 1;
    };
    // The first block takes fresh memory on both sides: before the timed loop.
    const bool warm = block();
    for (auto _ : state) {
        if (!warm || !block()) {
            state.SkipWithError(chs.empty() ? "no OSP connection" : "OSP block not taken");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessagesPerBlock * 100);
    close(go[1]);  // the receiver's loop ends
    close(ack[0]);
    StopOSPServer(child);
}
BENCHMARK(BM_OSPReceiveInStep)->UseRealTime()->Apply(qvbench::Counted);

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
// limit (0), with a limit of 2 blocks per connection and with the gateway engine's 8;
// receiver_rss_MB is its peak.
void BM_OSPSlowHost(benchmark::State& state) { OSPOneWay(state, 200, false, SlowCount, static_cast<DTUDWORD>(state.range(0))); }
BENCHMARK(BM_OSPSlowHost)->Arg(0)->Arg(2)->Arg(8)->Iterations(20)->UseRealTime();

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
