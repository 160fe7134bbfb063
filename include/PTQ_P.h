/* Thread-safe message queues: PTQ_P (the module manager's per-thread queue, also offered to
 * host programs) and the older PTQ in list or fixed-ring form. Time-outs are int milliseconds:
 * positive waits at most that long, 0 does not wait, negative waits without limit. */
#ifndef PTQ_P_H
#define PTQ_P_H

#include <pthread.h>
#include <stddef.h>
#include <time.h>

#include "QVTypes.h"

/* Declares two separate queue families, each built around a descriptor with one mutex and a pair
   of condition variables, through which threads hand over messages as pointer and length pairs. An
   open call yields the descriptor that the read, write, count and close calls take, so it comes
   first and close last. Each descriptor also carries its own operations as function pointers, next
   to the counters its statistics call reports. */
QV_BEGIN_DECLS

/* Result codes of the PTQ_P operations. */
#define PTQ_P_OK 0
#define PTQ_P_NULLQUEUE 1
#define PTQ_P_BUSY 2 /* PTQ_PClose: messages still held or threads waiting; the queue stays open */
#define PTQ_P_DUPLICATE 3514

typedef enum PTQ_PSignalTypeEnum {
    /* Plain ordinals, not flag bits: readers | writers is 1, which is PTQ_PSignalForWriters and
       not PTQ_PSignalForBoth, so compare with == and never mask. */
    PTQ_PSignalForReaders = 0,
    PTQ_PSignalForWriters = 1,
    PTQ_PSignalForBoth = 2
} PTQ_PSignalTypeEnum;

typedef struct PTQ_PDesc PTQ_PDesc, *PTQ_PPtr;

/* A node of a PTQ_P queue. */
typedef struct ListDesc {
    struct ListDesc* p_next;
    size_t len;
    void* msg;
    /* The clock restarts at midnight UTC, so a plain difference turns negative for a message held
       across it: written at 86399900 and read at 50 gives -86399850, and adding 86400000 yields
       the 150 ms really spent. */
    long ins_time; /* the millisecond clock at the write */
    struct ListDesc* p_prev;
} ListDesc, *ListPtr;

typedef int (*PTQ_PElemCmpFun)(void* a, size_t alen, void* b, size_t blen);
typedef void (*PTQ_PExtSignalFun)(PTQ_PPtr q, PTQ_PSignalTypeEnum who, int nwoken, void* ud);
typedef int (*flushingPTQ_PProc)(PTQ_PPtr q, void* msg, size_t len, long ud);
typedef int (*PTQ_PWriteFun)(PTQ_PPtr q, void* msg, size_t len, int timeout, int lifo);
typedef int (*PTQ_PReadFun)(PTQ_PPtr q, void** msg, size_t* len, void* buf, int timeout);
typedef int (*PTQ_PPeekFun)(PTQ_PPtr q, const void** msg, size_t* len, void* buf, int timeout);
typedef int (*PTQ_PGetHeadMsgLenFun)(PTQ_PPtr q, size_t* len);

/* The layout is visible to host programs, so inserting or reordering fields shifts the offsets in
   hosts already compiled against it. */
struct PTQ_PDesc {
    PTQ_PReadFun read;
    PTQ_PPeekFun peek;
    PTQ_PWriteFun write;
    PTQ_PGetHeadMsgLenFun get_head_msg_len;
    PTQ_PElemCmpFun elemcmp;
    int copy;
    unsigned int maxelem;
    int nodup;
    unsigned int num_elem_in_queue;
    pthread_mutex_t mutx;
    /* A wait on either condition gives up mutx while asleep and may wake spuriously, so the state
       waited for must be tested again after each wake. */
    pthread_cond_t readok;
    pthread_cond_t writeok;
    ListPtr head;
    ListPtr tail;
    unsigned int num_readers_waiting;
    unsigned int num_writers_waiting;
    PTQ_PExtSignalFun gsigproc;
    PTQ_PSignalTypeEnum gsigtype;
    unsigned long gsig_min_num_waiter;
    void* gsigud;
    unsigned long max_num;
    unsigned long tot_num_write_done;
    unsigned long tot_num_read_done;
    unsigned long num_write_done;
    unsigned long num_read_done;
    long maxTime;
    long minTime;
    double avgTime;
    unsigned long glob_max_num;
    long globMaxTime;
    long globMinTime;
    double globAvgTime;
};

QV_EXPORT PTQ_PPtr PTQ_POpen(unsigned int max, int copy, PTQ_PElemCmpFun cmpfun, int nodup);
/* On PTQ_P_BUSY the descriptor is still live: keep the pointer, empty the queue, let the waiters
   go and close again. */
