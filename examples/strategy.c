/* A host of three threads, as trading hosts are built: the main thread pumps (QVRun, and a wait in
 * QVSelectExt on a pipe and the conversation's socket), a strategy thread subscribes to the quote
 * class, sends ordinary transactions and closes the conversation, and a fast thread sends the
 * fast classes 30014 and 30016 straight to the socket. The strategy thread never calls the library
 * itself: the pump is free only between the pumping thread's own calls, so its calls would be
 * refused (QVPumpHeldError) most of the time. It puts each call in a queue and writes a byte to
 * the pipe; the pumping thread wakes, runs what is queued after its pass and hands back each
 * call's code. Every send gets one outcome, printed: its result (status), or the code its send
 * answered. Usage: strategy host port user password [sends per thread] */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include "QVApi.h"
#include "SKParse.h"
#include "host.h"
#include "quote.h"

#define ORDER_CLASS 9501
#define MAX_SENDS 1000
struct Order { long Qty; double Price; };

static const char kOrderClasses[] =
    "STRUCT Order 9501\n  LONG Qty\n  DOUBLE Price\nENDSTRUCT\n"
    "STRUCT FastOrder 30014\n  LONG Qty\n  DOUBLE Price\nENDSTRUCT\n"
    "STRUCT FastOrder2 30016\n  LONG Qty\n  DOUBLE Price\nENDSTRUCT\n";

/* ---- The queue: calls another thread hands to the pumping thread ---------------------------- */

enum CallKind { CALL_SUBSCRIBE, CALL_SEND, CALL_CLOSE };
struct Call {
    enum CallKind kind;
    int index;      /* the send's number */
    long rc;        /* the call's code, once done */
    int done;
    struct Call* next;
};
static pthread_mutex_t gQueueLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gCallDone = PTHREAD_COND_INITIALIZER;
static struct Call* gHead = NULL;
static struct Call** gTail = &gHead;
static int gWake[2]; /* the pipe: [1] written by the strategy thread, [0] watched by the pump */

/* Any thread: queues the call and wakes the pump. */
static void Hand(struct Call* c) {
    pthread_mutex_lock(&gQueueLock);
    c->done = 0;
    c->next = NULL;
    *gTail = c;
    gTail = &c->next;
    pthread_mutex_unlock(&gQueueLock);
    (void)!write(gWake[1], "x", 1); /* a full pipe already holds a wake */
}

/* Any thread: waits until the pump has run the call; its code. */
static long Await(struct Call* c) {
    pthread_mutex_lock(&gQueueLock);
    while (!c->done) pthread_cond_wait(&gCallDone, &gQueueLock);
    pthread_mutex_unlock(&gQueueLock);
    return c->rc;
}

/* ---- What each thread counts ---------------------------------------------------------------- */

static long gConv = 0;                 /* written by the pump; read by the others through atomics */
static long gOpening = 0;              /* the conversation last opened, from its open on; the pump's */
static int gOpenResult = 1;            /* 1 while the open is pending; the pump's */
static int gClosed = 0;                /* the pump's */
static long gObjects = 0;              /* subscription objects seen; the pump's */
/* Outcomes per send: [0] the strategy's, [1] the fast thread's. Set once each, on the thread that
 * learns it (the pump for a result, the sender for a failed send). */
static int gOutcomes[2][MAX_SENDS];
static int gAccepted[2], gCount = 50, gFastDone = 0, gStrategyDone = 0;
#define FAST_BASE MAX_SENDS

static long Conv(void) { return __atomic_load_n(&gConv, __ATOMIC_ACQUIRE); }

static void Outcome(int path, int i, const char* what, long code) {
    const char* name[2] = {"strategy", "fast"};
    const int times = __atomic_add_fetch(&gOutcomes[path][i], 1, __ATOMIC_ACQ_REL);
    printf("%s send %d: %s %ld%s\n", name[path], i, what, code, times > 1 ? " (AGAIN)" : "");
}

static void OnOpen(long conv, long result, QVOpenResStruct* res) {
    (void)res;
    gOpenResult = (int)result;
    if (result == 0) __atomic_store_n(&gConv, conv, __ATOMIC_RELEASE);
}

static void OnBroken(long conv, QVBrokenTypeEnum type) {
    printf("conversation %ld ended (%d)\n", conv, (int)type);
    __atomic_store_n(&gConv, 0, __ATOMIC_RELEASE);
    gClosed = 1;
}

