// The registry of logged users over the scripted transport: logins validated, added and refused,
// lookups, the counters and their announcements and answers, the recount of a user's connections,
// kills, the send-queue watchdog (users removed while it walks), class locks and the text helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GCInternal.h"
#include "GCScriptedNet.h"
#include "MLHooks.h"

namespace {

using namespace gctest;

constexpr long kAsker = 4444;

SIB_LOGIN_REQ_GARec Login(const char* name, SIB_LOGINUSERTYPEEnum type, unsigned long service, unsigned long cid) {
    SIB_LOGIN_REQ_GARec lr{};
    std::strncpy(lr.SIB.UserName, name, sizeof lr.SIB.UserName - 1);
    lr.SIB.UserType = type;
    lr.SIB.CID = cid;
    lr.SIB.Revision = 3;
    lr.SIB.SoftwareRevision = 0x1234;
    lr.SIB.Signature = 0xABCD;
    lr.TID.ServiceID = service;
    lr.TID.CID = cid;
    std::strcpy(lr.Proxy, "proxy-1");
    return lr;
}

std::vector<GC_USER_DESCRec> Registered() {
    std::vector<GC_USER_DESCRec> out;
    for (DTLPtr e = *gLUsers(); e != nullptr; e = e->NextList) out.push_back(static_cast<GCUSERDESCPtr>(e->Data)->U);
    return out;
}

void EmptyRegistry() {
    for (GC_USER_DESCRec u : Registered()) GCRemoveUser(&u);
    GCUSERGLOBALINFORec none{};
    sGCUserGlobalInfo(&none);
}

// What a module that asked for the registry's records received.
struct Answer {
    long classID;
    bool hasRecord;
    GC_USER_DESCRec user;
    GCUSERGLOBALINFORec info;
    LTUD ts[2];
};
std::vector<Answer> g_answers;

long RecordAnswer(long, long, EntityAction, long EntityID, void* Entity, long, LTUD* TS, LTUD*) {
    Answer a{EntityID, Entity != nullptr, {}, {}, {TS != nullptr ? TS[0] : 0, TS != nullptr ? TS[1] : 0}};
    if (Entity != nullptr && EntityID == GC_USER_DESC_ID) std::memcpy(&a.user, Entity, sizeof a.user);
    if (Entity != nullptr && EntityID == GCUSERGLOBALINFO_ID) std::memcpy(&a.info, Entity, sizeof a.info);
    g_answers.push_back(a);
    return 0;
}

// What another module's handlers of the engine's classes see, and what they do then.
std::vector<std::pair<long, EntityAction>> g_seen;
std::function<void(long classID, EntityAction ea, void* entity)> g_onSeen;

long SeeClass(long, long, EntityAction EA, long EntityID, void* Entity, long, LTUD*, LTUD*) {
    g_seen.emplace_back(EntityID, EA);
    if (g_onSeen) g_onSeen(EntityID, EA, Entity);
    return 0;
}

class Users : public ScriptedNet {
protected:
    void SetUp() override {
        ScriptedNet::SetUp();
        static bool once = [] {
            MLRegisterModuleExt(kAsker, const_cast<char*>("Asker"), &GatewayDict(), nullptr, RecordCall, nullptr,
                                RecordAnswer, nullptr);
            for (long cls : {GCUSERGLOBALINFO_ID, GC_USER_DESC_ID, GC_SOCKET_ID})
                MLSetModuleHandler(kAsker, kEngine, cls, SeeClass);
            // Handlers run for a module that is set up.
            MLSetStatus(MLFind(kAsker, nullptr), MLStepRUN);
            return true;
        }();
        (void)once;
        EmptyRegistry();
        GC_SERVICESRec svc{GC_OSPTCP, "", 0};
        ASSERT_EQ(GCEnableConnections(&svc), 0);
        service = GCFindProtocol(GC_OSPTCP, nullptr)->GCService;
        g_answers.clear();
        g_seen.clear();
        g_onSeen = nullptr;
    }
    void TearDown() override {
        g_onSeen = nullptr;
        EmptyRegistry();
        GC_SERVICESRec svc{GC_OSPTCP, "", 0};
        GCDisableConnections(&svc, 1);
        ScriptedNet::TearDown();
    }
    // A socket accepted by the listener, with that application key.
    DTDWORD Accept(unsigned long key) {
        const DTDWORD c = fake.Accept(service);
        DTRun();
        fake.Conn(c)->ApplKey = key;
        return c;
    }
    // A channel of that mode on an accepted socket, of the server side like its socket.
    DTDWORD Channel(DTDWORD sock, DTDWORD mode) {
        const DTDWORD ch = DTOpenChannel(kProt, sock, mode, nullptr);
        EXPECT_GT(ch, 0xFFFF);
        ConnPtr c = fake.Conn(ch);
        c->Type = fake.Conn(sock)->Type;
        c->ApplKey = fake.Conn(sock)->ApplKey;
        c->Status = DT_CONN_OPEN;
        c->GhostConnection = 0;
        return ch;
    }
    GCUSERDESCPtr Add(const char* name, SIB_LOGINUSERTYPEEnum type, unsigned long service_, unsigned long cid,
                      DTDWORD sock, DTUDWORD multi = 0) {
        SIB_LOGIN_REQ_GARec lr = Login(name, type, service_, cid);
        SIB_LOGINRESULTEnum rc = SIB_LoginOK;
        if (GCAddUser(&lr, kProt, sock, multi, &rc) != 0) return nullptr;
        return static_cast<GCUSERDESCPtr>(DTGetLastElem(*gLUsers())->Data);
    }
    DTDWORD service = -1;
};

TEST_F(Users, AnEmptyRegistryFindsNobodyAndAdmitsAConnection) {
    EXPECT_EQ(GCFindUserByCID(0, nullptr), nullptr);
    DTLPtr node = reinterpret_cast<DTLPtr>(1);
    EXPECT_EQ(GCFindUserByConn(kProt, 1, &node), nullptr);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(GCFindUserByName(const_cast<char*>("anyone")), nullptr);
    EXPECT_EQ(GCFindUserByName(nullptr), nullptr);
    EXPECT_EQ(GCCheckMaxUsers(), 1);
    GC_USER_DESCRec nobody{};
    nobody.CID = 5;
    dtfake::TraceCapture trace(3);
    EXPECT_EQ(GCRemoveUser(&nobody), -1);
    EXPECT_EQ(trace.Count("GCRemoveUser FAIL CID=5"), 1);
    EXPECT_EQ(GCKillUser(&nobody), -1);
    EXPECT_EQ(GCKillUser(nullptr), -1);
}

// One user is logged (trader1, service 2, CID 7); each row is one more login.
TEST_F(Users, LoginsAreValidatedAndAddedOrRefused) {
    const struct {
        const char* what;
        const char* name;
        SIB_LOGINUSERTYPEEnum type;
        unsigned long service, cid;
        int valid;
        DTUDWORD multi;
        int added;  // 0, or the refusal
    } cases[] = {
        {"a new trader", "bob", SIB_LoginTRADER, 2, 8, SIB_LoginOK, 0, 0},
        {"a trader without a client identifier", "bob", SIB_LoginTRADER, 2, 0, SIB_LoginInvalidCID, 0, -1},
        {"the same combined identifier", "bob", SIB_LoginTRADER, 2, 7, SIB_LoginInvalidCID, 0, SIB_LoginInvalidCID},
        {"the same identifier on another service", "bob", SIB_LoginTRADER, 3, 7, SIB_LoginOK, 0, 0},
        {"an identifier equal in its low 16 bits", "bob", SIB_LoginTRADER, 2, 0x10007, SIB_LoginInvalidCID, 0,
         SIB_LoginInvalidCID},
        {"the same name in other letters", "TRADER1", SIB_LoginTRADER, 2, 9, SIB_LoginOK, 0, SIB_LoginALREADYLOG},
        {"the same name of a multi-access type", "Trader1", SIB_LoginCONTROLLER, 2, 9, SIB_LoginOK, 1, 0},
        {"a master-slave link without identifier", "link", SIB_LoginMASTER_SLAVE, 2, 0x20000, SIB_LoginOK, 1, 0},
        {"a view user", "viewer", SIB_LoginVIEW, 2, 10, SIB_LoginOK, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmptyRegistry();
        const DTDWORD first = Accept(100);
        ASSERT_NE(Add("trader1", SIB_LoginTRADER, 2, 7, first), nullptr);
        SIB_LOGIN_REQ_GARec lr = Login(c.name, c.type, c.service, c.cid);
        DTUDWORD multi = 99;
        EXPECT_EQ(GCIsValidUser(&lr, &multi), c.valid);
        EXPECT_EQ(multi, c.multi);
        if (c.added < 0) continue;
        SIB_LOGINRESULTEnum rc = SIB_LoginOK;
        const DTDWORD sock = Accept(101);
        EXPECT_EQ(GCAddUser(&lr, kProt, sock, multi, &rc), c.added == 0 ? 0 : -1);
        if (c.added != 0) {
            EXPECT_EQ(rc, c.added);
        }
        EXPECT_EQ(Registered().size(), c.added == 0 ? 2u : 1u);
        EXPECT_STREQ(lr.SIB.UserName, c.name);  // compared, not changed
    }
}

TEST_F(Users, TheAccessModuleJudgesWhatTheRegistryLetsThrough) {
    static int asked = 0;
    ProchipxaccRec access{nullptr, [](SIB_LOGIN_REQ_GARec*, DTUDWORD*) -> int {
                              asked++;
                              return SIB_LoginInvalPWD;
                          }};
    GCG.ModuleID[2] = 12;
    SetGAg(&access);
    SIB_LOGIN_REQ_GARec lr = Login("bob", SIB_LoginTRADER, 2, 8);
    EXPECT_EQ(GCIsValidUser(&lr, nullptr), SIB_LoginInvalPWD);
    EXPECT_EQ(asked, 1);
    // A refusal of the registry's own is given without asking.
    lr.SIB.CID = 0;
    EXPECT_EQ(GCIsValidUser(&lr, nullptr), SIB_LoginInvalidCID);
    EXPECT_EQ(asked, 1);
    // An access module that cannot judge lets nobody in.
    access.GAIsValidUser = nullptr;
    lr.SIB.CID = 8;
    EXPECT_EQ(GCIsValidUser(&lr, nullptr), SIB_LoginInternalError);
    GCG.ModuleID[2] = -1;
    EXPECT_EQ(GCIsValidUser(&lr, nullptr), SIB_LoginOK);
}

// On a socket a client opened to us the type a login names grants nothing: the access module is
// asked with multi-access 0 and its answer alone counts; without one the user is ordinary. A login
// this process makes keeps its type's word.
TEST_F(Users, AnAcceptedLoginsTypeGrantsOnlyWhatTheAccessModuleAnswers) {
    static DTUDWORD offered = 99, answer = 0;
    ProchipxaccRec access{nullptr, [](SIB_LOGIN_REQ_GARec*, DTUDWORD* MultiAccess) -> int {
                              offered = *MultiAccess;
                              if (answer != 2) *MultiAccess = answer;  // 2: left as offered
                              return SIB_LoginOK;
                          }};
    SetGAg(&access);
    const struct {
        const char* what;
        bool module, accepted;
        DTUDWORD answer;
        SIB_LOGINUSERTYPEEnum type;
        unsigned long cid;
        int valid;
        DTUDWORD multi, offered;
    } cases[] = {
        {"no module, a link's type with a client number", false, true, 0, SIB_LoginINTERNALLINK, 5, SIB_LoginOK, 0, 99},
        {"no module, a link's type without one", false, true, 0, SIB_LoginINTERNALLINK, 0, SIB_LoginInvalidCID, 0, 99},
        {"no module, our own link without one", false, false, 0, SIB_LoginINTERNALLINK, 0, SIB_LoginOK, 1, 99},
        {"a module that leaves the offer", true, true, 2, SIB_LoginCONTROLLER, 0, SIB_LoginInvalidCID, 0, 0},
        {"a module that grants", true, true, 1, SIB_LoginMASTER_SLAVE, 0, SIB_LoginOK, 1, 0},
        {"a module that refuses the grant", true, true, 0, SIB_LoginINTERNALLINK, 6, SIB_LoginOK, 0, 0},
        {"a module asked about our own link", true, false, 2, SIB_LoginINTERNALLINK, 0, SIB_LoginOK, 1, 1},
        {"a trader without a client number is not asked", true, true, 1, SIB_LoginTRADER, 0, SIB_LoginInvalidCID, 0, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GCG.ModuleID[2] = c.module ? 12 : -1;
        offered = 99;
        answer = c.answer;
        SIB_LOGIN_REQ_GARec lr = Login("claimer", c.type, 2, c.cid);
        DTUDWORD multi = 99;
        EXPECT_EQ(hipx::IsValidLogin(&lr, &multi, c.accepted), c.valid);
        if (c.valid == SIB_LoginOK) {
            EXPECT_EQ(multi, c.multi);
        }
        EXPECT_EQ(offered, c.offered);
    }
    GCG.ModuleID[2] = -1;
    SetGAg(nullptr);
}

TEST_F(Users, AnAddedUserCarriesItsLoginAndConnection) {
    const DTDWORD sock = Accept(4242);
    std::strcpy(fake.Conn(sock)->Host, "peer.example");
    g_seen.clear();
    GCUSERDESCPtr u = Add("A-Very-Long-User-Name-Of-32-Char", SIB_LoginAUTOTRADER, 2, 7, sock);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->U.CID, (2UL << 16) + 7);
    EXPECT_EQ(u->U.UserID, u->U.CID);
    EXPECT_EQ(u->U.ApplKey, 4242u);
    EXPECT_STREQ(u->U.UserName, "A-Very-Long-User-Name-Of-32-Char");
    EXPECT_STREQ(u->U.HostName, "peer.example");
    EXPECT_STREQ(u->U.Proxy, "proxy-1");
    EXPECT_EQ(u->U.Revision, 3u);
    EXPECT_EQ(u->U.SoftwareRevision, 0x1234u);
    EXPECT_EQ(u->U.Signature, 0xABCDu);
    EXPECT_EQ(u->U.SType, GC_OSPTCP);
    EXPECT_EQ(u->TID.ServiceID, 2u);
    // Its statistics run for the socket.
    EXPECT_EQ(u->Stat.ConnectionID, static_cast<unsigned long>(sock));
    EXPECT_STREQ(u->Stat.ConnClass, "ZUB");
    // The other modules are told the counters, then the user (key 1).
    ASSERT_GE(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0], std::make_pair(static_cast<long>(GCUSERGLOBALINFO_ID), EntityADD));
    EXPECT_EQ(g_seen[1], std::make_pair(static_cast<long>(GC_USER_DESC_ID), EntityADD));
    EXPECT_EQ(gGCUserGlobalInfo()->NumUsers, 1u);
    EXPECT_EQ(gGCUserGlobalInfo()->NumAutoTraderUsers, 1u);

    // Every lookup finds it; the node is its list element.
    DTLPtr node = nullptr;
    EXPECT_EQ(GCFindUserByID(static_cast<long>(u->U.UserID), &node), u);
    EXPECT_EQ(node, *gLUsers());
    EXPECT_EQ(GCFindUserByCID(u->U.CID, nullptr), u);
    EXPECT_EQ(GCFindUserByCID_ID(0, u->U.UserID, nullptr), u);
    EXPECT_EQ(GCFindUserByCID_ID(u->U.CID, 1, nullptr), u);
    EXPECT_EQ(GCFindUserByApplKey(4242, nullptr), u);
    const DTDWORD ch = Channel(sock, CM_OSPNGSEND);
    EXPECT_EQ(GCFindUserByConn(kProt, ch, nullptr), u);
    EXPECT_EQ(GCFindUserByName(const_cast<char*>("a-very-long-user-name-of-32-char")), u);
    // A name longer than the field is compared on its first 32 characters.
    EXPECT_EQ(GCFindUserByName(const_cast<char*>("A-VERY-LONG-USER-NAME-OF-32-CHARACTERS")), u);
    EXPECT_EQ(GCFindUserByName(const_cast<char*>("A-Very-Long")), nullptr);
    EXPECT_STREQ(u->U.UserName, "A-Very-Long-User-Name-Of-32-Char");  // compared, not changed

    GC_USER_DESCRec who{};
    unsigned long key = 1, filterID = 1;
    FFHandle ff = reinterpret_cast<FFHandle>(1);
    FHandle f = reinterpret_cast<FHandle>(1);
    u->SubscribeKey = 33;
    GetGAUserInfo(u, &who, &key, &filterID, &ff, &f);
    EXPECT_EQ(who.CID, u->U.CID);
    EXPECT_EQ(key, 33u);
    EXPECT_EQ(filterID, 0u);
    EXPECT_EQ(ff, nullptr);
    EXPECT_EQ(f, nullptr);

    // Removal tells the user's end, then the counters.
    g_seen.clear();
    GC_USER_DESCRec copy = u->U;
    EXPECT_EQ(GCRemoveUser(&copy), 0);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0], std::make_pair(static_cast<long>(GC_USER_DESC_ID), EntityKIL));
    EXPECT_EQ(g_seen[1], std::make_pair(static_cast<long>(GCUSERGLOBALINFO_ID), EntityADD));
    EXPECT_EQ(gGCUserGlobalInfo()->NumUsers, 0u);
    EXPECT_EQ(gGCUserGlobalInfo()->NumAutoTraderUsers, 0u);
    EXPECT_EQ(GCRemoveUser(&copy), -1);
}

