// Internal pieces shared by the transport core's files: lookups, list helpers, the send pass,
// and the slots through which later layers (the OSP channel layer, socket utilities) and the
// tests plug into the core.
#ifndef QVDT_DTINTERNAL_H
#define QVDT_DTINTERNAL_H

#include <malloc.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "OSPTrace.h"
#include "QVDT.h"
#include "QVThreadOwn.h"

// Data of the core that only the library's own code reads: bound within the library, without the
// indirection a symbol other modules could replace takes on the hot paths.
#if defined(__GNUC__) && defined(__ELF__)
#  define QVDT_LOCAL __attribute__((visibility("hidden")))
#else
#  define QVDT_LOCAL
#endif

namespace qvdt {

// --- Slots of the OSP channel layer ------------------------------------------------------
// The core hands OSP traffic to these two operations: by default the channel layer's
// DTOSPSendMessage and DTSplitOSPMessage; tests may install stand-ins.
using OSPSendMessageFn = DTDWORD (*)(ProtPtr prot, ConnPtr channel, void* Data, DTDWORD DataLen, void* Params,
                                     DTDWORD ParamsLen, DTWORD Urgent);
using OSPSplitMessageFn = DTDWORD (*)(ConnPtr socket, void* Data, DTDWORD DataLen, char** Msg, DTDWORD* MsgLen,
                                      DTDWORD* ConnID, DTDWORD* OKMsg, int ManagePackets, DTUWORD* BlockOK,
                                      DTUWORD* BlockLen, DTUWORD* NumPackets, char** P);
struct OSPChannelLayer {
    OSPSendMessageFn SendMessage;    // frames and queues a message of a CM_OSP connection
    OSPSplitMessageFn SplitMessage;  // walks a received block, one packet per call
};
// Installs a layer (null restores the defaults). Called before the pump runs.
void SetOSPChannelLayer(const OSPChannelLayer* layer);
// The channel layer's common case, a message of a used channel joined to its socket's ready
// block, taken as DTOSPSendMessage takes it; false (nothing done) for any other case, which
// DTOSPSendMessage then handles.
bool JoinOnChannel(ConnPtr channel, void* Data, DTDWORD DataLen);

// --- Slot of the socket utilities ----------------------------------------------------------
// Answers whether an operating-system socket is still valid; the default takes every socket
// as valid, so DTCleanDirtySck closes nothing until the socket layer installs its check.
using SocketValidFn = bool (*)(DTDWORD socket);
void SetSocketValidCheck(SocketValidFn check);

// --- Held debug lines ----------------------------------------------------------------------
// Holds the calling thread's transport debug lines from construction and hands them, in order,
// to the debug procedure (host code) when destroyed. A socket's reader holds them: a debug
// procedure run in the middle of a read could close the socket under it (its buffers freed, its
// number given to another socket). Whoever holds them looks its records up again afterwards, as
// after any host code. Holders nest: the outermost hands the lines over.
class HeldDebugLines {
public:
    HeldDebugLines();
    ~HeldDebugLines();
    HeldDebugLines(const HeldDebugLines&) = delete;
    HeldDebugLines& operator=(const HeldDebugLines&) = delete;

private:
    bool outermost_;
};

// --- Calls and host code ---------------------------------------------------------------------
// Releases waiting for the outermost call, in the order they were asked for.
struct Release;

// What the calls of one thread (on Windows, of one fibre: a host may move a fibre to another
// thread inside a callback, and the call then ends there) carry from their start to their end.
struct CallState {
    // One word for the start and the end of a call, written and read by this thread (fibre) alone:
    // in its low half the holds of the pump (kOnePump each: a call that names what the pump owns,
    // or a layer above's hold), in its high half the other calls of the transport (kOneCall
    // each), and a mark, kWaiting, while a release or a deferred shutdown waits for the outermost
    // call's end. A hold is counted only while the thread (fibre) owns the pump (g_pump). The end
    // of a call with no mark is one test of this word, and a hold's units fit an instruction.
    std::atomic<std::uint64_t> word;
    int hostCode;           // host code the transport runs, in progress
    int deferredShutdowns;  // shutdowns host code asked for meanwhile
    int endingShutdowns;    // shutdowns in progress that end the transport
    int closings;           // protocol closes in progress (those past kMaxClosings name none)
    DTDWORD closing[4];     // the protocols they close
    bool refusingOpen;      // the line of a refused open is being written
    Release* releases;
    Release* lastRelease;
    static constexpr std::uint64_t kWaiting = 1;
    static constexpr std::uint64_t kMarks = kWaiting;
    static constexpr std::uint64_t kOnePump = 8;
    static constexpr std::uint64_t kOneCall = std::uint64_t{1} << 32;
    // Whether the word counts a hold of the pump; a call of the transport (what waits for the
    // outermost one waits for it); a hold or a call.
    static bool Holds(std::uint64_t word) { return static_cast<std::uint32_t>(word) >= kOnePump; }
    static bool InCall(std::uint64_t word) { return word >= kOneCall; }
    static bool Counts(std::uint64_t word) { return word >= kOnePump; }
};
struct CallStateTag;
inline CallState& Calls() { return qvthread::CallOwn<CallState, CallStateTag>(); }
// Whether the shutdowns host code asked for will end the transport when the calls return (only
// those that bring the count of starts to zero do; fewer only lower it).
bool EndingWhenCallsReturn(const CallState& calls);
// The end of the outermost call with something waiting: the releases, then the shutdowns, run
// while that call still counts.
[[gnu::cold, gnu::noinline]] void EndOutermostCall(CallState& calls);
// The end of a call or hold (units) on a word with a mark: what waits for the outermost call runs
// first, and the pump is given back at the end of the last hold.
[[gnu::noinline]] void EndMarked(CallState& calls, std::uint64_t units);

// The pump. What the pump owns (the connections, their index and queues, the received queue, the
// pass) is touched by one thread (on Windows, fibre) at a time: the one whose call holds the pump.
// g_pump is its owner word: the holder's CallState, or 0 while no call holds the pump. The
// outermost hold of a thread (fibre) takes it with one compare-and-swap from 0 (acquire: what the
// last holder did is visible), the holds nested in it only count in the thread's own word, and the
// end of the outermost hold gives it back with a release store of 0. A taker that finds it held is
// refused at once, takes nothing and waits for nothing. A host that pumps on one thread pays that
// one uncontended atomic per outermost call. Calls left without returning (a longjmp out of host
// code) stay counted: the thread's later calls nest in them, and every other thread is refused.
QVDT_LOCAL extern std::atomic<std::uintptr_t> g_pump;
inline std::uintptr_t PumpMark(const CallState& calls) { return reinterpret_cast<std::uintptr_t>(&calls); }
// Whether the calling thread (fibre) holds the pump: inside a call that took it.
inline bool OnPumpThread() { return CallState::Holds(Calls().word.load(std::memory_order_relaxed)); }
// The line of a call refused because another thread's (fibre's) call holds the pump (none when
// call is null): false.
[[gnu::cold, gnu::noinline]] bool RefusedOffPump(const char* call);
// The refusal of an outermost hold (units) whose take failed: the units come off the thread's
// word, then the line of the call named is written: false.
[[gnu::cold, gnu::noinline]] bool TakeRefused(CallState& calls, const char* call, std::uint64_t units);
// Begins a call or hold of units on the calling thread (fibre).
[[gnu::always_inline]] inline void Begin(CallState& calls, std::uint64_t units) {
    calls.word.store(calls.word.load(std::memory_order_relaxed) + units, std::memory_order_relaxed);
}
// The end of a call or hold of units; the end of the last hold gives the pump back, its release
// making what the calls did to the pump's records visible to the next taker.
[[gnu::always_inline]] inline void End(CallState& calls, std::uint64_t units) {
    const std::uint64_t left = calls.word.load(std::memory_order_relaxed) - units;
    if ((left & CallState::kMarks) != 0) [[unlikely]] {
        EndMarked(calls, units);
        return;
    }
    calls.word.store(left, std::memory_order_relaxed);
    if (static_cast<std::uint32_t>(units) != 0 && !CallState::Holds(left)) g_pump.store(0, std::memory_order_release);
}
// One more hold of the pump (a call that names what it owns, or a layer above's hold, units) of
// the calling thread (fibre) begins: the outermost takes the pump, or is refused (false, nothing
// counted, the line of the call named written) while another one's call holds it.
[[gnu::always_inline]] inline bool HoldPump(CallState& calls, const char* call,
                                            std::uint64_t units = CallState::kOnePump) {
    const std::uint64_t before = calls.word.load(std::memory_order_relaxed);
    calls.word.store(before + units, std::memory_order_relaxed);
    if (CallState::Holds(before)) return true;
    std::uintptr_t free = 0;
    if (g_pump.compare_exchange_strong(free, PumpMark(calls), std::memory_order_acquire, std::memory_order_relaxed))
        [[likely]]
        return true;
    return TakeRefused(calls, call, units);
}

// A call of the transport's interface in progress on this thread (fibre) that takes no hold of
// the pump. Host code that the transport runs (a debug or flow-control procedure, a block
// procedure, the negotiation check hook) may ask for DTShutDown; the calls below it on the stack
// still hold the records a shutdown frees, so what the shutdown frees waits until the outermost
// call returns.
class TransportCall {
public:
    [[gnu::always_inline]] TransportCall() : calls_(Calls()) { Begin(calls_, CallState::kOneCall); }
    [[gnu::always_inline]] ~TransportCall() { End(calls_, CallState::kOneCall); }
    // Whether host code has asked for the end of the transport, which this call's return runs:
    // what the call made goes with it.
    bool Ending() const { return EndingWhenCallsReturn(calls_); }
    bool Alone() const { return AloneIn(calls_); }
    TransportCall(const TransportCall&) = delete;
    TransportCall& operator=(const TransportCall&) = delete;

private:
    // Whether the call is the only one on the thread's (fibre's) stack, with nothing waiting for
    // its end: nobody below it holds a record it takes out, so the record may go at once.
    static bool AloneIn(const CallState& calls) {
        const std::uint64_t word = calls.word.load(std::memory_order_relaxed);
        return (word >> 32) == 1 && (word & CallState::kWaiting) == 0;
    }
    friend class PumpCall;
    CallState& calls_;  // the fibre's, wherever the call ends
};
// Whether a shutdown that host code asked for is waiting for the running call and ends the
// transport when it runs (it brings the count of starts to zero).
bool DeferredShutdownEnds();
// Whether an open on the protocol is refused (with a line): a shutdown that ends the transport, or
// the close of that protocol, is in progress. Host code at their lines would otherwise add
// connections as fast as the close walk removes them.
bool OpensRefused(DTDWORD TProtocol);

// The pump held for a call of the transport's interface (units: a hold, and a call for those that
// may run host code), or refused (false) while another thread's (fibre's) call holds it. A nested
// one costs a count.
template <std::uint64_t Units>
class PumpHoldOf {
public:
    [[gnu::always_inline]] explicit PumpHoldOf(const char* call) : calls_(Calls()), held_(HoldPump(calls_, call, Units)) {}
    [[gnu::always_inline]] ~PumpHoldOf() {
        if (held_) End(calls_, Units);
    }
    explicit operator bool() const { return held_; }
    // Whether a call of this thread (fibre) held the pump already: what the pump frees waits for
    // that call's end.
    bool Nested() const { return CallState::Holds(calls_.word.load(std::memory_order_relaxed) - Units); }
    PumpHoldOf(const PumpHoldOf&) = delete;
    PumpHoldOf& operator=(const PumpHoldOf&) = delete;

protected:
    CallState& calls_;
    bool held_;
};
// A lookup or a getter of the transport's interface: it holds the pump, runs no host code of its
// own but the debug lines.
using PumpHeld = PumpHoldOf<CallState::kOnePump>;
// A call of the transport's interface that names what the pump owns and may run host code: it
// holds the pump and counts as a TransportCall, or is refused (false) and touches nothing. What
// waits for the outermost call (releases, a shutdown) runs while the pump is held.
class PumpCall : public PumpHoldOf<CallState::kOneCall + CallState::kOnePump> {
public:
    [[gnu::always_inline]] explicit PumpCall(const char* call) : PumpHoldOf(call) {}
    bool Ending() const { return EndingWhenCallsReturn(calls_); }
    bool Alone() const { return TransportCall::AloneIn(calls_); }
};
// Releases of what the transport frees. A close of a connection, a channel or a socket, a
// protocol's unload and a shutdown asked for while a call of the transport is on this thread's
// stack take the record out of every list at once (lookups answer "gone") and hand its memory and
// descriptor here: they go when the outermost call returns. A caller that held a pointer across
// host code then finds a record marked closed, never freed or reused memory, and a socket number
// is not given to another connection while a call that held the old one still runs. Outside any
// call the release runs at once.
// descriptor: the release closes an operating-system descriptor, which a shutdown that ends the
// transport closes at once (see CloseDescriptorsNow).
using ReleaseFn = void (*)(void* record);
void ReleaseLater(ReleaseFn release, void* record, bool descriptor = false);
// Runs at once the descriptor releases waiting for the calling thread's outermost call: the
// transport ends, so no caller below still uses one of its sockets, and a call left without
// returning (which never returns) keeps no socket open.
void CloseDescriptorsNow();
// Connection records are type-stable: a closed connection's record goes, once its release runs,
// to a free list of connection records, reused only as a connection's record, and their memory
// goes at the end of the transport. A record handed out stays readable memory until DTShutDown,
// whatever thread holds it, and their number is bounded by the peak of connections alive.
// TakeConnRecord: an unlinked list element with a connection record (its contents undefined).
DTLPtr TakeConnRecord();
void FreeRecycledConnRecords();
// Connection records in memory (listed, waiting for their release, or recycled): for tests.
std::size_t ConnRecordsInMemory();
// Whether a call of the transport is on this thread's stack (a release then waits for it).
inline bool CallRunning() { return CallState::InCall(Calls().word.load(std::memory_order_relaxed)); }
// A socket's buffers may still hold what it read or wrote last (a login's password among it):
// wiped before the heap gives them to anyone else.
inline void WipeAndFree(void* buff, long long size) {
    if (buff != nullptr && size > 0) explicit_bzero(buff, static_cast<size_t>(size));
    free(buff);
}
// Takes a socket's data (a back end's record with its two buffers) off its connection, which has
// none from now on; the data and its buffers, wiped, go as a release.
template <class Data>
void ReleaseSocketData(ConnPtr conn) {
    auto* d = static_cast<Data*>(conn->PPD);
    if (d == nullptr) return;
    conn->PPD = nullptr;
    ReleaseLater(
        [](void* data) {
            auto* d = static_cast<Data*>(data);
            WipeAndFree(d->RCVBuff, d->RCVBuffSize);
            WipeAndFree(d->SNDBuff, d->SNDBuffSize);
            free(d);
        },
        d);
}
// Releases of list elements taken out of their list: one element, or a whole list from its head,
// each record through Dispose before its memory goes.
template <DisposeProcPtr Dispose>
void ReleaseElem(void* elem) {
    auto e = static_cast<DTLPtr>(elem);
    DTDelElemList(&e, e, Dispose);
}
template <DisposeProcPtr Dispose>
void ReleaseList(void* head) {
    auto e = static_cast<DTLPtr>(head);
    DTDelList(&e, Dispose);
}
// Moves the removal generation on: a record was taken out of its list.
void RecordRemoved();

// Host code run by the transport on this thread, for as long as the object lives.
class HostCode {
public:
    HostCode() : calls_(Calls()) { ++calls_.hostCode; }
    ~HostCode() { --calls_.hostCode; }
    HostCode(const HostCode&) = delete;
    HostCode& operator=(const HostCode&) = delete;

private:
    CallState& calls_;
};

// Where a block compressor leaves its output until its caller copies it. The compressor's line
// runs host code, which may start another compression before that copy: such a call takes the
// second area and writes no line of its own, so that neither overwrites what a caller is still
// to copy. One thread at a time, as the data path it serves.
template <unsigned long Size>
class CoderAreas {
public:
    unsigned char* Out() { return area_[inLine_ ? 1 : 0]; }
    // Writes the line of the call that owns the first area; nothing from a nested call.
    template <class Write>
    void Line(Write&& write) {
        if (inLine_) return;
        inLine_ = true;
        write();
        inLine_ = false;
    }
    // Clears what callers have copied already: all but the area a line is being written over.
    void Forget() {
        explicit_bzero(area_[1], Size);
        if (!inLine_) explicit_bzero(area_[0], Size);
    }
    const unsigned char* First() const { return area_[0]; }

private:
    unsigned char area_[2][Size];
    bool inLine_ = false;
};

// --- Clock seam ----------------------------------------------------------------------------
// Reads the wall clock; false when it cannot be read. Null restores the system clock.
using WallClockFn = bool (*)(struct timespec* now);
void SetWallClock(WallClockFn clock);
// Milliseconds for the dispatch's time budget: the same clock as OSPGetMilliSecs, read coarsely.
DTUDWORD BudgetMilliSecs();
// The transport's seconds clock (DTTime) to the millisecond: for time-outs of a few seconds that
// whole seconds would cut short by up to one.
DTUDWORD TransportMilliSecs();
// Set while a time function or a test clock stands in for the system clock.
extern std::atomic<bool> g_clockReplaced;
// Where SecondsMayHaveTurned last said so: the coarse seconds clock's second where it has one,
// else the processor's time-stamp counter. While a time function or a test clock stands in, a
// value the clock never takes, so that every test goes past the inline compare.
QVDT_LOCAL extern std::atomic<unsigned long long> g_secondsLookedAt;
// SecondsMayHaveTurned past its inline compare, the clock's reading now: true, the mark moved on
// to now unless a clock stands in.
bool LookedAt(unsigned long long now);
// Whether the seconds clock may have turned since the last time this said so; a time function or
// a test clock is read every time. Pump thread: between the messages of a block. The coarse
// clock is the seconds clock itself (DTTime), read from memory the kernel keeps; without it, not
// before the processor's time-stamp counter has moved by about a millisecond (2^20 ticks, at a
// rate of a GHz or more), a lag the coarse seconds clock has anyway.
inline bool SecondsMayHaveTurned() {
#if defined(CLOCK_REALTIME_COARSE)
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const auto second = static_cast<unsigned long long>(now.tv_sec);
    if (second == g_secondsLookedAt.load(std::memory_order_relaxed)) return false;
    return LookedAt(second);
#elif defined(__x86_64__) || defined(__i386__)
    const unsigned long long now = __builtin_ia32_rdtsc();
    if (now - g_secondsLookedAt.load(std::memory_order_relaxed) < (1ULL << 20)) return false;
    return LookedAt(now);
#else
    return true;
#endif
}
// Forgets the largest value OSPSECS has returned (for tests that replay a clock).
void ResetOSPSECS();

// --- Shared internals ----------------------------------------------------------------------
extern int g_priority;

void ClearDependentErrors();
ProtPtr FindProt(DTDWORD TProtocol, DTLPtr* elem = nullptr);
ConnPtr FindConn(ProtPtr prot, DTDWORD ConnID);
// The last two lookups of each thread: senders and the dispatch ask for the same connections
// many times in a row, and a message on an OSP channel names both the socket and the channel.
// Any removal of a connection or protocol record moves the generation on, so a remembered
// record is never one that was freed; identifiers are checked again on every hit.
struct LastLookup {
    ProtPtr prot = nullptr;
    ConnPtr conn = nullptr;
    DTDWORD id = -1;
    DTDWORD tprot = 0;  // prot's number, compared without reaching the record
    unsigned long generation = 0;
};
QVDT_LOCAL extern constinit thread_local LastLookup t_last[2];
// A lookup the newest remembered record does not answer, kept out of line so that the common hit
// saves no registers.
[[gnu::noinline]] ConnPtr LookupOlder(DTDWORD TProtocol, DTDWORD ConnID, ProtPtr* prot);
// Protocol and connection at once; the protocol goes to *prot (null when unknown). The layers
// above ask for the connection of the message at hand several times in a row, so most lookups
// end at the newest remembered one, inline.
inline ConnPtr LookupConn(DTDWORD TProtocol, DTDWORD ConnID, ProtPtr* prot) {
    const LastLookup& last = t_last[0];
    if (last.id == ConnID && last.tprot == TProtocol && last.conn != nullptr &&
        last.generation == g_recordsGeneration.load(std::memory_order_relaxed) && last.conn->ConnID == ConnID &&
        last.conn->TProtocol == TProtocol) [[likely]] {
        *prot = last.prot;
        return last.conn;
    }
    return LookupOlder(TProtocol, ConnID, prot);
}
// The list element holding a record (null when the record is not in the list).
DTLPtr ElemOf(DTLPtr head, const void* record);

// Takes every connection out of the protocol (released when the outermost call returns) and
// rebuilds the (now empty) hash. A socket's data still on its record (its own close was under
// way when host code closed everything) goes with it through its back end's release.
void EmptyConnections(ProtPtr prot);
// A back end's release of a socket's data (ReleaseSocketData of its type), known by the close
// procedure of its protocol table: only the back end knows the data's buffers.
using SocketDataReleaseFn = void (*)(ConnPtr conn);
void SetSocketDataRelease(DTProtConnProcPtr close, SocketDataReleaseFn release);
// Frees a list of connection records and what they own, at once.
void DisposeConnList(DTLPtr* list);
// Takes every received message and event of a connection out of the queue (released when the
// outermost call returns).
void DropReceived(ConnPtr conn);
// Frees everything a connection record owns (not the record itself).
void ReleaseConn(ConnPtr conn);
void ReloadHash(ProtPtr prot, int kill, DTDWORD ConnID);
// Moves on whenever a connection or protocol record is removed: a walk that saw the same value
// before and after a callback may go on with the records it holds.
// Read inline (QVDT.h): the walks of received blocks ask for it at every packet.
inline unsigned long RecordsGeneration() { return DTRemovalGenerationNow(); }
// Moves on whenever a connection's send queue is flushed: a head block that was half written
// may be gone, so a supervision that waited for it looks at every connection again.
unsigned long SendQueueFlushes();
// A walk's checks after a callback that may have removed records, given the generation read
// before it. The protocol record while the transport still has it loaded, else null:
ProtPtr StillLoaded(ProtPtr prot, DTDWORD TProtocol, unsigned long generation);
// The element where the walk goes on while it is still in the list, else null (the walk ends):
DTLPtr StillListed(DTLPtr head, DTLPtr next, unsigned long generation);
// The one test of a connection record held across host code (a line, a hook, the block
// procedure, a send whose failure breaks it): the record while it is still listed in its
// protocol, still loaded, under the identifier ConnID (kByRecord: whatever its identifier now),
// else null. Nothing is freed while a call runs, so a record this answers null for is closed
// memory, never freed; whether a listed one is still open is the caller's own test (its status,
// its socket data). since: the removal generation read before the host code, which spares the
// lookups while no record was removed.
constexpr DTDWORD kByRecord = -1;
inline ConnPtr Held(ProtPtr prot, DTDWORD TProtocol, ConnPtr conn, DTDWORD ConnID, unsigned long since) {
    if (conn == nullptr || (prot = StillLoaded(prot, TProtocol, since)) == nullptr) return nullptr;
    if (RecordsGeneration() == since) return ConnID == kByRecord || conn->ConnID == ConnID ? conn : nullptr;
    if (ConnID == kByRecord) return ElemOf(prot->LConn, conn) != nullptr ? conn : nullptr;
    return FindConn(prot, ConnID) == conn ? conn : nullptr;
}
// The same without a generation read before: always looked up.
inline ConnPtr Held(ProtPtr prot, DTDWORD TProtocol, ConnPtr conn, DTDWORD ConnID) {
    return Held(prot, TProtocol, conn, ConnID, ~RecordsGeneration());
}
// The element where a walk of the protocol's connections goes on, while both are still there:
inline DTLPtr NextStillHere(ProtPtr prot, DTDWORD TProtocol, DTLPtr next, unsigned long generation) {
    if ((prot = StillLoaded(prot, TProtocol, generation)) == nullptr) return nullptr;
    return StillListed(prot->LConn, next, generation);
}

// Moves on whenever what a received message goes to may have changed: a receive interposer added
// to or removed from any list, the debug output's procedure or level set (they decide whether the
// line of a message's interposers is written), the transport started or ended.
QVDT_LOCAL extern std::atomic<unsigned long> g_interposersGeneration;
inline unsigned long InterposersGeneration() { return g_interposersGeneration.load(std::memory_order_relaxed); }
void InterposersChanged();

// What tells whether the interposers gathered for a connection are still its own: the record
// they were gathered for (null: none gathered), with the service its protocol's interposers were
// chosen by, and the removal and interposer generations of the gathering.
struct GatheredFor {
    ConnPtr conn = nullptr;
    DTDWORD key = 0;
    unsigned long records = 0, interposers = 0;

