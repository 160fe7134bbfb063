// XML text into the tree class, parse errors and switches, and the element-by-element fill.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "Switches.h"
#include "T2XFixture.h"
#include "Tree2Xml.h"

namespace {

using namespace t2xfix;
using tree2xml::TreeNode;

// The first tests parse XML into a TreeNode and look at node texts and the error record, under the
// process-wide switches for line feeds, Latin-1 output and input encoding. The later ones take a
// tree, parsed or built in code, and let GetEntity copy its texts into the fields of a plain
// structure that a dictionary describes by name, type and offset. That structure must be allocated
// at full size beforehand, since the fill writes straight into it. Elements that match no field
// are passed over.
char* S(const char* s) { return const_cast<char*>(s); }

// Copies the text a writer returned and frees the buffer, so the result can be compared directly.
std::string Take(char* p) {
    std::string s = p != nullptr ? p : "(null)";
    std::free(p);
    return s;
}

// A missing node and a node without text both give "(none)", so this helper cannot tell them
// apart.
std::string TextOf(TreeNode& root, const char* name) {
    TreeNode* n = root.SearchChildByName(S(name));
    return n != nullptr && n->GetClassImage() != nullptr ? static_cast<char*>(n->GetClassImage()) : "(none)";
}

TEST(XmlToTreeClass, ErrorRecord) {
    T2XSwitches restore;
    std::string bad = "<a>\n<b></a>";
    // The record starts with values that are wrong on purpose; the parser has to overwrite each of
    // them. The same holds for the sevens further down.
    tree2xml::X2TErrStructRec err{1, nullptr, 1, 1};
    TreeNode a(bad.data(), bad.size(), &err);
    EXPECT_NE(err.errNum, 0);
    ASSERT_NE(err.errMsg, nullptr);
    EXPECT_STREQ(err.errMsg, "mismatched tag");
    EXPECT_EQ(err.row, 2);
    // Rows count from 1 and columns from 0: in the second line, column 5 is the letter a of the
    // closing tag that does not match.
    EXPECT_EQ(err.col, 5);
    std::free(err.errMsg);
    // The root survives the error, so a tree from a failed parse can still be read. Only the error
    // record shows that the parse failed.
    EXPECT_STREQ(a.GetName(), "a");

    std::string good = "<a><b/></a>";
    tree2xml::X2TErrStructRec ok{7, nullptr, 7, 7};
    TreeNode g(good.data(), good.size(), &ok);
    EXPECT_EQ(ok.errNum, 0);
    EXPECT_EQ(ok.errMsg, nullptr);
    EXPECT_EQ(ok.row, 0);
    EXPECT_EQ(ok.col, 0);
}

TEST(XmlToTreeClass, OpenElementsOfAMalformedDocumentAreFreed) {
    // A child joins its parent when its end tag is read. At the break b is closed and stays, while
    // c, d and e are still open and are dropped.
    std::string xml = "<a><b>1</b><c><d>2<e>";
    TreeNode a(xml.data(), xml.size());
    EXPECT_EQ(Take(a.GetStream(tree2xml::OutputSubNode)), kDecl + "<a><b>1</b></a>");
    std::string deep;
    // 5000 nested elements are all still open at the end; freeing them must work at this depth,
    // and none becomes a child.
    for (int i = 0; i < 5000; i++) deep += "<e>";
    tree2xml::X2TErrStructRec err{};
    TreeNode d(deep.data(), deep.size(), &err);
    EXPECT_NE(err.errNum, 0);
    std::free(err.errMsg);
    EXPECT_EQ(d.GetNumChild(), 0);
    // The text has four characters, but the length given is one more than an int can hold. The
    // constructor must refuse it before reading and leaves the node without a name.
    TreeNode huge("<a/>", static_cast<unsigned long>(INT_MAX) + 1);
    EXPECT_EQ(huge.GetName(), nullptr);
}

TEST(XmlToTreeClass, LineFeedsLatin1AndEncoding) {
    T2XSwitches restore;
    std::string xml = "<a><n>1\n2</n><u>\xC3\xA9\xE2\x82\xAC</u></a>";
    {
        TreeNode a(xml.data(), xml.size());
        EXPECT_EQ(TextOf(a, "n"), "12");
        EXPECT_EQ(TextOf(a, "u"), "\xC3\xA9\xE2\x82\xAC");
    }
    // In spite of its name, 1 makes the parser keep line feeds and 0 drops them.
    tree2xml::SetSkipNewLine(1);
    tree2xml::X2TSetOutputAsLatin1(1);
    {
        TreeNode a(xml.data(), xml.size());
        EXPECT_EQ(TextOf(a, "n"), "1\n2");
        // Latin-1 output keeps the low eight bits of each character: U+00E9 becomes E9 and U+20AC
        // becomes AC.
        EXPECT_EQ(TextOf(a, "u"), "\xE9\xAC");
    }
    tree2xml::SetSkipNewLine(0);
    tree2xml::X2TSetOutputAsLatin1(0);
    // The document has no declaration, so this name decides how the byte E9 is read; the tree then
    // holds it in UTF-8 as C3 A9.
    tree2xml::X2TSetInputEncoding(S("ISO-8859-1"));
    std::string latin = "<a>\xE9</a>";
    TreeNode l(latin.data(), latin.size());
    EXPECT_STREQ(static_cast<char*>(l.GetClassImage()), "\xC3\xA9");
    // An unknown encoding name makes the parse fail; there is no fallback to a default.
    tree2xml::X2TSetInputEncoding(S("no-such-encoding"));
    tree2xml::X2TErrStructRec err{};
    TreeNode bad(latin.data(), latin.size(), &err);
    EXPECT_NE(err.errNum, 0);
    std::free(err.errMsg);
}

// A lone tab or line feed is layout unless written as a character reference; with the switch
// set, layout is kept too.
TEST(XmlToTreeClass, LineFeedsAndTabsWrittenAsReferencesAreKept) {
    T2XSwitches restore;
    std::string xml = "<a><n>1\n2</n><r>1&#10;2</r><t>&#9;</t><l>\t</l></a>";
    {
        TreeNode a(xml.data(), xml.size());
        EXPECT_EQ(TextOf(a, "n"), "12");
        EXPECT_EQ(TextOf(a, "r"), "1\n2");
        EXPECT_EQ(TextOf(a, "t"), "\t");
        // Dropping the lone tab leaves the node with no text at all, not with an empty one.
        EXPECT_EQ(TextOf(a, "l"), "(none)");
    }
    tree2xml::SetSkipNewLine(1);
    TreeNode a(xml.data(), xml.size());
    EXPECT_EQ(TextOf(a, "n"), "1\n2");
    EXPECT_EQ(TextOf(a, "l"), "\t");
}

// A written document declares ISO-8859-1: the parser reads it as such, and the Latin-1 switch
// gives its texts back as written.
TEST(XmlToTreeClass, WrittenDocumentsReadBackInLatin1) {
    T2XSwitches restore;
    TreeNode n(S("n"), S("\xE9\xD1"), nullptr);
    std::string xml = Take(n.GetStream(tree2xml::OutputSubNode));
    EXPECT_EQ(xml, kDecl + "<n>\xE9\xD1</n>");
    {
        TreeNode back(xml.data(), xml.size());
        // Without the Latin-1 switch the tree holds UTF-8, so each of the two bytes has become
        // two.
        EXPECT_STREQ(static_cast<char*>(back.GetClassImage()), "\xC3\xA9\xC3\x91");
    }
    tree2xml::X2TSetOutputAsLatin1(1);
    TreeNode back(xml.data(), xml.size());
    EXPECT_STREQ(static_cast<char*>(back.GetClassImage()), "\xE9\xD1");
}

TEST(XmlToTreeClass, Utf8ToLatin1) {
    // Each character is reduced to its low eight bits. A lead byte with nothing after it gives its
    // own payload bits: C3 without its marker bits is 03.
    const struct {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\xC3\xA9", "\xE9"},
        {"\xE2\x82\xAC", "\xAC"},
        {"\xF0\x9F\x98\x80", std::string(1, '\x00')},  // U+1F600: its low eight bits
        {"\x80" "A", std::string(1, '\x00')},          // a stray continuation byte swallows what follows
        {"\xC3", "\x03"},                              // cut short at the end
    };
    for (const auto& c : cases) {
        // With no buffer given, the function allocates one, and the caller frees it.
        char* out = tree2xml::UTF8ToISO_8859_1(c.in.data(), static_cast<int>(c.in.size()), nullptr, nullptr);
        ASSERT_NE(out, nullptr);
        // The length comes from the case, because a result can itself be a zero byte.
        EXPECT_EQ(std::string(out, c.out.size()), c.out);
        std::free(out);
    }
    char room[2];
    int len = 2;
    // With a buffer given, len holds its size on entry and the bytes written on return. The output
    // stops at 2 bytes and has no terminating zero, so the check below passes the length.
    tree2xml::UTF8ToISO_8859_1("abcd", 4, room, &len);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(std::string(room, 2), "ab");
}

// Fill fixtures.
SkeletonPtr BookDict() {
    // Built on first use and then shared by all fill tests, which only read it.
    static SkeletonPtr sk = [] {
        std::vector<qvtest::ClassSpec> c;
        c.push_back(qvtest::Enum("Side", {"Buy", "Sell"}));
        AddBookClasses(c);
        return qvtest::BuildDictionary(c);
    }();
    return sk;
}

// Fills a Book, allocated to its exact size so that AddressSanitizer sees any overrun.
struct Filled {
    Book* b;
    // The tree is gone when the constructor ends, so whatever a test reads from b was copied there
    // by the fill.
    explicit Filled(const std::string& xml, bool byName = false) {
        b = static_cast<Book*>(std::calloc(1, sizeof(Book)));
        // Dots mark the characters the fill did not touch, which zeros could not show.
        std::memset(b->Chars, '.', sizeof b->Chars);
        TreeNode root(xml.data(), xml.size());
        if (byName)
            root.GetEntity(BookDict(), S("Book"), reinterpret_cast<char*>(b));
        else
            root.GetEntity(BookDict(), kBookId, reinterpret_cast<char*>(b));
    }
    ~Filled() { std::free(b); }
};

TEST(TreeToEntityClass, ArrayRunsRestartAtTheFirstElement) {
    Filled f("<b><Vals>1</Vals><Vals>2</Vals><Vals>3</Vals><Vals>4</Vals><Vals>5</Vals></b>");
    EXPECT_EQ(std::vector<int>(f.b->Vals, f.b->Vals + 5), (std::vector<int>{1, 2, 3, 4, 5}));
    // Tail breaks the run of Vals, so the next one starts again at the first element: 8 replaces
    // 1, the 2 stays, and the third was never written.
    Filled g("<b><Vals>1</Vals><Vals>2</Vals><Tail>7</Tail><Vals>8</Vals></b>");
    EXPECT_EQ(std::vector<int>(g.b->Vals, g.b->Vals + 3), (std::vector<int>{8, 2, 0}));
    EXPECT_EQ(g.b->Tail, 7);
}

TEST(TreeToEntityClass, MoreChildrenThanElementsAreIgnored) {
    std::string xml = "<b>";
    for (int i = 1; i <= 9; i++) xml += "<Vals>" + std::to_string(i) + "</Vals>";
    for (int i = 1; i <= 6; i++) xml += "<Legs><Qty>" + std::to_string(i) + "</Qty></Legs>";
    for (int i = 0; i < 15; i++) xml += "<Chars>z</Chars>";
    xml += "</b>";
    Filled f(xml);
    EXPECT_EQ(std::vector<int>(f.b->Vals, f.b->Vals + 5), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(f.b->Legs[2].Qty, 3);
    EXPECT_EQ(std::string(f.b->Chars, 10), std::string(10, 'z'));
    // The document has no Sides element, so anything but zero here would come from writing past
    // another field.
    EXPECT_EQ(f.b->Sides[0], 0);
}

TEST(TreeToEntityClass, FieldWithoutElementCountHoldsOneElement) {
    // The element count in this field is 0, and the fill treats it as 1. Both Z elements go to the
    // same place, so the later 6 wins.
    Dict d(OneFieldDictionary(qvtest::FieldSpec{"Z", "INT", TypeINT, 0, 4, 0, false}, 4));
    std::string xml = "<x><Z>5</Z><Z>6</Z></x>";
    TreeNode root(xml.data(), xml.size());
    auto* v = static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)));
    root.GetEntity(d.sk, kOneId, reinterpret_cast<char*>(v));
    EXPECT_EQ(*v, 6);
    std::free(v);
}

