// The library's per-thread objects: qvthread::ThreadOwn<T>() is the calling thread's own T,
// made on the thread's first call and destroyed when the thread ends.
//
// On Linux that is a plain thread_local, as cheap as one. The Windows build cannot keep an
// object with a destructor in a thread_local: mingw-w64 emulates thread-local storage, and at a
// thread's end winpthreads releases that storage from one key destructor while libstdc++ runs the
// C++ destructors from another, so a destructor may write released memory. There the object
// lives on the heap, on a fibre-local slot whose callback Windows runs when the thread ends; the
// emulated storage holds none of it (a destructor that touches a plain thread_local gets that
// thread's storage, made again if it was released). Every other thread_local of the library must
// be trivially destructible on Windows: its build refuses an object that registers a
// thread-local destructor (cmake/CheckThreadLocals.cmake).
//
// The object's destructor may run on another thread, at the library's end, for a thread still
// running (the slot is freed then, so that no callback points into an unloaded library); it must
// take no lock, since Windows runs the callbacks under its own. T (or Tag) is a type of the
// caller's own: two uses of one pair share one object.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qvthread {

#if defined(_WIN32)

template <class T, class Tag>
struct OwnSlot {
    static void WINAPI Release(void* own) { delete static_cast<T*>(own); }

    DWORD index = FlsAlloc(Release);
    ~OwnSlot() {
        if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
        // A thread still running after the library's end takes the slotless road below instead of
        // a released slot.
        index = FLS_OUT_OF_INDEXES;
    }
};

// Null only when memory runs out. A call on a thread whose slots Windows has already released
// (host code at the thread's very end) makes an object that is never freed, rather than reach the
// released one.
template <class T, class Tag = T>
T* ThreadOwn() {
    static OwnSlot<T, Tag> slot;
    if (slot.index == FLS_OUT_OF_INDEXES) {
        // No slot left in the process: this thread's object is kept for good rather than freed
        // from released storage.
        constinit thread_local T* kept = nullptr;
        if (kept == nullptr) kept = new (std::nothrow) T();
        return kept;
    }
    if (auto* own = static_cast<T*>(FlsGetValue(slot.index))) [[likely]]
        return own;
    T* made = new (std::nothrow) T();
    if (made != nullptr && FlsSetValue(slot.index, made) == 0) {
        delete made;
        return nullptr;
    }
    return made;
}

// State a call carries from its start to its end, across host code it runs (counts of calls in
// progress, marks of what runs below): qvthread::CallOwn<T>() is the caller's own T. A host on
// Windows may move a fibre to another thread inside a callback, and the call then ends there: the
// object is the fibre's (fibre-local; a thread that is no fibre has one of its own). T must be
// trivially destructible and start as T{}.
//
// Should memory run out at a fibre's first use, the fibre uses its thread's object, and so does
// every later fibre on that thread that had none yet (as without fibres): a call that starts and
// ends on one object stays sound, a fibre that then moves does not.
template <class T, class Tag = T>
T& CallOwn() {
    static_assert(std::is_trivially_destructible_v<T>);
    static OwnSlot<T, Tag> slot;
    constinit thread_local bool fellBack = false;
    constinit thread_local T kept{};
    if (slot.index != FLS_OUT_OF_INDEXES) [[likely]] {
        if (auto* own = static_cast<T*>(FlsGetValue(slot.index))) [[likely]]
            return *own;
        if (!fellBack) {
            if (T* made = new (std::nothrow) T{}) {
                if (FlsSetValue(slot.index, made) != 0) return *made;
                delete made;
            }
            fellBack = true;
        }
    }
    return kept;
}

// Whether a call may end on another thread than it started on.
inline constexpr bool kCallsMayMoveThreads = true;

// A recursive lock held by a call across the host code it runs: owned by the caller's fibre, so a
// fibre moved to another thread meanwhile still holds it there and lets it go from there (a
// thread's own lock would be left held for good). Waiters sleep; the inner lock is held only
// for the bookkeeping.
class CallLock {
public:
    void lock() {
        const void* me = &CallOwn<Owner>();
        std::unique_lock<std::mutex> g(inner_);
        if (owner_ == me) {
            ++depth_;
            return;
        }
        free_.wait(g, [this] { return owner_ == nullptr; });
        owner_ = me;
        depth_ = 1;
    }
    void unlock() {
        std::lock_guard<std::mutex> g(inner_);
        if (--depth_ == 0) {
            owner_ = nullptr;
            free_.notify_one();
        }
    }

private:
    struct Owner {
        char mark;
    };
    std::mutex inner_;
    std::condition_variable free_;
    const void* owner_ = nullptr;
    unsigned long depth_ = 0;
};

#else

// Never null here.
template <class T, class Tag = T>
T* ThreadOwn() {
    thread_local T own;
    return &own;
}

// See above. On Linux a call ends on the thread it started on: a plain thread_local, reached
// through the build's TLS descriptors (no static TLS reserve needed, so the library still loads
// with dlopen). Callers that use it at a call's start and end keep the reference between.
template <class T, class Tag = T>
[[gnu::always_inline]] inline T& CallOwn() {
    static_assert(std::is_trivially_destructible_v<T>);
    constinit static thread_local T own{};
    return own;
}

inline constexpr bool kCallsMayMoveThreads = false;

// See above: a call ends on the thread it started on, whose own lock serves.
using CallLock = std::recursive_mutex;

#endif

// A buffer of at least size bytes for the length of one use: the thread's own, grown to the
// largest asked for and kept, or, for a use nested inside another on the same thread (host code
// run from a send), one of its own. data() is null when memory runs out. Tag: a type of the
// caller's own, one buffer per thread for each.
template <class Tag>
class ThreadBuffer {
public:
    explicit ThreadBuffer(size_t size) {
        Kept* mine = ThreadOwn<Kept, Tag>();
        if (mine != nullptr && !mine->busy) {
            if (mine->size < size) {
                mine->data.reset(new (std::nothrow) char[size]);
                mine->size = mine->data ? size : 0;
            }
            data_ = mine->data.get();
            busy_ = &mine->busy;
            mine->busy = true;
        } else {
            own_.reset(new (std::nothrow) char[size]);
            data_ = own_.get();
        }
    }
    ~ThreadBuffer() {
        if (busy_ != nullptr) *busy_ = false;
    }
    ThreadBuffer(const ThreadBuffer&) = delete;
    ThreadBuffer& operator=(const ThreadBuffer&) = delete;
    char* data() const { return data_; }

private:
    struct Kept {
        std::unique_ptr<char[]> data;
        size_t size = 0;
        bool busy = false;
    };
    char* data_ = nullptr;
    bool* busy_ = nullptr;
    std::unique_ptr<char[]> own_;
};

}  // namespace qvthread
