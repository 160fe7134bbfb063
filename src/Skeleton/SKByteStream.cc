// The byte-order stream: a compact binary form of an entity for data the library writes and
// reads itself. Fields in declaration order, integers in network byte order, `long`-wide values
// narrowed to 32 bits, no header, tag, alignment or padding; the same on every build.
//
// Two variants share the walk. The dictionary stream (SKMsg2Stream...) and the binary-trace
// stream (BTMsg2Stream...), which writes the rows of binary trace files. The binary-trace
// variant keeps the odd forms that existing trace files hold: byte arrays cut to 32 bytes,
// length-prefixed strings, no 64-bit integers, and an array of N enumeration values written N
// times over. Do not "fix" them: they are the file format.
#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

#include "SKInternal.h"

using qvsk::Load;
using qvsk::Store;

namespace {

enum class Variant { Dictionary, Trace };

constexpr unsigned long kTraceBytesMax = 32;

// Byte-wise cursor over the caller's stream. Without an end the caller sizes the stream; with
// one, a step that would pass it marks the cursor overrun and nothing more is moved.
struct Cursor {
    bool encode;
    char* x;
    char* end = nullptr;
    bool overrun = false;

    bool Room(size_t len) {
        if (!overrun && end != nullptr && static_cast<size_t>(end - x) < len) overrun = true;
        return !overrun;
    }
    void Raw(void* buf, size_t len) {
        if (!Room(len)) return;
        if (encode) std::memcpy(x, buf, len);
        else std::memcpy(buf, x, len);
        x += len;
    }
    void Net32(unsigned char* a) {
        if (!Room(4)) return;
        if (encode) {
            Store<uint32_t>(x, htonl(Load<uint32_t>(a)));
        } else {
            Store<uint32_t>(a, ntohl(Load<uint32_t>(x)));
        }
        x += 4;
    }
    void Net16(unsigned char* a) {
        if (!Room(2)) return;
        if (encode) {
            Store<uint16_t>(x, htons(Load<uint16_t>(a)));
        } else {
            Store<uint16_t>(a, ntohs(Load<uint16_t>(x)));
        }
        x += 2;
    }
    // A `long`-wide value as its low 32 bits; read back sign- or zero-extended.
    void Long32(unsigned char* a, bool isSigned) {
        if (!Room(4)) return;
        if (encode) {
            Store<uint32_t>(x, htonl(static_cast<uint32_t>(Load<unsigned long>(a))));
        } else {
            uint32_t w = ntohl(Load<uint32_t>(x));
            if (isSigned) Store<long>(a, static_cast<int32_t>(w));
            else Store<unsigned long>(a, w);
        }
        x += 4;
    }
    // Binary-trace text: a 2-byte length L (the text and its terminator, at most the field),
    // then L bytes whose last is 0. A length that overruns the field is cut when stored, and the
    // cursor still passes the whole text so that the fields after it stay in step.
    void Text(unsigned char* a, unsigned long len) {
        if (!Room(2)) return;
        if (encode) {
            unsigned long l =
                std::min({static_cast<unsigned long>(strnlen(reinterpret_cast<char*>(a), len) + 1), len, 0xFFFFUL});
            if (!Room(2 + l)) return;
            Store<uint16_t>(x, htons(static_cast<uint16_t>(l)));
            if (l > 0) {
                std::memcpy(x + 2, a, l - 1);
                x[2 + l - 1] = 0;
            }
            x += 2 + l;
        } else {
            unsigned long l = ntohs(Load<uint16_t>(x));
            if (!Room(2 + l)) return;
            unsigned long kept = std::min(l, len);
            std::memcpy(a, x + 2, kept);
            if (kept > 0) a[kept - 1] = 0;
            else if (len > 0) a[0] = 0;
            x += 2 + l;
        }
    }
};

ObjPtr NestedClass(Variant v, SkeletonPtr sk, ObjPtr holder, unsigned long i) {
    if (v == Variant::Trace) return BTGetObj(sk, holder->Field[i].FieldType, 0);
    return qvsk::FieldClass(sk, holder, i);
}

// False when a field names a class larger than its elements: nothing beyond it is coded.
bool WalkClass(Variant v, Cursor& c, SkeletonPtr sk, ObjPtr cls, unsigned char* base, unsigned long skipLast) {
    if (cls->Field == nullptr) return true;
    const unsigned long nf = cls->NumFields > skipLast ? cls->NumFields - skipLast : 0;
    for (unsigned long i = 0; i < nf; ++i) {
        const FieldDesc& f = cls->Field[i];
        unsigned char* a = base + f.Offset;
        const unsigned long n = f.NumElems;
        switch (f.PType) {
            case TypeNONE: {
                ObjPtr sub = NestedClass(v, sk, cls, i);
                if (sub == nullptr) break;
                if (!qvsk::ClassFitsField(f, sub)) return false;
                if (sub->Type == EnumType) {
                    const unsigned long rounds = v == Variant::Trace ? n : 1;
                    for (unsigned long r = 0; r < rounds; ++r) {
                        for (unsigned long j = 0; j < n; ++j) c.Net32(a + 4 * j);
                    }
                } else if (sub->Type == BagType) {
                    // Bag fields hold key identifiers, not offsets: the area goes as it is.
                    c.Raw(a, f.Len);
                } else {
                    const unsigned long step = n != 0 ? f.Len / n : 0;
                    for (unsigned long j = 0; j < n; ++j) {
                        if (!WalkClass(v, c, sk, sub, a + j * step, 0)) return false;
                    }
                }
                break;
            }
            case TypeINT:
            case TypeUINT:
                for (unsigned long j = 0; j < n; ++j) c.Net32(a + 4 * j);
                break;
            case TypeSHORT:
            case TypeUSHORT:
                for (unsigned long j = 0; j < n; ++j) c.Net16(a + 2 * j);
                break;
            case TypeLONG:
                for (unsigned long j = 0; j < n; ++j) c.Long32(a + sizeof(long) * j, true);
                break;
            case TypeFLOAT:
            case TypeDOUBLE:
                c.Raw(a, f.Len);
                break;
            case TypeBYTE:
            case TypeCHAR:
            case TypeUCHAR:
            case TypeBOOLEAN:
                c.Raw(a, v == Variant::Trace ? std::min(f.Len, kTraceBytesMax) : f.Len);
                break;
            case TypeSTRING:
                if (v == Variant::Trace) c.Text(a, f.Len);
                else c.Raw(a, f.Len);
                break;
            case TypeLONG_LONG:
                if (v == Variant::Dictionary) c.Raw(a, f.Len);
                break;
            default:  // pointers, DECNUM and unsigned 64-bit values are not carried
                if (qvsk::IsUnsignedLong(f.PType)) {
                    for (unsigned long j = 0; j < n; ++j) c.Long32(a + sizeof(long) * j, false);
                }
                break;
        }
    }
    return true;
}

int Run(Variant v, bool encode, SkeletonPtr sk, char* msgId, long typeId, void* src, void* dst, long* lenDst,
        long skipLast, long streamCap = -1) {
    if (typeId == 0) return -1;
    auto* entity = static_cast<unsigned char*>(encode ? src : dst);
    char* stream = static_cast<char*>(encode ? dst : src);
    if (entity == nullptr || stream == nullptr) {
        if (v == Variant::Dictionary) return -1;
        if (lenDst != nullptr) *lenDst = 0;
        return 0;
    }
    ObjPtr cls = v == Variant::Trace ? BTGetObj(sk, msgId, typeId) : SKFindObj(sk, msgId, typeId);
    if (cls == nullptr || cls->Type == EnumType) {
        if (lenDst != nullptr) *lenDst = 0;
        return cls != nullptr ? 1 : 0;
    }
    // A bag class holds key identifiers where a structure holds offsets: never walked as one.
    if (cls->Type == BagType) return -1;
    Cursor c{encode, stream};
    if (streamCap >= 0) c.end = stream + streamCap;
    const bool whole = WalkClass(v, c, sk, cls, entity, skipLast > 0 ? static_cast<unsigned long>(skipLast) : 0);
    if (lenDst != nullptr) *lenDst = c.x - stream;
    return whole && !c.overrun ? 0 : -1;
}

}  // namespace

