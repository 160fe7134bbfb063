// The gateway module: its creation and registration as module 3, its steps, the globals' accessors,
// the process options, automatic listening with its retry, and the update entry.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "GCInternal.h"
#include "GCServeSide.h"
#include "LVersion.h"
#include "MLHooks.h"
#include "PRArgs.h"
#include "DTOSPTCP.h"
#include "QVThreadOwn.h"

unsigned long _GCDefaultProtocolRevision = 2;
unsigned long unwrapped = 0;
long txalert = 0;
unsigned long HinibitAutoListen = 0;
int IsAp = 0;
char* MyInternalAddress = nullptr;
char* MyPublicAddress = nullptr;
SubClassWrapperProcPtr SubClassWrap = nullptr;
ProchipxRec _GC = {_GCGetCurrentFilter};

namespace {

char kBanner[] = LV_BANNER("LIB", "hipx", 2, 3, 4, 1, "15/04/2021");

constexpr long kEngineModule = 3;
constexpr long kStatisticsPeriodID = 999;
constexpr unsigned long kRetryMs = 5000;
constexpr size_t kPortValueMax = 255;
constexpr size_t kAddressMax = 63;
constexpr size_t kServiceAddressMax = 64;

// Set just before a self-call and taken by its action: the calling thread's (on Windows, fibre's:
// the call may run host code, a module line, in between, where a host may move the fibre).
struct SelfCall {
    int ok;
};
int& CallMeOK() { return qvthread::CallOwn<SelfCall>().ok; }
int IsSetClosePending = 0;
unsigned long MySockID = ~0UL;
unsigned int IsSubscStop = 0;
unsigned long MyCurrentSubscribeKey = 0;
int MaxBlockLast = 5;

// What one connection's client may make a serving engine hold: live filters of its user,
// subscriptions of its socket, transactions of its user waiting for their owner's close, and
// blocks waiting in its send queue before the watchdog closes it. Every bound is an option of
// the argument vector.
constexpr long kDefaultMaxFilters = 32;
constexpr long kDefaultMaxSubscriptions = 1024;
constexpr long kDefaultMaxPendingTransactions = 1024;
// A client that connects and never logs in holds its socket's buffers (some 64 KB) until these.
constexpr long kDefaultLoginDeadline = 30;
constexpr long kDefaultMaxWithoutLogin = 128;
constexpr int kDefaultMaxQueueBlocks = 1024;
long MaxFilters = kDefaultMaxFilters;
long MaxSubscriptions = kDefaultMaxSubscriptions;
long MaxPendingTransactions = kDefaultMaxPendingTransactions;
long LoginDeadline = kDefaultLoginDeadline;
long MaxWithoutLogin = kDefaultMaxWithoutLogin;

// The value after an option: the next argument unless it is missing or is another option.
const char* OptionValue(char** argv, long idx) {
    const char* v = idx >= 0 ? argv[idx + 1] : nullptr;
    return v != nullptr && v[0] != '-' ? v : nullptr;
}

long FindOption(char** argv, const char* name, int start = 0) {
    long pos = -1;
    return GetArgumentRT(argv, const_cast<char*>(name), start, &pos);
}

bool HasOption(char** argv, const char* name) { return FindOption(argv, name) >= 0; }

long Number(const char* text) { return text != nullptr ? std::strtol(text, nullptr, 10) : 0; }

void CopyCut(char* dst, const char* src, size_t max) {
    size_t n = src != nullptr ? strnlen(src, max) : 0;
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// One self-call of the engine: GC_SERVICES add for the listen.
long Listen(GC_SERVICESRec* S) {
    GCSetCallMeOK(1);
    return MLCallModule(kEngineModule, kEngineModule, EntityADD, GC_SERVICES_ID, S, 0);
}

// Starts the 5000 ms retry of a listen; -1 when its descriptor cannot be had.
long StartRetry(const GC_SERVICESRec& S) {
    auto* d = static_cast<TryOpenPortPtr>(std::calloc(1, sizeof(TryOpenPortRec)));
    if (d == nullptr) return -1;
    d->S = S;
    // The timer carries the descriptor as a held word until the retry succeeds.
    const LTUD word = MLHoldPointer(d);
    d->TimerID = hipx::InstallTimer(kRetryMs, TryOpenPortProc, word);
    // Without a timer service nothing would ever retry or free the descriptor.
    if (d->TimerID < 0) {
        MLReleaseWord(word);
        std::free(d);
        return -1;
    }
    return 0;
}

// The address a listener just opened for S is bound to, as the listen line names it: the
// dotted address, or "ANY" for every interface (no address given, nor a bind host set with
// DTTCPSetHostBind, or an address that named no interface of this machine). A service that has
// no TCP listener is named by its address.
std::string BoundAddress(const GC_SERVICESRec& S) {
    if (S.SType == GC_OSPTCP) {
        ServicesPtr svc = GCFindProtocol(S.SType, nullptr);
        ConnPtr l = svc != nullptr ? DTGetConnFromServiceID(svc->GCProtocol, svc->GCService, DT_CONN_LISTEN) : nullptr;
        if (l != nullptr && l->Host[0] != '\0')
            return std::strcmp(l->Host, "0.0.0.0") == 0 ? "ANY" : std::string(l->Host, strnlen(l->Host, sizeof l->Host));
    }
    return S.Address[0] != '\0' ? S.Address : "ANY";
}

// Opens one listener with its line, or starts its retry.
void ListenWithLine(const GC_SERVICESRec& S, const char* text) {
    GC_SERVICESRec asked = S;
    if (Listen(&asked) == 0) {
        hipx::Trace(TFEFLow, "LISTEN: -addr %s -port %s OK", BoundAddress(S).c_str(), text);
    } else {
        hipx::Trace(TFEWarning, "LISTEN: -addr %s -port %s FAIL", S.Address[0] != '\0' ? S.Address : "ANY", text);
        StartRetry(S);
    }
}

// The listeners of one "-port" value.
void ListenPort(const char* value, bool any, const char* pubAddr, const char* intAddr, bool ap) {
    char text[kPortValueMax + 1];
    CopyCut(text, value, kPortValueMax);
    const char* p = text;
    while (*p == ',') p++;
    const char* comma = std::strchr(p, ',');
    const std::string token = comma != nullptr ? std::string(p, comma) : std::string(p);
    const char* rest = comma != nullptr ? comma + 1 : nullptr;
    GC_SERVICESRec S{};
    if (token == "TCP" || token == "tcp") {
        if (rest == nullptr) return;
        S.SType = GC_OSPTCP;
        S.PortNo = static_cast<unsigned short>(Number(rest));
    } else if (token == "X25" || token == "x25") {
        if (rest == nullptr) return;
        S.SType = GC_OSPX25;
        CopyCut(S.Address, rest, kServiceAddressMax);
    } else {
        S.SType = GC_OSPTCP;
        S.PortNo = static_cast<unsigned short>(Number(token.c_str()));
        if (S.PortNo == 0) return;
    }
    if (!any && pubAddr != nullptr && intAddr != nullptr) {
        if (ap && std::strcmp(pubAddr, intAddr) != 0) {
            GC_SERVICESRec pub = S;
            CopyCut(pub.Address, pubAddr, kServiceAddressMax);
            ListenWithLine(pub, text);
        }
        CopyCut(S.Address, intAddr, kServiceAddressMax);
    }
    ListenWithLine(S, text);
}

// A positive number after the option, or 0.
long PositiveOption(char** argv, const char* name) {
    const long idx = FindOption(argv, name);
    if (idx < 0) return 0;
    const long n = Number(OptionValue(argv, idx));
    return n > 0 ? n : 0;
}

}  // namespace

namespace hipx {

long MaxFiltersPerUser() { return MaxFilters; }
long MaxSubscriptionsPerConnection() { return MaxSubscriptions; }
long MaxPendingTransactionsPerUser() { return MaxPendingTransactions; }
long LoginDeadlineSeconds() { return LoginDeadline; }
long MaxSocketsWithoutLogin() { return MaxWithoutLogin; }

int TakeCallMeOK() {
    const int ok = std::exchange(CallMeOK(), 0);
    return ok;
}

void SetCurrentSocketID(unsigned long SocketID) { MySockID = SocketID; }

void SetSubscribeStop(unsigned int stop, unsigned long SubscribeKey) {
    IsSubscStop = stop;
    MyCurrentSubscribeKey = SubscribeKey;
}

}  // namespace hipx

long _GCGetCurrentFilter(unsigned long, long, void** Entity) {
    if (Entity != nullptr) *Entity = nullptr;
    return 0;
}

void GHipx(void) {
    LVRegister(kBanner);
    HIPXModuleFileHandle = TFCreate(const_cast<char*>("module"), 1, 0);
    ResetInitialStatistics();
    if (GCG.ModuleID[0] == kEngineModule) return;
    if (char** argv = GetArgv(); argv != nullptr && HasOption(argv, "-unwrapped")) unwrapped = 1;
    GCG = GCGlobalsRec{};
    for (int& id : GCG.ModuleID) id = -1;
    // The dictionary is built once for the process: a registration that failed keeps it.
    static SkeletonPtr dictionary = nullptr;
    if (dictionary == nullptr) dictionary = InitSkeletonhipx();
    GCG.mySkeleton = dictionary;
    // Without its dictionary the module could neither decode nor encode a message.
    if (dictionary == nullptr) {
        hipx::Trace(TFECritical, "GClient: NO GATEWAY DICTIONARY, MODULE NOT REGISTERED");
        return;
    }
    const long id = MLRegisterModuleExt(kEngineModule, const_cast<char*>("GClient"), &GCG.mySkeleton, GClientProc,
                                        ActionEntity, UpdateEntityExt, GCNotifyUpdateMe, &_GC);
    GCG.ModuleID[0] = id == kEngineModule ? kEngineModule : -1;
    if (GCG.ModuleID[0] == kEngineModule) subHashForceInit();
}

long GClientProc(long MyModuleID, long actionId) {
    // A step starts, reads or stops what the pump owns: it holds the pump, taken from any thread
    // while no other thread's call holds it.
    hipx::Gate gate;
    if (!gate.Open() && !gate.OpenFromAnyThread())
        return hipx::RefusedOffThePump("STEP", "THE PUMP, WHICH ANOTHER THREAD'S CALL HOLDS");
    switch (actionId) {
        case MLStepEXPORT: {
            const long peers[4] = {1, 12, 13, 21};
            for (int i = 0; i < 4; i++) GCG.ModuleID[i + 1] = static_cast<int>(MLFindModule(peers[i]));
            GCG.BDg = static_cast<ProcbasedatiPtr>(MLGetModuleGetProc(1));
            GCG.SkeletonBD = MLGetModuleData(1);
            GCG.GAg = static_cast<ProchipxaccPtr>(MLGetModuleGetProc(12));
            GCG.GRo = static_cast<ProcgrouterPtr>(MLGetModuleGetProc(13));
            GCG.SubsPassProc = nullptr;
            GCG.SubIxo2 = 0;
            CallAllDrvrs(MyModuleID, MLStepEXPORT);
            break;
        }
        case MLStepSETUP:
            InstallLowLevelProtocol(OSPDRVR());
            InstallLowLevelProtocol(OSPX25DRVR());
            if (InstallAnothProtocolPtr f = GCGetInstallAnothProto()) f(0);
            GCStartNet();
            CallAllDrvrs(MyModuleID, MLStepSETUP);
            break;
        case MLStepRUN:
            GCParamsManagement();
            CheckUsersPerformance();
            hipx::WatchLoginDeadlines();
            CallAllDrvrs(MyModuleID, MLStepRUN);
            break;
        case MLStepEXIT:
            CallAllDrvrs(MyModuleID, MLStepEXIT);
            GCStopNet();
            break;
        default:
            break;
    }
    return 0;
}

long UpdateEntityExt(long MyModuleID, long ModuleID, long EntityID, long KeyID, LTUD UPD) {
    hipx::Gate gate;
    if (!gate.Open()) {
        // The period's details live for the call only.
        if (EntityID == kStatisticsPeriodID) return hipx::RefusedOffThePump("STATISTICS PERIOD", "ITS DETAILS");
        // An entity the engine does not update is nothing for the pump either: no room taken, no wait.
        if (EntityID != GCUSERGLOBALINFO_ID && EntityID != GC_USER_DESC_ID) return 0;
        hipx::HandedCall call;
        call.way = hipx::HandedCall::Way::Update;
        call.name = "UpdateEntityExt";
        call.update = UpdateEntityExt;
        call.callee = MyModuleID;
        call.caller = ModuleID;
        call.entityID = EntityID;
        call.keyID = KeyID;
        call.word = UPD;
        return hipx::HandToThePump(call, nullptr, hipx::HandedShape{0, 0});
    }
    switch (EntityID) {
        case kStatisticsPeriodID:
            // The period's details come as the entity's held word.
            if (auto* details = static_cast<STAT_DETAILSRec*>(MLPointerOfWord(UPD))) GCGenStatistics(details);
            break;
        case GCUSERGLOBALINFO_ID:
            GCUEUserGlobalInfo(MyModuleID, ModuleID, EntityID, static_cast<int>(KeyID), nullptr, UPD);
            break;
        case GC_USER_DESC_ID:
            GCUEUsers(MyModuleID, ModuleID, EntityID, static_cast<int>(KeyID), nullptr, UPD);
            break;
        default:
            break;
    }
    return 0;
}

long UpdateEntity(long MyModuleID, long ModuleID, long EntityID, long KeyID, NotifyEntityProc Proc) {
    hipx::Gate gate;
    if (!gate.Open()) return hipx::RefusedOffThePump("UpdateEntity", "ITS ANSWERS WITHIN THE CALL");
    if (EntityID == GCUSERGLOBALINFO_ID)
        GCUEUserGlobalInfo(MyModuleID, ModuleID, EntityID, static_cast<int>(KeyID), Proc, 0);
    else if (EntityID == GC_USER_DESC_ID)
        GCUEUsers(MyModuleID, ModuleID, EntityID, static_cast<int>(KeyID), Proc, 0);
    return 0;
}

void GCSetDefaultProtocolRevision(unsigned long ver) { _GCDefaultProtocolRevision = ver; }

void GCSetAPInfo(int ap, char* intaddr, char* pubaddr) {
    IsAp = ap;
    if (intaddr != nullptr && intaddr[0] != '\0') {
        std::free(MyInternalAddress);
        MyInternalAddress = strdup(intaddr);
    }
    if (pubaddr != nullptr && pubaddr[0] != '\0') {
        std::free(MyPublicAddress);
        MyPublicAddress = strdup(pubaddr);
    }
}

void GCParamsManagement(void) {
    char** argv = GetArgv();
    if (argv == nullptr) return;
    long idx = FindOption(argv, "-txalert");
    txalert = idx >= 0 ? Number(OptionValue(argv, idx)) : 0;
    if ((idx = FindOption(argv, "-lastno")) >= 0) GCSetMaxBlockLast(static_cast<int>(Number(OptionValue(argv, idx))));
    if ((idx = FindOption(argv, "-blklen")) >= 0)
        GCSetEnableMaxNegotiateBlkLen(static_cast<unsigned long>(Number(OptionValue(argv, idx))));
    if (HasOption(argv, "-cpe")) {
        GCG.Compression = 1;
        hipx::Trace(TFEInfo, "OSP COMPRESSION ENABLED");
    }
    if (HasOption(argv, "-nocmp")) {
        SetForceNoCompression();
        hipx::Trace(TFEFLow, "OSP CLIENT COMPRESSION DISABLED");
    }
    GCG.ShortCircuit = 0;
    GCG.DoubleNotify = HasOption(argv, "-nodoublenotify") ? 0 : 1;
    const bool any = HasOption(argv, "-any");
    const bool ap = HasOption(argv, "-ap") || IsAp != 0;
    idx = FindOption(argv, "-mqs");
    const char* mqs = idx >= 0 ? OptionValue(argv, idx) : nullptr;
    // A client that stops reading must lose its connection before the server's memory goes.
    GCG.MaxQueueSize = mqs != nullptr ? static_cast<int>(Number(mqs)) : kDefaultMaxQueueBlocks;
    const long maxFilters = PositiveOption(argv, "-maxfilters"), maxSubs = PositiveOption(argv, "-maxsubs");
    MaxFilters = maxFilters > 0 ? maxFilters : kDefaultMaxFilters;
    MaxSubscriptions = maxSubs > 0 ? maxSubs : kDefaultMaxSubscriptions;
    const long maxPending = PositiveOption(argv, "-maxpendingtx");
    MaxPendingTransactions = maxPending > 0 ? maxPending : kDefaultMaxPendingTransactions;
    const long deadline = PositiveOption(argv, "-logindeadline"), maxNoLogin = PositiveOption(argv, "-maxnologin");
    LoginDeadline = deadline > 0 ? deadline : kDefaultLoginDeadline;
    MaxWithoutLogin = maxNoLogin > 0 ? maxNoLogin : kDefaultMaxWithoutLogin;
    if (long n = PositiveOption(argv, "-malint"); n > 0) {
        DTSetCheckIntervalTimeoutMultiplier(n);
        hipx::Trace(TFEFLow, "ALIVE TIMEOUT INTERVAL MULTIPLIER SET TO %d", static_cast<int>(n));
    }
    const long alive = PositiveOption(argv, "-aliveintv"), minAlive = PositiveOption(argv, "-minaliveintv");
    if (alive > 0 && minAlive > 0) {
        hipx::Trace(TFEFLow, "ALIVE INTERVAL SET TO %d - MIN ALIVE INTERVAL SET TO %d", static_cast<int>(alive),
                    static_cast<int>(minAlive));
        GCForceAliveInterval(alive, minAlive);
    }
    if (long n = PositiveOption(argv, "-probeintv"); n > 0) {
        DTSetOSPProbeSendCount(n);
        hipx::Trace(TFEFLow, "OSPPROBE SEND COUNT SET TO %d", static_cast<int>(n));
    }
    if (long n = PositiveOption(argv, "-factalint"); n > 0) {
        DTSetAliveIntervalFactor(n);
        hipx::Trace(TFEFLow, "ALIVE INTERVAL FACTOR SET TO %d", static_cast<int>(n));
    }
    if ((idx = FindOption(argv, "-fc")) >= 0) {
        const char* v = OptionValue(argv, idx);
        if (v != nullptr && (std::strcmp(v, "sib") == 0 || std::strcmp(v, "SIB") == 0)) GCG.SibTraceOn = 1;
    }
    char pub[kAddressMax + 1] = "", internal[kAddressMax + 1] = "";
    idx = FindOption(argv, "-publicaddress");
    CopyCut(pub, idx >= 0 ? OptionValue(argv, idx) : MyPublicAddress, kAddressMax);
    idx = FindOption(argv, "-jnvnetinterface");
    CopyCut(internal, idx >= 0 ? OptionValue(argv, idx) : MyInternalAddress, kAddressMax);
    if (HinibitAutoListen != 0) return;
    for (long at = FindOption(argv, "-port"); at >= 0;) {
        const char* value = OptionValue(argv, at);
        if (value != nullptr)
            ListenPort(value, any, pub[0] != '\0' ? pub : nullptr, internal[0] != '\0' ? internal : nullptr, ap);
        at = FindOption(argv, "-port", static_cast<int>(at + (value != nullptr ? 2 : 1)));
    }
}

long GCAutomaticConnections(GC_SERVICESPtr S) {
    if (S == nullptr || S->PortNo == 0) return -1;
    S->Address[0] = '\0';
    if (Listen(S) == 0) {
        hipx::Trace(TFEFLow, "LISTEN: -port %d OK", static_cast<int>(S->PortNo));
        return 0;
    }
    hipx::Trace(TFEFLow, "LISTEN: -port %d FAIL", static_cast<int>(S->PortNo));
    StartRetry(*S);
    return -1;
}

void TryOpenPortProc(LTUD UserData) {
    hipx::Gate gate;
    if (!gate.Open()) return hipx::HandTickToThePump("TryOpenPortProc", TryOpenPortProc, UserData);
    auto* d = static_cast<TryOpenPortPtr>(MLPointerOfWord(UserData));
    if (d == nullptr) return;
    GC_SERVICESRec S = d->S;
    if (Listen(&S) == 0) {
        hipx::Trace(TFEFLow, "LISTEN-RETRY: -port %s %d OK", d->S.Address, static_cast<int>(d->S.PortNo));
        hipx::UninstallTimer(d->TimerID);
        MLReleaseWord(UserData);
        std::free(d);
        return;
    }
    hipx::Trace(TFEFLow, "LISTEN-RETRY: -port %s %d FAIL", d->S.Address, static_cast<int>(d->S.PortNo));
}

int GCModuleBaseDatiID(void) { return GCG.ModuleID[1]; }
int GCModuleAccessID(void) { return GCG.ModuleID[2]; }
int GCModuleRouterID(void) { return GCG.ModuleID[3]; }
int GCModuleTransID(void) { return GCG.ModuleID[4]; }
SkeletonPtr GCSkeletonBD(void) { return GCG.SkeletonBD; }
void* GCBDg(void) { return GCG.BDg; }
void GCSetCallMeOK(int ok) { CallMeOK() = ok; }
int GCShortCircuit(void) { return GCG.ShortCircuit; }
int GCDoubleNotify(void) { return GCG.DoubleNotify; }
int GCMaxQueueSize(void) { return GCG.MaxQueueSize; }
SubscribePassProcPtr GetSubscribePass(void) { return reinterpret_cast<SubscribePassProcPtr>(GCG.SubsPassProc); }
long GetForceSubscribePass(void) { return GCG.ForceSubsPassProc; }
void SetSubscribePass(SubscribePassProcPtr Sp, long force) {
    GCG.SubsPassProc = reinterpret_cast<void*>(Sp);
    GCG.ForceSubsPassProc = force;
}
void SetSubIxo2(unsigned long v) { GCG.SubIxo2 = v; }
unsigned long GetSubIxo2(void) { return GCG.SubIxo2; }
void GCSetClosePending(void) { IsSetClosePending = 1; }
int GCGetClosePending(void) { return IsSetClosePending; }
long GCSetSubClassWrapper(SubClassWrapperProcPtr f) {
    SubClassWrap = f;
    return 0;
}
unsigned long GCGetCurrentSocketID(void) { return MySockID; }
unsigned int IsSubStop(void) { return IsSubscStop; }
unsigned long GetMyCurrentSubscribeKey(void) { return MyCurrentSubscribeKey; }

int GCGetMaxBlockLast(void) { return MaxBlockLast; }
void GCSetMaxBlockLast(int n) {
    hipx::Trace(TFEFLow, "NEW MAX BLOCK LAST SET %d (Old Value %d)", n, MaxBlockLast);
    MaxBlockLast = n;
}
