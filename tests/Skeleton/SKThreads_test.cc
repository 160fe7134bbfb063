// The dictionary library driven from two threads at once: definition texts parsed side by side,
// a fresh class encoded by two threads that resolve its field classes together under a locked
// lookup, the default lookup by TypeID and the binary trace's lookup from two threads in one dictionary. Built also under ThreadSanitizer (label "threads").
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SKCodec.h"
#include "SKFixture.h"
#include "SKParse.h"

namespace {

char* C(const char* s) { return const_cast<char*>(s); }

// Two texts with classes of the same names and different layouts: each parse must lay its own
// classes out from its own nested class, whatever the other thread looks up meanwhile.
std::string Definitions(int width) {
    std::string t;
    t += "STRUCT Part 10\n  CHAR tag[" + std::to_string(width) + "]\nENDSTRUCT\n";
    for (int k = 0; k < 40; ++k) {
        t += "STRUCT Holder" + std::to_string(k) + " " + std::to_string(100 + k) + "\n";
        t += "  INT a\n  Part p\n  INT z\nENDSTRUCT\n";
    }
    t += "KEY Holder0 byA 1 KEYUNIQUE\n  a KEYTYPE(INT,KEYA)\nENDKEY\n";
    return t;
}

TEST(SKThreads, TwoThreadsParseTheirOwnLayouts) {
    constexpr int kRounds = 60;
    const int widths[2] = {4, 40};
    std::atomic<int> wrong{0};
    std::barrier start(2);
    auto work = [&](int width) {
        std::string text = Definitions(width);
        start.arrive_and_wait();
        for (int r = 0; r < kRounds; ++r) {
            ParseErrorRec e{};
            SkeletonPtr sk = SKParseD(text.data(), 1, nullptr, nullptr, &e);
            if (sk == nullptr) {
                ++wrong;
                continue;
            }
            // Holder: INT a at 0, Part (width bytes) at 4, INT z after it rounded up to 4.
            const unsigned long zAt = (4 + static_cast<unsigned long>(width) + 3) / 4 * 4;
            for (int k = 0; k < 40; ++k) {
                ObjPtr h = SKFindObj(sk, nullptr, 100 + k);
                if (h == nullptr || h->NumFields != 3 || h->Field[2].Offset != zAt || h->ObjSize != zAt + 4) ++wrong;
            }
            ObjPtr part = SKFindObj(sk, C("Part"), 0);
            if (part == nullptr || part->ObjSize != static_cast<unsigned long>(width)) ++wrong;
            _SKDestroySkeleton(sk);
        }
    };
    std::thread other(work, widths[1]);
    work(widths[0]);
    other.join();
    EXPECT_EQ(wrong.load(), 0);
}

std::mutex g_lookupLock;
ObjPtr LockedFind(SkeletonPtr sk, char* name, long typeId) {
    std::lock_guard<std::mutex> hold(g_lookupLock);
    return _SKFindObj(sk, name, typeId);
}

struct Inner {
    int x;
    double y;
};
struct Outer {
    int a;
    Inner in[2];
    int side;  // enumeration
};

// A class that no thread has coded yet: both threads fill its field cache at once. The cache is
// published once (no array is lost) and every entry read is a whole class.
TEST(SKThreads, FreshClassEncodedByTwoThreads) {
    using namespace qvtest;
    SKSetPersFindObj(LockedFind);
    for (int round = 0; round < 40; ++round) {
        SkeletonPtr sk = BuildDictionary({
            Enum("Side", {"Buy", "Sell"}),
            {StructType, 21, "Inner", sizeof(Inner), {QVT_PRIM(Inner, x, TypeINT), QVT_PRIM(Inner, y, TypeDOUBLE)}},
            {StructType, 22, "Outer", sizeof(Outer),
             {QVT_PRIM(Outer, a, TypeINT), QVT_SUB(Outer, in, "Inner", 2), QVT_SUB(Outer, side, "Side", 1)}},
        });
        Outer o{1, {{2, 3.5}, {4, 5.5}}, 1};
        std::barrier start(2);
        long lens[2] = {0, 0};
        unsigned char wires[2][128] = {};
        auto work = [&](int t) {
            start.arrive_and_wait();
            long len = sizeof wires[t];
            if (SKMsg2NetBuff(sk, nullptr, -22, &o, wires[t], &len) == 0) lens[t] = len;
        };
        std::thread other(work, 1);
        work(0);
        other.join();
        EXPECT_EQ(lens[0], 4 + 2 * 12 + 4);
        EXPECT_EQ(lens[0], lens[1]);
        EXPECT_EQ(std::memcmp(wires[0], wires[1], sizeof wires[0]), 0);
        _SKDestroySkeleton(sk);
    }
    SKSetPersFindObj(nullptr);
}

// The default lookup keeps its last-found class per thread: two threads alternating their own
// pairs of classes in one dictionary each get the class asked for, and share no written state.
// Two threads each looking up their own two classes in turn through one lookup of one dictionary.
int WrongLookupsOnTwoThreads(ObjPtr (*lookup)(SkeletonPtr, char*, long)) {
    SkeletonPtr sk = qvtest::BuildLargeFixture();
    const long pairs[2][2] = {{qvtest::kFxPriceID, qvtest::kFxPartyID}, {qvtest::kFxOrderID, qvtest::kFxTradeID}};
    std::atomic<int> wrong{0};
    std::barrier start(2);
    auto work = [&](int t) {
        start.arrive_and_wait();
        for (int i = 0; i < 20000; ++i) {
            const long id = pairs[t][i % 2];
            ObjPtr o = lookup(sk, nullptr, id);
            if (o == nullptr || o->TypeID != id) ++wrong;
        }
    };
    std::thread other(work, 1);
    work(0);
    other.join();
    _SKDestroySkeleton(sk);
    return wrong.load();
}

TEST(SKThreads, DefaultLookupByTypeIDOnTwoThreads) { EXPECT_EQ(WrongLookupsOnTwoThreads(SKFindObj), 0); }

// The binary trace's lookup keeps the dictionary's last class in the dictionary itself, which
// every thread tracing through it reads and rewrites.
TEST(SKThreads, TraceLookupByTypeIDOnTwoThreads) { EXPECT_EQ(WrongLookupsOnTwoThreads(BTGetObj), 0); }

// A host installs its own lookup (and then the default again) while another thread looks up.
TEST(SKThreads, LookupInstalledWhileAnotherThreadLooksUp) {
    SkeletonPtr sk = qvtest::BuildLargeFixture();
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!done.load()) {
            ObjPtr o = SKFindObj(sk, nullptr, qvtest::kFxPriceID);
            if (o == nullptr || o->TypeID != qvtest::kFxPriceID) ++wrong;
        }
    });
    for (int i = 0; i < 2000; ++i) SKSetPersFindObj(i % 2 == 0 ? _SKFindObj : nullptr);
    done.store(true);
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(SKGetPersFindObj(), &_SKFindObj);
    _SKDestroySkeleton(sk);
}

}  // namespace
