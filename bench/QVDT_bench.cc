// Hash table lookups (hit and miss) and add+delete churn at 1k, 10k and 100k entries,
// against std::unordered_map in the same run: text keys in about as many buckets as keys,
// text keys in few buckets (long chains), and memory keys of 8 and 256 bytes in the bucket
// counts callers use. List append against std::list. A walk over every entry of 1k and 100k.
#include <benchmark/benchmark.h>

#include "BenchIterations.h"

#include <cstdio>
#include <list>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "DTHash.h"
#include "DTList.h"

namespace {

// A bucket count near the entry count, as callers choose it (a prime).
unsigned long BucketsFor(long n) { return n <= 1000 ? 1031 : n <= 10000 ? 10007 : 100003; }

std::vector<std::string> Keys(long n, const char* tag) {
    std::vector<std::string> keys;
    keys.reserve(static_cast<size_t>(n));
    char buf[48];
    for (long i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%s.%08lx.SYMBOL", tag, static_cast<unsigned long>(i) * 2654435761UL);
        keys.emplace_back(buf);
    }
    return keys;
}

struct Fixture {
    DTHashPtr table;
    std::unordered_map<std::string, void*> map;
    std::vector<std::string> present;
    std::vector<std::string> absent;

    explicit Fixture(long n)
        : table(DTHashCreate(BucketsFor(n), 1, 1)), present(Keys(n, "hit")), absent(Keys(n, "miss")) {
        map.reserve(static_cast<size_t>(n));
        for (std::string& k : present) {
            DTHashAdd(table, k.data(), k.data());
            map.emplace(k, k.data());
        }
    }
    ~Fixture() { DTHashDestroy(table); }
};

// Memory keys of len bytes, every byte value possible.
std::vector<std::string> MemoryKeys(long n, int len, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> keys(static_cast<size_t>(n), std::string(static_cast<size_t>(len), '\0'));
    for (std::string& k : keys) {
        for (char& c : k) c = static_cast<char>(rng());
    }
    return keys;
}

// The bucket counts callers choose for tables of this many memory keys.
unsigned long PrimeFor(long n) { return n <= 1000 ? 1031 : n <= 10000 ? 33013 : 65557; }

struct MemoryFixture {
    DTHashPtr table;
    std::unordered_map<std::string, void*> map;
    std::vector<std::string> present;
    std::vector<std::string> absent;

