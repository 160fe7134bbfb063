// Identifier-based queries over the module table, the table scans, the hook slots that the
// host may fill (timer service, exit, class dump) and the process identity values.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "MLHooks.h"
#include "MLInternal.h"

namespace {

// The prefix and name given for a module identifier that is not registered.
char kLibraryName[] = "MODULELIB";

// Hook slots: set by the host on one thread, read by modules on any thread.
std::atomic<MLInstallTimerHandlerProcPtr> gInstallTimer{nullptr};
std::atomic<MLSetTimerIntervalHandlerProcPtr> gSetTimerInterval{nullptr};
std::atomic<MLUninstallTimerHandlerProcPtr> gUninstallTimer{nullptr};
std::atomic<MLExitProcPtr> gExitProc{nullptr};
std::atomic<ModuleTraceProcPtr> gDumpClassProc{nullptr};
std::atomic<InitModuleErrPtr> gInitModuleErrProc{nullptr};
void* gActionData = nullptr;  // its address is handed out; read and written through atomic_ref here

// Process-wide scan positions of the two unsafe scans: threads scanning at once disturb each
// other's position, as documented, but never race on it.
std::mutex gScanMutex;
int gScanModulesPos = 0;
int gScanDataPos = 0;

MLGblsRec MLGbls;

// The numeric identity values are read by other threads: every access is atomic.
unsigned long LoadValue(unsigned long& field) {
    return std::atomic_ref<unsigned long>(field).load(std::memory_order_relaxed);
}
void StoreValue(unsigned long& field, unsigned long v) {
    std::atomic_ref<unsigned long>(field).store(v, std::memory_order_relaxed);
}

// Copies at most 31 characters; the field always ends with a zero byte.
void SetIdentityText(char (&field)[32], const char* text) {
    if (!text) text = "";
    std::strncpy(field, text, sizeof field - 1);
    field[sizeof field - 1] = '\0';
}

}  // namespace

