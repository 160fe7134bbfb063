// Transactions: the send of one market object to the gateway module with its pending descriptor,
// the status request, and the managers that hand the server's answers to the host. The fast
// classes keep their descriptors in the locked store and may be sent from a second host thread;
// every other class, and every answer, belongs to the pump thread.
#include <cstring>
#include <memory>
#include <new>

#include "GCEngine.h"
#include "QVDT.h"
#include "QVDual.h"
#include "QVManagers.h"
#include "QVStats.h"
#include "QVThreadOwn.h"
#include "QVTransaction.h"

namespace {

// What a direct send answers when its connection is gone (closed, or its socket failed).
constexpr long kDirectConnectionGone = -30;

constexpr size_t kMaskBytes = sizeof(MSK::mask);

// The envelope of a send: record, 32 mask bytes, object. One buffer per thread, grown to the
// largest class sent.
struct EnvelopeTag;
using EnvelopeBuffer = qvthread::ThreadBuffer<EnvelopeTag>;

SIB_TRANSIDRec ToWire(const QVTransactionID& id) {
    return SIB_TRANSIDRec{id.BusinessServiceID, id.ClientServiceID, id.ClientID, {id.TimeStamp[0], id.TimeStamp[1]}};
}

// The channel of a request: the conversation's channel, its send channel when that is 0.
unsigned long RequestChannel(const ConversDesc& c) { return c.ChannelID != 0 ? c.ChannelID : c.send; }

// The conversation a send goes on: for a fast class a record made from the store's copy (the
// store is the only thing a second thread may read) and the serial of the entry copied; else the
// conversation's own record.
ConversDesc* FindSendConversation(unsigned long socket, bool fast, ConversDesc* copy, unsigned long* serial) {
    if (!fast) return GetConversDesc(socket, nullptr, "QVSendTransactionExt");
    ConversFastTXDesc entry{};
    if (GetConversFastTXHash(static_cast<long>(socket), &entry) != 0) return nullptr;
    FastTXConvers2Convers(&entry, copy);
    *serial = entry.Serial;
    return copy;
}

// Records the pending descriptor before the send: in the store entry that was copied (not a later
// login's on the same socket), or in the conversation's own list.
long Record(ConversDesc* conv, bool fast, const TransDesc& trans, FastTXHold* hold, unsigned long serial) {
    if (fast) {
        switch (InstallFastTXTransDesc(static_cast<long>(conv->SocketID), &trans, hold, serial)) {
        case 0: return 0;
        case 1: return QVInvalidConvIdError;
        case 2: return QVMemoryFullError;
        default: return QVInternalError;
        }
    }
    if (FindTransDesc(conv, trans.TID) != nullptr) return QVInternalError;
    return InstallTransDesc(conv, &trans) != nullptr ? 0 : QVMemoryFullError;
}


long SendTransaction(unsigned long socket, const QVTransactionID& id, QVClassActionEnum Action,
                     unsigned long ClassID, unsigned long KeyID, void* MarketObject,
                     QVSendTransactionResProcExt ResProc, long ResClassRequired, QVMask Mask,
                     unsigned long ReqID, qv_tim_t t1) {
    const bool fast = QVDTIsClassID_xQVAPI(static_cast<long>(ClassID)) != 0;
    ConversDesc copy{};
    unsigned long serial = 0;
    ConversDesc* c = FindSendConversation(socket, fast, &copy, &serial);
    if (c == nullptr) return QVInvalidConvIdError;
    if (c->IXOLayer < 2) return QVInvalidRevision;
    if (id.BusinessServiceID != c->OSID || id.ClientServiceID != c->ServiceID || id.ClientID != c->ClientID)
        return QVInternalError;
    // The dictionary stays in place from the lookup to the end of the gateway's encoding.
    std::shared_lock<std::shared_mutex> dictionary;
    if (fast) dictionary = LockDictionaryForSend();
    ObjPtr obj = QVAPI_TS_SKFindObj(GetModuleSkel(), nullptr, static_cast<long>(ClassID));
    if (obj == nullptr) return QVInvalidClassIDError;
    const size_t objSize = static_cast<size_t>(obj->ObjSize);
    EnvelopeBuffer buffer(sizeof(GC_EXT_CLASS_TRANS_REQRec) + kMaskBytes + objSize);
    if (buffer.data() == nullptr) return QVMemoryFullError;

    GC_EXT_CLASS_TRANS_REQRec env{};
    env.SocketID = c->SocketID;
    env.ChannelID = RequestChannel(*c);
    env.SType = c->Stype;
    const unsigned long sendChannel = c->send;
    env.Flow = GC_OUTGOING;
    env.SIB.ClassID = ClassID;
    env.SIB.KeyID = KeyID;
    IXOtoSIB_QVClassActionEnum(Action, &env.SIB.CA);
    env.SIB.TID = ToWire(id);
    env.SIB.ResClassRequired = static_cast<unsigned long>(ResClassRequired);
    env.SIB.MaskedRequest = Mask != nullptr ? 1 : 0;
    env.SIB.ReqID = ReqID;
    char* p = buffer.data();
    std::memcpy(p, &env, sizeof env);
    p += sizeof env;
    if (Mask != nullptr) {
        std::memcpy(p, GetMaskArray(Mask), kMaskBytes);
        p += kMaskBytes;
    }
    std::memcpy(p, MarketObject, objSize);

    // Recorded before the send, so that an answer can never come before its request is known;
    // a send whose descriptor cannot be recorded sends nothing.
    const TransDesc trans{env.SIB.TID, static_cast<long>(ClassID), nullptr, ResProc, ReqID, t1};
    FastTXHold hold;
    if (long rc = Record(c, fast, trans, &hold, serial); rc != 0) return rc;
    long rc = 0;
    bool ended = false;  // the conversation ended inside the call
    {
        SendInFlight inFlight(socket, env.SIB.TID);
        rc = MyMLCallModule(kQVApiModuleID, kGatewayModuleID, EntityADD, GC_EXT_CLASS_TRANS_REQ_ID, buffer.data(), 0);
        if (fast) EndFastTXSend(&hold, rc == 0 ? nullptr : &env.SIB.TID);
        if (inFlight.Closed()) {
            // The conversation ended inside the call: one outcome only, the failure returned or,
            // for a transaction the gateway took, the closed result that its answer can no longer give.
            ended = true;
            if (rc == 0) ReportTransactionClosed(socket, inFlight.Taken());
        } else if (rc != 0) {
            // The failed send may have ended the conversation, or found its connection broken
            // (reported lost by the pump's next pass; a direct send says so with its -30): look
            // it up again.
            if (!fast) {
                ConversDesc* after = GetConversDesc(socket, nullptr, "QVSendTransactionExt");
                if (after != nullptr) UninstallTransDesc(after, &env.SIB.TID, nullptr);
                ended = after == nullptr || after->IsDestroying != 0 ||
                        DTGetConnectionStatus(static_cast<DTDWORD>(GCGetProtID(env.SType)),
                                              static_cast<DTDWORD>(socket)) == DT_CONN_BROKEN;
            } else {
                ConversFastTXDesc entry{};
                ended = rc == kDirectConnectionGone || GetConversFastTXHash(static_cast<long>(socket), &entry) != 0 ||
                        entry.Serial != serial;
            }
        }
    }
    // The send is no longer in flight: a close at the lines below completes the pending
    // transaction as any close does, with its closed result (held for the send, it had none).
    if (rc == 0) {
        QVTraceEntity(static_cast<EntityAction>(GetEntityActionFromSIB(env.SIB.CA)), 2, static_cast<long>(socket),
                      static_cast<long>(sendChannel), GetModuleSkel(), static_cast<long>(ClassID), MarketObject,
                      static_cast<long>(KeyID), nullptr);
        return 0;
    }
    if (IsFieldCheckCode(rc)) return QVMalformedObject;
    // A send that failed because its conversation broke meanwhile: the conversation is gone.
    return ended ? QVInvalidConvIdError : QVInternalError;
}

}  // namespace

