// Whether a debug line of that level would reach the transport's debug output. The OSP walks
// test it inline before each line, so that a line nobody reads costs no call on the hot path,
// and costly texts (hex dumps of blocks) are made only when someone reads them.
#ifndef QVDT_OSPTRACE_H
#define QVDT_OSPTRACE_H

#include <atomic>

#include "QVDT.h"

// The host's debug procedure and level, which any thread may set while the pump writes lines:
// each is read once, whole, and a procedure read is the one called.
inline DTDebugProcPtr DebugProcOf(DTPtr d) {
    return std::atomic_ref<DTDebugProcPtr>(d->DebugProc).load(std::memory_order_acquire);
}
inline DTUDWORD DebugLevelOf(DTPtr d) { return std::atomic_ref<DTUDWORD>(d->TraceLevel).load(std::memory_order_relaxed); }

inline bool OSPTraceOn(DTDWORD level) {
    DTPtr d = DT;
    return d != nullptr && DebugProcOf(d) != nullptr && static_cast<DTUDWORD>(level) >= DebugLevelOf(d);
}

// A debug line, formatted only when it is read.
#define OSPDebg(level, ...)                           \
    do {                                              \
        if (OSPTraceOn(level)) DTDebg(level, __VA_ARGS__); \
    } while (0)

#endif
