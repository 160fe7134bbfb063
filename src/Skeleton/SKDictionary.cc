// The run-time class dictionary: primitive type table, lookup by TypeID and by name with their
// caches, the builders that generated dictionary code calls, and join, purge, add and destroy.
//
// Tables are C allocations (malloc/realloc/free) because generated code allocates the class and
// TypeID tables itself and hands them to the dictionary.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

#include "LVersion.h"
#include "SKInternal.h"
#include "Skeleton.h"

namespace qvsk {

bool ChkSignature(const SkeletonDesc* SK) {
    return SK != nullptr && std::memcmp(&SK->Signature, "SK01", 4) == 0;
}

SkeletonPtr NewSkeleton() {
    SkeletonPtr SK = static_cast<SkeletonPtr>(std::calloc(1, sizeof(SkeletonDesc)));
    if (SK != nullptr) std::memcpy(&SK->Signature, "SK01", 4);  // the rest of the word stays zero
    return SK;
}

std::atomic<SKFindObjProcPtr> gFindProc{_SKFindObj};

}  // namespace qvsk

using qvsk::ChkSignature;
using qvsk::gFindProc;
using qvsk::NewSkeleton;

namespace {

char kNone[] = "";
char kInt[] = "INT";
char kUInt[] = "UINT";
char kShort[] = "SHORT";
char kUShort[] = "USHORT";
char kLong[] = "LONG";
char kULong[] = "ULONG";
char kFloat[] = "FLOAT";
char kDouble[] = "DOUBLE";
char kByte[] = "BYTE";
char kChar[] = "CHAR";
char kUChar[] = "UCHAR";
char kString[] = "STRING";
char kDate[] = "DATE";
char kTime[] = "TIME";
char kTDate[] = "TDATE";
char kLTime[] = "LTIME";
char kLDate[] = "LDATE";
char kBoolean[] = "BOOLEAN";
char kMTime[] = "MTIME";
char kDTime[] = "DTIME";
char kPointer[] = "POINTER";
char kDecNum[] = "DECNUM";
char kLongLong[] = "LONG_LONG";
char kULongLong[] = "ULONG_LONG";

constexpr unsigned long kL = sizeof(long);

// The table, by PrimitiveType. The date and time types and LONG/ULONG have the width of long.
constexpr AlignSizeDesc kTypeTable[TypeLAST] = {
    {kNone, 8, 0},           {kInt, 4, 4},          {kUInt, 4, 4},       {kShort, 2, 2},
    {kUShort, 2, 2},         {kLong, kL, kL},       {kULong, kL, kL},    {kFloat, 4, 4},
    {kDouble, 8, 8},         {kByte, 1, 1},         {kChar, 1, 1},       {kUChar, 1, 1},
    {kString, 1, 1},         {kDate, kL, kL},       {kTime, kL, kL},     {kTDate, kL, kL},
    {kLTime, kL, kL},        {kLDate, kL, kL},      {kBoolean, 1, 1},    {kMTime, kL, kL},
    {kDTime, kL, kL},        {kPointer, sizeof(void*), sizeof(void*)},  {kDecNum, 1, 16},
    {kLongLong, 8, 8},       {kULongLong, 8, 8},
};

char kBanner[] = LV_BANNER("LIB", "Skeleton", 3, 7, 3, 0, "14/12/2026");
std::atomic_flag gBannerDone = ATOMIC_FLAG_INIT;

// The last successful name search, a one-entry cache. One per thread, so that lookups on two
// threads never mix one dictionary with the other's class; valid only while no dictionary
// operation has changed or released classes since it was filled.
struct LookupCache {
    SkeletonPtr skel;
    ObjPtr obj;
    unsigned long generation;
};
thread_local LookupCache tNameCache{};

// strcmp that orders a missing name before every name.
int NameCmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
    return std::strcmp(a, b);
}

char* CopyText(const char* s) {
    if (s == nullptr) return nullptr;
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (p != nullptr) std::memcpy(p, s, n);
    return p;
}