namespace {

void TraceTID(const char* format, const QVTransactionID& id, unsigned long long us, bool withTime) {
    if (withTime)
        QVTrace(QVSource_API, QVLevel_Normal, format, static_cast<unsigned>(id.BusinessServiceID),
                static_cast<unsigned>(id.ClientServiceID), static_cast<unsigned>(id.ClientID),
                static_cast<unsigned>(id.TimeStamp[0]), static_cast<unsigned>(id.TimeStamp[1]), us);
    else
        QVTrace(QVSource_API, QVLevel_Normal, format, static_cast<unsigned>(id.BusinessServiceID),
                static_cast<unsigned>(id.ClientServiceID), static_cast<unsigned>(id.ClientID),
                static_cast<unsigned>(id.TimeStamp[0]), static_cast<unsigned>(id.TimeStamp[1]));
}

long _QVSendTransactionExt(long ConversationID, QVTransactionID* TransID, QVClassActionEnum Action,
                           unsigned long ClassID, unsigned long KeyID, void* MarketObject,
                           QVSendTransactionResProcExt ResProc, long ResClassRequired, QVMask Mask,
                           unsigned long ReqID) {
    if (!IsLibraryStarted()) return QVInitError;
    qv_tim_t t1 = 0;
    if (OP_TxRtt.load(std::memory_order_relaxed) != 0) {
        TraceTID("--> sending TX TID[%08X%08X%08X%08X%08X]", *TransID, 0, false);
        TIM_MARK(&t1);
    }
    return SendTransaction(static_cast<unsigned long>(ConversationID), *TransID, Action, ClassID, KeyID, MarketObject,
                           ResProc, ResClassRequired, Mask, ReqID, t1);
}

long _QVQueryTransactionStatus(long ConversationID, unsigned long ReqID, QVTransactionID* TransID,
                               QVQueryTransStatusProc ResProc, long ResClassRequired) {
    if (!IsLibraryStarted()) return QVInitError;
    if (TransID == nullptr) return QVInvalidArgument;
    const auto socket = static_cast<unsigned long>(ConversationID);
    const ConversDesc* c = GetConversDesc(socket, nullptr, "QVQueryTransactionStatus");
    if (c == nullptr) return QVInvalidConvIdError;
    if (c->IXOLayer < 2) return QVInvalidRevision;
    GC_TRANS_STATUS_REQRec req{};
    req.SocketID = socket;
    req.ChannelID = RequestChannel(*c);
    req.SType = c->Stype;
    req.Flow = GC_OUTGOING;
    req.SIB.TID = ToWire(*TransID);
    req.SIB.ResClassRequired = static_cast<unsigned long>(ResClassRequired);
    req.SIB.ReqID = ReqID;
    if (MyMLCallModule(kQVApiModuleID, kGatewayModuleID, EntityADD, GC_TRANS_STATUS_REQ_ID, &req, 0) != 0)
        return QVInternalError;
    // The send may have ended the conversation: its answer would find nobody to tell.
    ConversDesc* after = GetConversDesc(socket, nullptr, "QVQueryTransactionStatus");
    if (after == nullptr) return QVInvalidConvIdError;
    const TransStatusDesc pending{req.SIB.TID, 0, ResProc, ReqID};
    return InstallTransStatusDesc(&after->TransStatusList, &pending) == 0 ? 0 : QVMemoryFullError;
}

// The socket of an answer: element 0 of the second parameter part, or of the first without one.
unsigned long AnswerSocket(const LTUD* param1, const LTUD* param2) {
    if (param2 != nullptr) return static_cast<unsigned long>(param2[0]);
    return param1 != nullptr ? static_cast<unsigned long>(param1[0]) : 0;
}

// The answer's object, decoded behind the envelope record, when it has a result class.
template <typename Env>
void* ResultObject(void* entity) {
    return static_cast<Env*>(entity)->SIB.ResClassID != 0 ? static_cast<Env*>(entity) + 1 : nullptr;
}

void DeliverResult(unsigned long socket, const QVTransactionID& id, const SIB_CLASS_TRANS_RESRec& sib, void* object,
                   const TransDesc& desc) {
    QVSendTransactionResStruct res{};
    res.TransactionStatus = static_cast<QVSendTransactionStatusEnum>(sib.Result);
    res.MarketReasonCode = sib.ReasonCode;
    res.ClassID = sib.ClassID;
    res.KeyID = sib.KeyID;
    SIBtoIXO_QVClassActionEnum(sib.CA, &res.EntityAction);
    res.TransactionID = id;
    res.TimeStamp[0] = sib.TS.DateTime;
    res.TimeStamp[1] = sib.TS.Prog;
    res.ResultClassID = static_cast<long>(sib.ResClassID);
    res.ResultObject = object;
    if (OP_TxRtt.load(std::memory_order_relaxed) != 0) {
        qv_tim_t now = 0;
        TIM_MARK(&now);
        TraceTID("<-- closing TX TID[%08X%08X%08X%08X%08X] - US[%10llu]", res.TransactionID,
                 static_cast<unsigned long long>(TIM_DIFF(desc.t1, now) / 1000), true);
    }
    const QVTransactionID& t = res.TransactionID;
    if (desc.ResProc != nullptr) {
        const int n = QVFrameCall("TRANSACTION_RES_PROC", reinterpret_cast<const void*>(desc.ResProc),
                                  "(%d (%d %d %d %d %d %d %d %d))", static_cast<int>(socket),
                                  static_cast<int>(res.ClassID), static_cast<int>(res.KeyID), res.EntityAction,
                                  static_cast<int>(t.BusinessServiceID), static_cast<int>(t.ClientServiceID),
                                  static_cast<int>(t.ClientID), static_cast<int>(t.TimeStamp[0]),
                                  static_cast<int>(t.TimeStamp[1]));
        desc.ResProc(static_cast<long>(socket), &res);
        QVFrameReturn("TRANSACTION_RES_PROC", n);
    }
    if (desc.ResProcExt != nullptr) {
        const int n = QVFrameCall("TRANSACTION_RES_PROC_EXT", reinterpret_cast<const void*>(desc.ResProcExt),
                                  "(%d %d (%d %d %d %d %d %d %d %d))", static_cast<int>(desc.ReqID),
                                  static_cast<int>(socket), static_cast<int>(res.ClassID),
                                  static_cast<int>(res.KeyID), res.EntityAction, static_cast<int>(t.BusinessServiceID),
                                  static_cast<int>(t.ClientServiceID), static_cast<int>(t.ClientID),
                                  static_cast<int>(t.TimeStamp[0]), static_cast<int>(t.TimeStamp[1]));
        TIM_CALLBACK(gTxStat, [&] { desc.ResProcExt(static_cast<long>(socket), desc.ReqID, &res); });
        QVFrameReturn("TRANSACTION_RES_PROC_EXT", n);
    }
}

}  // namespace

