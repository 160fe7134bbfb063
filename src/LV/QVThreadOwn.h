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

#include <atomic>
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

#endif

// A recursive lock that a call holds across the host code it runs (the class dispatcher's), and
// that a nested call on the same thread enters again. Between Enter and Leave the holder brackets
// each piece of host code with Pause and Resume.
//
// On Linux a call stays on its thread: the thread holds the lock, as a recursive mutex.
//
// On Windows the holder is the caller's fibre, so that a fibre moved to another thread inside the
// host code still holds the lock there and lets it go from there. Another fibre of a thread on
// which every holder last ran enters too, as a nested call would: those holders are parked on
// this thread (a thread runs one fibre at a time) and only this thread may resume them, so
// waiting for them would be for ever. A caller on another thread waits until the holders have
// left. Whatever the holders' threads, only one of them runs the lock's code at a time (between
// Enter or Resume and Pause or Leave, where no host code runs): a moved holder that comes back
// while a fibre of its old thread is inside waits the short while that one needs.
//
// A call that waits for another thread (that may need this lock) lets it go meanwhile:
// qvthread::CallLocksLetGo.
class CallLock {
public:
    CallLock() {
        next_ = Chain();
        Chain() = this;  // locks are made at the library's start, before any thread calls
    }
    CallLock(const CallLock&) = delete;
    CallLock& operator=(const CallLock&) = delete;

#if defined(_WIN32)
    // False, with nothing held, when so many fibres of this thread hold the lock already that
    // there is no room left to note one more (the caller refuses its call).
    bool Enter() {
        const void* me = &CallOwn<Owner>();
        const DWORD here = GetCurrentThreadId();
        std::unique_lock<std::mutex> g(inner_);
        Holder* mine = Find(me);
        if (mine == nullptr) {
            free_.wait(g, [&] { return AllOn(here) && running_ == nullptr; });
            if (count_ == kHolders) return false;
            mine = &holders_[count_++];
            *mine = Holder{me, here, 0};
        } else {
            mine->thread = here;
            free_.wait(g, [&] { return running_ == nullptr; });
        }
        ++mine->depth;
        running_ = me;
        return true;
    }
    void Leave() {
        const void* me = &CallOwn<Owner>();
        std::lock_guard<std::mutex> g(inner_);
        if (running_ == me) running_ = nullptr;
        if (Holder* mine = Find(me); mine != nullptr && --mine->depth == 0) *mine = holders_[--count_];
        free_.notify_all();
    }
    void Pause() {
        std::lock_guard<std::mutex> g(inner_);
        running_ = nullptr;
        free_.notify_all();
    }
    void Resume() {
        const void* me = &CallOwn<Owner>();
        std::unique_lock<std::mutex> g(inner_);
        if (Holder* mine = Find(me); mine != nullptr) mine->thread = GetCurrentThreadId();
        free_.wait(g, [&] { return running_ == nullptr; });
        running_ = me;
    }
    // From host code the caller runs while holding the lock (or not): lets go of every hold, giving
    // how many there were; Retake takes that many again.
    unsigned long LetGo() {
        const void* me = &CallOwn<Owner>();
        std::lock_guard<std::mutex> g(inner_);
        Holder* mine = Find(me);
        if (mine == nullptr) return 0;
        const unsigned long depth = mine->depth;
        *mine = holders_[--count_];
        free_.notify_all();
        return depth;
    }
    void Retake(unsigned long depth) {
        if (depth == 0) return;
        const void* me = &CallOwn<Owner>();
        const DWORD here = GetCurrentThreadId();
        std::unique_lock<std::mutex> g(inner_);
        // Room is sure: this caller's place was given up and no holder of this thread was added
        // meanwhile but by this thread, which was waiting.
        free_.wait(g, [&] { return AllOn(here) && running_ == nullptr && count_ < kHolders; });
        holders_[count_++] = Holder{me, here, depth};
    }

private:
    struct Owner {
        char mark;
    };
    struct Holder {
        const void* owner;
        DWORD thread;  // where the holder last entered or resumed
        unsigned long depth;
    };
    static constexpr int kHolders = 64;
    Holder* Find(const void* me) {
        for (int i = 0; i < count_; ++i)
            if (holders_[i].owner == me) return &holders_[i];
        return nullptr;
    }
    bool AllOn(DWORD thread) const {
        for (int i = 0; i < count_; ++i)
            if (holders_[i].thread != thread) return false;
        return true;
    }
    std::mutex inner_;
    std::condition_variable free_;
    Holder holders_[kHolders] = {};
    int count_ = 0;
    const void* running_ = nullptr;  // the holder running the lock's code, null while all run host code
#else
    bool Enter() {
        const void* me = &CallOwn<Owner>();
        if (owner_.load(std::memory_order_relaxed) != me) {
            mutex_.lock();
            owner_.store(me, std::memory_order_relaxed);
        }
        ++depth_;
        return true;
    }
    void Leave() {
        if (--depth_ == 0) {
            owner_.store(nullptr, std::memory_order_relaxed);
            mutex_.unlock();
        }
    }
    void Pause() {}
    void Resume() {}
    unsigned long LetGo() {
        if (owner_.load(std::memory_order_relaxed) != &CallOwn<Owner>()) return 0;
        const unsigned long depth = depth_;
        depth_ = 0;
        owner_.store(nullptr, std::memory_order_relaxed);
        mutex_.unlock();
        return depth;
    }
    void Retake(unsigned long depth) {
        if (depth == 0) return;
        mutex_.lock();
        owner_.store(&CallOwn<Owner>(), std::memory_order_relaxed);
        depth_ = depth;
    }

private:
    struct Owner {
        char mark;
    };
    std::mutex mutex_;
    // Only the holding thread finds itself here; the others see another value or null.
    std::atomic<const void*> owner_{nullptr};
    unsigned long depth_ = 0;  // the holder's alone
#endif

    static CallLock*& Chain() {
        static CallLock* first = nullptr;
        return first;
    }
    CallLock* next_;
    friend class CallLocksLetGo;
};

// For the length of a wait for another thread: the caller holds none of the call locks, so that
// the thread waited for may take them. What the holds protected may change meanwhile.
class CallLocksLetGo {
public:
    CallLocksLetGo() {
        int i = 0;
        for (CallLock* l = CallLock::Chain(); l != nullptr && i < kMost; l = l->next_, ++i) depth_[i] = l->LetGo();
    }
    ~CallLocksLetGo() {
        int i = 0;
        for (CallLock* l = CallLock::Chain(); l != nullptr && i < kMost; l = l->next_, ++i) l->Retake(depth_[i]);
    }
    CallLocksLetGo(const CallLocksLetGo&) = delete;
    CallLocksLetGo& operator=(const CallLocksLetGo&) = delete;

private:
    static constexpr int kMost = 4;
    unsigned long depth_[kMost] = {};
};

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
