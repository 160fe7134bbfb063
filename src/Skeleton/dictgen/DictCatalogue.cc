// The shared builder of generated dictionaries: one walk of the constant tables through the
// dictionary's builder calls, with every partial class or key taken back when memory runs out.
#include "DictCatalogue.h"

#include <cstdlib>
#include <cstring>

namespace qvdict {
namespace {

char* Text(const char* s) { return const_cast<char*>(s); }

// Builds one class at position NumObjs and counts it. False when it cannot be completed: the
// class is then marked for the dictionary's purge (size 0), which frees it and closes the gap.
bool BuildClass(SkeletonPtr SK, const CatClass& c) {
    const unsigned long idx = SK->NumObjs;
    _SKBuildObj(SK, static_cast<int>(idx), c.kind, c.typeId, Text(c.name), static_cast<int>(std::strlen(c.name) + 1),
                c.size, c.numFields);
    ObjPtr o = SK->Obj[idx];
    bool whole = o != nullptr && o->ObjName != nullptr;
    if (whole && c.numFields > 0) {
        o->Field = static_cast<FieldPtr>(std::calloc(c.numFields, sizeof(FieldDesc)));
        whole = o->Field != nullptr;
    }
    for (unsigned long k = 0; whole && k < c.numFields; k++) {
        if (c.rows != nullptr) {
            _SKBuildField(SK, static_cast<int>(idx), static_cast<int>(k), 0, Text(c.rows[k]), Text("INT"), TypeINT, 0,
                          4, 1);
        } else {
            const CatField& f = c.fields[k];
            _SKBuildField(SK, static_cast<int>(idx), static_cast<int>(k), f.derived, Text(f.name), Text(f.type), f.ptype,
                          f.offset, f.len, f.numElems);
        }
        whole = o->Field[k].FieldName != nullptr && o->Field[k].FieldType != nullptr;
    }
    SK->ST[idx] = STableDesc{c.typeId, static_cast<long>(idx)};
    SK->NumObjs++;
    if (!whole && o != nullptr) o->ObjSize = 0;
    return whole;
}

// Adds one key to its class when the class was built; a key that cannot be completed is not
// counted and its parts are freed.
void BuildKey(SkeletonPtr SK, const CatKey& k) {
    ObjPtr o = SKFindObj(SK, Text(k.className), 0);
    if (o == nullptr) return;
    void* grown = std::realloc(o->Keys, (o->NumKeys + 1) * sizeof(KeyDesc));
    if (grown == nullptr) return;
    o->Keys = static_cast<KeyPtr>(grown);
    KeyDesc& key = o->Keys[o->NumKeys];
    key = KeyDesc{};
    _SKBuildKey(o, k.keyId, Text(k.keyName), k.type);
    for (unsigned long s = 0; key.KeyName != nullptr && s < k.numSegs; s++)
        _SKBuildKeySeg(o, k.segs[s].type, k.segs[s].offset, k.segs[s].len);
    if (key.KeyName == nullptr || key.NumSegs != k.numSegs) {
        std::free(key.KeyName);
        std::free(key.Segs);
        key = KeyDesc{};
        return;
    }
    o->NumKeys++;
}

}  // namespace

SkeletonPtr Build(const Catalogue& cat, SKInitFilterProcPtr filter) {
    SkeletonPtr SK = static_cast<SkeletonPtr>(std::calloc(1, sizeof(SkeletonDesc)));
    if (SK == nullptr) return nullptr;
    std::memcpy(&SK->Signature, "SK01", 4);
    SK->ST = static_cast<STablePtr>(std::calloc(cat.numClasses, sizeof(STableDesc)));
    if (SK->ST == nullptr) return SK;
    SK->Obj = static_cast<ObjHandle>(std::calloc(cat.numClasses, sizeof(ObjPtr)));
    if (SK->Obj == nullptr) return SK;

    bool partial = false;
    for (std::size_t i = 0; i < cat.numClasses; i++) {
        const CatClass& c = cat.classes[i];
        if (filter != nullptr && filter(c.typeId, Text(c.name)) == 0) continue;
        partial |= !BuildClass(SK, c);
    }
    for (std::size_t i = 0; i < cat.numKeys; i++) BuildKey(SK, cat.keys[i]);
    // A class left incomplete by a failed allocation never stays: a field count without its
    // field table would be dereferenced by every later walk.
    if (partial) SKPurge(SK);
    std::qsort(SK->ST, SK->NumObjs, sizeof(STableDesc), OdrST);
    return SK;
}

}  // namespace qvdict

extern "C" int OdrST(const void* a, const void* b) {
    const long x = static_cast<const STableDesc*>(a)->TypeID;
    const long y = static_cast<const STableDesc*>(b)->TypeID;
    return x < y ? -1 : (x > y ? 1 : 0);
}
