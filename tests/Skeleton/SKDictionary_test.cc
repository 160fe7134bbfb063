// Tests of the class dictionary: type table, lookup and its caches, the generated-code build
// protocol, keys, join, purge, adding classes and destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "LVersion.h"
#include "SKFixture.h"
#include "Skeleton.h"

using namespace qvtest;

namespace {

// unique_ptr would otherwise call delete, but a dictionary has to go through _SKDestroySkeleton.
// The deleter is not run for an empty Dict, and get() leaves ownership with the Dict, so a raw
// pointer from it must not be destroyed by hand or handed to a join that succeeds.
struct SkeletonDeleter {
    void operator()(SkeletonDesc* sk) const { _SKDestroySkeleton(sk); }
};
using Dict = std::unique_ptr<SkeletonDesc, SkeletonDeleter>;

// The library's procedures take char* even for names they just look up. The cast lets literals and
// c_str() be passed, so it fits calls that do not write through the name.
char* C(const char* s) {
    return const_cast<char*>(s);
}

// Four classes: two structures with TypeIDs, an enumeration and a union without one.
std::vector<ClassSpec> SmallClasses() {
    // The order of this list gives the positions that later tests rely on: Beta 0, Alpha 1, Colour
    // 2, Either 3. The TypeID table is sorted differently, as 0, 0, 10, 20, so a position and a
    // table row cannot be mistaken for each other. Alpha embeds Beta by name although its own
    // TypeID is lower.
    return {
        ClassSpec{StructType, 20, "Beta", 16, {Prim("x", TypeLONG, 0), Prim("y", TypeINT, 8)}},
        ClassSpec{StructType, 10, "Alpha", 24, {Str("name", 0, 8), Sub("b", "Beta", 8, 16)}},
        Enum("Colour", {"RED", "GREEN", "BLUE"}),
        ClassSpec{UnionType, 0, "Either", 8, {Prim("l", TypeLONG, 0), Prim("d", TypeDOUBLE, 0)}},
    };
}

// The first two keys belong to Beta, the second with its segments out of offset order and a total
// size of 4 + 8 = 12. The third names a class that SmallClasses does not hold, and the key tests
// still expect Beta to have just two keys.
std::vector<KeySpec> SmallKeys() {
    return {
        KeySpec{"Beta", 1, "ByX", 1, {Seg(TypeLONG, 0, 8)}},
        KeySpec{"Beta", 2, "ByYX", 0, {Seg(TypeINT, 8, 4), Seg(TypeLONG, 0, 8, true)}},
        KeySpec{"Missing", 1, "Nowhere", 1, {Seg(TypeINT, 0, 4)}},
    };
}

// Each call builds a new dictionary, so a test may damage its copy without touching another
// test's.
Dict Small() {
    return Dict(BuildDictionary(SmallClasses(), SmallKeys()));
}

// A null class becomes a printable text, so a failed lookup shows up as a mismatch of strings
// instead of a crash in the test.
std::string NameOf(ObjPtr o) {
    return o != nullptr && o->ObjName != nullptr ? o->ObjName : "<null>";
}

// The dictionary's invariants: tables of NumObjs rows, TypeID table sorted and pointing at the
// class with that TypeID, name table sorted by name, one row per class.
void ExpectConsistent(SkeletonPtr sk) {
    // A fatal assertion in a helper returns from the helper and not from the test that called it,
    // so the test goes on after a failure here.
    ASSERT_NE(sk, nullptr);
    std::set<ObjPtr> classes;
    // The set drops repeated pointers. If its size equals NumObjs, no class occupies two slots of
    // Obj.
    for (unsigned long i = 0; i < sk->NumObjs; i++) classes.insert(sk->Obj[i]);
    EXPECT_EQ(classes.size(), sk->NumObjs);
    for (unsigned long i = 0; i < sk->NumObjs; i++) {
        // Position is checked while still signed and must lie in 0 to NumObjs - 1. These two
        // checks are fatal because Position is used as an index into Obj straight afterwards.
        ASSERT_GE(sk->ST[i].Position, 0);
        ASSERT_LT(static_cast<unsigned long>(sk->ST[i].Position), sk->NumObjs);
        EXPECT_EQ(sk->Obj[sk->ST[i].Position]->TypeID, sk->ST[i].TypeID);
        if (i > 0) {
            // Equal neighbours are allowed, because classes without a TypeID all carry 0 and so
            // fill several rows.
            EXPECT_LE(sk->ST[i - 1].TypeID, sk->ST[i].TypeID);
        }
    }
    // A dictionary may lack a name table, and then this part is skipped without a failure. A test
    // that needs the table has to assert its presence itself.
    if (sk->NameTable != nullptr) {
        std::set<ObjPtr> named;
        for (unsigned long i = 0; i < sk->NumObjs; i++) {
            named.insert(sk->NameTable[i].obj);
            // Both sides are char pointers, so this compares addresses and not text: a row has to
            // share the class's own string rather than hold a copy.
            EXPECT_EQ(sk->NameTable[i].name, sk->NameTable[i].obj->ObjName);
            if (i > 0) {
                EXPECT_LE(std::strcmp(sk->NameTable[i - 1].name, sk->NameTable[i].name), 0);
            }
        }
        // There are NumObjs rows and NumObjs distinct classes, so equal sets mean that no class is
        // missing from the name table and none is listed twice.
        EXPECT_EQ(named, classes);
    }
}

// ---- Primitive type table ----

struct TypeRow {
    // Used as the index into AS, so the order of the rows in the test does not matter.
    PrimitiveType t;
    const char* name;
    // Both in bytes. They can differ: DECNUM is 16 bytes long but may start at any byte.
    unsigned long align, size;
};

TEST(SKTypeTable, RowsMatchTheNativeTypes) {
    // LONG, ULONG and the time types are the platform's long: 8 bytes on Linux, 4 on Windows.
    constexpr long L = sizeof(long), P = sizeof(void*);
    // L and P have to be constants: a signed variable in these braces would be a narrowing
    // conversion to unsigned long and would not compile.
    const TypeRow rows[] = {
        {TypeNONE, "", 8, 0},          {TypeINT, "INT", 4, 4},          {TypeUINT, "UINT", 4, 4},
        {TypeSHORT, "SHORT", 2, 2},    {TypeUSHORT, "USHORT", 2, 2},    {TypeLONG, "LONG", L, L},
        {TypeULONG, "ULONG", L, L},    {TypeFLOAT, "FLOAT", 4, 4},      {TypeDOUBLE, "DOUBLE", 8, 8},
        {TypeBYTE, "BYTE", 1, 1},      {TypeCHAR, "CHAR", 1, 1},        {TypeUCHAR, "UCHAR", 1, 1},
        {TypeSTRING, "STRING", 1, 1},  {TypeDATE, "DATE", L, L},        {TypeTIME, "TIME", L, L},
        {TypeTDATE, "TDATE", L, L},    {TypeLTIME, "LTIME", L, L},      {TypeLDATE, "LDATE", L, L},
        {TypeBOOLEAN, "BOOLEAN", 1, 1}, {TypeMTIME, "MTIME", L, L},     {TypeDTIME, "DTIME", L, L},
        {TypePOINTER, "POINTER", P, P}, {TypeDECNUM, "DECNUM", 1, 16},  {TypeLONG_LONG, "LONG_LONG", 8, 8},
        {TypeULONG_LONG, "ULONG_LONG", 8, 8},
    };
    // A primitive type added to the enumeration without a row here stops the build. The check
    // counts rows, so it does not notice one type listed twice in place of another.
    static_assert(sizeof(rows) / sizeof(rows[0]) == TypeLAST);
    // No dictionary is built in this test, so it calls setAS itself before it reads AS.
    setAS();
    for (const TypeRow& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(AS[r.t].typeName, r.name);
        EXPECT_EQ(AS[r.t].align, r.align);
        EXPECT_EQ(AS[r.t].size, r.size);
    }
}

// ---- Lookup ----

struct LookupCase {
    const char* what;
    // May be nullptr, which leaves the TypeID as the sole thing to look by.
    const char* name;
    // With 0 the lookup goes by name; any other value, negative ones included, goes by TypeID.
    long typeId;
    const char* expect;  // nullptr: not found
};

// GoogleTest finds this overload through the namespace of LookupCase and uses it when it prints a
// parameter. Without it a failing case would be shown as raw bytes.
void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.what;
}

