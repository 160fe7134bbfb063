// The entity codec as a host program reaches it: SKMsg2NetBuff and SKNetBuff2Msg called through
// the shared library (this program links libQVApi30.so, not the components), on records of 10 and
// 100 scalar fields in groups of ten (int, double, int, long, a 16-byte char field as a fixed
// opaque or as a STRING, int, double, short, long, int), 64 entities coded in turn. Its figures
// are read against the same program built from another revision, run alternately on one core:
//   bench/SKCodecShared_bench, then <older build>/bench/SKCodecShared_bench, and again.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SKCodec.h"
#include "SKCodecGroups.h"

namespace {

constexpr int kEntities = 64;

long ClassId(int fields, bool str) { return 9000 + fields / 10 * 2 + (str ? 1 : 0); }

struct Shape {
    int fields;
    bool str;
    std::vector<std::vector<Group>> entities;
    std::vector<std::vector<char>> wires;
    std::vector<long> lens;
};

struct Fixture {
    SkeletonPtr sk = nullptr;
    std::vector<Shape> shapes;

    Fixture() {
        std::vector<qvtest::ClassSpec> cls;
        for (int fields : {10, 100}) {
            for (bool str : {false, true}) {
                cls.push_back(GroupClass(ClassId(fields, str), "Shared" + std::to_string(ClassId(fields, str)), fields / 10, str));
                shapes.push_back(Shape{fields, str, {}, {}, {}});
            }
        }
        sk = qvtest::BuildDictionary(cls);
        for (Shape& s : shapes) {
            for (int e = 0; e < kEntities; ++e) {
                std::vector<Group> ent(static_cast<size_t>(s.fields / 10));
                for (size_t k = 0; k < ent.size(); ++k) FillGroup(ent[k], e * 1000 + static_cast<int>(k));
                std::vector<char> wire(sizeof(Group) * ent.size() + 64);
                long len = static_cast<long>(wire.size());
                if (SKMsg2NetBuff(sk, nullptr, -ClassId(s.fields, s.str), ent.data(), wire.data(), &len) != 0) std::abort();
                s.entities.push_back(std::move(ent));
                s.wires.push_back(std::move(wire));
                s.lens.push_back(len);
            }
        }
    }

    Shape& At(int fields, bool str) {
        for (Shape& s : shapes) {
            if (s.fields == fields && s.str == str) return s;
        }
        std::abort();
    }
};

Fixture& F() {
    static Fixture f;
    return f;
}

// Args: fields, 0 opaque / 1 string.
void BM_Encode(benchmark::State& state) {
    Fixture& f = F();
    Shape& s = f.At(static_cast<int>(state.range(0)), state.range(1) != 0);
    const long id = -ClassId(s.fields, s.str);
    std::vector<char> out(sizeof(Group) * static_cast<size_t>(s.fields / 10) + 64);
    int e = 0;
    for (auto _ : state) {
        long len = static_cast<long>(out.size());
        benchmark::DoNotOptimize(SKMsg2NetBuff(f.sk, nullptr, id, s.entities[static_cast<size_t>(e)].data(), out.data(), &len));
        benchmark::ClobberMemory();
        e = (e + 1) % kEntities;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode)->Args({10, 0})->Args({10, 1})->Args({100, 0})->Args({100, 1});

void BM_Decode(benchmark::State& state) {
    Fixture& f = F();
    Shape& s = f.At(static_cast<int>(state.range(0)), state.range(1) != 0);
    std::vector<Group> out(static_cast<size_t>(s.fields / 10));
    int e = 0;
    for (auto _ : state) {
        long id = ClassId(s.fields, s.str), len = static_cast<long>(sizeof(Group) * out.size());
        benchmark::DoNotOptimize(SKNetBuff2Msg(f.sk, nullptr, &id, s.wires[static_cast<size_t>(e)].data(),
                                               s.lens[static_cast<size_t>(e)], out.data(), &len));
        benchmark::ClobberMemory();
        e = (e + 1) % kEntities;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode)->Args({10, 0})->Args({10, 1})->Args({100, 0})->Args({100, 1});

}  // namespace
