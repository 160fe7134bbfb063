// The XDR memory stream: every item is whole 4-byte units, big-endian, opaque data padded with
// zero bytes to the next unit. A call that does not fit what is left of the window fails and
// moves nothing.
#include "QVXdrMem.h"

#include <cstdlib>
#include <cstring>

namespace qvxdrmem {

namespace {

// Codes values into or out of a caller's memory window, in the direction fixed by xdrmem_create.
// Numbers become 32-bit words and pass through Unit, while opaque data and string text pass
// through Bytes. Both advance x_private and reduce x_handy by the same amount, so the two together
// always mark the window's end, which xdr_setpos relies on. The stream owns no memory: the window
// stays the caller's, and xdr_destroy has nothing to release.
bool_t PutWord32(XDR* x, std::uint32_t v) {
    if (x->x_handy < 4) return FALSE_;
    x->x_handy -= 4;
    auto* p = reinterpret_cast<std::int32_t*>(x->x_private);
    // PutWord stores single bytes, so the window need not be aligned. It steps only the local p,
    // which is why x_private is advanced separately.
    PutWord(p, v);
    x->x_private += 4;
    return TRUE_;
}

bool_t GetWord32(XDR* x, std::uint32_t* v) {
    if (x->x_handy < 4) return FALSE_;
    x->x_handy -= 4;
    const auto* p = reinterpret_cast<const std::int32_t*>(x->x_private);
    *v = GetWord(p);
    x->x_private += 4;
    return TRUE_;
}

bool_t Bytes(XDR* x, char* data, u_int len, bool put) {
    // Tested before the subtraction, because x_handy is unsigned and would wrap to a huge count.
    if (x->x_handy < len) return FALSE_;
    x->x_handy -= len;
    if (put) {
        std::memmove(x->x_private, data, len);
    } else {
        std::memmove(data, x->x_private, len);
    }
    x->x_private += len;
    return TRUE_;
}

// One 32-bit unit in either direction; `word` holds the value's bits.
bool_t Unit(XDR* x, std::uint32_t* word) {
    switch (x->x_op) {
        case XDR_ENCODE: return PutWord32(x, *word);
        case XDR_DECODE: return GetWord32(x, word);
        // Numbers hold no memory to release, so freeing succeeds and leaves the stream where it
        // is.
        case XDR_FREE: return TRUE_;
    }
    return FALSE_;
}

// Integers narrower than a unit travel sign- or zero-extended and come back cut to their width.
template <class T>
bool_t Integer(XDR* x, T* v) {
    // Going through 64 bits keeps the sign: a short of -2 becomes 0xFFFFFFFE, while an unsigned
    // short of 65534 becomes 0x0000FFFE.
    std::uint32_t w = static_cast<std::uint32_t>(static_cast<std::int64_t>(*v));
    if (x->x_op != XDR_DECODE) return Unit(x, &w);
    if (!Unit(x, &w)) return FALSE_;
    *v = static_cast<T>(w);
    return TRUE_;
}

}  // namespace

void xdrmem_create(XDR* xdrs, char* addr, u_int size, xdr_op op) {
    xdrs->x_op = op;
    xdrs->x_base = addr;
    xdrs->x_private = addr;
    xdrs->x_handy = size;
    // Judged once, for the window's start; only xdr_inline depends on it.
    xdrs->aligned = (reinterpret_cast<std::uintptr_t>(addr) & 3) == 0;
}

bool_t xdr_int(XDR* xdrs, int* ip) { return Integer(xdrs, ip); }
bool_t xdr_u_int(XDR* xdrs, u_int* up) { return Integer(xdrs, up); }
bool_t xdr_short(XDR* xdrs, short* sp) { return Integer(xdrs, sp); }
bool_t xdr_u_short(XDR* xdrs, u_short* usp) { return Integer(xdrs, usp); }
bool_t xdr_enum(XDR* xdrs, enum_t* ep) { return Integer(xdrs, ep); }

bool_t xdr_float(XDR* xdrs, float* fp) {
    std::uint32_t w;
    // The bits are copied, not converted: 1.0f travels as 0x3F800000.
    std::memcpy(&w, fp, 4);
    if (!Unit(xdrs, &w)) return FALSE_;
    if (xdrs->x_op == XDR_DECODE) std::memcpy(fp, &w, 4);
    return TRUE_;
}

// IEEE double, the high word first.
bool_t xdr_double(XDR* xdrs, double* dp) {
    std::uint64_t bits;
    std::memcpy(&bits, dp, 8);
    // Shifts split the value the same way whatever the host's byte order: 1.0 gives hi 0x3FF00000
    // and lo 0.
    std::uint32_t hi = static_cast<std::uint32_t>(bits >> 32);
    std::uint32_t lo = static_cast<std::uint32_t>(bits);
    if (!Unit(xdrs, &hi) || !Unit(xdrs, &lo)) return FALSE_;
    if (xdrs->x_op == XDR_DECODE) {
        bits = (std::uint64_t{hi} << 32) | lo;
        std::memcpy(dp, &bits, 8);
    }
    return TRUE_;
}

bool_t xdr_opaque(XDR* xdrs, char* cp, u_int cnt) {
    static char zeros[4] = {0, 0, 0, 0};
    char pad[4];
    if (cnt == 0) return TRUE_;
    // Five bytes need (4 - 1) % 4 = 3 bytes of padding; for eight, the outer remainder turns 4
    // into 0.
    const u_int rest = (4 - cnt % 4) % 4;
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            if (!Bytes(xdrs, cp, cnt, true)) return FALSE_;
            return rest == 0 ? TRUE_ : Bytes(xdrs, zeros, rest, true);
        case XDR_DECODE:
            if (!Bytes(xdrs, cp, cnt, false)) return FALSE_;
            // The padding is read only to step over it; its bytes are not checked for being zero.
            return rest == 0 ? TRUE_ : Bytes(xdrs, pad, rest, false);
        case XDR_FREE: return TRUE_;
    }
    return FALSE_;
}

