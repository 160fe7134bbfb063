// Transport and log costs, each beside a baseline measured in the same run:
//  - SMLWrite + SMLRead of one message (64 B, 1 KB, 8 KB) against a pipe write + read;
//  - LogMsg lines into 1 and 50 open files against fprintf of the same line to one file;
//  - BTDumpClass rows against fwrite of the same 47 bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BinTrace.h"
#include "SKFixture.h"
#include "SMLib.h"
#include "SmartLog.h"

namespace {

char* C(const char* s) { return const_cast<char*>(s); }

// The ring is created and stopped outside the timed loop, so an iteration is one write and one
// read of the same size on the same thread, and at most one message is waiting at a time.
void RingWriteRead(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    // The shift binds tighter than the or, so the low 16 bits of the process id land in bits 4 to
    // 19: id 0x1234 gives 0x5B012340. Two runs at once thus get different keys unless their ids
    // agree in those bits.
    const int key = 0x5B000000 | (getpid() & 0xFFFF) << 4;
    SMLRemove(key);
    SMLPtr ring = SMLStart(1, key, 1 << 16);
    std::vector<char> msg(static_cast<size_t>(size), 'm'), back(static_cast<size_t>(size));
    for (auto _ : state) {
        SMLWrite(ring, msg.data(), size);
        benchmark::DoNotOptimize(SMLRead(ring, back.data(), size));
    }
    SMLStop(ring, 0);
    state.SetItemsProcessed(state.iterations());
    // A message counts once, although it is copied in and out again; PipeWriteRead counts the same
    // way, which keeps the two rates comparable.
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(RingWriteRead)->Arg(64)->Arg(1024)->Arg(8192);

// One thread does both ends, so a message must fit in the pipe's buffer: a blocking write of more
// would wait for a read that comes only after it.
void PipeWriteRead(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    int fd[2];
    if (pipe(fd) != 0) state.SkipWithError("pipe");
    std::vector<char> msg(size, 'm'), back(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(fd[1], msg.data(), size));
        benchmark::DoNotOptimize(read(fd[0], back.data(), size));
    }
    close(fd[0]);
    close(fd[1]);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<long>(size));
}
BENCHMARK(PipeWriteRead)->Arg(64)->Arg(1024)->Arg(8192);

std::string TempDir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/btbenchXXXXXX";
    return mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
}

void LogLines(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const std::string dir = TempDir();
    LogMsgSetDirectory(C(dir.c_str()));
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) names.push_back("bench" + std::to_string(i));
    size_t i = 0;
    for (auto _ : state) {
        LogMsg(nullptr, C(names[i].c_str()), C("a"), 100, C("order %d filled at %.2f"), 42, 101.25);
        // With 50 names each line goes to a different name from the one before; with one name the
        // index returns to 0 every time.
        if (++i == names.size()) i = 0;
    }
    SmartCloseAllFiles();
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogLines)->Arg(1)->Arg(50);

void StdioLines(benchmark::State& state) {
    const std::string dir = TempDir();
    FILE* fp = std::fopen((dir + "/plain.log").c_str(), "a");
    for (auto _ : state) {
        // The prefix is constant text, so no clock is read here; both calls together write one
        // 43-byte line.
        std::fprintf(fp, "12:00:00:00|%04d-", 24);
        std::fprintf(fp, "order %d filled at %.2f\n", 42, 101.25);
    }
    std::fclose(fp);
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StdioLines);

// The offsets given in DumpClassRows follow this layout: b at 4, two bytes of padding, c at 8.
struct Tiny {
    int a;
    short b;
    int c;
};

void DumpClassRows(benchmark::State& state) {
    SkeletonPtr sk = qvtest::BuildDictionary({{StructType, 500, "Tiny", sizeof(Tiny),
                                               {qvtest::Prim("a", TypeINT, 0), qvtest::Prim("b", TypeSHORT, 4),
                                                qvtest::Prim("c", TypeINT, 8)}}});
    BTInit();
    const int id = BTAddSkeleton(sk);
    FILE* fp = std::fopen("/dev/null", "wb");
    Tiny t{1, 2, 3};
    // 500 is the identifier Tiny has in the dictionary above, and id is what BTAddSkeleton
    // returned for it.
    for (auto _ : state) BTDumpClass(fp, static_cast<unsigned long>(id), 1, 2, 500, 0, 0, &t, nullptr);
    std::fclose(fp);
    BTRestart();
    _SKDestroySkeleton(sk);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DumpClassRows);

void RawRows(benchmark::State& state) {
    FILE* fp = std::fopen("/dev/null", "wb");
    char row[47] = {};
    for (auto _ : state) {
        // Makes the compiler assume the row is read and changed, so the writes can't be simplified
        // around constant zeros.
        benchmark::DoNotOptimize(row);
        std::fwrite(row, 1, sizeof row, fp);
    }
    std::fclose(fp);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RawRows);

}  // namespace
