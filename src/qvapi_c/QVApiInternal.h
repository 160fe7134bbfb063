// What the parts of the client API share: the library state, the module identifiers, the one
// path of requests to the gateway module, the API dictionary, the value mappings and the masks.
#ifndef QVAPI_QVAPIINTERNAL_H
#define QVAPI_QVAPIINTERNAL_H

#include "MLAdapters.h"
#include "OSPFormat.h"
#include "QVApi.h"
#include "QVApiInt.h"
#include "QVDT.h"
#include "hipx.h"

// The error codes of the public functions are QVErrorCodeEnum of QVApi.h.

inline constexpr long kQVApiModuleID = 65030;
inline constexpr long kGatewayModuleID = 3;
inline constexpr char kQVApiModuleName[] = "QVApiMainModule";

// The pump held for a call that touches what the pumping thread owns (the conversations, their
// requests, the transport's connections and queues): while another thread's (fibre's) call holds
// it, the call is refused with QVPumpHeldError and the Error line "<call>: called while another
// thread's call runs, refused". Calls nest: host code run inside the call may call again on its
// thread (fibre). The hold is given back through the state that took it, wherever the call ends (a
// coroutine parked in a callback may be resumed on another thread).
class PumpHold {
public:
    explicit PumpHold(const char* call) { Take(call); }
    // Taken later by Take.
    PumpHold() = default;
    bool Take(const char* call) {
        taken_ = DTTakePumpAt(nullptr, nullptr);
        if (taken_ == nullptr) Refused(call);
        return taken_ != nullptr;
    }
    ~PumpHold() {
        if (taken_ != nullptr) DTGiveBackPump(taken_, nullptr, nullptr);
    }
    bool held() const { return taken_ != nullptr; }
    PumpHold(const PumpHold&) = delete;
    PumpHold& operator=(const PumpHold&) = delete;

private:
    static void Refused(const char* call);
    void* taken_ = nullptr;
};
// The result of call(), or QVPumpHeldError when the pump is another thread's: a code of its own,
// so that a host tells a refusal for its thread from a failure.
template <class Call>
long OnPump(const char* name, Call call) {
    const PumpHold hold(name);
    return hold.held() ? call() : static_cast<long>(QVPumpHeldError);
}

// The library state (gLibState), as its enumeration.
LibRegTypeEnum GetLibState();
int IsLibraryStarted();
long GetModuleID();
// The OSP protocol identifier as loaded by QVStart; 0 before.
long GetTCPProtocol();

// The transport's connect time-out as it was at the first initialisation.
unsigned long GetDefaultTimeoutConnect();
// A broken-conversation callback begins or ends; a shutdown asked for while any runs waits.
void EnterBrokenCallback();
void LeaveBrokenCallback();
// True, once, when a shutdown was asked for during broken callbacks and none runs any more.
bool TakeDeferredShutdown();
// True while QVShutdown closes the conversations: an open asked for then is refused, so that the
// shutdown leaves none behind.
bool IsShutdownRunning();

// The single path of every request to the gateway module.
long MyMLCallModule(long MyModuleID, long ModuleID, EntityAction EA, long EntityID, void* Entity, long KeyID);
long GCGenericHandler(long myModuleID, long moduleID, EntityAction eAction, long entityID, void* entity,
                      long keyID, LTUD* param1, LTUD* param2);
int DTIsClassID_xQVAPI(long ClassID);

// The API dictionary and its lookup.
namespace qvapi {
extern SkeletonPtr gIxoSkeleton QV_LOCAL_DATA;
}
// Inline: every update's route checks it.
inline SkeletonPtr GetModuleSkel() { return qvapi::gIxoSkeleton; }
SkeletonPtr* GetModuleSkelRef();
ObjPtr QVAPI_TS_SKFindObj(SkeletonPtr SK, char* Name, long TypeID);
// Builds the API dictionary from the built-in ones (first initialisation only).
bool BuildApiDictionary();