bool_t xdr_string(XDR* xdrs, char** cpp, u_int maxsize) {
    char* sp = *cpp;
    u_int size = 0;
    switch (xdrs->x_op) {
        case XDR_FREE:
            if (sp == nullptr) return TRUE_;
            [[fallthrough]];
        case XDR_ENCODE:
            if (sp == nullptr) return FALSE_;
            size = static_cast<u_int>(std::strlen(sp));
            break;
        case XDR_DECODE: break;
    }
    // When freeing, xdr_u_int succeeds without moving the stream. A size of 0xFFFFFFFF is refused
    // because size + 1 would wrap to 0 in the allocation below.
    if (!xdr_u_int(xdrs, &size) || size > maxsize || size + 1 == 0) return FALSE_;
    switch (xdrs->x_op) {
        case XDR_DECODE:
            if (sp == nullptr) {
                sp = static_cast<char*>(std::malloc(size + 1));
                if (sp == nullptr) return FALSE_;
                *cpp = sp;
            }
            // The terminator lies just past the bytes that xdr_opaque fills, so it can be set
            // first. A caller's own buffer therefore needs room for maxsize + 1 bytes.
            sp[size] = '\0';
            return xdr_opaque(xdrs, sp, size);
        case XDR_ENCODE: return xdr_opaque(xdrs, sp, size);
        case XDR_FREE:
            // Clearing the pointer afterwards makes a second free of the same string succeed and
            // do nothing.
            std::free(sp);
            *cpp = nullptr;
            return TRUE_;
    }
    return FALSE_;
}

u_int (xdr_getpos)(XDR* xdrs) { return static_cast<u_int>(xdrs->x_private - xdrs->x_base); }

bool_t (xdr_setpos)(XDR* xdrs, u_int pos) {
    // The end is worked out before x_private moves. In a 100-byte window at position 40, 60 bytes
    // are left; moving to 12 leaves 88. The end itself is a valid position, with 0 left.
    const char* end = xdrs->x_private + xdrs->x_handy;
    if (pos > static_cast<u_int>(end - xdrs->x_base)) return FALSE_;
    xdrs->x_private = xdrs->x_base + pos;
    xdrs->x_handy = static_cast<u_int>(end - xdrs->x_private);
    return TRUE_;
}

// The direction is not consulted: the caller itself fills or reads the words, which already count
// as coded.
std::int32_t* (xdr_inline)(XDR* xdrs, u_int len) {
    if (!xdrs->aligned || xdrs->x_handy < len) return nullptr;
    xdrs->x_handy -= len;
    auto* window = reinterpret_cast<std::int32_t*>(xdrs->x_private);
    xdrs->x_private += len;
    return window;
}

void (xdr_destroy)(XDR*) {}

}  // namespace qvxdrmem
