// The field walk shared by the debug texts and the text-to-entity reader: fields in declaration
// order, structures in line, enumeration fields handed whole, each field kept inside its holder.
#pragma once

#include <cstddef>

#include "SKInternal.h"
#include "Skeleton.h"

namespace sktext {

// Byte width of one element of a primitive field walked element by element; 0 for the types
// that are taken whole (CHAR, STRING) or not at all.
inline unsigned long ElemWidth(PrimitiveType t) {
    switch (t) {
    case TypeINT: case TypeUINT: case TypeFLOAT: return 4;
    case TypeSHORT: case TypeUSHORT: return 2;
    case TypeLONG: case TypeULONG: case TypeDATE: case TypeTIME: case TypeTDATE: case TypeLTIME:
    case TypeLDATE: case TypeMTIME: case TypeDTIME: return sizeof(long);
    case TypeDOUBLE: return sizeof(double);
    case TypeLONG_LONG: case TypeULONG_LONG: return sizeof(long long);
    case TypeBYTE: case TypeUCHAR: case TypeBOOLEAN: return 1;
    default: return 0;
    }
}

// Elements of f that lie inside the field's bytes, each width wide.
inline unsigned long ElemCount(const FieldDesc& f, unsigned long width) {
    if (width == 0) return 0;
    const unsigned long fit = f.Len / width;
    return f.NumElems < fit ? f.NumElems : fit;
}

// Class of the class-typed field i of parent: through the parent's field cache when useCache,
// else a lookup by the field's type name. A field without a type name names no class.
inline ObjPtr FieldClass(SkeletonPtr SK, ObjPtr parent, unsigned long i, bool useCache) {
    if (useCache) return qvsk::FieldClass(SK, parent, i);
    const char* type = parent->Field[i].FieldType;
    return type != nullptr ? SKFindObj(SK, const_cast<char*>(type), 0) : nullptr;
}

// Walks class cls over the room bytes at data. The visitor gets
//   prim(const FieldDesc&, char* fieldData)                   a primitive field, whole
//   enumField(const FieldDesc&, ObjPtr enumClass, char* data)   an enumeration-typed field, whole
// A field that does not lie inside the room (an inconsistent class) is passed over; a missing
// class, a union and an enumeration class yield nothing. Nesting deeper than any real class
// (only an inconsistent class that holds itself gets there) stops the walk.
constexpr int kMaxDepth = 64;

template <class V>
void Walk(SkeletonPtr SK, ObjPtr cls, char* data, unsigned long room, bool useCache, V& v, int depth = 0) {
    if (cls == nullptr || cls->Type == EnumType || cls->Type == UnionType || cls->Field == nullptr) return;
    if (depth > kMaxDepth) return;
    for (unsigned long i = 0; i < cls->NumFields; i++) {
        const FieldDesc& f = cls->Field[i];
        if (f.Offset > room || f.Len > room - f.Offset) continue;
        char* p = data + f.Offset;
        if (!f.Derived && f.PType != TypeNONE) {
            v.prim(f, p);
            continue;
        }
        ObjPtr sub = FieldClass(SK, cls, i, useCache);
        if (sub == nullptr) continue;
        if (sub->Type == EnumType) {
            v.enumField(f, sub, p);
            continue;
        }
        if (f.NumElems == 0) continue;
        const unsigned long elen = f.Len / f.NumElems;
        for (unsigned long j = 0; j < f.NumElems; j++) Walk(SK, sub, p + j * elen, elen, useCache, v, depth + 1);
    }
}

// Walks the entity of class EntityID.
template <class V>
void WalkEntity(SkeletonPtr SK, long EntityID, void* Entity, bool useCache, V& v) {
    ObjPtr cls = SKFindObj(SK, nullptr, EntityID);
    if (cls != nullptr) Walk(SK, cls, static_cast<char*>(Entity), cls->ObjSize, useCache, v);
}

}  // namespace sktext
