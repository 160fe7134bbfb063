// Entity merge by change mask and the invocation text (name=value items separated by byte 1).
// The change mask numbers one bit per leaf element, walking the fields depth first; the gateway's
// masked codec numbers the masks it delivers in the same order.
#include <cstring>

#include "SKCodec.h"
#include "SKInternal.h"
#include "SKField.h"

namespace {

// The encoder's limit value: bits 20 to 23 select byte mode, bits 0 to 19 hold the byte offset.
constexpr unsigned long kLimitByteMode = 0x00F00000UL;
constexpr unsigned long kLimitOffset = 0x000FFFFFUL;

struct Walk {
    SkeletonPtr SK;
    const unsigned char* mask;
    unsigned long maskLen;
    unsigned long pos = 0;
    // Merge: copy set elements from src to dst. Query: find the bit of the element at target.
    char* dst = nullptr;
    const char* src = nullptr;
    bool query = false;
    unsigned long target = 0;
    long answer = 0;
    bool done = false;
    // Byte-mode limit of the top class.
    bool byteMode = false;
    unsigned long byteLimit = 0;

    bool More() const { return !done && pos < maskLen; }
    unsigned char BitValue() const { return static_cast<unsigned char>(1u << (pos % 8)); }
    bool BitSet() const { return (mask[pos / 8] & BitValue()) != 0; }
};

bool IsByteType(PrimitiveType t) {
    return t == TypeBYTE || t == TypeCHAR || t == TypeUCHAR || t == TypeBOOLEAN;
}

// Element width of the primitive types that take one bit per element; 0 for those without a bit.
unsigned long ElementWidth(PrimitiveType t) {
    switch (t) {
        case TypeINT:
        case TypeUINT:
        case TypeFLOAT: return 4;
        case TypeSHORT:
        case TypeUSHORT: return 2;
        case TypeLONG:
        case TypeULONG:
        case TypeDATE:
        case TypeTIME:
        case TypeTDATE:
        case TypeLTIME:
        case TypeLDATE:
        case TypeMTIME:
        case TypeDTIME: return sizeof(long);
        case TypeDOUBLE: return 8;  // 8 bytes on every platform, unlike long
        case TypeDECNUM: return 16;
        default: return 0;
    }
}

// One bit covering `len` bytes at absolute offset `at` (count only for the merge; the query
// compares the start).
[[gnu::always_inline]] inline void Visit(Walk& w, unsigned long at, unsigned long len) {
    if (w.query) {
        if (at == w.target) {
            w.answer = w.BitSet() ? w.BitValue() : 0;
            w.done = true;
        }
    } else if (w.BitSet() && len > 0) {
        std::memcpy(w.dst + at, w.src + at, len);
    }
    ++w.pos;
}

void WalkClass(Walk& w, ObjPtr obj, unsigned long base);

// Inlined into the field loop: the merge walks every field of each masked update.
[[gnu::always_inline]] inline void WalkField(Walk& w, ObjPtr obj, unsigned long i, unsigned long base) {
    const FieldDesc& f = obj->Field[i];
    unsigned long start = base + f.Offset;
    if (f.Derived) {
        // Without a type name there is no class to walk (a lookup would find an unrelated one).
        ObjPtr c = f.FieldType != nullptr ? qvsk::FieldClass(w.SK, obj, i) : nullptr;
        if (c == nullptr) return;
        if (c->Type == BagType) {
            // A bag area is one opaque block: one bit for the field, the whole area moved.
            Visit(w, start, f.Len);
            return;
        }
        unsigned long elemLen = f.NumElems ? f.Len / f.NumElems : f.Len;
        for (unsigned long j = 0; j < f.NumElems && w.More(); ++j) {
            if (c->Type == EnumType) Visit(w, start + j * elemLen, 4);
            else WalkClass(w, c, start + j * elemLen);
        }
        return;
    }
    if (f.PType == TypeSTRING) {
        // The text up to and including its terminator, at most the field's length.
        unsigned long n = !w.query && w.BitSet() ? strnlen(w.src + start, f.Len) : 0;
        Visit(w, start, n < f.Len ? n + 1 : f.Len);
        return;
    }
    if (IsByteType(f.PType)) {
        unsigned long n = f.Len;
        if (w.byteMode) n = start >= w.byteLimit ? 0 : (start + n > w.byteLimit ? w.byteLimit - start : n);
        Visit(w, start, n);
        return;
    }
    unsigned long width = ElementWidth(f.PType);
    if (width == 0) return;
    for (unsigned long j = 0; j < f.NumElems && w.More(); ++j) Visit(w, start + j * width, width);
}

void WalkClass(Walk& w, ObjPtr obj, unsigned long base) {
    if (obj->Field == nullptr) return;
    for (unsigned long i = 0; i < obj->NumFields && w.More(); ++i) WalkField(w, obj, i, base);
}

// Reads one invocation value as the type's text reader does, accepting a decimal comma in
// FLOAT and DOUBLE values (the text is changed in place).
void SKInvokeString2KeySeg(char* dst, int dlen, char* src, PrimitiveType type, ObjPtr Enum) {
    if (type == TypeFLOAT || type == TypeDOUBLE) {
        if (char* comma = std::strchr(src, ','); comma != nullptr) *comma = '.';
    }
    SKString2KeySeg(dst, dlen, src, static_cast<int>(std::strlen(src)), type, Enum);
}

void Invoke(SkeletonPtr SK, long TypeID, void* Entity, char* Buffer, SKInv2StrProc funz, char* OutBuff,
            long MaxLen) {
    if (SK == nullptr || Entity == nullptr || Buffer == nullptr) return;
    ObjPtr obj = SKFindObj(SK, nullptr, TypeID);
    if (obj == nullptr || obj->Type == EnumType) return;
    char* p = Buffer;
    while (*p != '\0') {
        char* eq = std::strchr(p, '=');
        if (eq == nullptr) return;
        if (char* sep = static_cast<char*>(std::memchr(p, '\1', static_cast<size_t>(eq - p))); sep != nullptr) {
            p = sep + 1;
            continue;
        }
        *eq = '\0';
        char* name = p;
        char* value = eq + 1;
        char* end = std::strchr(value, '\1');
        if (end != nullptr) {
            *end = '\0';
            p = end + 1;
        } else {
            p = value + std::strlen(value);
        }
        long off = 0, len = 0;
        PrimitiveType type = TypeNONE;
        ObjPtr en = nullptr;
        if (SKParseFieldName(name, SK, obj->ObjName, 0, &off, &len, &type, &en) == nullptr) {
            if (funz != nullptr) funz(TypeID, name, value, OutBuff, MaxLen, TypeNONE);
            continue;
        }
        char* at = static_cast<char*>(Entity) + off;
        std::memset(at, 0, static_cast<size_t>(len));
        SKInvokeString2KeySeg(at, static_cast<int>(len), value, type, en);
    }
}

}  // namespace

