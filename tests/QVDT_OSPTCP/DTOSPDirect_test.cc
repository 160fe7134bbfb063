// Direct-send mode over a real socket pair: the switch, the record table, the block that goes
// out, the results at the edges, the wait while the pump has a block half written, and the
// give-up of a socket that takes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "DTOSPTCPInternal.h"
#include "OSPTestWire.h"
#include "TestPeers.h"

namespace {

using namespace std::chrono_literals;
using osptest::Word;

int FastClasses(long id) { return id == 30014 || id == 30016; }

// Must run first: the mode stays on for the life of the process once switched on.
TEST(DirectSendSwitch, OffUntilAPredicateIsInstalled) {
    EXPECT_EQ(DTGetSend_xQVAPI(0), 0);
    EXPECT_EQ(DTGetSend_xQVAPI(30014), 0);
    DTSetSend_xQVAPI(FastClasses);
    EXPECT_EQ(DTGetSend_xQVAPI(0), 1);
    EXPECT_EQ(DTGetSend_xQVAPI(30014), 1);
    EXPECT_EQ(DTGetSend_xQVAPI(30016), 1);
    EXPECT_EQ(DTGetSend_xQVAPI(30015), 0);
}

class DirectSend : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(DTSend_xQVAPI_mutex_init(), 0);
        ASSERT_EQ(DT_xQVAPI_Hash_Create(), 0);
        ASSERT_GE(pair.a, 0);
        DTSetData_xQVAPI(160, 2, pair.a, 0, 8192);
    }
    DTDWORD Send(DTDWORD connID, const std::string& msg) {
        DTSend_xQVAPI_lock();
        const DTDWORD rc = DTSendMessage_xQVAPI(160, connID, const_cast<char*>(msg.data()),
                                                static_cast<DTDWORD>(msg.size()), nullptr, 0, 0);
        DTSend_xQVAPI_unlock();
        return rc;
    }
    osptest::SocketPair pair;
};

TEST_F(DirectSend, RecordsAreKeptByConnection) {
    long sd = -1, maxPacket = -1;
    int sending = -1;
    EXPECT_EQ(DTGetData_xQVAPI(160, 99, &sd, &sending, &maxPacket), -1);
    DTSetData_xQVAPI(160, 99, 7, 1, 4096);
    ASSERT_EQ(DTGetData_xQVAPI(999, 99, &sd, &sending, &maxPacket), 0);  // the protocol is no part of the key
    EXPECT_EQ(sd, 7);
    EXPECT_EQ(sending, 1);
    EXPECT_EQ(maxPacket, 4096);
    DTSetData_xQVAPI(160, 99, 0, 0, 4096);
    ASSERT_EQ(DTGetData_xQVAPI(160, 99, &sd, &sending, &maxPacket), 0);
    EXPECT_EQ(sd, 0);
    EXPECT_EQ(sending, 0);
}

TEST_F(DirectSend, OneUncompressedBlockOnTheChannelOfTheIdentifier) {
    const std::string msg = osptest::Numbered(41, 100);
    ASSERT_EQ(Send((3 << 16) | 2, msg), 0);
    const std::string got = osptest::ReadFor(pair.b, 120, 2000ms);
    ASSERT_EQ(got.size(), 120u);
    EXPECT_EQ(Word(&got[0]), 112u);  // block length
    EXPECT_EQ(Word(&got[4]), 1u);    // one packet, not compressed
    EXPECT_EQ(Word(&got[8]), 4u);    // message of an unacknowledged channel
    EXPECT_EQ(Word(&got[12]), 3u);   // channel
    EXPECT_EQ(Word(&got[16]), 100u);
    EXPECT_EQ(got.substr(20), msg);
}

