// A class with a field of every kind that the entity text forms treat differently, laid out as the
// C structure TxRec, for the tests of the debug text, the text-to-entity reader and the trace text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SKFixture.h"

namespace txfix {

// Ids of the three classes the tests address directly. The nested classes are registered with id 0
// and are referred to by name.
constexpr long kTxRecId = 501;
constexpr long kTxUnionHolderId = 502;
constexpr long kTxBadEnumHolderId = 503;

struct TxInner {
    int32_t A;
    int32_t B;
};

// The member order is mirrored by the field list in BuildTextFixture, and the text follows that
// list. A member added here needs an entry there at the same place, or the text will not carry it.
struct TxRec {
    int32_t Qty;
    uint32_t UQty;
    int16_t Short;
    uint16_t UShort;
    long Long;
    unsigned long ULong;
    float Flt;
    double Dbl;
    // Two bytes are short enough to be written out as values; the eleven of Blob and the 64
    // characters of Text are replaced by a marker and cannot be read back.
    unsigned char Bytes[2];   // BYTE[2]
    unsigned char UC;         // UCHAR
    signed char Flag;         // BOOLEAN
    char Code[8];             // CHAR[8]
    char Name[10];            // STRING
    char Password[8];         // STRING
    char NewPassword[6];      // CHAR[6]
    char MRKPWD[8];           // STRING
    char password[8];         // STRING: not a password field by the built-in test
    unsigned long Day;        // DATE
    unsigned long LTime;      // LTIME
    unsigned long MTime;      // MTIME
    unsigned long TDate;      // TDATE
    TxInner Sub;
    int32_t Side;             // TxSide
    int32_t N[3];
    long long LL;             // LONG_LONG
    void* Ptr;                // POINTER
    unsigned char Blob[11];   // BYTE[11]
    char Text[64];            // CHAR[64]
    unsigned char Dec[16];    // DECNUM
};

// The plain integers on both sides of the union make it visible whether a walk over the fields
// resumes at the right offset after it.
struct TxUnionHolder {
    int32_t Before;
    double U;                 // TxUnion, one double wide
    int32_t After;
};

// Pairs a reference that resolves, Side, with one that does not, Missing, and puts an ordinary
// field after them.
struct TxBadEnumHolder {
    int32_t Side;             // TxSide
    TxInner Missing;          // its class is not in the dictionary
    int32_t Tail;
};

// Each call builds a new dictionary that belongs to the caller; the tests release it with
// _SKDestroySkeleton.
inline SkeletonPtr BuildTextFixture() {
    using namespace qvtest;
    std::vector<ClassSpec> classes;
    // Members are numbered from 0 in list order, so the Side value 2 in Sample means FxCross.
    classes.push_back(Enum("TxSide", {"FxBuy", "FxSell", "FxCross"}));
    classes.push_back(ClassSpec{StructType, 0, "TxInner", sizeof(TxInner),
                                {QVT_PRIM(TxInner, A, TypeINT), QVT_PRIM(TxInner, B, TypeINT)}});
    // Both members start at offset 0 and overlap, as in a C union, and the size is that of one
    // double.
    classes.push_back(ClassSpec{UnionType, 0, "TxUnion", sizeof(double),
                                {Prim("AsLong", TypeLONG, 0), Prim("AsDouble", TypeDOUBLE, 0)}});
    // Offsets and the size come from the compiler's layout of TxRec, so padding between members,
    // such as that before an 8-byte field, is accounted for.
    classes.push_back(ClassSpec{StructType, kTxRecId, "TxRec", sizeof(TxRec),
                                {QVT_PRIM(TxRec, Qty, TypeINT),
                                 QVT_PRIM(TxRec, UQty, TypeUINT),
                                 QVT_PRIM(TxRec, Short, TypeSHORT),
                                 QVT_PRIM(TxRec, UShort, TypeUSHORT),
                                 QVT_PRIM(TxRec, Long, TypeLONG),
                                 QVT_PRIM(TxRec, ULong, TypeULONG),
                                 QVT_PRIM(TxRec, Flt, TypeFLOAT),
                                 QVT_PRIM(TxRec, Dbl, TypeDOUBLE),
                                 QVT_PRIM(TxRec, Bytes, TypeBYTE),
                                 QVT_PRIM(TxRec, UC, TypeUCHAR),
                                 QVT_PRIM(TxRec, Flag, TypeBOOLEAN),
                                 QVT_PRIM(TxRec, Code, TypeCHAR),
                                 QVT_STR(TxRec, Name),
                                 QVT_STR(TxRec, Password),
                                 QVT_PRIM(TxRec, NewPassword, TypeCHAR),
                                 QVT_STR(TxRec, MRKPWD),
                                 QVT_STR(TxRec, password),
                                 QVT_PRIM(TxRec, Day, TypeDATE),
                                 QVT_PRIM(TxRec, LTime, TypeLTIME),
                                 QVT_PRIM(TxRec, MTime, TypeMTIME),
                                 QVT_PRIM(TxRec, TDate, TypeTDATE),
                                 QVT_SUB(TxRec, Sub, "TxInner", 1),
                                 Sub("Side", "TxSide", offsetof(TxRec, Side), 4),
                                 QVT_PRIM(TxRec, N, TypeINT),
                                 QVT_PRIM(TxRec, LL, TypeLONG_LONG),
                                 QVT_PRIM(TxRec, Ptr, TypePOINTER),
                                 QVT_PRIM(TxRec, Blob, TypeBYTE),
                                 QVT_PRIM(TxRec, Text, TypeCHAR),
                                 QVT_PRIM(TxRec, Dec, TypeDECNUM)}});
    classes.push_back(ClassSpec{StructType, kTxUnionHolderId, "TxUnionHolder", sizeof(TxUnionHolder),
                                {QVT_PRIM(TxUnionHolder, Before, TypeINT),
                                 Sub("U", "TxUnion", offsetof(TxUnionHolder, U), sizeof(double)),
                                 QVT_PRIM(TxUnionHolder, After, TypeINT)}});
    // TxNoSuchClass is deliberately absent from the list above, so looking up the class of Missing
    // finds nothing.
    classes.push_back(ClassSpec{StructType, kTxBadEnumHolderId, "TxBadEnumHolder", sizeof(TxBadEnumHolder),
                                {Sub("Side", "TxSide", offsetof(TxBadEnumHolder, Side), 4),
                                 QVT_SUB(TxBadEnumHolder, Missing, "TxNoSuchClass", 1),
                                 QVT_PRIM(TxBadEnumHolder, Tail, TypeINT)}});
    return BuildDictionary(classes);
}

// The populated entity behind the golden texts.
inline TxRec Sample() {
    // The round-trip tests depend on several of these values literally: they look for "secret",
    // "np" and "TDate:(99)". Changing one here means changing it there.
    TxRec r;
    // Clears the padding and each member not set below, such as Sub.B, N[1], Ptr, Blob and Text,
    // and supplies the zero bytes after the two memcpy calls.
    std::memset(&r, 0, sizeof r);
    r.Qty = 100;
    // Above the signed 32-bit maximum of 2147483647, so treating the field as signed would show up
    // as -294967296.
    r.UQty = 4000000000u;
    r.Short = -5;
    r.UShort = 65535;
    // This is 2 to the power 32 plus 1; cut to 32 bits it would read 1.
    r.Long = 4294967297L;
    r.ULong = 7;
    r.Flt = 0.0f;
    r.Dbl = 1.5;
    r.Bytes[0] = 0;
    r.Bytes[1] = 0xFF;
    // Read as a signed byte this would come out as -56.
    r.UC = 200;
    r.Flag = -1;
    std::memcpy(r.Code, "AB", 2);
    std::strcpy(r.Name, "abc");
    std::strcpy(r.Password, "secret");
    std::memcpy(r.NewPassword, "np", 2);
    std::strcpy(r.MRKPWD, "x");
    // Seven characters and the terminator fill the eight bytes exactly, so a longer text would not
    // fit.
    std::strcpy(r.password, "visible");
    r.Day = 1234;
    r.LTime = 12300000;
    r.MTime = 123456789;
    r.TDate = 99;
    r.Sub.A = 7;
    r.Side = 2;
    // N[1] stays 0, giving 1, 0, 3: a zero element in the middle must still get its own item, or
    // the 3 would move forward.
    r.N[0] = 1;
    r.N[2] = 3;
    r.LL = 5;
    return r;
}

}  // namespace txfix
