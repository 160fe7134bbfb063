// The gateway module's life: its registration, its steps through the module manager, the process
// options, listening with its retry, and the hooks that answer without peer modules. The tests run
// in their order: the module is created once per process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "GCEngineFixture.h"
#include "GatewayPeerProcess.h"
#include "MLHooks.h"
#include "PRArgs.h"
#include "QVDT.h"
#include "TCPUtil.h"

namespace {

using namespace gctest;
using namespace std::chrono_literals;

// A function-local static, built on first use, shared by RecordStep and the tests that read or
// clear it.
std::vector<std::pair<long, long>>& DriverSteps() {
    static std::vector<std::pair<long, long>> steps;
    return steps;
}
DTDWORD RecordStep(DTDWORD moduleID, DTDWORD step) {
    DriverSteps().emplace_back(moduleID, step);
    return 0;
}
std::vector<int>& AnothCalls() {
    static std::vector<int> calls;
    return calls;
}
void RecordAnoth(int started) { AnothCalls().push_back(started); }

// Global because InstallLowLevelProtocol gets its address and the module steps still reach it in
// the last test, long after the test that installed it has returned.
GCDrvrStruct gRecordingDriver{};

// Must run first: once another test has called GHipx, the module exists for the rest of the
// process.
TEST(Module, NoModuleBeforeItsCreation) {
    MLInit();
    TFSetLogHandler(CaptureTrace);
    EXPECT_EQ(GCModuleID(), -1);
    EXPECT_EQ(MLFindModule(kEngine), -1);
}

TEST(Module, StepsThroughTheModuleManager) {
    gRecordingDriver.ServiceType = GC_MKTTCP;
    gRecordingDriver.InitProc = RecordStep;
    // The driver and the hook go in before GHipx and MLInitModule, so that they witness the start
    // from its first step.
    ASSERT_EQ(InstallLowLevelProtocol(&gRecordingDriver), 0);
    GCSetInstallAnothProto(RecordAnoth);
    GHipx();
    ASSERT_EQ(GCModuleID(), kEngine);
    SkeletonPtr dict = GCSkeleton();
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(MLGetModuleData(kEngine), dict);
    EXPECT_EQ(MLGetModuleGetProc(kEngine), &_GC);
    // A second creation changes nothing that the first made.
    GCSetSibTraceOn(1);
    GHipx();
    EXPECT_EQ(GCModuleID(), kEngine);
    EXPECT_EQ(GCSkeleton(), dict);
    EXPECT_EQ(GCSibTraceOn(), 1);
    // The flag was a marker: had the second GHipx rebuilt the engine's state, it would have read 0
    // above. It is cleared so that later tests start without the trace.
    GCSetSibTraceOn(0);

    ASSERT_EQ(MLRegisterModuleExt(kApp, const_cast<char*>("QVApiMainModule"), &AppDict(), nullptr, RecordCall, nullptr,
                                  nullptr, nullptr),
              kApp);
    MLInitModule();
    const std::vector<std::pair<long, long>> started{{kEngine, MLStepEXPORT}, {kEngine, MLStepSETUP},
                                                     {kEngine, MLStepRUN}};
    // Exact equality checks the order as well as the absence of repeated or extra steps: EXPORT,
    // SETUP, RUN, once each.
    EXPECT_EQ(DriverSteps(), started);
    // No peer module: every peer absent, every peer table null.
    EXPECT_EQ(GCModuleBaseDatiID(), -1);
    EXPECT_EQ(GCModuleAccessID(), -1);
    EXPECT_EQ(GCModuleRouterID(), -1);
    EXPECT_EQ(GCModuleTransID(), -1);
    EXPECT_EQ(GCBDg(), nullptr);
    EXPECT_EQ(GCSkeletonBD(), nullptr);
    EXPECT_EQ(GCGAg(), nullptr);
    // Both OSP drivers, the network started once, the receive handlers installed.
    EXPECT_EQ(GCGetDRVR(GC_OSPTCP), OSPDRVR());
    EXPECT_EQ(GCGetDRVR(GC_OSPX25), OSPX25DRVR());
    // The hook runs twice during the start, first with 0 and then with 1.
    EXPECT_EQ(AnothCalls(), (std::vector<int>{0, 1}));
    EXPECT_GT(GCGetProtID(GC_OSPTCP), 0);
    EXPECT_NE(hipx::HandlerOf(SKFindObj(dict, nullptr, SIB_LOGIN_RES_ID)->UPD), nullptr);
    EXPECT_EQ(SKFindObj(dict, nullptr, SIB_LOGIN_RES_ID)->UPD != 0, true);
    // Without an argument vector the option pass did nothing.
    EXPECT_EQ(GCDoubleNotify(), 0);
    EXPECT_EQ(GCMaxQueueSize(), 0);
    EXPECT_EQ(txalert, 0);
    EXPECT_EQ(GetSubscribePass(), nullptr);
    GCSetInstallAnothProto(nullptr);
}

TEST(Module, HooksWithoutPeers) {
    EXPECT_EQ(GCCheckAccess(GA_Read, nullptr, kQuoteID, nullptr), 1);
    EXPECT_EQ(GCCheckAccess(GA_Subscribe, nullptr, kQuoteID, nullptr), 1);
    // Without a router module the answer depends on the direction: client to server gets the
    // normal reply, while the other two cases are inhibited.
    EXPECT_EQ(GCRoute(GR_ClientToServer, kQuoteID, nullptr, nullptr, nullptr, nullptr), GR_NormalReply);
    EXPECT_EQ(GCRoute(GR_ServerToClient, kQuoteID, nullptr, nullptr, nullptr, nullptr), GR_HinibitReply);
    EXPECT_EQ(GCRoute(GR_ClassAction, kQuoteID, nullptr, nullptr, nullptr, nullptr), GR_HinibitReply);
    EXPECT_EQ(UpdateEntityExt(kEngine, kApp, 999, 0, 0), 0);
    EXPECT_EQ(UpdateEntityExt(kEngine, kApp, GC_USER_DESC_ID, 0, 0), 0);
    // Starts out pointing at itself, so the null check below proves that the call wrote the result
    // and did not merely leave it alone.
    void* filter = &filter;
    EXPECT_EQ(_GC.GCGetCurrentFilter(1, kQuoteID, &filter), 0);
    EXPECT_EQ(filter, nullptr);
    EXPECT_EQ(GCGetCurrentSocketID(), ~0UL);
}


void ResetOptions() {
    // Clears only what the table in the option test compares directly. Block size, alive interval
    // and the client bounds are not touched here, so a test that changes them has to restore them
    // itself.
    GCG.DoubleNotify = GCG.MaxQueueSize = GCG.SibTraceOn = GCG.Compression = 0;
    txalert = 0;
    TraceLines().clear();
}

TEST(Module, TheOptionPass) {
    // The expected values separate three situations. With no vector the pass changes nothing, so
    // all stay 0; with an empty option list the defaults 1 and 1024 appear; with options, only the
    // named ones differ. An option name is not taken as a value: "-mqs -nodoublenotify" keeps 1024
    // and still turns double notify off. The class filter accepts "sib" and "SIB" but not "Sib".
    const struct {
        std::vector<std::string> args;  // {"none"}: no vector at all
        int doubleNotify, mqs, sib, compression;
        long txalert;
        const char* trace;  // a line the pass writes, or null
        const char* absent; // a line it must not write, or null
    } cases[] = {
        {{"none"}, 0, 0, 0, 0, 0, nullptr, nullptr},
        {{}, 1, 1024, 0, 0, 0, nullptr, nullptr},
        {{"-txalert", "500"}, 1, 1024, 0, 0, 500, nullptr, nullptr},
        {{"-txalert"}, 1, 1024, 0, 0, 0, nullptr, nullptr},
        {{"-mqs", "40"}, 1, 40, 0, 0, 0, nullptr, nullptr},
        {{"-mqs"}, 1, 1024, 0, 0, 0, nullptr, nullptr},
        {{"-mqs", "-nodoublenotify"}, 0, 1024, 0, 0, 0, nullptr, nullptr},
        {{"-fc", "sib"}, 1, 1024, 1, 0, 0, nullptr, nullptr},
        {{"-fc", "SIB"}, 1, 1024, 1, 0, 0, nullptr, nullptr},
        {{"-fc", "Sib"}, 1, 1024, 0, 0, 0, nullptr, nullptr},
        {{"-cpe"}, 1, 1024, 0, 1, 0, "OSP COMPRESSION ENABLED", nullptr},
        {{"-nocmp"}, 1, 1024, 0, 0, 0, "OSP CLIENT COMPRESSION DISABLED", nullptr},
        {{"-aliveintv", "60", "-minaliveintv", "20"}, 1, 1024, 0, 0, 0,
         "ALIVE INTERVAL SET TO 60 - MIN ALIVE INTERVAL SET TO 20", nullptr},
        {{"-aliveintv", "60"}, 1, 1024, 0, 0, 0, nullptr, "ALIVE INTERVAL SET"},
        {{"-malint", "3"}, 1, 1024, 0, 0, 0, "ALIVE TIMEOUT INTERVAL MULTIPLIER SET TO 3", nullptr},
        {{"-malint", "0"}, 1, 1024, 0, 0, 0, nullptr, "MULTIPLIER"},
        {{"-lastno", "9"}, 1, 1024, 0, 0, 0, "NEW MAX BLOCK LAST SET 9 (Old Value 5)", nullptr},
        {{"-port", "0"}, 1, 1024, 0, 0, 0, nullptr, "LISTEN"},
        {{"-port", "TCP"}, 1, 1024, 0, 0, 0, nullptr, "LISTEN"},
        {{"-port", "-cpe"}, 1, 1024, 0, 1, 0, nullptr, "LISTEN"},
        {{"-port", "X25,123456"}, 1, 1024, 0, 0, 0, "LISTEN: -addr 123456 -port X25,123456 FAIL", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.args.size() << " " << (c.args.empty() ? "" : c.args[0]));
        ResetOptions();
        if (c.args.size() == 1 && c.args[0] == "none") {
            // A null vector is a different case from the Args object with no options, which still
            // makes the pass apply its defaults.
            SetArgs(0, nullptr);
            GCParamsManagement();
        } else {
            Args args(c.args);
            GCParamsManagement();
        }
        EXPECT_EQ(GCDoubleNotify(), c.doubleNotify);
        EXPECT_EQ(GCMaxQueueSize(), c.mqs);
        EXPECT_EQ(GCSibTraceOn(), c.sib);
        EXPECT_EQ(GCCompression(), c.compression);
        EXPECT_EQ(GCShortCircuit(), 0);
        EXPECT_EQ(txalert, c.txalert);
        // A row without a trace line compares 1 with 1 and passes; otherwise the line must appear
        // exactly once, so a doubled message fails too.
        EXPECT_EQ(c.trace != nullptr ? TraceCount(c.trace) : 1, 1);
        EXPECT_EQ(c.absent != nullptr ? TraceCount(c.absent) : 0, 0);
    }
    // The rows above changed settings that ResetOptions leaves alone. The 5 is the old value that
    // the "-lastno" row expects to see in its trace line.
    GCSetMaxBlockLast(5);
    GCSetEnableMaxNegotiateBlkLen(8192);
    GCForceAliveInterval(240, 30);
    ResetOptions();
}

// The bounds of what one client may make a serving engine hold: a positive number sets one,
// anything else leaves the default, and a pass without the option restores it.
TEST(Module, TheClientBoundOptions) {
    // The rows share one process, so their order counts: the last empty row follows a pass that
    // set pending to 50000 and must read 1024 again.
    const struct {
        std::vector<std::string> args;
        long filters, subs, pending;
    } cases[] = {
        {{}, 32, 1024, 1024},
        {{"-maxfilters", "4", "-maxsubs", "9", "-maxpendingtx", "7"}, 4, 9, 7},
        {{"-maxfilters", "0", "-maxsubs", "-5", "-maxpendingtx", "0"}, 32, 1024, 1024},
        {{"-maxfilters", "abc", "-maxsubs", "-maxpendingtx"}, 32, 1024, 1024},
        {{"-maxsubs", "100000", "-maxpendingtx", "-3"}, 32, 100000, 1024},
        {{"-maxpendingtx", "50000"}, 32, 1024, 50000},
        {{}, 32, 1024, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.args.size() << " " << (c.args.empty() ? "" : c.args[0]));
        {
            // The inner block ends the argument vector before the checks, which therefore see what
            // the pass stored.
            Args args(c.args);
            GCParamsManagement();
        }
        EXPECT_EQ(hipx::MaxFiltersPerUser(), c.filters);
        EXPECT_EQ(hipx::MaxSubscriptionsPerConnection(), c.subs);
        EXPECT_EQ(hipx::MaxPendingTransactionsPerUser(), c.pending);
    }
    ResetOptions();
}

// A socket that holds the port, so that a listen on it fails.
int HoldPort(long port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<unsigned short>(port));
    // Binding to every interface makes the port collide with a listener on any address. On failure
    // the descriptor is closed and -1 returned; on success the caller owns it and must close it to
    // free the port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        CloseTestSocket(fd);
        return -1;
    }
    return fd;
}

