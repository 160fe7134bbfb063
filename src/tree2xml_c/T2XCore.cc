// The entity walker, its two text forms, the growing buffer and escaping, shared by the C XML
// tree and the XML tree class.
#include "T2XCore.h"

#include <climits>
#include <cstdlib>
#if defined(_WIN32)
#include <malloc.h>
// Capacity is asked of the allocator rather than stored, so each pointer measured this way must be
// null-checked first and come from malloc, calloc or realloc.
#define T2X_USABLE_SIZE(p) _msize(p)
#else
#include <malloc.h>
#define T2X_USABLE_SIZE(p) malloc_usable_size(p)
#endif

#include "SKField.h"

namespace t2xcore {

// Shown in place of a secret field's text, and also for a string field with no terminator inside
// its length.
const char kMask[] = "\xD1\xD1\xD1\xD1";
const char kBufferText[] = "(buffer)";

// ---- growing buffer and escaping ----

namespace {

// Makes the allocation under *buff hold at least need bytes, doubling it so that many small
// pieces cost linear time; false when memory runs out.
bool Reserve(char** buff, size_t need) {
    if (*buff != nullptr && T2X_USABLE_SIZE(*buff) >= need) return true;
    // With 40 usable bytes, a need of 50 gives 80, while a need of 200 gives exactly 200.
    size_t cap = *buff != nullptr ? T2X_USABLE_SIZE(*buff) * 2 : 0;
    if (cap < need) cap = need;
    // The result goes to a separate pointer because a failed realloc leaves the old block alive,
    // and *buff must go on owning it.
    char* p = static_cast<char*>(std::realloc(*buff, cap));
    if (p == nullptr) return false;
    *buff = p;
    return true;
}

// The length of each string here must equal the number for that byte in EscapeTable: EscapeWith
// copies that many bytes without measuring the string. A reference added here needs its count
// there too.
const char* EscapeOf(unsigned char c) {
    switch (c) {
        case '"': return "&quot;";
        case '%': return "&#37;";
        case '&': return "&amp;";
        case '\'': return "&apos;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '\t': return "&#9;";
        case '\n': return "&#10;";
        case '\r': return "&#13;";
        default: return nullptr;
    }
}

// What escaping makes of each byte, as a table for the one-pass length count: the bytes it
// becomes, 1 for a byte copied, 0 for a control byte left out, more for a reference.
struct EscapeTable {
    unsigned char out[256] = {};
    constexpr explicit EscapeTable(bool whitespace) {
        for (int c = 0; c < 256; c++) out[c] = IsUnwritableControl(static_cast<unsigned char>(c)) ? 0 : 1;
        out[static_cast<unsigned char>('"')] = 6;
        out[static_cast<unsigned char>('%')] = 5;
        out[static_cast<unsigned char>('&')] = 5;
        out[static_cast<unsigned char>('\'')] = 6;
        out[static_cast<unsigned char>('<')] = 4;
        out[static_cast<unsigned char>('>')] = 4;
        if (whitespace) {
            out[static_cast<unsigned char>('\t')] = 4;
            out[static_cast<unsigned char>('\n')] = 5;
            out[static_cast<unsigned char>('\r')] = 5;
        }
    }
};
constexpr EscapeTable kEscapeReserved(false);
constexpr EscapeTable kEscapeValue(true);

// The table is a template argument, so each escape mode gets its own loop with no test per byte.
// The three bytes a<b add up to 1 + 4 + 1 = 6.
template <const EscapeTable& T>
size_t LengthWith(const unsigned char* u, size_t n) {
    size_t out = 0;
    for (size_t i = 0; i < n; i++) out += T.out[u[i]];
    return out;
}

// Writes no terminator and returns the position after the last byte written. The destination needs
// the room LengthWith reports for the same table, and must not overlap the source, since one byte
// can become six.
template <const EscapeTable& T>
char* EscapeWith(char* dst, const unsigned char* u, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const size_t len = T.out[u[i]];
        // A length of 0 matches neither branch, which is how a control byte is dropped.
        if (len == 1) {
            *dst++ = static_cast<char>(u[i]);
        } else if (len > 1) {
            std::memcpy(dst, EscapeOf(u[i]), len);
            dst += len;
        }
    }
    return dst;
}

}  // namespace

