// The serving side end to end: the engine module listens ("-port"), the gateway peer connects as a
// client, logs in and subscribes; an owner module answers the image, an access module sees what
// the validation and the subscription checks hand it; timers are stepped by the test. The tests
// run in their order: the module is created once per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "GCEngineFixture.h"
#include "GCServeFixture.h"
#include "GCServeSide.h"
#include "GatewayPeerProcess.h"
#include "MLHooks.h"
#include "PRArgs.h"
#include "QVDT.h"
#include "QVEnc.h"
#include "FreshDir.h"

namespace {

using namespace gctest;
using namespace gcserve;
using namespace std::chrono_literals;

// An array rather than a pointer of unknown length; Logins sends it whole to ask for the keyed
// form and also its first 31 characters, so it must have at least that many.
constexpr char kMarker[] = QV_LOGIN_KEYED_MARKER;

// ---- The owner of class 500: answers an image of its records ------------------------------
std::vector<QuoteRec>& Records() {
    // One list serves both the owner's image and the store's lookup. It outlives each test, so a
    // test that depends on its contents sets or clears it before subscribing.
    static std::vector<QuoteRec> r;
    return r;
}
// Answers an image request in one go: the first stamp word stays 100 and the second counts the
// records, so two records go out as {100,1} and {100,2}. KeyID and UPD are passed through
// unchanged, to tie the replies to the request.
long OwnerUpdate(long MyModuleID, long ModuleID, long EntityID, long KeyID, LTUD UPD) {
    LTUD ts[2] = {100, 1};
    // The loop takes a copy, so the address handed to the reply is not that of an element of
    // Records().
    for (QuoteRec q : Records()) {
        MLUpdateMeEntityReply(MyModuleID, ModuleID, EntityID, &q, KeyID, ts, UPD);
        ts[1]++;
    }
    // The reply without a record and without a stamp closes the image. It is sent for an empty
    // list too, so tests that clear Records() still get their class idle.
    MLUpdateMeEntityReply(MyModuleID, ModuleID, EntityID, nullptr, KeyID, nullptr, UPD);
    return 0;
}

// ---- The access module: what it was handed ------------------------------------------------
struct Seen {
    std::string password, newPassword;
    unsigned long msgID = 0;
    // -1 until the first subscription check, so an unasked check cannot pass for one on a real
    // class.
    long subscribeClass = -1;
    unsigned long startRecordClass = 0;
};
// The module callbacks write here and the tests read it after the client has its answer. Nothing
// clears it between tests; Logins resets the password itself before each case.
Seen& Access() {
    static Seen s;
    return s;
}
// Notes what the login carried once the engine has prepared it, so the password seen here is
// already the decoded text. Only the exact name "refused" is turned down, and MultiAccess is set
// to 0 when the caller offers a place for it.
int IsValid(SIB_LOGIN_REQ_GARec* LR, DTUDWORD* MultiAccess) {
    Access().password = LR->SIB.Password;
    Access().newPassword = LR->NewPassword;
    Access().msgID = LR->MsgID;
    if (MultiAccess != nullptr) *MultiAccess = 0;
    return std::strcmp(LR->SIB.UserName, "refused") == 0 ? SIB_LoginInvalUSR : SIB_LoginOK;
}
// A subscription that the next read check removes, as a module run by a send might.
unsigned long& RemoveOnRead() {
    // Zero means that nothing is armed. That works because a subscribe key is never zero.
    static unsigned long key = 0;
    return key;
}
// Allows each action with 1 and uses two of them as probes. A read check may remove the armed
// subscription, which happens in the middle of a push; a subscribe check records the class it was
// asked about.
long CheckAccess(GA_CheckActionEnum Action, GCUSERDESCPtr, long entityID, void* Entity) {
    if (Action == GA_Read && RemoveOnRead() != 0) {
        GCUninstallUpdateEntity(kOwner, kQuoteID, RemoveOnRead());
        // Disarmed after use, so one push removes one subscription and later read checks pass
        // through.
        RemoveOnRead() = 0;
    }
    if (Action != GA_Subscribe) return 1;
    Access().subscribeClass = entityID;
    // For a subscription the entity is a block of longs whose fourth word holds the address of the
    // start record. Both the block and that word may be null, and then startRecordClass stays 0.
    const auto* block = static_cast<const long*>(Entity);
    // Cleared first, so the class left by an earlier subscription cannot satisfy a later check.
    Access().startRecordClass = 0;
    const auto* start = block != nullptr ? static_cast<const SIB_EXT_SUBSCRIBE_START_REQRec*>(MLPointerOfWord(block[3])) : nullptr;
    if (start != nullptr) Access().startRecordClass = start->ClassID;
    return 1;
}
// Holds the two callbacks the access module is registered with. It has static storage because its
// address is handed over once, in the first test, and the later tests still depend on it.
ProchipxaccRec gAccessTable{CheckAccess, IsValid};


// ---- The record store (module 1): the owner's records found again by number -------------
long ReadEQ(long ClassID, long, void* Record, unsigned long* TS, long* Deleted) {
    // The result 1 stands for "not found", for a foreign class as well as for an unknown number; 0
    // means that Record, TS and Deleted have been filled.
    if (ClassID != kQuoteID) return 1;
    // Record goes in as the key and comes out as the answer. Only its Id is compared: a request
    // with 5, 0 and "x" finds {5, 5.5, "FIVE"}.
    const auto* want = static_cast<const QuoteRec*>(Record);
    for (const QuoteRec& q : Records())
        if (q.Id == want->Id) {
            // Overwrites the caller's key values with the stored record. After this, want, which
            // points to the same memory, shows the found record too.
            std::memcpy(Record, &q, sizeof q);
            // The stamp is a fixed {400, 2}. A negative Px marks a deleted record: {6, -1, "GONE"}
            // is still found and returns 0, but with Deleted set to 1.
            TS[0] = 400;
            TS[1] = 2;
            *Deleted = q.Px < 0;
            return 0;
        }
    return 1;
}

// Sets up what the later tests rely on: the engine, the owner, the access module, the store and
// the open port. Run alone, a later test would have no server to connect to.
TEST(Serve, TheModuleListens) {
    // A failed ASSERT inside a helper returns only from that helper; this wrapper makes the test
    // stop as well instead of going on with half an engine.
    ASSERT_NO_FATAL_FAILURE(StartEngineWithTimers());
    ASSERT_NO_FATAL_FAILURE(RegisterOwnerAndAccess(&gAccessTable, RecordCall, OwnerUpdate));
    // Static, so the address given to the registration stays valid after this test returns.
    static SkeletonPtr none = nullptr;
    // The return value is the module's number. It must be 1, the number under which the engine is
    // to find the record store.
    ASSERT_EQ(MLRegisterModuleExt(1, const_cast<char*>("Store"), &none, nullptr, RecordCall, nullptr, nullptr,
                                  &RecordStoreReading(ReadEQ)),
              1);
    Listen();
    // The engine has picked up the access module registered above; without it the logins would not
    // reach IsValid.
    EXPECT_EQ(GCModuleAccessID(), kAccess);
    EXPECT_EQ(TraceCount("LISTEN: -addr ANY -port " + std::to_string(ListenPort()) + " OK"), 1);
}

// Runs a table of logins over one connection. The cases build on each other, because users
// accepted earlier stay logged in: "ALICE" gets result 4 since "alice" is already there, so names
// are matched without regard to case.
TEST(Serve, Logins) {
    Client c;
    ASSERT_GT(c.channel, 0);
    char plain[QVENC_HEX_SIZE], keyed[QVENC_HEX_SIZE], longer[QVENC_HEX_SIZE], newpwd[QVENC_HEX_SIZE];
    QVEncode("s3cret", plain);
    QVEncodeC("k3yed", keyed, 8);
    // Forty characters encode without trouble, but the login that sends them is to be refused with
    // 1 before the validation is asked.
    QVEncode(std::string(40, 'x').c_str(), longer);
    QVEncode("n3w", newpwd);
    // A cid of 70000 comes back as 4464, which is 70000 - 65536: only the low 16 bits survive. An
    // empty password means that the validation was asked and saw none, as against "-". Where pwd
    // and encpwd are both given, as for carol, the encrypted one counts.
    struct Case {
        std::string cmd;
        std::string result, cid;
        std::string password;  // what the validation saw; "-" when it was not asked
    } cases[] = {
        {"login100 user=alice cid=70000 pwd=plain reqid=5", "0", "4464", "plain"},
        {"login100 user=bob cid=5 revision=3", "3", "5", "-"},
        {"login100 user=ALICE cid=6", "4", "6", ""},
        {"login100 user=refused cid=11", "2", "11", ""},
        {std::string("login90 user=carol cid=7 pwd=ignored encpwd=") + plain + " newencpwd=" + newpwd, "0", "7", "s3cret"},
        {std::string("login90 user=dave cid=8 pwd=") + kMarker + " encpwd=" + keyed, "0", "8", "k3yed"},
        // The marker cut by one character: the unkeyed form, which does not read the keyed text.
        {std::string("login90 user=dan cid=12 pwd=") + std::string(kMarker, 31) + " encpwd=" + keyed, "1", "12", "-"},
        {"login90 user=emma cid=13 pwd=asis", "0", "13", "asis"},
        {std::string("login90 user=erin cid=9 encpwd=") + longer, "1", "9", "-"},
        {"login90 user=fred cid=10 encpwd=ZZ", "1", "10", "-"},
    };
    for (const Case& k : cases) {
        // Put back before each request. Without it a login refused early would show the password
        // of the case before: bob would seem to have sent "plain".
        Access().password = "-";
        const auto r = c.Ask(k.cmd, 101);
        EXPECT_EQ(r.at("Result"), k.result) << k.cmd;
        EXPECT_EQ(r.at("CID"), k.cid) << k.cmd;
        EXPECT_EQ(Access().password, k.password) << k.cmd;
    }
    // Holds what the last validated login brought, which is emma's; erin and fred were turned down
    // before the validation. She sent no new password, so carol's must not show up here.
    EXPECT_EQ(Access().newPassword, "");
    // The first login's answer names the request it answers.
    const auto again = c.Ask("login100 user=gina cid=14 reqid=77", 101);
    EXPECT_EQ(again.at("ReqID"), "77");
    // The answer states revision 2, whereas bob's request with revision 3 was refused in the
    // table.
    EXPECT_EQ(again.at("Revision"), "2");
    // A logoff of the connection's user is answered OK with the request's ReqID.
    const auto off = c.Ask("msg 110 CID=70000 ReqID=31", 111);
    EXPECT_EQ(off.at("Result"), "0");
    EXPECT_EQ(off.at("ReqID"), "31");
    // The request said 70000 and is cut to 16 bits just like the login's, so it finds alice under
    // 4464.
    EXPECT_EQ(off.at("CID"), "4464");
}

// No one has logged in on this connection, so there is no user to log off: the result is 1, but
// the request number still comes back.
TEST(Serve, AnEmptyConnectionLogsOffBad) {
    Client c;
    const auto off = c.Ask("msg 110 CID=3 ReqID=9", 111);
    EXPECT_EQ(off.at("Result"), "1");
    EXPECT_EQ(off.at("ReqID"), "9");
}

// Follows one subscription through its life: start, image, idle, live push, refused neighbours and
// stop. The second client is there to show that a key alone is not enough to stop a subscription.
TEST(Serve, SubscribeImageLiveAndStop) {
    Records() = {{1, 1.5, "ONE"}, {2, 2.5, "TWO"}};
    Client a, b;
    ASSERT_GT(a.channel, 0);
    ASSERT_GT(b.channel, 0);
    ASSERT_EQ(a.Ask("login100 user=suba cid=21", 101).at("Result"), "0");
    ASSERT_EQ(b.Ask("login100 user=subb cid=22", 101).at("Result"), "0");
    // A request names the channel of its own connection. The first row of the table below sends
    // channel=0 instead and is refused.
    const std::string ch = " channel=" + std::to_string(a.channel);
    auto start = a.Ask("sub120 class=500 ftype=0 qtype=0 ver=9 reqid=3" + ch, 121);
    ASSERT_EQ(start.at("Result"), "0");
    EXPECT_EQ(start.at("ResetClass"), "01");  // the owner's version 0 is not the client's 9
    EXPECT_EQ(start.at("ReqID"), "3");
    const std::string key = start.at("SubscribeKey");
    EXPECT_NE(key, "0");
    // The access check got an extended start record built from the request.
    EXPECT_EQ(Access().subscribeClass, kQuoteID);
    EXPECT_EQ(Access().startRecordClass, static_cast<unsigned long>(kQuoteID));
    // The image: the owner's records, then the class idle.
    TickTimers();
    // One message for each of the owner's two records. They come only after the timers were
    // stepped, because the image is sent by a timed pump and not by the subscribe request itself.
    for (int i = 0; i < 2; i++) {
        const auto rec = a.peer.Recv(124);
        ASSERT_FALSE(rec.empty());
        EXPECT_EQ(rec.at("SubscribeKey"), key);
    }
    const auto idle = a.peer.Recv(125);
    ASSERT_FALSE(idle.empty());
    EXPECT_EQ(idle.at("SubscribeKey"), key);
    // Live: an action of the owner reaches the subscriber with its key.
    QuoteRec q{3, 3.5, "THREE"};
    LTUD ts[2] = {200, 1};
    // No timer step follows: a live action is written to the connection within this call, unlike
    // the image.
    EXPECT_EQ(GCNotifyUpdate(kEngine, kOwner, EntityADD, kQuoteID, &q, 1, ts, nullptr), 0);
    const auto live = a.peer.Recv(124);
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live.at("SubscribeKey"), key);

