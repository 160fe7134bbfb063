// Arbitrary objects behind valid class-action headers from a peer. The owner module's classes are
// those of the gateway dictionary (strings, nested records, arrays, enumerations); subscription 1
// is masked, 2 incremental with a mask, 3 incremental without one. The received message lies in a
// heap copy of its exact length, so any read past it is caught; the owner reads every byte of the
// object it is handed, and of the change mask appended to it.
// Input: byte 0 the form (0 plain, 1 extended, 2 masked) and bit 7 for the whole-object key bit;
// byte 1 the class (an index into the owner's classes); byte 2 the subscription (0 to 3); byte 3
// the wire action; the rest the object.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GCEngine.h"
#include "GCInternal.h"
#include "MLAdapters.h"
#include "hipx.h"

namespace {

constexpr long kEngine = 3;
constexpr long kOwner = 65030;
constexpr long kHeaderLen = 40;  // what the demultiplexer would have consumed of the message

volatile unsigned char g_sink;
SkeletonPtr g_owner;
std::vector<long> g_classes;

long Swallow(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return 0; }

long ReadObject(long, long, EntityAction, long EntityID, void* Entity, long, LTUD*, LTUD* conn) {
    ObjPtr obj = SKFindObj(g_owner, nullptr, EntityID);
    if (obj == nullptr || Entity == nullptr) std::abort();  // only the owner's classes arrive
    long len = static_cast<long>(obj->ObjSize);
    if (conn != nullptr && conn[6] == 1) len += static_cast<long>(sizeof(long)) + 64;
    const auto* p = static_cast<const unsigned char*>(Entity);
    for (long i = 0; i < len; i++) g_sink = g_sink ^ p[i];
    return 0;
}

void Subscribe(unsigned long key, int ftype, bool masked) {
    ActiveSubscribeRec s{};
    s.SocketID = 1;
    s.SubscribeKey = key;
    s.SubscribeFType = ftype;
    if (masked) {
        for (int i = 0; i < 32; i += 3) s.SubMask[i] = static_cast<unsigned char>(0x55 >> (i % 4));
        s.UseSubMask = 1;
    }
    AddActiveSubscribe(&s);
}

bool SetUp() {
    MLInit();
    static SkeletonPtr engine = InitSkeletonhipx();
    g_owner = InitSkeletonhipx();
    MLRegisterModuleExt(kEngine, const_cast<char*>("GClient"), &engine, nullptr, Swallow, nullptr, nullptr, nullptr);
    MLRegisterModuleExt(kOwner, const_cast<char*>("Owner"), &g_owner, nullptr, ReadObject, nullptr, nullptr, nullptr);
    hipx::SetEngineModule(kEngine, engine);
    for (unsigned long i = 0; i < g_owner->NumObjs; i++)
        if (g_owner->Obj[i]->Type == StructType && g_owner->Obj[i]->TypeID > 0) g_classes.push_back(g_owner->Obj[i]->TypeID);
    Subscribe(1, SIB_SubscribeFlowAll, true);
    Subscribe(2, SIB_SubscribeMaskedIncFlowAll, true);
    Subscribe(3, SIB_SubscribeMaskedIncFlowAll, false);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = SetUp();
    (void)ready;
    if (size < 4 || size > 40000 || g_classes.empty()) return 0;
    const int form = (data[0] & 0x7F) % 3;
    SIB_EXT_CLASS_ACTIONRec h{};
    h.ClassID = static_cast<unsigned long>(g_classes[data[1] % g_classes.size()]);
    h.KeyID = 1;
    h.CA = static_cast<SIB_CLASSACTIONEnum>(data[3] % 5);
    h.TS.DateTime = 20240102;
    h.SubscribeKey = (data[2] % 4) | ((data[0] & 0x80) ? 0x80000000UL : 0);
    std::vector<unsigned char> msg(kHeaderLen + size - 4);
    std::memcpy(msg.data() + kHeaderLen, data + 4, size - 4);
    GCSetNetMsg(reinterpret_cast<char*>(msg.data()));
    GCSetNetMsgLen(msg.size());
    if (form == 0) {
        SIB_CLASS_ACTIONRec p{h.ClassID, h.KeyID, h.CA, h.TS};
        GCMMsgClassAction(160, 1, &p, kHeaderLen);
    } else if (form == 1) {
        GCMMsgExtClassAction(160, 1, &h, kHeaderLen);
    } else {
        SIB_EXT_MASKED_CLASS_ACTIONRec m{};
        std::memcpy(&m, &h, sizeof m);
        GCMMsgExtMaskedClassAction(160, 1, &m, kHeaderLen);
    }
    GCSetNetMsg(nullptr);
    GCSetNetMsgLen(0);
    return 0;
}
