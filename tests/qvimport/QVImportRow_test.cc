// The row path called directly on a record of exactly the class's size: separated and
// fixed-width rows, record types, every type's conversion, value maps, dependent fields, array
// elements at the end of the record, and the fixed fields, rules and joins in their order.
#include <cmath>
#include <functional>
#include <memory>

#include "ImportFixture.h"

namespace {

using qvimporttest::AllLines;
using qvimporttest::ImportTest;
using qvimporttest::Instr;
using qvimporttest::Tail;
using qvimporttest::Twin;

// One row read under one configuration. The check takes an Instr, so the configurations in this
// table must all import into INSTR; rows that are refused have no check.
struct RowCase {
    const char* what;
    std::string config;
    std::string line;
    ReadRowResult result;
    std::function<void(const Instr&)> check;  // when the row is read
};

// Calls QVImportRow without the file-reading part of the importer: Run makes a descriptor, hands
// it a record and returns the record's bytes, so a test can examine them after the descriptor is
// gone.
class ImportRow : public ImportTest {
protected:
    // Reads config, gives the descriptor a record of exactly the class's size, runs line.
    ReadRowResult Run(const std::string& config, std::string line, std::vector<char>* record) {
        int result = -1;
        FileImportDescPtr fd = Configure(config, &result);
        // A configuration that is refused fails the test here and leaves record empty. Callers
        // therefore have to assert the returned result before they look into the record.
        EXPECT_EQ(0, result) << AllLines();
        if (result != 0) {
            DestroyFDesc(fd);
            return static_cast<ReadRowResult>(-1);
        }
        // The allocation has no spare bytes, so a conversion that writes beyond the class's end
        // leaves the block and a memory checker can report it.
        fd->Entity = std::malloc(fd->Obj->ObjSize);
        // A filler other than zero: where a test expects 0 or an empty text, the row path must
        // have put it there.
        std::memset(fd->Entity, 0x5a, fd->Obj->ObjSize);
        // The line was taken by value, so the importer gets a writable copy and the text in the
        // table stays as it is.
        const ReadRowResult r = QVImportRow(fd, line.data());
        // The bytes are copied out before the descriptor that holds the record is destroyed.
        record->assign(static_cast<char*>(fd->Entity), static_cast<char*>(fd->Entity) + fd->Obj->ObjSize);
        DestroyFDesc(fd);
        return r;
    }
};

// The number after px: is its count of implied decimals, so the text 12345 is stored as 123.45.
// The trailing newline lets cases append further sections.
const std::string kSep = "[FILE]\nclass=INSTR\nsep=;\nfield=id,name,px:2,l\n";
// Fourteen columns, one for each type and last an element inside a nested CHAR array. Rows for it
// need their values in exactly this order; ValueOfEveryTypeAsText relies on it too.
const std::string kTypes = "[FILE]\nclass=INSTR\nsep=|\nfield=id,u,s,us,l,ul,d,f:1,px:2,name,flag,ll,td,sub.c[1]\n";
// The widths add up to 14 characters, the least a row may have: "  7ABC  001234" is cut into "
// 7", "ABC  " and "001234", and one implied decimal makes the last 123.4.
const std::string kFixed = "[FILE]\ntype=fixed\nclass=INSTR\nsize=3,5,6\nfield=id,name,px:1\n";
// The first value of a row is its record type. The * column takes up that place without storing
// it, so id and name come from the second and third values.
const std::string kTyped = "[FILE]\nclass=INSTR\nsep=;\nrecordtype=R1\nfield=*,id,name\n";

// Each row yields one of three outcomes: read, corrupted, or of another record type. A value
// outside its field's range spoils the whole row rather than being cut, while text that is too
// long is cut to its field.
TEST_F(ImportRow, TableOfRows) {
    const RowCase cases[] = {
        {"all values", kSep, "7;ABC;12345;9", ReadRowOk,
         [](const Instr& r) {
             EXPECT_EQ(7, r.id);
             EXPECT_STREQ("ABC", r.name);
             EXPECT_DOUBLE_EQ(123.45, r.px);
             // Stricter than the line above, which tolerates a few units in the last place:
             // scaling by the implied decimals must give the same double as the literal.
             EXPECT_EQ(123.45, r.px);
             EXPECT_EQ(9, r.l);
         }},
        {"last value missing: last column cleared", kSep, "7;ABC;12345", ReadRowOk,
         [](const Instr& r) {
             EXPECT_EQ(7, r.id);
             // One missing value at the end is tolerated, and its column holds 0 rather than the
             // filler; a second missing value spoils the row.
             EXPECT_EQ(0, r.l);
         }},
        {"two values missing", kSep, "7;ABC", ReadRowCorrupted, nullptr},
        {"empty line, four columns", kSep, "", ReadRowCorrupted, nullptr},
        {"values beyond the columns are ignored", kSep, "7;ABC;1;2;extra;more", ReadRowOk,
         [](const Instr& r) { EXPECT_EQ(2, r.l); }},
        {"empty values", kSep, ";;;", ReadRowOk,
         [](const Instr& r) {
             EXPECT_EQ(0, r.id);
             EXPECT_STREQ("", r.name);
         }},
        {"LONG beyond 32 bits kept exactly", kSep, "1;A;0;5000000000", ReadRowOk,
         [](const Instr& r) { EXPECT_EQ(5000000000L, r.l); }},
        {"LONG at its lower end", kSep, "1;A;0;-9223372036854775808", ReadRowOk,
         [](const Instr& r) { EXPECT_EQ(INT64_MIN, r.l); }},
        {"LONG beyond 64 bits", kSep, "1;A;0;9223372036854775808", ReadRowCorrupted, nullptr},
        {"INT beyond 32 bits", kSep, "2147483648;A;0;0", ReadRowCorrupted, nullptr},
        {"INT at its ends", kSep, "-2147483648;A;0;0", ReadRowOk, [](const Instr& r) { EXPECT_EQ(INT32_MIN, r.id); }},
        {"integers stop at the first other character", kSep, "  +12abc;A;0;-3x", ReadRowOk,
         [](const Instr& r) {
             // Leading blanks and a plus sign are accepted, and reading ends at the first letter.
             EXPECT_EQ(12, r.id);
             EXPECT_EQ(-3, r.l);
         }},
        {"trailing blanks dropped, text cut to the field", kSep, "1;ABCDEFGHIJKLMN   ;0;0", ReadRowOk,
         [](const Instr& r) { EXPECT_STREQ("ABCDEFGHIJKL", r.name); }},
        {"every type", kTypes,
         "-5|4000000000|-300|65535|-6|18446744073709551615|20260315|25|12345|  x y  |257|99|77|AB", ReadRowOk,
         [](const Instr& r) {
             EXPECT_EQ(-5, r.id);
             EXPECT_EQ(4000000000u, r.u);
             EXPECT_EQ(-300, r.s);
             EXPECT_EQ(65535, r.us);
             EXPECT_EQ(-6, r.l);
             EXPECT_EQ(18446744073709551615UL, r.ul);
             EXPECT_EQ(20260315UL, r.d);
             // The column is f:1, so 25 has one implied decimal.
             EXPECT_FLOAT_EQ(2.5f, r.f);
             EXPECT_DOUBLE_EQ(123.45, r.px);
             // Leading blanks belong to the text; only the trailing ones go.
             EXPECT_STREQ("  x y", r.name);
             EXPECT_EQ(1, r.flag) << "a BOOLEAN keeps the low byte";
             EXPECT_EQ(0, r.ll) << "LONG_LONG is not converted";
             EXPECT_EQ(0u, r.td) << "TDATE is not converted";
             // The column starts at c[1], so the element before it stays cleared.
             EXPECT_EQ(0, r.sub.c[0]);
             EXPECT_EQ('A', r.sub.c[1]);
             EXPECT_EQ('B', r.sub.c[2]);
             EXPECT_EQ(0, r.sub.c[3]);
         }},
        {"UINT below zero", kTypes, "0|-1|0|0|0|0|0|0|0|x|0|0|0|x", ReadRowCorrupted, nullptr},
        {"SHORT beyond 16 bits", kTypes, "0|0|40000|0|0|0|0|0|0|x|0|0|0|x", ReadRowCorrupted, nullptr},
        {"USHORT below zero", kTypes, "0|0|0|-1|0|0|0|0|0|x|0|0|0|x", ReadRowCorrupted, nullptr},
        {"ULONG below zero", kTypes, "0|0|0|0|0|-1|0|0|0|x|0|0|0|x", ReadRowCorrupted, nullptr},
        {"LDATE below zero", kTypes, "0|0|0|0|0|0|-20260315|0|0|x|0|0|0|x", ReadRowCorrupted, nullptr},
        {"FLOAT beyond single precision", kTypes, "0|0|0|0|0|0|0|1e300|0|x|0|0|0|x", ReadRowCorrupted, nullptr},
        {"DOUBLE beyond double precision", kTypes, "0|0|0|0|0|0|0|0|1e999|x|0|0|0|x", ReadRowCorrupted, nullptr},
        {"fixed-width row", kFixed, "  7ABC  001234", ReadRowOk,
         [](const Instr& r) {
             EXPECT_EQ(7, r.id);
             EXPECT_STREQ("ABC", r.name);
             EXPECT_DOUBLE_EQ(123.4, r.px);
         }},
        {"fixed-width row longer than its columns", kFixed, "  7ABC  001234 and more", ReadRowOk,
         [](const Instr& r) { EXPECT_EQ(7, r.id); }},
        {"fixed-width row one character short", kFixed, "  7ABC  00123", ReadRowCorrupted, nullptr},
        {"record type equal", kTyped, "R1;5;A", ReadRowOk, [](const Instr& r) { EXPECT_EQ(5, r.id); }},
        {"record type differing by case", kTyped, "r1;5;A", ReadRowWrongType, nullptr},
        {"record type with a blank", kTyped, "R1 ;5;A", ReadRowWrongType, nullptr},
        {"record type of a short row", kTyped, "R2", ReadRowWrongType, nullptr},
        {"fixed-width record type with its blanks",
         "[FILE]\ntype=fixed\nclass=INSTR\nrecordtype=R1 \nsize=3,2\nfield=*,id\n", "R1 42", ReadRowOk,
         [](const Instr& r) { EXPECT_EQ(42, r.id); }},
        {"fixed-width record type without its blanks",
         "[FILE]\ntype=fixed\nclass=INSTR\nrecordtype=R1\nsize=3,2\nfield=*,id\n", "R1 42", ReadRowWrongType, nullptr},
        {"domain entries", kSep + "[DOMAIN]\nname=buy:B,sell:S,drop\nid=one:1\n", "one;SELL;0;0", ReadRowOk,
         [](const Instr& r) {
             // The map is applied first and its result is then converted: "one" becomes "1", which
             // is stored as an INT.
             EXPECT_EQ(1, r.id);
             // The row has SELL and the map has sell; entries match without regard to case.
             EXPECT_STREQ("S", r.name);
         }},
        {"domain entry without stored text writes nothing", kSep + "[DOMAIN]\nname=buy:B,sell:S,drop\n", "1;Drop;0;0",
         ReadRowOk, [](const Instr& r) { EXPECT_STREQ("", r.name); }},
        {"text no entry matches is kept", kSep + "[DOMAIN]\nname=buy:B\n", "1;other;0;0", ReadRowOk,
         [](const Instr& r) { EXPECT_STREQ("other", r.name); }},
        {"a mapped value that does not fit spoils the row", kSep + "[DOMAIN]\nid=big:99999999999\n", "big;a;0;0",
         ReadRowCorrupted, nullptr},
        {"dependent fields take the column through their own map, with its decimals",
         kSep + "[DEPEND]\nf=px\nul=id\n[DOMAIN]\nul=7:70\n", "7;A;250;0", ReadRowOk,
         [](const Instr& r) {
             // The map belongs to ul alone: the column id stores 7 from the same text that gives
             // ul 70.
             EXPECT_EQ(7, r.id);
             EXPECT_EQ(70u, r.ul);
             // f has no decimals of its own and takes the two of px, so 250 becomes 2.5.
             EXPECT_FLOAT_EQ(2.5f, r.f);
         }},
        {"fixed, then rules, then joins",
         kSep + "[FIXED]\nflag=1\nsub.a=40:x,41\n[JOIN]\nul=id,\"100\",sub.a,flag\nname=\"-\",id,\"-\",px,\"-\",ul\n"
                "[RULE]\ns=name:ab;id:;px:1.5>11\nus=name:abd>12\nu=ul:0>13\n",
         "7;aBc;150;0", ReadRowOk,
         [](const Instr& r) {
             EXPECT_EQ(1, r.flag);
             // The constant of "40:x,41" is the text before the first colon.
             EXPECT_EQ(40, r.sub.a);
             // All three conditions must hold: "ab" begins aBc, the empty one matches, and 1.5
             // begins the text of px, which is 150 with two decimals.
             EXPECT_EQ(11, r.s) << "prefixes compared without regard to case; an empty condition holds";
             EXPECT_EQ(0, r.us) << "a condition that fails";
             // When the rules run ul is still 0, so the condition ul:0 holds; the joins set it
             // only afterwards. Running joins first would break this.
             EXPECT_EQ(13u, r.u) << "the rule saw the join field still empty";
             // The sum is 147. flag holds the byte 1, which as a character is no digit and so adds
             // 0.
             EXPECT_EQ(7u + 100 + 40 + 0, r.ul) << "numbers added; a BOOLEAN's text is its byte as a character";
             // The join goes on from the column's own aBc. After "aBc-7-" six of the twelve
             // characters are left, so "1.500000" is cut to "1.5000" and the later parts find no
             // room.
             EXPECT_STREQ("aBc-7-1.5000", r.name) << "texts appended within the field";
         }},
        {"a join sum beyond its field spoils the row", kSep + "[JOIN]\nid=id,\"2147483647\"\n", "1;a;0;0",
         ReadRowCorrupted, nullptr},
        {"a join adding a negative to an unsigned field", kSep + "[JOIN]\nul=\"-1\"\n", "1;a;0;0", ReadRowCorrupted,
         nullptr},
        {"a join adds to floating-point and boolean fields", kSep + "[JOIN]\npx=\"0.5\"\nflag=\"200\",\"100\"\n",
         "1;a;100;0", ReadRowOk,
         [](const Instr& r) {
             // The text 100 with two decimals is 1.00, and the join adds 0.5 to it.
             EXPECT_DOUBLE_EQ(1.5, r.px) << "added to the column's value";
             // 200 + 100 = 300, and 300 - 256 = 44.
             EXPECT_EQ(44, r.flag) << "modulo 256";
         }},
        {"a rule writes its value without a map", kSep + "[DOMAIN]\nname=X:mapped\n[RULE]\nname=id:4>X\n", "4;a;0;0",
         ReadRowOk, [](const Instr& r) { EXPECT_STREQ("X", r.name); }},
        {"a rule value that does not fit spoils the row", kSep + "[RULE]\nid=id:4>99999999999\n", "4;a;0;0",
         ReadRowCorrupted, nullptr},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> record;
        // Must be an ASSERT: after a refused configuration the record is empty and may not be read
        // as an Instr.
        ASSERT_EQ(c.result, Run(c.config, c.line, &record));
        if (c.check) c.check(*reinterpret_cast<const Instr*>(record.data()));
    }
}

// A class with two fields of one name (x and X: names are matched without regard to case): every
// path that names a field, rules too, writes into the first of them.
TEST_F(ImportRow, EveryPathByNameWritesTheFirstOfTwoFieldsOfThatName) {
    // x is the value expected in the first field; the cases name it as x or X to show that the
    // spelling makes no difference.
    struct Case {
        const char* what;
        std::string config;
        std::string line;
        int32_t x;
    };
    const std::string base = "[FILE]\nclass=TWIN\nsep=;\nfield=id\n";
    // The last case has both rules hold for id 3; they run in file order, so the second one's 8
    // replaces the 9.
    const Case cases[] = {
        {"column", "[FILE]\nclass=TWIN\nsep=;\nfield=id,X\n", "1;5", 5},
        {"dependent field", base + "[DEPEND]\nx=id\n", "3", 3},
        {"fixed field", base + "[FIXED]\nX=4\n", "1", 4},
        {"join", base + "[JOIN]\nx=id,\"1\"\n", "3", 4},
        {"rule", base + "[RULE]\nX=id:3>9\n", "3", 9},
        {"two rules for the field", base + "[RULE]\nx=id:3>9\nX=id:3>8\n", "3", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> record;
        ASSERT_EQ(ReadRowOk, Run(c.config, c.line, &record));
        const Twin& t = *reinterpret_cast<const Twin*>(record.data());
        EXPECT_EQ(c.x, t.x);
        // Every expected value is non-zero, so this holds when X is merely cleared and fails if
        // the value was written to both fields.
        EXPECT_NE(c.x, t.X) << "the second field of the name";
    }
}

// A CHAR[8] element column as the last field of the record: the value, a rule and a join on it
// stay within the element's end of the field, which is the record's end.
TEST_F(ImportRow, ArrayElementAtTheEndOfTheRecord) {
    struct Case {
        const char* what;
        std::string config;
        std::string line;
        // All eight bytes, not a string: the leading zeros would end a string comparison before
        // the interesting part.
        const char expected[8];
    };
    // X[3] has 8 - 3 = 5 bytes to the end of the record, enough for four characters and a
    // terminator.
    const std::string base = "[FILE]\nclass=TAIL\nsep=;\nfield=id,X[3]\n";
    // In the self-join the element holds AB, its own text is appended to give ABAB, and "12345"
    // finds no room. In the last case X[5] has three bytes and stores WX. The join on X[0] then
    // writes WXWXz, and its terminator lands on the W at index 5, which leaves the X at index 6
    // behind.
    const Case cases[] = {
        {"column", base, "1;ABCDEFGH", {0, 0, 0, 'A', 'B', 'C', 'D', 0}},
        {"rule", base + "[RULE]\nX[3]=id:1>LONGVALUE\n", "1;", {0, 0, 0, 'L', 'O', 'N', 'G', 0}},
        {"join of the element with itself",
         base + "[JOIN]\nX[3]=X[3],\"12345\"\n",
         "1;AB",
         {0, 0, 0, 'A', 'B', 'A', 'B', 0}},
        {"a join on the first element may use the whole field",
         "[FILE]\nclass=TAIL\nsep=;\nfield=X[5],id\n[JOIN]\nX[0]=X[5],X[5],\"z\"\n",
         "WXYZ;1",
         {'W', 'X', 'W', 'X', 'z', 0, 'X', 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> record;
        ASSERT_EQ(ReadRowOk, Run(c.config, c.line, &record));
        const Tail& t = *reinterpret_cast<const Tail*>(record.data());
        EXPECT_EQ(0, std::memcmp(c.expected, t.X, sizeof t.X)) << std::string(t.X, sizeof t.X);
    }
}

// Goes the other way, from a stored value to text. GetValueField is called on a local Instr, and
// the descriptor only supplies the type and place of each column.
TEST_F(ImportRow, ValueOfEveryTypeAsText) {
    int result = -1;
    FileImportDescPtr fd = Configure(kTypes, &result);
    ASSERT_EQ(0, result) << AllLines();
    Instr r{};
    r.id = -5, r.u = 4000000000u, r.s = -3, r.us = 65535, r.l = -5000000000L, r.ul = 18446744073709551615UL,
    r.d = 20260315, r.f = 2.5f, r.px = 1.25, r.flag = 'Y';
    std::memcpy(r.name, "0123456789ABCDEF", sizeof r.name);  // no terminator: bounded by the field
    // In the column order of kTypes. Floating-point values come with six decimals, and the two
    // empty texts at the end are for ll and td, whose types are not converted.
    const char* expected[] = {
        "-5",       "4000000000", "-3",       "65535",         "-5000000000", "18446744073709551615",
        "20260315", "2.500000",   "1.250000", "0123456789ABC", "Y",           "",
        ""};
    char out[256];
    // Covers the first thirteen columns; the fourteenth, sub.c[1], is not part of this test.
    for (long i = 0; i < 13; i++) {
        SCOPED_TRACE(fd->fields[i].fieldname);
        EXPECT_STREQ(expected[i], GetValueField(&r, &fd->fields[i], out));
    }
    DestroyFDesc(fd);
}

// Needs no dictionary or directory, hence a plain TEST. The row is shortened in place, so the
// inputs are writable arrays, and the returned number is the new length.
TEST(ImportRowText, CleanFileRowRemovesOneNewline) {
    char a[] = "abc\n", b[] = "abc\r\n", c[] = "", d[] = "x\n\n";
    EXPECT_EQ(3u, CleanFileRow(a));
    // Only the newline goes: the carriage return stays in the row and is counted.
    EXPECT_EQ(4u, CleanFileRow(b));
    EXPECT_EQ(0u, CleanFileRow(c));
    EXPECT_EQ(2u, CleanFileRow(d));
    EXPECT_STREQ("abc", a);
    EXPECT_STREQ("abc\r", b);
    EXPECT_STREQ("", c);
    EXPECT_STREQ("x\n", d);
}

}  // namespace
