// The sorted cache: creation with replaceable procedures, binary search, ordered insertion and
// removal by one block move, appending, walking and emptying.
#include <cstring>
#include <new>

#include "CacheInternal.h"

namespace {

using qvcache::Valid;
using qvcache::Walked;

constexpr unsigned long kGrowStep = 4096;

// Empties the cache and frees the descriptor, whatever its mark.
void DestroyNow(CacheHeadPtr p) {
    p->SafeMark = CACHE_SAFE_MARK;
    CacheZapElems(p);
    qvcache::WalksOf(p).Release();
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
    qvcache::WalksOf(p).Note(0, pos, 1);
    return elem;
}

// The descriptor's own comparison procedure as a callable of (key, elem).
struct UserOrder {
    CacheHeadPtr h;
    int operator()(CKeyPtr key, CKeyPtr elem) const { return h->CompareKeyProc(h, key, elem); }
};

}  // namespace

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
    // The stack copy is a whole block too, so that the creation hook may use it as a cache.
    qvcache::CacheBlock stack;
    CacheHeadDesc& d = stack.desc;
    CacheSetDefault(&d);
    d.KeyType = keytype;
    d.KeySize = keysize;
    d.CompareKeyProc = usercmp;
    if (userdefine != nullptr && userdefine(&d) != 0) {
        stack.walks.Release();
        return nullptr;
    }
    stack.walks.Release();
    if (d.CacheMallocProc == nullptr) return nullptr;
    void* raw = d.CacheMallocProc(sizeof(qvcache::CacheBlock));
    if (raw == nullptr) return nullptr;
    auto* block = new (raw) qvcache::CacheBlock{};
    block->desc = d;
    return &block->desc;
}

CacheHeadPtr CacheHeadDestroy(CacheHeadPtr p) {
    if (!Valid(p)) return nullptr;
    if (Walked(p)) {
        // A visitor's, or a walk that never ended: the last walk to end destroys it; refused until
        // then.
        qvcache::WalksOf(p).Doom();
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
    // The walks go on with what is added from now on.
    qvcache::WalksOf(p).Note(0, 0, 0);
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
    qvcache::WalksOf(p).Note(0, pos, -1);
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

// A visitor of CacheEnum may add or remove elements (the walk's place, the loop's own, moves
// across the edits the cache recorded, so the walk visits every other element once) or destroy the
// cache: it is refused from then on and freed when the last walk of it returns.
void CacheEnum(CacheHeadPtr p, CacheEnumFunc userproc, void* userdata) {
    if (!Valid(p) || p->Elems == nullptr || userproc == nullptr) return;
    qvthread::WalkBoard& board = qvcache::WalksOf(p);
    unsigned long seen = board.Begin();
    for (long next = 0; next < p->NumElem;) {
        CKeyPtr const elem = p->Elems[next++];
        if (userproc(p, elem, userdata) != 0) break;
        if (board.Edits() == seen) continue;
        if (board.Doomed()) break;
        if (!board.Replay(seen, 0, next, false)) {
            long found = -1;
            for (long i = 0; i < p->NumElem && found < 0; ++i)
                if (p->Elems[i] == elem) found = i;
            next = qvthread::PlaceAfter(found, next, false);
        }
        seen = board.Edits();
    }
    if (board.End()) DestroyNow(p);
}

}  // extern "C"
