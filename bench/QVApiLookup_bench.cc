// Class lookup by identifier in the client API's dictionary (the built-in market and
// service-registry classes): the API's installed lookup, with its one-entry cache shared by all
// threads, from one and four threads, against the dictionary's default lookup on one thread.
// "Hit" looks up one class again and again; "Miss" walks every class in turn, so the cache
// never holds the class asked for. Each iteration is one lookup.
#include <benchmark/benchmark.h>

#include <vector>

#include "QVApiInternal.h"
#include "mrk.h"
#include "vunrt.h"

namespace {

struct Dict {
    SkeletonPtr sk;
    std::vector<long> ids;
    Dict() : sk(SKJoinSkeleton(InitSkeletonmrk(), InitSkeletonvunrt())) {
        for (unsigned long p = 0; p < sk->NumObjs; p++)
            if (sk->Obj[p]->TypeID != 0) ids.push_back(sk->Obj[p]->TypeID);
    }
};

Dict& TheDict() {
    static Dict d;
    return d;
}

template <ObjPtr (*Find)(SkeletonPtr, char*, long)>
void Hit(benchmark::State& state) {
    Dict& d = TheDict();
    const long id = d.ids[d.ids.size() / 2];
    for (auto _ : state) benchmark::DoNotOptimize(Find(d.sk, nullptr, id));
    state.SetItemsProcessed(state.iterations());
}

template <ObjPtr (*Find)(SkeletonPtr, char*, long)>
void Miss(benchmark::State& state) {
    Dict& d = TheDict();
    size_t i = static_cast<size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Find(d.sk, nullptr, d.ids[i]));
        if (++i == d.ids.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DefaultLookup_Hit(benchmark::State& s) { Hit<_SKFindObj>(s); }
void BM_DefaultLookup_Miss(benchmark::State& s) { Miss<_SKFindObj>(s); }
void BM_ApiLookup_Hit(benchmark::State& s) { Hit<QVAPI_TS_SKFindObj>(s); }
void BM_ApiLookup_Miss(benchmark::State& s) { Miss<QVAPI_TS_SKFindObj>(s); }

BENCHMARK(BM_DefaultLookup_Hit);
BENCHMARK(BM_DefaultLookup_Miss);
BENCHMARK(BM_ApiLookup_Hit)->Threads(1)->Threads(4);
BENCHMARK(BM_ApiLookup_Miss)->Threads(1)->Threads(4);

}  // namespace
