// The transport descriptor and protocol registry: user counts of the descriptor, the protocol
// life cycle with its use counts and lines, the shutdown walk, dependent errors, protocol user
// values and the tunnel registry.
#include <cstring>

#include "DTTestFixture.h"
#include "LVersion.h"

namespace {

using dtfake::FakeBackEnd;
using dtfake::TraceCapture;
using dttest::Transport;

// The registry lines of the run ("[0] - DT ..."), in order.
std::vector<std::string> RegistryLines() {
    std::vector<std::string> out;
    // Calling rfind with position 0 is a prefix test. It keeps lines such as "[0] - DT
    // INITPROTOCOL 77" and drops "[0] - END DT SKIPPED" or "[0] - Chiusa ...", which do not start
    // with "[0] - DT".
    for (auto& [level, line] : TraceCapture::debug)
        if (line.rfind("[0] - DT", 0) == 0) out.push_back(line);
    return out;
}

// InitOK counts users, it is not a flag: two inits bring it to 2, the first shutdown takes it to 1
// and leaves the descriptor in place, the second takes it to 0 and DT becomes null. It is a plain
// TEST because it makes the init and shutdown calls itself.
TEST(DTDescriptor, TwoUsersNeedTwoShutdowns) {
    ASSERT_EQ(DTInit(), 0);
    ASSERT_EQ(DTInit(), 0);
    {
        TraceCapture trace;
        EXPECT_EQ(DT->InitOK, 2);
        EXPECT_EQ(DTShutDown(), 0);
        // An ASSERT, because the check of InitOK below reads through DT.
        ASSERT_NE(DT, nullptr);
        EXPECT_EQ(TraceCapture::Count("[0] - END DT SKIPPED"), 1);
        EXPECT_EQ(DT->InitOK, 1);
    }
    EXPECT_EQ(DTShutDown(), 0);
    EXPECT_EQ(DT, nullptr);
    EXPECT_EQ(DTShutDown(), 0);  // nothing left to release
}

TEST(DTDescriptor, DefaultsOfTheFirstInit) {
    ASSERT_EQ(DTInit(), 0);
    bool banner = false;
    // The list ends with a null pointer. The banner is searched for rather than expected at an
    // index, so other entries in the list do not matter.
    for (char** b = LVRegister(nullptr); *b != nullptr; ++b)
        banner = banner || std::string(*b) == "#@Drox Spa:-)@#-LIB.QVDT.V.2.2.3.Develop.1.Date.14/01/2014";
    EXPECT_TRUE(banner);
    EXPECT_EQ(DT->DTGetRcvProc, &DTGetRcv);
    EXPECT_EQ(DT->DTGetSndProc, &DTGetSnd);
    EXPECT_EQ(DT->DTGetConnProc, &DTGetConn);
    EXPECT_EQ(DT->DTAttentionProc, &DTAttention);
    EXPECT_EQ(DT->DTSetDependentErrorProc, &DTSetDependentError);
    EXPECT_EQ(DT->FCEnabled, 1u);
    EXPECT_EQ(DT->TraceLevel, 0u);
    EXPECT_EQ(DT->UserAttentionProc, nullptr);
    EXPECT_EQ(DT->LProtocols, nullptr);
    DTShutDown();
}

// With DT null, each call must answer by itself: loads and state queries give -1, lookups give
// null, and the pump and the queue size give 0.
TEST(DTDescriptor, EverythingAnswersSafelyWithoutTransport) {
    ASSERT_EQ(DT, nullptr);
    FakeBackEnd fake;
    EXPECT_EQ(DTLoadProtocol(&fake.table), -1);
    DTTunnel tunnel{};
    EXPECT_EQ(DTLoadTunnel(&tunnel), -1);
    EXPECT_EQ(DTGetDependentError(nullptr, nullptr), nullptr);
    EXPECT_EQ(DTRun(), 0);
    EXPECT_EQ(DTIdle(), -1);
    EXPECT_EQ(DTAlive(), -1);
    EXPECT_EQ(DTGetRcvQueueSize(), 0u);
    EXPECT_EQ(DTGetConnFromID(77, 1), nullptr);
    EXPECT_EQ(DTAlwaysCallInterpose(1), -1);
    EXPECT_EQ(DTGetIdleStatistics(nullptr, nullptr), -1);
    // The visitor would answer 1, and a non-zero answer becomes the result of the walk, so 0 shows
    // that it was never called.
    EXPECT_EQ(DTEnumProt([](DTDWORD, DTDWORD, unsigned long) -> DTDWORD { return 1; }, 0), 0);
    DTDebg(0, "no transport");  // must not crash
}

enum class Op { Init, Shut, Open, Close, Unload };

// One call on protocol 77 and the exact value it must return.
struct LifeStep {
    Op op;
    DTDWORD result;
};

// One row of the life cycle table. The scripted map gives the result the fake back end returns for
// a call of that name; with an empty map its calls succeed with 0. The status and counts are those
// left after the last step, while calls and lines hold the full history, so a call or line too
// many fails the case as well.
struct LifeCase {
    const char* name;
    std::map<std::string, DTDWORD> scripted;
    std::vector<LifeStep> steps;
    // The value -99 is a marker of this test and is never compared with a real status: the record
    // must then be gone, and initOK and openOK are not looked at.
    DTDWORD status;  // -99: unloaded
    int initOK;
    int openOK;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
};

class ProtocolLifeCycle : public Transport, public ::testing::WithParamInterface<LifeCase> {};

TEST_P(ProtocolLifeCycle, StatusCountsCallsAndLines) {
    const LifeCase& c = GetParam();
    FakeBackEnd fake(77);
    // The script has to be in place before the steps run, since they are what reaches the back
    // end's procedures.
    fake.results = c.scripted;
    ASSERT_EQ(fake.Load(), 77);
    for (const LifeStep& s : c.steps) {
        DTDWORD r = 0;
        switch (s.op) {
            case Op::Init: r = DTInitProtocol(77, 32768); break;
            case Op::Shut: r = DTShutDownProtocol(77); break;
            case Op::Open: r = DTOpenProtocol(77); break;
            case Op::Close: r = DTCloseProtocol(77); break;
            case Op::Unload: r = DTUnloadProtocol(77); break;
        }
        // The loop variable is a reference into the vector, so the subtraction gives the
        // zero-based step number. With a copy it would mean nothing.
        EXPECT_EQ(r, s.result) << "step " << (&s - c.steps.data());
    }
    ProtPtr p = DTGetProt(77, nullptr);
    if (c.status == -99) {
        EXPECT_EQ(p, nullptr);
    } else {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->Status, c.status);
        EXPECT_EQ(p->InitOK, c.initOK);
        EXPECT_EQ(p->OpenOK, c.openOK);
    }
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(RegistryLines(), c.lines);
}

