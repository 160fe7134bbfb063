// Bag areas: a variable set of keyed fields kept in a fixed-size byte area of an entity.
//
// Area layout (host byte order): k pad bytes of (A | 0x80), where A is the bag's alignment and
// k = A - (address mod A); then the header {X free entries (u8), N present (u8), Size (i16)};
// then N + X entries {identifier (i16), value offset from the header (i16)}, the present ones
// sorted by identifier, the free ones most recently freed first; values are placed from
// header + Size downwards. An area copied to an address of another alignment is put back in
// place at its next access.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "SKInternal.h"

using qvsk::Load;
using qvsk::Store;

namespace {

constexpr int kHeaderLen = 4;
constexpr int kEntryLen = 4;
constexpr unsigned kMaxAlign = 64;
constexpr unsigned kMaxPresent = 255;
constexpr unsigned kMaxFree = 127;

struct Entry {
    int16_t id;
    int16_t off;
};
static_assert(sizeof(Entry) == kEntryLen);

// The header may sit at any address (a bag of alignment 1), so it is reached byte-wise.
struct Header {
    unsigned char* p;
    unsigned Free() const { return p[0]; }
    unsigned Present() const { return p[1]; }
    int Size() const { return Load<int16_t>(p + 2); }
    void SetFree(unsigned x) const { p[0] = static_cast<unsigned char>(x); }
    void SetPresent(unsigned n) const { p[1] = static_cast<unsigned char>(n); }
    Entry At(unsigned i) const { return Load<Entry>(p + kHeaderLen + kEntryLen * i); }
    void Put(unsigned i, Entry e) const { Store<Entry>(p + kHeaderLen + kEntryLen * i, e); }

