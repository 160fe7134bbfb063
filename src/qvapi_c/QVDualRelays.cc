// The relays of a dual conversation: the request side, which checks and records each request
// on a pair and sends it on the half its class or record belongs to with a relay in place of
// the host's callback, and the relays, which find the record of each answer and call the host
// with the pair's identifier. A record leaves its maps under the lock before the host runs.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "QVDual.h"

namespace {

void ErrorOf(const char* name, const char* what) { QVTrace(QVSource_API, QVLevel_Error, "%s: %s", name, what); }

VoskTicket Plain() { return VoskTicket{0, VoskRecordKind::None, 0, {0, 0}, nullptr, nullptr, 0}; }
// The line is traced by VoskRequest, once the lock is released (a trace may reach the host).
VoskTicket Refused(long rc, const char* line, long lineArg = 0) {
    VoskTicket t = Plain();
    t.refused = rc;
    t.line = line;
    t.lineArg = lineArg;
    return t;
}

// The memory comes from calloc, so flags such as registered and stopping, the callbacks and the
// server keys start as zero without being set one by one. It returns null when memory runs out,
// and a record must be given back with std::free.
template <typename Record>
Record* NewRecord() {
    return static_cast<Record*>(std::calloc(1, sizeof(Record)));
}

// The key is taken by value so that its local copy has an address to hand to the map. The map sees
// only that address, so the compiler cannot check that Key is the type the map was built for;
// hence the explicit casts to long in the callers.
template <typename Key>
void* Find(QVHashPtr map, Key key) {
    return QVHashFind(map, &key);
}
// The callers take 0 as success and any other value as a failure that leaves the record out of the
// map.
template <typename Key>
int Add(QVHashPtr map, Key key, void* value) {
    return QVHashAdd(map, &key, value);
}
template <typename Key>
int Del(QVHashPtr map, Key key) {
    return QVHashDel(map, &key);
}

// The two time stamp words of a transaction identifier, wrapped in a struct because Find, Add and
// Del take the key by value, which a bare array does not allow.
struct TxKey {
    unsigned long w[2];
};

// Any conversation other than the first counts as half 1, so conv must already be known to belong
// to d. With fstConvId 5, conversation 5 gives 0 and conversation 9 gives 1.
long HalfOf(const QVVoskConvDescStruct* d, long conv) { return d->fstConvId == conv ? 0 : 1; }

// A record by a key that a server gave: the one half that holds it; with both holding it the
// request is ambiguous (*both set).
template <typename Record>
Record* ByServerKey(QVHashPtr map, long key, bool* both) {
    // Both halves are searched because the host passes the server's key without saying which half
    // gave it. With key 7 held under {0, 7} and {1, 7}, *both is set; held under {1, 7} alone, the
    // second lookup supplies the result.
    auto* a = static_cast<Record*>(Find(map, VoskHalfKey{0, key}));
    auto* b = static_cast<Record*>(Find(map, VoskHalfKey{1, key}));
    *both = a != nullptr && b != nullptr;
    // When both halves hold the key this is the record of half 0, an arbitrary pick, so callers
    // must test *both before they use the result.
    return a != nullptr ? a : b;
}

// The request branch's frame: the pair under the lock, or the plain road.
class PairLock {
  public:
    // The lock is held for the object's whole life, and pair() may be used only that long. A null
    // pair still leaves the lock taken, so the destructor releases it on every path, after the
    // returned ticket has been built.
    explicit PairLock(long conv) {
        lockVosk();
        d_ = getVoskConvDescByConvId(conv);
    }
    ~PairLock() { unlockVosk(); }
    PairLock(const PairLock&) = delete;
    PairLock& operator=(const PairLock&) = delete;
    QVVoskConvDescStruct* pair() const { return d_; }

