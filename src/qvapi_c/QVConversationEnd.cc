// The end of a conversation, closed by the host or lost by the network, and the market
// information that completes the open of a layer-1 conversation. Each host callback may close the
// conversation or shut the library down: after each one the record is looked up again by its
// socket, and nothing of a record that is gone is touched.
#include <cstring>
#include <utility>

#include "QVConversation.h"
#include "QVDual.h"
#include "QVManagers.h"
#include "QVTransaction.h"
#include "TCPSys.h"

namespace {

// What the broken callback receives: closed only while the host's close sends its requests.
QVBrokenTypeEnum gCurrentBrokenType = QVConnectionLost;

ConversDesc* Find(unsigned long socket, const char* caller) { return GetConversDesc(socket, nullptr, caller); }

// One stop notice to each extended subscription at layer 2, oldest first.
void NotifySubscriptionsBroken(unsigned long socket) {
    for (;;) {
        ConversDesc* c = Find(socket, "SocketHandler");
        if (c == nullptr) return;
        SubscrDesc s{};
        if (UninstallFirstSubscrDesc(&c->SubscriptionList, &s) == 0) return;
        if (s.NotifyProcExt == nullptr || s.IXOLayer <= 1) continue;
        QVNotifySubscribeResStruct res{};
        res.ClassID = static_cast<unsigned long>(s.classID);
        res.TimeStamp[0] = s.TimeStamp.DateTime;
        res.TimeStamp[1] = s.TimeStamp.Prog;
        res.SubscriptionID = s.SubscribeID;
        const int n = QVFrameCall("NOTIFY_PROC_EXT", reinterpret_cast<const void*>(s.NotifyProcExt), "(%d %d %d)",
                                  static_cast<int>(socket), static_cast<int>(s.ReqID), QVConnectionBroken);
        s.NotifyProcExt(static_cast<long>(socket), static_cast<unsigned long>(s.ReqID), QVConnectionBroken, &res);
        QVFrameReturn("NOTIFY_PROC_EXT", n);
    }
}

// The end of a conversation whose channel the gateway took away, while its close runs: the
// cause its socket's record held when the end began (the socket may have broken with its
// channel), taken before the close that may let the record go.
struct ChannelEnd {
    unsigned long socket = 0;
    qvtcp::Loss loss{};
};
ChannelEnd gChannelEnd;

// One line at Warning level, as for a failed connect: which conversation was lost, and why.
void TraceLoss(unsigned long socket) {
    qvtcp::Loss loss = qvtcp::TakeLoss(static_cast<DTDWORD>(GetTCPProtocol()), static_cast<DTDWORD>(socket));
    const bool channel = gChannelEnd.socket == socket && socket != 0;
    if (channel) loss = qvtcp::KeptLoss(std::exchange(gChannelEnd, ChannelEnd{}).loss, loss);
    const int conv = static_cast<int>(socket);
    switch (loss.kind) {
        case qvtcp::LossKind::PeerClosed:
            QVTrace(QVSource_API, QVLevel_Warning, "Conversation %d lost: the gateway closed the connection", conv);
            return;
        case qvtcp::LossKind::Reset:
            QVTrace(QVSource_API, QVLevel_Warning, "Conversation %d lost: the connection was reset", conv);
            return;
        case qvtcp::LossKind::SocketError:
            QVTrace(QVSource_API, QVLevel_Warning, "Conversation %d lost: %s", conv, std::strerror(loss.err));
            return;
        case qvtcp::LossKind::KeepAlive:
            QVTrace(QVSource_API, QVLevel_Warning, "Conversation %d lost: nothing from the gateway for %ld s (keep-alive time-out)",
                    conv, loss.seconds);
            return;
        case qvtcp::LossKind::None:
            QVTrace(QVSource_API, QVLevel_Warning, "Conversation %d lost: %s", conv,
                    channel ? "the gateway closed its channel" : "the connection broke");
            return;
    }
}

}  // namespace

