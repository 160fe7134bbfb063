// Queries and filter requests served end to end: the engine module listens and the gateway peer,
// connected as a client, asks the engine's own descriptions of the dictionary, sends queries for
// a module to serve, and creates, sets and destroys filters with and without a logged user. The
// tests run in their order: the module is created once per process.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "GCEngineFixture.h"
#include "GCServeFixture.h"
#include "GCServeTrans.h"
#include "MLHooks.h"
#include "QVDT.h"
#include "SKCodec.h"

namespace {

using namespace gctest;
using namespace gcserve;
using namespace std::chrono_literals;

constexpr long kDescriber = 710;
constexpr long kDescID = 800;
constexpr long kBagID = 801;

// A class with three fields (one of them a decimal) and keys of one and two segments.
struct DescRec {
    unsigned long Id;
    unsigned char Dec[32];
    char Name[9];
};

SkeletonPtr& DescDict() {
    static SkeletonPtr sk = [] {
        using namespace qvtest;
        const unsigned long dec = offsetof(DescRec, Dec), name = offsetof(DescRec, Name);
        return BuildDictionary(
            {{StructType, kDescID, "Desc", sizeof(DescRec),
              {Prim("Id", TypeULONG, 0), Prim("Dec", TypeDECNUM, dec), Str("Name", name, 9)}},
             {BagType, kBagID, "DescBag", 64, {Prim("A", TypeULONG, 1)}}},
            {{"Desc", 1, "ById", 1, {Seg(TypeULONG, 0, sizeof(unsigned long))}},
             {"Desc", 2, "ByIdName", 0, {Seg(TypeULONG, 0, sizeof(unsigned long)), Seg(TypeSTRING, name, 9)}}});
    }();
    return sk;
}

SkeletonPtr& StoreDict() {
    static SkeletonPtr sk = qvtest::BuildDictionary({{StructType, 900, "StoreOnly", 8, {qvtest::Prim("X", TypeULONG, 0)}}});
    return sk;
}

// ---- What the modules see ------------------------------------------------------------------
struct Delivered {
    long classID;
    void* user;  // word 3 of the connection block: the connection's user
    std::string entity;
};
std::vector<Delivered>& Seen() {
    static std::vector<Delivered> d;
    return d;
}
long See(long, long, EntityAction, long EntityID, void* Entity, long, LTUD* p1, LTUD*) {
    Delivered d{EntityID, p1 != nullptr ? MLPointerOfWord(p1[3]) : nullptr, {}};
    if (EntityID == GC_QUERY_REQ_ID && Entity != nullptr)
        d.entity.assign(static_cast<char*>(Entity), sizeof(GC_QUERY_REQRec) + sizeof(QuoteRec));
    Seen().push_back(d);
    return 0;
}
int SeenOf(long cls) {
    int n = 0;
    for (const auto& d : Seen()) n += d.classID == cls;
    return n;
}

long& FilterAnswer() {
    static long a = 0;
    return a;
}
// The user's current filter identifier as the last filter check saw it.
unsigned long& CheckedFilterID() {
    static unsigned long id = 0;
    return id;
}
long CheckAccess(GA_CheckActionEnum Action, GCUSERDESCPtr User, long, void*) {
    if (Action != GA_Filter) return 1;
    CheckedFilterID() = User != nullptr ? User->FilterID : 0;
    return FilterAnswer();
}
// Every login but the one named "refused".
int IsValid(SIB_LOGIN_REQ_GARec* LR, DTUDWORD* MultiAccess) {
    if (MultiAccess != nullptr) *MultiAccess = 0;
    return std::strcmp(LR->SIB.UserName, "refused") == 0 ? SIB_LoginInvalUSR : SIB_LoginOK;
}
ProchipxaccRec gAccessTable{CheckAccess, IsValid};

// The description record of a row as the peer printed it.
template <class Rec>
Rec Body(const std::map<std::string, std::string>& row, long cls) {
    Rec r{};
    const std::string& hex = row.at("obj");
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    long type = cls, len = sizeof r;
    EXPECT_EQ(SKNetBuff2Msg(GatewayDict(), nullptr, &type, bytes.data(), static_cast<long>(bytes.size()), &r, &len), 0);
    return r;
}

TEST(ServeQuery, TheModuleListens) {
    ASSERT_NO_FATAL_FAILURE(StartEngine(CaptureTrace));
    ASSERT_EQ(MLRegisterModuleExt(kOwner, const_cast<char*>("Owner"), &AppDict(), nullptr, RecordCall, nullptr, nullptr,
                                  nullptr),
              kOwner);
    ASSERT_EQ(MLRegisterModuleExt(kDescriber, const_cast<char*>("Describer"), &DescDict(), nullptr, RecordCall, nullptr,
                                  nullptr, nullptr),
              kDescriber);
    ASSERT_EQ(MLRegisterModuleExt(kAccess, const_cast<char*>("Access"), nullptr, nullptr, RecordCall, nullptr, nullptr,
                                  &gAccessTable),
              kAccess);
    ASSERT_EQ(MLRegisterModuleExt(1, const_cast<char*>("Store"), &StoreDict(), nullptr, RecordCall, nullptr, nullptr,
                                  nullptr),
              1);
    for (long cls : {GC_QUERY_REQ_ID, GC_QUERY_ROWS_REQ_ID, GC_QUERY_DESTROY_REQ_ID, GC_FILTER_CREATE_REQ_ID,
                     GC_FILTER_CREATE_RES_ID, GC_FILTER_SET_REQ_ID, GC_FILTER_SET_RES_ID, GC_FILTER_DESTROY_REQ_ID,
                     GC_FILTER_DESTROY_RES_ID})
        MLSetModuleHandler(kOwner, kEngine, cls, See);
    Listen();
}

TEST(ServeQuery, OneClassIsDescribedRowByRow) {
    Client c;
    ASSERT_TRUE(c.Login("describe", 51));
    for (const std::string params : {"i32:800,str65:", "i32:0,str65:Desc"}) {
        const auto res = c.Ask("queryreq id=1 reqid=6 class=0 objclass=146 obj=" + params, 136);
        ASSERT_FALSE(res.empty());
        EXPECT_EQ(res.at("Result"), "0");
        EXPECT_EQ(res.at("RowNumber"), "9");  // the class, 3 fields, 2 keys, 3 segments
        EXPECT_EQ(res.at("ReqID"), "6");
        const std::vector<std::string> order{"142", "143", "143", "143", "144", "145", "144", "145", "145"};
        std::vector<std::map<std::string, std::string>> rows;
        for (size_t i = 0; i < order.size(); i++) {
            rows.push_back(c.peer.Recv(138));
            ASSERT_FALSE(rows.back().empty());
            EXPECT_EQ(rows.back().at("SequenceNumber"), std::to_string(i));
            EXPECT_EQ(rows.back().at("QueryKey"), res.at("QueryKey"));
            EXPECT_EQ(rows.back().at("objclass"), order[i]) << i;
        }
        EXPECT_EQ(c.peer.Recv(139).at("QueryKey"), res.at("QueryKey"));
        const auto cls = Body<SIB_DESC_CLASSRec>(rows[0], SIB_DESC_CLASS_ID);
        EXPECT_STREQ(cls.EntityName, "Desc");
        EXPECT_EQ(cls.EntityID, kDescID);
        EXPECT_EQ(cls.Type, SIB_DESC_StructType);
        EXPECT_EQ(cls.ESize, sizeof(DescRec));
        EXPECT_EQ(cls.NumKeys, 2u);
        const auto id = Body<SIB_DESC_CLASS_FIELDRec>(rows[1], SIB_DESC_CLASS_FIELD_ID);
        EXPECT_STREQ(id.FieldName, "Id");
        EXPECT_EQ(id.PType, SIB_DESC_TypeULONG);
        const auto dec = Body<SIB_DESC_CLASS_FIELDRec>(rows[2], SIB_DESC_CLASS_FIELD_ID);
        EXPECT_EQ(dec.FieldIndx, 1u);
        EXPECT_EQ(dec.PType, SIB_DESC_TypeNONE);  // a decimal has no description code
        const auto key2 = Body<SIB_DESC_CLASS_KEYRec>(rows[6], SIB_DESC_CLASS_KEY_ID);
        EXPECT_EQ(key2.KeyID, 2u);
        EXPECT_EQ(key2.NumSegs, 2u);
        EXPECT_EQ(key2.KeyType, SIB_DESC_DuplicateKey);
        const auto seg = Body<SIB_DESC_CLASS_SEGKEYRec>(rows[8], SIB_DESC_CLASS_SEGKEY_ID);
        EXPECT_EQ(seg.Index, 1u);
        EXPECT_EQ(seg.Offset, offsetof(DescRec, Name));
        EXPECT_EQ(seg.Type >> 16, static_cast<unsigned long>(TypeSTRING));
    }
    // Two answers draw two keys.
    const auto a = c.Ask("queryreq id=1 reqid=7 objclass=146 obj=i32:801,str65:", 136);
    EXPECT_EQ(a.at("RowNumber"), "2");
    EXPECT_EQ(Body<SIB_DESC_CLASSRec>(c.peer.Recv(138), SIB_DESC_CLASS_ID).Type, SIB_DESC_NoType);  // a bag
    ASSERT_FALSE(c.peer.Recv(138).empty());
    ASSERT_FALSE(c.peer.Recv(139).empty());
    const auto b = c.Ask("queryreq id=1 reqid=8 objclass=146 obj=i32:801,str65:", 136);
    EXPECT_NE(a.at("QueryKey"), b.at("QueryKey"));
    for (int i = 0; i < 2; i++) ASSERT_FALSE(c.peer.Recv(138).empty());
    ASSERT_FALSE(c.peer.Recv(139).empty());
}

TEST(ServeQuery, ABadDescriptionRequestIsAnsweredAlone) {
    Client c;
    ASSERT_TRUE(c.Login("baddesc", 52));
    for (const std::string cmd : {
             "queryreq id=1 reqid=9 objclass=146 obj=i32:999,str65:",          // nobody owns the class
             "queryreq id=1 reqid=9 objclass=146 obj=i32:0,str65:Nowhere",     // nor that name
             "queryreq id=1 reqid=9 objclass=500 obj=u32:800,dbl:0,str9:x",    // a body of another class
             "queryreq id=1 reqid=9 objclass=146 obj=i32:800,u32:4000000",     // a body that does not decode
             "queryreq id=1 reqid=9",                                           // no body
         }) {
        const auto res = c.Ask(cmd, 136);
        ASSERT_FALSE(res.empty()) << cmd;
        EXPECT_EQ(res.at("Result"), "1") << cmd;
        EXPECT_EQ(res.at("RowNumber"), "0") << cmd;
    }
    EXPECT_TRUE(c.peer.Wait("RECV 138", 200ms).empty());
    EXPECT_TRUE(c.peer.Wait("RECV 139", 10ms).empty());
}

TEST(ServeQuery, AllClassesListLeavesOutTheStoreAndTheEngine) {
    Client c;
    ASSERT_TRUE(c.Login("listall", 53));
    const auto res = c.Ask("queryreq id=2 reqid=10", 136);
    ASSERT_FALSE(res.empty());
    EXPECT_EQ(res.at("Result"), "0");
    const unsigned long want = AppDict()->NumObjs + DescDict()->NumObjs;
    EXPECT_EQ(res.at("RowNumber"), std::to_string(want));
    std::set<std::string> names;
    for (unsigned long i = 0; i < want; i++) {
        const auto row = c.peer.Recv(138);
        ASSERT_FALSE(row.empty());
        EXPECT_EQ(row.at("objclass"), "142");
        names.insert(Body<SIB_DESC_CLASSRec>(row, SIB_DESC_CLASS_ID).EntityName);
    }
    ASSERT_FALSE(c.peer.Recv(139).empty());
    EXPECT_EQ(names, (std::set<std::string>{"Quote", "FastA", "FastB", "Big", "Desc", "DescBag"}));
}

TEST(ServeQuery, OtherQueriesGoToTheModulesWithTheirUser) {
    Client c;
    ASSERT_TRUE(c.Login("asker", 54));
    Seen().clear();
    c.peer.Cmd("queryreq id=7 reqid=11 class=500 objclass=500 obj=u32:5,dbl:1.5,str9:FIVE");
    ASSERT_TRUE(c.peer.PumpUntil([] { return SeenOf(GC_QUERY_REQ_ID) == 1; }));
    const Delivered& d = Seen().back();
    EXPECT_EQ(d.user, GCFindUserByName(const_cast<char*>("asker")));
    GC_QUERY_REQRec env;
    QuoteRec q;
    std::memcpy(&env, d.entity.data(), sizeof env);
    std::memcpy(&q, d.entity.data() + sizeof env, sizeof q);
    EXPECT_EQ(env.SIB.QueryID, 7u);
    // The module is handed the engine's own number for the request, never the client's.
    EXPECT_NE(env.SIB.ReqID, 11u);
    EXPECT_EQ(q.Id, 5u);
    EXPECT_STREQ(q.Name, "FIVE");
    // Rows and destroy requests are the serving module's to answer: handed on, nothing sent.
    c.peer.Cmd("rowsreq key=3 first=0 n=10");
    c.peer.Cmd("destroyreq key=3 reqid=12");
    EXPECT_TRUE(c.peer.PumpUntil([] { return SeenOf(GC_QUERY_DESTROY_REQ_ID) == 1; }));
    EXPECT_EQ(SeenOf(GC_QUERY_ROWS_REQ_ID), 1);
    EXPECT_TRUE(c.peer.Wait("RECV 136", 100ms).empty());
    // Its answer names that number; the client receives its own.
    GC_QUERY_RESRec res{};
    res.SocketID = env.SocketID;
    res.ChannelID = env.ChannelID;
    res.SType = env.SType;
    res.SIB.ReqID = env.SIB.ReqID;
    res.SIB.QueryKey = 3;
    ASSERT_EQ(MLExtCallModule(kOwner, kEngine, EntityADD, GC_QUERY_RES_ID, &res, 0, nullptr, nullptr), 0);
    EXPECT_EQ(c.peer.Recv(136).at("ReqID"), "11");
    EXPECT_EQ(res.SIB.ReqID, env.SIB.ReqID) << "the caller's envelope keeps the number it gave";
}

// A client that is not logged in has no filters: each request is refused, none answered as done.
TEST(ServeQuery, FiltersWithoutAUser) {
    Client c;
    const auto created = c.Ask("filterreq create class=500 type=1 def=X reqid=3", 128);
    EXPECT_EQ(created.at("FilterID"), "0");
    EXPECT_EQ(created.at("Result"), std::to_string(SIB_FilterFILTERNOTIMPL));
    EXPECT_EQ(created.at("ReqID"), "3");
    EXPECT_EQ(c.Ask("filterreq set id=4 val=41", 130).at("Result"), std::to_string(SIB_FilterSetINVALIDFILTERID));
    EXPECT_EQ(c.Ask("filterreq destroy id=4", 132).at("Result"), "1");
}

// Where an access module judges logins, a client it refused, or one that never logged in, learns
// nothing of the classes served: both description queries are refused with nothing after.
TEST(ServeQuery, DescriptionsNeedALoggedInUser) {
    for (bool tried : {false, true}) {
        SCOPED_TRACE(tried ? "refused at login" : "never logged in");
        Client c;
        if (tried) {
            EXPECT_FALSE(c.Login("refused", 56));
        }
        for (const std::string cmd : {"queryreq id=2 reqid=13", "queryreq id=1 reqid=13 objclass=146 obj=i32:800,str65:"}) {
            const auto res = c.Ask(cmd, 136);
            ASSERT_FALSE(res.empty()) << cmd;
            EXPECT_EQ(res.at("Result"), std::to_string(SIB_GenericError)) << cmd;
            EXPECT_EQ(res.at("RowNumber"), "0") << cmd;
            EXPECT_EQ(res.at("ReqID"), "13") << cmd;
        }
        EXPECT_TRUE(c.peer.Wait("RECV 138", 200ms).empty());
        EXPECT_TRUE(c.peer.Wait("RECV 139", 10ms).empty());
        // Logged in, the same socket has its answers.
        ASSERT_TRUE(c.Login(tried ? "retried" : "latecomer", tried ? 57 : 58));
        EXPECT_EQ(c.Ask("queryreq id=2 reqid=14", 136).at("Result"), "0");
    }
    // Without an access module, anyone may still ask.
    const int saved = GCG.ModuleID[2];
    GCG.ModuleID[2] = -1;
    Client anyone;
    const auto res = anyone.Ask("queryreq id=2 reqid=15", 136);
    GCG.ModuleID[2] = saved;
    EXPECT_EQ(res.at("Result"), "0");
}

TEST(ServeQuery, FiltersOfAUser) {
    Client c;
    ASSERT_TRUE(c.Login("filters", 55));
    GCUSERDESCPtr U = GCFindUserByName(const_cast<char*>("filters"));
    ASSERT_NE(U, nullptr);
    Seen().clear();
    FilterAnswer() = 0;
    const auto created = c.Ask("filterreq create class=500 type=1 def=R reqid=4", 128);
    EXPECT_EQ(created.at("Result"), "0");
    const std::string id = created.at("FilterID");
    EXPECT_NE(id, "0");
    // The check judged the new filter as the user's current one.
    EXPECT_EQ(CheckedFilterID(), std::stoul(id));
    ASSERT_NE(U->Filter, nullptr);
    EXPECT_EQ(U->FilterID, std::stoul(id));
    EXPECT_EQ(U->Filter, GetFilter(U->FilterFactory, std::stoul(id)));
    // The request and the answer were handed on.
    EXPECT_EQ(SeenOf(GC_FILTER_CREATE_REQ_ID), 1);
    EXPECT_EQ(SeenOf(GC_FILTER_CREATE_RES_ID), 1);
    // A refused creation leaves neither the filter nor the user's current one changed.
    FilterAnswer() = 1;
    const auto refused = c.Ask("filterreq create class=500 type=1 def=S", 128);
    EXPECT_EQ(refused.at("Result"), "1");
    EXPECT_EQ(CheckedFilterID(), std::stoul(refused.at("FilterID")));
    EXPECT_EQ(GetFilter(U->FilterFactory, std::stoul(refused.at("FilterID"))), nullptr);
    EXPECT_EQ(U->FilterID, std::stoul(id));
    EXPECT_EQ(U->Filter, GetFilter(U->FilterFactory, std::stoul(id)));
    // Set: a known filter, an unknown one.
    FilterAnswer() = 0;
    EXPECT_EQ(c.Ask("filterreq set id=" + id + " val=41", 130).at("Result"), "0");
    EXPECT_EQ(c.Ask("filterreq set id=999 val=41", 130).at("Result"), "2");
    // Destroy: the user no longer names it; a second destroy finds nothing.
    EXPECT_EQ(c.Ask("filterreq destroy id=" + id, 132).at("Result"), "0");
    EXPECT_EQ(U->Filter, nullptr);
    EXPECT_EQ(U->FilterID, 0u);
    EXPECT_EQ(c.Ask("filterreq destroy id=" + id, 132).at("Result"), "1");
    EXPECT_EQ(c.Ask("filterreq destroy id=12345", 132).at("Result"), "1");
}

}  // namespace
