// Any bytes as definition text parsed and joined into the client API's dictionary, and as the
// dotted field path of a mask over a fixed class and over the first class the text declared.
// Whatever is joined must be found again, unless its name was taken (the join keeps the class
// that came first); no path may clear a bit outside the mask.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "QVApi.h"
#include "QVApiInternal.h"

namespace {

const char kFixed[] =
    "STRUCT FzInner 8801\n DOUBLE P\n LONG Q[2]\nENDSTRUCT\n"
    "STRUCT FzOuter 8802\n STRING Code[12]\n FzInner In[3]\n BYTE B[4]\n LONG W[300]\nENDSTRUCT\n";

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

bool Start() {
    if (QVInitExt(nullptr, nullptr) != 0) return false;
    std::string text(kFixed);
    ParseErrorRec err{};
    return QVExtendClass(QVParseD(text.data(), 1, nullptr, nullptr, &err)) == 0;
}

void Mask(unsigned long classID, const std::string& path) {
    QVMask m = QVCreateMask(classID);
    if (m == nullptr) return;
    unsigned char before[32];
    std::memcpy(before, GetMaskArray(m), sizeof before);
    const long rc = QVAddFieldToMask(m, const_cast<char*>(path.c_str()));
    int cleared = 0;
    for (int i = 0; i < 32; i++) cleared += __builtin_popcount(before[i] ^ GetMaskArray(m)[i]);
    Check(rc == 0 ? cleared <= 1 : cleared == 0);
    QVDestroyMask(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = Start();
    Check(started);
    std::string text(reinterpret_cast<const char*>(data), size);
    Mask(8802, text);
    // INCLUDE would reach the file system: such texts are paths only.
    if (text.find("INCLUDE") != std::string::npos) return 0;
    ParseErrorRec err{};
    SkeletonPtr sk = QVParseD(text.data(), 1, nullptr, nullptr, &err);
    if (sk == nullptr) return 0;
    // Keep the process's dictionary small: only a few classes join per input.
    if (sk->NumObjs == 0 || sk->NumObjs > 4 || sk->Obj == nullptr || sk->Obj[0] == nullptr) {
        _SKDestroySkeleton(sk);
        return 0;
    }
    const long first = sk->Obj[0]->TypeID;
    const std::string firstName = sk->Obj[0]->ObjName != nullptr ? sk->Obj[0]->ObjName : "";
    Check(QVExtendClass(sk) == 0);
    Check(QVGetModuleSkel() != nullptr);
    if (first != 0) {
        ObjPtr o = QVFindObj(QVGetModuleSkel(), nullptr, first);
        if (o == nullptr) {
            // A newcomer named like a class already there is dropped; that one stays.
            Check(!firstName.empty());
            ObjPtr holder = QVFindObj(QVGetModuleSkel(), const_cast<char*>(firstName.c_str()), 0);
            Check(holder != nullptr && holder->TypeID != first);
            return 0;
        }
        Check(o->TypeID == first);
        Mask(static_cast<unsigned long>(first), "v");
        Mask(static_cast<unsigned long>(first), firstName);
    }
    return 0;
}
