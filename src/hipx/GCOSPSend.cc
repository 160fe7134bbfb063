// The OSP driver's sending side: each slot turns one gateway message, or a header and the object
// that follows it, into one byte string in a buffer of its own and hands it to the transport as
// one message. The direct form writes a fast transaction onto the socket from a host thread.
#include <atomic>
#include <cstring>
#include <memory>

#include "DTOSPTCP.h"
#include "GCInternal.h"
#include "MLHooks.h"
#include "QVDT.h"
#include "QVThreadOwn.h"

short OSPSendUrgent = -1;
long GCOSPSendHeadBodyUrgent = 0;

namespace {

constexpr long kBufferSize = 32768;

// One reused buffer per builder, so that a built message stays valid until its builder runs
// again (a plain or masked message and an incremental one can be held at the same time).
enum Builder { kSingle, kActionSend, kMake, kMakeInc, kHeadBody, kTransaction, kExtTransaction, kNumBuilders };

char* BufferOf(Builder b) {
    static std::unique_ptr<char[]> buffers[kNumBuilders];
    if (!buffers[b]) buffers[b].reset(new (std::nothrow) char[kBufferSize]);
    return buffers[b].get();
}

// Encodes a gateway record with its type id at dst; its length in *len. 0 or the encoder's error.
long EncodeRecord(long classID, void* record, char* dst, long room, long* len) {
    SkeletonPtr sk = GCSkeleton();
    // The encoder writes a bare type id for a class it does not know: no message of its own.
    if (sk == nullptr || dst == nullptr || SKFindObj(sk, nullptr, classID) == nullptr) return -1;
    *len = room;
    return SKxMsg2NetBuff(sk, nullptr, classID, record, dst, len, 1);
}

// Encodes an application object with the dictionary of its owner module.
long EncodeObject(long owner, long classID, void* object, char* dst, long room, long* len, int withTypeID) {
    SkeletonPtr sk = MLGetModuleData(owner);
    if (sk == nullptr) return -1;
    *len = room;
    return SKxMsg2NetBuff(sk, nullptr, classID, object, dst, len, withTypeID);
}

struct ClassAction {
    long header;  // 104, 124 or 92
    MaskType form;
    EntityAction EA;
    long ModuleID, EntityID;
    void* Entity;
    long KeyID;
    long* TS;
    unsigned long ClassVER, SubscribeKey;
    unsigned char* SubMask;
    SendType typeofsend;
};

// Builds a class action into buf: 0 with its length, or an error.
long BuildClassAction(const ClassAction& a, char* buf, long* len) {
    if (buf == nullptr) return -1;
    if (a.Entity == nullptr && a.EA != EntityKIL) return -1;
    SIB_EXT_CLASS_ACTIONRec h{};
    h.ClassID = static_cast<unsigned long>(a.EntityID);
    h.KeyID = static_cast<unsigned long>(a.KeyID);
    h.CA = static_cast<SIB_CLASSACTIONEnum>(MAction2SIBAction(a.EA));
    if (a.TS != nullptr) {
        h.TS.DateTime = static_cast<unsigned long>(a.TS[0]);
        h.TS.Prog = static_cast<unsigned long>(a.TS[1]);
    }
    h.ClassVER = a.ClassVER;
    h.SubscribeKey = a.SubscribeKey;
    // The plain header is the leading part of the extended one.
    long headLen = 0;
    if (long rc = EncodeRecord(a.header, &h, buf, kBufferSize, &headLen); rc != 0) return rc;
    if (a.Entity == nullptr) {
        *len = headLen;
        return 0;
    }
    SkeletonPtr sk = MLGetModuleData(a.ModuleID);
    if (sk == nullptr) return -1;
    long objLen = kBufferSize - headLen;
    const long rc = SKMaskMsg2NetBuff(sk, nullptr, a.EntityID, a.Entity, buf + headLen, &objLen, 0, a.SubMask, a.form,
                                      static_cast<unsigned long>(a.KeyID), a.typeofsend, a.EA);
    if (rc != 0) return rc;
    *len = headLen + objLen;
    return 0;
}

DTDWORD SendClassAction(DTDWORD Protocol, long ConnID, const ClassAction& a) {
    char* buf = BufferOf(kActionSend);
    long len = 0;
    if (long rc = BuildClassAction(a, buf, &len); rc != 0) return rc;
    return DTSendMessage(Protocol, ConnID, buf, len, nullptr, 0, OSPSendUrgent);
}

char* MakeClassAction(const ClassAction& a, Builder b, unsigned long* LenMsg) {
    char* buf = BufferOf(b);
    long len = 0;
    if (BuildClassAction(a, buf, &len) != 0) return nullptr;
    if (LenMsg != nullptr) *LenMsg = static_cast<unsigned long>(len);
    return buf;
}

// Where the object of a transaction request lies: right after the record, or after the 32-byte
// field mask that a masked request carries between the two.
void* TransactionObject(long headerClass, void* Entity) {
    if (headerClass == SIB_CLASS_TRANS_REQ_ID) return static_cast<SIB_CLASS_TRANS_REQPtr>(Entity) + 1;
    auto* req = static_cast<SIB_EXT_CLASS_TRANS_REQPtr>(Entity);
    char* after = reinterpret_cast<char*>(req + 1);
    return req->MaskedRequest != 0 ? after + 32 : after;
}

// Builds a transaction request: the header (the caller's class, mapped when a mapping is set)
// and the object as the caller's class, without type id. The caller's header is unchanged after.
long BuildTransaction(long headerClass, long owner, void* Entity, char* buf, long* len) {
    if (owner < 0) return -1;
    if (buf == nullptr) return -1;
    // Both headers start with the class.
    unsigned long& classField = *static_cast<unsigned long*>(Entity);
    const unsigned long callerClass = classField;
    if (TransClassWrap != nullptr) classField = static_cast<unsigned long>(TransClassWrap(static_cast<long>(callerClass)));
    long headLen = 0;
    const long rc = EncodeRecord(headerClass, Entity, buf, kBufferSize, &headLen);
    classField = callerClass;
    if (rc != 0) return rc;
    long objLen = 0;
    if (long orc = EncodeObject(owner, static_cast<long>(callerClass), TransactionObject(headerClass, Entity),
                                buf + headLen, kBufferSize - headLen, &objLen, 0);
        orc != 0)
        return orc;
    *len = headLen + objLen;
    return 0;
}

DTDWORD QueueTransaction(long headerClass, Builder b, long Protocol, long ConnID, void* Entity) {
    if (Entity == nullptr) return -1;
    const long owner = GCFindModuleByClassID(static_cast<long>(*static_cast<unsigned long*>(Entity)), 2, Protocol, ConnID);
    char* buf = BufferOf(b);
    long len = 0;
    if (long rc = BuildTransaction(headerClass, owner, Entity, buf, &len); rc != 0) return rc;
    return DTSendMessage(Protocol, ConnID, buf, len, nullptr, 0, 0);
}

// The direct form's buffer: one per thread, so that host threads never share it.
struct DirectTag;
using DirectBuffer = qvthread::ThreadBuffer<DirectTag>;

std::atomic<int> DirectInside{0};

}  // namespace

