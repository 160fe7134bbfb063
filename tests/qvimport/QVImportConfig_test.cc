// The import configuration file: sections and keys, the settings that cannot go together, the
// integrity check against the class, and every refusal with its message and state code.
#include "ImportFixture.h"

namespace {

using qvimporttest::AllLines;
using qvimporttest::HasLine;
using qvimporttest::ImportTest;

// The suite adds no members of its own. Each test starts with a newly parsed dictionary, an empty
// temporary directory and an empty list of captured trace lines from ImportTest.
class ImportConfig : public ImportTest {};

// A valid five-line file that ends in a newline while still inside [FILE], so a test can append
// another [FILE] key or open a new section directly. Its columns are id at index 0, name at index
// 1 and px at index 2 with two implied decimals; the joins and rules below are checked against
// these indexes.
const std::string kSeparated = "[FILE]\nfilename=data.csv\nclass=instr\nsep=;\nfield=id,name,px:2\n";

// One configuration text with its outcome: result is what ReadFileConfig returns, errorfound is
// what it leaves in the descriptor. The refusals in the table all return 1, so errorfound is what
// sets the header conflict (3) apart from the others (1).
struct ConfigCase {
    const char* what;
    std::string text;
    int result;
    int errorfound;
    std::string message;  // a critical line with number 0; empty: none expected
};

// The table is built inside the test body because several messages contain Path("import.conf"),
// which exists only after SetUp has made the directory. Limits are tried from both sides where
// possible: 18 decimals pass and 19 do not, a date pattern of 55 letters passes and one of 56 does
// not. The interval 3000000 seconds would be 3000000000 milliseconds, beyond the 2147483647 an int
// holds.
TEST_F(ImportConfig, TableOfConfigurations) {
    // One character more than the 255 that the refusal message allows.
    const std::string longName(256, 'n');
    const ConfigCase cases[] = {
        {"separated, valid", kSeparated, 0, 0, ""},
        {"carriage-return line ends keep the class name from being found",
         "[FILE]\r\nfilename=data.csv\r\nclass=INSTR\r\nsep=;\r\nfield=id\r\n", 1, 1, "tag class missing"},
        {"blanks around = make another key", kSeparated + "filename = other.csv\n", 0, 0, ""},
        {"JOIN after RULE", kSeparated + "[RULE]\nname=id:1>X\n[JOIN]\ncode=name\n", 1, 1,
         "section [JOIN] must be specified before section [RULE]"},
        {"a second [FILE] section", kSeparated + "[FILE]\nrecordtype=A\n", 0, 0, ""},
        {"skipheader then checkheadertrailer", kSeparated + "skipheader=Yes\ncheckheadertrailer=Yes\n", 1, 3,
         "skipheader"},
        {"skipheader then checkheadertrailer No", kSeparated + "skipheader=yes\ncheckheadertrailer=no\n", 0, 0, ""},
        {"headerlen then checkheadertrailer", kSeparated + "headerlen=2\ncheckheadertrailer=YES\n", 1, 3, "skipheader"},
        {"no field", "[FILE]\nclass=INSTR\nsep=;\n", 1, 1, "tag field missing"},
        {"no class", "[FILE]\nsep=;\nfield=id\n", 1, 1, "tag class missing"},
        {"unknown class", "[FILE]\nclass=NOSUCH\nsep=;\nfield=id\n", 1, 1, "tag class missing"},
        {"fixed without size", "[FILE]\ntype=fixed\nclass=INSTR\nfield=id\n", 1, 1, "tag size missing"},
        {"separated without sep", "[FILE]\nclass=INSTR\nfield=id\n", 1, 1, "tag sep missing"},
        {"three widths, two names", "[FILE]\ntype=Fixed\nclass=INSTR\nsize=1,2,3\nfield=id,name\n", 1, 1,
         "field elem and size elem not compatible"},
        {"separated widths beyond the names", kSeparated + "size=1,2,3,4\n", 1, 1,
         "FILE column 4 has a size but no field name"},
        {"rule without a value", kSeparated + "[RULE]\nname=id:1\n", 1, 1, "Rule with no value!! for name"},
        {"rule condition without text", kSeparated + "[RULE]\nname=id>X\n", 1, 1,
         "Rule with no value for field id!! for name"},
        {"rule condition on an unknown field", kSeparated + "[RULE]\nname=id:1;nope:2>X\n", 1, 1,
         "Rule with no invalid field nope!! for name"},
        {"rule key without =", kSeparated + "[RULE]\nname\n", 1, 1, "Rule with no value!! for name"},
        {"a * column needs no class field", "[FILE]\nclass=INSTR\nsep=;\nfield=id,*,name\n", 0, 0, ""},
        {"a *x column must be a class field", "[FILE]\nclass=INSTR\nsep=;\nfield=id,*x\n", 1, 1,
         "FILE field *x not found in class"},
        {"unknown [DEPEND] field", kSeparated + "[DEPEND]\nnope=name\n", 1, 1, "DEPEND field nope not found in class"},
        {"unknown [FIXED] field", kSeparated + "[FIXED]\nnope=1\n", 1, 1, "FIXED field nope not found in class"},
        {"unknown [JOIN] field", kSeparated + "[JOIN]\nnope=id\n", 1, 1, "JOIN field nope not found in class"},
        {"unknown [RULE] field", kSeparated + "[RULE]\nnope=id:>1\n", 1, 1, "RULE field nope not found in class"},
        {"whole CHAR array is no leaf", kSeparated + "[FIXED]\ncode=AB\n", 1, 1, "FIXED field code not found in class"},
        {"over-long data file name", kSeparated + "filename=" + longName + "\n", 1, 1,
         "[" + Path("import.conf") + "]: [filename] longer than 255 characters"},
        {"19 implied decimals", "[FILE]\nclass=INSTR\nsep=;\nfield=id,px:19\n", 1, 1,
         "[" + Path("import.conf") + "]: implied decimals 19 of field px are outside 0 to 18"},
        {"negative implied decimals", "[FILE]\nclass=INSTR\nsep=;\nfield=id,px:-1\n", 1, 1,
         "[" + Path("import.conf") + "]: implied decimals -1 of field px are outside 0 to 18"},
        {"18 implied decimals", "[FILE]\nclass=INSTR\nsep=;\nfield=id,px:18\n", 0, 0, ""},
        {"negative width", "[FILE]\ntype=fixed\nclass=INSTR\nsize=2,-1\nfield=id,name\n", 1, 1,
         "[" + Path("import.conf") + "]: [size] -1 of column 2 is no width"},
        {"date pattern too long as a format", kSeparated + "filename=x[" + std::string(56, 'D') + "].csv\n", 1, 1,
         "[" + Path("import.conf") + "]: date pattern of [x[" + std::string(56, 'D') +
             "].csv] longer than 55 characters as a format or 98 as a text"},
        {"date pattern within its format", kSeparated + "filename=x[" + std::string(54, 'D') + "Y].csv\n", 0, 0, ""},
        {"day search beyond a century", kSeparated + "filenamedatemaxdaysdiff=40000\n", 1, 1,
         "[" + Path("import.conf") + "]: [filenamedatemaxdaysdiff] value 40000 is beyond 36600 days"},
        {"a polling interval beyond an int of milliseconds", kSeparated + "incrfiletimer=3000000\n", 1, 1,
         "[" + Path("import.conf") + "]: [incrfiletimer] 3000000 is no interval in seconds"},
        {"key lines before the first section are ignored", "class=NOSUCH\nbogus\n" + kSeparated, 0, 0, ""},
        {"keys a section does not know are ignored", kSeparated + "colour=red\n=starts with =\n\n", 0, 0, ""},
        {"section names are case-insensitive and may carry text", "[file] main\nclass=INSTR\nsep=;\nfield=id\n", 0, 0,
         ""},
    };
    // Cases are independent: each one overwrites import.conf and reads it into a new descriptor,
    // so they may be reordered or extended freely.
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The captured lines live in one list shared by the whole program. Without this, a message
        // from an earlier case could satisfy HasLine or make a valid case look noisy.
        qvimporttest::Lines().clear();
        // Starts at a value no case expects, so only a result really stored by Configure can
        // match.
        int result = -1;
        FileImportDescPtr fd = Configure(c.text, &result);
        ASSERT_NE(nullptr, fd);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.errorfound, fd->errorfound);
        // The text "skipheader" in the table is a marker, not the message: it selects the full
        // sentence with the path built here. Other texts must equal a whole captured line, since
        // HasLine does not search for parts. An empty message demands that nothing was captured at
        // any level, so an accepted configuration must also be silent.
        if (c.message == "skipheader")
            EXPECT_TRUE(HasLine(3, 0,
                                "[" + Path("import.conf") +
                                    "]: [skipheader] is not compatible with [checkheadertrailer] configuration"))
                << AllLines();
        else if (!c.message.empty())
            EXPECT_TRUE(HasLine(3, 0, c.message)) << AllLines();
        else
            EXPECT_TRUE(qvimporttest::Lines().empty()) << AllLines();
        // A refused configuration leaves a descriptor to destroy just as a valid one does.
        DestroyFDesc(fd);
    }
}

