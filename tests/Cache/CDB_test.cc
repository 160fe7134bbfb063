// The indexed record table against a model of std::map / std::multimap, the documented edge
// cases, the undo paths through the allocation seam, and the entity lookup through a duplicate
// key that never reads past the caller's entity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "CDBFixture.h"
#include "CDBInternal.h"
#include "LVersion.h"

namespace {

using namespace cdbtest;

// Runs the record table next to a plain model fed with the same records, and expects equal return
// codes and equal contents in the three indexes. The model hands out sequence numbers by the rule
// expected of the table, so the order of duplicates can be compared too. Most tests work on a
// fresh table that is destroyed at the end of its scope. A few build a small dictionary of their
// own, which has to outlive the table made from it. The undo tests arm FailAllocations right
// before the call under test and disarm it right after, so setup and checks run with normal
// memory.
struct Table {
    CDBPtr h = CDBCreate(nullptr, TRecClass());
    // Runs as well when an ASSERT_ macro returns early from a test, so an aborted test still gives
    // its table back.
    ~Table() { CDBDestroy(h); }
};

// ---- the model ----

using SortKey = std::tuple<long, long, std::string, unsigned long>;
enum Which { kByMain, kByCode, kByGrp };
// Indexed by a Which value, so the order has to follow the enum: kByGrp is 2 and kIdxOf[2] is
// kGrpID.
constexpr long kIdxOf[] = {kMain, kCodeID, kGrpID};

// A record together with the sequence number it got when it was added. The number stays with the
// record through updates and decides its place among duplicates.
struct Stored {
    TRec rec;
    unsigned long seq;
};

// Maps a record to a tuple whose plain ascending order is the order of the chosen index. Negating
// `when` turns the descending segment into an ascending one: in group 1, when 3 gives (1, -3) and
// sorts before when 2 with (1, -2). The name goes in with its full 8 bytes, and std::string
// compares them as unsigned, so "\x80\x01" sorts after "zz". Parts an index does not use are
// constant and never decide.
SortKey SortKeyOf(Which w, const TRec& r, unsigned long seq) {
    switch (w) {
        case kByMain: return {r.id, 0, std::string(r.name, 8), 0};
        case kByCode: return {r.code, 0, "", 0};
        default: return {r.grp, -r.when, "", seq};
    }
}

// Group ascending, then `when` descending. Two equal pairs compare false both ways, which makes
// them duplicates of one key for equal_range.
struct GrpOrder {
    bool operator()(const std::pair<long, long>& a, const std::pair<long, long>& b) const {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    }
};

// byMain holds the records; byCode leads to a main key and byGrp to a sequence number, both of
// which are resolved through byMain. The three containers must hold one entry per record, so
// changes go through Insert and Erase only.
struct Model {
    std::map<std::pair<int, std::string>, Stored> byMain;
    std::map<long, std::pair<int, std::string>> byCode;
    std::multimap<std::pair<long, long>, unsigned long, GrpOrder> byGrp;  // -> sequence number
    unsigned long seqno = 0;

    static std::pair<int, std::string> MainOf(const TRec& r) { return {r.id, std::string(r.name, 8)}; }

