// Test dictionaries built the way generated dictionary code builds them, and the shared large
// fixture that the tests of every folder can reuse.
#include "SKFixture.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace qvtest {

namespace {

char* Mutable(const std::string& s) {
    return const_cast<char*>(s.c_str());
}

}  // namespace

SkeletonPtr BuildDictionary(const std::vector<ClassSpec>& classes, const std::vector<KeySpec>& keys,
                            SKInitFilterProcPtr filter) {
    // 1. A zeroed descriptor with the signature, and tables with room for every class.
    SkeletonPtr SK = static_cast<SkeletonPtr>(std::calloc(1, sizeof(SkeletonDesc)));
    std::memcpy(&SK->Signature, "SK01", 4);
    const size_t room = std::max<size_t>(classes.size(), 1);
    SK->Obj = static_cast<ObjHandle>(std::calloc(room, sizeof(ObjPtr)));
    SK->ST = static_cast<STablePtr>(std::calloc(room, sizeof(STableDesc)));

    // 2. Each accepted class: build it at Idx == NumObjs, its TypeID row, its fields, then count it.
    for (const ClassSpec& c : classes) {
        if (filter != nullptr && filter(c.typeId, Mutable(c.name)) == 0) continue;
        const int idx = static_cast<int>(SK->NumObjs);
        _SKBuildObj(SK, idx, c.kind, c.typeId, Mutable(c.name), static_cast<int>(c.name.size() + 1), c.size,
                    c.fields.size());
        SK->ST[idx].TypeID = c.typeId;
        SK->ST[idx].Position = idx;
        ObjPtr o = SK->Obj[idx];
        if (o != nullptr && !c.fields.empty()) {
            o->Field = static_cast<FieldPtr>(std::calloc(c.fields.size(), sizeof(FieldDesc)));
            if (o->Field != nullptr) {
                for (size_t i = 0; i < c.fields.size(); i++) {
                    const FieldSpec& f = c.fields[i];
                    _SKBuildField(SK, idx, static_cast<int>(i), f.derived ? 1 : 0, Mutable(f.name), Mutable(f.type),
                                  f.ptype, f.offset, f.len, f.numElems);
                }
            }
        }
        SK->NumObjs++;
    }

    // 3. Keys by class name; keys of classes the filter rejected are skipped.
    for (const KeySpec& k : keys) {
        ObjPtr o = SKFindObj(SK, Mutable(k.className), 0);
        if (o == nullptr) continue;
        void* grown = std::realloc(o->Keys, (o->NumKeys + 1) * sizeof(KeyDesc));
        if (grown == nullptr) continue;
        o->Keys = static_cast<KeyPtr>(grown);
        _SKBuildKey(o, k.keyId, Mutable(k.keyName), k.type);
        for (const SegSpec& s : k.segs) _SKBuildKeySeg(o, s.type, s.offset, s.len);
        o->NumKeys++;
    }

    // 4. The TypeID table sorted.
    std::sort(SK->ST, SK->ST + SK->NumObjs,
              [](const STableDesc& a, const STableDesc& b) { return a.TypeID < b.TypeID; });
    return SK;
}

FieldSpec Prim(const char* name, PrimitiveType t, unsigned long offset, unsigned long numElems) {
    return FieldSpec{name, AS[t].typeName, t, offset, numElems * AS[t].size, numElems, false};
}

FieldSpec Str(const char* name, unsigned long offset, unsigned long capacity) {
    return FieldSpec{name, "STRING", TypeSTRING, offset, capacity, capacity, false};
}

FieldSpec Sub(const char* name, const char* className, unsigned long offset, unsigned long len,
              unsigned long numElems) {
    return FieldSpec{name, className, TypeNONE, offset, len, numElems, true};
}

ClassSpec Enum(const char* name, const std::vector<std::string>& values) {
    ClassSpec c{EnumType, 0, name, 4, {}};
    for (const std::string& v : values) c.fields.push_back(FieldSpec{v, "INT", TypeINT, 0, 4, 1, false});
    return c;
}

SegSpec Seg(PrimitiveType t, unsigned long offset, unsigned long len, bool descending) {
    return SegSpec{(static_cast<unsigned long>(t) << 16) | (descending ? 16UL : 0UL), offset, len};
}