void ReportTransactionClosed(unsigned long socket, const TransDesc& t) {
    QVSendTransactionResStruct res{};
    res.TransactionStatus = QVTransConversationClosed;
    res.MarketReasonCode = -1;
    res.ClassID = static_cast<unsigned long>(t.classID);
    M30toIXO_TID(&res.TransactionID, &t.TID);
    if (t.ResProcExt != nullptr) {
        const int n = QVFrameCall("TRANS_RES_PROC_EXT", reinterpret_cast<const void*>(t.ResProcExt), "(%d %lu %d)",
                                  static_cast<int>(socket), t.ReqID, static_cast<int>(res.TransactionStatus));
        t.ResProcExt(static_cast<long>(socket), t.ReqID, &res);
        QVFrameReturn("TRANS_RES_PROC_EXT", n);
    } else if (t.ResProc != nullptr) {
        t.ResProc(static_cast<long>(socket), &res);
    }
}

// Each pending transaction is told that its conversation closed, newest first, so that the host
// does not wait for an answer that cannot come: the fast ones, then the others.
void CompletePendingTransactions(unsigned long socket) {
    for (const TransDesc& t : TakeFastTransactions(socket))
        if (!HoldClosedResultOfSendInFlight(socket, t)) ReportTransactionClosed(socket, t);
    for (;;) {
        ConversDesc* c = Find(socket, "CompletePendingTransactions");
        if (c == nullptr) return;
        TransDesc t{};
        if (UninstallTransDesc(c, nullptr, &t) == 0) return;
        if (!HoldClosedResultOfSendInFlight(socket, t)) ReportTransactionClosed(socket, t);
    }
}

bool TracedCallBrokenProc(unsigned long socket, QVBrokenTypeEnum btype) {
    ConversDesc* c = Find(socket, "TracedCallBrokenProc");
    if (c == nullptr || c->BrokenProc == nullptr || c->Completed != 1) return false;
    QVNotifyBrokenProc proc = c->BrokenProc;
    c->BrokenProc = nullptr;
    const int n = QVFrameCall("CONV_BROKEN_PROC", reinterpret_cast<const void*>(proc), "(%d %d)",
                              static_cast<int>(socket), static_cast<int>(btype));
    EnterBrokenCallback();
    proc(static_cast<long>(socket), btype);
    QVFrameReturn("CONV_BROKEN_PROC", n);
    return true;
}

void CompleteConversation(unsigned long socket, QVBrokenTypeEnum btype) {
    ConversDesc* c = Find(socket, "SocketHandler");
    if (c == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Internal Error: SocketHandler: socket not found %d",
                static_cast<int>(socket));
        return;
    }
    if (c->IsDestroying) return;
    if (c->ByService) {
        // A lookup lost before it answered still owes the host its one open result.
        c->IsDestroying = 1;
        if (c->OpenProc != nullptr) CallUserOpenProc(socket, QVGenericError);
        DeleteConversDesc(socket, "SocketHandler");
        return;
    }
    c->IsDestroying = 1;
    if (btype == QVConnectionLost) TraceLoss(socket);
    CompletePendingTransactions(socket);
    NotifySubscriptionsBroken(socket);
    const bool called = TracedCallBrokenProc(socket, btype);
    c = Find(socket, "SocketHandler");
    if (c != nullptr && c->OpenProc != nullptr && c->Completed == 0) CallUserOpenProc(socket, QVGenericError);
    DeleteConversDesc(socket, "SocketHandler");
    if (called) LeaveBrokenCallback();
    // An end nested in another's broken callback leaves the shutdown to the outermost.
    if (TakeDeferredShutdown()) QVShutdown();
}

