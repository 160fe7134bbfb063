// Field masks (one bit per field position of a class, depth first in declaration order), key
// values taken from an object in memory, their wire form, and the two-word time stamp order.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QVApiInternal.h"
#include "SKCodec.h"

namespace {

constexpr size_t kMaxPath = 1024;       // a path is at most 1023 characters
constexpr int kMaxDepth = 64;           // a class nested deeper than this is not walked further
// The byte of a position is position / 8, so 256 positions use bytes 0 to 31 of the mask.
constexpr unsigned kMaskPositions = 256;
constexpr size_t kKeyCapacity = sizeof(QVKeyValue::buffer);
constexpr size_t kNetKeyWork = 1024;

// A field of these types is one position however many elements it has: a string of 12 characters
// takes one bit, while an array of three numbers takes three.
bool IsOnePosition(PrimitiveType t) {
    return t == TypeSTRING || t == TypeCHAR || t == TypeUCHAR || t == TypeBOOLEAN || t == TypeBYTE;
}

// State shared by all levels of one walk. There is a single path buffer: each level writes behind
// the length it was given and cuts the path back there before the next field.
struct Walk {
    SkeletonPtr skel;
    MySKScanFieldProc proc;
    void* ud;
    char path[kMaxPath];
    int last = 0;  // the last answer of the procedure
};

// Appends text at len; false when the path would not fit (the position is then not named).
bool PathAppend(char* path, size_t len, const char* text) {
    const size_t n = std::strlen(text);
    if (len + n >= kMaxPath) return false;
    std::memcpy(path + len, text, n + 1);
    return true;
}

bool WalkClass(Walk& w, ObjPtr cls, size_t pathLen, unsigned long base, int depth);

// One element of a field: a position, or the positions of its class. Answers true to stop.
bool WalkElement(Walk& w, FieldPtr f, size_t pathLen, unsigned long offset, unsigned long len, int depth) {
    ObjPtr typeClass = f->Derived != 0 && f->FieldType != nullptr ? SKFindObj(w.skel, f->FieldType, 0) : nullptr;
    if (typeClass != nullptr && typeClass->Type != EnumType) {
        // False means "go on", not failure: an element nested too deep, or whose path is full, is
        // passed over without a call to the procedure and takes no position.
        if (depth >= kMaxDepth || !PathAppend(w.path, pathLen, ".")) return false;
        return WalkClass(w, typeClass, pathLen + 1, offset, depth + 1);
    }
    w.last = w.proc(w.path, offset, len, f, typeClass, w.ud);
    return w.last != 0;
}

bool WalkClass(Walk& w, ObjPtr cls, size_t pathLen, unsigned long base, int depth) {
    // Reached only when the walk starts at an enumeration, since WalkElement reports enumeration
    // fields itself. The procedure then gets an empty path and a null field.
    if (cls->Type == EnumType) {
        w.path[pathLen] = '\0';
        w.last = w.proc(w.path, base, cls->ObjSize, nullptr, cls, w.ud);
        return w.last != 0;
    }
    for (unsigned long i = 0; cls->Field != nullptr && i < cls->NumFields; i++) {
        FieldPtr f = &cls->Field[i];
        w.path[pathLen] = '\0';
        const char* name = f->FieldName != nullptr ? f->FieldName : "";
        if (!PathAppend(w.path, pathLen, name)) continue;
        const size_t nameEnd = pathLen + std::strlen(name);
        // An element count of 0 is treated as 1, which also keeps the division below valid.
        const unsigned long elems = f->NumElems > 0 ? f->NumElems : 1;
        if (f->PType != TypeNONE && IsOnePosition(f->PType)) {
            w.last = w.proc(w.path, base + f->Offset, f->Len, f, nullptr, w.ud);
            if (w.last != 0) return true;
            continue;
        }
        // Len covers the whole array: 12 bytes in 3 elements gives 4 each, at offsets 0, 4 and 8
        // from the field.
        const unsigned long elemLen = f->Len / elems;
        for (unsigned long e = 0; e < elems; e++) {
            size_t len = nameEnd;
            w.path[len] = '\0';
            // Only real arrays get an index in their path, so a single element is found by its
            // bare name and an array element only as name[0], name[1] and so on.
            if (elems > 1) {
                char index[32];
                std::snprintf(index, sizeof index, "[%lu]", e);
                if (!PathAppend(w.path, len, index)) break;
                len += std::strlen(index);
            }
            // Offsets are added up on the way down, so the procedure sees them relative to the
            // outermost object.
            if (WalkElement(w, f, len, base + f->Offset + e * elemLen, elemLen, depth)) return true;
        }
    }
    return false;
}

struct FindPosition {
    const char* wanted;
    unsigned long position = 0;
    bool found = false;
};

// Counts the positions passed before the wanted path. For a number a, a string b and an array c of
// two numbers, c[1] is position 3. Bare c matches nothing, because only single positions are
// reported.
int MatchPosition(const char* path, unsigned long, unsigned long, FieldPtr, ObjPtr, void* ud) {
    auto* fp = static_cast<FindPosition*>(ud);
    if (std::strcmp(path, fp->wanted) == 0) {
        fp->found = true;
        return 1;
    }
    fp->position++;
    return 0;
}

QVMask _QVCreateMask(unsigned long ClassID) {
    ObjPtr cls = SKFindObj(GetModuleSkel(), nullptr, static_cast<long>(ClassID));
    if (cls == nullptr) return nullptr;
    auto* m = static_cast<MSK*>(std::malloc(sizeof(MSK)));
    if (m == nullptr) return nullptr;
    // A mask starts with all bits set; adding a field clears its bit.
    std::memset(m->mask, 0xFF, sizeof m->mask);
    m->ClassID = ClassID;
    m->obj = cls;
    return m;
}

long _QVAddFieldToMask(QVMask Mask, char* Field) {
    if (Mask == nullptr || Field == nullptr || Field[0] == '\0') return QVInvalidArgument;
    // Without a skeleton the scan would visit nothing and the field would look unknown, so this
    // case gets its own code first.
    if (GetModuleSkel() == nullptr) return QVInitError;
    FindPosition fp{Field};
    MySKScanField(GetModuleSkel(), Mask->obj, MatchPosition, &fp);
    // The mask has one bit per position: a position beyond them cannot be masked.
    if (!fp.found || fp.position >= kMaskPositions) return QVInvalidArgument;
    // Position 10 is bit 2 of byte 1, so that byte is ANDed with 0xFB. Adding the same field again
    // changes nothing.
    Mask->mask[fp.position / 8] &= static_cast<unsigned char>(~(1u << (fp.position % 8)));
    return 0;
}

}  // namespace