void StopListening() {
    // Deletes the service through the same dispatcher that adds one, so that each case can begin
    // without the listener of the previous one.
    GC_SERVICESRec s{GC_OSPTCP, "", 0};
    MLCallModule(kApp, kEngine, EntityDEL, GC_SERVICES_ID, &s, 0);
}

// The peer negotiates with the listener while the transport runs here.
bool PeerConnects(long port) {
    osptest::GatewayPeer peer({"--connect", "127.0.0.1:" + std::to_string(port)});
    // Both ends must make progress, so each round runs the transport once and then gives the peer
    // 10 ms to report. 500 rounds allow about five seconds before the listener counts as
    // unreachable.
    for (int i = 0; i < 500; i++) {
        DTRun();
        if (!peer.Wait("NEGOTIATED", 10ms).empty()) return true;
    }
    return false;
}

TEST(Module, APortOptionListensOnEveryAddress) {
    // Three spellings of the same request. For port 5000 they give "5000", "TCP,5000" and
    // ",,TCP,5000".
    for (const char* form : {"%ld", "TCP,%ld", ",,TCP,%ld"}) {
        SCOPED_TRACE(form);
        ResetOptions();
        const long port = FreePort();
        char value[32];
        std::snprintf(value, sizeof value, form, port);
        {
            Args args({"-port", value});
            GCParamsManagement();
        }
        // The trace line repeats the option's text as given, not the parsed number, so the
        // expectation uses value and not port.
        EXPECT_EQ(TraceCount(std::string("LISTEN: -addr ANY -port ") + value + " OK"), 1);
        EXPECT_TRUE(PeerConnects(port));
        StopListening();
    }
    // Automatic listening through the dispatcher.
    ResetOptions();
    const long port = FreePort();
    GC_SERVICESRec s{GC_OSPTCP, "#AUTOMATIC#", static_cast<unsigned short>(port)};
    EXPECT_EQ(MLCallModule(kApp, kEngine, EntityADD, GC_SERVICES_ID, &s, 0), 0);
    // This route writes no "-addr" part, unlike the option pass, so the expected text differs from
    // the one above.
    EXPECT_EQ(TraceCount("LISTEN: -port " + std::to_string(port) + " OK"), 1);
    EXPECT_TRUE(PeerConnects(port));
    StopListening();
    // Port 0 is refused with -1 in automatic mode, so no listener is left to stop.
    GC_SERVICESRec none{GC_OSPTCP, "#AUTOMATIC#", 0};
    EXPECT_EQ(MLCallModule(kApp, kEngine, EntityADD, GC_SERVICES_ID, &none, 0), -1);
}

