// Receive interposers: the chain order, type rewriting and consumption, service filters,
// removal; connection events and their flags; ghosts against the enumerations; the guard.
#include "DTTestFixture.h"

namespace {

using dtfake::FakeBackEnd;
using dtfake::TraceCapture;
using dttest::Recorder;
using dttest::Transport;

// Interposers that log their name and answer a scripted value (-1: pass the type on).
struct Named {
    // Static, because an interposer is a plain function pointer without a user argument. The
    // fixture's SetUp must therefore clear this and the answers, or one test would read another's
    // entries.
    static std::vector<std::string> log;
    static std::map<std::string, DTDWORD> answers;
    // Each letter instantiates a separate function with its own address, so installation and
    // removal can tell the interposers apart.
    template <char N>
    static DTDWORD Proc(DTDWORD Type, const void*, DTDWORD, DTDWORD, DTDWORD ConnID, DTDWORD key) {
        const std::string name(1, N);
        // An entry reads name:type:connection:key, so "C:3:5:7" means that C got type 3 for
        // connection 5 with service 7. The type logged is the one received, before this
        // interposer's own answer.
        log.push_back(name + ":" + std::to_string(Type) + ":" + std::to_string(ConnID) + ":" + std::to_string(key));
        auto it = answers.find(name);
        // A name without an entry behaves like -1. Zero is a real answer, the one that consumes
        // the message, so it can't serve as the "no answer" value.
        return it == answers.end() || it->second == -1 ? Type : it->second;
    }
};
std::vector<std::string> Named::log;
std::map<std::string, DTDWORD> Named::answers;

class Interposers : public Transport {
protected:
    void SetUp() override {
        Transport::SetUp();
        Named::log.clear();
        Named::answers.clear();
        // An ASSERT in SetUp keeps the test body from running when the protocol didn't open as 77,
        // the number the tests pass to every call on the fake's protocol.
        ASSERT_EQ(fake.LoadInitOpen(32768), 77);
    }
    FakeBackEnd fake{77};
};

// One row delivers a single message to connection 5, with the same five interposers installed each
// time. Rows differ in the connection's service, the scripted answers and the type.
struct ServiceCase {
    const char* name;
    DTDWORD connService;                    // service of the accepted connection
    std::map<std::string, DTDWORD> answers;  // per interposer
    DTDWORD type;                            // type delivered
    std::vector<std::string> log;
    DTDWORD result;
};

class InterposerChain : public Interposers, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(InterposerChain, OrderFiltersAndResults) {
    const ServiceCase& c = GetParam();
    Named::answers = c.answers;
    // Two listeners so that services 7 and 8 exist (numbers from the fake are 1 and 2): the
    // test installs interposers for the numbers it names directly.
    ConnPtr conn = DTNewConn(fake.Prot(), 1);
    // The record is built by hand and renumbered to 5, so the calls that name protocol 77 and
    // connection 5 find it without any open or accept having taken place.
    conn->ConnID = 5;
    conn->Status = 4;
    conn->ServiceID = c.connService;
    // Z, which filters on no service (-1), is installed first and yet expected last in the logs.
    // The order of the chain is thus not simply the order of installation: the connection's
    // interposers come before the protocol's.
    DTSetInterposeProtGetMessage(77, -1, Named::Proc<'Z'>);
    DTSetInterposeProtGetMessage(77, 8, Named::Proc<'E'>);
    DTSetInterposeProtGetMessage(77, 7, Named::Proc<'S'>);
    // On the connection itself the order of installation does count: C goes in before D and is
    // expected to run before it.
    DTSetInterposeConnGetMessage(77, 5, Named::Proc<'C'>);
    DTSetInterposeConnGetMessage(77, 5, Named::Proc<'D'>);
    char data[] = "x";
    EXPECT_EQ(DTMangInterposeGetMessage(c.type, data, 1, 77, 5), c.result);
    // The log is compared whole, so an interposer that ran in the wrong place, ran twice or should
    // have been filtered out fails the row even if the result is right.
    EXPECT_EQ(Named::log, c.log);
}

// In TypeRewritten, C receives 1 and answers 3, D and S therefore see 3, S answers 4, Z sees 4,
// and 4 is the result. In ConnectionConsumes, C answers 0, which ends the walk at once: D, S and Z
// are not in the log.
INSTANTIATE_TEST_SUITE_P(
    Table, InterposerChain,
    ::testing::Values(
        ServiceCase{"Service7", 7, {}, 3, {"C:3:5:7", "D:3:5:7", "S:3:5:7", "Z:3:5:7"}, 3},
        ServiceCase{"Service8", 8, {}, 3, {"C:3:5:8", "D:3:5:8", "E:3:5:8", "Z:3:5:8"}, 3},
        ServiceCase{"NoService", -1, {}, 3, {"C:3:5:-1", "D:3:5:-1", "Z:3:5:-1"}, 3},
        ServiceCase{"ConnectionConsumes", 7, {{"C", 0}}, 3, {"C:3:5:7"}, 0},
        ServiceCase{"TypeRewritten", 7, {{"C", 3}, {"S", 4}}, 1, {"C:1:5:7", "D:3:5:7", "S:3:5:7", "Z:4:5:7"}, 4},
        ServiceCase{"LastAnswerIsTheResult", 8, {{"Z", 9}}, 2, {"C:2:5:8", "D:2:5:8", "E:2:5:8", "Z:2:5:8"}, 9}),
    [](const ::testing::TestParamInfo<ServiceCase>& info) { return info.param.name; });

// A single interposer in all (the protocol's, none on the connection) is called without a chain
// being gathered: its service filter and its answer must act exactly as in a chain.
struct LoneCase {
    // An interposerService of -1 accepts a connection of whatever service, and a connService of -1
    // is a connection without one. An answer of -1 passes the type on, as in Named.
    DTDWORD interposerService, connService, answer, result;
    bool called;
};

TEST_F(Interposers, ALoneInterposerFiltersAndAnswersAsInAChain) {
    // The row 7/-1 shows that a connection without a service does not match a filter on 7. In the
    // last row the scripted 0 must have no effect: the filter on 8 rejects service 7, so the type
    // stays 3.
    const LoneCase cases[] = {
        {-1, 7, -1, 3, true}, {7, 7, -1, 3, true},  {8, 7, -1, 3, false}, {7, -1, -1, 3, false},
        {-1, -1, -1, 3, true}, {7, 7, 0, 0, true},  {-1, 7, 5, 5, true},  {8, 7, 0, 3, false},
    };
    ConnPtr conn = DTNewConn(fake.Prot(), 1);
    conn->ConnID = 5;
    conn->Status = 4;
    char data[] = "x";
    for (const LoneCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.interposerService) + "/" + std::to_string(c.connService) + "/" +
                     std::to_string(c.answer));
        Named::log.clear();
        // Assigning the whole map drops the previous row's answer.
        Named::answers = {{"Z", c.answer}};
        conn->ServiceID = c.connService;
        ASSERT_EQ(DTSetInterposeProtGetMessage(77, c.interposerService, Named::Proc<'Z'>), 0);
        EXPECT_EQ(DTMangInterposeGetMessage(3, data, 1, 77, 5), c.result);
        const std::vector<std::string> want =
            c.called ? std::vector<std::string>{"Z:3:5:" + std::to_string(c.connService)} : std::vector<std::string>{};
        EXPECT_EQ(Named::log, want);
        // The removal must succeed before the next row, since a leftover interposer would make
        // two, and the row would then exercise the gathered chain instead of the lone call.
        ASSERT_EQ(DTResetInterposeProtGetMessage(77, c.interposerService, Named::Proc<'Z'>), 0);
    }
}

