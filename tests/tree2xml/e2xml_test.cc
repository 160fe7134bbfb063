// Entity to XML text, class build: decimals, type names, the switches and the larger text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Switches.h"
#include "T2XFixture.h"
#include "Tree2Xml.h"

namespace {

using namespace t2xfix;
using tree2xml::MyPrivData;

// Entity2XML walks an entity by its class in a dictionary and hands each item to a callback:
// ScanProcExt writes elements, ScanProc writes attributes, and Record only notes what it is given.
// Render runs one such walk and gives back the text. The last two tests skip the walk and call
// ScanProcExt, escapeData and appendstr directly, with buffers they release themselves. Tests that
// change a switch hold a T2XSwitches, because the switches outlast the test.
SkeletonPtr AllDict() {
    static SkeletonPtr sk = qvtest::BuildDictionary(AllClasses());
    return sk;
}

// The text is copied into out before the scan buffer is freed. A ScanStr that is still null is
// fine for free.
std::string Render(SkeletonPtr sk, long id, void* entity, tree2xml::MyScanProcPtr proc) {
    MyPrivData pd{};
    std::string out = tree2xml::Entity2XML(&pd, sk, id, entity, proc);
    std::free(pd.ScanStr);
    return out;
}

AllRec Sample() {
    AllRec r = SampleAll();
    Xml2TreeDN_String2DN(r.Dec, "1.50");
    return r;
}

TEST(Entity2XMLClass, ElementFormWithDecimals) {
    T2XSwitches restore;
    AllRec r = Sample();
    // The decimal went in as 1.50 and comes out as 1.5. The field after it has a type this form
    // does not write, so BAD TYPE and the type's number stand in its place. Password and
    // SessionToken show the mask, not their content.
    EXPECT_EQ(Render(AllDict(), kAllId, &r, tree2xml::ScanProcExt),
              "<I>5</I><U>7</U><S>-3</S><US>4</US><L>-9</L><UL>10</UL><F>1.500000</F><D>2.250000</D>"
              "<C>A</C><B>1</B><Str>a&lt;b</Str><Chars>xy</Chars><Date>20240101</Date><LDate>20240102</LDate>"
              "<Sub><A>3</A><Code>ok</Code></Sub><Side>Sell</Side><N>1</N><N>2</N><N>3</N><Dec>1.5</Dec>BAD TYPE(21)"
              "<Password>" + kMask + "</Password><SessionToken>" + kMask + "</SessionToken>");
}

TEST(Entity2XMLClass, AttributeFormKnowsNoDecimal) {
    T2XSwitches restore;
    AllRec r = Sample();
    std::string text = Render(AllDict(), kAllId, &r, tree2xml::ScanProc);
    // The search includes the neighbours N and Password, which pins both BAD TYPE texts to the
    // places of the decimal and the field after it.
    EXPECT_NE(text.find(" N=\"3\" BAD TYPE(22) BAD TYPE(21) Password="), std::string::npos) << text;
}

TEST(Entity2XMLClass, EnumerationsAsNumbersAndEmptyElements) {
    T2XSwitches restore;
    Dict e(OneFieldDictionary(qvtest::Sub("F", "E", 0, 4), 4));
    int32_t v = 2;
    tree2xml::SetEnumValueAsInt(1);
    EXPECT_EQ(Render(e.sk, kOneId, &v, tree2xml::ScanProcExt), "<F>2</F>");
    EXPECT_EQ(Render(e.sk, kOneId, &v, tree2xml::ScanProc), " F=\"2\"");
    v = 7;
    // Even with numbers switched on, the value is checked against the enumeration: 2 is a member
    // and is written plainly, 7 is not and gets the error text.
    EXPECT_EQ(Render(e.sk, kOneId, &v, tree2xml::ScanProcExt), "<F>:-( {7} BAD</F>");
    tree2xml::SetEnumValueAsInt(0);
    v = 2;
    EXPECT_EQ(Render(e.sk, kOneId, &v, tree2xml::ScanProcExt), "<F>Two</F>");

    Dict s(OneFieldDictionary(qvtest::Str("Code", 0, 8), 8));
    char empty[8] = {};
    // An empty text yields no element at all until SetSkipEmptyField(0); then both forms write it
    // with an empty value.
    EXPECT_EQ(Render(s.sk, kOneId, empty, tree2xml::ScanProcExt), "");
    tree2xml::SetSkipEmptyField(0);
    EXPECT_EQ(Render(s.sk, kOneId, empty, tree2xml::ScanProcExt), "<Code></Code>");
    EXPECT_EQ(Render(s.sk, kOneId, empty, tree2xml::ScanProc), " Code=\"\"");
}

struct Item {
    std::string name, typeName;
    int subnode, numelem;
    const void* elem;
};
std::vector<Item>* gItems;
// The items reach the test through gItems, so it must point to a living vector before Render runs.
// A null TypeName is recorded as "(null)", but Name must not be null.
void Record(MyPrivData*, PrimitiveType, char* Name, void* Elem, int subnode, int numelem, char* TypeName) {
    gItems->push_back(Item{Name, TypeName != nullptr ? TypeName : "(null)", subnode, numelem, Elem});
}

TEST(Entity2XMLClass, EveryItemCarriesTheFieldTypeName) {
    T2XSwitches restore;
    struct Two {
        unsigned char d[2][16];
    };
    std::vector<qvtest::ClassSpec> cls = AllClasses();
    cls.push_back(qvtest::ClassSpec{StructType, 702, "Two", sizeof(Two), {qvtest::Prim("d", TypeDECNUM, 0, 2)}});
    Dict d(qvtest::BuildDictionary(cls));
    std::vector<Item> items;
    gItems = &items;
    AllRec r = Sample();
    Render(d.sk, kAllId, &r, Record);
    std::vector<std::string> got;
    for (const Item& i : items)
        if (i.name == "Sub" || i.name == "Side" || i.name == "Dec" || i.name == "I")
            got.push_back(i.name + ":" + i.typeName + ":" + std::to_string(i.subnode));
    // The structure Sub is reported twice, with subnode 1 and then 2; the other fields listed here
    // come once with 0.
    EXPECT_EQ(got, (std::vector<std::string>{"I:INT:0", "Sub:Inner:1", "Sub:Inner:2", "Side:Side:0", "Dec:DECNUM:0"}));

    Two two{};
    items.clear();
    Render(d.sk, 702, &two, Record);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].numelem, 1);
    EXPECT_EQ(items[1].numelem, 2);
    // Array elements are numbered from 1, and each call points at its own element, 16 bytes after
    // the one before.
    EXPECT_EQ(static_cast<const char*>(items[1].elem) - static_cast<const char*>(items[0].elem), 16);
}

