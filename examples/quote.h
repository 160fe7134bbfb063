/* The demo market's quote class, shared by the subscriber and the pager: its number, its layout
 * as the host sees it, and the class text the host joins before it starts the library. */
#ifndef QV_EXAMPLES_QUOTE_H
#define QV_EXAMPLES_QUOTE_H
#include <stdio.h>
#include "QVApi.h"

#define QUOTE_CLASS 5601
struct Quote { char Code[12]; unsigned long Bid; unsigned long Ask; unsigned long Qty; unsigned long Note; };

/* Joins the quote class to the library's dictionary: 0 when it is known. */
static inline int JoinQuoteClass(void) {
    char text[] = "STRUCT Quote 5601\n  STRING Code[11]\n  ULONG Bid\n  ULONG Ask\n  ULONG Qty\n  ULONG Note\nENDSTRUCT\n"
                  "KEY Quote k 1 KEYUNIQUE\n  Code KEYTYPE(STRING,KEYA)\nENDKEY\n";
    ParseErrorRec err;
    SkeletonPtr sk = QVParseD(text, 1, NULL, NULL, &err);
    if (sk == NULL) {
        fprintf(stderr, "quote class: %s\n", err.error);
        return -1;
    }
    return QVExtendClass(sk) == 0 ? 0 : -1;
}
#endif
