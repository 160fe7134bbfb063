// The conversation registry and its request lists: orders, keys, wildcards that only the search
// itself can ask for, duplicates, and deletion that frees everything without calling anyone.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "QVApiInternal.h"
#include "QVRegistry.h"

namespace {

// One counter serves all four stubs below, so a single zero check covers the open, broken,
// transaction and row callbacks together.
int gCallbacks = 0;
void CountingBroken(long, QVBrokenTypeEnum) { gCallbacks++; }
void CountingOpen(long, long, QVOpenResStruct*) { gCallbacks++; }
void CountingTrans(long, unsigned long, QVSendTransactionResStruct*) { gCallbacks++; }
void CountingRows(long, unsigned long, unsigned long, QVQueryRowsEnum) { gCallbacks++; }

// Builds a record by value with both conversation callbacks set, so a deletion that called either
// of them would show in gCallbacks.
ConversDesc MakeConvers(unsigned long socket) {
    ConversDesc c{};
    c.SocketID = socket;
    std::snprintf(c.UserName, sizeof c.UserName, "user%lu", socket);
    c.IXOLayer = 2;
    c.OpenProc = CountingOpen;
    c.BrokenProc = CountingBroken;
    return c;
}

class QVRegistry : public ::testing::Test {
protected:
    // The registry outlives each test, so whatever a test added is drained here, newest first. The
    // loop ends because each pass deletes the very record it has just found.
    void TearDown() override {
        while (ConversDesc* c = GetNewestConversDesc(nullptr, "test")) DeleteConversDesc(c->SocketID, "test");
    }
    // Returns the registry's own record, found again by identifier, because the local one is gone
    // once this returns. Writes through the pointer therefore change the stored conversation. For
    // an identifier already present, the result is the earlier record.
    ConversDesc* Add(unsigned long socket) {
        ConversDesc c = MakeConvers(socket);
        AddConversDesc(&c, "test");
        return GetConversDesc(socket, nullptr, "test");
    }
};

TEST_F(QVRegistry, ConversationsAreFoundByIdentifierAndTheNewestFirst) {
    // These two checks need an empty registry, which is why the fixture drains it after each test.
    EXPECT_EQ(GetNewestConversDesc(nullptr, "test"), nullptr);
    EXPECT_EQ(GetConversDesc(1, nullptr, "test"), nullptr);
    Add(1);
    Add(2);
    Add(3);
    ASSERT_NE(GetNewestConversDesc(nullptr, "test"), nullptr);
    EXPECT_EQ(GetNewestConversDesc(nullptr, "test")->SocketID, 3u);
    for (unsigned long s : {1ul, 2ul, 3ul}) {
        ConversDesc* c = GetConversDesc(s, nullptr, "test");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->SocketID, s);
    }
    EXPECT_EQ(GetConversDesc(4, nullptr, "test"), nullptr);
}

TEST_F(QVRegistry, AllOnesIsAnIdentifierLikeAnyOther) {
    Add(5);
    // Searched for while only 5 is stored: if all ones acted as a wildcard, this would return
    // conversation 5 instead of null. Once such a conversation is added, the same search finds
    // exactly that one.
    EXPECT_EQ(GetConversDesc(static_cast<unsigned long>(-1), nullptr, "test"), nullptr);
    Add(static_cast<unsigned long>(-1));
    ConversDesc* c = GetConversDesc(static_cast<unsigned long>(-1), nullptr, "test");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->SocketID, static_cast<unsigned long>(-1));
}

TEST_F(QVRegistry, ADuplicateConversationKeepsTheFirstRecord) {
    // The mark 111 goes straight into the stored record. The second add carries 222, so the value
    // read back tells which record survived.
    Add(8)->ClientID = 111;
    ConversDesc dup = MakeConvers(8);
    dup.ClientID = 222;
    AddConversDesc(&dup, "test");
    ConversDesc* c = GetConversDesc(8, nullptr, "test");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ClientID, 111u);
    // One deletion is enough to make the identifier unknown, which shows that the duplicate was
    // not kept behind the first record.
    DeleteConversDesc(8, "test");
    EXPECT_EQ(GetConversDesc(8, nullptr, "test"), nullptr);
}

