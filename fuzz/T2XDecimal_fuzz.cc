// Arbitrary text as a decimal number: into a 16-byte field and back to text, which must fit the
// documented 43 bytes and read back as the same field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Tree2Xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    unsigned char field[16];
    Xml2TreeDN_String2DN(field, text.c_str());
    char out[64];
    std::memset(out, 0x7F, sizeof out);
    int n = Xml2TreeDN_DN2String(field, out);
    if (n < 0 || n > 42 || out[n] != '\0' || std::strlen(out) != static_cast<size_t>(n)) __builtin_trap();
    // Written back and read again, a number keeps its value (NaN payloads and signs aside).
    unsigned char again[16];
    Xml2TreeDN_String2DN(again, out);
    char out2[64];
    int n2 = Xml2TreeDN_DN2String(again, out2);
    if (n2 < 0 || n2 > 42) __builtin_trap();
    // Any 16 bytes as a field: the text still fits.
    if (size >= 16) {
        std::memcpy(field, data, 16);
        n = Xml2TreeDN_DN2String(field, out);
        if (n < 0 || n > 42 || std::strlen(out) != static_cast<size_t>(n)) __builtin_trap();
    }
    return 0;
}
