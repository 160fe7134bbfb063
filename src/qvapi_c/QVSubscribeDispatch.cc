// What a subscription brings back: the start and stop answers, the updates of the subscribed
// classes, the end of the initial image and the reset of a class, and the host's use of the
// changed-field mask of a diff-masked update. Every host callback may stop subscriptions or close
// the conversation: nothing read from a record before a callback is trusted after it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "GCMask.h"
#include "QVApiInternal.h"
#include "QVConversation.h"
#include "QVStats.h"
#include "QVSubscribe.h"
#include "SKCodec.h"
#include "SKField.h"

namespace {

constexpr long kFirstTracedClass = 1000;
constexpr long kLastTracedClass = 20000;
bool Traceable(long classID) { return classID >= kFirstTracedClass && classID <= kLastTracedClass; }

bool IsMarketInfoClass(long classID) { return classID == MRK_SERVER_STATUS_ID || classID == MRK_PREFS_ID; }

ConversDesc* Find(unsigned long socket, const char* caller) { return GetConversDesc(socket, nullptr, caller); }

SubscrDesc* ByKey(const ConversDesc* c, long classID, long key) {
    return FindSubscrDesc(c->SubscriptionList, SubscrMatch{kSubscrClass | kSubscrKey, classID, 0, key, 0, 0});
}

SubscrDesc* ByChannel(const ConversDesc* c, long classID, long channel) {
    return FindSubscrDesc(c->SubscriptionList, SubscrMatch{kSubscrClass | kSubscrChannel, classID, channel, 0, 0, 0});
}

// Every subscription of every conversation by (socket, class, server key), oldest first among
// equal ones, so that an update finds its subscription without walking the list: rebuilt when a
// list or a key changed since the last build, which updates do not do.
struct IndexEntry {
    unsigned long socket;
    long classID;
    long key;
    const SubscrDesc* s;
};
bool IndexLess(const IndexEntry& a, const IndexEntry& b) {
    if (a.socket != b.socket) return a.socket < b.socket;
    if (a.classID != b.classID) return a.classID < b.classID;
    return a.key < b.key;
}
std::vector<IndexEntry> gIndex;
unsigned long gIndexGeneration = ~0UL;

void RebuildIndex() {
    gIndex.clear();
    DTLPtr elem = nullptr;
    for (ConversDesc* c = GetNewestConversDesc(&elem, "DispatcherEntity"); c != nullptr;
         elem = elem->NextList, c = elem != nullptr ? static_cast<ConversDesc*>(elem->Data) : nullptr) {
        for (DTLPtr e = c->SubscriptionList; e != nullptr; e = e->NextList)
            if (const auto* s = static_cast<const SubscrDesc*>(e->Data); s != nullptr)
                gIndex.push_back({c->SocketID, s->classID, s->SubscribeKey, s});
    }
    std::stable_sort(gIndex.begin(), gIndex.end(), IndexLess);
    gIndexGeneration = SubscriptionsGeneration();
}

bool IndexStale() { return gIndexGeneration != SubscriptionsGeneration(); }

// Silent: the caller rebuilds a stale index first, since the rebuild's dump runs host code.
const SubscrDesc* IndexedByKey(unsigned long socket, long classID, long key) {
    const IndexEntry probe{socket, classID, key, nullptr};
    const auto it = std::lower_bound(gIndex.begin(), gIndex.end(), probe, IndexLess);
    return it != gIndex.end() && !IndexLess(probe, *it) ? it->s : nullptr;
}

// The oldest subscription of the class whose identifier comes after `after`. Identifiers grow
// with each start and the list keeps starts in order, so a walk that resumes here after a host
// callback neither repeats nor skips a subscription, whatever the callback removed.
SubscrDesc* NextOfClass(const ConversDesc* c, long classID, long after) {
    for (DTLPtr e = c->SubscriptionList; e != nullptr; e = e->NextList) {
        auto* s = static_cast<SubscrDesc*>(e->Data);
        if (s != nullptr && s->classID == classID && s->SubscribeID > after) return s;
    }
    return nullptr;
}

// The size of a class's objects in the dictionary; -1 when it has no such class.
long ObjectSize(SkeletonPtr sk, long classID) {
    const ObjDesc* o = sk != nullptr ? QVAPI_TS_SKFindObj(sk, nullptr, classID) : nullptr;
    return o != nullptr ? static_cast<long>(o->ObjSize) : -1;
}

// Every subscription of the class, when the update's key names none of them. `base` is the
// notification without the subscription's part.
void FanOut(const QVNotifySubscribeResStruct& base, unsigned long socket, long subscribeKey) {
    const long classID = static_cast<long>(base.ClassID);
    long after = 0;
    for (;;) {
        ConversDesc* c = Find(socket, "DispatcherEntity");
        if (c == nullptr) return;
        const SubscrDesc* s = NextOfClass(c, classID, after);
        if (s == nullptr) return;
        after = s->SubscribeID;
        if (s->NotifyProc == nullptr && s->NotifyProcExt == nullptr) continue;
        // The line below may stop the subscription or close the conversation: its callbacks are
        // taken first, and the walk resumes from the conversation looked up again.
        const SubscrDesc held = *s;
        // Each subscription gets the notification afresh: a callback may have written into it.
        QVNotifySubscribeResStruct res = base;
        res.SubscriptionID = held.SubscribeID;
        if (QVTraceOn(QVSource_API, QVLevel_Normal))
            QVTrace(QVSource_API, QVLevel_Normal, "SUBSCRIBEKEY [%d] NOT FOUND BUT SUBSCRIPTION ON CLASSID [%d] FOUND",
                    static_cast<int>(subscribeKey), static_cast<int>(classID));
        CallNotifyProcExt(&held, static_cast<long>(socket), QVClassInstance, &res);
    }
}

// Where an update goes, once its conversation and subscription are found.
enum class Reach : unsigned char {
    kMissing,  // no subscription of the channel (layer 1): traced
    kNobody,   // the subscription has no procedure
    kClass,    // every subscription of the class (layer 2, the key names none)
    kOne,      // the subscription, which has a plain procedure
    kExtended, // the subscription, which has the extended procedure only
};

// Where the last update went: what it reached and its subscription, found at a generation of the
// subscriptions, and the size of its class at a dictionary and a generation of its classes.
// Closing a conversation empties its subscription list, and every change of a list, of a server
// key or of a conversation's layer moves that generation, so the subscription cannot be gone
// while it stays. A stream of updates of one subscription finds them once.
struct Route {
    unsigned long generation;
    unsigned long socket;
    long classID;
    long key;
    long channel;
    SkeletonPtr sk;
    unsigned long classes;
    Reach reach;
    const SubscrDesc* s;
    unsigned long length;  // of the object: the class's size, 0 when unknown
    long size;             // the class's size, -1 when unknown
};
Route gRoute{~0UL, 0, 0, 0, 0, nullptr, 0, Reach::kMissing, nullptr, 0, -1};

// Whether the last route still serves an update of these identifiers.
inline bool Serves(const Route& r, unsigned long socket, long classID, long key, long channel) {
    return r.generation == SubscriptionsGeneration() && r.socket == socket && r.classID == classID && r.key == key &&
           r.channel == channel && r.sk == GetModuleSkel() && r.classes == qvsk::ClassesGeneration();
}

bool SocketMissing(unsigned long socket) {
    QVTrace(QVSource_API, QVLevel_Error, "Internal error: DispatcherEntity: socket not found %d",
            static_cast<int>(socket));
    return false;
}

// The route of an update, looked up and kept; false, with its line, when the conversation is
// missing. The lookups' own trace lines, when on, are written every time, and all of them before
// the records are read: each line runs the host's trace procedure, which may close the
// conversation or change its subscriptions.
[[gnu::noinline]] bool FindRoute(unsigned long socket, long classID, long key, long channel) {
    ConversDesc* c = Find(socket, "DispatcherEntity");
    if (c == nullptr) return SocketMissing(socket);
    if (c->IXOLayer >= 2 && IndexStale()) {
        RebuildIndex();
        // The rebuild's registry dump ran host code: the record is found again, silently.
        c = LookUpConversDesc(socket);
        if (c == nullptr) return SocketMissing(socket);
    }
    // No host code runs from here to the route's store, so what it keeps is current at its
    // generation, and a layer-2 conversation finds the index built.
    const bool layer2 = c->IXOLayer >= 2;
    const SubscrDesc* s = layer2 ? IndexedByKey(socket, classID, key) : ByChannel(c, classID, channel);
    Reach reach = Reach::kOne;
    if (s == nullptr)
        reach = layer2 ? Reach::kClass : Reach::kMissing;
    else if (s->NotifyProc == nullptr)
        reach = s->NotifyProcExt != nullptr ? Reach::kExtended : Reach::kNobody;
    SkeletonPtr sk = GetModuleSkel();
    const long size = ObjectSize(sk, classID);
    gRoute = Route{SubscriptionsGeneration(), socket, classID, key, channel, sk, qvsk::ClassesGeneration(), reach, s,
                   size > 0 ? static_cast<unsigned long>(size) : 0, size};
    return true;
}

// A flow whose objects come whole: all of them, or the last.
inline bool PlainFlow(long flow) { return flow == QVFlowAll || flow == QVFlowLast; }

// Read where a delivery passes no second or first part.
constexpr LTUD kNoParams[8] = {};

// The notification of an update to subscription `s` (null: each subscription fills its own part);
// false for an action no notification names. The changed-field mask, when the update has one, is
// filled into `diff`.
inline bool FillNotify(EntityAction eAction, long entityID, void* entity, long keyID, const LTUD* param1,
                       const LTUD* param2, const Route& r, const SubscrDesc* s, QVNotifySubscribeResStruct* res,
                       DIFFMSK* diff) {
    // Every field is given: nothing to clear first.
    if (M30toIXO_EntityAction(eAction, &res->EntityAction) != 0) return false;
    res->ClassID = static_cast<unsigned long>(entityID);
    res->KeyID = keyID;
    res->TimeStamp[0] = static_cast<unsigned long>(param1[0]);
    res->TimeStamp[1] = static_cast<unsigned long>(param1[1]);
    res->MarketObject = entity;
    res->LenMarketObject = entity != nullptr ? r.length : 0;
    // The flags are read only for the class actions of a subscription: other deliveries (the
    // market information of a layer-1 open) carry a shorter second part. The update's own flag
    // says whether fields are missing; a subscription without a mask of its own is told every
    // field is there, unless its flow is a plain one, which a masked or incremental object
    // reaches short of fields.
    res->IsMasked = param2[3] != 0 && (s == nullptr || s->masked == 1 || PlainFlow(s->FType)) ? 1 : 0;
    res->SubscriptionID = s != nullptr ? s->SubscribeID : 0;
    res->DiffMask = nullptr;
    // The changed-field mask stands behind the object: its length in positions, then its bytes.
    if (entity != nullptr && param2[6] != 0 && r.size > 0) [[unlikely]] {
        const char* behind = static_cast<const char*>(entity) + r.size;
        long bits;
        std::memcpy(&bits, behind, sizeof bits);
        // The mask never holds more positions than the decoder writes (one test: a count below 0
        // is as large as too many).
        if (static_cast<unsigned long>(bits) > GC_CHANGE_MASK_BITS) [[unlikely]]
            bits = bits < 0 ? 0 : GC_CHANGE_MASK_BITS;
        *diff = DIFFMSK{static_cast<unsigned long>(entityID), bits,
                        reinterpret_cast<unsigned char*>(const_cast<char*>(behind) + sizeof bits)};
        res->DiffMask = diff;
    }
    return true;
}

// The plain procedure, with its framing lines when they are on.
[[gnu::noinline]] void CallPlainNotify(QVNotifySubscribeResProc proc, long socket, long event,
                                       QVNotifySubscribeResStruct* r) {
    int n = 0;
    if (QVFramingOn())
        n = QVFrameCall("SUBSCR_NOTIFY_PROC", reinterpret_cast<const void*>(proc),
                        "(%d %d (%d %d %d %d %d %x, %d, %d, %d))", static_cast<int>(socket), static_cast<int>(event),
                        r->EntityAction, static_cast<int>(r->ClassID), static_cast<int>(r->KeyID),
                        static_cast<int>(r->TimeStamp[0]), static_cast<int>(r->TimeStamp[1]), Hex(r->MarketObject),
                        static_cast<int>(r->LenMarketObject), static_cast<int>(r->SubscriptionID), r->IsMasked);
    proc(socket, static_cast<QVEventTypeEnum>(event), r);
    if (n != 0) QVFrameReturn("SUBSCR NOTIFY PROC", n);
}

// The timed extended procedure; framing lines (when on) around it.
inline void CallExtNotify(QVNotifySubscribeResProcExt procExt, unsigned long reqID, long socket, long event,
                          QVNotifySubscribeResStruct* r, int frame) {
    TIM_CALLBACK(gNtfyStat, [&] { procExt(socket, reqID, static_cast<QVEventTypeEnum>(event), r); });
    if (frame != 0) QVFrameReturn("SUBSCR_NOTIFY_PROC_EXT", frame);
}

[[gnu::noinline]] void CallFramedExtNotify(QVNotifySubscribeResProcExt procExt, unsigned long reqID, long socket,
                                           long event, QVNotifySubscribeResStruct* r) {
    const int n = QVFrameCall("SUBSCR_NOTIFY_PROC_EXT", reinterpret_cast<const void*>(procExt),
                              "(%d %d %d (%d %d %d %d %d %x, %d, %d, %d))", static_cast<int>(reqID),
                              static_cast<int>(socket), static_cast<int>(event), r->EntityAction,
                              static_cast<int>(r->ClassID), static_cast<int>(r->KeyID),
                              static_cast<int>(r->TimeStamp[0]), static_cast<int>(r->TimeStamp[1]),
                              Hex(r->MarketObject), static_cast<int>(r->LenMarketObject),
                              static_cast<int>(r->SubscriptionID), r->IsMasked);
    CallExtNotify(procExt, reqID, socket, event, r, n);
}

// The subscription's procedures for one notification; inline where an update is delivered.
// `framing`: whether framing lines are on.
inline void Notify(const SubscrDesc* subscr, long socket, long event, QVNotifySubscribeResStruct* r, bool framing) {
    // Read before either call: the first may remove the subscription.
    const QVNotifySubscribeResProc proc = subscr->NotifyProc;
    const QVNotifySubscribeResProcExt procExt = subscr->NotifyProcExt;
    const unsigned long reqID = static_cast<unsigned long>(subscr->ReqID);
    // Framing is off on the update road: its arguments are not even gathered then, and the
    // framed calls stay out of the way of the plain one.
    if (proc != nullptr) {
        CallPlainNotify(proc, socket, event, r);
        // The plain procedure may have switched the framing lines.
        framing = QVFramingOn();
    }
    if (procExt == nullptr) return;
    if (framing)
        CallFramedExtNotify(procExt, reqID, socket, event, r);
    else
        CallExtNotify(procExt, reqID, socket, event, r, 0);
}

// The updates of the route (gRoute) but those of a subscription with the extended procedure only
// and no framing lines. The route is read only until host code runs.
[[gnu::noinline]] long DeliverOther(EntityAction eAction, long entityID, void* entity, long keyID,
                                    const LTUD* param1, const LTUD* param2, bool framing) {
    const Route& r = gRoute;
    if (r.reach == Reach::kMissing) {
        if (Traceable(entityID))
            QVTrace(QVSource_API, QVLevel_Error, "Error: DispatcherEntity: Subscription not found [%d] [%d]",
                    static_cast<int>(entityID), static_cast<int>(param2[1]));
        return 0;
    }
    if (r.reach == Reach::kNobody) return 0;
    const SubscrDesc* s = r.reach != Reach::kClass ? r.s : nullptr;
    QVNotifySubscribeResStruct res;
    DIFFMSK diff;
    if (!FillNotify(eAction, entityID, entity, keyID, param1, param2, r, s, &res, &diff)) return 0;
    if (s == nullptr)
        FanOut(res, static_cast<unsigned long>(param2[0]), param1[2]);
    else
        Notify(s, static_cast<long>(param2[0]), QVClassInstance, &res, framing);
    return 0;
}

// The update of the route just found or checked (gRoute); `framing`: whether framing lines are
// on. The route is read only until host code runs.
[[gnu::noinline]] long DeliverRouted(EntityAction eAction, long entityID, void* entity, long keyID,
                                     const LTUD* param1, const LTUD* param2, bool framing) {
    const Route& r = gRoute;
    if (r.reach != Reach::kExtended || framing) [[unlikely]]
        return DeliverOther(eAction, entityID, entity, keyID, param1, param2, framing);
    const SubscrDesc* s = r.s;
    QVNotifySubscribeResStruct res;
    DIFFMSK diff;
    if (!FillNotify(eAction, entityID, entity, keyID, param1, param2, r, s, &res, &diff)) return 0;
    CallExtNotify(s->NotifyProcExt, static_cast<unsigned long>(s->ReqID), static_cast<long>(param2[0]),
                  QVClassInstance, &res, 0);
    return 0;
}

// An update the last route does not serve, or one traced: its entity dump when on, the
// market-information handler of its class, its route looked up.
[[gnu::noinline]] long DispatchLookingUp(EntityAction eAction, long entityID, void* entity, long keyID,
                                         const LTUD* param1, LTUD* param2) {
    if (QVEntityTraceOn()) {
        const long socket = param2 != nullptr ? param2[0] : 0;
        const long channel = param2 != nullptr ? param2[1] : 0;
        QVTraceEntity(eAction, 1, socket, channel, GetModuleSkel(), entityID, entity, keyID, nullptr);
    }
    // A host subscription to a market-information class takes over its handler: the conversation
    // that waits for it to complete its open still gets it first.
    // At layer 2 the open never waits for these classes: the update is the host's alone.
    if (IsMarketInfoClass(entityID)) {
        const ConversDesc* c = LookUpConversDesc(param2 != nullptr ? static_cast<unsigned long>(param2[0]) : 0);
        if (c == nullptr || c->IXOLayer < 2) HandleMarketInfo(eAction, entityID, entity, keyID, param2);
    }
    const LTUD* first = param1 != nullptr ? param1 : kNoParams;
    const LTUD* second = param2 != nullptr ? param2 : kNoParams;
    if (!FindRoute(static_cast<unsigned long>(second[0]), entityID, first[2], second[1])) return 0;
    return DeliverRouted(eAction, entityID, entity, keyID, first, second, QVFramingOn());
}

// What the idle and reset marks tell a subscription: the event, the action and the time stamp.
void NotifyMark(unsigned long socket, const SubscrDesc* s, long keyID, QVEventTypeEnum event, QVClassActionEnum action,
                unsigned long ts0) {
    if (s->NotifyProc == nullptr && s->NotifyProcExt == nullptr) return;
    QVNotifySubscribeResStruct res{};
    res.EntityAction = action;
    res.ClassID = static_cast<unsigned long>(s->classID);
    res.KeyID = keyID;
    res.TimeStamp[0] = ts0;
    res.SubscriptionID = s->SubscribeID;
    CallNotifyProcExt(s, static_cast<long>(socket), event, &res);
}

QVSubscribeResStruct ResOf(const SubscrDesc& s, QVSubscribeStatusEnum status) {
    QVSubscribeResStruct res{};
    res.ClassID = static_cast<unsigned long>(s.classID);
    res.SubscribeStatus = status;
    res.SubscribeFlowEnum = static_cast<QVSubscribeFlowEnum>(s.FType);
    res.QueryType = static_cast<QVQueryTypeEnum>(s.QType);
    res.SubscriptionID = s.SubscribeID;
    return res;
}

// The conversation of a layer-2 answer; null, with its line, when it is missing or at layer 1.
ConversDesc* Layer2Conversation(unsigned long socket) {
    ConversDesc* c = Find(socket, "SubsResponseManager");
    if (c == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: SubsResponseManager: socket not found %d",
                static_cast<int>(socket));
        return nullptr;
    }
    if (c->IXOLayer <= 1) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: SubsResponseManager: old protocol message %d",
                static_cast<int>(socket));
        return nullptr;
    }
    return c;
}

