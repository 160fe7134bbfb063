// Diagnostics: the debug threshold and buffer, the flow-trace header of a connection, and the
// probe, receive-delay and idle statistics with their resets.
#include <cstring>

#include "DTInternal.h"
#include "DTTestFixture.h"

namespace {

using dtfake::FakeBackEnd;
using dtfake::TraceCapture;
using dttest::Transport;

// Every test starts with protocol 160 loaded, initialised and open, so the tests can use 160 as a
// literal id. The base set-up runs first because the load needs a transport to register with.
class Diagnostics : public Transport {
protected:
    void SetUp() override {
        Transport::SetUp();
        ASSERT_EQ(fake.LoadInitOpen(32768), 160);
    }
    FakeBackEnd fake{160};
};

// The threshold is inclusive: at level 4 the line of level 2 is dropped, while those of levels 4
// and 10 reach the capture.
TEST_F(Diagnostics, DebugThresholdIsCompared) {
    TraceCapture::Clear();
    DTSetDebugLevel(4);
    DTDebg(2, "low %d", 2);
    DTDebg(4, "at %d", 4);
    DTDebg(10, "high %s", "ten");
    ASSERT_EQ(TraceCapture::debug.size(), 2u);
    EXPECT_EQ(TraceCapture::debug[0], (std::pair<DTDWORD, std::string>{4, "at 4"}));
    EXPECT_EQ(TraceCapture::debug[1], (std::pair<DTDWORD, std::string>{10, "high ten"}));
    // A line below the threshold is not even formatted: this argument would fault if read.
    const char* unreadable = reinterpret_cast<const char*>(1);
    DTDebg(3, "never formatted %s", unreadable);
    DTSetDebugLevel(11);
    DTDebg(10, "silenced");
    EXPECT_EQ(TraceCapture::debug.size(), 2u);
    DTSetDebugLevel(0);
    // Level 0 lets the line through, so only the buffer limits it: 8191 of the 10000 characters
    // arrive.
    std::string big(10000, 'y');
    DTDebg(0, "%s", big.c_str());
    EXPECT_EQ(TraceCapture::debug.back().second.size(), 8191u);
    DTSetDebugProc(nullptr);
    // The level would pass this line, so the unreadable argument shows that formatting is also
    // skipped when no procedure is installed.
    DTDebg(0, "nobody listens %s", unreadable);
    EXPECT_EQ(TraceCapture::debug.size(), 3u);
}

struct FlowCase {
    const char* name;
    int conn;  // 0 the client socket, 1 its channel 3, 2 an accepted socket, 3 unknown
    DTDWORD code;
    const char* text;
    const char* line;
};

class FlowLines : public Diagnostics, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowLines, Golden) {
    const FlowCase& c = GetParam();
    // The order of these calls fixes the ids that the golden lines print. A channel id holds the
    // channel number in its high 16 bits and the socket in its low 16: 3 * 65536 + 1 prints as
    // s001c003. The accepted connection must come out as s003.
    ASSERT_EQ(DTOpenConnection(160, nullptr, CM_OSP), 1);
    DTDWORD number = 3;
    ASSERT_EQ(DTOpenChannel(160, 1, CM_OSPNGSR, &number), 3 * 65536 + 1);
    const DTDWORD service = DTEnableConnections(160, nullptr, 0);
    const DTDWORD accepted = fake.Accept(service);
    const DTDWORD ids[] = {1, 3 * 65536 + 1, accepted, 5 + 2 * 65536};
    DTFC(c.code, 160, ids[c.conn], "%s", c.text);
    // Exactly one line also means that the opens and the accept above traced nothing.
    ASSERT_EQ(TraceCapture::flow.size(), 1u);
    EXPECT_EQ(TraceCapture::flow[0], c.line);
}

