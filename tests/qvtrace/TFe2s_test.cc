// The entity trace text: golden lines, value forms, omissions, masking, hooks and thresholds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../Skeleton/SKTextFixture.h"
#include "TFEntity.h"

namespace {

using namespace txfix;

// The tests compare the text TFe2s writes for a record with the exact text expected, so a change
// in spacing, order or omission shows up. A dictionary describes the record's fields and TFe2s
// walks them by class id; the fixture supplies a shared dictionary, while the parameterised tests
// build one with a single field. The user renderer and the password test are hooks of the whole
// process, so the fixture resets them after each test. A test that builds its own dictionary also
// destroys it.
const std::string kMask = "\xD1\xD1\xD1\xD1";

class TraceText : public ::testing::Test {
protected:
    void SetUp() override { SK = BuildTextFixture(); }
    // Runs after a failed assertion too, so a hook left in place by a broken test cannot change
    // the text in later ones.
    void TearDown() override {
        setUserQVe2s(nullptr);
        TFSetIsPasswordFieldFunc(tlib_default_SKIsPasswordField);
        _SKDestroySkeleton(SK);
    }
    // Sixteen guard bytes follow the length handed to TFe2s and must keep their '#'. The result
    // must also equal the length of the terminated text, so cases that leave the buffer untouched,
    // or whose renderer returns another number, have to call TFe2s directly.
    std::string Render(long id, void* e, int len = 4096) {
        std::vector<char> buf(static_cast<size_t>(len) + 16, '#');
        const int n = TFe2s(buf.data(), len, SK, id, e);
        for (size_t i = static_cast<size_t>(len); i < buf.size(); i++) EXPECT_EQ(buf[i], '#') << "written past len";
        EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf.data()));
        return std::string(buf.data(), static_cast<size_t>(n));
    }
    SkeletonPtr SK = nullptr;
};

TEST_F(TraceText, GoldenLine) {
    TxRec r = Sample();
    EXPECT_EQ(Render(kTxRecId, &r),
              "TxRec{Qty=[100]UQty=[4000000000]Short=[-5]UShort=[65535]Long=[1]ULong=[7]Dbl=[1.500000]"
              "Bytes=[0]Bytes=[ffffffff]UC=[ffffffc8]Flag=[ffffffff]Code=[AB]Name=[abc]Password=[" +
                  kMask + "]NewPassword=[" + kMask + "]MRKPWD=[" + kMask +
                  "]password=[visible]Day=[1234]LTime=[12300000]MTime=[123456789]TDate=[99]Sub{A=[7]}"
                  "Side=[FxCross]N=[1]N=[3]BAD TYPE(21)Blob=[(buffer)]Text=[(buffer)]Dec=[0,0,0,0]}");
}

TEST_F(TraceText, EmptyEntityShowsOnlyWhatIsAlwaysWritten) {
    TxRec r;
    // Clearing the whole record makes each field zero, so whatever still appears in the text is
    // written regardless of its value.
    std::memset(&r, 0, sizeof r);
    // Zero numbers, empty texts and zero array elements are left out; bytes, enumerations, masks,
    // markers and the decimal words are written whatever they hold.
    EXPECT_EQ(Render(kTxRecId, &r), "TxRec{Bytes=[0]Bytes=[0]UC=[0]Flag=[0]Password=[" + kMask + "]NewPassword=[" +
                                        kMask + "]MRKPWD=[" + kMask +
                                        "]Sub{}Side=[FxBuy]BAD TYPE(21)Blob=[(buffer)]Text=[(buffer)]Dec=[0,0,0,0]}");
    struct Plain {
        int32_t A;
        double D;
        char S[8];
    } p{};
    SkeletonPtr sk = qvtest::BuildDictionary({qvtest::ClassSpec{
        StructType, 9, "Plain", sizeof(Plain),
        {QVT_PRIM(Plain, A, TypeINT), QVT_PRIM(Plain, D, TypeDOUBLE), QVT_STR(Plain, S)}}});
    char buf[2048];
    // Seven is the length of "Plain{}": the integer, the double and the string are all left out,
    // but the braces stay.
    EXPECT_EQ(TFe2s(buf, sizeof buf, sk, 9, &p), 7);
    EXPECT_STREQ(buf, "Plain{}");
    _SKDestroySkeleton(sk);
}

