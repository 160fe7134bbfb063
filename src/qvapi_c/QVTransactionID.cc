// Transaction identifiers: the conversation's three ids, the second of making and a sequence
// number within that second shared by every conversation of the process. Any thread may make
// one while the pump thread runs: the conversation's ids come from the registry's locked copy,
// the sequence is under its own lock.
#include <mutex>

#include "QVDual.h"
#include "QVTransaction.h"
#include "SKTime.h"

namespace {

constexpr unsigned long kMaxClientID = 65535;
constexpr unsigned long kMaxPerSecond = 65535;

std::mutex TID_Mutex;
// The second of the last identifier and its sequence number.
time_t gLastSecond = 0;
unsigned long gSequence = 0;

time_t WallClock() { return time(nullptr); }
std::atomic<QVTransactionClock> gClock{WallClock};

}  // namespace

void InitTransactions() {
    ConversFastTXHashCreate();
    SKTT2TDate(time(nullptr));
}

void QVSetTransactionClockForTest(QVTransactionClock clock) { gClock.store(clock != nullptr ? clock : WallClock); }

long _QVMakeTransactionID(long ConversationID, QVTransactionID* TransactionID) {
    ConversIds ids{};
    if (!CopyConversIds(static_cast<unsigned long>(ConversationID), &ids)) return QVInvalidConvIdError;
    if (ids.ClientID > kMaxClientID) return QVInvalidCID;
    if (TransactionID == nullptr) return 0;
    TransactionID->BusinessServiceID = ids.OSID;
    TransactionID->ClientServiceID = ids.ServiceID;
    TransactionID->ClientID = ids.ClientID;
    std::lock_guard<std::mutex> lock(TID_Mutex);
    const time_t now = gClock.load()();
    // A clock stepped back (or still in the last second) continues the last second's sequence:
    // an identifier is never issued twice in the process.
    const time_t second = now > gLastSecond ? now : gLastSecond;
    const unsigned long next = now > gLastSecond ? 1 : gSequence + 1;
    if (next > kMaxPerSecond) return QVInternalError;
    gLastSecond = second;
    gSequence = next;
    TransactionID->TimeStamp[0] = static_cast<unsigned long>(SKTT2TDate(second));
    TransactionID->TimeStamp[1] = next;
    return 0;
}

long RefuseArgument(const char* call, const char* what) {
    QVTrace(QVSource_API, QVLevel_Error, "%s: %s, refused", call, what);
    return QVInvalidArgument;
}

long RefuseSendArguments(const QVTransactionID* TransID, long Action, const void* MarketObject) {
    const char* call = "QVSendTransactionExt";
    if (MarketObject == nullptr) return RefuseArgument(call, "null MarketObject");
    if (TransID == nullptr) return RefuseArgument(call, "null TransID");
    if (IXOtoSIB_QVClassActionEnum(Action, nullptr) != 0) {
        QVTrace(QVSource_API, QVLevel_Error, "%s: Action %ld is none of 0 to 3, refused", call, Action);
        return QVInvalidArgument;
    }
    return 0;
}

extern "C" {

long QVMakeTransactionIDExt(long ConversationID, unsigned long ClassID, QVTransactionID* TransactionID) {
    QVFrameIn("--> %s(%d, %d, %x)", "QVMakeTransactionIDExt", static_cast<int>(ConversationID),
              static_cast<int>(ClassID), Hex(TransactionID));
    if (!IsLibraryStarted()) return QVInitError;
    // Unlike QVMakeTransactionID's answer of 0, which a host could take for an identifier made.
    const long rc = TransactionID == nullptr
                        ? RefuseArgument("QVMakeTransactionIDExt", "null TransactionID")
                        : _QVMakeTransactionID(VoskRouteClass(ConversationID, ClassID), TransactionID);
    QVFrameOut("QVMakeTransactionIDExt", rc);
    return rc;
}

long QVMakeTransactionID(long ConversationID, QVTransactionID* TransactionID) {
    QVFrameIn("--> %s(%d, %x)", "QVMakeTransactionID", static_cast<int>(ConversationID), Hex(TransactionID));
    long rc = VoskRefuse(ConversationID,
                         "QVMakeTransactionID: cannot manage VOSK ConversationID, use QVMakeTransactionIDExt instead.");
    if (rc == 0) rc = _QVMakeTransactionID(ConversationID, TransactionID);
    QVFrameOut("QVMakeTransactionID", rc);
    return rc;
}

}  // extern "C"