// Here lenstr is the most one piece may take, terminator included; *blen is the counted capacity
// and *idx the text length without its terminator. A piece that cannot be added leaves the
// existing text as it was, and nothing is reported to the caller.
void AppendV(int lenstr, char** buff, int* blen, int* idx, const char* fmt, va_list ap) {
    if (buff == nullptr || blen == nullptr || idx == nullptr || fmt == nullptr || lenstr <= 0) return;
    // A null buffer starts a new text, so counts left from an earlier one must not be used as
    // offsets.
    if (*buff == nullptr) *blen = *idx = 0;
    if (*idx < 0 || *blen < *idx) return;
    char small[512];
    // The piece is formatted to the side first, so its real length is known before the buffer
    // grows, and arguments that point into the buffer are read before realloc can move it.
    char* scratch = static_cast<size_t>(lenstr) <= sizeof small ? small : static_cast<char*>(std::malloc(lenstr));
    if (scratch == nullptr) return;
    int n = std::vsnprintf(scratch, static_cast<size_t>(lenstr), fmt, ap);
    if (n >= 0) {
        // vsnprintf returns the length the full text would have had, so a cut piece is counted by
        // what scratch really holds.
        if (n > lenstr - 1) n = lenstr - 1;
        bool ok = true;
        // The piece needs n + 1 bytes. With *blen 10, *idx 8, lenstr 6 and n 5, only 2 are free,
        // so the count grows to 16 and the text ends at 13 with its zero. One step of lenstr
        // suffices because n is at most lenstr - 1.
        if (*blen - *idx <= n) {
            // The counts are ints: a text that would pass INT_MAX takes no further piece.
            ok = *blen <= INT_MAX - lenstr &&
                 Reserve(buff, static_cast<size_t>(*blen) + static_cast<size_t>(lenstr));
            if (ok) *blen += lenstr;
        }
        if (ok) {
            // The terminator is copied too, but *idx moves on by n only, so the next piece
            // overwrites it.
            std::memcpy(*buff + *idx, scratch, static_cast<size_t>(n) + 1);
            *idx += n;
        }
    }
    if (scratch != small) std::free(scratch);
}

void Append(int lenstr, char** buff, int* blen, int* idx, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    AppendV(lenstr, buff, blen, idx, fmt, ap);
    va_end(ap);
}

// The count leaves out the terminator. It fits the output of EscapeInto only when both get the
// same mode.
size_t EscapedLength(const char* s, size_t n, Escape how) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
    return how == Escape::Value ? LengthWith<kEscapeValue>(u, n) : LengthWith<kEscapeReserved>(u, n);
}

char* EscapeInto(char* dst, const char* s, size_t n, Escape how) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
    return how == Escape::Value ? EscapeWith<kEscapeValue>(dst, u, n) : EscapeWith<kEscapeReserved>(dst, u, n);
}

// The caller frees *outData. Only a null argument gives -1; a return of 0 with a null *outData
// means that the input was empty or that memory ran out.
long EscapeData(const char* inputData, char** outData, int len) {
    if (inputData == nullptr || outData == nullptr) return -1;
    if (len <= 0) {
        *outData = nullptr;
        return 0;
    }
    size_t n = static_cast<size_t>(len);
    // This call and the one to EscapeInto both use the default mode, so the measured length
    // matches what is written.
    char* out = static_cast<char*>(std::malloc(EscapedLength(inputData, n) + 1));
    if (out != nullptr) *EscapeInto(out, inputData, n) = '\0';
    *outData = out;
    return 0;
}

// ---- the walker ----

bool IsSecretField(const char* name) {
    if (name == nullptr) return false;
    if (SKIsPasswordField(name)) return true;
    size_t n = std::strlen(name);
    auto endsWith = [&](const char* s) {
        size_t k = std::strlen(s);
        // The length check comes first, as a name shorter than the suffix would make the start of
        // the comparison fall before the name.
        return n >= k && std::memcmp(name + n - k, s, k) == 0;
    };
    return endsWith("Password") || endsWith("Token");
}

namespace {

// Byte fields up to this many elements are shown one by one; longer ones become a single
// placeholder item.
constexpr unsigned long kMaxByteItems = 10;
constexpr unsigned long kMaxCharText = 63;

// Element size of the primitive types handed over one element at a time; 0 for the others.
size_t ElementSize(PrimitiveType t, const WalkOptions& opt) {
    switch (t) {
        case TypeINT: case TypeUINT: case TypeFLOAT: return 4;
        case TypeSHORT: case TypeUSHORT: return 2;
        case TypeLONG: case TypeULONG: case TypeDATE: case TypeTIME: case TypeTDATE: case TypeLTIME:
        case TypeLDATE: case TypeMTIME: case TypeDTIME: return sizeof(long);
        case TypeDOUBLE: return 8;
        case TypePOINTER: return sizeof(void*);
        case TypeDECNUM: return opt.decnum ? 16 : 0;
        default: return 0;
    }
}

// Reads raw memory by class description: Fields picks a handler by type, and Nested calls Fields
// again for a struct inside a struct. Offsets count from base, and limit is the size of the region
// there. Some items point at local buffers, so a sink must use the value before Item returns.
struct Walker {
    SkeletonPtr SK;
    const WalkOptions& opt;
    WalkSink& sink;

