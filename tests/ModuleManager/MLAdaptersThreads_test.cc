// Calls by identifier to a business module that belongs to another thread: they travel through
// that thread's queue, a synchronous call waits for its answer, and the entity bytes the callee
// changed come back over the caller's entity for the length the call carried.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "MLAdapters.h"
#include "MLHooks.h"
#include "SKFixture.h"

namespace {

constexpr long kWorker = 70, kMain = 71, kOwner = 72, kQuote = 100;
SkeletonPtr gDict = nullptr;
std::atomic<long> gActionThreadIsWorker{0};
std::atomic<size_t> gWriteLen{24};                  // bytes of the entity the worker's action changes
std::vector<std::vector<unsigned char>> gMessages;  // written on the worker, read after it stops

// The first word of each part of the block the last action or class handler on the worker got.
std::atomic<LTUD> gSeenFirst{0}, gSeenSecond{0};
// The entity's first byte and the class a worker's class handler got; 0 before it ran.
std::atomic<int> gNotifiedByte{0};
std::atomic<long> gNotifiedClass{0};

void SeeParts(LTUD* p1, LTUD* p2) {
    gSeenFirst = p1 ? p1[0] : -1;
    gSeenSecond = p2 ? p2[0] : -1;
}

long WorkerAction(long my, long other, EntityAction, long, void* e, long, LTUD* p1, LTUD* p2) {
    gActionThreadIsWorker = (my == kWorker && other == kMain) ? 1 : -1;
    SeeParts(p1, p2);
    std::memset(e, 0xAB, gWriteLen.load());
    return 42;
}

long OwnerAction(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return 0; }

long WorkerNotified(long my, long other, EntityAction, long cls, void* e, long, LTUD* p1, LTUD* p2) {
    if (my != kWorker || other != kOwner) return 0;
    SeeParts(p1, p2);
    gNotifiedByte = e ? *static_cast<unsigned char*>(e) : -1;
    gNotifiedClass = cls;
    return 0;
}

long WorkerMessage(long, long, long, long, LTUD ud) {
    const auto* p = reinterpret_cast<const unsigned char*>(ud);
    gMessages.emplace_back(p, p + 5);
    return 0;
}

// A thread that owns module kWorker and pumps its queue until told to stop.
class Worker {
public:
    Worker() : thread_([this] { Run(); }) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return registered_; });
    }
    ~Worker() {
        stop_ = true;
        thread_.join();
    }

private:
    void Run() {
        MLRegisterModuleExt(kWorker, const_cast<char*>("Worker"), &gDict, nullptr, WorkerAction, WorkerMessage,
                            nullptr, nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            registered_ = true;
        }
        cond_.notify_one();
        while (!stop_) MLWaitCall(20);
        while (MLWaitCall(0) == 0) {
        }
    }
    std::mutex mutex_;
    std::condition_variable cond_;
    bool registered_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class AdaptersThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        MLInit();
        if (!gDict) gDict = qvtest::BuildDictionary({{StructType, kQuote, "Quote", 24, {}}});
    }
    void SetUp() override {
        ASSERT_EQ(MLRegisterModuleExt(kMain, const_cast<char*>("Main"), &gDict, nullptr, nullptr, nullptr, nullptr,
                                      nullptr),
                  kMain);
        gActionThreadIsWorker = 0;
        gWriteLen = 24;  // the whole class
        gMessages.clear();
        gSeenFirst = gSeenSecond = 0;
        gNotifiedByte = 0;
        gNotifiedClass = 0;
    }
    void TearDown() override {
        while (MLWaitCall(0) == 0) {
        }
        MLRemoveModule(kWorker);
        MLRemoveModule(kMain);
    }
};

