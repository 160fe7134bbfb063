// The OSP channel layer over the scripted back end: framing and joining of channel messages,
// acknowledged channels, the walk of received blocks with the answers to control PDUs (recorded
// through the protocol's control-send slot), probes, channel numbers, and peers' bad blocks.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "DTAlloc.h"
#include "DTTestFixture.h"
#include "OSPChannel.h"
#include "OSPWalk.h"

namespace {

using dtfake::FakeBackEnd;
using dtfake::ManualClock;
using dtfake::TraceCapture;
using dttest::Recorder;
using dttest::Transport;

std::string W(std::initializer_list<uint32_t> words) {
    std::string out;
    for (uint32_t w : words) {
        out.push_back(static_cast<char>(w >> 24));
        out.push_back(static_cast<char>(w >> 16));
        out.push_back(static_cast<char>(w >> 8));
        out.push_back(static_cast<char>(w));
    }
    return out;
}

uint32_t WordAt(const std::string& s, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct Pkt {
    uint32_t type;
    uint32_t channel;
    std::string data;
};

// A block as the wire has it, written here independently of the library's header makers.
std::string Block(const std::vector<Pkt>& packets) {
    std::string body;
    for (const Pkt& p : packets) body += W({p.type, p.channel, static_cast<uint32_t>(p.data.size())}) + p.data;
    return W({static_cast<uint32_t>(body.size()), static_cast<uint32_t>(packets.size())}) + body;
}

// A control PDU in a block of its own.
std::string Control(std::initializer_list<uint32_t> pdu) { return Block({{FlowPacket, 0, W(pdu)}}); }

// What the control-send slot was asked to write, and what it answers.
struct Ic {
    static std::vector<std::pair<DTDWORD, std::string>> sent;
    static DTDWORD answer;
    static DTDWORD Proc(ConnPtr c, char* buffer, int len, unsigned long* bytes, int) {
        sent.emplace_back(c->ConnID, std::string(buffer, static_cast<size_t>(len)));
        if (bytes != nullptr) *bytes = static_cast<unsigned long>(len);
        return answer;
    }
    static uint32_t PDU(size_t i) { return WordAt(sent.at(i).second, 20); }
};
std::vector<std::pair<DTDWORD, std::string>> Ic::sent;
DTDWORD Ic::answer = 0;

class OSPChannel : public Transport {
protected:
    void SetUp() override {
        Transport::SetUp();
        Ic::sent.clear();
        Ic::answer = 0;
        fake.table.IcSendMsgProc = Ic::Proc;
        ASSERT_EQ(fake.LoadInitOpen(32768), 160);
        DTSetInterposeProtGetMessage(160, -1, Recorder::Proc);
    }
    void TearDown() override {
        qvdt::FailAllocationAfter(0);
        Transport::TearDown();
    }
    // A client socket (identifier 1) and a channel on it with that number and mode.
    DTDWORD ClientChannel(DTDWORD number, DTDWORD mode) {
        if (DTGetConnFromID(160, 1) == nullptr) {
            EXPECT_EQ(DTOpenConnection(160, nullptr, CM_OSP), 1);
        }
        return DTOpenChannel(160, 1, mode, &number);
    }
    // A socket accepted by a listener: server side.
    DTDWORD ServerSocket() {
        const DTDWORD service = DTEnableConnections(160, nullptr, CM_OSP);
        return fake.Accept(service);
    }
    // A block read from the socket: walked on receipt, then queued for the dispatch.
    void Arrive(DTDWORD socket, std::string block) {
        DTParseOSPBlock(fake.Conn(socket), block.data(), static_cast<DTDWORD>(block.size()));
        fake.Receive(socket, block);
    }
    // A block read by the OSP back end: walked on receipt, queued, and marked as the back end
    // marks a block the walk found sound, so that the dispatch does not check it again.
    void ArriveChecked(DTDWORD socket, std::string block) {
        bool sound = false;
        qvdt::ParseOSPBlock(fake.Conn(socket), block.data(), static_cast<DTDWORD>(block.size()), &sound);
        fake.Receive(socket, block);
        if (sound) DT->LRcvLast->ElemType = qvdt::kSoundOSPBlock;
    }
    std::vector<std::string> DataSeen() const {
        std::vector<std::string> out;
        for (const auto& s : Recorder::seen)
            if (s.type == DT_EVENT_DATA) out.push_back(std::to_string(s.connID) + ":" + s.data);
        return out;
    }
    FakeBackEnd fake{160};
};

TEST_F(OSPChannel, TwoMessagesJoinIntoOneBlock) {
    const DTDWORD ch = ClientChannel(2, CM_OSPNGSR);
    ASSERT_EQ(DTSetMaxPacketSize(160, 1, 8192), 0);
    const std::string a(100, 'a'), b(100, 'b');
    EXPECT_EQ(DTSendMessage(160, ch, const_cast<char*>(a.data()), 100, nullptr, 0, -1), 0);
    EXPECT_EQ(DTSendMessage(160, ch, const_cast<char*>(b.data()), 100, nullptr, 0, -1), 0);
    EXPECT_TRUE(fake.written.empty());
    DTIdle();
    ASSERT_EQ(fake.written.size(), 1u);
    EXPECT_EQ(fake.written[0].first, 1);
    EXPECT_EQ(fake.written[0].second, Block({{DataPacketMsg, 2, a}, {DataPacketMsg, 2, b}}));
    EXPECT_EQ(fake.written[0].second.size(), 232u);
}

TEST_F(OSPChannel, MessageSizeLimitAndFailureResults) {
    const DTDWORD ch = ClientChannel(3, CM_OSPNGSEND);
    ASSERT_EQ(DTSetMaxPacketSize(160, 1, 1000), 0);
    std::string big(981, 'x');
    const struct {
        DTDWORD len;
        DTDWORD result;
    } cases[] = {{980, 0}, {981, -6}, {1, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(DTSendMessage(160, ch, big.data(), c.len, nullptr, 0, 0), c.result) << c.len;
    }
    EXPECT_EQ(TraceCapture::Count("DTOSPSendMessage(-6) Conn="), 1);
    // A socket is no channel; a channel without OSP framing is refused by the layer itself.
    EXPECT_EQ(DTSendMessage(160, 1, big.data(), 1, nullptr, 0, 0), -1);
    ConnPtr c = fake.Conn(ch);
    c->ConnMode &= ~CM_OSP;
    EXPECT_EQ(DTOSPSendMessage(fake.Prot(), c, big.data(), 1, nullptr, 0, 0), -1);
    c->ConnMode |= CM_OSP;
    // No descriptor for the block (its list element), no memory for the block itself (after the
    // element and its record); none kept from earlier blocks.
    qvdt::DrainRecycledRecords();
    qvdt::FailAllocationAfter(1);
    EXPECT_EQ(DTSendMessage(160, ch, big.data(), 981 - 100, nullptr, 0, 1), -2);
    qvdt::DrainRecycledRecords();
    qvdt::FailAllocationAfter(3);
    EXPECT_EQ(DTSendMessage(160, ch, big.data(), 981 - 100, nullptr, 0, 1), -3);
    qvdt::FailAllocationAfter(0);
    EXPECT_EQ(DTSendMessage(160, ch, big.data(), 981 - 100, nullptr, 0, 1), 0);
}

// The 16-bit block length bounds a block even when the socket would take more.
TEST_F(OSPChannel, BlocksStayWithinTheSixteenBitLength) {
    const DTDWORD ch = ClientChannel(3, CM_OSPNGSR);
    fake.Conn(1)->MaxPacketSize = 100000;
    std::string big(65524, 'x');
    EXPECT_EQ(DTSendMessage(160, ch, big.data(), 65524, nullptr, 0, -1), -6);
    EXPECT_EQ(DTSendMessage(160, ch, big.data(), 65523, nullptr, 0, -1), 0);
    char m[] = "m";
    EXPECT_EQ(DTSendMessage(160, ch, m, 1, nullptr, 0, 0), 0);  // does not fit the full block: a new one
    ASSERT_EQ(fake.written.size(), 2u);
    EXPECT_EQ(WordAt(fake.written[0].second, 0), 0xFFFFu);
    EXPECT_EQ(fake.written[0].second.size(), 65543u);
    EXPECT_EQ(fake.written[1].second, Block({{DataPacketMsg, 3, "m"}}));
}

TEST_F(OSPChannel, FirstUseOfAChannelIsTraced) {
    const DTDWORD ch = ClientChannel(4, CM_OSPNGSR);
    fake.Conn(ch)->TimeOpen = 5;
    char m[] = "m";
    DTSendMessage(160, ch, m, 1, nullptr, 0, -1);
    DTSendMessage(160, ch, m, 1, nullptr, 0, -1);
    EXPECT_EQ(fake.Conn(ch)->TimeOpen, 0u);
    int used = 0;
    for (const std::string& line : TraceCapture::flow) used += line.find("XXXX:CH USED") != std::string::npos;
    EXPECT_EQ(used, 1);
}

// Blocks with send parameters, and the back end's control blocks (a parameter length without
// parameters), are never joined; messages after them start a block of their own.
TEST_F(OSPChannel, BlocksWithSendParametersAreNeverJoined) {
    const DTDWORD ch = ClientChannel(2, CM_OSPNGSR);
    ConnPtr socket = fake.Conn(1);
    SndPtr control = DTNewSnd(socket, 0);
    const std::string alive = Control({SOCKET_ALIVE_ID, 0});
    control->Data = std::malloc(alive.size());
    std::memcpy(control->Data, alive.data(), alive.size());
    control->DataLen = static_cast<DTDWORD>(alive.size());
    control->ParamsLen = 1;
    control->Status = 1;
    char m[] = "hi";
    char params[] = "P";
    EXPECT_EQ(DTSendMessage(160, ch, m, 2, nullptr, 0, -1), 0);
    EXPECT_EQ(DTSendMessage(160, ch, m, 2, params, 1, -1), 0);
    EXPECT_EQ(DTSendMessage(160, ch, m, 2, nullptr, 0, -1), 0);
    EXPECT_EQ(socket->NumSnd, 4u);
    DTIdle();
    ASSERT_EQ(fake.written.size(), 4u);
    EXPECT_EQ(fake.written[0].second, alive);
    const std::string one = Block({{DataPacketMsg, 2, "hi"}});
    EXPECT_EQ(fake.written[1].second, one);
    EXPECT_EQ(fake.written[2].second, one);
    EXPECT_EQ(fake.written[3].second, one);
}

TEST_F(OSPChannel, ChannelTypesAndPacketTypes) {
    const struct {
        ChannelTypeEnum g;
        FlowTypeEnum flow;
        int swap;
        DTDWORD mode;
        DTUWORD sends;
    } cases[] = {
        {NGChannel, SendFlow, 0, 0x90000, DataPacketMsg},  {NGChannel, RecvFlow, 0, 0x110000, DataPacketMsg},
        {GChannel, SendFlow, 0, 0x30000, DataPacketReq},   {GChannel, RecvFlow, 0, 0x50000, DataPacketRes},
        {GChannel, SRFlow, 0, 0x210000, DataPacketMsg},    {NGChannel, SRFlow, 1, 0x210000, DataPacketMsg},
        {NGChannel, SendFlow, 1, 0x110000, DataPacketMsg}, {GChannel, SendFlow, 1, 0x50000, DataPacketRes},
        {GChannel, RecvFlow, 1, 0x30000, DataPacketReq},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DTOSPBuildChannelType(c.g, c.flow, c.swap), c.mode) << c.g << c.flow << c.swap;
        ConnRec conn{};
        conn.ConnMode = c.mode;
        EXPECT_EQ(DTOSPMakePacketType(&conn), c.sends);
    }
    ConnRec none{};
    none.ConnMode = CM_OSP;
    EXPECT_EQ(DTOSPMakePacketType(&none), 0);
}

// Which packet types each kind of channel accepts.
TEST_F(OSPChannel, AcceptedPacketTypes) {
    const struct {
        DTDWORD mode;
        std::vector<PacketTypeEnum> accepted;
    } cases[] = {
        {CM_OSPNGSR, {DataPacketMsg}},   {CM_OSPGRECV, {DataPacketReq}}, {CM_OSPNGSEND, {DataPacketMsg}},
        {CM_OSPNGRECV, {DataPacketMsg}}, {CM_OSPGSEND, {DataPacketRes}},
    };
    DTDWORD number = 1;
    for (const auto& c : cases) {
        const DTDWORD ch = ClientChannel(number++, c.mode);
        for (PacketTypeEnum t : {FlowPacket, DataPacketReq, DataPacketRes, DataPacketMsg}) {
            ConnPtr found = nullptr;
            const bool want = std::find(c.accepted.begin(), c.accepted.end(), t) != c.accepted.end();
            EXPECT_EQ(CheckOSPPacketType(fake.Conn(1), ch, t, &found), want ? 1 : 0) << c.mode << " " << t;
            EXPECT_EQ(found, fake.Conn(ch));
        }
    }
    ConnPtr found = fake.Conn(1);
    EXPECT_EQ(CheckOSPPacketType(fake.Conn(1), 77 * 65536 + 1, DataPacketMsg, &found), 0);
    EXPECT_EQ(found, nullptr);
}

TEST_F(OSPChannel, PeerOpensAnAcknowledgedChannel) {
    const DTDWORD socket = ServerSocket();
    fake.Conn(socket)->LastCHIDUsed = 6;
    DTRun();  // the socket's own established event
    Recorder::seen.clear();
    ManualClock clock(1700000123);
    Arrive(socket, Control({OSP_OPEN_CHANNEL_REQ_ID, GChannel, SendFlow}));
    const DTDWORD id = 7 * 65536 + socket;
    ConnPtr ch = fake.Conn(id);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->ConnMode, CM_OSP | CM_OSPGRECV);
    EXPECT_EQ(ch->Status, DT_CONN_NEGOTIATE);
    EXPECT_EQ(ch->ParentConn, fake.Conn(socket));
    EXPECT_EQ(ch->Type, DT_SERVER_SIDE);
    EXPECT_EQ(ch->Multiplexed, 1);
    EXPECT_EQ(ch->TimeOpen, 1700000123u);
    EXPECT_EQ(ch->GhostConnection, 1);
    ASSERT_EQ(Ic::sent.size(), 1u);
    OSPOpenChannelResRec res{};
    ASSERT_EQ(DTGetOSPOpenChannelRes(&res, Ic::sent[0].second.data(), static_cast<DTDWORD>(Ic::sent[0].second.size())), 0);
    EXPECT_EQ(res.ResultCode, OpenChNormal);
    EXPECT_EQ(res.ChannelID, 7);
    EXPECT_EQ(res.GChannel, GChannel);
    EXPECT_EQ(res.FlowSource, SendFlow);
    EXPECT_EQ(res.GAckTimeOut, 15);
    // The established event follows the answer; the dispatch makes the channel visible.
    DTRun();
    ASSERT_FALSE(Recorder::seen.empty());
    EXPECT_EQ(Recorder::seen[0].type, DT_EVENT_ESTABLISHED);
    EXPECT_EQ(Recorder::seen[0].connID, id);
    EXPECT_EQ(ch->GhostConnection, 0);
}

TEST_F(OSPChannel, OpenAnswerThatCannotBeSentLeavesNoEvent) {
    const DTDWORD socket = ServerSocket();
    DTRun();
    Recorder::seen.clear();
    Ic::answer = -1;
    Arrive(socket, Control({OSP_OPEN_CHANNEL_REQ_ID, NGChannel, RecvFlow}));
    ConnPtr ch = fake.Conn(65536 + socket);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->Status, DT_CONN_NEGOTIATE);
    DTRun();
    EXPECT_TRUE(Recorder::seen.empty());
}

