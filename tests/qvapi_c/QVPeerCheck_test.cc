// The negotiation peer check over loopback: the Python OSP peer shows the bytes that follow the
// library's socket-open request (none with the check off, the two encoded fields with it on), and
// a listener of the library itself, asked for the check because the client's address is not the
// listener's own, takes a library client with the check on as it does with it off. A width too
// wide for the request is refused, and a check that a proxy string leaves no room for fails the
// open: the peer never sees a cut check.
// The cases run in order: the check, once on, stays on for the process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DTOSPTCP.h"
#include "GatewayStub.h"
#include "OSPFormat.h"
#include "OSPPeerProcess.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVDT.h"

namespace {

OSPSocketParamsRec Params() {
    OSPSocketParamsRec p{};
    p.MaxBlkLen = 8192;
    p.MaxPckLen = 8192 - 12;
    p.MultiPlexed = 1;
    p.Alive = 1;
    p.AliveInterval = 120;
    return p;
}

// The two fields of the check as the client wrote them, decoded: {check value, number}; both
// texts must be decimal digits followed only by zero bytes.
struct Fields {
    bool ok = false;
    unsigned long long check = 0, number = 0;
};
Fields Decode(const std::string& bytes, int width) {
    Fields f;
    if (bytes.size() != static_cast<size_t>(2 * width)) return f;
    unsigned long long v[2] = {0, 0};
    for (int k = 0; k < 2; k++) {
        bool ended = false;
        int digits = 0;
        for (int i = 0; i < width; i++) {
            const auto c = static_cast<unsigned char>(static_cast<unsigned char>(bytes[k * width + i]) ^ kPeerCheckMask);
            if (c == 0) {
                ended = true;
            } else if (ended || c < '0' || c > '9') {
                return f;
            } else {
                v[k] = v[k] * 10 + (c - '0');
                digits++;
            }
        }
        if (digits == 0) return f;
    }
    f.ok = true;
    f.check = v[0];
    f.number = v[1];
    return f;
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class PeerCheck : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_OSP_PEER", QV_OSP_PEER_SCRIPT, 0);
        ASSERT_EQ(QVInitExt(nullptr, nullptr), 0);
        ASSERT_EQ(QVStart(), 0);
        ASSERT_EQ(DTInitProtocol(GetTCPProtocol(), 32768 + 8), 0);
        ASSERT_EQ(DTOpenProtocol(GetTCPProtocol()), 0);
    }

    // Opens a connection to the Python peer (with a proxy string when one is given) and answers
    // the bytes it saw after the request's fields ("" for none); the connection is negotiated and
    // closed again. An open that fails answers "no open" when the peer saw the connection end
    // without any request.
    static std::string ExtraSeenByPeer(const char* proxy = "") {
        osptest::PeerProcess peer({"--listen", "0"});
        const std::string ready = peer.Wait("READY");
        if (ready.empty()) return "no peer";
        OSPInfoConnRec info{};
        std::strcpy(info.Host, "127.0.0.1");
        info.remotePort = std::stol(ready.substr(6));
        info.OSPP = Params();
        std::strcpy(info.OSPP.ProxyString, proxy);
        const DTDWORD conn = DTOpenConnection(GetTCPProtocol(), &info, CM_OSP);
        if (conn <= 0) {
            const bool ended = !peer.Wait("BROKEN negotiation").empty();
            for (const std::string& line : peer.seen)
                if (line.rfind("OPENREQ ", 0) == 0) return "failed open after " + line;
            return ended ? "no open" : "no end";
        }
        EXPECT_FALSE(peer.Wait("NEGOTIATED").empty());
        std::string extra;
        for (const std::string& line : peer.seen)
            if (line.rfind("OPENEXTRA ", 0) == 0) extra = line;
        if (conn > 0) DTCloseConnection(GetTCPProtocol(), conn);
        return extra;
    }