    MemoryFixture(long n, int len)
        : table(DTHashCreateEx(PrimeFor(n), 1, 1, len)), present(MemoryKeys(n, len, 1)), absent(MemoryKeys(n, len, 2)) {
        map.reserve(static_cast<size_t>(n));
        for (std::string& k : present) {
            DTHashAdd(table, k.data(), k.data());
            map.emplace(k, k.data());
        }
    }
    ~MemoryFixture() { DTHashDestroy(table); }
};

// Runs op on the keys in turn, one key per iteration.
template <class Op>
void Cycle(benchmark::State& state, std::vector<std::string>& keys, Op op) {
    size_t i = 0;
    for (auto _ : state) {
        op(keys[i]);
        if (++i == keys.size()) i = 0;
    }
}

void BM_HashFindHit(benchmark::State& state) {
    Fixture f(state.range(0));
    Cycle(state, f.present, [&](std::string& k) { benchmark::DoNotOptimize(DTHashFind(f.table, k.data())); });
}

// A walk over every entry of the table (DTHashEnumSafe, which lets the visitor remove the entry it
// is given); items are entries visited.
int CountEntry(DTHashPtr, char*, void*, void* ud) {
    ++*static_cast<long*>(ud);
    return 0;
}
void BM_HashWalk(benchmark::State& state) {
    Fixture f(state.range(0));
    long seen = 0;
    for (auto _ : state) benchmark::DoNotOptimize(DTHashEnumSafe(f.table, CountEntry, &seen));
    if (seen != state.iterations() * state.range(0)) state.SkipWithError("the walk missed entries");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdMapFindHit(benchmark::State& state) {
    Fixture f(state.range(0));
    Cycle(state, f.present, [&](std::string& k) { benchmark::DoNotOptimize(f.map.find(k)); });
}

void BM_HashFindMiss(benchmark::State& state) {
    Fixture f(state.range(0));
    Cycle(state, f.absent, [&](std::string& k) { benchmark::DoNotOptimize(DTHashFind(f.table, k.data())); });
}

void BM_StdMapFindMiss(benchmark::State& state) {
    Fixture f(state.range(0));
    Cycle(state, f.absent, [&](std::string& k) { benchmark::DoNotOptimize(f.map.find(k)); });
}

// Text keys in few buckets: 1k keys in 31 buckets, 10k in 1031 and in 31 (baseline: the same
// keys in BM_StdMapFindHit).
void BM_HashChainFindHit(benchmark::State& state) {
    Fixture f(state.range(0));
    DTHashResize(f.table, static_cast<unsigned long>(state.range(1)));
    Cycle(state, f.present, [&](std::string& k) { benchmark::DoNotOptimize(DTHashFind(f.table, k.data())); });
}

void BM_HashChainFindMiss(benchmark::State& state) {
    Fixture f(state.range(0));
    DTHashResize(f.table, static_cast<unsigned long>(state.range(1)));
    Cycle(state, f.absent, [&](std::string& k) { benchmark::DoNotOptimize(DTHashFind(f.table, k.data())); });
}

// Memory keys: arguments entry count and key length; the table or the baseline map,
// present or absent keys.
template <bool Baseline>
void MemoryFind(benchmark::State& state, bool hit) {
    MemoryFixture f(state.range(0), static_cast<int>(state.range(1)));
    std::vector<std::string>& keys = hit ? f.present : f.absent;
    if constexpr (Baseline) {
        Cycle(state, keys, [&](std::string& k) { benchmark::DoNotOptimize(f.map.find(k)); });
    } else {
        Cycle(state, keys, [&](std::string& k) { benchmark::DoNotOptimize(DTHashFind(f.table, k.data())); });
    }
}

void BM_HashMemFindHit(benchmark::State& state) { MemoryFind<false>(state, true); }
void BM_StdMapMemFindHit(benchmark::State& state) { MemoryFind<true>(state, true); }
void BM_HashMemFindMiss(benchmark::State& state) { MemoryFind<false>(state, false); }
void BM_StdMapMemFindMiss(benchmark::State& state) { MemoryFind<true>(state, false); }

// One add and one delete of a key that is not in the table, which stays at its size.
void BM_HashAddDelete(benchmark::State& state) {
    Fixture f(state.range(0));
    Cycle(state, f.absent, [&](std::string& k) {
        benchmark::DoNotOptimize(DTHashAdd(f.table, k.data(), k.data()));
        benchmark::DoNotOptimize(DTHashDel(f.table, k.data()));
    });
}

void BM_StdMapAddDelete(benchmark::State& state) {
    Fixture f(state.range(0));
    Cycle(state, f.absent, [&](std::string& k) {
        benchmark::DoNotOptimize(f.map.emplace(k, k.data()));
        benchmark::DoNotOptimize(f.map.erase(k));
    });
}

// Appending walks to the tail: the cost grows with the list length.
void BM_ListAppend(benchmark::State& state) {
    DTLPtr head = nullptr;
    long payload = 0;
    for (long i = 0; i < state.range(0); ++i) DTAppendList(&head, &payload, sizeof payload, 1);
    for (auto _ : state) {
        DTLPtr e = DTAppendList(&head, &payload, sizeof payload, 2);
        benchmark::DoNotOptimize(e);
        DTDelElemList(&head, e, nullptr);
    }
    DTDelList(&head, nullptr);
}

void BM_StdListAppend(benchmark::State& state) {
    std::list<long> list(static_cast<size_t>(state.range(0)), 0L);
    for (auto _ : state) {
        list.push_back(2);
        benchmark::DoNotOptimize(list.back());
        list.pop_back();
    }
}

}  // namespace

BENCHMARK(BM_HashFindHit)->Arg(1000)->Arg(10000)->Arg(100000)->Apply(qvbench::Counted);
BENCHMARK(BM_HashWalk)->Arg(1000)->Arg(100000)->Apply(qvbench::Counted);
BENCHMARK(BM_StdMapFindHit)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_HashFindMiss)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_StdMapFindMiss)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_HashAddDelete)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_StdMapAddDelete)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_HashChainFindHit)->Args({1000, 31})->Args({10000, 1031})->Args({10000, 31});
BENCHMARK(BM_HashChainFindMiss)->Args({1000, 31})->Args({10000, 1031})->Args({10000, 31});
BENCHMARK(BM_HashMemFindHit)->ArgsProduct({{1000, 10000, 100000}, {8, 256}});
BENCHMARK(BM_StdMapMemFindHit)->ArgsProduct({{1000, 10000, 100000}, {8, 256}});
BENCHMARK(BM_HashMemFindMiss)->ArgsProduct({{1000, 10000, 100000}, {8, 256}});
BENCHMARK(BM_StdMapMemFindMiss)->ArgsProduct({{1000, 10000, 100000}, {8, 256}});
BENCHMARK(BM_ListAppend)->RangeMultiplier(10)->Range(1000, 100000);
BENCHMARK(BM_StdListAppend)->RangeMultiplier(10)->Range(1000, 100000);