TEST_F(OSPChannel, PeerClosesChannels) {
    const DTDWORD socket = ServerSocket();
    Arrive(socket, Control({OSP_OPEN_CHANNEL_REQ_ID, NGChannel, SRFlow}));
    DTRun();
    Recorder::seen.clear();
    Ic::sent.clear();
    const DTDWORD id = 65536 + socket;

    Arrive(socket, Control({OSP_CLOS_CHANNEL_REQ_ID, 1, CloseChNormal}));
    EXPECT_EQ(fake.Conn(id)->Status, DT_CONN_BROKEN);
    ASSERT_EQ(Ic::sent.size(), 1u);
    EXPECT_EQ(Ic::PDU(0), static_cast<uint32_t>(OSP_CLOS_CHANNEL_RES_ID));
    EXPECT_EQ(WordAt(Ic::sent[0].second, 24), 1u);
    DTRun();
    ASSERT_FALSE(Recorder::seen.empty());
    EXPECT_EQ(Recorder::seen[0].type, DT_EVENT_BROKEN);
    EXPECT_EQ(Recorder::seen[0].connID, id);

    // Channel 0 and an unknown channel: a protocol error, no close response.
    for (uint32_t number : {0u, 9u}) {
        Ic::sent.clear();
        Arrive(socket, Control({OSP_CLOS_CHANNEL_REQ_ID, number, CloseChNormal}));
        ASSERT_EQ(Ic::sent.size(), 1u) << number;
        EXPECT_EQ(Ic::PDU(0), static_cast<uint32_t>(OSP_PROTOCOL_ERROR_ID));
        EXPECT_EQ(WordAt(Ic::sent[0].second, 24), number);
        EXPECT_EQ(WordAt(Ic::sent[0].second, 28), static_cast<uint32_t>(PEChannelAlreadyClose));
    }
}

