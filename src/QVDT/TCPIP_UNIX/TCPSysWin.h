// The Windows build's socket headers for the socket back ends: Winsock under the POSIX names the
// shared code uses. The calls whose names or error reports differ go through TCPSys.h.
#ifndef QVDT_TCPSYSWIN_H
#define QVDT_TCPSYSWIN_H

#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Winsock never raises a signal on a broken connection, and its sockets are made non-blocking
// once (SetSocketAsync) rather than per call.
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0
#endif
typedef u_long in_addr_t;
#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH
#endif

#endif
