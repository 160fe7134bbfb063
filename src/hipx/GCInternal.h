// What the engine's files share and do not export: the engine-wide globals, the engine's trace
// file, and the helpers of the driver and the send layer.
#ifndef HIPX_GCINTERNAL_H
#define HIPX_GCINTERNAL_H

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "GCEngine.h"
#include "GCServeSide.h"
#include "ModuleManager.h"
#include "Procbasedati.h"
#include "QVDT.h"
#include "SKCodec.h"
#include "TFTrace.h"

// The engine-wide globals; one instance, zeroed until the module is created.
struct GCGlobalsRec {
    int CallMeOK;
    int ModuleID[5];  // own, record store, access, router, transaction; -1 absent
    SkeletonPtr mySkeleton;
    SkeletonPtr SkeletonBD;
    ProcbasedatiPtr BDg;
    ProchipxaccPtr GAg;
    ProcgrouterPtr GRo;
    int SibTraceOn;
    int ShortCircuit;
    int Compression;
    int DoubleNotify;
    int MaxQueueSize;
    void* SubsPassProc;
    long ForceSubsPassProc;
    unsigned long SubIxo2;
};

extern GCGlobalsRec GCG;
extern TFHandle HIPXModuleFileHandle;
extern TransClassWrapperProcPtr TransClassWrap;

