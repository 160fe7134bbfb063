// Server-side queries: create, page and destroy, their answers, and the rows and end mark that
// reach the host's row callback. A query stays open after its end mark until its destroy is
// answered, so that the host may page again.
#include <cstdlib>
#include <cstring>

#include "QVApiInternal.h"
#include "QVDual.h"
#include "QVSubscribe.h"

namespace {

// The two codes keep a query's pending requests apart: a rows request and a destroy request for
// one query are recorded under the same KeyID, so only OperID tells an answer which of them to
// take.
constexpr long kOperQueryDestroy = 200;
constexpr long kOperQueryRows = 201;

// Query running numbers: taken by each create that passes the conversation checks.
int gNextQueryProg = 1;

// GetConversDesc writes its trace lines before it does the lookup, so the pointer is current on
// return; it must not be kept across a later trace line or send.
ConversDesc* Find(unsigned long socket, const char* caller) { return GetConversDesc(socket, nullptr, caller); }

// The envelope stays the caller's: _QVQueryCreate frees its block right after this returns,
// whatever the result.
long Send(long classID, void* envelope) {
    return MyMLCallModule(kQVApiModuleID, kGatewayModuleID, EntityADD, classID, envelope, 0);
}

// A rows or destroy request: sent, then recorded for its answer.
template <typename Env>
long SendControl(long ConversationID, const char* caller, long classID, Env& env, const RequestDesc& req) {
    // The conversation is checked first, so a refused one returns its own code with nothing sent
    // and no request left waiting for an answer.
    ConversDesc* c = nullptr;
    if (const long rc = Layer2Conversation(ConversationID, caller, &c); rc != 0) return rc;
    return SendRecordedRequest(c, caller, classID, env, req);
}

// A create is recorded as a QueryDesc in the conversation's query list, not as a RequestDesc,
// because its notify callback has to outlive the create answer. The running number travels as the
// ReqID and the host's own ReqID stays in the descriptor: two creates that both use ReqID 7 are
// still told apart when their answers come.
long _QVQueryCreate(long ConversationID, unsigned long QueryID, unsigned long ReqID, unsigned long ClassID,
                    void* Entity, QVQueryCreateProc QueryCreateProc, QVQueryNotifyProc QueryNotifyProc) {
    ConversDesc* c = nullptr;
    if (const long rc = Layer2Conversation(ConversationID, "QVQueryCreate", &c); rc != 0) return rc;
    const int prog = NextRequestProg(gNextQueryProg);
    unsigned long objSize = 0;
    if (ClassID != 0) {
        // The class is needed for its object size; an unknown one ends the create before anything
        // is allocated or sent. With ClassID 0 there is no object and Entity is ignored.
        ObjPtr cls = QVAPI_TS_SKFindObj(GetModuleSkel(), nullptr, static_cast<long>(ClassID));
        if (cls == nullptr) return QVInvalidClassIDError;
        // The gateway sends an object behind a record that names a class: without a template it
        // must find a blank one there, not bytes past the buffer.
        objSize = cls->ObjSize;
    }
    // One zeroed block holds the record and, directly behind it, the object: with an ObjSize of
    // 40, the 40 bytes at env + 1 stay zero unless a template is copied over them.
    auto* env = static_cast<GC_QUERY_REQRec*>(std::calloc(1, sizeof(GC_QUERY_REQRec) + objSize));
    if (env == nullptr) return QVMemoryFullError;
    FillRequestHead(*env, *c);
    env->SIB.QueryID = QueryID;
    env->SIB.ReqID = static_cast<unsigned long>(prog);
    env->SIB.ClassID = ClassID;
    // The copy takes ObjSize bytes whatever the host passed, so Entity must point to a whole
    // object of the class that ClassID names.
    if (objSize > 0 && Entity != nullptr) std::memcpy(env + 1, Entity, objSize);
    // Only the socket is carried across the send. The record is looked up again afterwards, as it
    // may be gone by then, and in that case the create ends with QVInvalidConvIdError.
    const unsigned long socket = c->SocketID;
    const long rc = Send(GC_QUERY_REQ_ID, env);
    std::free(env);
    if (rc != 0) return QVInternalError;
    c = Find(socket, "QVQueryCreate");
    if (c == nullptr) return QVInvalidConvIdError;
    // The key is -1 until QueryCreateManager learns the real one; until then the query is found by
    // its running number.
    const QueryDesc q{-1, prog, static_cast<long>(ReqID), static_cast<long>(ClassID), QueryCreateProc, QueryNotifyProc};
    // Sent but not recorded: its answer could reach no one, so the host must not wait for it.
    const int installed = InstallQueryDesc(socket, &q, "QVQueryCreate");
    // InstallQueryDesc gives 1 when the conversation is gone and -1 when the list element could
    // not be added, hence the two different codes for the host.
    if (installed > 0) return QVInvalidConvIdError;
    if (installed != 0) return QVMemoryFullError;
    return 0;
}

// No ReqID is put into the outgoing record: the answer is matched by operation and query key, the
// oldest request first. If ReqID 5 and then 6 ask for rows of key 40, the first answer is reported
// to the host as 5 and the second as 6.
long _QVQueryRows(long ConversationID, unsigned long QueryKey, unsigned long ReqID, unsigned long FirstRow,
                  unsigned long RowNumber, QVQueryRowsProc QueryRowsProc) {
    GC_QUERY_ROWS_REQRec env{};
    env.SIB.QueryKey = QueryKey;
    env.SIB.FirstRow = FirstRow;
    env.SIB.RowNumber = RowNumber;
    RequestDesc req{};
    req.OperID = kOperQueryRows;
    req.KeyID = static_cast<long>(QueryKey);
    req.ReqID = ReqID;
    req.QueryRowsProc = QueryRowsProc;
    return SendControl(ConversationID, "QVQueryRows", GC_QUERY_ROWS_REQ_ID, env, req);
}

// Nothing is removed here. The query stays in the list until QueryDestroyManager gets the answer,
// so rows already on their way still find their callback.
long _QVQueryDestroy(long ConversationID, unsigned long QueryKey, unsigned long ReqID,
                     QVQueryDestroyProc QueryDestroyProc) {
    GC_QUERY_DESTROY_REQRec env{};
    env.SIB.QueryKey = QueryKey;
    env.SIB.ReqID = ReqID;
    RequestDesc req{};
    req.OperID = kOperQueryDestroy;
    req.KeyID = static_cast<long>(QueryKey);
    req.ReqID = ReqID;
    req.QueryDestroyProc = QueryDestroyProc;
    return SendControl(ConversationID, "QVQueryDestroy", GC_QUERY_DESTROY_REQ_ID, env, req);
}

// SIB_Yes travels as 0.
int Flag(SIB_FLAGEnum f) { return f == SIB_Yes ? 1 : 0; }

// The object behind a row's record, when the row names a class.
template <typename Env>
void* RowObject(void* entity) {
    return static_cast<Env*>(entity)->SIB.ClassID != 0 ? static_cast<Env*>(entity) + 1 : nullptr;
}

}  // namespace

