// Seams of the socket back ends: name look-up, trace line, connect time-out, and the private
// directory that holds local sockets.
#include "TCPSys.h"

#include <atomic>
#include <cstdarg>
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
std::atomic<TraceSink> gSink{nullptr};

// The directory is used only when it is a real directory of ours that nobody else may enter.
bool PrivateDirOk(const char* dir) {
    struct stat st {};
    if (lstat(dir, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        Trace(5, "local socket directory %s refused: not a private directory of this user", dir);
        return false;
    }
    return true;
}

}  // namespace

bool LookupIPv4(const char* name, in_addr* out) { return gLookup.load()(name, out); }

LookupProc SetLookupIPv4(LookupProc proc) { return gLookup.exchange(proc != nullptr ? proc : SystemLookup); }

bool ResolveIPv4(const char* host, in_addr* out) {
    if (host == nullptr) return false;
    if (LookupIPv4(host, out)) return true;
    return inet_pton(AF_INET, host, out) == 1;
}

void Trace(long level, const char* fmt, ...) {
    TraceSink sink = gSink.load();
    if (sink == nullptr) return;
    char line[8192];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    sink(level, line);
}

TraceSink SetTraceSink(TraceSink sink) { return gSink.exchange(sink); }

unsigned long ConnectTimeoutSeconds() { return 1; }

bool LocalSocketAddress(int port, sockaddr_un* addr, socklen_t* len) {
    char dir[sizeof addr->sun_path];
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] != '\0') {
        if (std::snprintf(dir, sizeof dir, "%s", xdg) >= static_cast<int>(sizeof dir)) return false;
    } else {
        std::snprintf(dir, sizeof dir, "/tmp/qvapi30-%lu", static_cast<unsigned long>(geteuid()));
        // An existing entry is judged below; only a missing one is made.
        if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
            Trace(5, "local socket directory %s: mkdir failed - %s", dir, std::strerror(errno));
            return false;
        }
    }
    if (!PrivateDirOk(dir)) return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    int n = std::snprintf(addr->sun_path, sizeof addr->sun_path, "%s/P%06d", dir, port);
    if (n < 0 || n >= static_cast<int>(sizeof addr->sun_path)) {
        Trace(5, "local socket path for port %d does not fit", port);
        return false;
    }
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n) + 1);
    return true;
}

void CountSent(ConnDesc*, unsigned long) {}
void CountReceived(ConnDesc*, unsigned long) {}

BlockHeader ReadBlockHeader(const unsigned char* d) {
    auto word = [](const unsigned char* p) {
        return (static_cast<unsigned long>(p[0]) << 24) | (static_cast<unsigned long>(p[1]) << 16) |
               (static_cast<unsigned long>(p[2]) << 8) | p[3];
    };
    unsigned long count = word(d + 4);
    return {word(d), count & 0x7FFF, (count & 0x8000) != 0 ? 1ul : 0ul};
}

}  // namespace qvtcp
