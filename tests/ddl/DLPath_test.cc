// Path text of the file layer: classification, normal form, joining and splitting, with the
// length limits (names of 255 characters, paths of 1023) and relative paths reaching up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "DL.h"
#include "DLDriver.h"
#include "DLUnix.h"

namespace {

// Matches the unsigned long parameter that the replacement allocator in the last test also
// declares.
void* Malloc(unsigned long size) { return std::malloc(size); }

// Each fixture test runs between its own DLInit and DLShutDown, so the layer is down again
// afterwards. The plain TEST cases at the end depend on that, as they begin with an uninitialised
// layer.
class DLPathTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(DLInit(Malloc, std::free), 0); }
    void TearDown() override { DLShutDown(); }
};

// An absolute path of exactly `length` characters, in components of 100.
std::string PathOfLength(std::size_t length) {
    // Slashes land at indexes 0, 101, 202 and so on. Length 1023 has its last slash at index 1010
    // and ends in 12 letters. A length such as 1011 would end in a slash, which the normal form
    // drops, so the joins below could not compare against it.
    std::string p;
    while (p.size() < length) p += (p.size() % 101 == 0) ? '/' : 'a';
    return p;
}

TEST_F(DLPathTest, Classification) {
    const std::string name255(255, 'n');
    const struct {
        std::string path;
        DLPathType type;
    } cases[] = {
        {"", DL_FILENAME},
        {"x", DL_FILENAME},
        {name255, DL_FILENAME},
        {name255 + "n", DL_ERROR},
        {"a/b", DL_RELATIVE_PATH},
        {"/a", DL_ABSOLUTE_PATH},
        {"/", DL_ABSOLUTE_PATH},
        {"/" + name255 + "/b", DL_ABSOLUTE_PATH},
        {"/" + name255 + "n/b", DL_ERROR},
        {"a/" + name255 + "n", DL_ERROR},
        {PathOfLength(1023), DL_ABSOLUTE_PATH},
        {PathOfLength(1024), DL_ERROR},
        {PathOfLength(1023).substr(1) + "a", DL_RELATIVE_PATH},
    };
    for (const auto& c : cases) {
        // The text is cut to 40 characters, so the length is what tells the 1023 and 1024 cases
        // apart.
        SCOPED_TRACE(c.path.substr(0, 40) + " length " + std::to_string(c.path.size()));
        EXPECT_EQ(DLPath(c.path.c_str()), c.type);
    }
    // A null path is classified like the empty string, not as an error.
    EXPECT_EQ(DLPath(nullptr), DL_FILENAME);
}

// Empty and "." components vanish, and ".." cancels the name before it. If a path starting with a
// name or a slash climbs above its start, nothing is folded: "a/../../b" stays whole. One starting
// with ".." still folds inner names: in "../a/../../b" the first inner ".." cancels a, leaving
// "../../b".
TEST_F(DLPathTest, NormalForm) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/./b//c/", "/a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/", "/"},
        {"//", "/"},
        {"/./", "/"},
        {"/a/b/..", "/a"},
        {"/a/../..", "/a/../.."},  // climbs past the root: left as it stands
        {"a//b/", "a/b"},
        {"./a", "./a"},
        {"a/b/../../c", "c"},
        {"a/../../b", "a/../../b"},
        // Leading ".." of a relative path stay: folding them would name another place.
        {"../../a", "../../a"},
        {"./../a", "../a"},
        {"./..", ".."},
        {"../..", "../.."},
        {"../a/../b", "../b"},
        {"../a/../../b", "../../b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char out[DL_PATH_SIZE];
        ASSERT_TRUE(dlunix::Normalise(c.in, out, sizeof out));
        EXPECT_STREQ(out, c.out);
    }
}

TEST_F(DLPathTest, NormalFormOfManyComponents) {
    std::string deep = "/";
    for (int i = 0; i < 300; ++i) deep += "d/";
    deep += "../x";
    char out[DL_PATH_SIZE];
    ASSERT_TRUE(dlunix::Normalise(deep, out, sizeof out));
    // The ".." cancels the last of the 300 components, leaving the root slash, 299 times "d/" and
    // then x, 600 characters in all.
    EXPECT_EQ(std::string(out), deep.substr(0, 1 + 299 * 2) + "x");
}

