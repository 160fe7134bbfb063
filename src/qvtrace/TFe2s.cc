// The entity trace text: ClassName{Name=[value]Sub{...}} with zero and empty values left out
// and password fields masked, written in one pass into the caller's buffer.
#include <cstdint>
#include <atomic>
#include <cstring>

#include "QVNumText.h"
#include "TFEntity.h"

namespace {

MyTFe2sProcPtr gUserQVe2s = nullptr;

// Characters that must stay free before an item is written.
constexpr long kReserve = 1024;
const char kMask[] = "\xD1\xD1\xD1\xD1";
const char kMarker[] = "(buffer)";
constexpr int kMaxDepth = 64;

// Scan state of one rendering.
struct MyPrivData {
    char* ScanStr;
    long LenScanStr;
    long MaxLenScanStr;
    long ScanNFields;
};

template <typename T>
T Load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Lowercase hexadecimal without leading zeros.
int Hex(uint32_t v, char* out) {
    char tmp[8];
    int n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v != 0);
    for (int i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
    out[n] = '\0';
    return n;
}

// "[scan entity UNK CLASS - <id>]"
int UnknownClass(long id, char* out) {
    static const char head[] = "[scan entity UNK CLASS - ";
    std::memcpy(out, head, sizeof head - 1);
    int n = sizeof head - 1;
    n += qv_litoa10(id, out + n);
    out[n++] = ']';
    out[n] = '\0';
    return n;
}

class TraceScan {
public:
    TraceScan(char* str, int len, SkeletonPtr SK) : SK_(SK), d_{str, 0, len, 0} {}

    long Length() const { return d_.LenScanStr; }

    // Walks class cls (the entity's own class when parent is null) over room bytes at data.
    // Returns false when the class is an enumeration, which the caller writes by member name.
    bool Scan(ObjPtr cls, char* data, unsigned long room, bool top, int depth) {
        if (cls->Type == EnumType) return false;
        if (cls->Type == UnionType || depth > kMaxDepth) return true;
        if (top) Open(cls->ObjName);
        for (unsigned long i = 0; cls->Field != nullptr && i < cls->NumFields; i++) {
            const FieldDesc& f = cls->Field[i];
            if (f.Offset > room || f.Len > room - f.Offset) continue;  // not inside the holder
            char* p = data + f.Offset;
            if (f.Derived || f.PType == TypeNONE) {
                ClassField(cls, i, p, depth);
            } else {
                Primitive(f, p);
            }
        }
        if (top) Close();
        return true;
    }

    void Unknown(long id) {
        char text[64];
        Raw(text, UnknownClass(id, text));
    }

private:
    // ---- items: each accepted only while kReserve characters remain free ----
    bool Accept() {
        if (d_.LenScanStr > d_.MaxLenScanStr - kReserve) return false;
        d_.ScanNFields++;
        return true;
    }
    // Appends at the end of the text, never past the buffer (a long item is cut there).
    void Put(const char* s, size_t n) {
        const size_t room = static_cast<size_t>(d_.MaxLenScanStr - 1 - d_.LenScanStr);
        if (n > room) n = room;
        std::memcpy(d_.ScanStr + d_.LenScanStr, s, n);
        d_.LenScanStr += static_cast<long>(n);
        d_.ScanStr[d_.LenScanStr] = '\0';
    }
    void Put(const char* s) { Put(s, std::strlen(s)); }
    void Open(const char* name) {
        if (!Accept()) return;
        Put(name != nullptr ? name : "");
        Put("{", 1);
    }
    void Close() {
        if (Accept()) Put("}", 1);
    }
    void Value(const char* name, const char* text, size_t n) {
        if (!Accept()) return;
        Put(name != nullptr ? name : "");
        Put("=[", 2);
        Put(text, n);
        Put("]", 1);
    }
    void Value(const char* name, const char* text) { Value(name, text, std::strlen(text)); }
    void Raw(const char* text, int n) {
        if (Accept()) Put(text, static_cast<size_t>(n));
    }
    void BadType(int type) {
        char text[32] = "BAD TYPE(";
        int n = 9 + qv_itoa10(type, text + 9);
        text[n++] = ')';
        Raw(text, n);
    }

