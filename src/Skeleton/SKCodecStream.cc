// The adaptor of an XDR stream that has no inline window: one library call per item. And the
// XDR filter of a DECNUM value, for hosts' own streams.
#include "SKCodecInternal.h"

namespace qvsk::codec {

template <bool Encode>
bool StreamIO<Encode>::Word(uint32_t& w) {
    u_int v = w;
    bool ok = xdr_u_int(x_, &v) != 0;
    w = v;
    return ok;
}

template <bool Encode>
bool StreamIO<Encode>::Double(uint64_t& bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    bool ok = xdr_double(x_, &d) != 0;
    std::memcpy(&bits, &d, sizeof d);
    return ok;
}

template <bool Encode>
bool StreamIO<Encode>::Opaque(unsigned char* data, unsigned long n) {
    return n <= UINT_MAX && xdr_opaque(x_, reinterpret_cast<char*>(data), static_cast<u_int>(n)) != 0;
}

template <bool Encode>
bool StreamIO<Encode>::Skip(unsigned long n) {
    unsigned long to = Pos() + Pad4(n);
    return n <= UINT_MAX && to <= UINT_MAX && SetPos(static_cast<u_int>(to));
}

template <bool Encode>
u_int StreamIO<Encode>::Pos() const {
    return qvxdr::Pos(x_);
}

template <bool Encode>
bool StreamIO<Encode>::SetPos(u_int pos) {
    return qvxdr::SetPos(x_, pos);
}

template class StreamIO<true>;
template class StreamIO<false>;

}  // namespace qvsk::codec

using qvsk::Load;
using qvsk::Store;

extern "C" {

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
