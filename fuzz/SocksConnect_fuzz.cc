// Arbitrary proxy answers to the SOCKS client: the first byte chooses the version (bit 0),
// whether a user name (bit 1) and a password (bit 2) are given and whether the destination is
// a name (bit 3); the rest is what the proxy answers before it closes. No name ever resolves.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "Socks.h"
#include "TCPSys.h"
#include "TCPUtil.h"

namespace {

bool NeverResolves(const char*, in_addr*) { return false; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    static const bool installed = (qvtcp::SetLookupIPv4(NeverResolves), true);
    (void)installed;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    SetSocketAsync(sv[0], 1);
    if (size > 1 && send(sv[1], data + 1, size - 1, MSG_NOSIGNAL) < 0) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR);
    uint8_t how = data[0];
    long rc = SocksConnect(sv[0], (how & 1) != 0 ? SOCKS_VERSION_5 : SOCKS_VERSION_4A,
                           (how & 8) != 0 ? "proxy-side.example" : "10.1.2.3", 4242, (how & 2) != 0 ? "user" : nullptr,
                           (how & 4) != 0 ? "secret" : nullptr);
    (void)SocksErrorDesc(rc);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
