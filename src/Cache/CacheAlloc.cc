// Heap requests of the cache and the table, with the test seam that makes chosen requests fail.
#include <atomic>
#include <cstdlib>

#include "CacheInternal.h"

namespace qvcache {
namespace {

std::atomic<long> skipLeft{0};
std::atomic<long> failLeft{0};

// True when this request is one of those chosen to fail.
bool ShouldFail() {
    if (failLeft.load(std::memory_order_relaxed) <= 0) return false;
    if (skipLeft.load(std::memory_order_relaxed) > 0) {
        skipLeft.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    return failLeft.fetch_sub(1, std::memory_order_relaxed) > 0;
}

}  // namespace

void* Alloc(std::size_t size) { return ShouldFail() ? nullptr : std::malloc(size); }
void* Calloc(std::size_t count, std::size_t size) { return ShouldFail() ? nullptr : std::calloc(count, size); }
void* Realloc(void* block, std::size_t size) { return ShouldFail() ? nullptr : std::realloc(block, size); }
void Free(void* block) { std::free(block); }

void FailAllocations(long skip, long count) {
    failLeft.store(0, std::memory_order_relaxed);
    skipLeft.store(skip, std::memory_order_relaxed);
    failLeft.store(count, std::memory_order_relaxed);
}

long FailuresLeft() { return failLeft.load(std::memory_order_relaxed); }

}  // namespace qvcache
