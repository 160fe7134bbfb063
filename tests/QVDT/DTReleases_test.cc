// What the transport frees while one of its calls runs goes when the outermost call returns, in
// the order it was asked for: a queued message of a closed connection stays readable (marked
// gone) to whoever holds it, its element is not handed to another message meanwhile, and a
// protocol's record goes before the tunnels its attachments name. The sanitizer build poisons
// what the queue's pools keep, so a use of a record given back too early is reported there.
#include <functional>
#include <string>
#include <vector>

#include "ActAtALine.h"
#include "DTTestFixture.h"

namespace {

using dtfake::FakeBackEnd;
using dttest::Recorder;
using dttest::Seen;
using dttest::Transport;

class Releases : public Transport {
protected:
    void SetUp() override {
        Transport::SetUp();
        ASSERT_EQ(fake.LoadInitOpen(32768), 77);
        DTSetInterposeProtGetMessage(77, -1, Recorder::Proc);
    }
    DTDWORD Open() { return DTOpenConnection(77, nullptr, 0); }
    ConnPtr Conn(DTDWORD id) { return DTGetConnFromID(77, id); }
    // The data messages the interposer was handed, in order.
    static std::vector<std::string> Datas() {
        std::vector<std::string> out;
        for (const Seen& s : Recorder::seen)
            if (s.type == DT_EVENT_DATA) out.push_back(s.data);
        return out;
    }
    FakeBackEnd fake{77};
};

// An interposer takes the queued message of another connection (DTGetRcv), closes that
// connection and then asks for exactly that message: it is out of the queue, marked gone, and
// nothing of it is delivered; its element and record are the same memory until the pass returns.
TEST_F(Releases, AMessageHeldAcrossItsConnectionsCloseStaysReadableUntilTheOutermostReturn) {
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(Open(), 2);
    fake.Receive(1, "first");
    fake.Receive(2, "second");
    static int held = 0;
    static DTDWORD dispatched = -1;
    static DTDWORD statusAfterClose = -1;
    held = 0;
    Recorder::hook = [this](const Seen& s) {
        if (s.data != "first" || held++ != 0) return;
        DTLPtr elem = nullptr;
        RcvPtr r = DTGetRcv(Conn(2), 1, &elem);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(elem->Data, r);
        ASSERT_EQ(DTCloseConnection(77, 2), 0);
        EXPECT_EQ(DTGetRcvQueueSize(), 0u);
        statusAfterClose = static_cast<RcvPtr>(elem->Data)->Status;
        dispatched = DTMangQueueMessages(elem);
    };
    DTRun();
    EXPECT_EQ(held, 1);
    EXPECT_EQ(statusAfterClose, 0);
    EXPECT_EQ(dispatched, 0);
    EXPECT_EQ(Datas(), (std::vector<std::string>{"first"}));
    for (int i = 0; i < 3; ++i) DTRun();
    EXPECT_EQ(Datas(), (std::vector<std::string>{"first"}));
    EXPECT_EQ(DTGetRcvQueueSize(), 0u);
}

// The element named to DTMangQueueMessages, whose connection host code closes at the dispatch's
// first line while another connection's message arrives: the element is not given to the new
// message while the call runs, so the call delivers nothing, and the new message comes with the
// next pass, once.
TEST_F(Releases, TheElementOfAClosedConnectionsMessageIsNotGivenToTheNextWhileTheCallRuns) {
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(Open(), 2);
    fake.Receive(1, "gone");
    DTLPtr named = DT->LRcvLast;
    qvtest::ArmLineAct("QUEUE: START", [this] {
        ASSERT_EQ(DTCloseConnection(77, 1), 0);
        fake.Receive(2, "later");
    });
    DTMangQueueMessages(named);
    EXPECT_EQ(qvtest::g_lineAct.hits, 1);
    EXPECT_TRUE(Datas().empty()) << Datas().front();
    EXPECT_EQ(DTGetRcvQueueSize(), 1u);
    DTRun();
    EXPECT_EQ(Datas(), (std::vector<std::string>{"later"}));
    EXPECT_EQ(DTGetRcvQueueSize(), 0u);
}

// Host code at the dispatch's first line runs the pump, which delivers the very message the
// dispatch was about to take (its element goes back to the queue's pool): the dispatch looks for
// its message again and delivers it no second time.
TEST_F(Releases, AMessageThePumpDeliveredAtTheDispatchsFirstLineIsNotDeliveredAgain) {
    ASSERT_EQ(Open(), 1);
    fake.Receive(1, "once");
    qvtest::ArmLineAct("QUEUE: START", [] { DTRun(); });
    DTRun();
    EXPECT_EQ(qvtest::g_lineAct.hits, 1);
    EXPECT_EQ(Datas(), (std::vector<std::string>{"once"}));
    EXPECT_EQ(DTGetRcvQueueSize(), 0u);
}

// A broken event's line runs host code that closes the connection and runs the pump until its
// record is disposed of: the user's attention hook, called after the event's lines, is handed no
// record that went.
TEST_F(Releases, TheAttentionHookIsHandedNoRecordDisposedOfAtTheEventsLine) {
    ASSERT_EQ(Open(), 1);
    static int attended = 0;
    attended = 0;
    DTInstallAttention([](ProtPtr, ConnPtr, DTDWORD) -> DTDWORD {
        ++attended;
        return 0;
    });
    qvtest::ArmLineAct("--User Msg:CONNECTION BROKEN", [] {
        DTCloseConnection(77, 1);
        for (int i = 0; i < 3; ++i) DTRun();
    });
    fake.Break(1);
    EXPECT_EQ(qvtest::g_lineAct.hits, 1);
    EXPECT_EQ(Conn(1), nullptr);
    EXPECT_EQ(attended, 0);
}

struct TunnelSettings {
    static std::vector<std::string> calls;
    static void* Set(void* info, int release) {
        calls.push_back(std::string(release ? "release " : "take ") + static_cast<const char*>(info));
        return release ? nullptr : info;
    }
};
std::vector<std::string> TunnelSettings::calls;

// Where the end of the transport is asked for; the protocol holds settings of a tunnel attached
// to it. The protocol's release hands them back through the tunnel's record, so the protocol goes
// before the tunnels whatever the call: the settings come back once, through the tunnel (the
// sanitizer build reports a tunnel record read after it went).
struct EndCase {
    const char* name;
    std::function<void(FakeBackEnd&)> end;
};

class ReleaseOrder : public Releases, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReleaseOrder, AProtocolGoesBeforeTheTunnelsItsAttachmentsName) {
    static DTTunnel tunnel{};
    tunnel = DTTunnel{};
    tunnel.TunnelID = 187;
    tunnel.SetTunnelInfoProc = TunnelSettings::Set;
    TunnelSettings::calls.clear();
    ASSERT_EQ(DTLoadTunnel(&tunnel), 187);
    ASSERT_EQ(DTUseTunnel(77, 187), 0);
    static char kept[] = "kept";
    ASSERT_EQ(DTSetTunnelInfo(77, 187, kept), 0);
    ASSERT_EQ(Open(), 1);
    GetParam().end(fake);
    EXPECT_EQ(DT, nullptr);
    EXPECT_EQ(TunnelSettings::calls, (std::vector<std::string>{"take kept", "release kept"}));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ReleaseOrder,
    ::testing::Values(EndCase{"OutsideAnyCall", [](FakeBackEnd&) { DTShutDown(); }},
                      // Host code at a line of a pass: the shutdown runs when the pass returns.
                      EndCase{"AtALineOfAPass",
                              [](FakeBackEnd& fake) {
                                  fake.Receive(1, "x");
                                  qvtest::ArmLineAct("QUEUE: START", [] { EXPECT_EQ(DTShutDown(), 0); });
                                  DTRun();
                                  EXPECT_EQ(qvtest::g_lineAct.hits, 1);
                              }},
                      // An interposer closes, shuts down and unloads the protocol, then ends the
                      // transport: both releases wait for the pass, the protocol's asked first.
                      EndCase{"UnloadedThenEndedInOneCall",
                              [](FakeBackEnd& fake) {
                                  fake.Receive(1, "x");
                                  Recorder::hook = [](const Seen&) {
                                      Recorder::hook = nullptr;
                                      while (DTCloseProtocol(77) == 0) {
                                      }
                                      while (DTShutDownProtocol(77) == 0) {
                                      }
                                      EXPECT_EQ(DTUnloadProtocol(77), 0);
                                      EXPECT_EQ(DTGetProt(77, nullptr), nullptr);
                                      DTShutDown();
                                  };
                                  DTRun();
                              }}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
