// The XML tree class: attribute modes and orders in each written form, escaping, node texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Switches.h"
#include "T2XFixture.h"
#include "Tree2Xml.h"

namespace {

using t2xfix::kDecl;
using tree2xml::TreeNode;

// Small trees are built in code or parsed from text, then written through GetStream, GetStreamExt
// or the flat form and compared as whole texts. Take owns the buffer each writer returns: it
// copies the text, frees the buffer and turns null into "(null)". The attribute and escape
// switches are process-wide and act at the moment of parsing or writing, so a test can flip one
// and write the same tree again with another result. T2XSwitches then restores the defaults.
char* S(const char* s) { return const_cast<char*>(s); }

std::string Take(char* p) {
    std::string s = p != nullptr ? p : "(null)";
    std::free(p);
    return s;
}

// Reaches the flat form, which the class keeps for derived classes.
struct FlatNode : TreeNode {
    using TreeNode::TreeNode;
    // The flat writer allocates and grows the caller's buffer, which starts null with length and
    // position 0. Take frees it.
    std::string Flat() {
        char* b = nullptr;
        int bl = 0, ix = 0;
        GetStreamFlat(&b, &bl, &ix);
        return Take(b);
    }
};

// GetStreamExt needs a callback for entity fields. The trees here hold only texts, so an empty one
// loses nothing.
void NoFields(tree2xml::MyPrivData*, PrimitiveType, char*, void*, int, int, char*) {}

TEST(TreeNodeClass, ExampleInEveryForm) {
    T2XSwitches restore;
    FlatNode a(S("A"), S("x"), S("v=\"1\""));
    a.AddChild(S("B"), S("y"), nullptr);
    a.AddChild(S("C"), nullptr, nullptr);
    EXPECT_EQ(a.Flat(), "<A v=\"1\">x<B>y</B><C></C></A>");
    EXPECT_EQ(Take(a.GetStream(tree2xml::OutputSubNode)), kDecl + "<A v=\"1\">x<B>y</B><C></C></A>");
    // The argument 1 puts a line feed after the declaration, each start tag with its text, and
    // each end tag.
    EXPECT_EQ(Take(a.GetStreamExt(NoFields, 1)), kDecl + "\n<A v=\"1\">x\n<B>y\n</B>\n<C>\n</C>\n</A>\n");
    // GetStream does not serve the flat form and returns null for it; GetStreamFlat is the way to
    // it.
    EXPECT_EQ(Take(a.GetStream(tree2xml::OutputFlat)), "(null)");
    EXPECT_EQ(a.GetNumChild(), 2);
}

// A node with the attributes a="1" then b="2" in its list, parsed in the new attribute mode.
TEST(TreeNodeClass, ListedAttributesInEachForm) {
    T2XSwitches restore;
    tree2xml::SetNewManageAttribute(1);
    std::string xml = "<r><n a=\"1\" b=\"2\">t</n></r>";
    FlatNode root(xml.data(), xml.size());
    // Every listed attribute is followed by a space, so one stands before the closing bracket as
    // well. Raw attribute text has no such space.
    EXPECT_EQ(root.Flat(), "<r><n a=\"1\" b=\"2\" >t</n></r>");
    EXPECT_EQ(Take(root.GetStream(tree2xml::OutputSubNode)), kDecl + "<r><n a=\"1\" b=\"2\" >t</n></r>");
    // Without a leading line feed the with-procedure form writes the newest attribute first.
    EXPECT_EQ(Take(root.GetStreamExt(NoFields, 0)), kDecl + "<r><n b=\"2\" a=\"1\" >t</n></r>");
    EXPECT_EQ(Take(root.GetStreamExt(NoFields, 1)), kDecl + "\n<r>\n<n a=\"1\" b=\"2\" >t\n</n>\n</r>\n");
    // Raw attribute text is not written in this mode, listed attributes are not written outside it.
    TreeNode* n = root.SearchChildByName(S("n"));
    n->setAttr(S("raw=\"1\""));
    EXPECT_EQ(Take(root.GetStream(tree2xml::OutputSubNode)), kDecl + "<r><n a=\"1\" b=\"2\" >t</n></r>");
    tree2xml::SetNewManageAttribute(0);
    EXPECT_EQ(Take(root.GetStream(tree2xml::OutputSubNode)), kDecl + "<r><n raw=\"1\">t</n></r>");
    tree2xml::SetNewManageAttribute(1);
    // The attribute text given to the constructor is raw text, not a list entry, so it is missing
    // from the output while the new mode is on.
    FlatNode plain(S("p"), S("x"), S("k=\"v\""));
    EXPECT_EQ(plain.Flat(), "<p>x</p>");
}

TEST(TreeNodeClass, AttributeModesWhileParsing) {
    T2XSwitches restore;
    std::string xml = "<a p=\"1\"><b q=\"2\" r=\"3\">t</b></a>";
    {
        // With both attribute switches off the parser keeps no list, and the attribute values do
        // not reach the written text.
        TreeNode a(xml.data(), xml.size());
        EXPECT_EQ(a.getLAttr(), nullptr);
        EXPECT_EQ(Take(a.GetStream(tree2xml::OutputSubNode)), kDecl + "<a><b q>t</b></a>");
    }
    tree2xml::SetNewManageAttribute(1);
    {
        TreeNode a(xml.data(), xml.size());
        ASSERT_NE(a.getLAttr(), nullptr);
        auto* p = static_cast<tree2xml::AttrRec*>(DTGetElemList(a.getLAttr(), nullptr));
        EXPECT_STREQ(p->Name, "p");
        EXPECT_STREQ(p->Value, "1");
        TreeNode* b = a.SearchChildByName(S("b"));
        EXPECT_EQ(DTGetNumElems(b->getLAttr()), 2);
        // The list alone does not serve lookups by name: r is in it, yet the hash lookup finds
        // nothing until the hash switch is on.
        EXPECT_EQ(b->AttrHashGetValue(S("r")), nullptr);
    }
    tree2xml::SetNewManageAttribute(0);
    tree2xml::SetManageHshAttribute(1);
    {
        TreeNode a(xml.data(), xml.size());
        // The hash ignores case, so P finds the attribute p.
        EXPECT_STREQ(a.AttrHashGetValue(S("P")), "1");
        TreeNode* b = a.SearchChildByName(S("b"));
        EXPECT_STREQ(b->AttrHashGetValue(S("r")), "3");
        EXPECT_STREQ(b->AttrHashGetValue(S("R")), "3");
        EXPECT_EQ(b->AttrHashGetValue(S("z")), nullptr);
        // The hash switch fills the list too, even with the new attribute mode off.
        EXPECT_EQ(DTGetNumElems(b->getLAttr()), 2);
    }
    {
        // Names equal but for case: the list keeps both, the hash the first; both are freed.
        std::string dup = "<a Id=\"1\" ID=\"2\"/>";
        TreeNode a(dup.data(), dup.size());
        EXPECT_STREQ(a.AttrHashGetValue(S("id")), "1");
        EXPECT_EQ(DTGetNumElems(a.getLAttr()), 2);
    }
}

TEST(TreeNodeClass, EscapeSwitchAndEscapingBuilders) {
    T2XSwitches restore;
    FlatNode n(S("n"), S("a<b"), nullptr);
    tree2xml::T2X_SetEscapeData(1);
    // The switch acts only in GetStream. The flat and with-procedure forms below write the same
    // text unescaped.
    EXPECT_EQ(Take(n.GetStream(tree2xml::OutputSubNode)), kDecl + "<n>a&lt;b</n>");
    EXPECT_EQ(n.Flat(), "<n>a<b</n>");
    EXPECT_EQ(Take(n.GetStreamExt(NoFields, 0)), kDecl + "<n>a<b</n>");
    tree2xml::T2X_SetEscapeData(0);
    EXPECT_EQ(Take(n.GetStream(tree2xml::OutputSubNode)), kDecl + "<n>a<b</n>");

    TreeNode root(S("r"), nullptr, nullptr);
    // Here the escaping happens on adding: the node stores the escaped text, so it comes out
    // escaped with the switch off. The attribute text of f is kept as given.
    root.AddChildEscaped(S("e"), S("x&y"), nullptr);
    root.AddChildEscaped(S("f"), nullptr, S("k=\"1\""));
    // The number is stored as its decimal text in a new child, which the call returns.
    EXPECT_STREQ(static_cast<char*>(root.AddChildExt(S("g"), -5).GetClassImage()), "-5");
    EXPECT_EQ(Take(root.GetStream(tree2xml::OutputSubNode)), kDecl + "<r><e>x&amp;y</e><f k=\"1\"></f><g>-5</g></r>");
}

// A text, attribute text or listed attribute value holding a control byte that XML cannot carry
// is written without it, escaped or not, so the document still parses.
TEST(TreeNodeClass, ControlBytesAreLeftOutOfWrittenTexts) {
    T2XSwitches restore;
    FlatNode a(S("A"), S("x\x01<y\x1F"), S("v=\"1\x02\""));
    a.AddChild(S("B"), S("\x0B"), nullptr);
    a.AddChildEscaped(S("C"), S("p\x03&q"), nullptr);
    EXPECT_EQ(a.Flat(), "<A v=\"1\">x<y<B></B><C>p&amp;q</C></A>");
    tree2xml::T2X_SetEscapeData(1);
    std::string doc = Take(a.GetStream(tree2xml::OutputSubNode));
    // C was escaped when it was added and is escaped again by the switch, so its ampersand comes
    // out as &amp;amp;. Use one of the two ways, not both, for the same text.
    EXPECT_EQ(doc, kDecl + "<A v=\"1\">x&lt;y<B></B><C>p&amp;amp;q</C></A>");
    tree2xml::X2TErrStructRec err{};
    TreeNode back(doc.data(), doc.size(), &err);
    EXPECT_EQ(err.errNum, 0);
    // The message belongs to the caller; after a good parse there is none, and free accepts null.
    std::free(err.errMsg);
    EXPECT_STREQ(static_cast<char*>(back.GetClassImage()), "x<y");

    // A listed attribute changed in place to hold control bytes.
    tree2xml::T2X_SetEscapeData(0);
    tree2xml::SetNewManageAttribute(1);
    const std::string xml = "<r k=\"ab\">t</r>";
    FlatNode listed(xml.data(), xml.size());
    auto* attr = static_cast<tree2xml::AttrRec*>(DTGetElemList(listed.getLAttr(), nullptr));
    ASSERT_NE(attr, nullptr);
    // The value changes in the list's own storage, from "ab" to a control byte and "b"; only the
    // "b" is written.
    attr->Value[0] = '\x05';
    // The node's whole text was the single letter t, so nothing of it is left in the output.
    static_cast<char*>(listed.GetClassImage())[0] = '\x06';
    doc = Take(listed.GetStream(tree2xml::OutputSubNode));
    EXPECT_EQ(doc, kDecl + "<r k=\"b\" ></r>");
    EXPECT_EQ(Take(listed.GetStreamExt(NoFields, 1)), kDecl + "\n<r k=\"b\" >\n</r>\n");
    TreeNode parsed(doc.data(), doc.size(), &err);
    EXPECT_EQ(err.errNum, 0);
    std::free(err.errMsg);
}

TEST(TreeNodeClass, AddChildXMLEscapedEscapesLeavesBelowTheNewChild) {
    T2XSwitches restore;
    TreeNode root(S("r"), nullptr, nullptr);
    std::string xml = "<d>&lt;top<c1>&lt;1</c1><c2>&amp;2</c2><w><c3>&gt;3</c3></w></d>";
    TreeNode& d = root.AddChildXMLEscaped(xml.data(), xml.size());
    // The new child's own text stays as parsed. Only the leaves below it are escaped again, at any
    // depth: c3 sits one level further down, inside w.
    EXPECT_STREQ(static_cast<char*>(d.GetClassImage()), "<top");
    EXPECT_STREQ(static_cast<char*>(d.SearchChildByName(S("c1"))->GetClassImage()), "&lt;1");
    EXPECT_STREQ(static_cast<char*>(d.SearchChildByName(S("c2"))->GetClassImage()), "&amp;2");
    EXPECT_STREQ(static_cast<char*>(d.SearchChildByName(S("c3"))->GetClassImage()), "&gt;3");
}

TEST(TreeNodeClass, SetClassImageResults) {
    TreeNode n(S("n"), S("old"), nullptr);
    // SetClassImage answers 0 when the text was replaced, 1 when an empty or null text cleared it,
    // and 2 when the node has children.
    EXPECT_EQ(n.SetClassImage(S("new")), 0);
    EXPECT_STREQ(static_cast<char*>(n.GetClassImage()), "new");
    n.AddChild(S("c"), nullptr, nullptr);
    EXPECT_EQ(n.SetClassImage(S("other")), 2);
    // The refused call left the earlier text in place.
    EXPECT_STREQ(static_cast<char*>(n.GetClassImage()), "new");
    TreeNode leaf(S("l"), S("t"), nullptr);
    EXPECT_EQ(leaf.SetClassImage(S("")), 1);
    EXPECT_EQ(leaf.GetClassImage(), nullptr);
    EXPECT_EQ(leaf.SetClassImage(nullptr), 1);
}

TEST(TreeNodeClass, ChildrenSearchAndRemoval) {
    TreeNode root(S("r"), nullptr, nullptr);
    TreeNode& a = root.AddChild(S("a"), nullptr, nullptr);
    a.AddChild(S("x"), S("deep"), nullptr);
    root.AddChild(S("x"), S("direct"), nullptr);
    TreeNode& last = root.AddChild(S("z"), nullptr, nullptr);
    // This search goes down into each child before it moves to the next, so the x inside a is
    // found before the root's own x.
    EXPECT_STREQ(static_cast<char*>(root.SearchChildByName(S("x"))->GetClassImage()), "deep");
    EXPECT_STREQ(static_cast<char*>(root.SearchOnlyChildByName(S("x"))->GetClassImage()), "direct");
    // The search without descent also tests the node it is called on.
    EXPECT_EQ(root.SearchOnlyChildByName(S("r")), &root);
    EXPECT_EQ(root.SearchOnlyChildByName(S("nope")), nullptr);
    // The reference last must not be used after this call.
    root.DelChild(&last);
    root.AddChild(new TreeNode(S("y"), nullptr, nullptr));
    // A null child is ignored, which leaves a, x and y as the three children. The cast selects the
    // overload that takes a pointer.
    root.AddChild(static_cast<TreeNode*>(nullptr));
    EXPECT_EQ(Take(root.GetStream(tree2xml::OutputSubNode)), kDecl + "<r><a><x>deep</x></a><x>direct</x><y></y></r>");
    EXPECT_EQ(root.GetNumChild(), 3);
}

}  // namespace
