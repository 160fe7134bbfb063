// Walk sets of the indexed record table: by position over whole indexes and key prefixes, and by
// remembered key, which must neither skip nor repeat records while the table changes between calls.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <map>
#include <tuple>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CDBFixture.h"

namespace {

using namespace cdbtest;

struct Table {
    CDBPtr h = CDBCreate(nullptr, TRecClass());
    ~Table() { CDBDestroy(h); }
    void Add(int id, const char* name, long grp = 0, long when = 0) {
        TRec r = Rec(id, name, nextCode++, grp, when);
        ASSERT_EQ(CDBAdd(h, &r), 0);
    }
    long nextCode = 1000;
};

using Ids = std::vector<std::pair<int, std::string>>;

Ids IdsOf(const std::vector<TRec>& recs) {
    Ids out;
    for (const TRec& r : recs) out.emplace_back(r.id, std::string(r.name, strnlen(r.name, 8)));
    return out;
}

// A 5 x 3 grid of main keys: ids 1..5, names a, b, c.
void FillGrid(Table& t) {
    for (int id = 1; id <= 5; id++)
        for (const char* n : {"a", "b", "c"}) t.Add(id, n, id % 2, id);
}

Ids Collect(CDBPtr h, int (*walk)(CDBPtr, void*, void*, int, long, int, int), void* key, int len, long idx, int mode,
            int* endCode) {
    std::vector<TRec> out;
    TRec r{};
    int rc;
    for (int flag = 0; (rc = walk(h, &r, key, len, idx, mode, flag)) == 0; flag = 1) {
        out.push_back(r);
        if (out.size() > 100) break;  // a walk that never ends fails the comparison below
    }
    if (endCode != nullptr) *endCode = rc;
    return IdsOf(out);
}

using WalkFn = int (*)(CDBPtr, void*, void*, int, long, int, int);

struct WalkCase {
    const char* name;
    WalkFn fn;
    int prefixEnd;  // the code that ends a prefix walk that ran into a record outside it
};

const WalkCase kWalks[] = {{"by position", CDBGetInSet, -25}, {"by key", CDBSafeSet, -29}};

TEST(CDBWalk, WholeIndexInBothDirections) {
    Table t;
    FillGrid(t);
    const Ids all = IdsOf(Walk(t.h, kMain));
    ASSERT_EQ(all.size(), 15u);
    EXPECT_EQ(all.front(), (std::pair<int, std::string>{1, "a"}));
    const Ids reversed(all.rbegin(), all.rend());
    for (const WalkCase& w : kWalks) {
        int end = 0;
        EXPECT_EQ(Collect(t.h, w.fn, nullptr, 0, kMain, CDB_ASCENDING, &end), all) << w.name;
        EXPECT_EQ(end, w.fn == CDBGetInSet ? -25 : -28) << w.name;
        EXPECT_EQ(Collect(t.h, w.fn, nullptr, 0, kMain, CDB_DESCENDING, &end), reversed) << w.name;
        // Any non-zero mode walks backwards.
        EXPECT_EQ(Collect(t.h, w.fn, nullptr, 0, kMain, 1, &end), reversed) << w.name;
        // A length of 0 with a key is no prefix.
        MainKey k = KeyOf(3, "a");
        EXPECT_EQ(Collect(t.h, w.fn, k.b, 0, kMain, CDB_ASCENDING, &end), all) << w.name;
    }
}

TEST(CDBWalk, WholeSegmentPrefixes) {
    Table t;
    FillGrid(t);
    t.Add(INT_MIN, "");
    t.Add(INT_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff");
    MainKey three = KeyOf(3, "");
    MainKey nine = KeyOf(9, "");
    MainKey threeB = KeyOf(3, "b");
    const Ids want = {{3, "a"}, {3, "b"}, {3, "c"}};
    for (const WalkCase& w : kWalks) {
        int end = 0;
        EXPECT_EQ(Collect(t.h, w.fn, three.b, 4, kMain, CDB_ASCENDING, &end), want) << w.name;
        EXPECT_EQ(end, w.prefixEnd) << w.name;
        EXPECT_EQ(Collect(t.h, w.fn, three.b, 4, kMain, CDB_DESCENDING, &end), Ids(want.rbegin(), want.rend()))
            << w.name;
        EXPECT_EQ(end, w.prefixEnd) << w.name;
        // The whole key as prefix: exactly one record; a length past the key is cut to it.
        EXPECT_EQ(Collect(t.h, w.fn, threeB.b, 12, kMain, CDB_ASCENDING, &end), Ids({{3, "b"}})) << w.name;
        EXPECT_EQ(Collect(t.h, w.fn, threeB.b, 99, kMain, CDB_ASCENDING, &end), Ids({{3, "b"}})) << w.name;
        // A prefix no record has ends at once.
        EXPECT_TRUE(Collect(t.h, w.fn, nine.b, 4, kMain, CDB_ASCENDING, &end).empty()) << w.name;
        EXPECT_EQ(end, w.prefixEnd) << w.name;
    }
    // The records exactly on the edge keys belong to the whole index.
    const Ids all = Collect(t.h, CDBSafeSet, nullptr, 0, kMain, CDB_ASCENDING, nullptr);
    ASSERT_EQ(all.size(), 17u);
    EXPECT_EQ(all.front().first, INT_MIN) << "a record equal to the lower edge key is not passed over";
    EXPECT_EQ(all.back().first, INT_MAX);
    const Ids back = Collect(t.h, CDBSafeSet, nullptr, 0, kMain, CDB_DESCENDING, nullptr);
    ASSERT_EQ(back.size(), 17u);
    EXPECT_EQ(back.front().first, INT_MAX) << "nor one equal to the upper edge key";
}

TEST(CDBWalk, DuplicateKeyPrefixFollowsTheDescendingSegment) {
    Table t;
    FillGrid(t);  // grp id % 2, when id
    long odd = 1;
    const Ids want = {{5, "a"}, {5, "b"}, {5, "c"}, {3, "a"}, {3, "b"}, {3, "c"}, {1, "a"}, {1, "b"}, {1, "c"}};
    for (const WalkCase& w : kWalks) {
        EXPECT_EQ(Collect(t.h, w.fn, &odd, 8, kGrpID, CDB_ASCENDING, nullptr), want) << w.name;
    }
}

TEST(CDBWalk, PositionWalkReportsAShrunkTable) {
    Table t;
    FillGrid(t);
    TRec r{};
    ASSERT_EQ(CDBGetInSet(t.h, &r, nullptr, 0, kMain, CDB_ASCENDING, 0), 0);
    for (int id = 1; id <= 5; id++) {
        MainKey k = KeyOf(id, "a");
        ASSERT_EQ(CDBDel(t.h, k.b, kMain), 0);
    }
    int rc = 0, n = 0;
    while ((rc = CDBGetInSet(t.h, &r, nullptr, 0, kMain, CDB_ASCENDING, 1)) == 0) n++;
    EXPECT_EQ(rc, -26) << "positions past the shrunk index";
    EXPECT_EQ(n, 9) << "positions shift: the walk does not survive changes";
}

TEST(CDBWalk, SetsAreAllocatedChangedAndFreed) {
    Table t;
    FillGrid(t);
    TRec r{};
    EXPECT_EQ(CDBAllocSet(t.h, 2), -24) << "sets exist already";
    EXPECT_EQ(CDBChangeSet(t.h, 1), -24);
    EXPECT_EQ(CDBChangeSet(t.h, -1), -24);
    ASSERT_EQ(CDBFreeSet(t.h), 0);
    EXPECT_EQ(t.h->curset, -1);
    EXPECT_EQ(CDBGetInSet(t.h, &r, nullptr, 0, kMain, 0, 0), -14);
    EXPECT_EQ(CDBSafeSet(t.h, &r, nullptr, 0, kMain, 0, 0), -14);
    EXPECT_EQ(CDBAllocSet(t.h, 0), -24);
    ASSERT_EQ(CDBAllocSet(t.h, 2), 0);
    // Two interleaved walks, one per set.
    MainKey two = KeyOf(2, "");
    ASSERT_EQ(CDBGetInSet(t.h, &r, nullptr, 0, kMain, CDB_ASCENDING, 0), 0);
    EXPECT_EQ(r.id, 1);
    ASSERT_EQ(CDBChangeSet(t.h, 1), 0);
    ASSERT_EQ(CDBSafeSet(t.h, &r, two.b, 4, kMain, CDB_DESCENDING, 0), 0);
    EXPECT_EQ(std::string(r.name), "c");
    ASSERT_EQ(CDBChangeSet(t.h, 0), 0);
    ASSERT_EQ(CDBGetInSet(t.h, &r, nullptr, 0, kMain, CDB_ASCENDING, 1), 0);
    EXPECT_EQ(std::string(r.name), "b");
    ASSERT_EQ(CDBChangeSet(t.h, 1), 0);
    ASSERT_EQ(CDBSafeSet(t.h, &r, nullptr, 0, kMain, CDB_DESCENDING, 1), 0);
    EXPECT_EQ(std::string(r.name), "b");
    EXPECT_EQ(CDBGetInSet(t.h, &r, nullptr, 0, 77, 0, 0), -27);
    EXPECT_EQ(CDBSafeSet(t.h, &r, nullptr, 0, 77, 0, 0), -30);
}

// What a walk by key must give next from an ordered model (std::set or std::map): the first
// record in the walk's direction when starting, else the first one strictly past `last`.
template <class Model, class Key>
typename Model::const_iterator ExpectedNext(const Model& model, bool start, int mode, const Key& last) {
    if (model.empty()) return model.end();
    if (start) return mode == CDB_ASCENDING ? model.begin() : std::prev(model.end());
    if (mode == CDB_ASCENDING) return model.upper_bound(last);
    auto lb = model.lower_bound(last);
    return lb == model.begin() ? model.end() : std::prev(lb);
}

// The walk by key, checked at every step against the model: the record given is always the
// first one strictly past the record given before, whatever changed in between (the record
// given last deleted, records inserted before and after it, records ahead deleted).
TEST(CDBWalk, SafeWalkSurvivesChangesBetweenCalls) {
    for (int mode : {CDB_ASCENDING, CDB_DESCENDING}) {
        Table t;
        std::set<std::pair<int, std::string>> model;
        std::mt19937 rng(mode + 5);
        auto add = [&](int id) {
            const std::string name(1, static_cast<char>('a' + rng() % 3));
            if (model.insert({id, name}).second) t.Add(id, name.c_str());
        };
        for (int i = 0; i < 60; i++) add(static_cast<int>(rng() % 200));
        TRec r{};
        std::pair<int, std::string> last;
        int given = 0;
        for (int flag = 0;; flag = 1) {
            const int rc = CDBSafeSet(t.h, &r, nullptr, 0, kMain, mode, flag);
            const auto next = ExpectedNext(model, flag == 0, mode, last);
            if (next == model.end()) {
                EXPECT_EQ(rc, -28);
                break;
            }
            ASSERT_EQ(rc, 0);
            last = {r.id, std::string(r.name, strnlen(r.name, 8))};
            ASSERT_EQ(last, *next) << "step " << given;
            ASSERT_LT(++given, 500);
            // Change the table around the record just given.
            switch (rng() % 5) {
                case 0: {  // delete it
                    MainKey k = KeyOf(last.first, last.second.c_str());
                    ASSERT_EQ(CDBDel(t.h, k.b, kMain), 0);
                    model.erase(last);
                    break;
                }
                case 1: add(last.first - 1 - static_cast<int>(rng() % 5)); break;  // before it
                case 2: add(last.first + 1 + static_cast<int>(rng() % 5)); break;  // after it
                case 3: {  // delete the next one
                    auto it = model.upper_bound(last);
                    if (it == model.end()) break;
                    MainKey k = KeyOf(it->first, it->second.c_str());
                    ASSERT_EQ(CDBDel(t.h, k.b, kMain), 0);
                    model.erase(it);
                    break;
                }
                default: break;  // nothing: the record given stays stored
            }
        }
        EXPECT_GT(given, 30) << mode;
    }
}

// The same through the duplicate key: its walk order is (grp, when descending, sequence number),
// and records that share grp and when are told apart by their sequence numbers.
TEST(CDBWalk, SafeWalkOnADuplicateKeySurvivesChanges) {
    using Pos = std::tuple<long, long, unsigned long>;  // grp, -when, sequence number
    for (int mode : {CDB_ASCENDING, CDB_DESCENDING}) {
        Table t;
        std::map<Pos, MainKey> model;
        unsigned long seqno = 0;
        std::mt19937 rng(mode + 9);
        int nextId = 0;
        auto add = [&](long grp, long when) {
            const int id = nextId++;
            TRec r = Rec(id, "d", 5000 + id, grp, when);
            ASSERT_EQ(CDBAdd(t.h, &r), 0);
            model[{grp, -when, seqno++}] = KeyOf(id, "d");
        };
        for (int i = 0; i < 50; i++) add(rng() % 3, rng() % 3);  // many equal (grp, when) pairs
        TRec r{};
        Pos last{};
        int given = 0;
        for (int flag = 0;; flag = 1) {
            const int rc = CDBSafeSet(t.h, &r, nullptr, 0, kGrpID, mode, flag);
            const auto next = ExpectedNext(model, flag == 0, mode, last);
            if (next == model.end()) {
                EXPECT_EQ(rc, -28);
                break;
            }
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(std::memcmp(KeyOf(r.id, "d").b, next->second.b, sizeof(MainKey)), 0) << "step " << given;
            last = next->first;
            ASSERT_LT(++given, 500);
            switch (rng() % 4) {
                case 0: {  // delete the record given
                    MainKey k = next->second;
                    ASSERT_EQ(CDBDel(t.h, k.b, kMain), 0);
                    model.erase(next);
                    break;
                }
                case 1: add(r.grp, r.when); break;  // an equal pair: it sorts after by its number
                case 2: add(rng() % 3, rng() % 3); break;
                default: break;
            }
        }
        EXPECT_GT(given, 30) << mode;
    }
}

// The remembered record stays stored: each call still moves on (no record given twice).
TEST(CDBWalk, SafeWalkNeverRepeatsAStoredRecord) {
    Table t;
    FillGrid(t);
    int end = 0;
    const Ids got = Collect(t.h, CDBSafeSet, nullptr, 0, kGrpID, CDB_ASCENDING, &end);
    EXPECT_EQ(got.size(), 15u);
    EXPECT_EQ(end, -28);
    std::set<std::pair<int, std::string>> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), 15u);
}

}  // namespace