// The host is right-aligned in 15 columns, ids are padded to three digits and the code to two. An
// unknown connection has no record to take a side or host from, so its header starts at the ids.
INSTANTIATE_TEST_SUITE_P(
    Table, FlowLines,
    ::testing::Values(FlowCase{"ClientSocket", 0, 0, "RECV:SOCKET ALIVE", "(C)[      fake.host][p160s001c000](00)-RECV:SOCKET ALIVE"},
                      FlowCase{"ChannelUsesItsSocket", 1, 0, "XXXX:CH USED", "(C)[      fake.host][p160s001c003](00)-XXXX:CH USED"},
                      FlowCase{"ServerSide", 2, 5, "SEND:PROBE < echo >", "(S)[      fake.host][p160s003c000](05)-SEND:PROBE < echo >"},
                      FlowCase{"UnknownConnection", 3, 8, "RECV:PROTOCOL ERROR", "[p160s005c002](08)-RECV:PROTOCOL ERROR"}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return info.param.name; });

TEST_F(Diagnostics, FlowLinesKeepLongHostsAndAreCutToTheBuffer) {
    ASSERT_EQ(DTOpenConnection(160, nullptr, 0), 1);
    // The 15 columns are a minimum width, so this 29-character host is printed whole.
    std::strcpy(DTGetConnFromID(160, 1)->Host, "a.very.long.host.name.example");
    DTFC(0, 160, 1, "x");
    EXPECT_EQ(TraceCapture::flow.back(), "(C)[a.very.long.host.name.example][p160s001c000](00)-x");
    std::string big(5000, 'z');
    DTFC(0, 160, 1, "%s", big.c_str());
    // The limit covers the whole line: the header takes 53 characters here, which leaves 4042 of
    // the 5000.
    EXPECT_EQ(TraceCapture::flow.back().size(), 4095u);
    DTEnableFC(0);
    DTFC(0, 160, 1, "silenced");
    EXPECT_EQ(TraceCapture::flow.size(), 2u);
    // Tracing is switched on again first, so that the silence below can only come from the missing
    // procedure.
    DTEnableFC(1);
    DTSetFlowControlProc(nullptr);
    DTFC(0, 160, 1, "nobody");
    EXPECT_EQ(TraceCapture::flow.size(), 2u);
}

// The lines held while a read runs reach the debug procedure when it is over, at most 256 of
// them: those past the cap are counted, and the count is told in one line after them.
TEST_F(Diagnostics, LinesHeldDuringAReadAreCappedAndTheRestCounted) {
    TraceCapture::Clear();
    DTSetDebugLevel(0);
    {
        // The inner scope matters: the lines are delivered when this object is destroyed, so the
        // capture is still empty inside it.
        const qvdt::HeldDebugLines held;
        for (int i = 0; i < 1000; ++i) DTDebg(3, "line %d", i);
        EXPECT_TRUE(TraceCapture::debug.empty());
    }
    // 256 held lines plus the summary; 1000 - 256 gives the 744 it reports.
    ASSERT_EQ(TraceCapture::debug.size(), 257u);
    EXPECT_EQ(TraceCapture::debug[0], (std::pair<DTDWORD, std::string>{3, "line 0"}));
    EXPECT_EQ(TraceCapture::debug[255], (std::pair<DTDWORD, std::string>{3, "line 255"}));
    EXPECT_EQ(TraceCapture::debug[256],
              (std::pair<DTDWORD, std::string>{10, "[0] - DT 744 debug lines dropped while a read held them"}));
    // The count starts again with the next read.
    TraceCapture::Clear();
    {
        const qvdt::HeldDebugLines held;
        DTDebg(3, "alone");
    }
    // A count left over from the first read would add a second line here.
    ASSERT_EQ(TraceCapture::debug.size(), 1u);
}