// Control PDUs the core does not serve, and packets that are no control PDU on channel 0.
TEST_F(OSPChannel, UnknownControlPackets) {
    const DTDWORD socket = ServerSocket();
    const struct {
        const char* name;
        std::string block;
        ProtocolErrorCode code;
    } cases[] = {
        {"socket-open request", Control({SOCKET_OPEN_REQ_ID, 1, 0, 0, 0, 0, 0, 0}), PEUnknownPDU},
        {"identifier 99", Control({99}), PEUnknownPDU},
        {"flow packet without identifier", Block({{FlowPacket, 0, "ab"}}), PEUnknownPDU},
        {"data packet on channel 0", Block({{DataPacketMsg, 0, "abcd"}}), PEUnknownPacketType},
    };
    for (const auto& c : cases) {
        Ic::sent.clear();
        Arrive(socket, c.block);
        ASSERT_EQ(Ic::sent.size(), 1u) << c.name;
        EXPECT_EQ(Ic::PDU(0), static_cast<uint32_t>(OSP_PROTOCOL_ERROR_ID)) << c.name;
        EXPECT_EQ(WordAt(Ic::sent[0].second, 24), 0u) << c.name;
        EXPECT_EQ(WordAt(Ic::sent[0].second, 28), static_cast<uint32_t>(c.code)) << c.name;
        EXPECT_TRUE(DTIsConnOnLine(160, socket) || fake.Conn(socket)->Status != DT_CONN_BROKEN) << c.name;
    }
    // Known PDUs that need no answer.
    Ic::sent.clear();
    for (const std::string& b : {Control({SOCKET_ALIVE_ID, 0}), Control({OSP_PROTOCOL_ERROR_ID, 1, 5}),
                                 Control({OSP_OPEN_CHANNEL_RES_ID, 0, 1, 0, 15, 1}), Control({OSP_CLOS_CHANNEL_RES_ID, 1})})
        Arrive(socket, b);
    EXPECT_TRUE(Ic::sent.empty());
    int recv = 0;
    for (const std::string& line : TraceCapture::flow) recv += line.find("-RECV:") != std::string::npos;
    EXPECT_EQ(recv, 4);
}

TEST_F(OSPChannel, BadDataPacketsEndTheBlock) {
    const DTDWORD ch = ClientChannel(2, CM_OSPNGSR);
    const struct {
        const char* name;
        std::string block;
        std::vector<std::string> delivered;
        uint32_t errorChannel;
    } cases[] = {
        {"unknown channel first", Block({{DataPacketMsg, 5, "x"}, {DataPacketMsg, 2, "y"}}), {}, 5},
        {"unknown channel in the middle",
         Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 5, "x"}, {DataPacketMsg, 2, "b"}}),
         {std::to_string(ch) + ":a"},
         5},
        {"type the channel does not accept", Block({{DataPacketReq, 2, "r"}, {DataPacketMsg, 2, "y"}}), {}, 2},
        {"type no packet has", Block({{126, 2, "q"}}), {}, 2},
    };
    for (const auto& c : cases) {
        Recorder::seen.clear();
        Ic::sent.clear();
        TraceCapture::Clear();
        DTSetDebugLevel(4);
        Arrive(1, c.block);
        EXPECT_TRUE(Ic::sent.empty()) << c.name;  // the receipt walk refuses nothing
        DTRun();
        EXPECT_EQ(DataSeen(), c.delivered) << c.name;
        ASSERT_EQ(Ic::sent.size(), 1u) << c.name;
        EXPECT_EQ(WordAt(Ic::sent[0].second, 24), c.errorChannel) << c.name;
        EXPECT_EQ(WordAt(Ic::sent[0].second, 28), static_cast<uint32_t>(PEUnknownPacketType)) << c.name;
        EXPECT_EQ(TraceCapture::Count("DTSplitOSPMessage: ERROR -1"), 1) << c.name;
        EXPECT_EQ(fake.Conn(1)->Status, DT_CONN_OPEN) << c.name;
    }
}

TEST_F(OSPChannel, ControlThenDataDeliversNothing) {
    ClientChannel(2, CM_OSPNGSR);
    Arrive(1, Block({{FlowPacket, 0, W({SOCKET_ALIVE_ID, 0})}, {DataPacketMsg, 2, "data"}}));
    DTRun();
    EXPECT_TRUE(DataSeen().empty());
    EXPECT_TRUE(Ic::sent.empty());
}

TEST_F(OSPChannel, DataPacketsAreDeliveredUnderTheirChannels) {
    const DTDWORD two = ClientChannel(2, CM_OSPNGSR);
    const DTDWORD three = ClientChannel(3, CM_OSPNGRECV);
    Arrive(1, Block({{DataPacketMsg, 2, "one"}, {DataPacketMsg, 3, ""}, {DataPacketMsg, 2, "three"}}));
    DTRun();
    EXPECT_EQ(DataSeen(), (std::vector<std::string>{std::to_string(two) + ":one", std::to_string(three) + ":",
                                                     std::to_string(two) + ":three"}));
}

