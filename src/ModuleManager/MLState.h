// Process-wide state of the module manager shared by its core files: settings, hook slots, the
// thread key and thread records, call records and the plain fields read across threads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "MLInternal.h"

namespace ml {

struct Settings {
    std::atomic<int> queueLen{0};   // length of new thread queues, 0 = unbounded
    std::atomic<int> sendWait{-1};  // every write to a thread queue
    std::atomic<int> recvWait{-1};  // kept for MLSetInternals; the synchronous answer needs no queue read
};
Settings& Config();

// Hook slots.
extern std::atomic<MLDebugProc> g_debugProc;
// In a struct: mingw's va_list carries a type attribute that a template argument would drop.
struct DebugProcExtSlot {
    MLDebugProcExt proc;
};
extern std::atomic<DebugProcExtSlot> g_debugProcExt;
extern std::atomic<ModuleTraceProcPtr> g_traceProc;

// Set once a module registers from a thread other than the first one, or by MLSetMutexCallHandler.
// The handler-position cache is one atomic word, so it needs no lock whatever the flag says.
extern std::atomic<bool> g_otherThread;

// Counts the changes of what a direct call and its fan-out decide by: any module's class-handler
// lists (bumped under that module's mutex after each change), position caches, steps, owner
// threads, the module table and identifiers, the call trace. Bumped after each change. A thread
// keeps per callee and class a copy of the lists it read with what its calls decided, taken with
// this count, and decides again only once the count moved. Starts at 1: an empty copy (count 0)
// never holds.
extern std::atomic<unsigned long> g_callFactsGen;
inline void NoteCallFactsChanged() { g_callFactsGen.fetch_add(1, std::memory_order_release); }

// Empties a module's handler-position cache (its dictionary or handler lists changed). The
// fan-out's per-thread copies hold positions too: moving the count drops them.
inline void ForgetPositionCache(MLPtr m) {
    std::atomic_ref<unsigned long long>(m->PosCache).store(0, std::memory_order_relaxed);
    NoteCallFactsChanged();
}

// Moves whenever a module is registered, replaced, removed or renumbered (MLModulesGeneration).
extern std::atomic<unsigned long> g_modulesGeneration;

// The one-time set-up of MLInit (also run by a registration made before MLInit).
void EnsureInit();

// Test seam: replaces pthread_key_create for the one-time set-up.
using KeyCreateProc = int (*)(pthread_key_t*, void (*)(void*));
void SetKeyCreateForTest(KeyCreateProc proc);

// Test seam: the deadline of a synchronous queued call in ms (0 restores the standard 10000 ms).
void SetSyncDeadlineForTest(int ms);
int SyncDeadlineMs();

// The thread key in use; false while MLInit has not run or the key could not be made.
bool KeyReady();

// The calling thread's record, created on first use.
MLThreadPtr ThreadRecordForRegistration();

// Owner thread identifiers: none (a static module), gone (a removed module), and comparison.
inline pthread_t NoThread() { return static_cast<pthread_t>(0); }
inline pthread_t GoneThread() { return static_cast<pthread_t>(~0UL); }
inline bool SameThread(pthread_t a, pthread_t b) { return a == b; }

// Fields that other threads read without a lock; they change rarely, so relaxed access is enough.
// A change of owner or step moves the call count.
inline pthread_t OwnerOf(MLPtr m) { return std::atomic_ref<pthread_t>(m->ThrID).load(std::memory_order_relaxed); }
inline void SetOwner(MLPtr m, pthread_t t) {
    std::atomic_ref<pthread_t>(m->ThrID).store(t, std::memory_order_relaxed);
    NoteCallFactsChanged();
}
inline MLStep StatusOf(MLPtr m) { return std::atomic_ref<MLStep>(m->Status).load(std::memory_order_relaxed); }
inline void StoreStatus(MLPtr m, MLStep s) {
    std::atomic_ref<MLStep>(m->Status).store(s, std::memory_order_relaxed);
    NoteCallFactsChanged();
}
// A synchronous caller reads the callee's thread record while the callee may register again.
inline MLThreadPtr ThreadOf(MLPtr m) { return std::atomic_ref<MLThreadPtr>(m->Thr).load(std::memory_order_relaxed); }
inline void SetThread(MLPtr m, MLThreadPtr t) {
    std::atomic_ref<MLThreadPtr>(m->Thr).store(t, std::memory_order_relaxed);
}
inline bool Registered(MLPtr m) { return std::atomic_ref<MLPtr>(m->check).load(std::memory_order_relaxed) == m; }
inline void SetCheck(MLPtr m, MLPtr v) { std::atomic_ref<MLPtr>(m->check).store(v, std::memory_order_relaxed); }

// Call records. NewRecord makes a record owning copies of the entity and parameter block;
// NewSharingRecord makes one that uses the copies of owner and holds a reference on it.
MLArgPtr NewRecord(MLEvent type, MLPtr from, MLPtr to, MLAction action, long entityID, const void* entity,
                   int entityLen, long keyID, const void* param, int paramLen);
MLArgPtr NewSharingRecord(MLArgPtr owner);
void AddRef(MLArgPtr rec);
// Number of call records alive now (for tests: every record made is freed in the end).
long LiveRecords();
void Release(MLArgPtr rec);

// Makes every write and read of a thread record's queue, whoever makes it, run the queue signal
// of MLSetSignal after the queue's lock is released. Called before the queue is shared.
void DeliverSignalsAfterUnlock(PTQ_PPtr q);

// Whether q is the queue MLSetSignal remembers.
bool IsSignalledQueue(PTQ_PPtr q);

// Writes a record to a module's thread queue with the send wait; false when it could not.
bool Post(MLThreadPtr thr, MLArgPtr rec, bool head);

// Posts a step notice from one module to another.
void PostStatus(MLPtr from, MLPtr to, MLStep step);

// Runs a step notice on the owner thread.
void RunStatusNotice(MLArgPtr rec);

// One call as the manager hands it down: gathered once, with the two parts of its parameter
// block found once, and passed by reference to the callee's action, the call trace and every
// class handler.
struct CallArgs {
    MLPtr from;  // never null: the dummy module stands for a call without calling module
    MLPtr to;
    MLAction action;
    long entityID;
    void* entity;
    int entityLen;
    long keyID;
    void* param;
    int paramLen;
    LTUD* first;   // the parts of param, as SplitParam reads them
    LTUD* second;
};

// Size of a class in a module's dictionary; 0 when the module, its dictionary or the class is missing.
long ClassSize(MLPtr m, long EntityID);

// The handler adapter of business modules: the fan-out calls its business procedure itself,
// with the parts it already holds.
long HandlerAdapter(MLPtr me, MLPtr other, MLAction action, long EntityID, void* Entity, long KeyID, void* Param,
                    int ParamLen, long result, void* UserData);

// Debug text with the module prefix rules.
void DebugAs(const char* mname, MLPtr m, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The process's one copy of name (made on its first use), or null when memory runs out.
char* InternName(const char* name);

// Gives m its identifier and name (one that InternName gave) under the table lock.
void SwapName(MLPtr m, long ID, char* name);

// Table changes of MLStop(0): takes m out of the table.
void TakeOutOfTable(MLPtr m);

}  // namespace ml
