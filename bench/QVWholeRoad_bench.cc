// The whole road: client API -> gateway engine -> OSP -> a gateway on loopback and back, against
// the C++ feeder (bench/GatewayFeeder.h, a thread replaying the gateway test peer's bytes), each
// measurement next to its baseline in the same run:
//   start-up (QVInitExt + QVStart + an open conversation, in a fresh process) against a bare TCP
//     connect and accept on loopback;
//   a transaction round trip (send, gateway answers, poll + QVRun, result callback) against a raw
//     TCP ping-pong of the same framed bytes with the same poll waits;
//   update delivery through QVRun to the notify callback (200-byte class, plain and masked) against
//     raw TCP one-way of the same bytes in 32 KB writes and against the transport's own one-way
//     rate (a bare OSP connection and channel, the same blocks, a counting receiver), each form
//     against baselines that carry that form's own blocks;
//   the same round trip against the transport's own OSP round trip of the same message size
//     (bench/OSPPair.h, as bench/OSPTCP_bench.cc measures it);
//   fast transactions from a second thread while the pump delivers updates: send-to-receipt at
//     the feeder against a raw write of the same framed bytes from that thread;
//   the pump's update rate at about 50,000 updates a second, with a second thread sending fast
//     transactions (10,000 a second, or as fast as it can) against none;
//   resident size with 1, 100 and 1,000 subscriptions open.
// Run with the repetitions built in (medians of 5); the ratios are read off the medians.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchIterations.h"
#include "DTOSPTCPInternal.h"
#include "FeederHost.h"
#include "OSPPair.h"
#include "QVApi.h"
#include "QVDT.h"

