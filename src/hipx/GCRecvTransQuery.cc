// The answers to a client's transactions, queries and filters, and replies.
#include <cstring>

#include "GCInternal.h"
#include "MLAdapters.h"
#include "MLHooks.h"
#include "QVDT.h"

namespace {

constexpr DTDWORD kFlowLevel = 2;
constexpr long kFirstBlockWords = 5;  // socket, channel, service type, wire action, key
constexpr long kTimeStampWords = 2;   // date-time, sequence

// The words delivered with an envelope: socket, channel, service type, the rest 0.
struct ConnBlock {
    LTUD w[8];
};

ConnBlock ConnWords(long Protocol, long ConnID) {
    return {{ConnID & 0xFFFF, (ConnID >> 16) & 0xFFFF, static_cast<LTUD>(GCGetServiceType(Protocol))}};
}

// What follows the header record in the received message.
struct Body {
    char* data;
    long len;
};

Body BodyAfter(long LenMsg) {
    const long n = static_cast<long>(GCNetMsgLen()) - LenMsg;
    char* const msg = GCNetMsg();
    return msg != nullptr && LenMsg >= 0 && n > 0 ? Body{msg + LenMsg, n} : Body{nullptr, 0};
}

long MapClass(long classID, long ConnID) {
    return SubClassWrap != nullptr ? SubClassWrap(classID, ConnID & 0xFFFF) : classID;
}

// Only a connection of the serving back end carries objects without their class identifier.
bool BodyHasClassID(long Protocol) { return GCGetServiceType(Protocol) != GC_SSPTCP; }

// The dictionary of the module that owns the class; owner: that module, -1 when none.
SkeletonPtr OwnerDictionary(long classID, long Protocol, long ConnID, long* owner) {
    *owner = GCFindModuleByClassID(classID, 2, Protocol, ConnID);
    return *owner >= 0 ? MLGetModuleData(*owner) : nullptr;
}

// The class an object must be decoded in: known to the owner's dictionary and laid out as a record.
ObjPtr ObjectClass(SkeletonPtr sk, long classID) {
    ObjPtr obj = sk != nullptr ? SKFindObj(sk, nullptr, classID) : nullptr;
    return obj != nullptr && (obj->Type == StructType || obj->Type == UnionType) ? obj : nullptr;
}

enum class Decoded { Ok, WrongClass, Failed };

// Decodes an object of class obj from the body into dst, which has the class's size. A body that
// carries its class identifier must name obj's class, or wireClass (the class before mapping): a
// body of another class would be read in the wrong layout. used: the body bytes the object took;
// named: the class the body names (-1 when it is too short to name one).
Decoded DecodeObject(SkeletonPtr sk, ObjPtr obj, long wireClass, bool withID, Body body, void* dst, long* used,
                     long* named) {
    if (body.len <= 0) return Decoded::Failed;
    if (withID) {
        *named = body.len >= 4 ? hipx::ReadWord(body.data) : -1;
        if (*named != obj->TypeID && *named != wireClass) return Decoded::WrongClass;
    }
    long type = obj->TypeID;
    long len = static_cast<long>(obj->ObjSize);
    const int rc = SKNetBuff2MsgExt(sk, nullptr, &type, body.data, body.len, dst, &len, withID ? 1 : 0);
    // The decoder reads a short wire as zeros: an object that needed more than came is garbage.
    if (rc != 0 || len <= 0 || len > body.len) return Decoded::Failed;
    *used = len;
    return Decoded::Ok;
}

// ---- Transaction answers -----------------------------------------------------------------------

// The lines a handler writes about an object it cannot deliver.
struct ObjectTexts {
    const char* recv;
    const char* noDictionary;  // null: not traced
    const char* decodeFailed;
    const char* wrongClass;
    const char* noQuery = nullptr;     // rows only
    const char* sendFailed = nullptr;  // answers a router passes on
};

// A router may pass a transaction or status answer on to a client of its own (Protocol and ConnID
// then name that client); without one it stops here. The copy is the router's: closing the
// pending transaction rewrites it.
template <class Env>
void RouteAnswer(long Protocol, long ConnID, long envClass, Env routed, const void* object, const char* sendFailed) {
    long prot = Protocol, conn = ConnID;
    if (GCRoute(GR_ServerToClient, envClass, &routed, nullptr, &prot, &conn) != GR_NormalReply) return;
    const bool result = envClass == GC_CLASS_TRANS_RES_ID;
    if (result) {
        if (GCCloseTransFromGRouter(reinterpret_cast<GC_CLASS_TRANS_RESPtr>(&routed)) != 0) {
            hipx::Trace(TFEWarning, "TRANS RES FAIL GCCLOSE TRANS FROM GRouter");
        } else if (routed.SocketID == hipx::kOrphanSocket) {
            // Its requester has gone: whoever holds that socket now is someone else.
            hipx::Trace(TFEWarning, "TRANS RES: REQUESTER GONE, ANSWER DROPPED");
            return;
        }
    }
    // A status request went upstream under the engine's number: the answer goes only to the
    // connection that asked, if it is the one the router names, with the client's own number; its
    // record is done either way.
    if (!result && !hipx::AnswerMayGo(hipx::Awaited::TransStatus, prot, conn, routed.SIB.ReqID, true, 0,
                                      &routed.SIB.ReqID, "SIB_TRANS_STATUS_RES"))
        return;
    const long wireClass = result ? SIB_CLASS_TRANS_RES_ID : SIB_TRANS_STATUS_RES_ID;
    const long rc = object != nullptr ? GCSendHeadBody(prot, conn, wireClass, &routed.SIB, routed.SIB.ResClassID,
                                                       const_cast<void*>(object))
                                      : GCSendEntity(prot, conn, wireClass, &routed.SIB, result ? 1 : 0);
    if (rc != 0 && GCSibTraceOn())
        DTFC(kFlowLevel, prot, conn, sendFailed, static_cast<long>(routed.SIB.ClassID), rc);
}

// The transaction result and the status answer, which share their record layout: the envelope,
// with the result object right behind it when one of a known class came whole. Otherwise the
// envelope goes alone with ResClassID 0, since a reader finds the object by that class.
template <class Env, class Sib>
void TransAnswer(long Protocol, long ConnID, Sib* msg, long LenMsg, long envClass, const ObjectTexts& t) {
    if (msg == nullptr) return;
    if (GCSibTraceOn()) DTFC(kFlowLevel, Protocol, ConnID, t.recv, static_cast<long>(msg->ClassID));
    msg->TID.CID &= 0xFFFF;
    const long wireClass = static_cast<long>(msg->ResClassID);
    const long resClass = MapClass(wireClass, ConnID);
    msg->ResClassID = static_cast<unsigned long>(resClass);
    const Body body = BodyAfter(LenMsg);
    SkeletonPtr sk = nullptr;
    ObjPtr obj = nullptr;
    if (body.len > 0 && resClass != 0) {
        long owner = -1;
        sk = OwnerDictionary(resClass, Protocol, ConnID, &owner);
        if (sk == nullptr && t.noDictionary != nullptr) hipx::Trace(TFEWarning, t.noDictionary, owner);
        obj = ObjectClass(sk, resClass);
    }
    const size_t room = sizeof(Env) + (obj != nullptr ? obj->ObjSize : 0);
    hipx::NestedBuffer nested;
    char* const buf = reinterpret_cast<char*>(nested.Room(room));
    if (buf == nullptr) return;
    std::memset(buf, 0, room);
    long used = 0, named = -1;
    Decoded d = Decoded::Failed;
    if (obj != nullptr) {
        d = DecodeObject(sk, obj, wireClass, BodyHasClassID(Protocol), body, buf + sizeof(Env), &used, &named);
        if (d == Decoded::WrongClass)
            hipx::Trace(TFEWarning, t.wrongClass, resClass, named);
        else if (d == Decoded::Failed)
            hipx::Trace(TFEWarning, t.decodeFailed, resClass);
    }
    auto* env = reinterpret_cast<Env*>(buf);
    hipx::SetReceivedHead(env, Protocol, ConnID);
    env->SIB = *msg;
    if (d != Decoded::Ok) env->SIB.ResClassID = 0;
    // Passed on before the local delivery, whose handlers may run the pump.
    RouteAnswer(Protocol, ConnID, envClass, *env, d == Decoded::Ok ? buf + sizeof(Env) : nullptr, t.sendFailed);
    if (d != Decoded::Ok) {
        hipx::DeliverEnvelope(envClass, env);
        return;
    }
    ConnBlock block = ConnWords(Protocol, ConnID);
    MLExt2CallModule(GCModuleID(), GCModuleID(), EntityADD, envClass, buf, 0, nullptr, block.w, 0, sizeof block.w,
                     ML_CALL_NORMAL, static_cast<long>(room));
}

// ---- Query rows --------------------------------------------------------------------------------

// A row of a query to the module that created it, as a request: the envelope with the row's object
// behind it (none for a row of class 0). A row of class 124 carries a past class action: its
// header, then the changed object, which is what the module gets, with the action and key in the
// first block and the time stamp in the second.
template <class Env, class Sib>
void QueryRow(long Protocol, long ConnID, Sib* msg, long LenMsg, long envClass, const ObjectTexts& t) {
    if (msg == nullptr) return;
    const Body body = BodyAfter(LenMsg);
    const bool withID = BodyHasClassID(Protocol);
    LTUD first[kFirstBlockWords] = {ConnID & 0xFFFF, (ConnID >> 16) & 0xFFFF,
                                    static_cast<LTUD>(GCGetServiceType(Protocol)), 0, 0};
    LTUD stamp[kTimeStampWords] = {};
    bool pastAction = false;
    long wireClass = static_cast<long>(msg->ClassID);
    Body object = body;
    if (wireClass == SIB_EXT_CLASS_ACTION_ID) {
        // The action's header is a gateway record; the object behind it always names its class.
        SIB_EXT_CLASS_ACTIONRec action{};
        long used = 0, named = -1;
        ObjPtr head = ObjectClass(GCSkeleton(), SIB_EXT_CLASS_ACTION_ID);
        const Decoded d = head != nullptr
                              ? DecodeObject(GCSkeleton(), head, wireClass, withID, body, &action, &used, &named)
                              : Decoded::Failed;
        if (d != Decoded::Ok) {
            hipx::Trace(TFEWarning, t.decodeFailed, wireClass);
            return;
        }
        pastAction = true;
        first[3] = static_cast<LTUD>(hipx::ReceivedEnum(action.CA));
        first[4] = static_cast<LTUD>(action.KeyID);
        stamp[0] = static_cast<LTUD>(action.TS.DateTime);
        stamp[1] = static_cast<LTUD>(action.TS.Prog);
        wireClass = static_cast<long>(action.ClassID);
        object = Body{body.data + used, body.len - used};
    }
    const long classID = wireClass != 0 ? MapClass(wireClass, ConnID) : 0;
    long owner = -1;
    SkeletonPtr sk = nullptr;
    ObjPtr obj = nullptr;
    if (classID != 0) {
        sk = OwnerDictionary(classID, Protocol, ConnID, &owner);
        obj = ObjectClass(sk, classID);
        if (obj == nullptr) {
            hipx::Trace(TFEWarning, t.noDictionary, owner);
            return;
        }
    }
    const size_t room = sizeof(Env) + (obj != nullptr ? obj->ObjSize : 0);
    hipx::NestedBuffer nested;
    char* const buf = reinterpret_cast<char*>(nested.Room(room));
    if (buf == nullptr) return;
    std::memset(buf, 0, room);
    if (obj != nullptr) {
        long used = 0, named = -1;
        const Decoded d =
            DecodeObject(sk, obj, wireClass, withID || pastAction, object, buf + sizeof(Env), &used, &named);
        if (d != Decoded::Ok) {
            if (d == Decoded::WrongClass)
                hipx::Trace(TFEWarning, t.wrongClass, classID, named);
            else
                hipx::Trace(TFEWarning, t.decodeFailed, classID);
            return;
        }
    }
    if (GCSibTraceOn())
        DTFC(kFlowLevel, Protocol, ConnID, t.recv, static_cast<long>(msg->QueryKey),
             static_cast<long>(msg->SequenceNumber), static_cast<long>(msg->ClassID));
    auto* env = reinterpret_cast<Env*>(buf);
    hipx::SetReceivedHead(env, Protocol, ConnID);
    env->SIB = *msg;
    env->SIB.ClassID = static_cast<unsigned long>(classID);
    const ActiveQueryPtr query = hipx::FindActiveQuery(static_cast<unsigned long>(ConnID & 0xFFFF), msg->QueryKey);
    if (query == nullptr) {
        hipx::Trace(TFEWarning, t.noQuery, ConnID & 0xFFFF, static_cast<long>(msg->QueryKey));
        return;
    }
    MLExt2CallModule(GCModuleID(), static_cast<long>(query->ModuleID), EntityADD, envClass, buf, 0, first,
                     pastAction ? stamp : nullptr, sizeof first, pastAction ? sizeof stamp : 0, ML_CALL_REQ,
                     static_cast<long>(room));
}

// A filter answer relayed, its result traced as OK or BAD.
template <class Env, class Sib>
void FilterAnswer(long Protocol, long ConnID, const Sib* msg, long envClass, const char* recv) {
    if (msg == nullptr) return;
    if (GCSibTraceOn())
        DTFC(kFlowLevel, Protocol, ConnID, recv, static_cast<long>(msg->FilterID),
             hipx::ReceivedEnum(msg->Result) == 0 ? "OK" : "BAD");
    hipx::RelayReceived<Env>(envClass, Protocol, ConnID, *msg);
}

}  // namespace