TEST_F(DirectSend, ResultsAtTheEdges) {
    DTSetData_xQVAPI(160, 5, 0, 0, 8192);  // closed: socket 0
    struct {
        const char* name;
        DTDWORD connID;
        size_t len;
        DTDWORD rc;
    } cases[] = {
        {"never connected", (1 << 16) | 9, 10, -30},
        {"closed", (1 << 16) | 5, 10, -30},
        {"exactly the maximum", (1 << 16) | 2, 8192 - 20, 0},
        {"one byte more", (1 << 16) | 2, 8192 - 19, -6},
        {"empty message", (1 << 16) | 2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Send(c.connID, osptest::Numbered(1, c.len)), c.rc);
        const std::string got = osptest::ReadFor(pair.b, c.rc == 0 ? c.len + 20 : 1, c.rc == 0 ? 2000ms : 20ms);
        EXPECT_EQ(got.size(), c.rc == 0 ? c.len + 20 : 0u);
    }
}

TEST_F(DirectSend, WaitsWithTheLockReleasedWhileABlockIsHalfWritten) {
    DTSetData_xQVAPI(160, 2, pair.a, 1, 8192);
    std::atomic<bool> quietWhileBusy{false};
    std::thread pump([&] {
        std::this_thread::sleep_for(30ms);
        // The sender waits: nothing has been written, and the lock can be taken.
        quietWhileBusy = osptest::ReadFor(pair.b, 1, 1ms).empty();
        DTSend_xQVAPI_lock();
        DTSetData_xQVAPI(160, 2, pair.a, 0, 8192);
        DTSend_xQVAPI_unlock();
    });
    EXPECT_EQ(Send(2, osptest::Numbered(2, 50)), 0);
    pump.join();
    EXPECT_TRUE(quietWhileBusy);
    EXPECT_EQ(osptest::ReadFor(pair.b, 70, 2000ms).size(), 70u);
}

TEST_F(DirectSend, AConnectionClosedDuringTheWaitAnswersMinus30) {
    DTSetData_xQVAPI(160, 2, pair.a, 1, 8192);
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        DTSend_xQVAPI_lock();
        DTSetData_xQVAPI(160, 2, 0, 0, 8192);
        DTSend_xQVAPI_unlock();
    });
    EXPECT_EQ(Send(2, osptest::Numbered(3, 50)), -30);
    closer.join();
    EXPECT_TRUE(osptest::ReadFor(pair.b, 1, 20ms).empty());
}

// Starts past the wall clock, which earlier sends have read: the back end's seconds never go back.
std::atomic<unsigned long> g_clock{static_cast<unsigned long>(time(nullptr)) + 100000};
unsigned long RunningClock() { return ++g_clock; }

TEST_F(DirectSend, ASocketThatTakesNothingIsGivenUpAndShutDown) {
    // The peer reads nothing: the first write fills the socket's buffer with part of the block,
    // then the socket stays unwritable. The sender gives up after the negotiation time-out (the
    // clock moves a second per reading) and shuts the socket down, since the stream now ends
    // inside a block.
    int small = 4096;
    setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
    DTSetData_xQVAPI(160, 2, pair.a, 0, 32768);
    DTSetTimeFunction(RunningClock);
    auto result = std::async(std::launch::async, [&] { return Send(2, osptest::Numbered(4, 30000)); });
    if (result.wait_for(qvtest::Scaled(20s)) != std::future_status::ready) {
        ADD_FAILURE() << "the direct send never gave up";
        std::_Exit(1);
    }
    DTSetTimeFunction(nullptr);
    EXPECT_EQ(result.get(), -20);
    const std::string got = osptest::ReadFor(pair.b, 30020, 2000ms);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), 30020u);  // part of the block, then end of data
    pollfd p = qvtcp::PollEntry(pair.b, POLLIN);
    char byte;
    ASSERT_EQ(qvtcp::PollSockets(&p, 1, 1000), 1);
    EXPECT_EQ(qvtcp::Recv(pair.b, &byte, 1, 0), 0);
}

}  // namespace
