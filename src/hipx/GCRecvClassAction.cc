// What a subscription brings a client: subscription answers, class actions plain, masked and
// incremental, idle and reset, with their acknowledgements on guaranteed receive channels.
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "GCInternal.h"
#include "GCMask.h"
#include "MLAdapters.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "QVDT.h"
#include "SKInternal.h"

IsSubscribedIncProc IsSubscribedInc = nullptr;

namespace {

constexpr DTDWORD kFlowLevel = 2;
// What the incremental form appends after the object: the change mask's length, then the mask.
constexpr long kChangeMaskBytes = GC_CHANGE_MASK_BITS / 8;
constexpr long kAppendBytes = static_cast<long>(sizeof(long)) + kChangeMaskBytes;

// Answers an acknowledged message on a guaranteed receive channel (the connection's kind now) and
// shows the answer to the modules; a failed send (or every send, with traceAlways) is written to
// the connection's flow trace while the message trace is on.
template <class Env, class Rec>
[[gnu::always_inline]] inline void Acknowledge(long Protocol, long ConnID, GC_CHANNELTYPEEnum kind, long ackClass, long envelopeClass, Rec& ack,
                 const char* sendTrace, bool traceAlways) {
    if (kind != GC_OSPGRECV) [[likely]]
        return;
    const long rc = GCSendEntity(Protocol, ConnID, ackClass, &ack, 0);
    if (GCSibTraceOn() != 0 && (traceAlways || rc != 0))
        DTFC(kFlowLevel, Protocol, ConnID, sendTrace, static_cast<long>(ack.ClassID), rc);
    hipx::RelayReceived<Env>(envelopeClass, Protocol, ConnID, ack, GC_OUTGOING);
}

// ---- Class actions -----------------------------------------------------------------------

template <class Rec>
hipx::ActionHeader HeaderOf(const Rec& r) {
    hipx::ActionHeader h{r.ClassID, r.KeyID, hipx::ReceivedEnum(r.CA), r.TS, 0, 0};
    if constexpr (requires { r.SubscribeKey; }) {
        h.ClassVER = r.ClassVER;
        h.SubscribeKey = r.SubscribeKey;
    }
    return h;
}

// What a class action of one form and class on one connection needs besides its bytes: the owner
// module, its dictionary and the class there, the protocol's service type, the connection's kind,
// and the subscription last named. Kept while nothing it derives from moves (RouteGeneration) and
// the owner still holds the same dictionary; only the pump uses it. When the demultiplexer found
// the form a class action of the engine's own handler, the route also keeps what it checked, so
// that the next message of the form comes straight here (ReceiveUpdate) while the gateway
// dictionary and the class's handler stay.
struct Route {
    long protocol = -1;
    long conn = 0;
    long form = 0;  // the header's class
    long classID = 0;
    unsigned long generation = 0;
    SkeletonPtr gateway = nullptr;
    const LTUD* handlerAt = &hipx::kHandlerUnchecked;
    LTUD handlerWord = 1;
    GC_CHANNELTYPEEnum kind = static_cast<GC_CHANNELTYPEEnum>(-1);
    long owner = -1;
    LTUD serviceType = 0;  // of the protocol
    MLPtr self = nullptr;  // the engine's own module, which makes the call
    MLPtr module = nullptr;
    unsigned long modulesAt = 0;  // the module generation both were found at
    SkeletonPtr* skAt = nullptr;  // where the owner keeps its dictionary: fixed while the module stays
    SkeletonPtr sk = nullptr;
    ObjPtr obj = nullptr;
    bool subscriptionKnown = false;
    unsigned long subscribeKey = 0;
    const ActiveSubscribeRec* subscription = nullptr;
};

constexpr size_t kRoutes = 64;  // a power of two
std::array<Route, kRoutes> Routes;

// A bound record store answers ownership anew at each call: nothing of it is kept then.
bool OwnershipSettled() { return GCG.BDg == nullptr || GCG.BDg->BDTableIsMaster == nullptr; }

Route& SlotOf(long Protocol, long ConnID, long form, long classID) {
    // The channel number sits above the socket's, and the forms differ in their low bits.
    const auto h = (static_cast<unsigned long>(classID) + static_cast<unsigned long>(Protocol) * 7 +
                    static_cast<unsigned long>(form)) * 0x9E3779B1UL +
                   static_cast<unsigned long>(ConnID) * 0x85EBCA77UL;
    return Routes[(h >> 7) & (kRoutes - 1)];
}

bool Holds(const Route& r, long Protocol, long ConnID, long form, long classID, unsigned long generation) {
    return r.protocol == Protocol && r.conn == ConnID && r.form == form && r.classID == classID &&
           r.generation == generation && *r.skAt == r.sk;
}

// The route found anew into the slot r, when it may be kept, or into a scratch route read at once.
// One without the class (no owner, or an owner without it) is not kept: it is looked up at every
// message.
[[gnu::noinline]] Route* FindRoute(Route& r, long Protocol, long ConnID, long form, long classID,
                                   unsigned long generation, bool settled) {
    // Emptied first: no generation is 0, so the slot holds nothing until it is filled again.
    r.protocol = -1;
    r.generation = 0;
    static Route fresh;  // an answer that may not be kept
    Route& out = settled ? r : fresh;
    out = Route{};
    out.modulesAt = MLModulesGenerationNow();
    out.serviceType = static_cast<LTUD>(GCGetServiceType(Protocol));
    out.owner = GCFindModuleByClassID(classID, 1, Protocol, ConnID);
    out.sk = MLGetModuleData(out.owner);
    out.obj = out.sk != nullptr ? SKFindObj(out.sk, nullptr, classID) : nullptr;
    if (!settled) return &out;
    if (out.obj == nullptr) {
        fresh = out;
        return &fresh;
    }
    out.module = MLFind(out.owner, nullptr);
    out.self = MLFind(GCModuleID(), nullptr);
    if (out.module == nullptr || out.self == nullptr || out.module->SK == nullptr || *out.module->SK != out.sk) {
        fresh = out;
        return &fresh;
    }
    out.skAt = out.module->SK;
    out.protocol = Protocol;
    out.conn = ConnID;
    out.form = form;
    out.classID = classID;
    out.generation = generation;
    return &out;
}

// The route of the class in the form on the connection, found anew when anything it was derived
// from changed; with what the caller saw of the connection.
Route* RouteOf(long Protocol, long ConnID, long form, long classID, const hipx::ConnSeen& seen) {
    Route& r = SlotOf(Protocol, ConnID, form, classID);
    const unsigned long generation = hipx::RouteGeneration(seen.removals, seen.classes);
    const bool settled = OwnershipSettled();
    Route* const route = settled && Holds(r, Protocol, ConnID, form, classID, generation)
                             ? &r
                             : FindRoute(r, Protocol, ConnID, form, classID, generation, settled);
    route->kind = seen.kind;
    route->gateway = seen.gateway;
    route->handlerAt = seen.handlerAt;
    route->handlerWord = seen.handlerWord;
    return route;
}

// The active subscription of the key on the socket, through the route when it is kept.
const ActiveSubscribeRec* SubscriptionOf(Route& r, unsigned long socket, unsigned long key) {
    if (r.subscriptionKnown && r.subscribeKey == key) [[likely]]
        return r.subscription;
    ActiveSubscribeRec probe{};
    probe.SocketID = socket;
    probe.SubscribeKey = key;
    const ActiveSubscribeRec* sub = GetActiveSubscribe(&probe);
    if (r.protocol != -1) {
        r.subscriptionKnown = true;
        r.subscribeKey = key;
        r.subscription = sub;
    }
    return sub;
}

[[gnu::noinline]] void TraceNoMemory(long classID) { hipx::Trace(TFEWarning, "CLASS-ACTION FAIL NOMEMORY %ld", classID); }

// The object (body, netLen bytes) after a class-action header of class kHeader (plain, extended or
// masked) of class classID, decoded for its owner module along the route (kept: route->protocol !=
// -1), which is then called with it.
template <long kHeader>
[[gnu::always_inline]] inline void DecodeAndCall(Route* route, bool kept, long Protocol, long ConnID, long classID,
                                                const hipx::ActionHeader& h, const unsigned char* body, long netLen) {
    constexpr bool kPlain = kHeader == SIB_CLASS_ACTION_ID;
    constexpr bool kMaskedForm = kHeader == SIB_EXT_MASKED_CLASS_ACTION_ID;
    const auto socket = static_cast<unsigned long>(ConnID & 0xFFFF);
    ObjPtr obj = route->obj;
    if (obj == nullptr) [[unlikely]] {
        hipx::Trace(TFEWarning, "CLASS-ACTION FAIL GETSKELETON %ld", route->owner);
        return;
    }
    const int action = hipx::EntityActionOf(h.CA);
    if (action < 0) [[unlikely]] {
        hipx::Trace(TFEWarning, "CLASS-ACTION FAIL ACTION %d CLASS %ld", static_cast<int>(h.CA), classID);
        return;
    }

    const ActiveSubscribeRec* sub = kPlain ? nullptr : SubscriptionOf(*route, socket, h.SubscribeKey & 0x7FFFFFFFUL);
    const bool whole = (h.SubscribeKey & 0x80000000UL) != 0;
    const bool masked = sub != nullptr && sub->UseSubMask != 0 && !whole;
    // A plain flow expects whole objects; the masked form it may be sent instead cannot be told
    // from the incremental one, which leaves out what did not change. It is decoded as the
    // incremental form, whose change mask names the fields that came, and is marked as lacking
    // the others: never a partial object passed off as whole. So on a plain flow, with a mask of
    // its own or without, the masked form arrives masked and with its change mask (DiffMask);
    // only the plain form under the subscription's mask arrives masked without one, that mask
    // naming what came.
    // A key that names no subscription reaches every subscription of the class, whatever their
    // flows: the same rule holds, since some of them may expect whole objects.
    const bool partial = kMaskedForm && !whole &&
                         (sub == nullptr || sub->SubscribeFType == SIB_SubscribeFlowAll ||
                          sub->SubscribeFType == SIB_SubscribeFlowLast);
    const bool incremental =
        kMaskedForm && (partial || (sub != nullptr && sub->SubscribeFType == SIB_SubscribeMaskedIncFlowAll));

    // Room for the class whatever its size, and for what the incremental form appends.
    const long size = static_cast<long>(obj->ObjSize);
    hipx::NestedBuffer nested;
    unsigned char* buffer = nested.Room(static_cast<size_t>(size + kAppendBytes));
    if (buffer == nullptr) [[unlikely]]
        return TraceNoMemory(classID);

    // The call to the owner, each field and each word of both blocks written once as soon as it is
    // known: the record is not cleared first and then written again. What the route gives is taken
    // before the decoders, whose hooks may run the pump, which may take the route's slot; the
    // modules it names are used only while the module generation they were found at stays, and a
    // route that is not kept names none.
    MLCallRec call(GCG.ModuleID[0], route->owner, kept ? route->self : nullptr, kept ? route->module : nullptr,
                   kept ? route->modulesAt : 0, static_cast<EntityAction>(action), classID, buffer, size,
                   static_cast<long>(h.KeyID));
    LTUD* const first = call.First;
    first[0] = static_cast<LTUD>(h.TS.DateTime);
    first[1] = static_cast<LTUD>(h.TS.Prog);
    first[2] = static_cast<LTUD>(h.SubscribeKey & 0x7FFFFFFFUL);
    first[3] = first[4] = first[5] = first[6] = first[7] = 0;
    LTUD* const conn = call.Second;
    conn[0] = static_cast<LTUD>(socket);
    conn[1] = static_cast<LTUD>((ConnID >> 16) & 0xFFFF);
    conn[2] = route->serviceType;
    conn[3] = masked || partial ? 1 : 0;
    conn[4] = conn[5] = 0;
    SkeletonPtr sk = route->sk;

    long room = size;
    long rc;
    long changeMaskLen = 0;
    auto* const src = const_cast<unsigned char*>(body);
    if (!masked && !kMaskedForm) {
        // Without a mask the extended form is the plain encoding; the decoder clears what its
        // plan leaves unwritten, so values that do not travel read as zero.
        rc = qvsk::DecodeUncleared(sk, nullptr, &classID, src, netLen, buffer, &room);
    } else {
        // Only the class's bytes are cleared: values that do not travel read as zero.
        std::memset(buffer, 0, static_cast<size_t>(size));
        // The subscription's own mask stays out of reach of what the decoders may call.
        unsigned char subMask[sizeof sub->SubMask];
        if (masked) std::memcpy(subMask, sub->SubMask, sizeof subMask);
        unsigned char* const mask = masked ? subMask : nullptr;
        // Only the incremental form fills the change mask, in place behind the object and its
        // length word, where it is appended.
        unsigned char* const changes = buffer + size + sizeof changeMaskLen;
        if (!incremental) {
            rc = SKMaskNetBuff2Msg(sk, nullptr, &classID, src, netLen, buffer, &room, mask, kMaskedForm ? 1 : 0);
        } else if (masked) {
            // The subscription's own mask, which excludes some field (UseSubMask): the masked
            // decoder's lean path serves, writing the change mask rather than adding to it.
            rc = hipx::DecodeWithChanges(sk, &classID, src, netLen, buffer, &room, mask, changes, &changeMaskLen);
        } else {
            std::memset(changes, 0, kChangeMaskBytes);
            rc = SKMaskIncNetBuff2Msg(sk, nullptr, &classID, src, netLen, buffer, &room, nullptr, 1, h.KeyID,
                                      static_cast<EntityAction>(action), changes, &changeMaskLen);
        }
    }
    // The decoders read a short body as if zeros followed it: an object that needs more bytes
    // than arrived is a truncated one.
    if (rc != 0 || room > netLen) [[unlikely]] {
        if (netLen != 0) hipx::Trace(TFEWarning, "CLASS-ACTION FAIL NET2MSG %ld", classID);
        return;
    }
    call.EntityID = classID;  // as the decoder leaves it

    // Without a router the engine's own answer, which is not used, is all there is to have.
    if (GCG.GRo != nullptr && GCG.GRo->GRRouting != nullptr) {
        long protocol = Protocol, connID = ConnID;
        GCRoute(GR_ClassAction, classID, buffer, nullptr, &protocol, &connID);
    }
    const long owner = call.ModuleID;
    const bool incrementalOwner =
        owner == 1 && IsSubscribedInc != nullptr && IsSubscribedInc(static_cast<unsigned long>(classID)) != 0;
    const bool appended = incremental && changeMaskLen != 0 && owner != 1;
    if (appended) {
        // The buffer was sized for this append; the mask is in place.
        std::memcpy(buffer + size, &changeMaskLen, sizeof changeMaskLen);
        call.EntityLen += kAppendBytes;
    }
    conn[6] = appended ? 1 : 0;
    conn[7] = incrementalOwner ? 1 : 0;
    MLCallModuleRec(call);
}

// A class action of form kHeader along its route (kept: route->protocol != -1), then acknowledged
// whatever became of the object, on a connection that is still there.
template <long kHeader>
[[gnu::always_inline]] inline void ReceiveAs(Route* route, bool kept, long Protocol, long ConnID, long classID,
                                             const hipx::ActionHeader& h, const unsigned char* body, long netLen,
                                             const hipx::ConnSeen& seen) {
    DecodeAndCall<kHeader>(route, kept, Protocol, ConnID, classID, h, body, netLen);
    const GC_CHANNELTYPEEnum kind = hipx::KindNow(Protocol, ConnID, seen);
    if (kind != GC_OSPGRECV) [[likely]]
        return;
    SIB_CLASS_ACTION_ACKRec ack{};
    ack.ClassID = h.ClassID;
    ack.TS = h.TS;
    Acknowledge<GC_CLASS_ACTION_ACKRec>(Protocol, ConnID, kind, SIB_CLASS_ACTION_ACK_ID, GC_CLASS_ACTION_ACK_ID, ack,
                                        "SEND: SIB_CLASS_ACTION_ACK_ID Class=%ld RET=%ld", false);
}

// The same of a kept route, the header read from the message's wire words (wire: its class word;
// the caller made sure the header is all there).
template <long kHeader>
[[gnu::always_inline]] inline void ReceiveWire(Route* route, long Protocol, long ConnID, long classID,
                                               const unsigned char* wire, long len, const hipx::ConnSeen& seen) {
    constexpr long kLen = 4 + hipx::ActionHeaderWireBytes(kHeader);
    hipx::ActionHeader h;
    hipx::ParseActionHeader(kHeader, wire + 4, h);
    ReceiveAs<kHeader>(route, true, Protocol, ConnID, classID, h, wire + kLen, len - kLen, seen);
}

// ---- Answers, idle and reset -------------------------------------------------------------

template <class... Args>
void TraceRecv(long Protocol, long ConnID, const char* fmt, Args... args) {
    if (GCSibTraceOn()) DTFC(kFlowLevel, Protocol, ConnID, fmt, args...);
}

void IdleAck(long Protocol, long ConnID, unsigned long classID) {
    SIB_CLASS_IDLE_ACKRec ack{};
    ack.ClassID = classID;
    Acknowledge<GC_CLASS_IDLE_ACKRec>(Protocol, ConnID, hipx::ConnFactsOf(Protocol, ConnID).kind,
                                      SIB_CLASS_IDLE_ACK_ID, GC_CLASS_IDLE_ACK_ID, ack,
                                      "SEND: SIB_CLASS_IDLE_ACK_ID Class=%ld RET=%ld", false);
}

void ResetAck(long Protocol, long ConnID, unsigned long classID) {
    SIB_RESET_CLASS_ACKRec ack{};
    ack.ClassID = classID;
    Acknowledge<GC_RESET_CLASS_ACKRec>(Protocol, ConnID, hipx::ConnFactsOf(Protocol, ConnID).kind,
                                       SIB_RESET_CLASS_ACK_ID, GC_RESET_CLASS_ACK_ID, ack,
                                       "SEND: SIB_RESET_CLASS_ACK_ID Class=%ld RET=%ld", true);
}

}  // namespace

