// The store of the fast transaction classes: per logged-in conversation, the few fields a send
// needs and the conversation's pending fast transactions by identifier. A second host thread
// sends through it while the pump thread delivers results and opens and closes conversations;
// one lock guards it all and is never held across a gateway call or a host callback. A close
// takes the entry out and waits for the sends still inside their gateway call, so that no send
// of a closed login reaches a connection that later carries the same number.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>

#include "DTOSPTCP.h"
#include "QVTransaction.h"

struct FastTXEntry {
    struct Pending {
        TransDesc trans;
        unsigned long order;  // newest highest
    };
    ConversFastTXDesc desc{};
    std::unordered_map<TIDKey, Pending, TIDKeyHash> pending;
    unsigned long nextOrder = 0;
    int inFlight = 0;
};

namespace {

constexpr size_t kSlots = 1031;

std::mutex fastTxHashMutex;
std::condition_variable gSendsDrained;
// The entries of logged-in conversations, by socket; null until the library's initialisation.
std::unordered_map<unsigned long, FastTXHold>* conversFastTXHash = nullptr;
// Entries taken out by a close, kept with their pending transactions until the conversation ends.
std::unordered_map<unsigned long, FastTXHold>* gRetired = nullptr;
// The entry this thread (fibre) is sending on and how many of its sends are in flight: a close
// running below one of them (inside its gateway call) does not wait for it.
struct SendingHere {
    const FastTXEntry* entry;
    int inFlight;
};
SendingHere& Sending() { return qvthread::CallOwn<SendingHere>(); }

int InFlightHere(const FastTXEntry* e) {
    const SendingHere& here = Sending();
    return e == here.entry ? here.inFlight : 0;
}

std::shared_mutex gDictionaryUse;
unsigned long gLastSerial = 0;

FastTXEntry* Find(unsigned long socket) {
    if (conversFastTXHash == nullptr) return nullptr;
    const auto it = conversFastTXHash->find(socket);
    return it != conversFastTXHash->end() ? it->second.get() : nullptr;
}

// Takes the entry out of the table and waits until no other thread is inside a send on it. A
// send waiting for a full socket is told to give up, again at every slice, since one may reach
// its wait only after being told; the transport's lock is never taken with this one held, nor the
// class dispatcher's held while waiting. The store's lock is held again on return.
FastTXHold TakeEntry(unsigned long socket, std::unique_lock<std::mutex>& lock) {
    if (conversFastTXHash == nullptr) return nullptr;
    const auto it = conversFastTXHash->find(socket);
    if (it == conversFastTXHash->end()) return nullptr;
    FastTXHold e = std::move(it->second);
    conversFastTXHash->erase(it);
    const auto drained = [&] { return e->inFlight <= InFlightHere(e.get()); };
    if (drained()) return e;
    {
        // A send ends by delivering its request to the library's class handlers, whose lock this
        // call may hold (a close inside a callback): no lock of ours is held while waiting for it.
        qvthread::CallLocksLetGo letGo;
        while (!drained()) {
            lock.unlock();
            DTCancelSend_xQVAPI(static_cast<DTDWORD>(socket));
            lock.lock();
            gSendsDrained.wait_for(lock, std::chrono::milliseconds(20), drained);
        }
        // Taken again without the store's lock, which a send takes inside the handlers' lock.
        lock.unlock();
    }
    lock.lock();
    return e;
}

void TraceNotFound(const SIB_TRANSIDRec& tid) {
    QVTrace(QVSource_API, QVLevel_Error, "Internal error: UninstallTransDesc: handler not found:");
    SIB_TRANSIDRec copy = tid;
    DumpTID(&copy);
}

}  // namespace

int ConversFastTXHashCreate() {
    std::lock_guard<std::mutex> lock(fastTxHashMutex);
    if (conversFastTXHash != nullptr) return 0;
    auto* table = new (std::nothrow) std::unordered_map<unsigned long, FastTXHold>;
    auto* retired = new (std::nothrow) std::unordered_map<unsigned long, FastTXHold>;
    if (table == nullptr || retired == nullptr) {
        delete table;
        delete retired;
        return 1;
    }
    try {
        table->reserve(kSlots);
    } catch (const std::bad_alloc&) {
    }
    conversFastTXHash = table;
    gRetired = retired;
    return 0;
}

namespace {

// The seven fields that the store keeps of a conversation, either way.
template <typename From, typename To>
void CopyKeptFields(const From& from, To& to) {
    to.SocketID = from.SocketID;
    to.OSID = from.OSID;
    to.ServiceID = from.ServiceID;
    to.ClientID = from.ClientID;
    to.ChannelID = from.ChannelID;
    to.send = from.send;
    to.Stype = from.Stype;
}

}  // namespace

void Convers2FastTXConvers(const ConversDesc* from, ConversFastTXDesc* to) { CopyKeptFields(*from, *to); }

void FastTXConvers2Convers(const ConversFastTXDesc* from, ConversDesc* to) {
    CopyKeptFields(*from, *to);
    to->IXOLayer = 2;
}

int UpdateConversFastTXHash(long socket, ConversDesc* convers, int remove) {
    const auto key = static_cast<unsigned long>(socket);
    std::unique_lock<std::mutex> lock(fastTxHashMutex);
    if (conversFastTXHash == nullptr || convers == nullptr) return 1;
    if (remove != 0) {
        TakeEntry(key, lock);
        return 0;
    }
    FastTXEntry* e = Find(key);
    if (e == nullptr) {
        try {
            auto made = std::make_shared<FastTXEntry>();
            made->desc.SocketID = key;
            made->desc.Serial = ++gLastSerial;
            e = made.get();
            conversFastTXHash->emplace(key, std::move(made));
        } catch (const std::bad_alloc&) {
            return 1;
        }
    }
    Convers2FastTXConvers(convers, &e->desc);
    return 0;
}

