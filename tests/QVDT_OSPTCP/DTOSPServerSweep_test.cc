// Host code run from every transport line of a whole server session, swept, through the exported
// transport interface alone. A listener of the transport takes a client that this test plays on a
// plain socket from another loopback address (so that the negotiation asks the check hook): the
// accept and the negotiation of compressed blocks, a channel opened, compressed data echoed back
// by the host, a probe, a block whose packets do not fill it, the channel closed, and the host
// closing the connection, then the transport shut down. The debug lines at the most detailed
// level, the flow-control lines, every call of the host's block procedure on the accepted
// connection and every call of the negotiation check hook are counted as lines L; then the session
// runs once for each line k with procedures that close the line's connection at line k, and once
// with procedures that shut the transport down there. Each run must end cleanly: every call
// returns, each connection's broken event comes at most once, and the next run works; the
// sanitizer build watches every record read after the host's code.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DTOSPTCP.h"
#include "OSPFormat.h"
#include "OSPTestWire.h"
#include "QVDT.h"
#include "TransportSweep.h"
#include "TestPeers.h"

namespace {

// --- The client's side of the wire, from the wire description ---------------------------------

constexpr uint32_t kFlow = 1, kDataMsg = 4;
constexpr uint32_t kOpenReq = 1, kOpenRes = 2, kChOpenReq = 4, kChOpenRes = 5, kChCloseReq = 6, kChCloseRes = 7,
                   kProbe = 9;
constexpr uint32_t kCompressed = 0x8000;

void PutWord(std::string& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t GetWord(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}
std::string Packet(uint32_t type, uint32_t channel, const std::string& data) {
    std::string p;
    PutWord(p, type);
    PutWord(p, channel);
    PutWord(p, static_cast<uint32_t>(data.size()));
    return p + data;
}
std::string Block(const std::vector<std::string>& packets, bool compress = false) {
    std::string body;
    for (const auto& p : packets) body += p;
    uint32_t flags = static_cast<uint32_t>(packets.size());
    if (compress) {
        std::string z(compressBound(static_cast<uLong>(body.size())), '\0');
        uLongf n = static_cast<uLongf>(z.size());
        compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(body.data()),
                  static_cast<uLong>(body.size()), 1);
        body = z.substr(0, n);
        flags |= kCompressed;
    }
    std::string b;
    PutWord(b, static_cast<uint32_t>(body.size()));
    PutWord(b, flags);
    return b + body;
}
std::string Control(uint32_t pdu, const std::vector<uint32_t>& fields, const std::string& tail = "") {
    std::string d;
    PutWord(d, pdu);
    for (uint32_t f : fields) PutWord(d, f);
    return Block({Packet(kFlow, 0, d + tail)});
}
std::string Message(uint32_t seq, size_t size) {
    std::string m;
    PutWord(m, seq);
    for (size_t k = 4; k < size; ++k) m.push_back(static_cast<char>((seq + k / 16) & 0x3F));
    return m;
}

struct Packet_ {
    uint32_t type, channel;
    std::string data;
};

// The client: a plain socket from 127.0.0.1 to the listener on 127.0.0.2, and the packets it has
// read so far.
class Client {
  public:
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
        // Each step's blocks leave at once, not held for the acknowledgement of the one before.
        const int on = 1;
        if (fd_ < 0 || setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
            connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            Close();
        }
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Ok() const { return fd_ >= 0; }
    void Write(const std::string& bytes) {
        if (fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            ended = true;
    }
    // Reads what is there, without waiting; whole blocks become packets.
    void Read() {
        char b[65536];
        while (fd_ >= 0 && !ended) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
            const ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0) {
                ended = true;
                break;
            }
            in_.append(b, static_cast<size_t>(n));
        }
        while (in_.size() >= 8) {
            const uint32_t len = GetWord(in_, 0), flags = GetWord(in_, 4);
            if (in_.size() < 8 + len) break;
            std::string body = in_.substr(8, len);
            in_.erase(0, 8 + len);
            if ((flags & kCompressed) != 0) {
                std::string out(32812, '\0');
                uLongf n = static_cast<uLongf>(out.size());
                if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(body.data()),
                               static_cast<uLong>(body.size())) != Z_OK) {
                    bad = true;
                    continue;
                }
                body = out.substr(0, n);
            }
            for (size_t at = 0; at + 12 <= body.size();) {
                const uint32_t plen = GetWord(body, at + 8);
                if (at + 12 + plen > body.size()) {
                    bad = true;
                    break;
                }
                packets.push_back({GetWord(body, at), GetWord(body, at + 4), body.substr(at + 12, plen)});
                at += 12 + plen;
            }
        }
    }
    // The fields of the newest control PDU of that identifier, or empty.
    std::vector<uint32_t> Pdu(uint32_t id) const {
        for (auto it = packets.rbegin(); it != packets.rend(); ++it)
            if (it->channel == 0 && it->data.size() >= 4 && GetWord(it->data, 0) == id) {
                std::vector<uint32_t> f;
                for (size_t at = 4; at + 4 <= it->data.size(); at += 4) f.push_back(GetWord(it->data, at));
                return f;
            }
        return {};
    }
    size_t Data(uint32_t channel) const {
        size_t n = 0;
        for (const auto& p : packets) n += p.channel == channel && p.type != kFlow;
        return n;
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Resets the connection instead of closing it: the server's next write fails with the reset.
    void Reset() {
        const linger reset{1, 0};
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        Close();
        ended = true;
    }

    std::vector<Packet_> packets;
    bool ended = false;
    bool bad = false;

  private:
    int fd_ = -1;
    std::string in_;
};

