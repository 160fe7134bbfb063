// Connections and channels: identifiers, the identifier hash, allocation order, disposal,
// open and close through the back end's slots, user values and the getters.
#include <cstring>
#include <functional>

#include "DTInternal.h"
#include "DTTestFixture.h"

namespace {

using dtfake::FakeBackEnd;
using dtfake::TraceCapture;
using dttest::Recorder;
using dttest::Transport;

class Connections : public Transport {
protected:
    void SetUp() override {
        Transport::SetUp();
        ASSERT_EQ(fake.LoadInitOpen(32768), 77);
    }
    FakeBackEnd fake{77};
};

TEST_F(Connections, SocketNumbersStartAtOneAndAreReusedAfterDisposal) {
    EXPECT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    EXPECT_EQ(DTOpenConnection(77, nullptr, 0), 2);
    EXPECT_EQ(DTOpenConnection(77, nullptr, 0), 3);
    ASSERT_EQ(DTCloseConnection(77, 1), 0);
    EXPECT_EQ(DTGetConnectionStatus(77, 1), 6);  // kept until the idle pass
    EXPECT_EQ(DTMakeUnusedConnID(77), 4);
    ASSERT_EQ(DTIdle(), 0);
    EXPECT_EQ(DTGetConnFromID(77, 1), nullptr);
    EXPECT_EQ(DTMakeUnusedConnID(77), 1);
    EXPECT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    EXPECT_EQ(DTMakeUnusedConnID(78), -1);
}

TEST_F(Connections, ChannelIdentifierCarriesTheChannelNumber) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, CM_OSP), 1);
    ASSERT_EQ(DTOpenConnection(77, nullptr, CM_OSP), 2);
    DTDWORD number = 3;
    const DTDWORD ch = DTOpenChannel(77, 2, CM_OSPNGSR, &number);
    EXPECT_EQ(ch, 196610);
    EXPECT_EQ(DTIsAChannel(77, ch), 1);
    EXPECT_EQ(DTIsAChannel(77, 2), 0);
    EXPECT_EQ(DTIsAChannel(77, 99), 0);
    ConnPtr c = DTGetConnFromID(77, ch);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ConnMode, CM_OSP | CM_OSPNGSR);
    EXPECT_EQ(c->ParentConn, DTGetConnFromID(77, 2));
    EXPECT_EQ(c->Type, 2);
    EXPECT_EQ(TraceCapture::Count("DTOpenChannel ConnID=2,Conn="), 1);
    // Channels never take a socket number.
    EXPECT_EQ(DTMakeUnusedConnID(77), 3);
    // The host name of a channel is its socket's.
    std::strcpy(DTGetConnFromID(77, 2)->Host, "gateway");
    EXPECT_STREQ(DTGetConnHostName(77, ch), "gateway");
}

TEST_F(Connections, OpenChannelNeedsAnOSPParentUnlessExt) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, CM_JOINMSG), 1);
    EXPECT_EQ(DTOpenChannel(77, 1, 0, nullptr), -1);
    EXPECT_EQ(fake.calls.back(), "OpenConnection 1");
    const DTDWORD ch = DTOpenChannelExt(77, 1, 0, nullptr);
    EXPECT_EQ(ch, 65536 + 1);
    EXPECT_EQ(fake.calls.back(), "OpenChannel 65537");
    EXPECT_EQ(DTOpenChannel(77, 9, 0, nullptr), -1);
    EXPECT_EQ(DTOpenChannel(78, 1, 0, nullptr), -1);
    EXPECT_EQ(DTCloseChannel(77, 1), -1);  // not a channel
    EXPECT_EQ(DTCloseChannel(77, ch), 0);
    EXPECT_EQ(DTGetConnectionStatus(77, ch), 6);
}