TEST(TreeToEntityClass, ArraysOfStructuresAndCharacters) {
    Filled f("<b><Legs><Qty>1</Qty><Code>ab</Code></Legs><Legs><Qty>2</Qty></Legs><Legs><Qty>3</Qty></Legs>"
             "<Chars>x</Chars><Chars>y</Chars><Chars>z</Chars></b>",
             true);
    EXPECT_EQ(f.b->Legs[0].Qty, 1);
    EXPECT_STREQ(f.b->Legs[0].Code, "ab");
    EXPECT_EQ(f.b->Legs[1].Qty, 2);
    EXPECT_EQ(f.b->Legs[2].Qty, 3);
    // Each Chars element fills one character, and the seven after them keep their dots.
    EXPECT_EQ(std::string(f.b->Chars, 10), "xyz.......");
    Filled one("<b><Chars>abc</Chars></b>");
    // A longer text in one element gives only its first character; it is not spread over the
    // array.
    EXPECT_EQ(std::string(one.b->Chars, 10), "a.........");
}

TEST(TreeToEntityClass, EnumerationArraysWriteTheirFirstElement) {
    Filled f("<b><Sides>Sell</Sides><Sides>7</Sides></b>");
    // Both elements write to the first place, so 7 replaces the value of Sell. A number is stored
    // as it is, even without a member of that value.
    EXPECT_EQ(f.b->Sides[0], 7);
    EXPECT_EQ(f.b->Sides[1], 0);
}