// --- The host's procedures ------------------------------------------------------------------

using namespace sweeptest;  // the host's procedures and their count of lines (TransportSweep.h)

// The events each connection had (type -> count).
std::map<DTDWORD, std::map<DTDWORD, int>> gEvents;

// The host's receive procedure: it records every event, puts its block procedure on the
// accepted connection when that opens, and echoes every message.
DTDWORD Receive(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD TProtocol, DTDWORD ConnID, DTDWORD) {
    gEvents[ConnID][Type]++;
    // The accepted connection's blocks go through the host's block procedure from its opening on.
    if (Type == 1 && DTIsAChannel(TProtocol, ConnID) == 0) DTSetEncDecFunction(TProtocol, ConnID, sweeptest::Block);
    if (Type == 3 && Data != nullptr && DataLen > 0)
        DTSendMessage(TProtocol, ConnID, const_cast<void*>(Data), DataLen, nullptr, 0, 0);
    return 0;
}

// The accepted socket of the session (the one connection that is neither a channel nor the
// listener), 0 when there is none.
DTDWORD Accepted(bool channel = false) {
    static DTDWORD found;
    static bool wantChannel;
    found = 0;
    wantChannel = channel;
    DTEnum(
        DT_PROT_OSP,
        [](DTDWORD tp, DTDWORD id, unsigned long) -> DTDWORD {
            if ((DTIsAChannel(tp, id) != 0) == wantChannel && DTGetConnectionStatus(tp, id) != DT_CONN_LISTEN)
                found = id;
            return 0;
        },
        0);
    return found;
}

// Closes the connection a line names, when it is an accepted one; else every accepted one.
void CloseConnectionsOf(long named) {
    static std::vector<DTDWORD> ids;
    ids.clear();
    const DTDWORD socketPart = static_cast<DTDWORD>(named & 0xFFFF);
    if (named > 0 && DTGetConnectionStatus(DT_PROT_OSP, socketPart) != DT_CONN_LISTEN &&
        DTGetConnFromID(DT_PROT_OSP, socketPart) != nullptr)
        ids.push_back(socketPart);
    if (ids.empty())
        DTEnum(
            DT_PROT_OSP,
            [](DTDWORD tp, DTDWORD id, unsigned long) -> DTDWORD {
                if (DTIsAChannel(tp, id) == 0 && DTGetConnectionStatus(tp, id) != DT_CONN_LISTEN) ids.push_back(id);
                return 0;
            },
            0);
    for (DTDWORD id : ids) DTCloseConnection(DT_PROT_OSP, id);
}

void Act_(Act act, long named) {
    if (act == Act::Shutdown)
        DTShutDown();
    else
        CloseConnectionsOf(named);
}

