// What the engine's files share and do not export: the engine-wide globals, the engine's trace
// file, and the helpers of the driver and the send layer.
#ifndef HIPX_GCINTERNAL_H
#define HIPX_GCINTERNAL_H

#include <cstdarg>

#include "GCEngine.h"
#include "Procbasedati.h"
#include "TFTrace.h"

// The engine-wide globals; one instance, zeroed until the module is created.
struct GCGlobalsRec {
    int CallMeOK;
    int ModuleID[5];  // own, record store, access, router, transaction; -1 absent
    SkeletonPtr mySkeleton;
    SkeletonPtr SkeletonBD;
    ProcbasedatiPtr BDg;
    ProchipxaccPtr GAg;
    ProcgrouterPtr GRo;
    int SibTraceOn;
    int ShortCircuit;
    int Compression;
    int DoubleNotify;
    int MaxQueueSize;
    void* SubsPassProc;
    long ForceSubsPassProc;
    unsigned long SubIxo2;
};

extern GCGlobalsRec GCG;
extern TFHandle HIPXModuleFileHandle;
extern TransClassWrapperProcPtr TransClassWrap;

namespace hipx {

// The engine's module and dictionary, for the module's creation and for tests.
void SetEngineModule(int moduleID, SkeletonPtr dictionary);

// One line of the engine's trace file, tag "HIPX", message number 1.
void Trace(TFErrorType level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The owner of a class for a send made on a host thread: from the socket's record kept under
// the direct-send lock (the caller holds it), else from the module scan; never from a transport
// table that the pump owns.
long FindOwnerForDirectSend(long ClassID, long Protocol, long ConnID);
// Forgets the socket's owner record (its connection is gone).
void ForgetConnModule(long Protocol, long ConnID);

// The received-message area: 32768 bytes, allocated on first use.
constexpr long kAreaSize = 32768;

// The handler stored on a gateway class, or null.
MangMsgProcPtr HandlerOf(ObjPtr obj);

}  // namespace hipx

#endif
