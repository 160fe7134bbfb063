// The wire codec's parts, shared by its files: the stream adaptors of an inline window, the
// value coders (words, doubles, texts), the layout of a class's plan and its lookup, and the
// plan coder's usual pass, which the entry points expand in place. Everything a coder folds in
// per value is here, inline, so that no file boundary costs a call on the usual path.
//
// SKCodec.cc: the entry points (entities and keys). SKCodecStream.cc: the adaptor of a stream
// without an inline window. SKCodecWalk.cc: the walk of a class, for what no plan serves.
// SKCodecPlanBuilder.cc: plans built and published. SKCodecPlanCoder.cc: the coders of a plan
// that run out of line (op by op, one pass, a loop per kind).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

#include "QVXdr.h"
#include "SKInternal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvsk::codec {

constexpr int kFail = -1;

// The per-field steps of the walk are folded into it: a call per field costs more than the field.
#define QV_HOT inline __attribute__((always_inline))

constexpr unsigned long Pad4(unsigned long n) { return (n + 3UL) & ~3UL; }

// ---------------------------------------------------------------------------------------------
// The two ways to the stream. Each offers: Span (a run of whole words that can be coded with
// the IXDR macros, or null), Word, Double, Opaque (bytes plus zero padding), Skip, Pos, SetPos.

// Encoding into the window that qvxdr::Inline handed out.
class InlineEnc {
public:
    static constexpr bool kEncode = true;
    InlineEnc(int32_t* base, u_int cap) : base_(reinterpret_cast<char*>(base)), cap_(cap) {}

    [[gnu::always_inline]] int32_t* Span(unsigned long words) {
        if (words > (cap_ - pos_) / 4) return nullptr;
        auto* p = reinterpret_cast<int32_t*>(base_ + pos_);
        pos_ += static_cast<u_int>(words * 4);
        return p;
    }
    [[gnu::always_inline]] bool Word(uint32_t& w) {
        if (cap_ - pos_ < 4) return false;
        auto* p = reinterpret_cast<int32_t*>(base_ + pos_);
        IXDR_PUT_U_INT32(p, w);
        pos_ += 4;
        return true;
    }
    bool Double(uint64_t& bits) {
        if (cap_ - pos_ < 8) return false;
        auto* p = reinterpret_cast<int32_t*>(base_ + pos_);
        IXDR_PUT_U_INT32(p, static_cast<uint32_t>(bits >> 32));
        IXDR_PUT_U_INT32(p, static_cast<uint32_t>(bits));
        pos_ += 8;
        return true;
    }
    bool Opaque(unsigned char* data, unsigned long n) {
        if (n > cap_ - pos_ || Pad4(n) > cap_ - pos_) return false;
        std::memcpy(base_ + pos_, data, n);
        std::memset(base_ + pos_ + n, 0, Pad4(n) - n);
        pos_ += static_cast<u_int>(Pad4(n));
        return true;
    }
    bool Skip(unsigned long) { return false; }
    // The next `words` words without counting them as coded (Move counts what was used), or null.
    [[gnu::always_inline]] int32_t* Room(unsigned long words) {
        return words <= (cap_ - pos_) / 4 ? reinterpret_cast<int32_t*>(base_ + pos_) : nullptr;
    }
    // The rest of the window and its size.
    [[gnu::always_inline]] unsigned char* Window(unsigned long* room) {
        *room = cap_ - pos_;
        return reinterpret_cast<unsigned char*>(base_ + pos_);
    }
    void Move(unsigned long n) { pos_ += static_cast<u_int>(n); }
    u_int Pos() const { return pos_; }
    bool SetPos(u_int pos) {
        if (pos > cap_) return false;
        pos_ = pos;
        return true;
    }

private:
    char* base_;
    u_int cap_;
    u_int pos_ = 0;
};

// Decoding from the window that qvxdr::Inline handed out. Past the real bytes the window goes on
// with zeros up to `window` bytes, so that a wire that ends early decodes its missing trailing
// values as zeros, without a zeroed copy of the input.
class InlineDec {
public:
    static constexpr bool kEncode = false;
    InlineDec(int32_t* base, u_int real, u_int window, u_int pos = 0)
        : base_(reinterpret_cast<const unsigned char*>(base)), real_(real), window_(window), pos_(pos) {}

    [[gnu::always_inline]] int32_t* Span(unsigned long words) {
        if (pos_ > real_ || words > (real_ - pos_) / 4) return nullptr;
        auto* p = reinterpret_cast<int32_t*>(const_cast<unsigned char*>(base_ + pos_));
        pos_ += static_cast<u_int>(words * 4);
        return p;
    }
    [[gnu::always_inline]] bool Word(uint32_t& w) {
        if (pos_ <= real_ && real_ - pos_ >= 4) {
            auto* p = reinterpret_cast<const int32_t*>(base_ + pos_);
            w = IXDR_GET_U_INT32(p);
            pos_ += 4;
            return true;
        }
        unsigned char b[4];
        if (!Read(b, 4)) return false;
        w = ntohl(Load<uint32_t>(b));
        return true;
    }
    bool Double(uint64_t& bits) {
        uint32_t hi, lo;
        if (!Word(hi) || !Word(lo)) return false;
        bits = (static_cast<uint64_t>(hi) << 32) | lo;
        return true;
    }
    bool Opaque(unsigned char* data, unsigned long n) { return Read(data, n) && Advance(Pad4(n) - n); }
    bool Skip(unsigned long n) { return n <= window_ && Advance(Pad4(n)); }
    // The next `words` words of the real wire without counting them as read, or null.
    [[gnu::always_inline]] int32_t* Room(unsigned long words) {
        if (pos_ > real_ || words > (real_ - pos_) / 4) return nullptr;
        return reinterpret_cast<int32_t*>(const_cast<unsigned char*>(base_ + pos_));
    }
    // The rest of the real wire and its size, or null.
    [[gnu::always_inline]] unsigned char* Window(unsigned long* room) {
        if (pos_ > real_) return nullptr;
        *room = real_ - pos_;
        return const_cast<unsigned char*>(base_ + pos_);
    }
    void Move(unsigned long n) { pos_ += static_cast<u_int>(n); }
    u_int Pos() const { return pos_; }
    bool SetPos(u_int pos) {
        if (pos > window_) return false;
        pos_ = pos;
        return true;
    }

private:
    bool Advance(unsigned long n) {
        if (n > window_ - pos_) return false;
        pos_ += static_cast<u_int>(n);
        return true;
    }
    bool Read(unsigned char* dst, unsigned long n) {
        if (n > window_ - pos_) return false;
        unsigned long real = pos_ < real_ ? std::min<unsigned long>(n, real_ - pos_) : 0;
        std::memcpy(dst, base_ + pos_, real);
        std::memset(dst + real, 0, n - real);
        pos_ += static_cast<u_int>(n);
        return true;
    }

    const unsigned char* base_;
    u_int real_;
    u_int window_;
    u_int pos_ = 0;
};

// One XDR call per item, for a stream that has no inline window. The calls are made in
// SKCodecStream.cc: each is a library call already.
template <bool Encode>
class StreamIO {
public:
    static constexpr bool kEncode = Encode;
    explicit StreamIO(XDR* x) : x_(x) {}

    int32_t* Span(unsigned long) { return nullptr; }
    int32_t* Room(unsigned long) { return nullptr; }
    unsigned char* Window(unsigned long*) { return nullptr; }
    void Move(unsigned long) {}
    bool Word(uint32_t& w);
    bool Double(uint64_t& bits);
    bool Opaque(unsigned char* data, unsigned long n);
    bool Skip(unsigned long n);
    u_int Pos() const;
    bool SetPos(u_int pos);

private:
    XDR* x_;
};