QV_MANAGER(TransactionResManager) {
    (void)myModuleID, (void)moduleID, (void)eAction, (void)keyID;
    if (entityID != GC_CLASS_TRANS_RES_ID || entity == nullptr) return 0;
    const unsigned long socket = AnswerSocket(param1, param2);
    const SIB_CLASS_TRANS_RESRec& sib = static_cast<GC_CLASS_TRANS_RESRec*>(entity)->SIB;
    const bool fast = QVDTIsClassID_xQVAPI(static_cast<long>(sib.ClassID)) != 0;
    // The conversation's ids: the store's copy for a fast class, else its own record.
    ConversDesc copy{};
    ConversDesc* live = nullptr;
    if (fast) {
        ConversFastTXDesc entry{};
        if (GetConversFastTXHash(static_cast<long>(socket), &entry) != 0) return 0;
        FastTXConvers2Convers(&entry, &copy);
    } else if ((live = GetConversDesc(socket, nullptr, "TransactionResManager")) == nullptr) {
        return 0;
    }
    const ConversDesc& conv = fast ? copy : *live;
    if (sib.TID.OSID != conv.OSID || sib.TID.ServiceID != conv.ServiceID || sib.TID.CID != conv.ClientID) {
        QVTrace(QVSource_API, QVLevel_Error, "ERROR: in TransactionResManager: Unidentified Transaction Response on conv.:%d",
                static_cast<int>(socket));
        QVTrace(QVSource_API, QVLevel_Error, " - DUMP: [BusinessServiceID, ClientServiceID, CID, ClassID] = [%d, %d, %d, %d]",
                static_cast<int>(sib.TID.OSID), static_cast<int>(sib.TID.ServiceID), static_cast<int>(sib.TID.CID),
                static_cast<int>(sib.ClassID));
        return 0;
    }
    TransDesc desc{};
    const bool taken = fast ? UninstallFastTXTransDesc(static_cast<long>(socket), &sib.TID, &desc) == 0
                            : UninstallTransDesc(live, &sib.TID, &desc) == 1;
    if (!taken) {
        QVTrace(QVSource_API, QVLevel_Error, "ERROR: TransactionResManager: Transaction request not found:");
        SIB_TRANSIDRec tid = sib.TID;
        DumpTID(&tid);
        return 0;
    }
    // The descriptor is off its list: the callback may send again, or close the conversation.
    const QVTransactionID ids{conv.OSID, conv.ServiceID, conv.ClientID, {sib.TID.UPD[0], sib.TID.UPD[1]}};
    DeliverResult(socket, ids, sib, ResultObject<GC_CLASS_TRANS_RESRec>(entity), desc);
    return 0;
}

