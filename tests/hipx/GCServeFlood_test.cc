// Floods from clients that never read: the gateway peer, logged in or not, sends one request class
// many times at once with a small receive buffer and reading paused. Whatever the class, what
// the server holds for that connection stays under a bound, and a connection whose answers pass
// the queue bound is dropped. The tests run in their order: the module is created once per
// process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../qvapi_c/HostHeap.h"
#include "GCEngineFixture.h"
#include "GCInternal.h"
#include "GCServeFixture.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "QVDT.h"

namespace {

using namespace gctest;
using namespace gcserve;
using namespace std::chrono_literals;
// The filter a flood's closing request names: once it arrives, every request before it was read.
constexpr unsigned long kMarker = 424242;
// What one flooding connection may make the server hold, its queue bound at 16 blocks of 8 KB:
// the queue, the socket's read and send blocks, and the subscriptions and filters it may keep.
constexpr size_t kHeldPerConnection = 2u << 20;

bool& MarkerSeen() {
    static bool seen = false;
    return seen;
}
long SeeDestroy(long, long, EntityAction, long, void* Entity, long, LTUD*, LTUD*) {
    if (Entity != nullptr && static_cast<GC_FILTER_DESTROY_REQRec*>(Entity)->SIB.FilterID == kMarker) MarkerSeen() = true;
    return 0;
}

long AllowAll(GA_CheckActionEnum, GCUSERDESCPtr, long, void*) { return 0; }
ProchipxaccRec gAccessTable{AllowAll, AcceptLogin};

long Prot() { return GCGetProtID(GC_OSPTCP); }

std::vector<DTDWORD> AcceptedSockets() { return gcserve::AcceptedSockets(Prot()); }

// The kernel's buffers would take megabytes of answers before the server's own queue grew: the
// engine's listener, whose buffer sizes its accepted sockets inherit, gets a small send buffer.
bool ShrinkListenersSendBuffer(long port) {
    bool done = false;
    for (int fd = 0; fd < 1024; fd++) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int listening = 0;
        socklen_t optLen = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
            ntohs(a.sin_port) != port || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &optLen) != 0 ||
            listening == 0)
            continue;
        const int size = 4096;
        done = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size) == 0;
    }
    return done;
}

TEST(ServeFlood, TheModuleListens) {
    // No trace kept: a flood's warnings would count as held by the server.
    ASSERT_NO_FATAL_FAILURE(StartEngine([](char*, TFErrorType, unsigned int, char*, int, unsigned long, char*) {}));
    ASSERT_NO_FATAL_FAILURE(RegisterOwnerAndAccess(&gAccessTable));
    MLSetModuleHandler(kOwner, kEngine, GC_FILTER_DESTROY_REQ_ID, SeeDestroy);
    Listen();
    ASSERT_TRUE(ShrinkListenersSendBuffer(ListenPort()));
}

const std::string kTid = " osid=0 serviceid=0 cid=31 upd0=1 upd1=1";
const std::string kObject = " obj=u32:5,dbl:1.5,str9:FIVE";

struct Flood {
    const char* what;
    std::string request;
    int count;
    bool answered;  // whether the answers the engine sends fill the queue until the cut
};

// Every request class a client may send. Those the engine answers itself are sent until their
// answers would pass the queue bound many times over. The others go to the module that serves
// them (a password change, a transaction status, the queries, a class action), or are large for
// a small answer (a filter set carries a 6 KB value): the server holds nothing for them, and no
// open socket's queue passes the bound.
const std::vector<Flood>& Floods() {
    static const std::vector<Flood> floods = {
        {"login", "login100 user=flooder cid=31", 20000, true},
        {"extended login", "login90 user=flooder cid=31", 20000, true},
        {"logoff", "msg 110 CID=31", 40000, true},
        {"password change", "msg 117 UserName=flooder OldPassword=a NewPassword=b", 20000, false},
        {"subscription", "sub102 class=500", 20000, true},
        {"extended subscription", "sub120 class=500", 20000, true},
        {"subscription stop", "stop122 class=500 key=7", 20000, true},
        {"transaction", "trans112 class=500 ca=0" + kTid + kObject, 20000, true},
        {"transaction with an answer class", "trans98 class=500 ca=0 resclass=500" + kTid + kObject, 20000, true},
        {"transaction status", "statusreq" + kTid, 20000, false},
        {"query", "queryreq id=7 class=500 objclass=500" + kObject, 20000, false},
        {"query rows", "rowsreq key=3 first=0 n=10", 20000, false},
        {"query destroy", "destroyreq key=3", 20000, false},
        {"filter create", "filterreq create class=500 type=0 def=A", 40000, true},
        {"filter set", "filterreq set id=1 val=41", 600, false},
        {"filter destroy", "filterreq destroy id=1", 40000, true},
        {"class action", "actionreq147 class=500 keyid=0 skey=0" + kObject, 20000, false},
        {"class description", "queryreq id=1 objclass=146 obj=i32:500,str65:", 20000, true},
        {"class list", "queryreq id=2", 20000, true},
    };
    return floods;
}

