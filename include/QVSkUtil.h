/* Utilities over the class dictionary: a class's name and size by its TypeID, and the UTC time
 * of day as MTIME and LTIME text. */
#ifndef QVSKUTIL_H
#define QVSKUTIL_H

#include <time.h>

#include "DTHash.h"
#include "Skeleton.h"

QV_BEGIN_DECLS

/* One remembered size of QVgetEntitySize's table, keyed by the 8-byte TypeID. The table and its
 * entries belong to the caller (free each entry's data before destroying the table). */
typedef struct QVEntitySizeRec {
    unsigned long TypeID;
    long Size;
} QVEntitySizeRec;

/* The name of the class with that TypeID, or "Entity unknown". */
QV_EXPORT char* QVsk_get_obj_name(SkeletonPtr pSK, long EntityID);
/* The size of the class with that TypeID, -1 when the dictionary has none; sizes found are
 * remembered in *sizeHash, created (33013 buckets, 8-byte keys) on the first call. */
QV_EXPORT long QVgetEntitySize(unsigned long entityID, SkeletonPtr SK, DTHashPtr* sizeHash);
/* The UTC time of day of time as "HH:MM:SS:mmm" (13 bytes with the terminator). */
QV_EXPORT char* QVtime_t2MTimeStr(char* MTimeStr, time_t time);
/* The UTC time of day of time as "HH:MM:SS:cc" (12 bytes with the terminator). */
QV_EXPORT char* QVtime_t2LTimeStr(char* LTimeStr, time_t time);

QV_END_DECLS

#endif
