// Stand-in for the client API trace until it is merged.
#include "QVTraceStandIn.h"

#include <atomic>

// Arguments are still evaluated at each call, though the text goes nowhere.
void QVTrace(QVTraceSourceEnum, QVTraceLevelEnum, const char*, ...) {}
bool QVTraceWanted(QVTraceLevelEnum) { return false; }
bool IsAPIInOut() { return false; }
int GetProgressive() {
    static std::atomic<int> n{0};
    // Pre-increment on an atomic: the first call returns 1, the next 2, and two threads calling at
    // once get different numbers.
    return ++n;
}
void FlushAllTraceFiles() {}
void SetUserTraceProc(QVLibraryTraceProc) {}
void QVApiInitFile() {}
void StartFCDTHandlers() {}
void ModuleDebugProc(char*) {}
// Reads none of its pointers, so null is accepted here.
void QVTraceEntity(int, EntityAction, long, long, SkeletonPtr, long, void*, long) {}
void TraceIn(const char*, ...) {}
void TraceOut(const char*, long) {}
void TraceOutHandle(const char*, const void*) {}
void TraceOutNone(const char*) {}