// The outcome is stored in the query list before the host is called, so a host that asks for rows
// or a destroy from inside its callback already finds the query under its key.
QV_MANAGER(QueryCreateManager) {
    (void)myModuleID, (void)moduleID, (void)eAction, (void)keyID;
    if (entityID != GC_QUERY_RES_ID || entity == nullptr) return 0;
    const SIB_QUERY_RESRec& a = static_cast<const GC_QUERY_RESRec*>(entity)->SIB;
    const unsigned long socket = SocketOf(param1, param2);
    ConversDesc* c = Find(socket, "QueryCreateManager");
    if (c == nullptr) return 0;
    // The answer's ReqID is the running number that _QVQueryCreate sent. The two zeros are not
    // compared: MatchQuery looks only at the fields flagged in the first member.
    const QueryMatch byProg{kQueryProg, 0, static_cast<long>(a.ReqID), 0};
    // A refused create ends the query; an accepted one learns its key and stays.
    QueryDesc q{};
    bool found = false;
    if (a.Result != SIB_QueryOK) {
        found = UninstallQueryDesc(socket, byProg, &q, "QueryCreateManager") != 0;
    } else if (QueryDesc* open = FindQueryDesc(socket, byProg, "QueryCreateManager"); open != nullptr) {
        open->QueryKey = static_cast<long>(a.QueryKey);
        // The rest works on a copy, because trace lines and the host's callback may close the
        // conversation and so free the descriptor that open points to.
        q = *open;
        found = true;
    }
    if (!found) {
        QVTrace(QVSource_API, QVLevel_Error, "ERROR: QueryCreateManager: Request not found: %d %d", -1,
                static_cast<int>(a.ReqID));
        return 0;
    }
    // A create without a callback is allowed: the list already reflects the answer, so an accepted
    // query can still deliver its rows.
    if (q.QueryCreateProc == nullptr) return 0;
    QVQueryCreateResStruct res{};
    res.QueryKey = a.QueryKey;
    res.Result = static_cast<QVQueryCreateEnum>(a.Result);
    // The host gets 1 for a yes, while the trace line below prints the wire value, where a yes
    // shows as 0.
    res.CanComputeRowNumber = Flag(a.CanComputeRowNumber);
    res.RowNumber = a.RowNumber;
    res.TimeToLive = a.TimeToLive;
    res.ResultSetFollows = Flag(a.ResultSetFollows);
    const int n = QVFrameCall("QUERY_CREATE_PROC", reinterpret_cast<const void*>(q.QueryCreateProc),
                              "(%lu %lu (%lu %lu %d %lu %lu %d))", socket, static_cast<unsigned long>(q.ReqID),
                              a.QueryKey, static_cast<unsigned long>(a.Result), static_cast<int>(a.CanComputeRowNumber),
                              a.RowNumber, a.TimeToLive, static_cast<int>(a.ResultSetFollows));
    // The host sees its own ReqID again, not the running number. res lives in this stack frame, so
    // the host has to copy what it needs later.
    q.QueryCreateProc(static_cast<long>(socket), static_cast<unsigned long>(q.ReqID), &res);
    QVFrameReturn("QUERY_CREATE_PROC", n);
    return 0;
}

