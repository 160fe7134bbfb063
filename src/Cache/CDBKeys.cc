// Key order of the indexed record table: the per-type comparison table, key value against
// record and record against record, edge keys, key values built from records and back.
#include <cfloat>
#include <cmath>
#include <mutex>

#include "CDBInternal.h"
#include "SKField.h"

namespace {

constexpr unsigned long kDescending = 16;

// Floating values in a total order: a NaN equals a NaN and sorts below every number, so a record
// keyed by NaN is found again and never hides its neighbours from the halving search.
template <typename T>
int CmpReal(void* a, void* b, unsigned long) {
    T x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    const bool nx = std::isnan(x), ny = std::isnan(y);
    if (nx || ny) return nx == ny ? 0 : (nx ? -1 : 1);
    return x > y ? 1 : (x < y ? -1 : 0);
}

template <bool KeyIsValue>
int CompareSegments(const KeyDesc* k, const char* key, const char* rec) {
    unsigned long off = 0;
    for (unsigned long i = 0; i < k->NumSegs; i++) {
        const SegmentDesc& s = k->Segs[i];
        const char* a = KeyIsValue ? key + off : key + s.Offset;
        const int r = qvcdb::RowOf(s.Type).cmpfun(const_cast<char*>(a), const_cast<char*>(rec + s.Offset), s.Len);
        if (r != 0) return (s.Type & kDescending) ? -r : r;
        off += s.Len;
    }
    return 0;
}

int CompareSeq(unsigned long a, unsigned long b) { return a > b ? 1 : (a < b ? -1 : 0); }

std::once_flag gLoadOnce;

}  // namespace

extern "C" {

CDBCompareRec CDBCompArray[CDB_COMP_ROWS];

void LoadCDBCompArray(void) {
    std::call_once(gLoadOnce, [] {
        // The dictionary's rows give the order of each primitive type; types without a value
        // order and the unused rows compare and bound their bytes.
        for (int t = 0; t < CDB_COMP_ROWS; t++) {
            const SKCompareRec& row = SKCompArray[t < TypeLAST ? t : TypeNONE];
            CDBCompArray[t] = CDBCompareRec{row.cmpfun, row.edgfun};
        }
        CDBCompArray[TypeFLOAT].cmpfun = CmpReal<float>;
        CDBCompArray[TypeDOUBLE].cmpfun = CmpReal<double>;
    });
}

int cachedbcmpkeyrec(CacheHeadPtr h, CKeyPtr key, CKeyPtr rec) {
    const CDBDesc* t = reinterpret_cast<const CDBDesc*>(h->KeyType);
    const KeyDesc* k = qvcdb::KeyAt(t, h->KeySize);
    const int r = CompareSegments<true>(k, static_cast<const char*>(key), static_cast<const char*>(rec));
    if (r != 0 || !qvcdb::IsDuplicateKey(k)) return r;
    unsigned long ks = 0;
    std::memcpy(&ks, static_cast<const char*>(key) + k->KeySize, sizeof ks);
    return CompareSeq(ks, qvcdb::SeqOf(t, rec));
}

int cachedbcmprecrec(CacheHeadPtr h, CKeyPtr a, CKeyPtr b) {
    const CDBDesc* t = reinterpret_cast<const CDBDesc*>(h->KeyType);
    const KeyDesc* k = qvcdb::KeyAt(t, h->KeySize);
    const int r = CompareSegments<false>(k, static_cast<const char*>(a), static_cast<const char*>(b));
    if (r != 0 || !qvcdb::IsDuplicateKey(k)) return r;
    return CompareSeq(qvcdb::SeqOf(t, a), qvcdb::SeqOf(t, b));
}

void CDBMakeEdgeKey(CDBPtr h, KeyPtr k, void* key, int max) {
    char* p = static_cast<char*>(key);
    for (unsigned long i = 0; i < k->NumSegs; i++) {
        const SegmentDesc& s = k->Segs[i];
        const bool top = (s.Type & kDescending) ? max == 0 : max != 0;
        qvcdb::RowOf(s.Type).edgfun(p, s.Len, top ? 1 : 0);
        p += s.Len;
    }
    if (h->dupl != 0 && qvcdb::IsDuplicateKey(k)) qvcdb::SetSeq(static_cast<char*>(key) + k->KeySize, max ? ~0UL : 0UL);
}

int CDBRec2Key(CDBPtr h, void* rec, void* key, long idx, long* klen) {
    if (!qvcdb::Valid(h) || rec == nullptr || key == nullptr) return CDB_ERR_HANDLE;
    const long ix = qvcdb::IndexOf(h, idx);
    if (ix < 0) return CDB_ERR_HANDLE;
    const unsigned long n = qvcdb::RecToKey(h, ix, rec, key, false);
    if (klen != nullptr) *klen = static_cast<long>(n);
    return 0;
}

int CDBKey2Rec(CDBPtr h, void* rec, void* key, long idx) {
    if (!qvcdb::Valid(h) || rec == nullptr || key == nullptr) return CDB_ERR_HANDLE;
    const long ix = qvcdb::IndexOf(h, idx);
    if (ix < 0) return CDB_ERR_HANDLE;
    const KeyDesc* k = qvcdb::KeyAt(h, ix);
    const char* from = static_cast<const char*>(key);
    for (unsigned long i = 0; i < k->NumSegs; i++) {
        std::memcpy(static_cast<char*>(rec) + k->Segs[i].Offset, from, k->Segs[i].Len);
        from += k->Segs[i].Len;
    }
    return 0;
}

}  // extern "C"

namespace qvcdb {

long IndexOf(const CDBDesc* h, long idx) {
    if (idx < 0) return h->indxkey;
    for (unsigned long i = 0; i < h->indxnum; i++)
        if (h->obj->Keys[i].KeyID == static_cast<unsigned long>(idx)) return static_cast<long>(i);
    return -1;
}

CKeyPtr FindKey(CDBPtr h, long ix, void* key, long* pos) {
    CacheHeadPtr c = h->indxs[ix];
    c->CompareKeyProc = cachedbcmpkeyrec;
    return CacheFind(c, key, pos);
}

CKeyPtr FindRec(CDBPtr h, long ix, void* rec, long* pos) {
    CacheHeadPtr c = h->indxs[ix];
    c->CompareKeyProc = cachedbcmprecrec;
    return CacheFind(c, rec, pos);
}

unsigned long RecToKey(const CDBDesc* h, long ix, const void* rec, void* key, bool withSeq) {
    const KeyDesc* k = KeyAt(h, ix);
    char* to = static_cast<char*>(key);
    unsigned long n = 0;
    for (unsigned long i = 0; i < k->NumSegs; i++) {
        std::memcpy(to + n, static_cast<const char*>(rec) + k->Segs[i].Offset, k->Segs[i].Len);
        n += k->Segs[i].Len;
    }
    if (withSeq && IsDuplicateKey(k)) SetSeq(to + k->KeySize, SeqOf(h, rec));
    return n;
}

}  // namespace qvcdb
