// Subscriptions served: the subscribers of each (owner module, class), the image pumps that send
// a class's records to a new subscriber, and the push of every class action the owner executes
// to the subscribers whose range and flow it matches, encoded once per form.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "Deamon.h"
#include "GCInternal.h"
#include "GCServeSide.h"
#include "MLHooks.h"
#include "QVDT.h"
#include "QVServices.h"
#include "SKField.h"
#include "QVThreadOwn.h"

namespace {

constexpr DTDWORD kFlowLevel = 2;
// The largest 32-bit value. Table pumps are installed with it, and AdjTimerValue goes back to it
// whenever a pump is not both aligned and past its image.
constexpr unsigned long kIdleInterval = 4294967295UL;
constexpr unsigned long kFastInterval = 10;
// Keys stay below 0x80000000, so they remain non-negative when cast to long, as
// GCUninstallUpdateEntity and the traces do, even where long has 32 bits.
constexpr unsigned long kKeyModulo = 0x80000000UL;

// Records are appended by GCSetSubscribeEntity and stay for good. Pumps (SE), ByKey and Tails hold
// their plain addresses, so removing one would mean clearing all three first.
DTLPtr LSubscribers = nullptr;   // SubscribeEntityRec
// One node per pump. The order carries no meaning: pumps are found through PumpByKey, and the list
// is walked for whole connections, for filters and as a fallback in RemovePump.
DTLPtr LUpdateTimers = nullptr;  // SubscribeReqDispRec
unsigned long NextSubscribeKey = 1;
// Changes whenever a subscriber is added or removed: a push walking the list by node knows then
// that it must look each subscriber up by key.
unsigned long SubscribersChanged = 0;
int TraceOutOfSeq = 1;
// The last value SLOWTimerValue traced, kept so that a trace line appears on a change and not on
// each call.
unsigned long LastTimerValue = 400;

unsigned long Now() { return static_cast<unsigned long>(std::time(nullptr)); }

// Types that select records by key bounds. The three others carry no bounds: their keys are not
// converted, and FilterSubscribe lets all their records through.
bool ReadsByRange(SIB_QUERYTYPEEnum q) { return q != SIB_QTypeAll && q != SIB_QTypeSTOP && q != SIB_QTypeONTIME; }

// Where every live subscriber stands, by its key; the subscribers of each socket; the last node of
// each class's subscriber list. Kept with every change of a subscriber list (all of them go
// through the add and the two removals below), so that a start costs the same however many
// subscriptions the others hold.
struct Placed {
    // Both are plain pointers owned by the lists, so an entry has to be erased before its node is
    // freed.
    SubscribeEntityPtr entity;
    DTLPtr node;
};
std::unordered_map<unsigned long, Placed> ByKey;
std::unordered_map<unsigned long, long> PerSocket;
std::unordered_map<SubscribeEntityPtr, DTLPtr> Tails;

// The low 16 bits of ConnID are the socket and the bits above are the channel, so all channels of
// a socket share one count. Protocol 3 with ConnID 0x20005 gives 0x30005, the same as ConnID 5.
unsigned long SocketKey(unsigned long Protocol, unsigned long ConnID) { return (Protocol << 16) | (ConnID & 0xFFFF); }

SubscribeUserPtr UserOf(DTLPtr node) { return static_cast<SubscribeUserPtr>(node->Data); }

// Records a node just put in the entity's list; false (nothing recorded) when memory runs out.
bool NoteAdded(SubscribeEntityPtr e, DTLPtr node) {
    const SubscribeUserPtr su = UserOf(node);
    const unsigned long socket = SocketKey(su->Protocol, su->ConnID);
    try {
        // Counted first because it is easy to take back: if the ByKey entry then fails, the count
        // is lowered again and nothing of the node stays recorded.
        ++PerSocket[socket];
    } catch (const std::bad_alloc&) {
        return false;
    }
    try {
        ByKey.emplace(su->SubscribeKey, Placed{e, node});
    } catch (const std::bad_alloc&) {
        // Undoes the count, and drops the entry if this was the socket's first subscription, so
        // that no zero counts are left behind.
        if (--PerSocket[socket] == 0) PerSocket.erase(socket);
        return false;
    }
    // Without a recorded last node the insertion walks the list: slower, never wrong.
    try {
        // A node placed before others in the ordered list is not the last one, so the recorded
        // tail stays as it was.
        if (node->NextList == nullptr) Tails[e] = node;
    } catch (const std::bad_alloc&) {
        // An older entry would now name a node that is no longer last, so it has to go as well.
        // Erasing allocates nothing.
        Tails.erase(e);
    }
    return true;
}

// Forgets a node about to leave the entity's list.
void NoteRemoved(SubscribeEntityPtr e, DTLPtr node) {
    // Must run while the node is still linked and its data alive: the key, the socket and PrevList
    // are all read from it.
    const SubscribeUserPtr su = UserOf(node);
    ByKey.erase(su->SubscribeKey);
    if (auto it = PerSocket.find(SocketKey(su->Protocol, su->ConnID)); it != PerSocket.end() && --it->second <= 0)
        PerSocket.erase(it);
    // If the last node leaves, its predecessor becomes the tail; if the list becomes empty the
    // entry goes, and the next insertion starts without a hint.
    if (auto it = Tails.find(e); it != Tails.end() && it->second == node) {
        if (node->PrevList != nullptr)
            it->second = node->PrevList;
        else
            Tails.erase(it);
    }
}

// Unlinks and frees one subscriber node of the entity.
void DropSubscriber(SubscribeEntityPtr e, DTLPtr node) {
    const SubscribeUserPtr su = UserOf(node);
    // The pump may outlive its subscriber. Clearing its SU is what makes Refind answer false
    // afterwards, instead of leaving the pump with a freed record.
    if (su->D != nullptr && su->D->SU == su) su->D->SU = nullptr;
    NoteRemoved(e, node);
    DTDelElemList(&e->LUsers, node, nullptr);
    // Tells a push in progress, which may hold a pointer to the next node, to stop following nodes
    // and look subscribers up by key.
    SubscribersChanged++;
    e->NUsers--;
}

// The image pump of each subscribe key; with a record store a pump outlives its image.
std::unordered_map<unsigned long, SubscribeReqDispPtr> PumpByKey;

// A subscribe key not 0 and not held by a live subscription or a pump.
bool KeyInUse(unsigned long key) { return ByKey.find(key) != ByKey.end() || PumpByKey.find(key) != PumpByKey.end(); }

// Hands out keys in a circle: after 0x7FFFFFFF the counter goes to 0, which is skipped, and then
// to 1. Keys still in use are passed over, so a long-lived subscription never shares its key with
// a new one. Returns 0 when no key is free, which callers take as failure.
unsigned long TakeSubscribeKey() {
    for (unsigned long tries = 0; tries < kKeyModulo; tries++) {
        const unsigned long key = NextSubscribeKey;
        NextSubscribeKey = (NextSubscribeKey + 1) % kKeyModulo;
        if (key != 0 && !KeyInUse(key)) return key;
    }
    return 0;
}

SubscribeReqDispPtr FindPump(unsigned long SubscribeKey) {
    // 0 means no key: it is what a pump carries until GCSetSubscribeUserE has succeeded.
    if (SubscribeKey == 0) return nullptr;
    const auto it = PumpByKey.find(SubscribeKey);
    return it != PumpByKey.end() ? it->second : nullptr;
}

void RemovePump(SubscribeReqDispPtr D) {
    if (D == nullptr) return;
    // The timer goes before the record is freed. Ticks carry the key and not a pointer, so one
    // already handed on finds no pump and does nothing.
    if (D->TimerID != 0) hipx::UninstallTimer(D->TimerID);
    // Cuts the subscriber's link while the pump still exists. A subscriber with no pump counts as
    // live in GCNotifyUpdate and receives class actions directly.
    if (D->SU != nullptr && D->SU->D == D) D->SU->D = nullptr;
    // Erases the entry only if it still names this pump. After a failed install the pump's key is
    // 0 and nothing is found here.
    if (auto it = PumpByKey.find(D->SubscribeKey); it != PumpByKey.end() && it->second == D) PumpByKey.erase(it);
    // Its own node when the install made it; looked for otherwise.
    DTLPtr n = D->MySelf;
    if (n == nullptr || n->Data != D)
        for (n = LUpdateTimers; n != nullptr && n->Data != D;) n = n->NextList;
    // Comes last because it frees the record that D points to; callers must not use D after this.
    if (n != nullptr) DTDelElemList(&LUpdateTimers, n, nullptr);
}

// {ClassID, START or STOP} to the class handlers of the other modules.
void Announce(long ClassID, SIB_SUBSCRIBETYPEEnum type, EntityAction ea) {
    GCACTIVESUBSCRIBERec r{};
    r.ClassID = static_cast<unsigned long>(ClassID);
    r.Type = type;
    MLCallModule(GCModuleID(), GCModuleID(), ea, GCACTIVESUBSCRIBE_ID, &r, 0);
}

SkeletonPtr OwnerDictionary(long ModuleID) { return MLGetModuleData(ModuleID); }

ObjPtr OwnerClass(long ModuleID, long ClassID) {
    SkeletonPtr sk = OwnerDictionary(ModuleID);
    return sk != nullptr ? SKFindObj(sk, nullptr, ClassID) : nullptr;
}

// ConnID 0x20005 names channel 2 of socket 5 and matches only itself. ConnID 5 names the whole
// socket and matches 5, 0x20005 and any other channel of it.
bool SameConnection(unsigned long ownConn, unsigned long ConnID) {
    // A channel names itself; a socket names itself and all its channels.
    if ((ConnID >> 16) != 0) return ownConn == ConnID;
    return (ownConn & 0xFFFF) == (ConnID & 0xFFFF);
}

long SocketQueue(unsigned long Protocol, unsigned long ConnID) {
    return GCGetClientQueueSize(static_cast<long>(Protocol), static_cast<long>(ConnID));
}

// The class-idle messages and deliveries of a finished image. Everything of the pump is read
// first: a send or a delivery may remove it.
void SendIdle(SubscribeReqDispPtr D, SubscribeUserPtr SU, bool fromPump) {
    const long prot = static_cast<long>(D->Protocol), conn = static_cast<long>(D->ConnID);
    const unsigned long classVER = D->SE != nullptr ? D->SE->ClassVER : 0;
    const long classID = D->ClassID;
    const unsigned long key = D->SubscribeKey;
    // The protocol version decides which wire form the client gets. It is read from the subscriber
    // before the first send, like the pump's values.
    const bool classic = SU->ProtocolVer == 1;
    // Set before anything is sent, since D may be gone afterwards. It marks the image as finished,
    // which stops the table pump from sending the idle message again.
    if (fromPump) D->IdleOK = 1;
    // Low and high word of the connection, then the service type; the other five words are zero.
    LTUD block[8] = {static_cast<LTUD>(conn & 0xFFFF), static_cast<LTUD>((conn >> 16) & 0xFFFF),
                     static_cast<LTUD>(GCGetServiceType(prot))};
    // The client gets one message, in the form of its protocol version. DoubleNotify affects only
    // the local modules: they are then given both forms, whichever one went over the wire.
    if (classic || GCG.DoubleNotify) {
        SIB_CLASS_IDLERec idle{};
        idle.ClassID = static_cast<unsigned long>(classID);
        if (classic) {
            const long rc = GCSendEntity(prot, conn, SIB_CLASS_IDLE_ID, &idle, 0);
            if (GCG.SibTraceOn) {
                if (fromPump)
                    DTFC(kFlowLevel, prot, conn, "SEND: SIB_CLASS_IDLE_ID Class=%ld ClassVer=%ld SubsKey=%ld RET=%ld",
                         classID, static_cast<long>(classVER), static_cast<long>(key), rc);
                else
                    DTFC(kFlowLevel, prot, conn, "SEND: SIB_CLASS_IDLE_ID Class=%ld RET=%ld", classID, rc);
            }
        }
        GC_CLASS_IDLERec env{};
        hipx::SetReceivedHead(&env, prot, conn);
        // Marks the local copy as a message that was sent, because the head was filled in the same
        // way as for a received one.
        env.Flow = GC_OUTGOING;
        env.SIB = idle;
        MLExtCallModule(GCModuleID(), GCModuleID(), EntityADD, GC_CLASS_IDLE_ID, &env, 0, nullptr, block);
    }
    // With DoubleNotify set and a version 1 client, this block runs for the local delivery alone;
    // the send inside is skipped.
    if (!classic || GCG.DoubleNotify) {
        SIB_EXT_CLASS_IDLERec idle{};
        idle.ClassID = static_cast<unsigned long>(classID);
        idle.ClassVER = classVER;
        idle.SubscribeKey = key;
        if (!classic) {
            const long rc = GCSendEntity(prot, conn, SIB_EXT_CLASS_IDLE_ID, &idle, 0);
            if (GCG.SibTraceOn)
                DTFC(kFlowLevel, prot, conn, "SEND: SIB_EXT_CLASS_IDLE_ID Class=%ld ClassVer=%ld SubsKey=%ld RET=%ld",
                     classID, static_cast<long>(classVER), static_cast<long>(key), rc);
        }
        GC_EXT_CLASS_IDLERec env{};
        hipx::SetReceivedHead(&env, prot, conn);
        env.Flow = GC_OUTGOING;
        env.SIB = idle;
        MLExtCallModule(GCModuleID(), GCModuleID(), EntityADD, GC_EXT_CLASS_IDLE_ID, &env, 0, nullptr, block);
    }
}

// For subscribers with a StopType: the end of the image ends the whole subscription, pump
// included. The caller must not touch the pump or the subscriber afterwards.
void EndOnIdle(long ModuleID, long ClassID, unsigned long key) {
    if (GCG.SibTraceOn)
        hipx::Trace(TFEFLow, "END ON IDLE STOP-SUBSCRIPTION SubscribeKey:(%ld) ClassID:(%ld)", static_cast<long>(key),
                    ClassID);
    GCUninstallUpdateEntity(ModuleID, ClassID, key);
}

// The pump and its subscriber, found again by key after anything that may have removed them.
bool Refind(unsigned long key, SubscribeReqDispPtr& D) {
    // Sets D to the pump found, or to null. The answer is false too when the pump is still there
    // but its subscriber has been dropped, so true means that both may be used.
    D = FindPump(key);
    return D != nullptr && D->SU != nullptr;
}

// One built class-action message kept for the subscribers of one form.
struct BuiltMessage {
    bool built = false;
    // Version, flags and mask together make the form. GCNotifyUpdate builds the message again as
    // soon as one of them differs from the next subscriber's.
    unsigned long protocolVer = 0, flags = 0;
    unsigned char mask[32] = {};
    std::vector<char> bytes;
};

// What one push works with: the subscribers' keys and the two built messages. Kept per nesting
// depth (a send may run a module that executes another action) and reused, so that a push
// allocates nothing once the buffers have grown.
struct PushScratch {
    std::vector<unsigned long> keys;
    // Index 1 is for subscribers with flag 2, the masked incremental form, and index 0 for the
    // rest. With two slots, a list that mixes both kinds does not rebuild at each change between
    // them.
    BuiltMessage built[2];
};
struct PushDepth {
    // Held by pointer so that a nested push, which may grow the vector, does not move the scratch
    // an outer push is still using.
    std::vector<std::unique_ptr<PushScratch>> pool;
    size_t depth = 0;
};

class ScratchLease {
public:
    // Takes the scratch of the current nesting depth: an outer push uses pool[0], and a push
    // started from one of its sends uses pool[1]. Throws bad_alloc when the pool cannot be had or
    // cannot grow.
    ScratchLease() : pushes_(qvthread::ThreadOwn<PushDepth>()) {
        if (pushes_ == nullptr) throw std::bad_alloc();
        PushDepth& p = *pushes_;
        if (p.pool.size() <= p.depth) p.pool.push_back(std::make_unique<PushScratch>());
        // Depth is raised only after the allocation that may throw, so a failed lease leaves it
        // unchanged.
        s_ = p.pool[p.depth++].get();
        s_->keys.clear();
        // Marks the messages as not built but keeps their byte buffers, whose capacity the next
        // push reuses.
        for (BuiltMessage& m : s_->built) m.built = false;
    }
    ~ScratchLease() { pushes_->depth--; }
    // A copy would lower the depth a second time on destruction and give a scratch still in use to
    // another push.
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    PushScratch& operator*() const { return *s_; }

private:
    PushDepth* pushes_;
    PushScratch* s_;
};

}  // namespace

