/* The client header as a C host sees it, against the shared library: the types it names, a
 * context, a hash table and the error names. */
#include <stdio.h>
#include <string.h>

#include "QVApi.h"

static void OnTrace(long eventInfo, char* text) { (void)eventInfo; (void)text; }
static void OnNotify(long conv, unsigned long req, QVEventTypeEnum ev, QVNotifySubscribeResStruct* res) {
    (void)conv; (void)req; (void)ev; (void)res;
}

int main(void) {
    int failures = 0;
    QVTimeStamp ts = {5, 9};
    QVRevision rev = {3, 7, 3};
    QVKeyValue kv;
    QVLibraryTraceProc trace = OnTrace;
    QVNotifySubscribeResProcExt notify = OnNotify;
    QVContext ctx = QVCreateContext();
    QVHashPtr h = QVHashCreate(3, 1, 1);
    char* value = NULL;
    unsigned long other[2] = {5, 10};
    if (sizeof kv.buffer != 256 || rev.Release != 3 || trace == NULL || notify == NULL) failures++;
    if (QVUserView != 4 || QVUserController != 5 || QVUserMasterSlave != 6) failures++;
    if (QVClassInstance != 0 || QVConnectionBroken != 1 || QVClassIdle != 2) failures++;
    if (ctx == NULL || QVSetContextAttribute(ctx, 5, "3") != 0) failures++;
    QVDestroyContext(ctx);
    (void)value;
    if (h == NULL || QVHashAdd(h, "k", &failures) != 0 || QVHashFind(h, "k") != &failures) failures++;
    QVHashDestroy(h);
    if (QVCompareTS(ts, other) != -1) failures++;
    if (strcmp(QVGetErrorString(-24), "QVInvalidArgument") != 0) failures++;
    if (QVInit(NULL) != -39) failures++;
    if (failures != 0) printf("%d failures\n", failures);
    return failures != 0;
}
