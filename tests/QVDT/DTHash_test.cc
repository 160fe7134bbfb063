// Hash tables: result codes, the error word, bucket placement (also through the remainder
// by reciprocal and the chunked text sum, against the plain formulas), search orders,
// enumeration (also while deleting, and against orders recorded before the tables kept key
// hashes), statistics, resizing and allocation failures, tables whose functions a caller
// replaced, and a model-based run against std::map for every kind of key.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <map>
#include <random>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "DTAlloc.h"
#include "DTHash.h"
#include "DTHashIndex.h"

namespace {

enum class Kind { Text, NoCase, Memory };
constexpr int kMemLen = 8;

const char* KindName(Kind k) { return k == Kind::Text ? "Text" : k == Kind::NoCase ? "NoCase" : "Memory"; }

DTHashPtr Create(Kind kind, unsigned long size, int keymalloc) {
    return DTHashCreateEx(size, keymalloc, kind == Kind::Text ? 1 : 0, kind == Kind::Memory ? kMemLen : 0);
}

// Destroys the table at the end of a test.
struct Table {
    DTHashPtr h;
    explicit Table(DTHashPtr table) : h(table) {}
    ~Table() { DTHashDestroy(h); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
};

void* Data(std::uintptr_t n) { return reinterpret_cast<void*>((n << 4) | 8); }
char* Key(const char* text) { return const_cast<char*>(text); }

// Bucket of a key as this test derives it: each byte a signed char widened in the
// platform's unsigned long; text keys h = (h * 64 + c) mod size; case-insensitive keys
// with ASCII letters upper-cased; memory keys the fold of the top nibble of 32 bits.
unsigned long RefBucket(Kind kind, const std::string& key, unsigned long size) {
    unsigned long h = 0;
    if (kind == Kind::Memory) {
        for (int i = 0; i < kMemLen; ++i) {
            h = h * 16 +
                static_cast<unsigned long>(static_cast<long>(static_cast<signed char>(key[static_cast<size_t>(i)])));
            const unsigned long top = h & 0xF0000000UL;
            if (top != 0) h ^= top >> 24;
            h &= ~top;
        }
        return h % size;
    }
    for (char ch : key) {
        long c = static_cast<signed char>(ch);
        if (kind == Kind::NoCase && c >= 'a' && c <= 'z') c -= 'a' - 'A';
        h = (h * 64 + static_cast<unsigned long>(c)) % size;
    }
    return h;
}

// The bucket that holds the key, found by looking at every bucket.
long BucketHolding(DTHashPtr h, const char* key) {
    for (unsigned long b = 0; b < h->size; ++b) {
        for (long i = 0; i < h->table[b].numelem; ++i) {
            const int same = h->keylen != 0
                                 ? std::memcmp(h->table[b].elems[i].name, key, static_cast<size_t>(h->keylen))
                                 : std::strcmp(h->table[b].elems[i].name, key);
            if (same == 0) return static_cast<long>(b);
        }
    }
    return -1;
}

std::vector<std::string> Walk(DTHashPtr h) {
    std::vector<std::string> keys;
    for (char* k = DTHashGetNext(h, nullptr); k != nullptr; k = DTHashGetNext(h, k)) {
        keys.emplace_back(k, h->keylen != 0 ? static_cast<size_t>(h->keylen) : std::strlen(k));
    }
    return keys;
}

// Five spellings of one key: the first is added, the second is refused as present, the
// third finds it, the fourth sets its data and the fifth deletes it.
void ExpectOneKey(DTHashPtr h, std::initializer_list<const char*> spellings) {
    const std::vector<const char*> k(spellings);
    ASSERT_EQ(k.size(), 5U);
    ASSERT_EQ(DTHashAdd(h, Key(k[0]), Data(1)), 0);
    EXPECT_EQ(DTHashAdd(h, Key(k[1]), Data(2)), -2);
    EXPECT_EQ(DTHashFind(h, Key(k[2])), Data(1));
    EXPECT_EQ(DTHashSetData(h, Key(k[3]), Data(3)), 0);
    EXPECT_EQ(DTHashFind(h, Key(k[0])), Data(3));
    EXPECT_EQ(DTHashDel(h, Key(k[4])), 0);
    EXPECT_EQ(DTHashEnum(h, nullptr, nullptr), 0);
}

// ---------------------------------------------------------------- bucket functions

struct BucketCase {
    Kind kind;
    std::string key;
    unsigned long size;
    unsigned long bucket;  // worked out apart from this test's code
};

void PrintTo(const BucketCase& c, std::ostream* os) {
    *os << KindName(c.kind) << " key of " << c.key.size() << " bytes in " << c.size;
}

class HashBucket : public ::testing::TestWithParam<BucketCase> {};

TEST_P(HashBucket, KeyLandsInTheBucketOfItsFormula) {
    const BucketCase& c = GetParam();
    EXPECT_EQ(RefBucket(c.kind, c.key, c.size), c.bucket);
    Table t(Create(c.kind, c.size, 1));
    ASSERT_EQ(DTHashAdd(t.h, Key(c.key.c_str()), Data(1)), 0);
    EXPECT_EQ(BucketHolding(t.h, c.key.c_str()), static_cast<long>(c.bucket));
    EXPECT_EQ(t.h->hashkey(Key(c.key.c_str()), c.size, t.h->keylen), c.bucket);
}

const BucketCase kBucketCases[] = {
    {Kind::Text, "A", 31, 3},
    {Kind::Text, "abc", 31, 1},
    {Kind::Text, "abc", 1031, 562},
    {Kind::Text, "abc", 65557, 10341},
    {Kind::Text, "Z\xc3\xbcrich", 1031, 576},
    {Kind::Text, "\xe9t\xe9", 65557, 55376},
    {Kind::Text, "\xff", 1031, 808},
    {Kind::Text, "hello world", 65557, 43209},
    {Kind::NoCase, "abc", 31, 25},
    {Kind::NoCase, "ABC", 1031, 409},
    {Kind::NoCase, "aBc", 65557, 8303},
    {Kind::NoCase, "Z\xc3\xbcrich", 1031, 31},
    {Kind::NoCase, "\xe9t\xe9", 31, 24},
    {Kind::NoCase, "hello world", 65557, 21010},
    {Kind::Memory, "ABCDEFGH", 1031, 903},
    {Kind::Memory, "ABCDEFGH", 65557, 5904},
    {Kind::Memory, std::string("\x80\x01\x02\x03\x04\x05\x06\x07", 8), 31, 22},
    {Kind::Memory, std::string("\x80\x01\x02\x03\x04\x05\x06\x07", 8), 65557, 4755},
    {Kind::Memory, std::string(8, '\xff'), 1031, 766},
    {Kind::Memory, std::string(8, '\xff'), 65557, 41122},
    {Kind::Memory, std::string("\x7f\xfe\x80\x81zZ\x00\x01", 8), 1031, 768},
};

INSTANTIATE_TEST_SUITE_P(Cases, HashBucket, ::testing::ValuesIn(kBucketCases));

// The table's bucket functions against the formula for random keys over bucket counts
// from 1 past 32 bits, with bytes of every value (runs of ASCII, bytes from 0x80 up,
// keys that start with a negative byte).
TEST(HashBucketFunctions, MatchTheFormulaOverManySizes) {
    const unsigned long sizes[] = {1,
                                   2,
                                   3,
                                   31,
                                   64,
                                   1031,
                                   33013,
                                   65557,
                                   1000003,
                                   0x7FFFFFFFUL,
                                   0xFFFFFFFFUL,
                                   0x100000000UL,
                                   0x100000001UL,
                                   0x123456789ABUL,
                                   ~0UL};
    std::mt19937_64 rng(7);
    Table tables[] = {Table(Create(Kind::Text, 1, 1)), Table(Create(Kind::NoCase, 1, 1)),
                      Table(Create(Kind::Memory, 1, 1))};
    const Kind kinds[] = {Kind::Text, Kind::NoCase, Kind::Memory};
    for (int round = 0; round < 400; ++round) {
        std::string key;
        const int len = static_cast<int>(rng() % 40) + kMemLen;
        for (int i = 0; i < len; ++i) {
            const unsigned r = static_cast<unsigned>(rng());
            char c = static_cast<char>(r % 3 == 0 ? 0x80 + (r >> 8) % 128 : 'A' + (r >> 8) % 58);
            key.push_back(c);
        }
        for (unsigned long size : sizes) {
            for (int k = 0; k < 3; ++k) {
                DTHashPtr h = tables[k].h;
                ASSERT_EQ(h->hashkey(key.data(), size, h->keylen),
                          RefBucket(kinds[k], kinds[k] == Kind::Memory ? key.substr(0, kMemLen) : key, size))
                    << KindName(kinds[k]) << " size " << size << " round " << round;
            }
        }
    }
}

// Memory keys of every length from 1 to 40 bytes, the word-sized ones among them: the bucket
// is the formula's, and a table of that key length places and finds each key in it.
TEST(HashBucketFunctions, MemoryKeysOfEveryLengthFollowTheFormula) {
    std::mt19937_64 rng(11);
    for (int len = 1; len <= 40; ++len) {
        for (unsigned long size : {31UL, 1031UL, 65557UL}) {
            Table t(DTHashCreateEx(size, 1, 0, len));
            std::vector<std::string> keys;
            for (int i = 0; i < 30; ++i) {
                std::string key;
                for (int b = 0; b < len; ++b) key.push_back(static_cast<char>(rng()));  // any byte, 0 and negative too
                if (i % 5 == 0) key.assign(static_cast<size_t>(len), '\0'), key[0] = static_cast<char>(i);
                unsigned long h = 0;
                for (char ch : key) {
                    h = h * 16 + static_cast<unsigned long>(static_cast<long>(static_cast<signed char>(ch)));
                    const unsigned long top = h & 0xF0000000UL;
                    if (top != 0) h ^= top >> 24;
                    h &= ~top;
                }
                ASSERT_EQ(t.h->hashkey(key.data(), size, len), h % size) << "length " << len << " size " << size;
                ASSERT_EQ(t.h->hashkey(key.data(), 0x100000001UL, len), h % 0x100000001UL) << "length " << len;
                if (DTHashAdd(t.h, key.data(), Data(static_cast<std::uintptr_t>(i))) == 0) keys.push_back(key);
                ASSERT_EQ(BucketHolding(t.h, key.c_str()), static_cast<long>(h % size));
            }
            for (size_t i = 0; i < keys.size(); ++i) ASSERT_NE(nullptr, DTHashFind(t.h, keys[i].data()));
            std::string absent(static_cast<size_t>(len), '\x5a');
            absent[0] = '\x7f';
            EXPECT_EQ(nullptr, DTHashFind(t.h, absent.data())) << "length " << len;
        }
    }
}

// ---------------------------------------------------------------- remainder and chunked text

// Sizes that fit the platform's unsigned long: 1, 2, small primes, powers of two and their
// neighbours, the largest values, and random sizes of every width.
std::vector<unsigned long> EdgeSizes(std::mt19937_64& rng) {
    std::vector<unsigned long long> wide = {1,
                                            2,
                                            3,
                                            5,
                                            7,
                                            31,
                                            64,
                                            1024,
                                            1031,
                                            33013,
                                            65557,
                                            (1ULL << 25) - 1,
                                            1ULL << 25,
                                            (1ULL << 31) - 1,
                                            1ULL << 31,
                                            (1ULL << 31) + 1,
                                            (1ULL << 32) - 1,
                                            1ULL << 32,
                                            (1ULL << 32) + 1,
                                            1ULL << 62,
                                            (1ULL << 63) - 25,
                                            1ULL << 63,
                                            (1ULL << 63) + 1,
                                            18446744073709551557ULL,  // the largest 64-bit prime
                                            ~0ULL - 1,
                                            ~0ULL};
    for (int i = 0; i < 300; ++i) {
        const int bits = 1 + static_cast<int>(rng() % 64);
        wide.push_back((rng() >> (64 - bits)) | 1ULL);
    }
    std::vector<unsigned long> sizes;
    for (unsigned long long w : wide) {
        if (w <= ULONG_MAX) sizes.push_back(static_cast<unsigned long>(w));
    }
    return sizes;
}

TEST(HashModulo, EqualsTheRemainderForEveryValueAndSize) {
    std::mt19937_64 rng(25);
    for (unsigned long size : EdgeSizes(rng)) {
        const qvdt::Modulo mod(size);
        std::vector<unsigned long> xs = {0, 1, size - 1, size, size + 1, 2 * size - 1, 2 * size, ULONG_MAX,
                                         ULONG_MAX - 1, ULONG_MAX / 2, ULONG_MAX / 2 + 1};
        for (int i = 0; i < 200; ++i) {
            const auto r = static_cast<unsigned long>(rng());
            const unsigned long k = r / (size == 0 ? 1 : size);
            xs.push_back(r);
            xs.push_back(r >> (rng() % 64 % (sizeof(unsigned long) * CHAR_BIT)));
            xs.push_back(k * size);  // multiples and their neighbours
            xs.push_back(k * size - 1);
            xs.push_back(k * size + 1);
        }
        for (unsigned long x : xs) ASSERT_EQ(mod(x), x % size) << x << " mod " << size;
    }
}

// A random text key of len bytes: ASCII letters, digits and signs, and when wide is set
// also bytes from 0x80 up.
std::string RandomText(std::mt19937_64& rng, size_t len, bool wide) {
    std::string key;
    for (size_t i = 0; i < len; ++i) {
        const unsigned r = static_cast<unsigned>(rng());
        key.push_back(static_cast<char>(wide && r % 5 == 0 ? 0x80 + (r >> 8) % 128 : 1 + (r >> 8) % 127));
    }
    return key;
}

// The chunked text sum and the per-byte formula agree for every length around the word
// and chunk limits, every size class, both letter cases and keys with wide bytes.
TEST(HashChunkedText, EqualsThePerByteFormula) {
    std::mt19937_64 rng(2025);
    std::vector<size_t> lengths = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 21, 31, 32, 33, 63, 64, 65, 127, 128, 129,
                                   255, 256, 257, 300};
    std::vector<unsigned long> sizes = EdgeSizes(rng);
    sizes.push_back(qvdt::kChunkedTextSizeMax);
    sizes.push_back(qvdt::kChunkedTextSizeMax + 1);
    sizes.push_back(qvdt::kChunkedTextSizeMax - 1);
    qvdt::HashTuning tuning;
    for (unsigned long size : sizes) {
        qvdt::TuneFor(tuning, size);
        for (size_t len : lengths) {
            for (bool wide : {false, true}) {
                const std::string key = RandomText(rng, len, wide && len > 0);
                for (Kind kind : {Kind::Text, Kind::NoCase}) {
                    ASSERT_EQ(qvdt::TextBucketTuned(tuning, key.c_str(), kind == Kind::NoCase), RefBucket(kind, key, size))
                        << KindName(kind) << " key of " << len << " bytes in " << size;
                }
            }
        }
    }
    // The largest ASCII byte everywhere gives the largest chunk values and sums.
    const std::string top(256, '\x7f');
    for (unsigned long size : {1UL, 2UL, 31UL, 65557UL, qvdt::kChunkedTextSizeMax}) {
        qvdt::TuneFor(tuning, size);
        EXPECT_EQ(qvdt::TextBucketTuned(tuning, top.c_str(), false), RefBucket(Kind::Text, top, size)) << size;
    }
}

// Word-sized memory keys with no negative byte (connection identifiers are such keys), which the
// fold takes six bytes at once: the largest bytes, identifiers as the transport numbers its
// sockets and channels, and random ones, each in the formula's bucket and found there.
TEST(HashBucketFunctions, WordKeysWithoutNegativeBytesFollowTheFormula) {
    static_assert(kMemLen == 8);
    std::vector<std::string> keys;
    auto word = [](std::uint64_t v) {
        std::string key(8, '\0');
        for (size_t b = 0; b < 8; ++b) key[b] = static_cast<char>(v >> (8 * b));  // lowest byte first
        return key;
    };
    keys.push_back(std::string(8, '\x7f'));
    keys.push_back(std::string(8, '\0'));
    for (std::uint64_t id = 1; id < 300; ++id) {
        keys.push_back(word(id));
        keys.push_back(word(65536 * (id % 5 + 1) + id));
    }
    std::mt19937_64 rng(41);
    for (int i = 0; i < 2000; ++i) keys.push_back(word(rng() & 0x7F7F7F7F7F7F7F7FULL));
    for (int b = 0; b < 8; ++b) {  // one negative byte in each place: the per-byte steps
        std::string key = word(0x7F7F7F7F7F7F7F7FULL);
        key[static_cast<size_t>(b)] = '\x80';
        keys.push_back(key);
    }
    for (unsigned long size : {31UL, 1031UL, 65557UL}) {
        Table t(DTHashCreateEx(size, 1, 1, kMemLen));
        for (size_t i = 0; i < keys.size(); ++i) {
            const unsigned long bucket = RefBucket(Kind::Memory, keys[i], size);
            ASSERT_EQ(t.h->hashkey(keys[i].data(), size, kMemLen), bucket) << "key " << i << " size " << size;
            if (DTHashAdd(t.h, keys[i].data(), Data(i + 1)) == 0) {
                ASSERT_EQ(BucketHolding(t.h, keys[i].data()), static_cast<long>(bucket)) << "key " << i;
            }
            ASSERT_NE(DTHashFind(t.h, keys[i].data()), nullptr) << "key " << i << " size " << size;
        }
        EXPECT_TRUE(qvdt::HashHiddenConsistent(t.h));
    }
}

// Keys added to tables of many sizes sit in the bucket of the formula and are found.
TEST(HashBucketFunctions, TablesPlaceKeysByTheFormula) {
    std::mt19937_64 rng(31);
    const unsigned long sizes[] = {1, 2, 3, 31, 64, 1031, 4096, 33013, 65557, 1000003};
    for (Kind kind : {Kind::Text, Kind::NoCase, Kind::Memory}) {
        for (unsigned long size : sizes) {
            Table t(Create(kind, size, 1));
            std::vector<std::string> keys;
            for (int i = 0; i < 60; ++i) {
                std::string key = RandomText(rng, kind == Kind::Memory ? kMemLen : rng() % 40, i % 3 == 0);
                if (kind == Kind::Memory) key[rng() % kMemLen] = static_cast<char>(rng());  // any byte, 0 too
                if (DTHashAdd(t.h, key.data(), Data(static_cast<std::uintptr_t>(i) + 1)) == 0) keys.push_back(key);
            }
            for (const std::string& key : keys) {
                const HashList& bucket = t.h->table[RefBucket(kind, key, size)];
                const bool there = std::any_of(bucket.elems, bucket.elems + bucket.numelem, [&](const HashElem& e) {
                    return kind == Kind::Memory ? std::memcmp(e.name, key.data(), kMemLen) == 0 : key == e.name;
                });
                EXPECT_TRUE(there) << KindName(kind) << " size " << size;
                EXPECT_NE(DTHashFind(t.h, const_cast<char*>(key.data())), nullptr);
            }
            EXPECT_TRUE(qvdt::HashHiddenConsistent(t.h));
        }
    }
}

// ---------------------------------------------------------------- recorded orders

// Pair order and enumeration order as the tables gave them before they kept key hashes.
TEST(HashGolden, PairOrderOfAFixedKeySet) {
    const char* keys[] = {"alpha", "Beta", "gamma", "DELTA", "epsilon", "Zeta", "eta", "theta", "iota", "kappa",
                          "lambda", "mu", "\xe9t\xe9", "Z\xc3\xbcrich", "x", "EUR/USD.SPOT", "IT0001234567", "a\x80z"};
    struct Golden {
        Kind kind;
        int binary;
        const char* order;  // bucket:key in enumeration order
    } golden[] = {
        {Kind::Text, 1,
         "0:IT0001234567 0:Z\xc3\xbcrich 0:alpha 0:a\x80z 0:kappa 0:lambda 1:x 2:Beta 2:EUR/USD.SPOT 2:iota 2:mu "
         "2:theta 2:\xe9t\xe9 4:gamma 5:DELTA 5:Zeta 6:epsilon 6:eta"},
        {Kind::Text, 0,
         "0:lambda 0:kappa 0:a\x80z 0:alpha 0:Z\xc3\xbcrich 0:IT0001234567 1:x 2:\xe9t\xe9 2:theta 2:mu 2:iota "
         "2:EUR/USD.SPOT 2:Beta 4:gamma 5:Zeta 5:DELTA 6:eta 6:epsilon"},
        {Kind::NoCase, 1,
         "0:iota 0:IT0001234567 0:Zeta 0:\xe9t\xe9 1:alpha 1:eta 1:kappa 1:mu 2:EUR/USD.SPOT 3:theta 4:Beta 4:lambda "
         "4:x 5:DELTA 5:gamma 5:Z\xc3\xbcrich 6:a\x80z 6:epsilon"},
        {Kind::NoCase, 0,
         "0:\xe9t\xe9 0:Zeta 0:IT0001234567 0:iota 1:mu 1:kappa 1:eta 1:alpha 2:EUR/USD.SPOT 3:theta 4:x 4:lambda "
         "4:Beta 5:Z\xc3\xbcrich 5:gamma 5:DELTA 6:epsilon 6:a\x80z"},
        {Kind::Memory, 1,
         "0:DELTA... 0:EUR/USD. 0:lambda.. 2:kappa... 3:Z\xc3\xbcrich. 3:iota.... 4:IT000123 4:eta..... 4:gamma... "
         "5:Zeta.... 5:alpha... 5:theta... 5:\xe9t\xe9..... 6:Beta.... 6:a\x80z..... 6:epsilon. 6:mu...... "
         "6:x......."},
        {Kind::Memory, 0,
         "0:lambda.. 0:EUR/USD. 0:DELTA... 2:kappa... 3:iota.... 3:Z\xc3\xbcrich. 4:gamma... 4:eta..... 4:IT000123 "
         "5:\xe9t\xe9..... 5:theta... 5:alpha... 5:Zeta.... 6:x....... 6:mu...... 6:epsilon. 6:a\x80z..... "
         "6:Beta...."},
    };
    for (const Golden& g : golden) {
        Table t(Create(g.kind, 7, 1));
        ASSERT_EQ(DTHashSetSearch(t.h, g.binary, 0), 0);
        for (size_t i = 0; i < std::size(keys); ++i) {
            std::string key = keys[i];
            if (g.kind == Kind::Memory) key.resize(kMemLen, '.');
            ASSERT_EQ(DTHashAdd(t.h, key.data(), Data(i + 1)), 0);
        }
        std::string order;
        for (unsigned long b = 0; b < t.h->size; ++b) {
            for (long i = 0; i < t.h->table[b].numelem; ++i) {
                const char* name = t.h->table[b].elems[i].name;
                order += (order.empty() ? "" : " ") + std::to_string(b) + ":" +
                         std::string(name, g.kind == Kind::Memory ? kMemLen : std::strlen(name));
            }
        }
        EXPECT_EQ(order, g.order) << KindName(g.kind) << " binary " << g.binary;
        std::vector<std::string> expected;  // GetNext walks the same order
        for (size_t at = 0; at < order.size();) {
            const size_t colon = order.find(':', at);
            const size_t end = std::min(order.find(' ', colon), order.size());
            expected.push_back(order.substr(colon + 1, end - colon - 1));
            at = end + 1;
        }
        EXPECT_EQ(Walk(t.h), expected);
    }
}

// 600 keys per kind in 31 and 1031 buckets, both searches: a checksum of every pair's
// bucket and key in table order, as recorded before the tables kept key hashes.
TEST(HashGolden, PairOrderChecksums) {
    auto keysOf = [](Kind kind) {
        std::vector<std::string> keys;
        std::uint32_t x = 12345;
        for (int i = 0; i < 600; ++i) {
            std::string k;
            if (kind == Kind::Memory) {
                for (int j = 0; j < 12; ++j) {
                    x = x * 1103515245U + 12345U;
                    k.push_back(static_cast<char>(x >> 23));
                }
            } else {
                k = std::string(1, static_cast<char>((i % 2 ? 'a' : 'A') + i % 26)) +
                    std::to_string(static_cast<std::uint32_t>(i * 2654435761U)) + (i % 3 ? ".SYM" : ".\xe9x");
            }
            keys.push_back(k);
        }
        return keys;
    };
    struct Sum {
        Kind kind;
        unsigned long size;
        int binary;
        std::uint64_t checksum;
    } sums[] = {
        {Kind::Text, 31, 1, 0x5953c527402ba68eULL},     {Kind::Text, 31, 0, 0xafff82bd7d81f270ULL},
        {Kind::Text, 1031, 1, 0x6bcaa65690140e74ULL},   {Kind::Text, 1031, 0, 0x62c5ecd8dfea7274ULL},
        {Kind::NoCase, 31, 1, 0x28a698bcdbf561efULL},   {Kind::NoCase, 31, 0, 0x59c50d57eabc3045ULL},
        {Kind::NoCase, 1031, 1, 0xf83b41e870cec1d3ULL}, {Kind::NoCase, 1031, 0, 0x37e71aff47bef527ULL},
        {Kind::Memory, 31, 1, 0xfcf679a1fedd902eULL},   {Kind::Memory, 31, 0, 0x8a6cf4f8d87d0158ULL},
        {Kind::Memory, 1031, 1, 0x1e841ef4a06b7cdfULL}, {Kind::Memory, 1031, 0, 0x73a0b84804995283ULL},
    };
    for (const Sum& s : sums) {
        Table t(DTHashCreateEx(s.size, 1, s.kind == Kind::Text, s.kind == Kind::Memory ? 12 : 0));
        ASSERT_EQ(DTHashSetSearch(t.h, s.binary, 0), 0);
        std::vector<std::string> keys = keysOf(s.kind);
        for (std::string& k : keys) ASSERT_EQ(DTHashAdd(t.h, k.data(), Data(1)), 0);
        std::uint64_t f = 1469598103934665603ULL;  // FNV-1a
        auto feed = [&](unsigned char c) { f = (f ^ c) * 1099511628211ULL; };
        for (unsigned long b = 0; b < t.h->size; ++b) {
            for (long i = 0; i < t.h->table[b].numelem; ++i) {
                const char* name = t.h->table[b].elems[i].name;
                const size_t len = s.kind == Kind::Memory ? 12 : std::strlen(name);
                for (int byte = 0; byte < 8; ++byte) feed(static_cast<unsigned char>(static_cast<std::uint64_t>(b) >> (8 * byte)));
                for (size_t j = 0; j < len; ++j) feed(static_cast<unsigned char>(name[j]));
                feed(0);
            }
        }
        EXPECT_EQ(f, s.checksum) << KindName(s.kind) << " in " << s.size << " binary " << s.binary;
        EXPECT_TRUE(qvdt::HashHiddenConsistent(t.h));
    }
}

// ---------------------------------------------------------------- functions a caller replaced

unsigned long FirstByteBucket(char* key, unsigned long size, int) { return static_cast<unsigned char>(key[0]) % size; }

int CompareByLength(const char* a, const char* b, size_t) {
    const size_t x = std::strlen(a), y = std::strlen(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

void* ScanAll(DTHashPtr h, HashListPtr list, char* key, long* pos) {
    for (long i = 0; i < list->numelem; ++i) {
        if (h->hashcmp(key, list->elems[i].name, static_cast<size_t>(h->keylen)) == 0) {
            *pos = i;
            return list->elems[i].data;
        }
    }
    *pos = list->numelem;  // appended
    return nullptr;
}

// A table whose bucket function, comparison or search a caller replaced while it was
// empty keeps using them: keys go where that bucket function puts them and are equal
// when that comparison says so.
TEST(Hash, FunctionsReplacedByTheCallerAreUsed) {
    {
        Table t(DTHashCreate(5, 1, 1));
        t.h->hashkey = FirstByteBucket;
        for (const char* k : {"apple", "avocado", "banana", "cherry"}) ASSERT_EQ(DTHashAdd(t.h, Key(k), Data(1)), 0);
        EXPECT_EQ(t.h->table['a' % 5].numelem, 2);
        EXPECT_EQ(DTHashFind(t.h, Key("avocado")), Data(1));
        EXPECT_EQ(DTHashDel(t.h, Key("apple")), 0);
        EXPECT_EQ(DTHashFind(t.h, Key("apple")), nullptr);
        EXPECT_TRUE(qvdt::HashHiddenConsistent(t.h));
    }
    {
        Table t(DTHashCreate(1, 1, 1));
        t.h->hashcmp = CompareByLength;  // keys of one length are one key
        ExpectOneKey(t.h, {"abc", "xyz", "qqq", "zzz", "123"});
    }
    {
        Table t(DTHashCreate(3, 1, 1));
        t.h->hashfind = ScanAll;  // keeps pairs in arrival order
        for (const char* k : {"k3", "k1", "k2", "k4"}) ASSERT_EQ(DTHashAdd(t.h, Key(k), Data(1)), 0);
        for (const char* k : {"k3", "k1", "k2", "k4"}) EXPECT_EQ(DTHashFind(t.h, Key(k)), Data(1)) << k;
        EXPECT_EQ(DTHashDel(t.h, Key("k1")), 0);
        EXPECT_EQ(DTHashFind(t.h, Key("k1")), nullptr);
        EXPECT_TRUE(qvdt::HashHiddenConsistent(t.h));
    }
}

// ---------------------------------------------------------------- result codes and error word

TEST(Hash, CreateSetsTheErrorWord) {
    EXPECT_EQ(DTHashCreate(0, 1, 1), nullptr);
    EXPECT_EQ(DTHashGetError(), -1);
    EXPECT_EQ(DTHashCreateEx(31, 1, 1, -4), nullptr);  // a negative key length is a bad argument
    EXPECT_EQ(DTHashGetError(), -1);
    Table t(DTHashCreate(31, 1, 1));
    ASSERT_NE(t.h, nullptr);
    EXPECT_EQ(DTHashGetError(), 0);
}

TEST(Hash, CreateReportsMemoryShortage) {
    for (int failing = 1; failing <= 2; ++failing) {  // the descriptor, then the buckets
        qvdt::FailAllocationAfter(failing);
        EXPECT_EQ(DTHashCreate(31, 1, 1), nullptr);
        qvdt::FailAllocationAfter(0);
        EXPECT_EQ(DTHashGetError(), -3);
    }
}

TEST(Hash, ErrorWordIsWrittenOnlyByCreateAndFind) {
    Table t(DTHashCreate(31, 1, 1));
    EXPECT_EQ(DTHashFind(nullptr, Key("a")), nullptr);
    EXPECT_EQ(DTHashGetError(), -1);
    ASSERT_EQ(DTHashAdd(t.h, Key("a"), Data(1)), 0);
    EXPECT_EQ(DTHashAdd(t.h, Key("a"), Data(2)), -2);
    EXPECT_EQ(DTHashFind(t.h, Key("a")), Data(1));
    EXPECT_EQ(DTHashDel(t.h, Key("zz")), 1);
    EXPECT_EQ(DTHashGetError(), -1);
    EXPECT_EQ(DTHashFind(t.h, nullptr), nullptr);
    EXPECT_EQ(DTHashGetError(), -1);
}

TEST(Hash, ResultCodes) {
    Table t(DTHashCreate(31, 1, 1));
    char* k = Key("key");
    struct Case {
        const char* what;
        int result;
        int expected;
    } cases[] = {
        {"add", DTHashAdd(t.h, k, Data(1)), 0},
        {"add present", DTHashAdd(t.h, k, Data(2)), -2},
        {"add null table", DTHashAdd(nullptr, k, Data(1)), -1},
        {"add null key", DTHashAdd(t.h, nullptr, Data(1)), -1},
        {"add null data", DTHashAdd(t.h, Key("other"), nullptr), -1},
        {"setdata", DTHashSetData(t.h, k, Data(3)), 0},
        {"setdata absent", DTHashSetData(t.h, Key("none"), Data(3)), -4},
        {"setdata null table", DTHashSetData(nullptr, k, Data(3)), -1},
        {"setdata null key", DTHashSetData(t.h, nullptr, Data(3)), -1},
        {"setdata null data", DTHashSetData(t.h, k, nullptr), -1},
        {"del absent", DTHashDel(t.h, Key("none")), 1},
        {"del null table", DTHashDel(nullptr, k), -1},
        {"del null key", DTHashDel(t.h, nullptr), -1},
        {"enum null table", DTHashEnum(nullptr, nullptr, nullptr), -1},
        {"enumsafe null table", DTHashEnumSafe(nullptr, nullptr, nullptr), -1},
        {"stat null table", DTHashStat(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1},
        {"resize null table", DTHashResize(nullptr, 7), -1},
        {"resize to 0", DTHashResize(t.h, 0), -1},
        {"setsearch null table", DTHashSetSearch(nullptr, 1, 0), -1},
        {"destroy null", DTHashDestroy(nullptr), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(DTHashFind(t.h, k), Data(3));  // the second add changed nothing, setdata did
    EXPECT_EQ(DTHashDel(t.h, k), 0);
    EXPECT_EQ(DTHashFind(t.h, k), nullptr);
    EXPECT_EQ(DTHashGetNext(nullptr, nullptr), nullptr);
}

TEST(Hash, CaseInsensitiveKeysDifferingInCaseAreOneKey) {
    Table t(DTHashCreate(31, 1, 0));
    ExpectOneKey(t.h, {"Alpha", "ALPHA", "aLpHa", "alpha", "ALPHA"});

    Table exact(DTHashCreate(31, 1, 1));
    ASSERT_EQ(DTHashAdd(exact.h, Key("Alpha"), Data(1)), 0);
    EXPECT_EQ(DTHashAdd(exact.h, Key("ALPHA"), Data(2)), 0);
    EXPECT_EQ(DTHashFind(exact.h, Key("alpha")), nullptr);
}

TEST(Hash, OwnedKeysSurviveTheCallersBuffer) {
    Table t(DTHashCreate(31, 1, 1));
    char buffer[16] = "first";
    ASSERT_EQ(DTHashAdd(t.h, buffer, Data(1)), 0);
    std::strcpy(buffer, "second");
    ASSERT_EQ(DTHashAdd(t.h, buffer, Data(2)), 0);
    std::strcpy(buffer, "junk");
    EXPECT_EQ(DTHashFind(t.h, Key("first")), Data(1));
    EXPECT_EQ(DTHashFind(t.h, Key("second")), Data(2));
    EXPECT_EQ(DTHashFind(t.h, buffer), nullptr);
    EXPECT_NE(DTHashGetNext(t.h, nullptr), buffer);
}

TEST(Hash, UnownedKeysAreTheCallersPointers) {
    Table t(DTHashCreate(31, 0, 1));
    static char key[] = "mine";
    ASSERT_EQ(DTHashAdd(t.h, key, Data(1)), 0);
    EXPECT_EQ(DTHashGetNext(t.h, nullptr), key);
    EXPECT_EQ(DTHashFind(t.h, Key("mine")), Data(1));
}

TEST(Hash, MemoryKeysCompareOnlyTheirLength) {
    Table t(DTHashCreateEx(31, 1, 1, 8));
    char a[] = "12345678-tail-one";
    char b[] = "12345678-other";
    char zeros[8] = {0, 0, 1, 0, 0, 0, 0, 0};
    ASSERT_EQ(DTHashAdd(t.h, a, Data(1)), 0);
    EXPECT_EQ(DTHashAdd(t.h, b, Data(2)), -2);
    EXPECT_EQ(DTHashFind(t.h, b), Data(1));
    ASSERT_EQ(DTHashAdd(t.h, zeros, Data(3)), 0);  // embedded zero bytes are part of the key
    zeros[2] = 0;
    EXPECT_EQ(DTHashFind(t.h, zeros), nullptr);
    unsigned long keysize = 0;
    EXPECT_EQ(DTHashStat(t.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &keysize), 0);
    EXPECT_EQ(keysize, 16UL);
}

// ---------------------------------------------------------------- search orders

std::vector<std::string> BucketZero(DTHashPtr h) {
    std::vector<std::string> keys;
    for (long i = 0; i < h->table[0].numelem; ++i) keys.emplace_back(h->table[0].elems[i].name);
    return keys;
}

TEST(Hash, BinarySearchKeepsBucketsAscendingAndLinearDescending) {
    const std::vector<std::string> keys = {"m", "c", "x", "a", "\xe9", "q"};
    for (int binary : {1, 0}) {
        Table t(DTHashCreate(1, 1, 1));
        ASSERT_EQ(DTHashSetSearch(t.h, binary, 0), 0);
        for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(DTHashAdd(t.h, Key(keys[i].c_str()), Data(i + 1)), 0);
        // strcmp compares bytes as unsigned: 0xE9 sorts after the letters.
        std::vector<std::string> expected = {"a", "c", "m", "q", "x", "\xe9"};
        if (!binary) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(BucketZero(t.h), expected) << "binary " << binary;
        for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(DTHashFind(t.h, Key(keys[i].c_str())), Data(i + 1));
        EXPECT_EQ(DTHashFind(t.h, Key("b")), nullptr);
        EXPECT_EQ(DTHashDel(t.h, Key("m")), 0);
        EXPECT_EQ(DTHashDel(t.h, Key("m")), 1);
        EXPECT_EQ(DTHashFind(t.h, Key("q")), Data(6));
    }
}

// Switching the search of a table that already holds pairs keeps every key findable.
TEST(Hash, SwitchingSearchOnAFilledTableKeepsItsKeys) {
    Table t(DTHashCreate(3, 1, 1));
    const char* keys[] = {"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"};
    for (size_t i = 0; i < std::size(keys); ++i) ASSERT_EQ(DTHashAdd(t.h, Key(keys[i]), Data(i + 1)), 0);
    for (int binary : {0, 0, 1, 0, 1}) {
        ASSERT_EQ(DTHashSetSearch(t.h, binary, 0), 0);
        for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(DTHashFind(t.h, Key(keys[i])), Data(i + 1));
        EXPECT_EQ(DTHashAdd(t.h, Key("k4"), Data(9)), -2);
        EXPECT_TRUE(qvdt::HashHiddenConsistent(t.h));
    }
}

// ---------------------------------------------------------------- enumeration

struct Visit {
    int calls = 0;
    int stopAt = 0;
    std::vector<std::string> seen;
};

int Visitor(DTHashPtr, char* key, void*, void* ud) {
    auto* v = static_cast<Visit*>(ud);
    v->seen.emplace_back(key);
    return ++v->calls == v->stopAt ? 5 : 0;
}

int DeleteVisited(DTHashPtr h, char* key, void*, void* ud) {
    static_cast<Visit*>(ud)->seen.emplace_back(key);
    return DTHashDel(h, key) == 0 ? 0 : 99;
}

void Fill(DTHashPtr h, int n) {
    for (int i = 0; i < n; ++i) {
        std::string key = "key" + std::to_string(i);
        ASSERT_EQ(DTHashAdd(h, Key(key.c_str()), Data(static_cast<std::uintptr_t>(i) + 1)), 0);
    }
}

TEST(Hash, EnumCountsWithoutVisitorAndStopsOnNonZero) {
    Table t(DTHashCreate(7, 1, 1));
    Fill(t.h, 10);
    EXPECT_EQ(DTHashEnum(t.h, nullptr, nullptr), 10);
    EXPECT_EQ(DTHashEnumSafe(t.h, nullptr, nullptr), 10);
    Visit all;
    EXPECT_EQ(DTHashEnum(t.h, Visitor, &all), 0);
    EXPECT_EQ(all.seen, Walk(t.h));  // enumeration order is the GetNext order
    Visit stop;
    stop.stopAt = 3;
    EXPECT_EQ(DTHashEnum(t.h, Visitor, &stop), 5);
    EXPECT_EQ(stop.calls, 3);
    Visit stopSafe;
    stopSafe.stopAt = 3;
    EXPECT_EQ(DTHashEnumSafe(t.h, Visitor, &stopSafe), 5);
    EXPECT_EQ(stopSafe.calls, 3);
}

TEST(Hash, EnumSafeWalksBucketsBackwardsAndMayDeleteEveryPair) {
    for (unsigned long size : {1UL, 7UL, 31UL}) {
        Table t(DTHashCreate(size, 1, 1));
        Fill(t.h, 25);
        Visit visit;
        EXPECT_EQ(DTHashEnumSafe(t.h, DeleteVisited, &visit), 0);
        EXPECT_EQ(visit.seen.size(), 25U);
        EXPECT_EQ(DTHashEnum(t.h, nullptr, nullptr), 0);
        EXPECT_EQ(DTHashGetNext(t.h, nullptr), nullptr);
    }
    Table one(DTHashCreate(1, 1, 1));
    Fill(one.h, 3);
    Visit visit;
    EXPECT_EQ(DTHashEnumSafe(one.h, Visitor, &visit), 0);
    EXPECT_EQ(visit.seen, (std::vector<std::string>{"key2", "key1", "key0"}));
}

// What a visitor does to the table's buckets while a walk runs: each walk still visits every
// pair once, a resize or a search switch is refused and leaves the table as it was, and a
// visitor that destroys the table ends the walk (the table is freed once no walk is on the stack).
struct Disturb {
    const char* name;
    int (*act)(DTHashPtr h);  // run at the first visit; its result is recorded
    int expected;             // the act's result
    bool destroys;            // the table is gone after the walk
};

int Grow(DTHashPtr h) { return DTHashResize(h, 97); }
int Shrink(DTHashPtr h) { return DTHashResize(h, 2); }
int ToLinear(DTHashPtr h) { return DTHashSetSearch(h, 0, 0); }
int SameSearch(DTHashPtr h) { return DTHashSetSearch(h, 1, 0); }
int DestroyIt(DTHashPtr h) { return DTHashDestroy(h); }
// Adds keys that fall before, at and after the visited pair in every bucket, and deletes some.
int AddMany(DTHashPtr h) {
    for (int i = 0; i < 40; ++i) {
        const std::string key = "new" + std::to_string(i);
        if (DTHashAdd(h, Key(key.c_str()), Data(1000 + i)) != 0) return 1;
    }
    return 0;
}
// More changes in one visit than the table records for its walks: they find their place again by
// the pair they visited.
int AddHundreds(DTHashPtr h) {
    for (int i = 0; i < 600; ++i) {
        const std::string key = "more" + std::to_string(i);
        if (DTHashAdd(h, Key(key.c_str()), Data(5000 + i)) != 0) return 1;
    }
    return 0;
}
int DeleteMany(DTHashPtr h) {
    for (int i = 0; i < 64; i += 3) {
        const std::string key = "key" + std::to_string(i);
        if (DTHashDel(h, Key(key.c_str())) != 0) return 1;
    }
    return 0;
}
int CountVisitor(DTHashPtr, char*, void*, void* ud) {
    ++*static_cast<int*>(ud);
    return 0;
}
int DestroyInNestedWalk(DTHashPtr h) {
    int inner = 0;
    return DTHashEnum(h, [](DTHashPtr t, char*, void*, void* ud) {
        ++*static_cast<int*>(ud);
        return DTHashDestroy(t);
    }, &inner) == 0 && inner == 1 ? 0 : 1;
}
// A walk its visitor starts once the table is destroyed visits nothing: the table is gone.
int DestroyThenWalk(DTHashPtr h) {
    if (DTHashDestroy(h) != 0) return 1;
    int count = 0;
    return DTHashEnum(h, CountVisitor, &count) == 0 && count == 0 ? 0 : 1;
}

struct DisturbWalk {
    const Disturb* d = nullptr;
    int acted = 0;
    int result = 0;
    std::vector<std::string> seen;
};

int DisturbingVisitor(DTHashPtr h, char* key, void*, void* ud) {
    auto* w = static_cast<DisturbWalk*>(ud);
    w->seen.emplace_back(key);
    if (w->acted++ == 0) w->result = w->d->act(h);
    return 0;
}

TEST(Hash, AWalkSeesEveryPairOnceWhateverItsVisitorDoesToTheBuckets) {
    const Disturb cases[] = {
        {"grow", Grow, DTHASH_WALKING, false},
        {"shrink", Shrink, DTHASH_WALKING, false},
        {"switch to the linear search", ToLinear, DTHASH_WALKING, false},
        {"keep the search", SameSearch, 0, false},
        {"add pairs everywhere", AddMany, 0, false},
        {"delete pairs everywhere", DeleteMany, 0, false},
        {"add hundreds of pairs in one visit", AddHundreds, 0, false},
        {"destroy", DestroyIt, 0, true},
        {"destroy from a nested walk", DestroyInNestedWalk, 0, true},
        {"destroy, then walk again", DestroyThenWalk, 0, true},
    };
    for (const Disturb& d : cases) {
        for (bool safe : {false, true}) {
            SCOPED_TRACE(std::string(d.name) + (safe ? " (safe walk)" : ""));
            DTHashPtr h = DTHashCreate(7, 1, 1);
            Fill(h, 64);
            std::vector<std::string> order = Walk(h);
            DisturbWalk w;
            w.d = &d;
            EXPECT_EQ((safe ? DTHashEnumSafe : DTHashEnum)(h, DisturbingVisitor, &w), 0);
            EXPECT_EQ(w.result, d.expected);
            if (d.destroys) {
                EXPECT_EQ(w.seen.size(), 1U) << "the walk ends with the table";
                continue;
            }
            // Every pair once that was there throughout; a pair added or deleted on the way at
            // most once.
            std::vector<std::string> after = Walk(h);
            std::sort(order.begin(), order.end());
            std::sort(after.begin(), after.end());
            std::sort(w.seen.begin(), w.seen.end());
            EXPECT_EQ(std::adjacent_find(w.seen.begin(), w.seen.end()), w.seen.end()) << "a pair visited twice";
            std::vector<std::string> throughout, ever;
            std::set_intersection(order.begin(), order.end(), after.begin(), after.end(), std::back_inserter(throughout));
            std::set_union(order.begin(), order.end(), after.begin(), after.end(), std::back_inserter(ever));
            EXPECT_TRUE(std::includes(w.seen.begin(), w.seen.end(), throughout.begin(), throughout.end()))
                << "a pair never visited";
            EXPECT_TRUE(std::includes(ever.begin(), ever.end(), w.seen.begin(), w.seen.end()));
            int numslot = 0;
            DTHashStat(h, &numslot, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            EXPECT_EQ(numslot, 7);
            EXPECT_TRUE(qvdt::HashHiddenConsistent(h));
            // Once the walk is over the table resizes and switches again.
            EXPECT_EQ(DTHashResize(h, 97), 0);
            EXPECT_EQ(DTHashSetSearch(h, 0, 0), 0);
            int count = 0;
            EXPECT_EQ(DTHashEnum(h, CountVisitor, &count), 0);
            EXPECT_EQ(count, static_cast<int>(after.size()));
            EXPECT_EQ(DTHashDestroy(h), 0);
        }
    }
    // A walk that its visitor stops leaves the table free to resize.
    Table t(DTHashCreate(7, 1, 1));
    Fill(t.h, 10);
    Visit stop;
    stop.stopAt = 2;
    EXPECT_EQ(DTHashEnum(t.h, Visitor, &stop), 5);
    EXPECT_EQ(DTHashResize(t.h, 31), 0);
}

// Every visit of a pair that was there at the walk's start deletes that pair and adds n more:
// the walk moves its place across the visit's edits, so it visits no pair twice and skips none of
// the pairs it started with, in one bucket or several, forwards or each bucket backwards, with
// either search.
struct Replacing {
    int adds = 0;
    int made = 0;
    std::vector<std::string> seen;
};

int ReplaceVisited(DTHashPtr h, char* key, void*, void* ud) {
    auto* r = static_cast<Replacing*>(ud);
    const std::string visited(key);  // the table's copy goes with the pair
    r->seen.push_back(visited);
    if (visited.rfind("key", 0) != 0) return 0;
    if (DTHashDel(h, key) != 0) return 1;
    for (int i = 0; i < r->adds; ++i) {
        const std::string added = "n" + std::to_string(r->made++);
        if (DTHashAdd(h, Key(added.c_str()), Data(1)) != 0) return 2;
    }
    return 0;
}

TEST(Hash, AVisitThatReplacesItsPairByManyVisitsNoPairTwiceAndSkipsNone) {
    constexpr int kPairs = 32;
    for (int adds : {2, 20, 200}) {
        for (unsigned long size : {1UL, 7UL}) {
            for (bool binary : {true, false}) {
                for (bool safe : {false, true}) {
                    SCOPED_TRACE(std::to_string(adds) + " pairs added, " + std::to_string(size) + " buckets, " +
                                 (binary ? "binary" : "linear") + " search" + (safe ? ", safe walk" : ""));
                    Table t(DTHashCreate(size, 1, 1));
                    ASSERT_EQ(DTHashSetSearch(t.h, binary ? 1 : 0, 0), 0);
                    Fill(t.h, kPairs);
                    std::vector<std::string> started = Walk(t.h);
                    Replacing r;
                    r.adds = adds;
                    ASSERT_EQ((safe ? DTHashEnumSafe : DTHashEnum)(t.h, ReplaceVisited, &r), 0);
                    std::vector<std::string> seen = r.seen;
                    std::sort(seen.begin(), seen.end());
                    std::sort(started.begin(), started.end());
                    const auto twice = std::adjacent_find(seen.begin(), seen.end());
                    EXPECT_EQ(twice, seen.end()) << "visited twice: " << *twice;
                    std::vector<std::string> skipped;
                    std::set_difference(started.begin(), started.end(), seen.begin(), seen.end(),
                                        std::back_inserter(skipped));
                    EXPECT_TRUE(skipped.empty()) << skipped.size() << " pairs skipped, the first " << skipped[0];
                    EXPECT_EQ(DTHashEnum(t.h, nullptr, nullptr), kPairs * adds);
                    EXPECT_TRUE(qvdt::HashHiddenConsistent(t.h));
                }
            }
        }
    }
}

TEST(Hash, GetNextWalksAndContinuesAfterADeletedKey) {
    for (unsigned long size : {1UL, 5UL, 1031UL}) {
        Table t(DTHashCreate(size, 1, 1));
        EXPECT_EQ(DTHashGetNext(t.h, nullptr), nullptr);
        Fill(t.h, 40);
        const std::vector<std::string> order = Walk(t.h);
        ASSERT_EQ(order.size(), 40U);
        EXPECT_EQ(DTHashGetNext(t.h, Key(order.back().c_str())), nullptr);
        // Delete every key while walking; each step continues from the key just deleted.
        std::vector<std::string> visited;
        for (char* k = DTHashGetNext(t.h, nullptr); k != nullptr;) {
            const std::string current = k;
            visited.push_back(current);
            ASSERT_EQ(DTHashDel(t.h, Key(current.c_str())), 0);
            k = DTHashGetNext(t.h, Key(current.c_str()));
        }
        EXPECT_EQ(visited, order) << "size " << size;
        EXPECT_EQ(DTHashEnum(t.h, nullptr, nullptr), 0);
    }
}

// ---------------------------------------------------------------- statistics

struct StatCase {
    const char* name;
    int keylen;
    int owned;
    std::vector<std::string> keys;
    int numhit, collmin, collmax;
    unsigned long keysize;
    unsigned long size = 31;
};

void PrintTo(const StatCase& c, std::ostream* os) { *os << c.name; }

class HashStat : public ::testing::TestWithParam<StatCase> {};

TEST_P(HashStat, CountsBucketsChainsMemoryAndKeyBytes) {
    const StatCase& c = GetParam();
    Table t(DTHashCreateEx(c.size, c.owned, 1, c.keylen));
    for (const std::string& k : c.keys) ASSERT_EQ(DTHashAdd(t.h, Key(k.c_str()), Data(1)), 0);
    int numslot = -1, numelem = -1, numhit = -1, collmin = -1, collmax = -1;
    unsigned long memsize = 0, keysize = 99;
    ASSERT_EQ(DTHashStat(t.h, &numslot, &numelem, &numhit, &collmin, &collmax, &memsize, &keysize), 0);
    EXPECT_EQ(numslot, static_cast<int>(c.size));
    EXPECT_EQ(numelem, static_cast<int>(c.keys.size()));
    EXPECT_EQ(numhit, c.numhit);
    EXPECT_EQ(collmin, c.collmin);
    EXPECT_EQ(collmax, c.collmax);
    EXPECT_EQ(memsize, sizeof(DTHashDesc) + c.size * sizeof(HashList) + c.keys.size() * sizeof(HashElem));
    EXPECT_EQ(keysize, c.keysize);
    EXPECT_EQ(DTHashStat(t.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

// In 31 buckets: "A" -> 3, "abc" -> 1, "hello world" and "Z\xc3\xbcrich" -> 14. In 2 buckets a
// one-letter key goes by the parity of its byte: a, c, e, g -> 1 and b, d, f -> 0, so the
// shortest chain (3) is longer than the bucket count.
INSTANTIATE_TEST_SUITE_P(
    Cases, HashStat,
    ::testing::Values(StatCase{"Empty", 0, 1, {}, 0, 31, 0, 0},
                      StatCase{
                          "OwnedText", 0, 1, {"A", "abc", "hello world", "Z\xc3\xbcrich"}, 3, 1, 2, 2 + 4 + 12 + 8},
                      StatCase{"BorrowedText", 0, 0, {"A", "abc", "hello world", "Z\xc3\xbcrich"}, 3, 1, 2, 0},
                      StatCase{"OwnedMemory", 8, 1, {"ABCDEFGH", "12345678"}, 2, 1, 1, 16},
                      StatCase{"EmptyOfOneBucket", 0, 1, {}, 0, 1, 0, 0, 1},
                      StatCase{"OneBucketOfThree", 0, 1, {"a", "b", "c"}, 1, 3, 3, 6, 1},
                      StatCase{"ChainsLongerThanTheBucketCount", 0, 1, {"a", "b", "c", "d", "e", "f", "g"}, 2, 3, 4,
                               14, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- resize

TEST(Hash, ResizeKeepsEveryKeyInItsNewBucket) {
    for (Kind kind : {Kind::Text, Kind::NoCase, Kind::Memory}) {
        Table t(Create(kind, 7, 1));
        std::vector<std::string> keys;
        for (int i = 0; i < 60; ++i) keys.push_back("k\xe9y-" + std::to_string(i * 7919) + "-pad");
        for (size_t i = 0; i < keys.size(); ++i) DTHashAdd(t.h, Key(keys[i].c_str()), Data(i + 1));
        const int count = DTHashEnum(t.h, nullptr, nullptr);
        for (unsigned long size : {1031UL, 1UL, 97UL}) {
            ASSERT_EQ(DTHashResize(t.h, size), 0);
            EXPECT_EQ(t.h->size, size);
            EXPECT_EQ(t.h->keymalloc, 1);
            EXPECT_EQ(DTHashEnum(t.h, nullptr, nullptr), count);
            for (size_t i = 0; i < keys.size(); ++i) {
                void* found = DTHashFind(t.h, Key(keys[i].c_str()));
                ASSERT_NE(found, nullptr) << KindName(kind) << " " << keys[i];
                EXPECT_EQ(BucketHolding(t.h, keys[i].c_str()),
                          static_cast<long>(RefBucket(
                              kind, keys[i].substr(0, kind == Kind::Memory ? kMemLen : std::string::npos), size)));
            }
        }
    }
}

// Every allocation a resize makes is failed in turn: each failure returns -3 and
// leaves the very same table; the first run without a failure resizes it.
TEST(Hash, ResizeFailureRestoresTheOldTable) {
    for (int binary : {1, 0}) {
        Table t(DTHashCreate(5, 1, 1));
        ASSERT_EQ(DTHashSetSearch(t.h, binary, 0), 0);
        Fill(t.h, 30);
        const std::vector<std::string> before = Walk(t.h);
        const HashListPtr oldTable = t.h->table;
        int failures = 0;
        for (long failing = 1;; ++failing) {
            qvdt::FailAllocationAfter(failing);
            const int r = DTHashResize(t.h, 13);
            qvdt::FailAllocationAfter(0);
            if (r == 0) break;
            ++failures;
            ASSERT_EQ(r, -3) << "allocation " << failing;
            EXPECT_EQ(t.h->table, oldTable);
            EXPECT_EQ(t.h->size, 5UL);
            EXPECT_EQ(t.h->keymalloc, 1);
            ASSERT_EQ(Walk(t.h), before) << "allocation " << failing;
            EXPECT_TRUE(qvdt::HashHiddenConsistent(t.h));
            for (int i = 0; i < 30; ++i) {
                std::string key = "key" + std::to_string(i);
                EXPECT_EQ(DTHashFind(t.h, Key(key.c_str())), Data(static_cast<std::uintptr_t>(i) + 1));
            }
        }
        EXPECT_GT(failures, 1);  // the bucket array and at least one re-added pair
        EXPECT_EQ(t.h->size, 13UL);
        EXPECT_TRUE(qvdt::HashHiddenConsistent(t.h));
        EXPECT_EQ(DTHashEnum(t.h, nullptr, nullptr), 30);
        EXPECT_EQ(DTHashDel(t.h, Key("key3")), 0);  // owned keys still freed after the move
    }
}

TEST(Hash, AddFailureChangesNothing) {
    for (int owned : {1, 0}) {
        Table t(DTHashCreate(1, owned, 1));
        for (const char* k : {"one", "two", "three", "four"}) ASSERT_EQ(DTHashAdd(t.h, Key(k), Data(1)), 0);
        const std::vector<std::string> before = Walk(t.h);
        for (int failing = 1; failing <= (owned ? 2 : 1); ++failing) {  // key copy, then the pair array
            qvdt::FailAllocationAfter(failing);
            EXPECT_EQ(DTHashAdd(t.h, Key("new"), Data(9)), -3);
            qvdt::FailAllocationAfter(0);
            EXPECT_EQ(Walk(t.h), before);
            EXPECT_TRUE(qvdt::HashHiddenConsistent(t.h));
            EXPECT_EQ(DTHashFind(t.h, Key("new")), nullptr);
        }
    }
}

TEST(Hash, FailedShrinkOnDeleteStillDeletes) {
    Table t(DTHashCreate(1, 1, 1));
    Fill(t.h, 3);
    qvdt::FailAllocationAfter(1);
    EXPECT_EQ(DTHashDel(t.h, Key("key1")), 0);
    qvdt::FailAllocationAfter(0);
    EXPECT_EQ(Walk(t.h), (std::vector<std::string>{"key0", "key2"}));
    EXPECT_TRUE(qvdt::HashHiddenConsistent(t.h));
    EXPECT_EQ(DTHashFind(t.h, Key("key2")), Data(3));
    ASSERT_EQ(DTHashAdd(t.h, Key("key1"), Data(4)), 0);  // the kept larger block grows again
    EXPECT_EQ(Walk(t.h), (std::vector<std::string>{"key0", "key1", "key2"}));
    EXPECT_TRUE(qvdt::HashHiddenConsistent(t.h));
}

// ---------------------------------------------------------------- model-based run

struct ModelParam {
    Kind kind;
    bool binary;
    bool keymalloc;
};

void PrintTo(const ModelParam& c, std::ostream* os) {
    *os << KindName(c.kind) << (c.binary ? " binary" : " linear") << (c.keymalloc ? " owned" : " borrowed");
}

std::string ParamName(const ::testing::TestParamInfo<ModelParam>& info) {
    return std::string(KindName(info.param.kind)) + (info.param.binary ? "Binary" : "Linear") +
           (info.param.keymalloc ? "Owned" : "Borrowed");
}

class HashModel : public ::testing::TestWithParam<ModelParam> {
protected:
    struct Entry {
        const char* stored;  // the key as first added
        void* data;
    };

    void SetUp() override {
        const ModelParam& p = GetParam();
        table_ = Create(p.kind, size_, p.keymalloc ? 1 : 0);
        ASSERT_NE(table_, nullptr);
        ASSERT_EQ(DTHashSetSearch(table_, p.binary ? 1 : 0, 0), 0);
        MakeUniverse();
    }
    void TearDown() override { DTHashDestroy(table_); }

    // Keys are drawn from a small universe so that adds collide and deletes hit; the
    // bytes include letters of both cases and bytes from 0x80 up.
    void MakeUniverse() {
        static const char alphabet[] = {'a', 'B', 'c', 'z', 'Z', '0', '.', ' ', '\x80', '\xe9', '\xc3', '\xff'};
        std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof alphabet) - 1);
        std::uniform_int_distribution<int> length(1, 6);
        for (int i = 0; i < 150; ++i) {
            std::string key;
            if (GetParam().kind == Kind::Memory) {
                for (int j = 0; j < kMemLen; ++j) key.push_back(j < 5 ? '\0' : alphabet[pick(rng_)]);
                key[static_cast<size_t>(pick(rng_) % kMemLen)] = alphabet[pick(rng_)];
            } else {
                for (int n = length(rng_); n > 0; --n) key.push_back(alphabet[pick(rng_)]);
            }
            universe_.push_back(key);
        }
    }

    // The map key: the bytes that decide equality.
    std::string Canonical(const std::string& key) const {
        if (GetParam().kind == Kind::Memory) return key.substr(0, kMemLen);
        if (GetParam().kind == Kind::Text) return key;
        std::string folded = key;
        for (char& c : folded) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return folded;
    }

    // A key of the universe as the caller passes it: in a fresh buffer that lives for
    // the whole test (tables that borrow keys need that), with random letter case for
    // case-insensitive tables and random bytes after a memory key's length.
    char* Pick() {
        std::string key = universe_[std::uniform_int_distribution<size_t>(0, universe_.size() - 1)(rng_)];
        if (GetParam().kind == Kind::NoCase) {
            for (char& c : key) {
                if (std::isalpha(static_cast<unsigned char>(c)) && rng_() % 2) c ^= 0x20;
            }
        }
        if (GetParam().kind == Kind::Memory) key += static_cast<char>(rng_());
        buffers_.push_back(key);
        return buffers_.back().data();
    }

    std::string Text(const char* key) const {
        return GetParam().kind == Kind::Memory ? std::string(key, kMemLen) : std::string(key);
    }

    // The expected enumeration: by bucket, then by the bucket's search order.
    std::vector<std::string> ExpectedOrder() const {
        std::vector<std::string> keys;
        for (const auto& [canon, entry] : model_) keys.push_back(canon);
        std::stable_sort(keys.begin(), keys.end(),
                         [&](const std::string& a, const std::string& b) { return Before(a, b); });
        return keys;
    }
    bool Before(const std::string& a, const std::string& b) const {
        const unsigned long ba = RefBucket(GetParam().kind, a, size_);
        const unsigned long bb = RefBucket(GetParam().kind, b, size_);
        if (ba != bb) return ba < bb;
        return GetParam().binary ? a < b : b < a;
    }

    void CheckWhole(int step) {
        const std::vector<std::string> expected = ExpectedOrder();
        std::vector<std::string> walked;
        for (char* k = DTHashGetNext(table_, nullptr); k != nullptr; k = DTHashGetNext(table_, k)) {
            walked.push_back(Canonical(Text(k)));
            if (!GetParam().keymalloc) {
                EXPECT_EQ(k, model_.at(walked.back()).stored);
            }
        }
        ASSERT_EQ(walked, expected) << "step " << step;
        EXPECT_TRUE(qvdt::HashHiddenConsistent(table_)) << "step " << step;
        EXPECT_EQ(DTHashEnum(table_, nullptr, nullptr), static_cast<int>(model_.size()));
        int numelem = -1;
        EXPECT_EQ(DTHashStat(table_, nullptr, &numelem, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(numelem, static_cast<int>(model_.size()));
    }

    // Passes the key to the table from a scratch copy that is scribbled over afterwards,
    // when the table owns its keys.
    template <class F>
    auto WithKey(char* key, F call) {
        if (!GetParam().keymalloc) return call(key);
        std::string scratch = Text(key) + std::string(1, '\0');
        auto result = call(scratch.data());
        std::fill(scratch.begin(), scratch.end(), '#');
        return result;
    }

    std::mt19937 rng_{20261214};
    unsigned long size_ = 13;
    DTHashPtr table_ = nullptr;
    std::vector<std::string> universe_;
    std::deque<std::string> buffers_;
    std::map<std::string, Entry> model_;
};

TEST_P(HashModel, AgreesWithStdMap) {
    const unsigned long sizes[] = {1, 2, 7, 13, 31, 97, 1031};
    std::uintptr_t nextData = 1;
    for (int step = 0; step < 4000; ++step) {
        char* key = Pick();
        const std::string canon = Canonical(Text(key));
        const auto it = model_.find(canon);
        const bool present = it != model_.end();
        const int op = static_cast<int>(rng_() % 100);
        if (op < 35) {
            void* data = Data(nextData++);
            ASSERT_EQ(WithKey(key, [&](char* k) { return DTHashAdd(table_, k, data); }), present ? -2 : 0) << step;
            if (!present) model_.emplace(canon, Entry{key, data});
        } else if (op < 55) {
            ASSERT_EQ(DTHashDel(table_, key), present ? 0 : 1) << step;
            if (present) model_.erase(it);
        } else if (op < 65) {
            void* data = Data(nextData++);
            ASSERT_EQ(DTHashSetData(table_, key, data), present ? 0 : -4) << step;
            if (present) it->second.data = data;
        } else if (op < 85) {
            ASSERT_EQ(DTHashFind(table_, key), present ? it->second.data : nullptr) << step;
        } else if (op < 97) {
            // The key after any key, present or not, is the first one that sorts after it.
            const std::vector<std::string> order = ExpectedOrder();
            const auto next =
                std::find_if(order.begin(), order.end(), [&](const std::string& k) { return Before(canon, k); });
            char* got = DTHashGetNext(table_, key);
            if (next == order.end()) {
                ASSERT_EQ(got, nullptr) << step;
            } else {
                ASSERT_NE(got, nullptr) << step;
                ASSERT_EQ(Canonical(Text(got)), *next) << step;
            }
        } else {
            size_ = sizes[rng_() % std::size(sizes)];
            ASSERT_EQ(DTHashResize(table_, size_), 0) << step;
        }
        if (step % 200 == 0) CheckWhole(step);
    }
    CheckWhole(-1);

    // Walk with deletes: every third key goes as it is visited, and the walk still
    // meets every key once, in order.
    const std::vector<std::string> order = ExpectedOrder();
    std::vector<std::string> visited;
    int n = 0;
    for (char* k = DTHashGetNext(table_, nullptr); k != nullptr;) {
        std::string current = Text(k) + std::string(1, '\0');
        visited.push_back(Canonical(Text(current.data())));
        if (n++ % 3 == 0) {
            ASSERT_EQ(DTHashDel(table_, current.data()), 0);
            model_.erase(visited.back());
        }
        k = DTHashGetNext(table_, current.data());
    }
    EXPECT_EQ(visited, order);
    CheckWhole(-2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HashModel,
                         ::testing::Values(ModelParam{Kind::Text, true, true}, ModelParam{Kind::Text, true, false},
                                           ModelParam{Kind::Text, false, true}, ModelParam{Kind::NoCase, true, true},
                                           ModelParam{Kind::NoCase, true, false}, ModelParam{Kind::NoCase, false, true},
                                           ModelParam{Kind::Memory, true, true}, ModelParam{Kind::Memory, true, false},
                                           ModelParam{Kind::Memory, false, true}),
                         ParamName);

}  // namespace
