// The gateway module's creation when memory runs out at each of its allocations in turn, until one
// creation gets through: until then no module is registered and the engine has no module id; then
// module 3 holds the engine's dictionary (a build that ran short may have dropped classes).
#include <gtest/gtest.h>

#include "AllocSeam.h"
#include "GCEngine.h"
#include "MLHooks.h"

namespace {

TEST(ModuleStart, EveryFailedCreationLeavesNoModuleAndALaterOneSucceeds) {
    MLInit();
    long failures = 0;
    for (long n = 1; n < 100000; n++) {
        allocseam::FailAt(n);
        GHipx();
        allocseam::FailAt(0);
        if (GCModuleID() == 3) break;
        failures++;
        ASSERT_EQ(GCModuleID(), -1) << n;
        ASSERT_EQ(MLFindModule(3), -1) << n;
    }
    EXPECT_GT(failures, 0);
    ASSERT_EQ(GCModuleID(), 3);
    ASSERT_NE(GCSkeleton(), nullptr);
    EXPECT_EQ(MLGetModuleData(3), GCSkeleton());
}

}  // namespace
