// Pointers that travel in user-data words: each distinct pointer keeps a word of its own (where
// long is 32 bits two addresses that share their low 32 bits must not meet in one word), the
// class dispatcher hands the running procedure the word of the user data it registered, and an
// extended module reached without a calling module gets the entity's word for the call.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "MLDispatcher.h"
#include "ModuleManager.h"

namespace {

// Addresses that are never read: on a 64-bit machine the second shares the first's low 32 bits.
void* Fake(uintptr_t v) { return reinterpret_cast<void*>(v); }
constexpr uintptr_t kLow = 0x1000;
const uintptr_t kHigh = sizeof(void*) > 4 ? kLow + (uintptr_t{1} << (4 * sizeof(void*))) : kLow + 0x100;

TEST(PointerWord, DistinctPointersHaveDistinctWordsThatLeadBack) {
    const LTUD a = MLHoldPointer(Fake(kLow));
    const LTUD b = MLHoldPointer(Fake(kHigh));
    EXPECT_NE(a, 0);
    EXPECT_NE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(MLPointerOfWord(a), Fake(kLow));
    EXPECT_EQ(MLPointerOfWord(b), Fake(kHigh));
    EXPECT_EQ(MLHeldWord(Fake(kHigh)), b);
    EXPECT_EQ(MLHoldPointer(Fake(kLow)), a);  // the same pointer, the same word, one more holder
    MLReleaseWord(a);
    EXPECT_EQ(MLPointerOfWord(a), Fake(kLow));  // still held once
    MLReleaseWord(a);
    MLReleaseWord(b);
    EXPECT_EQ(MLHoldPointer(nullptr), 0);
    EXPECT_EQ(MLPointerOfWord(0), nullptr);
    MLReleaseWord(0);  // nothing to give back
}

std::vector<void*> gSeen;
long RecordUserData(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gSeen.push_back(MLPointerOfWord(MLDispatcherGetUserData()));
    return 0;
}

TEST(PointerWord, TheDispatcherKeepsTwoUserDataApartAndRemovesOnlyTheOneAsked) {
    constexpr long kClass = 91001;
    MLDispatcherRegister(kClass, RecordUserData, Fake(kLow));
    MLDispatcherRegister(kClass, RecordUserData, Fake(kHigh));
    MLDispatcherRegister(kClass, RecordUserData, Fake(kHigh));  // already there
    gSeen.clear();
    MLDispatcherEntity(1, 2, EntityADD, kClass, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(gSeen.size(), 2u);
    EXPECT_NE(gSeen[0], gSeen[1]);
    MLDispatcherUnregister(kClass, RecordUserData, Fake(kLow));
    MLDispatcherUnregister(kClass, RecordUserData, Fake(0x7777));  // never registered: nothing
    gSeen.clear();
    MLDispatcherEntity(1, 2, EntityADD, kClass, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(gSeen, std::vector<void*>{Fake(kHigh)});
    MLDispatcherUnregister(kClass, RecordUserData, Fake(kHigh));
    gSeen.clear();
    MLDispatcherEntity(1, 2, EntityADD, kClass, nullptr, 0, nullptr, nullptr);
    EXPECT_TRUE(gSeen.empty());
}

}  // namespace
