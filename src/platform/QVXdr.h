// The one place the library reaches the XDR routines. Components include this header and
// call only the names it declares, so another platform can bring its own memory stream
// behind the same names.
//
// What callers use, and all that a replacement stream has to supply:
//   XDR, XDR_ENCODE, XDR_DECODE, bool_t, u_int
//   xdrmem_create, xdr_int, xdr_u_int, xdr_double, xdr_opaque
//   qvxdr::Pos, qvxdr::SetPos, qvxdr::Close, qvxdr::Inline
//   IXDR_GET_INT32, IXDR_PUT_INT32 on the words that qvxdr::Inline hands out
// The window holds the items' bytes as XDR lays them out (big-endian words, high word first for
// a double), so callers may also move those bytes with byte swaps of their own.
// qvxdr::Inline may always answer null: callers then fall back to one call per item.
#pragma once

#if defined(_WIN32)
// No XDR in the platform's C library: the library's own memory stream, under the usual names.
#include <winsock2.h>  // htonl and ntohl, which the callers take from the XDR headers elsewhere

#include "QVXdrMem.h"
// Typedefs, not using-declarations: the socket headers declare u_int and u_short too.
typedef qvxdrmem::bool_t bool_t;
typedef qvxdrmem::enum_t enum_t;
typedef qvxdrmem::u_int u_int;
typedef qvxdrmem::u_short u_short;
typedef qvxdrmem::XDR XDR;
using qvxdrmem::xdr_op;
using enum qvxdrmem::xdr_op;
using qvxdrmem::xdr_destroy;
using qvxdrmem::xdr_double;
using qvxdrmem::xdr_enum;
using qvxdrmem::xdr_float;
using qvxdrmem::xdr_getpos;
using qvxdrmem::xdr_inline;
using qvxdrmem::xdr_int;
using qvxdrmem::xdr_opaque;
using qvxdrmem::xdr_setpos;
using qvxdrmem::xdr_short;
using qvxdrmem::xdr_string;
using qvxdrmem::xdr_u_int;
using qvxdrmem::xdr_u_short;
using qvxdrmem::xdrmem_create;
#define IXDR_GET_INT32(p) static_cast<std::int32_t>(qvxdrmem::GetWord(p))
#define IXDR_GET_U_INT32(p) qvxdrmem::GetWord(p)
#define IXDR_PUT_INT32(p, v) qvxdrmem::PutWord(p, static_cast<std::uint32_t>(v))
#define IXDR_PUT_U_INT32(p, v) qvxdrmem::PutWord(p, static_cast<std::uint32_t>(v))
#else
#include <rpc/types.h>
#include <rpc/xdr.h>
#endif

namespace qvxdr {

// Bytes coded so far.
inline u_int Pos(XDR* x) { return xdr_getpos(x); }

// Moves the stream to an absolute position inside its window; false when outside it.
inline bool SetPos(XDR* x, u_int pos) { return xdr_setpos(x, pos) != 0; }

inline void Close(XDR* x) { xdr_destroy(x); }

// Direct access to the next len bytes of the window, which the stream then counts as coded;
// null when the stream cannot give them (too few left, or a buffer not aligned to 4 bytes).
inline int32_t* Inline(XDR* x, u_int len) { return xdr_inline(x, len); }

}  // namespace qvxdr
