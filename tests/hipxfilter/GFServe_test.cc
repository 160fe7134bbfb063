// The key filter on a serving engine: the gateway peer connects as a client, logs in and
// subscribes naming a key filter; filter values then change the set of the bound filter, and the
// added objects (as the record store holds them) and the removed keys reach the subscriber at once.
// The module is created once per process: the tests run in their order.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "GCEngineFixture.h"
#include "GCServeFixture.h"
#include "GCServeSide.h"
#include "GFFixture.h"
#include "GatewayPeerProcess.h"
#include "HostHeap.h"
#include "MLHooks.h"
#include "PRArgs.h"

namespace {

using namespace gctest;
using namespace gcserve;
using namespace std::chrono_literals;

constexpr unsigned long kRefusedId = 7;   // the access module never shows this quote
constexpr unsigned long kVanishId = 8;    // reading this quote takes the user's filters away

std::vector<QuoteRec>& Records() {
    static std::vector<QuoteRec> r;
    return r;
}

// The record store: the quote of the number in the key, deleted when its price is negative.
long ReadEQ(long ClassID, long, void* Record, unsigned long* TS, long* Deleted) {
    if (ClassID != kQuoteID) return 1;
    auto* want = static_cast<QuoteRec*>(Record);
    for (const QuoteRec& q : Records())
        if (q.Id == want->Id) {
            *want = q;
            TS[0] = 400;
            TS[1] = q.Id;
            *Deleted = q.Px < 0;
            return 0;
        }
    return 1;
}

// The access module: refuses one quote, and for another drops the user's filters as a module
// run by the check might.
long CheckAccess(GA_CheckActionEnum Action, GCUSERDESCPtr User, long entityID, void* Entity) {
    if (Action != GA_Read || entityID != kQuoteID || Entity == nullptr) return 1;
    const auto* q = static_cast<const QuoteRec*>(Entity);
    if (q->Id == kVanishId && User != nullptr && User->FilterFactory != nullptr) {
        DestroyFilterFactory(User->FilterFactory);
        User->FilterFactory = nullptr;
        User->Filter = nullptr;
    }
    return q->Id == kRefusedId ? 0 : 1;
}
ProchipxaccRec gAccessTable{CheckAccess, AcceptLogin};

// A logged-in user with a key filter on quotes, subscribed by key 1 through the filter.
struct Bound {
    Client c;
    GCUSERDESCPtr user = nullptr;
    unsigned long filterID = 0;
    unsigned long subscribeKey = 0;
    unsigned long socket = 0;

    explicit Bound(const std::string& name, int cid) {
        if (c.Ask("login100 user=" + name + " cid=" + std::to_string(cid), 101).at("Result") != "0") return;
        user = GCFindUserByName(const_cast<char*>(name.c_str()));
        if (user == nullptr) return;
        // As the served create request does: the filter, then the check with the user naming it.
        user->FilterFactory = CreateFilterFactory();
        FHandle f = CreateFilter(user->FilterFactory, &filterID, 1, const_cast<char*>("keys"));
        user->Filter = f;
        GC_FILTER_CREATE_REQRec create{};
        create.SIB.ClassID = kQuoteID;
        create.SIB.FilterType = 1;
        if (GFCheckAccess(GA_Filter, user, GC_FILTER_CREATE_REQ_ID, &create) != 0) return;
        const auto start = c.Ask("sub120 class=500 ftype=1 qtype=0 keyno=1 filter=" + std::to_string(filterID) +
                                     " channel=" + std::to_string(c.channel),
                                 121);
        if (start.at("Result") != "0") return;
        subscribeKey = std::stoul(start.at("SubscribeKey"));
        SubscribeUserPtr su = GCGetSubscribeUserE(kOwner, kQuoteID, subscribeKey, nullptr);
        if (su != nullptr) socket = su->ConnID & 0xFFFF;
    }
    bool Ok() const { return socket != 0; }
    // A set request of the user's filter, as the served request hands it to the check.
    long Set(const std::string& value) {
        GCUSERDESCPtr u = GCFindUserByName(user->U.UserName);
        if (u == nullptr) return -1;
        u->Filter = GetFilter(u->FilterFactory, filterID);
        GC_FILTER_SET_REQRec req = gftest::SetRequestOf(value, socket);
        req.SIB.FilterID = filterID;
        return GFCheckAccess(GA_Filter, u, GC_FILTER_SET_REQ_ID, &req);
    }
};

std::string HexOf(const void* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        const auto b = static_cast<const unsigned char*>(p)[i];
        out.push_back(d[b >> 4]);
        out.push_back(d[b & 15]);
    }
    return out;
}

