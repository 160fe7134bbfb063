// The codec's plans, shared by every thread through each dictionary's class index: many threads
// using the same fresh classes at once, dictionaries changed and destroyed while other threads
// code, and two dictionaries with the same names and TypeIDs but other layouts coded in turn.
// Every thread's bytes are checked against a reference dictionary built the same way, which no
// thread codes. Built also under ThreadSanitizer (label "threads").
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SKCodec.h"
#include "SKFixture.h"

namespace {

using namespace qvtest;

char* C(const char* s) { return const_cast<char*>(s); }

struct Rec {
    int a;
    double b;
    char tag[12];
    short c;
    long d;
};

struct Other {
    double b;
    long d;
    int a;
    char tag[4];
};

struct Holder {
    int head;
    Rec rec[2];
    int tail;
};

// A class of Rec's layout, or (other) one of Other's: the same names and TypeIDs can take either.
ClassSpec Layout(long id, const std::string& name, bool other) {
    if (other)
        return {StructType, id, name, sizeof(Other),
                {QVT_PRIM(Other, b, TypeDOUBLE), QVT_PRIM(Other, d, TypeLONG), QVT_PRIM(Other, a, TypeINT),
                 QVT_PRIM(Other, tag, TypeCHAR)}};
    return {StructType, id, name, sizeof(Rec),
            {QVT_PRIM(Rec, a, TypeINT), QVT_PRIM(Rec, b, TypeDOUBLE), QVT_PRIM(Rec, tag, TypeCHAR),
             QVT_PRIM(Rec, c, TypeSHORT), QVT_PRIM(Rec, d, TypeLONG)}};
}
ClassSpec RecClass(long id, const std::string& name) { return Layout(id, name, false); }
ClassSpec OtherClass(long id, const std::string& name) { return Layout(id, name, true); }

constexpr int kClasses = 40;
constexpr long kFirstID = 500;

std::vector<ClassSpec> ManyClasses() {
    std::vector<ClassSpec> v;
    for (int k = 0; k < kClasses; ++k) v.push_back(RecClass(kFirstID + k, "R" + std::to_string(k)));
    return v;
}

Rec Sample(int k) {
    Rec r{};
    r.a = k * 7 + 1;
    r.b = k * 0.5 - 3;
    std::memcpy(r.tag, "abcdefghijk", static_cast<size_t>(k % 11) + 1);
    r.c = static_cast<short>(-k);
    r.d = 1000L * k + 9;
    return r;
}

using Bytes = std::vector<unsigned char>;

// The wire of entity under TypeID id in sk; empty when the codec fails.
Bytes Encode(SkeletonPtr sk, long id, const void* entity) {
    Bytes out(256);
    long len = static_cast<long>(out.size());
    if (SKMsg2NetBuff(sk, nullptr, id, const_cast<void*>(entity), out.data(), &len) != 0) return {};
    out.resize(static_cast<size_t>(len));
    return out;
}

// The entity decoded from a wire that starts with TypeID id, as bytes of size n; empty on failure.
Bytes Decode(SkeletonPtr sk, long id, Bytes wire, size_t n) {
    Bytes out(n);
    long len = static_cast<long>(n), found = 0;
    if (SKNetBuff2Msg(sk, nullptr, &found, wire.data(), static_cast<long>(wire.size()), out.data(), &len) != 0 ||
        found != id)
        return {};
    return out;
}

// The wires of Sample(k) in every class of ManyClasses, from a reference dictionary no thread codes.
std::vector<Bytes> Wanted() {
    SkeletonPtr ref = BuildDictionary(ManyClasses());
    std::vector<Bytes> want;
    for (int k = 0; k < kClasses; ++k) {
        const Rec r = Sample(k);
        want.push_back(Encode(ref, kFirstID + k, &r));
    }
    _SKDestroySkeleton(ref);
    return want;
}

// Threads that code the classes of ManyClasses in sk over and over, encoding and decoding, each
// wire checked against Wanted(), until stopped and at least `least` calls each.
class Coders {
public:
    Coders(SkeletonPtr sk, int threads, int least) : want_(Wanted()) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, sk, t, least] {
                for (int i = t; !stop_.load(std::memory_order_relaxed) || i < least; ++i) {
                    const int k = i % kClasses;
                    const Rec r = Sample(k);
                    Bytes wire = Encode(sk, kFirstID + k, &r);
                    if (wire != want_[static_cast<size_t>(k)]) ++wrong_;
                    if (Decode(sk, kFirstID + k, wire, sizeof(Rec)).size() != sizeof(Rec)) ++wrong_;
                }
            });
        }
    }
    // The count of wrong results.
    int Stop() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        return wrong_.load();
    }
    ~Coders() { Stop(); }

