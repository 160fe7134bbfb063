// The sorted cache: creation with replaceable procedures, binary search, ordered insertion and
// removal by one block move, appending, walking and emptying.
#include <cstring>

#include "CacheInternal.h"
#include "QVThreadOwn.h"

namespace {

using qvcache::Valid;
using qvcache::Walked;

constexpr unsigned long kGrowStep = 4096;

// A CacheEnum on the stack of this thread: the position of the next element to visit, moved by
// insertions and removals before it, so that a visitor that adds or removes elements leaves the
// walk visiting every other element once. A cache destroyed by a visitor is refused from then
// on and freed when the outermost walk of it returns.
struct CacheWalk {
    CacheHeadPtr p;
    long next;
    bool destroyed;
    CacheWalk* outer;
};
// The walks in progress on this thread, innermost first: the fibre's on Windows, since a visitor
// may move it to another thread, where the walk goes on.
struct Walks {
    CacheWalk* innermost;
};
CacheWalk*& Innermost() { return qvthread::CallOwn<Walks>().innermost; }

// An element placed or removed at pos: the walks of the cache move past or back with it.
void ShiftWalks(CacheHeadPtr p, long pos, long by) {
    for (CacheWalk* w = Innermost(); w != nullptr; w = w->outer)
        if (w->p == p && pos < w->next) w->next += by;
}

// Empties the cache and frees the descriptor, whatever its mark.
void DestroyNow(CacheHeadPtr p) {
    p->SafeMark = CACHE_SAFE_MARK;
    CacheZapElems(p);
    if (p->CacheFreeProc != nullptr) {
        p->SafeMark = 0;  // a stale handle that still points at live memory is refused
        p->CacheFreeProc(p);
    }
}

CKeyPtr DefaultCreate(CacheHeadPtr h, CKeyPtr key) {
    if (key == nullptr) return nullptr;
    const size_t n = h->KeySize > 0 ? static_cast<size_t>(h->KeySize) : 0;
    void* e = qvcache::Alloc(n > 0 ? n : 1);
    if (e != nullptr && n > 0) std::memcpy(e, key, n);
    return e;
}

void DefaultDestroy(CacheHeadPtr, CKeyPtr elem) {
    if (elem != nullptr) qvcache::Free(elem);
}

void* DefaultMalloc(unsigned long size) { return qvcache::Alloc(size); }
void DefaultFree(void* block) { qvcache::Free(block); }

// Rounds up to the next multiple of the step strictly above the request, so most growth by one
// pointer stays in the block already held.
void* DefaultRealloc(void* block, unsigned long size) {
    const unsigned long rounded = ((size / kGrowStep) + 1) * kGrowStep;
    return block == nullptr ? qvcache::Alloc(rounded) : qvcache::Realloc(block, rounded);
}

// The element to store for key: the constructor's result, or the key itself without one.
CKeyPtr MakeElement(CacheHeadPtr p, CKeyPtr key) {
    return p->CreateKeyProc != nullptr ? p->CreateKeyProc(p, key) : key;
}

void DisposeElement(CacheHeadPtr p, CKeyPtr elem) {
    if (p->DestroyKeyProc != nullptr) p->DestroyKeyProc(p, elem);
}

// Makes room for one more pointer and places elem at pos, moving the tail up by one place in one
// block move. When the array cannot grow the element is disposed of and the cache is unchanged.
CKeyPtr PlaceAt(CacheHeadPtr p, long pos, CKeyPtr elem) {
    void* grown = p->CacheReallocProc(p->Elems, (static_cast<unsigned long>(p->NumElem) + 1) * sizeof(CKeyPtr));
    if (grown == nullptr) {
        DisposeElement(p, elem);
        return nullptr;
    }
    p->Elems = static_cast<CKeyPtr*>(grown);
    std::memmove(p->Elems + pos + 1, p->Elems + pos, static_cast<size_t>(p->NumElem - pos) * sizeof(CKeyPtr));
    p->Elems[pos] = elem;
    p->NumElem++;
    ShiftWalks(p, pos, 1);
    return elem;
}

// The descriptor's own comparison procedure as a callable of (key, elem).
struct UserOrder {
    CacheHeadPtr h;
    int operator()(CKeyPtr key, CKeyPtr elem) const { return h->CompareKeyProc(h, key, elem); }
};

}  // namespace

namespace qvcache {
bool Walked(CacheHeadPtr p) {
    for (CacheWalk* w = Innermost(); w != nullptr; w = w->outer)
        if (w->p == p) return true;
    return false;
}
}  // namespace qvcache