TEST_F(Users, ARemovedUsersFiltersGoWithIt) {
    const DTDWORD sock = Accept(1);
    GCUSERDESCPtr u = Add("filtered", SIB_LoginTRADER, 1, 1, sock);
    ASSERT_NE(u, nullptr);
    u->FilterFactory = CreateFilterFactory();
    static int released = 0;
    static bool stillListed = true;
    FHandle f = CreateFilter(u->FilterFactory, nullptr, 1, nullptr);
    SetFilterUPD(f, &released, [](FHandle, void*) -> int {
        released++;
        stillListed = GCFindUserByCID(65537, nullptr) != nullptr;
        return 0;
    });
    GC_USER_DESCRec who = u->U;
    EXPECT_EQ(GCRemoveUser(&who), 0);
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(stillListed);
}

TEST_F(Users, UsersWithoutClientIdentifierTakeInternalIdentifiers) {
    const DTDWORD sock = Accept(1);
    GCUSERDESCPtr first = Add("link1", SIB_LoginINTERNALLINK, 0, 0, sock, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->U.CID, 0u);
    EXPECT_EQ(first->U.UserID, 65536u);
    EXPECT_EQ(first->U.MultiAccess, 1u);
    // The combined identifier 0 is no identifier: a second link is not refused for it.
    SIB_LOGIN_REQ_GARec lr = Login("link2", SIB_LoginINTERNALLINK, 0, 0);
    SIB_LOGINRESULTEnum rc = SIB_LoginOK;
    ASSERT_EQ(GCAddUser(&lr, kProt, sock, 1, &rc), 0);
    EXPECT_NE(GCFindUserByID(65537, nullptr), nullptr);
    EXPECT_EQ(GCFindUserByCID(0, nullptr), nullptr);
}

