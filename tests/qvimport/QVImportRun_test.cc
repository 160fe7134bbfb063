// Data files through the timer procedure, with "today", "now" and the time slice standing
// through the seams: HEADER and TRAILER checks, header skipping, dated names and the search over
// further days (spread over ticks), polling with the rename of the file that was read (and not
// of one the producer put in its place), a file removed while it was read, its wait past what is
// not a regular file under the name, refusals with their end codes, memory failures, lines too long for the buffer and for one
// tick; then imports through a real daemon loop in a forked
// child: a producer replacing the file mid-read, what is not a regular file at the data path, a
// gibibyte line beside a timer that must keep running, and CRLF files.
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "DGChild.h"
#include "Deamon.h"
#include "ImportFixture.h"

namespace {

using qvimporttest::AllLines;
using qvimporttest::FrozenClock;
using qvimporttest::g_monoReads;
using qvimporttest::SteppingClock;
using qvimporttest::HasLine;
using qvimporttest::ImportTest;
using qvimporttest::Instr;

std::vector<int> g_ids;     // the id of each delivered row
std::vector<int> g_ends;    // each end code
std::string g_unlinkOnRow;  // a file the row procedure removes

void Row(long classID, void* record) {
    EXPECT_EQ(10, classID);
    g_ids.push_back(static_cast<const Instr*>(record)->id);
    if (!g_unlinkOnRow.empty()) unlink(g_unlinkOnRow.c_str());
}
void End(int code) { g_ends.push_back(code); }

// 2026-03-15 10:20:30.456 in the test's zone (UTC), unless a test moves it.
struct timespec g_wall = {1773570030, 456000000};
void WallClock(struct timespec* ts) { *ts = g_wall; }


size_t g_failSize = 0;  // allocations of this size fail...
int g_failAfter = 0;    // ...after this many of them succeeded
void* FailingAlloc(size_t size) {
    if (size == g_failSize && g_failAfter-- <= 0) return nullptr;
    return std::calloc(1, size);
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class ImportRun : public ImportTest {
protected:
    void SetUp() override {
        ImportTest::SetUp();
        g_ids.clear();
        g_ends.clear();
        g_unlinkOnRow.clear();
        g_wall = {1773570030, 456000000};
        g_monoReads = 0;
        QVImportSetWallClockForTest(WallClock);
        QVImportSetMonotonicClockForTest(FrozenClock);
    }

    std::string Config(const std::string& file, const std::string& extra = "") const {
        return "[FILE]\nfilename=" + Path(file) + "\nclass=INSTR\nsep=;\nfield=id,name,l\n" + extra;
    }

    // A descriptor as QV_ImportFile makes it, without a daemon timer.
    FileImportDescPtr Start(const std::string& config) {
        std::string path = Write("import.conf", config);
        return QVImportNewDesc(path.data(), sk_, Row, End);
    }

    void Tick(FileImportDescPtr fd) { QV_importfiletimerproc(reinterpret_cast<long>(fd)); }

    // Ticks until the end procedure has been called once more (at most limit ticks); the ticks made.
    int TickToEnd(FileImportDescPtr fd, int limit = 1000) {
        const size_t before = g_ends.size();
        int ticks = 0;
        while (g_ends.size() == before && ticks < limit) {
            Tick(fd);
            ++ticks;
        }
        return ticks;
    }
};

struct FileCase {
    const char* what;
    std::string data;
    std::vector<int> ids;
    int code;
    int number;  // of the expected critical line; 0: none
    std::string message;
};

TEST_F(ImportRun, HeaderAndTrailerChecks) {
    const FileCase cases[] = {
        {"three rows, trailer announcing 3", "HEADER 20260315\n1;a\n2;b\n3;c\nTRAILER,3\n", {1, 2, 3}, 0, 0, ""},
        {"trailer announcing 4",
         "HEADER\n1;a\n2;b\n3;c\nTRAILER,4\n",
         {1, 2, 3},
         4,
         1002,
         "WARNING: expected [4] but imported [3] instruments [%s]"},
        {"a line after the trailer",
         "HEADER\n1;a\nTRAILER,1\n2;b\n",
         {1},
         4,
         1003,
         "WARNING: TRAILER is not the latest line [%s]"},
        {"a row containing TRAILER, is a row", "HEADER\n1;TRAILER,9\n2;b;TRAILER,\nTRAILER,2\n", {1, 2}, 0, 0, ""},
        {"no header", "1;a\nTRAILER,1\n", {}, 4, 1000, "WARNING: HEADER tag not found [%s]"},
        {"lower-case header", "header\n1;a\nTRAILER,1\n", {}, 4, 1000, "WARNING: HEADER tag not found [%s]"},
        {"no trailer", "HEADER\n1;a\n", {1}, 4, 1004, "WARNING: TRAILER tag not found [%s]"},
        {"empty file", "", {}, 4, 1004, "WARNING: TRAILER tag not found [%s]"},
        {"trailer announcing 0", "HEADER\n1;a\nTRAILER,0\n", {1}, 4, 1001, "WARNING: TRAILER wrongly formatted [%s]"},
        {"trailer without a number", "HEADER\nTRAILER,x\n", {}, 4, 1001, "WARNING: TRAILER wrongly formatted [%s]"},
        {"a corrupted row is counted", "HEADER\n1\n2;b\nTRAILER,2\n", {2}, 0, 0, ""},
        {"CRLF lines", "HEADER\r\n1;a\r\nTRAILER,1\r\n", {1}, 0, 0, ""},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        g_ids.clear(), g_ends.clear(), qvimporttest::Lines().clear();
        Write("data.csv", c.data);
        FileImportDescPtr fd = Start(Config("data.csv", "checkheadertrailer=Yes\n"));
        TickToEnd(fd);
        EXPECT_EQ(c.ids, g_ids);
        EXPECT_EQ(std::vector<int>{c.code}, g_ends);
        if (c.number != 0) {
            char text[512];
            std::snprintf(text, sizeof text, c.message.c_str(), Path("data.csv").c_str());
            EXPECT_TRUE(HasLine(3, c.number, text)) << AllLines();
        }
    }
}

TEST_F(ImportRun, CorruptedRowsAreTracedAndSkipped) {
    std::string data = "1;a\n2;" + std::string(5000, 'x') + "\n3;c\n";
    data += std::string("4;b\0c;1\n", 8) + "5;" + std::string(4088, 'y') + "\n6;a;1\n7\n";
    Write("data.csv", data);
    FileImportDescPtr fd = Start(Config("data.csv"));
    TickToEnd(fd);
    EXPECT_EQ((std::vector<int>{1, 3, 5, 6}), g_ids) << "4090 characters are still a line";
    EXPECT_EQ(std::vector<int>{0}, g_ends);
    for (long row : {2, 4, 7})
        EXPECT_TRUE(HasLine(2, 0, "Ignoring corrupted ROW " + std::to_string(row))) << AllLines();
    EXPECT_FALSE(HasLine(2, 0, "Ignoring corrupted ROW 8")) << "the rest of a long line is no line of its own";
}

// A line end right after the line limit: LF and CRLF end the line there, as a lone CR does at the
// file's end; a CR with more text after it is no line end, so the line goes on past the limit.
TEST_F(ImportRun, LineEndsAroundTheLimit) {
    struct Case {
        const char* ending;
        const char* tail;
        std::vector<int> below, at, above;  // the rows of a line of limit-1, limit, limit+1
    };
    const Case cases[] = {
        {"\n", "3;c\n", {1, 5, 3}, {1, 5, 3}, {1, 3}},
        {"\r\n", "3;c\r\n", {1, 5, 3}, {1, 5, 3}, {1, 3}},
        {"\r", "", {1, 5}, {1, 5}, {1}},
        {"\r", "3;c\n", {1}, {1}, {1}},
    };
    for (const Case& c : cases) {
        const std::pair<long, const std::vector<int>*> lengths[] = {
            {QVIMPORT_LINE_MAX - 1, &c.below}, {QVIMPORT_LINE_MAX, &c.at}, {QVIMPORT_LINE_MAX + 1, &c.above}};
        for (const auto& [length, ids] : lengths) {
            SCOPED_TRACE(testing::Message() << "ending " << testing::PrintToString(std::string(c.ending))
                                            << " then " << testing::PrintToString(std::string(c.tail))
                                            << ", line of " << length);
            g_ids.clear(), g_ends.clear();
            Write("data.csv", "1;a\n5;" + std::string(length - 2, 'y') + c.ending + c.tail);
            TickToEnd(Start(Config("data.csv")));
            EXPECT_EQ(*ids, g_ids);
            EXPECT_EQ(std::vector<int>{0}, g_ends);
        }
    }
}

TEST_F(ImportRun, HeaderSkipping) {
    struct Case {
        const char* what;
        std::string extra;
        std::vector<int> ids;
        std::vector<std::string> skipped;
    };
    const Case cases[] = {
        {"headerlen 3", "headerlen=3\n", {4, 5}, {"[1/3] [1;h]", "[2/3] [2;h]", "[3/3] [3;h]"}},
        {"skipheader alone", "skipheader=Yes\n", {2, 3, 4, 5}, {"[1/1] [1;h]"}},
        {"headerlen 0", "headerlen=0\n", {2, 3, 4, 5}, {"[1/0] [1;h]"}},
        {"skipheader No", "skipheader=no\n", {1, 2, 3, 4, 5}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_ids.clear(), g_ends.clear(), qvimporttest::Lines().clear();
        Write("data.csv", "1;h\n2;h\n3;h\n4;r\n5;r\n");
        FileImportDescPtr fd = Start(Config("data.csv", c.extra));
        TickToEnd(fd);
        EXPECT_EQ(c.ids, g_ids);
        EXPECT_EQ(std::vector<int>{0}, g_ends);
        for (const std::string& s : c.skipped) EXPECT_TRUE(HasLine(1, 0, "skipping header line " + s)) << AllLines();
    }
}

TEST_F(ImportRun, DatedNamesAndFurtherDays) {
    struct Case {
        const char* what;
        std::string name;
        std::string extra;
        std::string existing;
        std::vector<std::string> checked;
    };
    const Case cases[] = {
        {"YYYYMMDD", "px_[YYYYMMDD].csv", "", "px_20260315.csv", {"px_20260315.csv"}},
        {"any case; the suffix ends at a further ]",
         "px_[yyyymmdd]_[yy].csv",
         "",
         "px_20260315_[yy",
         {"px_20260315_[yy"}},
        {"MON upper-cases the date text", "px_[DDMONYYx].csv", "", "px_15MAR26X.csv", {"px_15MAR26X.csv"}},
        {"Mon keeps the month's case", "px_[DD-Mon-YYYY]_a]b.csv", "", "px_15-Mar-2026_a", {"px_15-Mar-2026_a"}},
        {"mon is no token", "px_[mon].csv", "", "px_mon.csv", {"px_mon.csv"}},
        {"no pattern", "plain.csv", "", "plain.csv", {"plain.csv"}},
        {"offset 0, two further days back",
         "px_[YYYYMMDD].csv",
         "filenamedatemaxdaysdiff=2\n",
         "px_20260313.csv",
         {"px_20260315.csv", "px_20260314.csv", "px_20260313.csv"}},
        {"offset 1, two further days ahead",
         "px_[YYYYMMDD].csv",
         "filenamedateoffset=1\nfilenamedatemaxdaysdiff=2\n",
         "px_20260318.csv",
         {"px_20260316.csv", "px_20260317.csv", "px_20260318.csv"}},
        {"across a month", "px_[YYYYMMDD].csv", "filenamedateoffset=-15\n", "px_20260228.csv", {"px_20260228.csv"}},
        {"across a year", "px_[YYYYMMDD].csv", "filenamedateoffset=292\n", "px_20270101.csv", {"px_20270101.csv"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_ids.clear(), g_ends.clear(), qvimporttest::Lines().clear();
        Write(c.existing, "7;a\n");
        FileImportDescPtr fd = Start(Config(c.name, c.extra));
        TickToEnd(fd);
        EXPECT_EQ(std::vector<int>{7}, g_ids);
        EXPECT_EQ(std::vector<int>{0}, g_ends);
        std::vector<std::string> checked;
        for (const auto& l : qvimporttest::Lines())
            if (l.text.rfind("checking file [", 0) == 0) checked.push_back(l.text);
        std::vector<std::string> expected;
        for (const std::string& n : c.checked) expected.push_back("checking file [" + Path(n) + "]");
        EXPECT_EQ(expected, checked);
        std::filesystem::remove(Path(c.existing));
    }
}

// The names checked since the last clear of the captured lines.
std::vector<std::string> Checked() {
    std::vector<std::string> names;
    for (const auto& l : qvimporttest::Lines())
        if (l.text.rfind("checking file [", 0) == 0) names.push_back(l.text.substr(15, l.text.size() - 16));
    return names;
}

TEST_F(ImportRun, ASearchOverACenturyOfDaysIsSpreadOverTicks) {
    QVImportSetMonotonicClockForTest(SteppingClock);
    struct Case {
        const char* what;
        std::string extra;
        std::string existing;
        std::vector<int> ends;
        size_t checked;
        std::string last;
    };
    const Case cases[] = {
        {"no file", "", "", {1}, 36601, "px_19251230.csv"},
        {"no file, polling", "incrfiletimer=1\n", "", {2}, 36601, "px_19251230.csv"},
        {"the file 40 days back, polling", "incrfiletimer=1\n", "px_20260203.csv", {0}, 41, "px_20260203.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_ids.clear(), g_ends.clear(), qvimporttest::Lines().clear();
        if (!c.existing.empty()) Write(c.existing, "7;a\n");
        FileImportDescPtr fd = Start(Config("px_[YYYYMMDD].csv", "filenamedatemaxdaysdiff=36600\n" + c.extra));
        Tick(fd);
        EXPECT_LE(Checked().size(), 6u) << "a tick tries the names its slice allows";
        ASSERT_TRUE(g_ends.empty()) << "the search ended in one tick";
        const int ticks = TickToEnd(fd, 100000);
        EXPECT_GE(ticks, 5) << "the search went on over the ticks";
        EXPECT_EQ(c.ends, g_ends);
        const std::vector<std::string> checked = Checked();
        ASSERT_EQ(c.checked, checked.size());
        EXPECT_EQ(Path("px_20260315.csv"), checked.front());
        EXPECT_EQ(Path(c.last), checked.back());
        EXPECT_EQ(checked.size(), std::set<std::string>(checked.begin(), checked.end()).size()) << "no day twice";
        if (c.ends[0] == 1) {
            EXPECT_TRUE(HasLine(3, 0, "file " + Path(c.last) + " missing...exiting")) << "the import ended";
            continue;
        }
        if (c.ends[0] == 2) {
            EXPECT_TRUE(HasLine(1, 0, "new file " + Path(c.last) + " not yet present"));
        }
        if (c.ends[0] == 0) {
            EXPECT_EQ(std::vector<int>{7}, g_ids);
            EXPECT_TRUE(Exists(Path(c.existing + "_20260315_102030456")));
        }
        // The next poll's search begins again at today's name.
        qvimporttest::Lines().clear();
        Tick(fd);
        ASSERT_FALSE(Checked().empty());
        EXPECT_EQ(Path("px_20260315.csv"), Checked().front());
        DestroyFDesc(fd);
    }
}

TEST_F(ImportRun, MissingFileWithoutPollingEndsWithOne) {
    FileImportDescPtr fd = Start(Config("px_[YYYYMMDD].csv", "filenamedatemaxdaysdiff=1\n"));
    EXPECT_EQ(1, TickToEnd(fd));
    EXPECT_EQ(std::vector<int>{1}, g_ends);
    EXPECT_TRUE(HasLine(3, 0, "file " + Path("px_20260314.csv") + " missing...exiting")) << AllLines();
}

TEST_F(ImportRun, RefusedConfigurationsEndOnceWithTheirCode) {
    const std::pair<std::string, int> cases[] = {
        {Config("data.csv", "[RULE]\ns=id:1>2\n[JOIN]\nu=id\n"), 1},
        {Config("data.csv", "headerlen=1\ncheckheadertrailer=Yes\n"), 3},
        {Config("data.csv", "[FIXED]\nnope=1\n"), 1},
    };
    for (const auto& [config, code] : cases) {
        g_ends.clear();
        FileImportDescPtr fd = Start(config);
        Tick(fd);  // the descriptor is gone after this tick
        EXPECT_EQ(std::vector<int>{code}, g_ends);
    }
    std::string none = Path("none.conf");
    FileImportDescPtr fd = QVImportNewDesc(none.data(), sk_, Row, End);
    g_ends.clear();
    Tick(fd);
    EXPECT_EQ(std::vector<int>{1}, g_ends);
}

TEST_F(ImportRun, PollingRenamesTheFileReadThenWaits) {
    const std::string today = Path("px_20260315.csv");
    Write("px_20260315.csv", "1;a\n2;b\n");
    FileImportDescPtr fd = Start(Config("px_[YYYYMMDD].csv", "incrfiletimer=1\n"));
    Tick(fd);
    EXPECT_EQ((std::vector<int>{1, 2}), g_ids);
    EXPECT_EQ(std::vector<int>{0}, g_ends);
    EXPECT_FALSE(Exists(today));
    EXPECT_TRUE(Exists(today + "_20260315_102030456"));
    Tick(fd);
    g_wall.tv_sec += 1;
    Tick(fd);
    EXPECT_EQ((std::vector<int>{0, 2, 2}), g_ends);
    EXPECT_TRUE(HasLine(1, 0, "new file " + today + " not yet present")) << AllLines();
    // The next file of the same name is read in its turn.
    Write("px_20260315.csv", "3;c\n");
    g_wall.tv_nsec = 7000000;
    Tick(fd);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), g_ids);
    EXPECT_EQ((std::vector<int>{0, 2, 2, 0}), g_ends);
    EXPECT_TRUE(Exists(today + "_20260315_102031007"));
    EXPECT_EQ(3, fd->rowcount) << "without header checks the count runs on across files";
    DestroyFDesc(fd);
}

TEST_F(ImportRun, PollingWithHeaderChecksMovesAFailedFileToo) {
    Write("data.csv", "1;a\nTRAILER,1\n");
    FileImportDescPtr fd = Start(Config("data.csv", "incrfiletimer=2\ncheckheadertrailer=Yes\n"));
    Tick(fd);
    EXPECT_EQ(std::vector<int>{4}, g_ends);
    EXPECT_FALSE(Exists(Path("data.csv")));
    EXPECT_TRUE(Exists(Path("data.csv") + "_20260315_102030456"));
    EXPECT_EQ(PARSING_STEP_START, fd->parsingStep);
    EXPECT_EQ(0, fd->rowcount);
    Write("data.csv", "HEADER\n1;a\nTRAILER,1\n");
    g_wall.tv_sec += 60;
    Tick(fd);
    EXPECT_EQ((std::vector<int>{4, 0}), g_ends);
    EXPECT_EQ(std::vector<int>{1}, g_ids);
    DestroyFDesc(fd);
}

TEST_F(ImportRun, TheFileFoundOnYesterdaysNameIsTheOneRenamed) {
    Write("px_20260314.csv", "1;a\n");
    FileImportDescPtr fd = Start(Config("px_[YYYYMMDD].csv", "incrfiletimer=1\nfilenamedatemaxdaysdiff=1\n"));
    Tick(fd);
    EXPECT_EQ(std::vector<int>{0}, g_ends);
    EXPECT_FALSE(Exists(Path("px_20260314.csv")));
    EXPECT_TRUE(Exists(Path("px_20260314.csv_20260315_102030456")));
    EXPECT_FALSE(Exists(Path("px_20260315.csv_20260315_102030456")));
    DestroyFDesc(fd);
}

// What is not a regular file under the data file's name: a polling import takes it for a file not
// there yet (a warning, end code 2) and reads the file put there later; a one-shot import ends.
TEST_F(ImportRun, PollingWaitsWhileTheNameIsNoRegularFile) {
    struct Case {
        const char* what;
        int (*make)(const char* path);
    };
    const Case cases[] = {
        {"a directory", [](const char* p) { return mkdir(p, 0700); }},
        {"a link to /dev/zero", [](const char* p) { return symlink("/dev/zero", p); }},
        {"a pipe with no writer", [](const char* p) { return mkfifo(p, 0600); }},
    };
    const std::string path = Path("data.csv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_ids.clear();
        g_ends.clear();
        qvimporttest::Lines().clear();
        ASSERT_EQ(0, c.make(path.c_str()));
        FileImportDescPtr fd = Start(Config("data.csv", "incrfiletimer=1\n"));
        Tick(fd);
        // An import that ended (code 1) has destroyed its descriptor: no further tick.
        ASSERT_EQ(std::vector<int>{2}, g_ends) << AllLines();
        Tick(fd);
        EXPECT_EQ((std::vector<int>{2, 2}), g_ends);
        EXPECT_TRUE(HasLine(2, 0, "file " + path + " is not a regular file: looked for again at the next poll"))
            << AllLines();
        EXPECT_TRUE(HasLine(1, 0, "new file " + path + " not yet present")) << AllLines();
        struct stat st;
        EXPECT_EQ(0, lstat(path.c_str(), &st)) << "left where it is";
        std::filesystem::remove(path);
        Write("data.csv", "1;a\n2;b\n");
        Tick(fd);
        EXPECT_EQ((std::vector<int>{1, 2}), g_ids);
        EXPECT_EQ((std::vector<int>{2, 2, 0}), g_ends);
        EXPECT_TRUE(Exists(path + "_20260315_102030456"));
        DestroyFDesc(fd);
        std::filesystem::remove(path + "_20260315_102030456");

        // Without polling the import ends at once.
        g_ends.clear();
        ASSERT_EQ(0, c.make(path.c_str()));
        fd = Start(Config("data.csv"));
        Tick(fd);  // the descriptor is gone after this tick
        EXPECT_EQ(std::vector<int>{1}, g_ends);
        EXPECT_TRUE(HasLine(3, 0, "file " + path + " is not a regular file...exiting")) << AllLines();
        std::filesystem::remove(path);
    }
}

// A search over further days passes over a name that is no regular file, as over a missing one.
TEST_F(ImportRun, PollingSearchesOnPastANameThatIsNoRegularFile) {
    ASSERT_EQ(0, mkdir(Path("px_20260315.csv").c_str(), 0700));
    Write("px_20260314.csv", "1;a\n");
    FileImportDescPtr fd = Start(Config("px_[YYYYMMDD].csv", "incrfiletimer=1\nfilenamedatemaxdaysdiff=1\n"));
    Tick(fd);
    ASSERT_EQ(std::vector<int>{0}, g_ends) << AllLines();  // an ended import has no descriptor left
    EXPECT_EQ(std::vector<int>{1}, g_ids);
    EXPECT_TRUE(Exists(Path("px_20260314.csv_20260315_102030456")));
    EXPECT_TRUE(Exists(Path("px_20260315.csv")));
    DestroyFDesc(fd);
}

// The producer's way of putting out a new file: write it aside, then rename it over the name.
void Replace(const std::string& path, const std::string& text) {
    const std::string aside = path + ".new";
    std::ofstream(aside, std::ios::binary) << text;
    ASSERT_EQ(0, rename(aside.c_str(), path.c_str()));
}

std::string g_replaceOnRow;    // replaced by the row procedure at the row of id 2
std::string g_replaceOnClock;  // replaced at the next reading of "now"
void ReplacingRow(long classID, void* record) {
    Row(classID, record);
    if (!g_replaceOnRow.empty() && g_ids.back() == 2) Replace(g_replaceOnRow, "3;c\n");
}
void ReplacingWallClock(struct timespec* ts) {
    *ts = g_wall;
    if (!g_replaceOnClock.empty()) Replace(std::exchange(g_replaceOnClock, ""), "3;c\n");
}

TEST_F(ImportRun, PollingLeavesAFileReplacedWhileItWasReadForTheNextPoll) {
    struct Case {
        const char* what;
        bool onRow;  // else between the check of the name and the move
    };
    for (const Case& c : {Case{"while the rows are read", true}, Case{"between the check and the move", false}}) {
        SCOPED_TRACE(c.what);
        g_ids.clear(), g_ends.clear(), qvimporttest::Lines().clear();
        g_wall = {1773570030, 456000000};
        const std::string data = Write("data.csv", "1;a\n2;b\n");
        std::string path = Write("import.conf", Config("data.csv", "incrfiletimer=1\n"));
        FileImportDescPtr fd = QVImportNewDesc(path.data(), sk_, ReplacingRow, End);
        g_replaceOnRow = c.onRow ? data : "";
        QVImportSetWallClockForTest(ReplacingWallClock);
        if (!c.onRow) g_replaceOnClock = data;  // the plain name reads "now" only to date the move
        Tick(fd);
        g_replaceOnRow.clear();
        EXPECT_EQ((std::vector<int>{1, 2}), g_ids);
        EXPECT_EQ(std::vector<int>{0}, g_ends);
        EXPECT_TRUE(HasLine(2, 0, "file " + data + " replaced while it was read: the new file stays for the next poll"))
            << AllLines();
        EXPECT_TRUE(Exists(data)) << "the new file is where the producer put it";
        EXPECT_FALSE(Exists(data + "_20260315_102030456"));
        g_wall.tv_sec += 1;
        Tick(fd);
        EXPECT_EQ((std::vector<int>{1, 2, 3}), g_ids) << "the new file's rows come at the next poll";
        EXPECT_EQ((std::vector<int>{0, 0}), g_ends);
        EXPECT_FALSE(Exists(data));
        EXPECT_TRUE(Exists(data + "_20260315_102031456"));
        DestroyFDesc(fd);
        std::filesystem::remove(data + "_20260315_102031456");
    }
}

// A file removed while it was read has nothing left to move or read again: polling goes on, and
// the file put under the name later is read in its turn.
TEST_F(ImportRun, PollingGoesOnWhenTheFileReadIsRemoved) {
    const std::string data = Path("data.csv");
    g_unlinkOnRow = data;
    Write("data.csv", "1;a\n2;b\n");
    FileImportDescPtr fd = Start(Config("data.csv", "incrfiletimer=1\n"));
    Tick(fd);
    g_unlinkOnRow.clear();
    EXPECT_EQ((std::vector<int>{1, 2}), g_ids);
    ASSERT_EQ(std::vector<int>{0}, g_ends) << AllLines();  // an ended import has no descriptor left
    EXPECT_TRUE(HasLine(2, 0, "file " + data + " removed while it was read: polling goes on")) << AllLines();
    g_wall.tv_sec += 1;
    Tick(fd);
    EXPECT_EQ((std::vector<int>{0, 2}), g_ends);
    Write("data.csv", "3;c\n");
    g_wall.tv_sec += 1;
    Tick(fd);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), g_ids);
    EXPECT_EQ((std::vector<int>{0, 2, 0}), g_ends);
    EXPECT_FALSE(Exists(data));
    EXPECT_TRUE(Exists(data + "_20260315_102032456"));
    DestroyFDesc(fd);
}

// A file that is still there but cannot be moved would be read again at every interval: the
// import ends and the file stays.
TEST_F(ImportRun, AFileThatCannotBeMovedEndsTheImportWithOne) {
    const std::string data = Write("data.csv", "1;a\n");
    const std::string moved = data + "_20260315_102030456";
    ASSERT_EQ(0, mkdir(moved.c_str(), 0700));  // the dated name is taken by a directory
    FileImportDescPtr fd = Start(Config("data.csv", "incrfiletimer=1\n"));
    Tick(fd);  // the import ends and its descriptor goes
    EXPECT_EQ(std::vector<int>{1}, g_ids);
    EXPECT_EQ(std::vector<int>{1}, g_ends);
    EXPECT_TRUE(HasLine(3, 0, "file " + data + " read but not moved to " + moved + ": Is a directory...exiting"))
        << AllLines();
    EXPECT_TRUE(Exists(data));
}

TEST_F(ImportRun, AFileWhoseNewNameWouldBeCutIsNotMoved) {
    // Two long levels make a name whose dated form the rename's buffer cannot hold.
    const std::string deep = Path(std::string(200, 'a'));
    ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
    const std::string file = deep + "/" + std::string(200, 'b');
    std::ofstream(file) << "1;a\n";
    std::vector<char> name(file.begin(), file.end());
    name.push_back('\0');
    QVImportSetWallClockForTest(WallClock);
    EXPECT_EQ(1, finalizeCSV(name.data(), nullptr));
    EXPECT_TRUE(Exists(file)) << "the file stays where it was read";
    const auto entries = std::distance(std::filesystem::directory_iterator(deep), std::filesystem::directory_iterator{});
    EXPECT_EQ(1, entries) << "nothing beside it under a cut name";
}

TEST_F(ImportRun, MemoryFailuresWhilePollingEndTheImport) {
    // The record buffer.
    g_failSize = sizeof(Instr), g_failAfter = 0;
    QVImportSetAllocForTest(FailingAlloc);
    Write("data.csv", "1;a\n");
    FileImportDescPtr fd = Start(Config("data.csv", "incrfiletimer=1\n"));
    Tick(fd);
    EXPECT_EQ(std::vector<int>{1}, g_ends);
    EXPECT_TRUE(HasLine(3, 0, "insufficent memory")) << AllLines();
    EXPECT_TRUE(g_ids.empty());
    EXPECT_TRUE(Exists(Path("data.csv"))) << "a file not read is not moved";

    // The line buffer, freed after the first file and wanted again for the second.
    g_ends.clear();
    g_failSize = QVIMPORT_LINE_BUF, g_failAfter = 1;
    fd = Start(Config("data.csv", "incrfiletimer=1\n"));
    Tick(fd);
    EXPECT_EQ(std::vector<int>{0}, g_ends);
    Write("data.csv", "2;a\n");
    Tick(fd);
    EXPECT_EQ((std::vector<int>{0, 1}), g_ends);
    EXPECT_TRUE(HasLine(3, 0, "file " + Path("data.csv") + " read Failed...insufficent memory exiting")) << AllLines();
    EXPECT_EQ(std::vector<int>{1}, g_ids);
}

TEST_F(ImportRun, ATickStopsAfterItsSliceEvenAcrossMidnight) {
    g_wall = {1773619199, 999000000};  // 23:59:59.999
    QVImportSetMonotonicClockForTest(SteppingClock);
    std::string data;
    for (int i = 1; i <= 30; i++) data += std::to_string(i) + ";a\n";
    Write("data.csv", data);
    FileImportDescPtr fd = Start(Config("data.csv"));
    Tick(fd);
    EXPECT_TRUE(g_ends.empty());
    EXPECT_EQ(4u, g_ids.size()) << "lines read at 1, 2, 3 and 4 ms; none at 5 ms";
    g_wall.tv_sec += 1;  // the next tick is on the next day
    const int ticks = TickToEnd(fd);
    EXPECT_EQ(7, ticks);
    ASSERT_EQ(30u, g_ids.size());
    for (int i = 0; i < 30; i++) EXPECT_EQ(i + 1, g_ids[static_cast<size_t>(i)]);
    EXPECT_EQ(std::vector<int>{0}, g_ends);
}

// A file of before, a hole of holeBytes zero bytes that takes no disk, and after.
std::string WriteSparse(const std::string& path, const std::string& before, off_t holeBytes,
                        const std::string& after) {
    std::ofstream(path, std::ios::binary) << before;
    EXPECT_EQ(0, truncate(path.c_str(), static_cast<off_t>(before.size()) + holeBytes));
    std::ofstream(path, std::ios::binary | std::ios::app) << after;
    return path;
}

constexpr off_t kGiB = 1024L * 1024 * 1024;

TEST_F(ImportRun, AnOverLongLineIsSkippedOverManyTicks) {
    QVImportSetMonotonicClockForTest(SteppingClock);
    WriteSparse(Path("data.csv"), "1;a\n2;", kGiB / 8, "\n3;c\n");
    FileImportDescPtr fd = Start(Config("data.csv"));
    Tick(fd);
    EXPECT_EQ(std::vector<int>{1}, g_ids);
    EXPECT_TRUE(g_ends.empty());
    EXPECT_LT(ftello(fd->cf), 4 * 1024 * 1024) << "one tick reads a few blocks of the line, not all of it";
    const int ticks = TickToEnd(fd, 1000000);
    EXPECT_GT(ticks, 100);
    EXPECT_EQ((std::vector<int>{1, 3}), g_ids) << "the line after it is whole";
    EXPECT_EQ(std::vector<int>{0}, g_ends);
    EXPECT_TRUE(HasLine(2, 0, "Ignoring corrupted ROW 2")) << AllLines();
    EXPECT_FALSE(HasLine(2, 0, "Ignoring corrupted ROW 3")) << AllLines();
}

TEST_F(ImportRun, AReadFailureIsNoEndOfFile) {
    // Reading this regular file fails at its first byte, as a failing disk would.
    const std::string data = Path("data.csv");
    ASSERT_EQ(0, symlink("/proc/self/mem", data.c_str()));
    for (const char* extra : {"", "incrfiletimer=1\n"}) {
        SCOPED_TRACE(extra);
        g_ends.clear(), qvimporttest::Lines().clear();
        FileImportDescPtr fd = Start(Config("data.csv", extra));
        Tick(fd);  // the import ends and its descriptor goes
        EXPECT_EQ(std::vector<int>{1}, g_ends);
        EXPECT_TRUE(HasLine(3, 0, "file " + data + " read Failed: Input/output error...exiting")) << AllLines();
        struct stat st;
        EXPECT_EQ(0, lstat(data.c_str(), &st)) << "not moved";
    }
}

// One import through the daemon loop: QV_ImportFile installs the timer, the loop's ticks read a
// file larger than one slice, and the end procedure stops the loop.
bool g_sliced = false;  // rows came in more than one tick
void LoopRow(long, void* record) {
    static int expected = 1;
    static auto last = std::chrono::steady_clock::now();
    const auto now = std::chrono::steady_clock::now();
    if (expected > 1 && now - last > std::chrono::milliseconds(50)) g_sliced = true;
    last = now;
    if (static_cast<const Instr*>(record)->id != expected++) dgtest::Report("order ");
}
void LoopEnd(int code) {
    dgtest::Report(("end" + std::to_string(code) + (g_sliced ? " sliced" : "")).c_str());
    DEAMONStopDef();
}
std::string g_loopConfig;
SkeletonPtr g_loopSk = nullptr;
void LoopEvents(DEAMONEvents e, LTUD) {
    if (e == DEAMONEventStart && QV_ImportFile(g_loopConfig.data(), g_loopSk, LoopRow, LoopEnd) != 0)
        dgtest::Report("not started ");
}
void LoopWait(long after) {
    if (after == 0) poll(nullptr, 0, 50);  // a due timer's alarm ends the wait early
}

// The daemon loop in a forked child (at most limitMs), events starting what the test runs.
dgtest::ChildResult RunLoop(EventProcedurePtr events, int limitMs) {
    return dgtest::RunInChild(
        [events] {
            DEAMONStart(const_cast<char*>("import"), nullptr, 0);
            DEAMONInstallServerWait(LoopWait);
            DEAMONStart(const_cast<char*>("import"), events, 0);
            return 0;
        },
        limitMs);
}

TEST_F(ImportRun, ThroughARealDaemonLoop) {
    QVImportSetWallClockForTest(nullptr);
    QVImportSetMonotonicClockForTest(nullptr);  // real slices, so the file takes several ticks
    std::string data;
    for (int i = 1; i <= 40000; i++)
        data += std::to_string(i) + ";name" + std::to_string(i) + ";12345;" + std::to_string(i) + "\n";
    Write("big.csv", data);
    g_loopConfig = Write("loop.conf", Config("big.csv"));
    g_loopSk = sk_;
    auto r = RunLoop(LoopEvents, 20000);
    EXPECT_TRUE(r.ExitedWith(0)) << r.status;
    EXPECT_EQ("end0 sliced", r.report);
}

// Imports through the daemon loop in a forked child, with a companion timer that runs every 10 ms
// beside the import's own (a producer, or a beat that shows the loop is free). The loop stops at
// the end procedure's stopAfter-th call; each end is reported as "<rows>:end<code> ", with
// "<id>=<name>|" before it for each row when rows are reported, and the critical trace lines since
// the last end after it, each in brackets.
struct LoopPlan {
    std::string config;
    int stopAfter = 1;
    void (*companion)() = nullptr;
    bool reportRows = false;
    bool reportBeats = false;  // companion beats from the first row to the end
    std::string configAt;      // a configuration path to use as it is, in place of config
};
LoopPlan Plan(std::string config, int stopAfter = 1, void (*companion)() = nullptr, bool reportRows = false) {
    LoopPlan plan;
    plan.config = std::move(config);
    plan.stopAfter = stopAfter;
    plan.companion = companion;
    plan.reportRows = reportRows;
    return plan;
}
LoopPlan g_plan;
long g_planRows = 0;   // rows since the last end
long g_planTotal = 0;  // rows of the whole import
int g_planEnds = 0;
long g_planBeats = 0;
void PlanRow(long, void* record) {
    ++g_planRows, ++g_planTotal;
    if (g_plan.reportRows) {
        const auto* r = static_cast<const Instr*>(record);
        dgtest::Report((std::to_string(r->id) + "=" + r->name + "|").c_str());
    }
}
void PlanEnd(int code) {
    dgtest::Report((std::to_string(g_planRows) + ":end" + std::to_string(code) + " ").c_str());
    if (g_plan.reportBeats) dgtest::Report(("beats:" + std::to_string(g_planBeats) + " ").c_str());
    for (const qvimporttest::TraceLine& l : qvimporttest::Lines())
        if (l.level == 3) dgtest::Report(("[" + l.text + "] ").c_str());
    qvimporttest::Lines().clear();
    g_planRows = 0;
    if (++g_planEnds == g_plan.stopAfter) DEAMONStopDef();
}
void PlanBeat(long) {
    if (g_planTotal > 0) ++g_planBeats;
    if (g_plan.companion != nullptr) g_plan.companion();
}
void PlanEvents(DEAMONEvents e, LTUD) {
    if (e != DEAMONEventStart) return;
    if (QV_ImportFile(g_plan.config.data(), g_loopSk, PlanRow, PlanEnd) != 0) dgtest::Report("not started ");
    if (DEAMONInstallTimerHandler(10, PlanBeat, 0) < 0) dgtest::Report("no beat ");
}

class ImportLoop : public ImportRun {
protected:
    // Runs the plan in a child (at most limitMs); the child's report.
    std::string RunPlan(const LoopPlan& plan, int limitMs = 30000) {
        QVImportSetWallClockForTest(nullptr);
        QVImportSetMonotonicClockForTest(nullptr);
        g_plan = plan;
        g_plan.config = plan.configAt.empty() ? Write("loop.conf", plan.config) : plan.configAt;
        g_loopSk = sk_;
        auto r = RunLoop(PlanEvents, limitMs);
        EXPECT_TRUE(r.ExitedWith(0)) << r.status << " " << r.report;
        return r.report;
    }

    // The names in the test's directory that begin with prefix.
    std::vector<std::string> Named(const std::string& prefix) const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            const std::string n = e.path().filename().string();
            if (n.rfind(prefix, 0) == 0) names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The producer writes its next file while the loop is still reading the last one.
std::string g_producerPath;
bool g_produced = false;
void Producer() {
    if (g_produced || g_planTotal == 0) return;
    g_produced = true;
    Replace(g_producerPath, "900001;new\n900002;new\n");
    dgtest::Report(("replaced@" + std::to_string(g_planTotal) + " ").c_str());
}

TEST_F(ImportLoop, AProducerReplacingTheFileMidReadLosesNothing) {
    // Far more rows than one tick's slice reads on a fast machine, so the producer comes mid-read.
    constexpr int kRows = 400000;
    std::string data;
    for (int i = 1; i <= kRows; i++) data += std::to_string(i) + ";old" + std::to_string(i) + "\n";
    g_producerPath = Write("data.csv", data);
    const std::string report =
        RunPlan(Plan(Config("data.csv", "incrfiletimer=1\n"), 2, Producer));
    long at = 0;
    ASSERT_EQ(1, std::sscanf(report.c_str(), "replaced@%ld ", &at)) << report;
    EXPECT_LT(at, kRows) << "the producer came while the file was being read";
    EXPECT_EQ("replaced@" + std::to_string(at) + " " + std::to_string(kRows) + ":end0 2:end0 ", report);
    EXPECT_EQ(std::vector<std::string>{}, Named("data.csv.new"));
    EXPECT_FALSE(Exists(g_producerPath)) << "the second file was read and moved in its turn";
    const std::vector<std::string> moved = Named("data.csv");
    ASSERT_EQ(1u, moved.size()) << "the file read first was replaced, so only the second is moved";
    std::ifstream in(Path(moved[0]));
    std::string first;
    std::getline(in, first);
    EXPECT_EQ("900001;new", first);
}

TEST_F(ImportLoop, OnlyARegularFileIsRead) {
    struct Case {
        const char* what;
        void (*make)(const std::string& path);
        bool polling;  // a polling import waits for a file (end code 2) and leaves the name alone
    };
    const Case cases[] = {
        {"a directory", [](const std::string& p) { ASSERT_EQ(0, mkdir(p.c_str(), 0700)); }, false},
        {"a directory, polling", [](const std::string& p) { ASSERT_EQ(0, mkdir(p.c_str(), 0700)); }, true},
        {"a link to /dev/zero, polling", [](const std::string& p) { ASSERT_EQ(0, symlink("/dev/zero", p.c_str())); },
         true},
        {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(0, symlink("/dev/zero", p.c_str())); }, false},
        {"a pipe with no writer", [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Path("data.csv");
        c.make(path);
        struct stat before;
        ASSERT_EQ(0, lstat(path.c_str(), &before));
        const std::string report =
            RunPlan(Plan(Config("data.csv", c.polling ? "incrfiletimer=1\n" : "")), 20000);
        EXPECT_EQ(c.polling ? "0:end2 " : "0:end1 [file " + path + " is not a regular file...exiting] ", report);
        struct stat after;
        EXPECT_EQ(0, lstat(path.c_str(), &after)) << "left where it is";
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ((std::vector<std::string>{"data.csv"}), Named("data.csv"));
        for (const std::string& n : Named("data.csv")) std::filesystem::remove(Path(n));
    }
}

TEST_F(ImportLoop, AGibibyteLineLeavesTheLoopFreeBetweenSlices) {
    WriteSparse(Path("data.csv"), "1;a\n2;", kGiB, "\n3;c\n");
    LoopPlan plan = Plan(Config("data.csv"), 1, nullptr, true);
    plan.reportBeats = true;
    const std::string report = RunPlan(plan, 120000);
    long beats = 0;
    ASSERT_EQ(1, std::sscanf(report.c_str(), "1=a|3=c|2:end0 beats:%ld ", &beats)) << report;
    EXPECT_GE(beats, 10) << "the 10 ms beat ran between the slices of the line: " << report;
}

TEST_F(ImportLoop, OnlyARegularConfigurationFileIsRead) {
    const std::pair<const char*, void (*)(const std::string&)> cases[] = {
        {"a directory", [](const std::string& p) { ASSERT_EQ(0, mkdir(p.c_str(), 0700)); }},
        {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(0, symlink("/dev/zero", p.c_str())); }},
        {"a pipe with no writer", [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        const std::string path = Path("odd.conf");
        make(path);
        LoopPlan plan;
        plan.configAt = path;
        EXPECT_EQ("0:end1 [fileconfig " + path + " is not a regular file...exiting] ", RunPlan(plan, 20000));
        std::filesystem::remove(path);
    }
}

TEST_F(ImportLoop, ACarriageReturnEndsTheLineNotTheLastColumn) {
    struct Case {
        const char* what;
        std::string config;  // after the file name and the class
        std::string data;
        std::string report;
    };
    const Case cases[] = {
        {"separated", "sep=;\nfield=id,l,name\n", "1;5;abc\r\n2;6;de\r\n3;7;\r\n4;8\r\n",
         "1=abc|2=de|3=|4=|4:end0 "},
        {"a value map on the last column", "sep=;\nfield=id,l,name\n[DOMAIN]\nname=abc:Mapped\n", "1;5;abc\r\n",
         "1=Mapped|1:end0 "},
        {"fixed width", "type=fixed\nsize=2,4\nfield=id,name\n", "01abcd\r\n02ab  \r\n03abc\r\n",
         "1=abcd|2=ab|2:end0 "},
        {"header and trailer", "sep=;\nfield=id,l,name\ncheckheadertrailer=Yes\n",
         "HEADER\r\n1;5;x\r\nTRAILER,1\r\n", "1=x|1:end0 "},
        {"a last line without its newline", "sep=;\nfield=id,l,name\n", "1;5;x\r", "1=x|1:end0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write("data.csv", c.data);
        const std::string config = "[FILE]\nfilename=" + Path("data.csv") + "\nclass=INSTR\n" + c.config;
        EXPECT_EQ(c.report, RunPlan(Plan(config, 1, nullptr, true), 20000));
    }
}

}  // namespace