// Only the result of the rows request is reported here; the rows and the end mark arrive as
// messages of their own, through the M40 managers below.
QV_MANAGER(QueryRowsManager) {
    (void)myModuleID, (void)moduleID, (void)eAction, (void)keyID;
    if (entityID != GC_QUERY_ROWS_RES_ID || entity == nullptr) return 0;
    const SIB_QUERY_ROWS_RESRec& a = static_cast<const GC_QUERY_ROWS_RESRec*>(entity)->SIB;
    const unsigned long socket = SocketOf(param1, param2);
    RequestDesc r{};
    if (TakeRequest("QueryRowsManager", socket, kOperQueryRows, static_cast<long>(a.QueryKey), &r) == nullptr) return 0;
    AnswerRequest("QUERY_ROWS_PROC", r.QueryRowsProc, socket, r.ReqID, a.QueryKey,
                  static_cast<QVQueryRowsEnum>(a.Result));
    return 0;
}

// Both the recorded request and the query are taken out of their lists before the host is called.
// Result is handed on without being looked at: any answer closes the query on this side.
QV_MANAGER(QueryDestroyManager) {
    (void)myModuleID, (void)moduleID, (void)eAction, (void)keyID;
    if (entityID != GC_QUERY_DESTROY_RES_ID || entity == nullptr) return 0;
    const SIB_QUERY_DESTROY_RESRec& a = static_cast<const GC_QUERY_DESTROY_RESRec*>(entity)->SIB;
    const unsigned long socket = SocketOf(param1, param2);
    RequestDesc r{};
    if (TakeRequest("QueryDestroyManager", socket, kOperQueryDestroy, static_cast<long>(a.QueryKey), &r) == nullptr)
        return 0;
    QueryDesc q{};
    if (UninstallQueryDesc(socket, QueryMatch{kQueryKey, r.KeyID, 0, 0}, &q, "QueryDestroyManager") == 0) {
        QVTrace(QVSource_API, QVLevel_Error, "ERROR: QueryDestroyManager: Query not found: %d %d",
                static_cast<int>(r.KeyID), -1);
        return 0;
    }
    AnswerRequest("QUERY_DESTROY_PROC", r.QueryDestroyProc, socket, r.ReqID, a.QueryKey,
                  static_cast<QVQueryDestroyEnum>(a.Result));
    return 0;
}

