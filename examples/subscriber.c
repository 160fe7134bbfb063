/* A market-data subscriber: joins a quote class, opens a conversation, subscribes to the class
 * with a field mask and the changed-fields flow, keeps a local copy of each object and applies
 * every change to it with QVUpdateMarketObject, then stops the subscription and closes. Ends with a
 * summary: the image's size and time, the updates applied and, when the gateway stamps its
 * messages with the time it sent them, the delay from that stamp to the callback (p50/p99).
 * Usage: subscriber host port user password [objects to receive, image and updates together] */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "QVApi.h"
#include "host.h"
#include "latency.h"
#include "quote.h"

static long conv = 0, subscription = 0, wanted = 10, seen = 0;
static int opened = 0, stopped = 0, failed = 0;
#define MAX_QUOTES 4096
static struct Quote quotes[MAX_QUOTES]; /* the local copy, one entry per instrument */
static int nquotes = 0;
static long images = 0, updates = 0;
static double subscribed_at = 0, image_ms = 0;
static Latencies delays;

/* The local copy of the instrument whose code the object carries (added when new). */
static struct Quote* Find(const char* code) {
    for (int i = 0; i < nquotes; i++)
        if (strncmp(quotes[i].Code, code, sizeof quotes[i].Code) == 0) return &quotes[i];
    if (nquotes == MAX_QUOTES) return NULL;
    memcpy(quotes[nquotes].Code, code, sizeof quotes[nquotes].Code);
    return &quotes[nquotes++];
}

static void OnOpen(long id, long result, QVOpenResStruct* res) {
    (void)res;
    if (result != 0) { fprintf(stderr, "open: %s (%ld)\n", QVGetErrorString(result), result); failed = 1; return; }
    conv = id;
    opened = 1;
}

static void OnBroken(long id, QVBrokenTypeEnum type) {
    if (type == QVConnectionLost) fprintf(stderr, "conversation %ld: connection lost\n", id);
    failed = 1;
}

static void OnSubscribe(long id, unsigned long req, long result, QVSubscribeResStruct* res) {
    (void)id, (void)req;
    printf("%s %s\n", res->SubscribeStatus == QVSubscribeStart ? "started" : "stopped", QVGetErrorString(result));
    if (result != 0 && res->SubscribeStatus == QVSubscribeStart) failed = 1;
    if (res->SubscribeStatus == QVSubscribeStop) stopped = 1;
}

static void OnNotify(long id, unsigned long req, QVEventTypeEnum event, QVNotifySubscribeResStruct* res) {
    (void)id, (void)req;
    if (event == QVClassIdle) {
        image_ms = (NowMicros(CLOCK_MONOTONIC) - subscribed_at) / 1e3;
        printf("image complete: %ld instruments in %.1f ms\n", images, image_ms);
        return;
    }
    if (event != QVClassInstance || res->MarketObject == NULL) return;
    /* The updates' delay: seconds and microseconds of the gateway's clock when it sent. */
    if (res->TimeStamp[0] != 0 && res->EntityAction != QVEntityADD)
        AddLatency(&delays, NowMicros(CLOCK_REALTIME) - (res->TimeStamp[0] * 1e6 + res->TimeStamp[1]));
    struct Quote* local = Find(((const struct Quote*)res->MarketObject)->Code);
    if (local == NULL) return;
    /* The first two of the image and of the updates in full, then only the summary. */
    const int shown = (res->EntityAction == QVEntityADD ? images : updates) < 2;
    if (res->DiffMask != NULL) {
        /* Only the changed fields came: apply them to the copy. */
        QVUpdateMarketObject((char*)local, (char*)res->MarketObject, res->DiffMask);
        if (shown)
            printf("change:%s%s%s\n", QVIsFieldChanged(offsetof(struct Quote, Bid), res->DiffMask) == 1 ? " Bid" : "",
                   QVIsFieldChanged(offsetof(struct Quote, Ask), res->DiffMask) == 1 ? " Ask" : "",
                   QVIsFieldChanged(offsetof(struct Quote, Qty), res->DiffMask) == 1 ? " Qty" : "");
    } else {
        memcpy(local, res->MarketObject, sizeof *local);
    }
    if (shown)
        printf("%s %s bid %lu ask %lu qty %lu%s\n", res->EntityAction == QVEntityADD ? "add" : "update", local->Code,
               local->Bid, local->Ask, local->Qty, res->IsMasked ? " (masked)" : "");
    if (res->EntityAction == QVEntityADD) images++;
    else updates++;
    seen++;
}

static int RunUntil(int* flag) {
    for (int i = 0; i < 20000 && !*flag && !failed; i++) {
        QVRun();
        QVSelect(0, 1000);
    }
    return *flag && !failed;
}

int main(int argc, char** argv) {
    if (argc < 5) { fprintf(stderr, "usage: subscriber host port user password [updates]\n"); return 2; }
    if (argc > 5) wanted = atol(argv[5]);
    const unsigned short port = ParsePort(argv[2]);
    if (port == 0) return 2;
    if (QVInitExt(PrintTrace, NULL) != 0 || JoinQuoteClass() != 0 || QVStart() != 0) return 1;
    if (OpenConversation(argv[1], port, argv[3], argv[4], OnOpen, OnBroken) == 0) return 1;
    if (!RunUntil(&opened)) {
        if (!failed) fprintf(stderr, "open: no answer from the gateway\n");
        return 1;
    }
    /* A new mask leaves every field out; the fields added travel. Every field but Note. */
    QVMask mask = QVCreateMask(QUOTE_CLASS);
    QVAddFieldToMask(mask, "Code");
    QVAddFieldToMask(mask, "Bid");
    QVAddFieldToMask(mask, "Ask");
    QVAddFieldToMask(mask, "Qty");
    subscribed_at = NowMicros(CLOCK_MONOTONIC);
    subscription = QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVDiffMaskedFlowAll, QUOTE_CLASS, 0, NULL,
                                            QVQueryAll, 0, NULL, NULL, OnSubscribe, OnNotify, 1, 0, mask);
    QVDestroyMask(mask);
    if (subscription <= 0) { fprintf(stderr, "subscribe: %s\n", QVGetErrorString(subscription)); return 1; }
    int enough = 0;
    for (int i = 0; i < 20000 && !failed && !enough; i++) {
        QVRun();
        QVSelect(0, 1000);
        enough = seen >= wanted;
    }
    if (QVStopSubscribeClass(conv, QUOTE_CLASS, subscription) != 0 || !RunUntil(&stopped)) return 1;
    QVCloseConversation(conv);
    QVShutdown();
    printf("subscriber: %ld image objects, %ld updates applied to %d instruments", images, updates, nquotes);
    if (delays.n > 0)
        printf("; update delay, gateway stamp to callback, p50 %.0f us, p99 %.0f us", Percentile(&delays, 50), Percentile(&delays, 99));
    printf("\n");
    return enough ? 0 : 1;
}