TEST_F(Diagnostics, ProbeStatisticsResetAndChannelsReadTheirSocket) {
    ASSERT_EQ(DTOpenConnection(160, nullptr, CM_OSP), 1);
    const DTDWORD ch = DTOpenChannel(160, 1, CM_OSPNGSR, nullptr);
    ConnPtr s = DTGetConnFromID(160, 1);
    s->MinProbeTime = 2;
    s->MaxProbeTime = 9;
    s->TotProbeTime = 20;
    s->NumProbe = 4;
    // The average is total over count, 20 / 4 = 5, and the channel id leads to the figures of its
    // socket.
    EXPECT_EQ(DTGetProbeTime(160, ch), 5u);
    DTUDWORD mn = 0, av = 0, mx = 0, n = 0;
    // The last argument asks for a reset after the values are copied out, so this call still
    // returns the old figures and the next one returns zeros.
    EXPECT_EQ(DTGetProbeStatistics(160, ch, &mn, &av, &mx, &n, 1), 0);
    EXPECT_EQ((std::vector<DTUDWORD>{mn, av, mx, n}), (std::vector<DTUDWORD>{2, 5, 9, 4}));
    EXPECT_EQ(s->AveProbeTime, 5u);
    EXPECT_EQ(DTGetProbeStatistics(160, 1, &mn, &av, &mx, &n, 1), 0);
    EXPECT_EQ((std::vector<DTUDWORD>{mn, av, mx, n}), (std::vector<DTUDWORD>{0, 0, 0, 0}));
    // With no probes counted the average is 0 rather than a division by zero.
    EXPECT_EQ(DTGetProbeTime(160, 1), 0u);
    EXPECT_EQ(s->AveProbeTime, 0u);
    EXPECT_EQ(DTGetProbeStatistics(160, 9, &mn, &av, &mx, &n, 0), -1);
    EXPECT_EQ(DTGetProbeStatistics(160, 1, nullptr, &av, &mx, &n, 0), -1);
}

TEST_F(Diagnostics, ReceiveDelayStatisticsReset) {
    ProtPtr p = fake.Prot();
    p->MinRecvDelay = 1;
    p->MaxRecvDelay = 30;
    p->TotRecvDelay = 45;
    p->NumRecvDelay = 3;
    DTUDWORD mn = 0, av = 0, mx = 0, n = 0;
    // A last argument of 0 only reads: 45 / 3 = 15, and the count stays at 3.
    EXPECT_EQ(DTGetRecvDelayStatistics(160, &mn, &av, &mx, &n, 0), 0);
    EXPECT_EQ((std::vector<DTUDWORD>{mn, av, mx, n}), (std::vector<DTUDWORD>{1, 15, 30, 3}));
    EXPECT_EQ(p->NumRecvDelay, 3u);
    EXPECT_EQ(DTGetRecvDelayStatistics(160, &mn, &av, &mx, &n, 1), 0);
    // The reset leaves the stored average alone; the next read computes it afresh.
    EXPECT_EQ(p->AvgRecvDelay, 15u);
    EXPECT_EQ(DTGetRecvDelayStatistics(160, &mn, &av, &mx, &n, 1), 0);
    EXPECT_EQ((std::vector<DTUDWORD>{mn, av, mx, n}), (std::vector<DTUDWORD>{0, 0, 0, 0}));
    EXPECT_EQ(DTGetRecvDelayStatistics(161, &mn, &av, &mx, &n, 0), -1);
}

TEST_F(Diagnostics, IdleStatisticsCountPassesAndNestingThenReset) {
    static int nested = 0;
    // The static outlives the test, so it is set back here in case the test is repeated in one
    // process.
    nested = 0;
    fake.onIdle = [] {
        if (nested++ < 2) DTIdle();  // a callback inside the idle pass runs another
    };
    // The pass started here nests a second, and that one a third, whose callback sees 2 and stops:
    // three passes, three deep.
    DTRun();
    DTUDWORD passes = 0, depth = 0;
    EXPECT_EQ(DTGetIdleStatistics(&passes, &depth), 0);
    EXPECT_EQ(passes, 3u);
    EXPECT_EQ(depth, 3u);
    // The running depth is back at 0 once the passes unwind, while the deepest value is kept until
    // it is read.
    EXPECT_EQ(DT->DTStackIdleCount, 0u);
    // Reading clears both figures without being asked to, unlike the two statistics above.
    EXPECT_EQ(DTGetIdleStatistics(&passes, &depth), 0);
    EXPECT_EQ(passes, 0u);
    EXPECT_EQ(depth, 0u);
}

TEST_F(Diagnostics, NotifyRecvDelaySwitch) {
    EXPECT_EQ(DTGetNotifyRecvDelay(), 0);
    DTSetNotifyRecvDelay(1);
    EXPECT_EQ(DTGetNotifyRecvDelay(), 1);
}

}  // namespace
