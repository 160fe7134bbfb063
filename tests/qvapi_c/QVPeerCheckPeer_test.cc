// The negotiation peer check through the public interface, against the gateway test peer on
// loopback: with the widest check a conversation opens and logs in, its request carrying the two
// fields whole; a proxy string (context attribute 6) that leaves no room for them fails the open
// before any request goes out, and a narrower check opens with the same proxy string. The check,
// once on, stays on for the process: this program holds only these cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "GatewayPeerProcess.h"
#include "LibraryStart.h"
#include "QVApi.h"
#include "QVApiInternal.h"

namespace {

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new qvapitest::PeerLibrary);

std::vector<long> gOpenResults;
int gBroken = 0;
void OnOpen(long, long result, QVOpenResStruct*) { gOpenResults.push_back(result); }
void OnBroken(long, QVBrokenTypeEnum) { ++gBroken; }

long Registered() { return QVEnumConversation([](long, int) {}); }

// Opens a conversation to a fresh peer with the proxy string given ("" for none) and logs it in.
// Answers what the peer saw after the request's fields ("OPENEXTRA <count> <hex>"), "no open"
// when the open call failed and the peer saw the connection end without a request, or what went
// wrong. The conversation is closed again.
std::string OpenWithProxy(const char* proxy) {
    gOpenResults.clear();
    gBroken = 0;
    osptest::GatewayPeer peer({"--listen", "0"});
    peer.pump_step = [] { QVRun(); };
    const long port = peer.Port();
    if (port <= 0) return "no peer";
    QVContext ctx = QVCreateContext();
    if (proxy[0] != '\0') QVSetContextAttribute(ctx, 6, const_cast<char*>(proxy));
    QVRevision rev{1, 2, 3};
    const long conv = QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port),
                                            QVUserTrader, 7, const_cast<char*>("alice"), const_cast<char*>("pw"), &rev,
                                            0, OnOpen, OnBroken, 5, nullptr, ctx);
    QVDestroyContext(ctx);
    if (conv <= 0) {
        const bool ended = !peer.Wait("BROKEN negotiation").empty();
        for (const std::string& line : peer.seen)
            if (line.rfind("OPENREQ ", 0) == 0) return "failed open after " + line;
        if (!gOpenResults.empty() || Registered() != 0) return "a failed open left a conversation";
        return ended ? "no open" : "no end";
    }
    std::string extra;
    if (!peer.Recv(100).empty()) {
        peer.Cmd("login ok");
        peer.PumpUntil([] { return !gOpenResults.empty(); });
    }
    for (const std::string& line : peer.seen)
        if (line.rfind("OPENEXTRA ", 0) == 0) extra = line;
    if (gOpenResults != std::vector<long>{0}) extra = "not logged in";
    QVCloseConversation(conv);
    return extra;
}

TEST(PeerCheckPeer, AWideCheckGoesWholeOrTheOpenFailsBeforeAnyRequest) {
    struct Case {
        int width;
        const char* proxy;
        bool opens;
    };
    const Case cases[] = {
        {kPeerCheckMaxWidth, "", true},
        {kPeerCheckMaxWidth, "gw:1", false},  // the proxy string takes 8 of the bytes the check needs
        {482, "gw:1", true},
        {483, "gw:1", false},
        {483, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " " + c.proxy);
        MyDTSetCheckParamNegotiation(c.width);
        const std::string seen = OpenWithProxy(c.proxy);
        if (c.opens)
            EXPECT_EQ(seen.rfind("OPENEXTRA " + std::to_string(2 * c.width) + " ", 0), 0u) << seen.substr(0, 60);
        else
            EXPECT_EQ(seen, "no open");
        EXPECT_EQ(Registered(), 0);
    }
}

}  // namespace
