// The library's life cycle: initialisation, the start of the client API module beside the
// gateway module, the pump, and the shutdown that ends every conversation; the module's own
// procedures and the routing of every gateway answer class to its manager.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "DTOSPTCP.h"
#include "MLDispatcher.h"
#include "MLHooks.h"
#include "QVApiInternal.h"
#include "QVDual.h"
#include "QVDT.h"
#include "GCEngine.h"
#include "QVManagers.h"
#include "QVRegistry.h"
#include "QVServices.h"
#include "QVStats.h"
#include "QVThreadOwn.h"
#include "QVTransaction.h"
#include "TCPUtil.h"

namespace {

std::atomic<long> gTCP_protocol{0};
// The gateway dictionary, taken once at the RUN step for the generic handler.
std::atomic<SkeletonPtr> gGatewaySkel{nullptr};
unsigned long gDefaultTimeoutConnect = 1;
bool gFirstInit = true;
bool gFirstStart = true;
// The broken-conversation callbacks running, nested when one closes another conversation (the
// lost half of a pair closes the other from its own), and a shutdown asked for meanwhile, which
// runs once the outermost has returned.
std::atomic<int> gBrokenCallbacks{0};
std::atomic<bool> gShutdownDeferred{false};
bool gShutdownRunning = false;

constexpr long kContextMaxBlockLen = 1000;
constexpr long kFastTransactionClasses[] = {30014, 30016};

// Which manager answers each gateway class.
struct ManagerRow {
    long classID;
    NotifyEntityProc proc;
};
constexpr ManagerRow kManagers[] = {
    {GC_LOGIN_RES_ID, LoginResHandler},
    {GC_SUBSCRIBE_RES_ID, SubsResponseManager},
    {GC_CLASS_IDLE_ID, IdleManager},
    {GC_CLASS_TRANS_RES_ID, TransactionResManager},
    {GC_SOCKET_ID, SocketHandler},
    {GC_CHANNEL_ID, SocketHandler},
    {GC_RESET_CLASS_ID, ResetClassHandler},
    {GC_EXT_SUBSCRIBE_START_RES_ID, SubsStartManagerExt},
    {GC_EXT_SUBSCRIBE_STOP_RES_ID, SubsStopManagerExt},
    {GC_EXT_CLASS_IDLE_ID, IdleManagerExt},
    {GC_EXT_RESET_CLASS_ID, ResetClassHandlerExt},
    {GC_FILTER_CREATE_RES_ID, FilterCreateManager},
    {GC_FILTER_SET_RES_ID, FilterSetManager},
    {GC_FILTER_DESTROY_RES_ID, FilterDestroyManager},
    {GC_QUERY_RES_ID, QueryCreateManager},
    {GC_QUERY_DESTROY_RES_ID, QueryDestroyManager},
    {GC_QUERY_ROWS_RES_ID, QueryRowsManager},
    {GC_TRANS_STATUS_RES_ID, TransStatusManager},
};

void ModuleExitProc(void) {}

// Every class of the gateway module reaches the dispatcher, and through it the generic handler.
void SetModuleHandlers(long myModuleID, long moduleID) {
    SkeletonPtr sk = MLGetModuleData(moduleID);
    if (sk == nullptr || sk->Obj == nullptr) return;
    for (unsigned long i = 0; i < sk->NumObjs; i++) {
        ObjPtr o = sk->Obj[i];
        if (o == nullptr) continue;
        MLSetModuleHandler(myModuleID, moduleID, o->TypeID, MLDispatcherEntity);
        MLDispatcherRegister(o->TypeID, GCGenericHandler, nullptr);
    }
}

void RegisterHandlers() {
    gGatewaySkel.store(MLGetModuleData(kGatewayModuleID), std::memory_order_release);
    SetModuleHandlers(kQVApiModuleID, kGatewayModuleID);
    MLSetModuleHandler(kQVApiModuleID, kQVApiModuleID, MRK_PREFS_ID, MarketInfoHandler);
    MLSetModuleHandler(kQVApiModuleID, kQVApiModuleID, MRK_SERVER_STATUS_ID, MarketInfoHandler);
    for (const ManagerRow& row : kManagers) MLDispatcherRegister(row.classID, row.proc, nullptr);
}

long InitProc(MLPtr This, MLStep, MLPtr Caller, MLStep Step) {
    if (This != Caller) return 0;
    switch (Step) {
    case MLStepSTART:
        GCSetField2NetCheckValueFun(Field2NetCheckValue);
        MLSetStatus(This, MLStepEXPORT);
        break;
    case MLStepEXPORT: MLSetStatus(This, MLStepSETUP); break;
    case MLStepSETUP: MLSetStatus(This, MLStepRUN); break;
    case MLStepRUN: RegisterHandlers(); break;
    case MLStepKILL: MLSetStatus(This, MLStepSHUTDOWN); break;
    case MLStepSHUTDOWN:
        MLRemoveModule(kQVApiModuleID);
        MLSetStatus(This, MLStepEXIT);
        break;
    default: break;
    }
    return 0;
}

long ActionProc(MLPtr, MLPtr, MLAction, long, void*, long, void*, int) {
    return 0;
}

// The parameter block of a row: its longs, as many as the block holds.
long BlockLong(const void* Param, int ParamLen, int index) {
    if (Param == nullptr || ParamLen < 0 || static_cast<long>(index + 1) * 8 > ParamLen) return 0;
    long long v;
    std::memcpy(&v, static_cast<const char*>(Param) + index * 8, sizeof v);
    return static_cast<long>(v);
}

long ReqProc(MLPtr, MLPtr, MLAction action, long EntityID, void* Entity, long KeyID, void* Param, int ParamLen) {
    const auto ea = static_cast<EntityAction>(action);
    switch (EntityID) {
    case GC_QUERY_ROW_ID: {
        // The block: its first part's length, then socket, channel, service type, class action and
        // key identifier, then the row's time stamp when it has one. No class version travels.
        EntityInfo ei{};
        ei.SocketID = BlockLong(Param, ParamLen, 1);
        ei.ChannelID = BlockLong(Param, ParamLen, 2);
        ei.CAction = static_cast<int>(BlockLong(Param, ParamLen, 4));
        ei.CKeyID = BlockLong(Param, ParamLen, 5);
        unsigned long ts[2] = {static_cast<unsigned long>(BlockLong(Param, ParamLen, 6)),
                               static_cast<unsigned long>(BlockLong(Param, ParamLen, 7))};
        QueryRowManagerM40(ea, EntityID, Entity, KeyID, ParamLen >= 8 * 8 ? ts : nullptr, &ei);
        break;
    }
    case GC_QUERY_ROW_EXT_ID: QueryRowExtManagerM40(ea, EntityID, Entity, KeyID, nullptr); break;
    case GC_QUERY_EOQ_ID: QueryEOQManagerM40(EntityID, Entity, KeyID); break;
    // The destroy answer comes this way too; its request, taken off once, makes it count once.
    case GC_QUERY_DESTROY_RES_ID: {
        if (Entity == nullptr) break;
        LTUD socket = static_cast<LTUD>(static_cast<const GC_QUERY_DESTROY_RESRec*>(Entity)->SocketID);
        QueryDestroyManager(kQVApiModuleID, kGatewayModuleID, ea, EntityID, Entity, KeyID, &socket, nullptr);
        break;
    }
    default: break;
    }
    return 0;
}

long _QVInit(QVLibraryTraceProc proc) {
    if (GetLibState() != IxoToInit) return QVDoubleInitError;
    DTSetSend_xQVAPI(DTIsClassID_xQVAPI);
    InitTransactions();
    SetNewRecvOSPMessage();
    SKSetPersFindObj(QVAPI_TS_SKFindObj);
    MLInit();
    SetUserTraceProc(proc);
    QVApiInitFile();
    TIM_InitTimers();
    if (gFirstInit) {
        gDefaultTimeoutConnect = TimeoutConnect;
        QVGetLibraryVersion();
        MLSetModuleDebgProc(ModuleDebugProc);
        MLSetExitProc(ModuleExitProc);
        if (!BuildApiDictionary()) {
            QVTrace(QVSource_API, QVLevel_Error, "ixo: Error in QVInitExt. Built-in dictionaries not built.");
            return QVInternalError;
        }
        AsProduction();
    }
    gLibState.store(IxoInitialized);
    gFirstInit = false;
    return initVoskLayer();
}

// The gateway engine's start; tests put a stand-in of module 3 in its place.
void (*gEngineStart)(void) = GHipx;

long _QVStart() {
    if (GetLibState() != IxoInitialized) return QVInitError;
    if (!gFirstStart) {
        gLibState.store(IxoStarted);
        return 0;
    }
    gEngineStart();
    MLPtr me = MLRegister(kQVApiModuleID, const_cast<char*>(kQVApiModuleName), GetModuleSkelRef(), InitProc,
                          ActionProc, nullptr, ReqProc, nullptr, nullptr, ML_REG_SYNCRO);
    if (me == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "ixo: Error in QVStart. MLRegisterModule failed.");
        return QVInternalError;
    }
    if (MLStart(3) < 0) {
        QVTrace(QVSource_API, QVLevel_Error, "ixo: Error in QVStart. MLInitModule failed.");
        return QVInternalError;
    }
    const long prot = DTLoadProtocol(GetOSP());
    if (prot <= 0) {
        QVTrace(QVSource_API, QVLevel_Error, "ixo: Error in QVStart. DTLoadProtocol on QVP failed.");
        return QVInternalError;
    }
    gTCP_protocol.store(prot);
    gFirstStart = false;
    gLibState.store(IxoStarted);
    StartFCDTHandlers();
    return 0;
}

