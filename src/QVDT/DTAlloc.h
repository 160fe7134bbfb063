// Heap allocation of the lists and hash tables. Everything goes through here so that
// tests can make one chosen allocation fail and check that nothing is left half changed.
#ifndef QVDT_DTALLOC_H
#define QVDT_DTALLOC_H

#include <cstddef>

namespace qvdt {

void* Alloc(std::size_t size);
void* Calloc(std::size_t count, std::size_t size);
void* Realloc(void* block, std::size_t size);

// Test seam: the n-th allocation from now on (n >= 1) returns null; 0 disarms it.
void FailAllocationAfter(long n);

}  // namespace qvdt

#endif