// ---------------------------------------------------------------------------------------------
// Values that travel as one 32-bit word, with their native width and conversions.

enum class W32 { U32, S16, U16, Long, ULong };

template <W32 K>
constexpr size_t kStepOf = K == W32::U32 ? 4 : K == W32::S16 || K == W32::U16 ? 2 : sizeof(long);

template <W32 K>
inline uint32_t ToWire(const unsigned char* a) {
    if constexpr (K == W32::U32) {
        return Load<uint32_t>(a);
    } else if constexpr (K == W32::S16) {
        return static_cast<uint32_t>(static_cast<int32_t>(Load<int16_t>(a)));
    } else if constexpr (K == W32::U16) {
        return Load<uint16_t>(a);
    } else if constexpr (K == W32::Long) {
        long v = Load<long>(a);
        return v < INT32_MIN || v > INT32_MAX ? 0xFFFFFFFFu : static_cast<uint32_t>(static_cast<int32_t>(v));
    } else {
        unsigned long v = Load<unsigned long>(a);
        return v > 0xFFFFFFFFUL ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    }
}

template <W32 K>
inline void FromWire(unsigned char* a, uint32_t w) {
    if constexpr (K == W32::U32) {
        Store<uint32_t>(a, w);
    } else if constexpr (K == W32::S16) {
        Store<int16_t>(a, static_cast<int16_t>(w));
    } else if constexpr (K == W32::U16) {
        Store<uint16_t>(a, static_cast<uint16_t>(w));
    } else if constexpr (K == W32::Long) {
        Store<long>(a, static_cast<long>(static_cast<int32_t>(w)));
    } else {
        Store<unsigned long>(a, static_cast<unsigned long>(w));
    }
}

// A `long`-wide value that a bag cannot carry (bags have no 0xFFFFFFFF stand-in).
template <W32 K>
inline bool FitsWord(const unsigned char* a) {
    if constexpr (K == W32::Long) {
        long v = Load<long>(a);
        return v >= INT32_MIN && v <= INT32_MAX;
    } else if constexpr (K == W32::ULong) {
        return Load<unsigned long>(a) <= 0xFFFFFFFFUL;
    } else {
        return true;
    }
}

// Where the value hook is called: the class holding the field, the field and the type passed.
struct HookSite {
    SKField2NetCheckValueFun hook;
    ObjPtr cls;
    const FieldDesc* field;
    PrimitiveType ptype;
    int Call(unsigned char* a) const {
        return hook(cls->TypeID, cls->Type, cls->ObjName, field->FieldType, ptype, field->FieldName, a);
    }
};

// Elements of one XDR width: one word (the W32 kinds) or two (DOUBLE, high word first).
template <W32 K>
struct Word32 {
    static constexpr size_t kStep = kStepOf<K>;
    static constexpr unsigned long kWords = 1;
    static void Put(int32_t* s, const unsigned char* a) { IXDR_PUT_U_INT32(s, ToWire<K>(a)); }
    static void Get(const int32_t* s, unsigned char* a) { FromWire<K>(a, IXDR_GET_U_INT32(s)); }
    template <class IO>
    static bool Item(IO& io, unsigned char* a) {
        uint32_t w = 0;
        if constexpr (IO::kEncode) w = ToWire<K>(a);
        if (!io.Word(w)) return false;
        if constexpr (!IO::kEncode) FromWire<K>(a, w);
        return true;
    }
};

struct Word64 {
    static constexpr size_t kStep = 8;
    static constexpr unsigned long kWords = 2;
    // The two words, high first, are the value's eight bytes in big-endian order.
    static void Put(int32_t* s, const unsigned char* a) {
        uint64_t b = Load<uint64_t>(a);
        if constexpr (std::endian::native == std::endian::little) {
            Store<uint64_t>(s, __builtin_bswap64(b));
        } else {
            IXDR_PUT_U_INT32(s, static_cast<uint32_t>(b >> 32));
            IXDR_PUT_U_INT32(s, static_cast<uint32_t>(b));
        }
    }
    static void Get(const int32_t* s, unsigned char* a) {
        if constexpr (std::endian::native == std::endian::little) {
            Store<uint64_t>(a, __builtin_bswap64(Load<uint64_t>(s)));
        } else {
            uint64_t hi = IXDR_GET_U_INT32(s);
            uint64_t lo = IXDR_GET_U_INT32(s);
            Store<uint64_t>(a, (hi << 32) | lo);
        }
    }
    template <class IO>
    static bool Item(IO& io, unsigned char* a) {
        uint64_t b = 0;
        if constexpr (IO::kEncode) b = Load<uint64_t>(a);
        if (!io.Double(b)) return false;
        if constexpr (!IO::kEncode) Store<uint64_t>(a, b);
        return true;
    }
};

#if defined(__SSE2__)
// Four 32-bit words, each with its bytes reversed (SSE2 has no byte shuffle: the bytes of each
// half-word are swapped, then the halves).
QV_HOT __m128i Swap32x4(__m128i v) {
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
}

// The word kinds whose runs are coded four values at a time in vector registers: plain words,
// and the `long`-wide values (the 64-bit `long` of the platforms that have SSE2 and are not
// Windows), with the same conversions as ToWire and FromWire.
template <class K>
constexpr bool kFourAtOnce = std::is_same_v<K, Word32<W32::U32>> ||
                             (sizeof(long) == 8 && (std::is_same_v<K, Word32<W32::Long>> ||
                                                    std::is_same_v<K, Word32<W32::ULong>>));

// Four values of such a kind between the wire at w and the entity at a.
template <class K, bool Encode>
QV_HOT void FourAtOnce(unsigned char* w, unsigned char* a) {
    constexpr bool kLong = !std::is_same_v<K, Word32<W32::U32>>;
    constexpr bool kSigned = std::is_same_v<K, Word32<W32::Long>>;
    if constexpr (Encode) {
        __m128i v;
        if constexpr (!kLong) {
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        } else {
            // The low and the high words of the four values; one out of range travels as all ones.
            const __m128 x0 = _mm_loadu_ps(reinterpret_cast<const float*>(a));
            const __m128 x1 = _mm_loadu_ps(reinterpret_cast<const float*>(a + 16));
            const __m128i lo = _mm_castps_si128(_mm_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m128i hi = _mm_castps_si128(_mm_shuffle_ps(x0, x1, _MM_SHUFFLE(3, 1, 3, 1)));
            const __m128i fits = _mm_cmpeq_epi32(hi, kSigned ? _mm_srai_epi32(lo, 31) : _mm_setzero_si128());
            v = _mm_or_si128(lo, _mm_andnot_si128(fits, _mm_set1_epi32(-1)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), Swap32x4(v));
    } else {
        const __m128i v = Swap32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
        if constexpr (!kLong) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(a), v);
        } else {
            const __m128i high = kSigned ? _mm_srai_epi32(v, 31) : _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(a), _mm_unpacklo_epi32(v, high));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(a + 16), _mm_unpackhi_epi32(v, high));
        }
    }
}
#endif

