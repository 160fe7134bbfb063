// The pending and active query and subscription tables, and the order of a class's subscribers.
#include <gtest/gtest.h>

#include "GCEngineFixture.h"

namespace {

using namespace gctest;

// The tests show that a pending query is found by socket and request id alone. The module is
// payload, so giving each record a different one shows which stored entry came back.
PendingQueryRec Pending(unsigned long sock, unsigned long req, unsigned long module = kApp) {
    PendingQueryRec q{};
    q.SocketID = sock;
    q.SIB.ReqID = req;
    q.SIB.QueryID = 9;
    q.ModuleID = module;
    return q;
}

// Clearing a socket with no entries counts as success and traces nothing, unlike the removals by
// key, which warn when the entry is absent.
TEST(QueryTables, ClearingBeforeAnyAddDoesNothing) {
    SetUpEngine();
    EXPECT_EQ(ClearQueryInfo(4711), 0);
    EXPECT_EQ(ClearSubscribeMaskInfo(4711), 0);
    EXPECT_TRUE(TraceLines().empty());
}

TEST(QueryTables, EqualRequestIdsOnTwoSocketsAreTwoEntriesAndDuplicatesAreRefused) {
    SetUpEngine();
    PendingQueryRec a = Pending(1, 42, 10), b = Pending(2, 42, 20);
    ASSERT_EQ(AddQueryPending(&a), 0);
    ASSERT_EQ(AddQueryPending(&b), 0);
    PendingQueryRec dup = Pending(1, 42, 30);
    EXPECT_EQ(AddQueryPending(&dup), -1);
    // The probe carries module 0, so the 20 expected below can only have been filled in from the
    // table.
    PendingQueryRec got = Pending(2, 42, 0);
    ASSERT_EQ(GetQueryPending(&got), 0);  // takes the entry
    EXPECT_EQ(got.ModuleID, 20u);
    EXPECT_EQ(got.SIB.QueryID, 9u);
    EXPECT_EQ(GetQueryPending(&got), -1);
    got = Pending(1, 42, 0);
    ASSERT_EQ(GetQueryPending(&got), 0);
    EXPECT_EQ(got.ModuleID, 10u);  // the first add stayed as it was
    EXPECT_EQ(AddQueryPending(nullptr), -1);
}

TEST(QueryTables, GetLeavesAnActiveQueryAndRemoveTakesIt) {
    SetUpEngine();
    ActiveQueryRec q{3, 77, kApp, 1};
    ASSERT_EQ(AddActiveQuery(&q), 0);
    EXPECT_EQ(AddActiveQuery(&q), -1);
    ActiveQueryRec probe{3, 77, 0, 0};
    ASSERT_EQ(GetActiveQuery(&probe), 0);
    EXPECT_EQ(probe.ModuleID, static_cast<unsigned long>(kApp));
    EXPECT_EQ(probe.Flags, 1u);
    // A fresh probe with zeroed payload: its successful lookup proves that the first get left the
    // entry in place.
    ActiveQueryRec again{3, 77, 0, 0};
    ASSERT_EQ(GetActiveQuery(&again), 0);
    ASSERT_EQ(RemActiveQuery(&again), 0);
    EXPECT_EQ(again.Flags, 1u);
    EXPECT_EQ(GetActiveQuery(&again), -1);
    EXPECT_EQ(RemActiveQuery(&again), -1);
}

TEST(QueryTables, RemovalsByKeyWarnWhenAbsent) {
    SetUpEngine();
    PendingQueryRec p = Pending(5, 1);
    ASSERT_EQ(AddQueryPending(&p), 0);
    QUERY_PEN_HASHKEY pk{5, 1};
    EXPECT_EQ(RemQueryPendingByKey(&pk), 0);
    EXPECT_EQ(RemQueryPendingByKey(&pk), -1);
    EXPECT_EQ(TraceCount("Remove Pending Query Req By Key Failed [5.1]"), 1);
    // The pending record above carried QueryID 9, but adding it created no active entry, so 5.9 is
    // absent from the start.
    QUERY_ACT_HASHKEY ak{5, 9};
    EXPECT_EQ(RemActiveQueryByKey(&ak), -1);
    EXPECT_EQ(TraceCount("Remove Active Query By Key Failed [5.9]"), 1);
    EXPECT_EQ(RemQueryPendingByKey(nullptr), -1);
    EXPECT_EQ(RemActiveQueryByKey(nullptr), -1);
}

TEST(QueryTables, ClearingASocketKeepsTheOthers) {
    SetUpEngine();
    // Both sockets use the same ids, requests 1 to 3 and active queries 101 to 103, so a clear
    // that ignored the socket would also remove the entries of 12.
    for (unsigned long s : {11UL, 12UL})
        for (unsigned long r : {1UL, 2UL, 3UL}) {
            PendingQueryRec p = Pending(s, r);
            ASSERT_EQ(AddQueryPending(&p), 0);
            ActiveQueryRec a{s, r + 100, kApp, 0};
            ASSERT_EQ(AddActiveQuery(&a), 0);
        }
    EXPECT_EQ(ClearQueryInfo(11), 0);
    EXPECT_TRUE(TraceLines().empty());
    for (unsigned long r : {1UL, 2UL, 3UL}) {
        PendingQueryRec gone = Pending(11, r), kept = Pending(12, r);
        EXPECT_EQ(GetQueryPending(&gone), -1);
        EXPECT_EQ(GetQueryPending(&kept), 0);
        ActiveQueryRec goneA{11, r + 100, 0, 0}, keptA{12, r + 100, 0, 0};
        EXPECT_EQ(GetActiveQuery(&goneA), -1);
        // Removing here, like the taking get above, both proves the entry survived and leaves none
        // of this test's entries behind.
        EXPECT_EQ(RemActiveQuery(&keptA), 0);
    }
}

TEST(SubscribeTables, PendingRequestsAreTakenOnce) {
    SetUpEngine();
    GC_EXT_SUBSCRIBE_START_REQRec req{};
    req.SocketID = 21;
    req.SIB.ReqID = 8;
    req.SIB.ClassID = kQuoteID;
    req.SIB.SubMask[0] = 0x80;
    ASSERT_EQ(AddSubscribePending(&req), 0);
    EXPECT_EQ(AddSubscribePending(&req), -1);
    // Only the socket and request id are set, so the class and mask checked below must come from
    // the stored request.
    GC_EXT_SUBSCRIBE_START_REQRec answer{};
    answer.SocketID = 21;
    answer.SIB.ReqID = 8;
    ASSERT_EQ(GetSubscribePending(&answer), 0);
    EXPECT_EQ(answer.SIB.ClassID, static_cast<unsigned long>(kQuoteID));
    EXPECT_EQ(answer.SIB.SubMask[0], 0x80);
    EXPECT_EQ(GetSubscribePending(&answer), -1);
    // The first number here is not the socket: this get used socket 21, while the removal by key
    // below does trace 21.
    EXPECT_EQ(TraceCount("Get Pending Subscribe Req Failed [500.8]"), 1);
    REQ_HASHKEY k{21, 8};
    EXPECT_EQ(RemSubscribePendingByKey(&k), -1);
    EXPECT_EQ(TraceCount("Remove Pending Subscribe Req By Key Failed [21.8]"), 1);
    EXPECT_EQ(RemSubscribePendingByKey(nullptr), -1);
}

TEST(SubscribeTables, TheActiveRecordIsTheTablesOwn) {
    SetUpEngine();
    ActiveSubscribeRec s{};
    s.SocketID = 31;
    s.SubscribeKey = 0x1234;
    s.UseSubMask = 1;
    s.SubMask[3] = 1;
    ASSERT_EQ(AddActiveSubscribe(&s), 0);
    EXPECT_EQ(AddActiveSubscribe(&s), -1);
    // The key is traced in decimal: 0x1234 is 4660.
    EXPECT_EQ(TraceCount("Add Active Subscribe Failed [4660."), 1);
    ActiveSubscribeRec probe{};
    probe.SocketID = 31;
    probe.SubscribeKey = 0x1234;
    // The returned pointer refers to the stored record, so a write through it is seen by the next
    // lookup. The test stops using it before the entry is removed.
    ActiveSubscribePtr own = GetActiveSubscribe(&probe);
    ASSERT_NE(own, nullptr);
    own->SubscribeFType = 4;
    EXPECT_EQ(GetActiveSubscribe(&probe)->SubscribeFType, 4);
    // Removal copies the stored record into the probe, which until now held only its key, so the 4
    // and the mask byte come from the table.
    ASSERT_EQ(RemActiveSubscribe(&probe), 0);
    EXPECT_EQ(probe.SubscribeFType, 4);
    EXPECT_EQ(probe.SubMask[3], 1);
    EXPECT_EQ(GetActiveSubscribe(&probe), nullptr);
    EXPECT_EQ(RemActiveSubscribe(&probe), -1);
    SUB_HASHKEY k{31, 0x1234};
    EXPECT_EQ(RemActiveSubscribeByKey(&k), -1);
    EXPECT_EQ(TraceCount("Rem Active Subscribe By Key Failed [31."), 1);
}

// Sets only the first and last of the mask bytes 0 to 31, leaving those between zero. The key
// serves as a label by which the tests read the resulting order.
SubscribeUserRec User(unsigned long ver, unsigned char first, unsigned long key, unsigned char last = 0) {
    SubscribeUserRec u{};
    u.ProtocolVer = ver;
    u.SubMask[0] = first;
    u.SubMask[31] = last;
    u.SubscribeKey = key;
    return u;
}

// Collects the keys from head to tail and checks each back link on the way. An empty list gives an
// empty vector. The head's own PrevList is left to the caller.
std::vector<unsigned long> Keys(DTLPtr head) {
    std::vector<unsigned long> out;
    for (DTLPtr e = head; e != nullptr; e = e->NextList) {
        out.push_back(static_cast<SubscribeUserPtr>(e->Data)->SubscribeKey);
        if (e->NextList != nullptr) {
            EXPECT_EQ(e->NextList->PrevList, e);
        }
    }
    return out;
}

TEST(SubscriberOrder, ByVersionThenMaskWithEqualsInArrivalOrder) {
    DTLPtr head = nullptr;
    // User 2 goes first because version 1 precedes version 2, despite its 0xFF mask. User 4 equals
    // user 1, so it lands behind it but ahead of user 3, whose mask is larger: 2, 1, 4, 3.
    for (SubscribeUserRec u : {User(2, 0, 1), User(1, 0xFF, 2), User(2, 0x01, 3), User(2, 0, 4)}) {
        DTLPtr node = DTAddUserOrdered(&head, &u);
        ASSERT_NE(node, nullptr);
        EXPECT_NE(node->Data, &u);  // the list owns a copy
        EXPECT_EQ(node->ElemType, 0);
    }
    EXPECT_EQ(Keys(head), (std::vector<unsigned long>{2, 1, 4, 3}));
    EXPECT_EQ(head->PrevList, nullptr);
    DTDelList(&head, nullptr);

    // Masks that differ only in their last byte order by it.
    for (SubscribeUserRec u : {User(2, 0, 1, 9), User(2, 0, 2, 3), User(2, 0, 3, 0xF0)}) DTAddUserOrdered(&head, &u);
    // The last bytes 3, 9 and 0xF0 give this order only if compared unsigned; as a signed char
    // 0xF0 would be -16 and come first.
    EXPECT_EQ(Keys(head), (std::vector<unsigned long>{2, 1, 3}));
    DTDelList(&head, nullptr);
    EXPECT_EQ(DTAddUserOrdered(nullptr, nullptr), nullptr);
}

}  // namespace
