// The trace seam of the utility library: the handle its lines go to and the procedure, installed
// by the trace library above, that writes them.
#include <atomic>
#include <cstdarg>

#include "QVUtilInternal.h"

namespace {
// In a struct: mingw's g++ drops the attributes of the va_list parameter's type from a template
// argument, and says so.
struct Slot {
    QVUtilTraceProc proc;
};
std::atomic<Slot> gTraceProc{Slot{nullptr}};
char kTag[] = "QVUT";
}  // namespace

QVUtilTraceProc QVUtilSetTraceProc(QVUtilTraceProc proc) {
    return gTraceProc.exchange(Slot{proc}).proc;
}

namespace qvutil {

void Trace(TFErrorType type, const char* fmt, ...) {
    QVUtilTraceProc proc = gTraceProc.load().proc;
    if (proc == nullptr) return;
    va_list args;
    va_start(args, fmt);
    proc(modulefilehandle, kTag, type, 1, const_cast<char*>(fmt), args);
    va_end(args);
}

}  // namespace qvutil
