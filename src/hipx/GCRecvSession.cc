// The answers to the session requests of a client: login, logoff, password change, added service
// and address service. Each becomes its envelope for the modules registered on it (the client API).
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "GCInternal.h"
#include "QVDT.h"

namespace {

constexpr DTDWORD kFlowLevel = 2;

}  // namespace

void GCMMsgLoginRes(long Protocol, long ConnID, void* Msg, long) {
    const auto& sib = *static_cast<SIB_LOGIN_RESRec*>(Msg);
    if (GCG.SibTraceOn) DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_LOGIN_RES_ID CID=%ld", static_cast<long>(sib.CID));
    GC_LOGIN_RESRec env = hipx::ReceivedEnvelope<GC_LOGIN_RESRec>(Protocol, ConnID, sib);
    hipx::DeliverEnvelope(GC_LOGIN_RES_ID, &env);
    // A router may pass the answer on to a client of its own; without one it stops here.
    long prot = Protocol, conn = ConnID;
    if (GCRoute(GR_ServerToClient, GC_LOGIN_RES_ID, &env, nullptr, &prot, &conn) != GR_NormalReply) return;
    const long rc = GCSendEntity(prot, conn, SIB_LOGIN_RES_ID, &env.SIB, 0);
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, prot, conn, "SEND: SIB_LOGIN_RES_ID CID=%ld Result=%ld RET=%ld", static_cast<long>(env.SIB.CID),
             hipx::ReceivedEnum(env.SIB.Result), rc);
}

void GCMMsgLogoffRes(long Protocol, long ConnID, void* Msg, long) {
    auto& sib = *static_cast<SIB_LOGOFF_RESRec*>(Msg);
    sib.CID &= 0xFFFF;
    if (GCG.SibTraceOn) DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_LOGOFF_RES_ID CID=%ld", static_cast<long>(sib.CID));
    hipx::RelayReceived<GC_LOGOFF_RESRec>(GC_LOGOFF_RES_ID, Protocol, ConnID, sib);
}

void GCMMsgChangePwdRes(long Protocol, long ConnID, void* Msg, long) {
    const auto& sib = *static_cast<SIB_CHANGE_PWD_RESRec*>(Msg);
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_CHANGE_PWD_RES_ID REQID=%ld Result=%d", static_cast<long>(sib.ReqID),
             static_cast<int>(hipx::ReceivedEnum(sib.Result)));
    hipx::RelayReceived<GC_CHANGE_PWD_RESRec>(GC_CHANGE_PWD_RES_ID, Protocol, ConnID, sib);
}

void GCMMsgAddServiceRes(long Protocol, long ConnID, void* Msg, long) {
    const auto& sib = *static_cast<SIB_ADD_SERVICE_RESRec*>(Msg);
    // A text that fills its field has no terminator: printed within the field.
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_ADD_SERVICE_RES Service = %.*s", static_cast<int>(sizeof sib.Service),
             sib.Service);
    hipx::RelayReceived<GC_ADD_SERVICE_RESRec>(GC_ADD_SERVICE_RES_ID, Protocol, ConnID, sib);
}

void GCMMsgAddrServiceRes(long Protocol, long ConnID, void* Msg, long) {
    const auto& sib = *static_cast<SIB_ADDRESS_SERVICE_RESRec*>(Msg);
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_ADDRESS_SERVICE_RES_ID REQID=%ld Result=%d",
             static_cast<long>(sib.ReqID), static_cast<int>(hipx::ReceivedEnum(sib.Result)));
    hipx::RelayReceived<GC_ADDRESS_SERVICE_RESRec>(GC_ADDRESS_SERVICE_RES_ID, Protocol, ConnID, sib);
}

// A client asking for the service addresses gets no answer from this engine.
void GCMMsgAddrServiceReq(long, long, void*, long) {}

namespace hipx {

// Every envelope starts with the connection it belongs to and its direction.
struct EnvelopeHeadRec {
    unsigned long SocketID;
    unsigned long ChannelID;
    GC_SERVICETYPEEnum SType;
    GC_FLOWTYPEEnum Flow;
};
static_assert(offsetof(GC_LOGIN_RESRec, SIB) == sizeof(EnvelopeHeadRec));

void SetReceivedHead(void* Envelope, long Protocol, long ConnID) {
    auto* head = static_cast<EnvelopeHeadRec*>(Envelope);
    head->SocketID = static_cast<unsigned long>(ConnID & 0xFFFF);
    head->ChannelID = static_cast<unsigned long>((ConnID >> 16) & 0xFFFF);
    head->SType = GCGetServiceType(Protocol);
    head->Flow = GC_INCOMING;
}

void DeliverEnvelope(long EnvelopeID, void* Envelope, LTUD Word3) {
    const auto* head = static_cast<const EnvelopeHeadRec*>(Envelope);
    LTUD block[8] = {static_cast<LTUD>(head->SocketID), static_cast<LTUD>(head->ChannelID),
                     static_cast<LTUD>(head->SType), Word3};
    MLExtCallModule(GCModuleID(), GCModuleID(), EntityADD, EnvelopeID, Envelope, 0, nullptr, block);
}

NestedLevels Nested;

NestedLevel* DeeperNestedLevel() {
    const size_t i = Nested.depth - NestedLevels::kInPlace;
    if (i == Nested.deeper.size()) Nested.deeper.push_back(std::make_unique<NestedLevel>());
    return Nested.deeper[i].get();
}

unsigned char* GrowNestedLevel(NestedLevel& b, size_t n) {
    b.data.reset(new (std::nothrow) unsigned char[n]);
    b.capacity = b.data ? n : 0;
    return b.data.get();
}

}  // namespace hipx
