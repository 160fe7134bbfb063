// SKFindObj by class identifier and by name, hit and miss, on the client API's joined dictionary
// (market + service registry) and on the gateway dictionary, from one and two threads; the
// baseline in the same run is std::lower_bound over a sorted array of the same keys. Each
// iteration looks up the whole key list once, so "items" counts lookups.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hipx.h"
#include "mrk.h"
#include "vunrt.h"

namespace {

struct Dict {
    SkeletonPtr sk;
    std::vector<long> ids;           // every non-zero identifier, and as many misses
    std::vector<std::string> names;  // every name, and as many misses
    std::vector<long> sortedIds;
    std::vector<std::string> sortedNames;
    explicit Dict(SkeletonPtr s) : sk(s) {
        for (unsigned long p = 0; p < sk->NumObjs; p++) {
            if (sk->Obj[p]->TypeID != 0) sortedIds.push_back(sk->Obj[p]->TypeID);
            sortedNames.push_back(sk->Obj[p]->ObjName);
        }
        std::sort(sortedIds.begin(), sortedIds.end());
        std::sort(sortedNames.begin(), sortedNames.end());
    }
    void Keys(bool hit) {
        ids.clear();
        names.clear();
        for (long id : sortedIds) ids.push_back(hit ? id : id + 100000);
        for (const std::string& n : sortedNames) names.push_back(hit ? n : n + "_X");
    }
};

Dict& Joined() {
    static Dict d(SKJoinSkeleton(InitSkeletonmrk(), InitSkeletonvunrt()));
    return d;
}
Dict& Gateway() {
    static Dict d(InitSkeletonhipx());
    return d;
}

// range(0): 0 joined, 1 gateway; range(1): 1 hit, 0 miss.
Dict& Pick(benchmark::State& state) {
    static Dict* made[2][2] = {};
    Dict*& d = made[state.range(0)][state.range(1)];
    if (d == nullptr) {
        d = new Dict(state.range(0) == 0 ? Joined() : Gateway());
        d->Keys(state.range(1) == 1);
    }
    return *d;
}

void Label(benchmark::State& state) {
    state.SetLabel(std::string(state.range(0) == 0 ? "joined " : "gateway ") + (state.range(1) ? "hit" : "miss"));
}

void BM_FindById(benchmark::State& state) {
    Dict& d = Pick(state);
    for (auto _ : state)
        for (long id : d.ids) benchmark::DoNotOptimize(SKFindObj(d.sk, nullptr, id));
    state.SetItemsProcessed(state.iterations() * static_cast<long>(d.ids.size()));
    Label(state);
}

void BM_BaselineById(benchmark::State& state) {
    Dict& d = Pick(state);
    for (auto _ : state)
        for (long id : d.ids)
            benchmark::DoNotOptimize(std::lower_bound(d.sortedIds.begin(), d.sortedIds.end(), id));
    state.SetItemsProcessed(state.iterations() * static_cast<long>(d.ids.size()));
    Label(state);
}

void BM_FindByName(benchmark::State& state) {
    Dict& d = Pick(state);
    for (auto _ : state)
        for (const std::string& n : d.names) benchmark::DoNotOptimize(SKFindObj(d.sk, const_cast<char*>(n.c_str()), 0));
    state.SetItemsProcessed(state.iterations() * static_cast<long>(d.names.size()));
    Label(state);
}

void BM_BaselineByName(benchmark::State& state) {
    Dict& d = Pick(state);
    for (auto _ : state)
        for (const std::string& n : d.names)
            benchmark::DoNotOptimize(std::lower_bound(d.sortedNames.begin(), d.sortedNames.end(), n.c_str(),
                                                      [](const std::string& a, const char* b) {
                                                          return std::strcmp(a.c_str(), b) < 0;
                                                      }));
    state.SetItemsProcessed(state.iterations() * static_cast<long>(d.names.size()));
    Label(state);
}

void Args(benchmark::internal::Benchmark* b) {
    for (int dict : {0, 1})
        for (int hit : {1, 0}) b->Args({dict, hit});
    b->Threads(1)->Threads(2);
}

BENCHMARK(BM_FindById)->Apply(Args);
BENCHMARK(BM_BaselineById)->Apply(Args);
BENCHMARK(BM_FindByName)->Apply(Args);
BENCHMARK(BM_BaselineByName)->Apply(Args);

// Built before the benchmarks start their threads.
[[maybe_unused]] const bool kReady = (Joined(), Gateway(), true);

}  // namespace