static void OnResult(long conv, unsigned long reqID, QVSendTransactionResStruct* res) {
    (void)conv;
    const int fast = reqID >= FAST_BASE;
    if (res->TransactionStatus == 0) __atomic_add_fetch(&gAccepted[fast], 1, __ATOMIC_RELAXED);
    Outcome(fast, (int)(reqID % FAST_BASE), "result, status", (long)res->TransactionStatus);
}

static void OnSubscribe(long conv, unsigned long req, long result, QVSubscribeResStruct* res) {
    (void)conv, (void)req;
    if (res->SubscribeStatus == QVSubscribeStart) printf("subscription started: %s\n", QVGetErrorString(result));
}

static void OnNotify(long conv, unsigned long req, QVEventTypeEnum event, QVNotifySubscribeResStruct* res) {
    (void)conv, (void)req;
    if (event == QVClassInstance && res->MarketObject != NULL) __atomic_add_fetch(&gObjects, 1, __ATOMIC_RELAXED);
    if (event == QVConnectionBroken) printf("subscription ended with its conversation\n");
}

/* ---- The pumping thread -------------------------------------------------------------------- */

/* Runs one queued call on the pumping thread. */
static long Run(const struct Call* c) {
    const long conv = Conv();
    switch (c->kind) {
    case CALL_SUBSCRIBE:
        return QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVFlowAll, QUOTE_CLASS, 0, NULL, QVQueryAll,
                                        0, NULL, NULL, OnSubscribe, OnNotify, 1, 0, NULL);
    case CALL_SEND: {
        QVTransactionID id;
        struct Order o = {c->index + 1, 50.0 + c->index};
        long rc = QVMakeTransactionIDExt(conv, ORDER_CLASS, &id);
        if (rc == 0)
            rc = QVSendTransactionExt(conv, &id, QVEntityADD, ORDER_CLASS, 1, &o, OnResult, 0, NULL,
                                      (unsigned long)c->index);
        if (rc != 0) Outcome(0, c->index, "not sent, code", rc);
        return rc;
    }
    case CALL_CLOSE:
        return QVCloseConversation(conv);
    }
    return QVInvalidArgument;
}

/* After each pass: every call queued so far, in order, each answered. */
static void RunQueued(void) {
    pthread_mutex_lock(&gQueueLock);
    struct Call* c = gHead;
    gHead = NULL;
    gTail = &gHead;
    pthread_mutex_unlock(&gQueueLock);
    while (c != NULL) {
        struct Call* next = c->next; /* the caller may reuse c once it is done */
        const long rc = Run(c);
        pthread_mutex_lock(&gQueueLock);
        c->rc = rc;
        c->done = 1;
        pthread_cond_broadcast(&gCallDone);
        pthread_mutex_unlock(&gQueueLock);
        c = next;
    }
}

/* One turn of the pump: a pass, the queued calls, then a wait that ends on a wake, on what the
 * conversation's socket brings, or after 200 ms. QVSelectExt watches only what it is given: the
 * socket is added here, taken again each turn and watched from the open on, so that each step of
 * a login (a reopen's too) wakes the wait at once; an ended conversation has none (-15). While
 * the open is pending, or a pass left messages undelivered, the wait is short. */
static void Pump(void) {
    QVRun();
    RunQueued();
    unsigned int r[3] = {0};
    const long conv = Conv();
    const long sock = gOpening != 0 ? QVGetConversationSocket(gOpening) : -1;
    r[++r[0]] = (unsigned int)gWake[0];
    if (sock >= 0) r[++r[0]] = (unsigned int)sock;
    const int busy = gOpenResult == 1 || (conv != 0 && QVGetQueueSize(conv, NULL, NULL) > 0);
    QVSelectExt(r, NULL, NULL, 0, busy ? 1000 : 200000);
    char drain[64];
    while (read(gWake[0], drain, sizeof drain) > 0) {
    }
}

/* ---- The strategy thread: every call through the queue ------------------------------------- */

static struct Call gSends[MAX_SENDS];

