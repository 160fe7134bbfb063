// Doubly linked lists: insertion rules, data copies, deletion with dispose, moves,
// searches, and the list left unchanged when memory runs out.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "DTAlloc.h"
#include "DTList.h"

namespace {

// Owns a list for one test and frees it at the end.
struct List {
    DTLPtr head = nullptr;
    // Frees whatever is left, including when an ASSERT ends the test early. A test that empties
    // the list itself leaves head null, which DTDelList accepts.
    ~List() { DTDelList(&head, nullptr); }

    // Builds the list with the given element types, in order, each carrying its type as data.
    explicit List(const std::vector<DTDWORD>& types = {}) {
        // The address of the loop variable is handed over on each round, which works only because
        // the list copies the bytes. EXPECT is used because ASSERT can't be used in a constructor.
        for (DTDWORD t : types) EXPECT_NE(DTAppendList(&head, &t, sizeof t, t), nullptr);
    }

    // An index past the tail gives null rather than running off the list. InsertBy relies on this
    // to notice an empty list.
    DTLPtr At(int index) const {
        DTLPtr e = head;
        for (int i = 0; i < index && e != nullptr; ++i) e = e->NextList;
        return e;
    }

    // The element types from head to tail, after checking that both directions agree.
    std::vector<DTDWORD> Types() const {
        // The walk compares each back link with the element just left, so a broken PrevList is
        // reported even when the forward order is right. On an empty list the last element must be
        // null and the count 0.
        std::vector<DTDWORD> types;
        DTLPtr prev = nullptr;
        for (DTLPtr e = head; e != nullptr; e = e->NextList) {
            EXPECT_EQ(e->PrevList, prev) << "broken back link at element " << types.size();
            types.push_back(e->ElemType);
            prev = e;
        }
        EXPECT_EQ(DTGetLastElem(head), prev);
        EXPECT_EQ(DTGetNumElems(head), static_cast<DTDWORD>(types.size()));
        return types;
    }
};

enum class Op { Add, Ins, Append, AddElem, InsElem };

struct InsertCase {
    const char* name;
    std::vector<DTDWORD> initial;
    Op op;
    int after;  // index of elempntr for the insertions after an element; -1: null
    std::vector<DTDWORD> expected;
    bool hasData;
};

// GoogleTest finds this overload by argument type and prints the row's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const InsertCase& c, std::ostream* os) { *os << c.name; }

// Takes type by value and passes the address of this parameter as the data. That storage is gone
// on return, so a list that kept the pointer instead of a copy would be caught by the test that
// reads the data.
DTLPtr InsertBy(List& list, const InsertCase& c, DTDWORD type) {
    DTLPtr after = c.after < 0 ? nullptr : list.At(c.after);
    // An element pointer into another list stands in for "any element" on an empty list.
    static DTLDesc stranger{};
    // Reached only when the wanted index does not exist, as in the rows that insert on an empty
    // list. The list must then ignore the pointer and put the new element at the head.
    if (c.after >= 0 && after == nullptr) after = &stranger;
    switch (c.op) {
        case Op::Add:
            return DTAddList(&list.head, &type, sizeof type, type);
        case Op::Ins:
            return DTInsList(&list.head, after, &type, sizeof type, type);
        case Op::Append:
            return DTAppendList(&list.head, &type, sizeof type, type);
        case Op::AddElem:
            return DTAddElemList(&list.head, type);
        case Op::InsElem:
            return DTInsElemList(&list.head, after, type);
    }
    // Every enumerator returns above. This line only gives the function a result on the path the
    // compiler still considers.
    return nullptr;
}

// The new element has type 9, a value absent from the initial lists, so its place in the expected
// order is unambiguous. For example, Ins with after = 1 on {1, 2, 3} puts it behind the 2.
const InsertCase kInsertCases[] = {
    {"AddToEmpty", {}, Op::Add, -1, {9}, true},
    {"AddGoesToHead", {1, 2}, Op::Add, -1, {9, 1, 2}, true},
    {"InsAfterHead", {1, 2, 3}, Op::Ins, 0, {1, 9, 2, 3}, true},
    {"InsAfterMiddle", {1, 2, 3}, Op::Ins, 1, {1, 2, 9, 3}, true},
    {"InsAfterTail", {1, 2, 3}, Op::Ins, 2, {1, 2, 3, 9}, true},
    {"InsNullElementGoesToHead", {1, 2}, Op::Ins, -1, {9, 1, 2}, true},
    {"InsOnEmptyListGoesToHead", {}, Op::Ins, 0, {9}, true},
    {"AppendToEmpty", {}, Op::Append, -1, {9}, true},
    {"AppendAfterTail", {1, 2}, Op::Append, -1, {1, 2, 9}, true},
    {"AddElemHasNoData", {1}, Op::AddElem, -1, {9, 1}, false},
    {"InsElemAfterHead", {1, 2}, Op::InsElem, 0, {1, 9, 2}, false},
    {"InsElemNullGoesToHead", {1, 2}, Op::InsElem, -1, {9, 1, 2}, false},
    {"InsElemOnEmptyListGoesToHead", {}, Op::InsElem, 0, {9}, false},
};

class ListInsert : public ::testing::TestWithParam<InsertCase> {};

TEST_P(ListInsert, PlacesTheElementAndCopiesItsData) {
    const InsertCase& c = GetParam();
    List list(c.initial);
    DTLPtr elem = InsertBy(list, c, 9);
    ASSERT_NE(elem, nullptr);
    EXPECT_EQ(list.Types(), c.expected);
    // Starts at a value the element can't have, so reading 9 shows that DTGetElemList really wrote
    // it.
    DTDWORD type = -1;
    void* data = DTGetElemList(elem, &type);
    EXPECT_EQ(type, 9);
    if (c.hasData) {
        ASSERT_NE(data, nullptr);
        DTDWORD stored = 0;
        // Copied out with memcpy, which makes no assumption about how the list aligns its data.
        std::memcpy(&stored, data, sizeof stored);
        EXPECT_EQ(stored, 9);  // Run's local is gone: the element holds its own copy
    } else {
        EXPECT_EQ(data, nullptr);
    }
}

// A failed allocation, of the element or of its data copy, gives null and leaves the list as it was.
TEST_P(ListInsert, FailedAllocationLeavesTheListUnchanged) {
    const InsertCase& c = GetParam();
    // An element with data needs two allocations, the element and the copy, and each has to fail
    // once. The AddElem and InsElem forms need only one.
    const int allocations = c.hasData ? 2 : 1;
    for (int failing = 1; failing <= allocations; ++failing) {
        List list(c.initial);
        // Armed after the list has been built, so the count starts with the insertion: 1 fails its
        // first allocation and 2 its second.
        qvdt::FailAllocationAfter(failing);
        EXPECT_EQ(InsertBy(list, c, 9), nullptr) << "allocation " << failing;
        // Disarmed before anything else runs, so that the failure can't reach a later allocation.
        qvdt::FailAllocationAfter(0);
        // With the second allocation failing, the element already exists, so this also checks that
        // it was not linked in before its data was ready.
        EXPECT_EQ(list.Types(), c.initial) << "allocation " << failing;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ListInsert, ::testing::ValuesIn(kInsertCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(List, CallerBufferMayBeReusedAtOnce) {
    List list;
    char buffer[16] = "first";
    // The full 16 bytes are copied, terminating zero included, so the stored data can be compared
    // as a string.
    DTLPtr a = DTAddList(&list.head, buffer, sizeof buffer, 1);
    std::strcpy(buffer, "second");
    DTLPtr b = DTAppendList(&list.head, buffer, sizeof buffer, 2);
    std::strcpy(buffer, "overwritten");
    EXPECT_STREQ(static_cast<char*>(DTGetElemList(a, nullptr)), "first");
    EXPECT_STREQ(static_cast<char*>(DTGetElemList(b, nullptr)), "second");
    EXPECT_NE(DTGetElemList(a, nullptr), static_cast<void*>(buffer));
}

TEST(List, SizeZeroGivesNoDataEvenWithAPointer) {
    List list;
    int value = 7;
    // The size alone decides whether there is data: with 0 the pointer is ignored and the element
    // is still created with its type.
    DTLPtr e = DTAddList(&list.head, &value, 0, 4);
    ASSERT_NE(e, nullptr);
    DTDWORD type = 0;
    EXPECT_EQ(DTGetElemList(e, &type), nullptr);
    EXPECT_EQ(type, 4);
}

// There is nothing to copy from a null pointer, nor a negative number of bytes to copy:
// no element, and no crash.
TEST(List, NullDataWithASizeIsRefused) {
    List list({1});
    // A valid source for the calls with a negative size, so that the size is the only possible
    // reason for the refusal.
    long payload = 7;
    EXPECT_EQ(DTAddList(&list.head, nullptr, 8, 2), nullptr);
    EXPECT_EQ(DTAppendList(&list.head, nullptr, 8, 2), nullptr);
    EXPECT_EQ(DTAddList(&list.head, &payload, -1, 2), nullptr);
    EXPECT_EQ(DTInsList(&list.head, list.head, &payload, -8, 2), nullptr);
    // Checks that the refusals added nothing and left the links as they were.
    EXPECT_EQ(list.Types(), (std::vector<DTDWORD>{1}));
}

TEST(List, NullElementReaders) {
    // Set to a nonzero value first, to show that the type is written as 0 for a null element
    // rather than left alone.
    DTDWORD type = 5;
    EXPECT_EQ(DTGetElemList(nullptr, &type), nullptr);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(DTGetNextList(nullptr), nullptr);
    EXPECT_EQ(DTGetPrevList(nullptr), nullptr);
    EXPECT_EQ(DTGetNumElems(nullptr), 0);
    EXPECT_EQ(DTGetLastElem(nullptr), nullptr);
}

TEST(List, NextAndPrevStopAtTheEnds) {
    List list({1, 2});
    EXPECT_EQ(DTGetPrevList(list.head), nullptr);
    EXPECT_EQ(DTGetNextList(list.head), list.At(1));
    EXPECT_EQ(DTGetPrevList(list.At(1)), list.head);
    EXPECT_EQ(DTGetNextList(list.At(1)), nullptr);
    EXPECT_EQ(DTGetNumElems(list.At(1)), 1);  // counts from the given element on
}

// Records each disposal: the element type stored in the data.
std::vector<DTDWORD> disposed;
// Expects a DTDWORD in the data, so it suits only elements stored with their type as data. The
// list frees that data itself, and the procedure must not.
void Dispose(void* data) {
    DTDWORD t = 0;
    std::memcpy(&t, data, sizeof t);
    disposed.push_back(t);
}

struct DeleteCase {
    const char* name;
    std::vector<DTDWORD> initial;
    int index;  // element to delete; -1: null
    std::vector<DTDWORD> expected;
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class ListDelete : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(ListDelete, UnlinksDisposesAndMovesTheHead) {
    const DeleteCase& c = GetParam();
    List list(c.initial);
    disposed.clear();
    DTLPtr victim = c.index < 0 ? nullptr : list.At(c.index);
    // After this call a non-null victim has been freed, so below it serves only as a sign that a
    // deletion was asked for.
    DTDelElemList(&list.head, victim, Dispose);
    EXPECT_EQ(list.Types(), c.expected);
    if (victim != nullptr) {
        // Comparing the whole vector checks both that the right data was disposed of and that it
        // happened exactly once.
        EXPECT_EQ(disposed, (std::vector<DTDWORD>{c.initial[static_cast<size_t>(c.index)]}));
    } else {
        EXPECT_TRUE(disposed.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListDelete,
    ::testing::Values(DeleteCase{"Head", {1, 2, 3}, 0, {2, 3}}, DeleteCase{"Middle", {1, 2, 3}, 1, {1, 3}},
                      DeleteCase{"Tail", {1, 2, 3}, 2, {1, 2}}, DeleteCase{"OnlyElement", {1}, 0, {}},
                      DeleteCase{"NullElement", {1, 2}, -1, {1, 2}}, DeleteCase{"EmptyList", {}, -1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(List, DeleteOnEmptyListIgnoresTheElement) {
    List other({5});
    DTLPtr empty = nullptr;
    // The element belongs to another list. Unlinking it through its own neighbours would damage
    // that list, so with an empty head nothing may be unlinked or disposed of.
    DTDelElemList(&empty, other.head, Dispose);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(other.Types(), (std::vector<DTDWORD>{5}));
}

TEST(List, DeleteWithoutDisposeStillFreesTheData) {
    List list({1, 2});
    DTDelElemList(&list.head, list.head, nullptr);
    EXPECT_EQ(list.Types(), (std::vector<DTDWORD>{2}));
}

TEST(List, DelListCountsAndDisposesOnlyElementsWithData) {
    DTLPtr empty = nullptr;
    EXPECT_EQ(DTDelList(&empty, Dispose), 0);

    DTLPtr head = nullptr;
    DTDWORD t1 = 1, t3 = 3;
    DTAppendList(&head, &t1, sizeof t1, 1);
    // A null pointer is accepted here because the size is 0, unlike a null pointer with a size.
    DTAppendList(&head, nullptr, 0, 2);
    DTAppendList(&head, &t3, sizeof t3, 3);
    disposed.clear();
    // The count covers all three elements, while the procedure is called for two, since the middle
    // one has no data to hand over.
    EXPECT_EQ(DTDelList(&head, Dispose), 3);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(disposed, (std::vector<DTDWORD>{1, 3}));
}

struct MoveCase {
    const char* name;
    std::vector<DTDWORD> initial;
    int index;  // -1: null element
    bool moved;
    std::vector<DTDWORD> expected;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class ListMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(ListMove, PutsTheElementAtTheHead) {
    const MoveCase& c = GetParam();
    List list(c.initial);
    DTLPtr elem = c.index < 0 ? nullptr : list.At(c.index);
    DTLPtr result = DTMoveElemListToHead(&list.head, elem);
    // An element that is already the head counts as moved and is returned as well, so null means
    // only that there was no element to move.
    EXPECT_EQ(result, c.moved ? elem : nullptr);
    EXPECT_EQ(list.Types(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListMove,
                         ::testing::Values(MoveCase{"HeadStays", {1, 2, 3}, 0, true, {1, 2, 3}},
                                           MoveCase{"Middle", {1, 2, 3}, 1, true, {2, 1, 3}},
                                           MoveCase{"Tail", {1, 2, 3}, 2, true, {3, 1, 2}},
                                           MoveCase{"NullElement", {1, 2}, -1, false, {1, 2}},
                                           MoveCase{"EmptyList", {}, -1, false, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Elements without data reach the test procedure with a null pointer, which must be checked before
// memcmp reads from it.
DTBYTE TypeIs(void* data, void* wanted) {
    return data != nullptr && std::memcmp(data, wanted, sizeof(DTDWORD)) == 0 ? 1 : 0;
}

struct SearchCase {
    const char* name;
    int from;  // start element; -1: null
    DTDWORD wanted;
    int found;  // index of the expected element; -1: none
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class ListSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(ListSearch, LooksFromTheGivenElementTowardsTheTail) {
    const SearchCase& c = GetParam();
    // The value 7 occurs twice, which lets a row tell where the search began: from index 0 it
    // finds index 0, from index 1 it finds index 2.
    List list({7, 8, 7, 9});
    DTDWORD wanted = c.wanted;
    DTLPtr from = c.from < 0 ? nullptr : list.At(c.from);
    EXPECT_EQ(DTSearchInList(from, TypeIs, &wanted), c.found < 0 ? nullptr : list.At(c.found));
}

INSTANTIATE_TEST_SUITE_P(Cases, ListSearch,
                         ::testing::Values(SearchCase{"FirstMatchFromHead", 0, 7, 0},
                                           SearchCase{"FromMiddleSkipsEarlierMatch", 1, 7, 2},
                                           SearchCase{"FromMiddleDoesNotLookBack", 3, 8, -1},
                                           SearchCase{"Absent", 0, 42, -1}, SearchCase{"NullStart", -1, 7, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Host procedures that change the list they run for: a dispose procedure (the element already
// unlinked) deletes another element, the rest of the list, or adds one; a test procedure adds
// elements at either end or searches again. Each deletion ends with an empty, sound list.
DTLPtr* gHostHead = nullptr;
// Counts the disposals of one deletion, so that the host action runs at the first of them only.
int gHostCalls = 0;

struct HostListCase {
    const char* name;
    void (*act)();
    // Counts only what DTDelList deleted itself. If the first disposal deletes the next element,
    // the elements 1 and 3 remain to be counted, giving 2; if it appends one, 1, 2, 3 and 50 give
    // 4.
    DTDWORD deletedByDelList;  // the count DTDelList gives for a list of three
};

TEST(List, DisposeAndTestProceduresMayChangeTheList) {
    const HostListCase cases[] = {
        {"delete the next element", [] { DTDelElemList(gHostHead, *gHostHead, nullptr); }, 2},
        {"delete the rest", [] { DTDelList(gHostHead, nullptr); }, 1},
        {"add an element", [] {
             DTDWORD t = 50;
             DTAppendList(gHostHead, &t, sizeof t, t);
         }, 4},
        {"search the list", [] {
             DTDWORD t = 2;
             DTSearchInList(*gHostHead, TypeIs, &t);
         }, 3},
    };
    for (const HostListCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The same action is tried during the deletion of the whole list and during that of its
        // head alone, two loops or paths that must each survive the change.
        for (bool wholeList : {true, false}) {
            List list({1, 2, 3});
            gHostHead = &list.head;
            gHostCalls = 0;
            // The disposal lambda may not capture, so the row it acts for is passed through a
            // static pointer, set again on each round.
            static const HostListCase* current;
            current = &c;
            DisposeProcPtr once = [](void*) {
                // The action must not repeat. Appending at every disposal would give DTDelList a
                // new element for each one it removes, and it would never reach the end.
                if (gHostCalls++ == 0) current->act();
            };
            if (wholeList) {
                EXPECT_EQ(DTDelList(&list.head, once), c.deletedByDelList);
                EXPECT_EQ(list.head, nullptr);
            } else {
                DTDelElemList(&list.head, list.head, once);
                list.Types();  // the links stay sound
            }
        }
    }
    // A test procedure that adds at either end, or searches again, while the search runs.
    List list({1, 2, 3});
    // The earlier lists are gone by now, so the global must point at this one before the procedure
    // uses it.
    gHostHead = &list.head;
    DTDWORD wanted = 3;
    auto adding = [](void* data, void* searched) -> DTBYTE {
        DTDWORD t = 60;
        // The new head lies before the element under test and is never visited, as the search only
        // goes towards the tail.
        DTAddList(gHostHead, &t, sizeof t, t);
        DTAppendList(gHostHead, &t, sizeof t, t);
        DTSearchInList(*gHostHead, TypeIs, searched);
        return TypeIs(data, searched);
    };
    // The procedure runs for 1, 2 and 3 and adds to both ends before it compares, so the matching
    // call adds too: three elements at each end.
    DTLPtr found = DTSearchInList(list.head, adding, &wanted);
    // Three new heads push the element 3 from index 2 to index 5. The search must return that
    // element itself, unaffected by what was added around it.
    EXPECT_EQ(found, list.At(5));
    EXPECT_EQ(list.Types(), (std::vector<DTDWORD>{60, 60, 60, 1, 2, 3, 60, 60, 60}));
}

}  // namespace
