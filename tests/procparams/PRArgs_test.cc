// Option lookup over argument vectors (with the shared and the caller's position), deciphered
// brace values, vector building, and the environment file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PRArgs.h"
#include "PRInternal.h"
#include "QVEnc.h"

namespace {

// A writable vector over texts of the test (as a program receives its arguments).
struct Vector {
    // The words are moved into texts before their addresses are taken, so ptrs points into strings
    // this object owns. A copy of a Vector would still point into the strings of its source.
    explicit Vector(std::vector<std::string> words) : texts(std::move(words)) {
        for (auto& t : texts) ptrs.push_back(t.data());
        ptrs.push_back(nullptr);
    }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> texts;
    std::vector<char*> ptrs;
};

// One lookup of a sequence. The steps of a case run in order, because a value request answers from
// the position that the step before it left behind.
struct Step {
    const char* av;  // null: the value request
    int start;
    long expected;
};

TEST(PRLookup, NothingStored) {
    EXPECT_EQ(GetArgv(), nullptr);
    EXPECT_EQ(GetArgc(), 0);
    EXPECT_EQ(GetArgument(GetArgv(), const_cast<char*>("-logq"), 0), -1);
}

// In the first row "-logq" finds "-LogQ" at 1, the value request moves on to 2, and the next one
// meets the option "-bt" and gives -1. "*" takes the next option from the start index: from 2 it
// skips "/tmp/k" and stops at 3, from -5 it passes "prog" and stops at 1. A value request ignores
// its start, so 7 still gives 2.
TEST(PRLookup, OptionsAndValuesWithBothPositions) {
    struct Case {
        std::vector<std::string> argv;
        std::vector<Step> steps;
    } cases[] = {
        {{"prog", "-LogQ", "/tmp/k", "-bt"},
         {{"-logq", 0, 1}, {nullptr, 0, 2}, {nullptr, 0, -1}, {"-bt", 0, 3}, {nullptr, 0, -1}, {nullptr, 0, -1},
          {"*", 2, 3}, {"*", -5, 1}, {"-logq", 2, -1}, {nullptr, 0, -1}, {"-LOGQ", 0, 1}, {nullptr, 7, 2}}},
        {{"prog", "-a", "-b"}, {{"-a", 0, 1}, {nullptr, 0, -1}, {"-b", 0, 2}, {nullptr, 0, -1}, {"-a", 3, -1},
                                {"-a", 40, -1}, {"*", 1000, -1}}},  // a start past the end reads nothing
        {{"prog", "-v", "x", "y"}, {{"-v", 0, 1}, {nullptr, 0, 2}, {nullptr, 0, 3}, {nullptr, 0, -1}}},
        {{"prog", "-vv", "-v"}, {{"-v", 0, 2}, {"-", 0, -1}, {"prog", 0, 0}, {nullptr, 0, -1}}},
    };
    for (Case& c : cases) {
        // The same steps run through the shared position and through saved, and must agree. saved
        // lives for a whole case because its steps build on one another; the shared position
        // carries over between cases, and the option lookup that opens each row sets it afresh.
        Vector shared(c.argv), own(c.argv);
        long saved = -1;
        for (const Step& s : c.steps) {
            EXPECT_EQ(GetArgument(shared.argv(), const_cast<char*>(s.av), s.start), s.expected)
                << c.argv[1] << " " << (s.av ? s.av : "(value)");
            EXPECT_EQ(GetArgumentRT(own.argv(), const_cast<char*>(s.av), s.start, &saved), s.expected);
        }
    }
    Vector v({"prog", "-v", "x"});
    ASSERT_EQ(GetArgument(v.argv(), const_cast<char*>("-v"), 0), 1);
    EXPECT_EQ(GetArgument(nullptr, nullptr, 0), -1);  // a null vector leaves the position alone
    EXPECT_EQ(GetArgument(v.argv(), nullptr, 0), 2);
    // The shared position survived the null vector above; a caller's position is reset to -1 by
    // one.
    long saved = 1;
    EXPECT_EQ(GetArgumentRT(nullptr, nullptr, 0, &saved), -1);
    EXPECT_EQ(saved, -1);
    saved = 50;  // a saved position past the end
    EXPECT_EQ(GetArgumentRT(v.argv(), nullptr, 0, &saved), -1);
    EXPECT_EQ(saved, -1);
}

TEST(PRLookup, StoredVector) {
    Vector v({"prog", "-shared", "/opt/lib"});
    SetArgs(3, v.argv());
    EXPECT_EQ(GetArgv(), v.argv());
    EXPECT_EQ(GetArgc(), 3);
    EXPECT_EQ(GetArgument(GetArgv(), const_cast<char*>("-SHARED"), 0), 1);
    // The stored pointer is v's own array, which ends with this test, so null is stored before v
    // goes out of scope. The same holds for env below.
    SetArgs(0, nullptr);
    char* env[] = {const_cast<char*>("A=1"), nullptr};
    SetEnvp(env);
    EXPECT_EQ(GetEnvp(), env);
    SetEnvp(nullptr);
}

// A heap vector of copies; the texts that a lookup replaced are freed with it, as their owner would.
struct HeapVector {
    // AddParam may return a new array, so its result replaces argv on each turn. It drops empty
    // words, so the words must not be empty if their indexes are to match. The addresses are
    // recorded before a lookup can replace an entry.
    explicit HeapVector(const std::vector<std::string>& words) {
        for (const auto& w : words) argv = AddParam(&argc, argv, const_cast<char*>(w.c_str()));
        for (int i = 0; i < argc; i++) original.push_back(argv[i]);
    }
    // A changed address means that a lookup put a deciphered text in the slot. The first text is
    // then freed here, and KillArgv frees its replacement. The comparison must come before
    // KillArgv, which releases the array it reads.
    ~HeapVector() {
        for (int i = 0; i < argc; i++)
            if (argv[i] != original[static_cast<std::size_t>(i)]) std::free(original[static_cast<std::size_t>(i)]);
        KillArgv(argv);
    }
    int argc = 0;
    char** argv = nullptr;
    std::vector<char*> original;
};

TEST(PRLookup, BraceValuesAreDecipheredOnceAndMasked) {
    char hex[QVENC_HEX_SIZE];
    QVEncode("secret pass", hex);
    // Index 2 holds a valid enciphered value, 4 a braced text that is not hexadecimal, 6 one of
    // 2000 characters, and 8 a text that does not end with its brace.
    HeapVector v({"prog", "-pwd", std::string("{") + hex + "}", "-bad", "{ZZ}", "-long",
                  "{" + std::string(2000, 'A') + "}", "-plain", "{}x"});
    char** argv = v.argv;
    ASSERT_EQ(GetArgument(argv, const_cast<char*>("-pwd"), 0), 1);
    ASSERT_EQ(GetArgument(argv, nullptr, 0), 2);
    EXPECT_STREQ(argv[2], "secret pass");
    const char* plain = argv[2];
    ASSERT_EQ(GetArgument(argv, const_cast<char*>("-pwd"), 0), 1);
    ASSERT_EQ(GetArgument(argv, nullptr, 0), 2);
    EXPECT_EQ(argv[2], plain);  // already plain: unchanged
    struct Case {
        const char* option;
        long index;
        const char* value;
    } cases[] = {{"-bad", 4, ""}, {"-long", 6, ""}, {"-plain", 8, "{}x"}};
    for (const Case& c : cases) {
        ASSERT_EQ(GetArgument(argv, const_cast<char*>(c.option), 0), c.index - 1);
        ASSERT_EQ(GetArgument(argv, nullptr, 0), c.index);
        EXPECT_STREQ(argv[c.index], c.value) << c.option;
    }
    testing::internal::CaptureStdout();
    // The count 3 is printed as given, but the entries run on to the closing null, so index 8
    // appears as well. The deciphered text has eleven characters and shows as eight stars.
    DumpArgv(3, argv);
    const std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dump.find("secret"), std::string::npos) << dump;
    EXPECT_NE(dump.find("argc . (3)\n[00] . (prog)\n[01] . (-pwd)\n[02] . (********)\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("[08] . ({}x)\n"), std::string::npos);
}

TEST(PRLookup, DecipheredEntryOfAHeapVectorIsFreedWithIt) {
    char hex[QVENC_HEX_SIZE];
    QVEncode("pw", hex);
    int argc = 0;
    char** argv = MakeArgv(const_cast<char*>("prog -pwd"), &argc);
    argv = AddParam(&argc, argv, const_cast<char*>((std::string("{") + hex + "}").c_str()));
    char* enciphered = argv[2];
    ASSERT_EQ(GetArgument(argv, const_cast<char*>("-pwd"), 0), 1);
    ASSERT_EQ(GetArgument(argv, nullptr, 0), 2);
    EXPECT_STREQ(argv[2], "pw");
    std::free(enciphered);  // the vector no longer points to it
    // The release callback captures nothing, so it reaches the list through static storage;
    // clear() empties the list when the test is repeated in one process.
    static std::vector<std::string> released;
    released.clear();
    PRSetReleaseProc([](void* entry) {
        // The bytes are taken by count, since a wiped text would read as an empty string. "prog",
        // "-pwd" and "pw" have at least two bytes each.
        released.emplace_back(static_cast<char*>(entry), 2);  // the bytes the text held
        std::free(entry);
    });
    EXPECT_EQ(KillArgv(argv), 0);
    PRSetReleaseProc(nullptr);
    ASSERT_EQ(released.size(), 3u);
    EXPECT_EQ(released[0], std::string("pr"));
    EXPECT_EQ(released[2], std::string(2, '\0'));  // the plain text is wiped before release
}

std::vector<std::string> Words(char** argv) {
    std::vector<std::string> words;
    for (int i = 0; argv != nullptr && argv[i] != nullptr; i++) words.push_back(argv[i]);
    return words;
}

TEST(PRVectors, BuildJoinMergeAndFree) {
    int argc = 7;
    EXPECT_EQ(MakeArgv(const_cast<char*>(" \t\n"), &argc), nullptr);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(MakeArgv(nullptr, &argc), nullptr);
    char** argv = MakeArgv(const_cast<char*>("prog\t-a  1\n"), &argc);
    EXPECT_EQ(argc, 3);
    EXPECT_EQ(Words(argv), (std::vector<std::string>{"prog", "-a", "1"}));
    // Empty and null texts are dropped without touching the count, so "-b" alone takes it from 3
    // to 4.
    argv = AddParam(&argc, argv, const_cast<char*>(""));
    argv = AddParam(&argc, argv, nullptr);
    argv = AddParam(&argc, argv, const_cast<char*>("-b"));
    EXPECT_EQ(argc, 4);
    argv = AddArgvFromLine(&argc, argv, const_cast<char*>("not options"));
    EXPECT_EQ(argc, 4);
    argv = AddArgvFromLine(&argc, argv, const_cast<char*>("-c 2\t3"));
    EXPECT_EQ(argc, 7);
    EXPECT_EQ(Words(argv), (std::vector<std::string>{"prog", "-a", "1", "-b", "-c", "2", "3"}));

    char** extra = PRCreateArgvByString(const_cast<char*>("-d"), const_cast<char*>("x y"));
    EXPECT_EQ(Words(extra), (std::vector<std::string>{"-d", "x", "y"}));
    argv = JoinArgv(&argc, argv, extra);
    std::free(extra);  // its entries now belong to argv
    EXPECT_EQ(argc, 10);
    argv = JoinArgv(&argc, argv, nullptr);
    EXPECT_EQ(argc, 10);

    char** more = PRCreateArgvByString(nullptr, const_cast<char*>("-e"));
    // The merge takes over argv as well as the entries of more, so from here on merged is the
    // vector to destroy. It holds 10 + 1 entries.
    char** merged = PRMergeArgv(argv, more);
    std::free(more);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(Words(merged).size(), 11u);
    EXPECT_EQ(Words(merged).back(), "-e");
    EXPECT_EQ(PRMergeArgv(merged, nullptr), merged);
    EXPECT_EQ(PRMergeArgv(nullptr, nullptr), nullptr);
    EXPECT_EQ(PRDestroyArgv(merged), 0);
    EXPECT_EQ(KillArgv(nullptr), 0);
    char** empty = PRCreateArgvByString(nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);
    PRDestroyArgv(empty);
}

class PREnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/prenvXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string File(const std::string& text) {
        const std::string path = dir_ + "/env.txt";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir_;
};

TEST_F(PREnvironment, LinesBecomeEntriesAndEntriesOptions) {
    // A name gets a leading '-' and loses the blanks and '=' signs around it, but a tab stays, so
    // the fourth line becomes "-PRC\t". An escaped quote does not end the value and keeps its
    // backslash.
    const std::string path = File(
        "PRA = \"x y\"\n"
        "PRB=\"\"\n"
        "# a comment without quotes\n"
        "==PRC\t=\"v=\\\"w\"\n"
        "PRLAST=\"closing\"");  // no new line after the last line
    ASSERT_EQ(PRBuildEnvironment(const_cast<char*>(path.c_str())), 0);
    ASSERT_NE(std::getenv("-PRA"), nullptr);
    EXPECT_STREQ(std::getenv("-PRA"), "x y");
    EXPECT_STREQ(std::getenv("-PRB"), "");
    EXPECT_STREQ(std::getenv("-PRC\t"), "v=\\\"w");
    EXPECT_STREQ(std::getenv("-PRLAST"), "closing");

    int argc = 1;
    char** argv = MakeArgv(const_cast<char*>("prog"), &argc);
    argv = PRJoinEnvironment(argv, &argc);
    const auto words = Words(argv);
    EXPECT_EQ(argc, static_cast<int>(words.size()));
    auto at = [&](const std::string& w) { return std::find(words.begin(), words.end(), w) - words.begin(); };
    const long a = at("-PRA");
    ASSERT_LT(a + 2, static_cast<long>(words.size()));
    EXPECT_EQ(words[a + 1], "x");
    EXPECT_EQ(words[a + 2], "y");
    const long b = at("-PRB");
    ASSERT_LT(b, static_cast<long>(words.size()));
    // An empty value adds no word, so the option is followed by another option or by the end. Both
    // are accepted, because the order of the environment entries is not fixed here.
    EXPECT_TRUE(b + 1 == static_cast<long>(words.size()) || words[b + 1][0] == '-');
    EXPECT_EQ(words[at("-PRLAST") + 1], "closing");
    KillArgv(argv);
    EXPECT_EQ(PRBuildEnvironment(const_cast<char*>((dir_ + "/missing").c_str())), -1);
}

}  // namespace
