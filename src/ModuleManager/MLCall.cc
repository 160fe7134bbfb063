// Calls between modules: the direct-or-queued rule, queued and synchronous calls, the
// class-handler fan-out, call records shared by reference, the queue pump, handler
// registration, class export and the queue accessors.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "MLAdapters.h"
#include "MLState.h"
#include "QVThreadOwn.h"

namespace ml {

namespace {

std::mutex g_refMutex;
std::atomic<int> g_syncDeadlineMs{ML_SYNC_DEADLINE_MS};
std::atomic<long> g_liveRecords{0};
std::atomic<FlowControlProcPtr> g_flowControl{nullptr};

// The queue and procedure of MLSetSignal: one per process.
std::atomic<PTQ_PPtr> g_signalQueue{nullptr};
std::atomic<PTQ_PExtSignalFun> g_signalProc{nullptr};

char kNoName[] = "NONAME";

// Syncro of a synchronous call record once its answer is in: 1 while the caller waits for it.
constexpr int kAnswered = 2;

const char* NameOf(MLPtr m) { return NameOr(m, kNoName); }

constexpr size_t kAlign = 16;
size_t RoundUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

int AddressText(const void* p) { return static_cast<int>(reinterpret_cast<std::intptr_t>(p)); }

// The handler position of entityID in to's dictionary, from the per-callee cache: one atomic
// word holding the class and its position, so a thread never pairs one class with another's
// position. Classes whose identifier does not fit 32 bits are looked up every time.
long HandlerPosition(MLPtr to, SkeletonPtr sk, long entityID) {
    std::atomic_ref<unsigned long long> cache(to->PosCache);
    const bool cacheable = entityID != 0 && entityID == static_cast<long>(static_cast<std::int32_t>(entityID));
    const unsigned long long key = static_cast<unsigned long long>(static_cast<std::uint32_t>(entityID)) << 32;
    if (cacheable) {
        unsigned long long word = cache.load(std::memory_order_relaxed);
        if (word != 0 && (word & 0xFFFFFFFF00000000ULL) == key)
            return static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(word)));
    }
    long pos = SKFindObjPos(sk, entityID);
    if (cacheable) cache.store(key | static_cast<std::uint32_t>(static_cast<std::int32_t>(pos)), std::memory_order_relaxed);
    return pos;
}

// Whether a call from `from` to `to` is refused, runs here, or is queued to the callee's owner
// thread: it runs here when the callee is static or owned by the caller's owner thread.
enum class Road { kRefused, kDirect, kQueued };
Road RoadOf(MLPtr from, MLPtr to) {
    if (StatusOf(from) == MLStepEXIT || StatusOf(to) == MLStepEXIT) return Road::kRefused;
    const pthread_t toOwner = OwnerOf(to);
    const bool direct = SameThread(toOwner, NoThread()) ||
                        (!SameThread(toOwner, GoneThread()) && SameThread(toOwner, OwnerOf(from)));
    return direct ? Road::kDirect : Road::kQueued;
}

// Whether a handler entry is to run at all: set, and its module in SETUP or RUN.
bool Takes(const EntityMHandRec& e) {
    if (!e.Handler || !e.Mod) return false;
    const MLStep st = StatusOf(e.Mod);
    return st == MLStepSETUP || st == MLStepRUN;
}

// Whether a handler whose module runs on thread ht runs within the fan-out of a call from `from`
// to `to` made on this thread, rather than queued to ht.
bool RunsHere(MLThreadPtr ht, MLPtr to, MLPtr from) {
    const MLThreadPtr toThr = ThreadOf(to);
    return ht == toThr || (!toThr && ht == ThreadOf(from)) || ht == CurrentThread();
}

// A business module's handler: the fan-out calls its procedure itself, without the adapter.
bool IsBusiness(const EntityMHandRec& e) { return e.Handler == HandlerAdapter && e.UD; }

// A thread's copy of the first handlers of one class of a callee, with the class's position in
// the callee's dictionary, taken together with the call count (g_callFactsGen). Every change of
// any module's lists, and every forgetting of a position cache, moves that count (after the
// change), so a copy whose count is still the current one holds what a read under the lock would
// give now; it holds values only, never a pointer into a list. With it, what a direct call from
// one caller decided by: a record call that finds the count unmoved and its caller, callee and
// class here runs the action and the first handler without deciding anything again.
constexpr int kViewEntries = 4;
constexpr int kViewSlots = 16;
struct alignas(64) HandlerView {
    // What a record call reads, first.
    MLPtr to;  // null: an empty slot
    long entityID;
    unsigned long gen;
    MLPtr fastFrom;           // the caller whose calls may run without deciding again, or NoCaller()
    unsigned long modulesAt;  // the module generation the decisions were taken at
    MLActionProc action;      // the callee's, for fastFrom
    SkeletonPtr sk;           // the dictionary the position was found in
    NotifyEntityProc first;   // the business procedure of the only entry, which runs here; null: none
    MLPtr firstMod;
    long pos;      // of the class in sk, < 0 when it has none
    int count;     // entries of the list when the copy was taken
    bool noLists;  // the callee had no handler lists at all
    MLPtr planFrom;  // the caller the decisions were taken for
    EntityMHandRec e[kViewEntries];
};
thread_local HandlerView t_views[kViewSlots];

// Stands in fastFrom for "no caller": no call names it.
MLPtr NoCaller() {
    static MLDesc none{};
    return &none;
}

inline HandlerView& SlotOf(MLPtr to, long entityID) {
    const auto slot = (reinterpret_cast<std::uintptr_t>(to) >> 4) ^ static_cast<std::uintptr_t>(entityID);
    return t_views[slot & (kViewSlots - 1)];
}

inline bool Holds(const HandlerView& v, MLPtr to, SkeletonPtr sk, long entityID) {
    return v.to == to && v.entityID == entityID && v.sk == sk &&
           v.gen == g_callFactsGen.load(std::memory_order_acquire);
}

