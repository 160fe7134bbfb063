// Stand-in for the client API trace until it is merged: the calls the other parts make.
#ifndef QVAPI_QVTRACESTANDIN_H
#define QVAPI_QVTRACESTANDIN_H

#include "ModuleManager.h"
#include "QVApi.h"

void QVTrace(QVTraceSourceEnum source, QVTraceLevelEnum level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Whether a line of this level of the api source would be written anywhere.
bool QVTraceWanted(QVTraceLevelEnum level);
// Whether the "-->"/"<--" framing of public calls is on.
bool IsAPIInOut();
int GetProgressive();
void FlushAllTraceFiles();
void SetUserTraceProc(QVLibraryTraceProc proc);
void QVApiInitFile();
void StartFCDTHandlers();
void ModuleDebugProc(char* text);
void QVTraceEntity(int kind, EntityAction action, long socket, long channel, SkeletonPtr skel, long classID,
                   void* entity, long keyID);

// Framing of the public functions: "--> name(args)" before the worker, "<-- name: (result)" after.
void TraceIn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void TraceOut(const char* name, long result);
void TraceOutHandle(const char* name, const void* handle);
void TraceOutNone(const char* name);
// A pointer as the framing lines show it ("%x").
inline unsigned Hex(const void* p) { return static_cast<unsigned>(reinterpret_cast<unsigned long>(p)); }
template <typename F>
inline unsigned HexFn(F f) { return static_cast<unsigned>(reinterpret_cast<unsigned long>(f)); }
inline const char* NullText(const char* s) { return s != nullptr ? s : "(null)"; }

#endif
