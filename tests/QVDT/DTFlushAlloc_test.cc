// A flush of a connection's send queue that the host calls outside any other call of the
// transport frees the queue's blocks at once and takes no memory of its own, so that a sender that
// flushes after each block costs no allocation for it; a flush from host code the transport runs
// waits for the outermost call (the server sweep's test of a block procedure that flushes).
#include <string>

#include "AllocSeam.h"
#include "DTTestFixture.h"

namespace {

constexpr int kMoreThanTheStock = 300;

class FlushAlloc : public dttest::Transport {
protected:
    void SetUp() override {
        Transport::SetUp();
        ASSERT_EQ(fake.LoadInitOpen(32768), 77);
    }
    dtfake::FakeBackEnd fake{77};
};

TEST_F(FlushAlloc, AFlushCalledAloneTakesNoMemory) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    // The peer takes nothing: each block stays queued until the flush.
    fake.sendMode = dtfake::SendMode::Nothing;
    std::string m(100, 'x');
    long taken = 0;
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(DTSendMessage(77, 1, m.data(), static_cast<DTDWORD>(m.size()), nullptr, 0, 0), 0);
        ASSERT_NE(DTGetConnFromID(77, 1)->LSnd, nullptr) << "the block was written, not queued";
        allocseam::Reset();
        EXPECT_EQ(DTFlushConnection(77, 1, 2), 0);
        taken += allocseam::Count();
        EXPECT_EQ(DTGetConnFromID(77, 1)->LSnd, nullptr);
        EXPECT_EQ(DTGetConnFromID(77, 1)->NumSnd, 0u);
    }
    EXPECT_EQ(taken, 0);
}

// Queues n blocks of 100 bytes that the peer does not take, one descriptor each.
void Queue(int n) {
    const std::string m(100, 'x');
    for (int i = 0; i < n; i++)
        ASSERT_EQ(DTSendMessage(77, 1, const_cast<char*>(m.data()), static_cast<DTDWORD>(m.size()), nullptr, 0, 0), 0);
    ASSERT_EQ(DTGetConnFromID(77, 1)->NumSnd, static_cast<DTUDWORD>(n));
}

// The allocations n more queued blocks take after a flush gave back more descriptors than the
// stock keeps.
long TakenAfterAFullStock(int n) {
    Queue(kMoreThanTheStock);
    EXPECT_EQ(DTFlushConnection(77, 1, 2), 0);
    allocseam::Reset();
    Queue(n);
    const long taken = allocseam::Count();
    EXPECT_EQ(DTFlushConnection(77, 1, 2), 0);
    return taken;
}

// A flush that gives back more descriptors than the thread's stock keeps (256) stores that many
// and frees the rest: the next 256 blocks take no memory for their descriptors, the 257th takes
// what any block past the stock takes.
TEST_F(FlushAlloc, AFlushOfMoreDescriptorsThanTheStockKeepsFillsItExactly) {
    ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
    fake.sendMode = dtfake::SendMode::Nothing;
    constexpr int kStock = 256;
    const long upTo = TakenAfterAFullStock(kStock);
    const long onePast = TakenAfterAFullStock(kStock + 1);
    const long twoPast = TakenAfterAFullStock(kStock + 2);
    EXPECT_EQ(onePast - upTo, twoPast - onePast) << "the 257th block found a descriptor in the stock";
    EXPECT_GT(twoPast - onePast, 1) << "a block past the stock took no descriptor";
}

}  // namespace
