// The definition language: layouts against the compiler's own, keys, statements, conditional
// sections, INCLUDE with real files, filters, the join, and the exact error reports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SKFixture.h"
#include "SKParse.h"

namespace {

namespace fs = std::filesystem;

// Holds the outcome of one parse and owns the dictionary in sk. Copying is deleted and the move
// constructor empties its source, so one dictionary reaches _SKDestroySkeleton once. After a
// failed parse sk is null, and the destructor passes that null on as well.
struct Result {
    SkeletonPtr sk = nullptr;
    ParseErrorRec e{};
    Result() = default;
    Result(const Result&) = delete;
    Result(Result&& o) noexcept : sk(o.sk), e(o.e) { o.sk = nullptr; }
    ~Result() { _SKDestroySkeleton(sk); }
    // Gives null both when the parse failed and when the class is absent, so a test that wants to
    // tell the two apart asserts on sk first. The const_cast is there because SKFindObj takes a
    // plain char pointer.
    ObjPtr obj(const char* name) const { return sk ? SKFindObj(sk, const_cast<char*>(name), 0) : nullptr; }
};

// Parses text held in memory, which is what the 1 in the call selects. SKParseD takes a writable
// buffer, so it gets a copy, and the comparison afterwards shows that the buffer came back
// unchanged. When org is given and the parse succeeds, the returned dictionary is org itself and
// the Result now owns it; when the parse fails, sk is null and org still belongs to the caller.
Result ParseText(const std::string& text, SkeletonPtr org = nullptr, SKInitFilterProcPtr filter = nullptr) {
    Result r;
    std::string copy = text;
    r.sk = SKParseD(copy.data(), 1, filter, org, &r.e);
    EXPECT_EQ(text, copy) << "the caller's text is not changed";
    return r;
}

// The 0 in the call makes SKParseD read its first argument as a path instead of as definition
// text. No filter and no original dictionary are passed, so the result stands alone.
Result ParseFile(const std::string& path) {
    Result r;
    std::string copy = path;
    r.sk = SKParseD(copy.data(), 0, nullptr, nullptr, &r.e);
    return r;
}

// Returns the first field of that name, so a class that repeats a name has to be checked by index
// instead. A null class gives null, which lets callers chain it onto obj() and assert once on the
// outcome.
FieldPtr Field(ObjPtr o, const char* name) {
    for (unsigned long i = 0; o && i < o->NumFields; ++i)
        if (std::strcmp(o->Field[i].FieldName, name) == 0) return &o->Field[i];
    return nullptr;
}

// A private directory for one test, removed with everything in it when the object goes out of
// scope. Files written here last as long as the object, so it must outlive every parse that opens
// them.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal. The assignment to path_ copies the name before the array
        // goes away.
        char tmpl[] = "/tmp/skparse_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = path_ + "/" + name;
        // Binary mode keeps CR and LF bytes exactly as the test wrote them, which the line-end
        // tests depend on. The stream is a temporary, so it is flushed and closed at the end of
        // this statement and the file is complete before its path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// ---- the layout oracle: the definition text and the C structures it stands for ----

const char* const kLayoutText = R"(
DEFINE NLEGS 4
ENUM Side
  BUY  "Buy"
  SELL "Sell"
ENDENUM
STRUCT Leg
  CHAR  c
  LONG  qty
  SHORT s
ENDSTRUCT
ALIAS PRICE DOUBLE
STRUCT Order 100
  INT        id
  STRING     name[20]
  Leg        legs[NLEGS]
  Side       side
  PRICE      px
  CHAR       flags[3]
  LONG       vals[<=5]
  USHORT     u
  BOOLEAN    b
  DEC18D4    amount
  LONG_LONG  ll
  Side       sides[SELL+1]
  DATE       d
  FLOAT      f
  UCHAR      tail
ENDSTRUCT
UNION Pair disc 200
  CHAR  c
  SHORT s
ENDUNION
UNION Wide disc 201
  CHAR   c
  DOUBLE d
  Leg    leg
ENDUNION
STRUCT Holder 300
  CHAR  tag
  Pair  pair
  Wide  wide[2]
ENDSTRUCT
)";

// The C twins of the classes in kLayoutText. Names, member order and member types have to follow
// the text, because the macros below use one name for both sides. With 8-byte longs, c is at 0,
// qty at 8 and s at 16, and tail padding brings the size to 24.
struct Leg {
    char c;
    long qty;
    short s;
};
// Each declaration shows how one line of the text is laid out. STRING name[20] takes 21 bytes to
// leave room for the terminator, LONG vals[<=5] gets an unsigned long vals_Len in front of it,
// DEC18D4 is 16 bytes with alignment 1, and sides[SELL+1] has 2 elements because SELL is
// enumerator 1.
struct Order {
    int id;
    char name[21];
    Leg legs[4];
    int side;
    double px;
    char flags[3];
    unsigned long vals_Len;
    long vals[5];
    unsigned short u;
    unsigned char b;
    char amount[16];
    long long ll;
    int sides[2];
    unsigned long d;
    float f;
    unsigned char tail;
};
// The discriminant named on a UNION line is room before the members, not a field.
struct Pair {
    // A char array keeps the 8 bytes of room without adding their alignment. Pair therefore has
    // alignment 2 and size 8 + 2 = 10; an unsigned long here would give alignment 8 and size 16,
    // and the comparison with the parsed class would fail.
    char disc[sizeof(unsigned long)];
    union {
        char c;
        short s;
    } u;
};
// The widest member is Leg with 24 bytes and the strictest alignment is 8, so the size is 8 + 24 =
// 32 and every member starts at offset 8.
struct Wide {
    char disc[sizeof(unsigned long)];
    union {
        char c;
        double d;
        Leg leg;
    } u;
};
// Checks that classes nested by value bring their own alignment. Pair needs 2, so it sits at
// offset 2 right after tag and ends at 12; Wide needs 8, so the array starts at 16 and the whole
// struct is 16 + 2 * 32 = 80 bytes.
struct Holder {
    char tag;
    Pair pair;
    Wide wide[2];
};

