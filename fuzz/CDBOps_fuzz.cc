// Operation sequences on an indexed record table of the hand-built test class (unique main key,
// second unique key, duplicate key with a descending segment). Each step is eight input bytes:
// an operation, then the fields of a record or key. One heap request may be made to fail before
// a step. After every step each index must hold the same records in strictly ascending order,
// unless the step reported that undoing a failed change failed too (-33, a clash met by an
// allocation failure while putting the old record back): the run then ends there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "CDBFixture.h"
#include "CDBInternal.h"

namespace {

using namespace cdbtest;

constexpr long kIdx[] = {kMain, kCodeID, kGrpID, 77};

void CheckIndexes(CDBPtr h) {
    std::set<void*> main;
    CacheHeadPtr m = h->indxs[h->indxkey];
    for (long i = 0; i < m->NumElem; i++) main.insert(m->Elems[i]);
    for (unsigned long ix = 0; ix < h->indxnum; ix++) {
        CacheHeadPtr c = h->indxs[ix];
        if (c->NumElem != m->NumElem) __builtin_trap();
        for (long i = 0; i < c->NumElem; i++) {
            if (main.count(c->Elems[i]) == 0) __builtin_trap();
            if (i > 0 && cachedbcmprecrec(c, c->Elems[i - 1], c->Elems[i]) >= 0) __builtin_trap();
        }
    }
}

// Returns false when the table reported indexes that disagree.
bool Step(CDBPtr h, const uint8_t* p) {
    const uint8_t op = p[0];
    TRec r = Rec(p[1] % 16 - 4, p[2] & 1 ? "a" : "\xff", p[3] % 24,
                 p[4] % 5, static_cast<int8_t>(p[5]), p[6]);
    const long idx = kIdx[p[7] % 4];
    unsigned char key[32] = {};
    long klen = 0;
    CDBRec2Key(h, &r, key, idx < 0 ? kMain : idx, &klen);
    std::memcpy(key + 16, &p[6], 1);  // a small sequence number behind a duplicate key
    TRec out{};
    void* old = &out;
    const int len = p[7] >> 2;
    if (p[6] & 0x80) qvcache::FailAllocations(p[6] & 0x0F, 1);  // one request fails
    int rc = 0;
    switch (op % 14) {
        case 0:
        case 1: rc = CDBAdd(h, &r); break;
        case 2: rc = CDBUpdGOld(h, &r, idx, &old); break;
        case 3: rc = CDBInsGOld(h, &r, idx, &old); break;
        case 4: CDBDelRec(h, &r, idx); break;
        case 5: CDBDel(h, key, idx); break;
        case 6: CDBGet(h, &out, key, idx); break;
        case 7: CDBGetGLTE(h, &out, key, idx, p[1] & 1, p[1] & 2); break;
        case 8: CDBGetInSet(h, &out, key, len, idx, p[3] & 0x10, p[4] & 1); break;
        case 9: CDBSafeSet(h, &out, key, len, idx, p[3] & 0x11, p[4] & 1); break;
        case 10: CDBChangeSet(h, p[1] % 3 - 1); break;
        case 11:
            CDBFreeSet(h);
            CDBAllocSet(h, p[1] % 3);
            break;
        case 12: CDBExistKey(h, key, idx); break;
        default:
            if (p[1] == 0) CDBZap(h);
            break;
    }
    qvcache::FailAllocations(0, 0);
    if (rc == CDB_ERR_COUNTS) return false;
    CheckIndexes(h);
    return true;
}

// After indexes disagree a record may be missing from the main index: free every record any
// index holds, once, before the table goes.
void FreeAllRecords(CDBPtr h) {
    std::set<void*> all;
    for (unsigned long ix = 0; ix < h->indxnum; ix++) {
        CacheHeadPtr c = h->indxs[ix];
        all.insert(c->Elems, c->Elems + c->NumElem);
        c->NumElem = 0;
    }
    for (void* r : all) std::free(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CDBPtr h = CDBCreate(nullptr, TRecClass());
    if (h == nullptr) return 0;
    for (size_t at = 0; at + 8 <= size && at < 8 * 400; at += 8) {
        if (!Step(h, data + at)) {
            FreeAllRecords(h);
            break;
        }
    }
    CDBDestroy(h);
    return 0;
}
