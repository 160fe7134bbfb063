// The number converters against snprintf, and the trace text of a 100-field entity against
// formatting the same items with snprintf, in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QVNumText.h"
#include "SKFixture.h"
#include "TFEntity.h"

namespace {

// Times two kinds of work: converting single numbers, and writing a whole record as text. The
// number cases build 1024 pseudo-random values before timing and hand them to Convert, which
// cycles through them with the converter it is given. The record cases share one lazily built
// static Wide, so both format the same bytes: one through the dictionary, the other by repeating
// the layout in its own switch. Seeds are fixed, so each run sees the same values.
std::vector<int32_t> Ints() {
    std::vector<int32_t> v;
    uint32_t x = 12345;
    for (int i = 0; i < 1024; i++) {
        x = x * 1103515245u + 12345u;
        // The growing shift varies the digit count while keeping the sign: a shift of 0 leaves up
        // to ten digits, a shift of 23 leaves -256 to 255.
        v.push_back(static_cast<int32_t>(x) >> (i % 24));
    }
    return v;
}

std::vector<double> Doubles() {
    std::vector<double> v;
    uint32_t x = 777;
    for (int i = 0; i < 1024; i++) {
        x = x * 1103515245u + 12345u;
        // Dividing by a power of two up to 2^19 is exact and yields both whole numbers and long
        // binary fractions, so six decimals often need rounding.
        v.push_back(static_cast<double>(static_cast<int32_t>(x)) / static_cast<double>(1 << (i % 20)));
    }
    return v;
}

// Converts the values in turn into a local buffer.
template <typename T, typename Conv>
void Convert(benchmark::State& state, const std::vector<T>& v, Conv conv) {
    char buf[400];
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index without a division and relies on v holding at least 1024
        // values, as Ints and Doubles supply.
        benchmark::DoNotOptimize(conv(v[i++ & 1023], buf));
        // Makes the compiler assume the buffer is read, so the stored characters cannot be
        // optimized away.
        benchmark::ClobberMemory();
    }
}

void BM_qv_itoa10(benchmark::State& state) {
    Convert(state, Ints(), [](int32_t x, char* b) { return qv_itoa10(x, b); });
}
BENCHMARK(BM_qv_itoa10);

void BM_snprintf_d(benchmark::State& state) {
    Convert(state, Ints(), [](int32_t x, char* b) { return std::snprintf(b, 16, "%d", x); });
}
BENCHMARK(BM_snprintf_d);

void BM_qv_dtoa(benchmark::State& state) {
    Convert(state, Doubles(), [](double x, char* b) { return qv_dtoa(x, b, 6); });
}
BENCHMARK(BM_qv_dtoa);

void BM_snprintf_f(benchmark::State& state) {
    Convert(state, Doubles(), [](double x, char* b) { return std::snprintf(b, 400, "%.6f", x); });
}
BENCHMARK(BM_snprintf_f);

// 100 fields: INT, DOUBLE, STRING[16] and LONG in turn, every one nonzero.
constexpr int kFields = 100;
// Every field gets the same stride whatever its type, which keeps numbers aligned and makes the
// offset i * 16: field 5 is a DOUBLE at byte 80 holding 501.25.
constexpr unsigned long kSlot = 16;

struct Wide {
    SkeletonPtr sk;
    std::vector<char> rec;
    std::vector<std::string> names;
};

Wide& WideEntity() {
    static Wide w = [] {
        Wide x;
        std::vector<qvtest::FieldSpec> fields;
        x.rec.assign(kFields * kSlot, 0);
        for (int i = 0; i < kFields; i++) {
            const std::string name = "Field" + std::to_string(i);
            x.names.push_back(name);
            const unsigned long off = static_cast<unsigned long>(i) * kSlot;
            char* p = x.rec.data() + off;
            switch (i % 4) {
            case 0: {
                fields.push_back(qvtest::Prim(name.c_str(), TypeINT, off));
                const int32_t v = 1000 + i;
                std::memcpy(p, &v, sizeof v);
                break;
            }
            case 1: {
                fields.push_back(qvtest::Prim(name.c_str(), TypeDOUBLE, off));
                // This case starts at i = 1, so the product is never zero.
                const double v = 100.25 * i;
                std::memcpy(p, &v, sizeof v);
                break;
            }
            case 2:
                fields.push_back(qvtest::Str(name.c_str(), off, kSlot));
                std::snprintf(p, kSlot, "text%d", i);
                break;
            default: {
                fields.push_back(qvtest::Prim(name.c_str(), TypeLONG, off));
                const long v = 5000000L + i;
                std::memcpy(p, &v, sizeof v);
                break;
            }
            }
        }
        // The class identifier 42 must match the one BM_TFe2s_100Fields passes, and the size is
        // the full 1600 bytes of rec.
        x.sk = qvtest::BuildDictionary({qvtest::ClassSpec{StructType, 42, "Wide", x.rec.size(), fields}});
        return x;
    }();
    return w;
}

void BM_TFe2s_100Fields(benchmark::State& state) {
    Wide& w = WideEntity();
    std::vector<char> buf(8192);
    for (auto _ : state) {
        benchmark::DoNotOptimize(TFe2s(buf.data(), static_cast<int>(buf.size()), w.sk, 42, w.rec.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TFe2s_100Fields);

// Baseline: the same items written with snprintf, the layout known at compile time.
void BM_snprintf_100Fields(benchmark::State& state) {
    Wide& w = WideEntity();
    std::vector<char> buf(8192);
    for (auto _ : state) {
        char* p = buf.data();
        char* end = p + buf.size();
        p += std::snprintf(p, static_cast<size_t>(end - p), "Wide{");
        for (int i = 0; i < kFields; i++) {
            const char* f = w.rec.data() + static_cast<size_t>(i) * kSlot;
            const char* n = w.names[static_cast<size_t>(i)].c_str();
            // The order of cases must mirror WideEntity, since nothing here consults the
            // dictionary; a changed field type must be changed in both.
            switch (i % 4) {
            case 0: {
                int32_t v;
                std::memcpy(&v, f, sizeof v);
                // snprintf returns the length it needed, not what it stored, so advancing p is
                // valid only while the text fits; about 21 characters per item leave ample room in
                // 8192 bytes.
                p += std::snprintf(p, static_cast<size_t>(end - p), "%s=[%d]", n, v);
                break;
            }
            case 1: {
                double v;
                std::memcpy(&v, f, sizeof v);
                p += std::snprintf(p, static_cast<size_t>(end - p), "%s=[%.6f]", n, v);
                break;
            }
            case 2: p += std::snprintf(p, static_cast<size_t>(end - p), "%s=[%s]", n, f); break;
            default: {
                long v;
                std::memcpy(&v, f, sizeof v);
                // The largest LONG is 5000099, so narrowing to int loses nothing.
                p += std::snprintf(p, static_cast<size_t>(end - p), "%s=[%d]", n, static_cast<int>(v));
                break;
            }
            }
        }
        p += std::snprintf(p, static_cast<size_t>(end - p), "}");
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_snprintf_100Fields);

}  // namespace
