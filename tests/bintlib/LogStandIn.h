// A stand-in for the trace-logger process, for the application log's tests: it owns the System V
// message queue or the shared-memory ring that the log attaches to, and reads the messages back
// with their 44-byte header parsed. Every read waits at most a given time; the queue or ring is
// removed when the stand-in goes.
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SMLib.h"
#include "TestPeers.h"

namespace standin {

struct Message {
    uint64_t total;
    int16_t version;
    int64_t osid, market, env, master;
    uint16_t type;
    std::vector<char> body;
    std::vector<char> raw;

    template <class T>
    T At(size_t off) const {
        T v{};
        std::memcpy(&v, body.data() + off, sizeof v);
        return v;
    }
    std::string Text(size_t off) const { return std::string(body.data() + off); }
    std::string Bytes(size_t off, size_t n) const { return std::string(body.data() + off, n); }
};

inline std::optional<Message> Parse(const char* p, size_t n) {
    if (n < 44) return std::nullopt;
    Message m{};
    std::memcpy(&m.total, p, 8);
    std::memcpy(&m.version, p + 8, 2);
    std::memcpy(&m.osid, p + 10, 8);
    std::memcpy(&m.market, p + 18, 8);
    std::memcpy(&m.env, p + 26, 8);
    std::memcpy(&m.master, p + 34, 8);
    std::memcpy(&m.type, p + 42, 2);
    m.body.assign(p + 44, p + n);
    m.raw.assign(p, p + n);
    return m;
}

class Logger {
public:
    enum Kind { Queue, Ring };
    Logger(Kind kind, key_t key) : kind_(kind) {
        if (kind == Queue) qid_ = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
        else ring_ = SMLStart(1, static_cast<int>(key), 524288);
    }
    ~Logger() {
        if (qid_ >= 0) msgctl(qid_, IPC_RMID, nullptr);
        if (ring_ != nullptr) SMLStop(ring_, 0);
    }
    bool Ready() const { return qid_ >= 0 || ring_ != nullptr; }
    int QueueId() const { return qid_; }

    // The next message, waiting at most `wait` (stretched on a loaded machine).
    std::optional<Message> Next(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
        const auto deadline = std::chrono::steady_clock::now() + qvtest::Scaled(wait);
        do {
            if (kind_ == Queue) {
                const ssize_t n = msgrcv(qid_, &buf_, sizeof buf_.text, 0, IPC_NOWAIT);
                if (n >= 0) {
                    lastType_ = buf_.type;
                    return Parse(buf_.text, static_cast<size_t>(n));
                }
            } else {
                const int n = SMLRead(ring_, buf_.text, sizeof buf_.text);
                if (n > 0) return Parse(buf_.text, static_cast<size_t>(n));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }
    long LastQueueType() const { return lastType_; }

    // Fills the queue until the system refuses one more message; the count sent.
    int FillQueue() {
        int n = 0;
        struct {
            long type;
            char text[1024];
        } m{1, {}};
        while (msgsnd(qid_, &m, sizeof m.text, IPC_NOWAIT) == 0) ++n;
        return n;
    }

private:
    Kind kind_;
    int qid_ = -1;
    SMLPtr ring_ = nullptr;
    long lastType_ = 0;
    struct {
        long type;
        char text[16384];
    } buf_{};
};

}  // namespace standin
