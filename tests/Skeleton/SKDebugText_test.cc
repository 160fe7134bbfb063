// Entity debug texts (dictionary and application-log renderers) and the leaf-field scan.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "SKText.h"
#include "SKTextFixture.h"

namespace {

using namespace txfix;

// Stands for a masked value as four 0xA5 bytes, however long the hidden text is: the two-character
// "pw" and the six-character "secret" both give the same four, so the length does not show either.
const std::string kMask = "\xA5\xA5\xA5\xA5";

class DebugText : public ::testing::Test {
protected:
    void SetUp() override { SK = BuildTextFixture(); }
    // The password test set through TFSetIsPasswordFieldFunc outlives the test that installs it.
    // Putting the default back here keeps a test that swaps it from changing the masks that later
    // tests expect.
    void TearDown() override {
        TFSetIsPasswordFieldFunc(tlib_default_SKIsPasswordField);
        _SKDestroySkeleton(SK);
    }
    // Owned by the fixture: built anew before each test and destroyed after it, so tests must not
    // destroy it themselves.
    SkeletonPtr SK = nullptr;
};

// The full text expected for Sample(). The two renderers differ in one item, MTime, which is
// present only when `bt` is true. The lower-case field "password" stays readable because the
// default test masks "Password" but not that spelling, and the two longer arrays at the end show
// as "(buffer)" instead of their content.
std::string Golden(bool bt) {
    return "Qty:(100)UQty:(4000000000)Short:(-5)UShort:(65535)Long:(4294967297)ULong:(7)Flt:(0.000000)"
           "Dbl:(1.500000)Bytes:(0)Bytes:(255)UC:(200)Flag:(-1)Code:[AB]Name:[abc]Password:[" +
           kMask + "]NewPassword:[" + kMask + "]MRKPWD:[" + kMask +
           "]password:[visible]Day:(1234)LTime:(12300000)" + (bt ? "MTime:(123456789)" : "") +
           "TDate:(99)A:(7)B:(0)Side:[FxCross]N:(1)N:(0)N:(3)LL:(5)Blob:[(buffer)]Text:[(buffer)]";
}

TEST_F(DebugText, GoldenTextOfBothRenderers) {
    TxRec r = Sample();
    EXPECT_EQ(SKEntity2String(SK, kTxRecId, &r), Golden(false));
    EXPECT_EQ(BTEntity2String(SK, kTxRecId, &r), Golden(true));
}

TEST_F(DebugText, ZeroValuesAreWritten) {
    TxRec r;
    std::memset(&r, 0, sizeof r);
    const std::string t = SKEntity2String(SK, kTxRecId, &r);
    // rfind with position 0 can match only at the start, so this checks a prefix without searching
    // the rest of the text.
    EXPECT_EQ(t.rfind("Qty:(0)UQty:(0)", 0), 0u) << t;
    EXPECT_NE(t.find("Name:[]"), std::string::npos);
    EXPECT_NE(t.find("Code:[]"), std::string::npos);
    // Zero is a valid enumerator, the first one, so a cleared record shows its text and not a
    // bad-value mark.
    EXPECT_NE(t.find("Side:[FxBuy]"), std::string::npos);
    EXPECT_NE(t.find("Dbl:(0.000000)"), std::string::npos);
}

// A null entity gives the text "(NULL)", while an unknown class identifier or a null dictionary
// gives an empty string. EXPECT_STREQ tells a null pointer from "", so the renderers have to
// return a real string in these cases too.
TEST_F(DebugText, NullEntityAndUnknownClass) {
    TxRec r = Sample();
    EXPECT_STREQ(SKEntity2String(SK, kTxRecId, nullptr), "(NULL)");
    EXPECT_STREQ(BTEntity2String(SK, kTxRecId, nullptr), "(NULL)");
    EXPECT_STREQ(SKEntity2String(SK, 999, &r), "");
    EXPECT_STREQ(BTEntity2String(SK, 999, &r), "");
    EXPECT_STREQ(SKEntity2String(nullptr, kTxRecId, &r), "");
}

// The union member's 2.5 leaves no trace, not even a field name, and the fields on both sides
// still appear. An enumeration value outside the class's rows, 7 or -1, is written as a signed
// number inside a BAD mark, and rendering goes on to Tail.
TEST_F(DebugText, UnionWritesNothingAndMissingNestedClassIsLeftOut) {
    TxUnionHolder u{1, 2.5, 3};
    EXPECT_STREQ(SKEntity2String(SK, kTxUnionHolderId, &u), "Before:(1)After:(3)");
    TxBadEnumHolder b{};
    b.Side = 7;
    b.Tail = 4;
    EXPECT_STREQ(BTEntity2String(SK, kTxBadEnumHolderId, &b), "Side:[:-( {7} BAD]Tail:(4)");
    b.Side = -1;
    EXPECT_STREQ(SKEntity2String(SK, kTxBadEnumHolderId, &b), "Side:[:-( {-1} BAD]Tail:(4)");
}

// Each renderer has its own setter, and the limit is used up by the next rendering: with 2 set,
// the first call stops after UQty and the second writes the full text again. Because of that, no
// limit is left over for later tests.
TEST_F(DebugText, ItemLimitHoldsForOneRendering) {
    TxRec r = Sample();
    SKSetEntity2StringNFields(2);
    EXPECT_STREQ(SKEntity2String(SK, kTxRecId, &r), "Qty:(100)UQty:(4000000000)");
    EXPECT_EQ(SKEntity2String(SK, kTxRecId, &r), Golden(false));
    BTSetEntity2StrNFileds(3);
    EXPECT_STREQ(BTEntity2String(SK, kTxRecId, &r), "Qty:(100)UQty:(4000000000)Short:(-5)");
    EXPECT_EQ(BTEntity2String(SK, kTxRecId, &r), Golden(true));
}

TEST_F(DebugText, RenderersKeepTheirOwnBuffers) {
    TxRec r = Sample();
    // Kept as a raw pointer on purpose: it is read again only after the other renderer has run, so
    // a shared buffer would show up as changed text.
    const char* sk = SKEntity2String(SK, kTxRecId, &r);
    const char* bt = BTEntity2String(SK, kTxRecId, nullptr);
    EXPECT_NE(sk, bt);
    EXPECT_EQ(std::string(sk), Golden(false));
}

TEST_F(DebugText, DefaultScanProcWritesItems) {
    // TypeNONE clears the text and returns null. Between two such calls the items pile up in one
    // text, so this first call removes whatever earlier use may have left behind.
    EXPECT_EQ(SKDefaultScanProc(TypeNONE, nullptr, nullptr), nullptr);
    int32_t i = -3;
    double d = 0.125;
    // The same byte is read in two ways: as BOOLEAN it is signed and gives -2, as UCHAR it is
    // unsigned and gives 254.
    unsigned char b = 0xFE;
    char name[] = "F", text[] = "t x";
    SKDefaultScanProc(TypeINT, name, &i);
    SKDefaultScanProc(TypeDOUBLE, name, &d);
    SKDefaultScanProc(TypeBOOLEAN, name, &b);
    // Without a name, both the name and its colon are left out, so the item is just "(254)".
    SKDefaultScanProc(TypeUCHAR, nullptr, &b);
    SKDefaultScanProc(TypeSTRING, name, text);
    // POINTER and DECNUM have no value text; a type number past the last one is a bad type.
    SKDefaultScanProc(TypePOINTER, name, &i);
    SKDefaultScanProc(TypeDECNUM, name, &i);
    const char* t = SKDefaultScanProc(static_cast<PrimitiveType>(30), name, &i);
    EXPECT_STREQ(t, "F:(-3)F:(0.125000)F:(-2)(254)F:[t x]F:F:F:BAD TYPE(30)");
    EXPECT_EQ(SKDefaultScanProc(TypeNONE, nullptr, nullptr), nullptr);
    // Only this one item comes back, which proves that the TypeNONE call before it really dropped
    // the earlier ones.
    EXPECT_STREQ(SKDefaultScanProc(TypeINT, name, &i), "F:(-3)");
}

// Password fields: the debug texts go to log files, so they mask what the trace text masks.
struct MaskCase {
    const char* field;
    bool string;  // STRING, else CHAR[8]
    bool masked;
};

// Does not derive from DebugText, since each case needs a dictionary with its own field name. It
// relies on the default password test being installed, which DebugText's TearDown restores.
class DebugTextMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(DebugTextMask, FollowsThePasswordTest) {
    const MaskCase& c = GetParam();
    struct Rec {
        char V[8];
    } rec{};
    // Copies no terminator; the zeroed record supplies it. A text without one would be masked for
    // that reason alone and spoil the unmasked cases.
    std::memcpy(rec.V, "pw", 2);
    qvtest::FieldSpec f = c.string ? qvtest::Str(c.field, 0, 8) : qvtest::Prim(c.field, TypeCHAR, 0, 8);
    SkeletonPtr sk = qvtest::BuildDictionary({qvtest::ClassSpec{StructType, 9, "R", sizeof(Rec), {f}}});
    const std::string want = std::string(c.field) + ":[" + (c.masked ? kMask : "pw") + "]";
    EXPECT_EQ(SKEntity2String(sk, 9, &rec), want);
    EXPECT_EQ(BTEntity2String(sk, 9, &rec), want);
    _SKDestroySkeleton(sk);
}

// The cases mark the edges of the default test. "mrkpwd" and "MrkPwd" are both masked, so case
// does not matter there, yet "password" is not masked although "Password" is. "Passwords" and
// "AuthType" show that a matching beginning is not enough. STRING and CHAR fields are treated
// alike.
INSTANTIATE_TEST_SUITE_P(
    DebugText, DebugTextMask,
    ::testing::Values(MaskCase{"Password", true, true}, MaskCase{"Password", false, true},
                      MaskCase{"NewPassword", true, true}, MaskCase{"OldPassword", false, true},
                      MaskCase{"mrkpwd", true, true}, MaskCase{"MrkPwd", false, true},
                      MaskCase{"EncryptedPassword", true, true}, MaskCase{"NewEncryptedPassword", true, true},
                      MaskCase{"AuthToken", true, true}, MaskCase{"AuthType", true, false},
                      MaskCase{"password", true, false}, MaskCase{"Passwords", true, false},
                      MaskCase{"Code", false, false}));

TEST_F(DebugText, HostPasswordTestApplies) {
    TxRec r = Sample();
    // The setter returns the test it replaces. The lambda captures nothing, which is what lets it
    // convert to a plain function pointer.
    const TFIsPasswordFieldFunc old =
        TFSetIsPasswordFieldFunc([](const char* n) { return static_cast<int>(std::strcmp(n, "Name") == 0); });
    EXPECT_EQ(old, &tlib_default_SKIsPasswordField);
    const std::string t = SKEntity2String(SK, kTxRecId, &r);
    EXPECT_NE(t.find("Name:[" + kMask + "]"), std::string::npos) << t;
    // The host's test replaces the default one and does not add to it: a field the default would
    // mask is now written in clear.
    EXPECT_NE(t.find("Password:[secret]"), std::string::npos) << t;
    // A null test is refused: the installed one stays.
    EXPECT_NE(TFSetIsPasswordFieldFunc(nullptr), old);
    // Name is still masked after the null call, and in the other renderer as well, so both consult
    // the same installed test.
    EXPECT_NE(std::string(BTEntity2String(SK, kTxRecId, &r)).find("Name:[" + kMask + "]"), std::string::npos);
}

TEST_F(DebugText, UnterminatedStringIsMasked) {
    TxRec r = Sample();
    // Fills the array to its last byte, leaving no terminating zero. The renderer has to notice
    // this within the field's length and mask the value, not read on into the next field.
    std::memset(r.Name, 'z', sizeof r.Name);
    const std::string t = BTEntity2String(SK, kTxRecId, &r);
    EXPECT_NE(t.find("Name:[" + kMask + "]"), std::string::npos) << t;
    EXPECT_EQ(t.find("zzz"), std::string::npos);
}

TEST_F(DebugText, ByteArraysUpToTenAreWrittenPerElement) {
    struct Rec {
        unsigned char B10[10];
        unsigned char B11[11];
    } rec{};
    // Only the last element is nonzero, so the "(9)" at the end shows that the tenth element is
    // reached. One byte more, as in B11, and the array turns into "(buffer)".
    rec.B10[9] = 9;
    SkeletonPtr sk = qvtest::BuildDictionary({qvtest::ClassSpec{
        StructType, 9, "R", sizeof(Rec), {QVT_PRIM(Rec, B10, TypeBYTE), QVT_PRIM(Rec, B11, TypeBYTE)}}});
    EXPECT_STREQ(SKEntity2String(sk, 9, &rec),
                 "B10:(0)B10:(0)B10:(0)B10:(0)B10:(0)B10:(0)B10:(0)B10:(0)B10:(0)B10:(9)B11:[(buffer)]");
    _SKDestroySkeleton(sk);
}

// Items stop once more than the largest length has been written; the text stays in the buffer.
struct Threshold {
    const char* (*render)(SkeletonPtr, long, void*);
    size_t maxLen;
    size_t bufSize;
};

class DebugTextThreshold : public ::testing::TestWithParam<Threshold> {};

TEST_P(DebugTextThreshold, DropsItemsPastTheLargestLength) {
    const Threshold& th = GetParam();
    // Enough items to pass either limit: the shortest, "F0000:(0)", takes 9 characters, and all
    // 1200 together come to 13290, more than the larger buffer of 8192.
    constexpr int kFields = 1200;
    std::vector<qvtest::FieldSpec> fields;
    std::vector<int32_t> rec(kFields);
    std::string want;
    for (int i = 0; i < kFields; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "F%04d", i);
        fields.push_back(qvtest::Prim(name, TypeINT, static_cast<unsigned long>(i) * 4));
        rec[static_cast<size_t>(i)] = i;
        // The length is tested before an item is added, so the text ends with the item that
        // crosses the limit. For 3072, items F0000 to F0288 make 3069 characters, F0289 still goes
        // in and gives 3080, and F0290 is dropped.
        if (want.size() <= th.maxLen) want += std::string(name) + ":(" + std::to_string(i) + ")";
    }
    SkeletonPtr sk = qvtest::BuildDictionary({qvtest::ClassSpec{StructType, 9, "Wide", kFields * 4, fields}});
    const std::string t = th.render(sk, 9, rec.data());
    EXPECT_EQ(t, want);
    EXPECT_GT(t.size(), th.maxLen);
    _SKDestroySkeleton(sk);