    // Still current for ConnID, now being the removal generation now: no record removed and no
    // interposer added or removed since, and the record still holds the identifier and the service.
    bool CurrentAt(unsigned long now, DTDWORD ConnID) const {
        return conn != nullptr && records == now && interposers == InterposersGeneration() &&
               conn->ConnID == ConnID && conn->ServiceID == key;
    }
};

// The interposers a message of one connection goes to, in calling order (the connection's own,
// the protocol's for its service, the protocol's for every service), gathered before the first
// call so that an interposer removing itself or another never leaves the walk on a freed element.
// A walk of received messages keeps them for the next message of the same connection while no
// record was removed and no interposer added or removed since they were gathered.
class Receivers {
public:
    Receivers() = default;
    ~Receivers();
    Receivers(const Receivers&) = delete;
    Receivers& operator=(const Receivers&) = delete;

    // Gathered for that connection of the walk's protocol and still current (its record still
    // holds the identifier, and the service its protocol's interposers were chosen by).
    bool Current(DTDWORD ConnID) const { return for_.CurrentAt(RecordsGeneration(), ConnID); }
    // Kept from an earlier walk for a walk of protocol TProtocol: forgotten unless their record
    // is still there (no record removed since) and of that protocol.
    void KeepFor(DTDWORD TProtocol) {
        if (for_.conn != nullptr && (for_.records != RecordsGeneration() || for_.conn->TProtocol != TProtocol))
            for_.conn = nullptr;
    }
    // Gathers them for a connection of protocol p; none found is never current.
    void Gather(ProtPtr p, ConnPtr c);
    ConnPtr Conn() const { return for_.conn; }
    const GatheredFor& For() const { return for_; }

