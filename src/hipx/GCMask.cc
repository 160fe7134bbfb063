// The masked and incremental field codec: one walk of a class serves both directions and the
// three forms (plain masked, masked, incremental), so that every form numbers positions alike.
#include "GCMask.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

#include "GCInternal.h"
#include "MLHooks.h"
#include "Procbasedati.h"
#include "QVThreadOwn.h"
#include "QVXdr.h"
#include "SKCodec.h"
#include "SKCodecInternal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr long kFail = -1;
constexpr unsigned long kHeaderRoom = GC_MASK_HEADER_ROOM;
constexpr unsigned long kZeroMaskBits = 8 * (kHeaderRoom - 4);  // what the header can carry
constexpr unsigned long kFieldMaskBits = 256;                   // the 32 bytes of a field mask
constexpr long kLongestRead = static_cast<long>(kHeaderRoom);  // a received count beyond this is refused
constexpr size_t kSmallClass = 4096;                            // served without allocation
// The decoders' zero mask: the header's bytes and slack for word-wide loads of its bits. A
// decoding's top-level walk reads its zero mask there.
constexpr unsigned long kDecodeMaskBytes = kHeaderRoom + 8;

// The codec's memory helpers; its QV_HOT folds the per-value steps into the walk.
using qvsk::Load;
using qvsk::Store;
using qvsk::codec::Pad4;

bool Bit(const unsigned char* m, unsigned long p) { return ((m[p >> 3] >> (p & 7)) & 1) != 0; }
void SetBit(unsigned char* m, unsigned long p) { m[p >> 3] = static_cast<unsigned char>(m[p >> 3] | (1u << (p & 7))); }

// ---------------------------------------------------------------------------------------------
// The stream: the XDR memory stream's whole window when it hands one out, else one call per item.

template <bool Encode>
class Io {
public:
    explicit Io(XDR* x, bool window) : x_(x) {
        if (!window) return;
        const u_int room = x->x_handy;
        if (int32_t* w = qvxdr::Inline(x, room)) {
            win_ = reinterpret_cast<unsigned char*>(w);
            cap_ = room;
        }
    }

    bool Word(uint32_t& v) {
        if (win_ != nullptr) {
            if (cap_ - pos_ < 4) return false;
            if constexpr (Encode) {
                Store<uint32_t>(win_ + pos_, htonl(v));
            } else {
                v = ntohl(Load<uint32_t>(win_ + pos_));
            }
            pos_ += 4;
            return true;
        }
        u_int t = v;
        if (!xdr_u_int(x_, &t)) return false;
        v = t;
        return true;
    }

    bool Double(uint64_t& bits) {
        if (win_ != nullptr) {
            if (cap_ - pos_ < 8) return false;
            if constexpr (Encode) {
                Store<uint32_t>(win_ + pos_, htonl(static_cast<uint32_t>(bits >> 32)));
                Store<uint32_t>(win_ + pos_ + 4, htonl(static_cast<uint32_t>(bits)));
            } else {
                bits = static_cast<uint64_t>(ntohl(Load<uint32_t>(win_ + pos_))) << 32 |
                       ntohl(Load<uint32_t>(win_ + pos_ + 4));
            }
            pos_ += 8;
            return true;
        }
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!xdr_double(x_, &d)) return false;
        std::memcpy(&bits, &d, sizeof d);
        return true;
    }

    // n bytes and their padding to a multiple of four.
    bool Opaque(unsigned char* p, unsigned long n) {
        if (n > 0xFFFFFFF0UL) return false;
        if (win_ != nullptr) {
            const unsigned long padded = Pad4(n);
            if (cap_ - pos_ < padded) return false;
            if constexpr (Encode) {
                if (padded != n) Store<uint32_t>(win_ + pos_ + padded - 4, 0);
                qvsk::codec::CopyBytes(win_ + pos_, p, n);
            } else {
                qvsk::codec::CopyBytes(p, win_ + pos_, n);
            }
            pos_ += padded;
            return true;
        }
        return xdr_opaque(x_, reinterpret_cast<char*>(p), static_cast<u_int>(n)) != 0;
    }

    unsigned long Pos() const { return win_ != nullptr ? pos_ : qvxdr::Pos(x_); }

    // need bytes of the window at the current place, null when there is no window or less room.
    unsigned char* Room(unsigned long need) const {
        return win_ != nullptr && cap_ - pos_ >= need ? win_ + pos_ : nullptr;
    }
    void Skip(unsigned long n) { pos_ += n; }
    unsigned long Left() const { return win_ != nullptr ? cap_ - pos_ : 0; }

private:
    XDR* x_;
    unsigned char* win_ = nullptr;
    unsigned long cap_ = 0;
    unsigned long pos_ = 0;
};

// A stretch of the window whose room was checked beforehand: the same items, no checks.
template <bool Encode>
struct RawIo {
    unsigned char* at;

    bool Word(uint32_t& v) {
        if constexpr (Encode) {
            Store<uint32_t>(at, htonl(v));
        } else {
            v = ntohl(Load<uint32_t>(at));
        }
        at += 4;
        return true;
    }
    bool Double(uint64_t& bits) {
        if constexpr (Encode) {
            Store<uint32_t>(at, htonl(static_cast<uint32_t>(bits >> 32)));
            Store<uint32_t>(at + 4, htonl(static_cast<uint32_t>(bits)));
        } else {
            bits = static_cast<uint64_t>(ntohl(Load<uint32_t>(at))) << 32 | ntohl(Load<uint32_t>(at + 4));
        }
        at += 8;
        return true;
    }
    bool Opaque(unsigned char*, unsigned long) { return false; }  // texts and bytes are never raw
};

// ---------------------------------------------------------------------------------------------
// Values.

enum class Kind { Word, Short, UShort, Long, ULong, Float, Double, Decnum, Text, Bytes };

// Memory bytes of one value.
// Wire bytes of one value of a fixed-size kind.
constexpr unsigned long WireOf(Kind k) { return k == Kind::Double ? 8 : k == Kind::Decnum ? 16 : 4; }
// Wire bytes of one value of bytes at most: a text's longest form, a byte field's padded bytes.
constexpr unsigned long MostWire(Kind k, unsigned long bytes) {
    return k == Kind::Text ? 4 + Pad4(bytes) : k == Kind::Bytes ? Pad4(bytes) : WireOf(k);
}

constexpr unsigned long WidthOf(Kind k) {
    switch (k) {
        case Kind::Short:
        case Kind::UShort:
            return 2;
        case Kind::Long:
        case Kind::ULong:
            return sizeof(long);
        case Kind::Double:
            return 8;
        case Kind::Decnum:
            return 16;
        case Kind::Text:
        case Kind::Bytes:
            return 0;
        default:
            return 4;
    }
}

constexpr bool Opaque(Kind k) { return k == Kind::Text || k == Kind::Bytes; }

// The kind of a primitive field, false for those with no position.
QV_HOT bool KindOf(PrimitiveType t, Kind* k) {
    switch (t) {
        case TypeINT:
        case TypeUINT:
            *k = Kind::Word;
            return true;
        case TypeSHORT:
            *k = Kind::Short;
            return true;
        case TypeUSHORT:
            *k = Kind::UShort;
            return true;
        case TypeLONG:
            *k = Kind::Long;
            return true;
        case TypeULONG:
        case TypeDATE:
        case TypeTIME:
        case TypeTDATE:
        case TypeLTIME:
        case TypeLDATE:
        case TypeMTIME:
        case TypeDTIME:
            *k = Kind::ULong;
            return true;
        case TypeFLOAT:
            *k = Kind::Float;
            return true;
        case TypeDOUBLE:
            *k = Kind::Double;
            return true;
        case TypeDECNUM:
            *k = Kind::Decnum;
            return true;
        case TypeSTRING:
            *k = Kind::Text;
            return true;
        case TypeBYTE:
        case TypeCHAR:
        case TypeUCHAR:
        case TypeBOOLEAN:
            *k = Kind::Bytes;
            return true;
        default:
            return false;
    }
}

// The value check sees the same types on this path as on the plain encoder's, so that one object
// gets one verdict on both.
bool Checked(PrimitiveType t, bool isEnum) {
    return isEnum || t == TypeFLOAT || t == TypeDOUBLE || t == TypeLTIME || t == TypeLDATE || t == TypeMTIME;
}

QV_HOT bool IsZero(Kind k, const unsigned char* p, unsigned long bytes) {
    switch (k) {
        // 0.0 and -0.0 by their bits (all but the sign clear): no floating-point compare.
        case Kind::Float:
            return (Load<uint32_t>(p) << 1) == 0;
        case Kind::Double:
            return (Load<uint64_t>(p) << 1) == 0;
        case Kind::Text:
            return bytes == 0 || p[0] == 0;
        case Kind::Word:
            return Load<uint32_t>(p) == 0;
        case Kind::Short:
        case Kind::UShort:
            return Load<uint16_t>(p) == 0;
        case Kind::Long:
        case Kind::ULong:
            return Load<unsigned long>(p) == 0;
        default:
            for (unsigned long j = 0; j < bytes; ++j) {
                if (p[j] != 0) return false;
            }
            return true;
    }
}

// Whether a value differs from its earlier image (NaN always does; 0.0 equals -0.0).
QV_HOT bool Differs(Kind k, const unsigned char* p, const unsigned char* o, unsigned long bytes) {
    switch (k) {
        case Kind::Float: {
            const float a = Load<float>(p), b = Load<float>(o);
            return a != b || std::isnan(a) || std::isnan(b);
        }
        case Kind::Double: {
            const double a = Load<double>(p), b = Load<double>(o);
            return a != b || std::isnan(a) || std::isnan(b);
        }
        case Kind::Text:
            return std::strncmp(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(o), bytes) != 0;
        default:
            return std::memcmp(p, o, bytes) != 0;
    }
}

// Clears the bytes of a text field after its text. Out of line: folded into every value kind,
// the compiler would see the clear on paths where no text is coded.
[[gnu::noinline]] void ClearTail(unsigned char* field, unsigned long from, unsigned long to) {
    if (from < to) std::memset(field + from, 0, to - from);
}

// One value to or from the stream; bytes is the field's room for texts and byte fields.
template <bool Encode, template <bool> class S>
QV_HOT bool Code(S<Encode>& io, Kind k, unsigned char* p, unsigned long bytes) {
    uint32_t w = 0;
    switch (k) {
        case Kind::Word:
            if constexpr (Encode) w = Load<uint32_t>(p);
            if (!io.Word(w)) return false;
            if constexpr (!Encode) Store<uint32_t>(p, w);
            return true;
        case Kind::Short:
            if constexpr (Encode) w = static_cast<uint32_t>(static_cast<int32_t>(Load<int16_t>(p)));
            if (!io.Word(w)) return false;
            if constexpr (!Encode) Store<int16_t>(p, static_cast<int16_t>(w));
            return true;
        case Kind::UShort:
            if constexpr (Encode) w = Load<uint16_t>(p);
            if (!io.Word(w)) return false;
            if constexpr (!Encode) Store<uint16_t>(p, static_cast<uint16_t>(w));
            return true;
        case Kind::Long:
            if constexpr (Encode) {
                const long v = Load<long>(p);
                w = v < INT32_MIN || v > INT32_MAX ? 0xFFFFFFFFu : static_cast<uint32_t>(static_cast<int32_t>(v));
            }
            if (!io.Word(w)) return false;
            if constexpr (!Encode) Store<long>(p, static_cast<long>(static_cast<int32_t>(w)));
            return true;
        case Kind::ULong:
            if constexpr (Encode) {
                const unsigned long v = Load<unsigned long>(p);
                w = v > 0xFFFFFFFFUL ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
            }
            if (!io.Word(w)) return false;
            if constexpr (!Encode) Store<unsigned long>(p, w);
            return true;
        case Kind::Float:
            // By its bits: a NaN's payload and the sign of zero travel unchanged.
            if constexpr (Encode) w = Load<uint32_t>(p);
            if (!io.Word(w)) return false;
            if constexpr (!Encode) Store<uint32_t>(p, w);
            return true;
        case Kind::Double: {
            uint64_t b = 0;
            if constexpr (Encode) b = Load<uint64_t>(p);
            if (!io.Double(b)) return false;
            if constexpr (!Encode) Store<uint64_t>(p, b);
            return true;
        }
        case Kind::Decnum:
            for (int j = 0; j < 4; ++j) {
                if constexpr (Encode) w = Load<uint32_t>(p + 4 * j);
                if (!io.Word(w)) return false;
                if constexpr (!Encode) Store<uint32_t>(p + 4 * j, w);
            }
            return true;
        case Kind::Text:
            if constexpr (std::is_same_v<S<Encode>, Io<Encode>>) {
                // The usual short field moved whole, as the entity codec moves it.
                if (const unsigned form = qvsk::codec::TextForm(bytes)) {
                    if (unsigned char* room = io.Room(4 + Pad4(bytes))) {
                        const long pad = qvsk::codec::WholeText<Encode>(room, p, bytes, form);
                        if (pad >= 0) {
                            io.Skip(4 + static_cast<unsigned long>(pad));
                            return true;
                        }
                        if constexpr (!Encode) return false;  // longer than its field
                    }
                }
            }
            if constexpr (Encode) {
                w = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(p), bytes));
                return io.Word(w) && io.Opaque(p, w);
            } else {
                // A text longer than its field is refused; one exactly as long has no terminator.
                if (!io.Word(w) || w > bytes || !io.Opaque(p, w)) return false;
                ClearTail(p, w, bytes);
                return true;
            }
        case Kind::Bytes:
            return io.Opaque(p, bytes);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The walk.

enum class Form { Plain, Masked, Inc };

struct Walk {
    SkeletonPtr sk;
    Form form;
    unsigned char* base;  // the top-level entity: limit and key offsets count from here
    unsigned long limitOff;
    bool limitOn;
    bool byteCut;
    const unsigned char* mask;  // field mask, null: none
    unsigned long pos;          // mask position
    unsigned char* zm;          // zero mask (IncMask)
    unsigned long zpos;         // zero-mask position
    long zhigh;                 // encoding: highest set zero-mask position
    unsigned long zbits;        // decoding: zero-mask bits received
    SKField2NetCheckValueFun hook;
    // Incremental encoding: the earlier image (top level) and the key.
    const unsigned char* old;
    KeyPtr key;
    bool downloading;
    bool keyOnly;
    // Incremental decoding: the change mask and its count.
    unsigned char* fullMask;
    long* maskLen;
    bool stopped;
};

Walk NewWalk(SkeletonPtr sk, Form form, unsigned char* base, unsigned long limit, const unsigned char* mask) {
    // Member by member: a cleared whole costs a string store on every call.
    Walk w;
    w.sk = sk;
    w.form = form;
    w.base = base;
    w.limitOff = limit & 0xFFFFF;
    w.limitOn = limit != 0;
    w.byteCut = (limit & 0xF00000) != 0;
    w.mask = mask;
    w.pos = 0;
    w.zm = nullptr;
    w.zpos = 0;
    w.zhigh = -1;
    w.zbits = 0;
    w.hook = nullptr;
    w.old = nullptr;
    w.key = nullptr;
    w.downloading = false;
    w.keyOnly = false;
    w.fullMask = nullptr;
    w.maskLen = nullptr;
    w.stopped = false;
    return w;
}

// Whether a key segment starts at off (IsPartOfKey from the first segment, folded in).
QV_HOT bool InKey(const Walk& w, unsigned long off) {
    if (w.key == nullptr || w.key->Segs == nullptr) return false;
    for (unsigned long s = 0; s < w.key->NumSegs; ++s) {
        if (w.key->Segs[s].Offset == off) return true;
    }
    return false;
}