namespace hipx {

void ReceiveClassAction(long Protocol, long ConnID, long headerClass, const ActionHeader& h, long LenMsg,
                        const ConnSeen& seen) {
    // The object follows the header in the received message.
    const long netLen = std::max<long>(0, static_cast<long>(ReceivedMsgLen) - std::max<long>(0, LenMsg));
    const unsigned char* const body = reinterpret_cast<unsigned char*>(ReceivedMsg) + (netLen > 0 ? LenMsg : 0);
    long classID = static_cast<long>(h.ClassID);
    ConnSeen now = seen;
    if (SubClassWrap != nullptr) {
        classID = SubClassWrap(classID, ConnID & 0xFFFF);
        // The hook is host code: what the route derives from is read again after it.
        now.classes = qvsk::ClassesGeneration();
        now.removals = DTRemovalGenerationNow();
        if (now.removals != seen.removals) now.kind = ConnFactsAt(Protocol, ConnID, now.removals).kind;
        now.handlerAt = &kHandlerUnchecked;
    }
    Route* const route = RouteOf(Protocol, ConnID, headerClass, classID, now);
    const bool kept = route->protocol != -1;
    switch (headerClass) {
        case SIB_CLASS_ACTION_ID:
            return ReceiveAs<SIB_CLASS_ACTION_ID>(route, kept, Protocol, ConnID, classID, h, body, netLen, now);
        case SIB_EXT_CLASS_ACTION_ID:
            return ReceiveAs<SIB_EXT_CLASS_ACTION_ID>(route, kept, Protocol, ConnID, classID, h, body, netLen, now);
        default:
            return ReceiveAs<SIB_EXT_MASKED_CLASS_ACTION_ID>(route, kept, Protocol, ConnID, classID, h, body, netLen,
                                                             now);
    }
}

void ReceiveMessage(const void* Data, long DataLen, long Protocol, long ConnID) {
    const auto* const wire = static_cast<const unsigned char*>(Data);
    const long form = Data != nullptr && DataLen >= 4 ? ReadWord(wire) : 0;
    const long headerBytes = ActionHeaderWireBytes(form);
    // A class hook or a bound record store decides anew at every message.
    if (!IsActionHeader(form) || DataLen - 4 < headerBytes || SubClassWrap != nullptr || GCG.BDg != nullptr)
        return DeliverMessage(Data, DataLen, Protocol, ConnID);
    const auto classID = static_cast<long>(static_cast<uint32_t>(ReadWord(wire + 4)));
    Route& r = SlotOf(Protocol, ConnID, form, classID);
    const unsigned long removals = DTRemovalGenerationNow();
    const unsigned long classes = qvsk::ClassesGeneration();
    if (!Holds(r, Protocol, ConnID, form, classID, RouteGeneration(removals, classes)) ||
        r.gateway != GCG.mySkeleton || *r.handlerAt != r.handlerWord)
        return DeliverMessage(Data, DataLen, Protocol, ConnID);
    const ConnSeen seen{r.kind, removals, classes, r.gateway, r.handlerAt, r.handlerWord};
    // Shown as the received message as the demultiplexer does.
    const ShownMessage shown(Data, DataLen);
    switch (form) {
        case SIB_CLASS_ACTION_ID:
            ReceiveWire<SIB_CLASS_ACTION_ID>(&r, Protocol, ConnID, classID, wire, DataLen, seen);
            break;
        case SIB_EXT_CLASS_ACTION_ID:
            ReceiveWire<SIB_EXT_CLASS_ACTION_ID>(&r, Protocol, ConnID, classID, wire, DataLen, seen);
            break;
        default:
            ReceiveWire<SIB_EXT_MASKED_CLASS_ACTION_ID>(&r, Protocol, ConnID, classID, wire, DataLen, seen);
            break;
    }
}

}  // namespace hipx

