// Hash tables: result codes, the error word, bucket placement, search orders,
// enumeration (also while deleting), statistics, resizing and allocation failures,
// and a model-based run against std::map for every kind of key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "DTAlloc.h"
#include "DTHash.h"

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
    ASSERT_EQ(DTHashAdd(t.h, Key("Alpha"), Data(1)), 0);
    EXPECT_EQ(DTHashAdd(t.h, Key("ALPHA"), Data(2)), -2);
    EXPECT_EQ(DTHashFind(t.h, Key("aLpHa")), Data(1));
    EXPECT_EQ(DTHashSetData(t.h, Key("alpha"), Data(3)), 0);
    EXPECT_EQ(DTHashDel(t.h, Key("ALPHA")), 0);
    EXPECT_EQ(DTHashEnum(t.h, nullptr, nullptr), 0);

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
            for (int i = 0; i < 30; ++i) {
                std::string key = "key" + std::to_string(i);
                EXPECT_EQ(DTHashFind(t.h, Key(key.c_str())), Data(static_cast<std::uintptr_t>(i) + 1));
            }
        }
        EXPECT_GT(failures, 1);  // the bucket array and at least one re-added pair
        EXPECT_EQ(t.h->size, 13UL);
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
