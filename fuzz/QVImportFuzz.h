// What the importer's fuzz targets share: the classes they import into, parsed once.
#pragma once

#include <cstdlib>

#include "QVImport.h"
#include "SKParse.h"

namespace qvimportfuzz {

inline void Check(bool ok) {
    // A trap also stops builds that define NDEBUG, where an assert would vanish.
    if (!ok) __builtin_trap();
}

inline SkeletonPtr Dictionary() {
    // Parsed on the first call only; later calls share this skeleton, so callers must not free it.
    static SkeletonPtr sk = [] {
        // Keep X last: the row target writes single elements such as X[5] and relies on the record
        // ending there.
        static char text[] =
            "STRUCT SUB\n INT a\n CHAR c[4]\nENDSTRUCT\n"
            "STRUCT INSTR 10\n INT id\n UINT u\n SHORT s\n USHORT us\n LONG l\n ULONG ul\n LDATE d\n FLOAT f\n"
            " DOUBLE px\n STRING name[12]\n BOOLEAN flag\n LONG_LONG ll\n SUB sub\n INT arr[3]\n TDATE td\n"
            " CHAR X[8]\nENDSTRUCT\n";
        SkeletonPtr parsed = SKParseD(text, 1, nullptr, nullptr, nullptr);
        Check(parsed != nullptr);
        return parsed;
    }();
    return sk;
}

// Every configured field lies inside the record with the room it was given.
inline void CheckFields(FileImportDescPtr fd) {
    const long size = static_cast<long>(fd->Obj->ObjSize);
    // Entry a here pairs with counts[a], so both lists need the same order.
    const FileImportFieldDescPtr arrays[] = {fd->fields, fd->dependfields, fd->fixedfields, fd->joinfields,
                                             fd->rulefields};
    const long counts[] = {fd->fieldsnelem, fd->dependfieldsnelem, fd->fixedfieldsnelem, fd->joinfieldsnelem,
                           fd->rulefieldsnelem};
    for (int a = 0; a < 5; a++)
        for (long i = 0; i < counts[a]; i++) {
            const FileImportFieldDesc& f = arrays[a][i];
            // The sum may equal size: a 4-byte field at size - 4 passes, at size - 3 it traps.
            if (f.fieldfound) Check(f.offset >= 0 && f.fieldlen >= 0 && f.offset + f.fieldlen <= size);
        }
}

}  // namespace qvimportfuzz