// The instantiated cases run under the suite name Cases/SKLookup, while the plain tests below are
// in SKLookup. A filter of SKLookup.* therefore leaves the cases out.
class SKLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(SKLookup, FindsByTypeIDOrByName) {
    Dict sk = Small();
    const LookupCase& c = GetParam();
    ObjPtr o = SKFindObj(sk.get(), C(c.name), c.typeId);
    if (c.expect == nullptr) {
        // On a wrong hit the message names the class that was found, which a bare pointer would
        // not tell.
        EXPECT_EQ(o, nullptr) << NameOf(o);
    } else {
        EXPECT_EQ(NameOf(o), c.expect);
    }
}

// A nonzero TypeID decides alone: Beta with 10 gives Alpha, whose TypeID is 10, and Alpha with 99
// gives nothing instead of falling back to the name. The tests are named by index because the
// descriptions hold spaces, which GoogleTest does not accept in a test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SKLookup,
    ::testing::Values(LookupCase{"name with TypeID 0 goes by name", "Beta", 0, "Beta"},
                      LookupCase{"enumeration by name", "Colour", 0, "Colour"},
                      LookupCase{"nonzero TypeID wins over the name", "Beta", 10, "Alpha"},
                      LookupCase{"TypeID alone", nullptr, 20, "Beta"},
                      LookupCase{"unknown TypeID with a known name", "Alpha", 99, nullptr},
                      LookupCase{"unknown name", "Gamma", 0, nullptr},
                      LookupCase{"names are case-sensitive", "beta", 0, nullptr},
                      LookupCase{"negative TypeID", nullptr, -5, nullptr}),
    [](const ::testing::TestParamInfo<LookupCase>& i) { return "Case" + std::to_string(i.index); });

TEST(SKLookup, NullNameAndTypeIDZeroFindsAClassWithoutTypeID) {
    Dict sk = Small();
    // Colour and Either both have TypeID 0, and the test does not fix which of them is returned.
    // The caller learns merely that a class without a TypeID exists.
    ObjPtr o = SKFindObj(sk.get(), nullptr, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->TypeID, 0);

    // With TypeID 7 as the sole entry there is no row for 0, so the same call has to return null.
    Dict none(BuildDictionary({ClassSpec{StructType, 7, "Only", 8, {Prim("x", TypeLONG, 0)}}}));
    EXPECT_EQ(SKFindObj(none.get(), nullptr, 0), nullptr);
}

TEST(SKLookup, BadOrMissingSignatureIsAbsent) {
    Dict sk = Small();
    EXPECT_EQ(SKFindObj(nullptr, C("Beta"), 0), nullptr);
    EXPECT_EQ(SKFindObjPos(nullptr, 20), -1);

    // Only the first four bytes are the signature: anything may follow.
    std::memcpy(reinterpret_cast<char*>(&sk->Signature) + 4, "\xAA\xBB\xCC\xDD", sizeof(long) - 4);
    // Where long has 8 bytes the copy above changed the upper four; where it has 4 the length is 0
    // and nothing was written. The lookup must work in both cases.
    EXPECT_EQ(NameOf(SKFindObj(sk.get(), C("Beta"), 0)), "Beta");

    // One changed character makes the dictionary count as absent for lookups by name, by TypeID
    // and by position, and for a join.
    std::memcpy(&sk->Signature, "SK02", 4);
    EXPECT_EQ(SKFindObj(sk.get(), C("Beta"), 0), nullptr);
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 20), nullptr);
    EXPECT_EQ(SKFindObjPos(sk.get(), 20), -1);
    // The second dictionary is a temporary Dict that lives to the end of the statement. A refused
    // join leaves it to its owner, so it is destroyed there once.
    EXPECT_EQ(SKJoinSkeleton(sk.get(), Small().get()), nullptr);
    // The signature has to be put back before the Dict goes out of scope, because
    // _SKDestroySkeleton ignores a dictionary without it and the memory would leak.
    std::memcpy(&sk->Signature, "SK01", 4);
}

TEST(SKLookup, LastUsedAnswersARepeatedTypeIDAndIsReplaced) {
    Dict sk = Small();
    ObjPtr beta = SKFindObj(sk.get(), nullptr, 20);
    ASSERT_NE(beta, nullptr);

    // With the TypeID table emptied a search would find nothing: the hit comes from the cache.
    unsigned long n = sk->NumObjs;
    // Setting the count to 0 hides the rows without freeing them. Until it is restored the test
    // uses EXPECT and no ASSERT, because an early return would let the Dict destroy a dictionary
    // that claims to have no classes.
    sk->NumObjs = 0;
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 20), beta);
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 10), nullptr);
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 20), beta);  // a miss leaves it
    // The count must be back before Alpha is looked up, as Alpha is not cached yet and can be
    // found through the table alone.
    sk->NumObjs = n;

    ObjPtr alpha = SKFindObj(sk.get(), nullptr, 10);
    EXPECT_EQ(NameOf(alpha), "Alpha");
    sk->NumObjs = 0;
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 10), alpha);  // the last hit
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 20), beta);   // and the one before, kept beside it
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 10), alpha);
    sk->NumObjs = n;

    // The cache is this thread's own: the dictionary's shared word is not written.
    EXPECT_EQ(sk->LastUsed, nullptr);
}

// The cache holds the last four classes found; a fifth found replaces the one found longest ago,
// and two classes found in turn stay.
TEST(SKLookup, LastUsedKeepsTheLastFourClassesFound) {
    // Six classes are two more than the cache holds: one is pushed out by the fifth find and one
    // is never looked up in the first part.
    std::vector<ClassSpec> classes;
    for (long id = 1; id <= 6; ++id) {
        classes.push_back(ClassSpec{StructType, id, "C" + std::to_string(id), 4, {Prim("v", TypeINT, 0)}});
    }
    Dict sk(BuildDictionary(classes));
    ASSERT_NE(sk.get(), nullptr);
    // Indexed by TypeID, so slot 0 stays unused and seven slots serve the TypeIDs 1 to 6.
    std::vector<ObjPtr> found(7);
    // The assertion evaluates its argument once, so the assignment inside it is done once. After
    // five finds the cache holds 2, 3, 4 and 5, and 1 has been replaced.
    for (long id = 1; id <= 5; ++id) ASSERT_NE(found[id] = SKFindObj(sk.get(), nullptr, id), nullptr);

    unsigned long n = sk->NumObjs;
    sk->NumObjs = 0;  // with the TypeID table emptied, only the cache answers
    // The order differs from the order of the first finds and is repeated, so the test would fail
    // if answering from the cache pushed another entry out.
    for (int turn = 0; turn < 3; ++turn) {
        for (long id : {5, 2, 4, 3}) EXPECT_EQ(SKFindObj(sk.get(), nullptr, id), found[id]) << id;
    }
    // TypeID 1 was replaced by the fifth find and 6 was never asked for, so both miss with the
    // table hidden.
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 1), nullptr);
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 6), nullptr);
    sk->NumObjs = n;
    // Two found in turn, then others: the two stay while no more than two others come between.
    for (int turn = 0; turn < 3; ++turn) {
        // After the first turn 1 and 6 are both cached and the later turns find them again. Had
        // each find evicted the other, the check with the hidden table below would miss one of
        // them.
        for (long id : {1, 6}) found[id] = SKFindObj(sk.get(), nullptr, id);
    }
    EXPECT_NE(SKFindObj(sk.get(), nullptr, 2), nullptr);
    EXPECT_NE(SKFindObj(sk.get(), nullptr, 3), nullptr);
    // The finds of 2 and 3 came after 1 and 6, so these four fill the four places and all of them
    // must answer without the table.
    sk->NumObjs = 0;
    for (long id : {1, 6, 2, 3}) EXPECT_EQ(SKFindObj(sk.get(), nullptr, id), found[id]) << id;
    sk->NumObjs = n;

    // A dictionary operation drops them all.
    ASSERT_NE(SKFindObj(sk.get(), nullptr, 6), nullptr);
    // All six classes have a size and a name of their own, so this purge releases none of them.
    // The cache is dropped all the same.
    SKPurge(sk.get());
    sk->NumObjs = 0;
    for (long id = 1; id <= 6; ++id) EXPECT_EQ(SKFindObj(sk.get(), nullptr, id), nullptr) << id;
    sk->NumObjs = n;
}

