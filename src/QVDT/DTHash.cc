// Chained hash tables: buckets are sorted pair arrays searched by binary (or linear)
// search; one process-wide error word reports creation and lookup failures.
//
// Beside what callers see, each table keeps the constants of its bucket count, and each
// bucket's allocation holds, after its pairs, a 32-bit hash of every pair's key in the
// same order. A lookup computes the bucket and that hash in one pass over the key and
// compares key bytes only where the hashes agree, so a miss reads no stored key at all.
#include "DTHash.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "DTAlloc.h"
#include "DTHashIndex.h"
#include "QVWalks.h"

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

// The per-byte text formula. While h stays below 2^32 and no byte is negative, five
// bytes can be folded before one remainder without leaving 64 bits, and reducing once
// per run gives the same value as reducing after each byte.
template <bool Upper>
unsigned long TextBucketWith(const char* key, const qvdt::Modulo& mod) {
    unsigned long h = 0;
    if (sizeof(unsigned long) >= 8 && mod.size() <= 0xFFFFFFFFUL) {
        const char* p = key;
        while (*p != '\0') {
            if (static_cast<signed char>(*p) < 0) {  // may wrap below zero: one byte at a time
                h = mod((h << 6) + TextByte<Upper>(*p));
                ++p;
                continue;
            }
            unsigned long run = h;
            for (int n = 0; n < 5 && static_cast<signed char>(*p) > 0; ++n, ++p) run = (run << 6) + TextByte<Upper>(*p);
            h = mod(run);
        }
        return h;
    }
    for (const char* p = key; *p != '\0'; ++p) h = mod((h << 6) + TextByte<Upper>(*p));
    return h;
}

unsigned long hashkeystr(char* key, unsigned long size, int) { return TextBucketWith<false>(key, qvdt::Modulo(size)); }

unsigned long hashkeycase(char* key, unsigned long size, int) { return TextBucketWith<true>(key, qvdt::Modulo(size)); }

// The memory-key fold before the final remainder. Folding the top nibble g of the low 32
// bits back in is an XOR with 0 when g is 0, so no step needs a branch; and the state is
// kept shifted by one nibble so that each byte costs one addition, two shift-and-mask
// pairs side by side, and one XOR.
//
// Keys are read a word of eight bytes at a time (connection identifiers are one word), the
// bytes taken out of the word in key order.
inline unsigned long MemoryFold(const char* key, int keylen) {
    if (keylen <= 0) return 0;
    constexpr unsigned long kTop = 0xF0000000UL;
    const unsigned long shiftedTop = kTop << 4;  // zero where unsigned long is 32 bits wide
    unsigned long shifted = 0;                   // h << 4
    auto step = [&](char c) {
        const unsigned long t = shifted + Widen(c);
        shifted = ((t << 4) & ~shiftedTop) ^ ((t >> 20) & 0xF00UL);
    };
    auto byteOf = [](std::uint64_t w, int b) {
        return static_cast<char>(w >> (std::endian::native == std::endian::little ? 8 * b : 56 - 8 * b));
    };
    int i = 0;
    if (keylen == 8 && std::endian::native == std::endian::little) {
        std::uint64_t w;
        std::memcpy(&w, key, sizeof w);
        if ((w & 0x8080808080808080ULL) == 0) {
            // No byte is negative: the first six cannot reach bit 28 (127 * (16^5 + ... + 1) is
            // below 2^28), so they fold to their plain base-16 value, b0*16^5 + ... + b5, taken
            // from the word at once as three byte pairs b0*16+b1, b2*16+b3, b4*16+b5.
            const std::uint64_t pairs = ((w & 0x00FF00FF00FF00FFULL) << 4) + ((w >> 8) & 0x00FF00FF00FF00FFULL);
            shifted = static_cast<unsigned long>(((pairs & 0xFFFF) << 20) + (((pairs >> 16) & 0xFFFF) << 12) +
                                                 (((pairs >> 32) & 0xFFFF) << 4));
            step(byteOf(w, 6));
            i = 7;
        }
    }
    for (; i + 8 < keylen; i += 8) {  // the whole words before the one that ends the key
        std::uint64_t w;
        std::memcpy(&w, key + i, sizeof w);
        for (int b = 0; b < 8; ++b) step(byteOf(w, b));
    }
    char last;
    if (keylen - i == 8) {
        std::uint64_t w;
        std::memcpy(&w, key + i, sizeof w);
        for (int b = 0; b < 7; ++b) step(byteOf(w, b));
        last = byteOf(w, 7);
    } else {
        for (; i + 1 < keylen; ++i) step(key[i]);
        last = key[keylen - 1];
    }
    const unsigned long t = shifted + Widen(last);
    return (t & ~kTop) ^ ((t >> 24) & 0xF0UL);
}