// n elements between a and the span s that holds room for all of them, in the baseline's
// instructions.
template <class K, bool Encode>
QV_HOT void BaseRun(int32_t* s, unsigned char* a, unsigned long n) {
    unsigned long j = 0;
#if defined(__SSE2__)
    if constexpr (kFourAtOnce<K>) {
        auto* wire = reinterpret_cast<unsigned char*>(s);
        if (n >= 4) {
            for (; j + 8 <= n; j += 8) {
                FourAtOnce<K, Encode>(wire + 4 * j, a + K::kStep * j);
                FourAtOnce<K, Encode>(wire + 4 * j + 16, a + K::kStep * (j + 4));
            }
            if (j + 4 <= n) {
                FourAtOnce<K, Encode>(wire + 4 * j, a + K::kStep * j);
                j += 4;
            }
            // The last few as the four that end the run: those before them are coded again, to
            // the same bytes (the wire and the entity never share one).
            if (j < n) FourAtOnce<K, Encode>(wire + 4 * (n - 4), a + K::kStep * (n - 4));
            return;
        }
    }
#endif
    if constexpr (std::is_same_v<K, Word32<W32::U32>> && std::endian::native == std::endian::little) {
        // Plain 32-bit words two at a time: swapping the pair's bytes and then its halves
        // swaps each word in place.
        auto* wire = reinterpret_cast<unsigned char*>(s);
        for (; j + 2 <= n; j += 2) {
            const unsigned char* from = Encode ? a + 4 * j : wire + 4 * j;
            unsigned char* to = Encode ? wire + 4 * j : a + 4 * j;
            Store<uint64_t>(to, std::rotl(__builtin_bswap64(Load<uint64_t>(from)), 32));
        }
    }
    for (; j < n; ++j) {
        if constexpr (Encode) {
            K::Put(s + j * K::kWords, a + j * K::kStep);
        } else {
            K::Get(s + j * K::kWords, a + j * K::kStep);
        }
    }
}

#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#define QV_WIDE_DECODE 1
// Long runs of the word kinds coded four at once are decoded with AVX2 where the processor has
// it: a widening load and a byte shuffle do in three instructions what takes the baseline's
// vector loop a dozen. Whether it has (found when the library is loaded, in SKCodecWide.cc;
// until then the baseline serves).
extern std::atomic<bool> gWideDecode;
constexpr unsigned long kWideRun = 8;

// Each 32-bit word with its bytes reversed; and each 64-bit lane's low word reversed, its high
// word cleared (an index with the top bit set selects zero).
alignas(32) inline constexpr unsigned char kSwapWords[32] = {3,  2,  1,  0,  7,  6,  5,  4,  11, 10, 9,
                                                             8,  15, 14, 13, 12, 3,  2,  1,  0,  7,  6,
                                                             5,  4,  11, 10, 9,  8,  15, 14, 13, 12};
alignas(32) inline constexpr unsigned char kSwapLowWords[32] = {
    3, 2, 1, 0, 0x80, 0x80, 0x80, 0x80, 11, 10, 9, 8, 0x80, 0x80, 0x80, 0x80,
    3, 2, 1, 0, 0x80, 0x80, 0x80, 0x80, 11, 10, 9, 8, 0x80, 0x80, 0x80, 0x80};

// One group decoded, the wire's words at index J (a register's operand name) into the entity:
// plain words eight at a time; `long` four, reversed then widened with the sign; `unsigned long`
// four, widened then each lane's low word reversed and its high word cleared.
#define QV_WIDE_U32(J)                          \
    "vmovdqu (%[w]," J ",4), %%ymm0\n\t"          \
    "vpshufb %%ymm1, %%ymm0, %%ymm0\n\t"          \
    "vmovdqu %%ymm0, (%[a]," J ",4)\n\t"
#define QV_WIDE_LONG(J)                         \
    "vmovdqu (%[w]," J ",4), %%xmm0\n\t"          \
    "vpshufb %%xmm1, %%xmm0, %%xmm0\n\t"          \
    "vpmovsxdq %%xmm0, %%ymm0\n\t"                \
    "vmovdqu %%ymm0, (%[a]," J ",8)\n\t"
#define QV_WIDE_ULONG(J)                        \
    "vpmovzxdq (%[w]," J ",4), %%ymm0\n\t"        \
    "vpshufb %%ymm1, %%ymm0, %%ymm0\n\t"          \
    "vmovdqu %%ymm0, (%[a]," J ",8)\n\t"
// Code built without AVX expects the vector registers' upper halves clear after the run (they
// hold nothing of its own then); code built with AVX may keep values there, and pays no
// transition penalty.
#if defined(__AVX__)
#define QV_WIDE_LEAVE ""
#else
#define QV_WIDE_LEAVE "vzeroupper"
#endif
// The run: the shuffle's mask into register 1, the groups from 0 while they start before the
// last one's start, then the last one.
#define QV_WIDE_RUN(GROUP, PER, SWAP)                                                      \
    asm volatile("vmovdqu %[swap], %%ymm1\n\t"                                            \
                 "1:\n\t" GROUP("%[j]") "add $" #PER ", %[j]\n\t"                         \
                 "cmp %[last], %[j]\n\t"                                                   \
                 "jb 1b\n\t" GROUP("%[last]") QV_WIDE_LEAVE                               \
                 : [j] "+r"(j)                                                            \
                 : [w] "r"(w), [a] "r"(a), [last] "r"(static_cast<std::uintptr_t>(n - (PER))), \
                   [swap] "m"(SWAP)                                                        \
                 : "xmm0", "xmm1", "memory", "cc")

// A run of n (at least kWideRun) values of such a kind from the wire at w into the entity at a,
// with AVX2, as FromWire stores them: groups in turn, the last one ending the run (those before
// it are decoded again, to the same bytes: the wire and the entity never share one). Written in
// assembly, so that it needs neither code built for AVX2 nor a call: the coders that fold it in
// keep their values in the registers they hold them in (a call would have them saved), as only
// the registers named here change. The upper halves of the vector registers are left as the code
// around it expects (QV_WIDE_LEAVE).
template <class K>
QV_HOT void WideRun(const unsigned char* w, unsigned char* a, unsigned long n) {
    // A register as wide as an address: the index registers (unsigned long is 32 bits on Windows).
    std::uintptr_t j = 0;
    if constexpr (std::is_same_v<K, Word32<W32::U32>>) {
        QV_WIDE_RUN(QV_WIDE_U32, 8, kSwapWords);
    } else if constexpr (std::is_same_v<K, Word32<W32::Long>>) {
        QV_WIDE_RUN(QV_WIDE_LONG, 4, kSwapWords);
    } else {
        QV_WIDE_RUN(QV_WIDE_ULONG, 4, kSwapLowWords);
    }
}
#undef QV_WIDE_U32
#undef QV_WIDE_LONG
#undef QV_WIDE_ULONG
#undef QV_WIDE_RUN
#undef QV_WIDE_LEAVE
#endif

// n elements between a and the span s that holds room for all of them.
template <class K, bool Encode>
QV_HOT void SpanRun(int32_t* s, unsigned char* a, unsigned long n) {
#if defined(QV_WIDE_DECODE)
    if constexpr (!Encode && kFourAtOnce<K>) {
        if (n >= kWideRun && gWideDecode.load(std::memory_order_relaxed)) {
            WideRun<K>(reinterpret_cast<const unsigned char*>(s), a, n);
            return;
        }
    }
#endif
    BaseRun<K, Encode>(s, a, n);
}

// n elements from a: through one inline span when the stream has one and no hook looks at the
// values, else item by item with the hook asked before each element.
template <class K, class IO>
QV_HOT int CodeRun(IO& io, unsigned char* a, unsigned long n, const HookSite* hs) {
    if (hs == nullptr) {
        const unsigned long words = n > ULONG_MAX / K::kWords ? ULONG_MAX : n * K::kWords;
        if (int32_t* s = io.Span(words)) {
            SpanRun<K, IO::kEncode>(s, a, n);
            return 0;
        }
    }
    for (unsigned long j = 0; j < n; ++j, a += K::kStep) {
        if constexpr (IO::kEncode) {
            if (hs != nullptr) {
                if (int r = hs->Call(a)) return r;
            }
        }
        if (!K::template Item<IO>(io, a)) return kFail;
    }
    return 0;
}