TEST(SKLookup, LastUsedIsDroppedWhenClassesChange) {
    Dict sk = Small();
    ObjPtr beta = SKFindObj(sk.get(), nullptr, 20);
    ASSERT_NE(beta, nullptr);
    // After a dictionary operation the cached class may be gone: the table answers again.
    SKPurge(sk.get());
    unsigned long n = sk->NumObjs;
    // The purge kept Beta, yet with the table hidden nothing may be found, which shows that the
    // entry was dropped and not just checked again.
    sk->NumObjs = 0;
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 20), nullptr);
    sk->NumObjs = n;
    // Another dictionary does not answer from this one's entry.
    Dict other = Small();
    // This puts TypeID 20 of the first dictionary in the cache. The next lookup asks for the same
    // TypeID in the other one, so an entry matched by TypeID alone would return the wrong class.
    ObjPtr mine = SKFindObj(sk.get(), nullptr, 20);
    ObjPtr theirs = SKFindObj(other.get(), nullptr, 20);
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(NameOf(theirs), "Beta");
}

// Lookups by TypeID go through the dictionary's index: it answers as the search of the TypeID
// table does, the first row of equal TypeIDs included, and a row without a class finds nothing.
TEST(SKLookup, ByTypeIDFindsWhatTheSearchOfTheTableFinds) {
    std::vector<ClassSpec> classes;
    // Sorted, the table reads 3, 3, 7, 7, 9, 12, 12. Three TypeIDs occur twice under different
    // names, so picking the first row of equals matters for each of them.
    const long ids[] = {7, 3, 7, 9, 3, 12, 12};
    for (size_t k = 0; k < std::size(ids); ++k)
        classes.push_back(ClassSpec{StructType, ids[k], "C" + std::to_string(k), 8, {Prim("x", TypeLONG, 0)}});
    Dict sk(BuildDictionary(classes));
    // lower_bound gives the first row whose TypeID is not below the one asked for. For 12 that is
    // row 5; for the absent 4 it is row 2, which holds 7, so the caller has to compare the TypeID
    // again.
    auto firstRow = [&](long id) {
        return std::lower_bound(sk->ST, sk->ST + sk->NumObjs, id,
                                [](const STableDesc& r, long v) { return r.TypeID < v; });
    };
    // The expected answer is worked out from the table at each call and not from stored pointers.
    // It returns null for an emptied slot, even when a second row has the same TypeID.
    auto search = [&](long id) -> ObjPtr {
        const STableDesc* it = firstRow(id);
        return it == sk->ST + sk->NumObjs || it->TypeID != id ? nullptr : sk->Obj[it->Position];
    };
    // The first class of TypeID 12 is missing from its slot before any lookup.
    const STableDesc* twelve = firstRow(12);
    // The pointer is kept because the slot is the dictionary's hold on the class. It goes back at
    // the end of the test so that destroying the dictionary still reaches the class.
    ObjPtr held = sk->Obj[twelve->Position];
    sk->Obj[twelve->Position] = nullptr;
    // The list mixes present and absent TypeIDs with repeats, so answers are compared both on a
    // first lookup and when the class may already be cached. 12 is asked twice because a miss must
    // stay a miss.
    const long asked[] = {3, 7, 9, 12, 4, 0, -1, 3, 3, 9, 7, 12, 7};
    for (long id : asked) EXPECT_EQ(SKFindObj(sk.get(), nullptr, id), search(id)) << id;
    sk->Obj[twelve->Position] = held;
}

TEST(SKLookup, NameCacheIsKeyedByDictionary) {
    // Both dictionaries use one name with different TypeIDs, so the TypeID tells which dictionary
    // a class came from. Looking in a, then b, then a again would expose a cache that matches on
    // the name alone.
    Dict a(BuildDictionary({ClassSpec{StructType, 1, "Same", 8, {Prim("x", TypeLONG, 0)}}}));
    Dict b(BuildDictionary({ClassSpec{StructType, 2, "Same", 8, {Prim("x", TypeLONG, 0)}}}));
    ObjPtr inA = SKFindObj(a.get(), C("Same"), 0);
    ObjPtr inB = SKFindObj(b.get(), C("Same"), 0);
    ASSERT_NE(inA, nullptr);
    ASSERT_NE(inB, nullptr);
    EXPECT_EQ(inA->TypeID, 1);
    EXPECT_EQ(inB->TypeID, 2);
    EXPECT_EQ(SKFindObj(a.get(), C("Same"), 0), inA);
}

TEST(SKLookup, WithoutNameTableNamesAreScannedAndWithoutTypeIDTableToo) {
    Dict sk = Small();
    // The table is released before the pointer is cleared, as the dictionary would no longer know
    // of it afterwards. A null pointer is what tells a lookup to scan the classes.
    std::free(sk->NameTable);
    sk->NameTable = nullptr;
    EXPECT_EQ(NameOf(SKFindObj(sk.get(), C("Either"), 0)), "Either");
    EXPECT_EQ(SKFindObj(sk.get(), C("Nope"), 0), nullptr);

    // No TypeID table: even a lookup with a TypeID goes by name.
    STablePtr st = sk->ST;
    // The pointer is set aside and not freed, because the same table is put back below.
    sk->ST = nullptr;
    // TypeID 20 belongs to Beta, so the answer Alpha proves that the name was used and the TypeID
    // ignored.
    EXPECT_EQ(NameOf(SKFindObj(sk.get(), C("Alpha"), 20)), "Alpha");
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 20), nullptr);
    EXPECT_EQ(SKFindObjPos(sk.get(), 20), -1);
    // ExpectConsistent reads the TypeID table, so it has to be back before the check at the end.
    sk->ST = st;

    // The flag 0 does not force a rebuild, but a table is still made here because there is none.
    SKMakeNameTable(sk.get(), 0);
    ASSERT_NE(sk->NameTable, nullptr);
    ExpectConsistent(sk.get());
}

TEST(SKLookup, MakeNameTableRebuildsOnlyWhenAsked) {
    Dict sk = Small();
    NameTablePtr before = sk->NameTable;
    ASSERT_NE(before, nullptr);
    // This changes the row's pointer and not the class's name, so a rebuild from the classes
    // restores the right text. The table survives flag 0 unchanged and is renewed with flag 1.
    sk->NameTable[0].name = C("zzz");  // visibly stale
    SKMakeNameTable(sk.get(), 0);
    EXPECT_STREQ(sk->NameTable[0].name, "zzz");
    SKMakeNameTable(sk.get(), 1);
    ExpectConsistent(sk.get());
    SKMakeNameTable(nullptr, 1);
}

TEST(SKLookup, FindObjPosUsesTheTypeIDTableOnly) {
    Dict sk = Small();
    // The result is an index into Obj and not a row of the sorted table: Beta was built first and
    // has position 0, although its TypeID 20 is in the last row, row 3. A TypeID that is not there
    // gives -1.
    EXPECT_EQ(SKFindObjPos(sk.get(), 20), 0);
    EXPECT_EQ(SKFindObjPos(sk.get(), 10), 1);
    EXPECT_EQ(SKFindObjPos(sk.get(), 30), -1);
    EXPECT_EQ(sk->LastUsed, nullptr);
}

// The replacement is a plain function without a context argument, so its count has to live outside
// the test.
int gReplacementCalls = 0;
ObjPtr CountingFind(SkeletonPtr SK, char* Name, long TypeID) {
    gReplacementCalls++;
    // This must call _SKFindObj directly. SKFindObj goes through the installed procedure, which is
    // this one, and would recurse without end.
    return _SKFindObj(SK, Name, TypeID);
}

TEST(SKLookup, ReplacementProcedureIsCalledAndRestorable) {
    Dict sk = Small();
    EXPECT_EQ(SKGetPersFindObj(), &_SKFindObj);
    // The procedure is set without naming a dictionary, so it would also serve the tests that run
    // later. The test uses no fatal assertion before it is restored.
    SKSetPersFindObj(CountingFind);
    EXPECT_EQ(SKGetPersFindObj(), &CountingFind);
    gReplacementCalls = 0;
    EXPECT_EQ(NameOf(SKFindObj(sk.get(), nullptr, 10)), "Alpha");
    EXPECT_EQ(gReplacementCalls, 1);
    SKSetPersFindObj(nullptr);  // back to the default rather than a null procedure
    EXPECT_EQ(SKGetPersFindObj(), &_SKFindObj);
    EXPECT_EQ(NameOf(SKFindObj(sk.get(), nullptr, 10)), "Alpha");
    // The count stays at 1 after another successful lookup, so the replacement is really out of
    // the path and not just missing from the getter.
    EXPECT_EQ(gReplacementCalls, 1);
}

// ---- Keys and the field cache ----