extern "C" {

void CacheSetDefault(CacheHeadPtr p) {
    if (p == nullptr) return;
    p->Elems = nullptr;
    p->NumElem = 0;
    p->KeyType = 0;
    p->KeySize = 0;
    p->SafeMark = CACHE_SAFE_MARK;
    p->CreateKeyProc = DefaultCreate;
    p->DestroyKeyProc = DefaultDestroy;
    p->CompareKeyProc = nullptr;
    p->CacheMallocProc = DefaultMalloc;
    p->CacheFreeProc = DefaultFree;
    p->CacheReallocProc = DefaultRealloc;
}

CacheHeadPtr CacheHeadCreate(LTUD keytype, long keysize, CompareKeyFunc usercmp, CacheUserFunc userdefine) {
    CacheHeadDesc d;
    CacheSetDefault(&d);
    d.KeyType = keytype;
    d.KeySize = keysize;
    d.CompareKeyProc = usercmp;
    if (userdefine != nullptr && userdefine(&d) != 0) return nullptr;
    if (d.CacheMallocProc == nullptr) return nullptr;
    auto* p = static_cast<CacheHeadPtr>(d.CacheMallocProc(sizeof(CacheHeadDesc)));
    if (p != nullptr) *p = d;
    return p;
}

CacheHeadPtr CacheHeadDestroy(CacheHeadPtr p) {
    if (!Valid(p)) return nullptr;
    if (Walked(p)) {
        // A visitor's: the walks end and the outermost one destroys it; refused until then.
        for (CacheWalk* w = Innermost(); w != nullptr; w = w->outer)
            if (w->p == p) w->destroyed = true;
        p->SafeMark = 0;
        return nullptr;
    }
    DestroyNow(p);
    return nullptr;
}

int CacheZapElems(CacheHeadPtr p) {
    if (!Valid(p)) return 1;
    if (p->Elems != nullptr) {
        if (p->DestroyKeyProc != nullptr)
            for (long i = 0; i < p->NumElem; i++) p->DestroyKeyProc(p, p->Elems[i]);
        if (p->CacheFreeProc != nullptr) {
            p->CacheFreeProc(p->Elems);
            p->Elems = nullptr;
        }
    }
    p->NumElem = 0;
    for (CacheWalk* w = Innermost(); w != nullptr; w = w->outer)
        if (w->p == p) w->next = 0;  // the walks go on with what is added from now on
    return 0;
}

CKeyPtr Cachebsearch(CacheHeadPtr h, CKeyPtr key, long* pos) {
    return qvcache::BinarySearch(h, key, pos, UserOrder{h});
}

CKeyPtr CacheFind(CacheHeadPtr p, CKeyPtr key, long* pos) { return qvcache::FindWith(p, key, pos, UserOrder{p}); }

CKeyPtr CacheSortedAdd(CacheHeadPtr p, CKeyPtr key) {
    if (!Valid(p) || p->CacheReallocProc == nullptr || key == nullptr) return nullptr;
    long pos = 0;
    if (CacheFind(p, key, &pos) != nullptr) return nullptr;
    CKeyPtr elem = MakeElement(p, key);
    if (elem == nullptr) return nullptr;
    return PlaceAt(p, pos, elem);
}

CKeyPtr CacheAdd(CacheHeadPtr p, CKeyPtr key) {
    if (!Valid(p) || p->CacheReallocProc == nullptr || key == nullptr) return nullptr;
    CKeyPtr elem = MakeElement(p, key);
    if (elem == nullptr) return nullptr;
    return PlaceAt(p, p->NumElem, elem);
}

CKeyPtr CacheSortedDel(CacheHeadPtr p, CKeyPtr key) {
    if (!Valid(p) || p->CacheReallocProc == nullptr || key == nullptr) return key;
    long pos = 0;
    CKeyPtr elem = CacheFind(p, key, &pos);
    if (elem == nullptr) return key;
    p->Elems[pos] = nullptr;
    DisposeElement(p, elem);
    std::memmove(p->Elems + pos, p->Elems + pos + 1, static_cast<size_t>(p->NumElem - pos - 1) * sizeof(CKeyPtr));
    p->NumElem--;
    ShiftWalks(p, pos, -1);
    // Never ask for zero bytes: a procedure may free the block and answer null, leaving Elems
    // dangling. A failed shrink keeps the larger array.
    const unsigned long want = static_cast<unsigned long>(p->NumElem > 0 ? p->NumElem : 1) * sizeof(CKeyPtr);
    if (void* shrunk = p->CacheReallocProc(p->Elems, want); shrunk != nullptr) p->Elems = static_cast<CKeyPtr*>(shrunk);
    return nullptr;
}

CKeyPtr CacheGet(CacheHeadPtr p, long index) {
    if (!Valid(p) || p->Elems == nullptr || index < 0 || index >= p->NumElem) return nullptr;
    return p->Elems[index];
}

void CacheEnum(CacheHeadPtr p, CacheEnumFunc userproc, void* userdata) {
    if (!Valid(p) || p->Elems == nullptr || userproc == nullptr) return;
    CacheWalk walk{p, 0, false, Innermost()};
    Innermost() = &walk;
    while (!walk.destroyed && walk.next < p->NumElem) {
        if (userproc(p, p->Elems[walk.next++], userdata) != 0) break;
    }
    Innermost() = walk.outer;
    if (walk.destroyed && !Walked(p)) DestroyNow(p);
}

}  // extern "C"