// Compares a parsed class with the C struct of the same name: #C gives the name to look up and C
// itself gives sizeof and alignof. The ASSERT inside returns from the enclosing function, so the
// macro fits only in functions that return void.
#define EXPECT_CLASS(r, C, typeId)                                          \
    do {                                                                    \
        ObjPtr o_ = (r).obj(#C);                                            \
        ASSERT_NE(nullptr, o_) << #C;                                       \
        EXPECT_EQ(sizeof(C), o_->ObjSize) << #C;                            \
        EXPECT_EQ(static_cast<int>(alignof(C)), o_->Align) << #C;           \
        EXPECT_EQ(typeId, o_->TypeID) << #C;                                \
    } while (0)

// Len is the size of the whole member and NumElems the count within it, so Order.legs must show
// Len 96 and NumElems 4. The null pointer is never followed, since sizeof does not evaluate its
// operand.
#define EXPECT_MEMBER(r, C, m, n)                                                        \
    do {                                                                                 \
        FieldPtr f_ = Field((r).obj(#C), #m);                                            \
        ASSERT_NE(nullptr, f_) << #C "." #m;                                             \
        EXPECT_EQ(offsetof(C, m), f_->Offset) << #C "." #m;                              \
        EXPECT_EQ(sizeof(((C*)nullptr)->m), f_->Len) << #C "." #m;                       \
        EXPECT_EQ(static_cast<unsigned long>(n), f_->NumElems) << #C "." #m;             \
    } while (0)

// The offset is taken through u from the start of the struct, so it includes the 8 bytes of room
// for the discriminant. Both members of Pair are thus expected at offset 8.
#define EXPECT_UNION_MEMBER(r, C, m)                                                     \
    do {                                                                                 \
        FieldPtr f_ = Field((r).obj(#C), #m);                                            \
        ASSERT_NE(nullptr, f_) << #C "." #m;                                             \
        EXPECT_EQ(offsetof(C, u.m), f_->Offset) << #C "." #m;                            \
        EXPECT_EQ(sizeof(((C*)nullptr)->u.m), f_->Len) << #C "." #m;                     \
    } while (0)

// Runs the whole text once and compares the parsed classes with the structs above. Because the
// expected values come from sizeof, alignof and offsetof, a change to kLayoutText must be made in
// the C twin as well.
TEST(ParseLayout, MatchesTheCompiler) {
    Result r = ParseText(kLayoutText);
    ASSERT_NE(nullptr, r.sk) << r.e.error << " at " << r.e.lineNum;
    EXPECT_CLASS(r, Leg, 0);
    EXPECT_MEMBER(r, Leg, c, 1);
    EXPECT_MEMBER(r, Leg, qty, 1);
    EXPECT_MEMBER(r, Leg, s, 1);

    EXPECT_CLASS(r, Order, 100);
    EXPECT_MEMBER(r, Order, id, 1);
    // For a STRING the element count includes the terminator, so name[20] reports 21 elements as
    // well as 21 bytes.
    EXPECT_MEMBER(r, Order, name, 21);
    EXPECT_MEMBER(r, Order, legs, 4);
    EXPECT_MEMBER(r, Order, side, 1);
    EXPECT_MEMBER(r, Order, px, 1);
    EXPECT_MEMBER(r, Order, flags, 3);
    // This name is not written in kLayoutText; the parser makes it from vals[<=5] by adding _Len
    // to the field's name.
    EXPECT_MEMBER(r, Order, vals_Len, 1);
    EXPECT_MEMBER(r, Order, vals, 5);
    EXPECT_MEMBER(r, Order, u, 1);
    EXPECT_MEMBER(r, Order, b, 1);
    // One decimal counts as a single element of 16 bytes, even though its C twin has to spell it
    // as an array of 16 chars.
    EXPECT_MEMBER(r, Order, amount, 1);
    EXPECT_MEMBER(r, Order, ll, 1);
    EXPECT_MEMBER(r, Order, sides, 2);
    EXPECT_MEMBER(r, Order, d, 1);
    EXPECT_MEMBER(r, Order, f, 1);
    EXPECT_MEMBER(r, Order, tail, 1);

    EXPECT_CLASS(r, Pair, 200);
    EXPECT_UNION_MEMBER(r, Pair, c);
    EXPECT_UNION_MEMBER(r, Pair, s);
    EXPECT_CLASS(r, Wide, 201);
    EXPECT_UNION_MEMBER(r, Wide, c);
    EXPECT_UNION_MEMBER(r, Wide, d);
    EXPECT_UNION_MEMBER(r, Wide, leg);

    EXPECT_CLASS(r, Holder, 300);
    EXPECT_MEMBER(r, Holder, tag, 1);
    EXPECT_MEMBER(r, Holder, pair, 1);
    EXPECT_MEMBER(r, Holder, wide, 2);

    // An enumeration is stored like an int, with size and alignment 4. Its identifier is 0 because
    // an ENUM line takes no number: the error cases below show that ENUM E 5 is refused.
    ObjPtr side = r.obj("Side");
    ASSERT_NE(nullptr, side);
    EXPECT_EQ(EnumType, side->Type);
    EXPECT_EQ(sizeof(int), side->ObjSize);
    EXPECT_EQ(4, side->Align);
    EXPECT_EQ(0, side->TypeID);
}

// Shows how a field records its type. FieldType keeps the name as written, so px says PRICE, while
// PType holds the primitive behind the alias, TypeDOUBLE. Fields whose type is a class or an
// enumeration have PType TypeNONE and Derived 1, and their type has to be looked up by name. A
// generated length field is told apart from a written ULONG by the type name @ULONG.
TEST(ParseLayout, FieldsKeepTheirTypeNamesAndKinds) {
    Result r = ParseText(kLayoutText);
    ASSERT_NE(nullptr, r.sk) << r.e.error;
    struct Expect {
        const char* field;
        const char* type;
        PrimitiveType ptype;
        short derived;
    } expect[] = {
        {"id", "INT", TypeINT, 0},         {"name", "STRING", TypeSTRING, 0}, {"legs", "Leg", TypeNONE, 1},
        {"side", "Side", TypeNONE, 1},     {"px", "PRICE", TypeDOUBLE, 0},   {"vals_Len", "@ULONG", TypeULONG, 0},
        {"vals", "LONG", TypeLONG, 0},     {"amount", "DEC18D4", TypeDECNUM, 0}, {"d", "DATE", TypeDATE, 0},
    };
    ObjPtr order = r.obj("Order");
    ASSERT_NE(nullptr, order);
    for (const Expect& x : expect) {
        FieldPtr f = Field(order, x.field);
        ASSERT_NE(nullptr, f) << x.field;
        EXPECT_STREQ(x.type, f->FieldType) << x.field;
        EXPECT_EQ(x.ptype, f->PType) << x.field;
        EXPECT_EQ(x.derived, f->Derived) << x.field;
    }
    // The length field comes right before its array.
    EXPECT_STREQ("vals_Len", order->Field[6].FieldName);
    // The two positions follow from the order in the text: id, name, legs, side, px and flags take
    // 0 to 5, so the generated length is 6 and the array 7.
    EXPECT_STREQ("vals", order->Field[7].FieldName);
    // In an enumeration the rows are fields whose FieldName is the quoted text and not the
    // identifier. The value of an enumerator is its position, which is why Offset is 0 for both
    // rows and carries no information.
    ObjPtr side = r.obj("Side");
    ASSERT_EQ(2u, side->NumFields);
    EXPECT_STREQ("Buy", side->Field[0].FieldName);
    EXPECT_STREQ("Sell", side->Field[1].FieldName);
    for (unsigned long i = 0; i < side->NumFields; ++i) {
        EXPECT_STREQ("INT", side->Field[i].FieldType);
        EXPECT_EQ(TypeINT, side->Field[i].PType);
        EXPECT_EQ(0u, side->Field[i].Offset);
        EXPECT_EQ(4u, side->Field[i].Len);
        EXPECT_EQ(1u, side->Field[i].NumElems);
    }
}

// For the fields of a bag, Offset holds the key identifier and not a byte position, and the fields
// are ordered by it: the text declares 30, 2, 17 and the table holds 2, 17, 30. Lengths work as in
// a struct, so text[9] is 10 bytes.
TEST(ParseLayout, BagFieldsSortByKeyAndBagAreaIsBytes) {
    Result r = ParseText(
        "BAG Extra 50\n  DOUBLE 30 price\n  INT 2 qty\n  STRING 17 text[9]\nENDBAG\n"
        "STRUCT WithBag 51\n  SHORT s\n  Extra extra[7]\n  CHAR c\nENDSTRUCT\n");
    ASSERT_NE(nullptr, r.sk) << r.e.error;
    ObjPtr bag = r.obj("Extra");
    ASSERT_NE(nullptr, bag);
    EXPECT_EQ(BagType, bag->Type);
    // A bag has size and alignment 1, so the number in brackets on a field of this type is its
    // room in bytes. extra[7] becomes one element of 7 bytes at offset 2, c follows at 9, and
    // WithBag is 10 bytes in all.
    EXPECT_EQ(1u, bag->ObjSize);
    EXPECT_EQ(1, bag->Align);
    ASSERT_EQ(3u, bag->NumFields);
    EXPECT_STREQ("qty", bag->Field[0].FieldName);
    EXPECT_EQ(2u, bag->Field[0].Offset);
    EXPECT_STREQ("text", bag->Field[1].FieldName);
    EXPECT_EQ(17u, bag->Field[1].Offset);
    EXPECT_EQ(10u, bag->Field[1].Len);
    EXPECT_STREQ("price", bag->Field[2].FieldName);
    FieldPtr f = Field(r.obj("WithBag"), "extra");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(2u, f->Offset);  // alignment 1, right after the SHORT
    EXPECT_EQ(7u, f->Len);
    EXPECT_EQ(1u, f->NumElems);
    EXPECT_EQ(10u, r.obj("WithBag")->ObjSize);
}

// Enumerators act as defines from their declaration on. IFDEF GREEN is therefore taken, and BLUE,
// the third row, has the value 2, so v[BLUE*2] has 4 elements. A STRUCT line without a number
// gives TypeID 0.
TEST(ParseLayout, ClassWithoutIdentifierAndEnumeratorsAsDefines) {
    Result r = ParseText(
        "ENUM Color\n RED \"Red\"\n GREEN \"Green\"\n BLUE\nENDENUM\n"
        "IFDEF GREEN\nSTRUCT S\n INT v[BLUE*2]\nENDSTRUCT\nENDIF\n");
    ASSERT_NE(nullptr, r.sk) << r.e.error;
    EXPECT_EQ(0, r.obj("S")->TypeID);
    EXPECT_EQ(4u, Field(r.obj("S"), "v")->NumElems);
    // An enumerator without a value is named by its identifier.
    EXPECT_STREQ("BLUE", r.obj("Color")->Field[2].FieldName);
}

// Field names are not compared: enumerations give several values one text, and any class may
// repeat a name.
TEST(ParseLayout, EnumeratorsSharingATextKeepEveryRowAndPosition) {
    Result r = ParseText(
        "ENUM Reason\n OK \"All right\"\n NOPRIV \"Action not permitted\"\n R1 \"reserved\"\n"
        " BADOLD \"Invalid old password\"\n NOTALLOWED \"Action not permitted\"\n R2 \"reserved\"\n"
        " R3 \"reserved\"\n LOCKED\n AGAIN \"LOCKED\"\n BARRED \"Action not permitted\"\nENDENUM\n"
        "STRUCT Sizes 1\n CHAR a[NOTALLOWED]\n CHAR b[R3]\n CHAR c[BARRED]\nENDSTRUCT\n");
    ASSERT_NE(nullptr, r.sk) << r.e.error << " at " << r.e.lineNum;
    // Rows 7 and 8 read the same for different reasons: LOCKED has no text and is named by its
    // identifier, while AGAIN carries the quoted text LOCKED. Both must stay, or BARRED would move
    // from position 9 to 8.
    const char* const rows[] = {"All right", "Action not permitted", "reserved", "Invalid old password",
                                "Action not permitted", "reserved", "reserved", "LOCKED", "LOCKED",
                                "Action not permitted"};
    ObjPtr reason = r.obj("Reason");
    ASSERT_NE(nullptr, reason);
    EXPECT_EQ(4u, reason->ObjSize);
    ASSERT_EQ(std::size(rows), reason->NumFields);
    for (unsigned long i = 0; i < reason->NumFields; ++i) {
        EXPECT_STREQ(rows[i], reason->Field[i].FieldName) << i;
        EXPECT_STREQ("INT", reason->Field[i].FieldType) << i;
        EXPECT_EQ(0u, reason->Field[i].Offset) << i;
        EXPECT_EQ(4u, reason->Field[i].Len) << i;
    }
    // Each identifier keeps its own row's position, whatever text the row shares.
    ObjPtr sizes = r.obj("Sizes");
    ASSERT_NE(nullptr, sizes);
    // The array lengths make the enumerator values visible. NOTALLOWED must be 4 and not 1, the
    // first row with its text; R3 must be 6 and not 2; BARRED must be 9 and not 1. A lookup by
    // text instead of by identifier would give the smaller numbers.
    EXPECT_EQ(4u, sizes->Field[0].NumElems);
    EXPECT_EQ(6u, sizes->Field[1].NumElems);
    EXPECT_EQ(9u, sizes->Field[2].NumElems);
}

TEST(ParseLayout, RepeatedFieldNamesInStructsUnionsAndBags) {
    struct Want {
        const char* name;
        const char* type;
        unsigned long offset, len;
    };
    struct Case {
        const char* text;
        const char* cls;
        unsigned long size;
        std::vector<Want> fields;
    } cases[] = {
        {"STRUCT A 1\n INT x\n DOUBLE x\n SHORT y\n CHAR x\nENDSTRUCT", "A", 24,
         {{"x", "INT", 0, 4}, {"x", "DOUBLE", 8, 8}, {"y", "SHORT", 16, 2}, {"x", "CHAR", 18, 1}}},
        {"UNION U D 1\n INT x\n DOUBLE x\nENDUNION", "U", 16, {{"x", "INT", 8, 4}, {"x", "DOUBLE", 8, 8}}},
        // a bag's fields sort by key identifier, names aside
        {"BAG B 1\n SHORT 7 x\n INT 2 x\nENDBAG", "B", 1, {{"x", "INT", 2, 4}, {"x", "SHORT", 7, 2}}},
        // a length field beside a field of its name
        {"STRUCT V 1\n INT n_Len\n INT n[<=3]\nENDSTRUCT", "V", 32,
         {{"n_Len", "INT", 0, 4}, {"n_Len", "@ULONG", 8, 8}, {"n", "INT", 16, 12}}},
    };
    // Fields are compared by index, because the Field helper would find just the first x. Offsets
    // follow the usual layout despite the repeated names: in A the fields start at 0, 8, 16 and
    // 18, and padding brings the size from 19 to 24. In V the written n_Len takes 0 to 4, the
    // generated one needs 8-byte alignment and starts at 8, and n starts at 16, which gives 28
    // rounded up to 32.
    for (const Case& c : cases) {
        Result r = ParseText(c.text);
        ASSERT_NE(nullptr, r.sk) << c.text << ": " << r.e.error;
        ObjPtr o = r.obj(c.cls);
        ASSERT_NE(nullptr, o) << c.text;
        EXPECT_EQ(c.size, o->ObjSize) << c.text;
        ASSERT_EQ(c.fields.size(), o->NumFields) << c.text;
        for (size_t i = 0; i < c.fields.size(); ++i) {
            EXPECT_STREQ(c.fields[i].name, o->Field[i].FieldName) << c.text << " field " << i;
            EXPECT_STREQ(c.fields[i].type, o->Field[i].FieldType) << c.text << " field " << i;
            EXPECT_EQ(c.fields[i].offset, o->Field[i].Offset) << c.text << " field " << i;
            EXPECT_EQ(c.fields[i].len, o->Field[i].Len) << c.text << " field " << i;
        }
    }
}

// A key path names the first field of a name, at every level of the path.
TEST(ParseKey, PathNamesTheFirstOfRepeatedFieldNames) {
    Result r = ParseText(
        "STRUCT In\n SHORT a\n INT a\nENDSTRUCT\n"
        "STRUCT Out 3\n CHAR c\n In i\n DOUBLE i\nENDSTRUCT\n"
        "KEY Out k 1 KEYUNIQUE\n i.a KEYTYPE(SHORT,KEYA)\n c KEYTYPE(CHAR,KEYA)\nENDKEY\n");
    ASSERT_NE(nullptr, r.sk) << r.e.error << " at " << r.e.lineNum;
    ObjPtr out = r.obj("Out");
    ASSERT_EQ(1u, out->NumKeys);
    ASSERT_EQ(2u, out->Keys[0].NumSegs);
    // The primitive type sits above bit 16 of the segment type. SHORT is expected since i.a goes
    // to the first i, which is an In, and to the first a in it. Choosing the second a would give
    // INT at offset 8, and the second i is a DOUBLE that has no fields to enter.
    EXPECT_EQ(static_cast<unsigned long>(TypeSHORT) << 16, out->Keys[0].Segs[0].Type);
    EXPECT_EQ(4u, out->Keys[0].Segs[0].Offset);  // In (alignment 4) after the CHAR, its first a
    EXPECT_EQ(2u, out->Keys[0].Segs[0].Len);
}

// ---- keys ----

const char* const kKeyClasses = R"(
ENUM Kind
  A "A"
  B "B"
ENDENUM
STRUCT Inner
  SHORT  s
  INT    n[3]
ENDSTRUCT
BAG Bg 9
  INT 1 x
ENDBAG
STRUCT Rec 10
  INT    i
  STRING t[20]
  LONG   arr[3]
  Inner  in[2]
  Inner  one
  Kind   kind
  Bg     bag[8]
  ULONG  ul
ENDSTRUCT
UNION Un d 11
  INT i
  DOUBLE x
ENDUNION
STRUCT NoId
  INT i
ENDSTRUCT
)";

// The C twins of Inner and Rec, from which the key test takes its offsets. InnerC has alignment 4
// and size 16, so one step in the array in adds 16 bytes. The bag field is 8 plain bytes with no
// alignment of its own.
struct InnerC {
    short s;
    int n[3];
};
struct RecC {
    int i;
    char t[21];
    long arr[3];
    InnerC in[2];
    InnerC one;
    int kind;
    char bag[8];
    unsigned long ul;
};

// Checks that a path in a KEY block becomes a flat offset from the start of the class, whatever
// arrays and nested classes it crosses. The keys are appended after the classes because a KEY line
// needs a class that is already declared.
TEST(ParseKey, SegmentsResolveToOffsetsTypesAndOrder) {
    Result r = ParseText(std::string(kKeyClasses) + R"(
KEY Rec primary 1 KEYUNIQUE
  i          KEYTYPE(INT,KEYA)
  t          KEYTYPE(STRING,KEYD)
  t[4]       KEYTYPE(CHAR,KEYA)
  arr[2]     KEYTYPE(LONG,KEYA)
  in[1].n[2] KEYTYPE(INT,KEYD)
  one.s      KEYTYPE(SHORT,KEYA)
  kind       KEYTYPE(INT,KEYA)
ENDKEY
KEY Rec bytype 2 KEYDUPLIC
  i    KEYTYPE(LONG,KEYA)
  i    KEYTYPE(ULONG,KEYA)
  i    KEYTYPE(UINT,KEYA)
  arr[0] KEYTYPE(ULONG,KEYA)
ENDKEY
KEY Un u 1 KEYUNIQUE
  x KEYTYPE(DOUBLE,KEYA)
ENDKEY
)");
    ASSERT_NE(nullptr, r.sk) << r.e.error << " line " << r.e.lineNum;
    ObjPtr rec = r.obj("Rec");
    ASSERT_EQ(2u, rec->NumKeys);
    KeyPtr k = &rec->Keys[0];
    EXPECT_EQ(1u, k->KeyID);
    EXPECT_STREQ("primary", k->KeyName);
    // The key's Type is 1 for KEYUNIQUE and 0 for KEYDUPLIC, as the second key shows further down.
    EXPECT_EQ(1u, k->Type);
    // What each segment should hold, in the order of the key's lines. For in[1].n[2] the offset is
    // 56 for in, 16 for one InnerC, 4 for n and 8 for two ints, which makes 84. t[4] picks one
    // character of a STRING, so its type is CHAR and its length 1.
    struct Seg {
        PrimitiveType t;
        bool desc;
        size_t off, len;
    } want[] = {
        {TypeINT, false, offsetof(RecC, i), sizeof(int)},
        {TypeSTRING, true, offsetof(RecC, t), sizeof(RecC::t)},
        {TypeCHAR, false, offsetof(RecC, t) + 4, 1},
        {TypeLONG, false, offsetof(RecC, arr) + 2 * sizeof(long), sizeof(long)},
        {TypeINT, true, offsetof(RecC, in) + sizeof(InnerC) + offsetof(InnerC, n) + 2 * sizeof(int), sizeof(int)},
        {TypeSHORT, false, offsetof(RecC, one) + offsetof(InnerC, s), sizeof(short)},
        {TypeINT, false, offsetof(RecC, kind), sizeof(int)},
    };
    ASSERT_EQ(std::size(want), k->NumSegs);
    unsigned long total = 0;
    for (size_t i = 0; i < std::size(want); ++i) {
        // A segment type is the primitive type shifted left by 16, plus 16 when the order is KEYD.
        // KEYA adds nothing.
        EXPECT_EQ((static_cast<unsigned long>(want[i].t) << 16) + (want[i].desc ? 16 : 0), k->Segs[i].Type) << i;
        EXPECT_EQ(want[i].off, k->Segs[i].Offset) << i;
        EXPECT_EQ(want[i].len, k->Segs[i].Len) << i;
        total += want[i].len;
    }
    // KeySize is the sum of the segment lengths without padding: 4 + 21 + 1 + 8 + 4 + 2 + 4 = 44.
    EXPECT_EQ(total, k->KeySize);
    KeyPtr k2 = &rec->Keys[1];
    EXPECT_EQ(0u, k2->Type);
    ASSERT_EQ(4u, k2->NumSegs);
    // KEYTYPE may name another integer type than the field's, and the segment still records the
    // field's own. An INT field accepts LONG, ULONG and UINT, and a LONG field accepts ULONG. The
    // error cases mark the bounds: SHORT on an INT field and LONG on a ULONG field are refused.
    for (unsigned long i = 0; i < 3; ++i) EXPECT_EQ(static_cast<unsigned long>(TypeINT) << 16, k2->Segs[i].Type);
    EXPECT_EQ(static_cast<unsigned long>(TypeLONG) << 16, k2->Segs[3].Type);
    ObjPtr un = r.obj("Un");
    ASSERT_EQ(1u, un->NumKeys);
    // Union members start after the room for the discriminant, so a key on x starts at 8.
    EXPECT_EQ(8u, un->Keys[0].Segs[0].Offset);
}

// ---- error reports ----

struct ErrorCase {
    std::string text;
    std::string message;
    int line;
};

// gtest uses this to print a failing case, so the report shows the message instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.message; }

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

// A failed parse returns null and leaves the report filled in. Text in memory has no file name, so
// the report gives <memory> in its place.
TEST_P(ParseErrors, ReportsMessageAndLine) {
    const ErrorCase& c = GetParam();
    Result r = ParseText(c.text);
    EXPECT_EQ(nullptr, r.sk);
    EXPECT_STREQ(c.message.c_str(), r.e.error);
    EXPECT_STREQ("<memory>", r.e.fileName);
    EXPECT_EQ(c.line, r.e.lineNum);
}

INSTANTIATE_TEST_SUITE_P(
    Statements, ParseErrors,
    ::testing::Values(
        ErrorCase{"FOO", "Bad token: FOO", 1}, ErrorCase{"\n\n  struct A 1", "Bad token: struct", 3},
        ErrorCase{"ELSE", "Bad token: ELSE", 1}, ErrorCase{"ENDIF", "Bad token: ENDIF", 1},
        ErrorCase{"#endif", "Bad token: #endif", 1}, ErrorCase{"ENDSTRUCT", "Bad token: ENDSTRUCT", 1},
        ErrorCase{"DEFINE 1A 2", "Bad identifier: 1A", 1}, ErrorCase{"DEFINE", "Bad identifier: an empty string", 1},
        ErrorCase{"DEFINE A 1\nDEFINE A 2", "define A already defined with a different value", 2},
        ErrorCase{"INCLUDE foo", "Bad string: foo", 1},
        ErrorCase{"INCLUDE \"/nonexistent/dir/x.ddl\"", "Unable to open the file /nonexistent/dir/x.ddl", 1},
        ErrorCase{"INCLUDE \"x\" y", "garbage at end of line: y", 1},
        ErrorCase{"ALIAS PRICE DOUBLE extra words", "garbage at end of line: extra words", 1},
        ErrorCase{"ALIAS INT SHORT", "alias INT already defined with a different value", 1},
        ErrorCase{"ALIAS P DOUBLE\nALIAS P INT", "alias P already defined with a different value", 2},
        ErrorCase{"ALIAS P NOPE", "Bad value NOPE in ALIAS", 1},
        ErrorCase{"ALIAS P STRING", "STRING not allowed in ALIAS definition", 1},
        ErrorCase{"ALIAS 9P INT", "Bad identifier: 9P", 1},
        ErrorCase{"STRUCT A 1\n INT x\nENDSTRUCT\nALIAS A INT", "type A already exist in new skeleton", 4},
        ErrorCase{"PROC\nfoo bar", "Unexpected EOF inside PROC", 3},
        ErrorCase{"DOC x\n", "Unexpected EOF inside DOC", 2},
        ErrorCase{"DOC\nENDDOC x", "garbage at end of line: x", 2},
        ErrorCase{"IFDEF X\n", "Missing final ELSE or ENDIF", 2},
        ErrorCase{"IFDEF X\nELSE\n", "Missing final ENDIF", 3},
        ErrorCase{"#ifndef X\n#else\n", "Missing final ENDIF", 3},
        ErrorCase{"IFDEF X\nENDIF 1x", "Bad identifier 1x", 2},
        ErrorCase{"IFDEF X\nENDIF a b", "garbage at end of line: b", 2},
        ErrorCase{"IFDEF X\nELSE y\nENDIF", "garbage at end of line: y", 2},
        ErrorCase{"IFDEF X Y\nENDIF", "garbage at end of line: Y", 1},
        ErrorCase{"#ifdef X\nENDIF\n", "Missing final ELSE or ENDIF", 3},  // one family does not close the other
        // in a section not taken only IFDEF and IFNDEF open a level: the inner #endif closes the outer
        ErrorCase{"#ifdef X\n#ifdef Y\n#endif\nBOGUS\n#endif", "Bad token: BOGUS", 4},
        ErrorCase{"IFDEF X\nIFDEF Y\nENDIF\nBOGUS\nENDIF\nBOGUS2", "Bad token: BOGUS2", 6},
        ErrorCase{"#ifdef X\n#endif 1x", "Bad identifier 1x", 2},
        ErrorCase{"IFNDEF X\nBOGUS\nENDIF", "Bad token: BOGUS", 2},
        ErrorCase{"DEFINE X\nIFDEF X\nELSE\nENDIF\nBOGUS", "Bad token: BOGUS", 5},
        ErrorCase{std::string(1023, 'x'), "Line too long", 1},
        ErrorCase{"PROC\n" + std::string(1023, 'x') + "\nENDPROC", "Line too long", 2},
        ErrorCase{"IFDEF NOPE\n" + std::string(1023, 'x') + "\nENDIF", "Line too long", 2},
        // "Bad token: " and the token together at most 255 characters, else "???" stands for it
        ErrorCase{"Bad" + std::string(242, 'x'), "Bad token: ???", 1},
        ErrorCase{"Bad" + std::string(241, 'x'), "Bad token: Bad" + std::string(241, 'x'), 1}));

INSTANTIATE_TEST_SUITE_P(
    Classes, ParseErrors,
    ::testing::Values(
        ErrorCase{"ENUM E\nA 1\nENDENUM", "Expected string value instead of 1", 2},
        // a resolved token is replaced once: R gives Q, which is not looked up again
        ErrorCase{"DEFINE Q \"q\"\nDEFINE R Q\nENUM E\nA R\nENDENUM", "Expected string value instead of Q", 4},
        ErrorCase{"ENUM E\n", "Unexpected EOF inside ENUM", 2},
        ErrorCase{"ENUM E 5\n", "garbage at end of line: 5", 1},
        ErrorCase{"STRUCT A 1\n INT x\n", "Unexpected EOF inside STRUCT", 3},
        ErrorCase{"UNION U D 1\n INT x\n", "Unexpected EOF inside UNION", 3},
        ErrorCase{"BAG B 1\n", "Unexpected EOF inside BAG", 2},
        ErrorCase{"STRUCT A 1\nENDSTRUCT", "No fields found", 2},
        ErrorCase{"STRUCT A 1\n INT x\nENDSTRUCT more", "garbage at end of line: more", 3},
        ErrorCase{"STRUCT A x y", "garbage at end of line: y", 1},
        ErrorCase{"STRUCT 1A 1", "Bad identifier: 1A", 1},
        ErrorCase{"UNION U 1", "Bad identifier: 1", 1},
        ErrorCase{"STRUCT A NOPE\n INT x\nENDSTRUCT", "Expected a number instead of NOPE", 1},
        ErrorCase{"STRUCT A 1.5\n INT x\nENDSTRUCT", "Expected a number instead of 1.5", 1},
        ErrorCase{"STRUCT A 4294967296\n INT x\nENDSTRUCT", "Expected a number instead of 4294967296", 1},
        ErrorCase{"STRUCT INT 1", "INT already defined as ALIAS", 1},
        ErrorCase{"ALIAS Q INT\nSTRUCT Q 1", "Q already defined as ALIAS", 2},
        ErrorCase{"STRUCT DEC5D2 1", "DEC5D2 already defined as ALIAS", 1},
        ErrorCase{"STRUCT A 1\n NOPE x\nENDSTRUCT", "type NOPE does not exist", 2},
        ErrorCase{"STRUCT A 1\n 9X x\nENDSTRUCT", "Bad identifier: 9X", 2},
        ErrorCase{"STRUCT A 1\n INT x y\nENDSTRUCT", "garbage at end of line: y", 2},
        ErrorCase{"STRUCT A 1\n STRING s\nENDSTRUCT", "STRING s without []", 2},
        ErrorCase{"STRUCT A 1\n INT x[\nENDSTRUCT", "Wrong field name x[", 2},
        ErrorCase{"STRUCT A 1\n INT x[2][3]\nENDSTRUCT", "Wrong field name x[2][3]", 2},
        ErrorCase{"STRUCT A 1\n INT [2]\nENDSTRUCT", "Wrong field name [2]", 2},
        ErrorCase{"STRUCT A 1\n INT x[2]y\nENDSTRUCT", "Wrong field name x[2]y", 2},
        ErrorCase{"STRUCT A 1\n INT x[0]\nENDSTRUCT", "Array length must be positive instead of 0", 2},
        ErrorCase{"STRUCT A 1\n INT x[2-3]\nENDSTRUCT", "Array length must be positive instead of 2-3", 2},
        ErrorCase{"STRUCT A 1\n INT x[Q]\nENDSTRUCT", "Expected a number instead of Q", 2},
        ErrorCase{"STRUCT A 1\n INT x[1/0]\nENDSTRUCT", "Expected a number instead of 1/0", 2},
        ErrorCase{"UNION U D 1\n INT x[<=3]\nENDUNION",
                  "Var length <= indicator only allowed inside a STRUCT", 2},
        ErrorCase{"STRUCT A 1\n STRING s[<=3]\nENDSTRUCT", "STRING s with a var length <= indicator", 2},
        ErrorCase{"BAG B 1\n INT 0 x\nENDBAG", "BAG field keyID must be in range 1..30000", 2},
        ErrorCase{"BAG B 1\n INT 30001 x\nENDBAG", "BAG field keyID must be in range 1..30000", 2},
        ErrorCase{"BAG B 1\n INT 5 x\n INT 5 y\nENDBAG", "BAG field index 5 already exists", 3},
        ErrorCase{"BAG B 1\n INT k x\nENDBAG", "Expected a number instead of k", 2},
        ErrorCase{"BAG B 1\n INT\nENDBAG", "Expected a number instead of an empty string", 2},
        ErrorCase{"BAG B 1\n INT 1 x[<=2]\nENDBAG", "Var length <= indicator only allowed inside a STRUCT", 2},
        ErrorCase{"BAG B 1\n INT 1 x\nENDBAG\nSTRUCT A 2\n B b[6]\nENDSTRUCT",
                  "BAG field size must be in the range 7..30000 bytes", 5},
        ErrorCase{"BAG B 1\n INT 1 x\nENDBAG\nSTRUCT A 2\n B b\nENDSTRUCT",
                  "BAG field size must be in the range 7..30000 bytes", 5},
        ErrorCase{"BAG B 1\n INT 1 x\nENDBAG\nSTRUCT A 2\n B b[<=8]\nENDSTRUCT",
                  "BAG field b with a var length <= indicator", 5},
        ErrorCase{"STRUCT A 1\n INT x\nENDSTRUCT\nSTRUCT C 1\n INT y\nENDSTRUCT",
                  "AddObj2SkeletonExt failed: TypeID 1 held by both A and C", 6},
        // a path names the first field of a name: the second is never reached
        ErrorCase{"STRUCT A 1\n INT x\n DOUBLE x\nENDSTRUCT\nKEY A k 1 KEYUNIQUE\n x KEYTYPE(DOUBLE,KEYA)\nENDKEY",
                  "Wrong segment type in KEYTYPE: INT expected", 6},
        ErrorCase{"STRUCT In\n INT a\nENDSTRUCT\nSTRUCT A 1\n In i\n INT i\nENDSTRUCT\n"
                  "KEY A k 1 KEYUNIQUE\n i KEYTYPE(INT,KEYA)\nENDKEY",
                  "Segment i is not a primitive type", 9},
        ErrorCase{"STRUCT A 1\n INT x\nENDSTRUCT\nSTRUCT A 2\n", "type A already exist in new skeleton", 4},
        ErrorCase{"STRUCT A 1\n CHAR x[2147483647]\n CHAR y[2147483647]\n CHAR z[2147483647]\nENDSTRUCT",
                  "Class A too large", 5},
        ErrorCase{"STRUCT A 1\n LONG x[2147483647]\nENDSTRUCT", "Class A too large", 2}));

const std::string kKeyBase = std::string(kKeyClasses);
ErrorCase KeyCase(const std::string& lines, const std::string& message, int extraLine) {
    int baseLines = 0;
    for (char c : kKeyBase) baseLines += c == '\n';
    return ErrorCase{kKeyBase + lines, message, baseLines + extraLine};
}

// The path cases run on Rec. Indexes count from 0: arr has 3 elements, so arr[3] is refused, and
// arr[-1] gets the same message. t[20] has 21 characters with its terminator, so 21 is the first
// index refused. An enumeration such as kind may be a segment of type INT, but it counts as
// primitive when a dot follows.
INSTANTIATE_TEST_SUITE_P(
    Keys, ParseErrors,
    ::testing::Values(
        KeyCase("KEY Rec k 1 KEYWHAT", "Expected KEYUNIQUE or KEYDUPLIC instead of KEYWHAT", 1),
        KeyCase("KEY Rec k x KEYUNIQUE", "Expected a number instead of x", 1),
        KeyCase("KEY Rec k 1 KEYUNIQUE z", "garbage at end of line: z", 1),
        KeyCase("KEY Zz k 1 KEYUNIQUE", "type Zz does not exist", 1),
        KeyCase("KEY Kind k 1 KEYUNIQUE", "You can define a key only on STRUCT or UNION", 1),
        KeyCase("KEY Bg k 1 KEYUNIQUE", "You can define a key only on STRUCT or UNION", 1),
        KeyCase("KEY NoId k 1 KEYUNIQUE", "it's not allowed to define a key on classes without a TypeID", 1),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n i KEYTYPE(INT,KEYA)\nENDKEY\nKEY Rec j 1 KEYUNIQUE",
                "key with id 1 already defined", 4),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n i KEYTYPE(INT,KEYA)\nENDKEY\nKEY Rec k 2 KEYUNIQUE",
                "key with name k already defined", 4),
        KeyCase("KEY Rec k 1 KEYUNIQUE\nENDKEY", "No segments found", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n i KEYTYPE(INT,KEYA)\n", "Unexpected EOF inside KEY", 3),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n i KEYTYPE(INT,KEYA)\nENDKEY x", "garbage at end of line: x", 3),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n i INT\nENDKEY", "Segment INT is not of type KEYTYPE(*,*)", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n i KEYTYPE(INT)\nENDKEY", "Segment KEYTYPE(INT) is not of type KEYTYPE(*,*)", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n i\nENDKEY", "Segment an empty string is not of type KEYTYPE(*,*)", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n i KEYTYPE(INT,KEYA) x\nENDKEY", "garbage at end of line: x", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n i KEYTYPE(INT,KEYX)\nENDKEY", "Bad key ordering KEYX in KEYTYPE", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n i KEYTYPE(SHORT,KEYA)\nENDKEY", "Wrong segment type in KEYTYPE: INT expected", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n ul KEYTYPE(LONG,KEYA)\nENDKEY", "Wrong segment type in KEYTYPE: ULONG expected", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n 1i KEYTYPE(INT,KEYA)\nENDKEY", "Segment name 1i is not a good identifier", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n zz KEYTYPE(INT,KEYA)\nENDKEY", "field zz does not exist", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n i.x KEYTYPE(INT,KEYA)\nENDKEY", "Illegal dot notation for primitive types", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n kind.x KEYTYPE(INT,KEYA)\nENDKEY", "Illegal dot notation for primitive types", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n arr KEYTYPE(LONG,KEYA)\nENDKEY", "Missing [] in segment name arr", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n in[0].n KEYTYPE(INT,KEYA)\nENDKEY", "Missing [] in segment name in[0].n", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n i[0] KEYTYPE(INT,KEYA)\nENDKEY", "i is not a vector", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n one[0].s KEYTYPE(SHORT,KEYA)\nENDKEY", "one is not a vector", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n arr[1 KEYTYPE(LONG,KEYA)\nENDKEY", "Missing final ]", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n arr[3] KEYTYPE(LONG,KEYA)\nENDKEY", "Number 3 is too big", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n arr[-1] KEYTYPE(LONG,KEYA)\nENDKEY", "Number -1 is too big", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n t[21] KEYTYPE(CHAR,KEYA)\nENDKEY", "Number 21 is too big", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n arr[x] KEYTYPE(LONG,KEYA)\nENDKEY", "Expected a number instead of x", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n arr[1]x KEYTYPE(LONG,KEYA)\nENDKEY", "Garbage at the end of segment name: x", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n one KEYTYPE(INT,KEYA)\nENDKEY", "Segment one is not a primitive type", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n in[0] KEYTYPE(INT,KEYA)\nENDKEY", "Component of vector in is not a primitive type", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n in[0]s KEYTYPE(INT,KEYA)\nENDKEY", "Component of vector in is not a primitive type", 2),
        KeyCase("KEY Rec k 1 KEYUNIQUE\n bag KEYTYPE(INT,KEYA)\nENDKEY", "Keys not allowed on BAG field", 2)));

TEST(ParseErrorsMore, TooManyFields) {
    std::string text = "STRUCT Big 1\n";
    for (int i = 0; i < 1024; ++i) text += " CHAR f" + std::to_string(i) + "\n";
    text += "ENDSTRUCT\n";
    Result r = ParseText(text);
    EXPECT_EQ(nullptr, r.sk);
    EXPECT_STREQ("Too much fields", r.e.error);
    EXPECT_EQ(1025, r.e.lineNum);
    // 1023 fields, a length field among them, are accepted.
    std::string ok = "STRUCT Big 1\n CHAR v[<=2]\n";
    // v[<=2] adds two fields, v_Len and v, so 1021 more reach exactly 1023. One more would be over
    // the limit, because generated length fields count as well.
    for (int i = 0; i < 1021; ++i) ok += " CHAR f" + std::to_string(i) + "\n";
    ok += "ENDSTRUCT\n";
    Result r2 = ParseText(ok);
    ASSERT_NE(nullptr, r2.sk) << r2.e.error;
    EXPECT_EQ(1023u, r2.obj("Big")->NumFields);
}

// Checks names and alignments against a dictionary passed in. Alignment of an old class is worked
// out from its fields: Empty has none, and Dangling holds a field of class Missing, which the
// dictionary lacks, so the message names Missing and not Dangling. Four times 2^62 is 2^64, which
// would wrap to 0 in 64 bits and make the class look small.
TEST(ParseErrorsMore, OldSkeletonClashesAndAlignment) {
    using namespace qvtest;
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"STRUCT Old 1\n INT x\nENDSTRUCT", "type Old already exist in old skeleton"},
        {"ALIAS Old INT", "type Old already exist in old skeleton"},
        {"KEY Old k 1 KEYUNIQUE\n a KEYTYPE(INT,KEYA)\nENDKEY", "it's not allowed to define a key on old skeleton"},
        {"STRUCT N 2\n Empty e\nENDSTRUCT", "Unable to compute align for Empty"},
        {"STRUCT N 2\n Dangling e\nENDSTRUCT", "Unable to compute align for Missing"},
        // a length past the host's size arithmetic is refused, not wrapped
        {"STRUCT N 2\n Huge h[4]\nENDSTRUCT", "Class N too large"},
    };
    for (const Case& c : cases) {
        SkeletonPtr org = BuildDictionary({
            ClassSpec{StructType, 900, "Old", 8, {Prim("a", TypeINT, 0), Prim("b", TypeINT, 4)}},
            ClassSpec{StructType, 901, "Empty", 8, {}},
            ClassSpec{StructType, 902, "Dangling", 8, {Sub("m", "Missing", 0, 8)}},
            ClassSpec{StructType, 903, "Huge", 1UL << 62, {Prim("a", TypeINT, 0)}},
        });
        Result r = ParseText(c.text, org);
        EXPECT_EQ(nullptr, r.sk) << c.text;
        EXPECT_EQ(c.message, r.e.error) << c.text;
        // The failed parse has not taken over org: it still has its four classes, and the test has
        // to destroy it itself. Each case builds a new one.
        EXPECT_EQ(4u, org->NumObjs) << "the caller's dictionary stays as it was";
        _SKDestroySkeleton(org);
    }
}

