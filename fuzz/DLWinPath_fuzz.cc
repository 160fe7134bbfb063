// Classifies, joins, splits and normalises arbitrary path texts with the Windows driver's text
// functions (built natively; no file is touched). Input: a directory text, a zero byte, a name
// text. Nothing may be written past a buffer, a joined path must fit and be in normal form
// already, and a path's normal form never grows by more than the separator it appends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "DLWindowsPath.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr char kFill = 0x5a;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string dir = input.substr(0, cut);
    const std::string name = cut == std::string::npos ? "" : std::string(input.substr(cut + 1).c_str());

    for (const std::string* text : {&dir, &name}) {
        const DLPathType t = dlwin::Path(text->c_str());
        Check(t >= DL_ERROR && t <= DL_FILENAME);
        std::string buf(*text);
        buf.resize(text->size() + 2, '\0');
        dlwin::StandardPath(buf.data());
        Check(std::strlen(buf.c_str()) <= text->size() + 1);
    }

    char path[dlwin::kPathSize + 8];
    std::memset(path, kFill, sizeof path);
    if (dlwin::Join(dir.c_str(), name.c_str(), path) == 0) {
        Check(std::strlen(path) <= dlwin::kMaxPath);
        char again[dlwin::kPathSize + 1];
        std::strcpy(again, path);
        dlwin::StandardPath(again);
        Check(std::strcmp(again, path) == 0);
    }
    for (std::size_t i = dlwin::kPathSize; i < sizeof path; ++i) Check(path[i] == kFill);

    char d[dlwin::kPathSize + 8];
    char n[dlwin::kNameSize + 8];
    std::memset(d, kFill, sizeof d);
    std::memset(n, kFill, sizeof n);
    if (dlwin::Split(dir.c_str(), d, n) == 0) {
        Check(std::strlen(d) <= dlwin::kMaxPath && std::strlen(n) <= dlwin::kMaxName);
    }
    for (std::size_t i = dlwin::kPathSize; i < sizeof d; ++i) Check(d[i] == kFill);
    for (std::size_t i = dlwin::kNameSize; i < sizeof n; ++i) Check(n[i] == kFill);
    return 0;
}
