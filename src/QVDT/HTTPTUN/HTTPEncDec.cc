// Block compressor of connections that run through the HTTP tunnel: every block body is
// compressed (zlib level 1), whatever its size or gain, into a buffer of its own.
#include <zlib.h>

#include <cstring>

#include "HTTPTunnel.h"
#include "QVDT.h"

namespace qvdt::http {
namespace {

constexpr uLong kOutSize = kCompressionAreaSize;
// The output of the last call; the transport's one thread owns it until the next call.
Bytef g_out[kOutSize];

}  // namespace

void HTTPForgetCompressed() { explicit_bzero(g_out, sizeof g_out); }

const unsigned char* HTTPCompressionArea() { return g_out; }

DTDWORD HTTPEncDecBuffer(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD Encode, void** Buffer, DTDWORD* LenBuffer) {
    if (Buffer == nullptr || *Buffer == nullptr || LenBuffer == nullptr || *LenBuffer < 0) return 0;
    const DTUDWORD start = OSPGetESecs();
    uLongf outLen = kOutSize;
    const auto* in = static_cast<const Bytef*>(*Buffer);
    const auto inLen = static_cast<uLong>(*LenBuffer);
    int z;
    if (Encode != 0) {
        z = compress2(g_out, &outLen, in, inLen, 1);
        DTDebg(4, "%d compress2 %d -> %d", z, static_cast<int>(inLen), static_cast<int>(outLen));
    } else {
        z = uncompress(g_out, &outLen, in, inLen);
        DTDebg(4, "%d uncompress %d -> %d", z, static_cast<int>(inLen), static_cast<int>(outLen));
    }
    if (ConnPtr conn = DTGetConnFromID(TProtocol, ConnID); conn != nullptr && conn->Stat != nullptr) {
        const DTUDWORD spent = OSPGetESecs() - start;
        (Encode != 0 ? conn->Stat->CompressTime : conn->Stat->UncompressTime) += spent;
    }
    if (z != Z_OK) return 0;
    *Buffer = g_out;
    *LenBuffer = static_cast<DTDWORD>(outLen);
    return 1;
}

}  // namespace qvdt::http
