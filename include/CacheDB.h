/* The indexed record table: in-memory copies of the entities of one dictionary class, with one
 * sorted index per key of the class. Records are added, updated, deleted, fetched by any key or
 * as the next greater or smaller one, and walked in key order within a key prefix, by position
 * or by remembered key (a walk that survives changes to the table). Results are 0 or one of the
 * negative codes below. */
#ifndef CACHEDB_H
#define CACHEDB_H

#include "Cache.h"
#include "QVTypes.h"
#include "Skeleton.h"

QV_BEGIN_DECLS

#define CDB_CHECK 0x66666666UL

/* Walk directions. The walk by position takes any non-zero mode as descending, and so does the
 * walk by remembered key. */
#define CDB_ASCENDING 0
#define CDB_DESCENDING 16

#define CDB_ERR_NOKEYS (-11)        /* the class has no key array */
#define CDB_ERR_NOUNIQUE (-12)      /* the class has no unique key */
#define CDB_ERR_NOMEM (-13)
#define CDB_ERR_HANDLE (-14)        /* bad handle or check word, null argument, unknown key, no set */
#define CDB_ERR_NOINDEX (-15)
#define CDB_ERR_ADDMAIN (-16)       /* the main index refused the record */
#define CDB_ERR_ADDOTHER (-17)      /* another index refused it; the add was undone */
#define CDB_ERR_UPDNOTFOUND (-18)
#define CDB_ERR_UPDREMOVE (-19)
#define CDB_ERR_UPDREFUSED (-20)    /* an index refused the new record; the update was undone */
#define CDB_ERR_UPDMISSING (-21)
#define CDB_ERR_DELNOTFOUND (-22)
#define CDB_ERR_DELINDEX (-23)
#define CDB_ERR_SET (-24)
#define CDB_ERR_SETEND (-25)
#define CDB_ERR_SETNOREC (-26)
#define CDB_ERR_SETDEFINE (-27)
#define CDB_ERR_SAFENOREC (-28)
#define CDB_ERR_SAFEOUTSIDE (-29)
#define CDB_ERR_SAFEDEFINE (-30)
#define CDB_ERR_NOTFOUNDGLT (-31)
#define CDB_ERR_NOTFOUND (-32)
#define CDB_ERR_COUNTS (-33)        /* after a failed add or update the indexes disagree */

/* One walk set; the set covers the index positions [first, last). */
typedef struct CDBSetDesc {
    long mode;
    long extkey;     /* the key argument as given */
    long indx;       /* position of the index */
    long first;
    long last;
    long curr;
    long keysetlen;  /* prefix length in bytes */
    void* keyfirst;  /* maxkeylen + dupl bytes each */
    void* keylast;
    void* keycurr;
} CDBSetDesc, *CDBSetPtr;

/* Field order is part of the interface. */
typedef struct CDBDesc {
    int tofree;               /* 1 when CDBCreate allocated the descriptor */
    unsigned long check;      /* CDB_CHECK */
    long indxkey;             /* position of the main index: the first unique key */
    unsigned long indxnum;
    CacheHeadPtr* indxs;      /* one cache per key, in the class's key order */
    int curset;               /* -1 without sets */
    int setnum;
    CDBSetPtr sets;
    void* trec;               /* ObjSize + dupl bytes */
    unsigned long maxkeylen;
    void* tkey;               /* maxkeylen + dupl bytes */
    unsigned long dupl;       /* 8 when a key allows duplicates: records carry a sequence number */
    unsigned long seqno;
    ObjPtr obj;               /* owned by its dictionary */
} CDBDesc, *CDBPtr;

/* The key argument idx of the operations: negative for the main index, else a KeyID of the class.
 * A key value is the concatenation of the key's segments; for a key that allows duplicates it is
 * followed by the record's 8-byte sequence number. */

/* Into h when given (tofree 0), else into a new descriptor. Null on any failure. */
QV_EXPORT CDBPtr CDBCreate(CDBPtr h, ObjPtr obj);
QV_EXPORT int CDBZap(CDBPtr h);
QV_EXPORT int CDBDestroy(CDBPtr h);
QV_EXPORT long CDBGetNumRec(CDBPtr h);
QV_EXPORT int CDBAdd(CDBPtr h, void* rec);
/* Through a key that allows duplicates, an entity selects the first stored record (in index
 * order) whose key segments equal the entity's. */
QV_EXPORT int CDBUpd(CDBPtr h, void* rec, long idx);
QV_EXPORT int CDBUpdGOld(CDBPtr h, void* rec, long idx, void** oldrec);
QV_EXPORT int CDBIns(CDBPtr h, void* rec, long idx);
QV_EXPORT int CDBInsGOld(CDBPtr h, void* rec, long idx, void** oldrec);
QV_EXPORT int CDBDelRec(CDBPtr h, void* rec, long idx);
QV_EXPORT int CDBDel(CDBPtr h, void* key, long idx);
QV_EXPORT int CDBGet(CDBPtr h, void* rec, void* key, long idx);
QV_EXPORT int CDBExistKey(CDBPtr h, void* key, long idx);
QV_EXPORT int CDBGetGT(CDBPtr h, void* rec, void* key, long idx);
QV_EXPORT int CDBGetGTE(CDBPtr h, void* rec, void* key, long idx);
QV_EXPORT int CDBGetLT(CDBPtr h, void* rec, void* key, long idx);
QV_EXPORT int CDBGetLTE(CDBPtr h, void* rec, void* key, long idx);
QV_EXPORT int CDBGetGLTE(CDBPtr h, void* rec, void* key, long idx, int less, int equal);
/* The sequence number of the record that the last greater/smaller search of any table with
 * duplicate keys returned. */
QV_EXPORT int CDBGetSeqno(CDBPtr h, unsigned long* seqno);
QV_EXPORT int CDBRec2Key(CDBPtr h, void* rec, void* key, long idx, long* klen);
QV_EXPORT int CDBKey2Rec(CDBPtr h, void* rec, void* key, long idx);
QV_EXPORT int CDBAllocSet(CDBPtr h, int num);
QV_EXPORT int CDBFreeSet(CDBPtr h);
QV_EXPORT int CDBChangeSet(CDBPtr h, int cur);
/* Walk by position: flag 0 defines the set (a prefix of len bytes of key, or the whole index),
 * then every call moves one record. */
QV_EXPORT int CDBGetInSet(CDBPtr h, void* rec, void* key, int len, long idx, int mode, int flag);
/* Walk by remembered key: the first call after the definition gives the first record of the set,
 * every later call the record strictly past the one given before, wherever the table changed. */
QV_EXPORT int CDBSafeSet(CDBPtr h, void* rec, void* key, int len, long idx, int mode, int flag);

QV_END_DECLS

#endif