namespace {

template <class Rec>
void ClassAction(long Protocol, long ConnID, void* Msg, long LenMsg, long headerClass) {
    if (Msg == nullptr) return;
    hipx::ReceiveClassAction(Protocol, ConnID, headerClass, HeaderOf(*static_cast<const Rec*>(Msg)), LenMsg,
                             hipx::SeeConn(Protocol, ConnID));
}

}  // namespace

void GCMMsgClassAction(long Protocol, long ConnID, void* Msg, long LenMsg) {
    ClassAction<SIB_CLASS_ACTIONRec>(Protocol, ConnID, Msg, LenMsg, SIB_CLASS_ACTION_ID);
}

void GCMMsgExtClassAction(long Protocol, long ConnID, void* Msg, long LenMsg) {
    ClassAction<SIB_EXT_CLASS_ACTIONRec>(Protocol, ConnID, Msg, LenMsg, SIB_EXT_CLASS_ACTION_ID);
}

void GCMMsgExtMaskedClassAction(long Protocol, long ConnID, void* Msg, long LenMsg) {
    ClassAction<SIB_EXT_MASKED_CLASS_ACTIONRec>(Protocol, ConnID, Msg, LenMsg, SIB_EXT_MASKED_CLASS_ACTION_ID);
}

void GCMMsgClassActionAck(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr) return;
    hipx::RelayReceived<GC_CLASS_ACTION_ACKRec>(GC_CLASS_ACTION_ACK_ID, Protocol, ConnID, *static_cast<SIB_CLASS_ACTION_ACKPtr>(Msg));
}