TEST(TreeToEntityClass, DecimalsDatesAndStrings) {
    T2XSwitches restore;
    Filled d("<b><Price>12.5000</Price></b>");
    char text[64];
    Xml2TreeDN_DN2String(d.b->Price, text);
    EXPECT_STREQ(text, "12.5");
    // An empty element stores a proper decimal zero.
    Filled z("<b><Price/></b>");
    Xml2TreeDN_DN2String(z.b->Price, text);
    EXPECT_STREQ(text, "0");
    Filled lt("<b><Time>123456</Time></b>");
    EXPECT_EQ(lt.b->Time, 123456u);
    // With this switch on, the digits of Day are taken as a plain number. Time was read that way
    // above without it.
    tree2xml::SetDateTimeAsLong(1);
    Filled dt("<b><Day>1234</Day><Name>abcdef</Name></b>");
    EXPECT_EQ(dt.b->Day, 1234u);
    // The text is cut to three letters so that the terminating zero still fits in the field.
    EXPECT_EQ(std::string(dt.b->Name, 4), std::string("abc\0", 4));
    Filled shortName("<b><Name>ab</Name></b>");
    EXPECT_STREQ(shortName.b->Name, "ab");
}

TEST(TreeToEntityClass, ReplacedTextsAreReadToTheirEnd) {
    std::string xml = "<b><Name>abc</Name></b>";
    TreeNode root(xml.data(), xml.size());
    TreeNode* n = root.SearchChildByName(S("Name"));
    // The parsed size said four bytes; the new text is one.
    ASSERT_EQ(n->SetClassImage(S("z")), 0);
    auto* b = static_cast<Book*>(std::calloc(1, sizeof(Book)));
    // A fill that went by the parsed size of four would read beyond the new text and its
    // terminator.
    root.GetEntity(BookDict(), kBookId, reinterpret_cast<char*>(b));
    EXPECT_STREQ(b->Name, "z");
    std::free(b);
}

