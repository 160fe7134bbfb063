// The class-action records read straight from their fixed wire layout. They head every update a
// server sends, and the dictionary fixes their layout; the generic decoder is kept for any
// dictionary that lays them out otherwise, which a check against it finds once per dictionary.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "GCInternal.h"
#include "SKCodec.h"

namespace {

template <class Rec>
constexpr bool kExtended = requires(Rec r) { r.SubscribeKey; };

template <class Rec>
constexpr long kRecClass = kExtended<Rec> ? (std::is_same_v<Rec, SIB_EXT_CLASS_ACTIONRec> ? SIB_EXT_CLASS_ACTION_ID
                                                                                           : SIB_EXT_MASKED_CLASS_ACTION_ID)
                                          : SIB_CLASS_ACTION_ID;

// Fills the record's bytes as the generic decoder leaves them in a cleared area.
template <class Rec>
void Store(const hipx::ActionHeader& h, char* area) {
    std::memset(area, 0, sizeof(Rec));
    auto* r = reinterpret_cast<Rec*>(area);
    r->ClassID = h.ClassID;
    r->KeyID = h.KeyID;
    const auto ca = static_cast<int32_t>(h.CA);
    std::memcpy(&r->CA, &ca, sizeof ca);
    r->TS = h.TS;
    if constexpr (kExtended<Rec>) {
        r->ClassVER = h.ClassVER;
        r->SubscribeKey = h.SubscribeKey;
    }
}

// What the demultiplexer does with a record of the fixed layout: refused short, as the generic
// decoder refuses it; what follows is the object.
template <class Rec>
int Read(const unsigned char* src, long len, char* area, long* wireLen) {
    constexpr long classID = kRecClass<Rec>;
    if (len < hipx::ActionHeaderWireBytes(classID)) return -1;
    hipx::ActionHeader h;
    hipx::ParseActionHeader(classID, src, h);
    Store<Rec>(h, area);
    *wireLen = hipx::ActionHeaderWireBytes(classID);
    return 0;
}

// The field of the descriptor is a single value of the expected kind at the record's offset.
bool FieldIs(SkeletonPtr sk, ObjPtr cls, unsigned long i, size_t offset, DerivedType sub) {
    const FieldDesc& f = cls->Field[i];
    if (f.Offset != offset || f.NumElems != 1) return false;
    if (sub == NoType) return f.PType == TypeULONG && f.Len == sizeof(unsigned long);
    ObjPtr c = f.PType == TypeNONE ? SKFieldClass(sk, cls, i) : nullptr;
    return c != nullptr && c->Type == sub;
}

template <class Rec>
bool LaidOutAsRead(SkeletonPtr sk, ObjPtr cls) {
    constexpr unsigned long fields = kExtended<Rec> ? 6 : 4;
    if (cls->Type != StructType || cls->ObjSize != sizeof(Rec) || cls->NumFields != fields) return false;
    if (!FieldIs(sk, cls, 0, offsetof(Rec, ClassID), NoType) || !FieldIs(sk, cls, 1, offsetof(Rec, KeyID), NoType) ||
        !FieldIs(sk, cls, 2, offsetof(Rec, CA), EnumType) || !FieldIs(sk, cls, 3, offsetof(Rec, TS), StructType))
        return false;
    if (cls->Field[2].Len != sizeof(int32_t)) return false;
    ObjPtr ts = SKFieldClass(sk, cls, 3);
    if (ts->ObjSize != sizeof(SIB_TIMESTAMPRec) || ts->NumFields != 2 ||
        !FieldIs(sk, ts, 0, offsetof(SIB_TIMESTAMPRec, DateTime), NoType) ||
        !FieldIs(sk, ts, 1, offsetof(SIB_TIMESTAMPRec, Prog), NoType))
        return false;
    if constexpr (kExtended<Rec>) {
        if (!FieldIs(sk, cls, 4, offsetof(Rec, ClassVER), NoType) ||
            !FieldIs(sk, cls, 5, offsetof(Rec, SubscribeKey), NoType))
            return false;
    }
    return true;
}

// The generic decoder and the reader give the same record, length and refusal on probes that
// set every bit of every word in turn, and refuse every truncation alike.
template <class Rec>
bool AgreesWithCodec(SkeletonPtr sk, long classID) {
    const long n = hipx::ActionHeaderWireBytes(kRecClass<Rec>);
    unsigned char wire[28 + 8];
    alignas(16) char generic[sizeof(Rec)];
    alignas(16) char fast[sizeof(Rec)];
    const auto generic_decode = [&](long len, long* out) {
        std::memset(generic, 0, sizeof generic);
        long type = classID;
        *out = static_cast<long>(sizeof generic);
        return SKNetBuff2Msg(sk, nullptr, &type, wire, len, generic, out);
    };
    for (int probe = 0; probe < 5; ++probe) {
        for (long i = 0; i < n + 8; ++i) {
            switch (probe) {
                case 0: wire[i] = 0x00; break;
                case 1: wire[i] = 0xFF; break;
                case 2: wire[i] = static_cast<unsigned char>(0x80 + i); break;  // high bits set
                case 3: wire[i] = static_cast<unsigned char>(i * 37 + 11); break;
                default: wire[i] = static_cast<unsigned char>((i % 4) == 0 ? 0x7F : 0x01 + i); break;
            }
        }
        long genericLen = 0, fastLen = 0;
        const int rc = generic_decode(n + 8, &genericLen);
        if (rc != 0 || genericLen != n || Read<Rec>(wire, n + 8, fast, &fastLen) != 0 || fastLen != n ||
            std::memcmp(generic, fast, sizeof(Rec)) != 0)
            return false;
    }
    for (long len = 0; len < n; ++len) {
        long genericLen = 0;
        const int rc = generic_decode(len, &genericLen);
        if (rc == 0 && genericLen <= len) return false;  // the generic decoder would accept it
    }
    return true;
}

template <class Rec>
bool Fixed(SkeletonPtr sk, ObjPtr cls, long classID) {
    return LaidOutAsRead<Rec>(sk, cls) && AgreesWithCodec<Rec>(sk, classID);
}

}  // namespace

