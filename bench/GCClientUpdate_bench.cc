// One update of a 40-field object (every value non-zero) from the data event of the transport to
// the fake client module's handler, read against its baseline in the same run:
//   Update124 / Baseline124        a 124 on an unmasked subscription vs SKNetBuff2Msg of the header
//                                  and of the object and a direct call of the handler (goal <= 2.0)
//   UpdateMasked92 / Baseline92    a masked 92 vs the header decode, SKMaskNetBuff2Msg of the
//                                  object and the same call (goal <= 2.0)
// The counter "allocs" is the heap allocations per update: the handler's recording allocates the
// same in both, so the engine's own share is the difference (goal 0).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "AllocSeam.h"
#include "GCFakeClient.h"
#include "GCInternal.h"
#include "GCMask.h"

namespace {

using namespace gcfake;

long gNews = 0;

constexpr long kConn = 1;  // a socket number without a transport connection: no acknowledgement
constexpr unsigned long kPlainKey = 1, kMaskedKey = 2;
constexpr unsigned char kMask0 = 0x0A;  // two positions left out

// The object: every field of the wide class set to a non-zero value.
std::vector<unsigned char> WideObject() {
    ObjPtr obj = SKFindObj(Dictionary(), nullptr, kWideID);
    std::vector<unsigned char> rec(obj->ObjSize, 0);
    for (unsigned long f = 0; f < obj->NumFields; f++) {
        const FieldDesc& fd = obj->Field[f];
        unsigned char* at = rec.data() + fd.Offset;
        switch (fd.PType) {
            case TypeULONG: case TypeLONG: { const long v = 1000 + static_cast<long>(f); std::memcpy(at, &v, sizeof v); break; }
            case TypeINT: { const int v = 7 * static_cast<int>(f); std::memcpy(at, &v, sizeof v); break; }
            case TypeSHORT: { const short v = static_cast<short>(f); std::memcpy(at, &v, sizeof v); break; }
            case TypeDOUBLE: { const double v = 1.25 * static_cast<double>(f); std::memcpy(at, &v, sizeof v); break; }
            case TypeSTRING: std::strcpy(reinterpret_cast<char*>(at), "INSTR-0001"); break;
            default: break;
        }
    }
    return rec;
}

struct Message {
    std::vector<unsigned char> bytes;
    long headerLen = 0;
};

// The class id and header of the message, then the object in the given form.
Message Encode(long msgClass, unsigned long key, bool masked) {
    SIB_EXT_CLASS_ACTIONRec h{};
    h.ClassID = kWideID;
    h.KeyID = 1;
    h.CA = SIB_EActionRWT;
    h.TS.DateTime = 20261215;
    h.TS.Prog = 9;
    h.ClassVER = 1;
    h.SubscribeKey = key;
    Message m;
    m.bytes.resize(32768);
    long len = static_cast<long>(m.bytes.size());
    SKxMsg2NetBuff(GCSkeleton(), nullptr, msgClass, &h, m.bytes.data(), &len, 1);
    m.headerLen = len;
    std::vector<unsigned char> obj = WideObject();
    long objLen = static_cast<long>(m.bytes.size()) - len;
    unsigned char mask[32] = {kMask0};
    if (masked)
        SKMaskMsg2NetBuff(Dictionary(), nullptr, kWideID, obj.data(), m.bytes.data() + len, &objLen, 0, mask, MASKED, 0,
                          DOWNLOADING, EntityRWT);
    else
        SKxMsg2NetBuff(Dictionary(), nullptr, kWideID, obj.data(), m.bytes.data() + len, &objLen, 0);
    m.bytes.resize(static_cast<size_t>(len + objLen));
    return m;
}

void SetUpOnce() {
    static const bool done = [] {
        Start();
        for (unsigned long key : {kPlainKey, kMaskedKey}) {
            ActiveSubscribeRec s{};
            s.SocketID = kConn;
            s.SubscribeKey = key;
            s.SubscribeFType = SIB_SubscribeFlowAll;
            s.SubMask[0] = key == kMaskedKey ? kMask0 : 0;
            s.UseSubMask = key == kMaskedKey;
            AddActiveSubscribe(&s);
        }
        return true;
    }();
    (void)done;
}

template <class F>
void Run(benchmark::State& state, F update) {
    SetUpOnce();
    update();  // warm: buffers grown, classes looked up
    Reset();
    allocseam::Reset();
    gNews = 0;
    for (auto _ : state) {
        update();
        Reset();  // the handler's record of the delivery, dropped at once
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocseam::Count() + gNews), benchmark::Counter::kAvgIterations);
}