private:
    const std::vector<Bytes> want_;
    std::atomic<bool> stop_{false};
    std::atomic<int> wrong_{0};
    std::vector<std::thread> threads_;
};

// Many threads meet the same classes of a fresh dictionary at once, in the same order: each slot's
// plan is built by several of them together and published once.
TEST(SKPlanThreads, ManyThreadsFirstUseTheSameClasses) {
    constexpr int kThreads = 8;
    const std::vector<Bytes> want = Wanted();
    for (const Bytes& w : want) ASSERT_FALSE(w.empty());
    for (int round = 0; round < 5; ++round) {
        SkeletonPtr sk = BuildDictionary(ManyClasses());
        std::atomic<int> wrong{0};
        std::barrier start(kThreads);
        auto work = [&] {
            start.arrive_and_wait();
            for (int pass = 0; pass < 3; ++pass) {
                for (int k = 0; k < kClasses; ++k) {
                    const Rec r = Sample(k);
                    Bytes wire = Encode(sk, kFirstID + k, &r);
                    if (wire != want[static_cast<size_t>(k)]) ++wrong;
                    Rec back{};
                    Bytes ent = Decode(sk, kFirstID + k, wire, sizeof(Rec));
                    if (ent.size() != sizeof(Rec)) {
                        ++wrong;
                        continue;
                    }
                    std::memcpy(&back, ent.data(), sizeof back);
                    if (back.a != r.a || back.b != r.b || back.c != r.c || back.d != r.d ||
                        std::memcmp(back.tag, r.tag, sizeof r.tag) != 0)
                        ++wrong;
                }
            }
        };
        std::vector<std::thread> threads;
        for (int t = 1; t < kThreads; ++t) threads.emplace_back(work);
        work();
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
        _SKDestroySkeleton(sk);
    }
}

// Other dictionaries are built, joined, purged, added to and destroyed while threads code through
// one dictionary: the coding threads keep their bytes, and nothing they use is freed under them.
TEST(SKPlanThreads, OtherDictionariesChangeWhileThreadsCode) {
    SkeletonPtr ref = BuildDictionary(ManyClasses());
    SkeletonPtr sk = BuildDictionary(ManyClasses());
    int wrong = 0;
    Coders coders(sk, 3, 2000);
    for (int round = 0; round < 100; ++round) {
        SkeletonPtr a = BuildDictionary({RecClass(1, "X"), OtherClass(2, "Y")});
        SkeletonPtr b = BuildDictionary({OtherClass(3, "Z"), RecClass(1, "X")});
        const Rec r = Sample(round);
        wrong += Encode(a, 1, &r).empty();  // a's index and a plan, freed with it below
        ObjPtr extra = SKFindObj(b, C("Z"), 0);
        wrong += AddObj2Skeleton(b, extra, &a) != 0;
        wrong += Encode(a, 3, &r).empty();
        a = SKJoinSkeleton(a, b);  // b's X is dropped, b goes
        if (a == nullptr) {
            ++wrong;
            continue;
        }
        SKPurge(a);
        // X has Rec's layout: without the TypeID word its wire is the reference's R0 of r.
        wrong += Encode(a, -1, &r) != Encode(ref, -kFirstID, &r);
        _SKDestroySkeleton(a);
    }
    EXPECT_EQ(coders.Stop(), 0);
    EXPECT_EQ(wrong, 0);
    _SKDestroySkeleton(sk);
    _SKDestroySkeleton(ref);
}

// The index that threads are coding with is retired again and again (a class no thread codes is
// sorted in place) and reclaimed once every thread has moved on: no thread ever reads a freed
// index or plan (AddressSanitizer), and every byte stays right.
TEST(SKPlanThreads, IndexesRetiredWhileThreadsCodeAreReclaimedSafely) {
    std::vector<ClassSpec> classes = ManyClasses();
    classes.push_back(RecClass(kFirstID + kClasses, "Spare"));
    SkeletonPtr sk = BuildDictionary(classes);
    ObjPtr spare = SKFindObj(sk, C("Spare"), 0);
    ASSERT_NE(spare, nullptr);
    Coders coders(sk, 4, 3000);
    for (int round = 0; round < 300; ++round) {
        _SKSortFieldsByOffset(spare);
        std::this_thread::yield();
    }
    EXPECT_EQ(coders.Stop(), 0);
    _SKDestroySkeleton(sk);
}