// A layer-1 answer on a layer-2 conversation names nothing the conversation holds (its channel is
// the conversation's only one): traced and dropped, as a layer-2 answer on a layer-1 one is.
bool NewProtocolConversation(const ConversDesc* c, const char* line) {
    if (c->IXOLayer < 2) return false;
    QVTrace(QVSource_API, QVLevel_Error, line, static_cast<int>(c->SocketID));
    return true;
}

}  // namespace

void CallSubscrOpenProcExt(const SubscrDesc* subscr, long socket, long resultCode, QVSubscribeResStruct* r) {
    // Read before either call: the first may remove the subscription.
    const QVSubscribeResProc proc = subscr->OpenProc;
    const QVSubscribeResProcExt procExt = subscr->OpenProcExt;
    const unsigned long reqID = static_cast<unsigned long>(subscr->ReqID);
    if (proc != nullptr) {
        const int n = QVFrameCall("SUBSCR_OPEN_PROC", reinterpret_cast<const void*>(proc),
                                  "(%d %d (%d %d %d %d %d %d %d))", static_cast<int>(socket),
                                  static_cast<int>(resultCode), static_cast<int>(r->ClassID), r->SubscribeStatus,
                                  r->ResetClass, static_cast<int>(r->ClassVersion), r->SubscribeFlowEnum, r->QueryType,
                                  static_cast<int>(r->SubscriptionID));
        proc(socket, resultCode, r);
        QVFrameReturn("SUBSCR_OPEN_PROC", n);
    }
    if (procExt != nullptr) {
        const int n = QVFrameCall("SUBSCR_OPEN_PROC_EXT", reinterpret_cast<const void*>(procExt),
                                  "(%d %d %d(%d %d %d %d %d %d %d))", static_cast<int>(socket),
                                  static_cast<int>(resultCode), static_cast<int>(r->ClassID), static_cast<int>(reqID),
                                  r->SubscribeStatus, r->ResetClass, static_cast<int>(r->ClassVersion),
                                  r->SubscribeFlowEnum, r->QueryType, static_cast<int>(r->SubscriptionID));
        procExt(socket, reqID, resultCode, r);
        QVFrameReturn("SUBSCR_OPEN_PROC_EXT", n);
    }
}

