// A host of QVApi30.dll that joins a plug-in dictionary DLL built in the test tree to the API
// dictionary by name, as a Windows user's program does: the loader takes the name as given
// (Windows adds ".dll"), the library finds the entry points named after it, and the class and
// the version it reports come back.
#include <gtest/gtest.h>

#include "QVApi.h"

namespace {

constexpr long kPluginClass = 9101;

TEST(PluginHost, APlugInDictionaryLibraryExtendsTheClasses) {
    ASSERT_EQ(QVInitExt(nullptr, nullptr), 0);
    char untouched[] = "untouched";
    char* version = untouched;
    EXPECT_EQ(QVExtendClassByLibrary(const_cast<char*>(QV_PLUGIN_DIR), const_cast<char*>("libfoo"), &version), 0);
    EXPECT_STREQ(version, "foo 1.2");
    EXPECT_NE(QVFindObj(QVGetModuleSkel(), nullptr, kPluginClass), nullptr);
    // A library that is not there is refused (-16, the generic error) and changes nothing.
    version = untouched;
    EXPECT_EQ(QVExtendClassByLibrary(const_cast<char*>(QV_PLUGIN_DIR), const_cast<char*>("libmissing"), &version),
              -16);
    EXPECT_STREQ(version, "untouched");
}

}  // namespace