// ---- statements that succeed ----

TEST(Parse, EmptyTextsGiveAnEmptyDictionaryOrTheOriginal) {
    // A text without statements is a success and not an error: the dictionary exists with no
    // classes, and the message is empty.
    for (const char* text : {"", "; only a comment\n", "\n\n   \t\n"}) {
        Result r = ParseText(text);
        ASSERT_NE(nullptr, r.sk) << text;
        EXPECT_EQ(0u, r.sk->NumObjs);
        EXPECT_STREQ("", r.e.error);
        EXPECT_STREQ("<memory>", r.e.fileName);
    }
    EXPECT_EQ(1, ParseText("").e.lineNum);
    EXPECT_EQ(4, ParseText("\n\n   \t\n").e.lineNum);

    SkeletonPtr org = qvtest::BuildDictionary({qvtest::ClassSpec{StructType, 7, "Kept", 4, {qvtest::Prim("a", TypeINT, 0)}}});
    ParseErrorRec e{};
    char text[] = "; nothing";
    SkeletonPtr r = SKParseD(text, 1, nullptr, org, &e);
    // With an original given, the parser returns that same dictionary, even when the text adds
    // nothing. r and org are one object here, so it is destroyed once.
    EXPECT_EQ(org, r);
    EXPECT_EQ(1u, r->NumObjs);
    _SKDestroySkeleton(r);
}