// Users without a client number each take a new internal number: however many log in and off on
// a socket, the lookup by number holds only those logged in, whichever way they leave.
TEST_F(Users, LoginsAndLogoffsWithoutAClientNumberLeaveTheLookupLevel) {
    constexpr int kCycles = 200;
    const struct {
        const char* how;
        std::function<void(GCUSERDESCPtr, DTDWORD sock)> leave;
    } ways[] = {
        {"a logoff", [](GCUSERDESCPtr u, DTDWORD sock) {
             SIB_LOGOFF_REQRec off{};
             off.CID = u->U.CID;
             std::strcpy(off.UserName, u->U.UserName);
             GCMMsgLogoff(kProt, sock, &off, sizeof off);
         }},
        {"a removal", [](GCUSERDESCPtr u, DTDWORD) {
             GC_USER_DESCRec who = u->U;
             GCRemoveUser(&who);
         }},
    };
    const DTDWORD sock = Accept(5);
    const size_t before = hipx::UsersIndexed();
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        for (int i = 0; i < kCycles; i++) {
            GCUSERDESCPtr u = Add("linked", SIB_LoginINTERNALLINK, 0, 0, sock, 1);
            ASSERT_NE(u, nullptr);
            ASSERT_EQ(hipx::UsersIndexed(), before + 1);
            way.leave(u, sock);
            ASSERT_EQ(Registered().size(), 0u);
            ASSERT_EQ(hipx::UsersIndexed(), before) << "cycle " << i << " left its user in the lookup";
        }
    }
}

