// Test dictionaries built the way generated dictionary code builds them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Skeleton.h"

namespace qvtest {

struct FieldSpec {
    std::string name;
    std::string type;          // primitive type name ("INT", "STRING", ...) or class name
    PrimitiveType ptype;       // TypeNONE when the type is a class
    unsigned long offset;      // in a bag class: the bag key identifier
    unsigned long len;         // all elements together
    unsigned long numElems;    // for STRING: the character capacity
    bool derived;              // type is a class of the dictionary
};

struct ClassSpec {
    DerivedType kind;
    long typeId;
    std::string name;
    unsigned long size;
    std::vector<FieldSpec> fields;
};

struct SegSpec {
    unsigned long type;        // PrimitiveType << 16, | 16 when descending
    unsigned long offset;
    unsigned long len;
};

struct KeySpec {
    std::string className;
    unsigned long keyId;
    std::string keyName;
    unsigned long type;        // 1 unique, 0 duplicates
    std::vector<SegSpec> segs;
};

// Replays the generated-code calling protocol: the filter asked once per class, _SKBuildObj at
// Idx == NumObjs, the TypeID row, the field array and _SKBuildField per field, NumObjs++; then the
// keys by class name (_SKBuildKey, _SKBuildKeySeg, NumKeys++); then the TypeID table sorted.
SkeletonPtr BuildDictionary(const std::vector<ClassSpec>& classes,
                            const std::vector<KeySpec>& keys = {},
                            SKInitFilterProcPtr filter = nullptr);

// Field specs. Len is numElems times the element size of the primitive type table.
FieldSpec Prim(const char* name, PrimitiveType t, unsigned long offset, unsigned long numElems = 1);
FieldSpec Str(const char* name, unsigned long offset, unsigned long capacity);
FieldSpec Sub(const char* name, const char* className, unsigned long offset, unsigned long len,
              unsigned long numElems = 1);
// An enumeration class: one field per enumerator, "INT"/TypeINT, offset 0, len 4, 1 element.
ClassSpec Enum(const char* name, const std::vector<std::string>& values);
SegSpec Seg(PrimitiveType t, unsigned long offset, unsigned long len, bool descending = false);

// Fields of a C struct member: offset and element count taken from the compiler.
#define QVT_PRIM(S, m, t) \
    ::qvtest::Prim(#m, t, offsetof(S, m), sizeof(((S*)0)->m) / (AS[t].size ? AS[t].size : 1))
#define QVT_STR(S, m) ::qvtest::Str(#m, offsetof(S, m), sizeof(((S*)0)->m))
#define QVT_SUB(S, m, cls, n) ::qvtest::Sub(#m, cls, offsetof(S, m), sizeof(((S*)0)->m), n)

// The shared fixture: a few hundred classes with nested structures, enumerations, unions and keys.
// TypeIDs, names and layouts are stable so that tests of every folder can rely on them; see
// SKFixture.cc for the catalogue.
SkeletonPtr BuildLargeFixture(SKInitFilterProcPtr filter = nullptr);

}  // namespace qvtest
