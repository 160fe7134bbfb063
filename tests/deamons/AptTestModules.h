// Test modules for the worker tests: a module whose steps and timer runs are recorded, a
// request procedure that answers messages with a synchronous answer (or holds them), and
// worker start procedures that register them.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Apt.h"
#include "Deamon.h"
#include "ModuleManager.h"

namespace apttest {

using Clock = std::chrono::steady_clock;

inline long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Waits up to limitMs for cond to hold.
inline bool Eventually(const std::function<bool()>& cond, long limitMs = 3000) {
    auto t0 = Clock::now();
    while (!cond()) {
        if (ElapsedMs(t0) > limitMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Module identifiers unique within a test program.
inline long NextModuleID() {
    static std::atomic<long> next{1000};
    return next.fetch_add(1);
}

enum class Answer { Echo, Hold, ReturnZero, ReturnFive };

// One module and what happened to it. Shared between the test thread and the worker.
struct Probe {
    long id = NextModuleID();
    std::string name = "probe" + std::to_string(id);
    int regFlags = ML_REG_SYNCRO;
    bool withReq = true;
    bool endAtOnce = false;             // the start procedure returns non-null
    bool registerModule = true;
    unsigned long timerMs = 0;          // a timer on the worker's instance, installed at RUN
    Answer answer = Answer::Echo;
    int queueWaitMs = 0;                // what the queue procedure returns

    MLPtr module = nullptr;
    std::atomic<bool> ended{false};     // the worker thread has exited
    std::atomic<int> queueCalls{0};
    std::atomic<void*> held{nullptr};   // a held message context
    std::atomic<unsigned long> lastMessageID{0};
    std::atomic<pthread_t> reqThread{};

    std::mutex mu;
    std::vector<MLStep> steps;
    std::vector<Clock::time_point> ticks;
    size_t stack = 0;
    void* dh = nullptr;
    int dhDisabled = -1;

    std::vector<MLStep> Steps() {
        std::lock_guard<std::mutex> lock(mu);
        return steps;
    }
    bool Reached(MLStep s) {
        auto v = Steps();
        return std::find(v.begin(), v.end(), s) != v.end();
    }
};

inline void Tick(LTUD ud) {
    auto* p = reinterpret_cast<Probe*>(ud);
    std::lock_guard<std::mutex> lock(p->mu);
    p->ticks.push_back(Clock::now());
}

inline long Init(MLPtr me, MLStep, MLPtr caller, MLStep step) {
    if (caller != me) return 0;  // a notice of another module's step
    auto* p = static_cast<Probe*>(MLGetAPI(me));
    if (step == MLStepRUN) {
        void* dh = AptGetDH();
        std::lock_guard<std::mutex> lock(p->mu);
        p->dh = dh;
        p->dhDisabled = dh ? static_cast<DGPtr>(dh)->gtimerdisable : -1;
    }
    if (step == MLStepRUN && p->timerMs) DEAMONInstallTimerHandlerEx(AptGetDH(), p->timerMs, Tick, reinterpret_cast<LTUD>(p));
    std::lock_guard<std::mutex> lock(p->mu);
    p->steps.push_back(step);
    return 0;
}

inline long Action(MLPtr, MLPtr, MLAction, long, void*, long, void*, int) { return 0; }

// Answers a message with "echo:" and its input, or holds it, or returns without ending it.
inline long Req(MLPtr me, MLPtr, MLAction action, long entityID, void*, long, void* param, int paramLen) {
    auto* p = static_cast<Probe*>(MLGetAPI(me));
    p->reqThread.store(pthread_self());
    if (action != static_cast<MLAction>(EntityUSR) || entityID != APT_SYNC_MESSAGE_CLASS) return 1;
    void* ctx = AptGetMessageContext(param, paramLen);
    if (!ctx) return 1;
    switch (p->answer) {
        case Answer::ReturnFive:
            return 5;
        case Answer::ReturnZero:
            return 0;
        case Answer::Hold:
            p->held.store(ctx);
            return 0;
        case Answer::Echo:
            break;
    }
    unsigned long id = 0;
    void* in = nullptr;
    int inLen = 0;
    void* out = nullptr;
    int* outLen = nullptr;
    if (AptGetMessageContextAttrib(ctx, &id, &in, &inLen, &out, &outLen) != 0) return 1;
    p->lastMessageID.store(id);
    if (AptCheckMessageContext(ctx) != ctx) return 1;
    std::string answer = "echo:" + std::string(static_cast<char*>(in), static_cast<size_t>(inLen));
    std::memcpy(out, answer.data(), answer.size());
    *outLen = static_cast<int>(answer.size());
    AptEndMessageContext(ctx);
    // Ended; only a static module, which runs inside the sender's call, may still look at it.
    if (p->regFlags == ML_REG_STATIC && AptCheckMessageContext(ctx) != nullptr) return 1;
    return 0;
}

inline void Register(Probe* p) {
    p->module = MLRegister(p->id, p->name.data(), nullptr, Init, Action, nullptr, p->withReq ? Req : nullptr,
                           nullptr, p, static_cast<MLRegisterType>(p->regFlags));
}

// Sets the probe's ended flag when the worker thread exits.
struct ExitWatch {
    Probe* p = nullptr;
    ~ExitWatch() {
        if (p) p->ended.store(true);
    }
};

inline void* StartProc(void* arg) {
    auto* p = static_cast<Probe*>(arg);
    static thread_local ExitWatch watch;
    watch.p = p;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        std::lock_guard<std::mutex> lock(p->mu);
        p->stack = size;
    }
    if (p->registerModule) Register(p);
    return p->endAtOnce ? p : nullptr;
}

// Per-worker queue procedure: counts its calls and returns the probe's wait. The probe of a
// worker with a queue procedure is reached through a thread-local set by StartProc's caller.
inline thread_local Probe* t_probe = nullptr;
inline void* StartProcWithQueue(void* arg) {
    t_probe = static_cast<Probe*>(arg);
    return StartProc(arg);
}
inline int QueueProc(void*) {
    Probe* p = t_probe;
    if (!p) return 0;
    p->queueCalls.fetch_add(1);
    return p->queueWaitMs;
}

}  // namespace apttest
