/* The client interface of the library: what a host application calls and the callbacks it
 * passes. Compiles as C and as C++. */
#ifndef QVAPI_H
#define QVAPI_H

#include "QVTypes.h"
#include "ModuleManager.h"
#include "Skeleton.h"

QV_BEGIN_DECLS

/* ---- API trace, error names and version ---------------------------------------------------- */

#if defined(__GNUC__)
#  define QVAPI_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define QVAPI_PRINTF(fmt, args)
#endif

/* Level of a trace line and of the threshold; a line below the threshold is dropped unless it
 * is an error. */
typedef enum QVTraceLevelEnum {
    QVLevel_Undef = 0,
    QVLevel_Full = 1,
    QVLevel_Normal = 2,
    QVLevel_Warning = 3,
    QVLevel_Error = 4
} QVTraceLevelEnum;

/* What a trace line is about; each source has its own daily file in LOGS. */
typedef enum QVTraceSourceEnum {
    QVSource_Unused = 0,      /* the host's middle trace, "mdl" or the name QVSetTraceMiddle gave */
    QVSource_QVP = 1,         /* the module manager's debug text, "qvp" */
    QVSource_API = 2,         /* the client interface, "api" */
    QVSource_FlowControl = 3, /* the transport's flow-control text, "fc" */
    QVSource_DataTransfert = 4, /* the transport's debug text, "dt" */
    QVSource_Application = 5  /* the host's application trace, "app" */
} QVTraceSourceEnum;

/* The host's trace callback: eventInfo is (level << 8) + source; text is valid during the call. */
typedef void (*QVLibraryTraceProc)(long eventInfo, char* text);

/* A transaction identifier; the host owns it. */
typedef struct QVTransactionID {
    unsigned long BusinessServiceID;
    unsigned long ClientServiceID;
    unsigned long ClientID;
    unsigned long TimeStamp[2]; /* second of making, sequence within that second */
} QVTransactionID;

struct SIB_TRANSIDRec;

/* The name of an error code; "QVOK" for any code of 0 or above, "QVERROR" for an unnamed one. */
QV_EXPORT const char* QVGetErrorString(long code);
/* The library's version text, for example "QVApi30.V.3.7.3d1...-QV-LX5_64". */
QV_EXPORT const char* QVGetLibraryVersion(void);

/* Replaces every trace setting at once. Options: 1 InOut, 2 FC, 4 DT, 8 DataIn, 16 DataOut,
 * 32 Appl. Returns 0. */
QV_EXPORT long QVSetTraceMode(QVLibraryTraceProc TraceProc, QVTraceLevelEnum Level, long Options, int WriteFile,
                              int OldLogs, int Flush);
/* Splits an event word of the trace callback; a null pointer is skipped. Returns 0. */
QV_EXPORT long QVGetTraceInfo(long eventInfo, QVTraceSourceEnum* source, QVTraceLevelEnum* level);
/* The host's own lines: application (when option Appl is on) and middle (when switched on). */
QV_EXPORT void QVTraceAppl(QVTraceLevelEnum level, const char* format, ...) QVAPI_PRINTF(2, 3);
QV_EXPORT void QVTraceMiddle(QVTraceLevelEnum level, const char* format, ...) QVAPI_PRINTF(2, 3);
/* FileName (at most 63 characters; a longer one is refused) names the middle trace's files. */
QV_EXPORT void QVSetTraceMiddle(const char* FileName, int on);
QV_EXPORT int QVGetTraceMiddle(void);

/* The library functions below are exported by the Linux build only. */
#if !defined(_WIN32) || defined(QVAPI30_BUILD)
#  if defined(_WIN32)
#    define QVAPI_LINUX_EXPORT
#  else
#    define QVAPI_LINUX_EXPORT QV_EXPORT
#  endif

/* The values of a parameter of a parameter file (parsed once per file name and kept): 0, or
 * -24 when the file cannot be read or has no such parameter. */
QVAPI_LINUX_EXPORT long QVGetFileParam(const char* FileName, const char* ParamName, int* NumValues, char*** Values);

QVAPI_LINUX_EXPORT void QVTrace(QVTraceSourceEnum source, QVTraceLevelEnum level, const char* format, ...)
    QVAPI_PRINTF(3, 4);
/* Hands a finished line to the host's trace callback, when one is set. */
QVAPI_LINUX_EXPORT void QVTraceFunc(QVTraceSourceEnum source, QVTraceLevelEnum level, char* text);
/* Keeps the first host callback given; a different later one is refused with a warning. */
QVAPI_LINUX_EXPORT void SetUserTraceProc(QVLibraryTraceProc tp);
/* Reads "_QVApi.ini" of the current directory: 0, or -1 when there is none. */
QVAPI_LINUX_EXPORT int QVApiInitFile(void);
QVAPI_LINUX_EXPORT void StartFCDTHandlers(void);
QVAPI_LINUX_EXPORT void ModuleDebugProc(char* text);
QVAPI_LINUX_EXPORT int IsAPIInOut(void);
QVAPI_LINUX_EXPORT int Get_BLev(void);
QVAPI_LINUX_EXPORT int IsLevFull(void);
QVAPI_LINUX_EXPORT const char* GetLevelStr(int level);
QVAPI_LINUX_EXPORT void DumpTID(struct SIB_TRANSIDRec* tid);
/* out receives "TID[" and five 8-digit hexadecimal words "]": 46 bytes. */
QVAPI_LINUX_EXPORT void DumpTID_AsHIPX(QVTransactionID* tid, char* out);
QVAPI_LINUX_EXPORT unsigned int rol(unsigned int value);
QVAPI_LINUX_EXPORT void mirrorMask(char* mask);

/* One trace line for an entity crossing the interface. In: 1 incoming, 2 outgoing, 3 a gateway
 * answer. KeyID is not used. */
QVAPI_LINUX_EXPORT void QVTraceEntity(EntityAction Action, int In, long socket, long channel, SkeletonPtr SK,
                                      long ClassID, void* Entity, long KeyID, char* TraceNote);
/* A compact one-line rendering of an entity into ScanStr (8192 bytes); "(NULL)" for no entity. */
QVAPI_LINUX_EXPORT char* Entity2Str(char* ScanStr, SkeletonPtr SK, long EntityID, void* Entity);
/* Appends one field to the compact rendering: the field procedure of Entity2Str. */
QVAPI_LINUX_EXPORT void QVApiScanProc(char* ScanStr, PrimitiveType Type, char* Name, void* Elem, long* LenScanStr,
                                      long* ActNFields, long* ScanNFields);
#endif

/* ---- end of the API trace block ------------------------------------------------------------ */

QV_END_DECLS

#endif
