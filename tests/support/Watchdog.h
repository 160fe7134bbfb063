// Ends the process with a line if what it watches has not come back by its deadline (60 s,
// scaled): a call that waits for ever fails the test at once instead of holding it until ctest's
// time-out.
#ifndef TESTS_SUPPORT_WATCHDOG_H
#define TESTS_SUPPORT_WATCHDOG_H

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "TestPeers.h"

namespace qvtest {

class Watchdog {
  public:
    explicit Watchdog(const char* what)
        : thread_([this, what] {
              const auto end = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(60));
              while (!done_.load()) {
                  if (std::chrono::steady_clock::now() > end) {
                      std::fprintf(stderr, "HANG: %s never returned\n", what);
                      std::fflush(stderr);
                      std::_Exit(3);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~Watchdog() {
        done_.store(true);
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace qvtest

#endif