// One file with all six sections, checked member by member. [JOIN] stands before [RULE] because
// the reverse order is refused, and the odd entries (unknown columns, stray quotes, extra colons)
// are there to show how they are stored rather than refused.
TEST_F(ImportConfig, SeparatedConfigurationFillsTheDescriptor) {
    int result = -1;
    FileImportDescPtr fd = Configure(
        "[FILE]\nfilename=px_[YYYYMMDD].csv\nfilenamedateoffset= -1\nfilenamedatemaxdaysdiff=+2\nclass=Instr\n"
        "sep=;,|0123456789\nfield=id,name,px:2,*\nrecordtype=R 1\nincrfiletimer=5\nskipheader=Yes\n"
        "[DEPEND]\nsub.c[0]=name\nu=nope\n[DOMAIN]\nname=buy:B,sell:S::x,drop,,:E\nsub.c[0]=b:C\n[FIXED]\nflag=1:x,2\n"
        "[JOIN]\nl=id,\"5,\",\"lit\"\"\",\"\nname=nope,SUB.C[0]\n[RULE]\ns=name:AB;id:>7>\ns=id:>8\n",
        &result);
    // Stops here on a refusal, because the checks below index into lists that would then not be
    // filled.
    ASSERT_EQ(0, result) << AllLines();
    EXPECT_STREQ("px_[YYYYMMDD].csv", fd->filename);
    // The file has a blank between the = and the -1; the number is still read with its sign.
    EXPECT_EQ(-1, fd->filenamedateoffset);
    EXPECT_EQ(2, fd->filenamedatemaxdaysdiff);
    // The number given after STRUCT INSTR in the dictionary text, found although the file spells
    // the class "Instr".
    EXPECT_EQ(10, fd->ClassID);
    EXPECT_EQ(Obj("INSTR"), fd->Obj);
    EXPECT_EQ(0, fd->isFixed);
    EXPECT_STREQ(";,|012345", fd->sep) << "cut to nine characters";
    EXPECT_STREQ("R 1", fd->recordtype);
    // Given as 5 seconds and kept in milliseconds, 5 * 1000.
    EXPECT_EQ(5000, fd->incrfiletimer);
    EXPECT_EQ(1, fd->skipheader);
    // The file has no headerlen key: skipheader=Yes alone makes the header one line long.
    EXPECT_EQ(1, fd->headerLen);
    ASSERT_EQ(4, fd->fieldsnelem);
    EXPECT_EQ(2, fd->fields[2].ndec);
    EXPECT_EQ(TypeDOUBLE, fd->fields[2].FType);
    // Offsets can be compared with the C structure because CheckLayout has already matched every
    // INSTR field to it.
    EXPECT_EQ(static_cast<long>(offsetof(qvimporttest::Instr, px)), fd->fields[2].offset);
    EXPECT_EQ(8, fd->fields[2].fieldlen);
    // STRING name[12] takes thirteen bytes, the terminator included.
    EXPECT_EQ(13, fd->fields[1].fieldlen);
    EXPECT_EQ(0, fd->fields[3].fieldfound) << "a * column has no class field";
    // [DEPEND]: a column that does not exist adds nothing.
    ASSERT_EQ(1, fd->dependfieldsnelem);
    // The link is kept on the source column: name lists index 0 of dependfields, which is
    // sub.c[0].
    ASSERT_EQ(1, fd->fields[1].dependelem);
    EXPECT_EQ(0, fd->fields[1].dependidx[0]);
    // [DOMAIN]: entries with and without stored text, a further ':' ends the stored text.
    ASSERT_EQ(5, fd->fields[1].ndomainelem);
    // The list "buy:B,sell:S::x,drop,,:E" splits at its commas into five entries, the empty one
    // between two commas included.
    EXPECT_STREQ("buy", fd->fields[1].domain[0].svalue);
    EXPECT_STREQ("B", fd->fields[1].domain[0].value);
    EXPECT_STREQ("S", fd->fields[1].domain[1].value);
    // An entry without a colon has a null stored text, which is distinct from an empty one; code
    // that uses the map has to test for it.
    EXPECT_EQ(nullptr, fd->fields[1].domain[2].value);
    EXPECT_STREQ("", fd->fields[1].domain[3].svalue);
    EXPECT_STREQ("", fd->fields[1].domain[4].svalue);
    EXPECT_STREQ("E", fd->fields[1].domain[4].value);
    // sub.c[0] is not a column, so its map is attached to the dependent field of that name.
    ASSERT_EQ(1, fd->dependfields[0].ndomainelem);
    EXPECT_STREQ("C", fd->dependfields[0].domain[0].value);
    ASSERT_EQ(1, fd->fixedfieldsnelem);
    // From "1:x,2" the text before the colon of the first entry is the constant.
    EXPECT_STREQ("1", fd->fixedfields[0].domain[0].svalue);
    // [JOIN]: names looked up at once, literals without their quotes, a lone quote is empty.
    ASSERT_EQ(2, fd->joinfieldsnelem);
    // Commas split the formula before quotes are looked at, so the quoted "5," becomes two parts
    // and the line yields five: id, then four literals.
    ASSERT_EQ(5, fd->joinfields[0].formulaelem);
    // A name is kept as a pair: idxvector tells which list it was found in and idx the place in
    // that list. As the checks here and in the next test show, 0 is the columns, 1 the dependent
    // fields and 3 the join fields.
    EXPECT_EQ(0, fd->joinfields[0].formula[0].idx);
    EXPECT_EQ(0, fd->joinfields[0].formula[0].idxvector);
    EXPECT_STREQ("5", fd->joinfields[0].formula[1].value);
    EXPECT_STREQ("", fd->joinfields[0].formula[2].value) << "the comma split the literal";
    EXPECT_STREQ("lit\"\"", fd->joinfields[0].formula[3].value) << "one closing quote dropped";
    EXPECT_STREQ("", fd->joinfields[0].formula[4].value);
    // A name found nowhere does not refuse the file. It keeps idx -1 with idxvector 3, and its
    // value stays null, so it is not mistaken for a literal.
    EXPECT_EQ(-1, fd->joinfields[1].formula[0].idx);
    EXPECT_EQ(3, fd->joinfields[1].formula[0].idxvector);
    EXPECT_EQ(nullptr, fd->joinfields[1].formula[0].value);
    // SUB.C[0] matches the dependent field sub.c[0] without regard to case.
    EXPECT_EQ(0, fd->joinfields[1].formula[1].idx);
    EXPECT_EQ(1, fd->joinfields[1].formula[1].idxvector);
    // [RULE]: two lines for one field are two rules, both found; an empty condition text.
    ASSERT_EQ(2, fd->rulefieldsnelem);
    EXPECT_STREQ("7", fd->rulefields[0].Rulevalue) << "the result ends at a further >";
    EXPECT_STREQ("8", fd->rulefields[1].Rulevalue);
    // In "name:AB;id:>7>" the semicolon parts the conditions and the first > ends them, leaving AB
    // for name and an empty text for id.
    ASSERT_EQ(2, fd->rulefields[0].formulaelem);
    EXPECT_STREQ("AB", fd->rulefields[0].formula[0].value);
    EXPECT_STREQ("", fd->rulefields[0].formula[1].value);
    EXPECT_EQ(1, fd->rulefields[0].fieldfound);
    EXPECT_EQ(1, fd->rulefields[1].fieldfound);
    EXPECT_EQ(TypeSHORT, fd->rulefields[1].FType);
    DestroyFDesc(fd);
}

