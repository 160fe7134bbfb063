// Entity merge by change mask and the invocation text (name=value items separated by byte 1).
// The change mask numbers one bit per leaf element, walking the fields depth first; the gateway's
// masked codec numbers the masks it delivers in the same order.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "QVThreadOwn.h"
#include "SKCodec.h"
#include "SKInternal.h"
#include "SKField.h"

namespace {

// The encoder's limit value: bits 20 to 23 select byte mode, bits 0 to 19 hold the byte offset.
constexpr unsigned long kLimitByteMode = 0x00F00000UL;
constexpr unsigned long kLimitOffset = 0x000FFFFFUL;

// How a set bit moves its element: a fixed number of bytes, a text up to its terminator, or a
// byte field cut at the class's byte-mode limit.
enum class BitKind : unsigned char { Fixed, Text, Bytes };

// One bit of a class's change mask: where its element starts in the entity and its length.
struct MaskBit {
    unsigned long at;
    unsigned long len;
    BitKind kind;
};

// The byte-mode limit of the top class, read on each merge (it may be set at any time).
struct ByteLimit {
    bool on = false;
    unsigned long end = 0;
};

ByteLimit LimitOf(ObjPtr cls) {
    const unsigned long limit = qvsk::LimitValue(cls);
    return ByteLimit{(limit & kLimitByteMode) != 0, limit & kLimitOffset};
}

// Copies the element of a set bit from src to dst.
[[gnu::always_inline]] inline void MoveBit(char* dst, const char* src, const MaskBit& b, ByteLimit limit) {
    unsigned long n = b.len;
    if (b.kind == BitKind::Fixed) {
        // The common widths as single moves, without a library call.
        switch (n) {
            case 2: std::memcpy(dst + b.at, src + b.at, 2); return;
            case 4: std::memcpy(dst + b.at, src + b.at, 4); return;
            case 8: std::memcpy(dst + b.at, src + b.at, 8); return;
            case 16: std::memcpy(dst + b.at, src + b.at, 16); return;
            default: break;
        }
    } else if (b.kind == BitKind::Text) {
        // The text up to and including its terminator, at most the field's length.
        const unsigned long t = strnlen(src + b.at, b.len);
        n = t < b.len ? t + 1 : b.len;
    } else if (b.kind == BitKind::Bytes && limit.on) {
        n = b.at >= limit.end ? 0 : (b.at + n > limit.end ? limit.end - b.at : n);
    }
    if (n > 0) std::memcpy(dst + b.at, src + b.at, n);
}

// Beyond these a class's bits are not tabled (the walk still serves): a class that holds itself,
// or arrays of millions of elements.
constexpr size_t kMostTabledBits = size_t{1} << 20;
constexpr int kMostDepth = 64;

// The walk over a class's fields in bit order. It merges, answers the query, or collects the
// class's bits into a table.
enum class WalkMode { Merge, Query, Collect };

struct Walk {
    SkeletonPtr SK;
    const unsigned char* mask;
    unsigned long maskLen;
    WalkMode mode = WalkMode::Merge;
    unsigned long pos = 0;
    // Merge: copy set elements from src to dst. Query: find the bit of the element at target.
    char* dst = nullptr;
    const char* src = nullptr;
    unsigned long target = 0;
    long answer = 0;
    bool done = false;
    ByteLimit limit{};
    // Collect: the bits so far; too deep or too many ends the walk with tableFailed set.
    std::vector<MaskBit>* bits = nullptr;
    int depth = 0;
    bool tableFailed = false;