DTDWORD GCOSPSendEntity(DTDWORD Protocol, DTDWORD ConnID, DTDWORD EntityID, void* Entity, DTDWORD Now) {
    char* buf = BufferOf(kSingle);
    long len = 0;
    if (long rc = EncodeRecord(EntityID, Entity, buf, kBufferSize, &len); rc != 0) return rc;
    return DTSendMessage(Protocol, ConnID, buf, len, nullptr, 0, Now != 0 ? 0 : -1);
}

DTDWORD GCOSPSendActionEntity(DTDWORD Protocol, long ConnID, EntityAction EA, long ModuleID, long EntityID,
                              void* Entity, long KeyID, long* TS, unsigned char* SubMask) {
    return SendClassAction(Protocol, ConnID,
                           {SIB_CLASS_ACTION_ID, NONMASKED, EA, ModuleID, EntityID, Entity, KeyID, TS, 0, 0, SubMask, SENDING});
}

DTDWORD GCOSPSendExtActionEntity(DTDWORD Protocol, long ConnID, EntityAction EA, long ModuleID, long EntityID,
                                 void* Entity, long KeyID, long* TS, unsigned long ClassVER, unsigned long SubscribeKey,
                                 unsigned char* SubMask) {
    return SendClassAction(Protocol, ConnID, {SIB_EXT_CLASS_ACTION_ID, NONMASKED, EA, ModuleID, EntityID, Entity, KeyID,
                                              TS, ClassVER, SubscribeKey, SubMask, SENDING});
}

