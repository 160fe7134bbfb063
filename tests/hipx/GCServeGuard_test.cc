// A serving engine facing clients it does not trust, with the gateway peer as the client: a
// masked incremental subscriber checks that its image carries every field, a flood of filter
// creates and subscriptions meets the per-client bounds, a client that stops reading loses its
// connection to the queue watchdog, and a subscriber's idle and reset acknowledgements reach the
// other modules. The tests run in their order: the module is created once per process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FreshDir.h"
#include "GCEngineFixture.h"
#include "GCInternal.h"
#include "GCServeFixture.h"
#include "GCServeSide.h"
#include "GatewayPeerProcess.h"
#include "MLHooks.h"
#include "PRArgs.h"
#include "QVDT.h"

namespace {

using namespace gctest;
using namespace gcserve;
using namespace std::chrono_literals;

constexpr long kPageID = 510;  // one text of 4000 bytes: two messages fill a block
constexpr unsigned long kPageText = 4000;

struct PageRec {
    char Text[kPageText];
};

// The owner's dictionary: the application classes and the page.
SkeletonPtr& OwnerDict() {
    static SkeletonPtr sk = [] {
        using namespace qvtest;
        const unsigned long px = offsetof(QuoteRec, Px), name = offsetof(QuoteRec, Name);
        return BuildDictionary(
            {{StructType, kQuoteID, "Quote", sizeof(QuoteRec),
              {Prim("Id", TypeULONG, 0), Prim("Px", TypeDOUBLE, px), Str("Name", name, 9)}},
             {StructType, kFastA, "FastA", sizeof(QuoteRec),
              {Prim("Id", TypeULONG, 0), Prim("Px", TypeDOUBLE, px), Str("Name", name, 9)}},
             {StructType, kPageID, "Page", sizeof(PageRec), {Str("Text", 0, kPageText)}}},
            {{"Quote", 1, "ById", 1, {Seg(TypeULONG, 0, sizeof(unsigned long))}},
             {"FastA", 1, "ById", 1, {Seg(TypeULONG, 0, sizeof(unsigned long))}}});
    }();
    return sk;
}

// ---- The owner: answers an image of its quotes, or of as many pages as asked -------------------
std::vector<QuoteRec>& Quotes() {
    static std::vector<QuoteRec> q;
    return q;
}
long& Pages() {
    static long n = 0;
    return n;
}
long OwnerUpdate(long MyModuleID, long ModuleID, long EntityID, long KeyID, LTUD UPD) {
    LTUD ts[2] = {100, 1};
    if (EntityID == kPageID) {
        // On the heap, sized to the class: whatever the engine reads behind it shows.
        auto page = std::make_unique<PageRec>();
        std::memset(page->Text, 'p', sizeof page->Text - 1);
        page->Text[sizeof page->Text - 1] = '\0';
        for (long i = 0; i < Pages(); i++) MLUpdateMeEntityReply(MyModuleID, ModuleID, EntityID, page.get(), KeyID, ts, UPD);
    } else {
        // Alternately alone on the heap, sized to the class, and followed by a copy of itself:
        // an image encoded as a change against the bytes behind it shows either way.
        for (size_t i = 0; i < Quotes().size(); i++) {
            std::vector<QuoteRec> held(i % 2 == 0 ? 1 : 2, Quotes()[i]);
            MLUpdateMeEntityReply(MyModuleID, ModuleID, EntityID, held.data(), KeyID, ts, UPD);
            ts[1]++;
        }
    }
    MLUpdateMeEntityReply(MyModuleID, ModuleID, EntityID, nullptr, KeyID, nullptr, UPD);
    return 0;
}

// ---- The access module: every login, every filter create, everything else granted --------------
long CheckAccess(GA_CheckActionEnum Action, GCUSERDESCPtr, long, void*) { return Action == GA_Filter ? 0 : 1; }
ProchipxaccRec gAccessTable{CheckAccess, AcceptLogin};

// ---- What the engine delivers to the owner: the acknowledgements with their blocks -------------
struct Delivered {
    long cls;
    std::vector<char> bytes;
    LTUD conn[8];
};
std::vector<Delivered>& Acks() {
    static std::vector<Delivered> d;
    return d;
}
long RecordAck(long, long, EntityAction, long EntityID, void* Entity, long, LTUD*, LTUD* conn) {
    Delivered d{EntityID, {}, {}};
    ObjPtr obj = SKFindObj(GCSkeleton(), nullptr, EntityID);
    if (obj != nullptr && Entity != nullptr) d.bytes.assign(static_cast<char*>(Entity), static_cast<char*>(Entity) + obj->ObjSize);
    if (conn != nullptr) std::memcpy(d.conn, conn, sizeof d.conn);
    Acks().push_back(d);
    return 0;
}

void CaptureFlow(char* text) { TraceLines().emplace_back(text != nullptr ? text : ""); }

std::string Hex(const std::string& bytes) {
    std::string out;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

TEST(ServeGuard, TheModuleListens) {
    ASSERT_NO_FATAL_FAILURE(StartEngineWithTimers());
    ASSERT_NO_FATAL_FAILURE(RegisterOwnerAndAccess(&gAccessTable, RecordCall, OwnerUpdate, &OwnerDict()));
    // A record store that knows the classes and serves no image: the owner answers them.
    ASSERT_EQ(MLRegisterModuleExt(1, const_cast<char*>("Store"), &OwnerDict(), nullptr, RecordCall, nullptr, nullptr,
                                  nullptr),
              1);
    IsSubscribedInc = [](unsigned long classID) { return classID == static_cast<unsigned long>(kQuoteID) ? 1 : 0; };
    Listen({"-fc", "sib"});
    // The flow trace, where the engine writes what it receives.
    DTSetFlowControlProc(CaptureFlow);
    DTEnableFC(1);
    EXPECT_EQ(TraceCount("LISTEN: -addr ANY -port " + std::to_string(ListenPort()) + " OK"), 1);
    // What a client may make the server hold is bounded by default.
    EXPECT_EQ(GCMaxQueueSize(), 1024);
    EXPECT_EQ(hipx::MaxFiltersPerUser(), 32);
    EXPECT_EQ(hipx::MaxSubscriptionsPerConnection(), 1024);
}

TEST(ServeGuard, AMaskedIncrementalImageCarriesEveryField) {
    Quotes() = {{7, 2.5, "SEVEN"}, {8, 0, ""}};
    Client a;
    ASSERT_TRUE(a.Login("incimage", 51));
    const auto start = a.Ask("sub120 class=500 ftype=4 qtype=0 channel=" + std::to_string(a.channel), 121);
    ASSERT_EQ(start.at("Result"), "0");
    const std::string key = start.at("SubscribeKey");
    TickTimers();
    // Each image carries all its positions (zero mask 07) and every value, zero or not.
    struct Want {
        std::string obj;
    } want[] = {
        {"00000007" "4004000000000000" "00000005" + Hex("SEVEN") + "000000"},
        {"00000008" "0000000000000000" "00000000"},
    };
    for (const Want& w : want) {
        const auto image = a.peer.Recv(92);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(image.at("SubscribeKey"), key);
        EXPECT_EQ(image.at("CA"), "0");
        EXPECT_EQ(image.at("zmask"), "07");
        EXPECT_EQ(image.at("obj"), w.obj);
    }
    EXPECT_EQ(a.peer.Recv(125).at("SubscribeKey"), key);
}

// A flow-type hook that asks for the masked incremental form.
int ToMaskedInc(unsigned long, SIB_FLOWSUBSCRIBETYPEEnum, SIB_FLOWSUBSCRIBETYPEEnum* now) {
    *now = SIB_SubscribeMaskedIncFlowAll;
    return 1;
}

TEST(ServeGuard, TheMaskedIncrementalPreconditionHoldsForTheFlowTypeFinallyUsed) {
    Quotes().clear();
    Client a;
    ASSERT_TRUE(a.Login("forcedinc", 52));
    const std::string ch = " channel=" + std::to_string(a.channel);
    const auto cwd = std::filesystem::current_path();
    struct Case {
        const char* how;
        long cls;
        bool hook;  // else the forced-subscription file
        std::string result;
    } cases[] = {
        {"hook, class offered incrementally", kQuoteID, true, "0"},
        {"hook, class not offered incrementally", kFastA, true, "2"},
        {"forced file, class offered incrementally", kQuoteID, false, "0"},
        {"forced file, class not offered incrementally", kFastA, false, "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        if (c.hook) {
            GCSetGCChangeFlowTypeProc(ToMaskedInc);
        } else {
            const qvtest::FreshDir dir("gcguardforce");
            ASSERT_FALSE(dir.Path().empty());
            std::filesystem::current_path(dir.Path());
            std::ofstream("forcesub.txt") << "LOADENTITY\tSIB_EXT_SUBSCRIBE_START_REQ\nFIELDSEQ\tClassID\tFType\n"
                                             "\t\t\t" << c.cls << "\tSIB_SubscribeMaskedIncFlowAll\nENDLOAD\n";
            subHashForceInit();
            std::filesystem::current_path(cwd);
            ASSERT_TRUE(hipx::ForcedSubscriptionsEnabled());
        }
        const auto r = a.Ask("sub120 class=" + std::to_string(c.cls) + " ftype=0 qtype=0" + ch, 121);
        GCSetGCChangeFlowTypeProc(nullptr);
        EXPECT_EQ(r.at("Result"), c.result);
        if (c.result == "0") {
            SubscribeUserPtr su = GCGetSubscribeUserE(kOwner, c.cls, std::stoul(r.at("SubscribeKey")), nullptr);
            ASSERT_NE(su, nullptr);
            EXPECT_EQ(su->REQ.FType, SIB_SubscribeMaskedIncFlowAll);
        } else {
            EXPECT_EQ(r.at("SubscribeKey"), "0");
            EXPECT_GE(TraceCount("RECV: Subscription failed. Is Masked Enabled on server: 0, Is exported to bd: 1"), 1);
        }
    }
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    subHashForceInit();  // no file here: nothing forced any more
    std::filesystem::current_path(cwd);
    // The images of the granted ones: nothing is left to send when the test ends.
    TickTimers();
}

TEST(ServeGuard, AFloodOfFilterCreatesStopsAtTheUsersBound) {
    Client a;
    ASSERT_TRUE(a.Login("filterflood", 53));
    const long bound = hipx::MaxFiltersPerUser();
    std::vector<std::string> ids;
    for (long i = 0; i < bound + 5; i++) a.peer.Cmd("filterreq create class=500 type=1 def=Id reqid=" + std::to_string(i));
    for (long i = 0; i < bound + 5; i++) {
        const auto r = a.peer.Recv(128);
        ASSERT_FALSE(r.empty()) << i;
        EXPECT_EQ(r.at("ReqID"), std::to_string(i));
        if (i < bound) {
            EXPECT_EQ(r.at("Result"), "0") << i;
            ids.push_back(r.at("FilterID"));
        } else {
            EXPECT_EQ(r.at("Result"), std::to_string(SIB_FilterFILTERNOTIMPL)) << i;
            EXPECT_EQ(r.at("FilterID"), "0") << i;
        }
    }
    GCUSERDESCPtr u = GCFindUserByName(const_cast<char*>("filterflood"));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(hipx::FilterCount(u->FilterFactory), bound);
    EXPECT_EQ(TraceCount("FILTER CREATE REFUSED CID:53 FILTERS 32 LIMIT 32"), 5);
    // One destroyed makes room for one more; another user has its own bound.
    EXPECT_EQ(a.Ask("filterreq destroy id=" + ids[3], 132).at("Result"), "0");
    EXPECT_EQ(a.Ask("filterreq create class=500 type=1 def=Id", 128).at("Result"), "0");
    EXPECT_EQ(a.Ask("filterreq create class=500 type=1 def=Id", 128).at("Result"), std::to_string(SIB_FilterFILTERNOTIMPL));
    Client b;
    ASSERT_TRUE(b.Login("filterother", 54));
    EXPECT_EQ(b.Ask("filterreq create class=500 type=1 def=Id", 128).at("Result"), "0");
}

TEST(ServeGuard, AFloodOfSubscriptionsStopsAtTheConnectionsBound) {
    Quotes().clear();
    {
        Args args({"-maxsubs", "6", "-maxfilters", "3", "-mqs", "77"});
        GCParamsManagement();
    }
    EXPECT_EQ(hipx::MaxSubscriptionsPerConnection(), 6);
    EXPECT_EQ(hipx::MaxFiltersPerUser(), 3);
    EXPECT_EQ(GCMaxQueueSize(), 77);
    Client a, b;
    ASSERT_TRUE(a.Login("subflood", 55));
    ASSERT_TRUE(b.Login("subother", 56));
    const std::string ch = " channel=" + std::to_string(a.channel);
    // Both generations count; the answers are read after the whole flood has been sent.
    for (int i = 0; i < 9; i++)
        a.peer.Cmd(i % 2 == 0 ? "sub120 class=500 ftype=0 qtype=0 reqid=" + std::to_string(i) + ch
                              : "sub102 class=500 stype=0 ftype=0 qtype=0 reqid=" + std::to_string(i) + ch);
    std::vector<std::string> keys;
    for (int i = 0; i < 9; i++) {
        const auto r = a.peer.Recv(i % 2 == 0 ? 121 : 103);
        ASSERT_FALSE(r.empty()) << i;
        EXPECT_EQ(r.at("ReqID"), std::to_string(i));
        EXPECT_EQ(r.at("Result"), i < 6 ? "0" : "1") << i;
        if (i < 6) keys.push_back(r.at("SubscribeKey"));
        else EXPECT_EQ(r.at("SubscribeKey"), "0");
    }
    SubscribeUserPtr first = GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(keys[0]), nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(hipx::SubscriptionsOfSocket(static_cast<long>(first->Protocol), static_cast<long>(first->ConnID)), 6);
    EXPECT_EQ(TraceCount("SUBSCRIPTIONS 6 LIMIT 6"), 3);
    // A stop makes room for one more; another connection has its own bound.
    EXPECT_EQ(a.Ask("stop122 class=500 key=" + keys[2], 123).at("Result"), "0");
    EXPECT_EQ(a.Ask("sub120 class=500 ftype=0 qtype=0" + ch, 121).at("Result"), "0");
    EXPECT_EQ(a.Ask("sub120 class=500 ftype=0 qtype=0" + ch, 121).at("Result"), "1");
    EXPECT_EQ(b.Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(b.channel), 121).at("Result"), "0");
    // The connection goes: so do its subscriptions, and a new one starts from none.
    a.peer.Cmd("disconnect");
    ASSERT_TRUE(a.peer.PumpUntil([&] { return GCGetSubscribeUserE(kOwner, kQuoteID, std::stoul(keys[0]), nullptr) == nullptr; }));
    Client c;
    ASSERT_TRUE(c.Login("subflood", 57));
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(c.Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(c.channel), 121).at("Result"), "0") << i;
    EXPECT_EQ(c.Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(c.channel), 121).at("Result"), "1");
    TickTimers();
    // Back to the defaults: an option pass without the options.
    {
        Args args({});
        GCParamsManagement();
    }
    EXPECT_EQ(hipx::MaxSubscriptionsPerConnection(), 1024);
    EXPECT_EQ(hipx::MaxFiltersPerUser(), 32);
    EXPECT_EQ(GCMaxQueueSize(), 1024);
}