TEST_F(Connections, LookupRejectsBadIdentifiersWithoutTouchingTheHash) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    DTGetConnFromID(77, 1);  // settle the hash
    DTSetDebugLevel(10);
    TraceCapture::Clear();
    EXPECT_EQ(DTGetConnFromID(77, -1), nullptr);
    EXPECT_EQ(DTGetConnFromID(0, 1), nullptr);
    EXPECT_EQ(DTGetConnFromID(-5, 1), nullptr);
    EXPECT_EQ(TraceCapture::Count("HASH RELOAD"), 0);
    // An identifier nobody holds walks the list and leaves the hash alone, however often it comes.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(DTGetConnFromID(77, 42), nullptr);
    EXPECT_EQ(TraceCapture::Count("HASH RELOAD"), 0);
    // A record the hash does not know yet (numbered by its back end after the hash was built)
    // is found by the walk, which rebuilds the hash once.
    ConnPtr late = DTNewConn(fake.Prot(), DT_CLIENT_SIDE);
    late->ConnID = 42;
    EXPECT_EQ(DTGetConnFromID(77, 42), late);
    EXPECT_EQ(DTGetConnFromID(77, 1)->ConnID, 1);
    EXPECT_EQ(DTGetConnFromID(77, 42), late);
    EXPECT_EQ(TraceCapture::Count("HASH RELOAD Prot:77 NumEntry:2 kill:0 ConnID:42"), 1);
    EXPECT_EQ(TraceCapture::Count("HASH RELOAD"), 1);
}

TEST_F(Connections, HashHitIsAlwaysTheRecordNowHoldingTheIdentifier) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 2);
    ConnPtr first = DTGetConnFromID(77, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(DTGetConnFromID(77, 2)->ConnID, 2);
    // Back ends renumber connections after they are hashed: the old number must not find it,
    // the new one must.
    first->ConnID = 7;
    EXPECT_EQ(DTGetConnFromID(77, 1), nullptr);
    EXPECT_EQ(DTGetConnFromID(77, 7), first);
    DTGetConnFromID(77, 2)->ConnID = 1;
    EXPECT_EQ(DTGetConnFromID(77, 1)->ConnID, 1);
    EXPECT_EQ(DTGetConnFromID(77, 2), nullptr);
}

// A socket and its channel looked up in turn, as every message on a channel does, are both
// remembered; closing them and reusing the socket's number, or renumbering a remembered
// record, must never give back the old record.
TEST_F(Connections, RememberedLookupsFollowDisposalReuseAndRenumbering) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, CM_OSP), 1);
    ASSERT_EQ(DTOpenConnection(77, nullptr, CM_OSP), 2);
    DTDWORD number = 3;
    const DTDWORD ch = DTOpenChannel(77, 1, CM_OSPNGSR, &number);
    ConnPtr socket = DTGetConnFromID(77, 1);
    ConnPtr channel = DTGetConnFromID(77, ch);
    ASSERT_NE(socket, nullptr);
    ASSERT_NE(channel, nullptr);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(DTGetConnFromID(77, 1), socket);
        EXPECT_EQ(DTGetConnFromID(77, ch), channel);
        EXPECT_EQ(DTGetConnUPD(77, ch, 0), 0);
    }
    // Renumbered while remembered: the old number finds nothing, the new one the record.
    ConnPtr other = DTGetConnFromID(77, 2);
    EXPECT_EQ(DTGetConnFromID(77, 1), socket);
    other->ConnID = 9;
    EXPECT_EQ(DTGetConnFromID(77, 2), nullptr);
    EXPECT_EQ(DTGetConnFromID(77, 9), other);
    EXPECT_EQ(DTGetConnFromID(77, ch), channel);
    // Closed and disposed while remembered, then the number reused by a new connection.
    ASSERT_EQ(DTCloseConnection(77, ch), 0);
    ASSERT_EQ(DTCloseConnection(77, 1), 0);
    ASSERT_EQ(DTIdle(), 0);
    EXPECT_EQ(DTGetConnFromID(77, ch), nullptr);
    EXPECT_EQ(DTGetConnFromID(77, 1), nullptr);
    ASSERT_EQ(DTOpenConnection(77, nullptr, CM_OSP), 1);
    ConnPtr reused = DTGetConnFromID(77, 1);
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(reused->ConnID, 1);
    EXPECT_EQ(DTGetConnFromID(77, ch), nullptr);
    EXPECT_EQ(DTGetConnFromID(77, 1), reused);
}

