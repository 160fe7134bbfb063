// A dictionary written back as definition text, and a field-by-field comparison of two classes:
// what lets a test parse a dictionary built another way and find the same classes.
#pragma once

#include <sstream>
#include <string>

#include "Skeleton.h"

namespace skdef {

inline std::string Text(const char* s) { return s ? s : ""; }

// What a quoted enumerator text cannot hold: the line's control characters and the cut mark.
inline bool Quotable(const std::string& s) {
    for (unsigned char c : s)
        if (c == 0 || (c >= 9 && c <= 13)) return false;
    return s.find(" A(") == std::string::npos;
}

// One field line of a STRUCT, UNION or BAG; `var` marks an array that a length field precedes.
inline bool FieldLine(SkeletonPtr sk, const ObjDesc& o, const FieldDesc& f, bool var, std::ostringstream& out,
                      std::string* why) {
    const std::string name = Text(f.FieldName), type = Text(f.FieldType);
    unsigned long count = f.NumElems;
    bool brackets = var || count != 1;
    if (f.Derived) {
        ObjPtr k = SKFindObj(sk, f.FieldType, 0);
        if (!k) {
            *why = Text(o.ObjName) + "." + name + ": no class " + type;
            return false;
        }
        if (k->Type == BagType) {  // the brackets give a bag field's area in bytes
            count = f.Len;
            brackets = true;
        }
    } else if (f.PType == TypeSTRING) {
        count = f.NumElems - 1;    // the terminating zero is the language's own
        brackets = true;
    }
    if (brackets && count == 0) {
        *why = Text(o.ObjName) + "." + name + ": an empty array";
        return false;
    }
    out << "  " << type << ' ';
    if (o.Type == BagType) out << f.Offset << ' ';
    out << name;
    if (brackets) out << '[' << (var ? "<=" : "") << count << ']';
    out << '\n';
    return true;
}

// Writes every class of `sk` in its order as ENUM, STRUCT, UNION and BAG statements. Enumerators
// get identifiers of their own (the dictionary keeps only the texts). False, with the reason, for
// a class the language cannot say.
inline bool WriteDefinitionText(SkeletonPtr sk, std::string* text, std::string* why) {
    std::ostringstream out;
    for (unsigned long p = 0; p < sk->NumObjs; ++p) {
        const ObjDesc& o = *sk->Obj[p];
        const std::string name = Text(o.ObjName);
        const char* end = nullptr;
        switch (o.Type) {
        case EnumType:
            out << "ENUM " << name << '\n';
            for (unsigned long i = 0; i < o.NumFields; ++i) {
                const std::string row = Text(o.Field[i].FieldName);
                if (!Quotable(row)) {
                    *why = name + ": row " + std::to_string(i) + " cannot be quoted";
                    return false;
                }
                out << "  E" << p << '_' << i << " \"" << row << "\"\n";
            }
            out << "ENDENUM\n";
            continue;
        case StructType: out << "STRUCT " << name; end = "ENDSTRUCT"; break;
        case UnionType: out << "UNION " << name << " Tag"; end = "ENDUNION"; break;
        case BagType: out << "BAG " << name; end = "ENDBAG"; break;
        default:
            *why = name + ": a class of no known kind";
            return false;
        }
        out << ' ' << o.TypeID << '\n';
        for (unsigned long i = 0; i < o.NumFields; ++i) {
            const FieldDesc& f = o.Field[i];
            // A length field and the array after it are one line: "name[<=count]".
            if (Text(f.FieldType) == "@ULONG" && i + 1 < o.NumFields &&
                Text(f.FieldName) == Text(o.Field[i + 1].FieldName) + "_Len") {
                if (!FieldLine(sk, o, o.Field[++i], true, out, why)) return false;
                continue;
            }
            if (!FieldLine(sk, o, f, false, out, why)) return false;
        }
        out << end << '\n';
    }
    *text = out.str();
    return true;
}

// The differences between two classes (kind, identifier, name, size, and every field's name,
// type, kind, offset, length and count), one a line; empty when they are equal.
inline std::string CompareClasses(ObjPtr want, ObjPtr got) {
    std::ostringstream d;
    const std::string name = Text(want->ObjName);
    if (!got) return name + ": missing\n";
    auto differ = [&](const std::string& what, auto a, auto b) {
        if (a != b) d << name << what << ": " << a << " != " << b << '\n';
    };
    differ(" kind", want->Type, got->Type);
    differ(" TypeID", want->TypeID, got->TypeID);
    differ(" name", name, Text(got->ObjName));
    differ(" size", want->ObjSize, got->ObjSize);
    differ(" fields", want->NumFields, got->NumFields);
    for (unsigned long i = 0; i < want->NumFields && i < got->NumFields; ++i) {
        const FieldDesc &a = want->Field[i], &b = got->Field[i];
        const std::string at = " field " + std::to_string(i);
        differ(at + " name", Text(a.FieldName), Text(b.FieldName));
        differ(at + " type", Text(a.FieldType), Text(b.FieldType));
        differ(at + " PType", a.PType, b.PType);
        differ(at + " Derived", a.Derived, b.Derived);
        differ(at + " Offset", a.Offset, b.Offset);
        differ(at + " Len", a.Len, b.Len);
        differ(at + " NumElems", a.NumElems, b.NumElems);
    }
    return d.str();
}

}  // namespace skdef