// Each key appears first with a value and then bare. The bare line must neither clear the earlier
// value nor start its list again.
TEST_F(ImportConfig, KeysWithoutValueAndRepeatedLists) {
    int result = -1;
    FileImportDescPtr fd = Configure(
        "[FILE]\ntype=FIXED\ntype\nfilename=a.txt\nfilename\nclass=INSTR\nclass\nsize=2,3\nsize\nfield=id,name\n"
        "field\nskipheader=Yes\nskipheader\n",
        &result);
    ASSERT_EQ(0, result) << AllLines();
    EXPECT_EQ(1, fd->isFixed) << "a key without = is ignored";
    EXPECT_STREQ("a.txt", fd->filename);
    EXPECT_EQ(1, fd->skipheader);
    // Widths and names come from separate keys but are paired by position: id gets 2, name gets 3.
    EXPECT_EQ(2, fd->fields[0].size);
    EXPECT_EQ(3, fd->fields[1].size);
    DestroyFDesc(fd);
}

// Names are looked up when their line is read, so the order of lines decides what a formula can
// refer to.
TEST_F(ImportConfig, ForwardJoinReferenceAndRuleOnAJoinField) {
    int result = -1;
    FileImportDescPtr fd = Configure(kSeparated + "[JOIN]\nsub.c[0]=name,ul\nul=id\n[RULE]\ns=ul:1>2\n", &result);
    ASSERT_EQ(0, result) << AllLines();
    EXPECT_EQ(-1, fd->joinfields[0].formula[1].idx) << "ul is defined on a later line";
    EXPECT_EQ(0, fd->joinfields[1].formula[0].idx);
    // ul is no column, and rules are read after the joins, so the rule finds it as the second join
    // field: index 1 in list 3.
    EXPECT_EQ(1, fd->rulefields[0].formula[0].idx);
    EXPECT_EQ(3, fd->rulefields[0].formula[0].idxvector);
    DestroyFDesc(fd);
}