TEST(KeyFilterServed, TheEngineListensWithTheFilterInstalled) {
    // The timer service only hands out identifiers: no test here ticks the image pumps.
    ASSERT_NO_FATAL_FAILURE(StartEngineWithTimers());
    ASSERT_NO_FATAL_FAILURE(RegisterOwnerAndAccess(&gAccessTable));
    static SkeletonPtr none = nullptr;
    ASSERT_EQ(MLRegisterModuleExt(1, const_cast<char*>("Store"), &none, nullptr, RecordCall, nullptr, nullptr,
                                  &RecordStoreReading(ReadEQ)),
              1);
    Listen();
    ASSERT_EQ(GCGAg(), &gAccessTable);
    EXPECT_EQ(InstallHipxFilter(), 0);
    EXPECT_NE(GCGAg(), &gAccessTable);
}

TEST(KeyFilterServed, AddsSendTheStoredObjectAndDeletesTheKey) {
    Records() = {{5, 5.5, "FIVE"}, {6, -1.0, "GONE"}, {kRefusedId, 7.5, "SEVEN"}};
    Bound b("keyf", 41);
    ASSERT_TRUE(b.Ok());
    // The subscription bound the filter and chose its key.
    FHandle f = GetFilter(b.user->FilterFactory, b.filterID);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(GetFilterSubscribeKey(f), b.subscribeKey);
    const std::string boundKey = std::to_string(b.subscribeKey | 0x80000000UL);

    ASSERT_EQ(b.Set("A!1!5\t"), 0);
    const auto add = b.c.peer.Recv(124);
    ASSERT_FALSE(add.empty());
    EXPECT_EQ(add.at("SubscribeKey"), boundKey);
    EXPECT_EQ(add.at("ClassID"), "500");
    EXPECT_EQ(add.at("KeyID"), "1");
    EXPECT_EQ(add.at("CA"), "0");
    EXPECT_EQ(add.at("TS.DateTime"), "400");
    EXPECT_EQ(add.at("TS.Prog"), "5");
    // The stored object, whole: number, price and name.
    EXPECT_EQ(add.at("obj").substr(0, 24), "00000005" "4016000000000000");
    EXPECT_NE(add.at("obj").find(HexOf("FIVE", 4)), std::string::npos);

    ASSERT_EQ(b.Set("D!1!5\t"), 0);
    const auto del = b.c.peer.Recv(124);
    ASSERT_FALSE(del.empty());
    EXPECT_EQ(del.at("SubscribeKey"), boundKey);
    EXPECT_EQ(del.at("CA"), "1");
    EXPECT_EQ(del.at("TS.DateTime"), "0");
    // The key alone: the number, the rest zero.
    EXPECT_EQ(del.at("obj").substr(0, 24), "00000005" "0000000000000000");

    // Not stored, deleted in the store, refused by the earlier check: the set changes, nothing is sent.
    ASSERT_EQ(b.Set("A!1!4\tA!1!6\tA!1!7\t"), 0);
    EXPECT_TRUE(b.c.peer.Wait("RECV 124", 300ms).empty());
    GCUSERDESCPtr u = GCFindUserByName(const_cast<char*>("keyf"));
    ASSERT_NE(u, nullptr);
    u->Filter = GetFilter(u->FilterFactory, b.filterID);
    QuoteRec seven{kRefusedId, 0, ""};
    EXPECT_EQ(GFCheckAccess(GA_Read, u, kQuoteID, &seven), 0);  // the earlier check still refuses it
    QuoteRec four{4, 0, ""};
    EXPECT_EQ(GFCheckAccess(GA_Read, u, kQuoteID, &four), 1);
}

