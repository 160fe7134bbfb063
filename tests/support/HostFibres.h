// A Windows host that runs its work on fibres: threads made fibres that run the jobs handed to
// them, and a host fibre that a job enters on one thread and that may stop in the middle of its
// work (inside a callback of the library) to be resumed on another thread, as a host's scheduler
// does.
#ifndef TESTS_SUPPORT_HOSTFIBRES_H
#define TESTS_SUPPORT_HOSTFIBRES_H

#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace qvfibres {

// A thread made a fibre, running the jobs handed to it one at a time.
class FibreThread {
public:
    FibreThread() : thread_([this] { Loop(); }) {}
    ~FibreThread() {
        Run(nullptr);
        thread_.join();
    }
    // Runs job on the thread and waits for it; null ends the thread.
    void Run(std::function<void()> job) {
        std::unique_lock<std::mutex> g(lock_);
        job_ = std::move(job);
        pending_ = true;
        changed_.notify_all();
        changed_.wait(g, [this] { return !pending_; });
    }

private:
    void Loop() {
        const bool fibre = ConvertThreadToFiber(nullptr) != nullptr;
        for (;;) {
            std::unique_lock<std::mutex> g(lock_);
            changed_.wait(g, [this] { return pending_; });
            std::function<void()> job = std::move(job_);
            if (job) {
                if (fibre) {
                    job();
                } else {
                    ADD_FAILURE() << "ConvertThreadToFiber failed: " << GetLastError();
                }
            }
            pending_ = false;
            changed_.notify_all();
            if (!job) break;
        }
        if (fibre) ConvertFiberToThread();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool pending_ = false;
    std::thread thread_;
};

// A host fibre: each Enter, from a fibre of whichever thread, runs one job on it and comes back
// when the job ends or stops (Stop, from inside the job); Resume, from a fibre of whichever thread,
// goes on with a stopped job there.
class HostFibre {
public:
    HostFibre() : handle_(CreateFiber(0, Main, this)) {}
    ~HostFibre() { Delete(); }
    bool Made() const { return handle_ != nullptr; }
    void Enter(std::function<void()> job) {
        job_ = std::move(job);
        running_ = true;
        Resume();
    }
    // From inside the job: back to the fibre that entered or resumed it, until the next Resume.
    void Stop() { SwitchToFiber(back_); }
    void Resume() {
        back_ = GetCurrentFiber();
        SwitchToFiber(handle_);
    }
    // Whether the job has stopped rather than ended.
    bool Stopped() const { return running_; }
    // Deletes the fibre on the calling thread: its fibre-local objects are released there.
    void Delete() {
        if (handle_ != nullptr) DeleteFiber(handle_);
        handle_ = nullptr;
    }

private:
    static void WINAPI Main(void* self) {
        auto* f = static_cast<HostFibre*>(self);
        for (;;) {
            f->job_();
            f->running_ = false;
            SwitchToFiber(f->back_);
        }
    }
    void* handle_;
    void* back_ = nullptr;
    bool running_ = false;
    std::function<void()> job_;
};

}  // namespace qvfibres

#endif