// The back end is called only when a count leaves or reaches 0. In InitTwiceShutThrice, InitOK
// goes 1, 2, 1, 0: Init runs at the first step, ShutDown at the fourth, and the fifth is refused
// with -1. A failed init leaves the count at 0, so the next one reaches the back end again. A
// failed shutdown still takes the count to 0, but Status stays 1 and no line is written. Unloading
// while InitOK is above 0 answers 0 and keeps the record.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtocolLifeCycle,
    ::testing::Values(
        LifeCase{"InitTwiceShutOnce",
                 {},
                 {{Op::Init, 0}, {Op::Init, 0}, {Op::Shut, 0}},
                 1, 1, 0,
                 {"Init"},
                 {"[0] - DT LOADPROTCOL 77", "[0] - DT INITPROTOCOL 77", "[0] - DT INITPROTOCOL SKIPPED 77",
                  "[0] - DT SHUTDOWNPROTOCOL SKIPPED 77"}},
        LifeCase{"InitTwiceShutThrice",
                 {},
                 {{Op::Init, 0}, {Op::Init, 0}, {Op::Shut, 0}, {Op::Shut, 0}, {Op::Shut, -1}},
                 0, 0, 0,
                 {"Init", "ShutDown"},
                 {"[0] - DT LOADPROTCOL 77", "[0] - DT INITPROTOCOL 77", "[0] - DT INITPROTOCOL SKIPPED 77",
                  "[0] - DT SHUTDOWNPROTOCOL SKIPPED 77", "[0] - DT SHUTDOWNPROTOCOL 77"}},
        LifeCase{"OpenTwiceCloseTwice",
                 {},
                 {{Op::Init, 0}, {Op::Open, 0}, {Op::Open, 0}, {Op::Close, 0}, {Op::Close, 0}, {Op::Close, -1}},
                 1, 1, 0,
                 {"Init", "Open", "Close"},
                 {"[0] - DT LOADPROTCOL 77", "[0] - DT INITPROTOCOL 77", "[0] - DT OPENPROTOCOL 77",
                  "[0] - DT OPENPROTOCOL SKIPPED 77", "[0] - DT CLOSEPROTOCOL SKIPPED 77",
                  "[0] - DT CLOSEPROTOCOL 77"}},
        LifeCase{"UnloadWhileInitialisedChangesNothing",
                 {},
                 {{Op::Init, 0}, {Op::Unload, 0}},
                 1, 1, 0,
                 {"Init"},
                 {"[0] - DT LOADPROTCOL 77", "[0] - DT INITPROTOCOL 77", "[0] - DT UNLOADPROTCOL SKIPPED 77"}},
        LifeCase{"UnloadAfterShutdownRemoves",
                 {},
                 {{Op::Init, 0}, {Op::Shut, 0}, {Op::Unload, 0}},
                 -99, 0, 0,
                 {"Init", "ShutDown"},
                 {"[0] - DT LOADPROTCOL 77", "[0] - DT INITPROTOCOL 77", "[0] - DT SHUTDOWNPROTOCOL 77",
                  "[0] - DT UNLOADPROTCOL 77"}},
        LifeCase{"FailingInitKeepsTheCountSoTheNextTries",
                 {{"Init", 5}},
                 {{Op::Init, 5}, {Op::Init, 5}, {Op::Shut, -1}},
                 0, 0, 0,
                 {"Init", "Init"},
                 {"[0] - DT LOADPROTCOL 77"}},
        LifeCase{"FailingShutdownStillReleases",
                 {{"ShutDown", 3}},
                 {{Op::Init, 0}, {Op::Shut, 3}, {Op::Shut, -1}},
                 1, 0, 0,
                 {"Init", "ShutDown"},
                 {"[0] - DT LOADPROTCOL 77", "[0] - DT INITPROTOCOL 77"}},
        LifeCase{"CloseWithoutOpenRefused",
                 {},
                 {{Op::Init, 0}, {Op::Close, -1}},
                 1, 1, 0,
                 {"Init"},
                 {"[0] - DT LOADPROTCOL 77", "[0] - DT INITPROTOCOL 77"}}),
    [](const ::testing::TestParamInfo<LifeCase>& info) { return info.param.name; });