QV_MANAGER(TransStatusManager) {
    (void)myModuleID, (void)moduleID, (void)eAction, (void)keyID;
    if (entityID != GC_TRANS_STATUS_RES_ID || entity == nullptr) return 0;
    const unsigned long socket = AnswerSocket(param1, param2);
    ConversDesc* c = GetConversDesc(socket, nullptr, "TransStatusManager");
    if (c == nullptr) return 0;
    const SIB_TRANS_STATUS_RESRec& sib = static_cast<GC_TRANS_STATUS_RESRec*>(entity)->SIB;
    TransStatusDesc desc{};
    if (UninstallTransStatusDesc(&c->TransStatusList, &sib.TID, &desc, &sib.ReqID) == 0) {
        QVTrace(QVSource_API, QVLevel_Error, "ERROR: TransStatusManager: Request not found.");
        SIB_TRANSIDRec tid = sib.TID;
        DumpTID(&tid);
        return 0;
    }
    if (desc.QueryTransStatusProc == nullptr) return 0;
    QVTransactionID id{};
    M30toIXO_TID(&id, &sib.TID);
    QVQueryTransStatusStruct res{};
    res.Result = static_cast<QVQueryTransStatusEnum>(sib.Result);
    res.ReasonCode = sib.ReasonCode;
    res.ClassID = sib.ClassID;
    res.KeyID = sib.KeyID;
    res.ClassAction = static_cast<QVClassActionEnum>(sib.CA);
    res.TimeStamp[0] = sib.TS.DateTime;
    res.TimeStamp[1] = sib.TS.Prog;
    res.ResClassID = sib.ResClassID;
    res.ResEntity = ResultObject<GC_TRANS_STATUS_RESRec>(entity);
    const int n = QVFrameCall(
        "QUERY_TRANS_STATUS_PROC", reinterpret_cast<const void*>(desc.QueryTransStatusProc),
        "(%lu %lu (%lu %lu %lu %lu %lu)(%d, %d, %d, %d, %d, %lu, %lu, %d, %x))", socket, desc.ReqID, sib.TID.CID,
        sib.TID.OSID, sib.TID.ServiceID, sib.TID.UPD[0], sib.TID.UPD[1], static_cast<int>(sib.Result),
        static_cast<int>(sib.ReasonCode), static_cast<int>(sib.ClassID), static_cast<int>(sib.KeyID),
        static_cast<int>(sib.CA), sib.TS.DateTime, sib.TS.Prog, static_cast<int>(sib.ResClassID), Hex(res.ResEntity));
    desc.QueryTransStatusProc(static_cast<long>(socket), desc.ReqID, &id, &res);
    QVFrameReturn("QUERY_TRANS_STATUS_PROC", n);
    return 0;
}

