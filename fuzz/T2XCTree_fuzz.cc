// Arbitrary bytes as an XML document: parsed into a C tree, written back in every form, searched,
// and filled into an entity of a class with a field of every kind, held in a buffer of exactly
// the class's size so that any write outside it is caught. The filled entity, written as a
// document, must read back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "T2XFixture.h"
#include "T2XRoundTrip.h"
#include "Tree2XmlC.h"

namespace {

SkeletonPtr Dict() {
    static SkeletonPtr sk = qvtest::BuildDictionary(t2xfix::AllClasses());
    return sk;
}

// The document of an entity filled back: every field the element form carries holds its value,
// but for what the written text cannot hold (numbers with six decimals, enumeration values that
// name no enumerator, the masked secrets).
void ReadsBack(const char* doc, const t2xfix::AllRec& in) {
    auto* out = static_cast<t2xfix::AllRec*>(std::calloc(1, sizeof(t2xfix::AllRec)));
    TreeNodeTag* root = TreeNode_Create_From_XML(doc, std::strlen(doc));
    TreeNode_GetEntity(root, Dict(), t2xfix::kAllId, reinterpret_cast<char*>(out));
    TreeNode_Destroy(root);
    out->F = in.F;
    out->D = in.D;
    if (static_cast<uint32_t>(in.Side) >= 3) out->Side = in.Side;
    std::memcpy(out->Password, in.Password, sizeof in.Password);
    std::memcpy(out->SessionToken, in.SessionToken, sizeof in.SessionToken);
    std::vector<std::string> diff;
    t2xround::Differences(Dict(), SKFindObj(Dict(), nullptr, t2xfix::kAllId), reinterpret_cast<const char*>(&in),
                          reinterpret_cast<const char*>(out), t2xround::Reader::C, diff);
    std::free(out);
    if (!diff.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TreeNodeTag* root = TreeNode_Create_From_XML(reinterpret_cast<const char*>(data), size);
    if (root == nullptr) return 0;
    std::free(TreeNode_GetStream(root, OutputSubNode));
    std::free(TreeNode_GetStreamExt(root, ScanProc, 1));
    char* flat = nullptr;
    int blen = 0, idx = 0;
    TreeNode_GetStreamFlat(root, &flat, &blen, &idx);
    if (flat != nullptr && (std::strlen(flat) != static_cast<size_t>(idx) || idx >= blen)) __builtin_trap();
    std::free(flat);
    TreeNode_SearchChildByName(root, const_cast<char*>("Sub"));
    char* entity = static_cast<char*>(std::calloc(1, sizeof(t2xfix::AllRec)));
    TreeNode_GetEntity(root, Dict(), t2xfix::kAllId, entity);
    // The filled entity as a node of its own, written in both entity forms.
    TreeNodeTag* e = TreeNode_Create_From_Skeleton(Dict(), t2xfix::kAllId, entity);
    char* doc = TreeNode_GetStream(e, OutputSubNode);
    if (doc == nullptr) __builtin_trap();
    ReadsBack(doc, *reinterpret_cast<t2xfix::AllRec*>(entity));
    std::free(doc);
    flat = nullptr;
    blen = idx = 0;
    TreeNode_GetStreamFlat(e, &flat, &blen, &idx);
    std::free(flat);
    TreeNode_Destroy(e);
    std::free(entity);
    TreeNode_Destroy(root);
    return 0;
}
