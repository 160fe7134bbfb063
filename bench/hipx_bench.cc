// The gateway dictionary on its hot paths, measured in one run: encode and decode of
// GC_EXT_CLASS_TRANS_REQ (header and nested transaction record) against one libtirpc call per
// value, and the trace text of GC_CLASS_TRANS_RES against one snprintf of the same values.
// Counters: heap allocations and class-name lookups per message (the goal is none on encode).
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "AllocSeam.h"
#include "QVXdr.h"
#include "SKCodec.h"
#include "TFEntity.h"
#include "hipx.h"

namespace {

// A plain counter without locking, which suits these single-threaded benchmarks. Each one that
// reports it sets it to zero just before its loop.
long gNameLookups = 0;
// The lookup procedure that was installed before CountingFind; null until the Fixture constructor
// has run.
SKFindObjProcPtr gInner = nullptr;

// Counts the lookups by name that the codec and the trace text make.
ObjPtr CountingFind(SkeletonPtr SK, char* Name, long TypeID) {
    // Only a call with a name and a zero TypeID counts. A call that gives a nonzero TypeID is
    // passed on uncounted, even if it also carries a name.
    if (TypeID == 0 && Name != nullptr) gNameLookups++;
    return gInner(SK, Name, TypeID);
}

// Both records start zeroed, so fields not set below, such as MaskedRequest, go out as 0. The
// constructor also installs the counting lookup, which stays in place for the rest of the process.
struct Fixture {
    SkeletonPtr sk = InitSkeletonhipx();
    GC_EXT_CLASS_TRANS_REQRec req{};
    GC_CLASS_TRANS_RESRec res{};
    Fixture() {
        req.SocketID = 3;
        req.ChannelID = 1;
        req.SType = GC_OSPTCP;
        req.Flow = GC_OUTGOING;
        req.SIB.ClassID = 30014;
        req.SIB.KeyID = 1;
        req.SIB.CA = SIB_EActionADD;
        req.SIB.TID = SIB_TRANSIDRec{7, 8, 9, {20261214, 123}};
        req.SIB.ResClassRequired = 30016;
        req.SIB.SessionID = 44;
        req.SIB.ReqID = 1001;
        res.SocketID = 3;
        res.SIB.Result = SIB_TransNO;
        res.SIB.ReasonCode = -17;
        res.SIB.ClassID = 30014;
        res.SIB.CA = SIB_EActionRWT;
        res.SIB.TS = SIB_TIMESTAMPRec{20261214, 99};
        res.SIB.TID = req.SIB.TID;
        res.SIB.ReqID = 1001;
        // The old procedure must be saved before the new one is set. In the other order gInner
        // would be CountingFind itself, and the first lookup would recurse without end.
        gInner = SKGetPersFindObj();
        SKSetPersFindObj(CountingFind);
    }
};

// Benchmarks call this before resetting their counters, so building the dictionary adds nothing to
// the figures per message.
Fixture& F() {
    static Fixture f;
    return f;
}

// Reports the allocations and name lookups of the timed loop per message.
void Report(benchmark::State& state, long allocs, long lookups) {
    // Dividing as double keeps rare events visible: 1 allocation in 1000 messages shows as 0.001,
    // not 0.
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs/msg"] = static_cast<double>(allocs) / n;
    state.counters["name lookups/msg"] = static_cast<double>(lookups) / n;
    state.SetItemsProcessed(state.iterations());
}

void BM_DictionaryEncodeDecode(benchmark::State& state) {
    Fixture& f = F();
    char wire[512];
    GC_EXT_CLASS_TRANS_REQRec back{};
    allocseam::Reset();
    gNameLookups = 0;
    for (auto _ : state) {
        // len goes in as the buffer's capacity and comes back as the encoded length, which the
        // decode below takes. It has to be set again on every pass, or the next encode would see
        // the previous length as its capacity.
        long len = sizeof wire;
        SKxMsg2NetBuff(f.sk, nullptr, GC_EXT_CLASS_TRANS_REQ_ID, &f.req, wire, &len, 0);
        // Both are passed by address and may be changed by the call, so they too start fresh on
        // each pass.
        long typeId = GC_EXT_CLASS_TRANS_REQ_ID, lenDst = sizeof back;
        SKNetBuff2Msg(f.sk, nullptr, &typeId, wire, len, &back, &lenDst);
        benchmark::DoNotOptimize(back);
    }
    Report(state, allocseam::Count(), gNameLookups);
}
BENCHMARK(BM_DictionaryEncodeDecode);

// With no decode in the loop, the counters here belong to the encode alone; what the previous
// benchmark shows beyond them comes from decoding.
void BM_DictionaryEncodeOnly(benchmark::State& state) {
    Fixture& f = F();
    char wire[512];
    allocseam::Reset();
    gNameLookups = 0;
    for (auto _ : state) {
        long len = sizeof wire;
        SKxMsg2NetBuff(f.sk, nullptr, GC_EXT_CLASS_TRANS_REQ_ID, &f.req, wire, &len, 0);
        benchmark::DoNotOptimize(wire);
    }
    Report(state, allocseam::Count(), gNameLookups);
}
BENCHMARK(BM_DictionaryEncodeOnly);

// Carries an unsigned long as a 32-bit XDR value. Larger values are clamped, not cut: 0x100000000
// is sent as 0xFFFFFFFF, where a bare cast would send 0. The result is written back in both
// directions, so encoding can change the caller's field too.
bool ULongItem(XDR* x, unsigned long* v) {
    u_int u = *v > 0xFFFFFFFFUL ? 0xFFFFFFFFu : static_cast<u_int>(*v);
    if (!xdr_u_int(x, &u)) return false;
    *v = u;
    return true;
}
// Reads and writes the enum through an int pointer, so the enum must have the size of an int.
bool EnumItem(XDR* x, void* v) { return xdr_int(x, static_cast<int*>(v)); }

// The same values, one libtirpc call each, in both directions.
bool Libtirpc(XDR* x, GC_EXT_CLASS_TRANS_REQRec& r) {
    // The order of the calls is the wire order, and one function serves both directions, so encode
    // and decode cannot drift apart. The chain stops at the first failure. A full record is 16
    // values of 4 bytes, 64 bytes in all.
    bool ok = ULongItem(x, &r.SocketID) && ULongItem(x, &r.ChannelID) && EnumItem(x, &r.SType) &&
              EnumItem(x, &r.Flow) && ULongItem(x, &r.SIB.ClassID) && ULongItem(x, &r.SIB.KeyID) &&
              EnumItem(x, &r.SIB.CA) && ULongItem(x, &r.SIB.TID.OSID) && ULongItem(x, &r.SIB.TID.ServiceID) &&
              ULongItem(x, &r.SIB.TID.CID) && ULongItem(x, &r.SIB.TID.UPD[0]) && ULongItem(x, &r.SIB.TID.UPD[1]);
    return ok && ULongItem(x, &r.SIB.ResClassRequired) && ULongItem(x, &r.SIB.MaskedRequest) &&
           ULongItem(x, &r.SIB.SessionID) && ULongItem(x, &r.SIB.ReqID);
}

void BM_LibtirpcEncodeDecode(benchmark::State& state) {
    Fixture& f = F();
    char wire[512];
    // in is a copy because Libtirpc takes a non-const record and writes its fields back even when
    // encoding; the shared fixture stays as it was.
    GC_EXT_CLASS_TRANS_REQRec in = f.req, back{};
    for (auto _ : state) {
        XDR x;
        xdrmem_create(&x, wire, sizeof wire, XDR_ENCODE);
        Libtirpc(&x, in);
        qvxdr::Close(&x);
        // Creating the stream again starts at the beginning of wire, so the decode reads what was
        // just encoded.
        xdrmem_create(&x, wire, sizeof wire, XDR_DECODE);
        Libtirpc(&x, back);
        qvxdr::Close(&x);
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibtirpcEncodeDecode);

void BM_DictionaryTraceText(benchmark::State& state) {
    Fixture& f = F();
    char text[4096];
    // The counters are cleared after the fixture is ready, so they cover only the TFe2s calls.
    allocseam::Reset();
    gNameLookups = 0;
    for (auto _ : state) {
        int n = TFe2s(text, sizeof text, f.sk, GC_CLASS_TRANS_RES_ID, &f.res);
        benchmark::DoNotOptimize(n);
    }
    Report(state, allocseam::Count(), gNameLookups);
}
BENCHMARK(BM_DictionaryTraceText);

void BM_SnprintfTraceText(benchmark::State& state) {
    Fixture& f = F();
    char text[4096];
    const SIB_CLASS_TRANS_RESRec& s = f.res.SIB;
    for (auto _ : state) {
        // The twelve arguments must follow the format in order and type; the two enums are cast to
        // int to match %d.
        int n = std::snprintf(text, sizeof text,
                              "GC_CLASS_TRANS_RES{SocketID=[%lu]SIB{Result=[%d]ReasonCode=[%ld]ClassID=[%lu]CA=[%d]"
                              "TS{DateTime=[%lu]Prog=[%lu]}TID{OSID=[%lu]ServiceID=[%lu]CID=[%lu]UPD=[%lu]}ReqID=[%lu]}}",
                              f.res.SocketID, static_cast<int>(s.Result), s.ReasonCode, s.ClassID,
                              static_cast<int>(s.CA), s.TS.DateTime, s.TS.Prog, s.TID.OSID, s.TID.ServiceID,
                              s.TID.CID, s.TID.UPD[0], s.ReqID);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfTraceText);

}  // namespace
