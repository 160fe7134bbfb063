// An XDR memory stream (RFC 4506) of the library's own, for the platforms whose C library has
// none (Windows). It gives the same bytes and the same results, item by item, as the memory
// stream of the Sun RPC tradition (libtirpc on Linux), under the same names, kept in a
// namespace: QVXdr.h brings them into the global namespace on such a platform, and on Linux the
// tests compare the two streams side by side (the names that libtirpc defines as macros are
// declared in parentheses, so that its header may come first).
#pragma once

#include <cstdint>

namespace qvxdrmem {

using bool_t = int;
using u_int = unsigned int;
using u_short = unsigned short;
using enum_t = std::int32_t;

constexpr bool_t TRUE_ = 1;
constexpr bool_t FALSE_ = 0;

enum xdr_op { XDR_ENCODE = 0, XDR_DECODE = 1, XDR_FREE = 2 };

// A window of memory coded from its start: x_private is the next byte, x_handy the bytes left.
struct Stream {
    xdr_op x_op;
    char* x_base;
    char* x_private;
    u_int x_handy;
    bool aligned;  // the window starts on a 4-byte boundary: xdr_inline may hand out words
};

}  // namespace qvxdrmem

#if defined(_WIN32)
// Where it is the platform's stream, it has the name the public headers declare it by.
struct __rpc_xdr : qvxdrmem::Stream {};
namespace qvxdrmem {
using XDR = ::__rpc_xdr;
}
#else
namespace qvxdrmem {
using XDR = Stream;
}
#endif

namespace qvxdrmem {

void xdrmem_create(XDR* xdrs, char* addr, u_int size, xdr_op op);
bool_t xdr_int(XDR* xdrs, int* ip);
bool_t xdr_u_int(XDR* xdrs, u_int* up);
bool_t xdr_short(XDR* xdrs, short* sp);
bool_t xdr_u_short(XDR* xdrs, u_short* usp);
bool_t xdr_enum(XDR* xdrs, enum_t* ep);
bool_t xdr_float(XDR* xdrs, float* fp);
bool_t xdr_double(XDR* xdrs, double* dp);
bool_t xdr_opaque(XDR* xdrs, char* cp, u_int cnt);
// Decoding into a null *cpp allocates size + 1 bytes with malloc; XDR_FREE releases them.
bool_t xdr_string(XDR* xdrs, char** cpp, u_int maxsize);
u_int (xdr_getpos)(XDR* xdrs);
// Anywhere from the window's start up to its end; false outside.
bool_t (xdr_setpos)(XDR* xdrs, u_int pos);
// The next len bytes as words, counted as coded; null when fewer are left or the window is
// not aligned.
std::int32_t* (xdr_inline)(XDR* xdrs, u_int len);
void (xdr_destroy)(XDR* xdrs);

// The words of an inline window are big-endian; these read or write one and step past it.
inline std::uint32_t GetWord(const std::int32_t*& p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p++);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
inline std::uint32_t GetWord(std::int32_t*& p) {
    const std::int32_t* q = p++;
    return GetWord(q);
}
inline void PutWord(std::int32_t*& p, std::uint32_t v) {
    auto* b = reinterpret_cast<unsigned char*>(p++);
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}

}  // namespace qvxdrmem