// Host code at the first line (debug or flow-control) whose text holds `text`: runs `act` with
// the connection the line names, once.
struct AtLine {
    std::string text;
    std::function<void(long named)> act;
    int hits = 0;
};
AtLine gAt;
void AtDebug(DTDWORD, char* line) {
    if (gAt.hits != 0 || gAt.text.empty() || std::strstr(line, gAt.text.c_str()) == nullptr) return;
    gAt.hits++;
    gAt.act(Named(line));
}
void AtFlow(char* line) { AtDebug(0, line); }

class ServerSweep : public ::testing::Test {
  protected:
    void TearDown() override {
        while (DT != nullptr) DTShutDown();
        Remove();
    }
    void SetUp() override { gAction = Act_; }

    // The transport started with a compressing listener on 127.0.0.2: its port, or 0.
    static int Start() {
        if (DTInit() != 0 || DTLoadProtocol(GetOSP()) != DT_PROT_OSP || DTInitProtocol(DT_PROT_OSP, 8200) != 0 ||
            DTOpenProtocol(DT_PROT_OSP) != 0 || DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, Receive) != 0)
            return 0;
        Install();
        OSPInfoConnRec info = osptest::ConnInfo("127.0.0.2", 0, osptest::SocketParams(8192, 120, 0xAA));
        const DTDWORD service = DTEnableConnections(DT_PROT_OSP, &info, CM_OSP);
        if (service < 0) return 0;
        ConnPtr l = DTGetConnFromServiceID(DT_PROT_OSP, service, DT_CONN_LISTEN);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (l == nullptr || getsockname(static_cast<int>(l->SocketID), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 0;
        return ntohs(a.sin_port);
    }

    // Pumps the transport (while there is one) and reads the client until cond holds, the client
    // sees its socket end, or a while passes.
    static bool Until(Client& c, const std::function<bool()>& cond) {
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(3));
        while (std::chrono::steady_clock::now() < end) {
            if (DT != nullptr) DTRun();
            c.Read();
            if (cond()) return true;
            if (c.ended || DT == nullptr) {
                c.Read();
                return cond();
            }
        }
        return false;
    }

    // The client's negotiation (plain blocks) and a channel, asked for at once: the channel's
    // number, 0 when none opened.
    static uint32_t OpenChannel(Client& c) {
        c.Write(Control(kOpenReq, {1, 0, 8192, 8180, 1, 1, 120}) + Control(kChOpenReq, {0, 2}));
        if (!Until(c, [&] { return c.Pdu(kChOpenRes).size() >= 2; })) return 0;
        return c.Pdu(kChOpenRes)[1];
    }

    // One whole session; true when it ran to its end. reset: the client resets its connection
    // after the first echo, while the host sends it a compressed block.
    bool Session(bool reset = false) {
        gEvents.clear();
        const int port = Start();
        if (port == 0) return Stop(__LINE__);
        Client c(port);
        const bool whole = c.Ok() && Steps(c, reset);
        while (DT != nullptr) DTShutDown();
        // Each connection heard of its opening and of its end at most once.
        for (const auto& [conn, events] : gEvents)
            for (DTDWORD type : {DTDWORD{1}, DTDWORD{2}}) {
                const auto it = events.find(type);
                EXPECT_LE(it == events.end() ? 0 : it->second, 1)
                    << "event " << type << " of connection " << conn;
            }
        return whole;
    }

