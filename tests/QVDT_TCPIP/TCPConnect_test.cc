// Listening, accepting and connecting over loopback and local sockets: the connect time-out,
// host resolution without DNS, the bind host, the private directory of local sockets, the
// one-shot switches, and UDP and multicast sockets.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "TCPTestSupport.h"

using namespace tcptest;

namespace {

// The count includes the entries "." and ".." and the descriptor opendir itself uses, so three
// open descriptors give 6. Only the difference between two calls means anything.
int OpenDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// Asks the kernel for the bound address, which is how the tests learn the port after binding to
// port 0. The port is returned in host order, while the address stays in network order.
int LocalPort(int sd, in_addr* addr = nullptr) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(sd, reinterpret_cast<sockaddr*>(&a), &len);
    if (addr != nullptr) *addr = a.sin_addr;
    return ntohs(a.sin_port);
}

// A private runtime directory for the test, given as $XDG_RUNTIME_DIR.
class RuntimeDir : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qvtcp-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The runtime directory lies one level below root_, so a test can put other directories
        // beside it and TearDown still removes them all.
        dir_ = root_ + "/run";
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        had_ = old != nullptr;
        // Copied, since setenv may invalidate the pointer that getenv returned. had_ keeps an
        // unset variable apart from an empty one.
        if (had_) old_ = old;
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (had_)
            setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        // A symbolic link below root_ is removed as a link; its target is not followed.
        std::filesystem::remove_all(root_);
    }
    std::string root_, dir_, old_;
    bool had_ = false;
};

