// Shared oracle of the HTTP head parser fuzz targets: whatever the bytes, the answer for the
// whole text must agree with feeding it one byte at a time: 0 until the parser decides, then
// the same -1 or head length for every longer text; a length ends with CR LF inside the text,
// and texts of 1024 characters or more are refused.
#ifndef QV_FUZZ_HTTPHEADFUZZ_H
#define QV_FUZZ_HTTPHEADFUZZ_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace httpfuzz {

inline void Check(bool ok) {
    if (!ok) __builtin_trap();
}

template <typename Parse>
int CheckHeadParser(const uint8_t* data, size_t size, Parse parse) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));  // the parser sees the text up to its first NUL
    std::string copy = text;
    const int whole = parse(copy.data());
    if (text.size() >= 1024) {
        Check(whole == -1);
        return 0;
    }
    Check(whole >= -1 && whole <= static_cast<int>(text.size()));
    if (whole > 0) Check(text.compare(static_cast<size_t>(whole) - 2, 2, "\r\n") == 0);
    bool decided = false;
    for (size_t n = 1; n <= text.size(); ++n) {
        std::string prefix = text.substr(0, n);
        const int r = parse(prefix.data());
        if (decided || r != 0) {
            Check(r == whole);
            decided = true;
        }
    }
    return 0;
}

}  // namespace httpfuzz

#endif
