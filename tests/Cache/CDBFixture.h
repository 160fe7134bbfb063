// A hand-built class for the table tests: a unique main key (INT id + STRING[8] name), a second
// unique key (LONG code) and a duplicate key (LONG grp ascending, LONG when descending). The
// duplicate key comes first in the class's key array, so the main index is not index 0.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "CacheDB.h"
#include "SKFixture.h"

namespace cdbtest {

struct TRec {
    int id;
    char name[8];
    long code;
    long grp;
    long when;
    double px;
};

constexpr long kMainID = 1;
constexpr long kCodeID = 2;
constexpr long kGrpID = 3;
constexpr long kMain = -1;  // any negative key argument selects the main index

// Key values as the table builds them.
struct MainKey {
    unsigned char b[12];
};
struct GrpKey {
    unsigned char b[24];  // grp, when, sequence number
};

inline TRec Rec(int id, const char* name, long code, long grp = 0, long when = 0, double px = 0) {
    TRec r{};
    r.id = id;
    std::memcpy(r.name, name, strnlen(name, sizeof r.name));
    r.code = code;
    r.grp = grp;
    r.when = when;
    r.px = px;
    return r;
}

inline MainKey KeyOf(int id, const char* name) {
    MainKey k{};
    std::memcpy(k.b, &id, 4);
    std::memcpy(k.b + 4, name, strnlen(name, 8));
    return k;
}

inline GrpKey GrpKeyOf(long grp, long when, unsigned long seq) {
    GrpKey k{};
    std::memcpy(k.b, &grp, 8);
    std::memcpy(k.b + 8, &when, 8);
    std::memcpy(k.b + 16, &seq, 8);
    return k;
}

inline SkeletonPtr BuildTRecDictionary() {
    using qvtest::Seg;
    std::vector<qvtest::ClassSpec> classes = {
        {StructType, 500, "TRec", sizeof(TRec),
         {QVT_PRIM(TRec, id, TypeINT), QVT_STR(TRec, name), QVT_PRIM(TRec, code, TypeLONG),
          QVT_PRIM(TRec, grp, TypeLONG), QVT_PRIM(TRec, when, TypeLONG), QVT_PRIM(TRec, px, TypeDOUBLE)}}};
    std::vector<qvtest::KeySpec> keys = {
        {"TRec", kGrpID, "ByGrp", 0,
         {Seg(TypeLONG, offsetof(TRec, grp), 8), Seg(TypeLONG, offsetof(TRec, when), 8, true)}},
        {"TRec", kMainID, "Main", 1, {Seg(TypeINT, offsetof(TRec, id), 4), Seg(TypeSTRING, offsetof(TRec, name), 8)}},
        {"TRec", kCodeID, "ByCode", 1, {Seg(TypeLONG, offsetof(TRec, code), 8)}},
    };
    return qvtest::BuildDictionary(classes, keys);
}

// One dictionary for the whole test program; the table does not own the class.
inline ObjPtr TRecClass() {
    static SkeletonPtr sk = BuildTRecDictionary();
    return SKFindObj(sk, const_cast<char*>("TRec"), 0);
}

inline bool SameRec(const TRec& a, const TRec& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The records of one index, in its order, read through a walk by position.
inline std::vector<TRec> Walk(CDBPtr h, long idx, int mode = CDB_ASCENDING) {
    std::vector<TRec> out;
    TRec r{};
    for (int flag = 0; CDBGetInSet(h, &r, nullptr, 0, idx, mode, flag) == 0; flag = 1) out.push_back(r);
    return out;
}

}  // namespace cdbtest
