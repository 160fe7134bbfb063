// A query's rows sent through the engine to the client that asked, and a client's query request
// read by the engine, with 10 and with 1,000 users logged in before it: each row is checked
// against its asker (the connection still the one, the same user logged in there), and each
// request finds the user logged in on its socket, neither of which may grow with the users.
// Instructions per row or request under callgrind: run with QV_BENCH_ITERATIONS set, twice with
// different counts, and divide the difference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "BenchIterations.h"
#include "GCBenchNet.h"
#include "GCServeSide.h"

namespace {

using namespace gcbench;

constexpr DTDWORD kFarProtocol = 4243;  // the other users' sockets: a protocol nobody serves
constexpr unsigned long kQueryKey = 9;

SIB_LOGIN_REQ_GARec LoginOf(const std::string& name, unsigned long cid) {
    SIB_LOGIN_REQ_GARec lr{};
    std::strncpy(lr.SIB.UserName, name.c_str(), sizeof lr.SIB.UserName - 1);
    lr.SIB.UserType = SIB_LoginTRADER;
    lr.SIB.CID = cid;
    lr.TID.CID = cid;
    return lr;
}

// The users logged in elsewhere and the asker: a client's socket accepted by the listener,
// logged in after them; all gone at the end.
struct Users {
    Users(Net& net, long users) : count(users) {
        SIB_LOGINRESULTEnum rc = SIB_LoginOK;
        for (long i = 0; i < users; i++) {
            SIB_LOGIN_REQ_GARec lr = LoginOf("before" + std::to_string(i), static_cast<unsigned long>(1 + i));
            GCAddUser(&lr, kFarProtocol, static_cast<DTDWORD>(1 + i % 60000), 0, &rc);
        }
        asker = net.backEnd.Accept(0, 0);
        DTRun();
        SIB_LOGIN_REQ_GARec lr = LoginOf("asker", 60001);
        in = GCAddUser(&lr, net.prot, asker, 0, &rc) == 0;
    }
    ~Users() {
        GC_USER_DESCRec who{};
        who.CID = 60001;
        who.UserID = 60001;
        GCRemoveUser(&who);
        for (long i = 0; i < count; i++) {
            who.CID = who.UserID = static_cast<unsigned long>(1 + i);
            GCRemoveUser(&who);
        }
    }
    Users(const Users&) = delete;
    Users& operator=(const Users&) = delete;
    long count;
    DTDWORD asker = 0;
    bool in = false;
};

struct Row {
    GC_QUERY_ROWRec env;
    WideRec obj;
};

void BM_ServedQueryRow(benchmark::State& state) {
    Net net;
    const long users = state.range(0);
    const Users logged(net, users);
    const DTDWORD asker = logged.asker;
    if (!logged.in) {
        state.SkipWithError("the asker's login was refused");
        return;
    }
    // Its query, answered with the key its rows name.
    const unsigned long number = hipx::AwaitAnswer(hipx::Awaited::Query, net.prot, asker, 7);
    GC_QUERY_RESRec res{};
    res.SocketID = static_cast<unsigned long>(asker);
    res.SType = GC_OSPTCP;
    res.SIB.ReqID = number;
    res.SIB.QueryKey = kQueryKey;
    MLCallModule(kApp, kEngine, EntityADD, GC_QUERY_RES_ID, &res, 0);
    Row row{};
    row.env.SocketID = static_cast<unsigned long>(asker);
    row.env.SType = GC_OSPTCP;
    row.env.SIB.QueryKey = kQueryKey;
    row.env.SIB.ClassID = kWideID;
    row.obj = net.e.obj;
    const unsigned long dropped = hipx::DroppedAnswers();
    for (auto _ : state) {
        row.env.SIB.SequenceNumber++;
        MLCallModule(kApp, kEngine, EntityADD, GC_QUERY_ROW_ID, &row, 0);
        DTFlushConnection(net.prot, asker, 2);
        net.Drain(state);
    }
    if (hipx::DroppedAnswers() != dropped) state.SkipWithError("rows were dropped: the asker check failed");
    state.counters["users"] = static_cast<double>(users);
}
BENCHMARK(BM_ServedQueryRow)->Arg(10)->Arg(1000)->Apply(qvbench::Counted);

// A client's query request read off the asker's socket: its user looked up, a record made for the
// module's later answer, the request handed to the module. The ledger keeps the connection's
// latest requests, so each one past its share also makes room.
void BM_QueryRequest(benchmark::State& state) {
    Net net;
    const long users = state.range(0);
    const Users logged(net, users);
    if (!logged.in) {
        state.SkipWithError("the asker's login was refused");
        return;
    }
    SIB_QUERY_REQRec req{};
    req.QueryID = 50;
    // A request is read inside a pass of the pump, which holds it: the lookups below only count.
    DTEnterPump();
    for (auto _ : state) {
        req.ReqID++;
        GCMMsgQueryReq(static_cast<long>(net.prot), static_cast<long>(logged.asker), &req, sizeof req);
    }
    DTLeavePump();
    state.counters["users"] = static_cast<double>(users);
}
BENCHMARK(BM_QueryRequest)->Arg(10)->Arg(1000)->Apply(qvbench::Counted);

}  // namespace
