// Settings that hold for the whole process, each in this program of its own: the working
// directory of the file names (first call only), immediate flushing, and the loader's fallback
// notice reaching the utilities' trace handle.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "KvtShared.h"
#include "QVJnv.h"
#include "TFTestDir.h"
#include "TFTrace.h"

namespace {

using namespace tftest;

TEST(TraceProcess, WorkingDirectoryImmediateFlushAndLoaderNotice) {
    const std::string sub = std::filesystem::current_path().string() + "/sub";
    std::filesystem::create_directory(sub);
    std::string given = sub + "//";
    EXPECT_EQ(TFSetWorkingDirectory(given.data()), 0);  // keeps a copy, drops one "/"
    given = "/elsewhere";
    EXPECT_EQ(TFSetWorkingDirectory(given.data()), 0);  // not replaced; drops the second "/"
    EXPECT_EQ(TFSetFlush(1), 0);

    modulefilehandle = TFCreate(const_cast<char*>("utilities"), 0, 1);
    ASSERT_EQ(modulefilehandle, 0);
    const std::string path = sub + "/utilities.log";
    ASSERT_TRUE(std::filesystem::exists(path));
    TFLogError(modulefilehandle, const_cast<char*>("QVUT"), TFEFLow, 1, const_cast<char*>("at once"));
    EXPECT_TRUE(Stamped(Read(path), R"(FLOQVUT0001\|at once\n)"));  // no flush asked for

    TFSetTraceMask(25 | (1 << TFEWarning));
    SHLAddPath(const_cast<char*>("/nonexistent-plugin-dir"));
    EXPECT_EQ(SHLOpen(const_cast<char*>("libqvnothing")), nullptr);
    const auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(Stamped(lines[1], R"(WARQVUT0001\|SHLOpen: libqvnothing\.so not loaded from /nonexistent-plugin-dir )"
                                  R"(\(.*\): trying the system search path\n)"))
        << lines[1];
    TFClose(modulefilehandle);
    modulefilehandle = -1;
}

}  // namespace
