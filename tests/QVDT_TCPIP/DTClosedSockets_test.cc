// A socket closed while a call of the transport runs keeps its descriptor until the outermost
// call returns: host code inside that call may close a connection and open others, and none of
// them is given the closed connection's socket number while the call that closed it still runs.
// Inside a pass (an interposer), at a line of a queued send, and at the line of a fast send, on
// the pump thread and on a second thread while the pump thread waits for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ActAtALine.h"
#include "DTBackEndSupport.h"
#include "DTOSPTCP.h"
#include "DTTCPIP.h"
#include "QVDT.h"
#include "TestPeers.h"

namespace {

using backendtest::PumpUntil;

// What the host's code saw inside the call: the closed socket, whether its descriptor was still
// open after the close, and the sockets of the connections it opened then.
struct Inside {
    int closed = -1;
    bool heldAfterClose = false;
    std::vector<int> opened;
    int acts = 0;
};
Inside g_inside;
DTDWORD g_prot = 0;
DTDWORD g_conn = 0;
int g_port = 0;

DTDWORD Connect(int port) {
    TCPInfoConnRec info{};
    info.remotePort = port;
    std::strcpy(info.Host, "127.0.0.1");
    return DTOpenConnection(g_prot, &info, 0);
}

// The host's code: closes the connection and opens three more to the same peer.
void CloseAndOpen() {
    if (g_inside.acts++ != 0) return;
    g_inside.closed = static_cast<int>(DTGetSocketByConn(g_prot, g_conn));
    ASSERT_GE(g_inside.closed, 0);
    ASSERT_EQ(DTCloseConnection(g_prot, g_conn), 0);
    g_inside.heldAfterClose = fcntl(g_inside.closed, F_GETFD) != -1;
    for (int i = 0; i < 3; ++i) {
        const DTDWORD id = Connect(g_port);
        ASSERT_GT(id, 0);
        g_inside.opened.push_back(static_cast<int>(DTGetSocketByConn(g_prot, id)));
    }
}

DTDWORD CloseAndOpenAtData(DTDWORD type, const void*, DTDWORD, DTDWORD, DTDWORD, DTDWORD) {
    if (type == DT_EVENT_DATA) CloseAndOpen();
    return 0;
}

// A fast send to a connection that has no direct-send record: it fails, and writes its failure
// line inside the call.
void FailedFastSend() {
    char byte = 'x';
    EXPECT_NE(DTSendMessage_xQVAPI(g_prot, 4242, &byte, 1, nullptr, 0, 0), 0);
}

struct Where {
    const char* name;
    std::function<void(int peer)> run;  // peer: the accepted end of the connection
};

class ClosedSockets : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override {
        ASSERT_EQ(DTInit(), 0);
        g_prot = DT_PROT_TCP;
        ASSERT_EQ(DTLoadProtocol(GetTCPIP()), g_prot);
        ASSERT_EQ(DTInitProtocol(g_prot, 1000), 0);
        ASSERT_EQ(DTOpenProtocol(g_prot), 0);
        listener = tcptest::Listener(16, &g_port);
        ASSERT_GE(listener, 0);
        g_inside = Inside{};
    }
    void TearDown() override {
        if (peer >= 0) close(peer);
        close(listener);
        while (DT != nullptr) DTShutDown();
    }
    int listener = -1;
    int peer = -1;
};

TEST_P(ClosedSockets, NoConnectionGetsAClosedSocketsNumberWhileTheCallThatClosedItRuns) {
    g_conn = Connect(g_port);
    ASSERT_GT(g_conn, 0);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, qvtest::ScaledMs(5000)), 1);
    peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    for (int i = 0; i < 3; ++i) DTRun();

    GetParam().run(peer);
    ASSERT_EQ(g_inside.acts, 1);
    EXPECT_TRUE(g_inside.heldAfterClose) << "socket " << g_inside.closed << " closed inside the call";
    ASSERT_EQ(g_inside.opened.size(), 3u);
    for (const int sd : g_inside.opened) EXPECT_NE(sd, g_inside.closed) << "a new connection got the closed socket";
    // The call has returned: the descriptor is closed now.
    EXPECT_EQ(fcntl(g_inside.closed, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ClosedSockets,
    ::testing::Values(
        Where{"InAnInterposerOfAPass",
              [](int peer) {
                  ASSERT_EQ(DTSetInterposeProtGetMessage(g_prot, -1, CloseAndOpenAtData), 0);
                  const std::string frame = std::string("\0\0\0\x04", 4) + "data";
                  ASSERT_EQ(send(peer, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
                  EXPECT_TRUE(PumpUntil([] { return g_inside.acts > 0; }));
              }},
        Where{"AtALineOfAQueuedSend",
              [](int) {
                  qvtest::ArmLineAct("*** TCP: Send Len", CloseAndOpen);
                  char body[] = "body";
                  DTSendMessage(g_prot, g_conn, body, 4, nullptr, 0, 0);
              }},
        Where{"AtAFastSendsLineOnThePumpThread",
              [](int) {
                  qvtest::ArmLineAct("DTSendMessage_xQVAPI(", CloseAndOpen);
                  FailedFastSend();
              }},
        // The pump thread waits for the sender: the host's code runs on the sender's thread alone.
        Where{"AtAFastSendsLineOnASecondThread",
              [](int) {
                  qvtest::ArmLineAct("DTSendMessage_xQVAPI(", CloseAndOpen);
                  std::thread sender(FailedFastSend);
                  sender.join();
              }}),
    [](const ::testing::TestParamInfo<Where>& info) { return std::string(info.param.name); });

}  // namespace