// A dictionary changed between two rounds of coding on several threads: after the change no
// thread codes with a plan of before it. Sorting a class's fields by offset keeps its field table
// (the same array, the same count), so only the retired index tells the plans apart; a holder of
// the class is laid out anew too. A join that brings a missing field class lets its holder code it.
TEST(SKPlanThreads, NoPlanOfBeforeAChangeIsUsedAfterIt) {
    constexpr int kThreads = 4;
    // Rec's fields declared out of offset order: the wire follows the declared order until sorted.
    auto unsorted = [] {
        ClassSpec c = RecClass(10, "Rec");
        std::swap(c.fields[0], c.fields[3]);
        return c;
    };
    ClassSpec holder{StructType,
                     11,
                     "Holder",
                     sizeof(Holder),
                     {QVT_PRIM(Holder, head, TypeINT), QVT_SUB(Holder, rec, "Rec", 2), QVT_PRIM(Holder, tail, TypeINT)}};
    SkeletonPtr sk = BuildDictionary({unsorted(), holder});
    SkeletonPtr before = BuildDictionary({unsorted(), holder});
    SkeletonPtr after = BuildDictionary({RecClass(10, "Rec"), holder});

    Holder h{};
    h.head = 5;
    h.rec[0] = Sample(3);
    h.rec[1] = Sample(4);
    h.tail = -2;
    const Rec r = Sample(6);
    const Bytes recBefore = Encode(before, 10, &r), recAfter = Encode(after, 10, &r);
    const Bytes holderBefore = Encode(before, 11, &h), holderAfter = Encode(after, 11, &h);
    ASSERT_NE(recBefore, recAfter);
    ASSERT_NE(holderBefore, holderAfter);

    std::atomic<int> wrong{0};
    std::barrier step(kThreads + 1);
    auto code = [&](const Bytes& wantRec, const Bytes& wantHolder) {
        for (int i = 0; i < 200; ++i) {
            if (Encode(sk, 10, &r) != wantRec) ++wrong;
            if (Encode(sk, 11, &h) != wantHolder) ++wrong;
        }
    };
    auto work = [&] {
        step.arrive_and_wait();
        code(recBefore, holderBefore);
        step.arrive_and_wait();  // the change
        step.arrive_and_wait();
        code(recAfter, holderAfter);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work);
    step.arrive_and_wait();
    step.arrive_and_wait();
    _SKSortFieldsByOffset(SKFindObj(sk, nullptr, 10));
    step.arrive_and_wait();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);

    // Holder without its field class, then joined with a dictionary that has it.
    SkeletonPtr alone = BuildDictionary({holder});
    const Bytes missing = Encode(alone, 11, &h);
    wrong = 0;
    auto codeAlone = [&](const Bytes& want) {
        for (int i = 0; i < 200; ++i) {
            if (Encode(alone, 11, &h) != want) ++wrong;
        }
    };
    std::vector<std::thread> more;
    for (int t = 0; t < kThreads; ++t) more.emplace_back(codeAlone, missing);
    for (std::thread& t : more) t.join();
    more.clear();
    alone = SKJoinSkeleton(alone, BuildDictionary({RecClass(10, "Rec")}));
    ASSERT_NE(alone, nullptr);
    for (int t = 0; t < kThreads; ++t) more.emplace_back(codeAlone, holderAfter);
    for (std::thread& t : more) t.join();
    EXPECT_EQ(wrong.load(), 0);

    for (SkeletonPtr d : {sk, before, after, alone}) _SKDestroySkeleton(d);
}

// The same for decoding with the TypeID given, two classes in turn as the update road decodes a
// header and its object: each thread finds the class it decoded a call earlier without a lookup,
// and after the change no thread decodes by a plan of before it.
TEST(SKPlanThreads, ClassesDecodedInTurnFollowAChange) {
    constexpr int kThreads = 4;
    auto unsorted = [] {
        ClassSpec c = RecClass(10, "Rec");
        std::swap(c.fields[0], c.fields[3]);
        return c;
    };
    const ClassSpec body = OtherClass(12, "Body");
    SkeletonPtr sk = BuildDictionary({unsorted(), body});
    SkeletonPtr before = BuildDictionary({unsorted(), body});
    SkeletonPtr after = BuildDictionary({RecClass(10, "Rec"), body});
    unsigned char entity[sizeof(Rec)] = {};
    for (size_t i = 0; i < sizeof entity; ++i) entity[i] = static_cast<unsigned char>(i * 29 + 3);
    // One wire, read by either layout of Rec.
    const Bytes recWire = Encode(before, -10, entity), bodyWire = Encode(before, -12, entity);
    ASSERT_FALSE(recWire.empty());
    ASSERT_FALSE(bodyWire.empty());
    auto read = [](SkeletonPtr d, long id, const Bytes& wire, size_t n) {
        Bytes out(n, 0);
        long len = static_cast<long>(n), tid = id;
        Bytes in = wire;
        if (SKNetBuff2Msg(d, nullptr, &tid, in.data(), static_cast<long>(in.size()), out.data(), &len) != 0) return Bytes{};
        return out;
    };
    const Bytes recBefore = read(before, 10, recWire, sizeof(Rec)), recAfter = read(after, 10, recWire, sizeof(Rec));
    const Bytes bodyWant = read(before, 12, bodyWire, sizeof(Other));
    ASSERT_NE(recBefore, recAfter);
    std::atomic<int> wrong{0};
    std::barrier step(kThreads + 1);
    auto code = [&](const Bytes& wantRec) {
        for (int i = 0; i < 300; ++i) {
            if (read(sk, 10, recWire, sizeof(Rec)) != wantRec) ++wrong;
            if (read(sk, 12, bodyWire, sizeof(Other)) != bodyWant) ++wrong;
        }
    };
    auto work = [&] {
        step.arrive_and_wait();
        code(recBefore);
        step.arrive_and_wait();  // the change
        step.arrive_and_wait();
        // The body looked up in the new state, Rec still remembered from before it.
        if (SKFindObj(sk, nullptr, 12) == nullptr) ++wrong;
        code(recAfter);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work);
    step.arrive_and_wait();
    step.arrive_and_wait();
    _SKSortFieldsByOffset(SKFindObj(sk, nullptr, 10));
    step.arrive_and_wait();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    for (SkeletonPtr d : {sk, before, after}) _SKDestroySkeleton(d);
}