TEST_F(ImportConfig, ArrayElementsAndNestedFieldsAreFound) {
    int result = -1;
    FileImportDescPtr fd = Configure("[FILE]\nclass=INSTR\nsep=;\nfield=SUB.A,sub.c[1],arr[2],ARR[0]\n", &result);
    ASSERT_EQ(0, result) << AllLines();
    // The offset of a nested field counts from the start of the whole record, not of the inner
    // structure.
    EXPECT_EQ(static_cast<long>(offsetof(qvimporttest::Instr, sub.a)), fd->fields[0].offset);
    EXPECT_EQ(4, fd->fields[0].fieldlen);
    // An element may use the bytes from itself to the end of its field.
    EXPECT_EQ(static_cast<long>(offsetof(qvimporttest::Instr, sub.c) + 1), fd->fields[1].offset);
    // c has four bytes and the element starts at its second, which leaves 4 - 1 = 3.
    EXPECT_EQ(3, fd->fields[1].fieldlen);
    // Two INT elements of four bytes come before arr[2], and of the array's twelve bytes four
    // remain from there.
    EXPECT_EQ(static_cast<long>(offsetof(qvimporttest::Instr, arr) + 8), fd->fields[2].offset);
    EXPECT_EQ(4, fd->fields[2].fieldlen);
    // The first element has the whole array behind it, so its length is 12 although one INT takes
    // 4.
    EXPECT_EQ(12, fd->fields[3].fieldlen);
    DestroyFDesc(fd);
}

