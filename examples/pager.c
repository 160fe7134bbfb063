/* A pager: creates a query on the server, asks for its rows a page at a time to the end, then
 * destroys it. Usage: pager host port user password [query-id] */
#include <stdio.h>
#include <stdlib.h>
#include "QVApi.h"

#define PAGE 10

static long conv = 0;
static unsigned long key = 0, next = 1, rows = 0;
static int opened = 0, done = 0, failed = 0;

static void OnOpen(long id, long result, QVOpenResStruct* res) {
    (void)res;
    if (result != 0) { fprintf(stderr, "open: %s\n", QVGetErrorString(result)); failed = 1; return; }
    conv = id;
    opened = 1;
}

static void OnBroken(long id, QVBrokenTypeEnum type) { (void)id; (void)type; failed = 1; }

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
    printf("query %lu: %lu rows%s\n", key, res->RowNumber, res->ResultSetFollows ? ", rows follow" : "");
    if (!res->ResultSetFollows) QVQueryRows(id, key, 2, next, PAGE, OnRows);
}

static void OnRow(long id, QVQueryNotifyStruct* row) {
    if (row->EOQ) {
        /* The end of the result set: the query stays until it is destroyed. */
        QVQueryDestroy(id, key, 3, OnDestroy);
        return;
    }
    printf("row %lu class %ld%s\n", row->RowNumber, row->ClassID, row->Entity != NULL ? "" : " (no object)");
    rows++;
    if (row->RowNumber >= next + PAGE - 1) {
        next += PAGE;
        QVQueryRows(id, key, 2, next, PAGE, OnRows);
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
    QVRevision rev = {1, 0, 0};
    if (QVInitExt(NULL, NULL) != 0 || QVStart() != 0) return 1;
    if (QVOpenConversationExt(argv[1], (unsigned short)atoi(argv[2]), QVUserTrader, 1, argv[3], argv[4], &rev, 0,
                              OnOpen, OnBroken, 1, NULL, NULL) <= 0 || !RunUntil(&opened))
        return 1;
    if (QVQueryCreate(conv, queryID, 1, 0, NULL, OnCreate, OnRow) != 0) return 1;
    const int ok = RunUntil(&done);
    QVCloseConversation(conv);
    QVShutdown();
    return ok ? 0 : 1;
}
