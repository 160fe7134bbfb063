/* Where the utility library's trace lines go. The utilities sit below the trace library, so they
 * hand each line to a procedure the trace library installs; until then lines are dropped, as
 * lines for a handle that names no file are. */
#ifndef QVUTILTRACE_H
#define QVUTILTRACE_H

#include <stdarg.h>

#include "QVTypes.h"
#include "QVJnv.h"

QV_BEGIN_DECLS

/* The lines go to modulefilehandle (QVJnv.h) with the tag "QVUT". */

/* Receives each line: handle, four-character tag, level, message number, printf format and its
 * arguments (the arguments of the trace library's TFLogErrorVA). */
typedef int (*QVUtilTraceProc)(TFHandle tfh, char* sign4, TFErrorType type, unsigned int id4, char* fmt,
                               va_list args);

/* Installs proc (null: drop lines again) and returns the one it replaces. */
QV_EXPORT QVUtilTraceProc QVUtilSetTraceProc(QVUtilTraceProc proc);

QV_END_DECLS

#endif
