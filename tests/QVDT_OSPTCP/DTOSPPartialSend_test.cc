// Partial writes on the send path: a block the socket takes only in part stays pending, later
// send passes finish it from where the socket stopped, the direct-send table shows the socket
// busy meanwhile, and the peer gets every byte once and in order, compressed blocks compressed
// once. The peer end of a socket pair with a small send buffer drains on demand between passes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DTOSPTCPInternal.h"
#include "OSPTestWire.h"
#include "TestPeers.h"

namespace {

using namespace std::chrono_literals;
using osptest::Word;

// Bodies that deflate to about half (16 symbols at random): big enough, once compressed, still
// to overflow the socket's buffer.
std::string HalfCompressible(uint32_t seed, size_t size) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& ch : s) ch = static_cast<char>('A' + gen() % 16);
    return s;
}

// An OSP block of one packet around the body, not compressed.
std::string Block(const std::string& body) {
    std::string b(8 + body.size(), '\0');
    MakeOSPBlockHeader(b.data(), static_cast<DTUWORD>(body.size()), 1, 0);
    std::memcpy(b.data() + 8, body.data(), body.size());
    return b;
}

// Reads what is there now, at most n bytes; never waits.
size_t DrainSome(int fd, size_t n, std::string* out) {
    char buf[65536];
    const size_t want = n < sizeof buf ? n : sizeof buf;
    pollfd p = qvtcp::PollEntry(fd, POLLIN);  // Winsock has no per-call non-blocking read
    if (qvtcp::PollSockets(&p, 1, 0) <= 0) return 0;
    const ssize_t got = qvtcp::Recv(fd, buf, want, MSG_DONTWAIT);
    if (got <= 0) return 0;
    out->append(buf, static_cast<size_t>(got));
    return static_cast<size_t>(got);
}

// Splits the received stream into block bodies, expanding compressed ones.
std::vector<std::string> Bodies(const std::string& stream, std::vector<bool>* compressed) {
    std::vector<std::string> out;
    for (size_t at = 0; at + 8 <= stream.size();) {
        const uint32_t len = Word(&stream[at]);
        const uint32_t count = Word(&stream[at + 4]);
        if (at + 8 + len > stream.size()) break;
        std::string body = stream.substr(at + 8, len);
        const bool packed = (count & OSP_COMPRESSED_FLAG) != 0;
        if (packed) {
            std::string plain(65536, '\0');
            uLongf plainLen = plain.size();
            if (uncompress(reinterpret_cast<Bytef*>(plain.data()), &plainLen, reinterpret_cast<const Bytef*>(body.data()),
                           body.size()) != Z_OK)
                plainLen = 0;
            plain.resize(plainLen);
            body = plain;
        }
        compressed->push_back(packed);
        out.push_back(body);
        at += 8 + len;
    }
    return out;
}