TEST_F(AdaptersThreads, ASynchronousCallCopiesBackTheClassSize) {
    unsigned char entity[32] = {};
    {
        Worker worker;
        EXPECT_EQ(MLCallModule(kMain, kWorker, EntityRWT, kQuote, entity, 0), 42);
    }
    EXPECT_EQ(gActionThreadIsWorker.load(), 1);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(entity[i], 0xAB) << i;
    for (int i = 24; i < 32; ++i) EXPECT_EQ(entity[i], 0) << i;
}

TEST_F(AdaptersThreads, AnExt2CallCarriesItsOwnEntityLengthAndFlags) {
    unsigned char entity[32] = {};
    LTUD part[2] = {1, 2};
    gWriteLen = 8;  // the callee changes what it was given; the bytes past it come back untouched
    {
        Worker worker;
        EXPECT_EQ(MLExt2CallModule(kMain, kWorker, EntityRWT, kQuote, entity, 0, part, part, 16, 16, ML_CALL_SYNCRO, 8),
                  42);
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(entity[i], 0xAB) << i;
    for (int i = 8; i < 32; ++i) EXPECT_EQ(entity[i], 0) << i;
}

TEST_F(AdaptersThreads, AMessageToAnotherThreadsModuleIsQueued) {
    char buff[] = "hello";
    {
        Worker worker;
        EXPECT_EQ(MLSendMessage(kWorker, 4711, buff, 5), 0);
    }
    ASSERT_EQ(gMessages.size(), 1u);
    EXPECT_EQ(gMessages[0], (std::vector<unsigned char>{'h', 'e', 'l', 'l', 'o'}));
}

// A record call whose callee or class handler belongs to another thread travels as a queued
// record: the record's entity for the length it names and its parameter block go with it.
MLCallRec RecordCall(long to, unsigned char* entity) {
    MLCallRec call;
    call.MyModuleID = kMain;
    call.ModuleID = to;
    call.EA = EntityRWT;
    call.EntityID = kQuote;
    call.Entity = entity;
    call.EntityLen = 8;
    call.First[0] = 11;
    call.Second[0] = 22;
    return call;
}

TEST_F(AdaptersThreads, ARecordCallToAnotherThreadsModuleIsQueuedWithItsLengthAndBlock) {
    unsigned char entity[32] = {};
    gWriteLen = 8;
    {
        Worker worker;
        MLCallRec call = RecordCall(kWorker, entity);
        call.Flags = ML_CALL_SYNCRO;
        EXPECT_EQ(MLCallModuleRec(call), 42);
    }
    EXPECT_EQ(gActionThreadIsWorker.load(), 1);
    EXPECT_EQ(gSeenFirst.load(), 11);
    EXPECT_EQ(gSeenSecond.load(), 22);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(entity[i], 0xAB) << i;
    for (int i = 8; i < 32; ++i) EXPECT_EQ(entity[i], 0) << i;
}

TEST_F(AdaptersThreads, AClassHandlerOnAnotherThreadGetsTheRecordCallsEntityAndBlock) {
    unsigned char entity[32] = {};
    std::memset(entity, 0x5C, 8);
    ASSERT_EQ(MLRegisterModuleExt(kOwner, const_cast<char*>("Owner"), &gDict, nullptr, OwnerAction, nullptr, nullptr,
                                  nullptr),
              kOwner);
    {
        Worker worker;
        MLSetStatus(MLFind(kWorker, nullptr), MLStepRUN);
        MLSetModuleHandler(kWorker, kOwner, kQuote, WorkerNotified);
        MLCallRec call = RecordCall(kOwner, entity);
        EXPECT_EQ(MLCallModuleRec(call), 0);
        std::memset(entity, 0, sizeof entity);  // the queued record holds its own copy
    }
    MLRemoveModule(kOwner);
    EXPECT_EQ(gNotifiedClass.load(), kQuote);
    EXPECT_EQ(gNotifiedByte.load(), 0x5C);
    EXPECT_EQ(gSeenFirst.load(), 11);
    EXPECT_EQ(gSeenSecond.load(), 22);
}

}  // namespace