    // The class of field i: the parent's field cache when it holds it, else a lookup by type name
    // that the cache, when it exists, then keeps.
    // The cache and its entries are atomic words: the codecs fill them from other threads.
    ObjPtr FieldClass(ObjPtr parent, unsigned long i) {
        if (parent->Field[i].FieldType == nullptr) return nullptr;  // names no class
        ObjHandle cache = std::atomic_ref<ObjHandle>(parent->vObj).load(std::memory_order_acquire);
        if (cache != nullptr) {
            if (ObjPtr known = std::atomic_ref<ObjPtr>(cache[i]).load(std::memory_order_acquire)) return known;
        }
        ObjPtr found = SKFindObj(SK_, parent->Field[i].FieldType, 0);
        if (cache != nullptr) std::atomic_ref<ObjPtr>(cache[i]).store(found, std::memory_order_release);
        return found;
    }

    void ClassField(ObjPtr parent, unsigned long i, char* p, int depth) {
        const FieldDesc& f = parent->Field[i];
        ObjPtr sub = FieldClass(parent, i);
        if (sub == nullptr) {  // a dictionary that lacks the field's class: say so, in place
            Unknown(0);
            return;
        }
        if (sub->Type == EnumType) {
            Enumeration(f, sub, p);
            return;
        }
        if (f.NumElems == 0) return;
        const unsigned long elen = f.Len / f.NumElems;
        for (unsigned long j = 0; j < f.NumElems; j++) {
            Open(f.FieldName);
            Scan(sub, p + j * elen, elen, false, depth + 1);
            Close();
        }
    }

    void Enumeration(const FieldDesc& f, ObjPtr en, char* p) {
        const unsigned long n = f.NumElems < f.Len / 4 ? f.NumElems : f.Len / 4;
        for (unsigned long j = 0; j < n; j++) {
            const uint32_t v = Load<uint32_t>(p + j * 4);
            if (v < en->NumFields && en->Field != nullptr && en->Field[v].FieldName != nullptr) {
                Value(f.FieldName, en->Field[v].FieldName);
            } else {
                char bad[32] = ":-( {";
                int k = 5 + qv_itoa10(static_cast<int32_t>(v), bad + 5);
                std::memcpy(bad + k, "} BAD", 6);
                Value(f.FieldName, bad);
            }
        }
    }

    // Writes each nonzero element of width w through conv(element, text) -> length.
    template <typename T, typename Conv>
    void Numbers(const FieldDesc& f, const char* p, Conv conv) {
        const unsigned long n = f.NumElems < f.Len / sizeof(T) ? f.NumElems : f.Len / sizeof(T);
        char text[32];
        for (unsigned long j = 0; j < n; j++) {
            const T v = Load<T>(p + j * sizeof(T));
            if (v == T(0)) continue;
            Value(f.FieldName, text, static_cast<size_t>(conv(v, text)));
        }
    }

