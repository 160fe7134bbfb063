// Two threads walking one container at once under the readers' side of a lock, their walks
// ending in the other order than they began (A begins, B begins, A ends, B ends; the roles swap
// each round), while a third thread edits the container under the writers' side between rounds,
// waiting for the lock while the walks run. The usual way a host serialises a container that is
// mostly read.
#ifndef QV_TESTS_OVERLAPPING_WALKS_H
#define QV_TESTS_OVERLAPPING_WALKS_H

#include <atomic>
#include <barrier>
#include <functional>
#include <shared_mutex>
#include <thread>

namespace qvtest {

class OverlappingWalks {
public:
    // walk(role, visited): one walk of the container whose visitor calls visited() on every
    // visit; edit(round): changes made under the writers' lock after the round's walks.
    void Run(int rounds, const std::function<void(int role, const std::function<void()>& visited)>& walk,
             const std::function<void(int round)>& edit) {
        std::shared_mutex lock;
        std::barrier<> meet(3);
        auto reader = [&](int index) {
            for (int round = 0; round < rounds; ++round) {
                const int role = (index + round) % 2;
                lock.lock_shared();
                meet.arrive_and_wait();  // both readers hold the lock: the writer now waits for it
                bool first = true;
                walk(role, [&] {
                    if (!first) return;
                    first = false;
                    if (role == 0) {
                        began_[0].store(true);
                        WaitFor(began_[1]);
                    } else {
                        began_[1].store(true);
                        WaitFor(ended_);  // B's walk is still on the stack when A's has ended
                    }
                });
                if (role == 0) ended_.store(true);
                lock.unlock_shared();
                meet.arrive_and_wait();  // the writer has edited
            }
        };
        auto writer = [&] {
            for (int round = 0; round < rounds; ++round) {
                meet.arrive_and_wait();
                {
                    std::unique_lock<std::shared_mutex> exclusive(lock);
                    began_[0].store(false);
                    began_[1].store(false);
                    ended_.store(false);
                    edit(round);
                }
                meet.arrive_and_wait();
            }
        };
        std::thread a(reader, 0), b(reader, 1), w(writer);
        a.join();
        b.join();
        w.join();
    }

private:
    static void WaitFor(const std::atomic<bool>& flag) {
        while (!flag.load()) std::this_thread::yield();
    }

    std::atomic<bool> began_[2] = {false, false};
    std::atomic<bool> ended_{false};
};

}  // namespace qvtest

#endif