extern "C" {

long QVSendTransactionExt(long ConversationID, QVTransactionID* TransID, QVClassActionEnum Action,
                          unsigned long ClassID, unsigned long KeyID, void* MarketObject,
                          QVSendTransactionResProcExt ResProc, long ResClassRequired, QVMask MarketObjectMask,
                          unsigned long ReqID) {
    QVFrameIn("--> %s(%d, %x, %d, %d, %d, %x, %x, %x, %x. %lu)", "QVSendTransactionExt",
              static_cast<int>(ConversationID), Hex(TransID), static_cast<int>(Action), static_cast<int>(ClassID),
              static_cast<int>(KeyID), Hex(MarketObject), HexFn(ResProc), static_cast<unsigned>(ResClassRequired),
              Hex(MarketObjectMask), ReqID);
    // The action as a number: a host may pass one its enumeration does not name.
    const long action = static_cast<int>(Action);
    auto send = [&] {
        return static_cast<long>(static_cast<int>(
            VoskRequest(VoskSendTransaction(&ConversationID, TransID, ClassID, &ResProc), [&] {
                return _QVSendTransactionExt(ConversationID, TransID, static_cast<QVClassActionEnum>(action), ClassID,
                                             KeyID, MarketObject, ResProc, ResClassRequired, MarketObjectMask, ReqID);
            })));
    };
    // A bad send answers the same from any thread, and never as a refusal a host would retry.
    long rc = !IsLibraryStarted() ? static_cast<long>(QVInitError) : CheckSendArguments(TransID, action, MarketObject);
    // The fast classes go straight to the socket from any thread; the others hold the pump.
    if (rc == 0)
        rc = QVDTIsClassID_xQVAPI(static_cast<long>(ClassID)) != 0 ? send() : OnPump("QVSendTransactionExt", send);
    QVFrameOut("QVSendTransactionExt", rc);
    return rc;
}

long QVSendTransaction(long, QVTransactionID, QVClassActionEnum, unsigned long, unsigned long, void*,
                       QVSendTransactionResProc, QVSendTransactionResStruct*) {
    QVTrace(QVSource_API, QVLevel_Error, "QVSendTransaction() is superseded from QVApi 3.5.0 - Use QVSendTransactionExt()");
    return QVSupersededError;
}

long QVQueryTransactionStatus(long ConversationID, unsigned long ReqID, QVTransactionID* TransID,
                              QVQueryTransStatusProc ResProc, long ResClassRequired) {
    QVFrameIn("--> %s(%d, %lu, %x, %x, %d)", "QVQueryTransactionStatus", static_cast<int>(ConversationID), ReqID,
              Hex(TransID), HexFn(ResProc), static_cast<int>(ResClassRequired));
    const long rc = OnPump("QVQueryTransactionStatus", [&] {
        long r = VoskRefuse(ConversationID, "QVQueryTransactionStatus: this feature is not available on VOSK conversations");
        if (r == 0) r = _QVQueryTransactionStatus(ConversationID, ReqID, TransID, ResProc, ResClassRequired);
        return r;
    });
    QVFrameOut("QVQueryTransactionStatus", rc);
    return rc;
}

}  // extern "C"