static void* Strategy(void* unused) {
    (void)unused;
    struct Call sub = {CALL_SUBSCRIBE, 0, 0, 0, NULL};
    Hand(&sub);
    const long subscription = Await(&sub);
    printf("strategy: subscribe answered %ld\n", subscription);
    /* A few objects of the image, then the orders: all handed over at once, each answered. */
    for (int i = 0; i < 500 && __atomic_load_n(&gObjects, __ATOMIC_RELAXED) < 100; i++) usleep(10000);
    for (int i = 0; i < gCount; i++) {
        gSends[i] = (struct Call){CALL_SEND, i, 0, 0, NULL};
        Hand(&gSends[i]);
    }
    int sent = 0;
    for (int i = 0; i < gCount; i++) sent += Await(&gSends[i]) == 0;
    printf("strategy: %d of %d sends taken by the library\n", sent, gCount);
    /* Closes once every send of both threads has its outcome (or ten seconds have passed). */
    for (int i = 0; i < 1000; i++) {
        int missing = !__atomic_load_n(&gFastDone, __ATOMIC_ACQUIRE);
        for (int k = 0; k < 2 * gCount && !missing; k++)
            missing = __atomic_load_n(&gOutcomes[k / gCount][k % gCount], __ATOMIC_ACQUIRE) == 0;
        if (!missing) break;
        usleep(10000);
    }
    struct Call close = {CALL_CLOSE, 0, 0, 0, NULL};
    Hand(&close);
    printf("strategy: close answered %ld\n", Await(&close));
    __atomic_store_n(&gStrategyDone, 1, __ATOMIC_RELEASE);
    return NULL;
}

/* ---- The fast thread: the fast classes, straight to the socket ----------------------------- */

static void* Fast(void* unused) {
    (void)unused;
    for (int i = 0; i < gCount; i++) {
        const unsigned long cls = i % 2 == 0 ? 30014 : 30016;
        struct Order o = {i + 1, 100.0 + i};
        QVTransactionID id;
        const long conv = Conv();
        long rc = QVMakeTransactionIDExt(conv, cls, &id);
        if (rc == 0) rc = QVSendTransactionExt(conv, &id, QVEntityADD, cls, 1, &o, OnResult, 0, NULL, FAST_BASE + i);
        if (rc != 0) Outcome(1, i, "not sent, code", rc);
        usleep(1000);
    }
    __atomic_store_n(&gFastDone, 1, __ATOMIC_RELEASE);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s host port user password [sends per thread]\n", argv[0]);
        return 2;
    }
    if (argc > 5) gCount = atoi(argv[5]);
    if (gCount < 1 || gCount > MAX_SENDS) gCount = 50;
    const unsigned short port = ParsePort(argv[2]);
    if (port == 0) return 2;
    if (pipe(gWake) != 0) return 1;
    fcntl(gWake[0], F_SETFL, O_NONBLOCK);
    fcntl(gWake[1], F_SETFL, O_NONBLOCK);
    if (QVInitExt(PrintTrace, NULL) != 0 || JoinQuoteClass() != 0) return 1;
    char text[sizeof kOrderClasses];
    memcpy(text, kOrderClasses, sizeof kOrderClasses);
    ParseErrorRec err;
    SkeletonPtr sk = QVParseD(text, 1, NULL, NULL, &err);
    if (sk == NULL || QVExtendClass(sk) != 0 || QVStart() != 0) return 1;
    gOpenResult = 1; /* pending until the open callback says */
    gOpening = OpenConversation(argv[1], port, argv[3], argv[4], OnOpen, OnBroken);
    if (gOpening == 0) return 1;
    for (int i = 0; i < 5000 && gOpenResult == 1; i++) Pump();
    if (gOpenResult != 0) {
        fprintf(stderr, "open: %s\n", gOpenResult == 1 ? "no answer from the gateway" : QVGetErrorString(gOpenResult));
        return 1;
    }
    pthread_t strategy, fast;
    pthread_create(&strategy, NULL, Strategy, NULL);
    pthread_create(&fast, NULL, Fast, NULL);
    /* Pumps until the strategy has closed; at most a minute. */
    for (int i = 0; i < 60000 && !(gClosed && __atomic_load_n(&gStrategyDone, __ATOMIC_ACQUIRE)); i++) Pump();
    pthread_join(fast, NULL);
    pthread_join(strategy, NULL);
    QVShutdown();
    int missing = 0, again = 0;
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < gCount; i++) {
            missing += gOutcomes[k][i] == 0;
            again += gOutcomes[k][i] > 1;
        }
    printf("strategy: %d sends through the pump (%d accepted), %d fast sends (%d accepted), %ld subscription objects; "
           "%d without an outcome, %d with more than one\n",
           gCount, gAccepted[0], gCount, gAccepted[1], gObjects, missing, again);
    return missing == 0 && again == 0 && gClosed ? 0 : 1;
}
