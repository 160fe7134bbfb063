// Field and key utilities: field paths and offsets, enumeration texts, and reading and writing
// one field or key segment value as text, type by type.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "SKField.h"
#include "SKTime.h"

// Number of decimals SKKeySeg2String prints for a TypeDOUBLE value. Zero selects plain "%f", which
// gives six decimals, so 2.5 prints as 2.500000 at 0 and as 2.50 at 2. TypeFLOAT does not consult
// it.
unsigned int SKNDEC = 0;

namespace {

// Null while no alternative lookup is installed; SKEnum2Str then goes straight to the class
// definition.
SKEnum2StrAltProc g_enumAltProc = nullptr;

// Dereferences obj, so callers test for null first.
bool IsBag(ObjPtr obj) { return obj->Type == BagType; }

// Null and empty names end here, so a field's FieldType can be passed down without a check at each
// recursion.
ObjPtr FindClassByName(SkeletonPtr SK, const char* name) {
    if (SK == nullptr || name == nullptr || *name == '\0') return nullptr;
    return SKFindObj(SK, const_cast<char*>(name), 0);
}

// Component of a field path: the name and the optional index, read without touching the text.
struct PathComponent {
    // Both views point into the caller's path text and are valid only as long as that text is.
    std::string_view name;
    std::string_view rest;  // after the first ".", empty when absent
    bool hasRest = false;
    bool hasIndex = false;
    long index = 0;
    bool valid = true;
};

// Splits at the first dot only: "a[2].b.c" gives the name "a", the index 2 and the rest "b.c",
// which the next recursion splits again. An opening bracket with no closing one before the dot
// makes the component invalid; empty brackets read as index 0.
PathComponent SplitComponent(std::string_view path) {
    PathComponent c;
    std::string_view comp = path;
    size_t dot = path.find('.');
    if (dot != std::string_view::npos) {
        comp = path.substr(0, dot);
        c.rest = path.substr(dot + 1);
        c.hasRest = true;
    }
    size_t open = comp.find('[');
    c.name = comp.substr(0, open);
    if (open != std::string_view::npos) {
        size_t close = comp.find(']', open + 1);
        if (close == std::string_view::npos) {
            c.valid = false;
            return c;
        }
        c.hasIndex = true;
        // The index reads as atoi reads: blanks, a sign, then digits up to the first other character.
        std::string_view digits = comp.substr(open + 1, close - open - 1);
        size_t i = 0;
        while (i < digits.size() && (digits[i] == ' ' || (digits[i] >= '\t' && digits[i] <= '\r'))) ++i;
        bool neg = false;
        if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) neg = digits[i++] == '-';
        // Counted in 64 bits whatever the platform's long (32 bits on Windows), then held to it.
        long long v = 0;
        // The bound stops the loop before v can overflow: a digit is added only while v is below
        // 10^11, so v stays below 10^12 however many digits follow.
        while (i < digits.size() && digits[i] >= '0' && digits[i] <= '9' && v < 100000000000LL)
            v = v * 10 + (digits[i++] - '0');
        if (neg) v = -v;
        c.index = v > LONG_MAX ? LONG_MAX : v < LONG_MIN ? LONG_MIN : static_cast<long>(v);
    }
    return c;
}

