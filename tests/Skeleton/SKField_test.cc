// Field paths, offsets to fields and names, enumeration texts and key segment text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "SKField.h"
#include "SKFixture.h"
#include "SKTime.h"

using namespace qvtest;

namespace {

// Offsets 0, 4 and 8, with a size of 16; the cases multiply an index by that 16.
struct Leg {
    int Id;
    int Qty;
    double Px;
};

struct Inner {
    char Name[6];
    short Code;
};

// Every expected number below follows from this layout: Id 0, Legs 8, Sym 56, Side 68, Sides 72,
// Flags 84, Raw 92, Px 96, In 104, and 112 in all. A field that is added, moved or resized shifts
// the tables of paths and offsets.
struct Order {
    long Id;
    Leg Legs[3];
    char Sym[12];
    int Side;
    int Sides[3];
    short Flags[4];
    unsigned char Raw[4];
    double Px;
    Inner In;
};

// Bag starts at 4, right after A; its contents are described by the class OrdBag and not by C++
// members.
struct Bagged {
    int A;
    unsigned char Bag[32];
};

// Legs stays at 8 even where long has 4 bytes, because the double in Leg asks for 8-byte
// alignment. The later offsets then agree on both platforms.
static_assert(offsetof(Order, Legs) == 8 && sizeof(Leg) == 16, "the layout the cases below assume");

// Builds the dictionary that mirrors the structs above; the caller destroys it with
// _SKDestroySkeleton. The second item of a row is the class number, the fourth its size. Fields
// refer to their class by name, such as "Leg" with 3 elements.
SkeletonPtr BuildFieldFixture() {
    return BuildDictionary({
        Enum("SideEnum", {"Buy", "Sell", "Cross"}),
        {StructType, 0, "Leg", sizeof(Leg),
         {QVT_PRIM(Leg, Id, TypeINT), QVT_PRIM(Leg, Qty, TypeINT), QVT_PRIM(Leg, Px, TypeDOUBLE)}},
        {StructType, 0, "Inner", sizeof(Inner), {QVT_STR(Inner, Name), QVT_PRIM(Inner, Code, TypeSHORT)}},
        {StructType, 100, "Order", sizeof(Order),
         {QVT_PRIM(Order, Id, TypeLONG), QVT_SUB(Order, Legs, "Leg", 3), QVT_STR(Order, Sym),
          QVT_SUB(Order, Side, "SideEnum", 1), QVT_SUB(Order, Sides, "SideEnum", 3), QVT_PRIM(Order, Flags, TypeSHORT),
          QVT_PRIM(Order, Raw, TypeBYTE), QVT_PRIM(Order, Px, TypeDOUBLE), QVT_SUB(Order, In, "Inner", 1)}},
        // A bag class: its "offsets" are bag key identifiers.
        {BagType, 0, "OrdBag", 32, {Prim("K1", TypeINT, 1), Prim("K2", TypeDOUBLE, 2)}},
        {StructType, 101, "Bagged", sizeof(Bagged), {QVT_PRIM(Bagged, A, TypeINT), QVT_SUB(Bagged, Bag, "OrdBag", 1)}},
    });
}

class FieldTest : public ::testing::Test {
protected:
    // Each test gets a dictionary of its own, so changes to it cannot leak. The alternative text
    // procedure and the decimal count are set without a dictionary and have to be put back by the
    // test that changes them.
    void SetUp() override { SK = BuildFieldFixture(); }
    void TearDown() override { _SKDestroySkeleton(SK); }
    SkeletonPtr SK = nullptr;
};

// ---------------------------------------------------------------- field paths

struct PathCase {
    // The class in which the path starts.
    const char* entity;
    const char* path;
    const char* field;      // expected field name, null when the path is refused
    // Counted from the start of the entity, since the table test passes a base offset of 0.
    long offset;
    // The length of one element, not of the whole array: 2 for Flags[3], but 12 for the text Sym,
    // which counts as a single element.
    long len;
    // The storage type; an enumeration leaf reports TypeINT and is told apart by enumClass.
    PrimitiveType type;
    const char* enumClass;  // expected enumeration class, null when none
};

// A LONG is the platform's long: 8 bytes on Linux, 4 on Windows.
constexpr long kLongLen = sizeof(long);

// An expected offset is the sum of the steps along the path: Legs[1].Qty is 8 + 1*16 + 4 = 28,
// Flags[3] is 84 + 3*2 = 90, and In.Code is 104 + 6 = 110. A refused path has a null field, and
// its remaining columns are not compared.
const PathCase kPaths[] = {
    {"Order", "Id", "Id", 0, kLongLen, TypeLONG, nullptr},
    {"Order", "Legs[1].Qty", "Qty", 28, 4, TypeINT, nullptr},
    {"Order", "Legs[0].Px", "Px", 16, 8, TypeDOUBLE, nullptr},
    {"Order", "Legs[2].Id", "Id", 40, 4, TypeINT, nullptr},
    {"Order", "Legs.Qty", "Qty", 12, 4, TypeINT, nullptr},          // no index: element 0
    {"Order", "Legs[ +1].Qty", "Qty", 28, 4, TypeINT, nullptr},     // read as atoi reads
    {"Order", "Legs[1]junk.Qty", "Qty", 28, 4, TypeINT, nullptr},   // text after "]" ignored
    {"Order", "Legs[3].Qty", nullptr, 0, 0, TypeNONE, nullptr},     // index out of range
    {"Order", "Legs[-1].Qty", nullptr, 0, 0, TypeNONE, nullptr},
    {"Order", "Legs[1.Qty", nullptr, 0, 0, TypeNONE, nullptr},      // no closing bracket
    {"Order", "Legs", nullptr, 0, 0, TypeNONE, nullptr},            // a structure named whole
    {"Order", "Legs[1]", nullptr, 0, 0, TypeNONE, nullptr},
    {"Order", "Legs[1].Nope", nullptr, 0, 0, TypeNONE, nullptr},
    {"Order", "legs[1].Qty", nullptr, 0, 0, TypeNONE, nullptr},     // names are case-sensitive
    {"Order", "Id.x", "Id", 0, kLongLen, TypeLONG, nullptr},               // a primitive leaf ends the path
    {"Order", "Legs[1].Qty.x.y", "Qty", 28, 4, TypeINT, nullptr},
    {"Order", "Sym", "Sym", 56, 12, TypeSTRING, nullptr},
    {"Order", "Sym[0]", nullptr, 0, 0, TypeNONE, nullptr},          // no index on a text
    {"Order", "Sym[3]", nullptr, 0, 0, TypeNONE, nullptr},
    {"Order", "Side", "Side", 68, 4, TypeINT, "SideEnum"},          // enumeration leaf
    {"Order", "Side.Buy", nullptr, 0, 0, TypeNONE, nullptr},        // nothing below an enumeration
    {"Order", "Sides[2]", "Sides", 80, 4, TypeINT, "SideEnum"},
    {"Order", "Sides[3]", nullptr, 0, 0, TypeNONE, nullptr},
    {"Order", "Flags[3]", "Flags", 90, 2, TypeSHORT, nullptr},
    {"Order", "Flags[4]", nullptr, 0, 0, TypeNONE, nullptr},
    {"Order", "Raw[2]", "Raw", 94, 1, TypeBYTE, nullptr},
    {"Order", "In.Name", "Name", 104, 6, TypeSTRING, nullptr},
    {"Order", "In.Code", "Code", 110, 2, TypeSHORT, nullptr},
    {"Order", "In", nullptr, 0, 0, TypeNONE, nullptr},
    {"Order", "Nope", nullptr, 0, 0, TypeNONE, nullptr},
    {"Order", "", nullptr, 0, 0, TypeNONE, nullptr},
    {"Nope", "Id", nullptr, 0, 0, TypeNONE, nullptr},
    {"", "Id", nullptr, 0, 0, TypeNONE, nullptr},
    {"Leg", "Px", "Px", 8, 8, TypeDOUBLE, nullptr},
    // Bag fields carry key identifiers, not offsets: no path enters a bag.
    {"Bagged", "Bag.K2", nullptr, 0, 0, TypeNONE, nullptr},
    {"Bagged", "Bag", nullptr, 0, 0, TypeNONE, nullptr},
    {"OrdBag", "K1", nullptr, 0, 0, TypeNONE, nullptr},
    {"Bagged", "A", "A", 0, 4, TypeINT, nullptr},
};

TEST_F(FieldTest, ParseFieldNameTable) {
    for (const PathCase& c : kPaths) {
        SCOPED_TRACE(std::string(c.entity) + " / " + c.path);
        std::string path = c.path;
        // Starting values that no row expects, so an output the parser forgot to set shows up as a
        // mismatch.
        long offset = -1, len = -1;
        PrimitiveType type = TypeLAST;
        // A marker address that must never be followed. For a leaf that is no enumeration the
        // parser has to overwrite it with null.
        ObjPtr en = reinterpret_cast<ObjPtr>(1);
        FieldPtr f = SKParseFieldName(path.data(), SK, const_cast<char*>(c.entity), 0, &offset, &len, &type, &en);
        if (c.field == nullptr) {
            EXPECT_EQ(f, nullptr);
            continue;
        }
        // A failure here ends the whole table, not just this row, because f is followed on the
        // next line.
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->FieldName, c.field);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(type, c.type);
        if (c.enumClass == nullptr) {
            EXPECT_EQ(en, nullptr);
        } else {
            ASSERT_NE(en, nullptr);
            EXPECT_STREQ(en->ObjName, c.enumClass);
        }
    }
}

