// Entity lines of the API trace (a header, then the dictionary's trace text of the entity) and
// the compact one-line rendering of an entity. Both write into fixed 8192-byte texts and never
// past them; password fields and the login envelopes are never shown in clear.
#include <cstdio>
#include <cstring>

#include "QVApiInt.h"
#include "SKCodec.h"
#include "TFEntity.h"

namespace {

// Renders entities as text in two separate ways. Entity2Str walks the dictionary's fields
// recursively and hands each shown element to QVApiScanProc, which appends it through Put; the
// text, its length and the field counters are passed by pointer through the whole walk.
// QVTraceEntity does not use that walk: it writes a header, lets TFe2s add the body behind it, and
// sends the finished line to the trace outputs. Passwords are masked during the walk, before the
// values reach the callback, so a new path to the callback must do its own masking.
constexpr size_t kEntityLineSize = 8192;
constexpr long kScanSize = 8192;
// No field is started once the compact text is this long.
constexpr long kScanStartLimit = 8065;
// The login envelopes carry a password: their body is never rendered.
constexpr long kLoginRequestClass = 157;
constexpr long kLoginExtRequestClass = 133;
// Nested classes deeper than this are not walked (a dictionary cannot nest deeper than it holds
// classes; this bounds a faulty one).
constexpr int kMaxDepth = 64;

// The value passed for arrays too long to show; QVApiScanProc writes it as it stands.
char kBufferText[] = "(buffer)";
// Four 0xD1 bytes stand for a password.
char kPasswordMask[] = "\xD1\xD1\xD1\xD1";

// The callback advances the length and the field count itself. A ScanNFields value of 0 means no
// limit on the fields.
typedef void (*QVApiScanProcPtr)(char* ScanStr, PrimitiveType Type, char* Name, void* Elem, long* LenScanStr,
                                 long* ActNFields, long* ScanNFields);

const char* GetInStr(int In) {
    switch (In) {
        case 0: return "";
        case 1: return "INC";
        case 2: return "OUT";
        case 3: return "PRT";
        default: return "OPERATION?";
    }
}

const char* GetActionStr(int action) {
    static const char* const kNames[] = {"E_ADD", "E_RWT", "E_DEL", "E_KIL", "E_EXP", "E_GET", "E_TRV", "E_USR"};
    // The range test keeps negative and unnamed actions from indexing the table.
    return action >= 0 && action < 8 ? kNames[action] : "E_ACT";
}

bool IsPasswordName(const char* name) {
    return name != nullptr && (std::strcmp(name, "Password") == 0 || std::strcmp(name, "NewPassword") == 0);
}

// Appends n bytes of text, cutting them at the end of the 8192-byte text.
void Put(char* s, long* len, const char* text, size_t n) {
    if (*len < 0) *len = 0;
    // One byte is kept back for the terminator: at length 8190 one more character fits, and the
    // terminator lands in the last byte, 8191.
    long room = kScanSize - 1 - *len;
    if (room <= 0) return;
    if (n > static_cast<size_t>(room)) n = static_cast<size_t>(room);
    std::memcpy(s + *len, text, n);
    *len += static_cast<long>(n);
    s[*len] = '\0';
}

// Copies the bytes instead of casting the pointer, so an element may lie at an unaligned address.
template <class T>
T Read(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Declared ahead because ScanClassField and ScanEntity call each other for nested classes.
int ScanEntity(char* ScanStr, SkeletonPtr SK, ObjPtr obj, const char* Entity, QVApiScanProcPtr proc, long* len,
               long* act, long* limit, int depth);

// One class-typed field: a nested structure, or an enumeration shown by its row's name.
void ScanClassField(char* ScanStr, SkeletonPtr SK, FieldPtr f, const char* at, QVApiScanProcPtr proc, long* len,
                    long* act, long* limit, int depth) {
    ObjPtr sub = f->FieldType != nullptr ? SKFindObj(SK, f->FieldType, 0) : nullptr;
    // Unknown classes and unions leave no trace in the text, not even their field name.
    if (sub == nullptr || sub->Type == UnionType) return;
    unsigned long count = f->NumElems != 0 ? f->NumElems : 1;
    // Len covers the whole array: with Len 24 and 3 elements, the step is 8 and the elements start
    // at 0, 8 and 16.
    unsigned long step = f->Len / count;
    if (sub->Type == EnumType) {
        char bad[32];
        for (unsigned long i = 0; i < count; i++) {
            int v = Read<int>(at + i * step);
            char* value;
            // A value outside the enumeration's rows is shown as such, never used as an index.
            if (v >= 0 && static_cast<unsigned long>(v) < sub->NumFields && sub->Field[v].FieldName != nullptr) {
                // The value itself is the row number, so value 2 shows the name of the third row.
                value = sub->Field[v].FieldName;
            } else {
                // A value of 9 in an enumeration of four rows shows as ":-( {9} BAD".
                std::snprintf(bad, sizeof bad, ":-( {%d} BAD", v);
                value = bad;
            }
            // TypeNONE makes the callback write the row name in brackets, as it does for strings.
            proc(ScanStr, TypeNONE, f->FieldName, value, len, act, limit);
        }
        return;
    }
    // Every element restarts the walk at its own address, one level deeper, so that the depth
    // limit can end the recursion.
    for (unsigned long i = 0; i < count; i++) ScanEntity(ScanStr, SK, sub, at + i * step, proc, len, act, limit, depth + 1);
}

void ScanField(char* ScanStr, SkeletonPtr SK, FieldPtr f, const char* Entity, QVApiScanProcPtr proc, long* len,
               long* act, long* limit, int depth) {
    const char* at = Entity + f->Offset;
    unsigned long count = f->NumElems != 0 ? f->NumElems : 1;
    char* name = f->FieldName;
    // Every element is reported under the field's name and counts as a field: an int array Qty of
    // 1 and 2 shows as "Qty:(1)Qty:(2)".
    auto each = [&](unsigned long size) {
        for (unsigned long i = 0; i < count; i++)
            proc(ScanStr, f->PType, name, const_cast<char*>(at + i * size), len, act, limit);
    };
    if (f->PType == TypeNONE) {
        ScanClassField(ScanStr, SK, f, at, proc, len, act, limit, depth);
        return;
    }
    switch (f->PType) {
        case TypePOINTER: each(sizeof(long)); break;
        case TypeDECNUM:
        case TypeLONG_LONG:
        case TypeULONG_LONG: break; // not shown
        case TypeBYTE:
        case TypeUCHAR:
        case TypeBOOLEAN:
            // Up to ten elements are listed one by one; a longer array is replaced by the marker.
            if (count <= 10)
                each(1);
            else
                proc(ScanStr, f->PType, name, kBufferText, len, act, limit);
            break;
        case TypeCHAR:
            if (count <= 63) {
                // A character array need not be terminated. The zeroed 64 bytes leave at least one
                // zero after the 63 characters allowed here.
                char text[64] = {0};
                std::memcpy(text, at, count);
                proc(ScanStr, TypeSTRING, name, IsPasswordName(name) ? kPasswordMask : text, len, act, limit);
            } else {
                // The marker also stands in for a long password array, so its content does not
                // appear.
                proc(ScanStr, f->PType, name, kBufferText, len, act, limit);
            }
            break;
        case TypeSTRING: {
            // The search stays within the field's own length. A string with no terminator there is
            // shown as the mask, since printing it would read past the field.
            bool terminated = std::memchr(at, '\0', f->Len) != nullptr;
            char* value = terminated && !IsPasswordName(name) ? const_cast<char*>(at) : kPasswordMask;
            proc(ScanStr, TypeSTRING, name, value, len, act, limit);
            break;
        }
        // A type whose element width is 0 is left out.
        default:
            // The numbers, dates and times, each element at its width in memory.
            if (unsigned long width = SKElementWidth(f->PType)) each(width);
            break;
    }
}

int ScanEntity(char* ScanStr, SkeletonPtr SK, ObjPtr obj, const char* Entity, QVApiScanProcPtr proc, long* len,
               long* act, long* limit, int depth) {
    // A class not found in the dictionary ends here and adds nothing to the text.
    if (proc == nullptr || obj == nullptr || depth > kMaxDepth) return 0;
    // An enumeration has rows rather than fields to walk; the result 1 sets it apart from the
    // other cases.
    if (obj->Type == EnumType) return 1;
    if (obj->Type == UnionType) return 0;
    for (unsigned long i = 0; i < obj->NumFields; i++) ScanField(ScanStr, SK, &obj->Field[i], Entity, proc, len, act, limit, depth);
    return 0;
}

}  // namespace

extern "C" void QVApiScanProc(char* ScanStr, PrimitiveType Type, char* Name, void* Elem, long* LenScanStr,
                              long* ActNFields, long* ScanNFields) {
    if (ScanStr == nullptr || LenScanStr == nullptr || ActNFields == nullptr || ScanNFields == nullptr) return;
    // The limit is tested before a field starts, so the one that reaches it is still written in
    // full.
    if (*ScanNFields != 0 && *ActNFields >= *ScanNFields) return;
    // This stops new fields only. One begun at length 8064 may still run on to the end of the
    // text, where Put cuts it.
    if (*LenScanStr >= kScanStartLimit) return;
    if (Name != nullptr) {
        Put(ScanStr, LenScanStr, Name, std::strlen(Name));
        Put(ScanStr, LenScanStr, ":", 1);
        ++*ActNFields;
    }
    // Compares the address, not the characters, so a real string "(buffer)" still gets its
    // brackets. It must come before the switch, which for a byte array would read the marker's
    // first character as a number.
    if (Elem == kBufferText) {
        Put(ScanStr, LenScanStr, kBufferText, sizeof kBufferText - 1);
        return;
    }
    // Large enough for the widest number: a double near its maximum takes over 300 characters with
    // %f.
    char value[512];
    int n = -1;
    switch (Type) {
        case TypeNONE:
        case TypeSTRING: {
            // A null string shows as "[]". The numeric cases below read through Elem, so they need
            // a real address.
            const char* text = Elem != nullptr ? static_cast<const char*>(Elem) : "";
            Put(ScanStr, LenScanStr, "[", 1);
            Put(ScanStr, LenScanStr, text, std::strlen(text));
            Put(ScanStr, LenScanStr, "]", 1);
            return;
        }
        case TypeINT: n = std::snprintf(value, sizeof value, "(%d)", Read<int>(Elem)); break;
        case TypeUINT: n = std::snprintf(value, sizeof value, "(%u)", Read<unsigned>(Elem)); break;
        case TypeSHORT: n = std::snprintf(value, sizeof value, "(%hd)", Read<short>(Elem)); break;
        case TypeUSHORT: n = std::snprintf(value, sizeof value, "(%hu)", Read<unsigned short>(Elem)); break;
        case TypeLONG: n = std::snprintf(value, sizeof value, "(%ld)", Read<long>(Elem)); break;
        // Dates and times are printed as their raw stored number, not as calendar text.
        case TypeULONG:
        case TypeDATE:
        case TypeTIME:
        case TypeTDATE:
        case TypeLTIME:
        case TypeLDATE:
        case TypeMTIME:
        case TypeDTIME: n = std::snprintf(value, sizeof value, "(%lu)", Read<unsigned long>(Elem)); break;
        case TypeFLOAT: n = std::snprintf(value, sizeof value, "(%f)", static_cast<double>(Read<float>(Elem))); break;
        case TypeDOUBLE: n = std::snprintf(value, sizeof value, "(%f)", Read<double>(Elem)); break;
        case TypeBYTE:
        case TypeUCHAR: n = std::snprintf(value, sizeof value, "(%u)", static_cast<unsigned>(Read<unsigned char>(Elem))); break;
        // A character shows as its signed code, 'A' as "(65)". The walk in ScanField passes
        // readable character arrays as TypeSTRING instead.
        case TypeCHAR:
        case TypeBOOLEAN: n = std::snprintf(value, sizeof value, "(%d)", static_cast<int>(Read<signed char>(Elem))); break;
        default: n = std::snprintf(value, sizeof value, "BAD TYPE(%d)", static_cast<int>(Type)); break;
    }
    // Uses the length actually stored, since snprintf returns the length it would have needed.
    if (n > 0) Put(ScanStr, LenScanStr, value, std::strlen(value));
}

// The caller's text must hold 8192 bytes, because the limit is fixed and no size is passed.
extern "C" char* Entity2Str(char* ScanStr, SkeletonPtr SK, long EntityID, void* Entity) {
    if (ScanStr == nullptr) return ScanStr;
    if (Entity == nullptr) {
        std::strcpy(ScanStr, "(NULL)");
        return ScanStr;
    }
    // Makes the result an empty string when the class is unknown or there is no dictionary.
    ScanStr[0] = '\0';
    // The limit of 0 lets the walk show as many fields as the text can take.
    long len = 0, act = 0, limit = 0;
    ObjPtr obj = SK != nullptr ? SKFindObj(SK, nullptr, EntityID) : nullptr;
    ScanEntity(ScanStr, SK, obj, static_cast<const char*>(Entity), QVApiScanProc, &len, &act, &limit, 0);
    return ScanStr;
}

extern "C" void QVTraceEntity(EntityAction Action, int In, long socket, long channel, SkeletonPtr SK, long ClassID,
                              void* Entity, long KeyID, char* TraceNote) {
    (void)KeyID;
    // Tested first, so that a switched-off trace costs no dictionary lookup or formatting.
    if (!QVEntityTraceOn()) return;
    // Directions 1 and 2 each have their own switch; 3 needs none, and other values are not
    // traced.
    bool wanted = (In == 1 && OP_DataIn.load(std::memory_order_relaxed) != 0) ||
                  (In == 2 && OP_DataOut.load(std::memory_order_relaxed) != 0) || In == 3;
    if (!wanted || Entity == nullptr || ClassID == 0) return;
    ObjPtr obj = SK != nullptr ? SKFindObj(SK, nullptr, ClassID) : nullptr;
    const char* className = obj != nullptr && obj->ObjName != nullptr ? obj->ObjName : "?";
    const char* note = TraceNote != nullptr ? TraceNote : "";
    // Callers pass actions beyond the named ones too: read the word as a number.
    int action = 0;
    // Copies no more than the smaller of the two sizes, so neither object is overrun if their
    // widths differ.
    std::memcpy(&action, &Action, sizeof action < sizeof Action ? sizeof action : sizeof Action);
    char line[kEntityLineSize];
    int n;
    // Direction 3 has no socket and channel in its header. For direction 1, action 0 on socket 5
    // and channel 2 starts the line with "E_ADD INC(5-2)".
    if (In == 3)
        n = std::snprintf(line, sizeof line, "%s %s %s(%ld)%s ", GetActionStr(action), GetInStr(In), className, ClassID, note);
    else
        n = std::snprintf(line, sizeof line, "%s %s(%ld-%ld) %s(%ld)%s ", GetActionStr(action), GetInStr(In), socket,
                          channel, className, ClassID, note);
    if (n < 0) n = 0;
    // snprintf reports the full length even when it cut the text. Without this, a long note would
    // push the body's start past the end of the line.
    if (n > static_cast<int>(sizeof line) - 1) n = sizeof line - 1;
    // For these two classes the line ends after the header.
    bool login = ClassID == kLoginRequestClass || ClassID == kLoginExtRequestClass;
    if (!login && SK != nullptr && n < static_cast<int>(sizeof line) - 1)
        TFe2s(line + n, static_cast<int>(sizeof line) - 1 - n, SK, ClassID, Entity);
    if (OP_File.load(std::memory_order_relaxed) != 0) QVTraceFile(QVSource_API, QVLevel_Normal, line);
    // Gets the same line whether or not the trace file is switched on.
    QVTraceFunc(QVSource_API, QVLevel_Normal, line);
}
