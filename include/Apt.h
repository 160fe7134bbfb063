/* Module worker threads: threads that own modules, pump their module queue and run their own
 * timer instance until stopped; and messages with a synchronous answer, sent to a module's
 * request procedure, which answers through the message context. */
#ifndef APT_H
#define APT_H

#include <pthread.h>

#include "QVTypes.h"

QV_BEGIN_DECLS

/* Validity word of a worker's start record and of a message under way. */
#define APT_TAG 16843009UL /* 0x01010101 */

/* The class of a message with a synchronous answer (a request call with action EntityUSR). */
#define APT_SYNC_MESSAGE_CLASS ((long)0xAAAAAAAAUL)

/* A worker's start record; the handle that AptCreate returns points to it. Only the first stop
 * waits (or detaches a worker that stops itself, or with executejoin 0); a later one, from another
 * thread or from the worker's own modules while the first waits for it, asks again and returns 0.
 * Stops under way at once on several threads each return 0. A stop made after another stop of the
 * handle has returned returns -1 while the worker has not ended or only its own stops were made
 * (the creator's stop of a worker that stopped itself: -1, and it still gives the handle back and,
 * joining, waits for the worker's end), and 0 once the handle is spent (below).
 * A handle names one worker only: its record serves no later worker until a stop made on another
 * thread than the worker's own (its creator's) has returned, whatever stops the worker made of
 * itself; until then, also after the worker ended, a stop through it reaches no other worker.
 * Give every handle back with one such stop: a worker that stops itself and is never stopped by
 * another thread keeps its record (some 200 bytes) for the life of the process. Once that stop,
 * every other stop under way and the worker have ended the handle is spent: while its record waits
 * unused a stop through it finds nothing and returns 0 (so that stops racing on several threads
 * each return 0), but a later AptCreate may take its record, so keep it no longer. */
typedef struct AptParams {
    unsigned long tag;
    pthread_t self;
    void* (*userProc)(void*);
    void* userParams;
    long running;
    int (*QueueProc)(void*);
} AptParams;

/* A message context. */
typedef struct SyncDescRec {
    unsigned long tag; /* APT_TAG while the message is under way, 0 afterwards */
    pthread_cond_t SyncCond;
    pthread_mutex_t Mutx;
    long done;
    unsigned long messageID;
    void* inBuff;
    int inLen;
    void* outBuff;
    int* outLen;
} SyncDescRec, *SyncDescPtr;

typedef void (*ExitAptProcPtr)(void);

/* Workers. */
QV_EXPORT void* AptCreate(void* (*AptProc)(void*), void* argv);
QV_EXPORT void* AptCreateExt(void* (*AptProc)(void*), void* argv, int (*QueueProc)(void*));
QV_EXPORT int AptStop(void* Handle);
QV_EXPORT int AptStopExt(void* Handle, ExitAptProcPtr funz);
QV_EXPORT int AptStopExt2(void* Handle, int executejoin);
/* The calling worker's own timer instance (from its user procedure on), or the default instance on
 * any other thread. */
QV_EXPORT void* AptGetDH(void);

/* Messages with a synchronous answer. A sender waits at most the synchronous deadline
 * (AptSetSyncDeadline, 10000 ms unless set) and gets -1 when it passes; a target that cannot
 * answer (unknown, identifier-layer module, no request procedure, owned by the sending thread)
 * is refused at once with 1. */
QV_EXPORT long AptSendMessageSync(long ModuleID, unsigned long messageID, void* inBuff, int inLen, void* outBuff,
                                  int* outLen);
QV_EXPORT long _AptSendMessageSync(long ModuleID, unsigned long messageID, void* inBuff, int inLen, void* outBuff,
                                   int* outLen);
QV_EXPORT void AptSetSyncDeadline(int Milliseconds); /* 0 or less: the standard 10000 ms */
QV_EXPORT void* AptGetMessageContext(void* Param, int ParamLen);
QV_EXPORT void* AptCheckMessageContext(void* Context);
QV_EXPORT int AptGetMessageContextAttrib(void* Context, unsigned long* messageID, void** inBuff, int* inLen,
                                         void** outBuff, int** outLen);
QV_EXPORT int AptEndMessageContext(void* Context);

QV_END_DECLS

#endif