    // A single value is number 0 and array elements count from 1, so three elements give 1, 2 and
    // 3.
    static int NumElem(unsigned long n, unsigned long k) { return n == 1 ? 0 : static_cast<int>(k + 1); }

    void Values(const FieldDesc& f, char* base, unsigned long limit, unsigned long n, size_t w) {
        for (unsigned long k = 0; k < n; k++) {
            unsigned long off = f.Offset + k * w;
            // The first test catches an offset that wrapped round; the others compare by
            // subtraction so that no sum can overflow. With limit 10, offset 4 and width 4,
            // element 0 fits, while element 1 at 8 has only 2 bytes left and ends the loop.
            if (off < f.Offset || off > limit || w > limit - off) break;
            sink.Item(f.PType, f.FieldName, base + off, 0, NumElem(n, k), f.FieldType);
        }
    }

    void Bytes(const FieldDesc& f, char* base, unsigned long limit, unsigned long n) {
        if (n > kMaxByteItems) {
            // A long boolean array is handed over as a string because the text forms print a
            // boolean from its first byte: the placeholder would come out as 40, the code of its
            // opening bracket.
            sink.Item(f.PType == TypeBOOLEAN ? TypeSTRING : f.PType, f.FieldName, const_cast<char*>(kBufferText), 0, 0,
                      f.FieldType);
            return;
        }
        Values(f, base, limit, n, 1);
    }

    void Chars(const FieldDesc& f, char* base, unsigned long limit, unsigned long n) {
        if (n > kMaxCharText) {
            sink.Item(TypeSTRING, f.FieldName, const_cast<char*>(kBufferText), 0, 0, f.FieldType);
            return;
        }
        // A character array is shown whole or not at all; it is not cut at the end of the region.
        if (f.Offset > limit || n > limit - f.Offset) return;
        char copy[kMaxCharText + 1];
        // The array in the entity need not end in a zero, so it is copied into a buffer one byte
        // longer and terminated there.
        std::memcpy(copy, base + f.Offset, n);
        copy[n] = '\0';
        if (n == 1) {
            sink.Item(TypeCHAR, f.FieldName, copy, 0, 0, f.FieldType);
        } else {
            char* text = IsSecretField(f.FieldName) ? const_cast<char*>(kMask) : copy;
            sink.Item(TypeSTRING, f.FieldName, text, 0, 0, f.FieldType);
        }
    }

    void String(const FieldDesc& f, char* base, unsigned long limit) {
        if (!FieldFits(f, limit)) return;
        char* p = base + f.Offset;
        // The search stays within the field's own length. Without a zero there the field's bytes
        // are not handed on, since a sink that treats them as a C string would run into whatever
        // follows.
        bool terminated = f.Len > 0 && std::memchr(p, 0, f.Len) != nullptr;
        char* text = terminated && !IsSecretField(f.FieldName) ? p : const_cast<char*>(kMask);
        sink.Item(TypeSTRING, f.FieldName, text, 0, 0, f.FieldType);
    }

    void Nested(const FieldDesc& f, char* base, unsigned long limit, unsigned long n, int depth) {
        // A class that is missing writes nothing: without it nothing is known of the bytes.
        if (f.FieldType == nullptr) return;
        ObjPtr cls = SKFindObj(SK, f.FieldType, 0);
        if (cls == nullptr) return;
        // Len covers the whole array, so 24 bytes in 3 elements give 8 each. The division relies
        // on Fields having turned a count of 0 into 1.
        unsigned long w = f.Len / n;
        if (cls->Type == EnumType) {
            for (unsigned long k = 0; k < n; k++) {
                unsigned long off = f.Offset + k * w;
                if (w < 4 || off > limit || 4 > limit - off) break;
                int32_t v;
                // Copied rather than read through a cast, as the offset need not be aligned for an
                // int32_t.
                std::memcpy(&v, base + off, sizeof v);
                char text[48];
                char* item = text;
                // The value is an index into the enum's fields. Seen as unsigned, -1 becomes
                // 4294967295, so one comparison rejects both negative and too large values.
                if (static_cast<uint32_t>(v) < cls->NumFields) {
                    if (opt.enumAsInt)
                        std::snprintf(text, sizeof text, "%d", v);
                    else
                        item = cls->Field[v].FieldName;
                } else {
                    std::snprintf(text, sizeof text, ":-( {%d} BAD", v);
                }
                sink.Item(TypeNONE, f.FieldName, item, 0, NumElem(n, k), f.FieldType);
            }
            return;
        }
        for (unsigned long k = 0; k < n; k++) {
            unsigned long off = f.Offset + k * w;
            if (off > limit || w > limit - off) break;
            // Marker 1 opens the element and marker 2 closes it. Both are sent even when the
            // members are not read, because of the class type or the depth limit.
            sink.Item(TypeNONE, f.FieldName, nullptr, 1, NumElem(n, k), f.FieldType);
            // A union has no one member to show, and a bag keeps its members where its own area
            // says: neither is read.
            if (cls->Type == StructType && depth < kMaxClassDepth) Fields(cls, base + off, w, depth + 1);
            sink.Item(TypeNONE, f.FieldName, nullptr, 2, NumElem(n, k), f.FieldType);
        }
    }

