// The transport core's hot paths against baselines in the same run: queue and dispatch of
// 100-byte messages to one interposer (baseline: a std::deque of owned buffers making the same
// copies), connection lookup at 10 and at 10,000 connections (and of unknown identifiers at
// 1,500, against those hits), and joining 1000 messages of 100 bytes into 32 KB blocks
// (baseline: memcpy into one preallocated buffer).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "DTBenchBackEnd.h"
#include "QVDT.h"

namespace {

constexpr int kMessages = 1000;
constexpr size_t kSize = 100;

using dtbench::OpenConn;
using dtbench::Ok;
using dtbench::Written;

struct Transport {
    ProtRec table{};
    Transport() {
        DTInit();
        table.TProtocol = 77;
        table.InitProtocolProc = table.OpenProtocolProc = Ok;
        table.OpenConnectionProc = OpenConn;
        table.SendProc = Written;
        DTLoadProtocol(&table);
        DTInitProtocol(77, 32768);
        DTOpenProtocol(77);
    }
    ~Transport() { DTShutDown(); }
};

size_t g_delivered = 0;
DTDWORD Sink(DTDWORD, const void* data, DTDWORD len, DTDWORD, DTDWORD, DTDWORD) {
    benchmark::DoNotOptimize(data);
    g_delivered += static_cast<size_t>(len);
    return 0;
}

void BM_QueueDispatch(benchmark::State& state) {
    Transport t;
    const DTDWORD id = DTOpenConnection(77, nullptr, 0);
    DTSetInterposeConnGetMessage(77, id, Sink);
    ConnPtr conn = DTGetConnFromID(77, id);
    char msg[kSize];
    std::memset(msg, 'm', sizeof msg);
    for (auto _ : state) {
        // What a back end does per block read: a receive descriptor holding a copy of it.
        for (int i = 0; i < kMessages; ++i) {
            RcvPtr r = DT->DTGetRcvProc(conn, 0, nullptr);
            r->Type = DT_EVENT_DATA;
            r->Data = std::malloc(kSize);
            std::memcpy(r->Data, msg, kSize);
            r->DataLen = kSize;
        }
        DTRun();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_QueueDispatch);

void BM_QueueDispatchBaselineDeque(benchmark::State& state) {
    std::deque<std::unique_ptr<char[]>> queue;
    char msg[kSize];
    std::memset(msg, 'm', sizeof msg);
    DTInterposeGetMessageProcPtr sink = Sink;
    benchmark::DoNotOptimize(sink);
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) {
            auto buffer = std::make_unique_for_overwrite<char[]>(kSize);
            std::memcpy(buffer.get(), msg, kSize);
            queue.push_back(std::move(buffer));
        }
        while (!queue.empty()) {
            std::unique_ptr<char[]> buffer = std::move(queue.front());
            queue.pop_front();
            sink(3, buffer.get(), kSize, 77, 1, -1);
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_QueueDispatchBaselineDeque);

void BM_GetConnFromID(benchmark::State& state) {
    Transport t;
    const auto n = static_cast<DTDWORD>(state.range(0));
    ProtPtr p = DTGetProt(77, nullptr);
    for (DTDWORD i = 1; i <= n; ++i) {
        ConnPtr c = DTNewConn(p, DT_CLIENT_SIDE);
        c->ConnID = i;
        c->Status = DT_CONN_OPEN;
    }
    DTGetConnFromID(77, 1);  // builds the hash
    // Identifiers in a scattered order so that the cache sees the table as a sender would.
    std::vector<DTDWORD> ids;
    for (DTDWORD i = 0; i < 4096; ++i) ids.push_back(1 + (i * 2654435761UL) % static_cast<unsigned long>(n));
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DTGetConnFromID(77, ids[k]));
        k = (k + 1) & 4095;
    }
}
BENCHMARK(BM_GetConnFromID)->Arg(10)->Arg(10000);

// Identifiers nobody holds (packets for channels a peer made up) among 1,500 connections:
// against the hits above.
void BM_GetConnFromIDMiss(benchmark::State& state) {
    Transport t;
    const auto n = static_cast<DTDWORD>(state.range(0));
    ProtPtr p = DTGetProt(77, nullptr);
    for (DTDWORD i = 1; i <= n; ++i) {
        ConnPtr c = DTNewConn(p, DT_CLIENT_SIDE);
        c->ConnID = i;
        c->Status = DT_CONN_OPEN;
    }
    DTGetConnFromID(77, 1);  // builds the hash
    DTDWORD k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DTGetConnFromID(77, 100000 + k));
        k = (k + 1) & 4095;
    }
}
BENCHMARK(BM_GetConnFromIDMiss)->Arg(1500);

void BM_Join(benchmark::State& state) {
    Transport t;
    const DTDWORD id = DTOpenConnection(77, nullptr, CM_JOINMSG);
    char msg[kSize];
    std::memset(msg, 'j', sizeof msg);
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) DTSendMessage(77, id, msg, kSize, nullptr, 0, -1);
        DTFlushConnection(77, id, 2);
    }
    state.SetBytesProcessed(state.iterations() * kMessages * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_Join);

void BM_JoinBaselineMemcpy(benchmark::State& state) {
    std::vector<char> buffer(kMessages * (kSize + 2));
    char msg[kSize];
    std::memset(msg, 'j', sizeof msg);
    for (auto _ : state) {
        char* at = buffer.data();
        for (int i = 0; i < kMessages; ++i) {
            std::memcpy(at, msg, kSize);
            at += kSize;
            benchmark::DoNotOptimize(at);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kMessages * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_JoinBaselineMemcpy);

}  // namespace
