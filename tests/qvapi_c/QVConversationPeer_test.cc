// Conversations end to end through the public interface: the library with the real gateway
// engine, logged in to the gateway test peer on loopback. The host must learn exactly once, and
// truthfully, whether each open succeeded, and whether each conversation closed or was lost:
// logins accepted and refused, the fallback to the older protocol layer, a market not ready, the
// peer dropping the connection, closes with work pending, callbacks that close or shut down, and
// the open by service through an access point.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DTOSPTCP.h"
#include "GatewayPeerProcess.h"
#include "HostTraceLines.h"
#include "LibraryStart.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVDT.h"
#include "Socks.h"
#include "TCPSys.h"
#include "TCPUtil.h"
#include "TFTrace.h"
#include "TestPeers.h"

namespace {

using qvapitest::gLines;
using qvapitest::Traced;

constexpr unsigned long kOrder = 9601;
constexpr unsigned long kFast = 30014;
const char kClasses[] = R"(
STRUCT COrder 9601
  LONG Qty
  DOUBLE Price
ENDSTRUCT
STRUCT CFastOrder 30014
  LONG Qty
  DOUBLE Price
ENDSTRUCT
)";
struct COrder {
    long Qty;
    double Price;
};

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new qvapitest::PeerLibrary(kClasses, qvapitest::Collect));

// What the host's callbacks saw, in order.
struct OpenSeen {
    long conv, result;
    QVOpenResStruct res;
    std::string user;
};
std::vector<OpenSeen> gOpens;
std::vector<std::pair<long, QVBrokenTypeEnum>> gBroken;
std::vector<std::string> gOrder;
// What a test's callbacks do besides recording (may be empty).
std::function<void(long, long)> gOnOpen;
std::function<void(long, QVBrokenTypeEnum)> gOnBroken;
std::function<void()> gOnNotify;

void OnOpen(long conv, long result, QVOpenResStruct* res) {
    gOpens.push_back({conv, result, *res, res->UserName != nullptr ? res->UserName : ""});
    gOrder.push_back("open " + std::to_string(result));
    if (gOnOpen) gOnOpen(conv, result);
}
void OnBroken(long conv, QVBrokenTypeEnum type) {
    gBroken.push_back({conv, type});
    gOrder.push_back("broken " + std::to_string(type));
    if (gOnBroken) gOnBroken(conv, type);
}

std::vector<QVSendTransactionResStruct> gResults;
void OnResult(long, unsigned long reqID, QVSendTransactionResStruct* res) {
    gResults.push_back(*res);
    gOrder.push_back("result " + std::to_string(reqID) + " " + std::to_string(res->TransactionStatus));
}

// Conversations the library knows of.
long Registered() { return QVEnumConversation([](long, int) {}); }

// A loopback port on which nothing listens.
unsigned short ClosedPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// The two market-information objects of a layer-1 login.
std::string ServerStatus(int marketType, int status) {
    return "mrkstatus status=" + std::to_string(status) + " type=" + std::to_string(marketType) + " env=2 abi=ABI";
}
const char kPrefs[] = "mrkprefs date=20240305 abi=ABI77";

class ConversationPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        gOpens.clear();
        gBroken.clear();
        gOrder.clear();
        gResults.clear();
        gOnOpen = nullptr;
        gOnBroken = nullptr;
        gOnNotify = nullptr;
        gLines.clear();
        peer.pump_step = [] { QVRun(); };
        port = peer.Port();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        gOnOpen = nullptr;
        gOnBroken = nullptr;
        // Whatever a test left open ends here, so that the next one starts from none.
        static std::vector<long> left;
        left.clear();
        QVEnumConversation([](long conv, int) { left.push_back(conv); });
        for (long conv : left) QVCloseConversation(conv);
        if (GetLibState() != IxoStarted) {
            ASSERT_EQ(QVStart(), 0);
        }
        EXPECT_EQ(Registered(), 0);
    }
    long Open(unsigned long reqID = 5, const char* service = nullptr, long to = 0) {
        QVRevision rev{1, 2, 3};
        return QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(to ? to : port),
                                     QVUserTrader, 7, const_cast<char*>("alice"), const_cast<char*>("pw"), &rev, 0,
                                     OnOpen, OnBroken, reqID, const_cast<char*>(service), nullptr);
    }
    bool Until(const std::function<bool()>& cond) { return peer.PumpUntil(cond); }
    // Runs the pump a little longer: what should not come has had its chance.
    void Settle() { peer.Pump(std::chrono::milliseconds(150)); }
    // A logged-in conversation whose gateway ends it (the peer's command) before the pump reads
    // anything: sends of the class until one fails, which answers -15; the loss line then tells why.
    void EndMetByASend(const char* command, unsigned long cls, const std::string& why) {
        gOpens.clear();
        gBroken.clear();
        const long conv = LoggedIn();
        ASSERT_GT(conv, 0);
        const int sd = static_cast<int>(DTGetSocketByConn(DT_PROT_OSP, conv));
        ASSERT_GE(sd, 0);
        gLines.clear();
        peer.Cmd(command);
        pollfd p{sd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, qvtest::ScaledMs(15000)), 1);
        EXPECT_EQ(SendUntilOneFails(conv, cls), -15);
        ASSERT_TRUE(Until([] { return !gBroken.empty(); }));
        EXPECT_TRUE(Traced("Conversation " + std::to_string(conv) + " lost: " + why));
    }
    // Sends of the class, at most 50, until one fails; what the last one answered. After an
    // orderly close the gateway's answer to the first write (its reset) is on its way back: each
    // send that went is followed by a moment's pause.
    static long SendUntilOneFails(long conv, unsigned long cls) {
        COrder o{3, 4.5};
        long r = 0;
        for (int i = 0; i < 50 && r == 0; ++i) {
            QVTransactionID id{};
            r = QVMakeTransactionIDExt(conv, cls, &id);
            EXPECT_EQ(r, 0);
            if (r == 0) r = QVSendTransactionExt(conv, &id, QVEntityADD, cls, 1, &o, OnResult, 0, nullptr, 1);
            if (r == 0) poll(nullptr, 0, 1);
        }
        return r;
    }
    // The same with a send of each kind, ordinary and fast, the loss lines collected meanwhile.
    void EndMetByEachSend(const char* command, const std::string& why) {
        QVSetTraceMode(qvapitest::Collect, QVLevel_Warning, 0, 0, 0, 0);
        for (const unsigned long cls : {kOrder, kFast}) {
            SCOPED_TRACE(cls);
            EndMetByASend(command, cls, why);
        }
        QVSetTraceMode(qvapitest::Collect, QVLevel_Error, 0, 0, 0, 0);
    }
    // Opens and logs in; the conversation, or 0.
    long LoggedIn() {
        const long conv = Open();
        if (conv <= 0 || peer.Recv(100).empty()) return 0;
        peer.Cmd("login ok");
        if (!Until([] { return !gOpens.empty(); }) || gOpens[0].result != 0) return 0;
        return conv;
    }
    // Logs in at layer 1 after a layer-2 refusal of the revision, up to the two subscriptions.
    long LayerOneLoggedIn() {
        const long conv = Open();
        if (conv <= 0 || peer.Recv(100).empty()) return 0;
        peer.Cmd("login result=3");
        const auto second = peer.Recv(100);
        if (second.empty() || second.at("Revision") != "0") return 0;
        peer.Cmd("login layer1");
        if (peer.Recv(102).empty() || peer.Recv(102).empty()) return 0;
        return conv;
    }

    osptest::GatewayPeer peer{{"--listen", "0"}};
    long port = 0;
};

TEST_F(ConversationPeer, AcceptedLoginReportsEveryFieldOnce) {
    const long conv = Open(41);
    ASSERT_GT(conv, 0);
    const auto login = peer.Recv(100);
    ASSERT_FALSE(login.empty());
    EXPECT_EQ(login.at("UserName"), "alice");
    EXPECT_EQ(login.at("CID"), "7");
    EXPECT_EQ(login.at("ReqID"), "41");
    peer.Cmd("login ok softrev=0x030605 osid=11 serviceid=12 cid=13 date=20240305 time=101112 env=2 qvid=77 user=bob");
    ASSERT_TRUE(Until([] { return !gOpens.empty(); }));
    Settle();
    ASSERT_EQ(gOpens.size(), 1u);
    const OpenSeen& o = gOpens[0];
    EXPECT_EQ(o.conv, conv);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.user, "bob");
    EXPECT_EQ(o.res.BusinessServiceID, 11u);
    EXPECT_EQ(o.res.ClientServiceID, 12u);
    EXPECT_EQ(o.res.ClientID, 13u);
    EXPECT_EQ(o.res.SystemDate, 20240305u);
    EXPECT_EQ(o.res.SystemTime, 101112u);
    EXPECT_EQ(o.res.MarketRevision.Major, 3u);
    EXPECT_EQ(o.res.MarketRevision.Minor, 6u);
    EXPECT_EQ(o.res.MarketRevision.Release, 5u);
    EXPECT_EQ(o.res.ReqID, 41u);
    EXPECT_EQ(o.res.QVID, 77u);
    EXPECT_EQ(o.res.Environment, 2u);
    EXPECT_TRUE(gBroken.empty());
    EXPECT_EQ(Registered(), 1);
}