    bool Steps(Client& c, bool reset) {
        // Accept and negotiation: compressed blocks asked for.
        c.Write(Control(kOpenReq, {1, 0, 8192, 8180, 0xAA, 1, 120}));
        if (!Until(c, [&] { return !c.Pdu(kOpenRes).empty(); })) return Stop(__LINE__);
        if (c.Pdu(kOpenRes).size() < 8 || c.Pdu(kOpenRes)[2] != 0) return Stop(__LINE__);
        // A channel, for sending and receiving.
        c.Write(Control(kChOpenReq, {0, 2}));
        if (!Until(c, [&] { return c.Pdu(kChOpenRes).size() >= 2; })) return Stop(__LINE__);
        const uint32_t ch = c.Pdu(kChOpenRes)[1];
        if (c.Pdu(kChOpenRes)[0] != 0 || ch == 0) return Stop(__LINE__);
        // Two messages in one compressed block, echoed in blocks the server compresses.
        c.Write(Block({Packet(kDataMsg, ch, Message(1, 400)), Packet(kDataMsg, ch, Message(2, 400))}, true));
        if (!Until(c, [&] { return c.Data(ch) >= 2; })) return Stop(__LINE__);
        if (reset) return ResetWhileSent(c);
        // A probe, then a block whose two packets leave four bytes of it unclaimed, then a
        // message that shows both were read.
        c.Write(Control(kProbe, {}, std::string(32, '\0')));
        std::string body = Packet(kDataMsg, ch, Message(3, 16)) + Packet(kDataMsg, ch, Message(4, 16)) + "\0\0\0\0";
        std::string bad;
        PutWord(bad, static_cast<uint32_t>(body.size()));
        PutWord(bad, 2);
        c.Write(bad + body);
        c.Write(Block({Packet(kDataMsg, ch, Message(5, 40))}));
        if (!Until(c, [&] {
                for (const auto& p : c.packets)
                    if (p.channel == ch && p.data.size() == 40 && GetWord(p.data, 0) == 5) return true;
                return false;
            }))
            return Stop(__LINE__);
        // The channel closed by the client, then the connection by the host.
        c.Write(Control(kChCloseReq, {ch, 0}));
        if (!Until(c, [&] { return !c.Pdu(kChCloseRes).empty(); })) return Stop(__LINE__);
        static std::vector<DTDWORD> accepted;
        accepted.clear();
        DTEnum(
            DT_PROT_OSP,
            [](DTDWORD tp, DTDWORD id, unsigned long) -> DTDWORD {
                if (DTIsAChannel(tp, id) == 0 && DTGetConnectionStatus(tp, id) != DT_CONN_LISTEN)
                    accepted.push_back(id);
                return 0;
            },
            0);
        if (accepted.size() != 1) return Stop(__LINE__);
        if (DTCloseConnection(DT_PROT_OSP, accepted[0]) != 0) return Stop(__LINE__);
        if (!Until(c, [&] { return c.ended; })) return Stop(__LINE__);
        return !c.bad || Stop(__LINE__);
    }

    // The client resets; once the reset is there, the host sends a block (compressed by its
    // procedure) on the channel without running the pump first, so that the write meets the reset
    // and every failed-write line comes. Then the pump runs until the connection went.
    bool ResetWhileSent(Client& c) {
        const DTDWORD socket = Accepted(), channel = Accepted(true);
        ConnPtr s = socket != 0 ? DTGetConnFromID(DT_PROT_OSP, socket) : nullptr;
        if (s == nullptr || channel == 0) return Stop(__LINE__);
        const int sd = static_cast<int>(s->SocketID);
        c.Reset();
        pollfd p{sd, POLLIN, 0};
        if (poll(&p, 1, qvtest::ScaledMs(5000)) != 1) return Stop(__LINE__);
        const std::string m = Message(6, 900);
        DTSendMessage(DT_PROT_OSP, channel, const_cast<char*>(m.data()), static_cast<DTDWORD>(m.size()), nullptr, 0, 0);
        for (int i = 0; i < 100 && DT != nullptr && Accepted() != 0; ++i) DTRun();
        return DT != nullptr && Accepted() == 0 ? true : Stop(__LINE__);
    }

    // The transport started, a client connected and negotiated, and a channel open: the client
    // (null when any step failed) and the channel's number; the accepted socket is Accepted().
    static std::unique_ptr<Client> WithChannel(uint32_t* ch) {
        const int port = Start();
        auto c = port != 0 ? std::make_unique<Client>(port) : nullptr;
        if (c == nullptr || (*ch = OpenChannel(*c)) == 0 || Accepted() == 0) return nullptr;
        return c;
    }

    bool Stop(int line) {
        stoppedAt = line;
        return false;
    }
    int stoppedAt = 0;
};