// ---- Handlers ----------------------------------------------------------------------------------

void GCMMsgTransactionRes(long Protocol, long ConnID, void* Msg, long LenMsg) {
    static const ObjectTexts texts{"RECV: SIB_CLASS_TRANS_RES_ID ClassID=%ld",
                                   "TRANS RES FAIL GETSKELETON MODULE %ld",
                                   "TRANS RES FAIL NET2BUFF CLASSID %ld",
                                   "TRANS RES FAIL BODY OF CLASSID %ld NAMES CLASSID %ld",
                                   nullptr,
                                   "SEND: SIB_CLASS_TRANS_RES_ID Class=%ld RET=%ld"};
    TransAnswer<GC_CLASS_TRANS_RESRec>(Protocol, ConnID, static_cast<SIB_CLASS_TRANS_RESRec*>(Msg), LenMsg,
                                       GC_CLASS_TRANS_RES_ID, texts);
}

void GCMMsgTransStatusRes(long Protocol, long ConnID, void* Msg, long LenMsg) {
    static const ObjectTexts texts{"RECV: SIB_TRANS_STATUS_RES_ID ClassID=%ld",
                                   nullptr,
                                   "TRANS_STATUS_RES FAIL NET2BUFF CLASSID %ld",
                                   "TRANS_STATUS_RES FAIL BODY OF CLASSID %ld NAMES CLASSID %ld",
                                   nullptr,
                                   "SEND: SIB_TRANS_STATUS_RES_ID Class=%ld RET=%ld"};
    TransAnswer<GC_TRANS_STATUS_RESRec>(Protocol, ConnID, static_cast<SIB_TRANS_STATUS_RESRec*>(Msg), LenMsg,
                                        GC_TRANS_STATUS_RES_ID, texts);
}