class PartialSend : public ::testing::Test {
protected:
    void SetUp() override {
        osptcp::ResetSettings();
        ASSERT_EQ(DT_xQVAPI_Hash_Create(), 0);
        ASSERT_EQ(DTInit(), 0);
        ASSERT_EQ(DTLoadProtocol(GetOSP()), DT_PROT_OSP);
        ASSERT_EQ(DTInitProtocol(DT_PROT_OSP, 32768), 0);
        ASSERT_EQ(DTOpenProtocol(DT_PROT_OSP), 0);
        prot = DTGetProt(DT_PROT_OSP, nullptr);
        ASSERT_NE(prot, nullptr);
    }
    void TearDown() override {
        while (DT != nullptr) DTShutDown();
        osptcp::ResetSettings();
    }
    // An open, negotiated client socket on the pair's first end, as the connect leaves it.
    ConnPtr Connect(osptest::SocketPair& pair, bool compress) {
        ConnPtr c = osptcp::OSPAllocConnection(prot, 32768, nullptr, DT_CLIENT_SIDE);
        if (c == nullptr) return nullptr;
        OSPTCPConnDesc* sock = osptcp::SocketData(c);
        sock->sd = dup(pair.a);  // the back end closes its own descriptor
        c->SocketID = sock->sd;
        c->ConnID = DTMakeUnusedConnID(DT_PROT_OSP);
        c->MaxPacketSize = 32768;
        c->Status = DT_CONN_OPEN;
        if (compress) {
            c->CompressionOn = 1;
            c->EncDecFunc = osptcp::EncDecBuffer;
        }
        DTSetData_xQVAPI(DT_PROT_OSP, c->ConnID, sock->sd, 0, c->MaxPacketSize);
        return c;
    }
    // A data block at the end of the socket's queue, as the channel layer leaves it.
    static bool Queue(ConnPtr c, const std::string& blk) {
        SndPtr s = DTNewSnd(c, 0);
        if (s == nullptr) return false;
        s->Data = std::malloc(blk.size());
        if (s->Data == nullptr) return false;
        std::memcpy(s->Data, blk.data(), blk.size());
        s->DataLen = static_cast<DTDWORD>(blk.size());
        s->Status = 1;
        return true;
    }
    static int Busy(ConnPtr c) {
        long sd = 0, maxPacket = 0;
        int sending = -1;
        return DTGetData_xQVAPI(DT_PROT_OSP, c->ConnID, &sd, &sending, &maxPacket) == 0 ? sending : -1;
    }
    ProtPtr prot = nullptr;
};

TEST_F(PartialSend, APendingBlockIsFinishedByLaterPassesEveryByteOnce) {
    struct {
        const char* name;
        std::vector<size_t> sizes;  // bodies queued back to back
        bool compress;
        size_t drain;  // bytes the peer takes before each pass
    } cases[] = {
        {"one block", {30000}, false, 4096},
        {"blocks queued behind a pending one", {30000, 20000, 100, 32000}, false, 1000},
        {"compressed once, then resumed", {32000, 30000}, true, 3000},
        {"peer takes more than a block per pass", {30000, 30000, 30000}, false, 40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        osptest::SocketPair pair;
        ASSERT_GE(pair.a, 0);
        int small = 4096;
        ASSERT_EQ(setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small), 0);
        ConnPtr conn = Connect(pair, c.compress);
        ASSERT_NE(conn, nullptr);
        const DTDWORD id = conn->ConnID;
        OSPTCPConnDesc* sock = osptcp::SocketData(conn);

        // The first block goes out in the next send pass; the others join the queue behind it.
        std::vector<std::string> bodies;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            bodies.push_back(c.compress ? HalfCompressible(static_cast<uint32_t>(i + 1), c.sizes[i])
                                        : osptest::Numbered(static_cast<uint32_t>(i), c.sizes[i]));
            ASSERT_TRUE(Queue(conn, Block(bodies.back())));
            if (i == 0) DTRun();
        }
        // The socket took the first block in part: it stays at the head, pending, the socket busy.
        SndPtr head = osptcp::HeadSnd(conn);
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->Status, 2);
        EXPECT_GT(sock->ActSend, 0u);
        EXPECT_LT(sock->ActSend, static_cast<unsigned>(head->DataLen));
        EXPECT_EQ(Busy(conn), 1);
        EXPECT_EQ((Word(static_cast<char*>(head->Data) + 4) & OSP_COMPRESSED_FLAG) != 0, c.compress);
        for (DTLPtr e = conn->LSnd->NextList; e != nullptr; e = e->NextList)
            EXPECT_EQ(static_cast<SndPtr>(e->Data)->Status, 1);  // those behind wait untouched

        std::string got;
        int resumed = 0, busyWhilePending = 0, pendingPasses = 0;
        SndPtr last = head;
        unsigned lastAct = sock->ActSend;
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(10s);
        while (conn->LSnd != nullptr && std::chrono::steady_clock::now() < end) {
            DrainSome(pair.b, c.drain, &got);
            DTRun();
            ASSERT_EQ(DTGetConnFromID(DT_PROT_OSP, id), conn) << "the connection broke";
            SndPtr now = osptcp::HeadSnd(conn);
            // The pending block went on from where the socket stopped, or was finished.
            if (last != nullptr && (now != last || sock->ActSend > lastAct)) ++resumed;
            if (last != nullptr && now == last) {
                EXPECT_GE(sock->ActSend, lastAct) << "the write went back";
            }
            last = nullptr;
            if (now != nullptr && now->Status == 2) {
                ++pendingPasses;
                busyWhilePending += Busy(conn) == 1;
                last = now;
                lastAct = sock->ActSend;
            }
        }
        ASSERT_EQ(conn->LSnd, nullptr) << "blocks left unsent";
        EXPECT_GT(resumed, 0);
        EXPECT_EQ(busyWhilePending, pendingPasses);
        EXPECT_EQ(Busy(conn), 0);
        EXPECT_EQ(sock->ActSend, 0u);

        // Every block is written: the rest of the stream is in the socket already.
        while (DrainSome(pair.b, 65536, &got) > 0) {
        }
        EXPECT_TRUE(osptest::ReadFor(pair.b, 1, 20ms).empty()) << "bytes beyond the queued blocks";
        std::vector<bool> packed;
        const std::vector<std::string> received = Bodies(got, &packed);
        ASSERT_EQ(received.size(), bodies.size());
        for (size_t i = 0; i < bodies.size(); ++i) {
            EXPECT_TRUE(received[i] == bodies[i]) << "block " << i << ": " << received[i].size() << " bytes of " << bodies[i].size();
            EXPECT_EQ(packed[i], c.compress) << "block " << i;
        }
        EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, id), 0);
        DTRun();
    }
}

