// Internals of the sorted cache shared with the indexed record table, and the allocation seam
// through which tests make a chosen allocation fail.
#ifndef CACHE_CACHEINTERNAL_H
#define CACHE_CACHEINTERNAL_H

#include <cstddef>
#include <type_traits>

#include "Cache.h"
#include "QVWalks.h"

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

// Every descriptor is made by CacheHeadCreate as one of these: the walks' count and the recent
// edits (QVWalks.h) follow the fields callers see.
struct CacheBlock {
    CacheHeadDesc desc;
    qvthread::WalkBoard walks;
};
static_assert(std::is_standard_layout_v<CacheBlock>);

inline qvthread::WalkBoard& WalksOf(CacheHeadPtr p) { return reinterpret_cast<CacheBlock*>(p)->walks; }

// Whether a CacheEnum of p runs (or was left without ending).
inline bool Walked(CacheHeadPtr p) { return WalksOf(p).Walked(); }

inline bool Valid(const CacheHeadDesc* p) { return p != nullptr && p->SafeMark == CACHE_SAFE_MARK; }

// The halving search of the cache with the comparison given as a callable (key, elem), so that a
// caller that knows its order can have it inlined. Returns the equal element or null; *pos gets
// its index or the insertion index. Among equal elements the one the halving meets first is found.
template <class Cmp>
CKeyPtr BinarySearch(const CacheHeadDesc* h, CKeyPtr key, long* pos, Cmp cmp) {
    CKeyPtr* const elems = h->Elems;
    long base = 0;
    long q = 0;  // the last probe, or the place just behind it when the key sorted after it
    for (long lim = h->NumElem; lim != 0; lim >>= 1) {
        const long probe = base + (lim >> 1);
        // The elements are scattered in memory: fetch both possible next probes while this one
        // is compared, so their misses overlap.
        const long below = lim >> 1, above = (lim - 1) >> 1;  // the range left on either side
        if (below > 0) __builtin_prefetch(elems[base + (below >> 1)]);
        if (above > 0) __builtin_prefetch(elems[probe + 1 + (above >> 1)]);
        const int r = cmp(key, elems[probe]);
        if (r == 0) {
            if (pos != nullptr) *pos = probe;
            return elems[probe];
        }
        // Without a branch: the direction is as unpredictable as the keys.
        const long after = r > 0;
        q = probe + after;
        base = after ? q : base;
        lim -= after;
    }
    if (pos != nullptr) {
        if (q <= 0 || h->NumElem == 0)
            *pos = 0;
        else if (q >= h->NumElem)
            *pos = h->NumElem;
        else
            *pos = cmp(key, elems[q]) < 0 ? q : q + 1;
    }
    return nullptr;
}

// CacheFind with the comparison given as a callable.
template <class Cmp>
CKeyPtr FindWith(CacheHeadPtr p, CKeyPtr key, long* pos, Cmp cmp) {
    if (!Valid(p)) {
        if (pos != nullptr) *pos = -1;
        return nullptr;
    }
    if (key == nullptr || p->NumElem <= 0 || p->Elems == nullptr || p->CompareKeyProc == nullptr) {
        if (pos != nullptr) *pos = p->NumElem;
        return nullptr;
    }
    return BinarySearch(p, key, pos, cmp);
}

}  // namespace qvcache

#endif