// Decides for calls from `from` what the copy's count covers: read after the count, so that a
// change since moves the count past the copy's.
[[gnu::noinline]] void Plan(HandlerView& v, MLPtr from) {
    MLPtr const to = v.to;
    v.planFrom = from;
    v.fastFrom = NoCaller();
    v.modulesAt = g_modulesGeneration.load(std::memory_order_acquire);
    v.action = to->Action;
    v.first = nullptr;
    v.firstMod = nullptr;
    // The trace and the debug texts of a missing class or list are host code: not skipped.
    if (!v.action || RoadOf(from, to) != Road::kDirect || g_traceProc.load(std::memory_order_relaxed) ||
        v.pos < 0 || v.noLists || MLSKOf(to) != v.sk)
        return;
    // A longer list is left to the whole fan-out.
    if (v.count > 1) return;
    if (v.count == 1) {
        const EntityMHandRec& e = v.e[0];
        if (!IsBusiness(e) || !Takes(e) || !RunsHere(ThreadOf(e.Mod), to, from)) return;
        v.first = reinterpret_cast<NotifyEntityProc>(e.UD);
        v.firstMod = e.Mod;
    }
    v.fastFrom = from;
}

[[gnu::noinline]] void ReadView(HandlerView& v, MLPtr to, SkeletonPtr sk, long entityID, MLPtr from) {
    // The count first: whatever changes after it was read leaves the copy behind it.
    v.gen = g_callFactsGen.load(std::memory_order_acquire);
    const long pos = HandlerPosition(to, sk, entityID);
    pthread_mutex_lock(&to->Mutx);
    v.noLists = !to->EH;
    v.count = v.noLists || pos < 0 || pos >= to->NumEH ? 0 : to->EH[pos].NumHandlers;
    for (int i = 0; i < std::min(v.count, kViewEntries); ++i) v.e[i] = to->EH[pos].MH[i];
    pthread_mutex_unlock(&to->Mutx);
    v.to = to;
    v.entityID = entityID;
    v.sk = sk;
    v.pos = pos;
    Plan(v, from);
}

// The copy of to's handlers of the class, taken again when the count moved since, with the
// decisions for calls from `from`.
inline const HandlerView& ViewOf(MLPtr to, SkeletonPtr sk, long entityID, MLPtr from) {
    HandlerView& v = SlotOf(to, entityID);
    if (!Holds(v, to, sk, entityID))
        ReadView(v, to, sk, entityID, from);
    else if (v.planFrom != from)
        Plan(v, from);
    return v;
}

// Entry i of a list longer than a copy holds, read under the callee's mutex; false past its end.
bool ReadEntry(MLPtr to, long pos, int i, EntityMHandRec* e) {
    pthread_mutex_lock(&to->Mutx);
    const bool found = to->EH && pos < to->NumEH && i < to->EH[pos].NumHandlers;
    if (found) *e = to->EH[pos].MH[i];
    pthread_mutex_unlock(&to->Mutx);
    return found;
}

// Resizes to's handler lists to n entries (new ones empty). Called under to->Mutx.
bool ResizeHandlerLists(MLPtr to, int n) {
    if (n <= to->NumEH) {
        for (int i = n; i < to->NumEH; ++i) std::free(to->EH[i].MH);
        to->NumEH = n;
        NoteCallFactsChanged();
        return true;
    }
    auto* eh = static_cast<EntityHandlerPtr>(std::realloc(to->EH, static_cast<size_t>(n) * sizeof(EntityHandlerRec)));
    if (!eh) return false;
    std::memset(eh + to->NumEH, 0, static_cast<size_t>(n - to->NumEH) * sizeof(EntityHandlerRec));
    to->EH = eh;
    to->NumEH = n;
    NoteCallFactsChanged();
    return true;
}

// The parts of a call as the direct road reads them, where it uses them: from the parts gathered
// by MLCall, or straight from the record of MLCallModuleRec, whose header no procedure called can
// reach (they get pointers into its parameter block only). Gather gives them all for the
// procedures off the direct road.
struct GatheredParts {
    const CallArgs& a;
    MLPtr From() const { return a.from; }
    MLPtr To() const { return a.to; }
    MLAction Action() const { return a.action; }
    long EntityID() const { return a.entityID; }
    void* Entity() const { return a.entity; }
    long KeyID() const { return a.keyID; }
    void* Param() const { return a.param; }
    int ParamLen() const { return a.paramLen; }
    LTUD* First() const { return a.first; }
    LTUD* Second() const { return a.second; }
    const CallArgs& Gather() const { return a; }
};

struct RecordParts {
    MLCallRec& c;
    MLPtr from;  // never null
    MLPtr to;
    int entityLen;
    static constexpr int kBlockLen = static_cast<int>(sizeof c.Len + sizeof c.First + sizeof c.Second);
    MLPtr From() const { return from; }
    MLPtr To() const { return to; }
    MLAction Action() const { return static_cast<MLAction>(c.EA); }
    long EntityID() const { return c.EntityID; }
    void* Entity() const { return c.Entity; }
    long KeyID() const { return c.KeyID; }
    void* Param() const { return &c.Len; }
    int ParamLen() const { return kBlockLen; }
    LTUD* First() const { return c.First; }
    LTUD* Second() const { return c.Second; }
    CallArgs Gather() const {
        return CallArgs{from, to, Action(), EntityID(), Entity(), entityLen, KeyID(), Param(), ParamLen(), First(),
                        Second()};
    }
};

