/* The library beside a host whose own globals carry names the library exports (HostGlobals.c):
 * the library must keep using its own table and functions and never write into the host's. A
 * setting the host is meant to write (SKNDEC) stays shared: the library reads the host's write,
 * also when the host's copy of it was made by a copy relocation. */
#include <stdio.h>
#include <string.h>

#include "ModuleManager.h"
#include "SKField.h"
#include "SKParse.h"

int HostTableUntouched(void);

static int sawLibraryStepText;
static void Capture(char* text) {
    if (strstr(text, "CallAllInit : step (6 START)") != NULL) sawLibraryStepText = 1;
}

int main(void) {
    char text[] = "STRUCT Pair 5\n  SHORT a\n  DOUBLE b\nENDSTRUCT\n";
    ParseErrorRec err;
    SkeletonPtr sk;
    ObjPtr obj;
    int failures = 0;

    setAS(); /* the library refills its own table */
    if (!HostTableUntouched()) {
        printf("the library wrote into the host's AS\n");
        ++failures;
    }
    sk = SKParseD(text, 1, NULL, NULL, &err);
    obj = sk ? SKFindObj(sk, NULL, 5) : NULL;
    if (obj == NULL || obj->ObjSize != 16) {
        printf("the library laid out a class with the host's AS: size %ld\n", obj ? (long)obj->ObjSize : -1L);
        ++failures;
    }
    {
        double price = 1.23456;
        char out[32];
        SKNDEC = 2;
        SKKeySeg2String(out, sizeof out, (char*)&price, sizeof price, TypeDOUBLE, NULL);
        if (strcmp(out, "1.23") != 0) {
            printf("the library did not see the host's SKNDEC: %s\n", out);
            ++failures;
        }
        SKNDEC = 0;
    }
    MLInit();
    MLSetDebugProc(Capture);
    MLStart(3);
    if (!sawLibraryStepText) {
        printf("the library called the host's MLDecodeStep\n");
        ++failures;
    }
    if (sk) _SKDestroySkeleton(sk);
    return failures == 0 ? 0 : 1;
}
