// The sorted cache: ordered insertion and search against std::set, sorting with nulls and
// duplicates, growth failure through a replaced resizing procedure, and the documented edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Cache.h"
#include "CacheInternal.h"

namespace {

// Comparing instead of subtracting avoids overflow and the narrowing of a long to int. Both
// pointers are dereferenced unchecked, so the cache must never pass a null element here, not even
// while sorting.
int CmpLong(CacheHeadPtr, CKeyPtr key, CKeyPtr elem) {
    const long a = *static_cast<long*>(key), b = *static_cast<long*>(elem);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Default procedures: elements are KeySize-byte copies owned by the cache.
struct LongCache {
    CacheHeadPtr h = CacheHeadCreate(0, sizeof(long), CmpLong, nullptr);
    ~LongCache() { CacheHeadDestroy(h); }
    // Passing the address of a parameter works only because the default constructor copies the
    // bytes; the stored element must not point at v, which is gone on return. The result is null
    // for a duplicate.
    CKeyPtr Add(long v) { return CacheSortedAdd(h, &v); }
    // The index must lie between 0 and NumElem - 1, because CacheGet answers null outside that
    // range and the result is dereferenced at once.
    long At(long i) const { return *static_cast<long*>(CacheGet(h, i)); }
};

// Reads the array directly, so the order is checked without relying on CacheGet. Every slot must
// be non-null; with no elements the loop never touches Elems, which may then be null.
std::vector<long> Contents(CacheHeadPtr h) {
    std::vector<long> out;
    for (long i = 0; i < h->NumElem; i++) out.push_back(*static_cast<long*>(h->Elems[i]));
    return out;
}

TEST(Cache, RandomisedAgainstStdSet) {
    LongCache c;
    std::set<long> model;
    std::mt19937 rng(7);
    // Only 601 different values over 6000 steps, so adds meet duplicates and removals meet stored
    // keys as well as missing ones.
    std::uniform_int_distribution<long> val(-300, 300);
    for (int step = 0; step < 6000; step++) {
        long v = val(rng);
        // -2 is neither a position nor the -1 of a refused search, so a search that leaves pos
        // unwritten fails the check below.
        long pos = -2;
        const CKeyPtr found = CacheFind(c.h, &v, &pos);
        // Taken before the switch changes the model: the search and the lower bound must both
        // describe the state before this step.
        const auto lb = model.lower_bound(v);
        ASSERT_EQ(pos, std::distance(model.begin(), lb)) << "insertion position is the lower bound";
        ASSERT_EQ(found != nullptr, lb != model.end() && *lb == v);
        // Two of the three outcomes add, so the cache stays well filled instead of hovering near
        // empty.
        switch (rng() % 3) {
            case 0:
            case 1: {
                const CKeyPtr e = c.Add(v);
                // The insertion into the model happens inside the assertion. Its second member is
                // false for a duplicate, which must match the null from the cache.
                ASSERT_EQ(e != nullptr, model.insert(v).second);
                EXPECT_NE(e, static_cast<CKeyPtr>(&v)) << "the default constructor copies";
                break;
            }
            default: {
                // Removal answers null on success and hands back the caller's own key pointer when
                // nothing matched.
                const CKeyPtr r = CacheSortedDel(c.h, &v);
                const bool stored = model.erase(v) == 1;
                ASSERT_EQ(r, stored ? nullptr : static_cast<CKeyPtr>(&v));
            }
        }
        ASSERT_EQ(c.h->NumElem, static_cast<long>(model.size()));
    }
    EXPECT_EQ(Contents(c.h), std::vector<long>(model.begin(), model.end()));
}

TEST(Cache, FindPositionsAndGetBounds) {
    LongCache c;
    long pos = -2, v = 5;
    EXPECT_EQ(CacheFind(c.h, &v, &pos), nullptr);
    EXPECT_EQ(pos, 0) << "empty cache";
    for (long x : {10L, 20L, 30L}) c.Add(x);
    struct Case {
        long key;
        long pos;
        bool found;
    } cases[] = {{5, 0, false}, {10, 0, true}, {15, 1, false}, {30, 2, true}, {35, 3, false}};
    // With 10, 20 and 30 stored, 15 is not found and gets position 1, where it would be inserted;
    // 35 gets 3, one past the last element.
    for (const Case& k : cases) {
        long key = k.key;
        EXPECT_EQ(CacheFind(c.h, &key, &pos) != nullptr, k.found) << k.key;
        EXPECT_EQ(pos, k.pos) << k.key;
    }
    EXPECT_EQ(CacheFind(nullptr, &v, &pos), nullptr);
    EXPECT_EQ(pos, -1);
    // Overwriting the mark makes the descriptor unacceptable to the calls below while its elements
    // stay in place.
    c.h->SafeMark = 41;
    // Cleared so that the -1 expected next must come from this call and not from the null-handle
    // call before it.
    pos = 0;
    EXPECT_EQ(CacheFind(c.h, &v, &pos), nullptr);
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(c.Add(1), nullptr) << "a descriptor without the mark is refused";
    EXPECT_EQ(CacheZapElems(c.h), 1);
    // The mark goes back before the remaining checks, which expect the three elements to have
    // outlived the refused calls.
    c.h->SafeMark = CACHE_SAFE_MARK;
    EXPECT_EQ(CacheGet(c.h, -1), nullptr);
    EXPECT_EQ(CacheGet(c.h, 3), nullptr);
    EXPECT_EQ(c.At(2), 30);
}

TEST(Cache, DuplicateAndMissingKeysLeaveTheCacheUnchanged) {
    LongCache c;
    for (long x : {3L, 1L, 2L}) ASSERT_NE(c.Add(x), nullptr);
    EXPECT_EQ(c.Add(2), nullptr);
    long missing = 9;
    EXPECT_EQ(CacheSortedDel(c.h, &missing), static_cast<CKeyPtr>(&missing));
    EXPECT_EQ(CacheSortedAdd(c.h, nullptr), nullptr);
    EXPECT_EQ(Contents(c.h), (std::vector<long>{1, 2, 3}));
}

// A resizing procedure that refuses to grow past a set number of pointers.
unsigned long gRoomLimit = 0;
// Like realloc, a refusal returns null and leaves the old block untouched, so the cache can keep
// using it. With a limit of 3 and 8-byte pointers, 24 bytes pass and 32 are refused.
void* LimitedRealloc(void* block, unsigned long size) {
    if (size > gRoomLimit * sizeof(CKeyPtr)) return nullptr;
    return std::realloc(block, size);
}
std::vector<CKeyPtr> gDestroyed;
// The recorded pointers are freed right away, so gDestroyed may be counted but its entries must
// not be dereferenced.
void RecordingDestroy(CacheHeadPtr, CKeyPtr e) {
    gDestroyed.push_back(e);
    std::free(e);
}
// A creation hook that returns 0 lets creation go on; procedures it does not replace keep their
// defaults.
int UseLimitedProcs(CacheHeadPtr h) {
    h->CacheReallocProc = LimitedRealloc;
    h->DestroyKeyProc = RecordingDestroy;
    return 0;
}

TEST(Cache, GrowthFailureKeepsTheCacheAndDisposesOfTheElement) {
    // Both globals are set before the cache exists: a limit of 0 would refuse even the first
    // growth, and old records would spoil the counts.
    gRoomLimit = 3;
    gDestroyed.clear();
    CacheHeadPtr h = CacheHeadCreate(0, sizeof(long), CmpLong, UseLimitedProcs);
    ASSERT_NE(h, nullptr);
    for (long x : {30L, 10L, 20L}) {
        long v = x;
        ASSERT_NE(CacheSortedAdd(h, &v), nullptr);
    }
    // Kept to show that a failed growth leaves the same array in use, not merely equal contents.
    CKeyPtr* before = h->Elems;
    long v = 15;
    EXPECT_EQ(CacheSortedAdd(h, &v), nullptr);
    ASSERT_EQ(gDestroyed.size(), 1u) << "the new element goes to the destructor";
    EXPECT_EQ(h->Elems, before);
    EXPECT_EQ(Contents(h), (std::vector<long>{10, 20, 30}));
    EXPECT_EQ(CacheAdd(h, &v), nullptr) << "appending fails the same way";
    EXPECT_EQ(gDestroyed.size(), 2u);
    EXPECT_EQ(h->NumElem, 3);
    CacheHeadDestroy(h);
    // Two elements rejected for lack of room plus the three stored ones, each passed to the
    // destructor once.
    EXPECT_EQ(gDestroyed.size(), 5u);
}

TEST(Cache, ShrinkFailureAfterRemovalKeepsTheLargerArray) {
    LongCache c;
    for (long x = 0; x < 5; x++) c.Add(x);
    // Failure is switched on just before the removal and off right after it, so only the shrinking
    // is hit. The removal must still report success.
    qvcache::FailAllocations(0, 1);
    long v = 2;
    EXPECT_EQ(CacheSortedDel(c.h, &v), nullptr);
    qvcache::FailAllocations(0, 0);
    EXPECT_EQ(Contents(c.h), (std::vector<long>{0, 1, 3, 4}));
    // Duplicates are refused, so adding 2 again also shows that the old 2 has really gone.
    EXPECT_NE(c.Add(2), nullptr);
}

// The C library's realloc frees a block asked to shrink to zero bytes and answers null; emptying
// the cache must not leave the array pointer dangling.
void* PlainRealloc(void* block, unsigned long size) { return std::realloc(block, size); }
int UsePlainRealloc(CacheHeadPtr h) {
    h->CacheReallocProc = PlainRealloc;
    return 0;
}

TEST(Cache, EmptyingThroughAPlainReallocKeepsALiveArray) {
    CacheHeadPtr h = CacheHeadCreate(0, sizeof(long), CmpLong, UsePlainRealloc);
    // The second round adds to whatever array the first left behind on emptying, which is where a
    // dangling pointer would be used.
    for (int round = 0; round < 2; round++) {
        for (long x = 0; x < 3; x++) ASSERT_NE(CacheSortedAdd(h, &x), nullptr);
        for (long x = 0; x < 3; x++) ASSERT_EQ(CacheSortedDel(h, &x), nullptr);
        EXPECT_EQ(h->NumElem, 0);
    }
    CacheHeadDestroy(h);
}

TEST(Cache, DefaultResizingRoundsToTheNextStepAbove) {
    CacheHeadDesc d;
    CacheSetDefault(&d);
    struct Case {
        unsigned long ask;
    } cases[] = {{8}, {4095}, {4096}, {8191}, {8192}};
    for (const Case& k : cases) {
        // malloc_usable_size is not portable; the block must hold the rounded size: fill it.
        void* p = d.CacheReallocProc(nullptr, k.ask);
        ASSERT_NE(p, nullptr);
        // The size goes to the next multiple of 4096 strictly above it: 8 and 4095 give 4096, but
        // 4096 gives 8192 and 8192 gives 12288.
        const unsigned long rounded = ((k.ask >> 12) + 1) << 12;
        // A block shorter than the rounded size would be overrun here, which a memory checker
        // reports; no assertion looks at the bytes.
        std::memset(p, 0xA5, rounded);
        d.CacheFreeProc(p);
    }
    EXPECT_EQ(d.SafeMark, CACHE_SAFE_MARK);
    EXPECT_EQ(d.CompareKeyProc, nullptr);
    EXPECT_EQ(d.CreateKeyProc(&d, nullptr), nullptr) << "no element for a null key";
}

int gMallocs = 0;
void* CountingMalloc(unsigned long n) {
    gMallocs++;
    return std::malloc(n);
}
// The counter is installed before refusing, so a count of zero shows that creation allocated
// nothing through it after the hook ran.
int RefuseCreation(CacheHeadPtr h) {
    h->CacheMallocProc = CountingMalloc;
    return 1;
}
// The hook itself accepts by returning 0, so the null handle must come from creation noticing the
// missing procedure.
int DropMalloc(CacheHeadPtr h) {
    h->CacheMallocProc = nullptr;
    return 0;
}

TEST(Cache, CreationHookCanRefuseAndNothingIsAllocated) {
    gMallocs = 0;
    EXPECT_EQ(CacheHeadCreate(0, 8, CmpLong, RefuseCreation), nullptr);
    EXPECT_EQ(gMallocs, 0);
    EXPECT_EQ(CacheHeadCreate(0, 8, CmpLong, DropMalloc), nullptr);
    EXPECT_EQ(CacheHeadDestroy(nullptr), nullptr);
    EXPECT_EQ(CacheZapElems(nullptr), 1);
}

// The element is recorded before the result is chosen, so the 3 that stops the walk is itself in
// the list. Any non-zero value would do; 7 shows that it need not be 1.
int StopAt(CacheHeadPtr, CKeyPtr e, void* ud) {
    auto* seen = static_cast<std::vector<long>*>(ud);
    seen->push_back(*static_cast<long*>(e));
    return *static_cast<long*>(e) == 3 ? 7 : 0;
}

TEST(Cache, EnumStopsAtTheFirstNonZeroResult) {
    LongCache c;
    for (long x = 1; x <= 5; x++) c.Add(x);
    std::vector<long> seen;
    CacheEnum(c.h, StopAt, &seen);
    EXPECT_EQ(seen, (std::vector<long>{1, 2, 3}));
    CacheEnum(c.h, nullptr, &seen);
    EXPECT_EQ(seen.size(), 3u);
}

// What a visitor does to the cache at the element 5 of 0..9: the walk visits every element
// that stays once, those added behind its place too, and ends with a cache the visitor empties
// or destroys; a destroyed handle is refused by the visitor's later calls.
struct WalkAct {
    const char* name;
    void (*act)(CacheHeadPtr h);
    std::vector<long> visits;  // the walk's visits, in order
    std::vector<long> after;   // the contents after the walk; {-99}: the cache is gone
};

void Del(CacheHeadPtr h, long v) { EXPECT_EQ(CacheSortedDel(h, &v), nullptr); }
void Put(CacheHeadPtr h, long v) { EXPECT_NE(CacheSortedAdd(h, &v), nullptr); }
int Record(CacheHeadPtr, CKeyPtr e, void* ud) {
    static_cast<std::vector<long>*>(ud)->push_back(*static_cast<long*>(e));
    return 0;
}
struct ActingWalk {
    const WalkAct* act;
    std::vector<long> seen;
    bool acted = false;
};
// The value is copied and recorded before the action, because the action may free the element or
// the whole cache. After it, neither h nor e is touched; w lives on the test's stack.
int ActAtFive(CacheHeadPtr h, CKeyPtr e, void* ud) {
    auto* w = static_cast<ActingWalk*>(ud);
    const long v = *static_cast<long*>(e);
    w->seen.push_back(v);
    // The flag limits the action to one run per walk, even if an element 5 should be visited
    // again.
    if (v == 5 && !w->acted) {
        w->acted = true;
        w->act->act(h);
    }
    return 0;
}

TEST(Cache, AWalkSurvivesWhatItsVisitorDoesToTheCache) {
    const std::vector<long> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const WalkAct cases[] = {
        {"remove itself", [](CacheHeadPtr h) { Del(h, 5); }, all, {0, 1, 2, 3, 4, 6, 7, 8, 9}},
        {"remove one visited", [](CacheHeadPtr h) { Del(h, 2); }, all, {0, 1, 3, 4, 5, 6, 7, 8, 9}},
        {"remove one ahead", [](CacheHeadPtr h) { Del(h, 8); }, {0, 1, 2, 3, 4, 5, 6, 7, 9},
         {0, 1, 2, 3, 4, 5, 6, 7, 9}},
        {"remove three", [](CacheHeadPtr h) { Del(h, 4); Del(h, 5); Del(h, 6); }, {0, 1, 2, 3, 4, 5, 7, 8, 9},
         {0, 1, 2, 3, 7, 8, 9}},
        {"add one behind", [](CacheHeadPtr h) { Put(h, -1); }, all, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"add one ahead", [](CacheHeadPtr h) { Put(h, 50); }, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 50},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 50}},
        {"grow by hundreds", [](CacheHeadPtr h) { for (long v = 1000; v < 1600; ++v) Put(h, -v); }, all, {}},
        {"sort", [](CacheHeadPtr h) {
             long v = -7;
             ASSERT_NE(CacheAdd(h, &v), nullptr);  // out of order; the sort is refused while walking
             CacheSort(h);
             // Index 10 is the slot just after 0 to 9. A sort that went through would have moved
             // -7 to index 0.
             EXPECT_EQ(*static_cast<long*>(CacheGet(h, 10)), -7);
         }, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -7}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -7}},
        {"walk again", [](CacheHeadPtr h) {
             std::vector<long> inner;
             CacheEnum(h, Record, &inner);
             EXPECT_EQ(inner, (std::vector<long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
         }, all, all},
        {"empty it", [](CacheHeadPtr h) { EXPECT_EQ(CacheZapElems(h), 0); }, {0, 1, 2, 3, 4, 5}, {}},
        {"empty and refill it", [](CacheHeadPtr h) { CacheZapElems(h); Put(h, 70); Put(h, 71); },
         {0, 1, 2, 3, 4, 5, 70, 71}, {70, 71}},
        {"destroy it", [](CacheHeadPtr h) {
             // The walk around this visitor is still running, so the handle must stay readable for
             // the calls that follow, each of which is refused. It is freed when the walk ends.
             EXPECT_EQ(CacheHeadDestroy(h), nullptr);
             long v = 3;
             EXPECT_EQ(CacheSortedAdd(h, &v), nullptr) << "refused once destroyed";
             EXPECT_EQ(CacheGet(h, 0), nullptr);
             EXPECT_EQ(CacheHeadDestroy(h), nullptr);
         }, {0, 1, 2, 3, 4, 5}, {-99}},
        {"destroy it from a nested walk", [](CacheHeadPtr h) {
             // The inner walk destroys the cache at its first visit, yet the outer walk is still
             // running. The handle must therefore outlast the inner walk, and the outer one stops
             // after 5.
             CacheEnum(h, [](CacheHeadPtr c, CKeyPtr, void*) { CacheHeadDestroy(c); return 0; }, nullptr);
         }, {0, 1, 2, 3, 4, 5}, {-99}},
    };
    for (const WalkAct& c : cases) {
        SCOPED_TRACE(c.name);
        CacheHeadPtr h = CacheHeadCreate(0, sizeof(long), CmpLong, nullptr);
        for (long x = 0; x < 10; x++) Put(h, x);
        ActingWalk w{&c, {}, false};
        CacheEnum(h, ActAtFive, &w);
        // This case is picked by its name, so the two strings must stay equal. Its 600 added keys,
        // -1000 down to -1599, join the first ten to make 610; only the count is compared, not the
        // contents.
        if (std::string(c.name) == "grow by hundreds") {
            EXPECT_EQ(w.seen, c.visits);
            EXPECT_EQ(h->NumElem, 610);
        } else {
            EXPECT_EQ(w.seen, c.visits);
            // Skips the destroy at the end of the loop too, since the handle no longer exists.
            if (c.after == std::vector<long>{-99}) continue;  // freed by the walk
            EXPECT_EQ(Contents(h), c.after);
        }
        CacheHeadDestroy(h);
    }
}

