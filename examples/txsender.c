/* Transactions from a host: opens a conversation to the gateway given on the command line, sends
 * ordinary transactions from the thread that runs QVRun and fast transactions (class 30014) from a
 * second thread, prints the first results and ends with a summary: the transactions attempted,
 * those the library took, their results and how many the server accepted, and the time from each
 * send to its result callback (p50/p99) on each path.
 * Usage: txsender host port user password [count] */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include "QVApi.h"
#include "SKParse.h"
#include "host.h"
#include "latency.h"

struct FastOrder { long Qty; double Price; };
struct Order { long Qty; double Price; };

static const char kClasses[] =
    "STRUCT Order 9501\n  LONG Qty\n  DOUBLE Price\nENDSTRUCT\n"
    "STRUCT FastOrder 30014\n  LONG Qty\n  DOUBLE Price\nENDSTRUCT\n";

static volatile long gConv = 0;      /* set once the login has completed */
static volatile int gOpenResult = 1; /* 1 while the open is pending */
static int gResults = 0; /* atomic builtins only: two threads read it */
static int gSent = 0;    /* sends the library took (answered 0); atomic builtins only */
static int gAccepted = 0;  /* results with status 0; written by the pumping thread only */

/* Send times by request id: ordinary requests are 0..count-1, fast ones 1000 and up. The result
 * callback runs on the pumping thread; a fast send is stamped on the second thread before it
 * leaves, so the stamp is published with a release store and read with an acquire load. */
#define FAST_BASE 1000
static double gSentAt[2][LATENCY_SAMPLES];
static Latencies gLatency[2]; /* [0] ordinary, [1] fast */

static void OnOpen(long conv, long result, QVOpenResStruct* res) {
    (void)res;
    gOpenResult = (int)result;
    if (result == 0) gConv = conv;
}

static void OnBroken(long conv, QVBrokenTypeEnum type) {
    printf("conversation %ld ended (%d)\n", conv, (int)type);
    gConv = 0;
}

static void OnResult(long conv, unsigned long reqID, QVSendTransactionResStruct* res) {
    const int fast = reqID >= FAST_BASE;
    const unsigned long i = fast ? reqID - FAST_BASE : reqID;
    if (i < LATENCY_SAMPLES) {
        double sent;
        __atomic_load(&gSentAt[fast][i], &sent, __ATOMIC_ACQUIRE);
        AddLatency(&gLatency[fast], NowMicros(CLOCK_MONOTONIC) - sent);
    }
    if (res->TransactionStatus == 0) gAccepted++;
    if (i < 2) /* the first results of each path in full, then only the summary */
        printf("conversation %ld request %lu class %lu: status %d reason %ld id %lu/%lu\n", conv, reqID, res->ClassID,
           (int)res->TransactionStatus, res->MarketReasonCode, res->TransactionID.TimeStamp[0],
           res->TransactionID.TimeStamp[1]);
    __sync_fetch_and_add(&gResults, 1);
}

static int gCount = 3;

/* The second thread: fast transactions, each written straight to the socket while the first
 * thread pumps; the next one goes when the result of the last has come. */
static void* FastSender(void* unused) {
    (void)unused;
    for (int i = 0; i < gCount; i++) {
        QVTransactionID id;
        struct FastOrder o = {i + 1, 100.0 + i};
        int before = __sync_fetch_and_add(&gResults, 0);
        long rc = QVMakeTransactionIDExt(gConv, 30014, &id);
        if (i < LATENCY_SAMPLES) {
            double now = NowMicros(CLOCK_MONOTONIC);
            __atomic_store(&gSentAt[1][i], &now, __ATOMIC_RELEASE);
        }
        if (rc == 0)
            rc = QVSendTransactionExt(gConv, &id, QVEntityADD, 30014, 1, &o, OnResult, 0, NULL, FAST_BASE + i);
        if (rc != 0) {
            printf("fast send %d: %s (%ld)\n", i, QVGetErrorString(rc), rc);
            continue;
        }
        __sync_fetch_and_add(&gSent, 1);
        for (int wait = 0; wait < 50000 && __sync_fetch_and_add(&gResults, 0) == before && gConv != 0; wait++)
            usleep(100); /* this thread never pumps */
    }
    return NULL;
}