// Each refusal reaches the host as its code, once, and the conversation is gone. Result 3 is the
// revision refusal, which falls back to the older layer instead (below).
TEST_F(ConversationPeer, EachRefusedLoginGivesItsCodeAndClosesTheConversation) {
    const long codes[22] = {0,   -11, -10, 0,   -14, -13, -23, -2,  -27, -28, -28,
                            -30, -31, -32, -33, -34, -35, -36, -37, -16, -16, -16};
    for (int result = 1; result <= 21; result++) {
        if (result == 3) continue;
        SCOPED_TRACE("login result " + std::to_string(result));
        gOpens.clear();
        const long conv = Open(100 + result);
        ASSERT_GT(conv, 0);
        ASSERT_FALSE(peer.Recv(100).empty());
        peer.Cmd("login result=" + std::to_string(result));
        ASSERT_TRUE(Until([] { return !gOpens.empty(); }));
        ASSERT_EQ(gOpens.size(), 1u);
        EXPECT_EQ(gOpens[0].conv, conv);
        EXPECT_EQ(gOpens[0].result, codes[result]);
        EXPECT_EQ(gOpens[0].res.ReqID, static_cast<unsigned long>(100 + result));
        EXPECT_EQ(QVCloseConversation(conv), -15);
        EXPECT_EQ(Registered(), 0);
    }
    Settle();
    EXPECT_TRUE(gBroken.empty());
}

// The server refuses the revision: the open goes on at layer 1 on a new pair of channels and
// completes once both market-information objects came, in either order.
TEST_F(ConversationPeer, RevisionRefusedFallsBackToLayerOne) {
    for (bool prefsFirst : {false, true}) {
        SCOPED_TRACE(prefsFirst ? "prefs first" : "status first");
        gOpens.clear();
        const long conv = Open();
        ASSERT_GT(conv, 0);
        ASSERT_FALSE(peer.Recv(100).empty());
        peer.Cmd("login result=3");
        // The layer-2 channel closes; a send and a receive channel take its place.
        ASSERT_FALSE(peer.Wait("CHCLOSE").empty());
        ASSERT_FALSE(peer.Wait("CHOPEN").empty());
        ASSERT_FALSE(peer.Wait("CHOPEN").empty());
        const auto second = peer.Recv(100);
        ASSERT_FALSE(second.empty());
        EXPECT_EQ(second.at("Revision"), "0");
        EXPECT_EQ(second.at("UserName"), "alice");
        peer.Cmd("login layer1");
        const auto status = peer.Recv(102), prefs = peer.Recv(102);
        ASSERT_FALSE(prefs.empty());
        EXPECT_EQ(status.at("ClassID"), "705");
        EXPECT_EQ(prefs.at("ClassID"), "707");
        peer.Pump(std::chrono::milliseconds(50));
        EXPECT_TRUE(gOpens.empty()) << "the open completes only with both objects";
        peer.Cmd(prefsFirst ? kPrefs : ServerStatus(9, 4));
        peer.Pump(std::chrono::milliseconds(50));
        EXPECT_TRUE(gOpens.empty());
        peer.Cmd(prefsFirst ? ServerStatus(9, 4) : kPrefs);
        ASSERT_TRUE(Until([] { return !gOpens.empty(); }));
        Settle();
        ASSERT_EQ(gOpens.size(), 1u);
        EXPECT_EQ(gOpens[0].conv, conv);
        EXPECT_EQ(gOpens[0].result, 0);
        // A layer-1 conversation refuses what needs layer 2.
        QVTransactionID id{};
        ASSERT_EQ(QVMakeTransactionIDExt(conv, kOrder, &id), 0);
        COrder o{1, 2.5};
        EXPECT_EQ(QVSendTransactionExt(conv, &id, QVEntityADD, kOrder, 1, &o, OnResult, 0, nullptr, 1), -12);
        ASSERT_EQ(QVCloseConversation(conv), 0);
        ASSERT_EQ(gBroken.size(), prefsFirst ? 2u : 1u);
        EXPECT_EQ(gBroken.back().second, QVConnectionClosed);
    }
}

TEST_F(ConversationPeer, RevisionRefusedAgainAtLayerOneEndsTheOpen) {
    const long conv = Open();
    ASSERT_GT(conv, 0);
    ASSERT_FALSE(peer.Recv(100).empty());
    peer.Cmd("login result=3");
    ASSERT_FALSE(peer.Recv(100).empty());
    peer.Cmd("login result=3");
    ASSERT_TRUE(Until([] { return !gOpens.empty(); }));
    Settle();
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gOpens[0].result, -12);
    EXPECT_EQ(QVCloseConversation(conv), -15);
    EXPECT_TRUE(gBroken.empty());
    EXPECT_TRUE(peer.Recv(100, std::chrono::milliseconds(100)).empty()) << "no third login";
}

// A market of type 9 still synchronising cannot take the conversation: -23, and since the login
// itself had completed, the host then hears that the conversation closed.
TEST_F(ConversationPeer, MarketNotReadyRefusesTheOpenThenClosesIt) {
    const long conv = LayerOneLoggedIn();
    ASSERT_GT(conv, 0);
    peer.Cmd(ServerStatus(9, 2));
    ASSERT_TRUE(Until([] { return !gBroken.empty(); }));
    Settle();
    const std::vector<std::string> want = {"open -23", "broken 1"};
    EXPECT_EQ(gOrder, want);
    EXPECT_EQ(gBroken[0].first, conv);
    EXPECT_EQ(QVCloseConversation(conv), -15);
    // The objects that follow find no conversation.
    EXPECT_FALSE(peer.Wait("EOF").empty());
}