TEST(ServeGuard, AClientThatStopsReadingLosesItsConnectionToTheWatchdog) {
    Client a;
    ASSERT_TRUE(a.Login("noreader", 58));
    const auto start = a.Ask("sub120 class=510 ftype=0 qtype=0 channel=" + std::to_string(a.channel), 121);
    ASSERT_EQ(start.at("Result"), "0");
    const unsigned long key = std::stoul(start.at("SubscribeKey"));
    SubscribeUserPtr su = GCGetSubscribeUserE(kOwner, kPageID, key, nullptr);
    ASSERT_NE(su, nullptr);
    const long prot = static_cast<long>(su->Protocol), conn = static_cast<long>(su->ConnID);
    a.peer.Cmd("pauseread rcvbuf=4096");
    ASSERT_FALSE(a.peer.Wait("PAUSED").empty());
    // The image: more pages than the socket and the default queue bound hold together.
    Pages() = 6000;
    TickTimers();
    Pages() = 0;
    ASSERT_GT(GCGetClientQueueSize(prot, conn), GCMaxQueueSize());
    TraceLines().clear();
    TickTimers();  // the watchdog's turn
    EXPECT_EQ(TraceCount("MAX QUEUE LIMIT REACHED BY 58"), 1);
    EXPECT_TRUE(a.peer.PumpUntil([] { return GCFindUserByName(const_cast<char*>("noreader")) == nullptr; }));
    EXPECT_EQ(GCGetSubscribeUserE(kOwner, kPageID, key, nullptr), nullptr);
    // The client reads again: what was sent before the close, then the end of the connection.
    a.peer.Cmd("resumeread");
    EXPECT_FALSE(a.peer.Wait("EOF", 30s).empty());
}

