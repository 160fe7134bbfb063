// A serving back end with the blocking block reader (the default: a host that never switched
// to the non-blocking one) while raw connections send part of a block header, or a header and
// part of a body, and stay: the independent Python peer, connected and on a channel, keeps
// getting its messages echoed at once, no pass waiting on their partial input; each partial
// header that never completes ends its own connection alone, with its line, after its time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DTFakeBackEnd.h"
#include "DTOSPTCP.h"
#include "DTOSPTCPInternal.h"
#include "OSPPeerProcess.h"
#include "OSPTestWire.h"
#include "TCPUtil.h"

namespace {

using namespace std::chrono_literals;

// The host answers every message of a channel with the message itself, during the dispatch.
DTDWORD Echo(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD TProtocol, DTDWORD ConnID, DTDWORD) {
    if (Type == DT_EVENT_DATA && ConnID > 0xFFFF)
        DTSendMessage(TProtocol, ConnID, const_cast<void*>(Data), DataLen, nullptr, 0, 0);
    return 0;
}

// A raw loopback connection to the listener that sends some bytes and then nothing.
struct RawPeer {
    int sd = -1;
    RawPeer(int port, const std::string& bytes) {
        sd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(sd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(send(sd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    ~RawPeer() {
        if (sd >= 0) close(sd);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    // The server never writes to a socket that has not negotiated: readable means closed.
    bool ClosedByServer() const {
        pollfd p{sd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        char c;
        return recv(sd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }
};

class PartialInput : public ::testing::Test {
protected:
    void SetUp() override {
        osptcp::ResetSettings();
        SetOldRecvOSPMessage();
        ASSERT_EQ(DTInit(), 0);
        trace = std::make_unique<dtfake::TraceCapture>(10);
        ASSERT_EQ(DTLoadProtocol(GetOSP()), DT_PROT_OSP);
        ASSERT_EQ(DTInitProtocol(DT_PROT_OSP, 32768 + 8), 0);
        ASSERT_EQ(DTOpenProtocol(DT_PROT_OSP), 0);
        ASSERT_EQ(DTSetInterposeProtGetMessage(DT_PROT_OSP, -1, Echo), 0);
    }
    void TearDown() override {
        trace.reset();
        while (DT != nullptr) DTShutDown();
        osptcp::ResetSettings();
    }
    static int Listen() {
        OSPInfoConnRec info = osptest::ConnInfo("127.0.0.1", 0, osptest::SocketParams(8192, 600, 1));
        const DTDWORD service = DTEnableConnections(DT_PROT_OSP, &info, CM_OSP);
        ConnPtr l = service >= 0 ? DTGetConnFromServiceID(DT_PROT_OSP, service, DT_CONN_LISTEN) : nullptr;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (l == nullptr || getsockname(static_cast<int>(l->SocketID), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return -1;
        return ntohs(a.sin_port);
    }
    // The peer's messages on its channel, echoed back and checked to the byte by the peer.
    static bool RoundTrip(osptest::PeerProcess& peer, const std::string& ch, int count) {
        peer.Cmd("expect " + ch + " " + std::to_string(count) + " 100");
        peer.Cmd("send " + ch + " " + std::to_string(count) + " 100");
        return peer.Wait("RECEIVED " + ch + " ", 15s) == "RECEIVED " + ch + " " + std::to_string(count);
    }
    std::unique_ptr<dtfake::TraceCapture> trace;
};

std::string Word(unsigned long v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST_F(PartialInput, PartialHeadersAndBodiesCostTheOthersNothingAndEachHeaderEndsItsOwnConnection) {
    const int port = Listen();
    ASSERT_GT(port, 0);
    osptest::PeerProcess peer({"--connect", "127.0.0.1:" + std::to_string(port), "--alive-interval", "600"});
    ASSERT_FALSE(peer.Wait("NEGOTIATED").empty());
    peer.Cmd("open 0 2");
    const std::string opened = peer.Wait("OPENED");
    ASSERT_EQ(opened.rfind("OPENED 0 ", 0), 0u) << opened;
    std::istringstream fields(opened);
    std::string word, ch;
    fields >> word >> word >> ch;

    // Two bytes of a header each; a whole header announcing a 52-byte request and 10 of them.
    std::vector<std::unique_ptr<RawPeer>> headers, bodies;
    for (int i = 0; i < 3; ++i) headers.push_back(std::make_unique<RawPeer>(port, std::string("\0\0", 2)));
    for (int i = 0; i < 2; ++i)
        bodies.push_back(std::make_unique<RawPeer>(port, Word(52) + Word(1) + std::string(10, 'x')));
    const auto sent = std::chrono::steady_clock::now();
    // The pump takes them all in: accepted, their bytes read.
    ASSERT_TRUE(peer.PumpUntil([] {
        int partial = 0;
        osptcp::ForEachConn(DTGetProt(DT_PROT_OSP, nullptr), [&](ConnPtr c) {
            const OSPTCPConnDesc* s = osptcp::SocketData(c);
            partial += c->Status == DT_CONN_NEGOTIATE && s != nullptr && s->ActRead > 0;
            return true;
        });
        return partial == 5;
    }));

    // The peer's messages are answered while every partial connection is still there: no pass
    // waited on one (a pass that waited would have ended it first).
    ASSERT_TRUE(RoundTrip(peer, ch, 50));
    for (const auto& r : headers) EXPECT_FALSE(r->ClosedByServer());
    for (const auto& r : bodies) EXPECT_FALSE(r->ClosedByServer());
    EXPECT_EQ(dtfake::TraceCapture::Count("recv block-header error unable to complete"), 0);

    // Each header left partial ends its connection, with the line, after its time.
    ASSERT_TRUE(peer.PumpUntil(
        [&] {
            for (const auto& r : headers)
                if (!r->ClosedByServer()) return false;
            return true;
        },
        15s));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 3.9);
    int lines = 0;
    for (const auto& [level, text] : dtfake::TraceCapture::debug)
        if (text.find("recv block-header error unable to complete. READ 2 EXPECTED 8 bytes") != std::string::npos) {
            ++lines;
            EXPECT_EQ(level, 10);
        }
    EXPECT_EQ(lines, 3);
    // Alone: the peer is still served, and a partial body is left to the negotiation's own time.
    EXPECT_TRUE(RoundTrip(peer, ch, 20));
    for (const auto& r : bodies) EXPECT_FALSE(r->ClosedByServer());
    EXPECT_TRUE(peer.Wait("EOF", 0ms).empty());
}

}  // namespace
