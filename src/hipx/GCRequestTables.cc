// The engine's memory of its requests to a server: queries pending an answer and active ones,
// subscriptions pending an answer and active ones (with what their class actions need to be
// decoded), each keyed by socket; and the ordered insertion of a class's subscribers.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DTHash.h"
#include "GCInternal.h"

namespace {

constexpr unsigned long kBuckets = 1031;

// A table of heap records keyed by a fixed-length two-word key; created by its first add.
template <class Key, class Rec>
class RequestTable {
public:
    // 0, or -1 when the table or the copy cannot be made or the key is present.
    long Add(const Key& key, const Rec& rec) {
        if (table_ == nullptr) table_ = DTHashCreateEx(kBuckets, 1, 1, sizeof(Key));
        if (table_ == nullptr) return -1;
        Key k = key;
        if (DTHashFind(table_, reinterpret_cast<char*>(&k)) != nullptr) return -1;
        auto* copy = static_cast<Rec*>(std::malloc(sizeof(Rec)));
        if (copy == nullptr) return -1;
        std::memcpy(copy, &rec, sizeof(Rec));
        if (DTHashAdd(table_, reinterpret_cast<char*>(&k), copy) != 0) {
            std::free(copy);
            return -1;
        }
        return 0;
    }
    Rec* Find(const Key& key) const {
        if (table_ == nullptr) return nullptr;
        Key k = key;
        return static_cast<Rec*>(DTHashFind(table_, reinterpret_cast<char*>(&k)));
    }
    // Copies the record out (when out is given), removes and releases it. 0, or -1 when absent.
    long Take(const Key& key, Rec* out) {
        Rec* rec = Find(key);
        if (rec == nullptr) return -1;
        if (out != nullptr) std::memcpy(out, rec, sizeof(Rec));
        Key k = key;
        DTHashDel(table_, reinterpret_cast<char*>(&k));
        std::free(rec);
        return 0;
    }
    // The keys of every entry of the socket, gathered before anything is removed.
    std::vector<Key> KeysOf(unsigned long socketID) const {
        HashKey2List acc{socketID, {}};
        if (table_ != nullptr) DTHashEnumSafe(table_, CollectKey, &acc);
        return acc.keys;
    }

private:
    struct HashKey2List {
        unsigned long SocketID;
        std::vector<Key> keys;
    };
    static int CollectKey(DTHashPtr, char* key, void*, void* ud) {
        auto* acc = static_cast<HashKey2List*>(ud);
        Key k;
        std::memcpy(&k, key, sizeof k);
        if (k.SocketID == acc->SocketID) acc->keys.push_back(k);
        return 0;
    }
    DTHashPtr table_ = nullptr;
};

RequestTable<QUERY_PEN_HASHKEY, PendingQueryRec> _HPendingQueries;
RequestTable<QUERY_ACT_HASHKEY, ActiveQueryRec> _HActiveQueries;
RequestTable<REQ_HASHKEY, SIB_EXT_SUBSCRIBE_START_REQRec> _HPendingSubscribes;
RequestTable<SUB_HASHKEY, ActiveSubscribeRec> _HActiveSubscribes;

QUERY_PEN_HASHKEY PendingQueryKey(const PendingQueryRec& q) { return {q.SocketID, q.SIB.ReqID}; }
QUERY_ACT_HASHKEY ActiveQueryKey(const ActiveQueryRec& q) { return {q.SocketID, q.QueryKey}; }
REQ_HASHKEY PendingSubscribeKey(const GC_EXT_SUBSCRIBE_START_REQRec& r) { return {r.SocketID, r.SIB.ReqID}; }
SUB_HASHKEY ActiveSubscribeKey(const ActiveSubscribeRec& s) { return {s.SocketID, s.SubscribeKey}; }

// The subscriber order: by protocol version, then by field mask read as one unsigned number with
// its first byte most significant; equals count as smaller, so they keep their order of arrival.
bool LessThen(const SubscribeUserRec& a, const SubscribeUserRec& b) {
    if (a.ProtocolVer != b.ProtocolVer) return a.ProtocolVer < b.ProtocolVer;
    return std::memcmp(a.SubMask, b.SubMask, sizeof a.SubMask) <= 0;
}

}  // namespace

long AddQueryPending(PendingQueryPtr q) { return q != nullptr ? _HPendingQueries.Add(PendingQueryKey(*q), *q) : -1; }

long GetQueryPending(PendingQueryPtr q) { return q != nullptr ? _HPendingQueries.Take(PendingQueryKey(*q), q) : -1; }

long RemQueryPendingByKey(QUERY_PEN_HASHKEY* key) {
    if (key == nullptr) return -1;
    if (_HPendingQueries.Take(*key, nullptr) == 0) return 0;
    hipx::Trace(TFEWarning, "Remove Pending Query Req By Key Failed [%lu.%lu]", key->SocketID, key->ReqID);
    return -1;
}

long AddActiveQuery(ActiveQueryPtr q) { return q != nullptr ? _HActiveQueries.Add(ActiveQueryKey(*q), *q) : -1; }