// A sender's lookups of a channel between the pump's lookups of its socket: each is answered by
// one of the two remembered records, which stays subject to renumbering, disposal and reuse of
// its number.
TEST_F(Connections, AlternatingLookupsFollowRenumberingDisposalAndReuse) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, CM_OSP), 1);
    DTDWORD number = 3;
    const DTDWORD ch = DTOpenChannel(77, 1, CM_OSPNGSR, &number);
    ProtPtr p = nullptr;
    ConnPtr socket = qvdt::LookupConn(77, 1, &p);
    ConnPtr channel = qvdt::LookupConn(77, ch, &p);
    ASSERT_NE(socket, nullptr);
    ASSERT_NE(channel, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(qvdt::LookupConn(77, 1, &p), socket);
        EXPECT_NE(p, nullptr);
        for (int j = 0; j < 3; ++j) {
            p = nullptr;
            EXPECT_EQ(qvdt::LookupConn(77, ch, &p), channel);
            EXPECT_NE(p, nullptr);
        }
    }
    // Renumbered right after it was found: the old number finds nothing.
    EXPECT_EQ(qvdt::LookupConn(77, 1, &p), socket);
    EXPECT_EQ(qvdt::LookupConn(77, ch, &p), channel);
    channel->ConnID = ch + 1;
    EXPECT_EQ(qvdt::LookupConn(77, ch, &p), nullptr);
    EXPECT_EQ(qvdt::LookupConn(77, ch + 1, &p), channel);
    channel->ConnID = ch;
    EXPECT_EQ(qvdt::LookupConn(77, ch, &p), channel);
    // Disposed while newest, then the socket's number reused.
    ASSERT_EQ(DTCloseConnection(77, ch), 0);
    ASSERT_EQ(DTCloseConnection(77, 1), 0);
    ASSERT_EQ(DTIdle(), 0);
    EXPECT_EQ(qvdt::LookupConn(77, ch, &p), nullptr);
    ASSERT_EQ(DTOpenConnection(77, nullptr, CM_OSP), 1);
    ConnPtr reused = DTGetConnFromID(77, 1);
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(qvdt::LookupConn(77, ch, &p), nullptr);
    EXPECT_EQ(qvdt::LookupConn(77, 1, &p), reused);
}

// A pump serving many sockets looks each one up in turn, far more than the last two lookups
// hold: those it found earlier are answered from memory too, and that memory must follow
// renumbering, disposal and reuse of a number as the hash does.
TEST_F(Connections, LookupsOfManySocketsFollowRenumberingDisposalAndReuse) {
    constexpr DTDWORD kSockets = 6;
    ConnPtr conns[kSockets + 1] = {};
    for (DTDWORD id = 1; id <= kSockets; ++id) ASSERT_EQ(DTOpenConnection(77, nullptr, CM_OSP), id);
    for (int round = 0; round < 3; ++round)
        for (DTDWORD id = 1; id <= kSockets; ++id) {
            ConnPtr c = DTGetConnFromID(77, id);
            ASSERT_NE(c, nullptr);
            if (round == 0) conns[id] = c;
            EXPECT_EQ(c, conns[id]);
        }
    // Renumbered while remembered: the old number finds nothing, the new one the record.
    conns[1]->ConnID = 40;
    EXPECT_EQ(DTGetConnFromID(77, 1), nullptr);
    EXPECT_EQ(DTGetConnFromID(77, 40), conns[1]);
    conns[1]->ConnID = 1;
    // Disposed while remembered (the last two lookups are of other sockets), then its number reused.
    ASSERT_EQ(DTCloseConnection(77, 3), 0);
    ASSERT_EQ(DTIdle(), 0);
    EXPECT_EQ(DTGetConnFromID(77, 5), conns[5]);
    EXPECT_EQ(DTGetConnFromID(77, 6), conns[6]);
    EXPECT_EQ(DTGetConnFromID(77, 3), nullptr);
    ProtPtr p = nullptr;
    EXPECT_EQ(qvdt::LookupConn(77, 3, &p), nullptr);
    ASSERT_EQ(DTOpenConnection(77, nullptr, CM_OSP), 3);
    ConnPtr reused = DTGetConnFromID(77, 3);
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(reused->ConnID, 3);
    for (DTDWORD id = 1; id <= kSockets; ++id) EXPECT_EQ(DTGetConnFromID(77, id), id == 3 ? reused : conns[id]);
}

