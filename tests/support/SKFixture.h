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

// The class specs behind BuildLargeFixture, in build order, and their keys.
const std::vector<ClassSpec>& LargeFixtureClasses();
const std::vector<KeySpec>& LargeFixtureKeys();

// Catalogue of the large fixture (details in SKFixture.cc).
constexpr long kFxPriceID = 100;     // "FxPrice"   structure, FxPriceRec
constexpr long kFxPartyID = 101;     // "FxParty"   structure, FxPartyRec
constexpr long kFxValueID = 102;     // "FxValue"   union, FxValueRec
constexpr long kFxOrderID = 1000;    // "FxOrder"   structure with keys, FxOrderRec
constexpr long kFxTradeID = 1001;    // "FxTrade"   structure with a key, FxTradeRec
constexpr long kFxAllTypesID = 1002; // "FxAllTypes" one field of every primitive type, FxAllTypesRec
constexpr int kFxEnums = 20;         // "FxEnum00".."FxEnum19", TypeID 0
constexpr int kFxGroups = 40;        // "FxGrp00".."FxGrp39" structures
constexpr long kFxGroupFirstID = 1100;
constexpr int kFxUnions = 20;        // "FxUni00".."FxUni19" unions
constexpr long kFxUnionFirstID = 1200;
constexpr int kFxRecords = 300;      // "FxRec000".."FxRec299" structures with keys
constexpr long kFxRecordFirstID = 2000;
// FxSide, FxStatus, the numbered enumerations, FxPrice, FxParty, FxValue, the groups, the unions,
// FxOrder, FxTrade, FxAllTypes and the records.
constexpr int kFxClassCount = 2 + kFxEnums + 3 + kFxGroups + kFxUnions + 3 + kFxRecords;

std::string FxEnumName(int j);
std::string FxGroupName(int j);
std::string FxUnionName(int j);
std::string FxRecordName(int i);

// Memory images of the hand-written classes, as a host declares them.
struct FxPriceRec {
    double value;
    int scale;
};
struct FxPartyRec {
    char code[12];
    int side;  // FxSide
    long account;
};
union FxValueRec {
    long asLong;
    double asDouble;
    char asText[16];
};
struct FxOrderRec {
    char orderId[16];
    int side;    // FxSide
    int status;  // FxStatus
    FxPriceRec price;
    long qty;
    unsigned long tradeDate;  // LDATE
    unsigned long tradeTime;  // LTIME
    short flags[4];
    FxPartyRec parties[2];
    FxValueRec extra;
    unsigned char active;  // BOOLEAN
};
struct FxTradeRec {
    long tradeId;
    char orderId[16];
    FxPriceRec price;
    double qty;
    unsigned long mtime;  // MTIME
    unsigned long dtime;  // DTIME
    int side;             // FxSide
};
struct FxAllTypesRec {
    int i;
    unsigned int ui;
    short s;
    unsigned short us;
    long l;
    unsigned long ul;
    float f;
    double d;
    unsigned char by;
    char c;
    unsigned char uc;
    char str[8];
    unsigned long date;
    unsigned long time;
    unsigned long tdate;
    unsigned long ltime;
    unsigned long ldate;
    unsigned char b;
    unsigned long mtime;
    unsigned long dtime;
    void* p;
    unsigned char dec[16];
    long long ll;
    unsigned long long ull;
};

}  // namespace qvtest