void FromDataEvent(benchmark::State& state, long msgClass, unsigned long key, bool masked) {
    SetUpOnce();
    Message m = Encode(msgClass, key, masked);
    const long prot = GCGetProtID(GC_OSPTCP);
    Run(state, [&] {
        GCOSPInterposeGetMessage(DT_EVENT_DATA, m.bytes.data(), static_cast<DTDWORD>(m.bytes.size()), prot, kConn, 0);
    });
}

// What any receiver must do at least: decode the header and the object, and call the handler.
struct Direct {
    Message m;
    long size;
    std::vector<unsigned char> header, object;
    unsigned long key;
    bool masked;
};

__attribute__((noinline)) void DecodeAndCallDirectly(Direct& d) {
    long cls = 0, room = static_cast<long>(d.header.size());
    SKNetBuff2Msg(GCSkeleton(), nullptr, &cls, d.m.bytes.data(), d.m.headerLen, d.header.data(), &room);
    const auto* h = reinterpret_cast<const SIB_EXT_CLASS_ACTIONRec*>(d.header.data());
    long objClass = static_cast<long>(h->ClassID), objRoom = d.size;
    unsigned char* body = d.m.bytes.data() + d.m.headerLen;
    const long bodyLen = static_cast<long>(d.m.bytes.size()) - d.m.headerLen;
    if (d.masked) {
        unsigned char mask[32] = {kMask0};
        std::memset(d.object.data(), 0, d.object.size());
        SKMaskNetBuff2Msg(Dictionary(), nullptr, &objClass, body, bodyLen, d.object.data(), &objRoom, mask, 1);
    } else {
        SKNetBuff2Msg(Dictionary(), nullptr, &objClass, body, bodyLen, d.object.data(), &objRoom);
    }
    LTUD stamp[8] = {static_cast<LTUD>(h->TS.DateTime), static_cast<LTUD>(h->TS.Prog), static_cast<LTUD>(d.key)};
    LTUD conn[8] = {kConn, 0, GC_OSPTCP, d.masked ? 1 : 0};
    MLExt2CallModule(kEngine, kClient, EntityRWT, objClass, d.object.data(), static_cast<long>(h->KeyID), stamp, conn,
                     sizeof stamp, sizeof conn, 0, d.size);
}

void Baseline(benchmark::State& state, long msgClass, unsigned long key, bool masked) {
    SetUpOnce();
    const long size = static_cast<long>(SKFindObj(Dictionary(), nullptr, kWideID)->ObjSize);
    Direct d{Encode(msgClass, key, masked), size, std::vector<unsigned char>(32768),
             std::vector<unsigned char>(static_cast<size_t>(size)), key, masked};
    Run(state, [&] { DecodeAndCallDirectly(d); });
}

void Update124(benchmark::State& state) { FromDataEvent(state, SIB_EXT_CLASS_ACTION_ID, kPlainKey, false); }
void Baseline124(benchmark::State& state) { Baseline(state, SIB_EXT_CLASS_ACTION_ID, kPlainKey, false); }
void UpdateMasked92(benchmark::State& state) { FromDataEvent(state, SIB_EXT_MASKED_CLASS_ACTION_ID, kMaskedKey, true); }
void Baseline92(benchmark::State& state) { Baseline(state, SIB_EXT_MASKED_CLASS_ACTION_ID, kMaskedKey, true); }

}  // namespace

BENCHMARK(Update124);
BENCHMARK(Baseline124);
BENCHMARK(UpdateMasked92);
BENCHMARK(Baseline92);

// Heap allocations through operator new are counted too (the C allocator's are counted by the
// wrapped malloc). The replaced pair allocates with malloc and frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    ++gNews;
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
