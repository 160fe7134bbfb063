// The Unix driver under the file layer: data forks of files and links, the listing walk,
// the volume table and the operations Unix refuses.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "DLDriver.h"
#include "DLTestDir.h"
#include "DLUnix.h"

namespace {

namespace fs = std::filesystem;

using DLUnix = DLTestDir;

ClientFile Object(const std::string& dir, const char* name) {
    ClientFile cd;
    ClientFile cf;
    DLAttribute a;
    EXPECT_EQ(_DLCheckDirectory(dir.c_str(), &cd), 0);
    EXPECT_EQ(_DLGetAttribute(&cd, const_cast<char*>(name), &cf, &a), 0);
    return cf;
}

TEST_F(DLUnix, FileForkWrittenAndRead) {
    Write(At("f"), "old contents that are longer");
    ClientFile cf = Object(root_, "f");
    EXPECT_EQ(cf.Alias, 0);
    EXPECT_EQ(cf.Path, At("f"));
    ASSERT_EQ(_DLOpen(&cf, 0, 1), 0);
    unsigned char part1[] = "hello ";
    unsigned char part2[] = "world";
    ASSERT_EQ(_DLWrite(&cf, 0, part1, 0, 6), 0);
    ASSERT_EQ(_DLWrite(&cf, 0, part2, 6, 5), 0);
    ASSERT_EQ(_DLWrite(&cf, 1, part2, 0, 5), 0);  // no resource fork on Unix: ignored
    ASSERT_EQ(_DLClose(&cf, 0, 1), 0);
    EXPECT_EQ(cf.File, nullptr);
    EXPECT_EQ(Read(At("f")), "hello world");

    ASSERT_EQ(_DLOpen(&cf, 0, 0), 0);
    unsigned char buffer[16] = {};
    EXPECT_EQ(_DLRead(&cf, 0, buffer, 6, 5), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "world");
    EXPECT_EQ(_DLRead(&cf, 0, buffer, 6, 6), -1);  // fewer bytes are there
    EXPECT_EQ(_DLRead(&cf, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(_DLRead(&cf, 1, buffer, 0, 1), -1);
    ASSERT_EQ(_DLClose(&cf, 0, 0), 0);

    ClientFile missing = cf;
    std::strcpy(missing.Path, At("missing/f").c_str());
    EXPECT_EQ(_DLOpen(&missing, 0, 1), -1);
}

// A link's data fork is its target text, read and written without touching the target.
TEST_F(DLUnix, LinkForkIsItsTarget) {
    Write(At("target"), "target bytes");
    fs::create_symlink("short", At("link"));
    ClientFile cf = Object(root_, "link");
    EXPECT_EQ(cf.Alias, 1);
    ASSERT_EQ(_DLOpen(&cf, 0, 0), 0);
    EXPECT_EQ(cf.File, nullptr);
    unsigned char buffer[8] = {};
    ASSERT_EQ(_DLRead(&cf, 0, buffer, 0, 5), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "short");
    EXPECT_EQ(_DLRead(&cf, 0, buffer, 0, 6), -1);
    EXPECT_EQ(_DLRead(&cf, 0, buffer, 5, 1), -1);

    const struct {
        std::vector<std::string> pieces;
        std::string target;
    } cases[] = {
        {{"a-much-longer-target-text"}, "a-much-longer-target-text"},
        {{"x"}, "x"},
        {{"tar", "get"}, "target"},
        {{"d/", "e/", "f"}, "d/e/f"},
    };
    for (const auto& c : cases) {
        unsigned long seek = 0;
        for (const std::string& piece : c.pieces) {
            std::string bytes = piece;
            ASSERT_EQ(_DLWrite(&cf, 0, reinterpret_cast<unsigned char*>(bytes.data()), seek, bytes.size()), 0);
            seek += bytes.size();
        }
        EXPECT_EQ(fs::read_symlink(At("link")), c.target);
    }
    EXPECT_EQ(Read(At("target")), "target bytes");

    // What would leave a different target than the bytes written is refused.
    unsigned char zero[] = {'a', 0, 'b'};
    EXPECT_EQ(_DLWrite(&cf, 0, zero, 0, 3), -1);
    unsigned char gap[] = "zz";
    EXPECT_EQ(_DLWrite(&cf, 0, gap, 100, 2), -1);
    std::string tooLong(1024, 'l');
    EXPECT_EQ(_DLWrite(&cf, 0, reinterpret_cast<unsigned char*>(tooLong.data()), 0, tooLong.size()), -1);
    EXPECT_EQ(fs::read_symlink(At("link")), "d/e/f");
}

TEST_F(DLUnix, LinkWhoseTargetDoesNotFitIsAnError) {
    const std::string longTarget(1500, 't');
    fs::create_symlink(longTarget, At("link"));
    ClientFile cd;
    DLAttribute a;
    ASSERT_EQ(_DLCheckDirectory(root_.c_str(), &cd), 0);
    char name[] = "link";
    EXPECT_EQ(_DLGetAttribute(&cd, name, nullptr, &a), -1);
}

TEST_F(DLUnix, CreateAlias) {
    ClientFile cd;
    ASSERT_EQ(_DLCheckDirectory(root_.c_str(), &cd), 0);
    char x[] = "x";
    ASSERT_EQ(_DLCreate(&cd, x, DL_ALIAS_FILE), 0);
    EXPECT_EQ(fs::read_symlink(At("x")), "x");
    EXPECT_EQ(_DLCreate(&cd, x, DL_REGULAR_FILE), -1);
    char nested[] = "a/b";
    EXPECT_EQ(_DLCreate(&cd, nested, DL_REGULAR_FILE), -1);
    char empty[] = "";
    EXPECT_EQ(_DLCreate(&cd, empty, DL_REGULAR_FILE), -1);
}

// Entries walked in order cost one pass; any other order, or n = 0, reads afresh and still
// gives the same entry for each index.
TEST_F(DLUnix, ListingWalk) {
    for (int i = 0; i < 50; ++i) Write(At("f" + std::to_string(i)), "");
    Write(At(".hidden"), "");
    ClientFile cd;
    ASSERT_EQ(_DLCheckDirectory(root_.c_str(), &cd), 0);
    std::vector<std::string> inOrder;
    for (unsigned int n = 0; const char* name = _DLEnumDirectory(&cd, n); ++n) inOrder.push_back(name);
    ASSERT_EQ(inOrder.size(), 50U);
    for (unsigned int n : {7U, 3U, 49U, 0U, 1U, 48U, 2U}) {
        const char* name = _DLEnumDirectory(&cd, n);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name, inOrder[n]);
    }
    EXPECT_EQ(_DLEnumDirectory(&cd, 50), nullptr);
    unsigned int all = 0;
    while (_DLEnumDirectoryAll(&cd, all) != nullptr) ++all;
    EXPECT_EQ(all, 51U);

    // A fresh listing sees what changed since the last one.
    fs::remove(At(inOrder[0]));
    unsigned int count = 0;
    while (_DLEnumDirectory(&cd, count) != nullptr) ++count;
    EXPECT_EQ(count, 49U);
}

TEST(DLUnixVolumes, TableHoldsOneHundredFileSystems) {
    std::vector<unsigned long> ids;
    for (unsigned char i = 0; i < 120; ++i) {
        const unsigned char fsid[8] = {0xEE, 0xEE, 0xEE, 0xEE, i, 1, 2, 3};
        ids.push_back(dlunix::VolumeIndex(fsid));
    }
    // Slots already taken by real file systems come first; every new one gets the next slot,
    // and once all 100 are busy every other file system gets 100.
    std::size_t firstFull = 0;
    while (firstFull < ids.size() && ids[firstFull] < 100) ++firstFull;
    ASSERT_LT(firstFull, ids.size());
    for (std::size_t i = 1; i < firstFull; ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
    for (std::size_t i = firstFull; i < ids.size(); ++i) EXPECT_EQ(ids[i], 100UL);
    const unsigned char again[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0, 1, 2, 3};
    EXPECT_EQ(dlunix::VolumeIndex(again), ids[0]);
}

TEST(DLUnixRefusals, FormatLabelEject) {
    EXPECT_EQ(_DLFormat("/", 0), -1);
    EXPECT_EQ(_DLSetLabel("/", "x"), -1);
    EXPECT_EQ(_DLEject("/"), 0);
    EXPECT_EQ(_DLPath(nullptr), DL_FILENAME);
}

}  // namespace