    // Requests that must be refused while a good subscription to the same class exists. The large
    // flow type stands beside 7 to show that a value far out of range is turned down in the same
    // way as one just past the known ones.
    struct Bad {
        std::string cmd, result;
    } bad[] = {
        {"sub120 class=500 ftype=0 qtype=0 channel=0", "2"},
        {"sub120 class=500 ftype=4 qtype=0" + ch, "2"},  // masked incremental: the owner offers none
        {"sub120 class=500 ftype=7 qtype=0" + ch, "2"},  // no such flow type
        {"sub120 class=500 ftype=1094795585 qtype=0" + ch, "2"},
        {"sub120 class=500 ftype=0 qtype=9" + ch, "2"},  // no such query type
        {"sub120 class=999 ftype=0 qtype=0" + ch, "2"},  // nobody owns the class
    };
    for (const Bad& k : bad) EXPECT_EQ(a.Ask(k.cmd, 121).at("Result"), k.result) << k.cmd;
    // Another socket cannot stop it; its own can, once.
    EXPECT_EQ(b.Ask("stop122 class=500 key=" + key, 123).at("Result"), "2");
    // The refused stop must leave the subscription installed, not merely report an error.
    EXPECT_NE(GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(key), nullptr), nullptr);
    EXPECT_EQ(a.Ask("stop122 class=500 key=" + key, 123).at("Result"), "0");
    EXPECT_EQ(GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(key), nullptr), nullptr);
    EXPECT_EQ(a.Ask("stop122 class=500 key=" + key, 123).at("Result"), "2");
}

