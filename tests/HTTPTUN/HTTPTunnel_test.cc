// The HTTP tunnel's serving side against the independent Python tunnel client over loopback:
// the opening GET answered with head and key record, blocks both ways, bodies padded to
// exactly their length and reopened, the largest block that fits, unknown keys, bad and
// over-long records; and the settings, the refused connect side and the socket wait.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cstring>

#include "ActAtALine.h"
#include "HTTPTunnelHarness.h"
#include "../DTInternal.h"

namespace {

using httptest::Client;
using httptest::kProtocol;
using httptest::Pattern;
using httptest::TunnelServer;
using namespace qvdt::http;

std::string Hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The client's output with the tunnel keys it printed written as K: keys are drawn at random.
// (Read by hand: g++ 12 warns inside std::regex in a sanitizer build.)
std::string Masked(const std::string& output) {
    std::string out;
    for (size_t i = 0; i < output.size();) {
        size_t digits = i + 4;
        while (digits < output.size() && std::isdigit(static_cast<unsigned char>(output[digits]))) ++digits;
        if (output.compare(i, 4, "key ") == 0 && digits > i + 4) {
            out += "key K";
            i = digits;
        } else {
            out += output[i++];
        }
    }
    return out;
}

// The key the client printed for its tunnel, -1 when none.
long KeyPrinted(const std::string& output) {
    size_t end = 4;
    while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end]))) ++end;
    if (output.compare(0, 4, "key ") != 0 || end == 4 || end >= output.size() || output[end] != ' ') return -1;
    return std::stol(output.substr(4, end - 4));
}

// A POST record of type, announced length and body bytes, hex for the client's rawpost step.
std::string Record(int type, int announced, const std::string& body) {
    std::string r{static_cast<char>(type), static_cast<char>((announced >> 8) & 0xFF), static_cast<char>(announced & 0xFF)};
    return Hex(r + body + "\x02");
}

class Tunnel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Client::Available()) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    }
};

TEST_F(Tunnel, OpensAndCarriesBlocksBothWays) {
    TunnelServer server;
    Client client(server.port, {"open", "send:68656c6c6f", "recv:68656c6c6f", "sendn:1000", "recvn:1000", "bodies"});
    ASSERT_TRUE(client.RunWith(server)) << client.output;
    EXPECT_EQ(client.exitCode, 0) << client.output;
    // The key is the tunnel's own, given in the key record; the body length the default.
    ASSERT_NE(server.tunnel, nullptr);
    auto* down = static_cast<httpTunnelDataPtr>(server.tunnel->TunnelData);
    ASSERT_NE(down, nullptr);
    EXPECT_GT(down->Key, 0);
    EXPECT_LE(down->Key, 0xFFFF);
    EXPECT_EQ(client.output, "key " + std::to_string(down->Key) + " length 16384\nbodies 0 reconnects 0\nok\n");
    EXPECT_EQ(server.got, (std::vector<std::string>{"hello", Pattern(1000)}));
    EXPECT_FALSE(server.broken);
    // The upstream leg: a ghost reading connection of the protocol, between POSTs.
    EXPECT_EQ(down->ConnType, 5);
    ConnPtr up = down->ConnOther;
    ASSERT_NE(up, nullptr);
    auto* ups = static_cast<httpTunnelDataPtr>(up->TunnelData);
    EXPECT_EQ(ups->ConnType, 9);
    EXPECT_EQ(ups->Key, down->Key);
    EXPECT_EQ(ups->Closed, 1);
    EXPECT_EQ(up->Status, DT_CONN_READING);
    EXPECT_EQ(up->GhostConnection, 1);
    EXPECT_EQ(up->SocketID, -1);
    EXPECT_EQ(dtfake::TraceCapture::Count("OSPHTTP: Tunnel DETECTED on connection"), 1);
    EXPECT_EQ(dtfake::TraceCapture::Count("OSPHTTP: Tunnel Client POST detected"), 2);
}

