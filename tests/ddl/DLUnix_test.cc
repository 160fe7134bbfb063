// The Unix driver under the file layer: data forks of files and links, the listing walk,
// entered directories, the volume table and the operations Unix refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DLDriver.h"
#include "DLTestDir.h"
#include "DLUnix.h"
#include "TestPeers.h"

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

// An entered directory is held by descriptor: only a real directory is entered (never a link
// to one; under an entered directory never "." or ".."), and every operation under it stays
// in it after its name is swapped for a link to a place outside.
TEST_F(DLUnix, EnteredDirectoryStaysPut) {
    fs::create_directories(At("sub"));
    fs::create_directories(At("outside"));
    Write(At("sub/mine"), "mine");
    Write(At("outside/mine"), "outside");
    Write(At("file"), "f");
    fs::create_directory_symlink(At("outside"), At("dirlink"));
    ClientFile cd;
    ASSERT_EQ(_DLCheckDirectory(root_.c_str(), &cd), 0);
    ClientFile sub;
    for (const char* refused : {"dirlink", "file", "missing", ""})
        EXPECT_EQ(_DLEnterDirectory(&cd, const_cast<char*>(refused), &sub), -1) << refused;
    ASSERT_EQ(_DLEnterDirectory(&cd, const_cast<char*>("sub"), &sub), 0);
    EXPECT_EQ(sub.Path, At("sub"));
    for (const char* refused : {".", "..", ""})
        EXPECT_EQ(_DLEnterDirectory(&sub, const_cast<char*>(refused), &cd), -1) << refused;

    fs::rename(At("sub"), At("moved"));
    fs::create_directory_symlink(At("outside"), At("sub"));
    char mine[] = "mine";
    char made[] = "made";
    DLAttribute a;
    ClientFile cf;
    ASSERT_EQ(_DLGetAttribute(&sub, mine, &cf, &a), 0);
    EXPECT_EQ(a.forklen[0], 4U);  // "mine", not "outside"
    ASSERT_EQ(_DLOpen(&cf, 0, 1), 0);
    unsigned char bytes[] = "kept";
    EXPECT_EQ(_DLWrite(&cf, 0, bytes, 0, 4), 0);
    EXPECT_EQ(_DLClose(&cf, 0, 1), 0);
    EXPECT_EQ(_DLCreate(&sub, made, DL_DIRECTORY), 0);
    std::vector<std::string> names;
    for (unsigned int n = 0; const char* name = _DLEnumDirectory(&sub, n); ++n) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"made", "mine"}));
    EXPECT_EQ(_DLDelete(&sub, made), 0);
    _DLLeaveDirectory(&sub);
    EXPECT_EQ(sub.Handle, -1);
    _DLLeaveDirectory(&sub);  // nothing held: nothing done

    EXPECT_EQ(Read(At("moved/mine")), "kept");
    EXPECT_FALSE(fs::exists(At("moved/made")));
    EXPECT_EQ(Read(At("outside/mine")), "outside");
    EXPECT_EQ(std::distance(fs::directory_iterator(At("outside")), fs::directory_iterator()), 1);
}

// What stands where a file's bytes are read or written and is not a regular file is
// refused at once: a link is never written through, a pipe never waited on.
TEST_F(DLUnix, OnlyRegularFilesOpenForTheirBytes) {
    Write(At("f"), "f");
    Write(At("outside"), "outside");
    ASSERT_EQ(mkfifo(At("pipe").c_str(), 0600), 0);
    ClientFile file = Object(root_, "f");
    ClientFile pipe = Object(root_, "pipe");
    fs::remove(At("f"));
    fs::create_symlink(At("outside"), At("f"));
    alarm(qvtest::ScaledSeconds(20));  // a wait on the pipe ends the test rather than hanging it
    for (int writing : {0, 1}) {
        EXPECT_EQ(_DLOpen(&file, 0, writing), -1) << writing;
        EXPECT_EQ(_DLOpen(&pipe, 0, writing), -1) << writing;
    }
    alarm(0);
    EXPECT_EQ(Read(At("outside")), "outside");
}

// Whether one directory lies inside another, as the system resolves the paths: "..", "." and
// links on the way included.
TEST_F(DLUnix, WithinFollowsTheSystemsView) {
    fs::create_directories(At("a/b/c"));
    fs::create_directories(At("x"));
    fs::create_directory_symlink(At("a/b"), At("x/tob"));
    struct Case {
        std::string inner;
        std::string outer;
        int within;
    };
    const Case cases[] = {
        {At("a"), At("a"), 1},
        {At("a/b/c"), At("a"), 1},
        {At("a/b/c/../../b"), At("a/b/."), 1},
        {At("x/tob/c"), At("a/b"), 1},
        {At("x/tob/.."), At("a"), 1},
        {At("a"), At("a/b"), 0},
        {At("x"), At("a"), 0},
        {"/", At("a"), 0},
    };
    for (const Case& c : cases) {
        ClientFile inner;
        ClientFile outer;
        ASSERT_EQ(_DLCheckDirectory(c.inner.c_str(), &inner), 0) << c.inner;
        ASSERT_EQ(_DLCheckDirectory(c.outer.c_str(), &outer), 0) << c.outer;
        EXPECT_EQ(_DLWithin(&inner, &outer), c.within) << c.inner << " in " << c.outer;
    }
    ClientFile gone;
    ClientFile a;
    ASSERT_EQ(_DLCheckDirectory(At("a/b/c").c_str(), &gone), 0);
    ASSERT_EQ(_DLCheckDirectory(At("a").c_str(), &a), 0);
    fs::remove(At("a/b/c"));
    EXPECT_EQ(_DLWithin(&gone, &a), -1);
    EXPECT_EQ(_DLWithin(&a, &gone), -1);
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