// Sets the key counter by hand to reach its edges. Flow type 1 is used throughout and the test
// steps no timers, since only the keys in the answers matter.
TEST(Serve, SubscribeKeysSkipZeroAndKeysInUse) {
    Records().clear();
    Client a;
    ASSERT_EQ(a.Ask("login100 user=keys cid=23", 101).at("Result"), "0");
    const std::string ch = " channel=" + std::to_string(a.channel);
    // 2147483647 is 2^31 - 1, the largest key given. The next one wraps to 0, which is skipped,
    // giving 1. Bit 31 thus stays clear in subscribe keys; OneInstanceAskedAgain shows it set on
    // single answers.
    hipx::SetNextSubscribeKey(2147483647UL);
    const auto first = a.Ask("sub120 class=500 ftype=1 qtype=0" + ch, 121);
    EXPECT_EQ(first.at("SubscribeKey"), "2147483647");
    const auto second = a.Ask("sub120 class=500 ftype=1 qtype=0" + ch, 121);
    EXPECT_EQ(second.at("SubscribeKey"), "1");  // 0 is never given
    // Sets the counter back onto a key that the second subscription still holds, so the search has
    // to step on to 2.
    hipx::SetNextSubscribeKey(1);
    const auto third = a.Ask("sub120 class=500 ftype=1 qtype=0" + ch, 121);
    EXPECT_EQ(third.at("SubscribeKey"), "2");  // 1 is in use
    // The connection goes: its subscriptions with it.
    a.peer.Cmd("disconnect");
    // The server learns of the disconnect only while its connections are served, so the test pumps
    // until key 2 has gone. The other two keys are then checked without waiting, as they must go
    // in the same step.
    ASSERT_TRUE(a.peer.PumpUntil([&] { return GCGetSubscribeUserE(kOwner, kQuoteID, 2, nullptr) == nullptr; }));
    EXPECT_EQ(GCGetSubscribeUserE(kOwner, kQuoteID, 1, nullptr), nullptr);
    EXPECT_EQ(GCGetSubscribeUserE(kOwner, kQuoteID, 2147483647UL, nullptr), nullptr);
}

// Puts three subscribers with different flow types on one class and pushes once. The plain one
// must get message 124 with the whole record, the masked and the incremental one message 92 each.
TEST(Serve, EachFormOfAPushIsBuiltForItsSubscribers) {
    Records().clear();
    Client a;
    ASSERT_EQ(a.Ask("login100 user=forms cid=24", 101).at("Result"), "0");
    const std::string ch = " channel=" + std::to_string(a.channel);
    const std::string plain = a.Ask("sub120 class=500 ftype=0 qtype=0" + ch, 121).at("SubscribeKey");
    // The mask is 64 hex digits, which makes 32 bytes with each bit set, so no field is left out
    // by the mask.
    const std::string masked =
        a.Ask("sub120 class=500 ftype=2 qtype=0 mask=" + std::string(64, 'f') + ch, 121).at("SubscribeKey");
    // Looked up for its Protocol and ConnID, which the direct installation below needs to attach
    // its subscriber to the same client connection.
    SubscribeUserPtr first = GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(plain), nullptr);
    ASSERT_NE(first, nullptr);
    // The incremental form, installed as the request would once the owner offers it.
    SubscribeFilterInfoRec inc{};
    inc.FType = SIB_SubscribeMaskedIncFlowAll;
    inc.QType = SIB_QTypeAll;
    inc.ClassID = kQuoteID;
    std::memset(inc.SubMask, 0xFF, sizeof inc.SubMask);
    long from[2] = {0, 0};
    // Returns the new subscriber's key, or 0 if nothing was installed. The trailing null means
    // that no filter is attached.
    const unsigned long incKey =
        GCInstallUpdateEntity(static_cast<long>(first->Protocol), static_cast<long>(first->ConnID), kOwner, from, &inc, 2, nullptr);
    ASSERT_NE(incKey, 0UL);
    TickTimers();
    // Takes the three idles, one for each subscriber, off the connection before the push, so that
    // only the push remains to be read.
    for (int i = 0; i < 3; i++) ASSERT_FALSE(a.peer.Recv(125).empty());
    QuoteRec q{9, 9.5, "NINE"};
    LTUD ts[2] = {300, 1};
    EXPECT_EQ(GCNotifyUpdate(kEngine, kOwner, EntityADD, kQuoteID, &q, 1, ts, nullptr), 0);
    const auto whole = a.peer.Recv(124);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.at("SubscribeKey"), plain);
    std::vector<std::string> keys;
    for (int i = 0; i < 2; i++) {
        const auto m = a.peer.Recv(92);
        ASSERT_FALSE(m.empty());
        keys.push_back(m.at("SubscribeKey"));
    }
    // The test does not depend on which of the two masked forms is sent first, so both lists are
    // sorted before they are compared. They hold strings, and both are sorted as such.
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> want{masked, std::to_string(incKey)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
}

// Stops the subscription before any timer step, so its image has not been sent, and then plays the
// owner's late answer by hand.
TEST(Serve, AnImageAnswerForAGoneSubscriptionIsIgnored) {
    Records() = {{5, 5.5, "FIVE"}};
    Client a;
    ASSERT_EQ(a.Ask("login100 user=gone cid=25", 101).at("Result"), "0");
    const std::string ch = " channel=" + std::to_string(a.channel);
    const std::string key = a.Ask("sub120 class=500 ftype=0 qtype=0" + ch, 121).at("SubscribeKey");
    ASSERT_EQ(a.Ask("stop122 class=500 key=" + key, 123).at("Result"), "0");
    // The owner answers late, naming the subscription that went.
    QuoteRec q{5, 5.5, "FIVE"};
    LTUD ts[2] = {100, 1};
    // The reply names its subscription through this word; it holds the key that was just
    // uninstalled.
    LTUD which = static_cast<LTUD>(std::stoul(key));
    EXPECT_EQ(GCNotifyUpdateMe(kOwner, kEngine, EntityADD, kQuoteID, &q, 1, ts, &which), 0);
    // The closing reply without a record is tried too, as it would otherwise bring a class idle.
    // Both calls return 0: an answer nobody waits for is not an error to the owner.
    EXPECT_EQ(GCNotifyUpdateMe(kOwner, kEngine, EntityADD, kQuoteID, nullptr, 1, ts, &which), 0);
    TickTimers();
    // Nothing may arrive. The first wait gives a stray message time to come in; after that a short
    // one is enough for the other type.
    EXPECT_TRUE(a.peer.Wait("RECV 124", 300ms).empty());
    EXPECT_TRUE(a.peer.Wait("RECV 125", 10ms).empty());
}

// An installation that fails must leave nothing behind. A pump is a timer, so the number of timers
// before and after shows whether one was left over.
TEST(Serve, APumpWithoutItsSubscriberIsNotKept) {
    Client a;
    ASSERT_EQ(a.Ask("login100 user=nokey cid=26", 101).at("Result"), "0");
    const std::string key = a.Ask("sub120 class=500 ftype=1 qtype=0 channel=" + std::to_string(a.channel), 121).at("SubscribeKey");
    // This valid subscription only supplies the protocol and connection for the direct
    // installations below.
    SubscribeUserPtr su = GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(key), nullptr);
    ASSERT_NE(su, nullptr);
    const size_t timers = Timers().size();
    // A key range on a key the class does not have: the subscriber is refused, so is its pump.
    SubscribeFilterInfoRec r{};
    r.FType = SIB_SubscribeFlowAll;
    r.QType = SIB_QTypeGT;
    r.ClassID = kQuoteID;
    r.KeyNo = 99;
    // Only the first bound is given a length. The record was zero-filled, so the second bound is
    // missing, which the range query further down depends on.
    r.Key1Len = 4;
    long from[2] = {0, 0};
    EXPECT_EQ(GCInstallUpdateEntity(static_cast<long>(su->Protocol), static_cast<long>(su->ConnID), kOwner, from, &r, 2, nullptr),
              0UL);
    EXPECT_EQ(Timers().size(), timers);
    // A range on the class's key whose second bound is missing installs nothing either.
    r.KeyNo = 1;
    r.QType = SIB_QTypeBW;
    EXPECT_EQ(GCInstallUpdateEntity(static_cast<long>(su->Protocol), static_cast<long>(su->ConnID), kOwner, from, &r, 2, nullptr),
              0UL);
    EXPECT_EQ(Timers().size(), timers);
}

