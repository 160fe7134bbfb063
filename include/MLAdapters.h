/* The identifier layer over the module manager: business modules register plain procedures
 * that take module identifiers and two parameter parts, call one another by identifier, ask
 * one another for the entities of a class and register class handlers by identifier. */
#ifndef MLADAPTERS_H
#define MLADAPTERS_H

#include "ModuleManager.h"

QV_BEGIN_DECLS

/* Business procedures. Identifiers are module identifiers; the other module's identifier is 0
 * when there is none. The two LTUD* are the parts of the call's parameter block. */
typedef long (*InitModuleProc)(long ModuleID, long Step);
typedef long (*ActionEntityProc)(long MyModuleID, long ModuleID, EntityAction EA, long EntityID, void* Entity,
                                 long KeyID, LTUD* Param1, LTUD* Param2);
typedef long (*NotifyEntityProc)(long MyModuleID, long ModuleID, EntityAction EA, long EntityID, void* Entity,
                                 long KeyID, LTUD* Param1, LTUD* Param2);
typedef long (*UpdateEntityProc)(long MyModuleID, long ModuleID, long EntityID, long KeyID,
                                 NotifyEntityProc NotifyProc);
typedef long (*UpdateEntityProcExt)(long MyModuleID, long ModuleID, long EntityID, long KeyID, LTUD UPD);

/* The business procedures of one module, kept in its descriptor's BCP. */
typedef struct ModuleRec {
    ActionEntityProc ActionProc;
    UpdateEntityProc UpdateProc;
    InitModuleProc InitProc;
    UpdateEntityProcExt UpdateProcExt;
    ActionEntityProc NotifyUpdate;
} ModuleRec, *ModulePtr;

/* Registration and steps. */
QV_EXPORT long MLRegisterModuleExt(long ModuleID, char* moduleName, SkeletonPtr* SK, InitModuleProc InitProc,
                                   ActionEntityProc ActionProc, UpdateEntityProcExt UpdateProc,
                                   ActionEntityProc NotifyUpdateMeProc, void* Get);
QV_EXPORT long MLRegisterModule(long ModuleID, char* moduleName, SkeletonPtr* SK, InitModuleProc InitProc,
                                ActionEntityProc ActionProc, UpdateEntityProc UpdateProc, void* Get);
QV_EXPORT void MLSetOverlapRegister(int Enabled);
/* MLInitModule and MLStopModule step the modules of no thread and the calling thread's own (those
 * it registered): a module another thread registered (the gateway engine registered on the host's
 * pumping thread, say) is not stepped, and its steps' work (the engine's network start or stop)
 * is not done. Call them on the thread that registered the modules. */
QV_EXPORT long MLInitModule(void);
QV_EXPORT long MLStopModule(void);
QV_EXPORT long MLInitOneModule(long ModuleID);
QV_EXPORT long MLGetStatus(void);
QV_EXPORT int CheckModulesSK(void);

/* Calls by identifier. */
QV_EXPORT long MLCallModule(long MyModuleID, long ModuleID, EntityAction EA, long EntityID, void* Entity,
                            long KeyID);
QV_EXPORT long MLExtCallModule(long MyModuleID, long ModuleID, EntityAction EA, long EntityID, void* Entity,
                               long KeyID, LTUD* Param1, LTUD* Param2);
QV_EXPORT long MLExt2CallModule(long MyModuleID, long ModuleID, EntityAction EA, long EntityID, void* Entity,
                                long KeyID, LTUD* Param1, LTUD* Param2, long LenP1, long LenP2,
                                unsigned long Flags, long EntityLen);
QV_EXPORT long MLSendMessage(long ModuleID, long Type, void* Buff, int Len);
QV_EXPORT void MLUpdateMeEntity(long MyModuleID, long ModuleID, long EntityID, long KeyID,
                                NotifyEntityProc NotifyProc);
QV_EXPORT void MLUpdateMeEntityExt(long MyModuleID, long ModuleID, long EntityID, long KeyID, LTUD UPD);
QV_EXPORT void MLUpdateMeEntityReply(long MyModuleID, long ModuleID, long EntityID, void* Entity, long KeyID,
                                     LTUD* TS, LTUD UPD);
QV_EXPORT void MLSetModuleHandler(long MyModuleID, long ModuleID, long EntityID, NotifyEntityProc NotifyProc);

QV_END_DECLS

#if defined(__cplusplus) && (defined(QVAPI30_BUILD) || defined(QV_LIBRARY_INTERNALS))
/* A call by identifier as one record, for the library's own hot callers: the caller writes the
 * parameter block's two parts of eight words in place, so the block is never copied, and may
 * name the two modules it already found, so they are not looked up again. */
struct MLCallRec {
    /* Everything zero but the flags and the block's length word; the caller sets what it needs. */
    MLCallRec() : First{}, Second{} {}
    /* Every field but the parameter block's two parts, which the caller then writes whole, all
     * sixteen words, before the call: the hot caller writes each word once, nothing is cleared
     * first. */
    MLCallRec(long myModuleID, long moduleID, MLPtr from, MLPtr to, unsigned long modulesAt, EntityAction ea,
              long entityID, void* entity, long entityLen, long keyID)
        : MyModuleID(myModuleID), ModuleID(moduleID), From(from), To(to), ModulesAt(modulesAt), EA(ea),
          EntityID(entityID), Entity(entity), EntityLen(entityLen), KeyID(keyID) {}
    long MyModuleID = 0;
    long ModuleID = 0;
    /* The modules of the two identifiers as the caller found them at module generation
     * ModulesAt (MLModulesGeneration); both are looked up again when either is null or the
     * generation moved since (it moves when a module is renumbered too). */
    MLPtr From = nullptr;
    MLPtr To = nullptr;
    unsigned long ModulesAt = 0;
    EntityAction EA = EntityADD;
    long EntityID = 0;
    void* Entity = nullptr;
    long EntityLen = 0; /* 0: the class size in the callee's dictionary */
    long KeyID = 0;
    unsigned long Flags = ML_CALL_NORMAL;
    /* The parameter block itself: the length word, then the two parts. */
    MLParamLenWord Len = sizeof(LTUD) * 8;
    LTUD First[8];
    LTUD Second[8];
};

/* MLExt2CallModule of the record: the result of the call, or -1 when no entity length is known. */
long MLCallModuleRec(MLCallRec& call);
#endif

#endif
