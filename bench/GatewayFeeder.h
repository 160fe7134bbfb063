// A gateway stand-in for the whole-road benchmarks: a thread serving loopback that logs the host
// in and then writes pre-encoded OSP blocks of updates from memory as fast as the socket takes
// them, so that the library, not the feeder, is what is measured. Every byte it sends comes from
// bench/GatewayFeeder.fixture, made once by the gateway test peer's encoders
// (bench/feeder_fixture.py), never by the library: the negotiation and channel answers, the login
// answer, subscription and transaction answers with the request's fields copied into their slots,
// and full blocks of updates. It reads only what it must to answer: block and packet headers and
// a request's class id.
#ifndef BENCH_GATEWAYFEEDER_H
#define BENCH_GATEWAYFEEDER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace benchfeed {

inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline uint32_t Word(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}
inline void PutWord(char* p, uint32_t v) {
    v = htonl(v);
    std::memcpy(p, &v, 4);
}

// The fixture file: named blocks and the slots to fill in them.
struct Fixture {
    struct Copy {
        uint32_t reqClass;
        long src, dst, len;
    };
    std::map<std::string, std::string> blocks;
    std::map<std::string, std::vector<Copy>> copies;
    std::map<std::string, long> counters;
    std::map<std::string, std::vector<long>> keys;
    std::map<std::string, int> strides;
    std::map<std::string, std::string> masks;
    bool ok = false;

    static std::string Unhex(const std::string& h) {
        std::string out(h.size() / 2, '\0');
        for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<char>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
        return out;
    }
    explicit Fixture(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind, name;
            if (!(words >> kind >> name) || kind[0] == '#') continue;
            if (kind == "block" || kind == "mask") {
                std::string hex;
                words >> hex;
                (kind == "block" ? blocks : masks)[name] = Unhex(hex);
            } else if (kind == "copy") {
                Copy c{};
                words >> c.reqClass >> c.src >> c.dst >> c.len;
                copies[name].push_back(c);
            } else if (kind == "count") {
                words >> counters[name];
            } else if (kind == "key") {
                long off;
                while (words >> off) keys[name].push_back(off);
            } else if (kind == "stride") {
                words >> strides[name];
            }
        }
        ok = blocks.count("open_res") && blocks.count("login_res") && blocks.count("update_plain");
    }
};

inline const Fixture& TheFixture() {
    static Fixture f(QV_FEEDER_FIXTURE);
    return f;
}

inline int ListenLoopback(int* port) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(l, 64) != 0) {
        close(l);
        return -1;
    }
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return l;
}

