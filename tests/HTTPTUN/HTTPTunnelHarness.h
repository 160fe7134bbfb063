// A serving side for the HTTP tunnel's tests: the transport with a scripted protocol whose
// connection close runs the tunnel's destroy (as the tunnelled back end does), a loopback
// listener whose accepted sockets go through byte-at-a-time detection, and the pump that reads
// and writes the tunnel's blocks. Also the independent Python client as a child process.
#ifndef TESTS_HTTPTUN_HTTPTUNNELHARNESS_H
#define TESTS_HTTPTUN_HTTPTUNNELHARNESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DTFakeBackEnd.h"
#include "DTHTTPTunnel.h"
#include "HTTPTunnel.h"
#include "QVDT.h"
#include "TestPeers.h"

namespace httptest {

constexpr DTDWORD kProtocol = 160;

// The counting pattern of the Python client's sendn/recvn steps.
inline std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

class TunnelServer {
public:
    // rcvMax: the protocol's receive buffer size; contentLength: the tunnel setting (-1: none).
    explicit TunnelServer(DTDWORD rcvMax = 65536, int contentLength = -1) {
        DTInit();
        trace = std::make_unique<dtfake::TraceCapture>(0);
        fake.table.CloseConnectionProc = CloseConnection;
        self() = this;
        fake.LoadInitOpen(rcvMax);
        DTLoadTunnel(GetHTTPTunnel());
        DTUseTunnel(kProtocol, 187);
        if (contentLength >= 0) {
            httpTunnelInfoRec info{};
            info.ContentLength = contentLength;
            DTSetTunnelInfo(kProtocol, 187, &info);
        }
        rbuf.resize(static_cast<size_t>(rcvMax));
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 16);
        fcntl(listener, F_SETFL, O_NONBLOCK);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~TunnelServer() {
        close(listener);
        trace.reset();
        while (DT != nullptr) DTShutDown();
        self() = nullptr;
    }
    TunnelServer(const TunnelServer&) = delete;
    TunnelServer& operator=(const TunnelServer&) = delete;

    // One pass: accept, detect, read one block of the tunnel, write the head of the queue.
    void Pump() {
        for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0;) {
            ProtPtr p = fake.Prot();
            ConnPtr c = p->DT->DTGetConnProc(p, DT_CONN_FREE, DT_SERVER_SIDE, nullptr);
            c->ConnID = DTMakeUnusedConnID(kProtocol);
            c->Status = DT_CONN_NEGOTIATE;
            c->SocketID = fd;
            if (sendBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
            discovering.push_back({c, {}});
        }
        for (auto it = discovering.begin(); it != discovering.end();) it = Discover(*it) ? discovering.erase(it) : it + 1;
        for (Other& o : others) EchoOther(o);
        if (tunnel == nullptr || broken) return;
        DTDWORD len = 0;
        const DTIOResult r = tunnel->GetProc(tunnel, rbuf.data(), &len);
        if (r == DTIODone) {
            got.emplace_back(rbuf.data(), static_cast<size_t>(len));
            if (echo) toPut.push_back(got.back());
        } else if (r == DTIOBroken) {
            broken = true;
            return;
        }
        if (!toPut.empty()) {
            std::string& block = toPut.front();
            const DTIOResult w = tunnel->PutProc(tunnel, block.data(), static_cast<int>(block.size()), 0);
            if (w == DTIODone) toPut.pop_front();
            if (w == DTIOBroken) broken = true;
        }
    }

    dtfake::FakeBackEnd fake{kProtocol};
    std::unique_ptr<dtfake::TraceCapture> trace;  // every debug line, from the start
    int listener = -1;
    int port = 0;
    ConnPtr tunnel = nullptr;  // the downstream leg, once detected
    bool broken = false;
    bool echo = true;
    int sendBuffer = 0;  // when set, the send buffer of every accepted socket
    std::vector<std::string> got;
    std::deque<std::string> toPut;
    std::function<void()> onDetected;
    std::vector<DTDWORD> closed;  // connections closed through the protocol, in order
    std::vector<std::pair<DTDWORD, DTDetectResult>> detections;
    // Tunnels detected after the first: they echo every block; what they received, in order.
    struct Other {
        ConnPtr conn;
        std::deque<std::string> toPut;
        bool broken = false;
    };
    std::vector<Other> others;
    std::vector<std::string> otherGot;

private:
    struct Pending {
        ConnPtr conn;
        std::string bytes;
    };

    static TunnelServer*& self() {
        static TunnelServer* s = nullptr;
        return s;
    }