TEST_F(Users, CountersFollowTheUserTypesAndTheLimit) {
    const DTDWORD sock = Accept(1);
    const SIB_LOGINUSERTYPEEnum types[] = {SIB_LoginINTERNALLINK, SIB_LoginTRADER,     SIB_LoginAUTOTRADER,
                                           SIB_LoginMONITOR,      SIB_LoginVIEW,       SIB_LoginCONTROLLER,
                                           SIB_LoginMASTER_SLAVE, SIB_LoginTRADER};
    unsigned long cid = 1;
    for (SIB_LOGINUSERTYPEEnum t : types) {
        const std::string name = "user" + std::to_string(cid);
        ASSERT_NE(Add(name.c_str(), t, 1, cid++, sock), nullptr);
    }
    const GCUSERGLOBALINFORec& g = *gGCUserGlobalInfo();
    EXPECT_EQ(g.NumUsers, 8u);
    EXPECT_EQ(g.NumTraderUsers, 2u);
    EXPECT_EQ(g.NumAutoTraderUsers, 1u);
    EXPECT_EQ(g.NumMonitorUsers, 1u);
    EXPECT_EQ(g.NumViewUsers, 1u);

    const struct {
        unsigned long max, users;
        int admits;
    } limits[] = {{0, 8, 1}, {9, 8, 1}, {8, 8, 0}, {2, 2, 0}, {2, 1, 1}, {1, 0, 1}};
    for (const auto& l : limits) {
        SCOPED_TRACE(testing::Message() << "max " << l.max << " users " << l.users);
        while (Registered().size() > l.users) {
            GC_USER_DESCRec u = Registered().back();
            ASSERT_EQ(GCRemoveUser(&u), 0);
        }
        GCUSERGLOBALINFORec set{};
        set.NumUsers = 77;  // only the limit is taken
        set.MaxNumUsers = l.max;
        sGCUserGlobalInfo(&set);
        EXPECT_EQ(g.NumUsers, l.users);
        EXPECT_EQ(GCCheckMaxUsers(), l.admits);
    }
    EXPECT_EQ(g.NumTraderUsers + g.NumAutoTraderUsers + g.NumMonitorUsers + g.NumViewUsers, 0u);
}