template <W32 K, class IO>
QV_HOT int CodeWords(IO& io, unsigned char* a, unsigned long n, const HookSite* hs) {
    return CodeRun<Word32<K>>(io, a, n, hs);
}

template <class IO>
QV_HOT int CodeDoubles(IO& io, unsigned char* a, unsigned long n, const HookSite* hs) {
    return CodeRun<Word64>(io, a, n, hs);
}

// Zeroes a field of 8 to 32 bytes with a few overlapping stores.
QV_HOT void ClearShort(unsigned char* a, unsigned long n) {
    Store<uint64_t>(a, 0);
    Store<uint64_t>(a + n - 8, 0);
    if (n > 16) {
        Store<uint64_t>(a + 8, 0);
        Store<uint64_t>(a + n - 16, 0);
    }
}

// Zeroes a field of n bytes; the common short text fields without a library call.
QV_HOT void ClearField(unsigned char* a, unsigned long n) {
    if (n >= 8 && n <= 32) {
        ClearShort(a, n);
    } else {
        std::memset(a, 0, n);
    }
}

// Copies n bytes, at most 32, between places that do not overlap, with a few overlapping loads
// and stores.
QV_HOT void CopyShort(unsigned char* to, const unsigned char* from, unsigned long n) {
    if (n >= 8) {
        if (n > 16) {
            const uint64_t a = Load<uint64_t>(from), b = Load<uint64_t>(from + 8);
            const uint64_t c = Load<uint64_t>(from + n - 16), d = Load<uint64_t>(from + n - 8);
            Store<uint64_t>(to, a);
            Store<uint64_t>(to + 8, b);
            Store<uint64_t>(to + n - 16, c);
            Store<uint64_t>(to + n - 8, d);
        } else {
            const uint64_t a = Load<uint64_t>(from), b = Load<uint64_t>(from + n - 8);
            Store<uint64_t>(to, a);
            Store<uint64_t>(to + n - 8, b);
        }
    } else if (n >= 4) {
        const uint32_t a = Load<uint32_t>(from), b = Load<uint32_t>(from + n - 4);
        Store<uint32_t>(to, a);
        Store<uint32_t>(to + n - 4, b);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Copies n bytes between places that do not overlap; the short fields of messages without a
// library call.
QV_HOT void CopyBytes(unsigned char* to, const unsigned char* from, unsigned long n) {
    if (n > 32) {
        std::memcpy(to, from, n);
    } else {
        CopyShort(to, from, n);
    }
}

// The length of the text in a field of cap bytes (cap when it holds no zero byte).
QV_HOT unsigned long TextLen(const unsigned char* a, unsigned long cap) {
    return strnlen(reinterpret_cast<const char*>(a), std::min(cap, 0xFFFFFFFFUL));
}

// Texts in fields of 8 to 64 bytes are moved as the field's whole chunks (16 bytes, or 8 in
// fields shorter than 16 bytes), each masked to the text, so that the same
// steps serve every length: the encoder needs room for the field's longest form, the decoder
// the wire bytes of it. No step branches on the text: texts of varying lengths would
// mispredict it.
constexpr bool kWholeTexts = std::endian::native == std::endian::little;

// Eight bytes as one word.
struct Chunk8 {
    static constexpr unsigned long kBytes = 8;
    uint64_t v;
    QV_HOT static Chunk8 At(const unsigned char* p) { return {Load<uint64_t>(p)}; }
    QV_HOT void To(unsigned char* p) const { Store<uint64_t>(p, v); }
    QV_HOT Chunk8 And(Chunk8 m) const { return {v & m.v}; }
    // Bit i set for the first zero byte (and maybe bytes after it, through borrows).
    QV_HOT uint64_t Zeros() const {
        constexpr uint64_t kLow = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
        const uint64_t z = (v - kLow) & ~v & kHigh;
        return ((z >> 7) * 0x0102040810204080ULL) >> 56;  // the bytes' flags gathered into bits
    }
};

#if defined(__SSE2__)
// Sixteen bytes in one vector register.
struct Chunk16 {
    static constexpr unsigned long kBytes = 16;
    __m128i v;
    QV_HOT static Chunk16 At(const unsigned char* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
    QV_HOT void To(unsigned char* p) const { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    QV_HOT Chunk16 And(Chunk16 m) const { return {_mm_and_si128(v, m.v)}; }
    QV_HOT uint64_t Zeros() const {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    }
};
#else
// Sixteen bytes as two words.
struct Chunk16 {
    static constexpr unsigned long kBytes = 16;
    Chunk8 lo, hi;
    QV_HOT static Chunk16 At(const unsigned char* p) { return {Chunk8::At(p), Chunk8::At(p + 8)}; }
    QV_HOT void To(unsigned char* p) const {
        lo.To(p);
        hi.To(p + 8);
    }
    QV_HOT Chunk16 And(Chunk16 m) const { return {lo.And(m.lo), hi.And(m.hi)}; }
    QV_HOT uint64_t Zeros() const { return lo.Zeros() | hi.Zeros() << 8; }
};
#endif

// From kKeep + 64 - len on, a byte is 0xFF for each of the first len bytes of a field, then 0.
inline constexpr auto kKeep = [] {
    std::array<unsigned char, 128> t{};
    for (size_t i = 0; i < 64; ++i) t[i] = 0xFF;
    return t;
}();

// A field of cap bytes as its first N - 1 chunks and its last chunk (over some already taken
// when cap is not a multiple of the chunk).
template <class C, unsigned N>
struct TextChunks {
    C c[N];
    QV_HOT TextChunks(const unsigned char* from, unsigned long cap) {
        for (unsigned i = 0; i + 1 < N; ++i) c[i] = C::At(from + C::kBytes * i);
        c[N - 1] = C::At(from + cap - C::kBytes);
    }
    // The text's length: the first zero byte, or cap.
    QV_HOT unsigned long Len(unsigned long cap) const {
        uint64_t map = c[N - 1].Zeros() << (cap - C::kBytes);
        for (unsigned i = 0; i + 1 < N; ++i) map |= c[i].Zeros() << (C::kBytes * i);
        if constexpr (C::kBytes * N < 64) {
            // A stop bit at cap: the scan then needs neither a test for no zero nor a minimum.
            return static_cast<unsigned>(std::countr_zero(map | uint64_t{1} << cap));
        } else {
            return std::min<unsigned long>(static_cast<unsigned long>(std::countr_zero(map)), cap);
        }
    }
    // The chunks masked to the first len bytes.
    QV_HOT void To(unsigned char* to, unsigned long cap, unsigned long len) const {
        const unsigned char* keep = kKeep.data() + 64 - len;
        for (unsigned i = 0; i + 1 < N; ++i) c[i].And(C::At(keep + C::kBytes * i)).To(to + C::kBytes * i);
        const unsigned long last = cap - C::kBytes;
        c[N - 1].And(C::At(keep + last)).To(to + last);
    }
};

// The chunks of a field of cap bytes, as a small number: 0 when it is not moved whole, else
// 1 for fields of 8 to 15 bytes (two eight-byte chunks), k for 16 * (k - 2) < cap <= 16 * (k - 1)
// (k - 1 sixteen-byte chunks).
constexpr uint8_t TextForm(unsigned long cap) {
    if (!kWholeTexts || cap < 8 || cap > 64) return 0;
    return cap < 16 ? 1 : static_cast<uint8_t>(1 + (cap + 15) / 16);
}

// The text at field a of cap bytes, within (C::kBytes * (N - 1), C::kBytes * N], and its length
// word at w: the padded length, or -1 when the decoder refuses the length.
template <bool Encode, class C, unsigned N>
QV_HOT long WholeText(unsigned char* w, unsigned char* a, unsigned long cap) {
    if constexpr (Encode) {
        const TextChunks<C, N> t(a, cap);
        const unsigned long len = t.Len(cap);
        Store<uint32_t>(w, htonl(static_cast<uint32_t>(len)));
        if ((cap & 3) != 0) Store<uint32_t>(w + Pad4(cap), 0);  // the padding past the field
        t.To(w + 4, cap, len);
        return static_cast<long>(Pad4(len));
    } else {
        const unsigned long len = ntohl(Load<uint32_t>(w));
        if (len > cap) return -1;
        TextChunks<C, N>(w + 4, cap).To(a, cap, len);
        return static_cast<long>(Pad4(len));
    }
}

constexpr unsigned kText16 = TextForm(16);  // the form of the one field size it holds

// The same for a text of any form other than 0.
template <bool Encode>
QV_HOT long WholeText(unsigned char* w, unsigned char* a, unsigned long cap, unsigned form) {
    switch (form) {
        case 1:
            return WholeText<Encode, Chunk8, 2>(w, a, cap);
        case kText16:  // its size known here: no shift or padding is left
            return WholeText<Encode, Chunk16, 1>(w, a, 16);
        case 3:
            return WholeText<Encode, Chunk16, 2>(w, a, cap);
        case 4:
            return WholeText<Encode, Chunk16, 3>(w, a, cap);
        default:
            return WholeText<Encode, Chunk16, 4>(w, a, cap);
    }
}

// A text as a whole field (see above) when the window holds room for its longest form. False,
// with nothing done, when the field or the window does not allow it, or the decoder refuses
// the length (which the usual way then refuses too).
template <class IO>
QV_HOT bool WholeString(IO& io, unsigned char* a, unsigned long cap, int* r) {
    const unsigned form = TextForm(cap);
    if (form == 0) return false;
    int32_t* room = io.Room(1 + Pad4(cap) / 4);
    if (room == nullptr) return false;
    const long pad = WholeText<IO::kEncode>(reinterpret_cast<unsigned char*>(room), a, cap, form);
    if (pad < 0) return false;
    io.Move(4 + static_cast<unsigned long>(pad));
    *r = 0;
    return true;
}

// An XDR string (length word, bytes, padding) held in a character field of `cap` bytes. The
// encoder never reads past the field; the decoder refuses a text longer than the field and
// stores a text of exactly `cap` characters without a terminator rather than past the field.
template <class IO>
QV_HOT int CodeString(IO& io, unsigned char* a, unsigned long cap) {
    if (int r; WholeString(io, a, cap, &r)) return r;
    uint32_t len = 0;
    if constexpr (IO::kEncode) {
        len = static_cast<uint32_t>(TextLen(a, cap));
        // Through one span when the whole item fits: the padding word is cleared, then the text.
        if (int32_t* s = io.Span(1 + Pad4(len) / 4)) {
            IXDR_PUT_U_INT32(s, len);
            if ((len & 3) != 0) s[len / 4] = 0;
            CopyBytes(reinterpret_cast<unsigned char*>(s), a, len);
            return 0;
        }
        return io.Word(len) && io.Opaque(a, len) ? 0 : kFail;
    } else {
        if (!io.Word(len) || len > cap) {
            std::memset(a, 0, cap);
            return kFail;
        }
        if (const int32_t* s = io.Span(Pad4(len) / 4)) {
            ClearField(a, cap);
            CopyBytes(a, reinterpret_cast<const unsigned char*>(s), len);
            return 0;
        }
        std::memset(a, 0, cap);
        return io.Opaque(a, len) ? 0 : kFail;
    }
}

// A field that holds the element count of the next one.
inline bool IsLengthField(const FieldDesc& f) {
    return f.PType == TypeULONG && f.FieldType != nullptr && f.FieldType[0] == '@';
}

// The walk of a class from the entity at `entity` (limit as LimitValue gives it, hook null when
// none); out of line, off the usual path. In SKCodecWalk.cc, for each stream adaptor.
template <class IO>
int WalkEntity(IO& io, SkeletonPtr sk, ObjPtr cls, unsigned long limit, SKField2NetCheckValueFun hook,
               unsigned char* entity);

// ---------------------------------------------------------------------------------------------
// Plans: a class flattened into runs of values, for the usual call (no last-true limit, and no
// hook when encoding). Nested structures and unions are laid out in place, neighbouring values
// of one wire kind merge into one run, and the walk's per-field decisions are made once. A plan
// codes exactly what the walk codes; anything the walk decides per call (length fields, bags,
// a class not yet resolved) keeps the class on the walk.
//
// The ops are coded in one pass, in wire order. When the window holds the plan's shortest wire
// (every text empty), each op codes straight between the entity and a cursor in the window,
// without a bounds check: only a text checks that its own bytes fit, against the room left over
// the shortest wire. A window too short (a small output buffer, a wire that ends early), or a
// text that does not fit or is refused, codes the ops again from the start one by one, each
// through the stream's own checks, which code as much as fits, as the walk does.

// The numeric kinds come twice: runs, and single values (no loop; the common scalar). End
// follows the ops of each segment.
enum class OpKind : uint8_t {
    U32, S16, U16, Long, ULong, F64, Str, Bytes,
    U32x1, S16x1, U16x1, Longx1, ULongx1, F64x1, End,
    Fixed,  // Bytes of 8, 12 or 16 bytes: two overlapping words, no padding (see Refine)
    Pairs   // the first of kSingles * kSingles kinds: two single values in a row (see Refine)
};
constexpr unsigned kSingle = static_cast<unsigned>(OpKind::U32x1) - static_cast<unsigned>(OpKind::U32);
constexpr unsigned kSingles = static_cast<unsigned>(OpKind::End) - static_cast<unsigned>(OpKind::U32x1);
constexpr unsigned kKindsWithPairs = static_cast<unsigned>(OpKind::Pairs) + kSingles * kSingles;

struct Op {
    uint32_t off;  // from the start of the entity
    uint16_t n;    // elements; the field size for Str, the byte count for Bytes
    OpKind kind;
    uint8_t form;  // of a text (see TextForm), with kRoomAfter
};
static_assert(sizeof(Op) == 8);

// A text's form flag: the ops after it in its segment have a shortest wire at least as long as
// the text's longest form, so that the field's whole form lies within any window that holds the
// segment's shortest wire (with the room the texts before it took): the one-pass decoder moves it
// whole without asking the slack, which then only has to hold the text's own length.
constexpr uint8_t kRoomAfter = 0x80;

// The wire bytes of a value of a run kind, Str or Bytes of n elements or bytes; a text counted
// empty.
constexpr unsigned long ShortestWire(OpKind k, unsigned long n) {
    switch (k) {
        case OpKind::F64:
            return 8 * n;
        case OpKind::Str:
            return 4;
        case OpKind::Bytes:
            return Pad4(n);
        default:
            return 4 * n;
    }
}

// The same of an op before pairs are formed (a pair counts nothing: never more than it has).
constexpr unsigned long OpWire(const Op& op) {
    if (op.kind == OpKind::End || op.kind >= OpKind::Pairs) return 0;
    if (op.kind == OpKind::Fixed) return op.n;
    if (op.kind >= OpKind::U32x1) return ShortestWire(static_cast<OpKind>(static_cast<unsigned>(op.kind) - kSingle), 1);
    return ShortestWire(op.kind, op.n);
}

// Flags each text of the ops of one segment, before pairs are formed, that has room after it.
inline void MarkRoomAfter(Op* begin, Op* end) {
    unsigned long after = 0;
    for (Op* op = end; op != begin;) {
        --op;
        if (op->kind == OpKind::Str && op->form != 0 && Pad4(op->n) <= after) op->form |= kRoomAfter;
        after += OpWire(*op);
    }
}

// A plan also lays its ops out in segments, which the usual call codes without a bounds check
// per value: one window check per segment, against the segment's shortest wire (every text
// empty). A segment with texts, or with few ops, is coded in one pass over its ops, each text
// checked against the room left over the shortest wire (see OnePass). In the others the values
// that repeat at a period (arrays of structures, repeated groups) are coded by strides, a loop
// per stride that keeps its places in registers; each other kind of value takes one loop of its
// own over a table of places (entity offset, wire offset), with no dispatch per value. A window
// too short for the segment (a small output buffer, a wire that ends early), or a text that does
// not fit or is refused, codes the segment's ops one by one, which code as much as fits, as the
// walk does. (Places keep the count of texts before them, which tells the progressions of a
// segment apart when it is built.)

struct Place {
    uint32_t ent;   // from the start of the entity
    uint16_t wire;  // from the start of the segment, with the texts before it empty
    uint16_t text;  // texts before it in its segment
};

struct BytesPlace {
    uint32_t ent;
    uint16_t wire;
    uint16_t text;
    uint32_t n;
};

struct RunPlace {
    uint32_t ent;
    uint16_t wire;
    uint16_t text;
    uint32_t n;
    OpKind kind;
};

struct TextPlace {
    uint32_t ent;
    uint16_t wire;  // of its length word
    uint16_t cap;
    uint8_t form;
};

// The kinds of values coded from places and strides: the numeric kinds U32 .. F64, then opaques
// of 4, 8, 12 and 16 bytes (no padding to write: each is one copy of its size).
constexpr unsigned kValueKinds = static_cast<unsigned>(OpKind::F64) + 1;
constexpr unsigned kPlaceKinds = kValueKinds + 4;
constexpr unsigned long kMaxSpread = 8;          // longer runs stay loops over their elements
constexpr unsigned long kMaxPlaceWire = 0xFFFF;  // wire offsets within a segment
constexpr unsigned long kMaxSegmentSpan = 8192;  // entity bytes that one segment spreads over
constexpr unsigned kMaxTexts = 32;               // texts in one segment
constexpr uint32_t kFewOps = 16;                 // segments coded in one pass (see OnePass)
constexpr size_t kMaxPeriod = 16;                // places between neighbours of a progression
constexpr unsigned long kMinStride = 3;          // values of a progression: fewer stay places
constexpr unsigned long kStrideValues = 16;      // of a stride: fewer cost less as places

// The place kind of an opaque of n bytes, or kPlaceKinds when it takes the general copy.
constexpr unsigned WholeOpaqueKind(unsigned long n) {
    return n >= 4 && n <= 16 && n % 4 == 0 ? kValueKinds + static_cast<unsigned>(n / 4) - 1 : kPlaceKinds;
}

constexpr unsigned kMaxMembers = 4;  // of a stride: each held in registers

// Values of one kind laid out at a period, as in arrays of structures and repeated groups: a few
// members repeated count times, repetition j of a member lying at its entity offset + j * dEnt
// and its wire offset + j * dWire. The first member is the stride's own place; the others lie at
// distances from it. No text lies between any of them.
struct Stride {
    uint32_t ent;
    uint16_t wire;
    uint16_t text;
    uint16_t count;
    uint16_t dEnt;
    uint16_t dWire;
    uint8_t members;  // 1 to kMaxMembers
    uint8_t kind;
    uint16_t ents[kMaxMembers - 1];
    uint16_t wires[kMaxMembers - 1];
};

struct Segment {
    uint32_t minWire;                 // with every text empty
    uint32_t opBegin, opEnd;          // the same values as ops
    uint32_t placeBegin;              // of its first kind; the kinds follow in order
    uint16_t places[kPlaceKinds];     // per kind
    uint32_t strideBegin, strideEnd;
    uint32_t bytesBegin, bytesShort, bytesEnd;  // of 8 to 16 bytes first
    uint32_t runBegin, runEnd;
    uint32_t textBegin, textEnd;
    unsigned kinds;  // bit k: places of kind k; then bytes (kBytesBit) and runs (kRunsBit)
};

constexpr unsigned kBytesBit = 1u << kPlaceKinds, kRunsBit = 2u << kPlaceKinds;

// Whether a segment is coded in one pass rather than a loop per kind: when it has few ops, where
// the loops' set-up would cost more than they save, or any text, where the loops' wire places
// through the texts' moved bases cost more than the dispatch per op (measured on records of
// 10 to 1000 fields: the one pass takes a tenth to a third less time with texts, the loops up to
// a tenth less without).
inline bool OnePass(const Segment& g) { return g.opEnd - g.opBegin <= kFewOps || g.textBegin != g.textEnd; }

// The tables of a packed plan, in the order they follow its entry: what the usual call reads
// first comes first (a one-segment plan of many ops reads its segment, strides and places; a
// leaf reads only its ops, which follow the one segment).
enum PlanTable : unsigned { kSegs, kStrides, kPlaces, kBytes, kRuns, kOps, kTables };

// A class's plan lives in its slot of the dictionary's class index, shared by every thread and
// never changed once published. It stands for the class's field table as it was built: a table
// replaced in place (a sort, a rebuild) makes a fresh entry. An entry and its plan's tables are
// one block, allocated once: the entry's checks, the plan's header and where each table starts
// share its first cache line, and the tables follow back to back, so that a call touches few
// lines however many classes are in use.
struct Plan {
    bool oneSegment;  // coded without the segment loop
    bool leaf;        // see Draft::leaf
    bool fills;       // its ops write every byte of the class's object
    // Where the one segment's first op lies (from the entry) and its shortest wire, read without
    // going through segs.
    uint32_t oneOps;
    uint32_t oneMinWire;
    uint32_t at[kTables - 1];  // where each table after the segments starts, from the entry

    const Segment* Segs() const { return At<Segment>(kFirstTable); }
    const Segment* SegsEnd() const { return At<Segment>(at[kStrides - 1]); }
    const Stride* Strides() const { return At<Stride>(at[kStrides - 1]); }
    const Place* Places() const { return At<Place>(at[kPlaces - 1]); }
    const BytesPlace* Bytes() const { return At<BytesPlace>(at[kBytes - 1]); }
    const RunPlace* Runs() const { return At<RunPlace>(at[kRuns - 1]); }
    const Op* Ops() const { return At<Op>(at[kOps - 1]); }
    const Op* OneOps() const { return At<Op>(oneOps); }

    static constexpr uint32_t kFirstTable = 64;  // the entry's size
    // What lies `offset` bytes from the entry.
    template <class T>
    const T* At(uint32_t offset) const;
};

}  // namespace qvsk::codec

struct alignas(64) qvsk::PlanEntry {
    ObjPtr cls;
    const FieldDesc* field;
    uint32_t numFields;
    bool usable;  // false: the class goes through the walk
    codec::Plan plan;

    bool For(ObjPtr c) const { return cls == c && field == c->Field && numFields == c->NumFields; }
    const codec::Plan* Get() const { return usable ? &plan : nullptr; }
};
static_assert(sizeof(qvsk::PlanEntry) == qvsk::codec::Plan::kFirstTable && std::is_standard_layout_v<qvsk::PlanEntry> &&
              std::is_trivially_destructible_v<qvsk::PlanEntry>);

namespace qvsk::codec {

template <class T>
const T* Plan::At(uint32_t offset) const {
    static_assert(alignof(T) <= 4 && sizeof(T) % 4 == 0);
    return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(this) - offsetof(qvsk::PlanEntry, plan) +
                                      offset);
}

// The class's slot had no plan for it: built and published (SKCodecPlanBuilder.cc).
[[gnu::noinline, gnu::cold]] const Plan* PlanMiss(SkeletonPtr sk, ObjPtr cls);

// This thread's last class when it was found in sk in the current generation, else null. Its
// class may be read only after this check: an entry of an older generation may name a class
// since released.
QV_HOT const qvsk::LastClass* CurrentLast(qvsk::ThreadClasses& t, SkeletonPtr sk) {
    const qvsk::LastClass& last = t.last;
    return last.skel == sk && last.generation == qvsk::ClassesGeneration() ? &last : nullptr;
}
QV_HOT const qvsk::LastClass* CurrentLast(SkeletonPtr sk) { return CurrentLast(qvsk::Classes(), sk); }

// Whether the default lookup is installed: only then does the last class stand for a lookup.
inline bool DefaultLookup() { return qvsk::gFindProc.load(std::memory_order_relaxed) == _SKFindObj; }

// The plan of cls in sk, or null when the class goes through the walk. The lookup that found cls
// left its plan, or its slot in the dictionary's index, with this thread's last class.
QV_HOT const Plan* PlanFor(SkeletonPtr sk, ObjPtr cls) {
    qvsk::ThreadClasses& t = qvsk::Classes();
    const qvsk::LastClass* last = CurrentLast(t, sk);
    if (last != nullptr && last->obj == cls && last->plan != nullptr && last->plan->For(cls)) return last->plan->Get();
    // One found a little earlier (another lookup procedure may have found it again since).
    const qvsk::LastClass* e = qvsk::EarlierPlan(t, sk, qvsk::ClassesGeneration(), cls);
    if (e != nullptr && e->plan->For(cls)) return e->plan->Get();
    return PlanMiss(sk, cls);
}

// Each kind ends with its own jump to the next op, so that the processor predicts the sequence
// of a class's ops per kind instead of through one shared branch (hence no tail merging).
#if defined(__GNUC__) && !defined(__clang__)
#define QV_OWN_TAILS __attribute__((optimize("no-crossjumping", "no-tree-tail-merge")))
#else
#define QV_OWN_TAILS
#endif

// The labels of the run and single ops of each numeric kind, with their element type, in the
// order of OpKind.
#define QV_EACH_WORD_KIND(X)              \
    X(u32, u32x1, Word32<W32::U32>)       \
    X(s16, s16x1, Word32<W32::S16>)       \
    X(u16, u16x1, Word32<W32::U16>)       \
    X(lng, lngx1, Word32<W32::Long>)      \
    X(ulng, ulngx1, Word32<W32::ULong>)   \
    X(f64, f64x1, Word64)

// The pair kinds, in the order of OpKind: a pair's label, then the single label and element type
// of its first value and of its second.
#define QV_PAIRS_AFTER(X, one1, K1)                        \
    X(one1##_u32, one1, K1, u32x1, Word32<W32::U32>)      \
    X(one1##_s16, one1, K1, s16x1, Word32<W32::S16>)      \
    X(one1##_u16, one1, K1, u16x1, Word32<W32::U16>)      \
    X(one1##_lng, one1, K1, lngx1, Word32<W32::Long>)     \
    X(one1##_ulng, one1, K1, ulngx1, Word32<W32::ULong>)  \
    X(one1##_f64, one1, K1, f64x1, Word64)
#define QV_EACH_PAIR(X)                                 \
    QV_PAIRS_AFTER(X, u32x1, Word32<W32::U32>)          \
    QV_PAIRS_AFTER(X, s16x1, Word32<W32::S16>)          \
    QV_PAIRS_AFTER(X, u16x1, Word32<W32::U16>)          \
    QV_PAIRS_AFTER(X, lngx1, Word32<W32::Long>)         \
    QV_PAIRS_AFTER(X, ulngx1, Word32<W32::ULong>)       \
    QV_PAIRS_AFTER(X, f64x1, Word64)

constexpr long kNotWhole = -2;

// A text of the given form moved as a whole field when `slack` bytes hold its longest form: its
// padded length, -1 when the decoder refuses the length, or kNotWhole with nothing done. The
// usual 16-byte field is told first, with its size known.
template <bool Encode>
QV_HOT long SlackText(unsigned char* w, unsigned char* a, unsigned long cap, unsigned form, unsigned long slack) {
    if (form == kText16) return 16 <= slack ? WholeText<Encode, Chunk16, 1>(w, a, 16) : kNotWhole;
    return form != 0 && Pad4(cap) <= slack ? WholeText<Encode>(w, a, cap, form) : kNotWhole;
}

// A text that is not moved as a whole field (see FastText). Decoding into a field of 8 to 32
// bytes (Short) makes no library call.
template <bool Encode, bool Short = false>
QV_HOT long PartText(unsigned char* w, unsigned char* a, unsigned long cap, unsigned long slack) {
    if constexpr (Encode) {
        const unsigned long len = TextLen(a, cap), pad = Pad4(len);
        if (pad > slack) return -1;
        Store<uint32_t>(w, htonl(static_cast<uint32_t>(len)));
        if ((len & 3) != 0) Store<uint32_t>(w + 4 + (len & ~3UL), 0);
        CopyBytes(w + 4, a, len);
        return static_cast<long>(pad);
    } else {
        const unsigned long len = ntohl(Load<uint32_t>(w)), pad = Pad4(len);
        if (len > cap || pad > slack) return -1;
        if constexpr (Short) {
            ClearShort(a, cap);
            CopyShort(a, w + 4, len);
        } else {
            ClearField(a, cap);
            CopyBytes(a, w + 4, len);
        }
        return static_cast<long>(pad);
    }
}

// A text between field a of `cap` bytes (of the given form) and its length word at w, with
// `slack` bytes of the window left past the shortest wire. The padded length of the text, or -1
// when it does not fit the slack or is refused.
template <bool Encode>
QV_HOT long FastText(unsigned char* w, unsigned char* a, unsigned long cap, unsigned form, unsigned long slack) {
    const long pad = SlackText<Encode>(w, a, cap, form, slack);
    return pad != kNotWhole ? pad : PartText<Encode>(w, a, cap, slack);
}

// A text op of the one-pass coder (see QV_FAST_PASS) at w: its padded length, or -1.
template <bool Encode, bool Leaf>
QV_HOT long FastStr(const Op& op, unsigned char* w, unsigned char* entity, unsigned long slack) {
    // Decoding takes a text's room after it; an encoding's window is seldom short of the
    // longest forms, so it asks the slack as before.
    if constexpr (!Encode) {
        if ((op.form & kRoomAfter) != 0) {
            const unsigned form = op.form & ~kRoomAfter;
            const long pad = form == kText16 ? WholeText<false, Chunk16, 1>(w, entity + op.off, 16)
                                             : WholeText<false>(w, entity + op.off, op.n, form);
            return static_cast<unsigned long>(pad) <= slack ? pad : -1;  // refused (-1) too
        }
    }
    const unsigned form = op.form & ~kRoomAfter;  // unmarked when decoding here
    if constexpr (Leaf) {
        const long pad = SlackText<Encode>(w, entity + op.off, op.n, form, slack);
        if (pad != kNotWhole) return pad;
        if constexpr (Encode) {
            return -1;
        } else {
            return PartText<false, true>(w, entity + op.off, op.n, slack);
        }
    } else {
        return FastText<Encode>(w, entity + op.off, op.n, form, slack);
    }
}

// Copies n bytes, 8 to 16, as two overlapping words.
QV_HOT void TwoWords(unsigned char* to, const unsigned char* from, unsigned long n) {
    const uint64_t head = Load<uint64_t>(from), tail = Load<uint64_t>(from + n - 8);
    Store<uint64_t>(to, head);
    Store<uint64_t>(to + n - 8, tail);
}

// An opaque op of the one-pass coder at w: its padded length.
template <bool Encode, bool Leaf>
QV_HOT unsigned long FastBytes(const Op& op, unsigned char* w, unsigned char* entity) {
    const unsigned long n = op.n;
    unsigned char* const a = entity + op.off;
    if constexpr (Encode) {
        if ((n & 3) != 0) Store<uint32_t>(w + (n & ~3UL), 0);  // the padding
    }
    unsigned char* const to = Encode ? w : a;
    const unsigned char* const from = Encode ? a : w;
    if (n - 8 <= 8) {  // 8 to 16 bytes
        TwoWords(to, from, n);
    } else if constexpr (Leaf) {
        CopyShort(to, from, n);
    } else {
        CopyBytes(to, from, n);
    }
    return Pad4(n);
}

// A fixed opaque op of the one-pass coder at w: its length.
template <bool Encode>
QV_HOT unsigned long FastFixed(const Op& op, unsigned char* w, unsigned char* entity) {
    unsigned char* const a = entity + op.off;
    TwoWords(Encode ? w : a, Encode ? a : w, op.n);
    return op.n;
}

// The one-pass coder: the ops from `op` up to their End, in wire order, without the set-up of a
// loop per kind, between `entity` and the window at `w` with `slack` bytes of it past the
// shortest wire (all variables of the function that expands it). It goes to fast_done with w
// past the bytes coded, or to fast_refused when a text does not fit the slack or is refused. A
// leaf (see Plan::leaf) is coded without any call, so that its values stay in registers that
// need no saving; a text that the encoder cannot move whole is then refused too. Expanded in
// each function that codes this way, as a function with computed gotos is never inlined.
#define QV_FAST_NEXT()                                \
    do {                                              \
        ++op;                                         \
        goto* kFast[static_cast<unsigned>(op->kind)]; \
    } while (0)
#define QV_FAST_WORDS(run, one, K)                                                     \
    run:                                                                               \
    SpanRun<K, kFastEncode>(reinterpret_cast<int32_t*>(w), entity + op->off, op->n);   \
    w += op->n * K::kWords * 4;                                                        \
    QV_FAST_NEXT();                                                                    \
    one:                                                                               \
    QV_FAST_VALUE(K, w, entity + op->off)                                              \
    w += K::kWords * 4;                                                                \
    QV_FAST_NEXT();
#define QV_FAST_VALUE(K, at, a)                                \
    if constexpr (kFastEncode) {                               \
        K::Put(reinterpret_cast<int32_t*>(at), a);             \
    } else {                                                   \
        K::Get(reinterpret_cast<const int32_t*>(at), a);       \
    }
#define QV_FAST_PAIRS(pair, one1, K1, one2, K2)                   \
    pair:                                                         \
    QV_FAST_VALUE(K1, w, entity + op->off)                        \
    QV_FAST_VALUE(K2, w + K1::kWords * 4, entity + op[1].off)     \
    w += (K1::kWords + K2::kWords) * 4;                           \
    ++op;                                                         \
    QV_FAST_NEXT();
#define QV_FAST_LABEL(pair, one1, K1, one2, K2) &&pair,
#define QV_FAST_PASS(Encode, Leaf)                                                                          \
    static constexpr bool kFastEncode = Encode;                                                             \
    static constexpr void* kFast[] = {&&u32,   &&s16,   &&u16,   &&lng,    &&ulng,    &&f64,   &&str,      \
                                      &&bytes, &&u32x1, &&s16x1, &&u16x1, &&lngx1, &&ulngx1, &&f64x1, &&fast_done, \
                                      &&fixed, QV_EACH_PAIR(QV_FAST_LABEL)};                                \
    static_assert(std::size(kFast) == kKindsWithPairs);                                                     \
    goto* kFast[static_cast<unsigned>(op->kind)];                                                           \
    QV_EACH_WORD_KIND(QV_FAST_WORDS)                                                                        \
    QV_EACH_PAIR(QV_FAST_PAIRS)                                                                             \
    str : {                                                                                                 \
        const long pad = FastStr<Encode, Leaf>(*op, w, entity, slack);                                      \
        if (pad < 0) goto fast_refused;                                                                     \
        slack -= static_cast<unsigned long>(pad);                                                           \
        w += 4 + static_cast<unsigned long>(pad);                                                           \
        QV_FAST_NEXT();                                                                                     \
    }                                                                                                       \
    bytes:                                                                                                  \
    w += FastBytes<Encode, Leaf>(*op, w, entity);                                                           \
    QV_FAST_NEXT();                                                                                         \
    fixed:                                                                                                  \
    w += FastFixed<Encode>(*op, w, entity);                                                                 \
    QV_FAST_NEXT();

// The plan coders that run out of line (SKCodecPlanCoder.cc). A segment through the one-pass
// coder (see OnePass): the bytes coded, or -1 when a text does not fit the slack or is refused.
template <bool Encode>
QV_OWN_TAILS long RunFast(const Op* op, unsigned char* wire, unsigned long slack, unsigned char* entity);

// A segment without texts coded by a loop per kind, into (or from) a window at w that holds its
// wire: the bytes coded.
template <bool Encode>
[[gnu::noinline]] long CodeMany(const Plan& p, const Segment& g, unsigned char* w, unsigned char* entity);

// Ops one by one, through the stream's own checks: as much as fits, as the walk does.
template <class IO>
QV_OWN_TAILS int RunOps(IO& stream, const Op* op, const Op* end, unsigned char* entity);

// One segment into (or from) a window of `room` bytes at w: the bytes coded, or -1 when the
// segment must be coded op by op.
template <bool Encode>
QV_HOT long CodeSegment(const Plan& p, const Segment& g, unsigned char* w, unsigned long room, unsigned char* entity) {
    if (room < g.minWire) return -1;
    if (OnePass(g)) return RunFast<Encode>(p.Ops() + g.opBegin, w, room - g.minWire, entity);
    return CodeMany<Encode>(p, g, w, entity);
}

template <class IO>
QV_HOT int RunSegment(IO& io, const Plan& p, const Segment& g, unsigned char* entity) {
    unsigned long room = 0;
    unsigned char* w = io.Window(&room);
    const long used = w != nullptr ? CodeSegment<IO::kEncode>(p, g, w, room, entity) : -1;
    if (used >= 0) {
        io.Move(static_cast<unsigned long>(used));
        return 0;
    }
    const Op* const ops = p.Ops();
    return RunOps(io, ops + g.opBegin, ops + g.opEnd, entity);
}

template <class IO>
QV_HOT int RunPlan(IO& io, const Plan& p, unsigned char* entity) {
    if (p.oneSegment) return RunSegment(io, p, *p.Segs(), entity);
    for (const Segment *g = p.Segs(), *const end = p.SegsEnd(); g != end; ++g) {
        if (int r = RunSegment(io, p, *g, entity)) return r;
    }
    return 0;
}

}  // namespace qvsk::codec
