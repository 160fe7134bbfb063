// One-line debug texts of entities (name:(number) and name:[text] items in field order), the
// leaf-field scan of a class, and the password-field test shared by every text renderer.
// The debug texts end up in log files, so password fields are masked by the same test as the
// trace text, including a test that a host installs.
#include <strings.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "QVNumText.h"
#include "SKField.h"
#include "SKText.h"
#include "SKTextWalk.h"

namespace {

// ---- Password fields ----

TFIsPasswordFieldFunc gIsPasswordField = tlib_default_SKIsPasswordField;

// ---- Item writer ----

const char kMask[] = "\xA5\xA5\xA5\xA5";
const char kMarker[] = "(buffer)";

// One renderer's process-wide state: its buffer, the characters written, the named items
// written and the item limit of the current rendering.
struct Renderer {
    size_t cap;        // buffer size
    long maxLen;       // an item is still written while no more than this is written
    bool writeMTime;   // MTIME and DTIME fields are written
    bool useCache;     // nested classes come from the parent's field cache
    char* buf = nullptr;
    long len = 0;
    long act = 0;
    long limit = 0;

    bool Ensure() {
        if (buf == nullptr) buf = static_cast<char*>(std::calloc(cap, 1));
        return buf != nullptr;
    }
    void Reset() {
        len = 0;
        act = 0;
        buf[0] = '\0';
    }
    // Appends at the write position; an item longer than the room left is cut at the buffer's end.
    void Put(const char* s, size_t n) {
        const size_t room = cap - 1 - static_cast<size_t>(len);
        if (n > room) n = room;
        std::memcpy(buf + len, s, n);
        len += static_cast<long>(n);
        buf[len] = '\0';
    }
    void Put(const char* s) { Put(s, std::strlen(s)); }
    void Number(const char* digits, int n) {
        Put("(", 1);
        Put(digits, static_cast<size_t>(n));
        Put(")", 1);
    }
    char* Item(PrimitiveType type, const char* name, const void* elem);
};

template <typename T>
T Load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// "%f": six decimals, written without locale.
int FixedSix(double v, char* out, size_t room) {
    auto res = std::to_chars(out, out + room, v, std::chars_format::fixed, 6);
    return static_cast<int>(res.ptr - out);
}

char* Renderer::Item(PrimitiveType type, const char* name, const void* elem) {
    if (!Ensure()) return nullptr;
    if (type == TypeNONE && name == nullptr && elem == nullptr) {
        Reset();
        return nullptr;
    }
    if (limit > 0 && act >= limit) return nullptr;
    if (len > maxLen) return nullptr;
    if (name != nullptr) {
        Put(name);
        Put(":", 1);
        act++;
    }
    char tmp[400];  // the longest "%f" of a double is 317 characters
    switch (type) {
    case TypeNONE: case TypeSTRING: case TypeCHAR:
        Put("[", 1);
        if (elem != nullptr) Put(static_cast<const char*>(elem));
        Put("]", 1);
        break;
    case TypeINT: Number(tmp, qv_itoa10(Load<int32_t>(elem), tmp)); break;
    case TypeUINT: Number(tmp, qv_uitoa10(Load<uint32_t>(elem), tmp)); break;
    case TypeSHORT: Number(tmp, qv_sitoa10(Load<int16_t>(elem), tmp)); break;
    case TypeUSHORT: Number(tmp, qv_usitoa10(Load<uint16_t>(elem), tmp)); break;
    case TypeLONG: Number(tmp, qv_litoa10(Load<long>(elem), tmp)); break;
    case TypeULONG: case TypeDATE: case TypeTIME: case TypeTDATE: case TypeLTIME: case TypeLDATE:
    case TypeMTIME: case TypeDTIME:
        Number(tmp, qv_ulitoa10(Load<unsigned long>(elem), tmp));
        break;
    case TypeFLOAT: Number(tmp, FixedSix(Load<float>(elem), tmp, sizeof tmp)); break;
    case TypeDOUBLE: Number(tmp, FixedSix(Load<double>(elem), tmp, sizeof tmp)); break;
    case TypeBYTE: case TypeUCHAR: Number(tmp, qv_uitoa10(Load<unsigned char>(elem), tmp)); break;
    case TypeBOOLEAN: Number(tmp, qv_itoa10(Load<signed char>(elem), tmp)); break;
    case TypeLONG_LONG: Number(tmp, qv_litoa10(Load<long long>(elem), tmp)); break;
    case TypeULONG_LONG: Number(tmp, qv_ulitoa10(Load<unsigned long long>(elem), tmp)); break;
    case TypePOINTER: case TypeDECNUM:  // no value text
        break;
    default: {
        Put("BAD TYPE(", 9);
        Put(tmp, static_cast<size_t>(qv_itoa10(static_cast<int32_t>(type), tmp)));
        Put(")", 1);
        break;
    }
    }
    return buf;
}

Renderer gSK{4096, 3072, false, false};
Renderer gBT{8192, 7168, true, true};

// Hands the items of every field to the renderer's item writer.
struct DebugVisitor {
    Renderer& r;