TEST_F(Interposers, NothingRunsWithoutInterposersTypeZeroOrUnknownProtocol) {
    char data[] = "x";
    // No connection is open in this test, so connection 1 is unknown here too. With no interposer
    // installed that goes unreported, which is why the BAD CONNECTION line is expected only once
    // below.
    EXPECT_EQ(DTMangInterposeGetMessage(3, data, 1, 77, 1), 3);
    DTSetInterposeProtGetMessage(77, -1, Named::Proc<'Z'>);
    EXPECT_EQ(DTMangInterposeGetMessage(0, data, 1, 77, 1), 0);
    EXPECT_EQ(DTMangInterposeGetMessage(3, data, 1, 99, 1), 3);
    EXPECT_EQ(DTMangInterposeGetMessage(3, data, 1, 77, 1), 3);  // unknown connection
    EXPECT_TRUE(Named::log.empty());
    // The two counts tell the calls apart: NumInterpose=0 comes from the first call and
    // NumInterpose=1 from the last. The calls with type 0 and with protocol 99 add to neither.
    EXPECT_EQ(TraceCapture::Count("MANG-INTERPOSE Type=3,TProtocol=77,ConnID=1 NumInterpose=0"), 1);
    EXPECT_EQ(TraceCapture::Count("MANG-INTERPOSE Type=3,TProtocol=77,ConnID=1 NumInterpose=1"), 1);
    EXPECT_EQ(TraceCapture::Count("<<< BAD CONNECTION >>> ConnID=1"), 1);
    EXPECT_EQ(DTSetInterposeProtGetMessage(99, -1, Named::Proc<'Z'>), -1);
    EXPECT_EQ(DTSetInterposeConnGetMessage(77, 42, Named::Proc<'Z'>), -1);
}

