// Feeds any bytes into a negotiated compressed OSP connection: a raw loopback client negotiates
// compression with the back end's listener, writes the input, and the pump runs a bounded
// number of passes; whatever the bytes, the back end must neither crash nor wait.
//
// An input that starts with "WF" makes the back end's writes fail: the next byte n chooses the
// n-th write of the run (the negotiation answer is the first; then probe echoes, channel
// answers, acknowledgements, alives), and the byte after it how: bit 0 keeps every later write
// failing too, bit 1 fails with a reset (an error number) instead of a vanished peer. The rest
// is the peer's bytes, so fuzzing reaches every step that breaks a socket while it sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "DTOSPTCPInternal.h"
#include "TCPUtil.h"

namespace {

DTDWORD Drop(DTDWORD, const void*, DTDWORD, DTDWORD, DTDWORD, DTDWORD) { return 0; }

// The write-fault plan of the current input.
struct WriteFaults {
    int failAt = 0;  // 1-based write number; 0: no fault
    bool keep = false;
    bool reset = false;
    int writes = 0;
};
WriteFaults g_faults;

int FailPlannedWrite(ConnPtr, const char*, int) {
    if (g_faults.failAt == 0) return 0;
    ++g_faults.writes;
    if (g_faults.writes < g_faults.failAt || (g_faults.writes > g_faults.failAt && !g_faults.keep)) return 0;
    return g_faults.reset ? ECONNRESET : -2;
}

// Takes the write-fault prefix off the input, if there is one.
void PlanFaults(const uint8_t** data, size_t* size) {
    g_faults = WriteFaults{};
    if (*size < 4 || (*data)[0] != 'W' || (*data)[1] != 'F') return;
    g_faults.failAt = (*data)[2] + 1;
    g_faults.keep = ((*data)[3] & 1) != 0;
    g_faults.reset = ((*data)[3] & 2) != 0;
    *data += 4;
    *size -= 4;
}

int g_port = 0;

bool Start() {
    // The client road's reader: a partial header never makes a pass wait.
    SetNewRecvOSPMessage();
    if (DTInit() != 0 || DTLoadProtocol(GetOSP()) != DT_PROT_OSP || DTInitProtocol(DT_PROT_OSP, 8200) != 0 ||
        DTOpenProtocol(DT_PROT_OSP) != 0)
        return false;
    DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, Drop);
    osptcp::SetWriteFault(FailPlannedWrite);
    OSPInfoConnRec info{};
    std::strcpy(info.Host, "127.0.0.1");
    info.OSPP.MaxBlkLen = 8192;
    info.OSPP.MultiPlexed = 0xAA;
    info.OSPP.AliveInterval = 600;
    const DTDWORD service = DTEnableConnections(DT_PROT_OSP, &info, CM_OSP);
    ConnPtr l = DTGetConnFromServiceID(DT_PROT_OSP, service, DT_CONN_LISTEN);
    struct sockaddr_in a{};
    socklen_t len = sizeof a;
    if (l == nullptr || getsockname(static_cast<int>(l->SocketID), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    g_port = ntohs(a.sin_port);
    return true;
}

// Runs passes until the socket has something to read, at most n passes.
bool PumpUntilReadable(int fd, int n) {
    for (int i = 0; i < n; ++i) {
        DTRun();
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1) == 1) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Start();
    if (!ready) return 0;
    PlanFaults(&data, &size);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(g_port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        OSPSocketParamsRec asked{};
        asked.MaxBlkLen = 8192;
        asked.MultiPlexed = 0xAA;
        asked.Alive = 1;
        asked.AliveInterval = 600;
        DTDWORD len = 0;
        const void* req = DTMakeOSPParamNegotiationReq(&asked, 0, &len);
        char answer[64];
        if (send(fd, req, static_cast<size_t>(len), MSG_NOSIGNAL) == len && PumpUntilReadable(fd, 200) &&
            read(fd, answer, sizeof answer) > 0) {
            for (size_t off = 0; off < size;) {
                const ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
                DTRun();
            }
            for (int i = 0; i < 50; ++i) DTRun();
        }
    }
    close(fd);
    for (int i = 0; i < 20; ++i) DTRun();  // the server sees the end and closes its side
    g_faults = WriteFaults{};
    return 0;
}
