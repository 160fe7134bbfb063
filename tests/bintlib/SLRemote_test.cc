// The application log against a stand-in trace logger over real System V IPC: the message queue
// ("-logq <file> -usemsg") or the shared-memory ring ("-logq <file>"), chosen by SL_TRANSPORT.
// Every message is checked byte for byte; a logger that stops taking messages costs at most the
// time-out, after which the lines go to the local files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "BinTrace.h"
#include "DL.h"
#include "LogStandIn.h"
#include "MLHooks.h"
#include "PRArgs.h"
#include "SLFixture.h"
#include "TestPeers.h"

using namespace sltest;
using bttest::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// Only the presence of SL_BT counts: set to an empty string or to "0", it still turns "-bt" on.
bool WithBinaryTrace() { return std::getenv("SL_BT") != nullptr; }

// Anything but exactly "queue", an unset variable included, selects the shared-memory ring.
bool UseQueue() {
    const char* t = std::getenv("SL_TRANSPORT");
    return t != nullptr && std::string(t) == "queue";
}

// One logger, one directory and one argument list serve every test here. The elements of gArgv
// point into the strings of gArgs, so gArgs must stay unchanged once SetUp has filled both.
TempDir* gDir;
standin::Logger* gLogger;
std::string gShared;
std::vector<std::string> gArgs;
std::vector<char*> gArgv;

// Everything the log reads once per process is in place before its first call.
class RemoteEnvironment : public ::testing::Environment {
public:
    // The order matters: ftok needs the key file to exist, the logger has to be there before the
    // log looks for it, and the arguments must be set before any log call.
    void SetUp() override {
        gDir = new TempDir;
        gShared = gDir->File("logger.key");
        std::ofstream(gShared) << "key";
        gLogger = new standin::Logger(UseQueue() ? standin::Logger::Queue : standin::Logger::Ring, ftok(gShared.c_str(), 1));
        gArgs = {"prog", "-logq", gShared};
        if (UseQueue()) gArgs.push_back("-usemsg");
        if (WithBinaryTrace()) gArgs.push_back("-bt");
        // The pointers are taken only after the last push_back. A growing vector moves its
        // strings, and a short string's characters move with it, which would leave earlier
        // pointers dangling.
        for (auto& a : gArgs) gArgv.push_back(a.data());
        // The closing null is not counted in the size passed on: three arguments for the plain
        // ring, up to five with "-usemsg" and "-bt".
        gArgv.push_back(nullptr);
        SetArgs(static_cast<int>(gArgs.size()), gArgv.data());
        RegisterModules();
        LogMsgSetDirectory(C(gDir->Path().c_str()));
    }
    // The log closes its files while the logger still exists, and the directory goes last because
    // it holds the key file and the logs.
    void TearDown() override {
        SmartCloseAllFiles();
        delete gLogger;
        delete gDir;
    }
};

// Registered during static initialisation, so it is in place before the tests are run. GoogleTest
// owns the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RemoteEnvironment);

// Checks the fields that every message carries ahead of its body, whatever its type: 0 dictionary,
// 1 open, 2 text, 3 class.
void ExpectHeader(const standin::Message& m, uint16_t type) {
    EXPECT_EQ(m.total, m.raw.size());
    EXPECT_EQ(m.version, 1);
    EXPECT_EQ(m.osid, static_cast<int64_t>(MLGetOSID()));
    EXPECT_EQ(m.market, static_cast<int64_t>(MLGetServiceID()));
    EXPECT_EQ(m.env, static_cast<int64_t>(MLGetEnvironment()));
    // Two flags share this field: the master flag adds 1 and "-bt" adds 2, so a master process
    // with binary trace sends 3.
    EXPECT_EQ(m.master, (MLGetMasterFlag() != 0 ? 1 : 0) + (WithBinaryTrace() ? 2 : 0))
        << "the binary-trace bit follows -bt, read before the key";
    EXPECT_EQ(m.type, type);
    if (UseQueue()) {
        EXPECT_EQ(gLogger->LastQueueType(), 1);
    }
}