    // A listener of the library on 127.0.0.2, which is not the address a loopback client comes
    // from (127.0.0.1), so that it asks for the check; a library client connects to it and opens
    // a channel. True when the listener took the client.
    static bool LibraryServerTakesLibraryClient() {
        OSPInfoConnRec server{};
        std::strcpy(server.Host, "127.0.0.2");
        server.OSPP = Params();
        const DTDWORD service = DTEnableConnections(GetTCPProtocol(), &server, CM_OSP);
        if (service < 0) return false;
        ConnPtr listener = DTGetConnFromServiceID(GetTCPProtocol(), service, DT_CONN_LISTEN);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (listener == nullptr ||
            getsockname(static_cast<int>(listener->SocketID), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        OSPInfoConnRec client{};
        std::strcpy(client.Host, "127.0.0.2");
        client.remotePort = ntohs(a.sin_port);
        client.OSPP = Params();
        const DTDWORD conn = DTOpenConnection(GetTCPProtocol(), &client, CM_OSP);
        bool taken = false;
        if (conn > 0) {
            const DTDWORD channel = DTOpenChannel(GetTCPProtocol(), conn, CM_OSPNGSR, nullptr);
            taken = channel > 0xFFFF;
            DTCloseConnection(GetTCPProtocol(), conn);
        }
        DTDisableConnections(GetTCPProtocol(), service);
        for (int i = 0; i < 20; i++) QVRun();
        return taken;
    }
};

TEST_F(PeerCheck, OffTheRequestCarriesNothingAndTheLibraryServerTakesTheClient) {
    EXPECT_EQ(ExtraSeenByPeer(), "");
    EXPECT_TRUE(LibraryServerTakesLibraryClient());
    // Without a width the hook adds nothing.
    char buff[kPeerCheckBuffer];
    long len = sizeof buff;
    EXPECT_EQ(CheckParamNegotiation(buff, &len, 0), 1);
}

TEST_F(PeerCheck, AWidthOutsideTheBufferIsRefusedAndChangesNothing) {
    for (int width : {0, -1, kPeerCheckMaxWidth + 1, 511, 512, 100000}) {
        MyDTSetCheckParamNegotiation(width);
        EXPECT_EQ(ExtraSeenByPeer(), "") << width;
    }
}

TEST_F(PeerCheck, TheHookWritesTwoEncodedFieldsOfTheWidth) {
    for (int width : {1, 4, 9, 10, kPeerCheckMaxWidth}) {
        MyDTSetCheckParamNegotiation(width);
        char buff[kPeerCheckBuffer];
        std::memset(buff, 'x', sizeof buff);
        long len = sizeof buff;
        ASSERT_EQ(CheckParamNegotiation(buff, &len, 0), 0) << width;
        ASSERT_EQ(len, 2L * width);
        EXPECT_EQ(buff[2 * width], '\0');
        const Fields f = Decode(std::string(buff, static_cast<size_t>(len)), width);
        ASSERT_TRUE(f.ok) << width;
        EXPECT_EQ(f.check, CheckParamNegotiationValue(f.number, width)) << width;
        unsigned long long limit = 1;
        for (int i = 0; i < (width < kPeerCheckMaxDigits ? width : kPeerCheckMaxDigits); i++) limit *= 10;
        EXPECT_LT(f.number, limit);
        EXPECT_LT(f.check, limit);
        // No room for the fields and the zero after them: nothing added.
        long small = 2L * width;
        EXPECT_EQ(CheckParamNegotiation(buff, &small, 0), 1);
        // The server side checks nothing and takes the request.
        long got = len;
        EXPECT_EQ(CheckParamNegotiation(buff, &got, 1), 0);
        EXPECT_EQ(CheckParamNegotiation(nullptr, &got, 1), 0);
    }
    // A known number: (1234 * 7919 + 104729) mod 10^4.
    EXPECT_EQ(CheckParamNegotiationValue(1234, 4), (1234ULL * 7919 + 104729) % 10000);
    EXPECT_EQ(CheckParamNegotiationValue(12345678901ULL, 12), (345678901ULL * 7919 + 104729) % 1000000000);
}

TEST_F(PeerCheck, OnThePeerSeesTheFieldsAndTheLibraryServerStillTakesTheClient) {
    MyDTSetCheckParamNegotiation(6);
    const std::string extra = ExtraSeenByPeer();
    ASSERT_EQ(extra.rfind("OPENEXTRA 12 ", 0), 0u) << extra;
    const Fields f = Decode(FromHex(extra.substr(13)), 6);
    ASSERT_TRUE(f.ok) << extra;
    EXPECT_EQ(f.check, CheckParamNegotiationValue(f.number, 6));
    EXPECT_TRUE(LibraryServerTakesLibraryClient());
}

// The widest check goes on the wire whole; a wider one is refused and the width in force stays.
// A proxy string takes room from the request: a check that no longer fits fails the open, and no
// request goes out, so the server never sees a cut check. Runs after the cases above: the check
// stays on.
TEST_F(PeerCheck, AWideCheckGoesWholeOrTheOpenFails) {
    EXPECT_EQ(kPeerCheckMaxWidth, 486);
    struct Case {
        int set;         // the width asked for
        int inForce;     // the width the request then carries
        const char* proxy;
        bool opens;
    };
    const Case cases[] = {
        {kPeerCheckMaxWidth, kPeerCheckMaxWidth, "", true},
        {kPeerCheckMaxWidth + 1, kPeerCheckMaxWidth, "", true},  // refused: the widest stays
        {511, kPeerCheckMaxWidth, "", true},
        {482, 482, "gw:1", true},  // the proxy string's 8 bytes leave room for 2 x 482
        {483, 483, "gw:1", false},
        {483, 483, "", true},
        {kPeerCheckMaxWidth, kPeerCheckMaxWidth, "gw:1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.set) + " " + c.proxy);
        MyDTSetCheckParamNegotiation(c.set);
        const std::string extra = ExtraSeenByPeer(c.proxy);
        if (!c.opens) {
            EXPECT_EQ(extra, "no open");
            continue;
        }
        const std::string head = "OPENEXTRA " + std::to_string(2 * c.inForce) + " ";
        ASSERT_EQ(extra.rfind(head, 0), 0u) << extra.substr(0, 40);
        const Fields f = Decode(FromHex(extra.substr(head.size())), c.inForce);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.check, CheckParamNegotiationValue(f.number, c.inForce));
    }
}

}  // namespace
