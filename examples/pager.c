/* A pager: creates a query of the quote class on the server, asks for its rows a page at a time
 * to the end, then destroys it. Each row carries a quote object; the first rows are printed.
 * Ends with a summary: rows and pages received, the rows that carried a quote, and the time from
 * each page request to the page's last row (p50/p99).
 * Usage: pager host port user password [query-id] */
#include <stdio.h>
#include <stdlib.h>
#include "QVApi.h"
#include "host.h"
#include "latency.h"
#include "quote.h"

#define PAGE 100

static long conv = 0;
static unsigned long key = 0, next = 1, rows = 0, quotes = 0, total = 0;
static int opened = 0, done = 0, failed = 0;
static void OnRows(long id, unsigned long req, unsigned long queryKey, QVQueryRowsEnum result);
static double asked_at = 0, created_at = 0;
static Latencies pages;

/* Asks for the page that starts at row `next`. */
static void AskPage(long id) {
    asked_at = NowMicros(CLOCK_MONOTONIC);
    QVQueryRows(id, key, 2, next, PAGE, OnRows);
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

static void OnRows(long id, unsigned long req, unsigned long queryKey, QVQueryRowsEnum result) {
    (void)id, (void)req, (void)queryKey;
    if (result != QVQueryRowsOK) { fprintf(stderr, "page refused: %d\n", (int)result); failed = 1; }
}

static void OnDestroy(long id, unsigned long req, unsigned long queryKey, QVQueryDestroyEnum result) {
    (void)id, (void)req;
    printf("query %lu destroyed (%d) after %lu rows\n", queryKey, (int)result, rows);
    done = 1;
}

static void OnCreate(long id, unsigned long req, QVQueryCreateResStruct* res) {
    (void)req;
    if (res->Result != QVQueryOK) { fprintf(stderr, "query refused: %d\n", (int)res->Result); failed = 1; return; }
    key = res->QueryKey;
    total = res->RowNumber;
    printf("query %lu: %lu rows%s\n", key, res->RowNumber, res->ResultSetFollows ? ", rows follow" : "");
    if (!res->ResultSetFollows) AskPage(id);
    else asked_at = created_at;
}

static void OnRow(long id, QVQueryNotifyStruct* row) {
    if (row->EOQ) {
        /* The end of the result set: the query stays until it is destroyed. */
        QVQueryDestroy(id, key, 3, OnDestroy);
        return;
    }
    const struct Quote* q = row->ClassID == QUOTE_CLASS ? (const struct Quote*)row->Entity : NULL;
    if (rows < 3) { /* the first rows in full, then only the summary */
        if (q != NULL)
            printf("row %lu: %.11s bid %lu ask %lu qty %lu\n", row->RowNumber, q->Code, q->Bid, q->Ask, q->Qty);
        else
            printf("row %lu class %ld (no quote)\n", row->RowNumber, row->ClassID);
    }
    if (q != NULL) quotes++;
    rows++;
    if (row->RowNumber >= next + PAGE - 1) {
        AddLatency(&pages, NowMicros(CLOCK_MONOTONIC) - asked_at);
        next += PAGE;
        if (total == 0 || next <= total) AskPage(id); /* else the end of the result set comes next */
    }
}

static int RunUntil(int* flag) {
    for (int i = 0; i < 20000 && !*flag && !failed; i++) {
        QVRun();
        QVSelect(0, 1000);
    }
    return *flag && !failed;
}

int main(int argc, char** argv) {
    if (argc < 5) { fprintf(stderr, "usage: pager host port user password [query-id]\n"); return 2; }
    unsigned long queryID = argc > 5 ? strtoul(argv[5], NULL, 10) : 1;
    const unsigned short port = ParsePort(argv[2]);
    if (port == 0) return 2;
    if (QVInitExt(PrintTrace, NULL) != 0 || JoinQuoteClass() != 0 || QVStart() != 0) return 1;
    if (OpenConversation(argv[1], port, argv[3], argv[4], OnOpen, OnBroken) == 0) return 1;
    if (!RunUntil(&opened)) {
        if (!failed) fprintf(stderr, "open: no answer from the gateway\n");
        return 1;
    }
    created_at = NowMicros(CLOCK_MONOTONIC);
    if (QVQueryCreate(conv, queryID, 1, QUOTE_CLASS, NULL, OnCreate, OnRow) != 0) return 1;
    const int ok = RunUntil(&done);
    const double total_ms = (NowMicros(CLOCK_MONOTONIC) - created_at) / 1e3;
    QVCloseConversation(conv);
    QVShutdown();
    printf("pager: %lu rows (%lu with a quote) in %d full pages of %d, %.1f ms in all; page request to last row "
           "p50 %.0f us, p99 %.0f us\n",
           rows, quotes, pages.n, PAGE, total_ms, Percentile(&pages, 50), Percentile(&pages, 99));
    return ok && quotes == rows ? 0 : 1;
}