// Makes a class available for subscription. Returns 0 if the record is new and -1 if it exists
// already or cannot be added, so -1 does not mean that the class is unserved.
int GCSetSubscribeEntity(long ModuleID, long ClassID, unsigned long ClassVER) {
    if (SubscribeEntityPtr e = GCGetSubscribeEntity(ModuleID, ClassID)) {
        // A class already registered but without subscribers announces START again; one with
        // subscribers stays silent.
        if (e->NUsers == 0) Announce(ClassID, SIB_SubscribeSTART, EntityRWT);
        return -1;
    }
    SubscribeEntityRec rec{};
    rec.ModuleID = ModuleID;
    rec.ClassID = ClassID;
    rec.ClassVER = ClassVER;
    rec.TimeStatistic = Now();
    if (DTAppendList(&LSubscribers, &rec, sizeof rec, 0) == nullptr) return -1;
    // The handler is set after the record is in the list, because GCNotifyUpdate ignores actions
    // of a class it finds no record for.
    hipx::SetClassHandler(ModuleID, ClassID, GCNotifyUpdate);
    Announce(ClassID, SIB_SubscribeSTART, EntityRWT);
    return 0;
}

SubscribeEntityPtr GCGetSubscribeEntity(long ModuleID, long ClassID) {
    for (DTLPtr n = LSubscribers; n != nullptr; n = n->NextList)
        if (auto* e = static_cast<SubscribeEntityPtr>(n->Data); e->ModuleID == ModuleID && e->ClassID == ClassID) return e;
    return nullptr;
}