// With many channels open, a block that holds a refused packet followed by a flood of packets
// for unknown channels costs both walks two packets, and no lookup rebuilds the connection hash.
TEST_F(OSPChannel, RefusedPacketEndsBothWalksOfAFloodedBlock) {
    constexpr DTDWORD kChannels = 1500;
    for (DTDWORD n = 1; n <= kChannels; ++n) ASSERT_GE(ClientChannel(n, CM_OSPNGSR), 0);
    const DTDWORD one = 65536 + 1;
    ASSERT_NE(DTGetConnFromID(160, one), nullptr);  // the hash learns the channels numbered by the back end
    struct Case {
        const char* name;
        Pkt refused;
    } cases[] = {
        {"unknown channel", {DataPacketMsg, 3000, "x"}},
        {"type the channel does not take", {DataPacketReq, 7, "x"}},
        {"type no packet has", {9, 7, "x"}},
    };
    for (const Case& c : cases) {
        std::vector<Pkt> packets{{DataPacketMsg, 1, "a"}, c.refused};
        // A 32 KB block: the rest of it names channels nobody opened.
        for (uint32_t n = 0; n < 2500; ++n) packets.push_back({DataPacketMsg, 2000 + n, "z"});
        const std::string block = Block(packets);
        ASSERT_LE(block.size(), 32768u);
        Recorder::seen.clear();
        Ic::sent.clear();
        TraceCapture::Clear();
        EXPECT_EQ(DTParseOSPBlock(fake.Conn(1), const_cast<char*>(block.data()), static_cast<DTDWORD>(block.size())),
                  -1)
            << c.name;
        EXPECT_EQ(TraceCapture::Count("DTSplitOSPMessage (BlockLen"), 2) << c.name;
        EXPECT_TRUE(Ic::sent.empty()) << c.name;  // the peer is told once, by the dispatch
        fake.Receive(1, block);
        DTRun();
        EXPECT_EQ(DataSeen(), std::vector<std::string>{std::to_string(one) + ":a"}) << c.name;
        EXPECT_EQ(TraceCapture::Count("DTSplitOSPMessage (BlockLen"), 4) << c.name;
        ASSERT_EQ(Ic::sent.size(), 1u) << c.name;
        EXPECT_EQ(WordAt(Ic::sent[0].second, 24), c.refused.channel) << c.name;
        EXPECT_EQ(WordAt(Ic::sent[0].second, 28), static_cast<uint32_t>(PEUnknownPacketType)) << c.name;
        EXPECT_EQ(TraceCapture::Count("HASH RELOAD"), 0) << c.name;
        EXPECT_EQ(fake.Conn(1)->Status, DT_CONN_OPEN) << c.name;
    }
}

// A block whose lengths do not add up is refused by both walks and dropped at dispatch; the
// socket stays open and the next block is delivered.
TEST_F(OSPChannel, MalformedBlockIsDroppedAndTheSocketStays) {
    const DTDWORD ch = ClientChannel(2, CM_OSPNGSR);
    DTSetDebugLevel(4);
    std::string bad = Block({{DataPacketMsg, 2, "abc"}});
    bad.replace(16, 4, W({40}));  // the packet claims more than the block holds
    EXPECT_EQ(DTParseOSPBlock(fake.Conn(1), bad.data(), static_cast<DTDWORD>(bad.size())), -1);
    fake.Receive(1, bad);
    Arrive(1, Block({{DataPacketMsg, 2, "next"}}));
    DTRun();
    EXPECT_EQ(DataSeen(), std::vector<std::string>{std::to_string(ch) + ":next"});
    EXPECT_EQ(TraceCapture::Count("DTSplitOSPMessage: ERROR -1"), 1);
    EXPECT_EQ(fake.Conn(1)->Status, DT_CONN_OPEN);
    EXPECT_TRUE(Ic::sent.empty());
}

// An empty block delivers nothing and reads nothing past its header.
TEST_F(OSPChannel, EmptyBlockDeliversNothing) {
    ClientChannel(2, CM_OSPNGSR);
    DTSetDebugLevel(4);
    Arrive(1, W({0, 0}));
    DTRun();
    EXPECT_TRUE(DataSeen().empty());
    EXPECT_EQ(TraceCapture::Count("DTSplitOSPMessage: ERROR"), 0);
    EXPECT_TRUE(Ic::sent.empty());
}

// One packet out at a time; the check of an acknowledgement on receipt and again at delivery
// each release the next waiting message.
TEST_F(OSPChannel, AcknowledgedChannelReleasesOneMessagePerCheck) {
    const DTDWORD ch = ClientChannel(4, CM_OSPGSEND);
    ConnPtr c = fake.Conn(ch);
    ConnPtr socket = fake.Conn(1);
    for (const char* m : {"m1", "m2", "m3"}) EXPECT_EQ(DTSendMessage(160, ch, const_cast<char*>(m), 2, nullptr, 0, -1), 0);
    EXPECT_EQ(c->AckWaiting, 1u);
    EXPECT_EQ(c->NumSnd, 2u);
    DTIdle();
    ASSERT_EQ(fake.written.size(), 1u);
    EXPECT_EQ(fake.written[0].second, Block({{DataPacketReq, 4, "m1"}}));

    std::string ack = Block({{DataPacketRes, 4, "ok"}});
    DTParseOSPBlock(socket, ack.data(), static_cast<DTDWORD>(ack.size()));
    EXPECT_EQ(c->AckWaiting, 1u);
    DTIdle();
    ASSERT_EQ(fake.written.size(), 2u);
    EXPECT_EQ(fake.written[1].second, Block({{DataPacketReq, 4, "m2"}}));
    EXPECT_EQ(c->NumSnd, 1u);

    fake.Receive(1, ack);
    DTRun();
    EXPECT_EQ(DataSeen(), std::vector<std::string>{std::to_string(ch) + ":ok"});
    DTIdle();
    ASSERT_EQ(fake.written.size(), 3u);
    EXPECT_EQ(fake.written[2].second, Block({{DataPacketReq, 4, "m3"}}));
    EXPECT_EQ(c->NumSnd, 0u);
    EXPECT_EQ(DTOSPFlushGChannel(fake.Prot(), c), -1);  // nothing left to send
}

// A message refused as too large does not leave the channel waiting for an acknowledgement.
TEST_F(OSPChannel, RefusedMessageLeavesAcknowledgedChannelFree) {
    const DTDWORD ch = ClientChannel(4, CM_OSPGSEND);
    ASSERT_EQ(DTSetMaxPacketSize(160, 1, 100), 0);
    std::string big(81, 'x');
    EXPECT_EQ(DTSendMessage(160, ch, big.data(), 81, nullptr, 0, -1), -6);
    EXPECT_EQ(fake.Conn(ch)->AckWaiting, 0u);
    EXPECT_EQ(DTSendMessage(160, ch, big.data(), 80, nullptr, 0, 0), 0);
    ASSERT_EQ(fake.written.size(), 1u);
    EXPECT_EQ(fake.Conn(ch)->AckWaiting, 1u);
    // The queue on the channel: no descriptor, no copy of the message (none kept from earlier
    // blocks).
    qvdt::DrainRecycledRecords();
    qvdt::FailAllocationAfter(1);
    EXPECT_EQ(DTSendMessage(160, ch, big.data(), 1, nullptr, 0, 0), -7);
    qvdt::DrainRecycledRecords();
    qvdt::FailAllocationAfter(3);
    EXPECT_EQ(DTSendMessage(160, ch, big.data(), 1, nullptr, 0, 0), -8);
    qvdt::FailAllocationAfter(0);
    EXPECT_EQ(DTSendMessage(160, ch, big.data(), 1, nullptr, 0, 0), 0);
    // The refused ones left nothing to send.
    int ready = 0;
    for (DTLPtr e = fake.Conn(ch)->LSnd; e != nullptr; e = e->NextList) ready += static_cast<SndPtr>(e->Data)->Status == 1;
    EXPECT_EQ(ready, 1);
}