// The dictionary file is a regular owner-only file that loads whole as a binary trace section. It
// is loaded in a child, as the logger would, so that the log's own trace tables stay as they are.
void ExpectDictionaryFile(const std::string& path) {
    // lstat does not follow links, so a symbolic link at this path fails the regular-file check
    // even if its target is a regular file.
    struct stat st{};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FILE* fp = std::fopen(path.c_str(), "rb");
        BTRestart();
        const bool loaded = fp != nullptr && BTLoadSkeletons(fp) == 0 &&
                            BTGetModuleID(C("LogTarget")) == static_cast<unsigned long>(kModule);
        // _exit skips the exit handlers and does not flush the stdio buffers copied from the
        // parent, so the parent's pending output is not written twice and its global clean-up does
        // not run here.
        _exit(loaded ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal counts as a failure too, because WIFEXITED is then false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path << " does not load with module LogTarget";
}

// The tests share the logger's message stream. Each one therefore logs to file names of its own,
// so that its first line brings an open message, and reads all it caused before it ends; a message
// left over would be taken for the next test's first.
class SLRemote : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gLogger->Ready()); }
    std::string LogFile(const char* name) { return DayFile(gDir->Path(), name); }
};

TEST_F(SLRemote, OpenAndTextMessagesByteForByte) {
    LogMsg(nullptr, C("rq"), C("a"), 1000, C("%s"), "hello");
    auto open = gLogger->Next();
    ASSERT_TRUE(open.has_value());
    ExpectHeader(*open, 1);
    // The open message assigns the file's identifier: two bytes of identifier, then the path with
    // its closing zero. Later messages name the file by this number alone.
    const uint16_t rfid = open->At<uint16_t>(0);
    EXPECT_NE(rfid, 0);
    const std::string path = open->Text(2);
    EXPECT_EQ(path, LogFile("rq"));
    EXPECT_EQ(open->body.size(), 2 + path.size() + 1);

    auto text = gLogger->Next();
    ASSERT_TRUE(text.has_value());
    ExpectHeader(*text, 2);
    // 54 is the 44-byte header, 8 bytes of time and 2 of file identifier. The 5 letters of "hello"
    // follow without a closing zero.
    EXPECT_EQ(text->total, 54u + 5u);
    EXPECT_NE(text->At<uint64_t>(0), 0u);
    EXPECT_EQ(text->At<uint16_t>(8), rfid);
    EXPECT_EQ(text->Bytes(10, 5), "hello");

    // The file is already open, so this call sends a text message and no second open message.
    LogMsg(nullptr, C("rq"), C("a"), 1000, C("%s"), "hello");
    auto again = gLogger->Next();
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->raw.size(), text->raw.size());
    std::vector<char> a = text->raw, b = again->raw;
    // Bytes 44 to 51 of the raw message are the time, the first 8 bytes after the header. They are
    // cleared in both copies so that the rest can be compared whole.
    std::fill(a.begin() + 44, a.begin() + 52, 0);
    std::fill(b.begin() + 44, b.begin() + 52, 0);
    EXPECT_EQ(a, b) << "two messages of one text differ only in their time";
    EXPECT_TRUE(std::filesystem::exists(LogFile("rq")));
    EXPECT_EQ(std::filesystem::file_size(LogFile("rq")), 0u) << "nothing local while the logger takes it";
}

