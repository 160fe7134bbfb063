// What host code may do where the daemon runtime or the importer runs it, for the sweeps: each
// act once, at the site a case names, on the timer instance of that site. A leak check for
// children, which end with _exit and so skip the one at exit.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "Deamon.h"
#include "ModuleManager.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace hostacts {

enum class Act {
    UninstallSelf,   // the timer that runs, or the site's own timer
    UninstallOther,  // the timer after it in the list
    KillAll,
    InstallNew,      // a finite and a LONGF timer
    Retime,
    Starve,          // asks to be tested first, then kills all timers
    NestedPass,
    NestedStart,     // a second daemon loop: refused
    StopLoop,
    Stop,            // DEAMONStop: the stop procedure when there is one
    Line,            // a module manager debug line of its own
    FreeData,        // frees the site timer's data and uninstalls it
};

struct ActName {
    Act act;
    const char* name;
};
inline constexpr ActName kActs[] = {
    {Act::UninstallSelf, "uninstalls itself"}, {Act::UninstallOther, "uninstalls the next"},
    {Act::KillAll, "kills all timers"},       {Act::InstallNew, "installs anew"},
    {Act::Retime, "re-times itself"},          {Act::Starve, "starves the others and kills all"},
    {Act::NestedPass, "runs a nested pass"},
    {Act::NestedStart, "starts a nested loop"}, {Act::StopLoop, "stops the loop"},
    {Act::Stop, "asks for a stop"},
    {Act::Line, "writes a line"},             {Act::FreeData, "frees what it was handed"},
};

inline const char* Name(Act a) {
    for (const ActName& n : kActs)
        if (n.act == a) return n.name;
    return "?";
}

// Runs of the timers the acts install.
inline int g_installedRuns = 0;
inline void InstalledTimer(LTUD) { ++g_installedRuns; }

// Lines that reached the module manager's debug procedure, and the refusals among them.
inline int g_lines = 0;
inline int g_refusedStarts = 0;
inline void CountLine(char* text) {
    ++g_lines;
    if (std::strstr(text, "DEAMONStart: refused") != nullptr) ++g_refusedStarts;
}

// A nested loop that would end at once: its end would free every timer of the default instance.
inline void NestedEvents(DEAMONEvents e, LTUD) {
    if (e == DEAMONEventStart) DEAMONStopDef();
}

// The data a site's timer was handed: the host's, freed by FreeData (then null) or by the test.
inline void* g_siteData = nullptr;

// self and other: timer identifiers of inst (0: none).
inline void Do(Act a, void* inst, long self, long other) {
    switch (a) {
        case Act::UninstallSelf: DEAMONUninstallTimerHandlerEx(inst, self); break;
        case Act::UninstallOther: DEAMONUninstallTimerHandlerEx(inst, other); break;
        case Act::KillAll: DEAMONKillAllTimers(inst); break;
        case Act::InstallNew:
            DEAMONInstallTimerHandlerEx(inst, 3, InstalledTimer, 0);
            DEAMONInstallTimerHandlerEx(inst, LONGF, InstalledTimer, 0);
            break;
        case Act::Retime: DEAMONSetTimerIntervalEx(inst, self, 7); break;
        case Act::Starve:
            DEAMONSetStarvationEx(inst, self);
            DEAMONKillAllTimers(inst);
            break;
        case Act::NestedPass: DEAMONMangTimers(inst); break;
        case Act::NestedStart: DEAMONStart(const_cast<char*>("nested"), NestedEvents, 0); break;
        case Act::StopLoop: DEAMONStopDef(); break;
        case Act::Stop: DEAMONStop(); break;
        case Act::Line: MLDebug(nullptr, const_cast<char*>("host line %d"), 1); break;
        case Act::FreeData:
            DEAMONUninstallTimerHandlerEx(inst, self);
            std::free(g_siteData);
            g_siteData = nullptr;
            break;
    }
}

// 0 when nothing unreachable is left (always 0 without the leak checker).
inline int Leaks() {
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check();
#else
    return 0;
#endif
}

}  // namespace hostacts
