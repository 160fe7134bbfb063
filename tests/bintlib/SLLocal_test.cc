// The application log without "-logq" or "-bt": every line goes to a local file of the day, with
// the time, the length and the text; class logs render the entity with password fields masked;
// flushing follows the flush-row count; nothing is created outside the log's own files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "SLFixture.h"

using namespace sltest;
using bttest::TempDir;

namespace {

class SLLocal : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterModules();
        SmartCloseAllFiles();
        SmartSetFlushRow(50);
        LogMsgSetDirectory(C(""));
        LogMsgEnable(1);
    }
    void TearDown() override { SmartCloseAllFiles(); }
    std::string UseDirectory() {
        LogMsgSetDirectory(C(dir.File("").c_str()));
        return dir.File("");
    }
    TempDir dir;
};

// Sets or (with null) removes a variable of the environment.
void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
#endif
}

const std::regex kStamp("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]:[0-9][0-9]\\|");

// With no log directory the file goes under "./<directory>/"; with one, straight into it.
TEST_F(SLLocal, PathAndLineWithoutAndWithLogDirectory) {
    const auto here = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir.File("").c_str()), 0);
    LogMsg(nullptr, C("app"), C("a"), 1000, C("%s"), "hello");
    SmartCloseAllFiles();
    const auto lines = Lines(DayFile(".", "app"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], kStamp)) << lines[0];
    EXPECT_EQ(lines[0].substr(11), "|0005-hello");
    ASSERT_TRUE(std::filesystem::create_directory("sub"));
    LogMsg(C("sub"), C("app"), C("a"), 0, C("%d-%s"), 7, "x");
    SmartCloseAllFiles();
    EXPECT_EQ(Lines(DayFile("./sub", "app")).at(0).substr(11), "|0003-7-x");
    std::filesystem::current_path(here);

    const std::string logDir = UseDirectory();
    LogMsg(C("ignored"), C("app2"), C("a"), 1000, C("%s"), "in dir");
    SmartCloseAllFiles();
    EXPECT_EQ(Lines(DayFile(logDir, "app2")).at(0).substr(11), "|0006-in dir");
}

struct LineCase {
    const char* name;
    long len;
    const char* fmt;
    const char* arg;
    std::string expect;  // after the time stamp; empty: no line
};

TEST_F(SLLocal, LineForms) {
    const std::string logDir = UseDirectory();
    const LineCase cases[] = {
        {"formatted", 1000, "%s", "hello", "|0005-hello"},
        {"cut to the caller's bound", 3, "%s", "hello", "|0003-hel"},
        {"unbounded length uses the buffer", 0, "%s", "abc", "|0003-abc"},
        {"binary bytes as they are", 4, nullptr, "a\tbc", std::string("|0004-a\tbc")},
        {"null format and no length: nothing", 0, nullptr, "x", ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogMsg(nullptr, C(c.name), C("a"), c.len, C(c.fmt), c.arg);
        SmartCloseAllFiles();
        const auto lines = Lines(DayFile(logDir, c.name));
        if (c.expect.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].substr(11), c.expect);
        }
    }
    // A text longer than the initial buffer grows it when the caller announces the length.
    const std::string big(10000, 'b');
    LogMsg(nullptr, C("big"), C("a"), 20000, C("%s"), big.c_str());
    SmartCloseAllFiles();
    EXPECT_EQ(Lines(DayFile(logDir, "big")).at(0).substr(11), "|10000-" + big);
}

// glibc's stdio keeps unflushed lines in the stream; the Windows C runtime (under wine) may hand
// them to the system at once, so there only the flushed lines are a lower bound.
#if defined(_WIN32)
constexpr bool kStdioHoldsLines = false;
#else
constexpr bool kStdioHoldsLines = true;
#endif

// Lines on disk after each call: flushed at every nth call that finds the file open, before its
// line; with 1 or 0 every line at once.
TEST_F(SLLocal, FlushCadence) {
    const std::string logDir = UseDirectory();
    struct Cadence {
        int rows;
        std::vector<size_t> onDisk;
    };
    const Cadence cases[] = {{3, {0, 0, 0, 3, 3, 3, 6}}, {1, {1, 2, 3}}, {0, {1, 2, 3}}};
    int n = 0;
    for (const Cadence& c : cases) {
        SCOPED_TRACE(c.rows);
        SmartSetFlushRow(c.rows);
        const std::string name = "flush" + std::to_string(n++);
        for (size_t i = 0; i < c.onDisk.size(); ++i) {
            LogMsg(nullptr, C(name.c_str()), C("a"), 100, C("line %zu"), i);
            const size_t onDisk = Lines(DayFile(logDir, name)).size();
            EXPECT_TRUE(kStdioHoldsLines ? onDisk == c.onDisk[i] : onDisk >= c.onDisk[i])
                << onDisk << " lines after call " << i;
        }
        SmartCloseAllFiles();
    }
    // SmartFlushAllFiles writes out what is counted.
    SmartSetFlushRow(50);
    LogMsg(nullptr, C("flushall"), C("a"), 100, C("one"));
    LogMsg(nullptr, C("flushall"), C("a"), 100, C("two"));
    if (kStdioHoldsLines) {
        EXPECT_EQ(Lines(DayFile(logDir, "flushall")).size(), 0u);
    }
    SmartFlushAllFiles();
    EXPECT_EQ(Lines(DayFile(logDir, "flushall")).size(), 2u);
}

