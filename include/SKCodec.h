/* Entities and keys to and from their XDR wire form, the bag areas that entities carry,
 * and the compact byte-order stream of entities. Everything here is driven by the class
 * dictionary of Skeleton.h. */
#ifndef SKCODEC_H
#define SKCODEC_H

#include "Skeleton.h"

/* The XDR stream of the platform (libtirpc's on Linux); only xdr_DECNUM names it. */
struct __rpc_xdr;

QV_BEGIN_DECLS

/* Sees each enumeration, FLOAT, DOUBLE, LTIME, LDATE and MTIME value before it is encoded:
 * 0 lets the encoding go on, anything else stops it and becomes the encoder's result. */
typedef int (*SKField2NetCheckValueFun)(long ObjTypeID, DerivedType ObjDerType, char* ObjName, char* FieldType,
                                        PrimitiveType FieldPType, char* FieldName, void* fieldValue);

/* Entity wire form. Results: 0 done, -1 failure (also: output buffer too small, a field that
 * cannot be coded, a malformed wire), 1 the class is an enumeration, or the hook's value. */
QV_EXPORT int SKxMsg2NetBuff(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst,
                             int EncodeTypeID);
QV_EXPORT int SKMsg2NetBuff(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst);
QV_EXPORT int SKNetBuff2Msg(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst,
                            long* LenDst);
QV_EXPORT int SKNetBuff2MsgExt(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst,
                               long* LenDst, int forceTypeId);

/* Key wire form: 0 done, 1 class or key unknown, -1 bad argument or failure. */
QV_EXPORT int SKKey2NetKey(SkeletonPtr SK, long EntID, long KeyID, char* Src, long LenSrc, char* Dst,
                           long* LenDst);
QV_EXPORT int SKNetKey2Key(SkeletonPtr SK, long EntID, long KeyID, char* Src, long LenSrc, char* Dst,
                           long* LenDst, long* RealLen);

/* The last-true limit of a class: fields beyond an offset are not coded. */
QV_EXPORT void SKSetLastTrueField(SkeletonPtr SK, char* MsgID, long TypeID, unsigned long LastTrueOffset);
QV_EXPORT void SKSetLastTrueByte(SkeletonPtr SK, char* MsgID, long TypeID, unsigned long LastTrueOffset);
QV_EXPORT unsigned long SKGetLastTrueFieldPub(SkeletonPtr SK, char* MsgID, long TypeID);

/* Process-wide value hook; null removes it. */
QV_EXPORT void SKSetField2NetCheckValueFun(SKField2NetCheckValueFun fun);

/* XDR filter of a 16-byte DECNUM value: four XDR ints in memory order. */
QV_EXPORT int xdr_DECNUM(struct __rpc_xdr* xdrs, void* value);

/* Bag areas. */
QV_EXPORT unsigned char* SKInsBagField(unsigned char* BagPtr, int BagFieldKeyID, ObjPtr ObjBagTypePtr,
                                       int ActualSize, SkeletonPtr SK);
QV_EXPORT unsigned char* SKGetBagField(unsigned char* BagPtr, int BagFieldKeyID);
QV_EXPORT int SKDelBagField(unsigned char* BagPtr, int BagFieldKeyID);
QV_EXPORT int SKGetBagNumFields(unsigned char* BagPtr);
QV_EXPORT int SKGetBagFieldKeyID(unsigned char* BagPtr, int BagFieldIndex);
QV_EXPORT char* SKGetBagFieldKeyID2Name(int BagFieldKeyID, ObjPtr ObjBagTypePtr);
QV_EXPORT int SKGetBagFieldName2KeyID(char* Name, ObjPtr ObjBagTypePtr);

/* Byte-order stream: 0 done (also when the class is unknown), 1 enumeration class, -1 TypeID 0. */
QV_EXPORT int xSKMsg2Stream(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst,
                            long SkipLastNF);
QV_EXPORT int SKMsg2Stream(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst);
QV_EXPORT int xSKStream2Msg(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst,
                            long SkipLastNF);
QV_EXPORT int SKStream2Msg(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst);

/* The binary trace's variant of the byte-order stream and its class lookup. Used by the binary
 * trace inside the library; not exported, so declared only for the library's own code. */
#if defined(QVAPI30_BUILD) || defined(QV_LIBRARY_INTERNALS)
ObjPtr BTGetObj(SkeletonPtr SK, char* MsgID, long TypeID);
int xBTMsg2Stream(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst, long SkipLastNF);
int BTMsg2Stream(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst);
int xBTStream2Msg(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst, long SkipLastNF);
int BTStream2Msg(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst);
/* For the other codecs of the library: the class of field i of holder (a field of class type),
 * through the holder's field cache, which threads may fill at once; and the installed value check. */
ObjPtr SKFieldClass(SkeletonPtr SK, ObjPtr holder, unsigned long i);
SKField2NetCheckValueFun SKGetField2NetCheckValueFun(void);
/* Changes whenever a dictionary's classes change: what is derived from a class stays valid while
 * it does not. */
unsigned long SKClassesGeneration(void);
/* The bytes one element of a numeric or date primitive takes in an entity; 0 for the other types. */
static inline unsigned long SKElementWidth(PrimitiveType t) {
    switch (t) {
        case TypeINT:
        case TypeUINT:
        case TypeFLOAT: return 4;
        case TypeSHORT:
        case TypeUSHORT: return 2;
        case TypeLONG:
        case TypeULONG:
        case TypeDATE:
        case TypeTIME:
        case TypeTDATE:
        case TypeLTIME:
        case TypeLDATE:
        case TypeMTIME:
        case TypeDTIME: return sizeof(long); /* the platform's long, as entities hold it */
        case TypeDOUBLE: return 8;           /* 8 bytes on every platform, unlike long */
        case TypeDECNUM: return 16;
        default: return 0;
    }
}
#endif

QV_END_DECLS

#if defined(__cplusplus) && (defined(QVAPI30_BUILD) || defined(QV_LIBRARY_INTERNALS))
#include <atomic>
namespace qvsk {
/* The count SKClassesGeneration answers, read without a call by the library's hot readers; what
 * was cached under an older count may refer to released classes. */
extern std::atomic<unsigned long> gClassesGeneration;
inline unsigned long ClassesGeneration() { return gClassesGeneration.load(std::memory_order_acquire); }
}  // namespace qvsk
#endif

#ifdef __cplusplus
/* The same with the stream's room given: -1, and nothing moved past it, when the entity's stream
 * form needs more than DstCap bytes or more than the SrcLen bytes there are. For the binary trace,
 * whose rows have a fixed buffer and whose files are read from outside. */
int BTMsg2StreamBounded(SkeletonPtr SK, long TypeID, void* Src, void* Dst, long DstCap, long* LenDst);
int BTStream2MsgBounded(SkeletonPtr SK, long TypeID, void* Src, long SrcLen, void* Dst, long* LenDst);
#endif

#endif