// Set while a pass runs on this thread (on Windows, fibre: a host may move a fibre to another
// thread inside a callback, and the pass then ends there). A pass started from one of its
// callbacks would deliver what came behind the block being dispatched (a break, the next update)
// before the rest of that block, and the outer pass would then drop or reorder the rest: refused
// instead.
struct RunMark {
    bool inRun;
    bool holdsPass;  // this thread's pass holds gPassRunning
};
// Reached through a call the compiler cannot see into: a pass that a coroutine resumed on another
// thread ends must clear the mark it set, not compute the thread's own address again.
#if defined(__clang__)
[[gnu::noinline]]
#else
[[gnu::noinline, gnu::noipa]]
#endif
RunMark& ThisRunMark() {
    return qvthread::CallOwn<RunMark>();
}
bool& InRun() { return ThisRunMark().inRun; }
// Set while a pass runs on any thread: the queues, the records and the update road's memory are
// the pumping thread's alone, so a pass asked for by another thread meanwhile is refused too.
std::atomic<bool> gPassRunning{false};

// The process's one pass, held by a QVRun from its start to its end; a call nested in a pass of
// its own thread holds nothing (the pass refuses it itself).
class PassSlot {
  public:
    PassSlot() {
        if (InRun()) return;
        bool idle = false;
        held_ = gPassRunning.compare_exchange_strong(idle, true, std::memory_order_acquire);
        refused_ = !held_;
        mark_.holdsPass = held_;
    }
    ~PassSlot() {
        if (!held_) return;
        mark_.holdsPass = false;
        gPassRunning.store(false, std::memory_order_release);
    }
    PassSlot(const PassSlot&) = delete;
    PassSlot& operator=(const PassSlot&) = delete;
    bool refused() const { return refused_; }