TEST(SKKeys, ByIDAndByName) {
    Dict sk = Small();
    ObjPtr beta = SKFindObj(sk.get(), C("Beta"), 0);
    ASSERT_EQ(beta->NumKeys, 2u);
    KeyPtr k2 = SKGetKeyByID(beta, 2);
    ASSERT_NE(k2, nullptr);
    EXPECT_STREQ(k2->KeyName, "ByYX");
    EXPECT_EQ(k2->Type, 0u);
    EXPECT_EQ(k2->NumSegs, 2u);
    // The key size is the sum of its segments, here 4 + 8 = 12. The segments keep the order in
    // which they were given, with offset 8 before offset 0.
    EXPECT_EQ(k2->KeySize, 12u);
    // A segment's Type packs two things: the primitive type shifted left by 16 bits, and below it
    // the value 16 if Seg was given true as its last argument.
    EXPECT_EQ(k2->Segs[0].Type, static_cast<unsigned long>(TypeINT) << 16);
    EXPECT_EQ(k2->Segs[1].Type, (static_cast<unsigned long>(TypeLONG) << 16) | 16);
    EXPECT_EQ(k2->UPD, 0);
    EXPECT_EQ(SKGetKeyByID(beta, 3), nullptr);
    EXPECT_EQ(SKGetKeyByID(nullptr, 1), nullptr);

    // The value -1 is not the ID of a key here, so it shows whether the call wrote to id: a hit
    // stores 1, and a miss leaves the variable alone.
    long id = -1;
    // The result points into the class's own key array. It is not a copy and must not be freed by
    // the caller.
    EXPECT_EQ(SKGetKeyByName(beta, C("ByX"), &id), &beta->Keys[0]);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(SKGetKeyByName(beta, C("ByYX"), nullptr), k2);
    id = -1;
    EXPECT_EQ(SKGetKeyByName(beta, C("Nope"), &id), nullptr);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(SKGetKeyByName(beta, nullptr, &id), nullptr);
    EXPECT_EQ(SKGetKeyByName(nullptr, C("ByX"), &id), nullptr);
    EXPECT_EQ(SKGetKeyByID(SKFindObj(sk.get(), C("Alpha"), 0), 1), nullptr);
}

TEST(SKKeys, FieldCacheIsAllocatedOnce) {
    Dict sk = Small();
    ObjPtr alpha = SKFindObj(sk.get(), C("Alpha"), 0);
    EXPECT_EQ(alpha->vObj, nullptr);
    SKBuildvObj(alpha);
    ASSERT_NE(alpha->vObj, nullptr);
    // Alpha has two fields, and each has a slot that starts out null until a class is stored in
    // it.
    EXPECT_EQ(alpha->vObj[0], nullptr);
    EXPECT_EQ(alpha->vObj[1], nullptr);
    // A filled slot makes a second allocation or a second clearing visible: after the next call
    // both the array and this entry must be unchanged.
    alpha->vObj[1] = SKFindObj(sk.get(), C("Beta"), 0);
    ObjHandle cache = alpha->vObj;
    SKBuildvObj(alpha);
    EXPECT_EQ(alpha->vObj, cache);
    EXPECT_NE(alpha->vObj[1], nullptr);
    SKBuildvObj(nullptr);
}

// ---- Build protocol ----

int RejectAlphaAndColour(long, char* name) {
    // Nonzero keeps a class and 0 rejects it. strcmp gives 0 on a match, so either name makes the
    // result 0. The TypeID is ignored.
    return std::strcmp(name, "Alpha") != 0 && std::strcmp(name, "Colour") != 0;
}

TEST(SKBuild, StoresWhatItIsGiven) {
    Dict sk = Small();
    ExpectConsistent(sk.get());
    ASSERT_EQ(sk->NumObjs, 4u);
    ObjPtr alpha = SKFindObj(sk.get(), C("Alpha"), 0);
    EXPECT_EQ(alpha->Type, StructType);
    EXPECT_EQ(alpha->ObjSize, 24u);
    ASSERT_EQ(alpha->NumFields, 2u);
    EXPECT_STREQ(alpha->Field[0].FieldType, "STRING");
    EXPECT_EQ(alpha->Field[0].Len, 8u);
    // A string counts its characters as elements of one byte, so eight characters give 8 for both
    // Len and NumElems.
    EXPECT_EQ(alpha->Field[0].NumElems, 8u);
    EXPECT_EQ(alpha->Field[1].Derived, 1);
    EXPECT_STREQ(alpha->Field[1].FieldType, "Beta");
    // A field that holds another class has no primitive type. Its FieldType is the name of that
    // class, and Derived tells the two kinds apart.
    EXPECT_EQ(alpha->Field[1].PType, TypeNONE);
    EXPECT_EQ(alpha->NumKeys, 0u);
    EXPECT_EQ(alpha->UPD, 0);
    EXPECT_EQ(alpha->UAccess, 0u);
    EXPECT_EQ(alpha->Align, 0);

    ObjPtr colour = SKFindObj(sk.get(), C("Colour"), 0);
    // The values of an enumeration are stored as its fields, in the order given, each typed INT
    // with 4 bytes.
    ASSERT_EQ(colour->NumFields, 3u);
    EXPECT_EQ(colour->Type, EnumType);
    EXPECT_EQ(colour->ObjSize, 4u);
    const char* values[] = {"RED", "GREEN", "BLUE"};
    for (int k = 0; k < 3; k++) {
        EXPECT_STREQ(colour->Field[k].FieldName, values[k]);
        EXPECT_STREQ(colour->Field[k].FieldType, "INT");
        EXPECT_EQ(colour->Field[k].Len, 4u);
    }
}

TEST(SKBuild, FilterRejectsClassesAndTheirKeys) {
    std::vector<KeySpec> keys = SmallKeys();
    // This key belongs to a class that the filter rejects. It has to vanish with the class; if it
    // were attached to the class built before, Beta's count of two keys at the end would be wrong.
    keys.push_back(KeySpec{"Alpha", 1, "ByName", 1, {Seg(TypeSTRING, 0, 8)}});
    Dict sk(BuildDictionary(SmallClasses(), keys, RejectAlphaAndColour));
    ExpectConsistent(sk.get());
    EXPECT_EQ(sk->NumObjs, 2u);
    EXPECT_EQ(SKFindObj(sk.get(), C("Alpha"), 0), nullptr);
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 10), nullptr);
    EXPECT_EQ(SKFindObj(sk.get(), C("Colour"), 0), nullptr);
    EXPECT_EQ(SKFindObj(sk.get(), C("Beta"), 0)->NumKeys, 2u);
}

TEST(SKBuild, NamesWorkBeforeTheTypeIDTableIsSorted) {
    // The dictionary is made by hand, as generated code would find it halfway through a build. It
    // is on the heap and zeroed because _SKDestroySkeleton gets it at the end.
    SkeletonPtr sk = static_cast<SkeletonPtr>(std::calloc(1, sizeof(SkeletonDesc)));
    std::memcpy(&sk->Signature, "SK01", 4);
    sk->Obj = static_cast<ObjHandle>(std::calloc(2, sizeof(ObjPtr)));
    sk->ST = static_cast<STablePtr>(std::calloc(2, sizeof(STableDesc)));
    // The arguments after the dictionary are the position, kind, TypeID, name, name length with
    // its terminator, size and number of fields. The builder fills the slot, while the TypeID row
    // and NumObjs are left to the caller.
    _SKBuildObj(sk, 0, StructType, 5, C("Zed"), 4, 8, 0);
    // The name table counts the class before NumObjs does.
    ASSERT_NE(sk->NameTable, nullptr);
    EXPECT_EQ(sk->NameTable[0].obj, sk->Obj[0]);
    sk->ST[0] = STableDesc{5, 0};
    sk->NumObjs = 1;
    _SKBuildObj(sk, 1, StructType, 3, C("Ay"), 3, 8, 0);
    // The rows now read 5, 3, which is not in order. A lookup by TypeID could not rely on them
    // yet, but names have to work.
    sk->ST[1] = STableDesc{3, 1};
    sk->NumObjs = 2;
    EXPECT_EQ(NameOf(SKFindObj(sk, C("Ay"), 0)), "Ay");
    EXPECT_EQ(NameOf(SKFindObj(sk, C("Zed"), 0)), "Zed");
    // Ay was added second but sorts before Zed, so the name table is in order after each class and
    // not just when the build ends.
    EXPECT_STREQ(sk->NameTable[0].name, "Ay");
    _SKDestroySkeleton(sk);
}