// The connection drops at each step of the open: the host hears -16 once and of no break, until
// the login has completed; after that, of the break inside QVRun.
TEST_F(ConversationPeer, DroppedConnectionAtEachStep) {
    const struct {
        const char* name;
        int steps;  // how far the login goes before the drop: 0 nothing, 1 revision refused, 2 layer 1
        const char* drop;
        std::vector<std::string> want;
    } cases[] = {
        {"login pending", 0, "disconnect", {"open -16"}},
        {"login pending, block cut", 0, "vanish", {"open -16"}},
        {"layer-1 login pending", 1, "disconnect", {"open -16"}},
        {"market information pending", 2, "disconnect", {"broken 0"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        gOrder.clear();
        gOpens.clear();
        gBroken.clear();
        const long conv = Open();
        ASSERT_GT(conv, 0);
        ASSERT_FALSE(peer.Recv(100).empty());
        if (k.steps >= 1) {
            peer.Cmd("login result=3");
            ASSERT_FALSE(peer.Recv(100).empty());
        }
        if (k.steps >= 2) {
            peer.Cmd("login layer1");
            ASSERT_FALSE(peer.Recv(102).empty());
        }
        peer.Cmd(k.drop);
        ASSERT_TRUE(Until([] { return !gOrder.empty(); }));
        Settle();
        EXPECT_EQ(gOrder, k.want);
        if (!gBroken.empty()) {
            EXPECT_EQ(gBroken[0].first, conv);
        }
        EXPECT_EQ(QVCloseConversation(conv), -15);
    }
    // After an accepted login the loss reaches the broken callback inside QVRun.
    gOrder.clear();
    gOpens.clear();
    gBroken.clear();
    const long conv = LoggedIn();
    ASSERT_GT(conv, 0);
    peer.Cmd("disconnect");
    ASSERT_TRUE(Until([] { return !gBroken.empty(); }));
    Settle();
    const std::vector<std::string> want = {"open 0", "broken 0"};
    EXPECT_EQ(gOrder, want);
    EXPECT_EQ(gBroken[0].first, conv);
    EXPECT_EQ(QVCloseConversation(conv), -15);
}

// A peer that fails the connection before any login: the open itself answers -7, and neither
// callback is ever called.
TEST_F(ConversationPeer, ConnectionFailingBeforeTheLoginAnswersTheOpen) {
    const std::vector<std::string> peers[] = {
        {"--listen", "0", "--refuse"},                  // closes instead of answering the negotiation
        {"--listen", "0", "--close-before-answer"},     // the same after reading it
        {"--listen", "0", "--channels", "noresources"},  // refuses the channel
    };
    for (const auto& args : peers) {
        SCOPED_TRACE(args.back());
        osptest::GatewayPeer other{args};
        other.pump_step = [] { QVRun(); };
        const long otherPort = other.Port();
        ASSERT_GT(otherPort, 0);
        EXPECT_EQ(Open(5, nullptr, otherPort), -7);
        EXPECT_EQ(Registered(), 0);
        other.Pump(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(Open(5, nullptr, ClosedPort()), -7);
    Settle();
    EXPECT_TRUE(gOrder.empty());
}

// The transport's records of the OSP protocol's connections, open or closed.
int TransportRecords() {
    ProtPtr p = DTGetProt(160, nullptr);
    int n = 0;
    for (DTLPtr e = p != nullptr ? p->LConn : nullptr; e != nullptr; e = e->NextList) ++n;
    return n;
}

// A host that retries a refused open as the README's login loop does, shutting down and starting
// again between the attempts and never pumping: a failed open leaves nothing behind, neither a
// conversation nor a record of its connection (each would name a socket number that the system
// hands out again), whether the connect was refused or the peer refused the session.
TEST_F(ConversationPeer, RefusedOpensRetriedWithoutAPassLeaveNoRecords) {
    osptest::GatewayPeer refusing{{"--listen", "0", "--refuse"}};
    const long refusingPort = refusing.Port();
    ASSERT_GT(refusingPort, 0);
    const int before = TransportRecords();
    for (const long to : {static_cast<long>(ClosedPort()), refusingPort}) {
        SCOPED_TRACE(to == refusingPort ? "the peer refuses the session" : "the connect is refused");
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(Open(5, nullptr, to), -7) << i;
            ASSERT_EQ(QVShutdown(), 0);
            ASSERT_EQ(QVStart(), 0);
        }
        EXPECT_EQ(Registered(), 0);
        EXPECT_EQ(TransportRecords(), before) << "records left by the refused opens";
    }
    EXPECT_TRUE(gOrder.empty());
}

// Listens on a free loopback port with the backlog given: the port, 0 on failure.
unsigned short ListenOnLoopback(int fd, int backlog) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// A connection that is never made says why at Warning level, the threshold a host sets to see
// refusals: a name that does not resolve, a port nobody listens on, a listener that does not
// answer within the connect time-out.
TEST_F(ConversationPeer, FailedConnectionSaysWhyAtWarningLevel) {
    // A listener whose one-place backlog is taken: the next connection is never answered.
    const int full = socket(AF_INET, SOCK_STREAM, 0);
    const unsigned short silent = ListenOnLoopback(full, 0);
    ASSERT_NE(silent, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(silent);
    const int waiting = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // No name server is asked: every name fails to resolve, dotted addresses still parse.
    const auto saved = qvtcp::SetLookupIPv4([](const char*, in_addr*) { return false; });
    const unsigned short closed = ClosedPort();
    struct Row {
        const char* host;
        unsigned short port;
        std::string want;
    } rows[] = {
        {"no-such-gateway", 7000, "QVOpenConversation: cannot resolve no-such-gateway"},
        {"127.0.0.1", closed, "QVOpenConversation: 127.0.0.1:" + std::to_string(closed) + ": connection refused"},
        {"127.0.0.1", silent,
         "QVOpenConversation: 127.0.0.1:" + std::to_string(silent) + ": no connection within 1000 ms (time-out)"},
    };
    QVSetTraceMode(qvapitest::Collect, QVLevel_Warning, 0, 0, 0, 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.want);
        gLines.clear();
        QVRevision rev{1, 2, 3};
        EXPECT_EQ(QVOpenConversationExt(const_cast<char*>(r.host), r.port, QVUserTrader, 7, const_cast<char*>("alice"),
                                        const_cast<char*>("pw"), &rev, 0, OnOpen, OnBroken, 5, nullptr, nullptr),
                  -7);
        EXPECT_TRUE(Traced(r.want));
        EXPECT_TRUE(Traced("Attempt opening conversation #1: result: -7"));
    }
    QVSetTraceMode(qvapitest::Collect, QVLevel_Error, 0, 0, 0, 0);
    qvtcp::SetLookupIPv4(saved);
    close(waiting);
    close(full);
    EXPECT_TRUE(gOrder.empty());
}

// A SOCKS proxy on loopback that plays one script with the one client it accepts: "r<n>" reads
// n bytes, "s<hex>" sends bytes, "c" closes at once; after the script it holds the connection,
// silent, until the client closes.
class FakeProxy {
public:
    explicit FakeProxy(std::vector<std::string> script) : script_(std::move(script)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        port = ListenOnLoopback(listener_, 1);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeProxy() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    unsigned short port = 0;

private:
    void Serve() {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, qvtest::ScaledMs(20000)) <= 0) return;
        const int c = accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        timeval limit{20, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        bool open = true;
        for (const std::string& step : script_) {
            if (step[0] == 'r') {
                std::string got(static_cast<size_t>(std::stoi(step.substr(1))), '\0');
                for (size_t n = 0; n < got.size();) {
                    const ssize_t r = recv(c, got.data() + n, got.size() - n, 0);
                    if (r <= 0) break;
                    n += static_cast<size_t>(r);
                }
            } else if (step[0] == 's') {
                std::string bytes;
                for (size_t i = 1; i + 1 < step.size(); i += 2)
                    bytes += static_cast<char>(std::stoi(step.substr(i, 2), nullptr, 16));
                (void)!send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            } else if (step == "c") {
                open = false;
                break;
            }
        }
        char buf[256];
        while (open && recv(c, buf, sizeof buf, 0) > 0) {
        }
        close(c);
    }
    int listener_ = -1;
    std::vector<std::string> script_;
    std::thread thread_;
};

// A connection through a SOCKS proxy that fails there says why at Warning level: the proxy's
// answer with its code's text, whichever code the exchange ends with.
TEST_F(ConversationPeer, AFailureAtTheSOCKSProxySaysWhyAtWarningLevel) {
    // The method selection is 4 bytes; a user "u" with password "p" is 5 bytes of sub-negotiation;
    // a connect request for 127.0.0.1 is 10 bytes in SOCKS 5, 9 in SOCKS 4a without a user.
    const std::vector<std::string> selected{"r4", "s0500", "r10"};
    auto reply5 = [&](const char* field) {
        std::vector<std::string> s = selected;
        s.push_back(std::string("s05") + field + "0001000000000000");
        return s;
    };
    auto reply4 = [](const char* status) {
        return std::vector<std::string>{"r9", std::string("s00") + status + "000000000000"};
    };
    struct Row {
        long code;
        int v5;
        bool credentials;
        std::vector<std::string> script;
    };
    const std::vector<Row> rows = {
        {1100, 1, false, {"r4", "s05ff"}},
        {2200, 1, false, {"r4", "s0502"}},
        {40, 1, false, {"r4", "s0400"}},
        {80, 1, true, {"r4", "s0502", "r5", "s0200"}},
        {90, 1, true, {"r4", "s0502", "r5", "s0101"}},
        {30, 1, false, {"r4", "c"}},
        {110, 1, false, {"r4"}},
        {1500, 1, false, reply5("01")},
        {1600, 1, false, reply5("02")},
        {1700, 1, false, reply5("03")},
        {1800, 1, false, reply5("04")},
        {1900, 1, false, reply5("05")},
        {2000, 1, false, reply5("06")},
        {1400, 1, false, reply5("07")},
        {1300, 1, false, reply5("08")},
        {2100, 1, false, reply5("09")},
        {50, 0, false, reply4("5b")},
        {60, 0, false, reply4("5c")},
        {70, 0, false, reply4("5d")},
        {-1, 0, false, reply4("5e")},
    };
    QVSetTraceMode(qvapitest::Collect, QVLevel_Warning, 0, 0, 0, 0);
    for (const Row& r : rows) {
        const std::string want = "QVOpenConversation: 127.0.0.1:7000: SOCKS ERROR " + std::to_string(r.code) + " - " +
                                 SocksErrorDesc(r.code);
        SCOPED_TRACE(want);
        FakeProxy proxy(r.script);
        ASSERT_NE(proxy.port, 0);
        DTSetSOCKSProxy(r.credentials ? "u" : nullptr, r.credentials ? "p" : nullptr, "127.0.0.1", proxy.port, r.v5);
        DTUseSOCKSProxy();
        gLines.clear();
        QVRevision rev{1, 2, 3};
        EXPECT_EQ(QVOpenConversationExt(const_cast<char*>("127.0.0.1"), 7000, QVUserTrader, 7, const_cast<char*>("alice"),
                                        const_cast<char*>("pw"), &rev, 0, OnOpen, OnBroken, 5, nullptr, nullptr),
                  -7);
        EXPECT_TRUE(Traced(want));
        EXPECT_EQ(Registered(), 0);
    }
    DTSetSOCKSProxy(nullptr, nullptr, nullptr, 0, 0);
    QVSetTraceMode(qvapitest::Collect, QVLevel_Error, 0, 0, 0, 0);
    EXPECT_TRUE(gOrder.empty());
}

// A connection made to a peer that is no OSP server says so too: a listener that never answers,
// and one that answers as a web server does.
TEST_F(ConversationPeer, APeerThatIsNoOSPServerSaysWhyAtWarningLevel) {
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    const int web = socket(AF_INET, SOCK_STREAM, 0);
    const unsigned short ports[2] = {ListenOnLoopback(silent, 4), ListenOnLoopback(web, 4)};
    ASSERT_NE(ports[0], 0);
    ASSERT_NE(ports[1], 0);
    // The web server answers whatever comes with an error page and keeps the connection.
    std::thread server([web] {
        const int c = accept(web, nullptr, nullptr);
        if (c < 0) return;
        char buf[512];
        (void)!recv(c, buf, sizeof buf, 0);
        const char page[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 11\r\n\r\nBad Request";
        (void)!send(c, page, sizeof page - 1, MSG_NOSIGNAL);
        while (recv(c, buf, sizeof buf, 0) > 0) {
        }
        close(c);
    });
    QVSetTraceMode(qvapitest::Collect, QVLevel_Warning, 0, 0, 0, 0);
    for (const unsigned short port : ports) {
        const std::string want = "QVOpenConversation: 127.0.0.1:" + std::to_string(port) +
                                 ": connected, but no OSP server answered the session negotiation";
        SCOPED_TRACE(want);
        gLines.clear();
        QVRevision rev{1, 2, 3};
        EXPECT_EQ(QVOpenConversationExt(const_cast<char*>("127.0.0.1"), port, QVUserTrader, 7, const_cast<char*>("alice"),
                                        const_cast<char*>("pw"), &rev, 0, OnOpen, OnBroken, 5, nullptr, nullptr),
                  -7);
        EXPECT_TRUE(Traced(want));
        EXPECT_EQ(Registered(), 0);
    }
    QVSetTraceMode(qvapitest::Collect, QVLevel_Error, 0, 0, 0, 0);
    shutdown(web, SHUT_RDWR);
    server.join();
    close(web);
    close(silent);
    EXPECT_TRUE(gOrder.empty());
}

TEST_F(ConversationPeer, CloseTellsTheHostBeforeItReturnsAndOnce) {
    const long conv = LoggedIn();
    ASSERT_GT(conv, 0);
    ASSERT_EQ(QVCloseConversation(conv), 0);
    ASSERT_EQ(gBroken.size(), 1u);
    EXPECT_EQ(gBroken[0].first, conv);
    EXPECT_EQ(gBroken[0].second, QVConnectionClosed);
    EXPECT_EQ(QVCloseConversation(conv), -15);
    EXPECT_FALSE(peer.Wait("EOF").empty());
    Settle();
    EXPECT_EQ(gBroken.size(), 1u);
    EXPECT_EQ(gOpens.size(), 1u);
}

void OnSubscribed(long, unsigned long, long, QVSubscribeResStruct*) { gOrder.push_back("subscribed"); }
void OnNotify(long, unsigned long reqID, QVEventTypeEnum event, QVNotifySubscribeResStruct* res) {
    gOrder.push_back("notify " + std::to_string(reqID) + " " + std::to_string(event) + " " +
                     std::to_string(res->ClassID));
    if (gOnNotify) gOnNotify();
}

// Each transaction still waiting for its answer gets one closed result, and the subscription one
// notice of the break, before the broken callback.
TEST_F(ConversationPeer, CloseWithPendingTransactionsAnswersEachOnce) {
    const long conv = LoggedIn();
    ASSERT_GT(conv, 0);
    ASSERT_GT(QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVFlowAll, kOrder, 0, nullptr, QVQueryAll, 1,
                                       nullptr, nullptr, OnSubscribed, OnNotify, 8, 0, nullptr),
              0);
    ASSERT_FALSE(peer.Recv(120).empty());
    peer.Cmd("sub ok key=7");
    ASSERT_TRUE(Until([] { return gOrder.size() == 2; }));
    gOrder.clear();
    COrder o{3, 4.5};
    const struct {
        unsigned long cls, reqID;
    } sends[] = {{kOrder, 1}, {kFast, 2}, {kOrder, 3}};
    for (const auto& s : sends) {
        QVTransactionID id{};
        ASSERT_EQ(QVMakeTransactionIDExt(conv, s.cls, &id), 0);
        ASSERT_EQ(QVSendTransactionExt(conv, &id, QVEntityADD, s.cls, 1, &o, OnResult, 0, nullptr, s.reqID), 0);
        ASSERT_FALSE(peer.Recv(98).empty());
    }
    ASSERT_EQ(QVCloseConversation(conv), 0);
    ASSERT_EQ(gResults.size(), 3u);
    for (const auto& r : gResults) {
        EXPECT_EQ(r.TransactionStatus, QVTransConversationClosed);
        EXPECT_EQ(r.MarketReasonCode, -1);
    }
    ASSERT_EQ(gOrder.size(), 5u);
    EXPECT_EQ(gOrder[3], "notify 8 1 " + std::to_string(kOrder));
    EXPECT_EQ(gOrder.back(), "broken 1");
    std::vector<std::string> results(gOrder.begin(), gOrder.begin() + 3);
    std::sort(results.begin(), results.end());
    const std::vector<std::string> want = {"result 1 5", "result 2 5", "result 3 5"};
    EXPECT_EQ(results, want);
    Settle();
    EXPECT_EQ(gResults.size(), 3u);
}

// The gateway closes the conversation's one channel (an OSP close-channel request of its own): the
// conversation can carry nothing more and ends as a lost connection, as if the socket had gone: a
// pending transaction is completed with the closed status, the broken callback comes once, and
// later requests answer -15.
TEST_F(ConversationPeer, AChannelClosedByTheGatewayEndsTheConversationAsLost) {
    const long conv = LoggedIn();
    ASSERT_GT(conv, 0);
    COrder o{3, 4.5};
    QVTransactionID id{};
    ASSERT_EQ(QVMakeTransactionIDExt(conv, kOrder, &id), 0);
    ASSERT_EQ(QVSendTransactionExt(conv, &id, QVEntityADD, kOrder, 1, &o, OnResult, 0, nullptr, 1), 0);
    ASSERT_FALSE(peer.Recv(98).empty());
    gOrder.clear();
    peer.Cmd("chclose");
    ASSERT_TRUE(Until([] { return !gBroken.empty(); }));
    Settle();
    const std::vector<std::string> want = {"result 1 5", "broken 0"};
    EXPECT_EQ(gOrder, want);
    EXPECT_EQ(gBroken[0].first, conv);
    EXPECT_EQ(Registered(), 0);
    EXPECT_EQ(QVMakeTransactionIDExt(conv, kOrder, &id), -15);
    EXPECT_EQ(QVSendTransactionExt(conv, &id, QVEntityADD, kOrder, 1, &o, OnResult, 0, nullptr, 2), -15);
    EXPECT_EQ(QVCloseConversation(conv), -15);
}

// A burst of fast (direct) sends with the gateway closing the channel after the 50th: each send
// accepted before the close has exactly one result (the closed status, since no answer comes),
// and no send after it reports success.
TEST_F(ConversationPeer, FastSendsOnAChannelTheGatewayClosedAreNeverReportedSent) {
    const long conv = LoggedIn();
    ASSERT_GT(conv, 0);
    constexpr int kSends = 400, kBefore = 50;
    COrder o{3, 4.5};
    int accepted = 0;
    std::vector<long> refusals;
    for (int i = 0; i < kSends; ++i) {
        if (i == kBefore) {
            peer.Cmd("chclose");
            ASSERT_TRUE(Until([] { return !gBroken.empty(); }));
        }
        QVTransactionID id{};
        long r = QVMakeTransactionIDExt(conv, kFast, &id);
        if (r == 0) r = QVSendTransactionExt(conv, &id, QVEntityADD, kFast, 1, &o, OnResult, 0, nullptr, i + 1);
        if (r == 0)
            ++accepted;
        else
            refusals.push_back(r);
    }
    Settle();
    EXPECT_EQ(accepted, kBefore);
    EXPECT_EQ(refusals, std::vector<long>(kSends - kBefore, -15));
    ASSERT_EQ(gResults.size(), static_cast<size_t>(accepted)) << "each accepted send has one result";
    for (const auto& r : gResults) EXPECT_EQ(r.TransactionStatus, QVTransConversationClosed);
}

// A lost conversation says which one and why in one line at Warning level, as a failed connect
// does: the gateway's close, a reset, the gateway closing its channel. Its requests then answer
// -15, and say it is not open, not an internal fault.
TEST_F(ConversationPeer, ALossSaysWhichConversationAndWhyAtWarningLevel) {
    const struct {
        const char* command;
        const char* why;
    } rows[] = {
        {"disconnect", "the gateway closed the connection"},
        {"hardreset", "the connection was reset"},
        {"chclose", "the gateway closed its channel"},
    };
    QVSetTraceMode(qvapitest::Collect, QVLevel_Warning, 0, 0, 0, 0);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command);
        gOpens.clear();
        gBroken.clear();
        const long conv = LoggedIn();
        ASSERT_GT(conv, 0);
        gLines.clear();
        peer.Cmd(r.command);
        ASSERT_TRUE(Until([] { return !gBroken.empty(); }));
        const std::string who = "Conversation " + std::to_string(conv) + " lost: ";
        EXPECT_TRUE(Traced(who + r.why));
        int lines = 0;
        for (const std::string& l : gLines) lines += l.find(who) != std::string::npos;
        EXPECT_EQ(lines, 1);
        gLines.clear();
        EXPECT_EQ(QVStopSubscribeClass(conv, kOrder, 1), -15);
        EXPECT_TRUE(Traced("QVStopSubscribeClass: conversation " + std::to_string(conv) + " is not open"));
        EXPECT_FALSE(Traced("nternal error"));
    }
    QVSetTraceMode(qvapitest::Collect, QVLevel_Error, 0, 0, 0, 0);
}

// A host that takes the conversations' sockets again when one ends (in its broken callback) must
// not get the ended one's descriptor: it is closed, and its number soon another's, on which the
// host's wait would wake at once for ever. From the moment the end is known, in the callback and
// after it until the transport's record is gone, the conversation answers -15, whichever way it
// ended; once the record is gone it is unknown, and an unknown one answers -1.
TEST_F(ConversationPeer, AnEndedConversationHasNoSocket) {
    const struct {
        const char* name;
        const char* command;  // the gateway's; null: the host closes
    } rows[] = {
        {"the gateway closes the connection", "disconnect"},
        {"the connection is reset", "hardreset"},
        {"the gateway closes the channel", "chclose"},
        {"the host closes", nullptr},
    };
    static long inCallback;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        gOpens.clear();
        gBroken.clear();
        const long conv = LoggedIn();
        ASSERT_GT(conv, 0);
        EXPECT_GT(QVGetConversationSocket(conv), 0);
        inCallback = 0;
        gOnBroken = [](long c, QVBrokenTypeEnum) { inCallback = QVGetConversationSocket(c); };
        if (r.command != nullptr) {
            peer.Cmd(r.command);
            ASSERT_TRUE(Until([] { return !gBroken.empty(); }));
        } else {
            ASSERT_EQ(QVCloseConversation(conv), 0);
            ASSERT_EQ(gBroken.size(), 1u);
        }
        gOnBroken = nullptr;
        EXPECT_EQ(inCallback, QVInvalidConvIdError);
        EXPECT_EQ(QVGetConversationSocket(conv), QVInvalidConvIdError) << "before the next pass";
        QVRun();
        const long after = QVGetConversationSocket(conv);
        EXPECT_TRUE(after == QVInvalidConvIdError || after == -1) << "after it: " << after;
    }
    EXPECT_EQ(QVGetConversationSocket(12345), -1);
}