namespace {

using namespace benchfeed;

constexpr long kBlocks = 64;  // update blocks per iteration of the one-way flows
constexpr int kReps = 5;

// --- Start-up and memory, in a fresh process each time ----------------------------------------------
// The measuring process is this program started again (so that nothing of this process, not even
// its pages, is shared), told what to do by QV_WHOLEROAD_CHILD="<what> <port> <fd> <n>": its main
// does that instead of the benchmarks and writes its figures to descriptor fd.

// Start-up: QVInitExt + QVStart + QVOpenConversationExt until the open callback, in nanoseconds.
// Memory: resident KB with the conversation open, then with n subscriptions answered.
void ChildMain(const char* spec) {
    char what[16] = {};
    int port = 0, fd = -1;
    long n = 0;
    if (std::sscanf(spec, "%15s %d %d %ld", what, &port, &fd, &n) != 4) _exit(2);
    int64_t out[2] = {-1, -1};
    const int64_t t0 = NowNs();
    if (StartLibrary() && OpenConversation(port)) {
        out[0] = std::strcmp(what, "startup") == 0 ? NowNs() - t0 : Host::ResidentKB();
        if (std::strcmp(what, "memory") == 0) {
            long sent = 0;
            for (long i = 0; i < n; i++)
                sent += QVStartSubscribeClassExt(gConv, QVComunicationModeDefault, QVFlowAll, kQuote, 0, nullptr,
                                                 QVQueryAll, 0, nullptr, nullptr, OnSubAnswer, OnNotify, 1, 0,
                                                 nullptr) > 0;
            if (sent == n && PumpUntil([&] { return gSubAnswers >= n; }) && gSubFailed == 0)
                out[1] = Host::ResidentKB();
        }
    }
    if (write(fd, out, sizeof out) != sizeof out) _exit(1);
    _exit(0);
}

// Runs this program again as a child doing what; its two figures, {-1, -1} on failure.
std::array<int64_t, 2> RunChild(const char* what, long n) {
    std::array<int64_t, 2> out{-1, -1};
    int fds[2];
    if (pipe(fds) != 0) return out;
    const std::string spec = std::string(what) + " " + std::to_string(Feeder().Port()) + " " +
                             std::to_string(fds[1]) + " " + std::to_string(n);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv("QV_WHOLEROAD_CHILD", spec.c_str(), 1);
        char* argv[] = {const_cast<char*>("QVWholeRoad_bench"), nullptr};
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    close(fds[1]);
    if (read(fds[0], out.data(), sizeof out) != sizeof out) out = {-1, -1};
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

// The baseline: a TCP connect to a loopback listener and its accept.
void BM_TCPConnectBaseline(benchmark::State& state) {
    int port = 0;
    const int l = benchfeed::ListenLoopback(&port);
    for (auto _ : state) {
        const int s = benchfeed::ConnectLoopback(port);
        const int a = accept(l, nullptr, nullptr);
        if (s < 0 || a < 0) return state.SkipWithError("no connect");
        close(a);
        close(s);
    }
    close(l);
}
BENCHMARK(BM_TCPConnectBaseline)->Repetitions(kReps)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_StartUpToOpenConversation(benchmark::State& state) {
    if (!Feeder().ok()) return state.SkipWithError("no feeder");
    for (auto _ : state) {
        const auto took = RunChild("startup", 0);
        if (took[0] < 0) return state.SkipWithError("the child did not open a conversation");
        state.SetIterationTime(static_cast<double>(took[0]) / 1e9);
    }
}
BENCHMARK(BM_StartUpToOpenConversation)
    ->Iterations(10)
    ->Repetitions(kReps)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Resident size with n subscriptions open, and its growth since the conversation opened.
void BM_ResidentWithSubscriptions(benchmark::State& state) {
    if (!Feeder().ok()) return state.SkipWithError("no feeder");
    const long n = state.range(0);
    std::array<int64_t, 2> kb{};
    for (auto _ : state)
        if ((kb = RunChild("memory", n))[1] < 0) return state.SkipWithError("the child did not open its subscriptions");
    state.counters["rss_MB"] = static_cast<double>(kb[1]) / 1024.0;
    state.counters["growth_KB"] = static_cast<double>(kb[1] - kb[0]);
    state.counters["per_subscription_B"] = static_cast<double>(kb[1] - kb[0]) * 1024.0 / static_cast<double>(n);
}
BENCHMARK(BM_ResidentWithSubscriptions)->Arg(1)->Arg(100)->Arg(1000)->Iterations(1);

// --- Transaction round trip -------------------------------------------------------------------------

// The raw pair: the host writes the framed request bytes and waits in poll for the framed answer;
// a thread in the feeder's place reads the request and writes the answer, also waiting in poll.
void BM_RawTCPRoundTrip(benchmark::State& state) {
    const auto& fx = benchfeed::TheFixture();
    const std::string req = fx.blocks.at("tx98_req"), ans = fx.blocks.at("tx_res");
    int port = 0;
    const int l = benchfeed::ListenLoopback(&port);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        const int s = accept(l, nullptr, nullptr);
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> b(req.size());
        while (!stop) {
            size_t got = 0;
            while (got < b.size()) {
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) {
                    if (stop) break;
                    continue;
                }
                const ssize_t r = read(s, b.data() + got, b.size() - got);
                if (r <= 0) break;
                got += static_cast<size_t>(r);
            }
            if (got < b.size() || write(s, ans.data(), ans.size()) != static_cast<ssize_t>(ans.size())) break;
        }
        close(s);
    });
    const int s = benchfeed::ConnectLoopback(port);
    std::vector<char> b(ans.size());
    for (auto _ : state) {
        if (write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
            return state.SkipWithError("raw write failed");
        size_t got = 0;
        while (got < b.size()) {
            pollfd p{s, POLLIN, 0};
            poll(&p, 1, 1000);
            const ssize_t r = read(s, b.data() + got, b.size() - got);
            if (r <= 0) return state.SkipWithError("raw read failed");
            got += static_cast<size_t>(r);
        }
    }
    stop = true;
    close(s);
    server.join();
    close(l);
    state.counters["request_bytes"] = static_cast<double>(req.size());
}
BENCHMARK(BM_RawTCPRoundTrip)->Repetitions(kReps)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The transport's round trip of the request's message size (its OSP message, without block and
// packet headers), measured by the shared code of bench/OSPTCP_bench.cc. It runs its own transport
// on both ends and shuts it down, so it must come before the library is started here; the CPUs it
// pins to are given back afterwards.
void BM_OSPRoundTripSameSize(benchmark::State& state) {
    if (DT != nullptr) return state.SkipWithError("the library's transport is already running");
    const size_t size = benchfeed::TheFixture().blocks.at("tx98_req").size() - OSP_BLOCK_HEADER_LEN - OSP_PACKET_HEADER_LEN;
    cpu_set_t cpus;
    const bool saved = sched_getaffinity(0, sizeof cpus, &cpus) == 0;
    osppair::OSPRoundTrip(state, size);
    if (saved) sched_setaffinity(0, sizeof cpus, &cpus);
    state.counters["message_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_OSPRoundTripSameSize)->Repetitions(kReps)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TransactionRoundTrip(benchmark::State& state) {
    Host& h = TheHost();
    if (!h.ok) return state.SkipWithError("no host");
    Order o{};
    std::strcpy(o.Account, "ACCT-001");
    o.Qty = 100;
    o.Price = 101.25;
    for (auto _ : state) {
        QVTransactionID id = h.NextID();
        const long want = gResults + 1;
        if (QVSendTransactionExt(gConv, &id, QVEntityADD, kOrder, 0, &o, OnResult, 0, nullptr, 1) != 0)
            return state.SkipWithError("send refused");
        while (gResults < want) {
            if (gConv <= 0 || gBroken != 0) return state.SkipWithError("conversation lost");
            PollThenRun(1000);
        }
    }
    state.counters["not_ok"] = static_cast<double>(gResultsNotOK);
}
BENCHMARK(BM_TransactionRoundTrip)
    ->Repetitions(kReps)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMicrosecond)
    ->Apply(qvbench::Counted);

// --- One-way flows of update blocks -------------------------------------------------------------------

// The update blocks of a one-way flow. Arg 0: plain updates (124); 1: masked ones (92), whose
// blocks hold more updates: each form's rate is divided by baselines carrying its own bytes.
const char* UpdateForm(const benchmark::State& state) { return state.range(0) == 1 ? "update_masked" : "update_plain"; }
void LabelForm(benchmark::State& state) { state.SetLabel(state.range(0) == 1 ? "masked" : "plain"); }

// Raw TCP: a thread writes the same bytes (the form's update blocks) in 32 KB writes; this thread
// waits in poll and reads. Items are the updates those bytes carry.
void BM_RawTCPOneWay(benchmark::State& state) {
    const auto& fx = benchfeed::TheFixture();
    const std::string blk = fx.blocks.at(UpdateForm(state));
    std::string bytes;
    while (bytes.size() < 32768) bytes += blk;
    const size_t perIteration = blk.size() * kBlocks;
    int port = 0;
    const int l = benchfeed::ListenLoopback(&port);
    std::atomic<long> owed{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const int s = accept(l, nullptr, nullptr);
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as the feeder's sockets
        size_t at = 0;
        while (!stop) {
            if (owed.load() <= 0) {
                std::this_thread::yield();
                continue;
            }
            const size_t n = std::min<size_t>({32768, static_cast<size_t>(owed.load()), bytes.size() - at});
            const ssize_t w = write(s, bytes.data() + at, n);
            if (w <= 0) break;
            at = (at + static_cast<size_t>(w)) % blk.size();
            owed -= w;
        }
        close(s);
    });
    const int s = benchfeed::ConnectLoopback(port);
    std::vector<char> b(65536);
    for (auto _ : state) {
        owed += static_cast<long>(perIteration);
        size_t got = 0;
        while (got < perIteration) {
            pollfd p{s, POLLIN, 0};
            poll(&p, 1, 1000);
            const ssize_t r = read(s, b.data(), std::min(b.size(), perIteration - got));
            if (r <= 0) return state.SkipWithError("raw read failed");
            got += static_cast<size_t>(r);
        }
    }
    stop = true;
    close(s);
    writer.join();
    close(l);
    state.SetItemsProcessed(state.iterations() * kBlocks * fx.strides.at(UpdateForm(state)));
    LabelForm(state);
}
BENCHMARK(BM_RawTCPOneWay)->Arg(0)->Arg(1)->Repetitions(kReps)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);