    // The interposer when it is the only one, with what tells whether it still is (null when
    // there are more or none): a walk that calls it for many messages in a row holds the copy.
    struct Alone {
        DTInterposeGetMessageProcPtr proc;
        GatheredFor of;
    };
    Alone One() const { return {count_ == 1 ? procs_[0] : nullptr, for_}; }

    // Hands a message to them in turn: each result is the type the next one sees, 0 consumes the
    // message. A broken event nobody consumed leaves the connection a ghost.
    DTDWORD Call(DTDWORD Type, void* Data, DTDWORD DataLen, DTDWORD TProtocol, DTDWORD ConnID) const {
        DTDWORD r = Type;
        // Called from this copy, which nothing but the walk that holds it changes; one alone, the
        // usual case, without the loop's keeping of its place across the call.
        if (count_ == 1) {
            r = procs_[0](r, Data, DataLen, TProtocol, ConnID, for_.key);
        } else {
            for (const DTInterposeGetMessageProcPtr *proc = procs_, *end = procs_ + count_; proc != end; ++proc)
                if ((r = (*proc)(r, Data, DataLen, TProtocol, ConnID, for_.key)) == 0) return 0;
        }
        return Settle(r, TProtocol, ConnID);
    }
    // The result of the last interposer called for a message: a broken event nobody consumed
    // leaves the connection a ghost.
    static DTDWORD Settle(DTDWORD r, DTDWORD TProtocol, DTDWORD ConnID) {
        if (r == DT_EVENT_BROKEN) MarkGhost(TProtocol, ConnID);
        return r;
    }

private:
    void Add(DTInterposeGetMessageProcPtr proc);
    void AddFrom(DTLPtr list, bool all, DTDWORD ServiceID);
    static void MarkGhost(DTDWORD TProtocol, DTDWORD ConnID);

