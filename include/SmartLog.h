/* The application log: daily log files of text lines and entity dumps, written locally as text,
 * locally as binary trace rows (option "-bt"), or sent to a separate trace-logger process over a
 * System V message queue or the shared-memory ring (option "-logq"). One thread at a time; a host
 * serialises the writers with the lock hook. */
#ifndef QV_SMARTLOG_H
#define QV_SMARTLOG_H

#include <stdarg.h>
#include <stdio.h>

#include "ModuleManager.h"
#include "SKTime.h"

QV_BEGIN_DECLS

typedef enum TraceStatus { UndefinedTraceStatus = 0, LocalTrace = 1, RemoteTrace = 2 } TraceStatus;

/* One open log file. */
typedef struct FORec {
    char FName[256];
    TraceStatus TS;
    FILE* fd;
    unsigned short rfid; /* identifier at the remote logger, 0 when none */
    int Count;           /* calls since the last counted flush */
    SKLTime lastsync;    /* last binary-trace sync row */
} FORec, *FOPtr;

/* The sender key in every remote message. */
typedef struct KeyMsgRec {
    long OSID;
    long MarketId;
    long EnvId;
    long MasterFlag; /* bit 0 master, bit 1 binary trace */
} KeyMsgRec;

typedef long (*LogMsgFCProcPtr)(MLFCAction fca);

QV_EXPORT void LogMsg(char* DirectoryName, char* FileName, char* OpenMode, long Len, char* fmt, ...);
QV_EXPORT void SmartLogMsg(char* DirectoryName, char* FileName, char* OpenMode, long Len, char* fmt, ...);
QV_EXPORT void LogMsgVA(char* DirectoryName, char* FileName, char* OpenMode, long Len, char* fmt, va_list args);
QV_EXPORT void SmartLogMsgVA(char* DirectoryName, char* FileName, char* OpenMode, long Len, char* fmt,
                             va_list args);
QV_EXPORT long SmartLogClass(char* DirectoryName, char* FileName, char* OpenMode, long RetCode, long MyModuleID,
                             long ModuleID, EntityAction EAction, long EntityID, void* Entity, long KeyID,
                             long* Param1, long* Param2);
QV_EXPORT FILE* OpenLogFile(char* DirectoryName, char* FileName, char* OpenMode);
QV_EXPORT void SmartCloseAllFiles(void);
QV_EXPORT void SmartFlushAllFiles(void);
QV_EXPORT void SmartCloseAllFilesMessage(char* fmt, ...);
QV_EXPORT void SmartOpenAllFilesMessage(char* fmt, ...);
QV_EXPORT void LogMsgSetFCProc(LogMsgFCProcPtr FCPtr);
QV_EXPORT void LogMsgSetDirectory(char* DirectoryName);
QV_EXPORT void SmartSetFlushRow(int nrow);
QV_EXPORT void LogMsgEnable(int Value);
/* The previous time-out in seconds; a value above 0 becomes the new one. */
QV_EXPORT int SetTraceLoggerTimeout(int timeout);
/* 0 sent; -1 failed or incomplete; -2 the logger did not take it within the time-out. */
QV_EXPORT int sendmq(char* buffer, int size);
QV_EXPORT long SmartLogInitDictionary(void);

QV_END_DECLS

#endif
