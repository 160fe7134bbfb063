/* SOCKS client: asks a SOCKS 4a or 5 proxy, over a socket already connected to it, to
 * connect that socket to the real destination. Results are the codes of SocksErrorDesc. */
#ifndef SOCKS_H
#define SOCKS_H

#include "QVTypes.h"

QV_BEGIN_DECLS

typedef enum SocksVersionEnum { SOCKS_VERSION_4A = 4, SOCKS_VERSION_5 = 5 } SocksVersionEnum;

QV_EXPORT long SocksConnect(int sd, int version, const char* remote_host, unsigned short remote_port,
                            const char* username, const char* password);
QV_EXPORT const char* SocksErrorDesc(long code);

/* len when all was written / the count of the first read with data; -1 peer closed or
 * failure; -2 time-out (milliseconds). */
QV_EXPORT int socket_write(int sd, const void* buffer, int len, int timeout);
QV_EXPORT int socket_read(int sd, void* buffer, int len, int timeout);

QV_END_DECLS

#endif
