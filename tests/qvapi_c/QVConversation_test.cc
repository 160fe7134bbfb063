// Conversations under the gateway engine stand-in: the envelopes an open sends, the order of its
// checks and the limits of its texts, the connection attempts, the login answers and the layer-1
// fallback, close and loss, host callbacks that close their own conversation or shut the library
// down, and the open by service. The library is started once for the whole program; each test
// opens conversations of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GatewayStub.h"
#include "HostTraceLines.h"
#include "QVApi.h"
#include "TCPUtil.h"
#include "QVApiInternal.h"
#include "QVConversation.h"
#include "QVRegistry.h"
#include "QVServices.h"
#include "hipx.h"
#include "mrk.h"
#include "vunrt.h"

// The proxy string the engine holds for its next connection, seen through a wrap of its setter.
std::string gEngineProxy;
// Kept apart from gEngineProxy because a null proxy and an empty one both leave that string empty;
// only this flag tells them apart.
bool gEngineProxySet = false;
extern "C" void __real_GCSetNextProxyString(char* proxy);
// The linker's wrap option sends calls of GCSetNextProxyString here, and the __real_ name reaches
// the engine's own function. The value is noted first and then passed on, so the engine behaves as
// it would without the wrap.
extern "C" void __wrap_GCSetNextProxyString(char* proxy) {
    gEngineProxySet = proxy != nullptr;
    gEngineProxy = proxy != nullptr ? proxy : "";
    __real_GCSetNextProxyString(proxy);
}

namespace {

using qvtest::GatewayRecords;
using qvtest::GatewayScript;

using qvapitest::Collect;
using qvapitest::gLines;
using qvapitest::Traced;

// The stand-in gateway: numbers sockets and channels, refuses what the test asks, and remembers
// the connect time-out and proxy string in force at each socket request.
unsigned long gNextSocket = 100;  // never reused in the program, as the transport does not
struct Gateway {
    // A reference, so a test that assigns gNextSocket changes the number this gateway gives next.
    // Each test has a Gateway of its own, yet the socket numbers go on from one test to the next.
    unsigned long& nextSocket = gNextSocket;
    // Starts at 1 again in each test. After a request, nextChannel - 1 is the channel handed out
    // last.
    unsigned long nextChannel = 1;
    std::vector<std::string> refuseHosts;  // socket requests to these hosts are refused
    long refuseClass = 0;                  // requests of this class (and action ADD) are refused
    std::vector<unsigned long> timeouts;
    std::vector<std::string> proxies;
    std::vector<std::string> hosts;
    std::vector<unsigned short> ports;

