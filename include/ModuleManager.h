/* The module manager: in-process modules with life-cycle steps, calls between modules (direct,
 * or queued to the owner thread of the callee), class handlers, class export, user data and
 * debug text; plus the types of the runtime's hook points and process identity values.
 *
 * Of the hook and query entries this header declares only those the manager itself provides:
 * MLSetModuleDebgProc, MLModuleDebg, MLSetFlowControlProc and MLFC. The module queries, scans,
 * timer/exit/dump hooks, identity values and current action data have their own header. */
#ifndef MODULEMANAGER_H
#define MODULEMANAGER_H

#include <pthread.h>
#include <stdarg.h>

#include "PTQ_P.h"
#include "QVTypes.h"
#include "Skeleton.h"

QV_BEGIN_DECLS

/* Life-cycle step and module status. */
typedef enum MLStep {
    MLStepUNDEF = 0,
    MLStepSETUP = 1,
    MLStepEXPORT = 2,
    MLStepEXIT = 3,
    MLStepRUN = 4,
    MLStepSHUTDOWN = 5,
    MLStepSTART = 6,
    MLStepKILL = 7
} MLStep;

/* The action of a call. */
typedef enum MLAction { MLADD = 0, MLRWT = 1, MLDEL = 2, MLKIL = 3, MLEXP = 4, MLGET = 5 } MLAction;

/* The action carried with an entity between modules; shares the numbers of MLAction. */
typedef enum EntityAction {
    EntityADD = 0,
    EntityRWT = 1,
    EntityDEL = 2,
    EntityKIL = 3,
    EntityEXP = 4,
    GETAction = 5,
    TraceAction = 6,
    EntityUSR = 7
} EntityAction;

/* Flags of MLCall. */
typedef enum MLCallType { ML_CALL_NORMAL = 0, ML_CALL_SYNCRO = 1, ML_CALL_REQ = 2, ML_CALL_RES = 4 } MLCallType;

/* Flags of MLRegister. */
typedef enum MLRegisterType { ML_REG_NORMAL = 0, ML_REG_STATIC = 1, ML_REG_SYNCRO = 2, ML_REG_REPLACE = 4 } MLRegisterType;

/* Kind of a queued call record. */
typedef enum MLEvent {
    MLEventNONE = 0,
    MLEventCALL = 1,
    MLEventSTATUS = 2,
    MLEventHANDLER = 3,
    MLEventREQ = 4,
    MLEventRES = 5
} MLEvent;

/* Results of MLCall with a fixed meaning. */
#define ML_NO_DIRECT_RESULT 715827882L      /* 0x2AAAAAAA: queued, or no result of its own */
#define ML_NO_RESULT_NO_HANDLERS 715827883L /* 0x2AAAAAABL: from an action: skip the handlers */
#define ML_CALL_REFUSED 1L

/* Deadline of a synchronous queued call, in milliseconds. */
#define ML_SYNC_DEADLINE_MS 10000

/* The parameter block between modules: an 8-byte signed length L of the first part, the first
 * part (L bytes), then the second part; the same in every build. */
typedef long long MLParamLenWord;

typedef struct MLDesc MLDesc, MLRec, *MLPtr;
typedef struct MLThreadDesc MLThreadDesc, *MLThreadPtr;

typedef long (*MLInitProc)(MLPtr me, MLStep status, MLPtr caller, MLStep step);
typedef long (*MLActionProc)(MLPtr me, MLPtr caller, MLAction action, long EntityID, void* Entity, long KeyID,
                             void* Param, int ParamLen);
typedef long (*MLNotifyProc)(MLPtr me, MLPtr other, MLAction action, long EntityID, void* Entity, long KeyID,
                             void* Param, int ParamLen, long result, void* UserData);
typedef void (*MLDebugProc)(char* text);
typedef void (*MLDebugProcExt)(char* sign, int a, unsigned int b, char* format, va_list args);
typedef long (*ModuleTraceProcPtr)(long result, long callerID, long calleeID, EntityAction action, long EntityID,
                                   void* Entity, long KeyID, LTUD* part1, LTUD* part2);

/* One class handler entry. */
typedef struct EntityMHandRec {
    MLPtr Mod;
    MLNotifyProc Handler;
    void* UD;
} EntityMHandRec, *EntityMHandPtr;

