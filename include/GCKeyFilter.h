/* The subscription key filter of the serving side: the text form of object keys, the filter values
 * that add, delete or reset keys, and the access check that the host can put in front of the
 * engine's access table to let a subscriber see only the objects whose keys it asked for. */
#ifndef GCKEYFILTER_H
#define GCKEYFILTER_H

#include "GCEngine.h"

QV_BEGIN_DECLS

/* ---- Key text and filter values ---------------------------------------------------------- */

/* The token at *string_p up to the first character in delim (replaced by a zero byte); *string_p
 * moves past it, or becomes null when no such character follows. Null when *string_p is null. */
QV_EXPORT char* mystrsep(char** string_p, const char* delim);
/* Reads one token (slen bytes) into the dlen bytes at dst by its primitive type; an enumeration
 * class given as Enum reads as type 0. 0 done; 1 a null dst or src, or an unsupported type. */
QV_EXPORT int GFSKString2KeySeg(char* dst, int dlen, char* src, int slen, PrimitiveType type, ObjPtr Enum);
/* Writes one segment's text at dst, zero-terminated, in at most dlen bytes: the text's length; 1 a
 * null dst or src; -1 an unsupported type, no room, or a text that does not fit whole. */
QV_EXPORT int GFSKKeySeg2String(char* dst, int dlen, char* src, int slen, PrimitiveType type, ObjPtr Enum);
/* Reads a key text ("v1;v2;...") into the key fields of Entity; Src is cut into tokens in place and
 * *TokenPtr gets the rest after the token that follows the key. 0 done; 1 a null argument; 2 no
 * such key; 3 fewer tokens than segments; -1 a segment that cannot be read. */
QV_EXPORT int GFSKString2Key(ObjPtr Obj, long EntID, long KeyID, char* Src, char* Entity, char** TokenPtr);
/* Writes the key text of the object Src into Dst (MaxLenDst bytes with the terminator); *LenDst =
 * its length. 0 done; 1 a null argument; 3 no such key; -1 a segment that cannot be written. */
QV_EXPORT int GFSKKey2String(ObjPtr Obj, long EntID, long KeyID, char* Src, char* Dst, int* LenDst, int MaxLenDst);
/* The record "A!<KeyID>!<key text>\t" (or "D!...") of the object; *LenDst counts up to the tab.
 * -1 MaxLenDst 16 or less; -2 no class EntityID in SK; else the result of GFSKKey2String. */
QV_EXPORT int FilterAddKey(SkeletonPtr SK, char* Dst, int* LenDst, int MaxLenDst, long EntityID, void* Entity,
                           long KeyID);
QV_EXPORT int FilterDelKey(SkeletonPtr SK, char* Dst, int* LenDst, int MaxLenDst, long EntityID, void* Entity,
                           long KeyID);
/* The record "R\t"; *LenDst = 2. -1 when MaxLenDst is less than 3. */
QV_EXPORT int FilterReset(char* Dst, int* LenDst, int MaxLenDst);
/* Src as one XDR string into Dst: 0 with *LenDst the bytes written; -1 with *LenDst 0, nothing
 * written, for a text longer than SrcLen or an encoding longer than MaxLenDst. */
QV_EXPORT int FilterEncode(char* Src, int SrcLen, char* Dst, int* LenDst, int MaxLenDst);

/* ---- The access check ---------------------------------------------------------------------- */

typedef struct GFGlobalsRec {
    ProchipxaccPtr GAProcPtr; /* the table installed before the filter, or null */
    ProchipxaccRec GFProc;    /* the filter's own table */
} GFGlobalsRec;

/* Puts the key filter in front of the engine's current access table; 0. */
QV_EXPORT int InstallHipxFilter(void);
/* Installs the table that was there before the filter again; 0. */
QV_EXPORT int UnintallHipxFilter(void);
/* The access decision for a user (see the engine's access table). */
QV_EXPORT long GFCheckAccess(GA_CheckActionEnum Action, GCUSERDESCPtr User, long EntityID, void* Entity);
/* Releases the key set of a key filter's data; the destroy procedure of every key filter; 0. */
QV_EXPORT int GFFilterDestroy(FHandle fh, void* UPD);

QV_END_DECLS

#endif