// Two dictionaries hold classes of the same names and TypeIDs with other layouts; two threads
// code through both in turn. Each call gets its own dictionary's class and plan.
TEST(SKPlanThreads, SameNamesAndTypeIDsInTwoDictionaries) {
    SkeletonPtr one = BuildDictionary({RecClass(7, "Same"), OtherClass(8, "Twin")});
    SkeletonPtr two = BuildDictionary({OtherClass(7, "Same"), RecClass(8, "Twin")});
    SkeletonPtr refOne = BuildDictionary({RecClass(7, "Same"), OtherClass(8, "Twin")});
    SkeletonPtr refTwo = BuildDictionary({OtherClass(7, "Same"), RecClass(8, "Twin")});
    // One buffer read as either layout: both fit in it.
    unsigned char entity[sizeof(Rec) > sizeof(Other) ? sizeof(Rec) : sizeof(Other)] = {};
    for (size_t i = 0; i < sizeof entity; ++i) entity[i] = static_cast<unsigned char>(i * 37 + 11);
    const Bytes want[2][2] = {{Encode(refOne, 7, entity), Encode(refOne, 8, entity)},
                              {Encode(refTwo, 7, entity), Encode(refTwo, 8, entity)}};
    ASSERT_NE(want[0][0], want[1][0]);
    ASSERT_NE(want[0][1], want[1][1]);
    std::atomic<int> wrong{0};
    std::barrier start(2);
    auto work = [&](int t) {
        start.arrive_and_wait();
        SkeletonPtr dict[2] = {one, two};
        for (int i = 0; i < 3000; ++i) {
            const int d = (i + t) % 2, c = (i / 2 + t) % 2;
            const Bytes wire = Encode(dict[d], 7 + c, entity);
            if (wire != want[d][c]) ++wrong;
            const size_t size = SKFindObj(dict[d], nullptr, 7 + c)->ObjSize;
            const Bytes back = Decode(dict[d], 7 + c, wire, size);
            if (Encode(dict[d], 7 + c, back.data()) != wire) ++wrong;
        }
    };
    std::thread other(work, 1);
    work(0);
    other.join();
    EXPECT_EQ(wrong.load(), 0);
    for (SkeletonPtr d : {one, two, refOne, refTwo}) _SKDestroySkeleton(d);
}

// A dictionary destroyed and built again with other layouts under the same names and TypeIDs
// (its memory, and its classes', likely reused): the new one never codes with the old plans.
TEST(SKPlanThreads, ADictionaryBuiltAgainGetsItsOwnPlans) {
    SkeletonPtr refs[2] = {BuildDictionary({RecClass(7, "Same")}), BuildDictionary({OtherClass(7, "Same")})};
    unsigned char entity[sizeof(Rec) > sizeof(Other) ? sizeof(Rec) : sizeof(Other)] = {};
    for (size_t i = 0; i < sizeof entity; ++i) entity[i] = static_cast<unsigned char>(i * 13 + 5);
    const Bytes want[2] = {Encode(refs[0], 7, entity), Encode(refs[1], 7, entity)};
    ASSERT_NE(want[0], want[1]);
    int wrong = 0;
    for (int round = 0; round < 40; ++round) {
        SkeletonPtr sk = BuildDictionary({round % 2 == 0 ? RecClass(7, "Same") : OtherClass(7, "Same")});
        for (int i = 0; i < 3; ++i) wrong += Encode(sk, 7, entity) != want[round % 2];
        _SKDestroySkeleton(sk);
    }
    EXPECT_EQ(wrong, 0);
    for (SkeletonPtr d : refs) _SKDestroySkeleton(d);
}

}  // namespace