namespace {

// The gateway took a channel away (its close-channel request, or a channel the transport found
// broken): a layer-2 conversation carries its login and then all its requests and answers on its
// one channel, so when that one goes it can carry nothing more, and the socket is closed: the
// deletion of the socket that the close brings back completes the conversation. Logged in, it ends
// as a lost connection (pending transactions closed, the broken callback); with its login still
// unanswered, even when the answer came in the block that closed the channel and waits behind its
// close, the open ends as a failed login (the open callback's code for a conversation that closed
// before its open completed, no broken callback), never as an open conversation that carries
// nothing. From then on its requests answer -15. Only the engine's own deletion counts
// (EntityDEL): the echo of the library's own channel closes (EntityKIL) is not a loss.
void EndOnChannelGone(const GC_CHANNELRec& ch) {
    const unsigned long socket = ch.SocketID;
    ConversDesc* c = LookUpConversDesc(socket);
    if (c == nullptr || c->IsDestroying || c->IsClosing || c->IXOLayer < 2 || c->ChannelID != ch.ChannelID) return;
    const GC_SERVICETYPEEnum stype = c->Stype;
    c->IsClosing = 1;
    // No fast send may reach the socket once its end has begun.
    RetireConversFastTX(socket);
    const QVBrokenTypeEnum before = gCurrentBrokenType;
    gCurrentBrokenType = QVConnectionLost;
    const ChannelEnd outer =
        std::exchange(gChannelEnd, ChannelEnd{socket, qvtcp::TakeLoss(static_cast<DTDWORD>(GetTCPProtocol()),
                                                                      static_cast<DTDWORD>(socket))});
    DistruggiSocket(socket, stype);
    gCurrentBrokenType = before;
    // A close the gateway refused leaves the record: it ends here all the same.
    if ((c = LookUpConversDesc(socket)) != nullptr && c->IsDestroying == 0) {
        c->IsClosing = 0;
        CompleteConversation(socket, QVConnectionLost);
    }
    gChannelEnd = outer;
}

}  // namespace

long HandleSocket(EntityAction eAction, long entityID, void* entity) {
    if (entity == nullptr || (eAction != EntityDEL && eAction != EntityKIL)) return 0;
    if (entityID == GC_CHANNEL_ID) {
        if (eAction == EntityDEL) EndOnChannelGone(*static_cast<const GC_CHANNELRec*>(entity));
        return 0;
    }
    CompleteConversation(static_cast<const GC_SOCKETRec*>(entity)->SocketID, gCurrentBrokenType);
    return 0;
}

long _QVCloseConversation(long ConversationID) {
    if (!IsLibraryStarted()) return QVInitError;
    const auto socket = static_cast<unsigned long>(ConversationID);
    ConversDesc* c = Find(socket, "QVCloseConversation");
    if (c == nullptr) return QVInvalidConvIdError;
    if (c->IsDestroying || c->IsClosing) return QVCloseError;
    const unsigned long channel = c->ChannelID;
    const GC_SERVICETYPEEnum stype = c->Stype;
    // Marked before any transport call: each of their trace lines runs host code, and a close of
    // this conversation asked for there is refused instead of freeing what this one still uses.
    c->IsClosing = 1;
    const QVBrokenTypeEnum before = gCurrentBrokenType;
    gCurrentBrokenType = QVConnectionClosed;
    // No fast send may reach the socket once its close has begun.
    RetireConversFastTX(socket);
    DistruggiChan(socket, channel, stype);
    long r = 0;
    if ((c = Find(socket, "QVCloseConversation")) != nullptr) {
        r = DistruggiSocket(socket, stype);
        // A refused socket request leaves the conversation as it was, closable again.
        if ((c = Find(socket, "QVCloseConversation")) != nullptr) c->IsClosing = 0;
    }
    gCurrentBrokenType = before;
    return r != 0 ? QVInternalError : 0;
}

long QVCloseConversationOnVoskConnLostEvt(long ConversationID) { return _QVCloseConversation(ConversationID); }