TEST_F(QVRegistry, DeletingAConversationFreesEveryPendingRequestWithoutCallingAnyone) {
    ConversDesc* c = Add(9);
    ASSERT_NE(c, nullptr);
    // From here on the blocks belong to the conversation: the test never frees them itself and
    // leaves that to DeleteConversDesc.
    c->Req_Login = static_cast<SIB_LOGIN_REQRec*>(std::calloc(1, sizeof(SIB_LOGIN_REQRec)));
    std::strcpy(c->Req_Login->Password, "secret");
    c->Psave = static_cast<ParamSave*>(std::calloc(1, sizeof(ParamSave)));
    c->Psave->Password = strdup("secret");
    c->Psave->UserName = strdup("user");
    c->Psave->Context = QVCreateContext();
    QVSetContextAttribute(c->Psave->Context, 7, const_cast<char*>("newsecret"));
    // Three entries go into each of the five request lists, so the deletion has to walk past the
    // head of each one.
    for (int i = 0; i < 3; i++) {
        TransDesc t{};
        t.TID.UPD[1] = i;
        t.ResProcExt = CountingTrans;
        ASSERT_NE(InstallTransDesc(c, &t), nullptr);
        RequestDesc r{};
        r.OperID = 1;
        r.KeyID = i;
        r.QueryRowsProc = CountingRows;
        EXPECT_EQ(InstallRequestDesc(&c->RequestList, &r), 0);
        SubscrDesc s{};
        // Identifiers must differ, since a repeated one is refused. Class and channel stay 0 in
        // all three entries, which is accepted only because the layer is 2.
        s.SubscribeID = i + 1;
        s.IXOLayer = 2;
        EXPECT_EQ(InstallSubscrDesc(&c->SubscriptionList, &s), 0);
        QueryDesc q{};
        q.QueryKey = i;
        EXPECT_EQ(InstallQueryDesc(c->SocketID, &q, "test"), 0);
        TransStatusDesc ts{};
        EXPECT_EQ(InstallTransStatusDesc(&c->TransStatusList, &ts), 0);
    }
    EXPECT_EQ(c->TransactionNum, 3);
    // Reset right before the deletion, so that only calls made by the deletion are counted.
    gCallbacks = 0;
    DeleteConversDesc(9, "test");
    EXPECT_EQ(gCallbacks, 0);
    EXPECT_EQ(GetConversDesc(9, nullptr, "test"), nullptr);
}

TEST_F(QVRegistry, CopiedIdentifiersFollowTheLoginUpdate) {
    ConversDesc* c = Add(10);
    ConversIds ids{};
    ASSERT_TRUE(CopyConversIds(10, &ids));
    EXPECT_EQ(ids.OSID, 0u);
    // The earlier copy in ids does not follow this update, so the identifiers have to be copied
    // again before they are checked.
    UpdateConversIds(c, ConversIds{10, 4, 0, GC_OSPTCP, 77, 88, 99, 2});
    ASSERT_TRUE(CopyConversIds(10, &ids));
    EXPECT_EQ(ids.ChannelID, 4u);
    EXPECT_EQ(ids.OSID, 77u);
    EXPECT_EQ(ids.ServiceID, 88u);
    EXPECT_EQ(ids.ClientID, 99u);
    // With no conversation 11 the copy reports false, so a caller must test the result before
    // using the identifiers.
    EXPECT_FALSE(CopyConversIds(11, &ids));
}

// ReqID is derived as ten times the identifier, so a search for request 30 must find subscription
// 3. The default layer 2 lets several entries share a class and channel.
SubscrDesc Subscr(long cls, long channel, long key, long id, int opened, int layer = 2) {
    SubscrDesc s{};
    s.classID = cls;
    s.channelID = channel;
    s.SubscribeKey = key;
    s.SubscribeID = id;
    s.ReqID = id * 10;
    s.Opened = opened;
    s.IXOLayer = layer;
    return s;
}