// Resolves one component per call and recurses into the class of a Derived field, carrying the
// offset reached so far in totOffset. offset, len and type may be null and are written only at the
// end of a path that resolves; holder must not be null and ends up set only when the path ends in
// an enumeration.
FieldPtr ParsePath(bool hasPath, std::string_view path, SkeletonPtr SK, const char* entityName, long totOffset,
                   long* offset, long* len, PrimitiveType* type, ObjPtr* holder) {
    ObjPtr obj = FindClassByName(SK, entityName);
    // Fields of a bag class carry bag key identifiers, not offsets: no path enters one.
    if (obj == nullptr || IsBag(obj)) return nullptr;
    *holder = nullptr;

    // An enumeration is a leaf: nothing may follow it in the path, and its first field supplies
    // the length and type of the stored value.
    if (obj->Type == EnumType) {
        if (hasPath || obj->NumFields == 0 || obj->Field == nullptr) return nullptr;
        FieldPtr first = &obj->Field[0];
        if (offset) *offset = static_cast<long>(first->Offset) + totOffset;
        if (len) *len = static_cast<long>(first->Len);
        if (type) *type = first->PType;
        *holder = obj;
        return first;
    }
    // Any other class needs a path, so a path that stops on a field holding a whole structure
    // fails here, one level down.
    if (!hasPath) return nullptr;

    PathComponent c = SplitComponent(path);
    if (!c.valid) return nullptr;
    FieldPtr f = nullptr;
    for (unsigned long i = 0; i < obj->NumFields && obj->Field != nullptr; ++i) {
        const char* fn = obj->Field[i].FieldName;
        if (fn != nullptr && c.name == fn) {
            f = &obj->Field[i];
            break;
        }
    }
    if (f == nullptr) return nullptr;
    // Without brackets the index is 0, so the bare name of an array means its first element, and a
    // field with NumElems 0 is refused.
    if (c.index < 0 || static_cast<unsigned long>(c.index) >= f->NumElems) return nullptr;
    // A string is one value spanning its whole length, so its characters cannot be addressed by
    // index.
    if (c.hasIndex && f->PType == TypeSTRING) return nullptr;

    long elemLen = SKGetFieldElemLen(f);
    // For example, with a field at offset 8 and elements of 12 bytes, "f[2].x" passes 8 + 12 * 2 =
    // 32 down as the new base; an x at offset 4 then ends at 36.
    long elemOffset = static_cast<long>(f->Offset) + elemLen * c.index + totOffset;

    if (f->Derived) {
        FieldPtr inner = ParsePath(c.hasRest, c.rest, SK, f->FieldType, elemOffset, offset, len, type, holder);
        if (inner == nullptr) return nullptr;
        ObjPtr e = *holder;
        // When the level below was the enumeration itself, the caller gets the field that holds
        // the value, not the first enumerator. Levels further up see inner differ from e->Field
        // and pass that field on unchanged.
        if (e != nullptr && e->Type == EnumType && e->Field == inner) return f;
        return inner;
    }
    if (offset) *offset = elemOffset;
    if (len) *len = elemLen;
    if (type) *type = f->PType;
    return f;
}

// Finds the field that starts at target. A field whose own start matches is returned at once, even
// when it is a structure, so the outermost field wins; OffsetToName goes down to the innermost one
// instead.
FieldPtr OffsetToPtr(SkeletonPtr SK, const char* entityName, long totOffset, long target) {
    ObjPtr obj = FindClassByName(SK, entityName);
    if (obj == nullptr || IsBag(obj) || obj->Field == nullptr) return nullptr;
    for (unsigned long i = 0; i < obj->NumFields; ++i) {
        FieldPtr f = &obj->Field[i];
        long start = static_cast<long>(f->Offset) + totOffset;
        // Giving up at the first field past the target relies on Field being in ascending offset
        // order.
        if (start > target) return nullptr;
        if (start == target) return f;
        long elemLen = SKGetFieldElemLen(f);
        // The element length of a string is already its full length, so it counts as a single step
        // whatever NumElems says.
        unsigned long n = f->PType == TypeSTRING ? 1 : f->NumElems;
        for (unsigned long j = 0; j < n; ++j) {
            long elemStart = start + elemLen * static_cast<long>(j);
            if (f->Derived) {
                // Null only means that this element does not hold the target, so the search goes
                // on. With 12-byte elements from offset 8, target 20 is not the field's start; it
                // is found as a field at offset 0 inside element 1.
                FieldPtr r = OffsetToPtr(SK, f->FieldType, elemStart, target);
                if (r != nullptr) return r;
            } else if (elemStart == target) {
                return f;
            }
        }
    }
    return nullptr;
}

// Writes "name" or "name[j]" (j shown when the field has two or more elements) into out; returns
// the length written. out must have room for the field name, an index and a terminator.
size_t ComponentText(char* out, FieldPtr f, unsigned long j) {
    const char* fn = f->FieldName ? f->FieldName : "";
    if (f->NumElems >= 2) return static_cast<size_t>(std::sprintf(out, "%s%c%lu%c", fn, '[', j, ']'));
    size_t n = std::strlen(fn);
    std::memcpy(out, fn, n + 1);
    return n;
}

// Must measure exactly what ComponentText writes, because OffsetToName opens a gap of this size
// before the component is written into it.
size_t ComponentLength(FieldPtr f, unsigned long j) {
    size_t n = f->FieldName ? std::strlen(f->FieldName) : 0;
    if (f->NumElems >= 2) n += static_cast<size_t>(std::snprintf(nullptr, 0, "[%lu]", j));
    return n;
}

