/* The sorted cache: a growable array of element pointers kept in the order of a user comparison,
 * searched by halving and changed in place. Element making, disposal, comparison and memory go
 * through procedures held in the descriptor, which the creator may replace. */
#ifndef CACHE_H
#define CACHE_H

#include "QVTypes.h"

QV_BEGIN_DECLS

/* A descriptor holds this word for its whole life; every operation refuses any other. */
#define CACHE_SAFE_MARK 42

typedef void* CKeyPtr;
typedef struct CacheHeadDesc CacheHeadDesc, CacheHeadRec, *CacheHeadPtr;

typedef CKeyPtr (*CreateKeyFunc)(CacheHeadPtr h, CKeyPtr key);
typedef void (*DestroyKeyFunc)(CacheHeadPtr h, CKeyPtr elem);
/* Negative, 0 or positive as key sorts before, with or after elem. */
typedef int (*CompareKeyFunc)(CacheHeadPtr h, CKeyPtr key, CKeyPtr elem);
typedef void* (*CacheMallocFunc)(unsigned long size);
typedef void (*CacheFreeFunc)(void* block);
typedef void* (*CacheReallocFunc)(void* block, unsigned long size);
/* Called on the creation's stack copy; a non-zero result makes the creation fail. */
typedef int (*CacheUserFunc)(CacheHeadPtr h);
/* A non-zero result stops the walk. */
typedef int (*CacheEnumFunc)(CacheHeadPtr h, CKeyPtr elem, void* userdata);

/* Field order is part of the interface. */
struct CacheHeadDesc {
    CKeyPtr* Elems;   /* null while empty */
    long NumElem;
    LTUD KeyType;     /* the user's word; the cache never reads it */
    long KeySize;     /* bytes copied by the default element constructor */
    long SafeMark;    /* CACHE_SAFE_MARK */
    CreateKeyFunc CreateKeyProc;   /* null: the key pointer itself is stored */
    DestroyKeyFunc DestroyKeyProc; /* null: nothing is done */
    CompareKeyFunc CompareKeyProc;
    CacheMallocFunc CacheMallocProc;
    CacheFreeFunc CacheFreeProc;
    CacheReallocFunc CacheReallocProc;
};

QV_EXPORT CacheHeadPtr CacheHeadCreate(LTUD keytype, long keysize, CompareKeyFunc usercmp, CacheUserFunc userdefine);
/* Always null. */
QV_EXPORT CacheHeadPtr CacheHeadDestroy(CacheHeadPtr p);
/* 0, or 1 for a null or invalid descriptor. */
QV_EXPORT int CacheZapElems(CacheHeadPtr p);
/* The stored element, or null (invalid, no resizing, null key, duplicate, no room). */
QV_EXPORT CKeyPtr CacheSortedAdd(CacheHeadPtr p, CKeyPtr key);
/* Null when an element was removed, key itself when nothing was. */
QV_EXPORT CKeyPtr CacheSortedDel(CacheHeadPtr p, CKeyPtr key);
/* The equal element or null; *pos gets its index or the insertion index (-1: invalid handle). */
QV_EXPORT CKeyPtr CacheFind(CacheHeadPtr p, CKeyPtr key, long* pos);
QV_EXPORT CKeyPtr CacheGet(CacheHeadPtr p, long index);
/* Visits the elements from the first; a non-zero result stops. The visitor may add and remove
   elements (the walk still visits every other element once, and those added after its place;
   when one visit makes more than 256 changes the walk finds its place again by the element it
   gave, and may then repeat or skip elements if that one was removed), walk again, or destroy
   the cache: the walk then ends, and the handle is refused from then on (its memory goes when
   the last walk of it returns). CacheSort does nothing while a walk of the cache runs. A walk
   keeps its place in its own loop; the cache keeps only a count of its walks: one whose visitor
   changes nothing writes only that count, so several threads (or coroutines) may walk one cache
   at once, ending in any order, provided every change is serialised against them.
   A visitor that does not return (left by longjmp, a coroutine never resumed) leaves its walk
   counted for good: the cache stays usable, but CacheSort does nothing and CacheHeadDestroy
   refuses the handle from then on without freeing it. Nothing is ever read or written through
   the abandoned walk. */
QV_EXPORT void CacheEnum(CacheHeadPtr p, CacheEnumFunc userproc, void* userdata);
/* Appends without ordering (duplicates allowed). */
QV_EXPORT CKeyPtr CacheAdd(CacheHeadPtr p, CKeyPtr key);
/* Null elements sort last; equal elements keep no defined order. */
QV_EXPORT void CacheSort(CacheHeadPtr p);

QV_END_DECLS

#endif
