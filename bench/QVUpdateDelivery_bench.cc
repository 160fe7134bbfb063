// Update delivery to the host's notify callback, from the call that the gateway engine makes into
// the client API module (the module manager's call, the class handler, the conversation and
// subscription lookup, the framing test, the timing of the callback) against, in the same run, a
// direct call of the same callback with the same object and the XDR decoding of that object (the
// work the receive path does for every update anyway). With 1 and 100 subscriptions on the
// conversation, the matched one last. Query rows the same way. Allocations are counted per update.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AllocSeam.h"
#include "GatewayStub.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVRegistry.h"
#include "SKCodec.h"
#include "hipx.h"

namespace {

constexpr long kQuote = 5301;
constexpr long kEngine = 3;
constexpr long kClient = 65030;

// 200 bytes in memory.
const char kClasses[] = R"(
STRUCT TQuote200 5301
  STRING Code[15]
  LONG Bid
  LONG Ask
  LONG BidQty
  LONG AskQty
  LONG Last
  LONG LastQty
  LONG Volume
  LONG Open
  LONG High
  LONG Low
  LONG Close
  LONG Trades
  LONG Phase
  LONG Time
  LONG Seq
  LONG Levels[7]
ENDSTRUCT
)";

struct TQuote200 {
    char Code[16];
    long v[15];
    long Levels[7];
};
static_assert(sizeof(TQuote200) == 192 || sizeof(TQuote200) == 200, "about 200 bytes");

volatile long gSink = 0;
void OnNotify(long, unsigned long, QVEventTypeEnum, QVNotifySubscribeResStruct* res) {
    gSink = gSink + static_cast<const TQuote200*>(res->MarketObject)->v[0];
}
void OnRow(long, QVQueryNotifyStruct* row) { gSink = gSink + static_cast<long>(row->RowNumber); }

struct Library {
    unsigned long socket = 4242;
    TQuote200 quote{};
    char wire[1024];
    long wireLen = 0;
    Library() {
        QVInitExt(nullptr, nullptr);
        std::string text(kClasses);
        ParseErrorRec err{};
        QVExtendClass(QVParseD(text.data(), 1, nullptr, nullptr, &err));
        QVStart();
        ConversDesc c{};
        c.SocketID = socket;
        c.ChannelID = 0x20001;
        c.IXOLayer = 2;
        c.Completed = 1;
        AddConversDesc(&c, "bench");
        std::strcpy(quote.Code, "ISIN0000001");
        for (long i = 0; i < 15; i++) quote.v[i] = 1000 + i;
        wireLen = sizeof wire;
        SKMsg2NetBuff(GetModuleSkel(), nullptr, kQuote, &quote, wire, &wireLen);
    }
    // Subscriptions 1..n on the class; the one of key n is the newest, found last.
    int subscriptions = 0;
    void Subscriptions(int n) {
        ConversDesc* c = GetConversDesc(socket, nullptr, "bench");
        for (; subscriptions < n; subscriptions++) {
            const long id = QVStartSubscribeClassExt(static_cast<long>(socket), QVComunicationModeDefault, QVFlowAll,
                                                     kQuote, 0, nullptr, QVQueryAll, 0, nullptr, nullptr, nullptr,
                                                     OnNotify, 1, 0, nullptr);
            SubscrDesc* s = FindSubscrDesc(c->SubscriptionList, SubscrMatch{kSubscrID, 0, 0, 0, id, 0});
            if (s == nullptr) {
                std::fprintf(stderr, "subscription refused: %ld\n", id);
                std::abort();
            }
            s->Opened = 1;
            s->SubscribeKey = 1000 + subscriptions + 1;
            SubscriptionsChanged();
        }
    }
};

Library& Lib() {
    static Library lib;
    return lib;
}

