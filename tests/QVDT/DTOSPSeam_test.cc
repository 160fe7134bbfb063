// The seam of the OSP channel layer: OSP sends and received OSP blocks go through the two
// installed operations; the default layer refuses a send on a socket connection (no channel) and
// drops a block that is no OSP block with the split-error line.
#include "DTTestFixture.h"

namespace {

using dtfake::FakeBackEnd;
using dtfake::ManualClock;
using dtfake::TraceCapture;
using dttest::Recorder;
using dttest::Transport;

// A stand-in channel layer: a block is a run of packets [channel][length][bytes].
struct StandIn {
    static std::vector<std::string> sends;
    static DTDWORD Send(ProtPtr, ConnPtr ch, void* data, DTDWORD len, void*, DTDWORD, DTWORD urgent) {
        sends.push_back(std::to_string(ch->ConnID) + ":" + std::string(static_cast<char*>(data), len) + ":" +
                        std::to_string(urgent));
        return 0;
    }
    static DTDWORD Split(ConnPtr socket, void* data, DTDWORD len, char** msg, DTDWORD* msgLen, DTDWORD* connID,
                         DTDWORD* okMsg, int, DTUWORD* blockOK, DTUWORD* blockLen, DTUWORD* packets, char** place) {
        auto* base = static_cast<char*>(data);
        char* at = *msg == nullptr ? base : *place;
        if (at + 2 > base + len) return -1;
        const int chan = at[0];
        const int plen = at[1];
        if (at + 2 + plen > base + len) return -1;
        *msg = at + 2;
        *msgLen = plen;
        *connID = chan * 65536 + (socket->ConnID & 0xFFFF);
        *okMsg = chan != 0 ? 1 : 0;
        *place = at + 2 + plen;
        *blockOK = 1;
        *blockLen = static_cast<DTUWORD>(len);
        int left = 0;
        for (char* p = *place; p + 2 <= base + len; p += 2 + p[1]) ++left;
        *packets = static_cast<DTUWORD>(left);
        return *place < base + len ? 1 : 0;
    }
};
std::vector<std::string> StandIn::sends;

struct Notified {
    DTDWORD conn;
    DTUWORD packets;
    DTUWORD len;
};
std::vector<Notified> g_notified;

class OSPSeam : public Transport {
protected:
    void SetUp() override {
        Transport::SetUp();
        StandIn::sends.clear();
        g_notified.clear();
        ASSERT_EQ(fake.LoadInitOpen(32768), 160);
        ASSERT_EQ(DTOpenConnection(160, nullptr, CM_OSP), 1);
        DTSetInterposeProtGetMessage(160, -1, Recorder::Proc);
        DTSetNotifBlockProc([](DTDWORD c, DTUWORD p, DTUWORD l) { g_notified.push_back({c, p, l}); });
    }
    void TearDown() override {
        qvdt::SetOSPChannelLayer(nullptr);
        Transport::TearDown();
    }
    FakeBackEnd fake{160};
};

const std::string kBlock = std::string("\x02\x03" "abc" "\x00\x01" "z" "\x05\x02" "hi", 12);

TEST_F(OSPSeam, DefaultLayerRefusesSocketSendsAndDropsMalformedBlocks) {
    char msg[] = "m";
    EXPECT_EQ(DTSendMessage(160, 1, msg, 1, nullptr, 0, 0), -1);
    fake.Receive(1, kBlock);
    DTSetDebugLevel(4);
    DTRun();
    EXPECT_TRUE(Recorder::seen.empty());
    EXPECT_EQ(TraceCapture::Count("DTSplitOSPMessage: ERROR -1"), 1);
    EXPECT_EQ(DTGetRcvQueueSize(), 0u);
}

TEST_F(OSPSeam, InstalledLayerFramesSendsAndSplitsBlocks) {
    ManualClock clock;
    const qvdt::OSPChannelLayer layer{StandIn::Send, StandIn::Split};
    qvdt::SetOSPChannelLayer(&layer);
    DTDWORD two = 2, five = 5;
    const DTDWORD ch = DTOpenChannel(160, 1, CM_OSPNGSR, &two);
    ASSERT_EQ(DTOpenChannel(160, 1, CM_OSPNGSR, &five), 5 * 65536 + 1);
    char msg[] = "hello";
    EXPECT_EQ(DTSendMessage(160, ch, msg, 5, nullptr, 0, -1), 0);
    EXPECT_EQ(StandIn::sends, std::vector<std::string>{std::to_string(ch) + ":hello:-1"});

    fake.Receive(1, kBlock);
    DTRun();
    ASSERT_EQ(Recorder::seen.size(), 2u);  // the channel-0 packet is no message
    EXPECT_EQ(Recorder::seen[0].connID, 2 * 65536 + 1);
    EXPECT_EQ(Recorder::seen[0].data, "abc");
    EXPECT_EQ(Recorder::seen[1].connID, 5 * 65536 + 1);
    EXPECT_EQ(Recorder::seen[1].data, "hi");
    // The block hook hears once per block, on its first message: the packets from there on.
    ASSERT_EQ(g_notified.size(), 1u);
    EXPECT_EQ(g_notified[0].conn, 1);
    EXPECT_EQ(g_notified[0].packets, 3);
    EXPECT_EQ(g_notified[0].len, 12);
    EXPECT_EQ(fake.aliveCalls, 1 + 1);  // the idle pass, then once after the block
}

TEST_F(OSPSeam, MalformedBlockDeliversWhatCameBeforeTheFault) {
    const qvdt::OSPChannelLayer layer{StandIn::Send, StandIn::Split};
    qvdt::SetOSPChannelLayer(&layer);
    DTDWORD two = 2;
    ASSERT_EQ(DTOpenChannel(160, 1, CM_OSPNGSR, &two), 2 * 65536 + 1);
    fake.Receive(1, std::string("\x02\x01" "a" "\x03\x09" "b", 6));
    DTSetDebugLevel(4);
    DTRun();
    ASSERT_EQ(Recorder::seen.size(), 1u);
    EXPECT_EQ(Recorder::seen[0].data, "a");
    EXPECT_EQ(TraceCapture::Count("DTSplitOSPMessage: ERROR -1"), 1);
}

}  // namespace