/* The handlers on one class of a module, in registration order. */
typedef struct EntityHandlerRec {
    int NumHandlers;
    EntityMHandPtr MH;
} EntityHandlerRec, *EntityHandlerPtr;

/* Per-module user data, sorted by id (compared as 32-bit signed values). */
typedef struct UDRec {
    long id;
    void* ud;
} UDRec, *UDPtr;

typedef struct UDHeadRec {
    UDPtr Elems;
    long NumElem;
} UDHeadRec, *UDHeadPtr;

/* One module. */
struct MLDesc {
    MLPtr check; /* the descriptor itself while registered */
    long ID;
    char* Name;
    pthread_t ThrID;
    MLThreadPtr Thr;
    MLInitProc Init;
    MLActionProc Action;
    MLNotifyProc Result;
    MLActionProc Req;
    MLNotifyProc Res;
    SkeletonPtr* SK;
    void* API;
    UDHeadPtr UDH;
    MLStep Status;
    pthread_mutex_t Mutx;
    pthread_cond_t SyncCond;
    void* SyncResp; /* not used: each synchronous call waits on its own record */
    EntityHandlerPtr EH;
    long LastEntity; /* kept for layout; the position cache is PosCache */
    int Pos;
    void* BCP;
    int Syncro;
    int NumEH; /* entries of EH */
    /* The handler-position cache in one word, so that threads calling directly never see a class
     * paired with another class's position: class identifier (low 32 bits) << 32 | position;
     * 0 = empty. */
    unsigned long long PosCache;
};

/* Per-thread record: the thread's queue. When a thread that registered modules ends with none of
 * them still registered, its record is emptied (what its queue held is dropped) and taken by the
 * next thread that registers a module; its removed modules lose it. A record pointer a host kept
 * (MLGetObscure, for MLCheck) is therefore good only while its thread runs. */
struct MLThreadDesc {
    PTQ_PPtr queue;
    char* debugbuf; /* always null, kept for layout: debug lines are formatted on their own */
};

typedef struct MLArgDesc MLArgDesc, *MLArgPtr;

/* A queued call record; it travels through the queues by reference. */
struct MLArgDesc {
    MLEvent Type;
    MLPtr From;
    MLPtr To;
    MLAction Action;
    long EntityID;
    void* Entity;
    int EntityLen;
    long KeyID;
    void* Param;
    int ParamLen;
    long ResCode;
    int Syncro;
    int numlink;
    int freable;
    MLArgPtr ref;
    MLStep Step;
    MLNotifyProc Handler;
    void* HandlerUD;
    void* UserData;
    long seqno;
};

typedef struct MLQueueStatsRec {
    int NumElemInQueue;
    int NumWrites;
    int NumReads;
    int MaxNumElemInQueue;
    int MaxPermanenceTime;
    double AvgPermanenceTime;
} MLQueueStatsRec, *MLQueueStatsPtr;

/* Hook procedure types and process identity values of the module runtime. */
typedef void (*ModuleDebugProcPtr)(char* text);
typedef void (*MLTimerHandlerProcPtr)(LTUD UserData);
typedef long (*MLInstallTimerHandlerProcPtr)(unsigned long TimeInterval, MLTimerHandlerProcPtr Proc, LTUD UserData);
typedef long (*MLSetTimerIntervalHandlerProcPtr)(long TimerID, unsigned long TimeInterval);
typedef void (*MLUninstallTimerHandlerProcPtr)(long TimerID);
typedef void (*MLExitProcPtr)(void);
typedef long (*InitModuleErrPtr)(long a, long b, long c);

typedef enum MLFCAction { MLFCEnter = 0, MLFCLeave = 1 } MLFCAction;

typedef enum ExportMode {
    EntityMasterPermanent = 5,
    EntitySlavePermanent = 6,
    EntityMasterVolatile = 17,
    EntitySlaveVolatile = 18,
    EntityMasterVolatileDump = 25,
    EntitySlaveVolatileDump = 26,
    EntityMasterRemote = 33,
    EntitySlaveRemote = 34,
    EntityMasterPermanentPart = 69,
    EntityMasterVolatilePart = 81
} ExportMode;

typedef long (*FlowControlProcPtr)(MLFCAction fca, ExportMode mode, long MyModuleID, long ModuleID,
                                   EntityAction action, long EntityID, void* Entity, long KeyID, LTUD* part1,
                                   LTUD* part2);

