// The direct sender against the pump on one socket, from two threads: the pump writes 4 KB
// blocks a piece at a time and marks the socket busy meanwhile; another thread direct-sends
// fast-transaction messages (a message the socket takes only in part is finished before the pump
// starts another block). A reader on the other end checks every block header and every
// byte, so an interleaved write shows as a broken stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "DTOSPTCP.h"
#include "DTOSPTCPInternal.h"
#include "OSPTestWire.h"
#include "TestPeers.h"

namespace {

using namespace std::chrono_literals;
using osptest::Numbered;
using osptest::Word;

constexpr int kPumpBlocks = 300, kDirect = 600, kMax = 32768;
constexpr DTDWORD kSocket = 1;

int FastClasses(long id) { return id == 30014 || id == 30016; }

std::string Block(uint32_t channel, const std::string& msg) {
    std::string b(20, '\0');
    const uint32_t words[5] = {static_cast<uint32_t>(msg.size() + 12), 1, 4, channel, static_cast<uint32_t>(msg.size())};
    for (int w = 0; w < 5; ++w)
        for (int i = 0; i < 4; ++i) b[4 * w + i] = static_cast<char>(words[w] >> (24 - 8 * i));
    return b + msg;
}

// Writes bytes [from, to) of a block, waiting (bounded) while the socket is full.
bool WriteRange(int sd, const std::string& blk, size_t from, size_t to) {
    const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(10s);
    while (from < to) {
        unsigned long sent = from;
        if (SendOSPMsg_xQVAPI(sd, const_cast<char*>(blk.data()), static_cast<int>(to), &sent) != 0 &&
            std::chrono::steady_clock::now() > end)
            return false;
        from = sent;
        if (std::chrono::steady_clock::now() > end) return false;
    }
    return true;
}

TEST(DirectSendThreads, PumpBlocksAndDirectMessagesNeverInterleave) {
    osptest::SocketPair pair;
    ASSERT_GE(pair.a, 0);
    DTSetSend_xQVAPI(FastClasses);
    ASSERT_EQ(DTSend_xQVAPI_mutex_init(), 0);
    ASSERT_EQ(DT_xQVAPI_Hash_Create(), 0);
    DTSend_xQVAPI_lock();
    DTSetData_xQVAPI(160, kSocket, pair.a, 0, kMax);
    DTSend_xQVAPI_unlock();

    std::atomic<int> pumpFailures{0}, directFailures{0};
    std::thread pump([&] {
        for (int i = 0; i < kPumpBlocks; ++i) {
            const std::string blk = Block(1, Numbered(i, 4096 - 20));
            const size_t cut[] = {0, 1000, 3000, blk.size()};
            for (int piece = 0; piece < 3; ++piece) {
                DTSend_xQVAPI_lock();
                // A new block waits while a direct sender finishes one it could write only in part.
                while (piece == 0 && osptcp::DirectBlockOpenOn(kSocket)) {
                    DTSend_xQVAPI_unlock();
                    std::this_thread::yield();
                    DTSend_xQVAPI_lock();
                }
                if (!WriteRange(pair.a, blk, cut[piece], cut[piece + 1])) ++pumpFailures;
                // Busy while the block is only partly out, free once it is complete.
                DTSetData_xQVAPI(160, kSocket, pair.a, piece < 2 ? 1 : 0, kMax);
                DTSend_xQVAPI_unlock();
            }
        }
    });
    std::thread direct([&] {
        for (int i = 0; i < kDirect; ++i) {
            const long classID = i % 2 == 0 ? 30014 : 30016;
            if (DTGetSend_xQVAPI(classID) != 1) ++directFailures;
            std::string msg = Numbered(i, 100);
            DTSend_xQVAPI_lock();
            if (DTSendMessage_xQVAPI(160, (2 << 16) | kSocket, msg.data(), static_cast<DTDWORD>(msg.size()), nullptr, 0,
                                     0) != 0)
                ++directFailures;
            DTSend_xQVAPI_unlock();
        }
    });

    int pumpSeen = 0, directSeen = 0, badBlocks = 0;
    while (pumpSeen + directSeen < kPumpBlocks + kDirect && badBlocks == 0) {
        const std::string hdr = osptest::ReadFor(pair.b, 20, 10s);
        if (hdr.size() != 20) break;
        const uint32_t blockLen = Word(&hdr[0]), len = Word(&hdr[16]), channel = Word(&hdr[12]);
        if (Word(&hdr[4]) != 1 || Word(&hdr[8]) != 4 || blockLen != len + 12 || (channel != 1 && channel != 2)) {
            ++badBlocks;
            break;
        }
        const std::string body = osptest::ReadFor(pair.b, len, 10s);
        int& seen = channel == 1 ? pumpSeen : directSeen;
        if (body != Numbered(seen, channel == 1 ? 4096 - 20 : 100)) ++badBlocks;
        ++seen;
    }
    pump.join();
    direct.join();
    EXPECT_EQ(badBlocks, 0);
    EXPECT_EQ(pumpSeen, kPumpBlocks);
    EXPECT_EQ(directSeen, kDirect);
    EXPECT_EQ(pumpFailures, 0);
    EXPECT_EQ(directFailures, 0);

    // After the close, and past the size limit.
    std::string big(kMax - 19, 'x');
    DTSend_xQVAPI_lock();
    EXPECT_EQ(DTSendMessage_xQVAPI(160, kSocket, big.data(), kMax - 19, nullptr, 0, 0), -6);
    DTSetData_xQVAPI(160, kSocket, 0, 0, kMax);
    EXPECT_EQ(DTSendMessage_xQVAPI(160, kSocket, big.data(), 10, nullptr, 0, 0), -30);
    DTSend_xQVAPI_unlock();
}

}  // namespace