// Value mappings between the public and the gateway's enumerations.
long M30toIXO_LoginResult(long result);
SIB_LOGINUSERTYPEEnum IXOtoM30_UserType(long userType);
SIB_QUERYTYPEEnum IXOtoM30_QueryType(long queryType);
QVQueryTypeEnum M30toIXO_QueryType(long queryType);
// Inline: every update passes through it.
inline long M30toIXO_EntityAction(long action, QVClassActionEnum* out) {
    static constexpr QVClassActionEnum kActions[] = {QVEntityADD, QVEntityRWT, QVEntityDEL, QVEntityKIL};
    static_assert(EntityADD == 0 && EntityRWT == 1 && EntityDEL == 2 && EntityKIL == 3);
    if (action < 0 || action > 3) return -1;
    if (out != nullptr) *out = kActions[action];
    return 0;
}
long IXOtoSIB_QVClassActionEnum(long action, SIB_CLASSACTIONEnum* out);
long SIBtoIXO_QVClassActionEnum(long action, QVClassActionEnum* out);
// The entity action of a wire action; an unknown one keeps its number (which no EntityAction
// names, hence a long).
long GetEntityActionFromSIB(long action);
SIB_FLOWSUBSCRIBETYPEEnum IXOtoM30_QVSubscribeFlowEnum(long flow);
QVSubscribeFlowEnum M30toIXO_QVSubscribeFlowEnum(long flow);
void M30toIXO_TID(QVTransactionID* out, const SIB_TRANSIDRec* in);

// Contexts: the operations the library uses besides the public ones.
long QVGetContextAttribute(QVContext Context, long attribute, char** value);
QVContext QVCopyContext(QVContext Context);
int QVDeleteAttributeFromContext(QVContext Context, long attribute);

// Frees a text that may be a password, zeroing it first; null is ignored.
void WipeAndFree(char* text);

// Masks and keys.
struct MSK {
    unsigned char mask[32];
    unsigned long ClassID;
    ObjPtr obj;
};
unsigned char* GetMaskArray(QVMask Mask);
unsigned long GetMaskClassID(QVMask Mask);
// Encodes a key value into NetKeyValue, which holds NetKeyCapacity bytes.
long KeyValueToNetFormat(long ClassID, long KeyID, QVKeyValue* KeyValue, char* NetKeyValue,
                         unsigned long NetKeyCapacity, unsigned long* NetKeyLen);
// One field position of a class: its dotted path, offset and length, its field and the class of
// its type (an enumeration, or null). A non-zero answer stops the walk.
using MySKScanFieldProc = int (*)(const char* path, unsigned long offset, unsigned long len, FieldPtr field,
                                  ObjPtr typeClass, void* userdata);
int MySKScanField(SkeletonPtr skel, ObjPtr Obj, MySKScanFieldProc proc, void* userdata);

// Test seam: the procedure QVStart calls to start the gateway engine (null: the engine's GHipx).
void QVSetEngineStartForTest(void (*start)(void));

// ---- Negotiation peer check ------------------------------------------------------------------

// The bytes a client adds to its OSP socket-open request when the check is on, for a field width
// N: two N-byte fields, the check value and then the random number it was derived from, each the
// decimal text of its value (at most min(N, 9) digits) padded with zero bytes; every byte of the
// 2N is then XORed with kPeerCheckMask. The number is drawn below 10^min(N, 9) and the check value
// is (number * kPeerCheckFactor + kPeerCheckAddend) mod 10^min(N, 9).
inline constexpr int kPeerCheckBuffer = 1024;
inline constexpr int kPeerCheckMaxDigits = 9;
inline constexpr unsigned long long kPeerCheckFactor = 7919;
inline constexpr unsigned long long kPeerCheckAddend = 104729;
inline constexpr unsigned char kPeerCheckMask = 0xA5;
// The check value of number for width N, by the rule above.
unsigned long long CheckParamNegotiationValue(unsigned long long number, int width);
// The widest check whose 2N bytes fit a socket-open request without a proxy string.
inline constexpr int kPeerCheckMaxWidth = (OSP_PDU_BUFFER_LEN - OSP_OPEN_REQ_LEN) / 2;
// Switches the check on with field width N (1 to kPeerCheckMaxWidth, so that the 2N bytes fit the
// request whole; another width is refused with an Error line and changes nothing) for every OSP
// connection the process opens from then on. A connection whose proxy string leaves less room
// than 2N bytes fails its open: no request carries a cut check.
void MyDTSetCheckParamNegotiation(int width);
// The transport's negotiation hook. Client side (ImServer 0): fills Buff (Len: its room, at least
// 2N + 1) as described above, sets Len to 2N and answers 0; without room or before a width was set
// it answers 1 (no bytes added). Server side: checks nothing and answers 0, so that a serving
// process that switched the check on takes every client as it would without the check (the
// transport refuses a request on any other answer).
long CheckParamNegotiation(char* Buff, long* Len, int ImServer);

#endif
