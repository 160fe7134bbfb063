// The server's adjustment of requested socket parameters, application keys, the alive divisor,
// the local time of alive messages and the proxy string of an accepted peer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DTFakeBackEnd.h"
#include "DTOSPTCPInternal.h"

namespace {

// Builds either side of a negotiation, the listener's limits or a peer's request. The packet
// length is the block length less 12, so 8192 gives 8180; at 12 or below it is set to 0, because
// the subtraction would wrap in an unsigned field.
OSPSocketParamsRec Params(DTUWORD maxBlk, DTUWORD interval, DTBYTE mux, DTUWORD minBlk = 0, DTUWORD minAlive = 0) {
    OSPSocketParamsRec p{};
    p.MaxBlkLen = maxBlk;
    p.MaxPckLen = maxBlk > 12 ? maxBlk - 12 : 0;
    p.MultiPlexed = mux;
    p.AliveInterval = interval;
    p.MinBlkLen = minBlk;
    p.MinAliveInterval = minAlive;
    return p;
}

// One negotiation: the listener's limits and the peer's request go in, and the fields from maxBlk
// onwards are what must come out in the request and the connection.
struct ClampCase {
    const char* name;
    OSPSocketParamsRec listener;  // limits of the listener
    OSPSocketParamsRec request;
    bool forceNoCompression;
    DTUWORD maxBlk, maxPck, interval;
    DTBYTE mux;
    DTUDWORD compressionOn;
};

// Each row moves one requested value out of range and keeps the others plain, so a failure points
// at a single rule. The interval rows show that 0 is not treated as too small: 5 rises to 10, but
// 0 becomes 120 even though the listener's maximum is 60.
TEST(MangParamNegotiation, ClampsInOrder) {
    const OSPSocketParamsRec lim = Params(8192, 60, 1);
    const std::vector<ClampCase> cases = {
        {"block 0 gets the receive size", lim, Params(0, 30, 1), false, 8192, 8180, 30, 1, 0},
        {"block above the receive size", lim, Params(40000, 30, 1), false, 8192, 8180, 30, 1, 0},
        {"block within", lim, Params(4096, 30, 1), false, 4096, 4084, 30, 1, 0},
        {"block below the listener minimum", Params(8192, 60, 1, 4096), Params(100, 30, 1), false, 4096, 4084, 30, 1, 0},
        {"interval 5 becomes 10", lim, Params(4096, 5, 1), false, 4096, 4084, 10, 1, 0},
        {"interval 100 becomes the maximum", lim, Params(4096, 100, 1), false, 4096, 4084, 60, 1, 0},
        {"interval 0 becomes 120", lim, Params(4096, 0, 1), false, 4096, 4084, 120, 1, 0},
        {"listener maximum 0 answers 120", Params(8192, 0, 1), Params(4096, 100, 1), false, 4096, 4084, 120, 1, 0},
        {"interval below the listener minimum", Params(8192, 60, 1, 0, 30), Params(4096, 12, 1), false, 4096, 4084, 30,
         1, 0},
        {"compression granted", lim, Params(4096, 30, 0xAA), false, 4096, 4084, 30, 0xAA, 1},
        {"compression forced off", lim, Params(4096, 30, 0xAA), true, 4096, 4084, 30, 1, 0},
        {"other multiplexing values become 1", lim, Params(4096, 30, 7), false, 4096, 4084, 30, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The compression switch is a global setting, so without this reset the forced-off row
        // would also decide the rows after it.
        osptcp::ResetSettings();
        if (c.forceNoCompression) SetForceNoCompression();
        ProtRec prot{};
        prot.TProtocol = 160;
        // Eight bytes of the receive size go to the header, which leaves the 8192 that the first
        // two rows expect as the largest block.
        prot.RCVMaxSize = 8200;
        OSPTCPConnDesc sock{};
        // The socket starts with the listener's limits, and the negotiation replaces them with the
        // granted values. Each row therefore needs a fresh socket.
        sock.PRM = c.listener;
        ConnRec conn{};
        conn.PPD = &sock;
        OSPSocketParamsRec req = c.request;
        // Set on the request only, so finding it in the socket afterwards proves that it was
        // carried over with the numbers.
        std::strcpy(req.ProxyString, "via gw");
        osptcp::MangParamNegotiation(&prot, &conn, &req);
        EXPECT_EQ(req.MaxBlkLen, c.maxBlk);
        EXPECT_EQ(req.MaxPckLen, c.maxPck);
        EXPECT_EQ(req.AliveInterval, c.interval);
        EXPECT_EQ(req.MultiPlexed, c.mux);
        EXPECT_EQ(req.Alive, 1);
        EXPECT_EQ(conn.CompressionOn, c.compressionOn);
        EXPECT_EQ(conn.MaxPacketSize, c.maxBlk);
        // Comparing the whole record catches a value adjusted in the answer to the peer but not in
        // the socket's own copy, or the other way round.
        EXPECT_EQ(std::memcmp(&sock.PRM, &req, sizeof req), 0);
        EXPECT_STREQ(sock.PRM.ProxyString, "via gw");
    }
    osptcp::ResetSettings();
}

// The granted lengths always fit their 16-bit fields: a receive size above 64 KB grants at most
// 65535, and a tiny request never leaves a packet length that wraps below zero.
TEST(MangParamNegotiation, GrantsBlockLengthsThatFitAndPacketLengthsThatDoNotWrap) {
    // With 200000 the room after the header is 199992, which is cut to 65535, and 65535 - 12 gives
    // 65523. At the low end 5 - 12 would wrap to 65529 in 16 bits, so the block is first raised to
    // 48, which leaves a packet of 36.
    struct {
        const char* name;
        DTUDWORD rcvMax;
        DTUWORD asked, minBlk;
        DTUWORD maxBlk, maxPck;
    } cases[] = {
        {"block 0 with a receive size above 64 KB", 200000, 0, 0, 65535, 65523},
        {"largest block with a receive size above 64 KB", 200000, 65535, 0, 65535, 65523},
        {"receive size of exactly 64 KB and the header", 65535 + 8, 0, 0, 65535, 65523},
        {"block of 5 bytes", 8200, 5, 0, 48, 36},
        {"block of 11 bytes", 8200, 11, 0, 48, 36},
        {"block of 12 bytes", 8200, 12, 0, 48, 36},
        {"smallest block granted as asked", 8200, 48, 0, 48, 36},
        {"listener minimum below the floor", 8200, 3, 10, 48, 36},
        {"listener minimum above the floor", 8200, 3, 100, 100, 88},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        osptcp::ResetSettings();
        ProtRec prot{};
        prot.TProtocol = 160;
        prot.RCVMaxSize = c.rcvMax;
        OSPTCPConnDesc sock{};
        // The listener's 8192 does not cap the block: rows with a larger receive size are granted
        // 65535. Of these limits only the minimum varies between rows.
        sock.PRM = Params(8192, 60, 1, c.minBlk);
        ConnRec conn{};
        conn.PPD = &sock;
        OSPSocketParamsRec req = Params(c.asked, 30, 1);
        osptcp::MangParamNegotiation(&prot, &conn, &req);
        EXPECT_EQ(req.MaxBlkLen, c.maxBlk);
        EXPECT_EQ(req.MaxPckLen, c.maxPck);
        EXPECT_EQ(conn.MaxPacketSize, c.maxBlk);
    }
    osptcp::ResetSettings();
}

// Runs key requests against a protocol record whose connection list the test fills itself. The key
// counters belong to the global settings, so they are reset on both sides of each test; otherwise
// the expected numbers would depend on test order.
class Keys : public ::testing::Test {
protected:
    void SetUp() override { osptcp::ResetSettings(); }
    void TearDown() override {
        DTDelList(&prot.LConn, nullptr);
        osptcp::ResetSettings();
    }
    // A request of 0 asks for a new key, 0xFFFFFFFF for one from the reserved range, and another
    // value must match a key already held. A result of 0 means refused.
    unsigned long Key(unsigned long asked) { return osptcp::BuildApplicationKey(&prot, nullptr, asked); }
    // The record ends with this call, so the list must hold its own copy for a later Key call to
    // find it.
    void Hold(DTDWORD type, unsigned long key) {
        ConnRec c{};
        c.Type = type;
        c.ApplKey = key;
        DTAddList(&prot.LConn, &c, sizeof c, 0);
    }
    ProtRec prot{};
};

TEST_F(Keys, NewKeysCountFromOne) {
    EXPECT_EQ(Key(0), 1u);
    EXPECT_EQ(Key(0), 2u);
    EXPECT_EQ(Key(0), 3u);
}

TEST_F(Keys, ReservedRangeWithoutAndWithOffset) {
    EXPECT_EQ(Key(0xFFFFFFFFUL), 0u);  // the base before any offset refuses the first peer
    EXPECT_EQ(Key(0xFFFFFFFFUL), 2000000001u);
    // Setting an offset restarts the count as well: 2000000000 + 3 * 10000 is handed out first,
    // although two reserved requests came before.
    DTSetOffsetApplicationKey(3);
    EXPECT_EQ(Key(0xFFFFFFFFUL), 2000030000u);
    EXPECT_EQ(Key(0xFFFFFFFFUL), 2000030001u);
    // Two keys of this range are already used, so these 9998 calls bring the total to 10,000 and
    // end at 2000039999. The next key must wrap, since 2000040000 would be the first key of offset
    // 4.
    for (int i = 2; i < 10000; ++i) Key(0xFFFFFFFFUL);
    EXPECT_EQ(Key(0xFFFFFFFFUL), 2000030000u);  // the 10,001st wraps
}

TEST_F(Keys, TheReservedRequestIsTheThirtyTwoBitWord) {
    // A key travels as a 32-bit word: all ones there is the reserved request whatever the width
    // of long, and a wider all-ones value is just an unknown key.
    DTSetOffsetApplicationKey(1);
    EXPECT_EQ(Key(0xFFFFFFFFUL), 2000010000u);
    // Where long has 32 bits, ~0UL is the same value as the reserved request and would be granted
    // a key, so the check makes sense only for a wider long.
    if (sizeof(unsigned long) > 4) {
        EXPECT_EQ(Key(~0UL), 0u);
    }
}

TEST_F(Keys, KnownKeysJoinOthersAreRefused) {
    Hold(2, 55);  // a client-side connection's key does not count
    // Type 1 is the kind whose key can be joined. Key 55 is refused below although it is in the
    // list, because its record has type 2.
    Hold(1, 77);
    EXPECT_EQ(Key(77), 77u);
    EXPECT_EQ(Key(55), 0u);
    EXPECT_EQ(Key(78), 0u);
}

TEST(AliveDivisor, FactorOnlyWhenTheIntervalReachesIt) {
    // The divisor falls back to 2 unless the factor is usable: with an interval of 30, a factor of
    // 30 is still taken, while 31 and 0 both give 2.
    struct {
        long factor, interval, divisor;
    } cases[] = {{2, 30, 2}, {40, 30, 2}, {0, 30, 2}, {3, 30, 3}, {30, 30, 30}, {31, 30, 2}};
    for (const auto& c : cases) {
        osptcp::ResetSettings();
        DTSetAliveIntervalFactor(c.factor);
        EXPECT_EQ(osptcp::AliveDivisor(c.interval), c.divisor) << c.factor << " " << c.interval;
    }
    osptcp::ResetSettings();
}

TEST(Time2LTime, LocalTimeOfDayInHundredths) {
    struct tm t{};
    t.tm_year = 126;
    t.tm_mon = 5;
    t.tm_mday = 1;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    // Lets mktime work out daylight saving itself. The fields are read as local time and the
    // result is expected in local time, so the test holds in whatever time zone it runs.
    t.tm_isdst = -1;
    // The digits read as hours, minutes, seconds and hundredths: 14 * 1000000 + 5 * 10000 + 9 *
    // 100 = 14050900. Midnight is therefore plain 0.
    EXPECT_EQ(osptcp::Time2LTime(mktime(&t)), 14050900u);
    t.tm_hour = 0;
    t.tm_min = 0;
    t.tm_sec = 0;
    EXPECT_EQ(osptcp::Time2LTime(mktime(&t)), 0u);
}

TEST(ProxyString, FoundThroughTheSocketPartOfAnIdentifier) {
    ASSERT_EQ(DTInit(), 0);
    dtfake::FakeBackEnd fb(160);
    ASSERT_EQ(fb.LoadInitOpen(8200), 160);
    const DTDWORD id = fb.Accept(1);
    OSPTCPConnDesc sock{};
    std::strcpy(sock.PRM.ProxyString, "proxy.example:8080");
    fb.Conn(id)->PPD = &sock;
    EXPECT_STREQ(DTGetProxyString(160, id), "proxy.example:8080");
    // The upper 16 bits hold a channel number, here 3, and must be ignored when the socket is
    // looked up. Adding 1 instead changes the socket part, so the next lookup finds nothing.
    EXPECT_STREQ(DTGetProxyString(160, id + (3 << 16)), "proxy.example:8080");
    EXPECT_STREQ(DTGetProxyString(160, id + 1), "");
    EXPECT_STREQ(DTGetProxyString(161, id), "");
    // Covers a connection without a socket record, and also detaches the local sock before the
    // shutdown below goes through the connections.
    fb.Conn(id)->PPD = nullptr;
    EXPECT_STREQ(DTGetProxyString(160, id), "");
    while (DT != nullptr) DTShutDown();
}

// The wipe of a socket's receive buffer after a message with a secret: the bytes of a block still
// being read stay, everything after them goes; a socket not open, or of another back end, keeps
// its buffer whole.
TEST(ForgetReceivedBlocks, WipesAllButTheBlockBeingRead) {
    ASSERT_EQ(DTInit(), 0);
    dtfake::FakeBackEnd fb(160);
    ASSERT_EQ(fb.LoadInitOpen(8200), 160);
    const DTDWORD id = fb.Accept(1);
    // Kept so that each row can put the fake's own close procedure back after the call under test.
    const DTProtConnProcPtr fakeClose = fb.Prot()->CloseConnectionProc;
    // ActRead counts only while Step is not 0: the first row has 40 bytes read but Step 0, so
    // nothing is kept, while Step 9 with 3 bytes read keeps exactly those 3.
    const struct {
        const char* name;
        bool ours;  // the protocol's table is the OSP back end's
        DTDWORD status, step, actRead, connID;
        size_t kept;  // leading bytes left as they were; the rest zero
    } cases[] = {
        {"whole blocks only", true, DT_CONN_OPEN, 0, 40, id, 0},
        {"a body being read", true, DT_CONN_READING, 1, 20, id, 20},
        {"a header being read", true, DT_CONN_OPEN, 9, 3, id, 3},
        {"through a channel's identifier", true, DT_CONN_OPEN, 0, 0, id + (3 << 16), 0},
        {"negotiating", true, DT_CONN_NEGOTIATE, 0, 0, id, 64},
        {"another socket", true, DT_CONN_OPEN, 0, 0, id + 1, 64},
        {"another back end", false, DT_CONN_OPEN, 0, 0, id, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fill is not zero, so wiped and untouched bytes can be told apart.
        std::vector<char> buffer(64, 'S');
        OSPTCPConnDesc sock{};
        sock.RCVBuff = buffer.data();
        sock.RCVBuffSize = static_cast<DTUDWORD>(buffer.size());
        sock.Step = c.step;
        sock.ActRead = c.actRead;
        ConnPtr conn = fb.Conn(id);
        conn->PPD = &sock;
        conn->Status = c.status;
        // The close procedure is what marks a protocol as belonging to this back end, so swapping
        // it alone turns the fake into ours or a foreign one.
        fb.Prot()->CloseConnectionProc = c.ours ? osptcp::CloseConnection : fakeClose;
        DTForgetReceivedBlocks(160, c.connID);
        // Everything borrowed is undone before the row ends: sock and buffer are local to the
        // loop, and the shutdown must meet the fake's close procedure and no pointer to them.
        fb.Prot()->CloseConnectionProc = fakeClose;
        conn->PPD = nullptr;
        conn->Status = DT_CONN_OPEN;
        EXPECT_EQ(std::string(buffer.data(), c.kept), std::string(c.kept, 'S'));
        // Built with explicit lengths, because the zero bytes would end a C string comparison at
        // once. With 64 bytes kept, both sides are empty and the check above covers the whole
        // buffer.
        EXPECT_EQ(std::string(buffer.data() + c.kept, buffer.size() - c.kept), std::string(buffer.size() - c.kept, '\0'));
    }
    while (DT != nullptr) DTShutDown();
}

}  // namespace