TEST(Module, WithBothAddressesKnownTheListenerTakesTheInternalOne) {
    ResetOptions();
    const long port = FreePort();
    {
        Args args({"-publicaddress", "127.0.0.2", "-jnvnetinterface", "127.0.0.1", "-port", std::to_string(port)});
        GCParamsManagement();
    }
    EXPECT_EQ(TraceCount("LISTEN: -addr 127.0.0.1 -port " + std::to_string(port) + " OK"), 1);
    // The public address must not show up in the trace at all, not even beside the internal one.
    EXPECT_EQ(TraceCount("127.0.0.2"), 0);
    EXPECT_TRUE(PeerConnects(port));
    StopListening();
    // "-any" listens on every address whatever is known.
    ResetOptions();
    const long anyPort = FreePort();
    {
        Args args({"-any", "-publicaddress", "127.0.0.2", "-jnvnetinterface", "127.0.0.1", "-port",
                   std::to_string(anyPort)});
        GCParamsManagement();
    }
    EXPECT_EQ(TraceCount("LISTEN: -addr ANY -port " + std::to_string(anyPort) + " OK"), 1);
    StopListening();
}

// The listen line names the address the listener is bound to: a host binds its listeners to one
// address with DTTCPSetHostBind before the start, and "-any" or the bind-any switch lets them
// take every interface again.
TEST(Module, TheListenLineNamesTheAddressBound) {
    struct Case {
        const char* name;
        const char* bindHost;
        int bindAny;
        bool anyOption;
        const char* shown;
    } cases[] = {
        {"nothing set", nullptr, 0, false, "ANY"},
        {"a bind host", "127.0.0.1", 0, false, "127.0.0.1"},
        {"a bind host and -any", "127.0.0.1", 0, true, "127.0.0.1"},
        {"a bind host, bind-any set", "127.0.0.1", 1, false, "ANY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetOptions();
        // Both settings are process-wide and must be in place before the option pass opens the
        // listener.
        DTTCPSetHostBind(c.bindHost);
        DTTCPSetHostBindAny(c.bindAny);
        const long port = FreePort();
        {
            std::vector<std::string> argv;
            if (c.anyOption) argv.push_back("-any");
            argv.push_back("-port");
            argv.push_back(std::to_string(port));
            Args args(argv);
            GCParamsManagement();
        }
        EXPECT_EQ(TraceCount(std::string("LISTEN: -addr ") + c.shown + " -port " + std::to_string(port) + " OK"), 1);
        EXPECT_TRUE(PeerConnects(port));
        StopListening();
        // Put back for the tests that follow: the retry test expects its listen line to say ANY,
        // which a leftover bind host would change.
        DTTCPSetHostBind(nullptr);
        DTTCPSetHostBindAny(0);
    }
}

TEST(Module, NoListenerWhileAutoListenIsInhibited) {
    ResetOptions();
    // A process-wide switch, raised only for this one pass; left at 1 it would keep the next test
    // from trying to listen at all.
    HinibitAutoListen = 1;
    {
        Args args({"-port", std::to_string(FreePort())});
        GCParamsManagement();
    }
    HinibitAutoListen = 0;
    EXPECT_EQ(TraceCount("LISTEN"), 0);
    EXPECT_EQ(GCMaxQueueSize(), 1024);  // the other options are still read
}

// A timer service of the test: it remembers the one timer asked for.
struct TestTimers {
    // Static members because the module manager takes plain function pointers, which leaves no
    // object to hold the state.
    static inline MLTimerHandlerProcPtr proc = nullptr;
    static inline LTUD data = 0;
    static inline unsigned long interval = 0;
    static inline std::vector<long> removed;
    static long Install(unsigned long ms, MLTimerHandlerProcPtr p, LTUD ud) {
        interval = ms;
        proc = p;
        data = ud;
        // A fixed id that the test recognises when the engine hands it back to Uninstall.
        return 42;
    }
    static void Uninstall(long id) { removed.push_back(id); }
};

TEST(Module, AFailedListenIsRetriedByTheTimer) {
    MLSetInstallTimerHandlerProc(TestTimers::Install);
    MLSetUninstallTimerHandlerProc(TestTimers::Uninstall);
    ResetOptions();
    const long port = FreePort();
    // The port is taken before the pass runs, so the first listen fails on a real conflict and the
    // engine has to ask for a timer.
    const int holder = HoldPort(port);
    ASSERT_GE(holder, 0);
    {
        Args args({"-port", std::to_string(port)});
        GCParamsManagement();
    }
    EXPECT_EQ(TraceCount("LISTEN: -addr ANY -port " + std::to_string(port) + " FAIL"), 1);
    // Fatal on failure, because the test calls this pointer itself to play the timer instead of
    // waiting out the interval.
    ASSERT_NE(TestTimers::proc, nullptr);
    EXPECT_EQ(TestTimers::interval, 5000u);
    // Still held: the retry fails and keeps its timer.
    TestTimers::proc(TestTimers::data);
    EXPECT_EQ(TraceCount("LISTEN-RETRY: -port  " + std::to_string(port) + " FAIL"), 1);
    // A failed retry must not remove the timer, or no further attempt would follow.
    EXPECT_TRUE(TestTimers::removed.empty());
    // Frees the port between the two timer calls; this is the only change that lets the second one
    // succeed.
    CloseTestSocket(holder);
    TestTimers::proc(TestTimers::data);
    EXPECT_EQ(TraceCount("LISTEN-RETRY: -port  " + std::to_string(port) + " OK"), 1);
    // Success ends the retries: the timer is removed exactly once, under the id that Install
    // returned.
    EXPECT_EQ(TestTimers::removed, std::vector<long>{42});
    EXPECT_TRUE(PeerConnects(port));
    StopListening();
    TryOpenPortProc(0);  // no descriptor: nothing
    // The hooks are withdrawn so that nothing later in the process lands in the test's timers.
    MLSetInstallTimerHandlerProc(nullptr);
    MLSetUninstallTimerHandlerProc(nullptr);
}

// Has to stay last, since it stops the module that the earlier tests share.
TEST(Module, StopEndsTheNetwork) {
    // Drops the start-up steps recorded by the earlier test, so the comparison below sees only
    // what the stop adds.
    DriverSteps().clear();
    MLStopModule();
    EXPECT_EQ(DriverSteps(), (std::vector<std::pair<long, long>>{{kEngine, MLStepEXIT}}));
    // The protocol id was positive after the start; -1 shows that the stop released the TCP
    // protocol.
    EXPECT_EQ(GCGetProtID(GC_OSPTCP), -1);
    InstallLowLevelProtocol(OSPDRVR());
}

}  // namespace
