// Debug lines of the OSP code. Until the transport's own debug output joins this folder the
// lines go to one sink; OSPTraceOn lets callers skip costly formatting (hex dumps).
#ifndef QVDT_OSPTRACE_H
#define QVDT_OSPTRACE_H

#include "QVTypes.h"

using OSPTraceSinkPtr = void (*)(DTDWORD level, const char* text);

// Installs the sink (null: no lines) and the lowest level it receives.
void OSPSetTraceSink(OSPTraceSinkPtr sink, DTUDWORD threshold);
bool OSPTraceOn(DTDWORD level);
void OSPDebg(DTDWORD level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#endif
