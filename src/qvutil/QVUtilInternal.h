// Helpers shared by the utility library's own files.
#ifndef QVUTILINTERNAL_H
#define QVUTILINTERNAL_H

#include "QVUtilTrace.h"

namespace qvutil {

// One trace line with the utilities' tag "QVUT" and message number 1 on modulefilehandle.
void Trace(TFErrorType type, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// True when c belongs to the zero-terminated set (a null set is empty; the terminator is no member).
bool InSet(char c, const char* set);

// The floored quotient value / divider (-7 divided by 3 is -3).
long KnuthDiv(long value, unsigned long divider);

}  // namespace qvutil

#endif