// A debug procedure that disposes of the record being looked up when the rebuild's line about
// that lookup comes; the lines are kept as the capture keeps them.
struct DisposeOnRebuild {
    static inline ProtPtr prot = nullptr;
    static inline ConnPtr victim = nullptr;
    static void Proc(DTDWORD level, char* text) {
        TraceCapture::debug.emplace_back(level, text);
        if (victim == nullptr || std::strstr(text, "HASH RELOAD Prot:77") == nullptr ||
            std::strstr(text, "kill:0 ConnID:42") == nullptr)
            return;
        ConnPtr c = victim;
        victim = nullptr;
        DTDisposeConn(prot, c);
    }
};

// The rebuild that follows a record found by the walk writes its lines through the host's debug
// procedure, which may dispose of that very record: the lookup then finds nothing, and no later
// lookup of its identifier gives back the freed record.
TEST_F(Connections, ARecordDisposedWhileTheHashIsRebuiltIsNotFound) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 2);
    ConnPtr kept = DTGetConnFromID(77, 1);
    ConnPtr late = DTGetConnFromID(77, 2);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(late, nullptr);
    late->ConnID = 42;  // renumbered by its back end after the hash was built
    DTSetDebugLevel(10);
    DTSetDebugProc(DisposeOnRebuild::Proc);
    DisposeOnRebuild::prot = fake.Prot();
    DisposeOnRebuild::victim = late;
    TraceCapture::Clear();
    EXPECT_EQ(DTGetConnFromID(77, 42), nullptr);
    EXPECT_EQ(DisposeOnRebuild::victim, nullptr);
    EXPECT_EQ(TraceCapture::Count("HASH RELOAD Prot:77 NumEntry:2 kill:0 ConnID:42"), 1);
    EXPECT_EQ(TraceCapture::Count("HASH RELOAD Prot:77 NumEntry:1 kill:1 ConnID:42"), 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(DTGetConnFromID(77, 42), nullptr);
        ProtPtr p = nullptr;
        EXPECT_EQ(qvdt::LookupConn(77, 42, &p), nullptr);
        EXPECT_EQ(DTGetConnFromID(77, 1), kept);
    }
    EXPECT_EQ(DTGetConnFromID(77, 2), nullptr);
}

TEST_F(Connections, DuplicateIdentifiersAreSkippedInTheRebuild) {
    DTNewConn(fake.Prot(), 2);
    DTNewConn(fake.Prot(), 2);  // two free connections, both identifier 0
    ConnPtr numbered = DTNewConn(fake.Prot(), 2);
    numbered->ConnID = 5;
    DTSetDebugLevel(10);
    TraceCapture::Clear();
    EXPECT_EQ(DTGetConnFromID(77, 5), numbered);  // found by the walk: the hash is built
    EXPECT_EQ(TraceCapture::Count("HASH RELOAD DTHashAdd FAIL [-2] 0"), 1);
    EXPECT_EQ(TraceCapture::Count("NumEntry:2 kill:0"), 1);
}

// What a debug procedure does on the first line that holds a text.
struct ActOnLine {
    static inline const char* text = nullptr;
    static inline std::function<void()> act;
    static void Proc(DTDWORD level, char* line) {
        TraceCapture::debug.emplace_back(level, line);
        if (text == nullptr || std::strstr(line, text) == nullptr) return;
        text = nullptr;
        act();
    }
};

