// The conversation registry and its request lists: every list element is the list's own copy,
// made at insertion and freed at removal; the host callbacks of removed requests are the
// caller's business, never called here.
#include "QVRegistry.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "QVApiInternal.h"

namespace {

// Head of the conversation list, null when there is none. New records go in at the head, which
// GetNewestConversDesc relies on.
DTLPtr gConvTypeList = nullptr;
// Taken by whatever changes the registry or a conversation's identifiers, and by readers on
// threads other than the pump thread.
std::mutex gRegistryMutex;

// Classes 0 to 6999 have a mark in the table; the three functions at the end of the file ignore an
// id outside that range or answer 0 for it.
constexpr long kEntityRecorderSize = 7000;
unsigned char asked[kEntityRecorderSize];

// A null element gives a null record, so a failed search can be passed straight through. T is not
// checked: the caller must name the type that the list really holds.
template <typename T>
T* DataOf(DTLPtr elem) {
    return elem != nullptr ? static_cast<T*>(elem->Data) : nullptr;
}

// Walks a list from its head (newest first) or from its tail (oldest first).
template <typename T, typename Pred>
DTLPtr FindElem(DTLPtr head, bool oldestFirst, Pred pred) {
    // An empty list ends here, before DTGetLastElem is asked for its tail.
    if (head == nullptr) return nullptr;
    DTLPtr e = oldestFirst ? DTGetLastElem(head) : head;
    while (e != nullptr) {
        // An element without data is stepped over, so a predicate can count on a real record.
        if (T* d = DataOf<T>(e); d != nullptr && pred(*d)) return e;
        e = oldestFirst ? e->PrevList : e->NextList;
    }
    return nullptr;
}

// Copies the element into old (when given) and removes it.
template <typename T>
void TakeElem(DTLPtr* list, DTLPtr elem, T* old) {
    // The copy has to come first, since the removal frees the record. It is a plain struct copy
    // and no dispose function is passed, so whatever the record points to is left for the caller
    // to deal with.
    if (old != nullptr) *old = *DataOf<T>(elem);
    DTDelElemList(list, elem, nullptr);
}

// Lines formatted while the registry is read and written once nothing read is used any more:
// writing a line runs the host's trace procedure, which may close a conversation and free its
// record and lists.
class LineBatch {
public:
    // The format positions count the hidden this argument: the format string is number 2 and the
    // first value number 3.
    void Add(const char* format, ...) QV_PRINTF(2, 3);
    void Emit() {
        // The line goes out through "%s" because it is finished text: a percent sign in a user
        // name must not be taken for a format.
        for (const std::string& l : lines_) QVTrace(QVSource_API, QVLevel_Normal, "%s", l.c_str());
        lines_.clear();
    }

private:
    std::vector<std::string> lines_;
};

// The text is formatted at once into the batch's own string, so pointers such as UserName need to
// be good only during this call. A line longer than 1023 characters is cut, and a formatting error
// gives an empty line.
void LineBatch::Add(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    if (std::vsnprintf(line, sizeof line, format, args) < 0) line[0] = '\0';
    va_end(args);
    lines_.emplace_back(line);
}

// The record of a socket, without a trace line.
DTLPtr ConversElem(unsigned long socket) {
    // It takes no lock and writes no line, so it can be used with gRegistryMutex held and does not
    // disturb pointers that the caller already has.
    return FindElem<ConversDesc>(gConvTypeList, false, [&](const ConversDesc& c) { return c.SocketID == socket; });
}

// The pending transactions of every conversation, by socket and identifier: an answer finds its
// request without walking a list that may hold thousands. Pump thread only, like the lists.
struct PendingKey {
    // The socket is part of the key because the index spans all conversations, and one identifier
    // may be pending on two of them.
    unsigned long socket;
    TIDKey tid;
    bool operator==(const PendingKey&) const = default;
};
// The socket is mixed in so that one identifier on several sockets spreads out: with an identifier
// hash of 100, sockets 3 and 4 give 3103 and 3104. Overflow merely wraps, as size_t is unsigned.
struct PendingKeyHash {
    size_t operator()(const PendingKey& k) const { return TIDKeyHash{}(k.tid) * 31 + k.socket; }
};
// The index borrows its element pointers from the transaction lists and frees nothing. An entry
// must therefore leave before its element does.
std::unordered_map<PendingKey, DTLPtr, PendingKeyHash>& PendingIndex() {
    static std::unordered_map<PendingKey, DTLPtr, PendingKeyHash> index;
    return index;
}

// Records that are not the newest of their identifier on their conversation (the index holds
// the newest); only sends made past the library's duplicate check give any.
size_t gShadowed = 0;

// Takes the element's entry out of the index before the element goes; when it shadowed an older
// one with the same identifier, that one is indexed in its place.
void Unindex(const ConversDesc* c, DTLPtr elem) {
    // The key is rebuilt from the record, so neither the conversation's SocketID nor the
    // identifier of a pending transaction may change while it is indexed.
    const TransDesc* t = static_cast<const TransDesc*>(elem->Data);
    const PendingKey key{c->SocketID, TIDKey(t->TID)};
    auto& index = PendingIndex();
    const auto it = index.find(key);
    // The index names another element, so this one is an older duplicate: the entry stays and only
    // the count drops. The test for zero keeps the unsigned count from wrapping.
    if (it == index.end() || it->second != elem) {
        if (gShadowed > 0) --gShadowed;
        return;
    }
    index.erase(it);
    // With no duplicates anywhere the list walk is skipped, which keeps the usual removal quick
    // however long the list is.
    if (gShadowed == 0) return;
    // The element is still in the list, so it has to be excluded by address. Take A, B and C sent
    // in that order with one identifier, and a count of 2: removing C makes the index name B and
    // leaves 1; removing A then finds B indexed and leaves 0.
    DTLPtr older = FindElem<TransDesc>(c->TransactionList, false, [&](const TransDesc& d) {
        return &d != t && TIDKey(d.TID) == key.tid;
    });
    // The count covers all conversations, so it can be above zero because of some other
    // identifier; then nothing is put back and the count stays.
    if (older == nullptr) return;
    index.emplace(key, older);
    --gShadowed;
}

void ForgetPending(const ConversDesc* c) {
    for (DTLPtr e = c->TransactionList; e != nullptr; e = e->NextList) Unindex(c, e);
}

void TraceTIDNotFound(const char* what, const SIB_TRANSIDRec& tid) {
    QVTrace(QVSource_API, QVLevel_Error, "Internal error: %s: handler not found:", what);
    QVTrace(QVSource_API, QVLevel_Normal, " - TID DUMP: [%d, %d, %d, [%d, %d]]", static_cast<int>(tid.OSID),
            static_cast<int>(tid.ServiceID), static_cast<int>(tid.CID), static_cast<int>(tid.UPD[0]),
            static_cast<int>(tid.UPD[1]));
}

void TraceConvers(LineBatch& b, const char* what, const ConversDesc* c, const char* caller) {
    b.Add("@@@ %s called from %s: SocketID=[%ld]UserName=[%s]ServiceID=[%ld]QueryList=[0x%x]", what, caller,
          static_cast<long>(c->SocketID), c->UserName, static_cast<long>(c->ServiceID), Hex(c->QueryList));
}

void AddConversDump(LineBatch& b, const char* caller) {
    // An empty registry gives no lines at all, whereas AddQueryDump writes its opening and closing
    // lines even for an empty list.
    if (gConvTypeList == nullptr) return;
    b.Add("@@@ ----- ConversDesc=[0x%x]", Hex(gConvTypeList));
    for (DTLPtr e = gConvTypeList; e != nullptr; e = e->NextList) {
        const ConversDesc* c = DataOf<ConversDesc>(e);
        b.Add("@@@ SocketID=[%ld]UserName=[%s]ServiceID=[%ld]QueryList=[0x%x]", static_cast<long>(c->SocketID),
              c->UserName, static_cast<long>(c->ServiceID), Hex(c->QueryList));
    }
    b.Add("@@@ ----- called from %s", caller);
}

void AddQueryDump(LineBatch& b, DTLPtr list, const char* caller) {
    b.Add("@@@ ----- QueryDesc=[0x%x]", Hex(list));
    for (DTLPtr e = list; e != nullptr; e = e->NextList) {
        const QueryDesc* q = DataOf<QueryDesc>(e);
        b.Add("@@@ QueryKey=[%ld]QueryProg=[%ld]ReqID=[%ld]ClassID=[%ld]QVQueryCreateProc=[0x%x]QVQueryNotifyProc=[0x%x]",
              q->QueryKey, q->QueryProg, q->ReqID, q->ClassID, HexFn(q->QueryCreateProc), HexFn(q->QueryNotifyProc));
    }
    b.Add("@@@ ----- called from %s", caller);
}

// Null means either an unknown socket or a conversation without queries. InstallQueryDesc has to
// tell the two apart and so looks the conversation up itself.
DTLPtr QueryListOf(unsigned long socket) {
    const ConversDesc* c = DataOf<ConversDesc>(ConversElem(socket));
    return c != nullptr ? c->QueryList : nullptr;
}

// Releases what a conversation record owns, before the list frees the record.
void DisposeConvers(void* data) {
    // DTDelElemList calls this from DeleteConversDesc, with gRegistryMutex held. ForgetPending
    // reads the transaction records, so it has to run before their list is freed. The callbacks of
    // pending requests are dropped without being called: a caller who wants them run must drain
    // the lists first.
    auto* c = static_cast<ConversDesc*>(data);
    DTDelList(&c->SubscriptionList, nullptr);
    ForgetPending(c);
    SubscriptionsChanged();
    DTDelList(&c->TransactionList, nullptr);
    DTDelList(&c->RequestList, nullptr);
    DTDelList(&c->QueryList, nullptr);
    DTDelList(&c->TransStatusList, nullptr);
    c->TransactionNum = 0;
    if (c->Req_Login != nullptr) {
        // The password is overwritten before its memory is released. Writing through a volatile
        // pointer keeps the compiler from dropping stores to a block that is about to be freed.
        volatile char* p = c->Req_Login->Password;
        for (size_t i = 0; i < sizeof c->Req_Login->Password; i++) p[i] = 0;
        std::free(c->Req_Login);
        c->Req_Login = nullptr;
    }
    ReleasePSave(c->Psave);
    c->Psave = nullptr;
}

// Only the fields flagged in which are compared, and all flagged ones must agree; with no flag set
// the first record matches. kSubscrUnopened takes no value from the key: it asks for a record
// whose Opened is still 0.
bool MatchSubscr(const SubscrDesc& s, const SubscrMatch& k) {
    if ((k.which & kSubscrClass) && s.classID != k.classID) return false;
    if ((k.which & kSubscrChannel) && s.channelID != k.channelID) return false;
    if ((k.which & kSubscrUnopened) && s.Opened != 0) return false;
    if ((k.which & kSubscrKey) && s.SubscribeKey != k.SubscribeKey) return false;
    if ((k.which & kSubscrID) && s.SubscribeID != k.SubscribeID) return false;
    if ((k.which & kSubscrReqID) && s.ReqID != k.ReqID) return false;
    return true;
}

bool MatchQuery(const QueryDesc& q, const QueryMatch& k) {
    if ((k.which & kQueryKey) && q.QueryKey != k.QueryKey) return false;
    if ((k.which & kQueryProg) && q.QueryProg != k.QueryProg) return false;
    if ((k.which & kQueryReqID) && q.ReqID != k.ReqID) return false;
    return true;
}

}  // namespace

