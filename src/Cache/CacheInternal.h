// Internals of the sorted cache shared with the indexed record table, and the allocation seam
// through which tests make a chosen allocation fail.
#ifndef CACHE_CACHEINTERNAL_H
#define CACHE_CACHEINTERNAL_H

#include <cstddef>

#include "Cache.h"

extern "C" {
CKeyPtr Cachebsearch(CacheHeadPtr h, CKeyPtr key, long* pos);
void CacheSetDefault(CacheHeadPtr p);
}

namespace qvcache {

// Every heap request of the folder (default procedures included) comes through here.
void* Alloc(std::size_t size);
void* Calloc(std::size_t count, std::size_t size);
void* Realloc(void* block, std::size_t size);
void Free(void* block);

// Test seam: after `skip` more successful requests, the next `count` requests fail; count 0
// disarms it.
void FailAllocations(long skip, long count);
// Number of chosen failures not yet met.
long FailuresLeft();

inline bool Valid(const CacheHeadDesc* p) { return p != nullptr && p->SafeMark == CACHE_SAFE_MARK; }

}  // namespace qvcache

#endif
