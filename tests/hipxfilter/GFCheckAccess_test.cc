// The key filter's access check driven with hand-built users, access blocks and requests: what it
// passes on to the check installed before it, the per-filter data a create makes, the set changed
// by filter values, the read check against the set, the key chosen by a subscription, and what a
// set may hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "GCEngineFixture.h"
#include "GCInternal.h"
#include "GFFixture.h"
#include "HostHeap.h"
#include "MLAdapters.h"
#include "ModuleManager.h"

namespace {

using namespace gftest;

constexpr long kOwner = 710;

// The access table installed before the key filter: it records what it was asked.
struct Asked {
    int calls = 0;
    GA_CheckActionEnum action = GA_Write;
    long entityID = 0;
    void* entity = nullptr;
    long answer = 7;
};
Asked& Previous() {
    static Asked a;
    return a;
}
long PreviousCheck(GA_CheckActionEnum Action, GCUSERDESCPtr, long entityID, void* Entity) {
    Asked& a = Previous();
    a.calls++;
    a.action = Action;
    a.entityID = entityID;
    a.entity = Entity;
    return a.answer;
}
int PreviousValid(SIB_LOGIN_REQ_GARec*, DTUDWORD*) { return 0; }
ProchipxaccRec gPrevious{PreviousCheck, PreviousValid};

long OwnerAction(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return 0; }

class KeyFilter : public ::testing::Test {
protected:
    void SetUp() override {
        static bool once = [] {
            MLInit();
            MLRegisterModuleExt(kOwner, const_cast<char*>("Keyed"), &KeyedDict(), nullptr, OwnerAction, nullptr, nullptr,
                                nullptr);
            return true;
        }();
        (void)once;
        Previous() = Asked{};
        ff = CreateFilterFactory();
        ASSERT_NE(ff, nullptr);
        filter = CreateFilter(ff, &id, 1, const_cast<char*>("keys"));
        ASSERT_NE(filter, nullptr);
        user.FilterFactory = ff;
        user.FilterID = id;
        user.Filter = filter;
    }
    void TearDown() override {
        UnintallHipxFilter();
        SetGAg(nullptr);
        DestroyFilterFactory(ff);
    }
    long Create(long classID) {
        GC_FILTER_CREATE_REQRec r{};
        r.SIB.ClassID = static_cast<unsigned long>(classID);
        r.SIB.FilterType = 1;
        return GFCheckAccess(GA_Filter, &user, GC_FILTER_CREATE_REQ_ID, &r);
    }
    void Subscribe(unsigned long keyNo, unsigned short channel = 5) {
        SIB_EXT_SUBSCRIBE_START_REQRec start{};
        start.ClassID = kKeyedID;
        start.KeyNo = keyNo;
        start.ChannelID = channel;
        const LentWord word(&start);
        long block[4] = {100, 1, 0, word.word()};
        GFCheckAccess(GA_Subscribe, &user, kKeyedID, block);
    }
    long Set(const std::string& text) {
        GC_FILTER_SET_REQRec req = SetRequestOf(text);
        return GFCheckAccess(GA_Filter, &user, GC_FILTER_SET_REQ_ID, &req);
    }
    long Read(const KeyedRec& r, long classID = kKeyedID) {
        KeyedRec copy = r;
        return GFCheckAccess(GA_Read, &user, classID, &copy);
    }
    // Add records "A!1!<n>;K" for the numbers [from, to), sent in values of at most 6,000
    // characters; the first result that is not 0, else 0.
    long AddNumbers(int from, int to) {
        std::string value;
        for (int n = from; n < to; n++) {
            const std::string record = "A!1!" + std::to_string(n) + ";K\t";
            if (value.size() + record.size() > 6000) {
                if (const long r = Set(value); r != 0) return r;
                value.clear();
            }
            value += record;
        }
        return value.empty() ? 0 : Set(value);
    }
    // A created filter of class 800 bound to key 1 by a subscription.
    void Ready() {
        ASSERT_EQ(Create(kKeyedID), 0);
        Subscribe(1);
    }