TEST_F(Users, TheRegistryAnswersWithCopiesAndAStampedSequence) {
    const DTDWORD sock = Accept(1);
    ASSERT_NE(Add("u1", SIB_LoginTRADER, 1, 1, sock), nullptr);
    ASSERT_NE(Add("u2", SIB_LoginTRADER, 1, 2, sock), nullptr);
    // Through the module manager: one reply per user, then the end without a record.
    EXPECT_EQ(UpdateEntityExt(kEngine, kAsker, GC_USER_DESC_ID, 1, 5), 0);
    ASSERT_EQ(g_answers.size(), 3u);
    EXPECT_STREQ(g_answers[0].user.UserName, "u1");
    EXPECT_STREQ(g_answers[1].user.UserName, "u2");
    EXPECT_EQ(g_answers[1].ts[1], g_answers[0].ts[1] + 1);
    EXPECT_GT(g_answers[0].ts[0], 1600000000);
    EXPECT_FALSE(g_answers[2].hasRecord);
    g_answers.clear();
    EXPECT_EQ(UpdateEntityExt(kEngine, kAsker, GCUSERGLOBALINFO_ID, 0, 5), 0);
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[0].info.NumUsers, 2u);
    EXPECT_FALSE(g_answers[1].hasRecord);
    // Through a procedure: the same records, no end. An asker that removes users meanwhile
    // still gets every record it was due.
    g_answers.clear();
    EXPECT_EQ(UpdateEntity(kEngine, kAsker, GC_USER_DESC_ID, 1,
                           [](long, long, EntityAction ea, long id, void* e, long k, LTUD* ts, LTUD* p2) -> long {
                               EmptyRegistry();
                               return RecordAnswer(0, 0, ea, id, e, k, ts, p2);
                           }),
              0);
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_STREQ(g_answers[1].user.UserName, "u2");
    EXPECT_TRUE(Registered().empty());
    // The period tick without figures does nothing.
    EXPECT_EQ(UpdateEntityExt(kEngine, kAsker, 999, 0, 0), 0);
}

TEST_F(Users, ConnectionsAreCountedByKindAndTheLastSocketRemovesTheUser) {
    const DTDWORD sock = Accept(500);
    GCUSERDESCPtr u = Add("u1", SIB_LoginTRADER, 1, 1, sock);
    ASSERT_NE(u, nullptr);
    Channel(sock, CM_OSPGSEND);
    Channel(sock, CM_OSPNGRECV);
    const DTDWORD sr = Channel(sock, CM_OSPNGSR);
    // Another user's socket and a client socket of the same key are not this user's.
    Accept(501);
    const long client = OpenSocket();
    ASSERT_GT(client, 0);
    fake.Conn(client)->ApplKey = 500;
    g_seen.clear();
    dtfake::TraceCapture trace(3);
    EXPECT_EQ(GCChangeUserChannels(u, kProt, sock), 0);
    EXPECT_EQ(u->U.NumSockets, 1u);
    EXPECT_EQ(u->U.NumSendCh, 1u);
    EXPECT_EQ(u->U.NumRecvCh, 1u);
    EXPECT_EQ(u->U.NumSRCh, 1u);
    EXPECT_GE(trace.Count("CountChannels ( 500)"), 5);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0], std::make_pair(static_cast<long>(GC_USER_DESC_ID), EntityRWT));
    // A channel that is not connected is not counted.
    fake.Conn(sr)->Status = DT_CONN_BROKEN;
    EXPECT_EQ(GCChangeUserChannels(u, kProt, sock), 0);
    EXPECT_EQ(u->U.NumSRCh, 0u);
    // Without its socket the user goes.
    fake.Conn(sock)->Status = DT_CONN_BROKEN;
    g_seen.clear();
    EXPECT_EQ(GCChangeUserChannels(u, kProt, sock), 0);
    EXPECT_TRUE(Registered().empty());
    EXPECT_EQ(GCChangeUserChannels(nullptr, -1, -1), -1);
}

