// Listing a directory of 100, 1000 and 10000 files through DLEnumFiles against a plain
// readdir loop in the same run; and, for scale, the cost of reading the directory afresh
// for every entry, which an in-order walk avoids.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "DL.h"

namespace {

void* Malloc(unsigned long size) { return std::malloc(size); }

// One directory of n empty files per size, made once and removed at exit.
const std::string& DirectoryOf(long n) {
    static std::map<long, std::string> dirs;
    static struct Cleanup {
        ~Cleanup() {
            for (const auto& [n, dir] : dirs) std::filesystem::remove_all(dir);
        }
    } cleanup;
    auto found = dirs.find(n);
    if (found != dirs.end()) return found->second;
    char pattern[] = "/tmp/dlbenchXXXXXX";
    std::string dir = mkdtemp(pattern);
    for (long i = 0; i < n; ++i) std::ofstream(dir + "/file" + std::to_string(i));
    return dirs[n] = dir;
}

long Count(const char*, const char* name, LTUD data) {
    *reinterpret_cast<long*>(data) += static_cast<long>(std::strlen(name));
    return 0;
}

void BM_DLEnumFiles(benchmark::State& state) {
    DLInit(Malloc, std::free);
    const std::string& dir = DirectoryOf(state.range(0));
    for (auto _ : state) {
        long total = 0;
        benchmark::DoNotOptimize(DLEnumFiles(dir.c_str(), reinterpret_cast<LTUD>(&total), Count));
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The baseline: one opendir/readdir pass, the same names kept.
void BM_Readdir(benchmark::State& state) {
    const std::string& dir = DirectoryOf(state.range(0));
    char name[DL_NAME_SIZE];
    for (auto _ : state) {
        long total = 0;
        DIR* d = opendir(dir.c_str());
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::memcpy(name, e->d_name, std::strlen(e->d_name) + 1);  // Linux names fit DL_NAME_SIZE
            Count(dir.c_str(), name, reinterpret_cast<LTUD>(&total));
        }
        closedir(d);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Entry n found by reading the directory from its start for every n.
void BM_RereadPerEntry(benchmark::State& state) {
    const std::string& dir = DirectoryOf(state.range(0));
    for (auto _ : state) {
        long total = 0;
        for (long n = 0; n < state.range(0); ++n) {
            DIR* d = opendir(dir.c_str());
            long kept = 0;
            while (const dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                if (kept++ == n) {
                    total += static_cast<long>(std::strlen(e->d_name));
                    break;
                }
            }
            closedir(d);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Readdir)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_DLEnumFiles)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_RereadPerEntry)->Arg(100)->Arg(1000);

}  // namespace
