// Shared pieces of the socket back ends: the name look-up seam, the traffic counters, the OSP
// block header, and the private directory that holds local sockets.
#include "TCPSys.h"

#include "OSPFormat.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvtcp {

namespace {

bool SystemLookup(const char* name, in_addr* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

std::atomic<LookupProc> gLookup{SystemLookup};

#if !defined(_WIN32)
// The directory is used only when it is a real directory of ours that nobody else may enter.
bool PrivateDirOk(const char* dir) {
    struct stat st {};
    if (lstat(dir, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        DTDebg(5, "local socket directory %s refused: not a private directory of this user", dir);
        return false;
    }
    return true;
}

#endif

}  // namespace

bool LookupIPv4(const char* name, in_addr* out) { return gLookup.load()(name, out); }

LookupProc SetLookupIPv4(LookupProc proc) { return gLookup.exchange(proc != nullptr ? proc : SystemLookup); }

bool ResolveIPv4(const char* host, in_addr* out) {
    if (host == nullptr) return false;
    if (LookupIPv4(host, out)) return true;
    return inet_pton(AF_INET, host, out) == 1;
}

#if !defined(_WIN32)
bool LocalSocketAddress(int port, sockaddr_un* addr, socklen_t* len) {
    char dir[sizeof addr->sun_path];
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] != '\0') {
        if (std::snprintf(dir, sizeof dir, "%s", xdg) >= static_cast<int>(sizeof dir)) return false;
    } else {
        std::snprintf(dir, sizeof dir, "/tmp/qvapi30-%lu", static_cast<unsigned long>(geteuid()));
        // An existing entry is judged below; only a missing one is made.
        if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
            DTDebg(5, "local socket directory %s: mkdir failed - %s", dir, std::strerror(errno));
            return false;
        }
    }
    if (!PrivateDirOk(dir)) return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    int n = std::snprintf(addr->sun_path, sizeof addr->sun_path, "%s/P%06d", dir, port);
    if (n < 0 || n >= static_cast<int>(sizeof addr->sun_path)) {
        DTDebg(5, "local socket path for port %d does not fit", port);
        return false;
    }
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n) + 1);
    return true;
}

bool PeerClosed(int sd) {
    pollfd p{sd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}
#endif

void CountSent(ConnPtr conn, unsigned long n) {
    if (conn == nullptr || conn->Stat == nullptr) return;
    conn->Stat->NumSend += 1;
    conn->Stat->NumBytesSent += n;
}

void CountReceived(ConnPtr conn, unsigned long n) {
    if (conn == nullptr || conn->Stat == nullptr) return;
    conn->Stat->NumRecv += 1;
    conn->Stat->NumBytesRecv += n;
}

BlockHeader ReadBlockHeader(const unsigned char* d) {
    DTUWORD len16 = 0, packets = 0;
    DTUDWORD flags = 0;
    GetOSPBlockHeader(const_cast<unsigned char*>(d), &len16, &packets, &flags);
    // The length is the whole 4-byte word: a peer's word beyond 16 bits is a length the
    // capacity check must see, not a smaller one that would split the stream elsewhere.
    unsigned long len = (static_cast<unsigned long>(d[0]) << 24) | (static_cast<unsigned long>(d[1]) << 16) |
                        (static_cast<unsigned long>(d[2]) << 8) | d[3];
    return {len, packets, flags};
}

}  // namespace qvtcp