// The clock of the next test: it moves a second every thousand readings, so that a wait on it
// ends, and shows in the seconds gone by.
unsigned long g_readings = 0;
unsigned long g_second = 0;
unsigned long ReadingClock() {
    if (++g_readings % 1000 == 0) ++g_second;
    return g_second;
}

// A peer that stopped reading, its socket full behind a block half written: closing a channel of
// that socket waits for nothing (its request is queued behind the block), however many channels
// close, and the channels close at once.
TEST_F(PartialSend, ACloseToAPeerThatStoppedReadingReturnsAtOnce) {
    osptest::SocketPair pair;
    ASSERT_GE(pair.a, 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small), 0);
    ConnPtr conn = Connect(pair, false);
    ASSERT_NE(conn, nullptr);
    constexpr int kChannels = 8;
    std::vector<ConnPtr> channels;
    for (int i = 1; i <= kChannels; ++i) {
        ConnPtr ch = DTGetConn(prot, DT_CONN_FREE, DT_CLIENT_SIDE, nullptr);
        ASSERT_NE(ch, nullptr);
        ch->Multiplexed = 1;
        ch->ParentConn = conn;
        ch->ConnMode = CM_OSP;
        ch->ConnID = (conn->ConnID & 0xFFFF) + (static_cast<DTDWORD>(i) << 16);
        ch->Status = DT_CONN_OPEN;
        channels.push_back(ch);
    }
    ASSERT_TRUE(Queue(conn, Block(osptest::Numbered(1, 30000))));
    DTRun();
    SndPtr head = osptcp::HeadSnd(conn);
    ASSERT_NE(head, nullptr);
    ASSERT_EQ(head->Status, 2) << "the socket took the block in part";
    g_readings = 0;
    g_second = 1000;
    DTSetTimeFunction(ReadingClock);
    const DTUDWORD queued = conn->NumSnd;
    for (ConnPtr ch : channels) EXPECT_EQ(DTCloseChannel(DT_PROT_OSP, ch->ConnID), 0);
    const unsigned long elapsed = g_second - 1000;
    DTSetTimeFunction(nullptr);
    EXPECT_EQ(elapsed, 0u) << "seconds the closes waited";
    for (ConnPtr ch : channels) EXPECT_EQ(ch->Status, DT_CONN_BROKEN);
    EXPECT_EQ(conn->NumSnd, queued + kChannels) << "each close request waits behind the block";
    EXPECT_EQ(conn->Status, DT_CONN_OPEN) << "the socket is left to drain";
}

}  // namespace