// Comparing through TIDKey gives the list searches the same idea of equality as the pending index,
// which uses TIDKey in its key.
bool EqTID(const SIB_TRANSIDRec& a, const SIB_TRANSIDRec& b) { return TIDKey(a) == TIDKey(b); }

/* ---- Conversations ---- */

void DumpConversDesc(const char* caller) {
    if (gConvTypeList == nullptr || !QVTraceOn(QVSource_API, QVLevel_Normal)) return;
    LineBatch b;
    AddConversDump(b, caller);
    b.Emit();
}

ConversDesc* GetConversDesc(unsigned long socket, DTLPtr* elem, const char* caller) {
    if (QVTraceOn(QVSource_API, QVLevel_Normal)) {
        LineBatch b;
        b.Add("@@@ GetConversDesc called from %s: socket=[%ld]elem[0x%x]", caller, static_cast<long>(socket),
              Hex(elem));
        AddConversDump(b, caller);
        b.Emit();
    }
    // The search runs after the batch is written, because the trace procedure may have closed this
    // very conversation. An unknown socket gives null, and also sets *elem to null when elem is
    // given.
    DTLPtr e = ConversElem(socket);
    if (elem != nullptr) *elem = e;
    return DataOf<ConversDesc>(e);
}

// For callers that already hold pointers into the registry: no line is written, so no host code
// can run and free them.
ConversDesc* LookUpConversDesc(unsigned long socket) { return DataOf<ConversDesc>(ConversElem(socket)); }