// An empty slot counts as a failing back end: init answers -1 and leaves InitOK at 0, while
// shutdown answers -1 and still brings InitOK down to 0.
TEST_F(Transport, MissingSlotsFailAndShutdownStillReleases) {
    FakeBackEnd fake(77);
    fake.table.InitProtocolProc = nullptr;
    fake.table.ShutDownProtocolProc = nullptr;
    ASSERT_EQ(fake.Load(), 77);
    EXPECT_EQ(DTInitProtocol(77, 100), -1);
    EXPECT_EQ(DTGetProt(77, nullptr)->InitOK, 0);
    EXPECT_EQ(DTInitProtocol(78, 100), -1);  // unknown
    // Set by hand because no init can succeed with the slot empty. At 0 the shutdown would be
    // refused for its count, and the empty slot would not be what is tested.
    DTGetProt(77, nullptr)->InitOK = 1;      // as if an earlier init had worked
    EXPECT_EQ(DTShutDownProtocol(77), -1);
    EXPECT_EQ(DTGetProt(77, nullptr)->InitOK, 0);
}

// NumInterposeGetMessage is one total for the whole transport: two interposers on 77 and one on 78
// make 3, closing 77 leaves 1, and unloading 78 leaves 0.
TEST_F(Transport, CloseAndUnloadDropTheProtocolInterposers) {
    // The lambda captures nothing, so it converts to the plain function pointer the interposer
    // calls take.
    auto proc = [](DTDWORD t, const void*, DTDWORD, DTDWORD, DTDWORD, DTDWORD) -> DTDWORD { return t; };
    FakeBackEnd fake(77), other(78);
    ASSERT_EQ(fake.LoadInitOpen(100), 77);
    ASSERT_EQ(other.Load(), 78);
    DTSetInterposeProtGetMessage(77, -1, proc);
    DTSetInterposeProtGetMessage(77, 3, proc);
    DTSetInterposeProtGetMessage(78, -1, proc);
    ASSERT_EQ(DT->NumInterposeGetMessage, 3u);
    EXPECT_EQ(DTCloseProtocol(77), 0);
    EXPECT_EQ(DT->NumInterposeGetMessage, 1u);
    EXPECT_EQ(DTGetProt(77, nullptr)->LInterpose, nullptr);
    // Protocol 78 was loaded but never initialised, so its unload really removes it instead of
    // being skipped.
    EXPECT_EQ(DTUnloadProtocol(78), 0);
    EXPECT_EQ(DT->NumInterposeGetMessage, 0u);
    EXPECT_EQ(DTGetProt(78, nullptr), nullptr);
    EXPECT_EQ(DTUnloadProtocol(78), -1);  // no longer known
}

