// The text form of object keys and the records of key filter values: segments in their primitive
// types joined by ";", records "A!id!key", "D!id!key" and "R" ended by tabs, and the value sent as
// one XDR string.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "GCKeyFilter.h"

namespace {

// The characters that end a token when a key text is read back: a segment text holding one of
// them would be read as another key (or make two keys write the same text), so it is refused.
constexpr char kSeparators[] = ";\t!";

bool HoldsSeparator(const char* text, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (text[i] == ';' || text[i] == '\t' || text[i] == '!') return true;
    return false;
}

// A segment's value: min(slen, size of T) bytes of it in host order, the rest zero.
template <typename T>
T Load(const char* src, int slen) {
    T v{};
    std::memcpy(&v, src, std::min(static_cast<size_t>(std::max(slen, 0)), sizeof v));
    return v;
}

// The text and its terminator at dst, whole or not at all.
int Put(char* dst, int dlen, const char* text, size_t n) {
    if (dlen <= 0 || n + 1 > static_cast<size_t>(dlen)) return -1;
    std::memcpy(dst, text, n);
    dst[n] = '\0';
    return static_cast<int>(n);
}

template <typename T>
int PutInteger(char* dst, int dlen, T v) {
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, v);
    return Put(dst, dlen, text, static_cast<size_t>(r.ptr - text));
}

int PutFixed(char* dst, int dlen, double v) {
    char text[400];  // "%f" of the largest double is 316 characters
    const int n = std::snprintf(text, sizeof text, "%f", v);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) return -1;
    return Put(dst, dlen, text, static_cast<size_t>(n));
}

// The token as a zero-terminated text for the number readers, whole: the fixed-point text of a
// large float or double (as written here) runs to hundreds of characters, and a cut one would
// read as another number.
struct Token {
    char small[64];
    std::string big;
    const char* text = small;
    Token(const char* src, int slen) {
        const size_t n = static_cast<size_t>(std::max(slen, 0));
        if (n < sizeof small) {
            std::memcpy(small, src, n);
            small[n] = '\0';
        } else {
            big.assign(src, n);
            text = big.c_str();
        }
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
};

template <typename T>
void Store(char* dst, int dlen, T v) {
    if (dlen > 0) std::memcpy(dst, &v, std::min(static_cast<size_t>(dlen), sizeof v));
}

bool IsEnumeration(ObjPtr Enum) { return Enum != nullptr && Enum->Type == EnumType; }

int WriteRecord(char letter, SkeletonPtr SK, char* Dst, int* LenDst, int MaxLenDst, long EntityID, void* Entity,
                long KeyID) {
    if (MaxLenDst <= 16 || Dst == nullptr || LenDst == nullptr) return -1;
    ObjPtr obj = SK != nullptr ? SKFindObj(SK, nullptr, EntityID) : nullptr;
    if (obj == nullptr) return -2;
    // "A!" and an int in decimal and "!" take at most 14 bytes: the room checked above holds them.
    *LenDst = std::snprintf(Dst, static_cast<size_t>(MaxLenDst), "%c!%d!", letter, static_cast<int>(KeyID));
    int keyLen = 0;
    // Two bytes stay for the tab and the terminator.
    const int rc = GFSKKey2String(obj, EntityID, KeyID, static_cast<char*>(Entity), Dst + *LenDst, &keyLen,
                                  MaxLenDst - *LenDst - 2);
    if (rc != 0) return rc;
    Dst[*LenDst + keyLen] = '\t';
    Dst[*LenDst + keyLen + 1] = '\0';
    *LenDst += keyLen + 1;
    return 0;
}

// The key's segment when it lies inside the object; null otherwise.
bool SegmentFits(ObjPtr Obj, const SegmentDesc& s) {
    return s.Len <= INT_MAX && s.Offset <= Obj->ObjSize && s.Len <= Obj->ObjSize - s.Offset;
}

}  // namespace

char* mystrsep(char** string_p, const char* delim) {
    if (string_p == nullptr || *string_p == nullptr) return nullptr;
    char* token = *string_p;
    char* end = delim != nullptr ? std::strpbrk(token, delim) : nullptr;
    if (end == nullptr) {
        *string_p = nullptr;
    } else {
        *end = '\0';
        *string_p = end + 1;
    }
    return token;
}

