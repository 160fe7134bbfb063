// Helpers shared inside the dictionary library: the dictionary handle, field classes, and the
// native value access of the wire codec, the bag areas and the byte-order stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "SKCodec.h"

namespace qvsk {

// Entity memory may lie at any address (receive buffers, bags that moved): every native
// value is read and written through memcpy, which compiles to a plain load or store.
template <class T>
inline T Load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void Store(void* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// ULONG and the seven date and time types: unsigned values of the platform's `long` width.
constexpr bool IsUnsignedLong(unsigned long t) {
    return t == TypeULONG || t == TypeDATE || t == TypeTIME || t == TypeTDATE || t == TypeLTIME || t == TypeLDATE ||
           t == TypeMTIME || t == TypeDTIME;
}

// The last-true limit a class keeps for the encoder, as SKGetLastTrueFieldPub gives it: 0 when
// none is set, else the offset in bits 0 to 19 and the mode in bits 20 to 23.
inline unsigned long LimitValue(ObjPtr cls) {
    unsigned long word = cls->UAccess & 0xFFFFFFFFUL;
    return (word >> 24) == 0xFF ? word & 0xFFFFFF : 0;
}

// A dictionary handle is valid when its first four bytes read "SK01".
bool ChkSignature(const SkeletonDesc* SK);

// A new empty dictionary (every field zero, signature set), or null when memory runs out.
SkeletonPtr NewSkeleton();

// The class of field i of holder (a field of class type), through the holder's field cache.
ObjPtr FieldClass(SkeletonPtr sk, ObjPtr holder, unsigned long i);

// SKNetBuff2Msg into a buffer the caller did not clear: on success every one of its *LenDst bytes
// is written, so that the caller need not clear the object first. A class whose plan writes every
// byte of an object as large as the room is decoded without clearing (the usual update of a record
// without padding); any other decoding clears the room first, once the wire is safe from it.
int DecodeUncleared(SkeletonPtr SK, char* MsgID, long* TypeID, void* Src, long LenSrc, void* Dst, long* LenDst);

// The lookup procedure in use (_SKFindObj unless one is installed).
extern std::atomic<SKFindObjProcPtr> gFindProc;  // set by hosts while other threads may look up

// ---- The class index of a dictionary ----
// Built on the first lookup after the dictionary last changed and shared read-only by every
// thread: its classes by TypeID (the same class the search of the TypeID table finds) and, beside
// each class, the codec's compiled form of it, built on first use. When the dictionary changes,
// its index is retired, not freed: a thread may still be coding with it. It is freed once every
// thread that reaches indexes has moved to a later generation, or with the dictionary (destroy,
// or a join that absorbs it).

struct PlanEntry;                  // the codec's compiled form of one class
void FreePlanEntry(PlanEntry* e);  // by the codec, which knows what it holds

// A plan entry is one block: its checks and header on the first line, its tables after it. A
// lookup that finds an entry asks for its first lines at once, so that they arrive together while
// the call checks the class, rather than one after another as the plan is read.
inline void PrefetchPlan(const PlanEntry* e) {
    constexpr int kLines = 5;  // the entry, a segment and the first tables of a record of some 100 fields
    for (int i = 0; i < kLines; ++i) __builtin_prefetch(reinterpret_cast<const char*>(e) + 64 * i);
}

struct ClassIndex {
    // A class and its plan. The first slots are an open-addressed table by TypeID, so that a
    // lookup and the plan after it touch one line; classes the table does not hold (a TypeID
    // that an earlier row already holds) follow it.
    struct alignas(32) Slot {
        long typeId;
        long pos;    // in the dictionary's class table
        ObjPtr obj;  // null: an empty slot of the table
        mutable std::atomic<PlanEntry*> plan;
    };

    unsigned shift = 64;  // of the TypeID hash
    size_t mask = 0;      // the table's slots - 1
    size_t count = 0;     // all slots
    std::unique_ptr<Slot[]> slots;
    // Entries that a fresh one replaced (their class changed in place): kept with the index.
    mutable std::mutex replacedLock;
    mutable std::vector<PlanEntry*> replaced;

    ~ClassIndex();

    // The slot of the class that the search of the TypeID table finds first, or -1.
    long Find(long typeId) const {
        size_t i = static_cast<size_t>((static_cast<uint64_t>(typeId) * 0x9E3779B97F4A7C15ULL) >> shift);
        for (;; i = (i + 1) & mask) {
            const Slot& s = slots[i];
            if (s.obj == nullptr) return -1;
            if (s.typeId == typeId) return static_cast<long>(i);
        }
    }

    // The slot of obj, or -1 when the index does not hold it.
    long SlotOf(ObjPtr obj) const;

    // Keeps e, which a fresh entry replaced in its slot, until the index goes.
    void KeepReplaced(PlanEntry* e) const;
};

// This thread's last lookup by TypeID: the dictionary's one-entry cache kept per thread, so that
// threads sharing a dictionary never write the same word. Valid while the generation holds. With
// it, the dictionary's index in that generation (null when it has none) and the class's slot
// there (-1 when the index has none for it), so that the codec finds the class's plan without a
// search of its own, and the plan that the slot held when last seen (null when none yet).
struct LastClass {
    ObjPtr obj;
    SkeletonPtr skel;
    unsigned long generation;
    const PlanEntry* plan;
    const ClassIndex* index;
    long slot;
};
constexpr unsigned kEarlierClasses = 3;

// The classes this thread looked up: the last one, read on every call of the codec, and those
// before it, the most recent first, each valid under the same checks as the last one: a thread
// that codes a few classes in turn (a message header, then its object) finds each again without
// a search.
struct ThreadClasses {
    LastClass last;
    LastClass earlier[kEarlierClasses];
};
extern constinit thread_local ThreadClasses tClasses;

// This thread's classes. In the shared library each reach for a thread's variable is a call
// through its TLS descriptor, which the compiler would rather repeat for every entry read than
// keep the address in a register: the address taken here is opaque to it, so it is kept.
inline ThreadClasses& Classes() {
    ThreadClasses* t = &tClasses;
    asm("" : "+r"(t));
    return *t;
}

// Makes c this thread's last class; the last one it replaces, when another class, becomes the
// most recent earlier one.
void SetLastClass(const LastClass& c);

// The earlier entry of TypeID (not 0) that this thread (t) found in SK in generation gen, else
// null. Its class is read only once the generation holds: an older entry may name a released class.
inline LastClass* EarlierClass(ThreadClasses& t, SkeletonPtr SK, unsigned long gen, long TypeID) {
    for (LastClass& e : t.earlier) {
        if (e.skel == SK && e.generation == gen && e.obj != nullptr && e.obj->TypeID == TypeID) return &e;
    }
    return nullptr;
}

// The earlier entry of cls found in SK in generation gen, with its plan, else null.
inline const LastClass* EarlierPlan(ThreadClasses& t, SkeletonPtr SK, unsigned long gen, ObjPtr cls) {
    for (const LastClass& e : t.earlier) {
        if (e.obj == cls && e.skel == SK && e.generation == gen && e.plan != nullptr) return &e;
    }
    return nullptr;
}

// Makes the earlier entry of cls (found in SK in generation gen) the last class: false when none.
bool RecallClass(SkeletonPtr SK, unsigned long gen, ObjPtr cls);

// The index of SK in generation gen (read just before), built when missing; null when SK has no
// sorted TypeID table or this thread is changing it. The one way to an index besides a LastClass
// of the same generation: it counts this thread for the reclaiming of retired indexes.
const ClassIndex* IndexFor(SkeletonPtr SK, unsigned long gen);

// Every dictionary operation that changes classes or what lookups find holds one of these for
// its whole extent (nesting allowed): this thread's lookups in SK build no index meanwhile, the
// index SK had is retired at both ends, and the generation moves at both ends, so that caches
// built before or during the change go.
class ClassesChange {
public:
    explicit ClassesChange(SkeletonPtr SK);
    ~ClassesChange();
    ClassesChange(const ClassesChange&) = delete;
    ClassesChange& operator=(const ClassesChange&) = delete;

private:
    SkeletonPtr sk_;
    SkeletonPtr outer_;
};

// The lookup procedure changed: every index is retired.
void NoteLookupChanged();

// The fields of obj changed in place: the indexes of the dictionaries that hold it are retired.
void NoteClassChanged(ObjPtr obj);

// SK is about to be released: its indexes and plans go now.
void DropClassIndex(SkeletonPtr SK);

// How many retired indexes are still kept for threads that may hold them (for tests).
size_t RetiredClassIndexes();

// The field cache of a class is published once and its entries are filled by whichever thread
// resolves the field first (the codecs may run on several threads under a locked lookup): both
// are read and written as atomic words.
inline ObjHandle FieldCache(ObjPtr holder) {
    return std::atomic_ref<ObjHandle>(holder->vObj).load(std::memory_order_acquire);
}

inline ObjPtr CachedFieldClass(ObjHandle cache, unsigned long i) {
    return cache != nullptr ? std::atomic_ref<ObjPtr>(cache[i]).load(std::memory_order_acquire) : nullptr;
}

// The field of a bag class with this bag key identifier (fields are sorted by it), or null.
FieldPtr BagClassField(ObjPtr bag, long id);

// Appends a copy of OBJ (fields and keys, no field classes) to SK without putting its tables in
// order: many classes added one after another are ordered once by FinishClassTables, and until
// then SK is looked up by nobody else. The copy, or null when memory runs out.
ObjPtr AppendClass(SkeletonPtr SK, ObjPtr OBJ);
// Sorts the TypeID table and rebuilds the name table; false when the name table cannot be built.
bool FinishClassTables(SkeletonPtr SK);

// True when a class fits each element of the field that holds it. After a join or an add kept
// another dictionary's class of the same name, a field can name a class larger than its
// elements: coding it would write past the entity. Bag areas are coded over the field itself.
inline bool ClassFitsField(const FieldDesc& f, ObjPtr cls) {
    return cls->Type == BagType || f.NumElems == 0 || cls->ObjSize <= f.Len / f.NumElems;
}

// True when the bag area at `area` is set up and everything its header describes lies within
// `size` bytes (the holding field's length); the area is not changed.
bool BagWithin(const unsigned char* area, unsigned long size);

}  // namespace qvsk