// Queues the call of handler (mod, handler, ud), whose module runs on thread ht, in a record that
// shares the copies of owner (the record being run, or the first one made here, then the fan-out's
// own to let go at its end); false without memory.
[[gnu::noinline]] bool QueueHandler(const CallArgs& a, MLPtr mod, MLNotifyProc handler, void* ud, MLThreadPtr ht,
                                    long result, bool syncro, MLArgPtr& owner) {
    MLArgPtr rec;
    if (!owner) {
        rec = NewRecord(MLEventHANDLER, mod, a.to, a.action, a.entityID, a.entity, a.entityLen, a.keyID, a.param,
                        a.paramLen);
        if (rec) {
            owner = rec;
            AddRef(rec);  // the fan-out's own hold, let go at its end
        }
    } else {
        rec = NewSharingRecord(owner);
    }
    if (!rec) {
        Debug("MLCall : 3-Handler NO MEMORY.");
        return false;
    }
    rec->Type = MLEventHANDLER;
    rec->From = mod;
    rec->To = a.to;
    rec->ResCode = result;
    rec->Syncro = 0;
    rec->Handler = handler;
    rec->HandlerUD = ud;
    if (!Post(ht, rec, syncro && mod == a.from)) Release(rec);
    return true;
}

// The handlers of the class from entry `first` on, for the fan-out that began with copy v of
// the lists as found in sk. running is the queued record being run, or null after a direct call.
template <class Parts>
[[gnu::always_inline]] inline void RunHandlers(const Parts& a, long result, MLArgPtr running, bool syncro,
                                               SkeletonPtr sk, const HandlerView* v, int first) {
    MLPtr const to = a.To();
    // The list is read again before each entry, so that an entry added by a handler runs too:
    // from this thread's copy while the count says that no list changed since it was taken, so
    // that the fan-out of an update takes no lock.
    // The copy stays this thread's for its life: after a handler ran, only whether it still
    // holds this class at the current count is asked (a nested fan-out may have taken its slot).
    MLArgPtr owner = running;  // the record whose copies the handler records share
    for (int i = first;; ++i) {
        EntityMHandRec e;
        // A handler that moved the fibre to another thread (Windows) left the copy to that
        // thread's calls: this thread's own is asked.
        if constexpr (qvthread::kCallsMayMoveThreads) {
            if (i != 0) v = &SlotOf(to, a.EntityID());
        }
        if (i != 0 && !Holds(*v, to, sk, a.EntityID())) {
            // A handler that gave the callee another dictionary ends the fan-out: the lists now
            // follow that dictionary's classes, and the entity was made under the old one.
            if (MLSKOf(to) != sk) break;
            v = &ViewOf(to, sk, a.EntityID(), a.From());
        }
        if (i >= v->count) {  // never an entry without lists
            if (v->noLists) Debug("MLCall: 2-Handler che non esiste.");
            break;
        }
        if (i < kViewEntries)
            e = v->e[i];
        else if (!ReadEntry(to, v->pos, i, &e))
            break;
        if (!Takes(e)) continue;
        MLThreadPtr ht = ThreadOf(e.Mod);
        if (RunsHere(ht, to, a.From())) {
            // A business handler gets the parts found once for the call, without the adapter.
            if (IsBusiness(e))
                reinterpret_cast<NotifyEntityProc>(e.UD)(e.Mod->ID, to->ID, static_cast<EntityAction>(a.Action()),
                                                         a.EntityID(), a.Entity(), a.KeyID(), a.First(), a.Second());
            else
                e.Handler(e.Mod, to, a.Action(), a.EntityID(), a.Entity(), a.KeyID(), a.Param(), a.ParamLen(), result,
                          e.UD);
            continue;
        }
        if (!ht) {
            Debug("MLCall: handler from zombie %s skipped.", NameOf(e.Mod));
            continue;
        }
        if (!QueueHandler(a.Gather(), e.Mod, e.Handler, e.UD, ht, result, syncro, owner)) break;
    }
    if (owner != running) Release(owner);
}

// The class-handler fan-out after an action call whose action ran. running is the queued
// record being run, or null after a direct call.
template <class Parts>
[[gnu::always_inline]] inline void FanOut(const Parts& a, long result, MLArgPtr running, bool syncro) {
    MLPtr const to = a.To();
    if (ModuleTraceProcPtr trace = g_traceProc.load(std::memory_order_relaxed))
        trace(result, a.From()->ID, to->ID, static_cast<EntityAction>(a.Action()), a.EntityID(), a.Entity(),
              a.KeyID(), a.First(), a.Second());
    if (result != 0 && result != ML_NO_DIRECT_RESULT) return;
    SkeletonPtr const sk = MLSKOf(to);
    if (!sk) return;
    const HandlerView* v = &ViewOf(to, sk, a.EntityID(), a.From());
    if (v->pos < 0) {
        Debug("MLCall : 1-Handler che non esiste.");
        return;
    }
    RunHandlers(a, result, running, syncro, sk, v, 0);
}

// Whether m's recorded owner is the calling thread.
bool OwnedHere(MLPtr m) { return SameThread(OwnerOf(m), pthread_self()); }

// An answer come back to the pump: the caller's result procedure runs when this thread owns the
// caller, and the record is released either way.
void TakeAnswer(MLArgPtr rec) {
    MLPtr from = rec->From;
    if (OwnedHere(from) && from->Result)
        from->Result(from, rec->To, rec->Action, rec->EntityID, rec->Entity, rec->KeyID, rec->Param, rec->ParamLen,
                     rec->ResCode, nullptr);
    Release(rec);
}

