// The C XML tree: nodes, children and the three written forms.
#include <cstdlib>
#include <cstring>

#include "LVersion.h"
#include "T2XCore.h"
#include "e2xml_c.h"

namespace {

using t2xcore::CopyText;

// Zero-filling makes each pointer null, so a half-built node can go to TreeNode_Destroy or Write
// as it is.
TreeNodeTag* NewNode() { return static_cast<TreeNodeTag*>(std::calloc(1, sizeof(TreeNodeTag))); }

// Appends child behind the parent's last list entry and takes ownership: if the insert fails the
// child is destroyed here, so the caller gets null and has nothing to free. A null child from a
// failed creation passes straight through.
TreeNodeTag* Adopt(TreeNodeTag* parent, TreeNodeTag* child) {
    if (parent == nullptr || child == nullptr) return child;
    DTLPtr e = DTInsList(&parent->mLChild, parent->mLChildLast, &child, sizeof child, 0);
    if (e == nullptr) {
        TreeNode_Destroy(child);
        return nullptr;
    }
    parent->mLChildLast = e;
    return child;
}

using t2xcore::Form;

// Writes a node, then its children in list order, then its end tag. A node with a class is written
// as an entity, else one with a name as an element; one with neither adds no tags, but its
// children still appear.
void Write(TreeNodeTag* n, char** b, int* bl, int* ix, Form form, MyScanProcPtr proc, int slash_n) {
    if (n == nullptr) return;
    if (n->mObj != nullptr) {
        const char* cls = n->mObj->ObjName != nullptr ? n->mObj->ObjName : "";
        t2xcore::EntityOpen(b, bl, ix, form, cls);
        MyScanProcPtr f = form == Form::Flat ? ScanProc : form == Form::SubNode ? ScanProcExt : proc;
        if (f != nullptr) {
            // Each entity node gets its own zeroed scan state, so no text carries over from
            // another node. ScanStr may be freed only after EntityFields has taken the text.
            MyPrivData pd{};
            t2xcore::EntityFields(b, bl, ix, form, T2XCEntityText(&pd, n->mSk, n->mObj, n->mClassImage, f));
            std::free(pd.ScanStr);
        }
    } else if (n->mName != nullptr) {
        // A buffer that does not exist yet means this tag opens the output, so it gets no line
        // feed in front.
        bool lead = form == Form::WithProc && slash_n != 0 && *b != nullptr;
        // mClassImage has two uses: the text of a named node, as here, or the raw entity bytes of
        // a node with a class.
        t2xcore::StartTag(b, bl, ix, lead, n->mName, n->mAttr, static_cast<const char*>(n->mClassImage));
    }
    for (DTLPtr e = n->mLChild; e != nullptr; e = DTGetNextList(e)) {
        TreeNodeTag** child = static_cast<TreeNodeTag**>(DTGetElemList(e, nullptr));
        if (child != nullptr) Write(*child, b, bl, ix, form, proc, slash_n);
    }
    if (n->mObj != nullptr)
        t2xcore::EndTag(b, bl, ix, form, true, n->mObj->ObjName != nullptr ? n->mObj->ObjName : "", slash_n);
    else if (n->mName != nullptr)
        t2xcore::EndTag(b, bl, ix, form, false, n->mName, slash_n);
}

}  // namespace