    // One item longer than the buffer is cut at the buffer's end.
    std::vector<char> big(th.bufSize * 2, 'y');
    // The terminator keeps this a valid string; without it the value would be masked instead of
    // cut.
    big.back() = '\0';
    sk = qvtest::BuildDictionary(
        {qvtest::ClassSpec{StructType, 9, "Big", big.size(), {qvtest::Str("S", 0, big.size())}}});
    const std::string b = th.render(sk, 9, big.data());
    // One byte of the buffer is kept for the terminating zero, so a 4096-byte buffer holds 4095
    // characters.
    EXPECT_EQ(b.size(), th.bufSize - 1);
    EXPECT_EQ(b.rfind("S:[yyy", 0), 0u);
    _SKDestroySkeleton(sk);
}

// These two wrappers give both renderers the exact function type that Threshold::render stores.
const char* SKRender(SkeletonPtr s, long id, void* e) { return SKEntity2String(s, id, e); }
const char* BTRender(SkeletonPtr s, long id, void* e) { return BTEntity2String(s, id, e); }

INSTANTIATE_TEST_SUITE_P(DebugText, DebugTextThreshold,
                         ::testing::Values(Threshold{SKRender, 3072, 4096}, Threshold{BTRender, 7168, 8192}));

// ---- leaf-field scan ----