TEST(Entity2XMLClass, TextLimitIs64512) {
    MyPrivData pd{};
    pd.ScanStr = static_cast<char*>(std::malloc(65536));
    std::memset(pd.ScanStr, 'x', 64512);
    pd.ScanStr[64512] = '\0';
    // Both positions move together to 64512, which leaves 1024 bytes of the 65536.
    pd.LenScanStr = pd.strcatpos = 64512;
    int v = 1;
    // At exactly 64512 a piece is still added: the element for a=1 takes 8 characters.
    tree2xml::ScanProcExt(&pd, TypeINT, const_cast<char*>("a"), &v, 0, 0, nullptr);
    EXPECT_EQ(pd.LenScanStr, 64512 + 8);
    // The text now stands at 64520, past the limit, so the same call adds nothing.
    tree2xml::ScanProcExt(&pd, TypeINT, const_cast<char*>("a"), &v, 0, 0, nullptr);
    EXPECT_EQ(pd.LenScanStr, 64512 + 8);
    // A piece that does not fit in the rest of the buffer is left out whole.
    pd.LenScanStr = pd.strcatpos = 64512;
    pd.ScanStr[64512] = '\0';
    // 1100 letters alone are more than the 1024 bytes left.
    std::string longText(1100, 'y');
    tree2xml::ScanProcExt(&pd, TypeSTRING, const_cast<char*>("s"), longText.data(), 0, 0, nullptr);
    EXPECT_EQ(pd.LenScanStr, 64512);
    EXPECT_EQ(pd.ScanStr[64512], '\0');
    std::free(pd.ScanStr);
}

TEST(Entity2XMLClass, EscapeAndAppendAsTheCBuild) {
    // There is no terminating zero here, so escapeData has to go by the length it is given.
    char in[] = {'a', '"', '%', '\'', static_cast<char>(0xC8)};
    char* out = nullptr;
    EXPECT_EQ(tree2xml::escapeData(in, &out, sizeof in), 0);
    EXPECT_EQ(std::string(out), "a&quot;&#37;&apos;\xC8");
    std::free(out);
    // The two control bytes vanish, while the line feed stays.
    char controls[] = {'\x02', 'a', '\x1C', '\n'};
    EXPECT_EQ(tree2xml::escapeData(controls, &out, sizeof controls), 0);
    EXPECT_EQ(std::string(out), "a\n");
    std::free(out);
    char* buff = nullptr;
    int blen = 0, idx = 0;
    for (const char* p : {"a", "b", "c"}) tree2xml::appendstr(2, &buff, &blen, &idx, const_cast<char*>("%s"), p);
    // Starting from a null buffer, three appended letters leave idx at 3 and blen at 4, with room
    // for the terminating zero.
    EXPECT_EQ(blen, 4);
    EXPECT_EQ(idx, 3);
    std::free(buff);
}

}  // namespace