    void Primitive(const FieldDesc& f, char* p) {
        const char* name = f.FieldName;
        switch (f.PType) {
        case TypeINT: Numbers<int32_t>(f, p, qv_itoa10); break;
        case TypeUINT: Numbers<uint32_t>(f, p, qv_uitoa10); break;
        case TypeSHORT: Numbers<int16_t>(f, p, qv_sitoa10); break;
        case TypeUSHORT: Numbers<uint16_t>(f, p, qv_usitoa10); break;
        case TypeLONG:
            Numbers<long>(f, p, [](long v, char* t) { return qv_itoa10(static_cast<int32_t>(v), t); });
            break;
        case TypeULONG: case TypeDATE: case TypeTIME: case TypeTDATE: case TypeLTIME: case TypeLDATE:
        case TypeMTIME: case TypeDTIME:
            Numbers<unsigned long>(f, p,
                                   [](unsigned long v, char* t) { return qv_uitoa10(static_cast<uint32_t>(v), t); });
            break;
        case TypeFLOAT:
            Numbers<float>(f, p, [](float v, char* t) { return qv_dtoa(v, t, 6); });
            break;
        case TypeDOUBLE:
            Numbers<double>(f, p, [](double v, char* t) { return qv_dtoa(v, t, 6); });
            break;
        case TypeBYTE: case TypeUCHAR: case TypeBOOLEAN: {
            if (f.NumElems > 10) {
                Value(name, kMarker);
                break;
            }
            char text[16];
            const unsigned long n = f.NumElems < f.Len ? f.NumElems : f.Len;
            for (unsigned long j = 0; j < n; j++) {
                const int32_t v = static_cast<signed char>(p[j]);
                Value(name, text, static_cast<size_t>(Hex(static_cast<uint32_t>(v), text)));
            }
            break;
        }
        case TypeCHAR:
            if (f.NumElems >= 64) {
                Value(name, kMarker);
            } else if (SKIsPasswordField(name)) {
                Value(name, kMask);
            } else if (f.Len > 0 && p[0] != '\0') {
                Value(name, p, strnlen(p, f.Len));
            }
            break;
        case TypeSTRING: {
            // One search gives both the terminator test and the text's length.
            const char* end = f.Len > 0 ? static_cast<const char*>(std::memchr(p, 0, f.Len)) : nullptr;
            if (end == nullptr || SKIsPasswordField(name)) {
                Value(name, kMask);
            } else if (end != p) {
                Value(name, p, static_cast<size_t>(end - p));
            }
            break;
        }
        case TypeDECNUM: {
            const unsigned long n = f.NumElems < f.Len / 16 ? f.NumElems : f.Len / 16;
            for (unsigned long j = 0; j < n; j++) {
                char text[48];
                int k = 0;
                for (int w = 0; w < 4; w++) {
                    if (w > 0) text[k++] = ',';
                    k += qv_uitoa10(Load<uint32_t>(p + j * 16 + w * 4), text + k);
                }
                Value(name, text, static_cast<size_t>(k));
            }
            break;
        }
        case TypeLONG_LONG: case TypeULONG_LONG:
            break;
        case TypePOINTER: {
            const unsigned long n = f.NumElems < f.Len / sizeof(void*) ? f.NumElems : f.Len / sizeof(void*);
            for (unsigned long j = 0; j < n; j++) BadType(TypePOINTER);
            break;
        }
        default:
            BadType(static_cast<int>(f.PType));
            break;
        }
    }

    SkeletonPtr SK_;
    MyPrivData d_;
};

// The short forms written without an entity: copied whole when it fits, cut otherwise.
int ShortForm(char* str, int len, const char* text, size_t n) {
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    std::memcpy(str, text, n);
    str[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace

extern "C" {

void setUserQVe2s(MyTFe2sProcPtr userQVe2sProc) { gUserQVe2s = userQVe2sProc; }

int TFe2s(char* str, int len, SkeletonPtr SK, long EntityID, void* Entity) {
    if (str == nullptr || len <= 0) return 0;
    if (Entity == nullptr || EntityID == 0) {
        if (EntityID == 0) return ShortForm(str, len, "[UNK CLASS]", 11);
        ObjPtr cls = SKFindObj(SK, nullptr, EntityID);
        if (cls != nullptr && cls->ObjName != nullptr)
            return ShortForm(str, len, cls->ObjName, std::strlen(cls->ObjName));
        char text[64] = "[TFe2s UNK CLASS - ";
        int n = 19 + qv_litoa10(EntityID, text + 19);
        text[n++] = ']';
        return ShortForm(str, len, text, static_cast<size_t>(n));
    }
    TraceScan scan(str, len, SK);
    if (gUserQVe2s != nullptr) {
        const int r = gUserQVe2s(str, static_cast<unsigned long>(len), static_cast<unsigned long>(EntityID), Entity);
        if (r != 0) return r;
    }
    ObjPtr cls = SKFindObj(SK, nullptr, EntityID);
    if (cls == nullptr) {
        scan.Unknown(EntityID);
    } else {
        scan.Scan(cls, static_cast<char*>(Entity), cls->ObjSize, true, 0);
    }
    return static_cast<int>(scan.Length());
}

}  // extern "C"
