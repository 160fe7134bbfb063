/* The client header as a C host sees it, against the shared library: the types it names, a
 * context, a hash table, and the error codes' constants with their names. */
#include <stdio.h>
#include <string.h>

#include "QVApi.h"

/* Every error code by its constant and the name QVGetErrorString gives it: the constant's own
 * spelling, "QVERROR" for the four codes that have no name. */
#define NAMED(code) {code, #code}
static const struct {
    long code;
    const char* name;
} kCodes[] = {
    NAMED(QVDoubleInitError), NAMED(QVInternalError), NAMED(QVInitError), NAMED(QVCloseError),
    NAMED(QVInvalidIPAddress), NAMED(QVInvalidIPPort), NAMED(QVNoServer), NAMED(QVTransportError),
    NAMED(QVInvalidUserType), NAMED(QVInvalidUserName), NAMED(QVInvalidPassword), NAMED(QVInvalidRevision),
    NAMED(QVInvalidCID), NAMED(QVAlreadyLog), NAMED(QVInvalidConvIdError), NAMED(QVGenericError),
    NAMED(QVInvalidSubscribeTypeError), NAMED(QVInvalidClassIDError), NAMED(QVDoubleSubscription),
    NAMED(QVNoSubscribedClassError), NAMED(QVMemoryFullError), NAMED(QVInvalidServerStatus),
    NAMED(QVInvalidArgument), NAMED(QVUnresolvedService), NAMED(QVInvalidMask), NAMED(QVExceedSession),
    NAMED(QVInvalidProfile), NAMED(QVInvalidFilter), NAMED(QVAccountNotActive), NAMED(QVTooManyTradersConnected),
    NAMED(QVPasswordExpired), NAMED(QVNotPrivilegeChangePassword), NAMED(QVNewPasswordRepeated),
    NAMED(QVInsufficientNewPasswordLength), NAMED(QVInvalidNewPasswordCharacters), NAMED(QVNewPasswordTooMuchEasy),
    {QVInvalidVoskConv, "QVERROR"}, {QVSupersededError, "QVERROR"}, {QVMalformedObject, "QVERROR"},
    {QVPumpHeldError, "QVERROR"},
};

/* Each code from -1 to -41 but -21 has exactly one constant, named as QVGetErrorString names it. */
static int CheckErrorCodes(void) {
    int failures = 0;
    for (long code = -1; code >= -41; code--) {
        int found = 0;
        for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; i++) {
            if (kCodes[i].code != code) continue;
            found++;
            if (strcmp(QVGetErrorString(code), kCodes[i].name) != 0) {
                printf("code %ld: constant %s, named %s\n", code, kCodes[i].name, QVGetErrorString(code));
                failures++;
            }
        }
        if (found != (code == -21 ? 0 : 1)) {
            printf("code %ld: %d constants\n", code, found);
            failures++;
        }
    }
    return failures;
}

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
    if (QVInit(NULL) != QVSupersededError) failures++;
    failures += CheckErrorCodes();
    if (failures != 0) printf("%d failures\n", failures);
    return failures != 0;
}