long GetActiveQuery(ActiveQueryPtr q) {
    const ActiveQueryRec* rec = q != nullptr ? _HActiveQueries.Find(ActiveQueryKey(*q)) : nullptr;
    if (rec == nullptr) return -1;
    *q = *rec;
    return 0;
}

long RemActiveQuery(ActiveQueryPtr q) { return q != nullptr ? _HActiveQueries.Take(ActiveQueryKey(*q), q) : -1; }

long RemActiveQueryByKey(QUERY_ACT_HASHKEY* key) {
    if (key == nullptr) return -1;
    if (_HActiveQueries.Take(*key, nullptr) == 0) return 0;
    hipx::Trace(TFEWarning, "Remove Active Query By Key Failed [%lu.%lu]", key->SocketID, key->QueryKey);
    return -1;
}

long ClearQueryInfo(unsigned long SocketID) {
    for (QUERY_PEN_HASHKEY k : _HPendingQueries.KeysOf(SocketID)) RemQueryPendingByKey(&k);
    for (QUERY_ACT_HASHKEY k : _HActiveQueries.KeysOf(SocketID)) RemActiveQueryByKey(&k);
    return 0;
}

long AddSubscribePending(GC_EXT_SUBSCRIBE_START_REQRec* req) {
    return req != nullptr ? _HPendingSubscribes.Add(PendingSubscribeKey(*req), req->SIB) : -1;
}

long GetSubscribePending(GC_EXT_SUBSCRIBE_START_REQRec* req) {
    if (req == nullptr) return -1;
    if (_HPendingSubscribes.Take(PendingSubscribeKey(*req), &req->SIB) == 0) return 0;
    hipx::Trace(TFEWarning, "Get Pending Subscribe Req Failed [%lu.%lu]", req->SIB.ClassID, req->SIB.ReqID);
    return -1;
}

long RemSubscribePendingByKey(REQ_HASHKEY* key) {
    if (key == nullptr) return -1;
    if (_HPendingSubscribes.Take(*key, nullptr) == 0) return 0;
    hipx::Trace(TFEWarning, "Remove Pending Subscribe Req By Key Failed [%lu.%lu]", key->SocketID, key->ReqID);
    return -1;
}

long AddActiveSubscribe(ActiveSubscribePtr s) {
    if (s != nullptr && _HActiveSubscribes.Add(ActiveSubscribeKey(*s), *s) == 0) {
        hipx::NoteRoadChanged();
        return 0;
    }
    // The second value of this line has never shown anything meaningful: a blank stands there.
    hipx::Trace(TFEWarning, "Add Active Subscribe Failed [%lu.%32c]", s != nullptr ? s->SubscribeKey : 0UL, ' ');
    return -1;
}

ActiveSubscribePtr GetActiveSubscribe(ActiveSubscribePtr s) {
    return s != nullptr ? _HActiveSubscribes.Find(ActiveSubscribeKey(*s)) : nullptr;
}

long RemActiveSubscribe(ActiveSubscribePtr s) {
    if (s == nullptr || _HActiveSubscribes.Take(ActiveSubscribeKey(*s), s) != 0) return -1;
    hipx::NoteRoadChanged();
    return 0;
}

long RemActiveSubscribeByKey(SUB_HASHKEY* key) {
    if (key == nullptr) return -1;
    if (_HActiveSubscribes.Take(*key, nullptr) == 0) {
        hipx::NoteRoadChanged();
        return 0;
    }
    hipx::Trace(TFEWarning, "Rem Active Subscribe By Key Failed [%lu.%32c]", key->SocketID, ' ');
    return -1;
}

long ClearSubscribeMaskInfo(unsigned long SocketID) {
    for (REQ_HASHKEY k : _HPendingSubscribes.KeysOf(SocketID)) RemSubscribePendingByKey(&k);
    for (SUB_HASHKEY k : _HActiveSubscribes.KeysOf(SocketID)) RemActiveSubscribeByKey(&k);
    return 0;
}

DTLPtr DTAddUserOrdered(DTLPtr* head, SubscribeUserPtr user) { return hipx::AddUserOrdered(head, nullptr, user); }

namespace hipx {

DTLPtr AddUserOrdered(DTLPtr* head, DTLPtr tail, SubscribeUserPtr user) {
    if (head == nullptr || user == nullptr) return nullptr;
    // The list is in order: when its last node comes before the new one, every node does, and the
    // walk would step over them all.
    if (tail != nullptr && LessThen(*static_cast<SubscribeUserPtr>(tail->Data), *user))
        return DTInsList(head, tail, user, sizeof *user, 0);
    DTLPtr prev = nullptr;
    for (DTLPtr next = *head; next != nullptr && LessThen(*static_cast<SubscribeUserPtr>(next->Data), *user);
         next = next->NextList)
        prev = next;
    // After the last node stepped over, at the head when none; the list owns the copy.
    return DTInsList(head, prev, user, sizeof *user, 0);
}

ActiveQueryPtr FindActiveQuery(unsigned long SocketID, unsigned long QueryKey) {
    return _HActiveQueries.Find({SocketID, QueryKey});
}

}  // namespace hipx