void CallQueryNotify(long socket, unsigned long QueryKey, unsigned long RowNumber, long ClassID, void* Entity, int EOQ,
                     const unsigned long* TS, unsigned long Delete, const EntityInfo* ei) {
    ConversDesc* c = Find(static_cast<unsigned long>(socket), "CallQueryNotify");
    if (c == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "ERROR: CallQueryNotify: Conversation not found: %d",
                static_cast<int>(socket));
        return;
    }
    // The key alone decides, and a descriptor holds its key only once its create has been
    // accepted.
    const QueryDesc* q = FindQueryDesc(static_cast<unsigned long>(socket), QueryMatch{kQueryKey, static_cast<long>(QueryKey), 0, 0},
                                       "CallQueryNotify");
    if (q == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "ERROR: CallQueryNotify: Request not found: %d %d",
                static_cast<int>(QueryKey), -1);
        return;
    }
    // The callback is read out of the descriptor now, since the trace line before the call may
    // lead to the descriptor being freed.
    const QVQueryNotifyProc proc = q->QueryNotifyProc;
    if (proc == nullptr) return;
    // The action and key of the row, both 0 without an EntityInfo. The array is on the stack and
    // usable only during the callback; InfoSize counts its bytes, not its elements: 8 with
    // four-byte longs, 16 with eight-byte ones.
    long info[2] = {0, 0};
    QVQueryNotifyStruct row{};
    row.QueryKey = QueryKey;
    row.RowNumber = RowNumber;
    row.ClassID = ClassID;
    row.Entity = Entity;
    if (ei != nullptr) {
        row.ClassVersion = ei->ClassVer;
        info[0] = ei->CAction;
        info[1] = ei->CKeyID;
    }
    if (TS != nullptr) {
        row.TimeStamp[0] = TS[0];
        row.TimeStamp[1] = TS[1];
    }
    row.Delete = Delete;
    row.Info = info;
    row.InfoSize = static_cast<int>(sizeof info);
    row.EOQ = EOQ;
    const int n = QVFrameCall("QUERY_NOTIFY_PROC", reinterpret_cast<const void*>(proc), "(%lu (%lu %lu %d %lu))",
                              QueryKey, RowNumber, static_cast<unsigned long>(ClassID), static_cast<int>(Hex(Entity)),
                              static_cast<unsigned long>(EOQ));
    proc(socket, &row);
    QVFrameReturn("QUERY_NOTIFY_PROC", n);
}

// A plain row has no deletion mark, so Delete goes on as 0, and its time stamp comes from the
// caller. The object is not copied: the host is given a pointer into the message.
long QueryRowManagerM40(EntityAction, long entityID, void* entity, long, unsigned long* TS, EntityInfo* ei) {
    if (entityID != GC_QUERY_ROW_ID || entity == nullptr) return 0;
    const auto* env = static_cast<const GC_QUERY_ROWRec*>(entity);
    CallQueryNotify(static_cast<long>(env->SocketID), env->SIB.QueryKey, env->SIB.SequenceNumber,
                    static_cast<long>(env->SIB.ClassID), RowObject<GC_QUERY_ROWRec>(entity), 0, TS, 0, ei);
    return 0;
}

