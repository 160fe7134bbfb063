// A logger whose ring has another size than the log's: the attach fails and every line is local.
#include <gtest/gtest.h>

#include <sys/ipc.h>

#include "PRArgs.h"
#include "SMLib.h"
#include "SLFixture.h"

using namespace sltest;
using bttest::TempDir;

namespace {

TEST(SLRingSize, RingOfAnotherSizeLeavesTheLogLocal) {
    TempDir dir;
    const std::string shared = dir.File("logger.key");
    std::ofstream(shared) << "key";
    const key_t key = ftok(shared.c_str(), 1);
    // The ring is made before the log's first call, with 4096 bytes where the log expects 524288,
    // so the key matches but the size does not.
    SMLPtr ring = SMLStart(1, static_cast<int>(key), 4096);
    ASSERT_NE(ring, nullptr);
    std::string logq = "-logq";
    std::string prog = "prog";
    std::string path = shared;
    char* argv[] = {prog.data(), logq.data(), path.data(), nullptr};
    SetArgs(3, argv);
    LogMsgSetDirectory(C(dir.Path().c_str()));
    LogMsg(nullptr, C("local"), C("a"), 100, C("%s"), "kept here");
    SmartCloseAllFiles();
    const auto lines = Lines(DayFile(dir.Path(), "local"));
    ASSERT_EQ(lines.size(), 1u);
    // The first 11 characters are the time stamp; "kept here" has 9 letters and spaces, hence
    // 0009.
    EXPECT_EQ(lines[0].substr(11), "|0009-kept here");
    // Starts at -1 so that the 0 checked below must come from SMLStat.
    int now = -1;
    EXPECT_EQ(SMLStat(ring, &now), 0);
    EXPECT_EQ(now, 0) << "nothing reached the ring";
    EXPECT_EQ(SMLStop(ring, 1), 0);
}

}  // namespace
