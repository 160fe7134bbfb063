// Arbitrary decoded records handed straight to the serving handlers (plain and extended login,
// logoff, both subscription starts and the stop), texts without terminators and counts beyond
// their arrays among them, with an owner module for the classes and an access module that allows
// every subscription. The record lies in a heap copy of its exact size, so any read past it is
// caught; a class action pushed after each request walks whatever the request installed.
// Input: byte 0 chooses the handler (low 3 bits), the message trace (bit 3) and the class
// (bits 4-7: one of the owner's classes, or the record's own); the rest is the record.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GCEngine.h"
#include "GCInternal.h"
#include "GCServeSide.h"
#include "MLAdapters.h"
#include "MLHooks.h"
#include "QVDT.h"
#include "hipx.h"

namespace {

constexpr long kOwner = 700;
constexpr long kAccess = 12;

struct Handler {
    MangMsgProcPtr proc;
    long classID;
};
const Handler kHandlers[] = {{GCMMsgLogin, SIB_LOGIN_REQ_ID},
                             {GCMMsgLoginExt, SIB_LOGIN_EXT_REQ_ID},
                             {GCMMsgLogoff, SIB_LOGOFF_REQ_ID},
                             {GCMMsgSubscribeReq, SIB_SUBSCRIBE_REQ_ID},
                             {GCMMsgExtSubscribeStartReq, SIB_EXT_SUBSCRIBE_START_REQ_ID},
                             {GCMMsgExtSubscribeStopReq, SIB_EXT_SUBSCRIBE_STOP_REQ_ID},
                             {GCMMsgSubscribeReq, SIB_SUBSCRIBE_REQ_ID},
                             {GCMMsgExtSubscribeStartReq, SIB_EXT_SUBSCRIBE_START_REQ_ID}};

int IsValid(SIB_LOGIN_REQ_GARec*, DTUDWORD* MultiAccess) {
    if (MultiAccess != nullptr) *MultiAccess = 0;
    return SIB_LoginOK;
}
long Allow(GA_CheckActionEnum, GCUSERDESCPtr, long, void*) { return 1; }
ProchipxaccRec gAccess{Allow, IsValid};

long Nothing(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return 0; }
long Image(long MyModuleID, long ModuleID, long EntityID, long KeyID, LTUD UPD) {
    MLUpdateMeEntityReply(MyModuleID, ModuleID, EntityID, nullptr, KeyID, nullptr, UPD);
    return 0;
}
long Timer(unsigned long, MLTimerHandlerProcPtr, LTUD) { return 1; }

bool SetUp() {
    MLInit();
    MLSetInstallTimerHandlerProc(Timer);
    GHipx();
    // The owner holds the gateway's own classes: every class id of the dictionary has an owner.
    static SkeletonPtr owned = GCSkeleton();
    static SkeletonPtr none = nullptr;
    if (MLRegisterModuleExt(kOwner, const_cast<char*>("Owner"), &owned, nullptr, Nothing, Image, nullptr, nullptr) !=
            kOwner ||
        MLRegisterModuleExt(kAccess, const_cast<char*>("Access"), &none, nullptr, Nothing, nullptr, nullptr, &gAccess) !=
            kAccess)
        std::abort();
    MLInitModule();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = SetUp();
    (void)ready;
    if (size < 1) return 0;
    const Handler& h = kHandlers[data[0] & 7];
    ObjPtr obj = SKFindObj(GCSkeleton(), nullptr, h.classID);
    if (obj == nullptr) std::abort();
    std::vector<unsigned char> rec(obj->ObjSize);
    std::memcpy(rec.data(), data + 1, std::min(rec.size(), size - 1));
    // Often a class the owner holds, so that the checks past the owner run.
    const unsigned classPick = data[0] >> 4;
    if (classPick < 8 && (h.classID == SIB_SUBSCRIBE_REQ_ID || h.classID == SIB_EXT_SUBSCRIBE_START_REQ_ID ||
                          h.classID == SIB_EXT_SUBSCRIBE_STOP_REQ_ID)) {
        const unsigned long cls = static_cast<unsigned long>(GCSkeleton()->Obj[classPick]->TypeID);
        if (h.classID == SIB_SUBSCRIBE_REQ_ID) reinterpret_cast<SIB_SUBSCRIBE_REQRec*>(rec.data())->ClassID = cls;
        if (h.classID == SIB_EXT_SUBSCRIBE_START_REQ_ID)
            reinterpret_cast<SIB_EXT_SUBSCRIBE_START_REQRec*>(rec.data())->ClassID = cls;
        if (h.classID == SIB_EXT_SUBSCRIBE_STOP_REQ_ID)
            reinterpret_cast<SIB_EXT_SUBSCRIBE_STOP_REQRec*>(rec.data())->ClassID = cls;
    }
    GCSetSibTraceOn((data[0] & 8) != 0);
    h.proc(GCGetProtID(GC_OSPTCP), 0x10001, rec.data(), static_cast<long>(size - 1));
    // Whatever got installed sees one class action of a class of the owner.
    std::vector<unsigned char> entity(4096);
    LTUD ts[2] = {1, 1};
    for (unsigned i = 0; i < 8; i++)
        GCNotifyUpdate(3, kOwner, EntityADD, static_cast<long>(GCSkeleton()->Obj[i]->TypeID), entity.data(), 1, ts, nullptr);
    return 0;
}
