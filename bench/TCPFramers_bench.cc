// 8 KB OSP blocks over loopback TCP: written by SendOSPMsg and read by the non-blocking block
// reader of the client road, against a raw loop that reads the same blocks with a blocking
// header read and a blocking body read. Items are blocks; compare the two rates.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TCPUtil.h"

namespace {

constexpr size_t kBody = 8192 - 8;

std::vector<char> MakeBlock() {
    std::vector<char> b(8 + kBody, 'x');
    unsigned long len = kBody;
    b[0] = 0;
    b[1] = 0;
    b[2] = static_cast<char>(len >> 8);
    b[3] = static_cast<char>(len);
    b[4] = b[5] = b[6] = 0;
    b[7] = 1;
    return b;
}

// A connected loopback TCP pair: (writer, reader).
std::pair<int, int> Connected() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int w = socket(AF_INET, SOCK_STREAM, 0);
    connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int r = accept(l, nullptr, nullptr);
    close(l);
    return {w, r};
}

// Writes blocks until the reader goes away; send is the write of one whole block.
template <class Send>
std::thread Producer(int w, Send send_block) {
    return std::thread([w, send_block] {
        while (send_block(w)) {
        }
    });
}

void Finish(int w, int r, std::thread& producer) {
    shutdown(r, SHUT_RDWR);
    close(r);
    producer.join();
    close(w);
}

void BM_FramerOSPBlocks(benchmark::State& state) {
    SetSigPipe();
    auto [w, r] = Connected();
    std::vector<char> block = MakeBlock();
    std::thread producer = Producer(w, [&block](int sd) {
        unsigned long sent = 0;
        while (sent < block.size()) {
            int rc = SendOSPMsg(sd, block.data(), static_cast<int>(block.size()), &sent, nullptr);
            if (rc == -2 || rc > 0) return false;
        }
        return true;
    });
    SetSocketAsync(r, 1);
    std::vector<char> buf(block.size());
    DTDWORD len = 0, nmsg = 0, step = 0, act = 0;
    for (auto _ : state) {
        int rc;
        while ((rc = RecvOSPMsgNOBLOCK(r, buf.data(), &len, &nmsg, &step, &act, static_cast<DTDWORD>(buf.size()),
                                       nullptr)) == -1) {
        }
        if (rc != 0) state.SkipWithError("reader broke");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations());
    Finish(w, r, producer);
}

void BM_RawBlockingReads(benchmark::State& state) {
    auto [w, r] = Connected();
    std::vector<char> block = MakeBlock();
    std::thread producer = Producer(w, [&block](int sd) {
        return send(sd, block.data(), block.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(block.size());
    });
    std::vector<char> buf(block.size());
    for (auto _ : state) {
        if (recv(r, buf.data(), 8, MSG_WAITALL) != 8 ||
            recv(r, buf.data() + 8, kBody, MSG_WAITALL) != static_cast<ssize_t>(kBody))
            state.SkipWithError("raw read failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations());
    Finish(w, r, producer);
}

BENCHMARK(BM_RawBlockingReads)->UseRealTime();
BENCHMARK(BM_FramerOSPBlocks)->UseRealTime();

}  // namespace
