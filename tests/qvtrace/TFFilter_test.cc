// The message filter: key indices, "hashlog.conf" in the test's own working directory, the
// notice line, dropped and renumbered lines, and reloading by modification time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <string>

#include "TFInternal.h"
#include "TFTestDir.h"
#include "TFTrace.h"

namespace {

using namespace tftest;

// The indices are pinned as numbers because a "hashlog.conf" names formats by them: a change in
// the hash would make existing entries filter other messages. They fit in four digits, the width
// the line header has for them.
TEST(TraceFilterHash, KeyIndices) {
    struct Case {
        // A string with its own length, so the hash gets the size and not a terminator. The third
        // key is split in two literals because "\x80abc" would be read as one long hex escape.
        std::string key;
        unsigned index;
    } cases[] = {
        {"abc", 6553},
        {"\x80", 4968},                          // a byte of 0x80 and above counts negative
        {"\xff\xfe\x80" "abc", 9957},
        {"abcdefghij", 1781},                    // longer than eight characters: high bits stay
        {"Filtered out message with IDX <%04d>", 8083},
        {"a\xe9t\xe9 %s longer than eight", 7645},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(TFHashIndex(c.key.data(), c.key.size()), c.index) << c.key;
}

// A format text whose key has the index wanted.
std::string FormatWithIndex(unsigned index) {
    // The search has no upper limit and ends when some number gives the index, so an index the
    // hash can't give would loop forever. The key is the unformatted text, "%d" included, and the
    // caller must pass one int for it.
    for (int i = 0;; i++) {
        const std::string text = "message " + std::to_string(i) + " %d";
        if (TFHashIndex(text.data(), text.size()) == index) return text;
    }
}

class TraceFilter : public ::testing::Test {
protected:
    // Mask 25 is 1 + 8 + 16, levels 0, 3 and 4, so the warning bit is added or the warnings here
    // would be masked before the filter mattered. The filter is enabled for warnings alone, which
    // lets a critical line with the same format through.
    void SetUp() override {
        TFCloseAll();
        TFSetTraceMask(25 | (1 << TFEWarning));
        TF_HashMaskEnable(1 << TFEWarning);
    }
    // Mask and filter are global to the process; left on, the filter would renumber the warnings
    // of tests that run later.
    void TearDown() override {
        TFCloseAll();
        TF_HashMaskEnable(0);
        TFSetTraceMask(25);
    }
    // Sets the time by hand so that a reload depends on a chosen value and not on how fast the
    // test runs. A failed ASSERT here leaves this helper, not the test that called it.
    static void SetTime(long seconds) {
        struct utimbuf times = {seconds, seconds};
        ASSERT_EQ(utime("hashlog.conf", &times), 0);
    }
};

TEST_F(TraceFilter, NoticeDropAndRenumber) {
    // Two entries count for this trace: 17, and 9999 with its leading blanks, tab and trailing
    // word. 10001, the line without a number and the other trace's 5 give no notice. The file must
    // exist before TFCreate, which already writes the notices.
    Write("hashlog.conf", "module 17\nmodule 10001\nmodule\nother 5\n\n  module\t9999  trailing\n");
    TFHandle h = TFCreate(const_cast<char*>("module"), 0, 1);
    ASSERT_GE(h, 0);
    const std::string filtered = FormatWithIndex(17);
    // This call leaves no line: its format has index 17. The four lines expected are two notices,
    // "abc" and the critical line, which keeps its own number 0001 as its level isn't filtered.
    TFLogError(h, const_cast<char*>("HIPX"), TFEWarning, 1, const_cast<char*>(filtered.c_str()), 1);
    TFLogError(h, const_cast<char*>("HIPX"), TFEWarning, 1, const_cast<char*>("abc"));
    TFLogError(h, const_cast<char*>("HIPX"), TFECritical, 1, const_cast<char*>(filtered.c_str()), 2);
    TFClose(h);
    const auto lines = Lines("module.log");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(Stamped(lines[0], R"(FLOHASH0017\|Filtered out message with IDX <0017>\n)"));
    EXPECT_TRUE(Stamped(lines[1], R"(FLOHASH9999\|Filtered out message with IDX <9999>\n)"));
    EXPECT_TRUE(Stamped(lines[2], R"(WARHIPX6553\|abc\n)"));  // the index replaces the number
    EXPECT_TRUE(Stamped(lines[3], "CRIHIPX0001\\|" + Literal(filtered).replace(Literal(filtered).find("%d"), 2, "2") + "\\n"));
}

// Records without a format text are keyed by the bytes of their class ids. The list is empty, so
// nothing is dropped and the index shows in the header.
TEST_F(TraceFilter, ClassAndTransactionKeys) {
    Write("hashlog.conf", "");
    TFHandle h = TFCreate(const_cast<char*>("keys"), 0, 1);
    unsigned long classId = 30014;
    TFLogClass(h, const_cast<char*>("HIPX"), TFEWarning, 1, nullptr, nullptr, 0, classId, nullptr);
    TFTXInfoRec tx{};
    tx.reqClassId = 98;
    tx.resClassId = 113;
    TFLogTX(h, const_cast<char*>("GCTX"), TFEWarning, 1, nullptr, nullptr, &tx);
    TFClose(h);
    // The key is the id in its full unsigned long width; hashing a narrower type would pass other
    // bytes and a different length.
    const unsigned classIndex = TFHashIndex(&classId, sizeof classId);
    // Two 32-bit ids, request before response, are hashed as one key of eight bytes.
    const uint32_t pair[2] = {98, 113};
    char expected[8];
    std::snprintf(expected, sizeof expected, "%04u", TFHashIndex(pair, sizeof pair));
    const auto lines = Lines("keys.log");
    // At least two, since a transaction record goes on over further lines; the checks need its
    // first.
    ASSERT_GE(lines.size(), 2u);
    char classNumber[8];
    std::snprintf(classNumber, sizeof classNumber, "%04u", classIndex);
    EXPECT_TRUE(Stamped(lines[0], "WARHIPX" + std::string(classNumber) + R"(\|#: \[ADD\]@\[TFe2s UNK CLASS - 30014\]\n)"));
    EXPECT_TRUE(Stamped(lines[1], "WARGCTX" + std::string(expected) + R"(\|#: \[TX_ADD\].*\n)"));
}

TEST_F(TraceFilter, ReloadByModificationTime) {
    Write("hashlog.conf", "");
    TFHandle h = TFCreate(const_cast<char*>("reload"), 0, 1);
    const std::string first = FormatWithIndex(100), second = FormatWithIndex(200);
    Write("hashlog.conf", "reload 100\n");
    SetTime(1000000);
    TFReloadHashMaskFile();
    TFLogError(h, const_cast<char*>("RLD_"), TFEWarning, 1, const_cast<char*>(first.c_str()), 1);
    // Same time: not read again, whatever the file now says.
    Write("hashlog.conf", "reload 200\n");
    SetTime(1000000);
    TFReloadHashMaskFile();
    // Passes as 0200, and the next call is still dropped: the list in force is the one with 100.
    TFLogError(h, const_cast<char*>("RLD_"), TFEWarning, 1, const_cast<char*>(second.c_str()), 2);
    TFLogError(h, const_cast<char*>("RLD_"), TFEWarning, 1, const_cast<char*>(first.c_str()), 3);
    SetTime(2000000);
    TFReloadHashMaskFile();
    // Passes now, as 0100: a reload replaces the old list and doesn't add to it. The next call,
    // with index 200, is dropped.
    TFLogError(h, const_cast<char*>("RLD_"), TFEWarning, 1, const_cast<char*>(first.c_str()), 4);
    TFLogError(h, const_cast<char*>("RLD_"), TFEWarning, 1, const_cast<char*>(second.c_str()), 5);
    // Filter off: nothing is read.
    TF_HashMaskEnable(0);
    Write("hashlog.conf", "reload 300\n");
    SetTime(3000000);
    TFReloadHashMaskFile();
    TFClose(h);
    const auto lines = Lines("reload.log");
    // Two notices and messages 2 and 4. A fifth line, a notice for 300, would mean the file was
    // read with the filter off.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(Stamped(lines[0], R"(FLOHASH0100\|Filtered out message with IDX <0100>\n)"));
    EXPECT_TRUE(Stamped(lines[1], R"(WARRLD_0200\|message \d+ 2\n)"));
    EXPECT_TRUE(Stamped(lines[2], R"(FLOHASH0200\|Filtered out message with IDX <0200>\n)"));
    EXPECT_TRUE(Stamped(lines[3], R"(WARRLD_0100\|message \d+ 4\n)"));
}

}  // namespace
