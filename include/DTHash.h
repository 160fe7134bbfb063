/* Chained hash tables: a fixed number of buckets, each a sorted array of (key, data)
 * pairs. Keys are zero-terminated texts (with or without regard to case) or memory
 * blocks of one fixed length; the data is the caller's pointer, never owned. */
#ifndef DTHASH_H
#define DTHASH_H

#include <stddef.h>
#include "QVTypes.h"

QV_BEGIN_DECLS

typedef struct HashElem {
    char* name;   /* the key: the table's own copy or the caller's pointer */
    void* data;   /* never null */
} HashElem, *HashElemPtr;

typedef struct HashList {
    HashElemPtr elems;  /* pairs in search order; null when the bucket is empty */
    long numelem;
} HashList, *HashListPtr;

typedef struct DTHashDesc DTHashDesc, DTHashRec, *DTHashPtr;

/* Bucket search: the data on a hit (with its position), null on a miss (with the
 * position where the key belongs). */
typedef void* (*HasFindFun)(DTHashPtr h, HashListPtr list, char* key, long* pos);
typedef int (*hashcmpfun)(const char* a, const char* b, size_t len);
typedef unsigned long (*hashkeyfun)(char* key, unsigned long size, int keylen);

/* Field order is part of the interface. */
struct DTHashDesc {
    HashListPtr table;      /* size buckets */
    unsigned long size;
    int keymalloc;          /* nonzero: the table owns a copy of each key */
    int keylen;             /* 0: text keys; else the length of every memory key */
    HasFindFun hashfind;
    hashcmpfun hashcmp;
    hashkeyfun hashkey;
};

/* Visitor: nonzero stops the walk and becomes its result. A visitor may add, find, change and
   delete pairs (the walk still visits every other pair once; a pair added on the way is visited
   at most once; when one visit makes more than 256 changes the walk finds its place again by
   the pair it gave, and may then repeat or skip pairs of that bucket if that pair was deleted)
   and walk the table again. It may destroy the table: the walk then ends at once (its memory
   goes when the last walk of it returns). The bucket count stays while a walk of the table runs:
   DTHashResize, and DTHashSetSearch that would turn the buckets around, give DTHASH_WALKING and
   leave the table as it was.
   A walk keeps its place in its own loop; the table keeps only a count of its walks: a walk
   whose visitor changes nothing writes only that count, so several threads (or coroutines) may
   walk one table at once, ending in any order (under a readers' lock, say), provided every
   change is serialised against them (a writer's lock).
   A visitor that does not return (left by longjmp, a coroutine never resumed) leaves its walk
   counted for good: the table stays usable (finds, adds, deletes, walks), but DTHashResize and
   the search switch give DTHASH_WALKING and DTHashDestroy answers 0 without freeing it. Nothing
   is ever read or written through the abandoned walk. */
#define DTHASH_WALKING (-5)
typedef int (*DTHashEnumFun)(DTHashPtr h, char* key, void* data, void* ud);

QV_EXPORT DTHashPtr DTHashCreate(unsigned long numslot, int keymalloc, int casesens);
QV_EXPORT DTHashPtr DTHashCreateEx(unsigned long numslot, int keymalloc, int casesens, int keylen);
QV_EXPORT int DTHashDestroy(DTHashPtr h);
QV_EXPORT int DTHashAdd(DTHashPtr h, char* key, void* data);
QV_EXPORT void* DTHashFind(DTHashPtr h, char* key);
QV_EXPORT int DTHashSetData(DTHashPtr h, char* key, void* data);
QV_EXPORT int DTHashDel(DTHashPtr h, char* key);
QV_EXPORT char* DTHashGetNext(DTHashPtr h, char* key);
QV_EXPORT int DTHashEnum(DTHashPtr h, DTHashEnumFun fun, void* ud);
QV_EXPORT int DTHashEnumSafe(DTHashPtr h, DTHashEnumFun fun, void* ud);
QV_EXPORT int DTHashStat(DTHashPtr h, int* numslot, int* numelem, int* numhit, int* collmin, int* collmax,
                         unsigned long* memsize, unsigned long* keysize);
QV_EXPORT int DTHashResize(DTHashPtr h, unsigned long numslot);
QV_EXPORT int DTHashSetSearch(DTHashPtr h, int bsearch, int keylen);
QV_EXPORT int DTHashGetError(void);

QV_END_DECLS

#endif
