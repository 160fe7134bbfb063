// Cache walks that do not end the usual way: a visitor left by longjmp, and two coroutines of one
// thread whose walks end in another order than they began. Nothing may then read or write
// through the walk that was left: the cache stays usable, at worst kept from being freed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Cache.h"
#include "LeftWalks.h"

namespace {

int CmpLong(CacheHeadPtr, CKeyPtr key, CKeyPtr elem) {
    const long a = *static_cast<long*>(key), b = *static_cast<long*>(elem);
    return a < b ? -1 : (a > b ? 1 : 0);
}

constexpr long kElems = 20;

CacheHeadPtr Filled() {
    CacheHeadPtr h = CacheHeadCreate(0, sizeof(long), CmpLong, nullptr);
    for (long x = 0; x < kElems; ++x) EXPECT_NE(CacheSortedAdd(h, &x), nullptr);
    return h;
}

std::vector<long> Visit(CacheHeadPtr h) {
    std::vector<long> seen;
    CacheEnum(h, [](CacheHeadPtr, CKeyPtr e, void* ud) {
        static_cast<std::vector<long>*>(ud)->push_back(*static_cast<long*>(e));
        return 0;
    }, &seen);
    return seen;
}

std::vector<long> Upto(long n) {
    std::vector<long> v;
    for (long x = 0; x < n; ++x) v.push_back(x);
    return v;
}

struct Leaving {
    qvtest::Escape escape;
    CacheHeadPtr h = nullptr;
    int visits = 0;
};

void WalkToLeave(void* arg) {
    auto* l = static_cast<Leaving*>(arg);
    CacheEnum(l->h, [](CacheHeadPtr, CKeyPtr, void* ud) {
        auto* w = static_cast<Leaving*>(ud);
        if (++w->visits == 3) w->escape.Leave();
        return 0;
    }, l);
}

struct AfterLeaving {
    const char* name;
    void (*check)(CacheHeadPtr h);
};

const AfterLeaving kAfterLeaving[] = {
    {"append",
     [](CacheHeadPtr h) {
         long v = -1;
         EXPECT_NE(CacheAdd(h, &v), nullptr);
         EXPECT_EQ(h->NumElem, kElems + 1);
     }},
    {"add in order and remove",
     [](CacheHeadPtr h) {
         long v = 100, w = 4;
         EXPECT_NE(CacheSortedAdd(h, &v), nullptr);
         EXPECT_EQ(CacheSortedDel(h, &w), nullptr);
         std::vector<long> want = Upto(kElems);
         want.erase(want.begin() + 4);
         want.push_back(100);
         EXPECT_EQ(Visit(h), want);
     }},
    {"walk again", [](CacheHeadPtr h) { EXPECT_EQ(Visit(h), Upto(kElems)); }},
    {"sort",
     [](CacheHeadPtr h) {
         long v = -5;
         EXPECT_NE(CacheAdd(h, &v), nullptr);
         CacheSort(h);  // the walk left counts as running: nothing moves
         EXPECT_EQ(*static_cast<long*>(CacheGet(h, kElems)), -5);
     }},
    {"empty", [](CacheHeadPtr h) { EXPECT_EQ(CacheZapElems(h), 0); EXPECT_EQ(Visit(h), std::vector<long>{}); }},
    {"destroy",
     [](CacheHeadPtr h) {
         EXPECT_EQ(CacheHeadDestroy(h), nullptr);
         long v = 1;
         EXPECT_EQ(CacheSortedAdd(h, &v), nullptr) << "refused once destroyed";
     }},
};

TEST(CacheLeftWalks, AVisitorLeftByLongjmpLeavesTheCacheUsable) {
    for (const AfterLeaving& c : kAfterLeaving) {
        SCOPED_TRACE(c.name);
        Leaving l;
        l.h = Filled();
        qvtest::KeepForGood(l.h);
        ASSERT_TRUE(l.escape.Run(WalkToLeave, &l));
        qvtest::ScribbleBelow();
        c.check(l.h);
        long v = 7;
        CacheSortedDel(l.h, &v);
        CacheAdd(l.h, &v);
        CacheHeadDestroy(l.h);
    }
}

#if defined(__linux__)
// Coroutine A walks one cache and parks in its visitor; B walks another and parks; then they end
// in either order. Resumed, each visitor appends an element out of order and asks for a sort,
// which its running walk must refuse.
TEST(CacheLeftWalks, CoroutinesOfOneThreadEndTheirWalksInAnyOrder) {
    for (bool outOfOrder : {false, true}) {
        SCOPED_TRACE(outOfOrder ? "out of order" : "in order");
        struct Walker {
            qvtest::Coroutine* self = nullptr;
            CacheHeadPtr h = nullptr;
            std::vector<long> seen;
        } a, b;
        a.h = Filled();
        b.h = Filled();
        auto visit = [](CacheHeadPtr h, CKeyPtr e, void* ud) {
            auto* w = static_cast<Walker*>(ud);
            w->seen.push_back(*static_cast<long*>(e));
            if (w->seen.size() == 1) {
                w->self->Yield();
                long back = -1;
                EXPECT_NE(CacheAdd(h, &back), nullptr);
                CacheSort(h);
                EXPECT_EQ(*static_cast<long*>(CacheGet(h, h->NumElem - 1)), -1) << "sorted while walking";
            }
            return 0;
        };
        qvtest::Coroutine ca([&](qvtest::Coroutine&) { CacheEnum(a.h, visit, &a); });
        qvtest::Coroutine cb([&](qvtest::Coroutine&) { CacheEnum(b.h, visit, &b); });
        a.self = &ca;
        b.self = &cb;
        ca.Resume();
        cb.Resume();
        (outOfOrder ? ca : cb).Resume();
        (outOfOrder ? cb : ca).Resume();
        ASSERT_TRUE(ca.Done() && cb.Done());
        std::vector<long> want = Upto(kElems);
        want.push_back(-1);  // appended after the walk's place
        for (Walker* w : {&a, &b}) {
            EXPECT_EQ(w->seen, want);
            // Both walks are over: the cache sorts and is freed (the leak check sees to it).
            CacheSort(w->h);
            EXPECT_EQ(*static_cast<long*>(CacheGet(w->h, 0)), -1) << "not sorted once the walks ended";
            EXPECT_EQ(CacheHeadDestroy(w->h), nullptr);
        }
    }
}
#endif

}  // namespace