// Runs the action of a queued call on its owner thread (whose record is thr) and answers it.
void RunQueuedCall(MLArgPtr rec, MLThreadPtr thr) {
    MLPtr to = rec->To;
    MLPtr from = rec->From;
    if (StatusOf(to) == MLStepEXIT) {
        // No answer: wake a synchronous caller so that it sees the callee gone.
        pthread_mutex_lock(&from->Mutx);
        pthread_cond_broadcast(&from->SyncCond);
        pthread_mutex_unlock(&from->Mutx);
        Release(rec);
        return;
    }
    rec->ResCode = to->Action(to, from, rec->Action, rec->EntityID, rec->Entity, rec->KeyID, rec->Param, rec->ParamLen);
    const MLThreadPtr fromThr = ThreadOf(from);
    if (!fromThr) {
        Debug("MLWaitCall: Call from zombie %s no response queued.", NameOf(from));
        Release(rec);
        return;
    }
    CallArgs a{from, to, rec->Action, rec->EntityID, rec->Entity, rec->EntityLen, rec->KeyID, rec->Param,
               rec->ParamLen, nullptr, nullptr};
    SplitParam(rec->Param, rec->ParamLen, &a.first, &a.second);
    FanOut(GatheredParts{a}, rec->ResCode, rec, rec->Syncro != 0);
    if (rec->Syncro) {
        // The answer slot is the record itself: mark it answered and wake the module's waiting
        // callers; each looks only at its own record. The caller holds its own reference, so a
        // caller that gave up leaves the record to be freed here.
        pthread_mutex_lock(&from->Mutx);
        rec->Syncro = kAnswered;
        pthread_cond_broadcast(&from->SyncCond);
        pthread_mutex_unlock(&from->Mutx);
        Release(rec);
        return;
    }
    // An answer due in this very queue (a caller that kept this thread's record but not its
    // ownership, as a removed module does) would read there as a new call to run: take it now.
    if (fromThr == thr) {
        TakeAnswer(rec);
        return;
    }
    if (!Post(fromThr, rec, false)) Release(rec);
}

// The synchronous caller's side: waits for its answer until the deadline.
long AwaitAnswer(MLPtr from, MLPtr to, MLArgPtr rec, MLAction action, void* entity, int entityLen) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    int ms = SyncDeadlineMs();
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    pthread_mutex_lock(&from->Mutx);
    while (rec->Syncro != kAnswered && StatusOf(to) != MLStepEXIT && ThreadOf(to) && ThreadOf(to)->queue) {
        if (pthread_cond_timedwait(&from->SyncCond, &from->Mutx, &deadline) == ETIMEDOUT) break;
    }
    bool answered = rec->Syncro == kAnswered;
    pthread_mutex_unlock(&from->Mutx);
    if (!answered) {
        Release(rec);  // the caller's hold; the callee's thread frees a late answer
        Debug("MLCall : SYNCRO CALL FAILED (%s %s %d %d)", NameOf(from), NameOf(to), static_cast<int>(action),
              AddressText(entity));
        return -1;
    }
    if (entity && entityLen > 0 && rec->Entity) std::memcpy(entity, rec->Entity, static_cast<size_t>(entityLen));
    long rc = rec->ResCode;
    Release(rec);
    return rc;
}

// A call whose callee runs on another thread: queued, and for a synchronous one awaited.
[[gnu::noinline]] long CallQueued(const CallArgs& a, MLCallType Flags, void* UserData) {
    MLPtr const From = a.from;
    MLPtr const To = a.to;
    MLEvent type = (Flags & ML_CALL_REQ) ? MLEventREQ : (Flags & ML_CALL_RES) ? MLEventRES : MLEventCALL;
    bool syncro = (Flags & ML_CALL_SYNCRO) && type == MLEventCALL && ThreadOf(From);
    MLArgPtr rec = NewRecord(type, From, To, a.action, a.entityID, a.entity, a.entityLen, a.keyID, a.param, a.paramLen);
    if (!rec) return ML_CALL_REFUSED;
    if (type == MLEventRES) {
        rec->ResCode = 0;
        rec->UserData = UserData;
    }
    rec->Syncro = syncro ? 1 : 0;
    if (syncro) AddRef(rec);  // the caller's own hold: its answer slot outlives the callee's run
    if (!Post(ThreadOf(To), rec, false)) {
        if (syncro) Release(rec);
        Release(rec);
        return ML_CALL_REFUSED;
    }
    if (!syncro) return type == MLEventCALL ? ML_NO_DIRECT_RESULT : 0;
    long rc = AwaitAnswer(From, To, rec, a.action, a.entity, a.entityLen);
    return rc == ML_NO_RESULT_NO_HANDLERS ? ML_NO_DIRECT_RESULT : rc;
}

// MLCall once its caller is known (never null) and its block's parts found: run here when the
// callee is static or owned by the caller's thread, queued otherwise.
template <class Parts>
[[gnu::always_inline]] inline long CallWith(const Parts& a, MLCallType Flags, void* UserData) {
    MLPtr const From = a.From();
    MLPtr const To = a.To();
    if (!To) {
        Debug("MLCall: Parametri scorretti From<%s> To<%s>.", NameOf(From), kNoName);
        return ML_CALL_REFUSED;
    }
    if (!To->Action) {
        Debug("MLCall: Il modulo %s non ha una funzione per gestire le entita'.", NameOf(To));
        return ML_CALL_REFUSED;
    }
    switch (RoadOf(From, To)) {
        case Road::kRefused: return ML_CALL_REFUSED;
        case Road::kQueued: return CallQueued(a.Gather(), Flags, UserData);
        case Road::kDirect: break;
    }
    long rc;
    if (Flags & ML_CALL_REQ) {
        rc = To->Req ? To->Req(To, From, a.Action(), a.EntityID(), a.Entity(), a.KeyID(), a.Param(), a.ParamLen())
                     : ML_CALL_REFUSED;
    } else if (Flags & ML_CALL_RES) {
        rc = To->Res ? To->Res(To, From, a.Action(), a.EntityID(), a.Entity(), a.KeyID(), a.Param(), a.ParamLen(), 0,
                               UserData)
                     : ML_CALL_REFUSED;
    } else {
        rc = To->Action(To, From, a.Action(), a.EntityID(), a.Entity(), a.KeyID(), a.Param(), a.ParamLen());
        FanOut(a, rc, nullptr, false);
    }
    return rc == ML_NO_RESULT_NO_HANDLERS ? ML_NO_DIRECT_RESULT : rc;
}

}  // namespace

