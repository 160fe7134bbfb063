// The SOCKS client byte for byte against a scripted proxy stub (a Python process on
// loopback), the hand-off from MakeConnection, and the texts of the result codes.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Socks.h"
#include "TCPTestSupport.h"
#include "TestPeers.h"

// Handed to posix_spawn in Stub, so that the proxy process runs with the environment of the test.
// POSIX leaves the declaration of this variable to the program.
extern char** environ;

using namespace tcptest;

namespace {

// Gives two lower-case digits per byte, high half first: the byte 0x5a becomes "5a". The loop
// variable is unsigned because a plain char may be signed, and a byte from 0x80 up would then
// yield a negative index into the digits.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One run of the proxy stub with a script.
class Stub {
public:
    // Starts the stub with the script steps as its arguments and waits for the line that names its
    // port. With QV_SOCKS_STUB unset, or no pipe or process to be had, port_ stays 0, which the
    // tests check before they connect. As the tables below use them, r10 reads ten bytes, s0500
    // sends two bytes given in hex, p300 pauses and c closes.
    explicit Stub(const std::vector<std::string>& script) {
        const char* python = qvtest::Python();
        const char* path = std::getenv("QV_SOCKS_STUB");
        if (path == nullptr) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The write end of the pipe becomes the child's standard output, where Line picks up its
        // reports.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> args{python, path};
        args.insert(args.end(), script.begin(), script.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must stay unchanged until
        // posix_spawn has returned. The list has to end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, python, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must give up its own write end, since read reports end of file only when no
        // process holds one. A stub that dies or never started then makes Line return at once
        // instead of waiting out its deadline.
        close(fds[1]);
        out_ = fds[0];
        std::string line = Line(std::chrono::seconds(10));
        if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
    }
    ~Stub() {
        if (out_ >= 0) close(out_);
        // The guard matters: kill with a pid of -1 would signal every process the user may signal.
        // Waiting afterwards reaps the child, so the many stubs of one test run leave no zombies.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

    // A connected non-blocking client socket to the stub.
    int Connect() const {
        int c = ConnectLoopback(port_);
        SetSocketAsync(c, 1);
        return c;
    }

    // The hex of every byte the stub received; call after the client has closed.
    std::string Received() {
        std::string line = Line(std::chrono::seconds(15));
        // Without a proper report the result is a text that can equal no hex string, so the
        // comparison in the test fails and shows what came instead. A report with nothing behind
        // its prefix gives "", as the cases refused before any write expect.
        return line.rfind("RECV ", 0) == 0 ? line.substr(5) : "<no report: " + line + ">";
    }

private:
    // The stub's next line; "" when none came by the deadline (scaled by QV_TEST_TIME_SCALE).
    std::string Line(std::chrono::seconds deadline) {
        // The end is fixed once for the whole call, so output that trickles in cannot prolong the
        // wait.
        auto end = std::chrono::steady_clock::now() + qvtest::Scaled(deadline);
        for (;;) {
            // The buffer is searched before the pipe is read, because one read may bring several
            // lines; what follows the first newline is kept for the next call.
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char buf[512];
            ssize_t n = read(out_, buf, sizeof buf);
            // End of file or an error. Text without its newline stays in buffer_ and is not handed
            // out.
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string buffer_;
};

// One call of SocksConnect and the proxy's side of it. A null user or password means that none is
// given, while an empty host is turned into a null pointer by the test. A code of 0 is success.
struct SocksCase {
    const char* name;
    int version;
    std::string host;
    unsigned short port;
    const char* user;
    const char* password;
    std::vector<std::string> script;
    long code;
    std::string sent;  // every byte the proxy saw, as hex
};

// The constants below are built from one another and are initialised from top to bottom, so kName
// has to stay ahead of the requests that contain it.
const std::string kName = "unresolvable.test";
// SOCKS 5 sends the length of a user, password or name in one byte, which ends at 255; this is the
// shortest text that no longer fits.
const std::string kLong(256, 'x');
// Together with the host of 250 characters in its case this makes 503, one above the limit of 502,
// although each part alone is below 255.
const std::string kUser253(253, 'u');
const std::string kV4ARequestName = "0401123400000001" + Hex("u") + "00" + Hex(kName) + "00";
const std::string kV4ARequestAddr = "040112340a01020375" "00";
// Version 5 and two offered methods, 00 for no authentication and 02 for user and password. The
// cases expect both to be offered even when the caller has no credentials.
const std::string kV5Greeting = "05020002";
// Address type 03 is a name with its length in front: 4 + 1 + 17 + 2 = 24 bytes. The name goes out
// as text, so the proxy has to resolve it.
const std::string kV5ConnectName = "05010003" + Hex(std::string(1, char(kName.size()))) + Hex(kName) + "1234";
const std::string kV5ConnectAddr = "050100010a0102031234";

// The user and password fields are bare pointers, so the strings behind them must outlive the
// returned vector; literals and the constants above do.
std::vector<SocksCase> Cases() {
    // The read steps have to match the request lengths: user "user" with password "pw" takes 1 + 1
    // + 4 + 1 + 2 = 9 bytes, and the password alone, sent with a user length of 0, takes 5. For
    // version 4, reply codes 5b, 5c and 5d give 50, 60 and 70, and an unlisted one gives -1. For
    // version 5, reply 1 gives 1500 and reply 5 gives 1900. A close before the first reply byte is
    // 30, a close in the middle of a reply is 40.
    return {
        {"4a unresolvable name, user u", 4, kName, 0x1234, "u", nullptr,
         {"r" + std::to_string(kV4ARequestName.size() / 2), "s005a000000000000"}, 0, kV4ARequestName},
        {"4a dotted address", 4, "10.1.2.3", 0x1234, "u", nullptr, {"r10", "s005a000000000000"}, 0, kV4ARequestAddr},
        {"4a rejected", 4, "10.1.2.3", 0x1234, "u", nullptr, {"r10", "s005b000000000000"}, 50, kV4ARequestAddr},
        {"4a identd", 4, "10.1.2.3", 0x1234, "u", nullptr, {"r10", "s005c000000000000"}, 60, kV4ARequestAddr},
        {"4a user-ids", 4, "10.1.2.3", 0x1234, "u", nullptr, {"r10", "s005d000000000000"}, 70, kV4ARequestAddr},
        {"4a odd reply code", 4, "10.1.2.3", 0x1234, "u", nullptr, {"r10", "s0001000000000000"}, -1, kV4ARequestAddr},
        {"4a short reply", 4, "10.1.2.3", 0x1234, "u", nullptr, {"r10", "s005a00", "c"}, 40, kV4ARequestAddr},
        {"4a bad reply version", 4, "10.1.2.3", 0x1234, "u", nullptr, {"r10", "s045a000000000000"}, 40,
         kV4ARequestAddr},
        {"closed after the request", 4, "10.1.2.3", 0x1234, "u", nullptr, {"r10", "c"}, 30, kV4ARequestAddr},
        {"5 method 0xFF", 5, "10.1.2.3", 0x1234, nullptr, nullptr, {"r4", "s05ff"}, 1100, kV5Greeting},
        {"5 asks credentials, none given", 5, "10.1.2.3", 0x1234, nullptr, nullptr, {"r4", "s0502"}, 2200,
         kV5Greeting},
        {"5 bad greeting reply", 5, "10.1.2.3", 0x1234, nullptr, nullptr, {"r4", "s0400"}, 40, kV5Greeting},
        {"5 with credentials", 5, kName, 0x1234, "user", "pw",
         {"r4", "s0502", "r9", "s0100", "r" + std::to_string(kV5ConnectName.size() / 2), "s05000001000000000000"}, 0,
         kV5Greeting + "0104" + Hex("user") + "02" + Hex("pw") + kV5ConnectName},
        {"5 password only", 5, "10.1.2.3", 0x1234, nullptr, "pw", {"r4", "s0502", "r5", "s0100", "r10",
                                                                   "s05000001000000000000"},
         0, kV5Greeting + "0100" "02" + Hex("pw") + kV5ConnectAddr},
        {"5 authentication failed", 5, "10.1.2.3", 0x1234, "user", "pw", {"r4", "s0502", "r9", "s0101"}, 90,
         kV5Greeting + "0104" + Hex("user") + "02" + Hex("pw")},
        {"5 bad authentication reply", 5, "10.1.2.3", 0x1234, "user", "pw", {"r4", "s0502", "r9", "s0500"}, 80,
         kV5Greeting + "0104" + Hex("user") + "02" + Hex("pw")},
        {"5 no authentication, dotted", 5, "10.1.2.3", 0x1234, nullptr, nullptr,
         {"r4", "s0500", "r10", "s05000001000000000000"}, 0, kV5Greeting + kV5ConnectAddr},
        {"5 reply 5", 5, "10.1.2.3", 0x1234, nullptr, nullptr, {"r4", "s0500", "r10", "s05050001000000000000"}, 1900,
         kV5Greeting + kV5ConnectAddr},
        {"5 reply 1", 5, "10.1.2.3", 0x1234, nullptr, nullptr, {"r4", "s0500", "r10", "s05010001000000000000"}, 1500,
         kV5Greeting + kV5ConnectAddr},
        {"5 short reply", 5, "10.1.2.3", 0x1234, nullptr, nullptr, {"r4", "s0500", "r10", "s050000", "c"}, 40,
         kV5Greeting + kV5ConnectAddr},
        {"no host", 4, "", 0x1234, nullptr, nullptr, {}, 10, ""},
        {"port 0", 5, "10.1.2.3", 0, nullptr, nullptr, {}, 10, ""},
        {"unknown version", 3, "10.1.2.3", 0x1234, nullptr, nullptr, {}, -1, ""},
        // Fields the protocol cannot carry are refused before anything is written.
        {"4a user over 255", 4, "10.1.2.3", 0x1234, kLong.c_str(), nullptr, {}, -1, ""},
        {"4a user and name over 502", 4, std::string(250, 'h'), 0x1234, kUser253.c_str(), nullptr, {},
         -1, ""},
        {"5 user over 255", 5, "10.1.2.3", 0x1234, kLong.c_str(), "pw", {}, -1, ""},
        {"5 password over 255", 5, "10.1.2.3", 0x1234, "u", kLong.c_str(), {}, -1, ""},
        {"5 name over 255", 5, kLong, 0x1234, nullptr, nullptr, {}, -1, ""},
    };
}

TEST(SocksConnectTest, ByteExactAgainstAProxyStub) {
    FakeLookupScope lookup;
    for (const SocksCase& tc : Cases()) {
        SCOPED_TRACE(tc.name);
        // Each case gets a stub of its own, since a script is played once and ends in a single
        // report.
        Stub stub(tc.script);
        ASSERT_NE(stub.port(), 0) << "proxy stub did not start (run through ctest)";
        int c = stub.Connect();
        const char* host = tc.host.empty() ? nullptr : tc.host.c_str();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(SocksConnect(c, tc.version, host, tc.port, tc.user, tc.password),
                  tc.code);
        // In these cases the proxy answers or closes, or the call is refused locally, so none may
        // run into the five-second time-out.
        EXPECT_LT(SecondsSince(start), 1.0);
        // The stub reports only after the client has closed, so this must come before Received.
        close(c);
        EXPECT_EQ(stub.Received(), tc.sent);
    }
}

// Everything the socket holds within the time (stretched on a loaded machine), up to max bytes.
std::string ReadAvailable(int fd, size_t max, std::chrono::milliseconds within) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(within);
    // Ends at max bytes, at the deadline or when the peer closes. While the peer stays open and
    // sends less than max, the call takes the whole time, which is what lets a test notice surplus
    // bytes.
    while (got.size() < max) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        // Capped at what is still wanted, so bytes beyond max remain in the socket.
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, max - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

struct ReplyCase {
    const char* name;
    int version;
    std::vector<std::string> script;  // after the request was read
    long code;
    std::string after;  // the destination's first bytes, sent right behind the reply (hex)
};

// A reply takes exactly its own bytes off the socket, whatever its address type and however it
// is cut into segments; the bytes behind it are the connection's.
TEST(SocksConnectTest, RepliesTakeExactlyTheirOwnBytes) {
    const std::string name100(100, 'n');
    // A head of 4 bytes, the length byte 0x64, 100 bytes of name and 2 of port make the 107
    // checked below.
    const std::string domainReply = "05000003" + Hex(std::string(1, char(100))) + Hex(name100) + "1f90";
    ASSERT_EQ(domainReply.size() / 2, 107u);
    // The 32 digits are the 16 bytes of an IPv6 address, so this reply has 22 bytes.
    const std::string ipv6Reply = "05000004" + std::string(32, '0') + "1f90";
    const std::string after = Hex("OSP-DATA");
    // The cuts count hex digits and must be even to fall between bytes: 40 digits are 20 bytes,
    // the five in front of the name and 15 of its 100. In the refusal the address must be taken
    // off the socket as well, or its rest would show up as connection data.
    const std::vector<ReplyCase> cases = {
        {"5 domain reply of 107 bytes", 5, {"s" + domainReply + after}, 0, after},
        {"5 IPv4 reply", 5, {"s050000010a0102031f90" + after}, 0, after},
        {"5 IPv6 reply", 5, {"s" + ipv6Reply + after}, 0, after},
        {"5 reply in two segments, cut in its head", 5, {"s0500", "p300", "s0001" "0a0102031f90" + after}, 0, after},
        {"5 domain reply cut inside the name", 5,
         {"s" + domainReply.substr(0, 40), "p300", "s" + domainReply.substr(40) + after}, 0, after},
        {"5 refusal with a domain address", 5, {"s05050003" + Hex(std::string(1, char(100))) + Hex(name100) + "1f90" + after},
         1900, after},
        {"5 unknown address type", 5, {"s05000009"}, 40, ""},
        {"5 domain reply closed inside the name", 5, {"s" + domainReply.substr(0, 60), "c"}, 40, ""},
        {"5 closed before the reply", 5, {"c"}, 30, ""},
        {"4a reply in two segments", 4, {"s005a00", "p300", "s0000000000" + after}, 0, after},
    };
    for (const ReplyCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The steps up to the reply. Both versions send a request of ten bytes here, as the
        // destination is a dotted address and the version 4 user is a single character.
        std::vector<std::string> script = tc.version == 5 ? std::vector<std::string>{"r4", "s0500", "r10"}
                                                           : std::vector<std::string>{"r10"};
        script.insert(script.end(), tc.script.begin(), tc.script.end());
        Stub stub(script);
        ASSERT_NE(stub.port(), 0) << "proxy stub did not start (run through ctest)";
        int c = stub.Connect();
        EXPECT_EQ(SocksConnect(c, tc.version, "10.1.2.3", 0x1234, tc.version == 4 ? "u" : nullptr, nullptr), tc.code);
        // The limit of 64 is well above the 8 bytes expected, so remains of the reply left in the
        // socket would be seen too.
        EXPECT_EQ(Hex(ReadAvailable(c, 64, std::chrono::milliseconds(300))), tc.after);
        close(c);
        stub.Received();
    }
}

TEST(SocksConnectTest, SilentProxyTimesOutAfterFiveSeconds) {
    // The script has no step that sends or closes, so the client is left waiting for its answer.
    Stub stub({"r10"});
    ASSERT_NE(stub.port(), 0);
    int c = stub.Connect();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SocksConnect(c, 4, "10.1.2.3", 0x1234, "u", nullptr), 110);
    double took = SecondsSince(start);
    // The bounds leave room around the five seconds: a little below for timer rounding, more above
    // for a loaded machine.
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 7.0);
    close(c);
    EXPECT_EQ(stub.Received(), kV4ARequestAddr);
}

TEST(SocksConnectTest, MakeConnectionHandsOffOnceThenConnectsDirectly) {
    FakeLookupScope lookup;
    Stub stub({"r4", "s0500", "r10", "s05000001000000000000"});
    ASSERT_NE(stub.port(), 0);
    // Proxy settings and the switch set next are process-wide state that MakeConnection looks up.
    // With these arguments the proxy is addressed in version 5.
    DTSetSOCKSProxy(nullptr, nullptr, "127.0.0.1", stub.port(), 1);
    DTUseSOCKSProxy();
    // The port is wider than 16 bits on purpose: of 0x51234 only 0x1234 may reach the request, as
    // the comparison with kV5ConnectAddr shows.
    int c = MakeConnection(DT_DOMAIN_TCP, "10.1.2.3", 0x51234, 0, nullptr);
    ASSERT_GE(c, 0);
    close(c);
    EXPECT_EQ(stub.Received(), kV5Greeting + kV5ConnectAddr);

    int port = 0;
    int l = Listener(4, &port);
    // The proxy is still configured but was not switched on again, so this connection must arrive
    // at the listener itself.
    c = MakeConnection(DT_DOMAIN_TCP, "127.0.0.1", port, 0, nullptr);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(WaitFor([&] { return ConnectPending(l) == 1; }));
    close(c);
    close(l);
    // Clears the stored proxy, which would otherwise carry over into later tests of the same
    // process.
    DTSetSOCKSProxy(nullptr, nullptr, nullptr, 0, 0);
}

TEST(SocksConnectTest, RefusedHandOffClosesTheSocketAndTraces) {
    Stub stub({"r4", "s0500", "r10", "s05050001000000000000"});
    ASSERT_NE(stub.port(), 0);
    DTSetSOCKSProxy(nullptr, nullptr, "127.0.0.1", stub.port(), 1);
    DTUseSOCKSProxy();
    // Has to exist before the call whose trace lines are examined.
    TraceCapture trace;
    EXPECT_EQ(MakeConnection(DT_DOMAIN_TCP, "10.1.2.3", 0x1234, 0, nullptr), -1);
    bool found = false;
    for (auto& [level, text] : TraceCapture::Take())
        if (level == 5 && text.find(" RetCode=1900 - Connection refused by SOCKS server") != std::string::npos &&
            text.rfind("SOCKS ERROR: sd=", 0) == 0)
            found = true;
    EXPECT_TRUE(found);
    // The test never had a descriptor to close. That the report arrives shows that MakeConnection
    // closed the socket when the proxy refused.
    EXPECT_EQ(stub.Received(), kV5Greeting + kV5ConnectAddr);
    DTSetSOCKSProxy(nullptr, nullptr, nullptr, 0, 0);
}

// The texts are compared letter for letter, spelling included. The last two rows, 20 and -2, are
// codes without a text of their own and share the fallback.
TEST(SocksErrorDescTest, EveryCodeAndUnknown) {
    struct {
        long code;
        const char* text;
    } table[] = {
        {0, "None"},
        {-1, "Socks generic library error"},
        {10, "Unknown remote host"},
        {30, "Connection closed by remote host"},
        {40, "Malformed replay from socks server"},
        {50, "Request rejected or failed by socks server"},
        {60, "Request rejected becasue SOCKS server cannot connect to identd on the client"},
        {70, "Request rejected because the client program and identd report different user-ids"},
        {80, "Failed to parse the authentication reply from the socks server"},
        {90, "Authentication failed"},
        {110, "Socks server response timeout"},
        {1100, "Negotation method not implemented"},
        {1200, "No acceptable negotiation method."},
        {1300, "Unsupported address type"},
        {1400, "Unsupported command ID"},
        {1500, "General SOCKS server failure"},
        {1600, "Connection not allowed by ruleset"},
        {1700, "Network unreachable"},
        {1800, "Host unreachable"},
        {1900, "Connection refused by SOCKS server"},
        {2000, "TTL expired"},
        {2100, "Invalid address"},
        {2200, "Authentication required by SOCKS server"},
        {20, "Unknown"},
        {-2, "Unknown"},
    };
    for (auto& row : table) EXPECT_STREQ(SocksErrorDesc(row.code), row.text) << row.code;
}

TEST(SocketReadWriteTest, PeerGoneAndTimeOut) {
    auto [c, s] = TcpPair();
    SetSocketAsync(c, 1);
    char buf[4];
    auto start = std::chrono::steady_clock::now();
    // Nothing has been sent yet, so the read waits out its 2000 ms and returns -2, which callers
    // can tell from the -1 of a closed peer further down.
    EXPECT_EQ(socket_read(c, buf, sizeof buf, 2000), -2);
    EXPECT_GE(SecondsSince(start), 1.8);
    EXPECT_EQ(socket_write(c, "abcd", 4, 2000), 4);
    // The peer takes the four bytes before it closes; closing with unread data could reset the
    // connection instead of ending it in order.
    EXPECT_EQ(socket_read(s, buf, sizeof buf, 2000), 4);
    close(s);
    EXPECT_EQ(socket_read(c, buf, sizeof buf, 2000), -1);
    close(c);
}

}  // namespace
