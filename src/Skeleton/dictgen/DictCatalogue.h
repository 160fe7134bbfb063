// A generated dictionary as constant tables, and the one builder that turns such tables into a
// class dictionary through the dictionary's builder calls. Generated units hold only data; every
// dictionary built in is built by the same walk, so an allocation failure is handled in one place.
#ifndef QV_DICTCATALOGUE_H
#define QV_DICTCATALOGUE_H

#include <cstddef>

#include "Skeleton.h"

namespace qvdict {

struct CatField {
    const char* name;
    const char* type;        // primitive type name, or the class name of a derived field
    PrimitiveType ptype;     // TypeNONE for a derived field
    short derived;
    unsigned long offset;
    unsigned long len;       // all elements together
    unsigned long numElems;
};

struct CatClass {
    DerivedType kind;
    long typeId;             // 0 for an enumeration or a class used only inside others
    const char* name;
    unsigned long size;
    unsigned long numFields; // for an enumeration its row count
    const CatField* fields;  // structures
    const char* const* rows; // enumerations: the row texts, value = position
};

struct CatSegment {
    unsigned long type;      // PrimitiveType << 16, plus 16 when descending
    unsigned long offset;
    unsigned long len;
};

struct CatKey {
    const char* className;
    unsigned long keyId;
    const char* keyName;
    unsigned long type;      // 1 unique, 0 duplicates
    unsigned long numSegs;
    const CatSegment* segs;
};

struct Catalogue {
    const CatClass* classes; // in build order
    std::size_t numClasses;
    const CatKey* keys;      // in key order
    std::size_t numKeys;
};

// An envelope class and the wire record that it carries as its member SIB.
struct EnvelopePair {
    long envelope;
    long record;
};

// Builds the dictionary: the filter is asked once per class in build order; kept classes take
// dense positions. A class or key that cannot be completed for want of memory is left out whole,
// so every count in the result is backed by its table. Null only when the descriptor itself
// cannot be allocated; without room for the class tables the result has no class.
SkeletonPtr Build(const Catalogue& cat, SKInitFilterProcPtr filter);

}  // namespace qvdict

extern "C" {
// Orders two identifier-table rows by TypeID, compared as signed numbers (qsort form).
int OdrST(const void* a, const void* b);
}

#endif