    // Returns 0 to accept and -1 to refuse, and writes the new number into the caller's record. A
    // socket request is noted before it can be refused, so hosts and ports also show the failed
    // attempts. A host in refuseHosts uses up no socket number, which lets a test read nextSocket
    // beforehand to know the number of the next accepted one.
    long Handle(long classID, EntityAction action, void* env) {
        if (classID == GC_SOCKET_ID && (action == EntityADD || action == EntityRWT)) {
            auto* s = static_cast<GC_SOCKETRec*>(env);
            timeouts.push_back(TimeoutConnect);
            proxies.emplace_back(gEngineProxySet ? gEngineProxy : "");
            // The connection takes the proxy string it sends.
            gEngineProxySet = false;
            hosts.emplace_back(s->Address);
            ports.push_back(s->PortNo);
            for (const std::string& h : refuseHosts)
                if (h == s->Address) return -1;
            s->SocketID = nextSocket++;
        }
        // Only ADD is refused, so the KIL that clears up after a refusal still goes through and
        // can be checked.
        if (classID == refuseClass && action == EntityADD) return -1;
        if (classID == GC_CHANNEL_ID && action == EntityADD) static_cast<GC_CHANNELRec*>(env)->ChannelID = nextChannel++;
        return 0;
    }
};
Gateway* gGateway = nullptr;

// Clears the recorded envelopes before the handler is set, so that a test counts only what it
// caused itself. The handler goes through gGateway at each call and follows the pointer when the
// next fixture sets it.
void UseGateway(Gateway& g) {
    gGateway = &g;
    GatewayRecords().clear();
    GatewayScript().handler = [](long c, EntityAction a, void* e) { return gGateway->Handle(c, a, e); };
}

// What one open callback delivered. Copying res copies only its UserName pointer, so the text is
// kept separately in user and stays readable after the callback has returned.
struct OpenResult {
    long conv;
    long result;
    QVOpenResStruct res;
    std::string user;
};
std::vector<OpenResult> gOpens;
std::vector<std::pair<long, QVBrokenTypeEnum>> gBrokens;
void OnOpen(long conv, long result, QVOpenResStruct* res) {
    gOpens.push_back({conv, result, *res, res->UserName != nullptr ? res->UserName : ""});
}
void OnBroken(long conv, QVBrokenTypeEnum t) { gBrokens.push_back({conv, t}); }

// Tests that loop over several cases call this in each turn, so that a count of 1 means one
// callback for that case and not one left over from the case before.
void Reset() {
    gOpens.clear();
    gBrokens.clear();
    gLines.clear();
}

// An open that succeeds as it stands. Tests change only the fields they are about, and several
// expectations rest on these defaults, such as client 7, user alice and password secret.
struct Args {
    const char* host = "gw.example";
    unsigned short port = 7000;
    long userType = QVUserTrader;
    unsigned long client = 7;
    const char* user = "alice";
    const char* password = "secret";
    const char* service = nullptr;
    QVContext ctx = nullptr;
    QVOpenConversResProc open = OnOpen;
    QVNotifyBrokenProc broken = OnBroken;
};

// Fills in what the tests do not vary: the revision, signature 99 and request number 55, which
// come back in the login envelope, and 55 again in the open result. The casts are needed because
// the API takes its texts as char*.
long Open(const Args& a) {
    QVRevision rev{1, 2, 3};
    return QVOpenConversationExt(const_cast<char*>(a.host), a.port, static_cast<QVUserTypeEnum>(a.userType), a.client,
                                 const_cast<char*>(a.user), const_cast<char*>(a.password), &rev, 99, a.open, a.broken,
                                 55, const_cast<char*>(a.service), a.ctx);
}

// The envelopes of one class, in order.
template <typename T>
std::vector<std::pair<EntityAction, T>> Sent(long classID) {
    std::vector<std::pair<EntityAction, T>> out;
    for (const auto& r : GatewayRecords()) {
        // Records shorter than T are skipped, so the copy below stays inside the recorded bytes.
        // The class number alone selects the records; the caller must name the T that belongs to
        // it.
        if (r.classID != classID || r.bytes.size() < sizeof(T)) continue;
        T t;
        // Copied out instead of cast, because the byte buffer gives no promise of alignment for T.
        std::memcpy(&t, r.bytes.data(), sizeof t);
        out.push_back({r.action, t});
    }
    return out;
}

// Plays the gateway's answer to a login request on this socket. The numbers differ from field to
// field, so a result that mixes up two fields fails the comparison in
// AcceptedLoginGivesEveryFieldOnce. The default revision 2 is the one the first login asks for.
void AnswerLogin(unsigned long socket, SIB_LOGINRESULTEnum result, unsigned long revision = 2) {
    GC_LOGIN_RESRec res{};
    res.SocketID = socket;
    res.SIB.Result = result;
    res.SIB.Revision = revision;
    // One byte for each part: 0x040102 must arrive in the open result as major 4, minor 1, release
    // 2.
    res.SIB.SoftwareRevision = 0x040102;
    std::strcpy(res.SIB.UserName, "ALICE");
    res.SIB.OSID = 11;
    res.SIB.ServiceID = 12;
    res.SIB.CID = 13;
    res.SIB.SystemDate = 20240305;
    res.SIB.SystemTime = 90703;
    res.SIB.QVID = 14;
    res.SIB.Environment = 2;
    qvtest::GatewayInjectAnswer(GC_LOGIN_RES_ID, &res, static_cast<long>(socket), 1);
}

// A loss comes from the gateway as EntityDEL, while a close by the library goes out as EntityKIL.
void Lose(unsigned long socket) {
    GC_SOCKETRec s{};
    s.SocketID = socket;
    qvtest::GatewayInjectAnswer(GC_SOCKET_ID, &s, static_cast<long>(socket), 0, EntityDEL);
}

// Updates carry the socket in the first element of p2 and not in the object, so this element is
// what ties the object to a conversation.
void MarketInfo(unsigned long socket, long classID, void* obj, size_t len) {
    LTUD p1[4] = {0, 0, 0, 0};
    LTUD p2[8] = {static_cast<LTUD>(socket), 1, 0, 0, 0, 0, 0, 0};
    qvtest::GatewayInjectUpdate(classID, obj, len, p1, p2);
}

// Takes plain numbers so that tests can pass market types and states directly. In these tests
// state 4 lets an open complete, while states 1 and 2 end it.
void ServerStatus(unsigned long socket, int marketType, int status) {
    MRK_SERVER_STATUSRec st{};
    st.MarketType = static_cast<NAM_SERVICEEnum>(marketType);
    st.ServerStatus = static_cast<NAM_SERVERSTATUSEnum>(status);
    MarketInfo(socket, MRK_SERVER_STATUS_ID, &st, sizeof st);
}

void Prefs(unsigned long socket) {
    MRK_PREFSRec pr{};
    pr.MarketDate = 20240305;
    std::strcpy(pr.ABICode, "03069");
    MarketInfo(socket, MRK_PREFS_ID, &pr, sizeof pr);
}

// A conversation counts as registered as long as its descriptor can be found. Tests use this after
// a callback or a close to see that the descriptor is really gone.
bool Registered(long conv) { return GetConversDesc(static_cast<unsigned long>(conv), nullptr, "test") != nullptr; }

// Runs once before the first test. Since nothing starts the library again between tests, a test
// that shuts it down must call QVStart itself before it ends; QVInitExt is not repeated.
class Started : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(QVInitExt(Collect, nullptr), 0);
        ASSERT_EQ(QVStart(), 0);
    }
};
// Registered during static initialization, as it must be in place before the tests run. Googletest
// takes ownership of the object and deletes it.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Started);

// Gives each test fresh callback logs, a fresh gateway and a trace level at which the trace lines
// it looks for are collected. The library itself and its settings live on between tests, so a test
// that changes other settings has to put them back.
class Conversation : public ::testing::Test {
  protected:
    void SetUp() override {
        Reset();
        UseGateway(gw);
        OP_BLev.store(QVLevel_Normal);
    }
    // The handler must go before the fixture does, since it reaches gw through gGateway. This also
    // drops a handler that a test installed over its own local variables.
    void TearDown() override {
        QVSetLookupSender(nullptr);
        GatewayScript().handler = nullptr;
        OP_BLev.store(QVLevel_Error);
    }
    Gateway gw;
};

TEST_F(Conversation, EnvelopesCarryServiceTypeNameRevisionAndUserType) {
    struct Row {
        const char* zip;
        const char* service;
        // The expected socket type. Only the exact text ZIP gives GC_XOSPTCP: the lower-case text
        // and a missing attribute give GC_OSPTCP, and so does ZIP once a service is named.
        GC_SERVICETYPEEnum stype;
    } rows[] = {{"ZIP", nullptr, GC_XOSPTCP}, {"zip", nullptr, GC_OSPTCP}, {nullptr, nullptr, GC_OSPTCP},
                {"ZIP", "SVC", GC_OSPTCP}};
    for (const Row& r : rows) {
        GatewayRecords().clear();
        QVContext ctx = QVCreateContext();
        if (r.zip != nullptr) QVSetContextAttribute(ctx, 1, const_cast<char*>(r.zip));
        Args a;
        a.ctx = ctx;
        a.service = r.service;
        const long conv = Open(a);
        // An open by service returns 0, because the number of the final conversation is not known
        // until the lookup has been answered. A direct open returns its positive number at once.
        EXPECT_EQ(conv > 0, r.service == nullptr);
        auto sockets = Sent<GC_SOCKETRec>(GC_SOCKET_ID);
        ASSERT_FALSE(sockets.empty());
        EXPECT_EQ(sockets[0].second.SType, r.stype) << (r.zip ? r.zip : "absent");
        QVDestroyContext(ctx);
    }

    GatewayRecords().clear();
    Args a;
    // An empty user name is replaced by one built from the client number: client 7 gives QVApi-7d.
    a.user = "";
    a.client = 7;
    Open(a);
    auto logins = Sent<GC_LOGIN_REQRec>(GC_LOGIN_REQ_ID);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_STREQ(logins[0].second.SIB.UserName, "QVApi-7d");
    EXPECT_EQ(logins[0].second.SIB.SoftwareRevision, 0x030605u);
    EXPECT_EQ(logins[0].second.SIB.Revision, 2u);
    EXPECT_EQ(logins[0].second.SIB.CID, 7u);
    EXPECT_EQ(logins[0].second.SIB.Signature, 99u);
    EXPECT_EQ(logins[0].second.SIB.ReqID, 55u);
    EXPECT_STREQ(logins[0].second.SIB.Password, "secret");

    // Pairs of the user type given and the one sent. 1 to 4 go out unchanged, 9 is sent as 4 and
    // 1212 as 0.
    const std::pair<long, long> types[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {9, 4}, {1212, 0}};
    for (auto [given, sent] : types) {
        GatewayRecords().clear();
        Args t;
        t.userType = given;
        Open(t);
        auto l = Sent<GC_LOGIN_REQRec>(GC_LOGIN_REQ_ID);
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(static_cast<long>(l[0].second.SIB.UserType), sent) << given;
    }
}