inline int ConnectLoopback(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// The feeder: one thread, one poll loop over its listener and its connections. Commands come from
// other threads under a mutex and wake the loop through a pipe. Updates go to the newest
// connection that opened a channel (a bare socket writing requests never receives them).
class GatewayFeeder {
public:
    // Called on the feeder's thread when a transaction request (98 or 112) arrives: its TID.UPD1
    // word (the identifier's sequence) and the time it was read.
    std::function<void(uint32_t seq, int64_t ns)> onTransaction;

    GatewayFeeder() : fx_(TheFixture()) {
        if (!fx_.ok || pipe(wake_) != 0) return;
        listener_ = ListenLoopback(&port_);
        if (listener_ < 0) return;
        thread_ = std::thread([this] { Loop(); });
    }
    ~GatewayFeeder() {
        stop_ = true;
        Wake();
        if (thread_.joinable()) thread_.join();
        for (auto& c : conns_) close(c->fd);
        if (listener_ >= 0) close(listener_);
        if (wake_[0] >= 0) close(wake_[0]), close(wake_[1]);
    }
    bool ok() const { return listener_ >= 0 && fx_.ok; }
    int Port() const { return port_; }

    // The update form the next Stream sends ("update_plain", "update_masked" or "query_rows"), to
    // subscription (or query) key: its key slots are filled once here, not per block. Only between flows: the blocks of
    // an earlier Stream must all have been delivered.
    void Form(const std::string& form, uint32_t key) {
        std::lock_guard<std::mutex> g(mu_);
        const std::string& blk = fx_.blocks.at(form);
        chunk_.clear();
        for (int i = 0; i < kChunkBlocks; i++) chunk_ += blk;
        for (int i = 0; i < kChunkBlocks; i++)
            for (long off : fx_.keys.at(form)) PutWord(&chunk_[static_cast<size_t>(i) * blk.size() + off], key);
        blockLen_ = blk.size();
        perBlock_ = fx_.strides.at(form);
    }
    int UpdatesPerBlock() const { return perBlock_; }
    // Queues n more blocks of updates on the newest connection.
    void Stream(long blocks) {
        {
            std::lock_guard<std::mutex> g(mu_);
            pendingBlocks_ += blocks;
        }
        Wake();
    }
    // Connections accepted so far.
    long Accepted() const { return accepted_.load(); }

private:
    static constexpr int kChunkBlocks = 4;  // a write takes up to four blocks (about 32 KB)
    struct Conn {
        int fd;
        std::string in;
        std::string answers;     // whole answer blocks waiting, written between update blocks
        size_t answersAt = 0;
        long blocksLeft = 0;     // update blocks still to write
        size_t blockAt = 0;      // bytes of the current update block already written
        size_t chunkAt = 0;      // where in the chunk the current block starts
        uint32_t subKeys = 0;
        bool channel = false;    // a channel was opened: updates may go here
    };

    void Wake() {
        const char c = 1;
        if (wake_[1] >= 0 && write(wake_[1], &c, 1) < 0) {
        }
    }

    void Loop() {
        std::vector<pollfd> fds;
        while (!stop_) {
            fds.clear();
            fds.push_back({listener_, POLLIN, 0});
            fds.push_back({wake_[0], POLLIN, 0});
            {
                std::lock_guard<std::mutex> g(mu_);
                Conn* target = nullptr;
                for (auto& c : conns_)
                    if (c->channel) target = c.get();
                if (pendingBlocks_ > 0 && target != nullptr) {
                    target->blocksLeft += pendingBlocks_;
                    pendingBlocks_ = 0;
                }
            }
            for (auto& c : conns_) {
                const bool out = c->answersAt < c->answers.size() || c->blocksLeft > 0;
                fds.push_back({c->fd, static_cast<short>(POLLIN | (out ? POLLOUT : 0)), 0});
            }
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            if (fds[1].revents & POLLIN) {
                char b[64];
                if (read(wake_[0], b, sizeof b) < 0) {
                }
            }
            if (fds[0].revents & POLLIN) Accept();
            for (size_t i = 2; i < fds.size(); i++) {
                Conn& c = *conns_[i - 2];
                bool alive = true;
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) alive = Read(c);
                if (alive && (fds[i].revents & POLLOUT)) alive = Write(c);
                if (!alive) {
                    close(c.fd);
                    c.fd = -1;
                }
            }
            for (size_t i = 0; i < conns_.size();)
                if (conns_[i]->fd < 0)
                    conns_.erase(conns_.begin() + static_cast<long>(i));
                else
                    i++;
        }
    }

    void Accept() {
        const int s = accept(listener_, nullptr, nullptr);
        if (s < 0) return;
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
        auto c = std::make_unique<Conn>();
        c->fd = s;
        conns_.push_back(std::move(c));
        accepted_++;
    }

    bool Read(Conn& c) {
        char b[65536];
        const ssize_t r = read(c.fd, b, sizeof b);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (r < 0) return true;
        const int64_t now = NowNs();
        c.in.append(b, static_cast<size_t>(r));
        size_t at = 0;
        while (c.in.size() - at >= 8) {
            const size_t body = Word(&c.in[at]);
            if (body > 65536) return false;
            if (c.in.size() - at < 8 + body) break;
            Block(c, c.in.data() + at, 8 + body, now);
            at += 8 + body;
        }
        c.in.erase(0, at);
        return true;
    }

    // One block from the host: control PDUs on channel 0, gateway requests on the others.
    void Block(Conn& c, const char* blk, size_t len, int64_t now) {
        const uint32_t packets = Word(blk + 4) & 0x7FFF;
        size_t at = 8;
        for (uint32_t i = 0; i < packets && at + 12 <= len; i++) {
            const uint32_t type = Word(blk + at), channel = Word(blk + at + 4), plen = Word(blk + at + 8);
            const char* data = blk + at + 12;
            at += 12 + plen;
            if (at > len || plen < 4) return;
            if (channel == 0 && type == 1) {
                const uint32_t pdu = Word(data);
                if (pdu == 1) Answer(c, "open_res", nullptr, 0);
                if (pdu == 4) {
                    c.channel = true;
                    Answer(c, "channel_res", nullptr, 0);
                }
                continue;
            }
            const uint32_t cls = Word(data);
            if (cls == 100) Answer(c, "login_res", data, plen);
            if (cls == 120) Answer(c, "sub_res", data, plen);
            if (cls == 135) Answer(c, "query_res", data, plen);
            if (cls == 98 || cls == 112) {
                if (onTransaction && plen >= 36) onTransaction(Word(data + 32), now);
                Answer(c, "tx_res", data, plen);
            }
        }
    }

    void Answer(Conn& c, const std::string& name, const char* req, size_t reqLen) {
        std::string blk = fx_.blocks.at(name);
        const uint32_t cls = req != nullptr ? Word(req) : 0;
        auto copies = fx_.copies.find(name);
        if (copies != fx_.copies.end())
            for (const auto& cp : copies->second) {
                if (cp.reqClass != cls) continue;
                const long src = cp.src < 0 ? static_cast<long>(reqLen) + cp.src : cp.src;
                if (src < 0 || src + cp.len > static_cast<long>(reqLen)) continue;
                std::memcpy(&blk[static_cast<size_t>(cp.dst)], req + src, static_cast<size_t>(cp.len));
            }
        auto counter = fx_.counters.find(name);
        if (counter != fx_.counters.end()) PutWord(&blk[static_cast<size_t>(counter->second)], ++c.subKeys);
        c.answers += blk;
        Write(c);
    }

    // Writes what the socket takes: answers between update blocks, then update blocks from the
    // chunk, several per write. False when the connection is gone.
    bool Write(Conn& c) {
        for (;;) {
            if (c.blockAt == 0 && c.answersAt < c.answers.size()) {
                const ssize_t w = write(c.fd, c.answers.data() + c.answersAt, c.answers.size() - c.answersAt);
                if (w < 0) return errno == EAGAIN || errno == EINTR;
                c.answersAt += static_cast<size_t>(w);
                if (c.answersAt < c.answers.size()) return true;
                c.answers.clear();
                c.answersAt = 0;
            }
            if (c.blocksLeft == 0 || blockLen_ == 0) return true;
            // From the current block to the chunk's end, no further than the blocks left.
            const size_t blocksHere = std::min<size_t>(static_cast<size_t>(c.blocksLeft),
                                                       kChunkBlocks - c.chunkAt / blockLen_);
            const size_t len = blocksHere * blockLen_ - c.blockAt;
            const ssize_t w = write(c.fd, chunk_.data() + c.chunkAt + c.blockAt, len);
            if (w < 0) return errno == EAGAIN || errno == EINTR;
            size_t done = c.blockAt + static_cast<size_t>(w);
            c.blocksLeft -= static_cast<long>(done / blockLen_);
            c.chunkAt = (c.chunkAt + done / blockLen_ * blockLen_) % chunk_.size();
            c.blockAt = done % blockLen_;
            if (static_cast<size_t>(w) < len) return true;
        }
    }

    const Fixture& fx_;
    int listener_ = -1, port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<long> accepted_{0};
    std::mutex mu_;
    long pendingBlocks_ = 0;
    std::string chunk_;
    size_t blockLen_ = 0;
    int perBlock_ = 0;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::thread thread_;
};

}  // namespace benchfeed

#endif
