#!/usr/bin/env python3
"""Turns a dictionary catalogue into a C header (record, pointer and enumeration types, class
identifiers, builder entry points) and a C++ unit of constant tables that the shared builder walks.

Catalogue lines ('#' starts a comment, blank lines separate nothing in particular):
  dictionary NAME [linux-export]   linux-export: only the Linux build exports the builders
  enum CLASS                      rows follow, one per line, value = position from 0:
    ENUMERATOR                    the row text is the enumerator's name
    ENUMERATOR "text"             the row text differs from the enumerator
    "text"                        a row whose value has no enumerator in the header
  struct CLASS ID [accepted]      fields follow: NAME TYPE COUNT
  header                          the fields that every envelope starts with
  envelope CLASS ID RECORD [accepted]   the header fields, then RECORD as member SIB
  key CLASS KEYID KEYNAME unique|duplicates   segments follow: PATH TYPE asc|desc, where PATH
                                  names a field, FIELD[.FIELD] or FIELD[N].FIELD into records
TYPE is a primitive type name or an earlier class. COUNT is the element count; for STRING, CHAR
and BYTE the number of bytes (a STRING's includes its terminating zero).
Standard library only: it runs at build time on a bare Debian."""
import argparse
import os
import re
import sys

# Primitive type name -> (C member type, bytes of one element array suffix or None)
PRIMITIVES = {
    "NONE": None, "INT": "int", "UINT": "unsigned int", "SHORT": "short", "USHORT": "unsigned short",
    "LONG": "long", "ULONG": "unsigned long", "FLOAT": "float", "DOUBLE": "double",
    "BYTE": "unsigned char", "CHAR": "char", "UCHAR": "unsigned char", "STRING": "char",
    "DATE": "unsigned long", "TIME": "unsigned long", "TDATE": "unsigned long", "LTIME": "unsigned long",
    "LDATE": "unsigned long", "BOOLEAN": "unsigned char", "MTIME": "unsigned long", "DTIME": "unsigned long",
    "POINTER": "void*", "DECNUM": "unsigned char", "LONG_LONG": "long long",
    "ULONG_LONG": "unsigned long long",
}
NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class CatalogueError(Exception):
    pass


class Class:
    def __init__(self, kind, name, typeid, line):
        self.kind, self.name, self.typeid, self.line = kind, name, typeid, line
        self.fields = []    # struct: (name, type, count)
        self.rows = []      # enum: (enumerator or None, text)
        self.accepted = False
        self.record = None  # envelope: the wire record it carries


class Key:
    def __init__(self, cls, keyid, name, unique):
        self.cls, self.keyid, self.name, self.unique = cls, keyid, name, unique
        self.segs = []      # (path, type, descending)


