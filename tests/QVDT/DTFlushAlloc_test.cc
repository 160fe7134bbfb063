// A flush of a connection's send queue that the host calls outside any other call of the
// transport frees the queue's blocks at once and takes no memory of its own, so that a sender that
// flushes after each block costs no allocation for it; a flush from host code the transport runs
// waits for the outermost call (the server sweep's test of a block procedure that flushes).
#include <string>

#include "AllocSeam.h"
#include "DTTestFixture.h"

namespace {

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

}  // namespace
