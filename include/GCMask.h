/* The masked and incremental field codec of class actions: an entity to XDR and back with a
 * field mask that leaves positions out, and a bit string ahead of the values that says which of
 * the remaining values travel (the non-zero ones, or the changed ones and the key).
 *
 * Mask positions number the value slots of a class depth first: one per element of a numeric,
 * date, time or enumeration field, one per string or byte field, nested classes expanded element
 * by element; pointers and 64-bit integers have none. Position p is bit (p mod 8) of byte p / 8. */
#ifndef GCMASK_H
#define GCMASK_H

#include "ModuleManager.h"
#include "Skeleton.h"

/* The XDR stream of the platform. */
struct __rpc_xdr;

QV_BEGIN_DECLS

typedef enum MaskType { NONMASKED = 0, MASKED = 1, MASKEDINC = 2 } MaskType;

/* SENDING: the earlier image follows the entity in memory (at its address plus the class size);
 * DOWNLOADING: there is none, every included value is sent. */
typedef enum SendType { SENDING = 0, DOWNLOADING = 1 } SendType;

/* Room the masked forms keep ahead of the values for the zero-mask header: a count word and up to
 * 1024 mask bytes. An encoding in those forms needs this much room beyond its values. */
#define GC_MASK_HEADER_ROOM 1028
/* Bits of the change mask that SKMaskIncNetBuff2Msg fills (64 bytes). */
#define GC_CHANGE_MASK_BITS 512

/* Encodes the entity at Src (class TypeID) into Dst. *LenDst: room on entry, bytes written on
 * return. Mask (32 bytes, may be null) excludes positions; mType picks the form; KeyID,
 * typeofsend and EA serve the incremental form. 0, 1 for an enumeration class, -1 on failure
 * (no class identifier, room too small, a zero mask past 8192 positions, an unknown key), or the
 * value check's refusal. */
QV_EXPORT long SKMaskMsg2NetBuff(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst,
                                 int EncodeTypeID, unsigned char* Mask, MaskType mType, unsigned long KeyID,
                                 SendType typeofsend, EntityAction EA);

/* Decodes LenSrc bytes at Src into Dst. *TypeID 0 reads the class identifier from the data.
 * *LenDst: room at Dst on entry, bytes consumed on return. ZeroMask non-zero: a zero-mask header
 * precedes the values. Values that do not travel keep what Dst held. 0, 1 for an enumeration
 * class, -1 for bad arguments, a class larger than the room, a bad header or a source that ends
 * early. */
QV_EXPORT long SKMaskNetBuff2Msg(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst,
                                 long* LenDst, unsigned char* Mask, int ZeroMask);

/* The decoder of the incremental form. fullMask (may be null) gets a bit for each position whose
 * value arrived, numbered from *maskLen on; *maskLen (may be null) counts the positions walked.
 * Positions from GC_CHANGE_MASK_BITS on are counted but never written. When a record store is
 * registered and Mask excludes nothing, the positions that did not arrive take the stored values. */
QV_EXPORT long SKMaskIncNetBuff2Msg(SkeletonPtr SK, char* MsgID, long* TypeID, unsigned char* Src, long LenSrc,
                                    void* Dst, long* LenDst, unsigned char* Mask, int ZeroMask, unsigned long KeyID,
                                    EntityAction EA, unsigned char* fullMask, long* maskLen);

/* The class's last-true limit: 0 when none, else the offset in bits 0 to 19 and a byte-cut flag
 * in bits 20 to 23. */
QV_EXPORT unsigned long SKGetLastTrueField(SkeletonPtr SK, char* MsgID, long TypeID);

/* The walks behind the entries, over one class (Parent's field FieldIdx when Parent is given,
 * else MsgID/TypeID) at Entity. Base: the top-level entity that limit offsets count from.
 * ZeroMask null: no zero mask. *ZeroLen: decoding, the zero-mask bits received; encoding, the
 * highest zero-mask position set so far (-1 none). 0, 1 for an enumeration class, -1 or the value
 * check's refusal. */
QV_EXPORT long _MaskMsg2NetBuff(struct __rpc_xdr* xdrs, SkeletonPtr SK, ObjPtr Parent, unsigned long FieldIdx,
                                char* MsgID, long TypeID, void* Entity, int Decode, unsigned long LastTrue,
                                void* Base, unsigned char* Mask, unsigned long* MaskPos, unsigned char* ZeroMask,
                                unsigned long* ZeroPos, long* ZeroLen);
/* The same for the incremental form: OldEntity is the earlier image of Entity (encoding), Key
 * the key whose values always travel; fullMask and maskLen as for SKMaskIncNetBuff2Msg. */
QV_EXPORT long _MaskIncMsg2NetBuff(struct __rpc_xdr* xdrs, SkeletonPtr SK, ObjPtr Parent, unsigned long FieldIdx,
                                   char* MsgID, long TypeID, void* Entity, void* OldEntity, int Decode,
                                   unsigned long LastTrue, void* Base, unsigned char* Mask, unsigned long* MaskPos,
                                   unsigned char* IncMask, unsigned long* IncPos, long* IncLen, KeyPtr Key,
                                   SendType typeofsend, EntityAction EA, unsigned char* fullMask, long* maskLen);

/* The index of the class's first key with that identifier, -1 when none. */
QV_EXPORT int FindKeyIndex(ObjPtr Obj, unsigned long KeyID);
/* 1 when offset is the offset of segment *keyIndx or of any segment of the key; 0 otherwise, and
 * always 0 when *keyIndx equals the segment count. */
QV_EXPORT int IsPartOfKey(long offset, int* keyIndx, KeyPtr myKey);
/* Copies, from oldEntity into newEntity, every position whose IncMask bit is clear (bits from
 * IncLen on count as clear). 1 for an enumeration class, else 0. */
QV_EXPORT int FillChangedFields(char* oldEntity, char* newEntity, ObjPtr PObj, unsigned long FieldIdx,
                                unsigned int IncLen, unsigned char* IncMask, unsigned long* IncPos, long TypeID,
                                char* MsgID, SkeletonPtr SK);
/* Bytes of one value of a primitive type in memory (TypeNONE: an enumeration value); 0 for types
 * without a fixed value size. */
QV_EXPORT int GetSizeFromType(PrimitiveType type);

QV_END_DECLS

#endif