/* Pumps until n results have come, the conversation ended or five seconds passed without one. */
static void PumpUntilResults(int n) {
    double last = NowMicros(CLOCK_MONOTONIC);
    for (int seen = 0; __sync_fetch_and_add(&gResults, 0) < n && gConv != 0;) {
        const int now = __sync_fetch_and_add(&gResults, 0);
        if (now != seen) seen = now, last = NowMicros(CLOCK_MONOTONIC);
        else if (NowMicros(CLOCK_MONOTONIC) - last > 5e6) break;
        QVRun();
        QVSelect(0, 10000);
    }
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s host port user password [count]\n", argv[0]);
        return 2;
    }
    if (argc > 5) gCount = atoi(argv[5]);
    if (gCount > FAST_BASE) gCount = FAST_BASE; /* the request ids of the two paths stay apart */
    const unsigned short port = ParsePort(argv[2]);
    if (port == 0) return 2;
    if (QVInitExt(PrintTrace, NULL) != 0) return 1;
    char text[sizeof kClasses];
    memcpy(text, kClasses, sizeof kClasses);
    ParseErrorRec err;
    SkeletonPtr sk = QVParseD(text, 1, NULL, NULL, &err);
    if (sk == NULL || QVExtendClass(sk) != 0 || QVStart() != 0) return 1;
    long conv = OpenConversation(argv[1], port, argv[3], argv[4], OnOpen, OnBroken);
    if (conv == 0) return 1;
    for (int i = 0; i < 1000 && gOpenResult == 1; i++) {
        QVRun();
        QVSelect(0, 10000);
    }
    if (gOpenResult != 0) {
        if (gOpenResult == 1)
            fprintf(stderr, "open: no answer from the gateway\n");
        else
            fprintf(stderr, "open: %s (%d)\n", QVGetErrorString(gOpenResult), gOpenResult);
        return 1;
    }
    /* Ordinary transactions, from this thread, one result at a time. */
    for (int i = 0; i < gCount; i++) {
        QVTransactionID id;
        struct Order o = {i + 1, 50.0 + i};
        long rc = QVMakeTransactionIDExt(conv, 9501, &id);
        if (i < LATENCY_SAMPLES) gSentAt[0][i] = NowMicros(CLOCK_MONOTONIC);
        if (rc == 0) rc = QVSendTransactionExt(conv, &id, QVEntityADD, 9501, 1, &o, OnResult, 0, NULL, (unsigned long)i);
        if (rc != 0) printf("send %d: %s (%ld)\n", i, QVGetErrorString(rc), rc);
        else __sync_fetch_and_add(&gSent, 1);
        PumpUntilResults(i + 1);
    }
    /* Fast transactions from a second thread while this one pumps. */
    pthread_t fast;
    pthread_create(&fast, NULL, FastSender, NULL);
    PumpUntilResults(2 * gCount);
    pthread_join(fast, NULL);
    printf("%d results\n", gResults);
    QVCloseConversation(conv);
    QVShutdown();
    /* Attempted, taken by the library (a send that answered an error has no result to wait for),
     * and the results, of which those the server accepted. */
    printf("txsender: %d transactions attempted, %d sent, %d results (%d accepted)\n", 2 * gCount, gSent, gResults,
           gAccepted);
    const char* path[2] = {"ordinary, pumping thread", "fast, second thread"};
    for (int k = 0; k < 2; k++)
        printf("  %-25s %4d results, send to result p50 %.0f us, p99 %.0f us\n", path[k], gLatency[k].n,
               Percentile(&gLatency[k], 50), Percentile(&gLatency[k], 99));
    return gResults == 2 * gCount ? 0 : 1;
}