def parse(path):
    name, classes, keys, header = None, [], [], None
    linux_export = False
    by_name = {}
    current = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for no, raw in enumerate(lines, 1):
        where = "%s:%d" % (os.path.basename(path), no)
        text = raw.split("#", 1)[0].rstrip() if '"' not in raw else raw.rstrip()
        if not text.strip():
            continue
        indented = text[0] in " \t"
        words = text.split()
        try:
            if not indented:
                current = None
                head = words[0]
                if head == "dictionary" and (len(words) == 2 or words[2:] == ["linux-export"]):
                    name = words[1]
                    linux_export = len(words) == 3
                    continue
                elif head == "enum" and len(words) == 2:
                    current = Class("enum", words[1], 0, where)
                elif head == "struct" and len(words) in (3, 4):
                    current = Class("struct", words[1], int(words[2]), where)
                    current.accepted = words[3:] == ["accepted"]
                    if len(words) == 4 and not current.accepted:
                        raise CatalogueError("unknown flag " + words[3])
                elif head == "header" and len(words) == 1:
                    if header is not None:
                        raise CatalogueError("a second envelope header")
                    header = current = Class("header", "header", 0, where)
                    continue
                elif head == "envelope" and len(words) in (4, 5):
                    if header is None:
                        raise CatalogueError("envelope before the envelope header")
                    current = Class("struct", words[1], int(words[2]), where)
                    current.record = words[3]
                    current.accepted = words[4:] == ["accepted"]
                    if len(words) == 5 and not current.accepted:
                        raise CatalogueError("unknown flag " + words[4])
                    if words[3] not in by_name or by_name[words[3]].kind != "struct":
                        raise CatalogueError("envelope of an unknown record " + words[3])
                    current.fields = list(header.fields) + [("SIB", words[3], 1)]
                elif head == "key" and len(words) == 5 and words[4] in ("unique", "duplicates"):
                    if words[1] not in by_name or by_name[words[1]].kind != "struct":
                        raise CatalogueError("key of an unknown structure " + words[1])
                    keys.append(Key(by_name[words[1]], int(words[2]), words[3], words[4] == "unique"))
                    current = keys[-1]
                    continue
                else:
                    raise CatalogueError("cannot read: " + text.strip())
                if current.name in by_name:
                    raise CatalogueError("class %s declared twice" % current.name)
                if not NAME.match(current.name):
                    raise CatalogueError("bad class name " + current.name)
                by_name[current.name] = current
                classes.append(current)
            elif isinstance(current, Key):
                if len(words) != 3 or words[2] not in ("asc", "desc") or words[1] not in PRIMITIVES:
                    raise CatalogueError("bad segment: " + text.strip())
                resolve_path(current.cls, words[0], by_name)
                current.segs.append((words[0], words[1], words[2] == "desc"))
            elif current is not None and current.kind == "enum":
                m = re.match(r'^\s*(?:([A-Za-z_][A-Za-z0-9_]*))?\s*(?:"(.*)")?\s*$', text)
                if not m or (m.group(1) is None and m.group(2) is None):
                    raise CatalogueError("bad enumeration row: " + text.strip())
                enumerator, row = m.group(1), m.group(2)
                current.rows.append((enumerator, row if row is not None else enumerator))
            elif current is not None and current.kind in ("struct", "header") and current.record is None:
                if len(words) != 3 or not NAME.match(words[0]):
                    raise CatalogueError("bad field: " + text.strip())
                count = int(words[2])
                if count < 1:
                    raise CatalogueError("field %s: count below 1" % words[0])
                ftype = words[1]
                if ftype not in PRIMITIVES or ftype == "NONE":
                    if ftype not in by_name or by_name[ftype].kind not in ("enum", "struct"):
                        raise CatalogueError("field %s: unknown or later type %s" % (words[0], ftype))
                if any(f[0] == words[0] for f in current.fields):
                    raise CatalogueError("field %s twice" % words[0])
                current.fields.append((words[0], ftype, count))
            else:
                raise CatalogueError("indented line outside a class or key")
        except (CatalogueError, ValueError) as e:
            raise CatalogueError("%s: %s" % (where, e))
    if name is None or not NAME.match(name):
        raise CatalogueError("%s: no dictionary name" % path)
    seen = {}
    for c in classes:
        if c.kind == "enum" and not c.rows:
            raise CatalogueError("%s: enumeration %s has no row" % (c.line, c.name))
        if c.kind == "struct" and not c.fields:
            raise CatalogueError("%s: structure %s has no field" % (c.line, c.name))
        if c.typeid != 0:
            if c.typeid in seen:
                raise CatalogueError("%s: class identifier %d used by %s too" % (c.line, c.typeid, seen[c.typeid]))
            seen[c.typeid] = c.name
    for k in keys:
        if not k.segs:
            raise CatalogueError("key %s has no segment" % k.name)
    return name, [c for c in classes if c.kind != "header"], keys, linux_export