// Grows (or shrinks) a C array to n elements; never asks for zero bytes so that a successful
// call always leaves a live block.
template <typename T>
bool Resize(T*& p, size_t n) {
    void* q = std::realloc(p, std::max<size_t>(n, 1) * sizeof(T));
    if (q == nullptr) return false;
    p = static_cast<T*>(q);
    return true;
}

void SortST(SkeletonPtr SK) {
    if (SK->ST == nullptr) return;
    std::sort(SK->ST, SK->ST + SK->NumObjs, [](const STableDesc& a, const STableDesc& b) {
        return a.TypeID != b.TypeID ? a.TypeID < b.TypeID : a.Position < b.Position;
    });
}

void SortNames(NameTablePtr t, size_t n) {
    std::stable_sort(t, t + n, [](const NameTableRec& a, const NameTableRec& b) {
        return NameCmp(a.name, b.name) < 0;
    });
}

// Row of the TypeID table holding TypeID (the first of equal ones), or -1.
long FindSTRow(const SkeletonDesc* SK, long TypeID) {
    if (SK->ST == nullptr) return -1;
    const STableDesc* begin = SK->ST;
    const STableDesc* end = begin + SK->NumObjs;
    const STableDesc* it = std::lower_bound(begin, end, TypeID,
                                            [](const STableDesc& r, long id) { return r.TypeID < id; });
    if (it == end || it->TypeID != TypeID) return -1;
    return it - SK->ST;
}

ObjPtr ClassAt(const SkeletonDesc* SK, long pos) {
    if (pos < 0 || static_cast<unsigned long>(pos) >= SK->NumObjs || SK->Obj == nullptr) return nullptr;
    return SK->Obj[pos];
}

// True when SK holds a class with this TypeID that a purge keeps (size not 0).
bool HoldsTypeID(const SkeletonDesc* SK, long TypeID) {
    long row = FindSTRow(SK, TypeID);
    if (row < 0) return false;
    for (unsigned long r = static_cast<unsigned long>(row); r < SK->NumObjs && SK->ST[r].TypeID == TypeID; r++) {
        ObjPtr o = ClassAt(SK, SK->ST[r].Position);
        if (o != nullptr && o->ObjSize != 0) return true;
    }
    return false;
}

ObjPtr NameTableFind(SkeletonPtr skel, const char* name) {
    if (name == nullptr) return nullptr;
    LookupCache& cache = tNameCache;
    const unsigned long generation = qvsk::ClassesGeneration();
    if (cache.skel == skel && cache.obj != nullptr && cache.generation == generation &&
        NameCmp(cache.obj->ObjName, name) == 0)
        return cache.obj;
    NameTablePtr t = skel->NameTable;
    NameTablePtr end = t + skel->NumObjs;
    NameTablePtr it = std::lower_bound(t, end, name,
                                       [](const NameTableRec& r, const char* n) { return NameCmp(r.name, n) < 0; });
    if (it == end || it->obj == nullptr || NameCmp(it->name, name) != 0) return nullptr;
    cache = LookupCache{skel, it->obj, generation};
    return it->obj;
}

void ForgetNameCache(SkeletonPtr skel) {
    if (tNameCache.skel == skel) tNameCache = LookupCache{};
}

// Builds the name table from the first n classes. False when it cannot be allocated.
bool FillNameTable(SkeletonPtr skel, size_t n) {
    NameTablePtr t = static_cast<NameTablePtr>(std::malloc(std::max<size_t>(n, 1) * sizeof(NameTableRec)));
    if (t == nullptr) return false;
    for (size_t i = 0; i < n; i++) {
        ObjPtr o = skel->Obj != nullptr ? skel->Obj[i] : nullptr;
        t[i].name = o != nullptr ? o->ObjName : nullptr;
        t[i].obj = o;
    }
    SortNames(t, n);
    std::free(skel->NameTable);
    skel->NameTable = t;
    return true;
}

