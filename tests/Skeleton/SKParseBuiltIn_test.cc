// The built-in dictionaries (the gateway's messages, the client's market and service-registry
// classes) written as definition text and parsed back: the parser must find every class as the
// generated tables built it, so that the language and the catalogues cannot drift apart.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "SKDefinitionText.h"
#include "SKParse.h"
#include "hipx.h"
#include "mrk.h"
#include "vunrt.h"

namespace {

struct Parsed {
    SkeletonPtr sk = nullptr;
    ParseErrorRec e{};
    explicit Parsed(std::string text) { sk = SKParseD(text.data(), 1, nullptr, nullptr, &e); }
    Parsed(const Parsed&) = delete;
    ~Parsed() { _SKDestroySkeleton(sk); }
};

// Every class of `want`, in its order, is found in `got` by name and by identifier, equal.
void ExpectSameClasses(SkeletonPtr want, SkeletonPtr got) {
    ASSERT_EQ(want->NumObjs, got->NumObjs);
    for (unsigned long p = 0; p < want->NumObjs; ++p) {
        ObjPtr w = want->Obj[p];
        EXPECT_STREQ(w->ObjName, got->Obj[p]->ObjName) << "class " << p;
        ObjPtr g = SKFindObj(got, w->ObjName, 0);
        EXPECT_EQ("", skdef::CompareClasses(w, g));
        if (w->TypeID != 0) {
            EXPECT_EQ(g, SKFindObj(got, nullptr, w->TypeID)) << w->ObjName;
        }
    }
}

void ExpectRow(SkeletonPtr sk, const char* enumeration, unsigned long position, const char* text) {
    ObjPtr o = SKFindObj(sk, const_cast<char*>(enumeration), 0);
    ASSERT_NE(nullptr, o) << enumeration;
    ASSERT_LT(position, o->NumFields) << enumeration;
    EXPECT_STREQ(text, o->Field[position].FieldName) << enumeration << " row " << position;
}

struct BuiltIn {
    const char* name;
    SkeletonPtr (*build)();
};

void PrintTo(const BuiltIn& b, std::ostream* os) { *os << b.name; }

class BuiltInAsText : public ::testing::TestWithParam<BuiltIn> {};

TEST_P(BuiltInAsText, ParsesToTheSameClasses) {
    SkeletonPtr built = GetParam().build();
    ASSERT_NE(nullptr, built);
    std::string text, why;
    ASSERT_TRUE(skdef::WriteDefinitionText(built, &text, &why)) << why;
    Parsed parsed(text);
    ASSERT_NE(nullptr, parsed.sk) << parsed.e.error << " at line " << parsed.e.lineNum;
    ExpectSameClasses(built, parsed.sk);
    _SKDestroySkeleton(built);
}

INSTANTIATE_TEST_SUITE_P(Dictionaries, BuiltInAsText,
                         ::testing::Values(BuiltIn{"hipx", InitSkeletonhipx}, BuiltIn{"mrk", InitSkeletonmrk},
                                           BuiltIn{"vunrt", InitSkeletonvunrt}),
                         [](const ::testing::TestParamInfo<BuiltIn>& i) { return std::string(i.param.name); });

// The texts the catalogues give several values of one enumeration keep every position once parsed.
TEST(BuiltInAsText, SharedEnumeratorTextsKeepTheirPositions) {
    struct Shared {
        SkeletonPtr (*build)();
        const char* enumeration;
        std::vector<unsigned long> positions;
        const char* text;
    };
    const Shared cases[] = {{InitSkeletonhipx, "SIB_CHANGEPWDRESULT", {1, 4}, "Action not permitted"},
                            {InitSkeletonmrk, "NAM_TRANS_CODE", {5, 139, 244}, "Invalid Market Status"},
                            {InitSkeletonmrk, "MRK_MARKET_STATUS", {4, 6}, "Mercato Aperto"}};
    for (const Shared& c : cases) {
        SkeletonPtr built = c.build();
        std::string text, why;
        ASSERT_TRUE(skdef::WriteDefinitionText(built, &text, &why)) << why;
        Parsed parsed(text);
        ASSERT_NE(nullptr, parsed.sk) << parsed.e.error << " at line " << parsed.e.lineNum;
        for (unsigned long p : c.positions) {
            ExpectRow(built, c.enumeration, p, c.text);
            ExpectRow(parsed.sk, c.enumeration, p, c.text);
        }
        _SKDestroySkeleton(built);
    }
}

// The writer itself, on every kind of class the language has: a parsed text written and parsed
// again gives the same classes.
TEST(DefinitionText, WritesEveryKindOfClassBackAsItWasParsed) {
    const char* const source = R"(
ENUM Side
  BUY "Buy"
  SELL "Sell"
  OTHER "Buy"
  NONE ""
ENDENUM
BAG Extra 30
  INT 9 Count
  STRING 2 Note[10]
  DOUBLE 5 Count
ENDBAG
STRUCT Leg
  CHAR Flag
  Side Way
  DOUBLE Price[2]
ENDSTRUCT
UNION Either Kind 31
  SHORT Small
  Leg Big
ENDUNION
STRUCT Order 32
  STRING Code[11]
  Leg Legs[3]
  INT Qty[<=4]
  Extra Bag[64]
  Either What
  LONG Qty
  BOOLEAN On
ENDSTRUCT
)";
    Parsed first(source);
    ASSERT_NE(nullptr, first.sk) << first.e.error << " at line " << first.e.lineNum;
    std::string text, why;
    ASSERT_TRUE(skdef::WriteDefinitionText(first.sk, &text, &why)) << why;
    Parsed second(text);
    ASSERT_NE(nullptr, second.sk) << second.e.error << " at line " << second.e.lineNum << "\n" << text;
    ExpectSameClasses(first.sk, second.sk);
}

}  // namespace