ConversDesc* GetNewestConversDesc(DTLPtr* elem, const char* caller) {
    DumpConversDesc(caller);
    if (elem != nullptr) *elem = gConvTypeList;
    return DataOf<ConversDesc>(gConvTypeList);
}

void AddConversDesc(ConversDesc* conv, const char* caller) {
    if (conv == nullptr) return;
    if (QVTraceOn(QVSource_API, QVLevel_Normal)) {
        LineBatch b;
        TraceConvers(b, "AddConversDesc", conv, caller);
        b.Emit();
    }
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        // A socket has at most one record, as every search goes by socket. On a duplicate the
        // first record stays as it is and the caller gets no result to tell it so.
        if (ConversElem(conv->SocketID) != nullptr) {
            QVTrace(QVSource_API, QVLevel_Error, "Internal error: AddConversDesc: duplicate key");
            return;
        }
        // The whole struct is copied, pointers included. DisposeConvers later frees Req_Login and
        // Psave through this copy, so the caller must not free them once the record is in.
        DTAddList(&gConvTypeList, conv, sizeof(ConversDesc), 0);
    }
    DumpConversDesc(caller);
}

void DeleteConversDesc(unsigned long socket, const char* caller) {
    if (QVTraceOn(QVSource_API, QVLevel_Normal)) {
        const ConversDesc* c = DataOf<ConversDesc>(ConversElem(socket));
        if (c == nullptr) return;
        LineBatch b;
        TraceConvers(b, "DeleteConversDesc", c, caller);
        AddConversDump(b, caller);
        b.Emit();
    }
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        // The element is searched again, as the trace lines above may have led to its removal
        // already; then there is nothing left to do.
        DTLPtr elem = ConversElem(socket);
        if (elem == nullptr) return;
        DTDelElemList(&gConvTypeList, elem, DisposeConvers);
    }
    // The lock is released by now: a trace line may run host code that comes back into the
    // registry, and std::mutex cannot be taken twice by one thread.
    DumpConversDesc(caller);
}