    // Does no clash check. The caller must have ruled out a stored main key or code, since the
    // assignments would silently replace an entry in one map and leave the others behind.
    void Insert(const TRec& r, unsigned long seq) {
        byMain[MainOf(r)] = Stored{r, seq};
        byCode[r.code] = MainOf(r);
        byGrp.emplace(std::make_pair(r.grp, r.when), seq);
    }
    void Erase(const Stored& s) {
        byCode.erase(s.rec.code);
        // Several records can share grp and when, so the range is searched for the one entry with
        // this record's number. The loop has to stop after the erase because the iterator is no
        // longer valid.
        auto [lo, hi] = byGrp.equal_range({s.rec.grp, s.rec.when});
        for (auto it = lo; it != hi; ++it)
            if (it->second == s.seq) {
                byGrp.erase(it);
                break;
            }
        byMain.erase(MainOf(s.rec));
    }
    int Add(const TRec& r) {
        // The number is taken before the clash checks, so a refused record uses one up too: after
        // number 0 is stored and the next add is refused, the following record gets 2.
        const unsigned long seq = seqno++;
        // The main key is tested first, so a record that clashes on both keys gives -16 and not
        // -17.
        if (byMain.count(MainOf(r))) return -16;
        if (byCode.count(r.code)) return -17;
        Insert(r, seq);
        return 0;
    }
    // Returns a pointer into byMain, or null if nothing matches. It is valid only until that
    // record is erased.
    const Stored* FindBy(Which w, const TRec& r) const {
        if (w == kByMain) {
            auto it = byMain.find(MainOf(r));
            return it == byMain.end() ? nullptr : &it->second;
        }
        if (w == kByCode) {
            auto it = byCode.find(r.code);
            return it == byCode.end() ? nullptr : &byMain.at(it->second);
        }
        // The first duplicate in index order: the smallest sequence number.
        auto [lo, hi] = byGrp.equal_range({r.grp, r.when});
        if (lo == hi) return nullptr;
        // The front of the range need not hold the smallest number. An update erases the entry and
        // inserts it again behind its equals, so numbers 0 and 1 can stand as 1, 0 afterwards.
        // Hence the search for the minimum, followed by a scan of byMain for the record that
        // carries it.
        unsigned long least = lo->second;
        for (auto it = lo; it != hi; ++it) least = std::min(least, it->second);
        for (const auto& [k, s] : byMain)
            if (s.seq == least) return &s;
        return nullptr;
    }
    int Upd(Which w, const TRec& r, TRec* oldOut) {
        const Stored* found = FindBy(w, r);
        if (found == nullptr) return -18;
        // A copy, because `found` points into the map node that Erase removes, while its number is
        // still needed for Insert.
        const Stored old = *found;
        // Filled before the clash checks, so the old image is given for a refused update (-20)
        // too; only -18 leaves it untouched.
        if (oldOut) *oldOut = old.rec;
        // A second unique key that clashes with another record refuses the update.
        if (r.code != old.rec.code && byCode.count(r.code)) return -20;
        if (MainOf(r) != MainOf(old.rec) && byMain.count(MainOf(r))) return -20;
        Erase(old);
        // The record keeps its old number, so an update does not move it behind its duplicates
        // unless grp or when changes.
        Insert(r, old.seq);
        return 0;
    }
    int Del(Which w, const TRec& r) {
        const Stored* found = FindBy(w, r);
        if (found == nullptr) return -22;
        // The temporary copy keeps the values Erase works from apart from the node it takes out of
        // byMain.
        Erase(Stored(*found));
        return 0;
    }
    // Sort keys are unique within each index, through the main key, the code or the sequence
    // number, so std::sort has no ties to settle and the result is fully determined.
    std::vector<Stored> Ordered(Which w) const {
        std::vector<Stored> all;
        for (const auto& [k, s] : byMain) all.push_back(s);
        std::sort(all.begin(), all.end(), [w](const Stored& a, const Stored& b) {
            return SortKeyOf(w, a.rec, a.seq) < SortKeyOf(w, b.rec, b.seq);
        });
        return all;
    }
};

// Walks each index separately, so an entry that is lost, stale or out of place in just one of them
// is noticed. Records are compared as bytes. The ASSERT_ macros return from this helper only; the
// calling test goes on after a failure.
void ExpectSameTable(CDBPtr h, const Model& m) {
    ASSERT_EQ(CDBGetNumRec(h), static_cast<long>(m.byMain.size()));
    for (Which w : {kByMain, kByCode, kByGrp}) {
        const std::vector<Stored> want = m.Ordered(w);
        const std::vector<TRec> got = Walk(h, kIdxOf[w]);
        ASSERT_EQ(got.size(), want.size()) << "index " << w;
        for (size_t i = 0; i < got.size(); i++) { ASSERT_TRUE(SameRec(got[i], want[i].rec)) << "index " << w << " @" << i; }
    }
}

// Key values for the greater/smaller searches, with the model's sort key for the same value.
struct Probe {
    // Sized for the longest key value, the 24 bytes of GrpKey; a main key fills 12 of them and a
    // code 8, and the rest stays zero.
    unsigned char key[24];
    SortKey sort;
};

Probe MakeProbe(Which w, int id, const char* name, long code, long grp, long when, unsigned long seq) {
    Probe p{};
    if (w == kByMain) {
        const MainKey k = KeyOf(id, name);
        std::memcpy(p.key, k.b, sizeof k.b);
        // Going through Rec pads the name to 8 zero-filled bytes, so the sort key equals that of a
        // stored record with the same id and name.
        TRec r = Rec(id, name, 0);
        p.sort = SortKeyOf(w, r, 0);
    } else if (w == kByCode) {
        std::memcpy(p.key, &code, 8);
        p.sort = {code, 0, "", 0};
    } else {
        const GrpKey k = GrpKeyOf(grp, when, seq);
        std::memcpy(p.key, k.b, sizeof k.b);
        p.sort = {grp, -when, "", seq};
    }
    return p;
}

// Finds i, the number of records that sort before q, and steps from there. With keys 10, 20, 30
// and q = 20, i is 1: `equal` gives 20, strictly less gives position 0 (10) and strictly greater
// position 2 (30). With q = 15, i is also 1 but nothing equals it, so less gives 10 and greater
// gives 20 whatever `equal` says.
int ExpectedGLTE(const Model& m, Which w, const SortKey& q, int less, int equal, TRec* out) {
    const std::vector<Stored> l = m.Ordered(w);
    long i = 0;
    while (i < static_cast<long>(l.size()) && SortKeyOf(w, l[i].rec, l[i].seq) < q) i++;
    const bool eq = i < static_cast<long>(l.size()) && SortKeyOf(w, l[i].rec, l[i].seq) == q;
    long at;
    if (eq && equal)
        at = i;
    else if (less)
        at = i - 1;
    else
        at = eq ? i + 1 : i;
    // Stepping off either end means no such record: q = 5 with less gives position -1, and q = 30
    // with strictly greater gives position 3 of 3.
    if (at < 0 || at >= static_cast<long>(l.size())) return -31;
    *out = l[at].rec;
    return 0;
}

TEST(CDBModel, RandomOperationsAgainstTheModel) {
    Table t;
    ASSERT_NE(t.h, nullptr);
    Model m;
    std::map<int, int> results;
    // The fixed seed makes a failing step come back on the next run. The order in which the
    // arguments of Rec are evaluated is up to the compiler, so another compiler may produce other
    // records.
    std::mt19937 rng(2026);
    const char* names[] = {"a", "b", "zz", "\x80\x01"};
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    auto randomRec = [&] {
        // Narrow ranges force clashes and duplicates: ids -2 to 3 with four names give only 24
        // main keys, against 25 codes and 16 pairs of grp and when. The negative ids and the name
        // with a high byte check signed and unsigned ordering.
        return Rec(pick(6) - 2, names[pick(4)], pick(25), pick(4), pick(4), pick(100) / 7.0);
    };
    for (int step = 0; step < 2500; step++) {
        const TRec r = randomRec();
        const int op = pick(9);
        SCOPED_TRACE(testing::Message() << "step " << step << " op " << op);
        TRec rec = r;
        switch (op) {
            case 0:
            case 1: {
                const int rc = CDBAdd(t.h, &rec);
                ASSERT_EQ(rc, m.Add(r));
                results[rc]++;
                break;
            }
            case 2:
            case 3: {
                const Which w = op == 2 ? kByMain : kByCode;
                TRec oldBuf{}, want{};
                void* old = &oldBuf;
                const int expect = m.Upd(w, r, &want);
                ASSERT_EQ(CDBUpdGOld(t.h, &rec, kIdxOf[w], &old), expect);
                results[expect]++;
                // A refused update (-20) must also deliver the old image, so only the not-found
                // case is left out.
                if (expect != -18) { EXPECT_TRUE(SameRec(oldBuf, want)); }
                break;
            }
            case 4: {
                TRec oldBuf{};
                void* old = &oldBuf;
                const bool stored = m.FindBy(kByMain, r) != nullptr;
                // An insert counts as an update when the main key is stored and as an add
                // otherwise. Only the add takes a sequence number, so calling the wrong one would
                // shift the numbers of later records.
                const int expect = stored ? m.Upd(kByMain, r, nullptr) : m.Add(r);
                ASSERT_EQ(CDBInsGOld(t.h, &rec, kMain, &old), expect);
                // Holds even if the add is refused because of its code, since no record with this
                // main key existed.
                if (!stored) { EXPECT_EQ(old, nullptr) << "no old record for a new one"; }
                break;
            }
            case 5: {
                // The entity carries no sequence number, so the first duplicate with its grp and
                // when is the one to go.
                const int expect = m.Del(kByGrp, r);
                ASSERT_EQ(CDBDelRec(t.h, &rec, kGrpID), expect);
                results[expect]++;
                break;
            }
            case 6: {
                MainKey k = KeyOf(r.id, r.name);
                ASSERT_EQ(CDBDel(t.h, k.b, kMain), m.Del(kByMain, r));
                break;
            }
            default: {
                const Which w = static_cast<Which>(pick(3));
                // The number may lie up to one past the next free one, so the search also meets
                // keys behind the last duplicate of a pair.
                const Probe p = MakeProbe(w, r.id, r.name, r.code, r.grp, r.when, rng() % (m.seqno + 2));
                for (int less = 0; less < 2; less++)
                    for (int equal = 0; equal < 2; equal++) {
                        TRec got{}, want{};
                        const int expect = ExpectedGLTE(m, w, p.sort, less, equal, &want);
                        ASSERT_EQ(CDBGetGLTE(t.h, &got, const_cast<unsigned char*>(p.key), kIdxOf[w], less, equal),
                                  expect)
                            << "index " << w << " less " << less << " equal " << equal;
                        results[expect]++;
                        if (expect == 0) { ASSERT_TRUE(SameRec(got, want)); }
                    }
                TRec got{};
                const Stored* s = m.FindBy(w, r);
                const int eq = CDBGet(t.h, &got, const_cast<unsigned char*>(p.key), kIdxOf[w]);
                // Left out for the duplicate key: FindBy ignores the sequence number there, while
                // CDBGet looks for the exact one in the probe, so the two may rightly differ.
                if (w != kByGrp) {
                    ASSERT_EQ(eq, s ? 0 : -32);
                    ASSERT_EQ(CDBExistKey(t.h, const_cast<unsigned char*>(p.key), kIdxOf[w]), s ? 1 : 0);
                    if (s) { EXPECT_TRUE(SameRec(got, s->rec)); }
                }
            }
        }
        ExpectSameTable(t.h, m);
    }
    EXPECT_GT(m.byMain.size(), 5u) << "the run kept a populated table";
    // Every outcome was met, not only the easy ones.
    for (int rc : {0, -16, -17, -18, -20, -22, -31}) { EXPECT_GT(results[rc], 10) << rc; }
}

// ---- the documented edges ----

TEST(CDBEdges, CreationNeedsAUniqueKey) {
    using qvtest::Seg;
    struct Only {
        long a;
        long b;
    };
    std::vector<qvtest::ClassSpec> classes = {
        {StructType, 1, "DupOnly", sizeof(Only), {QVT_PRIM(Only, a, TypeLONG), QVT_PRIM(Only, b, TypeLONG)}},
        {StructType, 2, "NoKeys", sizeof(Only), {QVT_PRIM(Only, a, TypeLONG)}},
        {StructType, 3, "OneUnique", sizeof(Only), {QVT_PRIM(Only, a, TypeLONG)}},
        {StructType, 4, "PastEnd", sizeof(Only), {QVT_PRIM(Only, a, TypeLONG)}},
        {StructType, 5, "Narrow", sizeof(Only), {QVT_PRIM(Only, a, TypeLONG)}},
    };
    // The fourth value is 1 for a unique key and 0 for a duplicate one. PastEnd covers bytes 8 to
    // 19 of a 16-byte record, and Narrow gives a long only 4 of its 8 bytes.
    std::vector<qvtest::KeySpec> keys = {
        {"DupOnly", 1, "A", 0, {Seg(TypeLONG, 0, 8)}},
        {"DupOnly", 2, "B", 0, {Seg(TypeLONG, 8, 8)}},
        {"OneUnique", 1, "A", 1, {Seg(TypeLONG, 0, 8)}},
        {"PastEnd", 1, "A", 1, {Seg(TypeSTRING, 8, 12)}},
        {"Narrow", 1, "A", 1, {Seg(TypeLONG, 0, 4)}},
    };
    SkeletonPtr sk = qvtest::BuildDictionary(classes, keys);
    EXPECT_EQ(CDBCreate(nullptr, SKFindObj(sk, const_cast<char*>("DupOnly"), 0)), nullptr);
    EXPECT_EQ(CDBCreate(nullptr, SKFindObj(sk, const_cast<char*>("NoKeys"), 0)), nullptr);
    EXPECT_EQ(CDBCreate(nullptr, nullptr), nullptr);
    // Keys that would make comparisons read outside the record are refused.
    EXPECT_EQ(CDBCreate(nullptr, SKFindObj(sk, const_cast<char*>("PastEnd"), 0)), nullptr);
    EXPECT_EQ(CDBCreate(nullptr, SKFindObj(sk, const_cast<char*>("Narrow"), 0)), nullptr);

    // With a descriptor supplied by the caller, tofree is 0 and CDBDestroy clears it without
    // freeing it, which is why `own` can still be read afterwards.
    CDBDesc own;
    CDBPtr h = CDBCreate(&own, SKFindObj(sk, const_cast<char*>("OneUnique"), 0));
    ASSERT_EQ(h, &own);
    EXPECT_EQ(h->tofree, 0);
    EXPECT_EQ(h->dupl, 0u) << "no duplicate key: no sequence number";
    EXPECT_EQ(h->indxkey, 0);
    Only a{7, 1};
    EXPECT_EQ(CDBAdd(h, &a), 0);
    EXPECT_EQ(CDBGetNumRec(h), 1);
    EXPECT_EQ(CDBDestroy(h), 0);
    EXPECT_EQ(own.check, 0u) << "the descriptor is zeroed";
    EXPECT_EQ(CDBGetNumRec(h), -14);
    // The table refers to the class but does not own it, so the dictionary goes only after the
    // table is destroyed.
    _SKDestroySkeleton(sk);
}

TEST(CDBEdges, CreationRegistersTheBannerAndFindsTheMainKey) {
    Table t;
    ASSERT_NE(t.h, nullptr);
    EXPECT_EQ(t.h->tofree, 1);
    EXPECT_EQ(t.h->indxkey, 1) << "the first unique key, behind the duplicate one";
    EXPECT_EQ(t.h->indxnum, 3u);
    EXPECT_EQ(t.h->dupl, 8u);
    // The two long segments of the duplicate key make 16 bytes, more than the 12 of the main key.
    // The 8 bytes of the sequence number are counted in dupl, not here.
    EXPECT_EQ(t.h->maxkeylen, 16u);
    EXPECT_EQ(t.h->setnum, 1);
    EXPECT_EQ(t.h->curset, 0);
    bool found = false;
    for (char** b = LVRegister(nullptr); *b != nullptr; b++)
        found = found || std::strstr(*b, ".CacheDB.V.3.0.6.") != nullptr;
    EXPECT_TRUE(found);
}

TEST(CDBEdges, SameMainKeyTwiceAndSecondKeyClash) {
    Table t;
    TRec a = Rec(1, "a", 10), b = Rec(1, "a", 11), c = Rec(2, "b", 10);
    EXPECT_EQ(CDBAdd(t.h, &a), 0);
    EXPECT_EQ(CDBAdd(t.h, &b), -16);
    EXPECT_EQ(CDBAdd(t.h, &c), -17);
    EXPECT_EQ(CDBGetNumRec(t.h), 1);
    // The record refused with -17 had a new main key, so a count of 1 in each index shows that it
    // left no entry behind.
    for (unsigned long i = 0; i < t.h->indxnum; i++) { EXPECT_EQ(t.h->indxs[i]->NumElem, 1) << i; }
}

TEST(CDBEdges, DuplicatesCarrySequenceNumbers) {
    Table t;
    TRec a = Rec(1, "a", 10, 5, 9), b = Rec(2, "b", 11, 5, 9);
    ASSERT_EQ(CDBAdd(t.h, &a), 0);
    ASSERT_EQ(CDBAdd(t.h, &b), 0);
    TRec got{};
    for (unsigned long seq : {0UL, 1UL}) {
        GrpKey k = GrpKeyOf(5, 9, seq);
        ASSERT_EQ(CDBGet(t.h, &got, k.b, kGrpID), 0);
        EXPECT_EQ(got.id, seq == 0 ? 1 : 2);
        // Starts at a value that is no valid answer here, so a call that reports success without
        // writing the number fails the comparison.
        unsigned long s = 99;
        ASSERT_EQ(CDBGetGTE(t.h, &got, k.b, kGrpID), 0);
        ASSERT_EQ(CDBGetSeqno(t.h, &s), 0);
        EXPECT_EQ(s, seq);
    }
    GrpKey missing = GrpKeyOf(5, 9, 2);
    EXPECT_EQ(CDBGet(t.h, &got, missing.b, kGrpID), -32);
    EXPECT_EQ(CDBGetSeqno(t.h, nullptr), -14);
}

TEST(CDBEdges, UpdateMissingAndMovingSecondKey) {
    Table t;
    TRec a = Rec(1, "a", 10), b = Rec(2, "b", 20), x = Rec(9, "x", 1);
    CDBAdd(t.h, &a);
    CDBAdd(t.h, &b);
    EXPECT_EQ(CDBUpd(t.h, &x, kMain), -18);
    TRec a2 = Rec(1, "a", 30);
    ASSERT_EQ(CDBUpd(t.h, &a2, kMain), 0);
    const std::vector<TRec> byCode = Walk(t.h, kCodeID);
    ASSERT_EQ(byCode.size(), 2u);
    EXPECT_EQ(byCode[0].code, 20);
    EXPECT_EQ(byCode[1].code, 30) << "the record moved in the second index";
    // The former code must be gone from the second index, or a lookup would still lead to the
    // moved record.
    long code = 10;
    EXPECT_EQ(CDBExistKey(t.h, &code, kCodeID), 0);
}

TEST(CDBEdges, InsertGivesTheOldImageOrNull) {
    Table t;
    TRec a = Rec(1, "a", 10, 0, 0, 1.5);
    TRec buf{};
    void* old = &buf;
    ASSERT_EQ(CDBInsGOld(t.h, &a, kMain, &old), 0);
    EXPECT_EQ(old, nullptr);
    TRec a2 = Rec(1, "a", 10, 0, 0, 2.5);
    // Has to be set again, because the first insert turned the pointer into null to say there was
    // no old record.
    old = &buf;
    ASSERT_EQ(CDBInsGOld(t.h, &a2, kMain, &old), 0);
    EXPECT_EQ(old, &buf);
    EXPECT_EQ(buf.px, 1.5);
    EXPECT_EQ(CDBIns(t.h, &a, kMain), 0);
    EXPECT_EQ(CDBGetNumRec(t.h), 1);
}

TEST(CDBEdges, GreaterAndSmallerAtTheEnds) {
    Table t;
    for (int id : {10, 20, 30}) {
        TRec r = Rec(id, "n", id);
        CDBAdd(t.h, &r);
    }
    struct Case {
        int (*fn)(CDBPtr, void*, void*, long);
        int id;
        int result;
        int gotId;
    } cases[] = {
        {CDBGetGT, 30, -31, 0}, {CDBGetLTE, 5, -31, 0},  {CDBGetGTE, 15, 0, 20}, {CDBGetGTE, 20, 0, 20},
        {CDBGetGT, 20, 0, 30},  {CDBGetLT, 20, 0, 10},   {CDBGetLT, 10, -31, 0}, {CDBGetLTE, 25, 0, 20},
        {CDBGetGT, 5, 0, 10},   {CDBGetLTE, 99, 0, 30},
    };
    for (const Case& c : cases) {
        MainKey k = KeyOf(c.id, "n");
        TRec got{};
        ASSERT_EQ(c.fn(t.h, &got, k.b, kMain), c.result) << c.id;
        if (c.result == 0) { EXPECT_EQ(got.id, c.gotId) << c.id; }
    }
}

TEST(CDBEdges, BadHandleAndArgumentsGiveMinus14) {
    Table t;
    TRec r = Rec(1, "a", 1);
    MainKey k = KeyOf(1, "a");
    unsigned long s = 0;
    long klen = 0;
    // A member-wise copy with a wrong check value. Whatever it points to still belongs to t.h, so
    // CDBZap and CDBDestroy must refuse it before touching anything, or the real table would be
    // damaged.
    CDBDesc copy = *t.h;
    CDBPtr bad = &copy;
    copy.check = 0x12345678;
    EXPECT_EQ(CDBZap(bad), -14);
    EXPECT_EQ(CDBDestroy(bad), -14);
    EXPECT_EQ(CDBGetNumRec(bad), -14);
    EXPECT_EQ(CDBAdd(bad, &r), -14);
    EXPECT_EQ(CDBUpd(bad, &r, kMain), -14);
    EXPECT_EQ(CDBIns(bad, &r, kMain), -14);
    EXPECT_EQ(CDBDelRec(bad, &r, kMain), -14);
    EXPECT_EQ(CDBDel(bad, k.b, kMain), -14);
    EXPECT_EQ(CDBGet(bad, &r, k.b, kMain), -14);
    EXPECT_EQ(CDBExistKey(bad, k.b, kMain), -14);
    EXPECT_EQ(CDBGetGT(bad, &r, k.b, kMain), -14);
    EXPECT_EQ(CDBGetSeqno(bad, &s), -14);
    EXPECT_EQ(CDBRec2Key(bad, &r, k.b, kMain, &klen), -14);
    EXPECT_EQ(CDBKey2Rec(bad, &r, k.b, kMain), -14);
    EXPECT_EQ(CDBAllocSet(bad, 1), -14);
    EXPECT_EQ(CDBFreeSet(bad), -14);
    EXPECT_EQ(CDBChangeSet(bad, 0), -14);
    EXPECT_EQ(CDBGetInSet(bad, &r, nullptr, 0, kMain, 0, 0), -14);
    EXPECT_EQ(CDBSafeSet(bad, &r, nullptr, 0, kMain, 0, 0), -14);
    EXPECT_EQ(CDBGetNumRec(nullptr), -14);
    // A key argument that names no key of the class.
    EXPECT_EQ(CDBGet(t.h, &r, k.b, 77), -14);
    EXPECT_EQ(CDBExistKey(t.h, nullptr, kMain), -14);
}

TEST(CDBEdges, KeyValuesToAndFromRecords) {
    Table t;
    TRec r = Rec(7, "seven", 70, 3, 4);
    unsigned char key[32] = {};
    long klen = 0;
    ASSERT_EQ(CDBRec2Key(t.h, &r, key, kMain, &klen), 0);
    // 4 bytes of id plus 8 of name; the duplicate key below gives 8 + 8 = 16.
    EXPECT_EQ(klen, 12);
    const MainKey want = KeyOf(7, "seven");
    EXPECT_EQ(std::memcmp(key, want.b, 12), 0);
    ASSERT_EQ(CDBRec2Key(t.h, &r, key, kGrpID, &klen), 0);
    EXPECT_EQ(klen, 16) << "segments only, no sequence number";
    TRec back{};
    ASSERT_EQ(CDBKey2Rec(t.h, &back, key, kGrpID), 0);
    EXPECT_EQ(back.grp, 3);
    EXPECT_EQ(back.when, 4);
    // Only the fields of the key are written back, so id keeps the zero it started with.
    EXPECT_EQ(back.id, 0);
}

TEST(CDBEdges, ZapKeepsTheSequenceCounter) {
    Table t;
    TRec a = Rec(1, "a", 1), b = Rec(2, "b", 2);
    CDBAdd(t.h, &a);
    CDBAdd(t.h, &b);
    ASSERT_EQ(CDBZap(t.h), 0);
    EXPECT_EQ(CDBGetNumRec(t.h), 0);
    EXPECT_EQ(t.h->seqno, 2u);
    ASSERT_EQ(CDBAdd(t.h, &a), 0);
    // The two records before the zap took numbers 0 and 1, and grp and when are both 0, so the new
    // entry must be found under (0, 0, 2).
    GrpKey k = GrpKeyOf(0, 0, 2);
    TRec got{};
    EXPECT_EQ(CDBGet(t.h, &got, k.b, kGrpID), 0) << "the next record took sequence number 2";
}

TEST(CDBEdges, DescendingSegmentReversesItsIndex) {
    Table t;
    for (long when : {1L, 3L, 2L}) {
        TRec r = Rec(static_cast<int>(when), "w", when, 1, when);
        CDBAdd(t.h, &r);
    }
    TRec other = Rec(9, "o", 9, 0, 0);
    CDBAdd(t.h, &other);
    const std::vector<TRec> byGrp = Walk(t.h, kGrpID);
    ASSERT_EQ(byGrp.size(), 4u);
    EXPECT_EQ(byGrp[0].grp, 0);
    EXPECT_EQ(byGrp[1].when, 3);
    EXPECT_EQ(byGrp[2].when, 2);
    EXPECT_EQ(byGrp[3].when, 1);
    unsigned char lo[24], hi[24];
    // Keys[0] is the duplicate key, laid out as grp, when and sequence number at offsets 0, 8 and
    // 16. In a descending segment the largest value sorts first, so the lower edge has to hold
    // LONG_MAX there.
    CDBMakeEdgeKey(t.h, &t.h->obj->Keys[0], lo, 0);
    CDBMakeEdgeKey(t.h, &t.h->obj->Keys[0], hi, 1);
    long loWhen, hiWhen;
    unsigned long loSeq, hiSeq;
    std::memcpy(&loWhen, lo + 8, 8);
    std::memcpy(&hiWhen, hi + 8, 8);
    std::memcpy(&loSeq, lo + 16, 8);
    std::memcpy(&hiSeq, hi + 16, 8);
    EXPECT_EQ(loWhen, LONG_MAX) << "a descending segment takes the opposite edge";
    EXPECT_EQ(hiWhen, LONG_MIN);
    EXPECT_EQ(loSeq, 0u);
    EXPECT_EQ(hiSeq, ~0UL) << "the sequence number is never inverted";
}

// ---- the comparison table ----

TEST(CDBCompare, RowsFollowTheirTypes) {
    // Called here because no table is created in this test, and it may be run on its own.
    LoadCDBCompArray();
    struct Case {
        PrimitiveType t;
        long long a, b;
        int want;
    } cases[] = {
        {TypeINT, -1, 1, -1},        {TypeUINT, -1, 1, 1},         {TypeSHORT, -2, 1, -1},
        {TypeUSHORT, -2, 1, 1},      {TypeLONG, -5, 4, -1},        {TypeULONG, -5, 4, 1},
        {TypeCHAR, -1, 1, -1},       {TypeUCHAR, -1, 1, 1},        {TypeBYTE, 200, 100, 1},
        {TypeBOOLEAN, 1, 1, 0},      {TypeLDATE, -1, 1, 1},        {TypeLONG_LONG, -1, 1, -1},
        {TypeULONG_LONG, -1, 1, 1},  {TypeSTRING, 0x01, 0x80, -1},
    };
    for (const Case& c : cases) {
        long long a = c.a, b = c.b;
        // Each function reads only the leading bytes of the long long, which are the low ones on a
        // little-endian machine: -1 read as an unsigned int is 4294967295 and sorts above 1. Types
        // with size 0 are compared over one byte. The result must be exactly -1, 0 or 1, not just
        // have the right sign.
        EXPECT_EQ(CDBCompArray[c.t].cmpfun(&a, &b, AS[c.t].size ? AS[c.t].size : 1), c.want) << c.t;
    }
    for (int row = TypeLAST; row < CDB_COMP_ROWS; row++) { ASSERT_NE(CDBCompArray[row].cmpfun, nullptr) << row; }
}

// A NaN key orders below every number and equals another NaN, so such a record can be found and
// removed again and does not hide the others from the search.
TEST(CDBCompare, NaNKeysKeepTheIndexSearchable) {
    using qvtest::Seg;
    struct DRec {
        double px;
        long n;
    };
    std::vector<qvtest::ClassSpec> classes = {
        {StructType, 7, "DRec", sizeof(DRec), {QVT_PRIM(DRec, px, TypeDOUBLE), QVT_PRIM(DRec, n, TypeLONG)}}};
    std::vector<qvtest::KeySpec> keys = {{"DRec", 1, "ByPx", 1, {Seg(TypeDOUBLE, 0, 8)}}};
    SkeletonPtr sk = qvtest::BuildDictionary(classes, keys);
    CDBPtr h = CDBCreate(nullptr, SKFindObj(sk, const_cast<char*>("DRec"), 0));
    ASSERT_NE(h, nullptr);
    const double nan = std::nan("");
    // With plain < and > a NaN is neither below nor above any number and would pass for equal to
    // each of them, which would make the add clash or mislead the search. It is added second so
    // that later keys have to be placed around it.
    for (double v : {2.0, nan, -1.0, 5.0, 0.5}) {
        DRec r{v, 1};
        ASSERT_EQ(CDBAdd(h, &r), 0) << v;
    }
    DRec again{nan, 2};
    EXPECT_EQ(CDBAdd(h, &again), -16);
    DRec got{};
    for (double v : {nan, -1.0, 0.5, 2.0, 5.0}) {
        ASSERT_EQ(CDBGet(h, &got, &v, -1), 0) << v;
    }
    EXPECT_EQ(CDBDel(h, const_cast<double*>(&nan), -1), 0);
    EXPECT_EQ(CDBGetNumRec(h), 4);
    CDBDestroy(h);
    _SKDestroySkeleton(sk);
}

// ---- undo paths ----

bool CountsAgree(CDBPtr h) {
    for (unsigned long i = 1; i < h->indxnum; i++)
        if (h->indxs[i]->NumElem != h->indxs[0]->NumElem) return false;
    return true;
}

TEST(CDBUndo, AddFailingAtEveryRequestLeavesTheTableAsItWas) {
    for (long skip = 0; skip < 8; skip++) {
        Table t;
        Model m;
        for (int i = 0; i < 5; i++) {
            TRec r = Rec(i, "p", 100 + i, i % 2, i);
            CDBAdd(t.h, &r);
            m.Add(r);
        }
        TRec r = Rec(50, "new", 500, 1, 1);
        qvcache::FailAllocations(skip, 1);
        const int rc = CDBAdd(t.h, &r);
        qvcache::FailAllocations(0, 0);
        // The first request is the record, then one growth per index (main index first).
        const int expect[] = {-13, -16, -17, -17};
        ASSERT_EQ(rc, skip < 4 ? expect[skip] : 0) << skip;
        if (rc != 0) {
            // Follows Model::Add, where a refused record uses up a number as well.
            m.seqno++;
            ExpectSameTable(t.h, m);
        } else {
            m.Add(r);
            ExpectSameTable(t.h, m);
        }
    }
}

// An update that moves the record in two indexes, failing at each heap request in turn: either
// it completes, or it is undone (-20) or refused for memory (-13) with the table as before; with
// every later request failing too, the undo itself can fail and the counts disagree (-33).
TEST(CDBUndo, UpdateFailingAtEveryRequest) {
    for (long count : {1L, 1000L}) {
        std::vector<int> codes;
        // Has no end condition of its own: it stops once an update finishes without meeting a
        // failure, meaning skip has passed its last heap request. The limit of 64 keeps a fault
        // from looping forever.
        for (long skip = 0;; skip++) {
            ASSERT_LT(skip, 64);
            Table t;
            Model m;
            for (int i = 0; i < 6; i++) {
                TRec r = Rec(i, "u", 10 + i, i % 3, i);
                ASSERT_EQ(CDBAdd(t.h, &r), m.Add(r));
            }
            // Changes the second unique key and the duplicate key, through the main index.
            TRec r = Rec(2, "u", 99, 7, 7);
            qvcache::FailAllocations(skip, count);
            const int rc = CDBUpd(t.h, &r, kMain);
            // Must be read before the next line resets the counter. An untouched count means the
            // update made no more than `skip` requests.
            const bool metNoFailure = qvcache::FailuresLeft() == count;
            qvcache::FailAllocations(0, 0);
            codes.push_back(rc);
            if (rc == 0) {
                m.Upd(kByMain, r, nullptr);
                ExpectSameTable(t.h, m);
                if (metNoFailure) break;
                continue;
            }
            // After a failed undo the indexes no longer agree, so the contents are not compared
            // with the model.
            if (rc == -33) {
                EXPECT_FALSE(CountsAgree(t.h));
                continue;
            }
            ASSERT_TRUE(rc == -13 || rc == -20) << rc;
            ExpectSameTable(t.h, m);
            EXPECT_TRUE(CountsAgree(t.h));
        }
        EXPECT_EQ(codes.front(), -13) << "the new record's allocation comes first";
        // One failure is always undone; failing every later request defeats the undo as well.
        EXPECT_NE(std::find(codes.begin(), codes.end(), count == 1 ? -20 : -33), codes.end());
    }
}

// Creation failing at each heap request in turn gives null, leaks nothing (checked under
// LeakSanitizer) and leaves a caller's descriptor unusable.
TEST(CDBUndo, CreationFailingAtEveryRequest) {
    for (long skip = 0;; skip++) {
        ASSERT_LT(skip, 64);
        CDBDesc own;
        // A non-zero fill, so creation cannot rely on being given a cleared descriptor.
        std::memset(static_cast<void*>(&own), 0x5A, sizeof own);
        qvcache::FailAllocations(skip, 1);
        // Odd rounds pass a descriptor and even ones let creation allocate it, so both ways of
        // cleaning up are run.
        CDBPtr h = CDBCreate(skip % 2 ? &own : nullptr, TRecClass());
        const bool met = qvcache::FailuresLeft() == 0;
        qvcache::FailAllocations(0, 0);
        if (!met) {
            ASSERT_NE(h, nullptr);
            CDBDestroy(h);
            break;
        }
        EXPECT_EQ(h, nullptr) << skip;
        if (skip % 2) { EXPECT_EQ(CDBGetNumRec(&own), -14) << skip; }
    }
}

TEST(CDBUndo, UpdateClashingOnASecondKeyIsUndone) {
    Table t;
    Model m;
    for (int i = 0; i < 4; i++) {
        TRec r = Rec(i, "c", i, 0, i);
        CDBAdd(t.h, &r);
        m.Add(r);
    }
    // Through the second unique key: the main key moves onto a stored one.
    TRec r = Rec(3, "c", 1, 5, 5);
    EXPECT_EQ(CDBUpd(t.h, &r, kCodeID), -20);
    ExpectSameTable(t.h, m);
}

// ---- entities through a duplicate key ----

// The caller's entity is exactly ObjSize bytes; what follows it in memory must not choose the
// record. Here the bytes behind the entity spell the second duplicate's sequence number.
TEST(CDBDuplicateEntity, UpdateAndDeleteReadOnlyTheEntity) {
    Table t;
    TRec a = Rec(1, "a", 1, 4, 4, 1.0), b = Rec(2, "b", 2, 4, 4, 2.0);
    ASSERT_EQ(CDBAdd(t.h, &a), 0);  // sequence number 0
    ASSERT_EQ(CDBAdd(t.h, &b), 0);  // sequence number 1
    struct {
        TRec rec;
        unsigned long trailing;
    } buf{};
    // Both records share grp 4 and when 4, and only `a` has number 0. If the 1 in `trailing` were
    // taken as part of the key, the lookup would land on `b`.
    buf.rec = Rec(1, "a", 1, 4, 4, 9.0);
    buf.trailing = 1;
    ASSERT_EQ(CDBUpd(t.h, &buf.rec, kGrpID), 0);
    TRec got{};
    MainKey ka = KeyOf(1, "a"), kb = KeyOf(2, "b");
    ASSERT_EQ(CDBGet(t.h, &got, ka.b, kMain), 0);
    EXPECT_EQ(got.px, 9.0) << "the first duplicate was updated";
    ASSERT_EQ(CDBGet(t.h, &got, kb.b, kMain), 0);
    EXPECT_EQ(got.px, 2.0);

    // An entity placed at the very end of a heap block: any read past it is caught by ASan.
    auto* tail = static_cast<TRec*>(std::malloc(sizeof(TRec)));
    *tail = Rec(0, "", 0, 4, 4);
    // `a` kept number 0 through the update above, so it is still first. The second call then
    // removes `b`, and the third finds nothing.
    ASSERT_EQ(CDBDelRec(t.h, tail, kGrpID), 0);
    EXPECT_EQ(CDBGet(t.h, &got, ka.b, kMain), -32) << "the first duplicate is the one deleted";
    ASSERT_EQ(CDBDelRec(t.h, tail, kGrpID), 0);
    EXPECT_EQ(CDBDelRec(t.h, tail, kGrpID), -22);
    std::free(tail);
    EXPECT_EQ(CDBGetNumRec(t.h), 0);
}

}  // namespace
