// Reads the debug text that BTEntity2String writes back into an entity of the same class. The
// parse is positional: the n-th item of the text feeds the n-th value that the field walk asks
// for. Whatever the text holds, nothing is read past its terminating zero and nothing is written
// outside the field that asks for the value.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "SKField.h"
#include "SKText.h"
#include "SKTextWalk.h"

namespace {

// The longest value text that is converted.
constexpr size_t kMaxValue = 2047;

// The debug text writes these in place of data: they consume an item and restore nothing.
constexpr unsigned long kMaxByteItems = 10;
constexpr unsigned long kMaxCharText = 63;

// Takes the item at *cursor: finds its ":", the bracket that opens the value and its matching
// closing bracket, converts the value into the len bytes at elem (when elem is given), and
// leaves the cursor on the closing bracket. A malformed item moves the cursor past its ":"; a
// value that never closes ends the text; a value too long to convert is passed over.
void ScanProc(PrimitiveType type, char** cursor, void* elem, int len, ObjPtr Enum) {
    char* c = *cursor;
    if (c == nullptr) return;
    char* colon = std::strchr(c, ':');
    if (colon == nullptr) {
        *cursor = c + std::strlen(c);
        return;
    }
    const char open = colon[1];
    if (open != '(' && open != '[') {
        *cursor = colon + 1;
        return;
    }
    const char close = open == '(' ? ')' : ']';
    char* start = colon + 2;
    char* q = start;
    for (int depth = 1; *q != '\0'; q++) {
        if (*q == open) {
            depth++;
        } else if (*q == close && --depth == 0) {
            break;
        }
    }
    *cursor = q;
    if (*q == '\0') return;
    const size_t vlen = static_cast<size_t>(q - start);
    if (vlen > kMaxValue || elem == nullptr || len <= 0) return;
    char value[kMaxValue + 1];
    std::memcpy(value, start, vlen);
    value[vlen] = '\0';
    DSString2KeySeg(static_cast<char*>(elem), len, value, static_cast<int>(vlen), type == TypeCHAR ? TypeSTRING : type,
                    Enum);
}

// Asks for the values of each field in the order in which the debug text writes its items.
struct ReadVisitor {
    char** cursor;

    void prim(const FieldDesc& f, char* p) {
        switch (f.PType) {
        case TypeCHAR:
            // A long CHAR array was written as the marker "(buffer)".
            ScanProc(TypeCHAR, cursor, f.NumElems > kMaxCharText ? nullptr : p, static_cast<int>(f.Len), nullptr);
            return;
        case TypeSTRING:
            ScanProc(TypeSTRING, cursor, p, static_cast<int>(f.Len), nullptr);
            return;
        case TypePOINTER: case TypeDECNUM:
            return;
        case TypeBYTE: case TypeUCHAR: case TypeBOOLEAN:
            // A long byte array was written as one marker item; each element of a short one as a
            // decimal number, read back as a number (UCHAR included).
            if (f.NumElems > kMaxByteItems) {
                ScanProc(TypeBYTE, cursor, nullptr, 0, nullptr);
                return;
            }
            for (unsigned long j = 0; j < sktext::ElemCount(f, 1); j++)
                ScanProc(f.PType == TypeBOOLEAN ? TypeBOOLEAN : TypeBYTE, cursor, p + j, 1, nullptr);
            return;
        default:
            break;
        }
        const unsigned long w = sktext::ElemWidth(f.PType);
        if (w == 0) {  // an unknown type: one item written, nothing restored
            ScanProc(f.PType, cursor, nullptr, 0, nullptr);
            return;
        }
        const unsigned long n = sktext::ElemCount(f, w);
        for (unsigned long j = 0; j < n; j++) ScanProc(f.PType, cursor, p + j * w, static_cast<int>(w), nullptr);
    }