// The way in for other threads: the identifiers are copied under the lock, whereas a pointer to
// the record could go stale as soon as the lock is released. With out null it only tells whether
// the conversation exists.
bool CopyConversIds(unsigned long socket, ConversIds* out) {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    DTLPtr e = FindElem<ConversDesc>(gConvTypeList, false, [&](const ConversDesc& c) { return c.SocketID == socket; });
    const ConversDesc* c = DataOf<ConversDesc>(e);
    if (c == nullptr) return false;
    if (out != nullptr)
        *out = ConversIds{c->SocketID, c->ChannelID, c->send, c->Stype, c->OSID, c->ServiceID, c->ClientID, c->IXOLayer};
    return true;
}

// The SocketID in ids is not taken over, because the registry and the pending index both find the
// conversation by it.
void UpdateConversIds(ConversDesc* conv, const ConversIds& ids) {
    if (conv == nullptr) return;
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    conv->ChannelID = ids.ChannelID;
    conv->send = ids.send;
    conv->Stype = ids.Stype;
    conv->OSID = ids.OSID;
    conv->ServiceID = ids.ServiceID;
    conv->ClientID = ids.ClientID;
    // The layer picks how an update finds its subscription: a route found at the old one is stale.
    if (conv->IXOLayer != ids.IXOLayer) SubscriptionsChanged();
    conv->IXOLayer = ids.IXOLayer;
}

// The struct owns its context and its four strings, so they go before it does. Null is accepted
// because a conversation need not have one.
void ReleasePSave(ParamSave* ps) {
    if (ps == nullptr) return;
    QVDestroyContext(ps->Context);
    std::free(ps->IPAddress);
    std::free(ps->UserName);
    WipeAndFree(ps->Password);
    std::free(ps->Service);
    std::free(ps);
}

/* ---- Subscriptions ---- */

namespace qvapi {
// Written and read on the pump thread only.
unsigned long gSubscriptionsGeneration = 0;
}  // namespace qvapi

