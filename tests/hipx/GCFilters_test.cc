// The filter store: identifiers, lookups, accessors with null handles, and destruction with the
// user data's procedure.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "GCEngine.h"
#include "GCInternal.h"

namespace {

// Handle and user data of each destroyed filter, in the order of the calls. It is global because
// the procedure is a plain function with no other way to reach the test.
std::vector<std::pair<FHandle, void*>> g_destroyed;

// Stores the two pointers without reading through them. That matters when TearDown destroys the
// factory, since the test's local data is out of scope by then.
int RecordDestroy(FHandle fh, void* upd) {
    g_destroyed.emplace_back(fh, upd);
    return 0;
}

// Each test gets a factory of its own and an empty g_destroyed, so identifiers and destruction
// counts do not carry over between tests.
class Filters : public ::testing::Test {
protected:
    void SetUp() override {
        g_destroyed.clear();
        ff = CreateFilterFactory();
        ASSERT_NE(ff, nullptr);
    }
    void TearDown() override {
        // Null means that the test has destroyed the factory itself.
        if (ff != nullptr) {
            EXPECT_EQ(DestroyFilterFactory(ff), 0);
        }
    }
    FFHandle ff = nullptr;
};

TEST_F(Filters, EachFilterIsFoundByItsOwnIdentifier) {
    unsigned long id1 = 0, id2 = 0;
    // A writable array, so that the test can change it after the filter is made and see whether
    // the filter's text changes with it.
    char text[] = "KEY>=10";
    FHandle f1 = CreateFilter(ff, &id1, 1, text);
    FHandle f2 = CreateFilter(ff, &id2, 1, nullptr);
    ASSERT_NE(f1, nullptr);
    ASSERT_NE(f2, nullptr);
    EXPECT_NE(id1, 0u);
    EXPECT_NE(id1, id2);
    EXPECT_EQ(GetFilterID(f1), id1);
    EXPECT_EQ(GetFilter(ff, id1), f1);
    EXPECT_EQ(GetFilter(ff, id2), f2);
    // The text is the filter's own copy; without one the type stays 0.
    text[0] = 'X';
    EXPECT_STREQ(GetFilterData(f1), "KEY>=10");
    EXPECT_EQ(GetFilterType(f1), 1u);
    EXPECT_EQ(GetFilterData(f2), nullptr);
    EXPECT_EQ(GetFilterType(f2), 0u);
    // Destroying one filter ends the lookup of its identifier and leaves the other's working.
    EXPECT_EQ(DestroyFilter(ff, f1), 0);
    EXPECT_EQ(GetFilter(ff, id1), nullptr);
    EXPECT_EQ(GetFilter(ff, id2), f2);
    EXPECT_EQ(GetFilter(nullptr, id2), nullptr);
    EXPECT_EQ(GetFilter(ff, 0), nullptr);
    // Without a place for the identifier the filter is still made.
    EXPECT_NE(CreateFilter(ff, nullptr, 2, nullptr), nullptr);
    // Starts at a value other than 0, to show that a failed creation writes 0 to the caller's
    // identifier.
    unsigned long none = 7;
    EXPECT_EQ(CreateFilter(nullptr, &none, 1, nullptr), nullptr);
    EXPECT_EQ(none, 0u);
}

TEST_F(Filters, IdentifiersAreThirtyTwoBitsNeverZeroAndUniqueAmongLiveFilters) {
    std::set<unsigned long> ids;
    std::vector<FHandle> live;
    for (int i = 0; i < 100; i++) {
        unsigned long id = 0;
        FHandle f = CreateFilter(ff, &id, 1, nullptr);
        ASSERT_NE(f, nullptr);
        // The bound has a meaning where unsigned long is 64 bits wide; with 32 bits it holds by
        // itself.
        EXPECT_LE(id, 0xFFFFFFFFUL);
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(ids.insert(id).second) << id;
        live.push_back(f);
    }
    // Another factory counts on its own.
    FFHandle other = CreateFilterFactory();
    unsigned long otherId = 0;
    ASSERT_NE(CreateFilter(other, &otherId, 1, nullptr), nullptr);
    // The new factory begins at 1 although ff holds a live filter with that number, so an
    // identifier means something only together with its factory.
    EXPECT_EQ(otherId, 1u);
    EXPECT_EQ(DestroyFilterFactory(other), 0);
    // Past the end of the 32 bits the counter wraps, skipping 0 and the identifiers still held.
    for (int i = 2; i < 100; i++) ASSERT_EQ(DestroyFilter(ff, live[static_cast<size_t>(i)]), 0);
    ASSERT_EQ(GetFilterID(live[0]), 1u);
    ASSERT_EQ(GetFilterID(live[1]), 2u);
    // The next identifier is then 0xFFFFFFFF, and the one after wraps. 0 is skipped, 1 and 2 are
    // still held by live[0] and live[1], and 3 is free since live[2] was destroyed, so the result
    // is 3.
    hipx::SetLastFilterID(ff, 0xFFFFFFFEUL);
    unsigned long top = 0, wrapped = 0;
    ASSERT_NE(CreateFilter(ff, &top, 1, nullptr), nullptr);
    EXPECT_EQ(top, 0xFFFFFFFFUL);
    ASSERT_NE(CreateFilter(ff, &wrapped, 1, nullptr), nullptr);
    EXPECT_EQ(wrapped, 3u);
    // The wrap has not taken the number of a live filter: 1 still leads to the first one.
    EXPECT_EQ(GetFilter(ff, 1), live[0]);
    EXPECT_EQ(GetFilter(ff, 0), nullptr);
}

TEST_F(Filters, AccessorsTolerateANullHandle) {
    EXPECT_EQ(GetFilterID(nullptr), 0u);
    EXPECT_EQ(GetFilterType(nullptr), 0u);
    EXPECT_EQ(GetFilterData(nullptr), nullptr);
    EXPECT_EQ(GetFilterSubscribeKey(nullptr), 0u);
    EXPECT_EQ(SetFilterSubscribeKey(nullptr, 5), -1);
    EXPECT_EQ(GetFilterUPD(nullptr), nullptr);
    EXPECT_EQ(SetFilterUPD(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(DestroyFilter(nullptr, nullptr), -1);
    EXPECT_EQ(DestroyFilter(ff, nullptr), -1);
    EXPECT_EQ(DestroyFilterFactory(nullptr), -1);
    // With a real handle the same setters return 0 and the getters give back what was set, so the
    // -1 results above come from the null handles.
    FHandle f = CreateFilter(ff, nullptr, 1, nullptr);
    EXPECT_EQ(SetFilterSubscribeKey(f, 42), 0);
    EXPECT_EQ(GetFilterSubscribeKey(f), 42u);
    int data = 0;
    EXPECT_EQ(SetFilterUPD(f, &data, RecordDestroy), 0);
    EXPECT_EQ(GetFilterUPD(f), &data);
}

// The procedure runs only when both it and the data are set. Of the three filters just withProc
// has both, so the count reaches 1 with the first destruction and stays there.
TEST_F(Filters, DestroyingCallsTheUserDataProcedureOnce) {
    int a = 0, b = 0;
    FHandle withProc = CreateFilter(ff, nullptr, 1, nullptr);
    FHandle withoutProc = CreateFilter(ff, nullptr, 1, nullptr);
    FHandle withoutData = CreateFilter(ff, nullptr, 1, nullptr);
    SetFilterUPD(withProc, &a, RecordDestroy);
    SetFilterUPD(withoutProc, &b, nullptr);
    SetFilterUPD(withoutData, nullptr, RecordDestroy);
    EXPECT_EQ(DestroyFilter(ff, withProc), 0);
    ASSERT_EQ(g_destroyed.size(), 1u);
    // The handle is dead by now and serves only as a value to compare.
    EXPECT_EQ(g_destroyed[0], std::make_pair(withProc, static_cast<void*>(&a)));
    EXPECT_EQ(DestroyFilter(ff, withoutProc), 0);
    EXPECT_EQ(DestroyFilter(ff, withoutData), 0);
    EXPECT_EQ(g_destroyed.size(), 1u);
}

TEST_F(Filters, AFilterOfAnotherFactoryIsNotDestroyed) {
    FFHandle other = CreateFilterFactory();
    unsigned long id = 0;
    FHandle f = CreateFilter(other, &id, 1, nullptr);
    int data = 0;
    SetFilterUPD(f, &data, RecordDestroy);
    // The refused call must have no effect: no procedure has run, and the filter is still found in
    // its own factory, whose destruction then calls the procedure once.
    EXPECT_EQ(DestroyFilter(ff, f), -1);
    EXPECT_TRUE(g_destroyed.empty());
    EXPECT_EQ(GetFilter(other, id), f);
    EXPECT_EQ(DestroyFilterFactory(other), 0);
    EXPECT_EQ(g_destroyed.size(), 1u);
}

TEST_F(Filters, DestroyingTheFactoryDestroysEveryFilterOnce) {
    int data[3] = {};
    std::set<FHandle> made;
    for (int& d : data) {
        FHandle f = CreateFilter(ff, nullptr, 1, nullptr);
        SetFilterUPD(f, &d, RecordDestroy);
        made.insert(f);
    }
    EXPECT_EQ(DestroyFilterFactory(ff), 0);
    // Keeps TearDown from destroying the same factory a second time.
    ff = nullptr;
    ASSERT_EQ(g_destroyed.size(), 3u);
    std::set<FHandle> destroyed;
    for (const auto& [fh, upd] : g_destroyed) destroyed.insert(fh);
    // Three calls whose handles form the same set as the three filters made: each was destroyed,
    // and none twice.
    EXPECT_EQ(destroyed, made);
}

}  // namespace
