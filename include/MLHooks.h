/* Module queries by identifier and name, scans of the module table, the runtime's hook points
 * (timer service, exit, class dump) and the process identity values. The debug and
 * flow-control hooks are declared with the module manager. */
#ifndef MLHOOKS_H
#define MLHOOKS_H

#include "ModuleManager.h"

QV_BEGIN_DECLS

/* Module queries. */
QV_EXPORT long MLFindModule(long ModuleID);
QV_EXPORT long MLFindModuleByName(char* moduleName);
QV_EXPORT SkeletonPtr MLGetModuleData(long ModuleID);
QV_EXPORT void* MLGetModuleGetProc(long ModuleID);
QV_EXPORT char* MLGetModuleName(long ModuleID);
QV_EXPORT void MLSetModuleName(long ModuleID, char* ModuleName);
QV_EXPORT long MLScanRegisteredModulesSafe(int* idx);
QV_EXPORT long MLScanRegisteredModules(int Start);
QV_EXPORT SkeletonPtr MLScanModuleData(int Start);
QV_EXPORT void MLRemoveModule(long ModuleID);
#if defined(QVAPI30_BUILD) || defined(QV_LIBRARY_INTERNALS)
/* Inside the library: moves whenever a module is registered, replaced, removed or renumbered;
 * what is derived from the module table and the modules' dictionaries stays valid while it does
 * not. */
unsigned long MLModulesGeneration(void);
#endif
QV_EXPORT void MLSkeletonExtended(long MyModuleID, long NumAdded);
QV_EXPORT void MLExportModuleExt(long MyModuleID, long ModuleID, long EntityID, ExportMode Mode, char* Path);
QV_EXPORT void MLExportModule(long MyModuleID, long ModuleID, long EntityID, ExportMode Mode);
QV_EXPORT void MLSetClientData(long moduleID, long ClientID, LTUD ClientData);
QV_EXPORT LTUD MLGetClientData(long moduleID, long ClientID);
QV_EXPORT void MLNumberModule(void) __attribute__((noreturn));

/* Timer service of the host: -1 while none is installed. */
QV_EXPORT void MLSetInstallTimerHandlerProc(MLInstallTimerHandlerProcPtr Proc);
QV_EXPORT void MLSetTimerIntervalHandlerProc(MLSetTimerIntervalHandlerProcPtr Proc);
QV_EXPORT void MLSetUninstallTimerHandlerProc(MLUninstallTimerHandlerProcPtr Proc);
QV_EXPORT long MLInstallTimerHandler(unsigned long TimeInterval, MLTimerHandlerProcPtr Proc, LTUD UserData);
QV_EXPORT long MLSetTimerInterval(long TimerID, unsigned long TimeInterval);
QV_EXPORT void MLUninstallTimerHandler(long TimerID);

/* Exit, class dump and initialisation-error hooks. */
QV_EXPORT void MLSetExitProc(MLExitProcPtr Proc);
QV_EXPORT void MLExit(void);
QV_EXPORT void MLSetModuleDumpClassProc(ModuleTraceProcPtr Proc);
QV_EXPORT long MLModuleDumpClass(long MyModuleID, long ModuleID, long EntityID, EntityAction EA, void* Entity,
                                 unsigned long size);
QV_EXPORT void MLSetInitModuleErrProc(InitModuleErrPtr ErrProc);

/* Current action data. */
QV_EXPORT void** MLGetActionDataPtr(void);
QV_EXPORT void* MLGetActionData(void);

/* Process identity values (MLGbls). */
QV_EXPORT void MLSetOSID(unsigned long OSID);
QV_EXPORT unsigned long MLGetOSID(void);
QV_EXPORT void MLSetServiceID(unsigned long ServiceID);
QV_EXPORT unsigned long MLGetServiceID(void);
QV_EXPORT void MLSetMasterFlag(unsigned long MasterFlag);
QV_EXPORT unsigned long MLGetMasterFlag(void);
QV_EXPORT void MLSetCID(unsigned long CID);
QV_EXPORT unsigned long MLGetCID(void);
QV_EXPORT void MLSetSignature(unsigned long Signature);
QV_EXPORT unsigned long MLGetSignature(void);
QV_EXPORT void MLSetApplicationRevision(unsigned long ApplicationRevision);
QV_EXPORT unsigned long MLGetApplicationRevision(void);
QV_EXPORT void MLSetApplicationArc(unsigned long ApplicationArc);
QV_EXPORT unsigned long MLGetApplicationArc(void);
QV_EXPORT void MLSetServiceType(unsigned long ServiceType);
QV_EXPORT unsigned long MLGetServiceType(void);
QV_EXPORT void MLSetEnvironment(unsigned long Environment);
QV_EXPORT unsigned long MLGetEnvironment(void);
QV_EXPORT void MLSetSSPort(unsigned long SSPort);
QV_EXPORT unsigned long MLGetSSPort(void);
QV_EXPORT void MLSetTraceLevel(unsigned long TraceLevel);
QV_EXPORT unsigned long MLGetTraceLevel(void);
QV_EXPORT void MLSetProfile(unsigned int Profile);
QV_EXPORT unsigned int MLGetProfile(void);
QV_EXPORT void MLSetSSAddress(char* SSAddress);
QV_EXPORT char* MLGetSSAddress(void);
QV_EXPORT void MLSetMemberID(char* MemberID);
QV_EXPORT char* MLGetMemberID(void);

QV_END_DECLS

#endif