std::string ProbeData(uint64_t sentAt, uint32_t delay) {
    std::string d(32, '\0');
    std::memcpy(d.data(), &sentAt, sizeof sentAt);
    const std::string w = W({delay});
    d.replace(16, 4, w);
    return d;
}

TEST_F(OSPChannel, ProbeEchoOnAServerSocketMeasuresTheRoundTrip) {
    ManualClock clock(1700000000, 0);
    const DTDWORD socket = ServerSocket();
    const uint64_t now = OSPGetMilliSecs();
    for (uint64_t back : {37u, 50u, 20u})
        Arrive(socket, Block({{FlowPacket, 0, W({OSP_PROBE_ID}) + ProbeData(now - back, 9)}}));
    ConnPtr s = fake.Conn(socket);
    EXPECT_EQ(s->MinProbeTime, 20u);
    EXPECT_EQ(s->MaxProbeTime, 50u);
    EXPECT_EQ(s->TotProbeTime, 107u);
    EXPECT_EQ(s->NumProbe, 3u);
    EXPECT_TRUE(Ic::sent.empty());
    EXPECT_EQ(TraceCapture::Count("DTOSP: Probe TIME 37 ms Recv Delay 9 ms"), 1);
}

TEST_F(OSPChannel, ProbeOnAClientSocketIsEchoed) {
    ASSERT_EQ(DTOpenConnection(160, nullptr, CM_OSP), 1);
    const std::string data = ProbeData(0x0102030405060708ULL, 25);
    Arrive(1, Block({{FlowPacket, 0, W({OSP_PROBE_ID}) + data}}));
    Arrive(1, Block({{FlowPacket, 0, W({OSP_PROBE_ID}) + ProbeData(1, 5)}}));
    ProtPtr p = fake.Prot();
    EXPECT_EQ(p->MinRecvDelay, 5u);
    EXPECT_EQ(p->MaxRecvDelay, 25u);
    EXPECT_EQ(p->TotRecvDelay, 30u);
    EXPECT_EQ(p->NumRecvDelay, 2u);
    ASSERT_EQ(Ic::sent.size(), 2u);
    EXPECT_EQ(Ic::sent[0].first, 1);
    EXPECT_EQ(Ic::sent[0].second, Block({{FlowPacket, 0, W({OSP_PROBE_ID}) + data}}));
    EXPECT_EQ(Ic::sent[0].second.size(), 56u);
}

TEST_F(OSPChannel, ChannelNumbersSkipZeroOverManyOpensAndCloses) {
    const DTDWORD socket = ServerSocket();
    DTRun();
    std::string open = Control({OSP_OPEN_CHANNEL_REQ_ID, NGChannel, SRFlow});
    ConnPtr s = fake.Conn(socket);
    DTSetDebugLevel(11);  // no lines kept: the loop is long
    DTEnableFC(0);
    int zero = 0;
    for (long i = 0; i < 65536; ++i) {
        Ic::sent.clear();
        DTMangOSPMessage(s, open.data() + 8, static_cast<DTDWORD>(open.size() - 8), 0);
        const uint32_t number = WordAt(Ic::sent.at(0).second, 28);
        zero += number == 0;
        std::string close = Control({OSP_CLOS_CHANNEL_REQ_ID, number, CloseChNormal});
        DTMangOSPMessage(s, close.data() + 8, static_cast<DTDWORD>(close.size() - 8), 0);
        DTRun();  // dispatches the events; the closed channel is disposed
    }
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(s->LastCHIDUsed, 1);  // 65536 numbers handed out: 1..65535, then 1 again
}

// A socket whose every channel number is taken answers the next open with no resources, at once,
// and keeps no record for it.
TEST_F(OSPChannel, FullSocketRefusesTheNextChannel) {
    const DTDWORD socket = ServerSocket();
    ProtPtr p = fake.Prot();
    ConnPtr s = fake.Conn(socket);
    for (DTDWORD n = 1; n <= 65535; ++n) {
        ConnPtr c = DTNewConn(p, DT_SERVER_SIDE);
        c->ConnID = n * 65536 + socket;
        c->Status = DT_CONN_NEGOTIATE;
        c->Multiplexed = 1;
        c->ParentConn = s;
    }
    const DTDWORD before = DTGetNumElems(p->LConn);
    std::string open = Control({OSP_OPEN_CHANNEL_REQ_ID, GChannel, SendFlow});
    Arrive(socket, open);
    ASSERT_EQ(Ic::sent.size(), 1u);
    OSPOpenChannelResRec res{};
    ASSERT_EQ(DTGetOSPOpenChannelRes(&res, Ic::sent[0].second.data(), static_cast<DTDWORD>(Ic::sent[0].second.size())), 0);
    EXPECT_EQ(res.ResultCode, OpenChNoResources);
    EXPECT_EQ(DTGetNumElems(p->LConn), before);
    EXPECT_EQ(MakeMPConnID(p, s), -1);
    // One number freed: it is found again.
    fake.Conn(300 * 65536 + socket)->ConnID = 0;
    EXPECT_EQ(MakeMPConnID(p, s), 300 * 65536 + socket);
}

TEST_F(OSPChannel, ChannelLookupAndControlSends) {
    const DTDWORD ch = ClientChannel(6, CM_OSPNGSR);
    ProtPtr p = fake.Prot();
    EXPECT_EQ(FindMPConnID(p, fake.Conn(1), 6), fake.Conn(ch));
    EXPECT_EQ(FindMPConnID(p, fake.Conn(1), 7), nullptr);
    EXPECT_EQ(FindMPConnID(p, fake.Conn(1), 0), nullptr);
    unsigned long sent = 0;
    char b[] = "x";
    EXPECT_EQ(IcSendOSPMsg(nullptr, b, 1, &sent, 0), -1);
    EXPECT_EQ(IcSendOSPMsg(fake.Conn(1), b, 1, &sent, 0), 0);
    p->IcSendMsgProc = nullptr;
    EXPECT_EQ(IcSendOSPMsg(fake.Conn(1), b, 1, &sent, 0), -1);
    // A protocol error about a channel goes out on its socket.
    p->IcSendMsgProc = Ic::Proc;
    Ic::sent.clear();
    OSPProtocolErrorDetected(fake.Conn(ch), 6, PEBadPacking);
    ASSERT_EQ(Ic::sent.size(), 1u);
    EXPECT_EQ(Ic::sent[0].first, 1);
    EXPECT_EQ(Ic::sent[0].second, Control({OSP_PROTOCOL_ERROR_ID, 6, PEBadPacking}));
}

}  // namespace

// --- The walks with tracing off --------------------------------------------------------------
// Untraced, a block is checked in one pass on receipt and the dispatch passes over its plain data
// packets without the split; traced, the split walks every packet both times. Both must come to
// the same: what is delivered, what the peer is told, the channels marked used, the block notices.

namespace {

struct Notice {
    static std::vector<std::string> seen;
    static std::function<void()> hook;
    static void Proc(DTDWORD ConnID, DTUWORD packets, DTUWORD blockLen) {
        seen.push_back(std::to_string(ConnID) + "/" + std::to_string(packets) + "/" + std::to_string(blockLen));
        if (hook) hook();
    }
};
std::vector<std::string> Notice::seen;
std::function<void()> Notice::hook;

struct Outcome {
    DTDWORD parsed = 0;
    bool sound = false;
    std::vector<std::string> data, sent, notices;
    int used = 0;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Outcome& r) {
    o << "parsed " << r.parsed << (r.sound ? " sound" : " unsound") << " used " << r.used << " data";
    for (const auto& d : r.data) o << " [" << d << "]";
    o << " sent " << r.sent.size() << " notices";
    for (const auto& n : r.notices) o << " " << n;
    return o;
}

struct WalkCase {
    const char* name;
    std::string block;
};

}  // namespace

