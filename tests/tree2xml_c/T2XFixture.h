// A class with a field of every kind the XML walkers and fills treat differently, laid out as the
// C structure AllRec, and a one-field class builder for tables of single fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "SKFixture.h"

namespace t2xfix {

constexpr long kAllId = 700;
constexpr long kOneId = 701;

struct Inner {
    int32_t A;
    char Code[4];   // CHAR[4]
};

struct AllRec {
    int32_t I;
    uint32_t U;
    int16_t S;
    uint16_t US;
    long L;
    unsigned long UL;
    float F;
    double D;
    unsigned char By[2];    // BYTE[2]
    char C;                 // CHAR
    unsigned char UC;       // UCHAR
    signed char B;          // BOOLEAN
    char Str[8];            // STRING
    char Chars[6];          // CHAR[6]
    unsigned long Date;     // DATE
    unsigned long LDate;    // LDATE
    Inner Sub;
    int32_t Side;           // Side
    int32_t N[3];
    unsigned char Dec[16];  // DECNUM
    long long LL;           // LONG_LONG
    void* P;                // POINTER
    char Password[8];       // STRING
    char SessionToken[8];   // STRING
};

inline std::vector<qvtest::ClassSpec> AllClasses() {
    using namespace qvtest;
    std::vector<ClassSpec> c;
    c.push_back(Enum("Side", {"Buy", "Sell", "Cross"}));
    c.push_back(ClassSpec{StructType, 0, "Inner", sizeof(Inner), {QVT_PRIM(Inner, A, TypeINT), QVT_PRIM(Inner, Code, TypeCHAR)}});
    c.push_back(ClassSpec{StructType, kAllId, "AllRec", sizeof(AllRec),
                          {QVT_PRIM(AllRec, I, TypeINT), QVT_PRIM(AllRec, U, TypeUINT), QVT_PRIM(AllRec, S, TypeSHORT),
                           QVT_PRIM(AllRec, US, TypeUSHORT), QVT_PRIM(AllRec, L, TypeLONG),
                           QVT_PRIM(AllRec, UL, TypeULONG), QVT_PRIM(AllRec, F, TypeFLOAT),
                           QVT_PRIM(AllRec, D, TypeDOUBLE), QVT_PRIM(AllRec, By, TypeBYTE),
                           QVT_PRIM(AllRec, C, TypeCHAR), QVT_PRIM(AllRec, UC, TypeUCHAR),
                           QVT_PRIM(AllRec, B, TypeBOOLEAN), QVT_STR(AllRec, Str), QVT_PRIM(AllRec, Chars, TypeCHAR),
                           QVT_PRIM(AllRec, Date, TypeDATE), QVT_PRIM(AllRec, LDate, TypeLDATE),
                           QVT_SUB(AllRec, Sub, "Inner", 1), QVT_SUB(AllRec, Side, "Side", 1),
                           QVT_PRIM(AllRec, N, TypeINT), QVT_PRIM(AllRec, Dec, TypeDECNUM),
                           QVT_PRIM(AllRec, LL, TypeLONG_LONG), QVT_PRIM(AllRec, P, TypePOINTER),
                           QVT_STR(AllRec, Password), QVT_STR(AllRec, SessionToken)}});
    return c;
}

inline AllRec SampleAll() {
    AllRec r;
    std::memset(&r, 0, sizeof r);
    r.I = 5;
    r.U = 7;
    r.S = -3;
    r.US = 4;
    r.L = -9;
    r.UL = 10;
    r.F = 1.5f;
    r.D = 2.25;
    r.By[0] = 1;
    r.By[1] = 2;
    r.C = 'A';
    r.UC = 200;
    r.B = 1;
    std::strcpy(r.Str, "a<b");
    std::memcpy(r.Chars, "xy", 2);
    r.Date = 20240101;
    r.LDate = 20240102;
    r.Sub.A = 3;
    std::memcpy(r.Sub.Code, "ok", 2);
    r.Side = 1;
    r.N[0] = 1;
    r.N[1] = 2;
    r.N[2] = 3;
    r.LL = 5;
    std::strcpy(r.Password, "pw");
    std::strcpy(r.SessionToken, "tk");
    return r;
}

// The four-byte password mask.
inline const std::string kMask = "\xD1\xD1\xD1\xD1";

// The declaration a written document opens with.
inline const std::string kDecl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// A dictionary of one class (kOneId, "One") whose only field F is described by f, of size
// bytes; with an enumeration "E" of three values beside it.
inline SkeletonPtr OneFieldDictionary(const qvtest::FieldSpec& f, unsigned long size) {
    using namespace qvtest;
    std::vector<ClassSpec> c;
    c.push_back(Enum("E", {"Zero", "One", "Two"}));
    c.push_back(ClassSpec{StructType, kOneId, "One", size, {f}});
    return BuildDictionary(c);
}

// A class of value and structure arrays, a character array, decimal, date and string fields
// (the fills by element name); its enumeration "Side" is the caller's.
struct Leg {
    int32_t Qty;
    char Code[4];
};
struct Book {
    int32_t Vals[5];
    Leg Legs[3];
    char Chars[10];
    int32_t Sides[2];
    unsigned char Price[16];
    unsigned long Day;      // DATE
    unsigned long Time;     // LTIME
    char Name[4];           // STRING
    int32_t Tail;
};
constexpr long kBookId = 800;

inline void AddBookClasses(std::vector<qvtest::ClassSpec>& c) {
    using namespace qvtest;
    c.push_back(ClassSpec{StructType, 0, "Leg", sizeof(Leg), {QVT_PRIM(Leg, Qty, TypeINT), QVT_STR(Leg, Code)}});
    c.push_back(ClassSpec{StructType, kBookId, "Book", sizeof(Book),
                          {QVT_PRIM(Book, Vals, TypeINT), QVT_SUB(Book, Legs, "Leg", 3),
                           QVT_PRIM(Book, Chars, TypeCHAR), QVT_SUB(Book, Sides, "Side", 2),
                           QVT_PRIM(Book, Price, TypeDECNUM), QVT_PRIM(Book, Day, TypeDATE),
                           QVT_PRIM(Book, Time, TypeLTIME), QVT_STR(Book, Name), QVT_PRIM(Book, Tail, TypeINT)}});
}

}  // namespace t2xfix

namespace t2xfix {

// Owns a test dictionary.
struct Dict {
    SkeletonPtr sk;
    explicit Dict(SkeletonPtr s) : sk(s) {}
    ~Dict() { _SKDestroySkeleton(sk); }
    Dict(const Dict&) = delete;
    Dict& operator=(const Dict&) = delete;
};

}  // namespace t2xfix