// One field at offset 0 of class "V": its type, its element count, the raw bytes of the record and
// the text expected for it. An empty text means the field is left out altogether.
struct ValueCase {
    PrimitiveType type;
    unsigned long elems;
    std::vector<unsigned char> bytes;
    std::string text;  // the line between "V{" and "}"
};

class TraceValues : public ::testing::TestWithParam<ValueCase> {};

template <typename T>
std::vector<unsigned char> B(T v) {
    std::vector<unsigned char> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

TEST_P(TraceValues, Writes) {
    const ValueCase& c = GetParam();
    std::vector<unsigned char> rec(c.bytes);
    // Eight zero bytes follow the field and count in the class size, so a character field that
    // fills its length, such as "abc" in three, is followed by zeros inside the record.
    rec.resize(rec.size() + 8, 0);
    // Strings need their own field builder; the other types share the primitive one.
    qvtest::FieldSpec f = c.type == TypeSTRING ? qvtest::Str("F", 0, c.elems) : qvtest::Prim("F", c.type, 0, c.elems);
    SkeletonPtr sk = qvtest::BuildDictionary({qvtest::ClassSpec{StructType, 9, "V", rec.size(), {f}}});
    char buf[2048];
    const int n = TFe2s(buf, sizeof buf, sk, 9, rec.data());
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::string("V{") + c.text + "}");
    _SKDestroySkeleton(sk);
}

// Longs print their low 32 bits but are tested for zero as a whole: 4294967297 gives 1, and
// 4294967296 gives 0 instead of being left out. Bytes print as sign-extended hex, so 0x80 becomes
// ffffff80 while 0x7F stays 7f. Sixty-three characters are shown and sixty-four become "(buffer)".
// A character field starting with zero is left out even if more follows. The literal byte lists
// for the decimal and the last integer array are little-endian: 1, 0, 3 shows as two items because
// the zero element is skipped.
INSTANTIATE_TEST_SUITE_P(
    TFe2s, TraceValues,
    ::testing::Values(
        ValueCase{TypeINT, 1, B<int32_t>(INT32_MIN), "F=[-2147483648]"}, ValueCase{TypeINT, 1, B<int32_t>(0), ""},
        ValueCase{TypeUINT, 1, B<uint32_t>(UINT32_MAX), "F=[4294967295]"},
        ValueCase{TypeSHORT, 1, B<int16_t>(-1), "F=[-1]"}, ValueCase{TypeUSHORT, 1, B<uint16_t>(9), "F=[9]"},
        ValueCase{TypeLONG, 1, B<long>(4294967297L), "F=[1]"},
        ValueCase{TypeLONG, 1, B<long>(4294967296L), "F=[0]"},  // not zero as a whole: written
        ValueCase{TypeLONG, 1, B<long>(-1L), "F=[-1]"},
        ValueCase{TypeULONG, 1, B<unsigned long>(0x1FFFFFFFFUL), "F=[4294967295]"},
        ValueCase{TypeDATE, 1, B<unsigned long>(1234567), "F=[1234567]"},
        ValueCase{TypeDTIME, 1, B<unsigned long>(2359599999UL), "F=[2359599999]"},
        ValueCase{TypeFLOAT, 1, B<float>(0.0f), ""}, ValueCase{TypeFLOAT, 1, B<float>(-0.0f), ""},
        ValueCase{TypeFLOAT, 1, B<float>(0.5f), "F=[0.500000]"},
        ValueCase{TypeDOUBLE, 1, B<double>(1.5), "F=[1.500000]"},
        ValueCase{TypeDOUBLE, 1, B<double>(std::nan("")), "F=[nan]"},
        ValueCase{TypeDOUBLE, 1, B<double>(-3e9), "F=[-3.000000e+09]"},
        ValueCase{TypeBYTE, 2, {0x00, 0xFF}, "F=[0]F=[ffffffff]"}, ValueCase{TypeBOOLEAN, 1, {0x7F}, "F=[7f]"},
        ValueCase{TypeUCHAR, 1, {0x80}, "F=[ffffff80]"},
        ValueCase{TypeBYTE, 11, std::vector<unsigned char>(11, 1), "F=[(buffer)]"},
        ValueCase{TypeCHAR, 1, {'z'}, "F=[z]"}, ValueCase{TypeCHAR, 3, {'a', 'b', 'c'}, "F=[abc]"},
        ValueCase{TypeCHAR, 63, std::vector<unsigned char>(63, 'c'), "F=[" + std::string(63, 'c') + "]"},
        ValueCase{TypeCHAR, 64, std::vector<unsigned char>(64, 'c'), "F=[(buffer)]"},
        ValueCase{TypeCHAR, 4, {0, 'x', 0, 0}, ""},
        ValueCase{TypeSTRING, 4, {'a', 'b', 'c', 'd'}, "F=[\xD1\xD1\xD1\xD1]"},  // no terminator: masked
        ValueCase{TypeSTRING, 4, {'a', 0, 'x', 'x'}, "F=[a]"},
        ValueCase{TypeDECNUM, 1, {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255}, "F=[1,2,0,4294967295]"},
        ValueCase{TypePOINTER, 1, B<void*>(nullptr), "BAD TYPE(21)"},
        ValueCase{TypeLONG_LONG, 1, B<long long>(5), ""}, ValueCase{TypeULONG_LONG, 1, B<unsigned long long>(5), ""},
        ValueCase{TypeINT, 3, {1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}, "F=[1]F=[3]"}));

