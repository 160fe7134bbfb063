// XDR wire form of entities and keys, driven by the class dictionary: one walk of the class
// serves both directions. The walk writes through the XDR stream's inline window when the
// stream offers one (a single library call per entity) and otherwise makes one XDR call per
// item; both produce the same bytes. A class without length fields or bags is compiled once per
// state of its dictionary into a plan, shared by every thread, that the usual call, without limit
// or hook, codes instead of walking the dictionary: between two strings, tables of fixed wire
// places coded one kind at a time.
#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "QVXdr.h"
#include "SKInternal.h"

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
    InlineDec(int32_t* base, u_int real, u_int window)
        : base_(reinterpret_cast<const unsigned char*>(base)), real_(real), window_(window) {}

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

// Zeroes a field of n bytes; the common short text fields with a few overlapping stores.
QV_HOT void ClearField(unsigned char* a, unsigned long n) {
    if (n >= 8 && n <= 32) {
        Store<uint64_t>(a, 0);
        Store<uint64_t>(a + n - 8, 0);
        if (n > 16) {
            Store<uint64_t>(a + 8, 0);
            Store<uint64_t>(a + n - 16, 0);
        }
    } else {
        std::memset(a, 0, n);
    }
}

// Copies n bytes between places that do not overlap; the short fields of messages with a few
// overlapping loads and stores instead of a library call.
QV_HOT void CopyBytes(unsigned char* to, const unsigned char* from, unsigned long n) {
    if (n >= 8) {
        if (n > 32) {
            std::memcpy(to, from, n);
        } else if (n > 16) {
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

// The length of the text in a field of cap bytes (cap when it holds no zero byte). Fields of up
// to 64 bytes are scanned eight bytes at a time, never past the field.
QV_HOT unsigned long TextLen(const unsigned char* a, unsigned long cap) {
    if constexpr (std::endian::native == std::endian::little) {
        if (cap >= 8 && cap <= 64) {
            constexpr uint64_t kLow = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
            // The lowest flagged byte is the first zero byte (borrows only flag bytes after it).
            auto zero = [](uint64_t w) { return (w - kLow) & ~w & kHigh; };
            unsigned long k = 0;
            for (; k + 8 < cap; k += 8) {
                if (uint64_t z = zero(Load<uint64_t>(a + k))) return k + std::countr_zero(z) / 8;
            }
            // The last eight bytes, overlapping those already seen (none of which was zero).
            k = cap - 8;
            if (uint64_t z = zero(Load<uint64_t>(a + k))) return k + std::countr_zero(z) / 8;
            return cap;
        }
    }
    return strnlen(reinterpret_cast<const char*>(a), std::min(cap, 0xFFFFFFFFUL));
}

// The first n bytes (in memory order) of a little-endian word; n from 0 up.
QV_HOT uint64_t LowBytes(long n) { return n >= 8 ? ~0ULL : n <= 0 ? 0 : (1ULL << (8 * n)) - 1; }

// A text field of 8 to 64 bytes as a whole, when the window holds room for its longest form:
// the field is moved eight bytes at a time, each word masked to the text's length, so that the
// same steps serve every length. Beyond the item the encoder writes only zeros, within the
// room it checked; the decoder writes the whole field (the text, then zeros). False, with
// nothing done, when the field or the window does not allow it.
template <class IO>
QV_HOT bool WholeString(IO& io, unsigned char* a, unsigned long cap, int* r) {
    if constexpr (std::endian::native != std::endian::little) return false;
    if (cap < 8 || cap > 64) return false;
    int32_t* room = io.Room(1 + Pad4(cap) / 4);
    if (room == nullptr) return false;
    auto* wire = reinterpret_cast<unsigned char*>(room) + 4;
    long len;
    if constexpr (IO::kEncode) {
        len = static_cast<long>(TextLen(a, cap));
        Store<uint32_t>(room, htonl(static_cast<uint32_t>(len)));
        if ((cap & 3) != 0) Store<uint32_t>(wire + Pad4(cap) - 4, 0);  // padding past the field
        unsigned long k = 0;
        for (; k + 8 <= cap; k += 8) Store<uint64_t>(wire + k, Load<uint64_t>(a + k) & LowBytes(len - static_cast<long>(k)));
        if (k < cap) {
            const unsigned long last = cap - 8;  // the last eight bytes, over some already moved
            Store<uint64_t>(wire + last, Load<uint64_t>(a + last) & LowBytes(len - static_cast<long>(last)));
        }
    } else {
        const uint32_t wlen = ntohl(Load<uint32_t>(room));
        if (wlen > cap) return false;  // refused the usual way
        len = static_cast<long>(wlen);
        unsigned long k = 0;
        for (; k + 8 <= cap; k += 8) Store<uint64_t>(a + k, Load<uint64_t>(wire + k) & LowBytes(len - static_cast<long>(k)));
        if (k < cap) {
            const unsigned long last = cap - 8;
            Store<uint64_t>(a + last, Load<uint64_t>(wire + last) & LowBytes(len - static_cast<long>(last)));
        }
    }
    io.Move(4 + Pad4(static_cast<unsigned long>(len)));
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

// The numeric kinds come twice: runs, and single values (no loop; the common nested scalar).
enum class OpKind : unsigned {
    U32, S16, U16, Long, ULong, F64, Str, Bytes,
    U32x1, S16x1, U16x1, Longx1, ULongx1, F64x1
};
constexpr unsigned kSingle = static_cast<unsigned>(OpKind::U32x1) - static_cast<unsigned>(OpKind::U32);

struct Op {
    unsigned long off;  // from the start of the entity
    unsigned long n;    // elements; the field size for Str, the byte count for Bytes
    OpKind kind;
};

constexpr size_t kMaxOps = 4096;
constexpr int kMaxDepth = 32;
constexpr unsigned long kMaxSpan = 1UL << 32;  // offsets and counts beyond it stay on the walk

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

class PlanBuilder {
public:
    PlanBuilder(SkeletonPtr sk, std::vector<Op>& ops) : sk_(sk), ops_(ops) {}

    // False when the class must stay on the walk.
    bool Build(ObjPtr cls) {
        Class(cls, 0, 0);
        for (Op& op : ops_) {
            if (StepOf(op.kind) != 0 && op.n == 1) {
                op.kind = static_cast<OpKind>(static_cast<unsigned>(op.kind) + kSingle);
            }
        }
        return ok_;
    }

private:
    void Add(OpKind k, unsigned long off, unsigned long n) {
        if (off >= kMaxSpan || n >= kMaxSpan || ops_.size() >= kMaxOps) {
            ok_ = false;
            return;
        }
        const size_t step = StepOf(k);
        if (step != 0) {
            if (n == 0) return;
            if (!ops_.empty()) {
                Op& last = ops_.back();
                if (last.kind == k && last.off + last.n * step == off) {
                    last.n += n;
                    return;
                }
            }
        }
        ops_.push_back(Op{off, n, k});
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

// A plan also lays its ops out in segments. Between two strings every value has a wire place
// that is known when the plan is built, counted from the start of its segment: one window check
// per segment, then each kind of value in a loop of its own over a table of (entity offset, wire
// offset), with no dispatch and no bounds check per field. A window too short for the whole
// segment (a small output buffer, a wire that ends early) takes the segment's ops one by one,
// which code as much as fits, as the walk does.

struct Place {
    uint32_t ent;   // from the start of the entity
    uint32_t wire;  // from the start of the segment
};

struct BytesPlace {
    uint32_t ent;
    uint32_t wire;
    uint32_t n;
};

struct RunPlace {
    uint32_t ent;
    uint32_t wire;
    uint32_t n;
    OpKind kind;
};

constexpr unsigned kValueKinds = static_cast<unsigned>(OpKind::F64) + 1;  // U32 .. F64
constexpr unsigned long kMaxSpread = 8;          // longer runs stay loops over their elements
constexpr unsigned long kMaxSegment = 1UL << 30;  // wire bytes of one segment
constexpr unsigned long kMaxSegmentSpan = 2048;    // entity bytes that one segment spreads over

struct Segment {
    uint32_t words;                   // the fixed values' wire size
    uint32_t opBegin, opEnd;          // the same values as ops
    uint32_t place[kValueKinds + 1];  // values of kind k: places[place[k], place[k + 1])
    uint32_t bytesBegin, bytesEnd;
    uint32_t runBegin, runEnd;
    unsigned kinds;  // bit k: values of kind k; then bytes (kBytesBit) and runs (kRunsBit)
    bool str;        // a string after the fixed values: ops[opEnd]
};

constexpr unsigned kBytesBit = 1u << kValueKinds, kRunsBit = 2u << kValueKinds;

struct Plan {
    std::vector<Op> ops;
    std::vector<Segment> segs;
    std::vector<Place> places;
    std::vector<BytesPlace> bytes;
    std::vector<RunPlace> runs;
};

class SegmentBuilder {
public:
    explicit SegmentBuilder(Plan& p) : p_(p) {}

    // False when the plan's offsets do not fit its tables.
    bool Build() {
        for (size_t i = 0; i < p_.ops.size(); ++i) {
            const Op& op = p_.ops[i];
            if (op.kind == OpKind::Str) {
                // The string ends the segment of the values before it (or one of its own).
                if (!open_) {
                    open_ = true;
                    begin_ = i;
                    wire_ = 0;
                }
                Close(i);
                p_.segs.back().str = true;
                continue;
            }
            OpKind kind = op.kind;
            if (kind >= OpKind::U32x1) kind = static_cast<OpKind>(static_cast<unsigned>(kind) - kSingle);
            const unsigned long step = StepOf(kind), words = kind == OpKind::F64 ? 2 : 1;
            const unsigned long entBytes = kind == OpKind::Bytes ? op.n : op.n * step;
            const unsigned long wireBytes = kind == OpKind::Bytes ? Pad4(op.n) : op.n * words * 4;
            // Values are placed in any order: a value over bytes already placed (a union member)
            // starts a new segment, so that decoding writes them in field order.
            if (open_ && op.off < maxEnd_) Close(i);
            // Each kind takes its own pass over the segment: a large entity is taken in pieces
            // that stay in the first-level cache between the passes.
            if (open_ && op.off + entBytes - first_ > kMaxSegmentSpan) Close(i);
            if (!open_) {
                open_ = true;
                begin_ = i;
                wire_ = 0;
                first_ = op.off;
                maxEnd_ = 0;
            }
            if (wireBytes > kMaxSegment - wire_ || op.off + entBytes > UINT32_MAX) return false;
            const auto ent = static_cast<uint32_t>(op.off), wire = static_cast<uint32_t>(wire_);
            const auto n = static_cast<uint32_t>(op.n);
            if (kind == OpKind::Bytes) {
                bytes_.push_back(BytesPlace{ent, wire, n});
            } else if (op.n <= kMaxSpread) {
                for (uint32_t j = 0; j < n; ++j) {
                    byKind_[static_cast<unsigned>(kind)].push_back(
                        Place{static_cast<uint32_t>(ent + j * step), static_cast<uint32_t>(wire + j * words * 4)});
                }
            } else {
                runs_.push_back(RunPlace{ent, wire, n, kind});
            }
            wire_ += wireBytes;
            maxEnd_ = std::max(maxEnd_, op.off + entBytes);
        }
        Close(p_.ops.size());
        return true;
    }

private:
    void Close(size_t end) {
        if (!open_) return;
        open_ = false;
        Segment g{};
        g.words = static_cast<uint32_t>(wire_ / 4);
        g.opBegin = static_cast<uint32_t>(begin_);
        g.opEnd = static_cast<uint32_t>(end);
        for (unsigned k = 0; k < kValueKinds; ++k) {
            if (!byKind_[k].empty()) g.kinds |= 1u << k;
            g.place[k] = static_cast<uint32_t>(p_.places.size());
            p_.places.insert(p_.places.end(), byKind_[k].begin(), byKind_[k].end());
            byKind_[k].clear();
        }
        g.place[kValueKinds] = static_cast<uint32_t>(p_.places.size());
        if (!bytes_.empty()) g.kinds |= kBytesBit;
        if (!runs_.empty()) g.kinds |= kRunsBit;
        g.bytesBegin = static_cast<uint32_t>(p_.bytes.size());
        p_.bytes.insert(p_.bytes.end(), bytes_.begin(), bytes_.end());
        g.bytesEnd = static_cast<uint32_t>(p_.bytes.size());
        g.runBegin = static_cast<uint32_t>(p_.runs.size());
        p_.runs.insert(p_.runs.end(), runs_.begin(), runs_.end());
        g.runEnd = static_cast<uint32_t>(p_.runs.size());
        bytes_.clear();
        runs_.clear();
        p_.segs.push_back(g);
    }

    Plan& p_;
    bool open_ = false;
    size_t begin_ = 0;
    unsigned long wire_ = 0;
    unsigned long first_ = 0;
    unsigned long maxEnd_ = 0;
    std::vector<Place> byKind_[kValueKinds];
    std::vector<BytesPlace> bytes_;
    std::vector<RunPlace> runs_;
};

bool BuildInto(Plan& p, SkeletonPtr sk, ObjPtr cls) {
    p.ops.clear();
    p.segs.clear();
    p.places.clear();
    p.bytes.clear();
    p.runs.clear();
    try {
        return PlanBuilder(sk, p.ops).Build(cls) && SegmentBuilder(p).Build();
    } catch (...) {  // out of memory: the walk still works
        return false;
    }
}

}  // namespace

// A class's plan lives in its slot of the dictionary's class index, shared by every thread and
// never changed once published. It stands for the class's field table as it was built: a table
// replaced in place (a sort, a rebuild) makes a fresh entry.
struct qvsk::PlanEntry {
    ObjPtr cls;
    const FieldDesc* field;
    unsigned long numFields;
    bool usable;  // false: the class goes through the walk
    Plan plan;

    bool For(ObjPtr c) const { return cls == c && field == c->Field && numFields == c->NumFields; }
    const Plan* Get() const { return usable ? &plan : nullptr; }
};

void qvsk::FreePlanEntry(PlanEntry* e) { delete e; }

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
        std::unique_ptr<PlanEntry> fresh;
        try {
            fresh.reset(new PlanEntry{cls, cls->Field, cls->NumFields, false, {}});
        } catch (...) {  // out of memory: the walk still works
            return nullptr;
        }
        fresh->usable = BuildInto(fresh->plan, sk, cls);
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

// The plan of cls in sk, or null when the class goes through the walk. The lookup that found cls
// left its plan, or its slot in the dictionary's index, with this thread's last class.
QV_HOT const Plan* PlanFor(SkeletonPtr sk, ObjPtr cls) {
    const qvsk::LastClass& last = qvsk::tLastClass;
    const PlanEntry* e = last.plan;
    if (last.obj == cls && last.skel == sk && last.generation == qvsk::ClassesGeneration() && e != nullptr &&
        e->For(cls))
        return e->Get();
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

// Ops one by one, on a copy of the stream's cursor, which then stays in registers.
template <class IO>
QV_OWN_TAILS int RunOps(IO& stream, const Op* op, const Op* const end, unsigned char* entity) {
    static constexpr void* kNext[] = {&&u32,   &&s16,   &&u16,   &&lng,    &&ulng,    &&f64,   &&str,
                                      &&bytes, &&u32x1, &&s16x1, &&u16x1, &&lngx1, &&ulngx1, &&f64x1};
    static_assert(std::size(kNext) == static_cast<size_t>(OpKind::F64x1) + 1);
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
    QV_WORD_OPS(u32, u32x1, Word32<W32::U32>)
    QV_WORD_OPS(s16, s16x1, Word32<W32::S16>)
    QV_WORD_OPS(u16, u16x1, Word32<W32::U16>)
    QV_WORD_OPS(lng, lngx1, Word32<W32::Long>)
    QV_WORD_OPS(ulng, ulngx1, Word32<W32::ULong>)
    QV_WORD_OPS(f64, f64x1, Word64)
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

// The fixed values of one segment, between the entity and the segment's span of the window.
template <bool Encode>
QV_HOT void CodeFixed(const Plan& p, const Segment& g, unsigned char* wire, unsigned char* entity) {
    auto each = [&]<class K>(OpKind kind) {
        const unsigned k = static_cast<unsigned>(kind);
        if ((g.kinds & (1u << k)) == 0) return;
        const Place* const end = p.places.data() + g.place[k + 1];
        for (const Place* v = p.places.data() + g.place[k]; v != end; ++v) {
            auto* s = reinterpret_cast<int32_t*>(wire + v->wire);
            if constexpr (Encode) {
                K::Put(s, entity + v->ent);
            } else {
                K::Get(s, entity + v->ent);
            }
        }
    };
    each.template operator()<Word32<W32::U32>>(OpKind::U32);
    each.template operator()<Word32<W32::S16>>(OpKind::S16);
    each.template operator()<Word32<W32::U16>>(OpKind::U16);
    each.template operator()<Word32<W32::Long>>(OpKind::Long);
    each.template operator()<Word32<W32::ULong>>(OpKind::ULong);
    each.template operator()<Word64>(OpKind::F64);
    if ((g.kinds & (kBytesBit | kRunsBit)) == 0) return;
    for (uint32_t b = g.bytesBegin; b != g.bytesEnd; ++b) {
        const BytesPlace& v = p.bytes[b];
        if constexpr (Encode) {
            if ((v.n & 3) != 0) Store<uint32_t>(wire + v.wire + (v.n & ~3u), 0);  // the padding
            CopyBytes(wire + v.wire, entity + v.ent, v.n);
        } else {
            CopyBytes(entity + v.ent, wire + v.wire, v.n);
        }
    }
    for (uint32_t r = g.runBegin; r != g.runEnd; ++r) {
        const RunPlace& v = p.runs[r];
        auto* s = reinterpret_cast<int32_t*>(wire + v.wire);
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

template <class IO>
int RunPlan(IO& io, const Plan& p, unsigned char* entity) {
    const Op* const ops = p.ops.data();
    for (const Segment& g : p.segs) {
        if (g.opBegin != g.opEnd) {
            if (int32_t* s = io.Span(g.words)) {
                CodeFixed<IO::kEncode>(p, g, reinterpret_cast<unsigned char*>(s), entity);
            } else if (int r = RunOps(io, ops + g.opBegin, ops + g.opEnd, entity)) {
                return r;
            }
        }
        if (g.str) {
            if (int r = CodeString(io, entity + ops[g.opEnd].off, ops[g.opEnd].n)) return r;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Top level.

template <class IO>
int EncodeBody(IO& io, SkeletonPtr sk, ObjPtr cls, long typeId, bool writeId, void* src) {
    if (writeId) {
        uint32_t id = static_cast<uint32_t>(static_cast<int32_t>(typeId));
        if (!io.Word(id)) return kFail;
    }
    if (cls == nullptr) return 0;
    if (cls->Type == EnumType) return 1;
    // A bag class holds key identifiers where a structure holds offsets: never coded as one.
    if (src == nullptr || cls->Type == BagType) return kFail;
    const unsigned long limit = LimitValue(cls);
    const SKField2NetCheckValueFun hook = g_hook.load(std::memory_order_acquire);
    if (limit == 0 && hook == nullptr) {
        if (const Plan* plan = PlanFor(sk, cls)) return RunPlan(io, *plan, static_cast<unsigned char*>(src));
    }
    bool lost = false;
    Walk w{sk, static_cast<unsigned char*>(src), limit & 0xFFFFF, limit != 0, (limit & 0xF00000) != 0, hook, &lost};
    int r = WalkClass(io, w, cls, w.entity);
    return r == 0 && lost ? kFail : r;
}

template <class IO>
int DecodeBody(IO& io, SkeletonPtr sk, char* msgId, long* typeId, bool force, void* dst, long dstSize) {
    uint32_t id = 0;
    if (*typeId == 0) {
        if (!io.Word(id)) return kFail;
        *typeId = static_cast<int32_t>(id);
    } else if (force) {
        if (!io.Word(id)) return kFail;
    }
    ObjPtr cls = SKFindObj(sk, msgId, *typeId);
    if (cls == nullptr) return 0;
    if (cls->Type == EnumType) return 1;
    // The class may come from the wire: never decode an entity larger than the caller's buffer,
    // nor a bag class as if it were a structure.
    if (cls->Type == BagType || dstSize < 0 || cls->ObjSize > static_cast<unsigned long>(dstSize)) return kFail;
    const unsigned long limit = LimitValue(cls);
    if (limit == 0) {
        if (const Plan* plan = PlanFor(sk, cls)) return RunPlan(io, *plan, static_cast<unsigned char*>(dst));
    }
    bool lost = false;
    Walk w{sk, static_cast<unsigned char*>(dst), limit & 0xFFFFF, limit != 0, (limit & 0xF00000) != 0, nullptr,
           &lost};
    return WalkClass(io, w, cls, w.entity);
}

inline bool Aligned4(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

// True when the wire's bytes and the entity's buffer share a byte.
inline bool Overlap(const void* src, unsigned long srcLen, const void* dst, long dstSize) {
    const uintptr_t s = reinterpret_cast<uintptr_t>(src), d = reinterpret_cast<uintptr_t>(dst);
    const unsigned long dstLen = dstSize > 0 ? static_cast<unsigned long>(dstSize) : 0;
    return s < d ? d - s < srcLen : s - d < dstLen;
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
    if (TypeID == 0 || Dst == nullptr || LenDst == nullptr || *LenDst < 0) return kFail;
    const u_int cap = static_cast<u_int>(std::min<unsigned long>(static_cast<unsigned long>(*LenDst), UINT_MAX));
    ObjPtr cls = SKFindObj(SK, MsgID, TypeID);
    int r;
    if (Aligned4(Dst)) {
        // The window of a memory stream over an aligned buffer is the buffer itself: coded there
        // directly, without setting up a stream.
        InlineEnc io(static_cast<int32_t*>(Dst), cap);
        r = EncodeBody(io, SK, cls, TypeID, EncodeTypeID != 0, Src);
        *LenDst = io.Pos();
        return r;
    }
    XDR x;
    xdrmem_create(&x, static_cast<char*>(Dst), cap, XDR_ENCODE);
    if (int32_t* window = qvxdr::Inline(&x, cap)) {
        InlineEnc io(window, cap);
        r = EncodeBody(io, SK, cls, TypeID, EncodeTypeID != 0, Src);
        qvxdr::SetPos(&x, io.Pos());
    } else {
        StreamIO<true> io(&x);
        r = EncodeBody(io, SK, cls, TypeID, EncodeTypeID != 0, Src);
    }
    *LenDst = qvxdr::Pos(&x);
    qvxdr::Close(&x);
    return r;
}

int SKMsg2NetBuff(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst) {
    if (TypeID == 0 || TypeID == LONG_MIN) return kFail;
    return TypeID > 0 ? SKxMsg2NetBuff(SK, MsgID, TypeID, Src, Dst, LenDst, 1)
                      : SKxMsg2NetBuff(SK, MsgID, -TypeID, Src, Dst, LenDst, 0);
}

int SKNetBuff2MsgExt(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst, long* LenDst,
                     int forceTypeId) {
    if (Src == nullptr || LenSrc <= 0 || TypeID == nullptr || Dst == nullptr || LenDst == nullptr) return kFail;
    // The window of a short wire goes on with zeros, at least 1024 bytes of them.
    if (static_cast<unsigned long>(LenSrc) > UINT_MAX - 1024UL) return kFail;
    const unsigned long window =
        std::min<unsigned long>(std::max<long>(*LenDst, LenSrc + 1024), static_cast<unsigned long>(UINT_MAX));
    const long dstSize = *LenDst;
    const bool force = forceTypeId != 0;
    XDR x;
    int r;
    if (Aligned4(Src) && !Overlap(Src, static_cast<unsigned long>(LenSrc), Dst, dstSize)) {
        // The aligned wire is the window of a memory stream over it: read there directly.
        InlineDec io(static_cast<int32_t*>(Src), static_cast<u_int>(LenSrc), static_cast<u_int>(window));
        r = DecodeBody(io, SK, MsgID, TypeID, force, Dst, dstSize);
        *LenDst = io.Pos();
        return r;
    }
    // No inline window, or a wire that lies in the entity's buffer (decoding would read what it has
    // already written): decode item by item from a zeroed, aligned copy of the whole window.
    std::unique_ptr<char, decltype(&std::free)> work(static_cast<char*>(std::calloc(window, 1)), &std::free);
    if (!work) return kFail;
    std::memcpy(work.get(), Src, static_cast<size_t>(LenSrc));
    xdrmem_create(&x, work.get(), static_cast<u_int>(window), XDR_DECODE);
    StreamIO<false> io(&x);
    r = DecodeBody(io, SK, MsgID, TypeID, force, Dst, dstSize);
    *LenDst = qvxdr::Pos(&x);
    qvxdr::Close(&x);
    return r;
}

int SKNetBuff2Msg(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst, long* LenDst) {
    return SKNetBuff2MsgExt(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst, 0);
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
