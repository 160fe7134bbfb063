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

using t2xfix::Book;
using t2xfix::kBookId;

SkeletonPtr Dict() {
    static SkeletonPtr sk = [] {
        std::vector<qvtest::ClassSpec> c = t2xfix::AllClasses();
        t2xfix::AddBookClasses(c);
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
