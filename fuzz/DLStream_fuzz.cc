// Feeds arbitrary bytes to a receiving file-tree stream, either as raw stream bytes or as
// framed buffers, in chunks of a size the input picks, inside a fresh temporary directory.
// The target holds a file, a directory and a link that points out of it; after each input
// nothing may exist beside the target but the file the link points to, unchanged.
// Input: a mode byte (bit 0 framed, bit 1 replace existing objects), a chunk-size byte,
// then the bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "DL.h"

namespace {

namespace fs = std::filesystem;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void* Malloc(unsigned long size) { return std::malloc(size); }

const char kUntouched[] = "untouched";

struct Sandbox {
    std::string root;
    std::string target;
    std::string outside;
    Sandbox() {
        Check(DLInit(Malloc, std::free) == 0);
        char pattern[] = "/tmp/dlstreamfuzzXXXXXX";
        Check(mkdtemp(pattern) != nullptr);
        root = pattern;
        target = root + "/target";
        outside = root + "/outside";
        std::ofstream(outside) << kUntouched;
    }
    ~Sandbox() {
        Empty();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void Fill() const {
        fs::create_directory(target);
        std::ofstream(target + "/f") << "f";
        fs::create_directory(target + "/d");
        Check(symlink(outside.c_str(), (target + "/l").c_str()) == 0);
    }
    // Directories the stream made unreadable are opened up first, so that all can go.
    void Empty() const {
        std::error_code ec;
        chmod(target.c_str(), 0700);
        for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (!it->is_symlink() && it->is_directory()) chmod(it->path().c_str(), 0700);
        fs::remove_all(target, ec);
        Check(!ec);
    }
    void CheckConfined() const {
        std::size_t entries = 0;
        for (const auto& e : fs::directory_iterator(root)) {
            const std::string name = e.path().filename().string();
            Check(name == "target" || name == "outside");
            ++entries;
        }
        Check(entries == 2);
        std::ifstream in(outside);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        Check(text == kUntouched);
        struct stat st;
        Check(lstat(outside.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Sandbox sandbox;
    if (size < 2) return 0;
    const bool framed = data[0] & 1;
    const int update = (data[0] & 2) ? DL_UPDATE_REPLACE : 0;
    const std::size_t step = 1 + data[1];
    data += 2;
    size -= 2;

    sandbox.Fill();
    DLStream s = DLStream2File(sandbox.target.c_str(), update);
    Check(s != -1);
    DLStream result = s;
    for (std::size_t i = 0; i < size && result == s; i += step) {
        const std::size_t n = step < size - i ? step : size - i;
        if (framed) {
            result = DLBuffer2Stream(s, data + i, static_cast<short>(n));
        } else {
            std::string piece(reinterpret_cast<const char*>(data + i), n);
            result = _DLSet(s, reinterpret_cast<unsigned char*>(piece.data()), static_cast<long>(n)) == 0 ? s : -1;
        }
    }
    if (result != 0) Check(DLBuffer2Stream(s, nullptr, 0) == 0);
    sandbox.CheckConfined();
    sandbox.Empty();
    return 0;
}