TEST_F(FieldTest, ParseFieldNameAddsBaseOffsetAndAcceptsNullOutputs) {
    char path[] = "Legs[1].Qty";
    long offset = 0;
    // The base is simply added: 1000 + 28 = 1028. Each output pointer may be null when the caller
    // does not need that result.
    ASSERT_NE(SKParseFieldName(path, SK, const_cast<char*>("Order"), 1000, &offset, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(offset, 1028);
    char side[] = "Side";
    EXPECT_NE(SKParseFieldName(side, SK, const_cast<char*>("Order"), 0, nullptr, nullptr, nullptr, nullptr), nullptr);
}

// An enumeration class taken as the entity is a value by itself, so it is asked for with a null
// path. The answer is the field of its first item, "Buy", placed at the base offset 8.
TEST_F(FieldTest, ParseFieldNameOfAnEnumerationClassIsItsValue) {
    long offset = -1, len = -1;
    PrimitiveType type = TypeNONE;
    ObjPtr en = nullptr;
    FieldPtr f = SKParseFieldName(nullptr, SK, const_cast<char*>("SideEnum"), 8, &offset, &len, &type, &en);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->FieldName, "Buy");
    EXPECT_EQ(offset, 8);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(type, TypeINT);
    ASSERT_NE(en, nullptr);
    EXPECT_STREQ(en->ObjName, "SideEnum");
    char rest[] = "Buy";
    // With any name after it the same class is refused, even the name of one of its own items.
    EXPECT_EQ(SKParseFieldName(rest, SK, const_cast<char*>("SideEnum"), 0, &offset, &len, &type, &en), nullptr);
}

// A call refused before the class is found writes nothing through its output pointers; once the
// class is found the enumeration holder is cleared even when the path then fails.
TEST_F(FieldTest, ParseFieldNameRefusedAtOnceChangesNothing) {
    const ObjPtr sentinel = reinterpret_cast<ObjPtr>(1);
    // OrdBag does exist in the dictionary, yet a bag is turned away as early as an unknown or
    // empty class name, before any output is written.
    for (const char* entity : {"Nope", "", "OrdBag"}) {
        SCOPED_TRACE(entity);
        char path[] = "Id";
        long offset = -1, len = -1;
        PrimitiveType type = TypeLAST;
        ObjPtr en = sentinel;
        EXPECT_EQ(SKParseFieldName(path, SK, const_cast<char*>(entity), 0, &offset, &len, &type, &en), nullptr);
        EXPECT_EQ(en, sentinel);
        EXPECT_EQ(offset, -1);
        EXPECT_EQ(len, -1);
        EXPECT_EQ(type, TypeLAST);
    }
    char nope[] = "Nope";
    ObjPtr en = sentinel;
    EXPECT_EQ(SKParseFieldName(nope, SK, const_cast<char*>("Order"), 0, nullptr, nullptr, nullptr, &en), nullptr);
    EXPECT_EQ(en, nullptr);
}

TEST_F(FieldTest, ParseFieldNameRejectsMissingArguments) {
    char path[] = "Id";
    EXPECT_EQ(SKParseFieldName(path, nullptr, const_cast<char*>("Order"), 0, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(SKParseFieldName(path, SK, nullptr, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    // A null path is refused for a structure, although an enumeration class accepts it.
    EXPECT_EQ(SKParseFieldName(nullptr, SK, const_cast<char*>("Order"), 0, nullptr, nullptr, nullptr, nullptr),
              nullptr);
}

// ---------------------------------------------------------------- offsets to fields and names

struct OffsetCase {
    // One offset is put to both lookups, and their answers may differ: at 8 the first gives the
    // array field Legs, the second goes down to Legs[0].Id.
    long offset;
    const char* field;  // SKFieldOffset2Ptr, null for none
    const char* name;   // SKFieldOffset2Name, null for result 1
};

// Offsets must hit the start of an element: 24 is 8+16, the start of Legs[1], while 3 and 57 fall
// inside something. A byte array has indexed elements, so 93 is Raw[1], but a text has none beyond
// its start. The offset just past the structure and a negative one are refused.
const OffsetCase kOffsets[] = {
    {0, "Id", "Id"},
    {3, nullptr, nullptr},             // inside a field
    {8, "Legs", "Legs[0].Id"},         // element 0 of an array of structures is the array field
    {12, "Qty", "Legs[0].Qty"},
    {24, "Id", "Legs[1].Id"},          // element j > 0: the first member of that element
    {28, "Qty", "Legs[1].Qty"},
    {48, "Px", "Legs[2].Px"},
    {56, "Sym", "Sym"},                // a text field's start: its name
    {57, nullptr, nullptr},            // inside a text
    {68, "Side", "Side"},
    {72, "Sides", "Sides[0]"},
    {76, "Buy", "Sides[1]"},           // the enumeration's own value field
    {86, "Flags", "Flags[1]"},
    {93, "Raw", "Raw[1]"},
    {96, "Px", "Px"},
    {104, "In", "In.Name"},            // a structure's start: the path down to its first leaf
    {110, "Code", "In.Code"},
    {sizeof(Order), nullptr, nullptr},
    {-4, nullptr, nullptr},
};

TEST_F(FieldTest, OffsetToFieldAndNameTable) {
    for (const OffsetCase& c : kOffsets) {
        SCOPED_TRACE(c.offset);
        FieldPtr f = SKFieldOffset2Ptr(SK, const_cast<char*>("Order"), 0, c.offset);
        if (c.field == nullptr) {
            EXPECT_EQ(f, nullptr);
        } else {
            ASSERT_NE(f, nullptr);
            EXPECT_STREQ(f->FieldName, c.field);
        }
        char name[128] = "untouched";
        int r = SKFieldOffset2Name(name, SK, const_cast<char*>("Order"), 0, c.offset);
        // With result 1 the content of name is left unchecked; callers should go by the result
        // alone.
        if (c.name == nullptr) {
            EXPECT_EQ(r, 1);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_STREQ(name, c.name);
        }
    }
}

TEST_F(FieldTest, OffsetToNameWithBaseOffsetAndRefusals) {
    char name[64];
    // The base is part of the offset given: 128 - 100 = 28, which is Legs[1].Qty.
    EXPECT_EQ(SKFieldOffset2Name(name, SK, const_cast<char*>("Order"), 100, 128), 0);
    EXPECT_STREQ(name, "Legs[1].Qty");
    // An enumeration class has its own result, -1 with an empty name, distinct from the 1 of a
    // plain refusal.
    EXPECT_EQ(SKFieldOffset2Name(name, SK, const_cast<char*>("SideEnum"), 0, 0), -1);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(SKFieldOffset2Name(nullptr, SK, const_cast<char*>("Order"), 0, 0), 1);
    EXPECT_EQ(SKFieldOffset2Name(name, nullptr, const_cast<char*>("Order"), 0, 0), 1);
    EXPECT_EQ(SKFieldOffset2Name(name, SK, const_cast<char*>(""), 0, 0), 1);
    EXPECT_EQ(SKFieldOffset2Ptr(nullptr, const_cast<char*>("Order"), 0, 0), nullptr);
    // Nothing inside a bag has a fixed offset.
    EXPECT_EQ(SKFieldOffset2Name(name, SK, const_cast<char*>("Bagged"), 0, 5), 1);
    // Bag starts at 4 and K1 has the identifier 1, so 5 would find K1 if identifiers were mistaken
    // for offsets.
    EXPECT_EQ(SKFieldOffset2Ptr(SK, const_cast<char*>("Bagged"), 0, 5), nullptr);
    EXPECT_EQ(SKFieldOffset2Ptr(SK, const_cast<char*>("OrdBag"), 0, 1), nullptr);
    EXPECT_EQ(SKFieldOffset2Name(name, SK, const_cast<char*>("OrdBag"), 0, 1), 1);
}

// Every leaf element's path, with the index shown where the field has two or more elements. Of a
// union only the first member is taken: the others start at the same offset.
void CollectLeaves(SkeletonPtr SK, ObjPtr obj, const std::string& prefix, std::vector<std::string>& out) {
    // Walks the class in declaration order and goes down into nested classes, adding one path
    // component at each level. It has no limit on depth, so a class must not contain itself. It
    // would enter a bag like a structure, and those paths are refused by SKParseFieldName, so the
    // classes checked must hold none.
    const unsigned long fields = obj->Type == UnionType && obj->NumFields > 0 ? 1 : obj->NumFields;
    for (unsigned long i = 0; i < fields; ++i) {
        const FieldDesc& f = obj->Field[i];
        // The element count of a text is its number of characters, which would otherwise yield one
        // leaf per character.
        unsigned long n = f.PType == TypeSTRING ? 1 : f.NumElems;
        for (unsigned long j = 0; j < n; ++j) {
            std::string comp = prefix + f.FieldName;
            // The index form has to match what SKFieldOffset2Name writes: Sides[0] for three
            // elements, plain Side for one.
            if (f.NumElems >= 2 && f.PType != TypeSTRING) comp += "[" + std::to_string(j) + "]";
            // A derived field whose class is not found stays null here and is listed as a leaf.
            ObjPtr sub = f.Derived ? SKFindObj(SK, f.FieldType, 0) : nullptr;
            // An enumeration is a leaf as well: its items are names of values, not parts with
            // offsets of their own.
            if (sub != nullptr && sub->Type != EnumType) CollectLeaves(SK, sub, comp + ".", out);
            else out.push_back(comp);
        }
    }
}

// Path to offset and back to the same path, for every leaf of a class; returns the leaf count.
size_t RoundTrip(SkeletonPtr SK, ObjPtr obj) {
    // The comparison is on the exact path, which works only if no two leaves share an offset. That
    // is why a union contributes just its first member.
    std::vector<std::string> leaves;
    CollectLeaves(SK, obj, "", leaves);
    for (const std::string& leaf : leaves) {
        SCOPED_TRACE(std::string(obj->ObjName) + " " + leaf);
        std::string path = leaf;
        long offset = -1;
        EXPECT_NE(SKParseFieldName(path.data(), SK, obj->ObjName, 0, &offset, nullptr, nullptr, nullptr), nullptr);
        // SKFieldOffset2Name is told no buffer size, so this array has to hold the longest path of
        // the dictionary.
        char name[256];
        EXPECT_EQ(SKFieldOffset2Name(name, SK, obj->ObjName, 0, offset), 0);
        EXPECT_EQ(leaf, name);
    }
    return leaves.size();
}

TEST_F(FieldTest, OffsetToNameRoundTripsEveryLeaf) {
    // 26 is Id 1, Legs 3*3 = 9, Sym 1, Side 1, Sides 3, Flags 4, Raw 4, Px 1 and In 2. The count
    // guards against a walk that silently skips leaves.
    EXPECT_EQ(RoundTrip(SK, SKFindObj(SK, const_cast<char*>("Order"), 0)), 26u);
}

TEST(FieldLarge, OffsetToNameRoundTripsEveryLeafOfTheSharedFixture) {
    SkeletonPtr SK = BuildLargeFixture();
    size_t leaves = 0, classes = 0;
    for (unsigned long c = 0; c < SK->NumObjs; ++c) {
        // Only structures are taken as starting points; a union is still covered where it is a
        // member of one.
        if (SK->Obj[c]->Type != StructType) continue;
        leaves += RoundTrip(SK, SK->Obj[c]);
        ++classes;
    }
    // Lower bounds, so the test cannot pass by having found nothing to check.
    EXPECT_GT(classes, 300u);
    EXPECT_GT(leaves, 3000u);
    _SKDestroySkeleton(SK);
}

// ---------------------------------------------------------------- enumeration texts

TEST_F(FieldTest, EnumerationTextsBothWays) {
    ObjPtr e = SKFindObj(SK, const_cast<char*>("SideEnum"), 0);
    int v = -1;
    EXPECT_EQ(SKEnumString2Value(const_cast<char*>("Cross"), e, &v), 0);
    EXPECT_EQ(v, 2);
    // With a null output the call just tells whether the text is an item.
    EXPECT_EQ(SKEnumString2Value(const_cast<char*>("Buy"), e, nullptr), 0);
    EXPECT_EQ(SKEnumString2Value(const_cast<char*>("buy"), e, &v), 1);
    EXPECT_EQ(SKEnumString2Value(nullptr, e, &v), 1);
    EXPECT_EQ(SKEnumString2Value(const_cast<char*>("Buy"), nullptr, &v), 1);

    char text[8];
    EXPECT_EQ(SKEnumValue2String(text, sizeof text, e, 1), 0);
    EXPECT_STREQ(text, "Sell");
    EXPECT_EQ(SKEnumValue2String(text, 5, e, 2), 1);   // "Cross" needs 6 bytes with terminator
    // "Sell" takes exactly 5 bytes with its terminator. One byte less is refused, not cut.
    EXPECT_EQ(SKEnumValue2String(text, 5, e, 1), 0);
    EXPECT_EQ(SKEnumValue2String(text, 4, e, 1), 1);
    // Three items make 0 to 2 the valid values; 3 and -1 are the first ones outside.
    EXPECT_EQ(SKEnumValue2String(text, sizeof text, e, 3), 1);
    EXPECT_EQ(SKEnumValue2String(text, sizeof text, e, -1), 1);
    EXPECT_EQ(SKEnumValue2String(nullptr, sizeof text, e, 0), 1);
    EXPECT_EQ(SKEnumValue2String(text, sizeof text, nullptr, 0), 1);
}

// Supplies a text for one single value and returns null for the others, which means "no
// alternative". The array is static because the pointer is used after the call has returned.
char* AltText(SkeletonPtr, char* name, int value) {
    static char text[] = "alt-sell";
    return std::strcmp(name, "SideEnum") == 0 && value == 1 ? text : nullptr;
}

TEST_F(FieldTest, Enum2StrWithAndWithoutAlternative) {
    char name[] = "SideEnum";
    EXPECT_STREQ(SKEnum2Str(SK, name, 2), "Cross");
    // A value without a text gives an empty string and not null, so the result can be printed
    // directly.
    EXPECT_STREQ(SKEnum2Str(SK, name, 3), "");
    EXPECT_STREQ(SKEnum2Str(SK, name, -1), "");
    EXPECT_STREQ(SKEnum2Str(SK, const_cast<char*>("Order"), 0), "");  // not an enumeration
    EXPECT_STREQ(SKEnum2Str(nullptr, name, 0), "");
    EXPECT_STREQ(SKEnum2Str(SK, nullptr, 0), "");

    EXPECT_EQ(SKGetEnum2StrAltProc(), nullptr);
    // Unlike SKEnum2Str, this call does not fall back to the dictionary: without a procedure it
    // returns null.
    EXPECT_EQ(SKCallEnum2StrAltProc(SK, name, 1), nullptr);
    SKSetEnum2StrAltProc(AltText);
    EXPECT_EQ(SKGetEnum2StrAltProc(), &AltText);
    EXPECT_STREQ(SKCallEnum2StrAltProc(SK, name, 1), "alt-sell");
    EXPECT_STREQ(SKEnum2Str(SK, name, 1), "alt-sell");
    EXPECT_STREQ(SKEnum2Str(SK, name, 0), "Buy");  // the alternative has none: the dictionary's
    // The procedure is not tied to a dictionary, so without this reset later tests would still get
    // "alt-sell".
    SKSetEnum2StrAltProc(nullptr);
    EXPECT_STREQ(SKEnum2Str(SK, name, 1), "Sell");
}

// ---------------------------------------------------------------- keys and element lengths

TEST(FieldUtil, FirstRealKeyAndElementLength) {
    SkeletonPtr SK = BuildDictionary(
        {{StructType, 7, "K", 16, {Prim("a", TypeINT, 0), Prim("b", TypeLONG, 8)}},
         {StructType, 8, "NoUnique", 16, {Prim("a", TypeINT, 0)}}},
        {{"K", 4, "dup", 0, {Seg(TypeINT, 0, 4)}}, {"K", 9, "uniq", 1, {Seg(TypeLONG, 8, 8)}},
         {"K", 11, "uniq2", 1, {Seg(TypeINT, 0, 4)}}, {"NoUnique", 1, "dup", 0, {Seg(TypeINT, 0, 4)}}});
    // Key 4 comes first but is not flagged unique, so it is passed over; of the two unique keys
    // the earlier one, 9, is returned. A class with no unique key and a null class both give -1.
    EXPECT_EQ(SKGetFirstRealKey(SKFindObj(SK, nullptr, 7)), 9);
    EXPECT_EQ(SKGetFirstRealKey(SKFindObj(SK, nullptr, 8)), -1);
    EXPECT_EQ(SKGetFirstRealKey(nullptr), -1);
    _SKDestroySkeleton(SK);

    // The last two numbers are the total length and the element count, and the result is their
    // quotient: 8/4 = 2 and 48/3 = 16. A text is the exception and keeps its whole 12 bytes.
    FieldDesc text{0, nullptr, nullptr, TypeSTRING, 0, 12, 12};
    FieldDesc shorts{0, nullptr, nullptr, TypeSHORT, 0, 8, 4};
    FieldDesc sub{1, nullptr, nullptr, TypeNONE, 0, 48, 3};
    EXPECT_EQ(SKGetFieldElemLen(&text), 12);
    EXPECT_EQ(SKGetFieldElemLen(&shorts), 2);
    EXPECT_EQ(SKGetFieldElemLen(&sub), 16);
    EXPECT_EQ(SKGetFieldElemLen(nullptr), 0);
}

// ---------------------------------------------------------------- text to value

template <typename T>
std::vector<unsigned char> Bytes(T v, size_t room = sizeof(T)) {
    // Gives the memory image of v in the machine's own byte order, cut to room or followed by
    // zeros, which is what a key segment should contain.
    std::vector<unsigned char> b(room, 0);
    std::memcpy(b.data(), &v, sizeof v < room ? sizeof v : room);
    return b;
}

std::vector<unsigned char> Chars(const char* s, size_t room) {
    // No terminator is added: a text that fills the room, such as "abcd" in 4 bytes, has no zero
    // after it.
    std::vector<unsigned char> b(room, 0);
    std::memcpy(b.data(), s, std::strlen(s) < room ? std::strlen(s) : room);
    return b;
}

// dlen is the size of the destination, and expect must have exactly that many bytes because the
// two vectors are compared whole.
struct ReadCase {
    PrimitiveType type;
    const char* text;
    int dlen;
    std::vector<unsigned char> expect;
};

// The packed types put their parts into decimal places: 12:34:56:789 is stored as 123456789 and
// 15/03/2024 as 20240315. Character data differs by type: TypeCHAR may fill all 4 bytes, while
// TypeSTRING gives up its last byte to the terminator.
TEST(KeySegText, ReadEveryType) {
    // LONG, ULONG and the time types take the platform's long (4 bytes on Windows).
    const ReadCase cases[] = {
        {TypeNONE, "7", kLongLen, Bytes(7L)},
        {TypeLONG, "-42", kLongLen, Bytes(-42L)},
        {TypeINT, "123abc", 4, Bytes(123)},
        {TypeINT, "xyz", 4, Bytes(0)},                 // an unreadable number stores 0
        {TypeUINT, "4294967295", 4, Bytes(4294967295u)},
        {TypeSHORT, "-2", 2, Bytes<short>(-2)},
        {TypeUSHORT, "65535", 2, Bytes<unsigned short>(65535)},
        {TypeULONG, "18446744073709551615", kLongLen, Bytes(~0UL)},
        {TypeFLOAT, "1.5", 4, Bytes(1.5f)},
        {TypeDOUBLE, "-2.25", 8, Bytes(-2.25)},
        {TypeLONG_LONG, "-9", 8, Bytes(-9LL)},
        {TypeULONG_LONG, "18446744073709551615", 8, Bytes(~0ULL)},
        {TypeBYTE, "abc", 4, Chars("abc", 4)},
        {TypeCHAR, "abcdef", 4, Chars("abcd", 4)},
        {TypeUCHAR, "xy", 2, Chars("xy", 2)},
        {TypeSTRING, "0123456789", 10, Chars("012345678", 10)},  // room kept for the terminator
        {TypeSTRING, "abc", 10, Chars("abc", 10)},
        {TypeDATE, "15-03-2024", kLongLen, Bytes(SKYMD2Date(2024, 3, 15))},
        {TypeTIME, "09:30:00", kLongLen, Bytes(SKHMS2Time(9, 30, 0))},
        {TypeLTIME, "12:34:56:78", kLongLen, Bytes(12345678UL)},
        {TypeLDATE, "15/03/2024", kLongLen, Bytes(20240315UL)},
        {TypeMTIME, "12:34:56:789", kLongLen, Bytes(123456789UL)},
        {TypeDTIME, "12:34:56:7890", kLongLen, Bytes(1234567890UL)},
        {TypeBOOLEAN, "257", 1, Bytes<unsigned char>(1)},  // the low byte
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(std::string(AS[c.type].typeName) + " " + c.text);
        // The filler 0xEE is neither zero nor an expected byte, so a position left unwritten is
        // noticed.
        std::vector<unsigned char> dst(c.dlen, 0xEE);
        std::string text = c.text;
        ASSERT_EQ(SKString2KeySeg(reinterpret_cast<char*>(dst.data()), c.dlen, text.data(),
                                  static_cast<int>(text.size()), c.type, nullptr),
                  0);
        EXPECT_EQ(dst, c.expect);
    }
}

TEST(KeySegText, ReadUnsupportedTypesStoreNothing) {
    // The list holds plain ints so that the bare 40 can stand beside the enumerators.
    for (int t : {int(TypeTDATE), int(TypePOINTER), int(TypeDECNUM), int(TypeLAST), 40}) {
        SCOPED_TRACE(t);
        unsigned char dst[16];
        std::memset(dst, 0xEE, sizeof dst);
        char text[] = "12";
        EXPECT_EQ(SKString2KeySeg(reinterpret_cast<char*>(dst), sizeof dst, text, 2, PrimitiveType(t), nullptr), 1);
        EXPECT_EQ(dst[0], 0xEE);
        EXPECT_EQ(dst[15], 0xEE);
    }
    char text[] = "1";
    char dst[4];
    EXPECT_EQ(SKString2KeySeg(nullptr, 4, text, 1, TypeINT, nullptr), 1);
    EXPECT_EQ(SKString2KeySeg(dst, 4, nullptr, 1, TypeINT, nullptr), 1);
}

// The value's own size bounds the copy: a wider destination gets zeros after it, a narrower one
// only its leading bytes, and nothing past dlen is touched.
TEST(KeySegText, ReadCopiesAtMostTheValueAndZeroesTheRest) {
    unsigned char dst[12];
    // The filler tells bytes set to zero from bytes not touched. With dlen 8 the four value bytes
    // are followed by four zeros, and dst[8] must keep its 0xEE.
    std::memset(dst, 0xEE, sizeof dst);
    char text[] = "305419896";  // 0x12345678
    ASSERT_EQ(SKString2KeySeg(reinterpret_cast<char*>(dst), 8, text, 9, TypeINT, nullptr), 0);
    EXPECT_EQ(std::vector<unsigned char>(dst, dst + 8), Bytes(0x12345678, 8));
    EXPECT_EQ(dst[8], 0xEE);

    std::memset(dst, 0xEE, sizeof dst);
    ASSERT_EQ(SKString2KeySeg(reinterpret_cast<char*>(dst), 2, text, 9, TypeINT, nullptr), 0);
    // The leading bytes in memory are the low-order ones, 0x78 and then 0x56, on a little-endian
    // machine, which this check assumes.
    EXPECT_EQ(dst[0], 0x78);
    EXPECT_EQ(dst[1], 0x56);
    EXPECT_EQ(dst[2], 0xEE);

    std::memset(dst, 0xEE, sizeof dst);
    char bytes[] = "ab";
    ASSERT_EQ(SKString2KeySeg(reinterpret_cast<char*>(dst), 6, bytes, 2, TypeBYTE, nullptr), 0);
    EXPECT_EQ(std::vector<unsigned char>(dst, dst + 7), (std::vector<unsigned char>{'a', 'b', 0, 0, 0, 0, 0xEE}));
}

TEST(KeySegText, ReadStopsAtTheGivenLength) {
    int v = -1;
    char text[] = "12345";
    // The length wins over the digits that follow: 2 characters of "12345" give 12, not 12345.
    ASSERT_EQ(SKString2KeySeg(reinterpret_cast<char*>(&v), 4, text, 2, TypeINT, nullptr), 0);
    EXPECT_EQ(v, 12);
    char s[8];
    ASSERT_EQ(SKString2KeySeg(s, 8, text, 3, TypeSTRING, nullptr), 0);
    EXPECT_STREQ(s, "123");
}

TEST_F(FieldTest, ReadAndWriteEnumerationValues) {
    ObjPtr e = SKFindObj(SK, const_cast<char*>("SideEnum"), 0);
    int v = -1;
    char sell[] = "Sell";
    // The enumeration class decides here, as the type is TypeNONE: the text is looked up among the
    // items and stored as the int 1.
    ASSERT_EQ(SKString2KeySeg(reinterpret_cast<char*>(&v), 4, sell, 4, TypeNONE, e), 0);
    EXPECT_EQ(v, 1);
    // A text that is no item is read as a number, even when no item has that value.
    char seven[] = "7";
    ASSERT_EQ(SKString2KeySeg(reinterpret_cast<char*>(&v), 4, seven, 1, TypeINT, e), 0);
    EXPECT_EQ(v, 7);
    char junk[] = "Nope";
    // Neither an item nor a number: 0 is stored and the call still reports 0. As 0 is also the
    // value of "Buy", a caller who must tell them apart has to check the text first.
    ASSERT_EQ(SKString2KeySeg(reinterpret_cast<char*>(&v), 4, junk, 4, TypeINT, e), 0);
    EXPECT_EQ(v, 0);
    // A class that is no enumeration does not make the value one.
    ObjPtr leg = SKFindObj(SK, const_cast<char*>("Leg"), 0);
    ASSERT_EQ(SKString2KeySeg(reinterpret_cast<char*>(&v), 4, seven, 1, TypeINT, leg), 0);
    EXPECT_EQ(v, 7);

    char out[16];
    int cross = 2;
    ASSERT_EQ(SKKeySeg2String(out, sizeof out, reinterpret_cast<char*>(&cross), 4, TypeNONE, e), 0);
    EXPECT_STREQ(out, "Cross");
    int nine = 9;
    // A value without an item is written as its number, the counterpart of reading "7" above.
    ASSERT_EQ(SKKeySeg2String(out, sizeof out, reinterpret_cast<char*>(&nine), 4, TypeNONE, e), 0);
    EXPECT_STREQ(out, "9");
    // "Cross" does not fit in 4 bytes: the number is written instead.
    ASSERT_EQ(SKKeySeg2String(out, 4, reinterpret_cast<char*>(&cross), 4, TypeNONE, e), 0);
    EXPECT_STREQ(out, "2");
}

// ---------------------------------------------------------------- value to text

struct WriteCase {
    // The size of value is also passed as the length of the segment.
    PrimitiveType type;
    std::vector<unsigned char> value;
    const char* text;
};

TEST(KeySegText, WriteEveryType) {
    // The extremes of the platform's long (64 bits on Linux, 32 on Windows).
    const std::string kLongMin = std::to_string(std::numeric_limits<long>::min());
    const std::string kULongMax = std::to_string(std::numeric_limits<unsigned long>::max());
    // The rows keep bare pointers to their texts, so the two strings above must be named variables
    // that outlive the table. Dates are written with hyphens although slashes are read, so a text
    // need not come back unchanged.
    const WriteCase cases[] = {
        {TypeNONE, Bytes(-7L), "-7"},
        {TypeLONG, Bytes(std::numeric_limits<long>::min()), kLongMin.c_str()},
        {TypeINT, Bytes(-123), "-123"},
        {TypeUINT, Bytes(4294967295u), "4294967295"},
        {TypeSHORT, Bytes<short>(-2), "-2"},
        {TypeUSHORT, Bytes<unsigned short>(65535), "65535"},
        {TypeULONG, Bytes(~0UL), kULongMax.c_str()},
        {TypeFLOAT, Bytes(0.25f), "0.250000"},
        {TypeDOUBLE, Bytes(1.5), "1.500000"},
        {TypeLONG_LONG, Bytes(-5LL), "-5"},
        {TypeULONG_LONG, Bytes(~0ULL), "18446744073709551615"},
        {TypeBOOLEAN, Bytes<unsigned char>(1), "1"},
        {TypeLTIME, Bytes(12345678UL), "12:34:56:78"},
        {TypeLDATE, Bytes(20240315UL), "15-03-2024"},
        {TypeMTIME, Bytes(123456789UL), "12:34:56:789"},
        {TypeDTIME, Bytes(1234567890UL), "12:34:56:7890"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(AS[c.type].typeName);
        char out[32];
        std::vector<unsigned char> v = c.value;
        ASSERT_EQ(SKKeySeg2String(out, sizeof out, reinterpret_cast<char*>(v.data()), static_cast<int>(v.size()),
                                  c.type, nullptr),
                  0);
        EXPECT_STREQ(out, c.text);
    }
}

TEST(KeySegText, WriteDoubleDecimals) {
    double v = 1.5;
    char out[32];
    ASSERT_EQ(SKKeySeg2String(out, sizeof out, reinterpret_cast<char*>(&v), 8, TypeDOUBLE, nullptr), 0);
    EXPECT_STREQ(out, "1.500000");
    // The setting is shared by the whole program and affects the calls that follow, not just this
    // one.
    SKSetNDecimal(2);
    EXPECT_EQ(SKNDEC, 2u);
    ASSERT_EQ(SKKeySeg2String(out, sizeof out, reinterpret_cast<char*>(&v), 8, TypeDOUBLE, nullptr), 0);
    EXPECT_STREQ(out, "1.50");
    // 0 does not mean "no decimals" but goes back to the default of six, which also restores the
    // state for other tests.
    SKSetNDecimal(0);
    ASSERT_EQ(SKKeySeg2String(out, sizeof out, reinterpret_cast<char*>(&v), 8, TypeDOUBLE, nullptr), 0);
    EXPECT_STREQ(out, "1.500000");
}

TEST(KeySegText, WriteTakesTheGivenLowOrderBytes) {
    int v = 0x01020304;
    char out[32];
    // Two bytes of 0x01020304 in little-endian order are 04 03, so the value is 3*256 + 4 = 772.
    ASSERT_EQ(SKKeySeg2String(out, sizeof out, reinterpret_cast<char*>(&v), 2, TypeINT, nullptr), 0);
    EXPECT_STREQ(out, "772");  // 0x0304
    // A negative length stands for the type's own size, and all four bytes are read.
    ASSERT_EQ(SKKeySeg2String(out, sizeof out, reinterpret_cast<char*>(&v), -1, TypeINT, nullptr), 0);
    EXPECT_STREQ(out, "16909060");
    long wide = 5;
    // A length beyond the type's size has to be limited to it, or the read would run past wide.
    ASSERT_EQ(SKKeySeg2String(out, sizeof out, reinterpret_cast<char*>(&wide), 64, TypeLONG, nullptr), 0);
    EXPECT_STREQ(out, "5");
}

// Character data is copied as it is, without a terminator: the x after "abc" survives. The caller
// has to know the length.
TEST(KeySegText, WriteBytesWithoutTerminator) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    char src[] = "abc";
    ASSERT_EQ(SKKeySeg2String(out, sizeof out, src, 3, TypeSTRING, nullptr), 0);
    EXPECT_EQ(std::string(out, 4), "abcx");
    std::memset(out, 'x', sizeof out);
    // Cutting bytes to the room still returns 0, in contrast to numbers and times, where a cut
    // text returns 1.
    ASSERT_EQ(SKKeySeg2String(out, 2, src, 3, TypeBYTE, nullptr), 0);
    EXPECT_EQ(std::string(out, 3), "abx");
}

TEST(KeySegText, WriteUnsupportedTypes) {
    // TypeDATE and TypeTIME can be read from text but not written, so they stand among the refused
    // types here. The untouched "keep" shows that a refusal writes nothing.
    for (int t : {int(TypeDATE), int(TypeTIME), int(TypeTDATE), int(TypePOINTER), int(TypeDECNUM), int(TypeLAST)}) {
        SCOPED_TRACE(t);
        unsigned long v = 1;
        char out[8] = "keep";
        EXPECT_EQ(SKKeySeg2String(out, sizeof out, reinterpret_cast<char*>(&v), 8, PrimitiveType(t), nullptr), 1);
        EXPECT_STREQ(out, "keep");
    }
    int v = 1;
    char out[8];
    EXPECT_EQ(SKKeySeg2String(nullptr, 8, reinterpret_cast<char*>(&v), 4, TypeINT, nullptr), 1);
    EXPECT_EQ(SKKeySeg2String(out, 8, nullptr, 4, TypeINT, nullptr), 1);
}

// A text longer than the room is cut, terminated inside the room, and reported with 1.
TEST(KeySegText, WriteNeverPassesItsRoom) {
    struct Case {
        PrimitiveType type;
        std::vector<unsigned char> value;
        // The size passed for the output, smaller than the real array so that a write past it can
        // be seen.
        int room;
        const char* text;
    };
    // One byte of the room goes to the terminator: "123456" in 4 bytes becomes "123", and a room
    // of 1 holds nothing but the terminator.
    const Case cases[] = {
        {TypeINT, Bytes(123456), 4, "123"},
        {TypeDOUBLE, Bytes(1.5), 5, "1.50"},
        {TypeLTIME, Bytes(12345678UL), 6, "12:34"},
        {TypeLDATE, Bytes(20240315UL), 3, "15"},
        {TypeULONG_LONG, Bytes(~0ULL), 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(AS[c.type].typeName);
        char out[32];
        std::memset(out, 'x', sizeof out);
        std::vector<unsigned char> v = c.value;
        EXPECT_EQ(SKKeySeg2String(out, c.room, reinterpret_cast<char*>(v.data()), static_cast<int>(v.size()), c.type,
                                  nullptr),
                  1);
        EXPECT_STREQ(out, c.text);
        // The first byte beyond the room must still be the filler.
        EXPECT_EQ(out[c.room], 'x');
    }
    char out[4] = "abc";
    int v = 1;
    // With no room there is no place even for a terminator, so the old text stays.
    EXPECT_EQ(SKKeySeg2String(out, 0, reinterpret_cast<char*>(&v), 4, TypeINT, nullptr), 1);
    EXPECT_STREQ(out, "abc");
}

}  // namespace
