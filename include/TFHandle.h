/* The handle of a text trace file and the levels of its lines: the types that the lower layers
 * need to name a trace file without linking the trace library. */
#ifndef TFHANDLE_H
#define TFHANDLE_H

#include "QVTypes.h"

QV_BEGIN_DECLS

/* Index 0 to 31 of a trace slot; -1 reports failure, and any value outside 0 to 31 names no file. */
typedef long TFHandle;

typedef enum TFErrorType {
    TFEFLow = 0,     /* "FLO": never masked by the writers */
    TFEInfo = 1,     /* "INF" */
    TFEWarning = 2,  /* "WAR" */
    TFECritical = 3, /* "CRI": forwarded to the platform */
    TFESystem = 4,   /* "SYS" */
    TFEClass = 5,    /* "CLA" */
    TFELastEnum = 6
} TFErrorType;

QV_END_DECLS

#endif
