// Framed buffers over the file-tree streams: each buffer a 24-character header, the stream
// bytes it carries (unchanged or as printable characters) and blanks to its fixed length;
// and copying a tree through a pair of streams. A received header is checked before any
// length in it is used.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "DLFront.h"
#include "DLStream.h"

namespace {

using dlstream::InternalStream;

constexpr long kHeaderSize = 24;
constexpr long kMinBuffer = 32;
constexpr long kMaxBuffer = 32767;
constexpr char kFrameMark = '*';
constexpr unsigned char kPadding = '~';
constexpr short kCopyBuffer = 8192;

struct BufferHeader {
    char ProtocolStart;
    int ComprType;
    int LastBuffer;
    int LenTotal;
    int LenMsgOriginal;
    int LenMsgCompressed;
    char ProtocolStop;
};

// The framing state of a stream. Sending, Bytes holds stream bytes not yet framed: less
// than one buffer's room plus one piece. Receiving, it holds the buffer being gathered.
struct InternalBuffer {
    long Len;
    int HeaderGetted;
    BufferHeader Header;
    int Ended;  // the sending stream has handed out its last piece
    unsigned char Bytes[kMaxBuffer + 1 + dlstream::kPieceSize];
};

InternalBuffer* Framing(InternalStream* s) {
    return static_cast<InternalBuffer*>(dlstream::FramingBlock(s, sizeof(InternalBuffer)));
}

// How many input bytes encode into maxOutput bytes; -1 for an unknown encoding.
long Fit(DLComprType type, long maxOutput) {
    switch (type) {
    case DL_CT_NONE:
        return maxOutput;
    case DL_CT_ASCII:
        return maxOutput / 4 * 3;
    }
    return -1;
}

// How many of inputLen bytes one step takes: what fits (everything when maxOutput is 0);
// printable groups are whole, except that a last 1 or 2 bytes make a padded group.
long Take(DLComprType type, long inputLen, long maxOutput) {
    const long fit = maxOutput > 0 ? Fit(type, maxOutput) : inputLen;
    long n = inputLen < fit ? inputLen : fit;
    if (type == DL_CT_ASCII && n % 3 != 0 && n > 2) n -= n % 3;
    return n;
}

long EncodedSize(DLComprType type, long n) { return type == DL_CT_ASCII ? (n + 2) / 3 * 4 : n; }

unsigned char Sextet(unsigned v) { return static_cast<unsigned char>((v & 63) + 32); }

// Encodes n bytes (n a multiple of 3, or below 3) into out; the number of characters.
long Encode(DLComprType type, const unsigned char* in, long n, unsigned char* out) {
    if (type == DL_CT_NONE) {
        std::memcpy(out, in, static_cast<std::size_t>(n));
        return n;
    }
    long o = 0;
    for (long i = 0; i < n; i += 3) {
        const long rest = n - i;
        const unsigned b0 = in[i];
        const unsigned b1 = rest > 1 ? in[i + 1] : 0;
        const unsigned b2 = rest > 2 ? in[i + 2] : 0;
        out[o] = Sextet(b0 >> 2);
        out[o + 1] = Sextet(b0 << 4 | b1 >> 4);
        out[o + 2] = rest > 1 ? Sextet(b1 << 2 | b2 >> 6) : kPadding;
        out[o + 3] = rest > 2 ? Sextet(b2) : kPadding;
        o += 4;
    }
    return o;
}

bool Printable(unsigned char c) { return c >= 32 && c <= 95; }

// Decodes n characters into out, which may be in itself: the number of bytes, or -1 for a
// text the encoder cannot have made. Padding only ends a text of exactly one group.
long Decode(DLComprType type, const unsigned char* in, long n, unsigned char* out) {
    if (type == DL_CT_NONE) {
        std::memmove(out, in, static_cast<std::size_t>(n));
        return n;
    }
    if (n % 4 != 0) return -1;
    long o = 0;
    for (long i = 0; i < n; i += 4) {
        const unsigned char c[4] = {in[i], in[i + 1], in[i + 2], in[i + 3]};
        int bytes = 3;
        if (n == 4 && c[2] == kPadding && c[3] == kPadding)
            bytes = 1;
        else if (n == 4 && c[3] == kPadding)
            bytes = 2;
        for (int k = 0; k < bytes + 1; ++k)
            if (!Printable(c[k])) return -1;
        const unsigned v0 = c[0] - 32u, v1 = c[1] - 32u, v2 = c[2] - 32u, v3 = c[3] - 32u;
        out[o++] = static_cast<unsigned char>(v0 << 2 | v1 >> 4);
        if (bytes > 1) out[o++] = static_cast<unsigned char>(v1 << 4 | v2 >> 2);
        if (bytes > 2) out[o++] = static_cast<unsigned char>(v2 << 6 | v3);
    }
    return o;
}

// A right-aligned decimal field: blanks, an optional minus, at least one digit.
bool ParseNumber(const unsigned char* f, int width, int* value) {
    int i = 0;
    while (i < width && f[i] == ' ') ++i;
    const bool negative = i < width && f[i] == '-';
    if (negative) ++i;
    if (i == width) return false;
    long v = 0;
    for (; i < width; ++i) {
        if (f[i] < '0' || f[i] > '9') return false;
        v = v * 10 + (f[i] - '0');
    }
    *value = static_cast<int>(negative ? -v : v);
    return true;
}

// Reads and checks a received header: its marks, a known encoding, a total length that
// makes progress and stays within one buffer, and lengths the decoder can produce.
bool ReadHeader(const unsigned char* b, BufferHeader* h) {
    h->ProtocolStart = static_cast<char>(b[0]);
    h->ProtocolStop = static_cast<char>(b[23]);
    if (h->ProtocolStart != kFrameMark || h->ProtocolStop != kFrameMark || !ParseNumber(b + 1, 2, &h->ComprType) ||
        !ParseNumber(b + 3, 2, &h->LastBuffer) || !ParseNumber(b + 5, 6, &h->LenTotal) ||
        !ParseNumber(b + 11, 6, &h->LenMsgOriginal) || !ParseNumber(b + 17, 6, &h->LenMsgCompressed))
        return false;
    if (h->LastBuffer != 0 && h->LastBuffer != 1) return false;
    if (h->LenTotal < kHeaderSize || h->LenTotal > kMaxBuffer) return false;
    const int compressed = h->LenMsgCompressed;
    const int original = h->LenMsgOriginal;
    if (compressed < 0 || compressed > h->LenTotal - kHeaderSize) return false;
    switch (h->ComprType) {
    case DL_CT_NONE:
        return original == compressed;
    case DL_CT_ASCII:
        if (compressed % 4 != 0) return false;
        return compressed == 4 ? original >= 1 && original <= 3 : original == compressed / 4 * 3;
    }
    return false;
}

// Closes the fork the stream has open and releases it: 0, or -1.
DLStream Abort(DLStream Stream) {
    InternalStream* s = dlstream::Sending(Stream);
    if (s == nullptr) s = dlstream::Receiving(Stream);
    if (s == nullptr) return -1;
    const int closed = dlstream::CloseOpenFork(s);
    dlstream::Release(s);
    return closed == 0 ? 0 : -1;
}

// Whether a copy must be refused before anything is copied: a target that is the source's
// directory (each file would be replaced by an empty one before its bytes are read), or one
// inside the tree to be copied (the copy would list its own output and nest without end).
// Both are compared as the system resolves them, links and ".." included; what cannot be
// told is refused.
bool TargetInSource(const char* SrcDir, const char* SrcFile, const char* DstDir) {
    ClientFile src;
    ClientFile dst;
    if (_DLCheckDirectory(SrcDir, &src) != 0 || _DLCheckDirectory(DstDir, &dst) != 0) return true;
    const int down = _DLWithin(&dst, &src);
    if (down < 0) return true;
    if (SrcFile == nullptr || SrcFile[0] == '\0') return down != 0;
    if (down == 0) return false;
    if (_DLWithin(&src, &dst) != 0) return true;  // the same directory
    char name[DL_NAME_SIZE];
    if (std::strlen(SrcFile) > DL_MAX_NAME) return true;
    std::strcpy(name, SrcFile);
    DLAttribute a;
    if (_DLGetAttribute(&src, name, nullptr, &a) != 0) return true;
    if (a.type != DL_DIRECTORY) return false;  // a link is copied as a link, never entered
    ClientFile tree;
    if (_DLEnterDirectory(&src, name, &tree) != 0) return true;
    const int inside = _DLWithin(&dst, &tree);
    _DLLeaveDirectory(&tree);
    return inside != 0;
}

int DLCopyError(DLStream StreamInput, DLStream StreamOutput) {
    for (DLStream s : {StreamInput, StreamOutput})
        if (s != 0 && s != -1) Abort(s);
    return -1;
}

}  // namespace