TEST_F(Conversation, ChecksComeInOrderAndTextsAreCheckedBeforeAnythingIsSent) {
    // Each text is one character over its limit: 64 for host, service and proxy, 32 for user name
    // and passwords.
    const std::string longHost(65, 'h'), user33(33, 'u'), pwd33(33, 'p'), service65(65, 's'), proxy65(65, 'x');
    QVContext newPwd = QVCreateContext();
    QVSetContextAttribute(newPwd, 7, const_cast<char*>(pwd33.c_str()));
    QVContext proxy = QVCreateContext();
    QVSetContextAttribute(proxy, 6, const_cast<char*>(proxy65.c_str()));
    struct Row {
        const char* name;
        Args a;
        long want;
    };
    // Applies one change to the default arguments, so each row shows just what makes it fail.
    auto make = [](auto f) {
        Args a;
        f(a);
        return a;
    };
    // The first rows carry several faults at once and the code shows which check comes first. With
    // port, client, user type and host all bad the answer is -6; with a good port it is -13; with
    // a good client too it is -9; with only the host bad it is -5.
    const Row rows[] = {
        {"port 0 first", make([](Args& a) { a.port = 0; a.client = 65536; a.userType = 0; a.host = nullptr; }), -6},
        {"client next", make([](Args& a) { a.client = 65536; a.userType = 0; a.host = nullptr; }), -13},
        {"client 0", make([](Args& a) { a.client = 0; }), -13},
        {"user type", make([](Args& a) { a.userType = 0; a.host = nullptr; }), -9},
        {"null host", make([](Args& a) { a.host = nullptr; }), -5},
        {"empty host", make([](Args& a) { a.host = ""; }), -5},
        {"65-character host", make([&](Args& a) { a.host = longHost.c_str(); }), -5},
        {"user name of 33", make([&](Args& a) { a.user = user33.c_str(); }), -10},
        {"password of 33", make([&](Args& a) { a.password = pwd33.c_str(); }), -11},
        {"new password of 33", make([&](Args& a) { a.ctx = newPwd; }), -24},
        {"service of 65", make([&](Args& a) { a.service = service65.c_str(); }), -24},
        {"proxy of 65", make([&](Args& a) { a.ctx = proxy; }), -24},
    };
    for (const Row& r : rows) {
        GatewayRecords().clear();
        EXPECT_EQ(Open(r.a), r.want) << r.name;
        // No envelope at all may have gone out, so a refused open leaves nothing at the gateway
        // that would need closing.
        EXPECT_TRUE(GatewayRecords().empty()) << r.name;
    }
    // The longest texts that fit are taken.
    const std::string host64(64, 'h'), user32(32, 'u');
    // The other side of the limits: 64 characters of host and 32 of user name must still be
    // accepted, so a check that is off by one fails here.
    Args ok;
    ok.host = host64.c_str();
    ok.user = user32.c_str();
    EXPECT_GT(Open(ok), 0);
    QVDestroyContext(newPwd);
    QVDestroyContext(proxy);
}

TEST_F(Conversation, AttemptsUseCompletePairsOfTheContext) {
    // With the first two hosts refused, the open has to walk on through the context until one
    // accepts.
    gw.refuseHosts = {"first", "second"};
    QVContext ctx = QVCreateContext();
    // Attributes 111 and 112 are host and port of the second attempt, 121 and 122 of the third,
    // 131 and 132 of the fourth. The first attempt uses the arguments of the call.
    QVSetContextAttribute(ctx, 111, const_cast<char*>("second"));
    QVSetContextAttribute(ctx, 112, const_cast<char*>("7002"));
    QVSetContextAttribute(ctx, 121, const_cast<char*>("skipped"));  // no port: skipped
    QVSetContextAttribute(ctx, 131, const_cast<char*>("fourth"));
    QVSetContextAttribute(ctx, 132, const_cast<char*>("7004"));
    Args a;
    a.host = "first";
    a.ctx = ctx;
    const long conv = Open(a);
    EXPECT_GT(conv, 0);
    EXPECT_EQ(gw.hosts, (std::vector<std::string>{"first", "second", "fourth"}));
    EXPECT_EQ(gw.ports, (std::vector<unsigned short>{7000, 7002, 7004}));
    EXPECT_TRUE(Traced("Attempt opening conversation #1: result: -7"));
    EXPECT_TRUE(Traced("Attempt opening conversation #2: result: -7"));
    // The attempts keep the number of their place in the context: the pair after the skipped one
    // is traced as #4, not #3, with the conversation number as its result.
    EXPECT_TRUE(Traced("Attempt opening conversation #4: result: " + std::to_string(conv)));
    EXPECT_FALSE(Traced("Attempt opening conversation #3"));
    QVDestroyContext(ctx);
}

TEST_F(Conversation, ConnectTimeOutComesFromTheContextOrTheIniDefault) {
    QVContext ctx = QVCreateContext();
    QVSetContextAttribute(ctx, 5, const_cast<char*>("7"));
    Args a;
    a.ctx = ctx;
    Open(a);
    OP_conntimeout.store(3);
    Open(Args{});
    OP_conntimeout.store(0);
    Open(Args{});
    // One entry for each open: 7 from attribute 5 of the context, 3 from the ini default, and 1
    // where that default is 0.
    EXPECT_EQ(gw.timeouts, (std::vector<unsigned long>{7, 3, 1}));
    EXPECT_EQ(TimeoutConnect, 1u);
    QVDestroyContext(ctx);
}