// The gateway closes the conversation's channel before it answers the login, or in the very block
// that carries the answer (the answer then waits behind the close): the conversation can carry
// nothing, so its open ends as a failed login: the open callback once with -16, no broken
// callback, the socket closed, and every request after it answers -15 (a fast send is refused,
// never taken without an outcome).
TEST_F(ConversationPeer, AChannelClosedBeforeOrWithTheLoginEndsTheOpenAsAFailedLogin) {
    const struct {
        const char* name;
        const char* command;
    } rows[] = {
        {"the close alone, no answer", "chclose"},
        {"the answer and the close in one block", "together login ok ; chclose"},
    };
    QVSetTraceMode(qvapitest::Collect, QVLevel_Warning, 0, 0, 0, 0);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        gOpens.clear();
        gBroken.clear();
        gLines.clear();
        const long conv = Open();
        ASSERT_GT(conv, 0);
        ASSERT_FALSE(peer.Recv(100).empty());
        peer.Cmd(r.command);
        ASSERT_TRUE(Until([] { return !gOpens.empty(); }));
        Settle();
        ASSERT_EQ(gOpens.size(), 1u);
        EXPECT_EQ(gOpens[0].conv, conv);
        ASSERT_EQ(gOpens[0].result, -16);
        EXPECT_TRUE(gBroken.empty());
        EXPECT_EQ(Registered(), 0);
        EXPECT_FALSE(peer.Wait("EOF").empty()) << "the socket stays open";
        EXPECT_TRUE(Traced("Conversation " + std::to_string(conv) + " lost: the gateway closed its channel"));
        COrder o{3, 4.5};
        for (const unsigned long cls : {kOrder, kFast}) {
            QVTransactionID id{};
            EXPECT_EQ(QVMakeTransactionIDExt(conv, cls, &id), -15);
            EXPECT_EQ(QVSendTransactionExt(conv, &id, QVEntityADD, cls, 1, &o, OnResult, 0, nullptr, 1), -15);
        }
        EXPECT_EQ(QVCloseConversation(conv), -15);
        Settle();
        EXPECT_TRUE(gResults.empty());
        EXPECT_EQ(gOpens.size(), 1u);
    }
    QVSetTraceMode(qvapitest::Collect, QVLevel_Error, 0, 0, 0, 0);
}