TEST(QVRegistryLists, SubscriptionSearchesMatchOnlyTheKeysTheyName) {
    DTLPtr list = nullptr;
    for (const SubscrDesc& s : {Subscr(700, 5, 100, 1, 1), Subscr(700, 5, 101, 2, 0), Subscr(701, 6, 102, 3, 0)})
        ASSERT_EQ(InstallSubscrDesc(&list, &s), 0);
    // The first member of each key is a set of flags naming the fields to compare; the others are
    // ignored. When several entries match, the oldest wins: class 700 with channel 5 fits 1 and 2
    // and gives 1. Asking for unopened entries of class 700 skips 1, which is open, and gives 2.
    const struct {
        const char* name;
        SubscrMatch key;
        long wantID;  // 0: none
    } rows[] = {
        {"any: the oldest", {0, 0, 0, 0, 0, 0}, 1},
        {"by class", {kSubscrClass, 701, 0, 0, 0, 0}, 3},
        {"by class and channel", {kSubscrClass | kSubscrChannel, 700, 5, 0, 0, 0}, 1},
        {"unopened of a class", {kSubscrClass | kSubscrUnopened, 700, 0, 0, 0, 0}, 2},
        {"unopened of another class", {kSubscrClass | kSubscrUnopened, 702, 0, 0, 0, 0}, 0},
        {"by key", {kSubscrKey, 0, 0, 102, 0, 0}, 3},
        {"by identifier", {kSubscrID, 0, 0, 0, 2, 0}, 2},
        {"by request", {kSubscrReqID, 0, 0, 0, 0, 30}, 3},
        {"all ones from the wire is a key", {kSubscrKey, 0, 0, -1, 0, 0}, 0},
        {"all ones class", {kSubscrClass, -1, 0, 0, 0, 0}, 0},
        {"all ones channel", {kSubscrChannel, 0, -1, 0, 0, 0}, 0},
        {"minus two channel", {kSubscrChannel, 0, -2, 0, 0, 0}, 0},
        {"all ones identifier", {kSubscrID, 0, 0, 0, -1, 0}, 0},
        {"all ones request", {kSubscrReqID, 0, 0, 0, 0, -1}, 0},
    };
    for (const auto& r : rows) {
        SubscrDesc* s = FindSubscrDesc(list, r.key);
        // A null result is turned into 0, which cannot be mistaken for an entry because the
        // identifiers here start at 1.
        EXPECT_EQ(s != nullptr ? s->SubscribeID : 0, r.wantID) << r.name;
    }
    // An element whose own key is all ones is found by that key only.
    SubscrDesc ones = Subscr(703, 7, -1, 4, 1);
    ASSERT_EQ(InstallSubscrDesc(&list, &ones), 0);
    SubscrDesc* s = FindSubscrDesc(list, SubscrMatch{kSubscrKey, 0, 0, -1, 0, 0});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->SubscribeID, 4);
    DTDelList(&list, nullptr);
}

TEST(QVRegistryLists, SubscriptionDuplicates) {
    DTLPtr list = nullptr;
    SubscrDesc a = Subscr(700, 5, 100, 1, 1, 1);
    ASSERT_EQ(InstallSubscrDesc(&list, &a), 0);
    // Class, channel, key and layer all differ from the first entry; the shared identifier 1 alone
    // gets it refused.
    SubscrDesc sameId = Subscr(800, 9, 200, 1, 0, 2);
    EXPECT_EQ(InstallSubscrDesc(&list, &sameId), -1);
    // The identifier is new, but on layer 1 a second subscription to class 700, channel 5 is
    // refused. The next two use the same pair on layer 2 and are accepted.
    SubscrDesc layer1Same = Subscr(700, 5, 101, 2, 0, 1);
    EXPECT_EQ(InstallSubscrDesc(&list, &layer1Same), -1);
    SubscrDesc layer2Same = Subscr(700, 5, 102, 3, 0, 2);
    EXPECT_EQ(InstallSubscrDesc(&list, &layer2Same), 0);
    SubscrDesc layer2Again = Subscr(700, 5, 103, 4, 0, 2);
    EXPECT_EQ(InstallSubscrDesc(&list, &layer2Again), 0);
    // Entries 1, 3 and 4 remain; the two refused ones left nothing in the list.
    EXPECT_EQ(DTGetNumElems(list), 3);
    SubscrDesc old{};
    // Removal returns the number taken, 1 or 0, and hands the removed entry back through old.
    EXPECT_EQ(UninstallSubscrDesc(&list, 102, &old), 1);
    EXPECT_EQ(old.SubscribeID, 3);
    EXPECT_EQ(UninstallSubscrDesc(&list, 102, &old), 0);
    EXPECT_EQ(UninstallFirstSubscrDesc(&list, &old), 1);
    EXPECT_EQ(old.SubscribeID, 1);
    DTDelList(&list, nullptr);
}

