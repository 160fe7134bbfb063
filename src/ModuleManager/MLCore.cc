// The module manager's life cycle and module table: MLInit, registration, lookup, removal,
// steps and status notices, accessors, per-module user data, debug text, settings and the
// debug and flow-control hooks.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <unordered_set>

#include "MLState.h"

#include "LVersion.h"
#include "MLHooks.h"

namespace ml {

namespace {

char kBanner[] = "#@Drox Spa:-)@#-LIB.ModuleManager.V.1.0.0.Develop.0.Date.14/12/2026";
constexpr size_t kLineCap = 8192;
constexpr size_t kExtFormatLen = 1023;
constexpr size_t kLineOnStack = 512;

char kDummyName[] = "DUMMY";
char kModuleLib[] = "MODULELIB";
char kNoName[] = "NONAME";

MLDesc g_dummy = [] {
    MLDesc d{};
    d.check = &g_dummy;
    d.ID = 0;
    d.Name = kDummyName;
    d.Status = MLStepRUN;
    d.Pos = -1;
    return d;
}();

std::once_flag g_initOnce;
std::atomic<bool> g_keyReady{false};
pthread_key_t g_key;
KeyCreateProc g_keyCreate = pthread_key_create;
pthread_t g_mainThread;
bool g_haveMain = false;

// Every descriptor and thread record ever made: they live until the process ends, also after a
// module is retired from the table. Never destroyed, so that they stay reachable at exit.
std::vector<MLPtr>& g_allModules = *new std::vector<MLPtr>;
std::vector<MLThreadPtr>& g_allThreads = *new std::vector<MLThreadPtr>;
// A thread record and the queue length it was opened with.
struct ThreadRecord {
    MLThreadDesc pub;  // first: the MLThreadPtr handed out is the record's address
    int queueLen;
};
// The records of ended threads, emptied, for the next threads that register: a thread that ends
// leaves nothing its successor cannot take. Under the table lock.
std::vector<ThreadRecord*>& g_freeThreads = *new std::vector<ThreadRecord*>;
// Every distinct name a module ever had, one copy each for the life of the process: a peer
// that holds a module's name reads live text after any rename, and renames between names already
// seen take no memory. Under the table lock. Never destroyed, as the descriptors.
std::unordered_set<std::string>& g_names = *new std::unordered_set<std::string>;

// Drops the records left in an ended thread's queue: nobody reads them there any more.
void Drain(PTQ_PPtr q) {
    void* msg = nullptr;
    size_t len = 0;
    while (PTQ_PRead(q, &msg, &len, nullptr, 0) == 0)
        if (len == sizeof(MLArgDesc)) Release(static_cast<MLArgPtr>(msg));
}

// A thread that registered modules ends: its record is emptied and kept for a later thread,
// unless one of its modules is still registered (it stays theirs, as it was) or its queue is the
// one MLSetSignal remembers. Its removed modules lose the record, so that calls and notices to
// them are refused here instead of landing in the queue of the record's next thread.
void KeyDestructor(void* value) {
    auto* t = static_cast<MLThreadPtr>(value);
    if (!t) return;
    {
        auto lock = LockTable();
        for (MLPtr m : g_allModules)
            if (ThreadOf(m) == t && Registered(m)) return;
        if (IsSignalledQueue(t->queue)) return;
        for (MLPtr m : g_allModules)
            if (ThreadOf(m) == t) SetThread(m, nullptr);
    }
    NoteCallFactsChanged();
    Drain(t->queue);
    auto lock = LockTable();
    try {
        g_freeThreads.push_back(reinterpret_cast<ThreadRecord*>(t));
    } catch (const std::bad_alloc&) {
        // kept out of the pool: never reused
    }
}

void InitOnce() {
    pthread_key_t key;
    int rc = g_keyCreate(&key, KeyDestructor);
    if (rc == 0 && key == 0) {
        // A zero key means "MLInit has not run" throughout the manager: take another one. Key 0
        // stays allocated, so that it cannot come back.
        pthread_key_t second;
        rc = g_keyCreate(&second, KeyDestructor);
        key = second;
        if (rc == 0 && key == 0) rc = EAGAIN;
    }
    if (rc != 0) {
        Debug("MLInit: pthread_key_create failed[%d]", rc);
        return;
    }
    g_key = key;
    g_keyReady.store(true);
}

void FreeHandlerLists(EntityHandlerPtr eh, int n) {
    if (!eh) return;
    for (int i = 0; i < n; ++i) std::free(eh[i].MH);
    std::free(eh);
}

// Runs one step over the table for MLStart/MLStop with non-zero flags; false when an Init failed.
bool CallAllInit(MLStep step, int flags) {
    Debug("CallAllInit : step (%d %s)", static_cast<int>(step), MLDecodeStep(step));
    pthread_t self = pthread_self();
    for (int i = 0;; ++i) {
        MLPtr m = MLGetPtr(i);
        if (!m) break;
        if (!m->Init || !Registered(m)) continue;
        pthread_t owner = OwnerOf(m);
        bool isStatic = SameThread(owner, NoThread());
        bool take = ((flags & 1) && isStatic) || (!isStatic && m->Syncro == (flags & 2) && SameThread(owner, self));
        if (!take) continue;
        if (m->Init(m, StatusOf(m), m, step) != 0) return false;
    }
    return true;
}

const MLStep kStartSteps[] = {MLStepSTART, MLStepEXPORT, MLStepSETUP, MLStepRUN};
const MLStep kStopSteps[] = {MLStepKILL, MLStepSHUTDOWN, MLStepEXIT};

// Posts a notice of step from every registered module of the calling thread to itself.
void PostToOwnModules(MLStep step, const char* text) {
    pthread_t self = pthread_self();
    for (MLPtr m : SnapshotModules()) {
        if (!Registered(m) || !SameThread(OwnerOf(m), self)) continue;
        PostStatus(m, m, step);
        Debug(text, NameOr(m, kNoName));
    }
}

// The prefix, ": " and the formatted message, cut to cap bytes; the length of the whole line, or
// -1 when it cannot be formatted.
int FormatLine(char* buf, size_t cap, const char* prefix, const char* fmt, va_list args) {
    const int n = std::snprintf(buf, cap, "%s: ", prefix);
    if (n < 0) return -1;
    const size_t at = std::min(static_cast<size_t>(n), cap - 1);
    const int m = std::vsnprintf(buf + at, cap - at, fmt, args);
    return m < 0 ? -1 : n + m;
}

int CompareUD(long a, long b) {
    int x = static_cast<int>(a), y = static_cast<int>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Index of id in h, or the insertion point as -(index + 1).
long UDFind(UDHeadPtr h, long id) {
    long lo = 0, hi = h->NumElem;
    while (lo < hi) {
        long mid = (lo + hi) / 2;
        int c = CompareUD(h->Elems[mid].id, id);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -(lo + 1);
}

}  // namespace

std::atomic<MLDebugProc> g_debugProc{nullptr};
std::atomic<DebugProcExtSlot> g_debugProcExt{DebugProcExtSlot{nullptr}};
std::atomic<ModuleTraceProcPtr> g_traceProc{nullptr};
std::atomic<bool> g_otherThread{false};

ModuleTable& Table() {
    static ModuleTable& t = *new ModuleTable;  // lives as long as the modules it holds
    return t;
}

Settings& Config() {
    static Settings s;
    return s;
}

void EnsureInit() { std::call_once(g_initOnce, InitOnce); }

void SetKeyCreateForTest(KeyCreateProc proc) { g_keyCreate = proc ? proc : pthread_key_create; }

bool KeyReady() { return g_keyReady.load(); }

MLThreadPtr CurrentThread() {
    if (!KeyReady()) return nullptr;
    return static_cast<MLThreadPtr>(pthread_getspecific(g_key));
}

namespace {
// The emptied record of an ended thread, the latest first, whose queue has the configured length;
// else null.
MLThreadPtr TakeFreeRecord(int queueLen) {
    auto lock = LockTable();
    for (auto it = g_freeThreads.rbegin(); it != g_freeThreads.rend(); ++it) {
        if ((*it)->queueLen != queueLen) continue;
        MLThreadPtr t = &(*it)->pub;
        g_freeThreads.erase(std::next(it).base());
        return t;
    }
    return nullptr;
}
}  // namespace

MLThreadPtr ThreadRecordForRegistration() {
    if (!KeyReady()) return nullptr;
    if (MLThreadPtr t = CurrentThread()) return t;
    const int queueLen = std::max(0, Config().queueLen.load());
    MLThreadPtr t = TakeFreeRecord(queueLen);
    if (!t) {
        auto* r = static_cast<ThreadRecord*>(std::calloc(1, sizeof(ThreadRecord)));
        if (!r) return nullptr;
        r->queueLen = queueLen;
        t = &r->pub;
        t->queue = PTQ_POpen(static_cast<unsigned int>(queueLen), 0, nullptr, 0);
        if (!t->queue) {
            std::free(r);
            return nullptr;
        }
        DeliverSignalsAfterUnlock(t->queue);
        auto lock = LockTable();
        try {
            g_allThreads.push_back(t);
        } catch (const std::bad_alloc&) {
            lock.unlock();
            PTQ_PClose(t->queue);
            std::free(r);
            return nullptr;
        }
    }
    pthread_setspecific(g_key, t);
    NoteCallFactsChanged();  // whether a handler runs in a fan-out depends on the caller's thread record
    return t;
}

MLPtr Dummy() { return &g_dummy; }

std::atomic<unsigned long> g_modulesGeneration{1};

namespace {
// A direct call decides by the identifiers and procedures of its modules too.
void NoteModulesChanged() {
    g_modulesGeneration.fetch_add(1, std::memory_order_acq_rel);
    NoteCallFactsChanged();
}
}  // namespace

std::vector<MLPtr> SnapshotModules() {
    auto lock = LockTable();
    return Table().modules;
}

namespace {

MLPtr ScanByID(long ID) {
    auto lock = LockTable();
    for (MLPtr m : Table().modules)
        if (m->ID == ID) return m;
    return nullptr;
}

// The identifiers of the table for FindByID, which runs on every module call: open addressing
// over atomic slots, rebuilt under the table lock after each change of the table or of an
// identifier, read without a lock under a sequence count that is odd while a rebuild runs. A
// reader that meets a rebuild takes the lock and scans, as before. Slot arrays outgrown are
// kept (their total is under twice the last one), since a reader may still be probing them.
class IdIndex {
public:
    // The first module in table order with this identifier; false when the index cannot tell.
    // at: the sequence count at which the answer held.
    bool Find(long ID, MLPtr* found, unsigned long* at) const {
        const unsigned long seen = seq_.load(std::memory_order_acquire);
        if ((seen & 1) != 0) return false;
        const Slots* s = slots_.load(std::memory_order_acquire);
        if (s == nullptr) return false;
        MLPtr hit = nullptr;
        for (size_t i = Home(*s, ID), n = 0; n <= s->mask; i = (i + 1) & s->mask, ++n) {
            MLPtr m = s->slot[i].module.load(std::memory_order_acquire);
            if (m == nullptr) break;
            if (s->slot[i].id.load(std::memory_order_acquire) == ID) {
                hit = m;
                break;
            }
        }
        // The loads above are acquires, so this one cannot be answered before them.
        if (seq_.load(std::memory_order_acquire) != seen) return false;
        *found = hit;
        *at = seen;
        return true;
    }

    // Odd while a rebuild runs; moves with every change of the table or of an identifier.
    unsigned long Sequence() const { return seq_.load(std::memory_order_acquire); }

    // Called with the table lock held, after every change of the table or of an identifier.
    void Rebuild(const std::vector<MLPtr>& modules) {
        const unsigned long start = seq_.load(std::memory_order_relaxed);
        seq_.store(start + 1, std::memory_order_relaxed);
        Slots* s = slots_.load(std::memory_order_relaxed);
        if (s == nullptr || modules.size() * 2 > s->mask + 1) {
            size_t cap = 16;
            while (cap < modules.size() * 2) cap *= 2;
            auto* grown = new (std::nothrow) Slots;
            auto* slot = grown ? new (std::nothrow) Slot[cap] : nullptr;
            if (slot == nullptr) {
                delete grown;
                slots_.store(nullptr, std::memory_order_release);  // lookups scan from now on
                seq_.store(start + 2, std::memory_order_release);
                return;
            }
            grown->slot = slot;
            grown->mask = cap - 1;
            grown->outgrown = s;
            s = grown;
        } else {
            for (size_t i = 0; i <= s->mask; ++i) s->slot[i].module.store(nullptr, std::memory_order_release);
        }
        for (MLPtr m : modules) {
            size_t i = Home(*s, m->ID);
            for (;; i = (i + 1) & s->mask) {
                MLPtr there = s->slot[i].module.load(std::memory_order_relaxed);
                if (there == nullptr) break;
                if (s->slot[i].id.load(std::memory_order_relaxed) == m->ID) break;  // an earlier one wins
            }
            if (s->slot[i].module.load(std::memory_order_relaxed) != nullptr) continue;
            s->slot[i].id.store(m->ID, std::memory_order_release);
            s->slot[i].module.store(m, std::memory_order_release);
        }
        slots_.store(s, std::memory_order_release);
        seq_.store(start + 2, std::memory_order_release);
    }

private:
    struct Slot {
        std::atomic<long> id{0};
        std::atomic<MLPtr> module{nullptr};
    };
    struct Slots {
        size_t mask = 0;
        Slot* slot = nullptr;
        Slots* outgrown = nullptr;
    };

    static size_t Home(const Slots& s, long ID) {
        return static_cast<size_t>((static_cast<unsigned long long>(ID) * 0x9E3779B97F4A7C15ULL) >> 32) & s.mask;
    }

    std::atomic<unsigned long> seq_{0};
    std::atomic<Slots*> slots_{nullptr};
};

// Set up before any code runs and never torn down (nothing to tear down), so that every lookup
// reads it directly.
constinit IdIndex gIdIndex;
IdIndex& Index() { return gIdIndex; }

// Called with the table lock held.
void TableChanged() {
    Index().Rebuild(Table().modules);
    NoteModulesChanged();
}

}  // namespace

// The last answers of FindByID on this thread, valid while the index's sequence count stays at
// the one they were found at: a stream of calls between the same few modules looks none up again.
struct FoundIDs {
    static constexpr int kSize = 4;
    unsigned long seq = 1;  // odd: no settled table, nothing held
    int used = 0;
    int next = 0;
    long id[kSize] = {};
    MLPtr m[kSize] = {};
};
thread_local FoundIDs tFound;

MLPtr FindByID(long ID) {
    FoundIDs& f = tFound;
    const unsigned long now = Index().Sequence();
    if (now == f.seq) {
        for (int i = 0; i < f.used; ++i)
            if (f.id[i] == ID) return f.m[i];
    }
    MLPtr m = nullptr;
    unsigned long seen = 0;
    if (!Index().Find(ID, &m, &seen)) return ScanByID(ID);
    if (seen != f.seq) f = FoundIDs{seen, 0, 0, {}, {}};
    f.id[f.next] = ID;
    f.m[f.next] = m;
    f.next = (f.next + 1) % FoundIDs::kSize;
    if (f.used < FoundIDs::kSize) ++f.used;
    return m;
}

MLPtr FindByName(const char* Name) {
    if (!Name) return nullptr;
    auto lock = LockTable();
    for (MLPtr m : Table().modules)
        if (m->Name && std::strcmp(m->Name, Name) == 0) return m;
    return nullptr;
}

int ModuleCount() {
    auto lock = LockTable();
    return static_cast<int>(Table().modules.size());
}

char* InternName(const char* name) {
    auto lock = LockTable();
    try {
        // The copy lives in its set node, which a rehash never moves.
        return const_cast<char*>(g_names.emplace(name).first->c_str());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void SwapName(MLPtr m, long ID, char* name) {
    // Lookups compare identifiers and names under the table lock; an unchanged identifier is not
    // written again.
    auto lock = LockTable();
    if (m->ID != ID) {
        m->ID = ID;
        TableChanged();
    }
    // An unchanged name is not written again: peers read it without a lock.
    if (m->Name != name) std::atomic_ref<char*>(m->Name).store(name, std::memory_order_release);
}

void TakeOutOfTable(MLPtr m) {
    auto lock = LockTable();
    auto& v = Table().modules;
    v.erase(std::remove(v.begin(), v.end(), m), v.end());
    TableChanged();
}

void ResetForTest() {
    {
        auto lock = LockTable();
        Table().modules.clear();
        TableChanged();
    }
    if (MLThreadPtr t = CurrentThread()) {
        void* msg = nullptr;
        size_t len = 0;
        while (PTQ_PRead(t->queue, &msg, &len, nullptr, 0) == 0)
            if (len == sizeof(MLArgDesc)) Release(static_cast<MLArgPtr>(msg));
    }
}

void Debug(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    MLDebugVA(nullptr, nullptr, const_cast<char*>(fmt), args);
    va_end(args);
}

void DebugAs(const char* mname, MLPtr m, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    MLDebugVA(const_cast<char*>(mname), m, const_cast<char*>(fmt), args);
    va_end(args);
}

void PostStatus(MLPtr from, MLPtr to, MLStep step) {
    MLArgPtr rec = NewRecord(MLEventSTATUS, from, to, MLADD, 0, nullptr, 0, 0, nullptr, 0);
    if (!rec) return;
    rec->Step = step;
    if (!Post(ThreadOf(to), rec, false)) Release(rec);
}

void RunStatusNotice(MLArgPtr rec) {
    MLPtr to = rec->To;
    MLPtr from = rec->From;
    Debug("Init : From <%s> To <%s> Step <%d %s>", NameOr(from, kNoName), NameOr(to, kNoName),
          static_cast<int>(rec->Step), MLDecodeStep(rec->Step));
    if (to && to->Init) to->Init(to, StatusOf(to), from, rec->Step);
}

}  // namespace ml

using namespace ml;

unsigned long MLModulesGeneration(void) { return MLModulesGenerationNow(); }

extern "C" {

int MLInit(void) {
    LVRegister(kBanner);
    EnsureInit();
    return 0;
}

MLPtr MLRegister(long ID, char* Name, SkeletonPtr* SK, MLInitProc Init, MLActionProc Action, MLNotifyProc Result,
                 MLActionProc Req, MLNotifyProc Res, void* API, MLRegisterType Flags) {
    if (ID == 0 || !Name) return nullptr;
    EnsureInit();
    MLPtr m = MLFind(ID, Name);
    bool fresh = false;
    if (m) {
        if (Flags == 0) {
            Debug("MLRegister: Modulo gia' registrato ID=%d Name=<%s>", static_cast<int>(ID), Name);
            return nullptr;
        }
        Debug("MLRegister: Replacing ID=%d Name=<%s>", static_cast<int>(ID), Name);
    } else {
        m = static_cast<MLPtr>(std::calloc(1, sizeof(MLDesc)));
        if (!m) {
            Debug("MLRegister: NO MEMORY (1)");
            return nullptr;
        }
        fresh = true;
    }

    MLThreadPtr thr = nullptr;
    pthread_t owner = NoThread();
    if (!(Flags & ML_REG_STATIC)) {
        if (!KeyReady()) {  // MLInit could not make the thread key and said so
            if (fresh) std::free(m);
            return nullptr;
        }
        thr = ThreadRecordForRegistration();
        if (!thr) {
            Debug("MLRegister: NO MEMORY (1)");
            if (fresh) std::free(m);
            return nullptr;
        }
        owner = pthread_self();
    }
    char* name = InternName(Name);
    if (!name) {
        Debug("MLRegister: NO MEMORY (1)");
        if (fresh) std::free(m);
        return nullptr;
    }
    // Everything the registration needs is taken before the module is touched: one that runs out
    // of memory leaves a module it replaces as it was.
    SkeletonPtr dict = SK ? *SK : nullptr;
    EntityHandlerPtr eh = nullptr;
    if (dict && dict->NumObjs) {
        eh = static_cast<EntityHandlerPtr>(std::calloc(dict->NumObjs, sizeof(EntityHandlerRec)));
        if (!eh) {
            Debug("MLRegister: NO MEMORY (2)");
            if (fresh) std::free(m);
            return nullptr;
        }
    }
    if (fresh) {
        pthread_mutex_init(&m->Mutx, nullptr);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&m->SyncCond, &attr);
        pthread_condattr_destroy(&attr);
        m->Pos = -1;
    }
    SetOwner(m, owner);
    SetThread(m, thr);
    SwapName(m, ID, name);
    m->Init = Init;
    m->Action = Action;
    m->Result = Result;
    m->Req = Req;
    m->Res = Res;
    m->API = API;
    m->SK = SK;
    if (!m->UDH) m->UDH = UDCreate();
    StoreStatus(m, MLStepUNDEF);
    m->Syncro = Flags & ML_REG_SYNCRO;

    if (eh) {
        pthread_mutex_lock(&m->Mutx);
        FreeHandlerLists(m->EH, m->NumEH);
        m->EH = eh;
        m->NumEH = static_cast<int>(dict->NumObjs);
        NoteCallFactsChanged();
        pthread_mutex_unlock(&m->Mutx);
    }
    ForgetPositionCache(m);
    NoteModulesChanged();  // a replaced module may bring another dictionary

    if (!Registered(m)) {
        auto lock = LockTable();
        auto& v = Table().modules;
        try {
            if (fresh) g_allModules.push_back(m);
            if (std::find(v.begin(), v.end(), m) == v.end()) v.push_back(m);
            TableChanged();
        } catch (const std::bad_alloc&) {
            lock.unlock();
            Debug("MLRegister: NO MEMORY (3)");
            return nullptr;
        }
        pthread_t self = pthread_self();
        if (!g_haveMain) {
            g_mainThread = self;
            g_haveMain = true;
        } else if (!pthread_equal(g_mainThread, self)) {
            g_otherThread.store(true);
        }
        SetCheck(m, m);
    }
    return m;
}

MLPtr MLFind(long ID, char* Name) {
    auto lock = LockTable();
    for (MLPtr m : Table().modules) {
        if (ID != 0 && m->ID == ID) return m;
        if (Name && m->Name && std::strcmp(m->Name, Name) == 0) return m;
    }
    return nullptr;
}

MLPtr MLGetPtr(int idx) {
    auto lock = LockTable();
    auto& v = Table().modules;
    if (idx < 0 || static_cast<size_t>(idx) >= v.size()) return nullptr;
    return v[static_cast<size_t>(idx)];
}

int MLRemove(MLPtr This) {
    if (!This) return 0;
    SetCheck(This, nullptr);
    SetOwner(This, GoneThread());
    NoteModulesChanged();
    return 0;
}

int MLStart(int Flags) {
    if (Flags == 0) {
        PostToOwnModules(MLStepSTART, "MLStart : %s STARTED");
        return 0;
    }
    for (MLStep step : kStartSteps)
        if (!CallAllInit(step, Flags)) return -1;
    return 0;
}

int MLStop(int Flags) {
    if (Flags != 0) {
        for (MLStep step : kStopSteps)
            if (!CallAllInit(step, Flags)) return -1;
        return 0;
    }
    PostToOwnModules(MLStepKILL, "MLStop : %s KILLED");
    pthread_t self = pthread_self();
    for (;;) {
        MLWaitCall(1000);
        bool others = false;
        for (MLPtr m : SnapshotModules()) {
            if (!Registered(m) || !SameThread(OwnerOf(m), self)) continue;
            if (StatusOf(m) == MLStepEXIT && MLCount(m) == 0) {
                Debug("MLStop : %s EXITED", NameOr(m, kNoName));
                MLRemove(m);
                TakeOutOfTable(m);
            } else if (m->Init && !m->Syncro) {
                // Only an asynchronous module with a step procedure moves through its own
                // notices; a synchronous one or one without Init would be waited for forever.
                others = true;
            }
        }
        if (!others) break;
    }
    return 0;
}

int MLStartOne(MLPtr This) {
    if (!This) return 1;
    if (!SameThread(OwnerOf(This), NoThread()) && !This->Syncro) {
        PostStatus(This, This, MLStepSTART);
        return 0;
    }
    for (MLStep step : kStartSteps) {
        if (!This->Init) break;
        long rc = This->Init(This, StatusOf(This), This, step);
        if (rc != 0) return static_cast<int>(rc);
    }
    return 0;
}

int MLSetStatus(MLPtr This, MLStep step) {
    if (!This || StatusOf(This) == step) return 0;
    StoreStatus(This, step);
    bool skipSelf = This->Syncro || !ThreadOf(This);
    for (MLPtr m : SnapshotModules()) {
        if ((m == This && skipSelf) || !ThreadOf(m)) continue;
        PostStatus(This, m, step);
    }
    return 0;
}

char* MLGetName(MLPtr m) { return m ? std::atomic_ref<char*>(m->Name).load(std::memory_order_acquire) : nullptr; }
long MLGetID(MLPtr m) { return m ? m->ID : 0; }
void* MLGetAPI(MLPtr m) { return m ? m->API : nullptr; }
void* MLGetBCP(MLPtr m) { return m ? m->BCP : nullptr; }
void MLSetBCP(MLPtr m, void* bcp) {
    if (m) m->BCP = bcp;
}
MLStep MLGetStep(MLPtr m) { return m ? StatusOf(m) : MLStepUNDEF; }
SkeletonPtr MLGetSK(MLPtr m) { return MLSKOf(m); }

void MLSetName(MLPtr m, char* Name) {
    if (!m || !Name) return;
    if (char* name = InternName(Name)) SwapName(m, m->ID, name);
}

void* MLGetUserData(MLPtr m, int id) { return m ? UDGet(m->UDH, id) : nullptr; }
void MLSetUserData(MLPtr m, int id, void* ud) {
    if (m) UDSet(m->UDH, id, ud);
}

UDHeadPtr UDCreate(void) { return static_cast<UDHeadPtr>(std::calloc(1, sizeof(UDHeadRec))); }

UDHeadPtr UDDestroy(UDHeadPtr h) {
    if (h) {
        std::free(h->Elems);
        std::free(h);
    }
    return nullptr;
}

void* UDGet(UDHeadPtr h, long id) {
    if (!h || h->NumElem == 0) return nullptr;
    long i = UDFind(h, id);
    return i >= 0 ? h->Elems[i].ud : nullptr;
}

void UDSet(UDHeadPtr h, long id, void* ud) {
    if (!h) return;
    long i = UDFind(h, id);
    if (i >= 0) {
        if (ud) {
            h->Elems[i].ud = ud;
        } else {
            std::memmove(&h->Elems[i], &h->Elems[i + 1], static_cast<size_t>(h->NumElem - i - 1) * sizeof(UDRec));
            --h->NumElem;
        }
        return;
    }
    if (!ud) return;
    long at = -i - 1;
    auto* grown = static_cast<UDPtr>(std::realloc(h->Elems, static_cast<size_t>(h->NumElem + 1) * sizeof(UDRec)));
    if (!grown) return;
    h->Elems = grown;
    std::memmove(&h->Elems[at + 1], &h->Elems[at], static_cast<size_t>(h->NumElem - at) * sizeof(UDRec));
    h->Elems[at].id = id;
    h->Elems[at].ud = ud;
    ++h->NumElem;
}

void MLSetDebugProc(MLDebugProc Proc) { g_debugProc.store(Proc); }
void MLSetDebugProcExt(MLDebugProcExt Proc) { g_debugProcExt.store(DebugProcExtSlot{Proc}); }

void MLDebug(MLPtr This, char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    MLDebugVA(NameOr(This, nullptr), This, fmt, args);
    va_end(args);
}

void MLDebugVA(char* MName, MLPtr This, char* fmt, va_list args) {
    if (!fmt) return;
    const char* prefix = MName ? MName : NameOr(This, kModuleLib);
    if (MLDebugProcExt ext = g_debugProcExt.load().proc) {
        // The procedure formats the text itself: a "%" of the module name must stay text.
        char format[kExtFormatLen + 1];
        size_t len = 0;
        bool cut = false;
        auto put = [&](char c) {
            if (len < kExtFormatLen) format[len++] = c;
            else cut = true;
        };
        for (const char* p = prefix; *p; ++p) {
            if (*p == '%') put('%');
            put(*p);
        }
        put(':');
        for (const char* p = fmt; *p && !cut; ++p) put(*p);
        if (cut) {
            // Never end on half of a "%%" pair or a lone "%": a cut conversion would read an argument.
            size_t run = 0;
            while (run < len && format[len - 1 - run] == '%') ++run;
            if (run % 2) --len;
        }
        format[len] = '\0';
        char sign[] = "????";
        char noModule[] = "MMMM";
        ext(!MName && !This ? noModule : sign, 1, 1U, format, args);
        return;
    }
    MLDebugProc plain = g_debugProc.load();
    if (!plain) return;
    // Every call, nested or not, formats into a buffer of its own and holds no lock while the
    // procedure runs, which may write a line of its own or call the manager again. A short line
    // stays on the stack; a longer one takes the heap, cut to the full line length.
    char line[kLineOnStack];
    va_list again;
    va_copy(again, args);
    const int need = FormatLine(line, sizeof line, prefix, fmt, args);
    if (need >= 0 && static_cast<size_t>(need) >= sizeof line) {
        const size_t cap = std::min(static_cast<size_t>(need) + 1, kLineCap);
        if (char* big = static_cast<char*>(std::malloc(cap))) {
            FormatLine(big, cap, prefix, fmt, again);
            va_end(again);
            plain(big);
            std::free(big);
            return;
        }
    }
    va_end(again);
    if (need >= 0) plain(line);  // without memory for a long line, its start
}

char* MLDecodeStep(MLStep step) {
    static char texts[][9] = {"UNDEF", "SETUP", "EXPORT", "EXIT", "RUN", "SHUTDOWN", "START", "KILL"};
    static char boh[] = "BOH!";
    int i = static_cast<int>(step);
    return i >= 0 && i < 8 ? texts[i] : boh;
}

void MLSetInternals(int queuelen, int sendwait, int recvwait) {
    Config().queueLen.store(queuelen);
    Config().sendWait.store(sendwait);
    Config().recvWait.store(recvwait);
}

void MLSetMutexCallHandler(void) { g_otherThread.store(true); }

void MLSetModuleTraceProc(ModuleTraceProcPtr TraceProc) {
    g_traceProc.store(TraceProc);
    NoteCallFactsChanged();  // a direct call skips the trace while none is set
}

void CheckSeqno(void) {}

void MLSetModuleDebgProc(ModuleDebugProcPtr Proc) { MLSetDebugProc(Proc); }

void MLModuleDebg(long MyModuleID, char* fmt, ...) {
    MLPtr m = FindByID(MyModuleID);
    va_list args;
    va_start(args, fmt);
    MLDebugVA(NameOr(m, kModuleLib), nullptr, fmt, args);
    va_end(args);
}

}
