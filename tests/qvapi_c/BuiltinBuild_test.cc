// The built-in dictionaries with memory running out at each allocation of their build in turn:
// no class, key or segment table is left half-built, and nothing leaks.
#include <gtest/gtest.h>

#include "DictCheck.h"
#include "mrk.h"
#include "vunrt.h"

namespace {

TEST(BuiltinBuild, MarketAllocationFailureAtEveryStep) {
    const dictcheck::FailureSweep sweep = dictcheck::SweepAllocationFailures(InitSkeletonmrk);
    EXPECT_EQ(sweep.dropped.size(), 27u);
    EXPECT_GT(sweep.buildsMissingAKey, 0);
}

TEST(BuiltinBuild, RegistryAllocationFailureAtEveryStep) {
    const dictcheck::FailureSweep sweep = dictcheck::SweepAllocationFailures(InitSkeletonvunrt);
    EXPECT_EQ(sweep.dropped.size(), 39u);
    EXPECT_GT(sweep.buildsMissingAKey, 0);
}

}  // namespace
