// Change-mask merge of a 100-field record with 5 bits set: through the class's bit table, by the
// plain walk of the fields (the former path), and a memcpy of the whole entity as the baseline;
// also the changed-field query both ways. Ratios are read within one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "SKField.h"
#include "SKFixture.h"
#include "Skeleton.h"

namespace {

constexpr long kRecordID = 500;

// Ten groups of: int, double, int, long, 16-byte text, int, double, short, long, int.
struct Record {
    SkeletonPtr sk = nullptr;
    unsigned long size = 0;
    std::vector<unsigned long> offsets;  // of each field, in declaration order
    Record() {
        const struct {
            PrimitiveType t;
            unsigned long len;
        } group[] = {{TypeINT, 4},  {TypeDOUBLE, 8}, {TypeINT, 4},   {TypeLONG, sizeof(long)}, {TypeSTRING, 16},
                     {TypeINT, 4},  {TypeDOUBLE, 8}, {TypeSHORT, 2}, {TypeLONG, sizeof(long)}, {TypeINT, 4}};
        qvtest::ClassSpec c{StructType, kRecordID, "Rec100", 0, {}};
        unsigned long at = 0;
        for (int g = 0; g < 10; ++g) {
            for (const auto& f : group) {
                const unsigned long align = f.t == TypeSTRING ? 1 : f.len;
                at = (at + align - 1) / align * align;
                const std::string name = "f" + std::to_string(offsets.size());
                offsets.push_back(at);
                c.fields.push_back(f.t == TypeSTRING ? qvtest::Str(name.c_str(), at, f.len)
                                                     : qvtest::Prim(name.c_str(), f.t, at));
                at += f.len;
            }
        }
        size = (at + 7) / 8 * 8;
        c.size = size;
        sk = qvtest::BuildDictionary({c});
    }
    ~Record() { _SKDestroySkeleton(sk); }
};

Record& R() {
    static Record r;
    return r;
}

// 5 of the 100 bits, spread over the record.
std::vector<unsigned char> FiveBits() {
    std::vector<unsigned char> m(13, 0);
    for (int b : {3, 27, 44, 68, 91}) m[b / 8] |= static_cast<unsigned char>(1u << (b % 8));
    return m;
}

template <long (*Fill)(char*, long, void*, unsigned char*, long, SkeletonPtr)>
void MergeFiveBits(benchmark::State& state) {
    Record& r = R();
    std::vector<char> stored(r.size, 1), fresh(r.size, 2);
    std::vector<unsigned char> mask = FiveBits();
    for (auto _ : state) {
        Fill(stored.data(), kRecordID, fresh.data(), mask.data(), 100, r.sk);
        benchmark::ClobberMemory();
    }
}

void BM_Merge5of100_WholeCopy(benchmark::State& state) {
    Record& r = R();
    std::vector<char> stored(r.size, 1), fresh(r.size, 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fresh.data());
        std::memcpy(stored.data(), fresh.data(), r.size);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Merge5of100_WholeCopy);
BENCHMARK_TEMPLATE(MergeFiveBits, FillOldEntityWalk)->Name("BM_Merge5of100_Walk");
BENCHMARK_TEMPLATE(MergeFiveBits, FillOldEntity)->Name("BM_Merge5of100_Table");

// The query of the last field's bit.
template <long (*Changed)(unsigned long, long, unsigned char*, long, SkeletonPtr)>
void QueryLastField(benchmark::State& state) {
    Record& r = R();
    std::vector<unsigned char> mask = FiveBits();
    for (auto _ : state) benchmark::DoNotOptimize(Changed(r.offsets.back(), kRecordID, mask.data(), 100, r.sk));
}
BENCHMARK_TEMPLATE(QueryLastField, IsThisFieldChangedWalk)->Name("BM_QueryLast_Walk");
BENCHMARK_TEMPLATE(QueryLastField, IsThisFieldChanged)->Name("BM_QueryLast_Table");

}  // namespace
