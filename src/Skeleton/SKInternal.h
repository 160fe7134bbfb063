// Helpers shared inside the dictionary library: the dictionary handle, field classes, and the
// native value access of the wire codec, the bag areas and the byte-order stream.
#pragma once

#include <cstring>

#include "SKCodec.h"

namespace qvsk {

// Entity memory may lie at any address (receive buffers, bags that moved): every native
// value is read and written through memcpy, which compiles to a plain load or store.
template <class T>
inline T Load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void Store(void* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// ULONG and the seven date and time types: unsigned values of the platform's `long` width.
constexpr bool IsUnsignedLong(unsigned long t) {
    return t == TypeULONG || t == TypeDATE || t == TypeTIME || t == TypeTDATE || t == TypeLTIME || t == TypeLDATE ||
           t == TypeMTIME || t == TypeDTIME;
}

// A dictionary handle is valid when its first four bytes read "SK01".
bool ChkSignature(const SkeletonDesc* SK);

// A new empty dictionary (every field zero, signature set), or null when memory runs out.
SkeletonPtr NewSkeleton();

// The class of field i of holder (a field of class type), through the holder's field cache.
ObjPtr FieldClass(SkeletonPtr sk, ObjPtr holder, unsigned long i);

// Called by every dictionary operation that changes, frees or re-resolves classes: the codec's
// compiled forms of classes built before it are no longer used.
void NoteClassesChanged();

// The field of a bag class with this bag key identifier (fields are sorted by it), or null.
FieldPtr BagClassField(ObjPtr bag, long id);

}  // namespace qvsk
