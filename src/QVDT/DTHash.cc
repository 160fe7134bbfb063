// Chained hash tables: buckets are sorted pair arrays searched by binary (or linear)
// search; one process-wide error word reports creation and lookup failures.
#include "DTHash.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "DTAlloc.h"

namespace {

// Process-wide, shared by every table; atomic so that tables used on different
// threads do not race on it.
std::atomic<int> hashError{0};

void SetError(int code) { hashError.store(code, std::memory_order_relaxed); }

// A key byte as the bucket functions take it: a signed char widened with its sign.
inline unsigned long Widen(char c) {
    return static_cast<unsigned long>(static_cast<long>(static_cast<signed char>(c)));
}

// Upper and lower case of the ASCII letters only, so that bucket and comparison do not
// change with the host's locale.
inline unsigned long UpperAscii(unsigned long c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }
inline int LowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

template <bool Upper>
inline unsigned long TextByte(char c) {
    return Upper ? UpperAscii(Widen(c)) : Widen(c);
}

#if defined(__SIZEOF_INT128__)
// Text buckets reduce modulo size after every byte, which makes a division per byte
// the whole cost of a lookup. Here the remainder is taken with a precomputed 128-bit
// reciprocal c = ceil(2^128 / size): x mod size = ((c * x) mod 2^128) * size >> 128 holds
// for every 64-bit x as long as 128 >= 64 + bits of size (size 1 wraps c to 0, which still
// gives 0). The product is taken in two 64-bit halves so that nothing is lost above bit
// 128. Only sizes below 2^32 use it, and runs of ASCII bytes are folded five at a time:
// with no negative byte nothing wraps, so reducing once per run gives the same value as
// reducing after each byte.
class Modulo {
public:
    explicit Modulo(unsigned long size) : size_(size), reciprocal_(~static_cast<unsigned __int128>(0) / size + 1) {}

    unsigned long operator()(unsigned long x) const {
        const unsigned __int128 low = reciprocal_ * x;
        const unsigned __int128 bottom =
            (static_cast<unsigned __int128>(static_cast<unsigned long long>(low)) * size_) >> 64;
        const unsigned __int128 top = (low >> 64) * size_;
        return static_cast<unsigned long>((bottom + top) >> 64);
    }

private:
    unsigned long long size_;
    unsigned __int128 reciprocal_;
};
constexpr bool kFastText = sizeof(unsigned long) == 8;
#endif

template <bool Upper>
unsigned long TextBucket(const char* key, unsigned long size) {
    unsigned long h = 0;
#if defined(__SIZEOF_INT128__)
    if (kFastText && size <= 0xFFFFFFFFUL) {
        const Modulo mod(size);
        const char* p = key;
        while (*p != '\0') {
            if (static_cast<signed char>(*p) < 0) {  // may wrap below zero: one byte at a time
                h = mod((h << 6) + TextByte<Upper>(*p));
                ++p;
                continue;
            }
            unsigned long run = h;  // h < 2^32, so five more bytes stay below 2^63
            for (int n = 0; n < 5 && static_cast<signed char>(*p) > 0; ++n, ++p) run = (run << 6) + TextByte<Upper>(*p);
            h = mod(run);
        }
        return h;
    }
#endif
    for (const char* p = key; *p != '\0'; ++p) h = ((h << 6) + TextByte<Upper>(*p)) % size;
    return h;
}

unsigned long hashkeystr(char* key, unsigned long size, int) { return TextBucket<false>(key, size); }

unsigned long hashkeycase(char* key, unsigned long size, int) { return TextBucket<true>(key, size); }

unsigned long hashkeymem(char* key, unsigned long size, int keylen) {
    unsigned long h = 0;
    for (int i = 0; i < keylen; ++i) {
        h = (h << 4) + Widen(key[i]);
        const unsigned long g = h & 0xF0000000UL;
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h % size;
}

int CompareText(const char* a, const char* b, size_t) { return std::strcmp(a, b); }

int CompareTextNoCase(const char* a, const char* b, size_t) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        const int d = LowerAscii(*x) - LowerAscii(*y);
        if (d != 0 || *x == '\0') return d;
    }
}

int CompareMemory(const char* a, const char* b, size_t len) { return std::memcmp(a, b, len); }