// Asks for single records through the store's ReadEQ instead of a subscription. A hit is sent as
// an ordinary class action; each kind of miss sends nothing and leaves its own trace line.
TEST(Serve, OneInstanceAskedAgain) {
    Records() = {{5, 5.5, "FIVE"}, {6, -1, "GONE"}};
    Client a;
    ASSERT_EQ(a.Ask("login100 user=again cid=27", 101).at("Result"), "0");
    // The stored record, whole: the key with bit 31.
    a.peer.Cmd("actionreq147 class=500 keyid=1 skey=7 obj=u32:5,dbl:0,str9:x");
    const auto got = a.peer.Recv(124);
    ASSERT_FALSE(got.empty());
    // The request's key 7 comes back as 7 + 2147483648 = 2147483655, so a client can tell this
    // answer from a push to a subscription.
    EXPECT_EQ(got.at("SubscribeKey"), std::to_string(7UL | 0x80000000UL));
    EXPECT_EQ(got.at("ClassID"), "500");
    // No such record, a deleted one, key values of another class, a class nobody owns: nothing sent.
    TraceLines().clear();
    // The order matters for the wait below: the four go over one connection, and the last one's
    // trace line shows that the earlier ones have been dealt with.
    for (const char* cmd : {"actionreq147 class=500 keyid=1 skey=7 obj=u32:4,dbl:0,str9:x",
                            "actionreq147 class=500 keyid=1 skey=7 obj=u32:6,dbl:0,str9:x",
                            "actionreq147 class=500 keyid=1 skey=7 objclass=501 obj=u32:5,dbl:0,str9:x",
                            "actionreq147 class=999 keyid=1 skey=7 obj=u32:5"})
        a.peer.Cmd(cmd);
    EXPECT_TRUE(a.peer.PumpUntil([] { return TraceCount("CLASS_ACTION_REQ FAIL GETSKELETON 999") == 1; }));
    EXPECT_TRUE(a.peer.Wait("RECV 124", 200ms).empty());
    // Each count belongs to one command: number 4 is not in the store, number 6 is found but
    // marked deleted, and the values sent for class 501 cannot be turned into a record of class
    // 500.
    EXPECT_EQ(TraceCount("CLASS_ACTION_REQ FAIL GET EQ 500"), 1);
    EXPECT_EQ(TraceCount("CLASS_ACTION_REQ ENTITY DELETED 500"), 1);
    EXPECT_EQ(TraceCount("CLASS_ACTION_REQ FAIL NET2MSG 500"), 1);
}

// In this generation one message, 102, both starts and stops: stype=0 starts and stype=1 stops the
// subscription named by skey. Its answers and pushes have message numbers of their own: 103, 104
// and 106.
TEST(Serve, FirstGenerationSubscribeAndStop) {
    Records() = {{8, 8.5, "EIGHT"}};
    Client a;
    ASSERT_EQ(a.Ask("login100 user=classic cid=28", 101).at("Result"), "0");
    const std::string ch = " channel=" + std::to_string(a.channel);
    const auto start = a.Ask("sub102 class=500 stype=0 ftype=0 qtype=0 reqid=4" + ch, 103);
    ASSERT_EQ(start.at("Result"), "0");
    EXPECT_EQ(start.at("SType"), "0");
    EXPECT_EQ(start.at("ReqID"), "4");
    const std::string key = start.at("SubscribeKey");
    TickTimers();
    EXPECT_EQ(a.peer.Recv(104).at("ClassID"), "500");  // the classic class action: no key on it
    EXPECT_EQ(a.peer.Recv(106).at("ClassID"), "500");
    const auto stop = a.Ask("sub102 class=500 stype=1 skey=" + key + ch, 103);
    EXPECT_EQ(stop.at("Result"), "0");
    EXPECT_EQ(stop.at("SubscribeKey"), key);
    EXPECT_EQ(GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(key), nullptr), nullptr);
    EXPECT_EQ(a.Ask("sub102 class=500 stype=5" + ch, 103).at("Result"), "2");  // neither start nor stop
}

// The flow type a client asks for can be replaced on the server, from a file or by a hook. The
// test looks at the installed subscriber, because the client's answer does not show the type used.
TEST(Serve, AForcedFlowTypeReplacesTheRequested) {
    // The file is looked up in the current directory, so the test moves there for the load and
    // must come back: the directory belongs to the whole process.
    const auto cwd = std::filesystem::current_path();
    {
        const qvtest::FreshDir dir("gcserveforce");
        ASSERT_FALSE(dir.Path().empty());
        std::filesystem::current_path(dir.Path());
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the next line reads it. Its one row maps class 500 to SIB_SubscribeFlowLast.
        std::ofstream("forcesub.txt") << "LOADENTITY\tSIB_EXT_SUBSCRIBE_START_REQ\nFIELDSEQ\tClassID\tFType\n"
                                         "\t\t\t500\tSIB_SubscribeFlowLast\nENDLOAD\n";
        subHashForceInit();
        std::filesystem::current_path(cwd);
    }
    ASSERT_TRUE(hipx::ForcedSubscriptionsEnabled());
    Records().clear();
    Client a;
    ASSERT_EQ(a.Ask("login100 user=forced cid=29", 101).at("Result"), "0");
    TraceLines().clear();
    const auto start = a.Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(a.channel), 121);
    ASSERT_EQ(start.at("Result"), "0");
    SubscribeUserPtr su = GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(start.at("SubscribeKey")), nullptr);
    ASSERT_NE(su, nullptr);
    // The request asked for flow type 0; what was installed is the type from the file.
    EXPECT_EQ(su->REQ.FType, SIB_SubscribeFlowLast);
    EXPECT_EQ(TraceCount("SUBSCRIBE SUBCLASSED CLASS:500"), 1);
    // An installed hook takes precedence over the file.
    GCSetGCChangeFlowTypeProc([](unsigned long, SIB_FLOWSUBSCRIBETYPEEnum, SIB_FLOWSUBSCRIBETYPEEnum* now) {
        *now = SIB_SubscribeMaskedFlowAll;
        return 1;
    });
    const auto hooked = a.Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(a.channel), 121);
    // Removed straight after the request and before the next ASSERT, which could leave the test
    // and let the hook act on the tests that follow.
    GCSetGCChangeFlowTypeProc(nullptr);
    ASSERT_EQ(hooked.at("Result"), "0");
    su = GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(hooked.at("SubscribeKey")), nullptr);
    ASSERT_NE(su, nullptr);
    EXPECT_EQ(su->REQ.FType, SIB_SubscribeMaskedFlowAll);
    EXPECT_EQ(su->Flags, 1UL);
    // The forced types are kept for the whole process. Left in place, they would change the later
    // tests that subscribe to class 500 with flow type 0 and wait for its image.
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    subHashForceInit();  // no file here: nothing forced any more
    std::filesystem::current_path(cwd);
}