TEST_F(TraceText, UnionAndEnumerationForms) {
    TxUnionHolder u{1, 2.5, 3};
    // The union's members are not written, only its empty braces, and the walk still finds the
    // field behind it.
    EXPECT_EQ(Render(kTxUnionHolderId, &u), "TxUnionHolder{Before=[1]U{}After=[3]}");
    TxBadEnumHolder b{};
    // No enumerator has the value 5, so the number is shown in the BAD form; the negative value
    // below takes the same path.
    b.Side = 5;
    b.Tail = 4;
    // A field whose class is missing from the dictionary says so in place and the line goes on.
    EXPECT_EQ(Render(kTxBadEnumHolderId, &b),
              "TxBadEnumHolder{Side=[:-( {5} BAD][scan entity UNK CLASS - 0]Tail=[4]}");
    b.Side = -1;
    EXPECT_EQ(Render(kTxBadEnumHolderId, &b),
              "TxBadEnumHolder{Side=[:-( {-1} BAD][scan entity UNK CLASS - 0]Tail=[4]}");
}

TEST_F(TraceText, ShortFormsWithoutAnEntity) {
    TxRec r = Sample();
    // Id 0 is refused before the entity matters: even with a valid record the text is just the
    // unknown-class form.
    EXPECT_EQ(Render(0, &r), "[UNK CLASS]");
    EXPECT_EQ(Render(kTxRecId, nullptr), "TxRec");
    // An unknown id is worded differently with and without an entity, so the text tells which of
    // the two calls went wrong.
    EXPECT_EQ(Render(777, nullptr), "[TFe2s UNK CLASS - 777]");
    EXPECT_EQ(Render(777, &r), "[scan entity UNK CLASS - 777]");
    EXPECT_EQ(Render(-4, &r), "[scan entity UNK CLASS - -4]");
    // Short forms are cut to a small buffer.
    EXPECT_EQ(Render(777, nullptr, 6), "[TFe2");
    // One byte has room for the terminating zero only, so the result is 0 and the text empty. A
    // zero length or a null buffer also gives 0.
    char one[1] = {'#'};
    EXPECT_EQ(TFe2s(one, 1, SK, 0, nullptr), 0);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(TFe2s(one, 0, SK, 0, nullptr), 0);
    EXPECT_EQ(TFe2s(nullptr, 100, SK, 0, nullptr), 0);
}

// The string flag picks a string or a character-array field, empty leaves the record all zero, and
// masked is the outcome expected from the field's name.
struct MaskCase {
    const char* field;
    bool string;
    bool empty;
    bool masked;
};

class TraceMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(TraceMask, FollowsTheDefaultTest) {
    const MaskCase& c = GetParam();
    char rec[8] = {};
    if (!c.empty) std::memcpy(rec, "pw", 2);
    qvtest::FieldSpec f = c.string ? qvtest::Str(c.field, 0, 8) : qvtest::Prim(c.field, TypeCHAR, 0, 8);
    SkeletonPtr sk = qvtest::BuildDictionary({qvtest::ClassSpec{StructType, 9, "R", sizeof rec, {f}}});
    char buf[2048];
    TFe2s(buf, sizeof buf, sk, 9, rec);
    // A masked field is written even when empty, with the same four characters, so the trace does
    // not tell whether a password was set. An unmasked empty field leaves just "R{}".
    std::string want = "R{";
    if (c.masked) {
        want += std::string(c.field) + "=[" + kMask + "]";
    } else if (!c.empty) {
        want += std::string(c.field) + "=[pw]";
    }
    EXPECT_EQ(std::string(buf), want + "}");
    _SKDestroySkeleton(sk);
}

// The default test looks at exact names, not at parts of them: "MRKPWD" and "mrkpwd" are both
// masked, but lower-case "password" and the longer "OldPasswords" are not.
INSTANTIATE_TEST_SUITE_P(TFe2s, TraceMask,
                         ::testing::Values(MaskCase{"Password", true, true, true}, MaskCase{"Password", true, false, true},
                                           MaskCase{"Password", false, true, true},
                                           MaskCase{"NewPassword", true, false, true},
                                           MaskCase{"OldPassword", false, false, true},
                                           MaskCase{"MRKPWD", true, false, true}, MaskCase{"mrkpwd", false, false, true},
                                           MaskCase{"password", true, false, false},
                                           MaskCase{"password", true, true, false},
                                           MaskCase{"OldPasswords", true, false, false}));

TEST_F(TraceText, PasswordTestHook) {
    EXPECT_EQ(TFSetIsPasswordFieldFunc(tlib_default_SKIsPasswordField), &tlib_default_SKIsPasswordField);
    auto onlyCode = [](const char* n) { return static_cast<int>(std::strcmp(n, "Code") == 0); };
    // The setter returns the function that was in place before, which lets a caller put it back;
    // the last line of this test gets onlyCode back the same way.
    EXPECT_EQ(TFSetIsPasswordFieldFunc(onlyCode), &tlib_default_SKIsPasswordField);
    TxRec r = Sample();
    const std::string t = Render(kTxRecId, &r);
    // An installed test replaces the default one instead of adding to it: Code is now masked and
    // Password appears in clear.
    EXPECT_NE(t.find("Code=[" + kMask + "]"), std::string::npos) << t;
    EXPECT_NE(t.find("Password=[secret]"), std::string::npos) << t;
    EXPECT_EQ(TFSetIsPasswordFieldFunc(tlib_default_SKIsPasswordField), static_cast<TFIsPasswordFieldFunc>(onlyCode));
}

TEST_F(TraceText, UserRenderer) {
    TxRec r = Sample();
    // Static because the renderer must convert to a plain function pointer and so cannot capture
    // locals.
    static unsigned long seenLen, seenId;
    setUserQVe2s([](char* str, unsigned long len, unsigned long id, void*) {
        seenLen = len;
        seenId = id;
        std::strcpy(str, "mine");
        // Deliberately not the length of "mine", which is 4: the 12 checked below shows that TFe2s
        // passes the renderer's own result through.
        return 12;
    });
    char buf[2048];
    EXPECT_EQ(TFe2s(buf, sizeof buf, SK, kTxRecId, &r), 12);
    EXPECT_STREQ(buf, "mine");
    EXPECT_EQ(seenLen, sizeof buf);
    EXPECT_EQ(seenId, static_cast<unsigned long>(kTxRecId));
    // A renderer that returns 0 declines the entity, and the built-in text is written as if none
    // were installed.
    setUserQVe2s([](char*, unsigned long, unsigned long, void*) { return 0; });
    EXPECT_EQ(Render(kTxRecId, &r).rfind("TxRec{Qty=[100]", 0), 0u);
    setUserQVe2s(nullptr);
    EXPECT_EQ(Render(kTxRecId, &r).rfind("TxRec{Qty=[100]", 0), 0u);
}

