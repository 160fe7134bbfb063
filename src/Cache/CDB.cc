// The indexed record table: creation from a class and its keys, add, update, insert-or-update,
// delete, fetch by key and the greater/smaller searches, with the undo of a half-done change.
#include <atomic>

#include "CDBInternal.h"
#include "LVersion.h"

namespace {

using namespace qvcdb;

char kBanner[] = LV_BANNER("LIB", "CacheDB", 3, 0, 6, 0, "14/12/2026");
std::atomic_flag gBannerDone = ATOMIC_FLAG_INIT;

// The sequence number of the record that the last greater/smaller search returned, from any
// table with duplicate keys.
unsigned long GlobSeqno = 0;

int ClearElementProcs(CacheHeadPtr c) {
    // The indexes hold the table's record pointers; they never copy or free them.
    c->CreateKeyProc = nullptr;
    c->DestroyKeyProc = nullptr;
    return 0;
}

// Width that the comparison row of a segment type reads and the edge row writes.
unsigned long FixedWidth(unsigned long segType) {
    const unsigned long t = segType >> 16;
    switch (t) {
        case TypeNONE:
        case TypeSTRING:
        case TypePOINTER:
        case TypeDECNUM: return 0;
        default: return t < TypeLAST ? AS[t].size : 0;
    }
}

// A key whose segments would reach past the entity or the key value, or are narrower than their
// type, would make every comparison read outside the buffers: such a class is refused.
bool KeyFits(const KeyDesc& k, unsigned long objSize) {
    if (k.NumSegs > 0 && k.Segs == nullptr) return false;
    unsigned long total = 0;
    for (unsigned long i = 0; i < k.NumSegs; i++) {
        const SegmentDesc& s = k.Segs[i];
        if (s.Len < FixedWidth(s.Type) || s.Offset > objSize || s.Len > objSize - s.Offset) return false;
        total += s.Len;
        if (total > k.KeySize) return false;
    }
    return true;
}

int BuildIndexes(CDBPtr h, ObjPtr obj) {
    if (obj->Keys == nullptr || obj->NumKeys == 0) return CDB_ERR_NOKEYS;
    h->indxnum = obj->NumKeys;
    h->indxkey = -1;
    for (unsigned long i = 0; i < obj->NumKeys; i++) {
        const KeyDesc& k = obj->Keys[i];
        if (!KeyFits(k, obj->ObjSize)) return CDB_ERR_NOKEYS;
        if (k.Type == 1 && h->indxkey < 0) h->indxkey = static_cast<long>(i);
        if (IsDuplicateKey(&k)) h->dupl = kSeqLen;
        if (k.KeySize > h->maxkeylen) h->maxkeylen = k.KeySize;
    }
    if (h->indxkey < 0) return CDB_ERR_NOUNIQUE;
    h->seqno = 0;
    h->trec = qvcache::Calloc(1, obj->ObjSize + h->dupl);
    h->tkey = qvcache::Calloc(1, h->maxkeylen + h->dupl);
    h->indxs = static_cast<CacheHeadPtr*>(qvcache::Calloc(h->indxnum, sizeof(CacheHeadPtr)));
    if (h->trec == nullptr || h->tkey == nullptr || h->indxs == nullptr) return CDB_ERR_NOMEM;
    for (unsigned long i = 0; i < h->indxnum; i++) {
        h->indxs[i] = CacheHeadCreate(reinterpret_cast<LTUD>(h), static_cast<long>(i), nullptr, ClearElementProcs);
        if (h->indxs[i] == nullptr) return CDB_ERR_NOMEM;
    }
    return 0;
}

bool HasIndexes(const CDBDesc* h) { return h->indxs != nullptr && h->indxnum > 0; }

CacheHeadPtr Main(const CDBDesc* h) { return h->indxs[h->indxkey]; }

void FreeRecords(CDBPtr h) {
    if (!HasIndexes(h) || h->indxkey < 0 || Main(h) == nullptr) return;
    CacheHeadPtr m = Main(h);
    for (long i = 0; i < m->NumElem; i++) qvcache::Free(m->Elems[i]);
}

bool CountsAgree(const CDBDesc* h) {
    for (unsigned long i = 1; i < h->indxnum; i++)
        if (h->indxs[i]->NumElem != h->indxs[0]->NumElem) return false;
    return true;
}

bool InsertInto(CDBPtr h, unsigned long ix, void* r) {
    h->indxs[ix]->CompareKeyProc = cachedbcmprecrec;
    return CacheSortedAdd(h->indxs[ix], r) != nullptr;
}

bool RemoveFrom(CDBPtr h, unsigned long ix, void* r) {
    h->indxs[ix]->CompareKeyProc = cachedbcmprecrec;
    return CacheSortedDel(h->indxs[ix], r) == nullptr;
}

// Replaces the pointer `from` by `to` in index ix, where both have the same key there.
bool ReplaceInPlace(CDBPtr h, unsigned long ix, void* from, void* to) {
    long pos = 0;
    if (FindRec(h, static_cast<long>(ix), from, &pos) != from) return false;
    h->indxs[ix]->Elems[pos] = to;
    return true;
}

// The stored record that entity rec selects through index ix. Through a key that allows
// duplicates the entity has no sequence number: it is copied into the work record, and the first
// record in index order with the same segments is taken, so nothing past the entity is read.
void* FindStored(CDBPtr h, long ix, void* rec, long* pos) {
    const KeyDesc* k = KeyAt(h, ix);
    if (!IsDuplicateKey(k)) return FindRec(h, ix, rec, pos);
    char* probe = static_cast<char*>(h->trec);
    std::memcpy(probe, rec, h->obj->ObjSize);
    SetSeq(probe + h->obj->ObjSize, 0);
    void* r = FindRec(h, ix, probe, pos);
    if (r != nullptr) return r;
    r = CacheGet(h->indxs[ix], *pos);
    if (r == nullptr) return nullptr;
    SetSeq(probe + h->obj->ObjSize, SeqOf(h, r));
    return cachedbcmprecrec(h->indxs[ix], probe, r) == 0 ? r : nullptr;
}

// Takes r out of every index and frees it.
int RemoveEverywhere(CDBPtr h, void* r) {
    bool all = true;
    for (unsigned long i = 0; i < h->indxnum; i++) all = RemoveFrom(h, i, r) && all;
    qvcache::Free(r);
    return all ? 0 : CDB_ERR_DELINDEX;
}

// Puts the old record back after the new one was refused by index `failed`: the indexes from the
// failing one back to the first, then index ix, and frees the new record.
int UndoUpdate(CDBPtr h, unsigned long ix, long ixPos, unsigned long failed, void* old, void* nr) {
    for (unsigned long j = failed + 1; j-- > 0;) {
        if (j == ix) continue;
        if (j == failed) {
            InsertInto(h, j, old);
        } else if (cachedbcmprecrec(h->indxs[j], old, nr) == 0) {
            ReplaceInPlace(h, j, nr, old);
        } else {
            RemoveFrom(h, j, nr);
            InsertInto(h, j, old);
        }
    }
    h->indxs[ix]->Elems[ixPos] = old;
    qvcache::Free(nr);
    return CountsAgree(h) ? CDB_ERR_UPDREFUSED : CDB_ERR_COUNTS;
}

// The common checks of an operation on index idx with one required argument: 0 with the index's
// position in *ix, or the error code.
int Resolve(CDBPtr h, const void* arg, long idx, long* ix) {
    if (!Valid(h) || arg == nullptr) return CDB_ERR_HANDLE;
    if (!HasIndexes(h)) return CDB_ERR_NOINDEX;
    *ix = IndexOf(h, idx);
    return *ix < 0 ? CDB_ERR_HANDLE : 0;
}

// A new stored record holding a copy of the entity; the caller writes the sequence number.
char* NewRecord(const CDBDesc* h, const void* rec) {
    const unsigned long size = h->obj->ObjSize;
    char* r = static_cast<char*>(qvcache::Alloc(size + h->dupl > 0 ? size + h->dupl : 1));
    if (r != nullptr) std::memcpy(r, rec, size);
    return r;
}

}  // namespace

