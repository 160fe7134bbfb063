// Version registry: first registration, content matching, the 64-slot limit with its
// null end, the packed version word, and the application-banner readers. The registry
// lives as long as the process, so every scenario that needs it empty runs in a child
// process forked from this one, which itself never registers anything.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "LVersion.h"

namespace {

const char kOwnBanner[] = "#@Drox Spa:-)@#-LIB.LV.V.1.0.0.Develop.0.Date.14/12/2026";

// Runs body in a forked child of this test program, where nothing has registered yet:
// the tests that run in the parent leave the registry alone.
template <class F>
void InFreshProcess(F body) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the child's failure messages go where the parent shows them
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

std::vector<std::string> Slots(char** table) {
    std::vector<std::string> texts;
    for (int i = 0; i < LV_MAX_BANNERS && table[i] != nullptr; ++i) texts.emplace_back(table[i]);
    return texts;
}

TEST(LVRegister, FirstCallWithNullFillsSlotZeroOnly) {
    InFreshProcess([] {
        char** table = LVRegister(nullptr);
        EXPECT_EQ(Slots(table), std::vector<std::string>{kOwnBanner});
        EXPECT_EQ(LVRegister(nullptr), table);
    });
}

TEST(LVRegister, FirstRegistrationPutsTheRegistryFirst) {
    InFreshProcess([] {
        static char banner[] = LV_BANNER("LIB", "X", 4, 2, 7, 11, "05/09/2021");
        EXPECT_STREQ(banner, "#@Drox Spa:-)@#-LIB.X.V.4.2.7.Develop.11.Date.05/09/2021");
        char** table = LVRegister(banner);
        EXPECT_EQ(Slots(table), (std::vector<std::string>{kOwnBanner, banner}));
        EXPECT_EQ(table[1], banner);  // the pointer is kept, not a copy
    });
}

TEST(LVRegister, SetRegVersionBeforeFirstCallIsNotRepeated) {
    InFreshProcess([] {
        _LV_SetRegVersion();
        static char banner[] = "b";
        EXPECT_EQ(Slots(LVRegister(banner)), (std::vector<std::string>{kOwnBanner, "b"}));
    });
}

TEST(LVRegister, EqualTextsKeepOneSlot) {
    InFreshProcess([] {
        static char a[] = "#@Drox Spa:-)@#-LIB.A.V.1.0.0.Develop.0.Date.01/01/2020";
        static char sameAsA[] = "#@Drox Spa:-)@#-LIB.A.V.1.0.0.Develop.0.Date.01/01/2020";
        static char empty[] = "";
        static char emptyToo[] = "";
        static char ownCopy[] = "#@Drox Spa:-)@#-LIB.LV.V.1.0.0.Develop.0.Date.14/12/2026";
        struct Step {
            char* text;
            std::vector<std::string> after;
        } steps[] = {
            {a, {kOwnBanner, a}},           {sameAsA, {kOwnBanner, a}},      {a, {kOwnBanner, a}},
            {empty, {kOwnBanner, a, ""}},   {emptyToo, {kOwnBanner, a, ""}}, {ownCopy, {kOwnBanner, a, ""}},
            {nullptr, {kOwnBanner, a, ""}},
        };
        for (const Step& s : steps) EXPECT_EQ(Slots(LVRegister(s.text)), s.after);
        EXPECT_EQ(LVRegister(nullptr)[1], a);
    });
}

// A full registry drops further banners, and its table still ends in a null slot.
TEST(LVRegister, FullTableDropsNewBannersAndStaysNullTerminated) {
    InFreshProcess([] {
        static std::vector<std::string> texts;
        for (int i = 0; i < 70; ++i)
            texts.push_back("#@Drox Spa:-)@#-LIB.C" + std::to_string(i) + ".V.1.0.0.Develop.0.Date.01/01/2020");
        char** table = nullptr;
        for (std::string& t : texts) table = LVRegister(t.data());
        EXPECT_EQ(LVRegister(nullptr), table);
        EXPECT_STREQ(table[0], kOwnBanner);
        for (int i = 1; i < LV_MAX_BANNERS; ++i) EXPECT_EQ(table[i], texts[static_cast<size_t>(i - 1)].data());
        EXPECT_EQ(table[LV_MAX_BANNERS], nullptr);
        int walked = 0;
        for (char** p = table; *p != nullptr; ++p) ++walked;
        EXPECT_EQ(walked, LV_MAX_BANNERS);
        // A PRG banner that came too late is not found by the readers either.
        static char late[] = "#@Drox Spa:-)@#-PRG.Late.V.1.2.3.Develop.4.Date.01/02/2003";
        LVRegister(late);
        EXPECT_EQ(table[LV_MAX_BANNERS], nullptr);
        EXPECT_EQ(LVGetApplicationVersion(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    });
}

// ---------------------------------------------------------------- packed version word

TEST(LVVersionWord, MakeTakesTheLowByteOfEachPart) {
    struct Case {
        unsigned long major, minor, release, packed;
    } cases[] = {
        {3, 6, 5, 0x030605},
        {256, 1, 1, 0x000101},
        {0, 0, 0, 0},
        {255, 255, 255, 0xFFFFFF},
        {0x1234, 0x1FF, 0x100, 0x34FF00},
        {4, 2, 7, 0x040207},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LVMakeLVersion(c.major, c.minor, c.release), c.packed)
            << c.major << "." << c.minor << "." << c.release;
    }
    EXPECT_EQ(LVMakeLVersion(3, 6, 5), 198149UL);
}

TEST(LVVersionWord, SplitReadsThreeBytesAndSkipsNullOutputs) {
    struct Case {
        unsigned long packed, major, minor, release;
    } cases[] = {
        {0x030605, 3, 6, 5}, {0, 0, 0, 0}, {0xFFFFFF, 255, 255, 255}, {0xAB030605UL, 3, 6, 5}, {0x000101, 0, 1, 1},
    };
    for (const Case& c : cases) {
        unsigned long major = 99, minor = 99, release = 99;
        LVSplitLVersion(c.packed, &major, &minor, &release);
        EXPECT_EQ(major, c.major) << std::hex << c.packed;
        EXPECT_EQ(minor, c.minor) << std::hex << c.packed;
        EXPECT_EQ(release, c.release) << std::hex << c.packed;
    }
    unsigned long minor = 99;
    LVSplitLVersion(0x030605, nullptr, &minor, nullptr);
    EXPECT_EQ(minor, 6UL);
    LVSplitLVersion(0x030605, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------- application banner

struct ApplCase {
    const char* name;
    std::vector<const char*> banners;  // registered in order
    const char* text;                  // expected result, from the kind word on; null: none
    unsigned long major, minor, release, develop, packed;
    unsigned long date;  // 0: none found
};

void PrintTo(const ApplCase& c, std::ostream* os) { *os << c.name; }

const ApplCase kApplCases[] = {
    {"RegisteredForm",
     {"#@Drox Spa:-)@#-LIB.X.V.1.1.1.Develop.1.Date.01/01/2001",
      "#@Drox Spa:-)@#-PRG.App.V.4.2.7.Develop.11.Date.05/09/2021"},
     "PRG.App.V.4.2.7.Develop.11.Date.05/09/2021",
     4,
     2,
     7,
     11,
     0x040207,
     20210905},
    {"OtherDate",
     {"#@Drox Spa:-)@#-PRG.App.V.1.0.0.Develop.0.Date.24/04/2012"},
     "PRG.App.V.1.0.0.Develop.0.Date.24/04/2012",
     1,
     0,
     0,
     0,
     0x010000,
     20120424},
    {"NoPrgBanner", {"#@Drox Spa:-)@#-LIB.X.V.1.1.1.Develop.1.Date.01/01/2001"}, nullptr, 0, 0, 0, 0, 0, 0},
    {"PrgWithoutPrefixIsNotTaken", {"PRG.App.V.4.2.7.Develop.11.Date.05/09/2021"}, nullptr, 0, 0, 0, 0, 0, 0},
    {"LibNamedPrgIsTakenWithoutNumbers",
     {"#@Drox Spa:-)@#-LIB.MyPRGTool.V.4.2.7.Develop.11.Date.05/09/2021",
      "#@Drox Spa:-)@#-PRG.App.V.9.9.9.Develop.9.Date.09/09/2009"},
     "LIB.MyPRGTool.V.4.2.7.Develop.11.Date.05/09/2021",
     0,
     0,
     0,
     0,
     0,
     20210905},
    // The date reader takes whatever follows the last dot.
    {"TooFewFields", {"#@Drox Spa:-)@#-PRG.App.V.4.2"}, "PRG.App.V.4.2", 0, 0, 0, 0, 0, 2},
    {"RunsOfDotsAreOneSeparator",
     {"#@Drox Spa:-)@#-PRG..App...V.12.0..3.Develop.8.Date.31/12/1999"},
     "PRG..App...V.12.0..3.Develop.8.Date.31/12/1999",
     12,
     0,
     3,
     8,
     0x0C0003,
     19991231},
    {"NumbersReadAsAtoiDoes",
     {"#@Drox Spa:-)@#-PRG.App.V.3d1.x.2beta.Develop.7rc.Date.01/02/2003"},
     "PRG.App.V.3d1.x.2beta.Develop.7rc.Date.01/02/2003",
     3,
     0,
     2,
     7,
     0x030002,
     20030201},
    {"PrefixInTheMiddle",
     {"build #@Drox Spa:-)@#-PRG.App.V.1.2.3.Develop.4.Date.07/08/2009"},
     "PRG.App.V.1.2.3.Develop.4.Date.07/08/2009",
     1,
     2,
     3,
     4,
     0x010203,
     20090807},
    // A date field shorter than dd/mm/yyyy is read only as far as it goes.
    {"ShortDate",
     {"#@Drox Spa:-)@#-PRG.App.V.1.2.3.Develop.4.Date.5/9"},
     "PRG.App.V.1.2.3.Develop.4.Date.5/9",
     1,
     2,
     3,
     4,
     0x010203,
     5},
};

class LVApplication : public ::testing::TestWithParam<ApplCase> {};

TEST_P(LVApplication, ReadersFindAndParseTheBanner) {
    InFreshProcess([] {
        const ApplCase& c = GetParam();
        for (const char* b : c.banners) LVRegister(const_cast<char*>(b));
        unsigned long major = 9, minor = 9, release = 9, develop = 9, packed = 9;
        const char* text = LVGetApplicationVersion(&major, &minor, &release, &develop, &packed);
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr);
        } else {
            EXPECT_STREQ(text, c.text);
        }
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(release, c.release);
        EXPECT_EQ(develop, c.develop);
        EXPECT_EQ(packed, c.packed);
        EXPECT_EQ(LVGetApplicationVersion(nullptr, nullptr, nullptr, nullptr, nullptr), text);

        unsigned long date = 77;
        EXPECT_EQ(LVGetReleaseDate(&date), c.date);
        EXPECT_EQ(date, c.text == nullptr ? 77UL : c.date);  // untouched when there is no banner
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, LVApplication, ::testing::ValuesIn(kApplCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LVApplication, FoundBannerIsRememberedAndAMissIsNot) {
    InFreshProcess([] {
        EXPECT_EQ(LVGetApplicationVersion(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
        unsigned long date = 0;
        EXPECT_EQ(LVGetReleaseDate(&date), 0UL);
        static char first[] = "#@Drox Spa:-)@#-PRG.First.V.1.0.0.Develop.0.Date.01/01/2001";
        LVRegister(first);
        // The date reader keeps its own memory: it finds the banner at its first call too.
        EXPECT_EQ(LVGetReleaseDate(&date), 20010101UL);
        EXPECT_EQ(LVGetApplicationVersion(nullptr, nullptr, nullptr, nullptr, nullptr), first + 16);
        static char second[] = "#@Drox Spa:-)@#-PRG.Second.V.2.0.0.Develop.0.Date.02/02/2002";
        LVRegister(second);
        unsigned long major = 0;
        EXPECT_EQ(LVGetApplicationVersion(&major, nullptr, nullptr, nullptr, nullptr), first + 16);
        EXPECT_EQ(major, 1UL);
        EXPECT_EQ(LVGetReleaseDate(&date), 20010101UL);
    });
}

TEST(LVApplication, OverlongBannerIsReadWithinItsWorkingBuffer) {
    InFreshProcess([] {
        static std::string banner =
            "#@Drox Spa:-)@#-PRG.App.V.5.6.7.Develop.8.Date.01/01/2001." + std::string(700, 'x') + ".11/12/2013";
        LVRegister(banner.data());
        unsigned long major = 0, develop = 0, date = 0;
        EXPECT_NE(LVGetApplicationVersion(&major, nullptr, nullptr, &develop, nullptr), nullptr);
        EXPECT_EQ(major, 5UL);
        EXPECT_EQ(develop, 8UL);
        // Only the first 511 characters are read: the last field is a run of x.
        EXPECT_EQ(LVGetReleaseDate(&date), 0UL);
    });
}

}  // namespace