TEST_F(Conversation, RefusedLoginRequestClosesWhatItOpenedAndFailedOpenForgetsItsProxy) {
    // The socket and the channel are accepted and only the login request after them fails, so
    // there are two things to take back.
    gw.refuseClass = GC_LOGIN_REQ_ID;
    EXPECT_EQ(Open(Args{}), -2);
    auto chans = Sent<GC_CHANNELRec>(GC_CHANNEL_ID);
    auto socks = Sent<GC_SOCKETRec>(GC_SOCKET_ID);
    // Two records for each class, the ADD and the KIL that undoes it. A missing KIL would leave
    // the channel or the socket open at the gateway.
    ASSERT_EQ(chans.size(), 2u);
    EXPECT_EQ(chans[1].first, EntityKIL);
    EXPECT_EQ(chans[1].second.ChannelID, gw.nextChannel - 1);
    ASSERT_EQ(socks.size(), 2u);
    EXPECT_EQ(socks[1].first, EntityKIL);
    EXPECT_FALSE(Registered(static_cast<long>(socks[1].second.SocketID)));

    gw.refuseClass = 0;
    // Now the socket request itself is refused, which gives -7 instead of -2. The proxy text of
    // attribute 6 must have been in force when that request was made.
    gw.refuseHosts = {"gw.example"};
    QVContext ctx = QVCreateContext();
    QVSetContextAttribute(ctx, 6, const_cast<char*>("PRX"));
    Args a;
    a.ctx = ctx;
    EXPECT_EQ(Open(a), -7);
    EXPECT_EQ(gw.proxies.back(), "PRX");
    EXPECT_FALSE(gEngineProxySet);
    QVDestroyContext(ctx);
}

TEST_F(Conversation, SocketNumberInUseIsRefusedAndTheOtherConversationKept) {
    const long conv = Open(Args{});
    AnswerLogin(conv, SIB_LoginOK);
    // Handle numbers through a reference to gNextSocket, so the next socket request gets the
    // number that conv already has.
    gNextSocket = static_cast<unsigned long>(conv);  // the gateway answers a number in use
    EXPECT_EQ(Open(Args{}), -2);
    // Moves well past the numbers given so far, so that later opens do not meet one in use.
    gNextSocket = static_cast<unsigned long>(conv) + 1000;
    ASSERT_TRUE(Registered(conv));
    // Completed still being 1 shows that the refused open did not replace or reset the descriptor
    // of the first conversation.
    EXPECT_EQ(GetConversDesc(conv, nullptr, "test")->Completed, 1);
    EXPECT_EQ(QVCloseConversation(conv), 0);
}

TEST_F(Conversation, AcceptedLoginGivesEveryFieldOnce) {
    const long conv = Open(Args{});
    ASSERT_GT(conv, 0);
    AnswerLogin(conv, SIB_LoginOK);
    ASSERT_EQ(gOpens.size(), 1u);
    // A reference into gOpens, which a further push could invalidate. It is read in full before
    // the next answer is injected.
    const OpenResult& o = gOpens[0];
    EXPECT_EQ(o.conv, conv);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.user, "ALICE");
    EXPECT_EQ(o.res.BusinessServiceID, 11u);
    EXPECT_EQ(o.res.ClientServiceID, 12u);
    EXPECT_EQ(o.res.ClientID, 13u);
    EXPECT_EQ(o.res.SystemDate, 20240305u);
    EXPECT_EQ(o.res.SystemTime, 90703u);
    EXPECT_EQ(o.res.MarketRevision.Major, 4u);
    EXPECT_EQ(o.res.MarketRevision.Minor, 1u);
    EXPECT_EQ(o.res.MarketRevision.Release, 2u);
    // 55 is the request number Open passed in. AnswerLogin does not set one, so the library must
    // have kept it from the call.
    EXPECT_EQ(o.res.ReqID, 55u);
    EXPECT_EQ(o.res.QVID, 14u);
    EXPECT_EQ(o.res.Environment, 2u);
    // A second answer for the same conversation reports nothing more.
    AnswerLogin(conv, SIB_LoginOK);
    EXPECT_EQ(gOpens.size(), 1u);
    // An answer for an unknown socket is traced.
    AnswerLogin(999999, SIB_LoginOK);
    EXPECT_TRUE(Traced("Error: LoginRes: socket not found 999999"));
    EXPECT_EQ(QVCloseConversation(conv), 0);
}

TEST_F(Conversation, RevisionAboveTwoCompletesAsLayerTwo) {
    const long conv = Open(Args{});
    // A gateway that answers with revision 3 is accepted like one with 2, and the open completes
    // with no layer-1 steps.
    AnswerLogin(conv, SIB_LoginOK, 3);
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gOpens[0].result, 0);
    QVCloseConversation(conv);
}

TEST_F(Conversation, EachRefusalGivesItsCodeAndClosesTheConversation) {
    // Login result and the code the host gets. Some results share a code, such as 9 and 10 with
    // -28, and numbers outside the list, negative ones included, give -16. SIB_LoginInvalVER has a
    // test of its own because it starts the fallback instead of ending the open.
    const std::pair<int, long> rows[] = {{1, -11}, {2, -10},  {4, -14},  {5, -13},  {6, -23},  {7, -2},  {8, -27},
                                         {9, -28}, {10, -28}, {11, -30}, {12, -31}, {13, -32}, {14, -33}, {15, -34},
                                         {16, -35}, {17, -36}, {18, -37}, {19, -16}, {20, -16}, {21, -16},
                                         {99, -16}, {-1, -16}, {-99999, -16}};
    for (auto [result, code] : rows) {
        Reset();
        const long conv = Open(Args{});
        AnswerLogin(conv, static_cast<SIB_LOGINRESULTEnum>(result));
        ASSERT_EQ(gOpens.size(), 1u) << result;
        EXPECT_EQ(gOpens[0].result, code) << result;
        EXPECT_FALSE(Registered(conv)) << result;
        // A refused login is reported by the open callback alone; the broken callback belongs to
        // conversations that got further.
        EXPECT_TRUE(gBrokens.empty()) << result;
    }
}

