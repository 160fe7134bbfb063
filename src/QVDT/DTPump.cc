// The pump's holder: which thread (fibre) may touch what the pump owns, how another one takes
// it over, and the refusal of a call made while another one's call holds it.
#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "DTInternal.h"

namespace qvdt {

std::atomic<std::uintptr_t> g_pump{0};

namespace {
constexpr int kKeptAbove = static_cast<int>(std::size(CallState{}.aboveSites));
}  // namespace

namespace {

// Takers wait for each other: one at a time marks a holder and looks at its calls.
std::mutex& Takers() {
    static std::mutex takers;
    return takers;
}

#if defined(__linux__)
// The holder of a thread that ended inside a call: the pump stays with it, and every other
// thread's call is refused, as while it ran.
CallState g_endedInCall{};

// Whether holders may keep the pump between calls: the kernel makes every running thread's
// stores visible to a taker (a private expedited membarrier, registered once).
bool Registered() {
    static const bool registered =
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return registered;
}
void Barrier() {
    if (Registered()) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

// A thread's end gives the pump back (its state goes with it); the pump of a thread ended inside
// a call stays held. Calls made later by the ending thread's own destructors give it back at
// their end.
void ThreadEnds(void* state) {
    auto* calls = static_cast<CallState*>(state);
    const std::lock_guard<std::mutex> lock(Takers());
    calls->keepsPump = false;
    g_endedInCall.word.store(CallState::kOnePump, std::memory_order_relaxed);
    if (g_pump.load(std::memory_order_relaxed) == PumpMark(*calls))
        g_pump.store(!CallState::Holds(calls->word.load(std::memory_order_relaxed)) ? 0 : PumpMark(g_endedInCall),
                     std::memory_order_release);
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
// Whether the pump may stay with this thread between its calls: its end is then hooked.
bool MayKeep(CallState& calls) {
    if (!Registered()) return false;
    if (calls.exitHooked) return calls.keepsPump;
    calls.exitHooked = true;
    const pthread_key_t key = EndKey();
    return key != static_cast<pthread_key_t>(-1) && pthread_setspecific(key, &calls) == 0;
}
#else
// Fibres move between threads: no barrier reaches a fibre's marks alone, so the pump is given
// back at the end of each outermost call.
void Barrier() {}
bool MayKeep(CallState&) { return false; }
#endif

enum class Look { kTaken, kHeld, kChanged };

// Takes the pump from a holder that is in no call: the mark stops the holder's own calls short
// of the pump, and the barrier makes a call it marked just before visible. kHeld, with the
// holder's mark put back, while one of its calls runs; kChanged when it gave the pump back first.
Look TakeFrom(std::uintptr_t holder) {
    std::uintptr_t marked = holder;
    if (!g_pump.compare_exchange_strong(marked, holder | kTaking, std::memory_order_seq_cst)) return Look::kChanged;
    Barrier();
    if (CallState::Holds(reinterpret_cast<CallState*>(holder)->word.load(std::memory_order_acquire))) {
        g_pump.store(holder, std::memory_order_release);
        return Look::kHeld;
    }
    return Look::kTaken;
}

}  // namespace

bool TakePumpFromHolder(CallState& calls, const char* call) {
    const std::uintptr_t me = PumpMark(calls);
    std::uintptr_t free = 0;
    // The free pump: a holder that gives it back after each call (or the first) takes it so.
    bool taken = g_pump.compare_exchange_strong(free, me, std::memory_order_acq_rel);
    if (!taken) {
        const std::lock_guard<std::mutex> lock(Takers());
        for (;;) {
            const std::uintptr_t holder = g_pump.load(std::memory_order_acquire);
            if (holder == me) {
                taken = true;  // given back to it by a taker that was refused
                break;
            }
            if (holder == 0) {
                free = 0;
                if (g_pump.compare_exchange_strong(free, me, std::memory_order_acq_rel)) {
                    taken = true;
                    break;
                }
                continue;
            }
            const Look look = TakeFrom(holder);
            if (look == Look::kChanged) continue;
            if (look == Look::kHeld) break;
            g_pump.store(me, std::memory_order_release);
            taken = true;
            break;
        }
    }
    if (!taken) return RefusedOffPump(call);
    calls.keepsPump = MayKeep(calls);
    if (!calls.keepsPump) calls.word.store(calls.word.load(std::memory_order_relaxed) | CallState::kGivingBack, std::memory_order_relaxed);
    return true;
}

namespace {

// The pump given back by a holder that does not keep it between calls.
void GivePumpBack(CallState& calls) {
    std::uintptr_t me = PumpMark(calls);
    if (g_pump.compare_exchange_strong(me, 0, std::memory_order_release)) return;
    // A taker is looking at this holder: once it is done, the pump is either its or still this
    // thread's, to give back.
    const std::lock_guard<std::mutex> lock(Takers());
    me = PumpMark(calls);
    g_pump.compare_exchange_strong(me, 0, std::memory_order_release);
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
    DTDebg(10, "%s: called while another thread's call of the transport runs, refused", call);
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