// The transport alone: a bare OSP connection and channel to the feeder (negotiated with the same
// bytes), the same blocks (Arg as above), a receiver that counts messages; poll, then the
// transport's pass.
std::atomic<long> gTransportGot{0};
DTDWORD CountData(DTDWORD Type, const void*, DTDWORD, DTDWORD, DTDWORD, DTDWORD) {
    if (Type == DT_EVENT_DATA) gTransportGot++;
    return 0;
}

void BM_TransportOneWay(benchmark::State& state) {
    Host& h = TheHost();  // the transport is the library's, already started
    if (!h.ok) return state.SkipWithError("no host");
    OSPInfoConnRec info{};
    std::strcpy(info.Host, "127.0.0.1");
    info.remotePort = Feeder().Port();
    info.OSPP.MaxBlkLen = 8192;
    info.OSPP.MaxPckLen = 8180;
    info.OSPP.MultiPlexed = 1;
    info.OSPP.Alive = 1;
    info.OSPP.AliveInterval = 120;
    const DTDWORD conn = DTOpenConnection(DT_PROT_OSP, &info, CM_OSP);
    if (conn < 0) return state.SkipWithError("no OSP connection");
    const DTDWORD ch = DTOpenChannel(DT_PROT_OSP, conn, CM_OSPNGSR, nullptr);
    // Data packets are delivered under their channel's identifier.
    if (ch < 0 || DTSetInterposeConnGetMessage(DT_PROT_OSP, ch, CountData) != 0) {
        DTCloseConnection(DT_PROT_OSP, conn);
        return state.SkipWithError("no OSP channel");
    }
    pollfd p{static_cast<int>(DTGetSocketByConn(DT_PROT_OSP, conn)), POLLIN, 0};
    Feeder().Form(UpdateForm(state), 1);
    const long per = kBlocks * Feeder().UpdatesPerBlock();
    for (auto _ : state) {
        const long want = gTransportGot + per;
        Feeder().Stream(kBlocks);
        const int64_t until = NowNs() + 10'000'000'000;
        while (gTransportGot < want) {
            if (NowNs() > until) {
                DTCloseConnection(DT_PROT_OSP, conn);
                return state.SkipWithError("the blocks did not arrive");
            }
            poll(&p, 1, 10);
            DTRun();
        }
    }
    DTCloseConnection(DT_PROT_OSP, conn);
    state.SetItemsProcessed(state.iterations() * per);
    LabelForm(state);
}
BENCHMARK(BM_TransportOneWay)->Arg(0)->Arg(1)->Repetitions(kReps)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);

