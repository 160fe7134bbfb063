// Shared by the fuzz targets of the engine's answer handlers: the engine (module 3) and an owner
// module whose classes are a second copy of the gateway dictionary; every delivery, to the
// engine's handlers or to the owner's request entry, has each byte of its envelope read, and of
// the object behind it when the envelope names one. A valid header record is encoded with its
// class first, the fuzzer's bytes follow it as the body, and the message goes through the receive
// demultiplexer from a heap copy of its exact length, so a read past anything is caught.
#ifndef QV_FUZZ_GCANSWERFUZZ_H
#define QV_FUZZ_GCANSWERFUZZ_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "GCEngine.h"
#include "GCInternal.h"
#include "MLAdapters.h"
#include "SKCodec.h"
#include "hipx.h"

namespace gcfuzz {

constexpr long kEngine = 3;
constexpr long kOwner = 65030;

inline SkeletonPtr& EngineDict() {
    static SkeletonPtr sk = InitSkeletonhipx();
    return sk;
}

inline SkeletonPtr& OwnerDict() {
    static SkeletonPtr sk = InitSkeletonhipx();
    return sk;
}

inline volatile unsigned char sink;

inline void Touch(const void* p, unsigned long n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (unsigned long i = 0; i < n; i++) sink = sink ^ b[i];
}

inline unsigned long SizeIn(SkeletonPtr sk, long classID) {
    ObjPtr obj = classID != 0 ? SKFindObj(sk, nullptr, classID) : nullptr;
    return obj != nullptr ? obj->ObjSize : 0;
}

// The envelope's bytes, and those of the object of class `objClass` right behind it.
inline void ReadDelivery(long envClass, const void* env, long objClass) {
    const unsigned long size = SizeIn(EngineDict(), envClass);
    Touch(env, size);
    if (size != 0) Touch(static_cast<const char*>(env) + size, SizeIn(OwnerDict(), objClass));
}

// The class of the object behind an envelope, as the client reads it.
inline long ObjectClassOf(long envClass, const void* env) {
    switch (envClass) {
        case GC_CLASS_TRANS_RES_ID: return static_cast<long>(static_cast<const GC_CLASS_TRANS_RESRec*>(env)->SIB.ResClassID);
        case GC_TRANS_STATUS_RES_ID: return static_cast<long>(static_cast<const GC_TRANS_STATUS_RESRec*>(env)->SIB.ResClassID);
        case GC_QUERY_ROW_ID: return static_cast<long>(static_cast<const GC_QUERY_ROWRec*>(env)->SIB.ClassID);
        case GC_QUERY_ROW_EXT_ID: return static_cast<long>(static_cast<const GC_QUERY_ROW_EXTRec*>(env)->SIB.ClassID);
        default: return 0;
    }
}

inline long EngineCall(long, long, EntityAction, long EntityID, void* Entity, long, LTUD*, LTUD*) {
    if (Entity != nullptr) ReadDelivery(EntityID, Entity, ObjectClassOf(EntityID, Entity));
    return 0;
}

inline long OwnerRequest(MLPtr, MLPtr, MLAction, long EntityID, void* Entity, long, void* Param, int ParamLen) {
    if (Entity != nullptr) ReadDelivery(EntityID, Entity, ObjectClassOf(EntityID, Entity));
    if (Param != nullptr && ParamLen > 0) Touch(Param, static_cast<unsigned long>(ParamLen));
    return 0;
}

inline long OwnerAction(MLPtr, MLPtr, MLAction, long, void*, long, void*, int) { return 0; }

inline bool SetUp() {
    MLInit();
    MLRegisterModuleExt(kEngine, const_cast<char*>("GClient"), &EngineDict(), nullptr, EngineCall, nullptr, nullptr,
                        nullptr);
    MLRegister(kOwner, const_cast<char*>("Owner"), &OwnerDict(), nullptr, OwnerAction, nullptr, OwnerRequest, nullptr,
               nullptr, ML_REG_NORMAL);
    hipx::SetEngineModule(kEngine, EngineDict());
    GCOSPInit(kEngine, 1);
    return true;
}

// The header record of class `cls` (with its class first), then the body, through the
// demultiplexer on socket 1 or its channel 1.
inline void Send(long cls, void* record, const uint8_t* body, size_t bodyLen, bool onChannel) {
    static std::vector<unsigned char> head(32768);
    long headLen = static_cast<long>(head.size());
    if (SKxMsg2NetBuff(EngineDict(), nullptr, cls, record, head.data(), &headLen, 1) != 0) return;
    std::vector<unsigned char> msg(static_cast<size_t>(headLen) + bodyLen);
    std::memcpy(msg.data(), head.data(), static_cast<size_t>(headLen));
    if (bodyLen > 0) std::memcpy(msg.data() + headLen, body, bodyLen);
    GCOSPInterposeGetMessage(DT_EVENT_DATA, msg.data(), static_cast<DTDWORD>(msg.size()), 160, onChannel ? 0x10001 : 1,
                             0);
}

// A class of the owner's dictionary, or 0, or one nobody knows, chosen by a byte.
inline long PickClass(uint8_t b) {
    static const long classes[] = {0,           SIB_LOGIN_RES_ID,      SIB_REPLY_ID, SIB_QUERY_ROW_ID, SIB_EXT_CLASS_ACTION_ID,
                                   GC_REPLY_ID, GC_CLASS_TRANS_RES_ID, 9999};
    return classes[b % (sizeof classes / sizeof classes[0])];
}

}  // namespace gcfuzz

#endif