    void Fields(ObjPtr obj, char* base, unsigned long limit, int depth) {
        for (unsigned long i = 0; i < obj->NumFields; i++) {
            const FieldDesc& f = obj->Field[i];
            // A count of 0 marks a plain field, handled as an array of one.
            unsigned long n = f.NumElems == 0 ? 1 : f.NumElems;
            switch (f.PType) {
                case TypeNONE: Nested(f, base, limit, n, depth); break;
                case TypeBYTE: case TypeUCHAR: case TypeBOOLEAN: Bytes(f, base, limit, n); break;
                case TypeCHAR: Chars(f, base, limit, n); break;
                case TypeSTRING: String(f, base, limit); break;
                default: {
                    size_t w = ElementSize(f.PType, opt);
                    if (w != 0) Values(f, base, limit, n, w);
                    break;
                }
            }
        }
    }
};

}  // namespace

long ScanEntity(SkeletonPtr SK, char* MsgID, long TypeID, void* Entity, const WalkOptions& opt, WalkSink& sink) {
    // A name takes precedence: when MsgID is given, the id passed to the lookup is 0 and TypeID is
    // ignored.
    return ScanObject(SK, SKFindObj(SK, MsgID, MsgID != nullptr ? 0 : TypeID), Entity, opt, sink);
}

// Returns 1 for an enum class, which has no members to walk, and 0 in the other cases, including
// an unknown class or a null entity. Entity must have ObjSize readable bytes, as that is the limit
// the walker checks against.
long ScanObject(SkeletonPtr SK, ObjPtr obj, void* Entity, const WalkOptions& opt, WalkSink& sink) {
    if (obj == nullptr) return 0;
    if (obj->Type == EnumType) return 1;
    if (obj->Type != StructType || Entity == nullptr) return 0;
    Walker w{SK, opt, sink};
    w.Fields(obj, static_cast<char*>(Entity), obj->ObjSize, 0);
    return 0;
}

int IsEnumField(SkeletonPtr SK, ObjPtr Obj, long i) {
    if (Obj == nullptr || i < 0 || static_cast<unsigned long>(i) >= Obj->NumFields) return 0;
    const FieldDesc& f = Obj->Field[i];
    if (!f.Derived || f.PType != TypeNONE) return 0;
    ObjPtr cls = f.FieldType != nullptr ? SKFindObj(SK, f.FieldType, 0) : nullptr;
    // A class that cannot be found counts as an enum here, whereas the walker writes nothing for
    // it.
    return cls == nullptr || cls->Type == EnumType;
}

// ---- the two text forms ----

namespace {

// Whether an item may write, counting it when it may.
bool Admit(ScanText& t, const FormOptions& o) {
    if (t.buf == nullptr || t.len < 0) return false;
    if (t.limitFields != 0 && t.act >= t.limitFields) return false;
    if (t.len > o.limit) return false;
    t.act++;
    return true;
}

// Appends pieces to the scan text; a piece that does not fit in what is left of the buffer is
// left out whole.
struct Piece {
    ScanText& t;
    size_t cap;
    long start;
    bool ok = true;

    Piece(ScanText& text, size_t capacity) : t(text), cap(capacity), start(text.len) {}

    // The capacity includes the terminator, so text must stay strictly shorter than this. The
    // subtraction relies on t.len never exceeding cap.
    size_t Room() const { return cap - static_cast<size_t>(t.len); }

    void Fmt(const char* fmt, ...) T2X_PRINTF(2, 3) {
        if (!ok) return;
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(t.buf + t.len, Room(), fmt, ap);
        va_end(ap);
        // A return value equal to the room already means a cut, as the terminator needs the last
        // byte. Once ok is false, the later parts of the item do nothing.
        if (n < 0 || static_cast<size_t>(n) >= Room()) {
            ok = false;
            return;
        }
        t.len += n;
    }

    void Escaped(const char* s) {
        if (!ok) return;
        size_t n = std::strlen(s);
        size_t e = EscapedLength(s, n, Escape::Value);
        // With 10 bytes of room, 9 escaped bytes fit with their zero and 10 do not.
        if (e >= Room()) {
            ok = false;
            return;
        }
        *EscapeInto(t.buf + t.len, s, n, Escape::Value) = '\0';
        t.len += static_cast<long>(e);
    }

