// XDR wire form of entities and keys, driven by the class dictionary: one walk of the class
// serves both directions. The walk writes through the XDR stream's inline window when the
// stream offers one (a single library call per entity) and otherwise makes one XDR call per
// item; both produce the same bytes. A class without length fields or bags is compiled once per
// state of its dictionary into a plan, shared by every thread, that the usual call, without limit
// or hook, codes instead of walking the dictionary: segments checked once against the window,
// short ones and those with texts coded in one pass over their ops, the others one kind at a
// time: values repeating at a period in unrolled loops (strides), the rest from tables of places.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "QVXdr.h"
#include "SKInternal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using qvsk::Load;
using qvsk::Store;

namespace {

constexpr int kFail = -1;

// The per-field steps of the walk are folded into it: a call per field costs more than the field.
#define QV_HOT inline __attribute__((always_inline))

std::atomic<SKField2NetCheckValueFun> g_hook{nullptr};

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

// One XDR call per item, for a stream that has no inline window.
template <bool Encode>
class StreamIO {
public:
    static constexpr bool kEncode = Encode;
    explicit StreamIO(XDR* x) : x_(x) {}

    int32_t* Span(unsigned long) { return nullptr; }
    int32_t* Room(unsigned long) { return nullptr; }
    unsigned char* Window(unsigned long*) { return nullptr; }
    void Move(unsigned long) {}
    bool Word(uint32_t& w) {
        u_int v = w;
        bool ok = xdr_u_int(x_, &v) != 0;
        w = v;
        return ok;
    }
    bool Double(uint64_t& bits) {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        bool ok = xdr_double(x_, &d) != 0;
        std::memcpy(&bits, &d, sizeof d);
        return ok;
    }
    bool Opaque(unsigned char* data, unsigned long n) {
        return n <= UINT_MAX && xdr_opaque(x_, reinterpret_cast<char*>(data), static_cast<u_int>(n)) != 0;
    }
    bool Skip(unsigned long n) {
        unsigned long to = Pos() + Pad4(n);
        return n <= UINT_MAX && to <= UINT_MAX && SetPos(static_cast<u_int>(to));
    }
    u_int Pos() const { return qvxdr::Pos(x_); }
    bool SetPos(u_int pos) { return qvxdr::SetPos(x_, pos); }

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

// n elements between a and the span s that holds room for all of them.
template <class K, bool Encode>
QV_HOT void SpanRun(int32_t* s, unsigned char* a, unsigned long n) {
    unsigned long j = 0;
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
constexpr auto kKeep = [] {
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

// ---------------------------------------------------------------------------------------------
// The walk of a class.

struct Walk {
    SkeletonPtr sk;
    unsigned char* entity;         // start of the top-level entity: limit offsets count from here
    unsigned long limitOff;
    bool limitOn;
    bool byteMode;
    SKField2NetCheckValueFun hook;  // null when decoding, inside a bag, or none installed
    bool* lost;                     // set when a bag entry could not be coded
};

// How many of n elements, `step` bytes apart from a, lie within the last-true limit.
QV_HOT unsigned long Allowed(const Walk& w, const unsigned char* a, unsigned long n, size_t step) {
    if (!w.limitOn) return n;
    unsigned long off = static_cast<unsigned long>(a - w.entity);
    if (off > w.limitOff) return 0;
    if (step == 0) return n;
    return std::min(n, (w.limitOff - off) / step + 1);
}

using qvsk::LimitValue;

inline bool IsLengthField(const FieldDesc& f) {
    return f.PType == TypeULONG && f.FieldType != nullptr && f.FieldType[0] == '@';
}

// The element size of a type whose neighbouring fields can be coded as one run, or 0: types
// the hook sees keep their field boundaries when a hook is installed.
QV_HOT size_t RunStep(PrimitiveType t, SKField2NetCheckValueFun hook) {
    switch (t) {
        case TypeINT:
        case TypeUINT:
            return 4;
        case TypeSHORT:
        case TypeUSHORT:
            return 2;
        case TypeLONG:
        case TypeDATE:
        case TypeTIME:
        case TypeTDATE:
        case TypeDTIME:
            return sizeof(long);
        case TypeFLOAT:
            return hook == nullptr ? 4 : 0;
        case TypeDOUBLE:
            return hook == nullptr ? 8 : 0;
        case TypeLTIME:
        case TypeLDATE:
        case TypeMTIME:
            return hook == nullptr ? sizeof(long) : 0;
        default:
            return 0;
    }
}

template <class IO>
int WalkClass(IO& io, const Walk& w, ObjPtr cls, unsigned char* base);
template <class IO>
int CodeBag(IO& io, const Walk& w, ObjPtr bag, unsigned char* area, unsigned long size);

template <class IO>
QV_HOT int CodeElements(IO& io, const Walk& w, ObjPtr cls, unsigned long i, unsigned char* a, unsigned long n);

template <class IO>
int WalkClass(IO& io, const Walk& w, ObjPtr cls, unsigned char* base) {
    const unsigned long nf = cls->NumFields;
    const FieldDesc* fields = cls->Field;
    if (fields == nullptr) return 0;
    bool bounded = false;
    unsigned long bound = 0;
    for (unsigned long i = 0; i < nf; ++i) {
        const FieldDesc& f = fields[i];
        unsigned char* a = base + f.Offset;
        unsigned long n = f.NumElems;
        if (bounded) {
            bounded = false;
            if (f.PType != TypeSTRING) n = bound;
        } else if (size_t es = RunStep(f.PType, w.hook)) {
            // Fields of one type laid out back to back are coded as one run of elements.
            unsigned long end = f.Offset + n * es;
            while (i + 1 < nf) {
                const FieldDesc& g = fields[i + 1];
                if (g.PType != f.PType || g.Offset != end || IsLengthField(g)) break;
                n += g.NumElems;
                end += g.NumElems * es;
                ++i;
            }
        }
        if (IsLengthField(f) && i + 1 < nf && n >= 1) {
            // The bound of the next field travels in place of the value the entity holds.
            const unsigned long cap = fields[i + 1].NumElems;
            if (Allowed(w, a, 1, 0) == 0) {
                bound = std::min(Load<unsigned long>(a), cap);
            } else if constexpr (IO::kEncode) {
                bound = std::min({Load<unsigned long>(a), cap, 0xFFFFFFFFUL});
                uint32_t word = static_cast<uint32_t>(bound);
                if (!io.Word(word)) return kFail;
            } else {
                uint32_t word = 0;
                if (!io.Word(word)) return kFail;
                bound = std::min<unsigned long>(word, cap);
                Store<unsigned long>(a, bound);
            }
            bounded = true;
            if (n > 1) {
                if (int r = CodeElements(io, w, cls, i, a + sizeof(long), n - 1)) return r;
            }
            continue;
        }
        if (int r = CodeElements(io, w, cls, i, a, n)) return r;
    }
    return 0;
}

// Field i of cls, n elements from address a.
template <class IO>
QV_HOT int CodeElements(IO& io, const Walk& w, ObjPtr cls, unsigned long i, unsigned char* a, unsigned long n) {
    const FieldDesc& f = cls->Field[i];
    const PrimitiveType t = f.PType;
    HookSite site{w.hook, cls, &f, t};
    const HookSite* hs = nullptr;
    switch (t) {
        case TypeINT:
        case TypeUINT:
            return CodeWords<W32::U32>(io, a, Allowed(w, a, n, 4), nullptr);
        case TypeSHORT:
            return CodeWords<W32::S16>(io, a, Allowed(w, a, n, 2), nullptr);
        case TypeUSHORT:
            return CodeWords<W32::U16>(io, a, Allowed(w, a, n, 2), nullptr);
        case TypeLONG:
            return CodeWords<W32::Long>(io, a, Allowed(w, a, n, sizeof(long)), nullptr);
        case TypeLTIME:
        case TypeLDATE:
        case TypeMTIME:
            if (w.hook != nullptr) hs = &site;
            [[fallthrough]];
        case TypeULONG:
        case TypeDATE:
        case TypeTIME:
        case TypeTDATE:
        case TypeDTIME:
            return CodeWords<W32::ULong>(io, a, Allowed(w, a, n, sizeof(long)), hs);
        case TypeFLOAT:
            return CodeWords<W32::U32>(io, a, Allowed(w, a, n, 4), w.hook != nullptr ? &site : nullptr);
        case TypeDOUBLE:
            return CodeDoubles(io, a, Allowed(w, a, n, 8), w.hook != nullptr ? &site : nullptr);
        case TypeDECNUM: {
            unsigned long k = Allowed(w, a, n, 16);
            return CodeWords<W32::U32>(io, a, k * 4 < k ? ULONG_MAX : k * 4, nullptr);
        }
        case TypeSTRING:
            if (Allowed(w, a, 1, 0) == 0) return 0;
            return CodeString(io, a, f.Len);
        case TypeBYTE:
        case TypeCHAR:
        case TypeUCHAR:
        case TypeBOOLEAN: {
            if (Allowed(w, a, 1, 0) == 0) return 0;
            unsigned long count = std::min(n, f.Len);
            if constexpr (IO::kEncode) {
                unsigned long off = static_cast<unsigned long>(a - w.entity);
                if (w.limitOn && w.byteMode && off + count > w.limitOff) count = w.limitOff - off;
            }
            return io.Opaque(a, count) ? 0 : kFail;
        }
        case TypeNONE:
            break;
        default:  // pointers, 64-bit integers and unknown types are not on the wire
            return 0;
    }
    ObjPtr sub = qvsk::FieldClass(w.sk, cls, i);
    if (sub == nullptr) return 0;
    if (!qvsk::ClassFitsField(f, sub)) return kFail;
    switch (sub->Type) {
        case EnumType:
            site.ptype = TypeNONE;
            return CodeWords<W32::U32>(io, a, Allowed(w, a, n, 4), w.hook != nullptr ? &site : nullptr);
        case BagType:
            return CodeBag(io, w, sub, a, f.Len);
        default: {
            const unsigned long step = f.NumElems != 0 ? f.Len / f.NumElems : 0;
            for (unsigned long j = 0; j < n; ++j) {
                if (int r = WalkClass(io, w, sub, a + j * step)) return r;
            }
            return 0;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Bags: a count, then per field a header word (identifier << 16 | byte length) and the value.

constexpr int kUncodable = -2;  // a bag value of a type (or range) that a bag cannot carry

template <class IO>
int CodeBagValue(IO& io, const Walk& w, ObjPtr bag, const FieldDesc& f, unsigned char* a) {
    const unsigned long n = f.NumElems;
    auto fits = [&](auto probe, size_t step) {
        if constexpr (IO::kEncode) {
            for (unsigned long j = 0; j < n; ++j) {
                if (!probe(a + j * step)) return false;
            }
        }
        return true;
    };
    switch (f.PType) {
        case TypeINT:
        case TypeUINT:
        case TypeFLOAT:
            return CodeWords<W32::U32>(io, a, n, nullptr);
        case TypeSHORT:
            return CodeWords<W32::S16>(io, a, n, nullptr);
        case TypeUSHORT:
            return CodeWords<W32::U16>(io, a, n, nullptr);
        case TypeLONG:
            if (!fits(FitsWord<W32::Long>, sizeof(long))) return kUncodable;
            return CodeWords<W32::Long>(io, a, n, nullptr);
        case TypeDOUBLE:
            return CodeDoubles(io, a, n, nullptr);
        case TypeBYTE:
        case TypeCHAR:
        case TypeUCHAR:
        case TypeBOOLEAN:
            return io.Opaque(a, std::min(n, f.Len)) ? 0 : kFail;
        case TypeSTRING:
            return CodeString(io, a, f.Len);
        case TypeNONE:
            break;
        default:
            if (!qvsk::IsUnsignedLong(f.PType)) return kUncodable;
            if (!fits(FitsWord<W32::ULong>, sizeof(long))) return kUncodable;
            return CodeWords<W32::ULong>(io, a, n, nullptr);
    }
    ObjPtr sub = qvsk::FieldClass(w.sk, bag, static_cast<unsigned long>(&f - bag->Field));
    if (sub == nullptr) return 0;
    if (!qvsk::ClassFitsField(f, sub)) return kFail;
    switch (sub->Type) {
        case EnumType:
            return CodeWords<W32::U32>(io, a, n, nullptr);
        case BagType:
            return CodeBag(io, w, sub, a, f.Len);
        default: {
            const unsigned long step = n != 0 ? f.Len / n : 0;
            for (unsigned long j = 0; j < n; ++j) {
                if (int r = WalkClass(io, w, sub, a + j * step)) return r;
            }
            return 0;
        }
    }
}

template <class IO>
int CodeBag(IO& io, const Walk& outer, ObjPtr bag, unsigned char* area, unsigned long size) {
    if (size == 0) return kFail;
    // Neither the limit nor the hook reaches into a bag.
    Walk w{outer.sk, outer.entity, 0, false, false, nullptr, outer.lost};
    uint32_t count = 0;
    if constexpr (IO::kEncode) {
        // A corrupt area (a header or entry reaching outside the field) goes as an empty bag.
        const bool sound = area[0] == 0 || qvsk::BagWithin(area, size);
        if (!sound) *w.lost = true;
        const int present = sound ? SKGetBagNumFields(area) : 0;
        const u_int countPos = io.Pos();
        count = static_cast<uint32_t>(present);
        if (!io.Word(count)) return kFail;
        uint32_t coded = 0;
        for (int idx = 0; idx < present; ++idx) {
            const int id = SKGetBagFieldKeyID(area, idx);
            const FieldDesc* f = id > 0 ? qvsk::BagClassField(bag, id) : nullptr;
            unsigned char* data = f != nullptr ? SKGetBagField(area, id) : nullptr;
            if (data != nullptr && (data < area || f->Len > size || data - area > static_cast<long>(size - f->Len)))
                data = nullptr;  // a value reaching past the area
            if (data == nullptr) {
                *w.lost = true;
                continue;
            }
            const u_int headerPos = io.Pos();
            uint32_t header = static_cast<uint32_t>(id) << 16;
            if (!io.Word(header)) return kFail;
            const u_int valuePos = io.Pos();
            int r = CodeBagValue(io, w, bag, *f, data);
            if (r == kFail) return kFail;
            const u_int end = io.Pos();
            if (r == kUncodable || end - valuePos > 0xFFFF) {
                // Leave it out; the count below then still matches the entries on the wire.
                *w.lost = true;
                if (!io.SetPos(headerPos)) return kFail;
                continue;
            }
            if (r != 0) return r;
            header |= end - valuePos;
            if (!io.SetPos(headerPos) || !io.Word(header) || !io.SetPos(end)) return kFail;
            ++coded;
        }
        if (coded != count) {
            const u_int end = io.Pos();
            if (!io.SetPos(countPos) || !io.Word(coded) || !io.SetPos(end)) return kFail;
        }
        return 0;
    } else {
        std::memset(area, 0, size);
        if (!io.Word(count)) return kFail;
        const int actual = static_cast<int>(std::min<unsigned long>(size, INT_MAX));
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t header = 0;
            if (!io.Word(header)) return kFail;
            const int id = static_cast<int>(header >> 16);
            const u_int len = header & 0xFFFF;
            const FieldDesc* f = qvsk::BagClassField(bag, id);
            unsigned char* place = f != nullptr ? SKInsBagField(area, id, bag, actual, w.sk) : nullptr;
            int r = place != nullptr ? CodeBagValue(io, w, bag, *f, place) : kUncodable;
            if (r == kFail) return kFail;
            if (r == kUncodable) {
                if (place != nullptr) SKDelBagField(area, id);
                if (!io.Skip(len)) return kFail;
                continue;
            }
            // A placed field is read by its type; the header's length only serves to skip a
            // field that cannot be placed.
        }
        return 0;
    }
}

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
    uint8_t form;  // of a text (see TextForm)
};
static_assert(sizeof(Op) == 8);

constexpr size_t kMaxOps = size_t{1} << 16;
constexpr int kMaxDepth = 32;
constexpr unsigned long kMaxSpan = 1UL << 32;  // offsets and counts beyond it stay on the walk
constexpr unsigned long kMaxRun = 0xFFFF;      // elements of one op: a longer run takes several
constexpr unsigned long kMaxWire = 1UL << 30;  // a plan's shortest wire: offsets stay far from overflow

constexpr size_t StepOf(OpKind k) {
    switch (k) {
        case OpKind::U32:
            return 4;
        case OpKind::S16:
        case OpKind::U16:
            return 2;
        case OpKind::Long:
        case OpKind::ULong:
            return sizeof(long);
        case OpKind::F64:
            return 8;
        default:
            return 0;
    }
}

// The wire bytes of an op of a run kind, Str or Bytes; a text counted empty.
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

class PlanBuilder {
public:
    PlanBuilder(SkeletonPtr sk, std::vector<Op>& ops) : sk_(sk), ops_(ops) {}

    // False when the class must stay on the walk.
    bool Build(ObjPtr cls) {
        Class(cls, 0, 0);
        if (!ok_) return false;
        unsigned long wire = 0;
        for (Op& op : ops_) {
            wire += ShortestWire(op.kind, op.n);
            if (StepOf(op.kind) != 0 && op.n == 1) {
                op.kind = static_cast<OpKind>(static_cast<unsigned>(op.kind) + kSingle);
            }
        }
        return wire <= kMaxWire;
    }

private:
    void Add(OpKind k, unsigned long off, unsigned long n) {
        if (off >= kMaxSpan || n >= kMaxSpan) {
            ok_ = false;
            return;
        }
        const size_t step = StepOf(k);
        if (step == 0) {
            if (n > kMaxRun) ok_ = false;
            Push(k, off, n);
            return;
        }
        if (!ops_.empty()) {
            Op& last = ops_.back();
            if (last.kind == k && last.off + last.n * step == off && last.n < kMaxRun) {
                const unsigned long take = std::min(n, kMaxRun - last.n);
                last.n = static_cast<uint16_t>(last.n + take);
                off += take * step;
                n -= take;
            }
        }
        for (; n > 0; off += kMaxRun * step) {
            const unsigned long take = std::min(n, kMaxRun);
            Push(k, off, take);
            n -= take;
        }
    }

    void Push(OpKind k, unsigned long off, unsigned long n) {
        if (!ok_ || off > UINT32_MAX || ops_.size() >= kMaxOps) {
            ok_ = false;
            return;
        }
        ops_.push_back(Op{static_cast<uint32_t>(off), static_cast<uint16_t>(n), k, k == OpKind::Str ? TextForm(n) : uint8_t{0}});
    }

    void Class(ObjPtr cls, unsigned long base, int depth) {
        if (depth > kMaxDepth) {
            ok_ = false;
            return;
        }
        const FieldDesc* fields = cls->Field;
        for (unsigned long i = 0; ok_ && fields != nullptr && i < cls->NumFields; ++i) {
            const FieldDesc& f = fields[i];
            if (IsLengthField(f) || f.Offset >= kMaxSpan) {
                ok_ = false;
                return;
            }
            const unsigned long off = base + f.Offset;
            const unsigned long n = f.NumElems;
            switch (f.PType) {
                case TypeINT:
                case TypeUINT:
                case TypeFLOAT:
                    Add(OpKind::U32, off, n);
                    break;
                case TypeSHORT:
                    Add(OpKind::S16, off, n);
                    break;
                case TypeUSHORT:
                    Add(OpKind::U16, off, n);
                    break;
                case TypeLONG:
                    Add(OpKind::Long, off, n);
                    break;
                case TypeDOUBLE:
                    Add(OpKind::F64, off, n);
                    break;
                case TypeDECNUM:
                    Add(OpKind::U32, off, n < kMaxSpan ? n * 4 : kMaxSpan);
                    break;
                case TypeSTRING:
                    Add(OpKind::Str, off, f.Len);
                    break;
                case TypeBYTE:
                case TypeCHAR:
                case TypeUCHAR:
                case TypeBOOLEAN:
                    Add(OpKind::Bytes, off, std::min(n, f.Len));
                    break;
                case TypeNONE:
                    Sub(cls, i, off, depth);
                    break;
                default:
                    if (qvsk::IsUnsignedLong(f.PType)) Add(OpKind::ULong, off, n);
                    break;  // pointers, 64-bit integers and unknown types are not on the wire
            }
        }
    }

    void Sub(ObjPtr cls, unsigned long i, unsigned long off, int depth) {
        const FieldDesc& f = cls->Field[i];
        ObjPtr sub = qvsk::FieldClass(sk_, cls, i);
        // Only a class held in the field cache is settled; a miss is looked up again each call.
        if (sub == nullptr || qvsk::CachedFieldClass(qvsk::FieldCache(cls), i) != sub || sub->Type == BagType ||
            !qvsk::ClassFitsField(f, sub)) {
            ok_ = false;
            return;
        }
        if (sub->Type == EnumType) {
            Add(OpKind::U32, off, f.NumElems);
            return;
        }
        const unsigned long step = f.NumElems != 0 ? f.Len / f.NumElems : 0;
        if (f.NumElems >= kMaxSpan || step >= kMaxSpan) {
            ok_ = false;
            return;
        }
        for (unsigned long j = 0; ok_ && j < f.NumElems; ++j) Class(sub, off + j * step, depth + 1);
    }

    SkeletonPtr sk_;
    std::vector<Op>& ops_;
    bool ok_ = true;
};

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

// A plan as the builder lays it out, table by table; the codec reads it packed (see Plan).
struct Draft {
    std::vector<Op> ops;
    std::vector<Segment> segs;
    std::vector<Place> places;
    std::vector<Stride> strides;
    std::vector<BytesPlace> bytes;
    std::vector<RunPlace> runs;
    std::vector<TextPlace> texts;
    // Filled last: a leaf is one segment coded in one pass whose opaques and texts are at most 32
    // bytes, the texts at least 8 (moved as whole fields), which the one-pass coder codes without
    // a call.
    bool leaf = false;
};

class SegmentBuilder {
public:
    explicit SegmentBuilder(Draft& p) : p_(p) {}

    void Build() {
        for (size_t i = 0; i < p_.ops.size(); ++i) {
            const Op& op = p_.ops[i];
            OpKind kind = op.kind;
            if (kind >= OpKind::U32x1) kind = static_cast<OpKind>(static_cast<unsigned>(kind) - kSingle);
            const unsigned long step = StepOf(kind), words = kind == OpKind::F64 ? 2 : 1;
            const unsigned long entBytes = step == 0 ? op.n : op.n * step;
            const unsigned long wireBytes = ShortestWire(kind, op.n);
            // Values are placed in any order: a value over bytes already placed (a union member)
            // starts a new segment, so that decoding writes them in field order.
            if (open_ && op.off < maxEnd_) Close(i);
            // Each kind takes its own pass over the segment: a large entity is taken in pieces
            // that stay in the first-level cache between the passes.
            if (open_ && op.off + entBytes - first_ > kMaxSegmentSpan) Close(i);
            if (open_ && (wire_ + wireBytes > kMaxPlaceWire || (kind == OpKind::Str && texts_.size() >= kMaxTexts)))
                Close(i);
            if (!open_) {
                open_ = true;
                begin_ = i;
                wire_ = 0;
                first_ = op.off;
                maxEnd_ = 0;
            }
            const auto wire = static_cast<uint16_t>(wire_), text = static_cast<uint16_t>(texts_.size());
            if (kind == OpKind::Str) {
                texts_.push_back(TextPlace{op.off, wire, op.n, op.form});
            } else if (kind == OpKind::Bytes) {
                if (const unsigned k = WholeOpaqueKind(op.n); k != kPlaceKinds) {
                    byKind_[k].push_back(Place{op.off, wire, text});
                } else {
                    bytes_.push_back(BytesPlace{op.off, wire, text, op.n});
                }
            } else if (op.n <= kMaxSpread) {
                for (uint32_t j = 0; j < op.n; ++j) {
                    byKind_[static_cast<unsigned>(kind)].push_back(
                        Place{static_cast<uint32_t>(op.off + j * step), static_cast<uint16_t>(wire + j * words * 4), text});
                }
            } else {
                runs_.push_back(RunPlace{op.off, wire, text, op.n, kind});
            }
            wire_ += wireBytes;
            maxEnd_ = std::max(maxEnd_, op.off + entBytes);
        }
        Close(p_.ops.size());
        // Each segment's ops end with End, so that a pass over them needs no count.
        std::vector<Op> ops;
        ops.reserve(p_.ops.size() + p_.segs.size());
        for (Segment& g : p_.segs) {
            const auto begin = static_cast<uint32_t>(ops.size());
            ops.insert(ops.end(), p_.ops.begin() + g.opBegin, p_.ops.begin() + g.opEnd);
            g.opBegin = begin;
            g.opEnd = static_cast<uint32_t>(ops.size());
            ops.push_back(Op{0, 0, OpKind::End, 0});
        }
        p_.ops.swap(ops);
    }

private:
    void Close(size_t end) {
        if (!open_) return;
        open_ = false;
        Segment g{};
        g.minWire = static_cast<uint32_t>(wire_);
        g.opBegin = static_cast<uint32_t>(begin_);
        g.opEnd = static_cast<uint32_t>(end);
        g.placeBegin = static_cast<uint32_t>(p_.places.size());
        g.strideBegin = static_cast<uint32_t>(p_.strides.size());
        for (unsigned k = 0; k < kPlaceKinds; ++k) {
            if (byKind_[k].empty()) continue;
            const size_t places = p_.places.size();
            Split(byKind_[k], k);
            g.places[k] = static_cast<uint16_t>(p_.places.size() - places);
            if (g.places[k] != 0) g.kinds |= 1u << k;
            byKind_[k].clear();
        }
        g.strideEnd = static_cast<uint32_t>(p_.strides.size());
        if (!bytes_.empty()) g.kinds |= kBytesBit;
        if (!runs_.empty()) g.kinds |= kRunsBit;
        auto append = [](auto& to, auto& from, uint32_t& begin, uint32_t& finish) {
            begin = static_cast<uint32_t>(to.size());
            to.insert(to.end(), from.begin(), from.end());
            finish = static_cast<uint32_t>(to.size());
            from.clear();
        };
        // Opaques of 8 to 16 bytes first: they are moved as two words each, without a branch.
        const auto longer = std::stable_partition(bytes_.begin(), bytes_.end(), [](const BytesPlace& b) {
            return b.n >= 8 && b.n <= 16;
        });
        g.bytesShort = static_cast<uint32_t>(p_.bytes.size() + (longer - bytes_.begin()));
        append(p_.bytes, bytes_, g.bytesBegin, g.bytesEnd);
        append(p_.runs, runs_, g.runBegin, g.runEnd);
        append(p_.texts, texts_, g.textBegin, g.textEnd);
        p_.segs.push_back(g);
    }

    // The distances between two places of a progression; no text lies between them.
    struct Delta {
        unsigned long ent, wire;
        bool operator==(const Delta&) const = default;
    };
    struct Progression {
        Place first;
        unsigned long count;
        Delta d;
    };

    static Place At(const Progression& g, unsigned long j) {
        return Place{static_cast<uint32_t>(g.first.ent + j * g.d.ent), static_cast<uint16_t>(g.first.wire + j * g.d.wire),
                     g.first.text};
    }

    // A kind's places, in wire order, as strides and the places left over. Progressions of
    // kMinStride or more values are found greedily from each place not yet taken, over periods up
    // to kMaxPeriod; each try stops at the first place off its progression, and the longest is
    // taken, so the work stays within kMaxPeriod times the places. Neighbouring progressions of
    // one count and distance then share a stride.
    void Split(const std::vector<Place>& in, unsigned kind) {
        const size_t n = in.size();
        taken_.assign(n, 0);
        progressions_.clear();
        for (size_t i = 0; i < n; ++i) {
            if (taken_[i] != 0) continue;
            size_t best = 1, period = 0;
            Delta d{};
            for (size_t l = 1; l <= kMaxPeriod && i + l < n; ++l) {
                if (taken_[i + l] != 0 || !Follows(in[i], in[i + l])) continue;
                const Delta t = Between(in[i], in[i + l]);
                size_t count = 2;
                for (size_t k = i + 2 * l; k < n && count < 0xFFFF && taken_[k] == 0 && Follows(in[k - l], in[k]) &&
                                           Between(in[k - l], in[k]) == t;
                     k += l)
                    ++count;
                if (count > best) {
                    best = count;
                    period = l;
                    d = t;
                }
            }
            if (best < kMinStride) {
                p_.places.push_back(in[i]);
                continue;
            }
            for (size_t k = 0; k < best; ++k) taken_[i + k * period] = 1;
            progressions_.push_back(Progression{in[i], best, d});
        }
        for (size_t i = 0; i < progressions_.size();) {
            size_t j = i + 1;
            while (j < progressions_.size() && j - i < kMaxMembers && progressions_[j].count == progressions_[i].count &&
                   progressions_[j].d == progressions_[i].d && progressions_[j].first.text == progressions_[i].first.text)
                ++j;
            Emit(progressions_.data() + i, j - i, kind);
            i = j;
        }
    }

    static bool Follows(const Place& a, const Place& b) { return b.ent > a.ent && b.wire >= a.wire && b.text == a.text; }
    static Delta Between(const Place& a, const Place& b) {
        return Delta{b.ent - a.ent, static_cast<unsigned long>(b.wire) - a.wire};
    }

    // m progressions of one count and distance as one stride. Its repetitions are unrolled into
    // more members while they fit (a stride of one member would cost a loop's turn per value);
    // what the unrolled count leaves over stays places. Distances too long for a stride leave
    // them all places.
    void Emit(const Progression* g, size_t m, unsigned kind) {
        const unsigned long count = g->count;
        const Delta d = g->d;
        auto fits = [&](unsigned long u) {
            return d.ent * u <= 0xFFFF && d.wire * u <= 0xFFFF && count / u >= 1;
        };
        unsigned long unroll = 1;
        while (m * unroll * 2 <= kMaxMembers && count / (unroll * 2) >= 2 && fits(unroll * 2)) unroll *= 2;
        const unsigned long reps = fits(unroll) && count * m >= kStrideValues ? count / unroll : 0;
        if (reps != 0) {
            const Place first = g->first;
            Stride v{first.ent, first.wire, first.text, static_cast<uint16_t>(reps), static_cast<uint16_t>(d.ent * unroll),
                     static_cast<uint16_t>(d.wire * unroll), static_cast<uint8_t>(m * unroll), static_cast<uint8_t>(kind),
                     {}, {}};
            for (unsigned long r = 0, i = 0; r < unroll; ++r) {
                for (size_t k = r == 0 ? 1 : 0; k < m; ++k, ++i) {
                    const Place at = At(g[k], r);
                    if (at.ent - first.ent > 0xFFFF || at.wire - first.wire > 0xFFFF) {
                        // Members too far apart: each progression takes a stride of its own.
                        for (size_t one = 0; m > 1 && one < m; ++one) Emit(g + one, 1, kind);
                        if (m > 1) return;
                    }
                    v.ents[i] = static_cast<uint16_t>(at.ent - first.ent);
                    v.wires[i] = static_cast<uint16_t>(at.wire - first.wire);
                }
            }
            p_.strides.push_back(v);
        }
        for (size_t k = 0; k < m; ++k) {
            for (unsigned long j = reps * unroll; j < count; ++j) p_.places.push_back(At(g[k], j));
        }
    }

    Draft& p_;
    std::vector<uint8_t> taken_;
    std::vector<Progression> progressions_;
    bool open_ = false;
    size_t begin_ = 0;
    unsigned long wire_ = 0;
    unsigned long first_ = 0;
    unsigned long maxEnd_ = 0;
    std::vector<Place> byKind_[kPlaceKinds];
    std::vector<BytesPlace> bytes_;
    std::vector<RunPlace> runs_;
    std::vector<TextPlace> texts_;
};

// Kinds the one-pass coder takes at fewer steps, set once the plan is laid out. An opaque of 8,
// 12 or 16 bytes is fixed: two overlapping words and no padding. Two single values in a row
// become a pair: the first op takes the pair's kind and the second keeps its own; the one-pass
// coder codes both at one dispatch, the op-by-op coder codes the pair as its first value and
// then reaches the second as usual.
void Refine(Draft& p) {
    for (Op& op : p.ops) {
        if (op.kind == OpKind::Bytes && op.n >= 8 && op.n <= 16 && op.n % 4 == 0) op.kind = OpKind::Fixed;
    }
    const auto single = [](OpKind k) { return k >= OpKind::U32x1 && k < OpKind::End; };
    const auto index = [](OpKind k) { return static_cast<unsigned>(k) - static_cast<unsigned>(OpKind::U32x1); };
    for (const Segment& g : p.segs) {
        for (uint32_t i = g.opBegin; i + 1 < g.opEnd; ++i) {
            Op& a = p.ops[i];
            const Op& b = p.ops[i + 1];
            if (!single(a.kind) || !single(b.kind)) continue;
            a.kind = static_cast<OpKind>(static_cast<unsigned>(OpKind::Pairs) + kSingles * index(a.kind) + index(b.kind));
            ++i;
        }
    }
}

// Whether a segment is coded in one pass rather than a loop per kind: when it has few ops, where
// the loops' set-up would cost more than they save, or any text, where the loops' wire places
// through the texts' moved bases cost more than the dispatch per op (measured on records of
// 10 to 1000 fields: the one pass takes a tenth to a third less time with texts, the loops up to
// a tenth less without).
bool OnePass(const Segment& g) { return g.opEnd - g.opBegin <= kFewOps || g.textBegin != g.textEnd; }

// The plan of cls in sk as the builder lays it out; false when the class goes through the walk
// (or memory runs out: the walk still works).
bool BuildInto(Draft& p, SkeletonPtr sk, ObjPtr cls) {
    try {
        if (!PlanBuilder(sk, p.ops).Build(cls)) return false;
        SegmentBuilder(p).Build();
        Refine(p);
        p.leaf = p.segs.size() == 1 && OnePass(p.segs[0]) &&
                 std::all_of(p.ops.begin(), p.ops.end(), [](const Op& op) {
                     return op.kind == OpKind::Str     ? op.form != 0 && op.n <= 32
                            : op.kind == OpKind::Bytes ? op.n <= 32
                                                       : true;
                 });
        return true;
    } catch (...) {
        return false;
    }
}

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

}  // namespace

struct alignas(64) qvsk::PlanEntry {
    ObjPtr cls;
    const FieldDesc* field;
    uint32_t numFields;
    bool usable;  // false: the class goes through the walk
    Plan plan;

    bool For(ObjPtr c) const { return cls == c && field == c->Field && numFields == c->NumFields; }
    const Plan* Get() const { return usable ? &plan : nullptr; }
};
static_assert(sizeof(qvsk::PlanEntry) == Plan::kFirstTable && std::is_standard_layout_v<qvsk::PlanEntry> &&
              std::is_trivially_destructible_v<qvsk::PlanEntry>);

namespace {

template <class T>
const T* Plan::At(uint32_t offset) const {
    static_assert(alignof(T) <= 4 && sizeof(T) % 4 == 0);
    return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(this) - offsetof(qvsk::PlanEntry, plan) +
                                      offset);
}

// Each table of a draft with its place in the packed plan, in order.
template <class F>
void EachTable(const Draft& d, F f) {
    f(kSegs, d.segs);
    f(kStrides, d.strides);
    f(kPlaces, d.places);
    f(kBytes, d.bytes);
    f(kRuns, d.runs);
    f(kOps, d.ops);
}

// The entry of cls, with the plan of the draft packed after it (or no plan when the draft is
// null); null when memory runs out.
qvsk::PlanEntry* NewEntry(ObjPtr cls, const Draft* d) {
    size_t size = Plan::kFirstTable;
    uint32_t at[kTables - 1] = {};
    const auto table = [&](unsigned t, const auto& v) {
        // The tables after the strides start on 16 bytes, as heap blocks do (measured a little
        // faster to decode); the strides follow the segments directly: SegsEnd is where they start.
        if (t > kStrides) size = (size + 15) & ~size_t{15};
        if (t != kSegs) at[t - 1] = static_cast<uint32_t>(size);
        size += v.size() * sizeof(v[0]);
    };
    if (d != nullptr) {
        EachTable(*d, table);
        if (size > UINT32_MAX) {  // never in practice: ops are at most kMaxOps
            d = nullptr;
            size = Plan::kFirstTable;
        }
    }
    void* block = ::operator new(size, std::align_val_t{alignof(qvsk::PlanEntry)}, std::nothrow);
    if (block == nullptr) return nullptr;
    auto* e = new (block) qvsk::PlanEntry{cls, cls->Field, static_cast<uint32_t>(cls->NumFields), d != nullptr, {}};
    if (d == nullptr) return e;
    Plan& p = e->plan;
    std::copy(std::begin(at), std::end(at), p.at);
    auto* bytes = static_cast<unsigned char*>(block);
    const auto put = [&](unsigned t, const auto& v) {
        unsigned char* const to = bytes + (t == kSegs ? Plan::kFirstTable : at[t - 1]);
        if (!v.empty()) std::memcpy(to, v.data(), v.size() * sizeof(v[0]));
    };
    EachTable(*d, put);
    p.oneSegment = d->segs.size() == 1;
    p.leaf = d->leaf;
    if (p.oneSegment) {
        p.oneOps = at[kOps - 1] + d->segs[0].opBegin * static_cast<uint32_t>(sizeof(Op));
        p.oneMinWire = d->segs[0].minWire;
    }
    return e;
}

}  // namespace

void qvsk::FreePlanEntry(PlanEntry* e) { ::operator delete(e, std::align_val_t{alignof(PlanEntry)}); }

namespace {

using qvsk::PlanEntry;

// The class's slot had no plan for it: built here, privately, and published with one exchange.
// Of two threads building at once, the first published stays and the other's is dropped.
[[gnu::noinline, gnu::cold]] const Plan* PlanMiss(SkeletonPtr sk, ObjPtr cls) {
    const unsigned long gen = qvsk::ClassesGeneration();
    const qvsk::LastClass& last = qvsk::tLastClass;
    const qvsk::ClassIndex* index = last.index;
    long k = last.slot;
    if (!(last.obj == cls && last.skel == sk && last.generation == gen && k >= 0)) {
        // Found by another lookup procedure: the index places it all the same.
        index = qvsk::IndexFor(sk, gen);
        k = index != nullptr ? index->SlotOf(cls) : -1;
        if (k < 0) return nullptr;  // not a class of sk as indexed: the walk
    }
    std::atomic<PlanEntry*>& slot = index->slots[k].plan;
    PlanEntry* seen = slot.load(std::memory_order_acquire);
    if (seen == nullptr || !seen->For(cls)) {
        if (cls->NumFields > UINT32_MAX) return nullptr;  // beyond what an entry records
        Draft draft;
        const bool built = BuildInto(draft, sk, cls);
        std::unique_ptr<PlanEntry, void (*)(PlanEntry*)> fresh(NewEntry(cls, built ? &draft : nullptr),
                                                               qvsk::FreePlanEntry);
        if (!fresh) return nullptr;  // out of memory: the walk still works
        PlanEntry* mine = fresh.get();
        for (;;) {
            if (slot.compare_exchange_weak(seen, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
                if (seen != nullptr) index->KeepReplaced(seen);
                seen = fresh.release();
                break;
            }
            if (seen != nullptr && seen->For(cls)) break;  // another thread's, as good as ours
        }
    }
    // Set whole: the build may have looked up other classes meanwhile.
    qvsk::tLastClass = qvsk::LastClass{cls, sk, gen, seen, index, k};
    return seen->Get();
}

// This thread's last class when it was found in sk in the current generation, else null. Its
// class may be read only after this check: an entry of an older generation may name a class
// since released.
QV_HOT const qvsk::LastClass* CurrentLast(SkeletonPtr sk) {
    const qvsk::LastClass& last = qvsk::tLastClass;
    return last.skel == sk && last.generation == qvsk::ClassesGeneration() ? &last : nullptr;
}

// Whether the default lookup is installed: only then does the last class stand for a lookup.
inline bool DefaultLookup() { return qvsk::gFindProc.load(std::memory_order_relaxed) == _SKFindObj; }

// The plan of cls in sk, or null when the class goes through the walk. The lookup that found cls
// left its plan, or its slot in the dictionary's index, with this thread's last class.
QV_HOT const Plan* PlanFor(SkeletonPtr sk, ObjPtr cls) {
    const qvsk::LastClass* last = CurrentLast(sk);
    if (last != nullptr && last->obj == cls && last->plan != nullptr && last->plan->For(cls)) return last->plan->Get();
    return PlanMiss(sk, cls);
}

// One value through the span, or as one item when the span is short.
template <class K, class IO>
QV_HOT int CodeOne(IO& io, unsigned char* a) {
    if (int32_t* s = io.Span(K::kWords)) {
        if constexpr (IO::kEncode) {
            K::Put(s, a);
        } else {
            K::Get(s, a);
        }
        return 0;
    }
    return K::template Item<IO>(io, a) ? 0 : kFail;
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

// Ops one by one, on a copy of the stream's cursor, which then stays in registers.
template <class IO>
QV_OWN_TAILS int RunOps(IO& stream, const Op* op, const Op* const end, unsigned char* entity) {
    // A pair is coded as its first value; the second op follows with its own kind. A fixed
    // opaque is an opaque.
#define QV_PAIR_FIRST(pair, one1, K1, one2, K2) &&one1,
    static constexpr void* kNext[] = {&&u32,   &&s16,   &&u16,   &&lng,    &&ulng,    &&f64,   &&str,
                                      &&bytes, &&u32x1, &&s16x1, &&u16x1, &&lngx1, &&ulngx1, &&f64x1, &&done,
                                      &&bytes, QV_EACH_PAIR(QV_PAIR_FIRST)};
#undef QV_PAIR_FIRST
    static_assert(std::size(kNext) == kKindsWithPairs);
    IO io = stream;
    int r = 0;
#define QV_NEXT_OP()                                  \
    do {                                              \
        if (r != 0 || ++op == end) goto done;         \
        goto* kNext[static_cast<unsigned>(op->kind)]; \
    } while (0)
#define QV_WORD_OPS(run, one, K)                                 \
    run:                                                         \
    r = CodeRun<K>(io, entity + op->off, op->n, nullptr);        \
    QV_NEXT_OP();                                                \
    one:                                                         \
    r = CodeOne<K>(io, entity + op->off);                        \
    QV_NEXT_OP();
    if (op == end) goto done;
    goto* kNext[static_cast<unsigned>(op->kind)];
    QV_EACH_WORD_KIND(QV_WORD_OPS)
str:
    r = CodeString(io, entity + op->off, op->n);
    QV_NEXT_OP();
bytes:
    r = io.Opaque(entity + op->off, op->n) ? 0 : kFail;
    QV_NEXT_OP();
#undef QV_WORD_OPS
#undef QV_NEXT_OP
done:
    stream = io;
    return r;
}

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

// Opaques of N bytes, a multiple of four: one copy of their size, no padding.
template <unsigned N>
struct WholeOpaque {
    static void Put(int32_t* s, const unsigned char* a) { std::memcpy(s, a, N); }
    static void Get(const int32_t* s, unsigned char* a) { std::memcpy(a, s, N); }
};

// One value of kind K between its wire place w and its entity place a.
template <class K, bool Encode>
QV_HOT void CodeAt(unsigned char* w, unsigned char* a) {
    if constexpr (Encode) {
        K::Put(reinterpret_cast<int32_t*>(w), a);
    } else {
        K::Get(reinterpret_cast<const int32_t*>(w), a);
    }
}

// The values of a stride of M members, from its first member's wire place w and entity place a.
template <class K, bool Encode, unsigned M>
QV_HOT void CodeStride(const Stride& s, unsigned char* w, unsigned char* a) {
    const unsigned long dEnt = s.dEnt, dWire = s.dWire;
    unsigned long ent[M], wo[M];
    ent[0] = wo[0] = 0;
#pragma GCC unroll 4
    for (unsigned i = 1; i < M; ++i) {
        ent[i] = s.ents[i - 1];
        wo[i] = s.wires[i - 1];
    }
    for (unsigned long n = s.count; n != 0; --n, w += dWire, a += dEnt) {
#pragma GCC unroll 4
        for (unsigned i = 0; i < M; ++i) CodeAt<K, Encode>(w + wo[i], a + ent[i]);
    }
}

// The place kinds, in order, with their element types.
#define QV_EACH_PLACE_KIND(X)     \
    X(0, Word32<W32::U32>)        \
    X(1, Word32<W32::S16>)        \
    X(2, Word32<W32::U16>)        \
    X(3, Word32<W32::Long>)       \
    X(4, Word32<W32::ULong>)      \
    X(5, Word64)                  \
    X(6, WholeOpaque<4>)          \
    X(7, WholeOpaque<8>)          \
    X(8, WholeOpaque<12>)         \
    X(9, WholeOpaque<16>)
static_assert(static_cast<unsigned>(OpKind::F64) == 5 && WholeOpaqueKind(4) == 6 && WholeOpaqueKind(16) == 9 &&
              kPlaceKinds == 10);

// A stride of kind K, by its count of members, tried in the order of how often it occurs (unrolling
// makes most strides four members wide).
constexpr std::integer_sequence<unsigned, 4, 2, 3, 1> kMembersByUse;

template <class K, bool Encode, unsigned... M>
QV_HOT void CodeStrideOf(const Stride& s, unsigned char* w, unsigned char* a, std::integer_sequence<unsigned, M...>) {
    static_assert(sizeof...(M) == kMaxMembers);
    (void)((s.members == M && (CodeStride<K, Encode, M>(s, w, a), true)) || ...);
}

// The strides of a segment; out of line, so that their loops have the registers to themselves,
// and each member addressed from the two cursors (no cursor of its own per member: one add each).
#if defined(__GNUC__) && !defined(__clang__)
#define QV_TWO_CURSORS __attribute__((optimize("no-ivopts")))
#else
#define QV_TWO_CURSORS
#endif
template <bool Encode>
[[gnu::noinline]] QV_TWO_CURSORS void CodeStrides(const Stride* v, const Stride* const end, unsigned char* const wire,
                                                  unsigned char* const entity) {
    for (; v != end; ++v) {
        unsigned char* const w = wire + v->wire;
        unsigned char* const a = entity + v->ent;
        switch (v->kind) {
#define QV_STRIDE_CASE(k, K)                                        \
    case k:                                                         \
        CodeStrideOf<K, Encode>(*v, w, a, kMembersByUse);            \
        break;
            QV_EACH_PLACE_KIND(QV_STRIDE_CASE)
#undef QV_STRIDE_CASE
        }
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

// The values of a segment without texts (those take the one pass, see OnePass), between the
// entity and the segment's span of the window.
template <bool Encode>
QV_HOT void CodeFixed(const Plan& p, const Segment& g, unsigned char* const wire, unsigned char* const entity) {
    // Everything the loops need is captured by value: the stores go through byte pointers, after
    // which a value held in memory would be loaded again, waiting for the store's address.
    const auto at = [=](uint16_t w) { return wire + w; };
    if (g.strideBegin != g.strideEnd) {
        const Stride* const strides = p.Strides();
        CodeStrides<Encode>(strides + g.strideBegin, strides + g.strideEnd, wire, entity);
    }
    const Place* places = p.Places() + g.placeBegin;
    const unsigned kinds = g.kinds;
    const auto each = [=, &g, &places]<class K>(unsigned k) __attribute__((always_inline)) {
        if ((kinds & (1u << k)) == 0) return;
        const auto one = [at, entity](const Place& v) { CodeAt<K, Encode>(at(v.wire), entity + v.ent); };
        const Place* v = places;
        const Place* const end = v + g.places[k];
        places = end;
        for (const Place* const fours = v + ((end - v) & ~3L); v != fours; v += 4) {
            one(v[0]);
            one(v[1]);
            one(v[2]);
            one(v[3]);
        }
        for (; v != end; ++v) one(*v);
    };
#define QV_PLACE_KIND(k, K) each.template operator()<K>(k);
    QV_EACH_PLACE_KIND(QV_PLACE_KIND)
#undef QV_PLACE_KIND
    if ((g.kinds & (kBytesBit | kRunsBit)) == 0) return;
    const auto bytes = [&](uint32_t b, auto copy) {
        const BytesPlace& v = p.Bytes()[b];
        unsigned char* s = at(v.wire);
        if constexpr (Encode) {
            if ((v.n & 3) != 0) Store<uint32_t>(s + (v.n & ~3u), 0);  // the padding
            copy(s, entity + v.ent, v.n);
        } else {
            copy(entity + v.ent, s, v.n);
        }
    };
    for (uint32_t b = g.bytesBegin; b != g.bytesShort; ++b) {
        bytes(b, [](unsigned char* to, const unsigned char* from, unsigned long n) {
            const uint64_t head = Load<uint64_t>(from), tail = Load<uint64_t>(from + n - 8);
            Store<uint64_t>(to, head);
            Store<uint64_t>(to + n - 8, tail);
        });
    }
    for (uint32_t b = g.bytesShort; b != g.bytesEnd; ++b) bytes(b, CopyBytes);
    for (uint32_t r = g.runBegin; r != g.runEnd; ++r) {
        const RunPlace& v = p.Runs()[r];
        auto* s = reinterpret_cast<int32_t*>(at(v.wire));
        unsigned char* a = entity + v.ent;
        switch (v.kind) {
            case OpKind::U32:
                SpanRun<Word32<W32::U32>, Encode>(s, a, v.n);
                break;
            case OpKind::S16:
                SpanRun<Word32<W32::S16>, Encode>(s, a, v.n);
                break;
            case OpKind::U16:
                SpanRun<Word32<W32::U16>, Encode>(s, a, v.n);
                break;
            case OpKind::Long:
                SpanRun<Word32<W32::Long>, Encode>(s, a, v.n);
                break;
            case OpKind::ULong:
                SpanRun<Word32<W32::ULong>, Encode>(s, a, v.n);
                break;
            default:
                SpanRun<Word64, Encode>(s, a, v.n);
                break;
        }
    }
}

// A text op of the one-pass coder (see QV_FAST_PASS) at w: its padded length, or -1.
template <bool Encode, bool Leaf>
QV_HOT long FastStr(const Op& op, unsigned char* w, unsigned char* entity, unsigned long slack) {
    if constexpr (Leaf) {
        const long pad = SlackText<Encode>(w, entity + op.off, op.n, op.form, slack);
        if (pad != kNotWhole) return pad;
        if constexpr (Encode) {
            return -1;
        } else {
            return PartText<false, true>(w, entity + op.off, op.n, slack);
        }
    } else {
        return FastText<Encode>(w, entity + op.off, op.n, op.form, slack);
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

// A segment through the one-pass coder (see OnePass): the bytes coded, or -1 when a text does
// not fit the slack or is refused.
template <bool Encode>
QV_OWN_TAILS long RunFast(const Op* op, unsigned char* const wire, unsigned long slack, unsigned char* entity) {
    unsigned char* w = wire;
    QV_FAST_PASS(Encode, false)
fast_done:
    return w - wire;
fast_refused:
    return -1;
}

// A segment without texts coded by a loop per kind, into (or from) a window at w that holds its
// wire: the bytes coded. Out of line, so that the entry functions keep a small frame.
template <bool Encode>
[[gnu::noinline]] long CodeMany(const Plan& p, const Segment& g, unsigned char* w, unsigned char* entity) {
    CodeFixed<Encode>(p, g, w, entity);
    return static_cast<long>(g.minWire);
}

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

// ---------------------------------------------------------------------------------------------
// Top level.

// The walk of a class, for what a plan does not serve; out of line, off the usual path.
template <class IO>
[[gnu::noinline]] int WalkEntity(IO& io, SkeletonPtr sk, ObjPtr cls, unsigned long limit, SKField2NetCheckValueFun hook,
                                 unsigned char* entity) {
    bool lost = false;
    Walk w{sk, entity, limit & 0xFFFFF, limit != 0, (limit & 0xF00000) != 0, hook, &lost};
    int r = WalkClass(io, w, cls, w.entity);
    return r == 0 && lost ? kFail : r;
}

// A class as the lookup finds it, with its plan entry when that is known current (else null).
struct Found {
    ObjPtr cls;
    const PlanEntry* entry;
};

// The class of typeId in sk. When this thread's last lookup was the default one, in sk, in this
// generation, for this TypeID, the lookup would give the same class again: it is taken from there
// with its plan, without the lookup's and PlanFor's own checks.
QV_HOT Found FindClass(SkeletonPtr sk, char* name, long typeId) {
    if (const qvsk::LastClass* last = CurrentLast(sk)) {
        const ObjPtr o = last->obj;
        if (o != nullptr && typeId != 0 && o->TypeID == typeId && DefaultLookup()) {
            const PlanEntry* e = last->plan;
            return {o, e != nullptr && e->For(o) ? e : nullptr};
        }
    }
    return {SKFindObj(sk, name, typeId), nullptr};
}

// The plan of a class found, or null when it goes through the walk.
QV_HOT const Plan* PlanOf(SkeletonPtr sk, Found f) {
    return f.entry != nullptr ? f.entry->Get() : PlanFor(sk, f.cls);
}

// The usual call, decided with few loads: the class this thread last looked up is the class of
// typeId (not 0) in sk as the default lookup finds it (FindClass takes it the same way), its
// entry is current and has a plan, and it has no limit set. Then its entry, else null and the
// call takes the full path, which decides the same by its own checks. Enumerations and bags are
// never given a plan: an entry is a structure's.
QV_HOT const PlanEntry* LeanEntry(SkeletonPtr sk, long typeId) {
    const qvsk::LastClass* const last = CurrentLast(sk);
    if (last == nullptr || last->plan == nullptr) return nullptr;
    const PlanEntry* const e = last->plan;
    const ObjPtr o = last->obj;
    // Another class (classes in rotation) is told first.
    if (o == nullptr || o->TypeID != typeId || !e->usable || !e->For(o)) return nullptr;
    if (o->UAccess != 0 && LimitValue(o) != 0) return nullptr;  // usually no limit word at all
    return DefaultLookup() ? e : nullptr;
}

// The class's TypeID ahead of an encoded entity.
template <class IO>
QV_HOT bool PutTypeId(IO& io, long typeId) {
    uint32_t id = static_cast<uint32_t>(static_cast<int32_t>(typeId));
    return io.Word(id);
}

template <class IO>
QV_HOT int EncodeBody(IO& io, SkeletonPtr sk, Found found, long typeId, bool writeId, void* src) {
    const ObjPtr cls = found.cls;
    if (writeId && !PutTypeId(io, typeId)) return kFail;
    if (cls == nullptr) return 0;
    if (cls->Type == EnumType) return 1;
    // A bag class holds key identifiers where a structure holds offsets: never coded as one.
    if (src == nullptr || cls->Type == BagType) return kFail;
    const unsigned long limit = LimitValue(cls);
    const SKField2NetCheckValueFun hook = g_hook.load(std::memory_order_acquire);
    if (limit == 0 && hook == nullptr) {
        if (const Plan* plan = PlanOf(sk, found)) return RunPlan(io, *plan, static_cast<unsigned char*>(src));
    }
    return WalkEntity(io, sk, cls, limit, hook, static_cast<unsigned char*>(src));
}

template <class IO>
QV_HOT int DecodeBody(IO& io, SkeletonPtr sk, char* msgId, long* typeId, bool force, void* dst, long dstSize) {
    uint32_t id = 0;
    if (*typeId == 0) {
        if (!io.Word(id)) return kFail;
        *typeId = static_cast<int32_t>(id);
    } else if (force) {
        if (!io.Word(id)) return kFail;
    }
    const Found found = FindClass(sk, msgId, *typeId);
    const ObjPtr cls = found.cls;
    if (cls == nullptr) return 0;
    if (cls->Type == EnumType) return 1;
    // The class may come from the wire: never decode an entity larger than the caller's buffer,
    // nor a bag class as if it were a structure.
    if (cls->Type == BagType || dstSize < 0 || cls->ObjSize > static_cast<unsigned long>(dstSize)) return kFail;
    const unsigned long limit = LimitValue(cls);
    if (limit == 0) {
        if (const Plan* plan = PlanOf(sk, found)) return RunPlan(io, *plan, static_cast<unsigned char*>(dst));
    }
    return WalkEntity(io, sk, cls, limit, nullptr, static_cast<unsigned char*>(dst));
}

inline bool Aligned4(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

// True when the wire's bytes and the entity's buffer share a byte.
inline bool Overlap(const void* src, unsigned long srcLen, const void* dst, long dstSize) {
    const uintptr_t s = reinterpret_cast<uintptr_t>(src), d = reinterpret_cast<uintptr_t>(dst);
    const unsigned long dstLen = dstSize > 0 ? static_cast<unsigned long>(dstSize) : 0;
    return s < d ? d - s < srcLen : s - d < dstLen;
}

// Encoding into a buffer that is not aligned: through a memory stream.
[[gnu::noinline]] int EncodeStream(SkeletonPtr SK, Found cls, long TypeID, void* Src, void* Dst, u_int cap,
                                   long* LenDst, bool writeId) {
    XDR x;
    int r;
    xdrmem_create(&x, static_cast<char*>(Dst), cap, XDR_ENCODE);
    if (int32_t* window = qvxdr::Inline(&x, cap)) {
        InlineEnc io(window, cap);
        r = EncodeBody(io, SK, cls, TypeID, writeId, Src);
        qvxdr::SetPos(&x, io.Pos());
    } else {
        StreamIO<true> io(&x);
        r = EncodeBody(io, SK, cls, TypeID, writeId, Src);
    }
    *LenDst = qvxdr::Pos(&x);
    qvxdr::Close(&x);
    return r;
}

// Every check in turn, for what the usual call does not serve (Dst and LenDst checked). With
// the entry's own arguments, so that the entry ends in a jump here.
template <bool WriteId>
[[gnu::noinline]] int EncodeFull(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst) {
    constexpr bool writeId = WriteId;
    const u_int cap = static_cast<u_int>(std::min<unsigned long>(static_cast<unsigned long>(*LenDst), UINT_MAX));
    const Found cls = FindClass(SK, MsgID, TypeID);
    if (!Aligned4(Dst)) return EncodeStream(SK, cls, TypeID, Src, Dst, cap, LenDst, writeId);
    // The window of a memory stream over an aligned buffer is the buffer itself: coded there
    // directly, without setting up a stream.
    InlineEnc io(static_cast<int32_t*>(Dst), cap);
    const int r = EncodeBody(io, SK, cls, TypeID, writeId, Src);
    *LenDst = io.Pos();
    return r;
}

// The usual call codes its plan right here, a leaf through the one-pass coder (QV_FAST_PASS,
// expanded in the function itself rather than called); any other plan, or a leaf that gives up
// (a text that does not go whole), through RunPlan, which writes the same bytes over what the
// pass wrote. Used by the two entries below, which end there with *len set.
#define QV_USUAL_PASS(Encode, io, plan, entity, len)                                              \
    unsigned long room = 0;                                                                       \
    unsigned char* const wire = (io).Window(&room);                                               \
    const Op* op = (plan).OneOps();                                                               \
    unsigned char* w = wire;                                                                      \
    unsigned long slack = room - (plan).oneMinWire;                                               \
    if (!(plan).leaf || wire == nullptr || room < (plan).oneMinWire) goto fast_refused;            \
    {                                                                                             \
        QV_FAST_PASS(Encode, true)                                                                \
    }                                                                                             \
    fast_done:                                                                                    \
    (io).Move(static_cast<unsigned long>(w - wire));                                              \
    *(len) = (io).Pos();                                                                          \
    return 0;                                                                                     \
    fast_refused:                                                                                 \
    /* Another stream at the same place: the first never reaches memory. */                       \
    auto slow = QV_SLOW_STREAM;                                                                   \
    const int r = RunPlan(slow, plan, entity);                                                    \
    *(len) = slow.Pos();                                                                          \
    return r;

// Both encoders, with TypeID checked (not 0).
template <bool WriteId>
QV_OWN_TAILS int EncodeTo(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst) {
    if (Dst == nullptr || LenDst == nullptr || *LenDst < 0) return kFail;
    const u_int cap = static_cast<u_int>(std::min<unsigned long>(static_cast<unsigned long>(*LenDst), UINT_MAX));
    const PlanEntry* const e = Src != nullptr && Aligned4(Dst) && g_hook.load(std::memory_order_acquire) == nullptr
                                   ? LeanEntry(SK, TypeID)
                                   : nullptr;
    if (e == nullptr) return EncodeFull<WriteId>(SK, MsgID, TypeID, Src, Dst, LenDst);
    InlineEnc io(static_cast<int32_t*>(Dst), cap);
    if (WriteId && !PutTypeId(io, TypeID)) {
        *LenDst = io.Pos();
        return kFail;
    }
    unsigned char* const entity = static_cast<unsigned char*>(Src);
#define QV_SLOW_STREAM io
    QV_USUAL_PASS(true, io, e->plan, entity, LenDst)
#undef QV_SLOW_STREAM
}

// No inline window, or a wire that lies in the entity's buffer (decoding would read what it has
// already written): decoded item by item from a zeroed, aligned copy of the whole window.
[[gnu::noinline]] int DecodeCopy(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc,
                                 unsigned long window, void* Dst, long* LenDst, bool force) {
    const long dstSize = *LenDst;
    std::unique_ptr<char, decltype(&std::free)> work(static_cast<char*>(std::calloc(window, 1)), &std::free);
    if (!work) return kFail;
    std::memcpy(work.get(), Src, static_cast<size_t>(LenSrc));
    XDR x;
    xdrmem_create(&x, work.get(), static_cast<u_int>(window), XDR_DECODE);
    StreamIO<false> io(&x);
    const int r = DecodeBody(io, SK, MsgID, TypeID, force, Dst, dstSize);
    *LenDst = qvxdr::Pos(&x);
    qvxdr::Close(&x);
    return r;
}

// A wire read in place: aligned, and not in the entity's buffer.
inline bool InPlace(const void* src, long lenSrc, const void* dst, long dstSize) {
    return Aligned4(src) && !Overlap(src, static_cast<unsigned long>(lenSrc), dst, dstSize);
}

// The window of a wire of lenSrc bytes decoded into dstSize bytes: a short wire goes on with
// zeros, at least 1024 bytes of them (lenSrc is at most UINT_MAX - 1024).
inline unsigned long WindowOf(long lenSrc, long dstSize) {
    return std::min<unsigned long>(std::max<long>(dstSize, lenSrc + 1024), static_cast<unsigned long>(UINT_MAX));
}

// Every check in turn, for what the usual call does not serve (the arguments checked). With the
// entry's own arguments, so that the entry ends in a jump here.
template <bool Force>
[[gnu::noinline]] int DecodeFull(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst,
                                 long* LenDst) {
    constexpr bool force = Force;
    const long dstSize = *LenDst;
    const unsigned long window = WindowOf(LenSrc, dstSize);
    if (InPlace(Src, LenSrc, Dst, dstSize)) {
        // The aligned wire is the window of a memory stream over it: read there directly.
        InlineDec io(static_cast<int32_t*>(Src), static_cast<u_int>(LenSrc), static_cast<u_int>(window));
        const int r = DecodeBody(io, SK, MsgID, TypeID, force, Dst, dstSize);
        *LenDst = io.Pos();
        return r;
    }
    return DecodeCopy(SK, MsgID, TypeID, Src, LenSrc, window, Dst, LenDst, force);
}

// Both decoders.
template <bool Force>
QV_OWN_TAILS int DecodeFrom(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst,
                            long* LenDst) {
    if (Src == nullptr || LenSrc <= 0 || TypeID == nullptr || Dst == nullptr || LenDst == nullptr) return kFail;
    if (static_cast<unsigned long>(LenSrc) > UINT_MAX - 1024UL) return kFail;  // see WindowOf
    const long dstSize = *LenDst, typeId = *TypeID;
    const PlanEntry* const e =
        typeId != 0 && dstSize >= 0 && InPlace(Src, LenSrc, Dst, dstSize) ? LeanEntry(SK, typeId) : nullptr;
    if (e == nullptr || e->cls->ObjSize > static_cast<unsigned long>(dstSize))
        return DecodeFull<Force>(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst);
    // Past the TypeID the window matters only to the op-by-op coder (QV_SLOW_STREAM): the usual
    // pass reads the real wire.
    InlineDec io(static_cast<int32_t*>(Src), static_cast<u_int>(LenSrc),
                 static_cast<u_int>(Force ? WindowOf(LenSrc, dstSize) : static_cast<unsigned long>(LenSrc)));
    // With the TypeID given, the one on the wire (when forced) is only moved past.
    if (uint32_t id = 0; Force && !io.Word(id)) {
        *LenDst = io.Pos();
        return kFail;
    }
    unsigned char* const entity = static_cast<unsigned char*>(Dst);
#define QV_SLOW_STREAM \
    InlineDec(static_cast<int32_t*>(Src), static_cast<u_int>(LenSrc), static_cast<u_int>(WindowOf(LenSrc, dstSize)), io.Pos())
    QV_USUAL_PASS(false, io, e->plan, entity, LenDst)
#undef QV_SLOW_STREAM
}

// ---------------------------------------------------------------------------------------------
// Keys: the segments of a native key value, back to back, each coded by its primitive type.

inline unsigned long NativeLen(unsigned long t, unsigned long len) {
    if (t == TypeLONG || qvsk::IsUnsignedLong(t)) return sizeof(long);
    switch (t) {
        case TypeINT:
        case TypeUINT:
        case TypeFLOAT:
            return 4;
        case TypeSHORT:
        case TypeUSHORT:
            return 2;
        case TypeDOUBLE:
            return 8;
        case TypeBYTE:
        case TypeCHAR:
        case TypeUCHAR:
        case TypeBOOLEAN:
        case TypeSTRING:
            return len;
        default:
            return 0;  // not coded
    }
}

template <class IO>
int CodeKey(IO& io, KeyPtr key, unsigned char* native, unsigned long given, unsigned long* realLen) {
    unsigned long pos = 0;
    unsigned long total = 0;
    for (unsigned long s = 0; s < key->NumSegs; ++s) {
        const SegmentDesc& seg = key->Segs[s];
        const unsigned long t = seg.Type >> 16;
        const unsigned long nl = NativeLen(t, seg.Len);
        unsigned char* a = native + pos;
        unsigned char scratch[sizeof(double) > sizeof(long) ? sizeof(double) : sizeof(long)] = {};
        std::unique_ptr<unsigned char[]> partial;
        const unsigned long own = std::min(nl, seg.Len);
        if (nl != 0) {
            // Never touch native bytes beyond the value given (encode) or the segment. A segment
            // narrower than its type (a LONG segment over a two-byte field) is coded through a
            // scratch value holding its own bytes, the rest zero. A value that ends inside a
            // segment (a prefix of its text) still codes that segment whole: from the bytes
            // given, zeros after them.
            if constexpr (IO::kEncode) {
                if (pos >= given) break;
                const unsigned long have = std::min(own, given - pos);
                if (have < nl) {
                    if (nl <= sizeof scratch) {
                        a = scratch;
                    } else {
                        partial.reset(new (std::nothrow) unsigned char[nl]());
                        if (!partial) return kFail;
                        a = partial.get();
                    }
                    std::memcpy(a, native + pos, have);
                }
            } else {
                if (own < nl) a = scratch;  // only numbers are wider than their segment
            }
            int r = 0;
            switch (t) {
                case TypeINT:
                case TypeUINT:
                case TypeFLOAT:
                    r = CodeWords<W32::U32>(io, a, 1, nullptr);
                    break;
                case TypeSHORT:
                    r = CodeWords<W32::S16>(io, a, 1, nullptr);
                    break;
                case TypeUSHORT:
                    r = CodeWords<W32::U16>(io, a, 1, nullptr);
                    break;
                case TypeLONG:
                    r = CodeWords<W32::Long>(io, a, 1, nullptr);
                    break;
                case TypeDOUBLE:
                    r = CodeDoubles(io, a, 1, nullptr);
                    break;
                case TypeSTRING:
                    r = CodeString(io, a, seg.Len);
                    break;
                case TypeBYTE:
                case TypeCHAR:
                case TypeUCHAR:
                case TypeBOOLEAN:
                    r = io.Opaque(a, seg.Len) ? 0 : kFail;
                    break;
                default:
                    r = CodeWords<W32::ULong>(io, a, 1, nullptr);
                    break;
            }
            if (r != 0) return kFail;
            if constexpr (!IO::kEncode) {
                if (own < nl) std::memcpy(native + pos, scratch, own);
            }
            total += own;
        }
        pos += seg.Len;
        if constexpr (IO::kEncode) {
            if (total >= given) break;
        } else {
            if (io.Pos() >= given) break;
        }
    }
    if (realLen != nullptr) *realLen = total;
    return 0;
}

KeyPtr FindKey(SkeletonPtr sk, long entId, long keyId) {
    ObjPtr cls = SKFindObj(sk, nullptr, entId);
    return cls != nullptr ? SKGetKeyByID(cls, keyId) : nullptr;
}

}  // namespace

namespace qvsk {

ObjPtr FieldClass(SkeletonPtr sk, ObjPtr holder, unsigned long i) {
    // A class field without a type name names no class: a lookup with a null name would go by
    // TypeID 0 and return whichever enumeration holds it.
    if (holder->Field[i].FieldType == nullptr) return nullptr;
    ObjHandle cache = FieldCache(holder);
    if (cache == nullptr) {
        SKBuildvObj(holder);
        cache = FieldCache(holder);
    }
    if (ObjPtr known = CachedFieldClass(cache, i)) return known;
    ObjPtr found = SKFindObj(sk, holder->Field[i].FieldType, 0);
    // Two threads resolving the same field store the same class.
    if (cache != nullptr && found != nullptr) std::atomic_ref<ObjPtr>(cache[i]).store(found, std::memory_order_release);
    return found;
}

}  // namespace qvsk

extern "C" {

int SKxMsg2NetBuff(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst, int EncodeTypeID) {
    if (TypeID == 0) return kFail;
    return EncodeTypeID != 0 ? EncodeTo<true>(SK, MsgID, TypeID, Src, Dst, LenDst)
                             : EncodeTo<false>(SK, MsgID, TypeID, Src, Dst, LenDst);
}

int SKMsg2NetBuff(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst) {
    if (TypeID == 0 || TypeID == LONG_MIN) return kFail;
    return TypeID > 0 ? EncodeTo<true>(SK, MsgID, TypeID, Src, Dst, LenDst)
                      : EncodeTo<false>(SK, MsgID, -TypeID, Src, Dst, LenDst);
}

int SKNetBuff2MsgExt(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst, long* LenDst,
                     int forceTypeId) {
    return forceTypeId != 0 ? DecodeFrom<true>(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst)
                            : DecodeFrom<false>(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst);
}

int SKNetBuff2Msg(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst, long* LenDst) {
    return DecodeFrom<false>(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst);
}

int SKKey2NetKey(SkeletonPtr SK, long EntID, long KeyID, char* Src, long LenSrc, char* Dst, long* LenDst) {
    if (Src == nullptr || LenSrc <= 0 || Dst == nullptr || LenDst == nullptr || *LenDst < 0) return kFail;
    KeyPtr key = FindKey(SK, EntID, KeyID);
    if (key == nullptr) return 1;
    const u_int cap = static_cast<u_int>(std::min<unsigned long>(static_cast<unsigned long>(*LenDst), UINT_MAX));
    XDR x;
    xdrmem_create(&x, Dst, cap, XDR_ENCODE);
    int r;
    auto* native = reinterpret_cast<unsigned char*>(Src);
    if (int32_t* window = qvxdr::Inline(&x, cap)) {
        InlineEnc io(window, cap);
        r = CodeKey(io, key, native, static_cast<unsigned long>(LenSrc), nullptr);
        qvxdr::SetPos(&x, io.Pos());
    } else {
        StreamIO<true> io(&x);
        r = CodeKey(io, key, native, static_cast<unsigned long>(LenSrc), nullptr);
    }
    *LenDst = qvxdr::Pos(&x);
    qvxdr::Close(&x);
    return r;
}

int SKNetKey2Key(SkeletonPtr SK, long EntID, long KeyID, char* Src, long LenSrc, char* Dst, long* LenDst,
                 long* RealLen) {
    if (Src == nullptr || LenSrc <= 0 || Dst == nullptr || LenDst == nullptr) return kFail;
    if (static_cast<unsigned long>(LenSrc) > UINT_MAX) return kFail;
    KeyPtr key = FindKey(SK, EntID, KeyID);
    if (key == nullptr) return 1;
    const u_int len = static_cast<u_int>(LenSrc);
    auto* native = reinterpret_cast<unsigned char*>(Dst);
    unsigned long real = 0;
    XDR x;
    int r;
    std::unique_ptr<char, decltype(&std::free)> copy(nullptr, &std::free);
    char* in = Src;
    if (!Aligned4(Src)) {
        copy.reset(static_cast<char*>(std::malloc(len)));
        if (!copy) return kFail;
        std::memcpy(copy.get(), Src, len);
        in = copy.get();
    }
    xdrmem_create(&x, in, len, XDR_DECODE);
    if (int32_t* window = qvxdr::Inline(&x, len)) {
        InlineDec io(window, len, len);
        r = CodeKey(io, key, native, len, &real);
        *LenDst = io.Pos();
    } else {
        StreamIO<false> io(&x);
        r = CodeKey(io, key, native, len, &real);
        *LenDst = qvxdr::Pos(&x);
    }
    qvxdr::Close(&x);
    if (r == 0 && RealLen != nullptr) *RealLen = static_cast<long>(real);
    return r;
}

void SKSetLastTrueField(SkeletonPtr SK, char* MsgID, long TypeID, unsigned long LastTrueOffset) {
    if (ObjPtr cls = SKFindObj(SK, MsgID, TypeID)) cls->UAccess = 0xFF000000UL | (LastTrueOffset & 0xFFFFF);
}

void SKSetLastTrueByte(SkeletonPtr SK, char* MsgID, long TypeID, unsigned long LastTrueOffset) {
    if (ObjPtr cls = SKFindObj(SK, MsgID, TypeID)) cls->UAccess = 0xFFF00000UL | (LastTrueOffset & 0xFFFFF);
}

unsigned long SKGetLastTrueFieldPub(SkeletonPtr SK, char* MsgID, long TypeID) {
    ObjPtr cls = SKFindObj(SK, MsgID, TypeID);
    return cls != nullptr ? LimitValue(cls) : 0;
}

void SKSetField2NetCheckValueFun(SKField2NetCheckValueFun fun) { g_hook.store(fun, std::memory_order_release); }

SKField2NetCheckValueFun SKGetField2NetCheckValueFun(void) { return g_hook.load(std::memory_order_acquire); }

ObjPtr SKFieldClass(SkeletonPtr SK, ObjPtr holder, unsigned long i) { return qvsk::FieldClass(SK, holder, i); }

int xdr_DECNUM(struct __rpc_xdr* xdrs, void* value) {
    auto* bytes = static_cast<unsigned char*>(value);
    for (int k = 0; k < 4; ++k) {
        int word = Load<int>(bytes + 4 * k);
        if (!xdr_int(xdrs, &word)) return 0;
        if (xdrs->x_op == XDR_DECODE) Store<int>(bytes + 4 * k, word);
    }
    return 1;
}

}  // extern "C"