unsigned long hashkeymem(char* key, unsigned long size, int keylen) { return MemoryFold(key, keylen) % size; }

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

// ---------------------------------------------------------------- key hash

enum class KeyKind { Text, NoCase, Memory };

using KeyHash = std::uint32_t;

constexpr std::uint64_t kByteOnes = 0x0101010101010101ULL;

inline std::uint64_t MixWord(std::uint64_t f, std::uint64_t w) { return (f ^ w) * 0x9E3779B97F4A7C15ULL; }

// The high half of the last product depends on every bit of the words mixed in.
inline KeyHash FinishHash(std::uint64_t f) { return static_cast<KeyHash>(f >> 32); }

// ASCII letters of eight bytes upper-cased at once; bytes from 0x80 up stay as they are.
inline std::uint64_t UpperWord(std::uint64_t w) {
    const std::uint64_t low7 = w & (0x7F * kByteOnes);
    const std::uint64_t fromA = low7 + (0x80 - 'a') * kByteOnes;    // top bit set from 'a' on
    const std::uint64_t pastZ = low7 + (0x80 - 'z' - 1) * kByteOnes;  // top bit set past 'z'
    const std::uint64_t lower = fromA & ~pastZ & ~w & (0x80 * kByteOnes);
    return w - (lower >> 2);
}

inline std::uint64_t LoadWord(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The first n (1 to 8) of the avail bytes at p as the high end of a word whose missing
// leading bytes are zero: one load where eight bytes may be read (a copy of variable
// length would make the load wait for the store).
inline std::uint64_t LoadFront(const char* p, size_t n, size_t avail) {
    if (avail >= 8) return LoadWord(p) << (64 - 8 * n);
    std::uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * (8 - n + i));
    return w;
}

struct Hashed {
    unsigned long bucket;
    KeyHash hash;
};

// Text key: one pass of eight-byte words computes the key hash and, for ASCII keys, the
// bucket as the sum of chunk values times their weights (a key is its own value in base
// 64 read from the front, and leading zero bytes change nothing, so the first word is
// padded at its front). Other keys take the per-byte formula for the bucket.
struct TextWords {
    std::uint64_t f;     // key hash so far
    std::uint64_t seen;  // every byte ORed, for the ASCII test
    std::uint64_t sum;   // chunk values times weights

    template <bool Upper, bool Chunked>
    [[gnu::always_inline]] void Add(std::uint64_t w, const std::uint64_t* weight) {
        seen |= w;
        if (Upper) w = UpperWord(w);
        f = MixWord(f, w);
        if (Chunked) {
            // Two 4-byte chunks, each b0*64^3 + b1*64^2 + b2*64 + b3, below 2^26.
            const std::uint64_t pairs = ((w & 0x00FF00FF00FF00FFULL) << 6) + ((w >> 8) & 0x00FF00FF00FF00FFULL);
            const std::uint64_t quads = ((pairs & 0x0000FFFF0000FFFFULL) << 12) + ((pairs >> 16) & 0x0000FFFF0000FFFFULL);
            sum += (quads & 0xFFFFFFFFULL) * weight[1] + (quads >> 32) * weight[0];
        }
    }

