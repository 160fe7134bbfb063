// Walk sets of the indexed record table: a key prefix of one index walked by position, or by
// remembered key so that the walk neither skips nor repeats records when the table changes.
#include "CDBInternal.h"

namespace {

using namespace qvcdb;

CDBSetPtr CurrentSet(CDBPtr h) {
    if (h->sets == nullptr || h->curset < 0 || h->curset >= h->setnum) return nullptr;
    return &h->sets[h->curset];
}

void FreeSets(CDBSetPtr sets, int num) {
    for (int i = 0; i < num; i++) {
        qvcache::Free(sets[i].keyfirst);
        qvcache::Free(sets[i].keylast);
        qvcache::Free(sets[i].keycurr);
    }
    qvcache::Free(sets);
}

// The prefix length: len cut to the key's size; 0 without a key.
unsigned long PrefixLen(const KeyDesc* k, const void* key, int len) {
    if (key == nullptr || len <= 0) return 0;
    return static_cast<unsigned long>(len) < k->KeySize ? static_cast<unsigned long>(len) : k->KeySize;
}

// The smallest (max 0) or greatest key value of index ix that begins with the prefix.
void EdgeWithPrefix(CDBPtr h, long ix, void* out, const void* key, unsigned long plen, int max) {
    CDBMakeEdgeKey(h, KeyAt(h, ix), out, max);
    if (plen > 0) std::memcpy(out, key, plen);
}

// The set index of a set defined earlier, or -1 when it no longer names an index.
long SetIndex(const CDBDesc* h, const CDBSetDesc* s) {
    return s->indx >= 0 && static_cast<unsigned long>(s->indx) < h->indxnum ? s->indx : -1;
}

// True when record r equals the set's lower edge over every segment that begins within the
// prefix, each segment compared whole.
bool InPrefix(const CDBDesc* h, const CDBSetDesc* s, const void* r) {
    const KeyDesc* k = KeyAt(h, s->indx);
    const char* first = static_cast<const char*>(s->keyfirst);
    unsigned long off = 0;
    for (unsigned long i = 0; i < k->NumSegs && off < static_cast<unsigned long>(s->keysetlen); i++) {
        const SegmentDesc& seg = k->Segs[i];
        if (RowOf(seg.Type).cmpfun(const_cast<char*>(first + off), static_cast<char*>(const_cast<void*>(r)) + seg.Offset, seg.Len) != 0)
            return false;
        off += seg.Len;
    }
    return true;
}

// The current set of a walk that copies into rec, or null.
CDBSetPtr WalkSet(CDBPtr h, const void* rec) {
    if (!Valid(h) || rec == nullptr || h->indxs == nullptr) return nullptr;
    return CurrentSet(h);
}

// Starts the definition of set s on the index of key argument idx; -1 when idx names no key.
long DefineSet(CDBPtr h, CDBSetPtr s, long idx, int mode) {
    const long ix = IndexOf(h, idx);
    if (ix < 0) return -1;
    s->mode = mode;
    s->extkey = idx;
    s->indx = ix;
    return ix;
}

}  // namespace

