// Transactions inside the library: the identifier sequence, the locked store of the two fast
// transaction classes (which a second host thread may send while the pump thread runs), the
// guard that keeps the API dictionary in place while such a send reads it, and the hooks by
// which the life of a conversation reaches the store.
#ifndef QVAPI_QVTRANSACTION_H
#define QVAPI_QVTRANSACTION_H

#include <ctime>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "QVApiInternal.h"
#include "QVRegistry.h"
#include "QVThreadOwn.h"

// The field-check refusals, which a send reports as -40.
inline constexpr long kFieldCheckFirstCode = 72754407;
inline constexpr long kFieldCheckLastCode = 72754412;
inline bool IsFieldCheckCode(long rc) { return rc >= kFieldCheckFirstCode && rc <= kFieldCheckLastCode; }

// At the library's initialisation, on the thread that makes it: the fast store, and the calendar
// origin of identifiers, whose first computation reads the time zone (which no other thread may
// do meanwhile).
void InitTransactions();
// Issues an identifier for the conversation (any thread).
long _QVMakeTransactionID(long ConversationID, QVTransactionID* TransactionID);
// A bad argument of a public call (any thread): the Error line "<call>: <what>, refused", which
// the default threshold lets through, and QVInvalidArgument.
long RefuseArgument(const char* call, const char* what);
// The arguments of a send, checked before anything is looked up: 0, or QVInvalidArgument (with
// its line) for a null object or identifier or an action outside 0 to 3. Inline: every send asks.
long RefuseSendArguments(const QVTransactionID* TransID, long Action, const void* MarketObject);
inline long CheckSendArguments(const QVTransactionID* TransID, long Action, const void* MarketObject) {
    if (MarketObject != nullptr && TransID != nullptr && Action >= QVEntityADD && Action <= QVEntityKIL) return 0;
    return RefuseSendArguments(TransID, Action, MarketObject);
}
// Test seam: the wall clock of the identifier sequence; null restores time().
using QVTransactionClock = time_t (*)(void);
void QVSetTransactionClockForTest(QVTransactionClock clock);

// The conversation fields that a fast send needs, as the store keeps them.
struct ConversFastTXDesc {
    unsigned long SocketID;
    unsigned long OSID;
    unsigned long ServiceID;
    unsigned long ClientID;
    unsigned long ChannelID;
    unsigned long send;
    GC_SERVICETYPEEnum Stype;
    int TransactionNum;  // pending fast transactions of the conversation
    unsigned long Serial;  // which entry: a later login on the same socket has another
};

// One conversation's entry; opaque outside the store. A send holds it from the recording of its
// descriptor until its gateway call has returned, so that a close can wait for it.
struct FastTXEntry;
using FastTXHold = std::shared_ptr<FastTXEntry>;

// Each operation takes the store's lock itself; 0 is success, 1 failure unless told otherwise.
int ConversFastTXHashCreate();
int UpdateConversFastTXHash(long socket, ConversDesc* convers, int remove);
int GetConversFastTXHash(long socket, ConversFastTXDesc* copy);
// Records a pending descriptor: 0; 1 no entry (or, with serial, not the entry of that serial: the
// conversation's login changed since its copy was taken); 2 no memory; 3 the identifier is
// already pending. With hold, the send is counted in flight until EndFastTXSend.
int InstallFastTXTransDesc(long socket, const TransDesc* trans, FastTXHold* hold = nullptr,
                           unsigned long serial = 0);
int UninstallFastTXTransDesc(long socket, const SIB_TRANSIDRec* TID, TransDesc* old);
// Ends a send counted in flight; failedTID (when given) takes its descriptor back off the entry.
void EndFastTXSend(FastTXHold* hold, const SIB_TRANSIDRec* failedTID);
void Convers2FastTXConvers(const ConversDesc* from, ConversFastTXDesc* to);
void FastTXConvers2Convers(const ConversFastTXDesc* from, ConversDesc* to);
int DTIsClassID_xQVAPI(long ClassID);

// The life of a conversation: the entry is made when a layer-2 login has been reported to the
// host; a close takes it out of the store before the socket goes (waiting for sends in flight),
// and the conversation's end completes its pending fast transactions like the others.
void OpenConversFastTX(unsigned long socket);
void RetireConversFastTX(unsigned long socket);
// The pending fast transactions of an ending conversation, newest first, taken off the store.
std::vector<TransDesc> TakeFastTransactions(unsigned long socket);

// A conversation that ends inside a send's gateway call (the failed send broke the connection)
// gives that transaction no closed result: the send gives its one outcome itself once the call has
// returned. True when the transaction is such a send of this thread, which then owns the outcome.
bool HoldClosedResultOfSendInFlight(unsigned long socket, const TransDesc& trans);

// The sends of this thread (on Windows, fibre: a host may move a fibre to another thread inside a
// callback) inside their gateway call, innermost first (a host callback run below one may send
// again). A conversation ending below a send hands the send its descriptor.
class SendInFlight {
  public:
    SendInFlight(unsigned long socket, const SIB_TRANSIDRec& tid)
        : socket_(socket), tid_(tid), outer_(Innermost()) {
        Innermost() = this;
    }
    ~SendInFlight() { Innermost() = outer_; }
    SendInFlight(const SendInFlight&) = delete;
    SendInFlight& operator=(const SendInFlight&) = delete;

    static bool Hold(unsigned long socket, const TransDesc& trans) {
        for (SendInFlight* s = Innermost(); s != nullptr; s = s->outer_) {
            if (s->closed_ || s->socket_ != socket || !(TIDKey(s->tid_) == TIDKey(trans.TID))) continue;
            s->closed_ = true;
            s->taken_ = trans;
            return true;
        }
        return false;
    }
    // The conversation ended below the send and took its descriptor off.
    bool Closed() const { return closed_; }
    const TransDesc& Taken() const { return taken_; }

  private:
    struct Chain {
        SendInFlight* innermost;
    };
    static SendInFlight*& Innermost() { return qvthread::CallOwn<Chain>().innermost; }
    unsigned long socket_;
    SIB_TRANSIDRec tid_;
    SendInFlight* outer_;
    bool closed_ = false;
    TransDesc taken_{};
};

// Fast sends read the API dictionary from another thread: a send holds this from its class
// lookup to the end of its gateway call; an extension waits for none of them and is refused
// while one is in flight.
std::shared_lock<std::shared_mutex> LockDictionaryForSend();
class DictionaryExtendGuard {
  public:
    DictionaryExtendGuard();
    ~DictionaryExtendGuard();
    DictionaryExtendGuard(const DictionaryExtendGuard&) = delete;
    DictionaryExtendGuard& operator=(const DictionaryExtendGuard&) = delete;
    bool Owns() const { return owns_; }

  private:
    bool owns_;
};

#endif
