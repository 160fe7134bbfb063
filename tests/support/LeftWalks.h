// Walks that do not end the usual way: a visitor left by longjmp (how a C host or an embedded
// interpreter escapes an error), and walks in coroutines of one thread (ucontext) that end in
// another order than they began.
#ifndef QV_TESTS_LEFT_WALKS_H
#define QV_TESTS_LEFT_WALKS_H

#include <csetjmp>
#include <cstddef>
#include <functional>
#include <vector>

#if defined(__linux__)
#include <ucontext.h>
#endif

namespace qvtest {

// Writes over the stack below the caller, where the frames of a walk left by longjmp were: what
// still pointed there then reads this pattern rather than the walk's old values.
[[gnu::noinline]] inline void ScribbleBelow() {
    volatile unsigned char junk[32768];
    for (std::size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xA5;
}

// Runs walk; a visitor that calls Leave() returns to here by longjmp. True when it left.
class Escape {
public:
    bool Run(void (*walk)(void*), void* arg) {
        if (setjmp(buf_) != 0) return true;
        walk(arg);
        return false;
    }
    [[noreturn]] void Leave() { longjmp(buf_, 1); }

private:
    std::jmp_buf buf_;
};

// Containers whose walk was left stay allocated for good: kept here, reachable, so that the leak
// check does not count them.
template <class Handle>
void KeepForGood(Handle h) {
    static auto* kept = new std::vector<Handle>;  // never destroyed: still reachable at exit
    kept->push_back(h);
}

#if defined(__linux__)
// One coroutine on the calling thread: Resume() runs body until it calls Yield() or returns.
class Coroutine {
public:
    explicit Coroutine(std::function<void(Coroutine&)> body) : body_(std::move(body)), stack_(256 * 1024) {
        getcontext(&self_);
        self_.uc_stack.ss_sp = stack_.data();
        self_.uc_stack.ss_size = stack_.size();
        self_.uc_link = &caller_;
        makecontext(&self_, reinterpret_cast<void (*)()>(&Entry), 2, Half(this, 0), Half(this, 1));
    }
    Coroutine(const Coroutine&) = delete;
    Coroutine& operator=(const Coroutine&) = delete;

    void Resume() { swapcontext(&caller_, &self_); }
    void Yield() { swapcontext(&self_, &caller_); }
    bool Done() const { return done_; }

private:
    static unsigned Half(Coroutine* c, int which) {
        const auto v = reinterpret_cast<unsigned long long>(c);
        return static_cast<unsigned>(which == 0 ? v : v >> 32);
    }
    static void Entry(unsigned lo, unsigned hi) {
        auto* c = reinterpret_cast<Coroutine*>((static_cast<unsigned long long>(hi) << 32) | lo);
        c->body_(*c);
        c->done_ = true;
    }

    std::function<void(Coroutine&)> body_;
    std::vector<char> stack_;
    ucontext_t self_{};
    ucontext_t caller_{};
    bool done_ = false;
};
#endif

}  // namespace qvtest

#endif
