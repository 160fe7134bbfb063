// Test modules for the module manager tests: a fixture that starts each test from an empty
// module table with a small dictionary and captures the debug text, and modules whose
// procedures are lambdas and whose steps keep the module one step ahead.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MLState.h"
#include "ModuleManager.h"
#include "SKFixture.h"

namespace mltest {

constexpr long kOrder = 10;
constexpr long kTrade = 11;
constexpr long kQuote = 12;

struct Entity {
    int value;
    int pad;
    long extra;
};

// Debug text seen by the plain debug procedure, from any thread.
class DebugCapture {
public:
    static DebugCapture& Get() {
        static DebugCapture c;
        return c;
    }
    static void Proc(char* text) {
        auto& c = Get();
        std::lock_guard<std::mutex> lock(c.mu_);
        c.lines_.emplace_back(text);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    bool Has(const std::string& line) {
        auto l = Lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// A module whose procedures call the lambdas below; it finds itself through its API pointer.
struct TestModule {
    MLPtr m = nullptr;
    std::function<long(MLPtr caller, MLAction a, long cls, void* entity, long key, void* param, int plen)> action;
    std::function<long(MLPtr caller, MLStep step)> init;  // replaces the default step rule
    std::function<void(MLPtr other, long cls, void* entity, long result)> result;
    std::mutex mu;
    std::vector<std::string> log;

    void Log(std::string s) {
        std::lock_guard<std::mutex> lock(mu);
        log.push_back(std::move(s));
    }
    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> lock(mu);
        return log;
    }

    static TestModule* Of(MLPtr m) { return static_cast<TestModule*>(MLGetAPI(m)); }

    static long Action(MLPtr me, MLPtr caller, MLAction a, long cls, void* entity, long key, void* param, int plen) {
        TestModule* t = Of(me);
        return t->action ? t->action(caller, a, cls, entity, key, param, plen) : 0;
    }

    // Keeps the module one step ahead, as business modules do; notices of others are logged.
    static long Init(MLPtr me, MLStep, MLPtr caller, MLStep step) {
        TestModule* t = Of(me);
        if (t->init) return t->init(caller, step);
        if (caller != me) {
            t->Log(std::string("notice ") + MLGetName(caller) + " " + MLDecodeStep(step));
            return 0;
        }
        t->Log(std::string("step ") + MLDecodeStep(step));
        MLStep next = MLStepUNDEF;
        switch (step) {
            case MLStepSTART: next = MLStepEXPORT; break;
            case MLStepEXPORT: next = MLStepSETUP; break;
            case MLStepSETUP: next = MLStepRUN; break;
            case MLStepRUN: next = MLStepRUN; break;
            case MLStepKILL: next = MLStepSHUTDOWN; break;
            case MLStepSHUTDOWN: next = MLStepEXIT; break;
            case MLStepEXIT: next = MLStepEXIT; break;
            default: break;
        }
        if (MLGetStep(me) != next) MLSetStatus(me, next);
        return 0;
    }

    static long Result(MLPtr me, MLPtr other, MLAction, long cls, void* entity, long, void*, int, long result,
                       void*) {
        TestModule* t = Of(me);
        if (t->result) t->result(other, cls, entity, result);
        return 0;
    }
};

// A thread that runs setup (registering its modules) and then pumps its queue until stopped.
class Worker {
public:
    explicit Worker(std::function<void()> setup) {
        thread_ = std::thread([this, setup] {
            setup();
            {
                std::lock_guard<std::mutex> lock(mu_);
                ready_ = true;
            }
            cv_.notify_all();
            while (!stop_.load()) MLWaitCall(5);
            while (MLWaitCall(0) == 0) {
            }
        });
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return ready_; });
    }
    ~Worker() { Stop(); }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    std::thread::id Id() const { return thread_.get_id(); }

private:
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
};

class MLTest : public ::testing::Test {
protected:
    void SetUp() override {
        MLInit();
        ml::ResetForTest();
        MLSetDebugProcExt(nullptr);
        MLSetDebugProc(DebugCapture::Proc);
        MLSetModuleTraceProc(nullptr);
        MLSetInternals(0, -1, -1);
        ml::SetSyncDeadlineForTest(0);
        DebugCapture::Get().Clear();
        using qvtest::Prim;
        sk_ = qvtest::BuildDictionary({
            {StructType, kOrder, "Order", sizeof(Entity), {Prim("value", TypeINT, 0)}},
            {StructType, kTrade, "Trade", sizeof(Entity), {Prim("value", TypeINT, 0)}},
            {StructType, kQuote, "Quote", sizeof(Entity), {Prim("value", TypeINT, 0)}},
        });
    }

    void TearDown() override {
        ml::ResetForTest();
        MLSetDebugProc(nullptr);
        MLSetModuleTraceProc(nullptr);
        for (SkeletonPtr* p : extraSk_) _SKDestroySkeleton(*p);
        _SKDestroySkeleton(sk_);
    }

    // Registers a test module on the calling thread; sk null gives a module without dictionary.
    TestModule& Add(long id, const char* name, int flags = ML_REG_SYNCRO, SkeletonPtr* sk = nullptr) {
        modules_.push_back(std::make_unique<TestModule>());
        TestModule& t = *modules_.back();
        t.m = MLRegister(id, const_cast<char*>(name), sk ? sk : &sk_, TestModule::Init, TestModule::Action,
                         TestModule::Result, nullptr, nullptr, &t, static_cast<MLRegisterType>(flags));
        EXPECT_NE(nullptr, t.m) << name;
        return t;
    }

    // A module's own dictionary pointer, destroyed at the end of the test.
    SkeletonPtr* OwnDictionary(SkeletonPtr sk) {
        owned_.push_back(std::make_unique<SkeletonPtr>(sk));
        extraSk_.push_back(owned_.back().get());
        return owned_.back().get();
    }

    SkeletonPtr sk_ = nullptr;
    std::vector<std::unique_ptr<TestModule>> modules_;
    std::vector<std::unique_ptr<SkeletonPtr>> owned_;
    std::vector<SkeletonPtr*> extraSk_;
};

}  // namespace mltest
