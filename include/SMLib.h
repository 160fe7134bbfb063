/* The shared-memory message ring: length-prefixed messages in a System V shared-memory segment
 * guarded by a System V semaphore. One process (the server) creates and reads the ring, others
 * attach and write. The header keeps its positions as offsets from the segment start, so the
 * processes may map the segment wherever their system puts it. */
#ifndef QV_SMLIB_H
#define QV_SMLIB_H

#include <sys/types.h>
/* A strict C compiler sees no key_t in <sys/types.h>; the ring's handle holds System V keys.
 * Windows has no System V keys nor the ring; the type only keeps the handle declarable there. */
#if defined(_WIN32)
typedef int key_t;
#elif !defined(__key_t_defined)
typedef __key_t key_t;
#define __key_t_defined
#endif

#include "QVTypes.h"

QV_BEGIN_DECLS

/* The segment header, at offset 0 of the segment, in the machine's byte order. */
typedef struct SMHeaderRec {
    int qsize;           /* size of the data area */
    int reserved1;
    long long read;      /* offset from the segment start of the next byte to read */
    long long write;     /* offset from the segment start of the next byte to write */
    int nowsize;         /* bytes in use, messages with their length prefixes */
    int reserved2;
} SMHeaderRec, *SMHeaderPtr;

typedef struct SMLDesc {
    key_t semkey;
    int semref;
    key_t shmkey;
    int shmref;
    char* shmptr;        /* where the segment is mapped in this process */
    char* start;         /* the data area: shmptr + 32 */
    char* stop;          /* start + qsize */
    int qsize;
    int server;
} SMLDesc, *SMLPtr;

typedef void (*SMLDebgHandler)(char* fmt, ...);

QV_EXPORT SMLPtr SMLStart(int server, int key, int size);
QV_EXPORT int SMLStop(SMLPtr sml, int check);
QV_EXPORT void SMLRemove(int key);
QV_EXPORT int SMLStat(SMLPtr sml, int* nowsize);
/* msglen on success, 0 when the ring has no room or the lock was interrupted, -1 on error. */
QV_EXPORT int SMLWrite(SMLPtr sml, void* msg, int msglen);
/* Takes the oldest message into msg, which holds msgsize bytes: its length on success, 0 when
 * the ring is empty or the lock was interrupted, -1 on error, on a message longer than msgsize
 * (it stays in the ring) and on a ring whose stored length or positions are not sound. */
QV_EXPORT int SMLRead(SMLPtr sml, void* msg, int msgsize);
QV_EXPORT void SMLSetDebug(SMLDebgHandler debgfun);

QV_END_DECLS

#ifdef __cplusplus
/* SMLWrite that, without wait, returns 0 at once when another process holds the ring: for a
 * writer that bounds its own wait. Library-internal. */
int SMLWriteNoWait(SMLPtr sml, void* msg, int msglen, bool wait);
#endif

#endif