    FFHandle ff = nullptr;
    FHandle filter = nullptr;
    unsigned long id = 0;
    GCUSERDESC user{};
};

TEST_F(KeyFilter, WithoutAKeyFilterTheDecisionIsPassedOn) {
    FHandle plain = CreateFilter(ff, &id, 0, const_cast<char*>("other"));
    KeyedRec obj = Keyed(1, "A");
    GC_FILTER_CREATE_REQRec create{};
    GC_FILTER_SET_REQRec set = SetRequestOf("R\t");
    SIB_EXT_SUBSCRIBE_START_REQRec start{};
    const LentWord word(&start);
    long block[4] = {0, 0, 0, word.word()};
    struct Case {
        GA_CheckActionEnum action;
        long entityID;
        void* entity;
        long alone;  // the answer without an earlier check
    } cases[] = {
        {GA_Write, kKeyedID, &obj, 1},  {GA_Read, kKeyedID, &obj, 1},
        {GA_Subscribe, kKeyedID, block, 1}, {GA_ReadMultiCast, kKeyedID, &obj, 1},
        {GA_Filter, GC_FILTER_CREATE_REQ_ID, &create, 5}, {GA_Filter, GC_FILTER_SET_REQ_ID, &set, 5},
        {GA_Filter, GC_FILTER_DESTROY_REQ_ID, &create, 5},
    };
    for (FHandle current : {static_cast<FHandle>(nullptr), plain}) {
        user.Filter = current;
        Previous() = Asked{};
        for (const Case& c : cases) {
            EXPECT_EQ(GFCheckAccess(c.action, &user, c.entityID, c.entity), c.alone) << c.action << " " << c.entityID;
            EXPECT_EQ(Previous().calls, 0);
        }
        SetGAg(&gPrevious);
        InstallHipxFilter();
        for (const Case& c : cases) {
            Previous() = Asked{};
            Previous().answer = 42;
            EXPECT_EQ(GFCheckAccess(c.action, &user, c.entityID, c.entity), 42) << c.action << " " << c.entityID;
            EXPECT_EQ(Previous().calls, 1);
            EXPECT_EQ(Previous().action, c.action);
            EXPECT_EQ(Previous().entityID, c.entityID);
            EXPECT_EQ(Previous().entity, c.entity);
        }
        UnintallHipxFilter();
        SetGAg(nullptr);
    }
    EXPECT_EQ(GetFilterUPD(plain), nullptr);
    // No user at all.
    EXPECT_EQ(GFCheckAccess(GA_Read, nullptr, kKeyedID, &obj), 1);
}

TEST_F(KeyFilter, InstalledInFrontOfTheEngineTableAndRemoved) {
    SetGAg(&gPrevious);
    EXPECT_EQ(InstallHipxFilter(), 0);
    auto* table = static_cast<ProchipxaccPtr>(GCGAg());
    ASSERT_NE(table, &gPrevious);
    EXPECT_EQ(table->GACheckAccess, GFCheckAccess);
    EXPECT_EQ(table->GAIsValidUser, PreviousValid);
    // Installed twice, it still asks the earlier table once, never itself.
    EXPECT_EQ(InstallHipxFilter(), 0);
    KeyedRec obj = Keyed(1, "A");
    EXPECT_EQ(GCCheckAccess(GA_Write, &user, kKeyedID, &obj), 7);
    EXPECT_EQ(Previous().calls, 1);
    EXPECT_EQ(UnintallHipxFilter(), 0);
    EXPECT_EQ(GCGAg(), &gPrevious);
    // Over no table: its own table has no login validation.
    SetGAg(nullptr);
    InstallHipxFilter();
    EXPECT_EQ(static_cast<ProchipxaccPtr>(GCGAg())->GAIsValidUser, nullptr);
    UnintallHipxFilter();
    EXPECT_EQ(GCGAg(), nullptr);
}

TEST_F(KeyFilter, ATypeOneFilterWithoutItsDataPassesOn) {
    // Never created through the check: no set, no key.
    EXPECT_EQ(Set("A!1!42;ABC\t"), 5);
    Subscribe(1);
    EXPECT_EQ(Read(Keyed(42, "ABC")), 1);
    SetGAg(&gPrevious);
    InstallHipxFilter();
    EXPECT_EQ(Set("A!1!42;ABC\t"), 7);
    EXPECT_EQ(Previous().entityID, GC_FILTER_SET_REQ_ID);
    EXPECT_EQ(GetFilterUPD(filter), nullptr);
}

TEST_F(KeyFilter, ACreateNeedsAnOwnedClass) {
    EXPECT_EQ(Create(4321), 3);
    EXPECT_EQ(GetFilterUPD(filter), nullptr);
    EXPECT_EQ(Create(kKeyedID), 0);
    EXPECT_NE(GetFilterUPD(filter), nullptr);
    // A create checked on a filter that already has a set is refused and leaves the set as it was.
    void* data = GetFilterUPD(filter);
    Subscribe(1);
    ASSERT_EQ(Set("A!1!42;ABC\t"), 0);
    EXPECT_EQ(Create(kKeyedID), 5);
    EXPECT_EQ(GetFilterUPD(filter), data);
    EXPECT_EQ(Read(Keyed(42, "ABC")), 1);
}

TEST_F(KeyFilter, OnlyObjectsWhoseKeysWereAddedAreSeen) {
    Ready();
    EXPECT_EQ(Read(Keyed(42, "ABC")), 0);
    EXPECT_EQ(Set("A!1!42;ABC\t"), 0);
    EXPECT_EQ(Read(Keyed(42, "ABC")), 1);
    EXPECT_EQ(Read(Keyed(42, "abc")), 1);  // without regard to case
    EXPECT_EQ(Read(Keyed(43, "ABC")), 0);
    EXPECT_EQ(Read(Keyed(42, "ABD")), 0);
    // An object of another class, or whose key cannot be written, is not in the set.
    EXPECT_EQ(Read(Keyed(42, "ABC"), 801), 0);
    EXPECT_EQ(Read(Keyed(42, "")), 0);
    // An allowed object still needs the earlier check's consent.
    SetGAg(&gPrevious);
    InstallHipxFilter();
    Previous().answer = 0;
    EXPECT_EQ(Read(Keyed(42, "ABC")), 0);
    EXPECT_EQ(Previous().calls, 1);
    EXPECT_EQ(Read(Keyed(43, "ABC")), 0);
    EXPECT_EQ(Previous().calls, 1);  // refused before asking
}

TEST_F(KeyFilter, FilterValues) {
    Ready();
    const KeyedRec k42 = Keyed(42, "ABC"), k7 = Keyed(7, "XY");
    struct Case {
        std::string value;
        long result;
        long want42, want7;  // the read check afterwards
    } cases[] = {
        {"A!1!42;ABC\tA!1!7;XY\t", 0, 1, 1},
        {"D!1!7;XY\t", 0, 1, 0},
        {"D!1!7;XY\t", 0, 1, 0},             // absent: nothing
        {"A!1!42;ABC\t", 0, 1, 0},           // present: stays
        {"R", 0, 1, 0},                      // a reset without its tab is not acted on
        {"R\tA!1!7;XY", 0, 0, 1},            // the last record may lack its tab
        {"A!1!42;ABC\tX!1!1;A\t", 1, 1, 1},  // what came before an unknown letter stays
        {"R\t", 0, 0, 0},
        {"A!\t", 1, 0, 0},                   // no key identifier
        {"A!", 1, 0, 0},
        {"A!1", 1, 0, 0},                    // an identifier without its "!"
        {"A!1\t!", 1, 0, 0},
        {"D", 0, 0, 0},                      // a letter alone: nothing to do
        {"A!1!42;ABC\tQ", 0, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Set(c.value), c.result) << c.value;
        EXPECT_EQ(Read(k42), c.want42) << c.value;
        EXPECT_EQ(Read(k7), c.want7) << c.value;
    }
    // An empty value, and one that does not decode.
    GC_FILTER_SET_REQRec req = SetRequestOf("R\t");
    req.SIB.FilterLen = 0;
    EXPECT_EQ(GFCheckAccess(GA_Filter, &user, GC_FILTER_SET_REQ_ID, &req), 3);
    req = SetRequestOf("R\t");
    req.SIB.FilterVal[3] = 9;  // longer than the bytes given
    EXPECT_EQ(GFCheckAccess(GA_Filter, &user, GC_FILTER_SET_REQ_ID, &req), 0);
    EXPECT_EQ(Read(k42), 1);
}

TEST_F(KeyFilter, TheSubscriptionChoosesTheKey) {
    Ready();
    ASSERT_EQ(Set("A!1!42;ABC\tA!2!BOB\t"), 0);
    const KeyedRec r = Keyed(42, "ABC", "bob");
    EXPECT_EQ(Read(r), 1);
    Subscribe(0);  // keeps key 1
    EXPECT_EQ(Read(r), 1);
    EXPECT_EQ(Read(Keyed(42, "ABC", "ann")), 1);
    Subscribe(2);
    EXPECT_EQ(Read(r), 1);
    EXPECT_EQ(Read(Keyed(42, "ABC", "ann")), 0);
    // A stop (no start record) changes nothing.
    long stop[4] = {0, 0, 0, 0};
    GFCheckAccess(GA_Subscribe, &user, kKeyedID, stop);
    EXPECT_EQ(Read(r), 1);
}

// The longest value the request's field can carry, and one longer: the decoded text and the
// records are read within their buffers (the sanitizer build checks).
TEST_F(KeyFilter, ValuesAtTheEndOfTheirBuffer) {
    Ready();
    const std::string last = "A!1!9;LAST";
    std::string filler = "D!1!0;";
    filler += std::string(6140 - filler.size() - 1 - last.size(), 'J') + "\t";
    const std::string value = filler + last;
    ASSERT_EQ(value.size(), 6140U);
    auto req = std::make_unique<GC_FILTER_SET_REQRec>(SetRequestOf(value));
    ASSERT_EQ(req->SIB.FilterLen, 6144UL);
    EXPECT_EQ(GFCheckAccess(GA_Filter, &user, GC_FILTER_SET_REQ_ID, req.get()), 0);
    EXPECT_EQ(Read(Keyed(9, "LAST")), 1);
    // 6,143 characters claimed: more than the field holds, so nothing is read.
    ASSERT_EQ(Set("R\t"), 0);
    req->SIB.FilterVal[0] = 0;
    req->SIB.FilterVal[1] = 0;
    req->SIB.FilterVal[2] = 0x17;
    req->SIB.FilterVal[3] = static_cast<char>(0xFF);
    // The largest claim: 2^40 where a long holds it.
    for (unsigned long len : {6144UL, static_cast<unsigned long>(std::min<unsigned long long>(1ULL << 40, ULONG_MAX))}) {
        req->SIB.FilterLen = len;
        EXPECT_EQ(GFCheckAccess(GA_Filter, &user, GC_FILTER_SET_REQ_ID, req.get()), 0);
        EXPECT_EQ(Read(Keyed(9, "LAST")), 0);
    }
}

// ---- What a key set holds ----------------------------------------------------------------------

// The bounds a filter takes when no option names others.
constexpr unsigned long kDefaultMaxKeys = 10000;
constexpr unsigned long kDefaultMaxKeyBytes = 256 * 1024;

TEST_F(KeyFilter, AKeySetStartsSmallAndGrowsWithItsKeys) {
    if (!qvtest::kHeapKnown) GTEST_SKIP() << "the C library keeps no count of the heap in use";
    // Filters made one after another hold little each while they have no keys.
    constexpr int kFilters = 64;
    const size_t before = qvtest::HeapInUse();
    for (int i = 0; i < kFilters; i++) {
        user.Filter = CreateFilter(ff, &id, 1, const_cast<char*>("keys"));
        ASSERT_NE(user.Filter, nullptr);
        ASSERT_EQ(Create(kKeyedID), 0);
    }
    const size_t perFilter = (qvtest::HeapInUse() - before) / kFilters;
    EXPECT_LT(perFilter, 4096u);
    // The last one takes 5,000 keys: every one is found, no other is.
    Subscribe(1);
    const size_t empty = qvtest::HeapInUse();
    ASSERT_EQ(AddNumbers(0, 5000), 0);
    for (int n = 0; n < 5000; n++) ASSERT_EQ(Read(Keyed(n, "K")), 1) << n;
    EXPECT_EQ(Read(Keyed(5000, "K")), 0);
    EXPECT_EQ(Read(Keyed(1, "J")), 0);
    const size_t full = qvtest::HeapInUse();
    EXPECT_GT(full, empty + 5000 * 16);
    // A reset gives the memory back (less what the allocator keeps in its per-thread caches,
    // which it counts as in use).
    ASSERT_EQ(Set("R\t"), 0);
    EXPECT_EQ(Read(Keyed(1, "K")), 0);
    EXPECT_LT(qvtest::HeapInUse(), empty + (full - empty) / 8) << empty << " " << full;
}

// Adds past a filter's bounds are refused with 3, which ends the request; every record before
// stays done, keys already held may be added again, and deletes and resets make room.
TEST_F(KeyFilter, AFilterHoldsNoMoreKeysThanItsBounds) {
    struct Case {
        std::string value;
        long result;
        std::vector<KeyedRec> in, out;  // read checks afterwards
    };
    const KeyedRec a = Keyed(1, "A"), b = Keyed(22, "AB"), c = Keyed(333, "ABC"), d = Keyed(4, "D");
    const struct Bounds {
        std::vector<std::string> options;
        std::vector<Case> cases;
    } bounds[] = {
        // Three keys at most.
        {{"-maxfilterkeys", "3"},
         {
             {"A!1!1;A\tA!1!22;AB\t", 0, {a, b}, {c, d}},
             {"A!1!22;AB\t", 0, {a, b}, {c, d}},                  // held: no new key
             {"A!1!333;ABC\tA!1!4;D\tD!1!1;A\t", 3, {a, b, c}, {d}},  // the fourth ends the request
             {"A!1!1;A\tA!1!333;ABC\t", 0, {a, b, c}, {d}},         // held keys at the bound
             {"D!1!1;A\tA!1!4;D\t", 0, {b, c, d}, {a}},             // a delete makes room
             {"R\tA!1!1;A\tA!1!22;AB\tA!1!333;ABC\t", 0, {a, b, c}, {d}},
         }},
        // Entries of 20 bytes at most, terminators counted: "1!1;A" takes 6, "1!22;AB" 8, "1!333;ABC" 10.
        {{"-maxfilterkeybytes", "20"},
         {
             {"A!1!1;A\tA!1!22;AB\t", 0, {a, b}, {c}},
             {"A!1!333;ABC\t", 3, {a, b}, {c}},
             {"D!1!22;AB\tA!1!333;ABC\t", 0, {a, c}, {b}},
             {"A!1!4;D\t", 3, {a, c}, {b, d}},  // 6 + 10 + 6
         }},
        // A bound of 0, or none given, is the default.
        {{"-maxfilterkeys", "0", "-maxfilterkeybytes"},
         {
             {"A!1!1;A\tA!1!22;AB\tA!1!333;ABC\tA!1!4;D\t", 0, {a, b, c, d}, {}},
         }},
    };
    for (const Bounds& bound : bounds) {
        SCOPED_TRACE(bound.options.front());
        user.Filter = CreateFilter(ff, &id, 1, const_cast<char*>("keys"));
        {
            const gctest::Args args(bound.options);
            Ready();  // a filter takes its bounds when it is made
        }
        for (const Case& k : bound.cases) {
            EXPECT_EQ(Set(k.value), k.result) << k.value;
            for (const KeyedRec& r : k.in) EXPECT_EQ(Read(r), 1) << k.value << " " << r.Num;
            for (const KeyedRec& r : k.out) EXPECT_EQ(Read(r), 0) << k.value << " " << r.Num;
        }
    }
}

// Without options a filter still holds a finite set: 10,000 keys, and 256 KB of entry text.
TEST_F(KeyFilter, TheDefaultBoundsAreFinite) {
    Ready();
    ASSERT_EQ(AddNumbers(0, static_cast<int>(kDefaultMaxKeys)), 0);
    EXPECT_EQ(Set("A!1!10000;K\t"), 3);
    EXPECT_EQ(Read(Keyed(0, "K")), 1);
    EXPECT_EQ(Read(Keyed(9999, "K")), 1);
    EXPECT_EQ(Read(Keyed(10000, "K")), 0);
    // Long entries, as a client may send any text as a key: the bytes bound ends them.
    ASSERT_EQ(Set("R\t"), 0);
    const std::string filler(5000, 'Z');
    unsigned long taken = 0;
    long r = 0;
    while ((r = Set("A!1!" + std::to_string(taken) + ";" + filler + "\t")) == 0 && taken < 1000) taken++;
    EXPECT_EQ(r, 3);
    const unsigned long entry = 5000 + 6;  // "1!<n>;", the filler and the terminator, roughly
    EXPECT_GE(taken, kDefaultMaxKeyBytes / (entry + 2));
    EXPECT_LE(taken, kDefaultMaxKeyBytes / entry);
}

}  // namespace
