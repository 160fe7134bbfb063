// The process-wide name cache must never lead a lookup into a released dictionary or class. Freed
// blocks are handed out again at once in this program so that a new dictionary can take the
// address of a destroyed one, which is when a stale cache would be read.
#include <gtest/gtest.h>

#include <cstdint>

#include "SKFixture.h"
#include "Skeleton.h"

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

namespace {

using qvtest::BuildDictionary;
using qvtest::ClassSpec;
using qvtest::Prim;

ClassSpec Cls(long id, const char* name, unsigned long size = 8) {
    return ClassSpec{StructType, id, name, size, {Prim("v", TypeLONG, 0)}};
}

char* C(const char* s) {
    return const_cast<char*>(s);
}

TEST(SKNameCache, DestroyForgetsTheDictionary) {
    const std::vector<ClassSpec> secondSpec = {Cls(3, "Second")};
    SkeletonPtr first = BuildDictionary({Cls(1, "CachedClassWithALongName"), Cls(2, "Other")});
    ASSERT_NE(SKFindObj(first, C("CachedClassWithALongName"), 0), nullptr);
    const auto address = reinterpret_cast<std::uintptr_t>(first);
    _SKDestroySkeleton(first);

    SkeletonPtr second = BuildDictionary(secondSpec);
    if (reinterpret_cast<std::uintptr_t>(second) != address) {
        _SKDestroySkeleton(second);
        GTEST_SKIP() << "the allocator did not reuse the released dictionary's address";
    }
    EXPECT_EQ(SKFindObj(second, C("CachedClassWithALongName"), 0), nullptr);
    EXPECT_EQ(SKFindObj(second, C("Second"), 0)->TypeID, 3);
    _SKDestroySkeleton(second);
}

TEST(SKNameCache, PurgeForgetsAReleasedClass) {
    SkeletonPtr sk = BuildDictionary({Cls(1, "Kept"), Cls(2, "EmptyClassWithALongName", 0)});
    ASSERT_NE(SKFindObj(sk, C("EmptyClassWithALongName"), 0), nullptr);
    SKPurge(sk);
    EXPECT_EQ(SKFindObj(sk, C("EmptyClassWithALongName"), 0), nullptr);
    EXPECT_EQ(SKFindObj(sk, C("Kept"), 0)->TypeID, 1);
    _SKDestroySkeleton(sk);
}

TEST(SKNameCache, JoinForgetsTheReleasedSecondDictionary) {
    SkeletonPtr a = BuildDictionary({Cls(1, "Shared")});
    SkeletonPtr b = BuildDictionary({Cls(2, "Shared"), Cls(3, "Extra")});
    const std::vector<ClassSpec> thirdSpec = {Cls(4, "Third")};
    ASSERT_EQ(SKFindObj(b, C("Shared"), 0)->TypeID, 2);  // cached: b's class, dropped by the join
    const auto address = reinterpret_cast<std::uintptr_t>(b);
    ASSERT_EQ(SKJoinSkeleton(a, b), a);

    SkeletonPtr c = BuildDictionary(thirdSpec);
    if (reinterpret_cast<std::uintptr_t>(c) == address) {
        EXPECT_EQ(SKFindObj(c, C("Shared"), 0), nullptr);
    }
    EXPECT_EQ(SKFindObj(a, C("Shared"), 0)->TypeID, 1);
    _SKDestroySkeleton(c);
    _SKDestroySkeleton(a);
}

}  // namespace
