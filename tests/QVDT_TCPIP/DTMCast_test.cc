// OSP over UDP multicast on a loopback group: each block reaches every receiving member, a
// datagram longer than the buffer is cut to it, an empty one breaks the receivers; skipped
// with the reason when this host cannot join a group on its loopback interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DTBackEndSupport.h"
#include "ActAtALine.h"
#include "DTFakeBackEnd.h"
#include "DTMCast.h"
#include "QVDT.h"

namespace {

constexpr char kGroup[] = "239.255.77.41";

using backendtest::Count;
using backendtest::PumpUntil;
using backendtest::Seen;

// A UDP port free a moment ago: datagrams of other runs on the same group go elsewhere.
int FreeUDPPort() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

class Multicast : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(DTInit(), 0);
        trace = std::make_unique<dtfake::TraceCapture>(0);
        Seen().clear();
        ASSERT_EQ(DTLoadProtocol(GetOSPMCAST()), DT_PROT_OSPMC);
        ASSERT_EQ(DTInitProtocol(DT_PROT_OSPMC, 1000), 0);
        ASSERT_EQ(DTOpenProtocol(DT_PROT_OSPMC), 0);
        ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSPMC, -1, backendtest::Record), 0);
        port = FreeUDPPort();
    }
    void TearDown() override {
        trace.reset();
        while (DT != nullptr) DTShutDown();
    }
    DTDWORD Member(bool sends) {
        OSPMCASTInfoConnDesc info{};
        info.SendOnMultiCast = sends ? 1 : 0;
        info.ttl = 1;
        info.remotePort = port;
        std::strcpy(info.Host, kGroup);
        std::strcpy(info.Interface, "127.0.0.1");
        return DTOpenConnection(DT_PROT_OSPMC, &info, 0);
    }
    std::vector<std::string> DataOf(DTDWORD conn) const {
        std::vector<std::string> out;
        for (const auto& m : Seen())
            if (m.type == DT_EVENT_DATA && m.connID == conn) out.push_back(m.data);
        return out;
    }
    // Sends raw datagrams to the group, as another host's member would.
    void Raw(const std::string& bytes) const {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        in_addr lo{};
        inet_aton("127.0.0.1", &lo);
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_aton(kGroup, &to.sin_addr);
        sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(s);
    }
    std::unique_ptr<dtfake::TraceCapture> trace;
    int port = 0;
};

TEST_F(Multicast, EveryReceiverGetsEachBlockOversizeCutEmptyBreaks) {
    const DTDWORD r1 = Member(false), r2 = Member(false);
    if (r1 < 0 || r2 < 0) GTEST_SKIP() << "cannot join multicast group " << kGroup << " on the loopback interface";
    const DTDWORD sender = Member(true);
    ASSERT_GT(sender, 0);
    EXPECT_EQ(DTEnableConnections(DT_PROT_OSPMC, nullptr, 0), -1);  // no listeners
    for (const char* block : {"first block", "second"}) {
        std::string b = block;
        ASSERT_EQ(DTSendMessage(DT_PROT_OSPMC, sender, b.data(), static_cast<DTDWORD>(b.size()), nullptr, 0, 0), 0);
    }
    ASSERT_TRUE(PumpUntil([&] { return DataOf(r1).size() == 2 && DataOf(r2).size() == 2; }));
    EXPECT_EQ(DataOf(r1), (std::vector<std::string>{"first block", "second"}));
    EXPECT_EQ(DataOf(r2), (std::vector<std::string>{"first block", "second"}));

    Raw(std::string(1500, 'x'));
    ASSERT_TRUE(PumpUntil([&] { return DataOf(r1).size() == 3 && DataOf(r2).size() == 3; }));
    EXPECT_EQ(DataOf(r1).back(), std::string(1000, 'x'));

    Raw("");
    ASSERT_TRUE(PumpUntil([&] { return Count(DT_EVENT_BROKEN) >= 2; }));
    EXPECT_EQ(DTGetConnStatus(DT_PROT_OSPMC, r1), DT_CONN_BROKEN);
    EXPECT_EQ(DTGetConnStatus(DT_PROT_OSPMC, r2), DT_CONN_BROKEN);
}

// An empty datagram breaks both receivers; host code at a line of the read, of the break or of
// the disposal of a broken record may close both (the pump then disposes of their records) or
// end the transport: the passes read nothing of what went (the sanitizer build watches), and
// each receiver is reported broken at most once.
TEST_F(Multicast, HostCodeAtALineOfABreakMayCloseOrEndWhatItIsAbout) {
    bool first = true;
    for (const char* text :
         {"=recvfrom", "ATT_ConnectionBroken", "XXXX:SOCKET BROKEN", "XXXX:SOCKET CLOSE", "DISTRUTTA CONNESSIONE"}) {
        for (const bool end : {false, true}) {
            SCOPED_TRACE(std::string(text) + (end ? ": end" : ": close"));
            if (!first) {
                TearDown();
                SetUp();
            }
            first = false;
            const DTDWORD r1 = Member(false), r2 = Member(false);
            if (r1 < 0 || r2 < 0) GTEST_SKIP() << "cannot join multicast group " << kGroup << " on the loopback interface";
            qvtest::ArmLineAct(text, [end, r1, r2] {
                if (end) {
                    DTShutDown();
                    return;
                }
                DTCloseConnection(DT_PROT_OSPMC, r1);
                DTCloseConnection(DT_PROT_OSPMC, r2);
                for (int i = 0; i < 3; ++i) DTRun();
            });
            Raw("");
            EXPECT_TRUE(PumpUntil([] { return qvtest::g_lineAct.hits == 1 || DT == nullptr; }));
            for (int i = 0; i < 3 && DT != nullptr; ++i) DTRun();
            EXPECT_EQ(qvtest::g_lineAct.hits, 1);
            for (const DTDWORD r : {r1, r2}) {
                int broken = 0;
                for (const auto& m : Seen()) broken += m.type == DT_EVENT_BROKEN && m.connID == r;
                EXPECT_LE(broken, 1);
            }
        }
    }
}

TEST_F(Multicast, AddressThatIsNoGroupFailsTheOpen) {
    OSPMCASTInfoConnDesc info{};
    info.remotePort = port;
    std::strcpy(info.Host, "127.0.0.1");  // not a group: the join fails
    std::strcpy(info.Interface, "127.0.0.1");
    EXPECT_EQ(DTOpenConnection(DT_PROT_OSPMC, &info, 0), -1);
    EXPECT_EQ(DTOpenConnection(DT_PROT_OSPMC, nullptr, 0), -1);
}

}  // namespace