QV_EXPORT int PTQ_PClose(PTQ_PPtr q);
QV_EXPORT int PTQ_PWrite(PTQ_PPtr q, void* msg, size_t len, int timeout, int lifo);
QV_EXPORT int PTQ_PRead(PTQ_PPtr q, void** msg, size_t* len, void* buf, int timeout);
QV_EXPORT int PTQ_PPeek(PTQ_PPtr q, const void** msg, size_t* len, void* buf, int timeout);
QV_EXPORT int PTQ_PCount(int* num, PTQ_PPtr q);
QV_EXPORT int PTQ_PCountTimeOut(int* num, PTQ_PPtr q, int timeout);
QV_EXPORT int PTQ_PGetHeadMsgLen(PTQ_PPtr q, size_t* len);
QV_EXPORT int PTQ_PFlush(PTQ_PPtr q, flushingPTQ_PProc fp, size_t max_elem_size, long ud);
QV_EXPORT void PTQ_PStatistic(PTQ_PPtr q, unsigned int* numelem, unsigned int* maxnumelem,
                              unsigned int* totnumread, unsigned int* totnumwrite, unsigned int* numread,
                              unsigned int* numwrite, long* maxtime, long* mintime, double* avgtime,
                              unsigned int* globmaxnumelem, long* globmaxtime, long* globmintime,
                              double* globavgtime);
QV_EXPORT void PTQ_PSetSignal(PTQ_PPtr q, PTQ_PExtSignalFun sigproc, PTQ_PSignalTypeEnum stype,
                              int min_num_waiter, void* ud);
QV_EXPORT void PTQ_PVersion(void);
/* pthread_cond_timedwait takes an absolute time with tv_nsec below 1000000000: 1500 ms after 10.7
   s is 12 s and 200000000 ns, not 11 s and 1200000000 ns. */
QV_EXPORT void PTQ_PMakeTimeOut(struct timespec* ts, int timeout);
/* The queue clock: milliseconds since midnight UTC. */
QV_EXPORT long PTQ_PGetMillisecNow(void);

/* The older queue. */
typedef struct PTQListDesc {
    /* With no back link, unlinking the tail node means walking from the head to find the one
       before it. */
    struct PTQListDesc* next;
    int len;
    void* msg;
} PTQListDesc, *PTQListPtr;

typedef struct SlotDesc {
    int len;
    void* msg;
} SlotDesc, *SlotPtr;

typedef struct PTQDesc PTQDesc, *PTQPtr;
typedef int (*PTQReadFun)(PTQPtr q, void** msg, int* len, void* buf, int timeout);
typedef int (*PTQWriteFun)(PTQPtr q, void* msg, int len, int timeout, int lifo);
typedef int (*PTQGetLenFun)(PTQPtr q);
typedef void (*PTQSignalFun)(PTQPtr q);

struct PTQDesc {
    PTQReadFun read;
    PTQWriteFun write;
    PTQGetLenFun getlen;
    int numelem;
    int maxelem;
    int copy;
    pthread_mutex_t mutx;
    pthread_cond_t readok;
    pthread_cond_t writeok;
    PTQListPtr head;
    PTQListPtr tail;
    SlotPtr slots;
    /* In a ring, equal indices can mean empty or full: with 4 slots, four writes from index 0
       bring the tail back to 0. An element count such as numelem tells the two apart. */
    int headidx;
    int tailidx;
    unsigned long numwrite;
    unsigned long numread;
    int readers;
    int writers;
};

QV_EXPORT PTQPtr PTQOpen(int max, int copy);
QV_EXPORT int PTQClose(PTQPtr q);
QV_EXPORT int PTQWrite(PTQPtr q, void* msg, int len, int timeout, int lifo);
QV_EXPORT int PTQRead(PTQPtr q, void** msg, int* len, void* buf, int timeout);
QV_EXPORT int PTQCount(PTQPtr q);
QV_EXPORT int PTQCountTimeOut(PTQPtr q, int timeout);
QV_EXPORT int PTQGetLen(PTQPtr q);
QV_EXPORT void PTQStatistic(PTQPtr q, int* numread, int* numwrite);
/* Takes no queue, unlike PTQ_PSetSignal, and PTQDesc has no field for the procedure; its PTQPtr
   argument is what identifies the queue. */
QV_EXPORT void PTQSetSignal(PTQSignalFun proc);
QV_EXPORT void PTQMakeTimeOut(struct timespec* ts, int timeout);

QV_END_DECLS

#endif