TEST(QVRegistryLists, TransactionsAreTakenByIdentifierOrTheNewest) {
    ConversDesc c{};
    TransDesc old{};
    // A null identifier asks for the newest transaction; on an empty list that is 0, not an error.
    EXPECT_EQ(UninstallTransDesc(&c, nullptr, &old), 0);
    for (unsigned long i = 1; i <= 3; i++) {
        TransDesc t{};
        t.TID = SIB_TRANSIDRec{1, 2, 3, {100, i}};
        t.ReqID = i;
        ASSERT_NE(InstallTransDesc(&c, &t), nullptr);
    }
    EXPECT_EQ(c.TransactionNum, 3);
    SIB_TRANSIDRec second{1, 2, 3, {100, 2}};
    EXPECT_EQ(UninstallTransDesc(&c, &second, &old), 1);
    EXPECT_EQ(old.ReqID, 2u);
    EXPECT_EQ(UninstallTransDesc(&c, &second, &old), 0);
    // Transaction 1 is still listed and differs from this only in the third word, 3 against 4, so
    // a comparison of the last pair alone would wrongly match.
    SIB_TRANSIDRec otherWord{1, 2, 4, {100, 1}};
    EXPECT_EQ(UninstallTransDesc(&c, &otherWord, &old), 0);
    // With 2 already taken, 1 and 3 are left, and the newest is 3. The count then drops to 1.
    EXPECT_EQ(UninstallTransDesc(&c, nullptr, &old), 1);
    EXPECT_EQ(old.ReqID, 3u);
    EXPECT_EQ(c.TransactionNum, 1);
    DTDelList(&c.TransactionList, nullptr);

    DTLPtr statuses = nullptr;
    for (unsigned long i = 1; i <= 2; i++) {
        TransStatusDesc t{};
        t.TID = SIB_TRANSIDRec{9, 9, 9, {i, i}};
        t.ReqID = i;
        ASSERT_EQ(InstallTransStatusDesc(&statuses, &t), 0);
    }
    TransStatusDesc oldStatus{};
    EXPECT_EQ(UninstallTransStatusDesc(&statuses, nullptr, &oldStatus), 1);
    EXPECT_EQ(oldStatus.ReqID, 2u);
    SIB_TRANSIDRec first{9, 9, 9, {1, 1}};
    EXPECT_EQ(UninstallTransStatusDesc(&statuses, &first, &oldStatus), 1);
    EXPECT_EQ(UninstallTransStatusDesc(&statuses, &first, &oldStatus), 0);
    // Taking the last element sets the list pointer back to null, so there is nothing left to
    // delete here.
    EXPECT_EQ(statuses, nullptr);
}