void GCMMsgTransStatusReq(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr || !hipx::ServingRequestAllowed(Protocol, ConnID, SIB_TRANS_STATUS_REQ_ID)) return;
    SIB_TRANS_STATUS_REQRec sib = *static_cast<SIB_TRANS_STATUS_REQRec*>(Msg);
    // Before the trace line, which runs host code: the request is this asker's as it arrived. The
    // module names it by the engine's number, never by one a client chose.
    const unsigned long clientNumber = sib.ReqID;
    sib.ReqID = hipx::AwaitAnswer(hipx::Awaited::TransStatus, Protocol, ConnID, sib.ReqID);
    // Only a module's class handler sees the request (the engine's own action does not answer it):
    // with none, the client waits for ever, so the serving side says so.
    if (!hipx::ModuleHandles(GC_TRANS_STATUS_REQ_ID))
        hipx::Trace(TFEWarning,
                    "TRANS STATUS REQ %lu ON SOCKET %ld TAKEN BY NO MODULE: A MODULE ANSWERS IT WITH GC_TRANS_STATUS_RES "
                    "FROM A CLASS HANDLER OF ITS OWN ON THE ENGINE'S GC_TRANS_STATUS_REQ, NOT FROM ITS ACTION",
                    clientNumber, ConnID & 0xFFFF);
    if (GCSibTraceOn()) DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_TRANS_STATUS_REQ_ID");
    hipx::RelayReceived<GC_TRANS_STATUS_REQRec>(GC_TRANS_STATUS_REQ_ID, Protocol, ConnID, sib);
}

