/* The record-store table of operations that the gateway engine's data module publishes. No module of
 * this library implements it; the entity load-file writers read records through it. */
#ifndef PROCBASEDATI_H
#define PROCBASEDATI_H

#include "QVTypes.h"

QV_BEGIN_DECLS

/* Places a record of class TypeID, in the order of key KeyID, into the buffer; 0 when placed,
 * nonzero when there is none. */
typedef long (*ProcbasedatiRecordProc)(long TypeID, long KeyID, void* record);

typedef struct ProcbasedatiRec {
    ProcbasedatiRecordProc GetFirstRecord; /* the first record by that key */
    ProcbasedatiRecordProc GetGTRecord;    /* the record that follows, by that key, the one in the buffer */
    ProcbasedatiRecordProc GetEQRecord;    /* the record whose key equals the one in the buffer */
} ProcbasedatiRec, *ProcbasedatiPtr;

QV_END_DECLS

#endif