// Answers the procedure's last result, nonzero when it stopped the walk. A missing skeleton or
// procedure gives 1 without any call, a null class 0.
int MySKScanField(SkeletonPtr skel, ObjPtr Obj, MySKScanFieldProc proc, void* userdata) {
    if (skel == nullptr || proc == nullptr) return 1;
    if (Obj == nullptr) return 0;
    Walk w{skel, proc, userdata, {}};
    WalkClass(w, Obj, 0, 0, 0);
    return w.last;
}

// The result points into the mask itself and is valid only until QVDestroyMask.
unsigned char* GetMaskArray(QVMask Mask) {
    return Mask != nullptr ? Mask->mask : nullptr;
}

unsigned long GetMaskClassID(QVMask Mask) {
    return Mask != nullptr ? Mask->ClassID : 0;
}

long KeyValueToNetFormat(long ClassID, long KeyID, QVKeyValue* KeyValue, char* NetKeyValue,
                         unsigned long NetKeyCapacity, unsigned long* NetKeyLen) {
    if (KeyValue == nullptr || NetKeyValue == nullptr || NetKeyLen == nullptr) return -1;
    // The sign is tested first, so the cast cannot turn a negative length into a huge one.
    if (KeyValue->len <= 0 || static_cast<unsigned long>(KeyValue->len) > kKeyCapacity) return -1;
    char work[kNetKeyWork];
    // Carries the room in the work buffer into the call and the length of the wire key out of it.
    long len = sizeof work;
    const int rc = SKKey2NetKey(GetModuleSkel(), ClassID, KeyID, KeyValue->buffer, KeyValue->len, work, &len);
    // Failures leave here as negative codes whichever sign the codec used.
    if (rc != 0) return rc < 0 ? rc : -rc;
    // Never more than the destination holds.
    if (len < 0 || static_cast<unsigned long>(len) > NetKeyCapacity) return -1;
    std::memcpy(NetKeyValue, work, static_cast<size_t>(len));
    *NetKeyLen = static_cast<unsigned long>(len);
    return 0;
}

