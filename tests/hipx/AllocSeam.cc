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

bool Fails() {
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