// A byte field of the key: one of its bytes is where a key segment starts.
bool BytesInKey(const Walk& w, unsigned long off, unsigned long bytes) {
    if (w.key == nullptr || w.key->Segs == nullptr) return false;
    for (unsigned long s = 0; s < w.key->NumSegs; ++s) {
        const unsigned long at = w.key->Segs[s].Offset;
        if (at >= off && at - off < bytes) return true;
    }
    return false;
}

// Whether the value at top-level offset off, of a field at fieldOff, belongs to the key: a byte
// field when a segment starts in it, any other when a segment starts at its field.
bool Keyed(const Walk& w, Kind k, unsigned long off, unsigned long fieldOff, unsigned long bytes) {
    return k == Kind::Bytes ? BytesInKey(w, off, bytes) : InKey(w, fieldOff);
}

// Whether an included value travels in the incremental form; keyed: it belongs to the key.
QV_HOT bool Travels(const Walk& w, Kind k, const unsigned char* p, unsigned long bytes, bool keyed) {
    const unsigned char* o = w.old + (p - w.base);
    if (keyed) return true;
    if (k == Kind::Bytes) return std::memcmp(p, o, bytes) != 0;
    return w.downloading || (!w.keyOnly && Differs(k, p, o, k == Kind::Text ? bytes : WidthOf(k)));
}

// One position: p the value, fieldOff the top-level offset of its field, bytes the room of a
// text or byte field.
template <bool Encode>
QV_HOT long Position(Io<Encode>& io, Walk& w, ObjPtr cls, const FieldDesc& f, bool isEnum, Kind k, unsigned char* p,
              unsigned long fieldOff, unsigned long bytes) {
    const bool excluded = w.mask != nullptr && w.pos < kFieldMaskBits && Bit(w.mask, w.pos);
    const unsigned long count = w.maskLen != nullptr ? static_cast<unsigned long>(*w.maskLen) : w.pos;
    ++w.pos;
    if (w.maskLen != nullptr) ++*w.maskLen;
    if (excluded) return 0;
    const unsigned long valueBytes = k == Kind::Text || k == Kind::Bytes ? bytes : WidthOf(k);
    if constexpr (Encode) {
        if (w.form != Form::Plain) {
            const bool travel =
                w.form == Form::Masked
                    ? !IsZero(k, p, valueBytes)
                    : Travels(w, k, p, valueBytes,
                              Keyed(w, k, static_cast<unsigned long>(p - w.base), fieldOff, valueBytes));
            const unsigned long z = w.zpos++;
            if (!travel) return 0;
            if (z >= kZeroMaskBits) return kFail;  // past what the header can carry
            SetBit(w.zm, z);
            w.zhigh = static_cast<long>(z);
        }
        if (w.hook != nullptr && Checked(f.PType, isEnum)) {
            if (int r = w.hook(cls->TypeID, cls->Type, cls->ObjName, f.FieldType, isEnum ? TypeNONE : f.PType,
                               f.FieldName, p)) {
                return r;
            }
        }
        return Code(io, k, p, bytes) ? 0 : kFail;
    } else {
        if (w.form != Form::Plain) {
            const unsigned long z = w.zpos++;
            if (z >= w.zbits || !Bit(w.zm, z)) return 0;
            if (w.form == Form::Inc && w.fullMask != nullptr && count < GC_CHANGE_MASK_BITS) {
                SetBit(w.fullMask, count);
            }
        }
        return Code(io, k, p, bytes) ? 0 : kFail;
    }
}

template <bool Encode>
long WalkClass(Io<Encode>& io, Walk& w, ObjPtr cls, unsigned char* a);

// Field i of cls for the element at a.
template <bool Encode>
long WalkField(Io<Encode>& io, Walk& w, ObjPtr cls, unsigned long i, unsigned char* a) {
    const FieldDesc& f = cls->Field[i];
    // A field that does not lie within its class would be coded outside the entity.
    if (f.Offset > cls->ObjSize || f.Len > cls->ObjSize - f.Offset) return kFail;
    unsigned char* const fp = a + f.Offset;
    const unsigned long fieldOff = static_cast<unsigned long>(fp - w.base);
    Kind k = Kind::Word;
    bool isEnum = false;
    if (f.PType == TypeNONE) {
        ObjPtr sub = SKFieldClass(w.sk, cls, i);
        if (sub == nullptr) return 0;
        if (sub->Type == EnumType) {
            isEnum = true;
        } else if (sub->Type == BagType) {
            return kFail;  // a bag's fields hold key identifiers, not offsets
        } else {
            if (f.NumElems == 0) return 0;
            const unsigned long step = f.Len / f.NumElems;
            if (sub->ObjSize > step) return kFail;
            for (unsigned long j = 0; j < f.NumElems; ++j) {
                if (long r = WalkClass(io, w, sub, fp + j * step)) return r;
                if (w.stopped) return 0;
            }
            return 0;
        }
    } else if (!KindOf(f.PType, &k)) {
        return 0;
    }
    if (k == Kind::Text || k == Kind::Bytes) {
        if (w.limitOn && fieldOff > w.limitOff) return 0;
        unsigned long bytes = f.Len;
        if (k == Kind::Bytes && w.limitOn && w.byteCut && fieldOff + bytes > w.limitOff) {
            bytes = w.limitOff - fieldOff;
        }
        return Position(io, w, cls, f, false, k, fp, fieldOff, bytes);
    }
    if (f.NumElems == 0) return 0;
    // Elements are as far apart as the dictionary lays them out, never closer than a value.
    const unsigned long step = f.Len / f.NumElems;
    if (step < WidthOf(k)) return kFail;
    for (unsigned long j = 0; j < f.NumElems; ++j) {
        if (w.limitOn && fieldOff + j * step > w.limitOff) break;
        if (long r = Position(io, w, cls, f, isEnum, k, fp + j * step, fieldOff, 0)) return r;
    }
    return 0;
}

template <bool Encode>
long WalkClass(Io<Encode>& io, Walk& w, ObjPtr cls, unsigned char* a) {
    if (cls->Field == nullptr) return 0;
    for (unsigned long i = 0; i < cls->NumFields; ++i) {
        if (!Encode && w.form != Form::Plain && w.zpos >= w.zbits) {
            w.stopped = true;  // every bit received has been walked
            return 0;
        }
        if (long r = WalkField(io, w, cls, i, a)) return r;
        if (w.stopped) return 0;
    }
    return 0;
}

// The class a walk starts from: a field's class through the holder's cache, or by name and id.
ObjPtr StartClass(SkeletonPtr sk, ObjPtr parent, unsigned long fieldIdx, char* msgId, long typeId) {
    if (parent != nullptr) {
        return parent->Field != nullptr && fieldIdx < parent->NumFields ? SKFieldClass(sk, parent, fieldIdx) : nullptr;
    }
    return SKFindObj(sk, msgId, typeId);
}

// A top-level walk: 1 for an enumeration, -1 for a bag.
template <bool Encode>
long Run(Io<Encode>& io, Walk& w, ObjPtr cls, unsigned char* entity) {
    if (cls == nullptr) return 0;
    if (cls->Type == EnumType) return 1;
    if (cls->Type == BagType) return kFail;
    return WalkClass(io, w, cls, entity);
}

// ---------------------------------------------------------------------------------------------
// A class flattened into runs of positions, for the top-level calls without a last-true limit:
// what the walk decides per field (kind, element size, nested classes, bounds) is decided once
// per class, and a call runs down the list with one dispatch on the value kind per run.

enum : uint8_t {
    kBroken = 1,  // a field the walk refuses: the call fails here
    kCheckedValue = 2,
    kEnumValue = 4,
};

// Where a decoder may stop (at field boundaries): before no element of a run, its first, or each.
enum class Starts : uint8_t { None, First, Each };

struct Slot {
    unsigned long off;   // of the first element, from the top-level entity
    unsigned long step;  // between elements
    uint32_t count;      // elements
    uint32_t bytes;      // bytes of a value; the field's room for texts and byte fields
    uint32_t meta;       // index of the first element's field in the metas
    Kind kind;
    uint8_t flags;
    Starts starts;
    uint16_t gap;  // positions a field mask excludes just before it (at most its 256 bits)
};

// The field of a position and its holder, for the value check.
struct Meta {
    const FieldDesc* f;
    ObjPtr cls;
    unsigned long fieldOff;  // of the field, from the top-level entity: what key segments name
};

// The test whether every value of an object travels, laid out with the flattened class: the
// numeric values compared sixteen bytes at a time, in blocks of one lane kind each with the bytes
// that hold values; the others (texts, byte fields, what no block holds) one by one.
// kFirst: the first byte of a text, which is empty when that byte is zero.
enum LaneKind : unsigned { kFirst, kLanes2, kLanes4, kLanes8, kSignless4, kSignless8, kLaneKinds };

struct Block {
    uint32_t off;   // of its sixteen bytes, from the top-level entity
    uint32_t care;  // bit i: byte i holds a value
};

struct Single {
    uint32_t off;
    uint32_t bytes;  // the value's bytes; the field's room for texts and byte fields
    Kind kind;
};

struct FullTest {
    std::vector<Block> blocks;
    uint32_t ends[kLaneKinds] = {};  // where the blocks of each lane kind end
    std::vector<Single> singles;
};

struct Flat {
    SkeletonPtr sk = nullptr;
    ObjPtr cls = nullptr;
    unsigned long generation = 0;
    std::vector<Slot> slots;
    std::vector<Meta> metas;
    unsigned long positions = 0;  // of the whole class; under a field mask, those it includes
    unsigned long walked = 0;     // of the whole class, excluded ones too
    unsigned long tail = 0;       // positions a field mask excludes after the last slot
    unsigned long mostWire = 0;   // wire bytes of all its values at most
    bool checked = false;         // a value the value check sees
    bool broken = false;          // a field the walk refuses
    // When every value travels, the values are the entity codec's wire of the class, value for
    // value (see SameWireAsEntity): such an object's values are coded by it. fullHead: the
    // header of such an object (count word, mask bytes, padding).
    bool entityWire = false;
    std::vector<unsigned char> fullHead;
    FullTest full;  // whether every value of an object travels
    // Per position, whether it belongs to the key keyOf (see Keyed): set for the key of a call.
    mutable KeyPtr keyOf = nullptr;
    mutable const SegmentDesc* keySegs = nullptr;  // its segments as noted
    mutable unsigned long keySegCount = 0;
    mutable std::vector<uint8_t> keyed;
    // Where the values are the entity codec's (entityWire, or a mask over such a class): one op
    // of that codec's per position, in zero-mask order, with its shortest wire, and room for the
    // ops of one decoding's values that travel (the flattened class is the thread's own).
    std::vector<qvsk::codec::Op> valueOps;
    std::vector<uint32_t> valueWire;
    mutable std::vector<qvsk::codec::Op> travelling;
};

struct FlatBuild {
    SkeletonPtr sk;
    Flat& out;
    bool start = true;
    bool broken = false;
    uint16_t gap = 0;  // excluded positions since the last one added: the next starts a slot

    void Add(unsigned long off, unsigned long bytes, Kind k, uint8_t flags, const FieldDesc* f, ObjPtr cls,
             unsigned long fieldOff) {
        const bool s = start;
        start = false;
        out.metas.push_back(Meta{f, cls, fieldOff});
        ++out.positions;
        out.mostWire += MostWire(k, bytes);
        out.checked = out.checked || (flags & kCheckedValue) != 0;
        if (!out.slots.empty()) {
            Slot& r = out.slots.back();
            const bool joins = gap == 0 && r.kind == k && r.flags == flags && r.bytes == bytes && off > r.off &&
                               r.count < UINT32_MAX;
            const unsigned long step = r.count == 1 ? off - r.off : r.step;
            const bool lined = joins && off == r.off + r.count * step;
            Starts next = r.starts;
            bool fits = lined;
            if (lined && r.count == 1) {
                fits = r.starts == Starts::First || !s;
                if (r.starts == Starts::First && s) next = Starts::Each;
            } else if (lined) {
                fits = (r.starts == Starts::Each) == s;
            }
            if (fits) {
                r.step = step;
                r.starts = next;
                ++r.count;
                return;
            }
        }
        out.slots.push_back(Slot{off, 0, 1, static_cast<uint32_t>(bytes), static_cast<uint32_t>(out.metas.size() - 1),
                                 k, flags, s ? Starts::First : Starts::None, gap});
        gap = 0;
    }
    void Break(const FieldDesc* f, ObjPtr cls) {
        start = true;
        out.metas.push_back(Meta{f, cls, 0});
        out.slots.push_back(Slot{0, 0, 1, 0, static_cast<uint32_t>(out.metas.size() - 1), Kind::Word, kBroken,
                                 Starts::First, 0});
        broken = true;
        out.broken = true;
    }

    // The positions of cls at top-level offset at, in the walk's order (WalkField's decisions).
    void Class(ObjPtr cls, unsigned long at) {
        if (cls->Field == nullptr) return;
        for (unsigned long i = 0; i < cls->NumFields && !broken; ++i) {
            start = true;
            const FieldDesc& f = cls->Field[i];
            if (f.Offset > cls->ObjSize || f.Len > cls->ObjSize - f.Offset) return Break(&f, cls);
            const unsigned long fo = at + f.Offset;
            Kind k = Kind::Word;
            bool isEnum = false;
            if (f.PType == TypeNONE) {
                ObjPtr sub = SKFieldClass(sk, cls, i);
                if (sub == nullptr) continue;
                if (sub->Type == EnumType) {
                    isEnum = true;
                } else if (sub->Type == BagType) {
                    return Break(&f, cls);
                } else {
                    if (f.NumElems == 0) continue;
                    const unsigned long step = f.Len / f.NumElems;
                    if (sub->ObjSize > step) return Break(&f, cls);
                    for (unsigned long j = 0; j < f.NumElems && !broken; ++j) Class(sub, fo + j * step);
                    continue;
                }
            } else if (!KindOf(f.PType, &k)) {
                continue;
            }
            const uint8_t flags =
                static_cast<uint8_t>((Checked(f.PType, isEnum) ? kCheckedValue : 0) | (isEnum ? kEnumValue : 0));
            if (k == Kind::Text || k == Kind::Bytes) {
                if (f.Len > UINT32_MAX) return Break(&f, cls);
                Add(fo, f.Len, k, flags, &f, cls, fo);
                continue;
            }
            if (f.NumElems == 0) continue;
            const unsigned long step = f.Len / f.NumElems;
            if (step < WidthOf(k)) return Break(&f, cls);
            for (unsigned long j = 0; j < f.NumElems; ++j) Add(fo + j * step, WidthOf(k), k, flags, &f, cls, fo);
        }
    }
};

// One value as a wire item: where it lies, how it travels (an entity codec op kind), and the
// field's room for texts and byte fields.
struct WireItem {
    unsigned long off;
    qvsk::codec::OpKind kind;
    unsigned long n;
    bool operator==(const WireItem&) const = default;
};

// The entity codec's op kind of a value kind: a DECNUM travels as four words, a FLOAT by its bits
// as one.
constexpr qvsk::codec::OpKind OpOf(Kind k) {
    using qvsk::codec::OpKind;
    constexpr OpKind kOpOf[] = {OpKind::U32, OpKind::S16, OpKind::U16, OpKind::Long, OpKind::ULong,
                                OpKind::U32, OpKind::F64, OpKind::U32, OpKind::Str, OpKind::Bytes};
    static_assert(std::size(kOpOf) == static_cast<size_t>(Kind::Bytes) + 1);
    return kOpOf[static_cast<size_t>(k)];
}