TEST_F(Interposers, RemovingADuplicateLeavesTheOther) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    DTSetInterposeConnGetMessage(77, 1, Named::Proc<'C'>);
    DTSetInterposeConnGetMessage(77, 1, Named::Proc<'C'>);
    DTSetInterposeProtGetMessage(77, 7, Named::Proc<'S'>);
    DTSetInterposeProtGetMessage(77, 7, Named::Proc<'S'>);
    // The counter is global to the transport: two on the connection plus two on the protocol.
    EXPECT_EQ(DT->NumInterposeGetMessage, 4u);
    EXPECT_EQ(DTResetInterposeConnGetMessage(77, 1, Named::Proc<'C'>), 0);
    // The service is part of what identifies a protocol interposer, so the same function under 8
    // is not found and the counter stays as it was.
    EXPECT_EQ(DTResetInterposeProtGetMessage(77, 8, Named::Proc<'S'>), -1);  // other service
    EXPECT_EQ(DTResetInterposeProtGetMessage(77, 7, Named::Proc<'S'>), 0);
    // Two successful removals take the counter from 4 to 2, one entry being left in each list.
    EXPECT_EQ(DT->NumInterposeGetMessage, 2u);
    EXPECT_EQ(DTGetNumElems(DTGetConnFromID(77, 1)->LInterpose), 1);
    EXPECT_EQ(DTGetNumElems(fake.Prot()->LInterpose), 1);
    EXPECT_EQ(DTResetInterposeConnGetMessage(77, 1, Named::Proc<'C'>), 0);
    EXPECT_EQ(DTResetInterposeConnGetMessage(77, 1, Named::Proc<'C'>), -1);
    EXPECT_EQ(DTResetInterposeConnGetMessage(77, 9, Named::Proc<'C'>), -1);
    EXPECT_EQ(DTResetInterposeProtGetMessage(99, 7, Named::Proc<'S'>), -1);
}

TEST_F(Interposers, AnInterposerMayRemoveItselfDuringTheWalk) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    static int calls = 0;
    calls = 0;
    // Conversion to a function pointer rules out captures, so the lambdas can touch only static
    // variables such as the call counter and the pointer me.
    auto self = [](DTDWORD t, const void*, DTDWORD, DTDWORD p, DTDWORD c, DTDWORD) -> DTDWORD {
        ++calls;
        DTResetInterposeConnGetMessage(p, c, nullptr);  // nothing of that name
        return t;
    };
    // A lambda can't name itself. It reads its own address from this static pointer, which must be
    // set before the first delivery.
    static DTInterposeGetMessageProcPtr me = nullptr;
    me = [](DTDWORD t, const void*, DTDWORD, DTDWORD p, DTDWORD c, DTDWORD) -> DTDWORD {
        ++calls;
        DTResetInterposeConnGetMessage(p, c, me);
        return t;
    };
    // The self-removing interposer goes in first, so the walk has to go on to the second after the
    // entry it was standing on has been deleted.
    DTSetInterposeConnGetMessage(77, 1, me);
    DTSetInterposeConnGetMessage(77, 1, self);
    char data[] = "x";
    EXPECT_EQ(DTMangInterposeGetMessage(3, data, 1, 77, 1), 3);
    // Two calls show that the second was still reached, and the single element left shows that
    // only the first was removed.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(DTGetNumElems(DTGetConnFromID(77, 1)->LInterpose), 1);
}