TEST(ServeFlood, EveryRequestClassHeldUnderABoundAndCutPastTheQueueBound) {
    const int savedBound = GCG.MaxQueueSize;
    GCG.MaxQueueSize = 16;
    Client pumper;  // runs the engine once a flooder has gone
    // Logged in or not, and logged in as what only a server decides: a claimed internal link is
    // an ordinary user here (the access module grants no link), cut as one.
    const struct {
        const char* what;
        const char* tag;  // of the recorded peak
        int usertype;     // -1: no login
    } logins[] = {{", not logged in", "", -1},
                  {", logged in", " logged", SIB_LoginTRADER},
                  {", logged in as an internal link", " logged as a link", SIB_LoginINTERNALLINK}};
    for (const auto& login : logins) {
        const bool logged = login.usertype >= 0;
        for (const Flood& f : Floods()) {
            SCOPED_TRACE(std::string(f.what) + login.what);
            DTDWORD sock = 0;
            size_t peak = 0;
            long queue = 0;  // the most the socket's queue held while it was open
            bool cut = false;
            {
                const std::vector<DTDWORD> before = AcceptedSockets();
                // The small buffer is set before the connect: shrunk on the open socket, it stalled
                // the peer's own sends until the server's retransmission timer fired.
                Client c(ListenPort(), {"--rcvbuf", "4096"});
                for (DTDWORD s : AcceptedSockets())
                    if (std::find(before.begin(), before.end(), s) == before.end()) sock = s;
                ASSERT_NE(sock, 0u);
                if (logged) {
                    ASSERT_TRUE(c.Login("flooder", 31, login.usertype));
                }
                c.peer.Cmd("pauseread");
                ASSERT_FALSE(c.peer.Wait("PAUSED").empty());
                MarkerSeen() = false;
                const size_t start = qvtest::HeapInUse();
                c.peer.Cmd("repeat n=" + std::to_string(f.count) + " " + f.request);
                c.peer.Cmd("filterreq destroy id=" + std::to_string(kMarker));
                // Until the socket is cut, the flood was all read, or the server stopped reading it.
                c.peer.PumpUntil(
                    [&] {
                        const size_t now = qvtest::HeapInUse();
                        if (now > start) peak = std::max(peak, now - start);
                        cut = DTGetConnFromID(Prot(), sock) == nullptr;
                        if (!cut) queue = std::max(queue, GCGetClientQueueSize(Prot(), static_cast<long>(sock)));
                        return cut || MarkerSeen() || peak > kHeldPerConnection;
                    },
                    // Only a case that fails waits it out: a loaded machine took longer than 15 s
                    // to read the largest flood to its end.
                    60s);
            }  // the flooder's process ends
            EXPECT_LT(peak, kHeldPerConnection) << "bytes held at the most";
            // The cut comes with the next request read (or the watchdog's tick), so the answer to
            // the request before it may stand one block past the bound until then.
            EXPECT_LE(queue, GCMaxQueueSize() + 1) << "an open socket's queue past the bound";
            // Never left hanging: cut, or every request read.
            if (f.answered) {
                EXPECT_TRUE(cut) << "marker seen " << MarkerSeen();
            } else {
                EXPECT_TRUE(cut || MarkerSeen()) << "neither cut nor read to its end";
            }
            RecordProperty(std::string("PeakHeld ") + f.what + login.tag, std::to_string(peak));
            // The flooder's user and socket go with its process, so the next case starts afresh.
            ASSERT_TRUE(pumper.peer.PumpUntil([&] {
                return GCFindUserByName(const_cast<char*>("flooder")) == nullptr && DTGetConnFromID(Prot(), sock) == nullptr;
            }));
        }
    }
    GCG.MaxQueueSize = savedBound;
}

}  // namespace
