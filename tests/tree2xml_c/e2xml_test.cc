// Entity to XML text, C build: both text forms over every field kind, the per-field pieces, the
// text and field limits, escaping and the growing buffer.
#include <expat.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "T2XFixture.h"
#include "Tree2XmlC.h"

namespace {

using namespace t2xfix;

// Checks the text that Entity2XML builds for one entity by comparing it whole with literal
// strings. Render runs the walker on a fresh state with a chosen callback, ScanProc for attributes
// or ScanProcExt for elements, and the limit tests drive a MyPrivData by hand to see what it keeps
// between calls. AllDict builds the full dictionary on first use and shares it for the whole run,
// while tests with their own classes hold a dictionary in a Dict that destroys it. The remaining
// tests exercise escapeData and appendstr directly and parse the element form back with expat.
SkeletonPtr AllDict() {
    static SkeletonPtr sk = qvtest::BuildDictionary(AllClasses());
    return sk;
}

// The result is copied into a std::string before ScanStr is freed, because the text lives in the
// buffer that the state holds. A fresh zeroed state per call means no limit or position carries
// over from an earlier one.
std::string Render(SkeletonPtr sk, long id, void* entity, MyScanProcPtr proc) {
    MyPrivData pd{};
    std::string out = Entity2XML(&pd, sk, id, entity, proc);
    std::free(pd.ScanStr);
    return out;
}

// In this form C is written as its number, 65. By adds one blank for each of its two bytes and UC
// adds one, which explains the double spaces after D and C; Dec and LL add nothing, and the
// pointer leaves BAD TYPE(21).
TEST(Entity2XMLC, AttributeFormOfEveryFieldKind) {
    AllRec r = SampleAll();
    EXPECT_EQ(Render(AllDict(), kAllId, &r, ScanProc),
              " I=\"5\" U=\"7\" S=\"-3\" US=\"4\" L=\"-9\" UL=\"10\" F=\"1.500000\" D=\"2.250000\"  "
              " C=\"65\"  B=\"1\" Str=\"a&lt;b\" Chars=\"xy\" Date=\"20240101\" LDate=\"20240102\""
              " <Sub> A=\"3\" Code=\"ok\" </Sub> Side=\"Sell\" N=\"1\" N=\"2\" N=\"3\" BAD TYPE(21)"
              " Password=\"" + kMask + "\" SessionToken=\"" + kMask + "\"");
}

// Unlike the attribute form, C appears as the character itself, and By and UC leave no blanks. A
// nested structure becomes an element around its own fields, and an array repeats its element once
// per value.
TEST(Entity2XMLC, ElementFormOfEveryFieldKind) {
    AllRec r = SampleAll();
    EXPECT_EQ(Render(AllDict(), kAllId, &r, ScanProcExt),
              "<I>5</I><U>7</U><S>-3</S><US>4</US><L>-9</L><UL>10</UL><F>1.500000</F><D>2.250000</D>"
              "<C>A</C><B>1</B><Str>a&lt;b</Str><Chars>xy</Chars><Date>20240101</Date><LDate>20240102</LDate>"
              "<Sub><A>3</A><Code>ok</Code></Sub><Side>Sell</Side><N>1</N><N>2</N><N>3</N>BAD TYPE(21)"
              "<Password>" + kMask + "</Password><SessionToken>" + kMask + "</SessionToken>");
}

TEST(Entity2XMLC, NullStateEntityClassAndProcedure) {
    AllRec r = SampleAll();
    // Called directly because Render always supplies a state. Without one the result is an empty
    // string, not a null pointer.
    EXPECT_STREQ(Entity2XML(nullptr, AllDict(), kAllId, &r, ScanProc), "");
    EXPECT_EQ(Render(AllDict(), kAllId, nullptr, ScanProc), "(NULL)");
    EXPECT_EQ(Render(AllDict(), 9999, &r, ScanProc), "");
    EXPECT_EQ(Render(AllDict(), kAllId, &r, nullptr), "");
}

// One field, one value: the piece of each form.
struct PieceCase {
    const char* what;
    qvtest::FieldSpec field;
    // The whole entity as raw memory. Its length also becomes the class size in
    // PieceOfEachFieldKind, so it has to cover the field.
    std::string bytes;
    std::string attr;
    std::string elem;
};

std::string Bytes(size_t n, char c) { return std::string(n, c); }
// Copies the four bytes in host order, zeros included, so the result can stand as the memory of an
// INT or an enumeration field.
std::string Int32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The cases sit on both sides of each limit: 10 and 11 elements for BYTE, 63 and 64 for CHAR.
// Masking goes by exact name, so Password is masked and password is not, and a string that fills
// its field without a terminator is masked too. A lone reserved character becomes a numeric
// reference, whereas a string mostly uses named entities. The huge double is 2 to the 64th, stored
// low byte first.
std::vector<PieceCase> PieceCases() {
    using qvtest::Prim;
    using qvtest::Str;
    using qvtest::Sub;
    // Ten bytes give one blank each; from the next case on, eleven collapse to a single blank.
    std::string blanks10(10, ' ');
    return {
        {"BYTE of 10", Prim("F", TypeBYTE, 0, 10), Bytes(10, 1), blanks10, ""},
        {"BYTE of 11", Prim("F", TypeBYTE, 0, 11), Bytes(11, 1), " ", ""},
        {"BOOLEAN of 11", Prim("F", TypeBOOLEAN, 0, 11), Bytes(11, 1), " F=\"(buffer)\"", "<F>(buffer)</F>"},
        {"CHAR of 1", Prim("F", TypeCHAR, 0, 1), "A", " F=\"65\"", "<F>A</F>"},
        {"CHAR of 1, zero", Prim("F", TypeCHAR, 0, 1), Bytes(1, 0), " F=\"0\"", ""},
        {"CHAR of 1, less-than", Prim("F", TypeCHAR, 0, 1), "<", " F=\"60\"", "<F>&#60;</F>"},
        {"CHAR of 1, ampersand", Prim("F", TypeCHAR, 0, 1), "&", " F=\"38\"", "<F>&#38;</F>"},
        {"CHAR of 1, quote", Prim("F", TypeCHAR, 0, 1), "\"", " F=\"34\"", "<F>&#34;</F>"},
        {"CHAR of 1, apostrophe", Prim("F", TypeCHAR, 0, 1), "'", " F=\"39\"", "<F>&#39;</F>"},
        {"CHAR of 1, greater-than", Prim("F", TypeCHAR, 0, 1), ">", " F=\"62\"", "<F>&#62;</F>"},
        {"CHAR of 2", Prim("F", TypeCHAR, 0, 2), "ab", " F=\"ab\"", "<F>ab</F>"},
        {"CHAR of 63", Prim("F", TypeCHAR, 0, 63), Bytes(63, 'x'), " F=\"" + Bytes(63, 'x') + "\"",
         "<F>" + Bytes(63, 'x') + "</F>"},
        {"CHAR of 64", Prim("F", TypeCHAR, 0, 64), Bytes(64, 'x'), " F=\"(buffer)\"", "<F>(buffer)</F>"},
        {"CHAR named Password", Prim("Password", TypeCHAR, 0, 6), "secret",
         " Password=\"" + kMask + "\"", "<Password>" + kMask + "</Password>"},
        {"STRING empty", Str("F", 0, 8), Bytes(8, 0), " F=\"\"", ""},
        {"STRING without terminator", Str("F", 0, 8), "abcdefgh", " F=\"" + kMask + "\"", "<F>" + kMask + "</F>"},
        {"STRING escaped", Str("F", 0, 16), std::string("<&>\"'%", 6) + Bytes(10, 0),
         " F=\"&lt;&amp;&gt;&quot;&apos;&#37;\"", "<F>&lt;&amp;&gt;&quot;&apos;&#37;</F>"},
        {"STRING named NewPassword", Str("NewPassword", 0, 8), "abc" + Bytes(5, 0),
         " NewPassword=\"" + kMask + "\"", "<NewPassword>" + kMask + "</NewPassword>"},
        {"STRING named mrkpwd", Str("mrkpwd", 0, 8), "abc" + Bytes(5, 0), " mrkpwd=\"" + kMask + "\"",
         "<mrkpwd>" + kMask + "</mrkpwd>"},
        {"STRING named OldPassword", Str("OldPassword", 0, 8), "abc" + Bytes(5, 0),
         " OldPassword=\"" + kMask + "\"", "<OldPassword>" + kMask + "</OldPassword>"},
        {"STRING named TraderPassword", Str("TraderPassword", 0, 8), "abc" + Bytes(5, 0),
         " TraderPassword=\"" + kMask + "\"", "<TraderPassword>" + kMask + "</TraderPassword>"},
        {"INT with no element count", qvtest::FieldSpec{"F", "INT", TypeINT, 0, 4, 0, false}, Int32(9), " F=\"9\"",
         "<F>9</F>"},
        {"STRING named password", Str("password", 0, 8), "abc" + Bytes(5, 0), " password=\"abc\"",
         "<password>abc</password>"},
        {"enumeration 2", Sub("F", "E", 0, 4), Int32(2), " F=\"Two\"", "<F>Two</F>"},
        {"enumeration 3", Sub("F", "E", 0, 4), Int32(3), " F=\":-( {3} BAD\"", "<F>:-( {3} BAD</F>"},
        {"enumeration -1", Sub("F", "E", 0, 4), Int32(-1), " F=\":-( {-1} BAD\"", "<F>:-( {-1} BAD</F>"},
        {"missing class", Sub("F", "Nowhere", 0, 4), Int32(1), "", ""},
        {"POINTER", Prim("F", TypePOINTER, 0), Bytes(8, 0), " BAD TYPE(21)", "BAD TYPE(21)"},
        {"DECNUM", Prim("F", TypeDECNUM, 0), Bytes(16, 0), "", ""},
        {"LONG_LONG", Prim("F", TypeLONG_LONG, 0), Bytes(8, 0), "", ""},
        {"DOUBLE huge", Prim("F", TypeDOUBLE, 0), std::string("\x00\x00\x00\x00\x00\x00\xf0\x43", 8),
         " F=\"18446744073709551616.000000\"", "<F>18446744073709551616.000000</F>"},
    };
}

TEST(Entity2XMLC, PieceOfEachFieldKind) {
    for (const PieceCase& c : PieceCases()) {
        SCOPED_TRACE(c.what);
        Dict d(OneFieldDictionary(c.field, c.bytes.size()));
        // The case is const but the walker takes a plain void pointer, so it works on a copy.
        std::string entity = c.bytes;
        EXPECT_EQ(Render(d.sk, kOneId, entity.data(), ScanProc), c.attr);
        EXPECT_EQ(Render(d.sk, kOneId, entity.data(), ScanProcExt), c.elem);
    }
}

// Records every item the walker hands over.
struct Item {
    PrimitiveType type;
    std::string name;
    // 0 for a plain value, 1 where a nested structure opens and 2 where it closes, as the Sub
    // items below show.
    int subnode;
    // 0 for a field that is not an array, otherwise the position counted from 1.
    int numelem;
};
// Record has no argument through which to reach the test's vector, so it goes through this
// pointer. It must be set before the walk and is valid only while that vector lives.
std::vector<Item>* gItems;
void Record(MyPrivData*, PrimitiveType Type, char* Name, void*, int subnode, int numelem) {
    gItems->push_back(Item{Type, Name, subnode, numelem});
}

TEST(Entity2XMLC, ElementNumbersAndNestedItems) {
    std::vector<Item> items;
    gItems = &items;
    AllRec r = SampleAll();
    // Record adds no text, so the rendered string is ignored and only the recorded items count.
    Render(AllDict(), kAllId, &r, Record);
    std::vector<std::string> got;
    for (const Item& i : items)
        if (i.name == "N" || i.name == "Sub" || i.name == "I")
            got.push_back(i.name + ":" + std::to_string(i.subnode) + ":" + std::to_string(i.numelem));
    EXPECT_EQ(got, (std::vector<std::string>{"I:0:0", "Sub:1:0", "Sub:2:0", "N:0:1", "N:0:2", "N:0:3"}));
}

TEST(Entity2XMLC, TextLimitAndFieldLimit) {
    MyPrivData pd{};
    pd.ScanStr = static_cast<char*>(std::malloc(12288));
    std::memset(pd.ScanStr, 'x', 11264);
    pd.ScanStr[11264] = '\0';
    // Both positions must agree with the terminator just written, since new pieces are added from
    // there.
    pd.LenScanStr = pd.strcatpos = 11264;
    int v = 1;
    // A text of exactly 11264 bytes still takes a piece, here 8 characters, ending at 11272. The
    // next call starts beyond the limit and adds nothing.
    ScanProcExt(&pd, TypeINT, const_cast<char*>("a"), &v, 0, 0);
    EXPECT_EQ(pd.LenScanStr, 11264 + 8);
    EXPECT_STREQ(pd.ScanStr + 11264, "<a>1</a>");
    ScanProcExt(&pd, TypeINT, const_cast<char*>("b"), &v, 0, 0);
    EXPECT_EQ(pd.LenScanStr, 11264 + 8);
    // The refused call is not counted as a field, unlike the oversized piece below, which raises
    // the count to 2 although its text is dropped.
    EXPECT_EQ(pd.ActNFields, 1);

    // A piece longer than what is left of the buffer is left out whole; nothing runs past it.
    pd.LenScanStr = pd.strcatpos = 11264;
    pd.ScanStr[11264] = '\0';
    // Each less-than sign grows to four characters, so the value needs 8000 bytes where 1024 are
    // left.
    std::string longText(2000, '<');
    ScanProc(&pd, TypeSTRING, const_cast<char*>("s"), longText.data(), 0, 0);
    EXPECT_EQ(pd.LenScanStr, 11264);
    EXPECT_EQ(pd.strcatpos, 11264);
    EXPECT_EQ(pd.ScanStr[11264], '\0');
    EXPECT_EQ(pd.ActNFields, 2);
    std::free(pd.ScanStr);

    AllRec r = SampleAll();
    MyPrivData lim{};
    lim.ScanNFields = 2;
    EXPECT_STREQ(Entity2XML(&lim, AllDict(), kAllId, &r, ScanProcExt), "<I>5</I><U>7</U>");
    // The field limit holds for one call: it is back at 0, which means no limit, so the next call
    // writes every field.
    EXPECT_EQ(lim.ScanNFields, 0);
    // The same state again: the text restarts at position 0 of the same buffer.
    char* before = lim.ScanStr;
    std::string all = Entity2XML(&lim, AllDict(), kAllId, &r, ScanProcExt);
    EXPECT_EQ(lim.ScanStr, before);
    EXPECT_EQ(all.rfind("<I>5</I><U>7</U><S>", 0), 0u);
    EXPECT_EQ(static_cast<size_t>(lim.LenScanStr), all.size());
    std::free(lim.ScanStr);
}

TEST(Entity2XMLC, LongEntityStopsAtTheTextLimit) {
    // 400 strings of 40 characters: the text stops whole-piece somewhere past 11264 bytes.
    struct Big {
        char s[400][48];
    };
    std::vector<qvtest::FieldSpec> fields;
    std::vector<std::string> names;
    // All names are stored before any pointer is taken, as later growth of the vector would move
    // the strings and leave the pointers dangling.
    for (int i = 0; i < 400; i++) names.push_back("f" + std::to_string(i));
    for (int i = 0; i < 400; i++) fields.push_back(qvtest::Str(names[i].c_str(), i * 48, 48));
    Dict d(qvtest::BuildDictionary({qvtest::ClassSpec{StructType, 42, "Big", sizeof(Big), fields}}));
    auto* b = new Big;
    for (auto& s : b->s) {
        // Each ampersand becomes five characters, so a piece is 200 plus its tags: 209 for f0 to
        // f9, 211 from f10. After 53 pieces the text has 11163 bytes and takes one more, ending at
        // 11374.
        std::memset(s, '&', 40);
        s[40] = '\0';
    }
    MyPrivData pd{};
    std::string text = Entity2XML(&pd, d.sk, 42, b, ScanProcExt);
    EXPECT_GT(text.size(), 11264u);
    EXPECT_LT(text.size(), 12288u);
    // A closing bracket at the end shows that the last piece was not cut.
    EXPECT_EQ(text.substr(text.size() - 1), ">");
    std::free(pd.ScanStr);
    delete b;
}

TEST(EscapeDataC, EscapesReservedCharactersOnly) {
    char in[] = {'a', '"', '%', '\'', '<', '>', '&', static_cast<char>(0xE9), '\n'};
    char* out = nullptr;
    EXPECT_EQ(escapeData(in, &out, sizeof in), 0);
    EXPECT_EQ(std::string(out), "a&quot;&#37;&apos;&lt;&gt;&amp;\xE9\n");
    std::free(out);
    // The marker values 1 and 2 are never dereferenced. They show that a zero length sets the
    // output to null, while a null input leaves it untouched.
    out = reinterpret_cast<char*>(1);
    EXPECT_EQ(escapeData(in, &out, 0), 0);
    EXPECT_EQ(out, nullptr);
    char* untouched = reinterpret_cast<char*>(2);
    EXPECT_EQ(escapeData(nullptr, &untouched, 3), -1);
    EXPECT_EQ(untouched, reinterpret_cast<char*>(2));
    EXPECT_EQ(escapeData(in, nullptr, 3), -1);
}

// The control bytes XML cannot carry are left out; tab, line feed and carriage return stay.
TEST(EscapeDataC, LeavesOutTheControlBytesXmlCannotCarry) {
    char* out = nullptr;
    char controls[] = {'\x01', 'a', '\x1F', '<', '\t', '\x0B', '\r', '\x7F', '\x08'};
    EXPECT_EQ(escapeData(controls, &out, sizeof controls), 0);
    EXPECT_EQ(std::string(out), "a&lt;\t\r\x7F");
    std::free(out);
    // The single byte is dropped, yet the result is an allocated empty string that must be freed,
    // unlike the null given for length 0.
    EXPECT_EQ(escapeData(controls, &out, 1), 0);
    EXPECT_EQ(std::string(out), "");
    std::free(out);
}

TEST(AppendStrC, GrowsByTheHintWhenThePieceDoesNotFit) {
    char* buff = nullptr;
    int blen = 0, idx = 0;
    for (const char* p : {"a", "b", "c"}) appendstr(2, &buff, &blen, &idx, const_cast<char*>("%s"), p);
    // The size goes from 0 to 2 for a and to 4 for b; c then fits in the two bytes left, one for
    // itself and one for the terminator.
    EXPECT_EQ(blen, 4);
    EXPECT_EQ(idx, 3);
    EXPECT_STREQ(buff, "abc");
    // A per cent sign in an argument is copied unchanged.
    appendstr(6, &buff, &blen, &idx, const_cast<char*>("%s"), "%d%s");
    EXPECT_STREQ(buff, "abc%d%s");
    EXPECT_EQ(blen, 10);
    // A piece longer than its hint is cut to the hint.
    appendstr(3, &buff, &blen, &idx, const_cast<char*>("%s"), "wxyz");
    // The hint includes the terminator, so 3 leaves room for two characters.
    EXPECT_STREQ(buff, "abc%d%swx");
    std::free(buff);
}

// Parses text wrapped in a root element with expat; the text of the root comes back.
bool ParsesWithExpat(const std::string& body, std::string* text) {
    // The wrapper lets a body with no element, or with several, still be a single document.
    std::string doc = "<r>" + body + "</r>";
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, text);
    // Expat may deliver one run of text in several calls, so the pieces are appended.
    XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* s, int len) {
        static_cast<std::string*>(ud)->append(s, static_cast<size_t>(len));
    });
    bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

TEST(Entity2XMLC, ElementFormOfEveryAsciiValueParsesBack) {
    Dict chr(OneFieldDictionary(qvtest::Prim("F", TypeCHAR, 0, 1), 1));
    Dict str(OneFieldDictionary(qvtest::Str("F", 0, 8), 8));
    for (int c = 1; c < 128; c++) {
        // XML 1.0 admits only tab, line feed and carriage return among the control characters.
        if (c < 32 && c != '\t' && c != '\n' && c != '\r') continue;
        SCOPED_TRACE(c);
        char one = static_cast<char>(c);
        std::string text;
        ASSERT_TRUE(ParsesWithExpat(Render(chr.sk, kOneId, &one, ScanProcExt), &text));
        // Tab, line feed and carriage return are written as references: a parser keeps them.
        EXPECT_EQ(text, std::string(1, one));
        char s[8] = {'x', one, 'y', 0};
        // The handler only appends, so the text of the first parse has to go before the second.
        text.clear();
        ASSERT_TRUE(ParsesWithExpat(Render(str.sk, kOneId, s, ScanProcExt), &text));
        EXPECT_EQ(text, std::string("x") + one + "y");
    }
}

}  // namespace