// Two conversations whose gateways drop them at once, one closing its socket and one resetting
// it, are both found lost in one pass of the pump: each loss line names its own socket's cause.
TEST_F(ConversationPeer, ConversationsLostInOnePassEachTellTheirOwnCause) {
    osptest::GatewayPeer other{{"--listen", "0"}};
    other.pump_step = [] { QVRun(); };
    const long otherPort = other.Port();
    ASSERT_GT(otherPort, 0);
    const long second = Open(6, nullptr, otherPort);
    ASSERT_GT(second, 0);
    ASSERT_FALSE(other.Recv(100).empty());
    other.Cmd("login ok");
    const long first = LoggedIn();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(Until([] { return gOpens.size() == 2; }));
    QVSetTraceMode(qvapitest::Collect, QVLevel_Warning, 0, 0, 0, 0);
    gLines.clear();
    peer.Cmd("disconnect");
    other.Cmd("hardreset");
    // Both ends have reached their sockets before the pump runs again: one pass finds both.
    for (const long conv : {first, second}) {
        pollfd p{static_cast<int>(DTGetSocketByConn(DT_PROT_OSP, conv)), POLLIN, 0};
        ASSERT_GE(p.fd, 0);
        ASSERT_EQ(poll(&p, 1, qvtest::ScaledMs(15000)), 1);
    }
    QVRun();
    ASSERT_TRUE(Until([] { return gBroken.size() == 2; }));
    EXPECT_TRUE(Traced("Conversation " + std::to_string(first) + " lost: the gateway closed the connection"));
    EXPECT_TRUE(Traced("Conversation " + std::to_string(second) + " lost: the connection was reset"));
    QVSetTraceMode(qvapitest::Collect, QVLevel_Error, 0, 0, 0, 0);
}

