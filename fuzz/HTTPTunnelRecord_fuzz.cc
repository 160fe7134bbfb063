// Feeds arbitrary bytes as the body of a POST on a tunnel: the upstream leg must deliver at
// most one record that fits the receive buffer, or break the tunnel, and never wait past the
// end of the bytes. The sockets are socket pairs; the back end is the tests' scripted one.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HTTPTunnelHarness.h"

namespace {

constexpr DTDWORD kRcvMax = 4096;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// A connection of the protocol on one end of a new socket pair, the other end returned.
ConnPtr Accepted(httptest::TunnelServer& server, int* peer) {
    int sv[2];
    Check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    ProtPtr p = server.fake.Prot();
    ConnPtr c = p->DT->DTGetConnProc(p, DT_CONN_FREE, DT_SERVER_SIDE, nullptr);
    c->ConnID = DTMakeUnusedConnID(httptest::kProtocol);
    c->Status = DT_CONN_NEGOTIATE;
    c->SocketID = sv[0];
    *peer = sv[1];
    return c;
}

DTDetectResult Detect(ConnPtr c, const char* head) {
    char buf[256];
    const int n = static_cast<int>(std::strlen(head));
    std::memcpy(buf, head, static_cast<size_t>(n));
    return qvdt::http::HTTPDetect(c, buf, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;  // more than a socket pair buffers
    httptest::TunnelServer server(kRcvMax);
    int downPeer = -1, postPeer = -1;
    ConnPtr down = Accepted(server, &downPeer);
    Check(Detect(down, "GET /index.html?crap=1+0 HTTP/1.0\r\n\r\n") == DTDetectYes);
    down->GetProc = qvdt::http::HTTPGet;
    down->PutProc = qvdt::http::HTTPPut;
    down->DestroyProc = qvdt::http::HTTPDestroy;
    ConnPtr post = Accepted(server, &postPeer);
    // The POST names the tunnel's own key, drawn when its GET opened it.
    const long key = static_cast<qvdt::http::httpTunnelDataPtr>(down->TunnelData)->Key;
    Check(key > 0);
    const std::string head = "POST /index.html?crap=1+" + std::to_string(key) + " HTTP/1.0\r\n\r\n";
    Check(Detect(post, head.c_str()) == DTDetectDESTROY);
    Check(post->SocketID == -1);
    if (size > 0) Check(write(postPeer, data, size) == static_cast<ssize_t>(size));
    shutdown(postPeer, SHUT_WR);

    std::vector<char> rbuf(kRcvMax);
    int delivered = 0;
    for (int pass = 0; pass < 8; ++pass) {
        DTDWORD len = -1;
        const DTIOResult r = qvdt::http::HTTPGet(down, rbuf.data(), &len);
        if (r == DTIOBroken) break;
        if (r == DTIODone) {
            Check(len >= 0 && len <= kRcvMax && len + 3 <= static_cast<DTDWORD>(size));
            Check(std::memcmp(rbuf.data(), data + 3, static_cast<size_t>(len)) == 0);
            ++delivered;
        }
    }
    Check(delivered <= 1);
    close(downPeer);
    close(postPeer);
    return 0;
}