void GCMMsgClassIdleAck(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr) return;
    const SIB_CLASS_IDLE_ACKRec rec = *static_cast<SIB_CLASS_IDLE_ACKPtr>(Msg);  // the trace may reuse the receive area
    TraceRecv(Protocol, ConnID, "RECV: SIB_CLASS_IDLE_ACK_ID ClassID=%ld", static_cast<long>(rec.ClassID));
    hipx::RelayReceived<GC_CLASS_IDLE_ACKRec>(GC_CLASS_IDLE_ACK_ID, Protocol, ConnID, rec);
}

void GCMMsgClassResetAck(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr) return;
    const SIB_RESET_CLASS_ACKRec rec = *static_cast<SIB_RESET_CLASS_ACKPtr>(Msg);
    TraceRecv(Protocol, ConnID, "RECV: SIB_RESET_CLASS_ACK_ID ClassID=%ld", static_cast<long>(rec.ClassID));
    hipx::RelayReceived<GC_RESET_CLASS_ACKRec>(GC_RESET_CLASS_ACK_ID, Protocol, ConnID, rec);
}

void GCMMsgSubscribeRes(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr) return;
    const auto& r = *static_cast<SIB_SUBSCRIBE_RESPtr>(Msg);
    const bool start = hipx::ReceivedEnum(r.SType) == SIB_SubscribeSTART;
    TraceRecv(Protocol, ConnID, "RECV: SIB_SUBSCRIBE_RES_ID ClassID=%ld (%s) ClassVer=%ld SubsKey=%ld Result=%ld",
              static_cast<long>(r.ClassID), start ? "START" : "STOP", static_cast<long>(r.ClassVER),
              static_cast<long>(r.SubscribeKey), hipx::ReceivedEnum(r.Result));
    const SIB_SUBSCRIBE_RESRec rec = r;  // the record lives in the receive area of this message
    hipx::RelayReceived<GC_SUBSCRIBE_RESRec>(GC_SUBSCRIBE_RES_ID, Protocol, ConnID, rec);
    if (!GCDoubleNotify()) return;
    if (start) {
        SIB_EXT_SUBSCRIBE_START_RESRec twin{};
        twin.ClassID = rec.ClassID;
        twin.ClassVER = rec.ClassVER;
        hipx::CopyEnum(twin.Result, rec.Result);
        twin.ResetClass = rec.ResetClass;
        twin.SubscribeKey = rec.SubscribeKey;
        hipx::RelayReceived<GC_EXT_SUBSCRIBE_START_RESRec>(GC_EXT_SUBSCRIBE_START_RES_ID, Protocol, ConnID, twin);
    } else {
        SIB_EXT_SUBSCRIBE_STOP_RESRec twin{};
        twin.ClassID = rec.ClassID;
        hipx::CopyEnum(twin.Result, rec.Result);
        twin.SubscribeKey = rec.SubscribeKey;
        hipx::RelayReceived<GC_EXT_SUBSCRIBE_STOP_RESRec>(GC_EXT_SUBSCRIBE_STOP_RES_ID, Protocol, ConnID, twin);
    }
}