void CallNotifyProcExt(const SubscrDesc* subscr, long socket, long event, QVNotifySubscribeResStruct* r) {
    Notify(subscr, socket, event, r, QVFramingOn());
}

QV_MANAGER(DispatcherEntity) {
    (void)myModuleID, (void)moduleID;
    // The usual update: the last route serves it, no line of the road is on (the entity dump, the
    // lookups' lines and framing all want the Normal level) and its class has no handler of its
    // own, which would run host code.
    if (!QVEntityTraceOn() && param1 != nullptr && param2 != nullptr && !IsMarketInfoClass(entityID) &&
        Serves(gRoute, static_cast<unsigned long>(param2[0]), entityID, param1[2], param2[1])) [[likely]]
        return DeliverRouted(eAction, entityID, entity, keyID, param1, param2, false);
    return DispatchLookingUp(eAction, entityID, entity, keyID, param1, param2);
}

QV_MANAGER(SubsResponseManager) {
    (void)myModuleID, (void)moduleID, (void)eAction, (void)keyID, (void)param1, (void)param2;
    if (entityID != GC_SUBSCRIBE_RES_ID || entity == nullptr) return 0;
    const auto* env = static_cast<const GC_SUBSCRIBE_RESRec*>(entity);
    const SIB_SUBSCRIBE_RESRec& a = env->SIB;
    if (a.SType == SIB_SubscribeSTART && IsMarketInfoClass(static_cast<long>(a.ClassID))) return 0;
    const unsigned long socket = env->SocketID;
    ConversDesc* c = Find(socket, "SubsResponseManager");
    if (c == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: SubsResponseManager: socket not found %d",
                static_cast<int>(socket));
        return 0;
    }
    if (NewProtocolConversation(c, "Internal error: SubsResponseManager: new protocol message %d")) return 0;
    SubscrDesc s{};
    if (a.SType != SIB_SubscribeSTART) {
        if (UninstallSubscrDesc(&c->SubscriptionList, static_cast<long>(a.SubscribeKey), &s) == 0) {
            QVTrace(QVSource_API, QVLevel_Error, "Internal error: SubsResponseManager: subscription not found: key [%d]",
                    static_cast<int>(a.SubscribeKey));
            return 0;
        }
        const unsigned long channel = static_cast<unsigned long>(s.channelID) & 0xffffffffUL;
        const GC_SERVICETYPEEnum stype = c->Stype;
        if (channel != c->recvN && DistruggiChan(socket, channel, stype) != 0)
            QVTrace(QVSource_API, QVLevel_Error, "Internal error: SubsResponseManager: channel destruction failed: [%d] [%d] [%d]",
                    static_cast<int>(socket), static_cast<int>(channel), static_cast<int>(stype));
    } else {
        SubscrDesc* open = FindSubscrDesc(
            c->SubscriptionList, SubscrMatch{kSubscrClass | kSubscrUnopened, static_cast<long>(a.ClassID), 0, 0, 0, 0});
        if (open == nullptr) {
            QVTrace(QVSource_API, QVLevel_Error, "Internal error: SubsResponseManager: subscription not found [%d]",
                    static_cast<int>(a.ClassID));
            return 0;
        }
        open->Opened = 1;
        open->SubscribeKey = static_cast<long>(a.SubscribeKey);
        SubscriptionsChanged();
        s = *open;
    }
    if (s.OpenProc == nullptr && s.OpenProcExt == nullptr) return 0;
    QVSubscribeResStruct res = ResOf(s, a.SType != SIB_SubscribeSTART ? QVSubscribeStop : QVSubscribeStart);
    res.ResetClass = a.ResetClass;
    res.ClassVersion = a.ClassVER;
    res.SubscribeFlowEnum = M30toIXO_QVSubscribeFlowEnum(a.FType);
    res.QueryType = M30toIXO_QueryType(a.QType);
    CallSubscrOpenProcExt(&s, static_cast<long>(socket), a.Result != SIB_SubscribeOK ? QVNoSubscribedClassError : 0,
                          &res);
    return 0;
}