void GCMMsgQueryRes(long Protocol, long ConnID, void* Msg, long) {
    auto* msg = static_cast<SIB_QUERY_RESRec*>(Msg);
    if (msg == nullptr) return;
    if (GCSibTraceOn())
        DTFC(kFlowLevel, Protocol, ConnID,
             "RECV: SIB_QUERY_RES QueryKey = %ld ReqID = %ld Result = %ld RowNumber = %ld TimeToLive = %ld",
             static_cast<long>(msg->QueryKey), static_cast<long>(msg->ReqID), hipx::ReceivedEnum(msg->Result),
             static_cast<long>(msg->RowNumber), static_cast<long>(msg->TimeToLive));
    const unsigned long socket = static_cast<unsigned long>(ConnID & 0xFFFF);
    PendingQueryRec pending{};
    pending.SocketID = socket;
    pending.SIB.ReqID = msg->ReqID;
    if (GetQueryPending(&pending) != 0) {
        hipx::Trace(TFECritical, "QUERY RES FAIL GETQUERYPENDING SOCKETID=%ld, REQID=%ld", static_cast<long>(socket),
                    static_cast<long>(msg->ReqID));
        return;
    }
    if (hipx::ReceivedEnum(msg->Result) == SIB_QueryOK) {
        ActiveQueryRec active{socket, msg->QueryKey, pending.ModuleID, 0};
        if (AddActiveQuery(&active) != 0) {
            hipx::Trace(TFECritical, "QUERY RES FAIL ADDACTIVEQUERY SOCKETID=%ld, REQKEY=%ld",
                        static_cast<long>(socket), static_cast<long>(msg->QueryKey));
            return;
        }
    }
    GC_QUERY_RESRec env = hipx::ReceivedEnvelope<GC_QUERY_RESRec>(Protocol, ConnID, *msg);
    ConnBlock block = ConnWords(Protocol, ConnID);
    MLExt2CallModule(GCModuleID(), GCModuleID(), EntityADD, GC_QUERY_RES_ID, &env, 0, nullptr, block.w, 0,
                     sizeof block.w, ML_CALL_SYNCRO, sizeof env);
}