long HandleMarketInfo(EntityAction eAction, long entityID, void* entity, long keyID, LTUD* param2) {
    const unsigned long socket = param2 != nullptr ? static_cast<unsigned long>(param2[0]) : 0;
    const long channel = param2 != nullptr ? param2[1] : 0;
    QVTraceEntity(eAction, 3, static_cast<long>(socket), channel, GetModuleSkel(), entityID, entity, keyID, nullptr);
    if (eAction != EntityADD || entity == nullptr) return 0;
    ConversDesc* c = Find(socket, "MarketInfoHandler");
    if (c == nullptr) {
        QVTrace(QVSource_API, QVLevel_Warning, "MarketInfoHandler: Socket Lost");
        return 0;
    }
    if (c->IXOLayer >= 2) {
        // Only a layer-1 login asks for the market information unsubscribed.
        QVTrace(QVSource_API, QVLevel_Error, "Internal error: MarketInfoHandler: new protocol message %d",
                static_cast<int>(socket));
        return 0;
    }
    // The conversation's open waits for the market information only at layer 1; a layer-2
    // conversation whose host subscribed to these classes just gets them as updates.
    const bool waiting = c->IXOLayer < 2 && c->KeyChecked == 0;
    if (entityID == MRK_SERVER_STATUS_ID) {
        const auto* st = static_cast<const MRK_SERVER_STATUSRec*>(entity);
        c->Service = st->MarketType;
        c->Environment = AsProduction() ? static_cast<NAM_ENVIRONMENTEnum>(1) : st->Environment;
        c->IsOXR = st->MarketType == 9 || st->MarketType == 43 ? 1 : 0;
        c->OKStatus = 1;
        const int service = c->Service, environment = c->Environment, oxr = c->IsOXR;
        // Each line may close the conversation: what follows looks the record up again.
        QVTrace(QVSource_API, QVLevel_Normal, "MarketInfoHandler: Market Status: %d %d %d %d", service, environment,
                environment != 0 && environment != 1 ? 1 : 0, oxr);
        if (oxr && st->ServerStatus <= 2 && waiting) {
            QVTrace(QVSource_API, QVLevel_Warning, "MarketInfoHandler: Server State Invalid for the moment");
            CallUserOpenProc(socket, QVInvalidServerStatus);
            if (Find(socket, "MarketInfoHandler") != nullptr) _QVCloseConversation(static_cast<long>(socket));
            return 0;
        }
    } else if (entityID == MRK_PREFS_ID) {
        const auto* pr = static_cast<const MRK_PREFSRec*>(entity);
        std::memcpy(c->AbiCode, pr->ABICode, sizeof c->AbiCode);
        c->AbiCode[sizeof c->AbiCode - 1] = '\0';
        c->MrkDate = pr->MarketDate;
        c->OKPrefs = 1;
        char abi[sizeof c->AbiCode];
        std::memcpy(abi, c->AbiCode, sizeof abi);
        QVTrace(QVSource_API, QVLevel_Normal, "MarketInfoHandler: Market Pref: %s %d", abi, static_cast<int>(pr->MarketDate));
    } else {
        return 0;
    }
    c = LookUpConversDesc(socket);
    if (c == nullptr || c->IsDestroying) return 0;
    if (waiting && c->KeyChecked == 0 && c->OKStatus && c->OKPrefs) {
        c->KeyChecked = 1;
        CallUserOpenProc(socket, 0);
    }
    return 0;
}

extern "C" long QVCloseConversation(long ConversationID) {
    QVFrameIn("--> %s(%d)", "QVCloseConversation", static_cast<int>(ConversationID));
    const long rc = OnPump("QVCloseConversation", [&] {
        long r = 0;
        if (!VoskCloseConversation(ConversationID, &r)) r = _QVCloseConversation(ConversationID);
        return r;
    });
    QVFrameOut("QVCloseConversation", rc);
    return rc;
}
