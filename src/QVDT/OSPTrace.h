// Whether a debug line of that level would reach the transport's debug output. The OSP walks
// test it inline before each line, so that a line nobody reads costs no call on the hot path,
// and costly texts (hex dumps of blocks) are made only when someone reads them.
#ifndef QVDT_OSPTRACE_H
#define QVDT_OSPTRACE_H

#include "QVDT.h"

inline bool OSPTraceOn(DTDWORD level) {
    DTPtr d = DT;
    return d != nullptr && d->DebugProc != nullptr && static_cast<DTUDWORD>(level) >= d->TraceLevel;
}

// A debug line, formatted only when it is read.
#define OSPDebg(level, ...)                           \
    do {                                              \
        if (OSPTraceOn(level)) DTDebg(level, __VA_ARGS__); \
    } while (0)

#endif
