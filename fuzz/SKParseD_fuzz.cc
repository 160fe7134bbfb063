// Parses arbitrary definition text from memory, alone and joined to a small dictionary, with and
// without a class filter. Whatever the parser accepts must lie inside its classes: every field and
// every key segment within the class size. INCLUDE is left out so that no input reaches the file
// system; the unit tests cover it with real files.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "SKParse.h"

namespace {

const char* const kBase =
    "ENUM BaseEnum\n A \"a\"\n B \"b\"\nENDENUM\n"
    "STRUCT Base 1\n INT i\n LONG l[3]\n STRING s[7]\nENDSTRUCT\n"
    "BAG BaseBag 2\n INT 1 x\nENDBAG\n";

int SkipOdd(long, char* name) { return name && std::strlen(name) % 2 == 0; }

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void CheckClasses(SkeletonPtr sk) {
    for (unsigned long i = 0; i < sk->NumObjs; ++i) {
        ObjPtr o = sk->Obj[i];
        if (o->Type != StructType && o->Type != UnionType) continue;
        for (unsigned long f = 0; f < o->NumFields; ++f)
            Check(o->Field[f].Offset <= o->ObjSize && o->Field[f].Len <= o->ObjSize - o->Field[f].Offset);
        for (unsigned long k = 0; k < o->NumKeys; ++k) {
            KeyPtr key = &o->Keys[k];
            Check(key->NumSegs > 0);
            for (unsigned long s = 0; s < key->NumSegs; ++s)
                Check(key->Segs[s].Offset <= o->ObjSize && key->Segs[s].Len <= o->ObjSize - key->Segs[s].Offset);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (text.find("INCLUDE") != std::string::npos || text.find("#include") != std::string::npos) return 0;

    SkeletonPtr org = nullptr;
    if (mode & 1) {
        std::string base = kBase;
        org = SKParseD(base.data(), 1, nullptr, nullptr, nullptr);
        Check(org != nullptr);
    }
    ParseErrorRec e;
    std::string copy = text;
    SkeletonPtr sk = SKParseD(copy.data(), 1, (mode & 2) ? SkipOdd : nullptr, org, &e);
    Check(copy == text);
    Check(std::memchr(e.error, 0, sizeof e.error) != nullptr && std::memchr(e.fileName, 0, sizeof e.fileName) != nullptr);
    if (sk) {
        Check(e.error[0] == 0);
        Check(!org || sk == org);
        CheckClasses(sk);
        _SKDestroySkeleton(sk);
    } else {
        Check(e.error[0] != 0);
        _SKDestroySkeleton(org);
    }

    // The same text as one expression.
    ExprValue v = parse_expression(copy.data(), nullptr);
    Check(v.t == UNDEF_EXPR || v.t == INT_EXPR || v.t == FLOAT_EXPR);
    return 0;
}
