// The key filter's read check (the decision for one class action sent to a subscriber) with
// 10,000 keys in the set, against a bare DTHashFind of the same key text in a table of the same
// entries: what writing the object's key text costs on top of the lookup. Objects are taken in a
// scrambled order, all in the set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DTHash.h"
#include "GFFixture.h"
#include "ModuleManager.h"

namespace {

using namespace gftest;

constexpr int kKeys = 10000;

long OwnerAction(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return 0; }

struct Fixture {
    FFHandle ff = nullptr;
    GCUSERDESC user{};
    std::vector<KeyedRec> objects;
    std::vector<std::string> texts;  // "1!<num>;<code>" of each object
    DTHashPtr bare = DTHashCreate(33013, 1, 0);
    char marker = 0;

    Fixture() {
        MLInit();
        MLRegisterModuleExt(710, const_cast<char*>("Keyed"), &KeyedDict(), nullptr, OwnerAction, nullptr, nullptr,
                            nullptr);
        ff = CreateFilterFactory();
        unsigned long id = 0;
        user.FilterFactory = ff;
        user.Filter = CreateFilter(ff, &id, 1, const_cast<char*>("keys"));
        GC_FILTER_CREATE_REQRec create{};
        create.SIB.ClassID = kKeyedID;
        if (GFCheckAccess(GA_Filter, &user, GC_FILTER_CREATE_REQ_ID, &create) != 0) std::abort();
        SIB_EXT_SUBSCRIBE_START_REQRec start{};
        start.KeyNo = 1;
        long block[4] = {0, 0, 0, reinterpret_cast<long>(&start)};
        GFCheckAccess(GA_Subscribe, &user, kKeyedID, block);
        std::string value;
        for (int i = 0; i < kKeys; i++) {
            char code[5];
            std::snprintf(code, sizeof code, "K%03d", i % 1000);
            // Prices and numbers of a trading book: numbers spread over six digits.
            objects.push_back(Keyed(100000 + i * 37, code));
            texts.push_back("1!" + std::to_string(100000 + i * 37) + ";" + code);
            DTHashAdd(bare, texts.back().data(), &marker);
            const std::string record = "A!" + texts.back() + "\t";
            if (value.size() + record.size() > 6000) Flush(value);
            value += record;
        }
        Flush(value);
        // A scrambled order: consecutive checks touch unrelated buckets.
        for (int i = 0; i < kKeys; i++) std::swap(objects[i], objects[(i * 7919) % kKeys]);
        for (int i = 0; i < kKeys; i++) std::swap(texts[i], texts[(i * 7919) % kKeys]);
        for (KeyedRec& o : objects)
            if (GFCheckAccess(GA_Read, &user, kKeyedID, &o) != 1) std::abort();
    }
    void Flush(std::string& value) {
        GC_FILTER_SET_REQRec req = SetRequestOf(value);
        if (GFCheckAccess(GA_Filter, &user, GC_FILTER_SET_REQ_ID, &req) != 0) std::abort();
        value.clear();
    }
};

Fixture& F() {
    static Fixture f;
    return f;
}

void BM_BareHashFind(benchmark::State& state) {
    Fixture& f = F();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DTHashFind(f.bare, f.texts[i].data()));
        if (++i == f.texts.size()) i = 0;
    }
}
BENCHMARK(BM_BareHashFind);

void BM_KeyFilterReadCheck(benchmark::State& state) {
    Fixture& f = F();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GFCheckAccess(GA_Read, &f.user, kKeyedID, &f.objects[i]));
        if (++i == f.objects.size()) i = 0;
    }
}
BENCHMARK(BM_KeyFilterReadCheck);

}  // namespace