    bool More() const { return !done && pos < maskLen; }
    unsigned char BitValue() const { return static_cast<unsigned char>(1u << (pos % 8)); }
    bool BitSet() const { return (mask[pos / 8] & BitValue()) != 0; }
};

bool IsByteType(PrimitiveType t) {
    return t == TypeBYTE || t == TypeCHAR || t == TypeUCHAR || t == TypeBOOLEAN;
}

// One bit for the element at absolute offset `at`.
[[gnu::always_inline]] inline void Visit(Walk& w, const MaskBit& b) {
    switch (w.mode) {
        case WalkMode::Query:
            if (b.at == w.target) {
                w.answer = w.BitSet() ? w.BitValue() : 0;
                w.done = true;
            }
            break;
        case WalkMode::Merge:
            if (w.BitSet()) MoveBit(w.dst, w.src, b, w.limit);
            break;
        case WalkMode::Collect:
            if (w.bits->size() >= kMostTabledBits) {
                w.tableFailed = w.done = true;
                return;
            }
            w.bits->push_back(b);
            break;
    }
    ++w.pos;
}

void WalkClass(Walk& w, ObjPtr obj, unsigned long base);

// Inlined into the field loop: the merge walks every field of each masked update.
[[gnu::always_inline]] inline void WalkField(Walk& w, ObjPtr obj, unsigned long i, unsigned long base) {
    const FieldDesc& f = obj->Field[i];
    unsigned long start = base + f.Offset;
    if (f.Derived) {
        // Without a type name there is no class to walk (a lookup would find an unrelated one).
        ObjPtr c = f.FieldType != nullptr ? qvsk::FieldClass(w.SK, obj, i) : nullptr;
        if (c == nullptr) return;
        // A bag area is one opaque block: one bit for the field, the whole area moved. So is a
        // field naming a class larger than its elements (a join kept another dictionary's class
        // of that name): walking that class would reach past the field and the entity.
        if (c->Type == BagType || !qvsk::ClassFitsField(f, c)) {
            Visit(w, MaskBit{start, f.Len, BitKind::Fixed});
            return;
        }
        unsigned long elemLen = f.NumElems ? f.Len / f.NumElems : f.Len;
        for (unsigned long j = 0; j < f.NumElems && w.More(); ++j) {
            if (c->Type == EnumType) Visit(w, MaskBit{start + j * elemLen, 4, BitKind::Fixed});
            else WalkClass(w, c, start + j * elemLen);
        }
        return;
    }
    if (f.PType == TypeSTRING) {
        Visit(w, MaskBit{start, f.Len, BitKind::Text});
        return;
    }
    if (IsByteType(f.PType)) {
        Visit(w, MaskBit{start, f.Len, BitKind::Bytes});
        return;
    }
    unsigned long width = SKElementWidth(f.PType);  // one bit per element of these types
    if (width == 0) return;
    for (unsigned long j = 0; j < f.NumElems && w.More(); ++j) Visit(w, MaskBit{start + j * width, width, BitKind::Fixed});
}

void WalkClass(Walk& w, ObjPtr obj, unsigned long base) {
    if (obj->Field == nullptr) return;
    if (w.mode == WalkMode::Collect && ++w.depth > kMostDepth) {
        w.tableFailed = w.done = true;
        return;
    }
    for (unsigned long i = 0; i < obj->NumFields && w.More(); ++i) WalkField(w, obj, i, base);
    if (w.mode == WalkMode::Collect) --w.depth;
}

// ---- The bit table of a class ----
//
// A class's bits in walk order, built once per class and dictionary generation and shared by
// every thread: a merge then visits only the bits set in the mask. A table is valid for the
// generation it was built in and for the class's field table as it was then. Tables are kept in
// one process-wide list under a lock, and each thread keeps the tables it used last, so the hot
// path takes no lock and no shared write; a table lives while a thread still holds it.

struct MaskTable {
    SkeletonPtr sk;
    ObjPtr cls;
    unsigned long gen;
    const FieldDesc* field;
    unsigned long numFields;
    bool usable;  // false: the class goes through the walk
    std::vector<MaskBit> bits;

    bool ValidFor(SkeletonPtr s, ObjPtr c, unsigned long g) const {
        return cls == c && sk == s && gen == g && field == c->Field && numFields == c->NumFields;
    }
};

using TablePtr = std::shared_ptr<const MaskTable>;

struct SharedTables {
    std::mutex lock;
    std::map<std::pair<SkeletonPtr, ObjPtr>, TablePtr> byClass;
};

SharedTables& Tables() {
    static SharedTables* t = new SharedTables;  // never destroyed: threads may merge during exit
    return *t;
}

// This thread's tables, direct-mapped by class.
constexpr size_t kLocalTables = 64;
struct LocalTables {
    std::array<TablePtr, kLocalTables> slot;
};

size_t LocalSlot(ObjPtr cls) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(cls) * 0x9E3779B97F4A7C15ULL) >> 58) % kLocalTables;
}

TablePtr BuildTable(SkeletonPtr SK, ObjPtr cls, unsigned long gen) {
    auto t = std::make_shared<MaskTable>();
    t->sk = SK;
    t->cls = cls;
    t->gen = gen;
    t->field = cls->Field;
    t->numFields = cls->NumFields;
    Walk w{SK, nullptr, ULONG_MAX};
    w.mode = WalkMode::Collect;
    w.bits = &t->bits;
    WalkClass(w, cls, 0);
    t->usable = !w.tableFailed;
    if (!t->usable) t->bits = {};
    return t;
}