TEST_F(SLLocal, ClassLogsAndTheUnknownClassLine) {
    const std::string logDir = UseDirectory();
    SmartSetFlushRow(1);
    bttest::LoginRec l = Login();
    SmartLogClass(nullptr, C("cls"), C("a"), 0, kCaller, kModule, EntityADD, bttest::kLoginID, &l, 0, nullptr,
                  nullptr);
    SmartLogClass(nullptr, C("cls"), C("a"), 0, kCaller, kModule, static_cast<EntityAction>(9), bttest::kLoginID, &l,
                  0, nullptr, nullptr);
    SmartLogClass(nullptr, C("cls"), C("a"), 0, kCaller, kModule, EntityRWT, 4242, &l, 0, nullptr, nullptr);
    SmartLogClass(nullptr, C("cls"), C("a"), 0, kCaller, 9999, EntityDEL, 500, &l, 0, nullptr, nullptr);
    const auto lines = Lines(DayFile(logDir, "cls"));
    ASSERT_EQ(lines.size(), 4u);
    const std::string first = lines[0].substr(lines[0].find('-') + 1);
    EXPECT_EQ(first.rfind("LogCaller:                     Login \xA5 EntityADD ", 0), 0u) << first;
    EXPECT_NE(first.find("trader"), std::string::npos);
    EXPECT_EQ(first.find("s3cret"), std::string::npos) << "password fields are masked";
    EXPECT_NE(lines[1].find("\xA5 Entity009 "), std::string::npos);
    EXPECT_EQ(lines[2].substr(lines[2].find('-') + 1), "                     4242 \xA5 Entity001 [??????] ORG:62 DST:61");
    EXPECT_EQ(lines[3].substr(lines[3].find('-') + 1), "                      500 \xA5 Entity002 [??????] ORG:62 DST:9999");
    EXPECT_STREQ(l.Password, "s3cret");
}

long gEnter = 0, gLeave = 0;
long CountLock(MLFCAction a) {
    (a == MLFCEnter ? gEnter : gLeave)++;
    return 0;
}

TEST_F(SLLocal, LockHookWrapsEveryWriterAndDisabledWritesNothing) {
    const std::string logDir = UseDirectory();
    LogMsgSetFCProc(CountLock);
    LogMsg(nullptr, C("hook"), C("a"), 10, C("a"));
    SmartLogMsg(nullptr, C("hook"), C("a"), 10, C("b"));
    SmartLogClass(nullptr, C("hook"), C("a"), 0, kCaller, kModule, EntityADD, bttest::kTinyID, nullptr, 0, nullptr,
                  nullptr);
    FILE* own = OpenLogFile(nullptr, C("hook"), C("a"));
    ASSERT_NE(own, nullptr);
    std::fclose(own);
    LogMsgSetFCProc(nullptr);
    EXPECT_EQ(gEnter, 4);
    EXPECT_EQ(gLeave, 4);

    LogMsgEnable(0);
    LogMsg(nullptr, C("off"), C("a"), 10, C("nothing"));
    LogMsgEnable(1);
    SmartCloseAllFiles();
    EXPECT_FALSE(std::filesystem::exists(DayFile(logDir, "off")));
    EXPECT_EQ(Lines(DayFile(logDir, "hook")).size(), 3u);
}

TEST_F(SLLocal, CloseAndReopenAllWithAMessage) {
    const std::string logDir = UseDirectory();
    LogMsg(nullptr, C("a1"), C("a"), 10, C("first"));
    LogMsg(nullptr, C("a2"), C("a"), 10, C("first"));
    SmartCloseAllFilesMessage(C("closing %d"), 1);
    EXPECT_EQ(Lines(DayFile(logDir, "a1")).back().substr(11), "|0009-closing 1");
    SmartOpenAllFilesMessage(C("opening %d"), 2);
    LogMsg(nullptr, C("a2"), C("a"), 10, C("again"));
    SmartCloseAllFiles();
    const auto lines = Lines(DayFile(logDir, "a2"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].substr(11), "|0009-opening 2");
    EXPECT_EQ(lines[3].substr(11), "|0005-again");
}

// Without "-logq" the dictionary set-up sends nothing and creates no file anywhere: not in the
// temporary directory, not beside the logs.
TEST_F(SLLocal, NoLogqCreatesNoDictionaryFile) {
    TempDir tmp;
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    SetEnv("TMPDIR", tmp.File("").c_str());
    const std::string logDir = UseDirectory();
    LogMsg(nullptr, C("dict"), C("a"), 10, C("x"));
    EXPECT_EQ(SmartLogInitDictionary(), 0);
    SetEnv("TMPDIR", old != nullptr ? saved.c_str() : nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.File("")));
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(logDir)) n += e.is_regular_file();
    EXPECT_EQ(n, 1u);
}

}  // namespace