void GCMMsgExtSubscribeStartRes(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr) return;
    const SIB_EXT_SUBSCRIBE_START_RESRec rec = *static_cast<SIB_EXT_SUBSCRIBE_START_RESPtr>(Msg);
    TraceRecv(Protocol, ConnID, "RECV: SIB_EXT_SUBSCRIBE_START_RES_ID ClassID=%ld ClassVer=%ld SubsKey=%ld Result=%ld",
              static_cast<long>(rec.ClassID), static_cast<long>(rec.ClassVER), static_cast<long>(rec.SubscribeKey),
              hipx::ReceivedEnum(rec.Result));
    // The pending request goes whatever the answer; only a granted one becomes active.
    GC_EXT_SUBSCRIBE_START_REQRec req{};
    req.SocketID = static_cast<unsigned long>(ConnID & 0xFFFF);
    req.SIB.ReqID = rec.ReqID;
    if (GetSubscribePending(&req) == 0 && hipx::ReceivedEnum(rec.Result) == SIB_SubscribeOK) {
        ActiveSubscribeRec active{};
        active.SocketID = static_cast<unsigned long>(ConnID & 0xFFFF);
        active.SubscribeKey = rec.SubscribeKey;
        std::memcpy(active.SubMask, req.SIB.SubMask, sizeof active.SubMask);
        active.SubscribeFType = req.SIB.FType;
        active.UseSubMask = std::any_of(std::begin(active.SubMask), std::end(active.SubMask),
                                        [](unsigned char b) { return b != 0; });
        AddActiveSubscribe(&active);
    }
    hipx::RelayReceived<GC_EXT_SUBSCRIBE_START_RESRec>(GC_EXT_SUBSCRIBE_START_RES_ID, Protocol, ConnID, rec);
    if (!GCDoubleNotify()) return;
    SIB_SUBSCRIBE_RESRec twin{};
    twin.SType = SIB_SubscribeSTART;
    twin.QType = SIB_QTypeAll;
    twin.FType = SIB_SubscribeFlowAll;
    twin.ClassID = rec.ClassID;
    twin.ClassVER = rec.ClassVER;
    hipx::CopyEnum(twin.Result, rec.Result);
    twin.ResetClass = rec.ResetClass;
    twin.SubscribeKey = rec.SubscribeKey;
    hipx::RelayReceived<GC_SUBSCRIBE_RESRec>(GC_SUBSCRIBE_RES_ID, Protocol, ConnID, twin);
}

