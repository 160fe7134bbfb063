// Dictionary lookup by TypeID (last-used hit, binary search) and by name (cache hit, binary
// search) over 500 classes, and the start-up cost of building and joining two 250-class
// dictionaries; each against a standard-library baseline doing the same job. The parse of a
// definition text of 1000 to 16000 classes, per class.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BenchIterations.h"
#include "SKFixture.h"
#include "SKParse.h"
#include "Skeleton.h"

namespace {

using qvtest::ClassSpec;

// Classes first + 0 .. first + n - 1, TypeIDs spread out, six fields each.
std::vector<ClassSpec> Specs(int first, int n) {
    std::vector<ClassSpec> out;
    for (int i = first; i < first + n; i++) {
        out.push_back(ClassSpec{StructType, 1000 + 7L * i, "BenchClass" + std::to_string(i), 56,
                                {qvtest::Prim("id", TypeLONG, 0), qvtest::Str("name", 8, 16),
                                 qvtest::Prim("px", TypeDOUBLE, 24), qvtest::Prim("qty", TypeINT, 32),
                                 qvtest::Prim("date", TypeLDATE, 40), qvtest::Prim("flag", TypeBOOLEAN, 48)}});
    }
    return out;
}

struct Fixture {
    std::vector<ClassSpec> specs = Specs(0, 500);
    SkeletonPtr sk = qvtest::BuildDictionary(specs);
    std::vector<long> ids;
    std::vector<char*> names;
    Fixture() {
        // A fixed scrambled order so that consecutive lookups miss the one-entry caches.
        for (size_t i = 0; i < specs.size(); i++) {
            size_t j = (i * 193) % specs.size();
            ids.push_back(specs[j].typeId);
            names.push_back(const_cast<char*>(specs[j].name.c_str()));
        }
    }
    ~Fixture() { _SKDestroySkeleton(sk); }
};

Fixture& F() {
    static Fixture f;
    return f;
}

// Runs lookup(item) over the items in turn, one per iteration.
template <typename T, typename Lookup>
void Cycle(benchmark::State& state, const std::vector<T>& items, Lookup lookup) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup(items[i]));
        i = i + 1 == items.size() ? 0 : i + 1;
    }
}

void BM_TypeIDLastUsedHit(benchmark::State& state) {
    Fixture& f = F();
    long id = f.ids[17];
    for (auto _ : state) benchmark::DoNotOptimize(SKFindObj(f.sk, nullptr, id));
}
BENCHMARK(BM_TypeIDLastUsedHit);

void BM_TypeIDSearch(benchmark::State& state) {
    Fixture& f = F();
    Cycle(state, f.ids, [&](long id) { return SKFindObj(f.sk, nullptr, id); });
}
BENCHMARK(BM_TypeIDSearch);

void BM_TypeIDBaselineUnorderedMap(benchmark::State& state) {
    Fixture& f = F();
    std::unordered_map<long, ObjPtr> map;
    for (unsigned long k = 0; k < f.sk->NumObjs; k++) map.emplace(f.sk->Obj[k]->TypeID, f.sk->Obj[k]);
    Cycle(state, f.ids, [&](long id) { return map.find(id)->second; });
}
BENCHMARK(BM_TypeIDBaselineUnorderedMap);

// Each thread repeats its own class (a last-used hit) or alternates its own two classes (a search
// each time), all in one dictionary: per-thread cost at 2 and 4 threads against 1.
void BM_TypeIDHitPerThread(benchmark::State& state) {
    Fixture& f = F();
    const long id = f.ids[static_cast<size_t>(2 * state.thread_index())];
    for (auto _ : state) benchmark::DoNotOptimize(SKFindObj(f.sk, nullptr, id));
}
BENCHMARK(BM_TypeIDHitPerThread)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_TypeIDAlternatePerThread(benchmark::State& state) {
    Fixture& f = F();
    const long ids[2] = {f.ids[static_cast<size_t>(2 * state.thread_index())],
                         f.ids[static_cast<size_t>(2 * state.thread_index() + 1)]};
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(SKFindObj(f.sk, nullptr, ids[i++ & 1]));
}
BENCHMARK(BM_TypeIDAlternatePerThread)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_NameCacheHit(benchmark::State& state) {
    Fixture& f = F();
    char* name = f.names[17];
    for (auto _ : state) benchmark::DoNotOptimize(SKFindObj(f.sk, name, 0));
}
BENCHMARK(BM_NameCacheHit);

void BM_NameSearch(benchmark::State& state) {
    Fixture& f = F();
    Cycle(state, f.names, [&](char* name) { return SKFindObj(f.sk, name, 0); });
}
BENCHMARK(BM_NameSearch);

void BM_NameBaselineUnorderedMap(benchmark::State& state) {
    Fixture& f = F();
    std::unordered_map<std::string_view, ObjPtr> map;
    for (unsigned long k = 0; k < f.sk->NumObjs; k++) map.emplace(f.sk->Obj[k]->ObjName, f.sk->Obj[k]);
    Cycle(state, f.names, [&](char* name) { return map.find(name)->second; });
}
BENCHMARK(BM_NameBaselineUnorderedMap);

// Start-up: two generated dictionaries of 250 classes built through the builders, then joined.
void BM_BuildAndJoin(benchmark::State& state) {
    const std::vector<ClassSpec> a = Specs(0, 250), b = Specs(250, 250);
    for (auto _ : state) {
        SkeletonPtr joined = SKJoinSkeleton(qvtest::BuildDictionary(a), qvtest::BuildDictionary(b));
        benchmark::DoNotOptimize(joined);
        _SKDestroySkeleton(joined);
    }
}
BENCHMARK(BM_BuildAndJoin)->Unit(benchmark::kMicrosecond);

// Baseline: the same classes copied into standard containers keyed by TypeID and by name.
void BM_BuildBaselineContainers(benchmark::State& state) {
    const std::vector<ClassSpec> all = Specs(0, 500);
    for (auto _ : state) {
        std::vector<ClassSpec> copy = all;
        std::unordered_map<long, const ClassSpec*> byId;
        std::unordered_map<std::string_view, const ClassSpec*> byName;
        for (const ClassSpec& c : copy) {
            byId.emplace(c.typeId, &c);
            byName.emplace(c.name, &c);
        }
        benchmark::DoNotOptimize(byId.size() + byName.size());
    }
}
BENCHMARK(BM_BuildBaselineContainers)->Unit(benchmark::kMicrosecond);

// Definition text of n classes, TypeIDs descending, each holding the one before it.
std::string DefinitionText(int n) {
    std::string t;
    for (int i = 0; i < n; ++i) {
        t += "STRUCT C" + std::to_string(i) + " " + std::to_string(1000000 - 3 * i) + "\n  INT a\n  DOUBLE b\n";
        if (i > 0) t += "  C" + std::to_string(i - 1) + " prev\n";
        t += "ENDSTRUCT\n";
    }
    return t;
}

// The parse of n classes: the cost per class stays flat from 1000 to 16000 classes (Arg 1000 is
// the baseline of the others; 16000 against 4000 shows any step that grows with the dictionary),
// the tables being put in order once per parse and grown by half again when full.
void BM_ParseClasses(benchmark::State& state) {
    const std::string text = DefinitionText(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string copy = text;
        ParseErrorRec e{};
        SkeletonPtr sk = SKParseD(copy.data(), 1, nullptr, nullptr, &e);
        benchmark::DoNotOptimize(sk);
        _SKDestroySkeleton(sk);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParseClasses)->Arg(1000)->Arg(4000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond)->Apply(qvbench::Counted);

}  // namespace