// ---------------------------------------------------------------------------------------------
// The large fixture. Catalogue (build order; TypeID 0 for every enumeration):
//
//   "FxSide"    enumeration FX_BUY, FX_SELL
//   "FxStatus"  enumeration FX_NEW, FX_PARTIAL, FX_FILLED, FX_CANCELLED, FX_REJECTED
//   "FxEnum00".."FxEnum19"  enumerations; FxEnumNN has 2 + NN % 5 values "FxEnumNN_V0", ...
//   100  "FxPrice"   { value DOUBLE, scale INT }                          = FxPriceRec
//   101  "FxParty"   { code STRING[12], side FxSide, account LONG }       = FxPartyRec
//   102  "FxValue"   union { asLong LONG, asDouble DOUBLE, asText STRING[16] } = FxValueRec
//   1100+j "FxGrpJJ" (j < 40) { a INT, b DOUBLE, c STRING[4 * (1 + j % 3)], d FxPrice,
//                     e <kCycle[j % 19]>, side FxSide }
//   1200+j "FxUniJJ" (j < 20) union { asLong LONG, asDouble DOUBLE, asText STRING[8 + 8 * (j % 3)],
//                     asPrice FxPrice }
//   1000 "FxOrder"   = FxOrderRec; keys 1 "ByOrderId" unique (orderId), 2 "ByDateTime" duplicates
//                     (tradeDate ascending, tradeTime descending)
//   1001 "FxTrade"   = FxTradeRec; key 1 "ByTradeId" unique (tradeId)
//   1002 "FxAllTypes" = FxAllTypesRec, one field of every primitive type; no key
//   2000+i "FxRecIII" (i < 300) { id LONG, name STRING[8 + 8 * (i % 4)],
//                     val <kCycle[i % 19]>[1 + i % 3], price FxPrice[i % 3 == 0 ? 2 : 1],
//                     side FxEnum<i % 20>, grp FxGrp<i % 40>, [alt FxUni<i % 20> when i % 5 == 0],
//                     flag BOOLEAN, ldate LDATE }
//                     keys: 1 "Primary" unique (id); when i is even 2 "ByName" duplicates
//                     (name, id descending); when i % 7 == 0 3 "ByDate" duplicates (ldate)
//
// Field offsets and class sizes follow the C layout rules of this platform (each member at its
// alignment, the size rounded up to the largest alignment), so a buffer of ObjSize bytes is a
// valid memory image. 388 classes in all (kFxClassCount).
// ---------------------------------------------------------------------------------------------

namespace {

// The primitive types that the numbered classes cycle through (every codable one).
constexpr PrimitiveType kCycle[] = {TypeINT,   TypeUINT,  TypeSHORT, TypeUSHORT, TypeLONG,    TypeULONG,
                                    TypeFLOAT, TypeDOUBLE, TypeBYTE, TypeCHAR,   TypeUCHAR,   TypeDATE,
                                    TypeTIME,  TypeTDATE, TypeLTIME, TypeLDATE,  TypeBOOLEAN, TypeMTIME,
                                    TypeDTIME};
constexpr int kCycleLen = sizeof(kCycle) / sizeof(kCycle[0]);

std::string Numbered(const char* fmt, int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, n);
    return buf;
}

// Lays fields out as a C compiler does; remembers each class's alignment for later members.
class Layout {
public:
    ClassSpec Build(DerivedType kind, long typeId, const std::string& name, std::vector<FieldSpec> fields) {
        unsigned long pos = 0, size = 0, align = 1;
        for (FieldSpec& f : fields) {
            const unsigned long a = AlignOf(f);
            align = std::max(align, a);
            f.offset = kind == UnionType ? 0 : (pos + a - 1) / a * a;
            pos = f.offset + f.len;
            size = std::max(size, pos);
        }
        size = (size + align - 1) / align * align;
        aligns_[name] = align;
        sizes_[name] = size;
        return ClassSpec{kind, typeId, name, size, std::move(fields)};
    }
    ClassSpec Enumeration(const ClassSpec& e) {
        aligns_[e.name] = 4;
        sizes_[e.name] = 4;
        return e;
    }
    FieldSpec Member(const char* field, const std::string& cls, unsigned long n = 1) {
        return Sub(field, cls.c_str(), 0, sizes_.at(cls) * n, n);
    }

private:
    unsigned long AlignOf(const FieldSpec& f) const {
        if (f.derived) return aligns_.at(f.type);
        return AS[f.ptype].align;
    }
    std::map<std::string, unsigned long> aligns_, sizes_;
};