class OSPChannelWalks : public OSPChannel {
protected:
    void TearDown() override {
        Notice::seen.clear();
        Notice::hook = nullptr;
        OSPChannel::TearDown();
    }
    // A fresh transport with the channels below, tracing at 3 and nothing recorded yet.
    void Afresh() {
        TearDown();
        SetUp();
        Channels();
        DTSetDebugLevel(3);
        Recorder::seen.clear();
    }
    // A block on socket 1, checked on receipt or left to the split's walk, and the pass.
    void Walk(bool checked, const std::string& block) {
        if (checked)
            ArriveChecked(1, block);
        else
            Arrive(1, block);
        DTRun();
    }
    // Channels on client socket 1: 2 takes messages both ways (used before), 3 receives
    // messages, 5 receives requests, 4 sends requests and waits (one message out), 6 takes
    // messages but was never used.
    void Channels() {
        ClientChannel(2, CM_OSPNGSR);
        ClientChannel(3, CM_OSPNGRECV);
        ClientChannel(5, CM_OSPGRECV);
        const DTDWORD four = ClientChannel(4, CM_OSPGSEND);
        const DTDWORD six = ClientChannel(6, CM_OSPNGSR);
        fake.Conn(six)->TimeOpen = 5;
        for (const char* m : {"m1", "m2"}) DTSendMessage(160, four, const_cast<char*>(m), 2, nullptr, 0, -1);
        DTIdle();
        fake.written.clear();
        DTSetNotifBlockProc(Notice::Proc);
    }
    // One block through both walks, traced or not, on a transport set up afresh.
    Outcome Walk(const std::string& block, bool traced) {
        TearDown();
        SetUp();
        Channels();
        DTSetDebugLevel(traced ? 0 : 3);
        Recorder::seen.clear();
        Ic::sent.clear();
        TraceCapture::flow.clear();
        Outcome r;
        std::string copy = block;
        r.parsed = qvdt::ParseOSPBlock(fake.Conn(1), copy.data(), static_cast<DTDWORD>(copy.size()), &r.sound);
        fake.Receive(1, block);
        if (r.sound) DT->LRcvLast->ElemType = qvdt::kSoundOSPBlock;
        DTRun();
        r.data = DataSeen();
        for (const auto& [id, bytes] : Ic::sent) r.sent.push_back(std::to_string(id) + ":" + bytes);
        for (const auto& [id, bytes] : fake.written) r.sent.push_back("w" + std::to_string(id) + ":" + bytes);
        r.notices = Notice::seen;
        for (const std::string& line : TraceCapture::flow) r.used += line.find("XXXX:CH USED") != std::string::npos;
        return r;
    }
};

TEST_F(OSPChannelWalks, UntracedWalksDeliverAndRefuseAsTracedOnes) {
    const std::string alive = W({SOCKET_ALIVE_ID, 0});
    std::string overrun = Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 2, "abc"}});
    overrun.replace(8 + 13 + 8, 4, W({40}));  // the second packet claims more than the block holds
    std::string tooMany = Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 2, "b"}});
    tooMany.replace(4, 4, W({3}));
    std::string tooFew = Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 2, "b"}});
    tooFew.replace(4, 4, W({1}));  // bytes left after the packets counted
    std::string longer = Block({{DataPacketMsg, 2, "a"}});
    longer.replace(0, 4, W({100}));
    std::string cut = Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 2, "b"}});
    cut.resize(cut.size() - 5);  // the last packet's header cut short
    cut.replace(0, 4, W({static_cast<uint32_t>(cut.size() - 8)}));
    const WalkCase cases[] = {
        {"plain packets of three channels", Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 3, ""}, {DataPacketReq, 5, "r"},
                                                   {DataPacketMsg, 2, "c"}})},
        {"type the channel does not take", Block({{DataPacketMsg, 2, "a"}, {DataPacketReq, 2, "x"}, {DataPacketMsg, 2, "c"}})},
        {"unknown channel", Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 9, "x"}, {DataPacketMsg, 2, "c"}})},
        {"type no packet has", Block({{DataPacketMsg, 2, "a"}, {9, 2, "x"}, {DataPacketMsg, 2, "c"}})},
        {"type zero", Block({{0, 2, "x"}, {DataPacketMsg, 2, "c"}})},
        {"type zero on channel 0", Block({{0, 0, "x"}, {DataPacketMsg, 2, "c"}})},
        {"flow packet on a data channel", Block({{DataPacketMsg, 2, "a"}, {FlowPacket, 2, "f"}, {DataPacketMsg, 2, "c"}})},
        {"control packet after data", Block({{DataPacketMsg, 2, "a"}, {FlowPacket, 0, alive}, {DataPacketMsg, 2, "c"}})},
        {"data packet on channel 0", Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 0, "x"}, {DataPacketMsg, 2, "c"}})},
        {"acknowledgement among data", Block({{DataPacketMsg, 2, "a"}, {DataPacketRes, 4, "ok"}, {DataPacketMsg, 2, "c"}})},
        {"first packets of a channel", Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 6, "new"}, {DataPacketMsg, 6, "again"}})},
        // Words that differ from the packet before only above their 16 bits name the same type and channel.
        {"type and channel words with high bits", Block({{DataPacketMsg, 2, "a"}, {0x10000 | DataPacketMsg, 2, "b"},
                                                         {DataPacketMsg, 0x30002, "c"}, {0x10000 | DataPacketReq, 2, "x"}})},
        {"empty block", W({0, 0})},
        {"packet longer than the block", overrun},
        {"more packets counted than there are", tooMany},
        {"fewer packets counted than there are", tooFew},
        {"block length past the bytes", longer},
        {"packet header cut short", cut},
        {"shorter than a block header", W({0})},
    };
    for (const WalkCase& c : cases) {
        const Outcome traced = Walk(c.block, true);
        const Outcome untraced = Walk(c.block, false);
        EXPECT_EQ(untraced, traced) << c.name;
    }
    // The table means something: the plain block is delivered whole, with one block notice; the
    // refused ones stop at the refusal and tell the peer; the malformed ones deliver nothing.
    const Outcome plain = Walk(cases[0].block, false);
    EXPECT_TRUE(plain.sound);
    EXPECT_EQ(plain.data.size(), 4u);
    EXPECT_EQ(plain.notices.size(), 1u);
    EXPECT_TRUE(plain.sent.empty());
    const Outcome refused = Walk(cases[1].block, false);
    EXPECT_EQ(refused.data.size(), 1u);
    EXPECT_EQ(refused.sent.size(), 1u);
    const Outcome first = Walk(cases[10].block, false);
    EXPECT_EQ(first.data.size(), 3u);
    EXPECT_EQ(first.used, 1);
    const Outcome high = Walk(cases[11].block, false);
    EXPECT_EQ(high.data.size(), 3u);
    EXPECT_EQ(high.sent.size(), 1u);
    for (size_t i = 13; i < std::size(cases); ++i) {
        const Outcome bad = Walk(cases[i].block, false);
        EXPECT_FALSE(bad.sound) << cases[i].name;
        EXPECT_EQ(bad.parsed, -1) << cases[i].name;
        EXPECT_TRUE(bad.data.empty()) << cases[i].name;
        EXPECT_TRUE(bad.sent.empty()) << cases[i].name;
    }
}