TEST_F(Transport, LoadingTwiceKeepsTheFirstTable) {
    FakeBackEnd fake(77);
    fake.table.RCVMaxSize = 111;
    ASSERT_EQ(fake.Load(), 77);
    // A copy with the same identifier and another RCVMaxSize, so that the size read back tells
    // which of the two tables the registry kept.
    ProtRec second = fake.table;
    second.RCVMaxSize = 222;
    EXPECT_EQ(DTLoadProtocol(&second), 77);
    EXPECT_EQ(DTGetNumElems(DT->LProtocols), 1);
    EXPECT_EQ(DTGetProt(77, nullptr)->RCVMaxSize, 111u);
    EXPECT_EQ(TraceCapture::Count("[0] - DT LOADPROTCOL SKIPPED 77"), 1);
    EXPECT_EQ(DTGetProt(77, nullptr)->DT, DT);
    EXPECT_EQ(DTLoadProtocol(GetX25OSP()), -1);
    EXPECT_EQ(DTLoadProtocol(nullptr), -1);
}

TEST_F(Transport, ProtocolsAreWalkedNewestFirst) {
    FakeBackEnd a(10), b(20), c(30);
    a.Load();
    b.Load();
    c.Load();
    // The visitor is a plain function pointer and cannot capture, so the vector it fills must be
    // static. It is cleared first because a static keeps its content if the test is run again in
    // the same process.
    static std::vector<DTDWORD> order;
    order.clear();
    DTEnumProt(
        [](DTDWORD prot, DTDWORD conn, unsigned long user) -> DTDWORD {
            EXPECT_EQ(conn, 0);
            EXPECT_EQ(user, 9ul);
            order.push_back(prot);
            return 0;
        },
        9);
    EXPECT_EQ(order, (std::vector<DTDWORD>{30, 20, 10}));
    // A visitor's non-zero answer stops the walk and is the result.
    EXPECT_EQ(DTEnumProt([](DTDWORD p, DTDWORD, unsigned long) -> DTDWORD { return p == 20 ? 5 : 0; }, 0), 5);
}

