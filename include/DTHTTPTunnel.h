/* The HTTP tunnel of the tunnelled OSP back end: its settings and table of operations, and
 * its wire format: builders of the request and response heads, Base64, a case-insensitive
 * bounded comparison and the incremental parsers of received heads (these keep no state and
 * may be called from any thread). */
#ifndef DTHTTPTUNNEL_H
#define DTHTTPTUNNEL_H

#include "DTTypes.h"

QV_BEGIN_DECLS

/* The tag that opens every tunnel's per-connection state (a connection's TunnelData). */
typedef enum { TunnelData_UNKOWN = 0, TunnelData_OSP = 1, TunnelData_HTTP = 2 } DTTunnelDataType;

/* Settings of the HTTP tunnel given with DTSetTunnelInfo. ContentLength is the body length of
 * every response (0: 16384; at most 17408). Host, Port and Authorization serve a client side. */
typedef struct httpTunnelInfo {
    char Host[128];
    int Port;
    char Authorization[128];
    int ContentLength;
} httpTunnelInfo, httpTunnelInfoRec, *httpTunnelInfoPtr;

/* The HTTP tunnel's table (identifier 187), to register with DTLoadTunnel and attach to the
 * tunnelled OSP protocol with DTUseTunnel. It serves only: its connect side refuses. A head or a
 * piece of a response body that the peer's socket stops taking breaks the tunnel after 4 s,
 * counted in milliseconds. A finished body's socket is shut for writing and kept while the kernel
 * still holds bytes of it (until they are handed on, the peer's next GET, or 4 s without any
 * taken): the peer reading that tail counts as taking the response, for the back end's deadlines. */
QV_EXPORT DTTunnelPtr GetHTTPTunnel(void);

/* Heads: each returns the length written (a NUL follows a request head). The buffer must hold
 * the whole head; the library's own buffers are 17408 bytes. */
QV_EXPORT int CreateHeaderGetKey(char* host, DTDWORD port, int key, char* buffer, char* proxyAuth, char* userAgent);
QV_EXPORT int AddHeaderClient(char* host, DTDWORD port, int key, char* buffer, int contentLength, char* proxyAuth,
                              char* userAgent);
/* The response head followed by the 3-byte key record; returns the head's length plus 3. */
QV_EXPORT int AddHeaderServer(int key, char* buffer, int contentLength);

/* Base64 of the bytes into a new NUL-terminated text the caller frees; the number of
 * characters, 0 for no input (nothing allocated), -1 when no memory. */
QV_EXPORT int EncodeBase64(const void* data, int length, char** out);

/* Case-insensitive comparison of at most count characters (at least one). */
QV_EXPORT int lexncmp(const char* a, const char* b, const int count);

/* Parse the NUL-terminated head received so far: -1 not a valid head, 0 more bytes needed,
 * else the head's length with its blank line (the body starts there). Heads of 1024
 * characters or more are refused. */
QV_EXPORT int parseHTTPRequest(char* text, int* key, int* isGet, int* contentLength);
QV_EXPORT int parseHTTPResponse(char* text, int* contentLength);

QV_END_DECLS

#endif