struct ScanRec {
    // The expected offsets below follow from this layout: F at 0, S at 12, Str at 20, then two
    // bytes of padding so that Side lands on 32, and SubArr at 36. A change here means changing
    // them too.
    int32_t F[3];
    TxInner S;
    char Str[10];
    int32_t Side;
    int32_t SubArr[2][2];
};

using Report = std::tuple<std::string, int, int, PrimitiveType, bool>;

// The report stores its own copy of the name, because the scan writes its names into a buffer that
// it goes on using. Returning 0 lets the scan continue.
int Collect(char* name, int offset, int len, PrimitiveType type, ObjPtr en, void* ud) {
    static_cast<std::vector<Report>*>(ud)->emplace_back(name, offset, len, type, en != nullptr);
    return 0;
}

// Fields refer to nested classes by name. SubArr's four integers are described as two Pair
// structures of two V each, which gives the scan an array inside an array. The caller destroys the
// result.
SkeletonPtr ScanDictionary() {
    using namespace qvtest;
    return BuildDictionary({Enum("TxSide", {"FxBuy", "FxSell"}),
                            ClassSpec{StructType, 0, "TxInner", sizeof(TxInner),
                                      {QVT_PRIM(TxInner, A, TypeINT), QVT_PRIM(TxInner, B, TypeINT)}},
                            ClassSpec{StructType, 0, "Pair", 8, {Prim("V", TypeINT, 0, 2)}},
                            ClassSpec{StructType, 9, "ScanRec", sizeof(ScanRec),
                                      {QVT_PRIM(ScanRec, F, TypeINT), QVT_SUB(ScanRec, S, "TxInner", 1),
                                       QVT_STR(ScanRec, Str), Sub("Side", "TxSide", offsetof(ScanRec, Side), 4),
                                       QVT_SUB(ScanRec, SubArr, "Pair", 2)}}});
}

