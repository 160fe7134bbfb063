// Hash-table walks that do not end the usual way: a visitor left by longjmp, and two coroutines
// of one thread whose walks end in another order than they began. Nothing may then read or write
// through the walk that was left: the table stays usable, at worst kept from being freed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "DTHash.h"
#include "LeftWalks.h"

namespace {

char* Key(const std::string& s) { return const_cast<char*>(s.c_str()); }
void* Data(long v) { return reinterpret_cast<void*>(v); }

constexpr int kPairs = 40;

DTHashPtr Filled() {
    DTHashPtr h = DTHashCreate(7, 1, 1);
    for (int i = 0; i < kPairs; ++i) EXPECT_EQ(DTHashAdd(h, Key("key" + std::to_string(i)), Data(i + 1)), 0);
    return h;
}

int Count(DTHashPtr h) {
    int n = 0;
    DTHashEnum(h, [](DTHashPtr, char*, void*, void* ud) { return ++*static_cast<int*>(ud), 0; }, &n);
    return n;
}

struct Leaving {
    qvtest::Escape escape;
    DTHashPtr h = nullptr;
    bool safe = false;
    int visits = 0;
};

int LeaveAtTheThird(DTHashPtr, char*, void*, void* ud) {
    auto* l = static_cast<Leaving*>(ud);
    if (++l->visits == 3) l->escape.Leave();
    return 0;
}

void WalkToLeave(void* arg) {
    auto* l = static_cast<Leaving*>(arg);
    (l->safe ? DTHashEnumSafe : DTHashEnum)(l->h, LeaveAtTheThird, l);
}

int DeleteVisited(DTHashPtr h, char* key, void*, void*) {
    const std::string k = key;
    return DTHashDel(h, Key(k));
}

struct AfterLeaving {
    const char* name;
    void (*check)(DTHashPtr h);
};

const AfterLeaving kAfterLeaving[] = {
    {"add and find",
     [](DTHashPtr h) {
         EXPECT_EQ(DTHashAdd(h, Key("late"), Data(99)), 0);
         EXPECT_EQ(DTHashFind(h, Key("late")), Data(99));
         EXPECT_EQ(Count(h), kPairs + 1);
     }},
    {"delete",
     [](DTHashPtr h) {
         EXPECT_EQ(DTHashDel(h, Key("key5")), 0);
         EXPECT_EQ(DTHashDel(h, Key("key6")), 0);
         EXPECT_EQ(Count(h), kPairs - 2);
     }},
    {"walk again, deleting every pair",
     [](DTHashPtr h) {
         EXPECT_EQ(DTHashEnumSafe(h, DeleteVisited, nullptr), 0);
         EXPECT_EQ(DTHashEnum(h, nullptr, nullptr), 0);
     }},
    {"resize",
     [](DTHashPtr h) {
         // The walk left counts as running: the bucket count stays, nothing is lost.
         EXPECT_EQ(DTHashResize(h, 31), DTHASH_WALKING);
         EXPECT_EQ(h->size, 7UL);
         for (int i = 0; i < kPairs; ++i) EXPECT_EQ(DTHashFind(h, Key("key" + std::to_string(i))), Data(i + 1));
     }},
    {"destroy", [](DTHashPtr h) { EXPECT_EQ(DTHashDestroy(h), 0); }},
};

TEST(HashLeftWalks, AVisitorLeftByLongjmpLeavesTheTableUsable) {
    for (const AfterLeaving& c : kAfterLeaving) {
        for (bool safe : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (safe ? " (safe walk)" : ""));
            Leaving l;
            l.h = Filled();
            l.safe = safe;
            qvtest::KeepForGood(l.h);
            ASSERT_TRUE(l.escape.Run(WalkToLeave, &l));
            qvtest::ScribbleBelow();
            c.check(l.h);
            // A second walk left the same way changes nothing of that.
            if (std::string(c.name) != "destroy") {
                Leaving again;
                again.h = l.h;
                ASSERT_TRUE(again.escape.Run(WalkToLeave, &again) || Count(l.h) < 3);
                qvtest::ScribbleBelow();
                EXPECT_EQ(DTHashAdd(l.h, Key("after"), Data(1)), 0);
                EXPECT_EQ(DTHashDel(l.h, Key("after")), 0);
                EXPECT_EQ(DTHashDestroy(l.h), 0);
            }
        }
    }
}

#if defined(__linux__)
// Coroutine A walks one table and parks in its visitor; B walks (the same or another table) and
// parks; then they end in either order. B's visitor, once resumed, deletes the pair it is given
// (another table only) and tries a resize, which its running walk must refuse.
struct CoroutineCase {
    const char* name;
    bool sameTable;
    bool outOfOrder;
};

TEST(HashLeftWalks, CoroutinesOfOneThreadEndTheirWalksInAnyOrder) {
    const CoroutineCase cases[] = {
        {"another table, in order", false, false},
        {"another table, out of order", false, true},
        {"one table, in order", true, false},
        {"one table, out of order", true, true},
    };
    for (const CoroutineCase& c : cases) {
        SCOPED_TRACE(c.name);
        DTHashPtr t1 = Filled();
        DTHashPtr t2 = c.sameTable ? t1 : Filled();
        struct Walker {
            qvtest::Coroutine* self = nullptr;
            DTHashPtr h = nullptr;
            bool edits = false;
            std::multiset<std::string> seen;
            int resize = 0;
        } a, b;
        a.h = t1;
        b.h = t2;
        b.edits = !c.sameTable;
        auto visit = [](DTHashPtr h, char* key, void*, void* ud) {
            auto* w = static_cast<Walker*>(ud);
            w->seen.insert(key);
            if (w->seen.size() == 1) {
                w->self->Yield();
                w->resize = DTHashResize(h, 31);
            }
            if (w->edits) return DeleteVisited(h, key, nullptr, nullptr);
            return 0;
        };
        qvtest::Coroutine ca([&](qvtest::Coroutine&) { EXPECT_EQ(DTHashEnum(a.h, visit, &a), 0); });
        qvtest::Coroutine cb([&](qvtest::Coroutine&) { EXPECT_EQ(DTHashEnumSafe(b.h, visit, &b), 0); });
        a.self = &ca;
        b.self = &cb;
        ca.Resume();
        cb.Resume();
        (c.outOfOrder ? ca : cb).Resume();
        (c.outOfOrder ? cb : ca).Resume();
        ASSERT_TRUE(ca.Done() && cb.Done());
        for (Walker* w : {&a, &b}) {
            EXPECT_EQ(w->seen.size(), static_cast<size_t>(kPairs));
            EXPECT_EQ(std::set<std::string>(w->seen.begin(), w->seen.end()).size(), static_cast<size_t>(kPairs))
                << "a pair visited twice";
            EXPECT_EQ(w->resize, DTHASH_WALKING) << "a resize while the walk ran";
        }
        // Both walks are over: the tables resize and are freed (the leak check sees to it).
        EXPECT_EQ(DTHashResize(t1, 31), 0);
        EXPECT_EQ(Count(t2), c.sameTable ? kPairs : 0);
        EXPECT_EQ(DTHashResize(t2, 13), 0);
        EXPECT_EQ(DTHashDestroy(t1), 0);
        if (!c.sameTable) {
            EXPECT_EQ(DTHashDestroy(t2), 0);
        }
    }
}
#endif

}  // namespace