// Raising a number spares a search for whoever remembered a route: one kept with an older number
// is known to be stale. Any new code that changes a subscription list has to call this too.
void SubscriptionsChanged() { qvapi::gSubscriptionsGeneration++; }

// The result points into the list's own element and lasts only until that subscription is removed.
SubscrDesc* FindSubscrDesc(DTLPtr list, const SubscrMatch& key) {
    return DataOf<SubscrDesc>(FindElem<SubscrDesc>(list, false, [&](const SubscrDesc& s) { return MatchSubscr(s, key); }));
}

int InstallSubscrDesc(DTLPtr* list, const SubscrDesc* subscr) {
    if (list == nullptr || subscr == nullptr) return -1;
    if (FindSubscrDesc(*list, SubscrMatch{kSubscrID, 0, 0, 0, subscr->SubscribeID, 0}) != nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: Subscription list: duplicate SubscribeID");
        return -1;
    }
    // Below layer 2, class and channel together must be unique as well. With class 10 on channel 3
    // installed as SubscribeID 1, the same pair under SubscribeID 2 is refused for a layer 1
    // subscription and accepted for a layer 2 one.
    if (subscr->IXOLayer < 2 &&
        FindSubscrDesc(*list, SubscrMatch{kSubscrClass | kSubscrChannel, subscr->classID, subscr->channelID, 0, 0, 0}) !=
            nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: Subscription list: duplicate ClassID,Channel");
        return -1;
    }
    // Subscriptions are appended, unlike the other lists, so the head is the oldest: searches meet
    // it first and UninstallFirstSubscrDesc hands them out in the order they were installed.
    if (DTAppendList(list, const_cast<SubscrDesc*>(subscr), sizeof(SubscrDesc), 0) == nullptr) return -1;
    SubscriptionsChanged();
    return 0;
}

int UninstallSubscrDesc(DTLPtr* list, long SubscribeKey, SubscrDesc* old) {
    if (list == nullptr) return 0;
    DTLPtr e = FindElem<SubscrDesc>(*list, false, [&](const SubscrDesc& s) { return s.SubscribeKey == SubscribeKey; });
    if (e == nullptr) return 0;
    TakeElem(list, e, old);
    SubscriptionsChanged();
    return 1;
}

// Made for draining: called until it returns 0, it gives the caller each subscription in turn
// through old, so that the callbacks can be dealt with outside the list.
int UninstallFirstSubscrDesc(DTLPtr* list, SubscrDesc* old) {
    if (list == nullptr || *list == nullptr) return 0;
    TakeElem(list, *list, old);
    SubscriptionsChanged();
    return 1;
}

/* ---- Transactions ---- */

TransDesc* InstallTransDesc(ConversDesc* convers, const TransDesc* trans) {
    if (convers == nullptr || trans == nullptr) return nullptr;
    DTLPtr e = DTAddList(&convers->TransactionList, const_cast<TransDesc*>(trans), sizeof(TransDesc), 0);
    if (e == nullptr) return nullptr;
    try {
        // The list element and its index entry have to come and go together. When the identifier
        // is already pending here, the entry moves to the new element and the older one is counted
        // as shadowed.
        const auto [it, added] = PendingIndex().try_emplace(PendingKey{convers->SocketID, TIDKey(trans->TID)}, e);
        if (!added) {
            it->second = e;
            ++gShadowed;
        }
    } catch (const std::bad_alloc&) {
        // Without an index entry no answer could find the record, so the element is taken out
        // again and the caller sees a plain failure.
        DTDelElemList(&convers->TransactionList, e, nullptr);
        return nullptr;
    }
    convers->TransactionNum++;
    // This is the list's copy, not the caller's trans; later changes must be made through this
    // pointer.
    return DataOf<TransDesc>(e);
}

TransDesc* FindTransDesc(const ConversDesc* convers, const SIB_TRANSIDRec& TID) {
    if (convers == nullptr) return nullptr;
    const auto it = PendingIndex().find(PendingKey{convers->SocketID, TIDKey(TID)});
    return it != PendingIndex().end() ? DataOf<TransDesc>(it->second) : nullptr;
}