std::atomic<unsigned long> g_callFactsGen{1};

void SetSyncDeadlineForTest(int ms) { g_syncDeadlineMs.store(ms > 0 ? ms : ML_SYNC_DEADLINE_MS); }
int SyncDeadlineMs() { return g_syncDeadlineMs.load(); }

MLArgPtr NewRecord(MLEvent type, MLPtr from, MLPtr to, MLAction action, long entityID, const void* entity,
                   int entityLen, long keyID, const void* param, int paramLen) {
    size_t elen = entity && entityLen > 0 ? static_cast<size_t>(entityLen) : 0;
    size_t plen = param && paramLen > 0 ? static_cast<size_t>(paramLen) : 0;
    size_t head = RoundUp(sizeof(MLArgDesc));
    auto* raw = static_cast<char*>(std::malloc(head + RoundUp(elen) + plen));
    if (!raw) return nullptr;
    auto* rec = reinterpret_cast<MLArgPtr>(raw);
    g_liveRecords.fetch_add(1, std::memory_order_relaxed);
    std::memset(rec, 0, sizeof(MLArgDesc));
    rec->Type = type;
    rec->From = from;
    rec->To = to;
    rec->Action = action;
    rec->EntityID = entityID;
    rec->EntityLen = entityLen;
    rec->KeyID = keyID;
    rec->ParamLen = paramLen;
    rec->ResCode = -1;
    rec->numlink = 1;
    rec->freable = 1;
    if (elen) {
        rec->Entity = raw + head;
        std::memcpy(rec->Entity, entity, elen);
    }
    if (plen) {
        rec->Param = raw + head + RoundUp(elen);
        std::memcpy(rec->Param, param, plen);
    }
    return rec;
}

MLArgPtr NewSharingRecord(MLArgPtr owner) {
    auto* rec = static_cast<MLArgPtr>(std::malloc(sizeof(MLArgDesc)));
    if (!rec) return nullptr;
    g_liveRecords.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(g_refMutex);  // the owner's count may be changing elsewhere
    *rec = *owner;
    rec->numlink = 1;
    rec->freable = 1;
    rec->ref = owner;
    ++owner->numlink;
    return rec;
}

long LiveRecords() { return g_liveRecords.load(); }

void AddRef(MLArgPtr rec) {
    std::lock_guard<std::mutex> lock(g_refMutex);
    ++rec->numlink;
}

void Release(MLArgPtr rec) {
    while (rec) {
        MLArgPtr owner;
        {
            std::lock_guard<std::mutex> lock(g_refMutex);
            if (--rec->numlink > 0) return;
            owner = rec->ref;
        }
        std::free(rec);
        g_liveRecords.fetch_sub(1, std::memory_order_relaxed);
        rec = owner;
    }
}

