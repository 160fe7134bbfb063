// The indexed record table against std::map holding the same records under the same key order:
// get by key, one step of a key walk, and loading 10^4 and 10^5 records (per-insert cost shows the
// growth of the one array shift per insert).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "CacheDB.h"
#include "SKFixture.h"

namespace {

struct BRec {
    int id;
    char name[8];
    long code;
    double px;
    long qty;
};

// The main key: INT id, then the name's bytes as unsigned.
struct BKey {
    int id;
    char name[8];
    bool operator<(const BKey& o) const {
        if (id != o.id) return id < o.id;
        return std::memcmp(name, o.name, sizeof name) < 0;
    }
};

ObjPtr BClass() {
    static SkeletonPtr sk = qvtest::BuildDictionary(
        {{StructType, 1, "BRec", sizeof(BRec),
          {QVT_PRIM(BRec, id, TypeINT), QVT_STR(BRec, name), QVT_PRIM(BRec, code, TypeLONG),
           QVT_PRIM(BRec, px, TypeDOUBLE), QVT_PRIM(BRec, qty, TypeLONG)}}},
        {{"BRec", 1, "Main", 1,
          {qvtest::Seg(TypeINT, offsetof(BRec, id), 4), qvtest::Seg(TypeSTRING, offsetof(BRec, name), 8)}}});
    return SKFindObj(sk, const_cast<char*>("BRec"), 0);
}

// n records with distinct keys in random order; ids spread so that names decide some orders.
std::vector<BRec> Records(long n) {
    std::vector<BRec> out(static_cast<size_t>(n));
    for (long i = 0; i < n; i++) {
        BRec& r = out[static_cast<size_t>(i)];
        std::memset(&r, 0, sizeof r);
        r.id = static_cast<int>(i / 4);
        std::memcpy(r.name, "ABCDEFG", 7);
        r.name[7] = static_cast<char>('a' + i % 4);
        r.code = i;
        r.px = static_cast<double>(i) / 8;
    }
    std::shuffle(out.begin(), out.end(), std::mt19937(1));
    return out;
}

BKey KeyOf(const BRec& r) {
    BKey k;
    k.id = r.id;
    std::memcpy(k.name, r.name, sizeof k.name);
    return k;
}

struct Loaded {
    std::vector<BRec> recs;
    CDBPtr table;
    std::map<BKey, BRec> map;
    std::vector<BKey> keys;  // the stored keys in load order: lookups in random order
    explicit Loaded(long n) : recs(Records(n)), table(CDBCreate(nullptr, BClass())) {
        for (BRec& r : recs) {
            CDBAdd(table, &r);
            map.emplace(KeyOf(r), r);
            keys.push_back(KeyOf(r));
        }
    }
    ~Loaded() { CDBDestroy(table); }
};

void BM_TableGet(benchmark::State& state) {
    Loaded l(state.range(0));
    BRec out;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CDBGet(l.table, &out, &l.keys[i], -1));
        benchmark::DoNotOptimize(out);
        if (++i == l.keys.size()) i = 0;
    }
}

void BM_MapGet(benchmark::State& state) {
    Loaded l(state.range(0));
    BRec out;
    size_t i = 0;
    for (auto _ : state) {
        auto it = l.map.find(l.keys[i]);
        if (it != l.map.end()) std::memcpy(&out, &it->second, sizeof out);
        benchmark::DoNotOptimize(out);
        if (++i == l.keys.size()) i = 0;
    }
}

using WalkFn = int (*)(CDBPtr, void*, void*, int, long, int, int);

// One step of a walk over the whole main index: by remembered key (CDBSafeSet, a search per
// step) or by position (CDBGetInSet).
template <WalkFn Walk>
void BM_TableWalkStep(benchmark::State& state) {
    Loaded l(state.range(0));
    BRec out;
    int flag = 0;
    for (auto _ : state) {
        if (Walk(l.table, &out, nullptr, 0, -1, CDB_ASCENDING, flag) != 0) {
            flag = 0;
            continue;
        }
        flag = 1;
        benchmark::DoNotOptimize(out);
    }
}

void BM_MapWalkStep(benchmark::State& state) {
    Loaded l(state.range(0));
    BRec out;
    auto it = l.map.begin();
    for (auto _ : state) {
        if (it == l.map.end()) {
            it = l.map.begin();
            continue;
        }
        std::memcpy(&out, &it->second, sizeof out);
        ++it;
        benchmark::DoNotOptimize(out);
    }
}

// Loads n records in random order; items per second gives the cost of one insert at that size.
void BM_TableLoad(benchmark::State& state) {
    const std::vector<BRec> recs = Records(state.range(0));
    for (auto _ : state) {
        CDBPtr t = CDBCreate(nullptr, BClass());
        for (const BRec& r : recs) CDBAdd(t, const_cast<BRec*>(&r));
        benchmark::DoNotOptimize(CDBGetNumRec(t));
        CDBDestroy(t);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MapLoad(benchmark::State& state) {
    const std::vector<BRec> recs = Records(state.range(0));
    for (auto _ : state) {
        std::map<BKey, BRec> m;
        for (const BRec& r : recs) m.emplace(KeyOf(r), r);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_TableGet)->Arg(10000)->Arg(100000);
BENCHMARK(BM_MapGet)->Arg(10000)->Arg(100000);
BENCHMARK_TEMPLATE(BM_TableWalkStep, CDBSafeSet)->Arg(100000);
BENCHMARK_TEMPLATE(BM_TableWalkStep, CDBGetInSet)->Arg(100000);
BENCHMARK(BM_MapWalkStep)->Arg(100000);
BENCHMARK(BM_TableLoad)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapLoad)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