TEST_F(Users, ASpecialUsersClientConnectionsCountAsItsOwn) {
    const long client = OpenSocket();
    ASSERT_GT(client, 0);
    fake.Conn(client)->ApplKey = 600;
    GCUSERDESCPtr u = Add("special", SIB_LoginTRADER, 1, 1, client);
    ASSERT_NE(u, nullptr);
    // Not special: the client socket is not the user's.
    EXPECT_EQ(GCChangeUserChannels(u, -1, -1), 0);
    EXPECT_TRUE(Registered().empty());

    u = Add("special", SIB_LoginTRADER, 1, 1, client);
    ASSERT_NE(u, nullptr);
    u->U.Signature = 0x1200 + '~';
    // Special, but its socket's first channel does not send and receive.
    const DTDWORD ch = Channel(client, CM_OSPGRECV);
    ASSERT_EQ(ch >> 16, 1);
    EXPECT_EQ(GCChangeUserChannels(u, -1, -1), 0);
    EXPECT_TRUE(Registered().empty());

    u = Add("special", SIB_LoginTRADER, 1, 1, client);
    ASSERT_NE(u, nullptr);
    u->U.Signature = '~';
    fake.Conn(ch)->ConnMode = CM_OSPNGSR;
    EXPECT_EQ(GCChangeUserChannels(u, -1, -1), 0);
    ASSERT_EQ(Registered().size(), 1u);
    EXPECT_EQ(u->U.NumSockets, 1u);
    EXPECT_EQ(u->U.NumSRCh, 1u);
}

// A client we accepted cannot make itself special: its "~" never makes a connection this process
// opened its own, whatever key the two share.
TEST_F(Users, ALoginOnAnAcceptedSocketIsNeverSpecial) {
    const long client = OpenSocket();
    ASSERT_GT(client, 0);
    fake.Conn(client)->ApplKey = 610;
    const DTDWORD ch = Channel(client, CM_OSPNGSR);
    ASSERT_EQ(ch >> 16, 1);
    const DTDWORD sock = Accept(610);
    GCUSERDESCPtr u = Add("tilde", SIB_LoginTRADER, 1, 1, sock);
    ASSERT_NE(u, nullptr);
    u->U.Signature = '~';
    EXPECT_EQ(GCFindUserByConn(kProt, client, nullptr), nullptr);
    EXPECT_EQ(GCFindUserByConn(kProt, sock, nullptr), u);
    EXPECT_EQ(GCChangeUserChannels(u, -1, -1), 0);
    ASSERT_EQ(Registered().size(), 1u);
    EXPECT_EQ(u->U.NumSockets, 1u);  // its own socket only
    EXPECT_EQ(u->U.NumSRCh, 0u);
    // Its kill leaves our connection open.
    fake.calls.clear();
    GC_USER_DESCRec who = u->U;
    EXPECT_EQ(GCKillUser(&who), 0);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "CloseConnection " + std::to_string(client)), 0)
        << testing::PrintToString(fake.calls);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "CloseConnection " + std::to_string(sock)), 1);
}

// The sending channel of a key a user logged in with is on the user's own socket, never on a
// later socket that joined the key; a key nobody logged in with takes the first that sends, and a
// key that users of two sockets logged in with leads to none.
TEST_F(Users, AKeysSendingChannelIsOnTheSocketItsUserLoggedInOn) {
    const DTDWORD own = Accept(620);
    const DTDWORD ownCh = Channel(own, CM_OSPNGSR);
    const DTDWORD joined = Accept(620);
    const DTDWORD joinedCh = Channel(joined, CM_OSPNGSR);
    DTDWORD prot = 0, conn = 0;
    ASSERT_EQ(GCFindChannelxSend(620, &prot, &conn), 0);
    const DTDWORD firstSending = conn;
    EXPECT_TRUE(firstSending == ownCh || firstSending == joinedCh);
    GCUSERDESCPtr u = Add("keyowner", SIB_LoginTRADER, 1, 1, own);
    ASSERT_NE(u, nullptr);
    conn = 0;
    ASSERT_EQ(GCFindChannelxSend(620, &prot, &conn), 0);
    EXPECT_EQ(prot, kProt);
    EXPECT_EQ(conn, ownCh);
    conn = 0;
    ASSERT_TRUE(hipx::UserSendChannel(*u, &prot, &conn));
    EXPECT_EQ(conn, ownCh);
    // A user logged in on the joined socket too: the key leads to neither, each keeps its own.
    ASSERT_NE(Add("keyjoiner", SIB_LoginTRADER, 1, 2, joined), nullptr);
    EXPECT_EQ(GCFindUserByApplKey(620, nullptr), nullptr);
    EXPECT_EQ(GCFindChannelxSend(620, &prot, &conn), -1);
    ASSERT_TRUE(hipx::UserSendChannel(*GCFindUserByName(const_cast<char*>("keyjoiner")), &prot, &conn));
    EXPECT_EQ(conn, joinedCh);
    ASSERT_TRUE(hipx::UserSendChannel(*u, &prot, &conn));
    EXPECT_EQ(conn, ownCh);
    // The user's socket without a sending channel: nothing, not the joined one's.
    fake.Conn(ownCh)->ConnMode = CM_OSPNGRECV;
    EXPECT_EQ(GCFindChannelxSend(620, &prot, &conn), -1);
    EXPECT_FALSE(hipx::UserSendChannel(*u, &prot, &conn));
}