    void prim(const FieldDesc& f, char* p) {
        const char* name = f.FieldName;
        switch (f.PType) {
        case TypeCHAR: {
            if (f.NumElems >= 64) {
                r.Item(TypeSTRING, name, kMarker);
                return;
            }
            char area[64] = {};
            std::memcpy(area, p, f.Len < 63 ? f.Len : 63);
            r.Item(TypeSTRING, name, SKIsPasswordField(name) ? kMask : area);
            return;
        }
        case TypeSTRING: {
            const bool terminated = f.Len > 0 && std::memchr(p, 0, f.Len) != nullptr;
            r.Item(TypeSTRING, name, (!terminated || SKIsPasswordField(name)) ? kMask : p);
            return;
        }
        case TypePOINTER: case TypeDECNUM:
            return;
        case TypeMTIME: case TypeDTIME:
            if (!r.writeMTime) return;
            break;
        case TypeBYTE: case TypeUCHAR: case TypeBOOLEAN:
            if (f.NumElems > 10) {
                r.Item(TypeSTRING, name, kMarker);
                return;
            }
            break;
        default:
            break;
        }
        const unsigned long w = sktext::ElemWidth(f.PType);
        if (w == 0) {  // a type number the table does not know
            r.Item(f.PType, name, p);
            return;
        }
        const unsigned long n = sktext::ElemCount(f, w);
        for (unsigned long j = 0; j < n; j++) r.Item(f.PType, name, p + j * w);
    }

    void enumField(const FieldDesc& f, ObjPtr en, char* p) {
        const unsigned long n = sktext::ElemCount(f, 4);
        for (unsigned long j = 0; j < n; j++) {
            const int32_t v = Load<int32_t>(p + j * 4);
            if (v >= 0 && static_cast<unsigned long>(v) < en->NumFields && en->Field != nullptr &&
                en->Field[v].FieldName != nullptr) {
                r.Item(TypeSTRING, f.FieldName, en->Field[v].FieldName);
            } else {
                char bad[32] = ":-( {";
                char* q = bad + 5;
                q += qv_itoa10(v, q);
                std::memcpy(q, "} BAD", 6);
                r.Item(TypeSTRING, f.FieldName, bad);
            }
        }
    }
};

char* Render(Renderer& r, SkeletonPtr SK, long EntityID, void* Entity) {
    if (!r.Ensure()) return nullptr;
    r.Reset();
    if (Entity == nullptr) {
        r.Put("(NULL)");
    } else {
        DebugVisitor v{r};
        sktext::WalkEntity(SK, EntityID, Entity, r.useCache, v);
    }
    r.limit = 0;
    return r.buf;
}

// ---- Leaf-field scan ----

constexpr size_t kNameBuf = 1024;

// The name buffer of the scan in progress: a name position handed back to SKScanField (by the
// scan itself or by a scanfunz that goes on below a reported name) must point into it.
char* gScanNames = nullptr;

struct FieldScan {
    SkeletonPtr skel;
    SKScanFieldFunc fn;
    void* userdata;
    char* buf;  // kNameBuf bytes

    // Writes name (and [j] when indexed) at pos, plus a "." when dot; the position after it, or
    // null when the name does not fit in the buffer.
    char* Name(char* pos, const char* name, long j, bool dot) {
        char idx[16];
        int ilen = 0;
        if (j >= 0) {
            idx[0] = '[';
            ilen = 1 + qv_itoa10(static_cast<int32_t>(j), idx + 1);
            idx[ilen++] = ']';
        }
        const size_t nlen = name != nullptr ? std::strlen(name) : 0;
        const size_t need = nlen + static_cast<size_t>(ilen) + (dot ? 1 : 0);
        if (need >= static_cast<size_t>(buf + kNameBuf - pos)) return nullptr;
        std::memcpy(pos, name != nullptr ? name : "", nlen);
        pos += nlen;
        std::memcpy(pos, idx, static_cast<size_t>(ilen));
        pos += ilen;
        if (dot) *pos++ = '.';
        *pos = '\0';
        return pos;
    }

