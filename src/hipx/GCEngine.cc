// The engine-wide globals, the access and routing hooks as they answer without peer modules, the
// owner lookup of classes.
#include <atomic>
#include <unordered_map>

#include "DTOSPTCP.h"
#include "GCInternal.h"
#include "MLAdapters.h"
#include "MLDispatcher.h"
#include "ModuleManager.h"
#include "MLHooks.h"
#include "QVDT.h"
#include "SKCodec.h"

GCGlobalsRec GCG = {0, {-1, -1, -1, -1, -1}, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, 0, 0};
TFHandle HIPXModuleFileHandle = 0;
TransClassWrapperProcPtr TransClassWrap = nullptr;

namespace {

// User value of a socket that names the module that opened it.
constexpr DTDWORD kConnModuleUPD = 99;

// The owner module of each socket, for the direct send; read and written under the direct-send
// lock, keyed by protocol and socket number.
std::unordered_map<long, long>& ConnModules() {
    static std::unordered_map<long, long> table;
    return table;
}

long SocketKey(long Protocol, long ConnID) { return (Protocol << 16) | (ConnID & 0xFFFF); }

bool Holds(SkeletonPtr sk, long ClassID) { return sk != nullptr && SKFindObj(sk, nullptr, ClassID) != nullptr; }

bool HoldsClass(long moduleID, long ClassID) { return Holds(MLGetModuleData(moduleID), ClassID); }

// The last class's owner found by the scan, on this thread, with what the scan's answer rested on:
// the module table, the dictionaries' classes and the engine's module, each by its generation, and
// the dictionary each module scanned before the owner had then. A host may give a module another
// dictionary through the pointer it registered with, which no generation sees; the scan reads it
// each time, so the memo compares it. A module sending a stream of one class (a query's rows) scans
// once. The owner's class lookup is still made, which checks the answer and leaves the class where
// the encoder that follows finds it at once. An owner scanned after more than kBefore others is not
// kept: the comparison would cost what the scan does.
struct OwnerMemo {
    static constexpr int kBefore = 8;
    long classID = 0, owner = -1;
    unsigned long generation = 0;
    int before = 0;
    long ids[kBefore] = {};
    SkeletonPtr dicts[kBefore] = {};
};
constinit thread_local OwnerMemo LastOwner{};

// The first registered module that owns the class, skipping the record store and the engine; the
// modules it passed, and their dictionaries, go into memo (its owner left -1 when too many).
long ScanModulesForOwner(long ClassID, OwnerMemo& memo) {
    memo.before = 0;
    int idx = 0;
    for (long id; (id = MLScanRegisteredModulesSafe(&idx)) >= 0;) {
        if (id == 1 || id == GCModuleID()) continue;
        SkeletonPtr sk = MLGetModuleData(id);
        if (Holds(sk, ClassID)) {
            memo.owner = memo.before <= OwnerMemo::kBefore ? id : -1;
            return id;
        }
        if (memo.before < OwnerMemo::kBefore) {
            memo.ids[memo.before] = id;
            memo.dicts[memo.before] = sk;
        }
        memo.before++;
    }
    memo.owner = -1;
    return -1;
}

// Whether the modules the memo's scan passed have the dictionaries they had then.
bool PassedUnchanged(const OwnerMemo& m) {
    for (int i = 0; i < m.before && i < OwnerMemo::kBefore; i++)
        if (MLGetModuleData(m.ids[i]) != m.dicts[i]) return false;
    return true;
}

long ScanForOwner(long ClassID) {
    const unsigned long generation = MLModulesGenerationNow() + qvsk::ClassesGeneration() + hipx::RoadGeneration();
    OwnerMemo& m = LastOwner;
    if (m.classID == ClassID && m.generation == generation && m.owner >= 0 && PassedUnchanged(m) &&
        HoldsClass(m.owner, ClassID))
        [[likely]] return m.owner;
    m.classID = ClassID;
    m.generation = generation;
    return ScanModulesForOwner(ClassID, m);
}

// A bound record store owns what it is master of for subscriptions (use 0), and its replicas for
// class actions (use 1); other uses never reach it.
bool RecordStoreClaims(long ClassID, int Action) {
    ProcbasedatiPtr bd = GCG.BDg;
    if (bd == nullptr || bd->BDTableIsMaster == nullptr || (Action != 0 && Action != 1)) return false;
    const long master = bd->BDTableIsMaster(ClassID);
    return Action == 0 ? master != -1 : master == 0;
}

bool CanOwn(long moduleID) { return moduleID != 0 && moduleID != 1 && moduleID != GCModuleID(); }

}  // namespace

