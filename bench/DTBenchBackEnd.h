// The slots of a back end for the transport benchmarks: client connections open at once and the
// socket takes every block whole.
#ifndef BENCH_DTBENCHBACKEND_H
#define BENCH_DTBENCHBACKEND_H

#include <benchmark/benchmark.h>

#include "QVDT.h"

namespace dtbench {

inline DTDWORD Ok(ProtPtr) { return 0; }

inline DTDWORD OpenConn(ProtPtr p, void*) {
    ConnPtr c = p->DT->DTGetConnProc(p, DT_CONN_FREE, DT_CLIENT_SIDE, nullptr);
    c->ConnID = DTMakeUnusedConnID(p->TProtocol);
    c->Status = DT_CONN_OPEN;
    return 0;
}

inline DTDWORD Written(ProtPtr, ConnPtr, SndPtr s) {
    benchmark::DoNotOptimize(s->Data);
    s->Status = 3;
    return 0;
}

}  // namespace dtbench

#endif