TEST_F(ImportConfig, MissingFileOverlongLineAndOverlongPath) {
    // QVImportNewDesc is called directly because Configure would create the file.
    std::string missing = Path("none.conf");
    FileImportDescPtr fd = QVImportNewDesc(missing.data(), sk_, nullptr, nullptr);
    EXPECT_EQ(1, ReadFileConfig(fd));
    EXPECT_EQ(1, fd->errorfound);
    EXPECT_TRUE(HasLine(3, 0, "fileconfig " + missing + " missing...exiting")) << AllLines();
    DestroyFDesc(fd);

    // A line beyond the buffer is refused, never read as two lines.
    int result = -1;
    // The appended line is number 6, after the five of kSeparated. Its first 11 + 4080 = 4091
    // characters come before "class=NOSUCH", so a reader that cut the line there would take the
    // tail for a class key of its own.
    fd = Configure(kSeparated + "recordtype=" + std::string(4080, 'r') + "class=NOSUCH\n", &result);
    EXPECT_EQ(1, result);
    EXPECT_EQ(1, fd->errorfound);
    EXPECT_TRUE(HasLine(
        3, 0,
        "fileconfig " + Path("import.conf") + " line 6 is longer than 4090 characters or holds a zero byte...exiting"))
        << AllLines();
    DestroyFDesc(fd);
    // Exactly 4090 characters is a line.
    fd = Configure(kSeparated + "recordtype=" + std::string(4090 - 11, 'r') + "\n", &result);
    EXPECT_EQ(0, result) << AllLines();
    // The value is the line without the eleven characters of "recordtype=", stored uncut.
    EXPECT_EQ(4090u - 11, std::strlen(fd->recordtype));
    DestroyFDesc(fd);

    // "/tmp/" and 251 letters make 256 characters, one beyond the limit. The file does not exist
    // either, so the message checked below also shows that the length is judged before the file is
    // reported missing.
    std::string longPath = "/tmp/" + std::string(251, 'p');
    fd = QVImportNewDesc(longPath.data(), sk_, nullptr, nullptr);
    EXPECT_EQ(1, ReadFileConfig(fd));
    EXPECT_EQ(1, fd->errorfound);
    EXPECT_TRUE(HasLine(3, 0, "fileconfig path longer than 255 characters...exiting")) << AllLines();
    DestroyFDesc(fd);
}

}  // namespace