DTDWORD GCOSPSendExtMaskedActionEntity(DTDWORD Protocol, long ConnID, EntityAction EA, long ModuleID, long EntityID,
                                       void* Entity, long KeyID, long* TS, unsigned long ClassVER,
                                       unsigned long SubscribeKey, unsigned char* SubMask) {
    return SendClassAction(Protocol, ConnID, {SIB_EXT_MASKED_CLASS_ACTION_ID, MASKED, EA, ModuleID, EntityID, Entity,
                                              KeyID, TS, ClassVER, SubscribeKey, SubMask, SENDING});
}

DTDWORD GCOSPSendMaskedIncActionEntity(DTDWORD Protocol, long ConnID, EntityAction EA, long ModuleID, long EntityID,
                                       void* Entity, long KeyID, long* TS, unsigned long ClassVER,
                                       unsigned long SubscribeKey, unsigned char* SubMask, SendType typeofsend) {
    return SendClassAction(Protocol, ConnID, {SIB_EXT_MASKED_CLASS_ACTION_ID, MASKEDINC, EA, ModuleID, EntityID, Entity,
                                              KeyID, TS, ClassVER, SubscribeKey, SubMask, typeofsend});
}

char* GCOSPMakeActionEntityPDU(EntityAction EA, long ModuleID, long EntityID, void* Entity, long KeyID, long* TS,
                               unsigned long* LenMsg, unsigned char* SubMask) {
    return MakeClassAction({SIB_CLASS_ACTION_ID, NONMASKED, EA, ModuleID, EntityID, Entity, KeyID, TS, 0, 0, SubMask,
                            SENDING},
                           kMake, LenMsg);
}

char* GCOSPMakeExtActionEntityPDU(EntityAction EA, long ModuleID, long EntityID, void* Entity, long KeyID, long* TS,
                                  unsigned long* LenMsg, unsigned long ClassVER, unsigned long SubscribeKey,
                                  unsigned char* SubMask) {
    return MakeClassAction({SIB_EXT_CLASS_ACTION_ID, NONMASKED, EA, ModuleID, EntityID, Entity, KeyID, TS, ClassVER,
                            SubscribeKey, SubMask, SENDING},
                           kMake, LenMsg);
}

char* GCOSPMakeExtMaskedActionEntityPDU(EntityAction EA, long ModuleID, long EntityID, void* Entity, long KeyID,
                                        long* TS, unsigned long* LenMsg, unsigned long ClassVER,
                                        unsigned long SubscribeKey, unsigned char* SubMask) {
    return MakeClassAction({SIB_EXT_MASKED_CLASS_ACTION_ID, MASKED, EA, ModuleID, EntityID, Entity, KeyID, TS, ClassVER,
                            SubscribeKey, SubMask, SENDING},
                           kMake, LenMsg);
}

char* GCOSPMakeMaskedIncActionEntityPDU(EntityAction EA, long ModuleID, long EntityID, void* Entity, long KeyID,
                                        long* TS, unsigned long* LenMsg, unsigned long ClassVER,
                                        unsigned long SubscribeKey, unsigned char* SubMask) {
    return MakeClassAction({SIB_EXT_MASKED_CLASS_ACTION_ID, MASKEDINC, EA, ModuleID, EntityID, Entity, KeyID, TS,
                            ClassVER, SubscribeKey, SubMask, SENDING},
                           kMakeInc, LenMsg);
}

namespace hipx {

char* MakeMaskedIncWholePDU(EntityAction EA, long ModuleID, long EntityID, void* Entity, long KeyID, long* TS,
                            unsigned long* LenMsg, unsigned long ClassVER, unsigned long SubscribeKey,
                            unsigned char* SubMask) {
    return MakeClassAction({SIB_EXT_MASKED_CLASS_ACTION_ID, MASKEDINC, EA, ModuleID, EntityID, Entity, KeyID, TS,
                            ClassVER, SubscribeKey, SubMask, DOWNLOADING},
                           kMakeInc, LenMsg);
}

}  // namespace hipx

DTDWORD GCOSPSendPDU(DTDWORD Protocol, long ConnID, char* PDU, unsigned long LenPDU) {
    if (PDU == nullptr || LenPDU > static_cast<unsigned long>(kBufferSize)) return -1;
    return DTSendMessage(Protocol, ConnID, PDU, static_cast<DTDWORD>(LenPDU), nullptr, 0, OSPSendUrgent);
}