// A process that holds a conversation and serves on a protocol of its own: the served sockets
// are numbered from 1, as the conversations are, and their losses are nobody's to tell. Served
// sockets, one with the conversation's number among them, are reset by their clients and found
// lost; then the gateway closes the conversation's channel: its line names that, never the reset
// of the served socket that had its number.
TEST_F(ConversationPeer, AServedSocketsLossIsNoConversationsCause) {
    // Two conversations: the second has a number above 1, which the serving side's listener takes.
    const long first = LoggedIn();
    ASSERT_GT(first, 0);
    const long conv = Open(6);
    ASSERT_GE(conv, 2);
    ASSERT_FALSE(peer.Recv(100).empty());
    peer.Cmd("login ok");
    ASSERT_TRUE(Until([] { return gOpens.size() == 2; }));
    ASSERT_EQ(gOpens[1].result, 0);
    constexpr DTDWORD kServing = 170;
    ProtRec serving = *GetOSP();
    serving.TProtocol = kServing;
    ASSERT_EQ(DTLoadProtocol(&serving), kServing);
    ASSERT_EQ(DTInitProtocol(kServing, 8200), 0);
    ASSERT_EQ(DTOpenProtocol(kServing), 0);
    OSPInfoConnRec info{};
    std::strcpy(info.Host, "127.0.0.1");
    const DTDWORD service = DTEnableConnections(kServing, &info, CM_OSP);
    ASSERT_GE(service, 0);
    const ConnPtr listener = DTGetConnFromServiceID(kServing, service, DT_CONN_LISTEN);
    ASSERT_NE(listener, nullptr);
    sockaddr_in at{};
    socklen_t len = sizeof at;
    ASSERT_EQ(getsockname(static_cast<int>(listener->SocketID), reinterpret_cast<sockaddr*>(&at), &len), 0);
    // As many served sockets as the conversation's number: one accepted has it.
    std::vector<int> clients;
    for (long i = 0; i < conv; ++i) {
        clients.push_back(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(connect(clients.back(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    }
    ASSERT_TRUE(Until([conv] { return DTGetConnectionStatus(kServing, conv) == DT_CONN_NEGOTIATE; }));
    for (const int s : clients) {
        const linger hard{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(s);
    }
    ASSERT_TRUE(Until([conv] {
        const DTDWORD status = DTGetConnectionStatus(kServing, conv);
        return status < 0 || status == DT_CONN_BROKEN;
    }));
    QVSetTraceMode(qvapitest::Collect, QVLevel_Warning, 0, 0, 0, 0);
    gLines.clear();
    peer.Cmd("chclose");
    ASSERT_TRUE(Until([] { return !gBroken.empty(); }));
    EXPECT_TRUE(Traced("Conversation " + std::to_string(conv) + " lost: the gateway closed its channel"));
    QVSetTraceMode(qvapitest::Collect, QVLevel_Error, 0, 0, 0, 0);
    DTDisableConnections(kServing, service);
    EXPECT_EQ(DTCloseProtocol(kServing), 0);
    EXPECT_EQ(DTShutDownProtocol(kServing), 0);
    EXPECT_EQ(DTUnloadProtocol(kServing), 0);
}

// Eighty conversations over two gateways lost at once, found in one pass: half closed by their
// gateway, half reset. However many are lost together, each line names its own socket's cause
// (none reads as a channel the gateway closed, which is what a conversation without a cause
// would tell after its channel broke with its socket).
TEST_F(ConversationPeer, EightyConversationsLostInOnePassEachTellTheirOwnCause) {
    constexpr int kEach = 40;
    osptest::GatewayPeer other{{"--listen", "0"}};
    other.pump_step = [] { QVRun(); };
    const long otherPort = other.Port();
    ASSERT_GT(otherPort, 0);
    std::vector<long> closed, reset;
    for (int i = 0; i < kEach; ++i) {
        closed.push_back(Open(5));
        ASSERT_GT(closed.back(), 0);
        ASSERT_FALSE(peer.Recv(100).empty());
        peer.Cmd("login ok");
        reset.push_back(Open(6, nullptr, otherPort));
        ASSERT_GT(reset.back(), 0);
        ASSERT_FALSE(other.Recv(100).empty());
        other.Cmd("login ok");
    }
    ASSERT_TRUE(Until([] { return gOpens.size() == 2 * kEach; }));
    for (const OpenSeen& o : gOpens) ASSERT_EQ(o.result, 0);
    QVSetTraceMode(qvapitest::Collect, QVLevel_Warning, 0, 0, 0, 0);
    gLines.clear();
    peer.Cmd("each disconnect");
    other.Cmd("each hardreset");
    // Every end has reached its socket before the pump runs again: one pass finds them all.
    for (const std::vector<long>* convs : {&closed, &reset})
        for (const long conv : *convs) {
            pollfd p{static_cast<int>(DTGetSocketByConn(DT_PROT_OSP, conv)), POLLIN, 0};
            ASSERT_GE(p.fd, 0);
            ASSERT_EQ(poll(&p, 1, qvtest::ScaledMs(15000)), 1);
        }
    QVRun();
    ASSERT_TRUE(Until([] { return gBroken.size() == 2 * kEach; }));
    for (const long conv : closed)
        EXPECT_TRUE(Traced("Conversation " + std::to_string(conv) + " lost: the gateway closed the connection")) << conv;
    for (const long conv : reset)
        EXPECT_TRUE(Traced("Conversation " + std::to_string(conv) + " lost: the connection was reset")) << conv;
    EXPECT_FALSE(Traced("the gateway closed its channel"));
    QVSetTraceMode(qvapitest::Collect, QVLevel_Error, 0, 0, 0, 0);
}

// A reset first met by a send, ordinary or fast, rather than by the pump's read: the loss line
// says the connection was reset (the write consumed the reset; the read after it finds a close).
TEST_F(ConversationPeer, AResetMetByASendIsToldAsAReset) { EndMetByEachSend("hardreset", "the connection was reset"); }

// The gateway's orderly close first met by a send, ordinary or fast: the send's write after the
// close fails (a broken pipe: the reset the first write provoked), and the loss line says the
// gateway closed the connection, as the pump's read of the close would have.
TEST_F(ConversationPeer, AnOrderlyCloseMetByASendIsToldAsTheGatewaysClose) {
    EndMetByEachSend("disconnect", "the gateway closed the connection");
}

// A send whose write finds the connection reset (the conversation breaks inside the send) answers
// -15, as any request on a conversation that is gone, never -2, and the host hears of the loss.
TEST_F(ConversationPeer, ASendThatFindsItsConversationBrokenAnswersMinus15) {
    for (const unsigned long cls : {kOrder, kFast}) {
        SCOPED_TRACE(cls);
        gOpens.clear();
        gBroken.clear();
        gResults.clear();
        const long conv = LoggedIn();
        ASSERT_GT(conv, 0);
        const int sd = static_cast<int>(DTGetSocketByConn(DT_PROT_OSP, conv));
        ASSERT_GE(sd, 0);
        peer.Cmd("hardreset");
        // The reset has reached the socket: readable, and nothing of the library has read it.
        pollfd p{sd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, qvtest::ScaledMs(15000)), 1);
        EXPECT_EQ(SendUntilOneFails(conv, cls), -15);
        ASSERT_TRUE(Until([] { return !gBroken.empty(); }));
        EXPECT_EQ(Registered(), 0);
    }
}

TEST_F(ConversationPeer, ShutdownTwiceInsideABrokenCallbackRunsOnceAfterIt) {
    // Two conversations: the first is lost, the shutdown asked for then closes the second.
    osptest::GatewayPeer other{{"--listen", "0"}};
    other.pump_step = [] { QVRun(); };
    const long otherPort = other.Port();
    ASSERT_GT(otherPort, 0);
    const long second = Open(6, nullptr, otherPort);
    ASSERT_GT(second, 0);
    ASSERT_FALSE(other.Recv(100).empty());
    other.Cmd("login ok");
    ASSERT_TRUE(other.Wait("SENT 101").size() > 0);
    const long conv = LoggedIn();
    ASSERT_GT(conv, 0);
    ASSERT_TRUE(Until([] { return gOpens.size() == 2; }));
    gOrder.clear();
    gOnBroken = [](long c, QVBrokenTypeEnum) {
        gOrder.push_back("shutdown " + std::to_string(QVShutdown()));
        gOrder.push_back("shutdown " + std::to_string(QVShutdown()));
        gOrder.push_back("close " + std::to_string(QVCloseConversation(c)));
        gOrder.push_back(GetLibState() == IxoStarted ? "started" : "stopped");
    };
    peer.Cmd("disconnect");
    ASSERT_TRUE(Until([] { return !gBroken.empty(); }));
    const std::vector<std::string> want = {"broken 0",   "shutdown 0", "shutdown 0", "close -4", "started",
                                           "broken 1",   "shutdown 0", "shutdown 0", "close -4", "started"};
    EXPECT_EQ(gOrder, want);
    ASSERT_EQ(gBroken.size(), 2u);
    EXPECT_EQ(gBroken[0].first, conv);
    EXPECT_EQ(gBroken[1].first, second);
    EXPECT_EQ(GetLibState(), IxoInitialized);
    gOnBroken = nullptr;
    ASSERT_EQ(QVStart(), 0);
    // The library serves again after its restart.
    gOpens.clear();
    gOrder.clear();
    EXPECT_GT(LoggedIn(), 0);
}

// Host callbacks that close their own conversation or shut the library down, from each road that
// calls them: nothing of the ended conversation is touched after (the sanitizer build watches).
TEST_F(ConversationPeer, CallbacksThatCloseOrShutDown) {
    enum Road { kOpen, kBroken, kMarket };
    const struct {
        const char* name;
        Road road;
        bool shutdown;
        std::vector<std::string> want;
    } cases[] = {
        {"open closes", kOpen, false, {"open 0", "broken 1", "closed 0"}},
        {"open shuts down", kOpen, true, {"open 0", "broken 1", "shutdown 0"}},
        {"broken closes", kBroken, false, {"open 0", "broken 0", "closed -4"}},
        {"broken shuts down", kBroken, true, {"open 0", "broken 0", "shutdown 0"}},
        {"market refusal closes", kMarket, false, {"open -23", "broken 1", "closed 0"}},
        {"market refusal shuts down", kMarket, true, {"open -23", "broken 1", "shutdown 0"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        gOrder.clear();
        gOpens.clear();
        gBroken.clear();
        const auto act = k.shutdown ? std::function<void(long)>([](long) {
            gOrder.push_back("shutdown " + std::to_string(QVShutdown()));
        })
                                    : std::function<void(long)>([](long c) {
                                          gOrder.push_back("closed " + std::to_string(QVCloseConversation(c)));
                                      });
        gOnOpen = k.road == kBroken ? nullptr : std::function<void(long, long)>([act](long c, long) { act(c); });
        gOnBroken = k.road == kBroken ? std::function<void(long, QVBrokenTypeEnum)>([act](long c, auto) { act(c); })
                                      : nullptr;
        if (k.road == kMarket) {
            ASSERT_GT(LayerOneLoggedIn(), 0);
            peer.Cmd(ServerStatus(9, 1));
            ASSERT_TRUE(Until([] { return !gOpens.empty(); }));
        } else {
            const long conv = Open();
            ASSERT_GT(conv, 0);
            ASSERT_FALSE(peer.Recv(100).empty());
            peer.Cmd("login ok");
            ASSERT_TRUE(Until([] { return !gOpens.empty(); }));
            if (k.road == kBroken) {
                peer.Cmd("disconnect");
                ASSERT_TRUE(Until([] { return !gBroken.empty(); }));
            }
        }
        Settle();
        gOnOpen = nullptr;
        gOnBroken = nullptr;
        EXPECT_EQ(gOrder, k.want);
        if (k.shutdown) {
            EXPECT_EQ(GetLibState(), IxoInitialized);
            ASSERT_EQ(QVStart(), 0);
        }
        EXPECT_EQ(Registered(), 0);
    }
}

// The gateway engine's own lines, seen before its log file.
void EngineLine(char*, TFErrorType, unsigned int, char* text, int, unsigned long, char*) { gLines.emplace_back(text); }

// Whatever the peer sends is traced, never a crash or a second callback.
TEST_F(ConversationPeer, HostilePeerEndsInATraceLine) {
    OP_BLev.store(QVLevel_Normal);
    TFSetLogHandler(EngineLine);
    const long conv = LoggedIn();
    ASSERT_GT(conv, 0);
    // A transaction answered, then answered again when nothing waits for it any more.
    QVTransactionID id{};
    ASSERT_EQ(QVMakeTransactionIDExt(conv, kOrder, &id), 0);
    COrder o{1, 2.5};
    ASSERT_EQ(QVSendTransactionExt(conv, &id, QVEntityADD, kOrder, 1, &o, OnResult, 0, nullptr, 9), 0);
    ASSERT_FALSE(peer.Recv(98).empty());
    peer.Cmd("tx result=0 reason=0");
    ASSERT_FALSE(peer.Wait("SENT 113").empty());
    ASSERT_TRUE(Until([] { return !gResults.empty(); }));
    const char* sends[] = {
        "tx result=0 reason=0",    // the same answer again
        "hostile truncated",       // a login answer cut after its class id
        "hostile envelope 158",    // an answer naming a socket that is no conversation
        "hostile envelope 155",    // a socket report for an unknown socket
        "hostile unknownclass",    // a class the gateway does not know
        "login ok osid=99",        // a second login answer
        "login result=2",          // and a refusal after the acceptance
        "msg 101 Result=99 CID=1",  // garbage fields
        "image class=705 obj=u32:1", // a market object that is too short
    };
    for (const char* s : sends) {
        SCOPED_TRACE(s);
        const size_t before = gLines.size();
        peer.Cmd(s);
        ASSERT_FALSE(peer.Wait("SENT ").empty());
        EXPECT_TRUE(Until([before] { return gLines.size() > before; })) << "traced";
        // Each is handled whole before the next is sent.
        peer.Pump(std::chrono::milliseconds(20));
    }
    Settle();
    TFSetLogHandler(nullptr);
    OP_BLev.store(QVLevel_Error);
    EXPECT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gResults.size(), 1u);
    EXPECT_TRUE(gBroken.empty());
    ASSERT_EQ(QVCloseConversation(conv), 0);
    EXPECT_EQ(gBroken.size(), 1u);
}

// An answer for a conversation that is closed by now reaches nobody.
TEST_F(ConversationPeer, AnswerForAClosedConversationReachesNobody) {
    const long conv = Open();
    ASSERT_GT(conv, 0);
    ASSERT_FALSE(peer.Recv(100).empty());
    ASSERT_EQ(QVCloseConversation(conv), 0);
    EXPECT_EQ(gOrder, std::vector<std::string>{"open -16"});
    peer.Cmd("login ok");
    Settle();
    EXPECT_EQ(gOrder, std::vector<std::string>{"open -16"});
}

// ---- Open by service ----------------------------------------------------------------------------

class ByService : public ConversationPeer {
  protected:
    // The access point answers the lookup with these values; the open's callback result.
    void Lookup(const std::string& type, const std::string& info, const std::string& proxy = "PRX1") {
        ASSERT_EQ(Open(61, "PRICES"), 0);
        const std::string neg = peer.Wait("NEGOTIATED ");
        ASSERT_FALSE(neg.empty());
        EXPECT_EQ(neg.substr(neg.rfind(' ') + 1), "VUN") << "the access point's proxy string";
        ASSERT_FALSE(peer.Recv(100).empty());
        peer.Cmd("login ok");
        const auto lookup = peer.Recv(98);
        ASSERT_FALSE(lookup.empty());
        EXPECT_EQ(lookup.at("ClassID"), "4217");
        EXPECT_EQ(lookup.at("ResClassRequired"), "1");
        peer.Cmd("lookup type=" + type + " proxy=" + proxy + " info=" + info);
    }
};

TEST_F(ByService, AnswerReconnectsToTheServiceWithItsProxyString) {
    osptest::GatewayPeer service{{"--listen", "0"}};
    service.pump_step = [] { QVRun(); };
    const long servicePort = service.Port();
    ASSERT_GT(servicePort, 0);
    Lookup("PRICES", "127.0.0.1%7C" + std::to_string(servicePort), "PRX%2D7");
    const std::string neg = service.Wait("NEGOTIATED ");
    ASSERT_FALSE(neg.empty());
    EXPECT_EQ(neg.substr(neg.rfind(' ') + 1), "PRX-7");
    const auto login = service.Recv(100);
    ASSERT_FALSE(login.empty());
    EXPECT_EQ(login.at("UserName"), "alice");
    EXPECT_EQ(login.at("ReqID"), "61");
    // The lookup conversation ends silently.
    EXPECT_FALSE(peer.Wait("EOF").empty());
    EXPECT_TRUE(gOpens.empty());
    service.Cmd("login ok");
    ASSERT_TRUE(service.PumpUntil([] { return !gOpens.empty(); }));
    service.Pump(std::chrono::milliseconds(150));
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gOpens[0].result, 0);
    EXPECT_EQ(gOpens[0].res.ReqID, 61u);
    // The one conversation left is the service's, the one the host was given.
    long only = 0;
    static long* onlyp;
    onlyp = &only;
    EXPECT_EQ(QVEnumConversation([](long c, int) { *onlyp = c; }), 1);
    EXPECT_EQ(gOpens[0].conv, only);
    ASSERT_EQ(QVCloseConversation(only), 0);
    ASSERT_EQ(gBroken.size(), 1u);
    EXPECT_EQ(gBroken[0].first, only);
}

TEST_F(ByService, BadAnswersEndTheOpenWithTheirCode) {
    const std::string longHost(65, 'h');
    const struct {
        const char* name;
        std::string type, info;
        long code;
    } cases[] = {
        {"no bar", "PRICES", "127.0.0.1", -2},
        {"another service", "ORDERS", "127.0.0.1%7C7000", -25},
        {"host of 65 characters", "PRICES", longHost + "%7C7000", -2},
        {"port 0", "PRICES", "127.0.0.1%7C0", -2},
        {"nothing listening", "PRICES", "127.0.0.1%7C" + std::to_string(ClosedPort()), -7},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        gOpens.clear();
        Lookup(k.type, k.info);
        ASSERT_TRUE(Until([] { return !gOpens.empty(); }));
        ASSERT_FALSE(peer.Wait("EOF").empty()) << "the lookup conversation closes";
        peer.Pump(std::chrono::milliseconds(50));
        ASSERT_EQ(gOpens.size(), 1u);
        EXPECT_EQ(gOpens[0].result, k.code);
        EXPECT_EQ(gOpens[0].conv, 0) << "the host never sees the lookup conversation";
        EXPECT_EQ(Registered(), 0);
    }
    EXPECT_TRUE(gBroken.empty());
}

TEST_F(ByService, RefusedOrLostLookupTellsTheHostOnce) {
    // The access point refuses the login.
    ASSERT_EQ(Open(62, "PRICES"), 0);
    ASSERT_FALSE(peer.Recv(100).empty());
    peer.Cmd("login result=1");
    ASSERT_TRUE(Until([] { return !gOpens.empty(); }));
    ASSERT_FALSE(peer.Wait("EOF").empty());
    EXPECT_EQ(gOpens[0].result, -11);
    EXPECT_EQ(gOpens[0].conv, 0);
    // The access point drops the connection while the lookup is pending.
    gOpens.clear();
    ASSERT_EQ(Open(63, "PRICES"), 0);
    ASSERT_FALSE(peer.Recv(100).empty());
    peer.Cmd("login ok");
    ASSERT_FALSE(peer.Recv(98).empty());
    peer.Cmd("disconnect");
    ASSERT_TRUE(Until([] { return !gOpens.empty(); }));
    Settle();
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gOpens[0].result, -16);
    EXPECT_EQ(gOpens[0].conv, 0);
    EXPECT_EQ(Registered(), 0);
    EXPECT_TRUE(gBroken.empty());
}

}  // namespace

// ---- Host code run from a trace line -----------------------------------------------------------

// A trace procedure that, at the first line holding a text (past the first `skip` of them), closes
// every conversation or shuts the library down, then, when `quiet`, turns the trace down to errors.
struct TraceCloser {
    const char* text = nullptr;
    bool shutdown = false;
    bool inside = false;
    bool fired = false;
    int skip = 0;
    bool quiet = false;
};
TraceCloser gCloser;
void ClosingTrace(long, char* text) {
    gLines.emplace_back(text);
    if (gCloser.inside || gCloser.fired || gCloser.text == nullptr || std::strstr(text, gCloser.text) == nullptr) return;
    if (gCloser.skip > 0) {
        --gCloser.skip;
        return;
    }
    gCloser.inside = true;
    gCloser.fired = true;
    if (gCloser.shutdown) {
        QVShutdown();
    } else {
        static std::vector<long> open;
        open.clear();
        QVEnumConversation([](long conv, int) { open.push_back(conv); });
        for (long conv : open) QVCloseConversation(conv);
    }
    if (gCloser.quiet) QVSetTraceMode(ClosingTrace, QVLevel_Error, 0, 0, 0, 0);
    gCloser.inside = false;
}

// The trace procedure closes the conversation, or shuts the library down, at the lines written
// between two uses of a conversation's record: the registry's dumps, the login answer, an update
// whose key names no subscription, the market information of a layer-1 open, a refused market, a
// second login answer, and the pump's own line. The host hears of the open and of the end at most
// once each, and nothing of the ended conversation is touched after (the sanitizer build watches).
TEST_F(ConversationPeer, TraceProcedureThatClosesOrShutsDown) {
    enum Road { kLayer2, kLayer1, kNotReady, kSecondLogin };
    const struct {
        QVTraceLevelEnum level;
        const char* text;
        Road road;
        bool shutdown;
    } cases[] = {
        {QVLevel_Full, "<-- QVRun", kLayer2, false},
        {QVLevel_Full, "@@@ SocketID=", kLayer1, false},
        {QVLevel_Normal, "@@@ SocketID=", kLayer2, false},
        {QVLevel_Normal, "@@@ GetConversDesc called from LoginResHandler", kLayer2, false},
        {QVLevel_Normal, "Session ID:", kLayer2, false},
        {QVLevel_Normal, "Session ID:", kLayer1, false},
        {QVLevel_Normal, "Invalid Revision", kLayer1, false},
        {QVLevel_Normal, "SUBSCRIBEKEY", kLayer2, false},
        {QVLevel_Normal, "Market Status", kLayer1, false},
        {QVLevel_Normal, "Market Pref", kLayer1, false},
        {QVLevel_Normal, "CALL CONV_OPEN_PROC", kLayer2, false},
        {QVLevel_Warning, "Server State Invalid", kNotReady, false},
        {QVLevel_Error, "already logged in", kSecondLogin, false},
        {QVLevel_Normal, "@@@ SocketID=", kLayer2, true},
        {QVLevel_Normal, "Session ID:", kLayer2, true},
        {QVLevel_Normal, "SUBSCRIBEKEY", kLayer2, true},
        {QVLevel_Normal, "Market Status", kLayer1, true},
        {QVLevel_Warning, "Server State Invalid", kNotReady, true},
        {QVLevel_Error, "already logged in", kSecondLogin, true},
    };
    static long conv;
    const auto alive = [] {
        static bool seen;
        seen = false;
        QVEnumConversation([](long c, int) { seen |= c == conv; });
        return seen;
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.text) + (k.shutdown ? ", shuts down" : ", closes") + ", level " +
                     std::to_string(k.level) + ", road " + std::to_string(k.road));
        gOrder.clear();
        gOpens.clear();
        gBroken.clear();
        gCloser = TraceCloser{k.text, k.shutdown, false, false};
        ASSERT_EQ(QVSetTraceMode(ClosingTrace, k.level, 1, 0, 0, 0), 0);
        conv = Open();
        ASSERT_GT(conv, 0);
        if (!alive() || peer.Recv(100, std::chrono::seconds(2)).empty()) {
            // closed by a line of the open itself
        } else if (k.road == kLayer2 || k.road == kSecondLogin) {
            peer.Cmd("login ok");
            Until([&] { return !gOpens.empty() || !alive(); });
            if (k.road == kSecondLogin) {
                peer.Cmd("login ok");
                Until([&] { return gCloser.fired; });
            } else if (alive()) {
                ASSERT_GT(QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVFlowAll, kOrder, 0, nullptr,
                                                   QVQueryAll, 1, nullptr, nullptr, OnSubscribed, OnNotify, 8, 0,
                                                   nullptr),
                          0);
                ASSERT_FALSE(peer.Recv(120).empty());
                peer.Cmd("sub ok key=7");
                peer.Cmd("update key=99 ca=2 obj=u32:3,dbl:4.5");
                Until([&] { return gOrder.size() >= 3 || !alive(); });
            }
        } else {
            peer.Cmd("login result=3");
            if (!peer.Recv(100, std::chrono::seconds(2)).empty()) {
                peer.Cmd("login layer1");
                if (!peer.Recv(102, std::chrono::seconds(2)).empty() && !peer.Recv(102, std::chrono::seconds(2)).empty()) {
                    peer.Cmd(ServerStatus(9, k.road == kNotReady ? 2 : 4));
                    peer.Cmd(kPrefs);
                }
            }
            Until([&] { return !gOpens.empty() || !alive(); });
        }
        peer.Pump(std::chrono::milliseconds(50));
        EXPECT_TRUE(gCloser.fired) << "the line came";
        gCloser.text = nullptr;
        ASSERT_EQ(QVSetTraceMode(qvapitest::Collect, QVLevel_Error, 0, 0, 0, 0), 0);
        EXPECT_LE(gOpens.size(), 1u);
        EXPECT_LE(gBroken.size(), 1u);
        if (GetLibState() != IxoStarted) {
            ASSERT_EQ(QVStart(), 0);
        }
        if (alive()) QVCloseConversation(conv);
        EXPECT_EQ(Registered(), 0);
    }
}