TEST_F(Users, AKillClosesTheUsersConnectionsAndRemovesIt) {
    const DTDWORD sock = Accept(700);
    const DTDWORD ch = Channel(sock, CM_OSPNGSEND);
    const DTDWORD other = Accept(701);
    GCUSERDESCPtr u = Add("victim", SIB_LoginTRADER, 1, 1, sock);
    ASSERT_NE(u, nullptr);
    ASSERT_NE(Add("bystander", SIB_LoginTRADER, 1, 2, other), nullptr);
    // A client connection of the same key is not the user's: it stays open.
    const long client = OpenSocket();
    ASSERT_GT(client, 0);
    fake.Conn(client)->ApplKey = 700;
    // Found by name when neither identifier matches.
    GC_USER_DESCRec byName{};
    std::strcpy(byName.UserName, "VICTIM");
    byName.CID = 99;
    byName.UserID = 99;
    fake.calls.clear();
    EXPECT_EQ(GCKillUser(&byName), 0);
    const auto closed = [&](const std::string& slot, DTDWORD conn) {
        return std::count(fake.calls.begin(), fake.calls.end(), slot + " " + std::to_string(conn)) > 0;
    };
    EXPECT_TRUE(closed("CloseChannel", ch)) << testing::PrintToString(fake.calls);
    EXPECT_TRUE(closed("CloseConnection", sock)) << testing::PrintToString(fake.calls);
    EXPECT_FALSE(closed("CloseConnection", other));
    EXPECT_FALSE(closed("CloseConnection", client));
    ASSERT_EQ(Registered().size(), 1u);
    EXPECT_STREQ(Registered()[0].UserName, "bystander");

    // A special user's client connections are its own: they are closed too.
    const long mine = OpenSocket();
    ASSERT_GT(mine, 0);
    fake.Conn(mine)->ApplKey = 702;
    GCUSERDESCPtr special = Add("special", SIB_LoginTRADER, 1, 3, mine);
    ASSERT_NE(special, nullptr);
    special->U.Signature = '~';
    GC_USER_DESCRec who = special->U;
    fake.calls.clear();
    EXPECT_EQ(GCKillUser(&who), 0);
    EXPECT_TRUE(closed("CloseConnection", mine)) << testing::PrintToString(fake.calls);
    EXPECT_EQ(GCFindUserByCID(who.CID, nullptr), nullptr);
}