// Through the whole interface: the feeder's blocks to the conversation, QVRun, the notify
// callback. Arg 0: plain updates (124) on the plain subscription; 1: masked ones (92) on the
// masked subscription.
void BM_UpdatesThroughQVRun(benchmark::State& state) {
    Host& h = TheHost();
    if (!h.ok) return state.SkipWithError("no host");
    const unsigned long key = state.range(0) == 1 ? h.MaskedKey() : h.PlainKey();
    if (key == 0) return state.SkipWithError("subscription refused");
    Feeder().Form(UpdateForm(state), static_cast<uint32_t>(key));
    const long per = kBlocks * Feeder().UpdatesPerBlock();
    for (auto _ : state) {
        const long want = gDelivered + per;
        Feeder().Stream(kBlocks);
        if (!PumpUntil([&] { return gDelivered >= want; })) return state.SkipWithError("the updates did not arrive");
    }
    state.SetItemsProcessed(state.iterations() * per);
    LabelForm(state);
}
BENCHMARK(BM_UpdatesThroughQVRun)->Arg(0)->Arg(1)->Repetitions(kReps)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- Fast transactions from a second thread while updates flow ---------------------------------------
// Each iteration: the second thread stamps and sends one transaction of 30014 (through
// QVSendTransactionExt, or as a raw write of the same framed bytes on a socket of its own to the
// feeder); this thread keeps pumping updates until the feeder has read it. The iteration's time is
// send-to-receipt; p50 and p99 are reported as counters, and call_p50 the p50 of the sending
// call itself (QVSendTransactionExt or write).
std::atomic<int64_t> gReceived{0};
std::atomic<uint32_t> gReceivedSeq{0};

