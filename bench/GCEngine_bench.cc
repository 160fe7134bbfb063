// The engine's hot paths against baselines measured in the same run:
// - demultiplexing a received subscription answer (121) to its handler, against decoding the
//   same bytes with the dictionary codec alone, with heap allocations per message counted;
// - the direct form of a fast transaction onto a socketpair, against the two encodes it makes and
//   the transport's direct write under the same lock.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "AllocSeam.h"
#include "DTOSPTCP.h"
#include "GCEngineFixture.h"
#include "QVDT.h"

namespace {

using namespace gctest;

std::string SubscribeAnswer() {
    SIB_EXT_SUBSCRIBE_START_RESRec res{};
    res.ClassID = kQuoteID;
    res.ClassVER = 3;
    res.SubscribeKey = 77;
    res.ReqID = 12;
    return Encode(SIB_EXT_SUBSCRIBE_START_RES_ID, &res);
}

long g_handled = 0;
void Handle(long, long, void* Msg, long LenMsg) {
    benchmark::DoNotOptimize(Msg);
    g_handled += LenMsg;
}

void BM_DecodeAnswerBaseline(benchmark::State& state) {
    SetUpEngine();
    std::string wire = SubscribeAnswer();
    alignas(8) static char area[32768];
    allocseam::Reset();
    for (auto _ : state) {
        long typeID = 0, len = sizeof area;
        benchmark::DoNotOptimize(SKNetBuff2Msg(GatewayDict(), nullptr, &typeID, wire.data(), static_cast<long>(wire.size()), area, &len));
    }
    state.counters["allocs/msg"] = benchmark::Counter(static_cast<double>(allocseam::Count()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DecodeAnswerBaseline);

void BM_DemultiplexAnswer(benchmark::State& state) {
    SetUpEngine();
    GCInstallMsgHandler(SIB_EXT_SUBSCRIBE_START_RES_ID, Handle);
    std::string wire = SubscribeAnswer();
    GCOSPInterposeGetMessage(DT_EVENT_DATA, wire.data(), static_cast<DTDWORD>(wire.size()), 160, 0x10001, 0);
    allocseam::Reset();
    for (auto _ : state)
        GCOSPInterposeGetMessage(DT_EVENT_DATA, wire.data(), static_cast<DTDWORD>(wire.size()), 160, 0x10001, 0);
    state.counters["allocs/msg"] = benchmark::Counter(static_cast<double>(allocseam::Count()), benchmark::Counter::kAvgIterations);
    benchmark::DoNotOptimize(g_handled);
}
BENCHMARK(BM_DemultiplexAnswer);

// A socketpair posing as an OSP socket in direct-send mode, its far end drained by a thread.
struct DirectSocket {
    static constexpr DTDWORD kProt = 160, kSock = 1, kConn = 0x10001;
    DirectSocket() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        DT_xQVAPI_Hash_Create();
        DTSetData_xQVAPI(kProt, kSock, fds[0], 0, 32768);
        GCSetConnModule(kProt, kSock, kApp);
        drain = std::thread([this] {
            char buf[65536];
            while (read(fds[1], buf, sizeof buf) > 0) {
            }
        });
    }
    ~DirectSocket() {
        DTSetData_xQVAPI(kProt, kSock, 0, 0, 32768);
        shutdown(fds[0], SHUT_RDWR);
        close(fds[0]);
        drain.join();
        close(fds[1]);
    }
    int fds[2];
    std::thread drain;
};

struct FastRequest {
    SIB_EXT_CLASS_TRANS_REQRec head;
    QuoteRec obj;
};

FastRequest Request() {
    FastRequest r{};
    r.head.ClassID = kFastA;
    r.head.CA = SIB_EActionADD;
    r.head.ReqID = 5;
    r.obj = QuoteRec{42, 101.25, "fast"};
    return r;
}

void BM_DirectSendBaseline(benchmark::State& state) {
    SetUpEngine();
    DirectSocket sock;
    FastRequest r = Request();
    alignas(8) static char buf[32768];
    for (auto _ : state) {
        DTSend_xQVAPI_lock();
        long head = sizeof buf;
        SKxMsg2NetBuff(GatewayDict(), nullptr, SIB_EXT_CLASS_TRANS_REQ_ID, &r.head, buf, &head, 1);
        long obj = static_cast<long>(sizeof buf) - head;
        SKxMsg2NetBuff(AppDict(), nullptr, kFastA, &r.obj, buf + head, &obj, 0);
        benchmark::DoNotOptimize(DTSendMessage_xQVAPI(DirectSocket::kProt, DirectSocket::kConn, buf, head + obj, nullptr, 0, 0));
        DTSend_xQVAPI_unlock();
    }
}
BENCHMARK(BM_DirectSendBaseline);

void BM_DirectSend(benchmark::State& state) {
    SetUpEngine();
    DirectSocket sock;
    FastRequest r = Request();
    for (auto _ : state)
        benchmark::DoNotOptimize(GCOSPSendExtTransaction_xQVAPI(DirectSocket::kProt, DirectSocket::kConn, &r));
}
BENCHMARK(BM_DirectSend);

}  // namespace