  private:
    RunMark& mark_ = ThisRunMark();  // the thread's (fibre's), wherever the pass ends
    bool held_ = false;
    bool refused_ = false;
};

long _QVRun() {
    if (GetLibState() != IxoStarted) return QVInitError;
    bool& inRun = InRun();
    if (inRun) {
        QVTrace(QVSource_API, QVLevel_Warning, "QVRun: called from a callback of QVRun, refused");
        return QVInternalError;
    }
    inRun = true;
    const long rc = DTRun();
    inRun = false;
    if (rc < 0) {
        QVTrace(QVSource_API, QVLevel_Error, "Error: DTRun as returned error-code %d", static_cast<int>(rc));
        return QVInternalError;
    }
    return 0;
}

// The summary lines of QVRun: every call at level Full, otherwise one line per ten seconds.
struct RunSummary {
    time_t lastLine = 0;
    long count = 0;
    long totalResult = 0;
    long totalSeconds = 0;
};
RunSummary gRunSummary;

void TraceRun(long rc, time_t enter, time_t leave, const struct timespec& enterTs) {
    if (!IsAPIInOut()) return;
    if (IsLevFull()) {
        struct tm lt {};
        localtime_r(&enterTs.tv_sec, &lt);
        QVTrace(QVSource_API, QVLevel_Full, "<-- %s: (%d) (ENTER %02d:%02d:%02d:%03d)", "QVRun", static_cast<int>(rc),
                lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(enterTs.tv_nsec / 1000000));
        return;
    }
    RunSummary& s = gRunSummary;
    s.count++;
    s.totalResult += rc;
    s.totalSeconds += static_cast<long>(leave - enter);
    if (leave - s.lastLine > 10) {
        QVTrace(QVSource_API, QVLevel_Normal, "<-- %s: (%d) [last %d sec %d times (totres: %d, tottime: %d)]", "QVRun",
                static_cast<int>(rc), static_cast<int>(leave - s.lastLine), static_cast<int>(s.count),
                static_cast<int>(s.totalResult), static_cast<int>(s.totalSeconds));
        s = RunSummary{leave, 0, 0, 0};
    }
}