// Appends a row for obj so that the table has rows rows. When the table cannot grow it is dropped
// (lookups by name then scan the class table) rather than left with a missing row.
void NameTableAdd(SkeletonPtr skel, ObjPtr obj, size_t rows) {
    if (skel->NameTable == nullptr && rows > 1 && !FillNameTable(skel, rows - 1)) return;
    if (!Resize(skel->NameTable, rows)) {
        std::free(skel->NameTable);
        skel->NameTable = nullptr;
        return;
    }
    // Inserted after every equal name: the order that appending and a stable sort would give.
    NameTableRec row{obj != nullptr ? obj->ObjName : nullptr, obj};
    NameTablePtr t = skel->NameTable;
    NameTablePtr at = std::upper_bound(t, t + rows - 1, row, [](const NameTableRec& a, const NameTableRec& b) {
        return NameCmp(a.name, b.name) < 0;
    });
    std::memmove(at + 1, at, static_cast<size_t>(t + rows - 1 - at) * sizeof(NameTableRec));
    *at = row;
}

void FreeClass(ObjPtr o) {
    if (o == nullptr) return;
    std::free(o->ObjName);
    if (o->Field != nullptr) {
        for (unsigned long i = 0; i < o->NumFields; i++) {
            std::free(o->Field[i].FieldName);
            std::free(o->Field[i].FieldType);
        }
        std::free(o->Field);
    }
    if (o->Keys != nullptr) {
        for (unsigned long i = 0; i < o->NumKeys; i++) {
            std::free(o->Keys[i].KeyName);
            std::free(o->Keys[i].Segs);
        }
        std::free(o->Keys);
    }
    std::free(o->vObj);
    std::free(o);
}

// Room for n elements in a C array, growing it by half again when it is full: a table that
// gains one row per class is then copied a bounded number of times per row, not once per row.
template <typename T>
bool Reserve(T*& p, size_t n) {
    if (p != nullptr && malloc_usable_size(p) >= n * sizeof(T)) return true;
    return Resize(p, std::max<size_t>(n + n / 2, 8));
}

// Grows the class table and the TypeID table by one row each; the dictionary is unchanged
// (beyond spare room) when either cannot grow.
bool GrowByOne(SkeletonPtr SK) {
    return Reserve(SK->Obj, SK->NumObjs + 1) && Reserve(SK->ST, SK->NumObjs + 1);
}

using PresenceTest = int (*)(SkeletonPtr S, ObjPtr OBJ, bool* present);

int PresentByLookup(SkeletonPtr S, ObjPtr OBJ, bool* present) {
    ObjPtr found = SKFindObj(S, OBJ->ObjName, OBJ->TypeID);
    *present = found != nullptr;
    return found != nullptr && found->TypeID != OBJ->TypeID ? -1 : 0;
}

int PresentStrict(SkeletonPtr S, ObjPtr OBJ, bool* present) {
    *present = true;
    if (OBJ->TypeID != 0) {
        if (ObjPtr found = SKFindObj(S, nullptr, OBJ->TypeID)) return NameCmp(OBJ->ObjName, found->ObjName);
    }
    if (ObjPtr found = SKFindObj(S, OBJ->ObjName, 0)) return found->TypeID != OBJ->TypeID ? 1 : 0;
    *present = false;
    return 0;
}

int CopyClass(SkeletonPtr SrcSK, ObjPtr OBJ, SkeletonPtr* S, PresenceTest present);

// Allocates class Idx of SK as the builders define it, without a name-table row. Null when the
// class cannot be allocated (its slot is then null).
ObjPtr NewClass(SkeletonPtr SK, int Idx, DerivedType Type, long TypeID, const char* ObjName, int Len,
                unsigned long ObjSize, unsigned long NumFields) {
    ObjPtr o = static_cast<ObjPtr>(std::calloc(1, sizeof(ObjDesc)));
    SK->Obj[Idx] = o;
    if (o == nullptr) return nullptr;
    o->Type = Type;
    o->TypeID = TypeID;
    if (ObjName != nullptr) {
        // Len is the caller's size of the copy; never less than the text needs.
        size_t need = std::strlen(ObjName) + 1;
        size_t size = std::max<size_t>(need, Len > 0 ? static_cast<size_t>(Len) : 0);
        o->ObjName = static_cast<char*>(std::calloc(size, 1));
        if (o->ObjName != nullptr) std::memcpy(o->ObjName, ObjName, need);
    }
    o->ObjSize = ObjSize;
    o->NumFields = NumFields;
    return o;
}