    // The n bytes of key (n at least 1), the first word padded at its front; weight
    // points at the weights of the first word's two chunks.
    template <bool Upper, bool Chunked>
    [[gnu::always_inline]] void Run(const char* key, size_t n, const std::uint64_t* weight) {
        const size_t take = (n - 1) % 8 + 1;
        Add<Upper, Chunked>(LoadFront(key, take, n), weight);
        for (const char* p = key + take; p < key + n; p += 8) {
            if (Chunked) weight -= 2;
            Add<Upper, Chunked>(LoadWord(p), weight);
        }
    }
};

template <bool Upper>
[[gnu::always_inline]] inline Hashed HashText(const qvdt::HashTuning& t, const char* key) {
    const size_t n = std::strlen(key);
    TextWords words{n, 0, 0};
    if (n == 0) return {0, 0};
    const bool chunked = std::endian::native == std::endian::little && t.chunkedText && n <= qvdt::kChunkedTextBytes;
    if (chunked) {
        words.Run<Upper, true>(key, n, t.chunkWeight + 2 * ((n - 1) / 8));
    } else {
        words.Run<Upper, false>(key, n, nullptr);
    }
    unsigned long bucket = 0;
    if (!chunked || (words.seen & (0x80 * kByteOnes)) != 0) {
        bucket = TextBucketWith<Upper>(key, t.mod);
    } else if (sizeof(unsigned long) >= 8) {
        bucket = t.mod(static_cast<unsigned long>(words.sum));
    } else {
        bucket = static_cast<unsigned long>(words.sum % t.size);  // the sum is wider than unsigned long
    }
    return {bucket, FinishHash(words.f)};
}

// Memory key: the fold before its remainder is already a hash of the whole key; its two
// halves folded together are what the bucket keeps.
[[gnu::always_inline]] inline Hashed HashMemory(const qvdt::HashTuning& t, const char* key, int keylen) {
    const std::uint64_t h = MemoryFold(key, keylen);
    return {t.mod(static_cast<unsigned long>(h)), static_cast<KeyHash>(h ^ (h >> 32))};
}

// ---------------------------------------------------------------- table

// The descriptor callers see, followed by what only this file uses. Every table is
// created here, so a DTHashPtr always points at the start of one of these. Of the walks the table
// keeps only their count and its recent edits (QVWalks.h), never a place in a walking frame.
struct HashTable {
    DTHashDesc desc;
    KeyKind kind;
    qvdt::HashTuning tuning;
    qvthread::WalkBoard walks;
};
static_assert(std::is_standard_layout_v<HashTable>);

HashTable& TableOf(DTHashPtr h) { return *reinterpret_cast<HashTable*>(h); }

// The functions a table of this kind is created with.
hashcmpfun CompareFor(KeyKind kind) {
    return kind == KeyKind::Memory ? CompareMemory : kind == KeyKind::Text ? CompareText : CompareTextNoCase;
}
hashkeyfun BucketFunctionFor(KeyKind kind) {
    return kind == KeyKind::Memory ? hashkeymem : kind == KeyKind::Text ? hashkeystr : hashkeycase;
}

Hashed HashOf(const HashTable& t, const char* key) {
    switch (t.kind) {
        case KeyKind::Text: return HashText<false>(t.tuning, key);
        case KeyKind::NoCase: return HashText<true>(t.tuning, key);
        case KeyKind::Memory: break;
    }
    return HashMemory(t.tuning, key, t.desc.keylen);
}

// True while the table uses its own bucket function, comparison and searches for its
// current bucket count: then the computed bucket is the one the pairs are in, and keys
// that compare equal have equal hashes.
inline bool OwnFunctions(const HashTable& t) {
    const DTHashDesc& d = t.desc;
    return d.hashkey == BucketFunctionFor(t.kind) && d.hashcmp == CompareFor(t.kind) &&
           (d.hashfind == HashListFind || d.hashfind == HashListScan) && t.tuning.size == d.size;
}

// The bucket and hash of a key, and the bucket's own search when the table's functions
// are not its own.
Hashed Locate(HashTable& t, char* key) {
    Hashed k = HashOf(t, key);
    if (!OwnFunctions(t)) k.bucket = t.desc.hashkey(key, t.desc.size, t.desc.keylen);
    return k;
}

// ---------------------------------------------------------------- bucket storage