// A record handed on stays in the receiving leg's buffer, and a block the tunnel's compressor
// expanded stays in its area, until the wipe for a message with a secret clears them: all but the
// bytes of a record still arriving or of a response piece still being written.
TEST_F(Tunnel, ForgettingReceivedBytesClearsTheLegAndTheCompressor) {
    TunnelServer server;
    server.echo = false;
    const std::string secret = "tunnelsecret";
    Client client(server.port, {"open", "send:" + Hex(secret)});
    ASSERT_TRUE(client.RunWith(server)) << client.output;
    ASSERT_EQ(server.got, std::vector<std::string>{secret});
    ASSERT_NE(server.tunnel, nullptr);
    auto* down = static_cast<httpTunnelDataPtr>(server.tunnel->TunnelData);
    ASSERT_NE(down, nullptr);
    auto* up = static_cast<httpTunnelDataPtr>(down->ConnOther->TunnelData);
    ASSERT_NE(up, nullptr);
    const auto holds = [&](const void* area, size_t size) {
        return std::string(static_cast<const char*>(area), size).find(secret) != std::string::npos;
    };
    EXPECT_TRUE(holds(up->Buffer, sizeof up->Buffer));
    HTTPForgetReceived(server.tunnel);
    EXPECT_FALSE(holds(up->Buffer, sizeof up->Buffer));

    const struct {
        const char* what;
        int bytesToSoR, bytesSoR, putLength;
        size_t kept;  // leading bytes left as they were; the rest zero
    } cases[] = {
        {"whole records only", 0, 0, 0, 0},
        {"a record still arriving", 7, 20, 0, 20},
        {"a record whose prefix is read", 0, 20, 0, 0},
        {"a piece being written", 0, 0, 30, 30},
        {"both", 5, 12, 30, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(up->Buffer, 'S', sizeof up->Buffer);
        up->BytesToSoR = c.bytesToSoR;
        up->BytesSoR = c.bytesSoR;
        up->PutLength = c.putLength;
        HTTPForgetReceived(down->ConnOther);  // from either leg
        EXPECT_EQ(std::string(up->Buffer, c.kept), std::string(c.kept, 'S'));
        EXPECT_EQ(std::string(up->Buffer + c.kept, sizeof up->Buffer - c.kept), std::string(sizeof up->Buffer - c.kept, '\0'));
    }
    up->BytesToSoR = up->BytesSoR = up->PutLength = 0;

    // The compressor's area after it expanded a block with the secret.
    std::vector<unsigned char> packed(compressBound(secret.size()));
    uLongf packedLen = packed.size();
    ASSERT_EQ(compress2(packed.data(), &packedLen, reinterpret_cast<const Bytef*>(secret.data()), secret.size(), 1), Z_OK);
    void* body = packed.data();
    DTDWORD len = static_cast<DTDWORD>(packedLen);
    ASSERT_EQ(HTTPEncDecBuffer(kProtocol, server.tunnel->ConnID, 0, &body, &len), 1);
    ASSERT_EQ(std::string(static_cast<const char*>(body), static_cast<size_t>(len)), secret);
    EXPECT_TRUE(holds(HTTPCompressionArea(), kCompressionAreaSize));
    HTTPForgetCompressed();
    EXPECT_FALSE(holds(HTTPCompressionArea(), kCompressionAreaSize));
}

TEST_F(Tunnel, BodiesArePaddedToExactlyTheirLengthAndReopened) {
    TunnelServer server(65536, 64);
    std::vector<std::string> steps{"open"};
    for (int i = 0; i < 5; ++i) {
        steps.push_back("sendn:" + std::to_string(20 + i));
        steps.push_back("recvn:" + std::to_string(20 + i));
    }
    steps.push_back("bodies");
    Client client(server.port, steps);
    ASSERT_TRUE(client.RunWith(server)) << client.output;
    EXPECT_EQ(client.exitCode, 0) << client.output;
    // 64-byte bodies: key record and two records of 20-odd bytes, then padding; the client checks
    // each body's exact length and padding and reopens with the key.
    EXPECT_NE(client.output.find("length 64\n"), std::string::npos) << client.output;
    EXPECT_NE(client.output.find("bodies 2 reconnects 2\n"), std::string::npos) << client.output;
    EXPECT_EQ(dtfake::TraceCapture::Count("OSPHTTP: Tunnel GET Reconnect on connection"), 2);
    EXPECT_EQ(server.got.size(), 5U);
}

TEST_F(Tunnel, LargestBlockFitsAFreshBodyOneMoreIsDropped) {
    TunnelServer server;
    server.echo = false;
    server.onDetected = [&] {
        server.toPut.push_back(Pattern(16377));
        server.toPut.push_back(Pattern(16376));
    };
    Client client(server.port, {"open", "recvn:16376"});
    ASSERT_TRUE(client.RunWith(server)) << client.output;
    EXPECT_EQ(client.exitCode, 0) << client.output;
    EXPECT_EQ(dtfake::TraceCapture::Count("failed (DataLength > ContentLength): 16377>16376"), 1);
    EXPECT_TRUE(server.toPut.empty());
}

// A POST naming no tunnel's key is closed unanswered; the tunnel goes on.
TEST_F(Tunnel, PostWithAForeignKeyIsClosedUnansweredTunnelIntact) {
    TunnelServer server;
    Client client(server.port, {"open", "rawpost:key+1:" + Record(1, 1, "x"), "rawpost:key+2:" + Record(1, 1, "y"), "send:aa",
                                "recv:aa"});
    ASSERT_TRUE(client.RunWith(server)) << client.output;
    EXPECT_EQ(client.exitCode, 0) << client.output;
    EXPECT_EQ(Masked(client.output), "key K length 16384\nanswer \nanswer \nok\n");
    EXPECT_EQ(server.got, (std::vector<std::string>{"\xaa"}));
    EXPECT_FALSE(server.broken);
    EXPECT_EQ(dtfake::TraceCapture::Count("OSPHTTP: Error getting connection by HTTP key"), 2);
}

// A second tunnel client that names another's key, to read its answers through a reopening GET
// or to write into it with a POST, is closed unanswered: the key is bound to the peer address
// that opened the tunnel. Both tunnels go on. The keys are drawn, not the connection numbers a
// client could guess.
TEST_F(Tunnel, ASecondClientNamingAnothersKeyIsRefused) {
    TunnelServer server;
    Client client(server.port, {"open", "second:127.0.0.2", "secondsend:bb", "secondrecv:bb", "stealpost:" + Record(1, 1, "x"),
                                "stealget", "send:aa", "recv:aa", "secondsend:cc", "secondrecv:cc", "bodies"});
    ASSERT_TRUE(client.RunWith(server)) << client.output;
    EXPECT_EQ(client.exitCode, 0) << client.output;
    EXPECT_EQ(Masked(client.output), "key K length 16384\nsecond key K\nanswer \nanswer \nbodies 0 reconnects 0\nok\n");
    // Each tunnel saw only its own blocks, the first one on its own downstream socket.
    EXPECT_EQ(server.got, (std::vector<std::string>{"\xaa"}));
    EXPECT_FALSE(server.broken);
    EXPECT_EQ(server.otherGot, (std::vector<std::string>{"\xbb", "\xcc"}));
    EXPECT_EQ(dtfake::TraceCapture::Count("not the peer that opened the tunnel"), 2);
    auto* first = static_cast<httpTunnelDataPtr>(server.tunnel->TunnelData);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(KeyPrinted(client.output), first->Key);
    ASSERT_EQ(server.others.size(), 1U);
    auto* second = static_cast<httpTunnelDataPtr>(server.others[0].conn->TunnelData);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(server.others[0].broken);
    EXPECT_NE(second->Key, first->Key);
    EXPECT_FALSE(first->Key == server.tunnel->ConnID && second->Key == server.others[0].conn->ConnID);
}

// The server's passes, each timed.
struct TimedPasses {
    TunnelServer& server;
    std::chrono::steady_clock::duration longest{};
    void Pump() {
        const auto start = std::chrono::steady_clock::now();
        server.Pump();
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
};

// A POST whose body, or whose closing byte, comes late is read as it comes: no pass of the pump
// waits for it, and the block is delivered and answered.
TEST_F(Tunnel, ASlowPostNeverHoldsThePump) {
    const std::string answer = Hex("HTTP/1.0 200 OK\r\n");
    for (const char* part : {"head", "record"}) {
        SCOPED_TRACE(part);
        TunnelServer server;
        TimedPasses passes{server};
        Client client(server.port,
                      {"open", std::string("slowpost:") + part + ":1.5:" + Record(1, 1, "x"), "recv:78", "send:aa", "recv:aa"});
        ASSERT_TRUE(client.RunWith(passes)) << client.output;
        EXPECT_EQ(client.exitCode, 0) << client.output;
        EXPECT_EQ(Masked(client.output), "key K length 16384\nanswer " + answer + "\nok\n");
        EXPECT_EQ(server.got, (std::vector<std::string>{"x", "\xaa"}));
        EXPECT_FALSE(server.broken);
        EXPECT_LT(passes.longest, std::chrono::milliseconds(500));
    }
}

// A peer that reads its responses slowly never holds the pump either: a record its socket
// cannot take at once is written as the socket takes it, and arrives whole; a peer that stops
// reading for longer than a write may take breaks the tunnel, without a pass waiting for it.
TEST_F(Tunnel, ASlowReaderNeverHoldsThePump) {
    struct Case {
        const char* name;
        const char* pause;
        const char* last;  // the client's last step
        bool broken;
    };
    const Case cases[] = {
        {"reads after a while", "pause:1.5", "recvn:16376", false},
        {"stops reading", "pause:6", "broken", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TunnelServer server;
        server.sendBuffer = 4096;
        server.echo = false;
        server.onDetected = [&] { server.toPut.push_back(Pattern(16376)); };
        TimedPasses passes{server};
        Client client(server.port, {"opensmall", k.pause, k.last});
        ASSERT_TRUE(client.RunWith(passes)) << client.output;
        EXPECT_EQ(client.exitCode, 0) << client.output;
        EXPECT_EQ(Masked(client.output), std::string("key K length 16384\n") + (k.broken ? "broken\n" : "") + "ok\n");
        EXPECT_EQ(server.broken, k.broken);
        EXPECT_EQ(server.toPut.empty(), !k.broken);
        EXPECT_EQ(dtfake::TraceCapture::Count("OSPHTTP: HTTP Send TIMEOUT"), k.broken ? 1 : 0);
        EXPECT_LT(passes.longest, std::chrono::milliseconds(500));
    }
}

// The transport's wall clock, held still by the test and moved to the millisecond.
std::atomic<long long> g_wallMs{0};
bool HeldWallClock(struct timespec* now) {
    const long long ms = g_wallMs.load();
    now->tv_sec = static_cast<time_t>(ms / 1000);
    now->tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return true;
}

// A response piece the peer's socket stopped taking: its write's time-out is 4 s to the
// millisecond, wherever in its second the last bytes went, not a count of seconds turned. The
// clock stands still while the socket fills, then jumps by the stall; the peer reads again later.
TEST_F(Tunnel, AWriteStalledJustUnderItsTimeOutGoesOnAndOneAtItBreaks) {
    struct Case {
        long long startMs;  // the clock when the socket last took bytes
        long long stallMs;  // how far the clock then moves
        bool broken;
    };
    const Case cases[] = {
        {1'000'950, 3'900, false},  // four seconds turn within 3.9 s
        {1'000'000, 3'999, false},
        {1'000'999, 4'000, true},
        {1'000'100, 4'500, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.startMs) + " + " + std::to_string(k.stallMs) + " ms");
        g_wallMs = k.startMs;
        qvdt::SetWallClock(HeldWallClock);
        {
            TunnelServer server;
            server.sendBuffer = 4096;
            server.echo = false;
            server.onDetected = [&] { server.toPut.push_back(Pattern(16376)); };
            Client client(server.port, {"opensmall", "pause:1.5", k.broken ? "broken" : "recvn:16376"});
            const auto stalled = [&] {
                auto* s = server.tunnel != nullptr ? static_cast<httpTunnelDataPtr>(server.tunnel->TunnelData) : nullptr;
                return s != nullptr && s->PutLength != 0 && s->PutSent < s->PutLength;
            };
            const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(10));
            while (!stalled() && !client.Poll() && std::chrono::steady_clock::now() < end) {
                server.Pump();
                poll(nullptr, 0, 1);
            }
            ASSERT_TRUE(stalled()) << client.output;
            g_wallMs = k.startMs + k.stallMs;
            for (int i = 0; i < 20 && !server.broken; ++i) server.Pump();
            EXPECT_EQ(server.broken, k.broken);
            ASSERT_TRUE(client.RunWith(server)) << client.output;
            EXPECT_EQ(client.exitCode, 0) << client.output;
            EXPECT_EQ(Masked(client.output), std::string("key K length 16384\n") + (k.broken ? "broken\n" : "") + "ok\n");
            EXPECT_EQ(server.toPut.empty(), !k.broken);
            EXPECT_EQ(dtfake::TraceCapture::Count("OSPHTTP: HTTP Send TIMEOUT"), k.broken ? 1 : 0);
        }
        qvdt::SetWallClock(nullptr);
    }
}

// A body the kernel took whole ends its leg at once; its socket is kept while the kernel still
// holds bytes of it. A peer reading that tail slowly is seen taking the response until it has it
// all; one that resets the leg, or reads nothing, is not, and the socket is let go.
TEST_F(Tunnel, AFinishedBodysTailCountsAsTakenOnlyWhileThePeerTakesIt) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // after the leg's head and key
        bool taken;                      // the tail counts as taken, seconds after the body ended
    };
    const Case cases[] = {
        {"reads slowly", {"pause:0.5", "readrate:1024:0.25", "recvn:16376", "recvn:10"}, true},
        {"resets", {"pause:0.5", "reset", "pause:3"}, false},
        {"reads nothing", {"pause:3.5"}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TunnelServer server;
        server.sendBuffer = 1 << 16;  // room for the whole body
        server.echo = false;
        // A block that fills the body after the key record; the next one ends it.
        server.onDetected = [&] { server.toPut.insert(server.toPut.end(), {Pattern(16376), Pattern(10)}); };
        std::vector<std::string> steps{"opensmall"};
        steps.insert(steps.end(), k.steps.begin(), k.steps.end());
        Client client(server.port, steps);
        const auto ended = [&] { return server.tunnel != nullptr && server.tunnel->SocketID == -1; };
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(10));
        while (!ended() && !client.Poll() && std::chrono::steady_clock::now() < end) {
            server.Pump();
            poll(nullptr, 0, 1);
        }
        ASSERT_TRUE(ended()) << client.output;
        const unsigned long atEnd = LastTaken(server.tunnel);
        // Seconds later, the peer's doing is what the clock of its taking shows.
        const auto look = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        while (std::chrono::steady_clock::now() < look) {
            server.Pump();
            client.Poll();
            poll(nullptr, 0, 5);
        }
        const unsigned long later = LastTaken(server.tunnel);
        if (k.taken) {
            EXPECT_GE(later, atEnd + 2) << "the tail's reading was not seen";
        } else {
            EXPECT_LE(later, atEnd + 1) << "taken by no one, yet counted";
        }
        ASSERT_TRUE(client.RunWith(server)) << client.output;
        EXPECT_EQ(client.exitCode, 0) << client.output;
        EXPECT_EQ(Masked(client.output), "key K length 16384\nok\n");
        if (!k.taken) {
            EXPECT_EQ(static_cast<httpTunnelDataPtr>(server.tunnel->TunnelData)->Draining, -1) << "the socket was kept";
        }
    }
}

// A host whose debug procedure closes the tunnel at the write's time-out line, and runs the pump
// that disposes of the closed record, breaks the tunnel: the failure is reported without
// reaching the record again.
TEST_F(Tunnel, ATunnelClosedAtItsSendTimeoutLineIsLeftAlone) {
    TunnelServer server;
    server.sendBuffer = 4096;
    server.echo = false;
    server.onDetected = [&] { server.toPut.push_back(Pattern(16376)); };
    DTDWORD id = -1;
    qvtest::ArmLineAct("OSPHTTP: HTTP Send TIMEOUT", [&] {
        id = server.tunnel->ConnID;
        DTCloseConnection(kProtocol, id);
        DTIdle();
    });
    TimedPasses passes{server};
    Client client(server.port, {"opensmall", "pause:6", "broken"});
    ASSERT_TRUE(client.RunWith(passes)) << client.output;
    EXPECT_EQ(client.exitCode, 0) << client.output;
    EXPECT_EQ(qvtest::g_lineAct.hits, 1);
    EXPECT_TRUE(server.broken);
    EXPECT_EQ(DTGetConnFromID(kProtocol, id), nullptr);  // disposed of at the line
}

struct BadRecord {
    const char* name;
    DTDWORD rcvMax;
    int type;
    int announced;
    size_t sent;
    const char* trace;
};

class BadRecords : public Tunnel, public ::testing::WithParamInterface<BadRecord> {};

// A record of the wrong type, or longer than the back end's receive buffer or the leg's work
// buffer, breaks the tunnel: both legs closed, the POST unanswered, nothing delivered.
TEST_P(BadRecords, BreakTheTunnel) {
    const BadRecord& c = GetParam();
    TunnelServer server(c.rcvMax);
    Client client(server.port, {"open", "rawpost:key:" + Record(c.type, c.announced, Pattern(c.sent)), "broken"});
    ASSERT_TRUE(client.RunWith(server)) << client.output;
    EXPECT_EQ(client.exitCode, 0) << client.output;
    EXPECT_EQ(Masked(client.output), "key K length 16384\nanswer \nbroken\nok\n");
    EXPECT_TRUE(server.broken);
    EXPECT_TRUE(server.got.empty());
    EXPECT_EQ(dtfake::TraceCapture::Count(c.trace), 1);
    // Both legs were closed through the protocol.
    EXPECT_EQ(server.tunnel->Status, DT_CONN_BROKEN);
    EXPECT_EQ(server.tunnel->TunnelData, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Records, BadRecords,
    ::testing::Values(BadRecord{"TypeTwo", 65536, 2, 1, 1, "OSPHTTP: HTTPGET Errore Reading Data Type"},
                      BadRecord{"LongerThanTheReceiveBuffer", 1000, 1, 2000, 2000, "refused on connection"},
                      BadRecord{"LongerThanTheWorkBuffer", 65536, 1, 20000, 20000, "refused on connection"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tunnel, ClosingTheTunnelClosesBothLegs) {
    TunnelServer server;
    server.onDetected = [&] { server.toPut.push_back("first"); };
    Client client(server.port, {"open", "recv:6669727374", "send:01"});
    ASSERT_TRUE(client.RunWith(server)) << client.output;
    ASSERT_EQ(client.exitCode, 0) << client.output;
    ConnPtr down = server.tunnel;
    ConnPtr up = static_cast<httpTunnelDataPtr>(down->TunnelData)->ConnOther;
    ProtPtr prot = server.fake.Prot();
    EXPECT_EQ(prot->CloseConnectionProc(prot, down), 0);
    EXPECT_EQ(down->Status, DT_CONN_BROKEN);
    EXPECT_EQ(up->Status, DT_CONN_BROKEN);
    EXPECT_EQ(down->TunnelData, nullptr);
    EXPECT_EQ(up->TunnelData, nullptr);
    EXPECT_EQ(down->SocketID, -1);
    EXPECT_EQ(dtfake::TraceCapture::Count("OSPHTTP: Destroy connection"), 1);
}

// --- Without a peer ----------------------------------------------------------------------

TEST(TunnelSettings, CopiedOrRefused) {
    struct {
        int contentLength;
        bool accepted;
    } const cases[] = {{0, true}, {8, true}, {16384, true}, {17408, true}, {17409, false}, {7, false}, {-1, false}};
    for (const auto& c : cases) {
        httpTunnelInfoRec in{};
        std::memset(in.Host, 'h', sizeof in.Host);  // no terminator: the copy must add one
        std::strcpy(in.Authorization, "Basic dTpw");
        in.Port = 8080;
        in.ContentLength = c.contentLength;
        auto* out = static_cast<httpTunnelInfoPtr>(HTTPSetTunnelInfo(&in, 0));
        ASSERT_EQ(out != nullptr, c.accepted) << c.contentLength;
        if (out == nullptr) continue;
        EXPECT_EQ(std::strlen(out->Host), sizeof out->Host - 1);
        EXPECT_STREQ(out->Authorization, "Basic dTpw");
        EXPECT_EQ(out->Port, 8080);
        EXPECT_EQ(out->ContentLength, c.contentLength);
        EXPECT_EQ(HTTPSetTunnelInfo(out, 1), nullptr);
    }
}

TEST(TunnelTable, ServesOnlyConnectRefuses) {
    ASSERT_EQ(DTInit(), 0);
    auto trace = std::make_unique<dtfake::TraceCapture>(0);
    DTTunnelPtr t = GetHTTPTunnel();
    EXPECT_EQ(t->TunnelID, 187);
    ConnDesc conn{};
    conn.ConnID = 4;
    EXPECT_EQ(t->ConnectProc(&conn, nullptr, 352, nullptr), -1);
    EXPECT_EQ(dtfake::TraceCapture::Count("OSPHTTP: Connection on connection 4"), 1);
    EXPECT_EQ(dtfake::TraceCapture::Count("OSPHTTP: Client Side DISABLED"), 1);
    // Reads and writes on a connection without the tunnel's state break it.
    DTDWORD len = 0;
    EXPECT_EQ(t->GetProc(&conn, nullptr, &len), DTIOBroken);
    EXPECT_EQ(t->PutProc(&conn, nullptr, 0, 0), DTIOBroken);
    EXPECT_EQ(dtfake::TraceCapture::Count("OSPHTTP: HTTPPUT Tunnel Data not present! Connection 4 destroyed."), 2);
    trace.reset();
    while (DT != nullptr) DTShutDown();
}

// A socket numbered past FD_SETSIZE is waited on without touching memory outside an fd_set.
TEST(TunnelSocketWait, SocketsPastTheSelectLimit) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t want = 1500;
    if (lim.rlim_cur < want + 1) {
        if (lim.rlim_max < want + 1) GTEST_SKIP() << "descriptor limit below " << want + 1;
        lim.rlim_cur = want + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(dup2(sv[0], static_cast<int>(want)), static_cast<int>(want));
    ConnDesc conn{};
    conn.SocketID = static_cast<DTDWORD>(want);
    EXPECT_EQ(HTTPSocketWait(&conn, 1, 0, 0), 0);  // nothing to read
    EXPECT_EQ(HTTPSocketWait(&conn, 0, 1, 0), 2);  // writable
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(HTTPSocketWait(&conn, 1, 1, 0), 1);  // readable wins
    close(static_cast<int>(want));
    EXPECT_EQ(HTTPSocketWait(&conn, 1, 0, 0), -1);  // closed descriptor
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