// Copies the limit word, fields and keys of OBJ into copy, class idx of *S; with SrcSK, every class
// of SrcSK that a field names is added to *S as well.
void CopyContent(SkeletonPtr SrcSK, ObjPtr OBJ, SkeletonPtr* S, PresenceTest present, int idx, ObjPtr copy) {
    SkeletonPtr SK = *S;
    copy->UAccess = OBJ->UAccess;

    if (OBJ->NumFields > 0 && OBJ->Field != nullptr) {
        copy->Field = static_cast<FieldPtr>(std::calloc(OBJ->NumFields, sizeof(FieldDesc)));
        if (copy->Field == nullptr) copy->NumFields = 0;
        for (unsigned long i = 0; copy->Field != nullptr && i < OBJ->NumFields; i++) {
            const FieldDesc& f = OBJ->Field[i];
            _SKBuildField(SK, idx, static_cast<int>(i), f.Derived, f.FieldName, f.FieldType, f.PType, f.Offset,
                          f.Len, f.NumElems);
            if (SrcSK == nullptr || f.Derived == 0 || f.FieldType == nullptr) continue;
            if (ObjPtr sub = SKFindObj(SrcSK, f.FieldType, 0)) {
                SortST(SK);
                CopyClass(SrcSK, sub, S, present);
            }
        }
    }

    if (OBJ->NumKeys > 0 && OBJ->Keys != nullptr) {
        copy->Keys = static_cast<KeyPtr>(std::calloc(OBJ->NumKeys, sizeof(KeyDesc)));
        for (unsigned long k = 0; copy->Keys != nullptr && k < OBJ->NumKeys; k++) {
            const KeyDesc& key = OBJ->Keys[k];
            _SKBuildKey(copy, key.KeyID, key.KeyName, key.Type);
            for (unsigned long s = 0; key.Segs != nullptr && s < key.NumSegs; s++)
                _SKBuildKeySeg(copy, key.Segs[s].Type, key.Segs[s].Offset, key.Segs[s].Len);
            copy->NumKeys++;
        }
    }
}

// Copies OBJ (and, recursively, the classes of SrcSK that its fields name) into *S.
int CopyClass(SkeletonPtr SrcSK, ObjPtr OBJ, SkeletonPtr* S, PresenceTest present) {
    if (OBJ == nullptr || S == nullptr) return -1;
    if (*S == nullptr && (*S = NewSkeleton()) == nullptr) return -1;
    SkeletonPtr SK = *S;
    qvsk::ClassesChange change(SK);
    if (!ChkSignature(SK)) return -1;
    bool found = false;
    int rc = present(SK, OBJ, &found);
    if (found) return rc;
    if (!GrowByOne(SK)) return -1;

    int idx = static_cast<int>(SK->NumObjs);
    size_t nameLen = OBJ->ObjName != nullptr ? std::strlen(OBJ->ObjName) + 1 : 0;
    _SKBuildObj(SK, idx, OBJ->Type, OBJ->TypeID, OBJ->ObjName, static_cast<int>(nameLen), OBJ->ObjSize,
                OBJ->NumFields);
    ObjPtr copy = SK->Obj[idx];
    SK->ST[idx].TypeID = OBJ->TypeID;
    SK->ST[idx].Position = idx;
    SK->NumObjs++;
    if (copy == nullptr) return -1;
    CopyContent(SrcSK, OBJ, S, present, idx, copy);
    SortST(SK);
    return 0;
}

}  // namespace