void Report(benchmark::State& state, long allocs) {
    state.counters["allocs/update"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    state.counters["updates/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Baseline: the host's callback called directly with the same object.
void BM_DirectCallback(benchmark::State& state) {
    Library& lib = Lib();
    QVNotifySubscribeResStruct res{};
    res.ClassID = kQuote;
    res.MarketObject = &lib.quote;
    res.LenMarketObject = sizeof lib.quote;
    for (auto _ : state) {
        OnNotify(static_cast<long>(lib.socket), 1, QVClassInstance, &res);
        benchmark::ClobberMemory();
    }
    Report(state, 0);
}
BENCHMARK(BM_DirectCallback);

// Baseline: decoding the object's wire form, as the receive path does for every update.
void BM_DecodeObject(benchmark::State& state) {
    Library& lib = Lib();
    TQuote200 out{};
    for (auto _ : state) {
        long type = kQuote, len = sizeof out;
        benchmark::DoNotOptimize(SKNetBuff2Msg(GetModuleSkel(), nullptr, &type, lib.wire, lib.wireLen, &out, &len));
        benchmark::ClobberMemory();
    }
    Report(state, 0);
}
BENCHMARK(BM_DecodeObject);

// The update as the engine hands it over: a call of the client API module with the object.
void BM_DeliverUpdate(benchmark::State& state) {
    Library& lib = Lib();
    lib.Subscriptions(static_cast<int>(state.range(0)));
    LTUD p1[4] = {20240305, 1, 1000 + state.range(0), 0};
    LTUD p2[8] = {static_cast<LTUD>(lib.socket), 1, 0, 0, 0, 0, 0, 0};
    const long before = static_cast<long>(gSink);
    long allocs = 0;
    for (auto _ : state) {
        allocseam::Reset();
        MLExt2CallModule(kEngine, kClient, EntityRWT, kQuote, &lib.quote, 0, p1, p2, sizeof p1, sizeof p2,
                         ML_CALL_NORMAL, sizeof lib.quote);
        allocs += allocseam::Count();
    }
    if (static_cast<long>(gSink) == before) state.SkipWithError("the update did not reach the callback");
    Report(state, allocs);
}
BENCHMARK(BM_DeliverUpdate)->Arg(1)->Arg(100);

// Decoding and delivery together: what the client path adds to the decoding of each update.
void BM_DecodeAndDeliverUpdate(benchmark::State& state) {
    Library& lib = Lib();
    lib.Subscriptions(static_cast<int>(state.range(0)));
    LTUD p1[4] = {20240305, 1, 1000 + state.range(0), 0};
    LTUD p2[8] = {static_cast<LTUD>(lib.socket), 1, 0, 0, 0, 0, 0, 0};
    TQuote200 out{};
    for (auto _ : state) {
        long type = kQuote, len = sizeof out;
        SKNetBuff2Msg(GetModuleSkel(), nullptr, &type, lib.wire, lib.wireLen, &out, &len);
        MLExt2CallModule(kEngine, kClient, EntityRWT, kQuote, &out, 0, p1, p2, sizeof p1, sizeof p2, ML_CALL_NORMAL,
                         sizeof out);
    }
    Report(state, 0);
}
BENCHMARK(BM_DecodeAndDeliverUpdate)->Arg(1)->Arg(100);

// A query row with its object, delivered as the engine delivers rows: a request call of the
// client API module with the row's parameter block.
void BM_DeliverQueryRow(benchmark::State& state) {
    Library& lib = Lib();
    ConversDesc* c = GetConversDesc(lib.socket, nullptr, "bench");
    if (c->QueryList == nullptr) {
        QueryDesc q{77, 1, 1, kQuote, nullptr, OnRow};
        InstallQueryDesc(lib.socket, &q, "bench");
    }
    struct {
        GC_QUERY_ROWRec env;
        TQuote200 obj;
    } row{};
    row.env.SocketID = lib.socket;
    row.env.SIB.QueryKey = 77;
    row.env.SIB.SequenceNumber = 1;
    row.env.SIB.ClassID = kQuote;
    row.obj = lib.quote;
    LTUD first[5] = {static_cast<LTUD>(lib.socket), 1, 0, 0, 0};
    long allocs = 0;
    for (auto _ : state) {
        allocseam::Reset();
        MLExt2CallModule(kEngine, kClient, EntityADD, GC_QUERY_ROW_ID, &row, 0, first, nullptr, sizeof first, 0,
                         ML_CALL_REQ, sizeof row);
        allocs += allocseam::Count();
    }
    Report(state, allocs);
}
BENCHMARK(BM_DeliverQueryRow);

}  // namespace
