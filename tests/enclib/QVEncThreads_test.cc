// Value encryption keeps no state of its own: encoders and decoders run on several threads
// at once and each gets its own text back.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "QVEncWorkers.h"

namespace {

TEST(QVEncThreads, ConcurrentRoundTrips) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                const std::string text = "thread " + std::to_string(t) + " value " + std::to_string(i);
                char hex[QVENC_HEX_SIZE];
                char clear[QVENC_CLEAR_SIZE];
                QVEncode(text.c_str(), hex);
                QVDecode(hex, clear);
                failures[t] += text != clear;
                QVEncodeCSalt(_salt_windows, text.c_str(), hex, static_cast<unsigned long>(t));
                failures[t] += QVDecodeCBounded(hex, clear, sizeof clear, static_cast<unsigned long>(t)) != QVENC_OK;
                failures[t] += text != clear;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
