// The socket layer puts its own socket test behind the transport's sweep of dead sockets:
// DTCleanDirtySck closes and reports exactly the connections whose socket no longer exists.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "DTFakeBackEnd.h"
#include "QVDT.h"
#include "TCPUtil.h"

namespace {

std::vector<std::pair<DTDWORD, DTDWORD>> g_events;  // (type, connection)

DTDWORD Record(DTDWORD Type, const void*, DTDWORD, DTDWORD, DTDWORD ConnID, DTDWORD) {
    g_events.emplace_back(Type, ConnID);
    return 0;
}

TEST(SocketCheck, SweepClosesOnlyConnectionsWhoseSocketIsGone) {
    int live[2], hungUp[2], gone[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, live), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, hungUp), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, gone), 0);
    ASSERT_EQ(DTInit(), 0);
    {
        dtfake::FakeBackEnd fake(77);
        ASSERT_EQ(fake.LoadInitOpen(32768), 77);
        DTSetInterposeProtGetMessage(77, -1, Record);
        g_events.clear();
        struct Case {
            const char* name;
            DTDWORD socket;
            DTDWORD status;  // after the sweep
        } cases[] = {
            {"live socket", live[0], DT_CONN_OPEN},
            {"peer hung up", hungUp[0], DT_CONN_OPEN},
            {"socket closed", gone[0], DT_CONN_BROKEN},
            {"no socket", -1, DT_CONN_OPEN},
        };
        std::vector<DTDWORD> ids;
        for (const Case& c : cases) {
            const DTDWORD id = DTOpenConnection(77, nullptr, 0);
            ASSERT_GT(id, 0);
            fake.Conn(id)->SocketID = c.socket;
            ids.push_back(id);
        }
        close(hungUp[1]);  // the peer left: the socket itself still exists
        close(gone[0]);    // closed behind the transport's back
        ASSERT_EQ(SckIsGood(gone[0]), 0);
        EXPECT_EQ(DTCleanDirtySck(77), 0);
        for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(DTGetConnectionStatus(77, ids[i]), cases[i].status) << cases[i].name;
        EXPECT_EQ(DT->StopDestroy, 0u);
        DTRun();
        ASSERT_EQ(g_events.size(), 1u);
        EXPECT_EQ(g_events[0], std::make_pair(DTDWORD{DT_EVENT_BROKEN}, ids[2]));
        // A second sweep finds nothing more to close.
        EXPECT_EQ(DTCleanDirtySck(77), 0);
        DTRun();
        EXPECT_EQ(g_events.size(), 1u);
    }
    DTShutDown();
    close(live[0]);
    close(live[1]);
    close(hungUp[0]);
    close(gone[1]);
}

}  // namespace
