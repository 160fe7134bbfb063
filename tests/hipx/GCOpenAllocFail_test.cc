// Opening a socket or a channel to the gateway peer while memory runs out at each allocation in
// turn: every open either fails with -1 and leaves nothing open (a connection whose message
// interposer could not be installed would deliver to nobody), or succeeds with the peer seeing it.
#include <gtest/gtest.h>

#include <cstring>

#include "AllocSeam.h"
#include "DTOSPTCP.h"
#include "GCEngineFixture.h"
#include "GatewayPeerProcess.h"
#include "QVDT.h"

namespace {

using namespace gctest;

// Sockets and channels of the protocol that are open or opening.
long OpenCount(DTDWORD prot) {
    long n = 0;
    const LentWord lent(&n);
    DTEnum(
        prot,
        [](DTDWORD, DTDWORD, unsigned long user) -> DTDWORD {
            ++*LentPointer<long>(static_cast<LTUD>(user));
            return 0;
        },
        static_cast<unsigned long>(lent.word()));
    return n;
}

class OpenAllocFail : public ::testing::Test {
protected:
    void SetUp() override {
        SetUpEngine();
        ASSERT_EQ(InstallLowLevelProtocol(OSPDRVR()), 0);
        ASSERT_EQ(GCStartNet(), 0);
        CallAllDrvrs(kEngine, 1);
        prot = GCGetProtID(GC_OSPTCP);
        ASSERT_GT(prot, 0);
    }
    void TearDown() override {
        allocseam::FailAt(0);
        GCStopNet();
        while (DT != nullptr) DTShutDown();
    }
    GC_SOCKETRec Socket(long port) {
        GC_SOCKETRec s{};
        s.SType = GC_OSPTCP;
        std::strcpy(s.Address, "127.0.0.1");
        s.PortNo = static_cast<unsigned short>(port);
        return s;
    }
    long prot = 0;
};

// A few passes of the transport, so that what was closed is disposed of before the next open.
void Settle() {
    for (int i = 0; i < 5; i++) DTRun();
}

// Opens with the n-th allocation from now failing; false once the open made fewer than n, so
// that no later n can fail it either.
template <typename Open>
bool OpenFailingAt(long n, Open open, long* rc) {
    Settle();
    allocseam::Reset();
    allocseam::FailAt(n);
    *rc = open();
    allocseam::FailAt(0);
    return allocseam::Count() >= n;
}

TEST_F(OpenAllocFail, ASocketOpenFailingAtAnyAllocationLeavesNothingOpen) {
    osptest::GatewayPeer peer({"--listen", "0"});
    const long port = peer.Port();
    ASSERT_GT(port, 0);
    long failures = 0, n = 1;
    for (;; n++) {
        SCOPED_TRACE(n);
        GC_SOCKETRec s = Socket(port);
        long rc = 0;

        const bool reached = OpenFailingAt(n, [&] { return GCOpenConnection(&s); }, &rc);
        if (rc != 0) {
            ++failures;
            ASSERT_EQ(rc, -1);
            ASSERT_EQ(OpenCount(prot), 0);
            continue;
        }
        // Some allocations are only a cache's: the open goes on without them.
        ASSERT_EQ(OpenCount(prot), 1);
        ASSERT_EQ(GCCloseConnection(&s), 0);
        if (!reached) break;
        ASSERT_LT(n, 1000) << "the open's allocations keep growing";
    }
    EXPECT_GT(failures, 0);
}

TEST_F(OpenAllocFail, AChannelOpenFailingAtAnyAllocationLeavesOnlyItsSocket) {
    osptest::GatewayPeer peer({"--listen", "0"});
    const long port = peer.Port();
    ASSERT_GT(port, 0);
    GC_SOCKETRec s = Socket(port);
    ASSERT_EQ(GCOpenConnection(&s), 0);
    ASSERT_FALSE(peer.Wait("OPENREQ").empty());
    long failures = 0, n = 1;
    for (;; n++) {
        SCOPED_TRACE(n);
        GC_CHANNELRec ch{s.SocketID, 0, GC_OSPTCP, GC_OSPNGSR};
        long rc = 0;
        const bool reached = OpenFailingAt(n, [&] { return GCOpenChannel(&ch); }, &rc);
        if (rc != 0) {
            ++failures;
            ASSERT_EQ(rc, -1);
            ASSERT_EQ(OpenCount(prot), 1);
            continue;
        }
        ASSERT_EQ(OpenCount(prot), 2);
        ASSERT_EQ(GCCloseChannel(&ch), 0);
        if (!reached) break;
        ASSERT_LT(n, 1000) << "the open's allocations keep growing";
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