TEST(SKScanField, ReportsEveryLeaf) {
    SkeletonPtr sk = ScanDictionary();
    std::vector<Report> got;
    char cls[] = "ScanRec";
    EXPECT_EQ(SKScanField(sk, cls, nullptr, 0, Collect, &got), 0);
    // The length is that of the whole leaf field, not of one element: each F entry says 12.
    // Offsets add up along the path, so SubArr[1].V[1] is 36 + 1*8 + 1*4 = 48. The last value is
    // true only for Side, where the enumeration class is passed along.
    const std::vector<Report> want = {
        {"F[0]", 0, 12, TypeINT, false},        {"F[1]", 4, 12, TypeINT, false},
        {"F[2]", 8, 12, TypeINT, false},        {"S.A", 12, 4, TypeINT, false},
        {"S.B", 16, 4, TypeINT, false},         {"Str", 20, 10, TypeSTRING, false},
        {"Side", 32, 4, TypeINT, true},         {"SubArr[0].V[0]", 36, 8, TypeINT, false},
        {"SubArr[0].V[1]", 40, 8, TypeINT, false}, {"SubArr[1].V[0]", 44, 8, TypeINT, false},
        {"SubArr[1].V[1]", 48, 8, TypeINT, false}};
    EXPECT_EQ(got, want);
    _SKDestroySkeleton(sk);
}