TEST(TreeToEntityClass, ALongerReplacedTextIsReadWhole) {
    std::string xml = "<b><Tail>1</Tail></b>";
    TreeNode root(xml.data(), xml.size());
    // The parsed text was a single digit; a fill that kept that size would store 1 instead of
    // 12345.
    ASSERT_EQ(root.SearchChildByName(S("Tail"))->SetClassImage(S("12345")), 0);
    auto* b = static_cast<Book*>(std::calloc(1, sizeof(Book)));
    root.GetEntity(BookDict(), kBookId, reinterpret_cast<char*>(b));
    EXPECT_EQ(b->Tail, 12345);
    std::free(b);
}

// Nodes built in code keep no parsed size: the fill reads each node's text all the same.
TEST(TreeToEntityClass, BuiltTreesFillFromTheirTexts) {
    TreeNode root(S("b"), nullptr, nullptr);
    root.AddChild(S("Tail"), S("42"), nullptr);
    root.AddChildExt(S("Vals"), -3);
    root.AddChildExt(S("Vals"), 4);
    // The node stores the escaped text of six characters, and the fill does not undo the escaping.
    root.AddChildEscaped(S("Name"), S("a&"), nullptr);
    root.AddChild(new TreeNode(S("Chars"), S("q"), nullptr));
    root.AddChild(S("Sides"), S("Sell"), nullptr);
    root.AddChild(S("Price"), S("7.25"), nullptr);
    TreeNode& leg = root.AddChild(S("Legs"), nullptr, nullptr);
    leg.AddChild(S("Qty"), S("11"), nullptr);
    leg.AddChild(S("Code"), S("zz"), nullptr);
    auto* b = static_cast<Book*>(std::calloc(1, sizeof(Book)));
    // Old content in the field must be replaced, including its terminator.
    std::memcpy(b->Name, "old", 4);
    root.GetEntity(BookDict(), kBookId, reinterpret_cast<char*>(b));
    EXPECT_EQ(b->Tail, 42);
    EXPECT_EQ(std::vector<int>(b->Vals, b->Vals + 3), (std::vector<int>{-3, 4, 0}));
    EXPECT_EQ(std::string(b->Name, 4), std::string("a&a", 4));  // the escaped text, cut to the field
    EXPECT_EQ(b->Chars[0], 'q');
    EXPECT_EQ(b->Sides[0], 1);
    char text[64];
    Xml2TreeDN_DN2String(b->Price, text);
    EXPECT_STREQ(text, "7.25");
    EXPECT_EQ(b->Legs[0].Qty, 11);
    EXPECT_STREQ(b->Legs[0].Code, "zz");
    std::free(b);
}

