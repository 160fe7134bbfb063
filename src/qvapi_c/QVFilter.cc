// Server-side filters: create, set and destroy, and their answers. The library keeps no table of
// filters; each request is recorded until its answer comes.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "GCKeyFilter.h"
#include "QVApiInternal.h"
#include "QVDual.h"
#include "QVSubscribe.h"

namespace {

// A request and its answer share one path. The exported call traces its arguments and enters the
// pump; the inner call checks the conversation and fills an envelope; SendRecordedRequest sends it
// and puts a RequestDesc on the conversation's RequestList. When the answer arrives, its manager
// finds the conversation by socket, takes the matching record off that list and passes the host's
// callback and ReqID to AnswerRequest. Record and answer meet on operation code plus key, so
// sender and manager must agree on both: creates use a running number, sets and destroys the
// filter's identifier.
constexpr long kOperFilterCreate = 100;
constexpr long kOperFilterSet = 101;
constexpr long kOperFilterDestroy = 102;
// The longest definition the create record holds (its field keeps one byte for the NUL).
constexpr unsigned long kMaxDefinitionLen = 1024;
// The room of an encoded value, and the longest value whose encoding always fits it.
constexpr unsigned long kMaxEncodedValue = 1024;
constexpr unsigned long kMaxValueLen = kMaxEncodedValue - 7;

// Filter running numbers: taken by each create that passes the length check.
int gNextFilterProg = 1;

long _QVFilterCreate(long ConversationID, unsigned long ReqID, unsigned long ClassID, unsigned long FilterType,
                     unsigned long FilterDefinitionLen, const char* FilterDefinition, QVFilterCreateProc proc) {
    ConversDesc* c = nullptr;
    if (const long rc = Layer2Conversation(ConversationID, "QVFilterCreate", &c); rc != 0) return rc;
    // The bound is inclusive: 1024 passes, 1025 is refused. Both definition checks come before
    // NextRequestProg, so a refused definition uses up no running number, and the copy below
    // cannot overrun the field.
    if (FilterDefinitionLen > kMaxDefinitionLen) return QVInvalidFilter;
    // A length without a text names bytes that do not exist.
    if (FilterDefinition == nullptr && FilterDefinitionLen > 0) return QVInvalidFilter;
    const int prog = NextRequestProg(gNextFilterProg);
    // Zeroed first, so the text stays NUL-terminated after a copy that brings no NUL along. With a
    // length of 10 and the text "abc", three bytes are copied and the rest stay zero, while the
    // length sent is still the host's 10.
    GC_FILTER_CREATE_REQRec env{};
    env.SIB.ClassID = ClassID;
    env.SIB.FilterType = FilterType;
    env.SIB.FilterDefinitionLen = FilterDefinitionLen;
    // Never past the definition's own end: a shorter text stops the copy at its NUL.
    if (FilterDefinition != nullptr)
        std::memcpy(env.SIB.FilterDefinition, FilterDefinition, strnlen(FilterDefinition, FilterDefinitionLen));
    // No filter identifier exists yet, so the running number stands in the envelope where the
    // host's own ReqID might be expected. If the host passes 77 and prog is 5, the server sees 5,
    // the record holds KeyID 5 and ReqID 77, and the answer carrying 5 leads back to 77.
    env.SIB.ReqID = static_cast<unsigned long>(prog);
    RequestDesc req{};
    req.OperID = kOperFilterCreate;
    req.KeyID = prog;
    req.ClassID = static_cast<long>(ClassID);
    req.ReqID = ReqID;
    req.FilterCreateProc = proc;
    return SendRecordedRequest(c, "QVFilterCreate", GC_FILTER_CREATE_REQ_ID, env, req);
}

long _QVFilterSet(long ConversationID, unsigned long FilterID, unsigned long ReqID, unsigned long FilterLen,
                  const char* FilterVal, QVFilterSetProc proc) {
    ConversDesc* c = nullptr;
    if (const long rc = Layer2Conversation(ConversationID, "QVFilterSet", &c); rc != 0) return rc;
    GC_FILTER_SET_REQRec env{};
    env.SIB.FilterID = FilterID;
    env.SIB.ReqID = ReqID;
    // A null value skips the checks and the encoding, so the request goes out with an empty value
    // and length 0, whatever FilterLen says.
    if (FilterVal != nullptr) {
        // The limit works out at 1017, still accepted; 1018 is refused. It must come before the
        // strnlen test: with the largest unsigned long, FilterLen + 1 would wrap to 0 and that
        // test would pass. It also keeps the cast to int below in range.
        if (FilterLen > kMaxValueLen) return QVInvalidFilter;
        // A value longer than the host's bound would reach the server as an empty one: refuse it.
        if (strnlen(FilterVal, FilterLen + 1) > FilterLen) return QVInvalidFilter;
        int len = 0;
        FilterEncode(const_cast<char*>(FilterVal), static_cast<int>(FilterLen), env.SIB.FilterVal,
                     &len, static_cast<int>(kMaxEncodedValue));
        // The length sent is that of the encoded value, as FilterEncode left it in len, not the
        // host's FilterLen.
        env.SIB.FilterLen = static_cast<unsigned long>(len);
    }
    RequestDesc req{};
    req.OperID = kOperFilterSet;
    req.KeyID = static_cast<long>(FilterID);
    req.ReqID = ReqID;
    req.FilterSetProc = proc;
    return SendRecordedRequest(c, "QVFilterSet", GC_FILTER_SET_REQ_ID, env, req);
}

// A set and a destroy may be pending on the same filter at once: both are keyed by FilterID, and
// only the operation code, 101 against 102, keeps their records apart.
long _QVFilterDestroy(long ConversationID, unsigned long FilterID, unsigned long ReqID, QVFilterDestroyProc proc) {
    ConversDesc* c = nullptr;
    if (const long rc = Layer2Conversation(ConversationID, "QVFilterDestroy", &c); rc != 0) return rc;
    GC_FILTER_DESTROY_REQRec env{};
    env.SIB.FilterID = FilterID;
    env.SIB.ReqID = ReqID;
    RequestDesc req{};
    req.OperID = kOperFilterDestroy;
    req.KeyID = static_cast<long>(FilterID);
    req.ReqID = ReqID;
    req.FilterDestroyProc = proc;
    return SendRecordedRequest(c, "QVFilterDestroy", GC_FILTER_DESTROY_REQ_ID, env, req);
}

}  // namespace