// A channel disposed of during the delivery of its block (by an interposer, or by the host's
// block notice) and its number given at once to a new channel: the rest of the block is checked
// against the new channel, as a fresh lookup finds it, never against the freed record (which the
// address sanitizer catches).
TEST_F(OSPChannelWalks, ChannelDisposedAndItsNumberReusedMidBlock) {
    const std::string block = Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 2, "b"}, {DataPacketMsg, 2, "c"}});
    const DTDWORD id = 2 * 65536 + 1;
    struct Case {
        const char* name;
        bool inNotice;
        DTDWORD newMode;
        size_t delivered;  // the new channel takes the rest, or refuses it
    } cases[] = {
        {"interposer, reopened taking messages", false, CM_OSPNGRECV, 3},
        {"interposer, reopened sending requests", false, CM_OSPGSEND, 1},
        {"block notice, reopened taking messages", true, CM_OSPNGRECV, 3},
        {"block notice, reopened sending requests", true, CM_OSPGSEND, 1},
    };
    for (const Case& c : cases) {
        Outcome runs[2];
        for (bool traced : {true, false}) {
            bool done = false;
            auto reopen = [&] {
                if (done) return;
                done = true;
                ConnPtr old = fake.Conn(id);
                ASSERT_NE(old, nullptr);
                DTDisposeConn(fake.Prot(), old);
                DTDWORD number = 2;
                ASSERT_EQ(DTOpenChannel(160, 1, c.newMode, &number), id);
            };
            const std::string copy = block;
            // Walk() sets the transport up afresh; the hooks go in once the channels are there.
            TearDown();
            SetUp();
            Channels();
            DTSetDebugLevel(traced ? 0 : 3);
            Recorder::seen.clear();
            Ic::sent.clear();
            if (c.inNotice)
                Notice::hook = reopen;
            else
                Recorder::hook = [&](const dttest::Seen&) { reopen(); };
            ArriveChecked(1, copy);
            DTRun();
            Outcome& r = runs[traced ? 0 : 1];
            r.data = DataSeen();
            for (const auto& [sid, bytes] : Ic::sent) r.sent.push_back(std::to_string(sid) + ":" + bytes);
            EXPECT_TRUE(done) << c.name;
        }
        EXPECT_EQ(runs[1], runs[0]) << c.name;
        EXPECT_EQ(runs[1].data.size(), c.delivered) << c.name;
        EXPECT_EQ(runs[1].sent.size(), c.delivered == 3 ? 0u : 1u) << c.name;
    }
}

// A recycled queue element comes back without the mark of the sound block it carried: a
// malformed block queued after it by a path that checks nothing is still refused at dispatch.
TEST_F(OSPChannel, RecycledQueueElementLosesTheSoundMark) {
    const DTDWORD ch = ClientChannel(2, CM_OSPNGSR);
    DTSetDebugLevel(3);
    ArriveChecked(1, Block({{DataPacketMsg, 2, "good"}}));
    DTRun();
    EXPECT_EQ(DataSeen(), std::vector<std::string>{std::to_string(ch) + ":good"});
    Recorder::seen.clear();
    std::string bad = Block({{DataPacketMsg, 2, "abc"}});
    bad.replace(16, 4, W({40}));  // the packet claims more than the block holds
    fake.Receive(1, bad);
    DTRun();
    EXPECT_TRUE(DataSeen().empty());
    EXPECT_EQ(TraceCapture::Count("DTSplitOSPMessage: ERROR -1"), 1);
}

namespace {

// A second interposer, which records what it sees apart from the first.
struct Second {
    static std::vector<std::string> seen;
    static DTDWORD Proc(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD, DTDWORD, DTDWORD key) {
        seen.push_back(std::string(static_cast<const char*>(Data), static_cast<size_t>(DataLen)) + "/" +
                       std::to_string(key));
        return Type;
    }
};
std::vector<std::string> Second::seen;

}  // namespace

// The interposers of a channel are gathered once for the packets of a block that name it; an
// interposer added or removed, or the service the connection serves changed, by the interposer of
// the block's first packet is what the next packets find, on the walk of a block found sound on
// receipt as on the split's walk of one that was not.
TEST_F(OSPChannelWalks, InterposersChangedMidBlockServeTheNextPacket) {
    const DTDWORD id = 2 * 65536 + 1;
    struct Case {
        const char* name;
        std::function<void()> before, onFirst;
        std::vector<std::string> first, second;  // what Recorder and Second saw: data/key
    } cases[] = {
        {"an interposer added on the channel", [] {},
         [id] { DTSetInterposeConnGetMessage(160, id, Second::Proc); },
         {"a/-1", "b/-1", "c/-1"}, {"b/-1", "c/-1"}},
        {"the protocol's interposer removed", [id] { DTSetInterposeConnGetMessage(160, id, Second::Proc); },
         [] { DTResetInterposeProtGetMessage(160, -1, Recorder::Proc); },
         {"a/-1"}, {"a/-1", "b/-1", "c/-1"}},
        {"the channel's interposer removed", [id] { DTSetInterposeConnGetMessage(160, id, Second::Proc); },
         [id] { DTResetInterposeConnGetMessage(160, id, Second::Proc); },
         {"a/-1", "b/-1", "c/-1"}, {"a/-1"}},
        {"an interposer for the channel's service added", [this, id] { fake.Conn(id)->ServiceID = 7; },
         [] { DTSetInterposeProtGetMessage(160, 7, Second::Proc); },
         {"a/7", "b/7", "c/7"}, {"b/7", "c/7"}},
        {"the channel's service changed", [] { DTSetInterposeProtGetMessage(160, 7, Second::Proc); },
         [this, id] { fake.Conn(id)->ServiceID = 7; },
         {"a/-1", "b/7", "c/7"}, {"b/7", "c/7"}},
    };
    const std::string block = Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 2, "b"}, {DataPacketMsg, 2, "c"}});
    for (const Case& c : cases) {
        for (bool checked : {true, false}) {
            Afresh();
            Recorder::answer = -1;  // each interposer passes the message on
            Second::seen.clear();
            c.before();
            bool done = false;
            Recorder::hook = [&](const dttest::Seen&) {
                if (!done) c.onFirst();
                done = true;
            };
            Walk(checked, block);
            std::vector<std::string> first;
            for (const auto& s : Recorder::seen) first.push_back(s.data + "/" + std::to_string(s.key));
            const char* road = checked ? " (checked on receipt)" : " (split)";
            EXPECT_EQ(first, c.first) << c.name << road;
            EXPECT_EQ(Second::seen, c.second) << c.name << road;
        }
    }
}

namespace {

// A debug procedure that closes a channel on the interposers' line of a chosen packet.
struct CloseOnLine {
    static int line, at;
    static std::function<void()> close;
    static void Proc(DTDWORD, char* text) {
        if (std::strstr(text, "MANG-INTERPOSE Type") != nullptr && ++line == at && close) close();
    }
};
int CloseOnLine::line = 0;
int CloseOnLine::at = 0;
std::function<void()> CloseOnLine::close;

}  // namespace

// The interposers' trace line is host code: a channel it closes is neither served nor read again
// for the packets after it, though the block's walk had found and kept it before the line.
TEST_F(OSPChannelWalks, AChannelClosedOnTheInterposersLineServesNoMorePackets) {
    const DTDWORD id = 2 * 65536 + 1;
    const std::string block = Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 2, "b"}, {DataPacketMsg, 2, "c"}});
    for (bool checked : {true, false}) {
        Afresh();
        CloseOnLine::line = 0;
        CloseOnLine::at = 2;  // the second packet's line, once the first has kept the channel
        CloseOnLine::close = [this, id] {
            if (ConnPtr c = fake.Conn(id); c != nullptr) DTDisposeConn(fake.Prot(), c);
        };
        DTSetDebugProc(CloseOnLine::Proc);
        Walk(checked, block);
        DTSetDebugProc(nullptr);
        CloseOnLine::close = nullptr;
        std::vector<std::string> data;
        for (const auto& s : Recorder::seen) data.push_back(s.data);
        EXPECT_EQ(data, std::vector<std::string>{"a"}) << (checked ? "checked on receipt" : "split");
    }
}

