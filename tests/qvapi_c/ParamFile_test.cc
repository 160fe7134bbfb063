// Parameter files: words per line, the first occurrence of a name, long lines and names, missing
// and edited files; the line scanner; the small file and text helpers.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "TraceTestSupport.h"
#include "TestPeers.h"

using namespace qvtracetest;

namespace {

class ParamFileTest : public TraceDirTest {};

std::vector<std::string> Values(const char* file, const char* name, long* result) {
    int n = -1;
    char** values = reinterpret_cast<char**>(1);
    *result = QVGetFileParam(file, name, &n, &values);
    std::vector<std::string> out;
    if (*result != 0) {
        EXPECT_EQ(n, 0);
        EXPECT_EQ(values, nullptr);
        return out;
    }
    for (int i = 0; i < n; i++) out.push_back(values[i]);
    EXPECT_EQ(values[n], nullptr);
    return out;
}

TEST_F(ParamFileTest, LinesBecomeParametersByTheirFirstWord) {
    WriteFile("p.ini",
              "-flush 10\n"
              "-flush 20\n"
              "  \t-words\ta   b\t\tc  \n"
              "\n"
              "   \n"
              "#comment is a name 1\n"
              "-notrace\n"
              "-oldlog 5");
    struct Case {
        const char* name;
        long result;
        std::vector<std::string> values;
    } cases[] = {
        {"-flush", 0, {"10"}},
        {"-words", 0, {"a", "b", "c"}},
        {"#comment", 0, {"is", "a", "name", "1"}},
        {"-notrace", 0, {}},
        {"-oldlog", 0, {"5"}}, // the last line keeps its last character without a newline
        {"-missing", -24, {}},
        {"-FLUSH", -24, {}},   // names are case-sensitive
    };
    for (const Case& c : cases) {
        long result = 0;
        EXPECT_EQ(Values("p.ini", c.name, &result), c.values) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
    }
}

TEST_F(ParamFileTest, AMissingFileIsRetriedAndAReadFileIsKept) {
    long result = 0;
    Values("later.ini", "-a", &result);
    EXPECT_EQ(result, -24);
    Values("later.ini", "-a", &result);
    EXPECT_EQ(result, -24);
    WriteFile("later.ini", "-a 1\n");
    EXPECT_EQ(Values("later.ini", "-a", &result), std::vector<std::string>{"1"});
    WriteFile("later.ini", "-a 2\n-b 3\n");
    EXPECT_EQ(Values("later.ini", "-a", &result), std::vector<std::string>{"1"});
    Values("later.ini", "-b", &result);
    EXPECT_EQ(result, -24);
    // Another spelling of the same file is read again.
    EXPECT_EQ(Values("./later.ini", "-a", &result), std::vector<std::string>{"2"});
}

TEST_F(ParamFileTest, LongLinesAreReadInPiecesAndLongNamesAreSkipped) {
    QVSetTraceMode(HostProc, QVLevel_Warning, 0, 0, 0, 0);
    std::string longName(128, 'n');
    std::string name127(127, 'm');
    // 1023 characters make one piece; the rest of the line is a line of its own.
    std::string piece = "-first " + std::string(1023 - 7, 'x');
    WriteFile("long.ini", longName + " 1\n" + name127 + " 2\n" + piece + "-second 7\n-third 8\n");
    long result = 0;
    Values("long.ini", longName.c_str(), &result);
    EXPECT_EQ(result, -24);
    EXPECT_EQ(Values("long.ini", name127.c_str(), &result), std::vector<std::string>{"2"});
    EXPECT_EQ(Values("long.ini", "-first", &result), std::vector<std::string>{std::string(1023 - 7, 'x')});
    EXPECT_EQ(Values("long.ini", "-second", &result), std::vector<std::string>{"7"});
    EXPECT_EQ(Values("long.ini", "-third", &result), std::vector<std::string>{"8"});
    std::vector<HostLine> lines = TakeHostLines();
    int warnings = 0;
    for (const HostLine& l : lines)
        if (l.event == 0x0302) warnings++;
    EXPECT_EQ(warnings, 2); // the long name and the long line
}

TEST_F(ParamFileTest, OverLongFileNamesAndNullArgumentsAreRefused) {
    QVSetTraceMode(HostProc, QVLevel_Error, 0, 0, 0, 0);
    std::string name(256, 'f');
    long result = 0;
    Values(name.c_str(), "-a", &result);
    EXPECT_EQ(result, -24);
    EXPECT_EQ(TakeHostLines().size(), 1u);
    EXPECT_EQ(QVGetFileParam(nullptr, "-a", nullptr, nullptr), -24);
    EXPECT_EQ(QVGetFileParam("x", nullptr, nullptr, nullptr), -24);
}

TEST_F(ParamFileTest, AFileThatCannotBeReadAnswersMinus24WithAWarning) {
    QVSetTraceMode(HostProc, QVLevel_Warning, 0, 0, 0, 0);
    ASSERT_EQ(mkdir("dir.ini", 0755), 0);
    TakeHostLines();
    long result = 0;
    Values("dir.ini", "-a", &result);
    EXPECT_EQ(result, -24);
    std::vector<HostLine> got = TakeHostLines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text.rfind("QVGetFileParam: cannot read dir.ini: ", 0), 0u) << got[0].text;
    // A missing file is an ordinary answer, without a line.
    Values("missing.ini", "-a", &result);
    EXPECT_EQ(result, -24);
    EXPECT_TRUE(TakeHostLines().empty());
}

