// The plug-in loader over real shared objects: the system's search path alone, the extra
// directory first, the fallback (reported), the "-shared" option, immediate binding and SHLError.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvtShared.h"
#include "KvtSharedNotice.h"
#include "PRArgs.h"

namespace {

// Shared by the tests of this file, so a test that counts notices clears it first.
std::vector<std::string> gNotices;
void Notice(const char* text) { gNotices.push_back(text); }

// Returns -1 when the entry is not found, so a failed look-up shows as a wrong value and not as a
// call through a null pointer.
int Value(void* handle) {
    auto fn = reinterpret_cast<int (*)()>(SHLSym(handle, const_cast<char*>("QVPluginValue")));
    return fn != nullptr ? fn() : -1;
}

// The extra directory stays set once set: the case without one runs first.
TEST(KvtShared, WithoutExtraDirectoryTheSearchPathServes) {
    SHLSetNoticeProc(Notice);
    void* h = SHLOpen(const_cast<char*>("libqvfirst"));
    ASSERT_NE(h, nullptr) << SHLError();
    EXPECT_EQ(Value(h), 6);
    EXPECT_TRUE(gNotices.empty());
    EXPECT_EQ(SHLOpen(const_cast<char*>("libqvnothing")), nullptr);
    // This call uses up the stored error, which is why the next one returns null.
    EXPECT_NE(SHLError(), nullptr);
    EXPECT_EQ(SHLError(), nullptr);  // reported once
}

TEST(KvtShared, ExtraDirectoryFirstThenFallbackReported) {
    SHLSetNoticeProc(Notice);
    gNotices.clear();
    SHLAddPath(const_cast<char*>(KVT_DIR_A));
    SHLAddPath(nullptr);  // changes nothing
    void* h = SHLOpen(const_cast<char*>("libqvprec"));
    ASSERT_NE(h, nullptr) << SHLError();
    EXPECT_EQ(Value(h), 1);
    EXPECT_TRUE(gNotices.empty());

    h = SHLOpen(const_cast<char*>("libqvfall"));
    ASSERT_NE(h, nullptr) << SHLError();
    EXPECT_EQ(Value(h), 3);
    ASSERT_EQ(gNotices.size(), 1u);
    // The name was given without an extension, yet the notice speaks of the file with ".so" added.
    EXPECT_NE(gNotices[0].find("libqvfall.so not loaded from " KVT_DIR_A), std::string::npos) << gNotices[0];
    EXPECT_NE(gNotices[0].find("system search path"), std::string::npos);
    EXPECT_EQ(SHLSym(h, const_cast<char*>("NoSuchSymbol")), nullptr);
    EXPECT_EQ(SHLClose(h), 0);
}

TEST(KvtShared, UndefinedSymbolRefusedWithTheLoadersText) {
    const std::string path = std::string(KVT_DIR_A) + "/libqvundef";
    EXPECT_EQ(ExtSHLOpen(const_cast<char*>(path.c_str())), nullptr);
    const char* error = SHLError();
    // The text is kept in a pointer because a second SHLError call would return null.
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("undefined symbol"), std::string::npos) << error;
    EXPECT_NE(std::string(error).find("QVPluginMissingSymbol"), std::string::npos) << error;
    const std::string exact = std::string(KVT_DIR_A) + "/libqvprec.so";
    // Takes the complete file name, extension included, while ExtSHLOpen above is given the path
    // without it.
    void* h = _SHLOpen(const_cast<char*>(exact.c_str()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Value(h), 1);
}

TEST(KvtShared, CommandLineDirectoryWins) {
    SHLAddPath(const_cast<char*>(KVT_DIR_A));
    // The option is in capitals here, so it must be recognised whatever its case.
    std::vector<std::string> words = {"prog", "-SHARED", KVT_DIR_B};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    SetArgs(3, argv.data());
    void* h = KvtSh_Begin(const_cast<char*>("qvcmd"));
    ASSERT_NE(h, nullptr) << SHLError();
    // Directory A was set just before, so the value 5 shows that the directory from the command
    // line took its place. The starter gets "qvcmd" without the "lib" that SHLOpen is given above.
    EXPECT_EQ(Value(h), 5);

    // "-shared" as the last word sets no directory: B stays from before.
    std::vector<char*> last = {argv[0], argv[1], nullptr};
    SetArgs(2, last.data());
    // With no directory on the command line, the one set here is used again: 1 is the value
    // libqvprec gave from A above.
    SHLAddPath(const_cast<char*>(KVT_DIR_A));
    h = KvtSh_Begin(const_cast<char*>("qvprec"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Value(h), 1);
    // The argument pointers lead into words, which ends with this test, so the arguments are reset
    // first.
    SetArgs(0, nullptr);

    EXPECT_EQ(KvtSh_Begin(nullptr), nullptr);
    const std::string longName(1200, 'n');
    EXPECT_EQ(KvtSh_Begin(const_cast<char*>(longName.c_str())), nullptr);
    EXPECT_EQ(SHLOpen(nullptr), nullptr);
    // A null handle gives -1, where a successful close gives 0.
    EXPECT_EQ(SHLClose(nullptr), -1);
}

}  // namespace