// The receive handlers of the gateway messages, installed on their classes at set-up.
void GCMMsgLoginRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgLogoffRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgChangePwdRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgAddServiceRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgSubscribeRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgExtSubscribeStartRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgExtSubscribeStopRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgClassAction(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgExtClassAction(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgExtMaskedClassAction(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgClassActionAck(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgClassIdle(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgExtClassIdle(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgClassReset(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgExtClassReset(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgTransactionRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgTransStatusRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgTransStatusReq(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgReply(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgFilterCreateRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgFilterSetRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgFilterDestroyRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgQueryRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgQueryRowsRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgQueryRow(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgQueryRowExt(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgQueryRowEOQ(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgQueryDestroyRes(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgLoginExt(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgLogin(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgLogoff(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgSubscribeReq(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgExtSubscribeStartReq(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgExtSubscribeStopReq(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgClassIdleAck(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgClassResetAck(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgTransactionReq(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgExtTransactionReq(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgFilterCreateReq(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgFilterSetReq(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgFilterDestroyReq(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgQueryReq(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgQueryRowsReq(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgQueryDestroyReq(long Protocol, long ConnID, void* Msg, long LenMsg);
void GCMMsgClassActionReq(long Protocol, long ConnID, void* Msg, long LenMsg);

// Flushes every pseudo socket in use: the period report calls it.
void flushAllPseudoSocket();

namespace hipx {

// The incremental decoding of a masked wire (ZeroMask 1) under a subscription's field mask, which
// excludes some position (so no record store fills what did not arrive), as SKMaskIncNetBuff2Msg
// gives it with a change count from 0, but for the count and the change mask at changes
// (GC_CHANGE_MASK_BITS / 8 bytes), which are written, not added to: *changeLen is the count, and
// the bytes it can reach hold its bits, whatever they held before. Every pointer is given and
// *LenDst is not negative (only LenSrc is checked).
long DecodeWithChanges(SkeletonPtr SK, long* TypeID, unsigned char* Src, long LenSrc, void* Dst, long* LenDst,
                       unsigned char* Mask, unsigned char* changes, long* changeLen);

// The bounds of what one client may make a serving engine hold (options "-maxfilters",
// "-maxsubs" and "-maxpendingtx"): live filters of a user, subscriptions of a connection's
// socket, transactions of a user waiting for their owner's close.
long MaxFiltersPerUser();
long MaxSubscriptionsPerConnection();
long MaxPendingTransactionsPerUser();
// The seconds an accepted socket may stay without a login ("-logindeadline"), and how many such
// sockets are held at once ("-maxnologin").
long LoginDeadlineSeconds();
long MaxSocketsWithoutLogin();
// An accepted socket whose negotiation is done: from now on it counts as one without a login
// until a user logs in on it (and again from a logoff that leaves it without one).
void SocketAwaitsLogin(long Protocol, long ConnID);
// Holds the sockets without a login to both bounds: those past the deadline are closed, then the
// oldest while more than the cap are left. Run at every accepted socket and by a timer.
void EnforceLoginBounds();
// Installs the timer that runs EnforceLoginBounds every second (once per process).
void WatchLoginDeadlines();
// The clock of the login deadline, in seconds, replaceable by tests; null restores the transport's.
using LoginClockProc = time_t (*)();
void SetLoginClock(LoginClockProc now);
// Whether a login on (Protocol, ConnID) would pass the user limit (MaxNumUsers): a socket that has
// a user already replaces it and adds none.
bool UserLimitReached(long Protocol, long ConnID);
// The subscriptions installed for the socket of (Protocol, ConnID), its channels included.
long SubscriptionsOfSocket(long Protocol, long ConnID);
// DTAddUserOrdered, given the list's last node (or null) so that an insertion at the end, the
// usual one, walks nothing.
DTLPtr AddUserOrdered(DTLPtr* head, DTLPtr tail, SubscribeUserPtr user);
// The live filters of a factory; 0 for none.
long FilterCount(FFHandle ff);

// The signed big-endian word at p (the wire's 4-byte integers).
inline long ReadWord(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return static_cast<long>(static_cast<int32_t>((static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                                                  (static_cast<uint32_t>(b[2]) << 8) | b[3]));
}

// The value of a received enumeration field: any word the peer sent, which the enumeration's own
// type need not be able to hold, so it is read as the word it is.
template <class E>
inline long ReceivedEnum(const E& field) {
    static_assert(sizeof(E) == sizeof(int32_t));
    int32_t v;
    std::memcpy(&v, &field, sizeof v);
    return v;
}
// The copy of an enumeration field into another record, whatever word it holds.
template <class E>
void CopyEnum(E& to, const E& from) {
    std::memcpy(&to, &from, sizeof to);
}

// The head of an envelope built from a message received on (Protocol, ConnID): its socket,
// channel and service type, and GC_INCOMING.
void SetReceivedHead(void* Envelope, long Protocol, long ConnID);
// A buffer for what a receive handler delivers, one per nesting level: a module that runs the pump
// again while it holds a delivered object gets later messages in the next level's buffer, so its
// own is neither overwritten nor freed. Each level grows to the largest size asked of it and is
// kept, so a message costs no allocation once its size has been seen. Pump thread only; inline,
// since every update takes one.
struct NestedLevel {
    std::unique_ptr<unsigned char[]> data;
    size_t capacity = 0;
};
struct NestedLevels {
    // The usual levels in place, deeper ones each on the heap: a held level stays where it is while
    // the table grows.
    static constexpr size_t kInPlace = 4;
    std::array<NestedLevel, kInPlace> first;
    std::vector<std::unique_ptr<NestedLevel>> deeper;
    size_t depth = 0;
};
extern NestedLevels Nested;
// The level of a depth past the levels in place, added when it is the first to reach it; and a
// level grown to n bytes (its contents not kept; empty when they cannot be had): out of the way of
// every later message.
NestedLevel* DeeperNestedLevel();
unsigned char* GrowNestedLevel(NestedLevel& level, size_t n);
class NestedBuffer {
public:
    [[gnu::always_inline]] NestedBuffer()
        : level_(Nested.depth < NestedLevels::kInPlace ? &Nested.first[Nested.depth] : DeeperNestedLevel()) {
        Nested.depth++;
    }
    ~NestedBuffer() { Nested.depth--; }
    NestedBuffer(const NestedBuffer&) = delete;
    NestedBuffer& operator=(const NestedBuffer&) = delete;
    // n bytes of this level, their contents undefined; null when they cannot be had.
    [[gnu::always_inline]] unsigned char* Room(size_t n) {
        if (n > level_->capacity) [[unlikely]]
            return GrowNestedLevel(*level_, n);
        return level_->data.get();
    }

private:
    NestedLevel* level_;
};

// The engine's local delivery of an envelope whose head is filled: a self-call of the gateway
// module, so that every handler registered on the class receives it, with the connection block
// {socket, channel, service type, Word3, 0...}.
void DeliverEnvelope(long EnvelopeID, void* Envelope, LTUD Word3 = 0);
// The envelope of a record received on (Protocol, ConnID): its head, then the record unchanged.
template <class Envelope, class Record>
Envelope ReceivedEnvelope(long Protocol, long ConnID, const Record& sib) {
    Envelope env{};
    SetReceivedHead(&env, Protocol, ConnID);
    env.SIB = sib;
    return env;
}
// That envelope delivered locally; flow: its direction (an answer going back on the connection is
// GC_OUTGOING).
template <class Envelope, class Record>
void RelayReceived(long EnvelopeID, long Protocol, long ConnID, const Record& sib, GC_FLOWTYPEEnum flow = GC_INCOMING) {
    Envelope env = ReceivedEnvelope<Envelope>(Protocol, ConnID, sib);
    env.Flow = flow;
    DeliverEnvelope(EnvelopeID, &env);
}

// Whether a request of the serving side (ClassID) received on (Protocol, ConnID) may be served:
// on a connection this process opened only while a serving peer module (record store, access,
// router or transactions) is registered; otherwise a gateway could subscribe to what the host
// receives, push transactions into its modules or read its dictionaries. On a socket a client
// opened to us whose answers are past the queue bound, the socket is closed instead. A refusal is
// traced; the caller then drops the message.
bool ServingRequestAllowed(long Protocol, long ConnID, long ClassID);

// The engine's module and dictionary, for the module's creation and for tests.
void SetEngineModule(int moduleID, SkeletonPtr dictionary);

// One line of the engine's trace file, tag "HIPX", message number 1.
void Trace(TFErrorType level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The owner of a class for a send made on a host thread: from the socket's record kept under
// the direct-send lock (the caller holds it), else from the module scan; never from a transport
// table that the pump owns.
long FindOwnerForDirectSend(long ClassID, long Protocol, long ConnID);
// Forgets the socket's owner record (its connection is gone).
void ForgetConnModule(long Protocol, long ConnID);

// Moves whenever what a class action's delivery derives from its connection may have changed: an
// active subscription added or removed, a connection or channel opened or closed, a socket's
// module set or forgotten, the engine's module set. Read by the pump, moved from any thread.
extern std::atomic<unsigned long> RoadChanges;
inline unsigned long RoadGeneration() { return RoadChanges.load(std::memory_order_acquire); }
void NoteRoadChanged();

// What the receive road asks of a connection at every message, remembered per (protocol,
// connection) while the transport's removal generation stays where it was: a connection's mode
// and side are fixed while its record lives, so a closed connection, or a new one that took its
// number, is looked up again. Only the pump uses it. Without such a connection: kind and side -1.
struct ConnFacts {
    GC_CHANNELTYPEEnum kind;  // GCGetConnType
    DTDWORD side;             // DTGetConnectionType
};
struct ConnMemory {
    long protocol = -1;
    long conn = 0;
    unsigned long removals = 0;
    ConnFacts facts{};
};
constexpr size_t kConnMemories = 16;  // a power of two
extern std::array<ConnMemory, kConnMemories> ConnMemories;
// The miss: asked of the transport, and kept when the connection exists.
ConnFacts LookUpConn(ConnMemory& m, long Protocol, long ConnID, unsigned long removals);
// The facts at removal generation removals, which the caller has just read.
inline ConnFacts ConnFactsAt(long Protocol, long ConnID, unsigned long removals) {
    // The channel number sits above the socket's: a multiplicative hash keeps a socket and its
    // channels apart.
    const std::uint64_t h = static_cast<std::uint64_t>(static_cast<unsigned long>(ConnID)) * 0x9E3779B97F4A7C15ULL +
                            static_cast<std::uint64_t>(static_cast<unsigned long>(Protocol));
    ConnMemory& m = ConnMemories[static_cast<size_t>(h >> 32) & (kConnMemories - 1)];
    if (m.protocol == Protocol && m.conn == ConnID && m.removals == removals) [[likely]]
        return m.facts;
    return LookUpConn(m, Protocol, ConnID, removals);
}
inline ConnFacts ConnFactsOf(long Protocol, long ConnID) { return ConnFactsAt(Protocol, ConnID, DTRemovalGenerationNow()); }
// A handler word no class holds: where a class action's handler was not checked.
inline constexpr LTUD kHandlerUnchecked = 0;
// What the demultiplexer saw before host code ran: the kind of a connection, the removal
// generation it holds for, and the dictionaries' classes generation (SKClassesGeneration). When
// the demultiplexer itself found the message a class action of the engine's own handler, also the
// gateway dictionary and where the class keeps its handler word, with the word found there: a
// class action of the same form on the connection may then come straight to its route while both
// stay (ReceiveUpdate).
struct ConnSeen {
    GC_CHANNELTYPEEnum kind;
    unsigned long removals;
    unsigned long classes;
    SkeletonPtr gateway = nullptr;
    const LTUD* handlerAt = &kHandlerUnchecked;
    LTUD handlerWord = 1;  // never kHandlerUnchecked
};
// What everything a class action's route derives from is at, as one word: the transport's
// removals, the dictionaries' classes, the road's changes and the module table. Each only counts
// up, so the sum moves whenever any of them moves.
inline unsigned long RouteGeneration(unsigned long removals, unsigned long classes) {
    return removals + classes + RoadGeneration() + MLModulesGenerationNow();
}
inline ConnSeen SeeConn(long Protocol, long ConnID) {
    const unsigned long removals = DTRemovalGenerationNow();
    return {ConnFactsAt(Protocol, ConnID, removals).kind, removals, qvsk::ClassesGeneration()};
}
// That kind after host code ran: asked anew when a connection went since (this one may be gone,
// or its number taken by another).
[[gnu::always_inline]] inline GC_CHANNELTYPEEnum KindNow(long Protocol, long ConnID, const ConnSeen& seen) {
    const unsigned long removals = DTRemovalGenerationNow();
    if (removals == seen.removals) [[likely]]
        return seen.kind;
    return ConnFactsAt(Protocol, ConnID, removals).kind;
}

// The message being delivered and its length (GCNetMsg, GCNetMsgLen), read here directly by the
// receive road, which sets and reads them once per message.
extern char* ReceivedMsg;
extern unsigned long ReceivedMsgLen;
// Shows Data as the received message for the handlers it is delivered to; a handler that runs the
// pump again shows its own, and the outer one is put back after.
class ShownMessage {
public:
    ShownMessage(const void* Data, long DataLen)
        : outerMsg_(ReceivedMsg), outerLen_(ReceivedMsgLen) {
        ReceivedMsg = static_cast<char*>(const_cast<void*>(Data));
        ReceivedMsgLen = Data != nullptr && DataLen > 0 ? static_cast<unsigned long>(DataLen) : 0;
    }
    ~ShownMessage() {
        ReceivedMsg = outerMsg_;
        ReceivedMsgLen = outerLen_;
    }
    ShownMessage(const ShownMessage&) = delete;
    ShownMessage& operator=(const ShownMessage&) = delete;

private:
    char* const outerMsg_;
    const unsigned long outerLen_;
};

// The received-message area: 32768 bytes, allocated on first use.
constexpr long kAreaSize = 32768;

// A class action's header as the three records (plain, extended, masked) carry it; the plain form
// has no class version or subscribe key (0). CA is the word the peer sent.
struct ActionHeader {
    unsigned long ClassID;
    unsigned long KeyID;
    long CA;
    SIB_TIMESTAMPRec TS;
    unsigned long ClassVER;
    unsigned long SubscribeKey;
};
constexpr bool IsActionHeader(long classID) {
    return classID == SIB_CLASS_ACTION_ID || classID == SIB_EXT_CLASS_ACTION_ID ||
           classID == SIB_EXT_MASKED_CLASS_ACTION_ID;
}
// The header's bytes on the wire: ClassID, KeyID, CA, TS.DateTime, TS.Prog, then ClassVER and
// SubscribeKey for the extended forms.
constexpr long ActionHeaderWireBytes(long classID) { return classID == SIB_CLASS_ACTION_ID ? 20 : 28; }
// The header of class classID from its wire words; the caller made sure they are all there.
[[gnu::always_inline]] inline void ParseActionHeader(long classID, const void* wire, ActionHeader& h) {
    const auto* w = static_cast<const unsigned char*>(wire);
    const auto word = [w](int i) { return static_cast<unsigned long>(static_cast<uint32_t>(ReadWord(w + 4 * i))); };
    h.ClassID = word(0);
    h.KeyID = word(1);
    h.CA = ReadWord(w + 8);
    h.TS.DateTime = word(3);
    h.TS.Prog = word(4);
    const bool extended = classID != SIB_CLASS_ACTION_ID;
    h.ClassVER = extended ? word(5) : 0;
    h.SubscribeKey = extended ? word(6) : 0;
}
// Whether the dictionary lays the class-action record classID out as the wire words above, so that
// ParseActionHeader reads what its generic decoder reads: checked against that decoder at each
// call (the demultiplexer keeps the answer per class and dictionary generation).
bool ActionHeaderFixed(SkeletonPtr sk, ObjPtr cls, long classID);
// The record of class classID written into area as the generic decoder leaves it in a cleared area.
void StoreActionHeader(long classID, const ActionHeader& h, char* area);
// The class-action records read from their fixed wire layout when the dictionary lays them out so:
// 0 with the record in area and its wire length in *wireLen, -1 for a record the generic decoder
// refuses too; kHeaderNotFixed for another class or layout, which the generic decoder reads. The
// reference the tests hold ParseActionHeader's reading to; it checks the layout at each call.
constexpr int kHeaderNotFixed = 1;
int ReadActionHeader(SkeletonPtr sk, ObjPtr cls, long classID, const void* src, long len, char* area, long* wireLen);
// What the class-action handlers do with a header received on (Protocol, ConnID) whose message
// took LenMsg bytes up to the object: decode the object for its owner module, call it, and
// acknowledge on a guaranteed receive channel (seen: the connection's kind before any of it). The
// demultiplexer calls it directly when the class's handler is the engine's own.
void ReceiveClassAction(long Protocol, long ConnID, long headerClass, const ActionHeader& h, long LenMsg,
                        const ConnSeen& seen);
// A gateway message (Data, DataLen) received on (Protocol, ConnID). A class action of a form, class
// and connection whose route the demultiplexer left, when nothing the route derives from moved
// since, goes straight along it: decoded, delivered and acknowledged as ReceiveClassAction does.
// Any other takes the demultiplexer's whole way (DeliverMessage).
void ReceiveMessage(const void* Data, long DataLen, long Protocol, long ConnID);
// The demultiplexer's whole way for a gateway message, shown meanwhile as the received message
// (GCNetMsg): a handler that runs the pump again sees its own, and the outer one is put back after.
void DeliverMessage(const void* Data, long DataLen, long Protocol, long ConnID);
// The engine's own handler of a class-action record class.
inline MangMsgProcPtr ClassActionHandler(long headerClass) {
    switch (headerClass) {
        case SIB_CLASS_ACTION_ID: return GCMMsgClassAction;
        case SIB_EXT_CLASS_ACTION_ID: return GCMMsgExtClassAction;
        case SIB_EXT_MASKED_CLASS_ACTION_ID: return GCMMsgExtMaskedClassAction;
        default: return nullptr;
    }
}

// The module manager's action of a wire action, -1 for a word outside the four.
inline int EntityActionOf(long wireAction) {
    switch (wireAction) {
        case SIB_EActionADD: return EntityADD;
        case SIB_EActionDEL: return EntityDEL;
        case SIB_EActionRWT: return EntityRWT;
        case SIB_EActionKIL: return EntityKIL;
        default: return -1;
    }
}

// The handler of a gateway class's user-data word (its UPD), or null.
inline MangMsgProcPtr HandlerOf(LTUD word) { return reinterpret_cast<MangMsgProcPtr>(MLPointerOfWordNow(word)); }

// The stored active query of the socket and key, changed in place by the caller; null when none.
ActiveQueryPtr FindActiveQuery(unsigned long SocketID, unsigned long QueryKey);
// Flag of an active query: a rows request went out for it. The query is kept at its end either way.
constexpr unsigned long kQueryRowsAsked = 1;

// Takes the calling thread's permission for one self-call of the engine, clearing it.
int TakeCallMeOK();

// The socket of the login being validated (all ones outside a validation), and the stop request
// the access hook examines (0, 0 outside one): what the access and router peers may ask about.
void SetCurrentSocketID(unsigned long SocketID);
void SetSubscribeStop(unsigned int stop, unsigned long SubscribeKey);

// The masked incremental class action built with every value the mask lets through: for a push to
// many subscribers, where no earlier image stands behind the entity.
char* MakeMaskedIncWholePDU(EntityAction EA, long ModuleID, long EntityID, void* Entity, long KeyID, long* TS,
                            unsigned long* LenMsg, unsigned long ClassVER, unsigned long SubscribeKey,
                            unsigned char* SubMask);

// Whether "forcesub.txt" was read completely and gave at least one row.
bool ForcedSubscriptionsEnabled();
// The next subscribe key to give out (tests of the wrap start it where they need).
void SetNextSubscribeKey(unsigned long key);

// The close of a pending transaction that the dispatcher uses; tests put their own table here.
using TransPendingProc = long (*)(GC_CLASS_TRANS_RESPtr RES, GC_CLOSE_TRANSPtr CT, long* tosendentity);
extern TransPendingProc TransPendingLookup;

// Removes the served subscriptions and subscription pumps of a connection (the registry's
// RemoveSubscribesForUser calls it when a connection or a user goes).
void RemoveServedSubscriptions(long Protocol, long ConnID);

// A socket of the serving side ended: every user that logged in on it goes, and the transactions
// it left pending are answered to nobody (a later socket with its number is someone else).
void SocketGone(long Protocol, long ConnID);
void ForgetUsersOfSocket(long Protocol, long ConnID);
// The user of the socket's latest login, the earlier ones removed: a socket serves one user.
GCUSERDESCPtr KeepLatestLogin(long Protocol, long ConnID);
// Tests: how many users the lookup by their numbers holds.
size_t UsersIndexed();
void OrphanTransactionsOf(long Protocol, long ConnID);
// A connection's identity: its socket number and a serial that no other connection of this process
// ever had, given when the engine first meets the socket (opened, accepted, or first asked about);
// serial 0 for a socket the transport does not hold. A number another client takes after a hang-up
// comes with a new serial.
struct ConnIdentity {
    long protocol = -1;
    unsigned long socket = 0;
    unsigned long long serial = 0;
};
// Who asked: the connection and the user logged in on it then (cid and userID 0: nobody).
struct Requester {
    ConnIdentity conn;
    unsigned long cid = 0, userID = 0;
};
// The socket of (Protocol, ConnID) is new: it gets a fresh serial. Ended: its record goes, so
// a later socket with its number gets another.
void ConnectionMade(long Protocol, long ConnID);
void ConnectionEnded(long Protocol, long ConnID);
ConnIdentity IdentityOf(long Protocol, long ConnID);
// The logins of that socket changed: its identity keeps the latest one's user. The caller holds
// the users' list lock.
void NoteSocketsLogin(long Protocol, unsigned long socket);
// What the identity of a socket the engine has met keeps of its logins: how many users are logged
// in there and the latest one's numbers. False when it has met no such socket.
bool LoginsOnSocket(long Protocol, unsigned long socket, unsigned long* cid, unsigned long* userID, size_t* count);
// The stamp of a request received on (Protocol, ConnID) now.
Requester RequesterOf(long Protocol, long ConnID);
// Whether the connection that asked is still open under its identity and, when a user asked,
// still logged in as that user: the one test every later answer passes before it is sent.
bool StillRequester(const Requester& who);
// The requests a module answers later. The module is handed a number of the engine's own in
// place of the client's request number, and its answer names that number; a query's answer
// opens the module's key of it for the rows, end and destroy answer that follow, on that socket.
enum class Awaited : unsigned char { Query, OpenQuery, TransStatus, PasswordChange };
// The ledger's share: records of one connection, and of all. Past the first the connection's
// oldest goes (a query past its end before one whose rows may still come); past the second the
// oldest open query of a connection that has gone, else the oldest of the live address holding
// the most (the asker's own among those holding as many).
constexpr size_t kAnswerLedgerPerConnection = 512;
constexpr size_t kAnswerLedgerTotal = 262144;
// Records a request received on (Protocol, ConnID), asked by the socket's requester now, before
// it goes to the modules: the number to hand them in place of the client's.
unsigned long AwaitAnswer(Awaited kind, long Protocol, long ConnID, unsigned long clientNumber);
// Whether a module's answer of that kind may go to the socket of (Protocol, ConnID): key (the
// engine's number, or an open query's key) names a request of that socket whose asker is still
// the one. last: no other answer follows, the record goes. openKey: a query's answer opens that
// key for its rows (0: none). endOfRows: a query's end, which ends its record unless the client
// asked for rows. *clientNumber: the client's own number to send back. A refused answer is
// counted and traced (what).
bool AnswerMayGo(Awaited kind, long Protocol, long ConnID, unsigned long key, bool last, unsigned long openKey,
                 unsigned long* clientNumber, const char* what, bool endOfRows = false);
// The client on (Protocol, ConnID) asked for rows of its open query key: the query stays past
// its end, for the pages it may ask again.
void NoteRowsAsked(long Protocol, long ConnID, unsigned long key);
// A connection ended: its records go (their answers are dropped when they come), but for its
// open queries, kept until their end or destroy answer, or until the ledger needs their room,
// so that their later rows are dropped on whichever connection holds its number then. A query
// forgotten while its rows may still come leaves its key on its socket number kept (an open
// query pushed out for room, a query's answer dropped): a row of that key goes nowhere, until
// the query's end (unless its client asked for rows) or destroy answer; a row of any other key
// no query opened goes on a connection this process opened.
// When a module hears of the end (it handles the engine's GC_SOCKET) it stops the connection's
// queries: their keys lapse then.
void ForgetAnswersOf(unsigned long long serial);
// Whether a module other than the engine has a handler of its own on the engine's class (the
// generic dispatcher, which the client interface installs on every class, serves nothing): how a
// module hears of a socket's end (GC_SOCKET) or takes a transaction status request.
bool ModuleHandles(long ClassID);
// The forgotten queries' keys kept at most: of all, of one address, of one connection; past a
// share the oldest of it goes, past the first the oldest of the address holding the most (its
// later rows are then taken for the host's own on a connection this process opened). A key lapses
// after the last (milliseconds), as a gone connection's open query does.
constexpr size_t kForgottenQueryKeys = 65536;
constexpr size_t kForgottenQueryKeysPerAddress = 16384;
constexpr size_t kForgottenQueryKeysPerConnection = 4096;
constexpr long long kForgottenQueryKeysLapseMs = 600000;
// At the network's stop: no forgotten query's key is kept.
void ForgetForgottenQueries();
// Tests: the ledger's bounds, and how many records it holds (liveOnly: of connections still
// there).
void SetAnswerLedgerBounds(size_t total, size_t perConnection);
size_t AnswerLedgerSize(bool liveOnly = false);
// Tests: whether the key of a query forgotten on that socket number is kept, how many are, and
// the bound on them.
bool QueryKeyForgotten(long Protocol, unsigned long socket, unsigned long key);
size_t ForgottenQueryKeys();
void SetForgottenQueryKeysBound(size_t bound);
void SetForgottenQueryKeysBounds(size_t bound, size_t perAddress, size_t perConnection, long long lapseMs);
// An answer dropped for its asker has gone: counted and traced.
void NoteDroppedAnswer(long Protocol, long ConnID, const char* what);
// A password change received on (Protocol, ConnID) handed to the modules as a login is: with
// the connection block {socket, channel, service type, the socket's user lent as a word}, the
// socket current meanwhile; the answer the modules give goes back to that connection alone.
void DeliverPasswordChange(long Protocol, long ConnID, SIB_CHANGE_PWD_REQRec* sib);
// The answers dropped so far because their asker had gone.
unsigned long DroppedAnswers();
// The socket a pending transaction's answer goes to once its requester has gone.
constexpr unsigned long kOrphanSocket = 0;

// ---- The engine's gate ------------------------------------------------------------------------
// Every procedure the engine hands the module manager or the host's timer service (its action,
// step, update and image procedures, the class handlers it installs, its timer procedures) opens
// with a Gate: what the engine does reads and changes what only the pump's holder may touch,
// while the module manager runs a call, and the class handlers of the call, on whatever thread
// makes it when the modules share an owner thread, and a host's timer service may tick on a
// thread of its own. Inside a call that holds the pump the procedure runs. On the thread that ran
// the last pass (before any pass: any thread) it tries to take the pump for its length, after
// running what other threads handed over before it; that is a routing choice only (the pumping
// thread's calls between passes run at once, a module thread never takes the pump from under the
// host's next pass): the take itself is the transport's owner word, refused while another
// thread's call holds the pump. Anywhere else, or refused, its call is copied and handed to the
// pump (HandToThePump), or refused with a line where its caller needs what only running it gives.
void RunHandedAnswers();
class Gate {
public:
    Gate() : held_(DTOnPumpThread() != 0) {}
    ~Gate() {
        if (took_) DTLeavePump();
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    bool Held() const { return held_; }
    // Inlined: the hold belongs to the procedure's frame, from which its later calls are made.
    // runHanded: what other threads handed over runs first.
    [[gnu::always_inline]] bool Take(bool runHanded = true) {
        if (DTOnPassThread() == 0 || DTEnterPump() == 0) return false;
        took_ = true;
        if (runHanded) RunHandedAnswers();
        return true;
    }
    [[gnu::always_inline]] bool Open(bool runHanded = true) { return held_ || Take(runHanded); }
    // Held, or the pump taken from any thread while no other thread's call holds it; runs nothing
    // handed over (a lookup may be made under a lock of its caller's).
    [[gnu::always_inline]] bool OpenFromAnyThread() { return held_ || (took_ = DTEnterPump() != 0); }

private:
    bool held_;
    bool took_ = false;
};

// The words of a parameter part a procedure reads: the time stamp's two, the user data's one.
constexpr unsigned char kTimeStampWords = 2;
constexpr unsigned char kUserDataWords = 1;
// The most words of a part a copy carries (what the module manager's call made again passes on).
constexpr unsigned char kPartWords = 4;

// A call of an engine procedure made where the gate is shut, copied for the pump: how the pump
// makes it again, the procedure's arguments, and (after it, as HandedShape says) the record it
// was given. On the pump the procedure is called again with them and, the pump held, runs.
struct HandedCall {
    enum class Way : unsigned char {
        Entry,   // the engine's action, made again through the module manager (the class's handlers run there too)
        Notify,  // a procedure of the action's shape (a class handler, the image procedure), called directly
        Update,  // the update procedure
        Tick,    // a timer procedure, while its timer is still installed
    };
    Way way = Way::Entry;
    const char* name = nullptr;  // the procedure, for the lines (null: "ENTITY <n>")
    NotifyEntityProc notify = nullptr;
    UpdateEntityProcExt update = nullptr;
    MLTimerHandlerProcPtr tick = nullptr;
    long callee = 0, caller = 0;  // MyModuleID and ModuleID as the procedure took them
    EntityAction action = EntityADD;
    long entityID = 0, keyID = 0;
    LTUD word = 0;  // the update's user data, the timer's
    // The words of both parameter parts the procedure reads, as many as its shape says (never
    // more than the caller gave); a part given null stays null, the words past them are zero.
    bool hasFirst = false, hasSecond = false;
    LTUD first[kPartWords] = {}, second[kPartWords] = {};
    bool hasRecord = false;  // whether a record was copied after it (set by HandToThePump)
    // Copies the first `words` words of each part (at most kPartWords).
    void CopyParts(const LTUD* from1, unsigned char words1, const LTUD* from2, unsigned char words2);
};
// What a copy holds after the call: the record's bytes (a transaction's mask included) and the
// class of the object after it (0: none follows).
struct HandedShape {
    size_t record;
    unsigned long objectClass;
};
// The mask between a transaction request and its object, when the request says it has one.
constexpr size_t kTransactionMaskBytes = 32;
// Copies it (and record, as shape says) for the pump's next pass, in the order given, or refuses
// it at once: ML_NO_RESULT_NO_HANDLERS once taken, -1 refused with a "CALL REFUSED" line (no
// memory, an object of a class nobody knows, past the bound, the network stopped). Never waits.
long HandToThePump(const HandedCall& call, const void* record, const HandedShape& shape);
// The gate's hand-over of a procedure of the action's shape whose record is an object of its
// class (none when null): a class handler, the image procedure; the words of each part it reads.
long HandNotifyToThePump(const char* name, NotifyEntityProc proc, long MyModuleID, long ModuleID, EntityAction EA,
                         long ClassID, void* Entity, long KeyID, const LTUD* first, unsigned char firstWords,
                         const LTUD* second, unsigned char secondWords);
// The gate's refusal: -1 and the line "CALL REFUSED: <what> MADE OFF THE PUMP'S THREAD NEEDS <needs>".
long RefusedOffThePump(const char* what, const char* needs);
// The gate's hand-over of a timer's tick: at most one tick of each installed timer waits, and a
// tick of a timer uninstalled meanwhile is not run. A tick of no timer of the engine is refused.
void HandTickToThePump(const char* name, MLTimerHandlerProcPtr proc, LTUD UserData);
// The engine's timers go through the gate: their procedures, installed and uninstalled here, are
// known to it. The host's timer identifier, or -1 without a timer service.
long InstallTimer(unsigned long ms, MLTimerHandlerProcPtr proc, LTUD UserData);
void UninstallTimer(long TimerID);
// The engine's class handler on an owner's class, through the gate.
void SetClassHandler(long ModuleID, long ClassID, NotifyEntityProc proc);
// Makes a handed-over call on the pump.
void RunHanded(const HandedCall& call, void* record);
// The network starts: ticks waiting at the last stop were dropped, so each timer may hand one again.
void ForgetWaitingTicks();
// (RunHandedAnswers, declared above, is the pass procedure: it gives the engine, on the pump,
// what waits for it.)
// The calls, and the bytes of their copies, that may wait for the pump: past either a call given
// is refused at once. A pass runs all that wait, so this is also what one pass runs for other
// threads before it reads and serves its connections, however fast modules' threads give.
constexpr size_t kHandOverBound = 1024;
constexpr size_t kHandOverBytes = size_t{4} << 20;
// The network starts: calls are handed over from now on.
void OpenHandOver();
// The network stops: frees what waits, traced, and refuses what is handed over from now on.
void DropHandedAnswers();
// How many wait (for tests).
size_t AnswersAwaitingThePump();
// Test seam: the bounds of the calls and bytes waiting (0: the standard ones).
void SetHandOverBoundForTest(size_t bound, size_t bytes);
// The network stops: the records of removed users, kept for late readers of a lookup, go.
void FreeRemovedUsers();

// One class of envelope the engine's entry takes, as its table says: the record's size and where
// it names the class of the object that follows it (-1: none follows).
struct EntryEnvelope {
    long gc;
    const char* name;
    size_t size;
    short objectClassAt;
};
// Every class the entry takes, ascending; it refuses every other (-1).
std::vector<EntryEnvelope> EntryEnvelopes();

// The first sending channel of the socket the user logged in on: where the user's messages go,
// never to another socket that joined its application key. false when it has none.
bool UserSendChannel(const GCUSERDESCRec& user, DTDWORD* Protocol, DTDWORD* ConnID);
// Closes a socket a client opened to us once its send queue is past the bound (-mqs), logged in
// or not, unless only server links logged in on it; true when it was closed.
bool CutWhenQueuePassesBound(long Protocol, long ConnID);

// Writes the warning that a listener without an access module accepts every login.
void WarnUncheckedLogins();

// Validates a login as GCIsValidUser does. accepted: it came over a socket a client opened to us,
// where the user type it names grants nothing of itself: *MultiAccess is then the access module's
// answer alone (0 without one), and the client-number check applies unless the module granted it.
int IsValidLogin(SIB_LOGIN_REQ_GARec* LR, DTUDWORD* MultiAccess, bool accepted);
// Whether the user is a server link by this process's decision, never by its own login's word.
bool IsServerLink(const GCUSERDESCRec& user);

// Sets the last filter identifier a factory gave (the next one follows it).
void SetLastFilterID(FFHandle ff, unsigned long id);

// The clocks of the statistics, replaceable by tests: the local time of day as MTIME and the
// local date as LDATE. Null restores the system's.
using StatClockProc = unsigned long (*)();
void SetStatisticsClock(StatClockProc mtimeNow, StatClockProc ldateToday);

// The user logged in on the connection, for the engine's own code on the pump: GCFindUserByConn
// without its thread rule.
GCUSERDESCPtr UserOfConn(long Protocol, long ConnID, DTLPtr* node);
// The user of that client number or user identifier, without the exported look-ups' thread
// rule: for a caller that holds the statistics lock, under which the registry changes.
GCUSERDESCPtr UserByCIDOrID(unsigned long cid, unsigned long UserID, DTLPtr* node);
// A transaction's time into the statistics, its user found again by client identifier and user
// identifier under the statistics lock: a close may come from a thread other than the pump's while
// the user goes. hasUser false: the period's figures only.
void UpdStatisticsTXOfUser(bool hasUser, unsigned long cid, unsigned long userID, GCTimeStamp start, GCTimeStamp now,
                           int is_failedtx);


// The identity of a served user, to find it again after a call (a delivery, a check, an owner)
// that may have removed it.
struct UserRef {
    bool any = false;
    unsigned long cid = 0, id = 0;
    explicit UserRef(GCUSERDESCPtr U) {
        if (U == nullptr) return;
        any = true;
        cid = U->U.CID;
        id = U->U.UserID;
    }
    GCUSERDESCPtr Again() const { return any ? GCFindUserByCID_ID(cid, id, nullptr) : nullptr; }
};

// The connected-user count changed under the statistics lock, and NumClientConn sampled.
void CountConnectedUsers(int change);
// The statistics period in seconds (60 until the first period report).
unsigned long StatisticsPeriod();
bool TimeScaleIsMilli();
// The pseudo-socket pool's slots (for tests).
int PseudoSocketPoolSize();
// A batch of transactions of a pseudo socket: its own figures (own) always, the period's when
// the engine users' transactions no longer feed them; all under the statistics lock.
void UpdStatisticsTXBulk(QV_STATISTICS_DETAILRec* own, unsigned long min_usec, unsigned long max_usec,
                         unsigned long avg_usec, unsigned long num_tx, unsigned long num_failed_tx);

}  // namespace hipx

#endif