int GetConversFastTXHash(long socket, ConversFastTXDesc* copy) {
    std::lock_guard<std::mutex> lock(fastTxHashMutex);
    const FastTXEntry* e = Find(static_cast<unsigned long>(socket));
    if (e == nullptr) return 1;
    if (copy != nullptr) {
        *copy = e->desc;
        copy->TransactionNum = static_cast<int>(e->pending.size());
    }
    return 0;
}

int InstallFastTXTransDesc(long socket, const TransDesc* trans, FastTXHold* hold, unsigned long serial) {
    if (trans == nullptr) return 1;
    std::lock_guard<std::mutex> lock(fastTxHashMutex);
    if (conversFastTXHash == nullptr) return 1;
    const auto it = conversFastTXHash->find(static_cast<unsigned long>(socket));
    if (it == conversFastTXHash->end()) return 1;
    FastTXEntry& e = *it->second;
    if (serial != 0 && e.desc.Serial != serial) return 1;
    try {
        if (!e.pending.try_emplace(TIDKey(trans->TID), FastTXEntry::Pending{*trans, e.nextOrder}).second) return 3;
    } catch (const std::bad_alloc&) {
        return 2;
    }
    e.nextOrder++;
    if (hold != nullptr) {
        *hold = it->second;
        e.inFlight++;
        if (SendingHere& here = Sending(); here.entry == nullptr || here.entry == &e) {
            here.entry = &e;
            here.inFlight++;
        }
    }
    return 0;
}

void EndFastTXSend(FastTXHold* hold, const SIB_TRANSIDRec* failedTID) {
    if (hold == nullptr || *hold == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(fastTxHashMutex);
        FastTXEntry& e = **hold;
        if (failedTID != nullptr) e.pending.erase(TIDKey(*failedTID));
        e.inFlight--;
        if (SendingHere& here = Sending(); here.entry == &e && --here.inFlight == 0) here.entry = nullptr;
    }
    gSendsDrained.notify_all();
    hold->reset();
}

int UninstallFastTXTransDesc(long socket, const SIB_TRANSIDRec* TID, TransDesc* old) {
    {
        std::lock_guard<std::mutex> lock(fastTxHashMutex);
        FastTXEntry* e = Find(static_cast<unsigned long>(socket));
        if (e == nullptr) return 1;
        auto it = e->pending.end();
        if (TID != nullptr) {
            it = e->pending.find(TIDKey(*TID));
        } else {
            it = std::max_element(e->pending.begin(), e->pending.end(),
                                  [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        }
        if (it != e->pending.end()) {
            if (old != nullptr) *old = it->second.trans;
            e->pending.erase(it);
            return 0;
        }
        if (TID == nullptr) return 1;
    }
    TraceNotFound(*TID);
    return 1;
}

void OpenConversFastTX(unsigned long socket) {
    ConversDesc* c = GetConversDesc(socket, nullptr, "OpenConversFastTX");
    if (c == nullptr || c->IsDestroying || c->Completed != 1 || c->IXOLayer < 2) return;
    UpdateConversFastTXHash(static_cast<long>(socket), c, 0);
}

void RetireConversFastTX(unsigned long socket) {
    std::unique_lock<std::mutex> lock(fastTxHashMutex);
    FastTXHold e = TakeEntry(socket, lock);
    if (e == nullptr) return;
    try {
        FastTXHold& kept = (*gRetired)[socket];
        if (kept != nullptr) {
            // An earlier close of this conversation was refused and its entry is still kept: both
            // sets stay, the earlier one counted older, so that each transaction gets its closed
            // result. The later entry is the one kept: a send on it still inside its gateway call
            // (this close runs below it) takes its failed transaction out of what is kept.
            for (auto& [key, p] : e->pending) p.order += kept->nextOrder;
            e->nextOrder += kept->nextOrder;
            try {
                for (const auto& [key, p] : kept->pending) e->pending.try_emplace(key, p);
            } catch (const std::bad_alloc&) {
                // Without room, the rest of the earlier set ends without its closed result.
            }
        }
        kept = std::move(e);
    } catch (const std::bad_alloc&) {
        // Without room to keep them, the pending transactions end without their closed result.
    }
}

std::vector<TransDesc> TakeFastTransactions(unsigned long socket) {
    std::vector<FastTXEntry::Pending> all;
    {
        std::unique_lock<std::mutex> lock(fastTxHashMutex);
        FastTXHold live = TakeEntry(socket, lock);
        FastTXHold retired;
        if (gRetired != nullptr) {
            if (const auto it = gRetired->find(socket); it != gRetired->end()) {
                retired = std::move(it->second);
                gRetired->erase(it);
            }
        }
        for (FastTXEntry* e : {live.get(), retired.get()}) {
            if (e == nullptr) continue;
            for (auto& [key, p] : e->pending) all.push_back(p);
            e->pending.clear();
        }
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.order > b.order; });
    std::vector<TransDesc> out;
    out.reserve(all.size());
    for (const auto& p : all) out.push_back(p.trans);
    return out;
}

std::shared_lock<std::shared_mutex> LockDictionaryForSend() { return std::shared_lock<std::shared_mutex>(gDictionaryUse); }

DictionaryExtendGuard::DictionaryExtendGuard() : owns_(gDictionaryUse.try_lock()) {}

DictionaryExtendGuard::~DictionaryExtendGuard() {
    if (owns_) gDictionaryUse.unlock();
}