    // Settles the whole item: if any part failed, the length goes back to where the item began, so
    // an opening quote or tag is not left without its end. The terminator is put back as well,
    // since a failed part may have written past it.
    ~Piece() {
        if (!ok) t.len = start;
        t.buf[t.len] = '\0';
        t.pos = t.len;
    }
};

// Elements may lie at any offset in an entity, so the bytes are copied instead of read through a
// pointer that assumes alignment.
template <class T>
T Load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The numeric pieces, shared by both forms: the value with the printf conversion of its type.
// Returns false for a type that is no number.
bool Number(Piece& pc, bool attr, PrimitiveType type, const char* name, const void* elem) {
    // Builds the format in two steps: the doubled percent signs leave a %s for the name, and conv
    // supplies the conversion for the value. For a name Count and an int 5, the attribute form
    // gives Count="5" after a space. The type of v must match conv, because the compiler cannot
    // check this format.
    auto put = [&](const char* conv, auto v) {
        char fmt[32];
        if (attr)
            std::snprintf(fmt, sizeof fmt, " %%s=\"%s\"", conv);
        else
            std::snprintf(fmt, sizeof fmt, "<%%s>%s</%%s>", conv);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        if (attr)
            pc.Fmt(fmt, name, v);
        else
            pc.Fmt(fmt, name, v, name);
#pragma GCC diagnostic pop
    };
    switch (type) {
        case TypeINT: put("%d", Load<int>(elem)); return true;
        case TypeUINT: put("%u", Load<unsigned>(elem)); return true;
        case TypeSHORT: put("%hd", Load<short>(elem)); return true;
        case TypeUSHORT: put("%hu", Load<unsigned short>(elem)); return true;
        case TypeLONG: put("%ld", Load<long>(elem)); return true;
        case TypeULONG: case TypeDATE: case TypeTIME: case TypeTDATE: case TypeLTIME: case TypeLDATE:
        case TypeMTIME: case TypeDTIME: put("%lu", Load<unsigned long>(elem)); return true;
        case TypeFLOAT: put("%f", static_cast<double>(Load<float>(elem))); return true;
        case TypeDOUBLE: put("%f", Load<double>(elem)); return true;
        case TypeBOOLEAN: put("%d", static_cast<int>(Load<signed char>(elem))); return true;
        // TypePOINTER ends here although the walker hands it over, so both forms write it as BAD
        // TYPE.
        default: return false;
    }
}

}  // namespace

void AttributeItem(ScanText t, const FormOptions& o, PrimitiveType type, char* name, void* elem, int subnode) {
    if (!Admit(t, o)) return;
    if (name == nullptr) name = const_cast<char*>("");
    // Built only after Admit has accepted the item, because the destructor writes to t.buf even
    // when nothing was added.
    Piece pc(t, o.cap);
    if (type == TypeNONE) {
        if (subnode == 1)
            pc.Fmt(" <%s>", name);
        else if (subnode == 2)
            pc.Fmt(" </%s>", name);
        else
            pc.Fmt(" %s=\"%s\"", name, elem != nullptr ? static_cast<char*>(elem) : "");
        return;
    }
    // The numeric and character cases read through elem at once. Strings take null as empty, and
    // the byte types never look at the value.
    if (elem == nullptr && type != TypeSTRING && type != TypeBYTE && type != TypeUCHAR) {
        pc.Fmt(" BAD TYPE(%d)", static_cast<int>(type));
        return;
    }
    switch (type) {
        // The attribute form writes a character as its number, so A becomes 65; the element form
        // writes the character itself.
        case TypeCHAR: pc.Fmt(" %s=\"%d\"", name, static_cast<int>(Load<signed char>(elem))); return;
        case TypeBYTE: case TypeUCHAR: pc.Fmt(" "); return;
        case TypeSTRING: {
            const char* s = static_cast<const char*>(elem);
            pc.Fmt(" %s=\"", name);
            if (s != nullptr) pc.Escaped(s);
            pc.Fmt("\"");
            return;
        }
        default:
            if (!Number(pc, true, type, name, elem)) pc.Fmt(" BAD TYPE(%d)", static_cast<int>(type));
            return;
    }
}