// Identifiers are given in order of creation, here 1, 2 and 3, and shutdown takes them from the
// highest down. The connections must go before the protocol is closed, shut down and unloaded. Of
// the two messages queued on connection 2, only the established event is left for the final count
// of 1.
TEST_F(Transport, ShutdownWalkClosesServicesConnectionsAndProtocol) {
    FakeBackEnd fake(77);
    ASSERT_EQ(fake.LoadInitOpen(4096), 77);
    const DTDWORD service = DTEnableConnections(77, nullptr, 0);
    ASSERT_EQ(service, 1);
    const DTDWORD accepted = fake.Accept(service);  // queues its established event
    ASSERT_EQ(accepted, 2);
    fake.Receive(accepted, "data");  // a data message: dropped by the close's flush
    const DTDWORD client = DTOpenConnection(77, nullptr, 0);
    ASSERT_EQ(client, 3);
    // Drops the lines of the set-up, so that the list below holds only what the shutdown writes.
    TraceCapture::Clear();
    EXPECT_EQ(DTShutDown(), 0);
    EXPECT_EQ(DT, nullptr);
    std::vector<std::string> lines;
    for (auto& [level, line] : TraceCapture::debug)
        if (line.rfind("[", 0) == 0 && line.find(" DT ") == std::string::npos) lines.push_back(line);
    // Newest connection first: the client (3), the accepted one (2), then the listener (1).
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[0] - Chiusa Connessione 3 Su Protocollo 77",
                         "[0] - Chiusa Connessione 2 Su Protocollo 77",
                         "[0] - Disabilitato Servizio 1 Su Protocollo 77",
                         "[0] - Chiusa Protocollo 77",
                         "[0] - ShutDown Protocollo 77",
                         "[0] - Unload Protocollo 77",
                         "[0] - Eliminati 1 Messaggi Ricevuti",
                     }));
    // The accepted connection has no OpenConnection entry because the other side began it, and the
    // listener ends with Disable, not CloseConnection. Load and unload do not call the back end at
    // all.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"Init", "Open", "Enable", "OpenConnection 3", "CloseConnection 3",
                                                    "CloseConnection 2", "Disable 1", "Close", "ShutDown"}));
}

// The fifth error is dropped and does not push out the oldest: codes 100 to 103 stay, and the text
// is that of the last one kept, "four".
TEST_F(Transport, DependentErrorsKeepFourAndAreClearedByTheNextOperation) {
    FakeBackEnd fake(77);
    fake.Load();
    char texts[5][8] = {"one", "two", "three", "four", "five"};
    for (int i = 0; i < 5; ++i) DT->DTSetDependentErrorProc(100 + i, texts[i]);
    DTUDWORD count = 0;
    DTDWORD* codes = nullptr;
    EXPECT_STREQ(DTGetDependentError(&count, &codes), "four");
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(codes[0], 100);
    EXPECT_EQ(codes[3], 103);
    // The init succeeds and reports no error of its own, so the empty text and zero count come
    // from the clearing done by the operation.
    DTInitProtocol(77, 10);
    EXPECT_STREQ(DTGetDependentError(&count, &codes), "");
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(codes[0], 0);
    // A text longer than the buffer is cut to 255 characters.
    std::string longText(400, 'x');
    DTSetDependentError(1, longText.data());
    EXPECT_EQ(std::strlen(DTGetDependentError(nullptr, nullptr)), 255u);
}

// The arguments are protocol, value, identifier. The third call finds identifier 1 and overwrites
// 10 with 11 where it stands, so there are still two elements and the head is still identifier 2,
// the last one added.
TEST_F(Transport, ProtocolUserValuesReplaceOrAddAtTheHead) {
    FakeBackEnd fake(77);
    fake.Load();
    DTSetProtocolUPD(77, 10, 1);
    DTSetProtocolUPD(77, 20, 2);
    DTSetProtocolUPD(77, 11, 1);
    EXPECT_EQ(DTGetProtocolUPD(77, 1), 11);
    EXPECT_EQ(DTGetProtocolUPD(77, 2), 20);
    // An unknown identifier and an unknown protocol both give 0, so a caller cannot tell a stored
    // 0 from a missing value.
    EXPECT_EQ(DTGetProtocolUPD(77, 3), 0);
    EXPECT_EQ(DTGetProtocolUPD(78, 1), 0);
    EXPECT_EQ(DTGetNumElems(DTGetProt(77, nullptr)->UPD), 2);
    EXPECT_EQ(static_cast<UPDPtr>(DTGetProt(77, nullptr)->UPD->Data)->UPDid, 2);
}