TEST(KeyFilterServed, RecordsNamingAnotherObjectSendNothing) {
    Records() = {{5, 5.5, "FIVE"}};
    Bound b("keyother", 44);
    ASSERT_TRUE(b.Ok());
    // Each text reads as quote 5 but is not its entry: adding it does not let quote 5 through.
    ASSERT_EQ(b.Set("A!1!5x\tA!2!5\tA!1!05\t"), 0);
    EXPECT_TRUE(b.c.peer.Wait("RECV 124", 300ms).empty());
    GCUSERDESCPtr u = GCFindUserByName(const_cast<char*>("keyother"));
    ASSERT_NE(u, nullptr);
    u->Filter = GetFilter(u->FilterFactory, b.filterID);
    QuoteRec five{5, 0, ""};
    EXPECT_EQ(GFCheckAccess(GA_Read, u, kQuoteID, &five), 0);

    ASSERT_EQ(b.Set("A!1!5\t"), 0);
    const auto add = b.c.peer.Recv(124);
    ASSERT_FALSE(add.empty());
    EXPECT_EQ(add.at("CA"), "0");
    // Deleting those other entries leaves quote 5 in the set: the subscriber keeps it.
    ASSERT_EQ(b.Set("D!1!5x\tD!2!5\tD!1!05\t"), 0);
    EXPECT_TRUE(b.c.peer.Wait("RECV 124", 300ms).empty());
    u = GCFindUserByName(const_cast<char*>("keyother"));
    ASSERT_NE(u, nullptr);
    u->Filter = GetFilter(u->FilterFactory, b.filterID);
    EXPECT_EQ(GFCheckAccess(GA_Read, u, kQuoteID, &five), 1);
}

TEST(KeyFilterServed, AFilterTakenAwayMidRequestEndsIt) {
    Records() = {{kVanishId, 8.5, "EIGHT"}, {9, 9.5, "NINE"}};
    Bound b("keyvanish", 42);
    ASSERT_TRUE(b.Ok());
    // The check of the first add takes the filter away: the second record is never read.
    EXPECT_EQ(b.Set("A!1!8\tA!1!9\t"), 0);
    EXPECT_TRUE(b.c.peer.Wait("RECV 124", 300ms).empty());
    GCUSERDESCPtr u = GCFindUserByName(const_cast<char*>("keyvanish"));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->FilterFactory, nullptr);
}

TEST(KeyFilterServed, UnboundFiltersOnlyChangeTheirSet) {
    Records() = {{5, 5.5, "FIVE"}};
    Client c;
    ASSERT_EQ(c.Ask("login100 user=keyunbound cid=43", 101).at("Result"), "0");
    GCUSERDESCPtr u = GCFindUserByName(const_cast<char*>("keyunbound"));
    ASSERT_NE(u, nullptr);
    u->FilterFactory = CreateFilterFactory();
    unsigned long id = 0;
    u->Filter = CreateFilter(u->FilterFactory, &id, 1, const_cast<char*>("keys"));
    GC_FILTER_CREATE_REQRec create{};
    create.SIB.ClassID = kQuoteID;
    ASSERT_EQ(GFCheckAccess(GA_Filter, u, GC_FILTER_CREATE_REQ_ID, &create), 0);
    GC_FILTER_SET_REQRec req = gftest::SetRequestOf("A!0!5\t", 1);
    EXPECT_EQ(GFCheckAccess(GA_Filter, u, GC_FILTER_SET_REQ_ID, &req), 0);
    EXPECT_TRUE(c.peer.Wait("RECV 124", 300ms).empty());
    // Key 0 until a subscription names one: the object's key under that number.
    SkeletonPtr app = AppDict();
    ObjPtr quote = SKFindObj(app, nullptr, kQuoteID);
    ASSERT_NE(quote, nullptr);
    QuoteRec five{5, 0, ""};
    EXPECT_EQ(GFCheckAccess(GA_Read, u, kQuoteID, &five), 0);  // key 0 is no key of the class
}

}  // namespace