// Three subscribers share the class, and CheckAccess uninstalls the middle one when the push asks
// for its first read check. A walk that held on to the next subscriber itself would then step onto
// a removed one.
TEST(Serve, ASubscriberRemovedDuringAPushIsSkipped) {
    Records().clear();
    Client a;
    ASSERT_EQ(a.Ask("login100 user=midwalk cid=30", 101).at("Result"), "0");
    const std::string ch = " channel=" + std::to_string(a.channel);
    std::vector<std::string> keys;
    for (int i = 0; i < 3; i++) keys.push_back(a.Ask("sub120 class=500 ftype=0 qtype=0" + ch, 121).at("SubscribeKey"));
    TickTimers();
    // The idles are read first, so that the images are finished and the messages counted below
    // come from the push alone.
    for (int i = 0; i < 3; i++) ASSERT_FALSE(a.peer.Recv(125).empty());
    // The first send removes the second subscriber; the walk goes on by key.
    RemoveOnRead() = std::stoul(keys[1]);
    QuoteRec q{10, 1.0, "TEN"};
    LTUD ts[2] = {500, 1};
    EXPECT_EQ(GCNotifyUpdate(kEngine, kOwner, EntityADD, kQuoteID, &q, 1, ts, nullptr), 0);
    // Zero again shows that the read check did run and did the removal; otherwise the test would
    // prove nothing.
    EXPECT_EQ(RemoveOnRead(), 0UL);
    EXPECT_EQ(GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(keys[1]), nullptr), nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < 2; i++) {
        const auto m = a.peer.Recv(124);
        ASSERT_FALSE(m.empty());
        got.push_back(m.at("SubscribeKey"));
    }
    // Two messages have been read for three subscribers; a third would be the one for the removed
    // key.
    EXPECT_TRUE(a.peer.Wait("RECV 124", 200ms).empty());
    EXPECT_EQ(std::count(got.begin(), got.end(), keys[1]), 0);
}

// A module that stops a subscription when the envelope it handles is delivered.
unsigned long& StopOnDelivery() {
    static unsigned long key = 0;
    return key;
}
// Can be set as the handler of whichever envelope a test chooses as the moment to stop. With no
// key armed it does nothing, so leaving it installed does not disturb other tests.
long StopAtDelivery(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    if (const unsigned long key = StopOnDelivery(); key != 0) {
        // Cleared before the uninstall, so a delivery set off by the uninstall itself finds
        // nothing armed.
        StopOnDelivery() = 0;
        GCUninstallUpdateEntity(kOwner, kQuoteID, key);
    }
    return 0;
}

TEST(Serve, ASubscriptionStoppedByTheIdleDeliveryStillGetsItsIdle) {
    Records().clear();
    Client a;
    ASSERT_EQ(a.Ask("login100 user=idlestop cid=31", 101).at("Result"), "0");
    // Tells the engine to hand the first-generation idle to StopAtDelivery in the owner's name. It
    // is harmless until a key is armed, which happens only after the subscription exists.
    MLSetModuleHandler(kOwner, kEngine, GC_CLASS_IDLE_ID, StopAtDelivery);
    const std::string key = a.Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(a.channel), 121).at("SubscribeKey");
    ASSERT_NE(key, "0");
    // The first-generation idle is delivered before the second is sent: the pump is gone by then.
    StopOnDelivery() = std::stoul(key);
    TickTimers();
    EXPECT_EQ(StopOnDelivery(), 0UL);
    EXPECT_EQ(GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(key), nullptr), nullptr);
    // The idle still carries the key and the class, although the subscription they belong to was
    // uninstalled before the message went out.
    const auto idle = a.peer.Recv(125);
    ASSERT_FALSE(idle.empty());
    EXPECT_EQ(idle.at("SubscribeKey"), key);
    EXPECT_EQ(idle.at("ClassID"), "500");
}

// Calls the two login handlers directly on records the test owns, because only then can the
// request's memory be looked at after the handler has returned.
TEST(Serve, TheSecretsOfAnAnsweredLoginAreWipedFromTheReceivedRequest) {
    // Refused for its revision on a connection that is not there: answered and handed on all the same.
    const long prot = GCGetProtID(GC_OSPTCP);
    const long nowhere = 0x7777;
    SIB_LOGIN_REQRec plain{};
    // The same revision that gets bob refused in Logins, so no user is created by this call.
    plain.Revision = 3;
    std::strcpy(plain.UserName, "wipe");
    std::strcpy(plain.Password, "s3cret");
    GCMMsgLogin(prot, nowhere, &plain, sizeof plain);
    EXPECT_STREQ(plain.UserName, "wipe");
    // Compares the whole field, not just up to the first zero: overwriting only the first
    // character would make it look empty as a C string while the rest of the secret remained.
    EXPECT_EQ(std::string(plain.Password, sizeof plain.Password), std::string(sizeof plain.Password, '\0'));
    SIB_LOGIN_EXT_REQRec ext{};
    ext.Revision = 3;
    std::strcpy(ext.UserName, "wipe");
    std::strcpy(ext.Password, "s3cret");
    std::strcpy(ext.NewPassword, "n3w");
    std::strcpy(ext.EncryptedPassword, "ABCDEF");
    std::strcpy(ext.NewEncryptedPassword, "012345");
    std::strcpy(ext.AuthToken, "t0ken");
    GCMMsgLoginExt(prot, nowhere, &ext, sizeof ext);
    EXPECT_STREQ(ext.UserName, "wipe");
    // The strings are built with the full field sizes, so embedded zeros count as characters.
    // Finding none other than zero means that the field was wiped to its end.
    for (const std::string& field : {std::string(ext.Password, sizeof ext.Password),
                                    std::string(ext.NewPassword, sizeof ext.NewPassword),
                                    std::string(ext.EncryptedPassword, sizeof ext.EncryptedPassword),
                                    std::string(ext.NewEncryptedPassword, sizeof ext.NewEncryptedPassword),
                                    std::string(ext.AuthToken, sizeof ext.AuthToken)})
        EXPECT_EQ(field.find_first_not_of('\0'), std::string::npos);
}

// A subscriber's pump holds a pointer to its filter, while the filter belongs to a factory. The
// test checks that the pointer is cleared when the filter is destroyed, singly or with its
// factory, and that the subscription itself stays.
TEST(Serve, AnImagePumpForgetsItsFilterWhenTheFilterGoes) {
    Records().clear();
    Client a;
    ASSERT_EQ(a.Ask("login100 user=filtergone cid=32", 101).at("Result"), "0");
    const std::string key = a.Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(a.channel), 121).at("SubscribeKey");
    SubscribeUserPtr su = GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(key), nullptr);
    ASSERT_NE(su, nullptr);
    FFHandle ff = CreateFilterFactory();
    ASSERT_NE(ff, nullptr);
    unsigned long id = 0;
    // Both filters write their number into the same variable, which is fine here: they are told
    // apart by handle, and the number is not used.
    FHandle kept = CreateFilter(ff, &id, 1, const_cast<char*>("kept"));
    FHandle gone = CreateFilter(ff, &id, 1, const_cast<char*>("gone"));
    SubscribeFilterInfoRec r{};
    r.FType = SIB_SubscribeFlowAll;
    r.QType = SIB_QTypeAll;
    r.ClassID = kQuoteID;
    long from[2] = {0, 0};
    const unsigned long withKept =
        GCInstallUpdateEntity(static_cast<long>(su->Protocol), static_cast<long>(su->ConnID), kOwner, from, &r, 2, kept);
    const unsigned long withGone =
        GCInstallUpdateEntity(static_cast<long>(su->Protocol), static_cast<long>(su->ConnID), kOwner, from, &r, 2, gone);
    ASSERT_NE(withKept, 0UL);
    ASSERT_NE(withGone, 0UL);
    EXPECT_EQ(DestroyFilter(ff, gone), 0);
    SubscribeUserPtr g = GCGetSubscribeUserE(kOwner, kQuoteID, withGone, nullptr);
    SubscribeUserPtr k = GCGetSubscribeUserE(kOwner, kQuoteID, withKept, nullptr);
    ASSERT_TRUE(g != nullptr && g->D != nullptr && k != nullptr && k->D != nullptr);
    EXPECT_EQ(g->D->Filter, nullptr);
    // Destroying one filter must clear only the pumps that use it, so the neighbour from the same
    // factory keeps its own.
    EXPECT_EQ(k->D->Filter, kept);
    EXPECT_EQ(DestroyFilterFactory(ff), 0);
    // The kept filter was not destroyed singly; it went with its factory. Only the pointer in the
    // pump is looked at, as the handle is no longer usable.
    EXPECT_EQ(k->D->Filter, nullptr);
}