void FastWhilePumping(benchmark::State& state, bool raw) {
    Host& h = TheHost();
    if (!h.ok) return state.SkipWithError("no host");
    Feeder().onTransaction = [](uint32_t seq, int64_t ns) {
        gReceived = ns;
        gReceivedSeq = seq;
    };
    if (h.PlainKey() == 0) return state.SkipWithError("subscription refused");
    Feeder().Form("update_plain", static_cast<uint32_t>(h.PlainKey()));
    std::string framed = benchfeed::TheFixture().blocks.at("tx112_req");
    int rawSock = raw ? benchfeed::ConnectLoopback(Feeder().Port()) : -1;
    QVTransactionID base{};
    QVMakeTransactionIDExt(gConv, kFast, &base);
    FastOrder o{};
    o.Qty = 100;
    o.Price = 101.25;
    std::strcpy(o.Account, "ACCT-001");
    std::atomic<uint32_t> go{0};
    std::atomic<int64_t> sentAt{0}, callNs{0};  // when the send began, and how long the call took
    std::atomic<bool> stop{false};
    std::atomic<long> refused{0};
    std::thread sender([&] {
        uint32_t done = 0;
        while (!stop) {
            const uint32_t want = go.load();
            if (want == done) continue;
            done = want;
            if (raw) {
                benchfeed::PutWord(&framed[8 + 12 + 32], want);
                sentAt = NowNs();
                if (write(rawSock, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) refused++;
                callNs = NowNs() - sentAt;
            } else {
                QVTransactionID id = base;
                id.TimeStamp[1] = want;
                sentAt = NowNs();
                refused += QVSendTransactionExt(gConv, &id, QVEntityADD, kFast, 0, &o, nullptr, 0, nullptr, 0) != 0;
                callNs = NowNs() - sentAt;
            }
        }
    });
    std::vector<double> lat, calls;
    uint32_t seq = static_cast<uint32_t>(base.TimeStamp[1]);
    long pumped = 0;
    for (auto _ : state) {
        seq = seq % 0xFFFF + 1;
        // Keep the flow going: a few blocks more whenever the last batch is delivered.
        if (gDelivered >= pumped) {
            Feeder().Stream(8);
            pumped = gDelivered + 8L * Feeder().UpdatesPerBlock();
        }
        go = seq;
        const int64_t until = NowNs() + 5'000'000'000;
        while (gReceivedSeq.load() != seq) {
            if (NowNs() > until) {
                stop = true;
                sender.join();
                return state.SkipWithError("the transaction did not arrive");
            }
            PollThenRun(0);
        }
        const double ns = static_cast<double>(gReceived.load() - sentAt.load());
        lat.push_back(ns);
        while (callNs.load() == 0) {
        }
        calls.push_back(static_cast<double>(callNs.exchange(0)));
        state.SetIterationTime(ns / 1e9);
    }
    stop = true;
    sender.join();
    // What is still in flight is delivered before the next benchmark.
    PumpUntil([&] { return gDelivered >= pumped; });
    for (int i = 0; i < 50; i++) PollThenRun(1);
    if (rawSock >= 0) close(rawSock);
    Feeder().onTransaction = nullptr;
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        state.counters["p50_us"] = lat[lat.size() / 2] / 1e3;
        state.counters["p99_us"] = lat[lat.size() * 99 / 100] / 1e3;
        std::sort(calls.begin(), calls.end());
        state.counters["call_p50_us"] = calls[calls.size() / 2] / 1e3;
    }
    state.counters["refused"] = static_cast<double>(refused.load());
}
void BM_RawWriteFromSecondThread(benchmark::State& state) { FastWhilePumping(state, true); }
void BM_FastTransactionFromSecondThread(benchmark::State& state) { FastWhilePumping(state, false); }
BENCHMARK(BM_RawWriteFromSecondThread)->Iterations(2000)->Repetitions(kReps)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FastTransactionFromSecondThread)->Iterations(2000)->Repetitions(kReps)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- The pump's update rate while a second thread sends fast transactions ------------------------
// The feeder is paced to about 50,000 plain updates a second (blocks queued as the clock passes);
// each iteration is a 100 ms window of poll + QVRun, and the rate is what reached the notify
// callback in it. Arg: the second thread's fast transactions (30014, no result callback) per
// second: 0 none (the baseline), or a rate; -1 as fast as it can.
constexpr double kPacedRate = 50'000;

