// Helpers shared inside the dictionary library: the dictionary handle, field classes, and the
// native value access of the wire codec, the bag areas and the byte-order stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// The last-true limit a class keeps for the encoder, as SKGetLastTrueFieldPub gives it: 0 when
// none is set, else the offset in bits 0 to 19 and the mode in bits 20 to 23.
inline unsigned long LimitValue(ObjPtr cls) {
    unsigned long word = cls->UAccess & 0xFFFFFFFFUL;
    return (word >> 24) == 0xFF ? word & 0xFFFFFF : 0;
}

// A dictionary handle is valid when its first four bytes read "SK01".
bool ChkSignature(const SkeletonDesc* SK);

// A new empty dictionary (every field zero, signature set), or null when memory runs out.
SkeletonPtr NewSkeleton();

// The class of field i of holder (a field of class type), through the holder's field cache.
ObjPtr FieldClass(SkeletonPtr sk, ObjPtr holder, unsigned long i);

// Called by every dictionary operation that changes, frees or re-resolves classes: the codec's
// compiled forms of classes built before it are no longer used, nor are cached name lookups.
void NoteClassesChanged();

// The count of those changes; what was cached under an older count may refer to released classes.
unsigned long ClassesGeneration();

// The field cache of a class is published once and its entries are filled by whichever thread
// resolves the field first (the codecs may run on several threads under a locked lookup): both
// are read and written as atomic words.
inline ObjHandle FieldCache(ObjPtr holder) {
    return std::atomic_ref<ObjHandle>(holder->vObj).load(std::memory_order_acquire);
}

inline ObjPtr CachedFieldClass(ObjHandle cache, unsigned long i) {
    return cache != nullptr ? std::atomic_ref<ObjPtr>(cache[i]).load(std::memory_order_acquire) : nullptr;
}

// The field of a bag class with this bag key identifier (fields are sorted by it), or null.
FieldPtr BagClassField(ObjPtr bag, long id);

// Appends a copy of OBJ (fields and keys, no field classes) to SK without putting its tables in
// order: many classes added one after another are ordered once by FinishClassTables, and until
// then SK is looked up by nobody else. The copy, or null when memory runs out.
ObjPtr AppendClass(SkeletonPtr SK, ObjPtr OBJ);
// Sorts the TypeID table and rebuilds the name table; false when the name table cannot be built.
bool FinishClassTables(SkeletonPtr SK);

// True when a class fits each element of the field that holds it. After a join or an add kept
// another dictionary's class of the same name, a field can name a class larger than its
// elements: coding it would write past the entity. Bag areas are coded over the field itself.
inline bool ClassFitsField(const FieldDesc& f, ObjPtr cls) {
    return cls->Type == BagType || f.NumElems == 0 || cls->ObjSize <= f.Len / f.NumElems;
}

// True when the bag area at `area` is set up and everything its header describes lies within
// `size` bytes (the holding field's length); the area is not changed.
bool BagWithin(const unsigned char* area, unsigned long size);

}  // namespace qvsk
