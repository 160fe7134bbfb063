// The application log with "-bt" and without "-logq": no SETUP step ran, so the first file sets
// up the binary trace's module table itself; lines and class logs become rows that a reader
// loads and scans back.
#include <gtest/gtest.h>

#include "BinTrace.h"
#include "MLAdapters.h"
#include "MLHooks.h"
#include "PRArgs.h"
#include "SLFixture.h"

using namespace sltest;
using bttest::TempDir;

namespace {

TEST(SLBinary, BtWithoutLogqWritesLoadableTraceFiles) {
    static char prog[] = "prog", bt[] = "-bt";
    static char* argv[] = {prog, bt, nullptr};
    SetArgs(2, argv);
    RegisterModules();
    TempDir dir;
    LogMsgSetDirectory(C(dir.File("").c_str()));
    SmartSetFlushRow(1);
    LogMsg(nullptr, C("trace"), C("ab"), 100, C("hello %d"), 5);
    bttest::LoginRec l = Login();
    SmartLogClass(nullptr, C("trace"), C("ab"), 0, kCaller, kModule, EntityRWT, bttest::kLoginID, &l, 7, nullptr,
                  nullptr);
    SmartCloseAllFiles();

    FILE* fp = std::fopen(DayFile(dir.File(""), "trace").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    BTRestart();
    ASSERT_EQ(BTLoadSkeletons(fp), 0);
    unsigned long pos = static_cast<unsigned long>(std::ftell(fp));
    RowHeaderRec rh{};
    DumpClassHeaderRec ch{};
    char data[8192];
    std::vector<RowTypeEnum> kinds;
    bool sawText = false, sawClass = false;
    while (BTScanTrace(fp, &pos, &rh, &ch, data, sizeof data) == 0) {
        kinds.push_back(rh.Type);
        if (rh.Type == RT_TEXT) {
            EXPECT_STREQ(data, "hello 5");
            sawText = true;
        }
        if (rh.Type == RT_DUMPCLASS) {
            EXPECT_EQ(ch.ClassID, static_cast<unsigned long>(bttest::kLoginID));
            EXPECT_EQ(ch.SrcModuleID, 0u) << "a module without dictionary has no number in the trace";
            EXPECT_EQ(ch.DstModuleID, static_cast<unsigned long>(kModule));
            EXPECT_EQ(ch.KeyID, 7u);
            EXPECT_EQ(ch.Action, static_cast<unsigned long>(EntityRWT));
            bttest::LoginRec back;
            std::memcpy(&back, data, sizeof back);
            EXPECT_STREQ(back.UserName, "trader");
            EXPECT_STREQ(back.Password, "") << "password fields are blanked in trace rows";
            EXPECT_EQ(back.Attempts, 3);
            sawClass = true;
        }
    }
    EXPECT_TRUE(sawText);
    EXPECT_TRUE(sawClass);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), RT_SYNC) << "the first row of a file's trace is a sync row";
    std::fclose(fp);
    BTRestart();
}

size_t StartRows(const std::string& path) {
    const auto f = bttest::Slurp(path);
    size_t n = 0;
    for (const auto& r : bttest::Rows(f)) n += r.type == RT_START_HEADER;
    return n;
}

// The first SETUP of a module registered through the adapters runs the log's dictionary set-up,
// which writes the trace's dictionary section into every open log file.
TEST(SLBinary, FirstAdapterSetupWritesTheSectionIntoOpenFiles) {
    TempDir dir;
    LogMsgSetDirectory(C(dir.File("").c_str()));
    SmartSetFlushRow(1);
    LogMsg(nullptr, C("setup"), C("ab"), 100, C("before"));
    const std::string path = DayFile(dir.File(""), "setup");
    EXPECT_EQ(StartRows(path), 1u);
    SkeletonPtr sk = bttest::SmallDictionary();
    ASSERT_EQ(MLRegisterModule(63, C("Adapted"), &sk, nullptr, nullptr, nullptr, nullptr), 63);
    ASSERT_EQ(MLStart(3), 0);
    SmartFlushAllFiles();
    LogMsg(nullptr, C("setup"), C("ab"), 100, C("after"));
    EXPECT_EQ(StartRows(path), 2u);
    SmartCloseAllFiles();
    MLRemoveModule(63);
    BTRestart();
    _SKDestroySkeleton(sk);
}

}  // namespace