TEST(ServeGuard, ASubscribersIdleAndResetAcknowledgementsReachTheModules) {
    Quotes() = {{9, 9.5, "NINE"}};
    Client a;
    ASSERT_TRUE(a.Login("acker", 59));
    for (long cls : {GC_CLASS_IDLE_ACK_ID, GC_RESET_CLASS_ACK_ID}) MLSetModuleHandler(kOwner, kEngine, cls, RecordAck);
    const std::string key = a.Ask("sub120 class=500 ftype=0 qtype=0 channel=" + std::to_string(a.channel), 121).at("SubscribeKey");
    TickTimers();
    ASSERT_FALSE(a.peer.Recv(124).empty());
    ASSERT_EQ(a.peer.Recv(125).at("SubscribeKey"), key);
    Acks().clear();
    TraceLines().clear();
    // The subscriber acknowledges the idle it got, then a reset of another class; then two
    // acknowledgements that do not decode, which are dropped.
    a.peer.Cmd("ack idle");
    a.peer.Cmd("ack reset class=30014");
    a.peer.Cmd("raw 107");
    a.peer.Cmd("raw 109 0000");
    ASSERT_TRUE(a.peer.PumpUntil([] { return Acks().size() >= 2; }));
    EXPECT_EQ(a.Ask("stop122 class=500 key=" + key, 123).at("Result"), "0");  // still served
    ASSERT_EQ(Acks().size(), 2u);
    struct Want {
        long cls;
        unsigned long classID;
        const char* trace;
    } want[] = {{GC_CLASS_IDLE_ACK_ID, kQuoteID, "RECV: SIB_CLASS_IDLE_ACK_ID ClassID=500"},
                {GC_RESET_CLASS_ACK_ID, kFastA, "RECV: SIB_RESET_CLASS_ACK_ID ClassID=30014"}};
    for (size_t i = 0; i < 2; i++) {
        const Delivered& d = Acks()[i];
        EXPECT_EQ(d.cls, want[i].cls);
        // Both envelopes are a received head and a record of one class identifier.
        GC_CLASS_IDLE_ACKRec env;
        ASSERT_EQ(d.bytes.size(), sizeof env);
        std::memcpy(&env, d.bytes.data(), sizeof env);
        EXPECT_EQ(env.SIB.ClassID, want[i].classID);
        EXPECT_EQ(env.Flow, GC_INCOMING);
        EXPECT_EQ(static_cast<long>(env.ChannelID), a.channel);
        EXPECT_EQ(d.conn[0], static_cast<LTUD>(env.SocketID));
        EXPECT_EQ(d.conn[1], static_cast<LTUD>(a.channel));
        EXPECT_EQ(d.conn[2], static_cast<LTUD>(GCGetServiceType(GCGetProtID(GC_OSPTCP))));
        EXPECT_EQ(TraceCount(want[i].trace), 1);
    }
    static_assert(sizeof(GC_CLASS_IDLE_ACKRec) == sizeof(GC_RESET_CLASS_ACKRec));
    for (long cls : {GC_CLASS_IDLE_ACK_ID, GC_RESET_CLASS_ACK_ID}) MLSetModuleHandler(kOwner, kEngine, cls, RecordCall);
}

}  // namespace