    // Present entries by identifier: entries are nearly always sorted already.
    void SortPresent() const {
        for (unsigned i = 1; i < Present(); ++i) {
            Entry e = At(i);
            unsigned j = i;
            for (; j > 0 && At(j - 1).id > e.id; --j) Put(j, At(j - 1));
            Put(j, e);
        }
    }
    int FindPresent(int id) const {
        int lo = 0, hi = static_cast<int>(Present()) - 1;
        while (lo <= hi) {
            int mid = (lo + hi) / 2;
            int cur = At(static_cast<unsigned>(mid)).id;
            if (cur == id) return mid;
            if (cur < id) lo = mid + 1;
            else hi = mid - 1;
        }
        return -1;
    }
};

void EnsureTypeTable() {
    static const bool filled = (setAS(), true);
    (void)filled;
}

int AlignOfObj(SkeletonPtr sk, ObjPtr obj);

// The alignment of a field's value: its primitive type's, or its class's; 0 when unknown.
int AlignOfField(SkeletonPtr sk, const FieldDesc& f) {
    if (f.PType > TypeNONE && f.PType < TypeLAST) {
        EnsureTypeTable();
        return static_cast<int>(AS[f.PType].align);
    }
    if (f.PType != TypeNONE) return 0;
    ObjPtr cls = SKFindObj(sk, f.FieldType, 0);
    return cls != nullptr ? AlignOfObj(sk, cls) : 0;
}

int AlignOfObj(SkeletonPtr sk, ObjPtr obj) {
    if (obj->Align != 0) return obj->Align;
    int a = 0;
    if (obj->Type == EnumType) {
        a = 4;
    } else {
        EnsureTypeTable();
        a = obj->Type == BagType ? static_cast<int>(AS[TypeSHORT].align) : 0;
        for (unsigned long i = 0; i < obj->NumFields && obj->Field != nullptr; ++i) {
            int fa = AlignOfField(sk, obj->Field[i]);
            if (fa == 0) return 0;
            a = std::max(a, fa);
        }
    }
    if (a != 0) obj->Align = a;
    return a;
}

unsigned PadCount(const unsigned char* area, unsigned align) {
    return align - static_cast<unsigned>(reinterpret_cast<uintptr_t>(area) % align);
}

// Sets up an empty area; the header must fit inside it.
unsigned char* ResetBagPtr(unsigned char* area, int size, unsigned align) {
    if (area == nullptr || align == 0 || align > kMaxAlign) return nullptr;
    const int usable = size - static_cast<int>(align);
    if (usable < kHeaderLen || usable > INT16_MAX) return nullptr;
    const unsigned k = PadCount(area, align);
    std::memset(area, static_cast<int>(align | 0x80), k);
    unsigned char* hdr = area + k;
    Header h{hdr};
    h.SetFree(0);
    h.SetPresent(0);
    Store<int16_t>(hdr + 2, static_cast<int16_t>(usable));
    return hdr;
}

// Where the header of a set-up area lies now (1 to A), or 0 when the area is not a bag. The
// header's size must hold its entries and every entry's value offset must lie between the end
// of the entries and the end of the area the header describes: a corrupt area reads nothing
// outside it.
unsigned HeaderAt(const unsigned char* area) {
    if (area == nullptr || (area[0] & 0x80) == 0) return 0;
    const unsigned align = area[0] & 0x7F;
    if (align == 0 || align > kMaxAlign) return 0;
    unsigned at = 0;
    for (unsigned b = 1; b <= align; ++b) {
        if ((area[b] & 0x80) == 0) {
            at = b;
            break;
        }
        if (area[b] != area[0]) return 0;
    }
    if (at == 0) return 0;
    Header h{const_cast<unsigned char*>(area) + at};
    const int size = h.Size();
    const unsigned entries = h.Present() + h.Free();
    const int valuesFrom = kHeaderLen + kEntryLen * static_cast<int>(entries);
    if (size < kHeaderLen || valuesFrom > size) return 0;
    for (unsigned j = 0; j < entries; ++j) {
        const int off = h.At(j).off;
        if (off < valuesFrom || off > size) return 0;
    }
    return at;
}

// Finds the header, moving the content back into place when the area moved; null when the
// area is not a set-up bag.
unsigned char* AlignBagPtr(unsigned char* area) {
    const unsigned at = HeaderAt(area);
    if (at == 0) return nullptr;
    const unsigned align = area[0] & 0x7F;
    const int size = Header{area + at}.Size();
    const unsigned k = PadCount(area, align);
    if (at != k) {
        std::memmove(area + k, area + at, static_cast<size_t>(size));
        if (k > at) std::memset(area + at, static_cast<int>(align | 0x80), k - at);
    }
    return area + k;
}

// New space below the lowest value in use; with `compact`, by rebuilding the bag when there is
// none. A failure leaves the area as it was.
unsigned char* InsBagField(unsigned char* area, unsigned char* hdr, int id, ObjPtr bag, SkeletonPtr sk,
                           bool compact, unsigned long len, unsigned align) {
    Header h{hdr};
    const unsigned n = h.Present(), x = h.Free();
    long lowest = h.Size();
    for (unsigned j = 0; j < n + x; ++j) lowest = std::min<long>(lowest, h.At(j).off);
    if (static_cast<unsigned long>(lowest) >= len) {
        uintptr_t place = reinterpret_cast<uintptr_t>(hdr) + static_cast<uintptr_t>(lowest) - len;
        place -= place % align;
        const long off = static_cast<long>(place - reinterpret_cast<uintptr_t>(hdr));
        if (place >= reinterpret_cast<uintptr_t>(hdr) && off >= kHeaderLen + kEntryLen * static_cast<long>(n + x + 1)) {
            if (x > 0) h.Put(n + x, h.At(n));
            h.Put(n, Entry{static_cast<int16_t>(id), static_cast<int16_t>(off)});
            h.SetPresent(n + 1);
            h.SortPresent();
            return hdr + off;
        }
    }
    if (!compact || n == 0) return nullptr;

    // Compaction: rebuild the present fields, largest alignment first, in a scratch area whose
    // header has the same address alignment, then copy it over the area in one go.
    struct Rec {
        int16_t id;
        unsigned long align;
        unsigned long size;
        unsigned char* data;
    };
    std::vector<Rec> recs;
    recs.reserve(n);
    for (unsigned j = 0; j < n; ++j) {
        const Entry e = h.At(j);
        const FieldDesc* f = qvsk::BagClassField(bag, e.id);
        const int fa = f != nullptr ? AlignOfField(sk, *f) : 0;
        if (fa == 0) return nullptr;
        recs.push_back(Rec{e.id, static_cast<unsigned long>(fa), f->Len, hdr + e.off});
    }
    std::stable_sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.align > b.align; });
    const unsigned areaAlign = area[0] & 0x7F;
    const int areaSize = h.Size() + static_cast<int>(areaAlign);
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[static_cast<size_t>(areaSize) + kMaxAlign]);
    if (!buf) return nullptr;
    unsigned char* scratch = buf.get();
    scratch += (reinterpret_cast<uintptr_t>(area) - reinterpret_cast<uintptr_t>(scratch)) % kMaxAlign;
    unsigned char* shdr = ResetBagPtr(scratch, areaSize, areaAlign);
    if (shdr == nullptr) return nullptr;
    for (const Rec& r : recs) {
        unsigned char* p = InsBagField(scratch, shdr, r.id, bag, sk, false, r.size, static_cast<unsigned>(r.align));
        if (p == nullptr) return nullptr;
        std::memcpy(p, r.data, r.size);
    }
    unsigned char* p = InsBagField(scratch, shdr, id, bag, sk, false, len, align);
    if (p == nullptr) return nullptr;
    std::memcpy(hdr, shdr, static_cast<size_t>(h.Size()));
    return hdr + (p - shdr);
}

}  // namespace

