// Subscription requests: start, stop and refresh of a class on a conversation. Each sends one
// envelope to the gateway module; the answers and updates come back through the handlers of
// the subscription dispatch.
#include "QVSubscribe.h"

#include <cstdlib>
#include <cstring>

#include "QVApiInternal.h"
#include "QVConversation.h"
#include "QVDual.h"

namespace {

// Subscription identifiers: taken by each start that passes its checks, never reused.
long gNextSubscriptionID = 1;

// The lookup goes by socket number, which is what the host holds as its ConversationID. It may
// write trace lines under the caller's name, and such a line can run host code; LookUpConversDesc
// is the silent way.
ConversDesc* Conversation(long ConversationID, const char* caller) {
    return GetConversDesc(static_cast<unsigned long>(ConversationID), nullptr, caller);
}

// Posts the envelope to the gateway module; any result but 0 is a failure. Callers pass a record
// on their own stack or free it right after, so the receiving side must be done with the pointer
// when this returns.
long SendToGateway(long classID, void* envelope) {
    return MyMLCallModule(kQVApiModuleID, kGatewayModuleID, EntityADD, classID, envelope, 0);
}

// Converts one key value into its field of the start record; a value without room gives -8.
long PutKey(unsigned long ClassID, unsigned long KeyID, QVKeyValue* value, char (&field)[128], unsigned long* len) {
    // An absent key is no error: its field and length keep the zeros the envelope was created
    // with.
    if (value == nullptr) return 0;
    // The field is a reference to the array, so sizeof gives the full 128 bytes; with a plain
    // pointer it would give the pointer's size.
    return KeyValueToNetFormat(static_cast<long>(ClassID), static_cast<long>(KeyID), value, field, sizeof field, len) < 0
               ? QVTransportError
               : 0;
}

// The host's arguments of one start, filled by position in QVStartSubscribeClassExt. The order of
// the fields must match that list: swapping two of the same type, such as KeyID and ReqID, would
// still compile.
struct StartArgs {
    long ConversationID;
    QVSubscribeFlowEnum SubscribeFlow;
    unsigned long ClassID;
    unsigned long ClassVersion;
    // Null, or two values: the date-time first, then the progressive.
    const unsigned long* ClassTimeStamp;
    QVQueryTypeEnum QueryType;
    unsigned long KeyID;
    QVKeyValue* KeyValue1;
    QVKeyValue* KeyValue2;
    QVSubscribeResProcExt SubscribeResProc;
    QVNotifySubscribeResProcExt NotifyResProc;
    // The host's own number, handed back to its callbacks. It is not the request number sent to
    // the gateway, which is the subscription identifier.
    unsigned long ReqID;
    unsigned long FilterID;
    QVMask SubscrMask;
};

// Checks the request, fills the envelope, sends it and only then records the subscription. The
// result is the new identifier, above 0, or a negative code.
long _QVStartSubscribeClassExt(const StartArgs& a) {
    if (!IsLibraryStarted()) return QVInitError;
    ConversDesc* c = Conversation(a.ConversationID, "QVStartSubscribeClassExt");
    if (c == nullptr) return QVInvalidConvIdError;
    // This library sends no layer-1 start: such a conversation serves no subscription of the host.
    if (c->IXOLayer <= 1) return QVInvalidRevision;
    // Only the low 32 bits of the mask's class count: 0x1000003E9 is taken as 0x3E9, so it fits
    // ClassID 1001. A null mask asks for no masking and skips the test.
    if (a.SubscrMask != nullptr && (GetMaskClassID(a.SubscrMask) & 0xffffffffUL) != a.ClassID) return QVInvalidMask;
    // A class the API dictionary lacks could never be delivered: refuse it rather than hand out an
    // identifier that stays silent.
    if (QVAPI_TS_SKFindObj(GetModuleSkel(), nullptr, static_cast<long>(a.ClassID)) == nullptr)
        return QVInvalidClassIDError;
    // A key that does not convert or a send that fails still uses the number up, so gaps are
    // normal. What matters is that identifiers start above 0 and grow: the dispatch walks the
    // subscriptions of a class by "identifier greater than the last one".
    const long id = gNextSubscriptionID++;

    GC_EXT_SUBSCRIBE_START_REQRec env{};
    env.SocketID = c->SocketID;
    // A conversation with its own ChannelID uses it in both places. Otherwise the envelope carries
    // the send channel and the body the receive one: with ChannelID 0, send 5 and recvN 6, the
    // envelope says 5 and the body 6.
    env.ChannelID = c->ChannelID != 0 ? c->ChannelID : c->send;
    env.SType = c->Stype;
    SIB_EXT_SUBSCRIBE_START_REQRec& sib = env.SIB;
    sib.QType = IXOtoM30_QueryType(a.QueryType);
    sib.FType = IXOtoM30_QVSubscribeFlowEnum(a.SubscribeFlow);
    sib.ClassID = a.ClassID;
    sib.ClassVER = a.ClassVersion;
    if (a.ClassTimeStamp != nullptr) {
        sib.TS.DateTime = a.ClassTimeStamp[0];
        sib.TS.Prog = a.ClassTimeStamp[1];
    }
    // The body has 16 bits for the channel, so a larger number is cut: 65537 would go out as 1.
    sib.ChannelID = static_cast<unsigned short>(c->ChannelID != 0 ? c->ChannelID : c->recvN);
    sib.FilterID = a.FilterID;
    sib.KeyNo = a.KeyID;
    // A key that fails to convert ends the start here, before a handler is set or anything is
    // sent.
    if (const long rc = PutKey(a.ClassID, a.KeyID, a.KeyValue1, sib.Key1Value, &sib.Key1Len); rc < 0) return rc;
    if (const long rc = PutKey(a.ClassID, a.KeyID, a.KeyValue2, sib.Key2Value, &sib.Key2Len); rc < 0) return rc;
    // The answer brings this number back, and SubsStartManagerExt finds the subscription by it, so
    // several starts of one class can be pending together.
    sib.ReqID = static_cast<unsigned long>(id);
    // Copies as many bytes as the record's mask holds, so the host's mask array must be at least
    // that long.
    if (a.SubscrMask != nullptr) std::memcpy(sib.SubMask, GetMaskArray(a.SubscrMask), sizeof sib.SubMask);

    // One handler serves all subscriptions of a class, so it is set at the first start and the
    // recorder remembers it. This comes before the send, so that the class has its handler when
    // its first update arrives.
    if (!GetEntityRecorder(static_cast<long>(a.ClassID))) {
        MLSetModuleHandler(kQVApiModuleID, kQVApiModuleID, static_cast<long>(a.ClassID), DispatcherEntity);
        SetEntityRecorder(static_cast<long>(a.ClassID));
    }

    // Copied while the record is known to exist: the lookups after the send go by this value,
    // since the pointer may no longer be valid.
    const unsigned long socket = c->SocketID;
    // Any answer but 0 means the request did not go out.
    if (SendToGateway(GC_EXT_SUBSCRIBE_START_REQ_ID, &env) != 0) return QVGenericError;
    // The send may have broken the connection and ended the conversation.
    c = Conversation(static_cast<long>(socket), "QVStartSubscribeClassExt");
    if (c == nullptr) return QVInvalidConvIdError;

    // Opened and the server key stay 0 until the start's answer fills them. The plain procedures
    // stay null, so updates take the dispatch's route for extended procedures only.
    SubscrDesc s{};
    s.classID = static_cast<long>(a.ClassID);
    // Taken from the body, after the cut to 16 bits, so that the record holds the channel that was
    // sent.
    s.channelID = static_cast<long>(sib.ChannelID);
    s.ClassVersion = a.ClassVersion;
    s.TimeStamp = sib.TS;
    s.SubscribeID = id;
    s.IXOLayer = 2;
    s.OpenProcExt = a.SubscribeResProc;
    s.NotifyProcExt = a.NotifyResProc;
    s.ReqID = static_cast<long>(a.ReqID);
    // Flow and query type are kept in the host's values, not the converted ones sent above: ResOf
    // casts them straight back for the host, and the dispatch compares the flow with QVFlowAll and
    // QVFlowLast.
    s.FType = static_cast<SIB_FLOWSUBSCRIBETYPEEnum>(a.SubscribeFlow);
    s.QType = static_cast<SIB_QUERYTYPEEnum>(a.QueryType);
    s.masked = a.SubscrMask != nullptr ? 1 : 0;
    if (InstallSubscrDesc(&c->SubscriptionList, &s) != 0) {
        // Sent but not recorded: unless its identifier clashed, memory was short, and no answer
        // will reach the host, which must not wait for one.
        // The refusal's line may have closed the conversation.
        c = LookUpConversDesc(socket);
        if (c == nullptr) return QVInvalidConvIdError;
        // The refusal does not say why, so the list is asked: a record that already has this
        // identifier means a clash, none means memory was short.
        const bool clash = FindSubscrDesc(c->SubscriptionList, SubscrMatch{kSubscrID, 0, 0, 0, id, 0}) != nullptr;
        return clash ? QVDoubleSubscription : QVMemoryFullError;
    }
    // Says only that the request went out; acceptance or refusal comes later through
    // SubscribeResProc.
    return id;
}

// Class and identifier must both match: a valid identifier given with another class finds nothing.
SubscrDesc* FindSubscription(ConversDesc* c, unsigned long ClassID, long SubscriptionID) {
    return FindSubscrDesc(c->SubscriptionList,
                          SubscrMatch{kSubscrClass | kSubscrID, static_cast<long>(ClassID), 0, 0, SubscriptionID, 0});
}

// Only asks for the stop: the record stays in the list until the answer removes it by its server
// key, so updates can still reach the host after a 0 from here.
long _QVStopSubscribeClass(long ConversationID, unsigned long ClassID, long SubscriptionID) {
    if (!IsLibraryStarted()) return QVInitError;
    ConversDesc* c = Conversation(ConversationID, "QVStopSubscribeClass");
    if (c == nullptr) {
        // A conversation already closed or lost, or never opened: the caller's, not a fault of ours.
        QVTrace(QVSource_API, QVLevel_Warning, "QVStopSubscribeClass: conversation %d is not open",
                static_cast<int>(ConversationID));
        return QVInvalidConvIdError;
    }
    const SubscrDesc* s = FindSubscription(c, ClassID, SubscriptionID);
    if (s == nullptr) return QVNoSubscribedClassError;
    long rc;
    // The protocol layer picks the record. From layer 2 on the server key names the subscription;
    // nothing of the conversation or subscription is read after the send, which may have removed
    // both.
    if (c->IXOLayer >= 2) {
        GC_EXT_SUBSCRIBE_STOP_REQRec env{};
        env.SocketID = c->SocketID;
        env.ChannelID = c->ChannelID;
        env.SType = c->Stype;
        env.SIB.ClassID = static_cast<unsigned long>(s->classID);
        env.SIB.SubscribeKey = static_cast<unsigned long>(s->SubscribeKey);
        rc = SendToGateway(GC_EXT_SUBSCRIBE_STOP_REQ_ID, &env);
    } else {
        GC_SUBSCRIBE_REQRec env{};
        env.SocketID = c->SocketID;
        env.ChannelID = c->send;
        env.SType = c->Stype;
        // At layer 1 the record carries the kind of request in a field, so a stop has to be marked
        // as one. The subscription's own channel goes in the body, the conversation's send channel
        // in the envelope.
        env.SIB.SType = SIB_SubscribeSTOP;
        env.SIB.ClassID = static_cast<unsigned long>(s->classID);
        env.SIB.ChannelID = static_cast<unsigned short>(s->channelID);
        env.SIB.SubscribeKey = static_cast<unsigned long>(s->SubscribeKey);
        rc = SendToGateway(GC_SUBSCRIBE_REQ_ID, &env);
    }
    return rc != 0 ? QVInternalError : 0;
}

// Sends the host's object to the gateway behind an action envelope that names the subscription by
// its server key. Entity must point to a whole object of the class, since its full dictionary size
// is read.
long _QVRefreshEntity(long ConversationID, unsigned long ClassID, long SubscriptionID, void* Entity,
                      unsigned long KeyID) {
    if (!IsLibraryStarted()) return QVInitError;
    ConversDesc* c = Conversation(ConversationID, "QVRefreshEntity");
    if (c == nullptr) return QVInvalidConvIdError;
    if (c->IXOLayer <= 1) return QVInvalidRevision;
    const SubscrDesc* s = FindSubscription(c, ClassID, SubscriptionID);
    if (s == nullptr) return QVNoSubscribedClassError;
    ObjPtr cls = QVAPI_TS_SKFindObj(GetModuleSkel(), nullptr, static_cast<long>(ClassID));
    if (cls == nullptr) return QVInvalidClassIDError;
    // The refresh sends the object's image: without one there is nothing to send.
    if (Entity == nullptr) return QVInvalidArgument;
    // Envelope and object share one block: for an object of 200 bytes it is the record's size plus
    // 200. Zeroed memory leaves the fields not set below at 0.
    auto* env = static_cast<GC_CLASS_ACTION_REQRec*>(std::calloc(1, sizeof(GC_CLASS_ACTION_REQRec) + cls->ObjSize));
    if (env == nullptr) return QVMemoryFullError;
    env->SocketID = c->SocketID;
    env->ChannelID = c->ChannelID;
    env->SType = c->Stype;
    env->SIB.ClassID = ClassID;
    env->SIB.KeyID = KeyID;
    env->SIB.SubscribeKey = static_cast<unsigned long>(s->SubscribeKey);
    // env + 1 is the first byte behind the record, where the object's image starts.
    std::memcpy(env + 1, Entity, cls->ObjSize);
    const long rc = SendToGateway(GC_CLASS_ACTION_REQ_ID, env);
    std::free(env);
    return rc != 0 ? QVInternalError : 0;
}

}  // namespace