TEST_F(Conversation, InvalidRevisionFallsBackToLayerOne) {
    // Server status and preferences may arrive in either order, and both orders must end in
    // exactly one open report.
    for (bool prefsFirst : {false, true}) {
        Reset();
        const long conv = Open(Args{});
        // Forgets the envelopes of the first login, so the counts below cover only the fallback:
        // one channel closed, two opened and one login sent again on the same socket.
        GatewayRecords().clear();
        AnswerLogin(conv, SIB_LoginInvalVER);
        EXPECT_TRUE(gOpens.empty());
        auto chans = Sent<GC_CHANNELRec>(GC_CHANNEL_ID);
        ASSERT_EQ(chans.size(), 3u);
        EXPECT_EQ(chans[0].first, EntityKIL);
        EXPECT_EQ(chans[1].second.ChType, GC_OSPGSEND);
        EXPECT_EQ(chans[2].second.ChType, GC_OSPNGRECV);
        auto logins = Sent<GC_LOGIN_REQRec>(GC_LOGIN_REQ_ID);
        ASSERT_EQ(logins.size(), 1u);
        // The second login asks for revision 0 and repeats the password, so the password has to be
        // kept until the login is settled.
        EXPECT_EQ(logins[0].second.SIB.Revision, 0u);
        EXPECT_STREQ(logins[0].second.SIB.Password, "secret");
        // The last two channels handed out. In the first turn the open took channel 1 and the
        // fallback 2 and 3, so nextChannel is 4, send is 2 and recv is 3.
        const unsigned long send = gw.nextChannel - 2, recv = gw.nextChannel - 1;
        EXPECT_EQ(logins[0].second.ChannelID, send);
        EXPECT_EQ(qvtest::GatewayDefaultRevision(), 0);
        // At layer 1 an accepted login does not complete the open yet. It sets off two
        // subscriptions, and the callback waits for what they bring.
        AnswerLogin(conv, SIB_LoginOK, 1);
        auto subs = Sent<GC_SUBSCRIBE_REQRec>(GC_SUBSCRIBE_REQ_ID);
        ASSERT_EQ(subs.size(), 2u);
        EXPECT_EQ(subs[0].second.SIB.ClassID, static_cast<unsigned long>(MRK_SERVER_STATUS_ID));
        EXPECT_EQ(subs[1].second.SIB.ClassID, static_cast<unsigned long>(MRK_PREFS_ID));
        // The subscription is sent on one channel and names the other inside as the one to deliver
        // on. Swapping the two would ask for the data on the sending channel.
        EXPECT_EQ(subs[1].second.SIB.ChannelID, recv);
        EXPECT_EQ(subs[1].second.ChannelID, send);
        EXPECT_TRUE(gOpens.empty());
        if (prefsFirst) {
            Prefs(conv);
            ServerStatus(conv, 1, 4);
        } else {
            ServerStatus(conv, 1, 4);
            Prefs(conv);
        }
        ASSERT_EQ(gOpens.size(), 1u);
        EXPECT_EQ(gOpens[0].result, 0);
        EXPECT_EQ(gOpens[0].conv, conv);
        // Preferences keep arriving during a conversation's life; a later one must not report the
        // open a second time.
        Prefs(conv);
        EXPECT_EQ(gOpens.size(), 1u);
        QVCloseConversation(conv);
    }
    // Refused again at layer 1: no second fallback.
    Reset();
    const long conv = Open(Args{});
    AnswerLogin(conv, SIB_LoginInvalVER);
    // The conversation is already at layer 1, so the same refusal now ends it with -12.
    AnswerLogin(conv, SIB_LoginInvalVER, 1);
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gOpens[0].result, -12);
    EXPECT_FALSE(Registered(conv));
}

TEST_F(Conversation, FallbackCompletesPendingTransactionsAndDropsTheRest) {
    // Static because the callback is a plain function pointer, so its lambda cannot capture. It
    // must be cleared by hand for the same reason: it outlives the test.
    static std::vector<QVSendTransactionResStruct> results;
    results.clear();
    const long conv = Open(Args{});
    ConversDesc* c = GetConversDesc(conv, nullptr, "test");
    TransDesc t{};
    t.classID = 30014;
    t.ReqID = 5;
    t.ResProcExt = [](long, unsigned long, QVSendTransactionResStruct* r) { results.push_back(*r); };
    // Puts a pending transaction straight into the descriptor, so nothing has to be sent or
    // answered to have one waiting when the fallback begins.
    InstallTransDesc(c, &t);
    AnswerLogin(conv, SIB_LoginInvalVER);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].TransactionStatus, QVTransConversationClosed);
    QVCloseConversation(conv);
}

TEST_F(Conversation, NotReadyMarketEndsTheOpenThenTheConversation) {
    const long conv = Open(Args{});
    AnswerLogin(conv, SIB_LoginInvalVER);
    AnswerLogin(conv, SIB_LoginOK, 1);
    // A bad server status settles the open on its own, without waiting for the preferences. The
    // host gets two calls: the open result -23 and then the broken notice, unlike a refused login,
    // which gives only the first.
    ServerStatus(conv, 9, 2);
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gOpens[0].result, -23);
    ASSERT_EQ(gBrokens.size(), 1u);
    EXPECT_EQ(gBrokens[0].second, QVConnectionClosed);
    EXPECT_FALSE(Registered(conv));
    // Market information for a socket that is gone is traced.
    Prefs(conv);
    EXPECT_TRUE(Traced("MarketInfoHandler: Socket Lost"));
}

TEST_F(Conversation, LossDuringLoginReportsTheOpenAndLossAfterItTheBreak) {
    const long a = Open(Args{});
    // The login is still unanswered, so the host has no conversation yet that could break. The
    // loss is its open result, -16.
    Lose(a);
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gOpens[0].result, -16);
    EXPECT_TRUE(gBrokens.empty());
    EXPECT_FALSE(Registered(a));

    Reset();
    const long b = Open(Args{});
    AnswerLogin(b, SIB_LoginOK);
    Lose(b);
    ASSERT_EQ(gBrokens.size(), 1u);
    EXPECT_EQ(gBrokens[0], std::make_pair(b, QVConnectionLost));
    EXPECT_EQ(gOpens.size(), 1u);
    // The first loss removed the descriptor, so the second finds no socket and may only be traced,
    // not reported again.
    Lose(b);
    EXPECT_TRUE(Traced("Internal Error: SocketHandler: socket not found"));
    EXPECT_EQ(gBrokens.size(), 1u);
}

