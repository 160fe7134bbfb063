// Arbitrary bytes as an XML document: parsed into a C tree, written back in every form, searched,
// and filled into an entity of a class with a field of every kind, held in a buffer of exactly
// the class's size so that any write outside it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "T2XFixture.h"
#include "Tree2XmlC.h"

namespace {

SkeletonPtr Dict() {
    static SkeletonPtr sk = qvtest::BuildDictionary(t2xfix::AllClasses());
    return sk;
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
    std::free(TreeNode_GetStream(e, OutputSubNode));
    flat = nullptr;
    blen = idx = 0;
    TreeNode_GetStreamFlat(e, &flat, &blen, &idx);
    std::free(flat);
    TreeNode_Destroy(e);
    std::free(entity);
    TreeNode_Destroy(root);
    return 0;
}