extern "C" {

long QVStartSubscribeClassExt(long ConversationID, QVComunicationModeEnum ComunicationMode,
                              QVSubscribeFlowEnum SubscribeFlow, unsigned long ClassID, unsigned long ClassVersion,
                              unsigned long* ClassTimeStamp, QVQueryTypeEnum QueryType, unsigned long KeyID,
                              QVKeyValue* KeyValue1, QVKeyValue* KeyValue2, QVSubscribeResProcExt SubscribeResProc,
                              QVNotifySubscribeResProcExt NotifyResProc, unsigned long ReqID, unsigned long FilterID,
                              QVMask SubscrMask) {
    QVFrameIn("--> %s(%d, %d, %d, %d, %d, %x, %d, %d, %x, %x, %x, %x, %lu, %lu, %x)", "QVStartSubscribeClassExt",
              static_cast<int>(ConversationID), static_cast<int>(ComunicationMode), static_cast<int>(SubscribeFlow),
              static_cast<int>(ClassID), static_cast<int>(ClassVersion), Hex(ClassTimeStamp),
              static_cast<int>(QueryType), static_cast<int>(KeyID), Hex(KeyValue1), Hex(KeyValue2),
              HexFn(SubscribeResProc), HexFn(NotifyResProc), ReqID, FilterID, Hex(SubscrMask));
    // The conversation and both procedures are passed by address, and StartArgs is built only when
    // the inner lambda runs, so a value replaced on the way is the one the start uses. The lambdas
    // refer to this call's parameters and must not outlive it.
    const long rc = OnPump("QVStartSubscribeClassExt", [&] { return VoskRequest(
        VoskStartSubscribe(&ConversationID, ReqID, ClassID, &SubscribeResProc, &NotifyResProc), [&] {
            return _QVStartSubscribeClassExt(StartArgs{ConversationID, SubscribeFlow, ClassID, ClassVersion,
                                                       ClassTimeStamp, QueryType, KeyID, KeyValue1, KeyValue2,
                                                       SubscribeResProc, NotifyResProc, ReqID, FilterID, SubscrMask});
        }); });
    QVFrameOut("QVStartSubscribeClassExt", rc);
    return rc;
}

// Ignores its arguments and sends nothing: the host gets an error line and a negative code, and no
// callback follows.
long QVStartSubscribeClass(long, QVComunicationModeEnum, QVSubscribeFlowEnum, unsigned long, unsigned long,
                           unsigned long*, long, QVQueryTypeEnum, unsigned long, QVKeyValue*, QVKeyValue*,
                           QVSubscribeResProc, QVSubscribeResStruct*, QVNotifySubscribeResProc) {
    QVTrace(QVSource_API, QVLevel_Error,
            "QVStartSubscribeClass() is superseded from QVApi 3.5.0 - Use QVStartSubscribeClassExt()");
    return -39;
}

long QVStopSubscribeClass(long ConversationID, unsigned long ClassID, long SubscriptionID) {
    QVFrameIn("--> %s(%d, %d, %d)", "QVStopSubscribeClass", static_cast<int>(ConversationID),
              static_cast<int>(ClassID), static_cast<int>(SubscriptionID));
    // The inner lambda reads ConversationID when it runs, after its address was handed over, so it
    // must keep capturing by reference.
    const long rc = OnPump("QVStopSubscribeClass", [&] { return VoskRequest(VoskStopSubscribe(&ConversationID, ClassID, SubscriptionID),
                                [&] { return _QVStopSubscribeClass(ConversationID, ClassID, SubscriptionID); }); });
    QVFrameOut("QVStopSubscribeClass", rc);
    return rc;
}

long QVRefreshEntity(long ConversationID, unsigned long ClassID, long SubscriptionID, void* Entity,
                     unsigned long KeyID) {
    // The object is traced by its address only; its content is not read here.
    QVFrameIn("--> %s(%d %lu %d %x %lu)", "QVRefreshEntity", static_cast<int>(ConversationID), ClassID,
              static_cast<int>(SubscriptionID), Hex(Entity), KeyID);
    const long rc = OnPump("QVRefreshEntity", [&] { return VoskRequest(VoskRefreshEntity(&ConversationID, SubscriptionID),
                                [&] { return _QVRefreshEntity(ConversationID, ClassID, SubscriptionID, Entity, KeyID); }); });
    QVFrameOut("QVRefreshEntity", rc);
    return rc;
}

}  // extern "C"