TEST_F(DLPathTest, NormalFormThatDoesNotFitIsRefused) {
    // The limit applies to the result including its terminator, not to the input. "/abcdefgh"
    // needs 10 bytes and is refused, while the 8 characters of "/abcdef/" shrink to 7 and fill the
    // buffer exactly. Starting from "old" shows that a refusal empties the output.
    char out[8] = "old";
    EXPECT_FALSE(dlunix::Normalise("/abcdefgh", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(dlunix::Normalise("/abcdef/", out, sizeof out));
    EXPECT_STREQ(out, "/abcdef");
}

TEST_F(DLPathTest, Join) {
    const std::string dir1020 = PathOfLength(1020);
    const struct {
        std::string dir;
        std::string name;
        int result;
        std::string path;
    } cases[] = {
        {"", "x", 0, "./x"},
        {"/a", "b", 0, "/a/b"},
        {"/a/", "b/c", 0, "/a/b/c"},
        {"/a", "", 0, "/a"},
        {"a", "../b", 0, "b"},
        {"../..", "x", 0, "../../x"},
        {"./", "../x", 0, "../x"},
        {"/a", "/b", -1, ""},  // an absolute name
        {"/a", std::string(256, 'n'), -1, ""},
        {dir1020, "x", 0, dir1020 + "/x"},  // 1022 characters
        {dir1020, "xy", -1, ""},             // would pass 1023
        {PathOfLength(1023), "", 0, PathOfLength(1023)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.substr(0, 40) + " + " + c.name.substr(0, 40));
        char path[DL_PATH_SIZE] = "untouched";
        ASSERT_EQ(DLJoin(c.dir.c_str(), c.name.c_str(), path), c.result);
        // After a failed join the buffer is not checked, so the path column of the -1 rows has no
        // effect.
        if (c.result == 0) {
            EXPECT_EQ(path, c.path);
        }
    }
    char path[DL_PATH_SIZE];
    // A null directory acts like an empty one, but a null output buffer is an error.
    EXPECT_EQ(DLJoin(nullptr, "x", path), 0);
    EXPECT_STREQ(path, "./x");
    EXPECT_EQ(DLJoin("/a", "b", nullptr), -1);
}

// Splitting works on the normal form: "/a/./b/../c" becomes "/a/c" before it is cut at the last
// slash. The separator is dropped unless it is the root, so "/a" gives "/" and "a". The root alone
// has an empty name, and an empty path has the name ".".
TEST_F(DLPathTest, Split) {
    const std::string name255(255, 'n');
    const struct {
        std::string path;
        const char* dir;
        std::string name;
    } cases[] = {
        {"/a/b", "/a", "b"},
        {"b", "", "b"},
        {"", "", "."},
        {"/", "/", ""},
        {"/a", "/", "a"},
        {"a/b/", "a", "b"},
        {"../../x", "../..", "x"},
        {"/a/./b/../c", "/a", "c"},
        {"/d/" + name255, "/d", name255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char dir[DL_PATH_SIZE];
        char name[DL_NAME_SIZE];
        ASSERT_EQ(DLSplit(c.path.c_str(), dir, name), 0);
        EXPECT_STREQ(dir, c.dir);
        EXPECT_EQ(name, c.name);
    }
    char dir[DL_PATH_SIZE];
    char name[DL_NAME_SIZE];
    EXPECT_EQ(DLSplit(PathOfLength(1024).c_str(), dir, name), -1);
    EXPECT_EQ(DLSplit("/a", nullptr, name), -1);
}

// The driver itself never cuts a name to fit its output: a cut name is another object.
TEST_F(DLPathTest, DriverRefusesANameThatDoesNotFit) {
    char dir[DL_PATH_SIZE];
    char name[DL_NAME_SIZE] = "old";
    // At 303 characters the path is well within its limit, so only the 300-character name can
    // cause the refusal.
    const std::string path = "/d/" + std::string(300, 'n');
    EXPECT_EQ(_DLSplit(path.c_str(), dir, name), -1);
    EXPECT_STREQ(name, "");
}

// Uses no fixture, so DLInit has not run. Calls returning a pointer report this as null, DLPath as
// DL_ERROR and the others as -1.
TEST(DLPathBeforeInit, EverythingFails) {
    char path[DL_PATH_SIZE];
    char name[DL_NAME_SIZE];
    EXPECT_EQ(DLPath("a"), DL_ERROR);
    EXPECT_EQ(DLJoin("a", "b", path), -1);
    EXPECT_EQ(DLSplit("a/b", path, name), -1);
    EXPECT_EQ(DLGetCWD(path), -1);
    EXPECT_EQ(DLSetCWD("/"), -1);
    EXPECT_EQ(DLCreate("/tmp", "x", DL_REGULAR_FILE), -1);
    EXPECT_EQ(DLRemove("/tmp", "x"), -1);
    EXPECT_EQ(DLEnumFiles("/tmp", 0, nullptr), -1);
    EXPECT_EQ(DLEnumVolumes(0, nullptr), -1);
    EXPECT_EQ(DLAbsolutePath("a", path), -1);
    EXPECT_EQ(DLResolveAlias("/", nullptr), nullptr);
    EXPECT_EQ(DLTmpDirectory(), nullptr);
    EXPECT_EQ(DLRemoveDir("/nonexistent-dir"), -1);
    EXPECT_EQ(DLVolume("/", path), -1);
    DLAttribute a;
    EXPECT_EQ(DLGetAttribute("/", nullptr, &a), -1);
    EXPECT_EQ(DLSetAttribute("/", nullptr, &a), -1);
    EXPECT_EQ(DLFlushVolume("/"), -1);
    EXPECT_EQ(DLEject("/"), -1);
}

TEST(DLPathInit, NeedsBothProceduresAndKeepsTheFirstAllocator) {
    EXPECT_EQ(DLInit(nullptr, std::free), -1);
    EXPECT_EQ(DLInit(Malloc, nullptr), -1);
    // The two refused calls must leave the layer uninitialised.
    EXPECT_EQ(DLPath("a"), DL_ERROR);
    ASSERT_EQ(DLInit(Malloc, std::free), 0);
    // Static storage lets the lambda count without a capture, which it needs to convert to a plain
    // function pointer.
    static int otherCalls = 0;
    auto otherMalloc = [](unsigned long size) -> void* {
        ++otherCalls;
        return std::malloc(size);
    };
    // A second DLInit reports success but does not replace the procedures. Anything the listing
    // below allocates must still come from Malloc, so the count stays 0.
    EXPECT_EQ(DLInit(otherMalloc, std::free), 0);
    EXPECT_EQ(DLEnumFiles("/", 0, nullptr) >= 0, true);
    EXPECT_EQ(otherCalls, 0);
    // Initialisations are not counted: one shutdown ends the layer although DLInit succeeded
    // twice.
    DLShutDown();
    EXPECT_EQ(DLPath("a"), DL_ERROR);
}

}  // namespace