// A FIFO, or a link to a device that never ends, is no parameter file: refused at once with a
// line, never read (a read would wait for a writer, or loop forever over NUL bytes). The
// initialisation file of that kind leaves the initialisation to go on without it.
TEST_F(ParamFileTest, AFileThatIsNotRegularIsRefusedAtOnce) {
    QVSetTraceMode(HostProc, QVLevel_Warning, 0, 0, 0, 0);
    ASSERT_EQ(mkfifo("fifo.ini", 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", "zero.ini"), 0);
    ASSERT_EQ(mkfifo("_QVApi.ini", 0644), 0);
    alarm(qvtest::ScaledSeconds(20));  // a hang ends the test
    for (const char* name : {"fifo.ini", "zero.ini"}) {
        SCOPED_TRACE(name);
        TakeHostLines();
        long result = 0;
        Values(name, "-a", &result);
        EXPECT_EQ(result, -24);
        std::vector<HostLine> got = TakeHostLines();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, std::string("QVGetFileParam: ") + name + " is not a regular file, not read");
        EXPECT_EQ(FileExist(name), 0);
        EXPECT_EQ(ScanLineInFile(name, nullptr), 0);
    }
    EXPECT_EQ(QVInitExt(HostProc, nullptr), 0);
    alarm(0);
}

// A regular file larger than any parameter file is refused whole rather than read in part.
TEST_F(ParamFileTest, AnOversizedFileIsRefusedWhole) {
    QVSetTraceMode(HostProc, QVLevel_Warning, 0, 0, 0, 0);
    std::string text = "-a 1\n";
    text.append(2u << 20, '\0');
    WriteFile("big.ini", text);
    TakeHostLines();
    long result = 0;
    Values("big.ini", "-a", &result);
    EXPECT_EQ(result, -24);
    std::vector<HostLine> got = TakeHostLines();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().text, "QVGetFileParam: big.ini longer than 1048576 bytes, not read");
}

TEST_F(ParamFileTest, AnUnreadableFileAnswersMinus24) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    WriteFile("secret.ini", "-a 1\n");
    chmod("secret.ini", 0);
    long result = 0;
    Values("secret.ini", "-a", &result);
    EXPECT_EQ(result, -24);
    EXPECT_EQ(FileExist("secret.ini"), 0);
}

std::vector<std::string> scanned;
int Accept(char* line) {
    scanned.push_back(line);
    return 0;
}
int RefuseBad(char* line) {
    scanned.push_back(line);
    return std::string(line) == "bad" ? -1 : 0;
}

TEST_F(ParamFileTest, ScanLineInFilePassesLinesUntilEndOrARefusal) {
    QVSetTraceMode(HostProc, QVLevel_Undef, 0, 0, 0, 0);
    TakeHostLines();
    WriteFile("s.txt", "one\n\n   two\n#skip\nbad\nend\nafter\n");
    scanned.clear();
    EXPECT_EQ(ScanLineInFile("s.txt", Accept), 1);
    EXPECT_EQ(scanned, (std::vector<std::string>{"one", "two", "bad"}));
    EXPECT_TRUE(HostGot("Parsing OK: file s.txt"));
    scanned.clear();
    EXPECT_EQ(ScanLineInFile("s.txt", RefuseBad), -1);
    EXPECT_TRUE(HostGot("Syntax Error: file s.txt, line 4:\nbad"));
    EXPECT_EQ(ScanLineInFile("none.txt", Accept), 0);
    EXPECT_TRUE(HostGot("ScanLineInFile: File not found none.txt"));
    // A line longer than the line text arrives in pieces, none past its buffer.
    WriteFile("l.txt", std::string(3000, 'a') + "\nlast\n");
    scanned.clear();
    EXPECT_EQ(ScanLineInFile("l.txt", Accept), 1);
    ASSERT_EQ(scanned.size(), 4u);
    EXPECT_EQ(scanned[0].size() + scanned[1].size() + scanned[2].size(), 3000u);
    EXPECT_EQ(scanned[3], "last");
}

TEST_F(ParamFileTest, SmallHelpers) {
    EXPECT_EQ(FileExist("nothing"), 0);
    WriteFile("something", "");
    EXPECT_EQ(FileExist("something"), 1);
    EXPECT_EQ(AllocString(nullptr), nullptr);
    char* copy = AllocString("abc");
    EXPECT_STREQ(copy, "abc");
    std::free(copy);
    char* ipa = reinterpret_cast<char*>(7);
    unsigned short ipp = 9;
    EXPECT_EQ(GetHostPortByService(nullptr, 0, nullptr, &ipa, &ipp), -1);
    EXPECT_EQ(ipa, reinterpret_cast<char*>(7));
    EXPECT_EQ(ipp, 9);
}

TEST_F(ParamFileTest, AsProductionIsFixedByItsFirstCall) {
    QVSetTraceMode(HostProc, QVLevel_Normal, 0, 0, 0, 0);
    WriteFile("asproduction", "");
    TakeHostLines();
    EXPECT_EQ(AsProduction(), 1);
    EXPECT_TRUE(HostGot("AsProduction simulation"));
    std::remove("asproduction");
    EXPECT_EQ(AsProduction(), 1);
}

TEST_F(ParamFileTest, TheClockGivesTheLocalTime) {
    QVSetTimeDateProc(nullptr);
    int h, m, ms, y, mt, d;
    long s;
    GetTimeDate(&h, &m, &s, &ms, &y, &mt, &d);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    EXPECT_EQ(y, local.tm_year + 1900);
    EXPECT_EQ(mt, local.tm_mon + 1);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
    EXPECT_LT(h, 24);
    EXPECT_LT(s, 61);
}

}  // namespace