TEST(SKBuild, BuildersIgnoreABadDictionary) {
    // The zeroed signature marks it as no dictionary, but Obj points to a real slot. A builder
    // that skipped the check would write there and the next expectation would see it.
    SkeletonDesc bad{};
    ObjPtr slots[1] = {nullptr};
    bad.Obj = slots;
    _SKBuildObj(&bad, 0, StructType, 1, C("X"), 2, 8, 1);
    EXPECT_EQ(slots[0], nullptr);
    _SKBuildField(&bad, 0, 0, 0, C("x"), C("INT"), TypeINT, 0, 4, 1);
    // These calls have no result to compare: they pass if they return without touching the null
    // dictionary.
    _SKBuildObj(nullptr, 0, StructType, 1, C("X"), 2, 8, 1);
    _SKBuildKey(nullptr, 1, C("k"), 1);
    _SKBuildKeySeg(nullptr, 0, 0, 4);
}

TEST(SKBuild, ShortNameLengthStillCopiesTheWholeName) {
    Dict sk(BuildDictionary({}));
    ASSERT_TRUE(_SKFindObj(sk.get(), C("x"), 0) == nullptr);
    // An empty dictionary gives no promise of room for a class, so the array is enlarged to one
    // slot before the builder writes to position 0.
    sk->Obj = static_cast<ObjHandle>(std::realloc(sk->Obj, sizeof(ObjPtr)));
    // The length given is 2, while the name has 13 characters and a terminator. Trusting the
    // length would cut the name or write past the copy.
    _SKBuildObj(sk.get(), 0, StructType, 0, C("LongerThanLen"), 2, 8, 0);
    // The builder does not count the class itself. Without this the dictionary would be destroyed
    // as if it were still empty.
    sk->NumObjs = 1;
    EXPECT_STREQ(sk->Obj[0]->ObjName, "LongerThanLen");
}

TEST(SKBuild, VersionBannerIsRegistered) {
    Dict sk = Small();
    // Passing null is a way to get the table of banners without adding one. The loop below stops
    // at the first null entry or at LV_MAX_BANNERS, so a full table without a closing null is not
    // overrun.
    char** table = LVRegister(nullptr);
    bool found = false;
    for (int i = 0; i < LV_MAX_BANNERS && table[i] != nullptr; i++)
        found = found || std::strstr(table[i], "LIB.Skeleton.V.") != nullptr;
    EXPECT_TRUE(found);
}

TEST(SKBuild, SortFieldsByOffset) {
    Dict sk(BuildDictionary({ClassSpec{BagType, 9, "Bag", 64,
                                       {Prim("c", TypeINT, 30), Prim("a", TypeINT, 10), Prim("b", TypeINT, 20)}},
                             ClassSpec{BagType, 8, "One", 64, {Prim("z", TypeINT, 5)}},
                             ClassSpec{BagType, 7, "Empty", 64, {}}}));
    ObjPtr bag = SKFindObj(sk.get(), C("Bag"), 0);
    // The offsets 30, 10, 20 become 10, 20, 30 and each name moves along with its offset, giving
    // a, b, c. One field, no field and a null class must leave the sort with nothing to do.
    _SKSortFieldsByOffset(bag);
    EXPECT_STREQ(bag->Field[0].FieldName, "a");
    EXPECT_STREQ(bag->Field[1].FieldName, "b");
    EXPECT_STREQ(bag->Field[2].FieldName, "c");
    ObjPtr one = SKFindObj(sk.get(), C("One"), 0);
    _SKSortFieldsByOffset(one);
    EXPECT_STREQ(one->Field[0].FieldName, "z");
    _SKSortFieldsByOffset(SKFindObj(sk.get(), C("Empty"), 0));
    _SKSortFieldsByOffset(nullptr);
}

// ---- The large fixture ----

TEST(SKLargeFixture, EveryClassIsFoundByTypeIDAndName) {
    Dict sk(BuildLargeFixture());
    ExpectConsistent(sk.get());
    ASSERT_EQ(sk->NumObjs, static_cast<unsigned long>(kFxClassCount));
    for (const ClassSpec& c : LargeFixtureClasses()) {
        SCOPED_TRACE(c.name);
        ObjPtr byName = SKFindObj(sk.get(), C(c.name.c_str()), 0);
        ASSERT_NE(byName, nullptr);
        EXPECT_EQ(byName->TypeID, c.typeId);
        EXPECT_EQ(byName->NumFields, c.fields.size());
        // TypeID 0 is shared by the classes that have none, so a lookup by it could not be
        // expected to give this particular class.
        if (c.typeId != 0) {
            EXPECT_EQ(SKFindObj(sk.get(), nullptr, c.typeId), byName);
        }
    }
    // The records take kFxRecords consecutive TypeIDs, so this is the first one past the last
    // record.
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, kFxRecordFirstID + kFxRecords), nullptr);
    EXPECT_EQ(SKGetKeyByID(SKFindObj(sk.get(), nullptr, kFxRecordFirstID), 3)->KeySize, sizeof(long));
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, kFxRecordFirstID + 1)->NumKeys, 1u);
}

// The computed layout of the hand-written classes is the compiler's.
TEST(SKLargeFixture, LayoutsAgreeWithTheCompiler) {
    Dict sk(BuildLargeFixture());
    struct Expect {
        long typeId;
        size_t size;
        // One offset for each field, in the order of the fields. A field added to a class makes
        // the size check fail, which is fatal so that the loop after it stays inside this vector.
        std::vector<size_t> offsets;
    };
    const Expect expects[] = {
        {kFxPriceID, sizeof(FxPriceRec), {offsetof(FxPriceRec, value), offsetof(FxPriceRec, scale)}},
        {kFxPartyID, sizeof(FxPartyRec),
         {offsetof(FxPartyRec, code), offsetof(FxPartyRec, side), offsetof(FxPartyRec, account)}},
        {kFxValueID, sizeof(FxValueRec), {0, 0, 0}},
        {kFxOrderID, sizeof(FxOrderRec),
         {offsetof(FxOrderRec, orderId), offsetof(FxOrderRec, side), offsetof(FxOrderRec, status),
          offsetof(FxOrderRec, price), offsetof(FxOrderRec, qty), offsetof(FxOrderRec, tradeDate),
          offsetof(FxOrderRec, tradeTime), offsetof(FxOrderRec, flags), offsetof(FxOrderRec, parties),
          offsetof(FxOrderRec, extra), offsetof(FxOrderRec, active)}},
        {kFxTradeID, sizeof(FxTradeRec),
         {offsetof(FxTradeRec, tradeId), offsetof(FxTradeRec, orderId), offsetof(FxTradeRec, price),
          offsetof(FxTradeRec, qty), offsetof(FxTradeRec, mtime), offsetof(FxTradeRec, dtime),
          offsetof(FxTradeRec, side)}},
    };
    for (const Expect& e : expects) {
        ObjPtr o = SKFindObj(sk.get(), nullptr, e.typeId);
        ASSERT_NE(o, nullptr);
        SCOPED_TRACE(o->ObjName);
        EXPECT_EQ(o->ObjSize, e.size);
        ASSERT_EQ(o->NumFields, e.offsets.size());
        for (size_t i = 0; i < e.offsets.size(); i++) EXPECT_EQ(o->Field[i].Offset, e.offsets[i]) << i;
    }
    ObjPtr all = SKFindObj(sk.get(), nullptr, kFxAllTypesID);
    EXPECT_EQ(all->ObjSize, sizeof(FxAllTypesRec));
    // There is one field for each primitive type except TypeNONE, which is 0. Field i thus has
    // type i + 1, and a new type has to be added to this class too.
    EXPECT_EQ(all->NumFields, static_cast<unsigned long>(TypeLAST - 1));
    for (unsigned long i = 0; i < all->NumFields; i++) EXPECT_EQ(all->Field[i].PType, static_cast<PrimitiveType>(i + 1));
}

