// Whether a debug line of that level would reach the transport's debug output, so that the OSP
// code formats costly texts (hex dumps of blocks) only when someone reads them.
#ifndef QVDT_OSPTRACE_H
#define QVDT_OSPTRACE_H

#include "QVTypes.h"

bool OSPTraceOn(DTDWORD level);

#endif