// A module that keeps its own value for a subscription through the answer's user block.
int& UserValuesKept() {
    static int n = 0;
    return n;
}
// The first word of the user block holds the address of a place where a module may leave a pointer
// of its own. The handler writes there and counts only when such a place was offered.
long KeepUserValue(long, long, EntityAction, long, void*, long, LTUD* user, LTUD*) {
    // Static, so the address stored in the subscription stays valid after the handler returns.
    static int mine = 0;
    if (auto** value = user != nullptr ? static_cast<void**>(MLPointerOfWord(user[0])) : nullptr) {
        *value = &mine;
        UserValuesKept()++;
    }
    return 0;
}

// The start request is delivered before its answer, and a handler of the request may stop the
// subscription in between. The answer must then not let a module write into the subscription that
// has gone.
TEST(Serve, AStartStoppedBeforeItsAnswerIsHandedOnTakesNoUserValue) {
    Records().clear();
    Client a;
    ASSERT_EQ(a.Ask("login100 user=startstop cid=33", 101).at("Result"), "0");
    MLSetModuleHandler(kOwner, kEngine, GC_EXT_SUBSCRIBE_START_REQ_ID, StopAtDelivery);
    MLSetModuleHandler(kOwner, kEngine, GC_EXT_SUBSCRIBE_START_RES_ID, KeepUserValue);
    // Fixing the next key lets the test arm the stop before the subscription exists, since the key
    // would otherwise be known only from the answer.
    hipx::SetNextSubscribeKey(4000);
    StopOnDelivery() = 4000;
    UserValuesKept() = 0;
    const auto start = a.Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(a.channel), 121);
    EXPECT_EQ(start.at("SubscribeKey"), "4000");
    EXPECT_EQ(StopOnDelivery(), 0UL);
    EXPECT_EQ(GCGetSubscribeUserE(kOwner, kQuoteID, 4000, nullptr), nullptr);
    // The answer's handler was still offered a place to write, even though the subscription was
    // gone, so modules need not treat this case specially.
    EXPECT_EQ(UserValuesKept(), 1);
    // A start that stays keeps the value where the subscription holds it.
    const std::string key = a.Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(a.channel), 121).at("SubscribeKey");
    SubscribeUserPtr su = GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(key), nullptr);
    ASSERT_NE(su, nullptr);
    // This time no stop was armed, so the pointer left by KeepUserValue is found in the installed
    // subscriber.
    EXPECT_NE(su->UPD, nullptr);
    EXPECT_EQ(UserValuesKept(), 2);
}

// ---- What the engine delivers to the other modules: every envelope, its bytes kept ----------
struct Delivered {
    long cls;
    std::string bytes;
};
std::vector<Delivered>& Envelopes() {
    static std::vector<Delivered> e;
    return e;
}
// Takes the size to copy from the class's description in the engine's skeleton. A class that is
// not described there, or a delivery without an entity, is passed over.
long RecordEnvelope(long, long, EntityAction, long EntityID, void* Entity, long, LTUD*, LTUD*) {
    ObjPtr obj = SKFindObj(GCSkeleton(), nullptr, EntityID);
    if (obj != nullptr && Entity != nullptr) Envelopes().push_back({EntityID, std::string(static_cast<char*>(Entity), obj->ObjSize)});
    return 0;
}
// Gives the recorded envelopes of one class in the order of delivery. The size must match the type
// as well, so a wrong pairing of type and class shows up as a missing envelope rather than as
// misread fields.
template <class Envelope>
std::vector<Envelope> EnvelopesOf(long cls) {
    std::vector<Envelope> out;
    for (const Delivered& d : Envelopes())
        if (d.cls == cls && d.bytes.size() == sizeof(Envelope)) {
            Envelope e;
            // Copied out, because bytes inside a string need not be aligned for the envelope type.
            // This requires Envelope to be a plain record.
            std::memcpy(&e, d.bytes.data(), sizeof e);
            out.push_back(e);
        }
    return out;
}
// A connection number packs the channel into the bits from 16 up and the socket into the low 16:
// 0x00030102 is channel 3, socket 258.
template <class Envelope>
bool OnConnection(const Envelope& e, unsigned long conn) {
    return e.SocketID == (conn & 0xFFFF) && e.ChannelID == (conn >> 16);
}

