/* The first program of a user: a class from definition text, an entity of it encoded to its XDR
 * wire form and decoded back, then shown as debug text. The README's usage section quotes it. */
#include <stdio.h>
#include <string.h>
#include "SKCodec.h"
#include "SKParse.h"
#include "SKText.h"

struct Quote { char Symbol[12]; int Bid; int Ask; };

int main(void) {
    char text[] = "STRUCT Quote 7\n  CHAR Symbol[12]\n  INT Bid\n  INT Ask\nENDSTRUCT\n";
    ParseErrorRec err;
    SkeletonPtr sk = SKParseD(text, 1, NULL, NULL, &err);
    if (sk == NULL) { fprintf(stderr, "definition: %s\n", err.error); return 1; }
    struct Quote q = {"ENI", 1402, 1404}, back;
    unsigned char wire[256];
    long len = sizeof wire, typeID = 0, backLen = sizeof back; /* 0: read the class from the wire */
    if (SKMsg2NetBuff(sk, NULL, 7, &q, wire, &len) != 0) return 1; /* 7 > 0: class number first */
    if (SKNetBuff2Msg(sk, NULL, &typeID, wire, len, &back, &backLen) != 0) return 1;
    printf("%ld wire bytes: %s\n", len, SKEntity2String(sk, 7, &back));
    _SKDestroySkeleton(sk);
    return memcmp(&q, &back, sizeof q) == 0 ? 0 : 1;
}