// The transport shut down by the debug procedure on the rebuild's line: the lookup that ran the
// rebuild reads nothing of the protocol it freed, and finds nothing.
TEST_F(Connections, ATransportShutDownWhileTheHashIsRebuiltIsNotRead) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 2);
    ASSERT_NE(DTGetConnFromID(77, 1), nullptr);
    ConnPtr late = DTGetConnFromID(77, 2);
    ASSERT_NE(late, nullptr);
    late->ConnID = 42;
    DTSetDebugLevel(10);
    DTSetDebugProc(ActOnLine::Proc);
    ActOnLine::text = "kill:0 ConnID:42";
    ActOnLine::act = [] { DTShutDown(); };
    EXPECT_EQ(DTGetConnFromID(77, 42), nullptr);
    EXPECT_EQ(ActOnLine::text, nullptr) << "the rebuild's line was written";
    EXPECT_EQ(DTGetConnFromID(77, 1), nullptr);
}

// A connection closed by the debug procedure on a failed add's line: the rebuild's walk of the
// list is over before any line is written.
TEST_F(Connections, AConnectionClosedOnAFailedAddsLineEndsNoWalk) {
    ConnPtr first = DTNewConn(fake.Prot(), 2);
    ConnPtr twin = DTNewConn(fake.Prot(), 2);  // two free connections, both identifier 0
    ConnPtr numbered = DTNewConn(fake.Prot(), 2);
    numbered->ConnID = 5;
    ConnPtr after = DTNewConn(fake.Prot(), 2);
    after->ConnID = 6;
    DTSetDebugLevel(10);
    DTSetDebugProc(ActOnLine::Proc);
    ProtPtr prot = fake.Prot();
    ActOnLine::text = "DTHashAdd FAIL";
    // Both twins go: the one whose add failed among them.
    ActOnLine::act = [prot, first, twin] {
        DTDisposeConn(prot, first);
        DTDisposeConn(prot, twin);
    };
    TraceCapture::Clear();
    EXPECT_EQ(DTGetConnFromID(77, 5), numbered);
    EXPECT_EQ(ActOnLine::text, nullptr) << "the failed add's line was written";
    EXPECT_EQ(DTGetConnFromID(77, 6), after);
    EXPECT_EQ(TraceCapture::Count("NumEntry:3 kill:0 ConnID:5"), 1);
}

TEST_F(Connections, PriorityChoosesHeadOrEndOfTheList) {
    DTSetPriority(0);
    ConnPtr a = DTNewConn(fake.Prot(), 2);
    ConnPtr b = DTNewConn(fake.Prot(), 2);
    EXPECT_EQ(fake.Prot()->LConn->Data, a);
    EXPECT_EQ(DTGetConn(fake.Prot(), 1, 2, nullptr), a);
    DTSetPriority(1);
    ConnPtr c = DTNewConn(fake.Prot(), 2);
    EXPECT_EQ(fake.Prot()->LConn->Data, c);
    DTLPtr elem = nullptr;
    EXPECT_EQ(DTGetConn(fake.Prot(), 1, 2, &elem), c);
    EXPECT_EQ(elem->Data, c);
    EXPECT_EQ(DTGetConn(fake.Prot(), 4, 2, nullptr), nullptr);
    (void)b;
}

TEST_F(Connections, NewConnectionDefaults) {
    fake.Prot()->RCVMaxSize = 5000;
    ConnPtr c = DTNewConn(fake.Prot(), 1);
    EXPECT_EQ(c->Type, 1);
    EXPECT_EQ(c->Status, 1);
    EXPECT_EQ(c->TProtocol, 77);
    EXPECT_EQ(c->ConnID, 0);
    EXPECT_EQ(c->ServiceID, -1);
    EXPECT_EQ(c->SocketID, -1);
    EXPECT_EQ(c->MaxPacketSize, 5000);
    EXPECT_EQ(c->OnLine, 0);
    EXPECT_EQ(c->LSnd, nullptr);
}

