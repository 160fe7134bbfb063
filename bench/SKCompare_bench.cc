// SKCmpKeyKey on a three-segment key against a hand-written comparison of the same key, and
// FillOldEntity on a 100-field class with a sparse change mask against a memcpy of the entity.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "SKField.h"
#include "SKFixture.h"

namespace {

// INT ascending, STRING[8] descending, DOUBLE ascending: 20 bytes.
struct KeyBench {
    // The type code sits above bit 15; the 16 in the low half is set on the descending segment
    // alone. Offsets 0, 4 and 12 pack the three segments without gaps.
    std::vector<SegmentDesc> segs{{static_cast<unsigned long>(TypeINT) << 16, 0, 4},
                                  {(static_cast<unsigned long>(TypeSTRING) << 16) | 16, 4, 8},
                                  {static_cast<unsigned long>(TypeDOUBLE) << 16, 12, 8}};
    // Declared after segs because it keeps segs.data(): segs must not be resized afterwards, and a
    // copy of KeyBench would still point into the original.
    KeyDesc key{1, nullptr, 20, 1, 3, segs.data(), 0};
    unsigned char a[20]{}, b[20]{};
    KeyBench() {
        int i = 42;
        double da = 1.25, db = 1.5;  // equal up to the last segment: every segment is compared
        std::memcpy(a, &i, 4);
        std::memcpy(b, &i, 4);
        std::memcpy(a + 4, "ABCDEFGH", 8);
        std::memcpy(b + 4, "ABCDEFGH", 8);
        std::memcpy(a + 12, &da, 8);
        std::memcpy(b + 12, &db, 8);
    }
};

int HandCompare(const unsigned char* a, const unsigned char* b) {
    int ia, ib;
    std::memcpy(&ia, a, 4);
    std::memcpy(&ib, b, 4);
    if (ia != ib) return ia > ib ? 1 : -1;
    // Unequal text returns with the sign reversed, which makes this segment descending: "A"
    // against "B" yields 1.
    if (int r = std::memcmp(a + 4, b + 4, 8); r != 0) return r > 0 ? -1 : 1;
    double da, db;
    std::memcpy(&da, a + 12, 8);
    std::memcpy(&db, b + 12, 8);
    // A NaN is neither equal nor greater, so it falls through to -1.
    if (da == db) return 0;
    return da > db ? 1 : -1;
}

void BM_CmpKeyKey(benchmark::State& state) {
    KeyBench k;
    for (auto _ : state) {
        // Makes the compiler assume that a may have changed, so the comparison is not moved out of
        // the loop.
        benchmark::DoNotOptimize(k.a);
        benchmark::DoNotOptimize(SKCmpKeyKey(&k.key, 20, k.a, k.b));
    }
}
BENCHMARK(BM_CmpKeyKey);

void BM_CmpKeyKey_HandWritten(benchmark::State& state) {
    KeyBench k;
    for (auto _ : state) {
        benchmark::DoNotOptimize(k.a);
        benchmark::DoNotOptimize(HandCompare(k.a, k.b));
    }
}
BENCHMARK(BM_CmpKeyKey_HandWritten);

// 100 fields: INT, DOUBLE, STRING[16] and SHORT[2] in turn; 5 of the 100 bits set.
struct MergeBench {
    SkeletonPtr SK = nullptr;
    std::vector<char> oldE, newE;
    std::vector<unsigned char> mask;
    long maskLen = 0;
    MergeBench() {
        qvtest::ClassSpec c{StructType, 500, "Wide", 0, {}};
        unsigned long off = 0;
        int bits = 0;
        // Each run of four fields takes 40 bytes and 5 mask bits, as SHORT[2] is given a bit per
        // element. The 25 runs make a 1000-byte entity and 125 bits, held in 16 mask bytes.
        for (int i = 0; i < 100; ++i) {
            std::string n = "f" + std::to_string(i);
            switch (i % 4) {
                case 0: c.fields.push_back(qvtest::Prim(n.c_str(), TypeINT, off)); off += 8; bits += 1; break;
                case 1: c.fields.push_back(qvtest::Prim(n.c_str(), TypeDOUBLE, off)); off += 8; bits += 1; break;
                case 2: c.fields.push_back(qvtest::Str(n.c_str(), off, 16)); off += 16; bits += 1; break;
                default: c.fields.push_back(qvtest::Prim(n.c_str(), TypeSHORT, off, 2)); off += 8; bits += 2; break;
            }
        }
        c.size = off;
        SK = qvtest::BuildDictionary({c});
        oldE.assign(off, 0);
        newE.assign(off, 'x');
        maskLen = bits;
        mask.assign((bits + 7) / 8, 0);
        // Bits count from the lowest of each byte: 17 is byte 2, value 2, and by the counting
        // above belongs to f14, the string of the fourth run.
        for (int b : {3, 17, 40, 77, 110}) mask[b / 8] |= static_cast<unsigned char>(1u << (b % 8));
    }
    ~MergeBench() { _SKDestroySkeleton(SK); }
};

void BM_FillOldEntity_Sparse(benchmark::State& state) {
    MergeBench m;
    for (auto _ : state) {
        FillOldEntity(m.oldE.data(), 500, m.newE.data(), m.mask.data(), m.maskLen, m.SK);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FillOldEntity_Sparse);

void BM_FillOldEntity_MemcpyBaseline(benchmark::State& state) {
    MergeBench m;
    for (auto _ : state) {
        // Copies all 1000 bytes whatever the mask holds, the cost a sparse merge is measured
        // against.
        std::memcpy(m.oldE.data(), m.newE.data(), m.oldE.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FillOldEntity_MemcpyBaseline);

}  // namespace
