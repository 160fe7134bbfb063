// The engine's gate: the hand-over of a procedure's call made where the pump is not held, the
// refusal, the engine's timers and class handlers installed through it, and the call made again
// on the pump.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "GCInternal.h"
#include "MLAdapters.h"
#include "MLHooks.h"

namespace hipx {

namespace {

// The engine's timers as the gate installed them: a tick handed over runs only while its timer
// is still installed (its user data may name what its uninstall freed), and at most one tick of a
// timer waits (a timer ticking faster than the pump takes holds one). Read by timer threads.
struct Ticking {
    int installed = 0;
    bool waiting = false;
};
using TimerKey = std::pair<MLTimerHandlerProcPtr, LTUD>;
std::mutex TimersMutex;
std::map<TimerKey, Ticking>& Timers() {
    static std::map<TimerKey, Ticking> t;
    return t;
}
std::unordered_map<long, TimerKey>& TimerIDs() {
    static std::unordered_map<long, TimerKey> t;
    return t;
}

void CopyPart(const LTUD* from, unsigned char words, bool& has, LTUD (&to)[kPartWords]) {
    has = from != nullptr;
    if (has) std::memcpy(to, from, std::min<size_t>(words, kPartWords) * sizeof(LTUD));
}

}  // namespace

void HandedCall::CopyParts(const LTUD* from1, unsigned char words1, const LTUD* from2, unsigned char words2) {
    CopyPart(from1, words1, hasFirst, first);
    CopyPart(from2, words2, hasSecond, second);
}

long HandNotifyToThePump(const char* name, NotifyEntityProc proc, long MyModuleID, long ModuleID, EntityAction EA,
                         long ClassID, void* Entity, long KeyID, const LTUD* first, unsigned char firstWords,
                         const LTUD* second, unsigned char secondWords) {
    HandedCall call;
    call.way = HandedCall::Way::Notify;
    call.name = name;
    call.notify = proc;
    call.callee = MyModuleID;
    call.caller = ModuleID;
    call.action = EA;
    call.entityID = ClassID;
    call.keyID = KeyID;
    call.CopyParts(first, firstWords, second, secondWords);
    const HandedShape shape{0, Entity != nullptr ? static_cast<unsigned long>(ClassID) : 0};
    return HandToThePump(call, Entity, shape);
}

long RefusedOffThePump(const char* what, const char* needs) {
    Trace(TFEWarning, "CALL REFUSED: %s MADE OFF THE PUMP'S THREAD NEEDS %s", what, needs);
    return -1;
}

void HandTickToThePump(const char* name, MLTimerHandlerProcPtr proc, LTUD UserData) {
    {
        const std::lock_guard<std::mutex> hold(TimersMutex);
        const auto it = Timers().find({proc, UserData});
        if (it == Timers().end()) {
            Trace(TFEWarning, "CALL REFUSED: %s TICKED OFF THE PUMP'S THREAD FOR NO TIMER OF THE ENGINE", name);
            return;
        }
        if (it->second.waiting) return;
        it->second.waiting = true;
    }
    HandedCall call;
    call.way = HandedCall::Way::Tick;
    call.name = name;
    call.tick = proc;
    call.word = UserData;
    if (HandToThePump(call, nullptr, HandedShape{0, 0}) >= 0) return;
    const std::lock_guard<std::mutex> hold(TimersMutex);
    if (const auto it = Timers().find({proc, UserData}); it != Timers().end()) it->second.waiting = false;
}

long InstallTimer(unsigned long ms, MLTimerHandlerProcPtr proc, LTUD UserData) {
    const TimerKey key{proc, UserData};
    {
        // Known before the service may tick it, on its own thread.
        const std::lock_guard<std::mutex> hold(TimersMutex);
        Timers()[key].installed++;
    }
    const long id = MLInstallTimerHandler(ms, proc, UserData);
    const std::lock_guard<std::mutex> hold(TimersMutex);
    if (id >= 0) {
        TimerIDs()[id] = key;
    } else if (const auto it = Timers().find(key); it != Timers().end() && --it->second.installed == 0) {
        Timers().erase(it);
    }
    return id;
}

void UninstallTimer(long TimerID) {
    {
        const std::lock_guard<std::mutex> hold(TimersMutex);
        if (const auto id = TimerIDs().find(TimerID); id != TimerIDs().end()) {
            if (const auto it = Timers().find(id->second); it != Timers().end() && --it->second.installed == 0)
                Timers().erase(it);
            TimerIDs().erase(id);
        }
    }
    // The host's service is host code: no lock of ours held.
    MLUninstallTimerHandler(TimerID);
}

void ForgetWaitingTicks() {
    const std::lock_guard<std::mutex> hold(TimersMutex);
    for (auto& [key, t] : Timers()) t.waiting = false;
}

void SetClassHandler(long ModuleID, long ClassID, NotifyEntityProc proc) {
    MLSetModuleHandler(GCModuleID(), ModuleID, ClassID, proc);
}

void RunHanded(const HandedCall& call, void* record) {
    LTUD first[kPartWords], second[kPartWords];
    std::memcpy(first, call.first, sizeof first);
    std::memcpy(second, call.second, sizeof second);
    switch (call.way) {
        case HandedCall::Way::Entry:
            // As the module gave it, so that the handlers of its class see it too. A self-call of
            // the engine was allowed where it was made.
            if (call.caller == call.callee) GCSetCallMeOK(1);
            MLExtCallModule(call.caller, call.callee, call.action, call.entityID, record, call.keyID, first,
                            second);
            return;
        case HandedCall::Way::Notify:
            call.notify(call.callee, call.caller, call.action, call.entityID, call.hasRecord ? record : nullptr, call.keyID,
                        call.hasFirst ? first : nullptr, call.hasSecond ? second : nullptr);
            return;
        case HandedCall::Way::Update:
            call.update(call.callee, call.caller, call.entityID, call.keyID, call.word);
            return;
        case HandedCall::Way::Tick: {
            {
                const std::lock_guard<std::mutex> hold(TimersMutex);
                const auto it = Timers().find({call.tick, call.word});
                if (it == Timers().end()) return;
                it->second.waiting = false;
            }
            call.tick(call.word);
            return;
        }
    }
}

}  // namespace hipx
