// Plain TCP and stream back ends sending 100-byte messages over loopback, counted at the
// receiving side's interposer, against a baseline in the same run: raw TCP with one write per
// length-framed message and a reader that splits the frames.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "DTTCPIP.h"
#include "QVDT.h"

namespace {

constexpr int kMessages = 1000;
constexpr size_t kSize = 100;

long g_received = 0;
long g_bytes = 0;
DTDWORD Count(DTDWORD type, const void*, DTDWORD len, DTDWORD, DTDWORD, DTDWORD) {
    if (type == DT_EVENT_DATA) {
        ++g_received;
        g_bytes += len;
    }
    return 0;
}

int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Both ends in the library: a listener, a client connection and its accepted peer.
void BM_BackEnd(benchmark::State& state, DTDWORD protocol) {
    DTInit();
    DTLoadProtocol(protocol == DT_PROT_TCP ? GetTCPIP() : GetTCPSTREAM());
    DTInitProtocol(protocol, 65536);
    DTOpenProtocol(protocol);
    DTSetInterposeProtGetMessage(protocol, -1, Count);
    TCPInfoConnRec info{};
    info.remotePort = FreePort();
    std::strcpy(info.Host, "127.0.0.1");
    DTEnableConnections(protocol, &info, 0);
    const DTDWORD client = DTOpenConnection(protocol, &info, 0);
    for (int i = 0; i < 100; ++i) DTRun();
    std::string msg(kSize, 'm');
    for (auto _ : state) {
        g_received = g_bytes = 0;
        for (int i = 0; i < kMessages; ++i) DTSendMessage(protocol, client, msg.data(), kSize, nullptr, 0, 0);
        // The stream back end delivers what each read returns: count bytes, not messages.
        const long want = static_cast<long>(kMessages * kSize);
        for (int pass = 0; g_bytes < want && pass < 1000000; ++pass) DTRun();
    }
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMessages, benchmark::Counter::kIsRate);
    while (DT != nullptr) DTShutDown();
}

void BM_PlainTCP(benchmark::State& state) { BM_BackEnd(state, DT_PROT_TCP); }
void BM_Stream(benchmark::State& state) { BM_BackEnd(state, DT_PROT_TCPSTREAM); }

// Baseline: one write per framed message, then a reader splitting the frames.
void BM_RawTCP(benchmark::State& state) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int out = socket(AF_INET, SOCK_STREAM, 0);
    connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int in = accept(listener, nullptr, nullptr);
    std::string frame = std::string("\0\0\0\x64", 4) + std::string(kSize, 'm');
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) benchmark::DoNotOptimize(write(out, frame.data(), frame.size()));
        size_t have = 0;
        long messages = 0;
        while (messages < kMessages) {
            const ssize_t n = read(in, buf.data() + have, buf.size() - have);
            if (n <= 0) break;
            have += static_cast<size_t>(n);
            size_t at = 0;
            while (have - at >= frame.size()) {
                benchmark::DoNotOptimize(buf[at + 4]);
                at += frame.size();
                ++messages;
            }
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
        }
    }
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMessages, benchmark::Counter::kIsRate);
    close(in);
    close(out);
    close(listener);
}

BENCHMARK(BM_RawTCP);
BENCHMARK(BM_PlainTCP);
BENCHMARK(BM_Stream);

}  // namespace
