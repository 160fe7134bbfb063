// XDR wire form of entities and keys, driven by the class dictionary: one walk of the class
// serves both directions. The walk writes through the XDR stream's inline window when the
// stream offers one (a single library call per entity) and otherwise makes one XDR call per
// item; both produce the same bytes. A class without length fields or bags is compiled once per
// state of its dictionary into a plan, shared by every thread, that the usual call, without limit
// or hook, codes instead of walking the dictionary: segments checked once against the window,
// short ones and those with texts coded in one pass over their ops, the others one kind at a
// time: values repeating at a period in unrolled loops (strides), the rest from tables of places.
//
// This file holds the entry points: the encoders and decoders of entities and keys, the
// last-true limit and the value hook. The parts they share with the rest of the codec are in
// SKCodecInternal.h, which names the other files.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "SKCodecInternal.h"

namespace qvsk::codec {

namespace {

std::atomic<SKField2NetCheckValueFun> g_hook{nullptr};

// A class as the lookup finds it, with its plan entry when that is known current (else null).
struct Found {
    ObjPtr cls;
    const PlanEntry* entry;
};

// The class of typeId in sk: the one given when the lookup was already asked (not null). When
// this thread's last lookup was the default one, in sk, in this generation, for this TypeID, the
// lookup would give the same class again: it is taken from there with its plan, without the
// lookup's and PlanFor's own checks.
QV_HOT Found FindClass(SkeletonPtr sk, char* name, long typeId, const ObjPtr* given) {
    if (given != nullptr) return {*given, nullptr};
    if (const qvsk::LastClass* last = CurrentLast(sk)) {
        const ObjPtr o = last->obj;
        if (o != nullptr && typeId != 0 && o->TypeID == typeId && DefaultLookup()) {
            const PlanEntry* e = last->plan;
            return {o, e != nullptr && e->For(o) ? e : nullptr};
        }
    }
    return {SKFindObj(sk, name, typeId), nullptr};
}

// The plan of a class found, or null when it goes through the walk.
QV_HOT const Plan* PlanOf(SkeletonPtr sk, Found f) {
    return f.entry != nullptr ? f.entry->Get() : PlanFor(sk, f.cls);
}

// An entry that the usual call can code o by: current for o, with a plan, and o without a limit
// (usually no limit word at all). Enumerations and bags are never given a plan: an entry is a
// structure's.
QV_HOT const PlanEntry* Usable(const PlanEntry* e, ObjPtr o) {
    if (e == nullptr || !e->usable || !e->For(o)) return nullptr;
    if (o->UAccess != 0 && LimitValue(o) != 0) return nullptr;
    return e;
}

// What the usual call decided: the entry it codes by, or null and the full path; with the class
// when the lookup was already asked (looked), which the full path then takes instead of asking
// again.
struct Lean {
    const PlanEntry* entry;
    bool looked;
    ObjPtr cls;
};

// The usual call, decided with few loads, for typeId (not 0) in sk. With the default lookup the
// class is the one it would give without asking it: this thread's last class when of typeId,
// else one this thread found a little earlier (a message header, then its object), both of this
// generation; that one trades places with the last, as the lookup would make it, so that a class
// coded again and again after other lookups is found first. Another lookup procedure is asked once, as the full path would ask it, and the
// class it gives is coded by the entry this thread last saw for it. A class of typeId whose
// entry is not current, has no plan or has a limit takes the full path, which decides the same
// by its own checks.
QV_HOT Lean LeanEntry(SkeletonPtr sk, char* name, long typeId) {
    qvsk::ThreadClasses& t = qvsk::Classes();
    if (DefaultLookup()) [[likely]] {
        const qvsk::LastClass* const last = CurrentLast(t, sk);
        if (last == nullptr) return {nullptr, false, nullptr};
        const ObjPtr o = last->obj;
        // Another class (classes in turn) is told first.
        if (o != nullptr && o->TypeID == typeId) [[likely]]
            return {Usable(last->plan, o), false, nullptr};
        qvsk::LastClass* const e = qvsk::EarlierClass(t, sk, last->generation, typeId);
        if (e == nullptr) return {nullptr, false, nullptr};
        std::swap(t.last, *e);
        return {Usable(t.last.plan, t.last.obj), false, nullptr};
    }
    const ObjPtr o = SKFindObj(sk, name, typeId);
    const PlanEntry* e = nullptr;
    if (o != nullptr) {
        const qvsk::LastClass* const last = CurrentLast(t, sk);
        if (last != nullptr && last->obj == o) {
            e = last->plan;
        } else if (const qvsk::LastClass* x = qvsk::EarlierPlan(t, sk, qvsk::ClassesGeneration(), o)) {
            e = x->plan;
        }
    }
    return {Usable(e, o), true, o};
}

// The class's TypeID ahead of an encoded entity.
template <class IO>
QV_HOT bool PutTypeId(IO& io, long typeId) {
    uint32_t id = static_cast<uint32_t>(static_cast<int32_t>(typeId));
    return io.Word(id);
}

template <class IO>
QV_HOT int EncodeBody(IO& io, SkeletonPtr sk, Found found, long typeId, bool writeId, void* src) {
    const ObjPtr cls = found.cls;
    if (writeId && !PutTypeId(io, typeId)) return kFail;
    if (cls == nullptr) return 0;
    if (cls->Type == EnumType) return 1;
    // A bag class holds key identifiers where a structure holds offsets: never coded as one.
    if (src == nullptr || cls->Type == BagType) return kFail;
    const unsigned long limit = LimitValue(cls);
    const SKField2NetCheckValueFun hook = g_hook.load(std::memory_order_acquire);
    if (limit == 0 && hook == nullptr) {
        if (const Plan* plan = PlanOf(sk, found)) return RunPlan(io, *plan, static_cast<unsigned char*>(src));
    }
    return WalkEntity(io, sk, cls, limit, hook, static_cast<unsigned char*>(src));
}

template <class IO>
QV_HOT int DecodeBody(IO& io, SkeletonPtr sk, char* msgId, long* typeId, bool force, void* dst, long dstSize,
                      const ObjPtr* given) {
    uint32_t id = 0;
    if (*typeId == 0) {
        if (!io.Word(id)) return kFail;
        *typeId = static_cast<int32_t>(id);
    } else if (force) {
        if (!io.Word(id)) return kFail;
    }
    const Found found = FindClass(sk, msgId, *typeId, given);
    const ObjPtr cls = found.cls;
    if (cls == nullptr) return 0;
    if (cls->Type == EnumType) return 1;
    // The class may come from the wire: never decode an entity larger than the caller's buffer,
    // nor a bag class as if it were a structure.
    if (cls->Type == BagType || dstSize < 0 || cls->ObjSize > static_cast<unsigned long>(dstSize)) return kFail;
    const unsigned long limit = LimitValue(cls);
    if (limit == 0) {
        if (const Plan* plan = PlanOf(sk, found)) return RunPlan(io, *plan, static_cast<unsigned char*>(dst));
    }
    return WalkEntity(io, sk, cls, limit, nullptr, static_cast<unsigned char*>(dst));
}

inline bool Aligned4(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

// True when the wire's bytes and the entity's buffer share a byte.
inline bool Overlap(const void* src, unsigned long srcLen, const void* dst, long dstSize) {
    const uintptr_t s = reinterpret_cast<uintptr_t>(src), d = reinterpret_cast<uintptr_t>(dst);
    const unsigned long dstLen = dstSize > 0 ? static_cast<unsigned long>(dstSize) : 0;
    return s < d ? d - s < srcLen : s - d < dstLen;
}

// Encoding into a buffer that is not aligned: through a memory stream.
[[gnu::noinline]] int EncodeStream(SkeletonPtr SK, Found cls, long TypeID, void* Src, void* Dst, u_int cap,
                                   long* LenDst, bool writeId) {
    XDR x;
    int r;
    xdrmem_create(&x, static_cast<char*>(Dst), cap, XDR_ENCODE);
    if (int32_t* window = qvxdr::Inline(&x, cap)) {
        InlineEnc io(window, cap);
        r = EncodeBody(io, SK, cls, TypeID, writeId, Src);
        qvxdr::SetPos(&x, io.Pos());
    } else {
        StreamIO<true> io(&x);
        r = EncodeBody(io, SK, cls, TypeID, writeId, Src);
    }
    *LenDst = qvxdr::Pos(&x);
    qvxdr::Close(&x);
    return r;
}

// Every check in turn, for what the usual call does not serve (Dst and LenDst checked), with the
// class given when the usual call already asked the lookup (else null).
template <bool WriteId>
[[gnu::noinline]] int EncodeFull(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst,
                                 const ObjPtr* given) {
    constexpr bool writeId = WriteId;
    const u_int cap = static_cast<u_int>(std::min<unsigned long>(static_cast<unsigned long>(*LenDst), UINT_MAX));
    const Found cls = FindClass(SK, MsgID, TypeID, given);
    if (!Aligned4(Dst)) return EncodeStream(SK, cls, TypeID, Src, Dst, cap, LenDst, writeId);
    // The window of a memory stream over an aligned buffer is the buffer itself: coded there
    // directly, without setting up a stream.
    InlineEnc io(static_cast<int32_t*>(Dst), cap);
    const int r = EncodeBody(io, SK, cls, TypeID, writeId, Src);
    *LenDst = io.Pos();
    return r;
}

// The usual call codes its plan right here, a leaf through the one-pass coder (QV_FAST_PASS,
// expanded in the function itself rather than called); any other plan, or a leaf that gives up
// (a text that does not go whole), through RunPlan, which writes the same bytes over what the
// pass wrote. Used by the two entries below, which end there with *len set.
#define QV_USUAL_PASS(Encode, io, plan, entity, len)                                              \
    unsigned long room = 0;                                                                       \
    unsigned char* const wire = (io).Window(&room);                                               \
    const Op* op = (plan).OneOps();                                                               \
    unsigned char* w = wire;                                                                      \
    unsigned long slack = room - (plan).oneMinWire;                                               \
    if (!(plan).leaf || wire == nullptr || room < (plan).oneMinWire) goto fast_refused;            \
    {                                                                                             \
        QV_FAST_PASS(Encode, true)                                                                \
    }                                                                                             \
    fast_done:                                                                                    \
    (io).Move(static_cast<unsigned long>(w - wire));                                              \
    *(len) = (io).Pos();                                                                          \
    return 0;                                                                                     \
    fast_refused:                                                                                 \
    /* Another stream at the same place: the first never reaches memory. */                       \
    auto slow = QV_SLOW_STREAM;                                                                   \
    const int r = RunPlan(slow, plan, entity);                                                    \
    *(len) = slow.Pos();                                                                          \
    return r;

// Both encoders, with TypeID checked (not 0).
template <bool WriteId>
QV_OWN_TAILS int EncodeTo(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst) {
    if (Dst == nullptr || LenDst == nullptr || *LenDst < 0) return kFail;
    const u_int cap = static_cast<u_int>(std::min<unsigned long>(static_cast<unsigned long>(*LenDst), UINT_MAX));
    const Lean lean = Src != nullptr && Aligned4(Dst) && g_hook.load(std::memory_order_acquire) == nullptr
                          ? LeanEntry(SK, MsgID, TypeID)
                          : Lean{nullptr, false, nullptr};
    const PlanEntry* const e = lean.entry;
    if (e == nullptr) return EncodeFull<WriteId>(SK, MsgID, TypeID, Src, Dst, LenDst, lean.looked ? &lean.cls : nullptr);
    InlineEnc io(static_cast<int32_t*>(Dst), cap);
    if (WriteId && !PutTypeId(io, TypeID)) {
        *LenDst = io.Pos();
        return kFail;
    }
    unsigned char* const entity = static_cast<unsigned char*>(Src);
#define QV_SLOW_STREAM io
    QV_USUAL_PASS(true, io, e->plan, entity, LenDst)
#undef QV_SLOW_STREAM
}

// The entity's buffer of dstSize bytes cleared, for a caller that did not clear it (see
// DecodeUncleared).
inline void ClearEntity(void* dst, long dstSize) {
    if (dstSize > 0) std::memset(dst, 0, static_cast<size_t>(dstSize));
}

// No inline window, or a wire that lies in the entity's buffer (decoding would read what it has
// already written): decoded item by item from a zeroed, aligned copy of the whole window. clear:
// the buffer is cleared once the wire is copied.
[[gnu::noinline]] int DecodeCopy(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc,
                                 unsigned long window, void* Dst, long* LenDst, bool force, const ObjPtr* given,
                                 bool clear) {
    const long dstSize = *LenDst;
    std::unique_ptr<char, decltype(&std::free)> work(static_cast<char*>(std::calloc(window, 1)), &std::free);
    if (!work) return kFail;
    std::memcpy(work.get(), Src, static_cast<size_t>(LenSrc));
    if (clear) ClearEntity(Dst, dstSize);
    XDR x;
    xdrmem_create(&x, work.get(), static_cast<u_int>(window), XDR_DECODE);
    StreamIO<false> io(&x);
    const int r = DecodeBody(io, SK, MsgID, TypeID, force, Dst, dstSize, given);
    *LenDst = qvxdr::Pos(&x);
    qvxdr::Close(&x);
    return r;
}

// A wire read in place: aligned, and not in the entity's buffer.
inline bool InPlace(const void* src, long lenSrc, const void* dst, long dstSize) {
    return Aligned4(src) && !Overlap(src, static_cast<unsigned long>(lenSrc), dst, dstSize);
}

// The window of a wire of lenSrc bytes decoded into dstSize bytes: a short wire goes on with
// zeros, at least 1024 bytes of them (lenSrc is at most UINT_MAX - 1024).
inline unsigned long WindowOf(long lenSrc, long dstSize) {
    return std::min<unsigned long>(std::max<long>(dstSize, lenSrc + 1024), static_cast<unsigned long>(UINT_MAX));
}

// Every check in turn, for what the usual call does not serve (the arguments checked), with the
// class given when the usual call already asked the lookup (else null). clear: the entity's
// buffer is cleared before it is written.
template <bool Force>
[[gnu::noinline]] int DecodeFull(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst,
                                 long* LenDst, const ObjPtr* given, bool clear) {
    constexpr bool force = Force;
    const long dstSize = *LenDst;
    const unsigned long window = WindowOf(LenSrc, dstSize);
    if (InPlace(Src, LenSrc, Dst, dstSize)) {
        if (clear) ClearEntity(Dst, dstSize);
        // The aligned wire is the window of a memory stream over it: read there directly.
        InlineDec io(static_cast<int32_t*>(Src), static_cast<u_int>(LenSrc), static_cast<u_int>(window));
        const int r = DecodeBody(io, SK, MsgID, TypeID, force, Dst, dstSize, given);
        *LenDst = io.Pos();
        return r;
    }
    return DecodeCopy(SK, MsgID, TypeID, Src, LenSrc, window, Dst, LenDst, force, given, clear);
}

// Both decoders. Clear: the caller did not clear the entity's buffer, which is cleared here unless
// the class's plan writes every byte of it.
template <bool Force, bool Clear = false>
QV_OWN_TAILS int DecodeFrom(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst,
                            long* LenDst) {
    if (Src == nullptr || LenSrc <= 0 || TypeID == nullptr || Dst == nullptr || LenDst == nullptr) return kFail;
    if (static_cast<unsigned long>(LenSrc) > UINT_MAX - 1024UL) return kFail;  // see WindowOf
    const long dstSize = *LenDst, typeId = *TypeID;
    // The lookup, when the usual call asks it, is asked where the full path would ask it: with
    // the wire in place, the class is looked up whatever the wire holds.
    const Lean lean = typeId != 0 && dstSize >= 0 && InPlace(Src, LenSrc, Dst, dstSize)
                          ? LeanEntry(SK, MsgID, typeId)
                          : Lean{nullptr, false, nullptr};
    const PlanEntry* const e = lean.entry;
    if (e == nullptr || e->cls->ObjSize > static_cast<unsigned long>(dstSize))
        return DecodeFull<Force>(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst, lean.looked ? &lean.cls : nullptr, Clear);
    if constexpr (Clear) {
        if (!e->plan.fills || e->cls->ObjSize != static_cast<unsigned long>(dstSize)) ClearEntity(Dst, dstSize);
    }
    // Past the TypeID the window matters only to the op-by-op coder (QV_SLOW_STREAM): the usual
    // pass reads the real wire.
    InlineDec io(static_cast<int32_t*>(Src), static_cast<u_int>(LenSrc),
                 static_cast<u_int>(Force ? WindowOf(LenSrc, dstSize) : static_cast<unsigned long>(LenSrc)));
    // With the TypeID given, the one on the wire (when forced) is only moved past.
    if (uint32_t id = 0; Force && !io.Word(id)) {
        *LenDst = io.Pos();
        return kFail;
    }
    unsigned char* const entity = static_cast<unsigned char*>(Dst);
#define QV_SLOW_STREAM \
    InlineDec(static_cast<int32_t*>(Src), static_cast<u_int>(LenSrc), static_cast<u_int>(WindowOf(LenSrc, dstSize)), io.Pos())
    QV_USUAL_PASS(false, io, e->plan, entity, LenDst)
#undef QV_SLOW_STREAM
}

// ---------------------------------------------------------------------------------------------
// Keys: the segments of a native key value, back to back, each coded by its primitive type.

inline unsigned long NativeLen(unsigned long t, unsigned long len) {
    if (t == TypeLONG || qvsk::IsUnsignedLong(t)) return sizeof(long);
    switch (t) {
        case TypeINT:
        case TypeUINT:
        case TypeFLOAT:
            return 4;
        case TypeSHORT:
        case TypeUSHORT:
            return 2;
        case TypeDOUBLE:
            return 8;
        case TypeBYTE:
        case TypeCHAR:
        case TypeUCHAR:
        case TypeBOOLEAN:
        case TypeSTRING:
            return len;
        default:
            return 0;  // not coded
    }
}

template <class IO>
int CodeKey(IO& io, KeyPtr key, unsigned char* native, unsigned long given, unsigned long* realLen) {
    unsigned long pos = 0;
    unsigned long total = 0;
    for (unsigned long s = 0; s < key->NumSegs; ++s) {
        const SegmentDesc& seg = key->Segs[s];
        const unsigned long t = seg.Type >> 16;
        const unsigned long nl = NativeLen(t, seg.Len);
        unsigned char* a = native + pos;
        unsigned char scratch[sizeof(double) > sizeof(long) ? sizeof(double) : sizeof(long)] = {};
        std::unique_ptr<unsigned char[]> partial;
        const unsigned long own = std::min(nl, seg.Len);
        if (nl != 0) {
            // Never touch native bytes beyond the value given (encode) or the segment. A segment
            // narrower than its type (a LONG segment over a two-byte field) is coded through a
            // scratch value holding its own bytes, the rest zero. A value that ends inside a
            // segment (a prefix of its text) still codes that segment whole: from the bytes
            // given, zeros after them.
            if constexpr (IO::kEncode) {
                if (pos >= given) break;
                const unsigned long have = std::min(own, given - pos);
                if (have < nl) {
                    if (nl <= sizeof scratch) {
                        a = scratch;
                    } else {
                        partial.reset(new (std::nothrow) unsigned char[nl]());
                        if (!partial) return kFail;
                        a = partial.get();
                    }
                    std::memcpy(a, native + pos, have);
                }
            } else {
                if (own < nl) a = scratch;  // only numbers are wider than their segment
            }
            int r = 0;
            switch (t) {
                case TypeINT:
                case TypeUINT:
                case TypeFLOAT:
                    r = CodeWords<W32::U32>(io, a, 1, nullptr);
                    break;
                case TypeSHORT:
                    r = CodeWords<W32::S16>(io, a, 1, nullptr);
                    break;
                case TypeUSHORT:
                    r = CodeWords<W32::U16>(io, a, 1, nullptr);
                    break;
                case TypeLONG:
                    r = CodeWords<W32::Long>(io, a, 1, nullptr);
                    break;
                case TypeDOUBLE:
                    r = CodeDoubles(io, a, 1, nullptr);
                    break;
                case TypeSTRING:
                    r = CodeString(io, a, seg.Len);
                    break;
                case TypeBYTE:
                case TypeCHAR:
                case TypeUCHAR:
                case TypeBOOLEAN:
                    r = io.Opaque(a, seg.Len) ? 0 : kFail;
                    break;
                default:
                    r = CodeWords<W32::ULong>(io, a, 1, nullptr);
                    break;
            }
            if (r != 0) return kFail;
            if constexpr (!IO::kEncode) {
                if (own < nl) std::memcpy(native + pos, scratch, own);
            }
            total += own;
        }
        pos += seg.Len;
        if constexpr (IO::kEncode) {
            if (total >= given) break;
        } else {
            if (io.Pos() >= given) break;
        }
    }
    if (realLen != nullptr) *realLen = total;
    return 0;
}

KeyPtr FindKey(SkeletonPtr sk, long entId, long keyId) {
    ObjPtr cls = SKFindObj(sk, nullptr, entId);
    return cls != nullptr ? SKGetKeyByID(cls, keyId) : nullptr;
}

}  // namespace

}  // namespace qvsk::codec

using namespace qvsk::codec;
using qvsk::LimitValue;

extern "C" {

int SKxMsg2NetBuff(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst, int EncodeTypeID) {
    if (TypeID == 0) return kFail;
    return EncodeTypeID != 0 ? EncodeTo<true>(SK, MsgID, TypeID, Src, Dst, LenDst)
                             : EncodeTo<false>(SK, MsgID, TypeID, Src, Dst, LenDst);
}

int SKMsg2NetBuff(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst) {
    if (TypeID == 0 || TypeID == LONG_MIN) return kFail;
    return TypeID > 0 ? EncodeTo<true>(SK, MsgID, TypeID, Src, Dst, LenDst)
                      : EncodeTo<false>(SK, MsgID, -TypeID, Src, Dst, LenDst);
}

int SKNetBuff2MsgExt(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst, long* LenDst,
                     int forceTypeId) {
    return forceTypeId != 0 ? DecodeFrom<true>(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst)
                            : DecodeFrom<false>(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst);
}

int SKNetBuff2Msg(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst, long* LenDst) {
    return DecodeFrom<false>(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst);
}

int SKKey2NetKey(SkeletonPtr SK, long EntID, long KeyID, char* Src, long LenSrc, char* Dst, long* LenDst) {
    if (Src == nullptr || LenSrc <= 0 || Dst == nullptr || LenDst == nullptr || *LenDst < 0) return kFail;
    KeyPtr key = FindKey(SK, EntID, KeyID);
    if (key == nullptr) return 1;
    const u_int cap = static_cast<u_int>(std::min<unsigned long>(static_cast<unsigned long>(*LenDst), UINT_MAX));
    XDR x;
    xdrmem_create(&x, Dst, cap, XDR_ENCODE);
    int r;
    auto* native = reinterpret_cast<unsigned char*>(Src);
    if (int32_t* window = qvxdr::Inline(&x, cap)) {
        InlineEnc io(window, cap);
        r = CodeKey(io, key, native, static_cast<unsigned long>(LenSrc), nullptr);
        qvxdr::SetPos(&x, io.Pos());
    } else {
        StreamIO<true> io(&x);
        r = CodeKey(io, key, native, static_cast<unsigned long>(LenSrc), nullptr);
    }
    *LenDst = qvxdr::Pos(&x);
    qvxdr::Close(&x);
    return r;
}

int SKNetKey2Key(SkeletonPtr SK, long EntID, long KeyID, char* Src, long LenSrc, char* Dst, long* LenDst,
                 long* RealLen) {
    if (Src == nullptr || LenSrc <= 0 || Dst == nullptr || LenDst == nullptr) return kFail;
    if (static_cast<unsigned long>(LenSrc) > UINT_MAX) return kFail;
    KeyPtr key = FindKey(SK, EntID, KeyID);
    if (key == nullptr) return 1;
    const u_int len = static_cast<u_int>(LenSrc);
    auto* native = reinterpret_cast<unsigned char*>(Dst);
    unsigned long real = 0;
    XDR x;
    int r;
    std::unique_ptr<char, decltype(&std::free)> copy(nullptr, &std::free);
    char* in = Src;
    if (!Aligned4(Src)) {
        copy.reset(static_cast<char*>(std::malloc(len)));
        if (!copy) return kFail;
        std::memcpy(copy.get(), Src, len);
        in = copy.get();
    }
    xdrmem_create(&x, in, len, XDR_DECODE);
    if (int32_t* window = qvxdr::Inline(&x, len)) {
        InlineDec io(window, len, len);
        r = CodeKey(io, key, native, len, &real);
        *LenDst = io.Pos();
    } else {
        StreamIO<false> io(&x);
        r = CodeKey(io, key, native, len, &real);
        *LenDst = qvxdr::Pos(&x);
    }
    qvxdr::Close(&x);
    if (r == 0 && RealLen != nullptr) *RealLen = static_cast<long>(real);
    return r;
}

void SKSetLastTrueField(SkeletonPtr SK, char* MsgID, long TypeID, unsigned long LastTrueOffset) {
    if (ObjPtr cls = SKFindObj(SK, MsgID, TypeID)) cls->UAccess = 0xFF000000UL | (LastTrueOffset & 0xFFFFF);
}

void SKSetLastTrueByte(SkeletonPtr SK, char* MsgID, long TypeID, unsigned long LastTrueOffset) {
    if (ObjPtr cls = SKFindObj(SK, MsgID, TypeID)) cls->UAccess = 0xFFF00000UL | (LastTrueOffset & 0xFFFFF);
}

unsigned long SKGetLastTrueFieldPub(SkeletonPtr SK, char* MsgID, long TypeID) {
    ObjPtr cls = SKFindObj(SK, MsgID, TypeID);
    return cls != nullptr ? LimitValue(cls) : 0;
}

void SKSetField2NetCheckValueFun(SKField2NetCheckValueFun fun) { g_hook.store(fun, std::memory_order_release); }

SKField2NetCheckValueFun SKGetField2NetCheckValueFun(void) { return g_hook.load(std::memory_order_acquire); }

ObjPtr SKFieldClass(SkeletonPtr SK, ObjPtr holder, unsigned long i) { return qvsk::FieldClass(SK, holder, i); }

}  // extern "C"

int qvsk::DecodeUncleared(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst, long* LenDst) {
    return DecodeFrom<false, true>(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst);
}
