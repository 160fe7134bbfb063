// A serving engine and the passwords a client sends it: once a login or a password change has been
// delivered, no receive buffer of the transport's sockets still holds them. The gateway peer
// connects as the client. The tests run in their order: the module is created once per process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#if defined(__linux__)
#include <string.h>  // memmem
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// ---- Requests cut short ------------------------------------------------------------------------
#if defined(__linux__)
// The copies of a text that the process's writable memory holds: its heap, data and anonymous
// mappings, read through /proc/self/mem so that a sanitizer's poisoned bytes are read too. The stack
// is left out (the needle lives there), and so are mappings too large to be anything but a
// sanitizer's reserve.
int CopiesInMemory(const char* needle, size_t len) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    const int mem = open("/proc/self/mem", O_RDONLY);
    int copies = 0;
    char line[512];
    constexpr size_t kChunk = 1u << 20;
    static char chunk[kChunk];
    while (maps != nullptr && mem >= 0 && std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' || perms[1] != 'w') continue;
        if (std::strstr(line, "[stack]") != nullptr || std::strstr(line, "[v") != nullptr) continue;
        if (to - from > (1ul << 30)) continue;
        for (unsigned long at = from; at < to;) {
            const size_t want = std::min<unsigned long>(kChunk, to - at);
            const ssize_t got = pread(mem, chunk, want, static_cast<off_t>(at));
            if (got <= 0) break;
            // The scan's own buffer is no copy.
            for (const char* p = chunk; (p = static_cast<const char*>(
                                             memmem(p, static_cast<size_t>(got) - static_cast<size_t>(p - chunk), needle, len))) != nullptr;
                 p++)
                copies++;
            // Overlap the next chunk by the needle's length, so that no copy is cut in two.
            at += static_cast<unsigned long>(got) > len ? static_cast<unsigned long>(got) - len + 1 : static_cast<unsigned long>(got);
        }
    }
    if (maps != nullptr) std::fclose(maps);
    if (mem >= 0) close(mem);
    return copies;
}
#else
// Elsewhere the receive buffers are all the test can read.
int CopiesInMemory(const char* needle, size_t len) {
    const std::vector<std::string> held = HeldSecrets({std::string(needle, len)});
    return static_cast<int>(held.size());
}
#endif

// The bytes of a hexadecimal text, into a buffer on the stack.
size_t FromHex(const char* hex, char* out, size_t room) {
    size_t n = 0;
    for (; hex[0] != '\0' && hex[1] != '\0' && n < room; hex += 2) {
        const char two[3] = {hex[0], hex[1], '\0'};
        out[n++] = static_cast<char>(std::strtoul(two, nullptr, 16));
    }
    return n;
}

// A login, an extended login and a password change whose record ends before its last fields: each
// is dropped as malformed, and no copy of the passwords it carried is left in memory (the record
// decoded as far as it went, the bytes received, the socket's receive buffer).
TEST(ServeSecrets, ARequestCutShortLeavesNoPasswordInMemory) {
    const struct {
        const char* what;
        long cls;
        const char* record;  // its XDR bytes, cut short
        const char* secrets[2];  // the passwords in it, in hexadecimal: never a text of this process
    } cases[] = {
        {"a login without its request number", SIB_LOGIN_REQ_ID,
         "00000002000000000000000100000015000000000000000663757474657200000000000a637574736563726574310000",
         {"637574736563726574315f", nullptr}},
        {"an extended login that ends after its new password", SIB_LOGIN_EXT_REQ_ID,
         "00000002000000000000000100000016000000000000000663757465787400000000000a637574736563726574320000"
         "00000000000c6375746e6577736563726574",
         {"637574736563726574325f", "6375746e65777365637265745f"}},
        {"a password change cut inside its new password", SIB_CHANGE_PWD_REQ_ID,
         "000000010000000663757470776400000000000a6375747365637265743300000000000a6375747365",
         {"637574736563726574335f", nullptr}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Client c;
        const int before = TraceCount("is truncated or malformed, dropped");
        c.peer.Cmd("raw " + std::to_string(k.cls) + " " + k.record);
        ASSERT_TRUE(c.peer.PumpUntil([before] { return TraceCount("is truncated or malformed, dropped") > before; }));
        for (const char* hex : k.secrets) {
            if (hex == nullptr) continue;
            // The password without the marker byte that keeps the hexadecimal text unlike it.
            char needle[32];
            const size_t len = FromHex(hex, needle, sizeof needle) - 1;
            EXPECT_EQ(CopiesInMemory(needle, len), 0) << hex;
        }
    }
}

// A login whose block never completes, its client gone before the rest: the socket's receive
// buffer held the password when the socket went, and no copy of it is left in memory once the
// socket's end has been seen (the transport freed the buffer).
TEST(ServeSecrets, ALoginBlockCutShortByAHangUpLeavesNoPasswordInMemory) {
    // Revision 2, type 1, client 0x18, user "hanger", password "hangsecret4", request number 7.
    const char* record =
        "00000002000000000000000100000018000000000000000668616e67657200000000000b68616e67736563726574340000000007";
    Client watcher;
    const std::vector<DTDWORD> before = AcceptedSockets(Prot());
    {
        Client c;
        DTDWORD sock = 0;
        ASSERT_TRUE(watcher.peer.PumpUntil([&] {
            for (DTDWORD s : AcceptedSockets(Prot()))
                if (std::find(before.begin(), before.end(), s) == before.end()) sock = s;
            return sock != 0;
        }));
        // The block's headers and the class, the record but its request number: the block ends
        // 4 bytes short, and the socket disappears.
        c.peer.Cmd("cut bytes=72 raw " + std::to_string(SIB_LOGIN_REQ_ID) + " " + record);
        ASSERT_FALSE(c.peer.Wait("CUT ").empty());
        ASSERT_TRUE(watcher.peer.PumpUntil([&] { return DTGetConnFromID(Prot(), sock) == nullptr; }));
    }
    char needle[32];
    const size_t len = FromHex("68616e67736563726574345f", needle, sizeof needle) - 1;
    EXPECT_EQ(CopiesInMemory(needle, len), 0);
}

}  // namespace