// Subscribes one client in each generation and checks two sides at once: on the wire a client gets
// only its own generation's messages, while the other modules are handed the envelopes of both.
TEST(Serve, UnderDoubleNotifyEachSubscriberGetsItsOwnFormAndBothGenerationsAreDelivered) {
    ASSERT_EQ(GCDoubleNotify(), 1);  // a vector was given without "-nodoublenotify"
    Records() = {{11, 1.0, "ELEVEN"}};
    Client a, b;
    ASSERT_EQ(a.Ask("login100 user=twina cid=41", 101).at("Result"), "0");
    ASSERT_EQ(b.Ask("login100 user=twinb cid=42", 101).at("Result"), "0");
    // The handlers are set before the first subscription, and the list is emptied after the
    // logins, so the counts below cover one step at a time.
    for (long cls : {GC_SUBSCRIBE_REQ_ID, GC_SUBSCRIBE_RES_ID, GC_EXT_SUBSCRIBE_START_REQ_ID, GC_EXT_SUBSCRIBE_START_RES_ID,
                     GC_EXT_SUBSCRIBE_STOP_REQ_ID, GC_EXT_SUBSCRIBE_STOP_RES_ID, GC_CLASS_IDLE_ID, GC_EXT_CLASS_IDLE_ID})
        MLSetModuleHandler(kOwner, kEngine, cls, RecordEnvelope);
    Envelopes().clear();
    // A classic subscriber: its own pair, then the extended twins.
    const auto classic = a.Ask("sub102 class=500 stype=0 ftype=0 qtype=0 reqid=4 channel=" + std::to_string(a.channel), 103);
    ASSERT_EQ(classic.at("Result"), "0");
    const unsigned long kc = std::stoul(classic.at("SubscribeKey"));
    SubscribeUserPtr sc = GCGetSubscribeUserE(kOwner, kQuoteID, kc, nullptr);
    ASSERT_NE(sc, nullptr);
    const unsigned long connA = sc->ConnID;
    EXPECT_EQ(static_cast<long>(connA >> 16), a.channel);
    {
        const auto req = EnvelopesOf<GC_SUBSCRIBE_REQRec>(GC_SUBSCRIBE_REQ_ID);
        const auto res = EnvelopesOf<GC_SUBSCRIBE_RESRec>(GC_SUBSCRIBE_RES_ID);
        const auto xreq = EnvelopesOf<GC_EXT_SUBSCRIBE_START_REQRec>(GC_EXT_SUBSCRIBE_START_REQ_ID);
        const auto xres = EnvelopesOf<GC_EXT_SUBSCRIBE_START_RESRec>(GC_EXT_SUBSCRIBE_START_RES_ID);
        ASSERT_EQ(req.size(), 1u);
        ASSERT_EQ(res.size(), 1u);
        ASSERT_EQ(xreq.size(), 1u);
        ASSERT_EQ(xres.size(), 1u);
        EXPECT_TRUE(OnConnection(req[0], connA) && OnConnection(res[0], connA));
        EXPECT_TRUE(OnConnection(xreq[0], connA) && OnConnection(xres[0], connA));
        EXPECT_EQ(req[0].SIB.ReqID, 4UL);
        EXPECT_EQ(res[0].SIB.SubscribeKey, kc);
        EXPECT_EQ(res[0].SIB.ReqID, 4UL);
        EXPECT_EQ(xreq[0].SIB.ClassID, static_cast<unsigned long>(kQuoteID));
        EXPECT_EQ(xreq[0].SIB.ChannelID, static_cast<unsigned short>(a.channel));
        EXPECT_EQ(xreq[0].SIB.FilterID, 0UL);
        EXPECT_EQ(xres[0].SIB.SubscribeKey, kc);
        EXPECT_EQ(static_cast<int>(xres[0].SIB.Result), SIB_SubscribeOK);
        // The request number 4 is on the classic pair only; the extended twin of the answer
        // carries 0.
        EXPECT_EQ(xres[0].SIB.ReqID, 0UL);
    }
    // An extended subscriber: its own pair, then the classic twins.
    Envelopes().clear();
    const auto ext = b.Ask("sub120 class=500 ftype=0 qtype=0 reqid=5 channel=" + std::to_string(b.channel), 121);
    ASSERT_EQ(ext.at("Result"), "0");
    const unsigned long ke = std::stoul(ext.at("SubscribeKey"));
    SubscribeUserPtr se = GCGetSubscribeUserE(kOwner, kQuoteID, ke, nullptr);
    ASSERT_NE(se, nullptr);
    const unsigned long connB = se->ConnID;
    {
        const auto xres = EnvelopesOf<GC_EXT_SUBSCRIBE_START_RESRec>(GC_EXT_SUBSCRIBE_START_RES_ID);
        const auto req = EnvelopesOf<GC_SUBSCRIBE_REQRec>(GC_SUBSCRIBE_REQ_ID);
        const auto res = EnvelopesOf<GC_SUBSCRIBE_RESRec>(GC_SUBSCRIBE_RES_ID);
        ASSERT_EQ(xres.size(), 1u);
        ASSERT_EQ(req.size(), 1u);
        ASSERT_EQ(res.size(), 1u);
        EXPECT_TRUE(OnConnection(xres[0], connB) && OnConnection(req[0], connB) && OnConnection(res[0], connB));
        EXPECT_EQ(xres[0].SIB.SubscribeKey, ke);
        EXPECT_EQ(xres[0].SIB.ReqID, 5UL);
        EXPECT_EQ(static_cast<int>(req[0].SIB.SType), SIB_SubscribeSTART);
        // The twin of the request has no key, because a request is made before one is given; the
        // twin of the answer carries the real one.
        EXPECT_EQ(req[0].SIB.SubscribeKey, 0UL);
        EXPECT_EQ(req[0].SIB.ClassID, static_cast<unsigned long>(kQuoteID));
        EXPECT_EQ(static_cast<int>(res[0].SIB.SType), SIB_SubscribeSTART);
        EXPECT_EQ(res[0].SIB.SubscribeKey, ke);
        EXPECT_EQ(static_cast<int>(res[0].SIB.Result), SIB_SubscribeOK);
    }
    // The image: each subscriber its own messages on the wire, both idle envelopes for each.
    Envelopes().clear();
    TickTimers();
    EXPECT_EQ(a.peer.Recv(104).at("ClassID"), "500");
    EXPECT_EQ(a.peer.Recv(106).at("ClassID"), "500");
    EXPECT_EQ(b.peer.Recv(124).at("SubscribeKey"), std::to_string(ke));
    EXPECT_EQ(b.peer.Recv(125).at("SubscribeKey"), std::to_string(ke));
    const auto idles = EnvelopesOf<GC_CLASS_IDLERec>(GC_CLASS_IDLE_ID);
    const auto xidles = EnvelopesOf<GC_EXT_CLASS_IDLERec>(GC_EXT_CLASS_IDLE_ID);
    // Two subscribers make two idles in each generation, whichever generation they subscribed
    // with.
    ASSERT_EQ(idles.size(), 2u);
    ASSERT_EQ(xidles.size(), 2u);
    for (const auto& i : idles) {
        EXPECT_TRUE(OnConnection(i, connA) || OnConnection(i, connB));
        EXPECT_EQ(i.SIB.ClassID, static_cast<unsigned long>(kQuoteID));
    }
    for (const auto& i : xidles) {
        // The classic idle has no key to check, but this one must match the connection it names.
        // For an unknown connection the expected value is 0, which no subscription has, so the
        // check fails.
        EXPECT_EQ(i.SIB.SubscribeKey, OnConnection(i, connA) ? kc : OnConnection(i, connB) ? ke : 0UL);
        EXPECT_EQ(i.SIB.ClassID, static_cast<unsigned long>(kQuoteID));
    }
    // Live: the classic form to the one, the extended with its key to the other.
    QuoteRec q{12, 2.0, "TWELVE"};
    LTUD ts[2] = {700, 1};
    EXPECT_EQ(GCNotifyUpdate(kEngine, kOwner, EntityADD, kQuoteID, &q, 1, ts, nullptr), 0);
    EXPECT_EQ(a.peer.Recv(104).at("ClassID"), "500");
    EXPECT_EQ(b.peer.Recv(124).at("SubscribeKey"), std::to_string(ke));
    // Neither client may get a message of the other's generation. The first wait is the long one;
    // by the time it is over, the others would have arrived as well.
    EXPECT_TRUE(a.peer.Wait("RECV 124", 200ms).empty());
    EXPECT_TRUE(a.peer.Wait("RECV 125", 10ms).empty());
    EXPECT_TRUE(b.peer.Wait("RECV 104", 10ms).empty());
    EXPECT_TRUE(b.peer.Wait("RECV 106", 10ms).empty());
    // Stops of both generations, each with the other's twins.
    Envelopes().clear();
    ASSERT_EQ(b.Ask("stop122 class=500 key=" + std::to_string(ke), 123).at("Result"), "0");
    ASSERT_EQ(a.Ask("sub102 class=500 stype=1 skey=" + std::to_string(kc) + " channel=" + std::to_string(a.channel), 103)
                  .at("Result"),
              "0");
    // Each of the two stops produces all four kinds of envelope, hence two of each. Index 0
    // belongs to the extended stop, which was sent first, and index 1 to the classic one.
    const auto stopReq = EnvelopesOf<GC_SUBSCRIBE_REQRec>(GC_SUBSCRIBE_REQ_ID);
    const auto stopRes = EnvelopesOf<GC_SUBSCRIBE_RESRec>(GC_SUBSCRIBE_RES_ID);
    const auto xstopReq = EnvelopesOf<GC_EXT_SUBSCRIBE_STOP_REQRec>(GC_EXT_SUBSCRIBE_STOP_REQ_ID);
    const auto xstopRes = EnvelopesOf<GC_EXT_SUBSCRIBE_STOP_RESRec>(GC_EXT_SUBSCRIBE_STOP_RES_ID);
    ASSERT_EQ(stopReq.size(), 2u);
    ASSERT_EQ(stopRes.size(), 2u);
    ASSERT_EQ(xstopReq.size(), 2u);
    ASSERT_EQ(xstopRes.size(), 2u);
    // In order: the extended stop's twins, then the classic stop's own pair.
    EXPECT_TRUE(OnConnection(stopRes[0], connB) && OnConnection(xstopRes[0], connB));
    EXPECT_TRUE(OnConnection(stopRes[1], connA) && OnConnection(xstopRes[1], connA));
    EXPECT_EQ(static_cast<int>(stopReq[0].SIB.SType), SIB_SubscribeSTOP);
    EXPECT_EQ(stopReq[0].SIB.SubscribeKey, ke);
    EXPECT_EQ(static_cast<int>(stopRes[0].SIB.SType), SIB_SubscribeSTOP);
    EXPECT_EQ(stopRes[0].SIB.SubscribeKey, ke);
    EXPECT_EQ(xstopReq[1].SIB.SubscribeKey, kc);
    EXPECT_EQ(xstopRes[1].SIB.SubscribeKey, kc);
    for (const auto& r : stopRes) EXPECT_EQ(static_cast<int>(r.SIB.Result), SIB_SubscribeOK);
    for (const auto& r : xstopRes) EXPECT_EQ(static_cast<int>(r.SIB.Result), SIB_SubscribeOK);
    // Puts the usual handler back for the same eight classes, so later tests do not go on filling
    // the list.
    for (long cls : {GC_SUBSCRIBE_REQ_ID, GC_SUBSCRIBE_RES_ID, GC_EXT_SUBSCRIBE_START_REQ_ID, GC_EXT_SUBSCRIBE_START_RES_ID,
                     GC_EXT_SUBSCRIBE_STOP_REQ_ID, GC_EXT_SUBSCRIBE_STOP_RES_ID, GC_CLASS_IDLE_ID, GC_EXT_CLASS_IDLE_ID})
        MLSetModuleHandler(kOwner, kEngine, cls, RecordCall);
}

