// The Python OSP peer as a separate process: commands go to its stdin, events come back one per
// line on its stdout; every wait runs the transport's pump and ends at a deadline. Under wine
// the peer is started natively by the relay the test runs under (tests/support/peer_relay.py),
// and its lines travel over a loopback connection to the relay.
#ifndef TESTS_QVDT_OSPTCP_OSPPEERPROCESS_H
#define TESTS_QVDT_OSPTCP_OSPPEERPROCESS_H

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QVDT.h"
#include "TestPeers.h"

namespace osptest {

// An event that the transport handed to a protocol interposer.
struct Event {
    DTDWORD type, connID;
    std::string data;
};

// The events recorded by RecordEvent, in order.
inline std::vector<Event>& Events() {
    static std::vector<Event> events;
    return events;
}

// A protocol interposer that records every event.
inline DTDWORD RecordEvent(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD, DTDWORD ConnID, DTDWORD) {
    Events().push_back({Type, ConnID, std::string(static_cast<const char*>(Data), Data != nullptr ? DataLen : 0)});
    return 0;
}

class PeerProcess {
public:
    // scriptEnv names the environment variable that holds the peer's path (defaultScript without it).
    explicit PeerProcess(const std::vector<std::string>& args, const char* scriptEnv = "QV_OSP_PEER",
                         const char* defaultScript = "osp_peer.py") {
        const char* python = qvtest::Python();
        const char* script = std::getenv(scriptEnv);
#if defined(_WIN32)
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
        started_ = true;
        const char* port = std::getenv("QV_PEER_RELAY_PORT");
        if (port == nullptr) return;
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u_short>(std::atoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (s != INVALID_SOCKET) closesocket(s);
            return;
        }
        relay_ = s;
        std::string spawn = std::string("SPAWN\t") + python + "\t" + (script ? script : defaultScript);
        for (const auto& arg : args) spawn += "\t" + arg;
        Cmd(spawn);
    }
    ~PeerProcess() {
        // Closing the connection ends the peer (the relay kills one that does not end in time).
        if (relay_ != INVALID_SOCKET) closesocket(relay_);
        if (started_) WSACleanup();
    }
#else
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv{const_cast<char*>(python),
                                    const_cast<char*>(script ? script : defaultScript)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~PeerProcess() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            // Closing stdin ends the peer; it is killed only if it does not end in time.
            for (const auto end = qvtest::DeadlineIn(std::chrono::seconds(2));
                 waitpid(pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < end;)
                usleep(10000);
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (out_ >= 0) close(out_);
    }
#endif
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    void Cmd(const std::string& line) {
        const std::string l = line + "\n";
#if defined(_WIN32)
        for (size_t done = 0; relay_ != INVALID_SOCKET && done < l.size();) {
            const int n = send(relay_, l.data() + done, static_cast<int>(l.size() - done), 0);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
        // The relay says when the peer's stdin has the line: only then may data that the
        // command prepares the peer for go out, as after a write to a pipe.
        const long want = ++sent_;
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(10));
        while (acked_ < want && relay_ != INVALID_SOCKET && std::chrono::steady_clock::now() < end) {
            ReadWaiting();
            if (acked_ < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
#else
        if (write(in_, l.data(), l.size()) < 0) return;
#endif
    }

    // The first event line starting with prefix, running the pump meanwhile; "" at the deadline
    // (scaled by QV_TEST_TIME_SCALE). With pump false the transport is left to another thread.
    std::string Wait(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(15),
                     bool pump = true) {
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(limit);
        while (std::chrono::steady_clock::now() < end) {
            for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                seen.push_back(line);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            Pump(std::chrono::milliseconds(1), pump);
        }
        return "";
    }

    // Runs the pump while reading what the peer says, for about the given time.
    void Pump(std::chrono::milliseconds span, bool pump = true) {
        const auto end = std::chrono::steady_clock::now() + span;
        do {
            ReadWaiting();
            if (pump) {
                pump_step ? pump_step() : (void)DTRun();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } while (std::chrono::steady_clock::now() < end);
    }

    // Runs the pump until cond holds or the deadline (scaled) passes; answers cond().
    bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(limit);
        while (!cond() && std::chrono::steady_clock::now() < end) Pump(std::chrono::milliseconds(0));
        return cond();
    }

    std::vector<std::string> seen;
    // One pass of whatever drives the connection (the transport's pump unless set).
    std::function<void()> pump_step;

private:
    // What the peer has written and nobody read yet, into buf_, without waiting.
    void ReadWaiting() {
        char b[4096];
#if defined(_WIN32)
        if (relay_ == INVALID_SOCKET) return;
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(relay_, &rd);
        timeval none{0, 0};
        if (select(0, &rd, nullptr, nullptr, &none) > 0) {
            const int n = recv(relay_, b, sizeof b, 0);
            if (n > 0) {
                raw_.append(b, static_cast<size_t>(n));
            } else {  // the relay or the peer is gone: nothing more will come
                closesocket(relay_);
                relay_ = INVALID_SOCKET;
            }
        }
        // Whole lines go to buf_, the relay's acknowledgements are counted.
        static const std::string kAck = "\x06relay";
        for (size_t nl; (nl = raw_.find('\n')) != std::string::npos;) {
            if (raw_.compare(0, nl, kAck) == 0) ++acked_;
            else buf_.append(raw_, 0, nl + 1);
            raw_.erase(0, nl + 1);
        }
#else
        struct pollfd p = {out_, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            const ssize_t n = read(out_, b, sizeof b);
            if (n > 0) buf_.append(b, static_cast<size_t>(n));
        }
#endif
    }

#if defined(_WIN32)
    bool started_ = false;
    SOCKET relay_ = INVALID_SOCKET;
    std::string raw_;        // what the relay sent, not yet split into lines
    long sent_ = 0, acked_ = 0;  // command lines sent and acknowledged
#else
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
#endif
    std::string buf_;
};

}  // namespace osptest

#endif