TEST(Parse, LineEndsAndLineNumbers) {
    // LF, CR, CR LF and LF CR each end one line.
    Result r = ParseText("DEFINE A 1\r\nDEFINE B 2\n\rDEFINE C 3\rDEFINE D 4\nBAD");
    EXPECT_STREQ("Bad token: BAD", r.e.error);
    EXPECT_EQ(5, r.e.lineNum);
    Result ok = ParseText("DEFINE A 1\r\n\r\n");
    EXPECT_EQ(3, ok.e.lineNum);  // two lines, then the end
}

// Three ways for the rest of a line to be dropped without a garbage error: after a semicolon
// outside quotes, after the closing quote of an enumerator's text, and from A( on the STRUCT line.
// The semicolon in "a;b" stays because it is inside quotes, and the TypeID before A( is still read
// as 1.
TEST(Parse, CommentsQuotesAndTheCutMark) {
    Result r = ParseText(
        "ENUM E ; a comment\n"
        "  X \"a;b\" dropped after the closing quote\n"
        "  Y \"c\" ; comment\n"
        "ENDENUM\n"
        "STRUCT S 1 A(ignored to the end\n"
        "  INT\tv ;\n"
        "ENDSTRUCT\n");
    ASSERT_NE(nullptr, r.sk) << r.e.error << " line " << r.e.lineNum;
    ObjPtr e = r.obj("E");
    ASSERT_EQ(2u, e->NumFields);
    EXPECT_STREQ("a;b", e->Field[0].FieldName);
    EXPECT_STREQ("c", e->Field[1].FieldName);
    EXPECT_EQ(1, r.obj("S")->TypeID);
}