TEST(Cache, ZapEmptiesAndTheCacheStaysUsable) {
    LongCache c;
    for (long x = 0; x < 100; x++) c.Add(x);
    EXPECT_EQ(CacheZapElems(c.h), 0);
    EXPECT_EQ(c.h->NumElem, 0);
    // Zapping gives up the array as well as the elements, so the next add has to start from a null
    // pointer.
    EXPECT_EQ(c.h->Elems, nullptr);
    EXPECT_EQ(CacheGet(c.h, 0), nullptr);
    ASSERT_NE(c.Add(4), nullptr);
    EXPECT_EQ(c.At(0), 4);
}

TEST(Cache, WithoutConstructorTheKeyItselfIsStored) {
    // Both procedures are cleared together: without a constructor the cache holds the caller's
    // pointers, and the default destructor would try to free the locals a and b. They must stay
    // alive until the cache is destroyed.
    CacheHeadPtr h = CacheHeadCreate(0, 0, CmpLong, [](CacheHeadPtr p) {
        p->CreateKeyProc = nullptr;
        p->DestroyKeyProc = nullptr;
        return 0;
    });
    long a = 2, b = 1;
    EXPECT_EQ(CacheSortedAdd(h, &a), static_cast<CKeyPtr>(&a));
    EXPECT_EQ(CacheSortedAdd(h, &b), static_cast<CKeyPtr>(&b));
    EXPECT_EQ(CacheGet(h, 0), static_cast<CKeyPtr>(&b));
    CacheHeadDestroy(h);
}