void GCMMsgQueryRowsRes(long Protocol, long ConnID, void* Msg, long) {
    auto* msg = static_cast<SIB_QUERY_ROWS_RESRec*>(Msg);
    if (msg == nullptr) return;
    if (GCSibTraceOn())
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_QUERY_ROWS_RES QueryKey = %ld", static_cast<long>(msg->QueryKey));
    hipx::RelayReceived<GC_QUERY_ROWS_RESRec>(GC_QUERY_ROWS_RES_ID, Protocol, ConnID, *msg);
}

void GCMMsgQueryRow(long Protocol, long ConnID, void* Msg, long LenMsg) {
    static const ObjectTexts texts{"RECV: SIB_QUERY_ROW QueryKey = %ld SequenceNumber = %ld ClassID = %ld",
                                "QUERY ROW FAIL GETSKELETON MODULE %ld", "QUERY ROW FAIL NET2BUFF CLASSID %ld",
                                "QUERY ROW FAIL BODY OF CLASSID %ld NAMES CLASSID %ld",
                                "QUERY ROW FAIL  GETACTIVEQUERY SOCKETID=%ld, QUERYKEY=%ld"};
    QueryRow<GC_QUERY_ROWRec>(Protocol, ConnID, static_cast<SIB_QUERY_ROWRec*>(Msg), LenMsg, GC_QUERY_ROW_ID, texts);
}