    int Scan(ObjPtr cls, char* pos, int offset) {
        if (cls->Type == EnumType) {
            // The name built so far, without its trailing dot (empty at the top).
            if (pos > buf && pos[-1] == '.') pos[-1] = '\0';
            const bool first = cls->NumFields > 0 && cls->Field != nullptr;
            return fn(buf, offset, first ? static_cast<int>(cls->Field[0].Len) : 4,
                      first ? cls->Field[0].PType : TypeINT, cls, userdata);
        }
        int result = 0;
        for (unsigned long i = 0; i < cls->NumFields && cls->Field != nullptr; i++) {
            FieldDesc& f = cls->Field[i];
            const int fieldOffset = offset + static_cast<int>(f.Offset);
            if (f.PType == TypeSTRING) {
                if (Name(pos, f.FieldName, -1, false) == nullptr) {
                    result = 1;
                    continue;
                }
                result = fn(buf, fieldOffset, static_cast<int>(f.Len), TypeSTRING, nullptr, userdata);
                if (result != 0) return result;
                continue;
            }
            const bool derived = f.Derived || f.PType == TypeNONE;
            const int elemLen = SKGetFieldElemLen(&f);
            for (unsigned long j = 0; j < f.NumElems; j++) {
                char* after = Name(pos, f.FieldName, f.NumElems > 1 ? static_cast<long>(j) : -1, derived);
                if (after == nullptr) {
                    result = 1;
                    break;
                }
                const int elemOffset = fieldOffset + static_cast<int>(j) * elemLen;
                if (derived) {
                    ObjPtr sub = SKFindObj(skel, f.FieldType, 0);
                    result = sub != nullptr ? Scan(sub, after, elemOffset) : 1;
                } else {
                    result = fn(buf, elemOffset, static_cast<int>(f.Len), f.PType, nullptr, userdata);
                }
                if (result != 0) break;
            }
        }
        return result;
    }
};

}  // namespace

extern "C" {

int tlib_default_SKIsPasswordField(const char* FieldName) {
    if (FieldName == nullptr) return 0;
    // The encoded passwords and the authentication token of an extended login are secrets too, and
    // every gateway envelope is traced.
    static const char* const kSecrets[] = {"Password",          "NewPassword",          "OldPassword",
                                           "EncryptedPassword", "NewEncryptedPassword", "AuthToken"};
    for (const char* s : kSecrets)
        if (std::strcmp(FieldName, s) == 0) return 1;
    return strcasecmp(FieldName, "mrkpwd") == 0;
}

TFIsPasswordFieldFunc TFSetIsPasswordFieldFunc(TFIsPasswordFieldFunc fn) {
    TFIsPasswordFieldFunc old = gIsPasswordField;
    if (fn != nullptr) gIsPasswordField = fn;
    return old;
}

int SKIsPasswordField(const char* FieldName) { return gIsPasswordField(FieldName); }

char* SKEntity2String(SkeletonPtr SK, long EntityID, void* Entity) { return Render(gSK, SK, EntityID, Entity); }
void SKSetEntity2StringNFields(long NFields) { gSK.limit = NFields; }
char* SKDefaultScanProc(PrimitiveType Type, char* Name, void* Elem) { return gSK.Item(Type, Name, Elem); }

char* BTEntity2String(SkeletonPtr SK, long EntityID, void* Entity) { return Render(gBT, SK, EntityID, Entity); }
void BTSetEntity2StrNFileds(long NFields) { gBT.limit = NFields; }

int SKScanField(SkeletonPtr skel, char* entityname, char* name, int offset, SKScanFieldFunc scanfunz,
                void* userdata) {
    if (skel == nullptr || scanfunz == nullptr || entityname == nullptr || entityname[0] == '\0') return 1;
    ObjPtr cls = SKFindObj(skel, entityname, 0);
    if (cls == nullptr) return 1;
    if (name != nullptr) {
        // Below a name of the scan in progress: the nested names go at that position. A position
        // outside that buffer has no room that the scan knows of, so nothing is written there.
        const auto at = reinterpret_cast<uintptr_t>(name), start = reinterpret_cast<uintptr_t>(gScanNames);
        if (gScanNames == nullptr || at < start || at >= start + kNameBuf) return 1;
        FieldScan scan{skel, scanfunz, userdata, gScanNames};
        return scan.Scan(cls, name, offset);
    }
    char names[kNameBuf] = {};
    char* const outer = gScanNames;  // a scan started from inside another keeps the outer one valid
    gScanNames = names;
    FieldScan scan{skel, scanfunz, userdata, names};
    const int result = scan.Scan(cls, names, offset);
    gScanNames = outer;
    return result;
}

}  // extern "C"