QV_MANAGER(SubsStartManagerExt) {
    (void)myModuleID, (void)moduleID, (void)eAction, (void)keyID, (void)param1, (void)param2;
    if (entityID != GC_EXT_SUBSCRIBE_START_RES_ID || entity == nullptr) return 0;
    const auto* env = static_cast<const GC_EXT_SUBSCRIBE_START_RESRec*>(entity);
    const SIB_EXT_SUBSCRIBE_START_RESRec& a = env->SIB;
    ConversDesc* c = Layer2Conversation(env->SocketID);
    if (c == nullptr) return 0;
    // The start carried the subscription identifier as its request number: that, not the class's
    // newest subscription, names the one answered.
    SubscrDesc* s = FindSubscrDesc(c->SubscriptionList, SubscrMatch{kSubscrClass | kSubscrID, static_cast<long>(a.ClassID),
                                                                    0, 0, static_cast<long>(a.ReqID), 0});
    if (s == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: SubsResponseManager: subscription not found [%d]",
                static_cast<int>(a.ClassID));
        return 0;
    }
    if (s->IXOLayer <= 1) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: SubsResponseManager: old protocol subscription %d",
                static_cast<int>(s->SubscribeID));
        return 0;
    }
    s->Opened = 1;
    s->SubscribeKey = static_cast<long>(a.SubscribeKey);
    SubscriptionsChanged();
    if (s->OpenProc == nullptr && s->OpenProcExt == nullptr) return 0;
    QVSubscribeResStruct res = ResOf(*s, QVSubscribeStart);
    res.ResetClass = a.ResetClass;
    res.ClassVersion = a.ClassVER;
    CallSubscrOpenProcExt(s, static_cast<long>(env->SocketID), a.Result != SIB_SubscribeOK ? QVNoSubscribedClassError : 0,
                          &res);
    return 0;
}

