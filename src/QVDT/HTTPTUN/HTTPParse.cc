// Incremental parsers of the HTTP tunnel's request and response heads. Fed the bytes received
// so far, they answer 0 until the head is complete (then its length) or cannot become valid
// (-1), so a receiver may call them again after every byte.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "HTTPWire.h"

namespace qvdt::http {
namespace {

constexpr int kMore = 0;
constexpr int kBad = -1;
constexpr int kOk = 1;

unsigned char Lower(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

// atoi's reading of a decimal value, saturated at the int range instead of overflowing.
int DecimalValue(const char* s) {
    const long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// A cursor over the NUL-terminated head; each step answers kOk, kMore or kBad.
struct Cursor {
    const char* at;

    // Case-insensitive match of the pattern, moving past it.
    int Match(const char* pattern) {
        for (; *pattern != '\0'; ++pattern, ++at) {
            if (*at == '\0') return kMore;
            if (Lower(*at) != Lower(*pattern)) return kBad;
        }
        return kOk;
    }
    // Moves to the next occurrence of c.
    int SkipTo(char c) {
        const char* found = std::strchr(at, c);
        if (found == nullptr) return kMore;
        at = found;
        return kOk;
    }
};

#define QV_HTTP_STEP(expr)               \
    do {                                 \
        const int step_ = (expr);        \
        if (step_ != kOk) return step_;  \
    } while (0)

// The header lines and the blank line that ends the head; the head's length when complete.
int ParseHeaderLines(const char* text, Cursor& c, int* contentLength) {
    static constexpr char kContentLength[] = "Content-Length: ";
    constexpr int kContentLengthLen = sizeof kContentLength - 1;
    while (*c.at != '\r') {
        if (lexncmp(c.at, kContentLength, kContentLengthLen) == 0) {
            c.at += kContentLengthLen;
            const char* value = c.at;
            QV_HTTP_STEP(c.SkipTo('\r'));
            QV_HTTP_STEP(c.Match("\r\n"));
            if (contentLength != nullptr) *contentLength = DecimalValue(value);
        } else {
            QV_HTTP_STEP(c.SkipTo('\r'));
            QV_HTTP_STEP(c.Match("\r\n"));
        }
    }
    // At the CR of the blank line.
    if (c.at[1] == '\0') return kMore;
    if (c.at[1] != '\n') return kBad;
    return static_cast<int>(c.at + 2 - text);
}

// The checks every head gets before parsing: -1 refused, 0 empty, 1 go on.
int Admit(const char* text) {
    if (text == nullptr) return kBad;
    const size_t len = strnlen(text, kMaxHead);
    if (len >= static_cast<size_t>(kMaxHead)) return kBad;
    return len == 0 ? kMore : kOk;
}

int ParseRequest(const char* text, int* key, int* isGet, int* contentLength) {
    QV_HTTP_STEP(Admit(text));
    if (key == nullptr || isGet == nullptr) return kBad;
    Cursor c{text};
    *isGet = text[0] == 'G' ? 1 : 0;
    QV_HTTP_STEP(c.Match(*isGet != 0 ? "GET " : "POST "));
    // Absolute form (through a proxy): the path starts at the slash after host and port.
    if (*c.at == 'h') {
        QV_HTTP_STEP(c.Match("http://"));
        QV_HTTP_STEP(c.SkipTo('/'));
    }
    QV_HTTP_STEP(c.Match("/index.html?crap="));
    QV_HTTP_STEP(c.SkipTo('+'));
    const char* keyText = ++c.at;
    QV_HTTP_STEP(c.SkipTo(' '));
    *key = DecimalValue(keyText);
    QV_HTTP_STEP(c.Match(" HTTP/"));
    QV_HTTP_STEP(c.SkipTo('\r'));
    QV_HTTP_STEP(c.Match("\r\n"));
    return ParseHeaderLines(text, c, contentLength);
}

int ParseResponse(const char* text, int* contentLength) {
    QV_HTTP_STEP(Admit(text));
    Cursor c{text};
    // Any status is accepted: the tunnel's peer answers only 200.
    QV_HTTP_STEP(c.Match("HTTP/"));
    QV_HTTP_STEP(c.SkipTo('\r'));
    QV_HTTP_STEP(c.Match("\r\n"));
    return ParseHeaderLines(text, c, contentLength);
}

#undef QV_HTTP_STEP

}  // namespace
}  // namespace qvdt::http

using namespace qvdt::http;

extern "C" {

int lexncmp(const char* a, const char* b, const int count) {
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    // At least one character is compared, whatever the count.
    for (int i = 1;; ++i, ++a, ++b) {
        const unsigned char ca = Lower(*a);
        const unsigned char cb = Lower(*b);
        if (ca != cb || ca == '\0' || i >= count) return ca - cb;
    }
}

int parseHTTPRequest(char* text, int* key, int* isGet, int* contentLength) {
    return ParseRequest(text, key, isGet, contentLength);
}

int parseHTTPResponse(char* text, int* contentLength) { return ParseResponse(text, contentLength); }

}  // extern "C"
