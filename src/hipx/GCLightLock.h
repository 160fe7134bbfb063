// A lock for the short sections that every served row passes through (the answer ledger, the
// connections' identities): the pump takes them alone nearly always, since a module's answers
// from other threads are handed to it, so taking and giving back cost one atomic operation each,
// inline. Another thread that finds it taken sleeps on its word (a futex on Linux) until it is
// given back, as a mutex's waiter does; nothing is promised of the order in which waiters get it.
#ifndef HIPX_GCLIGHTLOCK_H
#define HIPX_GCLIGHTLOCK_H

#include <atomic>

namespace hipx {

class LightLock {
public:
    void lock() {
        int free = kFree;
        if (state_.compare_exchange_strong(free, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
            [[likely]]
            return;
        Wait();
    }
    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kWaited) [[unlikely]]
            state_.notify_one();
    }

private:
    static constexpr int kFree = 0, kTaken = 1, kWaited = 2;
    // Marked as waited for, so that whoever gives it back wakes a waiter; taken when it was free.
    [[gnu::noinline]] void Wait() {
        while (state_.exchange(kWaited, std::memory_order_acquire) != kFree)
            state_.wait(kWaited, std::memory_order_relaxed);
    }
    std::atomic<int> state_{kFree};
};

}  // namespace hipx

#endif