// A shutdown asked for at a line of the reading or the dispatch of a block waits until the
// pump's pass has returned: the pass still walks the block, its connection and the queue.
TEST_F(ServerSweep, AShutdownAskedForAtALineRunsWhenThePumpReturns) {
    for (const char* text : {"DTParseOSPBlock START", "CheckOSPBlockHeader PacketType 4", "DTSplitOSPMessage (BlockLen",
                             "ManagePackets=1", "MANG-INTERPOSE Type=3"}) {
        SCOPED_TRACE(text);
        const int port = Start();
        ASSERT_GT(port, 0);
        Client c(port);
        const uint32_t ch = OpenChannel(c);
        ASSERT_NE(ch, 0u);
        static bool during;
        during = false;
        gAt = AtLine{text, [](long) {
                         DTShutDown();
                         during = DT != nullptr;
                     }};
        DTSetDebugProc(AtDebug);
        c.Write(Block({Packet(kDataMsg, ch, Message(1, 40)), Packet(kDataMsg, ch, Message(2, 40))}));
        EXPECT_TRUE(Until(c, [] { return DT == nullptr; }));
        EXPECT_EQ(gAt.hits, 1);
        EXPECT_TRUE(during) << "the transport stays while the pass runs";
        EXPECT_TRUE(Until(c, [&] { return c.ended; })) << "the shutdown closed the client's socket";
    }
}

// The host's block procedure is host code, which may flush its connection's send queue while it
// is handed the head block: that block is then not written; the host's next block is.
TEST_F(ServerSweep, ABlockFlushedByItsOwnBlockProcedureIsNotWritten) {
    uint32_t ch = 0;
    const std::unique_ptr<Client> client = WithChannel(&ch);
    ASSERT_NE(client, nullptr);
    Client& c = *client;
    const DTDWORD socket = Accepted(), channel = Accepted(true);
    ASSERT_NE(channel, 0);
    static int flushes;
    flushes = 1;
    ASSERT_EQ(DTSetEncDecFunction(DT_PROT_OSP, socket,
                                  [](DTDWORD tp, DTDWORD id, DTDWORD encode, void**, DTDWORD*) -> DTDWORD {
                                      if (encode != 0 && flushes > 0) {
                                          --flushes;
                                          DTFlushConnection(tp, id, 2);
                                      }
                                      return 0;
                                  }),
              0);
    for (const uint32_t seq : {7u, 8u}) {
        const std::string m = Message(seq, 300);
        DTSendMessage(DT_PROT_OSP, channel, const_cast<char*>(m.data()), static_cast<DTDWORD>(m.size()), nullptr, 0,
                      0);
    }
    EXPECT_EQ(flushes, 0);
    const auto seen = [&](uint32_t seq) {
        int n = 0;
        for (const auto& p : c.packets) n += p.channel == ch && p.data.size() == 300 && GetWord(p.data, 0) == seq;
        return n;
    };
    EXPECT_TRUE(Until(c, [&] { return seen(8) == 1; }));
    for (int i = 0; i < 5; ++i) DTRun(), c.Read();
    EXPECT_EQ(seen(7), 0) << "the flushed block went out";
    EXPECT_EQ(seen(8), 1);
}

// The host's block procedure closes its connection while expanding a received block and answers
// that it could not: the connection was closed by the host, not broken by the peer, and the block
// is no protocol error.
TEST_F(ServerSweep, AReceivedBlockWhoseProcedureClosedItsConnectionIsNoProtocolError) {
    uint32_t ch = 0;
    const std::unique_ptr<Client> client = WithChannel(&ch);
    ASSERT_NE(client, nullptr);
    Client& c = *client;
    const DTDWORD socket = Accepted();
    static int closes;
    closes = 0;
    ASSERT_EQ(DTSetEncDecFunction(DT_PROT_OSP, socket,
                                  [](DTDWORD tp, DTDWORD id, DTDWORD encode, void**, DTDWORD*) -> DTDWORD {
                                      if (encode == 0 && closes++ == 0) DTCloseConnection(tp, id);
                                      return 0;
                                  }),
              0);
    gSweep = Sweeper{};
    gCountedTexts.clear();
    c.Write(Block({Packet(kDataMsg, ch, Message(1, 400)), Packet(kDataMsg, ch, Message(2, 400))}, true));
    EXPECT_TRUE(Until(c, [&] { return c.ended; }));
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(Counted("PROTOCOL ERROR"));
}

