// The Windows loader under wine: the names it hands to LoadLibraryA (as given, the extra
// directory first), a plug-in DLL built in the test tree, and the error number as text. The
// extra directory is process-wide and never cleared, so the test without one comes first.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "KvtShared.h"
#include "KvtSharedNotice.h"

namespace {

std::vector<std::string> gAttempts;

void* Recording(const char* name) {
    gAttempts.emplace_back(name);
    return SHLSystemOpen(name);
}

class KvtSharedWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        gAttempts.clear();
        SHLSetOpenProc(Recording);
    }
    void TearDown() override { SHLSetOpenProc(nullptr); }
};

char* Text(const char* s) { return const_cast<char*>(s); }

TEST_F(KvtSharedWindowsTest, WithoutExtraDirectoryOneAttemptWithTheNameAsGiven) {
    EXPECT_EQ(SHLOpen(Text("abcdict")), nullptr);
    EXPECT_EQ(gAttempts, (std::vector<std::string>{"abcdict"}));
    // A module that is not found: the system's number for it, as text.
    EXPECT_STREQ(SHLError(), "126");
}

TEST_F(KvtSharedWindowsTest, ExtraDirectoryFirstThenTheNameAlone) {
    SHLAddPath(Text("C:\\plugins"));
    EXPECT_EQ(SHLOpen(Text("abcdict")), nullptr);
    EXPECT_EQ(gAttempts, (std::vector<std::string>{"C:\\plugins/abcdict", "abcdict"}));

    gAttempts.clear();
    SHLAddPath(nullptr);  // changes nothing
    EXPECT_EQ(SHLOpen(Text("abcdict")), nullptr);
    EXPECT_EQ(gAttempts, (std::vector<std::string>{"C:\\plugins/abcdict", "abcdict"}));

    gAttempts.clear();
    SHLAddPath(Text(""));
    EXPECT_EQ(SHLOpen(Text("abcdict")), nullptr);
    EXPECT_EQ(gAttempts, (std::vector<std::string>{"/abcdict", "abcdict"}));
}

// The starter hands the name on unchanged: no "lib" before it, no extension after it.
TEST_F(KvtSharedWindowsTest, PluginDllLoadsFromTheExtraDirectory) {
    SHLAddPath(Text(KVT_PLUGIN_DIR));
    void* handle = KvtSh_Begin(Text("qvwindict"));
    ASSERT_NE(handle, nullptr) << SHLError();
    ASSERT_FALSE(gAttempts.empty());
    EXPECT_EQ(gAttempts.front(), std::string(KVT_PLUGIN_DIR) + "/qvwindict");
    auto value = reinterpret_cast<int (*)()>(SHLSym(handle, Text("QVPluginValue")));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 7);
    EXPECT_EQ(SHLSym(handle, Text("NoSuchEntry")), nullptr);
    EXPECT_NE(SHLClose(handle), 0);
}

// A composed name that would not fit the 1000-byte buffer is refused, never cut.
TEST_F(KvtSharedWindowsTest, OverlongNamesAreRefused) {
    const std::string dir(990, 'd');
    SHLAddPath(const_cast<char*>(dir.c_str()));
    EXPECT_EQ(SHLOpen(Text("abcdefghijk")), nullptr);
    EXPECT_EQ(gAttempts, (std::vector<std::string>{"abcdefghijk"}));
    const std::string name(1000, 'n');
    gAttempts.clear();
    EXPECT_EQ(SHLOpen(const_cast<char*>(name.c_str())), nullptr);
    EXPECT_TRUE(gAttempts.empty());
}

}  // namespace
