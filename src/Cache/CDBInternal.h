// Internals of the indexed record table: the per-type comparison table, key order of one index,
// edge keys and the helpers the operation files share.
#ifndef CACHE_CDBINTERNAL_H
#define CACHE_CDBINTERNAL_H

#include <cstring>

#include "CacheDB.h"
#include "CacheInternal.h"

extern "C" {

typedef int (*CDBCompFunz)(void* a, void* b, unsigned long len);
typedef void (*CDBEdgeFunz)(void* v, unsigned long len, int max);

typedef struct CDBCompareRec {
    CDBCompFunz cmpfun;
    CDBEdgeFunz edgfun;
} CDBCompareRec;

#define CDB_COMP_ROWS 64

// Indexed by PrimitiveType; filled once per process at the first CDBCreate.
extern CDBCompareRec CDBCompArray[CDB_COMP_ROWS];
void LoadCDBCompArray(void);

// Index order: the key value against a stored record, and record against record.
int cachedbcmpkeyrec(CacheHeadPtr h, CKeyPtr key, CKeyPtr rec);
int cachedbcmprecrec(CacheHeadPtr h, CKeyPtr a, CKeyPtr b);

// The smallest (max 0) or greatest key value of key k, with the sequence number behind it when
// the key allows duplicates.
void CDBMakeEdgeKey(CDBPtr h, KeyPtr k, void* key, int max);

}  // extern "C"

namespace qvcdb {

constexpr unsigned long kSeqLen = 8;

inline bool Valid(const CDBDesc* h) { return h != nullptr && h->check == CDB_CHECK; }

// Position of the index selected by the key argument, or -1.
long IndexOf(const CDBDesc* h, long idx);

inline KeyPtr KeyAt(const CDBDesc* h, long ix) { return &h->obj->Keys[ix]; }
inline bool IsDuplicateKey(const KeyDesc* k) { return k->Type == 0; }

// The comparison row of a segment's type word; a type without a row compares its bytes.
inline const CDBCompareRec& RowOf(unsigned long segType) {
    const unsigned long t = segType >> 16;
    return CDBCompArray[t < CDB_COMP_ROWS ? t : static_cast<unsigned long>(TypeNONE)];
}

inline unsigned long SeqOf(const CDBDesc* h, const void* rec) {
    unsigned long s = 0;
    std::memcpy(&s, static_cast<const char*>(rec) + h->obj->ObjSize, sizeof s);
    return s;
}

inline void SetSeq(void* at, unsigned long s) { std::memcpy(at, &s, sizeof s); }

inline unsigned long long LoadU64(const void* p) {
    unsigned long long v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Searches index ix for a key value (keyrec) or a record (recrec).
CKeyPtr FindKey(CDBPtr h, long ix, void* key, long* pos);
CKeyPtr FindRec(CDBPtr h, long ix, void* rec, long* pos);

// Builds the key value of index ix from a record: the segments, then the record's sequence
// number for a key that allows duplicates. Returns the length of the segments.
unsigned long RecToKey(const CDBDesc* h, long ix, const void* rec, void* key, bool withSeq);

}  // namespace qvcdb

#endif
