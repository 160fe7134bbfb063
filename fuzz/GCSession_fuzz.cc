// Arbitrary records behind valid class ids of the session family (login, logoff, password,
// added-service and address-service answers) and of the serving side's requests, through the
// engine's receive demultiplexer with the message trace on or off. A module registered on every
// envelope class reads each envelope it is handed whole; the message lies in a heap copy of its
// exact length, so any read past it is caught.
// Input: byte 0 chooses the class (low 7 bits) and the message trace (bit 7); the rest is the
// record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GCEngine.h"
#include "GCInternal.h"
#include "ModuleManager.h"
#include "QVDT.h"
#include "hipx.h"

namespace {

constexpr long kClient = 65030;
constexpr long kClasses[] = {SIB_LOGIN_RES_ID,          SIB_LOGOFF_RES_ID,         SIB_CHANGE_PWD_RES_ID,
                             SIB_ADD_SERVICE_RES_ID,    SIB_ADDRESS_SERVICE_RES_ID, SIB_ADDRESS_SERVICE_REQ_ID,
                             SIB_LOGIN_EXT_REQ_ID,      SIB_LOGIN_REQ_ID,          SIB_LOGOFF_REQ_ID,
                             SIB_SUBSCRIBE_REQ_ID,      SIB_EXT_SUBSCRIBE_START_REQ_ID, SIB_EXT_SUBSCRIBE_STOP_REQ_ID,
                             SIB_CLASS_TRANS_REQ_ID,    SIB_EXT_CLASS_TRANS_REQ_ID, SIB_FILTER_CREATE_REQ_ID,
                             SIB_FILTER_SET_REQ_ID,     SIB_FILTER_DESTROY_REQ_ID, SIB_QUERY_REQ_ID,
                             SIB_QUERY_ROWS_REQ_ID,     SIB_QUERY_DESTROY_REQ_ID,  SIB_CLASS_ACTION_REQ_ID};
constexpr size_t kNumClasses = sizeof kClasses / sizeof kClasses[0];

volatile unsigned char g_sink;

long ReadEnvelope(MLPtr, MLPtr, MLAction, long EntityID, void* Entity, long, void*, int, long, void*) {
    ObjPtr obj = SKFindObj(GCSkeleton(), nullptr, EntityID);
    if (obj == nullptr || Entity == nullptr) std::abort();  // only whole envelopes of the dictionary
    const auto* p = static_cast<const unsigned char*>(Entity);
    for (unsigned long i = 0; i < obj->ObjSize; i++) g_sink = g_sink ^ p[i];
    return 0;
}

long Step(MLPtr me, MLStep, MLPtr caller, MLStep step) {
    if (me == caller && step < MLStepRUN) MLSetStatus(me, static_cast<MLStep>(step + 1));
    return 0;
}
long Nothing(MLPtr, MLPtr, MLAction, long, void*, long, void*, int) { return 0; }

void FormatFlow(char* text) {
    for (const char* p = text; *p != '\0'; p++) g_sink = g_sink ^ static_cast<unsigned char>(*p);
}

bool SetUp() {
    MLInit();
    GHipx();
    static SkeletonPtr none = nullptr;
    MLPtr me = MLRegister(kClient, const_cast<char*>("Client"), &none, Step, Nothing, nullptr, Nothing, nullptr,
                          nullptr, ML_REG_SYNCRO);
    MLPtr engine = MLFind(GCModuleID(), nullptr);
    SkeletonPtr gw = GCSkeleton();
    if (me == nullptr || engine == nullptr || gw == nullptr) std::abort();
    for (unsigned long i = 0; i < gw->NumObjs; i++)
        if (std::strncmp(gw->Obj[i]->ObjName, "GC_", 3) == 0) MLSetHandler(me, engine, gw->Obj[i]->TypeID, ReadEnvelope, nullptr);
    MLStart(3);
    GCInstallMsgHandler(SIB_ADDRESS_SERVICE_RES_ID, GCMMsgAddrServiceRes);
    GCInstallMsgHandler(SIB_ADDRESS_SERVICE_REQ_ID, GCMMsgAddrServiceReq);
    // Flow lines are formatted and read, so that a text printed past its field is caught.
    DTSetFlowControlProc(FormatFlow);
    DTEnableFC(1);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = SetUp();
    (void)ready;
    if (size < 1 || size > 40000) return 0;
    const uint32_t cls = static_cast<uint32_t>(kClasses[(data[0] & 0x7F) % kNumClasses]);
    std::vector<unsigned char> msg(4 + size - 1);
    const unsigned char id[4] = {static_cast<unsigned char>(cls >> 24), static_cast<unsigned char>(cls >> 16),
                                 static_cast<unsigned char>(cls >> 8), static_cast<unsigned char>(cls)};
    std::memcpy(msg.data(), id, 4);
    if (size > 1) std::memcpy(msg.data() + 4, data + 1, size - 1);
    GCSetSibTraceOn((data[0] & 0x80) != 0);
    GCOSPInterposeGetMessage(DT_EVENT_DATA, msg.data(), static_cast<DTDWORD>(msg.size()), GCGetProtID(GC_OSPTCP), 0x10001,
                             0);
    return 0;
}
