// The scriptable gateway peer driven from C++ through its harness, against the transport alone:
// gateway messages built by hand go out on the layer-2 channel and come back as the peer's
// events, the peer's answers arrive byte for byte, and on the layer-1 channel pair every data
// request is acknowledged so that the next one leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DTOSPTCP.h"
#include "GatewayPeerProcess.h"
#include "OSPTestWire.h"

namespace {

using namespace std::chrono_literals;

using osptest::Event;
std::vector<Event>& g_events = osptest::Events();
const auto Record = osptest::RecordEvent;

std::string Bytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Login of user "abc", password "xy", user type 1, client 7, request 11.
std::string kLogin = Bytes(
    "00000064 00000002 00000000 00000001 00000007 00000000 00000003 61626300 00000002 78790000 0000000b");

class GatewayPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        ASSERT_EQ(DTInit(), 0);
        ASSERT_EQ(DTLoadProtocol(GetOSP()), DT_PROT_OSP);
        ASSERT_EQ(DTInitProtocol(DT_PROT_OSP, 32768 + 8), 0);
        ASSERT_EQ(DTOpenProtocol(DT_PROT_OSP), 0);
        ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, Record), 0);
    }
    void TearDown() override {
        while (DT != nullptr) DTShutDown();
    }

    static DTDWORD Connect(osptest::GatewayPeer& peer) {
        const long port = peer.Port();
        if (port == 0) return -1;
        OSPSocketParamsRec params = osptest::SocketParams(8192, 120, 1);
        params.MaxPckLen = 4096;
        OSPInfoConnRec info = osptest::ConnInfo("127.0.0.1", port, params);
        return DTOpenConnection(DT_PROT_OSP, &info, CM_OSP);
    }

    // Opens a channel of the given mode and waits for the peer to see it; 0 when it did not.
    static DTDWORD OpenChannel(osptest::GatewayPeer& peer, DTDWORD sock, DTDWORD mode) {
        const DTDWORD ch = DTOpenChannel(DT_PROT_OSP, sock, mode, nullptr);
        return ch > 0xFFFF && !peer.Wait("CHOPEN").empty() ? ch : 0;
    }

    static std::vector<std::string> Data(DTDWORD ch) {
        std::vector<std::string> out;
        for (const auto& e : g_events)
            if (e.type == DT_EVENT_DATA && e.connID == ch) out.push_back(e.data);
        return out;
    }
};

TEST_F(GatewayPeerTest, LoginAndAClassActionOnTheLayer2Channel) {
    osptest::GatewayPeer peer({"--listen", "0"});
    const DTDWORD sock = Connect(peer);
    ASSERT_GT(sock, 0);
    const DTDWORD ch = OpenChannel(peer, sock, CM_OSPNGSR);
    ASSERT_NE(ch, 0);

    ASSERT_EQ(DTSendMessage(DT_PROT_OSP, ch, kLogin.data(), kLogin.size(), nullptr, 0, 0), 0);
    auto login = peer.Recv(100);
    EXPECT_EQ(login["Revision"], "2");
    EXPECT_EQ(login["UserName"], "abc");
    EXPECT_EQ(login["Password"], "xy");
    EXPECT_EQ(login["UserType"], "1");
    EXPECT_EQ(login["CID"], "7");
    EXPECT_EQ(login["ReqID"], "11");

    peer.Cmd("login ok osid=5 serviceid=6");
    ASSERT_TRUE(peer.PumpUntil([&] { return Data(ch).size() == 1; }));
    EXPECT_EQ(Data(ch)[0], Bytes("00000065 00000002 00000000 00000000 00000003 61626300 00000005 00000006 00000007"
                                 "00000000 00000000 00000000 00000000 0000000b"));

    peer.Cmd("update key=33 ca=2 obj=u32:5,dbl:2.5");
    ASSERT_TRUE(peer.PumpUntil([&] { return Data(ch).size() == 2; }));
    EXPECT_EQ(Data(ch)[1], Bytes("0000007c 00000000 00000000 00000002 00000000 00000000 00000000 00000021"
                                 "00000005 40040000 00000000"));

    peer.Cmd("disconnect");
    EXPECT_FALSE(peer.Wait("DISCONNECTED").empty());
}

TEST_F(GatewayPeerTest, Layer1RequestsAreAcknowledgedAndAnswersComeOnTheReceiveChannel) {
    osptest::GatewayPeer peer({"--listen", "0"});
    const DTDWORD sock = Connect(peer);
    ASSERT_GT(sock, 0);
    const DTDWORD send = OpenChannel(peer, sock, CM_OSPGSEND);
    ASSERT_NE(send, 0);
    const DTDWORD recv = OpenChannel(peer, sock, CM_OSPNGRECV);
    ASSERT_NE(recv, 0);

    // The second request waits for the acknowledgement of the first.
    ASSERT_EQ(DTSendMessage(DT_PROT_OSP, send, kLogin.data(), kLogin.size(), nullptr, 0, 0), 0);
    std::string second = kLogin;
    second.back() = 12;
    ASSERT_EQ(DTSendMessage(DT_PROT_OSP, send, second.data(), second.size(), nullptr, 0, 0), 0);
    EXPECT_EQ(peer.Recv(100)["ReqID"], "11");
    EXPECT_EQ(peer.Recv(100)["ReqID"], "12");

    peer.Cmd("login layer1");
    ASSERT_TRUE(peer.PumpUntil([&] { return Data(recv).size() == 1; }));
    EXPECT_EQ(Data(recv)[0].substr(0, 12), Bytes("00000065 00000001 00000000"));
    EXPECT_EQ(Data(recv)[0].substr(Data(recv)[0].size() - 4), Bytes("0000000c"));
    // Both acknowledgements came before the answer; they carry no bytes.
    EXPECT_EQ(Data(send), std::vector<std::string>(2, ""));
}

}  // namespace