TEST_F(RuntimeDir, LocalListenerAndClientMeetInThePrivateDirectory) {
    TraceCapture trace;
    char host[32] = "unchanged";
    int l = MakeServerConnection(DT_DOMAIN_LOCAL, nullptr, 42, host);
    ASSERT_GE(l, 0);
    // The port number becomes a file name of "P" and six digits with leading zeros, so 42 gives
    // P000042. Server and client derive the same path from it.
    std::string path = dir_ + "/P000042";
    struct stat st {};
    // lstat does not follow links, so the entry itself has to be the socket.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(TraceCapture::LevelOf("MakeServerConnection AF_UNIX " + path), 0);
    EXPECT_EQ(TraceCapture::LevelOf("OPEN SERVER SOCKET " + std::to_string(l)), 5);

    int c = MakeConnection(DT_DOMAIN_LOCAL, nullptr, 42, 0, nullptr);
    ASSERT_GE(c, 0);
    EXPECT_EQ(TraceCapture::LevelOf("MakeConnection AF_UNIX " + path), 0);
    // Connected and accepted sockets both come back non-blocking, which is why the recv below is
    // retried until the two bytes are there.
    EXPECT_NE(fcntl(c, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(WaitFor([&] { return ConnectPending(l) == 1; }));
    int a = AcceptClientConnection(DT_DOMAIN_LOCAL, l, 0, nullptr);
    ASSERT_GE(a, 0);
    EXPECT_NE(fcntl(a, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(send(c, "hi", 2, 0), 2);
    char buf[2];
    ASSERT_TRUE(WaitFor([&] { return recv(a, buf, 2, 0) == 2; }));

    // A path left by an earlier listener makes a new bind fail.
    EXPECT_EQ(MakeServerConnection(DT_DOMAIN_LOCAL, nullptr, 42, nullptr), -1);
    close(a);
    close(c);
    close(l);
}

TEST_F(RuntimeDir, UnsafeDirectoriesAreRefused) {
    std::string target = root_ + "/elsewhere";
    // The target has the mode 0700 that is asked for, so the link in front of it is the only
    // ground for refusing this path.
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    std::string link = root_ + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string open = root_ + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // mkdir filters its mode through the umask; chmod sets exactly 0755, so others can enter
    // whatever the umask is.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    // A link, a directory open to others and a missing one: listener and client must both refuse
    // each, and neither may create the missing directory and carry on.
    for (const std::string& dir : {link, open, root_ + "/missing"}) {
        SCOPED_TRACE(dir);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        EXPECT_EQ(MakeServerConnection(DT_DOMAIN_LOCAL, nullptr, 7, nullptr), -1);
        EXPECT_EQ(MakeConnection(DT_DOMAIN_LOCAL, nullptr, 7, 0, nullptr), -1);
    }
    // Nothing was planted through the link.
    EXPECT_FALSE(std::filesystem::exists(target + "/P000007"));
}

TEST(LocalSocketDirTest, WithoutRuntimeDirAPerUserDirectoryUnderTmp) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Saved before unsetenv, after which the old pointer may no longer be read; below, it is only
    // compared with null.
    std::string saved = old != nullptr ? old : "";
    unsetenv("XDG_RUNTIME_DIR");
    sockaddr_un addr{};
    socklen_t len = 0;
    ASSERT_TRUE(qvtcp::LocalSocketAddress(5, &addr, &len));
    std::string dir = "/tmp/qvapi30-" + std::to_string(geteuid());
    EXPECT_EQ(std::string(addr.sun_path), dir + "/P000005");
    // The length covers the path and its terminating zero. For user id 1000 the path has 25
    // characters, so it is the offset of sun_path plus 26.
    EXPECT_EQ(len, offsetof(sockaddr_un, sun_path) + std::strlen(addr.sun_path) + 1);
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    // Asking for the address is enough to have the directory in place, open to its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (old != nullptr) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(ConnectTest, TimesOutAfterOneSecondOnAFullAcceptQueue) {
    int port = 0;
    // A backlog of 0 keeps the accept queue as short as the kernel allows, and nothing is accepted
    // in this test.
    int l = Listener(0, &port);
    ASSERT_GE(l, 0);
    // Fill the accept queue; further handshakes get no answer.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because the connects that find the queue full would otherwise hang here.
        fillers.push_back(ConnectLoopback(port, SOCK_NONBLOCK));
    }
    // Polling no descriptors is a plain pause of 100 ms, in which the handshakes that fit can
    // finish and fill the queue.
    poll(nullptr, 0, 100);
    TraceCapture trace;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MakeConnection(DT_DOMAIN_TCP, "127.0.0.1", port, 0, nullptr), -1);
    double took = SecondsSince(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.5);
    auto lines = TraceCapture::Take();
    int timed_out = 0, error = 0;
    for (auto& [level, text] : lines) {
        // The descriptor number follows the matched text, so only the start of the line is
        // compared. One time-out has to leave exactly one line of each kind, at levels 0 and 5.
        if (text.rfind("connect timed out on fd ", 0) == 0 && level == 0) ++timed_out;
        if (text.rfind("connect ERROR TIMEOUT: sd=", 0) == 0 && level == 5) ++error;
    }
    EXPECT_EQ(timed_out, 1);
    EXPECT_EQ(error, 1);
    for (int f : fillers) close(f);
    close(l);
}

TEST(ConnectTest, ConnectTimeOutRestoresTheFlagsOnEveryPath) {
    // The peer is closed at once; c still counts as connected, which the second half of the test
    // relies on.
    auto [c, s] = TcpPair();
    close(s);
    int port = 0;
    int l = Listener(4, &port);
    sockaddr_in a = Loopback(port);
    int fresh = socket(AF_INET, SOCK_STREAM, 0);
    int before = fcntl(fresh, F_GETFL);
    // The socket starts out blocking. A wait with a time limit needs it non-blocking for a while,
    // and after success that flag has to be gone again.
    EXPECT_EQ(dcc_connect_tout(fresh, reinterpret_cast<sockaddr*>(&a), sizeof a, 1000), 0);
    EXPECT_EQ(fcntl(fresh, F_GETFL), before);
    // Connecting an already connected socket fails at once, flags restored too.
    before = fcntl(c, F_GETFL);
    EXPECT_EQ(dcc_connect_tout(c, reinterpret_cast<sockaddr*>(&a), sizeof a, 1000), -1);
    EXPECT_EQ(fcntl(c, F_GETFL), before);
    close(fresh);
    close(c);
    close(l);
}

TEST(ConnectTest, UnresolvableHostFailsBeforeAnySocketExists) {
    FakeLookupScope lookup;
    TraceCapture trace;
    // Counted after the two helper objects are set up, so that anything they hold open is in both
    // counts.
    int before = OpenDescriptors();
    EXPECT_EQ(MakeConnection(DT_DOMAIN_TCP, "no.such.host.test", 80, 0, nullptr), -1);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(TraceCapture::LevelOf("gethostbyname or addr"), 0);
    EXPECT_EQ(MakeConnection(DT_DOMAIN_TCP, nullptr, 80, 0, nullptr), -1);
    // Domain 3 is neither the local nor the TCP one, and client and server both reject it.
    EXPECT_EQ(MakeConnection(3, "127.0.0.1", 80, 0, nullptr), -1);
    EXPECT_EQ(MakeServerConnection(3, nullptr, 80, nullptr), -1);
    // An address of 0 is how ResolveHost reports failure, for an unknown name as for a null one.
    // Valid results are in network order.
    EXPECT_EQ(ResolveHost("no.such.host.test"), 0u);
    EXPECT_EQ(ResolveHost(nullptr), 0u);
    EXPECT_EQ(ResolveHost("peer.test"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ResolveHost("10.1.2.3"), inet_addr("10.1.2.3"));
}

TEST(ConnectTest, TcpServerAcceptAndClientByName) {
    FakeLookupScope lookup;
    TraceCapture trace;
    char shost[32] = {};
    // Port 0 lets the kernel choose a free one, which LocalPort then reads back, so parallel runs
    // do not collide.
    int l = MakeServerConnection(DT_DOMAIN_TCP, "127.0.0.1", 0, shost);
    ASSERT_GE(l, 0);
    EXPECT_STREQ(shost, "127.0.0.1");
    int port = LocalPort(l);
    char chost[32] = {};
    int c = MakeConnection(DT_DOMAIN_TCP, "peer.test", port, 0, chost);
    ASSERT_GE(c, 0);
    // The caller gets the dotted address that was reached, not the name it passed in.
    EXPECT_STREQ(chost, "127.0.0.1");
    EXPECT_EQ(TraceCapture::LevelOf("MakeConnection AF_INET peer.test " + std::to_string(port)), 0);
    EXPECT_EQ(TraceCapture::LevelOf("OPEN CLIENT SOCKET " + std::to_string(c)), 5);
    ASSERT_TRUE(WaitFor([&] { return ConnectPending(l) == 1; }));
    char ahost[32] = {};
    int a = AcceptClientConnection(DT_DOMAIN_TCP, l, 0, ahost);
    ASSERT_GE(a, 0);
    EXPECT_STREQ(ahost, "127.0.0.1");
    EXPECT_EQ(TraceCapture::LevelOf("ACCEPT CLIENT SOCKET " + std::to_string(a)), 5);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    getsockopt(a, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 1);
    getsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 1);

    // The one-shot sync flag skips the options of the next TCP connect only.
    EXPECT_EQ(SetNextMakeConnectionSync(), 0);
    int c2 = MakeConnection(DT_DOMAIN_TCP, "127.0.0.1", port, 0, nullptr);
    ASSERT_GE(c2, 0);
    getsockopt(c2, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    // 0 is the kernel's default, so the option was left alone on this socket. The next connect has
    // it set again, which shows that the flag was used up.
    EXPECT_EQ(nodelay, 0);
    int c3 = MakeConnection(DT_DOMAIN_TCP, "127.0.0.1", port, 0, nullptr);
    ASSERT_GE(c3, 0);
    getsockopt(c3, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 1);
    for (int sd : {a, c, c2, c3, l}) close(sd);
}

TEST(BindHostTest, TableOfStoredArgumentAndAny) {
    struct Case {
        const char* stored;
        int any;
        const char* argument;
        const char* expected;  // null: no bind host
    } cases[] = {
        {nullptr, 0, nullptr, nullptr},   {nullptr, 0, "", nullptr},
        {"10.0.0.1", 0, nullptr, "10.0.0.1"}, {"10.0.0.1", 0, "", "10.0.0.1"},
        {"10.0.0.1", 0, "127.0.0.1", "127.0.0.1"}, {nullptr, 0, "127.0.0.1", "127.0.0.1"},
        {"10.0.0.1", 1, "127.0.0.1", nullptr}, {"10.0.0.1", 1, nullptr, nullptr},
    };
    for (const Case& tc : cases) {
        // Both settings are written for every row, as they are process-wide and the rows before
        // would show through.
        DTTCPSetHostBind(tc.stored);
        DTTCPSetHostBindAny(tc.any);
        const char* got = DTGetHostBind(tc.argument);
        if (tc.expected == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, tc.expected);
    }
    // Back to no bind host, so that later tests bind as usual.
    DTTCPSetHostBind(nullptr);
    DTTCPSetHostBindAny(0);
}

TEST(BindHostTest, AppliedToListenersAndOutgoingSockets) {
    FakeLookupScope lookup;
    struct Case {
        const char* bindhost;
        in_addr_t listener;  // address the listener gets, network order
    } cases[] = {
        {"127.0.0.1", htonl(INADDR_LOOPBACK)},
        {"peer.test", htonl(INADDR_LOOPBACK)},
        {"not-a-host", htonl(INADDR_ANY)},  // neither resolves nor parses: ignored
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.bindhost);
        DTTCPSetHostBind(tc.bindhost);
        // With a null argument the listener falls back to the stored bind host.
        int l = MakeServerConnection(DT_DOMAIN_TCP, nullptr, 0, nullptr);
        ASSERT_GE(l, 0);
        in_addr got{};
        int port = LocalPort(l, &got);
        EXPECT_EQ(got.s_addr, tc.listener);
        int c = MakeConnection(DT_DOMAIN_TCP, "127.0.0.1", port, 0, nullptr);
        ASSERT_GE(c, 0);
        LocalPort(c, &got);
        // The same for all three rows: where the bind host is ignored, the kernel picks the
        // loopback address as source for a loopback destination.
        EXPECT_EQ(got.s_addr, htonl(INADDR_LOOPBACK));
        close(c);
        close(l);
    }
    // A bind host the machine does not have makes the outgoing bind fail.
    DTTCPSetHostBind("192.0.2.1");
    TraceCapture trace;
    // The bind fails before any connect is tried, so nothing has to listen on port 9.
    EXPECT_EQ(MakeConnection(DT_DOMAIN_TCP, "127.0.0.1", 9, 0, nullptr), -1);
    EXPECT_EQ(TraceCapture::LevelOf("MakeConnection DTTCPHostBind 192.0.2.1"), 0);
    EXPECT_EQ(TraceCapture::LevelOf("bind ERROR " + std::to_string(EADDRNOTAVAIL)), 0);
    DTTCPSetHostBind(nullptr);
}

TEST(SocksSwitchTest, UseWithoutAProxyPortHasNoEffect) {
    int port = 0;
    int l = Listener(4, &port);
    DTSetSOCKSProxy(nullptr, nullptr, "127.0.0.1", 0, 0);
    DTUseSOCKSProxy();
    // The switch is on but the stored proxy port is 0, so the connection has to show up at the
    // listener itself.
    int c = MakeConnection(DT_DOMAIN_TCP, "127.0.0.1", port, 0, nullptr);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(WaitFor([&] { return ConnectPending(l) == 1; }));
    close(c);
    close(l);
}

TEST(UdpTest, MulticastSenderReachesAReceiverOnLoopback) {
    FakeLookupScope lookup;
    TraceCapture trace;
    unsigned long group = 0;
    unsigned short gport = 0;
    int r = MakeMCASTConnection("127.0.0.1", "239.255.42.99", 0, &group, &gport);
    // Multicast depends on the machine's network setup, so its absence skips the test instead of
    // failing it.
    if (r < 0) GTEST_SKIP() << "no multicast on loopback here";
    EXPECT_EQ(group, inet_addr("239.255.42.99"));
    // The receiver was bound to port 0; the sender needs the port the kernel chose as its
    // destination.
    int port = LocalPort(r);
    unsigned long snd = 0, dest = 0;
    unsigned short sport = 0, dport = 0;
    int s = MakeUDPConnection("127.0.0.1", "239.255.42.99", port, 1, &snd, &sport, &dest, &dport);
    ASSERT_GE(s, 0);
    EXPECT_EQ(dest, inet_addr("239.255.42.99"));
    // Ports come back in network order and can go into a sockaddr_in unchanged, as they do below.
    EXPECT_EQ(dport, htons(static_cast<uint16_t>(port)));
    EXPECT_EQ(snd, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(sport, htons(static_cast<uint16_t>(LocalPort(s))));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = dport;
    // The address occupies the low 32 bits of an unsigned long, which is wider on 64-bit Linux.
    to.sin_addr.s_addr = static_cast<in_addr_t>(dest);
    ASSERT_EQ(sendto(s, "dgram", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    char buf[16];
    ssize_t n = -1;
    // MSG_DONTWAIT keeps a lost datagram from blocking the test; WaitFor repeats the call until
    // five bytes arrive or its time is up.
    EXPECT_TRUE(WaitFor([&] { return (n = recv(r, buf, sizeof buf, MSG_DONTWAIT)) == 5; }));
    close(s);
    close(r);
}

TEST(UdpTest, CreateUDPSocketReusesAddresses) {
    int sd = CreateUDPSocket();
    ASSERT_GE(sd, 0);
    // Starts at 0, so a getsockopt that fails and writes nothing cannot pass for a set option.
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &v, &len);
    EXPECT_EQ(v, 1);
    close(sd);
}

}  // namespace