int GFSKString2KeySeg(char* dst, int dlen, char* src, int slen, PrimitiveType type, ObjPtr Enum) {
    if (dst == nullptr || src == nullptr) return 1;
    if (IsEnumeration(Enum)) type = TypeNONE;
    // Unreadable numbers store 0, as the formatted readers leave them.
    switch (type) {
        case TypeNONE:
        case TypeLONG:
            Store(dst, dlen, std::strtol(Token(src, slen).text, nullptr, 10));
            return 0;
        case TypeINT:
            Store(dst, dlen, static_cast<int>(std::strtol(Token(src, slen).text, nullptr, 10)));
            return 0;
        case TypeUINT:
            Store(dst, dlen, static_cast<unsigned int>(std::strtoul(Token(src, slen).text, nullptr, 10)));
            return 0;
        case TypeSHORT:
            Store(dst, dlen, static_cast<short>(std::strtol(Token(src, slen).text, nullptr, 10)));
            return 0;
        case TypeUSHORT:
            Store(dst, dlen, static_cast<unsigned short>(std::strtoul(Token(src, slen).text, nullptr, 10)));
            return 0;
        case TypeULONG:
        case TypeDATE:
        case TypeTIME:
        case TypeLTIME:
        case TypeLDATE:
        case TypeMTIME:
        case TypeDTIME:
            Store(dst, dlen, std::strtoul(Token(src, slen).text, nullptr, 10));
            return 0;
        case TypeFLOAT:
            Store(dst, dlen, std::strtof(Token(src, slen).text, nullptr));
            return 0;
        case TypeDOUBLE:
            Store(dst, dlen, std::strtod(Token(src, slen).text, nullptr));
            return 0;
        case TypeBYTE:
        case TypeUCHAR:
            // The number's low byte: "-56" and "200" store the same byte.
            Store(dst, dlen, static_cast<unsigned char>(std::strtol(Token(src, slen).text, nullptr, 10)));
            return 0;
        case TypeCHAR:
            Store(dst, dlen, slen > 0 ? src[0] : '\0');
            return 0;
        case TypeBOOLEAN:
            Store(dst, dlen, static_cast<unsigned char>(std::atoi(Token(src, slen).text)));
            return 0;
        case TypeSTRING:
            // The token's bytes, at most the segment's: no terminator of its own.
            if (dlen > 0 && slen > 0) std::memcpy(dst, src, std::min(dlen, slen));
            return 0;
        default:
            return 1;
    }
}

int GFSKKeySeg2String(char* dst, int dlen, char* src, int slen, PrimitiveType type, ObjPtr Enum) {
    if (dst == nullptr || src == nullptr) return 1;
    if (dlen <= 0) return -1;
    if (IsEnumeration(Enum)) type = TypeNONE;
    switch (type) {
        case TypeNONE:
        case TypeLONG:
            return PutInteger(dst, dlen, Load<long>(src, slen));
        case TypeINT:
            return PutInteger(dst, dlen, Load<int>(src, slen));
        case TypeUINT:
            return PutInteger(dst, dlen, Load<unsigned int>(src, slen));
        case TypeSHORT:
            return PutInteger(dst, dlen, Load<short>(src, slen));
        case TypeUSHORT:
            return PutInteger(dst, dlen, Load<unsigned short>(src, slen));
        case TypeULONG:
        case TypeDATE:
        case TypeTIME:
        case TypeLTIME:
        case TypeLDATE:
        case TypeMTIME:
        case TypeDTIME:
            return PutInteger(dst, dlen, Load<unsigned long>(src, slen));
        case TypeFLOAT:
            return PutFixed(dst, dlen, Load<float>(src, slen));
        case TypeDOUBLE:
            return PutFixed(dst, dlen, Load<double>(src, slen));
        case TypeBYTE:
            return PutInteger(dst, dlen, static_cast<int>(Load<signed char>(src, slen)));
        case TypeUCHAR:
        case TypeBOOLEAN:
            return PutInteger(dst, dlen, static_cast<int>(Load<unsigned char>(src, slen)));
        case TypeCHAR: {
            const char c = Load<char>(src, slen);
            // A zero byte writes no character; a separator would be read as the key's end.
            if (c == '\0') return Put(dst, dlen, "", 0);
            if (HoldsSeparator(&c, 1)) return -1;
            return Put(dst, dlen, &c, 1);
        }
        case TypeSTRING: {
            const size_t n = strnlen(src, static_cast<size_t>(std::max(slen, 0)));
            if (HoldsSeparator(src, n)) return -1;
            return Put(dst, dlen, src, n);
        }
        default:
            return -1;
    }
}