// Every class: fields ascending and inside the class, Len = NumElems x element size.
TEST(SKLargeFixture, FieldsAreWellFormed) {
    Dict sk(BuildLargeFixture());
    for (unsigned long c = 0; c < sk->NumObjs; c++) {
        ObjPtr o = sk->Obj[c];
        SCOPED_TRACE(o->ObjName);
        for (unsigned long i = 0; i < o->NumFields; i++) {
            const FieldDesc& f = o->Field[i];
            // The fields of an enumeration are its values and take no room in the class, so the
            // checks on length and offset do not apply to them.
            if (o->Type == EnumType) continue;
            // The element size of a field that holds a class comes from looking that class up by
            // name in the same dictionary. The result is used without a check, so such a class has
            // to be present in the fixture.
            unsigned long elem = f.Derived ? SKFindObj(sk.get(), f.FieldType, 0)->ObjSize : AS[f.PType].size;
            EXPECT_EQ(f.Len, f.NumElems * elem) << f.FieldName;
            EXPECT_LE(f.Offset + f.Len, o->ObjSize) << f.FieldName;
            // Fields of a union share offset 0 and would fail this. In a structure a gap is
            // allowed for alignment, which is why the comparison is not one of equality.
            if (i > 0 && o->Type == StructType) {
                EXPECT_GE(f.Offset, o->Field[i - 1].Offset + o->Field[i - 1].Len);
            }
        }
        for (unsigned long k = 0; k < o->NumKeys; k++)
            for (unsigned long s = 0; s < o->Keys[k].NumSegs; s++)
                EXPECT_LE(o->Keys[k].Segs[s].Offset + o->Keys[k].Segs[s].Len, o->ObjSize);
    }
}

int EvenRecordsOnly(long typeId, char*) {
    // Classes below the first record are kept whatever their TypeID, so classes that records refer
    // to are not lost. Among the records half of the TypeIDs are odd and go.
    return typeId < kFxRecordFirstID || typeId % 2 == 0;
}

TEST(SKLargeFixture, FilterKeepsOnlyAcceptedRecords) {
    Dict sk(BuildLargeFixture(EvenRecordsOnly));
    ExpectConsistent(sk.get());
    EXPECT_EQ(sk->NumObjs, static_cast<unsigned long>(kFxClassCount - kFxRecords / 2));
    // kFxRecordFirstID is even, so record 1 has an odd TypeID and is rejected while record 2
    // stays. A rejected class must be gone by TypeID and by name.
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, kFxRecordFirstID + 1), nullptr);
    EXPECT_EQ(SKFindObj(sk.get(), C(FxRecordName(1).c_str()), 0), nullptr);
    EXPECT_NE(SKFindObj(sk.get(), C(FxRecordName(2).c_str()), 0), nullptr);
}

// ---- Join ----

ClassSpec Cls(long id, const char* name, unsigned long size = 8) {
    // Size 0 still gives a class with one field. Tests use it for a class that a join or a purge
    // has to drop.
    return ClassSpec{StructType, id, name, size, {Prim("v", TypeLONG, 0)}};
}

struct JoinCase {
    // Names the case in failure output through PrintTo.
    const char* what;
    std::vector<ClassSpec> first, second;
    // Expected survivors: name and TypeID.
    std::vector<std::pair<std::string, long>> survivors;
};

void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << c.what;
}

class SKJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(SKJoin, KeepsTheFirstDictionarysClass) {
    const JoinCase& c = GetParam();
    // These are raw pointers because a successful join releases b and returns a. Holding b in a
    // Dict would release it twice.
    SkeletonPtr a = BuildDictionary(c.first);
    SkeletonPtr b = BuildDictionary(c.second);
    // A lookup before the join puts a class in the cache, so an entry that wrongly survived the
    // join could show up in the lookups below.
    SKFindObj(a, nullptr, c.first.empty() ? 0 : c.first[0].typeId);
    Dict joined(SKJoinSkeleton(a, b));
    ASSERT_EQ(joined.get(), a);
    ExpectConsistent(a);
    EXPECT_EQ(a->LastUsed, nullptr);
    ASSERT_EQ(a->NumObjs, c.survivors.size());
    for (const auto& [name, id] : c.survivors) {
        ObjPtr o = SKFindObj(a, C(name.c_str()), 0);
        ASSERT_NE(o, nullptr) << name;
        EXPECT_EQ(o->TypeID, id) << name;
        // Two enumerations both have TypeID 0, so a lookup by it could return either of them and
        // is skipped.
        if (id != 0) {
            EXPECT_EQ(SKFindObj(a, nullptr, id), o) << name;
        }
    }
}

// A newcomer is dropped if its name or its nonzero TypeID is already taken: with A as 1 in the
// first dictionary, A as 5 goes and so does Z as 1, while B as 2 is added. TypeID 0 never counts
// as taken, so E1 and E2 both stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, SKJoin,
    ::testing::Values(
        JoinCase{"disjoint", {Cls(1, "A"), Cls(2, "B")}, {Cls(3, "C")}, {{"A", 1}, {"B", 2}, {"C", 3}}},
        JoinCase{"same name same TypeID", {Cls(1, "A")}, {Cls(1, "A"), Cls(2, "B")}, {{"A", 1}, {"B", 2}}},
        JoinCase{"same name other TypeID", {Cls(1, "A")}, {Cls(5, "A")}, {{"A", 1}}},
        JoinCase{"same TypeID other name", {Cls(1, "A")}, {Cls(1, "Z"), Cls(2, "B")}, {{"A", 1}, {"B", 2}}},
        JoinCase{"enumerations share TypeID 0", {Enum("E1", {"X"})}, {Enum("E2", {"Y"})}, {{"E1", 0}, {"E2", 0}}},
        JoinCase{"size 0 disappears", {Cls(1, "A"), Cls(2, "Zero", 0)}, {Cls(3, "C", 0)}, {{"A", 1}}},
        // The first dictionary's class of size 0 is released, so it keeps the newcomer out of nothing.
        JoinCase{"TypeID held only by a class of size 0", {Cls(7, "Zero", 0)}, {Cls(7, "Real")}, {{"Real", 7}}},
        JoinCase{"empty second", {Cls(1, "A")}, {}, {{"A", 1}}},
        JoinCase{"empty first", {}, {Cls(1, "A")}, {{"A", 1}}}),
    [](const ::testing::TestParamInfo<JoinCase>& i) { return "Case" + std::to_string(i.index); });

TEST(SKJoinOps, TwoLargeHalvesMakeTheWhole) {
    // The first half holds the classes below the records and the first 150 records. The second is
    // the whole fixture, so the join meets many duplicates and many new classes in one run.
    SkeletonPtr a = BuildLargeFixture([](long id, char*) { return static_cast<int>(id < kFxRecordFirstID + 150); });
    SkeletonPtr b = BuildLargeFixture();
    Dict joined(SKJoinSkeleton(a, b));
    ExpectConsistent(joined.get());
    EXPECT_EQ(joined->NumObjs, static_cast<unsigned long>(kFxClassCount));
    for (int i = 0; i < kFxRecords; i++)
        EXPECT_EQ(NameOf(SKFindObj(joined.get(), nullptr, kFxRecordFirstID + i)), FxRecordName(i));
}

TEST(SKJoinOps, RefusesBadArgumentsAndLeavesBothAlone) {
    // A refused join releases neither dictionary, so here both can stay in a Dict.
    Dict a(BuildDictionary({Cls(1, "A")}));
    Dict b(BuildDictionary({Cls(2, "B")}));
    EXPECT_EQ(SKJoinSkeleton(a.get(), nullptr), nullptr);
    EXPECT_EQ(SKJoinSkeleton(nullptr, b.get()), nullptr);
    // Joining a dictionary to itself would release the classes it is meant to keep, so it is
    // refused like a null argument.
    EXPECT_EQ(SKJoinSkeleton(a.get(), a.get()), nullptr);
    EXPECT_EQ(a->NumObjs, 1u);
    EXPECT_EQ(b->NumObjs, 1u);
    EXPECT_NE(SKFindObj(b.get(), C("B"), 0), nullptr);
}

// Two classes with one TypeID would let the wrong layout encode; the first dictionary's stays.
TEST(SKJoinOps, NewcomerWithATakenTypeIDIsDropped) {
    SkeletonPtr a = BuildDictionary({Cls(7, "Order", 16)});
    SkeletonPtr b = BuildDictionary({Cls(7, "Imposter", 32), Cls(8, "Fine")});
    SkeletonPtr j = SKJoinSkeleton(a, b);
    ASSERT_EQ(j, a);
    EXPECT_EQ(NameOf(SKFindObj(j, nullptr, 7)), "Order");
    EXPECT_EQ(SKFindObj(j, nullptr, 7)->ObjSize, 16u);
    EXPECT_EQ(SKFindObj(j, C("Imposter"), 0), nullptr);
    // Order has position 0 and Imposter takes none, so Fine comes right after Order at 1.
    EXPECT_EQ(SKFindObjPos(j, 8), 1);
    _SKDestroySkeleton(j);
}