// The wire items of the flattened class, in wire order, when every value travels.
void ItemsOf(const Flat& t, std::vector<WireItem>& out) {
    using qvsk::codec::OpKind;
    for (const Slot& s : t.slots) {
        const OpKind op = OpOf(s.kind);
        const bool opaque = s.kind == Kind::Text || s.kind == Kind::Bytes;
        for (uint32_t j = 0; j < s.count; ++j) {
            const unsigned long off = s.off + j * s.step;
            const unsigned long words = s.kind == Kind::Decnum ? 4 : 1;
            for (unsigned long w = 0; w < words; ++w) out.push_back({off + 4 * w, op, opaque ? s.bytes : 1});
        }
    }
}

// The wire items of the entity codec's plan, in wire order.
void ItemsOf(const qvsk::codec::Plan& p, std::vector<WireItem>& out) {
    using qvsk::codec::OpKind;
    const auto value = [&](unsigned kind, unsigned long off, unsigned long n) {
        const unsigned long step = kind == unsigned(OpKind::S16) || kind == unsigned(OpKind::U16) ? 2
                                   : kind == unsigned(OpKind::U32)                                ? 4
                                   : kind == unsigned(OpKind::F64)                                ? 8
                                                                                                  : sizeof(long);
        for (unsigned long j = 0; j < n; ++j) out.push_back({off + j * step, static_cast<OpKind>(kind), 1});
    };
    const unsigned single = static_cast<unsigned>(OpKind::U32x1), pairs = static_cast<unsigned>(OpKind::Pairs);
    const qvsk::codec::Op* const ops = p.Ops();
    for (const qvsk::codec::Segment* g = p.Segs(); g != p.SegsEnd(); ++g) {
        for (uint32_t i = g->opBegin; i < g->opEnd; ++i) {
            const qvsk::codec::Op& op = ops[i];
            const unsigned k = static_cast<unsigned>(op.kind);
            if (k >= pairs) {  // two single values, the second at the next op
                if (i + 1 >= g->opEnd) return out.clear();
                value((k - pairs) / qvsk::codec::kSingles, op.off, 1);
                value((k - pairs) % qvsk::codec::kSingles, ops[++i].off, 1);
            } else if (op.kind == OpKind::Str) {
                out.push_back({op.off, OpKind::Str, op.n});
            } else if (op.kind == OpKind::Bytes || op.kind == OpKind::Fixed) {
                out.push_back({op.off, OpKind::Bytes, op.n});
            } else if (k >= single && op.kind < OpKind::End) {
                value(k - single, op.off, 1);
            } else if (op.kind < OpKind::Str) {
                value(k, op.off, op.n);
            }
        }
    }
}

// Whether an object of the class whose every value travels carries, after its header, exactly
// the entity codec's wire of the class: the same values, in the same order, in the same forms.
bool SameWireAsEntity(const Flat& t, SkeletonPtr sk, ObjPtr cls) {
    const qvsk::codec::Plan* plan = qvsk::codec::PlanFor(sk, cls);
    if (plan == nullptr) return false;
    std::vector<WireItem> mine, entity;
    ItemsOf(t, mine);
    ItemsOf(*plan, entity);
    return !mine.empty() && mine == entity;
}

// The header of an object whose every value of a flattened class travels.
void FullHeader(Flat& e) {
    const unsigned long n = (e.positions + 7) / 8;
    e.fullHead.assign(4 + Pad4(n), 0);
    Store<uint32_t>(e.fullHead.data(), htonl(static_cast<uint32_t>(n)));
    std::memset(e.fullHead.data() + 4, 0xFF, n);
    if (const unsigned long rest = e.positions % 8) e.fullHead[4 + n - 1] = static_cast<unsigned char>((1u << rest) - 1);
}

// The lane kind of a value kind (texts of bytes of room), kLaneKinds for those tested one by one.
constexpr unsigned LaneOf(Kind k, unsigned long bytes) {
    switch (k) {
        case Kind::Text:
            return bytes != 0 ? kFirst : kLaneKinds;
        case Kind::Short:
        case Kind::UShort:
            return kLanes2;
        case Kind::Word:
            return kLanes4;
        case Kind::Float:
            return kSignless4;
        case Kind::Long:
        case Kind::ULong:
            return sizeof(long) == 8 ? kLanes8 : kLanes4;
        case Kind::Double:
            return kSignless8;
        default:
            return kLaneKinds;
    }
}

constexpr unsigned long LaneBytes(unsigned lane) {
    return lane == kFirst ? 1 : lane == kLanes2 ? 2 : lane == kLanes4 || lane == kSignless4 ? 4 : 8;
}

// Lays out e.full for an entity of size bytes.
void BuildFullTest(Flat& e, unsigned long size) {
    FullTest& t = e.full;
    t.blocks.clear();
    t.singles.clear();
    std::vector<std::pair<unsigned long, Kind>> lanes[kLaneKinds];
    for (const Slot& s : e.slots) {
        for (uint32_t j = 0; j < s.count; ++j) {
            const unsigned long off = s.off + j * s.step;
            unsigned lane = LaneOf(s.kind, s.bytes);
#if !defined(__SSE2__)
            lane = kLaneKinds;
#endif
            if (lane != kLaneKinds && size >= 16) {
                lanes[lane].emplace_back(off, s.kind);
            } else {
                const bool opaque = s.kind == Kind::Text || s.kind == Kind::Bytes;
                t.singles.push_back(
                    Single{static_cast<uint32_t>(off), static_cast<uint32_t>(opaque ? s.bytes : WidthOf(s.kind)), s.kind});
            }
        }
    }
    for (unsigned lane = 0; lane < kLaneKinds; ++lane) {
        const unsigned long width = LaneBytes(lane);
        const uint32_t value = (1u << width) - 1;
        std::vector<std::pair<unsigned long, Kind>>& offs = lanes[lane];
        std::sort(offs.begin(), offs.end());
        bool open = false;
        Block cur{};
        for (const auto& [off, kind] : offs) {
            // A value joins the open block where it lies within it on a lane boundary.
            if (open && off + width <= cur.off + 16UL && (off - cur.off) % width == 0) {
                cur.care |= value << (off - cur.off);
                continue;
            }
            if (open) t.blocks.push_back(cur);
            // A block starts at its first value, or as much earlier, by whole lanes, as keeps it
            // within the entity.
            const unsigned long over = off + 16 > size ? (off + 16 - size + width - 1) / width * width : 0;
            open = over <= off;
            if (open) {
                cur = Block{static_cast<uint32_t>(off - over), value << over};
            } else {
                t.singles.push_back(Single{static_cast<uint32_t>(off), static_cast<uint32_t>(width), kind});
            }
        }
        if (open) t.blocks.push_back(cur);
        t.ends[lane] = static_cast<uint32_t>(t.blocks.size());
    }
}

// The entity codec's op of one value at off of a run s, with its shortest wire (a text empty).
qvsk::codec::Op ValueOp(const Slot& s, unsigned long off, unsigned long* wire) {
    using qvsk::codec::Op;
    using qvsk::codec::OpKind;
    switch (s.kind) {
        case Kind::Text:
            *wire = 4;
            return Op{static_cast<uint32_t>(off), static_cast<uint16_t>(s.bytes), OpKind::Str,
                      qvsk::codec::TextForm(s.bytes)};
        case Kind::Bytes: {
            *wire = Pad4(s.bytes);
            const bool fixed = s.bytes >= 8 && s.bytes <= 16 && s.bytes % 4 == 0;
            return Op{static_cast<uint32_t>(off), static_cast<uint16_t>(s.bytes), fixed ? OpKind::Fixed : OpKind::Bytes, 0};
        }
        case Kind::Decnum:  // four words
            *wire = 16;
            return Op{static_cast<uint32_t>(off), 4, OpKind::U32, 0};
        default:
            *wire = WireOf(s.kind);
            return Op{static_cast<uint32_t>(off), 1,
                      static_cast<OpKind>(static_cast<unsigned>(OpOf(s.kind)) + qvsk::codec::kSingle), 0};
    }
}

// Whether every value of t fits an op (offsets and sizes within the op's fields).
bool FitsOps(const Flat& t) {
    for (const Slot& s : t.slots) {
        if (s.off + static_cast<unsigned long>(s.count) * s.step > UINT32_MAX || s.bytes > 0xFFFF) return false;
    }
    return true;
}

// One op per position of t, in zero-mask order, into t.valueOps, with room for the travelling ones.
void ValueOps(Flat& t) {
    t.valueOps.clear();
    t.valueWire.clear();
    t.travelling.clear();
    if (!FitsOps(t)) return;
    for (const Slot& s : t.slots) {
        for (uint32_t j = 0; j < s.count; ++j) {
            unsigned long wire = 0;
            t.valueOps.push_back(ValueOp(s, s.off + j * s.step, &wire));
            t.valueWire.push_back(static_cast<uint32_t>(wire));
        }
    }
    t.travelling.resize(t.valueOps.size() + 1);
}

// Empties a kept flattened class for another class, keeping its memory.
void Clear(Flat& e) {
    e.slots.clear();
    e.metas.clear();
    e.positions = 0;
    e.mostWire = 0;
    e.checked = false;
    e.broken = false;
}

// The flattened classes kept by the thread (each keyed by dictionary, class and the classes'
// generation, so a changed or released class is never served), and the last one served, asked
// first: a class is usually coded many times in a row. The shortcut lives in the object it points
// into: on Windows that object belongs to the running fibre, which may move to another thread or
// be deleted from one, where a thread's own variable would keep naming it.
struct KeptFlats {
    static constexpr unsigned kKept = 8;
    Flat e[kKept];
    unsigned next = 0;
    const Flat* last = nullptr;  // an entry of e, checked by its own key
    bool gone = false;
    // A codec call at the thread's very end finds no entry of these.
    ~KeptFlats() {
        last = nullptr;
        gone = true;
    }
};

// The flattened class from kept, built into its oldest entry when not there; null when memory
// runs out.
[[gnu::noinline]] const Flat* KeptFlat(KeptFlats& kept, SkeletonPtr sk, ObjPtr cls, unsigned long gen) {
    if (kept.gone) return nullptr;
    for (const Flat& e : kept.e) {
        if (e.cls == cls && e.sk == sk && e.generation == gen) return &e;
    }
    Flat& e = kept.e[kept.next++ % KeptFlats::kKept];
    e.cls = nullptr;  // unkeyed while it is rebuilt, for the shortcut too
    try {
        Clear(e);
        FlatBuild b{sk, e};
        b.Class(cls, 0);
        e.walked = e.positions;
        e.tail = 0;
        e.entityWire = !e.broken && e.positions <= kZeroMaskBits && SameWireAsEntity(e, sk, cls);
        e.keyOf = nullptr;
        e.keyed.assign(e.metas.size(), 0);
        e.fullHead.clear();
        e.valueOps.clear();
        e.valueWire.clear();
        if (e.entityWire) {
            FullHeader(e);
            BuildFullTest(e, cls->ObjSize);
            ValueOps(e);
        }
    } catch (...) {
        return nullptr;
    }
    e.sk = sk;
    e.cls = cls;
    e.generation = gen;
    return &e;
}

QV_HOT const Flat* FlatFor(SkeletonPtr sk, ObjPtr cls) {
    KeptFlats* const kept = qvthread::ThreadOwn<KeptFlats>();
    if (kept == nullptr) [[unlikely]]
        return nullptr;
    const unsigned long gen = qvsk::ClassesGeneration();
    const Flat* const last = kept->last;
    if (last != nullptr && last->cls == cls && last->sk == sk && last->generation == gen) [[likely]]
        return last;
    const Flat* const flat = KeptFlat(*kept, sk, cls, gen);
    if (flat != nullptr) kept->last = flat;
    return flat;
}

// ---------------------------------------------------------------------------------------------
// A flattened class under a field mask: the runs hold only the positions the mask includes, the
// excluded ones counted as gaps before a run, so that a call with that mask codes runs as one
// without a mask does. Subscriptions keep their mask, so a thread meets few (class, mask) pairs.

struct MaskedFlat {
    SkeletonPtr sk = nullptr;
    ObjPtr cls = nullptr;
    unsigned long generation = 0;
    // The mask's words that cover positions of the class (as loaded from memory), and of each
    // the bits that do: masks are 32 bytes, so a word past the class's last position is read but
    // never past the mask.
    uint64_t mask[kFieldMaskBits / 64] = {};
    uint64_t covers[kFieldMaskBits / 64] = {};
    unsigned long maskWords = 0;
    bool excludes = false;                        // false: the mask leaves every position in
    Flat flat;
    // The included values as the entity codec's one-pass ops, ended by End, for a wire that carries
    // them all; empty where the class's values are not coded as that codec codes them.
    std::vector<qvsk::codec::Op> ops;
    unsigned long minWire = 0;  // of the ops, every text empty
    // The zero-mask bits of every included position: whole words of four bytes, then the bits of
    // the last word (as read on a little-endian machine; 0: none).
    uint32_t wholeWords = 0;
    uint32_t lastWant = 0;
    // What the incremental decoder reports of a masked wire under this mask, which follows from
    // the wire's zero mask alone (see Changes): the mask position of each included position, in
    // zero-mask order; per count of zero-mask bits received (0 to the included positions), the
    // positions walked before the walk stops (at the first field start where every bit received
    // has been walked); and the change-mask bits of every included position. Empty where the
    // walk refuses a field of the class.
    std::vector<uint32_t> changeAt;
    std::vector<uint32_t> stopAt;
    unsigned char changeAll[GC_CHANGE_MASK_BITS / 8] = {};
    uint32_t changeWords = 0;  // the words of eight bytes of changeAll that hold its bits
    uint32_t allStop = 0;      // stopAt of every included position received: a wire that carries all
};

QV_HOT bool SameMask(const MaskedFlat& e, const unsigned char* mask) {
    for (unsigned long j = 0; j < e.maskWords; ++j) {
        if ((Load<uint64_t>(mask + 8 * j) & e.covers[j]) != e.mask[j]) return false;
    }
    return true;
}

// e's key: the words of mask that cover the first positions positions.
void NoteMask(MaskedFlat& e, const unsigned char* mask, unsigned long positions) {
    const unsigned long p = std::min(positions, kFieldMaskBits);
    unsigned char covers[kFieldMaskBits / 8] = {};
    std::memset(covers, 0xFF, p / 8);
    if (p % 8 != 0) covers[p / 8] = static_cast<unsigned char>((1u << (p % 8)) - 1);
    e.maskWords = (p + 63) / 64;
    for (unsigned long j = 0; j < e.maskWords; ++j) {
        e.covers[j] = Load<uint64_t>(covers + 8 * j);
        e.mask[j] = Load<uint64_t>(mask + 8 * j) & e.covers[j];
    }
}