void GCMMsgQueryRowExt(long Protocol, long ConnID, void* Msg, long LenMsg) {
    static const ObjectTexts texts{"RECV: SIB_QUERY_ROW_EXT QueryKey = %ld SequenceNumber = %ld ClassID = %ld",
                                "QUERY ROW EXT FAIL GETSKELETON MODULE %ld", "QUERY ROW EXT FAIL NET2BUFF CLASSID %ld",
                                "QUERY ROW EXT FAIL BODY OF CLASSID %ld NAMES CLASSID %ld",
                                "QUERY ROW EXT FAIL  GETACTIVEQUERY SOCKETID=%ld, QUERYKEY=%ld"};
    QueryRow<GC_QUERY_ROW_EXTRec>(Protocol, ConnID, static_cast<SIB_QUERY_ROW_EXTRec*>(Msg), LenMsg,
                                  GC_QUERY_ROW_EXT_ID, texts);
}

void GCMMsgQueryRowEOQ(long Protocol, long ConnID, void* Msg, long) {
    auto* msg = static_cast<SIB_QUERY_EOQRec*>(Msg);
    if (msg == nullptr) return;
    if (GCSibTraceOn())
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_QUERY_EOQ QueryKey = %ld", static_cast<long>(msg->QueryKey));
    // The query stays active after its end, whether or not rows were asked for: the module may
    // page through it again and the destroy answer must still find it, or the module's destroy
    // would never be answered. Every end the server sends is delivered.
    const ActiveQueryPtr query = hipx::FindActiveQuery(static_cast<unsigned long>(ConnID & 0xFFFF), msg->QueryKey);
    if (query == nullptr) {
        hipx::Trace(TFEWarning, "QUERY EOQ FAIL  REMACTIVEKEY QUERYKEY %ld", static_cast<long>(msg->QueryKey));
        return;
    }
    GC_QUERY_EOQRec env = hipx::ReceivedEnvelope<GC_QUERY_EOQRec>(Protocol, ConnID, *msg);
    ConnBlock block = ConnWords(Protocol, ConnID);
    MLExt2CallModule(GCModuleID(), static_cast<long>(query->ModuleID), EntityADD, GC_QUERY_EOQ_ID, &env, 0, nullptr,
                     block.w, 0, sizeof block.w, ML_CALL_REQ, sizeof env);
}

void GCMMsgQueryDestroyRes(long Protocol, long ConnID, void* Msg, long) {
    auto* msg = static_cast<SIB_QUERY_DESTROY_RESRec*>(Msg);
    if (msg == nullptr) return;
    if (GCSibTraceOn())
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_QUERY_DESTROY_RES QueryKey = %ld",
             static_cast<long>(msg->QueryKey));
    ActiveQueryRec query{};
    query.SocketID = static_cast<unsigned long>(ConnID & 0xFFFF);
    query.QueryKey = msg->QueryKey;
    if (RemActiveQuery(&query) != 0) {
        hipx::Trace(TFEWarning, "QUERY DESTROY FAIL  REMACTIVEKEY SOCKETID=%ld, QUERYKEY=%ld", ConnID & 0xFFFF,
                    static_cast<long>(msg->QueryKey));
        return;
    }
    // The client's destroy manager listens on the engine's deliveries, not on its request entry.
    hipx::RelayReceived<GC_QUERY_DESTROY_RESRec>(GC_QUERY_DESTROY_RES_ID, Protocol, ConnID, *msg);
}

