// The daemon loop on the default instance: start and end notices, the host's wait around each
// timer pass, stop signals and the stop procedure, the daemon name and the fault report.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "DGInternal.h"
#include "LVersion.h"

namespace dg {

volatile sig_atomic_t g_alarms = 0;
volatile sig_atomic_t g_quitRequest = 0;
volatile sig_atomic_t g_stopProcRequest = 0;
volatile sig_atomic_t g_stopCallsProc = 0;
sig_atomic_t g_alarmBase = 0;

namespace {

char kBanner[] = "#@Drox Spa:-)@#-LIB.deamons.V.1.0.0.Develop.0.Date.14/12/2026";
char kDefaultName[] = "DEAMON";

std::mutex g_nameMutex;
char* g_name = nullptr;

// The fault report the SIGSEGV handler calls; set before the handler is installed.
CatchErrorProcPtr g_faultReport = nullptr;
struct sigaction g_previousFault;
bool g_faultCaught = false;

std::atomic_ref<int> QuitFlag(DGPtr dg) { return std::atomic_ref<int>(dg->deamonQuit); }

void AlarmHandler(int) { g_alarms = g_alarms + 1; }

void StopSignalHandler(int) {
    if (g_stopCallsProc)
        g_stopProcRequest = 1;
    else
        g_quitRequest = 1;
}

// Reports a memory-access fault and ends the process with it: the loop is never resumed from
// a state that may be broken. The handler is reset on entry, so the re-raised signal (or the
// faulting instruction run again) takes the default action.
void FaultHandler(int sig) {
    if (CatchErrorProcPtr report = g_faultReport) report(11);
    raise(sig);
}

void Install(int sig, void (*handler)(int), int flags, struct sigaction* previous) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, previous);
}

void CatchFaults(DGPtr dg) {
    if (!dg->CatchErrorProc) return;
    g_faultReport = dg->CatchErrorProc;
    if (g_faultCaught) return;
    Install(SIGSEGV, FaultHandler, SA_RESETHAND | SA_NODEFER, &g_previousFault);
    g_faultCaught = true;
}

void ReleaseFaults() {
    if (!g_faultCaught) return;
    sigaction(SIGSEGV, &g_previousFault, nullptr);
    g_faultCaught = false;
}

// Takes what the stop signals recorded since the last turn into the instance.
void TakeSignals(DGPtr dg) {
    if (g_quitRequest) {
        g_quitRequest = 0;
        QuitFlag(dg).store(1);
    }
    if (g_stopProcRequest) {
        g_stopProcRequest = 0;
        dg->unixDeamonQuit = 1;
    }
}

void RunLoop(DGPtr dg) {
    dg->timersOK = 1;
    ArmNext(dg, NowMs());
    for (;;) {
        TakeSignals(dg);
        if (QuitFlag(dg).load()) break;
        CatchFaults(dg);
        if (dg->unixDeamonQuit) {
            dg->unixDeamonQuit = 0;
            DEAMONStop();
        }
        if (dg->ServerWaitProc) dg->ServerWaitProc(0);
        DEAMONMangTimers(dg);
        if (dg->ServerWaitProc) dg->ServerWaitProc(1);
    }
    dg->timersOK = 0;
    Disarm(dg);
    if (dg->EventProcedure) dg->EventProcedure(DEAMONEventEnd, dg->EventProcedureUserData);
    DEAMONKillAllTimers(dg);
    ReleaseFaults();
}

}  // namespace

void SyncStopMirror() {
    DGPtr dg = Default();
    g_stopCallsProc = (dg && dg->StopProc && dg->callUnixStopProc) ? 1 : 0;
}

}  // namespace dg

using namespace dg;

extern "C" {

void DEAMONStart(char* DName, EventProcedurePtr Proc, LTUD UserData) {
    LVRegister(kBanner);
    DGPtr dg = EnsureDefault(false);
    if (!dg) return;
    {
        std::lock_guard<std::mutex> lock(g_nameMutex);
        if (!g_name && DName) g_name = strdup(DName);
    }
    dg->StopProc = nullptr;
    SyncStopMirror();
    g_quitRequest = 0;
    g_stopProcRequest = 0;
    Install(SIGALRM, AlarmHandler, SA_RESTART, nullptr);
    Install(SIGINT, StopSignalHandler, SA_RESTART, nullptr);
    Install(SIGQUIT, StopSignalHandler, SA_RESTART, nullptr);
    Install(SIGTERM, StopSignalHandler, SA_RESTART, nullptr);
    QuitFlag(dg).store(0);
    dg->CurrentMSecs = LONGF;
    dg->EventProcedure = Proc;
    dg->EventProcedureUserData = UserData;
    if (!Proc) return;
    dg->timerRunning = 1;  // a pass started by the start notice does nothing
    Proc(DEAMONEventStart, UserData);
    dg->timerRunning = 0;
    RunLoop(dg);
}

void DEAMONStop(void) {
    DGPtr dg = Default();
    if (dg && dg->StopProc)
        dg->StopProc();
    else
        DEAMONStopDef();
}

void DEAMONStopDef(void) {
    if (DGPtr dg = Default()) QuitFlag(dg).store(1);
}

int DEAMONQuitting(void) {
    DGPtr dg = Default();
    if (!dg) return 0;
    return QuitFlag(dg).load() || g_quitRequest ? 1 : 0;
}

int DEAMONInstallStopProcEx(void* Hinstance, StopProcPtr Proc) {
    auto* dg = static_cast<DGPtr>(Hinstance);
    if (!dg || !Proc) return -1;
    dg->StopProc = Proc;
    if (dg == Default()) SyncStopMirror();
    return 0;
}

int DEAMONInstallStopProc(StopProcPtr Proc) { return DEAMONInstallStopProcEx(Default(), Proc); }

int DEAMONSetCallUnixStopEx(void* Hinstance) {
    auto* dg = static_cast<DGPtr>(Hinstance);
    if (!dg) return -1;
    dg->callUnixStopProc = 1;
    if (dg == Default()) SyncStopMirror();
    return 0;
}

int DEAMONSetCallUnixStop(void) { return DEAMONSetCallUnixStopEx(Default()); }

void DEAMONInstallServerWait(ServerWaitProcPtr Proc) {
    if (DGPtr dg = Default()) dg->ServerWaitProc = Proc;
}

void DEAMONCatchError(CatchErrorProcPtr Proc) {
    if (DGPtr dg = Default()) dg->CatchErrorProc = Proc;
}

char* DEAMONGetName(void) {
    std::lock_guard<std::mutex> lock(g_nameMutex);
    return g_name ? g_name : kDefaultName;
}

void DEAMONSetName(char* DName) {
    char* copy = DName ? strdup(DName) : nullptr;
    if (DName && !copy) return;
    std::lock_guard<std::mutex> lock(g_nameMutex);
    std::free(g_name);
    g_name = copy;
}

}