typedef struct MLGblsDesc {
    unsigned long OSID;
    unsigned long ServiceID;
    unsigned long MasterFlag;
    unsigned long CID;
    unsigned long Signature;
    unsigned long ApplicationRevision;
    unsigned long ApplicationArc;
    unsigned long Profile;
    unsigned long ServiceType;
    unsigned long Environment;
    unsigned long SSPort;
    unsigned long TraceLevel;
    char SSAddress[32];
    char MemberID[32];
} MLGblsRec, *MLGblsPtr;

/* Life cycle and module table. */
QV_EXPORT int MLInit(void);
QV_EXPORT MLPtr MLRegister(long ID, char* Name, SkeletonPtr* SK, MLInitProc Init, MLActionProc Action,
                           MLNotifyProc Result, MLActionProc Req, MLNotifyProc Res, void* API, MLRegisterType Flags);
QV_EXPORT MLPtr MLFind(long ID, char* Name);
QV_EXPORT MLPtr MLGetPtr(int idx);
QV_EXPORT int MLRemove(MLPtr This);
QV_EXPORT int MLStart(int Flags);
QV_EXPORT int MLStartOne(MLPtr This);
QV_EXPORT int MLStop(int Flags);
QV_EXPORT int MLSetStatus(MLPtr This, MLStep step);

/* Calls and handlers. */
QV_EXPORT long MLCall(MLPtr From, MLPtr To, MLAction Action, long EntityID, void* Entity, int EntityLen, long KeyID,
                      void* Param, int ParamLen, MLCallType Flags, void* UserData);
QV_EXPORT int MLWaitCall(int Timeout);
QV_EXPORT int MLCheck(int Timeout, void* Thr);
QV_EXPORT void* MLGetObscure(void);
QV_EXPORT int MLSetHandler(MLPtr This, MLPtr Target, long EntityID, MLNotifyProc Handler, void* UserData);
QV_EXPORT int MLExtendSK(MLPtr This, int howmany);
QV_EXPORT int MLExport(MLPtr This, MLPtr Target, long EntityID, int Mode, char* Path);

/* Accessors. */
QV_EXPORT char* MLGetName(MLPtr m);
QV_EXPORT long MLGetID(MLPtr m);
QV_EXPORT void* MLGetAPI(MLPtr m);
QV_EXPORT void* MLGetBCP(MLPtr m);
QV_EXPORT void MLSetBCP(MLPtr m, void* bcp);
QV_EXPORT MLStep MLGetStep(MLPtr m);
QV_EXPORT SkeletonPtr MLGetSK(MLPtr m);
/* A module's name (MLSetName, or MLRegister replacing a module under another name) is the
 * process's one copy of that text, kept for the process's life: a name a peer holds stays
 * readable after any rename, and renames among names already used take no memory (the names of
 * the process take memory once each). */
QV_EXPORT void MLSetName(MLPtr m, char* Name);
QV_EXPORT void* MLGetUserData(MLPtr m, int id);
QV_EXPORT void MLSetUserData(MLPtr m, int id, void* ud);

/* Debug text and settings.
 * The plain debug procedure gets each line in a buffer of that call's own and runs with no lock
 * of the manager held, so that a procedure may write a line of its own or call the manager again.
 * It may therefore run on several threads at once, also for lines of threads that own no module
 * (which once shared one buffer under a lock): a procedure that keeps state serialises itself. */
QV_EXPORT void MLSetDebugProc(MLDebugProc Proc);
QV_EXPORT void MLSetDebugProcExt(MLDebugProcExt Proc);
QV_EXPORT void MLDebug(MLPtr This, char* fmt, ...) QV_PRINTF(2, 3);
QV_EXPORT void MLDebugVA(char* MName, MLPtr This, char* fmt, va_list args) QV_PRINTF(3, 0);
QV_EXPORT char* MLDecodeStep(MLStep step);
QV_EXPORT void MLSetInternals(int queuelen, int sendwait, int recvwait);
QV_EXPORT void MLSetMutexCallHandler(void);
QV_EXPORT int MLCount(MLPtr m);
/* Remembers the calling thread's queue and signalproc (one of each per process). The procedure
 * runs after every write (for readers) and every read (for writers) of that queue, by the manager
 * or by a host through PTQ_PWrite and PTQ_PRead, on whichever thread wrote or read, once the
 * queue's lock is released, so that it may use the queue like any host code. Given up for that:
 * the signals are not serialised under the queue's lock, so those of two threads may run at once
 * and in another order than their writes and reads, and the queue may have changed again by the
 * time one runs. A replacement (another procedure, or null) returns once the deliveries of the old
 * procedure on other threads have returned, so that the host may then free what it used; it does
 * not wait for its own thread's (a procedure may replace itself), for a delivery whose thread is
 * itself replacing the procedure at that moment, nor past the synchronous deadline (10000 ms), for
 * a procedure that never returns (left by longjmp): it then writes "MLSetSignal: the replaced
 * signal procedure still runs on another thread", and no later replacement waits for those
 * deliveries again. */
