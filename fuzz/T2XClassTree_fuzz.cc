// Arbitrary bytes as an XML document for the tree class: the first byte sets the parse and write
// switches (attribute list, attribute hash, kept line feeds, Latin-1 texts, dates as numbers,
// escaping); the rest is parsed, written back, and filled into entities with arrays of values and
// of structures, each held in a buffer of exactly its class's size. The filled entity of every
// kind of field, written as a document, must read back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "T2XFixture.h"
#include "T2XRoundTrip.h"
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

// Whether the writer leaves c out of every text: the control bytes XML 1.0 cannot carry.
bool LeftOut(char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// The entity as its written document can carry it: texts without the bytes the writer leaves
// out, and a lone character holding one of them not written, so left as the fill finds it. A
// text read as ISO-8859-1 keeps the low byte of a character above U+00FF, which can be one.
t2xfix::AllRec Writable(const t2xfix::AllRec& in) {
    t2xfix::AllRec w = in;
    if (LeftOut(w.C)) w.C = 0;
    size_t kept = 0;
    for (size_t i = 0; i < sizeof w.Str && w.Str[i] != '\0'; i++)
        if (!LeftOut(w.Str[i])) w.Str[kept++] = w.Str[i];
    std::memset(w.Str + kept, 0, sizeof w.Str - kept);
    return w;
}

// The document of a filled entity read back with texts in ISO-8859-1 and dates as numbers: every
// field the element form carries holds its value, but for what the written text cannot hold
// (numbers with six decimals, decimals without their trailing zeros, enumeration values that
// name no enumerator, the masked secrets, the control bytes left out). The switches are then set back as the input set them.
void ReadsBack(const char* doc, const t2xfix::AllRec& filled, uint8_t sw) {
    const t2xfix::AllRec in = Writable(filled);
    tree2xml::X2TSetOutputAsLatin1(1);
    tree2xml::SetDateTimeAsLong(1);
    auto* out = static_cast<t2xfix::AllRec*>(std::calloc(1, sizeof(t2xfix::AllRec)));
    {
        Flat root(doc, std::strlen(doc));
        root.GetEntity(Dict(), static_cast<unsigned long>(t2xfix::kAllId), reinterpret_cast<char*>(out));
    }
    tree2xml::X2TSetOutputAsLatin1((sw >> 3) & 1);
    tree2xml::SetDateTimeAsLong((sw >> 4) & 1);
    out->F = in.F;
    out->D = in.D;
    std::memcpy(out->Dec, in.Dec, sizeof in.Dec);
    if (static_cast<uint32_t>(in.Side) >= 3) out->Side = in.Side;
    std::memcpy(out->Password, in.Password, sizeof in.Password);
    std::memcpy(out->SessionToken, in.SessionToken, sizeof in.SessionToken);
    std::vector<std::string> diff;
    t2xround::Differences(Dict(), SKFindObj(Dict(), nullptr, t2xfix::kAllId), reinterpret_cast<const char*>(&in),
                          reinterpret_cast<const char*>(out), t2xround::Reader::Class, diff);
    std::free(out);
    if (!diff.empty()) __builtin_trap();
}

template <class T>
void FillAndWrite(Flat& root, long id, uint8_t sw) {
    char* entity = static_cast<char*>(std::calloc(1, sizeof(T)));
    root.GetEntity(Dict(), static_cast<unsigned long>(id), entity);
    Flat e(Dict(), static_cast<unsigned long>(id), entity);
    char* doc = e.GetStream(tree2xml::OutputSubNode);
    if (doc == nullptr) __builtin_trap();
    if constexpr (std::is_same_v<T, t2xfix::AllRec>) ReadsBack(doc, *reinterpret_cast<T*>(entity), sw);
    std::free(doc);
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
    FillAndWrite<t2xfix::AllRec>(root, t2xfix::kAllId, sw);
    FillAndWrite<Book>(root, kBookId, sw);
    root.AddChildXMLEscaped(reinterpret_cast<const char*>(data + 1), size - 1);
    return 0;
}