namespace qvsk {

ObjPtr AppendClass(SkeletonPtr SK, ObjPtr OBJ) {
    qvsk::ClassesChange change(SK);
    if (!ChkSignature(SK) || OBJ == nullptr || !GrowByOne(SK)) return nullptr;
    if (!gBannerDone.test_and_set(std::memory_order_relaxed)) LVRegister(kBanner);
    // The tables in order are rebuilt once, by FinishClassTables.
    std::free(SK->NameTable);
    SK->NameTable = nullptr;
    const int idx = static_cast<int>(SK->NumObjs);
    const size_t nameLen = OBJ->ObjName != nullptr ? std::strlen(OBJ->ObjName) + 1 : 0;
    ObjPtr copy = NewClass(SK, idx, OBJ->Type, OBJ->TypeID, OBJ->ObjName, static_cast<int>(nameLen), OBJ->ObjSize,
                           OBJ->NumFields);
    SK->ST[idx] = STableDesc{OBJ->TypeID, idx};
    SK->NumObjs++;
    if (copy == nullptr) return nullptr;
    CopyContent(nullptr, OBJ, &SK, nullptr, idx, copy);
    return copy;
}

bool FinishClassTables(SkeletonPtr SK) {
    qvsk::ClassesChange change(SK);
    if (!ChkSignature(SK)) return false;
    SortST(SK);
    SK->LastUsed = nullptr;
    return FillNameTable(SK, SK->NumObjs);
}

}  // namespace qvsk