void ElementItem(ScanText t, const FormOptions& o, PrimitiveType type, char* name, void* elem, int subnode) {
    if (!Admit(t, o)) return;
    if (name == nullptr) name = const_cast<char*>("");
    Piece pc(t, o.cap);
    if (type == TypeNONE) {
        if (subnode == 1)
            pc.Fmt("<%s>", name);
        else if (subnode == 2)
            pc.Fmt("</%s>", name);
        else
            pc.Fmt("<%s>%s</%s>", name, elem != nullptr ? static_cast<char*>(elem) : "", name);
        return;
    }
    if (elem == nullptr && type != TypeSTRING && type != TypeBYTE && type != TypeUCHAR) {
        pc.Fmt("BAD TYPE(%d)", static_cast<int>(type));
        return;
    }
    switch (type) {
        case TypeCHAR: {
            // A lone character is markup-safe only as a reference; a zero, and a control byte
            // that XML has no place for, is no character of a document: nothing is written.
            unsigned char c = Load<unsigned char>(elem);
            // The escape table for values also decides which single characters are left out, so
            // this case and the string case agree on control bytes.
            if (kEscapeValue.out[c] == 0) return;
            // Characters that strings would escape are written here as a decimal reference, so a
            // less-than sign becomes number 60. The percent sign is the exception and stays as it
            // is.
            if (kEscapeValue.out[c] > 1 && c != '%')
                pc.Fmt("<%s>&#%d;</%s>", name, static_cast<int>(c), name);
            else
                pc.Fmt("<%s>%c</%s>", name, static_cast<char>(c), name);
            return;
        }
        // Byte values leave no text in this form, yet Admit has already counted them towards the
        // field limit.
        case TypeBYTE: case TypeUCHAR: return;
        case TypeSTRING: {
            const char* s = static_cast<const char*>(elem);
            if (s == nullptr || s[0] == '\0') {
                if (!o.skipEmpty) pc.Fmt("<%s></%s>", name, name);
                return;
            }
            pc.Fmt("<%s>", name);
            pc.Escaped(s);
            pc.Fmt("</%s>", name);
            return;
        }
        case TypeDECNUM:
            // The callback gets the raw element and must leave terminated text within the 64
            // bytes.
            if (o.decToText != nullptr) {
                char text[64];
                o.decToText(elem, text);
                pc.Fmt("<%s>%s</%s>", name, text, name);
            } else {
                pc.Fmt("BAD TYPE(%d)", static_cast<int>(type));
            }
            return;
        default:
            if (!Number(pc, false, type, name, elem)) pc.Fmt("BAD TYPE(%d)", static_cast<int>(type));
            return;
    }
}

// The result is the scan buffer itself, allocated on first use and reused, so a later call
// overwrites it. The cap given here must be at least the capacity the sink's form writes with, as
// Piece checks only its own. When obj is given, EntityID is not used.
char* Entity2XML(ScanText t, size_t cap, SkeletonPtr SK, long EntityID, ObjPtr obj, void* Entity,
                 const WalkOptions& opt, WalkSink& sink) {
    // Returned when no buffer can be allocated, so callers never get null; being static, it must
    // not be freed.
    static char empty[1] = "";
    if (t.buf == nullptr) {
        t.buf = static_cast<char*>(std::malloc(cap));
        if (t.buf == nullptr) {
            t.limitFields = 0;
            return empty;
        }
        t.buf[0] = '\0';
    }
    // Admit compares this count with limitFields, so it starts again for each entity.
    t.act = 0;
    if (Entity != nullptr) {
        t.buf[0] = '\0';
        t.len = t.pos = 0;
        if (obj != nullptr)
            ScanObject(SK, obj, Entity, opt, sink);
        else
            ScanEntity(SK, nullptr, EntityID, Entity, opt, sink);
    } else {
        std::memcpy(t.buf, "(NULL)", sizeof "(NULL)");
    }
    // The field limit holds for one call only; it is cleared on the path without memory too.
    t.limitFields = 0;
    return t.buf;
}

// ---- pieces of the written tree forms ----

int Hint(size_t n) { return n > 0x7fff0000u ? 0x7fff0000 : static_cast<int>(n); }

// Text with nothing to drop is used in place, so the source must outlive this object. A copy is
// made only when the count of kept bytes differs from the length.
DocumentText::DocumentText(const char* s) : text_(s != nullptr ? s : "") {
    size_t n = 0, kept = 0;
    for (; text_[n] != '\0'; n++) kept += IsUnwritableControl(static_cast<unsigned char>(text_[n])) ? 0 : 1;
    if (kept == n) return;
    copy_ = static_cast<char*>(std::malloc(kept + 1));
    if (copy_ == nullptr) {
        text_ = "";  // the document must stay readable: no text rather than an unreadable one
        return;
    }
    char* d = copy_;
    for (size_t i = 0; i < n; i++)
        if (!IsUnwritableControl(static_cast<unsigned char>(text_[i]))) *d++ = text_[i];
    *d = '\0';
    text_ = copy_;
}