extern "C" {

long FillOldEntity(char* oldEntity, long TypeID, void* NewEntity, unsigned char* Mask, long MaskLen,
                   SkeletonPtr SK) {
    if (oldEntity == nullptr || NewEntity == nullptr || Mask == nullptr || MaskLen <= 0) return 0;
    ObjPtr obj = SKFindObj(SK, nullptr, TypeID);
    // A bag class has no fixed offsets to walk.
    if (obj == nullptr || obj->Type == EnumType || obj->Type == BagType) return 0;
    Walk w{SK, Mask, static_cast<unsigned long>(MaskLen)};
    w.dst = oldEntity;
    w.src = static_cast<const char*>(NewEntity);
    unsigned long limit = SKGetLastTrueFieldPub(SK, nullptr, TypeID);
    w.byteMode = (limit & kLimitByteMode) != 0;
    w.byteLimit = limit & kLimitOffset;
    WalkClass(w, obj, 0);
    return 0;
}

long IsThisFieldChanged(unsigned long Offset, long TypeID, unsigned char* Mask, long MaskLen, SkeletonPtr SK) {
    ObjPtr obj = SKFindObj(SK, nullptr, TypeID);
    if (obj == nullptr) return 0;
    if (obj->Type == EnumType) return -1;
    if (obj->Type == BagType || Mask == nullptr || MaskLen <= 0) return 0;
    Walk w{SK, Mask, static_cast<unsigned long>(MaskLen)};
    w.query = true;
    w.target = Offset;
    WalkClass(w, obj, 0);
    return w.answer;
}

void SKInvokeString2Entity(SkeletonPtr SK, long TypeID, void* Entity, char* Buffer) {
    Invoke(SK, TypeID, Entity, Buffer, nullptr, nullptr, 0);
}

void SKInvokeString2EntityExt(SkeletonPtr SK, long TypeID, void* Entity, char* Buffer, SKInv2StrProc funz,
                              char* OutBuff, long MaxLen) {
    Invoke(SK, TypeID, Entity, Buffer, funz, OutBuff, MaxLen);
}

}  // extern "C"