  private:
    QVVoskConvDescStruct* d_ = nullptr;
};

// The ticket names the pair by its ReqID and not by pointer, since VoskRequestFailed looks the
// pair up again under a new lock. What k0 and k1 mean depends on the kind: ReqID and ClassID for a
// subscription, ReqID and 0 for a query or filter, the two time stamp words for a transaction, the
// half and server key for a subscription being stopped.
VoskTicket Recorded(const QVVoskConvDescStruct* d, VoskRecordKind kind, unsigned long k0, unsigned long k1,
                    void* record) {
    return VoskTicket{0, kind, d->ReqID, {k0, k1}, record, nullptr, 0};
}

// The relays' frame: the pair of the half that answered, traced around; what went wrong under
// the lock is traced once it is released.
class Relay {
  public:
    // noPair: what a relay traces when the conversation is no pair's.
    Relay(const char* name, long conv, const char* noPair = "voskConvDesc not found") : name_(name) {
        QVTrace(QVSource_API, QVLevel_Full, "CALL %s", name);
        lockVosk();
        d_ = getVoskConvDescByConvId(conv);
        if (d_ == nullptr) {
            pending_ = noPair;
            return;
        }
        // The identifier and the half are copied while the pair is locked, so a relay can still
        // use them after Unlock, when the pair itself must no longer be read.
        usr_ = d_->usrConvId;
        half_ = HalfOf(d_, conv);
    }
    ~Relay() {
        // This covers the early returns of a relay, which leave with the lock still held. After an
        // explicit Unlock it does nothing.
        Unlock();
        QVTrace(QVSource_API, QVLevel_Full, "RETURN %s", name_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    QVVoskConvDescStruct* pair() const { return d_; }
    long usr() const { return usr_; }
    long half() const { return half_; }
    template <typename Record>
    bool Found(Record* r, const char* what) {
        // A missing record is only noted here, and the message is traced by Unlock. The relay is
        // expected to return at once on false.
        if (r == nullptr) pending_ = what;
        return r != nullptr;
    }
    // Only one message is kept, so a later one replaces an earlier one. The relay carries on after
    // this call, and the host still gets its answer.
    void Fail(const char* what) { pending_ = what; }
    // Calling it twice is harmless, as locked_ lets only the first call through. Relays call it
    // before the host's callback, so that the callback does not run under the lock; from then on
    // neither the pair nor a record still in a map may be touched.
    void Unlock() {
        if (!locked_) return;
        locked_ = false;
        unlockVosk();
        if (pending_ != nullptr) ErrorOf(name_, pending_);
        pending_ = nullptr;
    }

  private:
    const char* name_;
    const char* pending_ = nullptr;
    QVVoskConvDescStruct* d_ = nullptr;
    long usr_ = 0;
    long half_ = 0;
    bool locked_ = true;
};

// The record of an answer or an update: the one its half's server key names when that one has
// the same ReqID and class (a stopped subscription still answering while a new one of the same
// ReqID and class runs), else the one under its ReqID and class.
QVVoskSubscrDescStruct* SubscriptionOf(const QVVoskConvDescStruct* d, long half, unsigned long ReqID,
                                       unsigned long ClassID, unsigned long SubscriptionID) {
    // Take ReqID 3 and class 40, with an old subscription known as {0, 7} that is being stopped
    // and a new one just started. An answer on half 0 with SubscriptionID 7 finds the old record
    // here, while one with SubscriptionID 8, not yet registered, falls through to the new record
    // under 3 and 40.
    auto* r = static_cast<QVVoskSubscrDescStruct*>(
        Find(d->SubscrIdSubscrDescMap, VoskHalfKey{half, static_cast<long>(SubscriptionID)}));
    if (r != nullptr && r->ReqID == ReqID && r->ClassID == ClassID) return r;
    // The first answer to a start takes this way, because its server key is registered only when
    // that answer is handled. The result is null when no record fits.
    return static_cast<QVVoskSubscrDescStruct*>(Find(d->ReqIdClassIdSubscrDescMap, conc2UL(ReqID, ClassID)));
}

}  // namespace

// To be called without the lock. The stored line serves as the format string, so a percent sign in
// a refusal text is read as a conversion, and the one argument is passed as an int to suit %d.
void VoskTraceRefusal(const VoskTicket& t) {
    if (t.line != nullptr) QVTrace(QVSource_API, QVLevel_Error, t.line, static_cast<int>(t.lineArg));
}

// Undoes what a request function recorded when the request could not be sent. The record pointer
// in the ticket is only compared, not read, until a map shows that it still holds that record; a
// relay may have removed and freed it in the meantime. If the pair is no longer found, nothing is
// done.
void VoskRequestFailed(const VoskTicket& t) {
    lockVosk();
    QVVoskConvDescStruct* d = getVoskConvDescByReqId(t.pairReqID);
    if (d != nullptr) {
        QVHashPtr map = nullptr;
        void* held = nullptr;
        switch (t.kind) {
        case VoskRecordKind::Subscr:
            map = d->ReqIdClassIdSubscrDescMap;
            held = Find(map, conc2UL(t.key[0], t.key[1]));
            if (held == t.record) Del(map, conc2UL(t.key[0], t.key[1]));
            break;
        // Queries and filters are both keyed by a plain ReqID, so the switch only picks the map
        // and the shared block below it does the lookup and removal.
        case VoskRecordKind::Query: map = d->ReqIdQueryDescMap; break;
        case VoskRecordKind::Filter: map = d->ReqIdFilterDescMap; break;
        case VoskRecordKind::Trans:
            map = d->TxIdTransDescMap;
            held = Find(map, TxKey{{t.key[0], t.key[1]}});
            if (held == t.record) Del(map, TxKey{{t.key[0], t.key[1]}});
            break;
        // A stop created no record, so nothing may be freed here: held stays null and the free at
        // the end is skipped. The key is the server's, because that is the one map the stop left
        // the record in.
        case VoskRecordKind::StoppingSubscr: {
            // The stop was not sent: the subscription goes on under its ReqID and class.
            const VoskHalfKey key{static_cast<long>(t.key[0]), static_cast<long>(t.key[1])};
            auto* r = static_cast<QVVoskSubscrDescStruct*>(Find(d->SubscrIdSubscrDescMap, key));
            // The stopping mark is cleared only once the record is back under its ReqID and class,
            // so the mark and the map agree.
            if (r == t.record && Add(d->ReqIdClassIdSubscrDescMap, conc2UL(r->ReqID, r->ClassID), r) == 0)
                r->stopping = 0;
            break;
        }
        case VoskRecordKind::None: break;
        }
        if (t.kind == VoskRecordKind::Query || t.kind == VoskRecordKind::Filter) {
            held = Find(map, t.key[0]);
            if (held == t.record) Del(map, t.key[0]);
        }
        // The null test matters for the kinds that never set held: a ticket of kind None carries a
        // null record, which would otherwise count as a match.
        if (held == t.record && held != nullptr) std::free(held);
    }
    unlockVosk();
}

// The three pointer arguments are both input and output. On success they come back as the half's
// conversation and the two relays, ready for sending; on a refusal, or when the conversation is no
// pair's, they are left as the host gave them.
VoskTicket VoskStartSubscribe(long* conv, unsigned long ReqID, unsigned long ClassID, QVSubscribeResProcExt* res,
                              QVNotifySubscribeResProcExt* notify) {
    PairLock p(*conv);
    QVVoskConvDescStruct* d = p.pair();
    if (d == nullptr) return Plain();
    // The pair of ReqID and ClassID must be unique, not the ReqID alone. With 3 and 40 recorded, a
    // start with 3 and 41 is accepted while a second one with 3 and 40 is refused.
    if (Find(d->ReqIdClassIdSubscrDescMap, conc2UL(ReqID, ClassID)) != nullptr)
        return Refused(QVInvalidArgument,
                       "ReqID+ClassID specified is already bound with an VOSK subscription on this conversation");
    if (*res == nullptr || *notify == nullptr) return Refused(QVInvalidArgument, "User callbacks cannot be null");
    auto* r = NewRecord<QVVoskSubscrDescStruct>();
    if (r == nullptr) return Refused(QVInternalError, "getNewQVVoskSubscrDescStruct: [calloc failure]");
    r->calledByExt = 1;
    r->ReqID = ReqID;
    r->ClassID = ClassID;
    r->UsrResProcExt = *res;
    r->UsrNotifyProcExt = *notify;
    // The half is kept in the record because later requests are routed from it: a refresh brings
    // only a SubscriptionID, from which no class can be read.
    r->ConvId = routeClassIdToConvId(ClassID, d);
    // The record enters the map before the arguments are changed. If that fails, no map owns the
    // record, so it is freed here and the host's arguments are still intact.
    if (Add(d->ReqIdClassIdSubscrDescMap, conc2UL(ReqID, ClassID), r) != 0) {
        std::free(r);
        return Refused(QVInternalError, "getNewQVVoskSubscrDescStruct: [calloc failure]");
    }
    *conv = r->ConvId;
    *res = VoskSubscribeResProcExt;
    *notify = VoskNotifySubscribeResProcExt;
    // The record is in place before the request goes out, so an answer that comes at once already
    // finds it. If sending fails, these keys let VoskRequestFailed take it out again.
    return Recorded(d, VoskRecordKind::Subscr, ReqID, ClassID, r);
}

// Works only on a subscription whose start has been answered, since the lookup needs the server
// key that VoskSubscribeResProcExt registers.
VoskTicket VoskStopSubscribe(long* conv, unsigned long ClassID, long SubscriptionID) {
    PairLock p(*conv);
    QVVoskConvDescStruct* d = p.pair();
    if (d == nullptr) return Plain();
    bool both = false;
    auto* r = ByServerKey<QVVoskSubscrDescStruct>(d->SubscrIdSubscrDescMap, SubscriptionID, &both);
    if (both) return Refused(QVInvalidArgument, "_QVStopSubscribeClass: SubscriptionID is held by both halves");
    if (r == nullptr) return Refused(QVInternalError, "_QVStopSubscribeClass: voskSubscrDesc not found");
    // The host's ClassID is checked by looking up the record's own ReqID with it. For a
    // subscription of ReqID 3 and class 40, a stop with class 41 finds nothing and is refused. A
    // second stop is refused too, because the first has already taken the record out of this map.
    if (Find(d->ReqIdClassIdSubscrDescMap, conc2UL(r->ReqID, ClassID)) != r)
        return Refused(QVInternalError,
                       "_QVStopSubscribeClass: [QVHashDel failure] hint: ClassID[%d] passed is the same used when "
                       "subscription has been created?",
                       static_cast<long>(ClassID));
    // The record stays until the stop is answered, so that the answer and the updates before it
    // reach the host through it; held by its server key alone meanwhile, it leaves its ReqID and
    // class free for a new start.
    Del(d->ReqIdClassIdSubscrDescMap, conc2UL(r->ReqID, ClassID));
    // The mark tells VoskSubscribeResProcExt not to register the record again when an answer other
    // than the stop itself arrives.
    r->stopping = 1;
    *conv = r->ConvId;
    // subscrKey is valid here: the record was found by server key, and the relay that put it in
    // that map filled the field in. VoskRequestFailed casts both values back to long.
    return Recorded(d, VoskRecordKind::StoppingSubscr, static_cast<unsigned long>(r->subscrKey.half),
                    static_cast<unsigned long>(r->subscrKey.key), r);
}

// Only the conversation is redirected. No record or callback changes, so the ticket is plain and a
// failed send has nothing to undo. A subscription being stopped is still found, as it keeps its
// server key until the stop is answered.
VoskTicket VoskRefreshEntity(long* conv, long SubscriptionID) {
    PairLock p(*conv);
    QVVoskConvDescStruct* d = p.pair();
    if (d == nullptr) return Plain();
    bool both = false;
    auto* r = ByServerKey<QVVoskSubscrDescStruct>(d->SubscrIdSubscrDescMap, SubscriptionID, &both);
    if (both) return Refused(QVInvalidArgument, "_QVRefreshEntity: SubscriptionID is held by both halves");
    if (r == nullptr)
        return Refused(QVInternalError, "_QVRefreshEntity: voskSubscrDesc not found; hint: check if SubscriptionID is valid");
    *conv = r->ConvId;
    return Plain();
}

// A query is keyed by ReqID alone while its creation is pending, whatever its class.
// VoskQVQueryCreateProc frees the ReqID when the answer arrives, and from then on the query is
// known by its half and QueryKey.
VoskTicket VoskQueryCreate(long* conv, unsigned long ReqID, unsigned long ClassID, QVQueryCreateProc* create,
                           QVQueryNotifyProc* notify) {
    PairLock p(*conv);
    QVVoskConvDescStruct* d = p.pair();
    if (d == nullptr) return Plain();
    if (Find(d->ReqIdQueryDescMap, ReqID) != nullptr)
        return Refused(QVInvalidArgument, "ReqID specified is already bound with an VOSK query on this conversation");
    auto* r = NewRecord<QVVoskQueryDescStruct>();
    if (r == nullptr) return Refused(QVInternalError, "Unrecoverable error #VOSK _QVQueryCreate #1");
    r->ReqID = ReqID;
    r->UsrQueryCreateProc = *create;
    r->UsrQueryNotifyProc = *notify;
    // Rows and destroy requests bring a QueryKey but no class, so the half chosen here must be
    // remembered for them.
    r->ConvId = routeClassIdToConvId(ClassID, d);
    if (Add(d->ReqIdQueryDescMap, ReqID, r) != 0) {
        std::free(r);
        return Refused(QVInternalError, "Unrecoverable error #VOSK _QVQueryCreate #1");
    }
    *conv = r->ConvId;
    *create = VoskQVQueryCreateProc;
    *notify = VoskQVQueryNotifyProc;
    return Recorded(d, VoskRecordKind::Query, ReqID, 0, r);
}

namespace {

// A later request on a query or filter: the record by its server key, on its own half.
template <typename Record, typename Proc>
VoskTicket ByKeyRequest(long* conv, QVHashPtr QVVoskConvDescStruct::*map, unsigned long key, Proc* proc,
                        Proc Record::*field, Proc relay, const char* missing, const char* ambiguous) {
    // The map and the callback slot come in as pointers to members, which lets rows, set and
    // destroy requests share these steps. The arguments are changed only after the record is
    // found, so a refused request leaves them as they were.
    PairLock p(*conv);
    QVVoskConvDescStruct* d = p.pair();
    if (d == nullptr) return Plain();
    bool both = false;
    // The key is cast to long because VoskHalfKey holds a long. The relays cast the same way when
    // they store and look up, so even a value beyond the range of long matches itself.
    auto* r = ByServerKey<Record>(d->*map, static_cast<long>(key), &both);
    if (both) return Refused(QVInvalidArgument, ambiguous);
    if (r == nullptr) return Refused(QVInternalError, missing);
    // A record has one slot for each kind of request, so the callback given last is the one the
    // relay calls.
    r->*field = *proc;
    *conv = r->ConvId;
    *proc = relay;
    // No record was created, so a plain ticket is right: VoskRequestFailed must not free a query
    // or filter that the server still knows.
    return Plain();
}

}  // namespace

VoskTicket VoskQueryRows(long* conv, unsigned long QueryKey, QVQueryRowsProc* proc) {
    return ByKeyRequest<QVVoskQueryDescStruct>(conv, &QVVoskConvDescStruct::QueryKeyQueryDescMap, QueryKey, proc,
                                               &QVVoskQueryDescStruct::UsrQueryRowsProc, VoskQVQueryRowsProc,
                                               "_QVQueryRows: voskQueryDesc not found; hint: check if QueryKey is valid",
                                               "_QVQueryRows: QueryKey is held by both halves");
}

// The record stays in its map until the destroy is answered, so row notifications that arrive
// before then still reach the host.
VoskTicket VoskQueryDestroy(long* conv, unsigned long QueryKey, QVQueryDestroyProc* proc) {
    return ByKeyRequest<QVVoskQueryDescStruct>(
        conv, &QVVoskConvDescStruct::QueryKeyQueryDescMap, QueryKey, proc, &QVVoskQueryDescStruct::UsrQueryDestroyProc,
        VoskQVQueryDestroyProc, "_QVQueryDestroy: voskQueryDesc not found; hint: check if QueryKey is valid",
        "_QVQueryDestroy: QueryKey is held by both halves");
}

// Unlike a query, a filter stays under its ReqID after a successful create, so that ReqID is
// refused for a new filter until the old one has been destroyed with success.
VoskTicket VoskFilterCreate(long* conv, unsigned long ReqID, unsigned long ClassID, QVFilterCreateProc* proc) {
    PairLock p(*conv);
    QVVoskConvDescStruct* d = p.pair();
    if (d == nullptr) return Plain();
    if (Find(d->ReqIdFilterDescMap, ReqID) != nullptr)
        return Refused(QVInvalidArgument, "ReqID specified is already bound with an VOSK Filter on this conversation");
    auto* r = NewRecord<QVVoskFilterDescStruct>();
    if (r == nullptr) return Refused(QVInternalError, "Unrecoverable error #VOSK _QVFilterCreate #1");
    r->ReqID = ReqID;
    r->UsrFilterCreateProc = *proc;
    r->ConvId = routeClassIdToConvId(ClassID, d);
    if (Add(d->ReqIdFilterDescMap, ReqID, r) != 0) {
        std::free(r);
        return Refused(QVInternalError, "Unrecoverable error #VOSK _QVFilterCreate #1");
    }
    *conv = r->ConvId;
    *proc = VoskQVFilterCreateProc;
    return Recorded(d, VoskRecordKind::Filter, ReqID, 0, r);
}

VoskTicket VoskFilterSet(long* conv, unsigned long FilterID, QVFilterSetProc* proc) {
    return ByKeyRequest<QVVoskFilterDescStruct>(conv, &QVVoskConvDescStruct::FilterIDFilterDescMap, FilterID, proc,
                                                &QVVoskFilterDescStruct::UsrFilterSetProc, VoskQVFilterSetProc,
                                                "_QVFilterSet: voskFilterDesc not found; hint: check if FilterID is valid",
                                                "_QVFilterSet: FilterID is held by both halves");
}

VoskTicket VoskFilterDestroy(long* conv, unsigned long FilterID, QVFilterDestroyProc* proc) {
    return ByKeyRequest<QVVoskFilterDescStruct>(
        conv, &QVVoskConvDescStruct::FilterIDFilterDescMap, FilterID, proc,
        &QVVoskFilterDescStruct::UsrFilterDestroyProc, VoskQVFilterDestroyProc,
        "_QVFilterDestroy: voskFilterDesc not found; hint: check if FilterID is valid",
        "_QVFilterDestroy: FilterID is held by both halves");
}

// A transaction is recorded by its identifier, not by a ReqID, which is why this function has no
// ReqID to check. The map belongs to the pair, so the identifier must be unique among the pair's
// unanswered transactions on both halves.
VoskTicket VoskSendTransaction(long* conv, const QVTransactionID* TransID, unsigned long ClassID,
                               QVSendTransactionResProcExt* proc) {
    PairLock p(*conv);
    QVVoskConvDescStruct* d = p.pair();
    if (d == nullptr) return Plain();
    // Without an identifier the plain road refuses the request.
    if (TransID == nullptr) return Plain();
    const TxKey key{{TransID->TimeStamp[0], TransID->TimeStamp[1]}};
    if (Find(d->TxIdTransDescMap, key) != nullptr)
        return Refused(QVInvalidArgument, "TxId specified is already bound with an VOSK Transaction on this conversation");
    if (*proc == nullptr) return Refused(QVInvalidArgument, "User callbacks cannot be null");
    auto* r = NewRecord<QVVoskTransDescStruct>();
    // Both failures share one exit. If the allocation failed, r is null and free does nothing; if
    // Add failed, no map holds the record and it must be freed here.
    if (r == nullptr || Add(d->TxIdTransDescMap, key, r) != 0) {
        std::free(r);
        return Refused(QVInternalError, "Unrecoverable error #VOSK _QVSendTransactionExt #1");
    }
    r->calledByExt = 1;
    r->UsrResProcExt = *proc;
    *conv = routeClassIdToConvId(ClassID, d);
    *proc = VoskQVSendTransactionResProcExt;
    return Recorded(d, VoskRecordKind::Trans, key.w[0], key.w[1], r);
}

// The relays.

void VoskSubscribeResProcExt(long ConversationID, unsigned long ReqID, long ResultCode, QVSubscribeResStruct* res) {
    // Handles the answers to both start and stop. A start answer registers the record under its
    // server key, which stop and refresh need; a stop answer removes and frees it. The host is
    // called in either case, once the record is found.
    Relay relay("VoskSubscribeResProcExt", ConversationID);
    QVVoskConvDescStruct* d = relay.pair();
    if (d == nullptr || res == nullptr) return;
    QVVoskSubscrDescStruct* r = SubscriptionOf(d, relay.half(), ReqID, res->ClassID, res->SubscriptionID);
    if (!relay.Found(r, "voskSubscrDesc not found")) return;
    // The callback is copied under the lock because the record may be changed or freed by another
    // thread once the lock is released.
    const QVSubscribeResProcExt proc = r->UsrResProcExt;
    const bool stopped = res->SubscribeStatus == QVSubscribeStop;
    if (stopped) {
        // The stop answer ends the subscription: its record leaves both maps.
        if (Find(d->ReqIdClassIdSubscrDescMap, conc2UL(ReqID, res->ClassID)) == r)
            Del(d->ReqIdClassIdSubscrDescMap, conc2UL(ReqID, res->ClassID));
        // Without the registered flag, a record that never got a server key would be looked up
        // under the zeroed key {0, 0}. Comparing the found record with r keeps another
        // subscription's entry in place.
        if (r->registered && Find(d->SubscrIdSubscrDescMap, r->subscrKey) == r) Del(d->SubscrIdSubscrDescMap, r->subscrKey);
    } else if (r->stopping) {
        // Any other answer to a stop leaves the record where the stop put it.
    } else {
        // The half is that of the conversation that answered, so equal SubscriptionIDs from the
        // two halves stay apart.
        const VoskHalfKey key{relay.half(), res->SubscriptionID};
        if (Add(d->SubscrIdSubscrDescMap, key, r) != 0) {
            // The record remains under its ReqID and class, where SubscriptionOf can still find
            // it, and the host is told of the answer as usual.
            relay.Fail("[QVHashAdd failure]");
        } else if (!r->registered) {
            // Only the first server key is kept in the record; a repeated start answer does not
            // change it.
            r->registered = 1;
            r->subscrKey = key;
        }
    }
    const long usr = relay.usr();
    relay.Unlock();
    if (proc != nullptr) proc(usr, ReqID, ResultCode, res);
    // The record is already out of the maps, so no other relay can find it by now. The host's
    // callback came from the local copy and does not depend on it.
    if (stopped) std::free(r);
}

// Passes an update on without changing any map. Because SubscriptionOf tries the server key first,
// updates of a subscription being stopped still go to its own callback, even if its ReqID and
// class are in use again.
void VoskNotifySubscribeResProcExt(long ConversationID, unsigned long ReqID, QVEventTypeEnum event,
                                   QVNotifySubscribeResStruct* res) {
    Relay relay("VoskNotifySubscribeResProcExt", ConversationID);
    QVVoskConvDescStruct* d = relay.pair();
    if (d == nullptr || res == nullptr) return;
    QVVoskSubscrDescStruct* r = SubscriptionOf(d, relay.half(), ReqID, res->ClassID, res->SubscriptionID);
    if (!relay.Found(r, "voskSubscrDesc not found")) return;
    const QVNotifySubscribeResProcExt proc = r->UsrNotifyProcExt;
    const long usr = relay.usr();
    relay.Unlock();
    if (proc != nullptr) proc(usr, ReqID, event, res);
}

void VoskQVQueryCreateProc(long ConversationID, unsigned long ReqID, QVQueryCreateResStruct* res) {
    Relay relay("VoskQVQueryCreateProc", ConversationID, "voskQueryDesc not found");
    QVVoskConvDescStruct* d = relay.pair();
    if (d == nullptr || res == nullptr) return;
    auto* r = static_cast<QVVoskQueryDescStruct*>(Find(d->ReqIdQueryDescMap, ReqID));
    if (!relay.Found(r, "voskQueryDesc not found")) return;
    // The entry goes whatever the result, which makes the ReqID free for another query. On success
    // the record moves to the map keyed by half and QueryKey.
    Del(d->ReqIdQueryDescMap, ReqID);
    bool drop = res->Result != 0;
    // If this Add fails the record is in no map, as its ReqID entry is already gone. It is
    // therefore dropped just as after a failed create, and the host still receives the server's
    // answer.
    if (!drop && Add(d->QueryKeyQueryDescMap, VoskHalfKey{relay.half(), static_cast<long>(res->QueryKey)}, r) != 0) {
        relay.Fail("[QVHashAdd failure]");
        drop = true;
    }
    const QVQueryCreateProc proc = r->UsrQueryCreateProc;
    const long usr = relay.usr();
    relay.Unlock();
    if (drop) std::free(r);
    if (proc != nullptr) proc(usr, ReqID, res);
}

// A row carries no ReqID, so the query is found by half and QueryKey alone. That works only after
// VoskQVQueryCreateProc has registered the key.
void VoskQVQueryNotifyProc(long ConversationID, QVQueryNotifyStruct* row) {
    Relay relay("VoskQVQueryNotifyProc", ConversationID, "voskQueryDesc not found");
    QVVoskConvDescStruct* d = relay.pair();
    if (d == nullptr || row == nullptr) return;
    auto* r = static_cast<QVVoskQueryDescStruct*>(
        Find(d->QueryKeyQueryDescMap, VoskHalfKey{relay.half(), static_cast<long>(row->QueryKey)}));
    if (!relay.Found(r, "voskQueryDesc not found")) return;
    const QVQueryNotifyProc proc = r->UsrQueryNotifyProc;
    const long usr = relay.usr();
    relay.Unlock();
    if (proc != nullptr) proc(usr, row);
}

// The record stays in place, so the host can ask for further rows with the same QueryKey.
void VoskQVQueryRowsProc(long ConversationID, unsigned long ReqID, unsigned long QueryKey, QVQueryRowsEnum result) {
    Relay relay("VoskQVQueryRowsProc", ConversationID, "voskQueryDesc not found");
    QVVoskConvDescStruct* d = relay.pair();
    if (d == nullptr) return;
    auto* r = static_cast<QVVoskQueryDescStruct*>(
        Find(d->QueryKeyQueryDescMap, VoskHalfKey{relay.half(), static_cast<long>(QueryKey)}));
    if (!relay.Found(r, "voskQueryDesc not found")) return;
    const QVQueryRowsProc proc = r->UsrQueryRowsProc;
    const long usr = relay.usr();
    relay.Unlock();
    if (proc != nullptr) proc(usr, ReqID, QueryKey, result);
}

void VoskQVQueryDestroyProc(long ConversationID, unsigned long ReqID, unsigned long QueryKey,
                            QVQueryDestroyEnum result) {
    Relay relay("VoskQVQueryDestroyProc", ConversationID, "voskQueryDesc not found");
    QVVoskConvDescStruct* d = relay.pair();
    if (d == nullptr) return;
    const VoskHalfKey key{relay.half(), static_cast<long>(QueryKey)};
    auto* r = static_cast<QVVoskQueryDescStruct*>(Find(d->QueryKeyQueryDescMap, key));
    if (!relay.Found(r, "voskQueryDesc not found")) return;
    // The record is removed whatever the result says, so the QueryKey is unknown to the pair
    // afterwards. The filter relay differs: it keeps its record unless the destroy succeeded.
    Del(d->QueryKeyQueryDescMap, key);
    const QVQueryDestroyProc proc = r->UsrQueryDestroyProc;
    const long usr = relay.usr();
    relay.Unlock();
    std::free(r);
    if (proc != nullptr) proc(usr, ReqID, QueryKey, result);
}

void VoskQVFilterCreateProc(long ConversationID, unsigned long ReqID, unsigned long FilterID,
                            QVFilterCreateEnum result) {
    Relay relay("VoskQVFilterCreateProc", ConversationID);
    QVVoskConvDescStruct* d = relay.pair();
    if (d == nullptr) return;
    auto* r = static_cast<QVVoskFilterDescStruct*>(Find(d->ReqIdFilterDescMap, ReqID));
    if (!relay.Found(r, "voskFilterDesc not found")) return;
    // Only a refusal by the server drops the record. If Add fails below, the record stays under
    // its ReqID, and so it must not be freed.
    bool drop = result != QVFilterCreateOK;
    if (!drop) {
        const VoskHalfKey key{relay.half(), static_cast<long>(FilterID)};
        if (Add(d->FilterIDFilterDescMap, key, r) != 0) {
            relay.Fail("[QVHashAdd failure]");
        } else if (!r->registered) {
            // The first FilterID is noted with its half, and a repeated answer leaves it as it is.
            r->registered = 1;
            r->filterKey = key;
        }
    } else {
        Del(d->ReqIdFilterDescMap, ReqID);
    }
    const QVFilterCreateProc proc = r->UsrFilterCreateProc;
    const long usr = relay.usr();
    relay.Unlock();
    if (drop) std::free(r);
    if (proc != nullptr) proc(usr, ReqID, FilterID, result);
}

// The record is only read, so a filter can be set again and again under the same FilterID.
void VoskQVFilterSetProc(long ConversationID, unsigned long ReqID, unsigned long FilterID, QVFilterSetEnum result) {
    Relay relay("VoskQVFilterSetProc", ConversationID);
    QVVoskConvDescStruct* d = relay.pair();
    if (d == nullptr) return;
    auto* r = static_cast<QVVoskFilterDescStruct*>(
        Find(d->FilterIDFilterDescMap, VoskHalfKey{relay.half(), static_cast<long>(FilterID)}));
    if (!relay.Found(r, "voskFilterDesc not found")) return;
    const QVFilterSetProc proc = r->UsrFilterSetProc;
    const long usr = relay.usr();
    relay.Unlock();
    if (proc != nullptr) proc(usr, ReqID, FilterID, result);
}

void VoskQVFilterDestroyProc(long ConversationID, unsigned long ReqID, unsigned long FilterID,
                             QVFilterDestroyEnum result) {
    Relay relay("VoskQVFilterDestroyProc", ConversationID);
    QVVoskConvDescStruct* d = relay.pair();
    if (d == nullptr) return;
    const VoskHalfKey key{relay.half(), static_cast<long>(FilterID)};
    auto* r = static_cast<QVVoskFilterDescStruct*>(Find(d->FilterIDFilterDescMap, key));
    if (!relay.Found(r, "voskFilterDesc not found")) return;
    // After any other result the filter keeps its record in both maps, so the host can go on using
    // it or try the destroy again.
    const bool drop = result == QVFilterDestroyOK;
    if (drop) {
        Del(d->FilterIDFilterDescMap, key);
        // The ReqID entry is removed only if it still points to this record. Both entries must be
        // gone before the free below, or a later lookup would return freed memory.
        if (Find(d->ReqIdFilterDescMap, r->ReqID) == r) Del(d->ReqIdFilterDescMap, r->ReqID);
    }
    const QVFilterDestroyProc proc = r->UsrFilterDestroyProc;
    const long usr = relay.usr();
    relay.Unlock();
    if (drop) std::free(r);
    if (proc != nullptr) proc(usr, ReqID, FilterID, result);
}

void VoskQVSendTransactionResProcExt(long ConversationID, unsigned long ReqID, QVSendTransactionResStruct* result) {
    Relay relay("VoskQVSendTransactionResProcExt", ConversationID);
    QVVoskConvDescStruct* d = relay.pair();
    if (d == nullptr || result == nullptr) return;
    // The key is rebuilt from the identifier in the answer, word for word as VoskSendTransaction
    // stored it. The ReqID plays no part in the lookup and is just passed on.
    const TxKey key{{result->TransactionID.TimeStamp[0], result->TransactionID.TimeStamp[1]}};
    auto* r = static_cast<QVVoskTransDescStruct*>(Find(d->TxIdTransDescMap, key));
    if (!relay.Found(r, "voskTransDesc not found")) return;
    // One answer ends a transaction. A second answer with the same identifier finds no record, so
    // it is traced as an error and does not reach the host.
    Del(d->TxIdTransDescMap, key);
    const QVSendTransactionResProcExt proc = r->UsrResProcExt;
    const long usr = relay.usr();
    relay.Unlock();
    std::free(r);
    if (proc != nullptr) proc(usr, ReqID, result);
}
