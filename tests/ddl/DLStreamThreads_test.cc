// Two threads that each run their own streams: handing out, looking up and releasing handles
// meet in the layer's table of live streams and must not disturb each other.
#include <thread>
#include <vector>

#include "DLStreamTest.h"

namespace {

using namespace dltest;

class DLStreamThreadsTest : public TreeTest {};

TEST_F(DLStreamThreadsTest, TwoThreadsOpenUseAndReleaseTheirOwnStreams) {
    constexpr int kRounds = 300;
    const std::string dst = Dst();
    auto work = [&dst](int* failures) {
        for (int i = 0; i < kRounds; ++i) {
            const DLStream s = DLStream2File(dst.c_str(), DL_UPDATE_REPLACE);
            if (s <= 0) {
                ++*failures;
                continue;
            }
            if (_DLSet(s, nullptr, 0) != 0) ++*failures;
            if (DLBuffer2Stream(s, nullptr, 0) != 0) ++*failures;  // releases it
            if (_DLSet(s, nullptr, 0) != -1) ++*failures;          // its handle is gone
        }
    };
    int failures[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int& f : failures) threads.emplace_back(work, &f);
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
}

}  // namespace