TEST_F(SLRemote, ClassMessagesByteForByte) {
    bttest::LoginRec l = Login();
    SmartLogClass(nullptr, C("rc"), C("a"), 0, kCaller, kModule, EntityADD, bttest::kLoginID, &l, 0, nullptr, nullptr);
    SmartLogClass(nullptr, C("rc"), C("a"), 0, kCaller, kModule, static_cast<EntityAction>(9), bttest::kTinyID,
                  nullptr, 0, nullptr, nullptr);
    auto open = gLogger->Next();
    ASSERT_TRUE(open.has_value());
    ASSERT_EQ(open->type, 1);
    const uint16_t rfid = open->At<uint16_t>(0);

    auto m = gLogger->Next();
    ASSERT_TRUE(m.has_value());
    ExpectHeader(*m, 3);
    // After the header come time and identifier (10), class number (8), two module names of 16
    // bytes each (32), the action (3) and the record. The body offsets used below follow from
    // this: 10, 18, 34, 50 and 53.
    EXPECT_EQ(m->total, 44u + 10u + 8u + 32u + 3u + sizeof(bttest::LoginRec));
    EXPECT_EQ(m->At<uint16_t>(8), rfid);
    EXPECT_EQ(m->At<int64_t>(10), bttest::kLoginID);
    // Names are padded with zeros to 16 bytes: "LogCaller" has 9 letters, so 7 zeros follow. The
    // caller comes before the target.
    EXPECT_EQ(m->Bytes(18, 16), std::string("LogCaller") + std::string(7, '\0'));
    EXPECT_EQ(m->Bytes(34, 16), std::string("LogTarget") + std::string(7, '\0'));
    EXPECT_EQ(m->Bytes(50, 3), "ADD");
    bttest::LoginRec sent;
    // Copied out rather than cast, since offset 53 need not be aligned for the record.
    std::memcpy(&sent, m->body.data() + 53, sizeof sent);
    EXPECT_STREQ(sent.UserName, "trader");
    // The whole array is compared, not just the string: a single zero in front would make it look
    // empty and still send "3cret".
    EXPECT_EQ(std::string(sent.Password, sizeof sent.Password), std::string(sizeof sent.Password, '\0'))
        << "password fields leave the process blank";
    EXPECT_EQ(sent.Attempts, 3);
    // The blanking must not touch the caller's own record.
    EXPECT_STREQ(l.Password, "s3cret");

    auto none = gLogger->Next();
    ASSERT_TRUE(none.has_value());
    // Action 9 has no name, so its number fills the three characters.
    EXPECT_EQ(none->Bytes(50, 3), "009");
    // A null record is sent as zeros in the full size of its class, so the message keeps its
    // length.
    EXPECT_EQ(none->Bytes(53, sizeof(bttest::TinyRec)), std::string(sizeof(bttest::TinyRec), '\0'));
}

// A second call rewrites the file whole under the same name, and the transport stays on: the next
// line reaches the logger. A call after the private directory was removed makes a new one.
TEST_F(SLRemote, SecondInitDictionaryRewritesItsFileAndKeepsTheTransport) {
    // Call 0 makes the file, call 1 rewrites it, and call 2 runs after its directory was removed.
    std::string paths[3];
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        if (call == 2) std::filesystem::remove_all(std::filesystem::path(paths[1]).parent_path());
        EXPECT_EQ(SmartLogInitDictionary(), 0);
        auto m = gLogger->Next();
        ASSERT_TRUE(m.has_value());
        ExpectHeader(*m, 0);
        paths[call] = m->Text(0);
        ExpectDictionaryFile(paths[call]);
        const std::filesystem::path dir = std::filesystem::path(paths[call]).parent_path();
        // The iterator leaves out "." and "..", so a count of 1 means the dictionary file alone.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1)
            << "no file left over from the rewrite";
    }
    EXPECT_EQ(paths[0], paths[1]);
    EXPECT_NE(paths[1], paths[2]);
    // The file name is the same after the removal; only the directory above it is new.
    EXPECT_EQ(std::filesystem::path(paths[1]).filename(), std::filesystem::path(paths[2]).filename());

    LogMsg(nullptr, C("after"), C("a"), 100, C("still remote"));
    auto open = gLogger->Next();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->type, 1);
    auto text = gLogger->Next();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->type, 2);
    EXPECT_EQ(text->Bytes(10, 12), "still remote");
    EXPECT_EQ(std::filesystem::file_size(LogFile("after")), 0u) << "nothing written locally";
}