// The ops of every included value of e.flat into e.ops, as the entity codec's plan builder lays
// them: runs of neighbouring values, single values, two single values in a row one pair.
void MaskedOps(MaskedFlat& e) {
    using qvsk::codec::Op;
    using qvsk::codec::OpKind;
    std::vector<Op>& ops = e.ops;
    const auto single = [](OpKind k) { return k >= OpKind::U32x1 && k < OpKind::End; };
    const auto index = [](OpKind k) { return static_cast<unsigned>(k) - static_cast<unsigned>(OpKind::U32x1); };
    if (!FitsOps(e.flat)) return;
    unsigned long wire = 0;
    for (const Slot& s : e.flat.slots) {
        for (uint32_t j = 0; j < s.count; ++j) {
            unsigned long w = 0;
            Op op = ValueOp(s, s.off + j * s.step, &w);
            wire += w;
            // A value right after the last of a run of its kind joins it.
            const OpKind run = single(op.kind) ? static_cast<OpKind>(static_cast<unsigned>(op.kind) - qvsk::codec::kSingle)
                                               : op.kind;
            if (!ops.empty() && run <= OpKind::F64 && (single(op.kind) || run == OpKind::U32)) {
                Op& last = ops.back();
                const OpKind lastRun = single(last.kind)
                                           ? static_cast<OpKind>(static_cast<unsigned>(last.kind) - qvsk::codec::kSingle)
                                           : last.kind;
                const unsigned long width = s.kind == Kind::Decnum ? 4 : WidthOf(s.kind);
                if (lastRun == run && last.off + last.n * width == op.off && last.n + op.n <= 0xFFFF) {
                    last.kind = run;
                    last.n = static_cast<uint16_t>(last.n + op.n);
                    continue;
                }
            }
            ops.push_back(op);
        }
    }
    for (Op& op : ops) {
        if (op.kind <= OpKind::F64 && op.n == 1) op.kind = static_cast<OpKind>(static_cast<unsigned>(op.kind) + qvsk::codec::kSingle);
    }
    qvsk::codec::MarkRoomAfter(ops.data(), ops.data() + ops.size());
    for (size_t i = 0; i + 1 < ops.size(); ++i) {
        if (!single(ops[i].kind) || !single(ops[i + 1].kind)) continue;
        ops[i].kind = static_cast<OpKind>(static_cast<unsigned>(OpKind::Pairs) +
                                          qvsk::codec::kSingles * index(ops[i].kind) + index(ops[i + 1].kind));
        ++i;
    }
    ops.push_back(Op{0, 0, OpKind::End, 0});
    e.minWire = wire;
}

// The change tables of e (see MaskedFlat) from the flattened class t under mask, as the walk
// numbers positions and stops: before a field, once every zero-mask bit received has been walked.
// false when memory runs out.
bool ChangeTables(MaskedFlat& e, const Flat& t, const unsigned char* mask) {
    e.changeAt.clear();
    e.stopAt.clear();
    std::memset(e.changeAll, 0, sizeof e.changeAll);
    e.changeWords = 0;
    if (t.broken || t.walked != t.positions) return true;
    try {
        e.changeAt.reserve(e.flat.positions);
        e.stopAt.reserve(e.flat.positions + 1);
        unsigned long p = 0;
        for (const Slot& s : t.slots) {
            for (uint32_t j = 0; j < s.count; ++j, ++p) {
                const bool fieldStart = j == 0 ? s.starts != Starts::None : s.starts == Starts::Each;
                // A walk that received as many bits as included so far stops here.
                while (fieldStart && e.stopAt.size() <= e.changeAt.size()) e.stopAt.push_back(static_cast<uint32_t>(p));
                if (p < kFieldMaskBits && Bit(mask, p)) continue;
                e.changeAt.push_back(static_cast<uint32_t>(p));
                if (p < GC_CHANGE_MASK_BITS) SetBit(e.changeAll, p);
            }
        }
        while (e.stopAt.size() <= e.changeAt.size()) e.stopAt.push_back(static_cast<uint32_t>(p));
        e.changeWords = static_cast<uint32_t>((std::min<unsigned long>(p, GC_CHANGE_MASK_BITS) + 63) / 64);
        e.allStop = e.stopAt[e.changeAt.size()];
    } catch (...) {
        return false;
    }
    if (e.changeAt.size() != e.flat.positions) {  // not as the masked class counts them: no tables
        e.changeAt.clear();
        e.stopAt.clear();
    }
    return true;
}

// e for the flattened class t under mask; false when memory runs out.
bool BuildMasked(MaskedFlat& e, const Flat& t, const unsigned char* mask) {
    Flat& m = e.flat;
    Clear(m);
    m.entityWire = false;
    m.keyOf = nullptr;
    e.ops.clear();
    e.minWire = 0;
    try {
        FlatBuild b{t.sk, m};
        unsigned long p = 0;
        for (const Slot& s : t.slots) {
            for (uint32_t j = 0; j < s.count; ++j, ++p) {
                if (p < kFieldMaskBits && Bit(mask, p)) {
                    ++b.gap;
                    continue;
                }
                b.start = j == 0 ? s.starts != Starts::None : s.starts == Starts::Each;
                const Meta& f = t.metas[s.meta + j];
                b.Add(s.off + j * s.step, s.bytes, s.kind, s.flags, f.f, f.cls, f.fieldOff);
            }
        }
        m.walked = t.positions;
        m.tail = b.gap;
        m.keyed.assign(m.metas.size(), 0);
        m.valueOps.clear();
        m.valueWire.clear();
        if (t.entityWire) {
            MaskedOps(e);
            ValueOps(m);
        }
    } catch (...) {
        return false;
    }
    if (!ChangeTables(e, t, mask)) return false;
    NoteMask(e, mask, t.positions);
    e.excludes = m.positions != t.positions;
    e.wholeWords = static_cast<uint32_t>(m.positions / 32);
    e.lastWant = m.positions % 32 != 0 ? (uint32_t{1} << (m.positions % 32)) - 1 : 0;
    return true;
}

// The masked classes kept by the thread, and the last one served, asked first (a subscription's
// updates come in a row), kept as KeptFlats keeps its own.
struct KeptMaskedFlats {
    static constexpr unsigned kKept = 8;
    MaskedFlat e[kKept];
    unsigned next = 0;
    const MaskedFlat* last = nullptr;  // an entry of e, checked by its own key
    bool gone = false;
    ~KeptMaskedFlats() {
        last = nullptr;
        gone = true;
    }
};

// The flattened class t under mask from kept, built into its oldest entry when not there; null
// when memory runs out.
[[gnu::noinline]] const MaskedFlat* KeptMasked(KeptMaskedFlats& kept, const Flat& t, const unsigned char* mask) {
    if (kept.gone) return nullptr;
    for (const MaskedFlat& e : kept.e) {
        if (e.cls == t.cls && e.sk == t.sk && e.generation == t.generation && SameMask(e, mask)) return &e;
    }
    MaskedFlat& e = kept.e[kept.next++ % KeptMaskedFlats::kKept];
    e.cls = nullptr;  // unkeyed while it is rebuilt, for the shortcut too
    if (!BuildMasked(e, t, mask)) return nullptr;
    e.sk = t.sk;
    e.cls = t.cls;
    e.generation = t.generation;
    return &e;
}

// The flattened class t (of this generation) under the field mask mask.
QV_HOT const MaskedFlat* MaskedFor(const Flat& t, const unsigned char* mask) {
    KeptMaskedFlats* const kept = qvthread::ThreadOwn<KeptMaskedFlats>();
    if (kept == nullptr) [[unlikely]]
        return nullptr;
    const MaskedFlat* const last = kept->last;
    if (last != nullptr && last->cls == t.cls && last->sk == t.sk && last->generation == t.generation &&
        SameMask(*last, mask)) [[likely]] {
        return last;
    }
    const MaskedFlat* const e = KeptMasked(*kept, t, mask);
    if (e != nullptr) kept->last = e;
    return e;
}

// The masked class this thread's last masked call ran, null when none.
QV_HOT const MaskedFlat* LastMasked() {
    const KeptMaskedFlats* const kept = qvthread::ThreadOwn<KeptMaskedFlats>();
    return kept != nullptr ? kept->last : nullptr;
}

// What a flattened walk carries from run to run: the walk's state copied out of it, so that the
// compiler keeps it in registers instead of reloading it after every value written (the values
// are written through byte pointers, which may alias anything that is not a local).
template <bool Encode>
struct FlatState {
    Io<Encode> io;
    unsigned char* base;
    const unsigned char* mask;
    unsigned char* zm;
    unsigned long zbits;
    unsigned long pos;
    unsigned long zpos;
    long zhigh;
    long r;  // the result once stopped or failed
};

// Zero-mask bits a chunk at a time: at most this many, so that a chunk shifted by its place in a
// byte still fits one 64-bit word.
constexpr uint32_t kChunkBits = 56;

// n bits (1..kChunkBits) of m from bit at, the first in bit 0. Reads only the bytes they lie in.
QV_HOT uint64_t GetBits(const unsigned char* m, unsigned long at, uint32_t n) {
    const unsigned char* p = m + (at >> 3);
    const unsigned shift = at & 7;
    const unsigned bytes = (shift + n + 7) >> 3;
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return (v >> shift) & ((uint64_t{1} << n) - 1);
}

// GetBits from a mask with 8 bytes of slack past its last byte: one word, no loop.
QV_HOT uint64_t GetBitsWide(const unsigned char* m, unsigned long at, uint32_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        return (Load<uint64_t>(m + (at >> 3)) >> (at & 7)) & ((uint64_t{1} << n) - 1);
    } else {
        return GetBits(m, at, n);
    }
}

// The bits set in v, without the library call a processor without a count instruction needs.
QV_HOT unsigned long Ones(uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555ULL);
    v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<unsigned long>((v * 0x0101010101010101ULL) >> 56);
}

// Sets the bits of a chunk (below 2^kChunkBits) in m from bit at. Writes only bytes that gain a bit.
QV_HOT void OrBits(unsigned char* m, unsigned long at, uint64_t bits) {
    unsigned char* p = m + (at >> 3);
    for (uint64_t v = bits << (at & 7); v != 0; v >>= 8, ++p) *p = static_cast<unsigned char>(*p | v);
}

// A lambda folded into its caller as QV_HOT folds a function.
#define QV_INLINE __attribute__((always_inline))

// fn(std::integral_constant<Kind, k>{}): the code of a run's kind chosen once for the run.
template <class Fn>
QV_HOT decltype(auto) OnKind(Kind k, Fn&& fn) {
    switch (k) {
        case Kind::Word: return fn(std::integral_constant<Kind, Kind::Word>{});
        case Kind::Short: return fn(std::integral_constant<Kind, Kind::Short>{});
        case Kind::UShort: return fn(std::integral_constant<Kind, Kind::UShort>{});
        case Kind::Long: return fn(std::integral_constant<Kind, Kind::Long>{});
        case Kind::ULong: return fn(std::integral_constant<Kind, Kind::ULong>{});
        case Kind::Float: return fn(std::integral_constant<Kind, Kind::Float>{});
        case Kind::Double: return fn(std::integral_constant<Kind, Kind::Double>{});
        case Kind::Decnum: return fn(std::integral_constant<Kind, Kind::Decnum>{});
        case Kind::Text: return fn(std::integral_constant<Kind, Kind::Text>{});
        case Kind::Bytes: break;
    }
    return fn(std::integral_constant<Kind, Kind::Bytes>{});
}

#if defined(__SSE2__)
// Whether a block from b to e at base holds a zero value of the lane kind (a float's sign left
// out).
template <unsigned Lane>
QV_HOT bool ZeroIn(const Block* b, const Block* e, const unsigned char* base) {
    const __m128i zero = _mm_setzero_si128();
    for (; b != e; ++b) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + b->off));
        if constexpr (Lane == kSignless4) v = _mm_slli_epi32(v, 1);
        if constexpr (Lane == kSignless8) v = _mm_slli_epi64(v, 1);
        __m128i eq = Lane == kFirst    ? _mm_cmpeq_epi8(v, zero)
                     : Lane == kLanes2 ? _mm_cmpeq_epi16(v, zero)
                                       : _mm_cmpeq_epi32(v, zero);
        if constexpr (LaneBytes(Lane) == 8) eq = _mm_and_si128(eq, _mm_shuffle_epi32(eq, _MM_SHUFFLE(2, 3, 0, 1)));
        if ((static_cast<unsigned>(_mm_movemask_epi8(eq)) & b->care) != 0) return true;
    }
    return false;
}
#endif

// Whether some value of the flattened class at base would not travel in the masked form.
QV_HOT bool AnyZero(const Flat& t, const unsigned char* base) {
    const FullTest& f = t.full;
#if defined(__SSE2__)
    const Block* const b = f.blocks.data();
    if (ZeroIn<kFirst>(b, b + f.ends[kFirst], base) ||
        ZeroIn<kLanes2>(b + f.ends[kFirst], b + f.ends[kLanes2], base) ||
        ZeroIn<kLanes4>(b + f.ends[kLanes2], b + f.ends[kLanes4], base) ||
        ZeroIn<kLanes8>(b + f.ends[kLanes4], b + f.ends[kLanes8], base) ||
        ZeroIn<kSignless4>(b + f.ends[kLanes8], b + f.ends[kSignless4], base) ||
        ZeroIn<kSignless8>(b + f.ends[kSignless4], b + f.ends[kSignless8], base)) {
        return true;
    }
#endif
    for (const Single& s : f.singles) {
        if (IsZero(s.kind, base + s.off, s.bytes)) return true;
    }
    return false;
}

// One text or byte field (room cap) to or from a stretch checked for its longest form. The wire
// bytes it took, -1 for a received text longer than its field.
template <bool Encode, Kind K>
QV_HOT long RawOpaque(unsigned char* at, unsigned char* v, unsigned long cap) {
    if constexpr (K == Kind::Bytes) {
        const unsigned long padded = Pad4(cap);
        if constexpr (Encode) {
            if (padded != cap) Store<uint32_t>(at + padded - 4, 0);
            qvsk::codec::CopyBytes(at, v, cap);
        } else {
            qvsk::codec::CopyBytes(v, at, cap);
        }
        return static_cast<long>(padded);
    } else {
        if (const unsigned form = qvsk::codec::TextForm(cap)) {
            const long pad = qvsk::codec::WholeText<Encode>(at, v, cap, form);
            return pad < 0 ? kFail : 4 + pad;
        }
        if constexpr (Encode) {
            const unsigned long len = strnlen(reinterpret_cast<const char*>(v), cap), padded = Pad4(len);
            Store<uint32_t>(at, htonl(static_cast<uint32_t>(len)));
            if (padded != len) Store<uint32_t>(at + padded, 0);
            qvsk::codec::CopyBytes(at + 4, v, len);
            return static_cast<long>(4 + padded);
        } else {
            const unsigned long len = ntohl(Load<uint32_t>(at));
            if (len > cap) return kFail;  // longer than its field
            qvsk::codec::CopyBytes(v, at + 4, len);
            ClearTail(v, len, cap);
            return static_cast<long>(4 + Pad4(len));
        }
    }
}

// OrBits into a mask with 8 bytes of slack past its last byte: one word, no loop.
QV_HOT void OrBitsWide(unsigned char* m, unsigned long at, uint64_t bits) {
    if constexpr (std::endian::native == std::endian::little) {
        unsigned char* const p = m + (at >> 3);
        Store<uint64_t>(p, Load<uint64_t>(p) | bits << (at & 7));
    } else {
        OrBits(m, at, bits);
    }
}

// The zero-mask bits of a chunk encoded at zpos: set, and the highest kept in zhigh.
QV_HOT void NoteBits(unsigned char* zm, unsigned long zpos, uint64_t bits, long& zhigh) {
    if (bits == 0) return;
    OrBitsWide(zm, zpos, bits);
    zhigh = static_cast<long>(zpos + 63 - static_cast<unsigned>(__builtin_clzll(bits)));
}

