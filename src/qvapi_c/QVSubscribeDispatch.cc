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

// The size of the class the last update carried, kept while the dictionary and its classes stay
// as they were: a stream of updates of one class looks it up once.
struct SizeMemory {
    SkeletonPtr sk = nullptr;
    unsigned long classes = 0;
    long classID = 0;
    long size = -1;
};
SizeMemory gLastSize;

long ObjectSize(long classID) {
    SkeletonPtr sk = GetModuleSkel();
    const unsigned long classes = SKClassesGeneration();
    SizeMemory& m = gLastSize;
    if (sk != nullptr && m.sk == sk && m.classID == classID && m.classes == classes) return m.size;
    ObjPtr o = QVAPI_TS_SKFindObj(sk, nullptr, classID);
    m = SizeMemory{sk, classes, classID, o != nullptr ? static_cast<long>(o->ObjSize) : -1};
    return m.size;
}

// The parts of an update that every subscription it reaches shares.
struct Update {
    unsigned long socket;
    long classID;
    QVClassActionEnum action;
    long keyID;
    unsigned long ts[2];
    long subscribeKey;
    bool masked;
    void* object;
    unsigned long objectLen;
    DIFFMSK diff;
    bool hasDiff;
};

void FillNotify(const Update& u, const SubscrDesc& s, int isMasked, QVNotifySubscribeResStruct* res) {
    // Every field is given: nothing to clear first.
    res->EntityAction = u.action;
    res->ClassID = static_cast<unsigned long>(u.classID);
    res->KeyID = u.keyID;
    res->TimeStamp[0] = u.ts[0];
    res->TimeStamp[1] = u.ts[1];
    res->MarketObject = u.object;
    res->LenMarketObject = u.objectLen;
    res->SubscriptionID = s.SubscribeID;
    res->IsMasked = isMasked;
    // The mask lives in the caller's frame: valid during the callback only.
    res->DiffMask = u.hasDiff ? const_cast<DIFFMSK*>(&u.diff) : nullptr;
}

// Every subscription of the class, when the update's key names none of them.
void FanOut(const Update& u) {
    long after = 0;
    for (;;) {
        ConversDesc* c = Find(u.socket, "DispatcherEntity");
        if (c == nullptr) return;
        const SubscrDesc* s = NextOfClass(c, u.classID, after);
        if (s == nullptr) return;
        after = s->SubscribeID;
        if (s->NotifyProc == nullptr && s->NotifyProcExt == nullptr) continue;
        // The line below may stop the subscription or close the conversation: its callbacks are
        // taken first, and the walk resumes from the conversation looked up again.
        const SubscrDesc held = *s;
        QVNotifySubscribeResStruct res;
        // The update's own flag says whether fields are missing, whichever subscription gets it.
        FillNotify(u, held, u.masked ? 1 : 0, &res);
        if (QVTraceOn(QVSource_API, QVLevel_Normal))
            QVTrace(QVSource_API, QVLevel_Normal, "SUBSCRIBEKEY [%d] NOT FOUND BUT SUBSCRIPTION ON CLASSID [%d] FOUND",
                    static_cast<int>(u.subscribeKey), static_cast<int>(u.classID));
        CallNotifyProcExt(&held, static_cast<long>(u.socket), QVClassInstance, &res);
    }
}

// Where the last update went: its conversation and subscription (null: none of its key), found
// at a generation of the subscriptions. Closing a conversation empties its subscription list, and
// every change of a list or of a server key moves that generation, so neither record can be gone
// while it stays; the conversation's layer, which picks the kind of lookup, is read again. A
// stream of updates of one subscription finds them once.
struct Route {
    unsigned long generation = ~0UL;
    unsigned long socket = 0;
    long classID = 0;
    long key = 0;
    long channel = 0;
    bool layer2 = false;
    ConversDesc* c = nullptr;
    const SubscrDesc* s = nullptr;
};
Route gRoute;

bool SocketMissing(unsigned long socket) {
    QVTrace(QVSource_API, QVLevel_Error, "Internal error: DispatcherEntity: socket not found %d",
            static_cast<int>(socket));
    return false;
}

