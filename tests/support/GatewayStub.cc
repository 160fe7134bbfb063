// The gateway engine stand-in: module 3 with the gateway dictionary, scripted answers, injected
// deliveries. It takes the engine's names, so the client API starts it as it would the engine.
#include "GatewayStub.h"

#include <cstring>
#include <mutex>

#include "DTOSPTCP.h"
#include "QVDT.h"
#include "QVApiInternal.h"
#include "GCEngine.h"
#include "SKCodec.h"
#include "hipx.h"

namespace qvtest {
namespace {

constexpr long kGatewayModule = 3;
constexpr long kClientModule = 65030;

SkeletonPtr gDictionary = nullptr;
GatewayStubScript gScript;
std::vector<GatewayEnvelope> gRecords;
int gStarts = 0;
// Deliveries pass the stub's own action untouched; per thread, as a second thread may send
// while the first delivers.
thread_local bool gInjecting = false;
std::mutex gRecordsMutex;

long StubInit(long, long step) {
    // The business step of the start pass is EXPORT.
    if (step != MLStepEXPORT) return 0;
    if (gScript.failStart) return -1;
    if (!gScript.skipTransport) {
        DTInit();
        DTLoadProtocol(GetOSP());
    }
    return 0;
}

long StubAction(long, long, EntityAction EA, long EntityID, void* Entity, long, LTUD*, LTUD*) {
    // The injected call itself passes; requests the client API sends while handling it are served.
    if (gInjecting) {
        gInjecting = false;
        return 0;
    }
    GatewayEnvelope rec{EntityID, EA, {}};
    const unsigned long len = GatewayClassSize(EntityID);
    if (Entity != nullptr && len > 0) {
        auto* p = static_cast<unsigned char*>(Entity);
        rec.bytes.assign(p, p + len);
    }
    {
        std::lock_guard<std::mutex> lock(gRecordsMutex);
        gRecords.push_back(std::move(rec));
    }
    if (gScript.handler) return gScript.handler(EntityID, EA, Entity);
    if (gScript.results.empty()) return 0;
    const long r = gScript.results.front();
    gScript.results.pop_front();
    return r;
}

// Runs a delivery with the stub's own action passing it on.
template <typename F>
long Deliver(F f, bool ownAction = false) {
    gInjecting = ownAction;
    const long r = f();
    gInjecting = false;
    return r;
}

}  // namespace

GatewayStubScript& GatewayScript() { return gScript; }
std::vector<GatewayEnvelope>& GatewayRecords() { return gRecords; }
int GatewayStarts() { return gStarts; }
SkeletonPtr GatewayDictionary() { return gDictionary; }
long GatewayDefaultRevision() { return static_cast<long>(_GCDefaultProtocolRevision); }

unsigned long GatewayClassSize(long classID) {
    ObjPtr o = gDictionary != nullptr ? SKFindObj(gDictionary, nullptr, classID) : nullptr;
    return o != nullptr ? o->ObjSize : 0;
}

long GatewayInjectAnswer(long classID, void* envelope, long socket, long channel, EntityAction action) {
    LTUD p1[4] = {socket, channel, 0, 0};
    LTUD p2[4] = {socket, channel, 0, 0};
    return Deliver([&] {
        return MLExtCallModule(kGatewayModule, kGatewayModule, action, classID, envelope, 0, p1, p2);
    }, true);
}

long GatewayInjectRow(long classID, void* envelope, long keyID, long socket, long channel, long classAction,
                      const unsigned long* timeStamp, unsigned long entityLen) {
    LTUD first[5] = {socket, channel, 0, classAction, keyID};
    LTUD second[2] = {timeStamp != nullptr ? static_cast<LTUD>(timeStamp[0]) : 0,
                      timeStamp != nullptr ? static_cast<LTUD>(timeStamp[1]) : 0};
    return Deliver([&] {
        return MLExt2CallModule(kGatewayModule, kClientModule, EntityADD, classID, envelope, keyID, first, second,
                                sizeof first, timeStamp != nullptr ? sizeof second : 0, ML_CALL_REQ,
                                static_cast<long>(entityLen != 0 ? entityLen : GatewayClassSize(classID)));
    });
}

long GatewayInjectUpdate(long classID, void* object, unsigned long objectLen, LTUD* param1, LTUD* param2,
                         EntityAction action) {
    return Deliver([&] {
        return MLExt2CallModule(kGatewayModule, kClientModule, action, classID, object, 0, param1,
                                param2, param1 != nullptr ? 4 * sizeof(LTUD) : 0,
                                param2 != nullptr ? 8 * sizeof(LTUD) : 0, ML_CALL_NORMAL,
                                static_cast<long>(objectLen));
    });
}

// The stand-in of the engine's start, which QVStart calls in its place in every test program
// linked with the stub.
void GatewayStart() {
    if (gDictionary == nullptr) gDictionary = InitSkeletonhipx();
    gStarts++;
    MLSetOverlapRegister(1);
    MLRegisterModuleExt(kGatewayModule, const_cast<char*>("GClient"), &gDictionary, StubInit, StubAction, nullptr,
                        nullptr, nullptr);
}

namespace {
const bool gInstalled = (QVSetEngineStartForTest(GatewayStart), true);
}  // namespace

}  // namespace qvtest