// One chunk of values of kind K encoded at at, which has room for their longest forms: the
// chunk's zero-mask bits.
template <Kind K>
QV_HOT uint64_t LeanChunk(unsigned char*& at, unsigned char* v, unsigned long step, unsigned long cap, uint32_t chunk) {
    uint64_t bits = 0;
    if constexpr (Opaque(K)) {
        for (uint32_t n = 0; n < chunk; ++n, v += step) {
            if (IsZero(K, v, cap)) continue;
            at += RawOpaque<true, K>(at, v, cap);
            bits |= uint64_t{1} << n;
        }
    } else {
        // Every value is written and the place moves on only past those that travel, so the
        // loop has no branch on the values.
        RawIo<true> raw{at};
        for (uint32_t n = 0; n < chunk; ++n, v += step) {
            const bool travels = !IsZero(K, v, cap);
            unsigned char* const before = raw.at;
            Code(raw, K, v, cap);
            raw.at = travels ? raw.at : before;
            bits |= static_cast<uint64_t>(travels) << n;
        }
        at = raw.at;
    }
    return bits;
}

// One chunk of values of kind K decoded from at, whose room was checked for them; bits: those
// that travel. false: a text longer than its field.
template <Kind K>
QV_HOT bool LeanDecodeChunk(unsigned char*& at, unsigned char* v, unsigned long step, unsigned long cap,
                            uint64_t bits, bool whole, uint32_t chunk) {
    if constexpr (Opaque(K)) {
        (void)whole;
        (void)chunk;
        for (uint64_t b = bits; b != 0; b &= b - 1) {
            const long used = RawOpaque<false, K>(at, v + __builtin_ctzll(b) * step, cap);
            if (used < 0) return false;
            at += used;
        }
    } else {
        RawIo<false> raw{at};
        if (whole) {
            for (uint32_t n = 0; n < chunk; ++n, v += step) Code(raw, K, v, cap);
        } else {
            for (uint64_t b = bits; b != 0; b &= b - 1) Code(raw, K, v + __builtin_ctzll(b) * step, cap);
        }
        at = raw.at;
    }
    return true;
}

// One chunk of a run on the unchecked path (no field mask, no value check, its zero-mask bits
// within the mask). 1 done; 0 no room in the stream for its longest form, nothing done; -1 a
// received text longer than its field.
template <bool Encode, Form F, Kind K>
QV_HOT int FlatChunk(Walk& w, const Slot& s, FlatState<Encode>& st, unsigned char* v, uint32_t chunk) {
    const unsigned long most = MostWire(K, s.bytes);
    if constexpr (Encode) {
        unsigned char* const room = st.io.Room(chunk * most);
        if (room == nullptr) return 0;
        unsigned char* at = room;
        NoteBits(st.zm, st.zpos, LeanChunk<K>(at, v, s.step, s.bytes, chunk), st.zhigh);
        st.io.Skip(static_cast<unsigned long>(at - room));
    } else {
        const uint64_t bits = GetBitsWide(st.zm, st.zpos, chunk);
        const bool whole = bits == (uint64_t{1} << chunk) - 1;
        unsigned char* const room = st.io.Room((whole ? chunk : Ones(bits)) * most);
        if (room == nullptr) return 0;
        unsigned char* at = room;
        if (!LeanDecodeChunk<K>(at, v, s.step, s.bytes, bits, whole, chunk)) return -1;
        if constexpr (F == Form::Inc) {
            const unsigned long count = w.maskLen != nullptr ? static_cast<unsigned long>(*w.maskLen) : st.pos;
            if (w.maskLen != nullptr) *w.maskLen += chunk;
            if (w.fullMask != nullptr && count < GC_CHANGE_MASK_BITS) {
                const unsigned long left = GC_CHANGE_MASK_BITS - count;
                OrBits(w.fullMask, count, left >= chunk ? bits : bits & ((uint64_t{1} << left) - 1));
            }
        }
        st.io.Skip(static_cast<unsigned long>(at - room));
    }
    st.pos += chunk;
    st.zpos += chunk;
    return 1;
}

// Position() over one run of a flattened class, its kind fixed. Fast: the call's conditions were
// found to hold for every run (no field mask, no value check, the zero mask covers the class).
// false: the walk ends (st.r).
template <bool Encode, Form F, Kind K, bool Fast>
QV_HOT bool FlatRun(Walk& w, const Flat& t, const Slot& s, FlatState<Encode>& st) {
    unsigned char* v = st.base + s.off;
    uint32_t first = 0;  // the first element the checked loop below still has to code
    // (The incremental encoder compares each value with its earlier image: no chunks there.)
    if constexpr ((F != Form::Plain || !Opaque(K)) && !(Encode && F == Form::Inc)) {
        // The usual run: no field mask, no check, every position within the zero mask. It cannot
        // stop, so it goes without the per-value tests, a chunk of positions at a time with the
        // chunk's zero-mask bits in one register.
        const bool plainRun =
            Fast || (st.mask == nullptr && (!Encode || w.hook == nullptr || (s.flags & kCheckedValue) == 0) &&
                     (F == Form::Plain || st.zpos + s.count <= (Encode ? kZeroMaskBits : st.zbits)));
        if (plainRun) {
            if constexpr (F == Form::Plain) {
                if (unsigned char* room = st.io.Room(s.count * WireOf(K))) {
                    RawIo<Encode> raw{room};
                    for (uint32_t n = 0; n < s.count; ++n, v += s.step) Code(raw, K, v, s.bytes);
                    st.io.Skip(static_cast<unsigned long>(raw.at - room));
                    st.pos += s.count;
                    return true;
                }
            } else {
                for (; first < s.count; first += kChunkBits) {
                    const uint32_t chunk = std::min<uint32_t>(kChunkBits, s.count - first);
                    const int done = FlatChunk<Encode, F, K>(w, s, st, v, chunk);
                    if (done == 0) break;  // the checked loop codes the rest, value by value
                    if (done < 0) {
                        st.r = kFail;
                        return false;
                    }
                    v += chunk * s.step;
                }
                if (first == s.count) return true;
            }
        }
    }
    for (uint32_t n = first; n < s.count; ++n, v += s.step) {
        if constexpr (!Encode && F != Form::Plain) {
            const bool boundary = n == 0 ? s.starts != Starts::None : s.starts == Starts::Each;
            if (boundary && st.zpos >= st.zbits) return false;  // every bit received walked
        }
        const unsigned long p = st.pos++;
        unsigned long count = p;
        if constexpr (!Encode && F == Form::Inc) {
            if (w.maskLen != nullptr) count = static_cast<unsigned long>((*w.maskLen)++);
        }
        if (st.mask != nullptr && p < kFieldMaskBits && Bit(st.mask, p)) continue;
        if constexpr (Encode) {
            if constexpr (F != Form::Plain) {
                const unsigned long z = st.zpos++;
                if constexpr (F == Form::Inc) {
                    if (!Travels(w, K, v, s.bytes, t.keyed[s.meta + n] != 0)) continue;
                } else {
                    if (IsZero(K, v, s.bytes)) continue;
                }
                if (z >= kZeroMaskBits) {  // past what the header can carry
                    st.r = kFail;
                    return false;
                }
                SetBit(st.zm, z);
                st.zhigh = static_cast<long>(z);
            }
            if (w.hook != nullptr && (s.flags & kCheckedValue) != 0) {
                const Meta& m = t.metas[s.meta + n];
                const bool isEnum = (s.flags & kEnumValue) != 0;
                if (int h = w.hook(m.cls->TypeID, m.cls->Type, m.cls->ObjName, m.f->FieldType,
                                   isEnum ? TypeNONE : m.f->PType, m.f->FieldName, v)) {
                    st.r = h;
                    return false;
                }
            }
        } else if constexpr (F != Form::Plain) {
            const unsigned long z = st.zpos++;
            if (z >= st.zbits || !Bit(st.zm, z)) continue;
            if constexpr (F == Form::Inc) {
                if (w.fullMask != nullptr && count < GC_CHANGE_MASK_BITS) SetBit(w.fullMask, count);
            }
        }
        if (!Code(st.io, K, v, s.bytes)) {
            st.r = kFail;
            return false;
        }
    }
    return true;
}

// The masked encoding of a whole class when the call's conditions hold for every run (as for
// FlatRun's Fast) and the stream has room for the longest form of every value: no run checks
// anything, and the walk's state stays in registers.
[[gnu::noinline]] void LeanEncode(FlatState<true>& st, const Flat& t, unsigned char* room) {
    unsigned char* at = room;
    unsigned char* const base = st.base;
    unsigned char* const zm = st.zm;
    unsigned long zpos = st.zpos;
    long zhigh = st.zhigh;
    const Slot* const end = t.slots.data() + t.slots.size();
    for (const Slot* s = t.slots.data(); s != end; ++s) {
        unsigned char* v = base + s->off;
        const unsigned long step = s->step, cap = s->bytes;
        const Kind kind = s->kind;
        for (uint32_t left = s->count; left != 0;) {
            const uint32_t chunk = std::min<uint32_t>(kChunkBits, left);
            const uint64_t bits =
                OnKind(kind, [&](auto k) QV_INLINE { return LeanChunk<k()>(at, v, step, cap, chunk); });
            NoteBits(zm, zpos, bits, zhigh);
            zpos += chunk;
            v += chunk * step;
            left -= chunk;
        }
    }
    st.io.Skip(static_cast<unsigned long>(at - room));
    st.pos += t.walked;
    st.zpos = zpos;
    st.zhigh = zhigh;
}

// The masked decoding of the runs of a class, as for FlatRun's Fast, while each run has at most
// one chunk and the source holds the longest form of its values that travel: the walk's state
// stays in registers. The index of the first run left to RunSlots; -1 for a text longer than its
// field (st.r set).
[[gnu::noinline]] long LeanDecode(FlatState<false>& st, const Flat& t) {
    unsigned char* const room = st.io.Room(0);
    if (room == nullptr) return 0;
    unsigned char* at = room;
    unsigned char* const end = room + (st.io.Left());
    unsigned char* const base = st.base;
    const unsigned char* const zm = st.zm;
    unsigned long zpos = st.zpos;
    const size_t runs = t.slots.size();
    size_t i = 0;
    for (; i < runs; ++i) {
        const Slot& s = t.slots[i];
        const uint32_t chunk = s.count;
        if (chunk > kChunkBits) break;
        const unsigned long cap = s.bytes;
        const unsigned long most = MostWire(s.kind, cap);
        const uint64_t bits = GetBitsWide(zm, zpos, chunk);
        const bool whole = bits == (uint64_t{1} << chunk) - 1;
        if ((whole ? chunk : Ones(bits)) * most > static_cast<unsigned long>(end - at)) break;
        unsigned char* const v = base + s.off;
        const bool ok =
            OnKind(s.kind, [&](auto k) QV_INLINE {
                return LeanDecodeChunk<k()>(at, v, s.step, cap, bits, whole, chunk);
            });
        if (!ok) {
            st.r = kFail;
            return -1;
        }
        zpos += chunk;
        st.pos += chunk;
    }
    st.io.Skip(static_cast<unsigned long>(at - room));
    st.zpos = zpos;
    return static_cast<long>(i);
}

// Positions a field mask excludes, walked past: counted, nothing coded.
template <bool Encode, Form F>
QV_HOT void Pass(Walk& w, FlatState<Encode>& st, unsigned long n) {
    st.pos += n;
    if constexpr (!Encode && F == Form::Inc) {
        if (w.maskLen != nullptr) *w.maskLen += static_cast<long>(n);
    }
}

// The runs of a flattened class from run from on, Fast as for FlatRun. Gapped: the class is
// under a field mask and the call counts positions (an incremental decoding: the change mask and
// its count); no other call reads the mask position once the mask has gone into the runs.
template <bool Encode, Form F, bool Fast, bool Gapped = false>
QV_HOT long RunSlots(Walk& w, const Flat& t, FlatState<Encode>& st, size_t from = 0) {
    for (size_t i = from; i < t.slots.size(); ++i) {
        const Slot& s = t.slots[i];
        if (!Fast && (s.flags & kBroken) != 0) {
            if (!Encode && F != Form::Plain && st.zpos >= st.zbits) return st.r;  // stopped before it
            st.r = kFail;
            return st.r;
        }
        if constexpr (Gapped) Pass<Encode, F>(w, st, s.gap);
        const bool more =
            OnKind(s.kind, [&](auto k) QV_INLINE { return FlatRun<Encode, F, k(), Fast>(w, t, s, st); });
        if (!more) return st.r;
    }
    if constexpr (Gapped) Pass<Encode, F>(w, st, t.tail);
    return st.r;
}

// Which positions of the flattened class belong to the walk's key, noted once per key.
void NoteKey(const Flat& t, const Walk& w) {
    for (const Slot& s : t.slots) {
        for (uint32_t n = 0; n < s.count; ++n) {
            const uint32_t at = s.meta + n;
            t.keyed[at] = Keyed(w, s.kind, s.off + n * s.step, t.metas[at].fieldOff, s.bytes);
        }
    }
    t.keyOf = w.key;
    t.keySegs = w.key != nullptr ? w.key->Segs : nullptr;
    t.keySegCount = w.key != nullptr ? w.key->NumSegs : 0;
}

// Out of line, one per form: folded into the entries, the forms share registers and spill.
template <bool Encode, Form F>
[[gnu::noinline]] long RunFlat(Io<Encode>& io, Walk& w, const Flat& t) {
    if constexpr (Encode && F == Form::Inc) {
        if (t.keyOf != w.key || (w.key != nullptr && (t.keySegs != w.key->Segs || t.keySegCount != w.key->NumSegs))) {
            NoteKey(t, w);
        }
    }
    FlatState<Encode> st{io, w.base, w.mask, w.zm, w.zbits, w.pos, w.zpos, w.zhigh, 0};
    // What every run would ask, asked once for the call.
    const bool fast = F != Form::Plain && !t.broken && w.mask == nullptr &&
                      (!Encode || w.hook == nullptr || !t.checked) &&
                      w.zpos + t.positions <= (Encode ? kZeroMaskBits : w.zbits);
    if constexpr (Encode && F == Form::Masked) {
        if (fast) {
            if (unsigned char* room = st.io.Room(t.mostWire)) {
                LeanEncode(st, t, room);
                io = st.io;
                w.pos = st.pos;
                w.zpos = st.zpos;
                w.zhigh = st.zhigh;
                return 0;
            }
        }
    }
    if constexpr (!Encode && F == Form::Masked) {
        if (fast) {
            const long from = LeanDecode(st, t);
            if (from >= 0) RunSlots<Encode, F, true>(w, t, st, static_cast<size_t>(from));
            io = st.io;
            w.pos = st.pos;
            w.zpos = st.zpos;
            return st.r;
        }
    }
    if (!Encode && F == Form::Inc && t.walked != t.positions) {
        if (fast) {
            RunSlots<Encode, F, true, true>(w, t, st);
        } else {
            RunSlots<Encode, F, false, true>(w, t, st);
        }
    } else if (fast) {
        RunSlots<Encode, F, true>(w, t, st);
    } else {
        RunSlots<Encode, F, false>(w, t, st);
    }
    io = st.io;
    w.pos = st.pos;
    w.zpos = st.zpos;
    w.zhigh = st.zhigh;
    return st.r;
}

// The flattened class a top-level walk of a call runs down, null where the walk serves.
template <bool Encode>
const Flat* FlatOf(const Walk& w, ObjPtr cls) {
    if (cls == nullptr || cls->Type == EnumType || cls->Type == BagType || w.limitOn) return nullptr;
    return FlatFor(w.sk, cls);
}