// Sorting: every size from 0 to 1000 with duplicates and null elements, against std::sort with
// nulls last.
TEST(CacheSort, SizesUpTo1000WithNullsAndDuplicates) {
    std::mt19937 rng(11);
    std::vector<int> sizes;
    for (int n = 0; n < 40; n++) sizes.push_back(n);  // every small size: the insertion pass alone and its edges
    for (int n = 40; n < 1000; n += 37) sizes.push_back(n);
    sizes.push_back(1000);
    for (int n : sizes) {
        CacheHeadPtr h = CacheHeadCreate(0, sizeof(long), CmpLong, nullptr);
        // For n = 30 the range is 11, so values run from 0 to 10 and must repeat; the added 1
        // keeps the modulus above zero for small n.
        const long range = 1 + n / 3;  // plenty of duplicates
        std::vector<long> expect;
        for (int i = 0; i < n; i++) {
            if (rng() % 7 == 0) {
                // A null slot: append a placeholder and clear it.
                long z = 0;
                ASSERT_NE(CacheAdd(h, &z), nullptr);
                // The slot holds the only pointer to the placeholder copy, so it must be freed
                // before being cleared or it leaks.
                std::free(h->Elems[h->NumElem - 1]);
                h->Elems[h->NumElem - 1] = nullptr;
                continue;
            }
            long v = static_cast<long>(rng() % range);
            ASSERT_NE(CacheAdd(h, &v), nullptr);
            expect.push_back(v);
        }
        CacheSort(h);
        std::sort(expect.begin(), expect.end());
        ASSERT_EQ(h->NumElem, n);
        for (long i = 0; i < n; i++) {
            // expect holds only the non-null values, so its size marks where the nulls must begin.
            if (i < static_cast<long>(expect.size())) {
                ASSERT_NE(h->Elems[i], nullptr) << "n=" << n << " i=" << i;
                ASSERT_EQ(*static_cast<long*>(h->Elems[i]), expect[i]) << "n=" << n << " i=" << i;
            } else {
                ASSERT_EQ(h->Elems[i], nullptr) << "nulls sort last, n=" << n;
            }
        }
        CacheHeadDestroy(h);  // the default destructor skips null elements
    }
}

TEST(CacheSort, OrderedReversedAndConstantInputs) {
    for (int shape = 0; shape < 3; shape++) {
        LongCache c;
        for (long i = 0; i < 1000; i++) {
            // Shape 0 rises from 0 to 999, shape 1 falls from 1000 to 1, and shape 2 is 5
            // throughout.
            long v = shape == 0 ? i : (shape == 1 ? 1000 - i : 5);
            ASSERT_NE(CacheAdd(c.h, &v), nullptr);
        }
        CacheSort(c.h);
        const std::vector<long> got = Contents(c.h);
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << shape;
    }
}

// After sorting, ordered search finds what was appended.
TEST(CacheSort, SortedCacheAnswersSearches) {
    LongCache c;
    // CacheAdd appends without looking at the order, so the sort has to come before any ordered
    // search.
    for (long v : {9L, 3L, 7L}) CacheAdd(c.h, &v);
    CacheSort(c.h);
    EXPECT_EQ(Contents(c.h), (std::vector<long>{3, 7, 9}));
    long k = 7, pos = -1;
    EXPECT_NE(CacheFind(c.h, &k, &pos), nullptr);
    EXPECT_EQ(pos, 1);
}

}  // namespace