// Builds the path from the inside out in name, which must have room for the longest path since no
// length is passed. Returns 0 with the path written, 1 when nothing starts at target, and -1 when
// the target fell on a value of an enumeration class, whose own name does not belong in the path.
int OffsetToName(char* name, SkeletonPtr SK, const char* entityName, long totOffset, long target) {
    ObjPtr obj = FindClassByName(SK, entityName);
    if (obj == nullptr || IsBag(obj) || obj->Field == nullptr) return 1;
    for (unsigned long i = 0; i < obj->NumFields; ++i) {
        FieldPtr f = &obj->Field[i];
        long start = static_cast<long>(f->Offset) + totOffset;
        if (start > target) return 1;
        // A string gets its bare name even with two or more elements, which matches ParsePath
        // refusing an index on strings.
        if (f->PType == TypeSTRING && start == target) {
            std::strcpy(name, f->FieldName ? f->FieldName : "");
            return 0;
        }
        long elemLen = SKGetFieldElemLen(f);
        unsigned long n = f->PType == TypeSTRING ? 1 : f->NumElems;
        for (unsigned long j = 0; j < n; ++j) {
            long elemStart = start + elemLen * static_cast<long>(j);
            if (f->Derived) {
                int r = OffsetToName(name, SK, f->FieldType, elemStart, target);
                if (r > 0) continue;
                // The level below was an enumeration, so this component is the last one and no dot
                // follows it.
                if (r < 0) {
                    ComponentText(name, f, j);
                    return 0;
                }
                // Make room for "component." in front of the inner path.
                size_t comp = ComponentLength(f, j);
                size_t inner = std::strlen(name);
                std::memmove(name + comp + 1, name, inner + 1);
                ComponentText(name, f, j);
                // ComponentText left its terminator exactly here; replacing it joins the two
                // parts. With the inner path "x" and the component "a[1]", "x" was moved to
                // position 5 and the dot goes to position 4, giving "a[1].x".
                name[comp] = '.';
                return 0;
            }
            if (elemStart == target) {
                // Reports the hit without a name; the calling level then writes the field that
                // holds the enumeration.
                if (obj->Type == EnumType) {
                    name[0] = '\0';
                    return -1;
                }
                ComponentText(name, f, j);
                return 0;
            }
        }
    }
    return 1;
}

bool IsEnumClass(ObjPtr Enum) { return Enum != nullptr && Enum->Type == EnumType; }

// A bounded, terminated copy of a value text of slen characters (the whole text when slen < 0).
struct ValueText {
    char buf[512];
    // The scan functions need a terminator, which a source given by length may lack. Reading stops
    // at a zero byte even before slen, and a text beyond 511 characters is cut.
    explicit ValueText(const char* src, int slen) {
        size_t n = slen < 0 ? std::strlen(src) : strnlen(src, static_cast<size_t>(slen));
        if (n >= sizeof buf) n = sizeof buf - 1;
        std::memcpy(buf, src, n);
        buf[n] = '\0';
    }
};

// Stores the first `size` bytes of a value into the dlen bytes at dst and zeroes the rest.
void StoreValue(char* dst, int dlen, const void* value, size_t size) {
    // A dlen of zero or less writes nothing. A 4-byte value going into 8 bytes is followed by four
    // zero bytes; going into 2 bytes it keeps its first two bytes in memory order.
    size_t room = dlen > 0 ? static_cast<size_t>(dlen) : 0;
    size_t n = size < room ? size : room;
    std::memcpy(dst, value, n);
    std::memset(dst + n, 0, room - n);
}

// fmt must match T, as sscanf writes straight into v. A text with no number leaves v at zero, and
// that zero is stored without an error.
template <typename T>
void ScanValue(char* dst, int dlen, const char* text, const char* fmt) {
    T v{};
    std::sscanf(text, fmt, &v);
    StoreValue(dst, dlen, &v, sizeof v);
}

// Copies bytes, so src need not be aligned. A source shorter than T fills the leading bytes and
// leaves the others zero; a negative slen reads the full size of T.
template <typename T>
T LoadValue(const char* src, int slen) {
    T v{};
    size_t n = slen < 0 || static_cast<size_t>(slen) > sizeof v ? sizeof v : static_cast<size_t>(slen);
    std::memcpy(&v, src, n);
    return v;
}

