// The pump's owner word: which thread (fibre) may touch what the pump owns, and the refusal of a
// call made while another one's call holds it.
#include <atomic>
#include <cstdint>

#include "DTInternal.h"

namespace qvdt {

std::atomic<std::uintptr_t> g_pump{0};

bool TakeRefused(CallState& calls, const char* call, std::uint64_t units) {
    // Nothing counted: host code at the line calls as any call of the thread would.
    calls.word.store(calls.word.load(std::memory_order_relaxed) - units, std::memory_order_relaxed);
    return RefusedOffPump(call);
}

void EndMarked(CallState& calls, std::uint64_t units) {
    std::uint64_t word = calls.word.load(std::memory_order_relaxed);
    // The outermost call: what waits for it runs while it still counts (and holds the pump).
    if ((word & CallState::kWaiting) != 0 && CallState::InCall(units) && !CallState::InCall(word - units)) {
        EndOutermostCall(calls);
        word = calls.word.load(std::memory_order_relaxed);
    }
    word -= units;
    calls.word.store(word, std::memory_order_relaxed);
    if (static_cast<std::uint32_t>(units) != 0 && !CallState::Holds(word)) g_pump.store(0, std::memory_order_release);
}

// The debug procedure the line runs may call again and be refused again: that call writes no line.
bool RefusedOffPump(const char* call) {
    struct Writing {
        bool on;
    };
    bool& writing = qvthread::CallOwn<Writing>().on;
    if (call == nullptr || writing) return false;
    writing = true;
    DTDebg(10,
           "%s: called while another thread's call of the transport runs, refused: take one lock of the host's "
           "around every call into the library, the pumping thread's included, or hand the call to the pumping "
           "thread to run after its DTRun",
           call);
    writing = false;
    return false;
}

}  // namespace qvdt

using namespace qvdt;

extern "C" {

// A layer above's hold may end on another thread (a coroutine moved inside a callback): it is
// given back through the state that took it. The frame and site are no longer looked at.
void* DTTakePumpAt(const void*, const void*) {
    CallState& calls = Calls();
    return HoldPump(calls, nullptr) ? &calls : nullptr;
}

void DTGiveBackPump(void* taken, const void*, const void*) {
    if (taken != nullptr) End(*static_cast<CallState*>(taken), CallState::kOnePump);
}

int DTEnterPump(void) { return DTTakePumpAt(nullptr, nullptr) != nullptr ? 1 : 0; }

void DTLeavePump(void) {
    CallState& calls = Calls();
    if (CallState::Holds(calls.word.load(std::memory_order_relaxed))) End(calls, CallState::kOnePump);
}

int DTOnPumpThread(void) { return OnPumpThread() ? 1 : 0; }

}  // extern "C"
