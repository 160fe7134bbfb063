// Classes for the codec's tests, benchmark and fuzz target: a class holding every primitive type,
// arrays, a nested structure, an enumeration, a union, length fields, a DECNUM and a bag; and a
// representative message of about a hundred fields.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "SKFixture.h"

namespace codecfx {

constexpr long kGoldenID = 500;
constexpr long kInnerID = 501;
constexpr long kChoiceID = 502;
constexpr long kBagID = 503;
constexpr long kWideID = 510;
constexpr long kLegID = 511;
constexpr long kPlainID = 520;

enum Color : int { kRed, kGreen, kBlue };

struct Inner {  // "CxInner"
    int a;
    short s;
    double d;
    int color;  // CxColor
};

union Choice {  // "CxChoice"
    int asInt;
    float asFloat;
    char asText[8];
};

constexpr int kBagInt = 10;      // INT
constexpr int kBagText = 20;     // STRING[12]
constexpr int kBagDouble = 30;   // DOUBLE
constexpr int kBagColor = 40;    // CxColor
constexpr int kBagShorts = 50;   // SHORT[3]
constexpr int kBagInner = 60;    // CxInner
constexpr int kBagLong = 70;     // LONG
constexpr int kBagPointer = 80;  // POINTER: a type a bag cannot carry
constexpr int kBagChars = 90;    // CHAR[5]

struct Golden {  // "CxGolden"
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
    unsigned char b;
    char str[10];
    unsigned long date;
    unsigned long time;
    unsigned long tdate;
    unsigned long ltime;
    unsigned long ldate;
    unsigned long mtime;
    unsigned long dtime;
    void* p;
    unsigned char dec[16];
    long long ll;
    unsigned long long ull;
    int ints[3];
    Inner inner[2];
    int color;      // CxColor
    int colors[2];  // CxColor
    Choice choice;
    unsigned long items_Len;  // "@items"
    short items[4];
    unsigned long note_Len;   // "@note"
    char note[6];
    unsigned char bag[160];   // CxBag
};

// The representative message: scalars of every common type, arrays, strings, nested legs.
struct Leg {  // "CxLeg"
    int id;
    double px;
    long qty;
    char venue[8];
    short flags[2];
};

struct Wide {  // "CxWide"
    int ints[20];       // twenty INT fields
    double dbls[10];    // ten DOUBLE fields
    long longs[10];     // ten LONG fields
    short shorts[10];   // ten SHORT fields
    unsigned long dates[5];  // five DATE fields
    float floats[5];    // five FLOAT fields
    char name[16];
    char desc[32];
    char code[8];
    int arr[16];
    double prices[8];
    unsigned char raw[24];
    Leg legs[4];
    unsigned int uints[20];    // twenty UINT fields
    unsigned short ushorts[10];  // ten USHORT fields
};

inline std::vector<qvtest::ClassSpec> Classes() {
    using namespace qvtest;
    std::vector<ClassSpec> cls;
    cls.push_back(Enum("CxColor", {"Red", "Green", "Blue"}));
    cls.push_back({StructType, kInnerID, "CxInner", sizeof(Inner),
                   {QVT_PRIM(Inner, a, TypeINT), QVT_PRIM(Inner, s, TypeSHORT), QVT_PRIM(Inner, d, TypeDOUBLE),
                    QVT_SUB(Inner, color, "CxColor", 1)}});
    cls.push_back({UnionType, kChoiceID, "CxChoice", sizeof(Choice),
                   {QVT_PRIM(Choice, asInt, TypeINT), QVT_PRIM(Choice, asFloat, TypeFLOAT),
                    QVT_PRIM(Choice, asText, TypeCHAR)}});
    cls.push_back({BagType, kBagID, "CxBag", 160,
                   {Prim("bInt", TypeINT, kBagInt), Str("bText", kBagText, 12), Prim("bDouble", TypeDOUBLE, kBagDouble),
                    Sub("bColor", "CxColor", kBagColor, 4), Prim("bShorts", TypeSHORT, kBagShorts, 3),
                    Sub("bInner", "CxInner", kBagInner, sizeof(Inner)), Prim("bLong", TypeLONG, kBagLong),
                    Prim("bPtr", TypePOINTER, kBagPointer), Prim("bChars", TypeCHAR, kBagChars, 5)}});

    FieldSpec itemsLen = QVT_PRIM(Golden, items_Len, TypeULONG);
    itemsLen.type = "@items";
    FieldSpec noteLen = QVT_PRIM(Golden, note_Len, TypeULONG);
    noteLen.type = "@note";
    cls.push_back({StructType, kGoldenID, "CxGolden", sizeof(Golden),
                   {QVT_PRIM(Golden, i, TypeINT),      QVT_PRIM(Golden, ui, TypeUINT),
                    QVT_PRIM(Golden, s, TypeSHORT),    QVT_PRIM(Golden, us, TypeUSHORT),
                    QVT_PRIM(Golden, l, TypeLONG),     QVT_PRIM(Golden, ul, TypeULONG),
                    QVT_PRIM(Golden, f, TypeFLOAT),    QVT_PRIM(Golden, d, TypeDOUBLE),
                    QVT_PRIM(Golden, by, TypeBYTE),    QVT_PRIM(Golden, c, TypeCHAR),
                    QVT_PRIM(Golden, uc, TypeUCHAR),   QVT_PRIM(Golden, b, TypeBOOLEAN),
                    QVT_STR(Golden, str),              QVT_PRIM(Golden, date, TypeDATE),
                    QVT_PRIM(Golden, time, TypeTIME),  QVT_PRIM(Golden, tdate, TypeTDATE),
                    QVT_PRIM(Golden, ltime, TypeLTIME), QVT_PRIM(Golden, ldate, TypeLDATE),
                    QVT_PRIM(Golden, mtime, TypeMTIME), QVT_PRIM(Golden, dtime, TypeDTIME),
                    QVT_PRIM(Golden, p, TypePOINTER),  QVT_PRIM(Golden, dec, TypeDECNUM),
                    QVT_PRIM(Golden, ll, TypeLONG_LONG), QVT_PRIM(Golden, ull, TypeULONG_LONG),
                    QVT_PRIM(Golden, ints, TypeINT),   QVT_SUB(Golden, inner, "CxInner", 2),
                    QVT_SUB(Golden, color, "CxColor", 1), QVT_SUB(Golden, colors, "CxColor", 2),
                    QVT_SUB(Golden, choice, "CxChoice", 1), itemsLen,
                    QVT_PRIM(Golden, items, TypeSHORT), noteLen,
                    QVT_PRIM(Golden, note, TypeCHAR),  QVT_SUB(Golden, bag, "CxBag", 1)}});

    // "CxPlain": the Golden layout with plain counts in place of length fields and no bag, so that
    // every field has a fixed place on the wire.
    ClassSpec plain = cls.back();
    plain.typeId = kPlainID;
    plain.name = "CxPlain";
    plain.fields.pop_back();
    for (FieldSpec& f : plain.fields) {
        if (f.type.starts_with('@')) f.type = AS[TypeULONG].typeName;
    }
    cls.push_back(plain);

    cls.push_back({StructType, kLegID, "CxLeg", sizeof(Leg),
                   {QVT_PRIM(Leg, id, TypeINT), QVT_PRIM(Leg, px, TypeDOUBLE), QVT_PRIM(Leg, qty, TypeLONG),
                    QVT_STR(Leg, venue), QVT_PRIM(Leg, flags, TypeSHORT)}});
    ClassSpec wide{StructType, kWideID, "CxWide", sizeof(Wide), {}};
    auto scalars = [&](const char* stem, PrimitiveType t, size_t base, size_t size, int count) {
        for (int k = 0; k < count; ++k) {
            wide.fields.push_back(Prim((stem + std::to_string(k)).c_str(), t, base + size * k));
        }
    };
    scalars("i", TypeINT, offsetof(Wide, ints), sizeof(int), 20);
    scalars("d", TypeDOUBLE, offsetof(Wide, dbls), sizeof(double), 10);
    scalars("l", TypeLONG, offsetof(Wide, longs), sizeof(long), 10);
    scalars("s", TypeSHORT, offsetof(Wide, shorts), sizeof(short), 10);
    scalars("t", TypeDATE, offsetof(Wide, dates), sizeof(long), 5);
    scalars("f", TypeFLOAT, offsetof(Wide, floats), sizeof(float), 5);
    wide.fields.push_back(QVT_STR(Wide, name));
    wide.fields.push_back(QVT_STR(Wide, desc));
    wide.fields.push_back(QVT_STR(Wide, code));
    wide.fields.push_back(QVT_PRIM(Wide, arr, TypeINT));
    wide.fields.push_back(QVT_PRIM(Wide, prices, TypeDOUBLE));
    wide.fields.push_back(QVT_PRIM(Wide, raw, TypeBYTE));
    wide.fields.push_back(QVT_SUB(Wide, legs, "CxLeg", 4));
    scalars("u", TypeUINT, offsetof(Wide, uints), sizeof(unsigned), 20);
    scalars("w", TypeUSHORT, offsetof(Wide, ushorts), sizeof(unsigned short), 10);
    cls.push_back(wide);
    return cls;
}

// Key 1 of CxGolden: i, l, str, s, d. The native key value lays them back to back.
constexpr long kGoldenKey = 1;
constexpr unsigned long kGoldenKeySize = 4 + sizeof(long) + 10 + 2 + 8;

inline std::vector<qvtest::KeySpec> Keys() {
    using qvtest::Seg;
    return {{"CxGolden", kGoldenKey, "ByMix", 1,
             {Seg(TypeINT, offsetof(Golden, i), 4), Seg(TypeLONG, offsetof(Golden, l), sizeof(long)),
              Seg(TypeSTRING, offsetof(Golden, str), 10), Seg(TypeSHORT, offsetof(Golden, s), 2),
              Seg(TypeDOUBLE, offsetof(Golden, d), 8)}}};
}

inline SkeletonPtr BuildCodecDictionary() { return qvtest::BuildDictionary(Classes(), Keys()); }

// Two dictionaries that name a nested class alike with different sizes: "Nested" of 64 bytes in
// the first, of 8 in the second, whose holders (a structure and a bag) are laid out for its own.
// Joined, the first one's class survives and the second one's holders name a class too large.
struct ClashSmall {  // the second dictionary's "Nested"
    int x, y;
};
struct ClashHolder {  // "Holder"
    int a;
    ClashSmall in[2];
    int z;
};
struct ClashBagHolder {  // "BagHolder": a bag area of "NBag", whose field 5 is a "Nested"
    int a;
    unsigned char bag[24];
    short z;
};
constexpr long kClashHolderID = 903, kClashBagHolderID = 905;
constexpr int kClashBagField = 5;

inline SkeletonPtr ClashBigNested() {
    using namespace qvtest;
    ClassSpec big{StructType, 901, "Nested", 64, {}};
    for (int k = 0; k < 16; ++k) big.fields.push_back(Prim(("v" + std::to_string(k)).c_str(), TypeINT, 4 * k));
    return BuildDictionary({big});
}

inline SkeletonPtr ClashHolders() {
    using namespace qvtest;
    return BuildDictionary({
        {StructType, 902, "Nested", sizeof(ClashSmall),
         {QVT_PRIM(ClashSmall, x, TypeINT), QVT_PRIM(ClashSmall, y, TypeINT)}},
        {StructType, kClashHolderID, "Holder", sizeof(ClashHolder),
         {QVT_PRIM(ClashHolder, a, TypeINT), QVT_SUB(ClashHolder, in, "Nested", 2), QVT_PRIM(ClashHolder, z, TypeINT)}},
        {BagType, 904, "NBag", 1, {Sub("n", "Nested", kClashBagField, sizeof(ClashSmall))}},
        {StructType, kClashBagHolderID, "BagHolder", sizeof(ClashBagHolder),
         {QVT_PRIM(ClashBagHolder, a, TypeINT), QVT_SUB(ClashBagHolder, bag, "NBag", 1),
          QVT_PRIM(ClashBagHolder, z, TypeSHORT)}},
    });
}

}  // namespace codecfx