    void enumField(const FieldDesc& f, ObjPtr en, char* p) {
        const unsigned long n = sktext::ElemCount(f, 4);
        for (unsigned long j = 0; j < n; j++) ScanProc(TypeNONE, cursor, p + j * 4, 4, en);
    }
};

// Reads a number the way the scanf family and strtol do (leading blanks, a sign, digits); a text
// that does not read as a number gives 0.
long ReadLong(const char* s) { return std::strtol(s, nullptr, 10); }
unsigned long ReadULong(const char* s) { return std::strtoul(s, nullptr, 10); }

// Floating-point text without locale: leading blanks and a "+" are passed over.
template <typename F>
F ReadFloat(const char* s) {
    while (std::isspace(static_cast<unsigned char>(*s))) s++;
    if (*s == '+' && s[1] != '-') s++;
    F v = 0;
    auto res = std::from_chars(s, s + std::strlen(s), v, std::chars_format::general);
    return res.ec == std::errc() ? v : F(0);
}

template <typename T>
int Store(char* dst, int dlen, T v) {
    const size_t n = static_cast<size_t>(dlen) < sizeof v ? static_cast<size_t>(dlen) : sizeof v;
    std::memcpy(dst, &v, n);
    return 0;
}

int StoreBytes(char* dst, int dlen, const char* src, size_t n) {
    if (n > static_cast<size_t>(dlen)) n = static_cast<size_t>(dlen);
    if (n == 0) return 1;
    std::memcpy(dst, src, n);
    return 0;
}

}  // namespace

extern "C" {

int DSString2KeySeg(char* dst, int dlen, char* src, int slen, PrimitiveType type, ObjPtr Enum) {
    if (dst == nullptr || src == nullptr) return 1;
    if (dlen <= 0) return 1;
    if (slen < 0) slen = 0;
    if (Enum != nullptr && Enum->Type == EnumType) type = TypeNONE;
    // Numbers are read from a terminated copy, so a reader never runs past slen characters.
    char text[kMaxValue + 1];
    const size_t tlen = static_cast<size_t>(slen) < kMaxValue ? static_cast<size_t>(slen) : kMaxValue;
    std::memcpy(text, src, tlen);
    text[tlen] = '\0';
    switch (type) {
    case TypeNONE:
        if (Enum != nullptr && Enum->Type == EnumType) {
            int value = 0;
            if (SKEnumString2Value(text, Enum, &value) == 0) return Store(dst, dlen, static_cast<int32_t>(value));
        }
        return Store(dst, dlen, ReadLong(text));
    case TypeLONG: case TypeLONG_LONG: return Store(dst, dlen, ReadLong(text));
    case TypeINT: return Store(dst, dlen, static_cast<int>(ReadLong(text)));
    case TypeUINT: return Store(dst, dlen, static_cast<unsigned int>(ReadULong(text)));
    case TypeSHORT: return Store(dst, dlen, static_cast<short>(ReadLong(text)));
    case TypeUSHORT: return Store(dst, dlen, static_cast<unsigned short>(ReadULong(text)));
    case TypeULONG: case TypeULONG_LONG: return Store(dst, dlen, ReadULong(text));
    case TypeFLOAT: return Store(dst, dlen, ReadFloat<float>(text));
    case TypeDOUBLE: return Store(dst, dlen, ReadFloat<double>(text));
    case TypeDATE: case TypeTIME: case TypeLTIME: case TypeLDATE: case TypeMTIME: case TypeDTIME:
        return Store(dst, dlen, static_cast<unsigned long>(ReadLong(text)));
    case TypeBOOLEAN:
        return Store(dst, dlen, static_cast<unsigned char>(static_cast<int>(ReadLong(text))));
    case TypeBYTE:
        if (dlen == 1) return Store(dst, dlen, static_cast<unsigned char>(static_cast<int>(ReadLong(text))));
        return StoreBytes(dst, dlen, src, static_cast<size_t>(slen));
    case TypeCHAR: case TypeUCHAR:
        return StoreBytes(dst, dlen, src, static_cast<size_t>(slen));
    case TypeSTRING: {
        // The text and its terminating zero, as far as dlen reaches.
        size_t n = static_cast<size_t>(slen) + 1;
        if (n > static_cast<size_t>(dlen)) n = static_cast<size_t>(dlen);
        const size_t textPart = n < static_cast<size_t>(slen) ? n : static_cast<size_t>(slen);
        std::memcpy(dst, src, textPart);
        if (n > textPart) dst[textPart] = '\0';
        return 0;
    }
    default:  // TDATE, POINTER, DECNUM and unknown types are not restored
        return 1;
    }
}

void BTString2Entity(SkeletonPtr SK, long EntityID, void* Entity, char* Buffer) {
    if (Buffer == nullptr || Entity == nullptr) return;
    char* cursor = Buffer;
    ReadVisitor v{&cursor};
    sktext::WalkEntity(SK, EntityID, Entity, false, v);
}

}  // extern "C"