void GCMMsgFilterCreateRes(long Protocol, long ConnID, void* Msg, long) {
    FilterAnswer<GC_FILTER_CREATE_RESRec>(Protocol, ConnID, static_cast<SIB_FILTER_CREATE_RESRec*>(Msg),
                                          GC_FILTER_CREATE_RES_ID,
                                          "RECV: SIB_CREATE_FILTER_RES_ID FilterID = %ld -- Result = %s");
}

void GCMMsgFilterSetRes(long Protocol, long ConnID, void* Msg, long) {
    FilterAnswer<GC_FILTER_SET_RESRec>(Protocol, ConnID, static_cast<SIB_FILTER_SET_RESRec*>(Msg), GC_FILTER_SET_RES_ID,
                                       "RECV: SIB_FILTER_SET_RES_ID FilterID = %ld -- Result %s");
}

void GCMMsgFilterDestroyRes(long Protocol, long ConnID, void* Msg, long) {
    FilterAnswer<GC_FILTER_DESTROY_RESRec>(Protocol, ConnID, static_cast<SIB_FILTER_DESTROY_RESRec*>(Msg),
                                           GC_FILTER_DESTROY_RES_ID,
                                           "RECV: SIB_DESTROY_FILTER_RES_ID FilterID = %ld -- Result = %s");
}

void GCMMsgReply(long Protocol, long ConnID, void* Msg, long) {
    auto* msg = static_cast<SIB_REPLYRec*>(Msg);
    if (msg == nullptr) return;
    const int textLen = static_cast<int>(strnlen(msg->EString, sizeof msg->EString));
    if (GCSibTraceOn())
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_REPLY_ID CID=%ld EString=%.*s", static_cast<long>(msg->CID),
             textLen, msg->EString);
    // A text that fills its field has no end: whoever read it would run past the record.
    if (textLen == static_cast<int>(sizeof msg->EString)) {
        hipx::Trace(TFEWarning, "REPLY FAIL TEXT WITHOUT END CID=%ld EString=%.*s", static_cast<long>(msg->CID),
                    textLen, msg->EString);
        return;
    }
    GC_REPLYRec env = hipx::ReceivedEnvelope<GC_REPLYRec>(Protocol, ConnID, *msg);
    hipx::DeliverEnvelope(GC_REPLY_ID, &env);
    // A router may pass the reply on to a client of its own.
    long prot = Protocol, conn = ConnID;
    if (GCRoute(GR_ServerToClient, GC_REPLY_ID, &env, nullptr, &prot, &conn) != GR_NormalReply) return;
    const long rc = GCSendEntity(prot, conn, SIB_REPLY_ID, &env.SIB, 0);
    if (rc != 0 && GCSibTraceOn()) DTFC(kFlowLevel, prot, conn, "SEND: SIB_REPLY_ID RET=%ld", rc);
}

long GCCloseTransFromGRouter(GC_CLASS_TRANS_RESPtr R) {
    if (R == nullptr) return -1;
    // No result object follows this close order: its class stays out of it, so that the close's
    // trace reads nothing past the order.
    const unsigned long resClassID = R->SIB.ResClassID;
    GC_CLOSE_TRANSRec close{R->SIB.ReasonCode, R->SIB.TID, 0};
    if (hipx::TransPendingLookup(R, &close, nullptr) != 0) return -1;
    R->SIB.Result = close.ReasonCode != 0 ? SIB_TransNO : SIB_TransOK;
    R->SIB.ReasonCode = close.ReasonCode;
    R->SIB.ResClassID = resClassID;
    return 0;
}