long _QVShutdown() {
    if (GetLibState() != IxoStarted) return QVCloseError;
    if (gBrokenCallbacks.load() >= 1) {
        gShutdownDeferred.store(true);
        return 0;
    }
    if (gShutdownRunning) return QVCloseError;
    gShutdownRunning = true;
    // Each conversation registered now is closed once; one whose close is refused, or whose end
    // is already running, is ended here, so that the shutdown always ends.
    std::vector<unsigned long> sockets;
    DTLPtr elem = nullptr;
    for (ConversDesc* c = GetNewestConversDesc(&elem, "QVShutdown"); c != nullptr;
         elem = elem->NextList, c = elem != nullptr ? static_cast<ConversDesc*>(elem->Data) : nullptr)
        sockets.push_back(c->SocketID);
    for (unsigned long socket : sockets) {
        // A conversation whose close is running (this shutdown was asked for from one of its
        // lines) is ended by that close, which still has its socket to close.
        const ConversDesc* c = GetConversDesc(socket, nullptr, "QVShutdown");
        if (c == nullptr || c->IsClosing) continue;
        _QVCloseConversation(static_cast<long>(socket));
        if (GetConversDesc(socket, nullptr, "QVShutdown") != nullptr) CompleteConversation(socket, QVConnectionClosed);
    }
    // Made nested in a call (a callback, or after a longjmp left one), the conversations' sockets
    // would otherwise stay open until that call returns, perhaps never.
    DTCloseReleasedSockets();
    gLibState.store(IxoInitialized);
    FlushAllTraceFiles();
    gShutdownRunning = false;
    return 0;
}

}  // namespace

void PumpHold::Refused(const char* call) {
    // The trace procedure may call again and be refused again: that call writes no line.
    struct Writing {
        bool on;
    };
    bool& writing = qvthread::CallOwn<Writing>().on;
    if (writing) return;
    writing = true;
    // At Error level, which the default threshold passes: the host's threads are out of step,
    // and the line says how to put them in step.
    QVTrace(QVSource_API, QVLevel_Error,
            "%s: called while another thread's call runs, refused: take one lock of the host's around every call "
            "into the library, the pumping thread's included, or hand the call to the pumping thread to run after "
            "its QVRun",
            call);
    writing = false;
}

LibRegTypeEnum GetLibState() {
    return static_cast<LibRegTypeEnum>(gLibState.load());
}

int IsLibraryStarted() {
    return gLibState.load() == IxoStarted ? 1 : 0;
}