// A module that removes the connection's user when the start request reaches it, and the user
// word that the answer's delivery then carries.
long RemoveUserAtRequest(long, long, EntityAction, long, void*, long, LTUD*, LTUD* conn) {
    // The fourth word of the connection block holds the address of the user's descriptor, or 0
    // when there is none.
    auto* u = conn != nullptr ? static_cast<GCUSERDESCPtr>(MLPointerOfWord(conn[3])) : nullptr;
    if (u != nullptr) GCRemoveUser(&u->U);
    return 0;
}
LTUD& AnswerUserWord() {
    // Starts at 1, which is neither "no user" nor an address the engine would give. A test that
    // expects 0 thus also notices when the answer was not delivered.
    static LTUD w = 1;
    return w;
}
long NoteAnswerUser(long, long, EntityAction, long, void*, long, LTUD*, LTUD* conn) {
    AnswerUserWord() = conn != nullptr ? conn[3] : 1;
    return 0;
}

// The user disappears between the delivery of the request and that of its answer. The engine must
// look the user up again for the second delivery, since the address it had at first no longer
// names a user.
TEST(Serve, AUserRemovedByTheRequestsDeliveryIsNotHandedToTheAnswer) {
    Records().clear();
    Client a;
    ASSERT_EQ(a.Ask("login100 user=removed cid=47", 101).at("Result"), "0");
    MLSetModuleHandler(kOwner, kEngine, GC_EXT_SUBSCRIBE_START_REQ_ID, RemoveUserAtRequest);
    MLSetModuleHandler(kOwner, kEngine, GC_EXT_SUBSCRIBE_START_RES_ID, NoteAnswerUser);
    AnswerUserWord() = 1;
    a.Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(a.channel), 121);
    EXPECT_EQ(GCFindUserByName(const_cast<char*>("removed")), nullptr);
    EXPECT_EQ(AnswerUserWord(), 0);  // no user, rather than the address of the one removed
    // Restored at the end, because the removing handler would otherwise take away the user of each
    // later subscription.
    MLSetModuleHandler(kOwner, kEngine, GC_EXT_SUBSCRIBE_START_REQ_ID, RecordCall);
    MLSetModuleHandler(kOwner, kEngine, GC_EXT_SUBSCRIBE_START_RES_ID, RecordCall);
}

// The four requests form a sequence on one user, and the results depend on their order: the second
// binds the filter to a subscription, and this is why the fourth is refused although the filter is
// found.
TEST(Serve, ASubscriptionNamingAFilterNotFoundClearsTheUsersFilter) {
    Records().clear();
    Client a;
    ASSERT_EQ(a.Ask("login100 user=filters cid=43", 101).at("Result"), "0");
    const std::string ch = " channel=" + std::to_string(a.channel);
    GCUSERDESCPtr u = GCFindUserByName(const_cast<char*>("filters"));
    ASSERT_NE(u, nullptr);
    // The factory is attached to the user's record by hand. The filter number in a request is
    // looked up among the filters of this user.
    u->FilterFactory = CreateFilterFactory();
    ASSERT_NE(u->FilterFactory, nullptr);
    unsigned long id = 0;
    FHandle f = CreateFilter(u->FilterFactory, &id, 1, const_cast<char*>("mine"));
    ASSERT_NE(f, nullptr);
    u->Filter = f;
    // In the third case id + 1000 is a number the factory did not give. The fourth expects result
    // 3 but the filter back in place: finding it makes it current again, even though the
    // subscription is refused.
    struct Case {
        std::string filter;
        std::string result;
        bool kept;  // the user's current filter after the request
    } cases[] = {
        {"0", "0", true},                          // none named: the current one stays
        {std::to_string(id), "0", true},           // its own, free: used and kept
        {std::to_string(id + 1000), "3", false},   // not found: refused, and the current one goes
        {std::to_string(id), "3", true},           // found again, but now held by a subscription
    };
    for (const Case& c : cases) {
        const auto r = a.Ask("sub120 class=500 ftype=1 qtype=0 filter=" + c.filter + ch, 121);
        EXPECT_EQ(r.at("Result"), c.result) << c.filter;
        // Looked up anew after each request instead of relying on the earlier pointer.
        u = GCFindUserByName(const_cast<char*>("filters"));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->Filter, c.kept ? f : nullptr) << c.filter;
    }
    // The filter remembers the subscription from the second case, and the refused fourth request
    // has not taken that away.
    EXPECT_NE(GetFilterSubscribeKey(f), 0UL);
}

// Kills one of two users through a module call and checks that everything belonging to the victim
// goes, while the other user stays logged in and is still answered.
TEST(Serve, AKillFromTheUserRecordClosesItsConnectionAndEndsItsSubscriptions) {
    Records().clear();
    Client a, b;
    ASSERT_EQ(a.Ask("login100 user=victim cid=44", 101).at("Result"), "0");
    ASSERT_EQ(b.Ask("login100 user=bystander cid=45", 101).at("Result"), "0");
    const unsigned long ka =
        std::stoul(a.Ask("sub120 class=500 ftype=1 qtype=0 channel=" + std::to_string(a.channel), 121).at("SubscribeKey"));
    const unsigned long kb =
        std::stoul(b.Ask("sub120 class=500 ftype=1 qtype=0 channel=" + std::to_string(b.channel), 121).at("SubscribeKey"));
    GCUSERDESCPtr u = GCFindUserByName(const_cast<char*>("victim"));
    ASSERT_NE(u, nullptr);
    GC_USER_DESCRec who{};
    // Only the two numbers are filled in; they are enough for the engine to find the user.
    who.CID = u->U.CID;
    who.UserID = u->U.UserID;
    // Another module asks the engine to kill the user, naming it by its record.
    EXPECT_EQ(MLCallModule(kOwner, kEngine, EntityKIL, GC_USER_DESC_ID, &who, 0), 0);
    // The subscription is gone as soon as the call returns. The closed connection reaches the
    // client a little later, and the user's record goes only while the server is being pumped, so
    // those two are waited for.
    EXPECT_EQ(GCGetSubscribeUserE(kOwner, kQuoteID, ka, nullptr), nullptr);
    EXPECT_FALSE(a.peer.Wait("EOF").empty());
    ASSERT_TRUE(a.peer.PumpUntil([] { return GCFindUserByName(const_cast<char*>("victim")) == nullptr; }));
    // The other user and its subscription are untouched and still served.
    EXPECT_NE(GCFindUserByName(const_cast<char*>("bystander")), nullptr);
    EXPECT_NE(GCGetSubscribeUserE(kOwner, kQuoteID, kb, nullptr), nullptr);
    EXPECT_EQ(b.Ask("stop122 class=500 key=" + std::to_string(kb), 123).at("Result"), "0");
    // A kill naming nobody, and one that is no kill: refused.
    EXPECT_EQ(MLCallModule(kOwner, kEngine, EntityKIL, GC_USER_DESC_ID, &who, 0), -1);
    // A full copy of a user who does exist, so the refusal of the next call can only be due to the
    // action, not to the name.
    who = GCFindUserByName(const_cast<char*>("bystander"))->U;
    EXPECT_EQ(MLCallModule(kOwner, kEngine, EntityADD, GC_USER_DESC_ID, &who, 0), -1);
    EXPECT_NE(GCFindUserByName(const_cast<char*>("bystander")), nullptr);
}

}  // namespace