TEST(SKScanField, MissingArgumentsGiveOne) {
    SkeletonPtr sk = ScanDictionary();
    std::vector<Report> got;
    char cls[] = "ScanRec", empty[] = "", none[] = "NoSuch", name[8] = "";
    // Each call spoils one argument and leaves the others valid, so every 1 has a single cause.
    // The check that `got` is empty covers all of them together.
    EXPECT_EQ(SKScanField(sk, empty, nullptr, 0, Collect, &got), 1);
    EXPECT_EQ(SKScanField(sk, none, nullptr, 0, Collect, &got), 1);
    EXPECT_EQ(SKScanField(nullptr, cls, nullptr, 0, Collect, &got), 1);
    EXPECT_EQ(SKScanField(sk, cls, nullptr, 0, nullptr, &got), 1);
    EXPECT_EQ(SKScanField(sk, nullptr, nullptr, 0, Collect, &got), 1);
    // A name position outside the name of a scan in progress: nothing to write into.
    EXPECT_EQ(SKScanField(sk, cls, name, 0, Collect, &got), 1);
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(got.empty());
    // An enumeration class on its own is reported once with the empty name.
    char en[] = "TxSide";
    // The starting offset of 100 is carried into the report unchanged.
    EXPECT_EQ(SKScanField(sk, en, nullptr, 100, Collect, &got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Report("", 100, 4, TypeINT, true));
    _SKDestroySkeleton(sk);
}

TEST(SKScanField, NonzeroResultEndsTheFieldOrTheScan) {
    SkeletonPtr sk = ScanDictionary();
    std::vector<std::string> seen;
    auto stopAt = [](char* name, int, int, PrimitiveType, ObjPtr, void* ud) {
        auto* v = static_cast<std::vector<std::string>*>(ud);
        v->push_back(name);
        // The same result 5 has two effects. At F[1] it ends only the rest of that array and the
        // scan goes on with S; at Str, which is not an array, it ends the scan, and SKScanField
        // returns the 5. Side and SubArr are therefore not seen.
        return (std::strcmp(name, "F[1]") == 0 || std::strcmp(name, "Str") == 0) ? 5 : 0;
    };
    char cls[] = "ScanRec";
    EXPECT_EQ(SKScanField(sk, cls, nullptr, 0, stopAt, &seen), 5);
    // F[2] is skipped (the field ends), then the scan ends at the text field.
    EXPECT_EQ(seen, (std::vector<std::string>{"F[0]", "F[1]", "S.A", "S.B", "Str"}));
    _SKDestroySkeleton(sk);
}

// A scanfunz goes on below a reported name: the nested names are written at the position it
// passes, inside the scan's own name buffer, with offsets from the offset it passes.
struct Below {
    SkeletonPtr sk;
    std::vector<Report> inner;
    char* outside;  // a buffer of the host's, refused as a name position
    // Starts at a value that is neither 0 nor the expected 1, so a callback that never ran cannot
    // pass for a refusal.
    int outsideResult = -1;
};

int ScanBelowStr(char* name, int offset, int, PrimitiveType, ObjPtr, void* ud) {
    auto* b = static_cast<Below*>(ud);
    if (std::strcmp(name, "Str") != 0) return 0;
    char cls[] = "TxInner";
    // Tried while the outer scan is still running, so the refusal is due to the buffer being
    // foreign and not to a lack of any scan.
    b->outsideResult = SKScanField(b->sk, cls, b->outside, offset, Collect, &b->inner);
    // Points at the terminator of "Str". The dot overwrites it and the nested scan writes from the
    // next byte, so the callback sees the joined name "Str.A".
    char* end = name + std::strlen(name);
    *end++ = '.';
    return SKScanField(b->sk, cls, end, offset, Collect, &b->inner);
}

TEST(SKScanField, NamePositionGoesOnBelowAReportedName) {
    SkeletonPtr sk = ScanDictionary();
    char host[64] = "";
    Below b{sk, {}, host};
    char cls[] = "ScanRec";
    EXPECT_EQ(SKScanField(sk, cls, nullptr, 0, ScanBelowStr, &b), 0);
    EXPECT_EQ(b.outsideResult, 1);
    EXPECT_STREQ(host, "");
    // TxInner is laid over the bytes of Str, so its offsets start from Str's 20 and not from 0.
    const std::vector<Report> want = {{"Str.A", 20, 4, TypeINT, false}, {"Str.B", 24, 4, TypeINT, false}};
    EXPECT_EQ(b.inner, want);
    // Once the scan has ended, no position is accepted.
    std::vector<Report> got;
    char inner[] = "TxInner";
    EXPECT_EQ(SKScanField(sk, inner, host, 0, Collect, &got), 1);
    EXPECT_TRUE(got.empty());
    _SKDestroySkeleton(sk);
}

// A name of 1100 characters does not fit, so its field is passed over without a report and without
// an error: the scan still returns 0 and goes on to the next field.
TEST(SKScanField, OverlongNamesAreNotReported) {
    const std::string longName(1100, 'n');
    SkeletonPtr sk = qvtest::BuildDictionary({qvtest::ClassSpec{
        StructType, 9, "R", 8, {qvtest::Prim(longName.c_str(), TypeINT, 0), qvtest::Prim("Ok", TypeINT, 4)}}});
    std::vector<Report> got;
    char cls[] = "R";
    EXPECT_EQ(SKScanField(sk, cls, nullptr, 0, Collect, &got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<0>(got[0]), "Ok");
    _SKDestroySkeleton(sk);
}

}  // namespace