// Gate for calls that need a conversation with IXOLayer 2 or higher. The tests go from library to
// conversation to layer, so the first failure decides the code returned; *out is written only when
// the result is 0.
long Layer2Conversation(long ConversationID, const char* caller, ConversDesc** out) {
    if (!IsLibraryStarted()) return QVInitError;
    ConversDesc* c = GetConversDesc(static_cast<unsigned long>(ConversationID), nullptr, caller);
    if (c == nullptr) return QVInvalidConvIdError;
    if (c->IXOLayer <= 1) return QVInvalidRevision;
    *out = c;
    return 0;
}

// Recording follows sending, so a failed send leaves no record to take back. A nonzero result
// therefore does not prove that nothing was sent: the last two failures come after the envelope
// has gone out.
long SendRecordedRequest(unsigned long socket, const char* caller, long classID, void* envelope,
                         const RequestDesc& req) {
    if (MyMLCallModule(kQVApiModuleID, kGatewayModuleID, EntityADD, classID, envelope, 0) != 0) return QVInternalError;
    // The send may have broken the connection and ended the conversation.
    ConversDesc* c = GetConversDesc(socket, nullptr, caller);
    if (c == nullptr) return QVInvalidConvIdError;
    // Sent but not recorded: its answer could reach no one, so the host must not wait for it.
    if (InstallRequestDesc(&c->RequestList, &req) != 0) return QVMemoryFullError;
    return 0;
}

// The second parameter wins when both are given, and only its first element is read. With neither,
// the result is 0, which the managers then look up like another socket number.
unsigned long SocketOf(const LTUD* param1, const LTUD* param2) {
    const LTUD* p = param2 != nullptr ? param2 : param1;
    return p != nullptr ? static_cast<unsigned long>(p[0]) : 0;
}

// Removes the record as it copies it to out, so one request is answered once; a repeated answer
// finds nothing and is traced. A null result means either no conversation or no record, and only
// the second writes the trace line here.
ConversDesc* TakeRequest(const char* manager, unsigned long socket, long oper, long key, RequestDesc* out) {
    ConversDesc* c = GetConversDesc(socket, nullptr, manager);
    if (c == nullptr) return nullptr;
    if (UninstallRequestDesc(&c->RequestList, oper, key, out) != 0) return c;
    QVTrace(QVSource_API, QVLevel_Error, "ERROR: %s: Request not found: %d %d", manager, static_cast<int>(oper),
            static_cast<int>(key));
    return nullptr;
}

// The class is tested before the cast, since the entity's layout depends on it. The lookup uses
// the answer's ReqID, which is the running number; the host gets r.ReqID, its own number, together
// with the new filter's identifier.
QV_MANAGER(FilterCreateManager) {
    (void)myModuleID, (void)moduleID, (void)eAction, (void)keyID;
    if (entityID != GC_FILTER_CREATE_RES_ID || entity == nullptr) return 0;
    const SIB_FILTER_CREATE_RESRec& a = static_cast<const GC_FILTER_CREATE_RESRec*>(entity)->SIB;
    const unsigned long socket = SocketOf(param1, param2);
    RequestDesc r{};
    if (TakeRequest("FilterCreateManager", socket, kOperFilterCreate, static_cast<long>(a.ReqID), &r) == nullptr)
        return 0;
    AnswerRequest("FILTER_CREATE_PROC", r.FilterCreateProc, socket, r.ReqID, a.FilterID,
                  static_cast<QVFilterCreateEnum>(a.Result));
    return 0;
}

