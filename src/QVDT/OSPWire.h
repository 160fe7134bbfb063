// Big-endian 4-byte words of the OSP wire: a writer for the builders and a reader that never
// moves past the bytes it was given, for everything that reads a peer's bytes.
#ifndef QVDT_OSPWIRE_H
#define QVDT_OSPWIRE_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ospwire {

inline void Put32(unsigned char* p, uint32_t v) {
    // One store of the swapped word: the builders write several words for every message.
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline uint32_t Get32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The three words of a packet header, each cut to its 16 bits (at least 12 bytes at p).
struct PacketHeader {
    uint16_t type, channel, len;
};
inline PacketHeader ReadPacketHeader(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return {static_cast<uint16_t>(Get32(b)), static_cast<uint16_t>(Get32(b + 4)), static_cast<uint16_t>(Get32(b + 8))};
}

// A packet header's type and channel words as they stand, for telling at one compare whether a
// packet names the same type and channel as another (at least 8 bytes at p).
inline uint64_t TypeAndChannel(const void* p) {
    uint64_t words;
    std::memcpy(&words, p, sizeof words);
    return words;
}
// A packet header's length, cut to its 16 bits (at least 12 bytes at p).
inline uint16_t PacketLength(const void* p) {
    return static_cast<uint16_t>(Get32(static_cast<const unsigned char*>(p) + 8));
}

inline unsigned char* WritePacketHeader(void* p, uint32_t type, uint32_t channel, uint32_t len) {
    auto* b = static_cast<unsigned char*>(p);
    Put32(b, type);
    Put32(b + 4, channel);
    Put32(b + 8, len);
    return b + 12;
}

// Appends words at a position the caller has sized; the builders never exceed their buffer.
struct Writer {
    unsigned char* p;
    void Word(uint32_t v) {
        Put32(p, v);
        p += 4;
    }
    void Bytes(const void* src, size_t n) {
        if (n != 0) std::memcpy(p, src, n);
        p += n;
    }
    // A string: its length, its bytes, zero padding to a multiple of 4.
    void String(const char* s, size_t n) {
        Word(static_cast<uint32_t>(n));
        Bytes(s, n);
        while (n % 4 != 0) {
            *p++ = 0;
            ++n;
        }
    }
};

// Reads words from a window; any read past its end fails and makes the reader bad for good.
struct Reader {
    const unsigned char* p;
    size_t left;
    bool ok = true;

    bool Word(uint32_t* v) {
        if (!ok || left < 4) return ok = false;
        *v = Get32(p);
        p += 4;
        left -= 4;
        return true;
    }
    uint32_t Word() {
        uint32_t v = 0;
        Word(&v);
        return v;
    }
    const unsigned char* Take(size_t n) {
        if (!ok || left < n) {
            ok = false;
            return nullptr;
        }
        const unsigned char* at = p;
        p += n;
        left -= n;
        return at;
    }
};

}  // namespace ospwire

#endif
