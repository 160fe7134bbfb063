// Registration that runs out of memory, the heap failed at a chosen allocation.
#include "AllocSeam.h"
#include "MLState.h"
#include "MLTestModules.h"

using namespace mltest;

namespace {

long OtherAction(MLPtr, MLPtr, MLAction, long, void*, long, void*, int) { return 0; }

using RegistrationMemoryTest = MLTest;

// A replacement whose handler lists cannot be had leaves the module it would replace as it was:
// its action, dictionary and lists.
TEST_F(RegistrationMemoryTest, AReplacementWithoutMemoryLeavesTheModuleAsItWas) {
    TestModule& first = Add(9, "Alpha");
    ASSERT_NE(first.m, nullptr);
    const auto action = first.m->Action;
    EntityHandlerPtr lists = first.m->EH;
    const int count = first.m->NumEH;
    ASSERT_NE(lists, nullptr);
    using qvtest::Prim;
    SkeletonPtr* other = OwnDictionary(qvtest::BuildDictionary({
        {StructType, kOrder, "Order", sizeof(Entity), {Prim("value", TypeINT, 0)}},
        {StructType, kTrade, "Trade", sizeof(Entity), {Prim("value", TypeINT, 0)}},
    }));
    bool failedThere = false;
    // The name's copy comes first, then the lists: fail each allocation in turn until the lists'.
    for (long n = 1; n <= 4 && !failedThere; ++n) {
        DebugCapture::Get().Clear();
        allocseam::FailAt(n);
        MLPtr again = MLRegister(9, const_cast<char*>("Alpha"), other, nullptr, OtherAction, nullptr, nullptr, nullptr,
                                 &first, ML_REG_SYNCRO);
        allocseam::Reset();
        failedThere = DebugCapture::Get().Has("MODULELIB: MLRegister: NO MEMORY (2)");
        if (again != nullptr) break;
    }
    ASSERT_TRUE(failedThere) << "no allocation reached the handler lists";
    EXPECT_EQ(first.m->Action, action);
    EXPECT_EQ(first.m->EH, lists);
    EXPECT_EQ(first.m->NumEH, count);
    EXPECT_EQ(first.m->SK, &sk_);
    EXPECT_EQ(MLFind(9, nullptr), first.m);
}

}  // namespace