// Host code may shut the transport down at a line of a listener's start: the start is answered
// as failed, and the transport ends when it returns.
TEST_F(ServerSweep, AListenerStartedWhileHostCodeEndsTheTransportFails) {
    ASSERT_EQ(DTInit(), 0);
    ASSERT_EQ(DTLoadProtocol(GetOSP()), DT_PROT_OSP);
    ASSERT_EQ(DTInitProtocol(DT_PROT_OSP, 8200), 0);
    ASSERT_EQ(DTOpenProtocol(DT_PROT_OSP), 0);
    gAt = AtLine{"XXXX:SOCKET LISTEN", [](long) { DTShutDown(); }};
    DTSetDebugLevel(0);
    DTSetFlowControlProc(AtFlow);
    OSPInfoConnRec info{};
    std::strcpy(info.Host, "127.0.0.2");
    info.OSPP.MaxBlkLen = 8192;
    EXPECT_LT(DTEnableConnections(DT_PROT_OSP, &info, CM_OSP), 0);
    EXPECT_EQ(gAt.hits, 1);
    EXPECT_EQ(DT, nullptr);
}

// A peer's close-channel request whose parse meets host code that closes the socket: the close
// reported the channel broken, and the request reports it no second time.
TEST_F(ServerSweep, AChannelClosedWithItsSocketAtTheLinesOfItsCloseRequestEndsOnce) {
    for (const char* text : {"DTParseOSPBlock START", "RECV:CLOSE CHANNEL REQUIRED", "DTGetOSPCloseChannelReq",
                             "KillMultiplexedConnection ChannelID"}) {
        SCOPED_TRACE(text);
        gEvents.clear();
        const int port = Start();
        ASSERT_GT(port, 0);
        Client c(port);
        const uint32_t ch = OpenChannel(c);
        ASSERT_NE(ch, 0u);
        gAt = AtLine{text, [](long) { CloseConnectionsOf(0); }};
        DTSetDebugProc(AtDebug);
        DTSetFlowControlProc(AtFlow);
        c.Write(Control(kChCloseReq, {ch, 0}));
        EXPECT_TRUE(Until(c, [&] { return c.ended; }));
        EXPECT_EQ(gAt.hits, 1);
        int broken = 0;
        for (const auto& [conn, events] : gEvents)
            if (DTIsAChannel(DT_PROT_OSP, conn) != 0 || conn > 0xFFFF) broken += events.count(2) ? events.at(2) : 0;
        EXPECT_EQ(broken, 1) << "the channel's end, told once";
        while (DT != nullptr) DTShutDown();
    }
}

// The client's connect writes lines before its negotiation and after it: host code closing the
// connection at one has the open fail, reading nothing of the freed socket data.
TEST_F(ServerSweep, AConnectionClosedAtALineOfItsConnectFailsToOpen) {
    for (const char* text : {"XXXX:SOCKET CONNECT TO", "XXXX:SOCKET OPENED COMPRESSION"}) {
        SCOPED_TRACE(text);
        const int port = Start();
        ASSERT_GT(port, 0);
        gAt = AtLine{text, [](long named) { DTCloseConnection(DT_PROT_OSP, named); }};
        DTSetFlowControlProc(AtFlow);
        OSPInfoConnRec info = osptest::ConnInfo("127.0.0.2", port, osptest::SocketParams(8192, 120, 0xAA));
        EXPECT_LT(DTOpenConnection(DT_PROT_OSP, &info, CM_OSP), 0);
        EXPECT_EQ(gAt.hits, 1);
        while (DT != nullptr) DTShutDown();
    }
}