namespace {

// A debug procedure that counts the interposers' lines.
struct InterposeLines {
    static int count;
    static void Proc(DTDWORD, char* text) {
        if (std::strstr(text, "MANG-INTERPOSE Type") != nullptr) ++count;
    }
};
int InterposeLines::count = 0;

}  // namespace

// The interposers' line turned on by the interposer of a block's second packet, by the level or
// by the procedure, is written for each packet after it.
TEST_F(OSPChannelWalks, TraceTurnedOnMidBlockIsWrittenForTheNextPackets) {
    struct Case {
        const char* name;
        DTDebugProcPtr proc;
        DTUDWORD level;
        std::function<void()> turnOn;
    } cases[] = {
        {"the level lowered to 4", InterposeLines::Proc, 5, [] { DTSetDebugLevel(4); }},
        {"the procedure installed", nullptr, 4, [] { DTSetDebugProc(InterposeLines::Proc); }},
    };
    const std::string block =
        Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 2, "b"}, {DataPacketMsg, 2, "c"}, {DataPacketMsg, 2, "d"}});
    for (const Case& c : cases) {
        for (bool checked : {true, false}) {
            Afresh();
            DTSetDebugProc(c.proc);
            DTSetDebugLevel(c.level);
            InterposeLines::count = 0;
            Recorder::hook = [&](const dttest::Seen& s) {
                if (s.data == "b") c.turnOn();
            };
            Walk(checked, block);
            DTSetDebugProc(nullptr);
            const char* road = checked ? " (checked on receipt)" : " (split)";
            EXPECT_EQ(DataSeen().size(), 4u) << c.name << road;
            EXPECT_EQ(InterposeLines::count, 2) << c.name << road;
        }
    }
}

// Between the packets of a block the supervision runs again once the seconds clock has moved
// since it last ran (a clock standing in for the system's is read at every packet); after the
// block it always runs.
TEST_F(OSPChannelWalks, SupervisionBetweenPacketsWhenTheSecondTurns) {
    const struct {
        long millisPerPacket;
        int aliveCalls;  // in the pass: the idle pass, between packets, after the block
    } cases[] = {{0, 1 + 1}, {300, 1 + 1}, {600, 1 + 1 + 1}, {1000, 1 + 3 + 1}};
    const std::string block =
        Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 2, "b"}, {DataPacketMsg, 2, "c"}, {DataPacketMsg, 2, "d"}});
    for (const auto& c : cases) {
        for (bool checked : {true, false}) {
            Afresh();
            DTSetDebugLevel(5);  // no interposers' line: the packets after the first go the short way
            // The processor's counter looked at just now on the system clock: what the stand-in
            // clock says is still read at every packet.
            for (int looks = 0; looks < 2 && qvdt::SecondsMayHaveTurned(); ++looks) {
            }
            ManualClock clock;
            const long step = c.millisPerPacket;
            Recorder::hook = [step](const dttest::Seen&) { ManualClock::Advance(step); };
            const int before = fake.aliveCalls;
            Walk(checked, block);
            const char* road = checked ? " (checked on receipt)" : " (split)";
            EXPECT_EQ(DataSeen().size(), 4u) << step << road;
            EXPECT_EQ(fake.aliveCalls - before, c.aliveCalls) << step << road;
        }
    }
}

// The interposers that served a channel's block serve its next block only while nothing changed
// what its messages go to: an interposer added, the channel's service changed, the channel closed
// and opened again under its number.
TEST_F(OSPChannelWalks, InterposersKeptFromABlockServeTheNextOnlyWhileCurrent) {
    const DTDWORD id = 2 * 65536 + 1;
    struct Case {
        const char* name;
        std::function<void()> before, between;
        std::vector<std::string> first, second;  // what Recorder and Second saw of the next block
    } cases[] = {
        {"nothing changed", [] {}, [] {}, {"b/-1"}, {}},
        {"an interposer added on the channel", [] {}, [id] { DTSetInterposeConnGetMessage(160, id, Second::Proc); },
         {"b/-1"}, {"b/-1"}},
        {"the channel's service changed", [] { DTSetInterposeProtGetMessage(160, 7, Second::Proc); },
         [this, id] { fake.Conn(id)->ServiceID = 7; }, {"b/7"}, {"b/7"}},
        {"the channel opened again with an interposer of its own", [] {},
         [id] {
             ASSERT_EQ(DTCloseChannel(160, id), 0);
             DTRun();  // the broken event, then the record's disposal
             DTRun();
             ASSERT_EQ(DTGetConnFromID(160, id), nullptr);
             DTDWORD number = 2;
             ASSERT_EQ(DTOpenChannel(160, 1, CM_OSPNGSR, &number), id);
             DTSetInterposeConnGetMessage(160, id, Second::Proc);
         },
         {"b/-1"}, {"b/-1"}},
    };
    for (const Case& c : cases) {
        for (bool checked : {true, false}) {
            Afresh();
            DTSetDebugLevel(5);  // no interposers' line, which would have each packet's interposers gathered
            Recorder::answer = -1;
            Second::seen.clear();
            c.before();
            Walk(checked, Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 2, "a"}}));
            c.between();
            Recorder::seen.clear();
            Second::seen.clear();
            Walk(checked, Block({{DataPacketMsg, 2, "b"}}));
            std::vector<std::string> first;
            for (const auto& s : Recorder::seen)
                if (s.type == DT_EVENT_DATA) first.push_back(s.data + "/" + std::to_string(s.key));
            const char* road = checked ? " (checked on receipt)" : " (split)";
            EXPECT_EQ(first, c.first) << c.name << road;
            EXPECT_EQ(Second::seen, c.second) << c.name << road;
        }
    }
}

// A connection of another protocol with the same identifier and service, found while no record
// was removed, gets its own protocol's interposers, not those that served the last block.
TEST_F(OSPChannelWalks, KeptInterposersServeNoConnectionOfAnotherProtocol) {
    Afresh();
    DTSetDebugLevel(5);
    FakeBackEnd other{161};
    ASSERT_EQ(other.LoadInitOpen(32768), 161);
    ASSERT_EQ(DTOpenConnection(161, nullptr, CM_OSP), 1);
    DTDWORD number = 2;
    const DTDWORD id = DTOpenChannel(161, 1, CM_OSPNGSR, &number);
    ASSERT_EQ(id, 2 * 65536 + 1);
    ASSERT_EQ(DTSetInterposeProtGetMessage(161, -1, Second::Proc), 0);
    ASSERT_EQ(other.Conn(id)->ServiceID, fake.Conn(id)->ServiceID);
    Second::seen.clear();
    ArriveChecked(1, Block({{DataPacketMsg, 2, "a"}, {DataPacketMsg, 2, "a"}}));
    DTRun();
    const unsigned long removals = DTRemovalGeneration();
    std::string block = Block({{DataPacketMsg, 2, "z"}});
    bool sound = false;
    qvdt::ParseOSPBlock(other.Conn(1), block.data(), static_cast<DTDWORD>(block.size()), &sound);
    ASSERT_TRUE(sound);
    other.Receive(1, block);
    DT->LRcvLast->ElemType = qvdt::kSoundOSPBlock;
    DTRun();
    EXPECT_EQ(DTRemovalGeneration(), removals);  // the records the first block's walk found are all there
    EXPECT_EQ(DataSeen(), (std::vector<std::string>{std::to_string(id) + ":a", std::to_string(id) + ":a"}));
    EXPECT_EQ(Second::seen, std::vector<std::string>{"z/" + std::to_string(other.Conn(id)->ServiceID)});
}
