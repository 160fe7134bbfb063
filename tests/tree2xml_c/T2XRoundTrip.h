// Entities written by the XML trees and read back: sample values for every field of a class, and
// the comparison of what a written form carries back into an entity.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Skeleton.h"

namespace t2xround {

// Which reader fills the entity back: the C tree's fill, or the tree class's fill with dates read
// as numbers.
enum class Reader { C, Class };

inline unsigned long Elems(const FieldDesc& f) { return f.NumElems == 0 ? 1 : f.NumElems; }

// The class a derived field names; null when the dictionary lacks it.
inline ObjPtr ClassOf(SkeletonPtr sk, const FieldDesc& f) {
    return f.FieldType != nullptr ? SKFindObj(sk, f.FieldType, 0) : nullptr;
}

// Whether the element form carries the field back into an entity through the reader. What it
// does not carry: byte, pointer and 64-bit fields (never written), long arrays (written as a
// placeholder), unions and bags (written without members), dates and times through the C reader
// (written as numbers, read as calendar texts; LDATE is read as a number), and arrays where a
// reader has none: every value array in the C reader; in the class reader character arrays (one
// byte per element), enumeration arrays and arrays of classes with an identifier (first element).
inline bool Carried(SkeletonPtr sk, const FieldDesc& f, Reader r) {
    unsigned long n = Elems(f);
    bool cls = r == Reader::Class;
    switch (f.PType) {
        case TypeBYTE: case TypeUCHAR: case TypePOINTER: case TypeLONG_LONG: case TypeULONG_LONG: return false;
        case TypeSTRING: return true;
        case TypeCHAR: return n == 1 || (!cls && n <= 63);
        case TypeBOOLEAN: return n == 1 || (cls && n <= 10);
        case TypeDECNUM: return cls;
        case TypeDATE: case TypeTIME: case TypeTDATE: case TypeLTIME: case TypeMTIME: case TypeDTIME:
            return cls;
        case TypeNONE: {
            ObjPtr c = ClassOf(sk, f);
            if (c == nullptr) return false;
            if (c->Type == EnumType) return n == 1;
            if (c->Type != StructType) return false;
            return n == 1 || (cls && c->TypeID == 0);
        }
        default: return n == 1 || cls;
    }
}

// Texts with the bytes a written document must keep: the reserved characters, tab, line feed,
// carriage return and ISO-8859-1 letters.
inline const std::string kPalette = "Z\xE9<&>\"'%\t\n\r \xD1\xFFq";

inline void Put(char* p, const void* v, size_t n) { std::memcpy(p, v, n); }

// Sample values for every field of obj at base, varied by seed.
inline void Sample(SkeletonPtr sk, ObjPtr obj, char* base, unsigned seed, int depth = 0) {
    if (obj == nullptr || obj->Type != StructType || depth > 16) return;
    for (unsigned long i = 0; i < obj->NumFields; i++) {
        const FieldDesc& f = obj->Field[i];
        unsigned long n = Elems(f);
        unsigned long w = f.PType == TypeSTRING ? f.Len : f.Len / n;
        if (f.PType == TypeSTRING) n = 1;
        for (unsigned long k = 0; k < n; k++) {
            char* p = base + f.Offset + k * w;
            unsigned s = seed * 131 + static_cast<unsigned>(i * 17 + k * 5);
            switch (f.PType) {
                case TypeINT: { int32_t v = static_cast<int32_t>(s % 200000) - 100000; Put(p, &v, 4); break; }
                case TypeUINT: { uint32_t v = 3000000000u + s; Put(p, &v, 4); break; }
                case TypeSHORT: { int16_t v = static_cast<int16_t>(static_cast<int>(s % 60000) - 30000); Put(p, &v, 2); break; }
                case TypeUSHORT: { uint16_t v = static_cast<uint16_t>(s % 65000 + 1); Put(p, &v, 2); break; }
                case TypeLONG: { long v = -1234567890123L - s; Put(p, &v, sizeof v); break; }
                case TypeULONG: case TypeDATE: case TypeTIME: case TypeTDATE: case TypeLTIME: case TypeLDATE:
                case TypeMTIME: case TypeDTIME: {
                    unsigned long v = 20240101UL + s;
                    Put(p, &v, sizeof v);
                    break;
                }
                case TypeFLOAT: { float v = static_cast<float>(s % 1000) + 0.25f; Put(p, &v, 4); break; }
                case TypeDOUBLE: { double v = -static_cast<double>(s % 100000) - 0.5; Put(p, &v, 8); break; }
                case TypeBOOLEAN: *p = static_cast<char>(s % 2); break;
                case TypeBYTE: case TypeUCHAR: *p = static_cast<char>(s); break;
                case TypeCHAR:
                    if (n == 1) {
                        *p = kPalette[s % kPalette.size()];
                    } else {
                        // A character array holds a text; every other one fills all its bytes.
                        unsigned long len = n - (s % 2);
                        for (unsigned long j = 0; j < len; j++) base[f.Offset + j] = kPalette[(s + j) % kPalette.size()];
                        k = n;
                    }
                    break;
                case TypeSTRING: {
                    unsigned long len = f.Len > 0 ? f.Len - 1 : 0;
                    for (unsigned long j = 0; j < len; j++) p[j] = kPalette[(s + j) % kPalette.size()];
                    break;
                }
                case TypePOINTER: std::memset(p, 0x5A, w); break;
                case TypeLONG_LONG: case TypeULONG_LONG: std::memset(p, 0x3C, w); break;
                case TypeNONE: {
                    ObjPtr c = ClassOf(sk, f);
                    if (c == nullptr) break;
                    if (c->Type == EnumType) {
                        int32_t v = c->NumFields > 0 ? static_cast<int32_t>(s % c->NumFields) : 0;
                        Put(p, &v, 4);
                    } else if (c->Type == StructType) {
                        Sample(sk, c, p, s, depth + 1);
                    } else {
                        std::memset(p, 0x77, w);
                    }
                    break;
                }
                default: break;
            }
        }
    }
}

// The carried fields of obj that differ between two entities, as dotted paths.
inline void Differences(SkeletonPtr sk, ObjPtr obj, const char* a, const char* b, Reader r,
                        std::vector<std::string>& out, const std::string& path = "", int depth = 0) {
    if (obj == nullptr || depth > 16) return;
    for (unsigned long i = 0; i < obj->NumFields; i++) {
        const FieldDesc& f = obj->Field[i];
        if (!Carried(sk, f, r)) continue;
        std::string name = path + f.FieldName;
        ObjPtr c = f.PType == TypeNONE ? ClassOf(sk, f) : nullptr;
        if (c != nullptr && c->Type == StructType) {
            unsigned long n = Elems(f), w = f.Len / n;
            for (unsigned long k = 0; k < n; k++)
                Differences(sk, c, a + f.Offset + k * w, b + f.Offset + k * w, r, out,
                            name + "[" + std::to_string(k) + "].", depth + 1);
        } else if (std::memcmp(a + f.Offset, b + f.Offset, f.Len) != 0) {
            out.push_back(name);
        }
    }
}

}  // namespace t2xround
