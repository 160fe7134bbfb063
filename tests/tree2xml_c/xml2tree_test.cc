// XML text into the C tree and the tree back into an entity.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "T2XFixture.h"
#include "Tree2XmlC.h"

namespace {

using namespace t2xfix;

// Parses XML texts into trees and fills entities from trees. Parse gives the root, which the first
// group of tests inspects or writes back through TreeNode_GetStream. In the second group
// TreeNode_GetEntity matches the root's children to the fields of a dictionary class by name and
// converts their texts into an entity the test owns. A field with no matching child keeps what it
// held, which is why the buffers are zeroed or given known values first. The last test calls the
// field conversion CopyXML2Field directly.
char* S(const char* s) { return const_cast<char*>(s); }

std::string Take(char* p) {
    std::string s = p != nullptr ? p : "(null)";
    std::free(p);
    return s;
}

// The length goes along with the data, so the zero bytes of a UTF-16 document do not end the text
// early.
TreeNodeTag* Parse(const std::string& xml) { return TreeNode_Create_From_XML(xml.data(), xml.size()); }

TreeNodeTag* FirstChild(TreeNodeTag* n) {
    // A list element holds a pointer to the node, not the node, hence the second dereference. A
    // node without children has a null list, and the null answer ends the loop in Depth.
    return n->mLChild != nullptr ? *static_cast<TreeNodeTag**>(DTGetElemList(n->mLChild, nullptr)) : nullptr;
}

// A missing node and a node without text both give "(none)". Pass nodes made by the parser: the
// image is read as a terminated string.
std::string Text(TreeNodeTag* n) {
    return n != nullptr && n->mClassImage != nullptr ? static_cast<char*>(n->mClassImage) : "(none)";
}

// A document, and the tree it gives written back in the sub-node form.
struct ParseCase {
    const char* what;
    std::string xml;
    std::string written;
};

TEST(XmlToTreeC, ParsedTreesWrittenBack) {
    // An element joins its parent once its end tag is read: with b closed and c and d still open,
    // the tree holds just a and b. Text is gathered per element, so x and z become xz ahead of b,
    // and their place around the child is lost. The root drops its attributes, while a child keeps
    // the name of its first one without the value.
    const ParseCase cases[] = {
        {"texts join around children", "<a>x<b>y</b>z</a>", "<a>xz<b>y</b></a>"},
        {"first attribute name only", "<a p=\"1\" q=\"2\"><b k=\"v\" m=\"w\"/></a>", "<a><b k></b></a>"},
        {"line feeds dropped", "<a>1\n2</a>", "<a>12</a>"},
        {"two tabs kept", "<a>\t\t</a>", "<a>\t\t</a>"},
        {"prefix kept", "<x:a xmlns:x=\"u\"><x:b>t</x:b></x:a>", "<x:a><x:b>t</x:b></x:a>"},
        {"references resolved, written back as they are", "<a>&lt;&amp;</a>", "<a><&</a>"},
        {"comments and declaration ignored", "<?xml version=\"1.0\"?><!-- c --><a><?pi x?>t</a>", "<a>t</a>"},
        {"truncated after a closed child", "<a><b>1</b><c>2<d>3", "<a><b>1</b></a>"},
        {"mismatched end tag", "<a><b>1</b><c></a>", "<a><b>1</b></a>"},
        {"no element", "just text", "(null)"},
        {"empty", "", "(null)"},
        {"garbage after root", "<a/><b/>", "<a></a>"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        TreeNodeTag* root = Parse(c.xml);
        // Even empty input gives a root node, one that writes nothing but still has to be
        // destroyed.
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(Take(TreeNode_GetStream(root, OutputSubNode)), c.written == "(null)" ? c.written : kDecl + c.written);
        TreeNode_Destroy(root);
    }
}

TEST(XmlToTreeC, NodeTextsAndSizes) {
    TreeNodeTag* root = Parse("<a>x<b>y</b>z<e/></a>");
    EXPECT_STREQ(root->mName, "a");
    EXPECT_EQ(Text(root), "xz");
    // The size counts the terminator: x and z make two characters and the size is 3. An element
    // without text has no image at all and size 0, not 1.
    EXPECT_EQ(root->mSize, 3u);
    EXPECT_EQ(root->mAttr, nullptr);
    TreeNodeTag* b = FirstChild(root);
    EXPECT_EQ(Text(b), "y");
    TreeNodeTag* e = TreeNode_SearchChildByName(root, S("e"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mClassImage, nullptr);
    EXPECT_EQ(e->mSize, 0u);
    TreeNode_Destroy(root);
}

// A document declared in ISO-8859-1 keeps its texts, names and attribute names in that
// encoding, as written; any other document keeps what the parser hands over (UTF-8).
TEST(XmlToTreeC, DocumentsInLatin1KeepTheirBytes) {
    const struct {
        const char* what;
        std::string xml, name, text, child, attr, childText;
    } cases[] = {
        {"declared ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9<b\xE9 \xFF=\"1\">\xD1\xD1</b\xE9></a>",
         "a", "\xE9", "b\xE9", "\xFF", "\xD1\xD1"},
        {"declared in lower case", "<?xml version='1.0' encoding='iso-8859-1'?><a>\xE9</a>", "a", "\xE9", "", "", ""},
        {"undeclared UTF-8", "<a>\xC3\xA9<b>\xE2\x82\xAC</b></a>", "a", "\xC3\xA9", "b", "", "\xE2\x82\xAC"},
        {"declared UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\xA9</a>", "a", "\xC3\xA9", "", "", ""},
        {"a reference beyond ISO-8859-1 becomes a question mark",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>&#x20AC;&#x100;x</a>", "a", "??x", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TreeNodeTag* root = Parse(c.xml);
        EXPECT_STREQ(root->mName, c.name.c_str());
        EXPECT_EQ(Text(root), c.text);
        EXPECT_EQ(root->mSize, c.text.size() + 1);
        TreeNodeTag* b = FirstChild(root);
        if (!c.child.empty()) {
            ASSERT_NE(b, nullptr);
            EXPECT_STREQ(b->mName, c.child.c_str());
            EXPECT_EQ(b->mAttr != nullptr ? b->mAttr : "", c.attr);
            EXPECT_EQ(Text(b), c.childText);
        }
        TreeNode_Destroy(root);
    }
}

// A lone tab or line feed between elements is layout and is dropped; one written as a character
// reference is a value and is kept.
TEST(XmlToTreeC, LineFeedsAndTabsWrittenAsReferencesAreKept) {
    // An XML parser turns a literal carriage return, alone or before a line feed, into one line
    // feed. In the case that mixes both with a reference, the literal breaks therefore arrive as
    // line feeds and are dropped, and the referenced carriage return is left.
    const struct {
        std::string xml, text;
    } cases[] = {
        {"<a>1\n2</a>", "12"},
        {"<a>1&#10;2</a>", "1\n2"},
        {"<a>&#xA;</a>", "\n"},
        {"<a>\t</a>", "(none)"},
        {"<a>&#9;</a>", "\t"},
        {"<a>\r\n&#13;\r</a>", "\r"},
        {"<a>&#10;\n&#9;\t</a>", "\n\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.xml));
        TreeNodeTag* root = Parse(c.xml);
        EXPECT_EQ(Text(root), c.text);
        TreeNode_Destroy(root);
        // The same in a UTF-16 document: the reference is found one byte on.
        std::u16string wide;
        for (char ch : c.xml) wide += static_cast<char16_t>(static_cast<unsigned char>(ch));
        // FE FF is the big-endian byte order mark, so the high byte of each unit goes first below:
        // the character 3C becomes 00 3C.
        std::string bytes = "\xFE\xFF";
        for (char16_t ch : wide) {
            bytes += static_cast<char>(ch >> 8);
            bytes += static_cast<char>(ch & 0xFF);
        }
        root = Parse(bytes);
        EXPECT_EQ(Text(root), c.text);
        TreeNode_Destroy(root);
    }
}

TEST(XmlToTreeC, AddChildParsesIntoANewLastChild) {
    TreeNodeTag* root = TreeNode_Create_From_Name(S("r"), nullptr, nullptr);
    TreeNode_AddChild_From_Name(root, S("first"), nullptr, nullptr);
    std::string xml = "<p><q>1</q></p>";
    // The parsed root element itself becomes the child. It belongs to the tree under root from
    // then on, so destroying root is enough.
    TreeNodeTag* p = TreeNode_AddChild(root, xml.data(), xml.size());
    EXPECT_STREQ(p->mName, "p");
    EXPECT_EQ(Take(TreeNode_GetStream(root, OutputSubNode)), kDecl + "<r><first></first><p><q>1</q></p></r>");
    TreeNode_Destroy(root);
}

std::string Nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; i++) s += "<e>";
    s += "t";
    for (int i = 0; i < depth; i++) s += "</e>";
    return s;
}

// Follows the first child down, counting the node it starts from: Nested(2) gives 2, a null node
// 0.
int Depth(TreeNodeTag* n) {
    int d = 0;
    for (; n != nullptr; n = FirstChild(n)) d++;
    return d;
}

TEST(XmlToTreeC, NestingDeeperThan256StopsAsMalformed) {
    TreeNodeTag* ok = Parse(Nested(256));
    EXPECT_EQ(Depth(ok), 256);
    TreeNode_Destroy(ok);
    // Everything is still open when the parse stops: the open elements are freed, the root stays.
    TreeNodeTag* deep = Parse(Nested(100000));
    EXPECT_STREQ(deep->mName, "e");
    EXPECT_EQ(deep->mLChild, nullptr);
    TreeNode_Destroy(deep);
}

TEST(XmlToTreeC, LengthAboveIntMaxGivesAnEmptyRoot) {
    const char xml[] = "<a>1</a>";
    // The cast comes before the addition, which would overflow in int. The array has 9 bytes, so
    // the length must be refused before the text is read.
    TreeNodeTag* root = TreeNode_Create_From_XML(xml, static_cast<unsigned long>(INT_MAX) + 1);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->mName, nullptr);
    EXPECT_EQ(root->mLChild, nullptr);
    TreeNode_Destroy(root);
}

SkeletonPtr AllDict() {
    // Built on the first call and shared by the tests that follow, so a test must not change or
    // release it.
    static SkeletonPtr sk = qvtest::BuildDictionary(AllClasses());
    return sk;
}

TEST(TreeToEntityC, RoundTripThroughTheSubNodeForm) {
    AllRec in = SampleAll();
    TreeNodeTag* e = TreeNode_Create_From_Skeleton(AllDict(), kAllId, &in);
    std::string xml = Take(TreeNode_GetStream(e, OutputSubNode));
    TreeNode_Destroy(e);
    TreeNodeTag* root = Parse(xml);
    AllRec out;
    std::memset(&out, 0, sizeof out);
    EXPECT_EQ(TreeNode_GetEntity(root, AllDict(), kAllId, reinterpret_cast<char*>(&out)), 0);
    TreeNode_Destroy(root);
    EXPECT_EQ(out.I, in.I);
    EXPECT_EQ(out.U, in.U);
    EXPECT_EQ(out.S, in.S);
    EXPECT_EQ(out.US, in.US);
    EXPECT_EQ(out.L, in.L);
    EXPECT_EQ(out.UL, in.UL);
    EXPECT_EQ(out.F, in.F);
    EXPECT_EQ(out.D, in.D);
    EXPECT_EQ(out.C, in.C);
    EXPECT_EQ(out.B, in.B);
    EXPECT_STREQ(out.Str, in.Str);
    EXPECT_STREQ(out.Chars, in.Chars);
    EXPECT_EQ(out.LDate, in.LDate);
    EXPECT_EQ(out.Sub.A, in.Sub.A);
    EXPECT_EQ(std::string(out.Sub.Code, 2), "ok");
    EXPECT_EQ(out.Side, in.Side);
    // No arrays here: the three children named N write the first element, the last one wins.
    EXPECT_EQ(out.N[0], 3);
    EXPECT_EQ(out.N[1], 0);
}

// Fills a zeroed AllRec from the children of a document.
AllRec Fill(const std::string& xml) {
    AllRec r;
    std::memset(&r, 0, sizeof r);
    TreeNodeTag* root = Parse(xml);
    // The root's own name plays no part: the documents use x, and its children are what is matched
    // to fields.
    TreeNode_GetEntity(root, AllDict(), kAllId, reinterpret_cast<char*>(&r));
    TreeNode_Destroy(root);
    return r;
}

TEST(TreeToEntityC, FieldConversions) {
    EXPECT_EQ(Fill("<x><Side>Cross</Side></x>").Side, 2);
    EXPECT_EQ(Fill("<x><Side>7</Side></x>").Side, 7);
    EXPECT_EQ(Fill("<x><LDate>20240315</LDate></x>").LDate, 20240315u);
    // LDate is read as a number up to the first character that is not a digit, so the dashed form
    // yields 2024 and not a date.
    EXPECT_EQ(Fill("<x><LDate>2024-03-15</LDate></x>").LDate, 2024u);
    EXPECT_EQ(Fill("<x><I>1</I><I>2</I></x>").I, 2);
    EXPECT_EQ(Fill("<x><Sub><A>8</A></Sub></x>").Sub.A, 8);
    EXPECT_EQ(Fill("<x><Unknown>1</Unknown><I>4</I></x>").I, 4);
    // Dec and P have matching children, yet neither is filled from its text: the pointer stays
    // null and the 16 bytes of Dec stay zero.
    AllRec untouched = Fill("<x><Dec>1.5</Dec><P>1</P></x>");
    EXPECT_EQ(untouched.P, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(untouched.Dec), 16), std::string(16, '\0'));
    // A string longer than its field is cut and still terminated inside it.
    AllRec s = Fill("<x><Str>abcdefghijk</Str></x>");
    // Seven of the eleven letters fit, with the eighth byte for the terminator. Chars has no child
    // in the document, so a zero there shows that the surplus did not spill into it.
    EXPECT_STREQ(s.Str, "abcdefg");
    EXPECT_EQ(s.Chars[0], 0);
}

TEST(TreeToEntityC, FillWithMissingClassesFillsNothing) {
    AllRec r = SampleAll();
    AllRec before = r;
    TreeNodeTag* root = Parse("<x><I>1</I></x>");
    // An unknown class still returns 0, so the result does not tell a caller whether anything was
    // filled; the comparison of bytes does.
    EXPECT_EQ(TreeNode_GetEntity(root, AllDict(), 4242, reinterpret_cast<char*>(&r)), 0);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    TreeNode_Destroy(root);

    struct Holder {
        int32_t Before;
        Inner Missing;
        int32_t After;
    };
    // The class Nowhere is not in the dictionary. Missing must keep its 2 although the document
    // offers 9, and the fill must go on to After, which changes from 3 to 4.
    Dict d(qvtest::BuildDictionary({qvtest::ClassSpec{StructType, 5, "Holder", sizeof(Holder),
                                                      {QVT_PRIM(Holder, Before, TypeINT),
                                                       QVT_SUB(Holder, Missing, "Nowhere", 1),
                                                       QVT_PRIM(Holder, After, TypeINT)}}}));
    Holder h{1, {2, {}}, 3};
    TreeNodeTag* t = Parse("<h><Missing><A>9</A></Missing><After>4</After></h>");
    TreeNode_GetEntity(t, d.sk, 5, reinterpret_cast<char*>(&h));
    EXPECT_EQ(h.Missing.A, 2);
    EXPECT_EQ(h.After, 4);
    EXPECT_EQ(TreeNode_FillField(FirstChild(t), d.sk, SKFindObj(d.sk, nullptr, 5), reinterpret_cast<char*>(&h)), 0);
    TreeNode_Destroy(t);
}

TEST(TreeToEntityC, NestedStructureIsFilledWithTheClassItNames) {
    // Two classes without identifier: the lookup of identifier 0 answers Wide, whose field B lies
    // far beyond the small structure the entity holds.
    struct Small {
        int32_t A;
        int32_t B;
    };
    struct Outer {
        int32_t Before;
        Small S;
        int32_t After;
    };
    std::vector<qvtest::ClassSpec> cls = {
        qvtest::ClassSpec{StructType, 0, "Wide", 4096, {qvtest::Prim("A", TypeINT, 0), qvtest::Prim("B", TypeINT, 2000)}},
        qvtest::ClassSpec{StructType, 0, "Small", sizeof(Small), {QVT_PRIM(Small, A, TypeINT), QVT_PRIM(Small, B, TypeINT)}},
        qvtest::ClassSpec{StructType, 9, "Outer", sizeof(Outer),
                          {QVT_PRIM(Outer, Before, TypeINT), QVT_SUB(Outer, S, "Small", 1), QVT_PRIM(Outer, After, TypeINT)}},
    };
    Dict d(qvtest::BuildDictionary(cls));
    ObjPtr byZero = SKFindObj(d.sk, nullptr, 0);
    ASSERT_NE(byZero, nullptr);
    // If identifier 0 answered Small, a lookup by identifier would find the right class by luck
    // and the test would prove nothing.
    if (std::strcmp(byZero->ObjName, "Wide") != 0) GTEST_SKIP() << "identifier 0 answers " << byZero->ObjName;
    // Outer takes 16 bytes: Before, the two fields of S, and After. Filled as Wide, B would land
    // at 4 + 2000 = 2004, far outside the block, instead of at 8.
    auto* o = static_cast<Outer*>(std::calloc(1, sizeof(Outer)));  // exact size: AddressSanitizer sees any overrun
    TreeNodeTag* t = Parse("<o><S><A>1</A><B>2</B></S><After>9</After></o>");
    TreeNode_GetEntity(t, d.sk, 9, reinterpret_cast<char*>(o));
    EXPECT_EQ(o->S.A, 1);
    EXPECT_EQ(o->S.B, 2);
    EXPECT_EQ(o->After, 9);
    TreeNode_Destroy(t);
    std::free(o);
}

// Trees built in code keep no parsed size: the fill reads each node's text all the same, and a
// built child beside parsed ones fills too.
TEST(TreeToEntityC, BuiltTreesFillFromTheirTexts) {
    TreeNodeTag* root = TreeNode_Create_From_Name(S("x"), nullptr, nullptr);
    TreeNode_AddChild_From_Name(root, S("I"), S("42"), nullptr);
    TreeNode_AddChild_From_Name(root, S("D"), S("-2.5"), nullptr);
    TreeNode_AddChild_From_Name(root, S("Str"), S("abc"), nullptr);
    TreeNode_AddChild_From_Name(root, S("Chars"), S("xyz"), nullptr);
    TreeNode_AddChild_From_Name(root, S("C"), S("Q"), nullptr);
    TreeNode_AddChild_From_Name(root, S("Side"), S("Cross"), nullptr);
    TreeNode_AddChild_From_Name(root, S("LDate"), S("20250607"), nullptr);
    TreeNodeTag* sub = TreeNode_AddChild_From_Name(root, S("Sub"), nullptr, nullptr);
    TreeNode_AddChild_From_Name(sub, S("A"), S("7"), nullptr);
    TreeNode_AddChild_From_Name(sub, S("Code"), S("no"), nullptr);
    // The length 8 is the whole text without its terminator. This child is parsed and so has a
    // size, unlike its built siblings.
    TreeNode_AddChild(root, "<U>9</U>", 8);
    // The record starts with sample values rather than zeros, so that S, which has no child, can
    // be seen to keep its own.
    AllRec r = SampleAll();
    EXPECT_EQ(TreeNode_GetEntity(root, AllDict(), kAllId, reinterpret_cast<char*>(&r)), 0);
    TreeNode_Destroy(root);
    EXPECT_EQ(r.I, 42);
    EXPECT_EQ(r.D, -2.5);
    EXPECT_STREQ(r.Str, "abc");
    EXPECT_EQ(std::string(r.Chars, 4), std::string("xyz\0", 4));
    EXPECT_EQ(r.C, 'Q');
    EXPECT_EQ(r.Side, 2);
    EXPECT_EQ(r.LDate, 20250607u);
    EXPECT_EQ(r.Sub.A, 7);
    EXPECT_EQ(std::string(r.Sub.Code, 2), "no");
    EXPECT_EQ(r.U, 9u);
    EXPECT_EQ(r.S, SampleAll().S);  // no child: kept
}

// Without array support a value goes into the first element, and only there: the other
// elements keep what they held. The element holds what a one-element field would.
TEST(TreeToEntityC, AValueIntoAnArrayChangesItsFirstElementOnly) {
    const struct {
        const char* what;
        qvtest::FieldSpec many, one;
        const char* text;
    } cases[] = {
        {"INT", qvtest::Prim("F", TypeINT, 0, 4), qvtest::Prim("F", TypeINT, 0), "5"},
        {"UINT", qvtest::Prim("F", TypeUINT, 0, 4), qvtest::Prim("F", TypeUINT, 0), "6"},
        {"SHORT", qvtest::Prim("F", TypeSHORT, 0, 4), qvtest::Prim("F", TypeSHORT, 0), "-7"},
        {"USHORT", qvtest::Prim("F", TypeUSHORT, 0, 4), qvtest::Prim("F", TypeUSHORT, 0), "8"},
        {"LONG", qvtest::Prim("F", TypeLONG, 0, 4), qvtest::Prim("F", TypeLONG, 0), "-9"},
        {"ULONG", qvtest::Prim("F", TypeULONG, 0, 4), qvtest::Prim("F", TypeULONG, 0), "10"},
        {"FLOAT", qvtest::Prim("F", TypeFLOAT, 0, 4), qvtest::Prim("F", TypeFLOAT, 0), "1.5"},
        {"DOUBLE", qvtest::Prim("F", TypeDOUBLE, 0, 4), qvtest::Prim("F", TypeDOUBLE, 0), "2.25"},
        {"BOOLEAN", qvtest::Prim("F", TypeBOOLEAN, 0, 4), qvtest::Prim("F", TypeBOOLEAN, 0), "1"},
        {"LDATE", qvtest::Prim("F", TypeLDATE, 0, 4), qvtest::Prim("F", TypeLDATE, 0), "20240315"},
        {"DATE", qvtest::Prim("F", TypeDATE, 0, 4), qvtest::Prim("F", TypeDATE, 0), "15/03/2024"},
        {"enumeration", qvtest::Sub("F", "E", 0, 16, 4), qvtest::Sub("F", "E", 0, 4, 1), "Two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned long size = c.many.len;
        Dict many(OneFieldDictionary(c.many, size));
        Dict one(OneFieldDictionary(c.one, size));
        std::string xml = std::string("<x><F>") + c.text + "</F></x>";
        TreeNodeTag* root = Parse(xml);
        std::vector<char> array(size, '\x5A'), single(size, '\x5A');
        TreeNode_GetEntity(root, many.sk, kOneId, array.data());
        TreeNode_GetEntity(root, one.sk, kOneId, single.data());
        TreeNode_Destroy(root);
        // Both buffers have the length of the array, so equality covers the first element and the
        // untouched rest.
        EXPECT_EQ(array, single);
        unsigned long elem = c.many.len / 4;
        // Guards against two fills that did nothing, which would also be equal. For the
        // enumeration, 16 bytes in four elements make elem 4.
        EXPECT_NE(std::string(array.data(), elem), std::string(elem, '\x5A'));
        EXPECT_EQ(std::string(array.data() + elem, size - elem), std::string(size - elem, '\x5A'));
    }
}

TEST(TreeToEntityC, CopyXML2FieldReadsNoFurtherThanTheText) {
    char field[8] = "zzzzzzz";
    FieldDesc f{0, S("F"), S("STRING"), TypeSTRING, 0, sizeof field, sizeof field};
    char text[] = "ab";
    // A stated size larger than the text: only the text and its terminator are read.
    CopyXML2Field(text, 100, &f, field, nullptr);
    EXPECT_STREQ(field, "ab");
    FieldDesc n{0, S("N"), S("INT"), TypeINT, 0, 4, 1};
    int32_t v = 0;
    // The size 3 counts the terminator, as mSize does for a parsed node.
    CopyXML2Field(S("42"), 3, &n, reinterpret_cast<char*>(&v), nullptr);
    EXPECT_EQ(v, 42);
}

}  // namespace
