// Two threads code nested classes of a fresh dictionary at once: both fill the same nested-class
// cache of the holding class on first use, and each keeps its own zero-mask and image areas.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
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

// Two threads code dense objects (every value travels) of many classes of a fresh dictionary at
// once: both build the classes' coding plans on first use while the other codes with them. Each
// object is compared with its coding through a field mask that excludes nothing.
void CodeDense(SkeletonPtr sk, unsigned seed, bool* ok) {
    static unsigned char excludesNothing[32] = {};
    std::mt19937 rng(seed);
    *ok = true;
    for (int round = 0; round < 3 && *ok; ++round) {
        for (unsigned long i = 0; i < sk->NumObjs && *ok; ++i) {
            ObjPtr cls = sk->Obj[(i + seed * 37) % sk->NumObjs];
            if (cls == nullptr || cls->Type != StructType || cls->TypeID == 0 || cls->ObjSize == 0) continue;
            std::vector<unsigned char> obj(2 * cls->ObjSize);
            for (unsigned char& b : obj) b = static_cast<unsigned char>(1 + rng() % 255);
            const long room = static_cast<long>(GC_MASK_HEADER_ROOM + 8 * cls->ObjSize + 64);
            std::vector<unsigned char> a(static_cast<size_t>(room)), b(static_cast<size_t>(room));
            long la = room, lb = room;
            const long ra = SKMaskMsg2NetBuff(sk, nullptr, cls->TypeID, obj.data(), a.data(), &la, 0, nullptr, MASKED,
                                              0, SENDING, EntityADD);
            const long rb = SKMaskMsg2NetBuff(sk, nullptr, cls->TypeID, obj.data(), b.data(), &lb, 0, excludesNothing,
                                              MASKED, 0, SENDING, EntityADD);
            if (ra != rb || la != lb || std::memcmp(a.data(), b.data(), static_cast<size_t>(la)) != 0) *ok = false;
            if (ra != 0) continue;
            std::vector<unsigned char> da(cls->ObjSize, 0x11), db(cls->ObjSize, 0x11);
            long ta = cls->TypeID, tb = cls->TypeID, ca = static_cast<long>(da.size()), cb = ca;
            if (SKMaskNetBuff2Msg(sk, nullptr, &ta, a.data(), la, da.data(), &ca, nullptr, 1) != 0 ||
                SKMaskNetBuff2Msg(sk, nullptr, &tb, a.data(), la, db.data(), &cb, excludesNothing, 1) != 0 ||
                ca != cb || da != db) {
                *ok = false;
            }
        }
    }
}

TEST(GCMaskThreads, TwoThreadsCodeDenseObjectsOfAFreshDictionaryAtOnce) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        SkeletonPtr sk = qvtest::BuildLargeFixture();  // no plan built yet
        ASSERT_NE(sk, nullptr);
        bool ok1 = false, ok2 = false;
        std::thread t1(CodeDense, sk, 1u, &ok1);
        std::thread t2(CodeDense, sk, 2u, &ok2);
        t1.join();
        t2.join();
        EXPECT_TRUE(ok1);
        EXPECT_TRUE(ok2);
        _SKDestroySkeleton(sk);
    }
}

// Threads that code once through a field mask, which takes the thread's own areas, and end at
// once, many in turn: each thread's areas go with it, whatever the platform keeps its
// thread-local storage in, and no ending thread touches another's.
void CodeOnceThroughAMask(SkeletonPtr sk, short seed, bool* ok) {
    static unsigned char excludesNothing[32] = {};
    Nested n{};
    n.a = seed;
    n.p[seed % 2].x = static_cast<short>(3 * seed);
    n.d[seed % 3] = seed;
    unsigned char wire[2048];
    long len = sizeof wire;
    Nested back{};
    long typeId = kNestedID, room = sizeof back;
    *ok = SKMaskMsg2NetBuff(sk, nullptr, kNestedID, &n, wire, &len, 0, excludesNothing, MASKED, 0, SENDING,
                            EntityADD) == 0 &&
          SKMaskNetBuff2Msg(sk, nullptr, &typeId, wire, len, &back, &room, excludesNothing, 1) == 0 &&
          std::memcmp(&back, &n, sizeof n) == 0;
}

TEST(GCMaskThreads, ShortLivedThreadsEndWithTheirAreas) {
    SkeletonPtr sk = Build();
    constexpr int kAtOnce = 4;
    for (int round = 0; round < 100; ++round) {
        bool ok[kAtOnce] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < kAtOnce; ++i)
            threads.emplace_back(CodeOnceThroughAMask, sk, static_cast<short>(round * kAtOnce + i + 1), &ok[i]);
        for (std::thread& t : threads) t.join();
        for (int i = 0; i < kAtOnce; ++i) EXPECT_TRUE(ok[i]) << "round " << round << " thread " << i;
    }
}

}  // namespace
