// Internals of the HTTP tunnel's wire format shared by its builders and its tests.
#ifndef QVDT_HTTPTUN_HTTPWIRE_H
#define QVDT_HTTPTUN_HTTPWIRE_H

#include "DTHTTPTunnel.h"

namespace qvdt::http {

// Longest head either parser accepts (exclusive).
inline constexpr int kMaxHead = 1024;

// Appends the Host, Connection, Proxy-Authorization and User-Agent lines and the blank line
// after the request line(s) already in `buffer` (length `len`); a null authorization or user
// agent is written empty. Returns the new length.
int WriteHeader(char* buffer, int len, const char* host, DTDWORD port, const char* proxyAuth, const char* userAgent);

}  // namespace qvdt::http

#endif
