// The Windows driver's path text: classification, joining and splitting with Windows' separator
// and limits. Pure text, so it runs in the Linux build as well as under wine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DLWindowsPath.h"

namespace {

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(DLWindowsPathTest, Classification) {
    struct Case {
        std::string path;
        DLPathType type;
    };
    const Case cases[] = {
        {"", DL_FILENAME},
        {"a.log", DL_FILENAME},
        {"C:a.log", DL_FILENAME},
        {"C:", DL_FILENAME},
        {"C:\\dir\\a.log", DL_ABSOLUTE_PATH},
        {"\\dir\\a.log", DL_ABSOLUTE_PATH},
        {"dir\\a.log", DL_RELATIVE_PATH},
        {"dir/a.log", DL_FILENAME},  // only the backslash separates parts
        {Repeat('n', 255), DL_FILENAME},
        {Repeat('n', 256), DL_ERROR},
        {"C:" + Repeat('n', 255), DL_FILENAME},
        {"dir\\" + Repeat('n', 255), DL_RELATIVE_PATH},
        {"dir\\" + Repeat('n', 257), DL_ERROR},
        // A part of 256 characters would not fit the 256-byte name buffer with its terminator.
        {"dir\\" + Repeat('n', 256), DL_ERROR},
        {"\\" + Repeat('n', 256) + "\\x", DL_ERROR},
        // 259 characters after the drive are the most a path may have.
        {"C:\\" + Repeat('a', 200) + "\\" + Repeat('b', 57), DL_ABSOLUTE_PATH},
        {"C:\\" + Repeat('a', 200) + "\\" + Repeat('b', 58), DL_ERROR},
        {"\\" + Repeat('a', 200) + "\\" + Repeat('b', 58), DL_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(dlwin::Path(c.path.c_str()), c.type) << c.path;
    EXPECT_EQ(dlwin::Path(nullptr), DL_FILENAME);
}

TEST(DLWindowsPathTest, Joining) {
    struct Case {
        const char* dir;
        const char* name;
        const char* joined;
    };
    const Case cases[] = {
        {"C:\\dir", "x", "C:\\dir\\x"},
        {"C:\\dir\\", "x", "C:\\dir\\x"},
        {"C:", "x", "C:x"},
        {"C:\\", "a.log", "C:\\a.log"},
        {"C:", "a.log", "C:a.log"},
        {"LOGS", "", "LOGS"},
        {"", "x", ".\\x"},
        {"C:/dir/./sub//deeper", "x", "C:\\dir\\sub\\deeper\\x"},
        {"C:\\dir\\.\\.\\sub", "x", "C:\\dir\\sub\\x"},
        {"C:\\dir\\..\\sub", "x", "C:\\dir\\..\\sub\\x"},  // ".." stays
        {"\\\\server\\share", "x", "\\server\\share\\x"},   // two leading backslashes keep one
        {"C:\\", "", "C:\\"},
    };
    for (const Case& c : cases) {
        char out[dlwin::kPathSize];
        ASSERT_EQ(dlwin::Join(c.dir, c.name, out), 0) << c.dir << " + " << c.name;
        EXPECT_STREQ(out, c.joined) << c.dir << " + " << c.name;
    }
}

// The joined text plus the separator the normal form appends must fit 260 bytes: a joined
// path of 258 characters is taken, one of 259 refused, whichever way it was joined.
TEST(DLWindowsPathTest, JoinRefusesWhatTheNormalFormCouldNotHold) {
    char out[dlwin::kPathSize + 16];
    std::memset(out, 0x5a, sizeof out);
    const std::string dir = "C:\\" + Repeat('d', 200);  // 203 characters
    EXPECT_EQ(dlwin::Join(dir.c_str(), Repeat('n', 54).c_str(), out), 0);
    EXPECT_EQ(std::strlen(out), 258u);
    EXPECT_EQ(dlwin::Join(dir.c_str(), Repeat('n', 55).c_str(), out), -1);
    EXPECT_EQ(dlwin::Join((dir + "\\").c_str(), Repeat('n', 54).c_str(), out), 0);
    EXPECT_EQ(dlwin::Join((dir + "\\").c_str(), Repeat('n', 55).c_str(), out), -1);
    EXPECT_EQ(dlwin::Join("C:", Repeat('n', 256).c_str(), out), 0);
    EXPECT_EQ(dlwin::Join("C:", Repeat('n', 257).c_str(), out), -1);
    for (std::size_t i = dlwin::kPathSize; i < sizeof out; ++i) ASSERT_EQ(out[i], 0x5a) << "written past the buffer";
}

TEST(DLWindowsPathTest, Splitting) {
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
    };
    const Case cases[] = {
        {"C:\\dir\\a.log", "C:\\dir", "a.log"},
        {"C:\\a.log", "C:\\", "a.log"},
        {"C:a.log", "C:", "a.log"},
        {"a.log", "", "a.log"},
        {"\\a.log", "\\", "a.log"},
        {"dir\\sub\\a.log", "dir\\sub", "a.log"},
        {"C:/dir//x/", "C:\\dir", "x"},
        {"", "", "."},
    };
    for (const Case& c : cases) {
        char dir[dlwin::kPathSize];
        char name[dlwin::kNameSize];
        ASSERT_EQ(dlwin::Split(c.path, dir, name), 0) << c.path;
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
    }
}

// A path longer than the buffers (the file layer accepts 259 characters after a drive) is
// refused, never written past them.
TEST(DLWindowsPathTest, SplitRefusesPartsThatDoNotFit) {
    char dir[dlwin::kPathSize + 16];
    char name[dlwin::kNameSize + 16];
    std::memset(dir, 0x5a, sizeof dir);
    std::memset(name, 0x5a, sizeof name);
    const std::string longest = "C:\\" + Repeat('a', 200) + "\\" + Repeat('b', 58);
    EXPECT_EQ(dlwin::Split(longest.c_str(), dir, name), -1);
    EXPECT_EQ(dlwin::Split(("C:\\dir\\" + Repeat('n', 256)).c_str(), dir, name), -1);
    for (std::size_t i = dlwin::kPathSize; i < sizeof dir; ++i) ASSERT_EQ(dir[i], 0x5a);
    for (std::size_t i = dlwin::kNameSize; i < sizeof name; ++i) ASSERT_EQ(name[i], 0x5a);
}

TEST(DLWindowsPathTest, StandardPathFoldsInPlace) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"a/b", "a\\b"},     {"a\\.\\.\\b", "a\\b"}, {"a\\\\\\b", "a\\b"}, {"C:\\", "C:\\"},
        {"C:\\x\\", "C:\\x"}, {"", "\\"},           {"\\", "\\"},         {"a\\..\\b", "a\\..\\b"},
    };
    for (const Case& c : cases) {
        char buf[64];
        std::strcpy(buf, c.in);
        dlwin::StandardPath(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

}  // namespace