// Whether bits 0 to n - 1 of m are all set; avail: the bytes readable at m (at least (n + 7) / 8).
QV_HOT bool AllSet(const unsigned char* m, unsigned long n, unsigned long avail) {
    unsigned long i = 0;
    for (; i + 64 <= n || (i < n && avail >= i / 8 + 8); i += 64) {
        const uint64_t want = n - i >= 64 ? ~uint64_t{0} : (uint64_t{1} << (n - i)) - 1;
        uint64_t got = Load<uint64_t>(m + i / 8);
        if constexpr (std::endian::native == std::endian::big) got = __builtin_bswap64(got);
        if ((got & want) != want) return false;
    }
    if (i >= n) return true;
    for (; i + 8 <= n; i += 8) {
        if (m[i / 8] != 0xFF) return false;
    }
    const unsigned rest = static_cast<unsigned>(n - i);
    const unsigned want = (1u << rest) - 1;
    return rest == 0 || (m[i / 8] & want) == want;
}

// A top-level walk of a call down the flattened class t.
template <bool Encode>
long RunForm(Io<Encode>& io, Walk& w, const Flat& t) {
    switch (w.form) {
        case Form::Plain:
            return RunFlat<Encode, Form::Plain>(io, w, t);
        case Form::Masked:
            return RunFlat<Encode, Form::Masked>(io, w, t);
        case Form::Inc:
            return RunFlat<Encode, Form::Inc>(io, w, t);
    }
    return kFail;
}

// Whether the wire at `at` (left bytes, null: none) holds the shortest wire minWire of ops that
// decode into the entity at base (size bytes), sharing no byte with it (the ops may read a run
// after writing its values).
QV_HOT bool OpsFit(const unsigned char* at, unsigned long left, const unsigned char* base, unsigned long size,
                   unsigned long minWire) {
    if (at == nullptr || left < minWire) return false;
    const auto s = reinterpret_cast<uintptr_t>(at), d = reinterpret_cast<uintptr_t>(base);
    return s < d ? d - s >= left : s - d >= size;
}

// The values of the entity at base (size bytes) decoded by the entity codec's one-pass ops from
// the wire at `at` (left bytes): the bytes decoded, or -1, nothing decided, where OpsFit refuses
// or a text does not fit or is refused (the runs then decode it, from the start, as the walk).
QV_HOT long OpsAt(unsigned char* at, unsigned long left, unsigned char* base, unsigned long size,
                  const qvsk::codec::Op* ops, unsigned long minWire) {
    if (!OpsFit(at, left, base, size, minWire)) return -1;
    return qvsk::codec::RunFast<false>(ops, at, left - minWire, base);
}

// The same from the stream's window: false, nothing decided, where OpsAt gives -1.
QV_HOT bool RunOps(Io<false>& io, const Walk& w, ObjPtr cls, const qvsk::codec::Op* ops, unsigned long minWire) {
    const long used = OpsAt(io.Room(minWire), io.Left(), w.base, cls->ObjSize, ops, minWire);
    if (used < 0) return false;
    io.Skip(static_cast<unsigned long>(used));
    return true;
}

// Whether a masked wire whose zero mask zm holds zbits bits carries every value of m. zm is read
// in whole words of four bytes: a zero mask's bytes, which its padding makes a multiple of four,
// or a decoder's zero-mask area.
QV_HOT bool CarriesAll(const MaskedFlat& m, const unsigned char* zm, unsigned long zbits) {
    if (zbits < m.flat.positions) return false;
    // The members read once, into locals: the loads below could otherwise alias them.
    const uint32_t want = m.lastWant;
    const unsigned char* at = zm;
    for (uint32_t j = m.wholeWords; j != 0; --j, at += 4) {
        if (Load<uint32_t>(at) != 0xFFFFFFFFu) return false;
    }
    if (want == 0) return true;
    uint32_t got = Load<uint32_t>(at);
    if constexpr (std::endian::native == std::endian::big) got = __builtin_bswap32(got);
    return (got & want) == want;
}

// A decoding whose wire carries every value the mask includes, by ops that copy runs of values
// without a test per value. false, nothing decided: the runs decode it.
QV_HOT bool DecodeByOps(Io<false>& io, Walk& w, const MaskedFlat& m) {
    if (m.ops.empty() || w.form == Form::Inc) return false;
    if (w.form == Form::Masked && (w.zpos != 0 || !CarriesAll(m, w.zm, w.zbits))) return false;
    if (!RunOps(io, w, m.cls, m.ops.data(), m.minWire)) return false;
    w.pos += m.flat.walked;
    w.zpos += m.flat.positions;
    return true;
}

// The ops of t's values whose zero-mask bits are set, of the first n bits of zm (a decoder's
// zero-mask area: words are read whole), gathered into t.travelling and ended there: their
// shortest wire.
QV_HOT unsigned long Gather(const Flat& t, const unsigned char* zm, unsigned long n) {
    using qvsk::codec::Op;
    const Op* const ops = t.valueOps.data();
    const uint32_t* const wires = t.valueWire.data();
    Op* out = t.travelling.data();
    unsigned long wire = 0;
    for (unsigned long at = 0; at < n; at += 64) {
        uint64_t bits = Load<uint64_t>(zm + at / 8);
        if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
        if (n - at < 64) bits &= (uint64_t{1} << (n - at)) - 1;
        for (; bits != 0; bits &= bits - 1) {
            const unsigned long i = at + static_cast<unsigned long>(__builtin_ctzll(bits));
            *out++ = ops[i];
            wire += wires[i];
        }
    }
    *out = Op{0, 0, qvsk::codec::OpKind::End, 0};
    return wire;
}

// A masked decoding by the ops of the values whose zero-mask bits are set, gathered for the call.
// false, nothing decided: the runs decode it.
QV_HOT bool DecodeTravelling(Io<false>& io, Walk& w, ObjPtr cls, const Flat& t) {
    if (t.valueOps.empty() || w.form != Form::Masked || w.zpos != 0) return false;
    const unsigned long n = std::min(t.positions, w.zbits);
    const unsigned long wire = Gather(t, w.zm, n);
    if (!RunOps(io, w, cls, t.travelling.data(), wire)) return false;
    w.pos += t.walked;
    w.zpos += n;
    return true;
}

// Whether the runs of m serve a call with its mask: always but for an incremental decoding that
// could stop (at a field start, once every zero-mask bit received has been walked) among the
// positions excluded after the last one included, which it counts up to where it stops.
template <bool Encode>
bool MaskedServes(const Walk& w, const Flat& m) {
    if (Encode || w.form != Form::Inc) return true;
    return w.zpos + m.positions < w.zbits || (w.zpos + m.positions == w.zbits && m.tail == 0);
}

// A top-level walk of a call: through the flattened class flat where given (under the call's
// field mask), else the walk.
template <bool Encode>
long RunTop(Io<Encode>& io, Walk& w, ObjPtr cls, const Flat* flat) {
    if (flat == nullptr) return Run(io, w, cls, w.base);
    if (w.mask != nullptr && !flat->broken) {
        const MaskedFlat* m = MaskedFor(*flat, w.mask);
        if (m != nullptr && (!m->excludes || MaskedServes<Encode>(w, m->flat))) {
            const unsigned char* const mask = w.mask;
            w.mask = nullptr;
            long r = 0;
            if constexpr (!Encode) {
                if (DecodeByOps(io, w, *m) || DecodeTravelling(io, w, cls, m->flat)) {
                    w.mask = mask;
                    return 0;
                }
            }
            r = RunForm(io, w, m->excludes ? m->flat : *flat);
            w.mask = mask;
            return r;
        }
    }
    if constexpr (!Encode) {
        if (w.mask == nullptr && DecodeTravelling(io, w, cls, *flat)) return 0;
    }
    switch (w.form) {
        case Form::Plain:
            return RunFlat<Encode, Form::Plain>(io, w, *flat);
        case Form::Masked:
            return RunFlat<Encode, Form::Masked>(io, w, *flat);
        case Form::Inc:
            return RunFlat<Encode, Form::Inc>(io, w, *flat);
    }
    return Run(io, w, cls, w.base);
}

template <bool Encode>
long RunTop(Io<Encode>& io, Walk& w, ObjPtr cls) {
    return RunTop(io, w, cls, FlatOf<Encode>(w, cls));
}

// The walk entries for a caller's own stream and counters.
struct WalkArgs {
    XDR* xdrs;
    SkeletonPtr sk;
    ObjPtr cls;
    unsigned char* entity;
    bool decode;
    unsigned long* maskPos;
    unsigned long* zeroPos;
    long* zeroLen;
};

