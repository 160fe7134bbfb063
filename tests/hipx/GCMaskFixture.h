// Classes for the masked codec's tests, fuzz targets and benchmark, and helpers to write the
// expected wire bytes by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "GCMask.h"
#include "QVXdr.h"
#include "SKFixture.h"

namespace maskfx {

constexpr long kSimpleID = 700;
constexpr long kNestedID = 701;
constexpr long kPointID = 702;
constexpr long kTypesID = 703;
constexpr long kHugeID = 704;
constexpr long kKeyedID = 705;
constexpr long kCutID = 706;
constexpr long kSpacedID = 707;
constexpr long kAllID = 708;
constexpr long kBagHolderID = 709;
constexpr long kBagID = 710;
constexpr long kKeyedKey = 1;

struct Simple {  // "MkSimple": positions a 0, s 1, d 2..4
    int a;
    char s[8];
    double d[3];
};

struct Point {  // "MkPoint"
    short x;
    short y;
};

struct Nested {  // "MkNested": a 0, s 1, p[0].x 2, p[0].y 3, p[1].x 4, p[1].y 5, d 6..8
    int a;
    char s[8];
    Point p[2];
    double d[3];
};

struct Types {  // "MkTypes": i 0, f 1, l 2, ul 3, color 4, sh 5, ltime 6
    int i;
    float f;
    long l;
    unsigned long ul;
    int color;  // MkColor
    short sh;
    unsigned long ltime;
};

struct Huge {  // "MkHuge"
    double v[9000];
};

struct Keyed {  // "MkKeyed": key 1 is id and sym; positions id 0, sym 1, px 2, f 3, raw 4, qty 5, tag 6
    int id;
    char sym[8];
    double px;
    float f;
    unsigned char raw[4];
    long qty;
    unsigned char tag[4];
};

struct Cut {  // "MkCut": a byte field that a last-true limit cuts
    int a;
    unsigned char raw[8];
    int b;
};

struct Spaced {  // "MkSpaced": two ULONG elements laid out 16 bytes apart by the dictionary
    unsigned long u[4];
    int after;
};

// Every primitive type, an enumeration, an array and a nested structure: for round trips.
struct All {  // "MkAll"
    int i;
    unsigned int ui;
    short s;
    unsigned short us;
    long l;
    unsigned long ul;
    float f;
    double d;
    unsigned char by[3];
    char c[5];
    unsigned char uc[2];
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
    int color;  // MkColor
    int colors[2];
    Point pts[3];
    double arr[4];
};

struct BagHolder {  // "MkBagHolder": a bag class field, which these forms cannot carry
    int a;
    unsigned char bag[32];
};

inline std::vector<qvtest::ClassSpec> Classes() {
    using namespace qvtest;
    std::vector<ClassSpec> c;
    c.push_back(Enum("MkColor", {"Red", "Green", "Blue"}));
    c.push_back({StructType, kSimpleID, "MkSimple", sizeof(Simple),
                 {QVT_PRIM(Simple, a, TypeINT), QVT_STR(Simple, s), QVT_PRIM(Simple, d, TypeDOUBLE)}});
    c.push_back({StructType, kPointID, "MkPoint", sizeof(Point),
                 {QVT_PRIM(Point, x, TypeSHORT), QVT_PRIM(Point, y, TypeSHORT)}});
    c.push_back({StructType, kNestedID, "MkNested", sizeof(Nested),
                 {QVT_PRIM(Nested, a, TypeINT), QVT_STR(Nested, s), QVT_SUB(Nested, p, "MkPoint", 2),
                  QVT_PRIM(Nested, d, TypeDOUBLE)}});
    c.push_back({StructType, kTypesID, "MkTypes", sizeof(Types),
                 {QVT_PRIM(Types, i, TypeINT), QVT_PRIM(Types, f, TypeFLOAT), QVT_PRIM(Types, l, TypeLONG),
                  QVT_PRIM(Types, ul, TypeULONG), QVT_SUB(Types, color, "MkColor", 1),
                  QVT_PRIM(Types, sh, TypeSHORT), QVT_PRIM(Types, ltime, TypeLTIME)}});
    c.push_back({StructType, kHugeID, "MkHuge", sizeof(Huge), {QVT_PRIM(Huge, v, TypeDOUBLE)}});
    c.push_back({StructType, kKeyedID, "MkKeyed", sizeof(Keyed),
                 {QVT_PRIM(Keyed, id, TypeINT), QVT_STR(Keyed, sym), QVT_PRIM(Keyed, px, TypeDOUBLE),
                  QVT_PRIM(Keyed, f, TypeFLOAT), QVT_PRIM(Keyed, raw, TypeBYTE), QVT_PRIM(Keyed, qty, TypeLONG),
                  QVT_PRIM(Keyed, tag, TypeCHAR)}});
    c.push_back({StructType, kCutID, "MkCut", sizeof(Cut),
                 {QVT_PRIM(Cut, a, TypeINT), QVT_PRIM(Cut, raw, TypeBYTE), QVT_PRIM(Cut, b, TypeINT)}});
    // Two elements over the four words: the second starts 16 bytes after the first.
    c.push_back({StructType, kSpacedID, "MkSpaced", sizeof(Spaced),
                 {FieldSpec{"u", "ULONG", TypeULONG, offsetof(Spaced, u), sizeof(Spaced::u), 2, false},
                  QVT_PRIM(Spaced, after, TypeINT)}});
    c.push_back({StructType, kAllID, "MkAll", sizeof(All),
                 {QVT_PRIM(All, i, TypeINT),         QVT_PRIM(All, ui, TypeUINT),
                  QVT_PRIM(All, s, TypeSHORT),       QVT_PRIM(All, us, TypeUSHORT),
                  QVT_PRIM(All, l, TypeLONG),        QVT_PRIM(All, ul, TypeULONG),
                  QVT_PRIM(All, f, TypeFLOAT),       QVT_PRIM(All, d, TypeDOUBLE),
                  QVT_PRIM(All, by, TypeBYTE),       QVT_PRIM(All, c, TypeCHAR),
                  QVT_PRIM(All, uc, TypeUCHAR),      QVT_PRIM(All, b, TypeBOOLEAN),
                  QVT_STR(All, str),                 QVT_PRIM(All, date, TypeDATE),
                  QVT_PRIM(All, time, TypeTIME),     QVT_PRIM(All, tdate, TypeTDATE),
                  QVT_PRIM(All, ltime, TypeLTIME),   QVT_PRIM(All, ldate, TypeLDATE),
                  QVT_PRIM(All, mtime, TypeMTIME),   QVT_PRIM(All, dtime, TypeDTIME),
                  QVT_PRIM(All, p, TypePOINTER),     QVT_PRIM(All, dec, TypeDECNUM),
                  QVT_PRIM(All, ll, TypeLONG_LONG),  QVT_PRIM(All, ull, TypeULONG_LONG),
                  QVT_SUB(All, color, "MkColor", 1), QVT_SUB(All, colors, "MkColor", 2),
                  QVT_SUB(All, pts, "MkPoint", 3),   QVT_PRIM(All, arr, TypeDOUBLE)}});
    c.push_back({BagType, kBagID, "MkBag", 32, {Prim("bInt", TypeINT, 10)}});
    c.push_back({StructType, kBagHolderID, "MkBagHolder", sizeof(BagHolder),
                 {QVT_PRIM(BagHolder, a, TypeINT), QVT_SUB(BagHolder, bag, "MkBag", 1)}});
    return c;
}

inline std::vector<qvtest::KeySpec> Keys() {
    using qvtest::Seg;
    return {{"MkKeyed", kKeyedKey, "BySym", 1,
             {Seg(TypeINT, offsetof(Keyed, id), 4), Seg(TypeSTRING, offsetof(Keyed, sym), 8)}}};
}

inline SkeletonPtr Build() { return qvtest::BuildDictionary(Classes(), Keys()); }

enum class Fill { Dense, OneHole, Sparse };

// An object of size bytes followed by as many bytes of room for an earlier image: every byte
// non-zero (every value travels), the same with one run of bytes cleared, or a third of the bytes
// cleared.
inline std::vector<unsigned char> RandomObject(std::mt19937& rng, size_t size, Fill fill) {
    std::vector<unsigned char> obj(2 * size);
    for (unsigned char& b : obj) b = static_cast<unsigned char>(1 + rng() % 255);
    if (fill == Fill::OneHole && size > 0) {
        const size_t from = rng() % size, n = 1 + rng() % 8;
        for (size_t j = from; j < from + n && j < size; ++j) obj[j] = 0;
    } else if (fill == Fill::Sparse) {
        for (size_t j = 0; j < size; ++j) {
            if (rng() % 3 == 0) obj[j] = 0;
        }
    }
    return obj;
}

// Decodes lenSrc bytes of wire into entity (of class cls) as the decoders' entries must: by the
// field-by-field walk on a stream of its own, after the zero-mask header (zeroMask) read here.
// consumed: the bytes read; changes and count: the incremental decoder's change mask and count
// (inc). The walk's result, -1 for a header that does not fit the source.
inline long WalkDecode(SkeletonPtr sk, ObjPtr cls, const unsigned char* wire, long lenSrc, unsigned char* mask,
                       bool zeroMask, bool inc, unsigned char* entity, long* consumed, unsigned char* changes,
                       long* count) {
    std::vector<unsigned char> zm(GC_MASK_HEADER_ROOM + 8, 0);
    unsigned long head = 0;
    long bits = 0;
    if (zeroMask) {
        if (lenSrc < 4) return -1;
        const unsigned long n = static_cast<unsigned long>(wire[0]) << 24 | static_cast<unsigned long>(wire[1]) << 16 |
                                static_cast<unsigned long>(wire[2]) << 8 | wire[3];
        head = 4 + (n + 3) / 4 * 4;
        if (n > GC_MASK_HEADER_ROOM || head > static_cast<unsigned long>(lenSrc)) return -1;
        std::memcpy(zm.data(), wire + 4, n);
        bits = 8 * static_cast<long>(n);
    }
    std::vector<unsigned char> body(wire + head, wire + lenSrc);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(body.data()), static_cast<u_int>(body.size()), XDR_DECODE);
    unsigned long pos = 0, zpos = 0;
    const unsigned long limit = SKGetLastTrueField(sk, nullptr, cls->TypeID);
    long r;
    if (inc) {
        r = _MaskIncMsg2NetBuff(&x, sk, nullptr, 0, nullptr, cls->TypeID, entity, nullptr, 1, limit, nullptr, mask, &pos,
                                zm.data(), &zpos, &bits, nullptr, SENDING, EntityADD, changes, count);
    } else {
        r = _MaskMsg2NetBuff(&x, sk, nullptr, 0, nullptr, cls->TypeID, entity, 1, limit, nullptr, mask, &pos,
                             zeroMask ? zm.data() : nullptr, &zpos, &bits);
    }
    *consumed = static_cast<long>(head + xdr_getpos(&x));
    return r;
}

// ---- Expected bytes, written by hand ----
using Bytes = std::vector<unsigned char>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Word(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v)};
}

// A 32-byte field mask with the given positions set.
inline std::vector<unsigned char> MaskOf(std::initializer_list<unsigned> positions, size_t bytes = 32) {
    std::vector<unsigned char> m(bytes, 0);
    for (unsigned p : positions) m[p / 8] = static_cast<unsigned char>(m[p / 8] | (1u << (p % 8)));
    return m;
}

}  // namespace maskfx
