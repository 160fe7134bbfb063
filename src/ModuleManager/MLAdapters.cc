// Business modules over the module manager: the adapter procedures registered in their place,
// the step mapping, the calls by identifier with their parameter blocks, and the update
// request/reply protocol.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "MLAdapters.h"
#include "MLAdaptersSeam.h"
#include "MLModuleKind.h"
#include "MLHooks.h"
#include "MLInternal.h"
#include "MLState.h"
#include "QVThreadOwn.h"

namespace {

// What the application log's dictionary set-up does when the process has no "-logq" option:
// nothing. The application log plugs its own set-up in through MLAdaptersSetLogDictionaryInit.
long NoLogDictionary(void) { return 0; }

// Settings and marks that modules on any thread read: atomic. The update user data belongs to
// the plain update procedure running on this thread, so each thread (on Windows, fibre: a host may
// move a fibre to another thread inside the procedure) has its own.
std::atomic<long (*)(void)> gLogDictionaryInit{NoLogDictionary};
std::atomic<bool> gFirstSetup{true};
std::atomic<bool> gOverlapRegister{false};
std::atomic<long> gLastStep{0};
struct UpdateUD {
    LTUD ud;  // the requester's user data while a plain update procedure runs
};
LTUD& CurrentUpdateUD() { return qvthread::CallOwn<UpdateUD>().ud; }

constexpr int kWord = sizeof(MLParamLenWord);
constexpr int kBlockArea = 32 * kWord;      // every block is built in 256 bytes
constexpr int kUpdateRequestLen = 8 * kWord;

// A parameter block under construction: the length word, the first part, the second part.
struct Block {
    alignas(MLParamLenWord) unsigned char bytes[kBlockArea];  // only the first len bytes are written
    int len = kWord;

