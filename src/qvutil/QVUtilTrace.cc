// The trace seam of the utility library: the handle its lines go to and the procedure, installed
// by the trace library above, that writes them.
#include <atomic>
#include <cstdarg>

#include "QVUtilInternal.h"

namespace {
std::atomic<QVUtilTraceProc> gTraceProc{nullptr};
char kTag[] = "QVUT";
}  // namespace

QVUtilTraceProc QVUtilSetTraceProc(QVUtilTraceProc proc) {
    return gTraceProc.exchange(proc);
}

namespace qvutil {

void Trace(TFErrorType type, const char* fmt, ...) {
    QVUtilTraceProc proc = gTraceProc.load();
    if (proc == nullptr) return;
    va_list args;
    va_start(args, fmt);
    proc(modulefilehandle, kTag, type, 1, const_cast<char*>(fmt), args);
    va_end(args);
}

}  // namespace qvutil