namespace qvsk {

bool BagWithin(const unsigned char* area, unsigned long size) {
    if (size == 0 || area == nullptr || area[0] == 0) return false;
    const unsigned at = HeaderAt(area);
    if (at == 0) return false;
    // The header moves to any place from 1 to A at the next access: A + Size bytes in all.
    const unsigned long align = area[0] & 0x7F;
    return align + static_cast<unsigned long>(Header{const_cast<unsigned char*>(area) + at}.Size()) <= size;
}

FieldPtr BagClassField(ObjPtr bag, long id) {
    if (bag == nullptr || bag->Field == nullptr) return nullptr;
    FieldPtr first = bag->Field, last = bag->Field + bag->NumFields;
    FieldPtr it = std::lower_bound(first, last, id, [](const FieldDesc& f, long v) {
        return static_cast<long>(f.Offset) < v;
    });
    return it != last && static_cast<long>(it->Offset) == id ? it : nullptr;
}

}  // namespace qvsk

extern "C" {

unsigned char* SKInsBagField(unsigned char* BagPtr, int BagFieldKeyID, ObjPtr ObjBagTypePtr, int ActualSize,
                             SkeletonPtr SK) {
    if (BagPtr == nullptr || ObjBagTypePtr == nullptr) return nullptr;
    unsigned char* hdr = nullptr;
    if (BagPtr[0] != 0) {
        hdr = AlignBagPtr(BagPtr);
        if (hdr == nullptr) return nullptr;
        Header h{hdr};
        int e = h.FindPresent(BagFieldKeyID);
        if (e >= 0) return hdr + h.At(static_cast<unsigned>(e)).off;
    }
    if (BagFieldKeyID < 1 || BagFieldKeyID > INT16_MAX) return nullptr;
    const FieldDesc* f = qvsk::BagClassField(ObjBagTypePtr, BagFieldKeyID);
    if (f == nullptr) return nullptr;
    const int align = AlignOfField(SK, *f);
    if (align == 0) return nullptr;

    // A zeroed area is set up now; should the insertion fail it is zeroed again.
    unsigned setUp = 0;
    if (hdr == nullptr) {
        const int bagAlign = AlignOfObj(SK, ObjBagTypePtr);
        hdr = bagAlign > 0 ? ResetBagPtr(BagPtr, ActualSize, static_cast<unsigned>(bagAlign)) : nullptr;
        if (hdr == nullptr) return nullptr;
        setUp = static_cast<unsigned>(hdr - BagPtr) + kHeaderLen;
    }
    Header h{hdr};
    const unsigned n = h.Present(), x = h.Free();
    unsigned char* place = nullptr;
    if (n < kMaxPresent) {
        // Reuse a free entry: one of this identifier or of the same alignment and length at once,
        // else the one of the same alignment with the smallest larger length.
        long take = -1, best = -1;
        unsigned long bestLen = 0;
        bool unknown = false;
        for (unsigned j = n; j < n + x; ++j) {
            const Entry e = h.At(j);
            if (e.id == BagFieldKeyID) {
                take = j;
                break;
            }
            const FieldDesc* ef = qvsk::BagClassField(ObjBagTypePtr, e.id);
            if (ef == nullptr) {
                unknown = true;
                break;
            }
            const int ea = AlignOfField(SK, *ef);
            if (ea != align) continue;
            if (ef->Len == f->Len) {
                take = j;
                break;
            }
            if (ef->Len > f->Len && (best < 0 || ef->Len < bestLen)) {
                best = j;
                bestLen = ef->Len;
            }
        }
        if (take < 0) take = best;
        if (unknown) {
            place = nullptr;
        } else if (take >= 0) {
            const Entry e = h.At(static_cast<unsigned>(take));
            h.Put(static_cast<unsigned>(take), h.At(n));
            h.Put(n, Entry{static_cast<int16_t>(BagFieldKeyID), e.off});
            h.SetPresent(n + 1);
            h.SetFree(x - 1);
            h.SortPresent();
            place = hdr + e.off;
        } else {
            place = InsBagField(BagPtr, hdr, BagFieldKeyID, ObjBagTypePtr, SK, true, f->Len,
                                static_cast<unsigned>(align));
        }
    }
    if (place == nullptr && setUp != 0) std::memset(BagPtr, 0, setUp);
    return place;
}

unsigned char* SKGetBagField(unsigned char* BagPtr, int BagFieldKeyID) {
    unsigned char* hdr = AlignBagPtr(BagPtr);
    if (hdr == nullptr) return nullptr;
    Header h{hdr};
    int e = h.FindPresent(BagFieldKeyID);
    return e >= 0 ? hdr + h.At(static_cast<unsigned>(e)).off : nullptr;
}

int SKDelBagField(unsigned char* BagPtr, int BagFieldKeyID) {
    unsigned char* hdr = AlignBagPtr(BagPtr);
    if (hdr == nullptr) return 0;
    Header h{hdr};
    int e = h.FindPresent(BagFieldKeyID);
    if (e < 0) return 0;
    const unsigned n = h.Present() - 1;
    if (static_cast<unsigned>(e) != n) {
        Entry freed = h.At(static_cast<unsigned>(e));
        h.Put(static_cast<unsigned>(e), h.At(n));
        h.Put(n, freed);
    }
    h.SetPresent(n);
    h.SortPresent();
    // Past 127 free entries the oldest one, last in the array, is forgotten.
    h.SetFree(std::min(h.Free() + 1, kMaxFree));
    return BagFieldKeyID;
}

int SKGetBagNumFields(unsigned char* BagPtr) {
    unsigned char* hdr = AlignBagPtr(BagPtr);
    return hdr != nullptr ? static_cast<int>(Header{hdr}.Present()) : 0;
}

int SKGetBagFieldKeyID(unsigned char* BagPtr, int BagFieldIndex) {
    unsigned char* hdr = AlignBagPtr(BagPtr);
    if (hdr == nullptr) return 0;
    Header h{hdr};
    if (BagFieldIndex < 0 || static_cast<unsigned>(BagFieldIndex) >= h.Present()) return 0;
    return h.At(static_cast<unsigned>(BagFieldIndex)).id;
}

char* SKGetBagFieldKeyID2Name(int BagFieldKeyID, ObjPtr ObjBagTypePtr) {
    FieldPtr f = qvsk::BagClassField(ObjBagTypePtr, BagFieldKeyID);
    return f != nullptr ? f->FieldName : nullptr;
}

int SKGetBagFieldName2KeyID(char* Name, ObjPtr ObjBagTypePtr) {
    if (Name == nullptr || ObjBagTypePtr == nullptr || ObjBagTypePtr->Field == nullptr) return 0;
    for (unsigned long i = 0; i < ObjBagTypePtr->NumFields; ++i) {
        const FieldDesc& f = ObjBagTypePtr->Field[i];
        if (f.FieldName != nullptr && std::strcmp(f.FieldName, Name) == 0) return static_cast<int>(f.Offset);
    }
    return 0;
}

}  // extern "C"