long RunOnStream(const WalkArgs& a, Walk& w) {
    if (a.xdrs == nullptr || a.entity == nullptr) return kFail;
    if (a.maskPos != nullptr) w.pos = *a.maskPos;
    if (a.zeroPos != nullptr) w.zpos = *a.zeroPos;
    if (a.decode) {
        const long bits = a.zeroLen != nullptr ? *a.zeroLen : 0;
        w.zbits = bits < 0 ? 0 : std::min<unsigned long>(static_cast<unsigned long>(bits), 8 * kHeaderRoom);
    } else {
        w.zhigh = a.zeroLen != nullptr ? *a.zeroLen : -1;
        w.hook = SKGetField2NetCheckValueFun();
    }
    long r;
    if (a.decode) {
        Io<false> io(a.xdrs, false);
        r = Run(io, w, a.cls, a.entity);
    } else {
        Io<true> io(a.xdrs, false);
        r = Run(io, w, a.cls, a.entity);
    }
    if (a.maskPos != nullptr) *a.maskPos = w.pos;
    if (a.zeroPos != nullptr) *a.zeroPos = w.zpos;
    if (!a.decode && a.zeroLen != nullptr) *a.zeroLen = w.zhigh;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Areas kept by each thread: the zero masks, a cleared earlier image and the merge's scratch.

struct Areas {
    unsigned char encodeMask[kHeaderRoom + 8];  // the slack serves word-wide stores of its bits
    unsigned long encodeDirty = sizeof encodeMask;  // bytes that may hold bits
    unsigned char decodeMask[kDecodeMaskBytes];
    std::vector<unsigned char> zeros;    // classes larger than kSmallClass: never written
    std::vector<unsigned char> scratch;  // the merge's image of the stored record
    unsigned char smallScratch[kSmallClass];
};

#if defined(_WIN32)
// The thread's areas, on the slot that frees them when the thread ends.
Areas& ThreadAreas() {
    if (Areas* a = qvthread::ThreadOwn<Areas>()) [[likely]]
        return *a;
    throw std::bad_alloc();
}
#else
constinit thread_local Areas* tAreas = nullptr;

// Owns the thread's areas and forgets them when the thread ends.
struct AreasOwner {
    std::unique_ptr<Areas> areas;
    ~AreasOwner() { tAreas = nullptr; }
};

// The thread's areas: one plain pointer on the usual call, made on the first.
Areas& ThreadAreas() {
    if (Areas* a = tAreas) [[likely]]
        return *a;
    thread_local AreasOwner owner;
    owner.areas = std::make_unique<Areas>();
    tAreas = owner.areas.get();
    return *tAreas;
}
#endif

const unsigned char kZeros[kSmallClass] = {};

// size cleared bytes, or null when memory runs out.
const unsigned char* ZeroImage(Areas& ar, unsigned long size) {
    if (size <= kSmallClass) return kZeros;
    try {
        if (ar.zeros.size() < size) ar.zeros.assign(size, 0);
    } catch (...) {
        return nullptr;
    }
    return ar.zeros.data();
}

unsigned char* Scratch(Areas& ar, unsigned long size) {
    if (size <= kSmallClass) return ar.smallScratch;
    try {
        if (ar.scratch.size() < size) ar.scratch.resize(size);
    } catch (...) {
        return nullptr;
    }
    return ar.scratch.data();
}

// XDR memory streams take a u_int room.
u_int StreamRoom(long room) { return room > INT_MAX ? static_cast<u_int>(INT_MAX) : static_cast<u_int>(room); }

bool PutTypeId(Io<true>& io, long typeId) {
    uint32_t id = static_cast<uint32_t>(static_cast<int32_t>(typeId));
    return io.Word(id);
}

// The class of typeId (not 0) as the lookup finds it: this thread's last class when that lookup
// was the default one, in sk, in this generation, for this typeId (as the entity codec takes it).
QV_HOT ObjPtr FindClass(SkeletonPtr sk, char* name, long typeId) {
    if (!qvsk::codec::DefaultLookup()) return SKFindObj(sk, name, typeId);  // asked, whatever it last gave
    if (const qvsk::LastClass* last = qvsk::codec::CurrentLast(sk)) {
        const ObjPtr o = last->obj;
        if (o != nullptr && typeId != 0 && o->TypeID == typeId) return o;
    }
    return SKFindObj(sk, name, typeId);
}

// The flattened class of a call with no field mask and no limit whose values, when all travel,
// are the entity codec's wire; null otherwise.
QV_HOT const Flat* EntityWireFlat(SkeletonPtr sk, ObjPtr cls) {
    if (cls == nullptr || cls->Type == EnumType || cls->Type == BagType || qvsk::LimitValue(cls) != 0) return nullptr;
    const Flat* flat = FlatFor(sk, cls);
    return flat != nullptr && flat->entityWire ? flat : nullptr;
}

// The record store: module 1's published table, looked up once; null when absent.
const ProcbasedatiRec* RecordStore() {
    static const ProcbasedatiRec* const store = static_cast<const ProcbasedatiRec*>(MLGetModuleGetProc(1));
    return store;
}

bool ExcludesSomething(const unsigned char* mask) {
    if (mask == nullptr) return false;
    for (unsigned long j = 0; j < kFieldMaskBits / 8; ++j) {
        if (mask[j] != 0) return true;
    }
    return false;
}

struct IncArgs {
    unsigned long keyId;
    unsigned char* fullMask;
    long* maskLen;
};
// What a decoding that is not incremental passes for its incremental arguments.
constexpr const IncArgs* kNoInc = nullptr;

// Sets bits from to to - 1 of m.
void SetBits(unsigned char* m, unsigned long from, unsigned long to) {
    for (; from < to && (from & 7) != 0; ++from) SetBit(m, from);
    if (to - from >= 8) {
        std::memset(m + from / 8, 0xFF, (to - from) / 8);
        from += (to - from) & ~7UL;
    }
    for (; from < to; ++from) SetBit(m, from);
}

// The positions of a merge: those walked, and how many bits of the decoded zero mask they read.
struct Walked {
    unsigned long positions;
    unsigned long bits;
};

// The incremental decoder's last step: the stored record fills what did not arrive, where both
// number positions alike (no position excluded, no limit).
QV_HOT long MergeStored(Areas& ar, SkeletonPtr SK, char* MsgID, long typeId, ObjPtr cls, void* Dst,
                        const unsigned char* Mask, const IncArgs* inc, Walked walked) {
    const ProcbasedatiRec* store = RecordStore();
    if (store == nullptr || store->GetEQRecord == nullptr) return 0;
    if (cls == nullptr || cls->Type == EnumType || qvsk::LimitValue(cls) != 0 || ExcludesSomething(Mask)) return 0;
    unsigned char* image = Scratch(ar, cls->ObjSize);
    if (image == nullptr) return kFail;
    std::memcpy(image, Dst, cls->ObjSize);
    if (store->GetEQRecord(typeId, static_cast<long>(inc->keyId), image) == 0) {
        unsigned long p = 0;
        FillChangedFields(reinterpret_cast<char*>(image), static_cast<char*>(Dst), nullptr, 0,
                          static_cast<unsigned int>(std::min(walked.positions, walked.bits)), ar.decodeMask, &p,
                          typeId, MsgID, SK);
    }
    return 0;
}

// A masked or incremental wire whose every value arrived, of a class whose values then are the
// entity codec's wire: decoded by that codec, reading no further than LenSrc. true with the
// call's result in *r; false, nothing decided: the walk decodes it, from the start.
bool DecodeFull(SkeletonPtr SK, char* MsgID, long* TypeID, const unsigned char* src, long LenSrc, void* Dst,
                long* LenDst, const IncArgs* inc, long* r) {
    if ((reinterpret_cast<uintptr_t>(src) & 3) != 0 || LenSrc < 4) return false;  // the codec reads words in place
    const unsigned long n = ntohl(Load<uint32_t>(src));
    const unsigned long head = 4 + Pad4(n);
    const unsigned long len = static_cast<unsigned long>(LenSrc);
    if (n == 0 || n > static_cast<unsigned long>(kLongestRead) || head > len) return false;
    // More than one mask byte: the first has every bit set, else some value did not arrive.
    if (n > 1 && src[4] != 0xFF) return false;
    // The body and the entity share no byte: the codec would read what it has written.
    const auto s = reinterpret_cast<uintptr_t>(src), d = reinterpret_cast<uintptr_t>(Dst);
    if (s < d ? d - s < len : s - d < static_cast<unsigned long>(*LenDst)) return false;
    const unsigned char* const body = src + head;
    long typeId = *TypeID;
    u_int at = 0;
    if (typeId == 0) {
        if (len - head < 4) return false;
        typeId = static_cast<int32_t>(ntohl(Load<uint32_t>(body)));
        at = 4;
    }
    const ObjPtr cls = FindClass(SK, MsgID, typeId);
    if (cls == nullptr || cls->ObjSize > static_cast<unsigned long>(*LenDst)) return false;
    const Flat* flat = EntityWireFlat(SK, cls);
    if (flat == nullptr || 8 * n < flat->positions || !AllSet(src + 4, flat->positions, len - 4)) return false;
    const qvsk::codec::Plan* plan = qvsk::codec::PlanFor(SK, cls);
    if (plan == nullptr) return false;
    // The wire ends where the source ends: a short one fails, it does not go on with zeros.
    const u_int bodyLen = static_cast<u_int>(std::min<unsigned long>(len - head, UINT_MAX));
    qvsk::codec::InlineDec io(reinterpret_cast<int32_t*>(const_cast<unsigned char*>(body)), bodyLen, bodyLen, at);
    if (qvsk::codec::RunPlan(io, *plan, static_cast<unsigned char*>(Dst)) != 0) return false;
    if (inc != nullptr) {
        const unsigned long from = inc->maskLen != nullptr ? static_cast<unsigned long>(*inc->maskLen) : 0;
        if (inc->fullMask != nullptr && from < GC_CHANGE_MASK_BITS) {
            SetBits(inc->fullMask, from, std::min<unsigned long>(from + flat->positions, GC_CHANGE_MASK_BITS));
        }
        if (inc->maskLen != nullptr) *inc->maskLen += static_cast<long>(flat->positions);
        Areas& ar = ThreadAreas();
        std::memcpy(ar.decodeMask, src + 4, n);
        *r = MergeStored(ar, SK, MsgID, typeId, cls, Dst, nullptr, inc, {flat->positions, 8 * n});
        if (*r != 0) return true;
    }
    *TypeID = typeId;
    *LenDst = static_cast<long>(head + io.Pos());
    *r = 0;
    return true;
}

// What the usual masked decoding found: the one-pass ops that decode the values from `at`, past
// the header, whose wire holds their shortest wire with `slack` bytes to spare (null when there are
// none); and whether it asked the lookup (looked) and the class it gave, which the full decoding
// then takes instead of asking again.
struct LeanDecoded {
    const qvsk::codec::Op* ops;
    unsigned char* at;
    unsigned long slack;
    bool looked;
    ObjPtr cls;
};
// The same for an incremental decoding that adds what arrived once the values are decoded.
struct LeanDecodedInc : LeanDecoded {
    const MaskedFlat* m;  // whose ops these are
    bool all;             // every included value travels
};
// The masked class and its every-value-travels flag of an incremental decoding; none of another.
constexpr const MaskedFlat* MaskedOf(const LeanDecoded&) { return nullptr; }
constexpr const MaskedFlat* MaskedOf(const LeanDecodedInc& d) { return d.m; }
constexpr bool AllOf(const LeanDecoded&) { return false; }
constexpr bool AllOf(const LeanDecodedInc& d) { return d.all; }

// What the incremental decoder reports of the masked wire whose zero mask zm holds zbits bits,
// decoded under m's mask (all: every included value travelled): a change-mask bit for each
// included position whose value arrived, and the positions walked before the walk stopped (added
// to *maskLen, which was 0). Whole: all 64 bytes of the change mask are written (the mask need not
// be cleared first: a module other than the client reads them all, and the buffer behind the object
// is shared with other connections' decodings) and both are given; else its bits are added.
template <bool Whole>
QV_HOT void Changes(const MaskedFlat& m, bool all, const unsigned char* zm, unsigned long zbits,
                    unsigned char* fullMask, long* maskLen) {
    const unsigned long included = m.flat.positions;  // as many as changeAt holds
    if constexpr (Whole) {
        // Eight stores the compiler merges into vector stores: a memset of this size becomes a
        // string instruction that costs several times as much on every update.
        static_assert(GC_CHANGE_MASK_BITS / 8 == 64);
        Store<uint64_t>(fullMask, 0);
        Store<uint64_t>(fullMask + 8, 0);
        Store<uint64_t>(fullMask + 16, 0);
        Store<uint64_t>(fullMask + 24, 0);
        Store<uint64_t>(fullMask + 32, 0);
        Store<uint64_t>(fullMask + 40, 0);
        Store<uint64_t>(fullMask + 48, 0);
        Store<uint64_t>(fullMask + 56, 0);
    }
    if (all) {
        // Every included bit arrived (zbits >= included): the tables' answer for all of them.
        const unsigned long walked = zbits > included ? m.flat.walked : m.allStop;
        if constexpr (Whole) {
            *maskLen = static_cast<long>(walked);
        } else {
            if (maskLen != nullptr) *maskLen += static_cast<long>(walked);
            if (fullMask == nullptr) return;
        }
        for (uint32_t j = 0; j < m.changeWords; ++j) {
            const uint64_t bits = Load<uint64_t>(m.changeAll + 8 * j);
            Store<uint64_t>(fullMask + 8 * j, Whole ? bits : Load<uint64_t>(fullMask + 8 * j) | bits);
        }
        return;
    }
    const long walked = static_cast<long>(zbits > included ? m.flat.walked : m.stopAt[zbits]);
    if constexpr (Whole) {
        *maskLen = walked;
    } else {
        if (maskLen != nullptr) *maskLen += walked;
        if (fullMask == nullptr) return;
    }
    const unsigned long bits = std::min(zbits, included);
    const uint32_t* const at = m.changeAt.data();
    for (unsigned long z = 0; z < bits; ++z) {
        if (Bit(zm, z) && at[z] < GC_CHANGE_MASK_BITS) SetBit(fullMask, at[z]);
    }
}

// The usual call of a subscription's updates: a class given (not read from the wire) under the
// field mask of this thread's last masked call, with the wire aligned in memory. Its header is
// read in place and its values left to the kept ops, without the walk's set-up; anything else
// (a header the full decoding refuses, a class with a limit or too large, another class or mask,
// no ops, a wire short of their values) is left to the full decoding, which decides it from the
// start. The lookup is asked where the full decoding would ask it: once the header has been read.
// Inc: an incremental decoding (of a masked wire), whose tables must be there; Whole: one whose
// change mask and count (inc's) are written right here, before the values are decoded (a full
// decoding after them clears both first), the others' once the values are decoded.
template <bool Inc, bool Whole = false, class Out = std::conditional_t<Inc && !Whole, LeanDecodedInc, LeanDecoded>>
QV_HOT Out LeanMasked(SkeletonPtr SK, char* MsgID, long typeId, unsigned char* src, long LenSrc, unsigned char* dst,
                      long* LenDst, const unsigned char* mask, bool zeroMask,
                      [[maybe_unused]] const IncArgs* inc = nullptr) {
    constexpr Out none{};
    if (typeId == 0 || (reinterpret_cast<uintptr_t>(src) & 3) != 0 || LenSrc > INT_MAX) return none;
    const unsigned long len = static_cast<unsigned long>(LenSrc);
    unsigned long n = 0, head = 0;
    if (zeroMask) {
        if (len < 4) return none;
        n = ntohl(Load<uint32_t>(src));  // a negative count is as large as refused
        head = 4 + Pad4(n);
        if (n > static_cast<unsigned long>(kLongestRead) || head > len) return none;
    }
    const ObjPtr cls = FindClass(SK, MsgID, typeId);
    Out full{};
    full.looked = true;
    full.cls = cls;
    if (cls == nullptr || cls->ObjSize > static_cast<unsigned long>(*LenDst)) return full;
    if (qvsk::LimitValue(cls) != 0) return full;
    // The table the last masked call ran, when it is this class's, of this generation, under this
    // mask: a table is kept only for a class that the runs serve (a structure, no field refused).
    const MaskedFlat* const m = LastMasked();
    if (m == nullptr || m->cls != cls || m->sk != SK || m->generation != qvsk::ClassesGeneration() ||
        !SameMask(*m, mask) || m->ops.empty() || (Inc && m->stopAt.empty())) {
        return full;
    }
    const qvsk::codec::Op* ops = m->ops.data();
    unsigned long wire = m->minWire;
    [[maybe_unused]] bool all = true;
    if (zeroMask && !CarriesAll(*m, src + 4, 8 * n)) {
        if constexpr (Inc) all = false;
        // Some values did not travel: the ops of those that did.
        if (m->flat.valueOps.empty()) return full;
        Areas& ar = ThreadAreas();
        std::memcpy(ar.decodeMask, src + 4, n);
        wire = Gather(m->flat, ar.decodeMask, std::min(m->flat.positions, 8 * n));
        ops = m->flat.travelling.data();
    }
    unsigned char* const at = src + head;
    if (!OpsFit(at, len - head, dst, cls->ObjSize, wire)) return full;
    if constexpr (Inc && Whole) {
        Changes<true>(*m, all, src + 4, 8 * n, inc->fullMask, inc->maskLen);
        return {ops, at, len - head - wire, true, cls};
    } else if constexpr (Inc) {
        return {{ops, at, len - head - wire, true, cls}, m, all};
    } else {
        return {ops, at, len - head - wire, true, cls};
    }
}

// The decoders' shared body: ZeroMask selects the masked framing, inc the incremental one. given:
// the class when the lookup was already asked for this call, else null.
[[gnu::noinline]] long Decode(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst,
                              long* LenDst, unsigned char* Mask, int ZeroMask, const IncArgs* inc,
                              const ObjPtr* given = nullptr) {
    if (Src == nullptr || LenSrc <= 0 || TypeID == nullptr || Dst == nullptr || LenDst == nullptr || *LenDst < 0) {
        return kFail;
    }
    if (Mask == nullptr && ZeroMask == 0) {
        int r = SKNetBuff2Msg(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst);
        return r;
    }
    if (long r = 0; Mask == nullptr && DecodeFull(SK, MsgID, TypeID, static_cast<unsigned char*>(Src), LenSrc, Dst,
                                                   LenDst, inc, &r)) {
        return r;
    }
    Areas& ar = ThreadAreas();
    XDR x;
    xdrmem_create(&x, static_cast<char*>(Src), StreamRoom(LenSrc), XDR_DECODE);
    Io<false> io(&x, true);
    Walk w = NewWalk(SK, ZeroMask != 0 ? (inc != nullptr ? Form::Inc : Form::Masked) : Form::Plain,
                     static_cast<unsigned char*>(Dst), 0, Mask);
    if (ZeroMask != 0) {
        uint32_t n = 0;
        if (!io.Word(n)) return kFail;
        const long count = static_cast<int32_t>(n);
        if (count < 0 || count > kLongestRead) return kFail;
        // Only the bits below 8 * count are ever read, and those are all read from the wire.
        if (count != 0 && !io.Opaque(ar.decodeMask, static_cast<unsigned long>(count))) return kFail;
        w.zm = ar.decodeMask;
        w.zbits = 8 * static_cast<unsigned long>(count);
    }
    if (*TypeID == 0) {
        uint32_t id = 0;
        if (!io.Word(id)) return kFail;
        *TypeID = static_cast<int32_t>(id);
    }
    const ObjPtr cls = given != nullptr ? *given : FindClass(SK, MsgID, *TypeID);
    if (cls != nullptr && cls->Type != EnumType && cls->ObjSize > static_cast<unsigned long>(*LenDst)) return kFail;
    if (cls != nullptr) {
        const unsigned long limit = qvsk::LimitValue(cls);
        w.limitOff = limit & 0xFFFFF;
        w.limitOn = limit != 0;
        w.byteCut = (limit & 0xF00000) != 0;
    }
    if (w.form == Form::Inc) {
        w.fullMask = inc->fullMask;
        w.maskLen = inc->maskLen;
    }
    const long r = RunTop(io, w, cls);
    if (r != 0) return r;
    if (w.form == Form::Inc && MergeStored(ar, SK, MsgID, *TypeID, cls, Dst, Mask, inc, {w.zpos, w.zbits}) != 0) {
        return kFail;
    }
    *LenDst = static_cast<long>(io.Pos());
    return 0;
}

// The full decoding, a change mask and count that are written whole (Whole, see Changes) cleared
// first: the lean path may have written them before it gave up.
template <bool Whole>
[[gnu::always_inline]] inline long Full(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst,
                                        long* LenDst, unsigned char* Mask, int ZeroMask, const IncArgs* inc,
                                        const ObjPtr* given = nullptr) {
    if constexpr (Whole) {
        std::memset(inc->fullMask, 0, GC_CHANGE_MASK_BITS / 8);
        *inc->maskLen = 0;
    }
    return Decode(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst, Mask, ZeroMask, inc, given);
}

// The body of a decoding under a field mask (Mask given): the thread's last masked class's ops
// decode the values right here when they serve, without the walk's set-up; anything else the full
// decoding decides from the start. Inc: an incremental decoding (inc given), whose change mask and
// count then follow from the zero mask; Whole: one whose caller gives every pointer and a room not
// negative, so that only the wire's length is checked. A macro, since the ops' jump table holds the addresses of
// the function's own labels: a function holding it is never inlined, and the entries would pay a
// call more.
#define QV_LEAN_OR_FULL(Inc, Whole, inc)                                                                                \
    if (LenSrc <= 0 || (!Whole && (Mask == nullptr || Src == nullptr || TypeID == nullptr || Dst == nullptr ||      \
                                   LenDst == nullptr || *LenDst < 0))) {                                           \
        return Full<Whole>(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst, Mask, ZeroMask, inc);                      \
    }                                                                                                              \
    const auto lean = LeanMasked<Inc, Whole>(SK, MsgID, *TypeID, static_cast<unsigned char*>(Src), LenSrc,         \
                                             static_cast<unsigned char*>(Dst), LenDst, Mask, ZeroMask != 0, inc);  \
    unsigned char* w = lean.at;                                                                                    \
    if (lean.ops == nullptr) [[unlikely]] {                                                                        \
        return Full<Whole>(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst, Mask, ZeroMask, inc,                           \
                      lean.looked ? &lean.cls : nullptr);                                                          \
    }                                                                                                              \
    {                                                                                                              \
        using namespace qvsk::codec;                                                                               \
        const Op* op = lean.ops;                                                                                   \
        unsigned long slack = lean.slack;                                                                          \
        unsigned char* const entity = static_cast<unsigned char*>(Dst);                                            \
        QV_FAST_PASS(false, false)                                                                                 \
    }                                                                                                              \
    fast_done:                                                                                                     \
    *LenDst = w - static_cast<unsigned char*>(Src);                                                                \
    if constexpr (Inc && !Whole) {                                                                                 \
        const auto* const zm = static_cast<unsigned char*>(Src);                                                   \
        Changes<false>(*MaskedOf(lean), AllOf(lean), zm + 4, 8 * static_cast<unsigned long>(ntohl(Load<uint32_t>(zm))), \
                       (inc)->fullMask, (inc)->maskLen);                                                           \
    }                                                                                                              \
    return 0;                                                                                                      \
    fast_refused: /* a text that does not fit or is refused: the full decoding decides it from the start */        \
    return Full<Whole>(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst, Mask, ZeroMask, inc, &lean.cls);

// Whether an incremental decoding under mask takes what did not arrive from a record store.
bool Merges(const unsigned char* mask) {
    const ProcbasedatiRec* const store = RecordStore();
    return store != nullptr && store->GetEQRecord != nullptr && !ExcludesSomething(mask);
}

// The merge's walk of one class at old/new.
int Merge(SkeletonPtr sk, ObjPtr cls, unsigned char* oldE, unsigned char* newE, unsigned long incLen,
          const unsigned char* incMask, unsigned long* incPos) {
    auto one = [&](unsigned char* o, unsigned char* n, unsigned long bytes) {
        const unsigned long p = (*incPos)++;
        if (p < incLen && Bit(incMask, p)) return;
        std::memcpy(n, o, bytes);
    };
    if (cls->Field == nullptr) return 0;
    for (unsigned long i = 0; i < cls->NumFields; ++i) {
        const FieldDesc& f = cls->Field[i];
        if (f.Offset > cls->ObjSize || f.Len > cls->ObjSize - f.Offset) continue;
        Kind k = Kind::Word;
        if (f.PType == TypeNONE) {
            ObjPtr sub = SKFieldClass(sk, cls, i);
            if (sub == nullptr || sub->Type == BagType || f.NumElems == 0) continue;
            const unsigned long step = f.Len / f.NumElems;
            for (unsigned long j = 0; j < f.NumElems; ++j) {
                unsigned char* o = oldE + f.Offset + j * step;
                unsigned char* n = newE + f.Offset + j * step;
                if (sub->Type == EnumType) {
                    if (step >= 4) one(o, n, step);
                } else if (sub->ObjSize <= step) {
                    Merge(sk, sub, o, n, incLen, incMask, incPos);
                }
            }
            continue;
        }
        if (!KindOf(f.PType, &k)) continue;
        if (k == Kind::Text || k == Kind::Bytes) {
            one(oldE + f.Offset, newE + f.Offset, f.Len);
            continue;
        }
        if (f.NumElems == 0) continue;
        const unsigned long step = f.Len / f.NumElems;
        if (step < WidthOf(k)) continue;
        for (unsigned long j = 0; j < f.NumElems; ++j) one(oldE + f.Offset + j * step, newE + f.Offset + j * step, step);
    }
    return 0;
}

// The masked and incremental forms and the plain one with a field mask. Out of line, so that the
// plain form without a mask goes to the entity encoder without this body's set-up.
[[gnu::noinline]] long MaskEncode(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst,
                                  int EncodeTypeID, unsigned char* Mask, MaskType mType, unsigned long KeyID,
                                  SendType typeofsend, EntityAction EA) {
    if (TypeID == 0 || Src == nullptr || Dst == nullptr || LenDst == nullptr || *LenDst < 0) return kFail;
    if (mType != NONMASKED && mType != MASKED && mType != MASKEDINC) return kFail;
    const ObjPtr cls = FindClass(SK, MsgID, TypeID);
    const unsigned long limit = cls != nullptr ? qvsk::LimitValue(cls) : 0;
    auto* const src = static_cast<unsigned char*>(Src);
    auto* const dst = static_cast<unsigned char*>(Dst);
    XDR x;
    if (mType == NONMASKED) {
        xdrmem_create(&x, reinterpret_cast<char*>(dst), StreamRoom(*LenDst), XDR_ENCODE);
        Io<true> io(&x, true);
        Walk w = NewWalk(SK, Form::Plain, src, limit, Mask);
        w.hook = SKGetField2NetCheckValueFun();
        if (EncodeTypeID != 0 && !PutTypeId(io, TypeID)) return kFail;
        const long r = RunTop(io, w, cls);
        if (r == 0) *LenDst = static_cast<long>(io.Pos());
        return r;
    }
    if (*LenDst < static_cast<long>(kHeaderRoom)) return kFail;
    if (mType == MASKED && Mask == nullptr) {
        // Every value travels (a full image): the values are the entity codec's wire, coded by it
        // with the room they would have after the largest header.
        const Flat* flat = EntityWireFlat(SK, cls);
        if (flat != nullptr && (!flat->checked || SKGetField2NetCheckValueFun() == nullptr) && !AnyZero(*flat, src)) {
            const unsigned long head = flat->fullHead.size();
            long room = *LenDst - static_cast<long>(kHeaderRoom);
            if (SKxMsg2NetBuff(SK, MsgID, TypeID, Src, dst + head, &room, EncodeTypeID) == 0) {
                qvsk::codec::CopyBytes(dst, flat->fullHead.data(), head);
                *LenDst = static_cast<long>(head) + room;
                return 0;
            }
        }
    }
    Areas& ar = ThreadAreas();
    Walk w = NewWalk(SK, mType == MASKED ? Form::Masked : Form::Inc, src, limit, Mask);
    w.hook = SKGetField2NetCheckValueFun();
    if (mType == MASKEDINC && cls != nullptr && cls->Type != EnumType && cls->Type != BagType) {
        const int k = FindKeyIndex(cls, KeyID);
        if (k < 0) return kFail;
        w.key = &cls->Keys[k];
        w.downloading = typeofsend == DOWNLOADING;
        w.keyOnly = EA == EntityDEL || EA == EntityKIL;
        w.old = w.downloading ? ZeroImage(ar, cls->ObjSize) : src + cls->ObjSize;
        if (w.old == nullptr) return kFail;
    }
    std::memset(ar.encodeMask, 0, ar.encodeDirty);
    ar.encodeDirty = sizeof ar.encodeMask;
    w.zm = ar.encodeMask;
    // The values go right after the longest header the class can have, which is the header of
    // most objects (their last position travels), so that they seldom move. Their room stays
    // what it would be after the largest header.
    const Flat* flat = FlatOf<true>(w, cls);
    const unsigned long start =
        flat != nullptr ? std::min(kHeaderRoom, 4 + Pad4((flat->positions + 7) / 8)) : kHeaderRoom;
    xdrmem_create(&x, reinterpret_cast<char*>(dst + start), StreamRoom(*LenDst - static_cast<long>(kHeaderRoom)),
                  XDR_ENCODE);
    Io<true> body(&x, true);
    if (EncodeTypeID != 0 && !PutTypeId(body, TypeID)) return kFail;
    const long r = RunTop(body, w, cls, flat);
    if (r < 0 || (r != 0 && r != 1)) return r;
    const unsigned long bodyLen = body.Pos();
    const unsigned long n = w.zhigh < 0 ? 0 : static_cast<unsigned long>(w.zhigh) / 8 + 1;
    ar.encodeDirty = n;
    // The mask's bytes past n are clear, its padding with them.
    const unsigned long headLen = 4 + Pad4(n);
    Store<uint32_t>(dst, htonl(static_cast<uint32_t>(n)));
    std::memcpy(dst + 4, ar.encodeMask, headLen - 4);
    if (headLen != start) std::memmove(dst + headLen, dst + start, bodyLen);
    *LenDst = static_cast<long>(headLen + bodyLen);
    return r;
}

}  // namespace