QV_MANAGER(SubsStopManagerExt) {
    (void)myModuleID, (void)moduleID, (void)eAction, (void)keyID, (void)param1, (void)param2;
    if (entityID != GC_EXT_SUBSCRIBE_STOP_RES_ID || entity == nullptr) return 0;
    const auto* env = static_cast<const GC_EXT_SUBSCRIBE_STOP_RESRec*>(entity);
    ConversDesc* c = Layer2Conversation(env->SocketID);
    if (c == nullptr) return 0;
    SubscrDesc s{};
    if (UninstallSubscrDesc(&c->SubscriptionList, static_cast<long>(env->SIB.SubscribeKey), &s) == 0) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: SubsResponseManagerExt: subscription not found: key [%d]",
                static_cast<int>(env->SIB.SubscribeKey));
        return 0;
    }
    if (s.OpenProcExt == nullptr) return 0;
    QVSubscribeResStruct res = ResOf(s, QVSubscribeStop);
    CallSubscrOpenProcExt(&s, static_cast<long>(env->SocketID),
                          env->SIB.Result != SIB_SubscribeOK ? QVNoSubscribedClassError : 0, &res);
    return 0;
}

QV_MANAGER(IdleManager) {
    (void)myModuleID, (void)moduleID, (void)eAction;
    if (entityID != GC_CLASS_IDLE_ID || entity == nullptr) return 0;
    const long classID = static_cast<long>(static_cast<const GC_CLASS_IDLERec*>(entity)->SIB.ClassID);
    if (IsMarketInfoClass(classID)) return 0;
    const unsigned long socket = SocketOf(param1, param2);
    const long channel = param2 != nullptr ? param2[1] : 0;
    ConversDesc* c = Find(socket, "IdleManager");
    if (c == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: IdleManager: socket not found %d", static_cast<int>(socket));
        return 0;
    }
    if (NewProtocolConversation(c, "Internal error: IdleManager: new protocol Idle %d")) return 0;
    const SubscrDesc* s = ByChannel(c, classID, channel);
    if (s == nullptr) {
        if (Traceable(classID))
            QVTrace(QVSource_API, QVLevel_Error, "Error: IdleManager: Subscription not found [%d] [%d]",
                    static_cast<int>(classID), static_cast<int>(channel));
        return 0;
    }
    NotifyMark(socket, s, keyID, QVClassIdle, QVEntityADD, 0);
    return 0;
}

