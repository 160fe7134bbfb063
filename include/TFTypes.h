/* The trace-file handle and trace levels, shared by the trace library and by the lower layers
 * that hand it their lines. */
#ifndef TFTYPES_H
#define TFTYPES_H

/* Slot index 0 to 31 of an open trace file; any other value (such as -1) names no file. */
typedef long TFHandle;

typedef enum {
    TFEFLow = 0,
    TFEInfo = 1,
    TFEWarning = 2,
    TFECritical = 3,
    TFESystem = 4,
    TFEClass = 5,
    TFELastEnum = 6
} TFErrorType;

#endif