void BM_PumpRateWithFastSender(benchmark::State& state) {
    Host& h = TheHost();
    if (!h.ok) return state.SkipWithError("no host");
    if (h.PlainKey() == 0) return state.SkipWithError("subscription refused");
    Feeder().Form("update_plain", static_cast<uint32_t>(h.PlainKey()));
    const long per = Feeder().UpdatesPerBlock();
    const long rate = state.range(0);
    QVTransactionID base{};
    QVMakeTransactionIDExt(gConv, kFast, &base);
    FastOrder o{};
    o.Qty = 100;
    o.Price = 101.25;
    std::strcpy(o.Account, "ACCT-001");
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0}, refused{0};
    std::thread sender;
    if (rate != 0)
        sender = std::thread([&] {
            QVTransactionID id = base;
            const int64_t t0 = NowNs();
            while (!stop) {
                if (rate > 0 && static_cast<double>(sent.load()) >= static_cast<double>(NowNs() - t0) * 1e-9 * static_cast<double>(rate)) {
                    std::this_thread::yield();
                    continue;
                }
                id.TimeStamp[1] = id.TimeStamp[1] % 0xFFFF + 1;
                refused += QVSendTransactionExt(gConv, &id, QVEntityADD, kFast, 0, &o, nullptr, 0, nullptr, 0) != 0;
                sent++;
            }
        });
    const int64_t t0 = NowNs();
    long streamed = 0;  // blocks queued since t0
    const long deliveredAt0 = gDelivered;
    double delivered = 0, seconds = 0;
    for (auto _ : state) {
        const long before = gDelivered;
        const int64_t w0 = NowNs(), w1 = w0 + 100'000'000;
        for (int64_t now = w0; now < w1; now = NowNs()) {
            const long due = static_cast<long>(static_cast<double>(now - t0) * 1e-9 * kPacedRate / static_cast<double>(per));
            if (due > streamed) {
                Feeder().Stream(due - streamed);
                streamed = due;
            }
            if (gConv <= 0 || gBroken != 0) {
                stop = true;
                if (sender.joinable()) sender.join();
                return state.SkipWithError("conversation lost");
            }
            PollThenRun(1);
        }
        const double secs = static_cast<double>(NowNs() - w0) / 1e9;
        delivered += static_cast<double>(gDelivered - before);
        seconds += secs;
        state.SetIterationTime(secs);
    }
    stop = true;
    if (sender.joinable()) sender.join();
    // What is still in flight is delivered before the next benchmark.
    PumpUntil([&] { return gDelivered - deliveredAt0 >= streamed * per; });
    for (int i = 0; i < 50; i++) PollThenRun(1);
    state.counters["updates_per_s"] = seconds > 0 ? delivered / seconds : 0;
    state.counters["fast_tx_per_s"] = seconds > 0 ? static_cast<double>(sent.load()) / seconds : 0;
    state.counters["refused"] = static_cast<double>(refused.load());
}
BENCHMARK(BM_PumpRateWithFastSender)->Arg(0)->Arg(10'000)->Arg(-1)->Iterations(10)->Repetitions(kReps)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// This program's own main (the benchmark library's is then not linked in): a child started by
// RunChild measures and ends; otherwise the benchmarks run.
int main(int argc, char** argv) {
    if (const char* spec = std::getenv("QV_WHOLEROAD_CHILD")) ChildMain(spec);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