// With a TID the newest record of that identifier goes. A null TID takes the head of the list,
// whatever it is, so a caller can empty the list by repeating the call until it returns 0; that
// end is not traced as an error.
int UninstallTransDesc(ConversDesc* convers, const SIB_TRANSIDRec* TID, TransDesc* old) {
    if (convers == nullptr) return 0;
    auto& index = PendingIndex();
    DTLPtr e = convers->TransactionList;
    if (TID != nullptr) {
        const auto it = index.find(PendingKey{convers->SocketID, TIDKey(*TID)});
        e = it != index.end() ? it->second : nullptr;
    }
    if (e == nullptr) {
        if (TID != nullptr) TraceTIDNotFound("UninstallTransDesc", *TID);
        return 0;
    }
    // Unindex reads the record and may search the list for an older duplicate, so it must run
    // before the element is freed.
    Unindex(convers, e);
    TakeElem(&convers->TransactionList, e, old);
    convers->TransactionNum--;
    return 1;
}

int InstallTransStatusDesc(DTLPtr* list, const TransStatusDesc* tstatus) {
    if (list == nullptr || tstatus == nullptr) return -1;
    return DTAddList(list, const_cast<TransStatusDesc*>(tstatus), sizeof(TransStatusDesc), 0) != nullptr ? 0 : -1;
}

// A null TID takes the newest entry of the list, as in UninstallTransDesc.
int UninstallTransStatusDesc(DTLPtr* list, const SIB_TRANSIDRec* TID, TransStatusDesc* old, const unsigned long* ReqID) {
    if (list == nullptr) return 0;
    DTLPtr e = *list;
    if (TID != nullptr) {
        // Two requests about one transaction are told apart by the request number the answer
        // carries back; an answer without the number takes the newest, as before.
        if (ReqID != nullptr)
            e = FindElem<TransStatusDesc>(*list, false, [&](const TransStatusDesc& t) {
                return EqTID(t.TID, *TID) && t.ReqID == *ReqID;
            });
        // The fallback also serves a number that matches no entry. With requests 4 and then 5
        // recorded for one transaction, an answer carrying 4 takes 4, while one without a number
        // or carrying 9 takes 5.
        if (ReqID == nullptr || e == nullptr)
            e = FindElem<TransStatusDesc>(*list, false, [&](const TransStatusDesc& t) { return EqTID(t.TID, *TID); });
    }
    if (e == nullptr) {
        if (TID != nullptr) TraceTIDNotFound("UninstallTransStatusDesc", *TID);
        return 0;
    }
    TakeElem(list, e, old);
    return 1;
}

/* ---- Requests ---- */

int InstallRequestDesc(DTLPtr* list, const RequestDesc* request) {
    if (list == nullptr || request == nullptr) return -1;
    return DTAddList(list, const_cast<RequestDesc*>(request), sizeof(RequestDesc), 0) != nullptr ? 0 : -1;
}

namespace {
// New requests go in at the head, so the search starts at the tail. Several requests with the same
// operation and key may wait at once; nothing refuses duplicates.
DTLPtr FindRequestElem(DTLPtr list, long OperID, long KeyID) {
    // Answers come in the order the requests went out: the oldest of one (operation, key) first.
    return FindElem<RequestDesc>(list, true,
                                 [&](const RequestDesc& r) { return r.OperID == OperID && r.KeyID == KeyID; });
}
}  // namespace

// This only looks: the request stays in the list, and the next UninstallRequestDesc with the same
// pair takes the same one.
RequestDesc* FindRequestDesc(DTLPtr list, long OperID, long KeyID) {
    return DataOf<RequestDesc>(FindRequestElem(list, OperID, KeyID));
}

int UninstallRequestDesc(DTLPtr* list, long OperID, long KeyID, RequestDesc* old) {
    if (list == nullptr) return 0;
    DTLPtr e = FindRequestElem(*list, OperID, KeyID);
    if (e == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: UninstallRequestDesc: handler not found:");
        QVTrace(QVSource_API, QVLevel_Error, "   Dump: %ld %ld", OperID, KeyID);
        return 0;
    }
    TakeElem(list, e, old);
    return 1;
}

/* ---- Queries ---- */

void DumpQueryDesc(unsigned long socket, const char* caller) {
    if (!QVTraceOn(QVSource_API, QVLevel_Normal)) return;
    LineBatch b;
    AddQueryDump(b, QueryListOf(socket), caller);
    b.Emit();
}