    // The tunnelled back end's close: the tunnel's destroy while it has a state, the socket
    // closed while the connection still owns it.
    static DTDWORD CloseConnection(ProtPtr, ConnPtr c) {
        if (c->Status == DT_CONN_BROKEN) return -1;
        if (c->DestroyProc != nullptr && c->TunnelData != nullptr) c->DestroyProc(c, c->TunnelData);
        c->TunnelData = nullptr;
        if (c->SocketID != -1) close(static_cast<int>(c->SocketID));
        c->SocketID = -1;
        c->Status = DT_CONN_BROKEN;
        if (self() != nullptr) self()->closed.push_back(c->ConnID);
        return 0;
    }

    // Byte-at-a-time detection of one accepted socket; true when it is decided.
    bool Discover(Pending& d) {
        char buf[1100];
        for (;;) {
            pollfd p{static_cast<int>(d.conn->SocketID), POLLIN, 0};
            if (poll(&p, 1, 0) != 1) return false;
            char byte;
            if (d.bytes.size() + 2 >= sizeof buf || recv(p.fd, &byte, 1, 0) != 1) return Drop(d, DTDetectDESTROY);
            d.bytes.push_back(byte);
            std::memcpy(buf, d.bytes.data(), d.bytes.size());
            const DTDetectResult r = qvdt::http::HTTPDetect(d.conn, buf, static_cast<int>(d.bytes.size()));
            if (r == DTDetectMaybe) continue;
            if (r != DTDetectYes) return Drop(d, r);
            detections.emplace_back(d.conn->ConnID, r);
            d.conn->GetProc = qvdt::http::HTTPGet;
            d.conn->PutProc = qvdt::http::HTTPPut;
            d.conn->DestroyProc = qvdt::http::HTTPDestroy;
            d.conn->TunnelData = qvdt::http::HTTPCreate(d.conn);
            if (tunnel != nullptr) {
                others.push_back({d.conn, {}});
                return true;
            }
            tunnel = d.conn;
            if (onDetected) onDetected();
            return true;
        }
    }

    void EchoOther(Other& o) {
        if (o.broken) return;
        DTDWORD len = 0;
        const DTIOResult r = o.conn->GetProc(o.conn, rbuf.data(), &len);
        if (r == DTIODone) {
            otherGot.emplace_back(rbuf.data(), static_cast<size_t>(len));
            o.toPut.push_back(otherGot.back());
        }
        if (r == DTIOBroken) o.broken = true;
        if (o.broken || o.toPut.empty()) return;
        const DTIOResult w = o.conn->PutProc(o.conn, o.toPut.front().data(), static_cast<int>(o.toPut.front().size()), 0);
        if (w == DTIODone) o.toPut.pop_front();
        if (w == DTIOBroken) o.broken = true;
    }

    bool Drop(Pending& d, DTDetectResult r) {
        detections.emplace_back(d.conn->ConnID, r);
        CloseConnection(fake.Prot(), d.conn);
        return true;
    }

    std::vector<Pending> discovering;
    std::vector<char> rbuf;
};

// The Python tunnel client playing a script against the server; its output lines collected.
class Client {
public:
    Client(int port, const std::vector<std::string>& steps) {
        const char* script = std::getenv("QV_HTTP_TUNNEL_CLIENT");
        if (script == nullptr) return;
        std::vector<std::string> args{qvtest::Python(), script, "--run", "127.0.0.1", std::to_string(port)};
        args.insert(args.end(), steps.begin(), steps.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out = fds[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
    }
    ~Client() {
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    static bool Available() { return std::getenv("QV_HTTP_TUNNEL_CLIENT") != nullptr; }

    // Pumps the server (anything with a Pump()) until the client ends; false when it did not
    // within the time (scaled by QV_TEST_TIME_SCALE).
    template <class Server>
    bool RunWith(Server& server, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(limit);
        while (pid > 0 && !exited && std::chrono::steady_clock::now() < end) {
            server.Pump();
            if (!Poll()) poll(nullptr, 0, 1);
        }
        Drain();
        return exited;
    }

    // Takes what the client printed and whether it ended, without waiting: for a test that runs
    // several clients against one server.
    bool Poll() {
        Drain();
        int status = 0;
        if (pid > 0 && !exited && waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            Drain();
        }
        return exited;
    }

    std::string output;
    int exitCode = -1;

private:
    void Drain() {
        char chunk[4096];
        ssize_t n;
        while (out >= 0 && (n = read(out, chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<size_t>(n));
    }
    pid_t pid = -1;
    int out = -1;
    bool exited = false;
};

}  // namespace httptest

#endif
