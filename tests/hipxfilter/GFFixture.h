// What the key filter tests share: a class whose first key is a number and a four-byte code and
// whose second key is a name, in a dictionary of its own.
#ifndef TESTS_HIPXFILTER_GFFIXTURE_H
#define TESTS_HIPXFILTER_GFFIXTURE_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "GCKeyFilter.h"
#include "SKFixture.h"

namespace gftest {

constexpr long kKeyedID = 800;

struct KeyedRec {
    int Num;
    char Code[4];
    char Name[9];
    unsigned char Flag;
    double Px;
};

inline SkeletonPtr& KeyedDict() {
    static SkeletonPtr sk = [] {
        using namespace qvtest;
        return BuildDictionary(
            {{StructType, kKeyedID, "Keyed", sizeof(KeyedRec),
              {QVT_PRIM(KeyedRec, Num, TypeINT), QVT_STR(KeyedRec, Code), QVT_STR(KeyedRec, Name),
               QVT_PRIM(KeyedRec, Flag, TypeUCHAR), QVT_PRIM(KeyedRec, Px, TypeDOUBLE)}}},
            {{"Keyed", 1, "ByNumCode", 1,
              {Seg(TypeINT, offsetof(KeyedRec, Num), 4), Seg(TypeSTRING, offsetof(KeyedRec, Code), 4)}},
             {"Keyed", 2, "ByName", 1, {Seg(TypeSTRING, offsetof(KeyedRec, Name), 9)}}});
    }();
    return sk;
}

inline ObjPtr KeyedObj() { return SKFindObj(KeyedDict(), nullptr, kKeyedID); }

inline KeyedRec Keyed(int num, const char* code, const char* name = "") {
    KeyedRec r{};
    r.Num = num;
    std::memcpy(r.Code, code, std::min(std::strlen(code), sizeof r.Code));
    std::memcpy(r.Name, name, std::min(std::strlen(name), sizeof r.Name - 1));
    return r;
}

// The value "text" as a set request's XDR string, in an envelope of the given socket.
inline GC_FILTER_SET_REQRec SetRequestOf(const std::string& text, unsigned long socket = 0) {
    GC_FILTER_SET_REQRec req{};
    req.SocketID = socket;
    req.SType = GC_OSPTCP;
    int len = 0;
    FilterEncode(const_cast<char*>(text.c_str()), static_cast<int>(text.size()), req.SIB.FilterVal, &len,
                 static_cast<int>(sizeof req.SIB.FilterVal));
    req.SIB.FilterLen = static_cast<unsigned long>(len);
    return req;
}

}  // namespace gftest

#endif