// The bit table of cls, shared with the other threads; null when memory runs out.
[[gnu::noinline]] const MaskTable* SharedTable(SkeletonPtr SK, ObjPtr cls, unsigned long gen) {
    SharedTables& all = Tables();
    TablePtr found;
    {
        std::lock_guard<std::mutex> g(all.lock);
        auto it = all.byClass.find({SK, cls});
        if (it != all.byClass.end() && it->second->ValidFor(SK, cls, gen)) found = it->second;
    }
    if (!found) {
        // Built outside the lock: the walk looks classes up through the replaceable lookup. Of
        // two threads building the same table, the first one stored is kept.
        TablePtr built = BuildTable(SK, cls, gen);
        std::lock_guard<std::mutex> g(all.lock);
        TablePtr& slot = all.byClass[{SK, cls}];
        if (slot && slot->ValidFor(SK, cls, gen)) {
            found = slot;
        } else {
            slot = built;
            found = std::move(built);
        }
        // Tables of released classes go when the list has grown since it was last swept.
        static size_t sweepAt = 256;
        if (all.byClass.size() > sweepAt) {
            std::erase_if(all.byClass, [gen](const auto& e) { return e.second->gen != gen; });
            sweepAt = std::max<size_t>(256, 2 * all.byClass.size());
        }
    }
    // Without room for this thread's tables the walk serves: only they keep a table alive.
    LocalTables* mine = qvthread::ThreadOwn<LocalTables>();
    if (mine == nullptr) return nullptr;
    TablePtr& local = mine->slot[LocalSlot(cls)];
    local = std::move(found);
    return local.get();
}

// The bit table of cls, or null when the class goes through the walk.
const MaskTable* TableFor(SkeletonPtr SK, ObjPtr cls) {
    const unsigned long gen = qvsk::ClassesGeneration();
    const MaskTable* t = nullptr;
    try {
        const LocalTables* mine = qvthread::ThreadOwn<LocalTables>();
        const TablePtr* local = mine != nullptr ? &mine->slot[LocalSlot(cls)] : nullptr;
        t = local != nullptr && *local && (*local)->ValidFor(SK, cls, gen) ? local->get() : SharedTable(SK, cls, gen);
    } catch (...) {  // out of memory: the walk still works
        return nullptr;
    }
    return t != nullptr && t->usable ? t : nullptr;
}

// Calls act(bit) for each bit set among the first n bits of mask, in order.
template <class Act>
[[gnu::always_inline]] inline void ForEachSetBit(const unsigned char* mask, unsigned long n, Act act) {
    for (unsigned long byte = 0; byte * 8 < n; ++byte) {
        unsigned m = mask[byte];
        if (m == 0) continue;
        if (n - byte * 8 < 8) m &= (1u << (n - byte * 8)) - 1;
        while (m != 0) {
            act(byte * 8 + static_cast<unsigned long>(__builtin_ctz(m)));
            m &= m - 1;
        }
    }
}

// The merge, through the class's bit table or (walk true, or no table) the plain walk.
long Merge(char* oldEntity, long TypeID, void* NewEntity, unsigned char* Mask, long MaskLen, SkeletonPtr SK,
           bool walk) {
    if (oldEntity == nullptr || NewEntity == nullptr || Mask == nullptr || MaskLen <= 0) return 0;
    ObjPtr obj = SKFindObj(SK, nullptr, TypeID);
    // A bag class has no fixed offsets to walk.
    if (obj == nullptr || obj->Type == EnumType || obj->Type == BagType) return 0;
    const MaskTable* t = walk ? nullptr : TableFor(SK, obj);
    const ByteLimit limit = LimitOf(obj);
    const char* src = static_cast<const char*>(NewEntity);
    if (t == nullptr) {
        Walk w{SK, Mask, static_cast<unsigned long>(MaskLen)};
        w.dst = oldEntity;
        w.src = src;
        w.limit = limit;
        WalkClass(w, obj, 0);
        return 0;
    }
    const MaskBit* bits = t->bits.data();
    ForEachSetBit(Mask, std::min<unsigned long>(static_cast<unsigned long>(MaskLen), t->bits.size()),
                  [&](unsigned long b) { MoveBit(oldEntity, src, bits[b], limit); });
    return 0;
}