// Binary search of an ascending bucket.
void* HashListFind(DTHashPtr h, HashListPtr list, char* key, long* pos) {
    long lo = 0;
    long hi = list->numelem;
    const auto len = static_cast<size_t>(h->keylen);
    while (lo < hi) {
        const long mid = lo + (hi - lo) / 2;
        const int r = h->hashcmp(key, list->elems[mid].name, len);
        if (r == 0) {
            *pos = mid;
            return list->elems[mid].data;
        }
        if (r < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    *pos = lo;
    return nullptr;
}

// Linear scan of a descending bucket: stops at the first pair the key is greater than.
void* HashListScan(DTHashPtr h, HashListPtr list, char* key, long* pos) {
    const auto len = static_cast<size_t>(h->keylen);
    long i = 0;
    for (; i < list->numelem; ++i) {
        const int r = h->hashcmp(key, list->elems[i].name, len);
        if (r == 0) {
            *pos = i;
            return list->elems[i].data;
        }
        if (r > 0) break;
    }
    *pos = i;
    return nullptr;
}

HashListPtr BucketOf(DTHashPtr h, char* key) { return &h->table[h->hashkey(key, h->size, h->keylen)]; }

size_t KeyBytes(const DTHashDesc* h, const char* key) {
    return h->keylen != 0 ? static_cast<size_t>(h->keylen) : std::strlen(key) + 1;
}

// Frees the bucket arrays and, when the table owns them, the key copies.
void FreeBuckets(HashListPtr table, unsigned long size, bool ownsKeys) {
    for (unsigned long b = 0; b < size; ++b) {
        if (ownsKeys) {
            for (long i = 0; i < table[b].numelem; ++i) std::free(table[b].elems[i].name);
        }
        std::free(table[b].elems);
    }
    std::free(table);
}

// The walk of DTHashEnum (forwards) and DTHashEnumSafe (each bucket backwards, so that
// the visitor may delete the pair it is given). Positions are checked against the
// bucket on every step, so a visitor that changes the table cannot make the walk read
// outside it.
int EnumPairs(DTHashPtr h, DTHashEnumFun fun, void* ud, bool backwards) {
    if (h == nullptr) return -1;
    if (fun == nullptr) {
        long count = 0;
        for (unsigned long b = 0; b < h->size; ++b) count += h->table[b].numelem;
        return static_cast<int>(count);
    }
    for (unsigned long b = 0; b < h->size; ++b) {
        auto count = [&] { return h->table[b].numelem; };
        for (long i = backwards ? count() - 1 : 0; backwards ? i >= 0 : i < count(); i += backwards ? -1 : 1) {
            if (i >= count()) {  // the visitor removed more than its own pair
                i = count();
                continue;
            }
            const HashElem& pair = h->table[b].elems[i];
            const int r = fun(h, pair.name, pair.data, ud);
            if (r != 0) return r;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

DTHashPtr DTHashCreateEx(unsigned long numslot, int keymalloc, int casesens, int keylen) {
    if (numslot == 0 || keylen < 0) {
        SetError(-1);
        return nullptr;
    }
    auto* h = static_cast<DTHashPtr>(qvdt::Calloc(1, sizeof(DTHashDesc)));
    if (h == nullptr) {
        SetError(-3);
        return nullptr;
    }
    h->table = static_cast<HashListPtr>(qvdt::Calloc(numslot, sizeof(HashList)));
    if (h->table == nullptr) {
        std::free(h);
        SetError(-3);
        return nullptr;
    }
    h->size = numslot;
    h->keymalloc = keymalloc;
    h->keylen = keylen;
    h->hashfind = HashListFind;
    if (keylen != 0) {
        h->hashcmp = CompareMemory;
        h->hashkey = hashkeymem;
    } else if (casesens != 0) {
        h->hashcmp = CompareText;
        h->hashkey = hashkeystr;
    } else {
        h->hashcmp = CompareTextNoCase;
        h->hashkey = hashkeycase;
    }
    SetError(0);
    return h;
}

DTHashPtr DTHashCreate(unsigned long numslot, int keymalloc, int casesens) {
    return DTHashCreateEx(numslot, keymalloc, casesens, 0);
}

int DTHashDestroy(DTHashPtr h) {
    if (h == nullptr) return -1;
    FreeBuckets(h->table, h->size, h->keymalloc != 0);
    std::free(h);
    return 0;
}

int DTHashAdd(DTHashPtr h, char* key, void* data) {
    if (h == nullptr || key == nullptr || data == nullptr) return -1;
    HashListPtr list = BucketOf(h, key);
    long pos = 0;
    if (h->hashfind(h, list, key, &pos) != nullptr) return -2;
    char* name = key;
    if (h->keymalloc != 0) {
        const size_t n = KeyBytes(h, key);
        name = static_cast<char*>(qvdt::Alloc(n));
        if (name == nullptr) return -3;
        std::memcpy(name, key, n);
    }
    auto* grown =
        static_cast<HashElemPtr>(qvdt::Realloc(list->elems, static_cast<size_t>(list->numelem + 1) * sizeof(HashElem)));
    if (grown == nullptr) {
        if (h->keymalloc != 0) std::free(name);
        return -3;
    }
    list->elems = grown;
    std::memmove(grown + pos + 1, grown + pos, static_cast<size_t>(list->numelem - pos) * sizeof(HashElem));
    grown[pos].name = name;
    grown[pos].data = data;
    ++list->numelem;
    return 0;
}

void* DTHashFind(DTHashPtr h, char* key) {
    if (h == nullptr || key == nullptr) {
        SetError(-1);
        return nullptr;
    }
    long pos = 0;
    return h->hashfind(h, BucketOf(h, key), key, &pos);
}

int DTHashSetData(DTHashPtr h, char* key, void* data) {
    if (h == nullptr || key == nullptr || data == nullptr) return -1;
    HashListPtr list = BucketOf(h, key);
    long pos = 0;
    if (h->hashfind(h, list, key, &pos) == nullptr) return -4;
    list->elems[pos].data = data;
    return 0;
}

int DTHashDel(DTHashPtr h, char* key) {
    if (h == nullptr || key == nullptr) return -1;
    HashListPtr list = BucketOf(h, key);
    long pos = 0;
    if (h->hashfind(h, list, key, &pos) == nullptr) return 1;
    char* name = list->elems[pos].name;
    std::memmove(list->elems + pos, list->elems + pos + 1,
                 static_cast<size_t>(list->numelem - pos - 1) * sizeof(HashElem));
    --list->numelem;
    if (list->numelem == 0) {
        std::free(list->elems);
        list->elems = nullptr;
    } else if (auto* shrunk = static_cast<HashElemPtr>(
                   qvdt::Realloc(list->elems, static_cast<size_t>(list->numelem) * sizeof(HashElem)))) {
        list->elems = shrunk;  // a failed shrink keeps the larger array, which stays valid
    }
    if (h->keymalloc != 0) std::free(name);
    return 0;
}

char* DTHashGetNext(DTHashPtr h, char* key) {
    if (h == nullptr) return nullptr;
    unsigned long b = 0;
    long pos = 0;
    if (key != nullptr) {
        b = h->hashkey(key, h->size, h->keylen);
        // After the key when present; where it would be when absent (just deleted).
        if (h->hashfind(h, &h->table[b], key, &pos) != nullptr) ++pos;
    }
    for (; b < h->size; ++b, pos = 0) {
        if (pos < h->table[b].numelem) return h->table[b].elems[pos].name;
    }
    return nullptr;
}

int DTHashEnum(DTHashPtr h, DTHashEnumFun fun, void* ud) { return EnumPairs(h, fun, ud, false); }

int DTHashEnumSafe(DTHashPtr h, DTHashEnumFun fun, void* ud) { return EnumPairs(h, fun, ud, true); }

int DTHashStat(DTHashPtr h, int* numslot, int* numelem, int* numhit, int* collmin, int* collmax, unsigned long* memsize,
               unsigned long* keysize) {
    if (h == nullptr) return -1;
    unsigned long pairs = 0;
    unsigned long used = 0;
    unsigned long shortest = 0;  // among the buckets that hold pairs; the bucket count when none does
    unsigned long longest = 0;
    unsigned long keybytes = 0;
    for (unsigned long b = 0; b < h->size; ++b) {
        const HashList& list = h->table[b];
        if (list.numelem == 0) continue;
        const auto n = static_cast<unsigned long>(list.numelem);
        pairs += n;
        if (used++ == 0 || n < shortest) shortest = n;
        if (n > longest) longest = n;
        if (h->keymalloc != 0) {
            for (long i = 0; i < list.numelem; ++i) keybytes += KeyBytes(h, list.elems[i].name);
        }
    }
    if (used == 0) shortest = h->size;
    if (numslot != nullptr) *numslot = static_cast<int>(h->size);
    if (numelem != nullptr) *numelem = static_cast<int>(pairs);
    if (numhit != nullptr) *numhit = static_cast<int>(used);
    if (collmin != nullptr) *collmin = static_cast<int>(shortest);
    if (collmax != nullptr) *collmax = static_cast<int>(longest);
    if (memsize != nullptr) *memsize = sizeof(DTHashDesc) + h->size * sizeof(HashList) + pairs * sizeof(HashElem);
    if (keysize != nullptr) *keysize = keybytes;
    return 0;
}

int DTHashResize(DTHashPtr h, unsigned long numslot) {
    if (h == nullptr || numslot == 0) return -1;
    const DTHashDesc old = *h;
    auto* table = static_cast<HashListPtr>(qvdt::Calloc(numslot, sizeof(HashList)));
    if (table == nullptr) return -3;
    h->table = table;
    h->size = numslot;
    h->keymalloc = 0;  // the existing key copies move over as they are
    for (unsigned long b = 0; b < old.size; ++b) {
        for (long i = 0; i < old.table[b].numelem; ++i) {
            const int r = DTHashAdd(h, old.table[b].elems[i].name, old.table[b].elems[i].data);
            if (r != 0) {
                FreeBuckets(table, numslot, false);
                *h = old;
                return r;
            }
        }
    }
    h->keymalloc = old.keymalloc;
    FreeBuckets(old.table, old.size, false);
    return 0;
}

int DTHashSetSearch(DTHashPtr h, int bsearch, int) {
    if (h == nullptr) return -1;
    const HasFindFun wanted = bsearch != 0 ? HashListFind : HashListScan;
    const bool ours = h->hashfind == HashListFind || h->hashfind == HashListScan;
    if (ours && h->hashfind != wanted) {
        // The two searches keep opposite orders: turn any pairs already held around,
        // so that a table switched while not empty still finds every key.
        for (unsigned long b = 0; b < h->size; ++b) {
            HashList& list = h->table[b];
            for (long i = 0, j = list.numelem - 1; i < j; ++i, --j) std::swap(list.elems[i], list.elems[j]);
        }
    }
    h->hashfind = wanted;
    return 0;
}

int DTHashGetError(void) { return hashError.load(std::memory_order_relaxed); }

}  // extern "C"
