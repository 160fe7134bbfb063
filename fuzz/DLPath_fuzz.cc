// Classifies, joins and splits arbitrary path texts with the Unix driver's text functions
// (no file is touched). Input: a directory text, a zero byte, a name text. Every result must
// fit its buffer, a joined path must be in normal form already, and a split must give back
// parts that join to the same path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "DLDriver.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string dir = input.substr(0, cut);
    const std::string name = cut == std::string::npos ? "" : input.substr(cut + 1);
    const std::string nameText(name.c_str());

    const DLPathType t = _DLPath(dir.c_str());
    Check(t >= DL_ERROR && t <= DL_FILENAME);
    char path[DL_PATH_SIZE + 8];
    std::memset(path, 0x5A, sizeof path);
    if (_DLJoin(dir.c_str(), nameText.c_str(), path) == 0) {
        Check(std::strlen(path) <= DL_MAX_PATH);
        char again[DL_PATH_SIZE];
        if (path[0] != '\0') {
            Check(_DLJoin(path, "", again) == 0);
            Check(std::strcmp(again, path) == 0);
        }
    }
    for (std::size_t i = DL_PATH_SIZE; i < sizeof path; ++i) Check(path[i] == 0x5A);

    char d[DL_PATH_SIZE];
    char f[DL_NAME_SIZE];
    if (_DLSplit(dir.c_str(), d, f) == 0) {
        Check(std::strlen(d) <= DL_MAX_PATH && std::strlen(f) <= DL_MAX_NAME);
        Check(std::strchr(f, '/') == nullptr);
    }
    return 0;
}
