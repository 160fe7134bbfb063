// Allocation of the lists and hash tables, with the test seam that makes one call fail.
#include "DTAlloc.h"

#include <atomic>
#include <cstdlib>

namespace qvdt {
namespace {

std::atomic<long> failCountdown{0};

// True when this allocation is the one chosen to fail.
bool ShouldFail() {
    if (failCountdown.load(std::memory_order_relaxed) <= 0) return false;
    return failCountdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

}  // namespace

void* Alloc(std::size_t size) { return ShouldFail() ? nullptr : std::malloc(size); }

void* Calloc(std::size_t count, std::size_t size) { return ShouldFail() ? nullptr : std::calloc(count, size); }

void* Realloc(void* block, std::size_t size) { return ShouldFail() ? nullptr : std::realloc(block, size); }

void FailAllocationAfter(long n) { failCountdown.store(n, std::memory_order_relaxed); }

}  // namespace qvdt
