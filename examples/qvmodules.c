/* Two modules of one host thread joined by the module manager: a pricer that owns a class of
 * quotes and a desk that listens to it. The desk calls the pricer with a quote; the pricer's
 * action runs, then the desk's class handler sees the quote the pricer returned. */
#include <stdio.h>
#include <string.h>

#include "MLAdapters.h"
#include "MLHooks.h"
#include "SKParse.h"

enum { kPricer = 3, kDesk = 65030, kQuote = 7 };

struct Quote {
    char Symbol[12];
    int Bid;
    int Ask;
};

static SkeletonPtr dictionary;
static int handled;

static long Step(long module, long step) {
    printf("  %s enters %s\n", MLGetModuleName(module), MLDecodeStep((MLStep)step));
    return 0;
}

/* The pricer narrows every quote it is given to a one-tick spread. */
static long Price(long me, long caller, EntityAction action, long cls, void* entity, long key, LTUD* p1, LTUD* p2) {
    struct Quote* q = (struct Quote*)entity;
    (void)me, (void)action, (void)cls, (void)key, (void)p1, (void)p2;
    printf("  pricer: %s %d/%d from %s\n", q->Symbol, q->Bid, q->Ask, MLGetModuleName(caller));
    q->Ask = q->Bid + 1;
    return 0;
}

static long OnQuote(long me, long other, EntityAction action, long cls, void* entity, long key, LTUD* p1, LTUD* p2) {
    const struct Quote* q = (const struct Quote*)entity;
    (void)action, (void)key, (void)p1, (void)p2;
    printf("  %s sees class %ld of %s: %s %d/%d\n", MLGetModuleName(me), cls, MLGetModuleName(other), q->Symbol,
           q->Bid, q->Ask);
    ++handled;
    return 0;
}

int main(void) {
    char text[] = "STRUCT Quote 7\n  CHAR Symbol[12]\n  INT Bid\n  INT Ask\nENDSTRUCT\n";
    ParseErrorRec err;
    struct Quote q = {"UCG", 3120, 3125};
    dictionary = SKParseD(text, 1, NULL, NULL, &err);
    if (dictionary == NULL) return 1;

    MLInit();
    if (MLRegisterModuleExt(kPricer, (char*)"Pricer", &dictionary, Step, Price, NULL, NULL, NULL) != kPricer ||
        MLRegisterModuleExt(kDesk, (char*)"Desk", &dictionary, Step, NULL, NULL, NULL, NULL) != kDesk)
        return 1;
    printf("start:\n");
    if (MLInitModule() != 0) return 1;
    MLSetModuleHandler(kDesk, kPricer, kQuote, OnQuote);
    printf("call:\n");
    printf("  result %ld\n", MLCallModule(kDesk, kPricer, EntityADD, kQuote, &q, 0));
    printf("stop:\n");
    MLStopModule();
    return handled == 1 && q.Ask == q.Bid + 1 ? 0 : 1;
}
