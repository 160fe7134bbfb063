// Arithmetic behind the hash tables' bucket index: the remainder by a precomputed
// reciprocal, and the chunked form of the text bucket function. Kept apart so that the
// tests can hold both against the plain definitions.
#ifndef QVDT_DTHASHINDEX_H
#define QVDT_DTHASHINDEX_H

#include <climits>
#include <cstddef>
#include <cstdint>

#include "DTHash.h"

#if defined(__SIZEOF_INT128__) && ULONG_MAX == 0xFFFFFFFFFFFFFFFFULL
#define QVDT_HASH_RECIPROCAL 1
#else
#define QVDT_HASH_RECIPROCAL 0
#endif

namespace qvdt {

// x mod size without a division. With c = ceil(2^128 / size), x mod size equals
// ((c * x) mod 2^128) * size >> 128 for every 64-bit x, since 128 >= 64 + the bits of
// size (size 1 wraps c to 0, which still gives 0). The product is taken in 64-bit halves
// so that nothing is lost above bit 128. Where the compiler has no 128-bit type, or
// unsigned long is narrower than 64 bits, it is the plain remainder.
class Modulo {
public:
    explicit Modulo(unsigned long size) : size_(size) {
#if QVDT_HASH_RECIPROCAL
        reciprocal_ = ~static_cast<unsigned __int128>(0) / size + 1;
#endif
    }

    unsigned long operator()(unsigned long x) const {
#if QVDT_HASH_RECIPROCAL
        const unsigned __int128 low = reciprocal_ * x;
        const unsigned __int128 bottom =
            (static_cast<unsigned __int128>(static_cast<unsigned long long>(low)) * size_) >> 64;
        const unsigned __int128 top = (low >> 64) * size_;
        return static_cast<unsigned long>((bottom + top) >> 64);
#else
        return x % size_;
#endif
    }

    unsigned long size() const { return size_; }

private:
    unsigned long size_;
#if QVDT_HASH_RECIPROCAL
    unsigned __int128 reciprocal_;
#endif
};

// Text keys of ASCII bytes are taken eight bytes at a time: the bucket is the key's value
// in base 64 reduced mod size, so each 4-byte chunk contributes its own value times
// 64^(4k) mod size, and one remainder at the end replaces one per byte. Sizes up to
// kChunkedTextSizeMax keep every step of the per-byte formula free of wrap-around (so the
// two agree) and every product within 64 bits; keys up to kChunkedTextBytes bytes use it.
constexpr std::size_t kChunkedTextBytes = 256;
constexpr unsigned long kChunkedTextSizeMax = sizeof(unsigned long) >= 8 ? 0x7FFFFFFFUL : 0x1FFFFFFUL;

// What a table keeps for its current bucket count.
struct HashTuning {
    unsigned long size = 0;
    Modulo mod{1};
    bool chunkedText = false;
    std::uint64_t chunkWeight[kChunkedTextBytes / 4] = {};  // 64^(4k) mod size
};

void TuneFor(HashTuning& t, unsigned long size);

// The text bucket with the chunked form where it applies, the per-byte formula elsewhere.
unsigned long TextBucketTuned(const HashTuning& t, const char* key, bool upper);

// Test seam: true when every bucket's hidden hashes match its keys.
bool HashHiddenConsistent(DTHashPtr h);

}  // namespace qvdt

#endif
