// The importer's row path on 100,000 separated rows of 20 columns (two value maps, two rules,
// one join) against a plain strtok_r/strtol loop over the same lines, in the same run. Both
// copy each line into a buffer first, as a file read does. The same rows as a file, read by the
// import's tick (line reading included), against fgets and the same strtok_r/strtol loop.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QVImport.h"
#include "SKParse.h"

namespace {

constexpr int kRows = 100000;

const std::vector<std::string>& Lines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> v;
        v.reserve(kRows);
        char buf[512];
        for (int i = 0; i < kRows; i++) {
            std::snprintf(buf, sizeof buf, "%d;SYM%05d;%s;%s;%d;%d;%d;%d;%d;%d;%d;%d;%d;%d;%ld;%ld;%d;%d;%d;%d", i,
                          i % 100000, i % 2 ? "B" : "S", i % 3 ? "F" : "O", i % 7, i * 3, i % 1000, i / 2, 17, -i,
                          123450 + i, 99 + i % 50, 1000000 + i, 5, 5000000000L + i, -7L * i, i % 13, 42, i % 5,
                          i & 255);
            v.emplace_back(buf);
        }
        return v;
    }();
    return lines;
}

const char kConfig[] =
    "[FILE]\nclass=BENCH\nsep=;\n"
    "field=id,sym,side,kind,i4,i5,i6,i7,i8,i9,d10:2,d11:2,d12:2,d13:2,l14,l15,i16,i17,i18,i19\n"
    "[DOMAIN]\nside=B:Buy,S:Sell\nkind=F:Future,O:Option\n"
    "[JOIN]\nkey=sym,\"-\",id\n"
    "[RULE]\nr1=side:Buy>1\nr2=kind:Opt;i4:1>2\n";

std::string TempPath(const char* what) { return "/tmp/qvimport_bench_" + std::to_string(getpid()) + what; }

// The rows as a data file, written once and removed at exit.
const std::string& DataFile() {
    static const struct File {
        std::string path = TempPath(".csv");
        File() {
            FILE* f = std::fopen(path.c_str(), "w");
            for (const std::string& l : Lines()) std::fprintf(f, "%s\n", l.c_str());
            std::fclose(f);
        }
        ~File() { std::remove(path.c_str()); }
    } file;
    return file.path;
}

FileImportDescPtr Importer(const char* extra = "") {
    static char defs[] =
        "STRUCT BENCH 1\n INT id\n STRING sym[15]\n STRING side[7]\n STRING kind[7]\n INT i4\n INT i5\n INT i6\n"
        " INT i7\n INT i8\n INT i9\n DOUBLE d10\n DOUBLE d11\n DOUBLE d12\n DOUBLE d13\n LONG l14\n LONG l15\n"
        " INT i16\n INT i17\n INT i18\n INT i19\n INT r1\n INT r2\n STRING key[31]\nENDSTRUCT\n";
    static SkeletonPtr sk = SKParseD(defs, 1, nullptr, nullptr, nullptr);
    const std::string path = TempPath(".conf");
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(extra, f);
    std::fputs(kConfig, f);
    std::fclose(f);
    FileImportDescPtr fd = QVImportNewDesc(const_cast<char*>(path.c_str()), sk, nullptr, nullptr);
    if (ReadFileConfig(fd) != 0) std::abort();
    std::remove(path.c_str());
    fd->Entity = std::calloc(1, fd->Obj->ObjSize);
    return fd;
}

void BM_ImportRowPath(benchmark::State& state) {
    const auto& lines = Lines();
    FileImportDescPtr fd = Importer();
    char buf[QVIMPORT_LINE_BUF];
    long ok = 0;
    for (auto _ : state) {
        for (const std::string& l : lines) {
            std::memcpy(buf, l.c_str(), l.size() + 1);
            ok += QVImportRow(fd, buf) == ReadRowOk;
        }
        benchmark::DoNotOptimize(fd->Entity);
    }
    if (ok != static_cast<long>(state.iterations()) * kRows) state.SkipWithError("a row was not read");
    state.SetItemsProcessed(state.iterations() * kRows);
    DestroyFDesc(fd);
}

// The baseline: split at ';' and read every column as a number.
void BM_StrtokStrtolBaseline(benchmark::State& state) {
    const auto& lines = Lines();
    char buf[QVIMPORT_LINE_BUF];
    long values[20];
    for (auto _ : state) {
        for (const std::string& l : lines) {
            std::memcpy(buf, l.c_str(), l.size() + 1);
            char* last = nullptr;
            int n = 0;
            for (char* t = strtok_r(buf, ";", &last); t != nullptr && n < 20; t = strtok_r(nullptr, ";", &last))
                values[n++] = std::strtol(t, nullptr, 10);
            benchmark::DoNotOptimize(values);
        }
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

long g_fileRows = 0;
void CountRow(long, void*) { ++g_fileRows; }

// A monotonic clock that stands still: one tick reads the whole file.
void StillClock(struct timespec* ts) { ts->tv_sec = 1, ts->tv_nsec = 0; }

void BM_ImportFileTick(benchmark::State& state) {
    const std::string filename = "[FILE]\nfilename=" + DataFile() + "\n";
    QVImportSetMonotonicClockForTest(StillClock);
    g_fileRows = 0;
    for (auto _ : state) {
        FileImportDescPtr fd = Importer(filename.c_str());
        fd->rowproc = CountRow;
        if (ReadFileImport(fd) != 1) state.SkipWithError("the file took more than one tick");
        DestroyFDesc(fd);
    }
    QVImportSetMonotonicClockForTest(nullptr);
    if (g_fileRows != static_cast<long>(state.iterations()) * kRows) state.SkipWithError("a row was not read");
    state.SetItemsProcessed(state.iterations() * kRows);
}

// The baseline: fgets over the same file, then the strtok_r/strtol loop.
void BM_FgetsStrtolBaseline(benchmark::State& state) {
    const std::string& path = DataFile();
    char buf[QVIMPORT_LINE_BUF];
    long values[20];
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "r");
        while (std::fgets(buf, sizeof buf, f) != nullptr) {
            char* last = nullptr;
            int n = 0;
            for (char* t = strtok_r(buf, ";\n", &last); t != nullptr && n < 20; t = strtok_r(nullptr, ";\n", &last))
                values[n++] = std::strtol(t, nullptr, 10);
            benchmark::DoNotOptimize(values);
        }
        std::fclose(f);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_StrtokStrtolBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportRowPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FgetsStrtolBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportFileTick)->Unit(benchmark::kMillisecond);

}  // namespace