namespace hipx {

// Asked once per class and dictionary generation: the demultiplexer keeps the answer.
bool ActionHeaderFixed(SkeletonPtr sk, ObjPtr cls, long classID) {
    if (sk == nullptr || cls == nullptr) return false;
    switch (classID) {
        case SIB_CLASS_ACTION_ID: return Fixed<SIB_CLASS_ACTIONRec>(sk, cls, classID);
        case SIB_EXT_CLASS_ACTION_ID: return Fixed<SIB_EXT_CLASS_ACTIONRec>(sk, cls, classID);
        case SIB_EXT_MASKED_CLASS_ACTION_ID: return Fixed<SIB_EXT_MASKED_CLASS_ACTIONRec>(sk, cls, classID);
        default: return false;
    }
}

void StoreActionHeader(long classID, const ActionHeader& h, char* area) {
    switch (classID) {
        case SIB_CLASS_ACTION_ID: Store<SIB_CLASS_ACTIONRec>(h, area); break;
        case SIB_EXT_CLASS_ACTION_ID: Store<SIB_EXT_CLASS_ACTIONRec>(h, area); break;
        default: Store<SIB_EXT_MASKED_CLASS_ACTIONRec>(h, area); break;
    }
}

int ReadActionHeader(SkeletonPtr sk, ObjPtr cls, long classID, const void* src, long len, char* area,
                     long* wireLen) {
    if (!ActionHeaderFixed(sk, cls, classID)) return kHeaderNotFixed;
    const auto* bytes = static_cast<const unsigned char*>(src);
    switch (classID) {
        case SIB_CLASS_ACTION_ID: return Read<SIB_CLASS_ACTIONRec>(bytes, len, area, wireLen);
        case SIB_EXT_CLASS_ACTION_ID: return Read<SIB_EXT_CLASS_ACTIONRec>(bytes, len, area, wireLen);
        default: return Read<SIB_EXT_MASKED_CLASS_ACTIONRec>(bytes, len, area, wireLen);
    }
}

}  // namespace hipx