QV_MANAGER(IdleManagerExt) {
    (void)myModuleID, (void)moduleID, (void)eAction;
    if (entityID != GC_EXT_CLASS_IDLE_ID || entity == nullptr) return 0;
    const auto* env = static_cast<const GC_EXT_CLASS_IDLERec*>(entity);
    const long classID = static_cast<long>(env->SIB.ClassID);
    const unsigned long socket = SocketOf(param1, param2);
    const long channel = param2 != nullptr ? param2[1] : 0;
    ConversDesc* c = Find(socket, "IdleManagerExt");
    if (c == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: IdleManagerExt: socket not found %d",
                static_cast<int>(socket));
        return 0;
    }
    if (c->IXOLayer <= 1) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: IdleManagerExt: old protocol Idle %d",
                static_cast<int>(socket));
        return 0;
    }
    const SubscrDesc* s = ByKey(c, classID, static_cast<long>(env->SIB.SubscribeKey));
    if (s == nullptr) {
        if (Traceable(classID))
            QVTrace(QVSource_API, QVLevel_Error, "Error: IdleManager: Subscription not found [%d] [%d]",
                    static_cast<int>(classID), static_cast<int>(channel));
        return 0;
    }
    // Held by value: the line below may stop the subscription.
    const SubscrDesc held = *s;
    if (held.IXOLayer <= 1)
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: IdleManagerExt: old protocol subscription %d",
                static_cast<int>(held.SubscribeID));
    NotifyMark(socket, &held, keyID, QVClassIdle, QVEntityADD, 0);
    return 0;
}

