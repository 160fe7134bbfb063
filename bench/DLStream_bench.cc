// Framing a 4 MiB file into 8192-byte buffers, unchanged and printable, against reading it
// with fread into the same buffers; and copying it with DLCopy against an fread/fwrite loop.
// All in the same run, so the figures compare as ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "DL.h"

namespace {

constexpr long kFileSize = 4L << 20;
constexpr short kBufferLen = 8192;

void* Malloc(unsigned long size) { return std::malloc(size); }

struct Files {
    std::string src;
    std::string dst;
    Files() {
        char pattern[] = "/tmp/dlstreambenchXXXXXX";
        const std::string root = mkdtemp(pattern);
        src = root + "/src";
        dst = root + "/dst";
        std::filesystem::create_directory(src);
        std::filesystem::create_directory(dst);
        std::string bytes(static_cast<std::size_t>(kFileSize), '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
        std::ofstream(src + "/data", std::ios::binary) << bytes;
        DLInit(Malloc, std::free);
    }
    ~Files() { std::filesystem::remove_all(std::filesystem::path(src).parent_path()); }
};

const Files& Sample() {
    static const Files files;
    return files;
}

void BM_Stream2Buffer(benchmark::State& state) {
    const Files& f = Sample();
    const auto type = static_cast<DLComprType>(state.range(0));
    unsigned char buffer[kBufferLen];
    for (auto _ : state) {
        DLStream s = DLFile2Stream(0, f.src.c_str(), "data");
        while (s != 0 && s != -1) {
            s = DLStream2Buffer(s, type, buffer, kBufferLen);
            benchmark::DoNotOptimize(buffer);
        }
        if (s == -1) state.SkipWithError("framing failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The baseline: the file's bytes read into buffers of the same size.
void BM_Fread(benchmark::State& state) {
    const Files& f = Sample();
    unsigned char buffer[kBufferLen];
    const std::string path = f.src + "/data";
    for (auto _ : state) {
        FILE* in = std::fopen(path.c_str(), "rb");
        while (std::fread(buffer, 1, kBufferLen - 24, in) > 0) benchmark::DoNotOptimize(buffer);
        std::fclose(in);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_DLCopy(benchmark::State& state) {
    const Files& f = Sample();
    for (auto _ : state)
        if (DLCopy(f.src.c_str(), "data", f.dst.c_str()) != 0) state.SkipWithError("copy failed");
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The baseline: the same bytes read and written through stdio in 8192-byte steps.
void BM_StdioCopy(benchmark::State& state) {
    const Files& f = Sample();
    unsigned char buffer[kBufferLen];
    const std::string from = f.src + "/data";
    const std::string to = f.dst + "/plain";
    for (auto _ : state) {
        FILE* in = std::fopen(from.c_str(), "rb");
        FILE* out = std::fopen(to.c_str(), "wb");
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) std::fwrite(buffer, 1, n, out);
        std::fclose(in);
        std::fclose(out);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

BENCHMARK(BM_Stream2Buffer)->Arg(DL_CT_NONE)->Arg(DL_CT_ASCII);
BENCHMARK(BM_Fread);
BENCHMARK(BM_DLCopy);
BENCHMARK(BM_StdioCopy);

}  // namespace