void StartTag(char** b, int* bl, int* ix, bool lead, const char* name, const char* rawAttr, const char* rawText) {
    const DocumentText attrText(rawAttr), textText(rawText);
    const char* attr = attrText.get();
    const char* text = textText.get();
    // The 8 spare bytes cover the newline, brackets, space and terminator, five at most. A smaller
    // hint would make Append cut the end of the text.
    int hint = Hint(std::strlen(name) + std::strlen(attr) + std::strlen(text) + 8);
    if (attr[0] != '\0') {
        if (lead)
            Append(hint, b, bl, ix, "%c<%s %s>%s", '\n', name, attr, text);
        else
            Append(hint, b, bl, ix, "<%s %s>%s", name, attr, text);
    } else {
        if (lead)
            Append(hint, b, bl, ix, "%c<%s>%s", '\n', name, text);
        else
            Append(hint, b, bl, ix, "<%s>%s", name, text);
    }
}

// The old pointer is overwritten without being freed, so a buffer still owned there must be
// released or handed on first.
void BeginDocument(char** b, int* bl, int* ix) {
    *b = nullptr;
    *bl = *ix = 0;
    Append(static_cast<int>(sizeof kDeclaration), b, bl, ix, "%s", kDeclaration);
}

bool EndDocument(char** b, int* ix) {
    // True only when something follows the declaration. A document with nothing else is emptied
    // but keeps its allocation, which the caller still has to free.
    if (*b == nullptr || *ix > static_cast<int>(sizeof kDeclaration - 1)) return *b != nullptr;
    *ix = 0;
    (*b)[0] = '\0';
    return false;
}

void EntityOpen(char** b, int* bl, int* ix, Form form, const char* cls) {
    // The flat form leaves the tag open here; EntityFields adds the fields as attributes and then
    // the closing bracket, so it must follow.
    if (form == Form::Flat) Append(Hint(std::strlen(cls) + 2), b, bl, ix, "<%s", cls);
    if (form == Form::SubNode) Append(Hint(std::strlen(cls) + 8), b, bl, ix, "<%s>", cls);
}

void EntityFields(char** b, int* bl, int* ix, Form form, const char* text) {
    if (form == Form::Flat)
        Append(Hint(std::strlen(text) + 3), b, bl, ix, "%s> ", text);
    else
        Append(Hint(std::strlen(text) + 1), b, bl, ix, "%s", text);
}

// Mirrors EntityOpen: with Form::WithProc no entity tag was opened, so none is closed. In that
// form slash_n puts the end tag of other elements on a new line; elsewhere it has no effect.
void EndTag(char** b, int* bl, int* ix, Form form, bool entity, const char* name, int slash_n) {
    int hint = Hint(std::strlen(name) + 8);
    if (entity) {
        if (form != Form::WithProc) Append(hint, b, bl, ix, "</%s>", name);
    } else if (form == Form::WithProc && slash_n != 0) {
        Append(hint, b, bl, ix, "\n</%s>", name);
    } else {
        Append(hint, b, bl, ix, "</%s>", name);
    }
}

// ---- parsing ----

bool IsLatin1Encoding(const char* encoding) {
    static const char kName[] = "ISO-8859-1";
    if (encoding == nullptr) return false;
    // The loop includes the terminator of kName, so ISO-8859-15 fails at its last digit, and a
    // shorter name fails at its own zero before anything beyond it is read.
    for (size_t i = 0; i < sizeof kName; i++) {
        char c = encoding[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kName[i]) return false;
    }
    return true;
}

namespace {

// UTF-8 sequence length by lead byte, in steps of four lead values.
constexpr unsigned char kUtf8Len[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 5, 6};

}  // namespace

