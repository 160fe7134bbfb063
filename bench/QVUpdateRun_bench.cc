// Updates through the whole receive path: the gateway test peer on loopback sends batches of one
// pre-built update of a 200-byte class (the same message many times, packed into blocks), and
// QVRun reads, decodes and delivers them to the host's notify callback. The baseline, in the same
// run, decodes the same object's wire form with SKNetBuff2Msg. With 1 and with 100 subscriptions
// on the conversation (the updates go to the newest).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "GatewayPeerProcess.h"
#include "QVApi.h"
#include "SKCodec.h"

namespace {

constexpr unsigned long kQuote = 5701;
constexpr int kBatch = 2000;

std::string Definition() {
    std::string t = "STRUCT BQuote 5701\n  STRING Code[15]\n";
    for (int i = 0; i < 23; i++) t += "  ULONG F" + std::to_string(i) + "\n";
    return t + "ENDSTRUCT\n";
}
std::string Object() {
    std::string o = "str15:ISIN0000001";
    for (int i = 0; i < 23; i++) o += ",u32:" + std::to_string(1000 + i);
    return o;
}

long gDelivered = 0;
void OnNotify(long, unsigned long, QVEventTypeEnum event, QVNotifySubscribeResStruct*) {
    if (event == QVClassInstance) gDelivered++;
}
int gAnswers = 0;
void OnAnswer(long, unsigned long, long, QVSubscribeResStruct*) { gAnswers++; }
long gConv = 0;
void OnOpen(long conv, long result, QVOpenResStruct*) { gConv = result == 0 ? conv : -1; }

struct Feed {
    std::unique_ptr<osptest::GatewayPeer> peer;
    int subscriptions = 0;
    bool ok = false;
    std::string wire;  // the object's wire form, for the baseline

    Feed() {
        setenv("QV_GW_PEER", QV_GW_PEER_SCRIPT, 0);
        std::string text = Definition();
        ParseErrorRec err{};
        if (QVInitExt(nullptr, nullptr) != 0 || QVExtendClass(QVParseD(text.data(), 1, nullptr, nullptr, &err)) != 0 ||
            QVStart() != 0) {
            std::fprintf(stderr, "no library: %s\n", err.error);
            return;
        }
        peer = std::make_unique<osptest::GatewayPeer>(std::vector<std::string>{"--listen", "0"});
        peer->pump_step = [] { QVRun(); };
        const long port = peer->Port();
        QVRevision rev{1, 0, 0};
        if (port <= 0 || QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port),
                                               QVUserTrader, 7, const_cast<char*>("bench"), const_cast<char*>("pw"),
                                               &rev, 0, OnOpen, nullptr, 1, nullptr, nullptr) <= 0) {
            std::fprintf(stderr, "no open (port %ld)\n", port);
            return;
        }
        if (peer->Recv(100).empty()) {
            std::fprintf(stderr, "no login at the peer\n");
            return;
        }
        peer->Cmd("login ok");
        ok = peer->PumpUntil([] { return gConv != 0; }) && gConv > 0;
        if (!ok) std::fprintf(stderr, "no conversation: %ld\n", gConv);
        // The baseline's bytes: the object encoded by the library itself.
        ObjPtr o = QVFindObj(QVGetModuleSkel(), nullptr, kQuote);
        if (o == nullptr) {
            std::fprintf(stderr, "class not joined\n");
            ok = false;
        }
    }
    bool Subscriptions(int n) {
        for (; ok && subscriptions < n; subscriptions++) {
            const int before = gAnswers;
            if (QVStartSubscribeClassExt(gConv, QVComunicationModeDefault, QVFlowAll, kQuote, 0, nullptr, QVQueryAll,
                                         0, nullptr, nullptr, OnAnswer, OnNotify, 1, 0, nullptr) <= 0 ||
                peer->Recv(120).empty())
                return ok = false;
            peer->Cmd("sub ok key=" + std::to_string(subscriptions + 1));
            ok = peer->PumpUntil([&] { return gAnswers > before; });
        }
        return ok;
    }
};

Feed& TheFeed() {
    static Feed feed;
    return feed;
}

void BM_DecodeObject(benchmark::State& state) {
    if (!TheFeed().ok) return state.SkipWithError("no library");
    ObjPtr o = QVFindObj(QVGetModuleSkel(), nullptr, kQuote);
    std::string mem(o->ObjSize, '\0');
    for (size_t i = 0; i < mem.size(); i++) mem[i] = static_cast<char>(i % 7 + 1);
    mem[15] = '\0';
    char wire[1024], out[1024];
    long len = sizeof wire;
    SKMsg2NetBuff(QVGetModuleSkel(), nullptr, static_cast<long>(kQuote), mem.data(), wire, &len);
    for (auto _ : state) {
        long type = kQuote, outLen = sizeof out;
        benchmark::DoNotOptimize(SKNetBuff2Msg(QVGetModuleSkel(), nullptr, &type, wire, len, out, &outLen));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeObject);

// One iteration: a batch sent by the peer and delivered through QVRun.
void BM_UpdatesThroughQVRun(benchmark::State& state) {
    Feed& feed = TheFeed();
    if (!feed.Subscriptions(static_cast<int>(state.range(0)))) return state.SkipWithError("no feed");
    const std::string cmd = "update key=" + std::to_string(state.range(0)) + " ca=2 count=" + std::to_string(kBatch) +
                            " obj=" + Object();
    for (auto _ : state) {
        const long target = gDelivered + kBatch;
        feed.peer->Cmd(cmd);
        if (!feed.peer->PumpUntil([&] { return gDelivered >= target; }, std::chrono::seconds(20)))
            return state.SkipWithError("the updates did not arrive");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UpdatesThroughQVRun)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