// The dictionary file is new, owner-only, in a directory only this process enters; its name
// travels in the dictionary message and it loads as a binary trace section.
TEST_F(SLRemote, DictionaryMessageAndPrivateFile) {
    EXPECT_EQ(SmartLogInitDictionary(), 0);
    auto m = gLogger->Next();
    ASSERT_TRUE(m.has_value());
    ExpectHeader(*m, 0);
    const std::string path = m->Text(0);
    EXPECT_EQ(m->body.size(), path.size() + 1);
    const std::filesystem::path p(path);
    const char* tmp = DLTmpDirectory();
    EXPECT_EQ(p.parent_path().parent_path(), std::filesystem::path(tmp != nullptr ? tmp : "/tmp"));
    // rfind with position 0 tests for a prefix; the rest of the directory's name is left open.
    EXPECT_EQ(p.parent_path().filename().string().rfind("qvlog", 0), 0u);
    char expect[64];
    // The name is built from the same four values as the header, so M is 3 for a master process
    // with "-bt".
    std::snprintf(expect, sizeof expect, "O%dS%dE%dM%d", static_cast<int>(MLGetOSID()),
                  static_cast<int>(MLGetServiceID()), static_cast<int>(MLGetEnvironment()),
                  (MLGetMasterFlag() != 0 ? 1 : 0) + (WithBinaryTrace() ? 2 : 0));
    EXPECT_EQ(p.filename().string(), expect);
    ExpectDictionaryFile(path);
    struct stat st{};
    ASSERT_EQ(stat(p.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
    // This directory lies directly under the temporary directory, not inside gDir, so deleting
    // gDir would leave it behind.
    std::filesystem::remove_all(p.parent_path());
}


// Two names of one file share their ftok value: each still gets its own identifier.
TEST_F(SLRemote, FtokClashGivesDistinctIdentifiers) {
    // The file has to exist before it can be linked or given to ftok. A hard link shares device
    // and inode, which is what ftok builds its key from.
    std::ofstream(LogFile("c1")).flush();
    std::filesystem::create_hard_link(LogFile("c1"), LogFile("c2"));
    ASSERT_EQ(ftok(LogFile("c1").c_str(), 1), ftok(LogFile("c2").c_str(), 1));
    LogMsg(nullptr, C("c1"), C("a"), 10, C("x"));
    LogMsg(nullptr, C("c2"), C("a"), 10, C("y"));
    std::vector<uint16_t> rfids;
    // Two files give four messages, an open and a text for each. Only the open messages, type 1,
    // are examined for their identifiers.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto m = gLogger->Next();
        ASSERT_TRUE(m.has_value());
        if (m->type == 1) rfids.push_back(m->At<uint16_t>(0));
    }
    ASSERT_EQ(rfids.size(), 2u);
    EXPECT_NE(rfids[0], rfids[1]);
    EXPECT_NE(rfids[0], 0);
    EXPECT_NE(rfids[1], 0);
}

// A long-running process opens and closes a log file far more often than there are identifiers:
// each close frees its identifier, so every open gets one and the transport stays on.
TEST_F(SLRemote, SeventyThousandOpenCloseCyclesKeepTheTransport) {
    const auto deadline = Clock::now() + qvtest::Scaled(std::chrono::seconds(120));
    SmartCloseAllFiles();  // no other entry holds an identifier
    std::ofstream(LogFile("cycle")).flush();
    // The identifier expected is the low 16 bits of the ftok value plus one: a value ending in
    // 0x1234 gives 0x1235. It holds only while no other open file has that number, hence the close
    // above.
    const auto expected = static_cast<uint16_t>(ftok(LogFile("cycle").c_str(), 1) + 1);
    // A 16-bit identifier has 65535 values other than zero, so 70000 cycles would run out of them
    // if closing did not give them back.
    for (int cycle = 0; cycle < 70000; ++cycle) {
        LogMsg(nullptr, C("cycle"), C("a"), 10, C("x"));
        auto open = gLogger->Next();
        auto text = gLogger->Next();
        ASSERT_TRUE(open.has_value() && text.has_value()) << "cycle " << cycle << ": the transport went off";
        ASSERT_EQ(open->type, 1) << cycle;
        ASSERT_EQ(text->type, 2) << cycle;
        const uint16_t rfid = open->At<uint16_t>(0);
        ASSERT_EQ(rfid, expected) << "cycle " << cycle << ": the closed file's identifier is free again";
        ASSERT_EQ(text->At<uint16_t>(8), rfid) << cycle;
        // Closing makes the next cycle's line open the file anew, with another open message.
        SmartCloseAllFiles();
        ASSERT_LT(Clock::now(), deadline) << "cycle " << cycle;
    }
    EXPECT_EQ(std::filesystem::file_size(LogFile("cycle")), 0u) << "nothing written locally";
}

// Runs last: the transport goes off for the rest of the process.
TEST_F(SLRemote, StalledLoggerCostsAtMostTheTimeoutThenLocal) {
    // The open and text messages are taken first, so the file is already open and the logger idle
    // when the transport is filled.
    LogMsg(nullptr, C("stall"), C("a"), 10, C("remote"));
    ASSERT_TRUE(gLogger->Next().has_value());
    ASSERT_TRUE(gLogger->Next().has_value());
    SMLPtr filler = nullptr;
    if (UseQueue()) {
        ASSERT_GT(gLogger->FillQueue(), 0);
    } else {
        // A second attachment to the logger's ring. The size has to be the one the ring was made
        // with, as an attach with another size fails.
        filler = SMLStart(0, static_cast<int>(ftok(gShared.c_str(), 1)), 524288);
        ASSERT_NE(filler, nullptr);
        std::vector<char> block(4096, 'f');
        // Each size is written until it is refused, then halved, from 4096 down to 1, so that in
        // the end not even one byte fits.
        for (int size = 4096; size > 0; size /= 2) {
            while (SMLWrite(filler, block.data(), size) > 0) {
            }
        }
    }
    EXPECT_EQ(SetTraceLoggerTimeout(1), 1);
    char msg[60] = {};
    auto t0 = Clock::now();
    // With nobody reading, the call waits out the one second set above and returns -2. The bounds
    // leave room for timer slack and a busy machine.
    EXPECT_EQ(sendmq(msg, sizeof msg), -2);
    auto took = Clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(3000));

    t0 = Clock::now();
    // This line may still wait for one time-out before it is written locally; the next one must
    // not wait at all.
    LogMsg(nullptr, C("stall"), C("a"), 10, C("fallback"));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(3000));
    t0 = Clock::now();
    LogMsg(nullptr, C("stall"), C("a"), 10, C("local"));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500)) << "the transport is off now";
    SmartCloseAllFiles();
    // With "-bt" the local file holds trace rows instead of text lines, so it is checked by
    // loading its dictionary section and the line checks below are skipped.
    if (WithBinaryTrace()) {
        FILE* fp = std::fopen(LogFile("stall").c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        BTRestart();
        EXPECT_EQ(BTLoadSkeletons(fp), 0) << "the local fallback writes trace rows";
        std::fclose(fp);
        BTRestart();
        if (filler != nullptr) SMLStop(filler, 0);
        return;
    }
    const auto lines = Lines(LogFile("stall"));
    // "remote" went to the logger, so the local file has only the two later lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(11), "|0008-fallback");
    EXPECT_EQ(lines[1].substr(11), "|0005-local");
    if (filler != nullptr) SMLStop(filler, 0);
    EXPECT_EQ(sendmq(nullptr, 1), -1);
}

}  // namespace