// Repeating a DEFINE or an ALIAS is accepted as long as the value is the same, which is why N may
// be defined twice and INT may be an alias of INT. The bodies of PROC and DOC are skipped without
// being parsed, so the IFDEF inside DOC opens no section and needs no ENDIF.
TEST(Parse, DefinesAliasesProcAndDoc) {
    Result r = ParseText(
        "DEFINE F(x) ( anything at all ]]\n"
        "#define N 3\n"
        "DEFINE N 3\n"
        "DEFINE EMPTY\n"
        "DEFINE TEXT \"quoted; value\"\n"
        "DEFINE ID 40+N\n"
        "ALIAS INT INT\n"
        "ALIAS QTY LONG\n"
        "ALIAS QTY2 QTY\n"
        "ALIAS AMT DEC10D\n"
        "PROC whatever ( [\n"
        "  BOGUS lines here\n"
        "ENDPROC\n"
        "DOC\n"
        "  IFDEF unbalanced\n"
        "ENDDOC\n"
        "IFDEF EMPTY\n"
        "STRUCT S ID\n"
        "  QTY2 q[N]\n"
        "  AMT a\n"
        "ENDSTRUCT\n"
        "ENDIF\n");
    ASSERT_NE(nullptr, r.sk) << r.e.error << " line " << r.e.lineNum;
    ObjPtr s = r.obj("S");
    ASSERT_NE(nullptr, s);
    // ID is defined as 40+N and N as 3, so the identifier is worked out as 43.
    EXPECT_EQ(43, s->TypeID);
    EXPECT_EQ(TypeLONG, s->Field[0].PType);
    // The chain QTY2 to QTY to LONG is followed for PType, while FieldType keeps the name the
    // field was written with.
    EXPECT_STREQ("QTY2", s->Field[0].FieldType);
    EXPECT_EQ(3u, s->Field[0].NumElems);
    EXPECT_EQ(TypeDECNUM, s->Field[1].PType);
    // Three LONGs take 24 bytes and the decimal 16, which makes 40.
    EXPECT_EQ(40u, s->ObjSize);
}

