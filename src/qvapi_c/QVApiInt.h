// What the parts of the client interface share inside the library: the library state, the trace
// settings and the test every caller makes before building a trace line, the framing lines of
// public functions and host callbacks, the parameter-file reader and the small file and clock
// helpers. Every trace entry point may be called from any thread.
#ifndef QVAPIINT_H
#define QVAPIINT_H

#include <atomic>
#include <cstdint>

#include "DTList.h"
#include "DTTypes.h"
#include "QVApi.h"

// Library data that every update reads, declared hidden: position-independent code then reaches
// it directly rather than through the global offset table.
#if defined(__GNUC__) && defined(__ELF__)
#define QV_LOCAL_DATA __attribute__((visibility("hidden")))
#else
#define QV_LOCAL_DATA
#endif

// ---- Pointers in trace lines ------------------------------------------------------------------

// A pointer as the trace lines show it ("%x" of its low 32 bits).
inline unsigned Hex(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }
template <typename F>
inline unsigned HexFn(F f) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(f));
}

// ---- Library state ---------------------------------------------------------------------------

enum LibRegTypeEnum { IxoToInit = 0, IxoInitialized = 1, IxoStarted = 2 };
// Set by the life cycle (QVInitExt, QVStart, QVShutdown); read by the trace's banners.
extern std::atomic<int> gLibState;
// "ToInit", "Initialized", "Started", "???" for any other value.
const char* GetLibStateStr(int state);
// "LX5_64" (Windows: "MT9_64").
const char* GetPlatform(void);
// Limits the maximum block length to 32768 and traces the value; returns 0.
long MySetMaxBlockLen(long n);

// ---- Trace settings (process-wide; any thread may read them) ---------------------------------

extern std::atomic<int> OP_BLev QV_LOCAL_DATA;      // level threshold, QVLevel_Error by default
extern std::atomic<int> OP_APIInOut QV_LOCAL_DATA;  // framing lines
extern std::atomic<int> OP_FC;          // transport flow-control relay
extern std::atomic<int> OP_DT;          // transport debug relay
extern std::atomic<int> OP_DataIn;      // dumps of incoming entities
extern std::atomic<int> OP_DataOut;     // dumps of outgoing entities
extern std::atomic<int> OP_Application; // QVTraceAppl writes
extern std::atomic<int> OP_File;        // lines go to the files in LOGS
extern std::atomic<int> OP_OldLogs;     // older files of a kind kept at a change of day
extern std::atomic<int> OP_Flush;       // a file is flushed every this many lines
extern std::atomic<int> OP_Middle;      // QVTraceMiddle writes
extern std::atomic<int> OP_conntimeout; // default connection time-out in seconds (0: none set)
extern std::atomic<int> OP_TxRtt;       // transaction round-trip timing lines
extern std::atomic<int> OP_NoVal;       // field value check switched off
extern std::atomic<QVLibraryTraceProc> gUserTraceProc;

// Whether QVTrace keeps a line of this source and level: test it before building costly
// arguments or walking a list for a dump.
inline bool QVTraceOn(QVTraceSourceEnum source, QVTraceLevelEnum level) {
    if (source == QVSource_FlowControl || source == QVSource_DataTransfert) return true;
    return level == QVLevel_Error || level >= OP_BLev.load(std::memory_order_relaxed);
}

// Whether QVTraceEntity writes any line at all (entity dumps are Normal-level lines): test it
// on the update road before gathering the dump's arguments.
inline bool QVEntityTraceOn() { return OP_BLev.load(std::memory_order_relaxed) <= QVLevel_Normal; }

// Whether framing lines are written: option InOut on and the threshold at Normal or lower.
inline bool QVFramingOn() {
    return OP_APIInOut.load(std::memory_order_relaxed) != 0 &&
           OP_BLev.load(std::memory_order_relaxed) <= QVLevel_Normal;
}

// ---- Framing lines (source api, level Normal, only when QVFramingOn) -------------------------

// What a framing line shows in place of a password.
#define QV_PASSWORD_MASK "****"
// A text argument as a framing line shows it: "(null)" for null.
inline const char* QVTraceText(const char* text) { return text != nullptr ? text : "(null)"; }

// The line before a public function's worker: format is the whole line, "--> %s(...)", and the
// first argument is the function's name, e.g. QVFrameIn("--> %s(%d)", "QVCloseConversation", id).
void QVFrameIn(const char* format, ...) QV_PRINTF(1, 2);
// The line after the worker: "<-- %s: (%d)", "<-- %s: (%x)" for a handle, "<-- %s: (-)".
void QVFrameOut(const char* name, long result);
void QVFrameOutHandle(const char* name, const void* handle);
void QVFrameOutNone(const char* name);

// The running number of host callbacks, 1 on the first call of the process; any thread.
int GetProgressive(void);
// "CALL <kind> #<n> [<proc>] " followed by format and its arguments, before a host callback.
// Returns the running number n taken for this call, or 0 when framing is off.
int QVFrameCall(const char* kind, const void* proc, const char* format, ...) QV_PRINTF(3, 4);
// "RETURN <kind> #<n>" after the callback; nothing when number is 0.
void QVFrameReturn(const char* kind, int number);

// ---- Trace internals -------------------------------------------------------------------------

// The longest formatted line; longer ones are cut.
constexpr int QV_TRACE_LINE_MAX = 10239;
// Writes one line to the source's file of the day (called when OP_File is 1).
void QVTraceFile(QVTraceSourceEnum source, QVTraceLevelEnum level, const char* text);
void CloseAllTraceFiles(void);
// Pruning of old files: every kind, one kind, and the ordered insertion into the list of files.
void RemoveOldLogs(void);
void RemoveOldLogType(const char* kind);
DTLPtr InsBeforeList(DTLPtr* list, DTLPtr element, void* data, DTDWORD size, DTDWORD type);
void FlushAllTraceFiles(void);
void FCLogFunction(char* text);
void DTLogFunction(DTDWORD level, char* text);
// Names the files of the middle source: 0, or -1 for a name refused (longer than 63 characters,
// or one that would reach outside LOGS); a refused name leaves the old one.
int QVSetMiddleKind(const char* name);

// ---- Parameter files and small helpers -------------------------------------------------------

// A line procedure of ScanLineInFile: a negative answer refuses the line.
typedef int (*LineHandler)(char* line);

int FileExist(const char* filename);
// 1 when every line was accepted, -1 when one was refused, 0 when the file cannot be read.
int ScanLineInFile(const char* filename, LineHandler LineFunction);
// 1 when the file "asproduction" is in the current directory (fixed by the first call).
int AsProduction(void);
// A heap copy (malloc) of str; null for null.
char* AllocString(const char* str);
// A service lookup that is not provided: always -1, sets nothing.
long GetHostPortByService(char* host, int port, char* Service, char** IPA, unsigned short* IPP);
// The local time: hour, minute, second, millisecond, four-digit year, month 1-12, day 1-31.
void GetTimeDate(int* h, int* m, long* s, int* ms, int* y, int* mt, int* d);

// Test seam: forgets every parsed parameter file, so that the next request reads its file again
// (value arrays handed out before are released).
void QVForgetParamFiles(void);

// Test seam: GetTimeDate answers from proc instead of the clock; null restores the clock.
typedef void (*QVTimeDateProc)(int* h, int* m, long* s, int* ms, int* y, int* mt, int* d);
void QVSetTimeDateProc(QVTimeDateProc proc);

#endif
