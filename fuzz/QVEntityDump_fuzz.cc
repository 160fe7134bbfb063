// Arbitrary bytes as an entity of a test dictionary (nested arrays, enumerations, texts without
// their terminating zero, passwords): the compact text stays within its 8192 bytes (a heap block
// of exactly that size, so AddressSanitizer sees any step past it), the entity line within its
// own, and no password is shown.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QVApiInt.h"
#include "SKFixture.h"

namespace {

struct InnerRec {
    int A;
    char S[5];
    int Colors[3];
    char Ch[10];
    unsigned char B[12];
};

struct OuterRec {
    InnerRec In[3];
    char Password[9];
    char NewPassword[8];
    double D[2];
    float F;
    short Sh[3];
    unsigned long Ul;
    unsigned long Dt;
    unsigned char Bo[2];
    unsigned char Uc;
    char Text[1025];
    long long Ll;
    int Col;
    char Tail[3000];
};

constexpr long kInnerID = 700;
constexpr long kOuterID = 701;
constexpr long kUnionID = 702;

SkeletonPtr Dictionary() {
    using namespace qvtest;
    static SkeletonPtr sk = BuildDictionary({
        Enum("Color", {"RED", "GREEN", "BLUE"}),
        ClassSpec{StructType, kInnerID, "Inner", sizeof(InnerRec),
                  {QVT_PRIM(InnerRec, A, TypeINT), QVT_STR(InnerRec, S), QVT_SUB(InnerRec, Colors, "Color", 3),
                   QVT_PRIM(InnerRec, Ch, TypeCHAR), QVT_PRIM(InnerRec, B, TypeBYTE)}},
        ClassSpec{UnionType, kUnionID, "U", 8, {Prim("x", TypeINT, 0), Prim("y", TypeDOUBLE, 0)}},
        ClassSpec{StructType, kOuterID, "Outer", sizeof(OuterRec),
                  {QVT_SUB(OuterRec, In, "Inner", 3), QVT_STR(OuterRec, Password),
                   QVT_PRIM(OuterRec, NewPassword, TypeCHAR), QVT_PRIM(OuterRec, D, TypeDOUBLE),
                   QVT_PRIM(OuterRec, F, TypeFLOAT), QVT_PRIM(OuterRec, Sh, TypeSHORT),
                   QVT_PRIM(OuterRec, Ul, TypeULONG), QVT_PRIM(OuterRec, Dt, TypeDATE),
                   QVT_PRIM(OuterRec, Bo, TypeBOOLEAN), QVT_PRIM(OuterRec, Uc, TypeUCHAR), QVT_STR(OuterRec, Text),
                   QVT_PRIM(OuterRec, Ll, TypeLONG_LONG), QVT_SUB(OuterRec, Col, "Color", 1),
                   QVT_STR(OuterRec, Tail)}},
    });
    return sk;
}

void CheckLine(long, char* text) {
    if (std::strlen(text) >= 8192) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SkeletonPtr sk = Dictionary();
    static const bool once = [] {
        QVSetTraceMode(CheckLine, QVLevel_Normal, 8 | 16, 0, 0, 0);
        return true;
    }();
    (void)once;
    for (long id : {kOuterID, kInnerID, kUnionID}) {
        ObjPtr cls = SKFindObj(sk, nullptr, id);
        std::vector<char> entity(cls->ObjSize, 0);
        std::memcpy(entity.data(), data, size < entity.size() ? size : entity.size());
        char* text = new char[8192];
        Entity2Str(text, sk, id, entity.data());
        if (std::strlen(text) >= 8192) __builtin_trap();
        // A password never shows its value. Input that itself carries the field's label (in one of
        // the text fields) would show "Password:[...]" legitimately, so it proves nothing here.
        const char* pw = reinterpret_cast<OuterRec*>(entity.data())->Password;
        static constexpr char kLabel[] = "Password:[";
        const bool planted = memmem(entity.data(), entity.size(), kLabel, sizeof kLabel - 1) != nullptr;
        if (id == kOuterID && !planted && std::memchr(pw, 0, 9) != nullptr && std::strlen(pw) >= 4 &&
            std::strcmp(pw, "\xD1\xD1\xD1\xD1") != 0 &&
            std::strstr(text, (std::string("Password:[") + pw + "]").c_str()) != nullptr)
            __builtin_trap();
        delete[] text;
        QVTraceEntity(static_cast<EntityAction>(size > 0 ? data[0] % 10 : 0), 1 + static_cast<int>(size % 3), 1, 2, sk,
                      id, entity.data(), 0, nullptr);
    }
    return 0;
}