unsigned long OffsetIn(const ClassSpec& c, const char* field) {
    for (const FieldSpec& f : c.fields)
        if (f.name == field) return f.offset;
    std::abort();
}

struct LargeFixture {
    std::vector<ClassSpec> classes;
    std::vector<KeySpec> keys;
};

LargeFixture MakeLargeFixture() {
    LargeFixture fx;
    Layout lay;
    auto add = [&](ClassSpec c) { fx.classes.push_back(std::move(c)); };

    add(lay.Enumeration(Enum("FxSide", {"FX_BUY", "FX_SELL"})));
    add(lay.Enumeration(Enum("FxStatus", {"FX_NEW", "FX_PARTIAL", "FX_FILLED", "FX_CANCELLED", "FX_REJECTED"})));
    for (int j = 0; j < kFxEnums; j++) {
        std::vector<std::string> values;
        for (int v = 0; v < 2 + j % 5; v++) values.push_back(FxEnumName(j) + "_V" + std::to_string(v));
        add(lay.Enumeration(Enum(FxEnumName(j).c_str(), values)));
    }

    // The hand-written classes take their layout from the compiler; the Layout agrees with it.
    add(lay.Build(StructType, kFxPriceID, "FxPrice",
                  {QVT_PRIM(FxPriceRec, value, TypeDOUBLE), QVT_PRIM(FxPriceRec, scale, TypeINT)}));
    add(lay.Build(StructType, kFxPartyID, "FxParty",
                  {QVT_STR(FxPartyRec, code), lay.Member("side", "FxSide"), QVT_PRIM(FxPartyRec, account, TypeLONG)}));
    add(lay.Build(UnionType, kFxValueID, "FxValue",
                  {QVT_PRIM(FxValueRec, asLong, TypeLONG), QVT_PRIM(FxValueRec, asDouble, TypeDOUBLE),
                   QVT_STR(FxValueRec, asText)}));

    for (int j = 0; j < kFxGroups; j++) {
        add(lay.Build(StructType, kFxGroupFirstID + j, FxGroupName(j),
                      {Prim("a", TypeINT, 0), Prim("b", TypeDOUBLE, 0), Str("c", 0, 4 * (1 + j % 3)),
                       lay.Member("d", "FxPrice"), Prim("e", kCycle[j % kCycleLen], 0),
                       lay.Member("side", "FxSide")}));
    }
    for (int j = 0; j < kFxUnions; j++) {
        add(lay.Build(UnionType, kFxUnionFirstID + j, FxUnionName(j),
                      {Prim("asLong", TypeLONG, 0), Prim("asDouble", TypeDOUBLE, 0),
                       Str("asText", 0, 8 + 8 * (j % 3)), lay.Member("asPrice", "FxPrice")}));
    }

    add(lay.Build(StructType, kFxOrderID, "FxOrder",
                  {QVT_STR(FxOrderRec, orderId), lay.Member("side", "FxSide"), lay.Member("status", "FxStatus"),
                   lay.Member("price", "FxPrice"), QVT_PRIM(FxOrderRec, qty, TypeLONG),
                   QVT_PRIM(FxOrderRec, tradeDate, TypeLDATE), QVT_PRIM(FxOrderRec, tradeTime, TypeLTIME),
                   QVT_PRIM(FxOrderRec, flags, TypeSHORT), lay.Member("parties", "FxParty", 2),
                   lay.Member("extra", "FxValue"), QVT_PRIM(FxOrderRec, active, TypeBOOLEAN)}));
    fx.keys.push_back(KeySpec{"FxOrder", 1, "ByOrderId", 1,
                              {Seg(TypeSTRING, offsetof(FxOrderRec, orderId), sizeof(FxOrderRec::orderId))}});
    fx.keys.push_back(KeySpec{"FxOrder", 2, "ByDateTime", 0,
                              {Seg(TypeLDATE, offsetof(FxOrderRec, tradeDate), sizeof(unsigned long)),
                               Seg(TypeLTIME, offsetof(FxOrderRec, tradeTime), sizeof(unsigned long), true)}});

    add(lay.Build(StructType, kFxTradeID, "FxTrade",
                  {QVT_PRIM(FxTradeRec, tradeId, TypeLONG), QVT_STR(FxTradeRec, orderId),
                   lay.Member("price", "FxPrice"), QVT_PRIM(FxTradeRec, qty, TypeDOUBLE),
                   QVT_PRIM(FxTradeRec, mtime, TypeMTIME), QVT_PRIM(FxTradeRec, dtime, TypeDTIME),
                   lay.Member("side", "FxSide")}));
    fx.keys.push_back(
        KeySpec{"FxTrade", 1, "ByTradeId", 1, {Seg(TypeLONG, offsetof(FxTradeRec, tradeId), sizeof(long))}});

    using A = FxAllTypesRec;
    add(lay.Build(StructType, kFxAllTypesID, "FxAllTypes",
                  {QVT_PRIM(A, i, TypeINT),           QVT_PRIM(A, ui, TypeUINT),       QVT_PRIM(A, s, TypeSHORT),
                   QVT_PRIM(A, us, TypeUSHORT),       QVT_PRIM(A, l, TypeLONG),        QVT_PRIM(A, ul, TypeULONG),
                   QVT_PRIM(A, f, TypeFLOAT),         QVT_PRIM(A, d, TypeDOUBLE),      QVT_PRIM(A, by, TypeBYTE),
                   QVT_PRIM(A, c, TypeCHAR),          QVT_PRIM(A, uc, TypeUCHAR),      QVT_STR(A, str),
                   QVT_PRIM(A, date, TypeDATE),       QVT_PRIM(A, time, TypeTIME),     QVT_PRIM(A, tdate, TypeTDATE),
                   QVT_PRIM(A, ltime, TypeLTIME),     QVT_PRIM(A, ldate, TypeLDATE),   QVT_PRIM(A, b, TypeBOOLEAN),
                   QVT_PRIM(A, mtime, TypeMTIME),     QVT_PRIM(A, dtime, TypeDTIME),   QVT_PRIM(A, p, TypePOINTER),
                   QVT_PRIM(A, dec, TypeDECNUM),      QVT_PRIM(A, ll, TypeLONG_LONG),  QVT_PRIM(A, ull, TypeULONG_LONG)}));

    for (int i = 0; i < kFxRecords; i++) {
        const unsigned long nameCap = 8 + 8 * (i % 4);
        std::vector<FieldSpec> fields = {Prim("id", TypeLONG, 0),
                                         Str("name", 0, nameCap),
                                         Prim("val", kCycle[i % kCycleLen], 0, 1 + i % 3),
                                         lay.Member("price", "FxPrice", i % 3 == 0 ? 2 : 1),
                                         lay.Member("side", FxEnumName(i % kFxEnums)),
                                         lay.Member("grp", FxGroupName(i % kFxGroups))};
        if (i % 5 == 0) fields.push_back(lay.Member("alt", FxUnionName(i % kFxUnions)));
        fields.push_back(Prim("flag", TypeBOOLEAN, 0));
        fields.push_back(Prim("ldate", TypeLDATE, 0));
        ClassSpec rec = lay.Build(StructType, kFxRecordFirstID + i, FxRecordName(i), std::move(fields));
        const unsigned long id = OffsetIn(rec, "id");
        fx.keys.push_back(KeySpec{rec.name, 1, "Primary", 1, {Seg(TypeLONG, id, sizeof(long))}});
        if (i % 2 == 0)
            fx.keys.push_back(KeySpec{rec.name, 2, "ByName", 0,
                                      {Seg(TypeSTRING, OffsetIn(rec, "name"), nameCap),
                                       Seg(TypeLONG, id, sizeof(long), true)}});
        if (i % 7 == 0)
            fx.keys.push_back(
                KeySpec{rec.name, 3, "ByDate", 0, {Seg(TypeLDATE, OffsetIn(rec, "ldate"), sizeof(unsigned long))}});
        add(std::move(rec));
    }
    return fx;
}

const LargeFixture& TheLargeFixture() {
    static const LargeFixture fx = MakeLargeFixture();
    return fx;
}

}  // namespace

std::string FxEnumName(int j) { return Numbered("FxEnum%02d", j); }
std::string FxGroupName(int j) { return Numbered("FxGrp%02d", j); }
std::string FxUnionName(int j) { return Numbered("FxUni%02d", j); }
std::string FxRecordName(int i) { return Numbered("FxRec%03d", i); }

const std::vector<ClassSpec>& LargeFixtureClasses() { return TheLargeFixture().classes; }
const std::vector<KeySpec>& LargeFixtureKeys() { return TheLargeFixture().keys; }

SkeletonPtr BuildLargeFixture(SKInitFilterProcPtr filter) {
    return BuildDictionary(LargeFixtureClasses(), LargeFixtureKeys(), filter);
}

}  // namespace qvtest