TEST(TreeToEntityClass, FillFieldResultsAndMissingClasses) {
    std::string xml = "<b><Nope>1</Nope><Tail>3</Tail></b>";
    TreeNode root(xml.data(), xml.size());
    Book b{};
    ObjPtr cls = SKFindObj(BookDict(), nullptr, kBookId);
    tree2xml::SubStructRec s{}, p{};
    TreeNode* nope = root.SearchChildByName(S("Nope"));
    // FillField answers -1 when the class has no field of the element's name, and 0 when it stored
    // the value.
    EXPECT_EQ(nope->FillField(BookDict(), cls, reinterpret_cast<char*>(&b), &s, &p), -1);
    EXPECT_EQ(root.SearchChildByName(S("Tail"))->FillField(BookDict(), cls, reinterpret_cast<char*>(&b), &s, &p), 0);
    EXPECT_EQ(b.Tail, 3);
    Book untouched{};
    // An unknown class, by number or by name, gives 0 and leaves the structure as it was.
    EXPECT_EQ(root.GetEntity(BookDict(), 4242, reinterpret_cast<char*>(&untouched)), 0);
    EXPECT_EQ(root.GetEntity(BookDict(), S("NoClass"), reinterpret_cast<char*>(&untouched)), 0);
    EXPECT_EQ(untouched.Tail, 0);
}

TEST(TreeToEntityClass, RoundTripThroughTheSubNodeForm) {
    AllRec in = SampleAll();
    Xml2TreeDN_String2DN(in.Dec, "1.50");
    // No switch is set in this test, so it relies on the tests before it having restored the
    // defaults.
    static SkeletonPtr sk = qvtest::BuildDictionary(AllClasses());
    TreeNode e(sk, kAllId, &in);
    std::string xml = Take(e.GetStream(tree2xml::OutputSubNode));
    TreeNode root(xml.data(), xml.size());
    AllRec out;
    std::memset(&out, 0, sizeof out);
    root.GetEntity(sk, kAllId, reinterpret_cast<char*>(&out));
    EXPECT_EQ(out.I, in.I);
    EXPECT_EQ(out.S, in.S);
    EXPECT_EQ(out.UL, in.UL);
    // Exact equality works because the sample's 2.25 fits in the six decimals written; a value
    // with more decimals would come back rounded.
    EXPECT_EQ(out.D, in.D);
    EXPECT_STREQ(out.Str, in.Str);
    EXPECT_EQ(out.Chars[0], 'x');  // a character array written as one text comes back as its first character
    EXPECT_EQ(out.Sub.A, in.Sub.A);
    EXPECT_EQ(out.Side, in.Side);
    EXPECT_EQ(std::vector<int>(out.N, out.N + 3), (std::vector<int>{1, 2, 3}));
    char text[64];
    Xml2TreeDN_DN2String(out.Dec, text);
    EXPECT_STREQ(text, "1.5");  // the element form wrote it without its trailing zero
}

}  // namespace
