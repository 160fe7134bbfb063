// The trace files: names and lines from the seam clock, the change of day, pruning of old files
// (only the trace's own daily files), flushing, and a LOGS that cannot be made.
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "TraceTestSupport.h"

using namespace qvtracetest;

namespace {

class TraceFilesTest : public TraceDirTest {
protected:
    void SetUp() override {
        TraceDirTest::SetUp();
        SetDay(2024, 3, 5);
        Clock().h = 9;
        Clock().m = 7;
        Clock().s = 3;
        Clock().ms = 45;
    }
    // A file of LOGS with the given modification time (seconds after a fixed base).
    static void OldFile(const std::string& name, long age, const std::string& content = "old\n") {
        mkdir("LOGS", 0755);
        WriteFile("LOGS/" + name, content);
        struct utimbuf t;
        t.actime = t.modtime = 1700000000 + age;
        ASSERT_EQ(utime(("LOGS/" + name).c_str(), &t), 0);
    }
    static void Files(int oldLogs, int flush = 0) { QVSetTraceMode(HostProc, QVLevel_Error, 0, 1, oldLogs, flush); }
};

TEST_F(TraceFilesTest, FirstLineMakesTheDirectoryAndTheDayFile) {
    Files(0);
    QVTrace(QVSource_API, QVLevel_Error, "X");
    EXPECT_EQ(ReadFile("LOGS/api_20240305.log"), "09:07:03.045 ERR - X\n");
    Clock().h = 23;
    Clock().m = 59;
    Clock().s = 59;
    Clock().ms = 999;
    QVTrace(QVSource_API, QVLevel_Error, "Y %d", 2);
    EXPECT_EQ(ReadFile("LOGS/api_20240305.log"), "09:07:03.045 ERR - X\n23:59:59.999 ERR - Y 2\n");
    // A file that is there already is appended to.
    CloseAllTraceFiles();
    QVTrace(QVSource_API, QVLevel_Error, "Z");
    EXPECT_EQ(Lines(ReadFile("LOGS/api_20240305.log")).size(), 3u);
}

TEST_F(TraceFilesTest, OldLogCountKeepsTheNewestFilesOfEachKind) {
    for (int day = 1; day <= 4; day++) OldFile("api_2024030" + std::to_string(day) + ".log", day);
    OldFile("fc_20240301.log", 1);
    OldFile("fc_20240302.log", 2);
    OldFile("apix.log", 0);             // a host's file that merely begins with the kind
    OldFile("api_20240101.log.bak", 0); // not a daily file
    OldFile("api_2024011.log", 0);
    ASSERT_EQ(mkdir("LOGS/api_20240102.log", 0755), 0); // a folder with a daily file's name
    ASSERT_EQ(mkdir("LOGS/apidir", 0755), 0);
    Files(2);
    QVTrace(QVSource_API, QVLevel_Error, "X");
    std::vector<std::string> expected = {"api_20240101.log.bak", "api_20240102.log", "api_2024011.log",
                                         "api_20240302.log",     "api_20240303.log", "api_20240304.log",
                                         "api_20240305.log",     "apidir",           "apix.log",
                                         "fc_20240301.log",      "fc_20240302.log"};
    EXPECT_EQ(ListDir("LOGS"), expected);
}

TEST_F(TraceFilesTest, ANegativeOldLogCountKeepsTheFileBeingWritten) {
    OldFile("api_20240303.log", 3);
    OldFile("api_20240304.log", 4);
    OldFile("api_20240305.log", 5, "earlier today\n");
    Files(-1);
    QVTrace(QVSource_API, QVLevel_Error, "X");
    EXPECT_EQ(ListDir("LOGS"), std::vector<std::string>{"api_20240305.log"});
    EXPECT_EQ(ReadFile("LOGS/api_20240305.log"), "earlier today\n09:07:03.045 ERR - X\n");
}

TEST_F(TraceFilesTest, ShortMiddleKindsPruneOnlyTheirOwnFiles) {
    OldFile("api_20240301.log", 1);
    OldFile("app_20240301.log", 1);
    OldFile("a_20240301.log", 1);
    OldFile("a_20240302.log", 2);
    OldFile("_20240301.log", 1);
    OldFile("_20240302.log", 2);
    OldFile("notes.txt", 1);
    for (const char* kind : {"a", ""}) {
        QVSetTraceMiddle(kind, 1);
        Files(0);
        // A new day, so the next line prunes.
        Clock().d = Clock().d + 1;
        QVTraceMiddle(QVLevel_Error, "M");
    }
    // Each pruning keeps the newest earlier file of the middle kind of the moment, then the line
    // opens the new day's file.
    std::vector<std::string> expected = {"_20240302.log",    "_20240307.log",    "a_20240302.log", "a_20240306.log",
                                         "api_20240301.log", "app_20240301.log", "notes.txt"};
    EXPECT_EQ(ListDir("LOGS"), expected);
}

TEST_F(TraceFilesTest, ChangeOfDateComparesTheWholeDate) {
    Files(5);
    QVTrace(QVSource_API, QVLevel_Error, "march");
    QVTrace(QVSource_FlowControl, QVLevel_Undef, "fc march");
    SetDay(2024, 4, 5); // same day of the month
    QVTrace(QVSource_API, QVLevel_Error, "april");
    // The change of day closed every file: the flow-control text of March is on disk.
    EXPECT_EQ(ReadFile("LOGS/fc_20240305.log"), "09:07:03.045 UND - fc march\n");
    QVTrace(QVSource_FlowControl, QVLevel_Undef, "fc april");
    SetDay(2025, 4, 5);
    QVTrace(QVSource_API, QVLevel_Error, "next year");
    CloseAllTraceFiles();
    EXPECT_EQ(ReadFile("LOGS/api_20240305.log"), "09:07:03.045 ERR - march\n");
    EXPECT_EQ(ReadFile("LOGS/api_20240405.log"), "09:07:03.045 ERR - april\n");
    EXPECT_EQ(ReadFile("LOGS/api_20250405.log"), "09:07:03.045 ERR - next year\n");
    EXPECT_EQ(ReadFile("LOGS/fc_20240405.log"), "09:07:03.045 UND - fc april\n");
}

TEST_F(TraceFilesTest, AFileIsFlushedEveryTenthLine) {
    Files(0, 10);
    auto size = [] {
        struct stat st;
        return stat("LOGS/api_20240305.log", &st) == 0 ? st.st_size : -1;
    };
    const long line = std::string("09:07:03.045 ERR - line\n").size();
    for (int i = 1; i <= 25; i++) {
        QVTrace(QVSource_API, QVLevel_Error, "line");
        EXPECT_EQ(size(), (i / 10) * 10 * line) << i;
    }
    FlushAllTraceFiles();
    EXPECT_EQ(size(), 25 * line);
}

TEST_F(TraceFilesTest, ALogsThatCannotBeMadeLosesLinesButNotTheHostCallback) {
    WriteFile("LOGS", "a file in the way\n");
    Files(0);
    TakeHostLines();
    QVTrace(QVSource_API, QVLevel_Error, "lost");
    QVTrace(QVSource_API, QVLevel_Error, "lost again");
    QVTraceEntity(EntityADD, 3, 0, 0, nullptr, 5, &Clock(), 0, nullptr);
    EXPECT_EQ(TakeHostLines().size(), 2u);
    EXPECT_EQ(ReadFile("LOGS"), "a file in the way\n");
    EXPECT_EQ(ListDir("."), std::vector<std::string>{"LOGS"});
}

TEST_F(TraceFilesTest, AnUnwritableLogsLosesLinesAndRecoversWhenWritable) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
    ASSERT_EQ(mkdir("LOGS", 0555), 0);
    Files(0);
    QVTrace(QVSource_API, QVLevel_Error, "lost");
    chmod("LOGS", 0755);
    QVTrace(QVSource_API, QVLevel_Error, "kept");
    EXPECT_EQ(ReadFile("LOGS/api_20240305.log"), "09:07:03.045 ERR - kept\n");
}

}  // namespace