// A define can replace a whole token or be a name inside an expression. The name of 70 characters
// works in the first way, so x[name] becomes x[5], and IFDEF sees it too. In name+1 it is not
// known as a number, and the message shows the expression as it was written.
TEST(Parse, DefinesBeyondTheSymbolLimitsStayDefinedButAreNoNumbers) {
    const std::string longName(70, 'L');
    Result r = ParseText("DEFINE " + longName + " 5\nIFDEF " + longName + "\nSTRUCT A 1\n INT x[" + longName +
                         "]\nENDSTRUCT\nENDIF\n");
    ASSERT_NE(nullptr, r.sk) << r.e.error;
    EXPECT_EQ(5u, r.obj("A")->Field[0].NumElems);  // a whole DEFINE name is replaced by its text
    Result e = ParseText("DEFINE " + longName + " 5\nSTRUCT A 1\n INT x[" + longName + "+1]\nENDSTRUCT\n");
    EXPECT_EQ("Expected a number instead of " + longName + "+1", std::string(e.e.error));
}

TEST(Parse, LongChainOfDefinitions) {
    // Each value is the previous name plus one: the last one is substituted through the whole chain.
    std::string text = "DEFINE C0 1\n";
    // Each line gives a name the previous name as its value, for example DEFINE C7 C6, so all 1000
    // names stand for 1. TOP is then (C999)+2 = 3, found only if the whole chain is followed.
    for (int i = 1; i < 1000; ++i) text += "DEFINE C" + std::to_string(i) + " C" + std::to_string(i - 1) + "\n";
    text += "DEFINE TOP (C999)+2\nSTRUCT A 1\n INT x[TOP]\nENDSTRUCT\n";
    Result r = ParseText(text);
    ASSERT_NE(nullptr, r.sk) << r.e.error;
    EXPECT_EQ(3u, r.obj("A")->Field[0].NumElems);
}