TEST_F(TraceText, BufferThresholds) {
    TxRec r = Sample();
    // Under 1024 characters: nothing written, the buffer untouched.
    char small[1023];
    std::memset(small, '#', sizeof small);
    // Not even a terminating zero is written below 1024, so a caller must check the result before
    // reading the buffer.
    EXPECT_EQ(TFe2s(small, sizeof small, SK, kTxRecId, &r), 0);
    for (char c : small) EXPECT_EQ(c, '#');
    // Exactly 1024: the first item only.
    EXPECT_EQ(Render(kTxRecId, &r, 1024), "TxRec{");
    // Items are accepted while no more than len - 1024 characters are written.
    EXPECT_EQ(Render(kTxRecId, &r, 1030), "TxRec{Qty=[100]");
    // The allowance here is 15. "TxRec{" makes 6 characters and Qty brings them to 15, which still
    // admits UQty; the 32 then written stop the rest, closing brace included. With 1030 the
    // allowance is 6, so Qty is the last item in.
    EXPECT_EQ(Render(kTxRecId, &r, 1024 + 15), "TxRec{Qty=[100]UQty=[4000000000]");
}

TEST_F(TraceText, LongItemIsCutAtTheBuffersEnd) {
    std::vector<char> big(5000, 's');
    big.back() = '\0';
    SkeletonPtr sk = qvtest::BuildDictionary(
        {qvtest::ClassSpec{StructType, 9, "Big", big.size(), {qvtest::Str("S", 0, big.size())}}});
    std::vector<char> buf(2048 + 8, '#');
    // The string is accepted because only the 4 characters of "Big{" are written by then, well
    // within the allowance of 1024. It is far longer than the space left, so it is cut to 2047
    // characters and the terminating zero takes the last byte.
    const int n = TFe2s(buf.data(), 2048, sk, 9, big.data());
    EXPECT_EQ(n, 2047);
    EXPECT_EQ(buf[2047], '\0');
    for (size_t i = 2048; i < buf.size(); i++) EXPECT_EQ(buf[i], '#');
    EXPECT_EQ(std::string(buf.data(), 8), "Big{S=[s");
    _SKDestroySkeleton(sk);
}

TEST_F(TraceText, FieldCacheIsUsedWhenPresent) {
    TxRec r = Sample();
    ObjPtr rec = SKFindObj(SK, nullptr, kTxRecId);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->vObj, nullptr);  // TFe2s does not build the cache
    const std::string first = Render(kTxRecId, &r);
    EXPECT_EQ(rec->vObj, nullptr);
    // From here the cache array exists, and the text must not differ from the one rendered without
    // it.
    SKBuildvObj(rec);
    EXPECT_EQ(Render(kTxRecId, &r), first);
    // vObj runs parallel to Field, so the index found by name serves for both. The loop has no
    // bound and relies on the fixture's class having a field "Sub".
    size_t sub = 0;
    while (std::strcmp(rec->Field[sub].FieldName, "Sub") != 0) sub++;
    // The cache entry is the dictionary's own class object, compared by address, not a copy of it.
    EXPECT_EQ(rec->vObj[sub], SKFindObj(SK, const_cast<char*>("TxInner"), 0));
    EXPECT_EQ(Render(kTxRecId, &r), first);
}

TEST_F(TraceText, NestedArraysOfStructures) {
    struct Leg {
        int32_t Px;
    };
    struct Order {
        Leg Legs[3];
    } o{};
    // The middle element stays zero. Unlike a zero number in an array it is not skipped: each
    // structure element gets its name and braces, so the position of a leg can still be counted in
    // the text.
    o.Legs[0].Px = 1;
    o.Legs[2].Px = 3;
    SkeletonPtr sk = qvtest::BuildDictionary(
        {qvtest::ClassSpec{StructType, 0, "Leg", sizeof(Leg), {QVT_PRIM(Leg, Px, TypeINT)}},
         qvtest::ClassSpec{StructType, 9, "Order", sizeof(Order), {QVT_SUB(Order, Legs, "Leg", 3)}}});
    char buf[2048];
    TFe2s(buf, sizeof buf, sk, 9, &o);
    EXPECT_STREQ(buf, "Order{Legs{Px=[1]}Legs{}Legs{Px=[3]}}");
    _SKDestroySkeleton(sk);
}

}  // namespace