// The name cache must not keep pointing at the released second dictionary or at a class that the
// purge released.
TEST(SKJoinOps, NameCacheDoesNotOutliveTheJoin) {
    SkeletonPtr a = BuildDictionary({Cls(1, "A")});
    SkeletonPtr b = BuildDictionary({Cls(2, "A"), Cls(3, "B")});
    // This lookup matters for the cache and not just for its result: it stores the name A with b's
    // class, which the join is about to release.
    ObjPtr dropped = SKFindObj(b, C("A"), 0);
    ASSERT_EQ(dropped->TypeID, 2);
    Dict joined(SKJoinSkeleton(a, b));
    EXPECT_EQ(SKFindObj(joined.get(), C("A"), 0)->TypeID, 1);
    EXPECT_EQ(SKFindObj(joined.get(), C("B"), 0)->TypeID, 3);
}

// ---- Purge ----

TEST(SKPurgeOps, DropsDuplicatesAndEmptyClassesAndRenumbers) {
    // The positions are A 0, Dup 1, B 2, Dup 3 and Empty 4. The purge drops 3 and 4, so three
    // classes remain and the ones kept do not change places.
    Dict sk(BuildDictionary({Cls(1, "A"), Cls(2, "Dup"), Cls(3, "B"), Cls(4, "Dup"), Cls(5, "Empty", 0)}));
    ObjPtr b = SKFindObj(sk.get(), nullptr, 3);
    SKBuildvObj(b);
    // The field cache holds plain pointers to classes. The purge has to clear them, even one that
    // points to a class it keeps, as others could be left pointing to released memory.
    b->vObj[0] = b;
    SKFindObj(sk.get(), C("Dup"), 0);  // the name cache now points at a class of this dictionary
    EXPECT_EQ(SKFindObjPos(sk.get(), 3), 2);
    SKPurge(sk.get());
    ExpectConsistent(sk.get());
    EXPECT_EQ(sk->NumObjs, 3u);
    EXPECT_EQ(sk->LastUsed, nullptr);
    // Of two classes with one name the one with TypeID 2, which was built first, stays, and TypeID
    // 4 goes.
    EXPECT_EQ(SKFindObj(sk.get(), C("Dup"), 0)->TypeID, 2);
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 4), nullptr);
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 5), nullptr);
    EXPECT_EQ(SKFindObjPos(sk.get(), 3), 2);
    EXPECT_EQ(SKFindObjPos(sk.get(), 1), 0);
    // b can still be read after the purge because a class that is kept is not copied or moved.
    EXPECT_EQ(b->vObj[0], nullptr);
    SKPurge(nullptr);
}

// Duplicates have to be found even when there is no name table to start from, and the purge leaves
// a table behind.
TEST(SKPurgeOps, BuildsAMissingNameTable) {
    Dict sk(BuildDictionary({Cls(1, "Dup"), Cls(2, "Dup")}));
    std::free(sk->NameTable);
    sk->NameTable = nullptr;
    SKPurge(sk.get());
    ASSERT_NE(sk->NameTable, nullptr);
    EXPECT_EQ(sk->NumObjs, 1u);
    EXPECT_EQ(SKFindObj(sk.get(), C("Dup"), 0)->TypeID, 1);
}

// ---- Adding classes ----

// "Ring" and "Link" name each other; "Holder" names both; "Free" stands alone.
Dict Linked() {
    // Ring and Link form a cycle by field type, which would trap a copy that follows names without
    // noting what it has added. UsesKind refers to a class that has no TypeID.
    return Dict(BuildDictionary(
        {ClassSpec{StructType, 30, "Ring", 16, {Prim("n", TypeLONG, 0), Sub("next", "Link", 8, 8)}},
         ClassSpec{StructType, 31, "Link", 16, {Prim("n", TypeLONG, 0), Sub("back", "Ring", 8, 8)}},
         ClassSpec{StructType, 32, "Holder", 32, {Sub("r", "Ring", 0, 16), Sub("l", "Link", 16, 16)}},
         ClassSpec{StructType, 33, "Free", 8, {Prim("n", TypeLONG, 0)}}, Enum("Kind", {"K0", "K1"}),
         ClassSpec{StructType, 34, "UsesKind", 8, {Sub("k", "Kind", 0, 4), Prim("n", TypeINT, 4)}}},
        {KeySpec{"Holder", 1, "ByR", 1, {Seg(TypeLONG, 0, 8), Seg(TypeLONG, 16, 8, true)}}}));
}

TEST(SKAdd, CopiesAClassWithTheClassesItNamesOnceEach) {
    Dict src = Linked();
    ObjPtr holder = SKFindObj(src.get(), C("Holder"), 0);
    // Set by hand because the builders leave it at 0, so the check below shows that the copy
    // carries it over.
    holder->UAccess = 24;
    SkeletonPtr dst = nullptr;
    // A null destination asks for a new dictionary. The Dict takes it over after the assertion,
    // when it is known to exist.
    ASSERT_EQ(AddObj2Skeleton(src.get(), holder, &dst), 0);
    Dict owned(dst);
    ExpectConsistent(dst);
    // Holder brings Ring and Link through its fields. They name each other as well, but each is
    // added once, which makes three.
    EXPECT_EQ(dst->NumObjs, 3u);
    ObjPtr copy = SKFindObj(dst, nullptr, 32);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, holder);
    EXPECT_EQ(copy->UAccess, 24u);
    ASSERT_EQ(copy->NumKeys, 1u);
    // Two segments of 8 bytes give a key size of 16.
    EXPECT_EQ(copy->Keys[0].KeySize, 16u);
    EXPECT_EQ(copy->Keys[0].Segs[1].Type, (static_cast<unsigned long>(TypeLONG) << 16) | 16);
    EXPECT_STREQ(copy->Field[1].FieldType, "Link");
    EXPECT_NE(SKFindObj(dst, nullptr, 30), nullptr);
    EXPECT_NE(SKFindObj(dst, nullptr, 31), nullptr);
    EXPECT_EQ(SKFindObj(dst, nullptr, 33), nullptr);

    // Again: already there, nothing added.
    EXPECT_EQ(AddObj2Skeleton(src.get(), holder, &dst), 0);
    EXPECT_EQ(AddObj2Skeleton(src.get(), SKFindObj(src.get(), C("Ring"), 0), &dst), 0);
    EXPECT_EQ(dst->NumObjs, 3u);
}

TEST(SKAdd, MutuallyReferringClassesEndTheRecursion) {
    Dict src = Linked();
    SkeletonPtr dst = nullptr;
    ASSERT_EQ(AddObj2Skeleton(src.get(), SKFindObj(src.get(), C("Ring"), 0), &dst), 0);
    Dict owned(dst);
    // Copying Ring asks for Link and Link asks for Ring again, which by then counts as present.
    // That ends the recursion with two classes.
    EXPECT_EQ(dst->NumObjs, 2u);
    ExpectConsistent(dst);
}

TEST(SKAdd, EnumerationsAreFoundByName) {
    Dict src = Linked();
    SkeletonPtr dst = nullptr;
    ASSERT_EQ(AddObj2Skeleton(src.get(), SKFindObj(src.get(), nullptr, 34), &dst), 0);
    Dict owned(dst);
    // Kind has TypeID 0, so it can be followed through the name in the field alone. It comes along
    // with UsesKind and is not added again when it is passed directly.
    ASSERT_EQ(dst->NumObjs, 2u);
    ObjPtr kind = SKFindObj(dst, C("Kind"), 0);
    ASSERT_NE(kind, nullptr);
    EXPECT_STREQ(kind->Field[1].FieldName, "K1");
    EXPECT_EQ(AddObj2Skeleton(src.get(), SKFindObj(src.get(), C("Kind"), 0), &dst), 0);
    EXPECT_EQ(dst->NumObjs, 2u);
}

struct AddCase {
    const char* what;
    ClassSpec present;  // already in the destination
    ClassSpec added;
    int plain;          // AddObj2Skeleton
    // Only the sign is compared, as the size of a nonzero result is not fixed. With one TypeID it
    // follows the order of names: adding A beside B gives -1 and adding B beside A gives 1.
    int strictSign;     // sign of AddObj2SkeletonExt
    unsigned long countPlain, countStrict;
};

void PrintTo(const AddCase& c, std::ostream* os) {
    *os << c.what;
}

class SKAddPresence : public ::testing::TestWithParam<AddCase> {};

int Sign(int v) {
    // Gives 1, 0 or -1 from two comparisons, without a subtraction that could overflow.
    return (v > 0) - (v < 0);
}

