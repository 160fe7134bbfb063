// Sockets still negotiating that a serving engine holds, with sockets of the test's own that
// connect and send nothing: they are bounded from their accept, and a flood of them from one
// address gives up its own, not another address's older socket. The tests run in their order: the
// module is created once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "GCEngineFixture.h"
#include "GCServeFixture.h"
#include "GCServePendingOwner.h"
#include "QVDT.h"
#include "TCPUtil.h"
#include "DTOSPTCPInternal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace gctest;
using namespace gcserve;
using namespace gcserve::pending;
using namespace std::chrono_literals;

long Prot() { return GCGetProtID(GC_OSPTCP); }

TEST(ServeNegotiatingBounds, TheModuleListens) { ServeThePendingOwner(); }

// The server's sockets still negotiating, of one address or (null) of all.
int Negotiating(const char* host = nullptr) {
    int n = 0;
    for (DTDWORD id = 1; id < 4096; id++) {
        ConnPtr c = DTGetConnFromID(Prot(), id);
        n += c != nullptr && c->Type == DT_SERVER_SIDE && c->Status == DT_CONN_NEGOTIATE &&
             (host == nullptr || std::strcmp(c->Host, host) == 0);
    }
    return n;
}

// Sockets of ours that connect and send nothing, each accepted before the next is made: the
// bound gives up the oldest, and sockets accepted in one pass would share their age.
struct SilentSockets {
    Client& pump;
    std::vector<int> fds;
    std::vector<bool> closed;

    explicit SilentSockets(Client& p) : pump(p) {}
    ~SilentSockets() {
        for (int fd : fds) CloseTestSocket(fd);
    }
    SilentSockets(const SilentSockets&) = delete;
    SilentSockets& operator=(const SilentSockets&) = delete;

    // How many the server has given up (their peer sees the end): each open one asked.
    int Closed() { return Seen(fds.size()); }
    // Whether the server has accepted every one, each still negotiating or given up: the open ones
    // are asked, oldest first, only until the count is made (the bound gives up the oldest first,
    // and a socket ask is a request to the system's server under wine: asking every open one at
    // each pass, in a loop that adds one, made some tens of thousands).
    bool AllAccepted() {
        const size_t made = fds.size(), negotiating = static_cast<size_t>(Negotiating());
        for (size_t i = 0, seen = Seen(0); negotiating + seen <= made; i++) {
            if (negotiating + seen == made) return true;
            if (i == made) return false;
            if (!closed[i] && (closed[i] = Ended(i))) seen++;
        }
        return false;
    }
    // A new one from that local address (null: any); false when it could not be made or was not
    // accepted in time. Accepted, it is either still negotiating or given up at once.
    bool Add(const char* source = nullptr) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(ListenPort()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (source != nullptr) inet_pton(AF_INET, source, &from.sin_addr);
        if ((source != nullptr && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ||
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            CloseTestSocket(fd);
            return false;
        }
        SetSocketAsync(fd, 1);
        fds.push_back(fd);
        closed.push_back(false);
        return pump.peer.PumpUntil([&] { return AllAccepted(); }, 10s);
    }

private:
    bool Ended(size_t i) {
        char b;
        return recv(fds[i], &b, 1, 0) == 0;
    }
    // Those known to have ended, the open ones among the first upTo asked again.
    int Seen(size_t upTo) {
        int n = 0;
        for (size_t i = 0; i < fds.size(); i++) {
            if (!closed[i] && i < upTo) closed[i] = Ended(i);
            n += closed[i];
        }
        return n;
    }
};

// Whether every silent socket made since then is still well within the negotiation's time-out
// (16 s from its accept), after which the server gives it up for its silence.
bool WithinNegotiation(std::chrono::steady_clock::time_point first) {
    return std::chrono::steady_clock::now() - first < 12s;
}

// Of the sockets from index from on, the oldest went and the newest stay: exactly gone of them
// went when the run stayed within the negotiation's time-out; else the ones that went are still
// the oldest (a time-out closes them in the order of their accepts, and one it closed elsewhere,
// the slow client's, leaves the bound one fewer to give up).
void ExpectOldestGone(const std::vector<bool>& closed, size_t from, int gone, bool exact) {
    for (size_t i = from; i < closed.size(); i++) {
        if (exact) {
            EXPECT_EQ(closed[i], static_cast<int>(i - from) < gone) << i;
        } else if (i + 1 < closed.size() && closed[i + 1]) {
            EXPECT_TRUE(closed[i]) << i << ": an older socket kept while a newer one went";
        }
    }
}

// Sockets accepted but still negotiating (a peer that connects and sends nothing) are counted
// from their accept: past the bound, the oldest of the address that holds the most is given up at
// once, long before the negotiation's time-out; the newest stay.
TEST(ServeNegotiatingBounds, SocketsStillNegotiatingAreBoundedFromTheirAccept) {
    constexpr int kBound = OSPTCP_MAX_NEGOTIATING, kSilent = kBound + 40;
    const auto pump = std::make_unique<Client>();
    ASSERT_TRUE(pump->peer.PumpUntil([] { return Negotiating() == 0; }, 20s)) << Negotiating();
    SilentSockets silent(*pump);
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < kSilent; i++) ASSERT_TRUE(silent.Add()) << i;
    ASSERT_TRUE(pump->peer.PumpUntil(
        [&] { return silent.Closed() >= kSilent - kBound && Negotiating() <= kBound; }, 5s))
        << Negotiating() << " sockets still negotiating";
    // The oldest went, the newest stay. A machine so loaded that making them took near the
    // negotiation's time-out (16 s) sees the oldest of those kept time out too: still the oldest.
    ExpectOldestGone(silent.closed, 0, kSilent - kBound, WithinNegotiation(first));
}

// Past the bound of sockets still negotiating, the oldest of the address that holds the most is
// given up, not the oldest of all: a client of another address whose negotiation is slow to come
// keeps its socket while one address floods the listener with sockets that send nothing.
TEST(ServeNegotiatingBounds, AFloodStillNegotiatingGivesUpItsOwnNotAnotherAddresssOlderSocket) {
    constexpr int kBound = OSPTCP_MAX_NEGOTIATING, kFlood = kBound + 40;
    const auto pump = std::make_unique<Client>();
    // The earlier tests' silent sockets gone first: none is still negotiating.
    ASSERT_TRUE(pump->peer.PumpUntil([] { return Negotiating() == 0; }, 20s)) << Negotiating();
    SilentSockets silent(*pump);
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(silent.Add("127.0.0.3"));  // the slow client, first
    for (int i = 0; i < kFlood; i++) ASSERT_TRUE(silent.Add("127.0.0.2")) << i;
    // The flood past the bound (the slow client holds one place): as many sockets go.
    ASSERT_TRUE(pump->peer.PumpUntil([&] { return silent.Closed() >= kFlood + 1 - kBound; }, 5s));
    const bool inTime = WithinNegotiation(first);
    // Past the negotiation's time-out the slow client's socket goes for its own silence.
    if (inTime) {
        EXPECT_FALSE(silent.closed[0]) << "the slow client's socket was given up for another address's flood";
        EXPECT_EQ(Negotiating("127.0.0.3"), 1);
    }
    ExpectOldestGone(silent.closed, 1, kFlood + 1 - kBound, inTime);
}

}  // namespace