void GCMMsgExtSubscribeStopRes(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr) return;
    const SIB_EXT_SUBSCRIBE_STOP_RESRec rec = *static_cast<SIB_EXT_SUBSCRIBE_STOP_RESPtr>(Msg);
    TraceRecv(Protocol, ConnID, "RECV: SIB_EXT_SUBSCRIBE_STOP_RES_ID ClassID=%ld SubsKey=%ld Result=%ld",
              static_cast<long>(rec.ClassID), static_cast<long>(rec.SubscribeKey), hipx::ReceivedEnum(rec.Result));
    ActiveSubscribeRec active{};
    active.SocketID = static_cast<unsigned long>(ConnID & 0xFFFF);
    active.SubscribeKey = rec.SubscribeKey;
    RemActiveSubscribe(&active);
    hipx::RelayReceived<GC_EXT_SUBSCRIBE_STOP_RESRec>(GC_EXT_SUBSCRIBE_STOP_RES_ID, Protocol, ConnID, rec);
    if (!GCDoubleNotify()) return;
    SIB_SUBSCRIBE_RESRec twin{};
    twin.SType = SIB_SubscribeSTOP;
    twin.ClassID = rec.ClassID;
    hipx::CopyEnum(twin.Result, rec.Result);
    twin.SubscribeKey = rec.SubscribeKey;
    hipx::RelayReceived<GC_SUBSCRIBE_RESRec>(GC_SUBSCRIBE_RES_ID, Protocol, ConnID, twin);
}