int GFSKString2Key(ObjPtr Obj, long, long KeyID, char* Src, char* Entity, char** TokenPtr) {
    if (Obj == nullptr || Src == nullptr || Entity == nullptr || TokenPtr == nullptr) return 1;
    KeyPtr key = SKGetKeyByID(Obj, KeyID);
    if (key == nullptr) return 2;
    char* cursor = Src;
    for (unsigned long i = 0; i < key->NumSegs; i++) {
        const SegmentDesc& s = key->Segs[i];
        char* token = mystrsep(&cursor, kSeparators);
        if (token == nullptr) return 3;
        if (!SegmentFits(Obj, s)) return -1;
        if (GFSKString2KeySeg(Entity + s.Offset, static_cast<int>(s.Len), token, static_cast<int>(std::strlen(token)),
                              static_cast<PrimitiveType>(s.Type >> 16), nullptr) != 0)
            return -1;
    }
    mystrsep(&cursor, kSeparators);
    *TokenPtr = cursor;
    return 0;
}

int GFSKKey2String(ObjPtr Obj, long, long KeyID, char* Src, char* Dst, int* LenDst, int MaxLenDst) {
    if (Obj == nullptr || Src == nullptr || Dst == nullptr || LenDst == nullptr) return 1;
    *LenDst = 0;
    KeyPtr key = SKGetKeyByID(Obj, KeyID);
    if (key == nullptr) return 3;
    if (MaxLenDst <= 0) return -1;
    for (unsigned long i = 0; i < key->NumSegs; i++) {
        const SegmentDesc& s = key->Segs[i];
        if (!SegmentFits(Obj, s)) return -1;
        // One byte of the room stays for the separator that follows.
        const int n = GFSKKeySeg2String(Dst + *LenDst, MaxLenDst - *LenDst - 1, Src + s.Offset, static_cast<int>(s.Len),
                                        static_cast<PrimitiveType>(s.Type >> 16), nullptr);
        if (n < 1) return -1;
        *LenDst += n;
        Dst[(*LenDst)++] = ';';
    }
    if (*LenDst > 0) --*LenDst;
    Dst[*LenDst] = '\0';
    return 0;
}

int FilterAddKey(SkeletonPtr SK, char* Dst, int* LenDst, int MaxLenDst, long EntityID, void* Entity, long KeyID) {
    return WriteRecord('A', SK, Dst, LenDst, MaxLenDst, EntityID, Entity, KeyID);
}

int FilterDelKey(SkeletonPtr SK, char* Dst, int* LenDst, int MaxLenDst, long EntityID, void* Entity, long KeyID) {
    return WriteRecord('D', SK, Dst, LenDst, MaxLenDst, EntityID, Entity, KeyID);
}

int FilterReset(char* Dst, int* LenDst, int MaxLenDst) {
    if (MaxLenDst < 3 || Dst == nullptr || LenDst == nullptr) return -1;
    std::memcpy(Dst, "R\t", 3);
    *LenDst = 2;
    return 0;
}

int FilterEncode(char* Src, int SrcLen, char* Dst, int* LenDst, int MaxLenDst) {
    if (LenDst != nullptr) *LenDst = 0;
    if (Src == nullptr || Dst == nullptr || LenDst == nullptr || SrcLen < 0) return -1;
    const size_t n = strnlen(Src, static_cast<size_t>(SrcLen) + 1);
    if (n > static_cast<size_t>(SrcLen)) return -1;
    // A four-byte big-endian length, the bytes, zero bytes up to a multiple of four.
    const size_t padded = (n + 3) & ~static_cast<size_t>(3);
    if (MaxLenDst < 0 || 4 + padded > static_cast<size_t>(MaxLenDst)) return -1;
    const auto u = static_cast<uint32_t>(n);
    const unsigned char be[4] = {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
                                 static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
    std::memcpy(Dst, be, 4);
    std::memcpy(Dst + 4, Src, n);
    std::memset(Dst + 4 + n, 0, padded - n);
    *LenDst = static_cast<int>(4 + padded);
    return 0;
}
