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

constexpr long kWorker = 70, kMain = 71, kQuote = 100;
SkeletonPtr gDict = nullptr;
std::atomic<long> gActionThreadIsWorker{0};
std::atomic<size_t> gWriteLen{24};                  // bytes of the entity the worker's action changes
std::vector<std::vector<unsigned char>> gMessages;  // written on the worker, read after it stops

long WorkerAction(long my, long other, EntityAction, long, void* e, long, LTUD*, LTUD*) {
    gActionThreadIsWorker = (my == kWorker && other == kMain) ? 1 : -1;
    std::memset(e, 0xAB, gWriteLen.load());
    return 42;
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

}  // namespace