    static constexpr int kInline = 8;
    DTInterposeGetMessageProcPtr inline_[kInline];
    DTInterposeGetMessageProcPtr* procs_ = inline_;
    int count_ = 0;
    int capacity_ = kInline;
    GatheredFor for_;
};

// DTMangInterposeGetMessage for a connection the caller found: p and c, when both given, are the
// records of TProtocol and ConnID as a lookup finds them now; else they are looked up. A walk of
// one protocol passes the interposers it kept from its last message (kept), which serve again
// while current.
DTDWORD InterposeGetMessage(DTDWORD Type, void* Data, DTDWORD DataLen, DTDWORD TProtocol, DTDWORD ConnID, ProtPtr p,
                            ConnPtr c, Receivers* kept = nullptr);
// Whether the transport is there and writes no level-4 line: the line of each message's
// interposers is written on the full road.
inline bool InterposeLineOff() {
    const DTPtr d = DT;
    return d != nullptr && (DebugProcOf(d) == nullptr || DebugLevelOf(d) > 4);
}
// The same for a data message of a walk, whose kept interposers are called at once while current.
inline DTDWORD InterposeData(void* Data, DTDWORD DataLen, DTDWORD TProtocol, DTDWORD ConnID, ProtPtr p, ConnPtr c,
                             Receivers& kept) {
    if (kept.Current(ConnID) && InterposeLineOff()) return kept.Call(DT_EVENT_DATA, Data, DataLen, TProtocol, ConnID);
    return InterposeGetMessage(DT_EVENT_DATA, Data, DataLen, TProtocol, ConnID, p, c, &kept);
}
// Drops a list of interposers, lowering the descriptor's count; answers how many.
DTUDWORD DropInterposers(DTLPtr* list);
// Drops the protocol interposers of one service.
void DropServiceInterposers(ProtPtr prot, DTDWORD ServiceID);

void FreeSndContents(SndPtr snd);
// Room for len bytes in a growing block of which used bytes are filled; the block grows
// geometrically up to limit (or len when larger). False when memory runs out. Every message
// joined to a block asks: the common answer, a block that already has the room, is given
// without a call.
bool GrowBlock(void** data, size_t used, size_t len, size_t limit);
inline bool ReserveBlock(void** data, size_t used, size_t len, size_t limit) {
    if (*data != nullptr && malloc_usable_size(*data) >= len) return true;
    return GrowBlock(data, used, len, limit);
}
// A copy of the caller's send parameters into the descriptor, when both pointer and length were given.
void CopySendParams(SndPtr s, void* Params, DTDWORD ParamsLen);
// Links an element made elsewhere after elem (at the head when elem is null or the list is
// empty), and takes one out of its list without freeing it.
DTLPtr LinkElem(DTLPtr* head, DTLPtr after, DTLPtr elem);
void UnlinkElem(DTLPtr* head, DTLPtr elem);
// Frees the recycled receive records, and the send descriptors and small blocks the calling
// thread keeps (the transport is going away; a test fails a chosen allocation or weighs the heap).
void DrainRecycledRecords();
// Memory of blocks, received and sent: what a delivered or written block held is kept (a bounded
// number per thread) for the next block, so that a steady flow does not take fresh pages from
// the system for each block. Memory taken here may also be freed with std::free.
void* TakeBlockMemory(size_t size);
void GiveBackBlockMemory(void* data);
// The bytes of block memory the calling thread keeps for reuse.
size_t KeptBlockMemory();
// A receive buffer of capacity bytes that holds a whole block of size bytes hands that memory
// over as the block's own, and takes block memory in its place: the block is queued without a
// copy. Null (the buffer unchanged) where the block is too small to take a whole block's memory
// or the buffer is larger than block memory.
void* HandOverReceiveBuffer(char** buffer, size_t capacity, size_t size);
DTDWORD MangSendConn(ProtPtr prot, ConnPtr conn);
void MangSend(ProtPtr prot);
// 1 joined; 0 no ready descriptor to join; -1 the block is full (or cannot grow).
int JoinSndMsg(ConnPtr conn, ProtPtr prot, const void* data, DTDWORD len);

// The sleep DTWait takes for a number of microseconds.
struct timeval WaitInterval(long usec);

// One field of a connection, or the getter's answer for an unknown connection.
template <class T>
T ConnField(DTDWORD TProtocol, DTDWORD ConnID, T ConnDesc::*field, T absent) {
    const PumpHeld call("a connection getter");
    if (!call) return absent;
    // Held already: the lookup itself, not the interface's guarded one.
    ProtPtr p = nullptr;
    ConnPtr c = LookupConn(TProtocol, ConnID, &p);
    return c != nullptr ? c->*field : absent;
}

// Sets one field of a connection: 0, or -1 for an unknown connection.
template <class T>
DTDWORD SetConnField(DTDWORD TProtocol, DTDWORD ConnID, T ConnDesc::*field, T value) {
    const PumpHeld call("a connection getter");
    if (!call) return -1;
    ProtPtr p = nullptr;
    ConnPtr c = LookupConn(TProtocol, ConnID, &p);
    if (c == nullptr) return -1;
    c->*field = value;
    return 0;
}

// Releases a tunnel attachment's settings through its tunnel.
void ReleaseTunnelInfo(TunProtInfoPtr info);

}  // namespace qvdt

#endif