TEST_F(Interposers, ClientOpenReportsNoEstablishedEvent) {
    DTSetInterposeProtGetMessage(77, -1, Recorder::Proc);
    ASSERT_EQ(DTOpenConnection(77, nullptr, CM_OSP), 1);
    ConnPtr c = DTGetConnFromID(77, 1);
    // The established event (1) on a connection opened from this side is accepted but puts nothing
    // in the receive queue, so the interposer has nothing to see later.
    EXPECT_EQ(DTAttention(fake.Prot(), c, 1), 0);
    EXPECT_EQ(DTGetRcvQueueSize(), 0u);
    // A channel's number combines its own index with its parent's: 1 * 65536 + 1 = 65537.
    EXPECT_EQ(DTOpenChannel(77, 1, CM_OSPNGSR, nullptr), 65537);
    DTRun();
    EXPECT_TRUE(Recorder::seen.empty());
}

TEST_F(Interposers, ServerOpenedChannelGetsTheParentsInterposers) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, CM_OSP), 1);
    DTSetInterposeConnGetMessage(77, 1, Recorder::Proc);
    DTSetInterposeConnGetMessage(77, 1, Named::Proc<'C'>);
    // The server opens a channel on our socket: a server-side record under our connection.
    ConnPtr parent = DTGetConnFromID(77, 1);
    ConnPtr ch = DTNewConn(fake.Prot(), 1);
    // Channel 2 on connection 1 gives 131073, the number expected in the trace and in both logs.
    ch->ConnID = 2 * 65536 + 1;
    ch->Status = 3;
    ch->Multiplexed = 1;
    ch->ParentConn = parent;
    ch->GhostConnection = 1;
    DTSetDebugLevel(4);
    DT->DTAttentionProc(fake.Prot(), ch, 1);
    EXPECT_EQ(TraceCapture::Count("--User Msg:CONNECTION ESTABILISH 131073"), 1);
    EXPECT_EQ(ch->OnLine, 1);
    EXPECT_EQ(DTGetNumElems(ch->LInterpose), 2);
    // The parent keeps its two interposers and the channel gets two entries of its own, so the
    // counter reads 4. Removing one from the channel must not be taken as removing the parent's.
    EXPECT_EQ(DT->NumInterposeGetMessage, 4u);
    Recorder::answer = -1;
    DTRun();
    ASSERT_EQ(Recorder::seen.size(), 1u);
    EXPECT_EQ(Recorder::seen[0].type, 1);
    EXPECT_EQ(Recorder::seen[0].connID, 131073);
    EXPECT_EQ(Named::log, (std::vector<std::string>{"C:1:131073:-1"}));
    // The ghost flag set above falls only when the event has gone through the interposers in
    // DTRun, not when it is queued.
    EXPECT_EQ(ch->GhostConnection, 0);
}

TEST_F(Interposers, EventsSetOnLineAndBrokenFlushesSends) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    ConnPtr c = DTGetConnFromID(77, 1);
    // With the back end taking nothing, the message stays in the send queue. Otherwise the queue
    // could be empty before the broken event and the later check of its size would prove nothing.
    fake.sendMode = dtfake::SendMode::Nothing;
    char msg[] = "queued";
    DTSendMessage(77, 1, msg, 6, nullptr, 0, 0);
    fake.Receive(1, "in");
    DTSetDebugLevel(4);
    // A status event (4) is enough to set OnLine, and no attention procedure is installed yet, so
    // the answer is 0.
    EXPECT_EQ(DTAttention(fake.Prot(), c, 4), 0);
    EXPECT_EQ(c->OnLine, 1);
    EXPECT_EQ(TraceCapture::Count("--User Msg:CONNECTION STATUS 1"), 1);
    static std::vector<DTDWORD> events;
    events.clear();
    DTInstallAttention([](ProtPtr, ConnPtr, DTDWORD e) -> DTDWORD {
        events.push_back(e);
        return 42;
    });
    // Once a procedure is installed its answer becomes DTAttention's, hence 42. It sees only event
    // 2, because the status event came before the installation.
    EXPECT_EQ(DTAttention(fake.Prot(), c, 2), 42);
    EXPECT_EQ(events, std::vector<DTDWORD>{2});
    EXPECT_EQ(c->OnLine, 0);
    EXPECT_EQ(DTGetSndQueueSize(77, 1), 0u);
    EXPECT_EQ(DTGetRcvQueueSize(), 3u);  // the data, the status event, the broken event
    EXPECT_EQ(TraceCapture::Count("--User Msg:CONNECTION BROKEN 1"), 1);
    EXPECT_EQ(DTAlwaysCallInterpose(1), 0);
    EXPECT_EQ(DT->EnableCalls, 0);
}