extern "C" {

int xSKMsg2Stream(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst, long SkipLastNF) {
    return Run(Variant::Dictionary, true, SK, MsgID, TypeID, Src, Dst, LenDst, SkipLastNF);
}

int SKMsg2Stream(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst) {
    return xSKMsg2Stream(SK, MsgID, TypeID, Src, Dst, LenDst, 0);
}

int xSKStream2Msg(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst, long SkipLastNF) {
    return Run(Variant::Dictionary, false, SK, MsgID, TypeID, Src, Dst, LenDst, SkipLastNF);
}

int SKStream2Msg(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst) {
    return xSKStream2Msg(SK, MsgID, TypeID, Src, Dst, LenDst, 0);
}

ObjPtr BTGetObj(SkeletonPtr SK, char* MsgID, long TypeID) {
    const bool valid = qvsk::ChkSignature(SK);
    if (!valid) return SKFindObj(SK, MsgID, TypeID);
    // The dictionary's one last-class slot is shared by every thread tracing through it: read
    // and written as an atomic word, once each.
    std::atomic_ref<ObjPtr> last(SK->LastUsed);
    if (TypeID != 0) {
        if (ObjPtr o = last.load(std::memory_order_acquire); o != nullptr && o->TypeID == TypeID) return o;
    }
    ObjPtr found = SKFindObj(SK, MsgID, TypeID);
    last.store(found, std::memory_order_release);
    return found;
}

int xBTMsg2Stream(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst, long SkipLastNF) {
    return Run(Variant::Trace, true, SK, MsgID, TypeID, Src, Dst, LenDst, SkipLastNF);
}

int BTMsg2Stream(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst) {
    return xBTMsg2Stream(SK, MsgID, TypeID, Src, Dst, LenDst, 0);
}

int xBTStream2Msg(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst, long SkipLastNF) {
    return Run(Variant::Trace, false, SK, MsgID, TypeID, Src, Dst, LenDst, SkipLastNF);
}

int BTStream2Msg(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst) {
    return xBTStream2Msg(SK, MsgID, TypeID, Src, Dst, LenDst, 0);
}

}  // extern "C"

int BTMsg2StreamBounded(SkeletonPtr SK, long TypeID, void* Src, void* Dst, long DstCap, long* LenDst) {
    return Run(Variant::Trace, true, SK, nullptr, TypeID, Src, Dst, LenDst, 0, DstCap < 0 ? 0 : DstCap);
}

int BTStream2MsgBounded(SkeletonPtr SK, long TypeID, void* Src, long SrcLen, void* Dst, long* LenDst) {
    return Run(Variant::Trace, false, SK, nullptr, TypeID, Src, Dst, LenDst, 0, SrcLen < 0 ? 0 : SrcLen);
}
