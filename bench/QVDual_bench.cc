// A transaction's round trip through the client interface on a dual conversation (pair lookup,
// relay record, send on the routed half, result relayed to the host under the pair) against the
// same round trip on a plain conversation. Each conversation's socket is a socketpair in the
// engine's direct-send table whose far end a thread drains; the result is handed to the answer
// manager as the gateway hands it. The ratio is the dual layer's cost.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "DTOSPTCP.h"
#include "FastOrder.h"
#include "GCEngine.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVDual.h"
#include "QVManagers.h"
#include "QVRegistry.h"
#include "QVTransaction.h"
#include "SKParse.h"

namespace {

constexpr unsigned long kPlain = 1, kFirstHalf = 2, kSecondHalf = 3, kChannel = 1, kFastClass = 30014;

long gAnswers = 0;
void OnResult(long, unsigned long, QVSendTransactionResStruct*) { gAnswers++; }
void OnOpen(long, long, QVOpenResStruct*) {}

// A logged-in conversation on a socketpair of its own.
void AddConversation(long prot, unsigned long socket) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    DTSetData_xQVAPI(prot, socket, fds[0], 0, 32768);
    GCSetConnModule(prot, socket, kQVApiModuleID);
    std::thread([fd = fds[1]] {
        char buf[65536];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    }).detach();  // drains until the process ends
    ConversDesc c{};
    c.SocketID = socket;
    c.ChannelID = kChannel;
    c.Stype = GC_OSPTCP;
    c.OSID = 10 + socket;
    c.ServiceID = 20 + socket;
    c.ClientID = 30 + socket;
    c.IXOLayer = 2;
    c.Completed = 1;
    AddConversDesc(&c, "bench");
    UpdateConversFastTXHash(static_cast<long>(socket), GetConversDesc(socket, nullptr, "bench"), 0);
}

// The library with the real engine, a plain conversation and a pair whose second half carries
// the fast class; the pair's identifier.
long Ready() {
    static const long pair = [] {
        QVInitExt(nullptr, nullptr);
        std::string text = "STRUCT TFastOrder 30014\n LONG Qty\n DOUBLE Price\n STRING Account[15]\n LONG Flags[8]\nENDSTRUCT\n";
        ParseErrorRec err{};
        QVExtendClass(QVParseD(text.data(), 1, nullptr, nullptr, &err));
        QVStart();
        const long prot = GCGetProtID(GC_OSPTCP);
        for (unsigned long s : {kPlain, kFirstHalf, kSecondHalf}) AddConversation(prot, s);
        QVVoskConvDescStruct* d = getNewQVVoskConvDescriptorStruct(900, 7, "FIRST|SECOND", OnOpen, nullptr);
        parseLine(d, "30014=SECOND\n");
        registerVoskPair(d);
        QVOpenResStruct res{};
        res.ReqID = 900;
        VoskFstOpenConversResProc(kFirstHalf, 0, &res);
        VoskSndOpenConversResProc(kSecondHalf, 0, &res);
        return static_cast<long>(kSecondHalf);
    }();
    return pair;
}

// One round trip per iteration on conv, whose transactions go out on socket.
void RoundTrips(benchmark::State& state, long conv, unsigned long socket) {
    FastOrder o = SampleFastOrder();
    QVTransactionID id{10 + socket, 20 + socket, 30 + socket, {static_cast<unsigned long>(state.range(0)), 0}};
    GC_CLASS_TRANS_RESRec res{};
    res.SocketID = socket;
    res.SIB.ClassID = kFastClass;
    LTUD p2[4] = {static_cast<LTUD>(socket), static_cast<LTUD>(kChannel), 0, 0};
    long failures = 0;
    const long before = gAnswers;
    for (auto _ : state) {
        id.TimeStamp[1]++;
        failures += QVSendTransactionExt(conv, &id, QVEntityADD, kFastClass, 1, &o, OnResult, 0, nullptr, 5) != 0;
        res.SIB.TID = SIB_TRANSIDRec{id.BusinessServiceID, id.ClientServiceID, id.ClientID,
                                     {id.TimeStamp[0], id.TimeStamp[1]}};
        TransactionResManager(kQVApiModuleID, kGatewayModuleID, EntityADD, GC_CLASS_TRANS_RES_ID, &res, 0, nullptr, p2);
    }
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["unanswered"] = static_cast<double>(static_cast<long>(state.iterations()) - (gAnswers - before));
}

void BM_PlainConversationRoundTripBaseline(benchmark::State& state) {
    Ready();
    RoundTrips(state, static_cast<long>(kPlain), kPlain);
}
BENCHMARK(BM_PlainConversationRoundTripBaseline)->Arg(1);

void BM_DualConversationRoundTrip(benchmark::State& state) {
    RoundTrips(state, Ready(), kSecondHalf);
}
BENCHMARK(BM_DualConversationRoundTrip)->Arg(2);

}  // namespace
