// A shutdown made nested in a running call of its thread, over real sockets: from the receive
// interposer of a pass, or from the thread after a longjmp left that pass (the left pass never
// returns). Either way every socket of the transport, the listener's among them, closes at once:
// the port refuses clients, and the process holds no more descriptors than before the start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DTOSPTCP.h"
#include "OSPTestWire.h"
#include "OpenDescriptors.h"
#include "QVDT.h"

namespace {

int g_before = 0;  // the descriptors before the transport started

// Whether a client is refused at the loopback port: no listener there.
bool Refused(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    close(s);
    return refused;
}

// Every socket of the transport closed: no descriptor left beyond those before, the listener's
// port refuses.
// (A new listener may still find the port taken by the closed connections' time-wait state: the
// accepted sockets closed first.)
bool AllClosed(int port) { return OpenDescriptors() == g_before && Refused(port); }

std::jmp_buf g_jump;
bool g_armed = false;
bool g_leave = false;
int g_port = 0;
bool g_closedAtOnce = false;

// At the first message of the pass: leave it by longjmp, or shut the transport down from here
// and look whether its sockets closed before the pass returns.
DTDWORD AtMessage(DTDWORD Type, const void*, DTDWORD, DTDWORD, DTDWORD, DTDWORD) {
    if (!g_armed) return Type;
    g_armed = false;
    if (g_leave) std::longjmp(g_jump, 1);
    g_closedAtOnce = DTShutDown() == 0 && AllClosed(g_port);
    return Type;
}

// Starts the transport with a listener and three clients connected to it; the listener's port.
int StartWithClients() {
    if (DTInit() != 0 || DTLoadProtocol(GetOSP()) != DT_PROT_OSP || DTInitProtocol(DT_PROT_OSP, 8200) != 0 ||
        DTOpenProtocol(DT_PROT_OSP) != 0 || DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, AtMessage) != 0)
        return -1;
    OSPInfoConnRec info = osptest::ConnInfo("127.0.0.1", 0, osptest::SocketParams(8192, 60, 1));
    const DTDWORD service = DTEnableConnections(DT_PROT_OSP, &info, CM_OSP);
    ConnPtr l = DTGetConnFromServiceID(DT_PROT_OSP, service, DT_CONN_LISTEN);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (l == nullptr || getsockname(static_cast<int>(l->SocketID), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    const int port = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
        OSPInfoConnRec client = osptest::ConnInfo("127.0.0.1", port, osptest::SocketParams(8192, 60, 1));
        if (DTOpenConnection(DT_PROT_OSP, &client, CM_OSP) < 0) return -1;
    }
    return port;
}

// Passes until the interposer has run (left by longjmp: true).
bool PassUntilTheMessage() {
    if (setjmp(g_jump) != 0) return true;
    for (int i = 0; i < 5000 && g_armed; ++i) {
        DTRun();
        usleep(1000);
    }
    return false;
}

// The case in a child process (a left pass stays for good): 0 when it held, else the check's number.
int Case(bool leave) {
    g_before = OpenDescriptors();
    g_port = StartWithClients();
    if (g_port <= 0) return 1;
    if (Refused(g_port) || OpenDescriptors() < g_before + 7) return 2;
    g_leave = leave;
    g_armed = true;
    const bool left = PassUntilTheMessage();
    if (g_armed) return 3;
    if (leave) {
        if (!left) return 4;
        // From the thread after the jump: nested in the left pass.
        if (DTShutDown() != 0) return 5;
        if (!AllClosed(g_port)) return 6;
        // The thread's later calls nest in the left pass: the transport is gone for them.
        if (DTRun() != -1 && DT != nullptr) return 8;
        return 0;
    }
    if (!g_closedAtOnce) return 9;
    if (DT != nullptr) return 10;
    return AllClosed(g_port) ? 0 : 11;
}

struct Nested {
    const char* name;
    bool leave;
};

class NestedShutdown : public ::testing::TestWithParam<Nested> {};

TEST_P(NestedShutdown, ClosesEverySocketAtOnceTheListenerAmongThem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool leave = GetParam().leave;
    EXPECT_EXIT(std::_Exit(Case(leave)), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(From, NestedShutdown,
                         ::testing::Values(Nested{"TheInterposerOfAPass", false},
                                           Nested{"TheThreadAfterALongjmpLeftThePass", true}),
                         [](const ::testing::TestParamInfo<Nested>& info) { return std::string(info.param.name); });

}  // namespace