extern "C" {

long MLFindModule(long ModuleID) {
    MLPtr m = ml::FindByID(ModuleID);
    return m ? m->ID : -1;
}

long MLFindModuleByName(char* moduleName) {
    MLPtr m = moduleName ? ml::FindByName(moduleName) : nullptr;
    return m ? m->ID : -1;
}

SkeletonPtr MLGetModuleData(long ModuleID) { return MLGetSK(ml::FindByID(ModuleID)); }

void* MLGetModuleGetProc(long ModuleID) {
    MLPtr m = ml::FindByID(ModuleID);
    return m ? m->API : nullptr;
}

char* MLGetModuleName(long ModuleID) {
    // MLSetName swaps the name while others read it: read it as it is stored.
    MLPtr m = ml::FindByID(ModuleID);
    return m ? MLGetName(m) : kLibraryName;
}

void MLSetModuleName(long ModuleID, char* ModuleName) { MLSetName(ml::FindByID(ModuleID), ModuleName); }

long MLScanRegisteredModulesSafe(int* idx) {
    if (!idx) return -1;
    MLPtr m = MLGetPtr(*idx);
    if (!m) return -1;
    ++*idx;
    return m->ID;
}

long MLScanRegisteredModules(int Start) {
    std::lock_guard<std::mutex> lock(gScanMutex);
    if (Start) gScanModulesPos = 0;
    return MLScanRegisteredModulesSafe(&gScanModulesPos);
}

SkeletonPtr MLScanModuleData(int Start) {
    MLPtr m;
    {
        std::lock_guard<std::mutex> lock(gScanMutex);
        if (Start) gScanDataPos = 0;
        m = MLGetPtr(gScanDataPos);
        if (!m) return nullptr;
        ++gScanDataPos;
    }
    return MLGetSK(m);
}

void MLRemoveModule(long ModuleID) {
    if (MLPtr m = ml::FindByID(ModuleID)) MLRemove(m);
}

void MLSkeletonExtended(long MyModuleID, long NumAdded) {
    MLExtendSK(ml::FindByID(MyModuleID), static_cast<int>(NumAdded));
}

void MLExportModuleExt(long MyModuleID, long ModuleID, long EntityID, ExportMode Mode, char* Path) {
    MLExport(ml::FindByID(MyModuleID), ml::FindByID(ModuleID), EntityID, Mode, Path);
}

void MLExportModule(long MyModuleID, long ModuleID, long EntityID, ExportMode Mode) {
    MLExportModuleExt(MyModuleID, ModuleID, EntityID, Mode, nullptr);
}

void MLSetClientData(long moduleID, long ClientID, LTUD ClientData) {
    if (MLPtr m = ml::FindByID(moduleID))
        MLSetUserData(m, static_cast<int>(ClientID), reinterpret_cast<void*>(static_cast<intptr_t>(ClientData)));
}

LTUD MLGetClientData(long moduleID, long ClientID) {
    MLPtr m = ml::FindByID(moduleID);
    // A word set by MLSetClientData comes back whole (it went into a pointer, which is as wide).
    return m ? static_cast<LTUD>(reinterpret_cast<intptr_t>(MLGetUserData(m, static_cast<int>(ClientID)))) : 0;
}

void MLNumberModule(void) {
    std::printf("TBD: %s\n\n", "MLNumberModule");
    std::fflush(stdout);
    std::exit(1);
}

void MLSetInstallTimerHandlerProc(MLInstallTimerHandlerProcPtr Proc) { gInstallTimer.store(Proc); }
void MLSetTimerIntervalHandlerProc(MLSetTimerIntervalHandlerProcPtr Proc) { gSetTimerInterval.store(Proc); }
void MLSetUninstallTimerHandlerProc(MLUninstallTimerHandlerProcPtr Proc) { gUninstallTimer.store(Proc); }

long MLInstallTimerHandler(unsigned long TimeInterval, MLTimerHandlerProcPtr Proc, LTUD UserData) {
    MLInstallTimerHandlerProcPtr p = gInstallTimer.load();
    return p ? p(TimeInterval, Proc, UserData) : -1;
}

long MLSetTimerInterval(long TimerID, unsigned long TimeInterval) {
    MLSetTimerIntervalHandlerProcPtr p = gSetTimerInterval.load();
    return p ? p(TimerID, TimeInterval) : -1;
}

void MLUninstallTimerHandler(long TimerID) {
    if (MLUninstallTimerHandlerProcPtr p = gUninstallTimer.load()) p(TimerID);
}

void MLSetExitProc(MLExitProcPtr Proc) { gExitProc.store(Proc); }

void MLExit(void) {
    if (MLExitProcPtr p = gExitProc.load()) p();
}

void MLSetModuleDumpClassProc(ModuleTraceProcPtr Proc) { gDumpClassProc.store(Proc); }

long MLModuleDumpClass(long MyModuleID, long ModuleID, long EntityID, EntityAction EA, void* Entity,
                       unsigned long /*size: not passed on*/) {
    ModuleTraceProcPtr p = gDumpClassProc.load();
    return p ? p(0, MyModuleID, ModuleID, EA, EntityID, Entity, 0, nullptr, nullptr) : 0;
}

void MLSetInitModuleErrProc(InitModuleErrPtr ErrProc) { gInitModuleErrProc.store(ErrProc); }

void** MLGetActionDataPtr(void) { return &gActionData; }
void* MLGetActionData(void) { return std::atomic_ref<void*>(gActionData).load(std::memory_order_relaxed); }

#define ML_IDENTITY_VALUE(Field)                                    \
    void MLSet##Field(unsigned long Field) { StoreValue(MLGbls.Field, Field); } \
    unsigned long MLGet##Field(void) { return LoadValue(MLGbls.Field); }

ML_IDENTITY_VALUE(OSID)
ML_IDENTITY_VALUE(ServiceID)
ML_IDENTITY_VALUE(MasterFlag)
ML_IDENTITY_VALUE(CID)
ML_IDENTITY_VALUE(Signature)
ML_IDENTITY_VALUE(ApplicationRevision)
ML_IDENTITY_VALUE(ApplicationArc)
ML_IDENTITY_VALUE(ServiceType)
ML_IDENTITY_VALUE(Environment)
ML_IDENTITY_VALUE(SSPort)
ML_IDENTITY_VALUE(TraceLevel)

#undef ML_IDENTITY_VALUE

void MLSetProfile(unsigned int Profile) { StoreValue(MLGbls.Profile, Profile); }
unsigned int MLGetProfile(void) { return static_cast<unsigned int>(LoadValue(MLGbls.Profile)); }

void MLSetSSAddress(char* SSAddress) { SetIdentityText(MLGbls.SSAddress, SSAddress); }
char* MLGetSSAddress(void) { return MLGbls.SSAddress; }
void MLSetMemberID(char* MemberID) { SetIdentityText(MLGbls.MemberID, MemberID); }
char* MLGetMemberID(void) { return MLGbls.MemberID; }

}  // extern "C"