extern "C" {

TreeNodeTag* TreeNode_Create(void) {
#if defined(_WIN32)
    static char banner[] = LV_BANNER("LIB", "TREE2XML_C", 2, 0, 1, 29, "14/01/2014");
#else
    static char banner[] = LV_BANNER("LIB", "TREE2XML_C", 2, 0, 1, 28, "27/05/2013");
#endif
    LVRegister(banner);
    return NewNode();
}

// CopyText turns an empty string into null, so a node created with the name "" counts as nameless
// and only its children are written.
TreeNodeTag* TreeNode_Create_From_Name(char* Name, char* msg, char* attr) {
    TreeNodeTag* n = NewNode();
    if (n == nullptr) return nullptr;
    n->mName = CopyText(Name);
    n->mAttr = CopyText(attr);
    n->mClassImage = CopyText(msg);
    return n;
}

TreeNodeTag* TreeNode_Create_From_Skeleton(SkeletonPtr Sk, unsigned long ClassId, void* ClassImage) {
    TreeNodeTag* n = NewNode();
    if (n == nullptr) return nullptr;
    ObjPtr obj = SKFindObj(Sk, nullptr, static_cast<long>(ClassId));
    // An unknown class still yields a node, an empty one without class or name, so null here means
    // only that memory ran out.
    if (obj == nullptr) return n;
    n->mSk = Sk;
    n->mObj = obj;
    n->mClassId = ClassId;
    // The node owns this copy of the entity, while mSk and mObj are borrowed: the skeleton must
    // outlive the node.
    n->mClassImage = t2xcore::CopyImage(obj, ClassImage);
    return n;
}

TreeNodeTag* TreeNode_AddChild_From_Skeleton(TreeNodeTag* treeNode, SkeletonPtr Sk, unsigned long ClassId,
                                             void* ClassImage) {
    // Checked before the child is created, as Adopt would hand back an unattached child for a null
    // parent.
    if (treeNode == nullptr) return nullptr;
    return Adopt(treeNode, TreeNode_Create_From_Skeleton(Sk, ClassId, ClassImage));
}

TreeNodeTag* TreeNode_AddChild_From_Name(TreeNodeTag* treeNode, char* Name, char* msg, char* attr) {
    if (treeNode == nullptr) return nullptr;
    return Adopt(treeNode, TreeNode_Create_From_Name(Name, msg, attr));
}

void TreeNode_setAttr(TreeNodeTag* treeNode, char* attr) {
    if (treeNode == nullptr || attr == nullptr || attr[0] == '\0') return;
    // Copying before freeing keeps the old attribute text when memory runs out, and lets attr be
    // the node's own mAttr.
    char* copy = CopyText(attr);
    if (copy == nullptr) return;
    std::free(treeNode->mAttr);
    treeNode->mAttr = copy;
}

// Frees the whole subtree, since DisposeProc calls back here for each child. The parent's list is
// not touched, so a node that is still attached has to go through TreeNode_DelChild instead.
void TreeNode_Destroy(TreeNodeTag* treeNode) {
    if (treeNode == nullptr) return;
    std::free(treeNode->mClassImage);
    std::free(treeNode->mName);
    std::free(treeNode->mAttr);
    DTDelList(&treeNode->mLChild, DisposeProc);
    std::free(treeNode);
}

void TreeNode_GetStreamFlat(TreeNodeTag* treeNode, char** buff, int* blen, int* idx) {
    if (buff == nullptr || blen == nullptr || idx == nullptr) return;
    // No procedure is needed, as Write picks ScanProc itself for the flat form.
    Write(treeNode, buff, blen, idx, Form::Flat, nullptr, 0);
}

void TreeNode_GetStreamSubNode(TreeNodeTag* treeNode, char** buff, int* blen, int* idx) {
    if (buff == nullptr || blen == nullptr || idx == nullptr) return;
    Write(treeNode, buff, blen, idx, Form::SubNode, nullptr, 0);
}

void TreeNode_GetStreamWithProc(TreeNodeTag* treeNode, char** buff, int* blen, int* idx, MyScanProcPtr ScanFunc,
                                int slash_n) {
    // Without a procedure the entity nodes have no field text; the elements are still written.
    if (buff == nullptr || blen == nullptr || idx == nullptr) return;
    Write(treeNode, buff, blen, idx, Form::WithProc, ScanFunc, slash_n);
}

char* TreeNode_GetStream(TreeNodeTag* treeNode, OutputEnum modeOutput) {
    if (modeOutput != OutputSubNode) return nullptr;
    char* buff;
    int blen, idx;
    // Sets all three variables, which are uninitialised until then.
    t2xcore::BeginDocument(&buff, &blen, &idx);
    TreeNode_GetStreamSubNode(treeNode, &buff, &blen, &idx);
    // EndDocument keeps the buffer even when the tree wrote nothing, so it is freed here. On
    // success the buffer passes to the caller.
    if (!t2xcore::EndDocument(&buff, &idx)) {
        std::free(buff);
        return nullptr;
    }
    return buff;
}

char* TreeNode_GetStreamExt(TreeNodeTag* treeNode, MyScanProcPtr ScanFunc, int slash_n) {
    if (ScanFunc == nullptr) return nullptr;
    char* buff;
    int blen, idx;
    t2xcore::BeginDocument(&buff, &blen, &idx);
    TreeNode_GetStreamWithProc(treeNode, &buff, &blen, &idx, ScanFunc, slash_n);
    // With slash_n set, an empty tree is not a failure: the emptied buffer is kept and the result
    // is a single line feed.
    if (!t2xcore::EndDocument(&buff, &idx) && slash_n == 0) {
        std::free(buff);
        return nullptr;
    }
    // The size 2 covers the line feed and its terminator; with 1 the piece would be cut to
    // nothing.
    if (slash_n != 0) t2xcore::Append(2, &buff, &blen, &idx, "%s", "\n");
    return buff;
}

// Hands out the node's own memory, entity bytes or text, which stays the node's to free.
void* TreeNode_GetClassImage(TreeNodeTag* treeNode) { return treeNode != nullptr ? treeNode->mClassImage : nullptr; }

char* TreeNode_GetName(TreeNodeTag* treeNode) { return treeNode != nullptr ? treeNode->mName : nullptr; }

}  // extern "C"
