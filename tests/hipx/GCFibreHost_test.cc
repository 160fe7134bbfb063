// A Windows host that runs its work on fibres: a fibre codes on one thread, then on another, and
// may be deleted from a thread that is not running it. The library's per-thread objects belong to
// the fibre there, so whatever a thread keeps of them must go with the fibre: a thread that coded
// on a fibre must code right afterwards, whatever the fibre did elsewhere since. And what a thread
// holds of the dictionaries' shared state is its own: it goes when the thread ends, whichever
// fibres it ran.
#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "GCMask.h"
#include "GCMaskFixture.h"
#include "HostFibres.h"
#include "SKInternal.h"

using namespace maskfx;

namespace {

using qvfibres::FibreThread;
using qvfibres::HostFibre;

// positions a 0, s 1, d 2..4: a mask that leaves out s.
const unsigned char kLeavesOutS[32] = {0x02};

std::vector<unsigned char> EncodeSimple(SkeletonPtr sk) {
    Simple s{};
    s.a = 7;
    std::memcpy(s.s, "QVSYM", 6);
    s.d[0] = 1.5;
    s.d[1] = -2.25;
    s.d[2] = 1e9;
    std::vector<unsigned char> wire(GC_MASK_HEADER_ROOM + 512, 0xEE);
    long len = static_cast<long>(wire.size());
    const long rc = SKMaskMsg2NetBuff(sk, nullptr, kSimpleID, &s, wire.data(), &len, 0,
                                      const_cast<unsigned char*>(kLeavesOutS), MASKED, 0, SENDING, EntityADD);
    wire.resize(rc == 0 ? static_cast<size_t>(len) : 0);
    return wire;
}

// Codes a Nested of sk through a mask: another class, and another plan, than Simple.
void EncodeNested(SkeletonPtr sk) {
    Nested n{};
    n.a = 3;
    n.p[1].y = 9;
    n.d[2] = 4.0;
    unsigned char wire[GC_MASK_HEADER_ROOM + 512];
    long len = sizeof wire;
    ASSERT_EQ(SKMaskMsg2NetBuff(sk, nullptr, kNestedID, &n, wire, &len, 0, const_cast<unsigned char*>(kLeavesOutS),
                                MASKED, 0, SENDING, EntityADD),
              0);
}

// Takes heap blocks of many sizes and fills them, so that what a released object held is written over.
void ChurnTheHeap() {
    std::vector<void*> blocks;
    for (size_t size = 16; size <= 65536; size += size / 4 + 8) {
        for (int k = 0; k < 4; ++k) {
            void* p = std::malloc(size);
            if (p == nullptr) continue;
            std::memset(p, 0xA5, size);
            blocks.push_back(p);
        }
    }
    for (void* p : blocks) std::free(p);
}

struct Dictionaries {
    // Every dictionary is built before any coding: a dictionary's change would make every thread
    // forget its classes anyway.
    Dictionaries() {
        for (SkeletonPtr& sk : all) sk = Build();
    }
    ~Dictionaries() {
        for (SkeletonPtr sk : all) _SKDestroySkeleton(sk);
    }
    // The first codes Simple; the others, one Nested each, push it out of a thread's few kept classes.
    SkeletonPtr all[9];
};

class GCFibreHost : public ::testing::Test {
protected:
    void SetUp() override {
        want = EncodeSimple(d.all[0]);  // on this thread
        ASSERT_FALSE(want.empty());
    }
    // A new fibre that has coded Simple, entered from thread t.
    std::unique_ptr<HostFibre> FibreThatCoded(FibreThread& t) {
        auto f = std::make_unique<HostFibre>();
        EXPECT_TRUE(f->Made());
        std::vector<unsigned char> got;
        if (f->Made()) t.Run([&] { f->Enter([&] { got = EncodeSimple(d.all[0]); }); });
        EXPECT_EQ(got, want);
        return f;
    }
    // Codes Simple on thread t's own fibre and checks it.
    void CodeOn(FibreThread& t, const char* when) {
        std::vector<unsigned char> got;
        t.Run([&] { got = EncodeSimple(d.all[0]); });
        EXPECT_EQ(got, want) << when << ": " << got.size() << " bytes for " << want.size();
    }

    Dictionaries d;
    std::vector<unsigned char> want;
    FibreThread a, b;
};

// A fibre codes a class on thread A, then codes other classes on thread B; thread A then codes
// the first class again on its own fibre.
TEST_F(GCFibreHost, AFibreMovedToAnotherThreadLeavesTheFirstThreadRight) {
    std::unique_ptr<HostFibre> f = FibreThatCoded(a);
    b.Run([&] {
        f->Enter([&] {
            for (int i = 1; i < 9; ++i) EncodeNested(d.all[i]);
        });
    });
    CodeOn(a, "after the fibre coded other classes on thread B");
    b.Run([&] { f->Delete(); });
}

// A fibre codes on thread A and is deleted from thread B: thread A then codes on its own fibre.
TEST_F(GCFibreHost, AFibreDeletedFromAnotherThreadLeavesNothingBehind) {
    for (int round = 0; round < 3; ++round) {
        std::unique_ptr<HostFibre> f = FibreThatCoded(a);
        b.Run([&] {
            f->Delete();
            ChurnTheHeap();
        });
        CodeOn(a, "after the fibre's deletion on thread B");
    }
}

// Fibres entered on both threads in turn, each deleted from the thread that did not last run it,
// while both threads also code on their own fibres: every coding is right.
TEST_F(GCFibreHost, FibresTakenInTurnByTwoThreads) {
    FibreThread* const threads[2] = {&a, &b};
    for (int round = 0; round < 8; ++round) {
        FibreThread& first = *threads[round % 2];
        FibreThread& second = *threads[(round + 1) % 2];
        std::unique_ptr<HostFibre> f = FibreThatCoded(first);
        CodeOn(second, "on the second thread");
        std::vector<unsigned char> got;
        second.Run([&] {
            f->Enter([&] {
                EncodeNested(d.all[1 + round]);
                got = EncodeSimple(d.all[0]);
            });
        });
        EXPECT_EQ(got, want) << "round " << round << ": the fibre on the second thread";
        first.Run([&] {
            f->Delete();
            ChurnTheHeap();
        });
        CodeOn(first, "after the fibre's deletion");
    }
}

// A fibre codes on thread A, then on thread B; thread A ends. A dictionary change retires the
// dictionary's index, which is freed once every live thread has coded since: thread A, ended,
// holds none back, however many changes follow.
TEST_F(GCFibreHost, AThreadEndedAfterItsFibreMovedHoldsNoIndexBack) {
    auto ending = std::make_unique<FibreThread>();
    std::unique_ptr<HostFibre> f = FibreThatCoded(*ending);
    std::vector<unsigned char> got;
    b.Run([&] { f->Enter([&] { got = EncodeSimple(d.all[0]); }); });
    EXPECT_EQ(got, want);
    ending.reset();
    constexpr int kChanges = 40;
    for (int round = 0; round < kChanges; ++round) {
        SKSetPersFindObj(nullptr);  // what lookups find may change: every index is retired
        EXPECT_EQ(EncodeSimple(d.all[0]), want);
        CodeOn(b, "after a change");
        b.Run([&] { f->Enter([&] { got = EncodeSimple(d.all[0]); }); });
        EXPECT_EQ(got, want) << "round " << round << ": the fibre on thread B";
    }
    EXPECT_LT(qvsk::RetiredClassIndexes(), static_cast<size_t>(kChanges / 2));
    b.Run([&] { f->Delete(); });
}

}  // namespace