    void SetFirstLength(MLParamLenWord L) { std::memcpy(bytes, &L, sizeof L); }
    // Appends n bytes of src, or n zero bytes without src.
    void Append(const void* src, long n) {
        if (src) std::memcpy(bytes + len, src, static_cast<size_t>(n));
        else std::memset(bytes + len, 0, static_cast<size_t>(n));
        len += static_cast<int>(n);
    }
};

// Builds the common layout: first part of n1 bytes, second part of n2 bytes; a null source
// leaves its part zero.
Block MakeBlock(const void* p1, long n1, const void* p2, long n2) {
    Block b;
    b.SetFirstLength(n1);
    b.Append(p1, n1);
    b.Append(p2, n2);
    return b;
}

ModulePtr Business(MLPtr m) { return m ? static_cast<ModulePtr>(m->BCP) : nullptr; }

long IdOf(MLPtr m) { return m ? m->ID : 0; }

MLStep NextStep(MLStep step) {
    switch (step) {
        case MLStepSTART: return MLStepEXPORT;
        case MLStepEXPORT: return MLStepSETUP;
        case MLStepSETUP:
        case MLStepRUN: return MLStepRUN;
        case MLStepKILL: return MLStepSHUTDOWN;
        case MLStepSHUTDOWN:
        case MLStepEXIT: return MLStepEXIT;
        default: return MLStepUNDEF;
    }
}

long StepAdapter(MLPtr me, MLStep /*status*/, MLPtr caller, MLStep step) {
    if (caller != me) return 0;  // another module's step change
    const MLStep next = NextStep(step);
    if (MLGetStep(me) == next) return 0;
    if (next == MLStepSETUP && gFirstSetup.exchange(false)) gLogDictionaryInit.load()();
    MLSetStatus(me, next);
    ModulePtr rec = Business(me);
    if (rec && rec->InitProc) {
        const long r = rec->InitProc(me->ID, next);
        if (r != 0) return r;
    }
    gLastStep.store(step);
    return 0;
}

long ActionAdapter(MLPtr me, MLPtr caller, MLAction action, long EntityID, void* Entity, long KeyID, void* Param,
                   int ParamLen) {
    if (!me) return -1;
    ModulePtr rec = Business(me);
    if (!rec || !rec->ActionProc) return 1;
    LTUD *p1, *p2;
    ml::SplitParam(Param, ParamLen, &p1, &p2);
    return rec->ActionProc(me->ID, IdOf(caller), static_cast<EntityAction>(action), EntityID, Entity, KeyID, p1, p2);
}

long ResultAdapter(MLPtr, MLPtr, MLAction, long, void*, long, void*, int, long, void*) { return 0; }

// The fields of an update request record that the adapters read.
struct UpdateRequest {
    NotifyEntityProc NotifyProc = nullptr;
    LTUD UPD = 0;
    int IsNewCaller = 0;
};

// The record is eight 8-byte words: the procedure, the user data, the new-caller flag (an int).
void WriteUpdateRequest(unsigned char (&rec)[kUpdateRequestLen], NotifyEntityProc proc, LTUD UPD, int isNew) {
    std::memset(rec, 0, sizeof rec);
    std::memcpy(rec, &proc, sizeof proc);
    const MLParamLenWord ud = UPD;
    std::memcpy(rec + kWord, &ud, sizeof ud);
    std::memcpy(rec + 2 * kWord, &isNew, sizeof isNew);
}

// An update request: a request call without entity carrying the record.
void RequestUpdate(long MyModuleID, long ModuleID, long EntityID, long KeyID, NotifyEntityProc proc, LTUD UPD,
                   int isNew) {
    unsigned char rec[kUpdateRequestLen];
    WriteUpdateRequest(rec, proc, UPD, isNew);
    MLCall(ml::FindByID(MyModuleID), ml::FindByID(ModuleID), static_cast<MLAction>(EntityADD), EntityID, nullptr, 0,
           KeyID, rec, kUpdateRequestLen, ML_CALL_REQ, nullptr);
}

// Reads what the record holds; a short record reads as zeros beyond its end.
UpdateRequest ReadUpdateRequest(const void* Param, int ParamLen) {
    unsigned char rec[kUpdateRequestLen] = {};
    if (Param && ParamLen > 0) std::memcpy(rec, Param, ParamLen < kUpdateRequestLen ? ParamLen : kUpdateRequestLen);
    UpdateRequest r;
    std::memcpy(&r.NotifyProc, rec, sizeof r.NotifyProc);
    MLParamLenWord ud;
    std::memcpy(&ud, rec + kWord, sizeof ud);
    r.UPD = static_cast<LTUD>(ud);
    std::memcpy(&r.IsNewCaller, rec + 2 * kWord, sizeof r.IsNewCaller);
    return r;
}

// Given to a plain update procedure of an extended request: each entity it reports with
// (requester, itself, ...) goes back as a reply carrying the requester's user data.
long ReportingAdapter(long a, long b, EntityAction, long EntityID, void* Entity, long KeyID, LTUD* TS, LTUD*) {
    MLUpdateMeEntityReply(b, a, EntityID, Entity, KeyID, TS, CurrentUpdateUD());
    return 0;
}

long PlainUpdateAdapter(MLPtr me, MLPtr caller, MLAction action, long EntityID, void* Entity, long KeyID,
                        void* Param, int ParamLen) {
    if (!me || !caller) return -1;
    ModulePtr rec = Business(me);
    if (static_cast<EntityAction>(action) == EntityUSR) {
        if (!rec || !rec->ActionProc) return 1;
        LTUD *p1, *p2;
        ml::SplitParam(Param, ParamLen, &p1, &p2);
        return rec->ActionProc(me->ID, 0, EntityUSR, EntityID, Entity, 0, p1, p2);
    }
    const UpdateRequest req = ParamLen ? ReadUpdateRequest(Param, ParamLen) : UpdateRequest{};
    LTUD& current = CurrentUpdateUD();
    current = req.UPD;
    if (rec && rec->UpdateProc)
        rec->UpdateProc(me->ID, caller->ID, EntityID, KeyID, req.IsNewCaller ? ReportingAdapter : req.NotifyProc);
    current = 0;
    if (req.IsNewCaller) MLUpdateMeEntityReply(me->ID, caller->ID, EntityID, nullptr, KeyID, nullptr, req.UPD);
    return 1;
}

long ExtUpdateAdapter(MLPtr me, MLPtr caller, MLAction, long EntityID, void* Entity, long KeyID, void* Param,
                      int ParamLen) {
    if (!me) return -1;
    LTUD ud = 0;
    if (Param && ParamLen >= 2 * kWord) {
        MLParamLenWord w;
        std::memcpy(&w, static_cast<unsigned char*>(Param) + kWord, sizeof w);
        ud = static_cast<LTUD>(w);
    }
    ModulePtr rec = Business(me);
    if (!rec || !rec->UpdateProcExt) return 1;
    if (ud != 0 || IdOf(caller) != 0) return rec->UpdateProcExt(me->ID, IdOf(caller), EntityID, KeyID, ud);
    // The entity's address takes the user data's place, as a word held for the call.
    const LTUD entity = MLHoldPointer(Entity);
    const long rc = rec->UpdateProcExt(me->ID, IdOf(caller), EntityID, KeyID, entity);
    MLReleaseWord(entity);
    return rc;
}

long NotifyUpdateAdapter(MLPtr me, MLPtr other, MLAction action, long EntityID, void* Entity, long KeyID,
                         void* Param, int ParamLen, long /*result*/, void* /*UserData*/) {
    if (!me) return -1;
    ModulePtr rec = Business(me);
    if (!rec || !rec->NotifyUpdate) return 1;
    LTUD *p1, *p2;
    ml::SplitParam(Param, ParamLen, &p1, &p2);
    return rec->NotifyUpdate(me->ID, IdOf(other), static_cast<EntityAction>(action), EntityID, Entity, KeyID, p1,
                             p2);
}

long RegisterBusiness(long ModuleID, char* moduleName, SkeletonPtr* SK, const ModuleRec& procs, MLActionProc req,
                      MLNotifyProc res, void* Get) {
    auto* rec = static_cast<ModulePtr>(std::calloc(1, sizeof(ModuleRec)));
    if (!rec) return -1;
    *rec = procs;
    int flags = ModuleID == 1 ? ML_REG_STATIC : ML_REG_SYNCRO;
    if (gOverlapRegister.load()) flags |= ML_REG_REPLACE;
    // The module this registration replaces, when it is one of ours: its procedures go with it.
    MLPtr old = (ModuleID != 0 && moduleName) ? MLFind(ModuleID, moduleName) : nullptr;
    void* oldRec = (old && old->Init == StepAdapter) ? MLGetBCP(old) : nullptr;
    MLPtr m = MLRegister(ModuleID, moduleName, SK, StepAdapter, ActionAdapter, ResultAdapter, req, res, Get,
                         static_cast<MLRegisterType>(flags));
    if (!m) {
        std::free(rec);
        return -1;
    }
    MLSetBCP(m, rec);
    if (m == old) std::free(oldRec);
    return ModuleID;
}

// The calls by identifier all end in one MLCall from MyModuleID's module (the dummy module when
// it is not registered) to the callee.
long CallByID(long MyModuleID, MLPtr to, EntityAction EA, long EntityID, void* Entity, long EntityLen, long KeyID,
              Block& block, MLCallType flags) {
    return MLCall(ml::FindByID(MyModuleID), to, static_cast<MLAction>(EA), EntityID, Entity,
                  static_cast<int>(EntityLen), KeyID, block.bytes, block.len, flags, nullptr);
}

long CallWithBlock(long MyModuleID, long ModuleID, EntityAction EA, long EntityID, void* Entity, long KeyID,
                   Block& block) {
    MLPtr to = ml::FindByID(ModuleID);
    const long len = ml::ClassSize(to, EntityID);
    if (len == 0) return -1;
    return CallByID(MyModuleID, to, EA, EntityID, Entity, len, KeyID, block, ML_CALL_SYNCRO);
}

}  // namespace

