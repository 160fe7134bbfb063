// OSP over TCP: block compression (zlib), the back end's seconds clock and hex dumps.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "../DTInternal.h"
#include "DTOSPTCPInternal.h"
#include "QVThreadOwn.h"

unsigned long __RealRead = 0;
unsigned long __NBlocks = 0;

namespace osptcp {

ConnPtr _Conn = nullptr;

namespace {
// Output of the last compression or expansion; results point here until the next call. The
// data path runs on the pump's thread (or under the direct-send lock), never two at once.
qvdt::CoderAreas<kCompressRoom> g_encdec;
time_t g_lastSecs = 0;

// One zlib stream per direction, kept for the thread's life and reset before every block: the
// bytes are those of compress2 and uncompress at the same settings (zlib's defaults, level 1),
// without building and freeing zlib's state for every block.
struct Streams {
    z_stream deflater{};
    z_stream inflater{};
    bool deflaterOK = false;
    bool inflaterOK = false;
    ~Streams() {
        if (deflaterOK) deflateEnd(&deflater);
        if (inflaterOK) inflateEnd(&inflater);
    }
};

// The whole input into out; Z_OK with *outLen set, else zlib's error (a full output included).
int Deflate(Bytef* out, uLongf* outLen, const Bytef* in, uLong inLen) {
    Streams* mine = qvthread::ThreadOwn<Streams>();
    if (mine == nullptr) return Z_MEM_ERROR;
    Streams& s = *mine;
    if (!s.deflaterOK) {
        if (const int rc = deflateInit(&s.deflater, 1); rc != Z_OK) return rc;
        s.deflaterOK = true;
    } else if (const int rc = deflateReset(&s.deflater); rc != Z_OK) {
        return rc;
    }
    s.deflater.next_in = const_cast<Bytef*>(in);
    s.deflater.avail_in = static_cast<uInt>(inLen);
    s.deflater.next_out = out;
    s.deflater.avail_out = static_cast<uInt>(*outLen);
    const int rc = deflate(&s.deflater, Z_FINISH);
    *outLen = s.deflater.total_out;
    return rc == Z_STREAM_END ? Z_OK : (rc == Z_OK ? Z_BUF_ERROR : rc);
}

int Inflate(Bytef* out, uLongf* outLen, const Bytef* in, uLong inLen) {
    Streams* mine = qvthread::ThreadOwn<Streams>();
    if (mine == nullptr) return Z_MEM_ERROR;
    Streams& s = *mine;
    if (!s.inflaterOK) {
        if (const int rc = inflateInit(&s.inflater); rc != Z_OK) return rc;
        s.inflaterOK = true;
    } else if (const int rc = inflateReset(&s.inflater); rc != Z_OK) {
        return rc;
    }
    s.inflater.next_in = const_cast<Bytef*>(in);
    s.inflater.avail_in = static_cast<uInt>(inLen);
    s.inflater.next_out = out;
    s.inflater.avail_out = static_cast<uInt>(*outLen);
    const int rc = inflate(&s.inflater, Z_FINISH);
    *outLen = s.inflater.total_out;
    if (rc == Z_STREAM_END) return Z_OK;
    // As uncompress answers: a dictionary or input that ends early is bad data, a full
    // output a buffer error.
    if (rc == Z_NEED_DICT || (rc == Z_BUF_ERROR && s.inflater.avail_out > 0)) return Z_DATA_ERROR;
    return rc == Z_OK ? Z_BUF_ERROR : rc;
}
}  // namespace

DTDWORD EncDecBuffer(DTDWORD, DTDWORD, DTDWORD Encode, void** Buffer, DTDWORD* LenBuffer) {
    if (Buffer == nullptr || *Buffer == nullptr || LenBuffer == nullptr || *LenBuffer < 0) return 0;
    const auto* in = static_cast<const Bytef*>(*Buffer);
    const uLong inLen = static_cast<uLong>(*LenBuffer);
    Bytef* out = g_encdec.Out();
    uLongf outLen = kCompressRoom;
    const DTUDWORD start = OSPGetESecs();
    if (Encode != 0 && inLen < static_cast<uLong>(kCompressMinBody)) return 0;
    const int rc = Encode == 0 ? Inflate(out, &outLen, in, inLen) : Deflate(out, &outLen, in, inLen);
    // Counted before the line, whose host code may close the connection.
    if (_Conn != nullptr && _Conn->Stat != nullptr) {
        const DTUDWORD spent = OSPGetESecs() - start;
        (Encode == 0 ? _Conn->Stat->UncompressTime : _Conn->Stat->CompressTime) = spent;
    }
    g_encdec.Line([&] {
        DTDebg(4, Encode == 0 ? "%d uncompress %lu -> %lu" : "%d compress2 %lu -> %lu", rc, inLen,
               static_cast<unsigned long>(outLen));
    });
    if (rc != Z_OK || (Encode != 0 && outLen >= inLen)) return 0;
    *Buffer = out;
    *LenBuffer = static_cast<DTDWORD>(outLen);
    return 1;
}

// Every block expanded here has been copied out already, unless its line is being written.
void ForgetExpandedBlock() { g_encdec.Forget(); }

const unsigned char* ExpansionArea() { return g_encdec.First(); }

time_t SECS() {
    const auto now = static_cast<time_t>(DTTime());
    g_lastSecs = std::max(g_lastSecs, now);
    return g_lastSecs;
}

char* NOW() {
    static char text[32];
    const time_t t = SECS();
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr || strftime(text, sizeof text, "%H:%M:%S", &tm) == 0) text[0] = '\0';
    return text;
}

char* HexDump(int Len, const char* Buffer) {
    static char area[8192];
    constexpr int kMaxBytes = 2048, kPerLine = 32;
    static const char hex[] = "0123456789ABCDEF";
    char* out = area;
    const int n = Buffer == nullptr ? 0 : std::clamp(Len, 0, kMaxBytes);
    for (int line = 0; line < n; line += kPerLine) {
        const int end = std::min(n, line + kPerLine);
        for (int i = line; i < end; ++i) {
            const auto b = static_cast<unsigned char>(Buffer[i]);
            *out++ = hex[b >> 4];
            *out++ = hex[b & 15];
        }
        for (const char c : {' ', '-', ' '}) *out++ = c;
        for (int i = line; i < end; ++i) {
            const auto b = static_cast<unsigned char>(Buffer[i]);
            *out++ = std::isalnum(b) ? static_cast<char>(b) : '.';
        }
        *out++ = '\n';
    }
    *out = '\0';
    return area;
}

void ExPrint(char* Buffer, int Len) { DTDebg(4, "BUFF: %s", HexDump(Len, Buffer)); }

}  // namespace osptcp
