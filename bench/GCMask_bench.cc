// The masked forms against the plain codec on one object of a 40-field class of mixed types, all
// of whose values are non-zero (so the masked form carries every value, plus its header), and on a
// sparse one (every third value zero, the Sparse* lines). Each figure is read against its baseline
// in the same run:
//   MaskedEncode / PlainEncode, MaskedDecode / PlainDecode  (goal <= 2.0)
//   PlainThroughMask / PlainEncode                          (goal <= 1.05)
//   IncDecode / MaskedDecode                                 (goal <= 1.5)
//   IncEncode / PlainEncode                                  (no goal: one changed value and the key)
// The dense object takes the way of an object whose every value travels; the Sparse* lines the
// general one. The FieldMask* lines code the same objects under a subscription's field mask that
// leaves out every third position (as gateways send most updates), read against the same forms
// without it. The counter "allocs" is the heap allocations per call (goal 0).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "AllocSeam.h"
#include "GCMask.h"
#include "SKCodec.h"
#include "SKFixture.h"

namespace {

long gNews = 0;

constexpr long kBenchID = 900;
constexpr long kBenchKey = 1;

struct Rec {
    int ints[10];
    double dbls[8];
    long longs[6];
    short shorts[4];
    char texts[4][16];
    float floats[4];
    unsigned long dates[2];
    unsigned char raw[2][8];
};

SkeletonPtr Dictionary() {
    using namespace qvtest;
    static SkeletonPtr sk = [] {
        ClassSpec c{StructType, kBenchID, "MkBench", sizeof(Rec), {}};
        auto scalars = [&](const char* stem, PrimitiveType t, size_t base, size_t size, int count) {
            for (int k = 0; k < count; ++k) c.fields.push_back(Prim((stem + std::to_string(k)).c_str(), t, base + size * k));
        };
        scalars("i", TypeINT, offsetof(Rec, ints), sizeof(int), 10);
        scalars("d", TypeDOUBLE, offsetof(Rec, dbls), sizeof(double), 8);
        scalars("l", TypeLONG, offsetof(Rec, longs), sizeof(long), 6);
        scalars("s", TypeSHORT, offsetof(Rec, shorts), sizeof(short), 4);
        for (int k = 0; k < 4; ++k) c.fields.push_back(Str(("t" + std::to_string(k)).c_str(), offsetof(Rec, texts) + 16 * k, 16));
        scalars("f", TypeFLOAT, offsetof(Rec, floats), sizeof(float), 4);
        scalars("dt", TypeLDATE, offsetof(Rec, dates), sizeof(long), 2);
        for (int k = 0; k < 2; ++k) c.fields.push_back(Prim(("r" + std::to_string(k)).c_str(), TypeBYTE, offsetof(Rec, raw) + 8 * k, 8));
        return BuildDictionary({c}, {{"MkBench", kBenchKey, "ById", 1, {Seg(TypeINT, offsetof(Rec, ints), 4)}}});
    }();
    return sk;
}

// The object and, after it, its earlier image (one DOUBLE differs).
struct Pair {
    Rec now, before;
};

// sparse: every third value of each field group is zero (texts empty, bytes cleared).
Pair Sample(bool sparse = false) {
    Pair p{};
    Rec& r = p.now;
    for (int k = 0; k < 10; ++k) r.ints[k] = 1000 + k;
    for (int k = 0; k < 8; ++k) r.dbls[k] = 1.25 * (k + 1);
    for (int k = 0; k < 6; ++k) r.longs[k] = -7 * (k + 1);
    for (int k = 0; k < 4; ++k) r.shorts[k] = static_cast<short>(k + 1);
    for (int k = 0; k < 4; ++k) std::strcpy(r.texts[k], "INSTR-0001");
    for (int k = 0; k < 4; ++k) r.floats[k] = 0.5f * (k + 1);
    r.dates[0] = r.dates[1] = 20261215;
    std::memcpy(r.raw, "abcdefghijklmnop", 16);
    if (sparse) {
        for (int k = 0; k < 10; k += 3) r.ints[k] = 0;
        for (int k = 0; k < 8; k += 3) r.dbls[k] = 0.0;
        for (int k = 0; k < 6; k += 3) r.longs[k] = 0;
        for (int k = 0; k < 4; k += 3) r.shorts[k] = 0;
        for (int k = 0; k < 4; k += 3) r.texts[k][0] = 0;
        for (int k = 0; k < 4; k += 3) r.floats[k] = 0.0f;
        r.dates[0] = 0;
        std::memset(r.raw[0], 0, sizeof r.raw[0]);
    }
    p.before = r;
    p.before.dbls[3] = 99.0;
    return p;
}

char* kNoName = nullptr;

void Report(benchmark::State& state, long allocs) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

template <class F>
void Run(benchmark::State& state, F call) {
    call();  // warm: classes looked up, thread areas made
    allocseam::Reset();
    gNews = 0;
    for (auto _ : state) benchmark::DoNotOptimize(call());
    Report(state, allocseam::Count() + gNews);
}

void PlainEncodeOf(benchmark::State& state, bool sparse) {
    SkeletonPtr sk = Dictionary();
    Pair p = Sample(sparse);
    std::vector<unsigned char> out(4096);
    Run(state, [&] {
        long len = static_cast<long>(out.size());
        return SKxMsg2NetBuff(sk, kNoName, kBenchID, &p.now, out.data(), &len, 0);
    });
}

void PlainThroughMaskOf(benchmark::State& state, bool sparse) {
    SkeletonPtr sk = Dictionary();
    Pair p = Sample(sparse);
    std::vector<unsigned char> out(4096);
    Run(state, [&] {
        long len = static_cast<long>(out.size());
        return SKMaskMsg2NetBuff(sk, kNoName, kBenchID, &p.now, out.data(), &len, 0, nullptr, NONMASKED, 0, SENDING,
                                 EntityADD);
    });
}

// A subscription's field mask: every third position left out, from the second.
unsigned char* FieldMask() {
    static unsigned char mask[32] = {};
    for (unsigned p = 1; p < 256; p += 3) mask[p / 8] = static_cast<unsigned char>(mask[p / 8] | (1u << (p % 8)));
    return mask;
}

void EncodeForm(benchmark::State& state, MaskType form, bool sparse, unsigned char* mask = nullptr) {
    SkeletonPtr sk = Dictionary();
    Pair p = Sample(sparse);
    std::vector<unsigned char> out(4096);
    Run(state, [&] {
        long len = static_cast<long>(out.size());
        return SKMaskMsg2NetBuff(sk, kNoName, kBenchID, &p, out.data(), &len, 0, mask, form, kBenchKey, SENDING,
                                 EntityRWT);
    });
}

std::vector<unsigned char> Wire(MaskType form, bool sparse, unsigned char* mask = nullptr) {
    Pair p = Sample(sparse);
    std::vector<unsigned char> out(4096);
    long len = static_cast<long>(out.size());
    if (form == NONMASKED && mask == nullptr) {
        SKxMsg2NetBuff(Dictionary(), kNoName, kBenchID, &p.now, out.data(), &len, 0);
    } else {
        // Every value travels in both forms: the incremental one against a cleared earlier image.
        SKMaskMsg2NetBuff(Dictionary(), kNoName, kBenchID, &p, out.data(), &len, 0, mask, form, kBenchKey,
                          DOWNLOADING, EntityRWT);
    }
    out.resize(static_cast<size_t>(len));
    return out;
}

void PlainDecodeOf(benchmark::State& state, bool sparse) {
    SkeletonPtr sk = Dictionary();
    std::vector<unsigned char> wire = Wire(NONMASKED, sparse);
    Rec out{};
    Run(state, [&] {
        long typeId = kBenchID, len = sizeof out;
        return SKNetBuff2Msg(sk, kNoName, &typeId, wire.data(), static_cast<long>(wire.size()), &out, &len);
    });
}

void MaskedDecodeOf(benchmark::State& state, bool sparse, MaskType form = MASKED, unsigned char* mask = nullptr) {
    SkeletonPtr sk = Dictionary();
    std::vector<unsigned char> wire = Wire(form, sparse, mask);
    Rec out{};
    Run(state, [&] {
        long typeId = kBenchID, len = sizeof out;
        return SKMaskNetBuff2Msg(sk, kNoName, &typeId, wire.data(), static_cast<long>(wire.size()), &out, &len,
                                 mask, form == MASKED ? 1 : 0);
    });
}

void IncDecodeOf(benchmark::State& state, bool sparse) {
    SkeletonPtr sk = Dictionary();
    std::vector<unsigned char> wire = Wire(MASKEDINC, sparse);
    Rec out{};
    unsigned char full[64];
    Run(state, [&] {
        long typeId = kBenchID, len = sizeof out, maskLen = 0;
        std::memset(full, 0, sizeof full);
        return SKMaskIncNetBuff2Msg(sk, kNoName, &typeId, wire.data(), static_cast<long>(wire.size()), &out, &len,
                                    nullptr, 1, kBenchKey, EntityRWT, full, &maskLen);
    });
}

void PlainEncode(benchmark::State& state) { PlainEncodeOf(state, false); }
void PlainThroughMask(benchmark::State& state) { PlainThroughMaskOf(state, false); }
void MaskedEncode(benchmark::State& state) { EncodeForm(state, MASKED, false); }
void IncEncode(benchmark::State& state) { EncodeForm(state, MASKEDINC, false); }
void PlainDecode(benchmark::State& state) { PlainDecodeOf(state, false); }
void MaskedDecode(benchmark::State& state) { MaskedDecodeOf(state, false); }
void IncDecode(benchmark::State& state) { IncDecodeOf(state, false); }
void SparsePlainEncode(benchmark::State& state) { PlainEncodeOf(state, true); }
void SparseMaskedEncode(benchmark::State& state) { EncodeForm(state, MASKED, true); }
void SparsePlainDecode(benchmark::State& state) { PlainDecodeOf(state, true); }
void SparseMaskedDecode(benchmark::State& state) { MaskedDecodeOf(state, true); }
void SparseIncDecode(benchmark::State& state) { IncDecodeOf(state, true); }
void FieldMaskPlainEncode(benchmark::State& state) { EncodeForm(state, NONMASKED, false, FieldMask()); }
void FieldMaskMaskedEncode(benchmark::State& state) { EncodeForm(state, MASKED, false, FieldMask()); }
void FieldMaskPlainDecode(benchmark::State& state) { MaskedDecodeOf(state, false, NONMASKED, FieldMask()); }
void FieldMaskMaskedDecode(benchmark::State& state) { MaskedDecodeOf(state, false, MASKED, FieldMask()); }
void FieldMaskSparseMaskedDecode(benchmark::State& state) { MaskedDecodeOf(state, true, MASKED, FieldMask()); }

BENCHMARK(PlainEncode);
BENCHMARK(PlainThroughMask);
BENCHMARK(MaskedEncode);
BENCHMARK(IncEncode);
BENCHMARK(PlainDecode);
BENCHMARK(MaskedDecode);
BENCHMARK(IncDecode);
BENCHMARK(SparsePlainEncode);
BENCHMARK(SparseMaskedEncode);
BENCHMARK(SparsePlainDecode);
BENCHMARK(SparseMaskedDecode);
BENCHMARK(SparseIncDecode);
BENCHMARK(FieldMaskPlainEncode);
BENCHMARK(FieldMaskMaskedEncode);
BENCHMARK(FieldMaskPlainDecode);
BENCHMARK(FieldMaskMaskedDecode);
BENCHMARK(FieldMaskSparseMaskedDecode);

}  // namespace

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
