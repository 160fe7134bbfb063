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
    /* What the gateway engine asks of a record store. */
    long (*BDTableIsMaster)(long ClassID);
    unsigned long (*BDGetTableVersion)(long ClassID);
    unsigned long* (*BDGetTableTimeStamp)(long ClassID); /* two words: date-time and sequence */
    long (*BDBuildRecordKey)(long ClassID, long KeyNo, void* KeyValue, unsigned long KeyLen, void* Key);
    long (*BDExtractRecordKey)(long ClassID, long KeyNo, void* Record, void* Key);
    long (*BDGetGTRecordByTS)(long ClassID, unsigned long* TS, void* Record);
    long (*BDGetGTERecordByTS)(long ClassID, unsigned long* TS, void* Record);
    long (*BDGetGTRecordExt)(long ClassID, long KeyNo, void* Key, void* Record, unsigned long* TS, long* Deleted);
    long (*BDGetGTERecordExt)(long ClassID, long KeyNo, void* Key, void* Record, unsigned long* TS, long* Deleted);
    long (*BDGetLTRecordExt)(long ClassID, long KeyNo, void* Key, void* Record, unsigned long* TS, long* Deleted);
    long (*BDGetEQRecordExt)(long ClassID, long KeyNo, void* Record, unsigned long* TS, long* Deleted);
} ProcbasedatiRec, *ProcbasedatiPtr;

QV_END_DECLS

#endif
