// Class name and size by TypeID with the caller's size table; UTC time of day as text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "QVSkUtil.h"
#include "SKParse.h"

namespace {

SkeletonPtr Parse() {
    // Symbol takes 12 bytes and the two INTs 4 each, which gives the size of 20 expected below for
    // class 7.
    static char text[] = "STRUCT Quote 7\n  CHAR Symbol[12]\n  INT Bid\n  INT Ask\nENDSTRUCT\n";
    ParseErrorRec err{};
    return SKParseD(text, 1, nullptr, nullptr, &err);
}

// The stored sizes are heap blocks, freed while the table still leads to them; only then is the
// table itself destroyed.
void FreeSizes(DTHashPtr h) {
    DTHashEnum(
        h, [](DTHashPtr, char*, void* data, void*) {
            std::free(data);
            return 0;
        },
        nullptr);
    DTHashDestroy(h);
}

TEST(QVSkUtil, NameOfAClassOrUnknown) {
    SkeletonPtr sk = Parse();
    ASSERT_NE(sk, nullptr);
    EXPECT_STREQ(QVsk_get_obj_name(sk, 7), "Quote");
    // An unknown number and a null dictionary both give a printable text, not a null pointer.
    EXPECT_STREQ(QVsk_get_obj_name(sk, 8), "Entity unknown");
    EXPECT_STREQ(QVsk_get_obj_name(nullptr, 7), "Entity unknown");
    _SKDestroySkeleton(sk);
}

TEST(QVSkUtil, SizesAreRememberedInTheCallersTable) {
    SkeletonPtr sk = Parse();
    ASSERT_NE(sk, nullptr);
    DTHashPtr sizes = nullptr;
    // An unknown class creates the table but is not remembered.
    EXPECT_EQ(QVgetEntitySize(8, sk, &sizes), -1);
    ASSERT_NE(sizes, nullptr);
    EXPECT_EQ(QVgetEntitySize(7, sk, &sizes), 20);
    _SKDestroySkeleton(sk);
    // Answered from the table, without a dictionary.
    EXPECT_EQ(QVgetEntitySize(7, nullptr, &sizes), 20);
    EXPECT_EQ(QVgetEntitySize(8, nullptr, &sizes), -1);
    // With neither a dictionary nor a table there is no source for the size, even for a class
    // found before.
    EXPECT_EQ(QVgetEntitySize(7, nullptr, nullptr), -1);
    FreeSizes(sizes);
}

TEST(QVSkUtil, TimeOfDayTexts) {
    // Only the time within the UTC day counts: 1700000000 leaves 80000 seconds after whole days,
    // which is 22:13:20. A time_t has no fraction, so the last group is zeros.
    struct Case {
        time_t when;
        const char* mtime;
        const char* ltime;
    } const cases[] = {
        {0, "00:00:00:000", "00:00:00:00"},
        {3661, "01:01:01:000", "01:01:01:00"},
        {86399, "23:59:59:000", "23:59:59:00"},
        {1700000000, "22:13:20:000", "22:13:20:00"},
    };
    for (const Case& c : cases) {
        // Twelve characters and the terminator; the other text is one digit shorter.
        char m[13];
        char l[12];
        EXPECT_STREQ(QVtime_t2MTimeStr(m, c.when), c.mtime) << c.when;
        EXPECT_STREQ(QVtime_t2LTimeStr(l, c.when), c.ltime) << c.when;
    }
}

}  // namespace
