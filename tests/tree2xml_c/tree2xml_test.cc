// The C XML tree: nodes, children and the three written forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "T2XFixture.h"
#include "Tree2XmlC.h"

namespace {

using namespace t2xfix;

// Builds small trees in code, writes them out and compares the text exactly. Nodes come from a
// name, a text and an attribute text, or from a dictionary class and an entity; Flat and Take turn
// the buffers the writers return into strings and free them. The flat form has no declaration,
// while the forms from TreeNode_GetStream and TreeNode_GetStreamExt open with kDecl once there is
// an element to write. The last tests remove, enumerate and search children. Trees are released
// through their root.
char* S(const char* s) { return const_cast<char*>(s); }

// Takes a buffer the tree handed out.
std::string Take(char* p) {
    std::string s = p != nullptr ? p : "(null)";
    std::free(p);
    return s;
}

std::string Flat(TreeNodeTag* n) {
    char* b = nullptr;
    int bl = 0, ix = 0;
    TreeNode_GetStreamFlat(n, &b, &bl, &ix);
    // The index must end as the text length without its terminator, 7 for an empty element K, and
    // stay 0 when no buffer was made.
    EXPECT_EQ(b == nullptr ? 0u : std::strlen(b), static_cast<size_t>(ix));
    return Take(b);
}

// The example tree: A v="1" with text x, children B (text y) and C (nothing).
TreeNodeTag* Example() {
    TreeNodeTag* a = TreeNode_Create_From_Name(S("A"), S("x"), S("v=\"1\""));
    TreeNode_AddChild_From_Name(a, S("B"), S("y"), nullptr);
    TreeNode_AddChild_From_Name(a, S("C"), nullptr, nullptr);
    return a;
}

TEST(TreeNodeC, ExampleInEveryForm) {
    TreeNodeTag* a = Example();
    EXPECT_EQ(Flat(a), "<A v=\"1\">x<B>y</B><C></C></A>");
    EXPECT_EQ(Take(TreeNode_GetStream(a, OutputSubNode)), kDecl + "<A v=\"1\">x<B>y</B><C></C></A>");
    // With 1 as the last argument a line feed is put after the declaration, after a start tag with
    // its text and after an end tag, so B takes two lines.
    EXPECT_EQ(Take(TreeNode_GetStreamExt(a, ScanProcExt, 1)), kDecl + "\n<A v=\"1\">x\n<B>y\n</B>\n<C>\n</C>\n</A>\n");
    EXPECT_EQ(Take(TreeNode_GetStreamExt(a, ScanProcExt, 0)), kDecl + "<A v=\"1\">x<B>y</B><C></C></A>");
    // TreeNode_GetStream does not serve the flat form and hands back null; the flat text comes
    // from TreeNode_GetStreamFlat.
    EXPECT_EQ(Take(TreeNode_GetStream(a, OutputFlat)), "(null)");
    EXPECT_EQ(Take(TreeNode_GetStreamExt(a, nullptr, 1)), "(null)");
    TreeNode_Destroy(a);
}

TEST(TreeNodeC, EmptyTreesAndUnnamedRoots) {
    TreeNodeTag* empty = TreeNode_Create();
    EXPECT_EQ(Take(TreeNode_GetStream(empty, OutputSubNode)), "(null)");
    // With nothing to write the declaration is left out too, but the line feed asked for by the 1
    // still comes.
    EXPECT_EQ(Take(TreeNode_GetStreamExt(empty, ScanProcExt, 1)), "\n");
    TreeNode_AddChild_From_Name(empty, S("B"), S("y"), nullptr);
    TreeNode_AddChild_From_Name(empty, S("C"), nullptr, nullptr);
    // An unnamed root has no tag of its own, so its children stand side by side at the top level.
    EXPECT_EQ(Take(TreeNode_GetStream(empty, OutputSubNode)), kDecl + "<B>y</B><C></C>");
    TreeNode_Destroy(empty);
}

TEST(TreeNodeC, AttributeTextsAndPerCentSigns) {
    // Per cent signs must pass through as data: used as a print format, %s and %d would read
    // arguments that do not exist.
    TreeNodeTag* n = TreeNode_Create_From_Name(S("N%s"), S("100%"), S(""));
    EXPECT_EQ(n->mAttr, nullptr);
    EXPECT_EQ(Flat(n), "<N%s>100%</N%s>");
    TreeNode_setAttr(n, S("k=\"%d\""));
    // An empty or null attribute text does not clear the one set before, so k stays in the written
    // tag.
    TreeNode_setAttr(n, S(""));
    TreeNode_setAttr(n, nullptr);
    EXPECT_EQ(Flat(n), "<N%s k=\"%d\">100%</N%s>");
    EXPECT_STREQ(TreeNode_GetName(n), "N%s");
    EXPECT_STREQ(static_cast<char*>(TreeNode_GetClassImage(n)), "100%");
    TreeNode_Destroy(n);
}

// A text or attribute text holding a control byte that XML cannot carry is written without it in
// every form, so the document still parses; tab, line feed and carriage return stay.
TEST(TreeNodeC, ControlBytesAreLeftOutOfWrittenTexts) {
    TreeNodeTag* a = TreeNode_Create_From_Name(S("A"), S("x\x01y\x1F"), S("v=\"1\x02\""));
    TreeNode_AddChild_From_Name(a, S("B"), S("\x0B"), nullptr);
    TreeNode_AddChild_From_Name(a, S("C"), S("p\tq\x7F"), nullptr);
    // B's text is the single byte 0x0B, so B is written empty rather than dropped; 0x7F is a
    // character XML 1.0 admits and stays.
    const std::string body = "<A v=\"1\">xy<B></B><C>p\tq\x7F</C></A>";
    EXPECT_EQ(Flat(a), body);
    const std::string doc = Take(TreeNode_GetStream(a, OutputSubNode));
    EXPECT_EQ(doc, kDecl + body);
    EXPECT_EQ(Take(TreeNode_GetStreamExt(a, ScanProcExt, 0)), kDecl + body);
    TreeNodeTag* back = TreeNode_Create_From_XML(doc.data(), doc.size());
    EXPECT_STREQ(TreeNode_GetName(back), "A");
    EXPECT_STREQ(static_cast<char*>(TreeNode_GetClassImage(back)), "xy");
    TreeNodeTag* c = TreeNode_SearchChildByName(back, S("C"));
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(static_cast<char*>(TreeNode_GetClassImage(c)), "p\tq\x7F");
    TreeNode_Destroy(back);
    TreeNode_Destroy(a);
}

TEST(TreeNodeC, EntityNodesInEachForm) {
    static SkeletonPtr sk = qvtest::BuildDictionary(AllClasses());
    Inner in{};
    in.A = 3;
    std::memcpy(in.Code, "ok", 2);
    // Inner has no identifier; an entity node of a plain class stands on its own identifier.
    std::vector<qvtest::ClassSpec> cls = AllClasses();
    // Index 1 must stay the Inner entry of AllClasses, since the expected texts below carry its
    // name and fields.
    cls[1].typeId = 77;
    Dict d(qvtest::BuildDictionary(cls));
    TreeNodeTag* root = TreeNode_Create();
    TreeNodeTag* e = TreeNode_AddChild_From_Skeleton(root, d.sk, 77, &in);
    ASSERT_NE(e->mObj, nullptr);
    TreeNode_AddChild_From_Name(e, S("K"), S("k"), nullptr);
    TreeNode_AddChild_From_Name(root, S("N"), S("n"), nullptr);
    // Fields are attributes in the flat form and child elements in the sub-node form; K, added by
    // name, follows the fields in both.
    EXPECT_EQ(Flat(root), "<Inner A=\"3\" Code=\"ok\"> <K>k</K></Inner><N>n</N>");
    EXPECT_EQ(Take(TreeNode_GetStream(root, OutputSubNode)), kDecl + "<Inner><A>3</A><Code>ok</Code><K>k</K></Inner><N>n</N>");
    // The with-procedure form writes only the field text; a named node after it starts a new line.
    EXPECT_EQ(Take(TreeNode_GetStreamExt(root, ScanProcExt, 1)), kDecl + "<A>3</A><Code>ok</Code>\n<K>k\n</K>\n<N>n\n</N>\n");
    // Without a procedure the entity node has no field text; the elements are still written.
    char* b = nullptr;
    int bl = 0, ix = 0;
    TreeNode_GetStreamWithProc(root, &b, &bl, &ix, nullptr, 0);
    EXPECT_EQ(Take(b), "<K>k</K><N>n</N>");
    // A class the dictionary does not hold: the node writes nothing of its own.
    TreeNodeTag* none = TreeNode_Create_From_Skeleton(sk, 4242, &in);
    EXPECT_EQ(none->mObj, nullptr);
    EXPECT_EQ(none->mClassImage, nullptr);
    TreeNode_AddChild_From_Name(none, S("K"), nullptr, nullptr);
    EXPECT_EQ(Flat(none), "<K></K>");
    TreeNode_Destroy(none);
    TreeNode_Destroy(root);
}

TEST(TreeNodeC, EntityNodeKeepsItsOwnCopy) {
    static SkeletonPtr sk = qvtest::BuildDictionary(AllClasses());
    AllRec r = SampleAll();
    TreeNodeTag* e = TreeNode_Create_From_Skeleton(sk, kAllId, &r);
    // The change after creation must not show: the text still has the 5 that r.I held when the
    // node was made.
    r.I = 99;
    std::string text = Take(TreeNode_GetStream(e, OutputSubNode));
    EXPECT_EQ(text.rfind(kDecl + "<AllRec><I>5</I>", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 9), "</AllRec>");
    EXPECT_EQ(e->mClassId, static_cast<unsigned long>(kAllId));
    TreeNode_Destroy(e);
}

std::vector<std::string> ChildNames(TreeNodeTag* n) {
    std::vector<std::string> out;
    // The list travels through the void pointer, and names are read without a null check, so the
    // children listed must be named.
    TreeNode_EnumChilds(
        n, [](TreeNodeTag* c, void* d) { static_cast<std::vector<std::string>*>(d)->push_back(c->mName); }, &out);
    return out;
}

TEST(TreeNodeC, DelChildKeepsAppendsAtTheEnd) {
    TreeNodeTag* root = TreeNode_Create_From_Name(S("r"), nullptr, nullptr);
    TreeNodeTag* a = TreeNode_AddChild_From_Name(root, S("a"), nullptr, nullptr);
    TreeNode_AddChild_From_Name(root, S("b"), nullptr, nullptr);
    TreeNodeTag* c = TreeNode_AddChild_From_Name(root, S("c"), nullptr, nullptr);
    // c is the last child, so its removal must move mLChildLast back to b; otherwise d would be
    // appended after a node that is gone.
    TreeNode_DelChild(root, c);
    TreeNode_AddChild_From_Name(root, S("d"), nullptr, nullptr);
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"a", "b", "d"}));
    TreeNode_DelChild(root, a);
    TreeNodeTag stranger{};
    TreeNode_DelChild(root, &stranger);
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"b", "d"}));
    // The visitor may remove the child it is given.
    TreeNode_EnumChilds(root, [](TreeNodeTag* c2, void* r) { TreeNode_DelChild(static_cast<TreeNodeTag*>(r), c2); }, root);
    EXPECT_EQ(root->mLChild, nullptr);
    EXPECT_EQ(root->mLChildLast, nullptr);
    TreeNode_AddChild_From_Name(root, S("e"), nullptr, nullptr);
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"e"}));
    TreeNode_Destroy(root);
}

TEST(TreeNodeC, SearchIsPreOrder) {
    TreeNodeTag* root = TreeNode_Create();
    TreeNodeTag* a = TreeNode_AddChild_From_Name(root, S("a"), nullptr, nullptr);
    TreeNodeTag* x1 = TreeNode_AddChild_From_Name(a, S("x"), S("1"), nullptr);
    TreeNode_AddChild_From_Name(root, S("x"), S("2"), nullptr);
    // The x under a is met before the root's own child x, because a's subtree is searched before
    // a's next sibling.
    EXPECT_EQ(TreeNode_SearchChildByName(root, S("x")), x1);
    EXPECT_EQ(TreeNode_SearchChildByName(root, S("a")), a);
    EXPECT_EQ(TreeNode_SearchChildByName(root, S("nope")), nullptr);
    TreeNode_Destroy(root);
}

}  // namespace