TEST_F(Connections, OpenFailsWhenProtocolClosedOrSlotFails) {
    FakeBackEnd other(88);
    other.Load();
    DTInitProtocol(88, 100);
    EXPECT_EQ(DTOpenConnection(88, nullptr, 0), -1);  // initialised, not open
    EXPECT_TRUE(other.calls.size() == 1);
    fake.results["OpenConnection"] = 9;
    EXPECT_EQ(DTOpenConnection(77, nullptr, 0), -1);
    // The failed record goes with the open: no idle pass is needed to dispose of it.
    EXPECT_EQ(DTGetConnectionStatus(77, 1), -1);
    EXPECT_EQ(DTGetConnFromID(77, 1), nullptr);
    EXPECT_EQ(fake.Prot()->LConn, nullptr);
}

TEST_F(Connections, ServicesEnableAndDisable) {
    const DTDWORD service = DTEnableConnections(77, nullptr, CM_JOINMSG);
    ASSERT_EQ(service, 1);
    EXPECT_EQ(DTGetConnectionStatus(77, 1), 2);
    EXPECT_EQ(DTGetServiceIDFromConn(77, 1), 1);
    EXPECT_EQ(DTGetConnectionMode(77, 1), CM_JOINMSG);
    EXPECT_EQ(DTGetConnFromServiceID(77, service, 2), DTGetConnFromID(77, 1));
    EXPECT_EQ(DTGetConnFromServiceID(77, -1, 2), nullptr);
    EXPECT_EQ(DTCloseConnection(77, 1), -1);  // a listener is not closed this way
    EXPECT_EQ(DTGetConnectionStatus(77, 1), 2);

    DTSetInterposeProtGetMessage(77, service, Recorder::Proc);
    DTSetInterposeProtGetMessage(77, -1, Recorder::Proc);
    EXPECT_EQ(DT->NumInterposeGetMessage, 2u);
    EXPECT_EQ(DTDisableConnections(77, service), 0);
    EXPECT_EQ(DT->NumInterposeGetMessage, 1u);  // only the service's interposer goes
    EXPECT_EQ(DTDisableConnections(77, service), -1);
    fake.results["Enable"] = 4;
    EXPECT_EQ(DTEnableConnections(77, nullptr, 0), 4);
    fake.table.EnableConnectionsProc = nullptr;
}

TEST_F(Connections, CloseFlushesQueuesAndDropsInterposers) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    fake.sendMode = dtfake::SendMode::Nothing;
    char msg[] = "abc";
    DTSendMessage(77, 1, msg, 3, nullptr, 0, 0);
    fake.Receive(1, "xyz");
    DTSetInterposeConnGetMessage(77, 1, Recorder::Proc);
    fake.results["CloseConnection"] = 7;
    EXPECT_EQ(DTCloseConnection(77, 1), -1);  // the slot failed, the close still happens
    EXPECT_EQ(DTGetSndQueueSize(77, 1), 0u);
    EXPECT_EQ(DTGetConnRcvQueueSize(77, 1), 0u);
    EXPECT_EQ(DTGetRcvQueueSize(), 0u);
    EXPECT_EQ(DT->NumInterposeGetMessage, 0u);
    EXPECT_EQ(DTCloseConnection(77, 5), -1);
}

TEST_F(Connections, DisposalFreesInterposersOfABrokenConnection) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    DTSetInterposeConnGetMessage(77, 1, Recorder::Proc);
    DTSetInterposeConnGetMessage(77, 1, Recorder::Proc);
    DTSetInterposeProtGetMessage(77, -1, Recorder::Proc);
    ASSERT_EQ(DT->NumInterposeGetMessage, 3u);
    fake.Break(1);  // broken by its back end: no DTCloseConnection
    DTRun();        // delivers the broken event
    DTRun();        // disposes the record
    EXPECT_EQ(DTGetConnFromID(77, 1), nullptr);
    // The connection's two interposers went with it; the protocol's stays.
    EXPECT_EQ(DT->NumInterposeGetMessage, 1u);
}

