// A module's later answer or close given on a thread other than the pump's. Checking who it goes
// to reads the transport's connections and sending it writes their queues, which are the pump's
// alone: so it is copied (its envelope and the object after it), queued, and given to the engine
// again by the pump at the start of its next pass, in the order given. The caller is not held: it
// learns that the answer was taken, never how its send went.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "GCInternal.h"
#include "MLHooks.h"
#include "QVDT.h"

namespace hipx {

namespace {

// One answer waiting, its bytes after it.
struct Waiting {
    Waiting* next;
    long callee, caller;
    EntityAction action;
    long entityID, keyID;
    // The first four words of both parameter parts, as a call through the module manager passes them.
    LTUD first[4], second[4];
};

// The answers waiting past which a module's thread waits for the pump (up to RoomWait), so that
// a module answering faster than the pump sends holds no more than this. Under Mutex.
constexpr size_t kBound = 65536;
constexpr std::chrono::milliseconds kRoomWait{10000};
size_t Bound = kBound;
std::chrono::milliseconds RoomWait = kRoomWait;

std::mutex Mutex;
std::condition_variable Room;
Waiting* Head = nullptr;
Waiting* Tail = nullptr;
size_t Count = 0;
// Read without the lock by every pass: nothing to do is one load.
std::atomic<size_t> Queued{0};

// The size of an object of class cls as the caller made it: by its own dictionary, else by the
// first module's that has the class; 0 when none has it.
size_t ObjectSize(long caller, unsigned long cls) {
    SkeletonPtr sk = MLGetModuleData(caller);
    ObjPtr o = sk != nullptr ? SKFindObj(sk, nullptr, static_cast<long>(cls)) : nullptr;
    if (o == nullptr && (sk = GCFindParentSkeleton(static_cast<long>(cls))) != nullptr)
        o = SKFindObj(sk, nullptr, static_cast<long>(cls));
    return o != nullptr ? static_cast<size_t>(o->ObjSize) : 0;
}

// The envelope's size and the class of the object after it (0: none).
struct Shape {
    size_t envelope;
    unsigned long body;
};
bool ShapeOf(long EntityID, const void* Entity, Shape* s) {
    switch (EntityID) {
        case GC_QUERY_RES_ID: *s = {sizeof(GC_QUERY_RESRec), 0}; return true;
        case GC_QUERY_EOQ_ID: *s = {sizeof(GC_QUERY_EOQRec), 0}; return true;
        case GC_QUERY_DESTROY_RES_ID: *s = {sizeof(GC_QUERY_DESTROY_RESRec), 0}; return true;
        case GC_CHANGE_PWD_RES_ID: *s = {sizeof(GC_CHANGE_PWD_RESRec), 0}; return true;
        case GC_QUERY_ROW_ID:
            *s = {sizeof(GC_QUERY_ROWRec), static_cast<const GC_QUERY_ROWRec*>(Entity)->SIB.ClassID};
            return true;
        case GC_QUERY_ROW_EXT_ID:
            *s = {sizeof(GC_QUERY_ROW_EXTRec), static_cast<const GC_QUERY_ROW_EXTRec*>(Entity)->SIB.ClassID};
            return true;
        case GC_TRANS_STATUS_RES_ID:
            *s = {sizeof(GC_TRANS_STATUS_RESRec), static_cast<const GC_TRANS_STATUS_RESRec*>(Entity)->SIB.ResClassID};
            return true;
        case GC_CLOSE_TRANS_ID:
            *s = {sizeof(GC_CLOSE_TRANSRec), static_cast<const GC_CLOSE_TRANSRec*>(Entity)->ResClassID};
            return true;
        default: return false;
    }
}

// Takes the whole chain waiting now; what comes meanwhile waits for the next pass, so a module
// that answers without pause never keeps the pump in one pass.
Waiting* TakeAll() {
    const std::lock_guard<std::mutex> hold(Mutex);
    Waiting* all = Head;
    Head = Tail = nullptr;
    Count = 0;
    Queued.store(0, std::memory_order_relaxed);
    Room.notify_all();
    return all;
}

}  // namespace

bool HandedToThePump(long EntityID) {
    switch (EntityID) {
        case GC_QUERY_RES_ID:
        case GC_QUERY_ROW_ID:
        case GC_QUERY_ROW_EXT_ID:
        case GC_QUERY_EOQ_ID:
        case GC_QUERY_DESTROY_RES_ID:
        case GC_TRANS_STATUS_RES_ID:
        case GC_CHANGE_PWD_RES_ID:
        case GC_CLOSE_TRANS_ID:
            // Before the transport starts there is no pump, and nothing to send on either.
            return DTOnPumpThread() == 0;
        default:
            return false;
    }
}

long HandToThePump(long callee, long caller, EntityAction action, long EntityID, const void* Entity, long KeyID,
                   const LTUD* first, const LTUD* second) {
    Shape shape{};
    if (Entity == nullptr || !ShapeOf(EntityID, Entity, &shape)) return -1;
    size_t objLen = 0;
    if (shape.body != 0 && (objLen = ObjectSize(caller, shape.body)) == 0) {
        // Its send would have failed for the same reason: no module knows the object's class.
        Trace(TFEWarning, "ANSWER REFUSED: CLASS %lu OF THE OBJECT IN ENTITY %ld IS NOWHERE KNOWN", shape.body, EntityID);
        return -1;
    }
    auto* w = static_cast<Waiting*>(std::malloc(sizeof(Waiting) + shape.envelope + objLen));
    if (w == nullptr) {
        Trace(TFEWarning, "ANSWER REFUSED: NO MEMORY TO HAND ENTITY %ld TO THE PUMP", EntityID);
        return -1;
    }
    *w = Waiting{nullptr, callee, caller, action, EntityID, KeyID, {}, {}};
    if (first != nullptr) std::memcpy(w->first, first, sizeof w->first);
    if (second != nullptr) std::memcpy(w->second, second, sizeof w->second);
    std::memcpy(w + 1, Entity, shape.envelope + objLen);
    {
        std::unique_lock<std::mutex> hold(Mutex);
        if (!Room.wait_for(hold, RoomWait, [] { return Count < Bound; })) {
            const size_t bound = Bound;
            const auto waited = RoomWait;
            hold.unlock();
            std::free(w);
            Trace(TFEWarning, "ANSWER REFUSED: %zu ANSWERS STILL WAIT FOR THE PUMP AFTER %lld ms", bound,
                  static_cast<long long>(waited.count()));
            return -1;
        }
        (Tail != nullptr ? Tail->next : Head) = w;
        Tail = w;
        Count++;
        Queued.store(Count, std::memory_order_relaxed);
    }
    // Taken: the handlers of the class run with it on the pump, not here.
    return ML_NO_RESULT_NO_HANDLERS;
}

void RunHandedAnswers() {
    if (Queued.load(std::memory_order_relaxed) == 0) return;
    for (Waiting* w = TakeAll(); w != nullptr;) {
        Waiting* const next = w->next;
        // As the module gave it, so that the handlers of its class see it too; the call is host
        // code, which may stop the network: the rest then go nowhere.
        // A self-call of the engine was allowed where it was made.
        if (w->caller == w->callee) GCSetCallMeOK(1);
        MLExtCallModule(w->caller, w->callee, w->action, w->entityID, w + 1, w->keyID, w->first, w->second);
        std::free(w);
        w = next;
    }
}

void DropHandedAnswers() {
    size_t n = 0;
    for (Waiting* w = TakeAll(); w != nullptr; n++) {
        Waiting* const next = w->next;
        std::free(w);
        w = next;
    }
    if (n != 0) Trace(TFEWarning, "ANSWER DROPPED: %zu ANSWERS GIVEN ON OTHER THREADS, THE NETWORK STOPPED", n);
}

void SetHandOverBoundForTest(size_t bound, long waitMs) {
    const std::lock_guard<std::mutex> hold(Mutex);
    Bound = bound != 0 ? bound : kBound;
    RoomWait = waitMs > 0 ? std::chrono::milliseconds(waitMs) : kRoomWait;
}

size_t AnswersAwaitingThePump() { return Queued.load(std::memory_order_relaxed); }

}  // namespace hipx