QV_EXPORT int MLSetSignal(PTQ_PExtSignalFun signalproc);
QV_EXPORT int MLGetQueueStatistics(MLQueueStatsPtr stats);
QV_EXPORT void MLSetModuleTraceProc(ModuleTraceProcPtr TraceProc);
QV_EXPORT void CheckSeqno(void);

/* Per-module user data. */
QV_EXPORT UDHeadPtr UDCreate(void);
QV_EXPORT UDHeadPtr UDDestroy(UDHeadPtr h);
QV_EXPORT void* UDGet(UDHeadPtr h, long id);
QV_EXPORT void UDSet(UDHeadPtr h, long id, void* ud);

/* The hook entries the manager provides (the rest of the hooks live with the module queries). */
QV_EXPORT void MLSetModuleDebgProc(ModuleDebugProcPtr Proc);
QV_EXPORT void MLModuleDebg(long MyModuleID, char* fmt, ...) QV_PRINTF(2, 3);
QV_EXPORT void MLSetFlowControlProc(FlowControlProcPtr Proc);
QV_EXPORT long MLFC(MLFCAction fca, ExportMode mode, long MyModuleID, long ModuleID, EntityAction action,
                    long EntityID, void* Entity, long KeyID, LTUD* part1, LTUD* part2);

#if defined(QVAPI30_BUILD) || defined(QV_LIBRARY_INTERNALS)
/* A pointer that travels in a user-data word (LTUD), inside the library. Where long holds a
 * pointer (Linux) the word is the pointer's value. Where it does not (Windows, 32-bit long) the
 * word is a handle of a process-wide table, never a cut-down address: MLHoldPointer takes a
 * reference to the pointer's word (one word per distinct pointer), MLReleaseWord gives one back,
 * MLHeldWord answers the word of a held pointer without taking a reference (0 when it is not
 * held), and MLPointerOfWord the pointer of a held word (null for any other word). Null is 0. */
LTUD MLHoldPointer(const void* p);
LTUD MLHeldWord(const void* p);
void* MLPointerOfWord(LTUD w);
void MLReleaseWord(LTUD w);
#endif

QV_END_DECLS

#if defined(__cplusplus) && (defined(QVAPI30_BUILD) || defined(QV_LIBRARY_INTERNALS))
#include <atomic>
#include <cstdint>
namespace ml {
extern std::atomic<unsigned long> g_modulesGeneration;
}
/* MLModulesGeneration, MLGetSK and MLPointerOfWord without a call where they need none, for the
 * library's hot readers. */
inline unsigned long MLModulesGenerationNow() { return ml::g_modulesGeneration.load(std::memory_order_acquire); }
inline SkeletonPtr MLSKOf(MLPtr m) { return m && m->SK ? *m->SK : nullptr; }
inline void* MLPointerOfWordNow(LTUD w) {
    if constexpr (sizeof(LTUD) >= sizeof(void*))
        return reinterpret_cast<void*>(static_cast<intptr_t>(w));
    else
        return MLPointerOfWord(w);
}

/* A pointer lent through a user-data word (a block word, transport user data, an enumeration's
 * user data) for the length of a call: the word is held until this goes out of scope.
 * LentPointer gives the pointer back on the receiving side. */
class LentWord {
public:
    explicit LentWord(const void* p) : word_(MLHoldPointer(p)) {}
    ~LentWord() { MLReleaseWord(word_); }
    LentWord(const LentWord&) = delete;
    LentWord& operator=(const LentWord&) = delete;
    LTUD word() const { return word_; }

private:
    LTUD word_;
};
template <class T>
T* LentPointer(LTUD word) {
    return static_cast<T*>(MLPointerOfWord(word));
}
#endif

#endif
