// A serving engine and the passwords a client sends it: once a login or a password change has been
// delivered, no receive buffer of the transport's sockets still holds them. The gateway peer
// connects as the client. The tests run in their order: the module is created once per process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DTOSPTCPInternal.h"
#include "GCEngineFixture.h"
#include "GCServeFixture.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "QVDT.h"

namespace {

using namespace gctest;
using namespace gcserve;

long AllowAll(GA_CheckActionEnum, GCUSERDESCPtr, long, void*) { return 1; }
ProchipxaccRec gAccessTable{AllowAll, AcceptLogin};

int& Changes() {
    static int n = 0;
    return n;
}
long SeePasswordChange(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    Changes()++;
    return 0;
}

long Prot() { return GCGetProtID(GC_OSPTCP); }

// The secrets that some receive buffer of the protocol's sockets still holds.
std::vector<std::string> HeldSecrets(const std::vector<std::string>& secrets) {
    std::vector<std::string> held;
    ProtPtr prot = DTGetProt(Prot(), nullptr);
    for (DTLPtr e = prot != nullptr ? prot->LConn : nullptr; e != nullptr; e = e->NextList) {
        auto* c = static_cast<ConnPtr>(e->Data);
        auto* sock = static_cast<OSPTCPConnDesc*>(c->PPD);
        if (sock == nullptr || sock->RCVBuff == nullptr) continue;
        const std::string bytes(sock->RCVBuff, sock->RCVBuffSize);
        for (const std::string& s : secrets)
            if (bytes.find(s) != std::string::npos) held.push_back(s + " on " + std::to_string(c->ConnID));
    }
    // The area compressed blocks are expanded into, shared by every socket.
    const std::string expanded(reinterpret_cast<const char*>(osptcp::ExpansionArea()), osptcp::kCompressRoom);
    for (const std::string& s : secrets)
        if (expanded.find(s) != std::string::npos) held.push_back(s + " in the expansion area");
    return held;
}

TEST(ServeSecrets, TheModuleListens) {
    ASSERT_NO_FATAL_FAILURE(StartEngine(CaptureTrace));
    ASSERT_NO_FATAL_FAILURE(RegisterOwnerAndAccess(&gAccessTable));
    MLSetModuleHandler(kOwner, kEngine, SIB_CHANGE_PWD_REQ_ID, SeePasswordChange);
    Listen();
}

// Each request that carries a password, on a socket that then reads nothing more, plain or in
// compressed blocks: once it has been served, neither the socket's receive buffer nor the area
// its block was expanded into holds any of its passwords.
TEST(ServeSecrets, NoReceiveBufferKeepsAPasswordOnceDelivered) {
    const struct {
        std::string request;
        std::vector<std::string> secrets;
        int answer;  // the answer that tells it was served; 0: the password change's delivery
        std::vector<std::string> peer;  // the client's options
    } cases[] = {
        {"login100 user=plainlogin cid=11 pwd=loginsecret", {"loginsecret"}, 101, {}},
        {"login90 user=extlogin cid=12 pwd=extsecret newpwd=extnewsecret", {"extsecret", "extnewsecret"}, 101, {}},
        {"msg 117 ReqID=1 UserName=changer OldPassword=oldsecret NewPassword=newsecret", {"oldsecret", "newsecret"}, 0, {}},
        // A long token takes the block past the size below which no block is compressed.
        {"login90 user=packedext cid=15 pwd=packedext1 newpwd=packednew1 token=" + std::string(600, 't'),
         {"packedext1", "packednew1"},
         101,
         {"--compress"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        Client c(ListenPort(), k.peer);
        if (k.answer != 0) {
            ASSERT_FALSE(c.Ask(k.request, k.answer).empty());
        } else {
            ASSERT_TRUE(c.Login("changer", 13));
            const int before = Changes();
            c.peer.Cmd(k.request);
            ASSERT_TRUE(c.peer.PumpUntil([before] { return Changes() > before; }));
        }
        EXPECT_EQ(HeldSecrets(k.secrets), std::vector<std::string>{});
    }
}

}  // namespace