namespace {
// A queue signal noted while the queue's lock was held, for the host's signal procedure to run
// after it: the procedure may then use the queue (count it, call, pump) like any host code.
struct PendingSignal {
    PTQ_PPtr q;
    PTQ_PSignalTypeEnum who;
    int n;
    void* ud;
    bool set;
};
thread_local PendingSignal tPendingSignal{};

// Deliveries of the signal procedure under way, so that MLSetSignal can wait for those that may
// run the procedure it replaced. Each MLSetSignal moves the epoch; a delivery counts itself in
// the word of its epoch's parity: its low field counts deliveries under way, its middle field
// those of them whose thread is itself inside MLSetSignal. A setter waits for neither its own
// thread's deliveries nor those: two procedures replacing themselves at once on two threads would
// otherwise wait for each other. A setter that gave up on a word's deliveries (one left by
// longjmp never leaves) writes them off: it empties the count and moves the word's generation, and
// a delivery leaves only the generation it entered, so no later setter waits for it again.
std::atomic<unsigned long> g_signalEpoch{0};
std::atomic<std::uint64_t> g_deliveries[2] = {0, 0};
constexpr int kFieldBits = 24;
constexpr std::uint64_t kFieldMask = (std::uint64_t{1} << kFieldBits) - 1;
constexpr std::uint64_t kInSetter = std::uint64_t{1} << kFieldBits;
constexpr int kGenerationShift = 2 * kFieldBits;
thread_local int tDelivering[2] = {0, 0};  // this thread's deliveries under way, per parity

std::uint64_t UnderWay(std::uint64_t w) { return w & kFieldMask; }
std::uint64_t InSetters(std::uint64_t w) { return (w >> kFieldBits) & kFieldMask; }
std::uint64_t Generation(std::uint64_t w) { return w >> kGenerationShift; }

// One delivery leaves the word of parity p, unless it was written off since it entered.
void LeaveDeliveries(unsigned p, std::uint64_t generation) {
    std::uint64_t w = g_deliveries[p].load();
    while (Generation(w) == generation && !g_deliveries[p].compare_exchange_weak(w, w - 1)) {
    }
}

void RunPendingSignal() {
    if (!tPendingSignal.set) return;
    const PendingSignal s = tPendingSignal;
    tPendingSignal.set = false;
    unsigned p = 0;
    std::uint64_t generation = 0;
    for (;;) {
        const unsigned long e = g_signalEpoch.load();
        p = static_cast<unsigned>(e & 1);
        generation = Generation(g_deliveries[p].fetch_add(1));
        if (g_signalEpoch.load() == e) break;  // else a setter may have missed it: count again
        LeaveDeliveries(p, generation);
    }
    ++tDelivering[p];
    if (PTQ_PExtSignalFun f = g_signalProc.load()) f(s.q, s.who, s.n, s.ud);
    --tDelivering[p];
    LeaveDeliveries(p, generation);
}

// Empties the count of the word of parity p (last read as w) and moves its generation; the setters'
// field stays, each setter taking out its own share as it ends.
void WriteOff(unsigned p, std::uint64_t w) {
    for (;;) {
        const std::uint64_t next = ((Generation(w) + 1) << kGenerationShift) | (w & (kFieldMask << kFieldBits));
        if (g_deliveries[p].compare_exchange_weak(w, next)) return;
    }
}

// Waits until no delivery counted under the epoch `before` runs, but for those of this thread and
// of threads inside MLSetSignal; at most the synchronous deadline, against a procedure that never
// returns, whose delivery is then written off.
void AwaitDeliveriesOf(unsigned long before) {
    const unsigned p = static_cast<unsigned>(before & 1);
    const std::uint64_t mine[2] = {kInSetter * static_cast<unsigned>(tDelivering[0]),
                                   kInSetter * static_cast<unsigned>(tDelivering[1])};
    for (unsigned q = 0; q < 2; ++q) g_deliveries[q].fetch_add(mine[q]);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(SyncDeadlineMs());
    for (int spins = 0;; ++spins) {
        std::uint64_t w = g_deliveries[p].load();
        // At most: a setter's own deliveries written off meanwhile stay in its field until it ends.
        if (UnderWay(w) <= InSetters(w)) break;
        if (std::chrono::steady_clock::now() > give_up) {
            Debug("MLSetSignal: the replaced signal procedure still runs on another thread");
            WriteOff(p, w);
            break;
        }
        if (spins < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    for (unsigned q = 0; q < 2; ++q) g_deliveries[q].fetch_sub(mine[q]);
}

// The queue's own write and read, the same for every queue PTQ_POpen makes; kept by the first
// thread record's queue, before any queue is shared.
PTQ_PWriteFun g_queueWrite = nullptr;
PTQ_PReadFun g_queueRead = nullptr;

// A write or read of a thread record's queue, by the manager or by a host through PTQ_PWrite and
// PTQ_PRead on any thread, runs the signal it noted once the queue's lock is released.
int WriteThenSignal(PTQ_PPtr q, void* msg, size_t len, int timeout, int lifo) {
    const int r = g_queueWrite(q, msg, len, timeout, lifo);
    RunPendingSignal();
    return r;
}
int ReadThenSignal(PTQ_PPtr q, void** msg, size_t* len, void* buf, int timeout) {
    const int r = g_queueRead(q, msg, len, buf, timeout);
    RunPendingSignal();
    return r;
}
}  // namespace

void DeliverSignalsAfterUnlock(PTQ_PPtr q) {
    static const bool kept = [q] {
        g_queueWrite = q->write;
        g_queueRead = q->read;
        return true;
    }();
    (void)kept;
    q->write = WriteThenSignal;
    q->read = ReadThenSignal;
}

bool Post(MLThreadPtr thr, MLArgPtr rec, bool head) {
    if (!thr || !thr->queue) return false;
    return PTQ_PWrite(thr->queue, rec, sizeof(MLArgDesc), Config().sendWait.load(std::memory_order_relaxed),
                      head ? 1 : 0) == 0;
}

bool IsSignalledQueue(PTQ_PPtr q) { return q && q == g_signalQueue.load(); }

}  // namespace ml

using namespace ml;

namespace {

// A record call off the short road: its modules looked up again when the record's are stale,
// the entity's length found when it gives none, and everything decided.
[[gnu::noinline]] long CallRecord(MLCallRec& call) {
    MLPtr from = call.From;
    MLPtr to = call.To;
    if (!from || !to || call.ModulesAt != g_modulesGeneration.load(std::memory_order_acquire)) {
        from = FindByID(call.MyModuleID);
        to = FindByID(call.ModuleID);
    }
    const long len = call.EntityLen != 0 ? call.EntityLen : ClassSize(to, call.EntityID);
    if (len == 0) return -1;
    call.Len = sizeof call.First;
    return CallWith(RecordParts{call, from ? from : Dummy(), to, static_cast<int>(len)},
                    static_cast<MLCallType>(call.Flags), nullptr);
}

// The end of a record call on the short road once host code changed what it was decided by, or
// the action gave another result than 0: the fan-out whole (first 0), or from entry `first` on
// of the lists as found in sk; then the call's answer.
[[gnu::noinline]] long FinishRecordCall(MLCallRec& call, long result, SkeletonPtr sk, int first) {
    const RecordParts a{call, call.From, call.To, static_cast<int>(call.EntityLen)};
    if (first == 0)
        FanOut(a, result, nullptr, false);
    else
        RunHandlers(a, result, nullptr, false, sk, &SlotOf(call.To, call.EntityID), first);
    return result == ML_NO_RESULT_NO_HANDLERS ? ML_NO_DIRECT_RESULT : result;
}

}  // namespace

long MLCallModuleRec(MLCallRec& call) {
    static_assert(offsetof(MLCallRec, First) == offsetof(MLCallRec, Len) + sizeof(MLParamLenWord) &&
                      offsetof(MLCallRec, Second) == offsetof(MLCallRec, First) + sizeof call.First,
                  "the record holds the parameter block as one run of bytes");
    MLPtr const from = call.From;
    MLPtr const to = call.To;
    const unsigned long gen = g_callFactsGen.load(std::memory_order_acquire);
    const HandlerView& v = SlotOf(to, call.EntityID);
    // The short road: the record's modules are current, a plain call from its caller to this
    // class of its callee was decided at the current count, and the entity's length is given.
    if (v.fastFrom != from || v.to != to || v.entityID != call.EntityID || v.gen != gen ||
        v.modulesAt != call.ModulesAt || call.EntityLen == 0 || (call.Flags & (ML_CALL_REQ | ML_CALL_RES)) != 0)
        [[unlikely]]
        return CallRecord(call);
    // Copied before host code runs: it may take this slot for another class.
    MLActionProc const action = v.action;
    const NotifyEntityProc proc = v.first;
    MLPtr const mod = v.firstMod;
    SkeletonPtr const sk = v.sk;
    call.Len = sizeof call.First;
    const long rc = action(to, from, static_cast<MLAction>(call.EA), call.EntityID, call.Entity, call.KeyID,
                           &call.Len, RecordParts::kBlockLen);
    // The action was host code: what was decided holds only while the count stays (so the callee
    // keeps its dictionary pointer, not null) and the dictionary stays. Any other result than 0
    // takes the whole fan-out too, which decides by it. The callee is read from the record again
    // rather than kept across the call.
    if (rc != 0 || g_callFactsGen.load(std::memory_order_acquire) != gen || *call.To->SK != sk) [[unlikely]]
        return FinishRecordCall(call, rc, sk, 0);
    if (proc) {
        proc(mod->ID, call.To->ID, call.EA, call.EntityID, call.Entity, call.KeyID, call.First, call.Second);
        // One the handler added runs too.
        if (g_callFactsGen.load(std::memory_order_acquire) != gen) [[unlikely]]
            return FinishRecordCall(call, 0, sk, 1);
    }
    return 0;
}

extern "C" {

long MLCall(MLPtr From, MLPtr To, MLAction Action, long EntityID, void* Entity, int EntityLen, long KeyID, void* Param,
            int ParamLen, MLCallType Flags, void* UserData) {
    CallArgs a{From ? From : Dummy(), To, Action, EntityID, Entity, EntityLen, KeyID, Param, ParamLen, nullptr, nullptr};
    SplitParam(Param, ParamLen, &a.first, &a.second);
    return CallWith(GatheredParts{a}, Flags, UserData);
}

int MLWaitCall(int Timeout) {
    MLThreadPtr thr = CurrentThread();
    if (!thr || !thr->queue) return 1;
    void* msg = nullptr;
    size_t len = 0;
    if (PTQ_PRead(thr->queue, &msg, &len, nullptr, Timeout) != 0) return 1;
    if (len != sizeof(MLArgDesc)) {
        Debug("MLWaitCall: PTQ_PRead (%d/%d) ?!?", static_cast<int>(len), static_cast<int>(sizeof(MLArgDesc)));
        return 1;
    }
    auto* rec = static_cast<MLArgPtr>(msg);
    MLPtr to = rec->To;
    MLPtr from = rec->From;
    // A notice, request, response or handler record runs only for a module whose thread record
    // this still is: one posted to a removed module of an ended thread, whose record a later
    // thread took, is dropped rather than run there.
    const MLPtr runsFor = rec->Type == MLEventHANDLER ? from : to;
    if (rec->Type != MLEventCALL && (!runsFor || ThreadOf(runsFor) != thr)) {
        Release(rec);
        return 0;
    }
    switch (rec->Type) {
        case MLEventCALL:
            // A call whose callee this thread owns is run; anything else is an answer coming back.
            if (OwnedHere(to))
                RunQueuedCall(rec, thr);
            else
                TakeAnswer(rec);
            return 0;
        case MLEventSTATUS:
            Debug("MLWaitCall: STATUS");
            RunStatusNotice(rec);
            break;
        case MLEventHANDLER:
            if (rec->Handler)
                rec->Handler(from, to, rec->Action, rec->EntityID, rec->Entity, rec->KeyID, rec->Param, rec->ParamLen,
                             rec->ResCode, rec->HandlerUD);
            break;
        case MLEventREQ:
            if (to->Req) to->Req(to, from, rec->Action, rec->EntityID, rec->Entity, rec->KeyID, rec->Param, rec->ParamLen);
            break;
        case MLEventRES:
            if (to->Res)
                to->Res(to, from, rec->Action, rec->EntityID, rec->Entity, rec->KeyID, rec->Param, rec->ParamLen,
                        rec->ResCode, rec->UserData);
            break;
        default:
            break;
    }
    Release(rec);
    return 0;
}

int MLCheck(int Timeout, void* Thr) {
    if (!KeyReady()) return -1;
    auto* thr = Thr ? static_cast<MLThreadPtr>(Thr) : CurrentThread();
    if (!thr || !thr->queue) return -1;
    int n = 0;
    if (PTQ_PCountTimeOut(&n, thr->queue, Timeout) != 0) return -1;
    return n;
}

void* MLGetObscure(void) { return CurrentThread(); }

int MLSetHandler(MLPtr This, MLPtr Target, long EntityID, MLNotifyProc Handler, void* UserData) {
    if (!This || !Target) return 1;
    SkeletonPtr sk = Target->SK ? *Target->SK : nullptr;
    if (!sk) {
        Debug("MLSetHandler : il modulo (%d %s) non possiede dati.", static_cast<int>(Target->ID), NameOf(Target));
        return 1;
    }
    long pos = SKFindObjPos(sk, EntityID);
    if (pos < 0) {
        Debug("MLSetHandler : il modulo (%d %s) non possiede l'entita %d.", static_cast<int>(Target->ID),
              NameOf(Target), static_cast<int>(EntityID));
        return 1;
    }
    pthread_mutex_lock(&Target->Mutx);
    bool ok = pos < Target->NumEH || ResizeHandlerLists(Target, static_cast<int>(sk->NumObjs));
    if (ok && pos < Target->NumEH) {
        EntityHandlerRec& list = Target->EH[pos];
        int i = 0;
        while (i < list.NumHandlers && list.MH[i].Mod != This) ++i;
        if (i == list.NumHandlers) {
            auto* mh = static_cast<EntityMHandPtr>(
                std::realloc(list.MH, static_cast<size_t>(list.NumHandlers + 1) * sizeof(EntityMHandRec)));
            if (mh) {
                list.MH = mh;
                list.MH[list.NumHandlers++].Mod = This;
            } else {
                ok = false;
            }
        }
        if (ok) {
            list.MH[i].Handler = Handler;
            list.MH[i].UD = UserData;
            NoteCallFactsChanged();
        }
    } else {
        ok = false;
    }
    pthread_mutex_unlock(&Target->Mutx);
    if (!ok) {
        Debug("MLSetHandler: NO MEMORY.");
        return 1;
    }
    return 0;
}

int MLExtendSK(MLPtr This, int howmany) {
    if (!This || !This->SK || !*This->SK) return 1;
    int n = static_cast<int>((*This->SK)->NumObjs);
    pthread_mutex_lock(&This->Mutx);
    bool ok = ResizeHandlerLists(This, n);
    if (ok) {
        int first = std::max(0, n - std::max(0, howmany));
        for (int i = first; i < n; ++i) {
            std::free(This->EH[i].MH);
            This->EH[i].MH = nullptr;
            This->EH[i].NumHandlers = 0;
        }
        NoteCallFactsChanged();
    }
    pthread_mutex_unlock(&This->Mutx);
    ForgetPositionCache(This);
    return 0;
}

int MLExport(MLPtr This, MLPtr Target, long EntityID, int Mode, char* Path) {
    if (!This || !Target) {
        Debug("MLExport: Parametri scorretti.");
        return 1;
    }
    SkeletonPtr src = This->SK ? *This->SK : nullptr;
    if (!src) {
        Debug("MLExport: il modulo %s non possiede dati.", NameOf(This));
        return 1;
    }
    SkeletonPtr dst = Target->SK ? *Target->SK : nullptr;
    ObjPtr present = dst ? SKFindObj(dst, nullptr, EntityID) : nullptr;
    if (present && present->UPD != 0) {
        Debug("MLExport: il modulo %s possiede gia l'entita %d.", NameOf(Target), static_cast<int>(EntityID));
        return 1;
    }
    ObjPtr obj = SKFindObj(src, nullptr, EntityID);
    if (!obj) {
        Debug("MLExport: il modulo %s non possiede l'entita %d.", NameOf(This), static_cast<int>(EntityID));
        return 1;
    }
    pthread_mutex_lock(&Target->Mutx);
    if (!Target->SK || AddObj2Skeleton(src, obj, Target->SK) != 0) {
        pthread_mutex_unlock(&Target->Mutx);
        Debug("MLExport: errore interno 2 (AddObj2Skeleton failed).");
        return 1;
    }
    bool grown = ResizeHandlerLists(Target, static_cast<int>((*Target->SK)->NumObjs));
    pthread_mutex_unlock(&Target->Mutx);
    if (!grown) {
        Debug("MLExport: errore interno 1 (NO MEMORY).");
        return 1;
    }
    ForgetPositionCache(Target);

    // The block: first-part length 8, the mode, then the path pointer, zeros after it.
    MLParamLenWord block[8] = {};
    block[0] = static_cast<MLParamLenWord>(sizeof(MLParamLenWord));
    block[1] = static_cast<MLParamLenWord>(Mode);
    std::memcpy(&block[2], &Path, sizeof Path);
    MLCall(This, Target, MLEXP, EntityID, nullptr, 0, 0, block, static_cast<int>(sizeof block), ML_CALL_SYNCRO,
           nullptr);
    return 0;
}

int MLCount(MLPtr m) {
    const MLThreadPtr thr = m ? ThreadOf(m) : nullptr;
    if (!thr || !thr->queue) return -1;
    int n = 0;
    if (PTQ_PCount(&n, thr->queue) != 0) return -1;
    return n;
}

namespace {
// Runs under the queue's lock: the host's procedure is only noted, and runs once the queue's write
// or read has returned (DeliverSignalsAfterUnlock), on the thread that wrote or read.
void SignalRelay(PTQ_PPtr q, PTQ_PSignalTypeEnum who, int n, void* ud) {
    if (g_signalProc.load() && q == g_signalQueue.load()) tPendingSignal = PendingSignal{q, who, n, ud, true};
}
}  // namespace

int MLSetSignal(PTQ_PExtSignalFun signalproc) {
    MLThreadPtr thr = CurrentThread();
    if (!thr || !thr->queue) return 1;
    g_signalProc.store(signalproc);
    g_signalQueue.store(thr->queue);
    PTQ_PSetSignal(thr->queue, SignalRelay, PTQ_PSignalForBoth, 0, nullptr);
    AwaitDeliveriesOf(g_signalEpoch.fetch_add(1));
    return 0;
}

int MLGetQueueStatistics(MLQueueStatsPtr stats) {
    MLThreadPtr thr = CurrentThread();
    if (!stats || !thr || !thr->queue) return 1;
    unsigned int numelem = 0, maxnum = 0, numread = 0, numwrite = 0;
    long maxtime = 0;
    double avg = 0;
    PTQ_PStatistic(thr->queue, &numelem, &maxnum, nullptr, nullptr, &numread, &numwrite, &maxtime, nullptr, &avg,
                   nullptr, nullptr, nullptr, nullptr);
    stats->NumElemInQueue = static_cast<int>(numelem);
    stats->MaxNumElemInQueue = static_cast<int>(maxnum);
    stats->NumReads = static_cast<int>(numread);
    stats->NumWrites = static_cast<int>(numwrite);
    stats->MaxPermanenceTime = static_cast<int>(maxtime);
    stats->AvgPermanenceTime = avg;
    return 0;
}

void MLSetFlowControlProc(FlowControlProcPtr Proc) { g_flowControl.store(Proc); }

long MLFC(MLFCAction fca, ExportMode mode, long MyModuleID, long ModuleID, EntityAction action, long EntityID,
          void* Entity, long KeyID, LTUD* part1, LTUD* part2) {
    FlowControlProcPtr p = g_flowControl.load();
    return p ? p(fca, mode, MyModuleID, ModuleID, action, EntityID, Entity, KeyID, part1, part2) : 0;
}

}