// The conversation and subscription of an update; false, with its line, when the conversation is
// missing. The lookups' own trace lines, when on, are written every time, and all of them before
// the records are read: each line runs the host's trace procedure, which may close the
// conversation or change its subscriptions.
bool RouteOf(unsigned long socket, long classID, long key, long channel, ConversDesc** c, const SubscrDesc** s) {
    const Route& r = gRoute;
    if (r.generation == SubscriptionsGeneration() && r.socket == socket && r.classID == classID && r.key == key &&
        r.channel == channel && (r.c->IXOLayer >= 2) == r.layer2 && !QVTraceOn(QVSource_API, QVLevel_Normal)) {
        *c = r.c;
        *s = r.s;
        return true;
    }
    *c = Find(socket, "DispatcherEntity");
    if (*c == nullptr) return SocketMissing(socket);
    if ((*c)->IXOLayer >= 2 && IndexStale()) {
        RebuildIndex();
        // The rebuild's registry dump ran host code: the record is found again, silently.
        *c = LookUpConversDesc(socket);
        if (*c == nullptr) return SocketMissing(socket);
    }
    // No host code runs from here to the route's store, so what it keeps is current at its
    // generation, and a layer-2 conversation finds the index built.
    const bool layer2 = (*c)->IXOLayer >= 2;
    *s = layer2 ? IndexedByKey(socket, classID, key) : ByChannel(*c, classID, channel);
    gRoute = Route{SubscriptionsGeneration(), socket, classID, key, channel, layer2, *c, *s};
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
    const CallbackTimer timer = TIM_CALLBACK_START();
    procExt(socket, reqID, static_cast<QVEventTypeEnum>(event), r);
    TIM_CALLBACK_END(timer, gNtfyStat);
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
inline void Notify(const SubscrDesc* subscr, long socket, long event, QVNotifySubscribeResStruct* r) {
    // Read before either call: the first may remove the subscription.
    const QVNotifySubscribeResProc proc = subscr->NotifyProc;
    const QVNotifySubscribeResProcExt procExt = subscr->NotifyProcExt;
    const unsigned long reqID = static_cast<unsigned long>(subscr->ReqID);
    // Framing is off on the update road: its arguments are not even gathered then, and the
    // framed calls stay out of the way of the plain one.
    if (proc != nullptr) CallPlainNotify(proc, socket, event, r);
    if (procExt == nullptr) return;
    if (QVFramingOn())
        CallFramedExtNotify(procExt, reqID, socket, event, r);
    else
        CallExtNotify(procExt, reqID, socket, event, r, 0);
}

long Dispatch(EntityAction eAction, long entityID, void* entity, long keyID, const LTUD* param1, const LTUD* param2) {
    const unsigned long socket = param2 != nullptr ? static_cast<unsigned long>(param2[0]) : 0;
    const long channel = param2 != nullptr ? param2[1] : 0;
    // The changed-field mask is filled (and read) only when the update has one.
    Update u;
    u.socket = socket;
    u.classID = entityID;
    u.keyID = keyID;
    u.ts[0] = param1 != nullptr ? static_cast<unsigned long>(param1[0]) : 0;
    u.ts[1] = param1 != nullptr ? static_cast<unsigned long>(param1[1]) : 0;
    u.subscribeKey = param1 != nullptr ? param1[2] : 0;
    u.objectLen = 0;
    u.hasDiff = false;
    ConversDesc* c;
    const SubscrDesc* s;
    if (!RouteOf(socket, entityID, u.subscribeKey, channel, &c, &s)) return 0;
    const bool layer2 = c->IXOLayer >= 2;
    if (s == nullptr && !layer2) {
        if (Traceable(entityID))
            QVTrace(QVSource_API, QVLevel_Error, "Error: DispatcherEntity: Subscription not found [%d] [%d]",
                    static_cast<int>(entityID), static_cast<int>(channel));
        return 0;
    }
    if (s != nullptr && s->NotifyProc == nullptr && s->NotifyProcExt == nullptr) return 0;
    if (M30toIXO_EntityAction(eAction, &u.action) != 0) return 0;
    // The flags are read only for the class actions of a subscription: other deliveries (the
    // market information of a layer-1 open) carry a shorter second part.
    u.masked = param2 != nullptr && param2[3] != 0;
    u.object = entity;
    if (entity != nullptr) {
        const long size = ObjectSize(entityID);
        u.objectLen = size > 0 ? static_cast<unsigned long>(size) : 0;
        // The changed-field mask stands behind the object: its length in positions, then its bytes.
        if (param2 != nullptr && param2[6] != 0 && size > 0) {
            const char* behind = static_cast<const char*>(entity) + size;
            long bits;
            std::memcpy(&bits, behind, sizeof bits);
            // The mask never holds more positions than the decoder writes.
            if (bits < 0) bits = 0;
            if (bits > GC_CHANGE_MASK_BITS) bits = GC_CHANGE_MASK_BITS;
            u.diff = DIFFMSK{static_cast<unsigned long>(entityID), bits,
                             reinterpret_cast<unsigned char*>(const_cast<char*>(behind) + sizeof bits)};
            u.hasDiff = true;
        }
    }
    if (s == nullptr) {
        FanOut(u);
        return 0;
    }
    QVNotifySubscribeResStruct res;
    FillNotify(u, *s, u.masked && s->masked == 1 ? 1 : 0, &res);
    Notify(s, static_cast<long>(socket), QVClassInstance, &res);
    return 0;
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
    Notify(subscr, socket, event, r);
}

QV_MANAGER(DispatcherEntity) {
    (void)myModuleID, (void)moduleID;
    const long socket = param2 != nullptr ? param2[0] : 0;
    const long channel = param2 != nullptr ? param2[1] : 0;
    if (QVEntityTraceOn()) QVTraceEntity(eAction, 1, socket, channel, GetModuleSkel(), entityID, entity, keyID, nullptr);
    // A host subscription to a market-information class takes over its handler: the conversation
    // that waits for it to complete its open still gets it first.
    // At layer 2 the open never waits for these classes: the update is the host's alone.
    if (IsMarketInfoClass(entityID)) {
        const ConversDesc* c = LookUpConversDesc(static_cast<unsigned long>(socket));
        if (c == nullptr || c->IXOLayer < 2) HandleMarketInfo(eAction, entityID, entity, keyID, param2);
    }
    return Dispatch(eAction, entityID, entity, keyID, param1, param2);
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