extern "C" {

unsigned long SKGetLastTrueField(SkeletonPtr SK, char* MsgID, long TypeID) {
    return SKGetLastTrueFieldPub(SK, MsgID, TypeID);
}

int GetSizeFromType(PrimitiveType type) {
    return type == TypeNONE ? 4 : static_cast<int>(SKElementWidth(type));
}

int FindKeyIndex(ObjPtr Obj, unsigned long KeyID) {
    if (Obj == nullptr || Obj->Keys == nullptr) return -1;
    for (unsigned long k = 0; k < Obj->NumKeys && k < INT_MAX; ++k) {
        if (Obj->Keys[k].KeyID == KeyID) return static_cast<int>(k);
    }
    return -1;
}

int IsPartOfKey(long offset, int* keyIndx, KeyPtr myKey) {
    if (keyIndx == nullptr || myKey == nullptr || *keyIndx < 0) return 0;
    const unsigned long at = static_cast<unsigned long>(*keyIndx);
    if (at >= myKey->NumSegs || myKey->Segs == nullptr) return 0;
    for (unsigned long s = 0; s < myKey->NumSegs; ++s) {
        if (static_cast<long>(myKey->Segs[s].Offset) == offset) return 1;
    }
    return 0;
}

int FillChangedFields(char* oldEntity, char* newEntity, ObjPtr PObj, unsigned long FieldIdx, unsigned int IncLen,
                      unsigned char* IncMask, unsigned long* IncPos, long TypeID, char* MsgID, SkeletonPtr SK) {
    if (oldEntity == nullptr || newEntity == nullptr || IncMask == nullptr || IncPos == nullptr) return 0;
    ObjPtr cls = StartClass(SK, PObj, FieldIdx, MsgID, TypeID);
    if (cls == nullptr) return 0;
    if (cls->Type == EnumType) return 1;
    if (cls->Type == BagType) return 0;
    return Merge(SK, cls, reinterpret_cast<unsigned char*>(oldEntity), reinterpret_cast<unsigned char*>(newEntity),
                 std::min<unsigned long>(IncLen, kZeroMaskBits), IncMask, IncPos);
}

long SKMaskMsg2NetBuff(SkeletonPtr SK, char* MsgID, long TypeID, void* Src, void* Dst, long* LenDst,
                       int EncodeTypeID, unsigned char* Mask, MaskType mType, unsigned long KeyID, SendType typeofsend,
                       EntityAction EA) {
    if (mType == NONMASKED && Mask == nullptr) return SKxMsg2NetBuff(SK, MsgID, TypeID, Src, Dst, LenDst, EncodeTypeID);
    return MaskEncode(SK, MsgID, TypeID, Src, Dst, LenDst, EncodeTypeID, Mask, mType, KeyID, typeofsend, EA);
}

long _MaskMsg2NetBuff(struct __rpc_xdr* xdrs, SkeletonPtr SK, ObjPtr Parent, unsigned long FieldIdx, char* MsgID,
                      long TypeID, void* Entity, int Decode, unsigned long LastTrue, void* Base, unsigned char* Mask,
                      unsigned long* MaskPos, unsigned char* ZeroMask, unsigned long* ZeroPos, long* ZeroLen) {
    auto* entity = static_cast<unsigned char*>(Entity);
    Walk w = NewWalk(SK, ZeroMask != nullptr ? Form::Masked : Form::Plain,
                     Base != nullptr ? static_cast<unsigned char*>(Base) : entity, LastTrue, Mask);
    w.zm = ZeroMask;
    const WalkArgs a{xdrs, SK, StartClass(SK, Parent, FieldIdx, MsgID, TypeID), entity, Decode != 0,
                     MaskPos, ZeroPos, ZeroLen};
    return RunOnStream(a, w);
}

long _MaskIncMsg2NetBuff(struct __rpc_xdr* xdrs, SkeletonPtr SK, ObjPtr Parent, unsigned long FieldIdx, char* MsgID,
                         long TypeID, void* Entity, void* OldEntity, int Decode, unsigned long LastTrue, void* Base,
                         unsigned char* Mask, unsigned long* MaskPos, unsigned char* IncMask, unsigned long* IncPos,
                         long* IncLen, KeyPtr Key, SendType typeofsend, EntityAction EA, unsigned char* fullMask,
                         long* maskLen) {
    auto* entity = static_cast<unsigned char*>(Entity);
    auto* base = Base != nullptr ? static_cast<unsigned char*>(Base) : entity;
    if (IncMask == nullptr || (Decode == 0 && OldEntity == nullptr)) return kFail;
    Walk w = NewWalk(SK, Form::Inc, base, LastTrue, Mask);
    w.zm = IncMask;
    w.key = Key;
    w.downloading = typeofsend == DOWNLOADING;
    w.keyOnly = EA == EntityDEL || EA == EntityKIL;
    // The earlier image lies as far from its top level as the entity lies from Base.
    if (OldEntity != nullptr) w.old = static_cast<unsigned char*>(OldEntity) - (entity - base);
    if (Decode != 0) {
        w.fullMask = fullMask;
        w.maskLen = maskLen;
    }
    const WalkArgs a{xdrs, SK, StartClass(SK, Parent, FieldIdx, MsgID, TypeID), entity, Decode != 0,
                     MaskPos, IncPos, IncLen};
    return RunOnStream(a, w);
}

QV_OWN_TAILS long SKMaskNetBuff2Msg(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst,
                                   long* LenDst, unsigned char* Mask, int ZeroMask) {
    // Without a mask of either kind the wire is the entity codec's: handed to it here, without the
    // masked body's set-up. A negative room is refused as that body refuses it, before any lookup;
    // the codec checks the rest.
    if (Mask == nullptr && ZeroMask == 0) {
        if (LenDst == nullptr || *LenDst < 0) return kFail;
        return SKNetBuff2Msg(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst);
    }
    QV_LEAN_OR_FULL(false, false, kNoInc)
}

QV_OWN_TAILS long SKMaskIncNetBuff2Msg(SkeletonPtr SK, char* MsgID, long* TypeID, unsigned char* Src, long LenSrc,
                                      void* Dst, long* LenDst, unsigned char* Mask, int ZeroMask, unsigned long KeyID,
                                      EntityAction EA, unsigned char* fullMask, long* maskLen) {
    (void)EA;  // decoding takes what arrived, whatever the action
    const IncArgs inc{KeyID, fullMask, maskLen};
    // Under a field mask the values decode as the masked decoder decodes them (the same walk,
    // stopping at the same place) and what arrived follows from the wire's zero mask: the masked
    // decoder's lean path serves, unless a record store fills what did not arrive or the change
    // count does not start at 0.
    if (Mask != nullptr && ZeroMask != 0 && (maskLen == nullptr || *maskLen == 0) && !Merges(Mask)) {
        QV_LEAN_OR_FULL(true, false, &inc)
    }
    return Decode(SK, MsgID, TypeID, Src, LenSrc, Dst, LenDst, Mask, ZeroMask, &inc);
}

}  // extern "C"

namespace hipx {

QV_OWN_TAILS long DecodeWithChanges(SkeletonPtr SK, long* TypeID, unsigned char* Src, long LenSrc, void* Dst,
                                    long* LenDst, unsigned char* Mask, unsigned char* changes, long* changeLen) {
    char* const MsgID = nullptr;
    const int ZeroMask = 1;
    // A mask that excludes a position: no record store fills what did not arrive, so no key.
    const IncArgs inc{0, changes, changeLen};
    QV_LEAN_OR_FULL(true, true, &inc)
}

}  // namespace hipx
