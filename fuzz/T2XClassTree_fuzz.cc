// Arbitrary bytes as an XML document for the tree class: the first byte sets the parse and write
// switches (attribute list, attribute hash, kept line feeds, Latin-1 texts, dates as numbers,
// escaping); the rest is parsed, written back, and filled into entities with arrays of values and
// of structures, each held in a buffer of exactly its class's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "T2XFixture.h"
#include "Tree2Xml.h"

namespace {

struct Leg {
    int32_t Qty;
    char Code[4];
};
struct Book {
    int32_t Vals[5];
    Leg Legs[3];
    char Chars[10];
    int32_t Sides[2];
    unsigned char Price[16];
    unsigned long Day;
    char Name[4];
};
constexpr long kBookId = 800;

SkeletonPtr Dict() {
    static SkeletonPtr sk = [] {
        std::vector<qvtest::ClassSpec> c = t2xfix::AllClasses();
        c.push_back(qvtest::ClassSpec{StructType, 0, "Leg", sizeof(Leg), {QVT_PRIM(Leg, Qty, TypeINT), QVT_STR(Leg, Code)}});
        c.push_back(qvtest::ClassSpec{StructType, kBookId, "Book", sizeof(Book),
                                      {QVT_PRIM(Book, Vals, TypeINT), QVT_SUB(Book, Legs, "Leg", 3),
                                       QVT_PRIM(Book, Chars, TypeCHAR), QVT_SUB(Book, Sides, "Side", 2),
                                       QVT_PRIM(Book, Price, TypeDECNUM), QVT_PRIM(Book, Day, TypeDATE),
                                       QVT_STR(Book, Name)}});
        return qvtest::BuildDictionary(c);
    }();
    return sk;
}

void Fields(tree2xml::MyPrivData* p, PrimitiveType t, char* n, void* e, int s, int k, char* tn) {
    tree2xml::ScanProcExt(p, t, n, e, s, k, tn);
}

struct Flat : tree2xml::TreeNode {
    using TreeNode::TreeNode;
    void Write() {
        char* b = nullptr;
        int bl = 0, ix = 0;
        GetStreamFlat(&b, &bl, &ix);
        std::free(b);
    }
};

template <class T>
void FillAndWrite(Flat& root, long id) {
    char* entity = static_cast<char*>(std::calloc(1, sizeof(T)));
    root.GetEntity(Dict(), static_cast<unsigned long>(id), entity);
    Flat e(Dict(), static_cast<unsigned long>(id), entity);
    std::free(e.GetStream(tree2xml::OutputSubNode));
    e.Write();
    std::free(entity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t sw = data[0];
    tree2xml::SetNewManageAttribute(sw & 1);
    tree2xml::SetManageHshAttribute((sw >> 1) & 1);
    tree2xml::SetSkipNewLine((sw >> 2) & 1);
    tree2xml::X2TSetOutputAsLatin1((sw >> 3) & 1);
    tree2xml::SetDateTimeAsLong((sw >> 4) & 1);
    tree2xml::T2X_SetEscapeData((sw >> 5) & 1);
    tree2xml::SetEnumValueAsInt((sw >> 6) & 1);
    tree2xml::SetSkipEmptyField((sw >> 7) & 1);
    tree2xml::X2TErrStructRec err{};
    Flat root(reinterpret_cast<const char*>(data + 1), size - 1, &err);
    std::free(err.errMsg);
    std::free(root.GetStream(tree2xml::OutputSubNode));
    std::free(root.GetStreamExt(Fields, sw & 1));
    root.Write();
    root.AttrHashGetValue(const_cast<char*>("id"));
    FillAndWrite<t2xfix::AllRec>(root, t2xfix::kAllId);
    FillAndWrite<Book>(root, kBookId);
    root.AddChildXMLEscaped(reinterpret_cast<const char*>(data + 1), size - 1);
    return 0;
}