TEST_F(Connections, ChannelOutlivingItsSocketDropsTheParentLink) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, CM_OSP), 1);
    const DTDWORD ch = DTOpenChannelExt(77, 1, 0, nullptr);
    DTSetInterposeProtGetMessage(77, -1, Recorder::Proc);
    fake.Receive(ch, "late");
    DTGetConnFromID(77, ch)->Status = 6;
    fake.Break(1);
    // A back end waiting on the channel holds it back: the socket is disposed first.
    DTGetConnFromID(77, ch)->StopDestroy = 1;
    DTRun();
    DTRun();
    ASSERT_EQ(DTGetConnFromID(77, 1), nullptr);
    ConnPtr c = DTGetConnFromID(77, ch);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ParentConn, nullptr);
    EXPECT_STREQ(DTGetConnHostName(77, ch), "");
    char msg[] = "x";
    EXPECT_EQ(DTSendMessage(77, ch, msg, 1, nullptr, 0, 0), -1);  // broken; its send pass is its own
    c->StopDestroy = 0;
    DTRun();
    EXPECT_EQ(DTGetConnFromID(77, ch), nullptr);
}

TEST_F(Connections, UserValuesOfConnections) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    EXPECT_EQ(DTSetConnUPD(77, 1, 10, 100), 0);
    EXPECT_EQ(DTSetConnUPD(77, 1, 20, 200), 0);
    EXPECT_EQ(DTSetConnUPD(77, 1, 11, 100), 0);
    EXPECT_EQ(DTGetConnUPD(77, 1, 100), 11);
    EXPECT_EQ(DTGetConnUPD(77, 1, 200), 20);
    EXPECT_EQ(DTGetConnUPD(77, 1, 300), 0);
    EXPECT_EQ(DTSetConnUPD(77, 9, 1, 1), -1);
    EXPECT_EQ(DTGetConnUPD(77, 9, 100), 0);
    EXPECT_EQ(DTGetConnUPDValue(nullptr, 100), 0);
    DTLPtr elem = nullptr;
    ConnPtr c = DTGetConnFromID(77, 1);
    EXPECT_EQ(DTFindUPD(c->UPD, 200, &elem)->Value, 20);
    EXPECT_EQ(elem, c->UPD);  // newest first
    EXPECT_EQ(DTFindUPD(c->UPD, 5, nullptr), nullptr);
}

struct GetterCase {
    const char* name;
    DTDWORD (*get)(DTDWORD, DTDWORD);
    DTDWORD known;
    DTDWORD unknown;
};

DTDWORD AppKey(DTDWORD p, DTDWORD c) { return static_cast<DTDWORD>(DTGetApplicationKey(p, c)); }
DTDWORD Window(DTDWORD p, DTDWORD c) { return static_cast<DTDWORD>(DTGetConnWindowSize(p, c)); }

TEST_F(Connections, GettersAnswerTheFieldOrTheirDefault) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, CM_JOINMSG), 1);
    ConnPtr c = DTGetConnFromID(77, 1);
    c->ApplKey = 55;
    c->OnLine = 1;
    c->WindowSize = 9;
    const GetterCase cases[] = {
        {"status", DTGetConnectionStatus, 4, -1},
        {"status2", DTGetConnStatus, 4, -1},
        {"type", DTGetConnectionType, 2, -1},
        {"mode", DTGetConnectionMode, CM_JOINMSG, -1},
        {"online", DTIsConnOnLine, 1, -1},
        {"service", DTGetServiceIDFromConn, -1, -1},
        {"key", AppKey, 55, 0},
        {"socket", DTGetSocketByConn, 1, -1},  // no socket: the identifier
        {"window", Window, 9, 0},
    };
    for (const GetterCase& g : cases) {
        EXPECT_EQ(g.get(77, 1), g.known) << g.name;
        EXPECT_EQ(g.get(77, 2), g.unknown) << g.name;
        EXPECT_EQ(g.get(78, 1), g.unknown) << g.name;
    }
    c->SocketID = 12;
    EXPECT_EQ(DTGetSocketByConn(77, 1), 12);
    EXPECT_STREQ(DTGetConnHostName(77, 2), "");
}