// The changed-field query, through the bit table or the plain walk as Merge.
long Query(unsigned long Offset, long TypeID, unsigned char* Mask, long MaskLen, SkeletonPtr SK, bool walk) {
    ObjPtr obj = SKFindObj(SK, nullptr, TypeID);
    if (obj == nullptr) return 0;
    if (obj->Type == EnumType) return -1;
    if (obj->Type == BagType || Mask == nullptr || MaskLen <= 0) return 0;
    const MaskTable* t = walk ? nullptr : TableFor(SK, obj);
    if (t == nullptr) {
        Walk w{SK, Mask, static_cast<unsigned long>(MaskLen)};
        w.mode = WalkMode::Query;
        w.target = Offset;
        WalkClass(w, obj, 0);
        return w.answer;
    }
    // The first element that starts at Offset before the mask ends.
    const unsigned long n = std::min<unsigned long>(static_cast<unsigned long>(MaskLen), t->bits.size());
    for (unsigned long b = 0; b < n; ++b) {
        if (t->bits[b].at != Offset) continue;
        const unsigned char value = static_cast<unsigned char>(1u << (b % 8));
        return (Mask[b / 8] & value) != 0 ? value : 0;
    }
    return 0;
}

// Reads one invocation value as the type's text reader does, accepting a decimal comma in
// FLOAT and DOUBLE values (the text is changed in place).
void SKInvokeString2KeySeg(char* dst, int dlen, char* src, PrimitiveType type, ObjPtr Enum) {
    if (type == TypeFLOAT || type == TypeDOUBLE) {
        if (char* comma = std::strchr(src, ','); comma != nullptr) *comma = '.';
    }
    SKString2KeySeg(dst, dlen, src, static_cast<int>(std::strlen(src)), type, Enum);
}

void Invoke(SkeletonPtr SK, long TypeID, void* Entity, char* Buffer, SKInv2StrProc funz, char* OutBuff,
            long MaxLen) {
    if (SK == nullptr || Entity == nullptr || Buffer == nullptr) return;
    ObjPtr obj = SKFindObj(SK, nullptr, TypeID);
    if (obj == nullptr || obj->Type == EnumType) return;
    char* p = Buffer;
    while (*p != '\0') {
        char* eq = std::strchr(p, '=');
        if (eq == nullptr) return;
        if (char* sep = static_cast<char*>(std::memchr(p, '\1', static_cast<size_t>(eq - p))); sep != nullptr) {
            p = sep + 1;
            continue;
        }
        *eq = '\0';
        char* name = p;
        char* value = eq + 1;
        char* end = std::strchr(value, '\1');
        if (end != nullptr) {
            *end = '\0';
            p = end + 1;
        } else {
            p = value + std::strlen(value);
        }
        long off = 0, len = 0;
        PrimitiveType type = TypeNONE;
        ObjPtr en = nullptr;
        if (SKParseFieldName(name, SK, obj->ObjName, 0, &off, &len, &type, &en) == nullptr) {
            if (funz != nullptr) funz(TypeID, name, value, OutBuff, MaxLen, TypeNONE);
            continue;
        }
        char* at = static_cast<char*>(Entity) + off;
        std::memset(at, 0, static_cast<size_t>(len));
        SKInvokeString2KeySeg(at, static_cast<int>(len), value, type, en);
    }
}

}  // namespace

extern "C" {

long FillOldEntity(char* oldEntity, long TypeID, void* NewEntity, unsigned char* Mask, long MaskLen,
                   SkeletonPtr SK) {
    return Merge(oldEntity, TypeID, NewEntity, Mask, MaskLen, SK, false);
}

long IsThisFieldChanged(unsigned long Offset, long TypeID, unsigned char* Mask, long MaskLen, SkeletonPtr SK) {
    return Query(Offset, TypeID, Mask, MaskLen, SK, false);
}

long FillOldEntityWalk(char* oldEntity, long TypeID, void* NewEntity, unsigned char* Mask, long MaskLen,
                       SkeletonPtr SK) {
    return Merge(oldEntity, TypeID, NewEntity, Mask, MaskLen, SK, true);
}

long IsThisFieldChangedWalk(unsigned long Offset, long TypeID, unsigned char* Mask, long MaskLen, SkeletonPtr SK) {
    return Query(Offset, TypeID, Mask, MaskLen, SK, true);
}

void SKInvokeString2Entity(SkeletonPtr SK, long TypeID, void* Entity, char* Buffer) {
    Invoke(SK, TypeID, Entity, Buffer, nullptr, nullptr, 0);
}

void SKInvokeString2EntityExt(SkeletonPtr SK, long TypeID, void* Entity, char* Buffer, SKInv2StrProc funz,
                              char* OutBuff, long MaxLen) {
    Invoke(SK, TypeID, Entity, Buffer, funz, OutBuff, MaxLen);
}

}  // extern "C"