// The client resets its connection while the server writes to it: the write fails, and its first
// line is the writer's own ("SEND ERROR", written inside the write, before any line of the back
// end's). Host code there closes the connection; the write's caller then touches neither the
// socket data nor the block. A data block on a channel, and the answer to the socket-open request
// (a control send, through the same writer); each with the pump run inside the line too, which
// disposes of the closed record. The same at the back end's own break line after the data block's
// failed write, once the writer's line has passed.
TEST_F(ServerSweep, AConnectionClosedAtTheWritersOwnFailedWriteLine) {
    struct Case {
        const char* line;
        bool control;
    };
    for (const Case& at : {Case{"SEND ERROR", false}, Case{"SEND ERROR", true}, Case{"OSPTCP: Send ERROR", false}}) {
        const bool control = at.control;
        for (const bool pump : {false, true}) {
            SCOPED_TRACE(std::string(at.line) + (control ? ", the open's answer" : ", a data block") +
                         (pump ? ", pumps" : ""));
            gEvents.clear();
            const int port = Start();
            ASSERT_GT(port, 0);
            Client c(port);
            ASSERT_TRUE(c.Ok());
            static bool pumpInside;
            pumpInside = pump;
            gAt = AtLine{at.line, [](long) {
                             CloseConnectionsOf(0);
                             for (int i = 0; pumpInside && i < 3 && DT != nullptr; ++i) DTRun();
                         }};
            if (control) {
                // The request, then the reset: the server reads the request and its answer fails.
                c.Write(Control(kOpenReq, {1, 0, 8192, 8180, 1, 1, 120}));
                c.Reset();
                DTSetDebugProc(AtDebug);
                for (const auto end = qvtest::DeadlineIn(std::chrono::milliseconds(200));
                     gAt.hits == 0 && std::chrono::steady_clock::now() < end;) {
                    DTRun();
                    usleep(1000);
                }
            } else {
                const uint32_t ch = OpenChannel(c);
                ASSERT_NE(ch, 0u);
                const DTDWORD socket = Accepted(), channel = Accepted(true);
                ASSERT_NE(socket, 0);
                ASSERT_NE(channel, 0);
                ConnPtr s = DTGetConnFromID(DT_PROT_OSP, socket);
                ASSERT_NE(s, nullptr);
                const int sd = static_cast<int>(s->SocketID);
                c.Reset();
                pollfd p{sd, POLLIN, 0};
                ASSERT_EQ(poll(&p, 1, qvtest::ScaledMs(5000)), 1);
                DTSetDebugProc(AtDebug);
                const std::string m = Message(9, 300);
                DTSendMessage(DT_PROT_OSP, channel, const_cast<char*>(m.data()), static_cast<DTDWORD>(m.size()),
                              nullptr, 0, 0);
            }
            EXPECT_EQ(gAt.hits, 1);
            for (int i = 0; i < 3 && DT != nullptr; ++i) DTRun();
            EXPECT_EQ(Accepted(), 0) << "the closed connection went";
            for (const auto& [conn, events] : gEvents)
                EXPECT_LE(events.count(2) ? events.at(2) : 0, 1) << "connection " << conn << " broken once";
            while (DT != nullptr) DTShutDown();
        }
    }
}

// The client resets its connection while the host sends it a compressed block: every line of
// that session, the failed write's own among them, closes or shuts down in its turn.
TEST_F(ServerSweep, APeerThatResetsWhileABlockIsSentAtEveryLine) {
    long total = 0;
    const long missed = SweepEveryLine([this] { return Session(true); }, [] {}, &total);
    ASSERT_GT(total, 0);
    EXPECT_TRUE(Counted("SEND ERROR")) << "the failed write's own line came";
    EXPECT_FALSE(gBlockLines.empty()) << "the block procedure ran";
    ASSERT_FALSE(HasFailure());
    EXPECT_LE(missed, total / 10) << "lines that did not come";
    std::printf("reset session: %ld lines swept\n", total);
}

TEST_F(ServerSweep, EveryTransportLineClosesOrShutsDownAndTheRunEndsCleanly) {
    const auto start = std::chrono::steady_clock::now();
    long total = 0;
    const long missed = SweepEveryLine([this] { return Session(); }, [] {}, &total);
    ASSERT_GT(total, 0);
    ASSERT_FALSE(HasFailure());
    EXPECT_LE(missed, total / 10) << "lines that did not come";
    gSweep = Sweeper{};
    EXPECT_TRUE(Session()) << "a whole session after it all; stopped at line " << stoppedAt;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("transport lines swept: %ld, each closing and shutting down (%ld did not come), %lld ms\n", total,
                missed, static_cast<long long>(ms));
}

}  // namespace