// Writes a formatted text into the dlen bytes at dst; 1 when it does not fit whole.
template <typename... A>
int PrintValue(char* dst, int dlen, const char* fmt, A... args) {
    if (dlen <= 0) return 1;
    int n = std::snprintf(dst, static_cast<size_t>(dlen), fmt, args...);
    // snprintf returns the length it wanted without the terminator, so n equal to dlen is already
    // too long: "1234" into 4 bytes leaves "123" and returns 1.
    return n < 0 || n >= dlen ? 1 : 0;
}

// Follows PrintValue's convention: a text that does not fit is cut, still terminated, and reported
// with 1.
int CopyText(char* dst, int dlen, const char* text) {
    if (dlen <= 0) return 1;
    size_t n = std::strlen(text);
    size_t room = static_cast<size_t>(dlen);
    if (n >= room) {
        std::memcpy(dst, text, room - 1);
        dst[room - 1] = '\0';
        return 1;
    }
    std::memcpy(dst, text, n + 1);
    return 0;
}

}  // namespace

// Turns a text into the binary form of one value. An enumeration class takes precedence over type;
// otherwise character types are copied as bytes, and the rest go through a bounded copy and a
// scan. Returns 1 for null pointers and for types without a text form here.
extern "C" int SKString2KeySeg(char* dst, int dlen, char* src, int slen, PrimitiveType type, ObjPtr Enum) {
    if (dst == nullptr || src == nullptr) return 1;
    if (IsEnumClass(Enum)) {
        ValueText t(src, slen);
        int v = 0;
        // Enumerator names are tried first, then the text is read as a number, so "3" stores 3
        // unless an enumerator has that name. A text that is neither stores 0.
        if (SKEnumString2Value(t.buf, Enum, &v) != 0) {
            long l = 0;
            std::sscanf(t.buf, "%ld", &l);
            v = static_cast<int>(l);
        }
        StoreValue(dst, dlen, &v, sizeof v);
        return 0;
    }
    switch (type) {
        case TypeBYTE:
        case TypeCHAR:
        case TypeUCHAR:
        case TypeSTRING: {
            size_t n = slen < 0 ? std::strlen(src) : strnlen(src, static_cast<size_t>(slen));
            // Byte and character data with a given length are taken in full, zero bytes included,
            // so src must hold slen readable bytes. Only strings stop at the first zero.
            if (type != TypeSTRING) n = slen < 0 ? n : static_cast<size_t>(slen);
            size_t room = dlen > 0 ? static_cast<size_t>(dlen) : 0;
            // A text keeps the last byte of its room for the terminator.
            size_t limit = type == TypeSTRING && room > 0 ? room - 1 : room;
            if (n > limit) n = limit;
            std::memcpy(dst, src, n);
            std::memset(dst + n, 0, room - n);
            return 0;
        }
        case TypeTDATE:
        case TypePOINTER:
        case TypeDECNUM:
            return 1;
        default:
            break;
    }
    if (type < TypeNONE || type >= TypeLAST) return 1;

    ValueText t(src, slen);
    switch (type) {
        // A value without a type is handled as a long, and SKKeySeg2String does the same, so the
        // two agree.
        case TypeNONE:
        case TypeLONG: ScanValue<long>(dst, dlen, t.buf, "%ld"); break;
        case TypeINT: ScanValue<int>(dst, dlen, t.buf, "%d"); break;
        case TypeUINT: ScanValue<unsigned int>(dst, dlen, t.buf, "%u"); break;
        case TypeSHORT: ScanValue<short>(dst, dlen, t.buf, "%hd"); break;
        case TypeUSHORT: ScanValue<unsigned short>(dst, dlen, t.buf, "%hu"); break;
        case TypeULONG: ScanValue<unsigned long>(dst, dlen, t.buf, "%lu"); break;
        case TypeFLOAT: ScanValue<float>(dst, dlen, t.buf, "%f"); break;
        case TypeDOUBLE: ScanValue<double>(dst, dlen, t.buf, "%lf"); break;
        case TypeLONG_LONG: ScanValue<long long>(dst, dlen, t.buf, "%lld"); break;
        case TypeULONG_LONG: ScanValue<unsigned long long>(dst, dlen, t.buf, "%llu"); break;
        // One byte read as a number: "1" stores 1, while a word such as "true" has no digits and
        // stores 0.
        case TypeBOOLEAN: {
            unsigned char b = static_cast<unsigned char>(std::atoi(t.buf));
            StoreValue(dst, dlen, &b, 1);
            break;
        }
        // Dates and times are converted by type into an unsigned long. An unlisted type returns
        // before StoreValue, leaving dst untouched.
        default: {
            unsigned long v = 0;
            switch (type) {
                case TypeDATE: v = SKString2Date(t.buf); break;
                case TypeTIME: v = SKString2Time(t.buf); break;
                case TypeLTIME: v = SKString2LTime(t.buf); break;
                case TypeLDATE: v = SKString2LDate(t.buf); break;
                case TypeMTIME: v = SKString2MTime(t.buf); break;
                case TypeDTIME: v = SKString2DTime(t.buf); break;
                default: return 1;
            }
            StoreValue(dst, dlen, &v, sizeof v);
            break;
        }
    }
    return 0;
}