extern "C" unsigned char* _DLCompression(DLComprType ComprType, int Compression, unsigned char* Input,
                                         long* InputLen, long* OutputLen, long MaxOutputLen) {
    if (!dlfront::Inited() || InputLen == nullptr || MaxOutputLen < 0) return nullptr;
    const long fit = Fit(ComprType, MaxOutputLen);
    if (fit < 0) return nullptr;
    if (Compression == -1) {
        *InputLen = fit;
        return nullptr;
    }
    if ((Compression != 0 && Compression != 1) || OutputLen == nullptr || *InputLen < 0 ||
        (Input == nullptr && *InputLen > 0))
        return nullptr;
    if (Compression == 1 || ComprType == DL_CT_NONE) {
        const long n = Take(ComprType, *InputLen, MaxOutputLen);
        const long size = EncodedSize(ComprType, n);
        auto* out = static_cast<unsigned char*>(dlfront::Allocate(static_cast<unsigned long>(size > 0 ? size : 1)));
        if (out == nullptr) return nullptr;
        *OutputLen = Encode(ComprType, Input, n, out);
        *InputLen = n;
        return out;
    }
    if (*InputLen % 4 != 0) return nullptr;
    const long size = *InputLen / 4 * 3;
    auto* out = static_cast<unsigned char*>(dlfront::Allocate(static_cast<unsigned long>(size > 0 ? size : 1)));
    if (out == nullptr) return nullptr;
    const long n = Decode(ComprType, Input, *InputLen, out);
    if (n < 0 || (MaxOutputLen > 0 && n > MaxOutputLen)) {
        dlfront::Release(out);
        return nullptr;
    }
    *OutputLen = n;
    return out;
}

