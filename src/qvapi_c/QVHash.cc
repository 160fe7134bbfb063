// The hash tables, the definition-language parser and the elapsed-time clock under their public
// names: each call goes to the lower layer unchanged.
#include "DTHash.h"
#include "QVApi.h"
#include "SKTime.h"

extern "C" {

// Gives C callers one-line forwards to the DTHash and SK functions, adding no check, lock, trace
// or state of its own, so results, errors and the handling of bad arguments are those of the
// function called.
QVHashPtr QVHashCreate(unsigned long numslot, int keymalloc, int casesens) {
    return DTHashCreate(numslot, keymalloc, casesens);
}

QVHashPtr QVHashCreateEx(unsigned long numslot, int keymalloc, int casesens, int keylen) {
    return DTHashCreateEx(numslot, keymalloc, casesens, keylen);
}

int QVHashDestroy(QVHashPtr table) { return DTHashDestroy(table); }

// The cast only changes the pointer's type: the key's bytes are neither copied nor converted here,
// so they must already have the form the table was created for.
int QVHashAdd(QVHashPtr table, void* key, void* data) { return DTHashAdd(table, static_cast<char*>(key), data); }

int QVHashDel(QVHashPtr table, void* key) { return DTHashDel(table, static_cast<char*>(key)); }

void* QVHashFind(QVHashPtr table, void* key) { return DTHashFind(table, static_cast<char*>(key)); }

int QVHashSetData(QVHashPtr table, void* key, void* data) {
    return DTHashSetData(table, static_cast<char*>(key), data);
}

int QVHashStat(QVHashPtr table, int* numslot, int* numelem, int* numhit, int* collmin, int* collmax,
               unsigned long* memsize, unsigned long* keysize) {
    return DTHashStat(table, numslot, numelem, numhit, collmin, collmax, memsize, keysize);
}

int QVHashEnum(QVHashPtr table, QVHashEnumFun fun, void* ud) { return DTHashEnum(table, fun, ud); }

int QVHashEnumSafe(QVHashPtr table, QVHashEnumFun fun, void* ud) { return DTHashEnumSafe(table, fun, ud); }

int QVHashResize(QVHashPtr table, unsigned long numslot) { return DTHashResize(table, numslot); }

// Takes no table, so the answer alone does not tell which table or call it concerns.
int QVHashGetError(void) { return DTHashGetError(); }

void* QVHashGetNext(QVHashPtr table, void* key) { return DTHashGetNext(table, static_cast<char*>(key)); }

// The parser's result and whatever it reports through parseError reach the caller as they are; a
// null source is not caught here.
SkeletonPtr QVParseD(char* source, int sourceMemory, SKInitFilterProcPtr filterProc, SkeletonPtr SKorg,
                     ParseErrorPtr parseError) {
    return SKParseD(source, sourceMemory, filterProc, SKorg, parseError);
}

unsigned long QVSKGetETimeNow(void) { return SKGetETimeNow(); }

long QVSKDiffETimeDM(unsigned long fromtime, unsigned long totime) { return SKDiffETimeDM(fromtime, totime); }

}  // extern "C"
