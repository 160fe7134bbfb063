/* The text trace library: up to 32 trace files, each line stamped with the local time to the
 * millisecond, a level, a four-character tag and a four-digit message number. A level mask,
 * daily names and size rotation, a hook that sees every line first, a per-file message filter
 * read from "hashlog.conf", and the forwarding of critical lines to the platform. */
#ifndef TFTRACE_H
#define TFTRACE_H

#include <stdarg.h>

#include "QVTypes.h"
#include "Skeleton.h"
#include "TFHandle.h"

QV_BEGIN_DECLS

#define TF_MAX_FILES 32
/* Every line is built in one buffer of this size; a longer one is cut and ends in "...\n". */
#define TF_LINE_SIZE 32768
/* "HH:MM:SS.mmm|" */
#define TF_TIMESTAMP_LEN 13
#define TF_HEADER_LEN 12

/* A transaction record for TFLogTX. The times are MTIME values, HHMMSSmmm. */
typedef struct TFTXInfoRec {
    int Action; /* an EntityAction, 0 to 7 */
    unsigned long tid[5];
    unsigned long reqTimeStamp;
    unsigned long reqClassId;
    void* reqClassImage;
    unsigned long resTimeStamp;
    unsigned long resClassId;
    void* resClassImage;
    unsigned long errorCode; /* 0: success */
} TFTXInfoRec, *TFTXInfoPtr;

/* Sees every line first, before the mask: (tag, level, number, text, action, class, entity text). */
typedef void (*TFLogHandlerFunction)(char* sign4, TFErrorType type, unsigned int id4, char* text, int action,
                                     unsigned long classId, char* entityText);

/* Files. */
QV_EXPORT TFHandle TFCreate(char* FName, int daily, int reset);
QV_EXPORT int TFClose(TFHandle tfh);
QV_EXPORT int TFChangeName(TFHandle tfh, char* FName);
QV_EXPORT int TFRefreshAll(void);
QV_EXPORT int TFCloseAll(void);
QV_EXPORT void TFFlushAll(void);
/* Rotates every file of at least size kilobytes: 0, 4 (no rotated name or rename failed) or
 * 3 (reopening failed). */
QV_EXPORT int TFCheckSizes(unsigned long size);
QV_EXPORT void TFCloseAllMessage(char* fmt, ...);
QV_EXPORT void TFOpenAllMessage(char* fmt, ...);

/* Writers. */
QV_EXPORT int TFLogError(TFHandle tfh, char* sign4, TFErrorType type, unsigned int id4, char* fmt, ...);
QV_EXPORT int TFLogErrorVA(TFHandle tfh, char* sign4, TFErrorType type, unsigned int id4, char* fmt, va_list args);
QV_EXPORT int TFLogClass(TFHandle tfh, char* sign4, TFErrorType type, unsigned int id4, char* ustr, SkeletonPtr sk,
                         int Action, unsigned long ClassId, void* classImage);
QV_EXPORT int TFLogTX(TFHandle tfh, char* sign4, TFErrorType type, unsigned int id4, char* ustr, SkeletonPtr sk,
                      TFTXInfoPtr txinfo);
QV_EXPORT int TFLogTXExt(TFHandle tfh, char* sign4, TFErrorType type, unsigned int id4, char* ustr, SkeletonPtr sk,
                         TFTXInfoPtr txinfo, unsigned long AltInTime);
QV_EXPORT int TFLog(TFHandle tfh, char* buffer, int len);
QV_EXPORT int TFLogBuff(TFHandle tfh, char* buffer, int len);
QV_EXPORT int TFLogBuffExt(TFHandle tfh, char const* pre, int prelen, char const* buf, int buflen, char const* pst,
                           int pstlen);
QV_EXPORT int TFLogBuffWithTime(TFHandle tfh, char* buffer, int len, unsigned long time);

/* Settings. */
QV_EXPORT void TFSetTraceMask(int TraceMask);
QV_EXPORT int TFIsEnabled(TFErrorType type);
QV_EXPORT void TFSetLogsDisabled(int disabled);
QV_EXPORT int TFSetFlush(int flush);
QV_EXPORT int TFSetWorkingDirectory(char* Path);
QV_EXPORT void TFSetLogHandler(TFLogHandlerFunction fn);
QV_EXPORT void TF_HashMaskEnable(int v);
QV_EXPORT void TFReloadHashMaskFile(void);

/* Platform messages. */
QV_EXPORT void TFInitPlatformData(long PID, long GID, long SID, int NoLogMulticast, int TraceMask);
QV_EXPORT void TFSetPID(long PID);
QV_EXPORT int TFSendJNVUserMsg(TFErrorType type, unsigned int id4, char* sign4, char* msg);
QV_EXPORT int TFResetHashErrorMessage(char* sign4, TFErrorType type, unsigned int id4);
QV_EXPORT int TFSendResetHashErrorMessage(char* sign4, TFErrorType type, unsigned int id4, char* msg);
QV_EXPORT int TFSendInfoPlatformMessage(char* sign4, TFErrorType type, unsigned int id4, char* msg);
QV_EXPORT int TFSendResetErrorMessageToProcess(long PID, long GID, long SID, char* sign4, TFErrorType type,
                                               unsigned int id4, char* msg);

/* The build text of the trace library. */
QV_EXPORT char* getqvtrace_autoversion(void);

/* Time-stamp helpers of the trace lines. */
/* The local time of day "HH:MM:SS.mmm|" and a terminating zero into out (at least 14 bytes);
 * returns TF_TIMESTAMP_LEN. */
QV_EXPORT int TFTimeStamp(char* out);
/* An MTIME (HHMMSSmmm) as "HH:MM:SS.mmm" and a terminating zero into out (size bytes); returns
 * the length written, as snprintf does. */
QV_EXPORT int TFMTimeText(char* out, unsigned long size, unsigned long mtime);
/* An MTIME as milliseconds of the day. */
QV_EXPORT long TFMTimeToMs(unsigned long mtime);

QV_END_DECLS

#endif