long QueryRowExtManagerM40(EntityAction, long entityID, void* entity, long, EntityInfo* ei) {
    if (entityID != GC_QUERY_ROW_EXT_ID || entity == nullptr) return 0;
    const auto* env = static_cast<const GC_QUERY_ROW_EXTRec*>(entity);
    // An extended row brings its time stamp and deletion mark in the record itself.
    // CallQueryNotify copies both numbers, so a local array is enough.
    const unsigned long ts[2] = {env->SIB.TS.DateTime, env->SIB.TS.Prog};
    CallQueryNotify(static_cast<long>(env->SocketID), env->SIB.QueryKey, env->SIB.SequenceNumber,
                    static_cast<long>(env->SIB.ClassID), RowObject<GC_QUERY_ROW_EXTRec>(entity), 0, ts,
                    env->SIB.Delete, ei);
    return 0;
}

// The end mark takes the same path as a row, with EOQ 1, row number 0 and no object. The host must
// test EOQ, not Entity: a row with ClassID 0 also has a null Entity.
long QueryEOQManagerM40(long entityID, void* entity, long) {
    if (entityID != GC_QUERY_EOQ_ID || entity == nullptr) return 0;
    const auto* env = static_cast<const GC_QUERY_EOQRec*>(entity);
    CallQueryNotify(static_cast<long>(env->SocketID), env->SIB.QueryKey, 0, 0, nullptr, 1, nullptr, 0, nullptr);
    return 0;
}

extern "C" {

long QVQueryCreate(long ConversationID, unsigned long QueryID, unsigned long ReqID, unsigned long ClassID,
                   void* Entity, QVQueryCreateProc QueryCreateProc, QVQueryNotifyProc QueryNotifyProc) {
    QVFrameIn("--> %s(%d, %lu, %lu, %lu, %x, %x, %x)", "QVQueryCreate", static_cast<int>(ConversationID), QueryID,
              ReqID, ClassID, Hex(Entity), HexFn(QueryCreateProc), HexFn(QueryNotifyProc));
    // VoskQueryCreate gets the addresses of the conversation id and both callbacks and runs before
    // the inner lambda, which captures by reference: whatever it changes there is what
    // _QVQueryCreate works with. The trace line above still shows the host's own values.
    const long rc = OnPump("QVQueryCreate", [&] { return VoskRequest(VoskQueryCreate(&ConversationID, ReqID, ClassID, &QueryCreateProc, &QueryNotifyProc), [&] {
        return _QVQueryCreate(ConversationID, QueryID, ReqID, ClassID, Entity, QueryCreateProc, QueryNotifyProc);
    }); });
    QVFrameOut("QVQueryCreate", rc);
    return rc;
}

long QVQueryRows(long ConversationID, unsigned long QueryKey, unsigned long ReqID, unsigned long FirstRow,
                 unsigned long RowNumber, QVQueryRowsProc QueryRowsProc) {
    QVFrameIn("--> %s(%d, %lu, %lu %lu %lu, %x)", "QVQueryRows", static_cast<int>(ConversationID), QueryKey, ReqID,
              FirstRow, RowNumber, HexFn(QueryRowsProc));
    const long rc = OnPump("QVQueryRows", [&] { return VoskRequest(VoskQueryRows(&ConversationID, QueryKey, &QueryRowsProc), [&] {
        return _QVQueryRows(ConversationID, QueryKey, ReqID, FirstRow, RowNumber, QueryRowsProc);
    }); });
    QVFrameOut("QVQueryRows", rc);
    return rc;
}

long QVQueryDestroy(long ConversationID, unsigned long QueryKey, unsigned long ReqID,
                    QVQueryDestroyProc QueryDestroyProc) {
    QVFrameIn("--> %s(%d, %lu, %lu, %x)", "QVQueryDestroy", static_cast<int>(ConversationID), QueryKey, ReqID,
              HexFn(QueryDestroyProc));
    // QueryKey goes to VoskQueryDestroy by value, so only the conversation id and the callback can
    // differ by the time _QVQueryDestroy runs.
    const long rc = OnPump("QVQueryDestroy", [&] { return VoskRequest(VoskQueryDestroy(&ConversationID, QueryKey, &QueryDestroyProc),
                                [&] { return _QVQueryDestroy(ConversationID, QueryKey, ReqID, QueryDestroyProc); }); });
    QVFrameOut("QVQueryDestroy", rc);
    return rc;
}

}  // extern "C"