def resolve_path(cls, path, by_name):
    """Checks that a segment path names a field (through nested structures)."""
    c = cls
    for part in path.split("."):
        part, index = re.match(r"^([A-Za-z_][A-Za-z0-9_]*)(?:\[(\d+)\])?$", part).groups() if re.match(
            r"^[A-Za-z_][A-Za-z0-9_]*(\[\d+\])?$", part) else (None, None)
        if part is None:
            raise CatalogueError("bad segment path " + path)
        if c is None:
            raise CatalogueError("segment path %s goes through a non-structure" % path)
        hit = [f for f in c.fields if f[0] == part]
        if not hit:
            raise CatalogueError("segment path %s: no field %s in %s" % (path, part, c.name))
        if index is not None and int(index) >= hit[0][2]:
            raise CatalogueError("segment path %s: index past the %d elements" % (path, hit[0][2]))
        t = hit[0][1]
        c = by_name[t] if t in by_name and by_name[t].kind == "struct" else None


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def member(field, classes_by_name):
    fname, ftype, count = field
    if ftype in PRIMITIVES:
        ctype = PRIMITIVES[ftype]
        if ftype == "DECNUM":
            return "%s %s%s[16];" % (ctype, fname, "" if count == 1 else "[%d]" % count)
        if ftype in ("STRING",) or (ftype in ("CHAR", "BYTE", "UCHAR") and count > 1) or count > 1:
            return "%s %s[%d];" % (ctype, fname, count)
        return "%s %s;" % (ctype, fname)
    other = classes_by_name[ftype]
    ctype = ftype + ("Enum" if other.kind == "enum" else "Rec")
    return "%s %s%s;" % (ctype, fname, "" if count == 1 else "[%d]" % count)


def header_text(name, classes, catalogue_name, linux_export=False):
    guard = "QV_DICTIONARY_%s_H" % name.upper()
    by_name = {c.name: c for c in classes}
    out = ["/* Generated from %s: edit the catalogue, not this file." % catalogue_name,
           " * Record, pointer and enumeration types of the \"%s\" dictionary, its class identifiers" % name,
           " * and its builders. Members are in field order; long-sized members keep the platform's long. */",
           "#ifndef " + guard, "#define " + guard, "", '#include "Skeleton.h"', "", "QV_BEGIN_DECLS", ""]
    ids = [c for c in classes if c.typeid != 0]
    if ids:
        out.append("/* Class identifiers */")
        width = max(len(c.name) for c in ids) + 4
        for c in ids:
            out.append("#define %s %d" % ((c.name + "_ID").ljust(width), c.typeid))
        out.append("")
    for c in classes:
        if c.kind == "enum":
            out.append("typedef enum %sEnum {" % c.name)
            for value, (enumerator, _) in enumerate(c.rows):
                if enumerator is not None:
                    out.append("    %s = %d," % (enumerator, value))
            out.append("    EE%s = -99999" % c.name)
            out.append("} %sEnum;" % c.name)
        else:
            out.append("typedef struct %sRec {" % c.name)
            for f in c.fields:
                out.append("    " + member(f, by_name))
            out.append("} %sRec, *%sPtr;" % (c.name, c.name))
        out.append("")
    out += ["/* Builds the dictionary; the filter is asked once per class, in build order (0 for a class",
            " * without identifier); a null filter keeps every class. Null when memory runs out at once. */"]
    builders = ["SkeletonPtr xInitSkeleton%s(SKInitFilterProcPtr accept);" % name,
                "SkeletonPtr InitSkeleton%s(void);" % name]
    if linux_export:
        # The Windows build keeps them inside the library.
        out += ["#if !defined(_WIN32)"] + ["QV_EXPORT " + b for b in builders]
        out += ["#elif defined(QVAPI30_BUILD)"] + builders + ["#endif"]
    else:
        out += ["QV_EXPORT " + b for b in builders]
    out += ["", "QV_END_DECLS", "", "#endif", ""]
    return "\n".join(out)


def field_entry(rec, field, by_name):
    fname, ftype, count = field
    if ftype in PRIMITIVES:
        derived, tname, ptype = 0, ftype, "Type" + ftype
    else:
        derived, tname, ptype = 1, ftype, "TypeNONE"
    return ("    {%s, %s, %s, %d, offsetof(%sRec, %s), sizeof(((%sRec*)0)->%s), %d},"
            % (c_string(fname), c_string(tname), ptype, derived, rec, fname, rec, fname, count))


