// The decoders of long runs of word values: AVX2's, compiled for it alone and called only where
// the processor has it, and the baseline's out of line; the one a run takes is chosen on its
// kind's first long run.
#include "SKCodecInternal.h"

#if defined(QV_WIDE_DECODE)
#include <immintrin.h>

namespace qvsk::codec {

namespace {

// Each 32-bit word with its bytes reversed, within each 16-byte half. Past a word's four bytes
// (-1 selects zero) a `unsigned long` lane stays zero.
#define QV_SWAP_WORDS 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12
#define QV_SWAP_LOW_WORDS 3, 2, 1, 0, -1, -1, -1, -1, 11, 10, 9, 8, -1, -1, -1, -1

// Four values from the wire at w into the entity at a, as FromWire stores them.
template <unsigned Kind>
[[gnu::target("avx2"), gnu::always_inline]] inline void Four(const unsigned char* w, unsigned char* a) {
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    if constexpr (Kind == kWideKind<Word32<W32::Long>>) {
        const __m128i swap = _mm_setr_epi8(QV_SWAP_WORDS);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), _mm256_cvtepi32_epi64(_mm_shuffle_epi8(words, swap)));
    } else {
        // Widened first, then each lane's low word reversed and its high word cleared.
        const __m256i swap = _mm256_setr_epi8(QV_SWAP_LOW_WORDS, QV_SWAP_LOW_WORDS);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), _mm256_shuffle_epi8(_mm256_cvtepu32_epi64(words), swap));
    }
}

// Eight plain words from the wire at w into the entity at a.
[[gnu::target("avx2"), gnu::always_inline]] inline void EightWords(const unsigned char* w, unsigned char* a) {
    const __m256i swap = _mm256_setr_epi8(QV_SWAP_WORDS, QV_SWAP_WORDS);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), _mm256_shuffle_epi8(v, swap));
}

// A run of n (at least kWideRun) values of the kind. The last few go as the group that ends the
// run: those before them are decoded again, to the same bytes (the wire and the entity never
// share one).
template <unsigned Kind>
[[gnu::target("avx2")]] void Avx2Run(const unsigned char* w, unsigned char* a, unsigned long n) {
    if constexpr (Kind == kWideKind<Word32<W32::U32>>) {
        unsigned long j = 0;
        for (; j + 8 <= n; j += 8) EightWords(w + 4 * j, a + 4 * j);
        if (j < n) EightWords(w + 4 * (n - 8), a + 4 * (n - 8));
    } else {
        unsigned long j = 0;
        for (; j + 8 <= n; j += 8) {
            Four<Kind>(w + 4 * j, a + 8 * j);
            Four<Kind>(w + 4 * j + 16, a + 8 * j + 32);
        }
        if (j + 4 <= n) {
            Four<Kind>(w + 4 * j, a + 8 * j);
            j += 4;
        }
        if (j < n) Four<Kind>(w + 4 * (n - 4), a + 8 * (n - 4));
    }
}

#undef QV_SWAP_WORDS
#undef QV_SWAP_LOW_WORDS

template <class K>
void Base(const unsigned char* w, unsigned char* a, unsigned long n) {
    BaseRun<K, false>(reinterpret_cast<int32_t*>(const_cast<unsigned char*>(w)), a, n);
}

constexpr WideDecoder kBase[3] = {Base<Word32<W32::U32>>, Base<Word32<W32::Long>>, Base<Word32<W32::ULong>>};
constexpr WideDecoder kAvx2[3] = {Avx2Run<0>, Avx2Run<1>, Avx2Run<2>};

bool HasAvx2() {
    __builtin_cpu_init();  // may run before the library's own constructors
    return __builtin_cpu_supports("avx2") != 0;
}

// A kind's first long run: its decoder chosen, kept for the next ones, and run. Every thread
// chooses the same one.
template <unsigned Kind>
void Choose(const unsigned char* w, unsigned char* a, unsigned long n) {
    const WideDecoder d = HasAvx2() ? kAvx2[Kind] : kBase[Kind];
    gWideDecoders[Kind].store(d, std::memory_order_relaxed);
    d(w, a, n);
}

}  // namespace

constinit std::atomic<WideDecoder> gWideDecoders[3] = {Choose<0>, Choose<1>, Choose<2>};

WideDecoder BaseDecoder(unsigned kind) { return kind < 3 ? kBase[kind] : nullptr; }
WideDecoder Avx2Decoder(unsigned kind) { return kind < 3 && HasAvx2() ? kAvx2[kind] : nullptr; }

}  // namespace qvsk::codec

#endif
