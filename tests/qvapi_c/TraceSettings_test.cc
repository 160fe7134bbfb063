// The API trace's settings and filter: the initialisation file's options, which lines reach the
// files and the host, the relays, the banners of QVSetTraceMode, the framing lines and the
// library's texts. Each test case runs in a process of its own.
#include <cstring>
#include <string>
#include <vector>

#include "QVDT.h"
#include "TraceTestSupport.h"
#include "hipx.h"

using namespace qvtracetest;

namespace {

// A typical case sets the process-wide trace state with QVSetTraceMode, empties the host list with
// TakeHostLines because that call may write lines of its own, and then makes the calls under test.
// What the host callback and the log files hold afterwards is compared with literal text. That
// works because the fixture's clock stands still at 09:07:03.045 on 5 March 2024, which fixes both
// the file names and the time at the start of each logged line. Log files are flushed or closed
// before they are read. The cases on plain texts and helpers at the end use no fixture and leave
// the file trace off.
const char kApiFile[] = "LOGS/api_20240305.log";

std::string LogFile(const char* kind) { return std::string("LOGS/") + kind + "_20240305.log"; }

// Packs the six switches into one number, in the bit order of QVSetTraceMode's options argument,
// so one comparison covers them all. This relies on each switch being 0 or 1: FC and DT on, for
// instance, give 1 << 1 | 1 << 2 = 6.
int Options() {
    return OP_APIInOut.load() | OP_FC.load() << 1 | OP_DT.load() << 2 | OP_DataIn.load() << 3 | OP_DataOut.load() << 4 |
           OP_Application.load() << 5;
}

// ---- The initialisation file -------------------------------------------------------------------

struct IniCase {
    // Becomes the suffix of the generated test's name, and also selects the row whose file content
    // is built in the test body.
    const char* name;
    const char* content;    // null: no file
    // Passed to QVSetTraceMode before the file is read. The rows on -tracelev start at 4 or at 2
    // to show that the file can lower the threshold but not raise it.
    int startLevel;
    int startOptions;
    // 0 once the file has been read, even when its option is ignored as malformed, and -1 when
    // there is no file.
    int result;
    int level;
    // Bits as Options() packs them. The mask's rightmost digit is bit 0, and the file adds to the
    // starting options: 100000 on top of 1 gives 32 | 1 = 33.
    int options;
    // The test starts with the file trace off, so a 1 here comes from reading the file. It stays 0
    // without a file, or when the file holds -notrace 0.
    int file;
    int oldLogs;
    int flush;
    int connTimeout;
    int txRtt;
    int noVal;
    const char* message;    // a line the host must receive, or null
    const char* notMessage; // a line it must not receive, or null
};

// Each row varies one option from the same base, so the other columns also check that it has no
// side effect. An option given two values where it takes one is ignored and its setting stays as
// it was: "-tracelev 1 1" leaves level 4.
const IniCase kIniCases[] = {
    // name, content, start level, start options, result, level, options, file, oldlog, flush, conntimeout, txrtt, noval
    {"NoFile", nullptr, 2, 0, -1, 2, 0, 0, 0, 0, 0, 0, 0, nullptr, "_QVApi.ini File Loaded"},
    {"EmptyFileSwitchesFilesOn", "", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, "_QVApi.ini File Loaded", nullptr},
    {"TracelevLowers", "-tracelev 1\n", 4, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr},
    {"TracelevNeverRaises", "-tracelev 3\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr},
    {"TracelevTwoValues", "-tracelev 1 1\n", 4, 0, 0, 4, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr},
    {"TracelevOutOfRange", "-tracelev -1\n", 4, 0, 0, 4, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr},
    {"TracelevNoNumberReadsZero", "-tracelev abc\n", 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr},
    {"TracemaskBinary", "-tracemask 000110\n", 2, 0, 0, 2, 6, 1, 0, 0, 0, 0, 0, " - FC:      1", nullptr},
    {"TracemaskNotBinary", "-tracemask 12\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr},
    {"TracemaskKeepsOptionsOn", "-tracemask 100000\n", 2, 1, 0, 2, 33, 1, 0, 0, 0, 0, 0, nullptr, nullptr},
    {"TracemaskTwoValues", "-tracemask 1 1\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr},
    {"Malint", "-malint 3\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, "Alive Timeout Multiplier: 3", nullptr},
    {"MalintTwoValues", "-malint 3 4\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, nullptr, "Alive Timeout Multiplier: 3"},
    {"Factalint", "-factalint 4\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, "Alive Interval Factor: 4", nullptr},
    {"ConntimeoutOneIgnored", "-conntimeout 1\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, nullptr, "Connection timeout: 1"},
    {"ConntimeoutTwo", "-conntimeout 2\n", 2, 0, 0, 2, 0, 1, 0, 0, 2, 0, 0, "Connection timeout: 2", nullptr},
    {"ConntimeoutBad", "-conntimeout x\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, nullptr, "Connection timeout: 0"},
    {"MaxblocklenCapped", "-maxblocklen 40000\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, "User SetMaxBlockLen to 32768", nullptr},
    {"Oldlog", "-oldlog 3\n", 2, 0, 0, 2, 0, 1, 3, 0, 0, 0, 0, nullptr, nullptr},
    {"OldlogTwoValues", "-oldlog 3 4\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr},
    {"OldlogLastLineWithoutNewline", "-flush 1\n-oldlog 5", 2, 0, 0, 2, 0, 1, 5, 1, 0, 0, 0, nullptr, nullptr},
    {"NotraceWithoutValue", "-notrace\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr},
    {"NotraceZero", "-notrace 0\n", 2, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr},
    {"NotraceTwoValues", "-notrace 0 0\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr},
    {"FlushFirstLineCounts", "-flush 10\n-flush 20\n", 2, 0, 0, 2, 0, 1, 0, 10, 0, 0, 0, " - Flush:   10", nullptr},
    {"FlushBad", "-flush many\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr},
    {"Txrtt", "-txrtt on\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 1, 0, "TX RTT ENABLED", nullptr},
    {"TxrttWithoutValue", "-txrtt\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, nullptr, "TX RTT ENABLED"},
    {"Noval", "-noval 1\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, "NO OBJECT VALIDATION MODE ENABLED", nullptr},
    {"NovalTwoValues", "-noval 1 2\n", 2, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, nullptr, "NO OBJECT VALIDATION MODE ENABLED"},
    // The line's first piece gives "-flush" one value, too large for an int; the rest of the line
    // is a line of its own.
    {"OverLongLineReadInPieces", nullptr, 2, 0, 0, 2, 0, 1, 7, 2147483647, 0, 0, 0, nullptr, nullptr},
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter.
// Without it the struct would be dumped as raw bytes.
void PrintTo(const IniCase& c, std::ostream* os) { *os << c.name; }

class IniFileTest : public TraceDirTest, public ::testing::WithParamInterface<IniCase> {};

TEST_P(IniFileTest, OptionsGiveTheirSettingsAndMessages) {
    const IniCase& c = GetParam();
    // The last three arguments are file, old logs and flush. With all of them 0, a non-zero value
    // found later must come from the initialisation file.
    QVSetTraceMode(HostProc, static_cast<QVTraceLevelEnum>(c.startLevel), c.startOptions, 0, 0, 0);
    if (c.content != nullptr) WriteFile("_QVApi.ini", c.content);
    // The content is built here because the row's own pointer is null. A piece holds up to 1023
    // characters, so the first is "-flush " and 1016 nines, which reads as 2147483647. The other
    // 984 nines count as a separate line that sets nothing, and -oldlog 7 after them must still be
    // obeyed.
    if (std::strcmp(c.name, "OverLongLineReadInPieces") == 0)
        WriteFile("_QVApi.ini", "-flush " + std::string(2000, '9') + "\n-oldlog 7\n");
    // Drops the lines QVSetTraceMode has just sent, so that the message checks below see only what
    // QVApiInitFile writes.
    TakeHostLines();
    EXPECT_EQ(QVApiInitFile(), c.result);
    EXPECT_EQ(OP_BLev.load(), c.level);
    EXPECT_EQ(Options(), c.options);
    EXPECT_EQ(OP_File.load(), c.file);
    EXPECT_EQ(OP_OldLogs.load(), c.oldLogs);
    EXPECT_EQ(OP_Flush.load(), c.flush);
    EXPECT_EQ(OP_conntimeout.load(), c.connTimeout);
    EXPECT_EQ(OP_TxRtt.load(), c.txRtt);
    EXPECT_EQ(OP_NoVal.load(), c.noVal);
    // HostGot compares whole lines and removes nothing, so the warning can still be looked for
    // further down.
    if (c.message != nullptr) {
        EXPECT_TRUE(HostGot(c.message)) << c.message;
    }
    if (c.notMessage != nullptr) {
        EXPECT_FALSE(HostGot(c.notMessage)) << c.notMessage;
    }
    // The warning is searched for as part of a line, unlike the messages above. TakeHostLines
    // empties the list, so this has to come after the HostGot checks.
    if (std::strcmp(c.name, "OverLongLineReadInPieces") == 0) {
        bool warned = false;
        for (const HostLine& l : TakeHostLines())
            warned |= l.text.find("longer than 1023 characters") != std::string::npos;
        EXPECT_TRUE(warned);
    }
    // Nothing is written outside LOGS.
    for (const std::string& name : ListDir("."))
        EXPECT_TRUE(name == "_QVApi.ini" || name == "LOGS") << name;
}

// GoogleTest accepts only letters, digits and underscores in these generated names, and they must
// be unique within the suite. A new row's name has to follow that.
INSTANTIATE_TEST_SUITE_P(Options, IniFileTest, ::testing::ValuesIn(kIniCases),
                         [](const ::testing::TestParamInfo<IniCase>& info) { return std::string(info.param.name); });

TEST_F(TraceDirTest, IniFileTrailerShowsTheTraceMode) {
    // The threshold is Normal because the trailer's lines are written at that level or above; it
    // also supplies the NRM shown in the expected text.
    QVSetTraceMode(HostProc, QVLevel_Normal, 0, 0, 0, 0);
    WriteFile("_QVApi.ini", "-tracemask 1\n-oldlog 2\n");
    TakeHostLines();
    ASSERT_EQ(QVApiInitFile(), 0);
    std::vector<std::string> texts;
    for (const HostLine& l : TakeHostLines()) texts.push_back(l.text);
    // Takes the last 16 lines, since the options read from the file may report themselves before
    // the trailer. The 16 is the length of the expected list below, so a line added to the trailer
    // changes both.
    std::vector<std::string> tail(texts.end() - 16, texts.end());
    std::vector<std::string> expected = {
        "----------------------------", "_QVApi.ini File Loaded", "Version " + std::string(QVGetLibraryVersion()),
        "State: ToInit", "----------------------------", "Current Trace Mode", " - Level:   NRM", " - InOut:   1",
        " - FC:      0", " - DT:      0", " - DataIn:  0", " - DataOut: 0", " - Appl:    0", " - File:    1",
        " - OldLog:  2", " - Flush:   0"};
    EXPECT_EQ(tail, expected);
}

// ---- Which lines reach the files and the host -------------------------------------------------

struct FilterCase {
    // The source picks the file: 0 mdl, 1 qvp, 2 api, 3 fc, 4 dt and 5 app. Other numbers are
    // dropped at any threshold.
    int source;
    int level;
    // A line passes when its level is at least this number: with threshold 3, level 3 is kept and
    // level 2 is not. Sources 3 and 4 are exempt from the comparison.
    int threshold;
    int options;
    const char* kind; // file the line goes to, or null
    // True just for the API rows that pass. The other sources reach their file here without being
    // handed to the host.
    bool host;
};

TEST_F(TraceDirTest, FilterDecidesFilesAndHost) {
    // The numbers are cast to the enums below, which lets the table hold sources that do not
    // exist, such as 6, -1 and 1000.
    const FilterCase cases[] = {
        {2, 2, 4, 0, nullptr, false}, // the defaults keep errors only
        {2, 4, 4, 0, "api", true},
        {2, 3, 3, 0, "api", true},
        {2, 2, 3, 0, nullptr, false},
        {2, 4, 3, 0, "api", true},
        {2, 0, 0, 0, "api", true},    // Undef lets everything through
        {3, 0, 4, 2, "fc", false},    // flow control and transport debug pass whatever their level
        {4, 0, 4, 4, "dt", false},
        {1, 3, 3, 0, "qvp", false},
        {1, 2, 3, 0, nullptr, false},
        {0, 4, 4, 0, "mdl", false},
        {5, 4, 4, 0, "app", false},
        {6, 4, 0, 0, nullptr, false}, // no such source: dropped
        {-1, 4, 0, 0, nullptr, false},
        {1000, 4, 0, 0, nullptr, false},
    };
    int row = 0;
    for (const FilterCase& c : cases) {
        QVSetTraceMode(HostProc, static_cast<QVTraceLevelEnum>(c.threshold), c.options, 1, 0, 0);
        TakeHostLines();
        // Listed after QVSetTraceMode, because its banners can already create the api file when
        // the threshold lets them through. The comparison at the end of the loop then concerns the
        // traced line alone.
        std::vector<std::string> before = ListDir("LOGS");
        // All rows share one directory and their files keep growing, so each row needs a text of
        // its own. The search below includes the line end, which keeps "row 1" from matching "row
        // 10".
        std::string text = "row " + std::to_string(row++);
        QVTrace(static_cast<QVTraceSourceEnum>(c.source), static_cast<QVTraceLevelEnum>(c.level), "%s", text.c_str());
        FlushAllTraceFiles();
        // Every kind of file is searched, so a line that lands in a second file fails the test as
        // surely as one that is missing.
        for (const char* kind : {"mdl", "qvp", "api", "fc", "dt", "app"}) {
            std::string content = ReadFile(LogFile(kind));
            bool there = content.find(" - " + text + "\n") != std::string::npos;
            bool wanted = c.kind != nullptr && std::strcmp(c.kind, kind) == 0;
            EXPECT_EQ(there, wanted) << text << " in " << kind;
        }
        std::vector<HostLine> got = TakeHostLines();
        bool hostGot = false;
        for (const HostLine& l : got) hostGot |= l.text == text;
        EXPECT_EQ(hostGot, c.host) << text;
        // A dropped line must not even leave a new empty file behind.
        if (c.kind == nullptr) {
            std::vector<std::string> after = ListDir("LOGS");
            EXPECT_EQ(before, after) << text;
        }
    }
}

TEST_F(TraceDirTest, EventWordCarriesLevelAndSource) {
    QVSetTraceMode(HostProc, QVLevel_Error, 0, 0, 0, 0);
    TakeHostLines();
    QVTrace(QVSource_API, QVLevel_Error, "X");
    std::vector<HostLine> got = TakeHostLines();
    ASSERT_EQ(got.size(), 1u);
    // The level is in the high byte and the source in the low byte: 4 << 8 | 2 = 0x0402.
    EXPECT_EQ(got[0].event, 0x0402);
    EXPECT_EQ(got[0].text, "X");
    // Both start from values other than the expected ones, so the checks show that QVGetTraceInfo
    // wrote them.
    QVTraceSourceEnum source = QVSource_Unused;
    QVTraceLevelEnum level = QVLevel_Undef;
    EXPECT_EQ(QVGetTraceInfo(got[0].event, &source, &level), 0);
    EXPECT_EQ(source, QVSource_API);
    EXPECT_EQ(level, QVLevel_Error);
    // Either output pointer may be null when the caller wants just one half of the word.
    EXPECT_EQ(QVGetTraceInfo(0x0305, nullptr, &level), 0);
    EXPECT_EQ(level, QVLevel_Warning);
    EXPECT_EQ(QVGetTraceInfo(0x0305, &source, nullptr), 0);
    EXPECT_EQ(source, QVSource_Application);
}

TEST_F(TraceDirTest, ALongLineIsCutAtItsLimit) {
    QVSetTraceMode(HostProc, QVLevel_Error, 0, 1, 0, 0);
    TakeHostLines();
    // About twice the limit. Host and file both get the first 10239 characters, and the 19
    // characters of time, level and separator in front of the file's line do not count towards
    // them.
    std::string text(20000, 'z');
    QVTrace(QVSource_API, QVLevel_Error, "%s", text.c_str());
    std::vector<HostLine> got = TakeHostLines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, std::string(10239, 'z'));
    FlushAllTraceFiles();
    EXPECT_EQ(ReadFile(kApiFile), "09:07:03.045 ERR - " + std::string(10239, 'z') + "\n");
}

// Does nothing; it is there to have an address different from HostProc.
void OtherProc(long, char*) {}

TEST_F(TraceDirTest, SetUserTraceProcKeepsTheFirstCallback) {
    SetUserTraceProc(nullptr);
    EXPECT_EQ(gUserTraceProc.load(), nullptr);
    SetUserTraceProc(HostProc);
    SetUserTraceProc(HostProc);
    EXPECT_EQ(gUserTraceProc.load(), &HostProc);
    // The refusal is reported as a warning, so the threshold has to be lowered to 3 before it can
    // be observed. Storing it directly leaves the callback untouched, which QVSetTraceMode would
    // replace.
    OP_BLev.store(QVLevel_Warning);
    SetUserTraceProc(OtherProc);
    EXPECT_EQ(gUserTraceProc.load(), &HostProc);
    std::vector<HostLine> got = TakeHostLines();
    ASSERT_EQ(got.size(), 1u);
    // Level 3 and source 2. The line goes to HostProc, the callback that was kept, and only the
    // start of its text is compared.
    EXPECT_EQ(got[0].event, 0x0302);
    EXPECT_EQ(got[0].text.rfind("SetUserTraceProc: Trace function already set: ", 0), 0u);
    // QVSetTraceMode replaces it, and a null callback switches the host trace off.
    QVSetTraceMode(OtherProc, QVLevel_Error, 0, 0, 0, 0);
    EXPECT_EQ(gUserTraceProc.load(), &OtherProc);
    QVSetTraceMode(nullptr, QVLevel_Error, 0, 0, 0, 0);
    EXPECT_EQ(gUserTraceProc.load(), nullptr);
}

TEST_F(TraceDirTest, ApplicationAndMiddleLinesFollowTheirSwitches) {
    QVSetTraceMode(HostProc, QVLevel_Normal, 0, 1, 0, 0);
    TakeHostLines();
    // Both lines have the highest level, so it is the switches and not the threshold that hold
    // them back.
    QVTraceAppl(QVLevel_Error, "appl off");
    QVTraceMiddle(QVLevel_Error, "middle off");
    EXPECT_TRUE(TakeHostLines().empty());
    // Option bit 32 switches the application lines on. The middle lines have no bit there and are
    // switched by QVSetTraceMiddle, where a null name keeps the current one, mdl.
    QVSetTraceMode(HostProc, QVLevel_Normal, 32, 1, 0, 0);
    QVSetTraceMiddle(nullptr, 1);
    EXPECT_EQ(QVGetTraceMiddle(), 1);
    TakeHostLines();
    QVTraceAppl(QVLevel_Normal, "appl %d", 1);
    // Switched on, these lines still have to meet the threshold: Full is 1, below Normal at 2, so
    // two of the three lines arrive.
    QVTraceAppl(QVLevel_Full, "appl below");
    QVTraceMiddle(QVLevel_Warning, "middle %s", "on");
    std::vector<HostLine> got = TakeHostLines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event, 0x0205);
    EXPECT_EQ(got[0].text, "appl 1");
    EXPECT_EQ(got[1].event, 0x0300);
    EXPECT_EQ(got[1].text, "middle on");
    FlushAllTraceFiles();
    EXPECT_EQ(ReadFile(LogFile("app")), "09:07:03.045 NRM - appl 1\n");
    EXPECT_EQ(ReadFile(LogFile("mdl")), "09:07:03.045 WRN - middle on\n");
}

TEST_F(TraceDirTest, MiddleNamesThatDoNotFitOrLeaveLogsAreRefused) {
    QVSetTraceMode(HostProc, QVLevel_Warning, 0, 1, 0, 0);
    // The longest name accepted has 63 characters; 64 are refused and the previous name stays in
    // use. Names that lead out of LOGS are treated alike: "../escape" would have put
    // escape_20240305.log in the working directory.
    QVSetTraceMiddle(std::string(64, 'm').c_str(), 1);
    QVSetTraceMiddle("../escape", 1);
    QVSetTraceMiddle("/tmp/escape", 1);
    QVTraceMiddle(QVLevel_Error, "kept name");
    QVSetTraceMiddle(std::string(63, 'k').c_str(), 1);
    // Closes the file opened as mdl, so that the next middle line opens one under the new name.
    CloseAllTraceFiles();
    QVTraceMiddle(QVLevel_Error, "long name");
    QVSetTraceMiddle("", 1);
    CloseAllTraceFiles();
    QVTraceMiddle(QVLevel_Error, "empty name");
    CloseAllTraceFiles();
    EXPECT_EQ(ReadFile(LogFile("mdl")), "09:07:03.045 ERR - kept name\n");
    EXPECT_EQ(ReadFile("LOGS/" + std::string(63, 'k') + "_20240305.log"), "09:07:03.045 ERR - long name\n");
    EXPECT_EQ(ReadFile("LOGS/_20240305.log"), "09:07:03.045 ERR - empty name\n");
    // The api file is there because the threshold is Warning, which lets the refusals be logged.
    EXPECT_EQ(ListDir("LOGS").size(), 4u); // mdl, the long name, the empty name, api (the warnings)
    EXPECT_FALSE(Exists("escape_20240305.log"));
    EXPECT_FALSE(Exists("/tmp/escape_20240305.log"));
}

// ---- Relays -----------------------------------------------------------------------------------

TEST_F(TraceDirTest, ModuleTextsAreRelayedAtNormalOnlyWhenTheyEndWellAfterOtherText) {
    QVSetTraceMode(HostProc, QVLevel_Undef, 0, 1, 0, 0);
    // These are arrays because the relay takes a non-const char pointer. Text ending in ERROR=0
    // with something before it is logged at Normal; the bare ERROR=0, other text and null are
    // logged as warnings.
    char ok[] = "xERROR=0";
    char alone[] = "ERROR=0";
    // The conversion characters must come out unchanged. Used as a format, %s and %n would make
    // the relay read and write through arguments that were not passed.
    char other[] = "ERROR=1 %s %n";
    ModuleDebugProc(ok);
    ModuleDebugProc(alone);
    ModuleDebugProc(other);
    ModuleDebugProc(nullptr);
    FlushAllTraceFiles();
    EXPECT_EQ(ReadFile(LogFile("qvp")),
              "09:07:03.045 NRM - xERROR=0\n09:07:03.045 WRN - ERROR=0\n09:07:03.045 WRN - ERROR=1 %s %n\n"
              "09:07:03.045 WRN - (null)\n");
}

TEST_F(TraceDirTest, FlowControlTextIsRelayedAsItStandsWhenFCIsOn) {
    QVSetTraceMode(HostProc, QVLevel_Error, 0, 1, 0, 0);
    char text[] = "fc %s %d";
    // Called while both options are off. The files are later expected to hold one line each, so
    // these first two calls must leave nothing.
    FCLogFunction(text);
    char dt[] = "dt %n";
    DTLogFunction(3, dt);
    // The threshold stays at Error, yet the relayed lines carry level UND and are written, since
    // flow control and transport lines are not held to the threshold.
    QVSetTraceMode(HostProc, QVLevel_Error, 2 | 4, 1, 0, 0);
    FCLogFunction(text);
    DTLogFunction(3, dt);
    FlushAllTraceFiles();
    EXPECT_EQ(ReadFile(LogFile("fc")), "09:07:03.045 UND - fc %s %d\n");
    EXPECT_EQ(ReadFile(LogFile("dt")), "09:07:03.045 UND - 3 - dt %n\n");
}

// The pair is the trace threshold and the lowest transport debug level that still gets through.
// From 1 to 4 the values follow 2 * (threshold - 1), so 3 gives 4; thresholds 0 and 9 give 11.
class RelayLevelTest : public TraceDirTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(RelayLevelTest, TransportDebugLevelFollowsTheThreshold) {
    ASSERT_EQ(DTInit(), 0);
    auto [threshold, dtLevel] = GetParam();
    QVSetTraceMode(HostProc, static_cast<QVTraceLevelEnum>(threshold), 2 | 4, 1, 0, 0);
    StartFCDTHandlers();
    // Probes both sides of the boundary: one level lower must be filtered out, the level itself
    // must arrive. Threshold 1 maps to 0 and has nothing below it to try.
    if (dtLevel > 0) DTDebg(dtLevel - 1, "below");
    DTDebg(dtLevel, "at");
    DTEnableFC(1);
    DTFC(0, 0, 0, "flow");
    FlushAllTraceFiles();
    std::string dt = ReadFile(LogFile("dt"));
    EXPECT_EQ(dt.find("below"), std::string::npos) << dt;
    // The relay puts the transport's own level before the text, so threshold 3 gives " - 4 - at".
    EXPECT_NE(dt.find(" - " + std::to_string(dtLevel) + " - at\n"), std::string::npos) << dt;
    EXPECT_NE(ReadFile(LogFile("fc")).find("flow"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Levels, RelayLevelTest,
                         ::testing::Values(std::pair{0, 11}, std::pair{1, 0}, std::pair{2, 2}, std::pair{3, 4},
                                           std::pair{4, 6}, std::pair{9, 11}),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& info) {
                             // Gives names such as Threshold3, so each threshold may appear once
                             // in the list.
                             return "Threshold" + std::to_string(info.param.first);
                         });

TEST_F(TraceDirTest, RelaysStayOutWhenTheirOptionsAreOff) {
    ASSERT_EQ(DTInit(), 0);
    // Undef is the most permissive threshold, so what keeps the two files from appearing is the
    // options being 0.
    QVSetTraceMode(HostProc, QVLevel_Undef, 0, 1, 0, 0);
    StartFCDTHandlers();
    DTDebg(20, "debug");
    DTEnableFC(1);
    DTFC(0, 0, 0, "flow");
    FlushAllTraceFiles();
    EXPECT_FALSE(Exists(LogFile("dt")));
    EXPECT_FALSE(Exists(LogFile("fc")));
}

// ---- QVSetTraceMode's banners and the framing lines -------------------------------------------

TEST_F(TraceDirTest, SetTraceModeWritesItsBanners) {
    // 1 | 8 switches InOut and DataIn on. The call ends with its "<--" line but has no "-->" line,
    // because InOut was still off when it was entered.
    QVSetTraceMode(HostProc, QVLevel_Normal, 1 | 8, 1, 3, 10);
    std::vector<std::string> first;
    for (const HostLine& l : TakeHostLines()) first.push_back(l.text);
    std::vector<std::string> expected = {
        "----------------------------", "Application Trace Starting", "version " + std::string(QVGetLibraryVersion()),
        "state: ToInit", "----------------------------", "Setting QVSetTraceMode", " - Level:     NRM",
        " - InOut:     1", " - FC:        0", " - DT:        0", " - DataIn:    1", " - DataOut:   0",
        " - Appl.:     0", " - File:      1", " - OldLog:    3", " - Flush:     10", "<-- QVSetTraceMode: (0)"};
    EXPECT_EQ(first, expected);
    // InOut is on from the first call, so this one does write its "-->" line. The starting banner
    // is not repeated, whereas the list of settings is.
    QVSetTraceMode(HostProc, QVLevel_Normal, 1, 0, 0, 0);
    std::vector<std::string> second;
    for (const HostLine& l : TakeHostLines()) second.push_back(l.text);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0].rfind("--> QVSetTraceMode(", 0), 0u);
    // Comparison starts at the first comma because the argument before it is the callback, whose
    // printed value can differ from run to run. What follows is level, options, file, old logs and
    // flush.
    EXPECT_EQ(second[0].substr(second[0].find(',')), ", 2, 1, 0, 0, 0)");
    EXPECT_EQ(std::count(second.begin(), second.end(), "Application Trace Starting"), 0);
    EXPECT_EQ(std::count(second.begin(), second.end(), "Setting QVSetTraceMode"), 1);
}

TEST_F(TraceDirTest, FramingLinesNeedInOutAndTheThresholdAtNormal) {
    QVSetTraceMode(HostProc, QVLevel_Warning, 1, 0, 0, 0);
    TakeHostLines();
    EXPECT_FALSE(QVFramingOn());
    QVFrameIn("--> %s(%d)", "QVCloseConversation", 7);
    // With framing off, QVFrameCall writes nothing, uses no running number and returns 0.
    // QVFrameReturn ignores a 0, so a caller can pass the result on without asking whether framing
    // is on.
    EXPECT_EQ(QVFrameCall("CONV_OPEN_PROC", nullptr, "(%d)", 1), 0);
    EXPECT_TRUE(TakeHostLines().empty());
    // The opposite half of the condition: the threshold is now low enough, but InOut is off.
    QVSetTraceMode(HostProc, QVLevel_Normal, 0, 0, 0, 0);
    TakeHostLines();
    QVFrameIn("--> %s(%d)", "QVCloseConversation", 7);
    EXPECT_TRUE(TakeHostLines().empty());

    QVSetTraceMode(HostProc, QVLevel_Normal, 1, 0, 0, 0);
    TakeHostLines();
    // A null text is shown as (null), and the password's place is taken by the mask, so the real
    // one is not part of the call.
    QVFrameIn("--> %s(%d, %s, %s)", "QVOpenConversationExt", 7, QVTraceText(nullptr), QV_PASSWORD_MASK);
    QVFrameOut("QVOpenConversationExt", -15);
    QVFrameOutHandle("QVCreateContext", reinterpret_cast<void*>(0x1234abcdUL));
    QVFrameOutNone("QVDestroyContext");
    int first = QVFrameCall("CONV_OPEN_PROC", reinterpret_cast<void*>(0xbeefUL), "(%d %d (%s %d %d %d %d %d))", 1, 0,
                            "user", 1, 2, 3, 4, 5);
    // The second call is made before the first has returned, as when one callback runs inside
    // another. The number ties each RETURN to its CALL, even though they close in reverse order.
    int second = QVFrameCall("NOTIFY_PROC", reinterpret_cast<void*>(0xbeefUL), "(%d)", 9);
    QVFrameReturn("NOTIFY_PROC", second);
    QVFrameReturn("CONV_OPEN_PROC", first);
    // Must add no line: the expected list ends with the return of the first call.
    QVFrameReturn("CONV_OPEN_PROC", 0);
    EXPECT_EQ(second, first + 1);
    std::vector<std::string> texts;
    for (const HostLine& l : TakeHostLines()) {
        // Framing lines are API lines at Normal: 2 << 8 | 2.
        EXPECT_EQ(l.event, 0x0202);
        texts.push_back(l.text);
    }
    std::vector<std::string> expected = {
        "--> QVOpenConversationExt(7, (null), ****)",
        "<-- QVOpenConversationExt: (-15)",
        "<-- QVCreateContext: (1234abcd)",
        "<-- QVDestroyContext: (-)",
        "CALL CONV_OPEN_PROC #" + std::to_string(first) + " [beef] (1 0 (user 1 2 3 4 5))",
        "CALL NOTIFY_PROC #" + std::to_string(second) + " [beef] (9)",
        "RETURN NOTIFY_PROC #" + std::to_string(second),
        "RETURN CONV_OPEN_PROC #" + std::to_string(first),
    };
    EXPECT_EQ(texts, expected);
    // GetProgressive draws from the same counter as QVFrameCall and here gives the number after
    // the second call's. The ignored return of 0 has therefore used none.
    EXPECT_EQ(GetProgressive(), second + 1);
}

TEST_F(TraceDirTest, QueriesOfTheSettings) {
    QVSetTraceMode(nullptr, QVLevel_Full, 1, 0, 0, 0);
    EXPECT_EQ(IsAPIInOut(), 1);
    EXPECT_EQ(Get_BLev(), 1);
    EXPECT_EQ(IsLevFull(), 1);
    QVSetTraceMode(nullptr, QVLevel_Normal, 0, 0, 0, 0);
    EXPECT_EQ(IsAPIInOut(), 0);
    EXPECT_EQ(IsLevFull(), 0);
    EXPECT_TRUE(QVTraceOn(QVSource_API, QVLevel_Normal));
    EXPECT_FALSE(QVTraceOn(QVSource_API, QVLevel_Full));
    // Yes although DT is off: QVTraceOn looks at source and level, while the option is what holds
    // the transport relay back.
    EXPECT_TRUE(QVTraceOn(QVSource_DataTransfert, QVLevel_Undef));
}

// ---- Texts ------------------------------------------------------------------------------------

TEST(TraceTexts, ErrorNames) {
    const char* names[] = {"QVDoubleInitError", "QVInternalError", "QVInitError", "QVCloseError",
                           "QVInvalidIPAddress", "QVInvalidIPPort", "QVNoServer", "QVTransportError",
                           "QVInvalidUserType", "QVInvalidUserName", "QVInvalidPassword", "QVInvalidRevision",
                           "QVInvalidCID", "QVAlreadyLog", "QVInvalidConvIdError", "QVGenericError",
                           "QVInvalidSubscribeTypeError", "QVInvalidClassIDError", "QVDoubleSubscription",
                           "QVNoSubscribedClassError", "QVERROR", "QVMemoryFullError", "QVInvalidServerStatus",
                           "QVInvalidArgument", "QVUnresolvedService", "QVInvalidMask", "QVExceedSession",
                           "QVInvalidProfile", "QVInvalidFilter", "QVAccountNotActive",
                           "QVTooManyTradersConnected", "QVPasswordExpired", "QVNotPrivilegeChangePassword",
                           "QVNewPasswordRepeated", "QVInsufficientNewPasswordLength",
                           "QVInvalidNewPasswordCharacters", "QVNewPasswordTooMuchEasy"};
    // The table is in code order, so -1 is names[0] and -37 is names[36]. A new code goes at the
    // end, together with the loop's limit.
    for (long code = -1; code >= -37; code--) EXPECT_STREQ(QVGetErrorString(code), names[-code - 1]) << code;
    for (long code : {0L, 1L, 65535L, 1L << 40}) EXPECT_STREQ(QVGetErrorString(code), "QVOK");
    // Codes below the table share the text that -21 has as its own name. The last value has its
    // low 32 bits all zero, so cutting the code down to an int would turn it into 0 and give QVOK.
    for (long code : {-38L, -39L, -40L, -1000L, -(1L << 40)}) EXPECT_STREQ(QVGetErrorString(code), "QVERROR");
}

TEST(TraceTexts, VersionStatesLevelsAndPlatform) {
    EXPECT_STREQ(QVGetLibraryVersion(), "QVApi30.V.3.7.3d1.Develop.0.Date.20/06/2023-QV-LX5_64");
    // Compares the pointers, not the characters: repeated calls must return the same address.
    EXPECT_EQ(QVGetLibraryVersion(), QVGetLibraryVersion());
    EXPECT_STREQ(GetPlatform(), "LX5_64");
    EXPECT_STREQ(GetLibStateStr(0), "ToInit");
    EXPECT_STREQ(GetLibStateStr(1), "Initialized");
    EXPECT_STREQ(GetLibStateStr(2), "Started");
    EXPECT_STREQ(GetLibStateStr(3), "???");
    EXPECT_STREQ(GetLibStateStr(-1), "???");
    const char* tags[] = {"UND", "FUL", "NRM", "WRN", "ERR"};
    for (int l = 0; l < 5; l++) EXPECT_STREQ(GetLevelStr(l), tags[l]);
    EXPECT_STREQ(GetLevelStr(5), "???");
    EXPECT_STREQ(GetLevelStr(-1), "???");
}

TEST(TraceTexts, TransactionIdentifiersAndMaskHelpers) {
    QVSetTraceMode(HostProc, QVLevel_Normal, 0, 0, 0, 0);
    TakeHostLines();
    SIB_TRANSIDRec tid = {1, 2, 3, {4, 5}};
    DumpTID(&tid);
    // A null identifier is accepted and writes nothing, which is why one line is expected after
    // two calls.
    DumpTID(nullptr);
    std::vector<HostLine> got = TakeHostLines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, " - TID DUMP: [1, 2, 3, [4, 5]]");
    QVSetTraceMode(HostProc, QVLevel_Warning, 0, 0, 0, 0);
    TakeHostLines();
    DumpTID(&tid);
    EXPECT_TRUE(TakeHostLines().empty());

    QVTransactionID id = {0x11, 0x22, 0x33, {0xDEADBEEF, 0xFFFF}};
    // Exactly the size needed: "TID[" is 4, five fields of 8 hexadecimal digits are 40, the
    // bracket is 1 and the terminator 1, together 46. Filling it with 'x' first means the
    // terminator has to come from DumpTID_AsHIPX.
    char out[46];
    std::memset(out, 'x', sizeof out);
    DumpTID_AsHIPX(&id, out);
    // The third field is printed before the second, so 0x33 precedes 0x22.
    EXPECT_STREQ(out, "TID[000000110000003300000022DEADBEEF0000FFFF]");
    // Rotates left by one bit: the top bit comes back in at the bottom, so 0x80000001 becomes 2 |
    // 1 = 3.
    EXPECT_EQ(rol(0x80000001u), 3u);
    EXPECT_EQ(rol(0x40000000u), 0x80000000u);
    // Changed in place, hence an array. The first six characters are reversed and the rest stay
    // where they are; null is accepted.
    char mask[] = "abcdefgh";
    mirrorMask(mask);
    EXPECT_STREQ(mask, "fedcbagh");
    mirrorMask(nullptr);
}

}  // namespace
