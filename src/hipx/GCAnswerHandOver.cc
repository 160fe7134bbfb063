// The gate's queue: a call of an engine procedure made on a thread that does not hold the pump.
// What the engine does reads the transport's connections, its users and its tables and writes the
// connections' queues, which only the pump's holder may touch: so the call is copied (its
// arguments, the record and the object after it), queued, and made again by the pump at the start
// of its next pass (or by the next call that takes the pump on the pumping thread), in the order
// given. The caller is not held: it learns that the call was taken, never how it went. Nobody ever
// waits here: a giver that waited might hold what the pump's run of a handed call needs, or be the
// pumping thread itself. Past the bound a call is refused at once. Only while the network runs:
// the pump hands nothing on before it starts or after it stops, so a call given then is refused.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "GCInternal.h"
#include "MLHooks.h"
#include "QVDT.h"

namespace hipx {

namespace {

// One call waiting, its bytes after it.
struct Waiting {
    Waiting* next;
    HandedCall call;
};

// The calls and the bytes of their copies that may wait, past which a call is refused at once:
// what a module calling faster than the pump runs may hold, and what a pass, which runs all that
// waits, runs before it serves its connections. Under Mutex.
size_t Bound = kHandOverBound;
size_t ByteBound = kHandOverBytes;

std::mutex Mutex;
Waiting* Head = nullptr;
Waiting* Tail = nullptr;
size_t Count = 0;
size_t Bytes = 0;
// Read without the lock by every pass: nothing to do is one load.
std::atomic<size_t> Queued{0};
// Whether the network runs, so that a pass will take what is queued. Under Mutex.
bool Open = false;

// The size of an object of class cls as the caller made it: by its own dictionary, else by the
// first module's that has the class; 0 when none has it.
size_t ObjectSize(long caller, unsigned long cls) {
    SkeletonPtr sk = MLGetModuleData(caller);
    ObjPtr o = sk != nullptr ? SKFindObj(sk, nullptr, static_cast<long>(cls)) : nullptr;
    if (o == nullptr && (sk = GCFindParentSkeleton(static_cast<long>(cls))) != nullptr)
        o = SKFindObj(sk, nullptr, static_cast<long>(cls));
    return o != nullptr ? static_cast<size_t>(o->ObjSize) : 0;
}

// Takes the whole chain waiting now; what comes meanwhile waits for the next pass, so a module
// that answers without pause never keeps the pump in one pass.
Waiting* TakeAll() {
    const std::lock_guard<std::mutex> hold(Mutex);
    Waiting* all = Head;
    Head = Tail = nullptr;
    Count = 0;
    Bytes = 0;
    Queued.store(0, std::memory_order_relaxed);
    return all;
}

}  // namespace

// What the lines name: the procedure, else the envelope's class.
struct What {
    char text[64];
    explicit What(const HandedCall& call) {
        if (call.name != nullptr)
            std::snprintf(text, sizeof text, "%s", call.name);
        else
            std::snprintf(text, sizeof text, "ENTITY %ld", call.entityID);
    }
};

long HandToThePump(const HandedCall& call, const void* record, const HandedShape& shape) {
    if (record == nullptr && (shape.record != 0 || shape.objectClass != 0)) return -1;
    size_t objLen = 0;
    if (shape.objectClass != 0 && (objLen = ObjectSize(call.caller, shape.objectClass)) == 0) {
        // Its send would have failed for the same reason: no module knows the object's class.
        Trace(TFEWarning, "CALL REFUSED: CLASS %lu OF THE OBJECT IN %s IS NOWHERE KNOWN", shape.objectClass,
              What(call).text);
        return -1;
    }
    const size_t size = sizeof(Waiting) + shape.record + objLen;
    auto* w = static_cast<Waiting*>(std::malloc(size));
    if (w == nullptr) {
        Trace(TFEWarning, "CALL REFUSED: NO MEMORY TO HAND %s TO THE PUMP", What(call).text);
        return -1;
    }
    *w = Waiting{nullptr, call};
    w->call.hasRecord = record != nullptr;
    if (shape.record + objLen != 0) std::memcpy(w + 1, record, shape.record + objLen);
    bool open = false;
    size_t count = 0, bytes = 0;
    {
        const std::lock_guard<std::mutex> hold(Mutex);
        if (Open && Count < Bound && Bytes + size <= ByteBound) {
            (Tail != nullptr ? Tail->next : Head) = w;
            Tail = w;
            Count++;
            Bytes += size;
            Queued.store(Count, std::memory_order_relaxed);
            // Taken: the handlers of the class run with it on the pump, not here.
            return ML_NO_RESULT_NO_HANDLERS;
        }
        open = Open;
        count = Count;
        bytes = Bytes;
    }
    std::free(w);
    if (!open) {
        // Nothing would ever take it: refused rather than kept for good.
        Trace(TFEWarning, "CALL REFUSED: %s GIVEN OFF THE PUMP'S THREAD WHILE THE NETWORK IS STOPPED",
              What(call).text);
    } else {
        Trace(TFEWarning, "CALL REFUSED: %s GIVEN OFF THE PUMP'S THREAD WHILE %lu CALLS (%lu BYTES) WAIT FOR THE PUMP",
              What(call).text, static_cast<unsigned long>(count), static_cast<unsigned long>(bytes));
    }
    return -1;
}

void RunHandedAnswers() {
    if (Queued.load(std::memory_order_relaxed) == 0) return;
    for (Waiting* w = TakeAll(); w != nullptr;) {
        Waiting* const next = w->next;
        // The call is host code, which may stop the network: the rest then go nowhere.
        RunHanded(w->call, w + 1);
        std::free(w);
        w = next;
    }
}

void OpenHandOver() {
    // The ticks waiting at the last stop were dropped with the rest.
    ForgetWaitingTicks();
    const std::lock_guard<std::mutex> hold(Mutex);
    Open = true;
}

void DropHandedAnswers() {
    {
        const std::lock_guard<std::mutex> hold(Mutex);
        Open = false;
    }
    size_t n = 0;
    for (Waiting* w = TakeAll(); w != nullptr; n++) {
        Waiting* const next = w->next;
        std::free(w);
        w = next;
    }
    if (n != 0)
        Trace(TFEWarning, "CALL DROPPED: %lu CALLS GIVEN ON OTHER THREADS, THE NETWORK STOPPED",
              static_cast<unsigned long>(n));
}

void SetHandOverBoundForTest(size_t bound, size_t bytes) {
    const std::lock_guard<std::mutex> hold(Mutex);
    Bound = bound != 0 ? bound : kHandOverBound;
    ByteBound = bytes != 0 ? bytes : kHandOverBytes;
}

size_t AnswersAwaitingThePump() { return Queued.load(std::memory_order_relaxed); }

}  // namespace hipx
