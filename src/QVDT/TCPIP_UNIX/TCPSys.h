// The one place where the socket back ends meet the system's socket calls, plus the few
// things they share: the IPv4 name look-up seam, the traffic counters, the OSP block header
// and the private directory of local sockets.
#ifndef QVDT_TCPSYS_H
#define QVDT_TCPSYS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "QVDT.h"
#include "QVServices.h"

namespace qvtcp {

// Name to IPv4 address (network order); true when found. The default asks the system's
// thread-safe resolver; tests install their own so that no DNS is ever asked.
using LookupProc = bool (*)(const char* name, in_addr* out);
bool LookupIPv4(const char* name, in_addr* out);
// Installs a look-up; null restores the system's. Answers the previous one.
LookupProc SetLookupIPv4(LookupProc proc);

// First address of a name look-up, else the dotted parse; false when neither works.
bool ResolveIPv4(const char* host, in_addr* out);

// Path of the local socket of a port, in the user's private directory ($XDG_RUNTIME_DIR,
// else /tmp/qvapi30-<uid>, made with mode 0700). False, with a trace, when the directory
// is a link, belongs to another user, is open to others, or the path does not fit.
bool LocalSocketAddress(int port, sockaddr_un* addr, socklen_t* len);

// True when the peer has shut its side down: what is waiting is all that will ever come.
bool PeerClosed(int sd);

// Traffic counters of a connection, when it has them: one send of n bytes, one read of n.
void CountSent(ConnPtr conn, unsigned long n);
void CountReceived(ConnPtr conn, unsigned long n);

// The OSP block header: bytes after the header (the whole first word), packet count,
// compressed flag.
struct BlockHeader {
    unsigned long BlockLen;
    unsigned long NumPackets;
    unsigned long Compressed;
};
BlockHeader ReadBlockHeader(const unsigned char* data);

}  // namespace qvtcp

#endif
