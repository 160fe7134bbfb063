// Two threads code nested classes of a fresh dictionary at once: both fill the same nested-class
// cache of the holding class on first use, and each keeps its own zero-mask and image areas.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "GCMask.h"
#include "GCMaskFixture.h"

using namespace maskfx;

namespace {

void CodeMany(SkeletonPtr sk, short seed, bool* ok) {
    *ok = true;
    for (int round = 0; round < 200 && *ok; ++round) {
        Nested n{};
        n.a = seed;
        n.p[round % 2].x = static_cast<short>(seed + round);
        n.d[round % 3] = round;
        std::vector<unsigned char> wire(2048);
        long len = static_cast<long>(wire.size());
        if (SKMaskMsg2NetBuff(sk, nullptr, kNestedID, &n, wire.data(), &len, 0, nullptr, MASKED, 0, SENDING,
                              EntityADD) != 0) {
            *ok = false;
            break;
        }
        Nested back{};
        long typeId = kNestedID, room = sizeof back;
        if (SKMaskNetBuff2Msg(sk, nullptr, &typeId, wire.data(), len, &back, &room, nullptr, 1) != 0 ||
            std::memcmp(&back, &n, sizeof n) != 0) {
            *ok = false;
        }
    }
}

TEST(GCMaskThreads, TwoThreadsFillTheNestedClassCacheAtOnce) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        SkeletonPtr sk = Build();  // every cache empty
        bool ok1 = false, ok2 = false;
        std::thread t1(CodeMany, sk, 1, &ok1);
        std::thread t2(CodeMany, sk, 2, &ok2);
        t1.join();
        t2.join();
        EXPECT_TRUE(ok1);
        EXPECT_TRUE(ok2);
    }
}

}  // namespace