// Stands in for a tunnel's settings procedure. With release 0 it returns the pointer, which
// becomes the settings held; otherwise it returns null. It reads the text in both cases, so the
// caller's buffer must still exist when the release comes.
struct TunnelLog {
    static std::vector<std::string> calls;
    static void* SetInfo(void* info, int release) {
        calls.push_back(std::string(release ? "release " : "take ") + static_cast<const char*>(info));
        return release ? nullptr : info;
    }
};
// Shared by all tests of the process, hence the clear in SetUp.
std::vector<std::string> TunnelLog::calls;

// OSP loaded, and an HTTP tunnel table whose settings procedure records its calls.
class Tunnels : public Transport {
protected:
    // The base set-up comes first: a protocol can be loaded only once the transport exists,
    // otherwise the load answers -1.
    void SetUp() override {
        Transport::SetUp();
        fake.Load();
        TunnelLog::calls.clear();
        http.TunnelID = 187;
        http.SetTunnelInfoProc = TunnelLog::SetInfo;
    }
    FakeBackEnd fake{160};
    DTTunnel http{};
};

// A tunnel is first registered with the transport, then attached to a protocol, and only then can
// it hold settings for that protocol. Each stage refuses identifiers the one before does not know.
TEST_F(Tunnels, RegisterAttachAndHoldSettings) {
    DTTunnel raw{};
    // The result is the tunnel's identifier, not a status: this zeroed table registers as tunnel
    // 0, just as the next one answers 187.
    EXPECT_EQ(DTLoadTunnel(&raw), 0);
    EXPECT_EQ(DTLoadTunnel(&http), 187);
    EXPECT_EQ(DTLoadTunnel(&http), 187);
    EXPECT_EQ(DTGetNumElems(DT->LTunnels), 2);
    EXPECT_EQ(TraceCapture::Count("[0] - DT LOADTUNNEL SKIPPED 187"), 1);

    char first[] = "first";
    char second[] = "second";
    EXPECT_EQ(DTSetTunnelInfo(160, 187, first), -1);  // not attached yet
    EXPECT_EQ(DTUseTunnel(160, 187), 0);
    // Attaching again succeeds without a second entry, so the list checked below has one element.
    EXPECT_EQ(DTUseTunnel(160, 187), 0);
    EXPECT_EQ(DTUseTunnel(160, 999), -1);
    EXPECT_EQ(DTUseTunnel(161, 187), -1);
    EXPECT_EQ(DTGetNumElems(DTGetProt(160, nullptr)->LTunnelInfo), 1);
    EXPECT_EQ(DTSetTunnelInfo(160, 187, first), 0);
    // The settings held are released before the new ones are taken; the null that follows releases
    // "second" and takes nothing, which gives the four entries of the log.
    EXPECT_EQ(DTSetTunnelInfo(160, 187, second), 0);
    EXPECT_EQ(DTSetTunnelInfo(160, 187, nullptr), 0);
    EXPECT_EQ(TunnelLog::calls, (std::vector<std::string>{"take first", "release first", "take second",
                                                          "release second"}));
    EXPECT_EQ(DTGetProtTunnelInfo(160, 187, nullptr)->Info, nullptr);
    EXPECT_EQ(DTUseTunnel(160, 0), 0);
    EXPECT_EQ(DTSetTunnelInfo(160, 0, first), -1);  // no settings procedure
    EXPECT_EQ(DTGetProtTunnelInfo(160, 5, nullptr), nullptr);
    EXPECT_EQ(DTGetTunnel(187, nullptr)->SetTunnelInfoProc, &TunnelLog::SetInfo);
}

// The settings are never reset by the test, so the "release kept" entry can come only from the
// shutdown. The info array outlives that call, which still reads it.
TEST_F(Tunnels, ShutdownReleasesSettingsStillHeld) {
    DTLoadTunnel(&http);
    DTUseTunnel(160, 187);
    char info[] = "kept";
    DTSetTunnelInfo(160, 187, info);
    DTShutDown();
    EXPECT_EQ(TunnelLog::calls, (std::vector<std::string>{"take kept", "release kept"}));
}

}  // namespace