extern "C" {

// NumFields of 1 or more takes only that many leading segments, limited to those the key has; 0 or
// less takes the whole key. Once both pointers are accepted, any failure leaves an empty key
// value.
long QVMakeKeyValue(long ClassID, void* Entity, long keyId, long NumFields, QVKeyValue* KeyValue) {
    if (KeyValue == nullptr || Entity == nullptr) return QVInvalidArgument;
    std::memset(KeyValue->buffer, 0, sizeof KeyValue->buffer);
    KeyValue->len = 0;
    ObjPtr cls = SKFindObj(GetModuleSkel(), nullptr, ClassID);
    if (cls == nullptr) return QVInvalidClassIDError;
    KeyPtr key = SKGetKeyByID(cls, keyId);
    if (key == nullptr || (key->NumSegs > 0 && key->Segs == nullptr)) return QVInternalError;
    const unsigned long segs = NumFields >= 1 ? std::min<unsigned long>(static_cast<unsigned long>(NumFields), key->NumSegs)
                                              : key->NumSegs;
    unsigned long total = 0;
    for (unsigned long i = 0; i < segs; i++) {
        const SegmentDesc& s = key->Segs[i];
        // A key longer than the key value holds has no representation; a segment outside the
        // object cannot be read.
        if (s.Len > kKeyCapacity - total || s.Offset > cls->ObjSize || s.Len > cls->ObjSize - s.Offset) {
            std::memset(KeyValue->buffer, 0, sizeof KeyValue->buffer);
            return QVInternalError;
        }
        // Segments are packed without gaps in key order: one of 4 bytes at offset 8, then one of
        // 10 at offset 0, fill bytes 0 to 3 and 4 to 13, and len becomes 14.
        std::memcpy(KeyValue->buffer + total, static_cast<char*>(Entity) + s.Offset, s.Len);
        total += s.Len;
    }
    KeyValue->len = static_cast<long>(total);
    return 0;
}

// The first word decides and the second only breaks a tie: {5, 9} comes before {6, 1}. A null
// stamp sorts before any other, and two nulls are equal.
int QVCompareTS(unsigned long* TS1, unsigned long* TS2) {
    if (TS1 == nullptr || TS2 == nullptr) return TS1 == TS2 ? 0 : (TS1 == nullptr ? -1 : 1);
    if (TS1[0] != TS2[0]) return TS1[0] < TS2[0] ? -1 : 1;
    if (TS1[1] != TS2[1]) return TS1[1] < TS2[1] ? -1 : 1;
    return 0;
}

QVMask QVCreateMask(unsigned long ClassID) {
    QVFrameIn("--> %s(%d)", "QVCreateMask", static_cast<int>(ClassID));
    QVMask m = _QVCreateMask(ClassID);
    QVFrameOutHandle("QVCreateMask", m);
    return m;
}

long QVAddFieldToMask(QVMask Mask, char* Field) {
    QVFrameIn("--> %s(%x, %s)", "QVAddFieldToMask", Hex(Mask), QVTraceText(Field));
    const long rc = _QVAddFieldToMask(Mask, Field);
    QVFrameOut("QVAddFieldToMask", rc);
    return rc;
}

void QVDestroyMask(QVMask Mask) {
    QVFrameIn("--> %s(%x)", "QVDestroyMask", Hex(Mask));
    // The mask is one malloc block, so a single free releases it and null is accepted. The class
    // description it points to belongs to the skeleton and stays.
    std::free(Mask);
    QVFrameOutNone("QVDestroyMask");
}

}  // extern "C"
