// Windows start-up: the DLL entry, Winsock started by its first user and cleaned up by its last,
// the host-name look-up of the socket utilities, and the daemon loop's starvation call, which
// has nothing to do in a build without the daemon loop.
#include <cstring>

#include "Deamon.h"
#include "QVDT.h"
#include "QVWinPlatform.h"
#include "TCPUtil.h"

namespace {

// Successful starts not yet stopped. Changed only by the thread that loads and unloads the
// transport's protocols.
int users = 0;
int starts = 0;
int cleanups = 0;

}  // namespace

namespace qvwin {

int WinsockStarts() { return starts; }
int WinsockCleanups() { return cleanups; }
int SockLibUsers() { return users; }

}  // namespace qvwin

extern "C" {

// Everything is set up by QVInitExt, nothing at load time.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

void DEAMONSetStarvation(long) {}

int StartSockLib(void) {
    if (users == 0) {
        WSADATA data;
        std::memset(&data, 0, sizeof data);
        const int rc = WSAStartup(MAKEWORD(2, 0), &data);
        if (rc != 0) {
            DTDebg(0, "WSAStartup failed with %d", rc);
            return -1;
        }
        ++starts;
        DTDebg(0, "WSAStartup -> Version Expected %d.%d Highest %d.%d", LOBYTE(data.wVersion), HIBYTE(data.wVersion),
               LOBYTE(data.wHighVersion), HIBYTE(data.wHighVersion));
        DTDebg(0, "WSAStartup -> Descr. \"%s\"", data.szDescription);
        DTDebg(0, "WSAStartup -> Status \"%s\"", data.szSystemStatus);
        DTDebg(0, "WSAStartup -> Max Sockets %d Max UDP Size %d", static_cast<int>(data.iMaxSockets),
               static_cast<int>(data.iMaxUdpDg));
    }
    ++users;
    return 0;
}

// A stop without a successful start (its protocol counted itself initialised after WSAStartup
// failed) changes nothing: a count below 0 would keep every later start from starting Winsock.
int StopSockLib(void) {
    if (users == 0) return 0;
    if (--users != 0) return 0;
    const int rc = WSACleanup() == 0 ? 0 : WSAGetLastError();
    ++cleanups;
    DTDebg(0, "TCP ShutDownProtocol %d", rc);
    return rc;
}

struct hostent* LookupHostName(const char* name) {
    if (name == nullptr || inet_addr(name) != INADDR_NONE) return nullptr;
    return gethostbyname(name);
}

}  // extern "C"