// Adds one subscriber, with pump D or with none. Returns 0 on success; on failure -1, with the
// list and the maps as they were and D still without a key. The class must have been registered by
// GCSetSubscribeEntity.
int GCSetSubscribeUserE(DTDWORD Protocol, DTDWORD ConnID, long ModuleID, long ClassID, SubscribeFilterInfoPtr REQ,
                        SubscribeReqDispPtr D, unsigned long ProtocolVer, unsigned char* SubMask, unsigned long Flags) {
    SubscribeEntityPtr e = GCGetSubscribeEntity(ModuleID, ClassID);
    if (e == nullptr || REQ == nullptr) return -1;
    SubscribeUserRec u{};
    u.Protocol = static_cast<unsigned long>(Protocol);
    u.ConnID = static_cast<unsigned long>(ConnID);
    // Starts as downloading. While this holds, GCNotifyUpdate may leave the subscriber's actions
    // to the pump; it is cleared when there is no image or when the image has ended.
    u.DownLoading = 1;
    u.REQ = *REQ;
    u.ProtocolVer = ProtocolVer;
    u.Flags = Flags;
    if (SubMask != nullptr) std::memcpy(u.SubMask, SubMask, sizeof u.SubMask);
    // Converts the keys in the record's own copy, so the caller's REQ keeps its network form.
    if (TrasformKeys(ModuleID, &u.REQ) != 0) return -1;
    u.SubscribeKey = TakeSubscribeKey();
    if (u.SubscribeKey == 0) return -1;
    u.D = D;
    if (D != nullptr) {
        try {
            // Done before the list insertion: if memory runs out here there is nothing in the list
            // to undo.
            PumpByKey[u.SubscribeKey] = D;
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    // The recorded last node spares the insertion a walk through the list; without one it gets
    // null.
    const auto tail = Tails.find(e);
    DTLPtr node = hipx::AddUserOrdered(&e->LUsers, tail != Tails.end() ? tail->second : nullptr, &u);
    if (node != nullptr && !NoteAdded(e, node)) {
        // Unlinked directly and not through DropSubscriber, since neither NUsers nor the change
        // counter has been raised yet.
        DTDelElemList(&e->LUsers, node, nullptr);
        node = nullptr;
    }
    if (node == nullptr) {
        if (D != nullptr) PumpByKey.erase(u.SubscribeKey);
        return -1;
    }
    SubscribersChanged++;
    e->NUsers++;
    if (D != nullptr) {
        // The pump learns its key and subscriber only once everything else has succeeded. From
        // here the two records point at each other, and whoever frees one has to clear the link in
        // the other.
        D->SubscribeKey = u.SubscribeKey;
        D->SU = static_cast<SubscribeUserPtr>(node->Data);
    }
    return 0;
}

SubscribeUserPtr GCGetSubscribeUserE(long ModuleID, long ClassID, unsigned long SubscribeKey, DTLPtr* node) {
    // Cleared first, so a caller never sees a stale node when the lookup fails.
    if (node != nullptr) *node = nullptr;
    const auto it = ByKey.find(SubscribeKey);
    // A key is unique across classes, but it is accepted only together with the class it was given
    // for.
    if (it == ByKey.end() || it->second.entity->ModuleID != ModuleID || it->second.entity->ClassID != ClassID)
        return nullptr;
    if (node != nullptr) *node = it->second.node;
    return UserOf(it->second.node);
}

// Starts a subscription: sets up the pump, adds its subscriber, then chooses how the image is
// produced. Returns the subscribe key, or 0 when refused, in which case no pump and no subscriber
// remain.
unsigned long GCInstallUpdateEntity(long Protocol, long ConnID, long ModuleID, long* TimeStamp,
                                    SubscribeFilterInfoPtr SubFI, unsigned long ProtocolVer, FHandle f) {
    if (SubFI == nullptr) return 0;
    SubscribeReqDispRec d{};
    // Tells the table pump that its first read begins at the requested key and not after the last
    // one read.
    d.Start = 1;
    d.Protocol = static_cast<unsigned long>(Protocol);
    d.ConnID = static_cast<unsigned long>(ConnID);
    d.ModuleID = ModuleID;
    d.ClassID = SubFI->ClassID;
    // Without a time stamp both words stay 0, so a walk by time stamp starts from the earliest
    // records.
    if (TimeStamp != nullptr) {
        d.TimeStamp[0] = static_cast<unsigned long>(TimeStamp[0]);
        d.TimeStamp[1] = static_cast<unsigned long>(TimeStamp[1]);
    }
    d.Filter = f;
    unsigned long flags = 0;
    // The masked types become a flow type plus the flags that choose the message form: last flow
    // gives 1 with flag 1, incremental gives 0 with flag 2, all gives 0 with flag 1. The two plain
    // types keep their enum value, and since Aligned compares FlowType with 1 and the table pump
    // with 0, those numeric values matter.
    switch (SubFI->FType) {
        case SIB_SubscribeMaskedFlowLast: d.FlowType = 1; flags = 1; break;
        case SIB_SubscribeMaskedIncFlowAll: d.FlowType = 0; flags = 2; break;
        case SIB_SubscribeMaskedFlowAll: d.FlowType = 0; flags = 1; break;
        case SIB_SubscribeFlowAll:
        case SIB_SubscribeFlowLast: d.FlowType = static_cast<unsigned long>(SubFI->FType); break;
        default: return 0;  // a flow type the wire can name but no pump serves
    }
    // Only module 1 gets the database procedures and so a table pump. For other owners ProcP stays
    // null and the owner itself is asked for its records.
    if (ModuleID == 1) d.ProcP = GCG.BDg;
    // Masks off the channel: the packet size belongs to the socket's connection.
    ConnPtr conn = DTGetConnFromID(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(ConnID & 0xFFFF));
    if (conn == nullptr) return 0;
    d.MaxBlockClass = static_cast<unsigned long>(
        MaxBlockingClass(static_cast<unsigned long>(ModuleID), SubFI->ClassID, static_cast<unsigned long>(conn->MaxPacketSize)));
    d.SE = GCGetSubscribeEntity(ModuleID, SubFI->ClassID);
    d.TimeStatistic = Now();
    // Range requests without their bounds are refused here, before anything has been installed
    // that would need undoing.
    if (ReadsByRange(SubFI->QType) && SubFI->Key1Len == 0) return 0;
    if (SubFI->QType == SIB_QTypeBW && SubFI->Key2Len == 0) return 0;
    // At the head: the list's order means nothing, and an append would walk every pump.
    DTLPtr node = DTAddList(&LUpdateTimers, &d, sizeof d, 0);
    if (node == nullptr) return 0;
    // From here on the record in the list is the pump; the local d is not used again.
    auto* D = static_cast<SubscribeReqDispPtr>(node->Data);
    D->MySelf = node;
    if (GCSetSubscribeUserE(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(ConnID), ModuleID, SubFI->ClassID,
                            SubFI, D, ProtocolVer, SubFI->SubMask, flags) != 0) {
        // A pump without a subscriber would tick for nobody.
        RemovePump(D);
        return 0;
    }
    ObjPtr obj = nullptr;
    D->KeyID = static_cast<long>(GetFirstUniqueKeyID(ModuleID, SubFI->ClassID, &obj));
    // A class without keys gives KeyID -2, so Key stays null and FilterSubscribe lets its records
    // through unchecked.
    D->SU->Key = obj != nullptr && D->KeyID >= 0 ? SKGetKeyByID(obj, D->KeyID) : nullptr;
    // Kept apart because the pass procedure below may remove the pump, while the key still has to
    // be returned.
    const unsigned long key = D->SubscribeKey;
    const bool ontime = SubFI->QType == SIB_QTypeONTIME;
    // For a subscriber that wants only what happens from now on: no timer, the image counted as
    // finished, and DownLoading cleared so that GCNotifyUpdate does not hold its actions back.
    auto noImage = [&] {
        D->TimerID = 0;
        D->IdleOK = 1;
        D->SU->DownLoading = 0;
    };
    if (D->ProcP != nullptr && D->ProcP->BDGetGTRecordByTS != nullptr) {
        if (SubscribePassProcPtr pass = GetSubscribePass()) {
            const long force = GetForceSubscribePass();
            // The pass procedure serves one install. It is cleared before the call, so an install
            // made from inside it takes the normal path.
            SetSubscribePass(nullptr, 0);
            pass(D, force);
            // The key is returned even if the subscription is already gone; later lookups with it
            // simply find nothing.
            if (!Refind(key, D)) return key;
            // With force the normal start follows the pass procedure as well. Without it no timer
            // is set here.
            if (force != 0) {
                if (ontime)
                    noImage();
                else
                    D->TimerID = hipx::InstallTimer(kIdleInterval, BDTimerMangSubscribeReq, static_cast<LTUD>(key));
            }
            return key;
        }
        if (ontime)
            noImage();
        else
            D->TimerID = hipx::InstallTimer(kIdleInterval, BDTimerMangSubscribeReq, static_cast<LTUD>(key));
        // Recorded so that AdjTimerValue can tell whether a new interval differs from the current
        // one.
        D->TimerInterval = kIdleInterval;
        return key;
    }
    if (ontime)
        noImage();
    else
        D->TimerID = hipx::InstallTimer(kFastInterval, TimerMangSubscribeReq, static_cast<LTUD>(key));
    return key;
}

// Removes the subscriber and leaves its pump in place without one; GCUninstallUpdateEntity removes
// both. Returns -1 when the key is not a subscriber of this class.
int GCResetSubscribeUserE(long ModuleID, unsigned long ClassID, long SubscribeKey) {
    SubscribeEntityPtr e = GCGetSubscribeEntity(ModuleID, static_cast<long>(ClassID));
    DTLPtr node = nullptr;
    SubscribeUserPtr u = GCGetSubscribeUserE(ModuleID, static_cast<long>(ClassID), static_cast<unsigned long>(SubscribeKey), &node);
    if (e == nullptr || u == nullptr) return -1;
    DropSubscriber(e, node);
    // When the last subscriber of the class leaves, the other modules are told that nobody needs
    // its actions now.
    if (e->NUsers == 0) Announce(static_cast<long>(ClassID), SIB_SubscribeSTOP, EntityADD);
    return 0;
}

long GCUninstallUpdateEntity(long ModuleID, long ClassID, unsigned long SubscribeKey) {
    // When there is no such subscriber the pump is not looked for either, and -1 is returned.
    if (GCResetSubscribeUserE(ModuleID, static_cast<unsigned long>(ClassID), static_cast<long>(SubscribeKey)) != 0) return -1;
    while (SubscribeReqDispPtr D = FindPump(SubscribeKey)) RemovePump(D);
    return 0;
}

int GCResetAllSubscribeUserE(DTDWORD Protocol, DTDWORD ConnID) {
    for (DTLPtr n = LSubscribers; n != nullptr; n = n->NextList) {
        auto* e = static_cast<SubscribeEntityPtr>(n->Data);
        for (DTLPtr u = e->LUsers; u != nullptr;) {
            // Taken before the drop, which frees the node.
            DTLPtr next = u->NextList;
            auto* su = static_cast<SubscribeUserPtr>(u->Data);
            if (su->Protocol == static_cast<unsigned long>(Protocol) &&
                SameConnection(su->ConnID, static_cast<unsigned long>(ConnID)))
                DropSubscriber(e, u);
            u = next;
        }
    }
    return 0;
}

void GCUninstallAllUpdateEntity(long Protocol, long ConnID) {
    for (DTLPtr n = LUpdateTimers; n != nullptr;) {
        // Taken first because RemovePump frees the node.
        DTLPtr next = n->NextList;
        auto* d = static_cast<SubscribeReqDispPtr>(n->Data);
        if (d->Protocol == static_cast<unsigned long>(Protocol) && SameConnection(d->ConnID, static_cast<unsigned long>(ConnID)))
            RemovePump(d);
        n = next;
    }
}

namespace hipx {

void RemoveServedSubscriptions(long Protocol, long ConnID) {
    // Subscribers go first. Dropping one clears SU in the pump linked to it, so removing the pumps
    // afterwards does not follow a freed subscriber.
    GCResetAllSubscribeUserE(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(ConnID));
    GCUninstallAllUpdateEntity(Protocol, ConnID);
}

}  // namespace hipx

// Clears the handle in the pumps that use it; the subscriptions go on, with a null filter passed
// to their sends. The result is -1 whether or not a pump was found.
long GCRemoveFilterFromSubscribe(FHandle Filter) {
    for (DTLPtr n = LUpdateTimers; n != nullptr; n = n->NextList)
        if (auto* d = static_cast<SubscribeReqDispPtr>(n->Data); d->Filter == Filter) d->Filter = nullptr;
    return -1;
}

long CheckTimeStampOK(unsigned long* SubTS, unsigned long* RecTS) {
    // Answers 1 when the record is not later than the subscription, comparing the first word and
    // then the second. For a subscription at {5,3}, records {4,9} and {5,3} give 1 and {5,4} gives
    // 0.
    if (RecTS[0] != SubTS[0]) return RecTS[0] < SubTS[0] ? 1 : 0;
    return RecTS[1] <= SubTS[1] ? 1 : 0;
}

long MaxBlockingClass(unsigned long ModuleID, long ClassID, unsigned long MaxPackSize) {
    ObjPtr obj = OwnerClass(static_cast<long>(ModuleID), ClassID);
    // An unknown class, or one with size 0, gets the upper limit, which also avoids a division by
    // zero.
    if (obj == nullptr || obj->ObjSize == 0) return 20;
    unsigned long n = MaxPackSize / obj->ObjSize;
    if (unwrapped == 0) n /= 2;
    // Keeps the result between 1 and 20, so a pump can always send at least one record per tick.
    // With packets of 1000 and records of 300 the division gives 3; halved when unwrapped is 0
    // that is 1. Records larger than the packet give 0 and are raised to 1.
    return n < 1 ? 1 : n > 20 ? 20 : static_cast<long>(n);
}

unsigned long SLOWTimerValue(void) {
    // In this mode pumps have no slow polling interval and keep the idle one.
    if (unwrapped == 0) return kIdleInterval;
    const long load = SDGetNetWorkLoad();
    // The higher the network load, the longer the interval: a load of 25 gives 1200, and anything
    // from 40 up gives 2000.
    const unsigned long v = load <= 9 ? 400 : load <= 19 ? 800 : load <= 29 ? 1200 : load <= 39 ? 1600 : 2000;
    if (v != LastTimerValue) {
        hipx::Trace(TFEFLow, "SNAPSHOT TIMER-VALUE [%ld]", static_cast<long>(v));
        LastTimerValue = v;
    }
    return v;
}

void AdjTimerValue(SubscribeReqDispPtr D, int aligned) {
    if (D == nullptr || unwrapped == 0) return;
    // Slow polling is for a pump that has finished its image and caught up with the class; in
    // other cases the idle interval applies.
    const unsigned long want = aligned && D->IdleOK ? SLOWTimerValue() : kIdleInterval;
    // Spares a call to the timer service when nothing changes, which is the usual case because
    // Aligned comes here on each check.
    if (want == D->TimerInterval) return;
    D->TimerInterval = want;
    if (D->TimerID != 0) MLSetTimerInterval(D->TimerID, want);
}

// Answers 1 when a last-flow pump has finished its image and reached the class's latest action. It
// is not a pure test: it also adjusts the timer interval and, while tracing, prints and resets the
// counters once 60 seconds have passed.
int Aligned(SubscribeReqDispPtr D) {
    if (D == nullptr) return 0;
    if (GCG.SibTraceOn && Now() - D->TimeStatistic >= 60) {
        hipx::Trace(TFEFLow, "STAT-SNAPSHOT Class=%ld SNAP=%ld.%ld.[%ld] KEY:[%d] FILTER:[%s] ONTIME:[%d] NR:[%d] FT:[%d]",
                    D->ClassID, static_cast<long>(D->NumClassAction), static_cast<long>(D->NumClassSend),
                    static_cast<long>(D->NumClassAction - D->NumClassSend), static_cast<int>(D->SubscribeKey), "(null)",
                    static_cast<int>(D->SubsLastOnTime), static_cast<int>(D->NumDBRead), static_cast<int>(D->FlowType));
        D->NumClassAction = D->NumClassSend = D->NumDBRead = 0;
        D->TimeStatistic = Now();
    }
    if (D->FlowType == 1 && D->IdleOK && D->SE != nullptr) {
        unsigned long* last = D->SE->LastUpdateTimeStamp;
        // Compares time stamps word by word. A pump at {7,2} is aligned with a last update of
        // {7,2} or {6,9}, but not with {7,3}.
        const bool notEarlier = D->TimeStamp[0] != last[0] ? D->TimeStamp[0] > last[0] : D->TimeStamp[1] >= last[1];
        if (notEarlier) {
            AdjTimerValue(D, 1);
            return 1;
        }
    }
    AdjTimerValue(D, 0);
    return 0;
}

unsigned long GetFirstUniqueKeyID(long ModuleID, long ClassID, ObjPtr* optr) {
    ObjPtr obj = OwnerClass(ModuleID, ClassID);
    if (optr != nullptr) *optr = obj;
    // -2 travels as unsigned long and becomes negative again when the caller casts it to long. By
    // then optr is already set, so a class without keys can be told from an unknown one.
    if (obj == nullptr || obj->NumKeys == 0 || obj->Keys == nullptr) return static_cast<unsigned long>(-2L);
    return obj->Keys[0].KeyID;
}

// Nothing here turns the warning on again, so it stays off for the rest of the run.
void GCDisableTraceOutOfsubscripionSeq(void) { TraceOutOfSeq = 0; }

namespace hipx {

// Brings the start value into the range TakeSubscribeKey works in. A result of 0 does no harm, as
// that function skips it.
void SetNextSubscribeKey(unsigned long key) { NextSubscribeKey = key % kKeyModulo; }

// SocketKey masks the channel off, so the count covers the socket and all its channels, whichever
// of them is asked for.
long SubscriptionsOfSocket(long Protocol, long ConnID) {
    const auto it = PerSocket.find(SocketKey(static_cast<unsigned long>(Protocol), static_cast<unsigned long>(ConnID)));
    return it != PerSocket.end() ? it->second : 0;
}

}  // namespace hipx

// Turns the bounds of a range request from network form into the memory form that SKCmpKeyKey and
// the table reads work with. Other requests pass unchanged with 0. On -1 the request is left as it
// was.
int TrasformKeys(long ModuleID, SubscribeFilterInfoPtr RRR) {
    if (RRR == nullptr) return -1;
    if (!ReadsByRange(RRR->QType)) return 0;
    hipx::Trace(TFEInfo, "REQ-SPECIAL SUBSCRIBE CLASS:%d KEY:%d TYPE:%d K1:[%d] K2:[%d]", static_cast<int>(RRR->ClassID),
                static_cast<int>(RRR->KeyNo), static_cast<int>(RRR->QType), static_cast<int>(RRR->Key1Len),
                static_cast<int>(RRR->Key2Len));
    SkeletonPtr sk = OwnerDictionary(ModuleID);
    // The lengths are checked before any key byte is read, since they may exceed the arrays that
    // hold the keys.
    if (sk == nullptr || RRR->Key1Len > sizeof RRR->Key1Value || RRR->Key2Len > sizeof RRR->Key2Value) return -1;
    // All work is done on this copy, which replaces the request only at the end, so no failure
    // leaves it half converted.
    SubscribeFilterInfoRec out = *RRR;
    if (RRR->Key1Len == 0) return -1;
    long pos = 0;
    // The memory form of the key must fit the 128 bytes it is written to.
    ObjPtr obj = SKFindObj(sk, nullptr, RRR->ClassID);
    KeyPtr kp = obj != nullptr ? SKGetKeyByID(obj, static_cast<long>(RRR->KeyNo)) : nullptr;
    if (kp == nullptr || kp->KeySize > sizeof out.Key1Value) return -1;
    long len = 0;
    std::memset(out.Key1Value, 0, sizeof out.Key1Value);
    if (SKNetKey2Key(sk, RRR->ClassID, static_cast<long>(RRR->KeyNo), RRR->Key1Value, static_cast<long>(RRR->Key1Len),
                     out.Key1Value, &pos, &len) != 0)
        return -1;
    out.Key1Len = static_cast<unsigned long>(len);
    // For SET, Key2Len is no second bound but shortens the first: a converted key of 12 with a
    // Key2Len of 4 is compared over a length of 4. A Key2Len of 0, or one not shorter, leaves the
    // whole key in use.
    if (RRR->QType == SIB_QTypeSET && RRR->Key2Len != 0 && RRR->Key2Len < out.Key1Len) out.Key1Len = RRR->Key2Len;
    hipx::Trace(TFEInfo, "TRM-SPECIAL SUBSCRIBE CLASS:%d KEY:%d K1:[%d]", static_cast<int>(RRR->ClassID),
                static_cast<int>(RRR->KeyNo), static_cast<int>(out.Key1Len));
    // Only BW has an upper bound; it is converted by the same key definition as the lower one.
    if (RRR->QType == SIB_QTypeBW) {
        if (RRR->Key2Len == 0) return -1;
        len = 0;
        std::memset(out.Key2Value, 0, sizeof out.Key2Value);
        if (SKNetKey2Key(sk, RRR->ClassID, static_cast<long>(RRR->KeyNo), RRR->Key2Value, static_cast<long>(RRR->Key2Len),
                         out.Key2Value, &pos, &len) != 0)
            return -1;
        out.Key2Len = static_cast<unsigned long>(len);
        hipx::Trace(TFEInfo, "TRM-SPECIAL SUBSCRIBE CLASS:%d KEY:%d K2:[%d]", static_cast<int>(RRR->ClassID),
                    static_cast<int>(RRR->KeyNo), static_cast<int>(out.Key2Len));
    }
    *RRR = out;
    return 0;
}

long FilterSubscribe(KeyPtr KPtr, SubscribeFilterInfoPtr REQ, void* Entity, char* RetKey, long* RetKeyLen) {
    // 0 means that the record passes and -1 that it does not. Whatever cannot be judged passes,
    // including a null entity, which is how a class reset reaches range subscribers too.
    if (Entity == nullptr || REQ == nullptr || KPtr == nullptr || !ReadsByRange(REQ->QType)) return 0;
    ProcbasedatiPtr bd = GCG.BDg;
    if (bd == nullptr || bd->BDExtractRecordKey == nullptr) return 0;
    char key[128] = {};
    const long keyLen = bd->BDExtractRecordKey(REQ->ClassID, static_cast<long>(REQ->KeyNo), Entity, key);
    if (keyLen < 0) return 0;
    // The key is handed back before the comparison, so the pump gets it even for a record that
    // fails. RetKey must have room for 128 bytes; on the earlier returns neither output is
    // written, so the caller has to preset the length.
    if (RetKey != nullptr && RetKeyLen != nullptr) {
        std::memcpy(RetKey, key, sizeof key);
        *RetKeyLen = keyLen;
    }
    // The request's bound is compared against the record's key, so the signs read the other way
    // round: with a bound of 50 and a record at 40, cmp is positive and LT matches.
    const int cmp = SKCmpKeyKey(KPtr, static_cast<long>(REQ->Key1Len), REQ->Key1Value, key);
    bool match = false;
    switch (REQ->QType) {
        case SIB_QTypeLT: match = cmp > 0; break;
        case SIB_QTypeSET:
        case SIB_QTypeEQ: match = cmp == 0; break;
        case SIB_QTypeGT: match = cmp < 0; break;
        case SIB_QTypeBW:
            // Both ends belong to the range: for 10 to 20, records 10, 15 and 20 match and 21 does
            // not.
            match = cmp <= 0 && SKCmpKeyKey(KPtr, static_cast<long>(REQ->Key2Len), REQ->Key2Value, key) >= 0;
            break;
        default: break;
    }
    return match ? 0 : -1;
}

void TimerMangSubscribeReq(LTUD UserData) {
    hipx::Gate gate;
    // When the gate does not open, the tick is handed over to run on the pump instead, and nothing
    // is touched here.
    if (!gate.Open()) return hipx::HandTickToThePump("TimerMangSubscribeReq", TimerMangSubscribeReq, UserData);
    SubscribeReqDispPtr D = FindPump(static_cast<unsigned long>(UserData));
    if (D == nullptr) return;
    // This timer fires once. It is removed before the owner is asked, because the answers may end
    // the pump.
    if (D->TimerID != 0) hipx::UninstallTimer(D->TimerID);
    D->TimerID = 0;
    // The answers name the pump by its key: one that went meanwhile is not found again.
    MLUpdateMeEntityExt(GCModuleID(), D->ModuleID, D->ClassID, D->KeyID, static_cast<LTUD>(D->SubscribeKey));
}

long GCNotifyUpdateMe(long MyModuleID, long ModuleID, EntityAction EAction, long ClassID, void* Entity, long KeyID,
                      LTUD* TS, LTUD* Param2) {
    // An owner's image answers, given from a worker too, go out from the pump in the order given.
    hipx::Gate gate;
    if (!gate.Open())
        return hipx::HandNotifyToThePump("GCNotifyUpdateMe", GCNotifyUpdateMe, MyModuleID, ModuleID, EAction, ClassID,
                                         Entity, KeyID, TS, hipx::kTimeStampWords, Param2, hipx::kUserDataWords);
    // The answer names its pump by the key in Param2. Without one there is no subscriber to send
    // to.
    if (Param2 == nullptr) return 0;
    const auto key = static_cast<unsigned long>(*Param2);
    SubscribeReqDispPtr D = FindPump(key);
    // Late answers for a pump that is gone, has lost its subscriber or serves another class are
    // dropped without an error.
    if (D == nullptr || D->SU == nullptr || D->ClassID != ClassID) return 0;
    SubscribeUserPtr SU = D->SU;
    // A call with an entity is one record of the image; a call without one says that the image is
    // complete.
    if (Entity != nullptr) {
        long ts[2] = {TS != nullptr ? static_cast<long>(TS[0]) : 0, TS != nullptr ? static_cast<long>(TS[1]) : 0};
        // An image: the owner's answer has no earlier image behind it, so every value travels.
        GCSendActionEntity(static_cast<long>(D->Protocol), static_cast<long>(D->ConnID), EAction, D->ModuleID, ClassID,
                           Entity, KeyID, ts, D->SubscribeKey, SU->UPD, SU->ProtocolVer,
                           D->SE != nullptr ? D->SE->ClassVER : 0, SU->SubMask, D->Filter, SU->Flags, DOWNLOADING);
        return 0;
    }
    SendIdle(D, SU, false);
    // The idle messages may have run code that removed the subscription, so both records are
    // looked up again before use.
    if (!Refind(key, D)) return 0;
    D->SU->DownLoading = 0;
    D->SU->D = nullptr;
    if (D->SU->StopType != 0) {
        EndOnIdle(D->ModuleID, D->ClassID, key);
        return 0;
    }
    // The pump's work is done but the subscriber stays. With no pump it counts as live, and
    // GCNotifyUpdate sends it the actions directly.
    D->SU = nullptr;
    RemovePump(D);
    return 0;
}

// One tick of a table pump: sends records while the socket can take them and the budget lasts,
// then handles the end of the image and picks the next timer interval. Progress is kept in the
// pump (ActKey or TimeStamp), so the next tick goes on from there.
void BDTimerMangSubscribeReq(LTUD UserData) {
    hipx::Gate gate;
    if (!gate.Open()) return hipx::HandTickToThePump("BDTimerMangSubscribeReq", BDTimerMangSubscribeReq, UserData);
    const auto key = static_cast<unsigned long>(UserData);
    SubscribeReqDispPtr D = FindPump(key);
    // A pump with SubsLastOnTime set has nothing to read: GCNotifyUpdate feeds its subscriber
    // until the socket falls behind.
    if (D == nullptr || D->SU == nullptr || D->SubsLastOnTime || D->ProcP == nullptr) return;
    ProcbasedatiPtr bd = D->ProcP;
    // Records allowed in this tick. With a MaxBlockClass of 20, an unwrapped pump still sending
    // its image may send 100, and in the other cases 20.
    long budget = static_cast<long>(D->MaxBlockClass) * (unwrapped && !D->IdleOK ? 5 : 1);
    char* buf = static_cast<char*>(GCGetBigBuffer(hipx::kAreaSize));
    if (buf == nullptr) return;
    bool found = true, read = false;
    long sent = 0;
    const long prot = static_cast<long>(D->Protocol), conn = static_cast<long>(D->ConnID);
    while (found && sent >= 0) {
        long status = 0;
        // Goes on only while the socket's queue is empty or GCPartialBlock answers 1, so that a
        // slow client does not pile up records.
        if (!(SocketQueue(D->Protocol, D->ConnID) == 0 || GCPartialBlock(prot, conn, &status) == 1)) break;
        if (budget <= 0) break;
        // Read again on each round, as the send at the end of the previous one may have changed
        // what the pump points to.
        SubscribeUserPtr SU = D->SU;
        long deleted = 0, rc = -1;
        if (ReadsByRange(SU->REQ.QType)) {
            if (D->Start) {
                D->TimeStamp[0] = D->TimeStamp[1] = 0;
                D->ActLen = static_cast<long>(SU->REQ.Key1Len > sizeof D->ActKey ? sizeof D->ActKey : SU->REQ.Key1Len);
                std::memcpy(D->ActKey, SU->REQ.Key1Value, sizeof D->ActKey);
                if (SU->REQ.QType == SIB_QTypeLT) std::memset(D->ActKey, 255, sizeof D->ActKey);
            }
            char search[128] = {};
            if (bd->BDBuildRecordKey != nullptr)
                bd->BDBuildRecordKey(D->ClassID, static_cast<long>(SU->REQ.KeyNo), D->ActKey,
                                     static_cast<unsigned long>(D->ActLen), search);
            // The first read of EQ, SET and BW must include the starting key; later reads must go
            // past the last key, or the same record would come back. For BW from 10 to 20 that is
            // a read from 10 inclusive, then reads strictly after the last key. GT is strict from
            // the start.
            auto get = SU->REQ.QType == SIB_QTypeLT ? bd->BDGetLTRecordExt
                       : D->Start && SU->REQ.QType != SIB_QTypeGT ? bd->BDGetGTERecordExt
                                                                  : bd->BDGetGTRecordExt;
            if (get != nullptr) rc = get(D->ClassID, static_cast<long>(SU->REQ.KeyNo), search, buf, D->TimeStamp, &deleted);
            if (rc == 0) {
                long keyLen = 0;
                char recKey[128];
                // On an ascending read, the first record that does not match lies beyond the
                // range, so it is treated like the end of the table.
                if (FilterSubscribe(SU->Key, &SU->REQ, buf, recKey, &keyLen) != 0) rc = -1;
                if (keyLen > 0) {
                    D->ActLen = keyLen > static_cast<long>(sizeof D->ActKey) ? static_cast<long>(sizeof D->ActKey) : keyLen;
                    // The key just read becomes the position from which the next read continues.
                    std::memcpy(D->ActKey, recKey, static_cast<size_t>(D->ActLen));
                }
            }
        } else if (Aligned(D)) {
            if (D->IdleOK) {
                // Caught up: from now on GCNotifyUpdate sends this subscriber's actions as they
                // happen, and the ticks return at their first check until it clears the flag
                // again.
                D->SubsLastOnTime = 1;
                DTFC(kFlowLevel, prot, conn, "SPEED UP SUBSCRIPTION SubscribeKey:(%ld) ClassID:(%ld)",
                     static_cast<long>(key), D->ClassID);
            }
            found = false;
            break;
        } else if (bd->BDGetGTRecordByTS != nullptr) {
            rc = bd->BDGetGTRecordByTS(D->ClassID, D->TimeStamp, buf);
            // A STOP subscription ends at its StopTS: the first record later than that is not sent
            // and closes the image.
            if (rc == 0 && SU->REQ.QType == SIB_QTypeSTOP && D->TimeStamp[0] > SU->StopTS) rc = -1;
        }
        read = true;
        // Counts the reads that found nothing as well, unlike NumClassSend below.
        D->NumDBRead++;
        D->Start = 0;
        found = rc == 0;
        if (!found) break;
        D->NumClassSend++;
        if (D->SE != nullptr) D->SE->NumClassSend++;
        // The time stamp left in the pump by the read travels with the record.
        long ts[2] = {static_cast<long>(D->TimeStamp[0]), static_cast<long>(D->TimeStamp[1])};
        sent = GCSendActionEntity(prot, conn, deleted ? EntityDEL : EntityADD, D->ModuleID, D->ClassID, buf, D->KeyID, ts,
                                  key, SU->UPD, SU->ProtocolVer, D->SE != nullptr ? D->SE->ClassVER : 0, SU->SubMask,
                                  D->Filter, SU->Flags, DOWNLOADING);
        // The send may have broken the connection and removed the subscription. SU must not be
        // used past this point either; the next round fetches it again.
        if (!Refind(key, D)) return;
        if (sent >= 0) budget--;
    }
    // Reached when the table has no more records for this subscriber. Stopping for a full socket
    // or a spent budget leaves found true and skips this part.
    if (!found && !D->SubsLastOnTime) {
        const bool locked = GCGetLock(D->ClassID) != nullptr;
        // While the class is locked the idle message waits: the image is not declared finished,
        // and a later tick tries again.
        if (!(locked && !D->IdleOK)) {
            // IdleOK is set by SendIdle, so the message goes out once however many later ticks
            // find nothing new.
            if (!D->IdleOK) {
                SendIdle(D, D->SU, true);
                if (!Refind(key, D)) return;
            }
            if (!locked) {
                if (D->SU->StopType != 0) {
                    EndOnIdle(D->ModuleID, D->ClassID, key);
                    return;
                }
                // An all-flow subscriber needs no more ticks once its image is out. Clearing
                // DownLoading lets GCNotifyUpdate pass it the actions, and the pump stays to hold
                // its time stamp and filter.
                if (D->FlowType == 0) {
                    if (D->TimerID != 0) hipx::UninstallTimer(D->TimerID);
                    D->TimerID = 0;
                    D->SU->DownLoading = 0;
                    return;
                }
            }
        }
    }
    if (!read) DEAMONSetStarvation(D->TimerID);
    // More to send and the socket has drained: tick again soon instead of waiting out the current
    // interval.
    if (found && SocketQueue(D->Protocol, D->ConnID) == 0) {
        if (!D->FastTimer && D->TimerID != 0) MLSetTimerInterval(D->TimerID, kFastInterval);
        D->FastTimer = 1;
        return;
    }
    if (D->FastTimer) {
        D->FastTimer = 0;
        // Leaving the fast pace: an unwrapped pump past its image polls at 400, the others return
        // to the idle interval. TimerInterval is kept in step for AdjTimerValue.
        const unsigned long v = unwrapped && D->IdleOK ? 400 : kIdleInterval;
        D->TimerInterval = v;
        if (D->TimerID != 0) MLSetTimerInterval(D->TimerID, v);
    }
}

// Pushes one class action to the class's subscribers. Each is either skipped because its table
// pump will deliver the record, rejected by its range, or sent a message that is rebuilt only when
// the form changes.
long GCNotifyUpdate(long MyModuleID, long ModuleID, EntityAction EAction, long ClassID, void* Entity, long KeyID, LTUD* TS,
                    LTUD* Param2) {
    // An owner's class action reaches its subscribers from the pump, whichever thread made it.
    hipx::Gate gate;
    if (!gate.Open())
        return hipx::HandNotifyToThePump("GCNotifyUpdate", GCNotifyUpdate, MyModuleID, ModuleID, EAction, ClassID, Entity,
                                         KeyID, TS, hipx::kTimeStampWords, Param2, 0);
    SubscribeEntityPtr SE = GCGetSubscribeEntity(ModuleID, ClassID);
    if (SE == nullptr) return 0;
    const unsigned long ts0 = TS != nullptr ? static_cast<unsigned long>(TS[0]) : 0;
    const unsigned long ts1 = TS != nullptr ? static_cast<unsigned long>(TS[1]) : 0;
    long ts[2] = {static_cast<long>(ts0), static_cast<long>(ts1)};
    SE->NumClassAction++;
    if (GCG.SibTraceOn && Now() - SE->TimeStatistic >= 60) {
        hipx::Trace(TFEFLow, "STAT-SNAPSHOT Class=%ld SNAP=%ld.%ld.[%ld]", ClassID, static_cast<long>(SE->NumClassAction),
                    static_cast<long>(SE->NumClassSend), static_cast<long>(SE->NumClassAction - SE->NumClassSend));
        SE->NumClassAction = SE->NumClassSend = 0;
        SE->TimeStatistic = Now();
    }
    // Set even when nobody is served below: Aligned compares the pumps with it to see whether they
    // have missed something.
    SE->LastUpdateTimeStamp[0] = ts0;
    SE->LastUpdateTimeStamp[1] = ts1;
    // Sends may break a connection and remove subscribers: walk by key, looking each up again.
    ScratchLease lease;
    std::vector<unsigned long>& keys = (*lease).keys;
    // Taken before the first send, so a subscriber added during this push is not part of it.
    for (DTLPtr n = SE->LUsers; n != nullptr; n = n->NextList) keys.push_back(static_cast<SubscribeUserPtr>(n->Data)->SubscribeKey);
    BuiltMessage* built = (*lease).built;
    // A kill without an entity concerns the whole class; its subscribers get a reset message after
    // the action itself.
    const bool reset = EAction == EntityKIL && Entity == nullptr;
    DTLPtr next = SE->LUsers;
    // As long as the counter has this value the nodes match the keys one to one, and following
    // them saves the lookups. After the first change the rest of the walk goes by key.
    const unsigned long unchanged = SubscribersChanged;
    for (unsigned long key : keys) {
        SubscribeUserPtr SU = nullptr;
        if (SubscribersChanged == unchanged && next != nullptr) {
            SU = static_cast<SubscribeUserPtr>(next->Data);
            // Advanced before the sends. If one of them frees this node, the counter has changed
            // too and the pointer is not used again.
            next = next->NextList;
        } else {
            SU = GCGetSubscribeUserE(ModuleID, ClassID, key, nullptr);
        }
        if (SU == nullptr) continue;
        SubscribeReqDispPtr D = SU->D;
        if (D != nullptr) D->NumClassAction++;
        bool outOfSeq = false;
        if (!ReadsByRange(SU->REQ.QType) && D != nullptr && D->ProcP != nullptr && D->ProcP->BDGetGTRecordByTS != nullptr) {
            // True when the pump has already passed this action: a pump at {8,0} and an action at
            // {7,5}. Equal stamps are in sequence. The table walk would not come back to such a
            // record, so it is sent from here.
            outOfSeq = D->TimeStamp[0] != ts0 ? D->TimeStamp[0] > ts0 : D->TimeStamp[1] > ts1;
            if (outOfSeq && TraceOutOfSeq)
                hipx::Trace(TFEWarning, "TIMESTAMP FOR CLASS %ld OUT OF SUBSCRIPTION SEQUENCE (SubscribeKey = %ld)", ClassID,
                            static_cast<long>(key));
        }
        // The client cannot keep up, so the pump returns to reading from the table. The skip below
        // applies to this very action, which the table walk then finds by its time stamp.
        if (D != nullptr && D->SubsLastOnTime && SocketQueue(SU->Protocol, SU->ConnID) > GCGetMaxBlockLast()) {
            D->SubsLastOnTime = 0;
            DTFC(kFlowLevel, static_cast<long>(SU->Protocol), static_cast<long>(SU->ConnID),
                 "SLOW DOWN SUBSCRIPTION SubscribeKey:(%ld) ClassID:(%ld)", static_cast<long>(key), ClassID);
        }
        const bool live = D == nullptr || D->SubsLastOnTime;
        // A kill of a single entity is sent in any case, also to a subscriber still being served
        // from the table.
        const bool killWithEntity = EAction == EntityKIL && Entity != nullptr;
        // One conjunction: only a subscriber the pump still serves from the table is skipped.
        if (!live && SU->DownLoading && !killWithEntity && !ReadsByRange(SU->REQ.QType) && !outOfSeq) continue;
        if (FilterSubscribe(SU->Key, &SU->REQ, Entity, nullptr, nullptr) != 0) continue;
        if (D != nullptr && EAction != EntityKIL) {
            if (!outOfSeq) {
                // Moves the pump past this action, so that a later table read by time stamp does
                // not send it again. An action out of sequence must not move it, as going back
                // would repeat records already sent.
                D->TimeStamp[0] = ts0;
                D->TimeStamp[1] = ts1;
            }
            D->NumClassSend++;
        }
        // A kill changes the class version to its own time stamp, before the message that carries
        // the version is built.
        if (EAction == EntityKIL) SE->ClassVER = ts0;
        BuiltMessage& m = built[(SU->Flags & 2) != 0 ? 1 : 0];
        if (!m.built || m.protocolVer != SU->ProtocolVer || m.flags != SU->Flags ||
            std::memcmp(m.mask, SU->SubMask, sizeof m.mask) != 0) {
            unsigned long len = 0;
            // The owner gives no earlier image behind the entity: the incremental form carries every value.
            char* pdu = SU->ProtocolVer != 1 && (SU->Flags & 2) != 0
                            ? hipx::MakeMaskedIncWholePDU(EAction, ModuleID, ClassID, Entity, KeyID, ts, &len, SE->ClassVER,
                                                          key, SU->SubMask)
                            : GCMakeActionEntityPDU(ModuleID, EAction, ClassID, Entity, KeyID, ts, &len, SU->ProtocolVer,
                                                    SE->ClassVER, key, SU->SubMask, SU->Flags);
            // A failed build skips this subscriber and leaves the slot unbuilt, so the next one of
            // the same kind tries again.
            m.built = pdu != nullptr;
            if (!m.built) continue;
            // Kept in our own buffer: a per-user rebuild reuses the driver's.
            m.bytes.assign(pdu, pdu + len);
            m.protocolVer = SU->ProtocolVer;
            m.flags = SU->Flags;
            std::memcpy(m.mask, SU->SubMask, sizeof m.mask);
        }
        // A fresh copy for each send, because the length is passed by address while the kept
        // message has to stay whole.
        unsigned long len = m.bytes.size();
        GCSendPDU(ModuleID, EAction, KeyID, ts, static_cast<DTDWORD>(SU->Protocol), static_cast<long>(SU->ConnID), ClassID,
                  Entity, m.bytes.data(), &len, key, SU->UPD, SU->ProtocolVer, SE->ClassVER, SU->SubMask,
                  D != nullptr ? D->Filter : nullptr, SU->Flags);
        SE->NumClassSend++;
        if (reset) {
            // The action's send may have removed the subscriber, so it is looked up again before
            // the reset message is sent.
            SU = GCGetSubscribeUserE(ModuleID, ClassID, key, nullptr);
            if (SU == nullptr) continue;
            ProcbasedatiPtr bd = GCG.BDg;
            // After a whole-class kill the version comes from the table and replaces the time
            // stamp set above; without that procedure it is 0.
            SE->ClassVER = bd != nullptr && bd->BDGetTableVersion != nullptr ? bd->BDGetTableVersion(ClassID) : 0;
            const long prot = static_cast<long>(SU->Protocol), conn = static_cast<long>(SU->ConnID);
            long rc;
            // Version 1 clients get the form without a subscribe key; the others get the key too,
            // which tells apart several subscriptions to one class.
            if (SU->ProtocolVer == 1) {
                SIB_RESET_CLASSRec r{};
                r.ClassID = static_cast<unsigned long>(ClassID);
                r.ClassVER = SE->ClassVER;
                rc = GCSendEntity(prot, conn, SIB_RESET_CLASS_ID, &r, 0);
                if (GCG.SibTraceOn)
                    DTFC(kFlowLevel, prot, conn, "SEND: SIB_RESET_CLASS_ID Class=%ld ClassVer=%ld SubsKey=%ld RET=%ld",
                         ClassID, static_cast<long>(SE->ClassVER), static_cast<long>(key), rc);
            } else {
                SIB_EXT_RESET_CLASSRec r{};
                r.ClassID = static_cast<unsigned long>(ClassID);
                r.ClassVER = SE->ClassVER;
                r.SubscribeKey = key;
                rc = GCSendEntity(prot, conn, SIB_EXT_RESET_CLASS_ID, &r, 0);
                if (GCG.SibTraceOn)
                    DTFC(kFlowLevel, prot, conn, "SEND: SIB_EXT_RESET_CLASS_ID Class=%ld ClassVer=%ld SubsKey=%ld RET=%ld",
                         ClassID, static_cast<long>(SE->ClassVER), static_cast<long>(key), rc);
            }
        }
    }
    return 0;
}
