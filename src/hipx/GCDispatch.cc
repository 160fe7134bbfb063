// The gateway module's action entry: every envelope that another module sends the engine becomes
// one wire message on a connection, or a connection, channel or listening operation, and its
// result goes back to the caller at once; given where the pump is not held, it is handed to the
// pump or refused.
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "DTOSPTCP.h"
#include "GCInternal.h"
#include "MLHooks.h"
#include "QVDT.h"

namespace hipx {
TransPendingProc TransPendingLookup = GetTransPendingEXT;
}  // namespace hipx

namespace {

constexpr long kEngineModule = 3;
constexpr DTDWORD kFlowLevel = 2;

// The head that every envelope but a few starts with.
struct EnvelopeHead {
    unsigned long SocketID;
    unsigned long ChannelID;
    GC_SERVICETYPEEnum SType;
    GC_FLOWTYPEEnum Flow;
};
static_assert(offsetof(GC_LOGIN_REQRec, SIB) == sizeof(EnvelopeHead));

// The counter that names subscription starts which come without a request identifier.
unsigned long NextRequestID = GC_FIRST_REQUEST_ID;

// What the entry does with an envelope of each class. The first kinds send their wire record as
// it stands (entity, or head and body), some after a step of their own; each of the others is a
// case of its own.
enum class Kind : unsigned char {
    None,
    Entity,
    HeadBody,
    Login,
    SubscribeStart,
    Subscribe,
    Query,
    QueryRows,
    ExtTransaction,
    Transaction,
    Socket,
    Channel,
    Services,
    UserDesc,
    UserGlobalInfo,
    ClassLock,
    ClassAction,
    ExtClassAction,
    ClassActionOfUser,
    ExtClassActionOfUser,
    Reply,
    CloseTransaction,
};

// One class of envelope the entry takes: its kind, its record's size and where the record names
// the class of the object that follows it (what a copy of the call holds); for those that send
// their wire record, the wire class, where it stands in the envelope, the body class field (head
// and body), the trace line and the field it names.
struct Row {
    Kind kind = Kind::None;
    const char* name = nullptr;
    unsigned short size = 0;
    short objectClassAt = -1;  // offset in the envelope of the class of the object after it; -1: none
    long sib = 0;
    unsigned short sibOfs = 0;
    short bodyField = -1;   // offset in the wire record of the body's class; -1: none
    bool urgent = false;
    const char* trace = nullptr;
    short traceField = -1;  // offset in the wire record of the traced value; -1: none
};

constexpr long kFirstGC = 93, kLastGC = 199;

#define SIB_AT(gc) static_cast<unsigned short>(offsetof(gc##Rec, SIB))
#define FIELD(gc, f) static_cast<short>(offsetof(decltype(gc##Rec::SIB), f))
#define GC_ROW(gc, kind, sib, body, urgent, trace, field)                                                         \
    t[gc##_ID - kFirstGC] = Row{kind, #gc, sizeof(gc##Rec),                                                      \
                                static_cast<short>((body) >= 0 ? SIB_AT(gc) + (body) : -1), sib, SIB_AT(gc), body, \
                                urgent, trace, field}
#define GC_CASE(gc, kind, objectClassAt) t[gc##_ID - kFirstGC] = Row{kind, #gc, sizeof(gc##Rec), objectClassAt}
#define SIB_CLASS(gc) static_cast<short>(SIB_AT(gc) + FIELD(gc, ClassID))

// The object of a transaction or a class action follows its wire record, the envelope's last field.
static_assert(sizeof(GC_CLASS_TRANS_REQRec) == offsetof(GC_CLASS_TRANS_REQRec, SIB) + sizeof(SIB_CLASS_TRANS_REQRec));
static_assert(sizeof(GC_EXT_CLASS_TRANS_REQRec) ==
              offsetof(GC_EXT_CLASS_TRANS_REQRec, SIB) + sizeof(SIB_EXT_CLASS_TRANS_REQRec));

// The entry's own table: the classes it takes are these and no others, and each says how a copy
// of its call is made.
const std::array<Row, kLastGC - kFirstGC + 1>& Rows() {
    static const auto table = [] {
        std::array<Row, kLastGC - kFirstGC + 1> t{};
        GC_ROW(GC_TRANS_STATUS_REQ, Kind::Entity, SIB_TRANS_STATUS_REQ_ID, -1, false,
               "SEND: SIB_TRANS_STATUS_REQ_ID RET=%ld", -1);
        GC_ROW(GC_TRANS_STATUS_RES, Kind::HeadBody, SIB_TRANS_STATUS_RES_ID, FIELD(GC_TRANS_STATUS_RES, ResClassID),
               false, nullptr, -1);
        GC_ROW(GC_LOGIN_EXT_REQ, Kind::Entity, SIB_LOGIN_EXT_REQ_ID, -1, false,
               "SEND: SIB_LOGIN_EXT_REQ_ID ReqId=%ld RET=%ld", FIELD(GC_LOGIN_EXT_REQ, ReqID));
        GC_ROW(GC_ADDRESS_SERVICE_REQ, Kind::Entity, SIB_ADDRESS_SERVICE_REQ_ID, -1, false,
               "SEND: GC_ADDRESS_SERVICE_REQ_ID REQID=%ld RET=%ld", FIELD(GC_ADDRESS_SERVICE_REQ, ReqID));
        GC_ROW(GC_LOGIN_REQ, Kind::Login, SIB_LOGIN_REQ_ID, -1, false, "SEND: SIB_LOGIN_REQ_ID CID=%ld RET=%ld",
               FIELD(GC_LOGIN_REQ, CID));
        GC_ROW(GC_SUBSCRIBE_REQ, Kind::Subscribe, SIB_SUBSCRIBE_REQ_ID, -1, false,
               "SEND: SIB_SUBSCRIBE_REQ_ID Class=%ld (%s) RET=%ld", FIELD(GC_SUBSCRIBE_REQ, ClassID));
        GC_ROW(GC_EXT_SUBSCRIBE_START_REQ, Kind::SubscribeStart, SIB_EXT_SUBSCRIBE_START_REQ_ID, -1, false,
               "SEND: SIB_EXT_SUBSCRIBE_START_REQ_ID Class=%ld RET=%ld", FIELD(GC_EXT_SUBSCRIBE_START_REQ, ClassID));
        GC_ROW(GC_EXT_SUBSCRIBE_STOP_REQ, Kind::Entity, SIB_EXT_SUBSCRIBE_STOP_REQ_ID, -1, false,
               "SEND: SIB_EXT_SUBSCRIBE_STOP_REQ_ID Class=%ld RET=%ld", FIELD(GC_EXT_SUBSCRIBE_STOP_REQ, ClassID));
        GC_ROW(GC_FILTER_CREATE_REQ, Kind::Entity, SIB_FILTER_CREATE_REQ_ID, -1, false,
               "SEND: SIB_FILTER_CREATE_REQ_ID Class=%ld RET=%ld", FIELD(GC_FILTER_CREATE_REQ, ClassID));
        GC_ROW(GC_FILTER_SET_REQ, Kind::Entity, SIB_FILTER_SET_REQ_ID, -1, false,
               "SEND: SIB_FILTER_SET_REQ_ID FilterID=%ld RET=%ld", FIELD(GC_FILTER_SET_REQ, FilterID));
        GC_ROW(GC_FILTER_DESTROY_REQ, Kind::Entity, SIB_FILTER_DESTROY_REQ_ID, -1, false,
               "SEND: SIB_FILTER_DESTROY_REQ_ID FilterID=%ld RET=%ld", FIELD(GC_FILTER_DESTROY_REQ, FilterID));
        GC_ROW(GC_QUERY_ROW_EXT, Kind::HeadBody, SIB_QUERY_ROW_EXT_ID, FIELD(GC_QUERY_ROW_EXT, ClassID), true,
               nullptr, -1);
        GC_ROW(GC_QUERY_REQ, Kind::Query, SIB_QUERY_REQ_ID, FIELD(GC_QUERY_REQ, ClassID), false,
               "SEND: GC_QUERY_REQ_ID QueryID=%ld RET=%ld", FIELD(GC_QUERY_REQ, QueryID));
        GC_ROW(GC_QUERY_RES, Kind::Entity, SIB_QUERY_RES_ID, -1, false, "SEND: GC_QUERY_RES_ID QueryKey=%ld RET=%ld",
               FIELD(GC_QUERY_RES, QueryKey));
        GC_ROW(GC_QUERY_ROWS_REQ, Kind::QueryRows, SIB_QUERY_ROWS_REQ_ID, -1, false,
               "SEND: GC_QUERY_ROWS_REQ_ID QueryKey=%ld RET=%ld", FIELD(GC_QUERY_ROWS_REQ, QueryKey));
        GC_ROW(GC_QUERY_ROW, Kind::HeadBody, SIB_QUERY_ROW_ID, FIELD(GC_QUERY_ROW, ClassID), true, nullptr, -1);
        GC_ROW(GC_QUERY_EOQ, Kind::Entity, SIB_QUERY_EOQ_ID, -1, false, "SEND: GC_QUERY_EOQ_ID QueryKey=%ld RET=%ld",
               FIELD(GC_QUERY_EOQ, QueryKey));
        GC_ROW(GC_QUERY_DESTROY_REQ, Kind::Entity, SIB_QUERY_DESTROY_REQ_ID, -1, false,
               "SEND: GC_QUERY_DESTROY_REQ_ID QueryKey=%ld RET=%ld", FIELD(GC_QUERY_DESTROY_REQ, QueryKey));
        GC_ROW(GC_QUERY_DESTROY_RES, Kind::Entity, SIB_QUERY_DESTROY_RES_ID, -1, false,
               "SEND: GC_QUERY_DESTROY_RES_ID QueryKey=%ld RET=%ld", FIELD(GC_QUERY_DESTROY_RES, QueryKey));
        GC_ROW(GC_CLASS_ACTION_REQ, Kind::HeadBody, SIB_CLASS_ACTION_REQ_ID, FIELD(GC_CLASS_ACTION_REQ, ClassID),
               false, "SEND: GC_CLASS_ACTION_REQ_ID ClassID=%ld RET=%ld", FIELD(GC_CLASS_ACTION_REQ, ClassID));
        GC_ROW(GC_CHANGE_PWD_REQ, Kind::Entity, SIB_CHANGE_PWD_REQ_ID, -1, false,
               "SEND: GC_CHANGE_PWD_REQ_ID REQID=%ld RET=%ld", FIELD(GC_CHANGE_PWD_REQ, ReqID));
        GC_ROW(GC_CHANGE_PWD_RES, Kind::Entity, SIB_CHANGE_PWD_RES_ID, -1, false,
               "SEND: GC_CHANGE_PWD_RES_ID REQID=%ld RET=%ld", FIELD(GC_CHANGE_PWD_RES, ReqID));
        GC_CASE(GC_EXT_CLASS_TRANS_REQ, Kind::ExtTransaction, SIB_CLASS(GC_EXT_CLASS_TRANS_REQ));
        GC_CASE(GC_CLASS_TRANS_REQ, Kind::Transaction, SIB_CLASS(GC_CLASS_TRANS_REQ));
        GC_CASE(GC_SOCKET, Kind::Socket, -1);
        GC_CASE(GC_CHANNEL, Kind::Channel, -1);
        GC_CASE(GC_SERVICES, Kind::Services, -1);
        GC_CASE(GC_USER_DESC, Kind::UserDesc, -1);
        GC_CASE(GCUSERGLOBALINFO, Kind::UserGlobalInfo, -1);
        GC_CASE(GC_CLASS_LOCK, Kind::ClassLock, -1);
        GC_CASE(GC_CLASS_ACTION, Kind::ClassAction, SIB_CLASS(GC_CLASS_ACTION));
        GC_CASE(GC_EXT_CLASS_ACTION, Kind::ExtClassAction, SIB_CLASS(GC_EXT_CLASS_ACTION));
        GC_CASE(GC_CLASS_ACTION_TID, Kind::ClassActionOfUser, SIB_CLASS(GC_CLASS_ACTION_TID));
        GC_CASE(GC_EXT_CLASS_ACTION_TID, Kind::ExtClassActionOfUser, SIB_CLASS(GC_EXT_CLASS_ACTION_TID));
        GC_CASE(GC_REPLY, Kind::Reply, -1);
        GC_CASE(GC_CLOSE_TRANS, Kind::CloseTransaction,
                static_cast<short>(offsetof(GC_CLOSE_TRANSRec, ResClassID)));
        return t;
    }();
    return table;
}

#undef GC_ROW
#undef GC_CASE
#undef SIB_CLASS
#undef SIB_AT
#undef FIELD

// The row of a class the entry takes; null for any other.
const Row* RowOf(long EntityID) {
    if (EntityID < kFirstGC || EntityID > kLastGC) return nullptr;
    const Row& row = Rows()[static_cast<size_t>(EntityID - kFirstGC)];
    return row.kind != Kind::None ? &row : nullptr;
}

unsigned long WordAt(const void* rec, short ofs) {
    unsigned long v;
    std::memcpy(&v, static_cast<const char*>(rec) + ofs, sizeof v);
    return v;
}

long ProtocolOf(const EnvelopeHead* h) { return GCGetProtID(h->SType); }
long ConnOf(const EnvelopeHead* h) { return static_cast<long>((h->SocketID & 0xFFFF) + (h->ChannelID << 16)); }

bool IsConnectionAction(EntityAction EA) { return EA >= EntityADD && EA <= EntityKIL; }
bool IsAddOrRewrite(EntityAction EA) { return EA == EntityADD || EA == EntityRWT; }

// The logged user of the combined client identifier and a sending channel of the socket it
// logged in on; false when either is missing (always so on a client, whose registry stays empty).
bool UserChannel(unsigned long cid, DTDWORD* prot, DTDWORD* conn) {
    GCUSERDESCPtr user = GCFindUserByCID(cid, nullptr);
    return user != nullptr && hipx::UserSendChannel(*user, prot, conn);
}

unsigned long CombinedCID(const SIB_TRANSIDRec& tid) { return ((tid.ServiceID & 0xFFFF) << 16) + (tid.CID & 0xFFFF); }

// A transaction request with no connection of its own goes to its user's channel when the user is
// known; otherwise it leaves unchanged and fails for want of a service.
bool ChannelByClient(const EnvelopeHead* h, const SIB_TRANSIDRec& tid) {
    return h->SType == static_cast<GC_SERVICETYPEEnum>(-1) && h->SocketID == 0 && h->ChannelID == 0 && tid.CID != 0;
}
void SelectChannelByClient(EnvelopeHead* h, const SIB_TRANSIDRec& tid) {
    if (!ChannelByClient(h, tid)) return;
    DTDWORD prot = 0, conn = 0;
    if (!UserChannel(CombinedCID(tid), &prot, &conn)) return;
    h->SocketID = static_cast<unsigned long>(conn) & 0xFFFF;
    h->ChannelID = (static_cast<unsigned long>(conn) >> 16) & 0xFFFF;
    h->SType = GCGetServiceType(prot);
}

// A subscription to a whole class, not of a master table, carries the stored table's version and
// time stamp when a record store is bound.
template <class SIB>
void FillFromRecordStore(SIB& sib) {
    ProcbasedatiPtr bd = GCG.BDg;
    if (bd == nullptr || bd->BDTableIsMaster == nullptr || bd->BDTableIsMaster(static_cast<long>(sib.ClassID)) != 0)
        return;
    if (bd->BDGetTableVersion != nullptr) sib.ClassVER = bd->BDGetTableVersion(static_cast<long>(sib.ClassID));
    if (bd->BDGetTableTimeStamp != nullptr) {
        if (const unsigned long* ts = bd->BDGetTableTimeStamp(static_cast<long>(sib.ClassID))) {
            sib.TS.DateTime = ts[0];
            sib.TS.Prog = ts[1];
        }
    }
}

void FillLogin(SIB_LOGIN_REQRec& sib) {
    if (sib.Revision == 0) sib.Revision = _GCDefaultProtocolRevision;
    if (sib.Signature == 0 && (sib.UserType == SIB_LoginINTERNALLINK || sib.UserType == SIB_LoginCONTROLLER ||
                               sib.UserType == SIB_LoginMASTER_SLAVE))
        sib.Signature = MLGetServiceID();
}

// Sends the wire record of a table row to the connection (prot, conn) its envelope names, with
// its body when the row has one, and traces it.
long SendRowTo(const Row& row, void* Entity, long prot, long conn) {
    static_cast<EnvelopeHead*>(Entity)->Flow = GC_OUTGOING;
    char* sib = static_cast<char*>(Entity) + row.sibOfs;
    const unsigned long bodyClass = row.bodyField >= 0 ? WordAt(sib, row.bodyField) : 0;
    long rc;
    // The status answer and the query request carry a body only when they name its class.
    const bool optionalBody = row.sib == SIB_TRANS_STATUS_RES_ID || row.sib == SIB_QUERY_REQ_ID;
    if (row.bodyField >= 0 && (bodyClass != 0 || !optionalBody)) {
        if (row.urgent) GCOSPSendHeadBodyUrgent = -1;
        rc = GCSendHeadBody(prot, conn, row.sib, sib, bodyClass, static_cast<char*>(Entity) + row.size);
    } else {
        rc = GCSendEntity(prot, conn, row.sib, sib, 0);
    }
    if (GCG.SibTraceOn && row.trace != nullptr) {
        if (row.sib == SIB_SUBSCRIBE_REQ_ID)
            DTFC(kFlowLevel, prot, conn, row.trace, static_cast<long>(WordAt(sib, row.traceField)),
                 reinterpret_cast<SIB_SUBSCRIBE_REQRec*>(sib)->SType != 0 ? "STOP" : "START", rc);
        else if (row.traceField >= 0)
            DTFC(kFlowLevel, prot, conn, row.trace, static_cast<long>(WordAt(sib, row.traceField)), rc);
        else
            DTFC(kFlowLevel, prot, conn, row.trace, rc);
    } else if (GCG.SibTraceOn && row.sib == SIB_TRANS_STATUS_RES_ID) {
        auto* r = reinterpret_cast<SIB_TRANS_STATUS_RESRec*>(sib);
        DTFC(kFlowLevel, prot, conn, "SEND: SIB_TRANS_STATUS_RES_ID ClassID=%ld ResClassID=%ld RET=%ld",
             static_cast<long>(r->ClassID), static_cast<long>(r->ResClassID), rc);
    }
    return rc;
}

long SendRow(const Row& row, void* Entity) {
    const auto* h = static_cast<const EnvelopeHead*>(Entity);
    return SendRowTo(row, Entity, ProtocolOf(h), ConnOf(h));
}

long SubscribeStart(void* Entity) {
    auto* env = static_cast<GC_EXT_SUBSCRIBE_START_REQRec*>(Entity);
    if (env->SIB.QType == SIB_QTypeAll) FillFromRecordStore(env->SIB);
    if (env->SIB.ReqID == 0) env->SIB.ReqID = NextRequestID++;
    if (const long rc = AddSubscribePending(env); rc != 0) {
        hipx::Trace(TFEWarning, "AddSubscribePending  FAIL ReqID = %d RetValue = %d", static_cast<int>(env->SIB.ReqID),
                    static_cast<int>(rc));
        return rc;
    }
    const long rc = SendRow(Rows()[GC_EXT_SUBSCRIBE_START_REQ_ID - kFirstGC], Entity);
    // Nothing left, so no answer will come: the number is free again for a retry.
    if (rc != 0) {
        REQ_HASHKEY key{env->SocketID, env->SIB.ReqID};
        RemSubscribePendingByKey(&key);
    }
    return rc;
}

long QueryRequest(long caller, void* Entity) {
    auto* env = static_cast<GC_QUERY_REQRec*>(Entity);
    PendingQueryRec q{env->SocketID, env->SIB, static_cast<unsigned long>(caller)};
    if (const long rc = AddQueryPending(&q); rc != 0) {
        hipx::Trace(TFEWarning, "AddQueryPending  FAIL ReqID = %d RetValue = %d", static_cast<int>(env->SIB.ReqID),
                    static_cast<int>(rc));
        return rc;
    }
    const long rc = SendRow(Rows()[GC_QUERY_REQ_ID - kFirstGC], Entity);
    if (rc != 0) {
        QUERY_PEN_HASHKEY key{env->SocketID, env->SIB.ReqID};
        RemQueryPendingByKey(&key);
    }
    return rc;
}

long QueryRows(void* Entity) {
    auto* env = static_cast<GC_QUERY_ROWS_REQRec*>(Entity);
    ActiveQueryPtr q = hipx::FindActiveQuery(env->SocketID, env->SIB.QueryKey);
    if (q == nullptr) {
        hipx::Trace(TFEWarning, "QUERY ROWS REQ FAIL GETACTIVEKEY SOKCETID=%ld, QUERYKEY=%ld",
                    static_cast<long>(env->SocketID), static_cast<long>(env->SIB.QueryKey));
        return -9999;
    }
    q->Flags |= hipx::kQueryRowsAsked;
    return SendRow(Rows()[GC_QUERY_ROWS_REQ_ID - kFirstGC], Entity);
}

// The answers modules give to clients' requests: what names the request they answer (the
// word at keyField of the wire record), and whether nothing follows them.
struct AnswerRule {
    long gc;
    hipx::Awaited kind;
    unsigned short sibOfs;
    short keyField;
    bool last;
    const char* name;
};
#define ANSWER(gc, kind, f, last)                                                                           \
    AnswerRule {                                                                                            \
        gc##_ID, hipx::Awaited::kind, static_cast<unsigned short>(offsetof(gc##Rec, SIB)),                  \
            static_cast<short>(offsetof(decltype(gc##Rec::SIB), f)), last, #gc                              \
    }
constexpr AnswerRule kAnswers[] = {
    ANSWER(GC_QUERY_RES, Query, ReqID, true),
    ANSWER(GC_QUERY_ROW, OpenQuery, QueryKey, false),
    ANSWER(GC_QUERY_ROW_EXT, OpenQuery, QueryKey, false),
    ANSWER(GC_QUERY_EOQ, OpenQuery, QueryKey, false),
    ANSWER(GC_QUERY_DESTROY_RES, OpenQuery, QueryKey, true),
    ANSWER(GC_TRANS_STATUS_RES, TransStatus, ReqID, true),
    ANSWER(GC_CHANGE_PWD_RES, PasswordChange, ReqID, true),
};
#undef ANSWER

// Whether a module's answer to a client's request may go where its envelope says: to the
// connection that asked, while it is still there and logged in as it was. *number: where the
// answer names its request by the engine's number, to get the client's own back while it is
// sent (null: it names it by a query key). A query's answer opens its key to the same asker for
// the rows that follow.
const AnswerRule* RuleOf(long EntityID) {
    for (const AnswerRule& r : kAnswers)
        if (r.gc == EntityID) return &r;
    return nullptr;
}

bool AnswerGoes(const AnswerRule& rule, void* Entity, long prot, long conn, unsigned long** number,
                unsigned long* clientNumber) {
    char* sib = static_cast<char*>(Entity) + rule.sibOfs;
    unsigned long* key = reinterpret_cast<unsigned long*>(sib + rule.keyField);
    unsigned long openKey = 0;
    if (rule.gc == GC_QUERY_RES_ID) openKey = reinterpret_cast<const SIB_QUERY_RESRec*>(sib)->QueryKey;
    if (!hipx::AnswerMayGo(rule.kind, prot, conn, *key, rule.last, openKey, clientNumber, rule.name,
                           rule.gc == GC_QUERY_EOQ_ID))
        return false;
    *number = rule.kind == hipx::Awaited::OpenQuery ? nullptr : key;
    return true;
}

long OpenSocket(long caller, GC_SOCKETPtr skt) {
    if (const long rc = GCOpenConnection(skt); rc != 0) return rc;
    const long prot = GCGetProtID(skt->SType);
    if (GCSetConnModule(prot, static_cast<long>(skt->SocketID), caller) == 0) return 0;
    // A connection whose events could reach nobody is of no use to the caller.
    GCCloseConnection(skt);
    return -1;
}

long SocketAction(long caller, EntityAction EA, void* Entity) {
    auto* skt = static_cast<GC_SOCKETPtr>(Entity);
    if (IsAddOrRewrite(EA)) return OpenSocket(caller, skt);
    ClearSubscribeMaskInfo(skt->SocketID);
    ClearQueryInfo(skt->SocketID);
    return GCCloseConnection(skt);
}

long ServicesAction(EntityAction EA, void* Entity) {
    auto* s = static_cast<GC_SERVICESPtr>(Entity);
    if (!IsAddOrRewrite(EA)) return GCDisableConnections(s, 1);
    if (std::strcmp(s->Address, "#AUTOMATIC#") == 0) return GCAutomaticConnections(s);
    return GCEnableConnections(s);
}

long ClassAction(long caller, long prot, long conn, const SIB_CLASS_ACTIONRec& sib, void* obj, unsigned long ver) {
    long ts[2] = {static_cast<long>(sib.TS.DateTime), static_cast<long>(sib.TS.Prog)};
    const long rc = GCSendActionEntity(prot, conn, static_cast<EntityAction>(SIBAction2MAction(sib.CA)), caller,
                                       static_cast<long>(sib.ClassID), obj, static_cast<long>(sib.KeyID), ts, 0,
                                       nullptr, ver, 0, nullptr, nullptr, 0, SENDING);
    // 1 is the access hook's refusal, which is no failure; any other code (a driver failure or a
    // field value the check refused) means nothing was sent.
    return rc == 0 || rc == 1 ? 0 : -1;
}

template <class Env>
long ClassActionOfEnvelope(long caller, void* Entity, unsigned long ver) {
    auto* env = static_cast<Env*>(Entity);
    env->Flow = GC_OUTGOING;
    const SIB_CLASS_ACTIONRec head{env->SIB.ClassID, env->SIB.KeyID, env->SIB.CA, env->SIB.TS};
    return ClassAction(caller, ProtocolOf(reinterpret_cast<EnvelopeHead*>(env)),
                       ConnOf(reinterpret_cast<EnvelopeHead*>(env)), head, env + 1, ver);
}

template <class Env>
long ClassActionOfUser(long caller, void* Entity, unsigned long ver) {
    auto* env = static_cast<Env*>(Entity);
    DTDWORD prot = 0, conn = 0;
    if (!UserChannel(CombinedCID(env->TID), &prot, &conn)) return -1;
    const SIB_CLASS_ACTIONRec head{env->SIB.ClassID, env->SIB.KeyID, env->SIB.CA, env->SIB.TS};
    return ClassAction(caller, prot, conn, head, env + 1, ver);
}

long Reply(void* Entity) {
    auto* env = static_cast<GC_REPLYRec*>(Entity);
    DTDWORD prot = 0, conn = 0;
    if (!UserChannel(env->SIB.CID, &prot, &conn)) return -1;
    env->Flow = GC_OUTGOING;
    const long rc = GCSendEntity(prot, conn, SIB_REPLY_ID, &env->SIB, 0);
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, prot, conn, "SEND: SIB_REPLY_ID CID=%ld EString=%s RET=%ld", static_cast<long>(env->SIB.CID),
             env->SIB.EString, rc);
    return rc;
}

long CloseTransaction(void* Entity) {
    auto* ct = static_cast<GC_CLOSE_TRANSPtr>(Entity);
    GC_CLASS_TRANS_RESRec res{};
    res.SIB.TID = ct->TID;
    long tosendentity = 0;
    if (hipx::TransPendingLookup(&res, ct, &tosendentity) != 0) return -1;
    res.SIB.Result = ct->ReasonCode == 0 ? SIB_TransOK : SIB_TransNO;
    res.SIB.ReasonCode = ct->ReasonCode;
    const long prot = GCGetProtID(res.SType), conn = ConnOf(reinterpret_cast<EnvelopeHead*>(&res));
    // Its requester has gone: the close is done, the answer has nobody to go to.
    if (res.SocketID == hipx::kOrphanSocket) {
        hipx::NoteDroppedAnswer(prot, conn, "SIB_CLASS_TRANS_RES");
        hipx::Trace(TFEWarning, "TRANS CLOSE: REQUESTER GONE, ANSWER DROPPED [%lu.%lu.%lu.%lu.%lu]", res.SIB.TID.OSID,
                    res.SIB.TID.ServiceID, res.SIB.TID.CID, res.SIB.TID.UPD[0], res.SIB.TID.UPD[1]);
        return 0;
    }
    long rc;
    if (ct->ResClassID != 0 && (ct->ReasonCode != 0 || tosendentity != 0)) {
        res.SIB.ResClassID = ct->ResClassID;
        rc = GCSendHeadBody(prot, conn, SIB_CLASS_TRANS_RES_ID, &res.SIB, ct->ResClassID, ct + 1);
    } else {
        rc = GCSendEntity(prot, conn, SIB_CLASS_TRANS_RES_ID, &res.SIB, 1);
    }
    if (rc == 0) {
        LTUD p2[8] = {static_cast<LTUD>(res.SocketID), static_cast<LTUD>(res.ChannelID), static_cast<LTUD>(res.SType)};
        MLExtCallModule(kEngineModule, kEngineModule, EntityADD, GC_CLASS_TRANS_RES_ID, &res, 0, nullptr, p2);
    } else if (GCG.SibTraceOn) {
        DTFC(kFlowLevel, prot, conn, "SEND: SIB_CLASS_TRANS_RES_ID Class=%ld RET=%ld", static_cast<long>(res.SIB.ClassID),
             rc);
    }
    return rc;
}

// Whether the envelope can be acted on at all: a record, and an action its case takes.
bool Takes(const Row& row, EntityAction EA, const void* Entity) {
    if (Entity == nullptr) return false;
    switch (row.kind) {
        case Kind::Socket:
        case Kind::Channel:
        case Kind::Services: return IsConnectionAction(EA);
        case Kind::UserDesc: return EA == EntityDEL || EA == EntityKIL;
        default: return true;
    }
}

// What becomes of a call made on a thread that does not hold the pump, where the thread cannot
// take it. Everything the engine does reads or changes what the pump owns (the connections, the
// users, the tables of requests), so the call is copied and handed to the pump, unless its
// caller needs what only running it gives: then it is refused. A fast transaction that names its
// connection is the exception that runs: it goes straight to the socket under the direct-send
// lock, as the client's fast sends from any thread do.
enum class OffPump : unsigned char { Runs, HandOver, Refused };
OffPump OffThePump(const Row& row, EntityAction EA, const void* Entity, const char** needs) {
    switch (row.kind) {
        case Kind::ExtTransaction: {
            const auto* env = static_cast<const GC_EXT_CLASS_TRANS_REQRec*>(Entity);
            return DTGetSend_xQVAPI(static_cast<long>(env->SIB.ClassID)) != 0 &&
                           !ChannelByClient(reinterpret_cast<const EnvelopeHead*>(env), env->SIB.TID)
                       ? OffPump::Runs
                       : OffPump::HandOver;
        }
        case Kind::Socket:
        case Kind::Channel:
        case Kind::Services:
            if (!IsAddOrRewrite(EA)) return OffPump::HandOver;
            *needs = "WHAT IT OPENS";
            return OffPump::Refused;
        case Kind::SubscribeStart:
            if (static_cast<const GC_EXT_SUBSCRIBE_START_REQRec*>(Entity)->SIB.ReqID != 0) return OffPump::HandOver;
            *needs = "THE REQUEST NUMBER IT GIVES";
            return OffPump::Refused;
        default: return OffPump::HandOver;
    }
}

// What a copy of the call holds: the record (with a transaction's mask) and the class of the
// object after it.
hipx::HandedShape ShapeOf(const Row& row, const void* Entity) {
    hipx::HandedShape shape{row.size, row.objectClassAt >= 0 ? WordAt(Entity, row.objectClassAt) : 0};
    if (row.kind == Kind::ExtTransaction && static_cast<const GC_EXT_CLASS_TRANS_REQRec*>(Entity)->SIB.MaskedRequest != 0)
        shape.record += hipx::kTransactionMaskBytes;
    return shape;
}

// The engine's entry: each class of envelope to its sender or its table.
long Act(const Row& row, long ModuleID, EntityAction EAction, long EntityID, void* Entity);

}  // namespace

namespace hipx {

std::vector<EntryEnvelope> EntryEnvelopes() {
    std::vector<EntryEnvelope> out;
    for (long gc = kFirstGC; gc <= kLastGC; gc++)
        if (const Row* row = RowOf(gc)) out.push_back({gc, row->name, row->size, row->objectClassAt});
    return out;
}

}  // namespace hipx

long ActionEntity(long MyModuleID, long ModuleID, EntityAction EAction, long EntityID, void* Entity, long KeyID,
                  LTUD* /*TID*/, LTUD* /*Param2*/) {
    const int callMeOK = hipx::TakeCallMeOK();
    if (MyModuleID == ModuleID && MyModuleID == GCModuleID() && !callMeOK) return 0;
    const Row* row = RowOf(EntityID);
    if (row == nullptr) return -1;
    // One rule for every envelope: it runs only where the pump is held. Inside a call that holds
    // the pump it runs. On the pumping thread between its calls it takes the pump, after running
    // what other threads handed over before it (they go first). Anywhere else it is handed to the
    // pump, which runs it at its next pass, or refused where its caller needs what only running
    // it gives.
    hipx::Gate gate;
    if (!gate.Held()) {
        if (!Takes(*row, EAction, Entity)) return -1;
        const char* needs = nullptr;
        const OffPump way = OffThePump(*row, EAction, Entity, &needs);
        if (way != OffPump::Runs && !gate.Take()) {
            if (way == OffPump::Refused) return hipx::RefusedOffThePump(row->name, needs);
            hipx::HandedCall call;
            call.callee = MyModuleID;
            call.caller = ModuleID;
            call.action = EAction;
            call.entityID = EntityID;
            call.keyID = KeyID;
            // The entry reads neither part, and how long the caller made them is not known here:
            // the call made again passes empty parts, as a call without them does.
            return hipx::HandToThePump(call, Entity, ShapeOf(*row, Entity));
        }
    }
    return Act(*row, ModuleID, EAction, EntityID, Entity);
}

namespace {

long Act(const Row& row, long ModuleID, EntityAction EAction, long EntityID, void* Entity) {
    if (!Takes(row, EAction, Entity)) return -1;
    switch (row.kind) {
        case Kind::ExtTransaction: {
            auto* env = static_cast<GC_EXT_CLASS_TRANS_REQRec*>(Entity);
            SelectChannelByClient(reinterpret_cast<EnvelopeHead*>(env), env->SIB.TID);
            env->Flow = GC_OUTGOING;
            return GCSendExtTransaction(GCGetProtID(env->SType), ConnOf(reinterpret_cast<EnvelopeHead*>(env)), &env->SIB);
        }
        case Kind::Transaction: {
            auto* env = static_cast<GC_CLASS_TRANS_REQRec*>(Entity);
            SelectChannelByClient(reinterpret_cast<EnvelopeHead*>(env), env->SIB.TID);
            env->Flow = GC_OUTGOING;
            return GCSendTransaction(GCGetProtID(env->SType), ConnOf(reinterpret_cast<EnvelopeHead*>(env)), &env->SIB);
        }
        case Kind::Socket: return SocketAction(ModuleID, EAction, Entity);
        case Kind::Channel:
            return IsAddOrRewrite(EAction) ? GCOpenChannel(static_cast<GC_CHANNELPtr>(Entity))
                                           : GCCloseChannel(static_cast<GC_CHANNELPtr>(Entity));
        case Kind::Services: return ServicesAction(EAction, Entity);
        case Kind::UserDesc: return GCKillUser(static_cast<GC_USER_DESCPtr>(Entity));
        case Kind::UserGlobalInfo:
            sGCUserGlobalInfo(static_cast<GCUSERGLOBALINFOPtr>(Entity));
            return 0;
        case Kind::ClassLock: {
            auto* lock = static_cast<GC_CLASS_LOCKPtr>(Entity);
            return GCSetLock(static_cast<long>(lock->ClassID), lock->Locked);
        }
        case Kind::ClassAction: return ClassActionOfEnvelope<GC_CLASS_ACTIONRec>(ModuleID, Entity, 1);
        case Kind::ExtClassAction: return ClassActionOfEnvelope<GC_EXT_CLASS_ACTIONRec>(ModuleID, Entity, 2);
        case Kind::ClassActionOfUser: return ClassActionOfUser<GC_CLASS_ACTION_TIDRec>(ModuleID, Entity, 1);
        case Kind::ExtClassActionOfUser: return ClassActionOfUser<GC_EXT_CLASS_ACTION_TIDRec>(ModuleID, Entity, 2);
        case Kind::Reply: return Reply(Entity);
        case Kind::CloseTransaction: return CloseTransaction(Entity);
        case Kind::Login: FillLogin(static_cast<GC_LOGIN_REQRec*>(Entity)->SIB); break;
        case Kind::Subscribe: {
            auto& sib = static_cast<GC_SUBSCRIBE_REQRec*>(Entity)->SIB;
            if (sib.SType == SIB_SubscribeSTART && sib.QType == SIB_QTypeAll) FillFromRecordStore(sib);
            break;
        }
        case Kind::SubscribeStart: return SubscribeStart(Entity);
        case Kind::Query: return QueryRequest(ModuleID, Entity);
        case Kind::QueryRows: return QueryRows(Entity);
        case Kind::Entity:
        case Kind::HeadBody: break;
        case Kind::None: return -1;
    }
    const AnswerRule* answer = RuleOf(EntityID);
    if (answer == nullptr) return SendRow(row, Entity);
    // An answer for an asker that has gone is done: it goes to nobody.
    const auto* h = static_cast<const EnvelopeHead*>(Entity);
    const long prot = ProtocolOf(h), conn = ConnOf(h);
    unsigned long* number = nullptr;
    unsigned long clientNumber = 0;
    if (!AnswerGoes(*answer, Entity, prot, conn, &number, &clientNumber)) {
        static_cast<EnvelopeHead*>(Entity)->Flow = GC_OUTGOING;
        return 0;
    }
    if (number == nullptr) return SendRowTo(row, Entity, prot, conn);
    // The client's own number goes out; the caller's envelope keeps the one it gave.
    const unsigned long engines = std::exchange(*number, clientNumber);
    const long rc = SendRowTo(row, Entity, prot, conn);
    *number = engines;
    return rc;
}

}  // namespace
