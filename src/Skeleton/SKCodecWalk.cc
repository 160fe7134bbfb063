// The walk of a class: field by field through the dictionary, for what no plan serves (length
// fields, bags, a last-true limit, the value hook, classes not yet resolved), in both
// directions and through every stream adaptor.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "SKCodecInternal.h"

namespace qvsk::codec {

namespace {

struct Walk {
    SkeletonPtr sk;
    unsigned char* entity;         // start of the top-level entity: limit offsets count from here
    unsigned long limitOff;
    bool limitOn;
    bool byteMode;
    SKField2NetCheckValueFun hook;  // null when decoding, inside a bag, or none installed
    bool* lost;                     // set when a bag entry could not be coded
};

// How many of n elements, `step` bytes apart from a, lie within the last-true limit.
QV_HOT unsigned long Allowed(const Walk& w, const unsigned char* a, unsigned long n, size_t step) {
    if (!w.limitOn) return n;
    unsigned long off = static_cast<unsigned long>(a - w.entity);
    if (off > w.limitOff) return 0;
    if (step == 0) return n;
    return std::min<unsigned long>(n, static_cast<unsigned long>((w.limitOff - off) / step + 1));
}

// The element size of a type whose neighbouring fields can be coded as one run, or 0: types
// the hook sees keep their field boundaries when a hook is installed.
QV_HOT size_t RunStep(PrimitiveType t, SKField2NetCheckValueFun hook) {
    switch (t) {
        case TypeINT:
        case TypeUINT:
            return 4;
        case TypeSHORT:
        case TypeUSHORT:
            return 2;
        case TypeLONG:
        case TypeDATE:
        case TypeTIME:
        case TypeTDATE:
        case TypeDTIME:
            return sizeof(long);
        case TypeFLOAT:
            return hook == nullptr ? 4 : 0;
        case TypeDOUBLE:
            return hook == nullptr ? 8 : 0;
        case TypeLTIME:
        case TypeLDATE:
        case TypeMTIME:
            return hook == nullptr ? sizeof(long) : 0;
        default:
            return 0;
    }
}

template <class IO>
int WalkClass(IO& io, const Walk& w, ObjPtr cls, unsigned char* base);
template <class IO>
int CodeBag(IO& io, const Walk& w, ObjPtr bag, unsigned char* area, unsigned long size);

template <class IO>
QV_HOT int CodeElements(IO& io, const Walk& w, ObjPtr cls, unsigned long i, unsigned char* a, unsigned long n);

template <class IO>
int WalkClass(IO& io, const Walk& w, ObjPtr cls, unsigned char* base) {
    const unsigned long nf = cls->NumFields;
    const FieldDesc* fields = cls->Field;
    if (fields == nullptr) return 0;
    bool bounded = false;
    unsigned long bound = 0;
    for (unsigned long i = 0; i < nf; ++i) {
        const FieldDesc& f = fields[i];
        unsigned char* a = base + f.Offset;
        unsigned long n = f.NumElems;
        if (bounded) {
            bounded = false;
            if (f.PType != TypeSTRING) n = bound;
        } else if (size_t es = RunStep(f.PType, w.hook)) {
            // Fields of one type laid out back to back are coded as one run of elements.
            unsigned long end = f.Offset + n * es;
            while (i + 1 < nf) {
                const FieldDesc& g = fields[i + 1];
                if (g.PType != f.PType || g.Offset != end || IsLengthField(g)) break;
                n += g.NumElems;
                end += g.NumElems * es;
                ++i;
            }
        }
        if (IsLengthField(f) && i + 1 < nf && n >= 1) {
            // The bound of the next field travels in place of the value the entity holds.
            const unsigned long cap = fields[i + 1].NumElems;
            if (Allowed(w, a, 1, 0) == 0) {
                bound = std::min(Load<unsigned long>(a), cap);
            } else if constexpr (IO::kEncode) {
                bound = std::min({Load<unsigned long>(a), cap, 0xFFFFFFFFUL});
                uint32_t word = static_cast<uint32_t>(bound);
                if (!io.Word(word)) return kFail;
            } else {
                uint32_t word = 0;
                if (!io.Word(word)) return kFail;
                bound = std::min<unsigned long>(word, cap);
                Store<unsigned long>(a, bound);
            }
            bounded = true;
            if (n > 1) {
                if (int r = CodeElements(io, w, cls, i, a + sizeof(long), n - 1)) return r;
            }
            continue;
        }
        if (int r = CodeElements(io, w, cls, i, a, n)) return r;
    }
    return 0;
}

// Field i of cls, n elements from address a.
template <class IO>
QV_HOT int CodeElements(IO& io, const Walk& w, ObjPtr cls, unsigned long i, unsigned char* a, unsigned long n) {
    const FieldDesc& f = cls->Field[i];
    const PrimitiveType t = f.PType;
    HookSite site{w.hook, cls, &f, t};
    const HookSite* hs = nullptr;
    switch (t) {
        case TypeINT:
        case TypeUINT:
            return CodeWords<W32::U32>(io, a, Allowed(w, a, n, 4), nullptr);
        case TypeSHORT:
            return CodeWords<W32::S16>(io, a, Allowed(w, a, n, 2), nullptr);
        case TypeUSHORT:
            return CodeWords<W32::U16>(io, a, Allowed(w, a, n, 2), nullptr);
        case TypeLONG:
            return CodeWords<W32::Long>(io, a, Allowed(w, a, n, sizeof(long)), nullptr);
        case TypeLTIME:
        case TypeLDATE:
        case TypeMTIME:
            if (w.hook != nullptr) hs = &site;
            [[fallthrough]];
        case TypeULONG:
        case TypeDATE:
        case TypeTIME:
        case TypeTDATE:
        case TypeDTIME:
            return CodeWords<W32::ULong>(io, a, Allowed(w, a, n, sizeof(long)), hs);
        case TypeFLOAT:
            return CodeWords<W32::U32>(io, a, Allowed(w, a, n, 4), w.hook != nullptr ? &site : nullptr);
        case TypeDOUBLE:
            return CodeDoubles(io, a, Allowed(w, a, n, 8), w.hook != nullptr ? &site : nullptr);
        case TypeDECNUM: {
            unsigned long k = Allowed(w, a, n, 16);
            return CodeWords<W32::U32>(io, a, k * 4 < k ? ULONG_MAX : k * 4, nullptr);
        }
        case TypeSTRING:
            if (Allowed(w, a, 1, 0) == 0) return 0;
            return CodeString(io, a, f.Len);
        case TypeBYTE:
        case TypeCHAR:
        case TypeUCHAR:
        case TypeBOOLEAN: {
            if (Allowed(w, a, 1, 0) == 0) return 0;
            unsigned long count = std::min(n, f.Len);
            if constexpr (IO::kEncode) {
                unsigned long off = static_cast<unsigned long>(a - w.entity);
                if (w.limitOn && w.byteMode && off + count > w.limitOff) count = w.limitOff - off;
            }
            return io.Opaque(a, count) ? 0 : kFail;
        }
        case TypeNONE:
            break;
        default:  // pointers, 64-bit integers and unknown types are not on the wire
            return 0;
    }
    ObjPtr sub = qvsk::FieldClass(w.sk, cls, i);
    if (sub == nullptr) return 0;
    if (!qvsk::ClassFitsField(f, sub)) return kFail;
    switch (sub->Type) {
        case EnumType:
            site.ptype = TypeNONE;
            return CodeWords<W32::U32>(io, a, Allowed(w, a, n, 4), w.hook != nullptr ? &site : nullptr);
        case BagType:
            return CodeBag(io, w, sub, a, f.Len);
        default: {
            const unsigned long step = f.NumElems != 0 ? f.Len / f.NumElems : 0;
            for (unsigned long j = 0; j < n; ++j) {
                if (int r = WalkClass(io, w, sub, a + j * step)) return r;
            }
            return 0;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Bags: a count, then per field a header word (identifier << 16 | byte length) and the value.

constexpr int kUncodable = -2;  // a bag value of a type (or range) that a bag cannot carry

template <class IO>
int CodeBagValue(IO& io, const Walk& w, ObjPtr bag, const FieldDesc& f, unsigned char* a) {
    const unsigned long n = f.NumElems;
    auto fits = [&](auto probe, size_t step) {
        if constexpr (IO::kEncode) {
            for (unsigned long j = 0; j < n; ++j) {
                if (!probe(a + j * step)) return false;
            }
        }
        return true;
    };
    switch (f.PType) {
        case TypeINT:
        case TypeUINT:
        case TypeFLOAT:
            return CodeWords<W32::U32>(io, a, n, nullptr);
        case TypeSHORT:
            return CodeWords<W32::S16>(io, a, n, nullptr);
        case TypeUSHORT:
            return CodeWords<W32::U16>(io, a, n, nullptr);
        case TypeLONG:
            if (!fits(FitsWord<W32::Long>, sizeof(long))) return kUncodable;
            return CodeWords<W32::Long>(io, a, n, nullptr);
        case TypeDOUBLE:
            return CodeDoubles(io, a, n, nullptr);
        case TypeBYTE:
        case TypeCHAR:
        case TypeUCHAR:
        case TypeBOOLEAN:
            return io.Opaque(a, std::min(n, f.Len)) ? 0 : kFail;
        case TypeSTRING:
            return CodeString(io, a, f.Len);
        case TypeNONE:
            break;
        default:
            if (!qvsk::IsUnsignedLong(f.PType)) return kUncodable;
            if (!fits(FitsWord<W32::ULong>, sizeof(long))) return kUncodable;
            return CodeWords<W32::ULong>(io, a, n, nullptr);
    }
    ObjPtr sub = qvsk::FieldClass(w.sk, bag, static_cast<unsigned long>(&f - bag->Field));
    if (sub == nullptr) return 0;
    if (!qvsk::ClassFitsField(f, sub)) return kFail;
    switch (sub->Type) {
        case EnumType:
            return CodeWords<W32::U32>(io, a, n, nullptr);
        case BagType:
            return CodeBag(io, w, sub, a, f.Len);
        default: {
            const unsigned long step = n != 0 ? f.Len / n : 0;
            for (unsigned long j = 0; j < n; ++j) {
                if (int r = WalkClass(io, w, sub, a + j * step)) return r;
            }
            return 0;
        }
    }
}

template <class IO>
int CodeBag(IO& io, const Walk& outer, ObjPtr bag, unsigned char* area, unsigned long size) {
    if (size == 0) return kFail;
    // Neither the limit nor the hook reaches into a bag.
    Walk w{outer.sk, outer.entity, 0, false, false, nullptr, outer.lost};
    uint32_t count = 0;
    if constexpr (IO::kEncode) {
        // A corrupt area (a header or entry reaching outside the field) goes as an empty bag.
        const bool sound = area[0] == 0 || qvsk::BagWithin(area, size);
        if (!sound) *w.lost = true;
        const int present = sound ? SKGetBagNumFields(area) : 0;
        const u_int countPos = io.Pos();
        count = static_cast<uint32_t>(present);
        if (!io.Word(count)) return kFail;
        uint32_t coded = 0;
        for (int idx = 0; idx < present; ++idx) {
            const int id = SKGetBagFieldKeyID(area, idx);
            const FieldDesc* f = id > 0 ? qvsk::BagClassField(bag, id) : nullptr;
            unsigned char* data = f != nullptr ? SKGetBagField(area, id) : nullptr;
            if (data != nullptr && (data < area || f->Len > size || data - area > static_cast<long>(size - f->Len)))
                data = nullptr;  // a value reaching past the area
            if (data == nullptr) {
                *w.lost = true;
                continue;
            }
            const u_int headerPos = io.Pos();
            uint32_t header = static_cast<uint32_t>(id) << 16;
            if (!io.Word(header)) return kFail;
            const u_int valuePos = io.Pos();
            int r = CodeBagValue(io, w, bag, *f, data);
            if (r == kFail) return kFail;
            const u_int end = io.Pos();
            if (r == kUncodable || end - valuePos > 0xFFFF) {
                // Leave it out; the count below then still matches the entries on the wire.
                *w.lost = true;
                if (!io.SetPos(headerPos)) return kFail;
                continue;
            }
            if (r != 0) return r;
            header |= end - valuePos;
            if (!io.SetPos(headerPos) || !io.Word(header) || !io.SetPos(end)) return kFail;
            ++coded;
        }
        if (coded != count) {
            const u_int end = io.Pos();
            if (!io.SetPos(countPos) || !io.Word(coded) || !io.SetPos(end)) return kFail;
        }
        return 0;
    } else {
        std::memset(area, 0, size);
        if (!io.Word(count)) return kFail;
        const int actual = static_cast<int>(std::min<unsigned long>(size, INT_MAX));
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t header = 0;
            if (!io.Word(header)) return kFail;
            const int id = static_cast<int>(header >> 16);
            const u_int len = header & 0xFFFF;
            const FieldDesc* f = qvsk::BagClassField(bag, id);
            unsigned char* place = f != nullptr ? SKInsBagField(area, id, bag, actual, w.sk) : nullptr;
            int r = place != nullptr ? CodeBagValue(io, w, bag, *f, place) : kUncodable;
            if (r == kFail) return kFail;
            if (r == kUncodable) {
                if (place != nullptr) SKDelBagField(area, id);
                if (!io.Skip(len)) return kFail;
                continue;
            }
            // A placed field is read by its type; the header's length only serves to skip a
            // field that cannot be placed.
        }
        return 0;
    }
}

}  // namespace

template <class IO>
[[gnu::noinline]] int WalkEntity(IO& io, SkeletonPtr sk, ObjPtr cls, unsigned long limit, SKField2NetCheckValueFun hook,
                                 unsigned char* entity) {
    bool lost = false;
    Walk w{sk, entity, limit & 0xFFFFF, limit != 0, (limit & 0xF00000) != 0, hook, &lost};
    int r = WalkClass(io, w, cls, w.entity);
    return r == 0 && lost ? kFail : r;
}

template int WalkEntity(InlineEnc&, SkeletonPtr, ObjPtr, unsigned long, SKField2NetCheckValueFun, unsigned char*);
template int WalkEntity(InlineDec&, SkeletonPtr, ObjPtr, unsigned long, SKField2NetCheckValueFun, unsigned char*);
template int WalkEntity(StreamIO<true>&, SkeletonPtr, ObjPtr, unsigned long, SKField2NetCheckValueFun, unsigned char*);
template int WalkEntity(StreamIO<false>&, SkeletonPtr, ObjPtr, unsigned long, SKField2NetCheckValueFun, unsigned char*);

}  // namespace qvsk::codec

namespace qvsk {

ObjPtr FieldClass(SkeletonPtr sk, ObjPtr holder, unsigned long i) {
    // A class field without a type name names no class: a lookup with a null name would go by
    // TypeID 0 and return whichever enumeration holds it.
    if (holder->Field[i].FieldType == nullptr) return nullptr;
    ObjHandle cache = FieldCache(holder);
    if (cache == nullptr) {
        SKBuildvObj(holder);
        cache = FieldCache(holder);
    }
    if (ObjPtr known = CachedFieldClass(cache, i)) return known;
    ObjPtr found = SKFindObj(sk, holder->Field[i].FieldType, 0);
    // Two threads resolving the same field store the same class.
    if (cache != nullptr && found != nullptr) std::atomic_ref<ObjPtr>(cache[i]).store(found, std::memory_order_release);
    return found;
}

}  // namespace qvsk