extern "C" {

DLStream DLStream2Buffer(DLStream Stream, DLComprType ComprType, unsigned char* Buffer, short BufferLen) {
    if (!dlfront::Inited()) return -1;
    if (Buffer == nullptr || BufferLen == 0) return Abort(Stream);
    InternalStream* s = dlstream::Sending(Stream);
    if (s == nullptr || dlstream::Failed(s)) return -1;
    InternalBuffer* b = Framing(s);
    if (b == nullptr || BufferLen < kMinBuffer) return -1;
    const long space = BufferLen - kHeaderSize;
    const long room = Fit(ComprType, space);
    if (room < 0) return -1;

    while (!b->Ended && b->Len < room) {
        long n = 0;
        const unsigned char* piece = _DLGet(Stream, &n);
        if (n < 0) return -1;
        if (n == 0) {
            b->Ended = 1;
            break;
        }
        std::memcpy(b->Bytes + b->Len, piece, static_cast<std::size_t>(n));
        b->Len += n;
    }
    const long taken = Take(ComprType, b->Len, space);
    const long encoded = Encode(ComprType, b->Bytes, taken, Buffer + kHeaderSize);
    b->Len -= taken;
    std::memmove(b->Bytes, b->Bytes + taken, static_cast<std::size_t>(b->Len));
    const int last = b->Ended && b->Len == 0 ? 1 : 0;

    char header[kHeaderSize + 1];
    if (std::snprintf(header, sizeof header, "%c%2d%2d%6d%6ld%6ld%c", kFrameMark, static_cast<int>(ComprType), last,
                      static_cast<int>(BufferLen), taken, encoded, kFrameMark) != kHeaderSize)
        return -1;
    std::memcpy(Buffer, header, kHeaderSize);
    std::memset(Buffer + kHeaderSize + encoded, ' ', static_cast<std::size_t>(space - encoded));
    if (last) {
        dlstream::Release(s);
        return 0;
    }
    return Stream;
}

DLStream DLBuffer2Stream(DLStream Stream, const unsigned char* Buffer, short BufferLen) {
    if (!dlfront::Inited()) return -1;
    if (Buffer == nullptr || BufferLen == 0) return Abort(Stream);
    InternalStream* s = dlstream::Receiving(Stream);
    if (s == nullptr || dlstream::Failed(s)) return -1;
    InternalBuffer* b = Framing(s);
    if (b == nullptr || BufferLen < 0) return -1;

    const unsigned char* p = Buffer;
    long left = BufferLen;
    for (;;) {
        // Gathers only what the current header or buffer still needs, so that the pending
        // bytes never exceed one buffer.
        const long need = b->HeaderGetted ? b->Header.LenTotal : kHeaderSize;
        if (!dlstream::Gather(b->Bytes, b->Len, need, p, left)) return Stream;
        if (!b->HeaderGetted) {
            if (!ReadHeader(b->Bytes, &b->Header)) break;
            b->HeaderGetted = 1;
            continue;
        }
        const BufferHeader& h = b->Header;
        unsigned char* data = b->Bytes + kHeaderSize;
        const auto type = static_cast<DLComprType>(h.ComprType);
        if (Decode(type, data, h.LenMsgCompressed, data) != h.LenMsgOriginal) break;
        if (_DLSet(Stream, data, h.LenMsgOriginal) != 0) return -1;
        b->Len = 0;
        b->HeaderGetted = 0;
        if (h.LastBuffer) {
            // A stream that stops inside a node, or inside a directory, lost its end.
            if (!dlstream::ReceiverIdle(s)) break;
            dlstream::Release(s);
            return 0;
        }
    }
    dlstream::MarkFailed(s);
    return -1;
}

int DLCopy(const char* SrcDir, const char* SrcFile, const char* DstDir) {
    if (!dlfront::Inited() || TargetInSource(SrcDir, SrcFile, DstDir)) return -1;
    DLStream input = DLFile2Stream(0, SrcDir, SrcFile);
    if (input == -1) return -1;
    // The tree is this machine's own: its owners are kept, as far as the process may.
    DLStream output = DLStream2File(DstDir, DL_UPDATE_REPLACE | DL_UPDATE_OWNER);
    auto* buffer = static_cast<unsigned char*>(dlfront::Allocate(kCopyBuffer));
    if (output == -1 || buffer == nullptr) {
        dlfront::Release(buffer);
        return DLCopyError(input, output);
    }
    // The handles stay until both streams have ended, so that a failure aborts the two.
    int result = -1;
    for (;;) {
        const DLStream sent = DLStream2Buffer(input, DL_CT_NONE, buffer, kCopyBuffer);
        if (sent == -1) break;
        if (sent == 0) input = 0;
        const DLStream received = DLBuffer2Stream(output, buffer, kCopyBuffer);
        if (received == -1) break;
        if (received == 0) output = 0;
        if ((input == 0) != (output == 0)) break;
        if (input == 0) {
            result = 0;
            break;
        }
    }
    dlfront::Release(buffer);
    return result == 0 ? 0 : DLCopyError(input, output);
}

}  // extern "C"