TEST_F(Conversation, CloseReportsClosedBeforeItReturnsAndCompletesPendingTransactions) {
    static std::vector<std::string> order;
    order.clear();
    const long conv = Open(Args{});
    AnswerLogin(conv, SIB_LoginOK);
    ConversDesc* c = GetConversDesc(conv, nullptr, "test");
    // Two transactions are pending, so the order in which they are completed can be seen.
    for (unsigned long req : {1ul, 2ul}) {
        TransDesc t{};
        t.classID = 30014;
        t.ReqID = req;
        t.TID.OSID = 11;
        t.ResProcExt = [](long, unsigned long r, QVSendTransactionResStruct* res) {
            order.push_back("tx" + std::to_string(r) + ":" + std::to_string(res->TransactionStatus) + ":" +
                            std::to_string(res->MarketReasonCode) + ":" + std::to_string(res->ClassID));
        };
        InstallTransDesc(c, &t);
    }
    static const QVNotifyBrokenProc broken = [](long, QVBrokenTypeEnum t) {
        order.push_back("broken" + std::to_string(t));
    };
    // Swapped in the descriptor after the open, so that the broken notice lands in the same list
    // as the transaction results and their order can be compared.
    c->BrokenProc = broken;
    EXPECT_EQ(QVCloseConversation(conv), 0);
    // The transaction installed last is completed first, and the broken notice comes after both.
    // All of it is already in the list when QVCloseConversation returns. Each entry holds request,
    // status 5, reason -1 and class.
    EXPECT_EQ(order, (std::vector<std::string>{"tx2:5:-1:30014", "tx1:5:-1:30014", "broken1"}));
    // The number is no longer known after the first close, so the second answers -15 and calls
    // nothing.
    EXPECT_EQ(QVCloseConversation(conv), -15);
}

// Host callbacks that end their own conversation or the library.
long gConv = 0;
// Return codes of the API calls made from inside callbacks, kept for checking once control is back
// in the test.
std::vector<long> gNested;

TEST_F(Conversation, OpenCallbackClosingItsConversation) {
    gNested.clear();
    Args a;
    // Records the call before closing. The result structure is left empty here, since these tests
    // only look at the number of calls and their codes.
    a.open = [](long conv, long result, QVOpenResStruct*) {
        gOpens.push_back({conv, result, {}, ""});
        gNested.push_back(QVCloseConversation(conv));
    };
    gConv = Open(a);
    AnswerLogin(gConv, SIB_LoginOK);
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gNested, std::vector<long>{0});
    EXPECT_FALSE(Registered(gConv));
    EXPECT_EQ(gBrokens.size(), 1u);  // closed after its login completed

    // A refusal whose callback closes: the library's own close finds nothing left.
    gNested.clear();
    gConv = Open(a);
    AnswerLogin(gConv, SIB_LoginInvalPWD);
    EXPECT_EQ(gNested, std::vector<long>{0});
    EXPECT_FALSE(Registered(gConv));

    // Lost during login: the callback's close finds the conversation ending.
    gNested.clear();
    gConv = Open(a);
    Lose(gConv);
    EXPECT_EQ(gNested, std::vector<long>{-4});
    EXPECT_FALSE(Registered(gConv));
}

// The open result stays readable for the whole callback, also after the callback closed the
// conversation it reports on.
TEST_F(Conversation, OpenResultReadableAfterTheCallbackClosedItsConversation) {
    Args a;
    // Closes first and reads res afterwards, the reverse of the other callbacks. UserName is a
    // pointer, so the text it points to must also outlive the conversation's descriptor.
    a.open = [](long conv, long result, QVOpenResStruct* res) {
        QVCloseConversation(conv);
        gOpens.push_back({conv, result, *res, res->UserName != nullptr ? res->UserName : ""});
    };
    gConv = Open(a);
    AnswerLogin(gConv, SIB_LoginOK);
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gOpens[0].user, "ALICE");
    EXPECT_FALSE(Registered(gConv));
}

TEST_F(Conversation, MarketInformationCallbackClosingItsConversation) {
    gNested.clear();
    Args a;
    a.open = [](long conv, long result, QVOpenResStruct*) {
        gOpens.push_back({conv, result, {}, ""});
        gNested.push_back(QVCloseConversation(conv));
    };
    // State 2 ends the open as not ready and state 4 completes it. In both cases the callback
    // closes the conversation while the library is still handling the market information for it.
    for (int status : {2, 4}) {
        gNested.clear();
        gConv = Open(a);
        AnswerLogin(gConv, SIB_LoginInvalVER);
        AnswerLogin(gConv, SIB_LoginOK, 1);
        // Sent before the server status, so that in both turns it is the status that triggers the
        // callback.
        Prefs(gConv);
        ServerStatus(gConv, 9, status);
        EXPECT_EQ(gNested, std::vector<long>{0}) << status;
        EXPECT_FALSE(Registered(gConv)) << status;
    }
}

TEST_F(Conversation, ShutdownTwiceInsideABrokenCallbackRunsOnceAfterIt) {
    static std::vector<std::string> order;
    order.clear();
    Args a;
    // Both shutdown calls return 0, but the library still counts as started at the end of the
    // callback, so they only put the shutdown in line. The close answers -4 because the
    // conversation is already ending.
    a.broken = [](long conv, QVBrokenTypeEnum) {
        order.push_back("broken" + std::to_string(conv));
        order.push_back("shutdown:" + std::to_string(QVShutdown()));
        order.push_back("shutdown:" + std::to_string(QVShutdown()));
        order.push_back("close:" + std::to_string(QVCloseConversation(conv)));
        order.push_back(GetLibState() == IxoStarted ? "started" : "stopped");
    };
    const long first = Open(a);
    AnswerLogin(first, SIB_LoginOK);
    const long second = Open(a);
    AnswerLogin(second, SIB_LoginOK);
    Lose(first);
    // The shutdown ran after the callback: the other conversation closed within it.
    EXPECT_EQ(GetLibState(), IxoInitialized);
    EXPECT_FALSE(Registered(second));
    // Losing the first conversation runs the callback, and the shutdown that follows closes the
    // second, which runs the same callback again. Its two shutdown calls are accepted as well but
    // start no third round.
    const std::vector<std::string> want = {"broken" + std::to_string(first), "shutdown:0", "shutdown:0", "close:-4",
                                           "started", "broken" + std::to_string(second), "shutdown:0", "shutdown:0",
                                           "close:-4", "started"};
    EXPECT_EQ(order, want);
    // The tests after this one need a started library, and the global environment starts it only
    // once.
    ASSERT_EQ(QVStart(), 0);
}