// The BOGUS lines and the stray ENDSTRUCT stand in sections that must be skipped; reading one of
// them as a statement would fail the parse. The ELSE after NESTED belongs to the inner IFDEF, so A
// is declared by the outer ELSE, which is taken since OFF is not defined. One identifier after
// ENDIF is allowed as a label.
TEST(Parse, ConditionalSections) {
    Result r = ParseText(
        "DEFINE ON\n"
        "IFDEF OFF\n"
        "  anything at all, even ENDSTRUCT\n"
        "  IFDEF NESTED\n"
        "  ELSE\n"
        "  ENDIF\n"
        "ELSE\n"
        "  STRUCT A 1\n   INT a\n  ENDSTRUCT\n"
        "ENDIF label\n"
        "IFNDEF ON\n"
        "  BOGUS\n"
        "ENDIF\n"
        "#ifdef ON\n"
        "  #ifndef OFF\n"
        "    STRUCT B 2\n     INT b\n    ENDSTRUCT\n"
        "  #else\n"
        "    BOGUS\n"
        "  #endif\n"
        "#else\n"
        "  BOGUS\n"
        "#endif\n");
    ASSERT_NE(nullptr, r.sk) << r.e.error << " line " << r.e.lineNum;
    EXPECT_NE(nullptr, r.obj("A"));
    EXPECT_NE(nullptr, r.obj("B"));
    EXPECT_EQ(2u, r.sk->NumObjs);
}

// X is not defined, so every section is taken and opens inside the one before. The depth is
// bounded, and the parser reports an error instead of going on to the missing ENDIF lines.
TEST(Parse, DeeplyNestedSectionsStopWithAnError) {
    std::string text;
    for (int i = 0; i < 1500; ++i) text += "IFNDEF X\n";
    Result r = ParseText(text);
    EXPECT_EQ(nullptr, r.sk);
    EXPECT_STREQ("Too much nested IFNDEF", r.e.error);
}

// A filter for SKParseD: a result other than 0 keeps the class and 0 skips it. Here names that
// begin with Filtered are skipped, and the number passed first is not used.
int RejectFiltered(long, char* name) { return std::strncmp(name, "Filtered", 8) != 0; }

// The body of a filtered class is passed over without checking its fields, so the unknown type and
// the broken x[bad raise no error. A key on a filtered class is dropped too, and its path
// nosuch.path is not resolved.
TEST(Parse, FilterSkipsClassesAndTheirKeys) {
    Result r = ParseText(
        "STRUCT Filtered 5\n  NOSUCHTYPE x[bad\n  INT y\nENDSTRUCT\n"
        "ENUM FilteredEnum\n  V0 \"v0\"\n  V1 \"v1\"\nENDENUM\n"
        "KEY Filtered k 1 KEYUNIQUE\n  nosuch.path KEYTYPE(INT,KEYA)\nENDKEY\n"
        "STRUCT Kept 6\n  INT v[V1+1]\nENDSTRUCT\n",
        nullptr, RejectFiltered);
    ASSERT_NE(nullptr, r.sk) << r.e.error << " line " << r.e.lineNum;
    EXPECT_EQ(nullptr, r.obj("Filtered"));
    EXPECT_EQ(nullptr, r.obj("FilteredEnum"));
    ASSERT_NE(nullptr, r.obj("Kept"));
    EXPECT_EQ(2u, r.obj("Kept")->Field[0].NumElems);  // the filtered enumerators are still defined
    // The form of the segment lines is still checked in a filtered key, so KEYZ is an error.
    // Filtered is not declared in this text, yet the report is about KEYZ and not about a missing
    // type.
    Result bad = ParseText("KEY Filtered k 1 KEYUNIQUE\n  x KEYTYPE(INT,KEYZ)\nENDKEY\n", nullptr, RejectFiltered);
    EXPECT_STREQ("Bad key ordering KEYZ in KEYTYPE", bad.e.error);
}

// New classes may use old ones by name, here Old as an array and OldEnum as a field. Class Same
// repeats the identifier 900 of Old and is accepted, although two classes of one text may not
// share an identifier.
TEST(Parse, JoinKeepsTheOriginalAndAcceptsItsTypeIds) {
    using namespace qvtest;
    SkeletonPtr org = BuildDictionary({ClassSpec{StructType, 900, "Old", 4, {Prim("a", TypeINT, 0)}},
                                       Enum("OldEnum", {"x", "y"})});
    ParseErrorRec e{};
    char text[] =
        "STRUCT New 901\n  Old o[2]\n  OldEnum k\nENDSTRUCT\n"
        "STRUCT Same 900\n  CHAR c\nENDSTRUCT\n"
        "KEY New k 1 KEYUNIQUE\n  o[1].a KEYTYPE(INT,KEYA)\n  k KEYTYPE(INT,KEYD)\nENDKEY\n";
    SkeletonPtr r = SKParseD(text, 1, nullptr, org, &e);
    ASSERT_EQ(org, r) << e.error;
    ObjPtr n = SKFindObj(r, const_cast<char*>("New"), 0);
    ASSERT_NE(nullptr, n);
    // Two Old of 4 bytes and one enumeration make 12. o[1].a therefore lies at 4 and k at 8, and
    // k's segment type carries the extra 16 of KEYD.
    EXPECT_EQ(12u, n->ObjSize);
    ASSERT_EQ(1u, n->NumKeys);
    EXPECT_EQ(4u, n->Keys[0].Segs[0].Offset);
    EXPECT_EQ(8u, n->Keys[0].Segs[1].Offset);
    EXPECT_EQ((static_cast<unsigned long>(TypeINT) << 16) + 16, n->Keys[0].Segs[1].Type);
    EXPECT_NE(nullptr, SKFindObj(r, const_cast<char*>("Old"), 0));
    _SKDestroySkeleton(r);
}

// Many classes whose TypeIDs come in descending order, each holding the one before it, a key on
// an early class and a repeated declaration: the parse orders its tables once at its end, and
// every lookup during the parse and after it finds the right class.
TEST(Parse, ManyClassesAreFoundByTypeIdAndNameAfterOneOrdering) {
    constexpr int kClasses = 3000;
    std::string text;
    // The identifiers run down from 900000 to 879007 in steps of 7, the reverse of the order in
    // which a table sorted by identifier holds them. Each class names the one before it, so every
    // declaration after the first needs a lookup by name while the tables are still growing.
    for (int i = 0; i < kClasses; ++i) {
        text += "STRUCT C" + std::to_string(i) + " " + std::to_string(900000 - 7 * i) + "\n  INT a\n";
        if (i > 0) text += "  C" + std::to_string(i - 1) + " prev\n";
        text += "ENDSTRUCT\n";
    }
    text += "KEY C5 byA 1 KEYUNIQUE\n  a KEYTYPE(INT,KEYA)\nENDKEY\n";
    text += "STRUCT NoId\n  C2 two\nENDSTRUCT\n";
    // Both dictionaries are made before the first round. In the joined round the Result destroys
    // the original once the parse has succeeded, so there is no separate call for it.
    for (SkeletonPtr org : {static_cast<SkeletonPtr>(nullptr), qvtest::BuildDictionary({{StructType, 5, "Org", 8,
                                                                                         {qvtest::Prim("v", TypeLONG, 0)}}})}) {
        SCOPED_TRACE(org ? "joined" : "alone");
        Result r = ParseText(text, org);
        ASSERT_NE(r.sk, nullptr) << r.e.error << " line " << r.e.lineNum;
        // The 3000 chained classes, NoId, and in the joined round Org.
        EXPECT_EQ(r.sk->NumObjs, static_cast<unsigned long>(kClasses + 1 + (org ? 1 : 0)));
        for (int i = 0; i < kClasses; ++i) {
            const std::string name = "C" + std::to_string(i);
            ObjPtr byId = SKFindObj(r.sk, nullptr, 900000 - 7 * i);
            ASSERT_NE(byId, nullptr) << name;
            EXPECT_STREQ(byId->ObjName, name.c_str());
            EXPECT_EQ(r.obj(name.c_str()), byId);
            EXPECT_EQ(byId->ObjSize, 4UL * (i + 1));  // each holds all the ones before it
        }
        EXPECT_NE(SKGetKeyByID(r.obj("C5"), 1), nullptr);
        // C2 holds C1, which holds C0, so it is three INTs long and NoId is 12 bytes.
        EXPECT_EQ(r.obj("NoId")->ObjSize, 12UL);
        if (org) {
            EXPECT_EQ(r.sk, org);  // the join returns the original, which the Result now owns
            EXPECT_EQ(SKFindObj(r.sk, nullptr, 5), r.obj("Org"));
        }
    }
}