long GetModuleID() {
    return kQVApiModuleID;
}

long GetTCPProtocol() {
    return gTCP_protocol.load();
}

unsigned long GetDefaultTimeoutConnect() {
    return gDefaultTimeoutConnect;
}

bool IsShutdownRunning() { return gShutdownRunning; }

void EnterBrokenCallback() { gBrokenCallbacks.fetch_add(1); }

void LeaveBrokenCallback() { gBrokenCallbacks.fetch_sub(1); }

bool TakeDeferredShutdown() { return gBrokenCallbacks.load() == 0 && gShutdownDeferred.exchange(false); }

long MyMLCallModule(long MyModuleID, long ModuleID, EntityAction EA, long EntityID, void* Entity, long KeyID) {
    return MLCallModule(MyModuleID, ModuleID, EA, EntityID, Entity, KeyID);
}

long GCGenericHandler(long, long, EntityAction eAction, long entityID, void* entity, long keyID, LTUD*, LTUD* param2) {
    const long socket = param2 != nullptr ? param2[0] : 0;
    const long channel = param2 != nullptr ? param2[1] : 0;
    QVTraceEntity(eAction, 3, socket, channel, gGatewaySkel.load(std::memory_order_acquire), entityID, entity, keyID,
                  nullptr);
    return 0;
}

int DTIsClassID_xQVAPI(long ClassID) {
    for (long c : kFastTransactionClasses)
        if (c == ClassID) return 1;
    return 0;
}

extern "C" {

long QVInitExt(QVLibraryTraceProc proc, QVContext context) {
    QVFrameIn("--> %s(%x, %x)", "QVInitExt", HexFn(proc), Hex(context));
    // The block length is applied even when the initialisation is refused.
    char* value = nullptr;
    if (QVGetContextAttribute(context, kContextMaxBlockLen, &value) >= 0 && value != nullptr)
        MySetMaxBlockLen(std::atol(value));
    const long rc = _QVInit(proc);
    QVFrameOut("QVInitExt", rc);
    return rc;
}

long QVInit(QVLibraryTraceProc) {
    QVTrace(QVSource_API, QVLevel_Error, "QVInit() is superseded from QVApi 3.5.0 - Use QVInitExt()");
    return -39;
}

long QVStart(void) {
    QVFrameIn("--> %s()", "QVStart");
    const long rc = _QVStart();
    QVFrameOut("QVStart", rc);
    return rc;
}

long QVRun(void) {
    // A pass left by longjmp out of one of its callbacks is never ended: this thread's later
    // QVRun nests in it and answers as from a callback.
    PumpHold pump;
    const PassSlot slot;
    if (slot.refused()) {
        // Nothing of the running pass is touched, its statistics included.
        QVTrace(QVSource_API, QVLevel_Warning, "QVRun: called while another thread's pass runs, refused");
        return QVPumpHeldError;
    }
    // A pass also holds the pump: refused while another thread's call (a close, a send, a wait on
    // the sockets) holds it.
    if (!pump.Take("QVRun")) return QVPumpHeldError;
    // The wall clock is read only for the summary lines.
    const bool traced = IsAPIInOut() != 0;
    struct timespec enterTs {};
    if (traced) clock_gettime(CLOCK_REALTIME, &enterTs);
    qv_tim_t t1 = 0, t2 = 0;
    TIM_MARK(&t1);
    const long rc = _QVRun();
    TIM_MARK(&t2);
    QVRunStatsPass(t1, t2);
    if (traced) TraceRun(rc, enterTs.tv_sec, std::time(nullptr), enterTs);
    return rc;
}

long QVShutdown(void) {
    QVFrameIn("--> %s()", "QVShutdown");
    const long rc = OnPump("QVShutdown", _QVShutdown);
    QVFrameOut("QVShutdown", rc);
    return rc;
}

int QVDTIsClassID_xQVAPI(long ClassID) {
    return DTIsClassID_xQVAPI(ClassID);
}

}  // extern "C"

void QVSetEngineStartForTest(void (*start)(void)) { gEngineStart = start != nullptr ? start : GHipx; }