extern "C" {

CDBPtr CDBCreate(CDBPtr h, ObjPtr obj) {
    if (!gBannerDone.test_and_set(std::memory_order_relaxed)) LVRegister(kBanner);
    if (obj == nullptr) return nullptr;
    LoadCDBCompArray();
    const bool own = h == nullptr;
    if (own) {
        h = static_cast<CDBPtr>(qvcache::Calloc(1, sizeof(CDBDesc)));
        if (h == nullptr) return nullptr;
    } else {
        std::memset(static_cast<void*>(h), 0, sizeof(CDBDesc));
    }
    h->tofree = own ? 1 : 0;
    h->check = CDB_CHECK;
    h->curset = -1;
    h->obj = obj;
    if (BuildIndexes(h, obj) != 0 || CDBAllocSet(h, 1) != 0) {
        CDBDestroy(h);
        return nullptr;
    }
    return h;
}

int CDBZap(CDBPtr h) {
    if (!Valid(h)) return CDB_ERR_HANDLE;
    FreeRecords(h);
    for (unsigned long i = 0; HasIndexes(h) && i < h->indxnum; i++) CacheZapElems(h->indxs[i]);
    return 0;
}

int CDBDestroy(CDBPtr h) {
    if (!Valid(h)) return CDB_ERR_HANDLE;
    FreeRecords(h);
    for (unsigned long i = 0; h->indxs != nullptr && i < h->indxnum; i++) CacheHeadDestroy(h->indxs[i]);
    qvcache::Free(h->indxs);
    qvcache::Free(h->trec);
    qvcache::Free(h->tkey);
    CDBFreeSet(h);
    const bool own = h->tofree == 1;
    std::memset(static_cast<void*>(h), 0, sizeof(CDBDesc));
    if (own) qvcache::Free(h);
    return 0;
}

long CDBGetNumRec(CDBPtr h) {
    if (!Valid(h)) return CDB_ERR_HANDLE;
    if (!HasIndexes(h)) return CDB_ERR_NOINDEX;
    return Main(h)->NumElem;
}

int CDBAdd(CDBPtr h, void* rec) {
    long ix = 0;
    if (const int rc = Resolve(h, rec, -1, &ix); rc != 0) return rc;
    char* r = NewRecord(h, rec);
    if (r == nullptr) return CDB_ERR_NOMEM;
    if (h->dupl != 0) SetSeq(r + h->obj->ObjSize, h->seqno++);
    const unsigned long main = static_cast<unsigned long>(h->indxkey);
    if (!InsertInto(h, main, r)) {
        qvcache::Free(r);
        return CDB_ERR_ADDMAIN;
    }
    for (unsigned long i = 0; i < h->indxnum; i++) {
        if (i == main || InsertInto(h, i, r)) continue;
        RemoveFrom(h, main, r);
        for (unsigned long j = 0; j < i; j++)
            if (j != main) RemoveFrom(h, j, r);
        qvcache::Free(r);
        return CountsAgree(h) ? CDB_ERR_ADDOTHER : CDB_ERR_COUNTS;
    }
    return 0;
}

int CDBUpd(CDBPtr h, void* rec, long idx) { return CDBUpdGOld(h, rec, idx, nullptr); }

int CDBUpdGOld(CDBPtr h, void* rec, long idx, void** oldrec) {
    long ixl = 0;
    if (const int rc = Resolve(h, rec, idx, &ixl); rc != 0) return rc;
    const unsigned long ix = static_cast<unsigned long>(ixl);
    long ixPos = 0;
    void* old = FindStored(h, ixl, rec, &ixPos);
    if (old == nullptr) return CDB_ERR_UPDNOTFOUND;
    if (oldrec != nullptr && *oldrec != nullptr) std::memcpy(*oldrec, old, h->obj->ObjSize);
    char* nr = NewRecord(h, rec);
    if (nr == nullptr) return CDB_ERR_NOMEM;
    if (h->dupl != 0) SetSeq(nr + h->obj->ObjSize, SeqOf(h, old));
    h->indxs[ix]->Elems[ixPos] = nr;
    for (unsigned long j = 0; j < h->indxnum; j++) {
        if (j == ix) continue;
        if (cachedbcmprecrec(h->indxs[j], old, nr) == 0) {
            if (!ReplaceInPlace(h, j, old, nr)) return CDB_ERR_UPDMISSING;
            continue;
        }
        if (!RemoveFrom(h, j, old)) return CDB_ERR_UPDREMOVE;
        if (!InsertInto(h, j, nr)) return UndoUpdate(h, ix, ixPos, j, old, nr);
    }
    qvcache::Free(old);
    return 0;
}

int CDBIns(CDBPtr h, void* rec, long idx) { return CDBInsGOld(h, rec, idx, nullptr); }

int CDBInsGOld(CDBPtr h, void* rec, long idx, void** oldrec) {
    long ix = 0;
    if (const int rc = Resolve(h, rec, idx, &ix); rc != 0) return rc;
    long pos = 0;
    if (FindStored(h, ix, rec, &pos) != nullptr) return CDBUpdGOld(h, rec, idx, oldrec);
    if (oldrec != nullptr) *oldrec = nullptr;
    return CDBAdd(h, rec);
}

int CDBDelRec(CDBPtr h, void* rec, long idx) {
    long ix = 0;
    if (const int rc = Resolve(h, rec, idx, &ix); rc != 0) return rc;
    long pos = 0;
    void* r = FindStored(h, ix, rec, &pos);
    return r == nullptr ? CDB_ERR_DELNOTFOUND : RemoveEverywhere(h, r);
}

int CDBDel(CDBPtr h, void* key, long idx) {
    long ix = 0;
    if (const int rc = Resolve(h, key, idx, &ix); rc != 0) return rc;
    long pos = 0;
    void* r = FindKey(h, ix, key, &pos);
    return r == nullptr ? CDB_ERR_DELNOTFOUND : RemoveEverywhere(h, r);
}

int CDBGet(CDBPtr h, void* rec, void* key, long idx) {
    if (key == nullptr) return CDB_ERR_HANDLE;
    long ix = 0;
    if (const int rc = Resolve(h, rec, idx, &ix); rc != 0) return rc;
    long pos = 0;
    void* r = FindKey(h, ix, key, &pos);
    if (r == nullptr) return CDB_ERR_NOTFOUND;
    std::memcpy(rec, r, h->obj->ObjSize);
    return 0;
}

int CDBExistKey(CDBPtr h, void* key, long idx) {
    long ix = 0;
    if (Resolve(h, key, idx, &ix) != 0) return CDB_ERR_HANDLE;
    long pos = 0;
    return FindKey(h, ix, key, &pos) != nullptr ? 1 : 0;
}

int CDBGetGLTE(CDBPtr h, void* rec, void* key, long idx, int less, int equal) {
    if (key == nullptr) return CDB_ERR_HANDLE;
    long ix = 0;
    if (const int rc = Resolve(h, rec, idx, &ix); rc != 0) return rc;
    long pos = 0;
    void* r = FindKey(h, ix, key, &pos);
    if (r == nullptr || !equal) {
        if (r != nullptr && !less) pos++;
        if (less) pos--;
        r = CacheGet(h->indxs[ix], pos);
        if (r == nullptr) return CDB_ERR_NOTFOUNDGLT;
    }
    std::memcpy(rec, r, h->obj->ObjSize);
    if (h->dupl != 0) GlobSeqno = SeqOf(h, r);
    return 0;
}

int CDBGetGT(CDBPtr h, void* rec, void* key, long idx) { return CDBGetGLTE(h, rec, key, idx, 0, 0); }
int CDBGetGTE(CDBPtr h, void* rec, void* key, long idx) { return CDBGetGLTE(h, rec, key, idx, 0, 1); }
int CDBGetLT(CDBPtr h, void* rec, void* key, long idx) { return CDBGetGLTE(h, rec, key, idx, 1, 0); }
int CDBGetLTE(CDBPtr h, void* rec, void* key, long idx) { return CDBGetGLTE(h, rec, key, idx, 1, 1); }

int CDBGetSeqno(CDBPtr h, unsigned long* seqno) {
    if (!Valid(h) || seqno == nullptr) return CDB_ERR_HANDLE;
    *seqno = GlobSeqno;
    return 0;
}

}  // extern "C"
