// Key order of the indexed record table: the per-type comparison table, key value against
// record and record against record, edge keys, key values built from records and back.
#include <cfloat>
#include <cmath>
#include <cstdint>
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

// The rows of the usual key types, taken when the table is filled, so that their comparisons can
// be inlined on the search path (the table stays the one place that says which type compares how).
CDBCompFunz gRowInt = nullptr;
CDBCompFunz gRowLong = nullptr;
CDBCompFunz gRowBytes = nullptr;

template <typename T>
inline int Ordered(const char* a, const char* b) {
    T x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return (x > y) - (x < y);
}

// Unsigned byte order; eight bytes compare as one big-endian word.
inline int Bytes(const char* a, const char* b, unsigned long len) {
    if (len == 8) {
        const uint64_t x = __builtin_bswap64(qvcdb::LoadU64(a)), y = __builtin_bswap64(qvcdb::LoadU64(b));
        return (x > y) - (x < y);
    }
    const int r = len ? std::memcmp(a, b, len) : 0;
    return (r > 0) - (r < 0);
}

[[gnu::always_inline]] inline int CompareSegment(const SegmentDesc& s, const char* a, const char* b) {
    const CDBCompFunz f = qvcdb::RowOf(s.Type).cmpfun;
    if (f == gRowInt) return Ordered<int>(a, b);
    if (f == gRowLong) return Ordered<long>(a, b);
    if (f == gRowBytes) return Bytes(a, b, s.Len);
    return f(const_cast<char*>(a), const_cast<char*>(b), s.Len);
}

// Index order of key k: the segments in order, a descending one negated; then, for a key that
// allows duplicates, the sequence numbers (behind the key value's segments, or behind a record).
template <bool UnoIsKey>
[[gnu::always_inline]] inline int CompareByKey(const CDBDesc* t, const KeyDesc* k, const char* uno, const char* rec) {
    unsigned long off = 0;
    for (unsigned long i = 0; i < k->NumSegs; i++) {
        const SegmentDesc& s = k->Segs[i];
        const int r = CompareSegment(s, UnoIsKey ? uno + off : uno + s.Offset, rec + s.Offset);
        if (r != 0) return (s.Type & kDescending) ? -r : r;
        off += s.Len;
    }
    if (!qvcdb::IsDuplicateKey(k)) return 0;
    unsigned long a = 0;
    std::memcpy(&a, uno + (UnoIsKey ? k->KeySize : t->obj->ObjSize), sizeof a);
    const unsigned long b = qvcdb::SeqOf(t, rec);
    return (a > b) - (a < b);
}

template <bool UnoIsKey>
struct IndexOrder {
    const CDBDesc* t;
    const KeyDesc* k;
    [[gnu::always_inline]] int operator()(CKeyPtr a, CKeyPtr b) const {
        return CompareByKey<UnoIsKey>(t, k, static_cast<const char*>(a), static_cast<const char*>(b));
    }
};

template <bool UnoIsKey>
IndexOrder<UnoIsKey> OrderOf(CacheHeadPtr h) {
    const CDBDesc* t = reinterpret_cast<const CDBDesc*>(h->KeyType);
    return IndexOrder<UnoIsKey>{t, qvcdb::KeyAt(t, h->KeySize)};
}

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
        gRowInt = CDBCompArray[TypeINT].cmpfun;
        gRowLong = CDBCompArray[TypeLONG].cmpfun;
        gRowBytes = CDBCompArray[TypeSTRING].cmpfun;
    });
}

int cachedbcmpkeyrec(CacheHeadPtr h, CKeyPtr key, CKeyPtr rec) { return OrderOf<true>(h)(key, rec); }

int cachedbcmprecrec(CacheHeadPtr h, CKeyPtr a, CKeyPtr b) { return OrderOf<false>(h)(a, b); }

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

// The index's comparison procedure is set as the operation's own, and the same order is
// searched inline.
CKeyPtr FindKey(CDBPtr h, long ix, void* key, long* pos) {
    CacheHeadPtr c = h->indxs[ix];
    c->CompareKeyProc = cachedbcmpkeyrec;
    return qvcache::FindWith(c, key, pos, OrderOf<true>(c));
}

CKeyPtr FindRec(CDBPtr h, long ix, void* rec, long* pos) {
    CacheHeadPtr c = h->indxs[ix];
    c->CompareKeyProc = cachedbcmprecrec;
    return qvcache::FindWith(c, rec, pos, OrderOf<false>(c));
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