// Three results: 0 when recorded, 1 when the socket has no conversation, and -1 for a null query
// or an element that could not be added.
int InstallQueryDesc(unsigned long socket, const QueryDesc* query, const char* caller) {
    if (query == nullptr) return -1;
    if (QVTraceOn(QVSource_API, QVLevel_Normal)) {
        LineBatch b;
        b.Add("@@@ InstallQueryDesc called from %s: QueryDesc{QueryKey=[%ld]QueryProg=[%ld]ReqID=[%ld]ClassID=[%ld]"
              "QVQueryCreateProc=[0x%x]QVQueryNotifyProc=[0x%x]}",
              caller, query->QueryKey, query->QueryProg, query->ReqID, query->ClassID, HexFn(query->QueryCreateProc),
              HexFn(query->QueryNotifyProc));
        AddQueryDump(b, QueryListOf(socket), caller);
        b.Emit();
    }
    ConversDesc* c = DataOf<ConversDesc>(ConversElem(socket));
    if (c == nullptr) return 1;
    // The result is settled before the dump below, after which c may no longer be valid and is not
    // used.
    const int rc = DTAddList(&c->QueryList, const_cast<QueryDesc*>(query), sizeof(QueryDesc), 0) != nullptr ? 0 : -1;
    DumpQueryDesc(socket, caller);
    return rc;
}

QueryDesc* FindQueryDesc(unsigned long socket, const QueryMatch& key, const char* caller) {
    if (QVTraceOn(QVSource_API, QVLevel_Normal)) {
        LineBatch b;
        const DTLPtr list = QueryListOf(socket);
        b.Add("@@@ FindQueryDesc called from %s: list=[0x%x]QueryKey=[%lu]QueryProg=[%lu]ReqID=[%lu]", caller,
              Hex(list), static_cast<unsigned long>(key.QueryKey), static_cast<unsigned long>(key.QueryProg),
              static_cast<unsigned long>(key.ReqID));
        AddQueryDump(b, list, caller);
        b.Emit();
    }
    // The list head is read anew, since the one taken for the trace lines may be out of date once
    // they are written. The result is null when the conversation or the query is not there.
    return DataOf<QueryDesc>(
        FindElem<QueryDesc>(QueryListOf(socket), false, [&](const QueryDesc& q) { return MatchQuery(q, key); }));
}

int UninstallQueryDesc(unsigned long socket, const QueryMatch& key, QueryDesc* old, const char* caller) {
    if (QVTraceOn(QVSource_API, QVLevel_Normal)) {
        LineBatch b;
        const DTLPtr list = QueryListOf(socket);
        b.Add("@@@ UninstallQueryDesc called from %s: list=[0x%x]QueryKey=[%lu]QueryProg=[%lu]ReqID=[%lu]old=[0x%x]",
              caller, Hex(list), static_cast<unsigned long>(key.QueryKey), static_cast<unsigned long>(key.QueryProg),
              static_cast<unsigned long>(key.ReqID), Hex(old));
        AddQueryDump(b, list, caller);
        b.Emit();
    }
    ConversDesc* c = DataOf<ConversDesc>(ConversElem(socket));
    DTLPtr e = c != nullptr ? FindElem<QueryDesc>(c->QueryList, false, [&](const QueryDesc& q) { return MatchQuery(q, key); })
                            : nullptr;
    if (e == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: UninstallQueryDesc: handler not found:");
        QVTrace(QVSource_API, QVLevel_Error, "   Dump: %ld %ld", key.QueryKey, key.ReqID);
        return 0;
    }
    // e can be non-null only when c is, so c needs no test of its own here. old is filled before
    // the closing dump, so the caller's copy does not depend on what host code does during it.
    TakeElem(&c->QueryList, e, old);
    DumpQueryDesc(socket, caller);
    return 1;
}

/* ---- Class table ---- */

void SetEntityRecorder(long classID) {
    // Both ends are checked because the id is signed: -1 would otherwise index in front of the
    // table, and 7000 is already one past its end.
    if (classID >= 0 && classID < kEntityRecorderSize) asked[classID] = 1;
}

void ResetEntityRecorder(long classID) {
    if (classID >= 0 && classID < kEntityRecorderSize) asked[classID] = 0;
}

int GetEntityRecorder(long classID) {
    return classID >= 0 && classID < kEntityRecorderSize ? asked[classID] : 0;
}