// One allocation per bucket: numelem pairs, then numelem key hashes.
size_t BlockBytes(long n) { return static_cast<size_t>(n) * (sizeof(HashElem) + sizeof(KeyHash)); }

KeyHash* HashesOf(HashListPtr list) { return reinterpret_cast<KeyHash*>(list->elems + list->numelem); }

// Up to this many pairs a scan of the kept hashes beats the bucket's own search; in
// longer buckets the binary search reads fewer keys than the scan reads hashes.
constexpr long kScanLimit = 48;

// Key equality as the table's own comparison of this kind decides it.
template <KeyKind Kind>
inline bool SameKey(const char* a, const char* b, size_t len) {
    if constexpr (Kind == KeyKind::Text) return std::strcmp(a, b) == 0;
    if constexpr (Kind == KeyKind::NoCase) return CompareTextNoCase(a, b, len) == 0;
    if (len == sizeof(std::uint64_t)) {  // a connection identifier: one word, no call
        std::uint64_t x, y;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        return x == y;
    }
    return std::memcmp(a, b, len) == 0;
}

// The data of key's pair, with the bucket and position; null when absent. In short
// buckets keys are compared only where the hashes agree.
template <KeyKind Kind>
inline void* FindHashed(HashTable& t, char* key, HashListPtr* list, long* pos) {
    const Hashed k = Kind == KeyKind::Memory ? HashMemory(t.tuning, key, t.desc.keylen)
                                             : HashText<Kind == KeyKind::NoCase>(t.tuning, key);
    HashListPtr bucket = &t.desc.table[k.bucket];
    *list = bucket;
    const long n = bucket->numelem;
    if (n > kScanLimit) return t.desc.hashfind(&t.desc, bucket, key, pos);
    const HashElemPtr pairs = bucket->elems;
    const auto* hashes = reinterpret_cast<const KeyHash*>(pairs + n);
    const auto len = static_cast<size_t>(t.desc.keylen);
    for (long i = 0; i < n; ++i) {
        if (hashes[i] == k.hash && SameKey<Kind>(key, pairs[i].name, len)) {
            *pos = i;
            return pairs[i].data;
        }
    }
    return nullptr;
}

// Finds key's pair: the data, with the bucket and position; null when absent.
inline void* FindPair(HashTable& t, char* key, HashListPtr* list, long* pos) {
    if (OwnFunctions(t)) {
        switch (t.kind) {
            case KeyKind::Text: return FindHashed<KeyKind::Text>(t, key, list, pos);
            case KeyKind::NoCase: return FindHashed<KeyKind::NoCase>(t, key, list, pos);
            case KeyKind::Memory: return FindHashed<KeyKind::Memory>(t, key, list, pos);
        }
    }
    DTHashDesc& d = t.desc;
    *list = &d.table[d.hashkey(key, d.size, d.keylen)];
    return d.hashfind(&d, *list, key, pos);
}

// Inserts (name, data) with its hash at pos; false (nothing changed) when memory runs out.
bool InsertPair(HashListPtr list, long pos, char* name, void* data, KeyHash hash) {
    const long n = list->numelem;
    auto* block = static_cast<HashElemPtr>(qvdt::Realloc(list->elems, BlockBytes(n + 1)));
    if (block == nullptr) return false;
    list->elems = block;
    auto* oldHashes = reinterpret_cast<KeyHash*>(block + n);
    auto* newHashes = reinterpret_cast<KeyHash*>(block + n + 1);
    // The hashes move up by one pair record to make room; the later part first, since
    // both parts move to higher addresses.
    std::memmove(newHashes + pos + 1, oldHashes + pos, static_cast<size_t>(n - pos) * sizeof(KeyHash));
    std::memmove(newHashes, oldHashes, static_cast<size_t>(pos) * sizeof(KeyHash));
    std::memmove(block + pos + 1, block + pos, static_cast<size_t>(n - pos) * sizeof(HashElem));
    block[pos].name = name;
    block[pos].data = data;
    newHashes[pos] = hash;
    list->numelem = n + 1;
    return true;
}

