/* A small host program of the library: registers its own version banner, lists the
 * version registry, keeps a few symbols in a list and in a hash table, and walks both.
 * Written in plain C to show that the public headers serve C callers. */
#include <stdio.h>
#include <string.h>

#include "DTHash.h"
#include "DTList.h"
#include "LVersion.h"

struct Quote {
    char symbol[16];
    long bid;
    long ask;
};

static char demoBanner[] = LV_BANNER("PRG", "qvdemo", 1, 0, 0, 1, "14/12/2026");

static int PrintPair(DTHashPtr h, char* key, void* data, void* ud) {
    const struct Quote* q = (const struct Quote*)data;
    int* count = (int*)ud;
    (void)h;
    printf("  %-6s bid %ld ask %ld\n", key, q->bid, q->ask);
    ++*count;
    return 0;
}

static DTBYTE SymbolIs(void* elemdata, void* searchdata) {
    return strcmp(((const struct Quote*)elemdata)->symbol, (const char*)searchdata) == 0;
}

int main(void) {
    static const struct Quote quotes[] = {
        {"ENI", 1402, 1404}, {"ISP", 251, 252}, {"UCG", 3120, 3125}, {"STLA", 1688, 1690}, {"G", 2571, 2573},
    };
    const size_t count = sizeof quotes / sizeof quotes[0];
    unsigned long major = 0, minor = 0, release = 0, develop = 0, packed = 0, date = 0;
    char** table;
    DTLPtr list = NULL;
    DTLPtr elem;
    DTHashPtr hash;
    size_t i;
    int visited = 0;
    int numslot = 0, numelem = 0, numhit = 0, collmin = 0, collmax = 0;
    unsigned long memsize = 0, keysize = 0;

    /* Version registry. */
    table = LVRegister(demoBanner);
    printf("version registry:\n");
    for (i = 0; table[i] != NULL; ++i) printf("  [%zu] %s\n", i, table[i]);
    if (LVGetApplicationVersion(&major, &minor, &release, &develop, &packed) != NULL) {
        LVGetReleaseDate(&date);
        printf("application %lu.%lu.%lu develop %lu (packed 0x%06lx), released %lu\n", major, minor, release, develop,
               packed, date);
    }

    /* A list of quotes: each element keeps its own copy. */
    for (i = 0; i < count; ++i) {
        if (DTAppendList(&list, (void*)&quotes[i], (DTDWORD)sizeof quotes[i], (DTDWORD)i) == NULL) return 1;
    }
    printf("list of %ld quotes, last %s\n", DTGetNumElems(list),
           ((struct Quote*)DTGetElemList(DTGetLastElem(list), NULL))->symbol);
    elem = DTSearchInList(list, SymbolIs, (void*)"UCG");
    if (elem != NULL) {
        DTMoveElemListToHead(&list, elem);
        printf("moved UCG to the head: head is now %s\n", ((struct Quote*)DTGetElemList(list, NULL))->symbol);
    }

    /* A case-insensitive hash table indexing the list's copies by symbol. */
    hash = DTHashCreate(31, 1, 0);
    if (hash == NULL) return 1;
    for (elem = list; elem != NULL; elem = DTGetNextList(elem)) {
        struct Quote* q = (struct Quote*)DTGetElemList(elem, NULL);
        if (DTHashAdd(hash, q->symbol, q) != 0) return 1;
    }
    printf("adding \"eni\" again gives %d (already present)\n", DTHashAdd(hash, (char*)"eni", (void*)&quotes[0]));
    printf("lookup \"isp\": %s\n", DTHashFind(hash, (char*)"isp") != NULL ? "found" : "missing");
    printf("hash table in bucket order:\n");
    DTHashEnum(hash, PrintPair, &visited);
    DTHashDel(hash, (char*)"G");
    DTHashStat(hash, &numslot, &numelem, &numhit, &collmin, &collmax, &memsize, &keysize);
    printf("after deleting G: %d pairs in %d of %d buckets, chains %d..%d, %lu bytes, %lu of them keys\n",
           numelem, numhit, numslot, collmin, collmax, memsize, keysize);

    DTHashDestroy(hash);
    printf("deleted %ld list elements\n", DTDelList(&list, NULL));
    return visited == (int)count ? 0 : 1;
}