long ml::ClassSize(MLPtr m, long EntityID) {
    SkeletonPtr sk = MLGetSK(m);
    ObjPtr obj = sk ? SKFindObj(sk, nullptr, EntityID) : nullptr;
    return obj ? static_cast<long>(obj->ObjSize) : 0;
}

long ml::HandlerAdapter(MLPtr me, MLPtr other, MLAction action, long EntityID, void* Entity, long KeyID, void* Param,
                        int ParamLen, long /*result*/, void* UserData) {
    if (!me || !UserData) return -1;
    auto proc = reinterpret_cast<NotifyEntityProc>(UserData);
    LTUD *p1, *p2;
    ml::SplitParam(Param, ParamLen, &p1, &p2);
    return proc(me->ID, IdOf(other), static_cast<EntityAction>(action), EntityID, Entity, KeyID, p1, p2);
}

void MLAdaptersSetLogDictionaryInit(long (*init)(void)) { gLogDictionaryInit.store(init ? init : NoLogDictionary); }

void MLAdaptersResetFirstSetup(void) { gFirstSetup.store(true); }

extern "C" {

long MLRegisterModuleExt(long ModuleID, char* moduleName, SkeletonPtr* SK, InitModuleProc InitProc,
                         ActionEntityProc ActionProc, UpdateEntityProcExt UpdateProc,
                         ActionEntityProc NotifyUpdateMeProc, void* Get) {
    ModuleRec procs{};
    procs.ActionProc = ActionProc;
    procs.InitProc = InitProc;
    procs.UpdateProcExt = UpdateProc;
    procs.NotifyUpdate = NotifyUpdateMeProc;
    return RegisterBusiness(ModuleID, moduleName, SK, procs, ExtUpdateAdapter, NotifyUpdateAdapter, Get);
}

long MLRegisterModule(long ModuleID, char* moduleName, SkeletonPtr* SK, InitModuleProc InitProc,
                      ActionEntityProc ActionProc, UpdateEntityProc UpdateProc, void* Get) {
    ModuleRec procs{};
    procs.ActionProc = ActionProc;
    procs.InitProc = InitProc;
    procs.UpdateProc = UpdateProc;
    return RegisterBusiness(ModuleID, moduleName, SK, procs, PlainUpdateAdapter, nullptr, Get);
}

void MLSetOverlapRegister(int Enabled) { gOverlapRegister.store(Enabled != 0); }

long MLInitModule(void) {
    MLInit();
    return MLStart(3);
}

long MLStopModule(void) {
    MLStop(3);
    return 0;
}

long MLInitOneModule(long ModuleID) { return MLStartOne(ml::FindByID(ModuleID)); }

long MLGetStatus(void) { return gLastStep.load(); }

int CheckModulesSK(void) { return 0; }

long MLCallModule(long MyModuleID, long ModuleID, EntityAction EA, long EntityID, void* Entity, long KeyID) {
    Block block = MakeBlock(nullptr, 8 * kWord, nullptr, 8 * kWord);
    return CallWithBlock(MyModuleID, ModuleID, EA, EntityID, Entity, KeyID, block);
}

long MLExtCallModule(long MyModuleID, long ModuleID, EntityAction EA, long EntityID, void* Entity, long KeyID,
                     LTUD* Param1, LTUD* Param2) {
    // Each part is 64 bytes: the first four words of its source, then zeros.
    Block block;
    block.SetFirstLength(8 * kWord);
    for (LTUD* src : {Param1, Param2}) {
        block.Append(src, 4 * sizeof(LTUD));
        block.Append(nullptr, 8 * kWord - 4 * static_cast<long>(sizeof(LTUD)));
    }
    return CallWithBlock(MyModuleID, ModuleID, EA, EntityID, Entity, KeyID, block);
}

long MLExt2CallModule(long MyModuleID, long ModuleID, EntityAction EA, long EntityID, void* Entity, long KeyID,
                      LTUD* Param1, LTUD* Param2, long LenP1, long LenP2, unsigned long Flags, long EntityLen) {
    // An empty first part without a source still takes one zero word, so the second part stays
    // reachable through the reader's second pointer.
    const long L = (LenP1 == 0 && !Param1) ? kWord : LenP1;
    if (L < 0 || LenP2 < 0 || L > kBlockArea - kWord || LenP2 > kBlockArea - kWord - L) return -1;
    MLPtr to = ml::FindByID(ModuleID);
    if (EntityLen == 0) EntityLen = ml::ClassSize(to, EntityID);
    if (EntityLen == 0) return -1;
    Block block = MakeBlock(Param1, L, Param2, LenP2);
    return CallByID(MyModuleID, to, EA, EntityID, Entity, EntityLen, KeyID, block,
                    static_cast<MLCallType>(Flags));
}

long MLSendMessage(long ModuleID, long Type, void* Buff, int Len) {
    Block block = MakeBlock(nullptr, 4 * kWord, nullptr, 4 * kWord);
    return CallByID(0, ml::FindByID(ModuleID), EntityUSR, Type, Buff, Len, 0, block, ML_CALL_REQ);
}

void MLUpdateMeEntity(long MyModuleID, long ModuleID, long EntityID, long KeyID, NotifyEntityProc NotifyProc) {
    RequestUpdate(MyModuleID, ModuleID, EntityID, KeyID, NotifyProc, 0, 0);
}

void MLUpdateMeEntityExt(long MyModuleID, long ModuleID, long EntityID, long KeyID, LTUD UPD) {
    RequestUpdate(MyModuleID, ModuleID, EntityID, KeyID, nullptr, UPD, 1);
}

void MLUpdateMeEntityReply(long MyModuleID, long ModuleID, long EntityID, void* Entity, long KeyID, LTUD* TS,
                           LTUD UPD) {
    MLPtr from = ml::FindByID(MyModuleID);
    MLPtr to = ml::FindByID(ModuleID);
    long len = ml::ClassSize(from, EntityID);
    if (len == 0) len = ml::ClassSize(to, EntityID);
    if (len == 0) return;
    // The end of an answer carries no entity, so there is nothing to copy for a queued reply.
    if (!Entity) len = 0;
    // The receiver reads the stamp as user-data words (LTUD), whatever their width.
    LTUD ts[2] = {TS ? TS[0] : 0, TS ? TS[1] : 0};
    const MLParamLenWord ud = UPD;
    Block block = MakeBlock(ts, sizeof ts, &ud, sizeof ud);
    MLCall(from, to, static_cast<MLAction>(EntityADD), EntityID, Entity, static_cast<int>(len), KeyID, block.bytes,
           block.len, ML_CALL_RES, nullptr);
}

void MLSetModuleHandler(long MyModuleID, long ModuleID, long EntityID, NotifyEntityProc NotifyProc) {
    MLPtr me = ml::FindByID(MyModuleID);
    MLPtr target = ml::FindByID(ModuleID);
    if (me && target) MLSetHandler(me, target, EntityID, ml::HandlerAdapter, reinterpret_cast<void*>(NotifyProc));
}

}  // extern "C"

bool MLIsAdapterModule(MLPtr m) { return m && m->Init == StepAdapter; }