// Removes the pair at pos and shrinks the allocation (a failed shrink keeps the larger
// one, which stays valid).
void RemovePair(HashListPtr list, long pos) {
    const long n = list->numelem;
    HashElemPtr block = list->elems;
    auto* oldHashes = reinterpret_cast<KeyHash*>(block + n);
    auto* newHashes = reinterpret_cast<KeyHash*>(block + n - 1);
    // The pairs first: the hashes then move down over the freed pair record.
    std::memmove(block + pos, block + pos + 1, static_cast<size_t>(n - pos - 1) * sizeof(HashElem));
    std::memmove(newHashes, oldHashes, static_cast<size_t>(pos) * sizeof(KeyHash));
    std::memmove(newHashes + pos, oldHashes + pos + 1, static_cast<size_t>(n - pos - 1) * sizeof(KeyHash));
    list->numelem = n - 1;
    if (list->numelem == 0) {
        std::free(block);
        list->elems = nullptr;
    } else if (auto* shrunk = static_cast<HashElemPtr>(qvdt::Realloc(block, BlockBytes(list->numelem)))) {
        list->elems = shrunk;
    }
}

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

// Frees the table and everything it owns, never the data.
void FreeTable(DTHashPtr h) {
    FreeBuckets(h->table, h->size, h->keymalloc != 0);
    TableOf(h).walks.Release();
    std::free(&TableOf(h));
}

// Where in list the pair named name is (by address, the name never read), or -1.
long IndexOfName(const HashList& list, const char* name) {
    for (long i = 0; i < list.numelem; ++i)
        if (list.elems[i].name == name) return i;
    return -1;
}

// A walk of h ends with result: the last walk of a table destroyed during it frees it. Apart, so
// that the walk's loop keeps no register for the result.
[[gnu::noinline]] int EndWalk(DTHashPtr h, int result) {
    if (TableOf(h).walks.End()) FreeTable(h);
    return result;
}

// Where a walk in bucket at goes on after the visit of name changed the table: its place next
// moved across the recorded edits, or found again by the pair. Apart, so that the walk's loop
// keeps nothing for it.
[[gnu::noinline, gnu::cold]] long PlaceAfterEdits(const qvthread::WalkBoard& board, unsigned long seen,
                                                 const HashList* table, const HashList* at, const char* name,
                                                 long next, bool backwards) {
    if (board.Replay(seen, static_cast<unsigned long>(at - table), next, backwards)) return next;
    return qvthread::PlaceAfter(IndexOfName(*at, name), next, backwards);
}

// The walk of DTHashEnum (forwards) and DTHashEnumSafe (each bucket backwards, so that the visitor
// may delete the pair it is given). The place is the loop's own; after a visit that changed the
// table it moves across the edits the table recorded (QVWalks.h), so the walk visits every other
// pair once and never reads outside the bucket. While a walk runs the bucket count stays (a resize
// is refused), and a visitor that destroys the table ends the walk; the memory goes when the last
// walk of it returns.
template <bool Backwards>
int EnumPairs(DTHashPtr h, DTHashEnumFun fun, void* ud) {
    if (h == nullptr) return -1;
    if (fun == nullptr) {
        long count = 0;
        for (unsigned long b = 0; b < h->size; ++b) count += h->table[b].numelem;
        return static_cast<int>(count);
    }
    qvthread::WalkBoard& board = TableOf(h).walks;
    unsigned long seen = board.Begin();
    int result = 0;
    if (board.Doomed()) goto done;  // a visitor's walk of a table it destroyed visits nothing
    {
        // Kept across visits: a resize is refused while a walk runs, and a destroy is seen first.
        HashList* const table = h->table;
        const HashList* const end = table + h->size;
        for (const HashList* at = table; at != end; ++at) {
            const HashList& list = *at;
            if (list.numelem == 0) continue;  // most tables have many empty buckets
            long next = Backwards ? list.numelem - 1 : 0;
            for (;;) {
                // One test for both ends; backwards a place past the end (pairs deleted) comes back.
                if (static_cast<unsigned long>(next) >= static_cast<unsigned long>(list.numelem)) {
                    if (!Backwards || next < 0) break;
                    if (list.numelem == 0) break;
                    next = list.numelem - 1;
                }
                char* const name = list.elems[next].name;
                void* const data = list.elems[next].data;
                next += Backwards ? -1 : 1;
                if (const int r = fun(h, name, data, ud); r != 0) {
                    result = r;
                    goto done;
                }
                if (board.Edits() != seen) [[unlikely]] {
                    if (board.Doomed()) goto done;
                    next = PlaceAfterEdits(board, seen, table, at, name, next, Backwards);
                    seen = board.Edits();
                }
            }
        }
    }
done:
    return EndWalk(h, result);
}

}  // namespace