// Returns the number of bytes written and adds no terminator. For the bytes C3 A9 the lead gives
// 3, and shifting in 29 hex gives E9, one Latin-1 byte. A sequence cut off by srclen yields the
// bits gathered so far.
int Utf8ToLatin1(const char* src, int srclen, char* dest, int room, char beyond) {
    static const unsigned char kMask[7] = {0x3F, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    int i = 0, out = 0;
    while (src != nullptr && i < srclen && out < room) {
        unsigned char b = s[i++];
        int n = kUtf8Len[b >> 2];
        unsigned long v = b & kMask[n];
        if (n == 0) n = 5;  // a continuation byte in lead position
        for (int k = 1; k < n && i < srclen; k++) {
            unsigned char c = s[i++];
            if ((c & 0xC0) == 0x80) v = (v << 6) | (c & 0x3F);
        }
        // With beyond set to 0 a character outside Latin-1 keeps its low byte, so 20AC becomes AC;
        // otherwise beyond replaces it.
        dest[out++] = v > 0xFF && beyond != 0 ? beyond : static_cast<char>(v & 0xFF);
    }
    return out;
}

void Utf8ToLatin1InPlace(char* s, char beyond) {
    if (s == nullptr) return;
    size_t n = std::strlen(s);
    int len = n > 0x7fffffffu ? 0x7fffffff : static_cast<int>(n);
    // Source and destination can be the same because each byte written has used up at least one
    // byte read, so writing never overtakes reading and the terminator falls within the old text.
    s[Utf8ToLatin1(s, len, s, len, beyond)] = '\0';
}

// Tells a tab or newline typed between elements from one written as a character reference, which
// is data. It must be called while the parser is still at the event for this chunk.
bool IsLayoutChunk(XML_Parser p, const char* doc, unsigned long len, const XML_Char* s, int n) {
    if (n != 1 || (s[0] != '\t' && s[0] != '\n')) return false;
    // The event starts where the parser is: at the ampersand of a reference (one byte on, after
    // a zero byte, in a UTF-16 document).
    XML_Index at = XML_GetCurrentByteIndex(p);
    // When the position cannot be looked up in the document, the chunk counts as layout.
    if (doc == nullptr || at < 0 || static_cast<unsigned long>(at) >= len) return true;
    unsigned long i = static_cast<unsigned long>(at);
    bool reference = doc[i] == '&' || (doc[i] == '\0' && i + 1 < len && doc[i + 1] == '&');
    return !reference;
}

// ---- node texts ----

char* CopyText(const char* s) {
    // Empty text is stored as null, so a null result means no text or no memory.
    if (s == nullptr || s[0] == '\0') return nullptr;
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (p != nullptr) std::memcpy(p, s, n);
    return p;
}

void* CopyImage(ObjPtr obj, const void* image) {
    // At least one byte is requested, so null can only mean that memory ran out. A null image
    // gives an all-zero object.
    void* p = std::calloc(1, obj->ObjSize > 0 ? obj->ObjSize : 1);
    if (p != nullptr && image != nullptr) std::memcpy(p, image, obj->ObjSize);
    return p;
}

// Here *size counts the text and its terminator. With abc stored, *size is 4, and adding 2 bytes
// reserves 6 and returns the place of the old zero. The caller then writes the bytes and a new
// terminator and adds len to *size. On failure both values stay unchanged.
char* GrowText(char** text, unsigned long* size, size_t len) {
    bool first = *text == nullptr || *size == 0;
    size_t used = first ? 0 : *size - 1;
    char* p = first ? nullptr : *text;
    // expat hands a text over in many chunks (one per reference): join them in place while the
    // allocation has room.
    if (!Reserve(&p, used + len + 1)) return nullptr;
    if (first) {
        // The old block is freed only once the new one exists; this matters when *text is set but
        // *size is 0.
        std::free(*text);
        *size = 1;
    }
    *text = p;
    return p + used;
}

const FieldDesc* FieldByName(ObjPtr obj, const char* name) {
    for (unsigned long i = 0; i < obj->NumFields; i++) {
        const char* fn = obj->Field[i].FieldName;
        if (fn != nullptr && std::strcmp(fn, name) == 0) return &obj->Field[i];
    }
    return nullptr;
}

// Counts the terminator when there is one: ab followed by a zero in 10 bytes gives 3. Without a
// zero the whole size is returned.
unsigned long ReadableLength(const char* text, unsigned long size) {
    if (text == nullptr || size == 0) return 0;
    size_t n = strnlen(text, size);
    return n < size ? static_cast<unsigned long>(n + 1) : size;
}

// For these four types the whole field holds one value, so all of Len is available. Other arrays
// are set element by element: 12 bytes in 3 elements leave 4.
unsigned long ValueRoom(const FieldDesc& f) {
    switch (f.PType) {
        case TypeSTRING: case TypeCHAR: case TypeBYTE: case TypeUCHAR: return f.Len;
        default: return f.NumElems > 1 ? f.Len / f.NumElems : f.Len;
    }
}

void ConvertText(char* place, unsigned long elemSize, const char* text, unsigned long textLen, PrimitiveType type,
                 ObjPtr cls) {
    if (text == nullptr || elemSize == 0) return;
    textLen = ReadableLength(text, textLen);
    // SKString2KeySeg is given int lengths, so larger sizes are capped instead of turning
    // negative.
    int dlen = elemSize > 0x7fffffffUL ? 0x7fffffff : static_cast<int>(elemSize);
    int slen = textLen > 0x7fffffffUL ? 0x7fffffff : static_cast<int>(textLen);
    // A string is cut to leave its terminator inside the element, the rest zero-filled.
    SKString2KeySeg(place, dlen, const_cast<char*>(text), slen, type, cls);
}

}  // namespace t2xcore