TEST_F(Connections, Setters) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    EXPECT_EQ(DTSetMaxPacketSize(77, 1, 1000), 0);
    EXPECT_EQ(DTGetConnFromID(77, 1)->MaxPacketSize, 1000);
    EXPECT_EQ(DTSetMaxPacketSize(77, 1, 32769), -1);
    EXPECT_EQ(DTSetMaxPacketSize(77, 1, -1), -1);
    EXPECT_EQ(DTSetMaxPacketSize(77, 2, 10), -1);
    auto enc = [](DTDWORD, DTDWORD, DTDWORD, void**, DTDWORD*) -> DTDWORD { return 0; };
    EXPECT_EQ(DTSetEncDecFunction(77, 1, enc), 0);
    EXPECT_NE(DTGetConnFromID(77, 1)->EncDecFunc, nullptr);
    EXPECT_EQ(DTSetEncDecFunction(77, 2, enc), -1);
    EXPECT_EQ(DTSetMaxRcvQueueSize(77, 1, 50), 0);
    EXPECT_EQ(DTGetConnFromID(77, 1)->MaxRcv, 50u);
    EXPECT_EQ(DTSetMaxRcvQueueSize(77, 2, 50), -1);
}

TEST_F(Connections, AttachedStatisticsAreFreshAndReadOnce) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    ConnStatRec out;
    std::memset(&out, 0xFF, sizeof out);
    EXPECT_EQ(DTGetConnStat(77, 1, &out), nullptr);  // no counters yet
    EXPECT_EQ(out.NumSend, 0u);
    ConnPtr c = DTGetConnFromID(77, 1);
    DTAttachConnStats(fake.Prot(), c);
    c->Stat->NumSend = 4;
    c->Stat->NumBytesSent = 400;
    EXPECT_EQ(DTGetConnStat(77, 1, &out), c);
    EXPECT_EQ(out.NumSend, 4u);
    EXPECT_EQ(out.NumBytesSent, 400u);
    EXPECT_EQ(c->Stat->NumSend, 0u);
    c->Stat->NumRecv = 3;
    DTAttachConnStats(fake.Prot(), c);  // fresh counters replace the old ones
    EXPECT_EQ(c->Stat->NumRecv, 0u);
    EXPECT_EQ(DTGetConnStat(77, 1, nullptr), nullptr);
}

bool SocketIsDead(DTDWORD sd) { return sd == 40; }

TEST_F(Connections, CleanDirtySocketsClosesAndReportsDeadOnes) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 2);
    DTGetConnFromID(77, 1)->SocketID = 40;
    DTGetConnFromID(77, 2)->SocketID = 41;
    DTSetInterposeProtGetMessage(77, -1, Recorder::Proc);
    qvdt::SetSocketValidCheck([](DTDWORD sd) { return !SocketIsDead(sd); });
    DTSetDebugLevel(10);
    EXPECT_EQ(DTCleanDirtySck(77), 0);
    qvdt::SetSocketValidCheck(nullptr);
    EXPECT_EQ(TraceCapture::Count("CONN INVALID - Protocol 77 ConnID 1 Status 4"), 1);
    EXPECT_EQ(DTGetConnectionStatus(77, 1), 6);
    EXPECT_EQ(DTGetConnectionStatus(77, 2), 4);
    EXPECT_EQ(DT->StopDestroy, 0u);
    DTRun();
    ASSERT_EQ(Recorder::seen.size(), 1u);
    EXPECT_EQ(Recorder::seen[0].type, 2);
    EXPECT_EQ(DTCleanDirtySck(99), 0);
}

}  // namespace
