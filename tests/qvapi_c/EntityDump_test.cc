// Entity lines of the API trace and the compact rendering: which directions are written at which
// thresholds, the renderings of arrays, characters, passwords and enumerations, the bounds of the
// 8192-byte texts, and that no password reaches a file or the host.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "SKFixture.h"
#include "TFEntity.h"
#include "TraceTestSupport.h"
#include "hipx.h"

using namespace qvtracetest;

namespace {

struct InnerRec {
    int Qty;
    char Code[8];
};

// Carries one field for each way of rendering the tests look at: byte arrays short and long, text,
// passwords, an enumeration as a single value and as an array, a nested structure and the plain
// numbers. Dictionary() takes sizes and offsets from this layout, and the text in
// RendersEveryFieldKind follows the order in which Dictionary() lists the fields, so a change here
// has to be carried into both.
struct DumpRec {
    int Qty;
    char Code[8];
    double Price;
    unsigned char Small[4];
    unsigned char Big[16];
    char Name[20];
    char Password[20];
    char NewPassword[33];
    int Side;
    int Sides[2];
    InnerRec In[2];
    short Short;
    unsigned long When;
    long long Wide;
};

// Seven long texts, then one more at the end of a long entity.
struct LongRec {
    char T0[1025], T1[1025], T2[1025], T3[1025], T4[1025], T5[1025], T6[1025];
    char Text[1025];
};

// The tests use 9999 and 777 as classes the dictionary does not know, so new IDs must stay clear
// of those two.
constexpr long kDumpID = 500;
constexpr long kLongID = 501;
constexpr long kInnerID = 502;

SkeletonPtr Dictionary() {
    using namespace qvtest;
    // Built on the first call and then shared by the tests, which treat it as read-only.
    static SkeletonPtr sk = BuildDictionary({
        Enum("Side", {"BUY", "SELL"}),
        ClassSpec{StructType, kInnerID, "Inner", sizeof(InnerRec),
                  {QVT_PRIM(InnerRec, Qty, TypeINT), QVT_STR(InnerRec, Code)}},
        ClassSpec{StructType, kDumpID, "Dump", sizeof(DumpRec),
                  {QVT_PRIM(DumpRec, Qty, TypeINT), QVT_STR(DumpRec, Code), QVT_PRIM(DumpRec, Price, TypeDOUBLE),
                   QVT_PRIM(DumpRec, Small, TypeBYTE), QVT_PRIM(DumpRec, Big, TypeBYTE),
                   QVT_PRIM(DumpRec, Name, TypeCHAR), QVT_PRIM(DumpRec, Password, TypeCHAR),
                   QVT_STR(DumpRec, NewPassword), QVT_SUB(DumpRec, Side, "Side", 1),
                   QVT_SUB(DumpRec, Sides, "Side", 2), QVT_SUB(DumpRec, In, "Inner", 2),
                   QVT_PRIM(DumpRec, Short, TypeSHORT), QVT_PRIM(DumpRec, When, TypeDATE),
                   QVT_PRIM(DumpRec, Wide, TypeLONG_LONG)}},
        ClassSpec{StructType, kLongID, "Long", sizeof(LongRec),
                  {QVT_STR(LongRec, T0), QVT_STR(LongRec, T1), QVT_STR(LongRec, T2), QVT_STR(LongRec, T3),
                   QVT_STR(LongRec, T4), QVT_STR(LongRec, T5), QVT_STR(LongRec, T6), QVT_STR(LongRec, Text)}},
    });
    return sk;
}

// Zeroing the whole record first gives every text its terminator and leaves Big with defined
// bytes. Tests that need other contents change their own copy.
DumpRec Sample() {
    DumpRec r;
    std::memset(&r, 0, sizeof r);
    r.Qty = 10;
    std::strcpy(r.Code, "ABC");
    r.Price = 1.5;
    // 200 to 203 do not fit a signed char, so the expected Small:(200) also proves that bytes are
    // rendered unsigned.
    for (int i = 0; i < 4; i++) r.Small[i] = static_cast<unsigned char>(200 + i);
    std::strcpy(r.Name, "ABC");
    std::strcpy(r.Password, "S3cretPw");
    std::strcpy(r.NewPassword, "N3wSecret");
    r.Side = 1;
    // Side has two values, so 1 is SELL, while 7 and -1 fall outside on either side and must come
    // out as BAD with their number.
    r.Sides[0] = 7;
    r.Sides[1] = -1;
    r.In[0] = {1, "x"};
    r.In[1] = {2, "y"};
    r.Short = -3;
    r.When = 42;
    r.Wide = 99;
    return r;
}

// What Entity2Str puts in place of a password: four bytes of 0xD1, whatever the length of the real
// text. QV_PASSWORD_MASK, used in the framing lines further down, is a different text, ****.
const std::string kMask = "\xD1\xD1\xD1\xD1";

TEST(EntityToString, RendersEveryFieldKind) {
    DumpRec r = Sample();
    char text[8192];
    EXPECT_EQ(Entity2Str(text, Dictionary(), kDumpID, &r), text);
    // Array elements repeat the field name, as Small does four times, but the 16 bytes of Big
    // shrink to one (buffer). The elements of In are flattened into their own fields without the
    // name In. Name and Password have the same type and length, yet Password alone is masked.
    // Wide, a TypeLONG_LONG, leaves no text at all, so the result ends with When.
    std::string expected = "Qty:(10)Code:[ABC]Price:(1.500000)Small:(200)Small:(201)Small:(202)Small:(203)"
                           "Big:(buffer)Name:[ABC]Password:[" + kMask + "]NewPassword:[" + kMask + "]"
                           "Side:[SELL]Sides:[:-( {7} BAD]Sides:[:-( {-1} BAD]Qty:(1)Code:[x]Qty:(2)Code:[y]"
                           "Short:(-3)When:(42)";
    EXPECT_EQ(std::string(text), expected);
}

TEST(EntityToString, NullUnknownAndUnterminated) {
    char text[8192];
    EXPECT_STREQ(Entity2Str(text, Dictionary(), kDumpID, nullptr), "(NULL)");
    DumpRec r = Sample();
    EXPECT_STREQ(Entity2Str(text, Dictionary(), 9999, &r), "");
    EXPECT_STREQ(Entity2Str(text, nullptr, kDumpID, &r), "");
    // A text field without its terminating zero is not read past its length.
    std::memset(r.Code, 'Q', sizeof r.Code);
    Entity2Str(text, Dictionary(), kDumpID, &r);
    // All eight bytes of Code are Q with no zero among them, and the field is shown as the mask
    // instead of its letters.
    EXPECT_NE(std::string(text).find("Code:[" + kMask + "]"), std::string::npos);
}

TEST(EntityToString, ALongEntityStaysWithinItsText) {
    // Seven texts stop short of the limit; the last one then starts and is cut at the end.
    auto* r = new LongRec;
    std::memset(r, 't', sizeof *r);
    for (char* t : {r->T0, r->T1, r->T2, r->T3, r->T4, r->T5, r->T6, r->Text}) t[1024] = '\0';
    // The 64 bytes past the limit are filled with # so that a write beyond 8192 shows up below.
    std::vector<char> text(8192 + 64, '#');
    Entity2Str(text.data(), Dictionary(), kLongID, r);
    // Each of the first seven fields takes 1029 characters, T0:[ plus 1024 letters plus ], which
    // makes 7203. The last field would end at 8234, so it is cut at 8191, leaving one byte for the
    // terminating zero.
    EXPECT_EQ(std::strlen(text.data()), 8191u);
    for (size_t i = 8192; i < text.size(); i++) EXPECT_EQ(text[i], '#');
    // Field by field up to the limit: no field starts after 8065 characters.
    char small[8192];
    // 8064 is just below the point where fields stop being started, so F still begins and is cut
    // at 8191. G then finds the text full and must leave the length as it was.
    long len = 8064, act = 0, limit = 0;
    std::memset(small, 'a', 8064);
    small[8064] = '\0';
    QVApiScanProc(small, TypeSTRING, const_cast<char*>("F"), r->Text, &len, &act, &limit);
    EXPECT_EQ(len, 8191);
    EXPECT_EQ(std::strlen(small), 8191u);
    QVApiScanProc(small, TypeINT, const_cast<char*>("G"), &r->Text, &len, &act, &limit);
    EXPECT_EQ(len, 8191);
    delete r;
}

TEST(EntityToString, FieldProcedureHonoursTheFieldLimitAndTypes) {
    char text[8192] = "";
    // A limit of 1 lets A through and drops B. Setting it to 0 further down lifts the limit,
    // although act is not reset.
    long len = 0, act = 0, limit = 1;
    int v = 5;
    QVApiScanProc(text, TypeINT, const_cast<char*>("A"), &v, &len, &act, &limit);
    QVApiScanProc(text, TypeINT, const_cast<char*>("B"), &v, &len, &act, &limit);
    EXPECT_STREQ(text, "A:(5)");
    limit = 0;
    unsigned char byte = 0xFF;
    // The same byte 0xFF reads as -1 for a boolean and 255 for an unsigned character, and a type
    // without a rendering leaves BAD TYPE with its number. A null name drops the name and colon
    // before the value.
    QVApiScanProc(text, TypeBOOLEAN, nullptr, &byte, &len, &act, &limit);
    QVApiScanProc(text, TypeUCHAR, nullptr, &byte, &len, &act, &limit);
    QVApiScanProc(text, TypePOINTER, nullptr, &byte, &len, &act, &limit);
    EXPECT_STREQ(text, "A:(5)(-1)(255)BAD TYPE(21)");
    EXPECT_EQ(len, static_cast<long>(std::strlen(text)));
}

// ---- Entity lines -----------------------------------------------------------------------------

class EntityLineTest : public TraceDirTest {};

// Direction in is 1 for incoming, 2 for outgoing and 3 for PRT. Option 8 admits incoming lines and
// 16 outgoing ones, while 3 needs neither. A threshold of 3 silences them all, and directions 0
// and 4 write nothing even with both options set.
struct LineCase {
    int threshold;
    int options;
    int in;
    bool written;
};

TEST_F(EntityLineTest, DirectionsAndThresholdsDecideTheLine) {
    const LineCase cases[] = {
        {2, 8, 1, true},   {2, 8, 2, false}, {2, 16, 2, true}, {2, 16, 1, false}, {2, 0, 3, true},
        {0, 0, 3, true},   {3, 24, 1, false}, {3, 24, 2, false}, {3, 0, 3, false}, {2, 24, 0, false},
        {2, 24, 4, false}, {1, 24, 1, true},
    };
    DumpRec r = Sample();
    for (const LineCase& c : cases) {
        QVSetTraceMode(HostProc, static_cast<QVTraceLevelEnum>(c.threshold), c.options, 1, 0, 0);
        // Drops whatever the host procedure has collected so far, so that the count below belongs
        // to the one QVTraceEntity call.
        TakeHostLines();
        QVTraceEntity(EntityRWT, c.in, 7, 65543, Dictionary(), kDumpID, &r, 0, nullptr);
        std::vector<HostLine> got = TakeHostLines();
        EXPECT_EQ(got.size(), c.written ? 1u : 0u) << c.threshold << " " << c.options << " " << c.in;
        for (const HostLine& l : got) EXPECT_EQ(l.event, 0x0202);
    }
    // No entity or no class: nothing.
    QVSetTraceMode(HostProc, QVLevel_Normal, 24, 1, 0, 0);
    TakeHostLines();
    QVTraceEntity(EntityADD, 3, 0, 0, Dictionary(), kDumpID, nullptr, 0, nullptr);
    QVTraceEntity(EntityADD, 3, 0, 0, Dictionary(), 0, &r, 0, nullptr);
    EXPECT_TRUE(TakeHostLines().empty());
}

TEST_F(EntityLineTest, HeadersNameActionDirectionConnectionAndClass) {
    QVSetTraceMode(HostProc, QVLevel_Normal, 8 | 16, 1, 0, 0);
    TakeHostLines();
    DumpRec r = Sample();
    char note[] = "<note>";
    QVTraceEntity(EntityRWT, 1, 7, 65543, Dictionary(), kDumpID, &r, 0, nullptr);
    QVTraceEntity(EntityADD, 3, 7, 65543, Dictionary(), kDumpID, &r, 0, note);
    // Action 42 has no name and becomes E_ACT, and class 777 is not in the dictionary and becomes
    // a question mark. The next call gets the same question mark for a known ID because it passes
    // no dictionary.
    QVTraceEntity(static_cast<EntityAction>(42), 2, -1, 2, Dictionary(), 777, &r, 0, nullptr);
    QVTraceEntity(EntityUSR, 3, 0, 0, nullptr, kDumpID, &r, 0, nullptr);
    std::vector<HostLine> got = TakeHostLines();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text.rfind("E_RWT INC(7-65543) Dump(500) Dump{", 0), 0u) << got[0].text;
    // The PRT header leaves out the connection, though 7 and 65543 were passed, and the note
    // follows the class directly.
    EXPECT_EQ(got[1].text.rfind("E_ADD PRT Dump(500)<note> Dump{", 0), 0u) << got[1].text;
    EXPECT_EQ(got[2].text.rfind("E_ACT OUT(-1-2) ?(777) ", 0), 0u) << got[2].text;
    EXPECT_EQ(got[3].text, "E_USR PRT ?(500) ");
    // The password is masked by the dictionary's renderer as well.
    EXPECT_EQ(got[0].text.find("S3cretPw"), std::string::npos);
    // The lines have to be flushed before the file is read back.
    FlushAllTraceFiles();
    std::vector<std::string> lines = Lines(ReadFile("LOGS/api_20240305.log"));
    ASSERT_GE(lines.size(), 4u);
    // The four entity lines are the last in the file, so the first of them is fourth from the end
    // whatever was logged before. The ASSERT above keeps the unsigned subtraction from wrapping.
    EXPECT_EQ(lines[lines.size() - 4].rfind("09:07:03.045 NRM - E_RWT INC(7-65543) Dump(500) ", 0), 0u);
}

