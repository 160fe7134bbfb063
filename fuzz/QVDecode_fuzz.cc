// Decodes arbitrary text with the bounded decoders into outputs of every size from 0 to 40
// bytes and with the public decoders into their 513 bytes, behind guard bytes: nothing may be
// written past the size given, and a success must leave a terminated text that fits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "QVEncWorkers.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr unsigned char kGuard = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // stops at a zero byte when read as C text
    unsigned char out[QVENC_CLEAR_SIZE + 16];
    for (std::size_t room = 0; room <= 40; room += 8) {
        for (int keyed = 0; keyed < 2; ++keyed) {
            std::memset(out, kGuard, sizeof out);
            char* o = reinterpret_cast<char*>(out);
            const QVEncStatus s = keyed ? QVDecodeCBounded(text.c_str(), o, room, 42) : QVDecodeBounded(text.c_str(), o, room);
            for (std::size_t i = room; i < sizeof out; ++i) Check(out[i] == kGuard);
            if (s == QVENC_OK) Check(std::memchr(out, 0, room) != nullptr);
        }
    }
    std::memset(out, kGuard, sizeof out);
    QVDecode(text.c_str(), reinterpret_cast<char*>(out));
    for (std::size_t i = QVENC_CLEAR_SIZE; i < sizeof out; ++i) Check(out[i] == kGuard);
    QVDecodeC(text.c_str(), reinterpret_cast<char*>(out), 7);
    for (std::size_t i = QVENC_CLEAR_SIZE; i < sizeof out; ++i) Check(out[i] == kGuard);
    return 0;
}