// The first update after a subscription's answer builds the update road's key index, whose
// registry dump is the second line naming the dispatcher (the conversation's lookup writes the
// first). A trace procedure that closes the conversation there, and turns the trace down, leaves
// the update and the ones behind it for nobody: none reads the closed conversation's record.
TEST_F(ConversationPeer, TraceProcedureClosingAtTheKeyIndexDumpLeavesTheUpdatesForNobody) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shuts down" : "closes");
        gOrder.clear();
        gOpens.clear();
        gBroken.clear();
        const long conv = LoggedIn();
        ASSERT_GT(conv, 0);
        ASSERT_GT(QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVFlowAll, kOrder, 0, nullptr, QVQueryAll,
                                           1, nullptr, nullptr, OnSubscribed, OnNotify, 8, 0, nullptr),
                  0);
        ASSERT_FALSE(peer.Recv(120).empty());
        peer.Cmd("sub ok key=7");
        ASSERT_TRUE(Until([] { return gOrder.size() == 2; }));
        gOrder.clear();
        gCloser = TraceCloser{"@@@ ----- called from DispatcherEntity", shutdown, false, false, 1, true};
        ASSERT_EQ(QVSetTraceMode(ClosingTrace, QVLevel_Normal, 1, 0, 0, 0), 0);
        peer.Cmd("update key=7 ca=2 obj=u32:3,dbl:4.5 count=3");
        ASSERT_TRUE(Until([] { return gCloser.fired; }));
        Settle();
        gCloser.text = nullptr;
        ASSERT_EQ(QVSetTraceMode(qvapitest::Collect, QVLevel_Error, 0, 0, 0, 0), 0);
        // The subscription's notice of the end, then the end; no update.
        EXPECT_EQ(gOrder, (std::vector<std::string>{"notify 8 1 9601", "broken 1"}));
        if (shutdown) {
            EXPECT_EQ(GetLibState(), IxoInitialized);
            ASSERT_EQ(QVStart(), 0);
        }
        EXPECT_EQ(Registered(), 0);
    }
}