// A host renderer that shows every byte of the entity as it is.
int RawRenderer(char* str, unsigned long len, unsigned long, void* Entity) {
    const GC_LOGIN_REQRec* rec = static_cast<const GC_LOGIN_REQRec*>(Entity);
    return std::snprintf(str, len, "user=%s password=%s", rec->SIB.UserName, rec->SIB.Password);
}

TEST_F(EntityLineTest, NoPasswordReachesAFileOrTheHost) {
    static SkeletonPtr hipx = InitSkeletonhipx();
    ASSERT_NE(hipx, nullptr);
    setUserQVe2s(RawRenderer);
    // 63 includes both direction options, 8 and 16, so entities of all three directions are
    // written.
    QVSetTraceMode(HostProc, QVLevel_Undef, 63, 1, 0, 0);
    QVSetTraceMiddle(nullptr, 1);
    TakeHostLines();
    const char secret[] = "S3cretPw";
    GC_LOGIN_REQRec login;
    std::memset(&login, 0, sizeof login);
    std::strcpy(login.SIB.UserName, "trader");
    std::strcpy(login.SIB.Password, secret);
    GC_LOGIN_EXT_REQRec ext;
    std::memset(&ext, 0, sizeof ext);
    std::strcpy(ext.SIB.UserName, "trader");
    std::strcpy(ext.SIB.Password, secret);
    std::strcpy(ext.SIB.NewPassword, secret);
    for (int in : {1, 2, 3}) {
        QVTraceEntity(EntityADD, in, 1, 2, hipx, GC_LOGIN_REQ_ID, &login, 0, nullptr);
        QVTraceEntity(EntityADD, in, 1, 2, hipx, GC_LOGIN_EXT_REQ_ID, &ext, 0, nullptr);
    }
    // The framing lines of a context's password attribute and of a conversation's open.
    QVFrameIn("--> %s(%x, %d, %s)", "QVSetContextAttribute", 0x1234u, 7, QV_PASSWORD_MASK);
    QVFrameIn("--> %s(%s, %d, %d, %d, %s, %s)", "QVOpenConversationExt", "127.0.0.1", 1, 2, 3, "trader",
              QV_PASSWORD_MASK);
    DumpRec r = Sample();
    std::strcpy(r.Password, secret);
    std::strcpy(r.NewPassword, secret);
    char text[8192];
    QVTrace(QVSource_API, QVLevel_Normal, "%s", Entity2Str(text, Dictionary(), kDumpID, &r));
    // Removes the raw renderer before the checks, so that later tests do not run with it.
    setUserQVe2s(nullptr);
    std::vector<HostLine> got = TakeHostLines();
    // Six entity lines, from two records in three directions, plus two framing lines and the
    // rendered Dump make nine.
    EXPECT_GE(got.size(), 9u);
    int headers = 0;
    std::vector<std::string> texts;
    for (const HostLine& l : got) {
        EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
        headers += l.text.rfind("E_ADD", 0) == 0;
        texts.push_back(l.text);
    }
    EXPECT_EQ(headers, 6);
    // Compares whole lines, so the two E_ADD checks also prove that nothing follows the header of
    // a login entity, even with a host renderer set.
    auto has = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
    EXPECT_TRUE(has("E_ADD PRT GC_LOGIN_REQ(157) "));
    EXPECT_TRUE(has("E_ADD OUT(1-2) GC_LOGIN_EXT_REQ(133) "));
    EXPECT_TRUE(has("--> QVSetContextAttribute(1234, 7, ****)"));
    // Closing the files first makes sure their whole content is on disk for the search.
    CloseAllTraceFiles();
    for (const std::string& name : ListDir("LOGS")) {
        std::string content = ReadFile("LOGS/" + name);
        // An empty file would pass the search for the password without proving anything.
        EXPECT_FALSE(content.empty()) << name;
        EXPECT_EQ(content.find(secret), std::string::npos) << name;
    }
}

}  // namespace