QV_MANAGER(ResetClassHandler) {
    (void)myModuleID, (void)moduleID, (void)eAction, (void)keyID, (void)param1, (void)param2;
    if (entityID != GC_RESET_CLASS_ID || entity == nullptr) return 0;
    const auto* env = static_cast<const GC_RESET_CLASSRec*>(entity);
    const long classID = static_cast<long>(env->SIB.ClassID);
    QVTrace(QVSource_API, QVLevel_Normal, "ResetClass on %d", static_cast<int>(classID));
    ConversDesc* c = Find(env->SocketID, "ResetClassHandler");
    if (c == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: ResetClassHandler: socket not found %d",
                static_cast<int>(env->SocketID));
        return 0;
    }
    if (NewProtocolConversation(c, "Internal error: ResetClassHandler: new protocol message %d")) return 0;
    const SubscrDesc* s = ByChannel(c, classID, static_cast<long>(env->ChannelID));
    if (s == nullptr) {
        if (Traceable(classID))
            QVTrace(QVSource_API, QVLevel_Error, "Error: ResetClassHandler: Subscription not found [%d] [%d]",
                    static_cast<int>(classID), static_cast<int>(env->ChannelID));
        return 0;
    }
    NotifyMark(env->SocketID, s, 0, QVClassInstance, QVEntityKIL, env->SIB.ClassVER);
    return 0;
}

