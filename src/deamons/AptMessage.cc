// Messages with a synchronous answer: the sender's context, the request call that carries its
// address, the bounded wait for the answer, and the receiver's context functions.
//
// A context whose wait passed its deadline is retired, never freed or reused: its receiver may
// still hold its address and end it late, which then touches only a context nobody waits on.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Apt.h"
#include "AptSync.h"
#include "MLModuleKind.h"
#include "ModuleManager.h"

namespace apt {

namespace {

std::atomic<int> g_deadlineMs{ML_SYNC_DEADLINE_MS};

std::mutex g_retiredMutex;
std::vector<SyncDescPtr>* g_retired = nullptr;  // kept for the life of the process

std::atomic_ref<unsigned long> Tag(SyncDescPtr c) { return std::atomic_ref<unsigned long>(c->tag); }

SyncDescPtr NewContext() {
    auto* c = static_cast<SyncDescPtr>(std::calloc(1, sizeof(SyncDescRec)));
    if (!c) return nullptr;
    InitWaitable(&c->Mutx, &c->SyncCond);
    return c;
}

void FreeContext(SyncDescPtr c) {
    pthread_cond_destroy(&c->SyncCond);
    pthread_mutex_destroy(&c->Mutx);
    std::free(c);
}

void Retire(SyncDescPtr c) {
    std::lock_guard<std::mutex> lock(g_retiredMutex);
    try {
        if (!g_retired) g_retired = new std::vector<SyncDescPtr>;
        g_retired->push_back(c);
    } catch (...) {
        // Out of memory: the context stays allocated all the same, only unlisted.
    }
}

// The calling thread's reusable context; freed when the thread ends unless it was retired.
struct ThreadContext {
    SyncDescPtr ctx = nullptr;
    ~ThreadContext() {
        if (ctx) FreeContext(ctx);
    }
};
thread_local ThreadContext t_context;

const char* Refusal(MLPtr to) {
    if (!to) return "no such module";
    if (std::atomic_ref<MLPtr>(to->check).load(std::memory_order_relaxed) != to) return "removed module";
    if (MLIsAdapterModule(to)) return "identifier-layer module";
    if (!to->Req) return "no request procedure";
    pthread_t owner = std::atomic_ref<pthread_t>(to->ThrID).load(std::memory_order_relaxed);
    if (owner != static_cast<pthread_t>(0) && pthread_equal(owner, pthread_self()))
        return "owned by the sending thread";
    return nullptr;
}

// Sends one message through c. *retired tells that its deadline passed and c was retired: the
// caller must not use or free it again.
long Send(SyncDescPtr c, long ModuleID, unsigned long messageID, void* inBuff, int inLen, void* outBuff,
          int* outLen, bool* retired) {
    *retired = false;
    MLPtr to = ModuleID != 0 ? MLFind(ModuleID, nullptr) : nullptr;
    if (const char* why = Refusal(to)) {
        MLDebug(nullptr, const_cast<char*>("AptSendMessageSync: module %ld refused (%s)."), ModuleID, why);
        return ML_CALL_REFUSED;
    }
    pthread_mutex_lock(&c->Mutx);
    c->done = 0;
    c->messageID = messageID;
    c->inBuff = inBuff;
    c->inLen = inLen;
    c->outBuff = outBuff;
    c->outLen = outLen;
    Tag(c).store(APT_TAG);
    pthread_mutex_unlock(&c->Mutx);

    SyncDescPtr address = c;
    long rc = MLCall(nullptr, to, static_cast<MLAction>(EntityUSR), APT_SYNC_MESSAGE_CLASS, &address,
                     static_cast<int>(sizeof address), 0, &address, static_cast<int>(sizeof address), ML_CALL_REQ,
                     nullptr);
    pthread_mutex_lock(&c->Mutx);
    if (rc == 0) {
        struct timespec deadline = DeadlineIn(g_deadlineMs.load());
        while (!c->done)
            if (pthread_cond_timedwait(&c->SyncCond, &c->Mutx, &deadline) == ETIMEDOUT) break;
        if (!c->done) {
            *retired = true;
            rc = -1;
        }
    }
    c->outBuff = nullptr;
    c->outLen = nullptr;
    Tag(c).store(0);
    pthread_mutex_unlock(&c->Mutx);
    if (*retired) {
        MLDebug(nullptr, const_cast<char*>("AptSendMessageSync: module %ld gave no answer in %d ms."), ModuleID,
                g_deadlineMs.load());
        Retire(c);
    }
    return rc;
}

SyncDescPtr ContextOf(void* Context) { return static_cast<SyncDescPtr>(Context); }

}  // namespace

}  // namespace apt

using namespace apt;

extern "C" {

long AptSendMessageSync(long ModuleID, unsigned long messageID, void* inBuff, int inLen, void* outBuff,
                        int* outLen) {
    if (!t_context.ctx) t_context.ctx = NewContext();
    SyncDescPtr c = t_context.ctx;
    if (!c) return ML_CALL_REFUSED;
    bool retired = false;
    long rc = Send(c, ModuleID, messageID, inBuff, inLen, outBuff, outLen, &retired);
    if (retired) t_context.ctx = nullptr;
    return rc;
}

long _AptSendMessageSync(long ModuleID, unsigned long messageID, void* inBuff, int inLen, void* outBuff,
                         int* outLen) {
    SyncDescPtr c = NewContext();
    if (!c) return ML_CALL_REFUSED;
    bool retired = false;
    long rc = Send(c, ModuleID, messageID, inBuff, inLen, outBuff, outLen, &retired);
    if (!retired) FreeContext(c);
    return rc;
}

void AptSetSyncDeadline(int Milliseconds) { g_deadlineMs.store(Milliseconds > 0 ? Milliseconds : ML_SYNC_DEADLINE_MS); }

void* AptGetMessageContext(void* Param, int ParamLen) {
    if (!Param || ParamLen < static_cast<int>(sizeof(SyncDescPtr))) return nullptr;
    SyncDescPtr c;
    std::memcpy(&c, Param, sizeof c);
    return c && Tag(c).load() == APT_TAG ? c : nullptr;
}

void* AptCheckMessageContext(void* Context) {
    SyncDescPtr c = ContextOf(Context);
    if (!c) return nullptr;
    pthread_mutex_lock(&c->Mutx);
    bool live = Tag(c).load() == APT_TAG && !c->done;
    pthread_mutex_unlock(&c->Mutx);
    return live ? c : nullptr;
}

int AptGetMessageContextAttrib(void* Context, unsigned long* messageID, void** inBuff, int* inLen, void** outBuff,
                               int** outLen) {
    SyncDescPtr c = ContextOf(Context);
    if (!c) return -1;
    pthread_mutex_lock(&c->Mutx);
    bool valid = Tag(c).load() == APT_TAG;
    if (valid) {
        if (messageID) *messageID = c->messageID;
        if (inBuff) *inBuff = c->inBuff;
        if (inLen) *inLen = c->inLen;
        if (outBuff) *outBuff = c->outBuff;
        if (outLen) *outLen = c->outLen;
    }
    pthread_mutex_unlock(&c->Mutx);
    return valid ? 0 : -1;
}

int AptEndMessageContext(void* Context) {
    SyncDescPtr c = ContextOf(Context);
    if (!c) return -1;
    pthread_mutex_lock(&c->Mutx);
    c->done = 1;
    pthread_cond_signal(&c->SyncCond);
    pthread_mutex_unlock(&c->Mutx);
    return 0;
}

}