void GCMMsgClassIdle(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr) return;
    const SIB_CLASS_IDLERec rec = *static_cast<SIB_CLASS_IDLEPtr>(Msg);
    TraceRecv(Protocol, ConnID, "RECV: SIB_CLASS_IDLE_ID ClassID=%ld", static_cast<long>(rec.ClassID));
    hipx::RelayReceived<GC_CLASS_IDLERec>(GC_CLASS_IDLE_ID, Protocol, ConnID, rec);
    IdleAck(Protocol, ConnID, rec.ClassID);
    if (!GCDoubleNotify()) return;
    SIB_EXT_CLASS_IDLERec twin{};
    twin.ClassID = rec.ClassID;
    hipx::RelayReceived<GC_EXT_CLASS_IDLERec>(GC_EXT_CLASS_IDLE_ID, Protocol, ConnID, twin);
}

void GCMMsgExtClassIdle(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr) return;
    const SIB_EXT_CLASS_IDLERec rec = *static_cast<SIB_EXT_CLASS_IDLEPtr>(Msg);
    TraceRecv(Protocol, ConnID, "RECV: SIB_EXT_CLASS_IDLE_ID ClassID=%ld ClassVer=%ld SubsKey=%ld",
              static_cast<long>(rec.ClassID), static_cast<long>(rec.ClassVER), static_cast<long>(rec.SubscribeKey));
    hipx::RelayReceived<GC_EXT_CLASS_IDLERec>(GC_EXT_CLASS_IDLE_ID, Protocol, ConnID, rec);
    IdleAck(Protocol, ConnID, rec.ClassID);
    if (!GCDoubleNotify()) return;
    SIB_CLASS_IDLERec twin{};
    twin.ClassID = rec.ClassID;
    hipx::RelayReceived<GC_CLASS_IDLERec>(GC_CLASS_IDLE_ID, Protocol, ConnID, twin);
}

