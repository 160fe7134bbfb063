// Builders of the HTTP tunnel's request and response heads, and Base64 for proxy credentials.
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "HTTPWire.h"
#include "QVDT.h"

namespace qvdt::http {
namespace {

// The request-line time stamp makes every URL unique, so no proxy serves a cached answer.
long Stamp() { return static_cast<long>(DTTime()); }

// Passing null to a %s conversion is undefined, so a missing string is printed as an empty one.
const char* OrEmpty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

int WriteHeader(char* buffer, int len, const char* host, DTDWORD port, const char* proxyAuth, const char* userAgent) {
    const int n = std::sprintf(buffer + len, "Host: %s:%d\r\nConnection: close\r\nProxy-Authorization: %s\r\nUser-Agent: %s\r\n\r\n",
                               OrEmpty(host), static_cast<int>(port), OrEmpty(proxyAuth), OrEmpty(userAgent));
    // sprintf's count leaves out the terminating zero, so the sum is the offset of that zero,
    // where a body could start.
    return n < 0 ? -1 : len + n;
}

}  // namespace qvdt::http

using namespace qvdt::http;

extern "C" {

// The request line goes in at offset 0 and its length tells WriteHeader where to append; a
// negative count stops before it can serve as an offset.
int CreateHeaderGetKey(char* host, DTDWORD port, int key, char* buffer, char* proxyAuth, char* userAgent) {
    const int n = std::sprintf(buffer, "GET http://%s:%ld/index.html?crap=%ld+%ld HTTP/1.0\r\n", OrEmpty(host),
                               static_cast<long>(port), Stamp(), static_cast<long>(key));
    return n < 0 ? -1 : WriteHeader(buffer, n, host, port, proxyAuth, userAgent);
}

// Content-Length is written together with the request line because WriteHeader ends with the blank
// line that closes the head.
int AddHeaderClient(char* host, DTDWORD port, int key, char* buffer, int contentLength, char* proxyAuth,
                    char* userAgent) {
    const int n = std::sprintf(buffer, "POST http://%s:%ld/index.html?crap=%ld+%ld HTTP/1.0\r\nContent-Length: %d\r\n",
                               OrEmpty(host), static_cast<long>(port), Stamp(), static_cast<long>(key), contentLength);
    return n < 0 ? -1 : WriteHeader(buffer, n, host, port, proxyAuth, userAgent);
}

// The result counts the head plus three binary bytes, the first of which overwrites sprintf's
// terminating zero. Callers must use this length, not strlen. contentLength has to include those
// three bytes, as they belong to the body.
int AddHeaderServer(int key, char* buffer, int contentLength) {
    const int n = std::sprintf(buffer,
                               "HTTP/1.0 200 OK\r\nContent-Length: %d\r\nConnection: close\r\nPragma: no-cache\r\n"
                               "Cache-Control: no-cache, no-store, must-revalidate\r\nExpires: 0\r\n"
                               "Content-Type: text/html\r\n\r\n",
                               contentLength);
    if (n < 0) return -1;
    // The key record opens every response body: type 3, the key's low 16 bits big-endian.
    buffer[n] = 3;
    // Key 513 (0x0201) gives the bytes 2 and 1.
    buffer[n + 1] = static_cast<char>((key >> 8) & 0xFF);
    buffer[n + 2] = static_cast<char>(key & 0xFF);
    return n + 3;
}

// On success the malloc'd text passes to the caller, who must free it. With a result of 0 or -1,
// *out is left untouched.
int EncodeBase64(const void* data, int length, char** out) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (length <= 0) return 0;
    // Past this the character count would not fit the int result.
    if (data == nullptr || out == nullptr || length > INT_MAX / 4 * 3 - 3) return -1;
    const auto* in = static_cast<const unsigned char*>(data);
    // Each started group of three bytes takes four characters: length 4 gives 6 / 3 * 4 = 8.
    const size_t chars = (static_cast<size_t>(length) + 2) / 3 * 4;
    auto* text = static_cast<char*>(std::malloc(chars + 1));
    if (text == nullptr) return -1;
    char* w = text;
    for (int i = 0; i < length; i += 3) {
        const int left = length - i;
        // Checking left first keeps reads inside the input; absent bytes count as zero bits. A
        // lone byte 77 gives indices 19 and 16, hence "TQ==".
        const unsigned v = (unsigned{in[i]} << 16) | (left > 1 ? unsigned{in[i + 1]} << 8 : 0U) | (left > 2 ? unsigned{in[i + 2]} : 0U);
        *w++ = kAlphabet[(v >> 18) & 63];
        *w++ = kAlphabet[(v >> 12) & 63];
        *w++ = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        *w++ = left > 2 ? kAlphabet[v & 63] : '=';
    }
    *w = '\0';
    *out = text;
    return static_cast<int>(chars);
}

}  // extern "C"