// The watchdog's tick over the sockets clients opened to us: every one whose queue passes the
// limit is closed, whoever logged in on it or nobody, but one that only an internal link logged
// in on; each closing runs handlers that remove users, the one being handled and others.
TEST_F(Users, TheWatchdogSurvivesUsersRemovedWhileItWalks) {
    struct Case {
        const char* what;
        int removeOn;  // the handler of this socket's closing removes users
        bool removeSelf, removeNext, removeTraders;
    } cases[] = {
        {"nothing removed", -1, false, false, false},
        {"the handled user", 0, true, false, false},
        {"the next user", 0, false, true, false},
        {"every trader", 1, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmptyRegistry();
        std::vector<DTDWORD> socks;
        for (unsigned long i = 0; i < 6; i++) {
            const DTDWORD s = Accept(800 + i);
            socks.push_back(s);
            Channel(s, CM_OSPNGSEND);
            if (i < 4) {
                ASSERT_NE(Add(("w" + std::to_string(i)).c_str(), SIB_LoginTRADER, 1, i + 1, s), nullptr);
                GCFindUserByCID((1UL << 16) + i + 1, nullptr)->NumTrans = 5;
            }
        }
        // An internal link beside a trader changes nothing; alone on its socket it is never watched.
        ASSERT_NE(Add("link", SIB_LoginINTERNALLINK, 1, 50, socks[3], 1), nullptr);
        ASSERT_NE(Add("link2", SIB_LoginINTERNALLINK, 1, 51, socks[5], 1), nullptr);
        // socks[4]: nobody logged in on it.
        GCG.MaxQueueSize = 10;
        const unsigned long queues[] = {11, 20, 50, 12, 30, 40};
        for (size_t i = 0; i < socks.size(); i++) fake.Conn(socks[i])->NumSnd = queues[i];
        g_onSeen = [&](long cls, EntityAction ea, void* e) {
            if (cls != GC_SOCKET_ID || ea != EntityDEL || c.removeOn < 0) return;
            const auto* sk = static_cast<GC_SOCKETRec*>(e);
            if (static_cast<DTDWORD>(sk->SocketID) != socks[static_cast<size_t>(c.removeOn)]) return;
            for (GC_USER_DESCRec u : Registered()) {
                const bool self = u.ApplKey == 800 + static_cast<unsigned long>(c.removeOn);
                const bool next = u.ApplKey == 801 + static_cast<unsigned long>(c.removeOn);
                const bool trader = u.UserType == SIB_LoginTRADER;
                if ((c.removeTraders && trader) || (c.removeSelf && self) || (c.removeNext && next)) GCRemoveUser(&u);
            }
        };
        TraceLines().clear();
        Calls().clear();
        CheckUsersPerformanceTimer(0);
        g_onSeen = nullptr;
        EXPECT_EQ(TraceCount("MAX QUEUE LIMIT REACHED BY"), 5);
        EXPECT_EQ(TraceCount("ACTUAL:11 LIMIT:10"), 1);
        EXPECT_EQ(TraceCount("MAX QUEUE LIMIT REACHED BY SOCKET " + std::to_string(socks[4]) +
                             " WITHOUT LOGIN ACTUAL:30 LIMIT:10"),
                  1);
        EXPECT_EQ(TraceCount("ACTUAL:40"), 0);
        // Each closing goes to the engine with its permission, the second time only to the handlers.
        std::vector<DTDWORD> closed;
        for (const Call& call : Calls())
            if (call.classID == GC_SOCKET_ID && call.ea == EntityDEL) {
                closed.push_back(static_cast<DTDWORD>(call.p2[0]));
                EXPECT_EQ(call.p2[1], -1);
                EXPECT_EQ(call.p2[2], GC_OSPTCP);
            }
        for (size_t i = 0; i < socks.size(); i++)
            EXPECT_EQ(std::count(closed.begin(), closed.end(), socks[i]), i == 5 ? 0 : 2) << i;
        for (GC_USER_DESCRec u : Registered())
            if (u.UserType != SIB_LoginINTERNALLINK) {
                EXPECT_EQ(GCFindUserByCID(u.CID, nullptr)->NumTrans, 0u) << u.UserName;
            }
        for (DTDWORD s : socks) fake.Conn(s)->NumSnd = 0;
    }
    GCG.MaxQueueSize = 0;
}

TEST_F(Users, TheWatchdogAsksForItsTimerOnce) {
    static int asked = 0;
    static unsigned long interval = 0;
    MLSetInstallTimerHandlerProc([](unsigned long ms, MLTimerHandlerProcPtr proc, LTUD) -> long {
        asked++;
        interval = ms;
        EXPECT_EQ(proc, CheckUsersPerformanceTimer);
        return 1;
    });
    CheckUsersPerformance();
    CheckUsersPerformance();
    MLSetInstallTimerHandlerProc(nullptr);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(interval, 10000u);
}

TEST_F(Users, AListenerWithoutAccessModuleWarnsThatEveryLoginIsAccepted) {
    GC_SERVICESRec svc{GC_OSPTCP, "", 0};
    ASSERT_EQ(GCDisableConnections(&svc, 0), 0);
    TraceLines().clear();
    ASSERT_EQ(GCEnableConnections(&svc), 0);
    EXPECT_EQ(TraceCount("LISTENING WITHOUT AN ACCESS MODULE: EVERY LOGIN IS ACCEPTED"), 1);
    ASSERT_EQ(GCDisableConnections(&svc, 0), 0);
    GCG.ModuleID[2] = 12;
    TraceLines().clear();
    ASSERT_EQ(GCEnableConnections(&svc), 0);
    EXPECT_EQ(TraceCount("EVERY LOGIN IS ACCEPTED"), 0);
    GCG.ModuleID[2] = -1;
}

TEST(ClassLocks, LockAndUnlockKeepOneEntryPerClass) {
    const struct {
        long classID;
        unsigned long lock;
        long result;
        bool lockedAfter;
    } steps[] = {
        {7, 0, -1, false}, {7, 1, 0, true}, {7, 1, 0, true}, {8, 5, 0, true},
        {7, 0, 0, false},  {7, 0, -1, false}, {8, 0, 0, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << s.classID << " lock " << s.lock);
        EXPECT_EQ(GCSetLock(s.classID, s.lock), s.result);
        DTLPtr e = GCGetLock(s.classID);
        EXPECT_EQ(e != nullptr, s.lockedAfter);
        if (e != nullptr) {
            EXPECT_EQ(*static_cast<long*>(e->Data), s.classID);
        }
    }
}

TEST(TextHelpers, HexDumpWritesDigitsAndACharacterColumnPerLine) {
    std::string line32;
    for (int i = 0; i < 32; i++) line32.push_back(static_cast<char>(i < 26 ? 'a' + i : i - 26));
    std::string digits32;
    for (unsigned char c : line32) {
        static const char* d = "0123456789ABCDEF";
        digits32 += d[c >> 4];
        digits32 += d[c & 15];
    }
    const std::string column32 = "abcdefghijklmnopqrstuvwxyz......";
    const struct {
        const char* what;
        std::string data;
        long len;
        std::string expected;
    } cases[] = {
        {"three bytes", "AB.", 3, "41422E"},
        {"nothing", "", 0, ""},
        {"a negative length", "AB", -1, ""},
        {"one line", line32, 32, digits32 + " - " + column32 + "\n"},
        {"a line and a bit", line32 + "Z9", 34, digits32 + " - " + column32 + "\n" + "5A39"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string data = c.data;
        EXPECT_EQ(std::string(HexDump(c.len, data.data())), c.expected);
    }
    // At most 2048 bytes: 64 full lines, whatever the length.
    std::string big(5000, '\xff');
    const std::string text = HexDump(static_cast<long>(big.size()), big.data());
    EXPECT_EQ(text.size(), 64u * (64 + 3 + 32 + 1));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 64);
    // One buffer serves every call.
    EXPECT_EQ(HexDump(1, big.data()), HexDump(2, big.data()));
}

TEST(TextHelpers, UpperCaseChangesInPlace) {
    char text[] = "abc-Def_9z";
    EXPECT_EQ(UpperCase(text), text);
    EXPECT_STREQ(text, "ABC-DEF_9Z");
    EXPECT_EQ(UpperCase(nullptr), nullptr);
}

}  // namespace
