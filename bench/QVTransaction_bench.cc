// The send of a fast transaction through the client interface (identifier check, store copy,
// descriptor recorded, envelope built, module call, the engine's direct send; the descriptor is
// taken back as its result would) against the engine's direct send of the same envelope, both
// written onto a socketpair whose far end a thread drains. The ratio is the interface's cost.
// And the delivery of one transaction result with 10 and with 10,000 others pending on the
// conversation: an answer finds its request by identifier, whatever the number pending.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "DTOSPTCP.h"
#include "FastOrder.h"
#include "GCEngine.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVManagers.h"
#include "QVRegistry.h"
#include "QVTransaction.h"
#include "SKParse.h"

namespace {

constexpr unsigned long kSocket = 1, kChannel = 1, kFastClass = 30014;

// The library started with the real engine, a fast class joined, and one conversation whose
// socket is a socketpair in the engine's direct-send table.
struct Setup {
    Setup() {
        QVInitExt(nullptr, nullptr);
        std::string text = "STRUCT TFastOrder 30014\n LONG Qty\n DOUBLE Price\n STRING Account[15]\n LONG Flags[8]\nENDSTRUCT\n";
        ParseErrorRec err{};
        QVExtendClass(QVParseD(text.data(), 1, nullptr, nullptr, &err));
        QVStart();
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        prot = GCGetProtID(GC_OSPTCP);
        DTSetData_xQVAPI(prot, kSocket, fds[0], 0, 32768);
        GCSetConnModule(prot, kSocket, kQVApiModuleID);
        drain = std::thread([this] {
            char buf[65536];
            while (read(fds[1], buf, sizeof buf) > 0) {
            }
        });
        drain.detach();  // drains until the process ends
        auto* c = static_cast<ConversDesc*>(calloc(1, sizeof(ConversDesc)));
        c->SocketID = kSocket;
        c->ChannelID = kChannel;
        c->Stype = GC_OSPTCP;
        c->OSID = 11;
        c->ServiceID = 12;
        c->ClientID = 13;
        c->IXOLayer = 2;
        c->Completed = 1;
        AddConversDesc(c, "bench");
        UpdateConversFastTXHash(kSocket, GetConversDesc(kSocket, nullptr, "bench"), 0);
    }
    int fds[2];
    long prot = 0;
    std::thread drain;
};

Setup& Ready() {
    static Setup s;
    return s;
}

void BM_EngineDirectSendBaseline(benchmark::State& state) {
    Setup& s = Ready();
    struct {
        SIB_EXT_CLASS_TRANS_REQRec head;
        FastOrder obj;
    } r{};
    r.head.ClassID = kFastClass;
    r.head.TID = SIB_TRANSIDRec{11, 12, 13, {1, 0}};
    r.head.ReqID = 5;
    r.obj = SampleFastOrder();
    for (auto _ : state) {
        r.head.TID.UPD[1]++;
        benchmark::DoNotOptimize(GCOSPSendExtTransaction_xQVAPI(s.prot, kSocket + (kChannel << 16), &r));
    }
}
BENCHMARK(BM_EngineDirectSendBaseline);

void BM_QVSendFastTransaction(benchmark::State& state) {
    Ready();
    FastOrder o = SampleFastOrder();
    QVTransactionID id{11, 12, 13, {1, 0}};
    long failures = 0;
    for (auto _ : state) {
        id.TimeStamp[1]++;
        failures += QVSendTransactionExt(kSocket, &id, QVEntityADD, kFastClass, 1, &o, nullptr, 0, nullptr, 5) != 0;
        SIB_TRANSIDRec tid{11, 12, 13, {id.TimeStamp[0], id.TimeStamp[1]}};
        UninstallFastTXTransDesc(kSocket, &tid, nullptr);
    }
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_QVSendFastTransaction);

void OnResult(long, unsigned long, QVSendTransactionResStruct* res) { benchmark::DoNotOptimize(res); }

void BM_ResultWithPending(benchmark::State& state) {
    Ready();
    ConversDesc* c = GetConversDesc(kSocket, nullptr, "bench");
    const auto pending = static_cast<unsigned long>(state.range(0));
    // The others, with identifiers of a second the answered ones never use.
    for (unsigned long i = 0; i < pending; i++) {
        const TransDesc t{SIB_TRANSIDRec{11, 12, 13, {2, i}}, 9501, nullptr, OnResult, i, 0};
        InstallTransDesc(c, &t);
    }
    GC_CLASS_TRANS_RESRec res{};
    res.SocketID = kSocket;
    res.SIB.ClassID = 9501;
    res.SIB.TID = SIB_TRANSIDRec{11, 12, 13, {3, 0}};
    LTUD p2[4] = {static_cast<LTUD>(kSocket), static_cast<LTUD>(kChannel), 0, 0};
    for (auto _ : state) {
        res.SIB.TID.UPD[1]++;
        const TransDesc t{res.SIB.TID, 9501, nullptr, OnResult, 1, 0};
        InstallTransDesc(c, &t);
        TransactionResManager(kQVApiModuleID, kGatewayModuleID, EntityADD, GC_CLASS_TRANS_RES_ID, &res, 0, nullptr, p2);
    }
    while (UninstallTransDesc(c, nullptr, nullptr) == 1) {
    }
}
BENCHMARK(BM_ResultWithPending)->Arg(10)->Arg(10000);

}  // namespace
