// Block compressor of connections that run through the HTTP tunnel: every block body is
// compressed (zlib level 1), whatever its size or gain, into a buffer of its own.
#include <zlib.h>

#include <cstring>

#include "../DTInternal.h"
#include "HTTPTunnel.h"
#include "QVDT.h"

namespace qvdt::http {
namespace {

constexpr uLong kOutSize = kCompressionAreaSize;
// The output of the last call; the transport's one thread owns it until the next call.
qvdt::CoderAreas<kOutSize> g_out;

}  // namespace

void HTTPForgetCompressed() { g_out.Forget(); }

const unsigned char* HTTPCompressionArea() { return g_out.First(); }

DTDWORD HTTPEncDecBuffer(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD Encode, void** Buffer, DTDWORD* LenBuffer) {
    if (Buffer == nullptr || *Buffer == nullptr || LenBuffer == nullptr || *LenBuffer < 0) return 0;
    const DTUDWORD start = OSPGetESecs();
    uLongf outLen = kOutSize;
    const auto* in = static_cast<const Bytef*>(*Buffer);
    const auto inLen = static_cast<uLong>(*LenBuffer);
    Bytef* out = g_out.Out();
    const int z = Encode != 0 ? compress2(out, &outLen, in, inLen, 1) : uncompress(out, &outLen, in, inLen);
    g_out.Line([&] {
        DTDebg(4, Encode != 0 ? "%d compress2 %d -> %d" : "%d uncompress %d -> %d", z, static_cast<int>(inLen),
               static_cast<int>(outLen));
    });
    if (ConnPtr conn = DTGetConnFromID(TProtocol, ConnID); conn != nullptr && conn->Stat != nullptr) {
        const DTUDWORD spent = OSPGetESecs() - start;
        (Encode != 0 ? conn->Stat->CompressTime : conn->Stat->UncompressTime) += spent;
    }
    if (z != Z_OK) return 0;
    *Buffer = out;
    *LenBuffer = static_cast<DTDWORD>(outLen);
    return 1;
}

}  // namespace qvdt::http
