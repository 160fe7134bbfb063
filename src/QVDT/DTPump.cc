// The pump's holder: which thread (fibre) may touch what the pump owns, how another one takes
// it over, and the refusal of a call made while another one's call holds it.
#include <atomic>
#include <cstdint>
#include <iterator>
#include <thread>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "DTInternal.h"

namespace qvdt {

std::atomic<std::uintptr_t> g_pump{0};
static_assert(alignof(CallState) > kPumpMarks, "the marks share the pump's word with the holder's address");

namespace {
constexpr int kKeptAbove = static_cast<int>(std::size(CallState{}.aboveSites));
}  // namespace

namespace {

// Takers reading a holder's word: a thread that ends waits until none does before its state (the
// word they read) goes with it. Only takers and ending threads touch it, never a holder's call.
std::atomic<unsigned> g_lookers{0};

void WaitForLookers() {
    while (g_lookers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

#if defined(__linux__)
// The holder of a thread that ended inside a call: the pump stays with it, and every other
// thread's call is refused, as while it ran.
CallState g_endedInCall{};
// The thread's end hook ran: a hold it takes later (in a later destructor) gives the pump back at
// its end, and waits there for the takers reading its word.
constinit thread_local bool t_ended = false;
// A barrier the kernel refused after it accepted the registration (a filter installed later):
// holders give the pump back after each call from then on.
std::atomic<bool> g_barrierRefused{false};

// Whether holders may keep the pump between calls: the kernel makes every running thread's
// stores visible to a taker (a private expedited membarrier, registered once).
bool Registered() {
    static const bool registered =
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return registered;
}
// False when the kernel refused it: what the taker read of the holder may be stale.
bool Barrier() {
    if (!Registered()) return true;  // no holder keeps the pump between calls: nothing to wait for
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return true;
    g_barrierRefused.store(true, std::memory_order_relaxed);
    return false;
}

// A thread's end gives the pump back (its state goes with it); the pump of a thread ended inside
// a call stays held. Calls made later by the ending thread's own destructors give it back at
// their end.
void ThreadEnds(void* state) {
    auto* calls = static_cast<CallState*>(state);
    calls->keepsPump = false;
    t_ended = true;
    g_endedInCall.word.store(CallState::kOnePump, std::memory_order_relaxed);
    const std::uintptr_t me = PumpMark(*calls);
    const bool inCall = CallState::Holds(calls->word.load(std::memory_order_relaxed));
    const std::uintptr_t left = inCall ? PumpMark(g_endedInCall) : 0;
    std::uintptr_t seen = g_pump.load(std::memory_order_relaxed);
    while ((seen & ~kPumpMarks) == me && !g_pump.compare_exchange_weak(seen, left, std::memory_order_seq_cst)) {
    }
    WaitForLookers();
}
// The key's procedure is this library's code: an unloaded library takes the key with it.
struct EndKeyOwner {
    pthread_key_t key{};
    bool made = pthread_key_create(&key, ThreadEnds) == 0;
    ~EndKeyOwner() {
        if (made) pthread_key_delete(key);
    }
};
pthread_key_t EndKey() {
    static const EndKeyOwner owner;
    return owner.made ? owner.key : static_cast<pthread_key_t>(-1);
}
// Whether the pump may stay with this thread between its calls. Every thread that takes it has its
// end hooked: takers may be reading its word when it ends.
bool MayKeep(CallState& calls) {
    if (!calls.exitHooked) {
        calls.exitHooked = true;
        const pthread_key_t key = EndKey();
        const bool hooked = key != static_cast<pthread_key_t>(-1) && pthread_setspecific(key, &calls) == 0;
        calls.keepsPump = hooked && Registered();
    }
    return calls.keepsPump && !g_barrierRefused.load(std::memory_order_relaxed);
}
bool Ended() { return t_ended; }
bool HoldersMayKeep() { return Registered(); }
#else
// Fibres move between threads: no barrier reaches a fibre's marks alone, so the pump is given
// back at the end of each outermost call.
bool Barrier() { return true; }
bool MayKeep(CallState&) { return false; }
bool Ended() { return false; }
bool HoldersMayKeep() { return false; }
#endif

enum class Look { kTaken, kHeld, kChanged };

// Takes the pump from another thread's state (seen: its mark with kWanted or none), counted among
// the lookers meanwhile. A holder seen inside a call refuses the taker at once, with no barrier
// and nothing the holder waits for: the pump is marked wanted (kWanted), and the holder's next call
// takes it back and gives it back at its end. One seen in no call is marked as being taken (which
// its next call takes back too), and the barrier makes a count it stored just before visible:
// kHeld while one of its calls runs (the mark wanted again unless it took the pump back already),
// kChanged when the pump changed hands meanwhile.
Look TakeFrom(std::uintptr_t seen, std::uintptr_t me) {
    const std::uintptr_t holder = seen & ~kPumpMarks;
    const auto& state = *reinterpret_cast<const CallState*>(holder);
    if (CallState::Holds(state.word.load(std::memory_order_acquire))) {
        if ((seen & kWanted) == 0) g_pump.compare_exchange_strong(seen, holder | kWanted, std::memory_order_relaxed);
        return Look::kHeld;
    }
    if (!g_pump.compare_exchange_strong(seen, holder | kTaking, std::memory_order_seq_cst)) return Look::kChanged;
    // Without the barrier the mark stays: the holder's next call takes the pump back and gives it
    // back at its end.
    if (!Barrier()) return Look::kHeld;
    seen = holder | kTaking;
    if (CallState::Holds(state.word.load(std::memory_order_acquire))) {
        g_pump.compare_exchange_strong(seen, holder | kWanted, std::memory_order_release);
        return Look::kHeld;
    }
    return g_pump.compare_exchange_strong(seen, me, std::memory_order_acq_rel) ? Look::kTaken : Look::kChanged;
}

// The thread that held the pump last: a thread keeps it between its calls only when it took it
// back from itself, so that threads taking turns hand it over free, with no barrier.
std::atomic<std::uintptr_t> g_lastHolder{0};

// The line of a refused call, written with the refused hold (units) taken off the thread's word:
// host code at the line that calls the transport takes the pump, or is refused, as any call of the
// thread would, never inside the hold that was refused.
bool Refused(CallState& calls, const char* call, std::uint64_t units) {
    if (call == nullptr) return false;
    calls.word.store(calls.word.load(std::memory_order_relaxed) - units, std::memory_order_relaxed);
    RefusedOffPump(call);
    calls.word.store(calls.word.load(std::memory_order_relaxed) + units, std::memory_order_relaxed);
    return false;
}

}  // namespace

// The pump's holder and its takers never wait for each other: every step is one compare-and-swap
// on the pump's word, and a taker that finds the pump in use is refused at once.
bool TakePumpFromHolder(CallState& calls, const char* call, std::uint64_t units) {
    const std::uintptr_t me = PumpMark(calls);
    bool taken = false;
    bool asked = false;  // another thread asked for the pump: this call gives it back at its end
    for (;;) {
        std::uintptr_t seen = g_pump.load(std::memory_order_acquire);
        if (seen == me) {
            taken = true;  // given back to it by a taker that was refused
            break;
        }
        // This thread's own, marked by a taker: this call's count is stored, so a taker looking
        // either sees it and refuses, or took the pump first and this swap fails.
        if ((seen & ~kPumpMarks) == me) {
            if (g_pump.compare_exchange_strong(seen, me, std::memory_order_acq_rel)) {
                taken = true;
                asked = true;
                break;
            }
            continue;
        }
        if (seen == 0) {
            if (g_pump.compare_exchange_strong(seen, me, std::memory_order_acq_rel)) {
                taken = true;
                break;
            }
            continue;
        }
        // Another thread takes it: its call holds the pump next, or its holder's does. Where no
        // holder keeps the pump between calls, the holder is in a call (or giving it back).
        if ((seen & kTaking) != 0 || !HoldersMayKeep()) break;
        g_lookers.fetch_add(1, std::memory_order_seq_cst);
        const Look look = g_pump.load(std::memory_order_seq_cst) == seen ? TakeFrom(seen, me) : Look::kChanged;
        g_lookers.fetch_sub(1, std::memory_order_release);
        if (look == Look::kTaken) {
            taken = true;
            break;
        }
        if (look == Look::kHeld) break;
    }
    if (!taken) return Refused(calls, call, units);
    const bool again = g_lastHolder.load(std::memory_order_relaxed) == me;
    if (!again) g_lastHolder.store(me, std::memory_order_relaxed);
    const bool keep = MayKeep(calls) && again && !asked;
    if (!keep) calls.word.store(calls.word.load(std::memory_order_relaxed) | CallState::kGivingBack, std::memory_order_relaxed);
    return true;
}

namespace {

// The pump given back by a holder that does not keep it between calls; a taker looking at it then
// finds it free. A thread past its end waits for the takers reading its word, which goes soon.
void GivePumpBack(CallState& calls) {
    const std::uintptr_t me = PumpMark(calls);
    std::uintptr_t seen = g_pump.load(std::memory_order_relaxed);
    while ((seen & ~kPumpMarks) == me && !g_pump.compare_exchange_weak(seen, 0, std::memory_order_seq_cst)) {
    }
    if (Ended()) WaitForLookers();
}

}  // namespace

void EndMarked(CallState& calls, std::uint64_t units, std::uintptr_t frame, std::uintptr_t site) {
    std::uint64_t word = calls.word.load(std::memory_order_relaxed);
    bool above = false;
    if ((word & CallState::kAbove) != 0) {
        for (int i = 0; calls.above <= kKeptAbove && i < calls.above; ++i)
            if (calls.aboveSites[i] == site) {
                calls.aboveSites[i] = calls.aboveSites[--calls.above];
                above = true;
                break;
            }
        // Past the kept ones, the count stays until no call is left counted.
        if (calls.above == 0 || !CallState::Counts(word - units)) {
            calls.above = 0;
            word &= ~CallState::kAbove;
        }
    }
    // The outermost returns while calls it ran stay counted (parked in a coroutine, or left by a
    // longjmp inside it): its place no longer proves them left.
    if (!above && frame == calls.outermostFrame && site == calls.outermostSite && CallState::Counts(word - units))
        calls.outermostSite |= CallState::kSiteEnded;
    // The outermost call: what waits for it runs while it still counts (and holds the pump).
    if ((word & CallState::kWaiting) != 0 && CallState::InCall(units) && !CallState::InCall(word - units)) {
        calls.word.store(word, std::memory_order_relaxed);
        EndOutermostCall(calls);
        word = calls.word.load(std::memory_order_relaxed);
    }
    word -= units;
    if (!CallState::Holds(word) && (word & CallState::kGivingBack) != 0) {
        calls.word.store(word & ~CallState::kGivingBack, std::memory_order_release);
        GivePumpBack(calls);
        return;
    }
    calls.word.store(word, std::memory_order_release);
}

std::uint64_t NestedAtOrAbove(CallState& calls, std::uintptr_t frame, const void* site, bool findsLeft) {
    const std::uint64_t word = calls.word.load(std::memory_order_relaxed);
    const auto at = reinterpret_cast<std::uintptr_t>(site);
    // In the outermost's frame: made anew from its place (its object), with no call above it in
    // progress, it proves the outermost left; another object there is an entry inlined into it,
    // or a call at its depth after it was left, which nests either way.
    if (frame == calls.outermostFrame && at != calls.outermostSite) return word;
    if (frame == calls.outermostFrame && findsLeft && calls.above == 0) return EndLeftCalls(calls);
    // Above the outermost, or at its very place while it cannot be taken as ended: a call made
    // after it was left, that must return before the outermost's place proves anything again.
    if (calls.above < kKeptAbove)
        calls.aboveSites[calls.above++] = at;
    else
        calls.above = kKeptAbove + 1;
    calls.word.store(word | CallState::kAbove, std::memory_order_relaxed);
    return word | CallState::kAbove;
}

namespace {

std::atomic<DTLeftCallsProcPtr> g_leftCallsProc{nullptr};

}  // namespace

std::uint64_t EndLeftCalls(CallState& calls) {
    const std::uint64_t word = calls.word.load(std::memory_order_relaxed);
    const bool held = CallState::Holds(word);
    calls.hostCode = 0;
    calls.endingShutdowns = 0;
    calls.closings = 0;
    calls.refusingOpen = false;
    // While what waits for the left calls runs, one call counts in their place, with the pump when
    // they held it.
    calls.word.store((word & CallState::kMarks) + (held ? CallState::kOnePump : CallState::kOneCall),
                     std::memory_order_relaxed);
    if (held) {
        ForgetLeftPasses();
        if (DTLeftCallsProcPtr proc = g_leftCallsProc.load(std::memory_order_acquire)) proc();
    }
    DTDebg(1, "[0] - DT calls left without returning taken as ended");
    if ((calls.word.load(std::memory_order_relaxed) & CallState::kWaiting) != 0) EndOutermostCall(calls);
    const std::uint64_t marks = calls.word.load(std::memory_order_relaxed) & CallState::kMarks;
    calls.word.store(marks, std::memory_order_relaxed);
    return marks;
}

bool RecordsForOuterCaller(const char* call) {
    if (LastPassHere() && RecordsHandedOut(Calls())) return true;
    DTDebg(10, "%s: a record of the pump asked for by another thread than the pumping one, refused", call);
    return false;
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

void* DTTakePumpAt(const void* frame, const void* site) {
    CallState& calls = Calls();
    if (HoldPumpAt(calls, nullptr, reinterpret_cast<std::uintptr_t>(frame), site)) return &calls;
    End(calls, CallState::kOnePump, reinterpret_cast<std::uintptr_t>(frame), site);
    return nullptr;
}

void DTGiveBackPump(void* taken, const void* frame, const void* site) {
    if (taken != nullptr)
        End(*static_cast<CallState*>(taken), CallState::kOnePump, reinterpret_cast<std::uintptr_t>(frame), site);
}

// The hold outlives this call and has no object: no later call proves it left.
int DTEnterPump(void) { return DTTakePumpAt(nullptr, nullptr) != nullptr ? 1 : 0; }

void DTLeavePump(void) {
    CallState& calls = Calls();
    if (CallState::Holds(calls.word.load(std::memory_order_relaxed))) End(calls, CallState::kOnePump, 0, nullptr);
}

int DTOnPumpThread(void) { return OnPumpThread() ? 1 : 0; }

void DTEndLeftCallsAt(const void* frame, const void* site) {
    CallState& calls = Calls();
    if (CallState::Counts(calls.word.load(std::memory_order_relaxed)) &&
        reinterpret_cast<std::uintptr_t>(frame) == calls.outermostFrame &&
        reinterpret_cast<std::uintptr_t>(site) == calls.outermostSite && calls.above == 0)
        EndLeftCalls(calls);
}

void DTSetLeftCallsProc(DTLeftCallsProcPtr proc) { g_leftCallsProc.store(proc, std::memory_order_release); }

}  // extern "C"