extern "C" {

// Returns the KeyID of the first key whose Type is 1, not its position in Keys, or -1 when there
// is none.
long SKGetFirstRealKey(ObjPtr Obj) {
    if (Obj == nullptr || Obj->Keys == nullptr) return -1;
    for (unsigned long i = 0; i < Obj->NumKeys; ++i)
        if (Obj->Keys[i].Type == 1) return static_cast<long>(Obj->Keys[i].KeyID);
    return -1;
}

// An array's length is divided by its element count: Len 40 with 10 elements gives 4. The test for
// NumElems 0 also keeps the division from failing.
int SKGetFieldElemLen(FieldPtr F) {
    if (F == nullptr) return 0;
    if (F->PType == TypeSTRING || F->NumElems == 0) return static_cast<int>(F->Len);
    return static_cast<int>(F->Len / F->NumElems);
}

// A null name means no path, which only an enumeration class accepts; an empty string is a path
// whose field name is empty. Offset, Len, Type and Enum may each be null. Offset, Len and Type
// keep their old values on failure.
FieldPtr SKParseFieldName(char* name, SkeletonPtr SK, char* EntityName, long TotOffset, long* Offset, long* Len,
                          PrimitiveType* Type, ObjPtr* Enum) {
    // The holder is cleared only once the class is found: a call refused at once changes nothing.
    ObjPtr local = nullptr;
    ObjPtr* holder = Enum != nullptr ? Enum : &local;
    std::string_view path = name != nullptr ? std::string_view(name) : std::string_view();
    return ParsePath(name != nullptr, path, SK, EntityName, TotOffset, Offset, Len, Type, holder);
}

FieldPtr SKFieldOffset2Ptr(SkeletonPtr SK, char* EntityName, long TotOffset, long Offset) {
    return OffsetToPtr(SK, EntityName, TotOffset, Offset);
}

// Takes OffsetToName's results over unchanged, so an EntityName that is itself an enumeration can
// give -1 with an empty name.
int SKFieldOffset2Name(char* name, SkeletonPtr SK, char* EntityName, long TotOffset, long Offset) {
    if (name == nullptr) return 1;
    return OffsetToName(name, SK, EntityName, TotOffset, Offset);
}

// The value of an enumerator is its position in Field, so reordering the fields changes stored
// meanings. The comparison is exact and the first match wins; value may be null to test only
// whether the name exists.
int SKEnumString2Value(char* str, ObjPtr Enum, int* value) {
    if (str == nullptr || Enum == nullptr || Enum->Field == nullptr) return 1;
    for (unsigned long i = 0; i < Enum->NumFields; ++i) {
        const char* fn = Enum->Field[i].FieldName;
        if (fn != nullptr && std::strcmp(fn, str) == 0) {
            if (value) *value = static_cast<int>(i);
            return 0;
        }
    }
    return 1;
}

// Writes the whole name or nothing. SKKeySeg2String relies on the 1 returned for an unknown value
// or a name that does not fit to fall back to the number.
int SKEnumValue2String(char* str, int len, ObjPtr Enum, int value) {
    if (str == nullptr || Enum == nullptr || Enum->Field == nullptr || value < 0 ||
        static_cast<unsigned long>(value) >= Enum->NumFields)
        return 1;
    const char* fn = Enum->Field[value].FieldName;
    if (fn == nullptr) return 1;
    size_t n = std::strlen(fn);
    if (len <= 0 || n + 1 > static_cast<size_t>(len)) return 1;
    std::memcpy(str, fn, n + 1);
    return 0;
}

// The installed procedure is asked first, and its answer wins even when the class has a name for
// the value. The result is never null: an unknown class or value gives an empty string. A name
// from the class is the definition's own text, not a copy.
const char* SKEnum2Str(SkeletonPtr SK, char* EnumName, int value) {
    if (const char* alt = SKCallEnum2StrAltProc(SK, EnumName, value); alt != nullptr) return alt;
    ObjPtr e = FindClassByName(SK, EnumName);
    if (e == nullptr || e->Type != EnumType || e->Field == nullptr || value < 0 ||
        static_cast<unsigned long>(value) >= e->NumFields || e->Field[value].FieldName == nullptr)
        return "";
    return e->Field[value].FieldName;
}

// Passing null removes the procedure.
void SKSetEnum2StrAltProc(SKEnum2StrAltProc proc) { g_enumAltProc = proc; }

SKEnum2StrAltProc SKGetEnum2StrAltProc(void) { return g_enumAltProc; }

// Null means either that no procedure is installed or that it had no answer; SKEnum2Str treats
// both alike.
char* SKCallEnum2StrAltProc(SkeletonPtr SK, char* EnumName, int value) {
    return g_enumAltProc != nullptr ? g_enumAltProc(SK, EnumName, value) : nullptr;
}

// The reverse of SKString2KeySeg, with the same precedence of an enumeration class over type. For
// numbers, enumerations and the handled dates, 1 means that the text did not fit whole.
int SKKeySeg2String(char* dst, int dlen, char* src, int slen, PrimitiveType type, ObjPtr Enum) {
    if (dst == nullptr || src == nullptr) return 1;
    if (IsEnumClass(Enum)) {
        int v = LoadValue<int>(src, slen);
        if (SKEnumValue2String(dst, dlen, Enum, v) == 0) return 0;
        return PrintValue(dst, dlen, "%d", v);
    }
    switch (type) {
        case TypeNONE:
        case TypeLONG: return PrintValue(dst, dlen, "%ld", LoadValue<long>(src, slen));
        case TypeINT: return PrintValue(dst, dlen, "%d", LoadValue<int>(src, slen));
        case TypeUINT: return PrintValue(dst, dlen, "%u", LoadValue<unsigned int>(src, slen));
        case TypeSHORT: return PrintValue(dst, dlen, "%hd", LoadValue<short>(src, slen));
        case TypeUSHORT: return PrintValue(dst, dlen, "%hu", LoadValue<unsigned short>(src, slen));
        case TypeULONG: return PrintValue(dst, dlen, "%lu", LoadValue<unsigned long>(src, slen));
        case TypeFLOAT: return PrintValue(dst, dlen, "%f", static_cast<double>(LoadValue<float>(src, slen)));
        case TypeDOUBLE:
            if (SKNDEC == 0) return PrintValue(dst, dlen, "%f", LoadValue<double>(src, slen));
            return PrintValue(dst, dlen, "%.*f", static_cast<int>(SKNDEC), LoadValue<double>(src, slen));
        case TypeLONG_LONG: return PrintValue(dst, dlen, "%lld", LoadValue<long long>(src, slen));
        case TypeULONG_LONG: return PrintValue(dst, dlen, "%llu", LoadValue<unsigned long long>(src, slen));
        case TypeBOOLEAN: return PrintValue(dst, dlen, "%d", static_cast<int>(LoadValue<unsigned char>(src, slen)));
        case TypeBYTE:
        case TypeCHAR:
        case TypeUCHAR:
        case TypeSTRING: {
            // The bytes are copied as they are, up to dlen, with no terminator added; a negative
            // slen copies nothing. The result is 0 even when the copy was cut.
            size_t n = slen < 0 ? 0 : static_cast<size_t>(slen);
            size_t room = dlen > 0 ? static_cast<size_t>(dlen) : 0;
            std::memcpy(dst, src, n < room ? n : room);
            return 0;
        }
        case TypeLTIME:
        case TypeLDATE:
        case TypeMTIME:
        case TypeDTIME: {
            // The date and time writers assume room for their whole form; write into a work area.
            char work[64];
            unsigned long v = LoadValue<unsigned long>(src, slen);
            if (type == TypeLTIME) SKLTime2String(work, sizeof work, v);
            else if (type == TypeLDATE) SKLDate2String(work, sizeof work, v);
            else if (type == TypeMTIME) SKMTime2String(work, sizeof work, v);
            else SKDTime2String(work, sizeof work, v);
            // Only this copy is held to dlen, so a short destination receives a cut, terminated
            // text and the call returns 1.
            return CopyText(dst, dlen, work);
        }
        default:
            return 1;
    }
}

// Applies to later SKKeySeg2String calls; 0 brings back the six-decimal default.
void SKSetNDecimal(unsigned int ndec) { SKNDEC = ndec; }

}  // extern "C"