DTDWORD GCOSPSendHeadBody(DTDWORD Protocol, long ConnID, unsigned long HeadEntityID, void* HeadEntity,
                          unsigned long BodyEntityID, void* BodyEntity) {
    // The urgency asked for belongs to this message alone, whether it leaves or not.
    const auto urgent = static_cast<DTWORD>(GCOSPSendHeadBodyUrgent);
    GCOSPSendHeadBodyUrgent = 0;
    char* buf = BufferOf(kHeadBody);
    long headLen = 0;
    if (long rc = EncodeRecord(static_cast<long>(HeadEntityID), HeadEntity, buf, kBufferSize, &headLen); rc != 0)
        return rc;
    long len = headLen;
    long bodyClass = static_cast<long>(BodyEntityID);
    void* body = BodyEntity;
    if (BodyEntityID == SIB_EXT_CLASS_ACTION_ID) {
        if (BodyEntity == nullptr) return -1;
        long recLen = 0;
        if (long rc = EncodeRecord(SIB_EXT_CLASS_ACTION_ID, BodyEntity, buf + len, kBufferSize - len, &recLen); rc != 0)
            return rc;
        len += recLen;
        bodyClass = static_cast<long>(static_cast<SIB_EXT_CLASS_ACTIONPtr>(BodyEntity)->ClassID);
        body = static_cast<SIB_EXT_CLASS_ACTIONPtr>(BodyEntity) + 1;
    }
    const long owner = GCFindModuleByClassID(bodyClass, 2, Protocol, ConnID);
    if (owner < 0) return -1;
    long objLen = 0;
    if (long rc = EncodeObject(owner, bodyClass, body, buf + len, kBufferSize - len, &objLen, 1); rc != 0) return rc;
    len += objLen;
    return DTSendMessage(Protocol, ConnID, buf, len, nullptr, 0, urgent);
}

DTDWORD GCOSPSendTransaction(long Protocol, long ConnID, void* Entity) {
    return QueueTransaction(SIB_CLASS_TRANS_REQ_ID, kTransaction, Protocol, ConnID, Entity);
}

DTDWORD GCOSPSendExtTransaction(long Protocol, long ConnID, void* Entity) {
    if (Entity == nullptr) return -1;
    if (DTGetSend_xQVAPI(static_cast<long>(static_cast<SIB_EXT_CLASS_TRANS_REQPtr>(Entity)->ClassID)))
        return GCOSPSendExtTransaction_xQVAPI(Protocol, ConnID, Entity);
    return QueueTransaction(SIB_EXT_CLASS_TRANS_REQ_ID, kExtTransaction, Protocol, ConnID, Entity);
}

long GCOSPSendExtTransaction_xQVAPI(long Protocol, long ConnID, void* Entity) {
    if (Entity == nullptr) return -1;
    DirectBuffer buffer(kBufferSize);
    if (buffer.data() == nullptr) return -1;
    const long socket = ConnID & 0xFFFF;
    DTDebg(10, "****** GCOSPSendExtTransaction_xQVAPI ConnID=%ld Acquiring lock...", socket);
    DTSend_xQVAPI_lock();
    const int outer = DirectInside.exchange(1);
    if (outer == 1) DTDebg(10, "****** GCOSPSendExtTransaction_xQVAPI ConnID=%ld Double lock acquiried", socket);
    DTDebg(10, "****** GCOSPSendExtTransaction_xQVAPI ConnID=%ld Lock acquired", socket);
    const long classID = static_cast<long>(static_cast<SIB_EXT_CLASS_TRANS_REQPtr>(Entity)->ClassID);
    const long owner = hipx::FindOwnerForDirectSend(classID, Protocol, ConnID);
    long len = 0;
    long rc = BuildTransaction(SIB_EXT_CLASS_TRANS_REQ_ID, owner, Entity, buffer.data(), &len);
    if (rc == 0) rc = static_cast<int>(DTSendMessage_xQVAPI(Protocol, ConnID, buffer.data(), len, nullptr, 0, 0));
    DirectInside.store(outer);
    DTSend_xQVAPI_unlock();
    // The flow trace reads connection state that the pump owns: failures go to the engine's file.
    if (rc != 0)
        hipx::Trace(TFEWarning, "SEND: SIB_EXT_CLASS_TRANS_REQ_ID direct Class=%ld Owner=%ld ConnID=%ld RET=%ld", classID,
                    owner, socket, rc);
    return rc;
}

void GCSetField2NetCheckValueFun(SKField2NetCheckValueFun f) { SKSetField2NetCheckValueFun(f); }