TEST_F(Conversation, CallbacksShuttingTheLibraryDown) {
    Args a;
    a.open = [](long conv, long result, QVOpenResStruct*) {
        gOpens.push_back({conv, result, {}, ""});
        gNested.push_back(QVShutdown());
    };
    // Accepted, refused, and refused by a market that is not ready.
    for (int kind = 0; kind < 3; kind++) {
        gNested.clear();
        gConv = Open(a);
        if (kind == 0) AnswerLogin(gConv, SIB_LoginOK);
        if (kind == 1) AnswerLogin(gConv, SIB_LoginInvalPWD);
        if (kind == 2) {
            AnswerLogin(gConv, SIB_LoginInvalVER);
            AnswerLogin(gConv, SIB_LoginOK, 1);
            // The market of the third case is not ready, so the open callback runs from the market
            // information and not from a login answer.
            ServerStatus(gConv, 43, 1);
        }
        EXPECT_EQ(gNested, std::vector<long>{0}) << kind;
        EXPECT_FALSE(Registered(gConv)) << kind;
        EXPECT_EQ(GetLibState(), IxoInitialized) << kind;
        // Needed in each turn, since the callback has just shut the library down and the next turn
        // opens again.
        ASSERT_EQ(QVStart(), 0);
    }
}

// ---- Open by service ----------------------------------------------------------------------------

std::vector<std::string> gLookups;
// What the sender below returns; a value other than 0 plays a lookup that could not be sent.
long gLookupResult = 0;
// Stands in for sending the lookup and only notes the three names asked for. The answer does not
// come from here: the test gives it later with Respond, or lets the connection drop instead.
long LookupSender(unsigned long, VUN_JNV_NAMERec* req) {
    gLookups.push_back(std::string(req->Protocol) + "/" + req->ClassOfService + "/" + req->TypeOfService);
    return gLookupResult;
}

// Builds the answer to a lookup: the address goes into Info as host, bar and port, and the proxy
// for the new connection into ServiceName. The texts are copied with strcpy, so they must fit the
// record's fields.
VUN_JNV_NAMERec Answer(const char* type, const char* info, const char* proxy = "PRX") {
    VUN_JNV_NAMERec r{};
    std::strcpy(r.Protocol, "ZUB");
    std::strcpy(r.ClassOfService, "ACCESS_POINT");
    std::strcpy(r.TypeOfService, type);
    std::strcpy(r.ServiceName, proxy);
    std::strcpy(r.Info, info);
    return r;
}

// Hands the answer straight to the library's response function under the number of the lookup
// conversation, without going through the gateway. classID lets a test deliver an object of the
// wrong class.
void Respond(unsigned long lookup, VUN_JNV_NAMERec* obj, long classID = VUN_JNV_NAME_ID) {
    QVSendTransactionResStruct res{};
    res.ResultClassID = classID;
    res.ResultObject = obj;
    ServiceTxResponse(static_cast<long>(lookup), 0, &res);
}

// Opens by service and logs the lookup in; the lookup conversation's socket.
unsigned long StartLookup(Gateway& gw) {
    gLookups.clear();
    gLookupResult = 0;
    QVSetLookupSender(LookupSender);
    Args a;
    a.service = "PRICES";
    // Read before the open, because an open by service returns 0 and so does not tell the number
    // of the lookup conversation.
    const unsigned long lookup = gw.nextSocket;
    EXPECT_EQ(Open(a), 0);
    EXPECT_EQ(gw.proxies.back(), "VUN");
    AnswerLogin(lookup, SIB_LoginOK);
    // The lookup goes out once, and only the login on the access point can have triggered it. The
    // connection to that access point uses the proxy VUN, not one from the answer.
    EXPECT_EQ(gLookups, std::vector<std::string>{"ZUB/ACCESS_POINT/PRICES"});
    return lookup;
}

TEST_F(Conversation, OpenByServiceReconnectsToTheAnsweredAddress) {
    const unsigned long lookup = StartLookup(gw);
    VUN_JNV_NAMERec ans = Answer("PRICES", "127.0.0.1|7100");
    // The socket number the reconnect will get, again taken from the gateway because no call
    // returns it.
    const unsigned long real = gw.nextSocket;
    Respond(lookup, &ans);
    EXPECT_EQ(gw.hosts.back(), "127.0.0.1");
    EXPECT_EQ(gw.ports.back(), 7100);
    EXPECT_EQ(gw.proxies.back(), "PRX");
    EXPECT_FALSE(Registered(lookup));
    EXPECT_TRUE(Registered(real));
    // The reconnect has its socket but no login answer yet, so the host must not have heard
    // anything. Its one callback comes after the second login and carries the number of the new
    // conversation, not that of the lookup.
    EXPECT_TRUE(gOpens.empty());
    EXPECT_EQ(CustomProxyString(), nullptr);
    AnswerLogin(real, SIB_LoginOK);
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gOpens[0].conv, static_cast<long>(real));
    EXPECT_EQ(gOpens[0].result, 0);
    // A late answer for the closed lookup is traced only.
    Respond(lookup, &ans);
    EXPECT_TRUE(Traced("TransactionResProc not found"));
    EXPECT_EQ(gOpens.size(), 1u);
    QVCloseConversation(real);
}