QV_MANAGER(ResetClassHandlerExt) {
    (void)myModuleID, (void)moduleID, (void)eAction, (void)keyID, (void)param1, (void)param2;
    if (entityID != GC_EXT_RESET_CLASS_ID || entity == nullptr) return 0;
    const auto* env = static_cast<const GC_EXT_RESET_CLASSRec*>(entity);
    const long classID = static_cast<long>(env->SIB.ClassID);
    QVTrace(QVSource_API, QVLevel_Normal, "ResetClassExt on %d", static_cast<int>(classID));
    ConversDesc* c = Find(env->SocketID, "ResetClassHandlerExt");
    if (c == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: ResetClassHandler: socket not found %d",
                static_cast<int>(env->SocketID));
        return 0;
    }
    const SubscrDesc* s = ByKey(c, classID, static_cast<long>(env->SIB.SubscribeKey));
    if (s == nullptr) {
        if (Traceable(classID))
            QVTrace(QVSource_API, QVLevel_Error, "Error: ResetClassHandler: Subscription not found [%d]",
                    static_cast<int>(env->SIB.SubscribeKey));
        return 0;
    }
    NotifyMark(env->SocketID, s, 0, QVClassInstance, QVEntityKIL, env->SIB.ClassVER);
    return 0;
}

namespace {

long _QVIsFieldChanged(unsigned long Offset, QVDiffMask DiffMask) {
    if (DiffMask == nullptr) return QVInvalidMask;
    return IsThisFieldChanged(Offset, static_cast<long>(DiffMask->ClassID), DiffMask->mask, DiffMask->len,
                              GetModuleSkel()) > 0
               ? 1
               : 0;
}

long _QVUpdateMarketObject(char* CurrentMarketObject, char* DiffMarketObject, QVDiffMask DiffMask) {
    if (CurrentMarketObject == nullptr || DiffMarketObject == nullptr) return QVInvalidArgument;
    if (DiffMask == nullptr) return QVInvalidMask;
    FillOldEntity(CurrentMarketObject, static_cast<long>(DiffMask->ClassID), DiffMarketObject, DiffMask->mask,
                  DiffMask->len, GetModuleSkel());
    return 0;
}

}  // namespace

extern "C" {

long QVIsFieldChanged(unsigned long Offset, QVDiffMask DiffMask) {
    if (IsLevFull()) QVFrameIn("--> %s(%lu %x)", "QVIsFieldChanged", Offset, Hex(DiffMask));
    const long rc = _QVIsFieldChanged(Offset, DiffMask);
    if (IsAPIInOut()) QVFrameOut("QVIsFieldChanged", rc);
    return rc;
}

long QVUpdateMarketObject(char* CurrentMarketObject, char* DiffMarketObject, QVDiffMask DiffMask) {
    if (IsLevFull())
        QVFrameIn("--> %s(%x %x %x)", "QVUpdateMarketObject", Hex(CurrentMarketObject), Hex(DiffMarketObject),
                  Hex(DiffMask));
    const long rc = _QVUpdateMarketObject(CurrentMarketObject, DiffMarketObject, DiffMask);
    if (IsAPIInOut()) QVFrameOut("QVUpdateMarketObject", rc);
    return rc;
}

}  // extern "C"
