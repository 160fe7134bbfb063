// The direct form of fast transactions on a socketpair posing as an OSP socket: the owner of the
// class comes from the socket's own record (or the module scan), a failure is written to the
// engine's trace file and never to the flow trace, and nothing reaches the socket then.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "DTFakeBackEnd.h"
#include "DTOSPTCP.h"
#include "GCEngineFixture.h"

namespace {

using namespace gctest;

constexpr long kOther = 65031;
constexpr long kUnowned = 30099;
constexpr DTDWORD kProt = 160;

int DirectClasses(long id) { return id == kFastA || id == kFastB || id == kUnowned; }

// Another module whose FastA holds only the number.
SkeletonPtr& OtherDict() {
    static SkeletonPtr sk = qvtest::BuildDictionary({{StructType, kFastA, "FastA", sizeof(unsigned long),
                                                       {qvtest::Prim("Id", TypeULONG, 0)}}});
    return sk;
}

struct FastRequest {
    SIB_EXT_CLASS_TRANS_REQRec head;
    QuoteRec obj;
};

class DirectForm : public ::testing::Test {
protected:
    void SetUp() override {
        SetUpEngine();
        static bool registered = MLRegisterModuleExt(kOther, const_cast<char*>("Other"), &OtherDict(), nullptr,
                                                     RecordCall, nullptr, nullptr, nullptr) == kOther;
        ASSERT_TRUE(registered);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(DT_xQVAPI_Hash_Create(), 0);
        DTSetSend_xQVAPI(DirectClasses);
        for (DTDWORD sock : {1L, 2L}) DTSetData_xQVAPI(kProt, sock, fds[0], 0, 32768);
    }
    void TearDown() override {
        for (DTDWORD sock : {1L, 2L}) DTSetData_xQVAPI(kProt, sock, 0, 0, 32768);
        close(fds[0]);
        close(fds[1]);
    }
    // The message bytes of the next block on the socket (after its 20 bytes of framing).
    std::string Next() {
        char buf[4096];
        const ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
        return n > 20 ? std::string(buf + 20, static_cast<size_t>(n - 20)) : "";
    }
    static FastRequest Request(long cls) {
        FastRequest r{};
        r.head.ClassID = static_cast<unsigned long>(cls);
        r.head.ReqID = 3;
        r.obj = QuoteRec{7, 1.5, "abc"};
        return r;
    }
    int fds[2] = {-1, -1};
};

TEST_F(DirectForm, TheSocketsRecordNamesTheOwner) {
    const std::string appObject("\0\0\0\x07\x3f\xf8\0\0\0\0\0\0\0\0\0\x03" "abc\0", 20);
    const std::string otherObject("\0\0\0\x07", 4);
    const struct {
        const char* what;
        long sock;
        long owner;  // 0: no record for the socket
        std::string object;
    } cases[] = {
        {"the record names the application", 1, kApp, appObject},
        {"the record names the other module", 1, kOther, otherObject},
        {"no record: the first module that has the class", 2, 0, appObject},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != 0) GCSetConnModule(kProt, c.sock, c.owner);
        FastRequest r = Request(kFastA);
        ASSERT_EQ(GCOSPSendExtTransaction_xQVAPI(kProt, (1L << 16) + c.sock, &r), 0);
        const std::string msg = Next();
        const std::string head = Encode(SIB_EXT_CLASS_TRANS_REQ_ID, &r.head);
        EXPECT_EQ(msg, head + c.object);
    }
}

TEST_F(DirectForm, AFailureGoesToTheEnginesTraceNotToTheFlowTrace) {
    dtfake::TraceCapture transportTrace(10);
    DTEnableFC(1);
    FastRequest r = Request(kUnowned);
    EXPECT_EQ(GCOSPSendExtTransaction_xQVAPI(kProt, 0x10001, &r), -1);
    EXPECT_EQ(TraceCount("SEND: SIB_EXT_CLASS_TRANS_REQ_ID direct Class=30099"), 1);
    EXPECT_TRUE(dtfake::TraceCapture::flow.empty());
    EXPECT_EQ(Next(), "");
    // The lock was given back: another thread takes it at once.
    bool taken = false;
    std::thread([&] {
        DTSend_xQVAPI_lock();
        taken = true;
        DTSend_xQVAPI_unlock();
    }).join();
    EXPECT_TRUE(taken);
    DTEnableFC(0);
}

}  // namespace