// Identifiers a visitor saw.
std::vector<DTDWORD> g_visited;
// The guard is checked from inside the visit: it must read 1 while an enumeration that found it at
// 0 is running. Answering 0 lets the enumeration go on.
DTDWORD Visit(DTDWORD, DTDWORD conn, unsigned long) {
    g_visited.push_back(conn);
    EXPECT_EQ(DT->StopDestroy, 1u);
    return 0;
}

TEST_F(Interposers, GhostsAreSkippedUntilEstablishedAndAfterBroken) {
    const DTDWORD service = DTEnableConnections(77, nullptr, 0);
    const DTDWORD a = fake.Accept(service);
    DTSetInterposeProtGetMessage(77, -1, Recorder::Proc);
    Recorder::answer = -1;
    g_visited.clear();
    DTSetDebugLevel(5);
    DTEnum(77, Visit, 0);
    EXPECT_EQ(g_visited, std::vector<DTDWORD>{service});  // the accepted one is still a ghost
    EXPECT_EQ(TraceCapture::Count("GHOST CONNECTION 2 STATUS 4"), 1);
    DTRun();  // its established event goes through the interposers
    g_visited.clear();
    DTEnum(77, Visit, 0);
    // The accepted connection comes before the listener, although the listener was created first.
    EXPECT_EQ(g_visited, (std::vector<DTDWORD>{a, service}));
    fake.Break(a);
    DTRun();  // the broken event goes through: a ghost again (and not in status 2..5)
    g_visited.clear();
    // Putting the status back to 4 leaves the ghost flag as the only reason to skip the
    // connection, so the check can't pass merely because of the status.
    DTGetConnFromID(77, a)->Status = 4;  // even if it still looked open
    DTEnum(77, Visit, 0);
    EXPECT_EQ(g_visited, std::vector<DTDWORD>{service});
    EXPECT_EQ(DT->StopDestroy, 0u);
}

TEST_F(Interposers, EnumForSelectVisitsConnectionsWithSockets) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 2);
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 3);
    DTGetConnFromID(77, 1)->SocketID = 10;
    DTGetConnFromID(77, 2)->SocketID = 11;
    DTGetConnFromID(77, 2)->GhostConnection = 1;  // no ghost test here
    DTGetConnFromID(77, 1)->Status = 6;
    g_visited.clear();
    EXPECT_EQ(DTEnumForSelect(77, Visit, 0), 0);
    // Connection 1 has a socket but is in status 6, and connection 3 was given no socket, which
    // leaves 2 even though it is marked as a ghost.
    EXPECT_EQ(g_visited, std::vector<DTDWORD>{2});
    EXPECT_EQ(DTEnumForSelect(99, Visit, 0), 0);
}

TEST_F(Interposers, StoppedEnumerationRestoresTheGuardItFound) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 2);
    // The number to stop at travels in the user argument, since a lambda with captures could not
    // be passed as the visitor.
    auto stop = [](DTDWORD, DTDWORD conn, unsigned long user) -> DTDWORD {
        return conn == static_cast<DTDWORD>(user) ? 7 : 0;
    };
    // Starting from 1 stands for an enumeration made inside another one. Resetting the guard to 0
    // at the end would take away the outer one's protection, so the value found has to come back.
    for (DTUDWORD before : {0ul, 1ul}) {
        DT->StopDestroy = before;
        // The visitor's nonzero answer both ends the walk and becomes the result. This early exit
        // must restore the guard just as a full walk does.
        EXPECT_EQ(DTEnum(77, stop, 2), 7);
        EXPECT_EQ(DT->StopDestroy, before);
        EXPECT_EQ(DTEnumForSelect(77, stop, 2), 0);  // no sockets: nothing visited
        EXPECT_EQ(DT->StopDestroy, before);
        EXPECT_EQ(DTCleanDirtySck(77), 0);
        EXPECT_EQ(DT->StopDestroy, before);
    }
    // The last round leaves the guard at 1, so it is lowered by hand before the remaining calls.
    DT->StopDestroy = 0;
    EXPECT_EQ(DTEnum(77, nullptr, 0), 0);
    EXPECT_EQ(DTEnum(99, stop, 0), 0);
}

TEST_F(Interposers, NotifBlockHookIsStored) {
    auto hook = [](DTDWORD, DTUWORD, DTUWORD) {};
    DTSetNotifBlockProc(hook);
    EXPECT_NE(DT->DTNotifBlockProc, nullptr);
}

}  // namespace
