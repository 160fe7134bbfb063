// The daemon loop on the default instance: start and end notices, the host's wait around each
// timer pass, stop signals and the stop procedure, the daemon name and the fault report.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "DGInternal.h"
#include "LVersion.h"
#include "ModuleManager.h"

namespace dg {

std::atomic<int> g_alarms{0};
std::atomic<int> g_quitRequest{0};
std::atomic<int> g_stopProcRequest{0};
std::atomic<int> g_stopCallsProc{0};
std::atomic<int> g_alarmBase{0};

namespace {

char kBanner[] = "#@Drox Spa:-)@#-LIB.deamons.V.1.0.0.Develop.0.Date.14/12/2026";
char kDefaultName[] = "DEAMON";

// Every distinct name ever set, newest first. None is freed, so a text DEAMONGetName handed
// out stays readable whatever renames follow; a host that switches between a few names keeps
// only those few.
struct KeptName {
    KeptName* older;
    char* text;
};
std::mutex g_nameMutex;
KeptName* g_keptNames = nullptr;
char* g_name = nullptr;

// The kept copy of name, made on first use; null when memory is exhausted. Under g_nameMutex.
char* KeepName(const char* name) {
    for (KeptName* k = g_keptNames; k; k = k->older)
        if (std::strcmp(k->text, name) == 0) return k->text;
    auto* k = static_cast<KeptName*>(std::malloc(sizeof(KeptName)));
    char* text = strdup(name);
    if (!k || !text) {
        std::free(k);
        std::free(text);
        return nullptr;
    }
    k->older = g_keptNames;
    k->text = text;
    g_keptNames = k;
    return text;
}

// The fault report the SIGSEGV handler calls, and whether that handler is installed. Changed
// under g_faultMutex: by the loop's turns and by DEAMONCatchError from any thread.
std::mutex g_faultMutex;
std::atomic<CatchErrorProcPtr> g_faultReport{nullptr};
struct sigaction g_previousFault;
bool g_faultCaught = false;

// The thread running the loop, to which the handlers pass the signals that another thread
// took: a process-wide signal goes to any thread that does not block it (the main one, for the
// real-time timer), and the loop's host waits on its own thread.
static_assert(std::atomic<pthread_t>::is_always_lock_free, "signal handlers read the loop's thread");
std::atomic<bool> g_loopRunning{false};
std::atomic<pthread_t> g_loopThread{};
std::atomic<int> g_handlersPassing{0};  // handlers between reading g_loopThread and pthread_kill

// Passes sig on to the loop's thread when the loop runs on another one; true when passed on.
bool PassToLoop(int sig) {
    bool passed = false;
    g_handlersPassing.fetch_add(1);
    if (g_loopRunning.load()) {
        pthread_t loop = g_loopThread.load();
        if (!pthread_equal(loop, pthread_self())) passed = pthread_kill(loop, sig) == 0;
    }
    g_handlersPassing.fetch_sub(1);
    return passed;
}

// Each signal is recorded once: on the loop's thread while the loop runs (its wait ends with
// it), where it arrived otherwise. Recording on both threads would count an alarm twice and call
// the stop procedure twice for one stop signal.
void AlarmHandler(int) {
    int saved = errno;
    if (!PassToLoop(SIGALRM)) g_alarms.fetch_add(1);
    errno = saved;
}

void StopSignalHandler(int sig) {
    int saved = errno;
    if (!PassToLoop(sig)) {
        if (g_stopCallsProc.load())
            g_stopProcRequest.store(1);
        else
            g_quitRequest.store(1);
    }
    errno = saved;
}

void EnterLoop() {
    g_loopThread.store(pthread_self());
    g_loopRunning.store(true);
}

// Once no handler still holds the loop's thread, the thread may end.
void LeaveLoop() {
    g_loopRunning.store(false);
    while (g_handlersPassing.load() != 0) sched_yield();
}

// Reports a memory-access fault and ends the process with it: the loop is never resumed from
// a state that may be broken. The handler is reset on entry, so the re-raised signal (or the
// faulting instruction run again) takes the default action.
void FaultHandler(int sig) {
    if (CatchErrorProcPtr report = g_faultReport.load()) report(11);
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

// Makes the SIGSEGV handler match report: installed with it, the previous handler restored
// without it. Under g_faultMutex.
void SetFaultReport(CatchErrorProcPtr report) {
    g_faultReport.store(report);
    if (report && !g_faultCaught) {
        Install(SIGSEGV, FaultHandler, SA_RESETHAND | SA_NODEFER, &g_previousFault);
        g_faultCaught = true;
    } else if (!report && g_faultCaught) {
        sigaction(SIGSEGV, &g_previousFault, nullptr);
        g_faultCaught = false;
    }
}

std::atomic_ref<CatchErrorProcPtr> FaultProc(DGPtr dg) {
    return std::atomic_ref<CatchErrorProcPtr>(dg->CatchErrorProc);
}

// At each turn: faults are caught while the host has a fault report procedure installed.
void CatchFaults(DGPtr dg) {
    if (FaultProc(dg).load() == g_faultReport.load()) return;
    std::lock_guard<std::mutex> lock(g_faultMutex);
    SetFaultReport(FaultProc(dg).load());
}

void ReleaseFaults() {
    std::lock_guard<std::mutex> lock(g_faultMutex);
    SetFaultReport(nullptr);
}

// Takes what the stop signals recorded since the last turn into the instance. Read before
// written: worker turns read the quit request, and a turn without a signal writes nothing.
void TakeSignals(DGPtr dg) {
    if (g_quitRequest.load() && g_quitRequest.exchange(0)) QuitFlag(dg).store(1);
    if (g_stopProcRequest.load() && g_stopProcRequest.exchange(0)) dg->unixDeamonQuit = 1;
}

// Held by a DEAMONStart from its first step to its return: the start, the start notice, the loop
// and its end. A start inside that span (from a timer, a notice, the host's wait or another
// thread), or inside a timer pass of the default instance, would run a second loop whose end
// frees the timers the running pass still walks: it is refused.
std::atomic<bool> g_startHeld{false};

class StartClaim {
public:
    explicit StartClaim(DGPtr dg) : held_(!g_startHeld.exchange(true)) {
        if (held_ && dg::TimerRunning(dg).load()) {
            g_startHeld.store(false);
            held_ = false;
        }
    }
    ~StartClaim() {
        if (held_) g_startHeld.store(false);
    }
    StartClaim(const StartClaim&) = delete;
    StartClaim& operator=(const StartClaim&) = delete;
    bool Held() const { return held_; }

private:
    bool held_;
};

void RunLoop(DGPtr dg) {
    EnterLoop();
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
    LeaveLoop();
}

}  // namespace

void SyncStopMirror() {
    DGPtr dg = Default();
    g_stopCallsProc.store((dg && dg->StopProc && dg->callUnixStopProc) ? 1 : 0);
}

}  // namespace dg

using namespace dg;

extern "C" {

void DEAMONStart(char* DName, EventProcedurePtr Proc, LTUD UserData) {
    LVRegister(kBanner);
    DGPtr dg = EnsureDefault(false);
    if (!dg) return;
    StartClaim claim(dg);
    if (!claim.Held()) {
        MLDebug(nullptr, const_cast<char*>("DEAMONStart: refused, the daemon loop or a timer pass already runs."));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_nameMutex);
        if (!g_name && DName) g_name = KeepName(DName);
    }
    dg->StopProc = nullptr;
    SyncStopMirror();
    g_quitRequest.store(0);
    g_stopProcRequest.store(0);
    // Without SA_RESTART: the host's wait (read, recv, accept, waitpid...) ends when a timer
    // falls due or a stop signal comes instead of being resumed by the system.
    Install(SIGALRM, AlarmHandler, 0, nullptr);
    Install(SIGINT, StopSignalHandler, 0, nullptr);
    Install(SIGQUIT, StopSignalHandler, 0, nullptr);
    Install(SIGTERM, StopSignalHandler, 0, nullptr);
    QuitFlag(dg).store(0);
    dg->CurrentMSecs = LONGF;
    dg->EventProcedure = Proc;
    dg->EventProcedureUserData = UserData;
    if (!Proc) return;
    dg::TimerRunning(dg).store(1);  // a pass started by the start notice does nothing
    Proc(DEAMONEventStart, UserData);
    dg::TimerRunning(dg).store(0);
    RunLoop(dg);
}

// A stop procedure that asks for a stop again (DEAMONStop from inside it) would call itself
// without end: on that thread the nested stop is the plain one.
static thread_local bool t_inStopProc = false;

void DEAMONStop(void) {
    DGPtr dg = Default();
    StopProcPtr proc = dg ? dg->StopProc : nullptr;
    if (!proc || t_inStopProc) {
        DEAMONStopDef();
        return;
    }
    t_inStopProc = true;
    proc();
    t_inStopProc = false;
}

void DEAMONStopDef(void) {
    if (DGPtr dg = Default()) QuitFlag(dg).store(1);
}

int DEAMONQuitting(void) {
    DGPtr dg = Default();
    if (!dg) return 0;
    return QuitFlag(dg).load() || g_quitRequest.load() ? 1 : 0;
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

// A procedure is taken up by the loop's next turn; removing it stops catching at once.
void DEAMONCatchError(CatchErrorProcPtr Proc) {
    DGPtr dg = Default();
    if (!dg) return;
    std::lock_guard<std::mutex> lock(g_faultMutex);
    FaultProc(dg).store(Proc);
    if (!Proc) SetFaultReport(nullptr);
}

char* DEAMONGetName(void) {
    std::lock_guard<std::mutex> lock(g_nameMutex);
    return g_name ? g_name : kDefaultName;
}

void DEAMONSetName(char* DName) {
    std::lock_guard<std::mutex> lock(g_nameMutex);
    if (!DName) {
        g_name = nullptr;
        return;
    }
    if (char* kept = KeepName(DName)) g_name = kept;
}

}