def source_text(name, classes, keys, catalogue_name, header_name):
    by_name = {c.name: c for c in classes}
    out = ["// Generated from %s: edit the catalogue, not this file." % catalogue_name,
           "// The \"%s\" dictionary as constant tables, walked by the shared builder." % name,
           "#include <cstddef>", "", '#include "DictCatalogue.h"', '#include "%s"' % header_name, "",
           "namespace {", ""]
    for c in classes:
        if c.kind == "enum":
            out.append("const char* const kRows_%s[] = {" % c.name)
            out += ["    %s," % c_string(text) for _, text in c.rows]
        else:
            out.append("const qvdict::CatField kFields_%s[] = {" % c.name)
            out += [field_entry(c.name, f, by_name) for f in c.fields]
        out += ["};", ""]
    out.append("const qvdict::CatClass kClasses[] = {")
    for c in classes:
        if c.kind == "enum":
            out.append("    {EnumType, 0, %s, 4, %d, nullptr, kRows_%s}," % (c_string(c.name), len(c.rows), c.name))
        else:
            out.append("    {StructType, %d, %s, sizeof(%sRec), %d, kFields_%s, nullptr},"
                       % (c.typeid, c_string(c.name), c.name, len(c.fields), c.name))
    out += ["};", ""]
    for i, k in enumerate(keys):
        out.append("const qvdict::CatSegment kSegs%d[] = {" % i)
        for path, stype, desc in k.segs:
            out.append("    {(static_cast<unsigned long>(Type%s) << 16) | %d, offsetof(%sRec, %s), "
                       "sizeof(((%sRec*)0)->%s)}," % (stype, 16 if desc else 0, k.cls.name, path, k.cls.name, path))
        out += ["};", ""]
    if keys:
        out.append("const qvdict::CatKey kKeys[] = {")
        for i, k in enumerate(keys):
            out.append("    {%s, %d, %s, %d, %d, kSegs%d}," % (c_string(k.cls.name), k.keyid, c_string(k.name),
                                                             1 if k.unique else 0, len(k.segs), i))
        out += ["};", ""]
    envelopes = [c for c in classes if c.record is not None]
    accepted = sorted(c.typeid for c in classes if c.accepted)
    out += ["}  // namespace", "", "namespace qvdict_%s {" % name, "",
            "extern const qvdict::Catalogue kCatalogue = {kClasses, %d, %s, %d};"
            % (len(classes), "kKeys" if keys else "nullptr", len(keys)), ""]
    if envelopes:
        out.append("// Each envelope with the wire record it carries, by envelope identifier.")
        out.append("extern const qvdict::EnvelopePair kEnvelopes[] = {")
        for c in sorted(envelopes, key=lambda c: c.typeid):
            out.append("    {%d, %d}," % (c.typeid, by_name[c.record].typeid))
        out += ["};", "extern const std::size_t kNumEnvelopes = %d;" % len(envelopes), ""]
    if accepted:
        out.append("// The classes flagged accepted, ascending.")
        out.append("extern const long kAccepted[] = {%s};" % ", ".join(str(a) for a in accepted))
        out += ["extern const std::size_t kNumAccepted = %d;" % len(accepted), ""]
    out += ["}  // namespace qvdict_%s" % name, "",
            'extern "C" SkeletonPtr xInitSkeleton%s(SKInitFilterProcPtr accept) {' % name,
            "    return qvdict::Build(qvdict_%s::kCatalogue, accept);" % name, "}", "",
            'extern "C" SkeletonPtr InitSkeleton%s(void) { return xInitSkeleton%s(nullptr); }' % (name, name), ""]
    return "\n".join(out)


def write_if_changed(path, text):
    """Leaves an unchanged output untouched so that its dependants are not rebuilt."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--catalogue", required=True)
    ap.add_argument("--header", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args(argv)
    try:
        name, classes, keys, linux_export = parse(args.catalogue)
    except (CatalogueError, OSError) as e:
        print("gendict: %s" % e, file=sys.stderr)
        return 1
    cat = os.path.basename(args.catalogue)
    write_if_changed(args.header, header_text(name, classes, cat, linux_export))
    write_if_changed(args.source, source_text(name, classes, keys, cat, os.path.basename(args.header)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