// Matches on the answer's FilterID; the ReqID given to the host comes from the record, not from
// the answer.
QV_MANAGER(FilterSetManager) {
    (void)myModuleID, (void)moduleID, (void)eAction, (void)keyID;
    if (entityID != GC_FILTER_SET_RES_ID || entity == nullptr) return 0;
    const SIB_FILTER_SET_RESRec& a = static_cast<const GC_FILTER_SET_RESRec*>(entity)->SIB;
    const unsigned long socket = SocketOf(param1, param2);
    RequestDesc r{};
    if (TakeRequest("FilterSetManager", socket, kOperFilterSet, static_cast<long>(a.FilterID), &r) == nullptr) return 0;
    AnswerRequest("FILTER_SET_PROC", r.FilterSetProc, socket, r.ReqID, a.FilterID,
                  static_cast<QVFilterSetEnum>(a.Result));
    return 0;
}

QV_MANAGER(FilterDestroyManager) {
    (void)myModuleID, (void)moduleID, (void)eAction, (void)keyID;
    if (entityID != GC_FILTER_DESTROY_RES_ID || entity == nullptr) return 0;
    const SIB_FILTER_DESTROY_RESRec& a = static_cast<const GC_FILTER_DESTROY_RESRec*>(entity)->SIB;
    const unsigned long socket = SocketOf(param1, param2);
    RequestDesc r{};
    if (TakeRequest("FilterDestroyManager", socket, kOperFilterDestroy, static_cast<long>(a.FilterID), &r) == nullptr)
        return 0;
    AnswerRequest("FILTER_DESTROY_PROC", r.FilterDestroyProc, socket, r.ReqID, a.FilterID,
                  static_cast<QVFilterDestroyEnum>(a.Result));
    return 0;
}

extern "C" {

long QVFilterCreate(long ConversationID, unsigned long ReqID, unsigned long ClassID, unsigned long FilterType,
                    unsigned long FilterDefinitionLen, char* FilterDefinition, QVFilterCreateProc FilterCreateProc) {
    // The definition need not end in a NUL, so the precision bounds what the trace reads: a length
    // of 5000 prints 1024 characters at most. The 6 is the length of "(null)".
    QVFrameIn("--> %s(%d, %lu, %lu, %lu, %lu, %.*s, %x)", "QVFilterCreate", static_cast<int>(ConversationID), ReqID,
              ClassID, FilterType, FilterDefinitionLen,
              FilterDefinition != nullptr ? static_cast<int>(std::min<unsigned long>(FilterDefinitionLen, kMaxDefinitionLen)) : 6,
              FilterDefinition != nullptr ? FilterDefinition : "(null)", HexFn(FilterCreateProc));
    // VoskFilterCreate gets the addresses of ConversationID and the callback and is evaluated
    // before the inner lambda can run. That lambda captures by reference, so it would send with
    // whatever values they hold by then.
    const long rc = OnPump("QVFilterCreate", [&] { return VoskRequest(VoskFilterCreate(&ConversationID, ReqID, ClassID, &FilterCreateProc), [&] {
        return _QVFilterCreate(ConversationID, ReqID, ClassID, FilterType, FilterDefinitionLen, FilterDefinition,
                               FilterCreateProc);
    }); });
    QVFrameOut("QVFilterCreate", rc);
    return rc;
}

long QVFilterSet(long ConversationID, unsigned long FilterID, unsigned long ReqID, unsigned long FilterLen,
                 char* FilterVal, QVFilterSetProc FilterSetProc) {
    QVFrameIn("--> %s(%d, %lu, %lu, %lu, %s, %x)", "QVFilterSet", static_cast<int>(ConversationID), FilterID, ReqID,
              FilterLen, QVTraceText(FilterVal), HexFn(FilterSetProc));
    const long rc = OnPump("QVFilterSet", [&] { return VoskRequest(VoskFilterSet(&ConversationID, FilterID, &FilterSetProc), [&] {
        return _QVFilterSet(ConversationID, FilterID, ReqID, FilterLen, FilterVal, FilterSetProc);
    }); });
    QVFrameOut("QVFilterSet", rc);
    return rc;
}

long QVFilterDestroy(long ConversationID, unsigned long FilterID, unsigned long ReqID,
                     QVFilterDestroyProc FilterDestroyProc) {
    QVFrameIn("--> %s(%d, %lu, %lu, %x)", "QVFilterDestroy", static_cast<int>(ConversationID), FilterID, ReqID,
              HexFn(FilterDestroyProc));
    const long rc = OnPump("QVFilterDestroy", [&] { return VoskRequest(VoskFilterDestroy(&ConversationID, FilterID, &FilterDestroyProc),
                                [&] { return _QVFilterDestroy(ConversationID, FilterID, ReqID, FilterDestroyProc); }); });
    QVFrameOut("QVFilterDestroy", rc);
    return rc;
}

}  // extern "C"
