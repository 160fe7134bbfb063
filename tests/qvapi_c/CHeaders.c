/* The generated headers of the built-in dictionaries, compiled as C together with the gateway
 * one: no name clashes, and a few layouts agree with the dictionaries. */
#include <stddef.h>
#include <stdio.h>

#include "hipx.h"
#include "mrk.h"
#include "vunrt.h"

int main(void) {
    SkeletonPtr mrk = InitSkeletonmrk();
    SkeletonPtr vun = InitSkeletonvunrt();
    int failures = 0;
    ObjPtr o = SKFindObj(mrk, NULL, MRK_PREFS_ID);
    if (o == NULL || o->ObjSize != sizeof(MRK_PREFSRec)) failures++;
    o = SKFindObj(vun, NULL, VUN_SERVICE_LINK_ID);
    if (o == NULL || o->ObjSize != sizeof(VUN_SERVICE_LINKRec) || o->Field[1].Offset != offsetof(VUN_SERVICE_LINKRec, Link))
        failures++;
    if (NAM_StatusRUNNING != 4 || EEVUN_REPLICA != -99999 || sizeof(NAM_SERVICEEnum) != 4) failures++;
    _SKDestroySkeleton(mrk);
    _SKDestroySkeleton(vun);
    if (failures != 0) printf("%d layout checks failed\n", failures);
    return failures != 0;
}