// A null source is reported as an error of its own. The report pointer may be null on success and
// on failure, and then the return value is the one sign of how the parse went.
TEST(Parse, NullSourceAndNullReport) {
    ParseErrorRec e{};
    EXPECT_EQ(nullptr, SKParseD(nullptr, 1, nullptr, nullptr, &e));
    EXPECT_STREQ("wrong parameter: source==nil", e.error);
    char text[] = "STRUCT A 1\n INT x\nENDSTRUCT";
    SkeletonPtr sk = SKParseD(text, 1, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, sk);
    _SKDestroySkeleton(sk);
    char bad[] = "BOGUS";
    EXPECT_EQ(nullptr, SKParseD(bad, 1, nullptr, nullptr, nullptr));
}

// ---- files and INCLUDE ----

TEST(ParseFiles, FileSourceAndItsErrors) {
    TempDir dir;
    std::string good = dir.write("good.ddl", "STRUCT A 1\r\n  INT x\r\nENDSTRUCT\r\n");
    Result r = ParseFile(good);
    ASSERT_NE(nullptr, r.sk) << r.e.error;
    // After a successful parse of a file the report names no file and its line is 0, unlike text
    // in memory, where it keeps the line at the end.
    EXPECT_STREQ("<memory>", r.e.fileName);
    EXPECT_EQ(0, r.e.lineNum);

    std::string bad = dir.write("bad.ddl", "STRUCT A 1\n  INT x\nENDSTRUCT\nOOPS\n");
    Result b = ParseFile(bad);
    EXPECT_EQ(nullptr, b.sk);
    EXPECT_STREQ("Bad token: OOPS", b.e.error);
    EXPECT_EQ(bad, b.e.fileName);
    EXPECT_EQ(4, b.e.lineNum);

    std::string eof = dir.write("eof.ddl", "STRUCT A 1\n  INT x\n");
    Result c = ParseFile(eof);
    EXPECT_STREQ("Unexpected EOF inside STRUCT", c.e.error);
    EXPECT_EQ(eof, c.e.fileName);
    EXPECT_EQ(3, c.e.lineNum);

    std::string longLine = dir.write("long.ddl", "DEFINE A 1\n" + std::string(1023, 'x') + "\n");
    Result d = ParseFile(longLine);
    EXPECT_STREQ("Line too long", d.e.error);
    EXPECT_EQ(2, d.e.lineNum);
    // "DEFINE A " has 9 characters, so the line is 1022 long, the most that is accepted; the 1023
    // characters above are one too many. The value is far too large for a number, but a DEFINE
    // just stores its text.
    std::string fits = dir.write("fits.ddl", "DEFINE A " + std::string(1013, '1') + "\n");
    EXPECT_NE(nullptr, ParseFile(fits).sk);

    Result missing = ParseFile(dir.path() + "/none.ddl");
    EXPECT_EQ("Unable to open the file " + dir.path() + "/none.ddl", missing.e.error);
    EXPECT_STREQ("<memory>", missing.e.fileName);
    EXPECT_EQ(0, missing.e.lineNum);

    Result directory = ParseFile(dir.path());
    EXPECT_STREQ("Error reading file", directory.e.error);
}

TEST(ParseFiles, OnlyLineFeedsEndTheLinesOfAFile) {
    // In a file a CR is an ordinary character that becomes a space; in memory it ends the line.
    const std::string text = "DEFINE A 1\rBOGUS\nSTRUCT S 1\n INT x\nENDSTRUCT\rOOPS\n";
    TempDir dir;
    Result f = ParseFile(dir.write("cr.ddl", text));
    EXPECT_STREQ("garbage at end of line: OOPS", f.e.error);
    EXPECT_EQ(4, f.e.lineNum);
    Result m = ParseText(text);
    EXPECT_STREQ("Bad token: BOGUS", m.e.error);
    EXPECT_EQ(2, m.e.lineNum);
}

TEST(ParseFiles, ErrorInsideAnIncludedFile) {
    TempDir dir;
    std::string inner = dir.write("inner.ddl", "DEFINE W 2\n\nSTRUCT In 1\n  INT x[W]\n  BOGUS y\nENDSTRUCT\n");
    Result r = ParseText("DEFINE V 1\nINCLUDE \"" + inner + "\"\n");
    EXPECT_EQ(nullptr, r.sk);
    EXPECT_STREQ("type BOGUS does not exist", r.e.error);
    EXPECT_EQ(inner, r.e.fileName);
    EXPECT_EQ(5, r.e.lineNum);

    std::string ok = dir.write("ok.ddl", "DEFINE W 2\nSTRUCT In 1\n  INT x[W]\nENDSTRUCT\n");
    Result good = ParseText("#include \"" + ok + "\"\nSTRUCT Out 2\n  In in[W]\nENDSTRUCT\nBOGUS");
    EXPECT_STREQ("Bad token: BOGUS", good.e.error);
    EXPECT_STREQ("<memory>", good.e.fileName);
    EXPECT_EQ(5, good.e.lineNum);

    // A block that starts in a file ends in it.
    std::string open = dir.write("open.ddl", "STRUCT Half 3\n  INT x\n");
    Result half = ParseText("INCLUDE \"" + open + "\"\nENDSTRUCT\n");
    EXPECT_STREQ("Unexpected EOF inside STRUCT", half.e.error);
    EXPECT_EQ(open, half.e.fileName);
    EXPECT_EQ(3, half.e.lineNum);

    std::string missing = dir.path() + "/missing.ddl";
    std::string includer = dir.write("includer.ddl", "\nINCLUDE \"" + missing + "\"\n");
    // When an included file cannot be opened, the report points at the INCLUDE line of the file
    // that asked for it, while the message names the missing one.
    Result m = ParseFile(includer);
    EXPECT_EQ("Unable to open the file " + missing, std::string(m.e.error));
    EXPECT_EQ(includer, m.e.fileName);
    EXPECT_EQ(2, m.e.lineNum);
}

// f0 includes f1, which includes f2 ... up to f(n-1), which declares a class.
std::string WriteChain(const TempDir& dir, int n) {
    for (int i = n - 1; i >= 0; --i) {
        std::string body = i == n - 1 ? "STRUCT Deep 1\n  INT x\nENDSTRUCT\n"
                                       : "\nINCLUDE \"" + dir.path() + "/f" + std::to_string(i + 1) + ".ddl\"\n";
        dir.write("f" + std::to_string(i) + ".ddl", body);
    }
    return dir.path() + "/f0.ddl";
}

TEST(ParseFiles, TenOpenFilesAtMost) {
    {
        TempDir dir;
        Result r = ParseFile(WriteChain(dir, 10));  // the outermost file counts
        ASSERT_NE(nullptr, r.sk) << r.e.error << " in " << r.e.fileName;
        EXPECT_NE(nullptr, r.obj("Deep"));
    }
    {
        TempDir dir;
        Result r = ParseFile(WriteChain(dir, 11));
        EXPECT_EQ(nullptr, r.sk);
        EXPECT_STREQ("Too much nested include", r.e.error);
        EXPECT_EQ(dir.path() + "/f9.ddl", r.e.fileName);
        EXPECT_EQ(2, r.e.lineNum);
    }
    {
        TempDir dir;
        std::string first = WriteChain(dir, 10);
        Result r = ParseText("INCLUDE \"" + first + "\"");  // text in memory is no file
        ASSERT_NE(nullptr, r.sk) << r.e.error;
        std::string tooDeep = WriteChain(dir, 11);
        Result r2 = ParseText("INCLUDE \"" + tooDeep + "\"");
        EXPECT_STREQ("Too much nested include", r2.e.error);
    }
}

TEST(ParseFiles, SelfIncludeStopsAtTheLimit) {
    TempDir dir;
    std::string self = dir.path() + "/self.ddl";
    dir.write("self.ddl", "INCLUDE \"" + self + "\"\n");
    Result r = ParseFile(self);
    EXPECT_STREQ("Too much nested include", r.e.error);
    EXPECT_EQ(self, r.e.fileName);
    EXPECT_EQ(1, r.e.lineNum);
}

}  // namespace