// The access point lost while the reconnect sends its first request: the reconnect goes on with
// the arguments the lookup saved, although the lookup conversation is gone.
TEST_F(Conversation, OpenByServiceReconnectOutlivesTheLookupLostDuringIt) {
    const unsigned long lookup = StartLookup(gw);
    bool lose = true;
    GatewayScript().handler = [&](long c, EntityAction a, void* e) {
        if (c == GC_SOCKET_ID && a == EntityADD && lose) {
            // Cleared before the loss is injected, so that requests made while the loss is handled
            // cannot set it off again.
            lose = false;
            Lose(lookup);
        }
        // The request itself is answered normally once the loss has been handled, so the reconnect
        // gets its socket.
        return gGateway->Handle(c, a, e);
    };
    VUN_JNV_NAMERec ans = Answer("PRICES", "127.0.0.1|7100");
    const unsigned long real = gw.nextSocket;
    Respond(lookup, &ans);
    // Shows that the loss really happened during the request; otherwise the checks below would
    // pass without testing anything.
    EXPECT_FALSE(lose);
    EXPECT_FALSE(Registered(lookup));
    ASSERT_TRUE(Registered(real));
    const auto logins = Sent<GC_LOGIN_REQRec>(GC_LOGIN_REQ_ID);
    ASSERT_FALSE(logins.empty());
    // User name and request number come from the original open, so both must have been kept apart
    // from the lookup's descriptor.
    EXPECT_STREQ(logins.back().second.SIB.UserName, "alice");
    EXPECT_EQ(logins.back().second.SIB.ReqID, 55u);
    QVCloseConversation(real);
}

TEST_F(Conversation, OpenByServiceFailuresReachTheOpenCallbackOnce) {
    const std::string host65 = std::string(65, 'h') + "|7100";
    struct Row {
        const char* name;
        VUN_JNV_NAMERec ans;
        long classID;
        const char* refuseHost;
        long want;
    } rows[] = {
        {"no bar", Answer("PRICES", "127.0.0.1:7100"), VUN_JNV_NAME_ID, nullptr, -2},
        {"no port", Answer("PRICES", "127.0.0.1|"), VUN_JNV_NAME_ID, nullptr, -2},
        {"no host", Answer("PRICES", "|7100"), VUN_JNV_NAME_ID, nullptr, -2},
        {"port 0", Answer("PRICES", "127.0.0.1|0"), VUN_JNV_NAME_ID, nullptr, -2},
        {"65-character host", Answer("PRICES", host65.c_str()), VUN_JNV_NAME_ID, nullptr, -2},
        {"another service", Answer("ORDERS", "127.0.0.1|7100"), VUN_JNV_NAME_ID, nullptr, -25},
        {"another class", Answer("PRICES", "127.0.0.1|7100"), 705, nullptr, -2},
        {"unreachable", Answer("PRICES", "10.255.255.1|7100"), VUN_JNV_NAME_ID, "10.255.255.1", -7},
    };
    for (Row& r : rows) {
        Reset();
        // The gateway serves all rows, so the refusal of one row must not reach the next. The
        // refused address is not that of the access point, which leaves the lookup itself able to
        // connect.
        gw.refuseHosts.clear();
        if (r.refuseHost != nullptr) gw.refuseHosts.push_back(r.refuseHost);
        const unsigned long lookup = StartLookup(gw);
        Respond(lookup, &r.ans, r.classID);
        ASSERT_EQ(gOpens.size(), 1u) << r.name;
        EXPECT_EQ(gOpens[0].result, r.want) << r.name;
        // The host never got a number from this open, so each failure is reported under
        // conversation 0.
        EXPECT_EQ(gOpens[0].conv, 0) << r.name;
        EXPECT_FALSE(Registered(lookup)) << r.name;
    }
    // A refused access-point login and a lookup that cannot be sent.
    Reset();
    QVSetLookupSender(LookupSender);
    Args a;
    a.service = "PRICES";
    unsigned long lookup = gw.nextSocket;
    Open(a);
    AnswerLogin(lookup, SIB_LoginInvalPWD);
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gOpens[0].result, -11);
    EXPECT_EQ(gOpens[0].conv, 0);
    Reset();
    // The sender's own code goes to the open callback unchanged, and the lookup conversation is
    // closed with it.
    gLookupResult = -15;
    lookup = gw.nextSocket;
    Open(a);
    AnswerLogin(lookup, SIB_LoginOK);
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gOpens[0].result, -15);
    EXPECT_FALSE(Registered(lookup));
    // The access point lost before it answered.
    Reset();
    // Taken back by hand, because Reset clears only the logs; the -15 of the step before would
    // otherwise make this lookup fail as well.
    gLookupResult = 0;
    lookup = gw.nextSocket;
    Open(a);
    AnswerLogin(lookup, SIB_LoginOK);
    Lose(lookup);
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gOpens[0].result, -16);
    EXPECT_EQ(gOpens[0].conv, 0);
}

TEST_F(Conversation, PasswordNeverTraced) {
    // Tracing is opened as far as these two settings allow, so that the calls with their arguments
    // are written out.
    OP_APIInOut.store(1);
    OP_BLev.store(QVLevel_Undef);
    Args a;
    a.password = "TopSecret42";
    const long conv = Open(a);
    AnswerLogin(conv, SIB_LoginOK);
    QVCloseConversation(conv);
    // TearDown restores only the trace level, so this switch must be put back here.
    OP_APIInOut.store(0);
    // Proves that the call was traced at all; without it, finding no password would say nothing.
    EXPECT_TRUE(Traced("QVOpenConversationExt"));
    EXPECT_FALSE(Traced("TopSecret42"));
}

TEST_F(Conversation, SupersededOpenAnswersMinus39) {
    // The older call answers -39 and sends nothing, even though its host, port, user type and
    // client are all filled in.
    EXPECT_EQ(QVOpenConversation(const_cast<char*>("h"), 1, QVUserTrader, 1, nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, nullptr),
              -39);
    EXPECT_TRUE(GatewayRecords().empty());
}

}  // namespace

namespace {

// The bind address goes to the transport for the listening sockets it opens later, and is traced;
// a null text clears it.
TEST_F(Conversation, HostBindReachesTheTransportAndIsTraced) {
    QVSetHostBind(const_cast<char*>("127.0.0.1"));
    ASSERT_NE(DTGetHostBind(nullptr), nullptr);
    EXPECT_STREQ(DTGetHostBind(nullptr), "127.0.0.1");
    EXPECT_STREQ(DTGetHostBind("10.1.2.3"), "10.1.2.3");  // an address given by the caller goes first
    EXPECT_TRUE(Traced("Host Bind [127.0.0.1]"));
    // The address outlives the call, so clearing it also keeps it from later tests.
    QVSetHostBind(nullptr);
    EXPECT_EQ(DTGetHostBind(nullptr), nullptr);
}

}  // namespace