extern "C" {

int CDBAllocSet(CDBPtr h, int num) {
    if (!Valid(h)) return CDB_ERR_HANDLE;
    if (num < 1 || h->setnum > 0 || h->sets != nullptr) return CDB_ERR_SET;
    auto* sets = static_cast<CDBSetPtr>(qvcache::Calloc(static_cast<size_t>(num), sizeof(CDBSetDesc)));
    if (sets == nullptr) return CDB_ERR_NOMEM;
    const size_t keyLen = h->maxkeylen + h->dupl > 0 ? h->maxkeylen + h->dupl : 1;
    for (int i = 0; i < num; i++) {
        sets[i].keyfirst = qvcache::Calloc(1, keyLen);
        sets[i].keylast = qvcache::Calloc(1, keyLen);
        sets[i].keycurr = qvcache::Calloc(1, keyLen);
        if (sets[i].keyfirst == nullptr || sets[i].keylast == nullptr || sets[i].keycurr == nullptr) {
            FreeSets(sets, i + 1);
            return CDB_ERR_NOMEM;
        }
    }
    h->sets = sets;
    h->setnum = num;
    h->curset = 0;
    return 0;
}

int CDBFreeSet(CDBPtr h) {
    if (!Valid(h)) return CDB_ERR_HANDLE;
    if (h->sets != nullptr) FreeSets(h->sets, h->setnum);
    h->sets = nullptr;
    h->setnum = 0;
    h->curset = -1;
    return 0;
}

int CDBChangeSet(CDBPtr h, int cur) {
    if (!Valid(h)) return CDB_ERR_HANDLE;
    if (cur < 0 || cur >= h->setnum) return CDB_ERR_SET;
    h->curset = cur;
    return 0;
}

int CDBGetInSet(CDBPtr h, void* rec, void* key, int len, long idx, int mode, int flag) {
    CDBSetPtr s = WalkSet(h, rec);
    if (s == nullptr) return CDB_ERR_HANDLE;
    if (flag == 0) {
        const long ix = DefineSet(h, s, idx, mode);
        if (ix < 0) return CDB_ERR_SETDEFINE;
        const unsigned long plen = PrefixLen(KeyAt(h, ix), key, len);
        if (plen == 0) {
            s->first = 0;
            s->last = h->indxs[ix]->NumElem;
        } else {
            long pos = 0;
            EdgeWithPrefix(h, ix, h->tkey, key, plen, 0);
            FindKey(h, ix, h->tkey, &pos);
            s->first = pos;
            EdgeWithPrefix(h, ix, h->tkey, key, plen, 1);
            s->last = FindKey(h, ix, h->tkey, &pos) != nullptr ? pos + 1 : pos;
        }
        s->curr = mode == CDB_ASCENDING ? s->first - 1 : s->last;
    }
    const long ix = SetIndex(h, s);
    if (ix < 0) return CDB_ERR_SETDEFINE;
    s->curr += s->mode == CDB_ASCENDING ? 1 : -1;
    if (s->curr < s->first || s->curr >= s->last) return CDB_ERR_SETEND;
    void* r = CacheGet(h->indxs[ix], s->curr);
    if (r == nullptr) return CDB_ERR_SETNOREC;
    std::memcpy(rec, r, h->obj->ObjSize);
    return 0;
}

int CDBSafeSet(CDBPtr h, void* rec, void* key, int len, long idx, int mode, int flag) {
    CDBSetPtr s = WalkSet(h, rec);
    if (s == nullptr) return CDB_ERR_HANDLE;
    if (flag == 0) {
        const long ix = DefineSet(h, s, idx, mode);
        if (ix < 0) return CDB_ERR_SAFEDEFINE;
        const KeyDesc* k = KeyAt(h, ix);
        const unsigned long plen = PrefixLen(k, key, len);
        s->keysetlen = static_cast<long>(plen);
        EdgeWithPrefix(h, ix, s->keyfirst, key, plen, 0);
        EdgeWithPrefix(h, ix, s->keylast, key, plen, 1);
        std::memcpy(s->keycurr, mode == CDB_ASCENDING ? s->keyfirst : s->keylast, k->KeySize + h->dupl);
        s->curr = -1;  // no record given yet: the first call may give one equal to the edge key
    }
    const long ix = SetIndex(h, s);
    if (ix < 0) return CDB_ERR_SAFEDEFINE;
    const bool descending = s->mode != CDB_ASCENDING;
    long pos = 0;
    if (FindKey(h, ix, s->keycurr, &pos) != nullptr) {
        // Strictly past the record given last, so a record still stored is not given again.
        if (s->curr >= 0) pos += descending ? -1 : 1;
    } else if (descending) {
        pos--;
    }
    void* r = CacheGet(h->indxs[ix], pos);
    if (r == nullptr) return CDB_ERR_SAFENOREC;
    RecToKey(h, ix, r, s->keycurr, true);
    s->curr = pos;
    if (!InPrefix(h, s, r)) return CDB_ERR_SAFEOUTSIDE;
    std::memcpy(rec, r, h->obj->ObjSize);
    return 0;
}

}  // extern "C"