TEST_P(SKAddPresence, PlainAndStrictTests) {
    const AddCase& c = GetParam();
    // The source keeps its class, since both procedures under test add a copy. It has to outlive
    // the loop because obj points into it.
    Dict from(BuildDictionary({c.added}));
    ObjPtr obj = from->Obj[0];
    for (int strict = 0; strict < 2; strict++) {
        SCOPED_TRACE(strict ? "strict" : "plain");
        // Each round gets a destination of its own, otherwise the class added by the plain round
        // would already be present in the strict one.
        Dict dst(BuildDictionary({c.present}));
        SkeletonPtr d = dst.get();
        // d is a copy of the owner's pointer, so a destination that exists has to be extended in
        // place. The counts below are read through dst and not through d.
        int rc = strict ? AddObj2SkeletonExt(nullptr, obj, &d) : AddObj2Skeleton(nullptr, obj, &d);
        if (strict) {
            EXPECT_EQ(Sign(rc), c.strictSign);
        } else {
            EXPECT_EQ(rc, c.plain);
        }
        EXPECT_EQ(dst->NumObjs, strict ? c.countStrict : c.countPlain);
        ExpectConsistent(dst.get());
    }
}

// The two differ most for TypeID 6 named Same beside TypeID 5 named Same: the plain test finds no
// TypeID 6 and adds it, giving 2 classes, while the strict one sees the name and refuses, leaving
// 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SKAddPresence,
    ::testing::Values(AddCase{"same class", Cls(5, "Same"), Cls(5, "Same"), 0, 0, 1, 1},
                      AddCase{"new class", Cls(5, "Same"), Cls(6, "Other"), 0, 0, 2, 2},
                      AddCase{"TypeID held by B, adding A", Cls(5, "B"), Cls(5, "A"), 0, -1, 1, 1},
                      AddCase{"TypeID held by A, adding B", Cls(5, "A"), Cls(5, "B"), 0, 1, 1, 1},
                      // The plain test goes by TypeID and does not see the name.
                      AddCase{"name held with another TypeID", Cls(5, "Same"), Cls(6, "Same"), 0, 1, 2, 1},
                      AddCase{"enumeration present by name", Enum("E", {"X"}), Enum("E", {"X"}), 0, 0, 1, 1}),
    [](const ::testing::TestParamInfo<AddCase>& i) { return "Case" + std::to_string(i.index); });

// The plain test looks by TypeID when there is one, so a class whose name is taken by a class with
// another TypeID is added beside it; a TypeID 0 class whose name belongs to one with a TypeID clashes.
TEST(SKAdd, PlainPresenceClashes) {
    Dict from(BuildDictionary({Enum("Same", {"X"})}));
    Dict dst(BuildDictionary({Cls(5, "Same")}));
    SkeletonPtr d = dst.get();
    // The enumeration has TypeID 0, so it is looked up by name. The class found has TypeID 5,
    // which is a clash and not the same class.
    EXPECT_EQ(AddObj2Skeleton(nullptr, from->Obj[0], &d), -1);
    EXPECT_EQ(dst->NumObjs, 1u);
    EXPECT_EQ(AddObj2Skeleton(nullptr, nullptr, &d), -1);
    EXPECT_EQ(AddObj2Skeleton(nullptr, from->Obj[0], nullptr), -1);
}

TEST(SKAdd, BadDestinationIsRefused) {
    Dict from(BuildDictionary({Cls(5, "A")}));
    // It lives on the stack and has no signature, so it must be neither extended nor released.
    SkeletonDesc bad{};
    SkeletonPtr d = &bad;
    EXPECT_EQ(AddObj2Skeleton(nullptr, from->Obj[0], &d), -1);
    EXPECT_EQ(AddObj2SkeletonExt(nullptr, from->Obj[0], &d), -1);
    // Failure is 1 here, while AttachObj2Skeleton and the copying procedures give -1. Code that
    // switches between them must not test for one fixed value.
    EXPECT_EQ(SKSkeletonAddObj(&bad, from->Obj[0]), 1);
    EXPECT_EQ(AttachObj2Skeleton(&d, from->Obj[0]), -1);
    EXPECT_EQ(bad.NumObjs, 0u);
    SKPurge(&bad);
    SKMakeNameTable(&bad, 1);
    // Even with the flag that forces a rebuild, no table is made for something that is not a
    // dictionary.
    EXPECT_EQ(bad.NameTable, nullptr);
}

TEST(SKAdd, StrictCopyWithoutSourceCopiesNoFieldClass) {
    Dict src = Linked();
    SkeletonPtr dst = nullptr;
    // Without a source there is nowhere to look up Ring and Link. Holder is still added alone, and
    // the missing classes are not reported as an error.
    ASSERT_EQ(AddObj2SkeletonExt(nullptr, SKFindObj(src.get(), C("Holder"), 0), &dst), 0);
    Dict owned(dst);
    EXPECT_EQ(dst->NumObjs, 1u);
    SkeletonPtr dst2 = nullptr;
    ASSERT_EQ(AddObj2SkeletonExt(src.get(), SKFindObj(src.get(), C("Holder"), 0), &dst2), 0);
    Dict owned2(dst2);
    EXPECT_EQ(dst2->NumObjs, 3u);
}

// Class and name come from calloc and strdup, so either the dictionary that accepts the class or
// the test itself can release them with free. Fields and keys are left empty.
ObjPtr NewClass(long id, const char* name) {
    ObjPtr o = static_cast<ObjPtr>(std::calloc(1, sizeof(ObjDesc)));
    o->Type = StructType;
    o->TypeID = id;
    o->ObjName = strdup(name);
    o->ObjSize = 8;
    return o;
}

TEST(SKAdd, SkeletonAddObjTakesTheClassItself) {
    Dict sk = Small();
    ObjPtr mine = NewClass(40, "Mine");
    EXPECT_EQ(SKSkeletonAddObj(sk.get(), mine), 0);
    ExpectConsistent(sk.get());
    // The pointer is the same, so the dictionary took the class over instead of copying it. From
    // here on the test must not free it.
    EXPECT_EQ(SKFindObj(sk.get(), nullptr, 40), mine);
    EXPECT_EQ(SKFindObj(sk.get(), C("Mine"), 0), mine);
    EXPECT_EQ(SKFindObjPos(sk.get(), 40), 4);

    ObjPtr again = NewClass(40, "Mine");
    // A refusal leaves the class with the caller, which is why again can be offered to another
    // dictionary below.
    EXPECT_EQ(SKSkeletonAddObj(sk.get(), again), 1);
    EXPECT_EQ(SKSkeletonAddObj(sk.get(), nullptr), 1);
    EXPECT_EQ(SKSkeletonAddObj(nullptr, again), 1);

    SkeletonPtr fresh = nullptr;
    // A null destination makes a new dictionary, which then owns the class.
    EXPECT_EQ(AttachObj2Skeleton(&fresh, again), 0);
    Dict owned(fresh);
    ExpectConsistent(fresh);
    EXPECT_EQ(SKFindObj(fresh, C("Mine"), 0), again);
    ObjPtr third = NewClass(40, "Mine");
    EXPECT_EQ(AttachObj2Skeleton(&fresh, third), -1);
    EXPECT_EQ(AttachObj2Skeleton(nullptr, third), -1);
    // No dictionary accepted this class, so the test releases it. The name goes first, as its
    // pointer is stored in the class.
    free(third->ObjName);
    free(third);
}

TEST(SKAdd, SkeletonAddObjWithoutNameTableBuildsOne) {
    Dict sk = Small();
    std::free(sk->NameTable);
    sk->NameTable = nullptr;
    EXPECT_EQ(SKSkeletonAddObj(sk.get(), NewClass(41, "Late")), 0);
    ExpectConsistent(sk.get());
    ASSERT_NE(sk->NameTable, nullptr);
    // Alpha was there before the call, so the new name table has to cover the old classes and not
    // just the one added.
    EXPECT_EQ(NameOf(SKFindObj(sk.get(), C("Alpha"), 0)), "Alpha");
}

// ---- Destroy ----

TEST(SKDestroy, NullAndBadDictionariesAreIgnored) {
    EXPECT_EQ(_SKDestroySkeleton(nullptr), nullptr);
    SkeletonDesc notOne{};
    // The structure is on the stack and freeing it would be an error. The missing signature is
    // what makes the call leave it alone.
    EXPECT_EQ(_SKDestroySkeleton(&notOne), nullptr);
    SkeletonPtr sk = BuildLargeFixture();
    // Null is returned after a real release too, so the result does not tell whether anything was
    // destroyed. The pointer is kept raw because a Dict would destroy it a second time.
    EXPECT_EQ(_SKDestroySkeleton(sk), nullptr);
}

}  // namespace