namespace {

// Filter requests served with the key filter in front of the access module (which answers 1 to
// any filter action it is passed): a key-filter create is judged on the filter it makes, so the
// user's earlier filter never decides it, and a refused one leaves the earlier one current.
TEST(KeyFilterServed, FilterRequestsOfAUser) {
    Client c;
    ASSERT_TRUE(c.Login("keyreqs", 44));
    GCUSERDESCPtr U = GCFindUserByName(const_cast<char*>("keyreqs"));
    ASSERT_NE(U, nullptr);
    // Two key filters in a row: each its own set, each the user's current one.
    unsigned long current = 0;
    for (int i = 0; i < 2; i++) {
        const auto made = c.Ask("filterreq create class=500 type=1 def=K", 128);
        ASSERT_EQ(made.at("Result"), "0") << i;
        current = std::stoul(made.at("FilterID"));
        U = GCFindUserByName(const_cast<char*>("keyreqs"));
        ASSERT_NE(U, nullptr);
        ASSERT_NE(U->Filter, nullptr);
        EXPECT_EQ(U->Filter, GetFilter(U->FilterFactory, current));
        EXPECT_EQ(U->FilterID, current);
        EXPECT_NE(GetFilterUPD(U->Filter), nullptr);
    }
    // Refused creates: the filter made for them is gone and the earlier one stays current.
    const struct {
        const char* cmd;
        const char* result;
    } refused[] = {
        {"filterreq create class=9999 type=1 def=K", "3"},  // no module owns the class
        {"filterreq create class=500 type=0 def=K", "1"},   // passed on to the access module
    };
    for (const auto& r : refused) {
        const auto answer = c.Ask(r.cmd, 128);
        EXPECT_EQ(answer.at("Result"), r.result) << r.cmd;
        U = GCFindUserByName(const_cast<char*>("keyreqs"));
        ASSERT_NE(U, nullptr);
        EXPECT_EQ(GetFilter(U->FilterFactory, std::stoul(answer.at("FilterID"))), nullptr) << r.cmd;
        EXPECT_EQ(U->FilterID, current) << r.cmd;
        EXPECT_EQ(U->Filter, GetFilter(U->FilterFactory, current)) << r.cmd;
    }
    // Set: the current key filter takes "R" and a tab (an XDR string of two bytes); an unknown id is 2.
    const std::string id = std::to_string(current);
    EXPECT_EQ(c.Ask("filterreq set id=" + id + " val=000000025209" + "0000", 130).at("Result"), "0");
    EXPECT_EQ(c.Ask("filterreq set id=999 val=00000000", 130).at("Result"), "2");
    // Destroy: the user no longer names it; a second destroy finds nothing.
    EXPECT_EQ(c.Ask("filterreq destroy id=" + id, 132).at("Result"), "0");
    U = GCFindUserByName(const_cast<char*>("keyreqs"));
    ASSERT_NE(U, nullptr);
    EXPECT_EQ(U->Filter, nullptr);
    EXPECT_EQ(U->FilterID, 0u);
    EXPECT_EQ(c.Ask("filterreq destroy id=" + id, 132).at("Result"), "1");
}

TEST(KeyFilterServed, FilterRequestsWithoutAUser) {
    Client c;
    const auto created = c.Ask("filterreq create class=500 type=1 def=X reqid=3", 128);
    EXPECT_EQ(created.at("FilterID"), "0");
    EXPECT_EQ(created.at("Result"), std::to_string(SIB_FilterFILTERNOTIMPL));  // refused, not done
    EXPECT_EQ(created.at("ReqID"), "3");
    EXPECT_EQ(c.Ask("filterreq set id=4 val=00000000", 130).at("Result"), std::to_string(SIB_FilterSetINVALIDFILTERID));
    EXPECT_EQ(c.Ask("filterreq destroy id=4", 132).at("Result"), "1");
}

// ---- What a hostile client can make the server hold through its filters -------------------------

// A filter value as the request carries it, in hex: the text as one XDR string.
std::string ValueHex(const std::string& text) {
    std::string xdr(4, '\0');
    for (int i = 0; i < 4; i++) xdr[static_cast<size_t>(i)] = static_cast<char>((text.size() >> (24 - 8 * i)) & 0xFF);
    xdr += text;
    xdr.resize((xdr.size() + 3) / 4 * 4, '\0');
    return HexOf(xdr.data(), xdr.size());
}

// As many key filters as a user may have cost the server little while they hold no keys.
TEST(KeyFilterServed, EmptyFiltersHoldLittle) {
    Client c;
    ASSERT_TRUE(c.Login("keymany", 45));
    const size_t before = qvtest::HeapInUse();
    const long filters = hipx::MaxFiltersPerUser();
    for (long i = 0; i < filters; i++)
        ASSERT_EQ(c.Ask("filterreq create class=500 type=1 def=K", 128).at("Result"), "0") << i;
    const size_t grown = qvtest::HeapInUse() - before;
    EXPECT_LT(grown, static_cast<size_t>(filters) * 8192) << grown;
}

// A client that adds keys of 1 KB, five to a request, is refused with 3 once its filter holds 256
// KB of them; the key it added first still lets its quote through, and the server holds little
// more than the keys.
TEST(KeyFilterServed, SetRequestsStopAtTheFilterBounds) {
    Records() = {{5, 5.5, "FIVE"}};
    Client c;
    ASSERT_TRUE(c.Login("keyflood", 46));
    const auto made = c.Ask("filterreq create class=500 type=1 def=K", 128);
    ASSERT_EQ(made.at("Result"), "0");
    const std::string id = made.at("FilterID");
    ASSERT_EQ(c.Ask("sub120 class=500 ftype=1 qtype=0 keyno=1 filter=" + id + " channel=" + std::to_string(c.channel),
                    121)
                  .at("Result"),
              "0");
    ASSERT_EQ(c.Ask("filterreq set id=" + id + " val=" + ValueHex("A!1!5\t"), 130).at("Result"), "0");
    const size_t before = qvtest::HeapInUse();
    const std::string filler(1024, 'Q');
    int accepted = 0, requests = 0;
    std::string result = "0";
    while (result == "0" && requests < 400) {
        std::string value;
        for (int k = 0; k < 5; k++) value += "A!1!" + std::to_string(requests * 5 + k) + filler + "\t";
        result = c.Ask("filterreq set id=" + id + " val=" + ValueHex(value), 130).at("Result");
        if (result == "0") accepted += 5;
        requests++;
    }
    EXPECT_EQ(result, "3");
    EXPECT_LE(accepted, 256 * 1024 / 1030);
    EXPECT_GE(accepted, 256 * 1024 / 1030 - 5);
    EXPECT_LT(qvtest::HeapInUse() - before, size_t{1} << 20);
    GCUSERDESCPtr u = GCFindUserByName(const_cast<char*>("keyflood"));
    ASSERT_NE(u, nullptr);
    u->Filter = GetFilter(u->FilterFactory, std::stoul(id));
    ASSERT_NE(u->Filter, nullptr);
    QuoteRec five{5, 0, ""}, six{6, 0, ""};
    EXPECT_EQ(GFCheckAccess(GA_Read, u, kQuoteID, &five), 1);
    EXPECT_EQ(GFCheckAccess(GA_Read, u, kQuoteID, &six), 0);
}

}  // namespace