TEST(QVRegistryLists, RequestsOfOneOperationAndKeyAreAnsweredOldestFirst) {
    DTLPtr list = nullptr;
    for (unsigned long req = 1; req <= 3; req++) {
        RequestDesc r{};
        r.OperID = 7;
        r.KeyID = 55;
        r.ReqID = req;
        ASSERT_EQ(InstallRequestDesc(&list, &r), 0);
    }
    RequestDesc other{};
    other.OperID = 7;
    other.KeyID = 56;
    other.ReqID = 9;
    ASSERT_EQ(InstallRequestDesc(&list, &other), 0);
    // Finding leaves the request in the list, so the removals below still begin with request 1.
    ASSERT_NE(FindRequestDesc(list, 7, 55), nullptr);
    EXPECT_EQ(FindRequestDesc(list, 7, 55)->ReqID, 1u);
    EXPECT_EQ(FindRequestDesc(list, 8, 55), nullptr);
    EXPECT_EQ(FindRequestDesc(list, -1, -1), nullptr);
    RequestDesc old{};
    // Three requests share operation 7 and key 55, and each removal takes the oldest left: 1, 2,
    // then 3. The request with key 56 is untouched until it is asked for by its own key.
    for (unsigned long want = 1; want <= 3; want++) {
        ASSERT_EQ(UninstallRequestDesc(&list, 7, 55, &old), 1);
        EXPECT_EQ(old.ReqID, want);
    }
    EXPECT_EQ(UninstallRequestDesc(&list, 7, 55, &old), 0);
    EXPECT_EQ(UninstallRequestDesc(&list, 7, 56, &old), 1);
    EXPECT_EQ(old.ReqID, 9u);
    EXPECT_EQ(list, nullptr);
}

TEST_F(QVRegistry, QueriesMatchOnTheKeysTheSearchNames) {
    const unsigned long socket = 77;
    ASSERT_NE(Add(socket), nullptr);
    for (long k = 1; k <= 3; k++) {
        QueryDesc q{};
        // The stored queries have keys 1, 2 and -1, programs 11, 12 and 13, and requests 101, 102
        // and 103.
        q.QueryKey = k == 3 ? -1 : k;
        q.QueryProg = 10 + k;
        q.ReqID = 100 + k;
        ASSERT_EQ(InstallQueryDesc(socket, &q, "test"), 0);
    }
    // With no flags the newest query is returned, whereas the subscription search gives the
    // oldest. All named fields must match in the same query: program 12 with request 102 is found,
    // but program 12 with request 101 belongs to two different queries and gives none.
    const struct {
        QueryMatch key;
        long wantReq;
    } rows[] = {
        {{0, 0, 0, 0}, 103},                        // the newest
        {{kQueryKey, 1, 0, 0}, 101},
        {{kQueryKey, -1, 0, 0}, 103},               // a key of all ones is an ordinary key
        {{kQueryKey, 5, 0, 0}, 0},
        {{kQueryProg | kQueryReqID, 0, 12, 102}, 102},
        {{kQueryProg | kQueryReqID, 0, 12, 101}, 0},
    };
    for (const auto& r : rows) {
        QueryDesc* q = FindQueryDesc(socket, r.key, "test");
        EXPECT_EQ(q != nullptr ? q->ReqID : 0, r.wantReq);
    }
    QueryDesc old{};
    EXPECT_EQ(UninstallQueryDesc(socket, QueryMatch{kQueryKey, 2, 0, 0}, &old, "test"), 1);
    EXPECT_EQ(old.ReqID, 102);
    EXPECT_EQ(UninstallQueryDesc(socket, QueryMatch{kQueryKey, 2, 0, 0}, &old, "test"), 0);
    EXPECT_EQ(InstallQueryDesc(socket + 1, &old, "test"), 1);  // no such conversation
}

TEST(QVRegistryLists, ClassTable) {
    // Classes outside 0 to 6999 are ignored when set and read as 0, so callers need no range check
    // of their own.
    for (long cls : {-1L, 7000L, 100000L}) {
        SetEntityRecorder(cls);
        EXPECT_EQ(GetEntityRecorder(cls), 0) << cls;
    }
    // 0 and 6999 are the two ends of the accepted range. Each class is reset after use because the
    // table is shared by the whole process.
    for (long cls : {0L, 6999L, 705L}) {
        EXPECT_EQ(GetEntityRecorder(cls), 0);
        SetEntityRecorder(cls);
        EXPECT_EQ(GetEntityRecorder(cls), 1);
        ResetEntityRecorder(cls);
        EXPECT_EQ(GetEntityRecorder(cls), 0);
    }
}

}  // namespace