// ---- Market information and layer-1 answers on a layer-2 conversation ---------------------------

constexpr unsigned long kServerStatus = 705;

// A layer-2 host that subscribed to the server status gets each status update, whatever the
// status says: its open completed at the login, so no status can refuse it.
TEST_F(ConversationPeer, ServerStatusUpdatesReachALayerTwoSubscriberAndCloseNothing) {
    const long conv = LoggedIn();
    ASSERT_GT(conv, 0);
    ASSERT_GT(QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVFlowAll, kServerStatus, 0, nullptr,
                                       QVQueryAll, 1, nullptr, nullptr, OnSubscribed, OnNotify, 8, 0, nullptr),
              0);
    ASSERT_FALSE(peer.Recv(120).empty());
    peer.Cmd("sub ok key=5");
    ASSERT_TRUE(Until([] { return gOrder.size() == 2; }));
    for (int status : {0, 1, 2, 4}) {
        SCOPED_TRACE(status);
        gOrder.clear();
        peer.Cmd("mrkstatus key=5 type=9 status=" + std::to_string(status));
        ASSERT_TRUE(Until([] { return !gOrder.empty(); }));
        Settle();
        EXPECT_EQ(gOrder, std::vector<std::string>{"notify 8 0 705"});
    }
    EXPECT_TRUE(gBroken.empty());
    EXPECT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(Registered(), 1);
    ASSERT_EQ(QVCloseConversation(conv), 0);
    EXPECT_EQ(gBroken.size(), 1u);
}

// The answers and marks of the older protocol name nothing a layer-2 conversation holds: each is
// traced and dropped, and the conversation goes on working (its one channel is never closed).
TEST_F(ConversationPeer, LayerOneAnswersOnALayerTwoConversationAreDropped) {
    const long conv = LoggedIn();
    ASSERT_GT(conv, 0);
    ASSERT_GT(QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVFlowAll, kOrder, 0, nullptr, QVQueryAll, 1,
                                       nullptr, nullptr, OnSubscribed, OnNotify, 8, 0, nullptr),
              0);
    ASSERT_FALSE(peer.Recv(120).empty());
    peer.Cmd("sub ok key=7");
    ASSERT_TRUE(Until([] { return gOrder.size() == 2; }));
    const struct {
        const char* cmd;
        const char* line;
    } cases[] = {
        {"stop103 key=7", "Internal error: SubsResponseManager: new protocol message "},
        {"msg 106 ClassID=9601", "Internal error: IdleManager: new protocol Idle "},
        {"msg 108 ClassID=9601", "Internal error: ResetClassHandler: new protocol message "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.cmd);
        gOrder.clear();
        gLines.clear();
        peer.Cmd(k.cmd);
        ASSERT_TRUE(Until([&] { return Traced(k.line); }));
        Settle();
        EXPECT_TRUE(gOrder.empty());
        // The subscription and the channel are still there: an update arrives.
        peer.Cmd("update key=7 ca=2 obj=u32:3,dbl:4.5");
        ASSERT_TRUE(Until([] { return !gOrder.empty(); }));
        EXPECT_EQ(gOrder, std::vector<std::string>{"notify 8 0 9601"});
    }
    QVTransactionID id{};
    ASSERT_EQ(QVMakeTransactionIDExt(conv, kOrder, &id), 0);
    COrder o{1, 2.5};
    EXPECT_EQ(QVSendTransactionExt(conv, &id, QVEntityADD, kOrder, 1, &o, OnResult, 0, nullptr, 9), 0);
    EXPECT_FALSE(peer.Recv(98).empty());
    EXPECT_TRUE(gBroken.empty());
}

// An open asked for by a broken callback while QVShutdown closes the conversations is refused
// with -3: the shutdown leaves nothing connected behind it.
TEST_F(ConversationPeer, OpenDuringAShutdownIsRefused) {
    const long conv = LoggedIn();
    ASSERT_GT(conv, 0);
    static long reopened;
    reopened = 1;
    gOnBroken = [this](long, QVBrokenTypeEnum) { reopened = Open(); };
    ASSERT_EQ(QVShutdown(), 0);
    gOnBroken = nullptr;
    EXPECT_EQ(reopened, -3);
    EXPECT_EQ(gBroken.size(), 1u);
    EXPECT_EQ(GetLibState(), IxoInitialized);
    ASSERT_EQ(QVStart(), 0);
    EXPECT_EQ(Registered(), 0);
}

// A callback that pumps gets -2 and nothing is read; the pass that called it goes on, so a block of
// updates followed by the loss of the connection reaches the host whole and in order, the break last.
TEST_F(ConversationPeer, QVRunFromACallbackIsRefusedAndTheOuterPassLosesNothing) {
    const long conv = LoggedIn();
    ASSERT_GT(conv, 0);
    ASSERT_GT(QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVFlowAll, kOrder, 0, nullptr, QVQueryAll, 1,
                                       nullptr, nullptr, OnSubscribed, OnNotify, 8, 0, nullptr),
              0);
    ASSERT_FALSE(peer.Recv(120).empty());
    peer.Cmd("sub ok key=7");
    ASSERT_TRUE(Until([] { return gOrder.size() == 2; }));
    gOrder.clear();
    static std::vector<long> nested;
    nested.clear();
    gOnBroken = [](long, QVBrokenTypeEnum) { nested.push_back(QVRun()); };
    gOnNotify = [] { nested.push_back(QVRun()); };
    peer.Cmd("update key=7 ca=2 obj=u32:3,dbl:4.5 count=20");
    peer.Cmd("disconnect");
    ASSERT_TRUE(Until([] { return !gBroken.empty(); }));
    Settle();
    gOnBroken = nullptr;
    gOnNotify = nullptr;
    std::vector<std::string> want(20, "notify 8 0 9601");
    want.push_back("notify 8 1 9601");  // the subscription's notice of the break
    want.push_back("broken 0");
    EXPECT_EQ(gOrder, want);
    EXPECT_EQ(nested, std::vector<long>(22, -2));
}