namespace qvdt {

void TuneFor(HashTuning& t, unsigned long size) {
    t.size = size;
    t.mod = Modulo(size);
    t.chunkedText = size <= kChunkedTextSizeMax;
    if (!t.chunkedText) return;
    const std::uint64_t step = (std::uint64_t{1} << 24) % size;  // 64^4
    std::uint64_t w = 1 % size;
    for (std::uint64_t& weight : t.chunkWeight) {
        weight = w;
        w = w * step % size;
    }
}

unsigned long TextBucketTuned(const HashTuning& t, const char* key, bool upper) {
    return upper ? HashText<true>(t, key).bucket : HashText<false>(t, key).bucket;
}

bool HashHiddenConsistent(DTHashPtr h) {
    HashTable& t = TableOf(h);
    for (unsigned long b = 0; b < h->size; ++b) {
        HashListPtr list = &h->table[b];
        if ((list->numelem == 0) != (list->elems == nullptr)) return false;
        for (long i = 0; i < list->numelem; ++i) {
            if (HashesOf(list)[i] != HashOf(t, list->elems[i].name).hash) return false;
        }
    }
    return true;
}

}  // namespace qvdt

extern "C" {

DTHashPtr DTHashCreateEx(unsigned long numslot, int keymalloc, int casesens, int keylen) {
    if (numslot == 0 || keylen < 0) {
        SetError(-1);
        return nullptr;
    }
    void* raw = qvdt::Calloc(1, sizeof(HashTable));
    if (raw == nullptr) {
        SetError(-3);
        return nullptr;
    }
    auto* t = new (raw) HashTable{};
    DTHashDesc& h = t->desc;
    h.table = static_cast<HashListPtr>(qvdt::Calloc(numslot, sizeof(HashList)));
    if (h.table == nullptr) {
        std::free(raw);
        SetError(-3);
        return nullptr;
    }
    t->kind = keylen != 0 ? KeyKind::Memory : casesens != 0 ? KeyKind::Text : KeyKind::NoCase;
    qvdt::TuneFor(t->tuning, numslot);
    h.size = numslot;
    h.keymalloc = keymalloc;
    h.keylen = keylen;
    h.hashfind = HashListFind;
    h.hashcmp = CompareFor(t->kind);
    h.hashkey = BucketFunctionFor(t->kind);
    SetError(0);
    return &h;
}

DTHashPtr DTHashCreate(unsigned long numslot, int keymalloc, int casesens) {
    return DTHashCreateEx(numslot, keymalloc, casesens, 0);
}

int DTHashDestroy(DTHashPtr h) {
    if (h == nullptr) return -1;
    qvthread::WalkBoard& board = TableOf(h).walks;
    if (board.Walked()) {
        board.Doom();  // a visitor's, or a walk that never ended: the last walk to end frees it
        return 0;
    }
    FreeTable(h);
    return 0;
}

int DTHashAdd(DTHashPtr h, char* key, void* data) {
    if (h == nullptr || key == nullptr || data == nullptr) return -1;
    HashTable& t = TableOf(h);
    const Hashed k = Locate(t, key);
    HashListPtr list = &h->table[k.bucket];
    long pos = 0;
    // The search that keeps the bucket's order gives the insertion position.
    if (h->hashfind(h, list, key, &pos) != nullptr) return -2;
    char* name = key;
    if (h->keymalloc != 0) {
        const size_t n = KeyBytes(h, key);
        name = static_cast<char*>(qvdt::Alloc(n));
        if (name == nullptr) return -3;
        std::memcpy(name, key, n);
    }
    if (!InsertPair(list, pos, name, data, k.hash)) {
        if (h->keymalloc != 0) std::free(name);
        return -3;
    }
    t.walks.Note(k.bucket, pos, 1);
    return 0;
}

void* DTHashFind(DTHashPtr h, char* key) {
    if (h == nullptr || key == nullptr) {
        SetError(-1);
        return nullptr;
    }
    HashListPtr list = nullptr;
    long pos = 0;
    return FindPair(TableOf(h), key, &list, &pos);
}

int DTHashSetData(DTHashPtr h, char* key, void* data) {
    if (h == nullptr || key == nullptr || data == nullptr) return -1;
    HashListPtr list = nullptr;
    long pos = 0;
    if (FindPair(TableOf(h), key, &list, &pos) == nullptr) return -4;
    list->elems[pos].data = data;
    return 0;
}

int DTHashDel(DTHashPtr h, char* key) {
    if (h == nullptr || key == nullptr) return -1;
    HashListPtr list = nullptr;
    long pos = 0;
    HashTable& t = TableOf(h);
    if (FindPair(t, key, &list, &pos) == nullptr) return 1;
    char* name = list->elems[pos].name;
    RemovePair(list, pos);
    t.walks.Note(static_cast<unsigned long>(list - h->table), pos, -1);
    if (h->keymalloc != 0) std::free(name);
    return 0;
}

char* DTHashGetNext(DTHashPtr h, char* key) {
    if (h == nullptr) return nullptr;
    unsigned long b = 0;
    long pos = 0;
    if (key != nullptr) {
        b = Locate(TableOf(h), key).bucket;
        // After the key when present; where it would be when absent (just deleted).
        if (h->hashfind(h, &h->table[b], key, &pos) != nullptr) ++pos;
    }
    for (; b < h->size; ++b, pos = 0) {
        if (pos < h->table[b].numelem) return h->table[b].elems[pos].name;
    }
    return nullptr;
}

int DTHashEnum(DTHashPtr h, DTHashEnumFun fun, void* ud) { return EnumPairs<false>(h, fun, ud); }

int DTHashEnumSafe(DTHashPtr h, DTHashEnumFun fun, void* ud) { return EnumPairs<true>(h, fun, ud); }

// memsize counts the records callers see (descriptor, buckets, pairs); the hidden key
// hashes and bucket-count constants are not part of it.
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
    // A walk in progress goes bucket by bucket: new buckets would make it repeat and skip pairs.
    HashTable& t = TableOf(h);
    if (t.walks.Walked()) return DTHASH_WALKING;
    const DTHashDesc old = *h;
    auto* table = static_cast<HashListPtr>(qvdt::Calloc(numslot, sizeof(HashList)));
    if (table == nullptr) return -3;
    const qvdt::HashTuning oldTuning = t.tuning;
    qvdt::TuneFor(t.tuning, numslot);
    h->table = table;
    h->size = numslot;
    h->keymalloc = 0;  // the existing key copies move over as they are
    for (unsigned long b = 0; b < old.size; ++b) {
        for (long i = 0; i < old.table[b].numelem; ++i) {
            const int r = DTHashAdd(h, old.table[b].elems[i].name, old.table[b].elems[i].data);
            if (r != 0) {
                FreeBuckets(table, numslot, false);
                *h = old;
                t.tuning = oldTuning;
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
        if (TableOf(h).walks.Walked()) return DTHASH_WALKING;  // the walk would meet its bucket turned around
        // The two searches keep opposite orders: turn any pairs already held around (with
        // their hashes), so that a table switched while not empty still finds every key.
        for (unsigned long b = 0; b < h->size; ++b) {
            HashListPtr list = &h->table[b];
            KeyHash* hashes = HashesOf(list);
            for (long i = 0, j = list->numelem - 1; i < j; ++i, --j) {
                std::swap(list->elems[i], list->elems[j]);
                std::swap(hashes[i], hashes[j]);
            }
        }
    }
    h->hashfind = wanted;
    return 0;
}

int DTHashGetError(void) { return hashError.load(std::memory_order_relaxed); }

}  // extern "C"
