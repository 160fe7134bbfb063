// A Windows host whose scheduler moves a fibre to another thread inside a callback of the
// transport: at the server's receive procedure (a client's connection reported to its listener's
// side) and at the debug procedure. The call that started on the first thread ends on the second,
// so what the transport counts of its calls goes with the fibre: after the move, a release asked
// for inside the callback waits for the outermost return, and a shutdown asked for before the
// move ends the transport there; afterwards both threads are outside any call (a release outside
// a call runs at once) and count their own calls again.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "DTInternal.h"
#include "DTOSPTCPInternal.h"
#include "HostFibres.h"
#include "OSPTestWire.h"

namespace {

using qvfibres::FibreThread;
using qvfibres::HostFibre;

// Where the host code moves the fibre.
enum class Hop { Server, Debug };

struct Seen {
    HostFibre* fibre = nullptr;
    Hop at = Hop::Server;
    bool armed = false;
    bool shutDownFirst = false;  // host code asks for the transport's end before the move
    DTDWORD client = -1;         // closed by the server's host code after the move
    DWORD before = 0, after = 0;  // the threads the callback started and ended on
    bool callRunningAfter = false;
    int releasedInside = -1;
};
Seen g;
int g_releases = 0;
void CountRelease(void*) { ++g_releases; }

// The host code: the first time it runs where it is armed, the fibre stops and goes on wherever
// it is resumed; there it asks for a release.
void HostCode(Hop at) {
    if (!g.armed || g.at != at) return;
    g.armed = false;
    if (g.shutDownFirst) {
        EXPECT_EQ(DTShutDown(), 0);
    }
    g.before = GetCurrentThreadId();
    g.fibre->Stop();
    g.after = GetCurrentThreadId();
    g.callRunningAfter = qvdt::CallRunning();
    qvdt::ReleaseLater(CountRelease, nullptr);
    g.releasedInside = g_releases;
    // The socket and its buffers go at the outermost return too, not under the running pump.
    if (at == Hop::Server) {
        EXPECT_EQ(DTCloseConnection(DT_PROT_OSP, g.client), 0);
    }
}

DTDWORD Receive(DTDWORD Type, const void*, DTDWORD, DTDWORD, DTDWORD, DTDWORD) {
    if (Type == DT_EVENT_ESTABLISHED) HostCode(Hop::Server);
    return 0;
}
void Debug(DTDWORD, char*) { HostCode(Hop::Debug); }

class FibreHost : public ::testing::TestWithParam<Hop> {
protected:
    void SetUp() override {
        g = Seen{};
        g_releases = 0;
        ASSERT_TRUE(fibre.Made());
        g.fibre = &fibre;
        g.at = GetParam();
    }
    void TearDown() override {
        b.Run([] {
            while (DT != nullptr) DTShutDown();
        });
    }

    // The transport with OSP open, a listener on an ephemeral loopback port and a client
    // connected to it, whose established event waits on the listener's side; the client's
    // connection identifier.
    static DTDWORD StartWithAClient() {
        EXPECT_EQ(DTInit(), 0);
        EXPECT_EQ(DTLoadProtocol(GetOSP()), DT_PROT_OSP);
        EXPECT_EQ(DTInitProtocol(DT_PROT_OSP, 8200), 0);
        EXPECT_EQ(DTOpenProtocol(DT_PROT_OSP), 0);
        EXPECT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, Receive), 0);
        OSPInfoConnRec info = osptest::ConnInfo("127.0.0.1", 0, osptest::SocketParams(8192, 60, 1));
        const DTDWORD service = DTEnableConnections(DT_PROT_OSP, &info, CM_OSP);
        ConnPtr l = DTGetConnFromServiceID(DT_PROT_OSP, service, DT_CONN_LISTEN);
        struct sockaddr_in a{};
        socklen_t len = sizeof a;
        if (l == nullptr || getsockname(static_cast<int>(l->SocketID), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "no listener";
            return -1;
        }
        OSPInfoConnRec client = osptest::ConnInfo("127.0.0.1", ntohs(a.sin_port), osptest::SocketParams(8192, 60, 1));
        const DTDWORD id = DTOpenConnection(DT_PROT_OSP, &client, CM_OSP);
        EXPECT_GT(id, 0);
        return id;
    }

    FibreThread a, b;
    HostFibre fibre;
};

TEST_P(FibreHost, ACallThatEndsOnAnotherThreadCountsThere) {
    g.shutDownFirst = GetParam() == Hop::Debug;
    // Thread a: the fibre starts the transport and pumps until its host code stops it.
    a.Run([&] {
        fibre.Enter([&] {
            g.client = StartWithAClient();
            if (GetParam() == Hop::Debug) {
                DTSetDebugProc(Debug);
                DTSetDebugLevel(0);
            }
            g.armed = true;
            for (int pass = 0; pass < 200 && g.after == 0; ++pass) {
                DTRun();
                if (g.armed) Sleep(5);
            }
        });
    });
    ASSERT_TRUE(fibre.Stopped()) << "the host code never ran";
    // Thread b: the same fibre goes on from inside the callback, and the call ends there.
    b.Run([&] {
        fibre.Resume();
    });
    ASSERT_FALSE(fibre.Stopped());
    EXPECT_NE(g.before, g.after);
    EXPECT_TRUE(g.callRunningAfter) << "on the second thread the call was not counted";
    EXPECT_EQ(g.releasedInside, 0) << "a release ran under the call that asked for it";
    EXPECT_EQ(g_releases, 1) << "the release did not run at the outermost return";
    if (GetParam() == Hop::Debug) {
        EXPECT_EQ(DT, nullptr) << "the shutdown asked for before the move never ended the transport";
    } else {
        // The closed connection is disposed of by the next pass.
        ASSERT_NE(DT, nullptr);
        b.Run([] { DTRun(); });
        EXPECT_EQ(DTGetConnFromID(DT_PROT_OSP, g.client), nullptr);
    }
    // Both threads, outside the fibre, are outside any call, and count their own calls.
    for (FibreThread* t : {&a, &b}) {
        t->Run([] {
            EXPECT_FALSE(qvdt::CallRunning()) << "a thread's count stayed above 0";
            const int before = g_releases;
            qvdt::ReleaseLater(CountRelease, nullptr);
            EXPECT_EQ(g_releases, before + 1) << "a release outside any call waited";
            {
                qvdt::TransportCall call;
                EXPECT_TRUE(qvdt::CallRunning()) << "a thread's count went below 0";
                qvdt::ReleaseLater(CountRelease, nullptr);
                EXPECT_EQ(g_releases, before + 1);
            }
            EXPECT_EQ(g_releases, before + 2);
        });
    }
    // What is left ends with the transport.
    b.Run([] {
        while (DT != nullptr) DTShutDown();
    });
    EXPECT_EQ(DT, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Hops, FibreHost, ::testing::Values(Hop::Server, Hop::Debug),
                         [](const ::testing::TestParamInfo<Hop>& i) {
                             return i.param == Hop::Server ? "AtTheServersReceiveProcedure" : "AtTheDebugProcedure";
                         });

}  // namespace