extern "C" {

constinit AlignSizeDesc AS[TypeLAST] = {
    kTypeTable[0],  kTypeTable[1],  kTypeTable[2],  kTypeTable[3],  kTypeTable[4],
    kTypeTable[5],  kTypeTable[6],  kTypeTable[7],  kTypeTable[8],  kTypeTable[9],
    kTypeTable[10], kTypeTable[11], kTypeTable[12], kTypeTable[13], kTypeTable[14],
    kTypeTable[15], kTypeTable[16], kTypeTable[17], kTypeTable[18], kTypeTable[19],
    kTypeTable[20], kTypeTable[21], kTypeTable[22], kTypeTable[23], kTypeTable[24],
};
QV_EXPORTED_NAME(AlignSizeDesc, AS, [TypeLAST]);

void setAS(void) {
    std::copy(kTypeTable, kTypeTable + TypeLAST, AS);
}

/* ---- Lookup ---- */

ObjPtr SKFindObj(SkeletonPtr SK, char* Name, long TypeID) {
    return gFindProc.load(std::memory_order_acquire)(SK, Name, TypeID);
}

ObjPtr _SKFindObj(SkeletonPtr SK, char* Name, long TypeID) {
    if (!ChkSignature(SK)) return nullptr;
    if ((Name == nullptr || TypeID != 0) && SK->ST != nullptr) {
        // This thread's last class (the dictionary's own LastUsed is left to its other readers)
        // and the few before it, then the dictionary's index, then the search of the TypeID
        // table, which the index stands for while the dictionary is unchanged.
        qvsk::ThreadClasses& mine = qvsk::Classes();
        qvsk::LastClass& last = mine.last;
        const unsigned long generation = qvsk::ClassesGeneration();
        const bool known = last.skel == SK && last.generation == generation;
        if (known && last.obj != nullptr && last.obj->TypeID == TypeID) return last.obj;
        if (TypeID != 0) {
            if (qvsk::LastClass* e = qvsk::EarlierClass(mine, SK, generation, TypeID)) {
                // Trades places with the last one, so that the codec finds its plan there.
                std::swap(last, *e);
                return last.obj;
            }
        }
        const qvsk::ClassIndex* index = known ? last.index : qvsk::IndexFor(SK, generation);
        long slot = index != nullptr ? index->Find(TypeID) : -1;
        ObjPtr o = nullptr;
        if (slot >= 0) {
            const qvsk::ClassIndex::Slot& s = index->slots[slot];
            if (static_cast<unsigned long>(s.pos) < SK->NumObjs && SK->Obj[s.pos] == s.obj) o = s.obj;
        }
        if (o == nullptr) {
            const long row = FindSTRow(SK, TypeID);
            if (row < 0) return nullptr;
            o = ClassAt(SK, SK->ST[row].Position);
            if (o == nullptr) return nullptr;
            slot = index != nullptr ? index->SlotOf(o) : -1;
        }
        const qvsk::PlanEntry* plan = slot >= 0 ? index->slots[slot].plan.load(std::memory_order_acquire) : nullptr;
        if (plan != nullptr) qvsk::PrefetchPlan(plan);
        qvsk::SetLastClass(qvsk::LastClass{o, SK, generation, plan, index, slot});
        return o;
    }
    if (Name == nullptr) return nullptr;
    if (SK->NameTable != nullptr) return NameTableFind(SK, Name);
    for (unsigned long i = 0; SK->Obj != nullptr && i < SK->NumObjs; i++) {
        ObjPtr o = SK->Obj[i];
        if (o != nullptr && o->ObjName != nullptr && std::strcmp(o->ObjName, Name) == 0) return o;
    }
    return nullptr;
}

void SKSetPersFindObj(SKFindObjProcPtr proc) {
    gFindProc.store(proc != nullptr ? proc : _SKFindObj, std::memory_order_release);
    qvsk::NoteLookupChanged();  // field classes may resolve otherwise
}

SKFindObjProcPtr SKGetPersFindObj(void) {
    return gFindProc.load(std::memory_order_acquire);
}

long SKFindObjPos(SkeletonPtr SK, long TypeID) {
    if (!ChkSignature(SK)) return -1;
    long row = FindSTRow(SK, TypeID);
    return row < 0 ? -1 : SK->ST[row].Position;
}

KeyPtr SKGetKeyByID(ObjPtr Obj, long KeyID) {
    if (Obj == nullptr || Obj->Keys == nullptr) return nullptr;
    for (unsigned long i = 0; i < Obj->NumKeys; i++)
        if (Obj->Keys[i].KeyID == static_cast<unsigned long>(KeyID)) return &Obj->Keys[i];
    return nullptr;
}

KeyPtr SKGetKeyByName(ObjPtr Obj, char* KeyName, long* KeyID) {
    if (Obj == nullptr || KeyName == nullptr || Obj->Keys == nullptr) return nullptr;
    for (unsigned long i = 0; i < Obj->NumKeys; i++) {
        KeyPtr k = &Obj->Keys[i];
        if (k->KeyName != nullptr && std::strcmp(k->KeyName, KeyName) == 0) {
            if (KeyID != nullptr) *KeyID = static_cast<long>(k->KeyID);
            return k;
        }
    }
    return nullptr;
}

void SKBuildvObj(ObjPtr Obj) {
    if (Obj == nullptr || qvsk::FieldCache(Obj) != nullptr) return;
    // Published with one exchange: of two threads building it at once, one array survives.
    auto fresh = static_cast<ObjHandle>(std::calloc(std::max<unsigned long>(Obj->NumFields, 1), sizeof(ObjPtr)));
    if (fresh == nullptr) return;
    ObjHandle none = nullptr;
    if (!std::atomic_ref<ObjHandle>(Obj->vObj).compare_exchange_strong(none, fresh, std::memory_order_acq_rel,
                                                                      std::memory_order_acquire))
        std::free(fresh);
}

void SKMakeNameTable(SkeletonPtr skel, int rebuild) {
    if (!ChkSignature(skel) || (skel->NameTable != nullptr && !rebuild)) return;
    FillNameTable(skel, skel->NumObjs);
}

/* ---- Builders ---- */

void _SKBuildObj(SkeletonPtr SK, int Idx, DerivedType Type, long TypeID, char* ObjName, int Len,
                 unsigned long ObjSize, unsigned long NumFields) {
    qvsk::ClassesChange change(SK);
    if (!gBannerDone.test_and_set(std::memory_order_relaxed)) LVRegister(kBanner);
    if (!ChkSignature(SK) || SK->Obj == nullptr || Idx < 0) return;
    // A class that cannot be allocated still gets its row: the caller counts the slot all the same.
    NameTableAdd(SK, NewClass(SK, Idx, Type, TypeID, ObjName, Len, ObjSize, NumFields), SK->NumObjs + 1);
}

void _SKBuildField(SkeletonPtr SK, int Idx, int Count, int Derived, char* FieldName, char* FieldType,
                   PrimitiveType PType, unsigned long Offset, unsigned long Len, unsigned long NumElems) {
    qvsk::ClassesChange change(SK);
    if (!ChkSignature(SK) || SK->Obj == nullptr || Idx < 0 || Count < 0) return;
    ObjPtr o = SK->Obj[Idx];
    if (o == nullptr || o->Field == nullptr || static_cast<unsigned long>(Count) >= o->NumFields) return;
    FieldDesc& f = o->Field[Count];
    f.Derived = static_cast<short>(Derived);
    f.FieldName = CopyText(FieldName);
    f.FieldType = CopyText(FieldType);
    f.PType = PType;
    f.Offset = Offset;
    f.Len = Len;
    f.NumElems = NumElems;
}

void _SKBuildKey(ObjPtr OBJ, unsigned long KeyID, char* KeyName, unsigned long Type) {
    if (OBJ == nullptr || OBJ->Keys == nullptr) return;
    KeyDesc& k = OBJ->Keys[OBJ->NumKeys];
    k.KeyID = KeyID;
    k.KeyName = CopyText(KeyName);
    k.KeySize = 0;
    k.Type = Type;
    k.NumSegs = 0;
    k.Segs = nullptr;
    k.UPD = 0;
}

void _SKBuildKeySeg(ObjPtr OBJ, unsigned long Type, unsigned long Offset, unsigned long Len) {
    if (OBJ == nullptr || OBJ->Keys == nullptr) return;
    KeyDesc& k = OBJ->Keys[OBJ->NumKeys];
    if (!Resize(k.Segs, k.NumSegs + 1)) return;
    k.Segs[k.NumSegs] = SegmentDesc{Type, Offset, Len};
    k.KeySize += Len;
    k.NumSegs++;
}

void _SKSortFieldsByOffset(ObjPtr OBJ) {
    if (OBJ == nullptr || OBJ->Field == nullptr || OBJ->NumFields < 2) return;
    std::stable_sort(OBJ->Field, OBJ->Field + OBJ->NumFields,
                     [](const FieldDesc& a, const FieldDesc& b) { return a.Offset < b.Offset; });
    if (OBJ->vObj != nullptr) std::fill(OBJ->vObj, OBJ->vObj + OBJ->NumFields, nullptr);
    qvsk::NoteClassChanged(OBJ);  // plans laid out in the old field order go
}

/* ---- Dictionary operations ---- */

SkeletonPtr SKJoinSkeleton(SkeletonPtr SK1, SkeletonPtr SK2) {
    if (!ChkSignature(SK1) || !ChkSignature(SK2) || SK1 == SK2) return nullptr;
    qvsk::ClassesChange change(SK1);
    const size_t n1 = SK1->NumObjs, n2 = SK2->NumObjs, n = n1 + n2;
    // Every allocation first, so that a failure leaves both dictionaries as they were.
    const bool hadST = SK1->ST != nullptr;
    if (!Resize(SK1->Obj, n) || !Resize(SK1->ST, n)) return nullptr;
    if (!hadST) {
        for (size_t i = 0; i < n1; i++)
            SK1->ST[i] = STableDesc{SK1->Obj[i] != nullptr ? SK1->Obj[i]->TypeID : 0, static_cast<long>(i)};
        SortST(SK1);
    }
    if (SK1->NameTable == nullptr && !FillNameTable(SK1, n1)) return nullptr;
    if (SK2->NameTable == nullptr && !FillNameTable(SK2, n2)) return nullptr;
    if (!Resize(SK1->NameTable, n)) return nullptr;

    // A newcomer whose nonzero TypeID the first dictionary already holds is dropped, as a
    // duplicate name is: two classes with one TypeID would let the wrong layout be used. A holder
    // of size 0 does not count: the purge below releases it.
    for (size_t i = 0; i < n2; i++) {
        ObjPtr o = SK2->Obj != nullptr ? SK2->Obj[i] : nullptr;
        if (o != nullptr && o->TypeID != 0 && HoldsTypeID(SK1, o->TypeID)) o->ObjSize = 0;
    }
    for (size_t i = 0; i < n2; i++) {
        SK1->Obj[n1 + i] = SK2->Obj != nullptr ? SK2->Obj[i] : nullptr;
        SK1->NameTable[n1 + i] = SK2->NameTable[i];
        if (SK2->ST != nullptr) {
            SK1->ST[n1 + i].TypeID = SK2->ST[i].TypeID;
            SK1->ST[n1 + i].Position = SK2->ST[i].Position + static_cast<long>(n1);
        } else {
            SK1->ST[n1 + i].TypeID = SK1->Obj[n1 + i] != nullptr ? SK1->Obj[n1 + i]->TypeID : 0;
            SK1->ST[n1 + i].Position = static_cast<long>(n1 + i);
        }
    }
    SortNames(SK1->NameTable, n);
    SK1->NumObjs = n;
    SortST(SK1);

    ForgetNameCache(SK2);
    qvsk::DropClassIndex(SK2);
    std::free(SK2->NameTable);
    std::free(SK2->ST);
    std::free(SK2->Obj);
    std::free(SK2);
    SKPurge(SK1);
    return SK1;
}

void SKPurge(SkeletonPtr SK) {
    qvsk::ClassesChange change(SK);
    if (!ChkSignature(SK)) return;
    if (SK->NameTable == nullptr) FillNameTable(SK, SK->NumObjs);
    if (SK->NameTable != nullptr) {
        for (unsigned long i = 1; i < SK->NumObjs; i++) {
            const NameTableRec& prev = SK->NameTable[i - 1];
            const NameTableRec& cur = SK->NameTable[i];
            if (cur.obj != nullptr && cur.name != nullptr && prev.name != nullptr &&
                std::strcmp(cur.name, prev.name) == 0)
                cur.obj->ObjSize = 0;
        }
    }
    unsigned long kept = 0;
    for (unsigned long i = 0; SK->Obj != nullptr && i < SK->NumObjs; i++) {
        ObjPtr o = SK->Obj[i];
        if (o == nullptr || o->ObjSize == 0) {
            FreeClass(o);
            continue;
        }
        if (o->vObj != nullptr) std::fill(o->vObj, o->vObj + o->NumFields, nullptr);
        SK->Obj[kept] = o;
        if (SK->ST != nullptr) SK->ST[kept] = STableDesc{o->TypeID, static_cast<long>(kept)};
        kept++;
    }
    SK->NumObjs = kept;
    SortST(SK);
    if (SK->NameTable != nullptr) {
        for (unsigned long i = 0; i < kept; i++) SK->NameTable[i] = NameTableRec{SK->Obj[i]->ObjName, SK->Obj[i]};
        SortNames(SK->NameTable, kept);
    }
    SK->LastUsed = nullptr;
    ForgetNameCache(SK);
}

int AddObj2Skeleton(SkeletonPtr SrcSK, ObjPtr OBJ, SkeletonPtr* S) {
    return CopyClass(SrcSK, OBJ, S, PresentByLookup);
}

int AddObj2SkeletonExt(SkeletonPtr SrcSK, ObjPtr OBJ, SkeletonPtr* S) {
    return CopyClass(SrcSK, OBJ, S, PresentStrict);
}

int SKSkeletonAddObj(SkeletonPtr skel, ObjPtr obj) {
    qvsk::ClassesChange change(skel);
    if (!ChkSignature(skel) || obj == nullptr) return 1;
    if (SKFindObj(skel, obj->ObjName, obj->TypeID) != nullptr) return 1;
    if (!GrowByOne(skel)) return 1;
    unsigned long idx = skel->NumObjs;
    skel->Obj[idx] = obj;
    skel->ST[idx] = STableDesc{obj->TypeID, static_cast<long>(idx)};
    skel->NumObjs++;
    SortST(skel);
    NameTableAdd(skel, obj, skel->NumObjs);
    return 0;
}

int AttachObj2Skeleton(SkeletonPtr* S, ObjPtr OBJ) {
    if (S == nullptr || OBJ == nullptr) return -1;
    if (*S == nullptr && (*S = NewSkeleton()) == nullptr) return -1;
    return SKSkeletonAddObj(*S, OBJ) == 0 ? 0 : -1;
}

SkeletonPtr _SKDestroySkeleton(SkeletonPtr SK) {
    if (!ChkSignature(SK)) return nullptr;
    ForgetNameCache(SK);
    qvsk::DropClassIndex(SK);
    for (unsigned long i = 0; SK->Obj != nullptr && i < SK->NumObjs; i++) FreeClass(SK->Obj[i]);
    std::free(SK->Obj);
    std::free(SK->ST);
    std::free(SK->NameTable);
    SK->Signature = 0;
    std::free(SK);
    return nullptr;
}

}  // extern "C"
