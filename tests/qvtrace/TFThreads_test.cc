// The sent-message table under its lock: two threads forward critical lines on their own files
// while a third re-arms messages and sets the mask as the platform's thread would.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "QVJnvSeam.h"
#include "TFTestDir.h"
#include "TFTrace.h"

namespace {

std::atomic<int> gSentCount{0};
void Count(int, const void*, int) { gSentCount.fetch_add(1, std::memory_order_relaxed); }

TEST(TraceThreads, ForwardingAndRearmingFromSeveralThreads) {
    JNVSetSendObserver(Count);
    TFInitPlatformData(5, 6, 7, 0, 25);
    const TFHandle a = TFCreate(const_cast<char*>("threadA"), 0, 1);
    const TFHandle b = TFCreate(const_cast<char*>("threadB"), 0, 1);
    constexpr int kLines = 200;
    auto writer = [](TFHandle h, const char* tag) {
        for (int i = 0; i < kLines; i++)
            TFLogError(h, const_cast<char*>(tag), TFECritical, static_cast<unsigned>(i % 10), const_cast<char*>("line %d"), i);
    };
    std::thread one(writer, a, "AAAA"), two(writer, b, "BBBB");
    std::thread platform([] {
        for (int i = 0; i < kLines; i++) {
            std::string rearm = "5|6|7|CRI|" + std::to_string(i % 10) + "|AAAA|x";
            JNVDeliverUserMsg(10, rearm.data(), static_cast<int>(rearm.size()));
            std::string mask = "5|6|7|25";
            JNVDeliverUserMsg(7, mask.data(), static_cast<int>(mask.size()));
        }
    });
    one.join();
    two.join();
    platform.join();
    TFCloseAll();
    JNVSetSendObserver(nullptr);
    // Ten distinct messages of B once each; A's at least once each and at most once per line.
    EXPECT_GE(gSentCount.load(), 20);
    EXPECT_LE(gSentCount.load(), 10 + kLines);
    EXPECT_EQ(tftest::Lines("threadA.log").size(), static_cast<std::size_t>(kLines));
    EXPECT_EQ(tftest::Lines("threadB.log").size(), static_cast<std::size_t>(kLines));
}

}  // namespace