namespace hipx {

std::atomic<unsigned long> RoadChanges{1};

void SetEngineModule(int moduleID, SkeletonPtr dictionary) {
    GCG.ModuleID[0] = moduleID;
    GCG.mySkeleton = dictionary;
    NoteRoadChanged();
}

void NoteRoadChanged() { RoadChanges.fetch_add(1, std::memory_order_acq_rel); }

void Trace(TFErrorType level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    TFLogErrorVA(HIPXModuleFileHandle, const_cast<char*>("HIPX"), level, 1, const_cast<char*>(fmt), args);
    va_end(args);
}

long FindOwnerForDirectSend(long ClassID, long Protocol, long ConnID) {
    const auto& table = ConnModules();
    const auto it = table.find(SocketKey(Protocol, ConnID));
    if (it != table.end() && CanOwn(it->second) && HoldsClass(it->second, ClassID)) return it->second;
    return ScanForOwner(ClassID);
}

bool ModuleHandles(long ClassID) {
    MLPtr engine = MLFind(GCModuleID(), nullptr);
    SkeletonPtr sk = engine != nullptr && engine->SK != nullptr ? *engine->SK : nullptr;
    const long pos = sk != nullptr ? SKFindObjPos(sk, ClassID) : -1;
    if (pos < 0) return false;
    // The generic dispatcher, which the client interface installs on every class of the engine,
    // serves no request: a handler of a module's own (MLSetModuleHandler), of a module set up or
    // running, is how a serving module hears; one set to none is none.
    const void* generic = reinterpret_cast<const void*>(&MLDispatcherEntity);
    bool heard = false;
    pthread_mutex_lock(&engine->Mutx);
    if (engine->EH != nullptr && pos < engine->NumEH)
        for (int i = 0; i < engine->EH[pos].NumHandlers && !heard; i++) {
            const EntityMHandRec& h = engine->EH[pos].MH[i];
            heard = h.Mod != nullptr && h.Mod != engine && h.Handler != nullptr && h.UD != nullptr && h.UD != generic &&
                    (h.Mod->Status == MLStepSETUP || h.Mod->Status == MLStepRUN);
        }
    pthread_mutex_unlock(&engine->Mutx);
    return heard;
}

void ForgetConnModule(long Protocol, long ConnID) {
    DTSend_xQVAPI_lock();
    ConnModules().erase(SocketKey(Protocol, ConnID));
    DTSend_xQVAPI_unlock();
    NoteRoadChanged();
}

}  // namespace hipx

long GCCheckAccess(GA_CheckActionEnum Action, GCUSERDESCPtr User, long entityID, void* Entity) {
    if (GCG.GAg == nullptr || GCG.GAg->GACheckAccess == nullptr) return 1;
    if (Entity == nullptr && Action != GA_Subscribe) return 1;
    if (User == nullptr) return 0;
    return GCG.GAg->GACheckAccess(Action, User, entityID, Entity);
}

GR_ResultEnum GCRoute(GR_ActionEnum GRAction, long ClassID, void* ClassValue, void* Data, long* ProtID,
                      long* ConnID) {
    if (GCG.GRo == nullptr || GCG.GRo->GRRouting == nullptr)
        return GRAction == GR_ClientToServer ? GR_NormalReply : GR_HinibitReply;
    return GCG.GRo->GRRouting(GRAction, ClassID, ClassValue, Data, ProtID, ConnID);
}

void* GCGAg(void) { return GCG.GAg; }
void SetGAg(void* table) { GCG.GAg = static_cast<ProchipxaccPtr>(table); }
int GCModuleID(void) { return GCG.ModuleID[0]; }
SkeletonPtr GCSkeleton(void) { return GCG.mySkeleton; }
int GCSibTraceOn(void) { return GCG.SibTraceOn; }
void GCSetSibTraceOn(int on) { GCG.SibTraceOn = on; }
int GCCompression(void) { return GCG.Compression; }
long GCSetTransClassWrapper(TransClassWrapperProcPtr f) {
    TransClassWrap = f;
    return 0;
}

long GCFindModuleByClassID(long ClassID, int Action, long Protocol, long ConnID) {
    if (RecordStoreClaims(ClassID, Action)) return 1;
    const long connModule = DTGetConnUPD(Protocol, ConnID & 0xFFFF, kConnModuleUPD);
    if (CanOwn(connModule) && HoldsClass(connModule, ClassID)) return connModule;
    return ScanForOwner(ClassID);
}

long Unused_GCFindModuleByClassID(long ClassID, int WriteAction) {
    return RecordStoreClaims(ClassID, WriteAction != 0 ? 1 : 0) ? 1 : ScanForOwner(ClassID);
}

long GCFindModuleByClassName(char* ClassName) {
    if (ClassName == nullptr) return -1;
    int idx = 0;
    for (long id; (id = MLScanRegisteredModulesSafe(&idx)) >= 0;) {
        if (id == GCModuleID()) continue;
        SkeletonPtr sk = MLGetModuleData(id);
        if (sk != nullptr && SKFindObj(sk, ClassName, 0) != nullptr) return id;
    }
    return -1;
}

SkeletonPtr GCFindParentSkeleton(long EntityID) {
    for (SkeletonPtr sk = MLScanModuleData(1); sk != nullptr; sk = MLScanModuleData(0))
        if (SKFindObj(sk, nullptr, EntityID) != nullptr) return sk;
    return nullptr;
}

long GCSetConnModule(long Protocol, long ConnID, long ModuleID) {
    const long rc = DTSetConnUPD(Protocol, ConnID & 0xFFFF, ModuleID, kConnModuleUPD);
    DTSend_xQVAPI_lock();
    ConnModules()[SocketKey(Protocol, ConnID)] = ModuleID;
    DTSend_xQVAPI_unlock();
    hipx::NoteRoadChanged();
    return rc;
}
