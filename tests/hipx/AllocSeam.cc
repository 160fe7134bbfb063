// The wrapped allocation entry points behind AllocSeam.h.
#include "AllocSeam.h"

#include <atomic>
#include <cstddef>

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
}

namespace allocseam {
namespace {

std::atomic<long> gCountdown{0};
std::atomic<long> gCount{0};

#if defined(ALLOCSEAM_NEW_UNCOUNTED)
// Where the build asks for it (Windows): that build links libstdc++ statically, so its operator
// new reaches the wrapped malloc (the recordings of the test's own fixtures among it); on Linux
// it is the shared library's and is not seen. The seam counts the same on both: the C heap calls, not C++ allocations. A count
// of the whole program's operator new calls in progress (emulated thread-local storage would
// allocate through the seam itself); the programs that count run their counted part on one thread.
std::atomic<int> gInNew{0};
#endif
bool Fails() {
#if defined(ALLOCSEAM_NEW_UNCOUNTED)
    if (gInNew.load(std::memory_order_relaxed) > 0) return false;
#endif
    gCount.fetch_add(1, std::memory_order_relaxed);
    if (gCountdown.load(std::memory_order_relaxed) <= 0) return false;
    return gCountdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

}  // namespace

void FailAt(long n) { gCountdown.store(n, std::memory_order_relaxed); }
long Count() { return gCount.load(std::memory_order_relaxed); }
void Reset() {
    gCount.store(0, std::memory_order_relaxed);
    gCountdown.store(0, std::memory_order_relaxed);
}

}  // namespace allocseam

extern "C" {
void* __wrap_malloc(std::size_t size) { return allocseam::Fails() ? nullptr : __real_malloc(size); }
void* __wrap_calloc(std::size_t count, std::size_t size) {
    return allocseam::Fails() ? nullptr : __real_calloc(count, size);
}
void* __wrap_realloc(void* block, std::size_t size) {
    return allocseam::Fails() ? nullptr : __real_realloc(block, size);
}
}

#if defined(ALLOCSEAM_NEW_UNCOUNTED)
extern "C" {
void* __real__Znwy(std::size_t size);
void* __wrap__Znwy(std::size_t size) {
    struct InNew {
        InNew() { allocseam::gInNew.fetch_add(1, std::memory_order_relaxed); }
        ~InNew() { allocseam::gInNew.fetch_sub(1, std::memory_order_relaxed); }
    } inNew;
    return __real__Znwy(size);
}
}
#endif
