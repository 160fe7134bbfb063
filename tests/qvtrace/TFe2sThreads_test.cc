// The entity trace text and the codec resolving the nested classes of a fresh dictionary at the
// same time, each on its own thread: both fill the class's field cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "SKCodec.h"
#include "SKParse.h"
#include "TFEntity.h"

namespace {

struct Part {
    char tag[8];
};
struct Holder {
    int a;
    Part p[2];
    int z;
};

TEST(TraceThreads, TextAndCodecOnAFreshClass) {
    static char text[] =
        "STRUCT Part 10\n  CHAR tag[8]\nENDSTRUCT\n"
        "STRUCT Holder 11\n  INT a\n  Part p[2]\n  INT z\nENDSTRUCT\n";
    // The text as one thread alone renders it.
    std::string expected;
    {
        ParseErrorRec err{};
        SkeletonPtr sk = SKParseD(text, 1, nullptr, nullptr, &err);
        ASSERT_NE(sk, nullptr) << err.error;
        Holder h{7, {{"one"}, {"two"}}, 9};
        char buf[4096];
        const int n = TFe2s(buf, sizeof buf, sk, 11, &h);
        ASSERT_GT(n, 0);
        expected.assign(buf, static_cast<size_t>(n));
        _SKDestroySkeleton(sk);
    }
    for (int round = 0; round < 50; round++) {
        ParseErrorRec err{};
        SkeletonPtr sk = SKParseD(text, 1, nullptr, nullptr, &err);
        ASSERT_NE(sk, nullptr) << err.error;
        Holder h{7, {{"one"}, {"two"}}, 9};
        std::string shown;
        long wireLen = 0;
        std::thread tracer([&] {
            char buf[4096];
            const int n = TFe2s(buf, sizeof buf, sk, 11, &h);
            if (n > 0) shown.assign(buf, static_cast<size_t>(n));
        });
        std::thread coder([&] {
            unsigned char wire[256];
            long len = sizeof wire;
            if (SKMsg2NetBuff(sk, nullptr, 11, &h, wire, &len) == 0) wireLen = len;
        });
        tracer.join();
        coder.join();
        EXPECT_EQ(shown, expected);
        EXPECT_GT(wireLen, 0);
        _SKDestroySkeleton(sk);
    }
}

}  // namespace
