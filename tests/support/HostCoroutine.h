// A host's coroutine on a POSIX system (ucontext): a job entered on the calling thread that may
// stop in the middle of its work (inside a callback of the library) and be resumed later, on
// that thread or another, as a host's scheduler does with its coroutines.
#ifndef TESTS_SUPPORT_HOSTCOROUTINE_H
#define TESTS_SUPPORT_HOSTCOROUTINE_H

#include <ucontext.h>

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace qvtest {

class HostCoroutine {
public:
    HostCoroutine() : owned_(256 * 1024), stack_(owned_.data()), size_(owned_.size()) {}
    // On a stack the caller gives: an array in one of its frames, as in makecontext(3)'s example,
    // so that the coroutine's frames lie inside the thread's own stack.
    HostCoroutine(char* stack, std::size_t size) : stack_(stack), size_(size) {}
    HostCoroutine(const HostCoroutine&) = delete;
    HostCoroutine& operator=(const HostCoroutine&) = delete;
    bool Made() const { return true; }
    // Runs job on the coroutine's stack until it ends or stops.
    void Enter(std::function<void()> job) {
        job_ = std::move(job);
        running_ = true;
        getcontext(&own_);
        own_.uc_stack.ss_sp = stack_;
        own_.uc_stack.ss_size = size_;
        own_.uc_link = nullptr;
        makecontext(&own_, reinterpret_cast<void (*)()>(&HostCoroutine::Main), 0);
        current_ = this;
        swapcontext(&back_, &own_);
    }
    // From inside the job: back to whoever entered or resumed it last.
    void Stop() { swapcontext(&own_, &back_); }
    // Goes on with a stopped job, on the calling thread.
    void Resume() { swapcontext(&back_, &own_); }
    // Whether the job stopped before its end (HostFibre's call of that name, on Windows).
    bool Stopped() const { return running_; }

private:
    static void Main() {
        HostCoroutine* c = current_;
        c->job_();
        c->running_ = false;
        setcontext(&c->back_);
    }
    static inline HostCoroutine* current_ = nullptr;
    std::vector<char> owned_;
    char* stack_;
    std::size_t size_;
    ucontext_t own_{}, back_{};
    bool running_ = false;
    std::function<void()> job_;
};

}  // namespace qvtest

#endif
