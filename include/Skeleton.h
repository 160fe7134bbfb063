/* The run-time class dictionary: classes, fields, keys, lookup, builders, join and purge.
 * These layouts are shared by generated dictionary code and by every codec; keep them exact. */
#ifndef SKELETON_H
#define SKELETON_H

#include "QVTypes.h"

QV_BEGIN_DECLS

typedef enum DerivedType {
    NoType = 0,
    StructType = 1,
    EnumType = 2,
    UnionType = 3,
    BagType = 4
} DerivedType;

typedef enum PrimitiveType {
    TypeNONE = 0,
    TypeINT,
    TypeUINT,
    TypeSHORT,
    TypeUSHORT,
    TypeLONG,
    TypeULONG,
    TypeFLOAT,
    TypeDOUBLE,
    TypeBYTE,
    TypeCHAR,
    TypeUCHAR,
    TypeSTRING,
    TypeDATE,
    TypeTIME,
    TypeTDATE,
    TypeLTIME,
    TypeLDATE,
    TypeBOOLEAN,
    TypeMTIME,
    TypeDTIME,
    TypePOINTER,
    TypeDECNUM,
    TypeLONG_LONG,
    TypeULONG_LONG,
    TypeLAST
} PrimitiveType;

/* One row of the primitive type table, indexed by PrimitiveType. */
typedef struct AlignSizeDesc {
    char* typeName;
    unsigned long align;
    unsigned long size;
} AlignSizeDesc;

typedef struct SegmentDesc {
    unsigned long Type;   /* PrimitiveType << 16, plus 16 for a descending segment */
    unsigned long Offset;
    unsigned long Len;
} SegmentDesc, *SegmentPtr;

typedef struct KeyDesc {
    unsigned long KeyID;
    char* KeyName;
    unsigned long KeySize;
    unsigned long Type;   /* 1 unique, 0 duplicates allowed */
    unsigned long NumSegs;
    SegmentPtr Segs;
    LTUD UPD;
} KeyDesc, *KeyPtr;

typedef struct FieldDesc {
    short Derived;
    char* FieldName;
    char* FieldType;
    PrimitiveType PType;
    unsigned long Offset; /* in a bag class: the field's bag key identifier */
    unsigned long Len;
    unsigned long NumElems;
} FieldDesc, *FieldPtr;

typedef struct ObjDesc ObjDesc, *ObjPtr, **ObjHandle;

struct ObjDesc {
    DerivedType Type;
    long TypeID;
    char* ObjName;
    unsigned long ObjSize;
    unsigned long NumFields;
    FieldPtr Field;
    unsigned long NumKeys;
    KeyPtr Keys;
    LTUD UPD;
    unsigned long UAccess; /* encoder's last-true limit, 0 when none */
    int Align;
    ObjHandle vObj;        /* resolved class of each class-typed field, filled lazily */
};

typedef struct STableDesc {
    long TypeID;
    long Position;
} STableDesc, *STablePtr;

typedef struct NameTableRec {
    char* name;
    ObjPtr obj;
} NameTableRec, *NameTablePtr;

typedef struct SkeletonDesc {
    unsigned long Signature; /* first four bytes "SK01" */
    unsigned long NumObjs;
    ObjHandle Obj;
    STablePtr ST;
    LTUD UPD;
    ObjPtr LastUsed;
    NameTablePtr NameTable;
} SkeletonDesc, *SkeletonPtr;

typedef ObjPtr (*SKFindObjProcPtr)(SkeletonPtr SK, char* Name, long TypeID);
typedef int (*SKInitFilterProcPtr)(long TypeID, char* name);

/* The primitive type table, indexed by PrimitiveType; filled when the library loads, and setAS
 * fills it again (kept for callers that call it before first use). */
QV_EXPORT_DATA extern AlignSizeDesc AS[TypeLAST] QV_OWNED_DATA(AS);
QV_EXPORT void setAS(void);

/* Lookup */
QV_EXPORT ObjPtr SKFindObj(SkeletonPtr SK, char* Name, long TypeID);
QV_EXPORT ObjPtr _SKFindObj(SkeletonPtr SK, char* Name, long TypeID);
QV_EXPORT void SKSetPersFindObj(SKFindObjProcPtr proc);
QV_EXPORT SKFindObjProcPtr SKGetPersFindObj(void);
QV_EXPORT long SKFindObjPos(SkeletonPtr SK, long TypeID);
QV_EXPORT KeyPtr SKGetKeyByID(ObjPtr Obj, long KeyID);
QV_EXPORT KeyPtr SKGetKeyByName(ObjPtr Obj, char* KeyName, long* KeyID);
QV_EXPORT void SKBuildvObj(ObjPtr Obj);
QV_EXPORT void SKMakeNameTable(SkeletonPtr skel, int rebuild);

/* Builders used by generated dictionary code */
QV_EXPORT void _SKBuildObj(SkeletonPtr SK, int Idx, DerivedType Type, long TypeID, char* ObjName, int Len,
                           unsigned long ObjSize, unsigned long NumFields);
QV_EXPORT void _SKBuildField(SkeletonPtr SK, int Idx, int Count, int Derived, char* FieldName, char* FieldType,
                             PrimitiveType PType, unsigned long Offset, unsigned long Len, unsigned long NumElems);
QV_EXPORT void _SKBuildKey(ObjPtr OBJ, unsigned long KeyID, char* KeyName, unsigned long Type);
QV_EXPORT void _SKBuildKeySeg(ObjPtr OBJ, unsigned long Type, unsigned long Offset, unsigned long Len);
QV_EXPORT void _SKSortFieldsByOffset(ObjPtr OBJ);

/* Dictionary operations */
QV_EXPORT SkeletonPtr SKJoinSkeleton(SkeletonPtr SK1, SkeletonPtr SK2);
QV_EXPORT void SKPurge(SkeletonPtr SK);
QV_EXPORT int AddObj2Skeleton(SkeletonPtr SrcSK, ObjPtr OBJ, SkeletonPtr* S);
QV_EXPORT int AddObj2SkeletonExt(SkeletonPtr SrcSK, ObjPtr OBJ, SkeletonPtr* S);
QV_EXPORT int SKSkeletonAddObj(SkeletonPtr skel, ObjPtr obj);
QV_EXPORT int AttachObj2Skeleton(SkeletonPtr* S, ObjPtr OBJ);
QV_EXPORT SkeletonPtr _SKDestroySkeleton(SkeletonPtr SK);

QV_END_DECLS

#endif
