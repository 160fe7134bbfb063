/* Field and key utilities of the class dictionary: field paths (Leg[2].Price), offsets to fields
 * and names, enumeration texts, key segment values to and from text; key and record comparison,
 * edge keys and key values built from arguments; the change mask merge and the invocation text. */
#ifndef SKFIELD_H
#define SKFIELD_H

#include <stdarg.h>

#include "QVTypes.h"
#include "Skeleton.h"

QV_BEGIN_DECLS

/* ---- Field paths, enumeration texts, key segment text ---- */

/* Alternative enumeration text: when installed and it returns non-null, SKEnum2Str returns that. */
typedef char* (*SKEnum2StrAltProc)(SkeletonPtr SK, char* EnumName, int value);

/* Decimals of TypeDOUBLE texts written by SKKeySeg2String; 0 means six. */
QV_EXPORT extern unsigned int SKNDEC;

QV_EXPORT long SKGetFirstRealKey(ObjPtr Obj);
QV_EXPORT int SKGetFieldElemLen(FieldPtr F);
/* Resolves a dotted, indexed path (Leg[2].Price) of class EntityName; name is only read. No path
 * enters a bag class. */
QV_EXPORT FieldPtr SKParseFieldName(char* name, SkeletonPtr SK, char* EntityName, long TotOffset, long* Offset,
                                    long* Len, PrimitiveType* Type, ObjPtr* Enum);
QV_EXPORT FieldPtr SKFieldOffset2Ptr(SkeletonPtr SK, char* EntityName, long TotOffset, long Offset);
QV_EXPORT int SKFieldOffset2Name(char* name, SkeletonPtr SK, char* EntityName, long TotOffset, long Offset);
QV_EXPORT int SKEnumString2Value(char* str, ObjPtr Enum, int* value);
QV_EXPORT int SKEnumValue2String(char* str, int len, ObjPtr Enum, int value);
QV_EXPORT const char* SKEnum2Str(SkeletonPtr SK, char* EnumName, int value);
QV_EXPORT void SKSetEnum2StrAltProc(SKEnum2StrAltProc proc);
QV_EXPORT SKEnum2StrAltProc SKGetEnum2StrAltProc(void);
QV_EXPORT char* SKCallEnum2StrAltProc(SkeletonPtr SK, char* EnumName, int value);
/* Text to value: src (slen characters) into the dlen bytes at dst; at most the value's own size
 * is copied and the rest of dst is zeroed. 0, or 1 for a null pointer or an unsupported type. */
QV_EXPORT int SKString2KeySeg(char* dst, int dlen, char* src, int slen, PrimitiveType type, ObjPtr Enum);
/* Value to text: the slen bytes at src written into dst, never more than dlen bytes. 1 for a null
 * pointer, an unsupported type, or a text that does not fit whole (it is then cut and terminated). */
QV_EXPORT int SKKeySeg2String(char* dst, int dlen, char* src, int slen, PrimitiveType type, ObjPtr Enum);
QV_EXPORT void SKSetNDecimal(unsigned int ndec);

/* ---- Key and record comparison ---- */

/* 1 when uno is greater, -1 when smaller, 0 when equal. */
typedef int (*SKCompFunz)(void* uno, void* due, unsigned long len);
/* Stores the greatest (max nonzero) or least value of the type at uno. */
typedef void (*SKEdgeFunz)(void* uno, unsigned long len, int max);

typedef struct SKCompareRec {
    SKCompFunz cmpfun;
    SKEdgeFunz edgfun;
} SKCompareRec;

/* One row per primitive type; the rows of TypePOINTER and TypeDECNUM compare bytes. */
QV_EXPORT_DATA extern const SKCompareRec SKCompArray[TypeLAST] QV_OWNED_DATA(SKCompArray);

QV_EXPORT int SKCmpKeyKey(KeyPtr k, long len, void* uno, void* due);
QV_EXPORT int SKCmpKeyRec(ObjPtr Obj, KeyPtr k, void* key, void* rec);
QV_EXPORT int SKCmpRecRec(ObjPtr Obj, KeyPtr k, void* uno, void* due);
QV_EXPORT int SKMakeEdgeKey(KeyPtr k, void* key, int max);
/* With a null key the result is a process-wide buffer, valid until the next call. */
QV_EXPORT char* SKVaList2Key(KeyPtr k, char* key, int numseg, int* reallen, va_list args);
/* Segments are placed one after the other, call by call; null for a segment that would end past
 * the key's size. */
QV_EXPORT char* SKArg2Key(KeyPtr k, char* key, int segidx, int* reallen, ...);

/* ---- Change mask merge and invocation text ---- */

/* Receives each invocation item whose name is no field of the class; the type passed is TypeNONE. */
typedef void (*SKInv2StrProc)(long TypeID, char* name, char* value, char* OutBuff, long MaxLen, PrimitiveType type);

QV_EXPORT long FillOldEntity(char* oldEntity, long TypeID, void* NewEntity, unsigned char* Mask, long MaskLen,
                             SkeletonPtr SK);
QV_EXPORT long IsThisFieldChanged(unsigned long Offset, long TypeID, unsigned char* Mask, long MaskLen,
                                  SkeletonPtr SK);
QV_EXPORT void SKInvokeString2Entity(SkeletonPtr SK, long TypeID, void* Entity, char* Buffer);
QV_EXPORT void SKInvokeString2EntityExt(SkeletonPtr SK, long TypeID, void* Entity, char* Buffer, SKInv2StrProc funz,
                                        char* OutBuff, long MaxLen);

QV_END_DECLS

#endif