void GCMMsgClassReset(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr) return;
    const SIB_RESET_CLASSRec rec = *static_cast<SIB_RESET_CLASSPtr>(Msg);
    TraceRecv(Protocol, ConnID, "RECV: SIB_RESET_CLASS_ID ClassID=%ld ClassVer=%ld", static_cast<long>(rec.ClassID),
              static_cast<long>(rec.ClassVER));
    hipx::RelayReceived<GC_RESET_CLASSRec>(GC_RESET_CLASS_ID, Protocol, ConnID, rec);
    ResetAck(Protocol, ConnID, rec.ClassID);
    if (!GCDoubleNotify()) return;
    SIB_EXT_RESET_CLASSRec twin{};
    twin.ClassID = rec.ClassID;
    twin.ClassVER = rec.ClassVER;
    hipx::RelayReceived<GC_EXT_RESET_CLASSRec>(GC_EXT_RESET_CLASS_ID, Protocol, ConnID, twin);
}

void GCMMsgExtClassReset(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr) return;
    const SIB_EXT_RESET_CLASSRec rec = *static_cast<SIB_EXT_RESET_CLASSPtr>(Msg);
    TraceRecv(Protocol, ConnID, "RECV: SIB_EXT_RESET_CLASS_ID ClassID=%ld ClassVer=%ld SubsKey=%ld",
              static_cast<long>(rec.ClassID), static_cast<long>(rec.ClassVER), static_cast<long>(rec.SubscribeKey));
    hipx::RelayReceived<GC_EXT_RESET_CLASSRec>(GC_EXT_RESET_CLASS_ID, Protocol, ConnID, rec);
    ResetAck(Protocol, ConnID, rec.ClassID);
    if (!GCDoubleNotify()) return;
    SIB_RESET_CLASSRec twin{};
    twin.ClassID = rec.ClassID;
    twin.ClassVER = rec.ClassVER;
    hipx::RelayReceived<GC_RESET_CLASSRec>(GC_RESET_CLASS_ID, Protocol, ConnID, twin);
}
