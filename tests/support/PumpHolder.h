// A thread that holds the transport's pump (a layer above's hold, as the client's calls take it)
// from its start until Leave, for tests of what other threads' calls meet meanwhile.
#ifndef TESTS_SUPPORT_PUMPHOLDER_H
#define TESTS_SUPPORT_PUMPHOLDER_H

#include <atomic>
#include <chrono>
#include <thread>

#include "QVDT.h"

class PumpHolder {
public:
    PumpHolder()
        : thread_([this] {
              entered_.store(DTEnterPump() == 1 ? 1 : -1);
              while (!leave_.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
              if (entered_.load() == 1) DTLeavePump();
          }) {}
    ~PumpHolder() { Leave(); }
    PumpHolder(const PumpHolder&) = delete;
    PumpHolder& operator=(const PumpHolder&) = delete;
    // Whether the thread took the pump (it answers at once either way).
    bool Entered() {
        while (entered_.load() == 0) std::this_thread::yield();
        return entered_.load() == 1;
    }
    void Leave() {
        leave_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<int> entered_{0};
    std::atomic<bool> leave_{false};
    std::thread thread_;
};

#endif
