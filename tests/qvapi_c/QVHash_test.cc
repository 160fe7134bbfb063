// The hash tables under their public names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QVApi.h"

namespace {

// Counts its calls through the user pointer and returns non-zero at the third. A non-zero answer
// ends the walk and becomes the walk's own result, so the caller sees both the 5 and a count
// stopped at 3.
int StopAtThird(QVHashPtr, char*, void*, void* ud) {
    int* n = static_cast<int*>(ud);
    return ++*n == 3 ? 5 : 0;
}

// Removes the very pair being visited. It returns 9 when a delete fails, which would end the walk
// with 9, so a walk that answers 0 also proves that each delete succeeded.
int DeleteEach(QVHashPtr h, char* key, void*, void*) {
    return QVHashDel(h, key) == 0 ? 0 : 9;
}

TEST(QVHash, AddFindDelete) {
    QVHashPtr h = QVHashCreate(7, 1, 1);
    ASSERT_NE(h, nullptr);
    int a = 1, b = 2;
    char key[] = "alpha";
    EXPECT_EQ(QVHashAdd(h, key, &a), 0);
    // A duplicate key is refused with -2 and the stored data stays: the find that follows still
    // gives the address of a, not of b.
    EXPECT_EQ(QVHashAdd(h, key, &b), -2);
    EXPECT_EQ(QVHashFind(h, key), &a);
    char other[] = "ALPHA";
    EXPECT_EQ(QVHashFind(h, other), nullptr);
    EXPECT_EQ(QVHashSetData(h, key, &b), 0);
    EXPECT_EQ(QVHashFind(h, key), &b);
    // Setting data never adds a missing key: it answers -4, while deleting a missing key answers
    // 1.
    EXPECT_EQ(QVHashSetData(h, other, &b), -4);
    EXPECT_EQ(QVHashDel(h, other), 1);
    EXPECT_EQ(QVHashDel(h, key), 0);
    EXPECT_EQ(QVHashDel(h, key), 1);
    EXPECT_EQ(QVHashAdd(nullptr, key, &a), -1);
    EXPECT_EQ(QVHashDestroy(h), 0);
    EXPECT_EQ(QVHashDestroy(nullptr), -1);
    EXPECT_EQ(QVHashCreate(0, 1, 1), nullptr);
}

TEST(QVHash, VisitorsAndStatistics) {
    QVHashPtr h = QVHashCreateEx(3, 1, 1, 4);
    ASSERT_NE(h, nullptr);
    int data = 0;
    // Every key is passed as the address of the same loop variable, so the table has to keep the
    // key's bytes and not the pointer.
    for (unsigned int k = 0; k < 6; k++) ASSERT_EQ(QVHashAdd(h, &k, &data), 0);
    int n = 0;
    EXPECT_EQ(QVHashEnum(h, StopAtThird, &n), 5);
    EXPECT_EQ(n, 3);
    // With no visitor the walk just answers the number of pairs. The later checks use this as the
    // count.
    EXPECT_EQ(QVHashEnum(h, nullptr, nullptr), 6);
    int slots = 0, elems = 0;
    // Out pointers that are null are skipped, so a caller can ask for the slots and elements
    // alone.
    EXPECT_EQ(QVHashStat(h, &slots, &elems, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(slots, 3);
    EXPECT_EQ(elems, 6);
    EXPECT_EQ(QVHashResize(h, 11), 0);
    EXPECT_EQ(QVHashStat(h, &slots, &elems, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(slots, 11);
    int walked = 0;
    // The walk starts from null and each key returned is the argument for the next step; null ends
    // it. All six pairs must still be reached after the move from 3 to 11 slots.
    for (void* k = QVHashGetNext(h, nullptr); k != nullptr; k = QVHashGetNext(h, k)) walked++;
    EXPECT_EQ(walked, 6);
    EXPECT_EQ(QVHashEnumSafe(h, DeleteEach, nullptr), 0);
    EXPECT_EQ(QVHashEnum(h, nullptr, nullptr), 0);
    QVHashGetError();
    EXPECT_EQ(QVHashDestroy(h), 0);
}

// What a host's visitor may do under the public names, at its first pair, under both walks.
struct HostVisit {
    int (*act)(QVHashPtr h, char* key);
    int expected;  // the act's result
    int visits;    // pairs the walk visits (of 20)
    int left;      // pairs left after the walk; -1: the table is gone
};

TEST(QVHash, AVisitorMayChangeTheTableItWalks) {
    const HostVisit cases[] = {
        {[](QVHashPtr h, char*) { return QVHashResize(h, 101); }, -5, 20, 20},
        {[](QVHashPtr h, char* key) { return QVHashDel(h, key); }, 0, 20, 19},
        {[](QVHashPtr h, char*) {
             // The keys already there are 0 to 19, so 1000 is new and the table ends with 21
             // pairs.
             unsigned int k = 1000;
             int data = 0;
             return QVHashAdd(h, &k, &data);
         }, 0, -1, 21},
        {[](QVHashPtr h, char*) { return QVHashDestroy(h); }, 0, 1, -1},
    };
    for (const HostVisit& c : cases) {
        for (bool safe : {false, true}) {
            QVHashPtr h = QVHashCreateEx(3, 1, 1, 4);
            int data = 0;
            for (unsigned int k = 0; k < 20; k++) ASSERT_EQ(QVHashAdd(h, &k, &data), 0);
            struct Walk {
                const HostVisit* c;
                int visits = 0;
                // Starts at 1, which no row expects, so an act that never ran fails the
                // comparison.
                int result = 1;
            } w{&c};
            auto visitor = [](QVHashPtr t, char* key, void*, void* ud) {
                auto* v = static_cast<Walk*>(ud);
                // The post-increment lets the act run at the first pair only; later visits are
                // just counted.
                if (v->visits++ == 0) v->result = v->c->act(t, key);
                return 0;
            };
            EXPECT_EQ((safe ? QVHashEnumSafe : QVHashEnum)(h, visitor, &w), 0);
            EXPECT_EQ(w.result, c.expected);
            if (c.visits >= 0) EXPECT_EQ(w.visits, c.visits);
            else EXPECT_TRUE(w.visits == 20 || w.visits == 21) << "an added pair at most once";
            // The visitor destroyed the table during the walk, so h must not be used or destroyed
            // again here.
            if (c.left < 0) continue;
            EXPECT_EQ(QVHashEnum(h, nullptr, nullptr), c.left);
            EXPECT_EQ(QVHashResize(h, 101), 0) << "a resize once no walk runs";
            EXPECT_EQ(QVHashDestroy(h), 0);
        }
    }
}

TEST(QVHash, DefinitionText) {
    char text[] = "STRUCT THashProbe 9301\n  INT v\nENDSTRUCT\n";
    ParseErrorRec err{};
    SkeletonPtr sk = QVParseD(text, 1, nullptr, nullptr, &err);
    ASSERT_NE(sk, nullptr) << err.error;
    EXPECT_NE(QVFindObj(sk, nullptr, 9301), nullptr);
    _SKDestroySkeleton(sk);
    char bad[] = "STRUCT\n";
    EXPECT_EQ(QVParseD(bad, 1, nullptr, nullptr, &err), nullptr);
    EXPECT_NE(err.error[0], '\0');
}

}  // namespace
